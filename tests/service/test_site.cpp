/*
 * Exercises how a site profile is checked, written to disk and read back. The tables start from
 * one good value and change it per row, so an unexpected result points at that change. Each row
 * names the failure it expects or none, and code_of turns the thrown failure into that form.
 * Saving and loading are held to the same field rules as direct validation, and loading adds rules
 * on the file itself: its size, type, encoding and keys. File tests work in a TempDir of their
 * own, so they share no state and can run in any order.
 */
#include "service/site.h"

#include <gtest/gtest.h>

#include "kestrova_build_settings.h"
#include "platform/platform.h"
#include "test_support.h"

using namespace kestrova;
using namespace kestrova::test;

namespace {

// The origin rows are built from this setting, so they follow the build's domain instead of naming
// a fixed host.
const std::string DOMAIN = build::SERVICE_DOMAIN;

// Valid in every field. A row that breaks one field can therefore fail only for that field.
SiteProfile good_profile() { return SiteProfile{"site_tokyo-1", "東京第一工場", std::string(DEFAULT_API_ORIGIN)}; }

// Repeats a whole string, which std::string(n, c) cannot do for a character of several bytes. "工"
// takes three bytes in UTF-8, so 200 copies make 600 bytes.
std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}


}  // namespace

TEST(Site, DefaultOriginComesFromTheBuildSetting) {
    EXPECT_EQ(DEFAULT_API_ORIGIN, "https://www." + DOMAIN);
    // A default-constructed profile already carries the production origin; only the id and name
    // have to be filled in.
    EXPECT_EQ(SiteProfile{}.api_base_url, DEFAULT_API_ORIGIN);
}

TEST(Site, ValidateSiteProfile) {
    struct Case {
        std::string label;
        std::function<void(SiteProfile&)> change;
        std::optional<SiteFailure> failure;  // absent: valid
    };
    const SiteFailure bad_profile = SiteFailure::profile;
    const SiteFailure bad_origin = SiteFailure::origin;
    const std::vector<Case> cases = {
        {"good", [](SiteProfile&) {}, std::nullopt},
        {"shortest id", [](SiteProfile& p) { p.site_id = "site_ab"; }, std::nullopt},
        {"longest id (69)", [](SiteProfile& p) { p.site_id = "site_" + std::string(64, 'a'); }, std::nullopt},
        {"id too long (70)", [](SiteProfile& p) { p.site_id = "site_" + std::string(65, 'a'); }, bad_profile},
        {"id with one character after the prefix", [](SiteProfile& p) { p.site_id = "site_a"; }, bad_profile},
        {"id without prefix", [](SiteProfile& p) { p.site_id = "tokyo_1"; }, bad_profile},
        {"id upper case", [](SiteProfile& p) { p.site_id = "site_Tokyo"; }, bad_profile},
        {"id starting with a dash", [](SiteProfile& p) { p.site_id = "site_-ab"; }, bad_profile},
        {"name of 200 characters", [](SiteProfile& p) { p.site_name = repeat("工", 200); }, std::nullopt},
        {"name of 201 characters", [](SiteProfile& p) { p.site_name = repeat("工", 201); }, bad_profile},
        {"name empty", [](SiteProfile& p) { p.site_name = ""; }, bad_profile},
        {"name of spaces", [](SiteProfile& p) { p.site_name = " \t "; }, bad_profile},
        {"name of ideographic spaces", [](SiteProfile& p) { p.site_name = "\u3000\u3000"; }, bad_profile},
        {"name padded with spaces", [](SiteProfile& p) { p.site_name = " 本社 "; }, std::nullopt},
        {"name not UTF-8", [](SiteProfile& p) { p.site_name = "\xC3\x28"; }, bad_profile},
        {"production without www", [&](SiteProfile& p) { p.api_base_url = "https://" + DOMAIN; }, std::nullopt},
        {"production with trailing slash", [&](SiteProfile& p) { p.api_base_url = "https://www." + DOMAIN + "/"; },
         bad_origin},
        {"production with port", [&](SiteProfile& p) { p.api_base_url = "https://www." + DOMAIN + ":443"; }, bad_origin},
        {"production with path", [&](SiteProfile& p) { p.api_base_url = "https://www." + DOMAIN + "/api"; }, bad_origin},
        {"production over http", [&](SiteProfile& p) { p.api_base_url = "http://www." + DOMAIN; }, bad_origin},
        {"look-alike host", [&](SiteProfile& p) { p.api_base_url = "https://www." + DOMAIN + ".example.com"; },
         bad_origin},
        {"other subdomain", [&](SiteProfile& p) { p.api_base_url = "https://api." + DOMAIN; }, bad_origin},
        {"development on 127.0.0.1", [](SiteProfile& p) { p.api_base_url = "http://127.0.0.1:8080"; }, std::nullopt},
        {"development on localhost", [](SiteProfile& p) { p.api_base_url = "http://localhost:5000"; }, std::nullopt},
        {"development without port", [](SiteProfile& p) { p.api_base_url = "http://localhost"; }, bad_origin},
        {"development with empty port", [](SiteProfile& p) { p.api_base_url = "http://localhost:"; }, bad_origin},
        {"development with path", [](SiteProfile& p) { p.api_base_url = "http://127.0.0.1:8080/api"; }, bad_origin},
        {"development with slash", [](SiteProfile& p) { p.api_base_url = "http://127.0.0.1:8080/"; }, bad_origin},
        {"development on port 0", [](SiteProfile& p) { p.api_base_url = "http://127.0.0.1:0"; }, bad_origin},
        {"development beyond the last port", [](SiteProfile& p) { p.api_base_url = "http://127.0.0.1:65536"; }, bad_origin},
        {"development on another loopback", [](SiteProfile& p) { p.api_base_url = "http://127.0.0.2:8080"; }, bad_origin},
        {"development over https", [](SiteProfile& p) { p.api_base_url = "https://127.0.0.1:8080"; }, bad_origin},
        {"other loopback address", [](SiteProfile& p) { p.api_base_url = "http://127.0.0.2:8080"; }, bad_origin},
        {"remote host with port", [](SiteProfile& p) { p.api_base_url = "http://example.com:8080"; }, bad_origin},
        {"empty origin", [](SiteProfile& p) { p.api_base_url = ""; }, bad_origin},
        {"bad id wins over bad origin", [](SiteProfile& p) { p.site_id = "x"; p.api_base_url = ""; }, bad_profile},
    };
    for (const auto& c : cases) {
        // A fresh copy for each row keeps one row's change out of the next.
        SiteProfile p = good_profile();
        c.change(p);
        // The inner comparison runs only when validation returns, and requires the profile back
        // unchanged. The name " 本社 " must therefore keep its padding: validation accepts or
        // refuses but does not trim.
        EXPECT_EQ(code_of<SiteFailure>([&] { EXPECT_EQ(validate_site_profile(p), p); }), c.failure) << c.label;
    }
}

