// The diagnostics tool as the built program: its report, its exit codes and what it leaves on
// the simulated E2 and on the PC.

#include <fstream>
#include <thread>

#include "debugger_fixture.h"
#include "session/workspace.h"

using namespace kestrova;
using namespace kestrova::e2;
using namespace kestrova::e2::debugger;
using namespace kestrova::e2::debugger::testing;

namespace {

// Named as the marker of a discard of the default recording: the recording's name, then 64 hex
// digits where the manifest digest stands.
const std::string MARKER =
    ".e2-manifest-discard-20260910_185832-0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

}  // namespace

// Runs the whole program with every exercise on a card with one ordinary recording and one foreign
// 2099 folder. It compares the reported numbers with the files themselves and the card with its
// state before the run.
TEST_F(DebuggerTest, FullExerciseRunPassesAndLeavesTheCardAsItWas) {
    write();
    // Named like a test recording, but another recorder's: the tool must leave it alone.
    const fs::path foreign = write({.name = "20990101_000000", .device_sn = "E2SIM0002"});
    const auto before = snapshot(storage.path());

    const ToolRun run = run_tool({"--exercise"});
    // An ASSERT, since without a successful run there may be no report to parse below.
    ASSERT_EQ(run.exit.exit_code, 0) << run.output << run.errors;
    const Json report = run.report();
    // The order is that of the run: inspection, the read-only transfer, then the five scenarios on
    // test data. There is no leftover-test-data check, because the foreign folder's deviceSn keeps
    // it from being listed as a leftover.
    EXPECT_EQ(check_names(report),
              (std::vector<std::string>{"sd-storage", "device-identity", "processes", "startup-files", "recordings",
                                        "calibration", "pending-deletions", "real-recording-transfer", "missing",
                                        "empty", "unknown", "interrupted-import", "interrupted-delete"}));
    for (const auto& check : report["checks"])
        EXPECT_TRUE(check["status"] == "passed" || check["status"] == "observed") << check.dump();
    EXPECT_EQ(report["passed"], true);

    // The smaller of the two complete recordings was transferred; ties go to the smaller name.
    const Json transfer = check_of(report, "real-recording-transfer");
    EXPECT_EQ(transfer["message"], "実録画の転送中断、再取込、重複取込、E2原本不変を確認しました。");
    const Json& details = transfer["details"];
    // The choice is read from the report, and the expected values below are then worked out from
    // that folder on the host.
    const fs::path chosen = sd / details["recording_name"].get<std::string>();
    EXPECT_EQ(details["files"], 14);
    EXPECT_EQ(details["audio_bytes"], fs::file_size(chosen / "Audio/audio.mp4"));
    std::uint64_t bytes = 0;
    for (const auto& path : NATIVE_FILES) {
        // Size and checksum are taken from the card's files after the run, so they also confirm
        // that the transfer reported what is really stored.
        bytes += fs::file_size(chosen / path);
        EXPECT_EQ(details["sha256"][std::string(path)], checksum(chosen / path)) << path;
    }
    EXPECT_EQ(details["bytes"], bytes);
    EXPECT_TRUE(details["unit_id"].get<std::string>().starts_with("unit_debug_"));
    for (const char* scenario : {"missing", "empty", "unknown", "interrupted-import", "interrupted-delete"})
        EXPECT_EQ(check_of(report, scenario)["message"], "実機上の試験専用データで確認しました。") << scenario;

    // Byte for byte the card it found, the foreign 2099 folder included; nothing left on the PC.
    EXPECT_EQ(snapshot(storage.path()), before);
    EXPECT_TRUE(fs::exists(foreign / "metainfo.json"));
    EXPECT_EQ(left_on_pc(), std::vector<std::string>{});
    // The test recordings took the free names after the foreign one.
    bool installed_next = false;
    // 000000 is taken by the foreign recording, so the first staging folder has to be the one for
    // 000001. The space after the name makes the match exact.
    for (const auto& text : shell_commands())
        installed_next = installed_next || text.find("mkdir /customer/sd/.kestrova-debugger-20990101_000001 ") != std::string::npos;
    EXPECT_TRUE(installed_next);

}

