#include "platform/folders.h"

#include <stdexcept>
#include <string>

#include "platform/system.h"

#ifdef _WIN32
#define NOMINMAX
#include <windows.h>
#include <shlobj.h>
#else
#include <pwd.h>
#include <unistd.h>
#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif
#endif

namespace kestrova::platform {

fs::path home_directory() {
#ifdef _WIN32
    std::string profile = environment("USERPROFILE");
    if (!profile.empty()) return fs::u8path(profile);
    PWSTR folder = nullptr;
    if (SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &folder) == S_OK) {
        fs::path result(folder);
        CoTaskMemFree(folder);
        return result;
    }
    throw std::runtime_error("no home folder");
#else
    std::string home = environment("HOME");
    if (!home.empty()) return fs::path(home);
    struct passwd* pw = ::getpwuid(::getuid());
    if (pw && pw->pw_dir) return fs::path(pw->pw_dir);
    throw std::runtime_error("no home folder");
#endif
}

fs::path expand_home(std::string_view text) {
    if (text == "~" || text.starts_with("~/") || (windows() && text.starts_with("~\\")))
        return home_directory() / path_from_utf8(text.size() > 2 ? text.substr(2) : std::string_view());
    return path_from_utf8(text);
}

fs::path temporary_directory() { return fs::temp_directory_path(); }

std::string name_of_current_user(std::string_view name) {
#ifdef _WIN32
    return std::string(name);
#else
    return std::string(name) + "-" + std::to_string(::geteuid());
#endif
}

fs::path executable_path() {
#ifdef _WIN32
    std::wstring buffer(32768, L'\0');
    DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    buffer.resize(length);
    return fs::path(buffer);
#elif defined(__APPLE__)
    uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::string buffer(size, '\0');
    _NSGetExecutablePath(buffer.data(), &size);
    return fs::canonical(buffer.c_str());
#else
    return fs::read_symlink("/proc/self/exe");
#endif
}

fs::path package_directory() { return executable_path().parent_path() / "kestrova_import"; }

fs::path runtime_directory() { return package_directory() / "runtime"; }

fs::path asset_directory() { return package_directory() / "assets"; }

const fs::path& ICON_PATH() {
    static const fs::path path = asset_directory() / "kestrova.png";
    return path;
}

namespace {

// LOCALAPPDATA, else the home folder's AppData/Local.
fs::path local_app_data() {
    const std::string local = environment("LOCALAPPDATA");
    return local.empty() ? home_directory() / "AppData" / "Local" : path_from_utf8(local);
}

// The XDG base folder named by `variable`, else `fallback` below the home folder.
fs::path xdg_directory(const char* variable, const char* fallback) {
    const std::string value = environment(variable);
    return value.empty() ? home_directory() / fallback : path_from_utf8(value);
}

}  // namespace

fs::path settings_directory() {
    if (windows()) return local_app_data() / "Kestrova Import";
    if (macos()) return home_directory() / "Library" / "Application Support" / "Kestrova Import";
    return xdg_directory("XDG_CONFIG_HOME", ".config") / "kestrova-import";
}

fs::path default_troubleshooting_root() {
    if (windows() || macos()) return settings_directory() / "troubleshooting";
    return xdg_directory("XDG_STATE_HOME", ".local/state") / "kestrova-import" / "troubleshooting";
}

}  // namespace kestrova::platform
