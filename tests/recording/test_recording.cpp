/*
 * Checks the rules for recordings, first on values in memory (names, metadata, unit ids, manifest
 * digests) and then on real folders in temporary directories. The metadata builders give a valid
 * starting point; most tables change one thing and expect one failure code, so they depend on the
 * builders staying valid. make_folder writes such metadata out with its files and returns the
 * digests that verify_local later compares with the disk. A CancelEvent is handed in by pointer,
 * and work that would read file data then ends in ImportCancelled.
 */
#include "base/crypto.h"
#include "recording/library.h"
#include "recording/recording.h"
#include "recording/recording_folder.h"

#include <cstdlib>
#include <ctime>
#include <limits>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/platform.h"
#include "test_support.h"

using namespace kestrova;
using kestrova::test::TempDir;
using kestrova::test::write_file;

namespace {

// A valid description with the four files of this schema. It names no preview_file, so rgb.mp4 is
// taken by default, and it has no unit_id or site_id, so the rows of the validation table that
// need them add their own.
Json orvane_metadata() {
    return json_text::parse(R"({"schema":"kestrova.orvane.raw.v1","created_at":"2026-09-10T18:58:32.079Z",
        "files":["rgb.mp4","frames.jsonl","imu.jsonl","metadata.json"]})");
}

// A valid list of fifteen files with nested folders and both preview names. metadata.json stands
// first, which the test that erases index 0 relies on, and Camera0/video.mp4 second.
Json e2_metadata() {
    Json m = Json::object();
    m["schema"] = "kestrova.e2.raw.v1";
    m["files"] = Json::array({"metadata.json", "Camera0/video.mp4", "Camera0/metainfo.csv", "Camera1/video.mp4",
                              "Audio/audio.mp4", "imu.csv", "gps.csv", "a/b/c.csv", "d1.csv", "d2.csv", "d3.csv",
                              "d4.csv", "d5.csv", "d6.csv", "metainfo.json"});
    m["preview_file"] = "Camera0/video.mp4";
    m["preview_audio_file"] = "Audio/audio.mp4";
    return m;
}

// Writes a recording folder and returns the digests of its files.
std::map<std::string, std::string> make_folder(const fs::path& dir, const Json& metadata) {
    test::write_recording(dir.parent_path(), dir.filename().string(), metadata);
    std::map<std::string, std::string> digests;
    // Hashes the files as written, metadata.json included, so the map has an entry for each listed
    // name, as verify_local demands.
    for (const auto& name : metadata["files"])
        digests[name.get<std::string>()] = checksum(dir / name.get<std::string>());
    return digests;
}

}  // namespace

TEST(Recording, CheckCancelledAndCancelEvent) {
    EXPECT_NO_THROW(check_cancelled(nullptr));
    CancelEvent event;
    EXPECT_NO_THROW(check_cancelled(&event));
    EXPECT_FALSE(event.wait_for(std::chrono::milliseconds(1)));
    event.set();
    // Caught by the base type on purpose: callers that handle ImportFailure see a cancel too, and
    // dynamic_cast then shows that the object is still the derived ImportCancelled.
    try {
        check_cancelled(&event);
        FAIL() << "no exception";
    } catch (const ImportFailure& e) {  // a cancel is also an ImportFailure
        EXPECT_TRUE(e.is(CommonFailure::cancelled));
        EXPECT_NE(dynamic_cast<const ImportCancelled*>(&e), nullptr);
    }
    EXPECT_TRUE(event.wait_for(std::chrono::hours(1)));  // returns at once
}

// A worker that sees its cancel event set may end and take the event with it while the
// thread that set it is still inside set(); under the sanitizers that shows as a use of a
// destroyed condition.
TEST(Recording, CancelEventMayGoAsSoonAsItIsSeenSet) {
    // The race window is short, so a single round would rarely hit it; many rounds give the
    // sanitizer a chance to see it.
    for (int round = 0; round < 2000; ++round) {
        auto event = std::make_unique<CancelEvent>();
        // The lambda takes the raw pointer, since the unique_ptr itself is reset by this thread
        // while the setter may still run.
        std::thread setter([raw = event.get()] { raw->set(); });
        while (!event->is_set()) std::this_thread::yield();
        // Destroys the event before the join, because the point is that set() touches nothing of
        // it once is_set() can return true.
        event.reset();
        setter.join();
    }
}

