// Recovery of damaged E2 recordings into problem folders, and their deletion after a fresh
// comparison, on the simulated E2.

#include <fstream>

#include "e2_fixture.h"

using namespace kestrova;
using namespace kestrova::e2;
using namespace kestrova::e2::testing;

namespace {

// Drives one recording through the two halves of the work: recover copies it to the PC and writes
// diagnostic.json, then discard_recovered_problem deletes it from the device on the strength of
// that folder. The helpers read what each half left behind, the report on disk and the manifest in
// the command log.
class E2Recovery : public E2Test {
protected:
    ProblemRecovery recover(const std::string& name = NAME, const std::string& serial = SERIAL) {
        // The recording is inspected anew on each call, so a second recover sees the device as it
        // is then. The serial comes from the caller and picks the folder; the site is fixed to
        // "local".
        return recover_problem_recording(*adb, inspect_recording(*adb, name), serial, "local", storage_health(*adb), base);
    }

    // Reads the file and not the returned report, so a test can check what a later deletion will
    // find.
    Json report_of(const fs::path& directory) { return json_text::parse(test::read_file(directory / "diagnostic.json")); }

    // The manifest the deletion committed, read from the commit command.
    Json committed_manifest() {
        // The first command that prints a quoted text is taken as the commit. Tests clear the
        // command log just before the deletion, so that nothing from the recovery is searched.
        for (const auto& text : commands()) {
            const auto start = text.find("printf %s '");
            if (start == std::string::npos) continue;
            // The search text "printf %s '" is 11 characters long, so the manifest starts right
            // after the opening quote. It ends at the closing quote before the redirection.
            const auto from = start + 11;
            return json_text::parse(text.substr(from, text.find("' > ", from) - from));
        }
        // A null value when no command wrote a manifest.
        return Json();
    }

    // Not created here: the recovery has to make it itself, with the mode the first test checks.
    const fs::path base = pc / "troubleshooting";
};


}  // namespace

TEST_F(E2Recovery, MissingAudioIsRecoveredThenRejectedWithThirteenFiles) {
    const fs::path folder = write({.missing = {"Audio/audio.mp4"}});
    const ProblemRecovery recovery = recover();
    // The path is base, site, a key for the device, then the recording name. The key is "e2-" and
    // the first 16 hex digits of the serial's SHA-256, so the serial itself does not appear in the
    // path.
    EXPECT_EQ(recovery.directory,
              base / "local" / ("e2-" + crypto::sha256_hex(SERIAL).substr(0, 16)) / NAME);
    // Only the owner may enter the folders that hold recovered recordings.
    EXPECT_EQ(test::mode_of(base), 0700u);
    EXPECT_EQ(test::mode_of(recovery.directory), 0700u);
    const ProblemReport& report = recovery.report;
    // Complete means that what was there has been copied, not that the recording was whole. Here
    // it is complete and still only partial, because one of the 14 native files was missing.
    EXPECT_TRUE(report.recovery_complete);
    EXPECT_EQ(report.result, RecoveryResult::recovered_partial);
    EXPECT_EQ(report.missing, std::vector<std::string>{"Audio/audio.mp4"});
    EXPECT_FALSE(report.error);
    EXPECT_EQ(report.files.size(), 13u);
    EXPECT_EQ(report.storage.code(), StorageCode::ok);
    EXPECT_EQ(report.device_serial, SERIAL);
    // A UTC time in whole seconds, such as 2026-09-10T18:58:32Z, has 20 characters.
    EXPECT_EQ(report.detected_at.size(), 20u);
    EXPECT_EQ(report.detected_at.back(), 'Z');
    for (const auto& [path, record] : report.files) {
        EXPECT_EQ(test::read_file(recovery.directory / path), test::read_file(folder / path)) << path;
        EXPECT_EQ(record.sha256, checksum(folder / path));
    }
    // The report on disk: sorted members, two-space indentation, a final line feed.
    const std::string bytes = test::read_file(recovery.directory / "diagnostic.json");
    EXPECT_EQ(bytes, detail::report_bytes(report));
    // rfind with position 0 matches only at the start of the text. The member detected_at comes
    // first because the names are sorted.
    EXPECT_EQ(bytes.rfind("{\n  \"detected_at\": ", 0), 0u) << bytes;
    EXPECT_EQ(bytes.back(), '\n');
    const Json on_disk = report_of(recovery.directory);
    EXPECT_EQ(on_disk["files"]["id.txt"]["size"], fs::file_size(folder / "id.txt"));
    // Without an error the member is left out, not written as null.
    EXPECT_FALSE(on_disk.contains("error"));
    EXPECT_EQ(on_disk["schema"], "kestrova.e2.diagnostic.v1");

    // Drops the commands of the recovery, so committed_manifest reads the deletion alone.
    device->clear_commands();
    EXPECT_EQ(discard_recovered_problem(*adb, NAME, recovery.directory), "deleted");
    const Json manifest = committed_manifest();
    EXPECT_EQ(manifest["kind"], "reject");
    // The manifest names the 13 files that were there; a missing file gets no entry rather than a
    // size of 0.
    EXPECT_EQ(manifest["sizes"].size(), 13u);
    EXPECT_FALSE(manifest["sizes"].contains("Audio/audio.mp4"));
    EXPECT_EQ(on_card(), std::vector<std::string>{"e2"});
    // The copies and the report stay on the PC.
    EXPECT_EQ(files_below(recovery.directory).size(), 14u);
}

