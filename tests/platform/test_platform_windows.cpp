// The platform by Windows' rules: owner-only through access lists, renames and a file that
// another process holds, locks between processes, drive letters and backslashes, the
// program's folders, child processes (POSIX: test_platform.cpp, test_private_files.cpp).

#include "platform/platform.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/private_files.h"
#include "test_support.h"
#include "windows_support.h"

namespace p = kestrova::platform;
namespace w = kestrova::test::windows;
using kestrova::Json;
using kestrova::test::read_file;
using kestrova::test::ScopedEnv;
using kestrova::test::TempDir;
using kestrova::test::write_file;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

bool everyone_granted(const fs::path& path) {
    for (const auto& grant : w::access_list(path).grants)
        if (grant.sid == w::everyone_sid() && grant.allowed) return true;
    return false;
}

// Windows' 0600 and 0700: the current user may read and write, and no one else but the system
// itself (LocalSystem, which Wine lists for every file) is granted anything, nothing inherited
// from the folder's list included.
void expect_owner_only(const fs::path& path) {
    SCOPED_TRACE(path.string());
    const w::AccessList list = w::access_list(path);
    ASSERT_TRUE(list.present);
    bool owner = false;
    for (const auto& grant : list.grants) {
        if (!grant.allowed) continue;
        if (grant.sid == w::current_user_sid())
            owner = (grant.mask & (GENERIC_ALL | FILE_ALL_ACCESS)) != 0;
        else
            EXPECT_EQ(grant.sid, "S-1-5-18") << "granted to another";
    }
    EXPECT_TRUE(owner);
}

std::error_code code_of_failure(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::system_error& e) {
        return e.code();
    }
    return {};
}

}  // namespace

TEST(WindowsFiles, PrivateFilesAndFoldersAreTheirOwnersAloneThroughTheirAccessLists) {
    TempDir dir;
    {
        auto f = p::File::create_exclusive_private(dir / "secret");
        f.write_all("abc");
        f.sync();
        f.seek(1);
        char rest[4] = {};
        EXPECT_EQ(f.read_full(rest, sizeof rest), 2u);
        EXPECT_EQ(std::string(rest), "bc");
    }
    expect_owner_only(dir / "secret");
    EXPECT_EQ(kestrova::test::mode_of(dir / "secret"), 0600u);
    EXPECT_THROW(p::File::create_exclusive_private(dir / "secret"), std::system_error);
    EXPECT_EQ(read_file(dir / "secret"), "abc");

    EXPECT_TRUE(p::create_private_directory(dir / "d"));
    EXPECT_FALSE(p::create_private_directory(dir / "d"));
    expect_owner_only(dir / "d");
    EXPECT_EQ(kestrova::test::mode_of(dir / "d"), 0700u);

    p::create_private_directories(dir / "a" / "b" / "c");
    for (const fs::path& folder : {dir / "a", dir / "a" / "b", dir / "a" / "b" / "c"}) expect_owner_only(folder);

    // The journal's append file is private when this call creates it.
    p::File::open_append(dir / "log").write_all("line\n");
    expect_owner_only(dir / "log");
}

TEST(WindowsFiles, WritePrivateJsonIsOwnerOnlyAndLeavesItsAncestorsOrdinary) {
    TempDir dir;
    const fs::path target = dir / "made" / "private" / "state.json";
    p::write_private_json(target, Json::object({{"名前", "東京"}}));
    // Bytes as written: the JSON's own line feeds, no CR LF.
    EXPECT_EQ(read_file(target), "{\n  \"名前\": \"東京\"\n}\n");
    expect_owner_only(target);
    expect_owner_only(dir / "made" / "private");
    EXPECT_NE(kestrova::test::mode_of(dir / "made"), 0700u);  // an ordinary folder
    EXPECT_EQ(kestrova::test::names_in(dir / "made" / "private"), std::vector<std::string>{"state.json"});

    // Replaced completely, once more owner-only even when the old file was not.
    w::grant_everyone_read(target);
    ASSERT_TRUE(everyone_granted(target));
    p::write_private_json(target, Json::object({{"k", 1}}));
    EXPECT_EQ(read_file(target), "{\n  \"k\": 1\n}\n");
    expect_owner_only(target);
}

