// Files and folders on Windows.

#include "platform/files.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cwctype>
#include <system_error>
#include <vector>

#include <windows.h>
#include <winioctl.h>
#include <aclapi.h>

#include "platform/system.h"
#include "platform/windows/win32.h"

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

// Readers and writers share everything, deletion included, as open files do on POSIX systems.
constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// `security` is for a file this call creates; an existing one keeps its own.
static File::native_handle_type open_windows(const fs::path& path, DWORD access, DWORD creation, DWORD flags,
                                             SECURITY_ATTRIBUTES* security = nullptr) {
    HANDLE h = CreateFileW(path.c_str(), access, SHARE_ALL, security, creation, flags | FILE_FLAG_OPEN_REPARSE_POINT,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) throw os_error("open " + path.string(), GetLastError());
    return h;
}

File File::open_read(const fs::path& path) {
    if (is_link(path)) throw os_error("open " + path.string(), ERROR_CANT_ACCESS_FILE);
    return File(open_windows(path, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN));
}

// Windows' form of mode 0600 is the file's own access list: the current user alone, nothing
// inherited from the folder, whatever that folder grants.
File File::create_exclusive_private(const fs::path& path) {
    win32::OwnerOnly owner_only(false);
    return File(open_windows(path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                             owner_only.attributes()));
}

File File::open_append(const fs::path& path) {
    if (is_link(path)) throw os_error("open " + path.string(), ERROR_CANT_ACCESS_FILE);
    win32::OwnerOnly owner_only(false);
    File file(open_windows(path, GENERIC_READ | FILE_APPEND_DATA, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                           owner_only.attributes()));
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

bool File::restrict_to_owner() {
    try {
        if (!win32::others_may_access(handle_)) return true;
    } catch (const std::system_error&) {
        return false;
    }
    // A second handle to the same open file (no path: nothing can be swapped in between),
    // with the right to change its access list, which its owner always has.
    HANDLE narrowing = ReOpenFile(handle_, READ_CONTROL | WRITE_DAC, SHARE_ALL, 0);
    if (narrowing == INVALID_HANDLE_VALUE) return false;
    win32::OwnerOnly owner_only(false);
    const DWORD rc = SetSecurityInfo(narrowing, SE_FILE_OBJECT,
                                     DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                     nullptr, owner_only.dacl(), nullptr);
    CloseHandle(narrowing);
    return rc == ERROR_SUCCESS;
}

// ---------------------------------------------------------------- folders

// Mode 0700 there: the current user alone, passed on to everything created inside.
bool create_private_directory(const fs::path& path) {
    win32::OwnerOnly owner_only(true);
    if (CreateDirectoryW(path.c_str(), owner_only.attributes())) return true;
    DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS) return false;
    throw os_error("mkdir " + path.string(), error);
}

void sync_directory(const fs::path& path) {
    (void)path;  // NTFS journals renames; directories cannot be flushed through a handle here.
}

namespace {

// Errors that mean another program holds the file open, for a moment as a rule.
bool in_use(DWORD error) {
    return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

// The rename that replaces with POSIX semantics (Windows 10 1607 on, NTFS): a target that
// readers hold open (sharing deletion, as File does) is replaced all the same, and they go on
// reading the old file. ERROR_INVALID_PARAMETER or ERROR_NOT_SUPPORTED where the system or
// the volume has none.
DWORD replace_with_posix_semantics(const fs::path& source, const fs::path& target) {
    HANDLE h = CreateFileW(source.c_str(), DELETE | SYNCHRONIZE, SHARE_ALL, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return GetLastError();
    const std::wstring name = target.native();
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + name.size() * sizeof(wchar_t));
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    constexpr DWORD REPLACE_IF_EXISTS = 0x1, POSIX_SEMANTICS = 0x2;  // FILE_RENAME_FLAG_*
    info->Flags = REPLACE_IF_EXISTS | POSIX_SEMANTICS;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
    std::copy(name.begin(), name.end(), info->FileName);
    // FileRenameInfoEx, which MinGW's headers name only for later versions of Windows 10.
    constexpr auto RENAME_INFO_EX = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
    const BOOL ok = SetFileInformationByHandle(h, RENAME_INFO_EX, info, static_cast<DWORD>(buffer.size()));
    const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    CloseHandle(h);
    return error;
}

DWORD replace_once(const fs::path& source, const fs::path& target) {
    const DWORD error = replace_with_posix_semantics(source, target);
    if (error != ERROR_INVALID_PARAMETER && error != ERROR_NOT_SUPPORTED && error != ERROR_INVALID_FUNCTION)
        return error;
    if (MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return ERROR_SUCCESS;
    return GetLastError();
}

}  // namespace

void atomic_replace(const fs::path& source, const fs::path& target) {
    // Without POSIX semantics a file that anyone holds open cannot be replaced, however it
    // shares: a reader of the old file (a journal read while an upload writes it) is waited
    // for, briefly; a folder in the way is refused at once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (DWORD pause = 1;; pause = std::min<DWORD>(pause * 2, 50)) {
        const DWORD error = replace_once(source, target);
        if (error == ERROR_SUCCESS) return;
        if (!in_use(error) || entry_info(target).kind != EntryKind::regular ||
            std::chrono::steady_clock::now() >= deadline)
            throw os_error("rename " + source.string(), error);
        Sleep(pause);
    }
}

void rename_no_replace(const fs::path& source, const fs::path& target) {
    if (!MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) {
        const DWORD error = GetLastError();
        // The two answers callers tell apart, in the system-independent codes they test.
        if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS)
            throw std::system_error(EEXIST, std::generic_category(), "rename " + source.string());
        if (error == ERROR_NOT_SAME_DEVICE)
            throw std::system_error(EXDEV, std::generic_category(), "rename " + source.string());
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

namespace {

// CON, PRN, AUX, NUL, COM1 to COM9 and LPT1 to LPT9, in any case and with any ending, name a
// device in every folder, never a file there.
bool device_name(const fs::path& path) {
    std::wstring stem = path.filename().native();
    stem = stem.substr(0, stem.find_first_of(L".:"));
    while (!stem.empty() && stem.back() == L' ') stem.pop_back();
    for (auto& c : stem) c = static_cast<wchar_t>(std::towupper(c));
    if (stem == L"CON" || stem == L"PRN" || stem == L"AUX" || stem == L"NUL") return true;
    return stem.size() == 4 && (stem.starts_with(L"COM") || stem.starts_with(L"LPT")) && stem[3] >= L'1' &&
           stem[3] <= L'9';
}

}  // namespace

EntryInfo entry_info(const fs::path& given) {
    const fs::path path = without_trailing_separators(given);
    if (device_name(path)) return {EntryKind::other, 0};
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
    // FindFirstFileW lists what a junction or a link to a folder points at.
    if (is_link(path)) throw os_error("list " + path.string(), ERROR_CANT_ACCESS_FILE);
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
