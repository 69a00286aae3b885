// The user's folders and this program's own on Linux and macOS.

#include "platform/folders.h"

#include <stdexcept>
#include <string>

#include <pwd.h>
#include <unistd.h>

#include "platform/system.h"

namespace kestrova::platform {

fs::path home_directory() {
    std::string home = environment("HOME");
    if (!home.empty()) return fs::path(home);
    struct passwd* pw = ::getpwuid(::getuid());
    if (pw && pw->pw_dir) return fs::path(pw->pw_dir);
    throw std::runtime_error("no home folder");
}

std::string name_of_current_user(std::string_view name) {
    return std::string(name) + "-" + std::to_string(::geteuid());
}

}  // namespace kestrova::platform
