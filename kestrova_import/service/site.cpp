/*
 * Decides whether a site profile is acceptable and keeps it as a small JSON file. Saving and
 * loading both pass through validate_site_profile, so a profile that breaks the rules for id, name
 * or origin is neither written nor returned. Loading checks the JSON form, the schema and the set
 * of members before it looks at the values themselves. Apart from one compiled pattern the
 * functions share no state, and they can be called in any order.
 */
#include "service/site.h"

#include <regex>

#include "base/ascii.h"
#include "base/failure.h"
#include "platform/files.h"
#include "platform/private_files.h"

namespace kestrova {

namespace {

// A valid id has at most 69 bytes and a name at most 200 code points, which is 800 bytes of UTF-8,
// so an ordinary profile stays far below this.
constexpr std::uintmax_t SITE_FILE_LIMIT = 16384;

// The pattern has no anchors, so it must be used with regex_match, which makes the whole string
// fit. An id is 7 to 69 characters long: "site_ab" passes, "site_a" is one short.
const std::regex& site_id_pattern() {
    static const std::regex pattern("site_[a-z0-9][a-z0-9_-]{1,63}");
    return pattern;
}

// Decodes one code point of well-formed UTF-8 at `i` and advances past it.
char32_t next_code_point(std::string_view text, std::size_t& i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte alone decides the length, and the bytes after it are read without a bounds
    // check, so callers must have run valid_utf8 first. For E3 80 80 the lead gives two extra
    // bytes and the value 3; then 3 << 6 is 0xC0, 0xC0 << 6 is 0x3000, and `i` moves on by 3.
    int extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
    char32_t value = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
    for (int k = 0; k < extra; ++k) value = (value << 6) | (static_cast<unsigned char>(text[i + 1 + k]) & 0x3F);
    i += 1 + static_cast<std::size_t>(extra);
    return value;
}

// Unicode white space, including the ideographic space that Japanese input produces.
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// A name needs at least one character that is not white space, and the loop stops at the first.
// The limit counts code points, so 200 kanji of three bytes each still pass.
bool valid_site_name(std::string_view name) {
    if (name.empty() || !json_text::valid_utf8(name) || json_text::code_points(name) > 200) return false;
    for (std::size_t i = 0; i < name.size();)
        if (!is_space(next_code_point(name, i))) return true;
    return false;
}

}  // namespace

std::string sentence(SiteFailure code, const FailureDetails&) {
    switch (code) {
        case SiteFailure::profile: return "事業所の情報を読み込めません。もう一度ログインしてください。";
        case SiteFailure::origin: return "Kestrovaへの接続先を確認できません。アプリを更新してください。";
        case SiteFailure::load: return "保存した事業所の情報を読み込めません。もう一度ログインしてください。";
    }
    return sentence(CommonFailure::unexpected);
}

bool allowed_api_origin(std::string_view origin) {
    const std::string domain = build::SERVICE_DOMAIN;
    // Whole strings are compared, so a trailing slash, a port or a path makes a production origin
    // fail.
    if (origin == "https://" + domain || origin == "https://www." + domain) return true;
    // Development: plain HTTP to a loopback address with an explicit port, nothing after it.
    for (std::string_view host : {"http://127.0.0.1:", "http://localhost:"}) {
        if (!origin.starts_with(host)) continue;
        std::string_view port = origin.substr(host.size());
        // Five digits at most keep stoi within range: 99999 gets past this test and fails the
        // bound below.
        if (port.size() > 5 || !ascii::digits(port))
            return false;
        const int value = std::stoi(std::string(port));
        return value > 0 && value <= 65535;
    }
    return false;
}

// The first rule broken decides the code, so a profile with both a bad name and a bad origin
// reports `profile`.
SiteProfile validate_site_profile(const SiteProfile& profile) {
    if (!std::regex_match(profile.site_id, site_id_pattern())) throw ImportFailure(SiteFailure::profile);
    if (!valid_site_name(profile.site_name)) throw ImportFailure(SiteFailure::profile);
    if (!allowed_api_origin(profile.api_base_url)) throw ImportFailure(SiteFailure::origin);
    return profile;
}

void save_site_profile(const SiteProfile& profile, const std::filesystem::path& path) {
    // Runs before anything is built, so an invalid profile leaves an existing file untouched.
    validate_site_profile(profile);
    Json value = Json::object();
    value["schema"] = SITE_SCHEMA;
    value["site_id"] = profile.site_id;
    value["site_name"] = profile.site_name;
    value["api_base_url"] = profile.api_base_url;
    platform::write_private_json(path, value);
}

SiteProfile load_site_profile(const std::filesystem::path& path) {
    auto text = platform::read_small_file(path, SITE_FILE_LIMIT);
    if (!text) throw ImportFailure(SiteFailure::load);
    Json value;
    try {
        value = json_text::parse(*text);
    } catch (const Json::exception&) {
        throw ImportFailure(SiteFailure::load);
    }
    if (!value.is_object()) throw ImportFailure(SiteFailure::load);
    auto schema = value.find("schema");
    if (schema == value.end() || !schema->is_string() || schema->get_ref<const std::string&>() != SITE_SCHEMA)
        throw ImportFailure(SiteFailure::load);
    // With the schema gone, the loop below has to allow only the profile's own members; any other
    // key makes the file unreadable.
    value.erase("schema");
    for (const auto& [key, member] : value.items())
        if (key != "site_id" && key != "site_name" && key != "api_base_url") throw ImportFailure(SiteFailure::load);
    if (!value.contains("site_id") || !value.contains("site_name")) throw ImportFailure(SiteFailure::load);

    SiteProfile profile;
    const Json& site_id = value["site_id"];
    if (!site_id.is_string()) throw ImportFailure(SiteFailure::load);
    profile.site_id = site_id.get<std::string>();
    const Json& site_name = value["site_name"];
    // A name of the wrong type is an invalid profile rather than an unreadable file.
    if (!site_name.is_string()) throw ImportFailure(SiteFailure::profile);
    profile.site_name = site_name.get<std::string>();
    // The origin may be left out of the file; the profile then keeps DEFAULT_API_ORIGIN from its
    // initializer.
    if (auto origin = value.find("api_base_url"); origin != value.end()) {
        if (!origin->is_string()) throw ImportFailure(SiteFailure::load);
        profile.api_base_url = origin->get<std::string>();
    }
    // Values of the right type can still break the rules, so loading may also fail with `profile`
    // or `origin`, not just `load`.
    return validate_site_profile(profile);
}

}  // namespace kestrova
