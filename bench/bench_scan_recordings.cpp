// Scans a library of recording folders with scan_recordings() and reads the same
// folders' metadata with `cat */metadata.json > /dev/null` in the same run, and prints
// the scan's time as a multiple of cat's (anchor: cat).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "bench_support.h"
#include "core/recording.h"
#include "base/json_text.h"
#include "library.h"

using kestrova::bench::Clock;
using kestrova::bench::peak_rss_kib;
using kestrova::bench::seconds_since;

namespace fs = std::filesystem;
using kestrova::Json;

static void write(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

// A device-app recording as the import publishes it: four files, metadata of typical size.
static void make_recording(const fs::path& root, int index) {
    char created[64];
    std::snprintf(created, sizeof created, "2026-09-%02dT%02d:%02d:%02d.%03dZ", 1 + index % 28, index / 60 % 24,
                  index % 60, (index * 7) % 60, index % 1000);
    std::string unit_id = kestrova::create_unit_id("local", Json(created));
    fs::path dir = root / unit_id;
    fs::create_directory(dir);
    Json metadata = Json::object();
    metadata["schema"] = "kestrova.orvane.raw.v1";
    metadata["unit_id"] = unit_id;
    metadata["site_id"] = "local";
    metadata["created_at"] = created;
    metadata["actual_duration_ms"] = 60000 + index;
    metadata["files"] = Json::array({"rgb.mp4", "frames.jsonl", "imu.jsonl", "metadata.json"});
    metadata["source"] = {{"device", "orvane"}, {"model", "Orvane One"}, {"app_version", "2.3.1"},
                          {"recording_name", "rec-20260910T185832.079Z"}};
    metadata["camera"] = {{"width", 1920}, {"height", 1080}, {"fps", 30}, {"intrinsics", {1400.5, 1401.2, 960.1, 540.3}}};
    write(dir / "metadata.json", kestrova::json_text::pretty(metadata) + "\n");
    write(dir / "rgb.mp4", std::string(4096, 'v'));
    write(dir / "frames.jsonl", std::string(1024, 'f'));
    write(dir / "imu.jsonl", std::string(1024, 'i'));
}

int main(int argc, char** argv) {
    int count = argc > 1 ? std::atoi(argv[1]) : 1000;
    fs::path base = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
    fs::path root = base / ("kestrova-bench-scan-" + std::to_string(::getpid()));
    fs::create_directories(root);
    for (int i = 0; i < count; ++i) make_recording(root, i);

    const std::string command = "cd '" + root.string() + "' && cat */metadata.json > /dev/null";
    double best_cat = 1e9, best_scan = 1e9;
    std::size_t listed = 0;
    for (int round = 0; round < 15; ++round) {
        auto start = Clock::now();
        if (std::system(command.c_str()) != 0) {
            std::fprintf(stderr, "cat failed\n");
            return 1;
        }
        best_cat = std::min(best_cat, seconds_since(start));
        start = Clock::now();
        listed = kestrova::scan_recordings(root).size();
        best_scan = std::min(best_scan, seconds_since(start));
    }
    fs::remove_all(root);
    if (listed != static_cast<std::size_t>(count)) {
        std::fprintf(stderr, "scan listed %zu of %d recordings\n", listed, count);
        return 1;
    }
    std::printf("recordings: %d\n", count);
    std::printf("scan_recordings:          %8.2f ms\n", best_scan * 1000);
    std::printf("cat */metadata.json:      %8.2f ms (anchor)\n", best_cat * 1000);
    std::printf("ratio scan/cat: %.2f (goal <= 2.0)\n", best_scan / best_cat);
    char program[64], anchor[64];
    std::snprintf(program, sizeof program, "scan_recordings %.1f ms", best_scan * 1000);
    std::snprintf(anchor, sizeof anchor, "cat */metadata.json %.1f ms", best_cat * 1000);
    kestrova::bench::summary("scan_recordings, " + std::to_string(count) + " folders", program, anchor,
                             best_scan / best_cat, kestrova::bench::Goal::at_most(2.0));
    return 0;
}
