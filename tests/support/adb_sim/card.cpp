// A vfat-like memory card: a FUSE file system served on a thread of the simulator and
// mounted over the card's own folder, storing every file in that folder underneath.
// It keeps the rules of a vfat card that device commands can meet: names compare without
// regard to (ASCII) case and keep the case they were made with, trailing dots and spaces
// are dropped, the characters FAT forbids are refused (EINVAL), and no symbolic link,
// hard link, FIFO, socket or device node can be made (EPERM, as the kernel's vfat says).
// Permissions, owners and time stamps are the folder's own, not FAT's.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

// Must be defined before fuse.h is included: it selects the libfuse 3 interface, whose handler
// signatures (such as getattr with a fuse_file_info) the functions below follow.
#define FUSE_USE_VERSION 35
#include <fuse.h>
#include <fuse_lowlevel.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "internal.h"

namespace kestrova::sim::detail {

namespace {

// Folds only A to Z, byte by byte, whatever the locale: INFO.json equals info.JSON, while two
// UTF-8 names that differ in the case of an accented letter stay different.
bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// vfat drops trailing dots and spaces from every name it is given.
std::string fat_name(std::string_view name) {
    // These two are path components with a meaning of their own; trimming their dots would leave
    // an empty name.
    if (name == "." || name == "..") return std::string(name);
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
    // "clip.mp4. " becomes "clip.mp4", while a name made only of dots and spaces, such as "...",
    // becomes empty.
    return std::string(name);
}

// Expects a name already trimmed by fat_name and is asked only when a new entry is to be made, so
// files already in the folder stay reachable whatever they are called. The control-character test
// comes first, which also keeps a zero byte from matching the terminator that strchr would find.
bool valid_fat_name(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name)
        if (c < 0x20 || std::strchr("\"*/:<>?\\|", c)) return false;
    return true;
}

}  // namespace

// What the handlers share. libfuse calls them on the loop thread, one request at a time, so they
// need no lock; each reaches this object through self(), turns the mount's path into a stored one
// with resolve(), and works on it relative to root.
struct VfatCard::State {
    int root = -1;  // the card's folder, opened before the mount covered it
    struct fuse* fuse = nullptr;
    // An eventfd that the destructor writes to, to get the loop out of poll.
    int wake = -1;
    std::thread loop;
    bool mounted = false;

    // Works only inside a FUSE handler, where libfuse's context holds the pointer given to
    // fuse_new and returned again by card_init.
    static State& self() { return *static_cast<State*>(fuse_get_context()->private_data); }

