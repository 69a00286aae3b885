// The user's folders and this program's own on Windows.

#include "platform/folders.h"

#include <stdexcept>
#include <string>

#define NOMINMAX
#include <windows.h>
#include <shlobj.h>

#include "platform/system.h"

namespace kestrova::platform {

fs::path home_directory() {
    // A non-empty USERPROFILE wins over the profile folder the shell reports.
    std::string profile = environment("USERPROFILE");
    if (!profile.empty()) return fs::u8path(profile);
    PWSTR folder = nullptr;
    if (SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &folder) == S_OK) {
        fs::path result(folder);
        // The shell allocated this string; the path above holds its own copy.
        CoTaskMemFree(folder);
        return result;
    }
    throw std::runtime_error("no home folder");
}

std::string name_of_current_user(std::string_view name) {
    return std::string(name);
}

fs::path executable_path() {
    // Long enough for extended-length paths, well beyond MAX_PATH.
    std::wstring buffer(32768, L'\0');
    DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    // Cuts the unused tail; on failure the length is 0 and the path is empty.
    buffer.resize(length);
    return fs::path(buffer);
}

}  // namespace kestrova::platform
