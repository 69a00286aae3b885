/*
 * Puts files, folders, randomness, hashing, child processes, TCP, standard streams and interrupts
 * behind one interface, with Windows and POSIX bodies chosen at compile time. Failed system calls
 * mostly surface as std::system_error built by os_error. File and TcpConnection each own one
 * native handle, release it in the destructor and mark the empty state with a sentinel, so closing
 * twice does nothing. For a durable replacement a caller writes and syncs a new file, moves it
 * over the old one with atomic_replace and then calls sync_directory. The directory entry queries
 * describe a link itself, not its target.
 */
#include "platform.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <vector>

#include <QProcess>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#ifdef _WIN32
#define NOMINMAX
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <winioctl.h>
#include <shlobj.h>
#include <shellapi.h>
#else
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <thread>
#include <pwd.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>
#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif
#endif

namespace kestrova::platform {

// Builds the exception without throwing it, so the throw stays visible at the call site and the
// compiler sees that the path ends there.
std::system_error os_error(const std::string& what, int code) {
    return std::system_error(code, std::system_category(), what);
}

bool windows() {
#ifdef _WIN32
    return true;
#else
    return false;
#endif
}

bool macos() {
#ifdef __APPLE__
    return true;
#else
    return false;
#endif
}

// An unset variable and one set to nothing both give an empty string, so callers cannot tell them
// apart.
std::string environment(const char* name) {
#ifdef _WIN32
    // getenv on Windows returns the ANSI code page; read the wide form and convert to UTF-8.
    std::wstring wname(name, name + std::strlen(name));
    // This call returns the length with the terminating NUL, the next one without it: "abc" gives
    // 4, then 3. The resize to the second value drops the NUL.
    DWORD size = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (size == 0) return {};
    std::wstring value(size, L'\0');
    size = GetEnvironmentVariableW(wname.c_str(), value.data(), size);
    value.resize(size);
    int bytes = WideCharToMultiByte(CP_UTF8, 0, value.data(), static_cast<int>(value.size()), nullptr, 0,
                                    nullptr, nullptr);
    std::string out(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, value.data(), static_cast<int>(value.size()), out.data(), bytes,
                        nullptr, nullptr);
    return out;
#else
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
#endif
}

// A path that cannot be examined also gives false, so false does not prove that the path exists.
bool is_link(const fs::path& path) {
#ifdef _WIN32
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return false;
    if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return false;
    // Other things than links are reparse points too. The tag, which the find call delivers in
    // dwReserved0, tells them apart; tags other than the two compared below count as no link.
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
// Number of write_all calls left until one fails; 0 means disarmed. Being thread_local, an
// injected failure cannot hit a write on another thread.
thread_local int injected_write_countdown = 0;
thread_local int injected_write_code = 0;

void check_injected_write_failure() {
    // With nth = 2 the first call lowers the counter to 1 and passes, the second reaches 0 and
    // throws. Later calls pass again because the counter is no longer positive.
    if (injected_write_countdown > 0 && --injected_write_countdown == 0) throw os_error("write", injected_write_code);
}
}  // namespace

void inject_write_failure(int nth, int code) {
    injected_write_countdown = nth;
    injected_write_code = code;
}

// ---------------------------------------------------------------- File

File::~File() { close(); }

// The source gives up its handle, otherwise both destructors would close the same one.
File::File(File&& other) noexcept : handle_(other.handle_) {
    other.handle_ = INVALID;
}

File& File::operator=(File&& other) noexcept {
    // Without this test a self-move would close the very handle it is about to keep.
    if (this != &other) {
        close();
        handle_ = other.handle_;
        other.handle_ = INVALID;
    }
    return *this;
}

bool File::is_open() const { return handle_ != INVALID; }

#ifdef _WIN32

// The share flags let others read, write, rename or delete the file while it is open here.
// FILE_FLAG_OPEN_REPARSE_POINT makes the call open a link itself instead of following it.
static File::native_handle_type open_windows(const fs::path& path, DWORD access, DWORD creation,
                                             DWORD flags) {
    HANDLE h = CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, creation, flags | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) throw os_error("open " + path.string(), GetLastError());
    return h;
}

File File::open_read(const fs::path& path) {
    // Links are refused explicitly, since open_windows would otherwise succeed and return a handle
    // to the link itself.
    if (is_link(path)) throw os_error("open " + path.string(), ERROR_CANT_ACCESS_FILE);
    return File(open_windows(path, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN));
}

