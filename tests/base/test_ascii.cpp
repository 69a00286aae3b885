/*
 * Runs a table of inputs through ascii::form_decode and compares the results, covering plus signs,
 * hex escapes in either case, multi-byte UTF-8, a NUL byte and malformed escapes, which come back
 * unchanged.
 */
#include "base/ascii.h"

#include <string>

#include <gtest/gtest.h>

using namespace kestrova;

// One decoder for the uploader's session URLs and the stand-in service's forms and queries.
TEST(Ascii, FormDecoding) {
    struct Case {
        std::string given;
        std::string decoded;
    };
    const Case cases[] = {
        {"", ""},
        {"resumable", "resumable"},
        {"a+b", "a b"},
        {"%41%62%7e%7E", "Ab~~"},
        {"%2B+%2b", "+ +"},
        {"upload%5Fid", "upload_id"},
        {"%E6%9D%B1%E4%BA%AC", "東京"},
        {"%00x", std::string("\0x", 2)},
        {"100%", "100%"},
        {"%4", "%4"},
        {"%4g%zz", "%4g%zz"},
        {"%%41", "%A"},
        {"a%41", "aA"},
    };
    for (const Case& c : cases) {
        // Names the input in a failure message, since the cases share one assertion.
        SCOPED_TRACE(c.given);
        EXPECT_EQ(ascii::form_decode(c.given), c.decoded);
    }
}