TEST_F(E2Recovery, EmptyFileIsCopiedEmptyAndListed) {
    // An empty file is present, unlike a missing one: it is copied, recorded with size 0 and
    // counted among the 14 files of the manifest. It still makes the recording partial.
    write({.empty = {"Sensors/mag.csv"}});
    const ProblemRecovery recovery = recover();
    EXPECT_EQ(recovery.report.result, RecoveryResult::recovered_partial);
    EXPECT_EQ(recovery.report.empty, std::vector<std::string>{"Sensors/mag.csv"});
    EXPECT_EQ(recovery.report.files.at("Sensors/mag.csv").size, 0u);
    EXPECT_EQ(fs::file_size(recovery.directory / "Sensors/mag.csv"), 0u);
    device->clear_commands();
    EXPECT_EQ(discard_recovered_problem(*adb, NAME, recovery.directory), "deleted");
    const Json manifest = committed_manifest();
    EXPECT_EQ(manifest["sizes"].size(), 14u);
    EXPECT_EQ(manifest["sizes"]["Sensors/mag.csv"], 0);
    EXPECT_EQ(manifest["sha256"]["Sensors/mag.csv"], crypto::sha256_hex(""));
}

TEST_F(E2Recovery, UnknownFileIsLeftForManualReview) {
    const fs::path folder = write({.unexpected = {"debugger-unknown.bin"}, .links = {"Camera1/link.json"}});
    const ProblemRecovery recovery = recover();
    // The copy can be complete and the recording still not be deletable: the unknown entries exist
    // only on the device, so deleting the folder would lose them.
    EXPECT_TRUE(recovery.report.recovery_complete);
    EXPECT_EQ(recovery.report.result, RecoveryResult::manual_review_required);
    EXPECT_EQ(recovery.report.unexpected, std::vector<std::string>{"debugger-unknown.bin"});
    EXPECT_EQ(recovery.report.links, std::vector<std::string>{"Camera1/link.json"});
    // Only native files are copied; unexpected entries and links are only listed.
    EXPECT_FALSE(fs::exists(recovery.directory / "debugger-unknown.bin"));
    EXPECT_FALSE(fs::exists(recovery.directory / "Camera1/link.json"));
    EXPECT_EQ(recovery.report.files.size(), 14u);
    EXPECT_EQ(test::code_of<RecoveryFailure>([&] { discard_recovered_problem(*adb, NAME, recovery.directory); }), RecoveryFailure::copies_unusable);
    EXPECT_TRUE(fs::exists(folder / "debugger-unknown.bin"));
    // The 14 native files and the unknown one. The link is not counted, and the refusal has
    // removed nothing.
    EXPECT_EQ(files_below(folder).size(), 15u);
}

