// Verified and resumable deletion on the simulated E2: the entry points, the protocol, and
// every state the resumption finds on the card.

#include <fstream>

#include <unistd.h>

#include "e2_fixture.h"
#include "recording/import_lock.h"
#include "service/drive.h"

using namespace kestrova;
using namespace kestrova::e2;
using namespace kestrova::e2::testing;

namespace {

// Names as a sorted listing shows them.
std::vector<std::string> sorted(std::vector<std::string> names) {
    // The list is taken by value, so the caller's own stays as it was. Comparison is by bytes:
    // ".e2-discard-…" comes before ".e2-manifest-…", and both come before "e2", so a test may name
    // the marker and the pending folder in whatever order reads best.
    std::sort(names.begin(), names.end());
    return names;
}

// Fixture with one complete recording on the simulated card and a private staging directory on the
// PC. The helpers read the card's files directly through the host's file system, so they add
// nothing to the recorded device commands. They do need the recording to be still under its own
// name.
class E2Deletion : public E2Test {
protected:
    void SetUp() override {
        // The base goes first: it sets sd, which write() fills, and opens the connection in adb
        // that the helpers use.
        E2Test::SetUp();
        folder = write();
        output = pc / "recordings";
        fs::create_directories(output);
        staging = staging_directory(output);
        // Both the import lock and the import itself are given this directory, so it is made once
        // here, before a test imports anything.
        platform::create_private_directory(staging);
    }

    std::string unit_id() { return describe(*adb, NAME, "local")->unit_id; }

    // The PC copy of the recording, as the import makes it.
    fs::path imported() {
        // Held until the function returns, so the description and the import both run under the
        // same lock.
        auto lock = import_lock(staging);
        // The result is dereferenced unchecked, so this may be called only while the card holds a
        // recording that can be described.
        const auto identity = describe(*adb, NAME, "local");
        import_recording(*adb, *identity, output, staging);
        // The copy's folder is named after the unit id, which is why tests get the id back with
        // copy.filename().
        return output / identity->unit_id;
    }

    // What Drive reports once the upload of this recording was verified.
    DriveRecording drive_snapshot() {
        // The import is a side effect that callers may use: after a snapshot the PC copy lies at
        // output / unit_id.
        const fs::path copy = imported();
        DriveRecording saved;
        saved.unit_id = copy.filename().string();
        saved.name = saved.unit_id;
        saved.folder_id = "folder-1";
        saved.files = Json::object();
        // LOCAL_FILES, not the native list, because the PC copy also has files such as
        // metadata.json that the card does not. Sizes are stored as JSON numbers, and the
        // comparison depends on that type.
        for (auto path : LOCAL_FILES) {
            const std::string p(path);
            saved.files[p] = {{"id", "file-" + p}, {"size", fs::file_size(copy / p)}, {"sha256", checksum(copy / p)}};
        }
        return saved;
    }

    // Reads the files as they are now. Once a deletion has renamed the folder or removed a file,
    // fs::file_size throws, so take sizes and hashes before starting one.
    SizeMap device_sizes(const std::vector<std::string>& files) { return sizes_of(folder, files); }
    HashMap device_hashes(const std::vector<std::string>& files) { return hashes_of(folder, files); }

    // The card's names for one deletion of this recording.
    std::string digest_of(const std::vector<std::string>& files) {
        // The digest depends on the listed paths, their sizes and their contents, but not on the
        // kind of deletion. One digest therefore serves for both the pending folder and the
        // marker.
        return manifest_digest(detail::manifest_of(device_sizes(files), device_hashes(files)));
    }
    // For example ".e2-discard-20260910_185832-" followed by the 64 hex digits of the digest. The
    // recording's folder is renamed to this when the deletion is committed.
    std::string pending(const std::string& kind, const std::string& digest) { return ".e2-" + kind + "-" + NAME + "-" + digest; }
    std::string marker(const std::string& kind, const std::string& digest) {
        return ".e2-manifest-" + kind + "-" + NAME + "-" + digest;
    }

    // A deletion of kind discard stopped by a failing removal of `stop_at` (the third file by default).
    std::string interrupted(const std::string& stop_at = "Camera0/camera_params\\.json") {
        // stop_at is part of a regular expression, so dots in it are escaped. Removal follows the
        // native order: with the default, Audio/audio.mp4 and Audio/metainfo.csv are gone and
        // twelve files remain. Tests resume the same deletion without clearing the fault, so it
        // must not strike a second time.
        device->add_fault({.kind = sim::CommandKind::shell, .pattern = "then rm .*" + stop_at});
        const auto files = native_files();
        // Measured before the deletion starts, because it moves the folder and removes files. The
        // returned digest is made from these same maps, as digest_of() could no longer read
        // everything.
        const SizeMap sizes = device_sizes(files);
        const HashMap hashes = device_hashes(files);
        // Only some failure is asked for, not its text, which differs when the device cannot
        // report exit statuses.
        EXPECT_NE(test::failure_of([&] { detail::delete_verified_recording(*adb, NAME, sizes, hashes, DISCARD_PREFIX); }),
                  "");
        return manifest_digest(detail::manifest_of(sizes, hashes));
    }

