#pragma once

// Two ways a secret could leave the program, for the tests of the token file and the Wi-Fi
// receiver's configuration: the core dump of a crash, and a file that cannot be made private.
//
//   auto core = test::core_dump_of(dir, [&] { store.load(); });   // absent: no dump written
//   int code = test::in_read_only_folder(folder, [&] { ...; return 0; });  // CANNOT_MAKE_VIEW

#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "child_process.h"
#include "test_support.h"

namespace kestrova::test {

// True when a crash of a process whose current folder is F leaves its core as F/core or
// F/core.<pid> (the kernel's pattern is a plain name: no pipe to a collector, no other folder).
inline bool core_dumps_land_in_the_current_folder() {
    std::string pattern = read_file("/proc/sys/kernel/core_pattern");
    while (!pattern.empty() && pattern.back() == '\n') pattern.pop_back();
    return pattern == "core" || pattern == "core.%p";
}

// Runs `body` in a forked copy of this process that may dump core (dumpable, no size limit)
// in `folder`, then aborts it. The core's bytes, or absent when no core was written.
inline std::optional<std::string> core_dump_of(const std::filesystem::path& folder, const std::function<void()>& body) {
    namespace fs = std::filesystem;
    ChildProcess child = ChildProcess::fork([&] {
        if (::chdir(folder.c_str()) != 0) return 3;
        ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);  // as a fresh program would start
        rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
        if (::setrlimit(RLIMIT_CORE, &unlimited) != 0) {
            rlimit limit{};
            ::getrlimit(RLIMIT_CORE, &limit);
            limit.rlim_cur = limit.rlim_max;
            ::setrlimit(RLIMIT_CORE, &limit);
        }
        body();
        ::abort();
    });
    child.finish(std::chrono::seconds(60));
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name == "core" || name == "core." + std::to_string(child.pid())) return read_file(entry.path());
    }
    return std::nullopt;
}

inline constexpr int CANNOT_MAKE_VIEW = 97;

// Runs `body` in a forked copy of this process in which `folder` is mounted read-only (a
// user and mount namespace of its own, so no privilege is needed); its exit code is what
// `body` returns, CANNOT_MAKE_VIEW when the system allows no such view.
inline int in_read_only_folder(const std::filesystem::path& folder, const std::function<int()>& body) {
    ChildProcess child = ChildProcess::fork([&] {
        const uid_t uid = ::getuid();
        const gid_t gid = ::getgid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return CANNOT_MAKE_VIEW;
        auto write_to = [](const char* path, const std::string& text) {
            const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
            if (fd < 0) return false;
            const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
            ::close(fd);
            return ok;
        };
        write_to("/proc/self/setgroups", "deny");
        if (!write_to("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n") ||
            !write_to("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n"))
            return CANNOT_MAKE_VIEW;
        // A remount inside a user namespace must keep the flags the outer mount locked.
        struct statvfs outer {};
        if (::statvfs(folder.c_str(), &outer) != 0) return CANNOT_MAKE_VIEW;
        unsigned long kept = 0;
        if (outer.f_flag & ST_NOSUID) kept |= MS_NOSUID;
        if (outer.f_flag & ST_NODEV) kept |= MS_NODEV;
        if (outer.f_flag & ST_NOEXEC) kept |= MS_NOEXEC;
        if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            ::mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | kept, nullptr) != 0)
            return CANNOT_MAKE_VIEW;
        return body();
    });
    return child.finish(std::chrono::seconds(60)).exit_code;
}

}  // namespace kestrova::test
