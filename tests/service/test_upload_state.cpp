/*
 * Exercises the upload journal, the JSON file that records how far the upload of one unit has
 * come. It is kept as <base>/<site id>/<unit id>.json, and opening an UploadJournal either creates
 * it or takes over the stored one if it matches the caller's manifest. Setters change the object
 * in memory and save() validates and writes it. The tests cover the path, the rules for the
 * content, reopening, completion and the listing of pending and completed units. Helpers build a
 * valid journal by hand, so that a test can spoil one part and expect a particular failure.
 */
#include "service/upload_state.h"

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "test_support.h"

using namespace kestrova;
using namespace kestrova::test;

namespace {

// Both digests have the accepted form, 64 lower-case hex characters, and differ, so mixing up the
// two files would be noticed.
const std::string H1 = std::string(64, 'a');
const std::string H2 = std::string(63, 'b') + "c";

// The site id reappears as the folder name in the paths below.
SiteProfile profile() { return SiteProfile{"site_tokyo", "東京", std::string(DEFAULT_API_ORIGIN)}; }

// Gives distinct ids for distinct numbers, and the same id whenever a number is repeated, which
// the tests rely on when they build a file name again.
std::string unit(int n) { return unit_id_for("site_tokyo", n); }

// The journal helper below repeats these sizes and digests. Keep the two in step, or its
// files_sha256 no longer matches its files and the valid rows fail.
FileManifest manifest() { return FileManifest{{"metadata.json", {321, H1}}, {"rgb.mp4", {8388609, H2}}}; }

// A valid journal value written by hand.
Json journal(const std::string& unit_id, bool completed = false) {
    Json files = Json::object();
    // One file is finished and has no session, the other is under way with a session, so both
    // forms of an entry are covered.
    files["metadata.json"] = {{"size", 321}, {"sha256", H1}, {"session", nullptr}, {"uploaded", true}};
    files["rgb.mp4"] = {{"size", 8388609}, {"sha256", H2}, {"session", "https://upload.example/x"}, {"uploaded", false}};
    Json v = Json::object();
    v["schema"] = "kestrova.drive-upload.v4";
    v["site_id"] = "site_tokyo";
    v["unit_id"] = unit_id;
    // Computed over the unit id and the manifest, so the digest ties the file list to this one
    // unit.
    v["files_sha256"] = unit_files_sha256(unit_id, manifest());
    v["attempt_id"] = "att_1";
    v["folder_id"] = "folder_1";
    v["completed"] = completed;
    v["files"] = files;
    return v;
}

// Adds the final newline that saved journals have, which allows a byte comparison after a later
// save.
void write_journal(const fs::path& dir, const std::string& name, const Json& value) {
    write_file(dir / name, json_text::pretty(value) + "\n");
}

}  // namespace

TEST(UploadState, StateDirectory) {
    TempDir dir;
    // The base gets the site id appended, and the path is only worked out.
    EXPECT_EQ(state_directory(profile(), dir.path()), dir / "site_tokyo");
    EXPECT_FALSE(fs::exists(dir / "site_tokyo"));  // creates nothing
    {
        // With no base given, the journals go under XDG_CONFIG_HOME. The block ends the override
        // before the link checks that follow.
        ScopedEnv xdg("XDG_CONFIG_HOME", (dir / "conf").string());
        EXPECT_EQ(state_directory(profile()), dir / "conf" / "kestrova-import" / "uploads" / "site_tokyo");
    }
    // Both links lead to a real folder and are still refused, once as the base and once as the
    // site folder inside it.
    fs::create_directories(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "link");
    EXPECT_EQ(code_of<UploadJournalFailure>([&] { state_directory(profile(), dir / "link"); }), UploadJournalFailure::place);
    fs::create_directories(dir / "b");
    fs::create_directory_symlink(dir / "real", dir / "b" / "site_tokyo");
    EXPECT_EQ(code_of<UploadJournalFailure>([&] { state_directory(profile(), dir / "b"); }), UploadJournalFailure::place);
}

