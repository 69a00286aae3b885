// The receiver's configuration, its history file and the store's handling of one file.

#include <cerrno>

#include "platform/private_files.h"
#include "secrets_support.h"
#include "wifi_fixture.h"

using namespace kestrova;
using namespace kestrova::wifi_test;

namespace {

Json valid_config() {
    return {{"schema", "kestrova.e2-wifi-receiver.v1"},
            {"site_id", SITE},
            {"port", 45821},
            {"token", TOKEN},
            {"comment", "provisioned by the administrator"}};
}

// Everything but the manifest follows from n, so a test can rebuild the same entry later and
// compare. File i has size 1000 + i and the digest of the text n * 100 + i: for n = 2, file 3 has
// size 1003 and the digest of "203". With 14 files per entry, these texts do not repeat between
// entries. The manifest is well formed but not computed from the files, and loading accepts it.
e2::HistoryEntry entry(int n, bool uploaded = false) {
    e2::HistoryEntry e{test::unit_id_for(SITE, n), std::string(64, 'c'), uploaded, {}};
    for (std::size_t i = 0; i < e.files.size(); ++i) e.files[i] = FileRecord{1000 + i, crypto::sha256_hex(std::to_string(n * 100 + i))};
    return e;
}

// Names rise with n, so they sort in the same order as the numbers. The last six digits are a
// plain counter and can pass 59 seconds: the load test below uses 20260101_000999 and expects the
// store to accept it.
std::string recording_name(int n) {
    // Distinct valid names: a day per thousand, seconds within it.
    char text[32];
    // n = 7 gives 20260101_000007, n = 999 gives 20260101_000999 and n = 1000 moves on to
    // 20260102_000000. The day part holds a real January date up to n = 30999. The text is 15
    // characters long, well within the buffer.
    std::snprintf(text, sizeof text, "2026%04d_%06d", 101 + n / 1000, n % 1000);
    return text;
}

}  // namespace

class WifiConfig : public WifiTest {};

