#pragma once

// The one place that knows which operating system it runs on. Everything else
// in the program calls these functions and contains no #ifdef.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

class QProcess;

namespace kestrova::platform {

namespace fs = std::filesystem;

// True for a symbolic link and, on Windows, for a directory junction
// (reparse tag 0xA0000003). Never follows the link; a missing path is false.
bool is_link(const fs::path& path);

// An open file handle that closes itself. Moving transfers ownership.
class File {
public:
    File() = default;
    ~File();
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Opens an existing file for reading; refuses to follow a link in the last component.
    static File open_read(const fs::path& path);
    // Creates a new file that must not exist yet, readable and writable by the owner only (0600).
    static File create_exclusive_private(const fs::path& path);
    // Opens (creating if missing) for reading and appending, without following a link.
    static File open_append(const fs::path& path);

    bool is_open() const;
    // Reads up to `size` bytes; returns 0 at end of file.
    std::size_t read_some(void* buffer, std::size_t size);
    // Reads until `size` bytes or end of file; returns the count read.
    std::size_t read_full(void* buffer, std::size_t size);
    void write_all(const void* data, std::size_t size);
    void write_all(std::string_view data) { write_all(data.data(), data.size()); }
    void seek(std::uint64_t offset);
    std::uint64_t size() const;
    // Flushes the file's data and metadata to stable storage.
    void sync();
    void close();

    // Non-waiting exclusive lock on the whole file (per open file, never re-entrant).
    // Returns false when another handle holds it.
    bool try_lock_exclusive();
    void unlock();

#ifdef _WIN32
    using native_handle_type = void*;
#else
    using native_handle_type = int;
#endif
    native_handle_type native_handle() const { return handle_; }

private:
    explicit File(native_handle_type handle) : handle_(handle) {}
#ifdef _WIN32
    static inline const native_handle_type INVALID = reinterpret_cast<void*>(-1);
#else
    static constexpr native_handle_type INVALID = -1;
#endif
    native_handle_type handle_ = INVALID;
};

// Creates one directory with owner-only permissions (0700). Returns false when it already existed.
bool create_private_directory(const fs::path& path);
// Creates the directory and its missing parents, the new ones owner-only.
void create_private_directories(const fs::path& path);
// Flushes a directory's entries (a finished rename) to stable storage. No-op where unsupported.
void sync_directory(const fs::path& path);
// Replaces `target` by `source` in one step (same volume).
void atomic_replace(const fs::path& source, const fs::path& target);
// Renames, failing with EEXIST (never replacing) when `target` exists.
void rename_no_replace(const fs::path& source, const fs::path& target);
// Flushes a closed file's data to stable storage.
void sync_file(const fs::path& path);
// Opens a folder in the desktop's file manager; false when the command failed.
bool open_in_file_manager(const fs::path& directory);
// Free bytes available to this user on the volume holding `path`.
std::uint64_t free_space(const fs::path& path);

// Cryptographically secure random bytes from the operating system's source.
std::string random_bytes(std::size_t count);
// `length` characters, each drawn independently and uniformly from `alphabet`.
std::string random_string(std::size_t length, std::string_view alphabet);

// URL-safe Base64 (RFC 4648 section 5) without trailing "=".
std::string base64url(std::string_view bytes);
// Compares in time that depends only on the lengths.
bool constant_time_equal(std::string_view a, std::string_view b);

// Lowercase hexadecimal of bytes.
std::string hex(std::string_view bytes);

// Streaming SHA-256 through OpenSSL's EVP interface.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(const void* data, std::size_t size);
    void update(std::string_view data) { update(data.data(), data.size()); }
    // Lowercase hex digest; the object cannot be updated afterwards.
    std::string hex_digest();

private:
    void* context_;
};

std::string sha256_hex(std::string_view data);

// The user's home folder.
fs::path home_directory();
// The system's temporary folder.
fs::path temporary_directory();

// Environment variable, or empty when unset.
std::string environment(const char* name);

// Paths from and to UTF-8 text (the program's internal encoding for names).
fs::path path_from_utf8(std::string_view text);
std::string utf8_of(const fs::path& path);