TEST_F(E2Recovery, CutCableIsResumedWithoutPullingFinishedFilesAgain) {
    write({.missing = {"Audio/audio.mp4"}});
    // The cable goes while the seventh file is copied.
    const std::string seventh = inspect_recording(*adb, NAME).files.at(6);
    // The pattern is tied to the end of the path, so only this file's pull is hit. It stops after
    // 10 bytes and the device goes away with it.
    device->add_fault({.kind = sim::CommandKind::pull, .pattern = "/" + seventh + "$", .action = sim::FaultAction::cut,
                       .after_bytes = 10, .detach = true});
    const ProblemRecovery interrupted = recover();
    EXPECT_FALSE(interrupted.report.recovery_complete);
    EXPECT_EQ(interrupted.report.result, RecoveryResult::recovery_interrupted);
    EXPECT_EQ(interrupted.report.error, COMMUNICATION);
    // An interrupted report lists no files, although six finished copies are in the folder. The
    // resumed run has to find them by looking at the folder.
    EXPECT_TRUE(interrupted.report.files.empty());
    // The report is written on the PC even though the device is gone.
    EXPECT_EQ(report_of(interrupted.directory)["error"], COMMUNICATION);
    EXPECT_FALSE(fs::exists(interrupted.directory / seventh));
    // Neither the final name nor the partial one stays behind, so a cut copy cannot be taken for a
    // finished one.
    EXPECT_FALSE(fs::exists(interrupted.directory / (seventh + ".partial")));
    const auto copied = files_below(interrupted.directory);
    ASSERT_EQ(copied.size(), 7u);  // six files and the report

    device->attach();
    // The device was detached, so the recovery continues over a new connection.
    adb = connect();
    device->clear_commands();
    const ProblemRecovery resumed = recover();
    EXPECT_EQ(resumed.directory, interrupted.directory);
    EXPECT_TRUE(resumed.report.recovery_complete);
    EXPECT_EQ(resumed.report.result, RecoveryResult::recovered_partial);
    // Files whose copy was whole already are checked on the PC, not pulled again.
    const auto pulls = commands(sim::CommandKind::pull);
    // The list also holds diagnostic.json, which is never pulled because it exists only on the PC.
    for (const auto& path : copied) {
        EXPECT_EQ(std::count_if(pulls.begin(), pulls.end(), [&](const std::string& p) { return p.ends_with("/" + path); }), 0)
            << path;
    }
    // 13 files less the six already copied.
    EXPECT_EQ(pulls.size(), 7u);
    EXPECT_EQ(files_below(resumed.directory).size(), 14u);
}

TEST_F(E2Recovery, DeviceChangeDuringTheCopyInterrupts) {
    const fs::path folder = write({.missing = {"Audio/audio.mp4"}});
    // The sensor log grows once every file was copied, before the folder is looked at again.
    int listings = 0;
    device->set_before_command([&](const sim::DeviceCommand& c) {
        // The counter moves only on shell commands that list files. The first is the inspection
        // before the copy, the second comes after it, so the file grows exactly once and at the
        // point where the copies already look finished.
        if (c.kind == sim::CommandKind::shell && c.text.find(" -type f -print") != std::string::npos && ++listings == 2)
            std::ofstream(folder / "Sensors/accel.csv", std::ios::app) << "1,2,3,4\n";
    });
    const ProblemRecovery recovery = recover();
    EXPECT_FALSE(recovery.report.recovery_complete);
    // The failure is reported as a sentence in the report and not thrown; the folder and its
    // copies exist by then.
    EXPECT_EQ(recovery.report.error, sentence(RecoveryFailure::changed_during_recovery));
    // A report that is not complete never allows a deletion.
    EXPECT_EQ(test::code_of<RecoveryFailure>([&] { discard_recovered_problem(*adb, NAME, recovery.directory); }), RecoveryFailure::copies_unusable);
}

TEST_F(E2Recovery, ProblemFolderPathThroughALinkIsRefused) {
    write({.missing = {"Audio/audio.mp4"}});
    fs::create_directories(pc / "real");
    // First the base folder itself is the link, and it points to an existing directory, so a plain
    // existence check would accept it.
    fs::create_directory_symlink(pc / "real", base);
    EXPECT_EQ(test::code_of<RecoveryFailure>([&] { recover(); }), RecoveryFailure::unsafe_problem_folder);
    // Removes the link, not the directory it points to.
    fs::remove(base);
    const fs::path device_key = base / "local" / ("e2-" + crypto::sha256_hex(SERIAL).substr(0, 16));
    fs::create_directories(device_key.parent_path());
    // Now the link sits in the middle of the path, at the device key, below real folders. Checking
    // only the base or only the last folder would miss it.
    fs::create_directory_symlink(pc / "real", device_key);
    device->clear_commands();
    EXPECT_EQ(test::code_of<RecoveryFailure>([&] { recover(); }), RecoveryFailure::unsafe_problem_folder);
    // The path is refused before a single file is pulled.
    EXPECT_TRUE(commands(sim::CommandKind::pull).empty());
    EXPECT_TRUE(test::names_in(pc / "real").empty());
    // A link among the copies is refused too, and nothing is written through it.
    fs::remove(device_key);
    const fs::path folder = recover().directory;
    fs::remove_all(folder / "Sensors");
    fs::create_directory_symlink(pc / "real", folder / "Sensors");
    // A link on the way to the folder throws, but one inside the folder ends in a report with an
    // error, since the folder itself can still take the report.
    const ProblemRecovery again = recover();
    EXPECT_EQ(again.report.error, sentence(RecoveryFailure::unsafe_problem_folder));
    EXPECT_TRUE(test::names_in(pc / "real").empty());
    // Called directly because recover fixes the site; the capital letter makes the site id
    // invalid.
    EXPECT_EQ(test::failure_of([&] { recover_problem_recording(*adb, inspect_recording(*adb, NAME), SERIAL, "Local",
                                                               storage_health(*adb), base); }),
              "事業所の設定に誤りがあります。管理者に確認してください。");
}

