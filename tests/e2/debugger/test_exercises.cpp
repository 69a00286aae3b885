// The diagnostics tool's pieces in this process: the report form, the test recordings, their
// installation and ownership-checked removal, the fault-injecting bridge, the window lock and
// the clean-up after a failed exercise.

#include "app/e2_debug.h"
#include "debugger_fixture.h"
#include "recording/import_lock.h"
#include "session/workspace.h"

using namespace kestrova;
using namespace kestrova::e2;
using namespace kestrova::e2::debugger;
using namespace kestrova::e2::debugger::testing;

namespace {

// The sentence a user sees when the bridge itself breaks off. InterruptedInstallation compares
// against it to show that a cut push surfaces as a communication failure and not as one of the
// tool's own DebuggerFailure sentences.
const char* COMMUNICATION = "端末と通信できません。USBケーブルをつなぎ直し、もう一度「接続」を押してください。";
// The first name unused_name gives when started at offset 0 on a card where that name is free. The
// year 2099 keeps test recordings apart from the ordinary ones used here, such as 20260910_185832.
const std::string TEST_NAME = "20990101_000000";
const std::string PLACED = "/customer/sd/" + TEST_NAME;
// Where the files of TEST_NAME are gathered before the folder is renamed to PLACED, and where
// removal moves them back to. Both paths lie in the same directory, so one mv carries the whole
// folder across.
const std::string STAGING = "/customer/sd/.kestrova-debugger-" + TEST_NAME;

// Gives each test a connected bridge of its own, so it can call the tool's functions directly in
// this process. Tests act on the card in two ways: through the bridge, as the tool does, and
// through the host path sd, which leaves no shell commands behind and can arrange states the tool
// would refuse to make or clear.
class DebuggerOnDevice : public DebuggerTest {
protected:
    void SetUp() override {
        DebuggerTest::SetUp();
        adb = connect_bridge();
    }

    // A test recording written straight onto the card, as the tool would have installed it.
    fs::path place(const std::string& folder, const std::map<std::string, std::string>& files) {
        // Adds to whatever the folder already holds and clears nothing first, so a test that
        // places several variants under one name has to remove the folder between them.
        for (const auto& [path, bytes] : files) test::write_file(sd / folder / path, bytes);
        return sd / folder;
    }

    // Passed by reference to the functions under test and wrapped by FailOnce, so it has to
    // outlive every such wrapper within a test.
    std::unique_ptr<Adb> adb;
};

}  // namespace

TEST(DebuggerReport, PassedAndItsByteForm) {
    Report report;
    EXPECT_TRUE(report.passed());  // nothing to fail
    EXPECT_EQ(report.schema, "kestrova.e2.debug.v1");
    // Only the length is checked because the time is the current one: ten characters of date, T,
    // eight of time and Z make 20.
    EXPECT_EQ(report.created_at.size(), 20u);
    struct Case {
        CheckStatus status;
        bool passed;
    };
    // Each status is added beside a check that passed, so the outcome hangs on that status alone.
    // An observed check counts as good; a blocked one spoils the report just as a failed one does.
    for (const Case c : {Case{CheckStatus::passed, true}, Case{CheckStatus::observed, true}, Case{CheckStatus::failed, false}, Case{CheckStatus::blocked, false}}) {
        Report one;
        one.add("sd-storage", CheckStatus::passed, "ok");
        one.add("x", c.status, "m");
        EXPECT_EQ(one.passed(), c.passed) << to_string(c.status);
    }

    // The creation time and serial are fixed so that the whole output can be compared byte for
    // byte.
    report.created_at = "2026-09-10T18:58:32Z";
    report.device_serial = "E2SIM0001";
    report.add("processes", CheckStatus::observed, "撮影・USB関連プロセスを取得しました。", {{"raw", "adbd=214"}});
    report.add("recordings", CheckStatus::failed, "録画1件中0件が14ファイル揃っています。");
    // Members are sorted at every level, whatever order they were added in, Japanese text is
    // written unescaped, missing details become an empty object, and a line feed ends the text.
    // The one failed check turns passed to false.
    EXPECT_EQ(report.json(),
              "{\n"
              "  \"checks\": [\n"
              "    {\n"
              "      \"details\": {\n"
              "        \"raw\": \"adbd=214\"\n"
              "      },\n"
              "      \"message\": \"撮影・USB関連プロセスを取得しました。\",\n"
              "      \"name\": \"processes\",\n"
              "      \"status\": \"observed\"\n"
              "    },\n"
              "    {\n"
              "      \"details\": {},\n"
              "      \"message\": \"録画1件中0件が14ファイル揃っています。\",\n"
              "      \"name\": \"recordings\",\n"
              "      \"status\": \"failed\"\n"
              "    }\n"
              "  ],\n"
              "  \"created_at\": \"2026-09-10T18:58:32Z\",\n"
              "  \"device_serial\": \"E2SIM0001\",\n"
              "  \"passed\": false,\n"
              "  \"schema\": \"kestrova.e2.debug.v1\"\n"
              "}\n");
}

