// TCP over IPv4 on Windows.

#include "platform/network.h"

#include <cerrno>
#include <string>
#include <system_error>

#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/system.h"

namespace kestrova::platform {

namespace {
void winsock_start() {
    // A function-local static runs WSAStartup once per process, even when several threads arrive
    // together. Winsock calls fail before it, so the entry points that may come first call this
    // function.
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
}
int socket_error() { return WSAGetLastError(); }

// The failures callers tell apart (a port in use, no handles left) in the system-independent
// codes they test; the others as Winsock gave them.
std::system_error socket_failure(const std::string& what, int error) {
    // The category matters as much as the number: WSAEADDRINUSE becomes EADDRINUSE in the generic
    // category, while an unmapped error keeps its Winsock number in the system category.
    int code = 0;
    switch (error) {
        case WSAEADDRINUSE: code = EADDRINUSE; break;
        case WSAEMFILE: code = EMFILE; break;
        case WSAENOBUFS: code = ENFILE; break;
        default: return os_error(what, error);
    }
    return std::system_error(code, std::generic_category(), what);
}
}  // namespace

bool ipv4_address(std::string_view text) {
    winsock_start();
    in_addr address{};
    return text.size() < INET_ADDRSTRLEN && inet_pton(AF_INET, std::string(text).c_str(), &address) == 1;
}

// Ends both directions but leaves the handle open, so the owner still has to close it.
void shutdown_socket(std::intptr_t socket) {
    ::shutdown(static_cast<SOCKET>(socket), SD_BOTH);
}

namespace {

// Takes the handle by reference and sets it to -1, so closing twice does nothing and cannot hit a
// handle number that Windows has reused since.
void close_socket(std::intptr_t& socket) {
    if (socket == -1) return;
    closesocket(static_cast<SOCKET>(socket));
    socket = -1;
}

// Waits until the socket is readable (or writable); throws ETIMEDOUT when the time passes.
void wait_socket(std::intptr_t socket, bool for_write, int timeout_ms) {
    // An error or hang-up also ends the wait without a throw here; the socket call that follows
    // reports it.
    WSAPOLLFD p{static_cast<SOCKET>(socket), static_cast<SHORT>(for_write ? POLLWRNORM : POLLRDNORM), 0};
    int rc = WSAPoll(&p, 1, timeout_ms);
    if (rc < 0) throw os_error("poll", socket_error());
    // The bare ETIMEDOUT value is what TcpListener::accept compares against to tell a time-out
    // from a real failure.
    if (rc == 0) throw os_error("time-out", ETIMEDOUT);
}

}  // namespace

// ---------------------------------------------------------------- connection

void TcpConnection::close() { close_socket(socket_); }

void TcpConnection::connect(const std::string& ipv4, std::uint16_t port, int timeout_ms) {
    winsock_start();
    // Drops an earlier connection, including one left stored by a connect that threw halfway.
    close();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (inet_pton(AF_INET, ipv4.c_str(), &address.sin_addr) != 1) throw os_error("address", EINVAL);
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) throw os_error("socket", socket_error());
    // Stored before anything further can throw, so that close() can release it.
    socket_ = static_cast<std::intptr_t>(s);
    // Must come before the connect: a blocking one would wait for the system's own limit and
    // ignore timeout_ms.
    u_long nonblocking = 1;
    ioctlsocket(s, FIONBIO, &nonblocking);
    int rc = ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // WSAEWOULDBLOCK is the normal answer of a non-blocking connect and means that the attempt is
    // under way.
    if (rc != 0 && socket_error() != WSAEWOULDBLOCK) throw os_error("connect", socket_error());
    if (rc != 0) {
        wait_socket(socket_, true, timeout_ms);
        // The end of the wait says only that the attempt is over; SO_ERROR holds its outcome, 0
        // for success.
        int error = 0;
        socklen_t length = sizeof error;
        getsockopt(static_cast<decltype(s)>(socket_), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length);
        if (error != 0) throw os_error("connect", error);
    }
}

