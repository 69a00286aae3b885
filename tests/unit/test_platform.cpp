/*
 * Checks the platform layer against the real file system and against known values for its
 * encoding, hashing and random functions. The file tests each work in their own TempDir and look
 * at results through independent means, such as mode_of and std::filesystem, rather than through
 * the layer itself. Failing file operations are expected to throw std::system_error, and an
 * unusable alphabet std::invalid_argument.
 */
#include "platform.h"

#include <map>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "test_support.h"

namespace p = kestrova::platform;
using kestrova::test::TempDir;
using kestrova::test::write_file;
namespace fs = std::filesystem;


TEST(Platform, IsLinkNeverFollows) {
    TempDir dir;
    write_file(dir / "file", "x");
    fs::create_directory(dir / "folder");
    fs::create_symlink(dir / "file", dir / "to-file");
    fs::create_directory_symlink(dir / "folder", dir / "to-folder");
    fs::create_symlink(dir / "missing", dir / "dangling");
    EXPECT_FALSE(p::is_link(dir / "file"));
    EXPECT_FALSE(p::is_link(dir / "folder"));
    // A path with nothing there is plainly no link, and asking about it is no error.
    EXPECT_FALSE(p::is_link(dir / "missing"));
    EXPECT_TRUE(p::is_link(dir / "to-file"));
    EXPECT_TRUE(p::is_link(dir / "to-folder"));
    EXPECT_TRUE(p::is_link(dir / "dangling"));
}

TEST(Platform, PrivateFilesAndFolders) {
    TempDir dir;
    ::umask(0);  // the modes must not depend on the caller's umask
    {
        auto f = p::File::create_exclusive_private(dir / "secret");
        f.write_all("abc");
        f.sync();
    }
    EXPECT_EQ(kestrova::test::mode_of(dir / "secret"), 0600u);
    EXPECT_THROW(p::File::create_exclusive_private(dir / "secret"), std::system_error);
    // An existing link is never followed by an exclusive create.
    fs::create_symlink(dir / "elsewhere", dir / "link");
    EXPECT_THROW(p::File::create_exclusive_private(dir / "link"), std::system_error);
    // Had the create gone through the link, its target would exist by now.
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));

    EXPECT_TRUE(p::create_private_directory(dir / "d"));
    // False means that the folder was there already, which is not treated as a failure.
    EXPECT_FALSE(p::create_private_directory(dir / "d"));
    EXPECT_EQ(kestrova::test::mode_of(dir / "d"), 0700u);
    p::create_private_directories(dir / "a" / "b" / "c");
    // The parents made on the way must be as private as the last folder.
    EXPECT_EQ(kestrova::test::mode_of(dir / "a"), 0700u);
    EXPECT_EQ(kestrova::test::mode_of(dir / "a" / "b" / "c"), 0700u);
    ::umask(022);
}

TEST(Platform, OpenReadRefusesLinks) {
    TempDir dir;
    write_file(dir / "real", "data");
    fs::create_symlink(dir / "real", dir / "link");
    EXPECT_THROW(p::File::open_read(dir / "link"), std::system_error);
    auto f = p::File::open_read(dir / "real");
    char buffer[8];
    // The file is shorter than the buffer: reading stops at its end and returns the 4 bytes found
    // instead of failing.
    EXPECT_EQ(f.read_full(buffer, sizeof buffer), 4u);
    EXPECT_EQ(f.size(), 4u);
}

TEST(Platform, AtomicReplaceAndDirectoryFlush) {
    TempDir dir;
    write_file(dir / "new", "new");
    write_file(dir / "target", "old");
    p::atomic_replace(dir / "new", dir / "target");
    p::sync_directory(dir.path());
    EXPECT_EQ(kestrova::test::read_file(dir / "target"), "new");
    EXPECT_FALSE(fs::exists(dir / "new"));
}

TEST(Platform, FreeSpaceMatchesFilesystem) {
    TempDir dir;
    auto info = fs::space(dir.path());
    auto free = p::free_space(dir.path());
    EXPECT_GT(free, 0u);
    // Both read the same volume; allow for other writers in between.
    EXPECT_NEAR(static_cast<double>(free), static_cast<double>(info.available), 64.0 * 1024 * 1024);
    EXPECT_THROW(p::free_space(dir / "missing"), std::system_error);
}

TEST(Platform, RandomStringIsUniformEvenWhenAlphabetDoesNotDivide256) {
    // With 255 characters a plain modulo would draw the first one twice as often.
    std::string alphabet;
    for (int c = 1; c < 256; ++c) alphabet.push_back(static_cast<char>(c));
    std::string drawn = p::random_string(255 * 2000, alphabet);
    ASSERT_EQ(drawn.size(), 255u * 2000);
    std::map<char, int> counts;
    for (char c : drawn) ++counts[c];
    EXPECT_EQ(counts.size(), 255u);
    // The mean is 510000 / 255 = 2000 with a standard deviation near 45, so chance stays well
    // within 300 of it. A plain modulo would give the first character about 510000 * 2 / 256 =
    // 3984.
    for (auto [c, n] : counts) EXPECT_TRUE(n > 1700 && n < 2300) << int(static_cast<unsigned char>(c)) << ": " << n;
    EXPECT_NE(p::random_bytes(32), p::random_bytes(32));
    EXPECT_THROW(p::random_string(4, ""), std::invalid_argument);
}

TEST(Platform, Base64UrlWithoutPadding) {
    struct Case {
        std::string in, out;
    };
    // The first seven cases cover remainders of 0, 1 and 2 bytes. The last reaches both characters
    // that differ from plain Base64: FB FF splits into 62, 63 and 60, giving "-", "_" and "8".
    for (const auto& c : std::vector<Case>{{"", ""},
                                           {"f", "Zg"},
                                           {"fo", "Zm8"},
                                           {"foo", "Zm9v"},
                                           {"foob", "Zm9vYg"},
                                           {"fooba", "Zm9vYmE"},
                                           {"foobar", "Zm9vYmFy"},
                                           {"\xfb\xff", "-_8"}}) {
        EXPECT_EQ(p::base64url(c.in), c.out);
    }
    // 64 bytes are 21 groups of three (84 characters) and one byte over (2 more); 32 bytes are 10
    // groups (40) and two bytes over (3 more).
    EXPECT_EQ(p::base64url(std::string(64, '\0')).size(), 86u);
    EXPECT_EQ(p::base64url(std::string(32, '\0')).size(), 43u);
}

TEST(Platform, ConstantTimeEqualAndSha256) {
    EXPECT_TRUE(p::constant_time_equal("abc", "abc"));
    EXPECT_TRUE(p::constant_time_equal("", ""));
    EXPECT_FALSE(p::constant_time_equal("abc", "abd"));
    EXPECT_FALSE(p::constant_time_equal("abc", "abcd"));
    EXPECT_EQ(p::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    p::Sha256 streamed;
    streamed.update("a");
    streamed.update("bc");
    // This is the digest of "abc", so splitting the input across updates must not change the
    // result.
    EXPECT_EQ(streamed.hex_digest(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}
