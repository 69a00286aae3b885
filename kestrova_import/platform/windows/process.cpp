// Child processes, the standard streams and Ctrl+C on Windows.

#include "platform/process.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#define NOMINMAX
#include <windows.h>
#include <shellapi.h>
#include <fcntl.h>
#include <io.h>

#include "platform/os.h"
#include "platform/system.h"

namespace kestrova::platform {

char os::path_list_separator() { return ';'; }

std::vector<std::string> os::executable_suffixes() {
    std::vector<std::string> extensions{""};
    std::string pathext = environment("PATHEXT");
    if (pathext.empty()) pathext = ".COM;.EXE;.BAT;.CMD";
    for (std::size_t start = 0; start <= pathext.size();) {
        std::size_t end = pathext.find(';', start);
        if (end == std::string::npos) end = pathext.size();
        if (end > start) extensions.push_back(pathext.substr(start, end - start));
        start = end + 1;
    }
    return extensions;
}

bool open_in_file_manager(const fs::path& directory, std::chrono::milliseconds wait) {
    (void)wait;
    auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, nullptr, directory.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    return result > 32;
}

std::optional<bool> select_in_file_manager(const fs::path& folder, std::chrono::milliseconds wait) {
    (void)wait;
    // Explorer takes "/select," and the path as one argument and is not waited for.
    return QProcess::startDetached("explorer.exe", {QString::fromStdWString(L"/select," + folder.native())});
}

bool is_executable_file(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::status(path, ec))) return false;
    return true;
}

ChildOutput run_collecting(const fs::path& program, const std::vector<std::string>& arguments,
                           const Environment* environment, const std::function<void()>& keep_going) {
    keep_going();
    QProcess process;
    if (environment) {
        QProcessEnvironment variables;
        for (const auto& [name, value] : *environment)
            variables.insert(QString::fromStdString(name), QString::fromStdString(value));
        process.setProcessEnvironment(variables);
    }
    QStringList list;
    for (const auto& item : arguments) list << QString::fromStdString(item);
    process.setProgram(QString::fromStdWString(program.native()));
    process.setArguments(list);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.setCreateProcessArgumentsModifier(
        [](QProcess::CreateProcessArguments* arguments) { arguments->flags |= CREATE_NO_WINDOW; });
    // A child still running on any way out is asked to stop, given 2 s, then killed.
    struct Reaper {
        QProcess& process;
        ~Reaper() {
            if (process.state() == QProcess::NotRunning) return;
            process.terminate();
            if (!process.waitForFinished(2000)) {
                process.kill();
                process.waitForFinished(-1);
            }
        }
    } reaper{process};
    ChildOutput result;
    process.start();
    if (!process.waitForStarted(30000)) return result;
    result.started = true;
    QByteArray output;
    for (;;) {
        keep_going();
        const bool finished = process.waitForFinished(200);
        output += process.readAllStandardOutput();
        process.readAllStandardError();
        if (finished || process.state() == QProcess::NotRunning) break;
    }
    output += process.readAllStandardOutput();
    result.output.assign(output.constData(), static_cast<std::size_t>(output.size()));
    result.signalled = process.exitStatus() != QProcess::NormalExit;
    result.exit_code = result.signalled ? -1 : process.exitCode();
    return result;
}

// ---------------------------------------------------------------- standard streams

void ensure_standard_streams() {
    // A windowed program starts without consoles: give the C streams the null device.
    if (_fileno(stdout) < 0 || _get_osfhandle(_fileno(stdout)) < 0) freopen("NUL", "w", stdout);
    if (_fileno(stderr) < 0 || _get_osfhandle(_fileno(stderr)) < 0) freopen("NUL", "w", stderr);
}

void os::redirect_streams_to(const fs::path& path) {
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
}

std::optional<int> error_terminal_columns() {
    constexpr int FALLBACK = 80;  // a terminal that does not say its size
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
}

SilencedStandardError::SilencedStandardError() {
    std::fflush(stderr);
    saved_ = _dup(2);
    int null = _open("NUL", _O_WRONLY);
    if (saved_ >= 0 && null >= 0) _dup2(null, 2);
    if (null >= 0) _close(null);
}

SilencedStandardError::~SilencedStandardError() {
    std::fflush(stderr);
    if (saved_ < 0) return;
    _dup2(saved_, 2);
    _close(saved_);
}

// ---------------------------------------------------------------- interrupt

void on_interrupt(void (*handler)()) {
    static void (*installed)() = nullptr;
    installed = handler;
    SetConsoleCtrlHandler(
        [](DWORD type) -> BOOL {
            if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
            if (installed) installed();
            return TRUE;
        },
        TRUE);
}

}  // namespace kestrova::platform
