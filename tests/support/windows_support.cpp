/*
 * Reads and widens file access lists through the Win32 security calls, and runs a helper process
 * steered by its standard input. Accounts are handled as SID text, so the list reader and the
 * current-user lookup share one converter. The narrowing check chains the other helpers: it
 * creates a file, widens its list, restricts it through the platform layer and reads the list
 * back. A child process is tied to its object: the constructor starts it, closing the pipe ends
 * its input, and the destructor terminates it if it is still running.
 */
#include "windows_support.h"

#include <memory>
#include <stdexcept>

#include <aclapi.h>
#include <sddl.h>

#include "platform/files.h"
#include "test_support.h"

namespace kestrova::test::windows {

namespace {

std::string sid_text(PSID sid) {
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text)) throw std::runtime_error("sid text");
    const std::string out = fs::path(text).string();
    LocalFree(text);
    return out;
}

}  // namespace

AccessList access_list(const fs::path& path) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD rc = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                           &dacl, nullptr, &descriptor);
    if (rc != ERROR_SUCCESS) throw std::runtime_error("security of " + path.string() + ": " + std::to_string(rc));
    AccessList list;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(descriptor, &control, &revision);
    list.protected_ = (control & SE_DACL_PROTECTED) != 0;
    // A null list grants everyone full access, while a list with no entries grants nobody
    // anything; both leave grants empty, so only this flag tells them apart.
    list.present = dacl != nullptr;
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
        void* entry = nullptr;
        if (!GetAce(dacl, i, &entry)) continue;
        const auto* header = static_cast<ACE_HEADER*>(entry);
        // Allowed and denied entries share one layout, which makes the cast below valid for both;
        // other kinds may place the SID elsewhere and are left out.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE && header->AceType != ACCESS_DENIED_ACE_TYPE) continue;
        const auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        list.grants.push_back({sid_text(const_cast<DWORD*>(&ace->SidStart)), ace->Mask, header->AceFlags,
                               header->AceType == ACCESS_ALLOWED_ACE_TYPE});
    }
    // The list and its entries lie inside this one allocation, so it is freed only after each SID
    // has been turned into text.
    LocalFree(descriptor);
    return list;
}

std::string current_user_sid() {
    HANDLE token = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    DWORD size = 0;
    // Called without a buffer just to learn the size, since a SID varies in length.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
    CloseHandle(token);
    // The SID pointer leads into buffer, which must outlive this conversion; the token itself may
    // already be closed.
    return sid_text(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
}

std::string everyone_sid() { return "S-1-1-0"; }

void grant_everyone_read(const fs::path& path) {
    PACL old = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &old,
                              nullptr, &descriptor) != ERROR_SUCCESS)
        throw std::runtime_error("security of " + path.string());
    EXPLICIT_ACCESS_W access{};
    access.grfAccessPermissions = GENERIC_READ;
    access.grfAccessMode = GRANT_ACCESS;
    access.grfInheritance = NO_INHERITANCE;
    access.Trustee.TrusteeForm = TRUSTEE_IS_NAME;
    access.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    wchar_t everyone[] = L"Everyone";
    access.Trustee.ptstrName = everyone;
    PACL wider = nullptr;
    // Builds a new list from the old entries plus the grant. The old list is part of descriptor,
    // so that is freed only afterwards.
    const DWORD made = SetEntriesInAclW(1, &access, old, &wider);
    LocalFree(descriptor);
    if (made != ERROR_SUCCESS) throw std::runtime_error("access list: " + std::to_string(made));
    const DWORD set = SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
                                            DACL_SECURITY_INFORMATION, nullptr, nullptr, wider, nullptr);
    LocalFree(wider);
    if (set != ERROR_SUCCESS) throw std::runtime_error("grant on " + path.string() + ": " + std::to_string(set));
}

bool narrows_existing_files(const fs::path& scratch) {
    write_file(scratch, "");
    grant_everyone_read(scratch);
    // The temporary File is gone at the end of this statement, before the list is read and the
    // file removed.
    platform::File::open_read(scratch).restrict_to_owner();
    bool narrowed = true;
    for (const auto& grant : access_list(scratch).grants)
        if (grant.sid == everyone_sid() && grant.allowed) narrowed = false;
    fs::remove(scratch);
    return narrowed;
}

Child::Child(const std::vector<std::wstring>& arguments) {
    std::wstring line = L"\"" + (executable_directory() / "windows_child.exe").native() + L"\"";
    for (const auto& argument : arguments) line += L" \"" + argument + L"\"";
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE child_input = nullptr;
    if (!CreatePipe(&child_input, &input_, &inheritable, 0)) throw std::runtime_error("pipe");
    // Both pipe ends were created inheritable. If the child inherited this writing end too, it
    // would keep its own input open and never see the end of it.
    SetHandleInformation(input_, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = child_input;
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process{};
    const BOOL started =
        CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process);
    CloseHandle(child_input);
    if (!started) throw std::runtime_error("windows_child did not start: " + std::to_string(GetLastError()));
    CloseHandle(process.hThread);
    process_ = process.hProcess;
}

// Returns 1 if there is no process or it outlasts the 20 seconds. A repeated call skips the closed
// pipe and reads the exit code again.
DWORD Child::release() {
    if (input_) CloseHandle(input_);
    input_ = nullptr;
    DWORD code = 1;
    if (process_ && WaitForSingleObject(process_, 20000) == WAIT_OBJECT_0) GetExitCodeProcess(process_, &code);
    return code;
}

void Child::kill() {
    if (!process_) return;
    TerminateProcess(process_, 9);
    // Termination is only requested above; the wait lets callers rely on the process being gone. A
    // later release() then returns 9, unless the child had already exited by itself.
    WaitForSingleObject(process_, 20000);
}

Child::~Child() {
    release();
    if (process_) {
        TerminateProcess(process_, 1);
        CloseHandle(process_);
    }
}

std::unique_ptr<Child> hold(const fs::path& path, const wchar_t* share, bool lock) {
    std::vector<std::wstring> arguments{L"hold", path.native(), share};
    if (lock) arguments.push_back(L"lock");
    auto child = std::make_unique<Child>(arguments);
    fs::path held = path;
    // Appends to the file name without a separator: "a.bin" gives "a.bin.held". Removing that file
    // is the signal, and a failed attempt just means polling again; on a time-out the exception
    // destroys the child.
    held += ".held";
    // Removed once the holder has closed it.
    if (!wait_for([&] { std::error_code ec; return fs::remove(held, ec); }, std::chrono::seconds(20)))
        throw std::runtime_error("the holder never held " + path.string());
    return child;
}

}  // namespace kestrova::test::windows