// Names are relative paths with forward slashes. The length limit of 240 counts code points: the
// row with 240 three-byte characters is 720 bytes long and still passes, while 241 letters fail.
// Empty, dot and dot-dot components, a tab, backslashes and broken UTF-8 are refused. A letter
// before a colon looks like a Windows drive, but a digit, as in 1:x, does not.
TEST(Recording, ValidRecordingPath) {
    struct Case {
        std::string name;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"Camera0/video.mp4", true},
        {"metadata.json", true},
        {"\xE6\x97\xA5\xE6\x9C\xAC.csv", true},
        {std::string(240, 'a'), true},
        {std::string(241, 'a'), false},
        {[] { std::string s; for (int i = 0; i < 240; ++i) s += "\xE3\x81\x82"; return s; }(), true},  // 240 code points
        {"", false},
        {"a/../b", false},
        {"/abs", false},
        {"C:x", false},
        {"c:/x", false},
        {"a\\b", false},
        {"a//b", false},
        {"./a", false},
        {"a/.", false},
        {"a/", false},
        {"a\tb", false},
        {"\xC3\x28", false},
        {"1:x", true},
    };
    for (const auto& c : cases) EXPECT_EQ(valid_recording_path(c.name), c.valid) << c.name;
}

// Null and a missing key are not the same everywhere: unit_id, site_id and preview_audio_file may
// be null, but preview_file may not, although leaving it out is allowed and means rgb.mp4. A
// repeated name fails even though the four required files are present.
TEST(Recording, ValidateMetadataRulesInOrder) {
    struct Case {
        std::string label;
        std::function<void(Json&)> change;
        std::optional<RecordingFailure> failure;  // absent: valid
    };
    const std::vector<Case> cases = {
        {"valid", [](Json&) {}, {}},
        {"unit and site null", [](Json& m) { m["unit_id"] = nullptr; m["site_id"] = nullptr; }, {}},
        {"valid ids", [](Json& m) { m["unit_id"] = "unit_site-a_20260910T185832079Z_0123ABCD"; m["site_id"] = "site-a"; }, {}},
        {"not an object", [](Json& m) { m = Json::array(); }, RecordingFailure::schema},
        {"unknown schema", [](Json& m) { m["schema"] = "kestrova.orvane.raw.v2"; }, RecordingFailure::schema},
        {"bad unit id", [](Json& m) { m["unit_id"] = "unit_x_20260910T185832079Z_0123ABCI"; },
         RecordingFailure::metadata_unreadable},
        {"unit id not text", [](Json& m) { m["unit_id"] = 3; }, RecordingFailure::metadata_unreadable},
        {"bad site id", [](Json& m) { m["site_id"] = "Site"; }, RecordingFailure::metadata_site},
        {"files missing", [](Json& m) { m.erase("files"); }, RecordingFailure::files},
        {"files empty", [](Json& m) { m["files"] = Json::array(); }, RecordingFailure::files},
        {"files duplicated", [](Json& m) { m["files"].push_back("rgb.mp4"); }, RecordingFailure::files},
        {"three of four", [](Json& m) { m["files"].erase(0); }, RecordingFailure::files},
        {"unsafe name", [](Json& m) { m["files"][0] = "../rgb.mp4"; }, RecordingFailure::unsafe_name},
        {"name not text", [](Json& m) { m["files"][0] = 7; }, RecordingFailure::unsafe_name},
        {"preview null", [](Json& m) { m["preview_file"] = nullptr; }, RecordingFailure::preview},
        {"preview not listed", [](Json& m) { m["preview_file"] = "other.mp4"; }, RecordingFailure::preview},
        {"audio not listed", [](Json& m) { m["preview_audio_file"] = "a.mp4"; }, RecordingFailure::preview_audio},
        {"audio null", [](Json& m) { m["preview_audio_file"] = nullptr; }, {}},
    };
    for (const auto& c : cases) {
        Json m = orvane_metadata();
        c.change(m);
        // The inner check runs only when validation does not throw and confirms that the metadata
        // comes back unchanged; the outer one compares the failure code, or its absence.
        EXPECT_EQ(test::code_of<RecordingFailure>([&] { EXPECT_TRUE(json_equal(validate_metadata(m), m)); }), c.failure)
            << c.label;
    }
}

// An E2 list is free in its names but must include metadata.json, hold at most 1000 files and
// contain its preview files.
TEST(Recording, E2FileListsAndLimits) {
    Json e2 = e2_metadata();
    EXPECT_NO_THROW(validate_metadata(e2));
    EXPECT_EQ(recording_files(e2).at(1), "Camera0/video.mp4");  // listed order kept

    Json as_app = e2;
    as_app["schema"] = "kestrova.orvane.raw.v1";
    EXPECT_EQ(test::code_of<RecordingFailure>([&] { validate_metadata(as_app); }), RecordingFailure::files);

    Json no_metadata = e2;
    no_metadata["files"].erase(0);
    EXPECT_EQ(test::code_of<RecordingFailure>([&] { validate_metadata(no_metadata); }), RecordingFailure::no_metadata);

    Json big = e2;
    big["files"] = Json::array({"metadata.json"});
    // metadata.json plus f1 to f999 makes exactly 1000 entries, the largest list accepted; f1000
    // below is the 1001st.
    for (int i = 1; i < 1000; ++i) big["files"].push_back("f" + std::to_string(i));
    big["preview_file"] = "f1";
    big.erase("preview_audio_file");
    EXPECT_NO_THROW(validate_metadata(big));
    big["files"].push_back("f1000");
    EXPECT_EQ(test::code_of<RecordingFailure>([&] { validate_metadata(big); }), RecordingFailure::files);

    Json no_preview_key = e2;
    no_preview_key.erase("preview_file");  // means rgb.mp4, which an E2 list lacks
    EXPECT_EQ(test::code_of<RecordingFailure>([&] { validate_metadata(no_preview_key); }), RecordingFailure::preview);
}

