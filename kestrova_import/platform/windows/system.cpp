// Which system this is, its environment, its limits and thread names on Windows.

#include "platform/system.h"

#include <cstring>

#define NOMINMAX
#include <windows.h>

namespace kestrova::platform {

bool windows() { return true; }

bool macos() { return false; }

std::string environment(const char* name) {
    // getenv on Windows returns the ANSI code page; read the wide form and convert to UTF-8.
    std::wstring wname(name, name + std::strlen(name));
    DWORD size = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (size == 0) return {};
    std::wstring value(size, L'\0');
    size = GetEnvironmentVariableW(wname.c_str(), value.data(), size);
    value.resize(size);
    int bytes = WideCharToMultiByte(CP_UTF8, 0, value.data(), static_cast<int>(value.size()), nullptr, 0,
                                    nullptr, nullptr);
    std::string out(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, value.data(), static_cast<int>(value.size()), out.data(), bytes,
                        nullptr, nullptr);
    return out;
}

std::size_t open_file_limit() {
    return 16384;  // sockets are kernel handles there, limited only by memory
}

void set_current_thread_name(const std::string& name) {
    std::wstring wide(name.begin(), name.end());
    SetThreadDescription(GetCurrentThread(), wide.c_str());
}

void return_free_memory() {}

}  // namespace kestrova::platform
