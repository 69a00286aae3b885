#include "platform/network.h"

#include <cerrno>

#include "platform/system.h"

#ifdef _WIN32
#define NOMINMAX
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace kestrova::platform {

#ifdef _WIN32
namespace {
void winsock_start() {
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
}
int socket_error() { return WSAGetLastError(); }
}  // namespace
#else
namespace {
void winsock_start() {}
int socket_error() { return errno; }
}  // namespace
#endif

bool ipv4_address(std::string_view text) {
    winsock_start();
    in_addr address{};
    return text.size() < INET_ADDRSTRLEN && inet_pton(AF_INET, std::string(text).c_str(), &address) == 1;
}

void shutdown_socket(std::intptr_t socket) {
#ifdef _WIN32
    ::shutdown(static_cast<SOCKET>(socket), SD_BOTH);
#else
    ::shutdown(static_cast<int>(socket), SHUT_RDWR);
#endif
}

namespace {

void close_socket(std::intptr_t& socket) {
    if (socket == -1) return;
#ifdef _WIN32
    closesocket(static_cast<SOCKET>(socket));
#else
    ::close(static_cast<int>(socket));
#endif
    socket = -1;
}

// Waits until the socket is readable (or writable); throws ETIMEDOUT when the time passes.
void wait_socket(std::intptr_t socket, bool for_write, int timeout_ms) {
#ifdef _WIN32
    WSAPOLLFD p{static_cast<SOCKET>(socket), static_cast<SHORT>(for_write ? POLLWRNORM : POLLRDNORM), 0};
    int rc = WSAPoll(&p, 1, timeout_ms);
#else
    pollfd p{static_cast<int>(socket), static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
    int rc;
    do {
        rc = ::poll(&p, 1, timeout_ms);
    } while (rc < 0 && errno == EINTR);
#endif
    if (rc < 0) throw os_error("poll", socket_error());
    if (rc == 0) throw os_error("time-out", ETIMEDOUT);
}

}  // namespace

// ---------------------------------------------------------------- connection

TcpConnection::~TcpConnection() { close(); }

TcpConnection::TcpConnection(TcpConnection&& other) noexcept : socket_(other.socket_) { other.socket_ = -1; }

TcpConnection& TcpConnection::operator=(TcpConnection&& other) noexcept {
    if (this != &other) {
        close();
        socket_ = other.socket_;
        other.socket_ = -1;
    }
    return *this;
}

void TcpConnection::close() { close_socket(socket_); }

void TcpConnection::connect(const std::string& ipv4, std::uint16_t port, int timeout_ms) {
    winsock_start();
    close();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (inet_pton(AF_INET, ipv4.c_str(), &address.sin_addr) != 1) throw os_error("address", EINVAL);
#ifdef _WIN32
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) throw os_error("socket", socket_error());
    socket_ = static_cast<std::intptr_t>(s);
    u_long nonblocking = 1;
    ioctlsocket(s, FIONBIO, &nonblocking);
    int rc = ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    if (rc != 0 && socket_error() != WSAEWOULDBLOCK) throw os_error("connect", socket_error());
#else
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) throw os_error("socket", errno);
    socket_ = s;
    int rc = ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    if (rc != 0 && errno != EINPROGRESS) throw os_error("connect", errno);
#endif
    if (rc != 0) {
        wait_socket(socket_, true, timeout_ms);
        int error = 0;
        socklen_t length = sizeof error;
        getsockopt(static_cast<decltype(s)>(socket_), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length);
        if (error != 0) throw os_error("connect", error);
    }
}

