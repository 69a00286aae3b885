/*
 * Writes JSON values as text in a few fixed styles and parses JSON text under limits. The named
 * writers only choose a Style; dump hands it to write, which walks the value with a stack of
 * Frames that open pushes and write pops. Both parsers go through parse_limited, where
 * LimitedParser checks depth and, for parse_exact, integers before it passes events on to
 * nlohmann's DOM builder. The remaining helpers look up string members and check or count UTF-8.
 */
#include "base/json_text.h"

#include <algorithm>
#include <string>
#include <vector>

namespace kestrova::json_text {

namespace {

// Strict error handling throws on invalid UTF-8 in a string instead of replacing or dropping
// bytes.
void write_scalar(const Json& value, bool ensure_ascii, std::string& out) {
    // nlohmann writes strings with exactly the escapes we need ("\\u" with lowercase
    // hex for other control characters) and numbers in the shortest round-trip form.
    out += value.dump(-1, ' ', ensure_ascii, Json::error_handler_t::strict);
}

void newline(const Style& style, int depth, std::string& out) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(style.indent * depth), ' ');
}

// A container being written: its members (objects) and the next one to write.
struct Frame {
    // Frames point into the value being written and copy nothing, so it must stay unchanged until
    // write returns.
    const Json* value;
    std::vector<const Json::object_t::value_type*> members;  // objects only, in writing order
    std::size_t next = 0;
};

// Opens a non-empty container on the stack, or writes anything else whole.
void open(const Json& value, const Style& style, std::vector<Frame>& stack, std::string& out) {
    if (value.is_object() && !value.empty()) {
        Frame frame{&value, {}, 0};
        frame.members.reserve(value.size());
        for (const auto& member : value.get_ref<const Json::object_t&>()) frame.members.push_back(&member);
        // Each object is sorted as it is opened, which is how the order reaches every level. Only
        // the pointers move; names compare byte by byte.
        if (style.sort_keys)
            std::sort(frame.members.begin(), frame.members.end(),
                      [](auto* a, auto* b) { return a->first < b->first; });
        out.push_back('{');
        stack.push_back(std::move(frame));
    } else if (value.is_array() && !value.empty()) {
        out.push_back('[');
        stack.push_back(Frame{&value, {}, 0});
    } else if (value.is_object()) {
        // Empty containers never reach the stack, so they stay {} and [] even with indentation.
        out += "{}";
    } else if (value.is_array()) {
        out += "[]";
    } else {
        write_scalar(value, style.ensure_ascii, out);
    }
}

// Each turn writes one member or closes one container. For {"a":[1,2]} with indent 2, the object's
// frame writes the key at depth 1 and opens the array, whose frame writes 1 and 2 at depth 2,
// after four spaces; the array's closing bracket goes back to two.
void write(const Json& value, const Style& style, std::string& out) {
    const bool pretty = style.indent >= 0;
    std::vector<Frame> stack;
    open(value, style, stack, out);
    while (!stack.empty()) {
        Frame& top = stack.back();
        const int depth = static_cast<int>(stack.size());  // the depth of top's members
        const bool object = top.value->is_object();
        const std::size_t count = object ? top.members.size() : top.value->size();
        if (top.next == count) {
            if (pretty) newline(style, depth - 1, out);
            out.push_back(object ? '}' : ']');
            stack.pop_back();
            continue;
        }
        // Written before every item but the first, so nothing trails the last.
        if (top.next > 0) out += style.item_separator;
        if (pretty) newline(style, depth, out);
        const Json* child;
        if (object) {
            const auto* member = top.members[top.next];
            write_scalar(Json(member->first), style.ensure_ascii, out);
            out += style.key_separator;
            child = &member->second;
        } else {
            child = &top.value->get_ref<const Json::array_t&>()[top.next];
        }
        // Advanced first, because open may push a frame and so invalidate top.
        ++top.next;
        open(*child, style, stack, out);  // may move the stack: `top` is not used after this
    }
}

// Builds the value as nlohmann's own parser does, refusing nesting beyond MAX_DEPTH (and,
// when asked, integers beyond 64 bits) before anything deeper is built.
class LimitedParser {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    LimitedParser(Json& result, bool exact_integers) : dom_(result), exact_integers_(exact_integers) {}

