// What Linux does its own way beside the other POSIX systems (posix/).

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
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

bool macos() { return false; }

void set_current_thread_name(const std::string& name) {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

void return_free_memory() { ::malloc_trim(0); }

// ---------------------------------------------------------------- files

void File::sync() {
    if (::fsync(handle_) != 0) throw os_error("fsync", errno);
}

void File::start_write_back() {
    // Only starts the writes; a full queue may hold it up briefly, never for the whole file.
    if (::sync_file_range(handle_, 0, 0, SYNC_FILE_RANGE_WRITE) != 0 && errno != EINTR)
        throw os_error("sync_file_range", errno);
}

void rename_no_replace(const fs::path& source, const fs::path& target) {
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0)
        throw os_error("rename " + source.string(), errno);
}

void start_write_back(const fs::path& path) {
    File::open_read(path).start_write_back();
}

fs::path executable_path() {
    return fs::read_symlink("/proc/self/exe");
}

// ---------------------------------------------------------------- processes

bool posix::cloexec_pipe(int (&fds)[2]) { return ::pipe2(fds, O_CLOEXEC) == 0; }

std::optional<bool> select_in_file_manager(const fs::path& folder, std::chrono::milliseconds wait) {
    (void)folder;
    (void)wait;
    return std::nullopt;
}

// ---------------------------------------------------------------- sockets

int posix::listening_socket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

int posix::accept_connection(int listener) { return ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC); }

// ---------------------------------------------------------------- secrets

void keep_secrets_out_of_dumps() {
    // Set again on every call (one system call): whoever made the process dumpable again
    // meanwhile does not get the next secret into a dump.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

void os::zero_memory(void* data, std::size_t size) { explicit_bzero(data, size); }

}  // namespace kestrova::platform