    // folder is the recording under its original name on the card and goes stale once a commit
    // renames it. output and staging are on the PC.
    fs::path folder, output, staging;
};

}  // namespace

// Pins the exact bytes of the manifest, with no device involved. Deletions left on a card are
// recognised by this digest and payload, so a change of format would leave them unable to resume.
TEST(E2Manifest, DigestAndPayloadBytes) {
    // Three of the fourteen native files are enough for a manifest, and a size of 0 is valid.
    const SizeMap sizes = {{"id.txt", 5}, {"Audio/audio.mp4", 1234}, {"metainfo.json", 0}};
    const HashMap hashes = {{"id.txt", std::string(64, 'b')}, {"Audio/audio.mp4", std::string(64, 'a')},
                            {"metainfo.json", std::string(64, 'c')}};
    // Rows in native order, not map order.
    const std::string rows = "Audio/audio.mp4\t1234\t" + std::string(64, 'a') + "\nid.txt\t5\t" + std::string(64, 'b') +
                             "\nmetainfo.json\t0\t" + std::string(64, 'c') + "\n";
    // Each row is path, tab, size, tab, hash and a newline, the last row included. Neither the
    // kind nor the recording name is hashed.
    EXPECT_EQ(manifest_digest(detail::manifest_of(sizes, hashes)), crypto::sha256_hex(rows));
    // Compared byte for byte: compact JSON with its keys in alphabetical order, from "kind" to
    // "sizes".
    EXPECT_EQ(detail::manifest_payload("reject", NAME, sizes, hashes),
              R"({"kind":"reject","recording_name":"20260910_185832","schema":"kestrova.e2.delete.v1","sha256":{"Audio/audio.mp4":")" +
                  std::string(64, 'a') + R"(","id.txt":")" + std::string(64, 'b') + R"(","metainfo.json":")" +
                  std::string(64, 'c') + R"("},"sizes":{"Audio/audio.mp4":1234,"id.txt":5,"metainfo.json":0}})");
    // Maps that do not belong together are a programming error.
    EXPECT_THROW(manifest_digest(detail::manifest_of({{"id.txt", 5}}, {})), std::invalid_argument);
    // Here the two maps agree with each other, but the path is not a native one, which is refused
    // just the same.
    EXPECT_THROW(manifest_digest(detail::manifest_of({{"other.txt", 5}}, {{"other.txt", std::string(64, 'a')}})),
                 std::invalid_argument);
    std::smatch match;
    // Needs to be a named string: the match keeps iterators into it, and the groups are read
    // further down.
    const std::string name = ".e2-manifest-discard-" + NAME + "-" + std::string(64, 'f') + ".tmp";
    // Fatal on failure, since the groups below mean nothing without a match. Group 1 is the kind
    // and group 4 the optional ".tmp" ending of a marker not yet in force.
    ASSERT_TRUE(std::regex_match(name, match, MANIFEST_NAME()));
    EXPECT_EQ(match[1], "discard");
    EXPECT_TRUE(match[4].matched);
    // A kind outside the known ones, and below it a digest one digit short, must not be taken for
    // the program's own names. Otherwise a resumption could act on a stranger's entry.
    EXPECT_FALSE(std::regex_match(".e2-manifest-erase-" + NAME + "-" + std::string(64, 'f'), MANIFEST_NAME()));
    EXPECT_FALSE(std::regex_match(".e2-delete-" + NAME + "-" + std::string(63, 'f'), PENDING_NAME()));
}

TEST_F(E2Deletion, DiscardOfAnImportedRecording) {
    const fs::path copy = imported();
    const std::string unit = copy.filename().string();
    EXPECT_EQ(discard_imported_recording(*adb, NAME, unit, "local", copy), "deleted");
    // Only the entry "e2", which is no recording, remains, so the marker and the pending folder
    // were cleared away too.
    EXPECT_EQ(on_card(), std::vector<std::string>{"e2"});
    EXPECT_TRUE(fs::exists(copy));  // the PC copy is the desktop's to remove

    // The marker's bytes were on the card under the digest's name before anything was removed.
    const auto shell = commands();
    // The list also holds the commands of the import, so the commit is found by the text it prints
    // and not by its position.
    const auto commit = std::find_if(shell.begin(), shell.end(), [](const std::string& c) { return c.find("printf renamed") != std::string::npos; });
    ASSERT_NE(commit, shell.end());
    // The search text ends at the dash before the digest, so this checks the rename and its
    // target's prefix but leaves the digest open.
    EXPECT_NE(commit->find("mv /customer/sd/" + NAME + " /customer/sd/.e2-discard-" + NAME + "-"), std::string::npos) << *commit;
}

