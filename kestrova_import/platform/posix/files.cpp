// Files and folders on Linux and macOS (what the two do differently is in linux/ and macos/).

#include "platform/files.h"

#include <cerrno>
#include <memory>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include "platform/system.h"

namespace kestrova::platform {

// Any lstat failure gives false, a denied search permission included, so false does not prove that
// the entry exists or is harmless to open.
bool is_link(const fs::path& given) {
    const fs::path path = without_trailing_separators(given);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return false;
    return S_ISLNK(st.st_mode);
}

// ---------------------------------------------------------------- File

static int open_posix(const fs::path& given, int flags, mode_t mode) {
    // O_NOFOLLOW does not hold for "link/".
    const fs::path path = without_trailing_separators(given);
    for (;;) {
        // O_CLOEXEC is set in the opening call itself, so a child started by another thread at
        // that moment cannot keep the descriptor across exec. A link as the last component makes
        // open fail instead of being followed.
        int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd >= 0) return fd;
        if (errno != EINTR) throw os_error("open " + path.string(), errno);
    }
}

File File::open_read(const fs::path& path) { return File(open_posix(path, O_RDONLY, 0)); }

File File::create_exclusive_private(const fs::path& path) {
    // O_EXCL fails with EEXIST if anything has the name, a dangling link included. The File owns
    // the descriptor before fchmod runs, so a throw there still closes it.
    File file(open_posix(path, O_RDWR | O_CREAT | O_EXCL, 0600));
    // The umask may only remove bits, but make the mode exact regardless.
    if (::fchmod(file.handle_, 0600) != 0) throw os_error("chmod " + path.string(), errno);
    return file;
}

File File::open_append(const fs::path& path) {
    // The mode applies just to a file created here; an existing one keeps its permissions, which
    // restrict_to_owner can narrow. O_APPEND sends each write to the end, wherever seek has moved
    // the position for reading.
    return File(open_posix(path, O_RDWR | O_APPEND | O_CREAT, 0600));
}

std::size_t File::read_some(void* buffer, std::size_t size) {
    for (;;) {
        ssize_t got = ::read(handle_, buffer, size);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) throw os_error("read", errno);
    }
}

void File::write_all(const void* data, std::size_t size) {
    // Counted once per call, not once per system write in the loop, so nth stays predictable when
    // writes are split.
    detail::check_injected_write_failure();
    auto p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t done = ::write(handle_, p, size);
        if (done < 0) {
            if (errno == EINTR) continue;
            throw os_error("write", errno);
        }
        // The system may take less than asked: of 10 bytes it accepts 4, and the next round offers
        // the remaining 6. A throw midway leaves the earlier bytes in the file.
        p += done;
        size -= static_cast<std::size_t>(done);
    }
}

void File::seek(std::uint64_t offset) {
    if (::lseek(handle_, static_cast<off_t>(offset), SEEK_SET) < 0) throw os_error("seek", errno);
}

std::uint64_t File::size() const {
    struct stat st;
    // Asks the open handle, not the path, so a rename or replacement of the name meanwhile does
    // not matter.
    if (::fstat(handle_, &st) != 0) throw os_error("stat", errno);
    return static_cast<std::uint64_t>(st.st_size);
}