// The site id names a folder: one that is no site id must never lead out of the journal base.
TEST(UploadState, SiteIdThatIsNoSiteIdIsRefusedBeforeAnyPath) {
    TempDir dir;
    // The base lies some levels down so that an escape would still land inside the TempDir. From
    // here "../../escape" leads to a/escape, where the last check would find it.
    const fs::path base = dir / "a" / "b" / "uploads";
    // The absolute path matters because joining it to a base with the / operator discards the
    // base. The others cover parent folders, a separator, an empty id, a wrong case and a long
    // name without the prefix.
    for (const std::string& site_id : {std::string("../../escape"), std::string(".."), std::string("site/x"),
                                       (dir / "outside").string(), std::string(""), std::string("Site_tokyo"),
                                       std::string(65, 's')}) {
        SCOPED_TRACE(site_id);
        SiteProfile other = profile();
        other.site_id = site_id;
        // Each of the three entry points has to refuse by itself, since callers can reach any of
        // them first.
        EXPECT_EQ(code_of<UploadJournalFailure>([&] { state_directory(other, base); }), UploadJournalFailure::place);
        EXPECT_EQ(code_of<UploadJournalFailure>([&] { UploadJournal(other, unit(1), manifest(), base); }), UploadJournalFailure::place);
        EXPECT_EQ(code_of<UploadJournalFailure>([&] { pending_unit_ids(other, base); }), UploadJournalFailure::place);
    }
    // Not even the base folder may have been created.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{});  // nothing written anywhere
}

// Two kinds of refusal are kept apart: read for a value of the wrong form, digest for well-formed
// values that do not match files_sha256. Form is checked first. A size of 0 would also break the
// digest, yet its row expects read. Types are strict: 8388609.0 equals the right size but is
// refused as a float, and 1 or "true" does not pass for a boolean. The ids and the session may be
// null or absent, but an empty id is refused.
TEST(UploadState, ValidateState) {
    struct Case {
        std::string label;
        std::function<void(Json&)> change;
        std::optional<UploadJournalFailure> failure;  // absent: valid
    };
    const UploadJournalFailure read = UploadJournalFailure::read;
    const std::vector<Case> cases = {
        {"valid", [](Json&) {}, std::nullopt},
        {"ids null", [](Json& v) { v["attempt_id"] = nullptr; v["folder_id"] = nullptr; }, std::nullopt},
        {"ids absent", [](Json& v) { v.erase("attempt_id"); v.erase("folder_id"); }, std::nullopt},
        {"session absent", [](Json& v) { v["files"]["rgb.mp4"].erase("session"); }, std::nullopt},
        {"not an object", [](Json& v) { v = Json::array(); }, read},
        {"other schema", [](Json& v) { v["schema"] = "kestrova.drive-upload.v3"; }, read},
        {"other site", [](Json& v) { v["site_id"] = "site_osaka"; }, read},
        {"other unit", [](Json& v) { v["unit_id"] = unit(2); }, read},
        {"unit id malformed", [](Json& v) { v["unit_id"] = "unit_x"; }, read},
        {"completed is 1", [](Json& v) { v["completed"] = 1; }, read},
        {"completed is \"true\"", [](Json& v) { v["completed"] = "true"; }, read},
        {"completed missing", [](Json& v) { v.erase("completed"); }, read},
        {"digest upper case", [](Json& v) { v["files_sha256"] = std::string(64, 'A'); }, read},
        {"files empty", [](Json& v) { v["files"] = Json::object(); }, read},
        {"files not an object", [](Json& v) { v["files"] = Json::array(); }, read},
        {"files over 1000", [&](Json& v) {
             // The journal already has two files, so 999 more make 1001, one over the limit.
             for (int i = 0; i < 999; ++i) v["files"]["f" + std::to_string(i)] = v["files"]["rgb.mp4"]; }, read},
        {"attempt id empty", [](Json& v) { v["attempt_id"] = ""; }, read},
        {"folder id a number", [](Json& v) { v["folder_id"] = 5; }, read},
        {"size 0", [](Json& v) { v["files"]["rgb.mp4"]["size"] = 0; }, read},
        {"size negative", [](Json& v) { v["files"]["rgb.mp4"]["size"] = -4; }, read},
        {"size a boolean", [](Json& v) { v["files"]["rgb.mp4"]["size"] = true; }, read},
        {"size a float", [](Json& v) { v["files"]["rgb.mp4"]["size"] = 8388609.0; }, read},
        {"sha256 upper case", [](Json& v) { v["files"]["rgb.mp4"]["sha256"] = std::string(64, 'B'); }, read},
        {"uploaded missing", [](Json& v) { v["files"]["rgb.mp4"].erase("uploaded"); }, read},
        {"uploaded is 0", [](Json& v) { v["files"]["rgb.mp4"]["uploaded"] = 0; }, read},
        {"session a number", [](Json& v) { v["files"]["rgb.mp4"]["session"] = 5; }, read},
        {"entry not an object", [](Json& v) { v["files"]["rgb.mp4"] = "x"; }, read},
        {"hand-edited files_sha256", [](Json& v) { v["files_sha256"] = std::string(64, '0'); },
         UploadJournalFailure::digest},
        {"hand-edited size", [](Json& v) { v["files"]["rgb.mp4"]["size"] = 8388610; }, UploadJournalFailure::digest},
    };
    for (const auto& c : cases) {
        // Built anew for each row, since the change edits it in place.
        Json v = journal(unit(1));
        c.change(v);
        // A valid journal must come back unchanged, with absent keys still absent. The inner
        // comparison is skipped when validation throws.
        EXPECT_EQ(code_of<UploadJournalFailure>([&] { EXPECT_EQ(validate_state(v, profile(), unit(1)), v); }), c.failure)
            << c.label;
    }
    // A file name the recording contract refuses fails with the contract's own sentence.
    Json unsafe = journal(unit(1));
    // Moves the entry to a name that would leave the unit's folder. The stored digest no longer
    // fits either, but the failure over the name is the one reported.
    unsafe["files"]["../escape"] = unsafe["files"]["rgb.mp4"];
    unsafe["files"].erase("rgb.mp4");
    EXPECT_EQ(failure_of([&] { validate_state(unsafe, profile(), unit(1)); }),
              "撮影単位のファイル一覧を作成できません。管理者に確認してください。");
    // Without a unit id any unit of this site passes.
    EXPECT_EQ(code_of<UploadJournalFailure>([&] { validate_state(journal(unit(2)), profile()); }), std::nullopt);
}

