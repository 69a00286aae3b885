// Child processes, the standard streams and Ctrl+C on Windows.

#include "platform/process.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <windows.h>
#include <shellapi.h>
#include <fcntl.h>
#include <io.h>

#include "base/crypto.h"
#include "platform/os.h"
#include "platform/system.h"
#include "platform/windows/win32.h"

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
    (void)wait;  // the shell returns once the folder is handed to Explorer
    auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, nullptr, directory.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    return result > 32;
}

bool is_executable_file(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::status(path, ec))) return false;
    return true;
}

namespace {

// Appends one argument so that the C runtime's parser of the child (CommandLineToArgvW's
// rules) reads it back unchanged: quoted when empty or holding white space or a quote, a
// quote escaped, and backslashes doubled where a quote follows them.
void append_argument(std::wstring& line, const std::wstring& argument) {
    if (!line.empty()) line += L' ';
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += argument;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

// The command line of a program and its arguments; the program's own name is always quoted
// (it is read up to the next quote, without escapes).
std::wstring command_line(const fs::path& program, const std::vector<std::string>& arguments) {
    std::wstring line = L"\"" + program.native() + L"\"";
    for (const auto& argument : arguments) append_argument(line, win32::wide(argument));
    return line;
}

// An environment block: "NAME=value" strings, sorted by name without regard to case as
// Windows keeps them, each ended by a zero, and one zero more.
std::wstring environment_block(const Environment& environment) {
    std::vector<std::pair<std::wstring, std::wstring>> variables;
    for (const auto& [name, value] : environment) variables.emplace_back(win32::wide(name), win32::wide(value));
    std::stable_sort(variables.begin(), variables.end(), [](const auto& a, const auto& b) {
        return CompareStringOrdinal(a.first.c_str(), static_cast<int>(a.first.size()), b.first.c_str(),
                                    static_cast<int>(b.first.size()), TRUE) == CSTR_LESS_THAN;
    });
    std::wstring block;
    for (const auto& [name, value] : variables) {
        block += name + L"=" + value;
        block += L'\0';
    }
    if (variables.empty()) block += L'\0';
    block += L'\0';
    return block;
}

struct Handle {
    HANDLE value = nullptr;
    Handle() = default;
    explicit Handle(HANDLE h) : value(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    ~Handle() { reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            reset();
            value = other.value;
            other.value = nullptr;
        }
        return *this;
    }
    void reset() {
        if (value) CloseHandle(value);
        value = nullptr;
    }
    explicit operator bool() const { return value != nullptr; }
};

// One of the child's output streams: a named pipe whose end here is read overlapped, so
// that one thread waits for the child and both streams at once. The child's end is
// inheritable; only the child gets it (the start names it alone).
struct OutputPipe {
    Handle read_end, child_end, event;
    OVERLAPPED overlapped{};
    char buffer[65536];
    bool reading = false;  // a read is pending
    bool open = true;      // the child's end is not closed yet

    bool create() {
        static std::atomic<unsigned> serial{0};
        const std::wstring name = L"\\\\.\\pipe\\kestrova-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                                  std::to_wstring(++serial) + L"-" + win32::wide(crypto::hex(crypto::random_bytes(8)));
        win32::OwnerOnly owner_only(false);
        read_end = Handle(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                           PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0,
                                           sizeof buffer, 0, owner_only.attributes()));
        if (!read_end) return false;
        SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
        child_end = Handle(CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inheritable, OPEN_EXISTING, 0, nullptr));
        event = Handle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        overlapped.hEvent = event.value;
        return child_end && event;
    }

    // Takes what a finished read gave and starts the next, until one is pending or the
    // child's end is closed (`open` false).
    void pump(std::string* into) {
        while (open) {
            if (reading) {
                DWORD got = 0;
                if (!GetOverlappedResult(read_end.value, &overlapped, &got, FALSE)) {
                    if (GetLastError() == ERROR_IO_INCOMPLETE) return;
                    open = reading = false;  // ERROR_BROKEN_PIPE: the child's end is closed
                    return;
                }
                reading = false;
                if (into) into->append(buffer, got);
            }
            ResetEvent(event.value);
            if (!ReadFile(read_end.value, buffer, sizeof buffer, nullptr, &overlapped) &&
                GetLastError() != ERROR_IO_PENDING) {
                open = false;
                return;
            }
            reading = true;
        }
    }

    // After the child's end: what arrived, then the pending read given up.
    void finish(std::string* into) {
        pump(into);
        stop(into);
    }
    // A read still pending would write into this object after its end.
    ~OutputPipe() { stop(nullptr); }

private:
    void stop(std::string* into) {
        if (!reading) return;
        CancelIoEx(read_end.value, &overlapped);
        DWORD got = 0;
        if (GetOverlappedResult(read_end.value, &overlapped, &got, TRUE) && into) into->append(buffer, got);
        reading = false;
    }
};

// A started child, ended on every way out: one still running is asked to stop (its windows
// are sent WM_CLOSE; a console program has none to ask), given 2 s, then killed.
struct Child {
    Handle process;
    DWORD id = 0;
    bool ended = false;

