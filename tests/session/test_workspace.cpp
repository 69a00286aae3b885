/*
 * Exercises how a workspace opens a root folder, takes its lock, creates or recovers a run folder,
 * and later deletes or keeps that run. Every workspace here gets its root inside a fresh temporary
 * folder, either passed in directly or reached through TMPDIR. Forked children stand in for second
 * program instances and answer with plain text, which is either a result or the message of the
 * exception that stopped them. Journals written below a run's uploads folder decide its fate: a
 * run with an unfinished upload survives reset, close and the next start, while one without is
 * deleted.
 */
#include "session/workspace.h"

#include <chrono>

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"
#include "test_support.h"

using namespace kestrova;
using namespace kestrova::test;

namespace {

// A refused lock is recognised by its message, taken from StagingFailure rather than
// WorkspaceFailure. Text is also all that a child process can hand back, so the same constant
// serves both the in-process and the cross-process checks.
const std::string LOCK_MESSAGE = sentence(StagingFailure::busy);

std::string unit(int n) { return unit_id_for("site_tokyo", n); }

// Runs `work` in a forked child process (a second program instance) and returns what it reported.
std::string in_child_process(const std::function<std::string()>& work) {
    // The child writes its report to descriptor 1 and the parent reads it back as the child's
    // output. Result and exception text share that one channel, so a caller must compare the
    // report with the exact text it expects.
    ChildProcess child = ChildProcess::fork([&] {
        std::string report;
        try {
            // Objects local to the work are destroyed before the report is written. A workspace
            // held as a local is therefore already closed when the parent sees the report, whereas
            // one allocated with new and never deleted is not.
            report = work();
        } catch (const std::exception& e) {
            report = e.what();
        }
        (void)!::write(1, report.data(), report.size());
        return 0;
    });
    child.finish(std::chrono::seconds(30));
    return child.output();
}

// Takes the completed value as JSON instead of bool so that a test can store the text "true" as
// well as the real value. Writing again for the same unit replaces its journal, which is how a
// test turns a pending run into a finished one.
void write_journal(const fs::path& run, const std::string& unit_id, const Json& completed) {
    Json v = Json::object();
    v["schema"] = "kestrova.drive-upload.v4";
    v["unit_id"] = unit_id;
    v["completed"] = completed;
    write_file(run / "uploads" / "site_tokyo" / (unit_id + ".json"), json_text::pretty(v) + "\n");
}

// Builds a leftover run with a recording but no uploads folder, so it counts as idle until
// write_journal adds an unfinished journal. The preview text contains the run's name, so a later
// read shows whose file it is.
fs::path make_run(const fs::path& root, const std::string& name) {
    fs::create_directories(root / name / "site_tokyo" / "recordings" / unit(1));
    write_file(root / name / "site_tokyo" / "recordings" / unit(1) / "rgb.mp4", "preview of " + name);
    return root / name;
}


}  // namespace

TEST(Workspace, OpensARunAndClosesIt) {
    TempDir dir;
    const fs::path root = dir / "cache";
    WorkWorkspace ws(root);
    EXPECT_EQ(ws.root(), root);
    ASSERT_TRUE(ws.path());
    const fs::path run = *ws.path();
    EXPECT_EQ(run.parent_path(), root);
    EXPECT_TRUE(full_match(RUN_NAME(), run.filename().string())) << run;
    EXPECT_EQ(mode_of(root), 0700u);
    EXPECT_EQ(mode_of(run), 0700u);
    EXPECT_TRUE(fs::is_regular_file(root / "import.lock"));

    // The same process cannot open a second one while this one is open.
    EXPECT_EQ(failure_of([&] { WorkWorkspace second(root); }), LOCK_MESSAGE);

    // No journal was written, so nothing is pending and close deletes the run and empties path().
    // The workspace cannot be revived afterwards: reset throws the closed failure.
    ws.close();
    EXPECT_FALSE(fs::exists(run));
    EXPECT_FALSE(ws.path());
    EXPECT_NO_THROW(ws.close());  // twice is harmless
    EXPECT_EQ(code_of<WorkspaceFailure>([&] { ws.reset(); }), WorkspaceFailure::closed);
    // The lock is free again.
    WorkWorkspace next(root);
    // The first workspace object is still in scope here, so it was close(), not the destructor,
    // that gave up the lock.
    EXPECT_TRUE(next.path());
}