// Calendar time in this PC's local time zone; `utc_seconds` since 1970.
struct LocalTime {
    int year, month, day, hour, minute, second;
    long utc_offset_seconds;
};
LocalTime local_time(std::int64_t utc_seconds);
// Seconds since 1970 (UTC) of a wall-clock time in this PC's local time zone.
std::int64_t utc_from_local(int year, int month, int day, int hour, int minute, int second);

// Absolute path of the running executable.
fs::path executable_path();

// A blocking TCP connection with per-call time-outs (for short host-protocol exchanges).
class TcpConnection {
public:
    TcpConnection() = default;
    ~TcpConnection();
    TcpConnection(const TcpConnection&) = delete;
    TcpConnection& operator=(const TcpConnection&) = delete;
    // Connects to an IPv4 address; throws std::system_error (ETIMEDOUT on time-out).
    void connect(const std::string& ipv4, std::uint16_t port, int timeout_ms);
    void send_all(std::string_view data, int timeout_ms);
    // Receives up to `size` bytes; 0 when the peer closed. Throws on error or time-out.
    std::size_t receive_some(void* buffer, std::size_t size, int timeout_ms);
    void close();

private:
    std::intptr_t socket_ = -1;
};

// Makes standard output and standard error exist: a missing one is opened on the null device.
void ensure_standard_streams();
// Creates `path` exclusively with mode 0600 and sends both standard streams to it,
// flushed line by line. Throws std::system_error; writes nothing on failure.
void redirect_standard_streams(const fs::path& path);

// Sends standard error to the null device while it lives, for work inside libraries that
// write their own diagnostics there (libpng on a broken image) where the program's output
// must stay exactly what it prints itself.
class SilencedStandardError {
public:
    SilencedStandardError();
    ~SilencedStandardError();
    SilencedStandardError(const SilencedStandardError&) = delete;
    SilencedStandardError& operator=(const SilencedStandardError&) = delete;

private:
    int saved_ = -1;
};

// Calls `handler` on a helper thread (never in signal context) at each Ctrl+C.
void on_interrupt(void (*handler)());

// An existing regular file that this user may execute.
bool is_executable_file(const fs::path& path);
// The first executable of that name on the search path (PATH; with PATHEXT on Windows).
std::optional<fs::path> find_on_search_path(const std::string& name);

// Children of this QProcess start without a console window (Windows) and with no
// signal blocked that this process blocks for itself (elsewhere).
void prepare_child_process(QProcess& process);

// Running on Windows: the text convention for files written for people (CR LF).
bool windows();
bool macos();

// Exception type for operating-system failures below the user-facing layer.
std::system_error os_error(const std::string& what, int code);

// True when the current user owns the entry (a link itself, not its target). Always true on Windows.
bool owned_by_current_user(const fs::path& path);

// What a directory entry is, examined once without following a link (links and junctions
// are `link`). A missing entry is `missing`; other failures throw std::system_error.
enum class EntryKind { missing, link, directory, regular, other };
struct EntryInfo {
    EntryKind kind = EntryKind::missing;
    std::uint64_t size = 0;  // bytes of a regular file
};
EntryInfo entry_info(const fs::path& path);

// The entries of one directory with their kinds, read from the listing itself where the
// system provides them (no stat per entry), never following links. Sizes are not filled in.
struct DirectoryEntry {
    std::string name;  // UTF-8
    EntryKind kind = EntryKind::other;
};
std::vector<DirectoryEntry> list_directory(const fs::path& path);

// Test seam: the `nth` following File::write_all call of this thread (1 = the next one) fails
// with the operating-system error `code`, as a full disk would. 0 disarms it.
void inject_write_failure(int nth, int code);

// Shows a folder selected in its parent by the platform's file manager where it has a
// command for that (Explorer, Finder): true when that worked, false when it failed.
// Absent where there is none; the caller then opens the parent folder itself.
std::optional<bool> select_in_file_manager(const fs::path& folder);

}  // namespace kestrova::platform
