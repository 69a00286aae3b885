// Client side helpers for tests: the real adb client, a raw host request, the control channel.

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "adb_sim.h"
#include "control.h"
#include "internal.h"

extern char** environ;

namespace kestrova::sim {

namespace {

bool dropped_variable(std::string_view entry) {
    for (std::string_view name : {"ANDROID_SERIAL=", "ADB_SERVER_SOCKET=", "ANDROID_ADB_SERVER_ADDRESS=",
                                  "ANDROID_ADB_SERVER_PORT=", "ADB_VENDOR_KEYS=", "ADB_TRACE="})
        if (entry.starts_with(name)) return true;
    return false;
}

using Clock = std::chrono::steady_clock;

}  // namespace

AdbResult run_adb(const std::vector<std::string>& args, std::chrono::milliseconds timeout, std::string_view input,
                  std::uint16_t port) {
    std::vector<std::string> argv = {ADB_PROGRAM, "-H", "127.0.0.1", "-P", std::to_string(port)};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> c_argv;
    for (auto& a : argv) c_argv.push_back(a.data());
    c_argv.push_back(nullptr);
    std::vector<char*> c_env;
    for (char** e = environ; *e; ++e)
        if (!dropped_variable(*e)) c_env.push_back(*e);
    c_env.push_back(nullptr);

    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("run_adb: pipe");
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("run_adb: fork");
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        struct sigaction action{};
        action.sa_handler = SIG_DFL;
        ::sigaction(SIGPIPE, &action, nullptr);
        ::execve(c_argv[0], c_argv.data(), c_env.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // Input goes in one write; tests pass little.
    if (!input.empty()) {
        struct sigaction ignore{}, previous{};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGPIPE, &ignore, &previous);
        (void)!::write(in[1], input.data(), input.size());
        ::sigaction(SIGPIPE, &previous, nullptr);
    }
    ::close(in[1]);

    AdbResult result;
    int fds[2] = {out[0], err[0]};
    std::string* sinks[2] = {&result.out, &result.err};
    auto deadline = Clock::now() + timeout;
    std::optional<Clock::time_point> exited_at;
    int status = 0;
    bool reaped = false;
    char buffer[65536];
    while (fds[0] >= 0 || fds[1] >= 0) {
        if (!reaped && ::waitpid(pid, &status, WNOHANG) == pid) {
            reaped = true;
            exited_at = Clock::now();
        }
        // Never wait for end of file alone: a forked server could hold the pipes.
        if (exited_at && Clock::now() - *exited_at > std::chrono::milliseconds(500)) break;
        if (!reaped && Clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            result.timed_out = true;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            reaped = true;
            exited_at = Clock::now();
        }
        pollfd p[2];
        int n = 0;
        int which[2];
        for (int i = 0; i < 2; ++i)
            if (fds[i] >= 0) {
                p[n] = {fds[i], POLLIN, 0};
                which[n++] = i;
            }
        int ready = ::poll(p, static_cast<nfds_t>(n), 50);
        if (ready <= 0) continue;
        for (int k = 0; k < n; ++k) {
            if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            int i = which[k];
            ssize_t got = ::read(fds[i], buffer, sizeof buffer);
            if (got > 0) sinks[i]->append(buffer, static_cast<std::size_t>(got));
            else if (got == 0 || errno != EINTR) {
                ::close(fds[i]);
                fds[i] = -1;
            }
        }
    }
    for (int fd : fds)
        if (fd >= 0) ::close(fd);
    while (!reaped) {
        if (::waitpid(pid, &status, WNOHANG) == pid) break;
        if (Clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            result.timed_out = true;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        ::usleep(10000);
    }
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

HostReply host_request(std::string_view request, std::uint16_t port) {
    HostReply reply;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return reply;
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
    std::string message = detail::hex4(request.size()) + std::string(request);
    if (::send(fd, message.data(), message.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(message.size())) {
        ::close(fd);
        return reply;
    }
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
    if (path.size() >= sizeof address.sun_path) {
        ::close(fd);
        throw std::runtime_error("control: socket path too long");
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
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
        return Json::parse(answer);
    } catch (const std::exception&) {
        throw std::runtime_error("control: reply is not JSON: " + answer);
    }
}

}  // namespace kestrova::sim
