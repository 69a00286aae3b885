#pragma once

// The exact byte forms in which the program writes JSON, and the strict reading of what
// others write. Each form is fixed because other parties hash, compare or parse these bytes.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrova {

// Objects keep the order of their members as read or inserted.
using Json = nlohmann::ordered_json;

namespace json_text {

struct Style {
    int indent = -1;  // -1: everything on one line
    std::string_view item_separator = ",";
    std::string_view key_separator = ":";
    bool sort_keys = false;
    bool ensure_ascii = false;
};

// Written without recursion, so a value of any depth is safe to write.
std::string dump(const Json& value, const Style& style);

// No white space, stored member order, only '"', '\\' and control characters escaped.
std::string canonical(const Json& value);
// Two-space indentation, stored member order, non-ASCII written as itself. No final line feed.
std::string pretty(const Json& value);
// Members sorted at every level, no white space, every non-ASCII character escaped.
std::string sorted_compact_ascii(const Json& value);
// Members sorted at every level, two-space indentation, non-ASCII written as itself. No final line feed.
std::string sorted_pretty(const Json& value);
// One line with ", " and ": " separators, stored order, non-ASCII written as itself.
std::string one_line(const Json& value);

// Deepest nesting of arrays and objects a parse accepts. No real file comes near it; a
// deeper value from outside would exhaust the stack of every recursive copy or comparison.
inline constexpr std::size_t MAX_DEPTH = 64;

// Strict parse of UTF-8 JSON text: throws nlohmann::json::exception on any fault,
// including invalid UTF-8, trailing garbage, NaN, Infinity and nesting beyond MAX_DEPTH.
Json parse(std::string_view text);
// The same, also refusing an integer that does not fit 64 bits: it would be read as a
// rounded float, so a value written back would no longer be the one read.
Json parse_exact(std::string_view text);

// The text of member `key` of an object; null when there is none or it is no string.
const std::string* string_member(const Json& object, std::string_view key);
// True when member `key` of an object is the string `expected`.
bool string_member_is(const Json& object, std::string_view key, std::string_view expected);

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates).
bool valid_utf8(std::string_view bytes);
// Number of code points of well-formed UTF-8 text.
std::size_t code_points(std::string_view utf8);

}  // namespace json_text
}  // namespace kestrova
