/*
 * Writes sound and damaged recording folders and checks what reading one folder, or scanning a
 * root full of them, makes of each. One table of damages serves two tests: reading must report the
 * failure named in the table, while scanning must pass over the same folder without failing and
 * still list its sound neighbour. The other tables start from sound metadata, change a field or
 * two per case and compare the texts shown to the user and the sort key. Cases run in a fresh
 * temporary folder, as they reuse the same unit id. Tests of shown times set the time zone first,
 * because those texts are in local time.
 */
#include "recording/library.h"

#include <functional>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "test_support.h"

using namespace kestrova;
using namespace kestrova::test;

namespace {

// One failure covers several kinds of damage: NOT_OPENED stands alike for a file, a link, a
// missing folder and a name of the wrong form.
constexpr RecordingFailure NOT_OPENED = RecordingFailure::library_open, METADATA = RecordingFailure::metadata_unreadable,
                           EMPTY_FILE = RecordingFailure::library_file, OTHER_NAME = RecordingFailure::library_name;

// The date of 1970 is one that reading does not show as a shooting time for this schema.
// Camera0/metainfo.csv is not listed here; the test of frame lengths adds it where a case needs
// it.
Json e2_metadata(const std::string& unit_id) {
    Json m = Json::object();
    m["schema"] = "kestrova.e2.raw.v1";
    m["unit_id"] = unit_id;
    m["created_at"] = "1970-01-01T00:00:05Z";
    m["source"] = {{"device", "dravo-e2"}, {"recording_name", "20240102_030405"}};
    m["files"] = Json::array({"metadata.json", "Camera0/video.mp4", "Audio/audio.wav"});
    m["preview_file"] = "Camera0/video.mp4";
    m["preview_audio_file"] = "Audio/audio.wav";
    return m;
}

// A folder named `unit`, made under a root, that reading refuses, and the failure.
struct DamagedCase {
    std::string label;
    // Returns the path to hand to the reader, which may not exist or may end in a separator.
    std::function<fs::path(const fs::path& root)> make;
    RecordingFailure failure;
};

std::vector<DamagedCase> damaged_cases(const std::string& unit) {
    // The lambdas are called after this function has returned, so they capture by value: each
    // holds its own copy of `unit` and of `good`. A captured reference to either would dangle.
    auto good = [=](const fs::path& root) { return write_recording(root, unit, orvane_metadata(unit)); };
    std::vector<DamagedCase> cases = {
        {"folder is a file", [=](const fs::path& root) { write_file(root / unit, "x"); return root / unit; }, NOT_OPENED},
        {"folder misnamed", [=](const fs::path& root) {
             // The unit id in the metadata differs from this folder name too, yet the expected
             // failure is that of the folder: the form of the name is judged before the metadata.
             return write_recording(root, "rec-20260910T185832.079Z", orvane_metadata(unit)); }, NOT_OPENED},
        {"folder missing", [=](const fs::path& root) { return root / unit; }, NOT_OPENED},
        {"metadata missing", [=](const fs::path& root) {
             fs::path f = good(root); fs::remove(f / "metadata.json"); return f; }, METADATA},
        {"metadata a folder", [=](const fs::path& root) {
             fs::path f = good(root); fs::remove(f / "metadata.json"); fs::create_directory(f / "metadata.json");
             return f; }, METADATA},
        {"metadata one byte over 1 MiB", [=](const fs::path& root) {
             fs::path f = good(root);
             std::string text = json_text::pretty(orvane_metadata(unit));
             // Spaces after the value are still valid JSON, so the size is the only fault. A text
             // of 400 bytes gets 1048177 spaces and ends at 1048577 bytes, one over the limit.
             write_file(f / "metadata.json", text + std::string(1048576 + 1 - text.size(), ' '));
             return f; }, METADATA},
        {"metadata not UTF-8", [=](const fs::path& root) {
             fs::path f = good(root);
             Json m = orvane_metadata(unit);
             m["note"] = "@@";
             std::string text = json_text::pretty(m);
             // 0xC3 opens a sequence of two bytes and 0x28 cannot continue it. The bytes go in
             // after the text has been made, so that the serializer is not given invalid UTF-8.
             text.replace(text.find("@@"), 2, "\xC3\x28");
             write_file(f / "metadata.json", text);
             return f; }, METADATA},
        {"metadata not JSON", [=](const fs::path& root) {
             fs::path f = good(root); write_file(f / "metadata.json", "{\"schema\":"); return f; }, METADATA},
        {"metadata invalid", [=](const fs::path& root) {
             Json m = orvane_metadata(unit); m["schema"] = "kestrova.other.v1";
             return write_recording(root, unit, m); },
         RecordingFailure::schema},
        {"an extra file", [=](const fs::path& root) {
             fs::path f = good(root); write_file(f / "notes.txt", "x"); return f; },
         RecordingFailure::layout},
        {"a listed file of 0 bytes", [=](const fs::path& root) {
             fs::path f = good(root); write_file(f / "imu.jsonl", ""); return f; }, EMPTY_FILE},
        {"a listed file of 0 bytes in a subfolder", [=](const fs::path& root) {
             fs::path f = write_recording(root, unit, e2_metadata(unit));
             // The check for empty files has to reach below the top folder as well.
             write_file(f / "Camera0/video.mp4", "");
             return f; }, EMPTY_FILE},
        {"unit id differs from the folder", [=](const fs::path& root) {
             // A well-formed id, but that of another recording. A missing or null id, in the next
             // two cases, counts as a mismatch too.
             return write_recording(root, unit, orvane_metadata(unit_id_for("local", 4))); }, OTHER_NAME},
        {"unit id missing", [=](const fs::path& root) {
             Json m = orvane_metadata(unit); m.erase("unit_id"); return write_recording(root, unit, m); }, OTHER_NAME},
        {"unit id null", [=](const fs::path& root) {
             Json m = orvane_metadata(unit); m["unit_id"] = nullptr; return write_recording(root, unit, m); }, OTHER_NAME},
    };
    // Where the system does not let the test make links, the remaining cases still run.
    if (!can_make_links()) return cases;
    cases.insert(cases.begin(), {
        {"folder is a link", [=](const fs::path& root) {
             // The real folder is sound and lies one level down, which leaves the name `unit` free
             // for the link and makes the link the only fault.
             fs::path real = write_recording(root / "elsewhere", unit, orvane_metadata(unit));
             fs::create_directory_symlink(real, root / unit);
             return root / unit; }, NOT_OPENED},
        {"folder is a link named with a trailing separator", [=](const fs::path& root) {
             fs::path real = write_recording(root / "elsewhere", unit, orvane_metadata(unit));
             fs::create_directory_symlink(real, root / unit);
             // With a separator at the end, the system follows the link and reports the folder
             // behind it, so the reader has to look at the path without it.
             return fs::path((root / unit).string() + "/"); }, NOT_OPENED},
    });
    // Position 7 counts the two link cases just put in front: five cases of the first table follow
    // them, and this one lands after "metadata a folder". Adding or removing a case before that
    // point shifts it.
    cases.insert(cases.begin() + 7, {
        {"metadata a link", [=](const fs::path& root) {
             fs::path f = good(root);
             // The sound file moves out of the folder, so that the link leads to good metadata and
             // no extra file is left inside to cause a layout failure.
             fs::rename(f / "metadata.json", root / "m.json");
             fs::create_symlink(root / "m.json", f / "metadata.json");
             return f; }, METADATA},
    });
    return cases;
}

}  // namespace