// The time part is UTC down to the millisecond. An offset is subtracted, with or without its
// colon: 20:58:32 at +02:00 and 13:58:32 at -0500 both give 18:58:32. The shift may cross a year,
// as 00:30 on 1 January at +01:00 becomes 23:30 on 31 December. Missing fraction digits count as
// zeros, so .5 gives 500.
TEST(Recording, CreateUnitIdTimePart) {
    // A created_at without an offset is read as local time, so the zone is pinned. Tokyo is nine
    // hours ahead: 03:58:32 on the 11th becomes 18:58:32 UTC on the 10th.
    test::ScopedEnv tz("TZ", "Asia/Tokyo");
    struct Case {
        std::string created_at, time_part;
    };
    const std::vector<Case> cases = {
        {"2026-09-10T18:58:32.0799Z", "20260910T185832079Z"},  // truncated, never rounded
        {"2026-09-10T18:58:32.079999Z", "20260910T185832079Z"},
        {"2026-09-10T20:58:32.079+02:00", "20260910T185832079Z"},
        {"2026-09-10T13:58:32.079-0500", "20260910T185832079Z"},
        {"2026-09-11T03:58:32.079", "20260910T185832079Z"},  // local time (Tokyo, UTC+9)
        {"2026-09-10T18:58:32Z", "20260910T185832000Z"},
        {"2026-01-01T00:30:00+01:00", "20251231T233000000Z"},
        {"2024-02-29T00:00:00.5Z", "20240229T000000500Z"},
    };
    for (const auto& c : cases) {
        std::string id = create_unit_id("site_a-1", Json(c.created_at));
        EXPECT_TRUE(full_match(UNIT_ID(), id)) << id;
        EXPECT_EQ(id.substr(0, 14), "unit_site_a-1_");
        // The prefix unit_site_a-1_ is 14 characters long; the time part after it has 19: eight
        // for the date, T, nine down to the millisecond, and Z.
        EXPECT_EQ(id.substr(14, 19), c.time_part) << c.created_at;
    }
}

TEST(Recording, CreateUnitIdRefusals) {
    const auto refusal = [](const std::string& site, const Json& created_at) {
        return test::code_of<RecordingFailure>([&] { create_unit_id(site, created_at); });
    };
    // The values cover wrong types, days and hours that do not exist, a dot without digits, a date
    // without a time, an offset beyond a day and text after the Z. The parser must use up the
    // whole text, not stop at the first valid part.
    for (const Json& bad : {Json(nullptr), Json(20260910), Json("yesterday"), Json("2026-02-30T00:00:00Z"),
                            Json("2026-09-10T24:00:00Z"), Json("2026-09-10T18:58:32.Z"), Json("2026-09-10"),
                            Json("2026-09-10T18:58:32+25:00"), Json("2026-09-10T18:58:32Zjunk")}) {
        EXPECT_EQ(refusal("local", bad), RecordingFailure::capture_time) << bad.dump();
    }
    // The time is valid here, so the refusal can come from the site id alone: empty, upper case, a
    // leading hyphen, a space, a non-ASCII letter, and below them 65 characters.
    for (const char* site : {"", "Local", "-a", "a b", "\xE6\x97\xA5"}) {
        EXPECT_EQ(refusal(site, Json("2026-09-10T18:58:32Z")), RecordingFailure::bad_site_id) << site;
    }
    EXPECT_EQ(refusal(std::string(65, 'a'), Json("2026-09-10T18:58:32Z")), RecordingFailure::bad_site_id);
    std::string a = create_unit_id("local", Json("2026-09-10T18:58:32Z"));
    std::string b = create_unit_id("local", Json("2026-09-10T18:58:32Z"));
    EXPECT_NE(a.substr(a.size() - 8), b.substr(b.size() - 8));
}

