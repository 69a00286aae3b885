// Hashes one large file with checksum() and compares, in the same run:
//   - from disk: the file dropped from the page cache before every run of either side,
//     against `openssl dgst -sha256` of the same file (anchor: the tool);
//   - cached: the file in the page cache, against `openssl speed -evp sha256` hashing a
//     buffer in memory (anchor: what this CPU can hash at all).
// Both anchors hash with the same OpenSSL the program uses.
//
//   bench_checksum [MiB] [DIR] [rounds]     (default 2048 MiB in the temporary folder, 3 rounds)

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "platform/platform.h"
#include "recording/recording.h"
#include "test_support.h"

using namespace kestrova::bench;

namespace fs = std::filesystem;

namespace {

// Drops the (clean) file from the page cache, so the next read comes from the disk.
void evict(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY);
    if (fd < 0 || ::fsync(fd) != 0 || ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) != 0) die("cannot evict " + file.string());
    ::close(fd);
}

double time_openssl_dgst(const fs::path& file) {
    const auto start = Clock::now();
    run_or_die({"openssl", "dgst", "-sha256", file.string()}, {.output = "/dev/null"});
    return seconds_since(start);
}

// MiB/s of `openssl speed -evp sha256` over 1 MiB buffers.
double openssl_speed_mib() {
    kestrova::test::TempDir scratch;
    run_or_die({"openssl", "speed", "-seconds", "3", "-bytes", "1048576", "-evp", "sha256"},
               {.output = (scratch / "speed.txt").string(), .errors = "/dev/null"});
    const std::string text = kestrova::test::read_file(scratch / "speed.txt");
    // The last line: "sha256   1987654.32k" (thousands of bytes per second).
    const auto at = text.rfind("sha256");
    if (at == std::string::npos) die("openssl speed printed no figure");
    const double thousands = std::strtod(text.c_str() + at + 6, nullptr);
    if (thousands <= 0) die("openssl speed printed no figure");
    return thousands * 1000 / (1 << 20);
}

double time_checksum(const fs::path& file) {
    const auto start = Clock::now();
    const std::string digest = kestrova::checksum(file);
    const double seconds = seconds_since(start);
    if (digest.size() != 64) die("checksum gave no digest");
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2048;
    const fs::path dir = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
    const fs::path file = dir / ("kestrova-bench-checksum-" + std::to_string(::getpid()) + ".bin");
    {
        auto out = kestrova::platform::File::create_exclusive_private(file);
        std::vector<char> block(8 << 20);
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
        for (std::uint64_t written = 0; written < mib; written += 8) {
            block[0] = static_cast<char>(written);
            out.write_all(block.data(), block.size());
        }
        out.sync();
    }
    const RemovedAtEnd remove{file};
    const double rss_before = peak_rss_kib() / 1024.0;

    double cold_openssl = 1e9, cold_ours = 1e9, warm_ours = 1e9, speed = 0;
    for (int round = 0; round < rounds; ++round) {
        // The order turns, so that neither side always follows the other.
        for (int turn = 0; turn < 2; ++turn) {
            evict(file);
            if ((turn + round) % 2 == 0) cold_openssl = std::min(cold_openssl, time_openssl_dgst(file));
            else cold_ours = std::min(cold_ours, time_checksum(file));
        }
    }
    time_checksum(file);  // into the page cache
    for (int round = 0; round < rounds; ++round) {
        warm_ours = std::min(warm_ours, time_checksum(file));
        speed = std::max(speed, openssl_speed_mib());
    }
    const double size = static_cast<double>(mib);
    std::printf("file: %llu MiB; best of %d rounds\n", static_cast<unsigned long long>(mib), rounds);
    std::printf("from disk: checksum %8.1f MiB/s, openssl dgst %8.1f MiB/s (anchor), ratio %.3f (goal >= 1.00)\n",
                size / cold_ours, size / cold_openssl, cold_openssl / cold_ours);
    std::printf("cached:    checksum %8.1f MiB/s, openssl speed -evp sha256 %8.1f MiB/s (anchor), ratio %.3f (goal >= 0.95)\n",
                size / warm_ours, speed, size / warm_ours / speed);
    std::printf("peak RSS: %.1f MiB (before hashing %.1f MiB)\n", peak_rss_kib() / 1024.0, rss_before);
    const std::string what = "checksum " + mib_text(mib);
    summary(what + " from disk vs openssl dgst", "checksum " + rate_text(size / cold_ours),
            "openssl dgst " + rate_text(size / cold_openssl), cold_openssl / cold_ours, Goal::at_least(1.00));
    summary("checksum cached vs openssl speed", "checksum " + rate_text(size / warm_ours) + " (" + mib_text(mib) + ")",
            "openssl speed " + rate_text(speed), size / warm_ours / speed, Goal::at_least(0.95));
    return 0;
}
