// --check-media: proves on this PC that the packaged multimedia backend decodes both the video
// and the audio of a local file through the same preview widget the desktop uses, and prints
// one JSON report with what the multimedia stack said while it ran.

#include "app/media_check.h"

#include <chrono>
#include <cmath>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <QAudioBuffer>
#include <QAudioDecoder>
#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioOutput>
#include <QGuiApplication>
#include <QLabel>
#include <QLoggingCategory>
#include <QMediaDevices>
#include <QMediaPlayer>
#include <QMetaEnum>
#include <QTimer>
#include <QUrl>
#include <QVideoFrame>
#include <QVideoSink>
#include <QVideoWidget>

#include "base/command_line.h"
#include "base/json_text.h"
#include "desktop/application.h"
#include "desktop/preview.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/system.h"

namespace kestrova {

namespace {

constexpr const char* MSG_FILE_UNAVAILABLE = "The selected local media file is unavailable.";
constexpr const char* MSG_BACKEND_UNAVAILABLE = "The multimedia backend is unavailable.";
constexpr const char* MSG_DEADLINE = "No decoded video frame and audio buffer within 15 seconds";
// Counted from the start of playback, not from the start of the process. MSG_DEADLINE spells the
// limit out as 15 seconds, so the two must change together.
constexpr int DEADLINE_MS = 15000;
// With LATEST_MESSAGES this bounds the log to 200 entries. Of 500 messages, numbers 1 to 40 and
// 341 to 500 are kept, and the ones between are dropped without a mark.
constexpr std::size_t FIRST_MESSAGES = 40;
constexpr std::size_t LATEST_MESSAGES = 160;
constexpr std::size_t MAX_TRANSITIONS = 80;
// Counted in UTF-16 units, because the cut is made on the QString; the UTF-8 text in the report
// can take more bytes.
constexpr qsizetype MESSAGE_TEXT_LIMIT = 4000;

using Clock = std::chrono::steady_clock;

// Rounds to whole milliseconds: 1.23456 s is scaled to 1234.56, rounded to 1235 and returned as
// 1.235. The steady clock keeps a change of the system time out of the result.
double seconds_since(Clock::time_point start) {
    return std::round(std::chrono::duration<double>(Clock::now() - start).count() * 1000.0) / 1000.0;
}

// Prints a progress line on Windows and flushes it at once, so a process that dies still shows the
// last stage it reached. These lines come before the report on the same stream. The time is the
// steady clock's own, so just the difference between two lines has a meaning.
void stage(const char* name) {
    if (!platform::windows()) return;
    const double at = std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
    std::cout << json_text::one_line(Json{{"stage", name}, {"at", at}}) << std::endl;
}

// Works for enums known to Qt's meta-object system. A value without a key is returned as its
// number, so 7 would become "7" instead of a null pointer reaching std::string.
template <class Enum>
std::string enum_name(Enum value) {
    const char* key = QMetaEnum::fromType<Enum>().valueToKey(static_cast<int>(value));
    return key ? key : std::to_string(static_cast<int>(value));
}

const char* message_kind(QtMsgType type) {
    switch (type) {
        case QtDebugMsg: return "QtDebugMsg";
        case QtInfoMsg: return "QtInfoMsg";
        case QtWarningMsg: return "QtWarningMsg";
        case QtCriticalMsg: return "QtCriticalMsg";
        case QtFatalMsg: return "QtFatalMsg";
    }
    return "QtDebugMsg";
}

// Qt's messages while the check runs; the handler is called on backend threads too.
class MessageLog {
public:
    // The handler is installed with the mutex held, so a message arriving at once from another
    // thread waits until the lists are empty and previous_ is stored.
    void begin() {
        std::lock_guard lock(mutex_);
        start_ = Clock::now();
        first_.clear();
        latest_.clear();
        previous_ = qInstallMessageHandler(&MessageLog::handle);
    }
    // Puts back the handler that begin() replaced. The collected entries stay readable afterwards.
    void end() { qInstallMessageHandler(previous_); }
    Clock::time_point start() const { return start_; }

    // Copies under the lock, since other threads may still be adding entries. The first messages
    // followed by the latest ones give the order in which they were recorded.
    Json entries() const {
        std::lock_guard lock(mutex_);
        Json list = Json::array();
        for (const auto& entry : first_) list.push_back(entry);
        for (const auto& entry : latest_) list.push_back(entry);
        return list;
    }

