// Which system this is, its environment and its limits on Linux and macOS.

#include "platform/system.h"

#include <cstdlib>

#include <sys/resource.h>

namespace kestrova::platform {

bool windows() { return false; }

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

std::size_t open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    if (limit.rlim_cur == RLIM_INFINITY) return static_cast<std::size_t>(1) << 20;
    return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace kestrova::platform