// Pins the contents of the four variants. Installation and the proof of ownership both rest on
// these bytes, so a change here also changes which folders the tool recognises as its own.
TEST(DebuggerFixture, FilesOfEachVariant) {
    const auto complete = debugger::detail::fixture_files(TEST_NAME, "complete");
    // An ASSERT, because the loop below advances a second iterator once per file and must not run
    // on with an unexpected number of them.
    ASSERT_EQ(complete.size(), 14u);
    auto order = NATIVE_FILES.begin();
    for (const auto& [path, bytes] : complete) {
        // The files come from a std::map, so they are in byte order. Capitals sort before small
        // letters, which puts the Audio, Camera and Sensors paths first and id.txt before
        // metainfo.json.
        EXPECT_EQ(path, *order++);  // native order, metainfo.json last
        // These two need real content, since a recording's identity is read from them; they are
        // compared separately below.
        if (path != "metainfo.json" && path != "Camera0/metainfo.csv") {
            EXPECT_EQ(bytes, "debug:" + path + "\n");
        }
    }
    EXPECT_EQ(complete.at("metainfo.json"),
              R"({"deviceSn":"KESTROVA-E2-DEBUGGER","sessionId":"20990101_000000","datasetType":"debug-fixture","chunkIndex":0})");
    // Two exposures exactly one second apart, in nanoseconds since the Unix epoch.
    EXPECT_EQ(complete.at("Camera0/metainfo.csv"),
              "exposure_start_utc_ns,unused\n1700000000000000000,0\n1700000001000000000,0\n");
    // The recording the complete variant makes is one the E2 operations accept.
    const RecordingIdentity identity =
        e2::identity(json_text::parse(complete.at("metainfo.json")), complete.at("Camera0/metainfo.csv"), "debug", TEST_NAME);
    // Taken from the first exposure: 1700000000000000000 ns is 1700000000 s, which is 22:13:20 UTC
    // on 14 November 2023.
    EXPECT_EQ(identity.metadata["created_at"], "2023-11-14T22:13:20.000Z");

    const auto missing = debugger::detail::fixture_files(TEST_NAME, "missing");
    EXPECT_EQ(missing.size(), 13u);
    EXPECT_FALSE(missing.count("Audio/audio.mp4"));
    const auto empty = debugger::detail::fixture_files(TEST_NAME, "empty");
    // The file is present with zero bytes, so the count stays at 14, unlike in the missing
    // variant.
    EXPECT_EQ(empty.at("Sensors/mag.csv"), "");
    EXPECT_EQ(empty.size(), 14u);
    const auto unknown = debugger::detail::fixture_files(TEST_NAME, "unknown");
    EXPECT_EQ(unknown.size(), 15u);
    EXPECT_EQ(unknown.at("debugger-unknown.bin"), "owned debugger fixture\n");
    // The extra file's name starts with d and so sorts before metainfo.json. The last place
    // matters: a folder without metainfo.json is one whose installation did not finish.
    EXPECT_EQ(std::prev(unknown.end())->first, "metainfo.json");
    EXPECT_THROW(debugger::detail::fixture_files(TEST_NAME, "other"), std::invalid_argument);
}