// Separates three outcomes of read_config: nullopt when there is no regular file of acceptable
// size, config_read when the content cannot be parsed, and config_check when it parses but breaks
// a rule.
TEST_F(WifiConfig, ReadsOnlyAUsableFileForThisSite) {
    const fs::path path = dir / "settings" / "e2-wifi-receiver.json";
    fs::create_directories(path.parent_path());
    EXPECT_EQ(e2::read_config(path, SITE), std::nullopt);  // no file: the receiver stays off

    test::write_file(path, valid_config().dump());
    EXPECT_EQ(e2::read_config(path, SITE), (e2::ReceiverConfig{SITE, 45821, TOKEN, "0.0.0.0"}));
    Json one_interface = valid_config();
    one_interface["host"] = "192.168.10.5";
    test::write_file(path, one_interface.dump());
    EXPECT_EQ(e2::read_config(path, SITE), (e2::ReceiverConfig{SITE, 45821, TOKEN, "192.168.10.5"}));

    // One row: a change made to a fresh valid configuration and the failure it must cause. A
    // nullopt failure means that read_config throws no WifiFailure; the value it returns is not
    // compared here.
    struct Case {
        std::function<void(Json&)> change;
        std::optional<e2::WifiFailure> failure;
    };
    // The rows pin the limits from both sides. Ports 1 and 65535 pass while 0, 65536 and -1 fail,
    // and a boolean, a string or 45820.0 is not taken for an integer. The token fails when one
    // character short, one too long or in upper case. A host must be a dotted IPv4 address, and a
    // bad one is an error, not a fallback to the default.
    const Case cases[] = {
        {[](Json& c) { c["site_id"] = "other-site"; }, e2::WifiFailure::config_check},
        {[](Json& c) { c["schema"] = "kestrova.e2-wifi-receiver.v2"; }, e2::WifiFailure::config_check},
        {[](Json& c) { c.erase("schema"); }, e2::WifiFailure::config_check},
        {[](Json& c) { c["port"] = true; }, e2::WifiFailure::config_check},
        {[](Json& c) { c["port"] = 0; }, e2::WifiFailure::config_check},
        {[](Json& c) { c["port"] = 65536; }, e2::WifiFailure::config_check},
        {[](Json& c) { c["port"] = -1; }, e2::WifiFailure::config_check},
        {[](Json& c) { c["port"] = 45820.0; }, e2::WifiFailure::config_check},
        {[](Json& c) { c["port"] = "45820"; }, e2::WifiFailure::config_check},
        {[](Json& c) { c.erase("port"); }, e2::WifiFailure::config_check},
        {[](Json& c) { c["token"] = std::string(64, 'A'); }, e2::WifiFailure::config_check},
        {[](Json& c) { c["token"] = TOKEN.substr(1); }, e2::WifiFailure::config_check},
        {[](Json& c) { c["token"] = TOKEN + "0"; }, e2::WifiFailure::config_check},
        {[](Json& c) { c = Json::array({c}); }, e2::WifiFailure::config_check},
        {[](Json& c) { c["port"] = 65535; }, std::nullopt},
        {[](Json& c) { c["port"] = 1; }, std::nullopt},
        // A listening address meant to narrow the receiver down never leaves it on every interface.
        {[](Json& c) { c["host"] = "0.0.0.0"; }, std::nullopt},
        {[](Json& c) { c["host"] = "127.0.0.1"; }, std::nullopt},
        {[](Json& c) { c["host"] = "e2-pc.local"; }, e2::WifiFailure::config_check},
        {[](Json& c) { c["host"] = "192.168.1.256"; }, e2::WifiFailure::config_check},
        {[](Json& c) { c["host"] = "192.168.1.5 "; }, e2::WifiFailure::config_check},
        {[](Json& c) { c["host"] = "::1"; }, e2::WifiFailure::config_check},
        {[](Json& c) { c["host"] = ""; }, e2::WifiFailure::config_check},
        {[](Json& c) { c["host"] = nullptr; }, e2::WifiFailure::config_check},
        {[](Json& c) { c["host"] = Json::array({"192.168.1.5"}); }, e2::WifiFailure::config_check},
    };
    for (const auto& c : cases) {
        // Built anew for each row, so one row's change cannot carry over into the next.
        Json value = valid_config();
        c.change(value);
        test::write_file(path, value.dump());
        EXPECT_EQ(test::code_of<e2::WifiFailure>([&] { e2::read_config(path, SITE); }), c.failure) << value.dump();
    }
    // A cut object, an empty file, a byte that is not UTF-8 and two documents in a row: none is a
    // single JSON text, so the failure is config_read and the content rules are not reached.
    for (const std::string text : {"{\"schema\": ", "", "\xff{}", "{} {}"}) {
        test::write_file(path, text);
        EXPECT_EQ(test::code_of<e2::WifiFailure>([&] { e2::read_config(path, SITE); }), e2::WifiFailure::config_read) << text;
    }

    // Size: 16,384 bytes are read, one more leaves the receiver off without a message.
    std::string text = valid_config().dump();
    // Trailing spaces are legal JSON, so only the size changes and the content stays valid. The
    // subtraction is unsigned and relies on the dumped configuration being shorter than 16384
    // bytes.
    text += std::string(16384 - text.size(), ' ');
    test::write_file(path, text);
    EXPECT_TRUE(e2::read_config(path, SITE));
    test::write_file(path, text + " ");
    EXPECT_EQ(e2::read_config(path, SITE), std::nullopt);

    // A link to a good file, or a folder, is no configuration either.
    test::write_file(dir / "elsewhere.json", valid_config().dump());
    // The path must be free before the link is made, since create_symlink fails on an existing
    // name. The link's target holds a valid configuration, which leaves the link itself as the
    // only reason for nullopt.
    fs::remove(path);
    fs::create_symlink(dir / "elsewhere.json", path);
    EXPECT_EQ(e2::read_config(path, SITE), std::nullopt);
    // Removes the link and not the file it points to, which frees the name for a folder.
    fs::remove(path);
    fs::create_directory(path);
    EXPECT_EQ(e2::read_config(path, SITE), std::nullopt);
}

