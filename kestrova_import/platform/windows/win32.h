#pragma once

// What the Windows files of the platform share: text in the system's UTF-16, owner-only
// security descriptors (Windows' form of modes 0600 and 0700) and the test of a file's
// access list. Not for use outside platform/windows/.

#include <string>
#include <string_view>
#include <vector>

#include <windows.h>

namespace kestrova::platform::win32 {

// UTF-16 of UTF-8 text, and back (invalid sequences become U+FFFD).
std::wstring wide(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// A protected access list that grants the current user, and no one else, full access: for a
// folder (`folder` true) inherited by everything created below it. What CreateFileW,
// CreateDirectoryW and CreateNamedPipeW take as attributes; not inheritable as a handle.
class OwnerOnly {
public:
    explicit OwnerOnly(bool folder);
    OwnerOnly(const OwnerOnly&) = delete;
    OwnerOnly& operator=(const OwnerOnly&) = delete;
    SECURITY_ATTRIBUTES* attributes() { return &attributes_; }
    PACL dacl() { return reinterpret_cast<PACL>(acl_.data()); }

private:
    std::vector<unsigned char> acl_;
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
};

// The current user's security identifier (of this process's token).
PSID current_user();

// True when the open object's access list lets anyone but the current user and the system
// itself read or write it (a missing list lets everyone). The handle needs READ_CONTROL.
bool others_may_access(HANDLE object);

}  // namespace kestrova::platform::win32
