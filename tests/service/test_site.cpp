#include "service/site.h"

#include <cerrno>
#include <regex>

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "kestrova_build_settings.h"
#include "platform/platform.h"
#include "test_support.h"

using namespace kestrova;
using namespace kestrova::test;

namespace {

const std::string DOMAIN = build::SERVICE_DOMAIN;

SiteProfile good_profile() { return SiteProfile{"site_tokyo-1", "東京第一工場", std::string(DEFAULT_API_ORIGIN)}; }

std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}


}  // namespace

TEST(Site, DefaultOriginComesFromTheBuildSetting) {
    EXPECT_EQ(DEFAULT_API_ORIGIN, "https://www." + DOMAIN);
    EXPECT_EQ(SiteProfile{}.api_base_url, DEFAULT_API_ORIGIN);
}

TEST(Site, ValidateSiteProfile) {
    struct Case {
        std::string label;
        std::function<void(SiteProfile&)> change;
        std::string message;  // empty: valid
    };
    const std::string bad_profile = MSG_SITE_PROFILE;
    const std::string bad_origin = MSG_SITE_ORIGIN;
    const std::vector<Case> cases = {
        {"good", [](SiteProfile&) {}, ""},
        {"shortest id", [](SiteProfile& p) { p.site_id = "site_ab"; }, ""},
        {"longest id (69)", [](SiteProfile& p) { p.site_id = "site_" + std::string(64, 'a'); }, ""},
        {"id too long (70)", [](SiteProfile& p) { p.site_id = "site_" + std::string(65, 'a'); }, bad_profile},
        {"id with one character after the prefix", [](SiteProfile& p) { p.site_id = "site_a"; }, bad_profile},
        {"id without prefix", [](SiteProfile& p) { p.site_id = "tokyo_1"; }, bad_profile},
        {"id upper case", [](SiteProfile& p) { p.site_id = "site_Tokyo"; }, bad_profile},
        {"id starting with a dash", [](SiteProfile& p) { p.site_id = "site_-ab"; }, bad_profile},
        {"name of 200 characters", [](SiteProfile& p) { p.site_name = repeat("工", 200); }, ""},
        {"name of 201 characters", [](SiteProfile& p) { p.site_name = repeat("工", 201); }, bad_profile},
        {"name empty", [](SiteProfile& p) { p.site_name = ""; }, bad_profile},
        {"name of spaces", [](SiteProfile& p) { p.site_name = " \t "; }, bad_profile},
        {"name of ideographic spaces", [](SiteProfile& p) { p.site_name = "\u3000\u3000"; }, bad_profile},
        {"name padded with spaces", [](SiteProfile& p) { p.site_name = " 本社 "; }, ""},
        {"name not UTF-8", [](SiteProfile& p) { p.site_name = "\xC3\x28"; }, bad_profile},
        {"production without www", [&](SiteProfile& p) { p.api_base_url = "https://" + DOMAIN; }, ""},
        {"production with trailing slash", [&](SiteProfile& p) { p.api_base_url = "https://www." + DOMAIN + "/"; },
         bad_origin},
        {"production with port", [&](SiteProfile& p) { p.api_base_url = "https://www." + DOMAIN + ":443"; }, bad_origin},
        {"production with path", [&](SiteProfile& p) { p.api_base_url = "https://www." + DOMAIN + "/api"; }, bad_origin},
        {"production over http", [&](SiteProfile& p) { p.api_base_url = "http://www." + DOMAIN; }, bad_origin},
        {"look-alike host", [&](SiteProfile& p) { p.api_base_url = "https://www." + DOMAIN + ".example.com"; },
         bad_origin},
        {"other subdomain", [&](SiteProfile& p) { p.api_base_url = "https://api." + DOMAIN; }, bad_origin},
        {"development on 127.0.0.1", [](SiteProfile& p) { p.api_base_url = "http://127.0.0.1:8080"; }, ""},
        {"development on localhost", [](SiteProfile& p) { p.api_base_url = "http://localhost:5000"; }, ""},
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
        SiteProfile p = good_profile();
        c.change(p);
        std::string message = failure_of([&] { EXPECT_EQ(validate_site_profile(p), p); });
        EXPECT_EQ(message, c.message) << c.label;
    }
}

TEST(Site, HasUnsafeLink) {
    TempDir dir;
    fs::create_directories(dir / "real" / "inner");
    fs::create_directory_symlink(dir / "real", dir / "link");
    write_file(dir / "real" / "file", "x");
    fs::create_symlink(dir / "real" / "file", dir / "file-link");
    EXPECT_FALSE(has_unsafe_link(dir / "real" / "inner" / "x.json"));
    EXPECT_FALSE(has_unsafe_link(dir / "missing" / "deeper" / "x.json"));
    EXPECT_TRUE(has_unsafe_link(dir / "link"));
    EXPECT_TRUE(has_unsafe_link(dir / "link" / "inner" / "x.json"));
    EXPECT_TRUE(has_unsafe_link(dir / "file-link"));
    EXPECT_TRUE(has_unsafe_link(dir / "link" / ".." / "real"));  // the link is still passed through
    // A relative path is judged from the working folder.
    const fs::path cwd = fs::current_path();
    fs::current_path(dir.path());
    EXPECT_TRUE(has_unsafe_link("link/inner/x.json"));
    EXPECT_FALSE(has_unsafe_link("real/inner/x.json"));
    fs::current_path(cwd);
}