TEST(Library, RecordingsDirectory) {
    TempDir dir;
    struct Case {
        std::string site_id;
        bool valid;
    };
    // A site id becomes the name of a folder. The cases pin the longest length at 64 characters
    // and refuse capitals, a leading hyphen, an empty id, and the separators and dots that would
    // lead to another folder.
    const std::vector<Case> cases = {
        {"local", true},       {"0", true},           {std::string(64, 'a'), true}, {"a_b-c", true},
        {std::string(65, 'a'), false}, {"Local", false}, {"-a", false},         {"", false},
        {"a/b", false},        {"..", false},
    };
    for (const auto& c : cases) {
        // An empty result means that nothing was thrown. The call also makes the folder, which the
        // check below looks for.
        EXPECT_EQ(code_of<RecordingFailure>([&] { recordings_directory(c.site_id, dir.path()); }),
                  c.valid ? std::nullopt : std::optional(RecordingFailure::library_site))
            << c.site_id;
        if (c.valid) {
            EXPECT_TRUE(fs::is_directory(dir / c.site_id / "recordings")) << c.site_id;
        }
    }
    // An existing folder is fine and left as it is.
    write_file(dir / "local" / "recordings" / "keep.txt", "x");
    EXPECT_EQ(recordings_directory("local", dir.path()), dir / "local" / "recordings");
    EXPECT_EQ(read_file(dir / "local" / "recordings" / "keep.txt"), "x");

    // Default base: `data` in the settings directory.
    ScopedSettingsBase settings(dir / "conf");
    EXPECT_EQ(recordings_directory("local"), settings_folder_in(dir / "conf") / "data" / "local" / "recordings");
}