TEST(Recording, UnitFilesSha256HashesTheCanonicalText) {
    const std::string U = "unit_local_20260910T185832079Z_ABCDEFGH";
    const std::string H(64, 'a'), H2(64, 'b');
    // Digests of the texts written out by hand from the manifest rules.
    EXPECT_EQ(unit_files_sha256(U, FileManifest{{"metadata.json", {10, H}}}),
              crypto::sha256_hex("{\"files\":[{\"bytes\":10,\"path\":\"metadata.json\",\"sha256\":\"" + H +
                                   "\"}],\"unit_id\":\"" + U + "\"}"));
    // One name outside ASCII and one with a quote and a backslash, so that the digest depends on
    // how the canonical text escapes and orders them.
    FileManifest three{{"\xE6\x97\xA5\xE6\x9C\xAC.csv", {7, H2}},
                       {"metadata.json", {10, H}},
                       {"Camera0/v\"q\\x.mp4", {5, H2}}};
    EXPECT_EQ(unit_files_sha256(U, three), "dfa545336d998a696d420005825cba1787771d46ea5a3a5f9304c59161619688");

    // Every field counts.
    std::string base = unit_files_sha256(U, three);
    auto changed = three;
    changed["metadata.json"].size = 11;
    EXPECT_NE(unit_files_sha256(U, changed), base);
    changed = three;
    changed["metadata.json"].sha256 = H2;
    EXPECT_NE(unit_files_sha256(U, changed), base);
    EXPECT_NE(unit_files_sha256("unit_local_20260910T185832079Z_ABCDEFGJ", three), base);

    // The JSON form gives the same digest whatever the member order.
    Json files = json_text::parse(R"({"metadata.json":{"size":10,"sha256":")" + H +
                                  R"("},"Camera0/v\"q\\x.mp4":{"sha256":")" + H2 +
                                  R"(","size":5},"日本.csv":{"size":7,"sha256":")" + H2 + R"("}})");
    EXPECT_EQ(unit_files_sha256(U, files), base);
}

// A manifest needs a positive whole size, a lower-case digest, a relative name and at least one
// entry. The faults here share one failure code, so the label is what tells the rows apart.
TEST(Recording, UnitFilesSha256Refusals) {
    const std::optional<RecordingFailure> refused = RecordingFailure::manifest;
    const std::string U = "unit_local_20260910T185832079Z_ABCDEFGH";
    const std::string H(64, 'a');
    // The quoted H is replaced by a valid 64-character digest before parsing, so a row has just
    // the fault its label names.
    const std::vector<std::pair<std::string, std::string>> bad_json = {
        {"size 0", R"({"a":{"size":0,"sha256":"H"}})"},
        {"size bool", R"({"a":{"size":true,"sha256":"H"}})"},
        {"size float", R"({"a":{"size":1.0,"sha256":"H"}})"},
        {"size negative", R"({"a":{"size":-1,"sha256":"H"}})"},
        {"upper-case digest", R"({"a":{"size":1,"sha256":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}})"},
        {"leading slash", R"({"/a":{"size":1,"sha256":"H"}})"},
        {"leading backslash", R"({"\\a":{"size":1,"sha256":"H"}})"},
        {"dot-dot through backslash", R"({"a\\..\\b":{"size":1,"sha256":"H"}})"},
        {"empty name", R"({"":{"size":1,"sha256":"H"}})"},
        {"empty", R"({})"},
        {"not an object", R"([])"},
    };
    // The pair is taken by value because the loop body rewrites text. The search ends since the
    // inserted digest holds no quoted H.
    for (auto [label, text] : bad_json) {
        for (auto pos = text.find("\"H\""); pos != std::string::npos; pos = text.find("\"H\""))
            text.replace(pos, 3, "\"" + H + "\"");
        // The init-capture gives text a name of its own in the lambda; C++17 does not let a lambda
        // capture a structured binding directly.
        EXPECT_EQ(test::code_of<RecordingFailure>([&, &text = text] { unit_files_sha256(U, json_text::parse(text)); }), refused)
            << label;
    }
    EXPECT_EQ(test::code_of<RecordingFailure>([&] { unit_files_sha256("unit_x", FileManifest{{"a", {1, H}}}); }), refused);
    EXPECT_EQ(test::code_of<RecordingFailure>([&] { unit_files_sha256(U, FileManifest{{std::string(241, 'a'), {1, H}}}); }),
              refused);
    // A name of 240 characters is still within the limit, and in the next line two dots inside a
    // longer component are ordinary text, not a step up.
    EXPECT_NO_THROW(unit_files_sha256(U, FileManifest{{std::string(240, 'a'), {1, H}}}));
    EXPECT_NO_THROW(unit_files_sha256(U, FileManifest{{"a..b/c", {1, H}}}));
}

