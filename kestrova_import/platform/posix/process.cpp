// Child processes, the standard streams and Ctrl+C on Linux and macOS.

#include "platform/process.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/os.h"
#include "platform/posix/posix.h"
#include "platform/system.h"

extern char** environ;

namespace kestrova::platform {

char os::path_list_separator() { return ':'; }

std::vector<std::string> os::executable_suffixes() { return {""}; }

namespace {

// NUL-terminated pointers into `texts`, for argv and envp.
std::vector<char*> pointers_to(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (auto& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Starts `arguments` (the program found on the search path) with standard input on the null
// device, `output` and `errors` (when not -1) as its standard output and error, no signal
// blocked, and SIGPIPE, which this process ignores for its sockets, at its default; the
// pid, or -1 when it could not start.
pid_t spawn(std::vector<std::string> arguments, char** envp, int output = -1, int errors = -1) {
    const std::vector<char*> argv = pointers_to(arguments);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (output >= 0) posix_spawn_file_actions_adddup2(&actions, output, 1);
    if (errors >= 0) posix_spawn_file_actions_adddup2(&actions, errors, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

}  // namespace

bool posix::run_file_manager(std::vector<std::string> arguments, std::chrono::milliseconds wait) {
    const pid_t pid = spawn(std::move(arguments), environ);
    if (pid < 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (done < 0 && errno != EINTR) return false;
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Detached: it waits only for that child, which may hold its window until the user closes it,
    // and touches nothing of the program's but the child's id.
    std::thread([pid] {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

bool open_in_file_manager(const fs::path& directory, std::chrono::milliseconds wait) {
    return posix::run_file_manager({macos() ? "open" : "xdg-open", utf8_of(directory)}, wait);
}

bool is_executable_file(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::status(path, ec))) return false;
    return ::access(path.c_str(), X_OK) == 0;
}

namespace {

// The read ends of the child's standard output and error, closed on every way out.
struct ChildPipes {
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    ~ChildPipes() {
        for (int fd : {out[0], out[1], err[0], err[1]})
            if (fd >= 0) ::close(fd);
    }
    bool open() { return posix::cloexec_pipe(out) && posix::cloexec_pipe(err); }
    void close_write_ends() {
        for (int* fd : {&out[1], &err[1]}) {
            ::close(*fd);
            *fd = -1;
        }
    }
};

// Reads what a non-blocking pipe holds now; false once it reached its end.
bool read_available(int fd, std::string* into) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            if (into) into->append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

// A started child, reaped on every way out: one still running is asked to stop, given 2 s,
// then killed.
struct Child {
    pid_t pid;
    int status = 0;
    bool reaped = false;

    bool try_reap() {
        for (;;) {
            const pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid) return reaped = true;
            if (done < 0 && errno == EINTR) continue;
            return false;
        }
    }
    ~Child() {
        if (reaped) return;
        ::kill(pid, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!try_reap() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (reaped) return;
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
};

}  // namespace

// posix_spawn rather than QProcess: Qt 6.4 starts its children with vfork semantics and runs
// its own code in them, which sanitizers' interceptors cannot follow; glibc's spawn runs
// nothing of ours or Qt's before the exec.
ChildOutput run_collecting(const fs::path& program, const std::vector<std::string>& arguments,
                           const Environment* environment, const std::function<void()>& keep_going) {
    keep_going();
    ChildOutput result;
    ChildPipes pipes;
    if (!pipes.open()) return result;

    std::vector<std::string> argument_texts{program.string()};
    argument_texts.insert(argument_texts.end(), arguments.begin(), arguments.end());
    std::vector<std::string> variable_texts;
    if (environment)
        for (const auto& [name, value] : *environment) variable_texts.push_back(name + "=" + value);
    std::vector<char*> envp = pointers_to(variable_texts);
    const pid_t pid = spawn(std::move(argument_texts), environment ? envp.data() : environ, pipes.out[1], pipes.err[1]);
    if (pid < 0) return result;
    result.started = true;
    pipes.close_write_ends();
    for (int fd : {pipes.out[0], pipes.err[0]}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

    Child child{pid};
    bool out_open = true, err_open = true;
    // Pipes usually reach their end a moment before the child can be reaped; the wait for that
    // starts short, since a device command may last only a few milliseconds.
    auto pause = std::chrono::microseconds(50);
    for (;;) {
        keep_going();
        pollfd fds[2];
        nfds_t count = 0;
        if (out_open) fds[count++] = pollfd{pipes.out[0], POLLIN, 0};
        if (err_open) fds[count++] = pollfd{pipes.err[0], POLLIN, 0};
        // The child's end is its exit, not its pipes': something it started may hold them.
        if (count == 0) {
            if (child.try_reap()) break;
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, std::chrono::microseconds(10000));
            continue;
        }
        if (::poll(fds, count, 200) < 0 && errno != EINTR) break;
        if (out_open) out_open = read_available(pipes.out[0], &result.output);
        if (err_open) err_open = read_available(pipes.err[0], nullptr);
        if (child.try_reap()) break;
    }
    if (out_open) read_available(pipes.out[0], &result.output);
    if (!child.reaped) return result;
    result.signalled = WIFSIGNALED(child.status);
    result.exit_code = WIFEXITED(child.status) ? WEXITSTATUS(child.status) : -1;
    return result;
}

// ---------------------------------------------------------------- standard streams

void ensure_standard_streams() {
    for (int fd : {1, 2}) {
        if (::fcntl(fd, F_GETFD) != -1) continue;
        int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0 && null != fd) {
            ::dup2(null, fd);
            ::close(null);
        }
    }
}

int os::line_buffering() { return _IOLBF; }

void os::redirect_streams_to(const fs::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw os_error("create " + path.string(), errno);
    // Started without a standard stream, the process gets the file as descriptor 0, 1 or 2:
    // copying it onto itself would keep O_CLOEXEC and the close below would take the stream
    // with it. Moved above 2 first.
    if (fd <= 2) {
        const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        const int error = errno;
        ::close(fd);
        if (high < 0) throw os_error("redirect", error);
        fd = high;
    }
    if (::fchmod(fd, 0600) != 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) {
        int error = errno;
        ::close(fd);
        throw os_error("redirect", error);
    }
    ::close(fd);
}

std::optional<int> error_terminal_columns() {
    constexpr int FALLBACK = 80;  // a terminal that does not say its size
    if (::isatty(2) != 1 || environment("TERM") == "dumb") return std::nullopt;
    winsize size{};
    if (::ioctl(2, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return FALLBACK;
    return static_cast<int>(size.ws_col);
}

SilencedStandardError::SilencedStandardError() {
    std::fflush(stderr);
    saved_ = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved_ >= 0 && null >= 0) ::dup2(null, 2);
    if (null >= 0) ::close(null);
}

SilencedStandardError::~SilencedStandardError() {
    std::fflush(stderr);
    if (saved_ < 0) return;
    ::dup2(saved_, 2);
    ::close(saved_);
}

// ---------------------------------------------------------------- interrupt

void on_interrupt(void (*handler)()) {
    // Block SIGINT in every thread started from now on and take it on one waiting thread,
    // so the handler may lock, allocate and print.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Detached: it waits for Ctrl+C for the rest of the process, and the handler it calls must
    // outlive it too (the command line's sets an event that is never destroyed).
    std::thread([set, handler] {
        for (;;) {
            int signal = 0;
            if (sigwait(&set, &signal) == 0 && signal == SIGINT) handler();
        }
    }).detach();
}

}  // namespace kestrova::platform