    bool null() { return dom_.null(); }
    bool boolean(bool value) { return dom_.boolean(value); }
    bool number_integer(number_integer_t value) { return dom_.number_integer(value); }
    bool number_unsigned(number_unsigned_t value) { return dom_.number_unsigned(value); }
    // The text of an integer has no point or exponent: with exact_integers_, 18446744073709551616
    // is refused, whereas 1.5 and 1e3 pass as floats.
    bool number_float(number_float_t value, const string_t& text) {
        // nlohmann reads an integer that does not fit 64 bits as a float.
        if (exact_integers_ && text.find_first_of(".eE") == string_t::npos)
            throw Json::out_of_range::create(406, "integer beyond 64 bits: " + text, nullptr);
        return dom_.number_float(value, text);
    }
    bool string(string_t& value) { return dom_.string(value); }
    bool binary(binary_t& value) { return dom_.binary(value); }
    bool start_object(std::size_t size) {
        enter();
        return dom_.start_object(size);
    }
    bool key(string_t& value) { return dom_.key(value); }
    // The depth falls at each end, so it counts only the containers still open and siblings do not
    // add up.
    bool end_object() {
        --depth_;
        return dom_.end_object();
    }
    bool start_array(std::size_t size) {
        enter();
        return dom_.start_array(size);
    }
    bool end_array() {
        --depth_;
        return dom_.end_array();
    }
    template <class Exception>
    bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
        return dom_.parse_error(position, token, error);
    }

private:
    void enter() {
        // Thrown before the DOM builder sees the container: 64 nested levels pass, the 65th does
        // not.
        if (++depth_ > MAX_DEPTH)
            throw Json::out_of_range::create(407, "nesting beyond " + std::to_string(MAX_DEPTH) + " levels", nullptr);
    }

    nlohmann::detail::json_sax_dom_parser<Json> dom_;
    bool exact_integers_;
    std::size_t depth_ = 0;
};

Json parse_limited(std::string_view text, bool exact_integers) {
    Json result;
    LimitedParser parser(result, exact_integers);
    // The last argument refuses anything but white space after the value. A syntax fault throws
    // out of dom_, so the returned bool is not needed.
    Json::sax_parse(text.begin(), text.end(), &parser, nlohmann::detail::input_format_t::json, true);
    return result;
}

}  // namespace

std::string dump(const Json& value, const Style& style) {
    std::string out;
    write(value, style, out);
    return out;
}

std::string canonical(const Json& value) { return dump(value, Style{}); }

std::string pretty(const Json& value) {
    // No space after the comma, since a line break follows it.
    return dump(value, Style{.indent = 2, .item_separator = ",", .key_separator = ": "});
}

std::string sorted_compact_ascii(const Json& value) {
    return dump(value, Style{.sort_keys = true, .ensure_ascii = true});
}

std::string sorted_pretty(const Json& value) {
    return dump(value, Style{.indent = 2, .item_separator = ",", .key_separator = ": ", .sort_keys = true});
}

std::string one_line(const Json& value) {
    return dump(value, Style{.item_separator = ", ", .key_separator = ": "});
}

Json parse(std::string_view text) { return parse_limited(text, false); }

Json parse_exact(std::string_view text) { return parse_limited(text, true); }

// The pointer refers into object and is valid only while that member lives unchanged. A value that
// is no object gives null before find is called.
const std::string* string_member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

bool string_member_is(const Json& object, std::string_view key, std::string_view expected) {
    const std::string* text = string_member(object, key);
    return text && *text == expected;
}

bool valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        int extra;
        std::uint32_t cp;
        // The lead byte's high bits give the number of continuation bytes, and its low bits start
        // the code point. For 0xE2 0x82 0xAC, extra is 2 and cp goes from 0x2 to 0x82 to 0x20AC.
        if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        for (int k = 1; k <= extra; ++k) {
            if (i + static_cast<std::size_t>(k) >= n) return false;
            unsigned char d = static_cast<unsigned char>(bytes[i + static_cast<std::size_t>(k)]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        static constexpr std::uint32_t minimum[] = {0, 0x80, 0x800, 0x10000};
        // minimum is indexed by extra and catches overlong forms: 0xC0 0x80 decodes to 0, which is
        // below 0x80. The other tests refuse values past U+10FFFF and surrogates.
        if (cp < minimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += static_cast<std::size_t>(extra) + 1;
    }
    return true;
}

// Counts the bytes that are not continuation bytes (10xxxxxx), as each code point has exactly one:
// the three bytes of U+20AC count as 1.
std::size_t code_points(std::string_view utf8) {
    return static_cast<std::size_t>(std::count_if(utf8.begin(), utf8.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

}  // namespace kestrova::json_text
