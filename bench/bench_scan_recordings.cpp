// Scans a library of recording folders with scan_recordings() and reads the same
// folders' metadata with `cat */metadata.json > /dev/null` in the same run, and prints
// the scan's time as a multiple of cat's (anchor: cat). Given several sizes, each gets its
// row, and the time per folder of the largest against that of the smallest shows how the
// scan grows.
//
//   bench_scan_recordings [count...] [--dir DIR]    (default 1000 in the temporary folder)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "base/json_text.h"
#include "bench_recordings.h"
#include "bench_support.h"
#include "recording/library.h"
#include "recording/recording.h"

using namespace kestrova::bench;

namespace fs = std::filesystem;

namespace {

struct ScanRun {
    double scan = 1e9, cat = 1e9;
};

ScanRun measure(int count, const fs::path& base) {
    const fs::path root = base / ("kestrova-bench-scan-" + std::to_string(::getpid()));
    const RemovedAtEnd cleanup{root};
    fs::create_directories(root);
    for (int i = 0; i < count; ++i) make_recording(root, i);

    const std::string command = "cd '" + root.string() + "' && cat */metadata.json > /dev/null";
    ScanRun best;
    std::size_t listed = 0;
    const int rounds = count >= 10000 ? 5 : 15;
    for (int round = 0; round < rounds; ++round) {
        auto start = Clock::now();
        if (std::system(command.c_str()) != 0) die("cat failed");
        best.cat = std::min(best.cat, seconds_since(start));
        start = Clock::now();
        listed = kestrova::scan_recordings(root).size();
        best.scan = std::min(best.scan, seconds_since(start));
    }
    if (listed != static_cast<std::size_t>(count))
        die("scan listed " + std::to_string(listed) + " of " + std::to_string(count) + " recordings");
    std::printf("recordings: %d\n", count);
    std::printf("scan_recordings:          %8.2f ms (%.1f us per folder)\n", best.scan * 1000, best.scan / count * 1e6);
    std::printf("cat */metadata.json:      %8.2f ms (anchor; %.1f us per folder)\n", best.cat * 1000, best.cat / count * 1e6);
    std::printf("ratio scan/cat: %.2f (goal <= 1.50)\n", best.scan / best.cat);
    summary("scan " + count_text(count) + " vs cat",
            "scan_recordings " + milliseconds_text(best.scan) + " (" + microseconds_text(best.scan / count) + " each)",
            "cat */metadata.json " + milliseconds_text(best.cat), best.scan / best.cat, Goal::at_most(1.50));
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> counts;
    fs::path base = fs::temp_directory_path();
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc)
            base = argv[++i];
        else
            counts.push_back(std::atoi(argv[i]));
    }
    if (counts.empty()) counts.push_back(1000);
    std::vector<ScanRun> runs;
    for (int count : counts) runs.push_back(measure(count, base));
    if (counts.size() > 1) {
        const double first = runs.front().scan / counts.front(), last = runs.back().scan / counts.back();
        std::printf("scan time per folder: %.1f us at %d, %.1f us at %d\n", first * 1e6, counts.front(), last * 1e6,
                    counts.back());
        summary("scan per folder, " + count_text(counts.back()) + " vs " + count_text(counts.front()),
                "scan_recordings " + microseconds_text(last) + " each",
                "scan_recordings " + microseconds_text(first) + " each", last / first, Goal::none());
    }
    return 0;
}