TEST(Site, SaveAndLoadRoundTrip) {
    TempDir dir;
    SiteProfile p = good_profile();
    // Differs from the default origin, so a load that dropped the stored value and filled in the
    // default would not compare equal below.
    p.api_base_url = "http://127.0.0.1:18080";
    save_site_profile(p, dir / "site.json");
    // Compares the exact bytes: key order, two-space indent, Japanese text left unescaped and a
    // final newline. A change to the JSON writer shows up here even if the file still loads.
    EXPECT_EQ(read_file(dir / "site.json"),
              "{\n  \"schema\": \"kestrova.desktop-site.v1\",\n  \"site_id\": \"site_tokyo-1\",\n"
              "  \"site_name\": \"東京第一工場\",\n  \"api_base_url\": \"http://127.0.0.1:18080\"\n}\n");
    // Only the owner may read or write the file.
    EXPECT_EQ(mode_of(dir / "site.json"), 0600u);
    EXPECT_EQ(load_site_profile(dir / "site.json"), p);

    // Saving validates before it touches the disk, so a refused profile leaves no file behind, not
    // even an empty one.
    SiteProfile bad = p;
    bad.site_name = "";
    EXPECT_EQ(code_of<SiteFailure>([&] { save_site_profile(bad, dir / "other.json"); }), SiteFailure::profile);
    EXPECT_FALSE(fs::exists(dir / "other.json"));
}

