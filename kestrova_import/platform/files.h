#pragma once

// Files and folders as the program needs them: never following links, owner-only where
// private, flushed to stable storage where a crash must not lose them.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::platform {

namespace fs = std::filesystem;

// The path without trailing separators ("a/b//" is "a/b"; a root stays a root). The system
// resolves "link/" to the link's target, so every test of an entry strips them first.
fs::path without_trailing_separators(const fs::path& path);

// True for a symbolic link and, on Windows, for a directory junction
// (reparse tag 0xA0000003). Never follows the link, also not for a path that ends in a
// separator; a missing path is false.
bool is_link(const fs::path& path);

// Anything at the path counts, a dangling link included. Never follows a link.
bool exists_or_link(const fs::path& path);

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
    // Tells the system the file is read from start to end once, so that it reads further ahead.
    void advise_sequential();
    // Starts writing the file's data to stable storage and returns without waiting, so that
    // a later sync() finds little left to do. Nothing where the system has no such call.
    void start_write_back();
    void close();

    // Makes the open file readable and writable by its owner only when others may read or
    // write it; false when it is wider and the system refuses (not the owner, a read-only
    // volume). Always true where the platform has no modes (Windows: the folder's ACL holds).
    bool restrict_to_owner();

    // Non-waiting exclusive lock on the whole file (per open file, never re-entrant).
    // Returns false when another handle holds it.
    bool try_lock_exclusive();
    void unlock();

    // The one choice of system in a header: the handle is part of every File, so its type
    // cannot wait for the system's own file.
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

// Reads a whole regular file that is no link, up to `limit` bytes; absent when it is
// missing, a link, not a regular file, larger than the limit, or cannot be read.
std::optional<std::string> read_small_file(const fs::path& path, std::uintmax_t limit);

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
// File::start_write_back for a closed file.
void start_write_back(const fs::path& path);
// Free bytes available to this user on the volume holding `path`.
std::uint64_t free_space(const fs::path& path);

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
// system provides them (no stat per entry), never following links. With `sizes`, each
// regular entry's size is filled in as well, examined relative to the open directory; it
// stays absent when that examination fails or finds no regular file any more.
struct DirectoryEntry {
    std::string name;  // UTF-8
    EntryKind kind = EntryKind::other;
    std::optional<std::uint64_t> size;  // bytes of a regular file, when asked for
};
std::vector<DirectoryEntry> list_directory(const fs::path& path, bool sizes = false);

namespace detail {
// Test seam: the `nth` following File::write_all call of this thread (1 = the next one) fails
// with the operating-system error `code`, as a full disk would. 0 disarms it.
void inject_write_failure(int nth, int code);
// Called by File::write_all first: throws the injected failure once its turn has come.
void check_injected_write_failure();
}  // namespace detail

}  // namespace kestrova::platform