// CREATE_NEW fails when the name is taken, so a returned file is one this call created.
File File::create_exclusive_private(const fs::path& path) {
    // New files inherit the folder's ACL; the owner-only folders the program makes keep them private.
    return File(open_windows(path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW, FILE_ATTRIBUTE_NORMAL));
}

File File::open_append(const fs::path& path) {
    if (is_link(path)) throw os_error("open " + path.string(), ERROR_CANT_ACCESS_FILE);
    // Append access without general write access makes the system put each write at the end,
    // wherever the file position is.
    File file(open_windows(path, GENERIC_READ | FILE_APPEND_DATA, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL));
    return file;
}

std::size_t File::read_some(void* buffer, std::size_t size) {
    DWORD got = 0;
    // ReadFile counts in 32 bits, so one call asks for at most 1 GiB. Callers that need more have
    // to loop, as read_full does.
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (!ReadFile(handle_, buffer, want, &got, nullptr)) throw os_error("read", GetLastError());
    return got;
}

void File::write_all(const void* data, std::size_t size) {
    // Counts once per call, however many chunks the loop below writes.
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

void File::close() {
    if (is_open()) {
        CloseHandle(handle_);
        // Resetting the handle makes a later close, such as the destructor's, do nothing.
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
    // LOCKFILE_FAIL_IMMEDIATELY returns at once when another handle holds the byte, instead of
    // waiting for it.
    if (LockFileEx(handle_, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &overlapped))
        return true;
    DWORD error = GetLastError();
    // Only a lock held elsewhere is an ordinary false; other errors throw, so false can be read as
    // "in use".
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return false;
    throw os_error("lock", error);
}

void File::unlock() {
    // The range has to equal the locked one: a single byte at offset 0.
    OVERLAPPED overlapped{};
    UnlockFileEx(handle_, 0, 1, 0, &overlapped);
}

#else  // POSIX

// Shared by the POSIX open functions. O_CLOEXEC keeps the descriptor out of programs started
// later, and O_NOFOLLOW fails when the last path component is a link; links in earlier components
// are still followed.
static int open_posix(const fs::path& path, int flags, mode_t mode) {
    for (;;) {
        int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd >= 0) return fd;
        if (errno != EINTR) throw os_error("open " + path.string(), errno);
    }
}

File File::open_read(const fs::path& path) { return File(open_posix(path, O_RDONLY, 0)); }

File File::create_exclusive_private(const fs::path& path) {
    // O_EXCL fails on an existing name, links included. The descriptor is wrapped before fchmod
    // runs, so a throw there still closes it, though the new file stays on disk.
    File file(open_posix(path, O_RDWR | O_CREAT | O_EXCL, 0600));
    // The umask may only remove bits, but make the mode exact regardless.
    if (::fchmod(file.handle_, 0600) != 0) throw os_error("chmod " + path.string(), errno);
    return file;
}

// O_APPEND moves each write to the end of the file. The mode 0600 applies only when the file is
// created; an existing one keeps its permissions.
File File::open_append(const fs::path& path) {
    return File(open_posix(path, O_RDWR | O_APPEND | O_CREAT, 0600));
}

// A short count is normal and not an error. For a non-zero size, 0 means the end of the file.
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
        // A write may take less than it was given: when 60 of 100 bytes are taken, the next round
        // sends the remaining 40 from p + 60.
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
    // On macOS this is the fallback for when the F_FULLFSYNC request fails.
    if (::fsync(handle_) != 0) throw os_error("fsync", errno);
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

#endif

// Repeats read_some until the buffer is full, so a result below `size` means the file ended early.
// Read errors throw, and the bytes already read are then not reported.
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

// ---------------------------------------------------------------- folders

bool create_private_directory(const fs::path& path) {
#ifdef _WIN32
    if (CreateDirectoryW(path.c_str(), nullptr)) return true;
    DWORD error = GetLastError();
    // False says only that the name is taken, perhaps by a file or a link;
    // create_private_directories checks which it is.
    if (error == ERROR_ALREADY_EXISTS) return false;
    throw os_error("mkdir " + path.string(), error);
#else
    if (::mkdir(path.c_str(), 0700) == 0) {
        // The mode given to mkdir is reduced by the umask, so it is set again exactly. A directory
        // that already existed keeps its own mode.
        if (::chmod(path.c_str(), 0700) != 0) throw os_error("chmod " + path.string(), errno);
        return true;
    }
    if (errno == EEXIST) return false;
    throw os_error("mkdir " + path.string(), errno);
#endif
}

// Works from the top down: when only "a" exists, a request for "a/b/c" recurses to create "a/b"
// first and then "a/b/c". Existing levels are left as they are.
void create_private_directories(const fs::path& path) {
    if (path.empty()) return;
    std::error_code ec;
    // symlink_status does not follow a link in the last component. A link to a directory therefore
    // fails this test, is then reported as already existing by the create call, and ends in
    // ENOTDIR below.
    if (fs::is_directory(fs::symlink_status(path, ec))) return;
    fs::path parent = path.parent_path();
    // The root is its own parent, so comparing the two stops the recursion there.
    if (!parent.empty() && parent != path) create_private_directories(parent);
    // Looks again because another process may have created the directory since the first test;
    // that counts as success.
    if (!create_private_directory(path) && !fs::is_directory(fs::symlink_status(path, ec)))
        throw os_error("mkdir " + path.string(), ENOTDIR);
}

void sync_directory(const fs::path& path) {
#ifdef _WIN32
    (void)path;  // NTFS journals renames; directories cannot be flushed through a handle here.
#else
    // On POSIX a new or renamed entry is part of its directory's data, so syncing the file alone
    // does not make its name survive a power loss.
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw os_error("open " + path.string(), errno);
    int rc = ::fsync(fd);
    // close may overwrite errno, so the value from fsync is kept first.
    int saved = errno;
    ::close(fd);
    // Some file systems refuse fsync on directories; the rename itself is still atomic.
    if (rc != 0 && saved != EINVAL && saved != ENOTSUP) throw os_error("fsync " + path.string(), saved);
#endif
}

// The target changes in one step, so a reader opening it finds either the old or the new file.
// Both paths must be on the same file system, since neither call falls back to copying.
void atomic_replace(const fs::path& source, const fs::path& target) {
#ifdef _WIN32
    if (!MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        throw os_error("rename " + source.string(), GetLastError());
#else
    if (::rename(source.c_str(), target.c_str()) != 0) throw os_error("rename " + source.string(), errno);
#endif
}

// The system call itself refuses an existing target. Testing for it beforehand would leave a gap
// in which another process could create it.
void rename_no_replace(const fs::path& source, const fs::path& target) {
#ifdef _WIN32
    if (!MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) {
        DWORD error = GetLastError();
        // Mapped to EEXIST so that a taken target carries the same code as on the other platforms.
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
    // FlushFileBuffers needs a handle with write access, so GENERIC_WRITE is requested although
    // nothing is written.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) throw os_error("open " + path.string(), GetLastError());
    BOOL ok = FlushFileBuffers(h);
    // Read before CloseHandle, which may replace the last error.
    DWORD error = GetLastError();
    CloseHandle(h);
    if (!ok) throw os_error("flush " + path.string(), error);
#else
    // The temporary File closes at the end of the statement. A read-only descriptor is enough,
    // because fsync flushes the file's data whichever descriptor wrote it.
    File::open_read(path).sync();
#endif
}

bool open_in_file_manager(const fs::path& directory) {
#ifdef _WIN32
    auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, nullptr, directory.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    // ShellExecuteW returns a number in the form of a handle: above 32 means success, lower values
    // are error codes.
    return result > 32;
#else
    QProcess process;
    // Has to run before start, since it installs a hook that takes effect while the child is being
    // launched.
    prepare_child_process(process);
    process.setProgram(macos() ? "open" : "xdg-open");
    process.setArguments({QString::fromStdString(utf8_of(directory))});
    process.setStandardInputFile(QProcess::nullDevice());
    process.start();
    if (!process.waitForStarted(10000)) return false;
    // -1 waits without a limit, so this function blocks its thread until the opener has exited;
    // its exit code is needed for the result.
    process.waitForFinished(-1);
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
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
    // f_bavail counts the blocks open to ordinary users, in units of f_frsize. Both are widened
    // first: 2,000,000 blocks of 4096 bytes are 8,192,000,000 bytes, too many for 32 bits.
    return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
#endif
}

// The environment variable wins over the account's registered folder, so a changed variable
// redirects everything that builds on this path.
fs::path home_directory() {
#ifdef _WIN32
    std::string profile = environment("USERPROFILE");
    if (!profile.empty()) return fs::u8path(profile);
    PWSTR folder = nullptr;
    if (SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &folder) == S_OK) {
        fs::path result(folder);
        CoTaskMemFree(folder);
        return result;
    }
    throw std::runtime_error("no home folder");
#else
    std::string home = environment("HOME");
    if (!home.empty()) return fs::path(home);
    // getpwuid returns storage that later calls may overwrite, so the folder is copied into a path
    // at once.
    struct passwd* pw = ::getpwuid(::getuid());
    if (pw && pw->pw_dir) return fs::path(pw->pw_dir);
    throw std::runtime_error("no home folder");
#endif
}

// Going through char8_t makes the path constructor read the bytes as UTF-8. From a plain
// std::string Windows would use the native narrow encoding and garble names outside it.
fs::path path_from_utf8(std::string_view text) {
    std::u8string u8(text.begin(), text.end());
    return fs::path(u8);
}

std::string utf8_of(const fs::path& path) {
    std::u8string u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
}

LocalTime local_time(std::int64_t utc_seconds) {
    std::time_t t = static_cast<std::time_t>(utc_seconds);
    std::tm tm{};
#ifdef _WIN32
    if (localtime_s(&tm, &t) != 0) throw std::runtime_error("local time out of range");
    // _mkgmtime reads the local fields as if they were UTC, so the difference is the offset east
    // of UTC in seconds: 09:00 local at 00:00 UTC gives 32400.
    long offset = static_cast<long>(_mkgmtime(&tm) - t);
#else
    if (!::localtime_r(&t, &tm)) throw std::runtime_error("local time out of range");
    long offset = tm.tm_gmtoff;
#endif
    // std::tm counts years from 1900 and months from 0: 124 and 0 become 2024 and 1.
    return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, offset};
}

std::int64_t utc_from_local(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // -1 lets mktime decide whether daylight saving time applies on that date.
    tm.tm_isdst = -1;
    // -1 is also the valid time one second before 1970 began, so errno is cleared here and
    // consulted to tell that from a failure.
    errno = 0;
    std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1) && errno != 0) throw std::runtime_error("local time out of range");
    return static_cast<std::int64_t>(t);
}