// file_record_of checks the form of an entry and not its content: size 0, the digest x and an
// extra member pass here, while unit_files_sha256 refuses a size of 0 itself.
TEST(Recording, FileRecordOfJsonEntries) {
    const std::string H(64, 'a');
    EXPECT_EQ(file_record_of(json_text::parse(R"({"size":0,"sha256":"x","id":"d1"})")), (FileRecord{0, "x"}));
    EXPECT_EQ(file_record_of(Json{{"size", std::int64_t{7}}, {"sha256", H}}), (FileRecord{7, H}));
    EXPECT_EQ(file_record_of(Json{{"size", std::numeric_limits<std::uint64_t>::max()}, {"sha256", H}}),
              (FileRecord{std::numeric_limits<std::uint64_t>::max(), H}));
    // A negative size must not wrap to a huge one; booleans, fractions and texts are no sizes.
    for (const char* text : {R"({"size":-1,"sha256":"x"})", R"({"size":true,"sha256":"x"})",
                             R"({"size":1.0,"sha256":"x"})", R"({"size":"1","sha256":"x"})", R"({"sha256":"x"})",
                             R"({"size":1})", R"({"size":1,"sha256":1})", R"([1,"x"])", R"("x")"})
        EXPECT_EQ(file_record_of(json_text::parse(text)), std::nullopt) << text;
}

// file_matches answers false for a missing file or a link and does not throw; a cancel is the
// exception. The digest of abd shows that equal length is not enough.
TEST(Recording, FileMatchesOnlyARegularFileOfThatSizeAndDigest) {
    TempDir dir;
    write_file(dir / "f", "abc");
    const std::string digest = crypto::sha256_hex("abc");
    EXPECT_TRUE(file_matches(dir / "f", 3, digest));
    EXPECT_FALSE(file_matches(dir / "f", 4, digest));
    EXPECT_FALSE(file_matches(dir / "f", 3, crypto::sha256_hex("abd")));
    EXPECT_FALSE(file_matches(dir / "missing", 3, digest));
    std::filesystem::create_symlink(dir / "f", dir / "link");
    // The link leads to a file that matches in size and digest, so the refusal can come from the
    // link alone.
    EXPECT_FALSE(file_matches(dir / "link", 3, digest));
    CancelEvent cancel;
    cancel.set();
    EXPECT_THROW(file_matches(dir / "f", 3, digest, &cancel), ImportCancelled);
    EXPECT_FALSE(file_matches(dir / "f", 4, digest, &cancel));  // a wrong size is known without reading
}