// Reading has a side effect here: a file with permission bits for group or others is first
// narrowed to 0600, and its token is used only if that worked.
TEST_F(WifiConfig, AFileOthersCanReadIsMadePrivateOrNotUsed) {
    const fs::path folder = dir / "settings";
    const fs::path path = folder / "e2-wifi-receiver.json";
    fs::create_directories(folder);
    for (const fs::perms wider : {fs::perms(0644), fs::perms(0666), fs::perms(0604), fs::perms(0660)}) {
        SCOPED_TRACE(static_cast<int>(wider));
        test::write_file(path, valid_config().dump());
        // Set explicitly in each round, because the previous read left the file at 0600 and the
        // mode of a new file would depend on the umask.
        fs::permissions(path, wider);
        // The expected value leaves out the host and so also checks that the default member of
        // ReceiverConfig agrees with what read_config fills in.
        EXPECT_EQ(e2::read_config(path, SITE), (e2::ReceiverConfig{SITE, 45821, TOKEN}));
        EXPECT_EQ(test::mode_of(path), 0600u);
    }

    // One that cannot be narrowed (here on a read-only folder) is not used and stays as it was.
    test::write_file(path, valid_config().dump());
    fs::permissions(path, fs::perms(0666));
    // The callback reports by number: 0 when the read failed with config_read, 1 for any other
    // outcome. CANNOT_MAKE_VIEW is kept apart from both, so a machine that cannot provide the
    // read-only view skips the test and does not count as a pass or a failure.
    const int code = test::in_read_only_folder(folder, [&] {
        return test::code_of<e2::WifiFailure>([&] { e2::read_config(path, SITE); }) == e2::WifiFailure::config_read ? 0 : 1;
    });
    if (code == test::CANNOT_MAKE_VIEW) GTEST_SKIP() << "no user namespaces here for a read-only view";
    EXPECT_EQ(code, 0);
    EXPECT_EQ(test::mode_of(path), 0666u);
}

// Compares two crashes. The first, without a receiver, proves that this machine writes a core at
// all; without that proof, a missing core in the second would say nothing about the receiver.
TEST_F(WifiConfig, TheTokenNeverReachesACoreDump) {
    if (!test::core_dumps_land_in_the_current_folder())
        GTEST_SKIP() << "this machine's kernel.core_pattern sends core dumps elsewhere";
    const fs::path path = dir / "settings" / "e2-wifi-receiver.json";
    fs::create_directories(path.parent_path());
    // A random token of 64 lower-case hex digits, which is the form read_config accepts. Being new
    // in each run, it cannot be found in a core by coincidence, as a constant compiled into the
    // test could be.
    const std::string token = crypto::hex(crypto::random_bytes(32));
    Json config = valid_config();
    config["token"] = token;
    test::write_file(path, config.dump());
    // Already private, so read_config has nothing to narrow in the crashing copy.
    fs::permissions(path, fs::perms(0600));
    fs::create_directories(dir / "quiet");
    fs::create_directories(dir / "serving");
    // A crash of a copy of this test without a receiver leaves a core here.
    ASSERT_TRUE(test::core_dump_of(dir / "quiet", [] {})) << "no core dump was written at all";

    // One with the configuration read and the receiver listening leaves none with the token in it.
    static std::unique_ptr<e2::Receiver> serving;
    // The receiver is put into a static pointer so that it outlives the callback and is still
    // listening when the crash comes; a local one would be destroyed on return. Port 0 lets the
    // system pick a free port on the loopback interface.
    const auto core = test::core_dump_of(dir / "serving", [&] {
        const auto read = e2::read_config(path, SITE);
        if (read) serving = std::make_unique<e2::Receiver>(output, staging, SITE, read->token, std::nullopt, nullptr, "127.0.0.1", 0);
    });
    // Two results pass: no core at all, or a core without the token's text.
    EXPECT_TRUE(!core || core->find(token) == std::string::npos) << "the Wi-Fi token is in the core dump";
}

class WifiHistory : public WifiTest {
protected:
    // Constructs a store and drops it at once, so the result is the outcome of loading the
    // history. A successful construction also creates the output folder, which callers must remove
    // before they check for its absence.
    std::optional<e2::WifiFailure> failure_of_store() {
        return test::code_of<e2::WifiFailure>([&] { e2::RecordingStore(output, staging, SITE, history); });
    }
    void write_history(const Json& value) {
        fs::create_directories(history.parent_path());
        test::write_file(history, json_text::pretty(value) + "\n");
    }
    // Made by the store's own writer, so it follows the current format. NAME is not uploaded yet
    // and the second recording is, which covers both values of the flag.
    Json valid_history() {
        return json_text::parse(e2::detail::history_text(SITE, {{NAME, entry(1)}, {recording_name(2), entry(2, true)}}));
    }
};