// Follows one test recording through its whole life: name chosen, files staged and renamed into
// place, name then taken, and removal by the reverse path. The unknown variant is used so that
// removal also has to deal with the file outside the native set.
TEST_F(DebuggerOnDevice, InstallAndRemoveTestRecording) {
    const auto before = snapshot(storage.path());
    // The second argument is the offset in seconds from midnight at which the search for a free
    // name starts.
    EXPECT_EQ(debugger::detail::unused_name(*adb, 0), TEST_NAME);
    debugger::detail::install_fixture(*adb, TEST_NAME, "unknown");
    for (const auto& [path, bytes] : debugger::detail::fixture_files(TEST_NAME, "unknown"))
        EXPECT_EQ(test::read_file(sd / TEST_NAME / path), bytes) << path;
    // The staging folder was renamed and not copied, so nothing of it may remain beside the
    // recording.
    EXPECT_FALSE(fs::exists(sd / (".kestrova-debugger-" + TEST_NAME)));
    // Taken now; the next second is free.
    EXPECT_EQ(debugger::detail::unused_name(*adb, 0), "20990101_000001");
    // 3723 seconds are 1 hour, 2 minutes and 3 seconds, hence 010203.
    EXPECT_EQ(debugger::detail::unused_name(*adb, 3723), "20990101_010203");
    // An existing recording of that name already stops the installation at its first step, before
    // any file could be mixed into the folder.
    EXPECT_EQ(test::code_of<DebuggerFailure>([&] { debugger::detail::install_fixture(*adb, TEST_NAME, "complete"); }),
              DebuggerFailure::staging_not_created);

    // Drops the commands of the installation, so that the search below sees those of the removal
    // alone.
    device->clear_commands();
    // With false, staging folders are not accepted as a starting point; here the recording stands
    // under its final name, so that makes no difference.
    debugger::detail::remove_owned_fixture(*adb, TEST_NAME, false);
    EXPECT_EQ(snapshot(storage.path()), before);
    // It leaves the recordings' names in one step first, then goes in one rm command, metainfo.json last.
    const auto sent = shell_commands();
    // The command prints moved only after both mv and sync have succeeded, so its output tells the
    // tool that the rename reached the card.
    const auto moved = std::find_if(sent.begin(), sent.end(), [](const std::string& text) {
        return text.find("mv " + PLACED + " " + STAGING + " && sync && printf moved") != std::string::npos;
    });
    EXPECT_NE(moved, sent.end());
    int removals = 0;
    for (auto text = sent.begin(); text != sent.end(); ++text) {
        if (!text->starts_with("rm ")) continue;
        ++removals;
        // Compares positions in the list of sent commands: the rm has to come after the rename, so
        // that no half-deleted folder ever stands under a recording's name. If the rename was not
        // found, moved is the end and this fails too.
        EXPECT_GT(text, moved);
        // The commands are chained with &&, so an rm that fails stops the chain before
        // metainfo.json, and the folder keeps the file that proves its ownership.
        EXPECT_TRUE(text->ends_with("rm " + STAGING + "/metainfo.json && printf removed")) << *text;
        EXPECT_NE(text->find("rm " + STAGING + "/debugger-unknown.bin && "), std::string::npos);
    }
    EXPECT_EQ(removals, 1);
    // Nothing there: nothing to do.
    EXPECT_EQ(test::failure_of([&] { debugger::detail::remove_owned_fixture(*adb, TEST_NAME, true); }), "");
}

// Stops an installation at two points, and checks that it clears up after itself, that the
// original failure is still the one reported, and that a staging folder with strange content is
// left alone.
TEST_F(DebuggerOnDevice, InterruptedInstallation) {
    const auto before = snapshot(storage.path());
    // Cut before metainfo.json was pushed: the staging folder's name is the tool's and every byte
    // in it one the tool wrote, so it goes all the same.
    device->add_fault({.kind = sim::CommandKind::push, .pattern = "Camera1/video\\.mp4$", .message = "cut"});
    EXPECT_EQ(test::failure_of([&] { debugger::detail::install_fixture(*adb, TEST_NAME, "complete"); }), COMMUNICATION);
    EXPECT_EQ(snapshot(storage.path()), before);

    // A staging folder holding something the tool never wrote stays, and the next run chooses
    // another name instead of stopping at it.
    test::write_file(sd / (".kestrova-debugger-" + TEST_NAME) / "id.txt", "written by someone else\n");
    EXPECT_EQ(test::code_of<DebuggerFailure>([&] { debugger::detail::remove_owned_fixture(*adb, TEST_NAME, true); }),
              DebuggerFailure::not_owned);
    // The name counts as taken although no recording bears it: a staging folder alone is enough to
    // make the search move on by one second.
    EXPECT_EQ(debugger::detail::unused_name(*adb, 0), "20990101_000001");
    // Removed on the host, since the tool has just refused to do it, so that the name is free for
    // the next part.
    fs::remove_all(sd / (".kestrova-debugger-" + TEST_NAME));

    // Stopped after every file was there: the staging folder proves whose it is and is removed.
    device->add_fault({.kind = sim::CommandKind::shell, .pattern = "printf installed", .exit_status = 1});
    EXPECT_EQ(test::failure_of([&] { debugger::detail::install_fixture(*adb, TEST_NAME, "complete"); }),
              refused(sentence(DebuggerFailure::not_installed)));
    EXPECT_EQ(snapshot(storage.path()), before);
    // The local copies made for pushing must be gone after both failures as well.
    EXPECT_EQ(left_on_pc(), std::vector<std::string>{});
}

