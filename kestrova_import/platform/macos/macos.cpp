// What macOS does its own way beside the other POSIX systems (posix/).

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <mach-o/dyld.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/files.h"
#include "platform/folders.h"
#include "platform/os.h"
#include "platform/posix/posix.h"
#include "platform/process.h"
#include "platform/secrets.h"
#include "platform/system.h"

namespace kestrova::platform {

bool macos() { return true; }

void set_current_thread_name(const std::string& name) {
    pthread_setname_np(name.c_str());
}

void return_free_memory() {}

// ---------------------------------------------------------------- files

void File::sync() {
    // fsync on macOS does not reach the platter; F_FULLFSYNC does.
    if (::fcntl(handle_, F_FULLFSYNC) == 0) return;
    if (::fsync(handle_) != 0) throw os_error("fsync", errno);
}

void File::start_write_back() {
}

void rename_no_replace(const fs::path& source, const fs::path& target) {
    if (::renamex_np(source.c_str(), target.c_str(), RENAME_EXCL) != 0) throw os_error("rename " + source.string(), errno);
}

void start_write_back(const fs::path& path) {
    (void)path;
}

fs::path executable_path() {
    uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::string buffer(size, '\0');
    _NSGetExecutablePath(buffer.data(), &size);
    return fs::canonical(buffer.c_str());
}

// ---------------------------------------------------------------- processes

bool posix::cloexec_pipe(int (&fds)[2]) {
    if (::pipe(fds) != 0) return false;
    return ::fcntl(fds[0], F_SETFD, FD_CLOEXEC) == 0 && ::fcntl(fds[1], F_SETFD, FD_CLOEXEC) == 0;
}

std::optional<bool> select_in_file_manager(const fs::path& folder, std::chrono::milliseconds wait) {
    return posix::run_file_manager({"open", "-R", utf8_of(folder)}, wait);
}

// ---------------------------------------------------------------- sockets

int posix::listening_socket() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s >= 0) ::fcntl(s, F_SETFD, FD_CLOEXEC);
    return s;
}

int posix::accept_connection(int listener) {
    int s = ::accept(listener, nullptr, nullptr);
    if (s >= 0) {
        ::fcntl(s, F_SETFD, FD_CLOEXEC);
        ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) | O_NONBLOCK);
    }
    return s;
}

// ---------------------------------------------------------------- secrets

void keep_secrets_out_of_dumps() {
    // Set again on every call (one system call): whoever made the process dumpable again
    // meanwhile does not get the next secret into a dump.
    rlimit limit{};
    if (::getrlimit(RLIMIT_CORE, &limit) == 0) {
        limit.rlim_cur = 0;
        ::setrlimit(RLIMIT_CORE, &limit);
    }
}

void os::zero_memory(void* data, std::size_t size) { memset_s(data, size, 0, size); }

}  // namespace kestrova::platform
