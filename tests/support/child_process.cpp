/*
 * Runs child processes for tests and collects their output without letting a hung child hang the
 * test. Starting a child sets up pipes, forks and keeps the read ends; from then on pump is the
 * one place that reads them, and line, wait_for_output and wait call it in short slices until
 * their deadline. reap records the exit status once, and that record also stops later signals from
 * reaching a reused process id. finish adds a kill when the deadline passes, and run_process and
 * run_in_sandbox wrap the whole sequence in one call.
 */
#include "child_process.h"

#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kestrova::test {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Only async-signal-safe calls from here to exec or _exit: the test may run threads.
void reset_signals_in_child() {
    // Ignored signals and the signal mask survive exec, so without this reset a program could
    // start with SIGPIPE ignored or signals blocked, merely because the test had it so.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &action, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Takes ownership of fd and closes it, which is how the child sees the end of its input. Blocks
// until everything is written or the child's end of the pipe is gone.
void write_input(int fd, std::string_view input) {
    // A child that does not read its input must not end the test with SIGPIPE.
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous);
    while (!input.empty()) {
        const ssize_t done = ::write(fd, input.data(), input.size());
        if (done < 0 && errno == EINTR) continue;
        // With SIGPIPE ignored, a child that has stopped reading shows up as a failed write; the
        // rest of the input is dropped.
        if (done <= 0) break;
        input.remove_prefix(static_cast<std::size_t>(done));
    }
    ::sigaction(SIGPIPE, &previous, nullptr);
    ::close(fd);
}

// For a terminated process just one of the two fields is set; the other keeps its default.
ChildExit exit_of(int status) {
    ChildExit exit;
    if (WIFEXITED(status)) exit.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) exit.signal = WTERMSIG(status);
    return exit;
}

