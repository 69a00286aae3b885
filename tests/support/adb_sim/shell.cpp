// Device shell commands: shell v2 (separate stdout and stderr, exit status), the legacy
// shell and exec services, each command running in the device's sandbox.

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal.h"

namespace kestrova::sim::detail {

namespace {

// These numbers are the ids sent on the wire, so they must not be renumbered.
enum PacketId : unsigned char { STDIN = 0, STDOUT = 1, STDERR = 2, EXIT = 3, CLOSE_STDIN = 4, WINDOW_SIZE = 5 };

// Builds one shell v2 packet: an id byte, a four-byte length and the payload. A payload of 3 bytes
// gives 8 in all, and the reading loop in shell_service relies on the same 5-byte header.
std::string packet(unsigned char id, std::string_view payload) {
    std::string out(1, static_cast<char>(id));
    put_u32(out, static_cast<std::uint32_t>(payload.size()));
    out += payload;
    return out;
}

struct Request {
    bool v2 = false;
    bool pty = false;
    std::string term;
    std::string command;
};

// Splits at the first colon, so the command itself may contain colons. "shell,v2,TERM=xterm:ls"
// gives v2, the terminal "xterm" and the command "ls"; an exec request has no options and gets
// neither v2 nor a pty.
Request parse_request(const std::string& request) {
    Request r;
    if (request.starts_with("exec:")) {
        r.command = request.substr(5);
        return r;
    }
    auto colon = request.find(':');
    std::string args = request.substr(5, colon - 5);
    r.command = request.substr(colon + 1);
    bool raw = false, pty = false;
    std::size_t start = 0;
    // The text begins with the comma after "shell", so the first piece is empty and matches
    // nothing. Unknown options are skipped in the same way.
    while (start <= args.size()) {
        auto comma = args.find(',', start);
        std::string arg = args.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (arg == "v2") r.v2 = true;
        else if (arg == "raw") raw = true;
        else if (arg == "pty") pty = true;
        else if (arg.starts_with("TERM=")) r.term = arg.substr(5);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    // A shell without a command is interactive and gets a pty unless "raw" was asked for. An
    // explicit "pty" wins over "raw".
    r.pty = pty || (!raw && r.command.empty());
    return r;
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Resetting to -1 makes a second close harmless, and shell_service reads -1 as "this stream has
// ended".
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// The child's pipes and process, killed and reaped on every way out.
struct Child {
    Connection& connection;
    pid_t pid = -1;
    bool reaped = false;
    int in = -1, out = -1, err = -1;  // our ends (with a pty: all the master)
    bool pty = false;

    ~Child() {
        // The child leads its own process group after setsid, so the negative pid reaches what it
        // started in that group. The plain pid covers a child that has not got as far as setsid.
        if (pid > 0 && !reaped) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            // The connection must forget the pid before waitpid frees it, as the system may give
            // the number to another process.
            connection.set_child(0);
            int status;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
        if (pty) {
            close_fd(in);
            // With a pty, in and out are one descriptor; it is closed once through in, and the
            // copies are just cleared.
            out = err = -1;
        } else {
            close_fd(in);
            close_fd(out);
            close_fd(err);
        }
    }

    // Exit status once the child has ended; it is reaped only after the connection forgot it.
    std::optional<int> poll_exit() {
        siginfo_t info{};
        // WNOWAIT leaves the ended child unreaped, so its pid stays reserved until the connection
        // has dropped it. With WNOHANG, si_pid stays 0 while the child still runs.
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0)
            return std::nullopt;
        connection.set_child(0);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        reaped = true;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        // Follows the shell convention for a death by signal: SIGKILL, number 9, gives 137.
        if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
        return 255;
    }
};

// Starts the command and fills child with our ends of its streams. Ownership passes to child,
// whose destructor closes them and ends the process.
void spawn(Child& child, const SandboxCommand& command, bool separate_stderr, bool pty) {
    int child_in = -1, child_out = -1, child_err = -1;
    if (pty) {
        int master, slave;
        if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw ConnectionClosed{};
        ::fcntl(master, F_SETFD, FD_CLOEXEC);
        ::fcntl(slave, F_SETFD, FD_CLOEXEC);
        child.pty = true;
        child.in = child.out = master;
        child_in = child_out = child_err = slave;
    } else {
        int in[2], out[2], err[2] = {-1, -1};
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw ConnectionClosed{};
        if (separate_stderr && ::pipe2(err, O_CLOEXEC) != 0) throw ConnectionClosed{};
        child.in = in[1];
        child.out = out[0];
        child.err = err[0];
        child_in = in[0];
        child_out = out[1];
        // Without a separate pipe, stderr goes into the stdout pipe, and child.err stays -1 so
        // that the loop does not wait for it.
        child_err = separate_stderr ? err[1] : out[1];
    }
    // Built before the fork, since allocating memory is not allowed in the child of a threaded
    // program. The pointers refer to strings in command, which must outlive the exec.
    std::vector<char*> argv;
    for (const auto& a : command.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = ::fork();
    if (pid < 0) throw ConnectionClosed{};
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        ::setsid();
        ::dup2(child_in, 0);
        ::dup2(child_out, 1);
        ::dup2(child_err, 2);
        // Needs the setsid above: just a session leader can take a controlling terminal.
        if (pty) ::ioctl(0, TIOCSCTTY, 0);
        // An ignored signal and a blocked mask both survive exec, so they are reset here rather
        // than passed on to the command.
        struct sigaction action{};
        action.sa_handler = SIG_DFL;
        ::sigaction(SIGPIPE, &action, nullptr);
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    child.pid = pid;
    child.connection.set_child(pid);
    // The parent gives up the child's ends. If it kept a write end open, reading the output would
    // not come to an end when the command exits.
    if (pty) {
        ::close(child_in);
    } else {
        ::close(child_in);
        ::close(child_out);
        if (separate_stderr) ::close(child_err);
    }
    // Keeps a command that does not read its input from blocking the loop. With a pty this is the
    // same descriptor as the output, so reads from it are non-blocking too.
    set_nonblocking(child.in);
}

}  // namespace

void shell_service(Connection& c, DeviceImpl& d, std::uint64_t transport_id, const std::string& request) {
    Request r = parse_request(request);
    DeviceCommand command{CommandKind::shell, r.command, transport_id, {}, std::nullopt};
    {
        std::lock_guard lock(d.server->topology);
        command.serial = d.serial;
    }
    std::optional<Fault> fault;
    // The command is recorded before OKAY is sent, so a client that has its OKAY can rely on the
    // record being there. The index identifies it to end_command later.
    std::size_t index = d.begin_command(command, fault);
    c.okay();

    std::uint64_t cut_after = UINT64_MAX;
    if (fault) {
        switch (fault->action) {
            case FaultAction::fail: {
                std::string message = fault->message + "\n";
                // Just v2 can carry an exit status; the legacy services get the message as plain
                // output. The sandbox is not started for this fault.
                if (r.v2) c.write_all(packet(STDERR, message) + packet(EXIT, std::string(1, static_cast<char>(fault->exit_status))));
                else c.write_all(message);
                d.end_command(index, fault->exit_status);
                if (fault->detach) d.server->detach(d);
                return c.finish();
            }
            case FaultAction::hang: d.hang(c, transport_id); break;
            case FaultAction::disconnect:
                d.end_command(index, std::nullopt);
                if (fault->detach) d.server->detach(d);
                c.close_now();
                return;
            // The command does run here; its output is limited by send_output below.
            case FaultAction::cut: cut_after = fault->after_bytes; break;
        }
    }

    std::vector<std::string> shell_args;
    // The command is passed as one string for the shell to parse. With neither a command nor a pty
    // there are no arguments.
    if (!r.command.empty()) shell_args = {"-c", r.command};
    else if (r.pty) shell_args = {"-i", "+m"};  // no job control: the pty session belongs to bwrap
    SandboxCommand sandbox = sandbox_command(d, shell_args, r.term, r.pty);

    Child child{c};
    spawn(child, sandbox, r.v2 && !r.pty, r.pty);

    std::string from_client;   // undecoded shell-protocol bytes
    std::string to_child;      // stdin not yet written
    bool close_stdin = false;  // the client's stdin ended
    std::uint64_t sent = 0;
    char buffer[65536];
    std::optional<int> status;

    auto send_output = [&](unsigned char id, const char* data, std::size_t size) {
        // Counts payload bytes of stdout and stderr together, without packet headers. With a limit
        // of 10 and chunks of 6 and 8, the first goes out whole and 4 bytes of the second follow
        // before the connection closes. Output of exactly 10 bytes is not cut.
        if (sent + size > cut_after) {
            std::size_t part = static_cast<std::size_t>(cut_after - sent);
            if (r.v2 && part > 0) c.write_all(packet(id, std::string_view(data, part)));
            else if (part > 0) c.write_all(data, part);
            if (fault && fault->detach) d.server->detach(d);
            c.close_now();
            throw ConnectionClosed{};
        }
        sent += size;
        if (r.v2) c.write_all(packet(id, std::string_view(data, size)));
        else c.write_all(data, size);
    };

    try {
        for (;;) {
            // The exit status is asked for once both outputs have ended, so the EXIT packet cannot
            // overtake output still in the pipes.
            if (child.out < 0 && child.err < 0) {
                status = child.poll_exit();
                if (status) break;
            }
            pollfd fds[4];
            int n = 0;
            int socket_index = n;
            fds[n++] = {c.fd(), POLLIN, 0};
            int out_index = -1, err_index = -1, in_index = -1;
            if (child.out >= 0) {
                out_index = n;
                fds[n++] = {child.out, POLLIN, 0};
            }
            if (child.err >= 0) {
                err_index = n;
                fds[n++] = {child.err, POLLIN, 0};
            }
            // The input pipe is watched just while something is queued. An idle pipe is writable
            // nearly all the time, and polling it would make the loop spin.
            if (!child.pty && child.in >= 0 && !to_child.empty()) {
                in_index = n;
                fds[n++] = {child.in, POLLOUT, 0};
            }
            // The end of a process does not wake poll, so the wait is cut to 50 ms when just the
            // exit status is outstanding.
            int ready = ::poll(fds, static_cast<nfds_t>(n), child.out < 0 && child.err < 0 ? 50 : 1000);
            if (ready < 0 && errno != EINTR) break;
            // Another thread can close the connection, as detach and shutdown do; this ends the
            // command promptly.
            if (c.closed()) throw ConnectionClosed{};
            if (ready <= 0) continue;

            if (fds[socket_index].revents & (POLLIN | POLLHUP | POLLERR)) {
                ssize_t got = ::recv(c.fd(), buffer, sizeof buffer, 0);
                // A client that ends its side cancels the command: the exception unwinds, and the
                // Child destructor kills the process.
                if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) throw ConnectionClosed{};
                if (got > 0) {
                    if (!r.v2) {
                        to_child.append(buffer, static_cast<std::size_t>(got));
                    } else {
                        from_client.append(buffer, static_cast<std::size_t>(got));
                        while (from_client.size() >= 5) {
                            std::uint32_t length = get_u32(reinterpret_cast<const unsigned char*>(from_client.data() + 1));
                            // Packets may be split or joined by the socket. With a length of 3 and
                            // 7 bytes at hand the packet needs 8, so it waits for the next read.
                            if (from_client.size() < 5 + static_cast<std::size_t>(length)) break;
                            unsigned char id = static_cast<unsigned char>(from_client[0]);
                            std::string payload = from_client.substr(5, length);
                            from_client.erase(0, 5 + static_cast<std::size_t>(length));
                            if (id == STDIN) to_child += payload;
                            else if (id == CLOSE_STDIN) close_stdin = true;
                            else if (id == WINDOW_SIZE && child.pty) {
                                unsigned rows = 0, cols = 0, x = 0, y = 0;
                                // The payload reads rows, columns, then the pixel sizes:
                                // "24x80,0x0" sets 24 rows and 80 columns. Text that does not give
                                // four numbers is ignored.
                                if (std::sscanf(payload.c_str(), "%ux%u,%ux%u", &rows, &cols, &x, &y) == 4) {
                                    winsize size{static_cast<unsigned short>(rows), static_cast<unsigned short>(cols),
                                                 static_cast<unsigned short>(x), static_cast<unsigned short>(y)};
                                    ::ioctl(child.in, TIOCSWINSZ, &size);
                                }
                            }
                        }
                    }
                }
            }
            // With a pty, stdin goes straight to the master (small interactive writes).
            if (child.pty && !to_child.empty()) {
                ssize_t put = ::write(child.in, to_child.data(), to_child.size());
                if (put > 0) to_child.erase(0, static_cast<std::size_t>(put));
            }
            if (in_index >= 0 && (fds[in_index].revents & (POLLOUT | POLLERR | POLLHUP))) {
                ssize_t put = ::write(child.in, to_child.data(), to_child.size());
                // A partial write keeps the rest queued for the next turn. On a real error, such
                // as a command that has closed its stdin, the queue is dropped while the output is
                // still read.
                if (put > 0) to_child.erase(0, static_cast<std::size_t>(put));
                else if (put < 0 && errno != EAGAIN && errno != EINTR) {
                    to_child.clear();
                    close_fd(child.in);
                }
            }
            // Closed after the queue has drained, so the command reads its whole input before it
            // sees the end. The pty master has to stay open, because output comes through it.
            if (!child.pty && close_stdin && to_child.empty()) close_fd(child.in);

            if (out_index >= 0 && (fds[out_index].revents & (POLLIN | POLLHUP | POLLERR))) {
                ssize_t got = ::read(child.out, buffer, sizeof buffer);
                if (got > 0) send_output(STDOUT, buffer, static_cast<std::size_t>(got));
                else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                    if (child.pty) {
                        child.out = -1;  // the master stays open as `in` until the end
                    } else {
                        close_fd(child.out);
                    }
                }
            }
            if (err_index >= 0 && (fds[err_index].revents & (POLLIN | POLLHUP | POLLERR))) {
                ssize_t got = ::read(child.err, buffer, sizeof buffer);
                if (got > 0) send_output(STDERR, buffer, static_cast<std::size_t>(got));
                else if (got == 0 || (errno != EINTR && errno != EAGAIN)) close_fd(child.err);
            }
        }
    } catch (const ConnectionClosed&) {
        // Recorded without a status, because the command did not run to its end as far as the
        // client is concerned. The exception goes on to Server::serve.
        d.end_command(index, std::nullopt);
        throw;
    }

    // 255 stands in when poll itself failed and the loop ended without a status.
    int code = status.value_or(255);
    d.end_command(index, code);
    command.exit_status = code;
    // The record is closed and the hook has run before EXIT is sent, so a v2 client that sees the
    // status finds their effects in place.
    d.run_after_hook(command);
    if (r.v2) c.write_all(packet(EXIT, std::string(1, static_cast<char>(code & 0xff))));
    c.finish();
}

}  // namespace kestrova::sim::detail