fs::path temporary_directory() { return fs::temp_directory_path(); }

// ---------------------------------------------------------------- crypto

std::string random_bytes(std::size_t count) {
    std::string out(count, '\0');
    // Failure must throw, because `out` would otherwise go back as a string of zero bytes.
    if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1)
        throw std::runtime_error("secure random source failed");
    return out;
}

std::string random_string(std::size_t length, std::string_view alphabet) {
    if (alphabet.empty() || alphabet.size() > 256) throw std::invalid_argument("alphabet must hold 1 to 256 characters");
    // Rejection sampling keeps every character equally likely for any alphabet size.
    const unsigned n = static_cast<unsigned>(alphabet.size());
    // Largest multiple of n that fits in 256. For 62 characters it is 248, so bytes 248 to 255 are
    // dropped; keeping them would favour the first eight characters. With 256 characters nothing
    // is dropped.
    const unsigned limit = 256 - (256 % n);
    std::string out;
    out.reserve(length);
    while (out.size() < length) {
        // The eight spare bytes make up for some rejected ones; if too many are rejected, the
        // outer loop fetches a new pool for what is left.
        std::string pool = random_bytes(length - out.size() + 8);
        for (unsigned char c : pool) {
            if (c >= limit) continue;
            out.push_back(alphabet[c % n]);
            if (out.size() == length) break;
        }
    }
    return out;
}

