// Retiring recording-app recordings through the real adb client against the simulator
// (toybox under mksh), with every Drive record read from the stand-in service.

#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device_drive.h"
#include "orvane/cleanup.h"

using namespace kestrova;
using namespace kestrova::orvane;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace sim = kestrova::sim;
using test::Endpoint;
using test::Fault;

namespace {

const std::string CREATED = "2026-09-10T18:58:32.079Z";
const std::string NAME = "rec-20260910T185832.079Z";

// Each test gets its own simulated phone, Drive service and pinned connection from the fixture
// base. The usual path is device_recording to put a folder on the phone, hold_on_drive to record
// the same bytes on Drive, then a cleanup or discard call. The outcome is judged from three sides:
// the folder names and bytes left in `recordings`, the commands the device saw, and the failure
// code. Checking the folder alone would miss a file that was moved away and back, or a command
// that ran and had no effect.
class DeviceCleanup : public ::testing::Test, public test::DeviceDriveFixture {
protected:
    const std::string unit = test::unit_id_for(test::DEVICE_SITE, 1);
    std::shared_ptr<Adb> adb = connected();
    UnitDriveReader reader = [this](const std::string& unit_id) { return read_unit(unit_id); };

    // Builds the marker name a cleanup must choose: prefix, recording, unit and manifest digest,
    // joined by dashes. The digest comes from the Drive row, so a re-upload that only gives the
    // files new ids leads to another marker name.
    std::string cleanup_marker(const test::DriveRecordingRow& row) const {
        return std::string(PENDING_PREFIX) + NAME + "-" + unit + "-" + test::expected_manifest_digest(row);
    }

    // The file names of the device's `rm` commands, in the order they ran (the paths here
    // need no quotes).
    std::vector<std::string> removed_files() const {
        std::vector<std::string> out;
        // The search text is 10 characters long, hence the + 10. From "... && rm -- /r/m/rgb.mp4
        // /r/m/imu.jsonl && ..." the words up to the next "&&" are taken and cut after their last
        // slash, giving rgb.mp4 and imu.jsonl. rfind picks the last such rm of a command, so a
        // command that chained two of them would show only the second.
        for (const auto& command : device_commands(" && rm -- ")) {
            const std::string rest = command.substr(command.rfind(" && rm -- ") + 10);
            std::istringstream paths(rest.substr(0, rest.find('\n')));
            for (std::string path; paths >> path && path != "&&";) out.push_back(path.substr(path.rfind('/') + 1));
        }
        return out;
    }

    // Names and bytes of every file in a device folder.
    static std::map<std::string, std::string> contents(const fs::path& folder) {
        std::map<std::string, std::string> out;
        // Names and bytes are compared, not timestamps, so two equal maps mean that nothing was
        // added, lost or rewritten, even if a file was touched.
        for (const auto& name : test::names_in(folder)) out[name] = test::read_file(folder / name);
        return out;
    }

    // Stands for the copy a person has looked at: size and SHA-256 of the names in FILES only. A
    // diagnostic file in the folder is left out, and a test that wants a mismatch edits the
    // returned manifest afterwards.
    FileManifest reviewed_copy(const fs::path& folder) const {
        FileManifest expected;
        for (auto file : FILES) {
            const std::string bytes = test::read_file(folder / std::string(file));
            expected[std::string(file)] = FileRecord{bytes.size(), crypto::sha256_hex(bytes)};
        }
        return expected;
    }
};

// The real connection, but the device's root listings also hold `extra`, a name no file
// system of the device could hold (a hostile or broken device).
class ListingAddsName final : public ForwardingBridge {
public:
    ListingAddsName(Adb& adb, std::string extra) : ForwardingBridge(adb), extra_(std::move(extra)) {}
    std::string run(const std::vector<std::string>& args, Duration timeout) override {
        std::string output = inner().run(args, timeout);
        // The extra name goes in just before the last end marker, so it reads as one more line of
        // a complete listing. Put after the marker it would not be part of the listing. Commands
        // without the " for f in " loop, and output without an end marker, pass through unchanged.
        const std::size_t end = output.rfind(SHELL_END_PREFIX);
        if (args.size() == 2 && args[1].find(" for f in ") != std::string::npos && end != std::string::npos)
            output.insert(end, extra_ + "\n");
        return output;
    }

private:
    std::string extra_;
};

}  // namespace

// Follows one complete cleanup in the order it happens: Drive is read, the folder is renamed to
// its marker, the files are removed, the empty folder is removed and the user is told. The two
// diagnostic files are on the phone but are not among the four payload files, which shows that
// they are retired along with the recording.
TEST_F(DeviceCleanup, FreshCleanupMarksThenRemovesAuxiliaryFilesFirstAndMetadataLast) {
    const fs::path clip = device_recording(CREATED, unit, {"camera_index.bin", "sync_report.json"});
    const test::DriveRecordingRow row = hold_on_drive(clip, unit);
    std::vector<std::string> log;
    const CleanupResult result =
        cleanup_recording(*adb, root(), NAME, unit, reader, [&](const std::string& line) { log.push_back(line); });

    EXPECT_EQ(result, (CleanupResult{NAME, unit}));
    EXPECT_EQ(log, std::vector<std::string>{"Driveへの保存を確認し、端末から録画を削除しました。"});
    EXPECT_TRUE(test::names_in(recordings).empty());
    // The folder went to the marker that names the Drive manifest, before anything was removed.
    const std::string marker = root() + "/" + cleanup_marker(row);
    // Exactly one rename is expected. The text checked ends in " && ", so whatever the device runs
    // next in that command depends on the rename having succeeded.
    const auto moves = device_commands("mv -n -T -- ");
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_NE(moves[0].find("mv -n -T -- " + root() + "/" + NAME + " " + marker + " && "), std::string::npos) << moves[0];
    // The order matters when a cleanup is cut short: metadata.json goes last, so a folder that
    // still holds any payload also still holds its metadata. Files that are not needed to
    // recognise the recording go first.
    EXPECT_EQ(removed_files(), (std::vector<std::string>{"sync_report.json", "camera_index.bin", "rgb.mp4", "frames.jsonl",
                                                         "imu.jsonl", "metadata.json"}));
    EXPECT_EQ(device_commands("rmdir -- " + marker).size(), 1u);
    // Two of these reads come before the rename and one after it.
    // DriveRecordsThatCannotJustifyADeletion relies on that: a change at the second read leaves
    // the folder under its own name, one at the third leaves the marker.
    EXPECT_EQ(service.requests(Endpoint::drive_recordings).size(), 3u);  // three fresh reads
}