TEST(Recording, ChecksumStreamsAndCancels) {
    TempDir dir;
    write_file(dir / "empty", "");
    EXPECT_EQ(checksum(dir / "empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    std::string big(HASH_BLOCK_SIZE + 3, 'x');  // crosses a block boundary
    write_file(dir / "big", big);
    EXPECT_EQ(checksum(dir / "big"), crypto::sha256_hex(big));
    CancelEvent cancel;
    cancel.set();
    EXPECT_THROW(checksum(dir / "big", &cancel), ImportCancelled);
    EXPECT_EQ(checksum(dir / "empty", &cancel), crypto::sha256_hex(""));  // no block read, nothing to cancel
}

// The folder must hold exactly the listed files and the folders they need. Desktop files such as
// Thumbs.db are passed over at any depth, but a folder with such a name is not. Links and other
// special entries have their own code, even when a link replaces a listed file or points inside
// the recording. Opening a fifo without a writer would block, so it has to be recognised by its
// type.
TEST(Recording, ValidateLocalFilesStructure) {
    const RecordingFailure layout = RecordingFailure::layout, special = RecordingFailure::special_entry;
    struct Case {
        std::string label;
        std::function<void(const fs::path&)> change;
        std::optional<RecordingFailure> failure;
    };
    const std::vector<Case> cases = {
        {"exact", [](const fs::path&) {}, {}},
        {"desktop files at any depth", [](const fs::path& d) { write_file(d / "Thumbs.db", ""); write_file(d / "Camera0/.DS_Store", ""); }, {}},
        {"extra file", [](const fs::path& d) { write_file(d / "notes.txt", "x"); }, layout},
        {"empty extra folder", [](const fs::path& d) { fs::create_directory(d / "extra"); }, layout},
        {"missing file", [](const fs::path& d) { fs::remove(d / "gps.csv"); }, layout},
        {"desktop name as folder", [](const fs::path& d) { fs::create_directory(d / "desktop.ini"); }, layout},
        {"link inside pointing inside", [](const fs::path& d) { fs::create_symlink(d / "gps.csv", d / "x"); }, special},
        {"listed file is a link", [](const fs::path& d) { fs::remove(d / "imu.csv"); fs::create_symlink(d / "gps.csv", d / "imu.csv"); }, special},
        {"fifo", [](const fs::path& d) { ::mkfifo((d / "pipe").c_str(), 0600); }, special},
        {"metadata too large", [](const fs::path& d) { write_file(d / "metadata.json", std::string(METADATA_LIMIT + 1, ' ')); },
         RecordingFailure::metadata_unreadable},
        {"metadata not JSON", [](const fs::path& d) { write_file(d / "metadata.json", "{"); },
         RecordingFailure::metadata_unreadable},
        {"metadata not UTF-8", [](const fs::path& d) { write_file(d / "metadata.json", "{\"schema\":\"\xff\"}"); },
         RecordingFailure::metadata_unreadable},
    };
    for (const auto& c : cases) {
        TempDir root;
        fs::path dir = root / "rec";
        make_folder(dir, e2_metadata());
        c.change(dir);
        EXPECT_EQ(test::code_of<RecordingFailure>([&] { validate_local_files(dir); }), c.failure) << c.label;
    }
    // Metadata exactly at the size limit is read (and then judged on its content).
    TempDir root;
    make_folder(root / "rec", e2_metadata());
    std::string text = json_text::pretty(e2_metadata());
    // Spaces after the JSON text do not change its meaning, so the file reaches METADATA_LIMIT to
    // the byte and stays valid; one byte more is refused above.
    text.append(METADATA_LIMIT - text.size(), ' ');
    write_file(root / "rec/metadata.json", text);
    EXPECT_EQ(test::failure_of([&] { validate_local_files(root / "rec"); }), "");

    fs::create_directory_symlink(root / "rec", root / "link");
    for (const char* folder : {"link", "missing", "rec/gps.csv"})
        EXPECT_EQ(test::code_of<RecordingFailure>([&] { validate_local_files(root / folder); }), RecordingFailure::folder)
            << folder;
}

// verify_local needs three things to agree: the files on disk, the digests of the source and the
// metadata read from it earlier. The steps below break one after another, and each fault has its
// own failure code.
TEST(Recording, VerifyLocal) {
    TempDir root;
    fs::path dir = root / "rec";
    Json metadata = e2_metadata();
    auto digests = make_folder(dir, metadata);
    EXPECT_NO_THROW(verify_local(dir, digests, metadata));

    auto fewer = digests;
    fewer.erase("gps.csv");
    EXPECT_EQ(test::code_of<RecordingFailure>([&] { verify_local(dir, fewer, metadata); }), RecordingFailure::expected);

    auto wrong = digests;
    wrong["Camera0/metainfo.csv"] = std::string(64, '0');
    const auto mismatch = test::thrown_failure([&] { verify_local(dir, wrong, metadata); });
    ASSERT_TRUE(mismatch);
    EXPECT_TRUE(mismatch->is(RecordingFailure::mismatch));
    EXPECT_EQ(mismatch->details(), FailureDetails{"Camera0/metainfo.csv"});

    // The device changed its metadata after it was read: same files, other content.
    Json read_earlier = metadata;
    // The files still match their digests; the extra member exists only in the metadata passed in,
    // so the difference is found by comparing content.
    read_earlier["note"] = "before";
    EXPECT_EQ(test::code_of<RecordingFailure>([&] { verify_local(dir, digests, read_earlier); }),
              RecordingFailure::metadata_changed);

    // Member order alone is no difference.
    Json reordered = Json::object();
    for (auto it = metadata.rbegin(); it != metadata.rend(); ++it) reordered[it.key()] = it.value();
    EXPECT_NO_THROW(verify_local(dir, digests, reordered));

    write_file(dir / "metadata.json", "not json");
    // The digest is adjusted to the broken text, so the digest comparison passes and the failure
    // comes from reading the copied metadata.
    digests["metadata.json"] = crypto::sha256_hex("not json");
    EXPECT_EQ(test::code_of<RecordingFailure>([&] { verify_local(dir, digests, metadata); }),
              RecordingFailure::copy_metadata);

    CancelEvent cancel;
    cancel.set();
    EXPECT_THROW(verify_local(dir, digests, metadata, &cancel), ImportCancelled);
}

TEST(Recording, ClipStatesHaveTheirNames) {
    EXPECT_EQ(to_string(ClipState::local_cleanup_pending), "local_cleanup_pending");
    EXPECT_EQ(to_string(ClipState::error), "error");
    // Walks the numeric values from 0 to error, so error must stay the last state and the values
    // must have no gaps; a state added after it would not be covered.
    for (int i = 0; i <= static_cast<int>(ClipState::error); ++i) {
        auto state = static_cast<ClipState>(i);
        EXPECT_EQ(clip_state_from_string(to_string(state)), state);
    }
    EXPECT_FALSE(clip_state_from_string("done").has_value());
}

TEST(Recording, PatternMatchersAgreeWithTheirExpressions) {
    // Every pattern with a matcher of its own must accept exactly what its expression accepts.
    const std::vector<std::string> texts = {
        "", "unit_local_20260910T185832079Z_0123ABCD", "unit_a_b-c_20260910T185832079Z_ZZZZZZZZ",
        "unit__20260910T185832079Z_0123ABCD", "unit_a_20260910T185832079Z_0123ABCI", "unit_a_20260910T185832079Z_0123abcd",
        "unit_a_20260910T18583207Z_0123ABCD", "unit_a_20260910T185832079Z_0123ABC", "unit_a_20260910X185832079Z_0123ABCD",
        "unit_" + std::string(64, 'a') + "_20260910T185832079Z_0123ABCD",
        "unit_" + std::string(65, 'a') + "_20260910T185832079Z_0123ABCD", "unit_-a_20260910T185832079Z_0123ABCD",
        "unit_a_x_20260910T185832079Z_0123ABCD_20260910T185832079Z_0123ABCD", "xunit_a_20260910T185832079Z_0123ABCD",
        "rec-20260910T185832.079Z", "rec-20260910T185832.079", "rec-20260910T185832,079Z", "rec-2026091aT185832.079Z",
        "rec-20260910T185832.079Zx", std::string(64, 'a'), std::string(63, 'a'), std::string(64, 'A'),
        std::string(63, '0') + "g", "local", "a", "-a", "_a", "A", std::string(64, 'z'), std::string(65, 'z'), "a b",
        "site_1", "\xE6\x97\xA5"};
    // Every pattern sees the texts meant for the other three as well. The std::regex result is the
    // reference, so no expected value is written down; a new pattern with its own matcher belongs
    // in this list.
    for (const Pattern* pattern : {&UNIT_ID(), &CLIP_NAME(), &HASH(), &SITE_ID()}) {
        for (const auto& text : texts)
            EXPECT_EQ(pattern->full_match(text), std::regex_match(text, pattern->regex())) << text;
    }
}

// load takes names, paths and sizes once and keeps the listed order, which is why metadata.json is
// put first here and expected first again below.
TEST(RecordingFolder, LoadsOnceAndHashesWhatIsOnDiskNow) {
    TempDir root;
    const std::string unit_id = test::unit_id_for("local", 1);
    Json metadata = test::orvane_metadata(unit_id);
    metadata["files"] = Json::array({"metadata.json", "rgb.mp4", "frames.jsonl", "imu.jsonl"});
    const fs::path dir = test::write_recording(root.path(), unit_id, metadata);
    const RecordingFolder folder = RecordingFolder::load(dir);
    EXPECT_EQ(folder.unit_id(), unit_id);
    EXPECT_TRUE(json_equal(folder.metadata(), metadata));
    std::vector<std::string> names;
    std::uint64_t total = 0;
    for (const auto& file : folder.files()) {
        names.push_back(file.name);
        EXPECT_EQ(file.path, dir / file.name);
        EXPECT_EQ(file.size, fs::file_size(file.path));
        total += file.size;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"metadata.json", "rgb.mp4", "frames.jsonl", "imu.jsonl"}));
    EXPECT_EQ(folder.total_bytes(), total);

    // The manifest hashes the files as they are when it is made, not as they were loaded.
    write_file(dir / "rgb.mp4", "changed video bytes");
    const FileManifest manifest = folder.manifest();
    // The new text is 19 bytes long, so size and digest both come from the file as it is now, not
    // from the size noted by load.
    EXPECT_EQ(manifest.at("rgb.mp4"), (FileRecord{19, crypto::sha256_hex("changed video bytes")}));
    EXPECT_EQ(manifest.size(), 4u);
    EXPECT_EQ(folder.files_sha256(manifest), unit_files_sha256(unit_id, manifest));
    CancelEvent cancel;
    cancel.set();
    EXPECT_THROW(folder.manifest(&cancel), ImportCancelled);
}

