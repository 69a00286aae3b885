#pragma once

// The player in the review pane: a recording's video with its embedded audio or with a
// separate audio file that is kept in step with the video.

#include <cstdint>
#include <filesystem>
#include <optional>

#include <QString>
#include <QWidget>

class QAudioOutput;
class QLabel;
class QMediaDevices;
class QMediaPlayer;
class QPushButton;
class QSlider;
class QStackedWidget;
class QVideoWidget;

namespace kestrova {

inline constexpr const char* PREVIEW_EMPTY_TEXT = "録画を選ぶと、ここで再生できます。";
inline constexpr const char* PREVIEW_CHOOSE_TEXT = "左の一覧から録画を選んでください。";
inline constexpr const char* PREVIEW_PLAY_TEXT = "再生すると映像と音声を確認できます。";
inline constexpr const char* PREVIEW_LOADED_TEXT = "映像と音声を確認してください。";
inline constexpr const char* MSG_VIDEO_MISSING =
    "映像が見つかりません。USBケーブルをつなぎ直し、「端末を再確認」を押してください。";
inline constexpr const char* MSG_AUDIO_MISSING =
    "音声が見つかりません。USBケーブルをつなぎ直し、「端末を再確認」を押してください。";
inline constexpr const char* MSG_PLAYBACK_FAILED =
    "この録画を再生できません。端末をつなぎ直して確認してください。解決しない場合は管理者に連絡してください。";
inline constexpr const char* MSG_AUDIO_PLAYBACK_FAILED =
    "この録画の音声を再生できません。端末をつなぎ直して確認してください。解決しない場合は管理者に連絡してください。";

// A separate audio track further than this from the video is moved back to it.
inline constexpr std::int64_t AUDIO_DRIFT_LIMIT_MS = 250;

// "00:00", "59:59", "1:00:00": whole seconds, negative as zero.
QString time_text(std::int64_t milliseconds);

// Chooses Qt's ffmpeg multimedia backend unless QT_MEDIA_BACKEND names one. Call before the
// first multimedia object exists.
void select_media_backend();

class VideoPreview : public QWidget {
    Q_OBJECT
public:
    explicit VideoPreview(QWidget* parent = nullptr);
    ~VideoPreview() override;

    // Loads a video and its optional separate audio; a missing or linked file clears the
    // preview and says so in `message`. The same pair again changes nothing.
    void load(const std::filesystem::path& path, const std::optional<std::filesystem::path>& audio_path = std::nullopt,
              bool autoplay = false);
    // Unloads everything (no file stays open) and shows the placeholder.
    void clear();
    void toggle_playback();

    // Moves the separate audio to the video's position when forced or when it drifted too far.
    void _synchronize_audio(bool force = false);
    void _seek(qint64 position);
    void _set_muted(bool muted);

    std::optional<std::filesystem::path> path;
    std::optional<std::filesystem::path> audio_path;
    QMediaPlayer* player;
    QAudioOutput* audio;
    QVideoWidget* video;
    QLabel* empty;
    QLabel* message;
    QMediaPlayer* separate_audio_player;
    QAudioOutput* separate_audio;
    QStackedWidget* display;
    QPushButton* play_button;
    QSlider* timeline;
    QLabel* clock;
    QLabel* duration_label;
    QPushButton* mute_button;

protected:
    // close() is not virtual: clearing here releases the files whichever way the widget closes.
    void closeEvent(QCloseEvent* event) override;

private:
    void _enable(bool enabled);
    void _show_message(const char* text);
    void _reset_clock();
    void _attach_audio_outputs();
    void _playback_state_changed();
    void _position_changed(qint64 position);
    void _duration_changed(qint64 duration);
    void _seekable_changed(bool seekable);
    void _media_status_changed();
    void _error();
    void _separate_audio_error();

    QMediaDevices* devices_;
    // The player failed on the loaded file: its controls stay off until another load.
    bool failed_ = false;
};

}  // namespace kestrova
