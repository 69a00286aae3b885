#pragma once

// What the Windows tests of the platform look at and do from outside the program: a file's
// access list as the system keeps it, a grant to everyone, and a second process that holds a
// file open (tests/support/windows_child.cpp).

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <windows.h>

namespace kestrova::test::windows {

namespace fs = std::filesystem;

// One entry of an access list: who (a SID in its text form, "S-1-..."), what, and its flags.
struct Grant {
    std::string sid;
    ACCESS_MASK mask = 0;
    BYTE flags = 0;
    bool allowed = true;
};
struct AccessList {
    bool present = false;    // no list: everyone may do everything
    bool protected_ = false; // nothing inherited from the folder
    std::vector<Grant> grants;
};
AccessList access_list(const fs::path& path);
// The SID of this process's user, and of everyone, in text form.
std::string current_user_sid();
std::string everyone_sid();
// Adds a grant of reading to everyone, as a share or a careless copy would leave a file.
void grant_everyone_read(const fs::path& path);

// Whether this system narrows an existing file's access list when asked, tried on a file of
// that name (Wine 8 keeps the file's POSIX mode as it was, and its list follows the mode).
bool narrows_existing_files(const fs::path& scratch);

// windows_child beside the test executable, run with these arguments; its standard input is
// a pipe of ours until release().
class Child {
public:
    explicit Child(const std::vector<std::wstring>& arguments);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // Ends its standard input and waits for it; its exit code.
    DWORD release();
    // Ends it at once, as a crash or the task manager would, and waits for it.
    void kill();

private:
    HANDLE process_ = nullptr;
    HANDLE input_ = nullptr;
};

// A holder of `path` (see windows_child.cpp), returned once it holds the file.
std::unique_ptr<Child> hold(const fs::path& path, const wchar_t* share, bool lock = false);

}  // namespace kestrova::test::windows
