#pragma once

// Small helpers for the simulator's own tests.

#include <cctype>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "adb_sim.h"
#include "test_support.h"

namespace kestrova::sim::testing {

namespace fs = std::filesystem;

// The simulator's own program, for tests that start it as a child.
inline const std::string ADB_SIM = KESTROVA_ADB_SIM_PROGRAM;

inline const std::string ORVANE_ROOT = "/sdcard/Android/data/io.kestrova.orvane/files/recordings";

// A sparse file of `size` bytes whose every MiB starts with a stamp of its offset, so any
// lost, repeated or misplaced piece changes the bytes. Written in no time.
inline void write_stamped_file(const fs::path& path, std::uint64_t size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    for (std::uint64_t offset = 0; offset < size; offset += 1 << 20) {
        char stamp[64];
        int length = std::snprintf(stamp, sizeof stamp, "<offset %llu>", static_cast<unsigned long long>(offset));
        std::uint64_t at = offset + (offset / (1 << 20)) % 4093;  // not aligned to any piece size
        if (at + static_cast<std::uint64_t>(length) > size) break;
        ASSERT_EQ(::pwrite(fd, stamp, static_cast<std::size_t>(length), static_cast<off_t>(at)), length);
    }
    const char tail[] = "end";
    if (size >= 3) {
        ASSERT_EQ(::pwrite(fd, tail, 3, static_cast<off_t>(size - 3)), 3);
    }
    ::close(fd);
}

// Byte comparison of two files, streamed.
inline bool files_equal(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    if (fs::file_size(a, ec) != fs::file_size(b, ec) || ec) return false;
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    std::vector<char> p(8 << 20), q(8 << 20);
    while (x && y) {
        x.read(p.data(), static_cast<std::streamsize>(p.size()));
        y.read(q.data(), static_cast<std::streamsize>(q.size()));
        if (x.gcount() != y.gcount()) return false;
        if (std::memcmp(p.data(), q.data(), static_cast<std::size_t>(x.gcount())) != 0) return false;
    }
    return true;
}

inline std::string describe(const AdbResult& r) {
    return "exit " + std::to_string(r.exit_code) + (r.timed_out ? " (timed out)" : "") + "\nstdout: " + r.out +
           "\nstderr: " + r.err;
}

// One shell command on this device's transport.
inline AdbResult shell_on(const Device& device, const std::string& command) {
    return run_adb({"-t", std::to_string(device.transport_id()), "shell", command});
}

// What a shell command is expected to answer, compared whole.
struct Answer {
    int status;
    std::string out;
    std::string err;
};

inline void expect_answer(const AdbResult& r, const Answer& expected, const std::string& what) {
    EXPECT_EQ(r.exit_code, expected.status) << what << "\n" << describe(r);
    EXPECT_EQ(r.out, expected.out) << what << "\n" << describe(r);
    EXPECT_EQ(r.err, expected.err) << what << "\n" << describe(r);
}

// Quoting as the program does it for device commands.
inline std::string quote(const std::string& value) {
    if (value.empty()) return "''";
    bool bare = true;
    for (char c : value)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || std::strchr("@%+=:,./-_", c))) bare = false;
    if (bare) return value;
    std::string out = "'";
    for (char c : value) {
        if (c == '\'') out += "'\"'\"'";
        else out.push_back(c);
    }
    return out + "'";
}

}  // namespace kestrova::sim::testing