TEST_F(E2Deletion, DiscardRefusesACopyThatIsNotThisRecording) {
    const fs::path copy = imported();
    const std::string unit = copy.filename().string();
    const std::vector<std::string> card = on_card();
    // This id carries the same date and time as the recording but is not the one the import gave,
    // so a mere resemblance must not pass.
    EXPECT_EQ(test::code_of<DeletionFailure>([&] { discard_imported_recording(*adb, NAME, "unit_local_20260910T185832079Z_ABCDEFGH", "local", copy); }),
              DeletionFailure::pc_unmatched);
    EXPECT_EQ(test::code_of<DeletionFailure>([&] { discard_imported_recording(*adb, "20260910_185833", unit, "local", copy); }), DeletionFailure::pc_unmatched);
    EXPECT_EQ(test::code_of<DeletionFailure>([&] { discard_imported_recording(*adb, NAME, unit, "local", pc / "nowhere"); }),
              DeletionFailure::pc_unreadable);
    // The PC copy was changed after the import.
    std::ofstream(copy / "Sensors/mag.csv", std::ios::app) << "1,2,3,4\n";
    // The size and hash of one file now differ from the card. This comes after the cases that need
    // an intact copy.
    EXPECT_EQ(test::code_of<DeletionFailure>([&] { discard_imported_recording(*adb, NAME, unit, "local", copy); }),
              DeletionFailure::pc_differs);
    // The device recording changed between the two readings.
    const fs::path fresh = output / unit;
    // fresh is the same path as copy. The altered copy has to go so that a new import can make a
    // matching one; the recording on the card is still unchanged at this point.
    fs::remove_all(fresh);
    imported();
    int hashes = 0;
    // Installed after the import, so that the import's own hashing is not counted. The line is
    // added just before the second hashing runs: the first result still matches the PC copy, and
    // only the comparison of the two readings can notice.
    device->set_before_command([&](const sim::DeviceCommand& c) {
        // The first hashing is compared with the PC copy, the second must agree with the first.
        if (c.kind == sim::CommandKind::shell && c.text.rfind("sha256sum", 0) == 0 && ++hashes == 2)
            std::ofstream(folder / "Sensors/mag.csv", std::ios::app) << "1,2,3,4\n";
    });
    EXPECT_EQ(test::code_of<DeletionFailure>([&] { discard_imported_recording(*adb, NAME, unit, "local", fresh); }),
              DeletionFailure::changed_during_check);
    device->set_before_command({});  // it holds this test's counter
    // The recording is still under its own name, so no commit took place. The check below compares
    // names only, since the test itself changed mag.csv on the card.
    EXPECT_TRUE(fs::exists(folder / "id.txt"));
    EXPECT_EQ(on_card(), card);
}

TEST_F(E2Deletion, DeleteAfterAVerifiedUpload) {
    const DriveRecording saved = drive_snapshot();
    const std::vector<std::string> card = on_card();
    // metadata.json must be on Drive, though it is not compared.
    DriveRecording no_metadata = saved;
    // Each variant differs from the good snapshot in one respect, so each refusal has a single
    // cause.
    no_metadata.files.erase("metadata.json");
    EXPECT_EQ(test::code_of<DeletionFailure>([&] { delete_uploaded_recording(*adb, NAME, saved.unit_id, "local", no_metadata); }),
              DeletionFailure::drive_files);
    DriveRecording other_metadata = saved;
    // Built here but used only at the end, where a wrong hash for metadata.json must not prevent
    // the deletion.
    other_metadata.files["metadata.json"]["sha256"] = std::string(64, '0');
    DriveRecording differs = saved;
    differs.files["Camera1/video.mp4"]["sha256"] = std::string(64, '0');
    DriveRecording text_size = saved;
    // The same number, but as a JSON string. The comparison is strict about the type, so this
    // counts as a difference.
    text_size.files["id.txt"]["size"] = std::to_string(saved.files["id.txt"]["size"].get<std::uint64_t>());
    EXPECT_EQ(test::code_of<DeletionFailure>([&] { delete_uploaded_recording(*adb, NAME, saved.unit_id, "local", differs); }),
              DeletionFailure::drive_differs);
    EXPECT_EQ(test::code_of<DeletionFailure>([&] { delete_uploaded_recording(*adb, NAME, saved.unit_id, "local", text_size); }),
              DeletionFailure::drive_differs);
    // No snapshot at all is treated like one for another unit: nothing confirms the upload, so the
    // card keeps its recording.
    EXPECT_EQ(test::code_of<DeletionFailure>([&] { delete_uploaded_recording(*adb, NAME, saved.unit_id, "local", std::nullopt); }),
              DeletionFailure::drive_unconfirmed);
    DriveRecording other_unit = saved;
    other_unit.unit_id = "unit_local_20260910T185832079Z_ABCDEFGH";
    EXPECT_EQ(test::code_of<DeletionFailure>([&] { delete_uploaded_recording(*adb, NAME, saved.unit_id, "local", other_unit); }),
              DeletionFailure::drive_unconfirmed);
    // The snapshot is good, but the recording was described with "local". With another value its
    // unit id no longer fits the one asked for.
    EXPECT_EQ(test::code_of<DeletionFailure>([&] { delete_uploaded_recording(*adb, NAME, saved.unit_id, "other", saved); }),
              DeletionFailure::not_identified);
    EXPECT_EQ(on_card(), card);

    // Has to come last, because it removes the recording that the refusals above rely on.
    EXPECT_EQ(delete_uploaded_recording(*adb, NAME, saved.unit_id, "local", other_metadata), "deleted");
    EXPECT_EQ(on_card(), std::vector<std::string>{"e2"});
}