TEST(WindowsFiles, ASecretFileOthersMayReadIsNarrowedThroughItsHandleBeforeItIsRead) {
    TempDir dir;
    if (!w::narrows_existing_files(dir / "scratch"))
        GTEST_SKIP() << "this system does not narrow an existing file's access list (Wine)";
    const fs::path path = dir / "token.json";
    write_file(path, "secret");
    w::grant_everyone_read(path);
    ASSERT_TRUE(everyone_granted(path));
    EXPECT_NE(kestrova::test::mode_of(path), 0600u);
    EXPECT_EQ(p::read_secret_file(path, 64, kestrova::CommonFailure::unexpected), std::optional<std::string>("secret"));
    expect_owner_only(path);
    EXPECT_FALSE(everyone_granted(path));

    // An owner-only file is read as it is; a missing one is absent.
    EXPECT_EQ(p::read_secret_file(path, 3, kestrova::CommonFailure::unexpected), std::optional<std::string>("sec"));
    EXPECT_EQ(p::read_secret_file(dir / "missing", 64, kestrova::CommonFailure::unexpected), std::nullopt);
    auto f = p::File::open_read(path);
    EXPECT_TRUE(f.restrict_to_owner());
}

TEST(WindowsFiles, ARenameNeverReplacesAndAReplaceDoes) {
    TempDir dir;
    write_file(dir / "source", "new");
    write_file(dir / "taken", "old");
    fs::create_directory(dir / "folder");
    // A clash in the code callers test on every system.
    for (const fs::path& target : {dir / "taken", dir / "folder", dir / "TAKEN"}) {
        SCOPED_TRACE(target.string());
        EXPECT_EQ(code_of_failure([&] { p::rename_no_replace(dir / "source", target); }), std::errc::file_exists);
    }
    EXPECT_EQ(read_file(dir / "taken"), "old");
    EXPECT_EQ(read_file(dir / "source"), "new");
    EXPECT_TRUE(fs::is_empty(dir / "folder"));
    p::rename_no_replace(dir / "source", dir / "free");
    EXPECT_EQ(read_file(dir / "free"), "new");
    EXPECT_FALSE(fs::exists(dir / "source"));

    p::atomic_replace(dir / "free", dir / "taken");
    EXPECT_EQ(read_file(dir / "taken"), "new");
    EXPECT_FALSE(fs::exists(dir / "free"));
    // A folder in the way is refused at once, not waited for as a busy file is.
    write_file(dir / "folder" / "inside", "x");
    write_file(dir / "another", "x");
    const auto since = std::chrono::steady_clock::now();
    EXPECT_THROW(p::atomic_replace(dir / "another", dir / "folder"), std::system_error);
    EXPECT_LT(std::chrono::steady_clock::now() - since, 1s);
    EXPECT_EQ(read_file(dir / "folder" / "inside"), "x");
}

TEST(WindowsFiles, AFileAnotherProcessHoldsOpen) {
    TempDir dir;
    const fs::path target = dir / "history.json";
    write_file(target, "old");

    // A reader that shares deletion, as the program's own readers do, is no obstacle where
    // the volume renames with POSIX semantics (NTFS, Windows 10 1607 on); elsewhere (Wine,
    // FAT) it is one like the next. Either way the file is replaced whole or not at all.
    {
        auto reader = w::hold(target, L"all");
        const bool replaced = code_of_failure([&] { p::replace_file(target, "new"); }) == std::error_code();
        EXPECT_EQ(read_file(target), replaced ? "new" : "old");
        EXPECT_EQ(kestrova::test::names_in(dir.path()), std::vector<std::string>{"history.json"});
        EXPECT_EQ(reader->release(), 0u);
        if (!replaced) p::replace_file(target, "new");
    }

    // One that does not (an editor, a virus scanner) is waited for, briefly, and then the
    // replacement fails: the old file stays whole and no temporary is left.
    {
        auto holder = w::hold(target, L"read");
        const auto since = std::chrono::steady_clock::now();
        EXPECT_THROW(p::replace_file(target, "newer"), std::system_error);
        const auto waited = std::chrono::steady_clock::now() - since;
        EXPECT_GE(waited, 1500ms);
        EXPECT_LT(waited, 10s);
        EXPECT_EQ(holder->release(), 0u);
    }
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(kestrova::test::names_in(dir.path()), std::vector<std::string>{"history.json"});

    // Released within the wait: the replacement goes through.
    {
        auto holder = w::hold(target, L"none");
        auto released = std::async(std::launch::async, [&] {
            std::this_thread::sleep_for(300ms);
            return holder->release();
        });
        p::replace_file(target, "newest");
        EXPECT_EQ(released.get(), 0u);
    }
    EXPECT_EQ(read_file(target), "newest");
    EXPECT_EQ(kestrova::test::names_in(dir.path()), std::vector<std::string>{"history.json"});
}

