/*
 * Pins the exact bytes that the JSON writers produce and the texts that the parsers accept. One
 * sample value runs through several writers, so their expected strings differ just in order,
 * spacing and escaping. The parser tests cover strictness, UTF-8, the nesting limit and 64-bit
 * integers. The last test builds values directly in code, because a parse would refuse that depth.
 */
#include "base/json_text.h"

#include <gtest/gtest.h>

using kestrova::Json;
namespace jt = kestrova::json_text;

namespace {

// Member order deliberately not sorted; strings with every kind of escape.
Json sample() {
    Json v = Json::object();
    v["b"] = 1;
    // The string mixes a two-byte character, a short escape, a control character without one, a
    // quote, a backslash, DEL and a four-byte character, so one value exercises the different
    // escape paths.
    v["a"] = Json::array({true, nullptr, 1.5, "\xC3\xA9\n\x01\"\\\x7F\xF0\x9F\x98\x80"});
    v["c"] = Json::object();
    v["d"] = Json::array();
    // 12345678901234567890 is above the signed 64-bit range, and -9007199254740993 lies just past
    // 2^53, where a double would round it. The floats cover both plain and exponent notation.
    v["n"] = Json::array({0.1, 1e-05, 1e21, 100.0, 12345678901234567890ull, -9007199254740993ll, 1e16,
                          123456789012345.6});
    return v;
}

}  // namespace

TEST(JsonText, CanonicalHasNoWhiteSpaceAndKeepsOrder) {
    // DEL and the UTF-8 bytes pass through raw here, and 100.0 keeps its fraction so that it reads
    // back as a float.
    EXPECT_EQ(jt::canonical(sample()),
              "{\"b\":1,\"a\":[true,null,1.5,\"\xC3\xA9\\n\\u0001\\\"\\\\\x7F\xF0\x9F\x98\x80\"],\"c\":{},\"d\":[],"
              "\"n\":[0.1,1e-05,1e+21,100.0,12345678901234567890,-9007199254740993,1e+16,123456789012345.6]}");
}

TEST(JsonText, ShortControlEscapesAndLowercaseHex) {
    // 0x1f and 0x0b have no short form in JSON, so they come out as four lowercase hex digits.
    EXPECT_EQ(jt::canonical(Json("\b\f\n\r\t\x1f\x0b")), "\"\\b\\f\\n\\r\\t\\u001f\\u000b\"");
}

TEST(JsonText, PrettyTwoSpacesStoredOrder) {
    // Empty containers stay on one line as {} and [], even in the indented form.
    EXPECT_EQ(jt::pretty(sample()),
              "{\n"
              "  \"b\": 1,\n"
              "  \"a\": [\n"
              "    true,\n"
              "    null,\n"
              "    1.5,\n"
              "    \"\xC3\xA9\\n\\u0001\\\"\\\\\x7F\xF0\x9F\x98\x80\"\n"
              "  ],\n"
              "  \"c\": {},\n"
              "  \"d\": [],\n"
              "  \"n\": [\n"
              "    0.1,\n"
              "    1e-05,\n"
              "    1e+21,\n"
              "    100.0,\n"
              "    12345678901234567890,\n"
              "    -9007199254740993,\n"
              "    1e+16,\n"
              "    123456789012345.6\n"
              "  ]\n"
              "}");
}

TEST(JsonText, SortedCompactAsciiEscapesEverythingOutsideAscii) {
    Json v = sample();
    v["\xE3\x81\x82"] = "x";  // sorts after every ASCII key
    // Characters beyond U+FFFF need a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose upper
    // ten bits give d83d and lower ten bits de00. DEL is escaped here too, unlike in the canonical
    // form.
    EXPECT_EQ(jt::sorted_compact_ascii(v),
              "{\"a\":[true,null,1.5,\"\\u00e9\\n\\u0001\\\"\\\\\\u007f\\ud83d\\ude00\"],\"b\":1,\"c\":{},\"d\":[],"
              "\"n\":[0.1,1e-05,1e+21,100.0,12345678901234567890,-9007199254740993,1e+16,123456789012345.6],"
              "\"\\u3042\":\"x\"}");
}