TEST_F(E2Recovery, TwoSerialsKeepSeparateFolders) {
    // One recording is recovered twice under different serials. Two devices can record under the
    // same name, and without the serial in the path their copies would meet in one folder.
    write({.missing = {"Audio/audio.mp4"}});
    const ProblemRecovery first = recover(NAME, "E2SIM0001");
    const ProblemRecovery second = recover(NAME, "E2SIM0002");
    EXPECT_NE(first.directory.parent_path(), second.directory.parent_path());
    // The folders part at the device key and share the site folder above it.
    EXPECT_EQ(first.directory.parent_path().parent_path(), second.directory.parent_path().parent_path());
    EXPECT_EQ(second.directory.parent_path().filename(), "e2-" + crypto::sha256_hex("E2SIM0002").substr(0, 16));
    EXPECT_EQ(report_of(first.directory)["device_serial"], "E2SIM0001");
    EXPECT_EQ(report_of(second.directory)["device_serial"], "E2SIM0002");
}

TEST_F(E2Recovery, ReportOrCopiesEditedOnThePcAreRefused) {
    write({.missing = {"Audio/audio.mp4"}});
    const ProblemRecovery recovery = recover();
    const fs::path report = recovery.directory / "diagnostic.json";
    const std::string original = test::read_file(report);
    // Kept to prove at the end that none of the refused deletions touched the card.
    const std::vector<std::string> card = files_below(sd);

    // A copied file changed on the PC: refused at the comparison with the copies.
    std::ofstream(recovery.directory / "Sensors/gyro.csv", std::ios::app) << "1,2,3,4\n";
    EXPECT_EQ(test::code_of<RecoveryFailure>([&] { discard_recovered_problem(*adb, NAME, recovery.directory); }),
              RecoveryFailure::copies_differ);
    // The report edited to match the changed copy: the device still disagrees.
    Json edited = json_text::parse(original);
    // Report and copy now agree with each other, so only reading the device again can reveal the
    // difference. This is why the deletion does not rest on the PC's files alone.
    edited["files"]["Sensors/gyro.csv"] = {{"sha256", checksum(recovery.directory / "Sensors/gyro.csv")},
                                           {"size", fs::file_size(recovery.directory / "Sensors/gyro.csv")}};
    test::write_file(report, json_text::sorted_pretty(edited) + "\n");
    EXPECT_EQ(test::code_of<RecoveryFailure>([&] { discard_recovered_problem(*adb, NAME, recovery.directory); }),
              RecoveryFailure::copies_differ);

    // Reports that do not allow a deletion at all.
    auto with = [&](const char* key, const Json& value) {
        // Starts from the original report each time, so a case carries exactly one change.
        Json r = json_text::parse(original);
        r[key] = value;
        return json_text::sorted_pretty(r);
    };
    // A flag of 1 is not the boolean true, and "files" must be an object that names native files
    // only. The last text is cut off and cannot be parsed. The gyro copy is still altered here,
    // yet the code is copies_unusable and not copies_differ: the report is judged before the
    // copies are compared.
    for (const std::string& text : {with("result", "manual-review-required"), with("recovery_complete", 1),
                                    with("recording_name", "20260910_185833"), with("unexpected", Json::array({"x"})),
                                    with("files", Json::array()), with("files", {{"other.bin", {{"size", 1}}}}),
                                    with("schema", "kestrova.e2.diagnostic.v2"), std::string("{\"files\":")}) {
        test::write_file(report, text);
        EXPECT_EQ(test::code_of<RecoveryFailure>([&] { discard_recovered_problem(*adb, NAME, recovery.directory); }), RecoveryFailure::copies_unusable) << text;
    }
    fs::remove(report);
    fs::create_symlink(pc / "elsewhere.json", report);
    // The link leads to the valid original report, so the refusal is due to the link and not to
    // the content.
    test::write_file(pc / "elsewhere.json", original);
    EXPECT_EQ(test::code_of<RecoveryFailure>([&] { discard_recovered_problem(*adb, NAME, recovery.directory); }), RecoveryFailure::copies_unusable);

    // The device recording gained a file since the recovery.
    fs::remove(report);
    test::write_file(report, original);
    // Puts the device's bytes back into the altered copy. With report and copies intact again, the
    // added audio file is the only reason left to refuse.
    std::ofstream(recovery.directory / "Sensors/gyro.csv", std::ios::trunc)
        << test::read_file(sd / NAME / "Sensors/gyro.csv");
    test::write_file(sd / NAME / "Audio/audio.mp4", "late audio");
    EXPECT_EQ(test::code_of<RecoveryFailure>([&] { discard_recovered_problem(*adb, NAME, recovery.directory); }),
              RecoveryFailure::changed_since_recovery);
    fs::remove(sd / NAME / "Audio/audio.mp4");
    // The card holds the same files as before the refusals, and the deletion that follows succeeds
    // with the restored report.
    EXPECT_EQ(files_below(sd), card);
    EXPECT_EQ(discard_recovered_problem(*adb, NAME, recovery.directory), "deleted");
}

