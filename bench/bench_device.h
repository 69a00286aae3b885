#pragma once

// Pieces of the benchmarks that run against the device simulator.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"

namespace kestrova::bench {

// Makes a generated video long: `mib` MiB of filler after it, written in 8 MiB pieces.
inline void append_filler(const std::filesystem::path& video_file, std::uint64_t mib) {
    std::ofstream video(video_file, std::ios::app | std::ios::binary);
    std::string block(8 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 11);
    for (std::uint64_t written = 0; written < mib; written += 8) {
        block[0] = static_cast<char>(written);
        video.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
}

}  // namespace kestrova::bench
