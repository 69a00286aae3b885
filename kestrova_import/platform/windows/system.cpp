// Which system this is, its environment, its limits and thread names on Windows.

#include "platform/system.h"

#include <windows.h>

#include "platform/windows/win32.h"

namespace kestrova::platform {

bool windows() { return true; }

bool macos() { return false; }

std::string environment(const char* name) {
    // getenv on Windows returns the ANSI code page; read the wide form and convert to UTF-8.
    const std::wstring wide_name = win32::wide(name);
    std::wstring value;
    for (DWORD size = 256;;) {
        value.resize(size);
        const DWORD needed = GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
        if (needed == 0) return {};
        // A value that grew since the buffer was sized reports the size it needs now.
        if (needed < size) {
            value.resize(needed);
            return win32::narrow(value);
        }
        size = needed;
    }
}

std::size_t open_file_limit() {
    return 16384;  // sockets are kernel handles there, limited only by memory
}

void set_current_thread_name(const std::string& name) {
    // Windows 10 1607 on; looked up, so that an older system only goes without the names.
    using Describe = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static const auto describe = reinterpret_cast<Describe>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (!describe) return;
    const std::wstring wide = win32::wide(name);
    describe(GetCurrentThread(), wide.c_str());
}

void return_free_memory() {}

}  // namespace kestrova::platform
