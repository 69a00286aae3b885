#include "platform/process.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <QProcess>

#include "platform/system.h"

#ifdef _WIN32
#define NOMINMAX
#include <windows.h>
#include <shellapi.h>
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace kestrova::platform {

#ifndef _WIN32
namespace {

// Runs a file manager's command with standard input on the null device and no signal
// blocked; false when it could not start or exited with a failure. A command still running
// after `wait` holds the file manager's window: it counts as shown and is reaped when it ends.
bool run_file_manager(std::vector<std::string> arguments, std::chrono::milliseconds wait) {
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (done < 0 && errno != EINTR) return false;
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::thread([pid] {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

}  // namespace
#endif

bool open_in_file_manager(const fs::path& directory, std::chrono::milliseconds wait) {
#ifdef _WIN32
    (void)wait;
    auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, nullptr, directory.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    return result > 32;
#else
    return run_file_manager({macos() ? "open" : "xdg-open", utf8_of(directory)}, wait);
#endif
}

std::optional<bool> select_in_file_manager(const fs::path& folder, std::chrono::milliseconds wait) {
#if defined(_WIN32)
    (void)wait;
    // Explorer takes "/select," and the path as one argument and is not waited for.
    return QProcess::startDetached("explorer.exe", {QString::fromStdWString(L"/select," + folder.native())});
#elif defined(__APPLE__)
    return run_file_manager({"open", "-R", utf8_of(folder)}, wait);
#else
    (void)folder;
    (void)wait;
    return std::nullopt;
#endif
}

bool is_executable_file(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::status(path, ec))) return false;
#ifdef _WIN32
    return true;
#else
    return ::access(path.c_str(), X_OK) == 0;
#endif
}

std::optional<fs::path> find_on_search_path(const std::string& name) {
    std::string path = environment("PATH");
#ifdef _WIN32
    const char separator = ';';
    std::vector<std::string> extensions{""};
    std::string pathext = environment("PATHEXT");
    if (pathext.empty()) pathext = ".COM;.EXE;.BAT;.CMD";
    for (std::size_t start = 0; start <= pathext.size();) {
        std::size_t end = pathext.find(';', start);
        if (end == std::string::npos) end = pathext.size();
        if (end > start) extensions.push_back(pathext.substr(start, end - start));
        start = end + 1;
    }
#else
    const char separator = ':';
    std::vector<std::string> extensions{""};
#endif
    for (std::size_t start = 0; start <= path.size();) {
        std::size_t end = path.find(separator, start);
        if (end == std::string::npos) end = path.size();
        std::string folder = path.substr(start, end - start);
        start = end + 1;
        if (folder.empty()) continue;
        for (const auto& extension : extensions) {
            fs::path candidate = path_from_utf8(folder) / path_from_utf8(name + extension);
            if (is_executable_file(candidate)) return candidate;
        }
    }
    return std::nullopt;
}

void prepare_child_process(QProcess& process) {
#ifdef _WIN32
    process.setCreateProcessArgumentsModifier(
        [](QProcess::CreateProcessArguments* arguments) { arguments->flags |= CREATE_NO_WINDOW; });
#else
    process.setChildProcessModifier([] {
        sigset_t none;
        sigemptyset(&none);
        pthread_sigmask(SIG_SETMASK, &none, nullptr);
    });
#endif
}

// ---------------------------------------------------------------- standard streams

void ensure_standard_streams() {
#ifdef _WIN32
    // A windowed program starts without consoles: give the C streams the null device.
    if (_fileno(stdout) < 0 || _get_osfhandle(_fileno(stdout)) < 0) freopen("NUL", "w", stdout);
    if (_fileno(stderr) < 0 || _get_osfhandle(_fileno(stderr)) < 0) freopen("NUL", "w", stderr);
#else
    for (int fd : {1, 2}) {
        if (::fcntl(fd, F_GETFD) != -1) continue;
        int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0 && null != fd) {
            ::dup2(null, fd);
            ::close(null);
        }
    }
#endif
}

namespace {
std::atomic<bool> diagnostic_output{false};
}  // namespace

void redirect_standard_streams(const fs::path& path) {
#ifdef _WIN32
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) throw os_error("create " + path.string(), GetLastError());
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), 0);
    if (fd < 0) {
        CloseHandle(h);
        throw os_error("redirect", ERROR_INVALID_HANDLE);
    }
    // A windowed program starts with stdout and stderr bound to no descriptor, so copying the
    // file onto descriptors 1 and 2 would not reach them (and ensure_standard_streams would
    // then give them the null device). Each stream gets a descriptor of its own first, then
    // the file is copied onto whichever it has.
    for (FILE* stream : {stdout, stderr}) {
        if ((_fileno(stream) < 0 && !std::freopen("NUL", "w", stream)) || _dup2(fd, _fileno(stream)) != 0) {
            _close(fd);
            throw os_error("redirect", ERROR_INVALID_HANDLE);
        }
    }
    if (fd != _fileno(stdout) && fd != _fileno(stderr)) _close(fd);
    // Children and Win32 writes use the standard handles: the streams' own copies of the file.
    SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stdout))));
    SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stderr))));
#else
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
#endif
    std::setvbuf(stdout, nullptr, _IOLBF, 4096);
    std::setvbuf(stderr, nullptr, _IOLBF, 4096);
    diagnostic_output = true;
}

std::optional<int> error_terminal_columns() {
    constexpr int FALLBACK = 80;  // a terminal that does not say its size
#ifdef _WIN32
    HANDLE console = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (console == INVALID_HANDLE_VALUE || !GetConsoleMode(console, &mode)) return std::nullopt;
    // Older consoles show the sequences as text: no live line there.
    if (!(mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) &&
        !SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING))
        return std::nullopt;
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(console, &info)) return FALLBACK;
    const int columns = info.srWindow.Right - info.srWindow.Left + 1;
    return columns > 0 ? columns : FALLBACK;
#else
    if (::isatty(2) != 1 || environment("TERM") == "dumb") return std::nullopt;
    winsize size{};
    if (::ioctl(2, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return FALLBACK;
    return static_cast<int>(size.ws_col);
#endif
}

bool diagnostic_output_active() { return diagnostic_output; }

SilencedStandardError::SilencedStandardError() {
    std::fflush(stderr);
#ifdef _WIN32
    saved_ = _dup(2);
    int null = _open("NUL", _O_WRONLY);
    if (saved_ >= 0 && null >= 0) _dup2(null, 2);
    if (null >= 0) _close(null);
#else
    saved_ = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved_ >= 0 && null >= 0) ::dup2(null, 2);
    if (null >= 0) ::close(null);
#endif
}

SilencedStandardError::~SilencedStandardError() {
    std::fflush(stderr);
    if (saved_ < 0) return;
#ifdef _WIN32
    _dup2(saved_, 2);
    _close(saved_);
#else
    ::dup2(saved_, 2);
    ::close(saved_);
#endif
}

// ---------------------------------------------------------------- interrupt

void on_interrupt(void (*handler)()) {
#ifdef _WIN32
    static void (*installed)() = nullptr;
    installed = handler;
    SetConsoleCtrlHandler(
        [](DWORD type) -> BOOL {
            if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
            if (installed) installed();
            return TRUE;
        },
        TRUE);
#else
    // Block SIGINT in every thread started from now on and take it on one waiting thread,
    // so the handler may lock, allocate and print.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set, handler] {
        for (;;) {
            int signal = 0;
            if (sigwait(&set, &signal) == 0 && signal == SIGINT) handler();
        }
    }).detach();
#endif
}

}  // namespace kestrova::platform
