// TCP over IPv4 on Linux and macOS.

#include "platform/network.h"

#include <cerrno>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/posix/posix.h"
#include "platform/system.h"

namespace kestrova::platform {

namespace {
int socket_error() { return errno; }
}  // namespace

bool ipv4_address(std::string_view text) {
    in_addr address{};
    return text.size() < INET_ADDRSTRLEN && inet_pton(AF_INET, std::string(text).c_str(), &address) == 1;
}

// Ends both directions but keeps the descriptor open, so its number cannot pass to another file
// while other code still holds it.
void shutdown_socket(std::intptr_t socket) {
    ::shutdown(static_cast<int>(socket), SHUT_RDWR);
}

namespace {

void close_socket(std::intptr_t& socket) {
    if (socket == -1) return;
    ::close(static_cast<int>(socket));
    // Marks the caller's variable as closed, so a second close does nothing; otherwise it could
    // close an unrelated descriptor given the same number meanwhile.
    socket = -1;
}

// Waits until the socket is readable (or writable); throws ETIMEDOUT when the time passes.
void wait_socket(std::intptr_t socket, bool for_write, int timeout_ms) {
    pollfd p{static_cast<int>(socket), static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
    int rc;
    do {
        rc = ::poll(&p, 1, timeout_ms);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) throw os_error("poll", socket_error());
    if (rc == 0) throw os_error("time-out", ETIMEDOUT);
}

}  // namespace

// ---------------------------------------------------------------- connection

void TcpConnection::close() { close_socket(socket_); }

// An earlier connection is dropped first, even if the new address turns out malformed. After a
// failed attempt the descriptor stays in socket_, where close() or the next connect() releases it.
void TcpConnection::connect(const std::string& ipv4, std::uint16_t port, int timeout_ms) {
    close();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (inet_pton(AF_INET, ipv4.c_str(), &address.sin_addr) != 1) throw os_error("address", EINVAL);
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) throw os_error("socket", errno);
    socket_ = s;
    int rc = ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    if (rc != 0 && errno != EINPROGRESS) throw os_error("connect", errno);
    // 0 means connected at once, EINPROGRESS that the handshake is still going on. The socket
    // turns writable on failure as well as on success, so SO_ERROR gives the outcome: 0 for
    // connected, otherwise an errno value such as ECONNREFUSED.
    if (rc != 0) {
        wait_socket(socket_, true, timeout_ms);
        int error = 0;
        socklen_t length = sizeof error;
        getsockopt(static_cast<decltype(s)>(socket_), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length);
        if (error != 0) throw os_error("connect", error);
    }
}

// The timeout covers each wait for buffer space, not the whole transfer, so a slow peer that keeps
// reading can hold the call longer. When it throws, part of the data may already have been sent.
void TcpConnection::send_all(std::string_view data, int timeout_ms) {
    while (!data.empty()) {
        wait_socket(socket_, true, timeout_ms);
        // MSG_NOSIGNAL makes a connection closed by the peer come back as EPIPE instead of raising
        // SIGPIPE.
        ssize_t sent = ::send(static_cast<int>(socket_), data.data(), data.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            int error = socket_error();
            if (error == EINTR || error == EAGAIN) continue;
            throw os_error("send", error);
        }
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
}

// Returns as soon as some bytes are there, perhaps fewer than `size`. For a non-zero size, 0 means
// the peer has finished sending.
std::size_t TcpConnection::receive_some(void* buffer, std::size_t size, int timeout_ms) {
    for (;;) {
        wait_socket(socket_, false, timeout_ms);
        ssize_t got = ::recv(static_cast<int>(socket_), buffer, size, 0);
        if (got >= 0) return static_cast<std::size_t>(got);
        int error = socket_error();
        if (error == EINTR || error == EAGAIN) continue;
        throw os_error("recv", error);
    }
}

// Callers must keep three outcomes apart: a count of bytes read, 0 for the peer's end of stream,
// and nullopt when nothing has arrived yet.
std::optional<std::size_t> TcpConnection::receive_now(void* buffer, std::size_t size) {
    for (;;) {
        ssize_t got = ::recv(static_cast<int>(socket_), buffer, size, MSG_DONTWAIT);
        if (got >= 0) return static_cast<std::size_t>(got);
        const int error = errno;
        if (error == EINTR) continue;
        if (error == EAGAIN || error == EWOULDBLOCK) return std::nullopt;
        throw os_error("recv", error);
    }
}

// Does not wait and may take only part of the data. 0 covers a full send buffer and an error
// alike, so a broken connection has to be noticed through another call.
std::size_t TcpConnection::send_now(std::string_view data) {
    ssize_t sent = ::send(static_cast<int>(socket_), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return sent > 0 ? static_cast<std::size_t>(sent) : 0;
}

std::string TcpConnection::peer_address() const {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (getpeername(static_cast<int>(socket_), reinterpret_cast<sockaddr*>(&peer), &length) != 0) return {};
    if (peer.sin_family != AF_INET) return {};
    char text[INET_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text)) return {};
    return text;
}

// Half-closes: the peer reads an end of stream after the data already sent, while this side can go
// on receiving.
void TcpConnection::shutdown_send() {
    if (socket_ == -1) return;
    ::shutdown(static_cast<int>(socket_), SHUT_WR);
}

// ---------------------------------------------------------------- listener

TcpListener::TcpListener(const std::string& ipv4, std::uint16_t port, int backlog) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (inet_pton(AF_INET, ipv4.c_str(), &address.sin_addr) != 1) throw os_error("address " + ipv4, EINVAL);
    int on = 1;
    int s = posix::listening_socket();
    if (s < 0) throw os_error("socket", errno);
    // Stored before the steps that can fail so that close() finds it: no destructor runs for an
    // object whose constructor throws. Those steps save errno first, because closing may change
    // it.
    socket_ = s;
    if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        const int error = errno;
        close();
        throw os_error("setsockopt", error);
    }
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(s, backlog) != 0) {
        const int error = socket_error();
        close();
        throw os_error("bind " + ipv4 + ":" + std::to_string(port), error);
    }
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        const int error = socket_error();
        close();
        throw os_error("getsockname", error);
    }
    // With port 0 the system picks a free port at bind, so the real number is read back from the
    // socket.
    port_ = ntohs(bound.sin_port);
}

