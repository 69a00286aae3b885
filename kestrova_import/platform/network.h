#pragma once

// A blocking TCP connection with per-call time-outs, for short request-answer exchanges.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrova::platform {

// Ends both directions of a connected socket at once: a read blocked on it returns at the
// end of the stream. The handle stays open for its owner to close.
void shutdown_socket(std::intptr_t socket);

class TcpConnection {
public:
    TcpConnection() = default;
    ~TcpConnection();
    TcpConnection(const TcpConnection&) = delete;
    TcpConnection& operator=(const TcpConnection&) = delete;
    // Connects to an IPv4 address; throws std::system_error (ETIMEDOUT on time-out).
    void connect(const std::string& ipv4, std::uint16_t port, int timeout_ms);
    void send_all(std::string_view data, int timeout_ms);
    // Receives up to `size` bytes; 0 when the peer closed. Throws on error or time-out.
    std::size_t receive_some(void* buffer, std::size_t size, int timeout_ms);
    void close();

private:
    std::intptr_t socket_ = -1;
};

}  // namespace kestrova::platform