TEST_F(WifiHistory, WrittenInThePrivateFileFormEntryByEntry) {
    // The streamed text is byte for byte what the private-file writer gives the same JSON.
    const std::map<std::string, e2::HistoryEntry> cases[] = {{}, {{NAME, entry(1)}, {recording_name(7), entry(7, true)}}};
    const fs::path written = dir / "private" / "history.json";
    // The loop variable hides the fixture's history path; inside the loop the name means the map
    // of entries. The empty map is included because a list without entries has its own layout in
    // the pretty form.
    for (const auto& history : cases) {
        const std::string text = e2::detail::history_text(SITE, history);
        platform::write_private_json(written, json_text::parse(text));
        EXPECT_EQ(text, test::read_file(written)) << text.substr(0, 200);
    }
    const Json value = json_text::parse(e2::detail::history_text(SITE, {{NAME, entry(1, true)}}));
    EXPECT_EQ(value["schema"], "kestrova.e2-wifi-pc-recordings.v4");
    EXPECT_EQ(value["site_id"], SITE);
    const Json& e = value["recordings"][NAME];
    EXPECT_EQ(e["unit_id"], test::unit_id_for(SITE, 1));
    EXPECT_EQ(e["google_drive_upload_completed"], true);
    ASSERT_EQ(e["files"].size(), 14u);
    // entry gives file i the size 1000 + i, so 1000 shows that index 0 belongs to Audio/audio.mp4.
    EXPECT_EQ(e["files"]["Audio/audio.mp4"]["size"], 1000);
    EXPECT_EQ(e["files"].begin().key(), "Audio/audio.mp4");  // native order
}

