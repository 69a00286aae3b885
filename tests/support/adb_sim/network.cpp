// A network namespace per test process: port 5037 is then this process's own, tests run
// in parallel, and neither they nor the adb clients they start can reach the PC's real
// ADB server or devices over the network.

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include "adb_sim.h"

namespace kestrova::sim {

namespace {

// Moves the whole test process into a fresh network namespace, once, and on request into a further
// mount namespace. The order is fixed: unshare, map the user and group ids, raise loopback, and
// only then set `entered`. Callers queue on this mutex, so a second one returns after the first
// has finished instead of unsharing again. Failures travel as std::runtime_error; the gtest entry
// point prints them and returns false.
std::mutex entering;
std::atomic<bool> entered{false};

void write_proc(const char* path, const std::string& text) {
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error(std::string("private network: cannot open ") + path + ": " + std::strerror(errno));
    // The kernel takes an id map in a single write, so a short count is an error here and not a
    // reason to loop.
    ssize_t put = ::write(fd, text.data(), text.size());
    // Saved first, because close() may overwrite errno before the message is built.
    int error = errno;
    ::close(fd);
    if (put != static_cast<ssize_t>(text.size()))
        throw std::runtime_error(std::string("private network: cannot write ") + path + ": " + std::strerror(error));
}

int thread_count() {
    std::ifstream status("/proc/self/status");
    std::string line;
    // The label is eight characters long, so atoi starts at the tab behind it: "Threads:\t4" gives
    // 4.
    while (std::getline(status, line))
        if (line.starts_with("Threads:")) return std::atoi(line.c_str() + 8);
    return 1;
}

void bring_loopback_up() {
    // The socket carries no traffic; it is a handle for interface ioctls and acts on the namespace
    // in which it was created, so this must run after unshare.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(std::string("private network: socket: ") + std::strerror(errno));
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    int result = ::ioctl(fd, SIOCGIFFLAGS, &request);
    if (result == 0) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
        result = ::ioctl(fd, SIOCSIFFLAGS, &request);
    }
    int error = errno;
    ::close(fd);
    if (result != 0) throw std::runtime_error(std::string("private network: cannot bring lo up: ") + std::strerror(error));
}

}  // namespace

void enter_private_network() {
    std::lock_guard lock(entering);
    if (entered) return;
    // Both ids are read before unshare: in a new user namespace without a map they would show up
    // as the overflow id.
    uid_t uid = ::geteuid();
    gid_t gid = ::getegid();
    bool root = uid == 0;
    if (!root && thread_count() > 1)
        throw std::runtime_error(
            "private network: this process already runs threads, so it cannot enter a user namespace; call "
            "kestrova::sim::enter_private_network() at the top of main or link kestrova_adb_sim_main");
    // Root also gets mounts of its own, so a device's card (a FUSE mount) vanishes with the process.
    int flags = CLONE_NEWNET | (root ? CLONE_NEWNS : CLONE_NEWUSER);
    if (::unshare(flags) != 0)
        throw std::runtime_error(std::string("private network: unshare failed (") + std::strerror(errno) +
                                 "); the simulator never runs in the PC's own network");
    // Without this, mounts made later could propagate back to the parent namespace through shared
    // mount points.
    if (root && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        throw std::runtime_error(std::string("private network: cannot make the mounts private: ") + std::strerror(errno));
    if (!root) {
        // Root inside the new user namespace, mapped to our own user outside.
        write_proc("/proc/self/setgroups", "deny");
        // For uid 1000 the line reads "0 1000 1": inside id 0, outside id 1000, a range of one. An
        // unprivileged process may write gid_map only after setgroups is denied.
        write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n");
        write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n");
    }
    bring_loopback_up();
    entered = true;
}

bool in_private_network() { return entered; }

void enter_private_mounts() {
    enter_private_network();
    // Not guarded by `entered`, so each call makes another mount namespace. An ordinary user may
    // do this only thanks to the user namespace entered just above.
    if (::unshare(CLONE_NEWNS) != 0)
        throw std::runtime_error(std::string("private mounts: unshare failed: ") + std::strerror(errno));
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        throw std::runtime_error(std::string("private mounts: cannot make the mounts private: ") + std::strerror(errno));
}

bool enter_private_network_for_tests(int argc, char** argv) {
    // Listing runs no test, so it also works where namespaces are not permitted.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--gtest_list_tests") == 0) return true;
    try {
        enter_private_network();
        return true;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return false;
    }
}

}  // namespace kestrova::sim
