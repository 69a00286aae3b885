/*
 * Plays a recording whose sound may lie in a file of its own, using one player for the video and a
 * second for that audio. The video player leads: its signals move the slider and clock, start and
 * stop the second player, and correct the audio when it drifts. load() and clear() set the pair of
 * paths that the other methods consult, an absent audio path meaning the second player is left
 * idle. A playback failure of the video is remembered until the next load or clear, and keeps the
 * controls disabled.
 */
#include "desktop/preview.h"

#include <cstdlib>

#include <QAudioDevice>
#include <QAudioOutput>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMediaDevices>
#include <QMediaPlayer>
#include <QPushButton>
#include <QSlider>
#include <QStackedWidget>
#include <QUrl>
#include <QVBoxLayout>
#include <QVideoWidget>

#include "desktop/icons.h"
#include "platform/files.h"
#include "platform/system.h"

namespace kestrova {

namespace {

// The selectors with # match the object names given to the bar and the play button in the
// constructor; renaming one there silently drops its style.
constexpr const char* PLAYBACK_BAR_STYLE =
    "QWidget#playbackBar { background: #1b1f1c; }"
    "QWidget#playbackBar QLabel { background: transparent; color: #ffffff; font-size: 12px; }"
    "QPushButton#playbackToggle { background: transparent; color: #ffffff; border: 0; padding: 0; min-height: 0;"
    " font-size: 15px; }"
    "QSlider { background: transparent; border: 0; }"
    "QSlider::groove:horizontal { height: 3px; background: #6c736c; }"
    "QSlider::sub-page:horizontal { background: #e2ead6; }"
    "QSlider::handle:horizontal { width: 10px; margin: -4px 0; background: #e2ead6; }"
    "QPushButton#playbackToggle:focus { border: 2px solid #e2ead6; }"
    "QSlider:focus { border: 1px solid #e2ead6; }";

// Tells whether a regular file is there, not whether it can be decoded; a damaged file passes here
// and fails later through the player's error signal. A file system error counts as not playable.
bool playable_file(const std::filesystem::path& path) {
    try {
        return platform::entry_info(path).kind == platform::EntryKind::regular;
    } catch (const std::system_error&) {
        return false;
    }
}

// fromStdString() reads its bytes as UTF-8, so the path is converted to that first and Japanese
// names survive. fromLocalFile() also keeps characters such as # part of the name.
QUrl file_url(const std::filesystem::path& path) {
    return QUrl::fromLocalFile(QString::fromStdString(platform::utf8_of(path)));
}

}  // namespace

// Part seconds are dropped and negative times count as 0. 65000 ms gives "01:05"; 3725000 ms is
// 3725 seconds, which reaches the hour form and gives "1:02:05".
QString time_text(std::int64_t milliseconds) {
    const std::int64_t seconds = milliseconds > 0 ? milliseconds / 1000 : 0;
    const auto two = [](std::int64_t value) { return QString::number(value).rightJustified(2, '0'); };
    if (seconds >= 3600)
        return QString::number(seconds / 3600) + ":" + two(seconds / 60 % 60) + ":" + two(seconds % 60);
    return two(seconds / 60) + ":" + two(seconds % 60);
}

// A value already in the environment wins. Call this before any Qt Multimedia object is made,
// since the backend is chosen at first use.
void select_media_backend() {
    // Qt's gstreamer backend needs plugin packages the program does not ship; ffmpeg's is
    // part of Qt Multimedia itself.
    if (qEnvironmentVariableIsEmpty("QT_MEDIA_BACKEND")) qputenv("QT_MEDIA_BACKEND", "ffmpeg");
}

VideoPreview::VideoPreview(QWidget* parent)
    : QWidget(parent),
      player(new QMediaPlayer(this)),
      audio(new QAudioOutput(this)),
      video(new QVideoWidget(this)),
      empty(new QLabel(QString::fromUtf8(PREVIEW_EMPTY_TEXT), this)),
      message(new QLabel(QString::fromUtf8(PREVIEW_CHOOSE_TEXT), this)),
      separate_audio_player(new QMediaPlayer(this)),
      separate_audio(new QAudioOutput(this)),
      display(new QStackedWidget(this)),
      play_button(new QPushButton(this)),
      timeline(new QSlider(Qt::Horizontal, this)),
      clock(new QLabel("00:00", this)),
      duration_label(new QLabel("00:00", this)),
      mute_button(new QPushButton("消音", this)),
      devices_(new QMediaDevices(this)) {
    audio->setVolume(0.7f);
    separate_audio->setVolume(1.0f);
    player->setVideoOutput(video);
    _attach_audio_outputs();
    // Plugging in or removing a device while the window is open attaches or detaches the outputs
    // again.
    connect(devices_, &QMediaDevices::audioOutputsChanged, this, &VideoPreview::_attach_audio_outputs);

    video->setMinimumSize(320, 200);
    video->setAspectRatioMode(Qt::KeepAspectRatio);
    video->setStyleSheet("background: #171916;");
    empty->setTextFormat(Qt::PlainText);
    empty->setAlignment(Qt::AlignCenter);
    empty->setStyleSheet("background: #171916; color: #ffffff;");
    display->setMinimumSize(320, 200);
    display->setStyleSheet("background: #171916;");
    // A stacked widget shows the first page added, so the placeholder is in front until load()
    // switches to the video.
    display->addWidget(empty);
    display->addWidget(video);

    message->setTextFormat(Qt::PlainText);
    message->setObjectName("muted");
    message->setWordWrap(true);
    message->hide();

    play_button->setIcon(icon("play", "#ffffff", 18));
    play_button->setObjectName("playbackToggle");
    play_button->setToolTip("再生・一時停止");
    play_button->setAccessibleName("再生・一時停止");
    play_button->setAccessibleDescription("選んだ録画を再生し、もう一度押すと一時停止します。");
    timeline->setAccessibleName("再生位置");
    timeline->setAccessibleDescription("動かすと、録画の再生位置が移ります。");
    mute_button->setAccessibleDescription("押すと録画の音声を消します。");
    play_button->setFixedWidth(30);
    timeline->setRange(0, 0);
    clock->setMinimumWidth(42);
    duration_label->setMinimumWidth(42);
    duration_label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    mute_button->setCheckable(true);
    mute_button->hide();

    auto* bar = new QWidget(this);
    bar->setObjectName("playbackBar");
    bar->setAttribute(Qt::WA_StyledBackground);
    bar->setFixedHeight(48);
    bar->setStyleSheet(PLAYBACK_BAR_STYLE);
    auto* bar_layout = new QHBoxLayout(bar);
    bar_layout->setContentsMargins(15, 0, 15, 0);
    bar_layout->setSpacing(9);
    bar_layout->addWidget(play_button);
    bar_layout->addWidget(clock);
    bar_layout->addWidget(timeline, 1);
    bar_layout->addWidget(duration_label);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(display, 1);
    layout->addWidget(bar);
    layout->addWidget(message);

    connect(play_button, &QPushButton::clicked, this, &VideoPreview::toggle_playback);
    // These two signals come from the user's dragging and not from setValue(), so the slider
    // updates made during playback do not seek the video back.
    connect(timeline, &QSlider::sliderMoved, this, [this](int value) { _seek(value); });
    connect(timeline, &QSlider::sliderReleased, this, [this] { _seek(timeline->value()); });
    connect(mute_button, &QPushButton::toggled, this, &VideoPreview::_set_muted);
    connect(player, &QMediaPlayer::positionChanged, this, &VideoPreview::_position_changed);
    connect(player, &QMediaPlayer::durationChanged, this, &VideoPreview::_duration_changed);
    connect(player, &QMediaPlayer::seekableChanged, this, &VideoPreview::_seekable_changed);
    connect(player, &QMediaPlayer::playbackStateChanged, this, &VideoPreview::_playback_state_changed);
    // The error is taken from the signal: the backend may clear error() again right after.
    connect(player, &QMediaPlayer::errorOccurred, this, [this](QMediaPlayer::Error error) {
        if (error != QMediaPlayer::NoError) _error();
    });
    connect(player, &QMediaPlayer::mediaStatusChanged, this, &VideoPreview::_media_status_changed);
    connect(separate_audio_player, &QMediaPlayer::errorOccurred, this, [this](QMediaPlayer::Error error) {
        if (error != QMediaPlayer::NoError) _separate_audio_error();
    });

    _enable(false);
}

VideoPreview::~VideoPreview() {
    // Players stop before their outputs and the video widget go.
    player->stop();
    separate_audio_player->stop();
}

void VideoPreview::_attach_audio_outputs() {
    // Qt's ffmpeg backend crashes when an output is attached while the PC has no audio device.
    const bool has_device = !QMediaDevices::audioOutputs().isEmpty();
    if (has_device) {
        // Both outputs get the same device, so the video's own sound and the separate audio are
        // heard in one place.
        const QAudioDevice device = QMediaDevices::defaultAudioOutput();
        audio->setDevice(device);
        separate_audio->setDevice(device);
    }
    // A null output detaches the player from sound.
    player->setAudioOutput(has_device ? audio : nullptr);
    separate_audio_player->setAudioOutput(has_device ? separate_audio : nullptr);
}

void VideoPreview::_enable(bool enabled) {
    play_button->setEnabled(enabled);
    mute_button->setEnabled(enabled);
    // A source often becomes seekable only after it has opened; _seekable_changed() then enables
    // the slider.
    timeline->setEnabled(enabled && player->isSeekable());
}

void VideoPreview::_show_message(const char* text) {
    message->setText(QString::fromUtf8(text));
    message->show();
}

void VideoPreview::_reset_clock() {
    timeline->setRange(0, 0);
    clock->setText("00:00");
    duration_label->setText("00:00");
}

// Both files are checked before anything else, so one that has vanished is noticed even when the
// same pair is already loaded. On a missing file the preview is emptied and playback of the
// earlier recording ends.
void VideoPreview::load(const std::filesystem::path& video_path, const std::optional<std::filesystem::path>& audio_file,
                        bool autoplay) {
    if (!playable_file(video_path)) {
        // clear() hides the message line, so it has to run before the message is shown.
        clear();
        _show_message(MSG_VIDEO_MISSING);
        return;
    }
    if (audio_file && !playable_file(*audio_file)) {
        clear();
        _show_message(MSG_AUDIO_MISSING);
        return;
    }
    // The same pair keeps its position and playing state. This holds after a failed open too: its
    // message stays, and a new attempt needs clear() first.
    if (path == video_path && audio_path == audio_file) return;

    player->stop();
    separate_audio_player->stop();
    // Reset before setSource(), which may call _error() at once; resetting it afterwards would
    // wipe out that failure. The message is hidden before setSource() for the same reason.
    failed_ = false;
    path = video_path;
    audio_path = audio_file;
    display->setCurrentWidget(video);
    message->setText(QString::fromUtf8(PREVIEW_PLAY_TEXT));
    message->hide();
    _reset_clock();
    player->setSource(file_url(video_path));
    // An empty URL unloads the audio of the previous recording when this one has none.
    separate_audio_player->setSource(audio_file ? file_url(*audio_file) : QUrl());
    // Opening may already have failed inside setSource.
    _enable(!failed_);
    // The separate audio is not started here: the change to the playing state does it in
    // _playback_state_changed().
    if (autoplay && !failed_) player->play();
}

// Emptying the sources makes the players let go of their files, which the window counts on when
// the session asks for a video's release. The paths go as well, so a later load() of the same
// files opens them anew.
void VideoPreview::clear() {
    player->stop();
    separate_audio_player->stop();
    player->setSource(QUrl());
    separate_audio_player->setSource(QUrl());
    path.reset();
    audio_path.reset();
    failed_ = false;
    display->setCurrentWidget(empty);
    _reset_clock();
    message->setText(QString::fromUtf8(PREVIEW_CHOOSE_TEXT));
    message->hide();
    _enable(false);
}

void VideoPreview::toggle_playback() {
    if (!path) return;
    if (player->playbackState() == QMediaPlayer::PlayingState) {
        player->pause();
        separate_audio_player->pause();
        return;
    }
    // At the end of the media the player is stopped, not playing, so a press gets past the pause
    // branch and rewinds both players before starting.
    if (player->mediaStatus() == QMediaPlayer::EndOfMedia) {
        player->setPosition(0);
        if (audio_path) separate_audio_player->setPosition(0);
    }
    player->play();
    if (audio_path) separate_audio_player->play();
}

// The video's position is the reference and the audio is moved to it, never the reverse. With the
// video at 5000 ms and the audio at 5400 ms the gap is 400 ms, corrected if that exceeds the limit
// or force is set. The limit spares the sound a jump at each small difference.
void VideoPreview::_synchronize_audio(bool force) {
    if (!audio_path) return;
    const qint64 video_position = player->position();
    if (force || std::llabs(separate_audio_player->position() - video_position) > AUDIO_DRIFT_LIMIT_MS)
        separate_audio_player->setPosition(video_position);
}

void VideoPreview::_seek(qint64 position) {
    player->setPosition(position);
    if (audio_path) separate_audio_player->setPosition(position);
}

// Both outputs are muted, since either one may carry the sound.
void VideoPreview::_set_muted(bool muted) {
    audio->setMuted(muted);
    separate_audio->setMuted(muted);
}

// The second player follows whatever changed the first, be it a button, autoplay or the end of the
// video. On starting, the audio is aligned regardless of the drift limit.
void VideoPreview::_playback_state_changed() {
    const auto state = player->playbackState();
    if (audio_path) {
        if (state == QMediaPlayer::PlayingState) {
            _synchronize_audio(true);
            separate_audio_player->play();
        } else if (state == QMediaPlayer::PausedState) {
            separate_audio_player->pause();
        } else {
            separate_audio_player->stop();
        }
    }
    play_button->setIcon(icon(state == QMediaPlayer::PlayingState ? "pause" : "play", "#ffffff", 18));
}

void VideoPreview::_position_changed(qint64 position) {
    _synchronize_audio(false);
    // While the user holds the handle, playback must not pull it away; the clock goes on showing
    // the playing position.
    if (!timeline->isSliderDown()) timeline->setValue(static_cast<int>(position));
    clock->setText(time_text(position));
    duration_label->setText(time_text(player->duration()));
}

void VideoPreview::_duration_changed(qint64 duration) {
    // The slider works in int milliseconds, enough for about 24 days of video. An unknown or
    // negative duration gives an empty range.
    timeline->setRange(0, static_cast<int>(duration > 0 ? duration : 0));
    // A position set while the range was still 0 to 0 was clamped to 0, so slider and labels are
    // refreshed now that the range is right.
    _position_changed(player->position());
}

void VideoPreview::_seekable_changed(bool seekable) {
    // Seekability can also change while a source is being removed or after a failure, so the
    // signal alone must not enable the slider.
    timeline->setEnabled(path.has_value() && seekable && !failed_);
}

void VideoPreview::_media_status_changed() {
    // This changes the text without showing the label; _show_message() is what makes it visible.
    if (player->mediaStatus() == QMediaPlayer::LoadedMedia) message->setText(QString::fromUtf8(PREVIEW_LOADED_TEXT));
}

void VideoPreview::_error() {
    // The flag lets load() see a failure raised inside setSource(), and keeps _seekable_changed()
    // from enabling the slider again.
    failed_ = true;
    _show_message(MSG_PLAYBACK_FAILED);
    _enable(false);
}

// The video stays usable when its separate audio fails: a message appears, but failed_ and the
// controls are left alone. Without an audio path the error concerns no loaded file and is dropped.
void VideoPreview::_separate_audio_error() {
    if (!audio_path) return;
    _show_message(MSG_AUDIO_PLAYBACK_FAILED);
}

void VideoPreview::closeEvent(QCloseEvent* event) {
    clear();
    QWidget::closeEvent(event);
}

}  // namespace kestrova