TEST(Site, WritePrivateJsonBytesAndPermissions) {
    TempDir dir;
    const fs::path target = dir / "made" / "private" / "state.json";
    Json value = Json::object();
    value["schema"] = "kestrova.test.v1";
    value["名前"] = "東京";
    value["list"] = Json::array({1, Json::object(), Json::array()});
    value["nested"] = {{"b", nullptr}, {"a", true}};
    write_private_json(target, value);
    EXPECT_EQ(read_file(target),
              "{\n  \"schema\": \"kestrova.test.v1\",\n  \"名前\": \"東京\",\n  \"list\": [\n    1,\n    {},\n    []\n"
              "  ],\n  \"nested\": {\n    \"b\": null,\n    \"a\": true\n  }\n}\n");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(mode_of(dir / "made" / "private"), 0700u);
    EXPECT_NE(mode_of(dir / "made"), 0700u);  // ancestors get ordinary permissions

    // An existing directory is left as it is; an existing file is replaced completely.
    fs::permissions(dir / "made" / "private", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    write_private_json(target, Json::object({{"k", 1}}));
    EXPECT_EQ(read_file(target), "{\n  \"k\": 1\n}\n");
    EXPECT_EQ(mode_of(dir / "made" / "private"), 0750u);
    EXPECT_EQ(names_in(dir / "made" / "private"), std::vector<std::string>{"state.json"});
}

TEST(Site, WritePrivateJsonTemporaryName) {
    TempDir dir;
    int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, dir.path().c_str(), IN_CREATE), 0);
    write_private_json(dir / "site.json", Json::object());
    alignas(inotify_event) char buffer[4096];
    ssize_t got = ::read(watch, buffer, sizeof buffer);
    ::close(watch);
    ASSERT_GT(got, 0);
    std::vector<std::string> created;
    for (char* p = buffer; p < buffer + got;) {
        auto* event = reinterpret_cast<inotify_event*>(p);
        if (event->len > 0) created.emplace_back(event->name);
        p += sizeof(inotify_event) + event->len;
    }
    ASSERT_EQ(created.size(), 1u);
    // "." + name + "-" + the 32 hex digits of a version-4 UUID.
    EXPECT_TRUE(std::regex_match(created[0], std::regex(R"(\.site\.json-[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15})")))
        << created[0];
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"site.json"});
}

TEST(Site, InterruptedWriteKeepsTheOldFileAndLeavesNoTemporary) {
    TempDir dir;
    const fs::path target = dir / "state.json";
    write_private_json(target, Json::object({{"version", 1}}));
    const std::string before = read_file(target);

    platform::detail::inject_write_failure(1, ENOSPC);
    try {
        write_private_json(target, Json::object({{"version", 2}}));
        FAIL() << "write succeeded";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ENOSPC);  // input/output errors reach the caller as such
    }
    EXPECT_EQ(read_file(target), before);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"});

    // A failing rename (the target is a non-empty folder) leaves no temporary either.
    write_file(dir / "busy.json" / "inside", "x");
    EXPECT_THROW(write_private_json(dir / "busy.json", Json::object()), std::system_error);
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"busy.json", "state.json"}));
    EXPECT_EQ(names_in(dir / "busy.json"), std::vector<std::string>{"inside"});
}

TEST(Site, WritePrivateJsonRefusesALinkedParentBeforeWriting) {
    TempDir dir;
    fs::create_directories(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "linked");
    EXPECT_EQ(failure_of([&] { write_private_json(dir / "linked" / "state.json", Json::object()); }),
              MSG_PRIVATE_PATH);
    EXPECT_EQ(failure_of([&] { write_private_json(dir / "linked" / "new" / "state.json", Json::object()); }),
              MSG_PRIVATE_PATH);
    EXPECT_TRUE(fs::is_empty(dir / "real"));
    // The target itself a link: refused, and the link's target is untouched.
    write_file(dir / "real" / "victim", "keep");
    fs::create_symlink(dir / "real" / "victim", dir / "state.json");
    EXPECT_EQ(failure_of([&] { write_private_json(dir / "state.json", Json::object()); }), MSG_PRIVATE_PATH);
    EXPECT_EQ(read_file(dir / "real" / "victim"), "keep");
}