// The comparison hashes the whole recording twice, which may take long: Drive is read again
// after it, right before the commit, and must still hold exactly what was compared.
TEST_F(E2Deletion, DriveIsReadAgainAfterTheComparison) {
    const DriveRecording saved = drive_snapshot();
    const std::vector<std::string> card = on_card();
    DriveRecording replaced = saved;  // uploaded again meanwhile: new file ids
    // Size and hash stay equal, so only the file id shows that this is no longer the upload that
    // was compared.
    replaced.files["id.txt"]["id"] = "file-again";
    struct Case {
        const char* what;
        std::optional<DriveRecording> again;
    };
    const std::vector<Case> cases = {{"gone from Drive", std::nullopt}, {"replaced", replaced}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this the count below would include hashing done by the import and by the
        // previous case.
        device->clear_commands();
        std::size_t hashings_before_reread = 0;
        const auto reread = [&]() -> std::optional<DriveRecording> {
            // Counts at the moment Drive is read again. If that happened before the comparison, or
            // not at all, the count would stay 0 instead of 2.
            for (const auto& text : commands()) hashings_before_reread += text.find("sha256sum") != std::string::npos;
            return c.again;
        };
        EXPECT_EQ(test::code_of<DeletionFailure>([&] { delete_uploaded_recording(*adb, NAME, saved.unit_id, "local", saved, reread); }),
                  DeletionFailure::drive_unconfirmed);
        EXPECT_EQ(hashings_before_reread, 2u);
        EXPECT_EQ(on_card(), card);
    }
    // Shows that an unchanged second reading lets the deletion through, and that the two refusals
    // left the recording fit to be deleted.
    EXPECT_EQ(delete_uploaded_recording(*adb, NAME, saved.unit_id, "local", saved, [&] { return std::optional(saved); }),
              "deleted");
}

