// Retiring recording-app recordings through the real adb client against the simulator
// (toybox under mksh), with every Drive record read from the stand-in service.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device_cleanup.h"
#include "device_drive.h"

using namespace kestrova;
using namespace kestrova::orvane;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace sim = kestrova::sim;
using test::Endpoint;
using test::Fault;

namespace {

// The same instant spelled twice, with NAME dropping the dashes and colons of CREATED. Keep the
// two in step: the tests create a folder from CREATED and then address it on the device as NAME.
const std::string CREATED = "2026-09-10T18:58:32.079Z";
const std::string NAME = "rec-20260910T185832.079Z";

// googletest builds a new fixture object for each test, so the connection and the reader below are
// set up again each time. The bases are constructed first, so the member initialisers can already
// call connected() and capture `this`.
class DeviceCleanup : public ::testing::Test, public test::DeviceDriveFixture {
protected:
    const std::string unit = test::unit_id_for(test::DEVICE_SITE, 1);
    std::shared_ptr<Adb> adb = connected();
    // Read anew on each call, so a test can change or fault the service between two reads of one
    // cleanup and count the requests afterwards.
    UnitDriveReader reader = [this](const std::string& unit_id) { return read_unit(unit_id); };

    // The marker name binds a cleanup to one Drive record, because its last part is the digest of
    // that record's manifest. The same bytes uploaded again under new file ids give another digest
    // and so another marker. NAME and `unit` are fixed here, so this fits no other recording.
    std::string cleanup_marker(const test::DriveRecordingRow& row) const {
        return std::string(PENDING_PREFIX) + NAME + "-" + unit + "-" + test::expected_manifest_digest(row);
    }

    // The file names of the device's `rm` commands, in the order they ran.
    std::vector<std::string> removed_files() const {
        std::vector<std::string> out;
        for (const auto& command : device_commands(" && rm -- ")) {
            // The separator is 10 characters long, so this lands on the first character of the
            // path. rfind picks the last `rm` if the command text holds several.
            std::string path = command.substr(command.rfind(" && rm -- ") + 10);
            path = path.substr(0, path.find('\n'));
            // A path quoted for the shell loses its two quotes here; otherwise the name taken
            // below would end in a stray quote.
            if (path.front() == '\'') path = path.substr(1, path.size() - 2);
            // '/a/b/rgb.mp4' in quotes has become /a/b/rgb.mp4 and now gives rgb.mp4. Without a
            // slash rfind returns npos, npos + 1 wraps to 0, and the whole text is kept.
            out.push_back(path.substr(path.rfind('/') + 1));
        }
        return out;
    }

    // Names and bytes of every file in a device folder.
    static std::map<std::string, std::string> contents(const fs::path& folder) {
        // Comparing two of these snapshots shows a file added, removed, renamed or altered, but
        // not a changed modification time.
        std::map<std::string, std::string> out;
        for (const auto& name : test::names_in(folder)) out[name] = test::read_file(folder / name);
        return out;
    }

