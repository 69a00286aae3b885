/*
 * Exercises the platform layer against the real system: links, private files, directory listing,
 * free space, well-known paths and child processes. The file tests build real files and links in a
 * TempDir and check both the returned value and what is left on disk. The process tests run small
 * shell scripts whose output, exit or lifetime shows how the caller treated them. Some tests
 * change process-wide state such as the umask, PATH, HOME or the SIGPIPE action, so they must not
 * run at the same time on threads of one process. Several rely on Linux or POSIX behaviour, such
 * as /proc, mode bits and signals.
 */
#include "platform/platform.h"

#include <map>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "test_support.h"

namespace p = kestrova::platform;
using kestrova::test::TempDir;
using kestrova::test::write_file;
namespace fs = std::filesystem;


TEST(Platform, IsLinkNeverFollows) {
    TempDir dir;
    write_file(dir / "file", "x");
    fs::create_directory(dir / "folder");
    fs::create_symlink(dir / "file", dir / "to-file");
    fs::create_directory_symlink(dir / "folder", dir / "to-folder");
    // The target is absent, so a check that followed the link would find nothing; only one that
    // looks at the link itself can answer true.
    fs::create_symlink(dir / "missing", dir / "dangling");
    EXPECT_FALSE(p::is_link(dir / "file"));
    EXPECT_FALSE(p::is_link(dir / "folder"));
    // A path with no entry gives false, not an exception.
    EXPECT_FALSE(p::is_link(dir / "missing"));
    EXPECT_TRUE(p::is_link(dir / "to-file"));
    EXPECT_TRUE(p::is_link(dir / "to-folder"));
    EXPECT_TRUE(p::is_link(dir / "dangling"));
}

// "link/" names the link's target to the system calls; every link test must look at the link.
TEST(Platform, TrailingSeparatorsNeverHideALink) {
    TempDir dir;
    fs::create_directory(dir / "folder");
    write_file(dir / "folder" / "inside", "x");
    fs::create_directory_symlink(dir / "folder", dir / "to-folder");
    for (const char* tail : {"", "/", "//"}) {
        SCOPED_TRACE(std::string("\"") + tail + "\"");
        const fs::path link = (dir / "to-folder").string() + tail;
        const fs::path folder = (dir / "folder").string() + tail;
        EXPECT_TRUE(p::is_link(link));
        EXPECT_EQ(p::entry_info(link).kind, p::EntryKind::link);
        // The target is a listable folder holding one entry, so this throws only because the path
        // is a link.
        EXPECT_THROW(p::list_directory(link), std::system_error);
        EXPECT_THROW(p::File::open_read(link), std::system_error);
        EXPECT_FALSE(p::is_link(folder));
        EXPECT_EQ(p::entry_info(folder).kind, p::EntryKind::directory);
        EXPECT_EQ(p::list_directory(folder).size(), 1u);
    }
    // Both trailing separators go, not just one.
    EXPECT_EQ(p::without_trailing_separators("a/b//"), fs::path("a/b"));
    EXPECT_EQ(p::without_trailing_separators("/"), fs::path("/"));  // a root stays a root
    EXPECT_EQ(p::entry_info("/").kind, p::EntryKind::directory);
}

TEST(Platform, PrivateFilesAndFolders) {
    TempDir dir;
    ::umask(0);  // the modes must not depend on the caller's umask
    {
        auto f = p::File::create_exclusive_private(dir / "secret");
        f.write_all("abc");
        f.sync();
    }
    EXPECT_EQ(kestrova::test::mode_of(dir / "secret"), 0600u);
    // The file from the block above still exists, so a second exclusive create must fail instead
    // of reopening it.
    EXPECT_THROW(p::File::create_exclusive_private(dir / "secret"), std::system_error);
    // An existing link is never followed by an exclusive create.
    fs::create_symlink(dir / "elsewhere", dir / "link");
    EXPECT_THROW(p::File::create_exclusive_private(dir / "link"), std::system_error);
    // The link dangles, so a create that went through it would have made this file.
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));

    EXPECT_TRUE(p::create_private_directory(dir / "d"));
    // An existing folder is reported as false, which lets a caller tell it from one just made
    // without catching anything.
    EXPECT_FALSE(p::create_private_directory(dir / "d"));
    EXPECT_EQ(kestrova::test::mode_of(dir / "d"), 0700u);
    p::create_private_directories(dir / "a" / "b" / "c");
    // Parents made on the way get the private mode too, not only the last folder.
    EXPECT_EQ(kestrova::test::mode_of(dir / "a"), 0700u);
    EXPECT_EQ(kestrova::test::mode_of(dir / "a" / "b" / "c"), 0700u);
    ::umask(022);
}