// Uses the URL alphabet, with - and _ in place of + and /, and adds no = padding, so a decoder has
// to work out the tail from the length.
std::string base64url(std::string_view bytes) {
    static constexpr char table[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Three bytes make 24 bits, cut into four indexes of 6 bits: "Man" becomes "TWFu".
    for (; i + 3 <= bytes.size(); i += 3) {
        unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                     (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                     static_cast<unsigned char>(bytes[i + 2]);
        out.push_back(table[(v >> 18) & 63]);
        out.push_back(table[(v >> 12) & 63]);
        out.push_back(table[(v >> 6) & 63]);
        out.push_back(table[v & 63]);
    }
    // One byte left over gives two characters and two bytes give three: "M" becomes "TQ" and "Ma"
    // becomes "TWE". The missing low bits are zero.
    std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out.push_back(table[(v >> 18) & 63]);
        out.push_back(table[(v >> 12) & 63]);
    } else if (rest == 2) {
        unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                     (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out.push_back(table[(v >> 18) & 63]);
        out.push_back(table[(v >> 12) & 63]);
        out.push_back(table[(v >> 6) & 63]);
    }
    return out;
}

// For equal lengths the time taken does not depend on where the contents differ. Different lengths
// return at once, so the length itself is not hidden.
bool constant_time_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // Taking the byte as unsigned matters: a negative char from 0x80 upwards would index outside
    // the table.
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
    if (!context_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 unavailable");
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }

// May be called repeatedly; the pieces count as one stream, so "ab" then "c" hashes like "abc".
void Sha256::update(const void* data, std::size_t size) {
    if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), data, size) != 1)
        throw std::runtime_error("SHA-256 update failed");
}