TEST(Site, SaveAndLoadRoundTrip) {
    TempDir dir;
    SiteProfile p = good_profile();
    p.api_base_url = "http://127.0.0.1:18080";
    save_site_profile(p, dir / "site.json");
    EXPECT_EQ(read_file(dir / "site.json"),
              "{\n  \"schema\": \"kestrova.desktop-site.v1\",\n  \"site_id\": \"site_tokyo-1\",\n"
              "  \"site_name\": \"東京第一工場\",\n  \"api_base_url\": \"http://127.0.0.1:18080\"\n}\n");
    EXPECT_EQ(mode_of(dir / "site.json"), 0600u);
    EXPECT_EQ(load_site_profile(dir / "site.json"), p);

    SiteProfile bad = p;
    bad.site_name = "";
    EXPECT_EQ(failure_of([&] { save_site_profile(bad, dir / "other.json"); }), MSG_SITE_PROFILE);
    EXPECT_FALSE(fs::exists(dir / "other.json"));
}

TEST(Site, LoadSiteProfile) {
    struct Case {
        std::string label;
        std::function<void(const fs::path&)> write;
        std::string message;  // empty: loads
    };
    auto json = [](const Json& v) { return [v](const fs::path& p) { write_file(p, json_text::pretty(v)); }; };
    const Json good = {{"schema", "kestrova.desktop-site.v1"}, {"site_id", "site_tokyo-1"},
                       {"site_name", "東京第一工場"}, {"api_base_url", "http://localhost:9000"}};
    auto with = [&](const std::function<void(Json&)>& change) {
        Json v = good;
        change(v);
        return json(v);
    };
    const std::string load = MSG_SITE_LOAD;
    const std::vector<Case> cases = {
        {"good", json(good), ""},
        {"without api_base_url", with([](Json& v) { v.erase("api_base_url"); }), ""},
        {"keys in another order", json(Json{{"site_name", "東京第一工場"}, {"site_id", "site_tokyo-1"},
                                            {"schema", "kestrova.desktop-site.v1"}}), ""},
        {"exactly 16,384 bytes", [&](const fs::path& p) {
             std::string t = json_text::pretty(good); write_file(p, t + std::string(16384 - t.size(), ' ')); }, ""},
        {"one byte over 16,384", [&](const fs::path& p) {
             std::string t = json_text::pretty(good); write_file(p, t + std::string(16385 - t.size(), ' ')); }, load},
        {"extra key", with([](Json& v) { v["token"] = "x"; }), load},
        {"without schema", with([](Json& v) { v.erase("schema"); }), load},
        {"other schema", with([](Json& v) { v["schema"] = "kestrova.desktop-site.v2"; }), load},
        {"without site_name", with([](Json& v) { v.erase("site_name"); }), load},
        {"without site_id", with([](Json& v) { v.erase("site_id"); }), load},
        {"site_id not text", with([](Json& v) { v["site_id"] = 12; }), load},
        {"api_base_url not text", with([](Json& v) { v["api_base_url"] = nullptr; }), load},
        {"site_name not text", with([](Json& v) { v["site_name"] = 12; }), MSG_SITE_PROFILE},
        {"bad site id", with([](Json& v) { v["site_id"] = "tokyo"; }), MSG_SITE_PROFILE},
        {"bad origin", with([](Json& v) { v["api_base_url"] = "https://example.com"; }), MSG_SITE_ORIGIN},
        {"not an object", json(Json::array({good})), load},
        {"not JSON", [](const fs::path& p) { write_file(p, "{\"schema\": "); }, load},
        {"not UTF-8", [](const fs::path& p) {
             write_file(p, "{\"schema\":\"kestrova.desktop-site.v1\",\"site_id\":\"site_ab\",\"site_name\":\"\xC3\x28\"}"); },
         load},
        {"missing", [](const fs::path&) {}, load},
        {"a folder", [](const fs::path& p) { fs::create_directory(p); }, load},
        {"a link", [&](const fs::path& p) {
             write_file(p.parent_path() / "real.json", json_text::pretty(good));
             fs::create_symlink(p.parent_path() / "real.json", p); }, load},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path path = dir / "site.json";
        c.write(path);
        std::optional<SiteProfile> loaded;
        std::string message = failure_of([&] { loaded = load_site_profile(path); });
        EXPECT_EQ(message, c.message) << c.label;
        if (c.message.empty() && loaded) {
            EXPECT_EQ(loaded->site_id, "site_tokyo-1") << c.label;
            EXPECT_EQ(loaded->site_name, "東京第一工場") << c.label;
        }
    }
    TempDir dir;
    json(Json{{"schema", "kestrova.desktop-site.v1"}, {"site_id", "site_ab"}, {"site_name", "本社"}})(dir / "s.json");
    EXPECT_EQ(load_site_profile(dir / "s.json").api_base_url, DEFAULT_API_ORIGIN);
}