// Failures are split by stage: open when the file is too large, missing, a link or a folder, and
// read when its bytes were taken in but are not UTF-8 or not a valid journal.
TEST(UploadState, ReadStateLimitsAndForms) {
    struct Case {
        std::string label;
        std::function<void(const fs::path&)> write;
        std::optional<UploadJournalFailure> failure;
    };
    // Padding this text with spaces keeps it valid JSON, so the two size rows differ only in their
    // byte count: 65,536 passes and 65,537 does not.
    const std::string text = json_text::pretty(journal(unit(1)));
    const std::vector<Case> cases = {
        {"exactly 65,536 bytes", [&](const fs::path& p) { write_file(p, text + std::string(65536 - text.size(), ' ')); },
         std::nullopt},
        {"65,537 bytes", [&](const fs::path& p) { write_file(p, text + std::string(65537 - text.size(), ' ')); },
         UploadJournalFailure::open},
        {"a link", [&](const fs::path& p) {
             // The target is a valid journal, so only the link can cause the refusal.
             write_file(p.parent_path() / "real", text); fs::create_symlink(p.parent_path() / "real", p); },
         UploadJournalFailure::open},
        {"a folder", [](const fs::path& p) { fs::create_directory(p); }, UploadJournalFailure::open},
        {"missing", [](const fs::path&) {}, UploadJournalFailure::open},
        {"not UTF-8", [&](const fs::path& p) {
             // Five bytes replace five, and 0xFF never occurs in UTF-8. Size and JSON structure
             // stay as they were, leaving the encoding as the only fault.
             std::string t = text; t.replace(t.find("att_1"), 5, "at\xFF_1"); write_file(p, t); },
         UploadJournalFailure::read},
        {"not JSON", [&](const fs::path& p) { write_file(p, text.substr(0, text.size() - 1)); },
         UploadJournalFailure::read},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path path = dir / (unit(1) + ".json");
        c.write(path);
        EXPECT_EQ(code_of<UploadJournalFailure>([&] { read_state(path, profile(), unit(1)); }), c.failure) << c.label;
    }
}