// Finalising ends the calculation, so this is called once and no update may follow. The 32 digest
// bytes become 64 characters.
std::string Sha256::hex_digest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), digest, &length) != 1)
        throw std::runtime_error("SHA-256 final failed");
    return hex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

std::string sha256_hex(std::string_view data) {
    Sha256 h;
    h.update(data);
    return h.hex_digest();
}

// fs::status follows links, so a link to a program qualifies. A missing path gives false without
// throwing, and on Windows a regular file of whatever type passes.
bool is_executable_file(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::status(path, ec))) return false;
#ifdef _WIN32
    return true;
#else
    return ::access(path.c_str(), X_OK) == 0;
#endif
}

std::optional<fs::path> find_on_search_path(const std::string& name) {
    std::string path = environment("PATH");
#ifdef _WIN32
    const char separator = ';';
    // The empty extension comes first, so the name is tried exactly as given before the endings
    // from PATHEXT are added in their order.
    std::vector<std::string> extensions{""};
    std::string pathext = environment("PATHEXT");
    if (pathext.empty()) pathext = ".COM;.EXE;.BAT;.CMD";
    for (std::size_t start = 0; start <= pathext.size();) {
        std::size_t end = pathext.find(';', start);
        if (end == std::string::npos) end = pathext.size();
        if (end > start) extensions.push_back(pathext.substr(start, end - start));
        start = end + 1;
    }
#else
    const char separator = ':';
    std::vector<std::string> extensions{""};
#endif
    // The last part sets start to size + 1, which ends the loop. An empty PATH yields one empty
    // part, which is skipped, and the result is nullopt.
    for (std::size_t start = 0; start <= path.size();) {
        std::size_t end = path.find(separator, start);
        if (end == std::string::npos) end = path.size();
        std::string folder = path.substr(start, end - start);
        start = end + 1;
        // By POSIX convention an empty entry means the current directory; skipping it leaves that
        // directory out of the search.
        if (folder.empty()) continue;
        for (const auto& extension : extensions) {
            fs::path candidate = path_from_utf8(folder) / path_from_utf8(name + extension);
            if (is_executable_file(candidate)) return candidate;
        }
    }
    return std::nullopt;
}

void prepare_child_process(QProcess& process) {
#ifdef _WIN32
    process.setCreateProcessArgumentsModifier(
        [](QProcess::CreateProcessArguments* arguments) { arguments->flags |= CREATE_NO_WINDOW; });
#else
    // A child inherits the signal mask, and on_interrupt blocks SIGINT in this process. Without
    // the reset, Ctrl+C would not reach the child. The lambda runs between fork and exec, so it
    // must keep to async-signal-safe calls.
    process.setChildProcessModifier([] {
        sigset_t none;
        sigemptyset(&none);
        pthread_sigmask(SIG_SETMASK, &none, nullptr);
    });
#endif
}

fs::path executable_path() {
#ifdef _WIN32
    std::wstring buffer(32768, L'\0');
    DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    buffer.resize(length);
    return fs::path(buffer);
#elif defined(__APPLE__)
    uint32_t size = 0;
    // Called without a buffer, it fails but stores the required size; the second call then fills a
    // buffer of that size.
    _NSGetExecutablePath(nullptr, &size);
    std::string buffer(size, '\0');
    _NSGetExecutablePath(buffer.data(), &size);
    return fs::canonical(buffer.c_str());
#else
    return fs::read_symlink("/proc/self/exe");
#endif
}

// ---------------------------------------------------------------- TCP

#ifdef _WIN32
namespace {
void winsock_start() {
    // Initialising a function-local static runs once even when several threads arrive together, so
    // Winsock is started a single time per process.
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
}
int socket_error() { return WSAGetLastError(); }
}  // namespace
#else
namespace {
// Nothing to start on POSIX; it exists so that connect can make the same call on both platforms.
void winsock_start() {}
int socket_error() { return errno; }
}  // namespace
#endif

TcpConnection::~TcpConnection() { close(); }

void TcpConnection::close() {
    if (socket_ == -1) return;
#ifdef _WIN32
    closesocket(static_cast<SOCKET>(socket_));
#else
    ::close(static_cast<int>(socket_));
#endif
    socket_ = -1;
}