TEST(Workspace, DefaultRootIsTheUsersOwnInTheCanonicalTemporaryFolder) {
    TempDir dir;
    fs::create_directories(dir / "real-tmp");
    fs::create_directory_symlink(dir / "real-tmp", dir / "tmp-link");
    // TMPDIR must be set before the workspace is built, because the default root is derived from
    // it. It names the link, yet the root is expected below the link's real target.
    ScopedEnv tmpdir("TMPDIR", (dir / "tmp-link").string());
    WorkWorkspace ws;
    const std::string name = "Kestrova-Import-Cache-" + std::to_string(::geteuid());
    EXPECT_EQ(ws.root(), fs::canonical(dir / "real-tmp") / name);
    EXPECT_EQ(default_workspace_root(), ws.root());
    EXPECT_EQ(names_in(dir / "real-tmp"), std::vector<std::string>{name});
    EXPECT_EQ(mode_of(dir / "real-tmp" / name), 0700u);
}

TEST(Workspace, TwoUsersOfOneTemporaryFolderEachOpenTheirOwn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    constexpr uid_t OTHER = 65534;  // nobody
    TempDir dir;
    // The other user must be able to read and pass through the enclosing folder, or the child
    // could not reach the shared temporary folder inside it.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    const fs::path tmp = dir / "tmp";
    fs::create_directories(tmp);
    // Mode 1777 lets every user create entries while the sticky bit stops ordinary users from
    // removing or renaming those of others.
    fs::permissions(tmp, fs::perms::all | fs::perms::sticky_bit);  // like /tmp
    ScopedEnv tmpdir("TMPDIR", tmp.string());
    auto as_other_user = [](const std::function<std::string()>& work) {
        return in_child_process([&] {
            // The order matters: dropping supplementary groups and changing group ids need root's
            // privileges, which are gone once the user id changes. Setting the real, effective and
            // saved ids together leaves no way back to root in the child.
            if (::setgroups(0, nullptr) != 0 || ::setresgid(OTHER, OTHER, OTHER) != 0 || ::setresuid(OTHER, OTHER, OTHER) != 0)
                return std::string("cannot become the other user");
            return work();
        });
    };

    // This user's window is open; the other user's opens beside it, in a root of their own.
    WorkWorkspace mine;
    // The child's workspace closes when the lambda returns, which removes its run but leaves its
    // root folder behind for the ownership and mode checks that follow.
    const std::string other = as_other_user([] {
        WorkWorkspace theirs;
        return "opened " + theirs.root().string() + " " + theirs.path()->filename().string();
    });
    const fs::path other_root = tmp / ("Kestrova-Import-Cache-" + std::to_string(OTHER));
    ASSERT_TRUE(other.starts_with("opened " + other_root.string() + " run-")) << other;
    EXPECT_NE(mine.root(), other_root);
    // lstat describes the entry itself and would not follow a link. The mask 07777 keeps the
    // setuid, setgid and sticky bits in the comparison, so the mode must be exactly 0700 with none
    // of them set.
    struct stat st {};
    ASSERT_EQ(::lstat(other_root.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, OTHER);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_TRUE(fs::is_directory(*mine.path()));

    // A root that someone else made under this user's name is still refused, and left alone.
    mine.close();
    // Replaces the default root with an empty folder at the same path and gives it to the other
    // user. The test runs as root, whom file permissions would not keep from writing there, so the
    // refusal has to come from the workspace's own check.
    fs::remove_all(mine.root());
    fs::create_directories(mine.root());
    ASSERT_EQ(::chown(mine.root().c_str(), OTHER, OTHER), 0);
    EXPECT_EQ(code_of<WorkspaceFailure>([] { WorkWorkspace again; }), WorkspaceFailure::unsafe);
    EXPECT_TRUE(fs::is_empty(mine.root()));
}

TEST(Workspace, RefusesAnUnsafeRoot) {
    TempDir dir;
    fs::create_directories(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "link");
    EXPECT_EQ(code_of<WorkspaceFailure>([&] { WorkWorkspace ws(dir / "link"); }), WorkspaceFailure::unsafe);
    // With a trailing slash, path lookup resolves the final link and would report the real folder
    // behind it. The root must be refused in this spelling too.
    EXPECT_EQ(code_of<WorkspaceFailure>([&] { WorkWorkspace ws(fs::path((dir / "link").string() + "/")); }), WorkspaceFailure::unsafe);
    EXPECT_TRUE(fs::is_empty(dir / "real"));
    write_file(dir / "file", "x");
    EXPECT_EQ(code_of<WorkspaceFailure>([&] { WorkWorkspace ws(dir / "file"); }), WorkspaceFailure::unsafe);
}

TEST(Workspace, RefusesARootOwnedByAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another user";
    TempDir dir;
    fs::create_directories(dir / "cache");
    ASSERT_EQ(::chown((dir / "cache").c_str(), 65534, 65534), 0);
    EXPECT_EQ(code_of<WorkspaceFailure>([&] { WorkWorkspace ws(dir / "cache"); }), WorkspaceFailure::unsafe);
    EXPECT_TRUE(fs::is_empty(dir / "cache"));
}

TEST(Workspace, SecondInstanceInAnotherProcessFailsAndLeavesTheFirstRunAlone) {
    TempDir dir;
    const fs::path root = dir / "cache";
    WorkWorkspace first(root);
    const fs::path run = *first.path();
    write_file(run / "site_tokyo" / "recordings" / "preview.bin", "first instance");

    // The first workspace stays open during this call, so the constructor in the child throws and
    // the report holds the lock message instead of "opened".
    std::string report = in_child_process([&] {
        WorkWorkspace second(root);
        return std::string("opened");
    });
    EXPECT_EQ(report, LOCK_MESSAGE);
    EXPECT_EQ(read_file(run / "site_tokyo" / "recordings" / "preview.bin"), "first instance");
    // The refused instance left no run folder of its own in the root.
    EXPECT_EQ(names_in(root), (std::vector<std::string>{"import.lock", run.filename().string()}));

    first.close();
    EXPECT_EQ(in_child_process([&] {
                  WorkWorkspace second(root);
                  return std::string("opened");
              }),
              "opened");
}

TEST(Workspace, RecoversTheRunOfACrashedInstance) {
    TempDir dir;
    const fs::path root = dir / "cache";
    // The first instance crashes in the middle of an upload.
    const std::string crashed = in_child_process([&] {
        // Since the object is never deleted, its destructor does not run and the child ends with
        // the run still on disk. The unfinished journal written next is what makes the following
        // start keep that run rather than delete it.
        auto* ws = new WorkWorkspace(root);  // never closed
        write_journal(*ws->path(), unit(1), false);
        write_file(*ws->path() / "site_tokyo" / "recordings" / unit(1) / "rgb.mp4", "preview");
        return ws->path()->string();
    });
    ASSERT_TRUE(fs::is_directory(crashed)) << crashed;
    // Leftovers of earlier runs without a pending upload, and entries that are not runs.
    const fs::path idle = make_run(root, "run-idle0000");
    // A finished journal together with an import.lock file in the site folder still counts as no
    // pending upload, so this run is expected to be deleted like the idle one.
    const fs::path done = make_run(root, "run-done0000");
    write_journal(done, unit(2), true);
    write_file(done / "uploads" / "site_tokyo" / "import.lock", "");
    // Neither name has the form of a run: one has only five characters after the prefix, the other
    // has capital letters. Such entries are neither deleted nor treated as an error.
    fs::create_directories(root / "run-short");
    fs::create_directories(root / "run-UPPER000");
    write_file(root / "notes.txt", "mine");

    WorkWorkspace ws(root);
    ASSERT_TRUE(ws.path());
    // The workspace adopts the pending run instead of creating a new one, so its earlier
    // recordings are available again.
    EXPECT_EQ(*ws.path(), fs::path(crashed));
    EXPECT_EQ(read_file(fs::path(crashed) / "site_tokyo" / "recordings" / unit(1) / "rgb.mp4"), "preview");
    EXPECT_FALSE(fs::exists(idle));
    EXPECT_FALSE(fs::exists(done));
    std::vector<std::string> kept = {"import.lock", "notes.txt", fs::path(crashed).filename().string(), "run-UPPER000",
                                     "run-short"};
    // The crashed run's name is known only at run time, so its place among the other names has to
    // be worked out by sorting.
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(names_in(root), kept);
    // reset and close keep a run whose upload is unfinished.
    EXPECT_EQ(ws.reset(), fs::path(crashed));
    ws.close();
    EXPECT_TRUE(fs::is_directory(crashed));
    // After close, path() still names a run that was kept. It becomes empty only when the run was
    // deleted, as the other tests show.
    EXPECT_EQ(ws.path(), fs::path(crashed));
}

TEST(Workspace, TheMostRecentlyModifiedPendingRunWins) {
    TempDir dir;
    const fs::path root = dir / "cache";
    fs::create_directories(root);
    const fs::path older = make_run(root, "run-older000");
    const fs::path newer = make_run(root, "run-newer000");
    write_journal(older, unit(1), false);
    write_journal(newer, unit(2), "true");  // text, not the JSON value true: still pending
    const auto now = fs::file_time_type::clock::now();
    // The times are set last because adding entries to a folder updates its modification time.
    // With ages of two hours and one hour, the second run is the more recent and must be chosen.
    fs::last_write_time(older, now - std::chrono::hours(2));
    fs::last_write_time(newer, now - std::chrono::hours(1));
    // The time is read back rather than reusing the computed value, since the file system may
    // store it with less precision.
    const auto older_time = fs::last_write_time(older);

    WorkWorkspace ws(root);
    EXPECT_EQ(*ws.path(), newer);
    EXPECT_TRUE(fs::exists(older / "uploads" / "site_tokyo" / (unit(1) + ".json")));
    EXPECT_EQ(fs::last_write_time(older), older_time);  // untouched
    // The pending run that was not chosen keeps its journal, its time and its recordings; losing
    // the choice does not make it disposable.
    EXPECT_EQ(read_file(older / "site_tokyo" / "recordings" / unit(1) / "rgb.mp4"), "preview of run-older000");
}

TEST(Workspace, ACompletedRunIsDeletedByResetAndClose) {
    TempDir dir;
    WorkWorkspace ws(dir / "cache");
    const fs::path first = *ws.path();
    write_journal(first, unit(1), true);
    write_file(first / "uploads" / "site_tokyo" / "import.lock", "");
    // With only a finished journal present, reset deletes the current run and opens a new one
    // under a different name.
    const fs::path second = ws.reset();
    EXPECT_NE(second, first);
    EXPECT_FALSE(fs::exists(first));
    write_journal(second, unit(2), false);
    EXPECT_EQ(ws.reset(), second);  // pending: kept
    // Overwrites the same unit's journal, so nothing is pending any more and close may delete the
    // run it had to keep a moment ago.
    write_journal(second, unit(2), true);
    ws.close();
    EXPECT_FALSE(fs::exists(second));
    EXPECT_FALSE(ws.path());
}

TEST(Workspace, AnEntryNamedLikeARunThatIsNoFolderStopsTheStart) {
    for (bool as_link : {true, false}) {
        TempDir dir;
        const fs::path root = dir / "cache";
        // An idle run would normally be deleted at start. Its survival below shows that the odd
        // entry is detected before any deletion begins.
        const fs::path idle = make_run(root, "run-idle0000");
        fs::create_directories(dir / "outside");
        write_file(dir / "outside" / "keep", "x");
        if (as_link)
            fs::create_directory_symlink(dir / "outside", root / "run-link0000");
        else
            write_file(root / "run-file0000", "x");
        EXPECT_EQ(code_of<WorkspaceFailure>([&] { WorkWorkspace ws(root); }), WorkspaceFailure::removal) << as_link;
        EXPECT_TRUE(fs::exists(idle)) << as_link;  // nothing was deleted before refusing
        // Following the link while deleting would have reached this file outside the root.
        EXPECT_EQ(read_file(dir / "outside" / "keep"), "x");
        // The failed start released the lock.
        fs::remove(as_link ? root / "run-link0000" : root / "run-file0000");
        // Once the odd entry is gone the same root opens, and the idle run is now cleared away as
        // usual.
        WorkWorkspace ws(root);
        EXPECT_FALSE(fs::exists(idle));
    }
}

TEST(Workspace, PendingUploadRules) {
    // Each case builds one run layout and states whether it must count as pending. The expected
    // answer is false only for absent or empty folders and for finished journals with a plain
    // import.lock; whatever is unexpected or unreadable counts as pending, so the run is kept.
    struct Case {
        std::string label;
        std::function<void(const fs::path& run)> make;
        bool pending;
    };
    auto site = [](const fs::path& run) { return run / "uploads" / "site_tokyo"; };
    // Writes only the completed field, so the cases also show that a journal needs no schema or
    // unit_id to count as finished.
    auto journal = [](const Json& completed) {
        Json v = Json::object();
        v["completed"] = completed;
        return json_text::pretty(v);
    };
    const std::vector<Case> cases = {
        {"no uploads folder", [](const fs::path&) {}, false},
        {"empty uploads folder", [](const fs::path& r) { fs::create_directories(r / "uploads"); }, false},
        {"empty site folder", [&](const fs::path& r) { fs::create_directories(site(r)); }, false},
        {"uploads is a file", [](const fs::path& r) { write_file(r / "uploads", "x"); }, true},
        {"uploads is a link", [](const fs::path& r) {
             // The link points to an empty folder, and an empty uploads folder is not pending, so
             // the link itself must cause the answer.
             fs::create_directories(r / "elsewhere");
             fs::create_directory_symlink(r / "elsewhere", r / "uploads"); }, true},
        {"a file in uploads", [](const fs::path& r) { write_file(r / "uploads" / "stray", "x"); }, true},
        {"a link in uploads", [](const fs::path& r) {
             fs::create_directories(r / "uploads");
             fs::create_directories(r / "elsewhere");
             fs::create_directory_symlink(r / "elsewhere", r / "uploads" / "site_osaka"); }, true},
        {"only completed journals and import.lock", [&](const fs::path& r) {
             write_file(site(r) / (unit(1) + ".json"), journal(true));
             write_file(site(r) / (unit(2) + ".json"), journal(true));
             write_file(site(r) / "import.lock", ""); }, false},
        {"an unfinished journal", [&](const fs::path& r) {
             write_file(site(r) / (unit(1) + ".json"), journal(true));
             write_file(site(r) / (unit(2) + ".json"), journal(false)); }, true},
        {"completed as text", [&](const fs::path& r) { write_file(site(r) / (unit(1) + ".json"), journal("true")); }, true},
        {"completed as 1", [&](const fs::path& r) { write_file(site(r) / (unit(1) + ".json"), journal(1)); }, true},
        {"completed missing", [&](const fs::path& r) { write_file(site(r) / (unit(1) + ".json"), "{}"); }, true},
        {"a stray temporary file", [&](const fs::path& r) {
             write_file(site(r) / (unit(1) + ".json"), journal(true));
             // The content is a finished journal, so only the file's name can make this case
             // pending.
             write_file(site(r) / ("." + unit(1) + ".json-0123456789abcdef0123456789abcdef"), journal(true)); }, true},
        {"a folder in a site folder", [&](const fs::path& r) { fs::create_directories(site(r) / "sub"); }, true},
        {"a link in a site folder", [&](const fs::path& r) {
             // The target is a valid finished journal; it is reached through a link, and that
             // alone makes the run pending.
             write_file(r / "real.json", journal(true));
             fs::create_directories(site(r));
             fs::create_symlink(r / "real.json", site(r) / (unit(1) + ".json")); }, true},
        {"import.lock as a link", [&](const fs::path& r) {
             write_file(r / "real.lock", "");
             fs::create_directories(site(r));
             fs::create_symlink(r / "real.lock", site(r) / "import.lock"); }, true},
        {"a journal of 65,537 bytes", [&](const fs::path& r) {
             std::string t = journal(true);
             // Spaces after the object keep the JSON valid, so size alone decides: 65,536 bytes
             // are accepted as finished and one byte more is pending.
             write_file(site(r) / (unit(1) + ".json"), t + std::string(65537 - t.size(), ' ')); }, true},
        {"a journal of 65,536 bytes", [&](const fs::path& r) {
             std::string t = journal(true);
             write_file(site(r) / (unit(1) + ".json"), t + std::string(65536 - t.size(), ' ')); }, false},
        {"a journal not UTF-8", [&](const fs::path& r) {
             // The byte FF never occurs in UTF-8, while the rest of the text is well formed and
             // says completed is true.
             write_file(site(r) / (unit(1) + ".json"), "{\"completed\": true, \"x\": \"\xFF\"}"); }, true},
        {"a journal not JSON", [&](const fs::path& r) { write_file(site(r) / (unit(1) + ".json"), "{\"completed\": true"); }, true},
        {"a journal not an object", [&](const fs::path& r) { write_file(site(r) / (unit(1) + ".json"), "[true]"); }, true},
    };
    for (const auto& c : cases) {
        // A new folder for each case keeps one layout from influencing the next.
        TempDir dir;
        const fs::path run = dir / "run-abcdefgh";
        fs::create_directories(run);
        c.make(run);
        EXPECT_EQ(has_pending_upload(run), c.pending) << c.label;
    }
}

TEST(Workspace, FailureSentences) {
    // The sentences are compared character by character, so any change of wording must be made
    // here as well.
    EXPECT_EQ(sentence(WorkspaceFailure::unsafe), "一時作業領域を安全に使用できません。保存先を確認してください。");
    EXPECT_EQ(sentence(WorkspaceFailure::removal), "一時作業領域を安全に削除できません。保存先を確認してください。");
    EXPECT_EQ(sentence(WorkspaceFailure::closed), "一時作業領域を使用できません。アプリを再起動してください。");
}

TEST(Workspace, DestructorReleasesTheLock) {
    TempDir dir;
    fs::path run;
    {
        WorkWorkspace ws(dir / "cache");
        run = *ws.path();
    }
    // Leaving the scope without calling close() still deletes the idle run, and the next workspace
    // can take the lock.
    EXPECT_FALSE(fs::exists(run));
    WorkWorkspace again(dir / "cache");
    EXPECT_TRUE(again.path());
}
