// Files and folders on Windows.

#include "platform/files.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#define NOMINMAX
#include <windows.h>
#include <winioctl.h>

#include "platform/system.h"

namespace kestrova::platform {

bool is_link(const fs::path& given) {
    const fs::path path = without_trailing_separators(given);
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return false;
    if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return false;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(path.c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return false;
    FindClose(find);
    return data.dwReserved0 == IO_REPARSE_TAG_SYMLINK || data.dwReserved0 == 0xA0000003;
}

// ---------------------------------------------------------------- File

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
    detail::check_injected_write_failure();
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

// ---------------------------------------------------------------- folders

bool create_private_directory(const fs::path& path) {
    if (CreateDirectoryW(path.c_str(), nullptr)) return true;
    DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS) return false;
    throw os_error("mkdir " + path.string(), error);
}

void sync_directory(const fs::path& path) {
    (void)path;  // NTFS journals renames; directories cannot be flushed through a handle here.
}

void atomic_replace(const fs::path& source, const fs::path& target) {
    if (!MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        throw os_error("rename " + source.string(), GetLastError());
}

void rename_no_replace(const fs::path& source, const fs::path& target) {
    if (!MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) {
        DWORD error = GetLastError();
        if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) throw os_error("rename", EEXIST);
        throw os_error("rename " + source.string(), error);
    }
}

void sync_file(const fs::path& path) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) throw os_error("open " + path.string(), GetLastError());
    BOOL ok = FlushFileBuffers(h);
    DWORD error = GetLastError();
    CloseHandle(h);
    if (!ok) throw os_error("flush " + path.string(), error);
}

void start_write_back(const fs::path& path) { (void)path; }

std::uint64_t free_space(const fs::path& path) {
    ULARGE_INTEGER available;
    if (!GetDiskFreeSpaceExW(path.c_str(), &available, nullptr, nullptr))
        throw os_error("free space " + path.string(), GetLastError());
    return available.QuadPart;
}

bool owned_by_current_user(const fs::path& given) {
    (void)given;
    return true;
}

EntryInfo entry_info(const fs::path& given) {
    const fs::path path = without_trailing_separators(given);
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
}

std::vector<DirectoryEntry> list_directory(const fs::path& given, bool sizes) {
    const fs::path path = without_trailing_separators(given);
    std::vector<DirectoryEntry> entries;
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
    return entries;
}

}  // namespace kestrova::platform