void TcpConnection::send_all(std::string_view data, int timeout_ms) {
    while (!data.empty()) {
        // Each round waits afresh, so timeout_ms limits one stall and not the whole transfer.
        wait_socket(socket_, true, timeout_ms);
        int sent = ::send(static_cast<SOCKET>(socket_), data.data(), static_cast<int>(data.size()), 0);
        if (sent < 0) {
            int error = socket_error();
            throw os_error("send", error);
        }
        // A non-blocking send may take only part: if 400 of 1000 bytes went out, the next round
        // starts at byte 400.
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
}

std::size_t TcpConnection::receive_some(void* buffer, std::size_t size, int timeout_ms) {
    for (;;) {
        wait_socket(socket_, false, timeout_ms);
        int got = ::recv(static_cast<SOCKET>(socket_), static_cast<char*>(buffer), static_cast<int>(size), 0);
        // For a non-empty buffer, 0 means the peer has finished sending; it is no error.
        if (got >= 0) return static_cast<std::size_t>(got);
        int error = socket_error();
        throw os_error("recv", error);
    }
}

std::optional<std::size_t> TcpConnection::receive_now(void* buffer, std::size_t size) {
    for (;;) {
        int got = ::recv(static_cast<SOCKET>(socket_), static_cast<char*>(buffer), static_cast<int>(size), 0);
        if (got >= 0) return static_cast<std::size_t>(got);
        const int error = socket_error();
        // Nothing has arrived yet, which callers must keep apart from 0, the end of the stream.
        if (error == WSAEWOULDBLOCK) return std::nullopt;
        throw os_error("recv", error);
    }
}

std::size_t TcpConnection::send_now(std::string_view data) {
    int sent = ::send(static_cast<SOCKET>(socket_), data.data(), static_cast<int>(data.size()), 0);
    // A full send buffer and a failed send both give 0, so the result alone does not tell them
    // apart.
    return sent > 0 ? static_cast<std::size_t>(sent) : 0;
}

std::string TcpConnection::peer_address() const {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    // An unconnected socket gives an empty string, not an exception, and so does a peer that is
    // not IPv4.
    if (getpeername(static_cast<SOCKET>(socket_), reinterpret_cast<sockaddr*>(&peer), &length) != 0) return {};
    if (peer.sin_family != AF_INET) return {};
    char text[INET_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text)) return {};
    return text;
}

void TcpConnection::shutdown_send() {
    // Only the sending side ends: the peer reads the end of the stream while this side can still
    // receive its answer.
    if (socket_ == -1) return;
    ::shutdown(static_cast<SOCKET>(socket_), SD_SEND);
}

// ---------------------------------------------------------------- listener

TcpListener::TcpListener(const std::string& ipv4, std::uint16_t port, int backlog) {
    winsock_start();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (inet_pton(AF_INET, ipv4.c_str(), &address.sin_addr) != 1) throw os_error("address " + ipv4, EINVAL);
    int on = 1;
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) throw os_error("socket", socket_error());
    socket_ = static_cast<std::intptr_t>(s);
    // Keeps other programs from binding the same address and port while this listener has it. It
    // takes effect only when set before bind.
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(s, backlog) != 0) {
        // Read before close(), whose own socket call may replace the last error.
        const int error = socket_error();
        // The destructor does not run for an object whose constructor throws, so the socket is
        // released here.
        close();
        throw socket_failure("bind " + ipv4 + ":" + std::to_string(port), error);
    }
    // With port 0 the system picks a free port at bind; asking the socket gives the real number in
    // either case.
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        const int error = socket_error();
        close();
        throw os_error("getsockname", error);
    }
    port_ = ntohs(bound.sin_port);
}

void TcpListener::close() { close_socket(socket_); }

TcpListener::Readable TcpListener::wait_readable(const std::vector<const TcpConnection*>& connections,
                                                 int timeout_ms) const {
    std::vector<WSAPOLLFD> polled;
    polled.reserve(connections.size() + 1);
    // The listener takes slot 0, so connection i sits in slot i + 1 here and when the results are
    // read.
    polled.push_back({static_cast<SOCKET>(socket_), POLLRDNORM, 0});
    for (const TcpConnection* connection : connections)
        polled.push_back({static_cast<SOCKET>(connection->socket_), POLLRDNORM, 0});
    const int rc = WSAPoll(polled.data(), static_cast<ULONG>(polled.size()), timeout_ms);
    if (rc < 0) throw os_error("poll", socket_error());
    Readable ready;
    // Sized before the time-out return, so callers can index it by connection even when nothing is
    // ready; all entries start false.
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
        // A quiet period is an ordinary result for a caller that polls in a loop; other failures
        // pass on.
        if (e.code().value() == ETIMEDOUT) return std::nullopt;
        throw;
    }
    SOCKET s = ::accept(static_cast<SOCKET>(socket_), nullptr, nullptr);
    if (s == INVALID_SOCKET) {
        const int error = socket_error();
        // The client may give up between the wait and the accept; that counts as no connection,
        // like a time-out.
        if (error == WSAEWOULDBLOCK || error == WSAECONNRESET) return std::nullopt;
        throw socket_failure("accept", error);
    }
    // Connections are used like TcpConnection's own: non-blocking, waited on with poll.
    u_long nonblocking = 1;
    // Set explicitly because receive_now and send_now would otherwise block on this socket.
    ioctlsocket(s, FIONBIO, &nonblocking);
    return TcpConnection(static_cast<std::intptr_t>(s));
}

}  // namespace kestrova::platform