// An interrupted cleanup may have removed some files already, so missing ones are no error under a
// marker, while the same gap under the recording's own name is refused. What is left must still
// equal Drive before it is removed.
TEST_F(DeviceCleanup, ResumedCleanupVerifiesOnlyWhatIsLeft) {
    const fs::path clip = device_recording(CREATED, unit);
    const test::DriveRecordingRow row = hold_on_drive(clip, unit);
    const fs::path marked = mark(clip, cleanup_marker(row));
    // These two come before imu.jsonl and metadata.json in the removal order, so this is a state
    // that a cut cleanup can really leave behind.
    fs::remove(marked / "rgb.mp4");
    fs::remove(marked / "frames.jsonl");

    EXPECT_EQ(cleanup_recording(*adb, root(), cleanup_marker(row), unit, reader), (CleanupResult{NAME, unit}));
    EXPECT_TRUE(test::names_in(recordings).empty());
    const auto hashes = device_commands("sha256sum ");
    // One hash command covers both remaining files. The checks below look at its text, since
    // naming a removed file would make sha256sum fail.
    ASSERT_EQ(hashes.size(), 1u);
    EXPECT_NE(hashes[0].find("/imu.jsonl"), std::string::npos);
    EXPECT_NE(hashes[0].find("/metadata.json"), std::string::npos);
    EXPECT_EQ(hashes[0].find("rgb.mp4"), std::string::npos);
    EXPECT_EQ(removed_files(), (std::vector<std::string>{"imu.jsonl", "metadata.json"}));

    // The marker's unit must be the one the caller expects.
    const fs::path again = mark(device_recording(CREATED, unit), cleanup_marker(row));
    // The marker is valid and its Drive record is unchanged; only the caller's expected unit
    // differs. That alone must stop the call before any file goes, which the surviving rgb.mp4
    // shows.
    EXPECT_TRUE(test::fails_with([&] { cleanup_recording(*adb, root(), cleanup_marker(row), test::unit_id_for(test::DEVICE_SITE, 2), reader); }, CleanupFailure::invalid));
    EXPECT_TRUE(fs::exists(again / "rgb.mp4"));
}

// A marker made against an earlier Drive record: bound to the new record only when every
// file still on the device equals it, else left exactly as it is.
TEST_F(DeviceCleanup, MarkerWhoseDriveRecordChanged) {
    using Bytes = std::map<std::string, std::string>;
    struct Case {
        const char* what;
        std::function<void(const Bytes& uploaded)> change;
        std::optional<CleanupFailure> failure;  // absent: finished
    };
    const std::vector<Case> cases = {
        {"re-uploaded with the same bytes (new ids)",
         [&](const Bytes& uploaded) { service.put_on_drive(test::DEVICE_SITE, unit, uploaded); }, std::nullopt},
        {"Drive now holds other bytes",
         [&](const Bytes& uploaded) {
             Bytes other = uploaded;
             // Flips one bit of the last byte. The size stays the same, so only the digest can
             // tell the two versions apart.
             other["imu.jsonl"].back() ^= 1;
             service.put_on_drive(test::DEVICE_SITE, unit, other);
         },
         CleanupFailure::drive_record_replaced},
        {"the Drive record is gone", [&](const Bytes&) { service.remove_from_drive(test::DEVICE_SITE, unit); },
         CleanupFailure::drive_record_replaced},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path clip = device_recording(CREATED, unit, {"camera_index.bin"});
        // The marker is computed from the record as it stands now. The change to Drive follows
        // later, so the digest in the marker's name no longer fits the new record.
        const std::string old_marker = cleanup_marker(hold_on_drive(clip, unit));
        Bytes uploaded = contents(clip);
        // camera_index.bin exists only on the phone. Left in this map, it would be uploaded as a
        // fifth file, and a record with five files is refused for another reason than the one
        // tested here.
        uploaded.erase("camera_index.bin");
        const fs::path marked = mark(clip, old_marker);
        fs::remove(marked / "frames.jsonl");  // already removed by the interrupted cleanup
        c.change(uploaded);
        // Taken after frames.jsonl was removed, so it describes the half-finished folder. The
        // refused cases must leave exactly this, without putting the missing file back or taking
        // another.
        const Bytes before = contents(marked);
        phone->clear_commands();

        // code_of gives an empty optional when nothing is thrown, so one comparison covers both
        // the finished case and the refused ones.
        EXPECT_EQ(test::code_of<CleanupFailure>([&] { cleanup_recording(*adb, root(), old_marker, unit, reader); }),
                  c.failure);
        if (!c.failure) {
            EXPECT_TRUE(test::names_in(recordings).empty());
            // Computed from the record now on Drive. The marker has to be renamed to this before
            // files go, so that a second interruption would again leave a marker that matches
            // Drive.
            const std::string renamed = cleanup_marker(*service.drive_recording(test::DEVICE_SITE, unit));
            const auto moves = device_commands("mv -n -T -- ");
            ASSERT_EQ(moves.size(), 1u);
            EXPECT_NE(moves[0].find("mv -n -T -- " + root() + "/" + old_marker + " " + root() + "/" + renamed),
                      std::string::npos);
        } else {
            // The old marker name has to stay too: it still says which Drive record the first
            // files were removed against.
            EXPECT_EQ(test::names_in(recordings), std::vector<std::string>{old_marker});
            EXPECT_EQ(contents(marked), before);
            EXPECT_TRUE(device_commands("mv -n -T").empty());
            EXPECT_TRUE(device_commands(" && rm -- ").empty());
            // A finished round has removed the folder already. A refused one has to be cleared by
            // hand, or the next round would find two folders in `recordings`.
            fs::remove_all(marked);
        }
    }
}

