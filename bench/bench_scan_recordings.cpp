// Scans a library of recording folders with scan_recordings() and reads the same
// folders' metadata with `cat */metadata.json > /dev/null` in the same run, and prints
// the scan's time as a multiple of cat's (anchor: cat).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "base/json_text.h"
#include "bench_recordings.h"
#include "bench_support.h"
#include "recording/library.h"
#include "recording/recording.h"

using kestrova::bench::Clock;
using kestrova::bench::peak_rss_kib;
using kestrova::bench::seconds_since;

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    int count = argc > 1 ? std::atoi(argv[1]) : 1000;
    fs::path base = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
    fs::path root = base / ("kestrova-bench-scan-" + std::to_string(::getpid()));
    fs::create_directories(root);
    for (int i = 0; i < count; ++i) kestrova::bench::make_recording(root, i);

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
    kestrova::bench::summary("scan_recordings, " + std::to_string(count) + " folders",
                             "scan_recordings " + kestrova::bench::milliseconds_text(best_scan),
                             "cat */metadata.json " + kestrova::bench::milliseconds_text(best_cat), best_scan / best_cat,
                             kestrova::bench::Goal::at_most(2.0));
    return 0;
}
