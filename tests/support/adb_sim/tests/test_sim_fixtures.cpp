// The recording generator: realistic folders for both kinds of device.

#include <set>
#include <sstream>

#include "base/json_text.h"
#include "fixtures.h"
#include "recording/recording.h"
#include "sim_test_util.h"

using namespace kestrova::sim;
using namespace kestrova::sim::testing;
using kestrova::test::TempDir;
using kestrova::test::read_file;
using kestrova::test::run_process;

namespace {

// "video:h264 audio:aac" and the duration in seconds.
std::string streams(const fs::path& file, double* duration = nullptr) {
    // Runs ffprobe and rebuilds one word per stream, in stream order, from its plain key=value
    // lines; nw=1 leaves out the section markers, so each line can be matched by its prefix alone.
    // A caller that passes no duration pointer just skips that value.
    auto r = run_process({"ffprobe", "-v", "error", "-show_entries", "stream=codec_type,codec_name:format=duration",
                          "-of", "default=nw=1", file.string()});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    std::string out, name;
    std::istringstream lines(r.output);
    std::string line;
    while (std::getline(lines, line)) {
        // ffprobe prints a stream's codec_name ahead of its codec_type, whatever order the entries
        // are requested in. The name is therefore held until the type line completes the pair:
        // "h264", then "video", gives "video:h264".
        if (line.starts_with("codec_name=")) name = line.substr(11);
        if (line.starts_with("codec_type=")) out += (out.empty() ? "" : " ") + line.substr(11) + ":" + name;
        // A duration that is not a number, such as N/A, makes stod throw, which fails the calling
        // test.
        if (line.starts_with("duration=") && duration) *duration = std::stod(line.substr(9));
    }
    return out;
}

// Lists what lies under root as relative paths with forward slashes. Directories are left out of
// the result and are reported only through dirs, so an empty directory goes unnoticed unless the
// caller asks for them.
std::set<std::string> tree(const fs::path& root, std::set<std::string>* dirs = nullptr) {
    std::set<std::string> files;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        std::string rel = it->path().lexically_relative(root).generic_string();
        // The link test has to come first: is_directory follows links, so a link to a directory
        // would otherwise count as a directory. The "@" suffix keeps a link distinct from a
        // regular file of the same name.
        if (it->is_symlink()) files.insert(rel + "@");
        else if (it->is_directory()) {
            if (dirs) dirs->insert(rel);
        } else files.insert(rel);
    }
    return files;
}

}  // namespace

TEST(SimFixtures, OrvaneRecordingsAreValidPlayableAndDistinct) {
    TempDir storage;
    fs::path root = orvane_recordings_dir(storage.path());
    auto made = write_orvane_recordings(root, 2);
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(made[0], root / "rec-20260910T185832.079Z");
    // Successive recordings start a minute apart: 18:58:32.079 for the first, 18:59:32.079 for the
    // second. The folder name is that time without its dashes and colons.
    EXPECT_EQ(made[1], root / "rec-20260910T185932.079Z");
    for (const auto& dir : made) {
        // Comparing the whole set catches a stray file as well as an absent one.
        EXPECT_EQ(tree(dir), (std::set<std::string>{"frames.jsonl", "imu.jsonl", "metadata.json", "rgb.mp4"}));
        auto metadata = kestrova::json_text::parse(read_file(dir / "metadata.json"));
        EXPECT_NO_THROW(kestrova::validate_metadata(metadata));
        EXPECT_EQ(metadata["schema"], "kestrova.orvane.raw.v1");
        EXPECT_TRUE(kestrova::parse_iso8601_utc_micros(metadata["created_at"].get<std::string>()).has_value());
        EXPECT_NO_THROW(kestrova::create_unit_id("local", metadata["created_at"]));
        double duration = 0;
        EXPECT_EQ(streams(dir / "rgb.mp4", &duration), "video:h264 audio:aac");
        // Encoded streams consist of whole frames, so the length is checked as 0.8 to 1.2 seconds
        // and not as exactly one.
        EXPECT_NEAR(duration, 1.0, 0.2);
        for (const char* log : {"frames.jsonl", "imu.jsonl"}) {
            std::istringstream lines(read_file(dir / log));
            std::string line;
            int count = 0;
            while (std::getline(lines, line)) {
                EXPECT_NO_THROW(kestrova::json_text::parse(line)) << line;
                ++count;
            }
            // An empty log would pass the loop above without a single check, so a minimum number
            // of lines is required too.
            EXPECT_GT(count, 10) << log;
        }
    }
    // The folder names and times would differ even if one video had been copied into both
    // recordings; this compares the actual bytes.
    EXPECT_NE(read_file(made[0] / "rgb.mp4"), read_file(made[1] / "rgb.mp4"));
    EXPECT_EQ(kestrova::json_text::parse(read_file(made[1] / "metadata.json"))["created_at"], "2026-09-10T18:59:32.079Z");
}