TEST(JsonText, SortedPrettySortsNestedObjects) {
    Json v = Json::object();
    // The object with q and p sits inside an array inside an object, so sorting has to reach
    // through arrays as well.
    v["z"] = Json::object({{"y", 1}, {"x", Json::array({Json::object({{"q", 1}, {"p", 2}})})}});
    v["m"] = "\xE6\x97\xA5";
    EXPECT_EQ(jt::sorted_pretty(v),
              "{\n"
              "  \"m\": \"\xE6\x97\xA5\",\n"
              "  \"z\": {\n"
              "    \"x\": [\n"
              "      {\n"
              "        \"p\": 2,\n"
              "        \"q\": 1\n"
              "      }\n"
              "    ],\n"
              "    \"y\": 1\n"
              "  }\n"
              "}");
}

TEST(JsonText, OneLineWithSpacedSeparators) {
    EXPECT_EQ(jt::one_line(sample()),
              "{\"b\": 1, \"a\": [true, null, 1.5, \"\xC3\xA9\\n\\u0001\\\"\\\\\x7F\xF0\x9F\x98\x80\"], \"c\": {}, "
              "\"d\": [], \"n\": [0.1, 1e-05, 1e+21, 100.0, 12345678901234567890, -9007199254740993, 1e+16, "
              "123456789012345.6]}");
}

TEST(JsonText, ParseIsStrict) {
    // In order: text after the value, NaN, a two-byte lead followed by a byte that cannot continue
    // it, Infinity, a trailing comma and empty input.
    for (const char* bad : {"{\"a\":1} x", "{\"a\":NaN}", "\"\xC3\x28\"", "{\"a\":Infinity}", "[1,]", ""}) {
        EXPECT_THROW(jt::parse(bad), Json::exception) << bad;
    }
    Json v = jt::parse("{\"z\":1,\"a\":2}");
    EXPECT_EQ(v.begin().key(), "z");  // order as read
}

TEST(JsonText, Utf8Validation) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    // C0 AF would spell "/" in two bytes, ED A0 80 is U+D800, F4 90 80 80 is U+110000, and the
    // lone 80 continues nothing.
    for (const auto& c : std::vector<Case>{{"abc", true},
                                           {"\xE3\x81\x82", true},
                                           {"\xF0\x9F\x98\x80", true},
                                           {"\xC0\xAF", false},          // overlong
                                           {"\xED\xA0\x80", false},      // surrogate
                                           {"\xE3\x81", false},          // truncated
                                           {"\xF4\x90\x80\x80", false},  // beyond U+10FFFF
                                           {"\x80", false}}) {
        EXPECT_EQ(jt::valid_utf8(c.bytes), c.valid) << c.bytes;
    }
    // Eight bytes (1 + 3 + 4) count as three code points.
    EXPECT_EQ(jt::code_points("a\xE3\x81\x82\xF0\x9F\x98\x80"), 3u);
}

namespace {

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The innermost object holds a plain 1, which adds no level, so the depth equals the number of
// braces.
std::string nested_objects(std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
    return text + "1" + std::string(depth, '}');
}

}  // namespace

