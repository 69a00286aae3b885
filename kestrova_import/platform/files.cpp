#include "platform/files.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

#include "platform/system.h"

#ifdef _WIN32
#define NOMINMAX
#include <windows.h>
#include <winioctl.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>
#endif

namespace kestrova::platform {

fs::path without_trailing_separators(const fs::path& path) {
    fs::path out = path;
    while (out.has_relative_path() && !out.has_filename()) out = out.parent_path();
    return out;
}

bool is_link(const fs::path& given) {
    const fs::path path = without_trailing_separators(given);
#ifdef _WIN32
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return false;
    if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return false;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(path.c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return false;
    FindClose(find);
    return data.dwReserved0 == IO_REPARSE_TAG_SYMLINK || data.dwReserved0 == 0xA0000003;
#else
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return false;
    return S_ISLNK(st.st_mode);
#endif
}

// ---------------------------------------------------------------- test seam

namespace {
thread_local int injected_write_countdown = 0;
thread_local int injected_write_code = 0;

void check_injected_write_failure() {
    if (injected_write_countdown > 0 && --injected_write_countdown == 0) throw os_error("write", injected_write_code);
}
}  // namespace

void detail::inject_write_failure(int nth, int code) {
    injected_write_countdown = nth;
    injected_write_code = code;
}

// ---------------------------------------------------------------- File

File::~File() { close(); }

File::File(File&& other) noexcept : handle_(other.handle_) {
    other.handle_ = INVALID;
}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = other.handle_;
        other.handle_ = INVALID;
    }
    return *this;
}

bool File::is_open() const { return handle_ != INVALID; }

#ifdef _WIN32

static File::native_handle_type open_windows(const fs::path& path, DWORD access, DWORD creation,
                                             DWORD flags) {
    HANDLE h = CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, creation, flags | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) throw os_error("open " + path.string(), GetLastError());
    return h;
}

File File::open_read(const fs::path& path) {
    if (is_link(path)) throw os_error("open " + path.string(), ERROR_CANT_ACCESS_FILE);
    return File(open_windows(path, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN));
}

File File::create_exclusive_private(const fs::path& path) {
    // New files inherit the folder's ACL; the owner-only folders the program makes keep them private.
    return File(open_windows(path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW, FILE_ATTRIBUTE_NORMAL));
}

File File::open_append(const fs::path& path) {
    if (is_link(path)) throw os_error("open " + path.string(), ERROR_CANT_ACCESS_FILE);
    File file(open_windows(path, GENERIC_READ | FILE_APPEND_DATA, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL));
    return file;
}

std::size_t File::read_some(void* buffer, std::size_t size) {
    DWORD got = 0;
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (!ReadFile(handle_, buffer, want, &got, nullptr)) throw os_error("read", GetLastError());
    return got;
}

void File::write_all(const void* data, std::size_t size) {
    check_injected_write_failure();
    auto p = static_cast<const char*>(data);
    while (size > 0) {
        DWORD done = 0;
        DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
        if (!WriteFile(handle_, p, want, &done, nullptr)) throw os_error("write", GetLastError());
        p += done;
        size -= done;
    }
}

void File::seek(std::uint64_t offset) {
    LARGE_INTEGER li;
    li.QuadPart = static_cast<LONGLONG>(offset);
    if (!SetFilePointerEx(handle_, li, nullptr, FILE_BEGIN)) throw os_error("seek", GetLastError());
}

std::uint64_t File::size() const {
    LARGE_INTEGER li;
    if (!GetFileSizeEx(handle_, &li)) throw os_error("size", GetLastError());
    return static_cast<std::uint64_t>(li.QuadPart);
}

void File::sync() {
    if (!FlushFileBuffers(handle_)) throw os_error("flush", GetLastError());
}

void File::advise_sequential() {}  // open_read asks for sequential reads already

void File::start_write_back() {}  // FlushFileBuffers is all Windows offers, and it waits

void File::close() {
    if (is_open()) {
        CloseHandle(handle_);
        handle_ = INVALID;
    }
}

bool File::try_lock_exclusive() {
    // Windows locks byte ranges: make sure the first byte exists, then lock it.
    if (size() == 0) {
        write_all("0", 1);
        sync();
    }
    OVERLAPPED overlapped{};
    if (LockFileEx(handle_, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &overlapped))
        return true;
    DWORD error = GetLastError();
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return false;
    throw os_error("lock", error);
}

void File::unlock() {
    OVERLAPPED overlapped{};
    UnlockFileEx(handle_, 0, 1, 0, &overlapped);
}

bool File::restrict_to_owner() { return true; }

#else  // POSIX

static int open_posix(const fs::path& given, int flags, mode_t mode) {
    // O_NOFOLLOW does not hold for "link/".
    const fs::path path = without_trailing_separators(given);
    for (;;) {
        int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd >= 0) return fd;
        if (errno != EINTR) throw os_error("open " + path.string(), errno);
    }
}

File File::open_read(const fs::path& path) { return File(open_posix(path, O_RDONLY, 0)); }

