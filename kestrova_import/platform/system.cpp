/*
 * Builds system-category exceptions from raw error codes and converts paths to and from UTF-8.
 */
#include "platform/system.h"

namespace kestrova::platform {

std::system_error os_error(const std::string& what, int code) {
    return std::system_error(code, std::system_category(), what);
}

fs::path path_from_utf8(std::string_view text) {
    // A char8_t string makes fs::path decode UTF-8 on every platform.
    std::u8string u8(text.begin(), text.end());
    return fs::path(u8);
}

std::string utf8_of(const fs::path& path) {
    std::u8string u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
}

}  // namespace kestrova::platform