namespace {
// Waits until the socket is readable (or writable); throws ETIMEDOUT when the time passes.
void wait_socket(std::intptr_t socket, bool for_write, int timeout_ms) {
#ifdef _WIN32
    WSAPOLLFD p{static_cast<SOCKET>(socket), static_cast<SHORT>(for_write ? POLLWRNORM : POLLRDNORM), 0};
    int rc = WSAPoll(&p, 1, timeout_ms);
#else
    pollfd p{static_cast<int>(socket), static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
    int rc;
    do {
        rc = ::poll(&p, 1, timeout_ms);
    } while (rc < 0 && errno == EINTR);
#endif
    // A positive result can also mean an error or a hang-up. That is not examined here; the send,
    // recv or SO_ERROR query that follows reports it.
    if (rc < 0) throw os_error("poll", socket_error());
    if (rc == 0) throw os_error("time-out", ETIMEDOUT);
}
}  // namespace

void TcpConnection::connect(const std::string& ipv4, std::uint16_t port, int timeout_ms) {
    winsock_start();
    // Drops an earlier connection, so one object can be connected again.
    close();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    // inet_pton accepts numeric dotted addresses only; a host name fails with EINVAL and is not
    // looked up.
    if (inet_pton(AF_INET, ipv4.c_str(), &address.sin_addr) != 1) throw os_error("address", EINVAL);
#ifdef _WIN32
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) throw os_error("socket", socket_error());
    socket_ = static_cast<std::intptr_t>(s);
    u_long nonblocking = 1;
    ioctlsocket(s, FIONBIO, &nonblocking);
    int rc = ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    if (rc != 0 && socket_error() != WSAEWOULDBLOCK) throw os_error("connect", socket_error());
#else
    // A blocking connect would wait as long as the system likes. With a non-blocking socket the
    // wait happens in wait_socket, where timeout_ms applies.
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) throw os_error("socket", errno);
    // Stored before connecting, so that after a throw below the object still owns the socket and
    // close releases it.
    socket_ = s;
    int rc = ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    if (rc != 0 && errno != EINPROGRESS) throw os_error("connect", errno);
#endif
    // A result of 0 means the connection was made at once, so there is nothing to wait for.
    if (rc != 0) {
        wait_socket(socket_, true, timeout_ms);
        // Becoming writable says only that the attempt is over; SO_ERROR says whether it
        // succeeded, for example 0 or ECONNREFUSED.
        int error = 0;
        socklen_t length = sizeof error;
        getsockopt(static_cast<decltype(s)>(socket_), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length);
        if (error != 0) throw os_error("connect", error);
    }
}

// The limit covers each wait separately, so a large block on a slow line may take much longer than
// timeout_ms as long as some bytes keep moving. After a throw part of the data may already have
// been sent.
void TcpConnection::send_all(std::string_view data, int timeout_ms) {
    while (!data.empty()) {
        wait_socket(socket_, true, timeout_ms);
#ifdef _WIN32
        int sent = ::send(static_cast<SOCKET>(socket_), data.data(), static_cast<int>(data.size()), 0);
#else
        // MSG_NOSIGNAL turns a connection closed by the peer into an EPIPE error; otherwise
        // SIGPIPE would end the process by default.
        ssize_t sent = ::send(static_cast<int>(socket_), data.data(), data.size(), MSG_NOSIGNAL);
#endif
        if (sent < 0) {
            int error = socket_error();
#ifndef _WIN32
            // A socket reported ready may still refuse the data, so the loop goes back to waiting.
            if (error == EINTR || error == EAGAIN) continue;
#endif
            throw os_error("send", error);
        }
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
}

// Returns what has arrived, which may be less than `size`. For a non-zero size, 0 means the peer
// has closed its side, while silence ends in ETIMEDOUT.
std::size_t TcpConnection::receive_some(void* buffer, std::size_t size, int timeout_ms) {
    for (;;) {
        wait_socket(socket_, false, timeout_ms);
#ifdef _WIN32
        int got = ::recv(static_cast<SOCKET>(socket_), static_cast<char*>(buffer), static_cast<int>(size), 0);
#else
        ssize_t got = ::recv(static_cast<int>(socket_), buffer, size, 0);
#endif
        if (got >= 0) return static_cast<std::size_t>(got);
        int error = socket_error();
#ifndef _WIN32
        if (error == EINTR || error == EAGAIN) continue;
#endif
        throw os_error("recv", error);
    }
}

// ---------------------------------------------------------------- standard streams

void ensure_standard_streams() {
#ifdef _WIN32
    // A windowed program starts without consoles: give the C streams the null device.
    if (_fileno(stdout) < 0 || _get_osfhandle(_fileno(stdout)) < 0) freopen("NUL", "w", stdout);
    if (_fileno(stderr) < 0 || _get_osfhandle(_fileno(stderr)) < 0) freopen("NUL", "w", stderr);
#else
    for (int fd : {1, 2}) {
        // F_GETFD succeeds on an open descriptor. A closed 1 or 2 must be filled, because the next
        // file opened could get that number and receive the program's output.
        if (::fcntl(fd, F_GETFD) != -1) continue;
        int null = ::open("/dev/null", O_WRONLY);
        // open returns the lowest free number, which may be fd itself. Then the stream is already
        // in place, and closing `null` would take it away again.
        if (null >= 0 && null != fd) {
            ::dup2(null, fd);
            ::close(null);
        }
    }
#endif
}

// Sends both output streams to a newly created file; an existing name is refused, so earlier
// output is not overwritten.
void redirect_standard_streams(const fs::path& path) {
#ifdef _WIN32
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) throw os_error("create " + path.string(), GetLastError());
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), 0);
    if (fd < 0 || _dup2(fd, 1) != 0 || _dup2(fd, 2) != 0) throw os_error("redirect", ERROR_INVALID_HANDLE);
    // Code that writes through the Win32 standard handles bypasses C descriptors 1 and 2, so those
    // handles are changed as well.
    SetStdHandle(STD_OUTPUT_HANDLE, h);
    SetStdHandle(STD_ERROR_HANDLE, h);