// Plants the remains of a stopped run and checks that the next one clears them before it inspects
// anything. A second part adds a folder that cannot be proven and checks that it is kept, reported
// and left out of every other check.
TEST_F(DebuggerTest, WhatAStoppedRunLeftIsRemovedFirstAndNeverTakenForARecording) {
    write();
    const auto before = snapshot(storage.path());
    // A run stopped in the middle: a test recording in place, one whose discard stopped after
    // two removals, and a staging folder whose installation stopped before metainfo.json.
    {
        // The bridge lives in this block alone, so it is closed before the program opens its own
        // connection.
        auto bridge = connect_bridge();
        debugger::detail::install_fixture(*bridge, "20990101_000003", "complete");
        debugger::detail::install_fixture(*bridge, "20990101_000004", "complete");
        // Measured through the bridge while the recording is still whole, because the deletion
        // compares the card with these values.
        const SizeMap sizes = e2::sizes(*bridge, "20990101_000004");
        const HashMap hashes = checksums(*bridge, "20990101_000004");
        // Throws at the third removal command, so the pending folder and its marker stay on the
        // card, two files short.
        FailOnce stop(*bridge, std::nullopt, 3);
        EXPECT_THROW(e2::detail::delete_verified_recording(stop, "20990101_000004", sizes, hashes, DISCARD_PREFIX),
                     ImportFailure);
    }
    const auto files = debugger::detail::fixture_files("20990101_000001", "complete");
    // One finished file and no metainfo.json, as after an installation stopped early. The tool can
    // still prove the folder by its name and the file's bytes.
    test::write_file(sd / ".kestrova-debugger-20990101_000001/Audio/audio.mp4", files.at("Audio/audio.mp4"));
    const std::vector<std::string> left = test::names_in(sd);

    const ToolRun run = run_tool({});
    ASSERT_EQ(run.exit.exit_code, 0) << run.output << run.errors;
    const Json report = run.report();
    // It comes first, so the checks after it see the card already cleared.
    EXPECT_EQ(check_names(report).front(), "leftover-test-data");
    const Json cleared = check_of(report, "leftover-test-data");
    EXPECT_EQ(cleared["status"], "observed");
    EXPECT_EQ(cleared["message"], "前回の診断で残った試験専用データを削除しました。");
    std::vector<std::string> removed;
    // Picks the test recording, the pending folder, the marker and the staging folder by the date
    // in their names, which gives the four expected below.
    for (const auto& entry : left)
        if (entry.find("20990101_") != std::string::npos) removed.push_back("/customer/sd/" + entry);
    EXPECT_EQ(removed.size(), 4u);
    EXPECT_EQ(cleared["details"]["removed"], removed);
    EXPECT_EQ(check_of(report, "recordings")["message"], "録画1件中1件が14ファイル揃っています。");
    // The stopped discard's marker would have counted as a pending deletion, had it not been
    // removed before this check.
    EXPECT_EQ(check_of(report, "pending-deletions")["status"], "passed");
    EXPECT_EQ(snapshot(storage.path()), before);

    // One the tool cannot prove its own (a file it never writes) stays, and fails the run; it is
    // still no recording: not counted, not compared, not chosen for the transfer although smaller.
    {
        auto bridge = connect_bridge();
        // With this name the folder would also sort after the real recording, and its small files
        // would make it the cheaper choice for the transfer.
        debugger::detail::install_fixture(*bridge, "20990101_000000", "complete");
    }
    // One file the tool never writes is enough to make the whole folder untouchable, although its
    // metainfo.json is still the tool's.
    test::write_file(sd / "20990101_000000/Sensors/notes.txt", "site notes\n");
    const auto kept = snapshot(storage.path());
    const ToolRun again = run_tool({"--exercise"});
    // The failed leftover check alone turns the result to 1; the loop below shows that all the
    // others are good.
    EXPECT_EQ(again.exit.exit_code, 1) << again.output << again.errors;
    const Json second = again.report();
    const Json stays = check_of(second, "leftover-test-data");
    EXPECT_EQ(stays["status"], "failed");
    EXPECT_EQ(stays["message"], sentence(DebuggerFailure::foreign_file));
    EXPECT_EQ(stays["details"]["kept"], Json::array({"/customer/sd/20990101_000000"}));
    const Json recordings = check_of(second, "recordings");
    EXPECT_EQ(recordings["message"], "録画1件中1件が14ファイル揃っています。");
    // The folder is named separately here and left out of the count in the message, so the total
    // stays at one.
    EXPECT_EQ(recordings["details"]["test_recordings"], Json::array({"20990101_000000"}));
    EXPECT_EQ(check_of(second, "calibration")["status"], "passed");
    EXPECT_EQ(check_of(second, "real-recording-transfer")["details"]["recording_name"], "20260910_185832");
    // The exercises ran too: a leftover that has to stay fails the report but does not block them.
    for (const auto& check : second["checks"])
        if (check["name"] != "leftover-test-data") {
            EXPECT_TRUE(check["status"] == "passed" || check["status"] == "observed") << check.dump();
        }
    EXPECT_EQ(snapshot(storage.path()), kept);
}

