// What the Windows files of the platform share (win32.h).

#include "platform/windows/win32.h"

#include <stdexcept>

#include <aclapi.h>

#include "platform/system.h"

namespace kestrova::platform::win32 {

// Converts in two passes: the first call has no buffer and only returns the length, the second
// fills a string of that length. The byte count is passed explicitly, so the view needs no
// terminating zero and none is counted. A two-byte "é" gives one unit, a four-byte emoji two.
std::wstring wide(std::string_view utf8) {
    // The conversion call treats a length of zero as an error, so empty text is answered here.
    if (utf8.empty()) return {};
    const int size = static_cast<int>(utf8.size());
    const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, out.data(), length);
    return out;
}

std::string narrow(std::wstring_view utf16) {
    if (utf16.empty()) return {};
    const int size = static_cast<int>(utf16.size());
    const int length = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, out.data(), length, nullptr, nullptr);
    return out;
}

// The pointer leads into a static buffer that lasts until the process ends; callers must not free
// it. If the lambda throws, nothing is stored and the next call tries again.
PSID current_user() {
    // The token's user never changes for a process: read once.
    static const std::vector<unsigned char> user = [] {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) throw os_error("token", GetLastError());
        DWORD size = 0;
        // Expected to fail: with no buffer it only reports the size needed.
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        std::vector<unsigned char> buffer(size);
        const BOOL ok = GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
        // Read before CloseHandle, which could overwrite it.
        const DWORD error = GetLastError();
        CloseHandle(token);
        if (!ok) throw os_error("token user", error);
        // This points into `buffer`, so the identifier's own bytes are copied out before the
        // buffer goes.
        const PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
        return std::vector<unsigned char>(static_cast<unsigned char*>(sid),
                                          static_cast<unsigned char*>(sid) + GetLengthSid(sid));
    }();
    return const_cast<unsigned char*>(user.data());
}

OwnerOnly::OwnerOnly(bool folder) {
    const PSID user = current_user();
    // ACCESS_ALLOWED_ACE already contains the identifier's first four bytes, so the sum is
    // slightly generous: a 28-byte identifier gives 8 + 12 + 28 = 48, where 44 would do.
    acl_.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(user));
    const DWORD inherit = folder ? (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) : 0;
    // The chain stops at the first failure, so GetLastError belongs to that call. The descriptor
    // keeps a pointer to the list, not a copy: `acl_` must not be resized afterwards.
    if (!InitializeAcl(dacl(), static_cast<DWORD>(acl_.size()), ACL_REVISION) ||
        !AddAccessAllowedAceEx(dacl(), ACL_REVISION, inherit, GENERIC_ALL, user) ||
        !InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&descriptor_, TRUE, dacl(), FALSE) ||
        // Protected: nothing of the parent folder's list is inherited.
        !SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
        throw os_error("security descriptor", GetLastError());
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = &descriptor_;
    attributes_.bInheritHandle = FALSE;
}

bool others_may_access(HANDLE object) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD rc = GetSecurityInfo(object, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                     nullptr, &descriptor);
    if (rc != ERROR_SUCCESS) throw os_error("security", rc);
    // `dacl` points into the descriptor, so both stay valid until this frees them on return or
    // throw.
    struct Free {
        PSECURITY_DESCRIPTOR descriptor;
        ~Free() { LocalFree(descriptor); }
    } free{descriptor};
    if (!dacl) return true;
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID system = nullptr;
    if (!AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &system))
        throw os_error("security", GetLastError());
    const PSID user = current_user();
    bool others = false;
    // WRITE_DAC and WRITE_OWNER count because their holder can grant itself the rest.
    constexpr ACCESS_MASK READ_OR_WRITE = FILE_READ_DATA | FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_READ |
                                          GENERIC_WRITE | GENERIC_ALL | WRITE_DAC | WRITE_OWNER | DELETE;
    for (DWORD i = 0; i < dacl->AceCount && !others; ++i) {
        void* entry = nullptr;
        if (!GetAce(dacl, i, &entry)) continue;
        const auto* header = static_cast<ACE_HEADER*>(entry);
        // Inherit-only entries apply to children, not to this object. Deny entries are passed over
        // too, so a grant they would cancel still counts.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) continue;
        const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        const PSID sid = const_cast<DWORD*>(&allowed->SidStart);
        if (EqualSid(sid, user) || EqualSid(sid, system)) continue;
        // A mask of 0x1 (FILE_READ_DATA) gives true and ends the loop; 0x80 (FILE_READ_ATTRIBUTES)
        // alone gives false.
        others = (allowed->Mask & READ_OR_WRITE) != 0;
    }
    FreeSid(system);
    return others;
}

}  // namespace kestrova::platform::win32
