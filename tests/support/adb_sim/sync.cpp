// The sync service behind adb pull and push. Device paths are resolved inside the
// storage directory as if it were the device's root (openat2 with RESOLVE_IN_ROOT), so
// neither "..", nor a link, nor an absolute link target leads out of it. Files stream in
// 64 KiB pieces; nothing holds a whole file.

#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "internal.h"

namespace kestrova::sim::detail {

namespace {

// Serves one client's sync session against a directory on the host. sync_service reads an
// eight-byte header and a path, picks a handler by id, and loops until QUIT, a failed transfer or
// a closed connection. A handler logs the command with begin_command, which may hand back a fault
// to act out, does its work through open_in, and reports with end_command before the final reply.
// Device paths pass through relative and then open_in, so the handlers share one rule for where a
// path may lead. Handlers throw ConnectionClosed once the session is over, and sync_service
// catches it.
constexpr std::size_t MAX_PATH = 1024;
constexpr std::size_t CHUNK = 64 * 1024;  // the client accepts at most 65536 bytes per DATA

// The array holds four letters and the closing NUL. Reading the letters with the same get_u32 that
// decodes request headers makes the ids directly comparable with what arrives.
std::uint32_t id_of(const char (&text)[5]) {
    return get_u32(reinterpret_cast<const unsigned char*>(text));
}

// const rather than constexpr, because the reinterpret_cast in id_of is not allowed in a constant
// expression.
const std::uint32_t ID_STAT = id_of("STAT"), ID_STA2 = id_of("STA2"), ID_LST2 = id_of("LST2"),
                    ID_LIST = id_of("LIST"), ID_LIS2 = id_of("LIS2"), ID_RECV = id_of("RECV"),
                    ID_SEND = id_of("SEND"), ID_QUIT = id_of("QUIT"), ID_DATA = id_of("DATA"),
                    ID_DONE = id_of("DONE");

// Owns one descriptor and closes it on every way out of a scope, including the ConnectionClosed
// throws. Copying is deleted because two owners would close the same number twice; with no move
// either, it has to be built in place from open_in's result.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    explicit operator bool() const { return fd >= 0; }
};

// The path relative to the storage root, or absent when it lies outside the device storage.
std::optional<std::string> relative(const DeviceImpl& d, const std::string& path) {
    std::string root = d.device_root();
    std::string rest;
    // Comparing against the root plus a slash keeps siblings out: with the root /sdcard,
    // "/sdcard/in/a" gives "in/a", while "/sdcardx/a" is rejected. The check is textual, so
    // "/sdcard/../etc" passes as "../etc" and it is open_in that holds it inside the root.
    if (path == root) rest = "";
    else if (path.starts_with(root + "/")) rest = path.substr(root.size() + 1);
    else return std::nullopt;
    while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
    // openat2 refuses an empty path, so the root itself is named ".".
    return rest.empty() ? std::string(".") : rest;
}

// Returns a descriptor the caller must close, or -1 with errno set. rel is resolved from
// storage_fd, which acts as "/" for the whole walk, the last component's link included.
int open_in(const DeviceImpl& d, const std::string& rel, int flags, mode_t mode = 0) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    // openat2 fails with EINVAL when a mode is given without O_CREAT, so the argument is dropped
    // for plain opens.
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    // With RESOLVE_IN_ROOT the kernel may answer EAGAIN when a rename or mount elsewhere races
    // with a ".." step. Trying again is the documented response; other errors go to the caller.
    for (;;) {
        long fd = ::syscall(SYS_openat2, d.storage_fd, rel.c_str(), &how, sizeof how);
        if (fd >= 0 || errno != EAGAIN) return static_cast<int>(fd);
    }
}

// Splits "a/b/c" into "a/b" and "c" (trailing slashes dropped).
void split(std::string rel, std::string& dir, std::string& base) {
    while (rel.size() > 1 && rel.back() == '/') rel.pop_back();
    auto slash = rel.rfind('/');
    if (slash == std::string::npos) {
        dir = ".";
        base = rel;
    } else {
        // Keeps dir from becoming empty: "/x" gives "." and "x", just as a plain "x" does, so dir
        // can be passed to open_in as it is.
        dir = slash == 0 ? "." : rel.substr(0, slash);
        base = rel.substr(slash + 1);
    }
}