TEST(WindowsFiles, ALockHeldByAnotherProcessHoldsUntilItEnds) {
    TempDir dir;
    const fs::path lock = dir / "import.lock";
    {
        auto f = p::File::open_append(lock);  // the lock takes a first byte
        ASSERT_TRUE(f.try_lock_exclusive());
        f.unlock();
    }
    auto holder = w::hold(lock, L"all", true);
    auto mine = p::File::open_append(lock);
    EXPECT_FALSE(mine.try_lock_exclusive());
    // Another name of the same file (its case differs) is the same file.
    auto other_case = p::File::open_append(dir / "IMPORT.LOCK");
    EXPECT_FALSE(other_case.try_lock_exclusive());
    EXPECT_EQ(holder->release(), 0u);
    EXPECT_TRUE(mine.try_lock_exclusive());
    EXPECT_FALSE(other_case.try_lock_exclusive());  // per open file, also within one process
    mine.unlock();
    EXPECT_TRUE(other_case.try_lock_exclusive());
}

TEST(WindowsFiles, ADiskFullMidWriteKeepsTheOldFileAndLeavesNoTemporary) {
    TempDir dir;
    const fs::path target = dir / "state.json";
    p::write_private_json(target, Json::object({{"version", 1}}));
    const std::string before = read_file(target);
    p::detail::inject_write_failure(1, ERROR_DISK_FULL);
    std::error_code failure = code_of_failure([&] { p::write_private_json(target, Json::object({{"version", 2}})); });
    EXPECT_EQ(failure.value(), ERROR_DISK_FULL);
    EXPECT_EQ(read_file(target), before);
    EXPECT_EQ(kestrova::test::names_in(dir.path()), std::vector<std::string>{"state.json"});

    write_file(dir / "busy.json" / "inside", "x");
    EXPECT_THROW(p::write_private_json(dir / "busy.json", Json::object()), std::system_error);
    EXPECT_EQ(kestrova::test::names_in(dir.path()), (std::vector<std::string>{"busy.json", "state.json"}));
}

TEST(WindowsFiles, DriveLettersBackslashesAndTrailingSeparators) {
    TempDir dir;
    ASSERT_TRUE(dir.path().has_root_name()) << dir.path().string();  // "C:"
    fs::create_directory(dir / "folder");
    write_file(dir / "folder" / "inside", "x");
    for (const char* tail : {"", "\\", "\\\\", "/"}) {
        SCOPED_TRACE(std::string("\"") + tail + "\"");
        const fs::path folder = (dir / "folder").native() + kestrova::platform::path_from_utf8(tail).native();
        EXPECT_FALSE(p::is_link(folder));
        EXPECT_EQ(p::entry_info(folder).kind, p::EntryKind::directory);
        ASSERT_EQ(p::list_directory(folder, true).size(), 1u);
        EXPECT_EQ(p::list_directory(folder, true)[0].size, std::optional<std::uint64_t>(1));
    }
    EXPECT_EQ(p::without_trailing_separators("C:\\a\\b\\\\"), fs::path("C:\\a\\b"));
    EXPECT_EQ(p::without_trailing_separators("C:\\a/b/"), fs::path("C:\\a/b"));
    EXPECT_EQ(p::without_trailing_separators("C:\\"), fs::path("C:\\"));  // a root stays a root
    const fs::path root = dir.path().root_path();
    EXPECT_EQ(p::entry_info(root).kind, p::EntryKind::directory);
    EXPECT_GT(p::free_space(root), 0u);
    EXPECT_NEAR(static_cast<double>(p::free_space(dir.path())), static_cast<double>(fs::space(dir.path()).available),
                64.0 * 1024 * 1024);
    EXPECT_THROW(p::free_space(dir / "missing"), std::system_error);
    EXPECT_EQ(p::entry_info(dir / "missing").kind, p::EntryKind::missing);
    EXPECT_EQ(p::entry_info(dir / "folder" / "inside").size, 1u);
}

