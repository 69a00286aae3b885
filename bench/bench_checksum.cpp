// Hashes one large file with checksum() and with `openssl dgst -sha256` in the same run
// and prints checksum's speed as a ratio of OpenSSL's (anchor: openssl dgst).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench_support.h"
#include "core/recording.h"
#include "platform.h"

using kestrova::bench::Clock;
using kestrova::bench::peak_rss_kib;
using kestrova::bench::seconds_since;

namespace fs = std::filesystem;

static double time_openssl(const fs::path& file) {
    auto start = Clock::now();
    std::string command = "openssl dgst -sha256 '" + file.string() + "' > /dev/null";
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "openssl dgst failed\n");
        std::exit(1);
    }
    return seconds_since(start);
}

int main(int argc, char** argv) {
    std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2048;
    fs::path dir = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
    fs::path file = dir / ("kestrova-bench-checksum-" + std::to_string(::getpid()) + ".bin");
    {
        auto out = kestrova::platform::File::create_exclusive_private(file);
        std::vector<char> block(8 << 20);
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
        for (std::uint64_t written = 0; written < mib; written += 8) {
            block[0] = static_cast<char>(written);
            out.write_all(block.data(), block.size());
        }
    }
    long rss_before = 0;
    {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        rss_before = usage.ru_maxrss;
    }
    double best_openssl = 1e9, best_ours = 1e9;
    for (int round = 0; round < 2; ++round) {
        best_openssl = std::min(best_openssl, time_openssl(file));
        auto start = Clock::now();
        std::string digest = kestrova::checksum(file);
        best_ours = std::min(best_ours, seconds_since(start));
        if (digest.size() != 64) return 1;
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    fs::remove(file);
    double size_mib = static_cast<double>(mib);
    std::printf("file: %llu MiB\n", static_cast<unsigned long long>(mib));
    std::printf("checksum:            %8.1f MiB/s\n", size_mib / best_ours);
    std::printf("openssl dgst sha256: %8.1f MiB/s (anchor)\n", size_mib / best_openssl);
    std::printf("ratio checksum/openssl: %.3f (goal >= 0.95)\n", best_openssl / best_ours);
    std::printf("peak RSS: %.1f MiB (before hashing %.1f MiB)\n", usage.ru_maxrss / 1024.0, rss_before / 1024.0);
    return 0;
}