TEST(SimFixtures, OrvaneIncompleteForms) {
    TempDir storage;
    fs::path root = orvane_recordings_dir(storage.path());
    // The empty_payload case expects the same four names as a complete recording. Its damage shows
    // only in a file size, hence the extra check inside the loop.
    const std::set<std::string> four = {"frames.jsonl", "imu.jsonl", "metadata.json", "rgb.mp4"};
    struct Case {
        OrvaneForm form;
        std::string minute;
        std::set<std::string> files;
    } cases[] = {
        {OrvaneForm::partial, "00", {"frames.jsonl", "imu.jsonl", "metadata.json", "rgb.mp4", "rgb.mp4.partial"}},
        {OrvaneForm::failure, "01", {"failure.json", "frames.jsonl", "imu.jsonl", "metadata.json", "rgb.mp4"}},
        {OrvaneForm::empty_payload, "02", four},
        {OrvaneForm::missing_metadata, "03", {"frames.jsonl", "imu.jsonl", "rgb.mp4"}},
    };
    for (const auto& c : cases) {
        // Each case has a minute of its own, so the four folders sit side by side under one root:
        // "01" gives 2026-09-10T19:01:00.000Z.
        auto dir = write_orvane_recording(root, {.created_at = "2026-09-10T19:" + c.minute + ":00.000Z", .form = c.form});
        EXPECT_EQ(tree(dir), c.files) << dir;
        if (c.form == OrvaneForm::empty_payload) {
            EXPECT_EQ(fs::file_size(dir / "imu.jsonl"), 0u);
        }
    }
    // The time carries an offset here: 20:00 at +02:00 is 18:00 UTC, which is what the explicit
    // folder name and the unit_id spell out. The added metadata keys must not stop the file from
    // validating.
    auto extra = write_orvane_recording(
        root, {.created_at = "2026-09-10T20:00:00.000+02:00",
               .name = "rec-20260910T180000.000Z",
               .extra_metadata = {{"unit_id", "unit_local_20260910T180000000Z_ABCDEFGH"}, {"site_id", "local"}},
               .auxiliary_files = {"camera_index.bin"}});
    auto metadata = kestrova::json_text::parse(read_file(extra / "metadata.json"));
    EXPECT_NO_THROW(kestrova::validate_metadata(metadata));
    EXPECT_EQ(metadata["site_id"], "local");
    EXPECT_TRUE(fs::exists(extra / "camera_index.bin"));
}