// Separates two conditions that both spoil the report: an unclean shutdown, which the exercises
// tolerate, and the lack of a recording, which leaves the transfer nothing to work on.
TEST_F(DebuggerTest, EmptyCardAfterAnUncleanShutdown) {
    // No recordings: the inspection passes and the transfer has nothing to read, while an
    // unclean previous shutdown still lets the guarded exercises run.
    device->set_previous_shutdown("unclean");
    const auto before = snapshot(storage.path());
    const ToolRun run = run_tool({"--exercise"});
    // Two checks cause this, the failed sd-storage and the blocked transfer.
    EXPECT_EQ(run.exit.exit_code, 1) << run.output << run.errors;
    const Json report = run.report();
    EXPECT_EQ(report["passed"], false);
    const Json sd_storage = check_of(report, "sd-storage");
    EXPECT_EQ(sd_storage["status"], "failed");
    // This code does not stop the scenarios, unlike the io-error in GuardsBlockTheExercises.
    EXPECT_EQ(sd_storage["details"]["code"], "unclean");
    EXPECT_EQ(sd_storage["details"]["kernel_messages"], Json::array({"previous_shutdown=unclean"}));
    EXPECT_EQ(check_of(report, "recordings")["status"], "passed");
    // None of none is complete, and that passes: an empty card is not a damaged one.
    EXPECT_EQ(check_of(report, "recordings")["message"], "録画0件中0件が14ファイル揃っています。");
    EXPECT_EQ(check_of(report, "calibration")["status"], "passed");
    // With nothing to compare, the member is still there as an empty object, so a reader of the
    // report need not allow for its absence.
    EXPECT_EQ(check_of(report, "calibration")["details"]["recording_hashes"], Json::object());
    const Json transfer = check_of(report, "real-recording-transfer");
    // Blocked and not failed, because the transfer was never tried.
    EXPECT_EQ(transfer["status"], "blocked");
    EXPECT_EQ(transfer["message"], "完成した実録画がありません。");
    for (const char* scenario : {"missing", "empty", "unknown", "interrupted-import", "interrupted-delete"})
        EXPECT_EQ(check_of(report, scenario)["status"], "passed") << scenario;
    EXPECT_EQ(snapshot(storage.path()), before);
    EXPECT_EQ(left_on_pc(), std::vector<std::string>{});
}

