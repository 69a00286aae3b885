#include "platform/process.h"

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

bool open_in_file_manager(const fs::path& directory, std::chrono::milliseconds wait) {
#ifdef _WIN32
    (void)wait;
    auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, nullptr, directory.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    return result > 32;
#else
    std::string program = macos() ? "open" : "xdg-open";
    std::string argument = utf8_of(directory);
    char* argv[] = {program.data(), argument.data(), nullptr};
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
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv, environ);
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
    // Still running: it holds the file manager's window. Reap it whenever it ends.
    std::thread([pid] {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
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

void redirect_standard_streams(const fs::path& path) {
#ifdef _WIN32
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) throw os_error("create " + path.string(), GetLastError());
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), 0);
    if (fd < 0 || _dup2(fd, 1) != 0 || _dup2(fd, 2) != 0) throw os_error("redirect", ERROR_INVALID_HANDLE);
    SetStdHandle(STD_OUTPUT_HANDLE, h);
    SetStdHandle(STD_ERROR_HANDLE, h);
#else
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw os_error("create " + path.string(), errno);
    if (::fchmod(fd, 0600) != 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) {
        int error = errno;
        ::close(fd);
        throw os_error("redirect", error);
    }
    ::close(fd);
#endif
    std::setvbuf(stdout, nullptr, _IOLBF, 4096);
    std::setvbuf(stderr, nullptr, _IOLBF, 4096);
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
