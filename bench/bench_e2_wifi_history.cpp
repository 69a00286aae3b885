// Loads a large Wi-Fi receiver history (the file is never pruned) through the store, which
// reads it as a stream into its entries, and compares it in the same run with parsing the same
// file into a JSON tree (anchor: nlohmann::json, objects as std::map). Each runs in a child
// process of its own, so each peak memory is its own. Also times one save.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "bench_support.h"
#include "e2/wifi/server.h"
#include "platform/platform.h"
#include "test_support.h"

using kestrova::bench::Clock;
using kestrova::bench::peak_rss_kib;
using kestrova::bench::seconds_since;

namespace fs = std::filesystem;
namespace e2 = kestrova::e2;

namespace {

// Child: one way of reading the file; prints seconds, peak RSS in KiB and (store) the save time.
int measure(const std::string& how, const fs::path& history) {
    const auto start = Clock::now();
    if (how == "--load") {
        const fs::path dir = history.parent_path();
        e2::RecordingStore store(dir / "library", dir / "staging", "local", history);
        const double load = seconds_since(start);
        const long rss = peak_rss_kib();
        const auto saving = Clock::now();
        if (!store.mark_google_drive_upload_completed(kestrova::test::unit_id_for("local", 1))) return 1;
        std::printf("%f %ld %f\n", load, rss, seconds_since(saving));
    } else {
        const nlohmann::json tree = nlohmann::json::parse(kestrova::test::read_file(history));
        if (!tree["recordings"].is_object()) return 1;
        std::printf("%f %ld 0\n", seconds_since(start), peak_rss_kib());
    }
    return 0;
}

struct Figures {
    double seconds = 0, save = 0;
    long rss_kib = 0;
};

Figures run_child(const std::string& how, const fs::path& history) {
    const auto result = kestrova::test::run_process({kestrova::platform::executable_path().string(), how, history.string()});
    Figures f;
    if (result.exit_code != 0 || std::sscanf(result.output.c_str(), "%lf %ld %lf", &f.seconds, &f.rss_kib, &f.save) != 3) {
        std::fprintf(stderr, "%s failed: %s\n", how.c_str(), result.output.c_str());
        std::exit(1);
    }
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && argv[1][0] == '-') return measure(argv[1], argv[2]);
    const int count = argc > 1 ? std::atoi(argv[1]) : 100000;
    kestrova::test::TempDir dir;
    const fs::path history = dir / "e2-wifi-pc-recordings.json";
    {
        std::map<std::string, e2::HistoryEntry> entries;
        for (int n = 0; n < count; ++n) {
            char name[32];
            std::snprintf(name, sizeof name, "2026%04d_%06d", 101 + n / 100000, n % 100000);
            e2::HistoryEntry entry{kestrova::test::unit_id_for("local", n), std::string(64, 'c'), n % 2 == 0, {}};
            for (std::size_t i = 0; i < entry.files.size(); ++i)
                entry.files[i] = kestrova::FileRecord{123456789 + i, kestrova::crypto::sha256_hex(std::to_string(n * 14 + i))};
            entries[name] = entry;
        }
        kestrova::test::write_file(history, e2::detail::history_text("local", entries));
    }
    const Figures store = run_child("--load", history);
    const Figures tree = run_child("--parse", history);
    std::printf("history: %d recordings, %.1f MiB\n", count, fs::file_size(history) / 1048576.0);
    std::printf("store load (streamed):  %6.2f s, peak RSS %.0f MiB\n", store.seconds, store.rss_kib / 1024.0);
    std::printf("JSON tree parse:        %6.2f s, peak RSS %.0f MiB (anchor)\n", tree.seconds, tree.rss_kib / 1024.0);
    std::printf("ratio load/parse: time %.3f, memory %.3f (goal <= 1.00)\n", store.seconds / tree.seconds,
                static_cast<double>(store.rss_kib) / tree.rss_kib);
    std::printf("one save after marking an upload: %.2f s\n", store.save);
    const std::string what = "E2 Wi-Fi history, " + std::to_string(count) + " recordings";
    kestrova::bench::summary(what + ", time", "load " + kestrova::bench::seconds_text(store.seconds),
                             "JSON parse " + kestrova::bench::seconds_text(tree.seconds), store.seconds / tree.seconds,
                             kestrova::bench::Goal::at_most(1.00));
    kestrova::bench::summary(what + ", memory", "load " + std::to_string(store.rss_kib / 1024) + " MiB",
                             "JSON parse " + std::to_string(tree.rss_kib / 1024) + " MiB",
                             static_cast<double>(store.rss_kib) / tree.rss_kib, kestrova::bench::Goal::at_most(1.00));
    return 0;
}