// What Windows makes of a name: devices in every folder, a trailing dot or space dropped,
// letters in any case. The contract's checks go by the names a listing gives for that reason.
TEST(WindowsFiles, DeviceNamesTrailingDotsAndSpacesAndCase) {
    TempDir dir;
    write_file(dir / "file", "x");
    write_file(dir / "other", "y");
    const std::vector<std::pair<std::string, p::EntryKind>> cases = {
        {"CON", p::EntryKind::other},       {"con.txt", p::EntryKind::other},  {"Nul", p::EntryKind::other},
        {"AUX .json", p::EntryKind::other}, {"COM1", p::EntryKind::other},     {"lpt9.log", p::EntryKind::other},
        {"CONSOLE", p::EntryKind::missing}, {"COM0", p::EntryKind::missing},   {"COM10", p::EntryKind::missing},
        {"file.", p::EntryKind::regular},   {"file ", p::EntryKind::regular},  {"file. .", p::EntryKind::regular},
        {"FILE", p::EntryKind::regular},    {"missing.", p::EntryKind::missing},
    };
    for (const auto& [name, kind] : cases) EXPECT_EQ(p::entry_info(dir / name).kind, kind) << '"' << name << '"';
    EXPECT_EQ(kestrova::test::names_in(dir.path()), (std::vector<std::string>{"file", "other"}));
    // Each of those names is the existing file to a create and a rename.
    for (const char* name : {"FILE", "file.", "File "}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(code_of_failure([&] { p::File::create_exclusive_private(dir / name); }), std::errc::file_exists);
        EXPECT_EQ(code_of_failure([&] { p::rename_no_replace(dir / "other", dir / name); }), std::errc::file_exists);
    }
    EXPECT_EQ(read_file(dir / "file"), "x");
    EXPECT_EQ(read_file(dir / "other"), "y");
}

// Names are UTF-8 inside the program and UTF-16 in the system.
TEST(WindowsFiles, NamesOutsideTheCodePageRoundTrip) {
    TempDir dir;
    const std::string name = "保存先 ①";
    write_file(dir / p::path_from_utf8(name), "x");
    ASSERT_EQ(p::list_directory(dir.path()).size(), 1u);
    EXPECT_EQ(p::list_directory(dir.path())[0].name, name);
    EXPECT_EQ(p::utf8_of(dir / p::path_from_utf8(name)), p::utf8_of(dir.path()) + "\\" + name);
    ScopedEnv value("KESTROVA_NAME", name);
    EXPECT_EQ(p::environment("KESTROVA_NAME"), name);
}