void TcpConnection::send_all(std::string_view data, int timeout_ms) {
    while (!data.empty()) {
        wait_socket(socket_, true, timeout_ms);
#ifdef _WIN32
        int sent = ::send(static_cast<SOCKET>(socket_), data.data(), static_cast<int>(data.size()), 0);
#else
        ssize_t sent = ::send(static_cast<int>(socket_), data.data(), data.size(), MSG_NOSIGNAL);
#endif
        if (sent < 0) {
            int error = socket_error();
#ifndef _WIN32
            if (error == EINTR || error == EAGAIN) continue;
#endif
            throw os_error("send", error);
        }
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
}

std::size_t TcpConnection::receive_some(void* buffer, std::size_t size, int timeout_ms) {
    for (;;) {
        wait_socket(socket_, false, timeout_ms);
#ifdef _WIN32
        int got = ::recv(static_cast<SOCKET>(socket_), static_cast<char*>(buffer), static_cast<int>(size), 0);
#else
        ssize_t got = ::recv(static_cast<int>(socket_), buffer, size, 0);
#endif
        if (got >= 0) return static_cast<std::size_t>(got);
        int error = socket_error();
#ifndef _WIN32
        if (error == EINTR || error == EAGAIN) continue;
#endif
        throw os_error("recv", error);
    }
}

std::optional<std::size_t> TcpConnection::receive_now(void* buffer, std::size_t size) {
    for (;;) {
#ifdef _WIN32
        int got = ::recv(static_cast<SOCKET>(socket_), static_cast<char*>(buffer), static_cast<int>(size), 0);
        if (got >= 0) return static_cast<std::size_t>(got);
        const int error = socket_error();
        if (error == WSAEWOULDBLOCK) return std::nullopt;
#else
        ssize_t got = ::recv(static_cast<int>(socket_), buffer, size, MSG_DONTWAIT);
        if (got >= 0) return static_cast<std::size_t>(got);
        const int error = errno;
        if (error == EINTR) continue;
        if (error == EAGAIN || error == EWOULDBLOCK) return std::nullopt;
#endif
        throw os_error("recv", error);
    }
}

std::size_t TcpConnection::send_now(std::string_view data) {
#ifdef _WIN32
    int sent = ::send(static_cast<SOCKET>(socket_), data.data(), static_cast<int>(data.size()), 0);
#else
    ssize_t sent = ::send(static_cast<int>(socket_), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
#endif
    return sent > 0 ? static_cast<std::size_t>(sent) : 0;
}

std::string TcpConnection::peer_address() const {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
#ifdef _WIN32
    if (getpeername(static_cast<SOCKET>(socket_), reinterpret_cast<sockaddr*>(&peer), &length) != 0) return {};
#else
    if (getpeername(static_cast<int>(socket_), reinterpret_cast<sockaddr*>(&peer), &length) != 0) return {};
#endif
    if (peer.sin_family != AF_INET) return {};
    char text[INET_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text)) return {};
    return text;
}

void TcpConnection::shutdown_send() {
    if (socket_ == -1) return;
#ifdef _WIN32
    ::shutdown(static_cast<SOCKET>(socket_), SD_SEND);
#else
    ::shutdown(static_cast<int>(socket_), SHUT_WR);
#endif
}

// ---------------------------------------------------------------- listener

TcpListener::TcpListener(const std::string& ipv4, std::uint16_t port, int backlog) {
    winsock_start();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (inet_pton(AF_INET, ipv4.c_str(), &address.sin_addr) != 1) throw os_error("address " + ipv4, EINVAL);
    int on = 1;
#ifdef _WIN32
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) throw os_error("socket", socket_error());
    socket_ = static_cast<std::intptr_t>(s);
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
#else
#ifdef __APPLE__
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s >= 0) ::fcntl(s, F_SETFD, FD_CLOEXEC);
#else
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#endif
    if (s < 0) throw os_error("socket", errno);
    socket_ = s;
    if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        const int error = errno;
        close();
        throw os_error("setsockopt", error);
    }
#endif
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
    port_ = ntohs(bound.sin_port);
}

TcpListener::~TcpListener() { close(); }

void TcpListener::close() { close_socket(socket_); }

TcpListener::Readable TcpListener::wait_readable(const std::vector<const TcpConnection*>& connections,
                                                 int timeout_ms) const {
#ifdef _WIN32
    std::vector<WSAPOLLFD> polled;
    polled.reserve(connections.size() + 1);
    polled.push_back({static_cast<SOCKET>(socket_), POLLRDNORM, 0});
    for (const TcpConnection* connection : connections)
        polled.push_back({static_cast<SOCKET>(connection->socket_), POLLRDNORM, 0});
    const int rc = WSAPoll(polled.data(), static_cast<ULONG>(polled.size()), timeout_ms);
#else
    std::vector<pollfd> polled;
    polled.reserve(connections.size() + 1);
    polled.push_back({static_cast<int>(socket_), POLLIN, 0});
    for (const TcpConnection* connection : connections) polled.push_back({static_cast<int>(connection->socket_), POLLIN, 0});
    int rc;
    do {
        rc = ::poll(polled.data(), static_cast<nfds_t>(polled.size()), timeout_ms);
    } while (rc < 0 && errno == EINTR);
#endif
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
#ifdef _WIN32
    SOCKET s = ::accept(static_cast<SOCKET>(socket_), nullptr, nullptr);
    if (s == INVALID_SOCKET) {
        const int error = socket_error();
        if (error == WSAEWOULDBLOCK || error == WSAECONNRESET) return std::nullopt;
        throw os_error("accept", error);
    }
    // Connections are used like TcpConnection's own: non-blocking, waited on with poll.
    u_long nonblocking = 1;
    ioctlsocket(s, FIONBIO, &nonblocking);
    return TcpConnection(static_cast<std::intptr_t>(s));
#else
#ifdef __APPLE__
    int s = ::accept(static_cast<int>(socket_), nullptr, nullptr);
    if (s >= 0) {
        ::fcntl(s, F_SETFD, FD_CLOEXEC);
        ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) | O_NONBLOCK);
    }
#else
    int s = ::accept4(static_cast<int>(socket_), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
#endif
    if (s < 0) {
        const int error = errno;
        // The peer may have given up between the poll and the accept.
        if (error == EAGAIN || error == EINTR || error == ECONNABORTED) return std::nullopt;
        throw os_error("accept", error);
    }
    return TcpConnection(s);
#endif
}

}  // namespace kestrova::platform