// Checks that a history is accepted or refused as a whole before the store touches the disk: one
// bad member refuses the file, leaves its bytes alone and creates no output folder.
TEST_F(WifiHistory, ContentRulesAtLoad) {
    write_history(valid_history());
    EXPECT_EQ(failure_of_store(), std::nullopt);
    // The accepted baseline created this folder; left in place, it would break the check after the
    // first refused row.
    fs::remove_all(output);

    struct Case {
        std::function<void(Json&)> change;
        std::optional<e2::WifiFailure> failure;
    };
    const std::string other_site_unit = "unit_other_20260910T185832079Z_RECS1000";
    // The file list must match exactly: without id.txt there are 13 files and with metadata.json
    // there are 15, and both fail. Types are strict too, so 1 is not taken for true, nor true for
    // a size.
    const Case cases[] = {
        {[](Json& h) { h["schema"] = "kestrova.e2-wifi-pc-recordings.v3"; }, e2::WifiFailure::history_check},
        {[](Json& h) { h["site_id"] = "other"; }, e2::WifiFailure::history_check},
        {[](Json& h) { h.erase("site_id"); }, e2::WifiFailure::history_check},
        {[](Json& h) { h["recordings"] = Json::array(); }, e2::WifiFailure::history_check},
        {[](Json& h) { h.erase("recordings"); }, e2::WifiFailure::history_check},
        {[](Json& h) { h["recordings"]["not-a-name"] = h["recordings"][NAME]; }, e2::WifiFailure::history_check},
        {[](Json& h) { h["recordings"][NAME] = 5; }, e2::WifiFailure::history_check},
        {[](Json& h) { h["recordings"][NAME].erase("manifest"); }, e2::WifiFailure::history_check},
        {[](Json& h) { h["recordings"][NAME]["manifest"] = 5; }, e2::WifiFailure::history_check},
        {[](Json& h) { h["recordings"][NAME]["manifest"] = std::string(64, 'C'); }, e2::WifiFailure::history_check},
        {[](Json& h) { h["recordings"][NAME]["google_drive_upload_completed"] = "true"; }, e2::WifiFailure::history_check},
        {[](Json& h) { h["recordings"][NAME]["google_drive_upload_completed"] = 1; }, e2::WifiFailure::history_check},
        {[](Json& h) { h["recordings"][NAME]["files"].erase("id.txt"); }, e2::WifiFailure::history_check},
        {[](Json& h) { h["recordings"][NAME]["files"]["metadata.json"] = h["recordings"][NAME]["files"]["id.txt"]; },
         e2::WifiFailure::history_check},
        {[](Json& h) { h["recordings"][NAME]["files"]["id.txt"]["size"] = 0; }, e2::WifiFailure::history_check},
        {[](Json& h) { h["recordings"][NAME]["files"]["id.txt"]["size"] = true; }, e2::WifiFailure::history_check},
        {[](Json& h) { h["recordings"][NAME]["files"]["id.txt"]["size"] = 1.5; }, e2::WifiFailure::history_check},
        {[](Json& h) { h["recordings"][NAME]["files"]["id.txt"]["sha256"] = "abc"; }, e2::WifiFailure::history_check},
        {[](Json& h) { h["recordings"][NAME]["files"]["id.txt"].erase("sha256"); }, e2::WifiFailure::history_check},
        // A unit id names a folder that finishing writes, renames and deletes: only this site's.
        {[](Json& h) { h["recordings"][NAME]["unit_id"] = 5; }, e2::WifiFailure::history_check},
        {[](Json& h) { h["recordings"][NAME]["unit_id"] = "../../outside"; }, e2::WifiFailure::history_check},
        {[&](Json& h) { h["recordings"][NAME]["unit_id"] = other_site_unit; }, e2::WifiFailure::history_check},
        {[](Json& h) { h["recordings"][NAME]["unit_id"] = "unit_local_x_20260910T185832079Z_RECS1000"; },
         e2::WifiFailure::history_check},
        // Other members are left alone.
        {[](Json& h) { h["recordings"][NAME]["note"] = Json::array({1, 2}); }, std::nullopt},
        {[](Json& h) { h["written_by"] = "an earlier version"; }, std::nullopt},
        // Nesting no history has: refused before it costs memory by the level.
        {[](Json& h) {
             // The loop wraps the empty array 100 times, giving 101 nested arrays below the three
             // objects around the note, 104 levels in all. The note with a flat array in an
             // earlier row is accepted, so the depth alone causes this refusal.
             Json deep = Json::array();
             for (int level = 0; level < 100; ++level) deep = Json::array({deep});
             h["recordings"][NAME]["note"] = deep;
         },
         e2::WifiFailure::history_check},
    };
    for (const auto& c : cases) {
        Json value = valid_history();
        c.change(value);
        write_history(value);
        // Compared after the load for accepted rows as well: loading must not rewrite the file,
        // not even to drop members it does not know.
        const std::string before = test::read_file(history);
        EXPECT_EQ(failure_of_store(), c.failure) << value.dump().substr(0, 300);
        EXPECT_EQ(test::read_file(history), before);
        EXPECT_EQ(fs::exists(output), !c.failure);  // a refused history creates no folders
        // Clears what an accepted row created, so that the folder check of the next row starts
        // from nothing.
        fs::remove_all(output);
        fs::remove_all(staging);
    }

    // Text that is not one valid JSON document gives history_read, while the rows above parse and
    // give history_check.
    for (const std::string text : {"{\"schema\": ", "", "[1, 2", "{\"schema\": \"\xff\"}", "{} {}"}) {
        test::write_file(history, text);
        EXPECT_EQ(failure_of_store(), e2::WifiFailure::history_read) << text;
    }
    // A link or a folder in place of the history stops the store with history_read. This differs
    // from the configuration, where the same two cases give nullopt and leave the receiver off.
    fs::remove(history);
    test::write_file(dir / "elsewhere.json", json_text::pretty(valid_history()));
    fs::create_symlink(dir / "elsewhere.json", history);
    EXPECT_EQ(failure_of_store(), e2::WifiFailure::history_read);
    fs::remove(history);
    fs::create_directory(history);
    EXPECT_EQ(failure_of_store(), e2::WifiFailure::history_read);
    EXPECT_FALSE(fs::exists(output));
}