// The constructor writes the file itself; save() is not called here. From then on the unit is
// listed as pending, even if nothing gets uploaded.
TEST(UploadState, NewJournalIsSavedAtOnce) {
    TempDir dir;
    UploadJournal j(profile(), unit(1), manifest(), dir.path());
    const fs::path path = dir / "site_tokyo" / (unit(1) + ".json");
    EXPECT_EQ(j.path(), path);
    EXPECT_EQ(mode_of(path), 0600u);
    // The folder is created along with the journal and is closed to other users, as the file is.
    EXPECT_EQ(mode_of(dir / "site_tokyo"), 0700u);
    // Fixes the exact bytes of a new journal: key order, indent, ids and sessions written as null
    // instead of left out, and the final newline.
    EXPECT_EQ(read_file(path),
              "{\n  \"schema\": \"kestrova.drive-upload.v4\",\n  \"site_id\": \"site_tokyo\",\n  \"unit_id\": \"" +
                  unit(1) + "\",\n  \"files_sha256\": \"" + unit_files_sha256(unit(1), manifest()) +
                  "\",\n  \"attempt_id\": null,\n  \"folder_id\": null,\n  \"completed\": false,\n  \"files\": {\n"
                  "    \"metadata.json\": {\n      \"size\": 321,\n      \"sha256\": \"" + H1 +
                  "\",\n      \"session\": null,\n      \"uploaded\": false\n    },\n    \"rgb.mp4\": {\n"
                  "      \"size\": 8388609,\n      \"sha256\": \"" + H2 +
                  "\",\n      \"session\": null,\n      \"uploaded\": false\n    }\n  }\n}\n");
    EXPECT_EQ(pending_unit_ids(profile(), dir.path()), std::set<std::string>{unit(1)});
}

TEST(UploadState, ReopeningTakesOverTheJournal) {
    TempDir dir;
    {
        // The block destroys the first object, so the second can learn the progress only from the
        // file.
        UploadJournal j(profile(), unit(1), manifest(), dir.path());
        EXPECT_EQ(j.attempt_id(), std::nullopt);
        j.set_attempt("att_9", "fld_9");
        j.set_session("rgb.mp4", "https://upload.example/s");
        j.mark_uploaded("metadata.json");
        // The setters alone leave the file untouched; without this call the reopened journal would
        // show no progress.
        j.save();
    }
    // Kept to show that taking over a journal does not rewrite it.
    const std::string stored = read_file(dir / "site_tokyo" / (unit(1) + ".json"));
    UploadJournal again(profile(), unit(1), manifest(), dir.path());
    EXPECT_EQ(again.attempt_id(), "att_9");
    EXPECT_EQ(again.folder_id(), "fld_9");
    EXPECT_EQ(again.file("rgb.mp4").session, "https://upload.example/s");
    EXPECT_FALSE(again.file("rgb.mp4").uploaded);
    EXPECT_TRUE(again.file("metadata.json").uploaded);
    EXPECT_EQ(again.file("metadata.json").session, std::nullopt);
    EXPECT_EQ(again.manifest(), manifest());
    EXPECT_EQ(again.files_sha256(), unit_files_sha256(unit(1), manifest()));
    EXPECT_EQ(read_file(again.path()), stored);  // opening writes nothing

    // A journal without the ids (a valid form) is taken over as one that has none yet.
    Json without = journal(unit(2));
    without.erase("attempt_id");
    without.erase("folder_id");
    write_journal(dir / "site_tokyo", unit(2) + ".json", without);
    UploadJournal bare(profile(), unit(2), manifest(), dir.path());
    EXPECT_EQ(bare.attempt_id(), std::nullopt);
    EXPECT_EQ(bare.folder_id(), std::nullopt);
    // Saving has to add the two id keys that the file lacked, and the journal opened next reads
    // them back.
    bare.set_attempt("att_2", "fld_2");
    bare.save();
    EXPECT_EQ(UploadJournal(profile(), unit(2), manifest(), dir.path()).attempt_id(), "att_2");
}

// Only an unfinished journal bound to exactly the files Drive verified is completed.
TEST(UploadState, AJournalIsCompletedOnlyForTheFilesDriveVerified) {
    // The digest under which the journal is stored. The caller passes the digest of the verified
    // files, and completion depends on the two being equal.
    const std::string bound = unit_files_sha256(unit(1), manifest());
    struct Case {
        const char* label;
        bool journal;
        std::string files_sha256;
        bool completed;
    };
    // In the last row the digest is right but there is no journal. Nothing is completed, and the
    // call must not create one either, as the pending count of 0 shows.
    for (const Case& c : {Case{"the same files", true, bound, true}, Case{"other files", true, std::string(64, 'e'), false},
                          Case{"no journal", false, bound, false}}) {
        TempDir dir;
        // The temporary exists only for its constructor, which writes the file; the file outlives
        // it.
        if (c.journal) UploadJournal(profile(), unit(1), manifest(), dir.path());
        EXPECT_EQ(complete_verified_journal(profile(), unit(1), c.files_sha256, dir.path()), c.completed) << c.label;
        // A completed unit moves from the pending set to the completed set. With other files it
        // stays pending and can still be completed later.
        EXPECT_EQ(completed_unit_ids(profile(), dir.path()).size(), c.completed ? 1u : 0u) << c.label;
        EXPECT_EQ(pending_unit_ids(profile(), dir.path()).size(), c.journal && !c.completed ? 1u : 0u) << c.label;
        // Completed once, it is left alone.
        EXPECT_FALSE(complete_verified_journal(profile(), unit(1), c.files_sha256, dir.path())) << c.label;
    }
}