TEST(Platform, OpenReadRefusesLinks) {
    TempDir dir;
    write_file(dir / "real", "data");
    fs::create_symlink(dir / "real", dir / "link");
    EXPECT_THROW(p::File::open_read(dir / "link"), std::system_error);
    auto f = p::File::open_read(dir / "real");
    char buffer[8];
    // The file has 4 bytes and the buffer 8: reaching the end early gives the short count, not an
    // error.
    EXPECT_EQ(f.read_full(buffer, sizeof buffer), 4u);
    EXPECT_EQ(f.size(), 4u);
}

TEST(Platform, AtomicReplaceAndDirectoryFlush) {
    TempDir dir;
    write_file(dir / "new", "new");
    write_file(dir / "target", "old");
    p::atomic_replace(dir / "new", dir / "target");
    // Flushing the folder has no effect the test can observe, so this shows only that the call
    // accepts a folder and does not throw.
    p::sync_directory(dir.path());
    EXPECT_EQ(kestrova::test::read_file(dir / "target"), "new");
    EXPECT_FALSE(fs::exists(dir / "new"));
}

TEST(Platform, FreeSpaceMatchesFilesystem) {
    TempDir dir;
    auto info = fs::space(dir.path());
    auto free = p::free_space(dir.path());
    EXPECT_GT(free, 0u);
    // Both read the same volume; allow for other writers in between.
    EXPECT_NEAR(static_cast<double>(free), static_cast<double>(info.available), 64.0 * 1024 * 1024);
    EXPECT_THROW(p::free_space(dir / "missing"), std::system_error);
}

TEST(Platform, OpenInFileManagerTakesTheCommandsAnswerButNeverWaitsPastItsTime) {
    TempDir dir;
    const fs::path bin = dir / "bin";
    fs::create_directory(bin);
    auto command = [&](const std::string& body) {
        write_file(bin / "xdg-open", "#!/bin/sh\n" + body + "\n");
        fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    };
    // PATH holds only this folder, so an xdg-open installed on the machine cannot be found. The
    // scripts therefore use shell builtins or absolute paths such as /bin/sleep.
    kestrova::test::ScopedEnv path("PATH", bin.string());
    // The folder is never created; only its name is passed on, and the non-ASCII characters show
    // that its bytes arrive unchanged.
    const fs::path folder = dir / "保存先";

    EXPECT_FALSE(p::open_in_file_manager(folder)) << "no command at all";
    command("printf %s \"$1\" > '" + (dir / "argument").string() + "'");
    EXPECT_TRUE(p::open_in_file_manager(folder));
    EXPECT_EQ(kestrova::test::read_file(dir / "argument"), folder.string());
    command("exit 3");
    EXPECT_FALSE(p::open_in_file_manager(folder));

    // A file manager that stays in the foreground counts as shown and keeps running.
    command("echo $$ > '" + (dir / "pid").string() + "'; exec /bin/sleep 30");
    // The wait of 300 ms is far shorter than the 30 s sleep, so true comes from the time running
    // out. Because of exec, sleep keeps the shell's pid, and the pid file names the process that
    // is still running.
    EXPECT_TRUE(p::open_in_file_manager(folder, std::chrono::milliseconds(300)));
    const pid_t pid = std::stoi(kestrova::test::read_file(dir / "pid"));
    // Signal 0 delivers nothing and only checks that the process exists.
    EXPECT_EQ(::kill(pid, 0), 0) << "the command was ended";
    ::kill(pid, SIGKILL);
}

TEST(Platform, TroubleshootingRootAndPackageDirectory) {
    using kestrova::test::ScopedEnv;
    ScopedEnv home("HOME", "/home/kestrova");
    {
        // Without XDG_STATE_HOME the root falls back to .local/state under HOME. The inner block
        // ends this setting before the next one starts.
        ScopedEnv state("XDG_STATE_HOME", std::nullopt);
        EXPECT_EQ(p::default_troubleshooting_root(),
                  fs::path("/home/kestrova/.local/state/kestrova-import/troubleshooting"));
    }
    ScopedEnv state("XDG_STATE_HOME", "/state");
    EXPECT_EQ(p::default_troubleshooting_root(), fs::path("/state/kestrova-import/troubleshooting"));
    EXPECT_EQ(p::package_directory(), p::executable_path().parent_path() / "kestrova_import");
    EXPECT_EQ(p::runtime_directory(), p::package_directory() / "runtime");
    EXPECT_EQ(p::ICON_PATH(), p::package_directory() / "assets" / "kestrova.png");
    EXPECT_EQ(p::ICON_PATH().parent_path(), p::asset_directory());
}