// The site part may contain underscores itself, so it cannot be found by splitting at the first
// one. It is what remains between unit_ and the fixed tail of 29 characters: an underscore, 19 for
// the time, an underscore and 8 at the end. From unit_a_b and the tail this leaves a_b, which is
// why the site a does not match.
TEST(Recording, UnitIdSiteIsTheWholeSitePart) {
    const std::string time = "_20260910T185832079Z_0123ABCD";
    struct Case {
        std::string unit_id, site;
        bool of_site;
    };
    for (const auto& c : std::vector<Case>{
             {"unit_a" + time, "a", true},
             {"unit_a_b" + time, "a_b", true},
             {"unit_a_b" + time, "a", false},  // another site's recording that shares a prefix
             {"unit_a" + time, "a_b", false},
             {"unit_a_b_c" + time, "a_b_c", true},
             {"unit_a_b_c" + time, "a_b", false},
             {"unit_a" + time + "X", "a", false},
             {"unit_A" + time, "A", false},
             {"unit_" + time.substr(1), "", false},
         }) {
        // An id that breaks the pattern belongs to no site: an extra X, an upper-case site and an
        // empty site give false even where the site text agrees.
        EXPECT_EQ(unit_id_of_site(c.unit_id, c.site), c.of_site) << c.unit_id << " / " << c.site;
    }
    EXPECT_EQ(unit_id_site("unit_a_b" + time), std::optional<std::string_view>("a_b"));
    EXPECT_EQ(unit_id_site("unit_a_b_x"), std::nullopt);
}

