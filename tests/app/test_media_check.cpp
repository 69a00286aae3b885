// The media check as the packaged program runs it: the real executable on files made by ffmpeg.

#include <gtest/gtest.h>

#include "desktop_support.h"
#include "base/json_text.h"
#include "test_support.h"

using namespace kestrova;

namespace {

// Runs the built executable with --check-media on small generated clips and checks its exit code,
// its raw output and the JSON report in it. Each test makes its files in a temporary directory of
// its own and passes the paths to check_media, which starts the process and parses the report. The
// tests expect exit code 0 when both video frames and audio buffers were decoded, 1 when the check
// fails on a file, and 2 when the number of arguments is wrong.
const std::string PROGRAM = KESTROVA_EXECUTABLE;

// json stays null when no output line starts with a brace, which is how the tests recognise a run
// that printed no report.
struct Report {
    int exit_code = -1;
    Json json;
    std::string output;
};

// Everything before PROGRAM is read by env, so the environment entries may be options such as -u
// as well as NAME=value pairs. Options have to come first, since env stops looking for them at the
// first assignment. The offscreen platform follows the caller's entries and so wins over them.
Report check_media(const std::vector<std::string>& args, const std::vector<std::string>& environment = {}) {
    std::vector<std::string> argv = {"/usr/bin/env"};
    argv.insert(argv.end(), environment.begin(), environment.end());
    argv.insert(argv.end(), {"QT_QPA_PLATFORM=offscreen", PROGRAM, "--check-media"});
    argv.insert(argv.end(), args.begin(), args.end());
    const auto result = test::run_process(argv);
    Report report{result.exit_code, nullptr, result.output};
    // The report is the last line; Qt's own lines may come before it.
    std::string last;
    for (std::size_t start = 0; start < result.output.size();) {
        const std::size_t end = result.output.find('\n', start);
        // A final line without a newline is taken to the end. For "a\n{}" the first pass yields
        // "a" and moves start to 2, the second finds no newline, yields "{}" and stops.
        const std::string line = result.output.substr(start, end == std::string::npos ? end : end - start);
        if (line.starts_with("{")) last = line;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    if (!last.empty()) report.json = json_text::parse(last);
    return report;
}

// Names come back in the object's own order, so comparing them with a list also checks the order
// of the members.
std::vector<std::string> keys(const Json& object) {
    std::vector<std::string> names;
    for (const auto& [key, value] : object.items()) names.push_back(key);
    return names;
}

}  // namespace

TEST(MediaCheck, VideoAndSoundPass) {
    test::TempDir home;
    test::make_media(home / "av.mp4", test::Media::video_and_audio, 2.0);
    // The tilde is passed unexpanded, so this passes only if the program resolves it against HOME.
    const auto report = check_media({"~/av.mp4"}, {"HOME=" + home.path().string()});
    ASSERT_EQ(report.exit_code, 0) << report.output;
    const Json& json = report.json;
    EXPECT_EQ(keys(json), (std::vector<std::string>{"video_frames", "audio_buffers", "ok", "error", "diagnostic"}));
    EXPECT_GT(json["video_frames"].get<int>(), 0);
    EXPECT_GT(json["audio_buffers"].get<int>(), 0);
    EXPECT_EQ(json["ok"], true);
    EXPECT_EQ(json["error"], "");
    const Json& diagnostic = json["diagnostic"];
    EXPECT_EQ(keys(diagnostic), (std::vector<std::string>{"qt_version", "platform", "audio_output_devices", "file_bytes",
                                                          "state", "transitions", "qt_messages", "environment"}));
    EXPECT_EQ(diagnostic["platform"], "offscreen");
    EXPECT_EQ(diagnostic["file_bytes"], fs::file_size(home / "av.mp4"));
    EXPECT_TRUE(diagnostic["audio_output_devices"].empty());  // this process reaches no sound server
    EXPECT_EQ(diagnostic["state"]["error"], "NoError");
    EXPECT_EQ(diagnostic["state"]["has_audio"], true);
    EXPECT_EQ(diagnostic["environment"]["QT_MEDIA_BACKEND"], "ffmpeg");
    EXPECT_TRUE(diagnostic["environment"]["QSG_RHI_BACKEND"].is_null());
    EXPECT_LE(diagnostic["transitions"].size(), 80u);
    const Json& messages = diagnostic["qt_messages"];
    // Must stop the test when empty, because messages[0] is read below.
    ASSERT_FALSE(messages.empty());
    EXPECT_LE(messages.size(), 200u);
    EXPECT_EQ(keys(messages[0]), (std::vector<std::string>{"at_seconds", "kind", "category", "text"}));
    // One line with ", " and ": " between members, non-ASCII as itself.
    EXPECT_NE(report.output.find("{\"video_frames\": "), std::string::npos);
    EXPECT_NE(report.output.find("映像と音声を確認してください。"), std::string::npos);
}

TEST(MediaCheck, PassesWithASoundDevice) {
    test::TempDir dir;
    test::PrivatePulseAudio pulse;
    ASSERT_TRUE(pulse.running());
    test::make_media(dir / "av.mp4", test::Media::video_and_audio, 2.0);
    // Dropping PULSE_SERVER keeps an inherited value from overriding the server found through
    // XDG_RUNTIME_DIR.
    const auto report = check_media({(dir / "av.mp4").string()},
                                    {"-u", "PULSE_SERVER", "XDG_RUNTIME_DIR=" + pulse.runtime_directory().string()});
    ASSERT_EQ(report.exit_code, 0) << report.output;
    EXPECT_FALSE(report.json["diagnostic"]["audio_output_devices"].empty());
    EXPECT_GT(report.json["audio_buffers"].get<int>(), 0);
}

// Decoded frames alone are not enough: the clip lasts one second, yet the check waits out its 15
// seconds for sound.
TEST(MediaCheck, VideoOnlyEndsAtTheDeadline) {
    test::TempDir dir;
    test::make_media(dir / "v.mp4", test::Media::video_only, 1.0);
    const auto report = check_media({(dir / "v.mp4").string()});
    EXPECT_EQ(report.exit_code, 1);
    EXPECT_EQ(report.json["ok"], false);
    EXPECT_EQ(report.json["error"], "No decoded video frame and audio buffer within 15 seconds");
    EXPECT_GT(report.json["video_frames"].get<int>(), 0);
    EXPECT_EQ(report.json["audio_buffers"], 0);
    EXPECT_EQ(report.json["diagnostic"]["state"]["has_audio"], false);
}

TEST(MediaCheck, BadInputIsRefusedAtOnce) {
    test::TempDir dir;
    test::make_media(dir / "v.mp4", test::Media::video_only, 1.0);
    fs::create_symlink(dir / "v.mp4", dir / "link.mp4");
    const std::string short_report = R"({"ok": false, "error": "The selected local media file is unavailable."})";
    // The link leads to a playable file, so it is refused for being a link.
    for (const auto& bad : {dir / "link.mp4", dir / "missing.mp4", dir.path()}) {
        const auto report = check_media({bad.string()});
        EXPECT_EQ(report.exit_code, 1) << bad;
        EXPECT_EQ(report.output, short_report + "\n") << bad;
    }
    for (const auto& args : std::vector<std::vector<std::string>>{{}, {(dir / "v.mp4").string(), "extra"}}) {
        const auto report = check_media(args);
        EXPECT_EQ(report.exit_code, 2);
        EXPECT_TRUE(report.json.is_null());
    }

    // A file the backend cannot decode ends with the player's own error text.
    test::write_file(dir / "broken.mp4", test::pattern_bytes(64 * 1024, 3));
    // This is a regular file, so it gets past the refusal above and its report carries a
    // diagnostic.
    const auto broken = check_media({(dir / "broken.mp4").string()});
    EXPECT_EQ(broken.exit_code, 1);
    EXPECT_FALSE(broken.json["error"].get<std::string>().empty());
    EXPECT_NE(broken.json["diagnostic"]["state"]["error"], "NoError");
}