TEST(Library, ReadRecordingFields) {
    TempDir dir;
    const std::string unit = unit_id_for("local", 1);
    Json m = orvane_metadata(unit);
    fs::path folder = write_recording(dir.path(), unit, m);
    Recording r = read_recording(folder);
    EXPECT_EQ(r.path, folder);
    EXPECT_EQ(r.unit_id, unit);
    // The sort key is the time as the metadata writes it, not the local time shown to the user.
    EXPECT_EQ(r.sort_key, "2026-09-10T18:58:32.079Z");
    EXPECT_EQ(r.duration_text, "0:01:01");
    EXPECT_EQ(r.preview_path, folder / "rgb.mp4");
    EXPECT_FALSE(r.preview_audio_path);
    // A trailing separator names the same folder.
    EXPECT_EQ(read_recording(fs::path(folder.string() + "/")).unit_id, unit);

    const std::string e2_unit = unit_id_for("local", 2);
    fs::path e2 = write_recording(dir.path(), e2_unit, e2_metadata(e2_unit));
    Recording e = read_recording(e2);
    EXPECT_EQ(e.preview_path, e2 / "Camera0" / "video.mp4");
    // ASSERT ends the test here if the path is absent; reading an empty optional on the next line
    // would be undefined.
    ASSERT_TRUE(e.preview_audio_path);
    EXPECT_EQ(*e.preview_audio_path, e2 / "Audio" / "audio.wav");
}

TEST(Library, ReadRecordingFailuresInOrder) {
    for (const auto& c : damaged_cases(unit_id_for("local", 3))) {
        TempDir dir;
        fs::path folder = c.make(dir.path());
        EXPECT_EQ(code_of<RecordingFailure>([&] { read_recording(folder); }), c.failure) << c.label;
    }
}

TEST(Library, ScanLeavesOutEveryFolderThatReadingRefuses) {
    // Beside each damaged folder a sound one, which alone is listed.
    const std::string sound = unit_id_for("local", 7);
    for (const auto& c : damaged_cases(unit_id_for("local", 3))) {
        TempDir dir;
        // The returned path is not needed, since the scan is given the root. For "folder missing"
        // nothing is made at all, and the sound folder must still be the single result.
        c.make(dir.path());
        write_recording(dir.path(), sound, orvane_metadata(sound));
        const auto listed = scan_recordings(dir.path());
        // ASSERT, because the next line reads the first element.
        ASSERT_EQ(listed.size(), 1u) << c.label;
        EXPECT_EQ(listed[0].unit_id, sound) << c.label;
    }
}

TEST(Library, MetadataOfExactlyOneMiBIsRead) {
    TempDir dir;
    const std::string unit = unit_id_for("local", 5);
    fs::path f = write_recording(dir.path(), unit, orvane_metadata(unit));
    std::string text = json_text::pretty(orvane_metadata(unit));
    // The limit itself is still allowed; one byte more is refused in the table of damages. Line
    // feeds after the value keep the JSON valid: a text of 400 bytes gets 1048176 of them.
    write_file(f / "metadata.json", text + std::string(1048576 - text.size(), '\n'));
    EXPECT_EQ(read_recording(f).unit_id, unit);
}

