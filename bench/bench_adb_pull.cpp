// Pull and push throughput of the real adb client over the device simulator: the ceiling
// that any import over the simulator can reach. Anchor: cp of the same file on this disk.
//
//   bench_adb_pull [MiB] [DIR]     (default 1024 MiB in the temporary folder)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "adb_sim.h"
#include "bench_support.h"
#include "platform/platform.h"

using kestrova::bench::Clock;
using kestrova::bench::peak_rss_kib;
using kestrova::bench::seconds_since;

namespace fs = std::filesystem;
using namespace kestrova::sim;

namespace {

void require(const AdbResult& r, const char* what) {
    if (r.exit_code != 0) {
        std::fprintf(stderr, "%s failed (exit %d): %s%s\n", what, r.exit_code, r.out.c_str(), r.err.c_str());
        std::exit(1);
    }
}


}  // namespace

int main(int argc, char** argv) {
    std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    fs::path base = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
    enter_private_network();  // port 5037 of this process only

    fs::path work = base / ("kestrova-bench-adb-pull-" + std::to_string(::getpid()));
    fs::path storage = work / "storage", local = work / "local";
    fs::create_directories(storage);
    fs::create_directories(local);
    {
        // Real bytes (not a sparse file), so the simulator reads what a device would.
        auto out = kestrova::platform::File::create_exclusive_private(storage / "clip.bin");
        std::vector<char> block(8 << 20);
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
        for (std::uint64_t written = 0; written < mib; written += 8) {
            block[0] = static_cast<char>(written);
            out.write_all(block.data(), block.size());
        }
    }
    double size = static_cast<double>(mib);
    long rss_before = peak_rss_kib();

    double best_file = 1e9, best_push = 1e9, best_cp = 1e9;
    {
        Simulator sim;
        sim.add_device(DeviceKind::orvane, "BENCH0001", storage);
        for (int round = 0; round < 2; ++round) {
            fs::remove(local / "pulled.bin");
            auto start = Clock::now();
            require(run_adb({"-d", "pull", "/sdcard/clip.bin", (local / "pulled.bin").string()}, std::chrono::hours(1)),
                    "pull");
            best_file = std::min(best_file, seconds_since(start));
            if (fs::file_size(local / "pulled.bin") != mib << 20) {
                std::fprintf(stderr, "pulled size differs\n");
                return 1;
            }
            // Never pull to /dev/null: adb unlinks the destination first, and as root that
            // replaces the device node with a plain file.
            start = Clock::now();
            require(run_adb({"-d", "push", (local / "pulled.bin").string(), "/sdcard/pushed.bin"}, std::chrono::hours(1)),
                    "push");
            best_push = std::min(best_push, seconds_since(start));
            fs::remove(storage / "pushed.bin");
        }
    }
    for (int round = 0; round < 2; ++round) {
        fs::remove(local / "copy.bin");
        auto start = Clock::now();
        std::string command = "cp '" + (storage / "clip.bin").string() + "' '" + (local / "copy.bin").string() + "'";
        if (std::system(command.c_str()) != 0) return 1;
        best_cp = std::min(best_cp, seconds_since(start));
    }
    long rss_after = peak_rss_kib();
    fs::remove_all(work);

    std::printf("file: %llu MiB\n", static_cast<unsigned long long>(mib));
    std::printf("adb pull over the simulator, to a file:  %8.1f MiB/s\n", size / best_file);
    std::printf("adb push over the simulator:             %8.1f MiB/s\n", size / best_push);
    std::printf("cp of the same file (anchor):            %8.1f MiB/s\n", size / best_cp);
    std::printf("ratio pull-to-file/cp: %.3f\n", best_cp / best_file);
    std::printf("simulator peak RSS: %.1f MiB (before transfers %.1f MiB)\n", rss_after / 1024.0, rss_before / 1024.0);
    kestrova::bench::summary("adb pull over the simulator", kestrova::bench::rate_text(size / best_file),
                             "cp " + kestrova::bench::rate_text(size / best_cp), best_cp / best_file,
                             kestrova::bench::Goal::none());
    return 0;
}
