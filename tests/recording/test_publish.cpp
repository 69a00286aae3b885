// The one step every import ends with: verify, then publish into the library.

#include "recording/publish.h"

#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "recording/staging.h"
#include "test_support.h"

using namespace kestrova;
using namespace kestrova::test;

namespace example {

// The failures of an importer that publishes: the clash it names, the source's own change.
enum class Importing { clash, changed };
// Argument-dependent lookup finds this function for an Importing code because both stand in the
// same namespace; it must stay beside the enum.
std::string sentence(Importing code, const FailureDetails&) { return code == Importing::clash ? "clash" : "changed"; }

}  // namespace example

namespace {

using example::Importing;

// A recording with a nested folder, as the E2's are, and the digests of its files.
struct Copy {
    Json metadata;
    fs::path folder;
    // Keyed by the names listed in the metadata, with forward slashes, so a case can falsify one
    // file by its listed name.
    std::map<std::string, std::string> digests;
};

// Writes a complete recording under staging and hashes what landed on disk, so the result passes
// verify_local until a case alters a digest.
Copy make_copy(const fs::path& staging) {
    Copy copy;
    copy.metadata = Json::object();
    copy.metadata["schema"] = "kestrova.e2.raw.v1";
    copy.metadata["unit_id"] = unit_id_for("local", 1);
    copy.metadata["files"] =
        Json::array({"Camera0/video.mp4", "Camera0/metainfo.csv", "Audio/audio.mp4", "Sensors/accel.csv", "metadata.json"});
    copy.metadata["preview_file"] = "Camera0/video.mp4";
    copy.metadata["preview_audio_file"] = "Audio/audio.mp4";
    copy.folder = write_recording(staging, "copy", copy.metadata);
    for (const auto& name : copy.metadata["files"])
        copy.digests[name.get<std::string>()] = checksum(copy.folder / name.get<std::string>());
    return copy;
}

}  // namespace

TEST(Publish, AVerifiedCopyTakesItsPlaceInTheLibraryWhole) {
    TempDir dir;
    const Copy copy = make_copy(dir / "staging");
    const fs::path destination = dir / "library" / copy.metadata["unit_id"].get<std::string>();
    // Makes the library folder but not the destination, since whatever stands under the unit id
    // counts as a clash.
    fs::create_directories(destination.parent_path());
    bool asked = false;
    publish_verified(copy.folder, destination, copy.metadata, {copy.digests, nullptr, [&] { asked = true; }},
                     Importing::clash);
    EXPECT_TRUE(asked);
    EXPECT_FALSE(fs::exists(copy.folder));
    EXPECT_NO_THROW(verify_local(destination, copy.digests, copy.metadata));
    EXPECT_EQ(names_in(destination), (std::vector<std::string>{"Audio", "Camera0", "Sensors", "metadata.json"}));
}

