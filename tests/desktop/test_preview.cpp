/*
 * Drives the preview widget with small generated media files and real Qt players, covering
 * loading, playback, the separate audio track, failures, closing and muting. Loading and seeking
 * finish asynchronously, so the tests wait for a player state or position before checking what
 * depends on it. The video player leads and a second player carries an optional audio file that
 * has to stay in step with it. Playback is tried both without a sound device and, in a child
 * process, with one.
 */
#include "desktop/preview.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include <QAudioDevice>
#include <QAudioOutput>
#include <QLabel>
#include <QMediaDevices>
#include <QMediaPlayer>
#include <QPushButton>
#include <QSlider>
#include <QStackedWidget>
#include <QVideoWidget>

#include "desktop_support.h"
#include "test_support.h"

using namespace kestrova;

namespace {

// Compares with PlayingState, so a paused player counts as not playing, just like a stopped one.
bool playing(const QMediaPlayer* player) { return player->playbackState() == QMediaPlayer::PlayingState; }

class PreviewTest : public ::testing::Test {
protected:
    // Declared before the preview, so it is destroyed after it: the players are gone before the
    // object that owns their media folder.
    test::TempDir dir;
    VideoPreview preview;

    void SetUp() override {
        preview.resize(640, 430);
        preview.show();
    }
    // The default of three seconds is what the duration label test expects to read as 00:03.
    fs::path media(const char* name, test::Media kind, double seconds = 3.0) {
        return test::make_media(dir / name, kind, seconds);
    }
};

}  // namespace