TEST(JsonText, NestingBeyondTheLimitIsRefusedWithoutCrashing) {
    struct Case {
        std::string text;
        bool accepted;
    };
    const std::size_t limit = jt::MAX_DEPTH;
    // The "files" wrapper costs two levels, an object and an array: limit - 2 inside it lands
    // exactly on the limit, and limit - 1 goes one over.
    for (const auto& c : std::vector<Case>{
             {nested_arrays(limit), true},
             {nested_objects(limit), true},
             {"{\"files\":[" + nested_arrays(limit - 2) + "]}", true},
             {"{\"files\":[" + nested_arrays(limit - 1) + "]}", false},
             {nested_arrays(limit + 1), false},
             {nested_objects(limit + 1), false},
             // A deep member inside otherwise ordinary metadata, as a hostile device sends it.
             {"{\"schema\":\"kestrova.orvane.raw.v1\",\"deep\":" + nested_arrays(50000) + "}", false},
             {nested_objects(50000), false},
         }) {
        if (c.accepted) {
            EXPECT_NO_THROW(jt::parse(c.text)) << c.text.substr(0, 80);
        } else {
            // Both parsers must report excess depth as a Json exception. The label is cut to 80
            // characters because the deepest texts run to 100,000 and more.
            EXPECT_THROW(jt::parse(c.text), Json::exception) << c.text.substr(0, 80);
            EXPECT_THROW(jt::parse_exact(c.text), Json::exception) << c.text.substr(0, 80);
        }
    }
    // Siblings do not add up: only the nesting counts.
    std::string wide = "[";
    // With the outer array each sibling reaches exactly the limit, so a counter that failed to go
    // back down after a closing bracket would refuse the second one.
    for (int i = 0; i < 1000; ++i) wide += (i ? "," : "") + nested_arrays(limit - 1);
    EXPECT_EQ(jt::parse(wide + "]").size(), 1000u);
}

TEST(JsonText, ExactParseRefusesIntegersThatDoNotFit64Bits) {
    // The last two miss by one: 2^64 is just above the unsigned range and -2^63 - 1 just below the
    // signed one.
    for (const char* text : {"{\"n\":123456789012345678901234567890}", "[18446744073709551616]",
                             "[-9223372036854775809]"}) {
        EXPECT_NO_THROW(jt::parse(text)) << text;  // read as a rounded float
        EXPECT_THROW(jt::parse_exact(text), Json::exception) << text;
    }
    // What fits is kept exactly, and floats keep their value through a rewrite.
    const Json v = jt::parse_exact("[18446744073709551615,-9223372036854775808,1.5,1e300,0.1,2E3]");
    // 2E3 comes back as 2000.0 and not 2000, so a float does not turn into an integer when
    // rewritten.
    EXPECT_EQ(jt::canonical(v), "[18446744073709551615,-9223372036854775808,1.5,1e+300,0.1,2000.0]");
    EXPECT_EQ(jt::parse_exact(jt::canonical(v)), v);
}

TEST(JsonText, WritersHandleAnyDepthWithoutRecursion) {
    // Built in code, far beyond what a parse accepts (recursion gave out near 30,000).
    auto nested = [](std::size_t depth) {
        Json value = Json::array();
        // Starts from one empty array and wraps it depth - 1 times. The moves matter: copying the
        // inner value at each step would repeat the whole tree built so far.
        for (std::size_t i = 1; i < depth; ++i) {
            Json outer = Json::array();
            outer.push_back(std::move(value));
            value = std::move(outer);
        }
        return value;
    };
    constexpr std::size_t deep = 100000;
    const Json value = nested(deep);
    EXPECT_EQ(jt::canonical(value), nested_arrays(deep));
    EXPECT_EQ(jt::sorted_compact_ascii(value), nested_arrays(deep));
    EXPECT_EQ(jt::one_line(value), nested_arrays(deep));
    // The indented forms grow with the square of the depth; their shape is the same at any depth.
    EXPECT_EQ(jt::pretty(nested(3)), "[\n  [\n    []\n  ]\n]");
    constexpr std::size_t d = 2000;
    // Indentation adds up to 2(d-1)^2, the outer brackets to 2(d-1), the innermost pair to 2 and
    // the line feeds to 2(d-1). For d = 3 that is 8 + 4 + 2 + 4 = 18, the length of the text
    // above.
    EXPECT_EQ(jt::sorted_pretty(nested(d)).size(), 2 * (d - 1) * (d - 1) + 2 * (d - 1) + 2 + 2 * (d - 1));
}