// Whatever the folder or the arguments hold that the protocol does not allow, the folder
// keeps its name and every file.
TEST_F(DeviceCleanup, RefusedFreshCleanupsTouchNothing) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& clip)> change;
        std::string name = NAME;
        // The qualification is needed: inside Case the plain name `root` means this field and not
        // the fixture's function.
        std::string root = DeviceDriveFixture::root();
        // Empty means the fixture's own unit; the loop fills it in. Cases list their values by
        // position, so a case that sets this field must also spell out the name and root before
        // it.
        std::string expected_unit;
        CleanupFailure failure = CleanupFailure::invalid;
    };
    const std::string other_unit = test::unit_id_for(test::DEVICE_SITE, 7);
    const std::vector<Case> cases = {
        {"an extra file", [](const fs::path& c) { test::write_file(c / "notes.txt", "x"); }},
        {"a payload file missing", [](const fs::path& c) { fs::remove(c / "imu.jsonl"); }},
        {"device metadata names another unit",
         [&](const fs::path& c) {
             // This edit also makes metadata.json differ from Drive, yet the expected failure is
             // `invalid` and not `device_differs_from_drive`: the unit named in the metadata takes
             // precedence over the comparison of bytes.
             Json m = json_text::parse(test::read_file(c / "metadata.json"));
             m["unit_id"] = other_unit;
             test::write_file(c / "metadata.json", json_text::pretty(m) + "\n");
         }},
        {"one byte differs from Drive",
         [](const fs::path& c) {
             std::string bytes = test::read_file(c / "imu.jsonl");
             // One bit of the first byte, with the size kept, so the folder is well formed and
             // names the right unit. Only the comparison with Drive can refuse it.
             bytes[0] ^= 1;
             test::write_file(c / "imu.jsonl", bytes);
         },
         NAME, DeviceDriveFixture::root(), "", CleanupFailure::device_differs_from_drive},
        {"a folder the app never names", [](const fs::path&) {}, "notes"},
        {"another root", [](const fs::path&) {}, NAME, "/sdcard/Android/data/io.kestrova.orvane/files"},
        {"an expected unit id that is none", [](const fs::path&) {}, NAME, DeviceDriveFixture::root(), "unit_x"},
        {"the unit a marker names is not the expected one", [](const fs::path&) {},
         std::string(PENDING_PREFIX) + NAME + "-" + other_unit + "-" + std::string(64, 'a')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path clip = device_recording(CREATED, unit);
        // Drive gets the recording before the case alters the phone, so the record describes the
        // unaltered files and the difference is on the device's side.
        hold_on_drive(clip, unit);
        c.change(clip);
        // Taken after the case's own change, because the altered folder is what has to survive.
        const auto before = contents(clip);
        phone->clear_commands();
        EXPECT_EQ(test::code_of<CleanupFailure>([&] {
                      cleanup_recording(*adb, c.root, c.name, c.expected_unit.empty() ? unit : c.expected_unit, reader);
                  }),
                  c.failure);
        // Reads through the original path, so it proves that the folder kept its name as well as
        // its bytes.
        EXPECT_EQ(contents(clip), before);
        EXPECT_TRUE(device_commands("mv -n -T").empty());
        fs::remove_all(clip);
    }
}

// The rename never lands on or in an existing entry (toybox's mv -n -T refuses an existing
// folder with exit 1 where GNU's exits 0 without moving; the test before it makes both fail alike).
TEST_F(DeviceCleanup, MarkerNameAlreadyTakenMovesNothing) {
    const fs::path clip = device_recording(CREATED, unit);
    // The marker name follows from the Drive row, so the test can occupy it in advance. The file
    // put inside shows afterwards that nothing was moved into the folder or written over it.
    const fs::path taken = recordings / cleanup_marker(hold_on_drive(clip, unit));
    fs::create_directories(taken);
    test::write_file(taken / "imu.jsonl", "someone else's");
    EXPECT_TRUE(test::fails_with([&] { cleanup_recording(*adb, root(), NAME, unit, reader); }, AdbFailure::communication));
    EXPECT_EQ(test::names_in(clip).size(), 4u);
    EXPECT_EQ(test::names_in(taken), std::vector<std::string>{"imu.jsonl"});

    // The discard marker names the snapshot the check took: taken just before the rename.
    fs::path discard_taken;
    // The name cannot be worked out in advance here, so the hook waits for the rename, reads the
    // target from its text and creates that folder just before the command runs. The check has
    // passed by then, and only the rename itself can still refuse.
    phone->set_before_command([&](const sim::DeviceCommand& c) {
        const std::size_t at = c.text.find(" " + root() + "/" + std::string(DISCARD_PREFIX));
        if (c.text.find("mv -n -T") == std::string::npos || at == std::string::npos) return;
        // `at` is the space before the target path, so the path starts one later and runs to the
        // next space. The part after its last slash is the marker's name.
        const std::string target = c.text.substr(at + 1, c.text.find(' ', at + 1) - at - 1);
        discard_taken = recordings / target.substr(target.rfind('/') + 1);
        fs::create_directories(discard_taken);
    });
    EXPECT_TRUE(test::fails_with([&] { discard_recording(*adb, root(), NAME, unit, reviewed_copy(clip)); }, AdbFailure::communication));
    // The hook has to go before the checks, since it holds references to variables of this test.
    phone->set_before_command({});
    // Shows that the hook met a discard rename. Without this, a failure that came earlier would
    // pass the check above without testing a taken name.
    ASSERT_FALSE(discard_taken.empty());
    // The four files are still in the source, and the occupied folder is still empty: the rename
    // neither replaced it nor put the recording inside it.
    EXPECT_EQ(test::names_in(clip).size(), 4u);
    EXPECT_TRUE(test::names_in(discard_taken).empty());
}

