/*
 * Wraps one connected socket with exact and timed reads, full writes, the hex-length framing of
 * host requests and replies, and two ways to end the connection. Reads and writes that cannot go
 * on throw ConnectionClosed, whether the cause is end of stream, a socket error, a malformed
 * length or closed_ being set. finish ends politely and waits for the peer, while close_now cuts
 * the socket and kills the registered child. The free functions at the end encode lengths and
 * little-endian integers.
 */
#include "internal.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrova::sim::detail {

// Takes ownership of fd: the destructor closes it, so the caller must not.
Connection::Connection(int fd) : fd_(fd) {}

Connection::~Connection() { ::close(fd_); }

void Connection::read_exact(void* buffer, std::size_t size) {
    auto* p = static_cast<char*>(buffer);
    // recv may deliver fewer bytes than asked for, so the loop advances until the full size is in.
    // closed_ is checked again before each wait.
    while (size > 0) {
        if (closed_) throw ConnectionClosed{};
        ssize_t got = ::recv(fd_, p, size, 0);
        if (got > 0) {
            p += got;
            size -= static_cast<std::size_t>(got);
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        throw ConnectionClosed{};
    }
}

std::string Connection::read_exact(std::size_t size) {
    std::string data(size, '\0');
    read_exact(data.data(), size);
    return data;
}

// A return of 0 means nothing yet, after a timeout or an interruption; end of stream throws
// instead. The size must be above zero, since recv with an empty buffer also returns 0 and would
// be taken for the end.
std::size_t Connection::read_some(void* buffer, std::size_t size, std::chrono::milliseconds timeout) {
    if (closed_) throw ConnectionClosed{};
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (ready == 0) return 0;
    if (ready < 0) {
        if (errno == EINTR) return 0;
        throw ConnectionClosed{};
    }
    ssize_t got = ::recv(fd_, buffer, size, 0);
    if (got > 0) return static_cast<std::size_t>(got);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return 0;
    throw ConnectionClosed{};
}

void Connection::write_all(const void* data, std::size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        if (closed_) throw ConnectionClosed{};
        // MSG_NOSIGNAL turns a vanished peer into an error return; otherwise SIGPIPE could end the
        // process.
        ssize_t put = ::send(fd_, p, size, MSG_NOSIGNAL);
        if (put > 0) {
            p += put;
            size -= static_cast<std::size_t>(put);
            continue;
        }
        if (put < 0 && errno == EINTR) continue;
        throw ConnectionClosed{};
    }
}

std::string Connection::read_request() {
    std::string length = read_exact(4);
    std::size_t size = 0;
    for (char c : length) {
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else throw ConnectionClosed{};
        // Each digit shifts the earlier ones up: "001f" gives 1, then 1 * 16 + 15 = 31. Four
        // digits cap a request at 65535 bytes.
        size = size * 16 + static_cast<std::size_t>(digit);
    }
    return read_exact(size);
}

void Connection::fail(std::string_view message) {
    std::string reply = "FAIL" + hex4(message.size());
    reply += message;
    write_all(reply);
}

void Connection::okay_with(std::string_view payload) {
    std::string reply = "OKAY" + hex4(payload.size());
    reply += payload;
    write_all(reply);
}

void Connection::finish() {
    if (closed_) return;
    ::shutdown(fd_, SHUT_WR);
    // Wait for the client's close so that unread bytes never turn our close into a reset.
    char sink[4096];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // Polling in 100 ms steps lets the loop notice both the deadline and a close_now from another
    // thread. Received bytes are discarded.
    while (!closed_ && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd_, POLLIN, 0};
        int ready = ::poll(&p, 1, 100);
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        ssize_t got = ::recv(fd_, sink, sizeof sink, 0);
        if (got == 0 || (got < 0 && errno != EINTR)) break;
    }
    closed_ = true;
}

void Connection::close_now() {
    // Set before the lock is taken: a child registered earlier is killed below, and one registered
    // later is killed by set_child, which then sees the flag.
    closed_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    std::lock_guard lock(child_mutex_);
    // A pid of 0 would make kill signal the caller's own process group.
    if (child_ > 0) {
        // The group as soon as the child made it; the child itself before that.
        ::kill(-child_, SIGKILL);
        ::kill(child_, SIGKILL);
    }
}

// Polls with no wait and consumes no data, so pending bytes stay readable. A peer that has only
// shut down its sending side already counts as gone.
bool Connection::peer_gone() {
    if (closed_) return true;
    pollfd p{fd_, POLLRDHUP, 0};
    int ready = ::poll(&p, 1, 0);
    return ready > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void Connection::set_child(pid_t process_group) {
    std::lock_guard lock(child_mutex_);
    child_ = process_group;
    if (child_ > 0 && closed_) {
        ::kill(-child_, SIGKILL);
        ::kill(child_, SIGKILL);
    }
}

// Only the low 16 bits are written, so the length matches the payload only up to 65535 bytes:
// 0x1000c would come out as "000c".
std::string hex4(std::size_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04zx", value & 0xffff);
    return text;
}

// Lowest byte first: 0x01020304 is appended as 04 03 02 01, the order get_u32 expects.
void put_u32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

void put_u64(std::string& out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// The casts come before the shifts because a byte would otherwise be promoted to int, where a top
// byte of 0x80 or more reaches the sign bit.
std::uint32_t get_u32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace kestrova::sim::detail