TEST(Platform, ExpandHomeTakesOnlyALeadingTilde) {
    kestrova::test::ScopedEnv home("HOME", "/home/kestrova");
    // Path comparison counts a trailing separator as an extra empty element, so "/home/kestrova/"
    // and "/home/kestrova" differ and the first two results must end in a slash.
    const std::map<std::string, fs::path> cases = {
        {"~", "/home/kestrova/"},
        {"~/", "/home/kestrova/"},
        {"~/録画/a.mp4", "/home/kestrova/録画/a.mp4"},
        {"~other/a.mp4", "~other/a.mp4"},
        {"a/~/b", "a/~/b"},
        {"/abs/~", "/abs/~"},
        {"~\\a.mp4", "~\\a.mp4"},  // a separator on Windows only
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(p::expand_home(text), expected) << text;
}

TEST(Platform, RunCollectingEndsWithTheChildNotWithItsPipes) {
    const auto no_stop = [] {};
    // HOME is left out on purpose: the script prints "none" for it, which proves that the parent's
    // variables are not merged in. printf repeats its format for each argument, giving "値|" and
    // then "none|", while "err" goes to stderr and must stay out of the output.
    const p::Environment env{{"PATH", "/usr/bin:/bin"}, {"KESTROVA_CHILD", "値"}};

    // Output, exit code and exactly the given environment.
    auto run = p::run_collecting("sh", {"-c", "printf '%s|' \"$KESTROVA_CHILD\" \"${HOME-none}\"; echo err >&2; exit 3"}, &env,
                                 no_stop);
    EXPECT_TRUE(run.started);
    EXPECT_FALSE(run.signalled);
    EXPECT_EQ(run.exit_code, 3);
    EXPECT_EQ(run.output, "値|none|");

    // A program that cannot be started is reported through the result, not by an exception.
    EXPECT_FALSE(p::run_collecting("/nonexistent/adb", {}, &env, no_stop).started);

    // Nothing this process blocks or ignores for itself reaches the child.
    struct sigaction ignore {}, before {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &before);
    run = p::run_collecting("sh", {"-c", "grep -E '^Sig(Blk|Ign)' /proc/self/status"}, nullptr, no_stop);
    // Put back before the checks, because a failing ASSERT leaves the test at once and would keep
    // SIGPIPE ignored for later tests.
    sigaction(SIGPIPE, &before, nullptr);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_NE(run.output.find("SigBlk:\t0000000000000000"), std::string::npos) << run.output;
    const auto ignored = run.output.find("SigIgn:\t");
    ASSERT_NE(ignored, std::string::npos) << run.output;
    // The label "SigIgn:" and its tab take 8 characters, followed by 16 hex digits. Signal n is
    // bit n - 1, so SIGPIPE, 13 on Linux, is mask 0x1000. Only that bit is tested, since other
    // signals may be ignored for reasons outside this test.
    EXPECT_EQ(std::stoull(run.output.substr(ignored + 8, 16), nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << run.output;

    // A grandchild that keeps the pipes open does not hold the run past the child's exit.
    auto started = std::chrono::steady_clock::now();
    // The background sleep inherits the output pipe for 5 s, so waiting for end of file would
    // break the 3 s limit below.
    run = p::run_collecting("sh", {"-c", "sleep 5 & echo ready"}, nullptr, no_stop);
    EXPECT_EQ(run.output, "ready\n");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));

    // A child killed by a signal has no exit code.
    run = p::run_collecting("sh", {"-c", "kill -KILL $$"}, nullptr, no_stop);
    EXPECT_TRUE(run.signalled);

    // Stopping: the exception passes on once the child is gone; one that ignores SIGTERM is killed.
    struct Stop {};
    // The first script dies from SIGTERM; the second ignores it and loops, so only SIGKILL can end
    // it.
    for (const char* script : {"exec sleep 30", "trap '' TERM; while :; do sleep 0.1; done"}) {
        started = std::chrono::steady_clock::now();
        bool stopped = false;
        try {
            // The callback is polled while the child runs and does nothing until 300 ms have
            // passed; throwing is how it asks for the stop.
            p::run_collecting("sh", {"-c", script}, nullptr, [&] {
                if (std::chrono::steady_clock::now() - started > std::chrono::milliseconds(300)) throw Stop{};
            });
        } catch (const Stop&) {
            stopped = true;
        }
        EXPECT_TRUE(stopped) << script;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4)) << script;
        // With WNOHANG, 0 would mean a child still running and a pid one that had exited unreaped;
        // -1 here means that no child is left.
        EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child left unreaped: " << script;
    }
}
