/*
 * Checks the random, base64url, comparison and SHA-256 helpers against fixed expectations. The
 * tests share no state, and only the random draws differ between runs, so those counts are held to
 * a range.
 */
#include "base/crypto.h"

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace c = kestrova::crypto;

TEST(Crypto, RandomStringIsUniformEvenWhenAlphabetDoesNotDivide256) {
    // With 255 characters a plain modulo would draw the first one twice as often.
    std::string alphabet;
    for (int c = 1; c < 256; ++c) alphabet.push_back(static_cast<char>(c));
    // Each character is expected 2000 times with a standard deviation near 45, so 1700 to 2300
    // leaves ample room for chance, while a doubled character would land near 4000.
    std::string drawn = c::random_string(255 * 2000, alphabet);
    ASSERT_EQ(drawn.size(), 255u * 2000);
    std::map<char, int> counts;
    for (char c : drawn) ++counts[c];
    EXPECT_EQ(counts.size(), 255u);
    for (auto [c, n] : counts) EXPECT_TRUE(n > 1700 && n < 2300) << int(static_cast<unsigned char>(c)) << ": " << n;
    EXPECT_NE(c::random_bytes(32), c::random_bytes(32));
    EXPECT_THROW(c::random_string(4, ""), std::invalid_argument);
}

TEST(Crypto, Base64UrlWithoutPadding) {
    struct Case {
        std::string in, out;
    };
    for (const auto& c : std::vector<Case>{{"", ""},
                                           {"f", "Zg"},
                                           {"fo", "Zm8"},
                                           {"foo", "Zm9v"},
                                           {"foob", "Zm9vYg"},
                                           {"fooba", "Zm9vYmE"},
                                           {"foobar", "Zm9vYmFy"},
                                           {"\xfb\xff", "-_8"}}) {
        // The bytes fb ff split into 62, 63 and 60 (the last four bits filled up with zeros),
        // which covers both characters that differ from plain base64.
        EXPECT_EQ(c::base64url(c.in), c.out);
    }
    // 64 bytes make 21 groups of three, or 84 characters, and the byte left over adds 2.
    EXPECT_EQ(c::base64url(std::string(64, '\0')).size(), 86u);
    EXPECT_EQ(c::base64url(std::string(32, '\0')).size(), 43u);
}

TEST(Crypto, ConstantTimeEqualAndSha256) {
    EXPECT_TRUE(c::constant_time_equal("abc", "abc"));
    EXPECT_TRUE(c::constant_time_equal("", ""));
    EXPECT_FALSE(c::constant_time_equal("abc", "abd"));
    EXPECT_FALSE(c::constant_time_equal("abc", "abcd"));
    EXPECT_EQ(c::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // Splitting the input across updates must not change the digest of "abc".
    c::Sha256 streamed;
    streamed.update("a");
    streamed.update("bc");
    EXPECT_EQ(streamed.hex_digest(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}