TEST_F(DeviceCleanup, FileChangedAfterMarkingStaysWithItsMarker) {
    const fs::path clip = device_recording(CREATED, unit);
    const fs::path marked = recordings / cleanup_marker(hold_on_drive(clip, unit));
    // As soon as the rename has run, the modification time of imu.jsonl is set back by an hour
    // while its bytes stay the same. The cleanup must notice this by comparing file details from
    // before and after the marking, and then remove nothing.
    phone->set_after_command([&](const sim::DeviceCommand& c) {
        if (c.text.find("mv -n -T") != std::string::npos)
            fs::last_write_time(marked / "imu.jsonl", fs::last_write_time(marked / "imu.jsonl") - 1h);
    });
    EXPECT_TRUE(test::fails_with([&] { cleanup_recording(*adb, root(), NAME, unit, reader); }, CleanupFailure::changed));
    // The folder keeps the marker name here and does not go back to the recording's name, so the
    // next connection can find it and check it again.
    EXPECT_EQ(test::names_in(marked), (std::vector<std::string>{"frames.jsonl", "imu.jsonl", "metadata.json", "rgb.mp4"}));
    EXPECT_TRUE(removed_files().empty());
}

// Drive records the cleanup refuses, and records that change between its three reads.
TEST_F(DeviceCleanup, DriveRecordsThatCannotJustifyADeletion) {
    struct Case {
        const char* what;
        std::function<void(Json& row)> change;
        // Counts from 1. Reads 1 and 2 happen before the folder is renamed, read 3 after it, so
        // `marked` is true only for a change at read 3.
        int read = 1;  // which of the cleanup's reads sees the change
        bool marked = false;
    };
    const std::vector<Case> cases = {
        {"five files", [](Json& r) { r["files"]["notes.txt"] = {{"id", "extraId"}, {"size", 1}, {"sha256", std::string(64, '0')}}; }},
        {"two files with one id", [](Json& r) { r["files"]["frames.jsonl"]["id"] = r["files"]["rgb.mp4"]["id"]; }},
        {"a file id equal to the folder id", [](Json& r) { r["files"]["rgb.mp4"]["id"] = r["folderId"]; }},
        {"a folder id that is no Drive id", [](Json& r) { r["folderId"] = "a/b"; }},
        {"a digest that does not fit the files", [](Json& r) { r["filesSha256"] = std::string(64, 'a'); }},
        {"new file ids at the second read", [](Json& r) { r["files"]["imu.jsonl"]["id"] = "reuploadedId"; }, 2},
        {"new file ids at the third read", [](Json& r) { r["files"]["imu.jsonl"]["id"] = "reuploadedId"; }, 3, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path clip = device_recording(CREATED, unit);
        const std::string marker = cleanup_marker(hold_on_drive(clip, unit));
        // Lets the reads before the chosen one through unchanged. For read 3 the list is pass,
        // pass, rewrite; for read 1 it is only the rewrite.
        std::vector<Fault> faults(static_cast<std::size_t>(c.read - 1), Fault::pass());
        faults.push_back(Fault::rewrite([&](Json& answer, int&) { c.change(answer["recordings"][0]); }));
        service.inject(Endpoint::drive_recordings, faults);
        EXPECT_TRUE(test::fails_with([&] { cleanup_recording(*adb, root(), NAME, unit, reader); }, CleanupFailure::drive_changed));
        // A refusal before the rename leaves NAME, one after it leaves the marker. The check that
        // follows finds all four files under either name.
        EXPECT_EQ(test::names_in(recordings), std::vector<std::string>{c.marked ? marker : NAME});
        EXPECT_EQ(test::names_in(recordings / test::names_in(recordings)[0]).size(), 4u);
        service.clear_faults();
        // Removes the whole recordings directory, so the next round starts from an empty phone;
        // device_recording creates it again.
        fs::remove_all(recordings);
    }
}

TEST_F(DeviceCleanup, CancelDuringCleanupLeavesTheMarker) {
    const fs::path clip = device_recording(CREATED, unit);
    const std::string marker = cleanup_marker(hold_on_drive(clip, unit));
    CancelEvent cancel;
    AdbView view(adb, &cancel);
    // Cancels at the most delicate moment: the folder already has its marker name, but no file has
    // been removed. The cleanup has to stop at its next step and not run on to the deletion.
    phone->set_after_command([&](const sim::DeviceCommand& c) {
        if (c.text.find("mv -n -T") != std::string::npos) cancel.set();
    });
    try {
        cleanup_recording(view, root(), NAME, unit, reader);
        ADD_FAILURE() << "not cancelled";
    } catch (const ImportCancelled& e) {
        // A cancelled cleanup is thrown as ImportCancelled, yet it still answers to the cleanup's
        // own code, so callers can handle it either way.
        EXPECT_TRUE(e.is(CleanupFailure::cancelled));
    }
    EXPECT_EQ(test::names_in(recordings), std::vector<std::string>{marker});
    EXPECT_EQ(test::names_in(recordings / marker).size(), 4u);

    // The next connection finishes it from the marker alone.
    cancel.clear();
    // The hook above is still installed and would cancel again after a rename. The marker already
    // fits the Drive record, so none is needed and the cleanup runs to its end.
    EXPECT_EQ(cleanup_recording(view, root(), marker, unit, reader), (CleanupResult{NAME, unit}));
    EXPECT_TRUE(test::names_in(recordings).empty());
}

// A discard has no Drive copy to compare with; the manifest of the reviewed copy takes that place.
// A recording that does not match it, before or after the rename, must end up under its own name
// with all its files.
TEST_F(DeviceCleanup, DiscardDeletesOnlyWhatWasVerified) {
    struct Case {
        const char* what;
        std::function<void(FileManifest& expected)> review;
        std::function<void(const fs::path& marker)> after_rename;
        std::optional<CleanupFailure> failure;  // absent: discarded
    };
    const std::vector<Case> cases = {
        {"the reviewed copy", {}, {}},
        {"a digest that differs", [](FileManifest& e) { e["rgb.mp4"].sha256 = std::string(64, 'b'); }, {}, CleanupFailure::changed},
        {"a size that differs", [](FileManifest& e) { e["imu.jsonl"].size += 1; }, {}, CleanupFailure::changed},
        {"three files reviewed", [](FileManifest& e) { e.erase("frames.jsonl"); }, {}, CleanupFailure::invalid},
        // Between the check and the durable rename a file is rewritten: it was never verified,
        // and the recording is back under its own name.
        {"rewritten after the check",
         {},
         [](const fs::path& m) {
             // Flips a bit without changing the size. The file matched the manifest a moment
             // earlier, so only a second look after the rename can find this.
             std::string bytes = test::read_file(m / "frames.jsonl");
             bytes[0] ^= 1;
             test::write_file(m / "frames.jsonl", bytes);
         },
         CleanupFailure::changed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path clip = device_recording(CREATED, unit);
        FileManifest expected = reviewed_copy(clip);
        if (c.review) c.review(expected);
        phone->set_after_command([&](const sim::DeviceCommand& command) {
            // The marking only, not the rename that hands the folder back.
            if (c.after_rename && command.text.find("mv -n -T") != std::string::npos && !markers(DISCARD_PREFIX).empty())
                c.after_rename(recordings / markers(DISCARD_PREFIX).at(0));
        });
        phone->clear_commands();
        // `expected` was taken before the hook could act, so in the rewritten case it still
        // describes the bytes that were reviewed.
        EXPECT_EQ(test::code_of<CleanupFailure>([&] { discard_recording(*adb, root(), NAME, unit, expected); }), c.failure);
        if (!c.failure) {
            EXPECT_TRUE(test::names_in(recordings).empty());
            // The files go in alphabetical order here, with metadata.json in third place, unlike a
            // cleanup, which keeps it for last.
            EXPECT_EQ(removed_files(), (std::vector<std::string>{"frames.jsonl", "imu.jsonl", "metadata.json", "rgb.mp4"}));
        } else {
            EXPECT_EQ(test::names_in(recordings), std::vector<std::string>{NAME});
            EXPECT_EQ(test::names_in(recordings / NAME).size(), 4u);
            EXPECT_TRUE(removed_files().empty());
        }
        // The hook refers to this round's case, so it must not stay installed once the loop is
        // over; the discards below rename folders too.
        phone->set_after_command({});
        fs::remove_all(recordings);
    }

    // A discard marker is finished from the marker alone, and only with its own unit id.
    const fs::path clip = device_recording(CREATED, unit);
    // Cuts the connection once the marker rename has run, which leaves a marker with all its files
    // still inside.
    fail_after_marking();
    EXPECT_TRUE(test::fails_with([&] { discard_recording(*adb, root(), NAME, unit, reviewed_copy(clip)); }, AdbFailure::connection_cut));
    const std::string marker = markers(DISCARD_PREFIX).at(0);
    EXPECT_TRUE(full_match(DISCARD_NAME(), marker)) << marker;
    // With a marker, the decision is already recorded in the name, so passing a manifest as well
    // is refused even though this one matches the files. The refusal changes nothing: the same
    // marker is finished a few steps further on.
    EXPECT_TRUE(test::fails_with([&] { discard_recording(*adb, root(), marker, unit, reviewed_copy(recordings / marker)); }, CleanupFailure::invalid));
    EXPECT_TRUE(test::fails_with([&] {
                  discard_recording(*adb, root(), marker, test::unit_id_for(test::DEVICE_SITE, 2), std::nullopt);
              }, CleanupFailure::invalid));
    EXPECT_EQ(discard_recording(*adb, root(), marker, unit, std::nullopt), DiscardResult::discarded);
    EXPECT_TRUE(test::names_in(recordings).empty());
}

// Captures that never became a complete recording are recognised by file names alone: there is no
// reviewed manifest, no unit id and no Drive record. Their contents are not examined, which is why
// "{}" and an empty imu.jsonl will do.
TEST_F(DeviceCleanup, ProblemCaptures) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files;
        // False means refused as `invalid` with every file kept. In that case one unknown name,
        // notes.txt, protects the whole folder, including the partial video that could have been
        // discarded by itself.
        bool discarded;
    };
    const std::vector<Case> cases = {
        {"failure.json and a partial video",
         {{"rgb.mp4.partial", "half a video"}, {"failure.json", "{}"}, {"frames.jsonl", "f"}, {"imu.jsonl", ""},
          {"metadata.json", "{}"}, {"camera_frames.raw.jsonl.partial", "c"}},
         true},
        {"an empty folder", {}, true},
        {"a file outside the capture's names", {{"rgb.mp4.partial", "v"}, {"notes.txt", "x"}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path clip = recordings / NAME;
        fs::create_directories(clip);
        for (const auto& [name, bytes] : c.files) test::write_file(clip / name, bytes);
        // An empty optional stands for success, so the discarded cases expect no failure at all.
        EXPECT_EQ(test::code_of<CleanupFailure>([&] { discard_problem_recording(*adb, root(), NAME); }),
                  c.discarded ? std::nullopt : std::optional(CleanupFailure::invalid));
        if (c.discarded) {
            EXPECT_TRUE(test::names_in(recordings).empty());
        } else {
            EXPECT_EQ(test::names_in(clip).size(), c.files.size());
        }
        fs::remove_all(recordings);
    }
    // A problem marker left by a lost connection is finished.
    fs::create_directories(recordings / NAME);
    test::write_file(recordings / NAME / "rgb.mp4.partial", "v");
    fail_after_marking();
    EXPECT_TRUE(test::fails_with([&] { discard_problem_recording(*adb, root(), NAME); }, AdbFailure::connection_cut));
    const std::string marker = markers(PROBLEM_DISCARD_PREFIX).at(0);
    EXPECT_TRUE(full_match(PROBLEM_DISCARD_NAME(), marker)) << marker;
    // The marker's name is all the caller passes. It is enough because the folder still holds what
    // was there when the connection was cut.
    EXPECT_EQ(discard_problem_recording(*adb, root(), marker), DiscardResult::discarded);
    EXPECT_TRUE(test::names_in(recordings).empty());
}

// A connection that is not tied to one device could reach another phone halfway through, so every
// operation has to refuse it, including the discoveries, which only read.
TEST_F(DeviceCleanup, UnpinnedConnectionIsRefusedBeforeAnyDeviceCommand) {
    const fs::path clip = device_recording(CREATED, unit);
    hold_on_drive(clip, unit);
    Adb unpinned{fs::path(sim::ADB_PROGRAM)};  // selector still -d
    // Forgets the commands already sent by the fixture, so the check for an empty list covers only
    // the operations below.
    phone->clear_commands();
    const std::vector<std::function<void()>> operations = {
        [&] { cleanup_recording(unpinned, root(), NAME, unit, reader); },
        [&] { discard_recording(unpinned, root(), NAME, unit, reviewed_copy(clip)); },
        [&] { discard_problem_recording(unpinned, root(), NAME); },
        [&] { discover_pending(unpinned, root()); },
        [&] { discover_pending_discards(unpinned, root()); },
        [&] { discover_pending_problem_discards(unpinned, root()); },
    };
    for (const auto& operation : operations) EXPECT_TRUE(test::fails_with(operation, CleanupFailure::not_pinned));
    EXPECT_TRUE(phone->commands().empty());
    // Drive is not asked either: the connection is checked before anything else, so a refused call
    // costs no request.
    EXPECT_TRUE(service.requests(Endpoint::drive_recordings).empty());
}

TEST_F(DeviceCleanup, Discoveries) {
    // No recordings directory yet.
    EXPECT_TRUE(discover_pending(*adb, root()).empty());
    // A missing directory counts as having no markers. That differs from a listing that fails or
    // is cut short, which has to be reported.
    EXPECT_TRUE(discover_pending_discards(*adb, root()).empty());
    EXPECT_TRUE(discover_pending_problem_discards(*adb, root()).empty());

    const std::string ours = test::unit_id_for(test::DEVICE_SITE, 1);
    // A filter that only compared the start of the text would count this unit under the shorter
    // site name too. The site has to be taken from the unit id as a whole.
    const std::string theirs = test::unit_id_for("site_a_b", 1);  // begins with unit_site_a_ as well
    const std::string digest(64, 'c');
    // Every kind of marker lies side by side with an ordinary recording, so each discovery must
    // pick out its own kind and leave the others alone.
    for (const std::string& marker :
         {std::string(PENDING_PREFIX) + NAME + "-" + ours + "-" + digest,
          std::string(PENDING_PREFIX) + "rec-20260910T185932.079Z-" + theirs + "-" + digest,
          std::string(DISCARD_PREFIX) + NAME + "-" + ours, std::string(DISCARD_PREFIX) + NAME + "-" + theirs,
          std::string(PROBLEM_DISCARD_PREFIX) + NAME, std::string("rec-20260910T190032.079Z")})
        fs::create_directories(recordings / marker);

    // The fields are the marker's full name, the recording, the unit and the digest, all read from
    // the folder name. Only the first of the two cleanup markers belongs to this site.
    EXPECT_EQ(discover_pending(*adb, root(), test::DEVICE_SITE),
              (std::vector<PendingClip>{{std::string(PENDING_PREFIX) + NAME + "-" + ours + "-" + digest, NAME, ours, digest}}));
    EXPECT_EQ(discover_pending(*adb, root()).size(), 2u);
    // These names carry no snapshot after the unit, which is the form that earlier versions wrote.
    // Discovery still returns them, so that they can be handed back.
    EXPECT_EQ(discover_pending_discards(*adb, root(), test::DEVICE_SITE),
              (std::vector<PendingDiscard>{{std::string(DISCARD_PREFIX) + NAME + "-" + ours, NAME, ours}}));
    EXPECT_EQ(discover_pending_discards(*adb, root(), "site_a_b").size(), 1u);
    EXPECT_EQ(discover_pending_problem_discards(*adb, root()),
              (std::vector<PendingProblemDiscard>{{std::string(PROBLEM_DISCARD_PREFIX) + NAME, NAME}}));

    // A listing cut short never reads as fewer markers.
    phone->add_fault({.kind = sim::CommandKind::shell, .pattern = "for f in ", .action = sim::FaultAction::cut, .after_bytes = 20});
    // Twenty bytes end before the listing's end marker, so the output is known to be incomplete
    // and must not be taken for a short list.
    EXPECT_TRUE(test::fails_with([&] { discover_pending(*adb, root()); }, AdbFailure::connection_cut));

    // A marker that is a link fails the discovery as a device command.
    fs::create_directory_symlink(recordings / "rec-20260910T190032.079Z", recordings / (std::string(PROBLEM_DISCARD_PREFIX) + "rec-20260910T190132.079Z"));
    // The link points to a real folder that exists, so it is the link itself that is refused and
    // not a missing target.
    EXPECT_TRUE(test::fails_with([&] { discover_pending_problem_discards(*adb, root()); }, AdbFailure::communication));

    // One malformed marker stops the discovery of its kind.
    test::write_file(recordings / ".kestrova-cleanup-x", "");
    // The two well-formed cleanup markers are still there but are not returned: a partial answer
    // would hide that something needs attention.
    EXPECT_TRUE(test::fails_with([&] { discover_pending(*adb, root()); }, CleanupFailure::invalid));
    // Here the recording part is fine and only the unit id is malformed.
    fs::create_directories(recordings / (std::string(DISCARD_PREFIX) + NAME + "-unit_x"));
    EXPECT_TRUE(test::fails_with([&] { discover_pending_discards(*adb, root()); }, CleanupFailure::invalid));
}

TEST_F(DeviceCleanup, ListedMarkerLongerThanAnyNameIsRefused) {
    fs::create_directories(recordings / NAME);
    // Long enough that matching it against a marker pattern would overflow the stack.
    const std::string tail(200000, 'a');
    const std::vector<std::pair<std::string, std::function<void(DeviceBridge&)>>> cases = {
        {std::string(PENDING_PREFIX) + NAME + "-unit_" + tail + "-" + std::string(64, 'c'),
         [&](DeviceBridge& bridge) { discover_pending(bridge, root()); }},
        {std::string(DISCARD_PREFIX) + NAME + "-unit_" + tail, [&](DeviceBridge& bridge) { discover_pending_discards(bridge, root()); }},
        {std::string(PROBLEM_DISCARD_PREFIX) + NAME + tail,
         [&](DeviceBridge& bridge) { discover_pending_problem_discards(bridge, root()); }},
    };
    for (const auto& [name, discover] : cases) {
        // The name is added to the listing on its way back, since a real folder could not carry
        // one this long. The discovery has to refuse it by its length before it tries any pattern.
        ListingAddsName device(*adb, name);
        // The init-capture gives the lambda an ordinary reference, because a structured binding
        // could not be captured directly before C++20. The message shows only the first 30
        // characters, not all 200,000.
        EXPECT_TRUE(test::fails_with([&, &discover = discover] { discover(device); }, CleanupFailure::invalid)) << name.substr(0, 30);
    }
    EXPECT_TRUE(fs::is_directory(recordings / NAME));
}

// A discard marker left by an interrupted discard records the snapshot the decision verified:
// it is finished only while its folder holds exactly that, else it goes back under the
// recording's name with every file. Markers of earlier versions record nothing and go back.
TEST_F(DeviceCleanup, DiscardMarkerIsFinishedOnlyWhileItHoldsWhatTheDecisionSaw) {
    using Change = std::function<void(const fs::path& marker)>;
    // Returns a function with its own copy of the `file` pointer. The callers pass string
    // literals, which live as long as the program, so the pointer stays valid after `append` has
    // returned.
    auto append = [](const char* file) {
        return [=](const fs::path& m) { test::write_file(m / file, test::read_file(m / file) + "appended\n"); };
    };
    struct Case {
        const char* what;
        bool problem;  // a rejected incomplete capture, else a reviewed recording
        Change change;
        bool finished;
        bool earlier_version = false;  // the marker's name as earlier versions wrote it
    };
    const std::vector<Case> cases = {
        {"reviewed, as verified", false, {}, true},
        {"reviewed, bytes appended to imu.jsonl", false, append("imu.jsonl"), false},
        {"reviewed, a diagnostic file added", false, [](const fs::path& m) { test::write_file(m / "camera_index.bin", "i"); },
         false},
        {"reviewed, a file gone", false, [](const fs::path& m) { fs::remove(m / "rgb.mp4"); }, false},
        {"reviewed, a deletion cut before its rmdir", false,
         [](const fs::path& m) {
             // An empty folder has nothing left that could differ from the snapshot, so only the
             // folder itself is removed. With just one file gone, as in the case before, the rest
             // is handed back.
             for (const auto& name : test::names_in(m)) fs::remove(m / name);
         },
         true},
        {"problem, as verified", true, {}, true},
        {"problem, the app finished the capture", true,
         [](const fs::path& m) { fs::rename(m / "rgb.mp4.partial", m / "rgb.mp4"); }, false},
        {"problem, bytes appended to imu.jsonl", true, append("imu.jsonl"), false},
        {"reviewed, written by an earlier version", false, {}, false, true},
        {"problem, written by an earlier version", true, {}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path clip = device_recording(CREATED, unit);
        // A video still named .partial makes this an incomplete capture; the other three files
        // stay as they are.
        if (c.problem) fs::rename(clip / "rgb.mp4", clip / "rgb.mp4.partial");
        std::string marker;
        if (c.earlier_version) {
            // Built by hand, since the current code adds a snapshot to the name. Without one there
            // is nothing to compare the files with, so even an untouched folder goes back.
            marker = c.problem ? std::string(PROBLEM_DISCARD_PREFIX) + NAME : std::string(DISCARD_PREFIX) + NAME + "-" + unit;
            mark(clip, marker);
        } else {
            fail_after_marking();
            EXPECT_TRUE(test::fails_with([&] {
                          if (c.problem) discard_problem_recording(*adb, root(), NAME);
                          else discard_recording(*adb, root(), NAME, unit, reviewed_copy(clip));
                      }, AdbFailure::connection_cut));
            // The snapshot part of the name is not known to the test, so the name is read from the
            // directory. At this point the marker is the only entry.
            marker = test::names_in(recordings).at(0);
        }
        if (c.change) c.change(recordings / marker);
        // Taken after the change, so a handed-back recording must also include the appended bytes
        // or the added file.
        const auto held = contents(recordings / marker);
        phone->clear_commands();

        // Assigned inside the lambda below, so one call gives both the result and proof that
        // nothing was thrown. Handing a recording back is a normal result, `restored`, and not a
        // failure.
        DiscardResult result{};
        EXPECT_TRUE(test::fails_with(
            [&] {
                result = c.problem ? discard_problem_recording(*adb, root(), marker)
                                   : discard_recording(*adb, root(), marker, unit, std::nullopt);
            },
            std::nullopt));
        if (c.finished) {
            EXPECT_EQ(result, DiscardResult::discarded);
            EXPECT_TRUE(test::names_in(recordings).empty());
        } else {
            EXPECT_EQ(result, DiscardResult::restored);
            EXPECT_EQ(test::names_in(recordings), std::vector<std::string>{NAME});
            EXPECT_EQ(contents(recordings / NAME), held);
            EXPECT_TRUE(removed_files().empty());
        }
        fs::remove_all(recordings);
    }

    // Handed back only to a free name: one taken keeps the marker as it is.
    const fs::path clip = device_recording(CREATED, unit);
    const std::string marker = std::string(DISCARD_PREFIX) + NAME + "-" + unit;
    mark(clip, marker);
    fs::create_directories(recordings / NAME);
    // Even an empty folder under the recording's name counts as taken. The marker keeps its four
    // files and nothing is put into the other folder.
    EXPECT_TRUE(test::fails_with([&] { discard_recording(*adb, root(), marker, unit, std::nullopt); }, CleanupFailure::invalid));
    EXPECT_EQ(test::names_in(recordings / marker).size(), 4u);
    EXPECT_TRUE(test::names_in(recordings / NAME).empty());
}

// A cleanup marker whose files no longer equal the Drive record it is bound to (which stayed
// the same) holds bytes that may exist nowhere else: the recording goes back under its name,
// and a cleanup of it stops with a sentence that points at the difference, never at the cable.
TEST_F(DeviceCleanup, CleanupMarkerWhoseFilesChangedIsHandedBack) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& marker)> change;
        // With 2, the first read of the resumed cleanup is answered truthfully and the second
        // shows another file id, so Drive changes between two looks at it.
        int drive_changes_at = 0;  // a Drive read (1-based) that sees new file ids; 0: none
        // The usual outcome of these cases is a failure even though the folder is handed back: the
        // cleanup the caller asked for did not take place. A discard reports the same situation as
        // `restored`.
        CleanupFailure failure = CleanupFailure::device_differs_from_drive;
        bool handed_back = true;
    };
    auto append = [](const fs::path& m) { test::write_file(m / "imu.jsonl", test::read_file(m / "imu.jsonl") + "x\n"); };
    const std::vector<Case> cases = {
        {"bytes appended", append},
        {"bytes appended after two files were retired",
         [&](const fs::path& m) {
             // The files that are gone come first in the removal order, as after a real
             // interruption. The two that are left still go back under the recording's name.
             fs::remove(m / "rgb.mp4");
             fs::remove(m / "frames.jsonl");
             append(m);
         }},
        // Drive moving on meanwhile is settled by connecting again: the marker stays.
        {"bytes appended while Drive is re-uploaded", append, 2, CleanupFailure::drive_changed, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path clip = device_recording(CREATED, unit);
        const std::string marker = cleanup_marker(hold_on_drive(clip, unit));
        // The first cleanup does the marking and is then cut off, so the marker comes from the
        // code under test and fits the Drive record exactly.
        fail_after_marking();
        EXPECT_TRUE(test::fails_with([&] { cleanup_recording(*adb, root(), NAME, unit, reader); }, AdbFailure::connection_cut));
        ASSERT_EQ(test::names_in(recordings), std::vector<std::string>{marker});
        c.change(recordings / marker);
        const auto held = contents(recordings / marker);
        if (c.drive_changes_at) {
            // For drive_changes_at = 2 this makes one pass, followed by the rewrite. The faults
            // are injected after the first cleanup, so its reads do not use them up.
            std::vector<Fault> faults(static_cast<std::size_t>(c.drive_changes_at - 1), Fault::pass());
            faults.push_back(Fault::rewrite([](Json& answer, int&) {
                answer["recordings"][0]["files"]["imu.jsonl"]["id"] = "reuploadedId";
            }));
            service.inject(Endpoint::drive_recordings, faults);
        }
        phone->clear_commands();

        // In the last case the phone's files differ as well, but the changed Drive record decides
        // the failure: bytes cannot be judged against a record that is itself moving.
        EXPECT_EQ(test::code_of<CleanupFailure>([&] { cleanup_recording(*adb, root(), marker, unit, reader); }), c.failure);
        const std::string holder = c.handed_back ? NAME : marker;
        EXPECT_EQ(test::names_in(recordings), std::vector<std::string>{holder});
        EXPECT_EQ(contents(recordings / holder), held);
        EXPECT_TRUE(removed_files().empty());
        service.clear_faults();
        // Only a folder with all four files can be tried again here. With two files retired, a
        // cleanup under the plain name would stop as `invalid` for the missing payload, not for
        // the difference.
        if (c.handed_back && held.size() == 4) {
            // Back under its name, it is no marker's any more; retiring it again stops before
            // anything moves, with the same sentence.
            phone->clear_commands();
            EXPECT_TRUE(test::fails_with([&] { cleanup_recording(*adb, root(), NAME, unit, reader); }, CleanupFailure::device_differs_from_drive));
            EXPECT_TRUE(device_commands("mv -n -T").empty());
            EXPECT_EQ(contents(recordings / NAME), held);
        }
        fs::remove_all(recordings);
    }
}

// Every failure of a cleanup or discard, in the words the user sees.
TEST(DeviceCleanupSentences, SentenceOfEveryFailure) {
    // The sentences are compared word for word, so a change to the user's text has to be made here
    // too. The empty braces mean that these failures need no further details to form their
    // sentence.
    const std::vector<test::SentenceRow<CleanupFailure>> sentences = {
        {CleanupFailure::changed, {}, "録画の内容が確認中に変わりました。端末に残っているデータを保持し、削除を中止しました。"},
        {CleanupFailure::invalid, {},
         "端末の録画を安全に削除できません。端末に残っているデータを保持しています。管理者に確認してください。"},
        {CleanupFailure::drive_changed, {},
         "Google Driveの保存内容を確認できないため、端末からの削除を中止しました。もう一度「接続」を押してください。"},
        {CleanupFailure::cancelled, {}, "端末からの削除を中止しました。次の接続で残りのデータを確認します。"},
        {CleanupFailure::not_pinned, {}, "接続した端末を確認できません。もう一度「接続」を押してください。"},
        {CleanupFailure::drive_record_replaced, {},
         "削除を始めた後にGoogle Driveの保存内容が変わったため、端末に残っているデータを保持しています。管理者に確認してください。"},
        {CleanupFailure::problem_gone, {},
         "端末の録画は保存が完了していたため、削除しませんでした。「端末を再確認」を押してください。"},
        {CleanupFailure::device_differs_from_drive, {},
         "端末の録画がGoogle Driveに保存された内容と一致しないため、端末から削除せずに残しました。管理者に確認してください。"},
    };
    test::expect_every_sentence(sentences, CleanupFailure::device_differs_from_drive);
}