TEST_F(WifiHistory, LoadsFarBeyondOneMebibyte) {
    // Some 450 recordings used to fill 1 MiB; the receiver must keep starting after that.
    std::map<std::string, e2::HistoryEntry> entries;
    // Odd numbers are uploaded and even ones are not, so 999 and 998 below stand for the two
    // kinds.
    for (int n = 0; n < 1000; ++n) entries[recording_name(n)] = entry(n, n % 2 == 1);
    fs::create_directories(history.parent_path());
    test::write_file(history, e2::detail::history_text(SITE, entries));
    // An ASSERT, because with a smaller file the rest of the test would not show what it is meant
    // to show.
    ASSERT_GT(fs::file_size(history), 2u * 1024 * 1024);

    e2::RecordingStore store(output, staging, SITE, history);
    // Index 12 is id.txt in the native file order, so its size here is 1012. For an uploaded
    // recording the history alone answers has_file, although no such file was ever put into
    // staging.
    const e2::HistoryEntry& last = entries.at(recording_name(999));
    EXPECT_TRUE(store.has_file(recording_name(999), "id.txt", last.files[12].size, last.files[12].sha256));
    EXPECT_FALSE(store.has_file(recording_name(998), "id.txt", entries.at(recording_name(998)).files[12].size,
                                entries.at(recording_name(998)).files[12].sha256));  // not uploaded: no file here
    EXPECT_TRUE(store.mark_google_drive_upload_completed(test::unit_id_for(SITE, 998)));
    // The expected map gets the same single change, and the comparison of the whole text then
    // proves that marking altered this flag and nothing else among the 1000 entries.
    entries[recording_name(998)].google_drive_upload_completed = true;
    EXPECT_EQ(test::read_file(history), e2::detail::history_text(SITE, entries));

    // Past the limit the file is refused before it is read.
    fs::resize_file(history, e2::HISTORY_LIMIT + 1);
    EXPECT_EQ(failure_of_store(), e2::WifiFailure::history_read);
}

// The store looks an entry up by unit id, while the history is keyed by recording name, so there
// can be no match, one or several. No match returns false, several throw history_ambiguous, and
// neither writes the file.
TEST_F(WifiHistory, MarkingNeedsExactlyOneEntry) {
    Json value = valid_history();
    write_history(value);
    const std::string before = test::read_file(history);
    {
        // Lives in its own block so that it is gone before the history is replaced below; the
        // second store then loads the new content.
        e2::RecordingStore store(output, staging, SITE, history);
        EXPECT_FALSE(store.mark_google_drive_upload_completed(test::unit_id_for(SITE, 3)));
        EXPECT_FALSE(store.mark_google_drive_upload_completed("unit_local_../x"));
        EXPECT_EQ(test::read_file(history), before);
    }
    // Puts a copy of the first entry under another name, so two recordings share one unit id.
    // Loading accepts this, and only marking that id fails.
    value["recordings"][recording_name(5)] = value["recordings"][NAME];
    write_history(value);
    const std::string twice = test::read_file(history);
    e2::RecordingStore store(output, staging, SITE, history);
    EXPECT_EQ(test::code_of<e2::WifiFailure>([&] { store.mark_google_drive_upload_completed(test::unit_id_for(SITE, 1)); }),
              e2::WifiFailure::history_ambiguous);
    EXPECT_EQ(test::read_file(history), twice);
}

class WifiStore : public WifiTest {};

// Round 0 passes the link as the output folder and round 1 as staging. Both must be refused by
// looking at the path itself, before anything is created behind the link.
TEST_F(WifiStore, LinkedFoldersAreRefusedBeforeTheyAreResolved) {
    const fs::path real = dir / "real";
    fs::create_directories(real);
    for (int linked = 0; linked < 2; ++linked) {
        const fs::path link = dir / ("link" + std::to_string(linked));
        fs::create_directory_symlink(real, link);
        EXPECT_EQ(test::code_of<e2::WifiFailure>([&] {
                      e2::RecordingStore(linked ? output : link, linked ? link : staging, SITE, history);
                  }),
                  e2::WifiFailure::store_folder);
    }
    // An empty target folder shows that nothing was written through either link.
    EXPECT_EQ(test::names_in(real), std::vector<std::string>{});
    EXPECT_THROW(e2::Receiver(output, staging, SITE, std::string(64, 'G')), std::invalid_argument);
    // Covers two cases: the receiver rejects a token that is not hex before it creates folders,
    // and in round 1 above a linked staging folder was refused before the valid output folder was
    // made.
    EXPECT_FALSE(fs::exists(output));
}

