#include "platform/system.h"

#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#define NOMINMAX
#include <windows.h>
#else
#include <pthread.h>
#include <sys/resource.h>
#endif

namespace kestrova::platform {

std::system_error os_error(const std::string& what, int code) {
    return std::system_error(code, std::system_category(), what);
}

bool windows() {
#ifdef _WIN32
    return true;
#else
    return false;
#endif
}

bool macos() {
#ifdef __APPLE__
    return true;
#else
    return false;
#endif
}

std::string environment(const char* name) {
#ifdef _WIN32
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
#else
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
#endif
}

fs::path path_from_utf8(std::string_view text) {
    std::u8string u8(text.begin(), text.end());
    return fs::path(u8);
}

std::string utf8_of(const fs::path& path) {
    std::u8string u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
}

std::size_t open_file_limit() {
#ifdef _WIN32
    return 16384;  // sockets are kernel handles there, limited only by memory
#else
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    if (limit.rlim_cur == RLIM_INFINITY) return static_cast<std::size_t>(1) << 20;
    return static_cast<std::size_t>(limit.rlim_cur);
#endif
}

void set_current_thread_name(const std::string& name) {
#ifdef _WIN32
    std::wstring wide(name.begin(), name.end());
    SetThreadDescription(GetCurrentThread(), wide.c_str());
#elif defined(__APPLE__)
    pthread_setname_np(name.c_str());
#else
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#endif
}

}  // namespace kestrova::platform