File File::create_exclusive_private(const fs::path& path) {
    File file(open_posix(path, O_RDWR | O_CREAT | O_EXCL, 0600));
    // The umask may only remove bits, but make the mode exact regardless.
    if (::fchmod(file.handle_, 0600) != 0) throw os_error("chmod " + path.string(), errno);
    return file;
}

File File::open_append(const fs::path& path) {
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
    check_injected_write_failure();
    auto p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t done = ::write(handle_, p, size);
        if (done < 0) {
            if (errno == EINTR) continue;
            throw os_error("write", errno);
        }
        p += done;
        size -= static_cast<std::size_t>(done);
    }
}

void File::seek(std::uint64_t offset) {
    if (::lseek(handle_, static_cast<off_t>(offset), SEEK_SET) < 0) throw os_error("seek", errno);
}

std::uint64_t File::size() const {
    struct stat st;
    if (::fstat(handle_, &st) != 0) throw os_error("stat", errno);
    return static_cast<std::uint64_t>(st.st_size);
}

void File::sync() {
#ifdef __APPLE__
    // fsync on macOS does not reach the platter; F_FULLFSYNC does.
    if (::fcntl(handle_, F_FULLFSYNC) == 0) return;
#endif
    if (::fsync(handle_) != 0) throw os_error("fsync", errno);
}

void File::advise_sequential() {
#ifdef POSIX_FADV_SEQUENTIAL
    // Only advice: a refusal changes nothing about what is read.
    (void)::posix_fadvise(handle_, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
}

void File::start_write_back() {
#ifdef __linux__
    // Only starts the writes; a full queue may hold it up briefly, never for the whole file.
    if (::sync_file_range(handle_, 0, 0, SYNC_FILE_RANGE_WRITE) != 0 && errno != EINTR)
        throw os_error("sync_file_range", errno);
#endif
}

void File::close() {
    if (is_open()) {
        ::close(handle_);
        handle_ = INVALID;
    }
}

bool File::try_lock_exclusive() {
    // flock locks belong to the open file, so a second open of the same file
    // in this very thread is refused too (fcntl record locks would not be).
    for (;;) {
        if (::flock(handle_, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return false;
        throw os_error("flock", errno);
    }
}

void File::unlock() { ::flock(handle_, LOCK_UN); }

bool File::restrict_to_owner() {
    struct stat st {};
    if (::fstat(handle_, &st) != 0) return false;
    if ((st.st_mode & 077) == 0) return true;
    return ::fchmod(handle_, st.st_mode & 0700) == 0;
}

#endif

std::size_t File::read_full(void* buffer, std::size_t size) {
    auto p = static_cast<char*>(buffer);
    std::size_t total = 0;
    while (total < size) {
        std::size_t got = read_some(p + total, size - total);
        if (got == 0) break;
        total += got;
    }
    return total;
}

std::optional<std::string> read_small_file(const fs::path& path, std::uintmax_t limit) {
    try {
        if (entry_info(path).kind != EntryKind::regular) return std::nullopt;
        File file = File::open_read(path);
        const std::uint64_t size = file.size();
        if (size > limit) return std::nullopt;
        // One byte more than the file says, to notice a file that grew meanwhile.
        std::string data(static_cast<std::size_t>(size) + 1, '\0');
        data.resize(file.read_full(data.data(), data.size()));
        if (data.size() > size) {
            // It grew since its size was read: read on, but never past the limit.
            char buffer[65536];
            while (data.size() <= limit) {
                std::size_t n = file.read_some(buffer, std::min<std::size_t>(sizeof buffer, limit + 1 - data.size()));
                if (n == 0) break;
                data.append(buffer, n);
            }
        }
        if (data.size() > limit) return std::nullopt;
        return data;
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

// ---------------------------------------------------------------- folders

bool create_private_directory(const fs::path& path) {
#ifdef _WIN32
    if (CreateDirectoryW(path.c_str(), nullptr)) return true;
    DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS) return false;
    throw os_error("mkdir " + path.string(), error);
#else
    if (::mkdir(path.c_str(), 0700) == 0) {
        if (::chmod(path.c_str(), 0700) != 0) throw os_error("chmod " + path.string(), errno);
        return true;
    }
    if (errno == EEXIST) return false;
    throw os_error("mkdir " + path.string(), errno);
#endif
}

void create_private_directories(const fs::path& path) {
    if (path.empty()) return;
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(path, ec))) return;
    fs::path parent = path.parent_path();
    if (!parent.empty() && parent != path) create_private_directories(parent);
    if (!create_private_directory(path) && !fs::is_directory(fs::symlink_status(path, ec)))
        throw os_error("mkdir " + path.string(), ENOTDIR);
}

void sync_directory(const fs::path& path) {
#ifdef _WIN32
    (void)path;  // NTFS journals renames; directories cannot be flushed through a handle here.
#else
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw os_error("open " + path.string(), errno);
    int rc = ::fsync(fd);
    int saved = errno;
    ::close(fd);
    // Some file systems refuse fsync on directories; the rename itself is still atomic.
    if (rc != 0 && saved != EINVAL && saved != ENOTSUP) throw os_error("fsync " + path.string(), saved);
#endif
}

void atomic_replace(const fs::path& source, const fs::path& target) {
#ifdef _WIN32
    if (!MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        throw os_error("rename " + source.string(), GetLastError());
#else
    if (::rename(source.c_str(), target.c_str()) != 0) throw os_error("rename " + source.string(), errno);
#endif
}

void rename_no_replace(const fs::path& source, const fs::path& target) {
#ifdef _WIN32
    if (!MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) {
        DWORD error = GetLastError();
        if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) throw os_error("rename", EEXIST);
        throw os_error("rename " + source.string(), error);
    }
#elif defined(__APPLE__)
    if (::renamex_np(source.c_str(), target.c_str(), RENAME_EXCL) != 0) throw os_error("rename " + source.string(), errno);
#else
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0)
        throw os_error("rename " + source.string(), errno);
#endif
}

void sync_file(const fs::path& path) {
#ifdef _WIN32
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) throw os_error("open " + path.string(), GetLastError());
    BOOL ok = FlushFileBuffers(h);
    DWORD error = GetLastError();
    CloseHandle(h);
    if (!ok) throw os_error("flush " + path.string(), error);
#else
    File::open_read(path).sync();
#endif
}

