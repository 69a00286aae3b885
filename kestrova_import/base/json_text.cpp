#include "base/json_text.h"

#include <algorithm>
#include <vector>

namespace kestrova::json_text {

namespace {

void write_scalar(const Json& value, bool ensure_ascii, std::string& out) {
    // nlohmann writes strings with exactly the escapes we need ("\\u" with lowercase
    // hex for other control characters) and numbers in the shortest round-trip form.
    out += value.dump(-1, ' ', ensure_ascii, Json::error_handler_t::strict);
}

void newline(const Style& style, int depth, std::string& out) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(style.indent * depth), ' ');
}

void write(const Json& value, const Style& style, int depth, std::string& out) {
    const bool pretty = style.indent >= 0;
    if (value.is_object()) {
        if (value.empty()) {
            out += "{}";
            return;
        }
        std::vector<const Json::object_t::value_type*> members;
        members.reserve(value.size());
        for (const auto& member : value.get_ref<const Json::object_t&>()) members.push_back(&member);
        if (style.sort_keys)
            std::sort(members.begin(), members.end(),
                      [](auto* a, auto* b) { return a->first < b->first; });
        out.push_back('{');
        bool first = true;
        for (const auto* member : members) {
            if (!first) out += style.item_separator;
            first = false;
            if (pretty) newline(style, depth + 1, out);
            write_scalar(Json(member->first), style.ensure_ascii, out);
            out += style.key_separator;
            write(member->second, style, depth + 1, out);
        }
        if (pretty) newline(style, depth, out);
        out.push_back('}');
    } else if (value.is_array()) {
        if (value.empty()) {
            out += "[]";
            return;
        }
        out.push_back('[');
        bool first = true;
        for (const auto& element : value) {
            if (!first) out += style.item_separator;
            first = false;
            if (pretty) newline(style, depth + 1, out);
            write(element, style, depth + 1, out);
        }
        if (pretty) newline(style, depth, out);
        out.push_back(']');
    } else {
        write_scalar(value, style.ensure_ascii, out);
    }
}

}  // namespace

std::string dump(const Json& value, const Style& style) {
    std::string out;
    write(value, style, 0, out);
    return out;
}

std::string canonical(const Json& value) { return dump(value, Style{}); }

std::string pretty(const Json& value) {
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

Json parse(std::string_view text) { return Json::parse(text.begin(), text.end()); }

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
        if (cp < minimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += static_cast<std::size_t>(extra) + 1;
    }
    return true;
}

std::size_t code_points(std::string_view utf8) {
    return static_cast<std::size_t>(std::count_if(utf8.begin(), utf8.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

}  // namespace kestrova::json_text