// The failure tells what went wrong. Problems with the file or its shape give load, while a
// well-formed file with a refused value gives profile or origin, as validation would. The two text
// fields differ when they hold a number: site_id gives load, site_name gives profile.
TEST(Site, LoadSiteProfile) {
    struct Case {
        std::string label;
        // Puts whatever the row needs at the given path. The "missing" row does nothing, so the
        // path stays absent.
        std::function<void(const fs::path&)> write;
        std::optional<SiteFailure> failure;  // absent: loads
    };
    // The returned writer holds its own copy of the value. It runs later, in the loop, when the
    // local value built by the helper below is already gone.
    auto json = [](const Json& v) { return [v](const fs::path& p) { write_file(p, json_text::pretty(v)); }; };
    const Json good = {{"schema", "kestrova.desktop-site.v1"}, {"site_id", "site_tokyo-1"},
                       {"site_name", "東京第一工場"}, {"api_base_url", "http://localhost:9000"}};
    // Edits a copy of the good value, so the rows stay independent of each other.
    auto with = [&](const std::function<void(Json&)>& change) {
        Json v = good;
        change(v);
        return json(v);
    };
    const SiteFailure load = SiteFailure::load;
    const std::vector<Case> cases = {
        {"good", json(good), std::nullopt},
        {"without api_base_url", with([](Json& v) { v.erase("api_base_url"); }), std::nullopt},
        {"keys in another order", json(Json{{"site_name", "東京第一工場"}, {"site_id", "site_tokyo-1"},
                                            {"schema", "kestrova.desktop-site.v1"}}), std::nullopt},
        {"exactly 16,384 bytes", [&](const fs::path& p) {
             // Spaces after the closing brace are still valid JSON, so only the byte count
             // separates this row from the next. The limit itself is allowed.
             std::string t = json_text::pretty(good); write_file(p, t + std::string(16384 - t.size(), ' ')); }, std::nullopt},
        {"one byte over 16,384", [&](const fs::path& p) {
             // The text is as valid as in the row above but one byte longer, so the size check
             // alone must refuse it.
             std::string t = json_text::pretty(good); write_file(p, t + std::string(16385 - t.size(), ' ')); }, load},
        {"extra key", with([](Json& v) { v["token"] = "x"; }), load},
        {"without schema", with([](Json& v) { v.erase("schema"); }), load},
        {"other schema", with([](Json& v) { v["schema"] = "kestrova.desktop-site.v2"; }), load},
        {"without site_name", with([](Json& v) { v.erase("site_name"); }), load},
        {"without site_id", with([](Json& v) { v.erase("site_id"); }), load},
        {"site_id not text", with([](Json& v) { v["site_id"] = 12; }), load},
        {"api_base_url not text", with([](Json& v) { v["api_base_url"] = nullptr; }), load},
        {"site_name not text", with([](Json& v) { v["site_name"] = 12; }), SiteFailure::profile},
        {"bad site id", with([](Json& v) { v["site_id"] = "tokyo"; }), SiteFailure::profile},
        {"bad origin", with([](Json& v) { v["api_base_url"] = "https://example.com"; }), SiteFailure::origin},
        {"not an object", json(Json::array({good})), load},
        {"not JSON", [](const fs::path& p) { write_file(p, "{\"schema\": "); }, load},
        {"not UTF-8", [](const fs::path& p) {
             // 0xC3 opens a two-byte UTF-8 sequence and 0x28 cannot continue it. The required keys
             // are all present, so the encoding is the only fault.
             write_file(p, "{\"schema\":\"kestrova.desktop-site.v1\",\"site_id\":\"site_ab\",\"site_name\":\"\xC3\x28\"}"); },
         load},
        {"missing", [](const fs::path&) {}, load},
        {"a folder", [](const fs::path& p) { fs::create_directory(p); }, load},
        {"a link", [&](const fs::path& p) {
             // The link leads to a good profile, so the refusal comes from the link itself and not
             // from what it points to.
             write_file(p.parent_path() / "real.json", json_text::pretty(good));
             fs::create_symlink(p.parent_path() / "real.json", p); }, load},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path path = dir / "site.json";
        c.write(path);
        // Stays empty when loading throws. The checks below then skip a row that failed
        // unexpectedly instead of reading an empty optional.
        std::optional<SiteProfile> loaded;
        EXPECT_EQ(code_of<SiteFailure>([&] { loaded = load_site_profile(path); }), c.failure) << c.label;
        if (!c.failure && loaded) {
            // Every row that loads was written with this id and name, whatever its key order or
            // padding.
            EXPECT_EQ(loaded->site_id, "site_tokyo-1") << c.label;
            EXPECT_EQ(loaded->site_name, "東京第一工場") << c.label;
        }
    }
    TempDir dir;
    // Without api_base_url the profile takes the default origin. The table only shows that such a
    // file loads; this shows which value it gets.
    json(Json{{"schema", "kestrova.desktop-site.v1"}, {"site_id", "site_ab"}, {"site_name", "本社"}})(dir / "s.json");
    EXPECT_EQ(load_site_profile(dir / "s.json").api_base_url, DEFAULT_API_ORIGIN);
}

// Users see these sentences, so the exact wording is fixed here and a rewording has to be made in
// both places.
TEST(Site, FailureSentences) {
    EXPECT_EQ(sentence(SiteFailure::profile), "事業所の情報を読み込めません。もう一度ログインしてください。");
    EXPECT_EQ(sentence(SiteFailure::origin), "Kestrovaへの接続先を確認できません。アプリを更新してください。");
    EXPECT_EQ(sentence(SiteFailure::load), "保存した事業所の情報を読み込めません。もう一度ログインしてください。");
}