// Here the stored journal is sound and the caller's files are what differ, which gives changed and
// not digest. The file list counts as a whole: added, missing and renamed files are refused just
// like new content.
TEST(UploadState, ReopeningWithAnotherManifestFails) {
    struct Case {
        std::string label;
        std::function<void(FileManifest&)> change;
    };
    const std::vector<Case> cases = {
        {"a changed SHA-256", [](FileManifest& m) { m["rgb.mp4"].sha256 = std::string(64, 'd'); }},
        {"a changed size", [](FileManifest& m) { m["rgb.mp4"].size += 1; }},
        {"an extra file", [](FileManifest& m) { m["imu.jsonl"] = {5, H1}; }},
        {"a missing file", [](FileManifest& m) { m.erase("rgb.mp4"); }},
        {"a renamed file", [](FileManifest& m) { m["video.mp4"] = m["rgb.mp4"]; m.erase("rgb.mp4"); }},
    };
    for (const auto& c : cases) {
        TempDir dir;
        UploadJournal(profile(), unit(1), manifest(), dir.path());
        const std::string stored = read_file(dir / "site_tokyo" / (unit(1) + ".json"));
        FileManifest changed = manifest();
        c.change(changed);
        EXPECT_EQ(code_of<UploadJournalFailure>([&] { UploadJournal(profile(), unit(1), changed, dir.path()); }),
                  UploadJournalFailure::changed)
            << c.label;
        // The refusal must leave the stored progress as it was and not start over with the new
        // manifest.
        EXPECT_EQ(read_file(dir / "site_tokyo" / (unit(1) + ".json")), stored) << c.label;
    }
}

TEST(UploadState, SavingKeepsTheKeyOrderAsRead) {
    TempDir dir;
    const fs::path site = dir / "site_tokyo";
    // Keys deliberately out of the order a new journal uses.
    Json v = journal(unit(1));
    // Json keeps keys in the order of insertion, so building the object key by key sets the order
    // in the file.
    Json reordered = Json::object();
    for (const char* key : {"files", "completed", "unit_id", "schema", "folder_id", "files_sha256", "site_id", "attempt_id"})
        reordered[key] = v[key];
    // The order inside a file entry is changed too, since saving has to keep it at both levels.
    Json entry = Json::object();
    for (const char* key : {"uploaded", "session", "sha256", "size"}) entry[key] = v["files"]["rgb.mp4"][key];
    reordered["files"]["rgb.mp4"] = entry;
    write_journal(site, unit(1) + ".json", reordered);

    UploadJournal j(profile(), unit(1), manifest(), dir.path());
    // The one change made, so any other difference in the saved file is the writer's doing.
    j.set_completed(true);
    j.save();
    // Assigning to an existing key keeps its position, so this is the input text with a single
    // value changed.
    reordered["completed"] = true;
    EXPECT_EQ(read_file(j.path()), json_text::pretty(reordered) + "\n");
}

TEST(UploadState, SaveValidatesFirst) {
    TempDir dir;
    UploadJournal j(profile(), unit(1), manifest(), dir.path());
    // The setter accepts the empty id below without complaint; save() is what refuses it.
    // Comparing with this text shows that the check comes before the write and the old journal
    // survives.
    const std::string stored = read_file(j.path());
    j.set_attempt("", "fld_9");  // ids the service issues are never empty
    EXPECT_EQ(code_of<UploadJournalFailure>([&] { j.save(); }), UploadJournalFailure::read);
    EXPECT_EQ(read_file(j.path()), stored);
}

