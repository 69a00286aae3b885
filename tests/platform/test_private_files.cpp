// The private-file writer and the link test every private path passes.

#include "platform/private_files.h"

#include <cerrno>
#include <regex>

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "platform/platform.h"
#include "test_support.h"

using namespace kestrova;
using namespace kestrova::platform;
using namespace kestrova::test;

// The whole path is judged, not just its last part: a link at the start makes the answer true even
// when the rest leads through ordinary folders.
TEST(PrivateFiles, HasUnsafeLink) {
    TempDir dir;
    fs::create_directories(dir / "real" / "inner");
    fs::create_directory_symlink(dir / "real", dir / "link");
    write_file(dir / "real" / "file", "x");
    fs::create_symlink(dir / "real" / "file", dir / "file-link");
    EXPECT_FALSE(has_unsafe_link(dir / "real" / "inner" / "x.json"));
    // Parts that do not exist yet are no links, so a path about to be created passes.
    EXPECT_FALSE(has_unsafe_link(dir / "missing" / "deeper" / "x.json"));
    EXPECT_TRUE(has_unsafe_link(dir / "link"));
    EXPECT_TRUE(has_unsafe_link(dir / "link" / "inner" / "x.json"));
    EXPECT_TRUE(has_unsafe_link(dir / "file-link"));
    EXPECT_TRUE(has_unsafe_link(dir / "link" / ".." / "real"));  // the link is still passed through
    // A relative path is judged from the working folder.
    const fs::path cwd = fs::current_path();
    // The working folder belongs to the whole process, so it is put back below. The checks in
    // between are EXPECT, which go on after a failure, so a wrong answer does not skip the way
    // back.
    fs::current_path(dir.path());
    EXPECT_TRUE(has_unsafe_link("link/inner/x.json"));
    EXPECT_FALSE(has_unsafe_link("real/inner/x.json"));
    fs::current_path(cwd);
}

TEST(PrivateFiles, WritePrivateJsonBytesAndPermissions) {
    TempDir dir;
    const fs::path target = dir / "made" / "private" / "state.json";
    Json value = Json::object();
    value["schema"] = "kestrova.test.v1";
    value["名前"] = "東京";
    value["list"] = Json::array({1, Json::object(), Json::array()});
    value["nested"] = {{"b", nullptr}, {"a", true}};
    write_private_json(target, value);
    // Keys come out in the order they were set, "b" before "a", and text outside ASCII stays as it
    // is instead of becoming escapes. Empty objects and arrays stay on one line.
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
    // 0750 is what was set before the second write: 0700 for the owner plus 0050 for the group.
    // The writer gives 0700 only to a folder it makes itself.
    EXPECT_EQ(mode_of(dir / "made" / "private"), 0750u);
    EXPECT_EQ(names_in(dir / "made" / "private"), std::vector<std::string>{"state.json"});
}

TEST(PrivateFiles, WritePrivateJsonTemporaryName) {
    TempDir dir;
    // Non-blocking, so that the read below returns with an error instead of hanging when no file
    // was created.
    int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // Watching starts before the write, as earlier events are not reported. A rename within the
    // folder counts as a move and not as a creation, so the final name stays out of the list.
    ASSERT_GE(::inotify_add_watch(watch, dir.path().c_str(), IN_CREATE), 0);
    write_private_json(dir / "site.json", Json::object());
    alignas(inotify_event) char buffer[4096];
    ssize_t got = ::read(watch, buffer, sizeof buffer);
    ::close(watch);
    ASSERT_GT(got, 0);
    std::vector<std::string> created;
    // Records vary in length: each is a fixed header followed by `len` bytes of padded name, so
    // the step adds both. An event without a name has a `len` of 0.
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

TEST(PrivateFiles, InterruptedWriteKeepsTheOldFileAndLeavesNoTemporary) {
    TempDir dir;
    const fs::path target = dir / "state.json";
    write_private_json(target, Json::object({{"version", 1}}));
    const std::string before = read_file(target);

    // Armed only after version 1 is on disk, so that the failure meets the second write.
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

TEST(PrivateFiles, WritePrivateJsonRefusesALinkedParentBeforeWriting) {
    TempDir dir;
    fs::create_directories(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "linked");
    EXPECT_EQ(code_of<PlatformFailure>([&] { write_private_json(dir / "linked" / "state.json", Json::object()); }),
              PlatformFailure::private_path);
    // `new` does not exist yet. The refusal has to come before a folder is made, or `real/new`
    // would appear behind the link and the check for an empty folder below would fail.
    EXPECT_EQ(code_of<PlatformFailure>([&] { write_private_json(dir / "linked" / "new" / "state.json", Json::object()); }),
              PlatformFailure::private_path);
    EXPECT_TRUE(fs::is_empty(dir / "real"));
    // The target itself a link: refused, and the link's target is untouched.
    write_file(dir / "real" / "victim", "keep");
    fs::create_symlink(dir / "real" / "victim", dir / "state.json");
    EXPECT_EQ(code_of<PlatformFailure>([&] { write_private_json(dir / "state.json", Json::object()); }),
              PlatformFailure::private_path);
    EXPECT_EQ(read_file(dir / "real" / "victim"), "keep");
}

TEST(PrivateFiles, FailureSentences) {
    // Compared as a whole, so a change of wording has to be made here as well.
    EXPECT_EQ(sentence(PlatformFailure::private_path),
              "このPCに設定や履歴を保存できません。管理者に保存先を確認してもらってください。");
}