#else
    // O_CLOEXEC covers only this descriptor. The copies dup2 makes at 1 and 2 lack the flag, so
    // child processes inherit the redirected streams.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw os_error("create " + path.string(), errno);
    if (::fchmod(fd, 0600) != 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) {
        int error = errno;
        ::close(fd);
        throw os_error("redirect", error);
    }
    ::close(fd);
#endif
    // Output to a file is normally buffered in blocks; this asks for it to be handed on line by
    // line.
    std::setvbuf(stdout, nullptr, _IOLBF, 4096);
    std::setvbuf(stderr, nullptr, _IOLBF, 4096);
}

SilencedStandardError::SilencedStandardError() {
    // Text still in the buffer belongs to the real stream and must leave before descriptor 2
    // changes. The change affects the whole process, not just this thread.
    std::fflush(stderr);
#ifdef _WIN32
    saved_ = _dup(2);
    int null = _open("NUL", _O_WRONLY);
    if (saved_ >= 0 && null >= 0) _dup2(null, 2);
    if (null >= 0) _close(null);
#else
    // The 3 asks for the lowest free number from 3 up, so the saved copy cannot land on a standard
    // stream's number.
    saved_ = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    // Redirects only when the way back was saved; otherwise stderr stays as it was.
    if (saved_ >= 0 && null >= 0) ::dup2(null, 2);
    if (null >= 0) ::close(null);
#endif
}

SilencedStandardError::~SilencedStandardError() {
    // Pushes text written during the silence into the null device; left in the buffer, it would
    // appear after the restore.
    std::fflush(stderr);
    if (saved_ < 0) return;
#ifdef _WIN32
    _dup2(saved_, 2);
    _close(saved_);
#else
    ::dup2(saved_, 2);
    ::close(saved_);
#endif
}

void on_interrupt(void (*handler)()) {
#ifdef _WIN32
    // The console callback takes no user data, so the handler is kept in a static variable that a
    // later call replaces.
    static void (*installed)() = nullptr;
    installed = handler;
    SetConsoleCtrlHandler(
        [](DWORD type) -> BOOL {
            if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
            if (installed) installed();
            // TRUE marks the event as handled, which keeps the default handler from ending the
            // process.
            return TRUE;
        },
        TRUE);
#else
    // Block SIGINT in every thread started from now on and take it on one waiting thread,
    // so the handler may lock, allocate and print.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    // Threads take over the mask of the thread that starts them, so this has to run before the
    // others are started. One started earlier with SIGINT unblocked could still receive the
    // signal.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set, handler] {
        for (;;) {
            int signal = 0;
            if (sigwait(&set, &signal) == 0 && signal == SIGINT) handler();
        }
    }).detach();
#endif
}

bool owned_by_current_user(const fs::path& path) {
#ifdef _WIN32
    (void)path;
    // Ownership is not examined on Windows, so true carries no information there.
    return true;
#else
    struct stat st;
    // lstat reports the owner of a link itself, not of its target. A missing path throws instead
    // of giving false.
    if (::lstat(path.c_str(), &st) != 0) throw os_error("stat " + path.string(), errno);
    return st.st_uid == ::geteuid();
#endif
}

