#include "platform/secrets.h"

#ifdef _WIN32
#define NOMINMAX
#include <windows.h>
#else
#include <string.h>
#include <sys/resource.h>
#endif
#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace kestrova::platform {

void keep_secrets_out_of_dumps() {
    // Set again on every call (one system call): whoever made the process dumpable again
    // meanwhile does not get the next secret into a dump.
#if defined(__linux__)
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#elif !defined(_WIN32)
    rlimit limit{};
    if (::getrlimit(RLIMIT_CORE, &limit) == 0) {
        limit.rlim_cur = 0;
        ::setrlimit(RLIMIT_CORE, &limit);
    }
#endif
    // Windows: whether a crash leaves a dump is Windows Error Reporting's setting; not changed here.
}

void wipe(std::string& text) {
    // Up to the capacity: bytes past the current size may hold an earlier, longer value.
    text.resize(text.capacity());
    if (!text.empty()) {
#if defined(_WIN32)
        SecureZeroMemory(text.data(), text.size());
#elif defined(__APPLE__)
        memset_s(text.data(), text.size(), 0, text.size());
#else
        explicit_bzero(text.data(), text.size());
#endif
    }
    text.clear();
}

}  // namespace kestrova::platform
