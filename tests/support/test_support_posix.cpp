// What the tests' support does the POSIX way: temporary folders, the running executable,
// filling a volume, environment variables, modes.

#include "test_support.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files.h"

namespace kestrova::test {

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "kestrova-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

fs::path executable_directory() { return fs::read_symlink("/proc/self/exe").parent_path(); }

bool fill_volume(const fs::path& folder, bool inodes) {
    if (inodes) {
        for (int i = 0;; ++i) {
            const int fd = ::open((folder / ("ballast-" + std::to_string(i))).c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
            if (fd < 0) return errno == ENOSPC;
            ::close(fd);
        }
    }
    const int fd = ::open((folder / "ballast").c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // What is free is taken again until nothing is, in pieces: a failed allocation gives back
    // all it took (tmpfs), which for one of the whole free space would hand a writer that
    // just failed for want of room that room back.
    constexpr off_t PIECE = 1 << 20;
    off_t taken = 0;
    bool full = false;
    for (int i = 0; i < 100000 && !full; ++i) {
        const auto free = static_cast<off_t>(platform::free_space(folder));
        full = free == 0;
        const off_t piece = std::min(free, PIECE);
        if (!full && ::posix_fallocate(fd, taken, piece) == 0) taken += piece;
    }
    ::close(fd);
    return full;
}

bool can_make_links() { return true; }

FileStamp file_stamp(const fs::path& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return {static_cast<std::uint64_t>(st.st_ino), st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
}

const char* const TZ_TOKYO = "Asia/Tokyo";

void set_environment(const char* name, const std::optional<std::string>& value) {
    if (value)
        ::setenv(name, value->c_str(), 1);
    else
        ::unsetenv(name);
    ::tzset();
}

unsigned mode_of(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

ScopedSettingsBase::ScopedSettingsBase(const fs::path& base) : variable_("XDG_CONFIG_HOME", base.string()) {}

fs::path settings_folder_in(const fs::path& base) { return base / "kestrova-import"; }

}  // namespace kestrova::test