    // Qt takes a plain function as its handler, with no object attached, so handle() finds the log
    // through this single instance.
    static MessageLog& instance() {
        static MessageLog log;
        return log;
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& text) {
        MessageLog& log = instance();
        {
            std::lock_guard lock(log.mutex_);
            Json entry{{"at_seconds", seconds_since(log.start_)},
                       {"kind", message_kind(type)},
                       {"category", context.category ? context.category : ""},
                       {"text", text.left(MESSAGE_TEXT_LIMIT).toStdString()}};
            if (log.first_.size() < FIRST_MESSAGES) {
                log.first_.push_back(std::move(entry));
            } else {
                // Appending first and trimming after lets the deque hold 161 entries for a moment;
                // the oldest one then goes.
                log.latest_.push_back(std::move(entry));
                if (log.latest_.size() > LATEST_MESSAGES) log.latest_.pop_front();
            }
        }
        // Qt ends the process after a fatal message, so the report would never show it; the
        // earlier handler gets it instead. Other messages stay in the log and are not passed on.
        // The lock is released by now, so the other handler does not run under it.
        if (type == QtFatalMsg && log.previous_) log.previous_(type, context, text);
    }

    mutable std::mutex mutex_;
    Clock::time_point start_ = Clock::now();
    std::vector<Json> first_;
    std::deque<Json> latest_;
    QtMessageHandler previous_ = nullptr;
};

// An unset variable is reported as null and one set to nothing as "", so the two cases can be told
// apart in the report.
Json environment_values() {
    Json values = Json::object();
    for (const char* name : {"QT_MEDIA_BACKEND", "QT_QPA_PLATFORM", "QT_FFMPEG_DECODING_HW_DEVICE_TYPES",
                             "QT_DISABLE_HW_TEXTURES_CONVERSION", "QSG_RHI_BACKEND"}) {
        if (qEnvironmentVariableIsSet(name))
            values[name] = qEnvironmentVariable(name).toStdString();
        else
            values[name] = nullptr;
    }
    return values;
}

// Reads the live player and label, so it has to run while the preview exists, and before it is
// cleared if the report is to show the state at the outcome.
Json player_state(const VideoPreview& preview) {
    const QMediaPlayer& player = *preview.player;
    return Json{{"available", player.isAvailable()},
                {"error", enum_name(player.error())},
                {"error_string", player.errorString().toStdString()},
                {"media_status", enum_name(player.mediaStatus())},
                {"playback_state", enum_name(player.playbackState())},
                {"duration_ms", player.duration()},
                {"position_ms", player.position()},
                {"buffer_progress", player.bufferProgress()},
                {"has_audio", player.hasAudio()},
                {"has_video", player.hasVideo()},
                {"source", player.source().toString().toStdString()},
                {"preview_message", preview.message->text().toStdString()}};
}

// A path that cannot be inspected counts as not regular, so the caller has one case to report
// instead of an exception to handle.
bool regular_file(const std::filesystem::path& path) {
    try {
        return platform::entry_info(path).kind == platform::EntryKind::regular;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace

// Plays the file in a preview, counts decoded video frames and audio buffers, and lets finish()
// record one outcome and stop the event loop. The report is put together after the preview is
// gone. Once the arguments are parsed, the result is 0 when at least one valid frame and one
// non-empty buffer arrived, and 1 otherwise.
int media_check_main(const std::vector<std::string>& args) {
    CLI::App cli{"このPCのマルチメディア機能で、動画ファイルの映像と音声を再生できるか確認します。",
                 "kestrova-importer --check-media"};
    std::string file;
    cli.add_option("path", file, "確認する動画ファイル（映像と音声が1つのファイルに入ったもの）")->required();
    if (auto ended = parse_mode_arguments(cli, args)) return *ended;

    stage("start");
    const std::filesystem::path path = platform::expand_home(file);
    if (!regular_file(path)) {
        std::cout << json_text::one_line(Json{{"ok", false}, {"error", MSG_FILE_UNAVAILABLE}}) << std::endl;
        return 1;
    }
    // The overload with an error code does not throw: a size that cannot be read is reported as 0
    // and does not fail the check.
    std::error_code size_error;
    const auto file_bytes = std::filesystem::file_size(path, size_error);

    // Both variables have to be set before Qt loads the plugins they concern. A value already
    // present in the environment is kept.
    if (!qEnvironmentVariableIsSet("QT_DEBUG_PLUGINS")) qputenv("QT_DEBUG_PLUGINS", "1");
    if (!qEnvironmentVariableIsSet("QT_FFMPEG_DEBUG")) qputenv("QT_FFMPEG_DEBUG", "1");
    select_media_backend();
    QLoggingCategory::setFilterRules("qt.multimedia.*=true\nqt.core.plugin.*=true");
    MessageLog& messages = MessageLog::instance();
    // Recording begins before the application is created, so messages from its start-up and plugin
    // loading are in the report too.
    messages.begin();
    const Clock::time_point start = messages.start();

    // Declared outside the block below, so an application held here outlives the preview and is
    // still there for the device and platform queries of the report.
    std::unique_ptr<QApplication> owner;
    QApplication& app = application(owner);
    stage("application");

    // The callbacks below change these locals by reference. They are declared before the preview
    // so that they outlive it and its connections.
    int video_frames = 0;
    int audio_buffers = 0;
    // Set once an end is scheduled, while exit_code is set when finish() runs. Frames arriving
    // between the two are still counted, so the totals may exceed 1.
    bool ending = false;
    std::optional<int> exit_code;
    std::string error;
    // Remains null in the report when the window is closed by hand, because finish() has not run
    // then.
    Json state = nullptr;
    Json transitions = Json::array();
    {
        // The block ends the preview, together with the decoder and the deadline timer it owns,
        // before the report is built.
        VideoPreview preview;
        stage("preview");
        preview.resize(640, 430);
        preview.setWindowTitle("Kestrova media check");
        // Silences playback without affecting the count, which comes from the separate decoder.
        preview.audio->setMuted(true);
        // Qt 6.4 has no audio buffer output: a decoder on the same file stands in for it. The
        // explicit format is what gstreamer needs; ffmpeg takes it as well.
        auto* decoder = new QAudioDecoder(&preview);
        QAudioFormat format;
        format.setSampleRate(48000);
        format.setChannelCount(2);
        format.setSampleFormat(QAudioFormat::Int16);
        decoder->setAudioFormat(format);
        decoder->setSource(QUrl::fromLocalFile(QString::fromStdString(platform::utf8_of(path))));

        // The first call wins: success, a player error and the deadline can compete, and a later
        // call returns at once. The state is read before the decoder is stopped and the preview
        // cleared, so it describes the moment of the outcome. The stage lines around each step
        // show which one hangs or crashes.
        auto finish = [&](int code, const std::string& text) {
            if (exit_code) return;
            exit_code = code;
            error = text;
            state = player_state(preview);
            stage("finish-before-clear");
            decoder->stop();
            preview.clear();
            stage("finish-after-clear");
            preview.close();
            stage("finish-after-close");
            app.exit(code);
        };
        // Called after each counted frame or buffer. With 12 frames and the first buffer it
        // schedules the end; frame 13 finds ending set and schedules nothing more.
        auto counted = [&] {
            if (video_frames > 0 && audio_buffers > 0 && !ending) {
                ending = true;
                // Never end inside a multimedia signal.
                QTimer::singleShot(0, &preview, [&] { finish(0, ""); });
            }
        };
        // Times count from the same start as the entries of the message log, so the two lists can
        // be compared directly. Once 80 transitions are stored, later ones are dropped.
        auto transition = [&](const char* event, Json value) {
            if (transitions.size() < MAX_TRANSITIONS)
                transitions.push_back(Json{{"at_seconds", seconds_since(start)}, {"event", event}, {"value", value}});
        };

        // Frames arrive on a backend thread; the preview as context queues them to this one.
        QObject::connect(preview.video->videoSink(), &QVideoSink::videoFrameChanged, &preview,
                         [&](const QVideoFrame& frame) {
                             // Frames still queued when the outcome is set are ignored, so the
                             // totals no longer move.
                             if (!frame.isValid() || exit_code) return;
                             if (++video_frames == 1) {
                                 stage("video-frame");
                                 // The decoder waits for the first video frame, so audio_buffers
                                 // stays 0 until then. A file that yields no frame therefore ends
                                 // through the deadline or a player error, even if it has sound.
                                 decoder->start();
                             }
                             counted();
                         });
        QObject::connect(decoder, &QAudioDecoder::bufferReady, &preview, [&] {
            // Read before the checks, so the waiting buffer is taken from the decoder even when it
            // is then ignored.
            const QAudioBuffer buffer = decoder->read();
            if (!buffer.isValid() || buffer.byteCount() <= 0 || exit_code) return;
            if (++audio_buffers == 1) stage("audio-buffer");
            counted();
        });
        QObject::connect(preview.player, &QMediaPlayer::errorOccurred, &preview,
                         [&](QMediaPlayer::Error player_error, const QString& text) {
                             // An error that arrives after an end has been scheduled does not
                             // replace that outcome.
                             if (player_error == QMediaPlayer::NoError || ending) return;
                             // Clearing the player inside its own error signal crashes the ffmpeg
                             // backend: end one turn later, with the text of this error.
                             ending = true;
                             // The text is copied into the callback because the signal's argument
                             // may be gone by the time the timer fires.
                             QTimer::singleShot(0, &preview, [&finish, message = text.toStdString()] { finish(1, message); });
                         });
        QObject::connect(preview.player, &QMediaPlayer::mediaStatusChanged, &preview,
                         [&](QMediaPlayer::MediaStatus status) { transition("media_status", enum_name(status)); });
        QObject::connect(preview.player, &QMediaPlayer::playbackStateChanged, &preview,
                         [&](QMediaPlayer::PlaybackState playback) { transition("playback_state", enum_name(playback)); });
        QObject::connect(preview.player, &QMediaPlayer::durationChanged, &preview,
                         [&](qint64 duration) { transition("duration_ms", duration); });

        // Only set up here; it is started right before playback, so the time spent loading does
        // not use up the limit.
        auto* deadline = new QTimer(&preview);
        deadline->setSingleShot(true);
        deadline->setTimerType(Qt::PreciseTimer);
        QObject::connect(deadline, &QTimer::timeout, &preview, [&] { finish(1, MSG_DEADLINE); });

        preview.show();
        stage("before-load");
        preview.load(std::filesystem::canonical(path), std::nullopt, false);
        stage("after-load");
        // Queued to run inside app.exec(): finish() calls app.exit(), which has no effect on an
        // event loop that has not started, so a direct call here could leave the loop running.
        QTimer::singleShot(0, &preview, [&] {
            QMediaPlayer& player = *preview.player;
            // A player that is already unusable ends the check at once instead of waiting for the
            // deadline. The fixed sentence stands in when the player gives no text.
            if (!player.isAvailable() || player.error() != QMediaPlayer::NoError) {
                const std::string text = player.errorString().toStdString();
                finish(1, text.empty() ? MSG_BACKEND_UNAVAILABLE : text);
                return;
            }
            deadline->start(DEADLINE_MS);
            stage("before-playback");
            preview.toggle_playback();
            stage("after-playback");
        });
        app.exec();
        stage("after-event-loop");
    }

    // For information: the exit code does not depend on this list, so an empty one does not by
    // itself fail the check.
    Json devices = Json::array();
    for (const QAudioDevice& device : QMediaDevices::audioOutputs()) devices.push_back(device.description().toStdString());
    Json diagnostic{{"qt_version", qVersion()},
                    {"platform", QGuiApplication::platformName().toStdString()},
                    {"audio_output_devices", devices},
                    {"file_bytes", size_error ? 0 : file_bytes},
                    {"state", state},
                    {"transitions", transitions},
                    {"qt_messages", messages.entries()},
                    {"environment", environment_values()}};
    // Debug output is switched off before the earlier handler returns, so that tearing down the
    // application after the report does not send these debug lines through it.
    QLoggingCategory::setFilterRules(
        "qt.multimedia.*.debug=false\nqt.core.plugin.*.debug=false\nqt.core.library.debug=false");
    messages.end();
    // Closing the window by hand ends the loop without an outcome: that is a failed check,
    // whatever Qt's loop returned.
    const int code = exit_code.value_or(1);
    // When standard output has already failed, the report is skipped and the outcome shows in the
    // exit code alone.
    if (std::cout.good())
        std::cout << json_text::one_line(Json{{"video_frames", video_frames},
                                              {"audio_buffers", audio_buffers},
                                              {"ok", code == 0},
                                              {"error", error},
                                              {"diagnostic", diagnostic}})
                  << std::endl;
    return code;
}

}  // namespace kestrova