// Runs one row per way to fail and pins the order of the steps: cancel and copy check come before
// the source is asked, and the source before the clash. The last row has three faults at once and
// must report the first.
TEST(Publish, NothingIsPublishedOnAnyOtherWayOut) {
    // What the publication fails with: the importer's clash or the source's change, a cancel,
    // or verify_local's own failure of the changed copy.
    enum class Expected { clash, changed, cancelled, copy_check };
    struct Case {
        const char* name;
        // Prepares the fault before publication starts; it may alter the digests, the destination
        // or the cancel event.
        std::function<void(Copy&, const fs::path& destination, CancelEvent&)> before;
        // Runs inside the source question, after the copy has been verified; empty means the
        // source has nothing to object to.
        std::function<void(const fs::path& destination)> source_check;
        Expected expected;
        bool source_asked;
        bool destination_kept;  // what stood under the unit id stays as it was
    };
    const auto nothing = [](Copy&, const fs::path&, CancelEvent&) {};
    // Writing a file inside the destination creates the folder as well, so the unit id is taken by
    // foreign content.
    const auto occupied = [](Copy&, const fs::path& d, CancelEvent&) { write_file(d / "other", "kept"); };
    const std::vector<Case> cases = {
        {"a file that differs from the source",
         [](Copy& c, const fs::path&, CancelEvent&) { c.digests["Sensors/accel.csv"] = std::string(64, '0'); }, {},
         Expected::copy_check, false, false},
        {"the source changed meanwhile", nothing, [](const fs::path&) { throw ImportFailure(Importing::changed); },
         Expected::changed, true, false},
        {"a folder already under the unit id", occupied, {}, Expected::clash, true, true},
        {"a link under the unit id",
         [](Copy&, const fs::path& d, CancelEvent&) { fs::create_symlink(d.parent_path() / "elsewhere", d); }, {},
         Expected::clash, true, true},
        {"the folder appears while the source is asked again", nothing,
         [](const fs::path& d) { write_file(d / "other", "kept"); }, Expected::clash, true, true},
        {"cancelled", [](Copy&, const fs::path&, CancelEvent& cancel) { cancel.set(); }, {}, Expected::cancelled, false,
         false},
        {"a differing file, a changed source and a clash at once: the copy's check comes first",
         [](Copy& c, const fs::path& d, CancelEvent&) {
             c.digests["Camera0/video.mp4"] = std::string(64, '0');
             write_file(d / "other", "kept");
         },
         [](const fs::path&) { throw ImportFailure(Importing::changed); }, Expected::copy_check, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        Copy copy = make_copy(root / "staging");
        const fs::path destination = root / "library" / copy.metadata["unit_id"].get<std::string>();
        fs::create_directories(destination.parent_path());
        CancelEvent cancel;
        c.before(copy, destination, cancel);
        // Asks verify_local directly, to learn the failure that publish_verified has to pass on
        // unchanged.
        const std::optional<ImportFailure> copy_check =
            thrown_failure([&] { verify_local(copy.folder, copy.digests, copy.metadata); });
        // Guards the table: a row expecting another failure must start from a copy that verifies,
        // or it would test the wrong step.
        ASSERT_EQ(copy_check.has_value(), c.expected == Expected::copy_check);
        bool asked = false;
        const Verification verification{copy.digests, nullptr, [&] {
                                            asked = true;
                                            // An empty std::function throws when called, hence the
                                            // test before the call.
                                            if (c.source_check) c.source_check(destination);
                                        }};
        const std::optional<ImportFailure> failure = thrown_failure(
            [&] { publish_verified(copy.folder, destination, copy.metadata, verification, Importing::clash, &cancel); });
        ASSERT_TRUE(failure);
        switch (c.expected) {
            case Expected::clash: EXPECT_TRUE(failure->is(Importing::clash)); break;
            case Expected::changed: EXPECT_TRUE(failure->is(Importing::changed)); break;
            case Expected::cancelled: EXPECT_TRUE(failure->is(CommonFailure::cancelled)); break;
            case Expected::copy_check:
                EXPECT_EQ(failure->code<RecordingFailure>(), copy_check->code<RecordingFailure>());
                EXPECT_EQ(failure->details(), copy_check->details());
                break;
        }
        EXPECT_EQ(asked, c.source_asked);
        EXPECT_TRUE(fs::exists(copy.folder / "metadata.json"));  // the copy stays for its owner to remove
        if (!c.destination_kept) {
            // symlink_status does not follow links, so a dangling link left behind would count as
            // existing here.
            EXPECT_FALSE(fs::exists(fs::symlink_status(destination)));
        } else if (!fs::is_symlink(destination)) {
            // The link row is left out because its target does not exist and has no entries to
            // list.
            EXPECT_EQ(names_in(destination), std::vector<std::string>{"other"});
        }
    }
}

// Covers publication from a TemporaryFolder: after a refusal the guard removes the copy, after
// success it must not touch what was published.
TEST(Publish, AStagingCopyIsRemovedUnlessItWasPublished) {
    for (const bool clash : {false, true}) {
        SCOPED_TRACE(clash ? "refused" : "published");
        TempDir root;
        fs::create_directories(root / "staging");
        fs::create_directories(root / "library");
        Copy copy = make_copy(root / "source");
        const fs::path destination = root / "library" / copy.metadata["unit_id"].get<std::string>();
        if (clash) write_file(destination / "other", "kept");
        fs::path staged;
        {
            TemporaryFolder temporary(new_temporary_folder(root / "staging", "e2-20260910_185832"));
            staged = temporary.path();
            // Frees the name so that the rename below can put the finished copy at the very path
            // the guard owns.
            fs::remove(staged);
            fs::rename(copy.folder, staged);
            // code_of gives an empty optional when nothing is thrown, which is the expected result
            // of the round without a clash.
            EXPECT_EQ(code_of<Importing>(
                          [&] { publish_verified(temporary, destination, copy.metadata, {copy.digests}, Importing::clash); }),
                      clash ? std::optional(Importing::clash) : std::nullopt);
        }
        // Checked after the guard's scope has ended: the folder was either renamed into the
        // library or removed by the destructor.
        EXPECT_FALSE(fs::exists(staged));
        // A clash leaves the earlier content in place; otherwise the recording's own metadata
        // stands there.
        EXPECT_TRUE(fs::exists(destination / (clash ? "other" : "metadata.json")));
    }
}