    // The stored name in `dir` (relative to the root) that `name` means, if any.
    std::optional<std::string> find(const std::string& dir, const std::string& name) {
        struct stat st {};
        std::string exact = dir == "." ? name : dir + "/" + name;
        // An exact match wins and saves reading the folder. It also decides between names that
        // differ only in case, should the folder underneath hold both; otherwise the first match
        // in listing order is taken.
        if (::fstatat(root, exact.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return name;
        int fd = ::openat(root, dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return std::nullopt;
        // On success the listing owns fd and closedir closes it; only when fdopendir fails must it
        // be closed by hand.
        DIR* listing = ::fdopendir(fd);
        if (!listing) {
            ::close(fd);
            return std::nullopt;
        }
        std::optional<std::string> found;
        while (dirent* entry = ::readdir(listing))
            if (same_name(entry->d_name, name)) {
                // Copied into a string, because the entry belongs to the listing that is closed
                // below.
                found = entry->d_name;
                break;
            }
        ::closedir(listing);
        return found;
    }

    // Resolves a path of the mount to the stored path below the root: 0 or -errno.
    // With `parent`, only the folder is resolved and the last name is returned apart
    // (in its stored form when the entry exists, else as vfat would store it).
    int resolve(const char* path, std::string& stored, std::string* last = nullptr,
                bool* exists = nullptr) {
        // Example: for /DCIM./a.TXT, with dcim/A.txt in the folder, names is DCIM, a.TXT and
        // stored goes from "." to "dcim" to "dcim/A.txt". With last, the walk stops at "dcim" and
        // last receives "A.txt"; were there no such file, it would receive "a.TXT".
        std::vector<std::string> names;
        for (std::string_view rest = path; !rest.empty();) {
            auto slash = rest.find('/');
            std::string_view part = rest.substr(0, slash);
            // The leading slash and doubled slashes give empty parts, which are skipped.
            if (!part.empty()) names.emplace_back(fat_name(part));
            if (slash == std::string_view::npos) break;
            rest.remove_prefix(slash + 1);
        }
        // "." stands for the root itself in the *at calls. It is never kept as a prefix, so one
        // entry has one spelling and card_rename can compare paths as strings.
        stored = ".";
        std::size_t walk = last ? (names.empty() ? 0 : names.size() - 1) : names.size();
        for (std::size_t i = 0; i < walk; ++i) {
            auto name = find(stored, names[i]);
            // A missing folder on the way is an error in both forms; a missing last name is one
            // only when last is not given.
            if (!name) return -ENOENT;
            stored = stored == "." ? *name : stored + "/" + *name;
        }
        if (last) {
            // The root has no parent to return, so it cannot be created or be the target of a
            // rename.
            if (names.empty()) return -EINVAL;
            auto name = find(stored, names.back());
            if (exists) *exists = name.has_value();
            *last = name ? *name : names.back();
        }
        return 0;
    }

    static std::string join(const std::string& dir, const std::string& name) {
        return dir == "." ? name : dir + "/" + name;
    }
};

namespace {

using Card = VfatCard::State;

// FUSE handlers report errors as negative errno values. Call it directly around the system call,
// before anything else can change errno.
int errno_result(int result) {
    return result < 0 ? -errno : 0;
}

int card_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
    // An open file is answered from its descriptor, which still works after the file was unlinked;
    // with nullpath_ok the path may then be null, so it must not be touched first. The other
    // handlers that take both a path and fi follow the same order.
    if (fi) return errno_result(::fstat(static_cast<int>(fi->fh), st));
    std::string stored;
    if (int r = Card::self().resolve(path, stored)) return r;
    return errno_result(::fstatat(Card::self().root, stored.c_str(), st, AT_SYMLINK_NOFOLLOW));
}

int card_opendir(const char* path, fuse_file_info* fi) {
    std::string stored;
    if (int r = Card::self().resolve(path, stored)) return r;
    int fd = ::openat(Card::self().root, stored.c_str(),
                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -errno;
    DIR* listing = ::fdopendir(fd);
    if (!listing) {
        ::close(fd);
        return -ENOMEM;
    }
    // The handle of an open folder is a DIR pointer, while that of an open file is a descriptor
    // number; card_readdir and card_releasedir cast it back.
    fi->fh = reinterpret_cast<std::uintptr_t>(listing);
    return 0;
}

int card_readdir(const char*, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info* fi,
                 fuse_readdir_flags) {
    // Offset 0 in every fill call tells libfuse to gather the whole listing itself, so each call
    // starts over from the first entry.
    DIR* listing = reinterpret_cast<DIR*>(static_cast<std::uintptr_t>(fi->fh));
    ::rewinddir(listing);
    while (dirent* entry = ::readdir(listing))
        fill(buffer, entry->d_name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    return 0;
}

int card_releasedir(const char*, fuse_file_info* fi) {
    ::closedir(reinterpret_cast<DIR*>(static_cast<std::uintptr_t>(fi->fh)));
    return 0;
}

int card_open(const char* path, fuse_file_info* fi) {
    std::string stored;
    if (int r = Card::self().resolve(path, stored)) return r;
    // Opens existing files only: new ones go through card_create, where the name is checked, so
    // O_CREAT is taken out here.
    int fd = ::openat(Card::self().root, stored.c_str(),
                      (fi->flags & ~O_CREAT) | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -errno;
    fi->fh = static_cast<std::uint64_t>(fd);
    return 0;
}

// The name may exist in other case. Opening INFO.JSON for writing when info.json is stored then
// opens info.json instead of making a second file.
int card_create(const char* path, mode_t mode, fuse_file_info* fi) {
    std::string dir, name;
    bool exists = false;
    if (int r = Card::self().resolve(path, dir, &name, &exists)) return r;
    // Only a name that is really new has to pass FAT's rules.
    if (!exists && !valid_fat_name(name)) return -EINVAL;
    int flags = fi->flags | O_NOFOLLOW | O_CLOEXEC;
    if (exists) flags &= ~O_CREAT;  // the same name in other case: that file, or EEXIST
    // Tested here because O_EXCL has no such effect once O_CREAT is removed.
    if (exists && (fi->flags & O_EXCL)) return -EEXIST;
    int fd = ::openat(Card::self().root, Card::join(dir, name).c_str(), flags, mode);
    if (fd < 0) return -errno;
    fi->fh = static_cast<std::uint64_t>(fd);
    return 0;
}

int card_read(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
    // pread and pwrite take the offset from the request, so the descriptor's own position plays no
    // part.
    ssize_t got = ::pread(static_cast<int>(fi->fh), buffer, size, offset);
    return got < 0 ? -errno : static_cast<int>(got);
}

int card_write(const char*, const char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
    ssize_t put = ::pwrite(static_cast<int>(fi->fh), buffer, size, offset);
    return put < 0 ? -errno : static_cast<int>(put);
}

int card_release(const char*, fuse_file_info* fi) {
    ::close(static_cast<int>(fi->fh));
    return 0;
}

int card_fsync(const char*, int data_only, fuse_file_info* fi) {
    int fd = static_cast<int>(fi->fh);
    return errno_result(data_only ? ::fdatasync(fd) : ::fsync(fd));
}

int card_truncate(const char* path, off_t size, fuse_file_info* fi) {
    if (fi) return errno_result(::ftruncate(static_cast<int>(fi->fh), size));
    std::string stored;
    if (int r = Card::self().resolve(path, stored)) return r;
    int fd = ::openat(Card::self().root, stored.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -errno;
    // The result is taken before close, which could overwrite errno.
    int result = errno_result(::ftruncate(fd, size));
    ::close(fd);
    return result;
}

int card_utimens(const char* path, const timespec times[2], fuse_file_info* fi) {
    if (fi) return errno_result(::futimens(static_cast<int>(fi->fh), times));
    std::string stored;
    if (int r = Card::self().resolve(path, stored)) return r;
    return errno_result(::utimensat(Card::self().root, stored.c_str(), times, AT_SYMLINK_NOFOLLOW));
}

int card_chmod(const char* path, mode_t mode, fuse_file_info* fi) {
    if (fi) return errno_result(::fchmod(static_cast<int>(fi->fh), mode));
    std::string stored;
    if (int r = Card::self().resolve(path, stored)) return r;
    return errno_result(::fchmodat(Card::self().root, stored.c_str(), mode, 0));
}

int card_chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
    if (fi) return errno_result(::fchown(static_cast<int>(fi->fh), uid, gid));
    std::string stored;
    if (int r = Card::self().resolve(path, stored)) return r;
    return errno_result(
        ::fchownat(Card::self().root, stored.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW));
}

// A folder that exists in any case counts as existing: making DCIM beside dcim gives EEXIST.
int card_mkdir(const char* path, mode_t mode) {
    std::string dir, name;
    bool exists = false;
    if (int r = Card::self().resolve(path, dir, &name, &exists)) return r;
    if (exists) return -EEXIST;
    if (!valid_fat_name(name)) return -EINVAL;
    return errno_result(::mkdirat(Card::self().root, Card::join(dir, name).c_str(), mode));
}

// Serves both unlink and rmdir. AT_REMOVEDIR makes unlinkat act as rmdir, which refuses a folder
// that is not empty.
int card_remove(const char* path, int flags) {
    std::string stored;
    if (int r = Card::self().resolve(path, stored)) return r;
    return errno_result(::unlinkat(Card::self().root, stored.c_str(), flags));
}

int card_unlink(const char* path) {
    return card_remove(path, 0);
}
int card_rmdir(const char* path) {
    return card_remove(path, AT_REMOVEDIR);
}

int card_rename(const char* from, const char* to, unsigned int flags) {
    if (flags & ~static_cast<unsigned int>(RENAME_NOREPLACE))
        return -EINVAL;  // vfat has no exchange
    Card& card = Card::self();
    std::string source, dir, name;
    bool exists = false;
    if (int r = card.resolve(from, source)) return r;
    if (int r = card.resolve(to, dir, &name, &exists)) return r;
    std::string target = Card::join(dir, name);
    // A name that differs only in case is the entry itself: vfat leaves it as it is.
    if (target == source) return 0;
    if (!exists && !valid_fat_name(name)) return -EINVAL;
    return errno_result(::renameat2(card.root, source.c_str(), card.root, target.c_str(), flags));
}

// Stands in for symlink and link, which have the same signature.
int card_refused(const char*, const char*) {
    return -EPERM;
}
int card_mknod(const char*, mode_t, dev_t) {
    return -EPERM;
}

int card_readlink(const char* path, char* buffer, size_t size) {
    std::string stored;
    if (int r = Card::self().resolve(path, stored)) return r;
    // readlinkat adds no terminator, so one byte is held back for it; a longer target is cut.
    ssize_t got = ::readlinkat(Card::self().root, stored.c_str(), buffer, size - 1);
    if (got < 0) return -errno;
    buffer[got] = '\0';
    return 0;
}

// Size and free space are those of the file system that holds the folder, not of a card.
int card_statfs(const char*, struct statvfs* st) {
    return errno_result(::fstatvfs(Card::self().root, st));
}

// Tells only whether the entry exists; the requested permission bits are ignored.
int card_access(const char* path, int) {
    std::string stored;
    return Card::self().resolve(path, stored);
}

int card_fallocate(const char*, int mode, off_t offset, off_t length, fuse_file_info* fi) {
    return errno_result(::fallocate(static_cast<int>(fi->fh), mode, offset, length));
}

void* card_init(fuse_conn_info*, fuse_config* config) {
    // Every answer comes fresh from the folder: tests change it between commands.
    config->entry_timeout = 0;
    // Without caching in the kernel, a file that a test adds or removes directly in the folder is
    // seen by the next command.
    config->attr_timeout = 0;
    config->negative_timeout = 0;
    config->use_ino = 1;
    config->hard_remove = 1;  // no .fuse_hidden files in listings
    config->nullpath_ok = 1;
    // libfuse replaces the private data with this return value; returning null would break
    // State::self() in every later handler.
    return fuse_get_context()->private_data;
}

fuse_operations card_operations() {
    fuse_operations ops{};
    ops.getattr = card_getattr;
    ops.opendir = card_opendir;
    ops.readdir = card_readdir;
    ops.releasedir = card_releasedir;
    ops.open = card_open;
    ops.create = card_create;
    ops.read = card_read;
    ops.write = card_write;
    ops.release = card_release;
    ops.fsync = card_fsync;
    ops.truncate = card_truncate;
    ops.utimens = card_utimens;
    ops.chmod = card_chmod;
    ops.chown = card_chown;
    ops.mkdir = card_mkdir;
    ops.unlink = card_unlink;
    ops.rmdir = card_rmdir;
    ops.rename = card_rename;
    ops.symlink = card_refused;
    ops.link = card_refused;
    ops.mknod = card_mknod;
    ops.readlink = card_readlink;
    ops.statfs = card_statfs;
    ops.access = card_access;
    ops.fallocate = card_fallocate;
    ops.init = card_init;
    return ops;
}

}  // namespace

// Opens the folder, mounts over it, then starts the loop. A throwing constructor runs no
// destructor, so each failing step releases by hand what the earlier ones took.
VfatCard::VfatCard(const fs::path& folder) : state_(std::make_unique<State>()) {
    if (::geteuid() != 0 || !in_private_network())
        throw std::runtime_error(
            "adb simulator: a vfat card is mounted with FUSE, which needs root and the simulator's "
            "private "
            "namespaces (tests, or adb-sim --private-network)");
    State& s = *state_;
    fs::create_directories(folder);
    // Has to precede the mount: this descriptor keeps pointing at the folder underneath. Opening
    // the path afterwards would lead back into the mount, and a handler doing so would wait for
    // its own thread.
    s.root = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (s.root < 0)
        throw std::runtime_error("adb simulator: card folder " + folder.string() + ": " +
                                 std::strerror(errno));
    fuse_operations ops = card_operations();
    // Shown in /proc/mounts as the card the E2 has.
    const char* argv[] = {"kestrova-card", "-o", "fsname=/dev/mmcblk0p1,subtype=vfat", nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
    // The State pointer becomes the handlers' private data. State is held by a unique_ptr, so its
    // address stays the same for libfuse and for the thread.
    s.fuse = fuse_new(&args, &ops, sizeof ops, &s);
    fuse_opt_free_args(&args);
    if (!s.fuse) {
        ::close(s.root);
        throw std::runtime_error("adb simulator: cannot start the card's file system");
    }
    // From here on, access through the folder's path waits for an answer from the loop, so nothing
    // may touch that path on this thread before the loop runs.
    if (fuse_mount(s.fuse, folder.c_str()) != 0) {
        fuse_destroy(s.fuse);
        ::close(s.root);
        throw std::runtime_error("adb simulator: cannot mount the card on " + folder.string());
    }
    s.mounted = true;
    s.wake = ::eventfd(0, EFD_CLOEXEC);
    fuse_session* session = fuse_get_session(s.fuse);
    s.loop = std::thread([&s, session] {
        // One request at a time: nothing here waits on the card itself.
        fuse_buf buffer{};
        for (;;) {
            pollfd fds[2] = {{fuse_session_fd(session), POLLIN, 0}, {s.wake, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            // Looked at before the FUSE descriptor, so a stop request wins over waiting requests.
            // The eventfd is never read and thus stays signalled.
            if (fds[1].revents) break;
            // libfuse allocates the buffer's memory on first use and reuses it for later requests;
            // it is freed once after the loop. A result of 0 means the session has ended, for
            // example by an unmount from outside.
            int got = fuse_session_receive_buf(session, &buffer);
            if (got == -EINTR || got == -EAGAIN) continue;
            if (got <= 0) break;
            fuse_session_process_buf(session, &buffer);
        }
        std::free(buffer.mem);
    });
}

VfatCard::~VfatCard() {
    State& s = *state_;
    // Stop serving, then detach: the unmount is lazy and needs no answer from us.
    std::uint64_t one = 1;
    (void)!::write(s.wake, &one, sizeof one);
    // The thread uses the session and both descriptors, so it must have ended before any of them
    // is destroyed or closed.
    if (s.loop.joinable()) s.loop.join();
    if (s.mounted) fuse_unmount(s.fuse);
    fuse_destroy(s.fuse);
    ::close(s.wake);
    ::close(s.root);
}

}  // namespace kestrova::sim::detail