// Follows one file through its states: received under a temporary name, checked for length and
// digest, and then present under its final name. A failure at any of the tested points leaves
// neither name behind.
TEST_F(WifiStore, AFileLandsWholeAndVerifiedOrNotAtAll) {
    e2::RecordingStore store(output, staging, SITE, history);
    const std::string body = test::pattern_bytes(3 * 1024 * 1024 + 1, 5);  // more than one receive piece
    const std::string digest = crypto::sha256_hex(body);
    const fs::path target = staging / NAME / "Camera1" / "video.mp4";
    fs::path temporary = target;
    // Appends to the file name itself, giving video.mp4.receiving beside the target; the /=
    // operator would have made it a path below the target.
    temporary += ".receiving";

    // Hands the bytes over in pieces of up to 65536 and returns nullopt on success. The announced
    // size and digest are separate arguments so that they can disagree with the bytes. Other
    // exceptions pass through, which the write failure test below relies on.
    auto store_from = [&](std::string bytes, std::uint64_t size, const std::string& sha, const std::string& relative = "Camera1/video.mp4") {
        StringSource source(std::move(bytes), 65536);
        return test::code_of<e2::WifiFailure>([&] { store.store_file(source, NAME, relative, size, sha); });
    };
    EXPECT_EQ(store_from(body.substr(0, body.size() - 1), body.size(), digest), e2::WifiFailure::receive_cut);
    EXPECT_EQ(store_from(body.substr(0, 1000), body.size(), digest), e2::WifiFailure::receive_cut);
    EXPECT_EQ(store_from(body, body.size(), crypto::sha256_hex("other")), e2::WifiFailure::file_sha256);
    platform::detail::inject_write_failure(2, ENOSPC);
    EXPECT_THROW(store_from(body, body.size(), digest), std::system_error);
    // Switches the injected failure off again, since the later transfers in this test have to
    // succeed.
    platform::detail::inject_write_failure(0, 0);
    EXPECT_FALSE(fs::exists(target));
    EXPECT_FALSE(fs::exists(temporary));

    // The sizes just outside the range at each end are refused from the announcement alone, as
    // file_info and not as a failed transfer.
    for (std::uint64_t size : {std::uint64_t{0}, e2::MAX_FILE_SIZE + 1})
        EXPECT_EQ(store_from(body, size, digest), e2::WifiFailure::file_info) << size;
    EXPECT_EQ(store_from(body, body.size(), std::string(64, 'A')), e2::WifiFailure::file_info);
    // A sender cannot name the temporary file as its target, which would collide with the transfer
    // of the real one.
    EXPECT_EQ(store_from(body, body.size(), digest, "Camera1/video.mp4.receiving"), e2::WifiFailure::file_path);

    // What an interrupted transfer left behind is replaced.
    test::write_file(temporary, "left by a transfer cut when the PC went down");
    EXPECT_EQ(store_from(body, body.size(), digest), std::nullopt);
    EXPECT_EQ(test::read_file(target), body);
    EXPECT_FALSE(fs::exists(temporary));
    EXPECT_EQ(test::mode_of(target), 0600u);
    EXPECT_EQ(test::mode_of(staging / NAME), 0700u);

    // Stored already: the same bytes return without reading the body, others are refused.
    EXPECT_EQ(store_from("", body.size(), digest), std::nullopt);
    EXPECT_EQ(store_from(body + "x", body.size() + 1, crypto::sha256_hex(body + "x")), e2::WifiFailure::file_differs);
    EXPECT_EQ(test::read_file(target), body);

    // No link below staging is followed, neither the recording folder nor its target file.
    const fs::path elsewhere = dir / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directory_symlink(elsewhere, staging / "20260910_190000");
    StringSource source("payload");
    EXPECT_EQ(test::code_of<e2::WifiFailure>([&] { store.store_file(source, "20260910_190000", "id.txt", 7, crypto::sha256_hex("payload")); }),
              e2::WifiFailure::file_path);
    // The link points to a complete, verified file inside staging, and it is still refused as
    // file_differs: a link in the target's place counts as different content wherever it leads.
    fs::create_symlink(target, staging / NAME / "id.txt");
    EXPECT_EQ(store_from("payload", 7, crypto::sha256_hex("payload"), "id.txt"), e2::WifiFailure::file_differs);
    EXPECT_EQ(test::names_in(elsewhere), std::vector<std::string>{});

    // Bad arguments throw even in this yes-or-no query, so false keeps the meaning that the file
    // is not there. A bad path gives file_info here, while store_file reports file_path.
    EXPECT_EQ(test::code_of<e2::WifiFailure>([&] { store.has_file(NAME, "id.txt", 0, digest); }), e2::WifiFailure::file_info);
    EXPECT_EQ(test::code_of<e2::WifiFailure>([&] { store.has_file(NAME, "../id.txt", 7, digest); }), e2::WifiFailure::file_info);
    EXPECT_FALSE(store.has_file(NAME, "id.txt", 7, crypto::sha256_hex("payload")));  // a link is no file
}