TEST(Preview, TimeText) {
    const std::vector<std::pair<std::int64_t, QString>> cases = {
        {0, "00:00"},          {999, "00:00"},        {59'999, "00:59"},   {61'000, "01:01"},
        {3'599'999, "59:59"},  {3'600'000, "1:00:00"}, {36'061'000, "10:01:01"}, {-5'000, "00:00"},
    };
    // Milliseconds are cut off, not rounded, negative times show as zero, and the hour appears
    // without padding once it is reached. For example 36,061,000 ms is 36,061 s, which is 10 h, 1
    // min and 1 s.
    for (const auto& [ms, text] : cases) EXPECT_EQ(time_text(ms), text) << ms;
}

TEST_F(PreviewTest, StartsEmptyWithItsControlsDisabled) {
    EXPECT_EQ(preview.display->currentWidget(), preview.empty);
    EXPECT_EQ(preview.empty->text(), PREVIEW_EMPTY_TEXT);
    EXPECT_FALSE(preview.play_button->isEnabled());
    EXPECT_FALSE(preview.timeline->isEnabled());
    EXPECT_TRUE(preview.message->isHidden());
    EXPECT_TRUE(preview.mute_button->isHidden());
    EXPECT_FLOAT_EQ(preview.audio->volume(), 0.7f);
    EXPECT_FLOAT_EQ(preview.separate_audio->volume(), 1.0f);
}

TEST_F(PreviewTest, LoadingTheSamePairAgainDoesNotRestartPlayback) {
    const auto video = media("av.mp4", test::Media::video_and_audio);
    preview.load(video, std::nullopt, true);
    // Waiting until playback is past 400 ms makes a restart visible: a second load that began
    // again would report a position below the one noted.
    ASSERT_TRUE(test::wait_until([&] { return playing(preview.player) && preview.player->position() > 400; }));
    EXPECT_EQ(preview.display->currentWidget(), preview.video);
    EXPECT_TRUE(preview.play_button->isEnabled());
    // The timeline is waited for separately, because playback having started is not taken as proof
    // that it is enabled yet.
    EXPECT_TRUE(test::wait_until([&] { return preview.timeline->isEnabled(); }));
    const qint64 before = preview.player->position();
    preview.load(video, std::nullopt, true);
    EXPECT_TRUE(playing(preview.player));
    EXPECT_GE(preview.player->position(), before);
    // Duration and clock follow the player.
    EXPECT_EQ(preview.duration_label->text(), "00:03");
    EXPECT_EQ(preview.timeline->maximum(), preview.player->duration());
}

TEST_F(PreviewTest, MissingFilesClearThePreviewAndSaySo) {
    const auto video = media("v.mp4", test::Media::video_only);
    const auto audio = media("a.m4a", test::Media::audio_only);
    preview.load(video, audio);
    ASSERT_EQ(preview.path, video);

    fs::remove(audio);  // the separate audio vanished, the video is still there
    // This is the pair that is already loaded. It must still be refused, so the check that the
    // files exist has to come before the shortcut that ignores a repeated load.
    preview.load(video, audio);
    EXPECT_FALSE(preview.path);
    EXPECT_FALSE(preview.audio_path);
    EXPECT_EQ(preview.display->currentWidget(), preview.empty);
    EXPECT_EQ(preview.message->text(), MSG_AUDIO_MISSING);
    EXPECT_FALSE(preview.message->isHidden());
    EXPECT_FALSE(preview.play_button->isEnabled());
    EXPECT_TRUE(preview.player->source().isEmpty());

    fs::create_symlink(video, dir / "linked.mp4");
    // A symbolic link is refused even though its target is a good video, and a directory is
    // treated like a missing file.
    for (const auto& bad : {dir / "linked.mp4", dir / "missing.mp4", dir.path()}) {
        preview.load(bad);
        EXPECT_FALSE(preview.path);
        EXPECT_EQ(preview.message->text(), MSG_VIDEO_MISSING);
    }
}

TEST_F(PreviewTest, SeparateAudioFollowsTheVideoAndIsKeptInStep) {
    const auto video = media("v.mp4", test::Media::video_only, 2.0);
    const auto audio = media("a.m4a", test::Media::audio_only, 2.0);
    preview.load(video, audio, true);
    ASSERT_TRUE(test::wait_until([&] { return playing(preview.player) && playing(preview.separate_audio_player); }));

    // Pausing holds both positions still, so the drifts set below are the ones measured and not
    // the result of playback moving on.
    preview.toggle_playback();
    EXPECT_EQ(preview.separate_audio_player->playbackState(), QMediaPlayer::PausedState);
    ASSERT_TRUE(test::wait_until([&] { return preview.player->isSeekable(); }));
    // Dragging the timeline moves both players.
    preview._seek(1000);
    ASSERT_TRUE(test::wait_until([&] {
        return std::llabs(preview.player->position() - 1000) < 50 &&
               std::llabs(preview.separate_audio_player->position() - 1000) < 50;
    }));
    // A drift of at most 250 ms is left alone; more is corrected.
    preview.separate_audio_player->setPosition(preview.player->position() + 200);
    // Setting a position takes effect later. With the video near 1000 the audio is sent to about
    // 1200, and passing 1100 shows that the move has arrived before the position is noted.
    ASSERT_TRUE(test::wait_until([&] { return preview.separate_audio_player->position() > 1100; }));
    const qint64 drifted = preview.separate_audio_player->position();
    preview._synchronize_audio();
    EXPECT_EQ(preview.separate_audio_player->position(), drifted);
    preview.separate_audio_player->setPosition(preview.player->position() + 400);
    // The same wait for the larger drift: the target is about 1400, so a position above 1300
    // cannot be the earlier 1200.
    ASSERT_TRUE(test::wait_until([&] { return preview.separate_audio_player->position() > 1300; }));
    preview._synchronize_audio();
    EXPECT_TRUE(test::wait_until([&] {
        return std::llabs(preview.separate_audio_player->position() - preview.player->position()) <= 50;
    }));

    // At the end, play starts both again from the beginning.
    preview.toggle_playback();
    // The clips last two seconds and resume near the first, so the end comes after about one more
    // second.
    ASSERT_TRUE(test::wait_until([&] { return preview.player->mediaStatus() == QMediaPlayer::EndOfMedia; }));
    EXPECT_EQ(preview.separate_audio_player->playbackState(), QMediaPlayer::StoppedState);
    preview.toggle_playback();
    ASSERT_TRUE(test::wait_until([&] { return playing(preview.player) && playing(preview.separate_audio_player); }));
    // Positions below one second show a fresh start, since both players had already gone past that
    // point before the end.
    EXPECT_LT(preview.player->position(), 1000);
    EXPECT_LT(preview.separate_audio_player->position(), 1000);
}

TEST_F(PreviewTest, PlayerErrorDisablesTheControlsUntilAnotherRecordingLoads) {
    const auto broken = dir / "broken.mp4";
    // These bytes are no video, but the file exists and is a regular file, so it gets past the
    // missing-file check and fails inside the player, which reports it later.
    test::write_file(broken, test::pattern_bytes(64 * 1024, 7));
    preview.load(broken, std::nullopt, true);
    ASSERT_TRUE(test::wait_until([&] { return preview.message->text() == MSG_PLAYBACK_FAILED; }));
    EXPECT_FALSE(preview.message->isHidden());
    EXPECT_FALSE(preview.play_button->isEnabled());
    // Unlike a missing file, a playback error leaves the video page showing, and the path stays
    // remembered. That is why the repeated load below changes nothing.
    EXPECT_EQ(preview.display->currentWidget(), preview.video);

    preview.load(broken);  // the same file does nothing until cleared
    EXPECT_FALSE(preview.play_button->isEnabled());
    EXPECT_FALSE(preview.message->isHidden());

    const auto good = media("av.mp4", test::Media::video_and_audio);
    preview.load(good);
    // A different file clears the failure at once, while the loaded text arrives only when the
    // player has read the file.
    EXPECT_TRUE(preview.play_button->isEnabled());
    EXPECT_TRUE(preview.message->isHidden());
    EXPECT_TRUE(test::wait_until([&] { return preview.message->text() == PREVIEW_LOADED_TEXT; }));
}

TEST_F(PreviewTest, ClosingReleasesTheFiles) {
    const auto video = media("av.mp4", test::Media::video_and_audio);
    preview.load(video, std::nullopt, true);
    ASSERT_TRUE(test::wait_until([&] { return playing(preview.player); }));
    preview.close();  // QWidget::close, not a preview method
    // Both sources must be emptied, because a player that keeps its source can hold the file open
    // after the widget has closed.
    EXPECT_TRUE(preview.player->source().isEmpty());
    EXPECT_TRUE(preview.separate_audio_player->source().isEmpty());
    EXPECT_FALSE(preview.path);
    EXPECT_EQ(preview.display->currentWidget(), preview.empty);
}

TEST_F(PreviewTest, MutingSilencesBothOutputs) {
    preview.mute_button->setEnabled(true);
    // One button governs the video's own sound and the separate track; if either were left out, it
    // would stay audible.
    preview.mute_button->toggle();
    EXPECT_TRUE(preview.audio->isMuted());
    EXPECT_TRUE(preview.separate_audio->isMuted());
    preview._set_muted(false);
    EXPECT_FALSE(preview.audio->isMuted());
}

// Runs in this process, which can reach no sound server (see the test main).
TEST_F(PreviewTest, PlaysOnAPcWithoutAnAudioDevice) {
    if (std::getenv("KESTROVA_TEST_PULSE")) GTEST_SKIP() << "this process has a sound server";
    ASSERT_TRUE(QMediaDevices::audioOutputs().isEmpty());
    // With no device the players are given no output at all, and the clip must still run to its
    // end without an error.
    EXPECT_EQ(preview.player->audioOutput(), nullptr);
    EXPECT_EQ(preview.separate_audio_player->audioOutput(), nullptr);
    preview.load(media("av.mp4", test::Media::video_and_audio, 1.0), std::nullopt, true);
    EXPECT_TRUE(test::wait_until([&] { return preview.player->mediaStatus() == QMediaPlayer::EndOfMedia; }));
    EXPECT_EQ(preview.player->error(), QMediaPlayer::NoError);
}

// The same test binary, run again with a private PulseAudio (null sink) as its sound server.
TEST(PreviewWithSound, AttachesItsOutputsAndPlays) {
    // The variable tells the two runs apart. Without it this process starts the sound server and
    // launches the child; with it the test goes on to the real checks, which also keeps the child
    // from launching another.
    if (!std::getenv("KESTROVA_TEST_PULSE")) {
        test::PrivatePulseAudio pulse;
        ASSERT_TRUE(pulse.running());
        // An inherited PULSE_SERVER would take precedence, so it is removed and the child finds
        // the private server through the runtime directory.
        const auto child = test::run_process(
            {"/usr/bin/env", "-u", "PULSE_SERVER", "KESTROVA_TEST_PULSE=1",
             "XDG_RUNTIME_DIR=" + pulse.runtime_directory().string(), (test::executable_directory() / "test_desktop").string(),
             "--gtest_filter=PreviewWithSound.*"});
        EXPECT_EQ(child.exit_code, 0) << child.output;
        // The exit code alone is not enough, because a filter that matches no test also ends with
        // 0.
        EXPECT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << child.output;
        return;
    }
    // From here on the code runs in the child. A missing device stops the test here, as the output
    // checks below would mean nothing without one.
    ASSERT_FALSE(QMediaDevices::audioOutputs().isEmpty());
    test::TempDir dir;
    VideoPreview preview;
    preview.show();
    EXPECT_EQ(preview.player->audioOutput(), preview.audio);
    EXPECT_EQ(preview.separate_audio_player->audioOutput(), preview.separate_audio);
    preview.load(test::make_media(dir / "av.mp4", test::Media::video_and_audio, 1.0), std::nullopt, true);
    EXPECT_TRUE(test::wait_until([&] { return preview.player->mediaStatus() == QMediaPlayer::EndOfMedia; }));
    EXPECT_EQ(preview.player->error(), QMediaPlayer::NoError);
}