void start_write_back(const fs::path& path) {
#ifdef __linux__
    File::open_read(path).start_write_back();
#else
    (void)path;
#endif
}

std::uint64_t free_space(const fs::path& path) {
#ifdef _WIN32
    ULARGE_INTEGER available;
    if (!GetDiskFreeSpaceExW(path.c_str(), &available, nullptr, nullptr))
        throw os_error("free space " + path.string(), GetLastError());
    return available.QuadPart;
#else
    struct statvfs st;
    if (::statvfs(path.c_str(), &st) != 0) throw os_error("statvfs " + path.string(), errno);
    return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
#endif
}

bool owned_by_current_user(const fs::path& given) {
#ifdef _WIN32
    (void)given;
    return true;
#else
    const fs::path path = without_trailing_separators(given);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) throw os_error("stat " + path.string(), errno);
    return st.st_uid == ::geteuid();
#endif
}

EntryInfo entry_info(const fs::path& given) {
    const fs::path path = without_trailing_separators(given);
#ifdef _WIN32
    if (is_link(path)) return {EntryKind::link, 0};
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
        DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return {};
        throw os_error("stat " + path.string(), error);
    }
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return {EntryKind::directory, 0};
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) return {EntryKind::other, 0};
    return {EntryKind::regular, (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow};
#else
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return {};
        throw os_error("stat " + path.string(), errno);
    }
    if (S_ISLNK(st.st_mode)) return {EntryKind::link, 0};
    if (S_ISDIR(st.st_mode)) return {EntryKind::directory, 0};
    if (S_ISREG(st.st_mode)) return {EntryKind::regular, static_cast<std::uint64_t>(st.st_size)};
    return {EntryKind::other, 0};
#endif
}

bool exists_or_link(const fs::path& path) { return entry_info(path).kind != EntryKind::missing; }

std::vector<DirectoryEntry> list_directory(const fs::path& given, bool sizes) {
    const fs::path path = without_trailing_separators(given);
    std::vector<DirectoryEntry> entries;
#ifdef _WIN32
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((path / L"*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) throw os_error("list " + path.string(), GetLastError());
    do {
        std::wstring name = data.cFileName;
        if (name == L"." || name == L"..") continue;
        // The find data carries the size, so it costs nothing to fill in.
        (void)sizes;
        DirectoryEntry entry{utf8_of(fs::path(name)), EntryKind::regular,
                             (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow};
        if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
            (data.dwReserved0 == IO_REPARSE_TAG_SYMLINK || data.dwReserved0 == 0xA0000003))
            entry.kind = EntryKind::link;
        else if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            entry.kind = EntryKind::directory;
        else if (data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE)
            entry.kind = EntryKind::other;
        if (entry.kind != EntryKind::regular) entry.size.reset();
        entries.push_back(std::move(entry));
    } while (FindNextFileW(find, &data));
    DWORD error = GetLastError();
    FindClose(find);
    if (error != ERROR_NO_MORE_FILES) throw os_error("list " + path.string(), error);
#else
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw os_error("list " + path.string(), errno);
    // Owned from here on, so that an entry check that throws cannot leak the handle.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd), &::closedir);
    if (!dir) {
        int error = errno;
        ::close(fd);
        throw os_error("list " + path.string(), error);
    }
    errno = 0;
    while (dirent* e = ::readdir(dir.get())) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        DirectoryEntry entry{std::move(name), EntryKind::other, std::nullopt};
        switch (e->d_type) {
            case DT_LNK: entry.kind = EntryKind::link; break;
            case DT_DIR: entry.kind = EntryKind::directory; break;
            case DT_REG: entry.kind = EntryKind::regular; break;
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
            if (::fstatat(fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
                entry.size = static_cast<std::uint64_t>(st.st_size);
        }
        entries.push_back(std::move(entry));
        errno = 0;
    }
    if (errno != 0) throw os_error("list " + path.string(), errno);
#endif
    return entries;
}

}  // namespace kestrova::platform