TEST_F(E2Deletion, StorageThatIsNotSafeTouchesNothing) {
    const DriveRecording saved = drive_snapshot();
    const fs::path copy = output / saved.unit_id;
    // Lists each file on the card, not just the names in its root, so a single removed file would
    // show.
    const std::vector<std::string> before = files_below(sd);
    struct Case {
        const char* code;
        std::function<void()> arrange;
        StorageFinding finding;
        std::size_t questions;  // storage commands each entry point sends
    };
    const Case cases[] = {
        {"io-error", [&] { device->set_dmesg("[40.0] Buffer I/O error on dev mmcblk0p1\n"); }, StorageFinding::io_error, 3},
        {"unavailable", [&] { device->set_mount("/dev/mmcblk0p1 on /customer/sd type vfat (ro,relatime)\n"); },
         StorageFinding::unavailable, 3},
        {"unknown",
         [&] {
             // The high count keeps the answer to dmesg cut for all three entry points. With that
             // answer missing the third question is not sent, hence 2 instead of 3.
             device->add_fault({.kind = sim::CommandKind::shell, .pattern = "dmesg", .action = sim::FaultAction::cut,
                                .count = 1000});
         },
         StorageFinding::unknown, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        c.arrange();
        device->clear_commands();
        EXPECT_EQ(test::code_of<StorageFinding>([&] { delete_uploaded_recording(*adb, NAME, saved.unit_id, "local", saved); }),
                  c.finding);
        EXPECT_EQ(test::code_of<StorageFinding>([&] { discard_imported_recording(*adb, NAME, saved.unit_id, "local", copy); }),
                  c.finding);
        // pc / "problem" does not exist, yet the storage finding is what comes back: the card is
        // judged before the recovered copy is looked at.
        EXPECT_EQ(test::code_of<StorageFinding>([&] { discard_recovered_problem(*adb, NAME, pc / "problem"); }), c.finding);
        // Only the storage questions were asked, each time.
        EXPECT_EQ(commands().size(), 3 * c.questions);
        EXPECT_EQ(files_below(sd), before);
        // The cases share one device, so its log, mount and faults are put back before the next
        // one; a leftover I/O error would hide the finding under test.
        device->set_dmesg("");
        device->set_mount("/dev/mmcblk0p1 on /customer/sd type vfat (rw,relatime)\n");
        device->clear_faults();
    }
}

TEST_F(E2Deletion, InterruptedAfterTwoRemovalsIsFinishedByTheNextConnection) {
    const std::string digest = interrupted();
    EXPECT_EQ(on_card(), sorted({marker("discard", digest), pending("discard", digest), "e2"}));
    // The first two files in native order are gone and the third, whose removal failed, is still
    // there.
    EXPECT_FALSE(fs::exists(sd / pending("discard", digest) / "Audio/audio.mp4"));
    EXPECT_FALSE(fs::exists(sd / pending("discard", digest) / "Audio/metainfo.csv"));
    EXPECT_TRUE(fs::exists(sd / pending("discard", digest) / "Camera0/camera_params.json"));

    // Another PC, another connection: the card alone says what is left to do.
    device->detach();
    device->attach();
    // A new bridge after the device returns, so nothing remembered by the old connection can help
    // the resumption.
    adb = connect();
    const PendingDeletions result = finish_pending_deletions(*adb);
    EXPECT_EQ(result.finished, 1);
    EXPECT_EQ(result.left, 0);
    EXPECT_EQ(result.finished_by_kind, (std::map<DeletionKind, int>{{DeletionKind::discard, 1}}));
    EXPECT_EQ(on_card(), std::vector<std::string>{"e2"});
    // With marker and folder gone, a second run finds nothing to do and counts nothing.
    EXPECT_EQ(finish_pending_deletions(*adb).finished, 0);
}

TEST_F(E2Deletion, TemporaryMarkerAloneIsRemovedAndTheRecordingStays) {
    const std::string digest = digest_of(native_files());
    // The state left when writing the marker was cut off. The ".tmp" ending alone shows that the
    // deletion was never committed, so the broken JSON does not count as a failure.
    test::write_file(sd / (marker("discard", digest) + ".tmp"), "{\"kind\":");
    const PendingDeletions result = finish_pending_deletions(*adb);
    EXPECT_EQ(result.finished, 0);
    EXPECT_EQ(result.left, 0);
    EXPECT_EQ(on_card(), (std::vector<std::string>{NAME, "e2"}));
    // All fourteen native files are still in place.
    EXPECT_EQ(files_below(sd / NAME).size(), 14u);
}

TEST_F(E2Deletion, MarkerBesideTheOriginalFolderFinishesTheDeletion) {
    const auto files = native_files();
    const std::string digest = digest_of(files);
    // A marker under its final name is binding even if the rename never happened. Its payload has
    // to match both the digest in its name and the files in the folder.
    test::write_file(sd / marker("delete", digest),
                     detail::manifest_payload("delete", NAME, device_sizes(files), device_hashes(files)));
    const PendingDeletions result = finish_pending_deletions(*adb);
    EXPECT_EQ(result.finished, 1);
    // The guard keeps the message from indexing an empty list when nothing failed.
    EXPECT_EQ(result.left, 0) << (result.failures.empty() ? "" : result.failures[0]);
    // The card's word "delete" stands for DeletionKind::upload, a deletion after a verified
    // upload; "discard" is counted separately.
    EXPECT_EQ(result.finished_of(DeletionKind::upload), 1);
    EXPECT_EQ(result.finished_of(DeletionKind::discard), 0);
    EXPECT_EQ(on_card(), std::vector<std::string>{"e2"});
}

TEST_F(E2Deletion, MarkerWithNeitherFolderIsRemovedUncounted) {
    const auto files = native_files();
    const std::string digest = digest_of(files);
    // Digest and payload are made while the folder exists, as both read its files; only then is it
    // removed.
    const std::string payload = detail::manifest_payload("discard", NAME, device_sizes(files), device_hashes(files));
    fs::remove_all(folder);
    test::write_file(sd / marker("discard", digest), payload);
    const PendingDeletions result = finish_pending_deletions(*adb);
    // The files were already gone, so this run deleted no recording. Only the leftover marker is
    // cleared.
    EXPECT_EQ(result.finished, 0);
    EXPECT_EQ(result.left, 0);
    EXPECT_EQ(on_card(), std::vector<std::string>{"e2"});
}

TEST_F(E2Deletion, CutAnswerNeverPassesForAnEmptyCard) {
    // A committed deletion: the marker and the pending folder. If the question "which folder is
    // there" were answered empty by a cut stream, the marker would go and the folder stay forever.
    const std::string digest = interrupted("Audio/audio\\.mp4");
    // Cuts the answer to the question which folder exists. An answer without its proper end has to
    // count as unreadable, not as "neither".
    device->add_fault({.kind = sim::CommandKind::shell, .pattern = "printf source", .action = sim::FaultAction::cut});
    PendingDeletions result = finish_pending_deletions(*adb);
    EXPECT_EQ(result.finished, 0);
    EXPECT_EQ(result.left, 1);
    EXPECT_EQ(result.failures, std::vector<std::string>{sentence(DeletionFailure::resume_unreadable)});
    EXPECT_EQ(on_card(), sorted({marker("discard", digest), pending("discard", digest), "e2"}));
    // The cut is over, and the same marker and folder are enough to finish, so the failed attempt
    // lost nothing.
    EXPECT_EQ(finish_pending_deletions(*adb).finished, 1);
}

TEST_F(E2Deletion, PendingFolderThatChangedKeepsItsFiles) {
    const std::string digest = interrupted();
    const fs::path pending_folder = sd / pending("discard", digest);
    // The name is still a listed one, but the content no longer matches the manifest's size and
    // hash. The resumption must compare before it removes.
    test::write_file(pending_folder / "Sensors/gyro.csv", "replaced\n");
    PendingDeletions result = finish_pending_deletions(*adb);
    EXPECT_EQ(result.finished, 0);
    EXPECT_EQ(result.left, 1);
    EXPECT_EQ(result.failures, std::vector<std::string>{sentence(DeletionFailure::pending_changed)});
    EXPECT_EQ(test::read_file(pending_folder / "Sensors/gyro.csv"), "replaced\n");
    EXPECT_TRUE(fs::exists(sd / marker("discard", digest)));
    // Taken after the first refusal; it is the baseline for the two attempts that follow.
    const std::vector<std::string> kept = files_below(pending_folder);

    // A link, or an entry the recording never has, makes the folder untouchable.
    fs::remove(pending_folder / "Sensors/gyro.csv");
    // The link leads to a real file of the recording and is still refused, so entries are judged
    // by their type and not by what they resolve to.
    fs::create_symlink("../id.txt", pending_folder / "Sensors/gyro.csv");
    result = finish_pending_deletions(*adb);
    EXPECT_EQ(result.failures, std::vector<std::string>{sentence(DeletionFailure::pending_unreadable)});
    fs::remove(pending_folder / "Sensors/gyro.csv");
    test::write_file(pending_folder / "Camera1/notes.txt", "x");
    result = finish_pending_deletions(*adb);
    EXPECT_EQ(result.failures, std::vector<std::string>{sentence(DeletionFailure::pending_unreadable)});
    std::vector<std::string> now = files_below(pending_folder);
    // Undoes the test's own two changes in the list: notes.txt was added and gyro.csv removed.
    // What remains must equal the baseline, so neither attempt removed a file. notes.txt has to be
    // present for this erase to be valid.
    now.erase(std::find(now.begin(), now.end(), "Camera1/notes.txt"));
    now.push_back("Sensors/gyro.csv");
    std::sort(now.begin(), now.end());
    EXPECT_EQ(now, kept);
}

TEST_F(E2Deletion, RejectPendingFolderThatGainedANativeFile) {
    // A reject manifest covers only the files present; a native file that appeared later is not listed.
    fs::remove(folder / "Audio/audio.mp4");
    std::vector<std::string> files = native_files();
    // Audio/audio.mp4 is first in the native order, so this drops exactly the file removed above.
    files.erase(files.begin());
    device->add_fault({.kind = sim::CommandKind::shell, .pattern = "then rm .*Camera0/camera_params\\.json"});
    // Computed before the deletion renames the folder, because it reads the files from there.
    const std::string digest = digest_of(files);
    EXPECT_NE(test::failure_of([&] {
                  detail::delete_verified_recording(*adb, NAME, device_sizes(files), device_hashes(files), REJECT_PREFIX);
              }),
              "");
    const fs::path pending_folder = sd / pending("reject", digest);
    test::write_file(pending_folder / "Audio/audio.mp4", "late audio");
    const PendingDeletions result = finish_pending_deletions(*adb);
    // audio.mp4 is a native name, so the folder has grown; a foreign name such as notes.txt gives
    // pending_unreadable instead. Either way the unlisted file is kept.
    EXPECT_EQ(result.failures, std::vector<std::string>{sentence(DeletionFailure::pending_grew)});
    EXPECT_EQ(test::read_file(pending_folder / "Audio/audio.mp4"), "late audio");
}

TEST_F(E2Deletion, EditedMarkerIsRefusedAndNothingIsRemoved) {
    const std::string digest = interrupted();
    const fs::path marker_file = sd / marker("discard", digest);
    const std::string payload = test::read_file(marker_file);
    // Holds paths and not contents, so rewriting the marker below does not alter the list.
    const std::vector<std::string> before = files_below(sd);
    Json edited = json_text::parse(payload);
    // Still valid JSON, but the digest of its rows no longer equals the one in the marker's name.
    edited["sizes"]["id.txt"] = edited["sizes"]["id.txt"].get<std::uint64_t>() + 1;
    Json renamed = json_text::parse(payload);
    // The recording name is not part of the digest, so the digest still fits here. Only comparing
    // this field with the marker's file name can reveal the change.
    renamed["recording_name"] = "20260910_185833";
    Json short_list = json_text::parse(payload);
    // Removed from both maps, so the payload stays consistent in itself with thirteen files; the
    // digest gives it away.
    short_list["sizes"].erase("id.txt");
    short_list["sha256"].erase("id.txt");
    // The last two texts fail earlier: one lacks its closing brace, the other is valid JSON but
    // not an object.
    for (const std::string& text : {json_text::sorted_compact_ascii(edited), json_text::sorted_compact_ascii(renamed),
                                    json_text::sorted_compact_ascii(short_list), payload.substr(0, payload.size() - 1),
                                    std::string("[]")}) {
        test::write_file(marker_file, text);
        const PendingDeletions result = finish_pending_deletions(*adb);
        EXPECT_EQ(result.failures, std::vector<std::string>{sentence(DeletionFailure::resume_unreadable)}) << text;
        EXPECT_EQ(files_below(sd), before);
    }
    // With the original bytes back the deletion finishes, so none of the refusals damaged the
    // folder.
    test::write_file(marker_file, payload);
    EXPECT_EQ(finish_pending_deletions(*adb).finished, 1);
}

TEST_F(E2Deletion, FileAddedAfterTheComparisonStopsTheFinish) {
    // The listed files go; the finish stops because Audio/ is not empty, and stays stopped.
    device->set_before_command([&](const sim::DeviceCommand& c) {
        // Acts just before the commit is sent: the comparison has passed, and the late file moves
        // along with the renamed folder.
        if (c.kind == sim::CommandKind::shell && c.text.find("printf renamed") != std::string::npos) {
            test::write_file(folder / "Audio/late.bin", "late");
        }
    });
    const auto files = native_files();
    const std::string digest = digest_of(files);
    // The message depends on the device: without exit statuses the operation reads its own failure
    // from the output, otherwise the bridge reports it.
    EXPECT_EQ(test::failure_of([&] {
                  detail::delete_verified_recording(*adb, NAME, device_sizes(files), device_hashes(files), DISCARD_PREFIX);
              }),
              refused(sentence(DeletionFailure::finish_refused)));
    device->set_before_command({});
    // All fourteen listed files were removed, and the one that no manifest covers survived.
    EXPECT_EQ(files_below(sd / pending("discard", digest)), std::vector<std::string>{"Audio/late.bin"});
    EXPECT_TRUE(fs::exists(sd / marker("discard", digest)));
    // late.bin is not a native name, so the next run stops already at checking the folder. The
    // marker stays, and the case is reported again instead of being forgotten.
    EXPECT_EQ(finish_pending_deletions(*adb).failures,
              std::vector<std::string>{sentence(DeletionFailure::pending_unreadable)});
    EXPECT_TRUE(fs::exists(sd / marker("discard", digest)));
}

TEST_F(E2Deletion, OneStuckDeletionDoesNotHoldBackTheOthers) {
    // Two recordings interrupted mid-deletion; the first in name order has a damaged marker.
    write({.name = "20260910_185900"});
    const std::string first = interrupted();
    // The pattern names the second recording, so this fault cannot hit a removal of the first.
    device->add_fault({.kind = sim::CommandKind::shell, .pattern = "then rm .*20260910_185900.*Camera0/camera_params\\.json"});
    const std::vector<std::string> files = native_files();
    // Written out because device_sizes() and device_hashes() are tied to the fixture's first
    // recording.
    const SizeMap sizes = sizes_of(sd / "20260910_185900", files);
    const HashMap hashes = hashes_of(sd / "20260910_185900", files);
    EXPECT_NE(test::failure_of([&] { detail::delete_verified_recording(*adb, "20260910_185900", sizes, hashes, DISCARD_PREFIX); }),
              "");
    // Damaged only after both interruptions, so the first recording is the stuck one and comes
    // before the healthy one in name order.
    test::write_file(sd / marker("discard", first), "damaged");
    const PendingDeletions result = finish_pending_deletions(*adb);
    EXPECT_EQ(result.finished, 1);
    EXPECT_EQ(result.left, 1);
    // The second deletion finished completely although it came after the stuck one, whose marker
    // and folder are both kept.
    EXPECT_EQ(on_card(), sorted({marker("discard", first), pending("discard", first), "e2"}));
}

namespace {

// The recorder's card is vfat: no links or FIFOs, names compared without case.
class E2OnVfatCard : public E2Deletion {
protected:
    // SetUp calls this after the object is fully constructed, so the override takes effect when
    // the device is added.
    sim::DeviceOptions options() const override { return {.vfat_card = true}; }
};

}  // namespace

TEST_F(E2OnVfatCard, ImportRecoveryAndResumedDeletions) {
    if (::geteuid() != 0) GTEST_SKIP() << "the vfat card is a FUSE mount, which needs root";
    const fs::path copy = imported();
    // Stops the deletion through the public entry point, which leaves a committed marker and a
    // pending folder for the resumption to handle on this card.
    device->add_fault({.kind = sim::CommandKind::shell, .pattern = "then rm .*Camera0/camera_params\\.json"});
    EXPECT_NE(test::failure_of([&] { discard_imported_recording(*adb, NAME, copy.filename().string(), "local", copy); }), "");
    const PendingDeletions resumed = finish_pending_deletions(*adb);
    EXPECT_EQ(resumed.finished, 1);
    EXPECT_EQ(resumed.left, 0);
    EXPECT_EQ(on_card(), std::vector<std::string>{"e2"});

    // An empty mag.csv makes the recording a problem one, so it goes through recovery instead of
    // the import and comes out as partial.
    write({.name = "20260910_185900", .empty = {"Sensors/mag.csv"}});
    const ProblemRecovery recovery = recover_problem_recording(*adb, inspect_recording(*adb, "20260910_185900"), SERIAL,
                                                               "local", storage_health(*adb), pc / "troubleshooting");
    EXPECT_EQ(recovery.report.result, RecoveryResult::recovered_partial);
    // Takes the directory that the recovery has just written, so the recovery must come first. A
    // partial result is enough for the discard.
    EXPECT_EQ(discard_recovered_problem(*adb, "20260910_185900", recovery.directory), "deleted");
    EXPECT_EQ(on_card(), std::vector<std::string>{"e2"});
}

// Other tests compare with sentence(code) and would follow a changed wording unnoticed; the exact
// text is fixed only here. A new code needs a row of its own, as the loop checks just what is
// listed.
TEST(E2DeletionSentences, EachFailure) {
    const std::pair<DeletionFailure, const char*> sentences[] = {
        {DeletionFailure::drive_unconfirmed, "Google Drive上の録画を確認できないため、E2の録画を残しました。"},
        {DeletionFailure::not_identified, "E2上の録画を特定できないため、削除を中止しました。"},
        {DeletionFailure::drive_files, "Google Drive上の録画ファイルを確認できないため、E2の録画を残しました。"},
        {DeletionFailure::drive_differs, "Google Drive上とE2上の録画が一致しないため、E2の録画を残しました。"},
        {DeletionFailure::changed_against_drive, "確認中にE2の録画が変わったため、削除を中止しました。"},
        {DeletionFailure::pc_unreadable, "PC上の録画を確認できないため、E2上の録画を残しました。"},
        {DeletionFailure::pc_unmatched, "PC上とE2上の録画を対応付けられないため、E2上の録画を残しました。"},
        {DeletionFailure::pc_differs, "PC上とE2上の録画が一致しないため、E2上の録画を残しました。"},
        {DeletionFailure::changed_during_check, "確認中にE2上の録画が変わったため、削除を中止しました。"},
        {DeletionFailure::commit_refused, "E2上の録画を削除準備へ移せなかったため、そのまま保持しました。"},
        {DeletionFailure::removal_stopped, "E2上の録画削除が途中で止まりました。次の接続時に同じ録画から再開します。"},
        {DeletionFailure::finish_refused, "E2の削除処理を完了できませんでした。次の接続時に再開します。"},
        {DeletionFailure::resume_unreadable, "E2の削除再開情報を確認できないため、録画を保持しました。"},
        {DeletionFailure::marker_not_removed, "E2の削除再開情報を片付けられませんでした。"},
        {DeletionFailure::ambiguous, "E2の削除対象を一つに特定できないため、録画を保持しました。"},
        {DeletionFailure::pending_unreadable, "E2の削除途中データを確認できないため、そのまま保持しました。"},
        {DeletionFailure::pending_grew, "E2の削除途中データが増えたため、そのまま保持しました。"},
        {DeletionFailure::pending_changed, "E2の削除途中データが変わったため、そのまま保持しました。"},
    };
    // The number of the code is printed on failure, because the sentences alone do not say which
    // entry is wrong.
    for (const auto& [code, text] : sentences) EXPECT_EQ(sentence(code), text) << static_cast<int>(code);
}