TEST_F(E2Recovery, NewRecordingOfTheSameNameGetsAFolderOfItsOwn) {
    // After the recorder's clock was set back, a new recording bears the name of one recovered earlier.
    write({.missing = {"Audio/audio.mp4"}});
    const ProblemRecovery earlier = recover();
    ASSERT_TRUE(earlier.report.recovery_complete);
    EXPECT_EQ(discard_recovered_problem(*adb, NAME, earlier.directory), "deleted");
    // Read before the second recovery, to show afterwards that it wrote nothing into the earlier
    // folder.
    const std::string earlier_report = test::read_file(earlier.directory / "diagnostic.json");
    const std::string earlier_gyro = test::read_file(earlier.directory / "Sensors/gyro.csv");

    // Same name and serial, but different content. The name alone therefore cannot tell whether a
    // folder belongs to this recording.
    write({.device_sn = SERIAL, .exposure_start_utc_ns = 1789066712579123456, .missing = {"Audio/audio.mp4"}});
    const ProblemRecovery later = recover();
    EXPECT_TRUE(later.report.recovery_complete);
    // The folder of the name is taken by other content, so the new recording goes beside it with
    // "-2" added.
    EXPECT_EQ(later.directory, earlier.directory.parent_path() / (NAME + "-2"));
    EXPECT_EQ(test::read_file(earlier.directory / "diagnostic.json"), earlier_report);
    EXPECT_EQ(test::read_file(earlier.directory / "Sensors/gyro.csv"), earlier_gyro);
    EXPECT_NE(test::read_file(later.directory / "Sensors/gyro.csv"), earlier_gyro);
    // Recovering the same recording again finds its own folder.
    EXPECT_EQ(recover().directory, later.directory);
    EXPECT_EQ(discard_recovered_problem(*adb, NAME, later.directory), "deleted");
}

TEST(E2RecoverySentences, EachFailure) {
    // These sentences also reach diagnostic.json, as the error member of a report that is not
    // complete.
    const std::pair<RecoveryFailure, const char*> sentences[] = {
        {RecoveryFailure::unsafe_problem_folder, "診断データの保存先を安全に使用できません。管理者に確認してください。"},
        {RecoveryFailure::problem_no_space, "診断用コピーを保存する空き容量が足りません。PCの空き容量を増やしてください。"},
        {RecoveryFailure::recovered_mismatch, "E2から回収したファイルを照合できません。USBをつなぎ直してください。"},
        {RecoveryFailure::changed_during_recovery, "回収中にE2上の録画が変わりました。次の接続で再確認します。"},
        {RecoveryFailure::recovery_unfinished, "残存データの回収を完了できませんでした。次の接続で再開します。"},
        {RecoveryFailure::copies_unusable, "診断用コピーを確認できないため、E2上の録画を保持しました。"},
        {RecoveryFailure::changed_since_recovery, "E2上の録画が診断時から変わったため、削除を中止しました。"},
        {RecoveryFailure::copies_differ, "診断用コピーとE2上の録画が一致しないため、削除を中止しました。"},
    };
    for (const auto& [code, text] : sentences) EXPECT_EQ(sentence(code), text) << static_cast<int>(code);
    // The report stores these words under "result" and the deletion reads them back, so changing
    // one would affect reports already on disk.
    EXPECT_EQ(to_string(RecoveryResult::recovered_partial), "recovered-partial");
    EXPECT_EQ(to_string(RecoveryResult::manual_review_required), "manual-review-required");
    EXPECT_EQ(to_string(RecoveryResult::recovery_interrupted), "recovery-interrupted");
}
