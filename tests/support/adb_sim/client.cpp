// Client side helpers for tests: the real adb client, a raw host request, the control channel.

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "adb_sim.h"
#include "child_process.h"
#include "control.h"
#include "internal.h"

// Gives tests three ways to reach a running simulator: spawning the real adb program, sending one
// raw host request over loopback TCP, and sending one JSON line to the control socket. Each call
// opens its own process or socket, so no state carries over between calls. The two socket helpers
// report trouble differently: host_request hands back whatever part of the reply it has, while
// control_request throws.
extern char** environ;

namespace kestrova::sim {

namespace {

// The "=" at the end of each prefix makes the test cover the whole variable name: "ADB_TRACE=1" is
// dropped, "ADB_TRACE_X=1" is kept. Left in place, such variables could steer adb to another
// device or server than the one the test named.
bool dropped_variable(std::string_view entry) {
    for (std::string_view name : {"ANDROID_SERIAL=", "ADB_SERVER_SOCKET=", "ANDROID_ADB_SERVER_ADDRESS=",
                                  "ANDROID_ADB_SERVER_PORT=", "ADB_VENDOR_KEYS=", "ADB_TRACE="})
        if (entry.starts_with(name)) return true;
    return false;
}

}  // namespace

AdbResult run_adb(const std::vector<std::string>& args, std::chrono::milliseconds timeout, std::string_view input,
                  std::uint16_t port) {
    // adb takes its global options ahead of the command word, so the caller's arguments are
    // appended after these.
    std::vector<std::string> argv = {ADB_PROGRAM, "-H", "127.0.0.1", "-P", std::to_string(port)};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e)
        if (!dropped_variable(*e)) environment.emplace_back(*e);
    // The exit is waited for, never the end of output alone: a forked server could hold the pipes.
    test::ChildProcess adb(std::move(argv), test::ChildOptions{.environment = std::move(environment),
                                                                .input = std::string(input),
                                                                .separate_errors = true});
    const test::ChildExit exit = adb.finish(timeout);
    return AdbResult{exit.exit_code, exit.signal, exit.timed_out, adb.output(), adb.errors()};
}

HostReply host_request(std::string_view request, std::uint16_t port) {
    HostReply reply;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A failed socket, connect or send returns the reply untouched, so an empty status tells the
    // caller that no answer was read.
    if (fd < 0) return reply;
    // The limit applies to each recv, not to the whole exchange.
    timeval five{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &five, sizeof five);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return reply;
    }
    // The prefix counts the request alone: "host:version" has 12 characters and goes out as
    // "000chost:version".
    std::string message = detail::hex4(request.size()) + std::string(request);
    if (::send(fd, message.data(), message.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(message.size())) {
        ::close(fd);
        return reply;
    }
    // Stops at the limit, at end of stream or on an error such as the timeout, and keeps what has
    // arrived, so callers must expect a short string.
    auto read_up_to = [&](std::string& into, std::size_t limit) {
        char buffer[4096];
        while (into.size() < limit) {
            ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, limit - into.size()), 0);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            into.append(buffer, static_cast<std::size_t>(got));
        }
    };
    read_up_to(reply.status, 4);
    // After a transport switch the server waits for a device request: take the id and go.
    bool switched = reply.status == "OKAY" && request.substr(0, 11) == "host:tport:";
    // Other replies are read until the server closes. After a switch it keeps the connection open,
    // so an unlimited read would only end by timing out.
    read_up_to(reply.rest, switched ? 8 : SIZE_MAX);
    ::close(fd);
    return reply;
}

Json control_request(const std::filesystem::path& socket_path, const Json& request) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("control: socket");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = socket_path.string();
    // The comparison is >= because the terminating zero copied below needs a byte of its own.
    if (path.size() >= sizeof address.sun_path) {
        ::close(fd);
        throw std::runtime_error("control: socket path too long");
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // Saved first because close may overwrite errno.
        int error = errno;
        ::close(fd);
        throw std::runtime_error("control: cannot connect to " + path + ": " + std::strerror(error));
    }
    std::string line = request.dump() + "\n";
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
        ::close(fd);
        throw std::runtime_error("control: send failed");
    }
    std::string answer;
    char c;
    while (::recv(fd, &c, 1, 0) == 1 && c != '\n') answer.push_back(c);
    ::close(fd);
    try {
        // A server that closes without answering leaves an empty string, which fails to parse and
        // so is reported as an exception too.
        return Json::parse(answer);
    } catch (const std::exception&) {
        throw std::runtime_error("control: reply is not JSON: " + answer);
    }
}

}  // namespace kestrova::sim
