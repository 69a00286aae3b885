#pragma once

// What the Wi-Fi receiver's benchmarks share: the recorder's large file, and one FILE request
// of it through a receiver, timed from the connect to the reply.

#include <cstdint>
#include <filesystem>
#include <string>

#include "bench_support.h"
#include "e2_wifi_client.h"
#include "platform/platform.h"
#include "recording/recording.h"

namespace kestrova::bench {

inline const std::string WIFI_TOKEN = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
inline const std::string WIFI_NAME = "20260910_185832";
inline constexpr int WIFI_TIMEOUT_MS = 60000;

// `mib` MiB of bytes that differ in every 8 MiB piece.
inline void write_wifi_source(const std::filesystem::path& path, std::uint64_t mib) {
    platform::File file = platform::File::create_exclusive_private(path);
    std::string block(8 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 11);
    for (std::uint64_t written = 0; written < mib; written += 8) {
        block[0] = static_cast<char>(written);
        file.write_all(block);
    }
}

// The source sent as Camera0/video.mp4 of WIFI_NAME (the recorder knows its digest
// beforehand); the seconds it took. The staged copy is removed again for the next round.
class WifiFileRequest {
public:
    WifiFileRequest(const test::e2wifi::Endpoint& at, std::filesystem::path source, const std::filesystem::path& staging)
        : at_(at),
          source_(std::move(source)),
          digest_(checksum(source_)),
          head_(test::e2wifi::file_head(test::e2wifi::FILE_TYPE, at.token, WIFI_NAME, "Camera0/video.mp4",
                                        std::to_string(std::filesystem::file_size(source_)), digest_)),
          staged_(staging / WIFI_NAME / "Camera0" / "video.mp4") {}

    double send() const {
        const auto start = Clock::now();
        std::optional<std::string> reply;
        {
            test::e2wifi::Connection connection(at_, WIFI_TIMEOUT_MS);
            connection.send(head_);
            connection.send_file_bytes(source_);
            reply = connection.reply();
        }
        const double seconds = seconds_since(start);
        if (reply != "PC_FILE_VERIFIED " + digest_) die("receiver answered " + reply.value_or("nothing"));
        std::filesystem::remove(staged_);
        return seconds;
    }
    const std::string& digest() const { return digest_; }

private:
    test::e2wifi::Endpoint at_;
    std::filesystem::path source_;
    std::string digest_, head_;
    std::filesystem::path staged_;
};

}  // namespace kestrova::bench