// Clamped at zero because poll takes a negative timeout as "wait forever".
milliseconds left_until(Clock::time_point until) {
    return std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(until - Clock::now()));
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, ChildOptions options) : group_(options.own_process_group) {
    if (argv.empty()) throw std::invalid_argument("ChildProcess: no program");
    // The argument and environment arrays are built before the fork, since allocating memory
    // afterwards would not be async-signal-safe. They point into argv and environment, which must
    // stay unchanged until exec.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> environment = options.environment.value_or(std::vector<std::string>{});
    std::vector<char*> env;
    // An absent environment means the child inherits the test's own; a present but empty one means
    // it starts with no variables at all.
    if (options.environment) {
        for (auto& e : environment) env.push_back(e.data());
        env.push_back(nullptr);
    }
    char** envp = options.environment ? env.data() : environ;

    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    int file = -1;
    // Close-on-exec keeps other children from inheriting these pipe ends. A stray copy of a write
    // end would hold back the end of output.
    if (!options.input.empty() && ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("ChildProcess: pipe");
    // With an output file no pipe is made at all, so both streams go to the file, even if separate
    // errors were asked for, and out_ stays -1.
    if (options.output_file) {
        file = ::open(options.output_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (file < 0) throw std::runtime_error("ChildProcess: cannot create " + options.output_file->string());
    } else if (::pipe2(out, O_CLOEXEC) != 0 || (options.separate_errors && ::pipe2(err, O_CLOEXEC) != 0)) {
        throw std::runtime_error("ChildProcess: pipe");
    }
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("ChildProcess: fork");
    // A program that cannot be executed does not make the constructor throw: the child ends with
    // status 127, as in a shell.
    if (pid_ == 0) {
        if (group_) ::setpgid(0, 0);
        reset_signals_in_child();
        ::dup2(in[0] >= 0 ? in[0] : null, 0);
        // dup2 clears close-on-exec on the copies, so descriptors 0 to 2 survive exec while the
        // originals vanish.
        const int sink = file >= 0 ? file : out[1];
        ::dup2(sink, 1);
        ::dup2(err[1] >= 0 ? err[1] : sink, 2);
        ::execvpe(args[0], args.data(), envp);
        ::_exit(127);
    }
    // Set here too, so that a signal sent at once cannot miss the group.
    if (group_) ::setpgid(pid_, pid_);
    ::close(null);
    if (file >= 0) ::close(file);
    // The parent must give up its write ends, or read would never report the end of output.
    if (out[1] >= 0) ::close(out[1]);
    if (err[1] >= 0) ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
    if (in[0] >= 0) {
        ::close(in[0]);
        // Comes after closing the parent's read end; otherwise a write to a child that is gone
        // would fill the pipe and block instead of failing.
        write_input(in[1], options.input);
    }
}

// Runs body in a copy of the test process with only standard output captured. Since the copy ends
// through _exit, body has to flush anything it printed through a buffered stream.
ChildProcess ChildProcess::fork(const std::function<int()>& body) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("ChildProcess: pipe");
    ChildProcess child;
    child.pid_ = ::fork();
    if (child.pid_ < 0) throw std::runtime_error("ChildProcess: fork");
    if (child.pid_ == 0) {
        ::dup2(out[1], 1);
        int code = 1;
        try {
            // Only the low eight bits reach the parent: a return value of 256 arrives as 0. If
            // body throws, the code stays 1.
            code = body();
        } catch (...) {
        }
        // No destructors, no atexit handlers: like a process that simply ends.
        ::_exit(code);
    }
    ::close(out[1]);
    child.out_ = out[0];
    return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_),
      group_(other.group_),
      out_(other.out_),
      err_(other.err_),
      output_(std::move(other.output_)),
      errors_(std::move(other.errors_)),
      line_start_(other.line_start_),
      exit_(other.exit_) {
    // Leaves the source with nothing to kill, reap or close, so its destructor does nothing.
    other.pid_ = -1;
    other.out_ = other.err_ = -1;
}

// A child that is still running is killed and waited for, so no test leaves a process or a zombie
// behind.
ChildProcess::~ChildProcess() {
    if (pid_ > 0 && !exit_) {
        kill_now();
        reap(true);
    }
    for (int fd : {out_, err_})
        if (fd >= 0) ::close(fd);
}

void ChildProcess::kill_now() { signal(SIGKILL); }

void ChildProcess::signal(int number) {
    // Once the child is reaped its id may belong to another process, so nothing is sent any more.
    if (pid_ <= 0 || exit_) return;
    ::kill(group_ ? -pid_ : pid_, number);
}

// True means that exit_ is set, and repeated calls are harmless. False means the child is still
// running or waitpid failed.
bool ChildProcess::reap(bool block) {
    if (exit_) return true;
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
        if (done == pid_) {
            exit_ = exit_of(status);
            // Whatever the child left running in its group goes with it.
            if (group_) ::kill(-pid_, SIGKILL);
            return true;
        }
        if (done < 0 && errno == EINTR) continue;
        return false;
    }
}

// Waits once for output and reads at most one buffer from each open stream. Returns false when
// both streams are closed; a timeout still counts as open.
bool ChildProcess::pump(milliseconds timeout) {
    pollfd p[2];
    std::string* sinks[2];
    int* fds[2];
    nfds_t n = 0;
    for (auto [fd, sink] : {std::pair{&out_, &output_}, std::pair{&err_, &errors_}}) {
        if (*fd < 0) continue;
        p[n] = {*fd, POLLIN, 0};
        sinks[n] = sink;
        fds[n++] = fd;
    }
    if (n == 0) {
        // With nothing to poll, a short sleep keeps wait from spinning: a request for 20 ms sleeps
        // 10.
        std::this_thread::sleep_for(std::min(timeout, milliseconds(10)));
        return false;
    }
    if (::poll(p, n, static_cast<int>(timeout.count())) <= 0) return true;
    char buffer[65536];
    for (nfds_t i = 0; i < n; ++i) {
        // A hang-up must lead to a read too: it may come with data still in the pipe, and only a
        // read of zero bytes marks the true end.
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t got = ::read(*fds[i], buffer, sizeof buffer);
        if (got > 0) {
            sinks[i]->append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            ::close(*fds[i]);
            *fds[i] = -1;
        }
    }
    return out_ >= 0 || err_ >= 0;
}