// Inspects three recordings chosen so that each disturbs a different check: a plain one, a
// complete one with other Camera1 values, and one that lacks a file and has an empty one.
TEST_F(DebuggerTest, InspectionReport) {
    write();
    write({.name = "20260910_190032", .camera1_params = R"({"camera":"Camera1","fx":130.0})"});
    write({.name = "20260910_191032", .missing = {"Audio/audio.mp4"}, .empty = {"Sensors/mag.csv"}});
    const ToolRun run = run_tool({});
    // Both recordings and calibration fail here, and either would be enough for 1.
    EXPECT_EQ(run.exit.exit_code, 1) << run.output << run.errors;
    // Sorted members, two-space indentation, Japanese as itself, one final line feed.
    const Json report = run.report();
    // Parsing the output and printing it again gives the same bytes, which proves the sorting, the
    // indentation and the single line feed at once.
    EXPECT_EQ(run.output, json_text::sorted_pretty(report) + "\n");
    EXPECT_NE(run.output.find("\n  \"checks\": [\n    {\n      \"details\": {"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("SDカードは正常にマウントされています。"), std::string::npos);
    EXPECT_EQ(report["schema"], "kestrova.e2.debug.v1");
    EXPECT_EQ(report["device_serial"], SERIAL);
    const std::string created = report["created_at"];
    EXPECT_EQ(created.size(), 20u);
    EXPECT_EQ(created.back(), 'Z');
    // Without --exercise the report ends with pending-deletions; neither the transfer nor a
    // scenario appears.
    EXPECT_EQ(check_names(report), (std::vector<std::string>{"sd-storage", "device-identity", "processes",
                                                             "startup-files", "recordings", "calibration",
                                                             "pending-deletions"}));

    // Each command's answer is given as a label and its text, with a blank line between them; an
    // answer may itself span lines, as the usb one does.
    EXPECT_EQ(check_of(report, "device-identity")["details"]["raw"],
              "product=E2_FW_1.8.3\n\nusb=USB=1\nUSB-HOST=0\n\ntransfer=usb");
    // A process with no number keeps its label with nothing after it, so its absence can be read
    // from the report.
    EXPECT_EQ(check_of(report, "processes")["details"]["raw"], "prog_sxrservice=312\n\nadbd=214\n\nusb_hotplug=");
    // Three of the five start-up files are missing, the last one among them: still an answer.
    const Json startup = check_of(report, "startup-files");
    EXPECT_EQ(startup["status"], "observed");
    // Each line is a checksum, two spaces and the path on the device. The checksums are worked out
    // here from the host files behind those paths, and the missing files add no line.
    EXPECT_EQ(startup["details"]["raw"],
              checksum(storage / "run_app.sh") + "  /customer/run_app.sh\n" + checksum(sd / "e2/start_usb_import.sh") +
                  "  /customer/sd/e2/start_usb_import.sh");

    const Json recordings = check_of(report, "recordings");
    EXPECT_EQ(recordings["status"], "failed");
    EXPECT_EQ(recordings["message"], "録画3件中2件が14ファイル揃っています。");
    // The damaged recording has the latest name and stands last, at index 2.
    const Json& damaged = recordings["details"]["recordings"][2];
    EXPECT_EQ(damaged["name"], "20260910_191032");
    EXPECT_EQ(damaged["complete"], false);
    // An absent file and an empty one are listed apart; either makes the recording incomplete.
    EXPECT_EQ(damaged["missing"], Json::array({"Audio/audio.mp4"}));
    EXPECT_EQ(damaged["empty"], Json::array({"Sensors/mag.csv"}));
    std::uint64_t bytes = 0;
    // Walks the folder instead of the native list, since one of those files does not exist here.
    for (const auto& entry : fs::recursive_directory_iterator(sd / "20260910_191032"))
        if (entry.is_regular_file()) bytes += entry.file_size();
    EXPECT_EQ(damaged["bytes"], bytes);

    // Only the complete recordings are compared; Camera1 differs between them.
    const Json calibration = check_of(report, "calibration");
    EXPECT_EQ(calibration["status"], "failed");
    EXPECT_EQ(calibration["message"], "完成録画間でカメラまたはIMU校正値が変わっています。");
    const Json& hashes = calibration["details"]["recording_hashes"];
    // The damaged recording is left out, so two of the three remain.
    EXPECT_EQ(hashes.size(), 2u);
    // Camera0 was written alike in both recordings and Camera1 was not, so the difference is
    // pinned to the one file that was changed.
    EXPECT_EQ(hashes["20260910_185832"]["Camera0/camera_params.json"], hashes["20260910_190032"]["Camera0/camera_params.json"]);
    EXPECT_NE(hashes["20260910_185832"]["Camera1/camera_params.json"], hashes["20260910_190032"]["Camera1/camera_params.json"]);
    EXPECT_EQ(hashes["20260910_190032"]["Camera1/camera_params.json"],
              checksum(sd / "20260910_190032/Camera1/camera_params.json"));
    EXPECT_EQ(check_of(report, "pending-deletions")["message"], "途中の削除処理はありません。");
}

// Each case gives the tool a reason not to write test data, and checks that the five scenarios are
// replaced by one blocked check with that reason and that the card is not changed.
TEST_F(DebuggerTest, GuardsBlockTheExercises) {
    write();
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string failed_check, message;
        Json details;
    };
    // The order matters: the second case first deletes the marker planted by the first, so that
    // the I/O error is the only reason left.
    const Case cases[] = {
        {"a deletion waiting to be resumed",
         [&] { test::write_file(sd / MARKER, "{}"); },
         "pending-deletions", "既存の削除再開処理があるため、試験データを追加しません。",
         {{"paths", Json::array({"/customer/sd/" + MARKER})}}},
        {"an I/O error of the card",
         [&] {
             fs::remove(sd / MARKER);
             device->set_dmesg("[40.0] Buffer I/O error on dev mmcblk0p1, logical block 1234\n");
         },
         "sd-storage", "SDカードとの読み書きでエラーが検出されました。原本を保持し、カードをMacで確認してください。",
         {{"code", "io-error"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        // Taken after the case is arranged, so that the planted marker belongs to the expected
        // state.
        const auto before = snapshot(storage.path());
        device->clear_commands();
        const ToolRun run = run_tool({"--exercise"});
        EXPECT_EQ(run.exit.exit_code, 1) << run.output << run.errors;
        const Json report = run.report();
        EXPECT_EQ(check_of(report, c.failed_check)["status"], "failed");
        const Json guarded = check_of(report, "guarded-fault-exercises");
        EXPECT_EQ(guarded["status"], "blocked");
        EXPECT_EQ(guarded["message"], c.message);
        EXPECT_EQ(guarded["details"], c.details);
        // It stands last, where the five scenarios would otherwise have been.
        EXPECT_EQ(check_names(report).back(), "guarded-fault-exercises");
        EXPECT_EQ(snapshot(storage.path()), before);
        // Staging folders carry this text in their names, so its absence from every command shows
        // that no installation was even begun.
        for (const auto& text : shell_commands()) EXPECT_EQ(text.find("kestrova-debugger"), std::string::npos) << text;
        // The read-only transfer does not depend on the guards.
        EXPECT_EQ(check_of(report, "real-recording-transfer")["status"], "passed");
    }
    // The marker is gone since the second case, so this check recovers by itself; the I/O error
    // still stands and is not asked about here.
    EXPECT_EQ(check_of(run_tool({}).report(), "pending-deletions")["status"], "passed");
}

// The test process holds the workspace while the program runs as a separate process, so the lock
// has to work between processes.
TEST_F(DebuggerTest, OpenWindowKeepsTheExercisesOff) {
    write();
    const auto before = snapshot(storage.path());
    {
        // The desktop's workspace, open on the root a window uses.
        WorkWorkspace window(window_root());
        device->clear_commands();
        const ToolRun run = run_tool({"--exercise"});
        EXPECT_EQ(run.exit.exit_code, 1) << run.output << run.errors;
        const Json report = run.report();
        // The read-only transfer is blocked here too, although the guards in the test above leave
        // it running.
        for (const char* name : {"real-recording-transfer", "guarded-fault-exercises"}) {
            const Json check = check_of(report, name);
            EXPECT_EQ(check["status"], "blocked") << name;
            EXPECT_EQ(check["message"],
                      "このPCで取り込みウィンドウが開いているため、実機での試験を行いません。ウィンドウを閉じてから、もう一度お試しください。");
            EXPECT_EQ(check["details"]["workspace"], window_root().string());
        }
        EXPECT_EQ(check_of(report, "recordings")["status"], "passed");  // the inspection still ran
        for (const auto& text : shell_commands()) EXPECT_EQ(text.find("kestrova-debugger"), std::string::npos) << text;
        // Reading the card's folders is allowed, but no recording may be copied off it while the
        // window is open.
        for (const auto& c : device->commands()) EXPECT_NE(c.kind, sim::CommandKind::pull) << c.text;
        EXPECT_EQ(snapshot(storage.path()), before);
        ASSERT_TRUE(window.path());
        // The tool must not take the run of an open window for an abandoned one and clear it away.
        EXPECT_TRUE(fs::is_directory(*window.path()));  // the window's run is untouched
    }
}

TEST_F(DebuggerTest, ReportFile) {
    // The program gets the path with its tilde and puts the home folder in its place. The reports
    // folder is not made by this test, so the program also creates it.
    const ToolRun run = run_tool({"--output", "~/reports/e2.json"});
    EXPECT_EQ(run.exit.exit_code, 0) << run.output << run.errors;
    const fs::path written = home / "reports/e2.json";
    EXPECT_EQ(run.output, written.string() + "\n");  // only the path
    const std::string text = test::read_file(written);
    // The file has the same form as the report on standard output, final line feed included.
    EXPECT_EQ(text, json_text::sorted_pretty(json_text::parse(text)) + "\n");
    EXPECT_EQ(json_text::parse(text)["passed"], true);
    // Nothing but the report remains, so no temporary file was left beside it.
    EXPECT_EQ(test::names_in(home / "reports"), std::vector<std::string>{"e2.json"});

    // No report, no 0 or 1: a path that cannot take a file, and a full standard output.
    const fs::path folder = home / "taken";
    // Makes the output path an existing folder with content, which cannot be replaced by a file.
    test::write_file(folder / "keep.txt", "mine");
    const ToolRun refused = run_tool({"--output", folder.string()});
    // 2 means that there is no report, which sets it apart from the 1 of a report with failed
    // checks.
    EXPECT_EQ(refused.exit.exit_code, 2);
    EXPECT_EQ(refused.output, "診断結果を保存できませんでした。保存先を確認してください。\n");
    EXPECT_EQ(test::names_in(folder), std::vector<std::string>{"keep.txt"});

    // The shell sends the program's output to /dev/full, where every write fails for lack of
    // space, and then prints the exit code to its own output. The word sh after the script fills
    // $0, so "$@" starts at the program.
    auto full = test::ChildProcess({"/bin/sh", "-c", "\"$@\" >/dev/full; echo rc=$?", "sh", PROGRAM, "--e2-debug", "--adb",
                                    sim::ADB_PROGRAM},
                                   options());
    full.finish(60s);
    EXPECT_EQ(full.output(), "rc=2\n");
}

TEST_F(DebuggerTest, WaitsForAnE2AboutOnceASecond) {
    // Without an E2 every attempt fails; a wrapper around the real client counts them.
    device->detach();
    const fs::path counting = home / "adb";
    const fs::path log = home / "attempts.log";
    // The script adds a line to the log for each start-server call and then becomes the real
    // client with the same arguments. The spaces around $* let the pattern match a whole word at
    // either end of the line.
    test::write_file(counting, "#!/bin/sh\ncase \" $* \" in *\" start-server \"*) echo try >> " + log.string() +
                                   ";; esac\nexec " + sim::ADB_PROGRAM + " \"$@\"\n");
    fs::permissions(counting, fs::perms::owner_all);
    test::ChildProcess child({PROGRAM, "--e2-debug", "--adb", counting.string(), "--wait", "5"}, options());
    const auto started = std::chrono::steady_clock::now();
    const test::ChildExit exit = child.finish(60s);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(exit.exit_code, 2);
    // One line for the whole wait: the failures of the earlier attempts are not printed.
    EXPECT_EQ(child.output(), std::string(CONNECT_FAILED) + "\n");  // the last failure, no report
    const std::string attempts = test::read_file(log);
    const auto count = std::count(attempts.begin(), attempts.end(), '\n');
    // One attempt at the start and about one in each of the five seconds make six; one more or
    // less is allowed for timing.
    EXPECT_GE(count, 5);
    EXPECT_LE(count, 7);
    EXPECT_GE(took, 5s);
    EXPECT_LT(took, 10s);
}

// Tells apart what waiting can help with, a device still starting or not yet authorised, from what
// it cannot, a missing program.
TEST_F(DebuggerTest, WaitingCuresOnlyWhatItCan) {
    // A missing adb fails at once, whatever the wait.
    const auto run_for = [&](std::vector<std::string> argv, const std::string& message) {
        const auto started = std::chrono::steady_clock::now();
        test::ChildProcess child(std::move(argv), options());
        EXPECT_EQ(child.finish(60s).exit_code, 2);
        EXPECT_EQ(child.output(), message + "\n");
        return std::chrono::steady_clock::now() - started;
    };
    // The wait is set to 30 seconds so that finishing within 3 shows that it was never entered.
    EXPECT_LT(run_for({PROGRAM, "--e2-debug", "--adb", (home / "no-adb").string(), "--wait", "30"},
                      "USB接続に必要なプログラムを起動できません。管理者にアプリを入れ直してもらってください。"),
              3s);
    // A device that answers but is no E2 may be one still starting: asked again until the wait is over.
    device->detach();
    test::TempDir phone_storage;
    // A simulated device of another kind takes the E2's place, so the connection succeeds and the
    // identification fails.
    auto& phone = simulator.add_device(sim::DeviceKind::orvane, "ORV0001", phone_storage.path());
    const auto took = run_for(command({"--wait", "2"}), sentence(DebuggerFailure::not_e2));
    EXPECT_GE(took, 2s);
    EXPECT_LT(took, 6s);
    // Taken away again, so that the E2 is the one device attached in the next part.
    simulator.remove_device(phone);

    // Not yet authorised: the tool waits until the user allows it on the device.
    device->attach();
    device->set_state(sim::DeviceState::unauthorized);
    test::ChildProcess child(command({"--wait", "30"}), options());
    // Still running after a second and a half, so the refused authorisation did not end it.
    EXPECT_FALSE(child.wait(1500ms));
    device->set_state(sim::DeviceState::device);
    const auto exit = child.finish(60s);
    EXPECT_EQ(exit.exit_code, 0) << child.output();
    EXPECT_EQ(json_text::parse(child.output())["device_serial"], SERIAL);
}

TEST_F(DebuggerTest, WaitsForABootingE2) {
    // Connected while starting: the card's folder is not there for the first two seconds.
    write();
    const fs::path mounted = storage.path() / "sd", unmounted = storage.path() / "sd-not-mounted";
    // The folder is renamed on the host, so the device answers as before while its card seems not
    // to be mounted yet.
    fs::rename(mounted, unmounted);
    test::ChildProcess child(command({"--wait", "10"}), options());
    const auto started = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(2s);
    // The card appears with its recording complete, in one step, as a mount would show it.
    fs::rename(unmounted, mounted);
    const test::ChildExit exit = child.finish(60s);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(exit.exit_code, 0) << child.output();
    const Json report = json_text::parse(child.output());
    EXPECT_EQ(report["device_serial"], SERIAL);
    // The recording is counted, so the report was made from the mounted card and not from the
    // earlier, empty view.
    EXPECT_EQ(check_of(report, "recordings")["message"], "録画1件中1件が14ファイル揃っています。");
    // The run cannot have ended before the card was there; the limit below stays within the ten
    // seconds it was allowed to wait.
    EXPECT_GE(took, 2s);
    EXPECT_LT(took, 10s);
}

TEST_F(DebuggerTest, CommandLine) {
    const ToolRun help = run_tool({"--help"});
    EXPECT_EQ(help.exit.exit_code, 0);
    for (const char* text : {"Dravo E2の実機状態を診断します。", "--wait SECONDS",
                             "SDが正常な場合だけ、試験専用データで中断・欠損・削除再開を検証します。"})
        EXPECT_NE(help.output.find(text), std::string::npos) << text;
    // A value that is no number, an option that does not exist, and an option whose value is
    // missing.
    for (const auto& args : std::vector<std::vector<std::string>>{{"--wait", "soon"}, {"--bogus"}, {"--output"}}) {
        const ToolRun bad = run_tool(args);
        EXPECT_EQ(bad.exit.exit_code, 2) << args.front();
        EXPECT_NE(bad.errors.find("Usage: kestrova-importer --e2-debug"), std::string::npos);
        // The usage goes to standard error, so a caller that reads the report from standard output
        // gets nothing it could mistake for one.
        EXPECT_EQ(bad.output, "");
    }
    // Neither the help nor a wrong command line reaches the device: the arguments are settled
    // before any connection is made.
    EXPECT_TRUE(device->commands().empty());
}