// stat (following links) or lstat of a device path; returns 0 or an errno value.
int stat_path(const DeviceImpl& d, const std::string& path, bool follow, struct stat& st) {
    auto rel = relative(d, path);
    if (!rel) {
        // Outside the storage only the device's root directory exists.
        if (path == "/" || path.empty()) {
            st = {};
            st.st_mode = S_IFDIR | 0755;
            return 0;
        }
        return ENOENT;
    }
    // The root has no parent inside the storage to look it up from, so even an lstat of it takes
    // the direct way.
    if (follow || *rel == ".") {
        // O_PATH gives a descriptor that fstat accepts without needing read permission on the file
        // itself.
        Fd fd(open_in(d, *rel, O_PATH));
        if (!fd) return errno;
        return ::fstat(fd.fd, &st) == 0 ? 0 : errno;
    }
    // open_in would follow a link in the last place. An lstat therefore opens the parent under the
    // root rule and looks up just the final name there, without following it.
    std::string dir, base;
    split(*rel, dir, base);
    // fstatat knows nothing of the storage root, so a final ".." handed to it would step to the
    // real parent directory. These names go through open_in as part of the whole path instead.
    if (base == "." || base == "..") {
        Fd fd(open_in(d, *rel, O_PATH));
        if (!fd) return errno;
        return ::fstat(fd.fd, &st) == 0 ? 0 : errno;
    }
    Fd parent(open_in(d, dir, O_PATH | O_DIRECTORY));
    if (!parent) return errno;
    return ::fstatat(parent.fd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

// Appends the 68 bytes that stat and list replies share after their id: 4 for the error, 16 for
// device and inode, 16 for mode, links and owner, 8 for the size and 24 for the times. A failure
// keeps that length and sends zeros after the error, since the client reads a fixed size.
void put_stat_v2(std::string& out, int error, const struct stat& st) {
    put_u32(out, static_cast<std::uint32_t>(error));
    struct stat zero {};
    const struct stat& s = error ? zero : st;
    put_u64(out, s.st_dev);
    put_u64(out, s.st_ino);
    put_u32(out, s.st_mode);
    put_u32(out, static_cast<std::uint32_t>(s.st_nlink));
    put_u32(out, s.st_uid);
    put_u32(out, s.st_gid);
    put_u64(out, static_cast<std::uint64_t>(s.st_size));
    put_u64(out, static_cast<std::uint64_t>(s.st_atime));
    put_u64(out, static_cast<std::uint64_t>(s.st_mtime));
    put_u64(out, static_cast<std::uint64_t>(s.st_ctime));
}

// Leaves the connection open, because a failed push still has to read what the client is sending
// before it can finish.
void send_fail(Connection& c, const std::string& message) {
    std::string out = "FAIL";
    put_u32(out, static_cast<std::uint32_t>(message.size()));
    out += message;
    c.write_all(out);
}

// A device ends its sync session after a failure.
[[noreturn]] void end_with_fail(Connection& c, const std::string& message) {
    send_fail(c, message);
    c.finish();
    throw ConnectionClosed{};
}

std::string serial_of(DeviceImpl& d) {
    // The serial can be changed by a test while commands run, so it is copied under the lock,
    // which is released again before the command starts.
    std::lock_guard lock(d.server->topology);
    return d.serial;
}

void do_stat(Connection& c, DeviceImpl& d, std::uint64_t tid, std::uint32_t id, const std::string& path) {
    DeviceCommand command{CommandKind::stat, path, tid, serial_of(d), std::nullopt};
    std::optional<Fault> fault;
    std::size_t index = d.begin_command(command, fault);
    // When hang returns, the command carries on as if there had been no fault.
    if (fault && fault->action == FaultAction::hang) d.hang(c, tid);
    if (fault && fault->action == FaultAction::disconnect) {
        if (fault->detach) d.server->detach(d);
        c.close_now();
        throw ConnectionClosed{};
    }
    struct stat st {};
    // STA2 alone follows links; STAT and LST2 describe the link itself.
    int error = stat_path(d, path, id == ID_STA2, st);
    // Overrides whatever stat_path found, so an injected failure looks like a disk error even for
    // a file that exists.
    if (fault && fault->action == FaultAction::fail) error = EIO;
    d.end_command(index, std::nullopt);
    std::string out;
    if (id == ID_STAT) {
        out = "STAT";
        // The old reply has no error field. A mode of 0, which no real file has, tells the client
        // that the path could not be read.
        put_u32(out, error ? 0 : st.st_mode);
        put_u32(out, error ? 0 : static_cast<std::uint32_t>(st.st_size));
        put_u32(out, error ? 0 : static_cast<std::uint32_t>(st.st_mtime));
    } else {
        out = id == ID_STA2 ? "STA2" : "LST2";
        put_stat_v2(out, error, st);
    }
    c.write_all(out);
}

void do_list(Connection& c, DeviceImpl& d, std::uint64_t tid, bool v2, const std::string& path) {
    DeviceCommand command{CommandKind::list, path, tid, serial_of(d), std::nullopt};
    std::optional<Fault> fault;
    std::size_t index = d.begin_command(command, fault);
    if (fault && fault->action == FaultAction::hang) d.hang(c, tid);
    if (fault && fault->action == FaultAction::disconnect) {
        if (fault->detach) d.server->detach(d);
        c.close_now();
        throw ConnectionClosed{};
    }
    auto rel = relative(d, path);
    // A path outside the storage, a directory that will not open and an injected failure all end
    // up as -1. The loop is then skipped and the client receives just DONE, the same as for an
    // empty listing.
    int fd = rel && !(fault && fault->action == FaultAction::fail) ? open_in(d, *rel, O_RDONLY | O_DIRECTORY) : -1;
    if (fd >= 0) {
        // On success the stream owns fd and closedir closes it; on failure fd is still ours to
        // close.
        DIR* dir = ::fdopendir(fd);
        if (!dir) {
            ::close(fd);
        } else {
            while (dirent* entry = ::readdir(dir)) {
                struct stat st {};
                int error = ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
                std::string name = entry->d_name;
                std::string out;
                if (v2) {
                    out = "DNT2";
                    put_stat_v2(out, error, st);
                } else {
                    // Without an error field there is no way to report an entry that vanished
                    // between readdir and fstatat, so it is left out. The v2 form sends it with
                    // its errno.
                    if (error) continue;
                    out = "DENT";
                    put_u32(out, st.st_mode);
                    put_u32(out, static_cast<std::uint32_t>(st.st_size));
                    put_u32(out, static_cast<std::uint32_t>(st.st_mtime));
                }
                put_u32(out, static_cast<std::uint32_t>(name.size()));
                out += name;
                c.write_all(out);
            }
            ::closedir(dir);
        }
    }
    d.end_command(index, std::nullopt);
    // The client reads a whole entry before it looks for DONE.
    std::string done = "DONE";
    // The padding matches an entry after its id: 68 bytes of stat data plus a 4-byte name length
    // make 72, and in the old form mode, size, time and name length make 16.
    done.append(v2 ? 72 : 16, '\0');
    c.write_all(done);
}

void do_recv(Connection& c, DeviceImpl& d, std::uint64_t tid, const std::string& path) {
    DeviceCommand command{CommandKind::pull, path, tid, serial_of(d), std::nullopt};
    std::optional<Fault> fault;
    std::size_t index = d.begin_command(command, fault);
    // The largest value means no cut, since no transfer reaches it. A smaller value is set only
    // from a fault, which is why fault can be dereferenced where the cut happens.
    std::uint64_t cut_after = UINT64_MAX;
    if (fault) {
        switch (fault->action) {
            case FaultAction::fail:
                d.end_command(index, std::nullopt);
                if (fault->detach) d.server->detach(d);
                return end_with_fail(c, fault->message);
            case FaultAction::hang: d.hang(c, tid); break;
            case FaultAction::disconnect:
                d.end_command(index, std::nullopt);
                if (fault->detach) d.server->detach(d);
                c.close_now();
                throw ConnectionClosed{};
            case FaultAction::cut: cut_after = fault->after_bytes; break;
        }
    }
    auto rel = relative(d, path);
    // The comma expression sets errno for a path outside the storage, so both kinds of failure are
    // reported in the same way below.
    Fd file(rel ? open_in(d, *rel, O_RDONLY) : (errno = ENOENT, -1));
    if (!file) {
        d.end_command(index, std::nullopt);
        return end_with_fail(c, std::string("open failed: ") + std::strerror(errno));
    }
    // Eight spare bytes in front let the header and its data go out in one write.
    std::vector<char> buffer(8 + CHUNK);
    std::uint64_t sent = 0;
    for (;;) {
        ssize_t got = ::read(file.fd, buffer.data() + 8, CHUNK);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            d.end_command(index, std::nullopt);
            return end_with_fail(c, std::string("read failed: ") + std::strerror(errno));
        }
        if (got == 0) break;
        std::memcpy(buffer.data(), "DATA", 4);
        std::uint32_t length = static_cast<std::uint32_t>(got);
        // The length goes out lowest byte first: 65536 becomes 00 00 01 00.
        for (int i = 0; i < 4; ++i) buffer[4 + i] = static_cast<char>((length >> (8 * i)) & 0xff);
        d.pace(static_cast<std::size_t>(got));
        // sent never exceeds cut_after here, so the subtraction below cannot wrap. With a cut at
        // 100000 the first piece of 65536 passes, and the second sends its header and 34464 bytes.
        // A cut at exactly 65536 lets the first piece through and then sends a bare header.
        if (sent + static_cast<std::uint64_t>(got) > cut_after) {
            // The header promises the whole piece; only part of it arrives.
            c.write_all(buffer.data(), 8 + static_cast<std::size_t>(cut_after - sent));
            d.end_command(index, std::nullopt);
            if (fault->detach) d.server->detach(d);
            c.close_now();
            throw ConnectionClosed{};
        }
        c.write_all(buffer.data(), 8 + static_cast<std::size_t>(got));
        sent += static_cast<std::uint64_t>(got);
    }
    d.end_command(index, std::nullopt);
    // Runs before DONE, so changes made by the hook are in place by the time the client sees the
    // pull complete.
    d.run_after_hook(command);
    std::string done = "DONE";
    put_u32(done, 0);
    c.write_all(done);
}

// Reads and drops the rest of a SEND after a failure, up to its DONE.
void drain_send(Connection& c) {
    // The client keeps sending its file after a FAIL. Closing a TCP socket with unread input can
    // reset the connection and lose the message, so the rest is read first.
    std::vector<char> sink(CHUNK);
    for (;;) {
        unsigned char header[8];
        c.read_exact(header, 8);
        std::uint32_t id = get_u32(header), length = get_u32(header + 4);
        if (id == ID_DONE) return;
        // Anything but a DATA piece of legal size means the stream can no longer be followed; the
        // length check also keeps the read within sink.
        if (id != ID_DATA || length > CHUNK) throw ConnectionClosed{};
        c.read_exact(sink.data(), length);
    }
}

// Creates the missing directories above rel, one prefix at a time, and returns 0 or an errno
// value. For "a/b/c.bin" it tries "a", then "a/b"; the last name is left to the caller.
int make_parents(const DeviceImpl& d, const std::string& rel) {
    std::string dir, base;
    split(rel, dir, base);
    if (dir == ".") return 0;
    std::size_t start = 0;
    while (start <= dir.size()) {
        auto slash = dir.find('/', start);
        std::string prefix = dir.substr(0, slash);
        Fd existing(open_in(d, prefix, O_PATH | O_DIRECTORY));
        if (!existing) {
            // Only a missing directory is created. Something else in the way, such as a file, is
            // an error.
            if (errno != ENOENT) return errno;
            std::string parent, name;
            split(prefix, parent, name);
            // mkdirat has no root rule of its own, so the parent is opened through open_in and
            // just the final name is created in it.
            Fd parent_fd(open_in(d, parent, O_PATH | O_DIRECTORY));
            if (!parent_fd) return errno;
            // EEXIST is accepted because another connection may have made the directory since the
            // check.
            if (::mkdirat(parent_fd.fd, name.c_str(), 0775) != 0 && errno != EEXIST) return errno;
        }
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return 0;
}

void do_send(Connection& c, DeviceImpl& d, std::uint64_t tid, const std::string& target) {
    // The request is "path,mode" with the mode in decimal. The last comma is the separator, since
    // a path may contain commas: "/sdcard/a,b,33188" is the file "a,b" with 33188, octal 0100644.
    auto comma = target.rfind(',');
    std::string path = comma == std::string::npos ? target : target.substr(0, comma);
    mode_t mode = 0644;
    if (comma != std::string::npos) mode = static_cast<mode_t>(std::strtoul(target.c_str() + comma + 1, nullptr, 10));
    DeviceCommand command{CommandKind::push, path, tid, serial_of(d), std::nullopt};
    std::optional<Fault> fault;
    std::size_t index = d.begin_command(command, fault);
    std::uint64_t cut_after = UINT64_MAX;
    if (fault) {
        switch (fault->action) {
            case FaultAction::fail:
                d.end_command(index, std::nullopt);
                if (fault->detach) d.server->detach(d);
                send_fail(c, fault->message);
                drain_send(c);
                c.finish();
                throw ConnectionClosed{};
            case FaultAction::hang: d.hang(c, tid); break;
            case FaultAction::disconnect:
                d.end_command(index, std::nullopt);
                if (fault->detach) d.server->detach(d);
                c.close_now();
                throw ConnectionClosed{};
            case FaultAction::cut: cut_after = fault->after_bytes; break;
        }
    }
    // Always throws, so code after a failed check may rely on it: *rel below is reached only when
    // rel holds a value. The message goes out before the drain.
    auto fail = [&](const std::string& message) {
        d.end_command(index, std::nullopt);
        send_fail(c, message);
        drain_send(c);
        c.finish();
        throw ConnectionClosed{};
    };
    auto rel = relative(d, path);
    if (!rel) fail("couldn't create file: Read-only file system");
    if (int error = make_parents(d, *rel)) fail(std::string("secure_mkdirs failed: ") + std::strerror(error));

    std::vector<char> buffer(CHUNK);
    // The mode's type bits choose the kind of object. For a link the DATA pieces carry the target
    // text instead of file contents.
    if (S_ISLNK(mode)) {
        std::string target;
        for (;;) {
            unsigned char header[8];
            c.read_exact(header, 8);
            std::uint32_t id = get_u32(header), length = get_u32(header + 4);
            if (id == ID_DONE) break;
            if (id != ID_DATA || length > CHUNK) fail("invalid data message");
            target += c.read_exact(length);
        }
        std::string dir, base;
        split(*rel, dir, base);
        Fd parent(open_in(d, dir, O_PATH | O_DIRECTORY));
        if (!parent) fail(std::string("symlink failed: ") + std::strerror(errno));
        ::unlinkat(parent.fd, base.c_str(), 0);
        // symlinkat does not replace an existing name, hence the unlink before it. The target is
        // stored as plain text and is resolved only when open_in later walks through the link.
        if (::symlinkat(target.c_str(), parent.fd, base.c_str()) != 0)
            fail(std::string("symlink failed: ") + std::strerror(errno));
    } else {
        // openat2 rejects mode bits beyond 07777, so the file type is masked off. O_TRUNC empties
        // an existing file at once; a push that breaks off does not bring the old contents back.
        Fd file(open_in(d, *rel, O_WRONLY | O_CREAT | O_TRUNC, mode & 07777));
        if (!file) fail(std::string("couldn't create file: ") + std::strerror(errno));
        auto remove_partial = [&] {
            std::string dir, base;
            split(*rel, dir, base);
            Fd parent(open_in(d, dir, O_PATH | O_DIRECTORY));
            if (parent) ::unlinkat(parent.fd, base.c_str(), 0);
        };
        // As long as the largest piece; the length check in the loop keeps memcmp within it.
        static const std::vector<char> zeros(CHUNK, '\0');
        std::uint64_t received = 0;
        std::uint32_t mtime = 0;
        try {
            for (;;) {
                unsigned char header[8];
                c.read_exact(header, 8);
                std::uint32_t id = get_u32(header), length = get_u32(header + 4);
                if (id == ID_DONE) {
                    mtime = length;
                    break;
                }
                if (id != ID_DATA || length > CHUNK) {
                    remove_partial();
                    fail("invalid data message");
                }
                // With 65536-byte pieces and a cut at 200000, three pieces make 196608 and 3392
                // bytes of the fourth are read. The part is always shorter than the piece, so it
                // fits the buffer.
                if (received + length > cut_after) {
                    // Like a pulled cable: part of the piece arrived, then nothing.
                    std::size_t part = static_cast<std::size_t>(cut_after - received);
                    c.read_exact(buffer.data(), part);
                    remove_partial();
                    d.end_command(index, std::nullopt);
                    if (fault->detach) d.server->detach(d);
                    c.close_now();
                    throw ConnectionClosed{};
                }
                c.read_exact(buffer.data(), length);
                d.pace(length);
                // Zero pieces become holes: the bytes read back the same, the disk stays free.
                if (std::memcmp(buffer.data(), zeros.data(), length) == 0) {
                    if (::lseek(file.fd, static_cast<off_t>(length), SEEK_CUR) < 0)
                        fail(std::string("write failed: ") + std::strerror(errno));
                } else {
                    const char* p = buffer.data();
                    std::size_t left = length;
                    while (left > 0) {
                        ssize_t put = ::write(file.fd, p, left);
                        if (put < 0 && errno == EINTR) continue;
                        if (put <= 0) {
                            // Saved because remove_partial makes system calls that may overwrite
                            // errno.
                            int error = errno;
                            remove_partial();
                            fail(std::string("write failed: ") + std::strerror(error));
                        }
                        p += put;
                        left -= static_cast<std::size_t>(put);
                    }
                }
                received += length;
            }
        } catch (const ConnectionClosed&) {
            // Covers a connection that ends mid-transfer as well as the throws from fail above.
            remove_partial();
            throw;
        }
        // Seeking does not lengthen a file. If the last pieces were zeros, the file would end at
        // the last written byte without this.
        if (::ftruncate(file.fd, static_cast<off_t>(received)) != 0) {
            remove_partial();
            fail(std::string("write failed: ") + std::strerror(errno));
        }
        // DONE carries the modification time in seconds where other messages carry a length. It is
        // set after the data, since each write would move it again.
        timespec times[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
        ::futimens(file.fd, times);
    }
    d.end_command(index, std::nullopt);
    // As in a pull, the hook finishes before the client hears of success.
    d.run_after_hook(command);
    std::string okay = "OKAY";
    put_u32(okay, 0);
    c.write_all(okay);
}

}  // namespace

void sync_service(Connection& c, DeviceImpl& d, std::uint64_t transport_id) {
    try {
        for (;;) {
            unsigned char header[8];
            c.read_exact(header, 8);
            std::uint32_t id = get_u32(header), length = get_u32(header + 4);
            if (id == ID_QUIT) return c.finish();
            // Checked before reading, so a bad length cannot make the server wait for or store a
            // huge path. For SEND the limit also covers the comma and mode.
            if (length > MAX_PATH) {
                send_fail(c, "path too long");
                return c.finish();
            }
            std::string path = c.read_exact(length);
            if (id == ID_STAT || id == ID_STA2 || id == ID_LST2) do_stat(c, d, transport_id, id, path);
            else if (id == ID_LIST || id == ID_LIS2) do_list(c, d, transport_id, id == ID_LIS2, path);
            else if (id == ID_RECV) do_recv(c, d, transport_id, path);
            else if (id == ID_SEND) do_send(c, d, transport_id, path);
            else {
                char text[64];
                std::snprintf(text, sizeof text, "unknown command %08x", id);
                send_fail(c, text);
                return c.finish();
            }
        }
    } catch (const ConnectionClosed&) {
    }
}

}  // namespace kestrova::sim::detail