TEST(Library, ShootingTimeInLocalTimeZone) {
    ScopedEnv tz("TZ", TZ_TOKYO);
    // Without the zone's data the C library falls back to UTC and the converted times below would
    // be nine hours off, so the test stops here with the reason.
    ASSERT_EQ(platform::local_time(0).utc_offset_seconds, 9 * 3600) << "time zone data missing (package tzdata)";
    struct Case {
        std::string label;
        std::function<void(Json&)> change;
        std::string created_text;
        std::string sort_key;
    };
    const char* none = NO_SHOOTING_TIME_TEXT;
    // Times with an offset are converted to Tokyo time: 12:00 at +02:00 is 10:00 UTC and shows as
    // 19:00. The sort key keeps the text as written, even text that is no valid time, and is empty
    // when there is neither a text nor a recording name.
    const std::vector<Case> cases = {
        {"UTC with Z", [](Json& m) { m["created_at"] = "2026-09-10T10:00:00Z"; }, "2026/09/10 19:00:00",
         "2026-09-10T10:00:00Z"},
        {"fraction and Z", [](Json& m) { m["created_at"] = "2026-09-10T18:58:32.079Z"; }, "2026/09/11 03:58:32",
         "2026-09-10T18:58:32.079Z"},
        {"numeric offset", [](Json& m) { m["created_at"] = "2026-09-10T12:00:00+02:00"; }, "2026/09/10 19:00:00",
         "2026-09-10T12:00:00+02:00"},
        {"no offset is local time", [](Json& m) { m["created_at"] = "2026-09-10T08:07:06"; }, "2026/09/10 08:07:06",
         "2026-09-10T08:07:06"},
        {"E2 dated 1970", [](Json& m) {
             // For this schema a date before 2000 is not shown, and the recording name takes over
             // as the sort key.
             m["schema"] = "kestrova.e2.raw.v1";
             m["created_at"] = "1970-01-01T00:00:05Z";
             m["source"] = {{"device", "dravo-e2"}, {"recording_name", "19700101_000005"}}; },
         none, "19700101_000005"},
        {"E2 written 1999 with an offset", [](Json& m) {
             m["schema"] = "kestrova.e2.raw.v1";
             // This moment is 04:30 UTC on 1 January 2000, yet it is refused: the year counts as
             // written, before the offset is applied.
             m["created_at"] = "1999-12-31T23:30:00-05:00";
             m["source"] = {{"device", "dravo-e2"}, {"recording_name", "19991231_233000"}}; },
         none, "19991231_233000"},
        {"E2 written 2000 though 1999 in UTC", [](Json& m) {
             m["schema"] = "kestrova.e2.raw.v1";
             // The reverse case: 15:30 UTC on 31 December 1999, accepted because the written year
             // is 2000.
             m["created_at"] = "2000-01-01T00:30:00+09:00";
             m["source"] = {{"device", "dravo-e2"}, {"recording_name", "20000101_003000"}}; },
         "2000/01/01 00:30:00", "2000-01-01T00:30:00+09:00"},
        {"E2 dated 1970 without a recording name", [](Json& m) {
             m["schema"] = "kestrova.e2.raw.v1";
             // With no recording name to fall back on, the sort key stays the written time,
             // although that time is not shown.
             m["created_at"] = "1970-01-01T00:00:05Z";
             m["source"] = {{"device", "dravo-e2"}}; },
         none, "1970-01-01T00:00:05Z"},
        {"other device dated 1970", [](Json& m) {
             // The rule about early dates does not apply to this schema, so five seconds past
             // midnight UTC shows as 09:00:05 in Tokyo.
             m["created_at"] = "1970-01-01T00:00:05Z";
             m["source"] = {{"device", "orvane"}, {"recording_name", "rec-19700101T000005.000Z"}}; },
         "1970/01/01 09:00:05", "1970-01-01T00:00:05Z"},
        {"absent", [](Json& m) { m.erase("created_at"); }, none, ""},
        {"absent, with a recording name", [](Json& m) {
             m.erase("created_at"); m["source"] = {{"recording_name", "rec-x"}}; }, none, "rec-x"},
        {"not text", [](Json& m) { m["created_at"] = 1757530712; }, none, ""},
        {"unparseable", [](Json& m) { m["created_at"] = "yesterday"; }, none, "yesterday"},
        {"impossible date", [](Json& m) { m["created_at"] = "2026-02-30T10:00:00Z"; }, none, "2026-02-30T10:00:00Z"},
        {"source not an object", [](Json& m) {
             // Looking for a recording name in a source that is plain text must not fail; the
             // written time remains the sort key.
             m["created_at"] = "bad"; m["source"] = "dravo-e2"; }, none, "bad"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const std::string unit = unit_id_for("local", 6);
        Json m = orvane_metadata(unit);
        c.change(m);
        // The changed cases still list the files of the first schema, so the preview that this
        // schema names in its metadata has to be one of those.
        if (m["schema"] == "kestrova.e2.raw.v1") m["preview_file"] = "rgb.mp4";
        Recording r = read_recording(write_recording(dir.path(), unit, m));
        EXPECT_EQ(r.created_text, c.created_text) << c.label;
        EXPECT_EQ(r.sort_key, c.sort_key) << c.label;
    }
}

TEST(Library, DurationBounds) {
    struct Case {
        Json value;  // null: key absent
        std::string text;
    };
    // Milliseconds are cut to whole seconds: 3723999 gives 3723 s, which is 3600 + 2 * 60 + 3. The
    // range runs from 0 to 604800000, both included. A value outside it, of another type or absent
    // shows as 0:00:00 and does not make reading fail.
    const std::vector<Case> cases = {
        {3723999, "1:02:03"},          // 1 h 2 min 3.999 s
        {3723999.9, "1:02:03"},        // truncated, never rounded
        {0, "0:00:00"},
        {999, "0:00:00"},
        {59999, "0:00:59"},
        {604800000, "168:00:00"},      // seven days
        {604800001, "0:00:00"},        // one millisecond over
        {604800000.5, "0:00:00"},
        {-1, "0:00:00"},
        {-0.5, "0:00:00"},
        {"3723999", "0:00:00"},
        {true, "0:00:00"},
        {Json::array({3723999}), "0:00:00"},
        {std::uint64_t{18446744073709551615u}, "0:00:00"},
        {nullptr, "0:00:00"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const std::string unit = unit_id_for("local", 7);
        Json m = orvane_metadata(unit);
        // A null in the table erases the key, so that case tests an absent duration and not a
        // stored null.
        if (c.value.is_null())
            m.erase("actual_duration_ms");
        else
            m["actual_duration_ms"] = c.value;
        EXPECT_EQ(read_recording(write_recording(dir.path(), unit, m)).duration_text, c.text) << c.value.dump();
    }
}

TEST(Library, E2DurationIsTheLengthOfItsFrames) {
    // The E2 times each take from its first to its last frame start, one frame period short
    // of the take: a take of one second at 15 frames per second says 933 ms.
    struct Case {
        std::string label;
        int frames, fps;
        bool listed;  // Camera0/metainfo.csv among the folder's files
        std::string text;
    };
    // The text follows frames divided by rate, cut to whole seconds: 38 / 15 is 2.53 and shows
    // 0:00:02, while one frame at 15 per second stays at 0:00:00.
    const Case cases[] = {
        {"one second at 15 fps", 15, 15, true, "0:00:01"},
        {"65 seconds at 30 fps", 1950, 30, true, "0:01:05"},
        {"2.53 seconds at 15 fps", 38, 15, true, "0:00:02"},
        {"one frame", 1, 15, true, "0:00:00"},
        {"frame times not listed", 15, 15, false, "0:00:00"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const std::string unit = unit_id_for("local", 3);
        // The division drops the remainder: at 15 frames per second a step is 66666666 ns, and 15
        // steps make 999999990 ns. Cutting that sum straight to whole seconds would give 0:00:00,
        // where the table expects 0:00:01.
        const std::int64_t first_ns = 1789066712079000000, step_ns = 1000000000 / c.fps;
        std::string rows = "timestamp_us,exposure_start_utc_ns,exposure_duration_ns,frame_index\n";
        for (int i = 0; i < c.frames; ++i) {
            const std::int64_t exposure = first_ns + i * step_ns;
            rows += std::to_string(exposure / 1000) + "," + std::to_string(exposure) + ",8000000," + std::to_string(i) + "\n";
        }
        Json m = e2_metadata(unit);
        const std::int64_t last_ns = first_ns + (c.frames - 1) * step_ns;
        // Both ends are cut to microseconds before the subtraction. For 15 frames the 14 steps
        // span 933333324 ns, which gives 933333 µs and then 933 ms.
        m["actual_duration_ms"] = (last_ns / 1000 - first_ns / 1000) / 1000;
        // Listed and written together: a file in the folder that the list does not name is refused
        // as a layout failure. Without it only the 933 ms remain, which show as 0:00:00.
        if (c.listed) m["files"].push_back("Camera0/metainfo.csv");
        const fs::path folder = write_recording(dir.path(), unit, m);
        // Written after the folder has been made, so that these rows are what the listed file
        // holds when it is read.
        if (c.listed) write_file(folder / "Camera0" / "metainfo.csv", rows);
        EXPECT_EQ(read_recording(folder).duration_text, c.text) << c.label;
    }
}

TEST(Library, ScanOrdersBySortKeyThenUnitIdAndSkipsDamagedFolders) {
    ScopedEnv tz("TZ", "UTC");
    TempDir dir;
    auto make = [&](int n, const std::string& created_at) {
        const std::string unit = unit_id_for("local", n);
        Json m = orvane_metadata(unit);
        m["created_at"] = created_at;
        write_recording(dir.path(), unit, m);
        return unit;
    };
    // Made in an order other than the expected one, with number 9 before number 2 at the same
    // time, so that the order of creation cannot pass for sorting.
    const std::string late = make(1, "2026-09-12T00:00:00Z");
    const std::string tie_b = make(9, "2026-09-11T00:00:00Z");
    const std::string tie_a = make(2, "2026-09-11T00:00:00Z");
    const std::string early = make(5, "2026-09-10T00:00:00Z");
    // Damaged or foreign entries.
    const std::string mismatched = unit_id_for("local", 20);
    write_recording(dir.path(), mismatched, orvane_metadata(unit_id_for("local", 21)));
    write_file(dir / unit_id_for("local", 22), "not a folder");
    fs::create_directory(dir / "notes");
    // The link leads to a sound recording, which would appear a second time if the scan followed
    // it.
    if (can_make_links()) fs::create_directory_symlink(dir / late, dir / unit_id_for("local", 23));

    std::vector<std::string> order;
    for (const auto& r : scan_recordings(dir.path())) order.push_back(r.unit_id);
    EXPECT_EQ(order, (std::vector<std::string>{early, tie_a, tie_b, late}));
}

TEST(Library, ScanOfNothingUsableIsEmpty) {
    TempDir dir;
    EXPECT_TRUE(scan_recordings(std::nullopt).empty());
    EXPECT_TRUE(scan_recordings(dir / "missing").empty());
    const std::string unit = unit_id_for("local", 8);
    write_recording(dir / "real", unit, orvane_metadata(unit));
    // Shows that the recording is found by its real path, so that the empty results through the
    // link below come from the link alone.
    EXPECT_EQ(scan_recordings(dir / "real").size(), 1u);
    if (can_make_links()) {
        fs::create_directory_symlink(dir / "real", dir / "link");
        EXPECT_TRUE(scan_recordings(dir / "link").empty());
        EXPECT_TRUE(scan_recordings(fs::path((dir / "link").string() + "/")).empty());
    }
    write_file(dir / "file", "x");
    EXPECT_TRUE(scan_recordings(dir / "file").empty());
    // Emptying one listed file damages the only recording here, so the same root that gave one
    // result now gives none.
    write_file(dir / "real" / unit / "imu.jsonl", "");
    EXPECT_TRUE(scan_recordings(dir / "real").empty());
}