TEST_F(DebuggerOnDevice, RemovalNeedsProofOfOwnership) {
    auto owned = debugger::detail::fixture_files(TEST_NAME, "complete");
    // Builds a metainfo.json with just the two members that the cases vary, so each case can get
    // one of them wrong while the other stays right.
    auto metainfo = [&](const std::string& serial, const std::string& session) {
        Json m = {{"deviceSn", serial}, {"sessionId", session}};
        return m.dump();
    };
    struct Case {
        const char* what;
        std::map<std::string, std::string> files;
        std::string message;
    };
    // Works on a copy, so owned stays intact for the later cases and for the staging check at the
    // end.
    auto with = [&](const std::string& path, const std::string& bytes) {
        auto files = owned;
        files[path] = bytes;
        return files;
    };
    // The first three cases break the proof in metainfo.json itself. The last leaves that file
    // valid and adds a stranger, which is reported with a sentence of its own because the folder
    // is the tool's but not all of its content is.
    const Case cases[] = {
        {"another recorder's deviceSn", with("metainfo.json", metainfo("E2SIM0002", TEST_NAME)),
         sentence(DebuggerFailure::not_owned)},
        {"another session", with("metainfo.json", metainfo("KESTROVA-E2-DEBUGGER", "20990101_000001")),
         sentence(DebuggerFailure::not_owned)},
        {"not JSON", with("metainfo.json", "debug:metainfo.json\n"), sentence(DebuggerFailure::not_owned)},
        {"a file the tool never writes", with("Sensors/notes.txt", "site notes\n"),
         sentence(DebuggerFailure::foreign_file)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The same proof is demanded under both names. The staging name is considered at all
        // because the removal below is called with true.
        for (const std::string& folder : {TEST_NAME, ".kestrova-debugger-" + TEST_NAME}) {
            place(folder, c.files);
            // Taken after the folder was placed, so an equal snapshot afterwards shows that the
            // refusal came before any rename or rm.
            const auto before = snapshot(storage.path());
            EXPECT_EQ(test::failure_of([&] { debugger::detail::remove_owned_fixture(*adb, TEST_NAME, true); }), c.message);
            EXPECT_EQ(snapshot(storage.path()), before);
            fs::remove_all(sd / folder);
        }
    }

    // An owned staging folder goes only when staging folders are allowed.
    place(".kestrova-debugger-" + TEST_NAME, owned);
    // No failure is expected here: with false, a staging folder is passed over in silence.
    debugger::detail::remove_owned_fixture(*adb, TEST_NAME, false);
    EXPECT_TRUE(fs::exists(sd / (".kestrova-debugger-" + TEST_NAME) / "metainfo.json"));
    debugger::detail::remove_owned_fixture(*adb, TEST_NAME, true);
    // The e2 folder belongs to the simulated card, so the card is back to its bare state.
    EXPECT_EQ(test::names_in(sd), std::vector<std::string>{"e2"});
}

// Checks the bridge wrapper that the exercises use to interrupt themselves. It passes calls on to
// the real bridge and throws once, either at a chosen file or at the removal command with a chosen
// number.
TEST_F(DebuggerOnDevice, FailOnceInjectsOneFault) {
    const fs::path folder = write();
    const std::string remote = "/customer/sd/20260910_185832/";
    {
        FailOnce cut(*adb, "Camera1/video.mp4");
        // A pull of another file goes through and does not use up the fault.
        cut.pull(remote + "id.txt", pc / "id.txt");
        EXPECT_FALSE(cut.failed());
        EXPECT_EQ(test::code_of<DebuggerFailure>([&] { cut.pull(remote + "Camera1/video.mp4", pc / "video.mp4"); }),
                  DebuggerFailure::injected_transfer);
        EXPECT_TRUE(cut.failed());
        // The injected cut leaves no partial file, so the second pull starts from nothing.
        EXPECT_FALSE(fs::exists(pc / "video.mp4"));
        cut.pull(remote + "Camera1/video.mp4", pc / "video.mp4");  // once only
        EXPECT_EQ(test::read_file(pc / "video.mp4"), test::read_file(folder / "Camera1/video.mp4"));
        EXPECT_EQ(cut.selector(), adb->selector());
    }
    {
        // No file is chosen, so pulls are left alone; the 2 selects the second removal command.
        FailOnce stop(*adb, std::nullopt, 2);
        device->clear_commands();
        // The command contains an rm and so counts as the first removal, but the condition is
        // false and the shell never runs it. The counting can thus be tested without touching the
        // card.
        EXPECT_EQ(stop.shell("if false; then rm /customer/sd/a; fi; printf one"), "one");
        EXPECT_EQ(stop.shell("printf other"), "other");  // not a removal: not counted
        EXPECT_EQ(test::code_of<DebuggerFailure>([&] { stop.shell("if false; then rm /customer/sd/b; fi"); }),
                  DebuggerFailure::injected_delete);
        EXPECT_EQ(stop.shell("if false; then rm /customer/sd/c; fi; printf three"), "three");
        EXPECT_TRUE(stop.failed());
        // The failed command was never sent.
        EXPECT_EQ(shell_commands(), (std::vector<std::string>{"if false; then rm /customer/sd/a; fi; printf one",
                                                               "printf other",
                                                               "if false; then rm /customer/sd/c; fi; printf three"}));
    }
}

TEST_F(DebuggerOnDevice, WindowLock) {
    // Points this process at the temporary folder the fixture uses for the tool, so that both work
    // out the same workspace root.
    test::ScopedEnv tmp("TMPDIR", tool_tmp.path().string());
    // No workspace root: no window has one open, and nothing is created for it.
    {
        // The absent root is reported as no open window and no lock held, which a caller has to
        // tell apart from a lock it did obtain.
        const debugger::detail::WindowLock none = debugger::detail::lock_out_windows();
        EXPECT_FALSE(none.window_open);
        EXPECT_FALSE(none.lock);
        EXPECT_FALSE(fs::exists(window_root()));
    }
    {
        WorkWorkspace window;
        EXPECT_EQ(window.root(), window_root());
        // The window's own lock is still held in this scope, which is what reveals it. Its root
        // remains after the window closes, and the next block needs that root to have something to
        // lock.
        EXPECT_TRUE(debugger::detail::lock_out_windows().window_open);
    }
    // Held by the tool, a window cannot open meanwhile; afterwards it can.
    {
        const debugger::detail::WindowLock held = debugger::detail::lock_out_windows();
        EXPECT_FALSE(held.window_open);
        EXPECT_TRUE(held.lock);
        EXPECT_THROW(WorkWorkspace{}, LockBusy);
    }
    // Leaving the block above destroyed the held lock, and that alone releases it.
    EXPECT_NO_THROW(WorkWorkspace{});
}

TEST_F(DebuggerOnDevice, FailedScenariosAreCleanedUp) {
    // The rejection of the "missing" recording and the resumption of the interrupted deletion
    // are refused once each; both scenarios fail, and their clean-up leaves the card as it was.
    const auto before = snapshot(storage.path());
    // Matches the rename that would begin the rejection of the first scenario's recording, so the
    // deletion is refused before any of its files is removed.
    device->add_fault({.kind = sim::CommandKind::shell, .pattern = "^if \\[ -d /customer/sd/20990101_000000 \\].*printf renamed",
                       .exit_status = 1});
    // The interrupted-delete scenario works on the name ending in 000004. Refusing this rmdir
    // stops its resumption at the folder, after the files.
    device->add_fault({.kind = sim::CommandKind::shell, .pattern = "rmdir /customer/sd/\\.e2-discard-20990101_000004-",
                       .exit_status = 1});
    Report report;
    exercise_faults(*adb, SERIAL, report);
    // Both faults were really met; otherwise a changed command text would let the scenarios pass
    // for the wrong reason.
    EXPECT_EQ(device->pending_faults(), 0u);
    // All five scenarios report, in order, so the failure of the first does not keep the later
    // ones from running.
    EXPECT_EQ(check_names(Json::parse(report.json())),
              (std::vector<std::string>{"missing", "empty", "unknown", "interrupted-import", "interrupted-delete"}));
    const Json json = Json::parse(report.json());
    const Json missing = check_of(json, "missing");
    EXPECT_EQ(missing["status"], "failed");
    EXPECT_EQ(missing["message"], refused(sentence(DeletionFailure::commit_refused)));
    EXPECT_EQ(missing["details"]["recording_name"], TEST_NAME);
    const Json resumed = check_of(json, "interrupted-delete");
    EXPECT_EQ(resumed["status"], "failed");
    EXPECT_EQ(resumed["message"], sentence(DebuggerFailure::not_resumed));
    for (const char* scenario : {"empty", "unknown", "interrupted-import"})
        EXPECT_EQ(check_of(json, scenario)["status"], "passed") << scenario;
    EXPECT_EQ(snapshot(storage.path()), before);
}

TEST_F(DebuggerOnDevice, LeftoversOfAStoppedRunAreProvenThenRemoved) {
    // What is not the tool's stays: another recorder's 2099 folder, a deletion of another
    // recording, a hidden folder that is no staging folder.
    write({.name = "20990101_000005", .device_sn = "E2SIM0002"});
    // Has the form of a deletion marker, with a suffix as long as a SHA-256 in hex, but its
    // content names no files that the tool could compare with its own.
    const std::string foreign_marker = ".e2-manifest-discard-20990101_000006-" + std::string(64, '0');
    test::write_file(sd / foreign_marker, "{}");
    // The bytes are exactly those the tool writes to id.txt; the folder's name, which holds no
    // recording name after the prefix, is what rules it out.
    test::write_file(sd / ".kestrova-debugger-notes" / "id.txt", "debug:id.txt\n");
    const auto before = snapshot(storage.path());

    // Works out a variant's sizes and hashes from its bytes in memory, without asking the card.
    // The states below can therefore be built as if the deletion code had measured the recording
    // earlier.
    auto own = [](const std::string& name, std::string_view variant) {
        SizeMap sizes;
        HashMap hashes;
        for (const auto& [path, bytes] : debugger::detail::fixture_files(name, variant)) {
            sizes[path] = bytes.size();
            hashes[path] = crypto::sha256_hex(bytes);
        }
        return std::pair{sizes, hashes};
    };
    // The digest of the manifest ends a marker's file name, so a marker written by hand needs the
    // same value that the tool would work out.
    auto digest_of = [&](const std::string& name, std::string_view variant) {
        const auto [sizes, hashes] = own(name, variant);
        return manifest_digest(e2::detail::manifest_of(sizes, hashes));
    };
    // A discard stopped after two removals: its pending folder and marker.
    debugger::detail::install_fixture(*adb, "20990101_000000", "complete");
    {
        const auto [sizes, hashes] = own("20990101_000000", "complete");
        // The third removal command throws, which leaves two files deleted and the rest in the
        // pending folder.
        FailOnce stop(*adb, std::nullopt, 3);
        EXPECT_EQ(test::code_of<DebuggerFailure>([&] {
                      e2::detail::delete_verified_recording(stop, "20990101_000000", sizes, hashes, DISCARD_PREFIX);
                  }),
                  DebuggerFailure::injected_delete);
    }
    // A damaged test recording whose rejection stopped while its marker was written.
    debugger::detail::install_fixture(*adb, "20990101_000001", "missing");
    {
        const auto [sizes, hashes] = own("20990101_000001", "missing");
        const std::string payload = e2::detail::manifest_payload("reject", "20990101_000001", sizes, hashes);
        // Half of the payload under the .tmp name stands for a marker whose writing was cut off.
        // The recording itself is still in place, so this state gives two entries on the card.
        test::write_file(sd / (".e2-manifest-reject-20990101_000001-" + digest_of("20990101_000001", "missing") + ".tmp"),
                         payload.substr(0, payload.size() / 2));
    }
    // An installation stopped while a file was pushed: no metainfo.json, one file cut short.
    const auto files = debugger::detail::fixture_files("20990101_000002", "complete");
    test::write_file(sd / ".kestrova-debugger-20990101_000002/Audio/audio.mp4", files.at("Audio/audio.mp4"));
    // The first five bytes are a true beginning of what the tool would have written. A cut push
    // leaves such a prefix, and it has to count as the tool's own.
    test::write_file(sd / ".kestrova-debugger-20990101_000002/Audio/metainfo.csv", files.at("Audio/metainfo.csv").substr(0, 5));
    fs::create_directories(sd / ".kestrova-debugger-20990101_000002/Camera0");
    // A rejection stopped after its last rmdir: the marker alone.
    {
        const auto [sizes, hashes] = own("20990101_000003", "empty");
        test::write_file(sd / (".e2-manifest-reject-20990101_000003-" + digest_of("20990101_000003", "empty")),
                         e2::detail::manifest_payload("reject", "20990101_000003", sizes, hashes));
    }

    // Collected from the card because the pending folder's name is made by the deletion code. The
    // notes folder drops out by itself, as its name does not contain 2099.
    std::vector<std::string> expected;
    for (const auto& entry : test::names_in(sd))
        if (entry.find("2099") != std::string::npos && entry != foreign_marker && entry != "20990101_000005")
            expected.push_back("/customer/sd/" + entry);
    std::sort(expected.begin(), expected.end());
    // Two entries each for the stopped discard and the stopped rejection, one for the staging
    // folder and one for the lone marker.
    ASSERT_EQ(expected.size(), 6u);
    EXPECT_EQ(debugger::detail::leftovers(*adb), expected);

    const Check check = remove_leftovers(*adb, expected);
    EXPECT_EQ(check.name, "leftover-test-data");
    // Clearing up is observed and not passed or failed, so it is reported without spoiling the
    // run.
    EXPECT_EQ(check.status, CheckStatus::observed) << check.message << " " << check.details.dump();
    EXPECT_EQ(check.message, "前回の診断で残った試験専用データを削除しました。");
    EXPECT_EQ(check.details, Json({{"removed", expected}}));
    // The snapshot was taken with the three foreign entries already there, so equality shows both
    // that they stayed and that everything else went.
    EXPECT_EQ(snapshot(storage.path()), before);
    EXPECT_EQ(debugger::detail::leftovers(*adb), std::vector<std::string>{});
}

TEST(DebuggerSentences, EachFailure) {
    // The user reads these sentences as they stand, so each is pinned word for word. A new
    // DebuggerFailure is covered once its row is added here.
    const std::pair<DebuggerFailure, const char*> sentences[] = {
        {DebuggerFailure::not_e2, "USB接続された端末はDravo E2として確認できません。"},
        {DebuggerFailure::no_free_name, "試験専用の録画名を確保できません。"},
        {DebuggerFailure::staging_not_created, "試験データの専用領域を作れません。"},
        {DebuggerFailure::not_installed, "試験データを確定できません。"},
        {DebuggerFailure::not_owned, "試験データの所有を確認できないため削除しません。"},
        {DebuggerFailure::foreign_file, "試験専用でないファイルがあるため削除しません。"},
        {DebuggerFailure::fixture_not_removed, "試験データを削除できませんでした。"},
        {DebuggerFailure::injected_transfer, "試験でUSB切断相当の中断を発生させました。"},
        {DebuggerFailure::injected_delete, "試験で削除中断を発生させました。"},
        {DebuggerFailure::state_unreadable, "E2の起動状態を最後まで読み取れませんでした。USBをつなぎ直してください。"},
        {DebuggerFailure::report_not_written, "診断結果を保存できませんでした。保存先を確認してください。"},
        {DebuggerFailure::real_cut_undetected, "実録画の転送中断を検出できませんでした。"},
        {DebuggerFailure::real_cut_published, "中断した実録画が完成済みとして公開されました。"},
        {DebuggerFailure::real_not_imported, "実録画を再接続後に取り込めませんでした。"},
        {DebuggerFailure::real_duplicate, "同じ実録画の重複取込を検出できませんでした。"},
        {DebuggerFailure::real_changed, "読取試験中にE2上の実録画が変化しました。"},
        {DebuggerFailure::recovery_unexpected, "異常録画の回収結果が期待値と一致しません。"},
        {DebuggerFailure::unknown_deleted, "未知ファイルを含む録画が自動削除されました。"},
        {DebuggerFailure::cut_undetected, "転送中断を検出できませんでした。"},
        {DebuggerFailure::cut_published, "未完了転送が完成録画として公開されました。"},
        {DebuggerFailure::delete_undetected, "削除中断を検出できませんでした。"},
        {DebuggerFailure::pc_folder, "PC上の試験用フォルダを読み書きできませんでした。PCの空き容量と権限を確認してください。"},
        {DebuggerFailure::not_resumed, "中断した削除を再開できませんでした。"},
    };
    for (const auto& [code, text] : sentences) EXPECT_EQ(sentence(code), text) << static_cast<int>(code);
}