TEST(Recording, DeeplyNestedMetadataInAPcFolderIsRefusedAndScanningGoesOn) {
    // A hostile folder: one extra member 50,000 levels deep (100 KB) beside a sound recording.
    TempDir root;
    const std::string sound_id = test::unit_id_for("local", 1), deep_id = test::unit_id_for("local", 2);
    test::write_recording(root.path(), sound_id, test::orvane_metadata(sound_id));
    const fs::path deep = test::write_recording(root.path(), deep_id, test::orvane_metadata(deep_id));
    std::string text = json_text::pretty(test::orvane_metadata(deep_id));
    // Inserted before the closing brace, and the brackets balance, so the text is well-formed
    // JSON. The refusal therefore comes from the depth, and it has to be a normal failure and not
    // an exhausted stack from recursion.
    text.insert(text.rfind('}'), ",\"deep\":" + std::string(50000, '[') + std::string(50000, ']'));
    write_file(deep / "metadata.json", text);

    const std::optional<RecordingFailure> unreadable = RecordingFailure::metadata_unreadable;
    EXPECT_EQ(test::code_of<RecordingFailure>([&] { read_metadata(deep); }), unreadable);
    EXPECT_EQ(test::code_of<RecordingFailure>([&] { validate_local_files(deep); }), unreadable);
    EXPECT_EQ(test::code_of<RecordingFailure>([&] { RecordingFolder::load(deep); }), unreadable);
    // A scan leaves out a folder it cannot read and does not throw, so one bad recording cannot
    // hide the others.
    const auto found = scan_recordings(root.path());
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].unit_id, sound_id);
}

// Every failure of the recording contract and of a PC recording folder, in the words the user sees.
TEST(Recording, SentenceOfEveryFailure) {
    // The second column holds the details put into a sentence; the mismatch row has one, a file
    // name that appears in the brackets.
    const std::vector<test::SentenceRow<RecordingFailure>> sentences = {
        {RecordingFailure::bad_site_id, {}, "事業所の設定に誤りがあります。管理者に確認してください。"},
        {RecordingFailure::capture_time, {}, "録画日時を読み込めません。管理者に確認してください。"},
        {RecordingFailure::schema, {}, "この録画には対応していません。管理者にアプリのバージョンを確認してもらってください。"},
        {RecordingFailure::metadata_unreadable, {}, "録画情報を読み込めません。管理者に確認してください。"},
        {RecordingFailure::metadata_site, {}, "録画情報の事業所IDを読み込めません。管理者に確認してください。"},
        {RecordingFailure::files, {}, "録画情報に記載されたファイルが揃っていません。管理者に確認してください。"},
        {RecordingFailure::unsafe_name, {}, "録画情報に安全でないファイル名が含まれています。管理者に確認してください。"},
        {RecordingFailure::no_metadata, {}, "録画情報にmetadata.jsonが含まれていません。管理者に確認してください。"},
        {RecordingFailure::preview, {}, "録画のプレビュー情報を読み込めません。管理者に確認してください。"},
        {RecordingFailure::preview_audio, {}, "録画の音声プレビュー情報を読み込めません。管理者に確認してください。"},
        {RecordingFailure::manifest, {}, "撮影単位のファイル一覧を作成できません。管理者に確認してください。"},
        {RecordingFailure::storage_place, {}, "このPCの保存先を利用できません。管理者に保存場所を確認してもらってください。"},
        {RecordingFailure::folder, {}, "この録画フォルダを開けません。管理者に保存場所を確認してもらってください。"},
        {RecordingFailure::special_entry, {}, "録画フォルダに読み込めないファイルが含まれています。管理者に確認してください。"},
        {RecordingFailure::layout, {},
         "録画に必要なファイルが揃っていないか、別のファイルが含まれています。管理者に確認してください。"},
        {RecordingFailure::expected, {}, "録画の照合情報がファイル一覧と一致しません。管理者に確認してください。"},
        {RecordingFailure::mismatch, {"Camera0/metainfo.csv"},
         "録画データが元のファイルと一致しません（Camera0/metainfo.csv）。管理者に確認してください。"},
        {RecordingFailure::copy_metadata, {}, "PCにコピーした録画情報を読み込めません。管理者に確認してください。"},
        {RecordingFailure::metadata_changed, {}, "映像と録画情報が一致しません。管理者に確認してください。"},
        {RecordingFailure::library_open, {}, "この録画を開けません。もう一度「接続」を押して確認してください。"},
        {RecordingFailure::library_file, {}, "録画に必要なファイルを読み込めません。もう一度「接続」を押して確認してください。"},
        {RecordingFailure::library_name, {}, "録画情報とフォルダ名が一致しません。管理者に確認してください。"},
        {RecordingFailure::library_site, {}, "事業所の設定に誤りがあります。もう一度ログインしてください。"},
    };
    test::expect_every_sentence(sentences, RecordingFailure::library_site);
}
