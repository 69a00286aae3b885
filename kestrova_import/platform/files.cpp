/*
 * Carries the file handling that needs no system headers: path trimming, handle ownership, bounded
 * whole-file reads and chains of private folders. It leans on primitives such as entry_info,
 * File::read_some and create_private_directory, which make the system calls. Two thread-local
 * variables pass an armed failure from inject_write_failure to the check at the start of
 * File::write_all, so arming it touches the calling thread alone.
 */
#include "platform/files.h"

#include <algorithm>
#include <system_error>

#include "platform/system.h"

namespace kestrova::platform {

fs::path without_trailing_separators(const fs::path& path) {
    // A trailing separator leaves the filename empty, and parent_path then drops just that: "a/b/"
    // becomes "a/b". has_relative_path ends the loop at "/", which is its own parent and would
    // repeat forever.
    fs::path out = path;
    while (out.has_relative_path() && !out.has_filename()) out = out.parent_path();
    return out;
}

// ---------------------------------------------------------------- test seam

namespace {
thread_local int injected_write_countdown = 0;
thread_local int injected_write_code = 0;
}  // namespace

void detail::inject_write_failure(int nth, int code) {
    injected_write_countdown = nth;
    injected_write_code = code;
}

void detail::check_injected_write_failure() {
    // With nth = 2 the first call counts 2 down to 1 and passes, the second reaches 0 and throws;
    // at 0 the seam is disarmed.
    if (injected_write_countdown > 0 && --injected_write_countdown == 0) throw os_error("write", injected_write_code);
}

// ---------------------------------------------------------------- File

File::~File() { close(); }

File::File(File&& other) noexcept : handle_(other.handle_) {
    // Without this both destructors would close the same handle.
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
        // For a size of 10 this asks for 11 bytes: 10 back means unchanged, 11 means it grew.
        data.resize(file.read_full(data.data(), data.size()));
        if (data.size() > size) {
            // It grew since its size was read: read on, but never past the limit.
            char buffer[65536];
            while (data.size() <= limit) {
                // Asks for at most one byte beyond the limit: with limit 100 and 60 bytes held, up
                // to 41. Reaching 101 ends the loop and gets the file rejected below.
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

void create_private_directories(const fs::path& path) {
    if (path.empty()) return;
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(path, ec))) return;
    fs::path parent = path.parent_path();
    // mkdir makes one level, so parents come first; a root equals its own parent and stops the
    // recursion.
    if (!parent.empty() && parent != path) create_private_directories(parent);
    // False means the name is taken: a directory another process made meanwhile is accepted, a
    // file or link is not.
    if (!create_private_directory(path) && !fs::is_directory(fs::symlink_status(path, ec)))
        throw os_error("mkdir " + path.string(), ENOTDIR);
}

bool exists_or_link(const fs::path& path) { return entry_info(path).kind != EntryKind::missing; }

}  // namespace kestrova::platform
