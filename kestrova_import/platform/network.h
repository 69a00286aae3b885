#pragma once

// TCP over IPv4: a blocking connection with per-call time-outs, and a listening socket
// whose accepted connections work the same way. A server that holds many connections
// without a thread each waits for all of them at once (TcpListener::wait_readable) and
// reads and writes them without waiting (receive_now, send_now).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::platform {

// True for an IPv4 address in dotted decimal form ("192.168.1.20").
bool ipv4_address(std::string_view text);

// Ends both directions of a connected socket at once: a read blocked on it returns at the
// end of the stream. The handle stays open for its owner to close.
void shutdown_socket(std::intptr_t socket);

class TcpConnection {
public:
    TcpConnection() = default;
    ~TcpConnection();
    TcpConnection(TcpConnection&& other) noexcept;
    TcpConnection& operator=(TcpConnection&& other) noexcept;
    TcpConnection(const TcpConnection&) = delete;
    TcpConnection& operator=(const TcpConnection&) = delete;
    // Connects to an IPv4 address; throws std::system_error (ETIMEDOUT on time-out).
    void connect(const std::string& ipv4, std::uint16_t port, int timeout_ms);
    void send_all(std::string_view data, int timeout_ms);
    // Receives up to `size` bytes; 0 when the peer closed. Throws on error or time-out.
    std::size_t receive_some(void* buffer, std::size_t size, int timeout_ms);
    // What has arrived, without waiting: absent when nothing has, 0 when the peer closed.
    // Throws on error (a reset included).
    std::optional<std::size_t> receive_now(void* buffer, std::size_t size);
    // Sends what the system takes at once; returns how many bytes that was (0 on any error).
    std::size_t send_now(std::string_view data);
    // Half-close: the peer reads an end of stream after what was sent; receiving goes on.
    void shutdown_send();
    // The peer's IPv4 address in dotted form; empty when unknown.
    std::string peer_address() const;
    bool is_open() const { return socket_ != -1; }
    void close();

private:
    friend class TcpListener;
    explicit TcpConnection(std::intptr_t socket) : socket_(socket) {}
    std::intptr_t socket_ = -1;
};

// A listening IPv4 TCP socket. Address reuse is on, so a server restarted at once binds
// its port again while connections it closed linger in TIME_WAIT. (Windows reuse would let
// another program bind the same port too; there the address is held exclusively instead,
// which already permits the rebind.)
class TcpListener {
public:
    // Binds and listens; throws std::system_error (EADDRINUSE when the port is taken).
    // Port 0 takes a free port; port() tells which.
    TcpListener(const std::string& ipv4, std::uint16_t port, int backlog = 128);
    ~TcpListener();
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;
    std::uint16_t port() const { return port_; }
    // Waits up to `timeout_ms` for one connection; absent when none arrived in that time.
    // Out of descriptors: std::system_error with EMFILE or ENFILE.
    std::optional<TcpConnection> accept(int timeout_ms);
    void close();

    // Waits up to `timeout_ms` until a connection waits to be accepted or any of
    // `connections` can be read without waiting (bytes, the end of the stream or an error).
    struct Readable {
        bool listener = false;
        std::vector<bool> connections;  // in the order given
    };
    Readable wait_readable(const std::vector<const TcpConnection*>& connections, int timeout_ms) const;

private:
    std::intptr_t socket_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace kestrova::platform