EntryInfo entry_info(const fs::path& path) {
#ifdef _WIN32
    // Tested first, because a link to a directory also carries the directory attribute and would
    // be reported as one.
    if (is_link(path)) return {EntryKind::link, 0};
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
        DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return {};
        throw os_error("stat " + path.string(), error);
    }
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return {EntryKind::directory, 0};
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) return {EntryKind::other, 0};
    // The size comes in two 32-bit halves: high 1 and low 0 make 4294967296 bytes.
    return {EntryKind::regular, (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow};
#else
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        // ENOTDIR means that a parent in the path is no directory, so the entry cannot exist; it
        // is treated like a missing one. Other failures, such as denied access, throw.
        if (errno == ENOENT || errno == ENOTDIR) return {};
        throw os_error("stat " + path.string(), errno);
    }
    if (S_ISLNK(st.st_mode)) return {EntryKind::link, 0};
    if (S_ISDIR(st.st_mode)) return {EntryKind::directory, 0};
    if (S_ISREG(st.st_mode)) return {EntryKind::regular, static_cast<std::uint64_t>(st.st_size)};
    return {EntryKind::other, 0};
#endif
}

// Leaves out "." and ".." and gives the rest in the system's own order, so callers that need a
// fixed order must sort, as scan_recordings does.
std::vector<DirectoryEntry> list_directory(const fs::path& path) {
    std::vector<DirectoryEntry> entries;
#ifdef _WIN32
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((path / L"*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) throw os_error("list " + path.string(), GetLastError());
    do {
        std::wstring name = data.cFileName;
        if (name == L"." || name == L"..") continue;
        DirectoryEntry entry{utf8_of(fs::path(name)), EntryKind::regular};
        if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
            (data.dwReserved0 == IO_REPARSE_TAG_SYMLINK || data.dwReserved0 == 0xA0000003))
            entry.kind = EntryKind::link;
        else if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            entry.kind = EntryKind::directory;
        else if (data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE)
            entry.kind = EntryKind::other;
        entries.push_back(std::move(entry));
    } while (FindNextFileW(find, &data));
    // The loop ends alike at the end of the listing and on an error. The code is taken before
    // FindClose can change it, and only ERROR_NO_MORE_FILES is a normal end.
    DWORD error = GetLastError();
    FindClose(find);
    if (error != ERROR_NO_MORE_FILES) throw os_error("list " + path.string(), error);
#else
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw os_error("list " + path.string(), errno);
    DIR* dir = ::fdopendir(fd);
    // On success the DIR owns fd and closedir closes it; on failure fd is still ours to close.
    if (!dir) {
        int error = errno;
        ::close(fd);
        throw os_error("list " + path.string(), error);
    }
    // readdir returns null both at the end and on an error, and leaves errno alone at the end. It
    // is therefore cleared here and again after each entry, since work in the loop may set it.
    errno = 0;
    while (dirent* e = ::readdir(dir)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        EntryKind kind;
        switch (e->d_type) {
            case DT_LNK: kind = EntryKind::link; break;
            case DT_DIR: kind = EntryKind::directory; break;
            case DT_REG: kind = EntryKind::regular; break;
            // Some file systems do not report a type in the listing, so such an entry is looked up
            // individually.
            case DT_UNKNOWN: kind = entry_info(path / name).kind; break;
            default: kind = EntryKind::other; break;
        }
        entries.push_back({std::move(name), kind});
        errno = 0;
    }
    int error = errno;
    ::closedir(dir);
    if (error != 0) throw os_error("list " + path.string(), error);
#endif
    return entries;
}

// Three results: true when the file manager accepted the request, false when starting or running
// it failed, and nullopt where this platform has no way to select an entry.
std::optional<bool> select_in_file_manager(const fs::path& folder) {
#if defined(_WIN32)
    // Explorer takes "/select," and the path as one argument and is not waited for.
    return QProcess::startDetached("explorer.exe",
                                   {QString::fromStdWString(L"/select," + folder.native())});
#elif defined(__APPLE__)
    QProcess process;
    prepare_child_process(process);
    process.start("open", {"-R", QString::fromStdString(utf8_of(folder))});
    if (!process.waitForStarted(10000)) return false;
    process.waitForFinished(-1);
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
#else
    (void)folder;
    return std::nullopt;
#endif
}

}  // namespace kestrova::platform