TEST(SimFixtures, E2RecordingsHoldTheFourteenNativeFiles) {
    TempDir storage;
    prepare_e2_storage(storage.path());
    EXPECT_TRUE(fs::exists(storage / "sample_code/bin/sxr/prog_sxrservice"));
    EXPECT_EQ(read_file(storage / "version"), "E2_FW_1.8.3\n");
    fs::path sd = storage / "sd";
    auto dir = write_e2_recording(sd, {.name = "20260910_185832", .device_sn = "E2SIM0042"});
    std::set<std::string> dirs;
    auto files = tree(dir, &dirs);
    // Begin and end come from two separate calls, so e2_native_files has to hand out the same
    // container each time, not a fresh copy.
    EXPECT_EQ(files, std::set<std::string>(e2_native_files().begin(), e2_native_files().end()));
    EXPECT_EQ(dirs, (std::set<std::string>{"Audio", "Camera0", "Camera1", "Sensors"}));
    auto metainfo = kestrova::json_text::parse(read_file(dir / "metainfo.json"));
    EXPECT_EQ(metainfo["deviceSn"], "E2SIM0042");
    EXPECT_EQ(metainfo["sessionId"], "20260910_185832");
    std::istringstream csv(read_file(dir / "Camera0/metainfo.csv"));
    std::string header, first;
    std::getline(csv, header);
    std::getline(csv, first);
    EXPECT_EQ(header, "timestamp_us,exposure_start_utc_ns,exposure_duration_ns,frame_index");
    // Skips the timestamp_us column and takes 19 characters, the full width of a nanosecond count
    // of this era, so the comparison is exact to the last digit.
    EXPECT_EQ(first.substr(first.find(',') + 1, 19), "1789066712079123456");  // 2026-09-10T18:58:32.079123456Z
    EXPECT_EQ(streams(dir / "Camera0/video.mp4"), "video:h264");
    EXPECT_EQ(streams(dir / "Camera1/video.mp4"), "video:h264");
    EXPECT_EQ(streams(dir / "Audio/audio.mp4"), "audio:aac");
    // Shows that a recording without requested damage has no empty file, which gives the zero size
    // checked below its meaning.
    for (const auto& path : e2_native_files()) EXPECT_GT(fs::file_size(dir / path), 0u) << path;

    // Damaged forms.
    auto damaged = write_e2_recording(sd, {.name = "20260910_190000",
                                           .exposure_start_utc_ns = 1700000000123456789,
                                           .missing = {"Audio/audio.mp4"},
                                           .empty = {"Sensors/mag.csv"},
                                           .unexpected = {"Sensors/extra.csv", "tmp/"},
                                           .links = {"Camera0/link.json"}});
    files = tree(damaged);
    // Two kinds of damage are kept apart: a file listed as missing is absent from the tree, while
    // one listed as empty still exists with size zero. file_size would throw if it did not exist.
    EXPECT_EQ(files.count("Audio/audio.mp4"), 0u);
    EXPECT_EQ(fs::file_size(damaged / "Sensors/mag.csv"), 0u);
    EXPECT_EQ(files.count("Sensors/extra.csv"), 1u);
    // The trailing slash in "tmp/" asks for a directory. tree was called without dirs this time,
    // so the directory has to be looked up on disk.
    EXPECT_TRUE(fs::is_directory(damaged / "tmp"));
    EXPECT_EQ(files.count("Camera0/link.json@"), 1u);
    // Reading through the link proves that it resolves, and that it leads to the metainfo.json at
    // the top of the recording.
    EXPECT_EQ(read_file(damaged / "Camera0/link.json"), read_file(damaged / "metainfo.json"));
    std::string rows = read_file(damaged / "Camera0/metainfo.csv");
    // The commas on both sides make the match cover a whole column, not part of a longer number.
    EXPECT_NE(rows.find(",1700000000123456789,"), std::string::npos);
}

TEST(SimFixtures, AdbSimWritesRecordingsFromTheCommandLine) {
    TempDir phone, e2;
    auto r = run_process({ADB_SIM, "--make-orvane-recordings", phone.path().string(), "2", "--make-e2-recordings",
                          e2.path().string(), "1", "--e2-start", "20261001_080000"});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    // The library's own helper locates the folder, so the command line must write to the same
    // place as the library calls.
    fs::path root = orvane_recordings_dir(phone.path());
    EXPECT_TRUE(fs::exists(root / "rec-20260910T185832.079Z/rgb.mp4"));
    EXPECT_TRUE(fs::exists(root / "rec-20260910T185932.079Z/metadata.json"));
    // Called without dirs, tree counts files alone, so the four subdirectories do not add to the
    // 14.
    EXPECT_EQ(tree(e2 / "sd/20261001_080000").size(), 14u);
    EXPECT_TRUE(fs::exists(e2 / "sample_code/bin/sxr/prog_sxrservice"));
    r = run_process({ADB_SIM, "--device", "tablet:X:/tmp"});
    // An unknown device kind must end with status 2, which a script can tell from success.
    EXPECT_EQ(r.exit_code, 2) << r.output;
}