TEST(WindowsFolders, TheProgramsFoldersFollowLocalAppDataAndTheProfile) {
    ScopedEnv profile("USERPROFILE", "C:\\Users\\kestrova");
    {
        ScopedEnv local("LOCALAPPDATA", "D:\\Local");
        EXPECT_EQ(p::settings_directory(), fs::path("D:\\Local\\Kestrova Import"));
        EXPECT_EQ(p::default_troubleshooting_root(), fs::path("D:\\Local\\Kestrova Import\\troubleshooting"));
    }
    ScopedEnv local("LOCALAPPDATA", std::nullopt);
    EXPECT_EQ(p::settings_directory(), fs::path("C:\\Users\\kestrova\\AppData\\Local\\Kestrova Import"));
    EXPECT_EQ(p::home_directory(), fs::path("C:\\Users\\kestrova"));
    const std::map<std::string, std::string> cases = {
        {"~", "C:\\Users\\kestrova\\"},
        {"~\\録画\\a.mp4", "C:\\Users\\kestrova\\録画\\a.mp4"},
        {"~/a.mp4", "C:\\Users\\kestrova\\a.mp4"},
        {"~other\\a.mp4", "~other\\a.mp4"},
        {"D:\\~\\b", "D:\\~\\b"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(p::expand_home(text), p::path_from_utf8(expected)) << text;
    // The temporary folder is the user's own there: no user id in names made in it.
    EXPECT_EQ(p::name_of_current_user("kestrova-work"), "kestrova-work");
    EXPECT_EQ(p::executable_path().extension(), ".exe");
    EXPECT_EQ(p::package_directory(), p::executable_path().parent_path() / "kestrova_import");
    EXPECT_TRUE(p::windows());
}

TEST(WindowsProcess, RunCollectingEndsWithTheChildNotWithItsPipes) {
    const auto no_stop = [] {};
    const fs::path child = kestrova::test::executable_directory() / "windows_child.exe";

    // Output, exit code and exactly the given environment (Windows keeps it sorted, whatever the case).
    const p::Environment env{{"KESTROVA_CHILD", "value"}, {"another", "second"}};
    auto run = p::run_collecting(child, {"print", "a \"quoted\" \\ argument\\", "3"}, &env, no_stop);
    EXPECT_TRUE(run.started);
    EXPECT_FALSE(run.signalled);
    EXPECT_EQ(run.exit_code, 3);
    EXPECT_EQ(run.output, "a \"quoted\" \\ argument\\");
    EXPECT_EQ(p::run_collecting(child, {"env", "KESTROVA_CHILD"}, &env, no_stop).output, "value");
    EXPECT_EQ(p::run_collecting(child, {"env", "another"}, &env, no_stop).output, "second");
    EXPECT_EQ(p::run_collecting(child, {"env", "USERPROFILE"}, &env, no_stop).output, "-");
    EXPECT_EQ(p::run_collecting(child, {"print", "", "0"}, nullptr, no_stop).exit_code, 0);
    EXPECT_FALSE(p::run_collecting("C:\\nonexistent\\adb.exe", {}, &env, no_stop).started);

    // Found on the search path without its ending (PATHEXT).
    {
        ScopedEnv path("PATH", child.parent_path().string());
        EXPECT_EQ(p::find_on_search_path("windows_child"), std::optional<fs::path>(child));
        EXPECT_EQ(p::run_collecting("windows_child", {"print", "found", "0"}, nullptr, no_stop).output, "found");
    }

    // A grandchild that keeps the pipe open does not hold the run past the child's exit.
    auto started = std::chrono::steady_clock::now();
    run = p::run_collecting(child, {"grandchild"}, nullptr, no_stop);
    EXPECT_EQ(run.output, "ready\n");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);

    // Stopping: the exception passes on once the child is gone.
    struct Stop {};
    started = std::chrono::steady_clock::now();
    bool stopped = false;
    try {
        p::run_collecting(child, {"sleep", "30000"}, nullptr, [&] {
            if (std::chrono::steady_clock::now() - started > 300ms) throw Stop{};
        });
    } catch (const Stop&) {
        stopped = true;
    }
    EXPECT_TRUE(stopped);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
}

TEST(WindowsProcess, DiagnosticOutputIsOwnerOnlyAndHasEachLineAtOnce) {
    TempDir dir;
    const fs::path log = dir / "diagnostics.log";
    const auto lines = [&] {
        std::string text = read_file(log);
        std::erase(text, '\r');  // the C runtime's text mode
        return text;
    };
    {
        w::Child child({L"redirect", log.native()});
        fs::path held = log;
        held += ".held";
        ASSERT_TRUE(kestrova::test::wait_for([&] { std::error_code ec; return fs::remove(held, ec); }, 20s));
        // In the file while the program still runs: a crash now would keep them. What a
        // library writes to standard error while it is silenced is not.
        EXPECT_EQ(lines(), "out line\nerr line\nafter\n");
        EXPECT_EQ(child.release(), 0u);
    }
    expect_owner_only(log);
    EXPECT_EQ(kestrova::test::mode_of(log), 0600u);
    // Never onto a file that exists.
    w::Child again({L"redirect", log.native()});
    EXPECT_EQ(again.release(), 3u);
    EXPECT_EQ(lines(), "out line\nerr line\nafter\n");
    // This test's standard error is CTest's pipe, no console: no live status line there.
    EXPECT_EQ(p::error_terminal_columns(), std::nullopt);
}
