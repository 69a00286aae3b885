#include "service/site.h"

#include <regex>
#include <system_error>

#include "base/ascii.h"
#include "base/crypto.h"
#include "base/failure.h"
#include "platform/files.h"
#include "platform/secrets.h"
#include "platform/system.h"

namespace kestrova {

namespace {

constexpr std::uintmax_t SITE_FILE_LIMIT = 16384;

const std::regex& site_id_pattern() {
    static const std::regex pattern("site_[a-z0-9][a-z0-9_-]{1,63}");
    return pattern;
}

// Decodes one code point of well-formed UTF-8 at `i` and advances past it.
char32_t next_code_point(std::string_view text, std::size_t& i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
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

bool valid_site_name(std::string_view name) {
    if (name.empty() || !json_text::valid_utf8(name) || json_text::code_points(name) > 200) return false;
    for (std::size_t i = 0; i < name.size();)
        if (!is_space(next_code_point(name, i))) return true;
    return false;
}

// macOS ships /var and /tmp as links into /private; those are part of the system, not a trap.
bool accepted_system_link(const std::filesystem::path& path) {
    if (!platform::macos()) return false;
    if (path != "/var" && path != "/tmp") return false;
    std::error_code ec;
    auto resolved = std::filesystem::canonical(path, ec);
    return !ec && resolved == std::filesystem::path("/private") / path.relative_path();
}

// 32 lower-case hex digits of a random (version 4) UUID.
std::string uuid4_hex() {
    std::string bytes = crypto::random_bytes(16);
    bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0F) | 0x40);
    bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3F) | 0x80);
    return crypto::hex(bytes);
}

// Creates `directory` owner-only when missing; missing ancestors get ordinary permissions.
void ensure_private_parent(const std::filesystem::path& directory) {
    std::error_code ec;
    if (std::filesystem::is_directory(std::filesystem::symlink_status(directory, ec))) return;
    auto above = directory.parent_path();
    if (!above.empty() && above != directory) std::filesystem::create_directories(above);
    platform::create_private_directory(directory);
}

}  // namespace

bool allowed_api_origin(std::string_view origin) {
    const std::string domain = build::SERVICE_DOMAIN;
    if (origin == "https://" + domain || origin == "https://www." + domain) return true;
    // Development: plain HTTP to a loopback address with an explicit port, nothing after it.
    for (std::string_view host : {"http://127.0.0.1:", "http://localhost:"}) {
        if (!origin.starts_with(host)) continue;
        std::string_view port = origin.substr(host.size());
        if (port.size() > 5 || !ascii::digits(port))
            return false;
        const int value = std::stoi(std::string(port));
        return value > 0 && value <= 65535;
    }
    return false;
}

SiteProfile validate_site_profile(const SiteProfile& profile) {
    if (!std::regex_match(profile.site_id, site_id_pattern())) throw ImportFailure(MSG_SITE_PROFILE);
    if (!valid_site_name(profile.site_name)) throw ImportFailure(MSG_SITE_PROFILE);
    if (!allowed_api_origin(profile.api_base_url)) throw ImportFailure(MSG_SITE_ORIGIN);
    return profile;
}

bool has_unsafe_link(const std::filesystem::path& path) {
    const auto absolute = std::filesystem::absolute(path);
    std::filesystem::path current;
    for (const auto& part : absolute) {
        if (part.empty()) continue;  // a trailing separator
        current /= part;
        if (platform::is_link(current) && !accepted_system_link(current)) return true;
    }
    return false;
}

std::optional<std::string> read_secret_file(const std::filesystem::path& path, std::size_t limit,
                                            const char* unusable) {
    platform::keep_secrets_out_of_dumps();
    platform::File file;
    try {
        file = platform::File::open_read(path);
    } catch (const std::system_error& e) {
        if (e.code() == std::errc::no_such_file_or_directory) return std::nullopt;
        throw ImportFailure(unusable);
    }
    // Narrowed through the open file, so the file read is the one made private.
    if (!file.restrict_to_owner()) throw ImportFailure(unusable);
    std::string bytes(limit, '\0');
    try {
        bytes.resize(file.read_full(bytes.data(), bytes.size()));
    } catch (const std::system_error&) {
        platform::wipe(bytes);
        throw ImportFailure(unusable);
    }
    return bytes;
}

void write_private_json(const std::filesystem::path& path, const Json& value) {
    write_private_text(path, json_text::pretty(value) + "\n");
}

void write_private_text(const std::filesystem::path& path, std::string_view text) {
    namespace fs = std::filesystem;
    if (has_unsafe_link(path)) throw ImportFailure(MSG_PRIVATE_PATH);
    const fs::path target = fs::absolute(path);
    const fs::path directory = target.parent_path();
    ensure_private_parent(directory);
    replace_file(target, text);
}

void replace_file(const std::filesystem::path& target, std::string_view text) {
    namespace fs = std::filesystem;
    const fs::path directory = target.parent_path();
    const fs::path temporary = directory / ("." + platform::utf8_of(target.filename()) + "-" + uuid4_hex());
    bool created = false;
    bool renamed = false;
    try {
        platform::File file = platform::File::create_exclusive_private(temporary);
        created = true;
        file.write_all(text);
        file.sync();
        file.close();
        platform::atomic_replace(temporary, target);
        renamed = true;
        platform::sync_directory(directory);
    } catch (...) {
        if (created && !renamed) {
            std::error_code ec;
            fs::remove(temporary, ec);
        }
        throw;
    }
}

void save_site_profile(const SiteProfile& profile, const std::filesystem::path& path) {
    validate_site_profile(profile);
    Json value = Json::object();
    value["schema"] = SITE_SCHEMA;
    value["site_id"] = profile.site_id;
    value["site_name"] = profile.site_name;
    value["api_base_url"] = profile.api_base_url;
    write_private_json(path, value);
}

SiteProfile load_site_profile(const std::filesystem::path& path) {
    auto text = platform::read_small_file(path, SITE_FILE_LIMIT);
    if (!text) throw ImportFailure(MSG_SITE_LOAD);
    Json value;
    try {
        value = json_text::parse(*text);
    } catch (const Json::exception&) {
        throw ImportFailure(MSG_SITE_LOAD);
    }
    if (!value.is_object()) throw ImportFailure(MSG_SITE_LOAD);
    auto schema = value.find("schema");
    if (schema == value.end() || !schema->is_string() || schema->get_ref<const std::string&>() != SITE_SCHEMA)
        throw ImportFailure(MSG_SITE_LOAD);
    value.erase("schema");
    for (const auto& [key, member] : value.items())
        if (key != "site_id" && key != "site_name" && key != "api_base_url") throw ImportFailure(MSG_SITE_LOAD);
    if (!value.contains("site_id") || !value.contains("site_name")) throw ImportFailure(MSG_SITE_LOAD);

    SiteProfile profile;
    const Json& site_id = value["site_id"];
    if (!site_id.is_string()) throw ImportFailure(MSG_SITE_LOAD);
    profile.site_id = site_id.get<std::string>();
    const Json& site_name = value["site_name"];
    // A name of the wrong type is an invalid profile rather than an unreadable file.
    if (!site_name.is_string()) throw ImportFailure(MSG_SITE_PROFILE);
    profile.site_name = site_name.get<std::string>();
    if (auto origin = value.find("api_base_url"); origin != value.end()) {
        if (!origin->is_string()) throw ImportFailure(MSG_SITE_LOAD);
        profile.api_base_url = origin->get<std::string>();
    }
    return validate_site_profile(profile);
}

}  // namespace kestrova
