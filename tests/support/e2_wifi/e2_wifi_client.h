#pragma once

// The recorder's side of the Wi-Fi transfer, for tests and the demo: one request per
// connection (FILE, CHECK-FILE, FINISH-RECORDING), one reply line back.
//
//   e2wifi::Endpoint at{"127.0.0.1", receiver.port(), token};
//   auto reply = e2wifi::send_recording(at, folder);   // "PC_RECORDING_VERIFIED <manifest>"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/network.h"

namespace kestrova::test::e2wifi {

namespace fs = std::filesystem;

inline constexpr std::string_view FILE_TYPE = "KESTROVA-E2-FILE 1";
inline constexpr std::string_view CHECK_FILE_TYPE = "KESTROVA-E2-CHECK-FILE 1";
inline constexpr std::string_view FINISH_TYPE = "KESTROVA-E2-FINISH-RECORDING 1";

struct Endpoint {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;
    std::string token;
};

// The head of a FILE or CHECK-FILE request, the size as text so tests can send any line.
std::string file_head(std::string_view type, std::string_view token, std::string_view name, std::string_view relative,
                      std::string_view size, std::string_view digest);
std::string finish_head(std::string_view token, std::string_view name, std::string_view manifest);

// One connection driven by hand: bytes in any pieces, then the reply.
class Connection {
public:
    explicit Connection(const Endpoint& at, int timeout_ms = 30000);
    void send(std::string_view bytes);
    // Streams a file's bytes (8 MiB pieces).
    void send_file_bytes(const fs::path& file);
    void shutdown_send() { connection_.shutdown_send(); }
    // The reply line without its line feed; absent when the connection ended without one.
    std::optional<std::string> reply();
    // True when the server has closed its side (after the reply, or without one).
    bool closed_by_server();
    void close() { connection_.close(); }

private:
    platform::TcpConnection connection_;
    int timeout_ms_;
};

// Sends `request` on a new connection, ends the sending side and returns the reply.
std::optional<std::string> send_request(const Endpoint& at, std::string_view request);

std::optional<std::string> send_file(const Endpoint& at, std::string_view name, std::string_view relative,
                                     const fs::path& file);
std::optional<std::string> check_file(const Endpoint& at, std::string_view name, std::string_view relative,
                                      const fs::path& file);
std::optional<std::string> finish_recording(const Endpoint& at, std::string_view name, std::string_view manifest);

// The recorder's own manifest digest of a recording folder (all 14 native files).
std::string manifest_of(const fs::path& folder);

// The recorder's transfer of a whole folder: CHECK-FILE each native file, FILE the missing
// ones (all at once on parallel connections when `parallel`), then FINISH-RECORDING. The
// finish reply, or the first reply that was not a success.
std::optional<std::string> send_recording(const Endpoint& at, const fs::path& folder, bool parallel = false);

}  // namespace kestrova::test::e2wifi