    // Builds the manifest a caller would hold after reviewing a local copy. It covers just the
    // names in FILES, so an auxiliary file in the folder does not enter it. The bytes come
    // straight from the simulator's directory, not through adb, so no device command is recorded.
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
class ListingAddsName final : public DeviceBridge {
public:
    // Keeps a reference to the connection, which therefore has to outlive this wrapper.
    ListingAddsName(Adb& adb, std::string extra) : adb_(adb), extra_(std::move(extra)) {}
    std::string run(const std::vector<std::string>& args, Duration timeout) override {
        std::string output = adb_.run(args, timeout);
        // The extra name has to go in front of the end marker. Added after it, the name would
        // stand outside the listing and the test would not exercise name checking at all.
        const std::size_t end = output.rfind(SHELL_END_MARKER);
        // Touches a two-argument call whose script lists a directory, and just when the end marker
        // arrived. Other output, including a listing that was cut short, passes through unchanged.
        if (args.size() == 2 && args[1].find(" ls -1A -- ") != std::string::npos && end != std::string::npos)
            output.insert(end, extra_ + "\n");
        return output;
    }
    // The remaining calls go to the real connection, so the check for a pinned device sees its
    // true selector and transport id, and a new selector is set on that connection too.
    std::uint64_t usb_transport_id() override { return adb_.usb_transport_id(); }
    std::vector<std::string> selector() const override { return adb_.selector(); }
    void set_selector(std::vector<std::string> selector) override { adb_.set_selector(std::move(selector)); }
    const CancelEvent* cancel_event() const override { return adb_.cancel_event(); }
    fs::path executable() const override { return adb_.executable(); }

private:
    Adb& adb_;
    std::string extra_;
};

}  // namespace

TEST_F(DeviceCleanup, FreshCleanupMarksThenRemovesAuxiliaryFilesFirstAndMetadataLast) {
    // The two extra names are auxiliary files: they lie on the device but are not part of the
    // Drive record, and the cleanup has to remove them as well.
    const fs::path clip = device_recording(CREATED, unit, {"camera_index.bin", "sync_report.json"});
    const test::DriveRecordingRow row = hold_on_drive(clip, unit);
    std::vector<std::string> log;
    const CleanupResult result =
        cleanup_recording(*adb, root(), NAME, unit, reader, [&](const std::string& line) { log.push_back(line); });

    EXPECT_EQ(result, (CleanupResult{NAME, unit}));
    // Comparing the whole vector also proves that nothing else was logged. The line says that the
    // copy on Drive was confirmed and the recording deleted from the device.
    EXPECT_EQ(log, std::vector<std::string>{"Driveへの保存を確認し、端末から録画を削除しました。"});
    EXPECT_TRUE(test::names_in(recordings).empty());
    // The folder went to the marker that names the Drive manifest, before anything was removed.
    const std::string marker = root() + "/" + cleanup_marker(row);
    // One rename in total. The trailing " && " in the expected text shows that the same shell
    // command goes on only if the move succeeded.
    const auto moves = device_commands("mv -n -T -- ");
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_NE(moves[0].find("mv -n -T -- " + root() + "/" + NAME + " " + marker + " && "), std::string::npos) << moves[0];
    // The order matters to a cleanup that is interrupted: whichever file it stops at,
    // metadata.json is still among those left in the marker folder.
    EXPECT_EQ(removed_files(), (std::vector<std::string>{"sync_report.json", "camera_index.bin", "rgb.mp4", "frames.jsonl",
                                                         "imu.jsonl", "metadata.json"}));
    // rmdir takes away an empty directory and fails on any other, so a file that nobody verified
    // could not vanish with the folder.
    EXPECT_EQ(device_commands("rmdir -- " + marker).size(), 1u);
    EXPECT_EQ(service.requests(Endpoint::drive_recordings).size(), 3u);  // three fresh reads
}

TEST_F(DeviceCleanup, ResumedCleanupVerifiesOnlyWhatIsLeft) {
    const fs::path clip = device_recording(CREATED, unit);
    const test::DriveRecordingRow row = hold_on_drive(clip, unit);
    const fs::path marked = mark(clip, cleanup_marker(row));
    // These two go first among the recording's own files in a fresh cleanup, so the folder looks
    // as it would after a connection lost at that point.
    fs::remove(marked / "rgb.mp4");
    fs::remove(marked / "frames.jsonl");

    // The marker is passed where a recording name would go, yet the result carries the original
    // NAME taken out of it.
    EXPECT_EQ(cleanup_recording(*adb, root(), cleanup_marker(row), unit, reader), (CleanupResult{NAME, unit}));
    EXPECT_TRUE(test::names_in(recordings).empty());
    // Both remaining files are hashed in one command. Asking for rgb.mp4 too would fail, as it is
    // already gone.
    const auto hashes = device_commands("sha256sum ");
    ASSERT_EQ(hashes.size(), 1u);
    EXPECT_NE(hashes[0].find("/imu.jsonl"), std::string::npos);
    EXPECT_NE(hashes[0].find("/metadata.json"), std::string::npos);
    EXPECT_EQ(hashes[0].find("rgb.mp4"), std::string::npos);
    EXPECT_EQ(removed_files(), (std::vector<std::string>{"imu.jsonl", "metadata.json"}));

    // The marker's unit must be the one the caller expects.
    const fs::path again = mark(device_recording(CREATED, unit), cleanup_marker(row));
    EXPECT_EQ(test::failure_of([&] { cleanup_recording(*adb, root(), cleanup_marker(row), test::unit_id_for(test::DEVICE_SITE, 2), reader); }),
              MSG_INVALID);
    // With no auxiliary files rgb.mp4 would be the first to go, so its presence shows that no
    // removal had started.
    EXPECT_TRUE(fs::exists(again / "rgb.mp4"));
}

// A marker made against an earlier Drive record: bound to the new record only when every
// file still on the device equals it, else left exactly as it is.
TEST_F(DeviceCleanup, MarkerWhoseDriveRecordChanged) {
    using Bytes = std::map<std::string, std::string>;
    struct Case {
        const char* what;
        std::function<void(const Bytes& uploaded)> change;
        const char* failure;  // nullptr: finished
    };
    const std::vector<Case> cases = {
        {"re-uploaded with the same bytes (new ids)",
         [&](const Bytes& uploaded) { service.put_on_drive(test::DEVICE_SITE, unit, uploaded); }, nullptr},
        {"Drive now holds other bytes",
         [&](const Bytes& uploaded) {
             Bytes other = uploaded;
             // Flips the lowest bit of the last byte. The size stays the same, so the difference
             // shows in the digest alone.
             other["imu.jsonl"].back() ^= 1;
             service.put_on_drive(test::DEVICE_SITE, unit, other);
         },
         MSG_DRIVE_RECORD_REPLACED},
        {"the Drive record is gone", [&](const Bytes&) { service.remove_from_drive(test::DEVICE_SITE, unit); },
         MSG_DRIVE_RECORD_REPLACED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path clip = device_recording(CREATED, unit, {"camera_index.bin"});
        // Computed before the change below, so the marker names the record that is about to be
        // replaced.
        const std::string old_marker = cleanup_marker(hold_on_drive(clip, unit));
        // Taken while the folder is still complete: the new upload then holds all four recording
        // files although the device has already lost one. camera_index.bin is dropped because
        // Drive does not hold it.
        Bytes uploaded = contents(clip);
        uploaded.erase("camera_index.bin");
        const fs::path marked = mark(clip, old_marker);
        fs::remove(marked / "frames.jsonl");  // already removed by the interrupted cleanup
        c.change(uploaded);
        // Taken after the deletion above, so it describes what an untouched marker folder must
        // still contain.
        const Bytes before = contents(marked);
        phone->clear_commands();

        const std::string failure = test::failure_of([&] { cleanup_recording(*adb, root(), old_marker, unit, reader); });
        if (!c.failure) {
            EXPECT_EQ(failure, "");
            EXPECT_TRUE(test::names_in(recordings).empty());
            // Worked out from the record as it is now. The new file ids change the digest, so the
            // folder has to move from the old marker to this one before the rest is deleted.
            const std::string renamed = cleanup_marker(*service.drive_recording(test::DEVICE_SITE, unit));
            const auto moves = device_commands("mv -n -T -- ");
            ASSERT_EQ(moves.size(), 1u);
            EXPECT_NE(moves[0].find("mv -n -T -- " + root() + "/" + old_marker + " " + root() + "/" + renamed),
                      std::string::npos);
        } else {
            EXPECT_EQ(failure, c.failure);
            EXPECT_EQ(test::names_in(recordings), std::vector<std::string>{old_marker});
            EXPECT_EQ(contents(marked), before);
            EXPECT_TRUE(device_commands("mv -n -T").empty());
            EXPECT_TRUE(device_commands(" && rm -- ").empty());
            // The next case creates the same recording again and needs the place free. In the
            // finished case the cleanup itself has emptied it.
            fs::remove_all(marked);
        }
    }
}

// Whatever the folder or the arguments hold that the protocol does not allow, the folder
// keeps its name and every file.
TEST_F(DeviceCleanup, RefusedFreshCleanupsTouchNothing) {
    // Trailing fields that a case leaves out take these defaults: the real name and root, and
    // MSG_INVALID as the outcome. An empty expected_unit stands for the fixture's own unit.
    struct Case {
        const char* what;
        std::function<void(const fs::path& clip)> change;
        std::string name = NAME;
        // Qualified because plain `root` inside this struct would name the member being
        // initialised.
        std::string root = DeviceDriveFixture::root();
        std::string expected_unit;
        const char* failure = MSG_INVALID;
    };
    const std::string other_unit = test::unit_id_for(test::DEVICE_SITE, 7);
    const std::vector<Case> cases = {
        {"an extra file", [](const fs::path& c) { test::write_file(c / "notes.txt", "x"); }},
        {"a payload file missing", [](const fs::path& c) { fs::remove(c / "imu.jsonl"); }},
        {"device metadata names another unit",
         [&](const fs::path& c) {
             // This changes the bytes as well as the unit id, yet the expected outcome is
             // MSG_INVALID and not MSG_DRIVE_CHANGED: the wrong unit is reported ahead of the
             // difference from Drive.
             Json m = json_text::parse(test::read_file(c / "metadata.json"));
             m["unit_id"] = other_unit;
             test::write_file(c / "metadata.json", json_text::pretty(m) + "\n");
         }},
        {"one byte differs from Drive",
         [](const fs::path& c) {
             // The size is unchanged and the set of files is valid, so it takes a comparison of
             // digests to notice this. It is the one case here that ends in MSG_DRIVE_CHANGED.
             std::string bytes = test::read_file(c / "imu.jsonl");
             bytes[0] ^= 1;
             test::write_file(c / "imu.jsonl", bytes);
         },
         NAME, DeviceDriveFixture::root(), "", MSG_DRIVE_CHANGED},
        {"a folder the app never names", [](const fs::path&) {}, "notes"},
        {"another root", [](const fs::path&) {}, NAME, "/sdcard/Android/data/io.kestrova.orvane/files"},
        {"an expected unit id that is none", [](const fs::path&) {}, NAME, DeviceDriveFixture::root(), "unit_x"},
        {"the unit a marker names is not the expected one", [](const fs::path&) {},
         std::string(PENDING_PREFIX) + NAME + "-" + other_unit + "-" + std::string(64, 'a')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path clip = device_recording(CREATED, unit);
        // Recorded before the change, so Drive holds the original files and the device the altered
        // ones.
        hold_on_drive(clip, unit);
        c.change(clip);
        const auto before = contents(clip);
        phone->clear_commands();
        EXPECT_EQ(test::failure_of([&] {
                      cleanup_recording(*adb, c.root, c.name, c.expected_unit.empty() ? unit : c.expected_unit, reader);
                  }),
                  c.failure);
        // Read through the original path, so this also proves that the folder was not renamed.
        EXPECT_EQ(contents(clip), before);
        EXPECT_TRUE(device_commands("mv -n -T").empty());
        fs::remove_all(clip);
    }
}

// The rename never lands on or in an existing entry (toybox's mv -n -T refuses an existing
// folder with exit 1 where GNU's exits 0 without moving; the test before it makes both fail alike).
TEST_F(DeviceCleanup, MarkerNameAlreadyTakenMovesNothing) {
    const fs::path clip = device_recording(CREATED, unit);
    const fs::path taken = recordings / cleanup_marker(hold_on_drive(clip, unit));
    fs::create_directories(taken);
    test::write_file(taken / "imu.jsonl", "someone else's");
    EXPECT_EQ(test::failure_of([&] { cleanup_recording(*adb, root(), NAME, unit, reader); }), test::MSG_DEVICE_COMMUNICATION);
    // Four files are the complete recording, still under its own name.
    EXPECT_EQ(test::names_in(clip).size(), 4u);
    // Without -T, mv would put the recording inside the existing folder, and it would show up here
    // as a second entry.
    EXPECT_EQ(test::names_in(taken), std::vector<std::string>{"imu.jsonl"});

    // The discard marker has no digest, since no Drive record is involved. This time the existing
    // folder is empty, which is the harder case: a bare rename(2) may replace an empty directory,
    // but refuses one with entries.
    const fs::path discard_taken = recordings / (std::string(DISCARD_PREFIX) + NAME + "-" + unit);
    fs::create_directories(discard_taken);
    // The manifest matches the folder, so the failure comes from the rename and not from the
    // comparison.
    EXPECT_EQ(test::failure_of([&] { discard_recording(*adb, root(), NAME, unit, reviewed_copy(clip)); }), test::MSG_DEVICE_COMMUNICATION);
    EXPECT_EQ(test::names_in(clip).size(), 4u);
    EXPECT_TRUE(test::names_in(discard_taken).empty());
}

TEST_F(DeviceCleanup, FileChangedAfterMarkingStaysWithItsMarker) {
    const fs::path clip = device_recording(CREATED, unit);
    const fs::path marked = recordings / cleanup_marker(hold_on_drive(clip, unit));
    // The hook runs once the rename is done, when the file can already be reached under the
    // marker. It moves the modification time back an hour and leaves the bytes alone, so a digest
    // could not reveal the change.
    phone->set_after_command([&](const sim::DeviceCommand& c) {
        if (c.text.find("mv -n -T") != std::string::npos)
            fs::last_write_time(marked / "imu.jsonl", fs::last_write_time(marked / "imu.jsonl") - 1h);
    });
    EXPECT_EQ(test::failure_of([&] { cleanup_recording(*adb, root(), NAME, unit, reader); }), MSG_CHANGED);
    // The folder is not moved back to NAME: the marker stays, with all four files in it.
    EXPECT_EQ(test::names_in(marked), (std::vector<std::string>{"frames.jsonl", "imu.jsonl", "metadata.json", "rgb.mp4"}));
    EXPECT_TRUE(removed_files().empty());
}

// Drive records the cleanup refuses, and records that change between its three reads.
TEST_F(DeviceCleanup, DriveRecordsThatCannotJustifyADeletion) {
    // Reads 1 and 2 come before the rename and read 3 after it, so `marked` is set just for the
    // case that changes the third answer.
    struct Case {
        const char* what;
        std::function<void(Json& row)> change;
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
        // Each pass() lets one read through unaltered. For read = 3 that is two passes and then
        // the rewrite, so the first two reads agree and the third differs.
        std::vector<Fault> faults(static_cast<std::size_t>(c.read - 1), Fault::pass());
        faults.push_back(Fault::rewrite([&](Json& answer, int&) { c.change(answer["recordings"][0]); }));
        service.inject(Endpoint::drive_recordings, faults);
        EXPECT_EQ(test::failure_of([&] { cleanup_recording(*adb, root(), NAME, unit, reader); }), MSG_DRIVE_CHANGED);
        // A refusal before the rename leaves NAME; one after it leaves the marker. In both cases
        // the four files remain.
        EXPECT_EQ(test::names_in(recordings), std::vector<std::string>{c.marked ? marker : NAME});
        EXPECT_EQ(test::names_in(recordings / test::names_in(recordings)[0]).size(), 4u);
        // The rewrite refers to this round's `c`, so it must not outlive the round.
        service.clear_faults();
        fs::remove_all(recordings);
    }
}

TEST_F(DeviceCleanup, CancelDuringCleanupLeavesTheMarker) {
    const fs::path clip = device_recording(CREATED, unit);
    const std::string marker = cleanup_marker(hold_on_drive(clip, unit));
    // Declared before the view, which keeps a pointer to it.
    CancelEvent cancel;
    AdbView view(adb, &cancel);
    // Cancels right after the rename, when the folder already has its marker but no file has been
    // removed.
    phone->set_after_command([&](const sim::DeviceCommand& c) {
        if (c.text.find("mv -n -T") != std::string::npos) cancel.set();
    });
    // Caught by hand because the type matters as well as the text: a cancel has to arrive as
    // ImportCancelled.
    try {
        cleanup_recording(view, root(), NAME, unit, reader);
        ADD_FAILURE() << "not cancelled";
    } catch (const ImportCancelled& e) {
        EXPECT_STREQ(e.what(), MSG_CLEANUP_CANCELLED);
    }
    EXPECT_EQ(test::names_in(recordings), std::vector<std::string>{marker});
    EXPECT_EQ(test::names_in(recordings / marker).size(), 4u);

    // The next connection finishes it from the marker alone.
    cancel.clear();
    // The hook is still installed and would cancel again on a rename. None is needed here, as the
    // marker already names the current Drive record.
    EXPECT_EQ(cleanup_recording(view, root(), marker, unit, reader), (CleanupResult{NAME, unit}));
    EXPECT_TRUE(test::names_in(recordings).empty());
}

TEST_F(DeviceCleanup, DiscardDeletesOnlyWhatWasVerified) {
    // `review` edits the manifest the caller passes in and leaves the device alone; `after_rename`
    // edits the device and leaves the manifest alone. Either may be empty.
    struct Case {
        const char* what;
        std::function<void(FileManifest& expected)> review;
        std::function<void(const fs::path& marker)> after_rename;
        const char* failure = nullptr;  // nullptr: discarded
        bool marked = false;
    };
    const std::vector<Case> cases = {
        {"the reviewed copy", {}, {}},
        {"a digest that differs", [](FileManifest& e) { e["rgb.mp4"].sha256 = std::string(64, 'b'); }, {}, MSG_CHANGED},
        {"a size that differs", [](FileManifest& e) { e["imu.jsonl"].size += 1; }, {}, MSG_CHANGED},
        {"three files reviewed", [](FileManifest& e) { e.erase("frames.jsonl"); }, {}, MSG_INVALID},
        // Between the check and the durable rename a file is rewritten: it was never verified.
        {"rewritten after the check",
         {},
         [](const fs::path& m) {
             // One flipped bit keeps the length the same. The manifest matched before the rename,
             // so this has to be caught by a second look under the marker.
             std::string bytes = test::read_file(m / "frames.jsonl");
             bytes[0] ^= 1;
             test::write_file(m / "frames.jsonl", bytes);
         },
         MSG_CHANGED,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path clip = device_recording(CREATED, unit);
        FileManifest expected = reviewed_copy(clip);
        // An empty std::function throws when called, hence the test first.
        if (c.review) c.review(expected);
        const std::string marker = std::string(DISCARD_PREFIX) + NAME + "-" + unit;
        // Captures this round's case and marker by reference, so it is taken out again at the end
        // of the round.
        phone->set_after_command([&](const sim::DeviceCommand& command) {
            if (c.after_rename && command.text.find("mv -n -T") != std::string::npos) c.after_rename(recordings / marker);
        });
        phone->clear_commands();
        EXPECT_EQ(test::failure_of([&] { discard_recording(*adb, root(), NAME, unit, expected); }),
                  c.failure ? c.failure : "");
        if (!c.failure) {
            EXPECT_TRUE(test::names_in(recordings).empty());
            // A discard removes in name order, so metadata.json is not last as it is in a cleanup.
            EXPECT_EQ(removed_files(), (std::vector<std::string>{"frames.jsonl", "imu.jsonl", "metadata.json", "rgb.mp4"}));
        } else {
            EXPECT_EQ(test::names_in(recordings), std::vector<std::string>{c.marked ? marker : NAME});
            EXPECT_EQ(test::names_in(recordings / test::names_in(recordings)[0]).size(), 4u);
            EXPECT_TRUE(removed_files().empty());
        }
        phone->set_after_command({});
        fs::remove_all(recordings);
    }

    // A discard marker is finished from the marker alone, and only with its own unit id.
    const fs::path marked = mark(device_recording(CREATED, unit), std::string(DISCARD_PREFIX) + NAME + "-" + unit);
    // With a marker the manifest must be absent: even one that matches the files is refused.
    EXPECT_EQ(test::failure_of([&] {
                  discard_recording(*adb, root(), marked.filename().string(), unit, reviewed_copy(marked));
              }),
              MSG_INVALID);
    EXPECT_EQ(test::failure_of([&] {
                  discard_recording(*adb, root(), marked.filename().string(), test::unit_id_for(test::DEVICE_SITE, 2),
                                    std::nullopt);
              }),
              MSG_INVALID);
    // The earlier refusals left the marker intact, so the right unit id and no manifest can still
    // finish it.
    discard_recording(*adb, root(), marked.filename().string(), unit, std::nullopt);
    EXPECT_TRUE(test::names_in(recordings).empty());
}

TEST_F(DeviceCleanup, ProblemCaptures) {
    struct Case {
        const char* what;
        // Built by hand, as these captures are incomplete. They are discarded by name alone, with
        // no unit id, manifest or Drive record, so the file names are what decides.
        std::vector<std::pair<std::string, std::string>> files;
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
        const std::string failure = test::failure_of([&] { discard_problem_recording(*adb, root(), NAME); });
        if (c.discarded) {
            EXPECT_EQ(failure, "");
            EXPECT_TRUE(test::names_in(recordings).empty());
        } else {
            EXPECT_EQ(failure, MSG_INVALID);
            // One foreign name keeps the whole folder, including the partial video that could have
            // been deleted on its own.
            EXPECT_EQ(test::names_in(clip).size(), c.files.size());
        }
        fs::remove_all(recordings);
    }
    // A problem marker left by a lost connection is finished.
    const fs::path marker = recordings / (std::string(PROBLEM_DISCARD_PREFIX) + NAME);
    fs::create_directories(marker);
    test::write_file(marker / "rgb.mp4.partial", "v");
    discard_problem_recording(*adb, root(), marker.filename().string());
    EXPECT_TRUE(test::names_in(recordings).empty());
}

TEST_F(DeviceCleanup, UnpinnedConnectionIsRefusedBeforeAnyDeviceCommand) {
    const fs::path clip = device_recording(CREATED, unit);
    hold_on_drive(clip, unit);
    Adb unpinned{fs::path(sim::ADB_PROGRAM)};  // selector still -d
    phone->clear_commands();
    // The three deletions and the three discoveries. Each must refuse by itself, since a caller
    // may start with any of them.
    const std::vector<std::function<void()>> operations = {
        [&] { cleanup_recording(unpinned, root(), NAME, unit, reader); },
        [&] { discard_recording(unpinned, root(), NAME, unit, reviewed_copy(clip)); },
        [&] { discard_problem_recording(unpinned, root(), NAME); },
        [&] { discover_pending(unpinned, root()); },
        [&] { discover_pending_discards(unpinned, root()); },
        [&] { discover_pending_problem_discards(unpinned, root()); },
    };
    for (const auto& operation : operations) EXPECT_EQ(test::failure_of(operation), MSG_NOT_PINNED);
    EXPECT_TRUE(phone->commands().empty());
    // The refusal also comes before the first Drive read, so no request is spent on a device that
    // was not chosen.
    EXPECT_TRUE(service.requests(Endpoint::drive_recordings).empty());
}

TEST_F(DeviceCleanup, Discoveries) {
    // No recordings directory yet.
    EXPECT_TRUE(discover_pending(*adb, root()).empty());
    EXPECT_TRUE(discover_pending_discards(*adb, root()).empty());
    EXPECT_TRUE(discover_pending_problem_discards(*adb, root()).empty());

    const std::string ours = test::unit_id_for(test::DEVICE_SITE, 1);
    const std::string theirs = test::unit_id_for("site_a_b", 1);  // begins with unit_site_a_ as well
    const std::string digest(64, 'c');
    // Two cleanup markers, two discard markers, one problem marker and one ordinary recording, so
    // each discovery has to pass over the other kinds.
    for (const std::string& marker :
         {std::string(PENDING_PREFIX) + NAME + "-" + ours + "-" + digest,
          std::string(PENDING_PREFIX) + "rec-20260910T185932.079Z-" + theirs + "-" + digest,
          std::string(DISCARD_PREFIX) + NAME + "-" + ours, std::string(DISCARD_PREFIX) + NAME + "-" + theirs,
          std::string(PROBLEM_DISCARD_PREFIX) + NAME, std::string("rec-20260910T190032.079Z")})
        fs::create_directories(recordings / marker);

    // Both units share a prefix, so a filter that compared just the start of the unit id would
    // return two clips here.
    EXPECT_EQ(discover_pending(*adb, root(), test::DEVICE_SITE),
              (std::vector<PendingClip>{{std::string(PENDING_PREFIX) + NAME + "-" + ours + "-" + digest, NAME, ours, digest}}));
    EXPECT_EQ(discover_pending(*adb, root()).size(), 2u);
    EXPECT_EQ(discover_pending_discards(*adb, root(), test::DEVICE_SITE),
              (std::vector<PendingDiscard>{{std::string(DISCARD_PREFIX) + NAME + "-" + ours, NAME, ours}}));
    EXPECT_EQ(discover_pending_discards(*adb, root(), "site_a_b").size(), 1u);
    EXPECT_EQ(discover_pending_problem_discards(*adb, root()),
              (std::vector<PendingProblemDiscard>{{std::string(PROBLEM_DISCARD_PREFIX) + NAME, NAME}}));

    // A listing cut short never reads as fewer markers.
    phone->add_fault({.kind = sim::CommandKind::shell, .pattern = "ls -1A", .action = sim::FaultAction::cut, .after_bytes = 20});
    EXPECT_EQ(test::failure_of([&] { discover_pending(*adb, root()); }), MSG_CONNECTION_CUT);

    // A marker that is a link fails the discovery as a device command.
    fs::create_directory_symlink(recordings / "rec-20260910T190032.079Z", recordings / (std::string(PROBLEM_DISCARD_PREFIX) + "rec-20260910T190132.079Z"));
    EXPECT_EQ(test::failure_of([&] { discover_pending_problem_discards(*adb, root()); }), test::MSG_DEVICE_COMMUNICATION);

    // One malformed marker stops the discovery of its kind.
    test::write_file(recordings / ".kestrova-cleanup-x", "");
    EXPECT_EQ(test::failure_of([&] { discover_pending(*adb, root()); }), MSG_INVALID);
    // Its prefix and recording name are right but unit_x is no unit id. The valid markers beside
    // it are not returned either: the discovery fails as a whole.
    fs::create_directories(recordings / (std::string(DISCARD_PREFIX) + NAME + "-unit_x"));
    EXPECT_EQ(test::failure_of([&] { discover_pending_discards(*adb, root()); }), MSG_INVALID);
}

TEST_F(DeviceCleanup, ListedMarkerLongerThanAnyNameIsRefused) {
    fs::create_directories(recordings / NAME);
    // Long enough that matching it against a marker pattern would overflow the stack.
    const std::string tail(200000, 'a');
    // Each name has the shape of its own kind of marker and is wrong in length alone. File systems
    // commonly stop at 255 bytes a name, so these can't be created as folders and are slipped into
    // the listing instead.
    const std::vector<std::pair<std::string, std::function<void(DeviceBridge&)>>> cases = {
        {std::string(PENDING_PREFIX) + NAME + "-unit_" + tail + "-" + std::string(64, 'c'),
         [&](DeviceBridge& bridge) { discover_pending(bridge, root()); }},
        {std::string(DISCARD_PREFIX) + NAME + "-unit_" + tail, [&](DeviceBridge& bridge) { discover_pending_discards(bridge, root()); }},
        {std::string(PROBLEM_DISCARD_PREFIX) + NAME + tail,
         [&](DeviceBridge& bridge) { discover_pending_problem_discards(bridge, root()); }},
    };
    for (const auto& [name, discover] : cases) {
        ListingAddsName device(*adb, name);
        // The init-capture gives the lambda an ordinary reference, because some compilers refuse
        // to capture a structured binding directly. The name is shortened so that a failure does
        // not print 200000 characters.
        EXPECT_EQ(test::failure_of([&, &discover = discover] { discover(device); }), MSG_INVALID) << name.substr(0, 30);
    }
    EXPECT_TRUE(fs::is_directory(recordings / NAME));
}
