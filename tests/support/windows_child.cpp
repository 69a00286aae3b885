// A second program for the Windows tests of the platform: what another process does to a
// file or to its parent's pipes while a test watches.
//
//   windows_child print <text> <exit code>      writes the text to standard output and exits
//   windows_child env <name>                    writes that variable's value ("-" when unset)
//   windows_child hold <path> <none|read|all> [lock]
//       opens the file sharing nothing, reading, or everything (deletion too), locks its
//       first byte with "lock", creates <path>.held and keeps all that until standard input
//       ends (at most 60 s)
//   windows_child sleep <ms>
//   windows_child grandchild                    starts "sleep 5000" with its own standard
//       output, writes "ready" and exits at once
//   windows_child redirect <path>               sends its standard streams to a new file
//       (the program's diagnostic output), writes a line to each and one while standard error
//       is silenced, creates <path>.held and waits
//       for standard input to end; exit code 3 when the file could not be made

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "platform/process.h"
#include "platform/system.h"

namespace {

std::wstring wide(const char* text) {
    const int length = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text, -1, out.data(), length);
    out.resize(out.size() - 1);
    return out;
}

void wait_for_input_end() {
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    const ULONGLONG deadline = GetTickCount64() + 60000;
    char byte;
    DWORD got = 0;
    while (GetTickCount64() < deadline && ReadFile(input, &byte, 1, &got, nullptr) && got > 0) {
    }
}

int redirect(const char* path) {
    try {
        kestrova::platform::redirect_standard_streams(kestrova::platform::path_from_utf8(path));
    } catch (const std::exception&) {
        return 3;
    }
    std::fputs("out line\n", stdout);
    std::fputs("err line\n", stderr);
    {
        kestrova::platform::SilencedStandardError silenced;
        std::fputs("silenced\n", stderr);
    }
    std::fputs("after\n", stderr);
    HANDLE held = CreateFileW((wide(path) + L".held").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    CloseHandle(held);
    wait_for_input_end();
    return kestrova::platform::diagnostic_output_active() ? 0 : 4;
}

int hold(const char* path, const std::string& share, bool lock) {
    const DWORD mode = share == "none" ? 0
                       : share == "read" ? FILE_SHARE_READ
                                         : FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE file = CreateFileW(wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, mode, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 2;
    OVERLAPPED at{};
    if (lock && !LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) return 3;
    HANDLE held = CreateFileW((wide(path) + L".held").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (held == INVALID_HANDLE_VALUE) return 4;
    CloseHandle(held);
    // Until the test closes our standard input (or gives up).
    wait_for_input_end();
    CloseHandle(file);
    return 0;
}

int grandchild() {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring line = L"\"" + std::wstring(self) + L"\" sleep 5000";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // Inherits this process's standard handles, the parent's pipe among them.
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process))
        return 2;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    std::fputs("ready\n", stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Bytes as given, no CR before each line feed.
    _setmode(_fileno(stdout), _O_BINARY);
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "print" && argc == 4) {
        std::fputs(argv[2], stdout);
        return std::atoi(argv[3]);
    }
    if (mode == "env" && argc == 3) {
        const char* value = std::getenv(argv[2]);
        std::fputs(value ? value : "-", stdout);
        return 0;
    }
    if (mode == "hold" && (argc == 4 || argc == 5)) return hold(argv[2], argv[3], argc == 5);
    if (mode == "sleep" && argc == 3) {
        Sleep(static_cast<DWORD>(std::atoi(argv[2])));
        return 0;
    }
    if (mode == "grandchild") return grandchild();
    if (mode == "redirect" && argc == 3) return redirect(argv[2]);
    return 64;
}
