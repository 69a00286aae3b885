/*
 * Makes recordings that really play and a controlled environment for the desktop tests.
 * write_playable_recording lays out a folder through write_recording and then copies in media that
 * ffmpeg generated earlier in the same process. PrivatePulseAudio keeps a sound daemon running in
 * a folder of its own for as long as the object lives. prepare_desktop_test_process must run
 * before the application object is created, because Qt picks its platform at that moment.
 */
#include "desktop_support.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>


#include <unistd.h>

#include "desktop/preview.h"
#include "test_support.h"

namespace kestrova::test {

namespace {

// Created on the first call and shared by the whole process, so the cached files stay valid
// between tests.
fs::path media_cache() {
    static TempDir cache;
    return cache.path();
}

fs::path cached_media(Media kind) {
    const char* name = kind == Media::video_and_audio ? "av.mp4" : kind == Media::video_only ? "v.mp4" : "a.m4a";
    const fs::path path = media_cache() / name;
    // Existence is the only test for reuse, so the name must differ for each kind; ffmpeg then
    // runs once per kind.
    if (!fs::exists(path)) make_media(path, kind, 3.0);
    return path;
}

}  // namespace

// ffmpeg applies options to the next file named, so the inputs come first and the codecs stand
// just before the output path. The two generated sources have no end of their own; -t is what
// makes the run finish.
fs::path make_media(const fs::path& path, Media kind, double seconds) {
    const std::string duration = std::to_string(seconds);
    std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y"};
    if (kind != Media::audio_only)
        argv.insert(argv.end(), {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=30"});
    if (kind != Media::video_only)
        argv.insert(argv.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"});
    argv.insert(argv.end(), {"-t", duration});
    if (kind != Media::audio_only) argv.insert(argv.end(), {"-c:v", "libx264", "-pix_fmt", "yuv420p"});
    if (kind != Media::video_only) argv.insert(argv.end(), {"-c:a", "aac"});
    argv.push_back(path.string());
    const auto result = run_process(argv);
    if (result.exit_code != 0) throw std::runtime_error("ffmpeg failed: " + result.output);
    return path;
}

fs::path write_playable_recording(const fs::path& root, const std::string& unit_id, const std::string& created_at,
                                  bool separate_audio) {
    Json metadata = orvane_metadata(unit_id);
    metadata["created_at"] = created_at;
    if (separate_audio) {
        // Recordings with a separate audio track come from the E2.
        metadata["schema"] = "kestrova.e2.raw.v1";
        metadata["files"] = Json::array({"rgb.mp4", "audio.m4a", "frames.jsonl", "imu.jsonl", "metadata.json"});
        metadata["preview_audio_file"] = "audio.m4a";
    }
    const fs::path dir = write_recording(root, unit_id, metadata);
    // Replaces an rgb.mp4 that write_recording may have left; without the option the copy would
    // throw.
    fs::copy_file(cached_media(separate_audio ? Media::video_only : Media::video_and_audio), dir / "rgb.mp4",
                  fs::copy_options::overwrite_existing);
    if (separate_audio)
        fs::copy_file(cached_media(Media::audio_only), dir / "audio.m4a", fs::copy_options::overwrite_existing);
    return dir;
}

// The process id keeps parallel test processes apart. Two of these objects in one process would
// share the folder.
PrivatePulseAudio::PrivatePulseAudio() : runtime_(fs::temp_directory_path() / ("kestrova-pulse-" + std::to_string(::getpid()))) {
    fs::create_directories(runtime_);
    fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
    ChildOptions options;
    options.environment = std::vector<std::string>{"XDG_RUNTIME_DIR=" + runtime_.string(), "HOME=" + runtime_.string(),
                                                   "PATH=/usr/bin:/bin"};
    // Its log goes to a file: a pipe nobody reads would stall it once full.
    options.output_file = runtime_ / "pulseaudio.log";
    daemon_.emplace(std::vector<std::string>{"pulseaudio", "-n", "--exit-idle-time=-1", "--load=module-null-sink",
                                             "--load=module-native-protocol-unix", "--daemonize=no",
                                             "--log-target=stderr"},
                    std::move(options));
    // Ready once its socket exists.
    const auto socket = runtime_ / "pulse" / "native";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (daemon_->running() && !fs::exists(socket) && std::chrono::steady_clock::now() < deadline) {
        // Serves as the 25 ms pause between looks and ends the loop early if the daemon exits.
        if (daemon_->wait(std::chrono::milliseconds(25))) break;
    }
    // A daemon without a socket is of no use, so it is ended here and running() reports false; the
    // constructor does not throw for it.
    if (!fs::exists(socket)) stop();
}

PrivatePulseAudio::~PrivatePulseAudio() {
    stop();
    // Errors are dropped because a destructor must not throw.
    std::error_code ignored;
    fs::remove_all(runtime_, ignored);
}

bool PrivatePulseAudio::running() const { return daemon_ && daemon_->running(); }

// Resetting daemon_ makes a second call harmless, which the destructor relies on after a failed
// start.
void PrivatePulseAudio::stop() {
    if (!daemon_) return;
    daemon_->signal(SIGTERM);
    daemon_->finish(std::chrono::seconds(5));
    daemon_.reset();
}

void prepare_desktop_test_process() {
    use_test_time_zone();
    if (std::getenv("KESTROVA_TEST_PULSE") == nullptr) ::setenv("PULSE_SERVER", "unix:/nonexistent/kestrova-no-sound", 1);
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    select_media_backend();
}

}  // namespace kestrova::test
