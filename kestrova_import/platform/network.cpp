#include "platform/network.h"

#include <cerrno>

#include "platform/system.h"

#ifdef _WIN32
#define NOMINMAX
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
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

void shutdown_socket(std::intptr_t socket) {
#ifdef _WIN32
    ::shutdown(static_cast<SOCKET>(socket), SD_BOTH);
#else
    ::shutdown(static_cast<int>(socket), SHUT_RDWR);
#endif
}

TcpConnection::~TcpConnection() { close(); }

void TcpConnection::close() {
    if (socket_ == -1) return;
#ifdef _WIN32
    closesocket(static_cast<SOCKET>(socket_));
#else
    ::close(static_cast<int>(socket_));
#endif
    socket_ = -1;
}

namespace {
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

}  // namespace kestrova::platform
