// What the tests' support does the Windows way: temporary folders, the running executable,
// environment variables, and modes read from access lists.

#include "test_support.h"

#include <cstdlib>
#include <ctime>
#include <stdexcept>

#include <windows.h>

#include "base/crypto.h"
#include "platform/system.h"
#include "windows_support.h"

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

fs::path executable_directory() {
    std::wstring buffer(32768, L'\0');
    buffer.resize(GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size())));
    return fs::path(buffer).parent_path();
}

bool can_make_links() { return false; }

FileStamp file_stamp(const fs::path& path) {
    HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return {};
    BY_HANDLE_FILE_INFORMATION info{};
    GetFileInformationByHandle(h, &info);
    CloseHandle(h);
    const auto quad = [](DWORD high, DWORD low) { return (static_cast<std::uint64_t>(high) << 32) | low; };
    // The last write in 100 ns steps.
    return {quad(info.nFileIndexHigh, info.nFileIndexLow),
            static_cast<std::int64_t>(quad(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime)) * 100};
}

unsigned mode_of(const fs::path& path) {
    // The POSIX bits an access list amounts to: the owner's from the current user's grants,
    // group's and others' from anyone else's; execution counts for folders only.
    const bool folder = fs::is_directory(path);
    windows::AccessList list;
    try {
        list = windows::access_list(path);
    } catch (const std::exception&) {
        return 0;
    }
    if (!list.present) return folder ? 0777 : 0666;
    // The system itself (LocalSystem) reads everything, as root does elsewhere.
    const std::string user = windows::current_user_sid(), system = "S-1-5-18";
    unsigned owner = 0, others = 0;
    for (const auto& grant : list.grants) {
        if (!grant.allowed || (grant.flags & INHERIT_ONLY_ACE) || grant.sid == system) continue;
        unsigned bits = 0;
        if (grant.mask & (GENERIC_ALL | GENERIC_READ | FILE_READ_DATA)) bits |= 4;
        if (grant.mask & (GENERIC_ALL | GENERIC_WRITE | FILE_WRITE_DATA)) bits |= 2;
        if (folder && (grant.mask & (GENERIC_ALL | GENERIC_EXECUTE | FILE_TRAVERSE))) bits |= 1;
        (grant.sid == user ? owner : others) |= bits;
    }
    return owner << 6 | others << 3 | others;
}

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

ScopedSettingsBase::ScopedSettingsBase(const fs::path& base) : variable_("LOCALAPPDATA", base.string()) {}

fs::path settings_folder_in(const fs::path& base) { return base / "Kestrova Import"; }

}  // namespace kestrova::test
