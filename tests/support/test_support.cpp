/*
 * Gives tests scratch folders, whole-file reads and writes, polling with a deadline, and a way to
 * use up a volume's space or inodes. A TempDir creates its folder on construction and deletes the
 * tree on destruction. What fill_volume takes stays taken after it returns, until remove_ballast
 * deletes the files by their name prefix.
 */
#include <algorithm>
#include "test_support.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "platform/files.h"

namespace kestrova::test {

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "kestrova-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so `pattern` must be a mutable string
    // and holds the real path afterwards.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Tests make read-only folders now and then; make them writable before removal.
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // The bits are added before the iterator steps into the folder, so a locked one can still
        // be entered. Links are left out because permissions() would follow them and change a
        // target outside the tree.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

void write_file(const fs::path& path, std::string_view content) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream s;
    // An empty file sets failbit on `s`, not on `in`, and still yields "".
    s << in.rdbuf();
    return s.str();
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    // The condition is tested before the clock, so even a zero deadline gets one try.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

fs::path executable_directory() { return fs::read_symlink("/proc/self/exe").parent_path(); }

bool fill_volume(const fs::path& folder, bool inodes) {
    if (inodes) {
        for (int i = 0;; ++i) {
            const int fd = ::open((folder / ("ballast-" + std::to_string(i))).c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
            // Running out is the goal here; any other error, such as a ballast name that already
            // exists, gives false.
            if (fd < 0) return errno == ENOSPC;
            ::close(fd);
        }
    }
    const int fd = ::open((folder / "ballast").c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // What is free is taken again until nothing is, in pieces: a failed allocation gives back
    // all it took (tmpfs), which for one of the whole free space would hand a writer that
    // just failed for want of room that room back.
    constexpr off_t PIECE = 1 << 20;
    off_t taken = 0;
    bool full = false;
    for (int i = 0; i < 100000 && !full; ++i) {
        const auto free = static_cast<off_t>(platform::free_space(folder));
        full = free == 0;
        const off_t piece = std::min(free, PIECE);
        // With 2.5 MiB free the passes take 1, 1 and 0.5 MiB, and the next sees 0 and ends. A
        // failed piece leaves `taken` as it was, and free space is measured anew.
        if (!full && ::posix_fallocate(fd, taken, piece) == 0) taken += piece;
    }
    ::close(fd);
    return full;
}

void remove_ballast(const fs::path& folder) {
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().starts_with("ballast")) fs::remove(entry.path());
}

}  // namespace kestrova::test