    bool wait(DWORD milliseconds) {
        if (!ended) ended = WaitForSingleObject(process.value, milliseconds) == WAIT_OBJECT_0;
        return ended;
    }
    ~Child() {
        if (!process || wait(0)) return;
        struct Search {
            DWORD id;
            bool asked = false;
        } search{id};
        EnumWindows(
            [](HWND window, LPARAM parameter) -> BOOL {
                auto* s = reinterpret_cast<Search*>(parameter);
                DWORD owner = 0;
                GetWindowThreadProcessId(window, &owner);
                if (owner == s->id) s->asked |= PostMessageW(window, WM_CLOSE, 0, 0) != 0;
                return TRUE;
            },
            reinterpret_cast<LPARAM>(&search));
        if (search.asked && wait(2000)) return;
        TerminateProcess(process.value, 1);
        wait(INFINITE);
    }
};

// Exit codes that are NTSTATUS failures (an access violation, a stack overflow, an abort by
// the runtime): the child crashed rather than chose its code, as a signal ends it elsewhere.
bool crashed(DWORD code) { return code >= 0x80000000u && code < 0xD0000000u; }

}  // namespace

ChildOutput run_collecting(const fs::path& program, const std::vector<std::string>& arguments,
                           const Environment* environment, const std::function<void()>& keep_going) {
    keep_going();
    ChildOutput result;
    // Named alone, the program is looked for on PATH with PATHEXT's endings, never first in
    // the current folder as CreateProcessW would.
    fs::path executable = program;
    if (!program.has_parent_path()) {
        const auto found = find_on_search_path(utf8_of(program));
        if (!found) return result;
        executable = *found;
    }
    OutputPipe out, err;
    if (!out.create() || !err.create()) return result;
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    Handle input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0,
                             nullptr));
    if (!input) return result;

    // The child inherits its three standard handles and nothing else this process holds.
    HANDLE inherited[] = {input.value, out.child_end.value, err.child_end.value};
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> list_buffer(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_buffer.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return result;
    struct ListCleanup {
        LPPROC_THREAD_ATTRIBUTE_LIST list;
        ~ListCleanup() { DeleteProcThreadAttributeList(list); }
    } list_cleanup{list};
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr,
                                   nullptr))
        return result;
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input.value;
    startup.StartupInfo.hStdOutput = out.child_end.value;
    startup.StartupInfo.hStdError = err.child_end.value;
    startup.lpAttributeList = list;

    std::wstring line = command_line(executable, arguments);
    std::wstring block = environment ? environment_block(*environment) : std::wstring();
    PROCESS_INFORMATION started{};
    if (!CreateProcessW(executable.c_str(), line.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                        environment ? block.data() : nullptr, nullptr, &startup.StartupInfo, &started))
        return result;
    CloseHandle(started.hThread);
    Child child{Handle(started.hProcess), started.dwProcessId};
    result.started = true;
    // Only the child holds its ends now, so they close when it (and what it started) ends.
    input.reset();
    out.child_end.reset();
    err.child_end.reset();

    out.pump(&result.output);
    err.pump(nullptr);
    for (;;) {
        keep_going();
        // The child's end is its exit, not its pipes': something it started may hold them.
        HANDLE waited[3] = {child.process.value};
        DWORD count = 1;
        if (out.open) waited[count++] = out.event.value;
        if (err.open) waited[count++] = err.event.value;
        const DWORD woke = WaitForMultipleObjects(count, waited, FALSE, 200);
        if (woke == WAIT_FAILED) break;
        out.pump(&result.output);
        err.pump(nullptr);
        if (child.wait(0)) break;
    }
    out.finish(&result.output);
    err.finish(nullptr);
    if (!child.wait(0)) return result;
    DWORD code = 0;
    if (!GetExitCodeProcess(child.process.value, &code)) return result;
    result.signalled = crashed(code);
    result.exit_code = result.signalled ? -1 : static_cast<int>(code);
    return result;
}

std::optional<bool> select_in_file_manager(const fs::path& folder, std::chrono::milliseconds wait) {
    (void)wait;
    // Explorer takes "/select," and the path as one argument and is not waited for.
    wchar_t windows_folder[MAX_PATH];
    const UINT length = GetWindowsDirectoryW(windows_folder, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return false;
    const fs::path explorer = fs::path(windows_folder) / L"explorer.exe";
    std::wstring line = L"\"" + explorer.native() + L"\"";
    append_argument(line, L"/select," + folder.native());
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    if (!CreateProcessW(explorer.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &started))
        return false;
    CloseHandle(started.hThread);
    CloseHandle(started.hProcess);
    return true;
}

// ---------------------------------------------------------------- standard streams

void ensure_standard_streams() {
    // A windowed program starts without consoles: give the C streams the null device.
    if (_fileno(stdout) < 0 || _get_osfhandle(_fileno(stdout)) < 0) freopen("NUL", "w", stdout);
    if (_fileno(stderr) < 0 || _get_osfhandle(_fileno(stderr)) < 0) freopen("NUL", "w", stderr);
}

// The C runtime buffers an _IOLBF stream fully, which would keep a crash's last lines.
int os::line_buffering() { return _IONBF; }

void os::redirect_streams_to(const fs::path& path) {
    // Owner-only, as every file of the program's own (its access list, Windows' 0600).
    win32::OwnerOnly owner_only(false);
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, owner_only.attributes(), CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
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