void TcpListener::close() { close_socket(socket_); }

TcpListener::Readable TcpListener::wait_readable(const std::vector<const TcpConnection*>& connections,
                                                 int timeout_ms) const {
    std::vector<pollfd> polled;
    polled.reserve(connections.size() + 1);
    // The listener takes slot 0, so connection i sits in slot i + 1: two connections use slots 1
    // and 2. poll ignores negative descriptors, so a closed connection is reported as not
    // readable.
    polled.push_back({static_cast<int>(socket_), POLLIN, 0});
    for (const TcpConnection* connection : connections) polled.push_back({static_cast<int>(connection->socket_), POLLIN, 0});
    int rc;
    do {
        rc = ::poll(polled.data(), static_cast<nfds_t>(polled.size()), timeout_ms);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) throw os_error("poll", socket_error());
    Readable ready;
    ready.connections.resize(connections.size());
    if (rc == 0) return ready;
    // An error or a hang-up counts as readable: the read that follows tells which it was.
    const auto readable = [](short events) { return (events & (POLLIN | POLLERR | POLLHUP)) != 0; };
    ready.listener = readable(polled[0].revents);
    for (std::size_t i = 0; i < connections.size(); ++i) ready.connections[i] = readable(polled[i + 1].revents);
    return ready;
}

std::optional<TcpConnection> TcpListener::accept(int timeout_ms) {
    try {
        wait_socket(socket_, false, timeout_ms);
    } catch (const std::system_error& e) {
        if (e.code().value() == ETIMEDOUT) return std::nullopt;
        throw;
    }
    int s = posix::accept_connection(static_cast<int>(socket_));
    if (s < 0) {
        const int error = errno;
        // The peer may have given up between the poll and the accept.
        if (error == EAGAIN || error == EINTR || error == ECONNABORTED) return std::nullopt;
        throw os_error("accept", error);
    }
    return TcpConnection(s);
}

}  // namespace kestrova::platform