void File::advise_sequential() {
#ifdef POSIX_FADV_SEQUENTIAL
    // Only advice: a refusal changes nothing about what is read.
    (void)::posix_fadvise(handle_, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
}

void File::close() {
    if (is_open()) {
        ::close(handle_);
        // Makes a second close harmless, such as the destructor after an explicit call. A stale
        // number could by then belong to another file opened since.
        handle_ = INVALID;
    }
}

bool File::try_lock_exclusive() {
    // flock locks belong to the open file, so a second open of the same file
    // in this very thread is refused too (fcntl record locks would not be).
    for (;;) {
        if (::flock(handle_, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno == EINTR) continue;
        // The one failure that means another handle holds the lock; others throw, so callers do
        // not mistake an error for contention.
        if (errno == EWOULDBLOCK) return false;
        throw os_error("flock", errno);
    }
}

void File::unlock() { ::flock(handle_, LOCK_UN); }

bool File::restrict_to_owner() {
    struct stat st {};
    if (::fstat(handle_, &st) != 0) return false;
    if ((st.st_mode & 077) == 0) return true;
    // Clears the group and other bits but adds none for the owner: 0644 has 044 set under the mask
    // 077 and becomes 0600, and 0400 would stay as it is.
    return ::fchmod(handle_, st.st_mode & 0700) == 0;
}

// ---------------------------------------------------------------- folders

bool create_private_directory(const fs::path& path) {
    if (::mkdir(path.c_str(), 0700) == 0) {
        // The umask can take bits from the owner too: 0277 would turn 0700 into 0500. chmod
        // restores the exact mode.
        if (::chmod(path.c_str(), 0700) != 0) throw os_error("chmod " + path.string(), errno);
        return true;
    }
    // Says only that the name is taken, perhaps by a file or a link; create_private_directories
    // checks which.
    if (errno == EEXIST) return false;
    throw os_error("mkdir " + path.string(), errno);
}

void sync_directory(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw os_error("open " + path.string(), errno);
    int rc = ::fsync(fd);
    // Kept before close, which may overwrite errno.
    int saved = errno;
    ::close(fd);
    // Some file systems refuse fsync on directories; the rename itself is still atomic.
    if (rc != 0 && saved != EINVAL && saved != ENOTSUP) throw os_error("fsync " + path.string(), saved);
}

void atomic_replace(const fs::path& source, const fs::path& target) {
    if (::rename(source.c_str(), target.c_str()) != 0) throw os_error("rename " + source.string(), errno);
}

void sync_file(const fs::path& path) {
    // The temporary File closes at the end of the statement, also when sync throws.
    File::open_read(path).sync();
}

std::uint64_t free_space(const fs::path& path) {
    struct statvfs st;
    if (::statvfs(path.c_str(), &st) != 0) throw os_error("statvfs " + path.string(), errno);
    // f_bavail leaves out blocks reserved for the superuser and counts in units of f_frsize: 1000
    // blocks of 4096 bytes are 4096000. Widening both first keeps the product from overflowing a
    // narrower type.
    return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

bool owned_by_current_user(const fs::path& given) {
    const fs::path path = without_trailing_separators(given);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) throw os_error("stat " + path.string(), errno);
    return st.st_uid == ::geteuid();
}

EntryInfo entry_info(const fs::path& given) {
    const fs::path path = without_trailing_separators(given);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        // ENOTDIR means a parent is not a directory, as for "file.txt/x", so nothing can exist
        // there. Both cases return the default, whose kind is missing.
        if (errno == ENOENT || errno == ENOTDIR) return {};
        throw os_error("stat " + path.string(), errno);
    }
    if (S_ISLNK(st.st_mode)) return {EntryKind::link, 0};
    if (S_ISDIR(st.st_mode)) return {EntryKind::directory, 0};
    if (S_ISREG(st.st_mode)) return {EntryKind::regular, static_cast<std::uint64_t>(st.st_size)};
    return {EntryKind::other, 0};
}

std::vector<DirectoryEntry> list_directory(const fs::path& given, bool sizes) {
    const fs::path path = without_trailing_separators(given);
    std::vector<DirectoryEntry> entries;
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw os_error("list " + path.string(), errno);
    // Owned from here on, so that an entry check that throws cannot leak the handle.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd), &::closedir);
    if (!dir) {
        // The pointer is null, so its deleter will not run and the descriptor must be closed by
        // hand, with the error saved first.
        int error = errno;
        ::close(fd);
        throw os_error("list " + path.string(), error);
    }
    // readdir returns null both at the end and on failure, and errno alone tells them apart, so it
    // has to be zero before the call.
    errno = 0;
    while (dirent* e = ::readdir(dir.get())) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        DirectoryEntry entry{std::move(name), EntryKind::other, std::nullopt};
        switch (e->d_type) {
            case DT_LNK: entry.kind = EntryKind::link; break;
            case DT_DIR: entry.kind = EntryKind::directory; break;
            case DT_REG: entry.kind = EntryKind::regular; break;
            // Some file systems give no type in the listing, so the entry is examined by path. It
            // may have vanished since and then appears as missing; a regular file gets its size
            // here even when sizes were not asked for.
            case DT_UNKNOWN: {
                const EntryInfo info = entry_info(path / entry.name);
                entry.kind = info.kind;
                if (info.kind == EntryKind::regular) entry.size = info.size;
                break;
            }
            default: break;
        }
        if (sizes && entry.kind == EntryKind::regular && e->d_type != DT_UNKNOWN) {
            // Relative to the open directory: no second walk of the whole path.
            struct stat st;
            // The entry may have been removed or replaced since it was listed; its size then stays
            // absent while its kind remains regular.
            if (::fstatat(fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
                entry.size = static_cast<std::uint64_t>(st.st_size);
        }
        entries.push_back(std::move(entry));
        // A failed fstatat above leaves errno set, which would make a normal end of the listing
        // look like an error.
        errno = 0;
    }
    if (errno != 0) throw os_error("list " + path.string(), errno);
    return entries;
}

}  // namespace kestrova::platform