TEST(UploadState, OpeningRefusesForeignAndMalformedJournals) {
    TempDir dir;
    const fs::path site = dir / "site_tokyo";
    // Valid in all but the site id, and stored in the folder of site_tokyo. The folder a journal
    // lies in does not make it that site's journal.
    Json other_site = journal(unit(1));
    other_site["site_id"] = "site_osaka";
    write_journal(site, unit(1) + ".json", other_site);
    EXPECT_EQ(code_of<UploadJournalFailure>([&] { UploadJournal(profile(), unit(1), manifest(), dir.path()); }),
              UploadJournalFailure::read);
    // A dangling link where the journal belongs is refused, not replaced.
    fs::create_symlink(dir / "nowhere", site / (unit(2) + ".json"));
    // fs::exists follows links and reports a dangling one as absent. A check based on it alone
    // would take this for a new unit and go on to write.
    EXPECT_EQ(code_of<UploadJournalFailure>([&] { UploadJournal(profile(), unit(2), manifest(), dir.path()); }),
              UploadJournalFailure::open);
    // Nothing may have been created through the link.
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
    // A unit id that is no unit id never names a file.
    EXPECT_EQ(code_of<UploadJournalFailure>([&] { UploadJournal(profile(), "../../escape", manifest(), dir.path()); }),
              UploadJournalFailure::read);
    // Joined to the site folder, the id would give site_tokyo/../../escape.json, which lies beside
    // the TempDir and not in it. That is why the check looks in the parent folder.
    EXPECT_FALSE(fs::exists(dir.path().parent_path() / "escape.json"));
}

// Listing is lenient where opening is strict. An unusable entry is passed over without a failure,
// so one damaged journal cannot hide the others.
TEST(UploadState, PendingAndCompletedUnitIds) {
    TempDir dir;
    // A base that does not exist yet means no uploads so far and gives empty sets, not a failure.
    EXPECT_TRUE(pending_unit_ids(profile(), dir / "missing").empty());
    EXPECT_TRUE(completed_unit_ids(profile(), dir / "missing").empty());

    const fs::path site = dir / "site_tokyo";
    // The three usable journals: 1 and 3 unfinished, 2 completed. Every entry after them has to be
    // left out of both sets.
    write_journal(site, unit(1) + ".json", journal(unit(1), false));
    write_journal(site, unit(2) + ".json", journal(unit(2), true));
    write_journal(site, unit(3) + ".json", journal(unit(3), false));
    Json other_site = journal(unit(4));
    other_site["site_id"] = "site_osaka";
    write_journal(site, unit(4) + ".json", other_site);                // another site's journal
    // The name says 5 and the content says 6; neither may be listed.
    write_journal(site, unit(5) + ".json", journal(unit(6)));          // named after another unit
    Json numeric = journal(unit(7));
    numeric["completed"] = 1;
    write_journal(site, unit(7) + ".json", numeric);                   // completed as a number
    write_file(site / (unit(8) + ".json"), "{");                       // not JSON
    write_journal(site, "notes.json", journal(unit(9)));               // not named by a unit id
    write_journal(site, unit(10), journal(unit(10)));                  // no .json ending
    // The link leads to the usable journal of unit 1, yet it must not add unit 11.
    fs::create_symlink(site / (unit(1) + ".json"), site / (unit(11) + ".json"));  // a link
    fs::create_directory(site / (unit(12) + ".json"));                 // a folder
    write_file(site / "import.lock", "");

    // Pending and completed do not overlap, and the skipped entries appear in neither.
    EXPECT_EQ(pending_unit_ids(profile(), dir.path()), (std::set<std::string>{unit(1), unit(3)}));
    EXPECT_EQ(completed_unit_ids(profile(), dir.path()), std::set<std::string>{unit(2)});
}

// The wording for place and save opens with the same sentence. The rest tells them apart: save
// adds that the recordings are still on the PC and asks for the free space to be checked as well.
TEST(UploadState, FailureSentences) {
    EXPECT_EQ(sentence(UploadJournalFailure::place),
              "アップロードの履歴を保存できません。管理者にこのPCの保存先を確認してもらってください。");
    EXPECT_EQ(sentence(UploadJournalFailure::open), "アップロードの履歴を開けません。管理者に確認してください。");
    EXPECT_EQ(sentence(UploadJournalFailure::read), "アップロードの履歴を読み込めません。管理者に確認してください。");
    EXPECT_EQ(sentence(UploadJournalFailure::digest),
              "以前アップロードしたファイル一覧を確認できません。管理者に確認してください。");
    EXPECT_EQ(sentence(UploadJournalFailure::changed),
              "録画の内容が前回のアップロード時から変わっています。管理者に確認してください。");
    EXPECT_EQ(sentence(UploadJournalFailure::save),
              "アップロードの履歴を保存できません。PCの録画は残っています。管理者にこのPCの空き容量と保存先を確認してもらってください。");
}
