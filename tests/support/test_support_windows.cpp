// What the tests' support does the Windows way: temporary folders and environment variables.

#include "test_support.h"

#include <cstdlib>
#include <ctime>
#include <stdexcept>

#include <windows.h>

#include "base/crypto.h"
#include "platform/system.h"

namespace kestrova::test {

TempDir::TempDir() {
    // A new folder of an unguessable name, with the temporary folder's own access list (so
    // that what a test makes private is the program's doing, not the folder's).
    for (int attempt = 0; attempt < 16; ++attempt) {
        const fs::path candidate =
            fs::temp_directory_path() / ("kestrova-test-" + crypto::random_string(12, "abcdefghijklmnopqrstuvwxyz0123456789"));
        if (CreateDirectoryW(candidate.c_str(), nullptr)) {
            path_ = candidate;
            return;
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS) break;
    }
    throw std::runtime_error("cannot create a temporary folder");
}

bool can_make_links() { return false; }

// The C runtime's own form: name, hours west of UTC.
const char* const TZ_TOKYO = "JST-9";

void set_environment(const char* name, const std::optional<std::string>& value) {
    // The C runtime's copy (getenv, the time zone of localtime) and the system's
    // (GetEnvironmentVariableW, children) both, as UTF-8 text in UTF-16.
    const std::wstring wide_name = platform::path_from_utf8(name).native();
    const std::wstring wide_value = value ? platform::path_from_utf8(*value).native() : std::wstring();
    _wputenv_s(wide_name.c_str(), wide_value.c_str());
    SetEnvironmentVariableW(wide_name.c_str(), value ? wide_value.c_str() : nullptr);
    _tzset();
}

}  // namespace kestrova::test