// Hands out each complete line once, without its newline. Buffered lines are looked for first, so
// they are returned even after the pipe has closed or with a deadline of zero. A last line without
// a newline is not returned.
std::optional<std::string> ChildProcess::line(milliseconds deadline) {
    const auto until = Clock::now() + deadline;
    for (;;) {
        const std::size_t newline = output_.find('\n', line_start_);
        if (newline != std::string::npos) {
            std::string text = output_.substr(line_start_, newline - line_start_);
            line_start_ = newline + 1;
            return text;
        }
        if (out_ < 0 || Clock::now() >= until) return std::nullopt;
        pump(std::min(left_until(until), milliseconds(100)));
    }
}

bool ChildProcess::wait_for_output(std::string_view text, milliseconds deadline) {
    const auto until = Clock::now() + deadline;
    for (;;) {
        // Searches everything received so far, including lines that line() has already handed out,
        // but not the separate error stream.
        if (output_.find(text) != std::string::npos) return true;
        if (out_ < 0 || Clock::now() >= until) return false;
        pump(std::min(left_until(until), milliseconds(100)));
    }
}

std::optional<ChildExit> ChildProcess::wait(milliseconds deadline) {
    const auto until = Clock::now() + deadline;
    while (!reap(false)) {
        if (Clock::now() >= until) return std::nullopt;
        // Reading while waiting is essential: a child that fills its pipe blocks in write and
        // would never exit.
        pump(std::min(left_until(until), milliseconds(20)));
    }
    // Output written just before the exit may still sit in the pipe. The limit is there because a
    // surviving grandchild can hold the write end open long after.
    const auto drained = Clock::now() + milliseconds(500);
    while ((out_ >= 0 || err_ >= 0) && Clock::now() < drained) pump(left_until(drained));
    return exit_;
}

ChildExit ChildProcess::finish(milliseconds deadline) {
    if (auto exit = wait(deadline)) return *exit;
    kill_now();
    reap(true);
    // Returns without delay as far as the exit goes, since reap has already recorded it; the call
    // is made for its draining step.
    ChildExit exit = *this->wait(milliseconds(0));
    exit.timed_out = true;
    // Stored back so that a later wait reports the timeout as well.
    exit_ = exit;
    return exit;
}

ProcessResult run_process(const std::vector<std::string>& argv, std::string_view input, milliseconds deadline) {
    ChildProcess child(argv, ChildOptions{.input = std::string(input)});
    const ChildExit exit = child.finish(deadline);
    return ProcessResult{exit.exit_code, exit.signal, child.output()};
}

std::vector<std::string> sandbox_command(const Sandbox& sandbox, const std::vector<std::string>& argv) {
    // The order matters to bwrap: the whole root is mounted first, and the later binds then cover
    // parts of it.
    std::vector<std::string> command{"/usr/bin/bwrap", "--dev-bind", "/", "/", "--die-with-parent"};
    if (sandbox.hosts_file) command.insert(command.end(), {"--ro-bind", sandbox.hosts_file->string(), "/etc/hosts"});
    for (const auto& [source, target] : sandbox.binds)
        command.insert(command.end(), {"--bind", source.string(), target.string()});
    // These settings of the surrounding machine could redirect the program under test. They are
    // unset before sandbox.env is applied, so a test can still set any of them itself.
    for (const char* name : {"KESTROVA_ADB", "ANDROID_HOME", "ANDROID_SDK_ROOT", "LOCALAPPDATA", "KESTROVA_CA_BUNDLE",
                             "KESTROVA_API_ORIGIN", "http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY", "CURL_CA_BUNDLE", "SSL_CERT_FILE", "SSL_CERT_DIR"})
        command.insert(command.end(), {"--unsetenv", name});
    for (const auto& [name, value] : sandbox.env) command.insert(command.end(), {"--setenv", name, value});
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
}

ProcessResult run_in_sandbox(const Sandbox& sandbox, const std::vector<std::string>& argv, milliseconds deadline) {
    return run_process(sandbox_command(sandbox, argv), {}, deadline);
}

}  // namespace kestrova::test
