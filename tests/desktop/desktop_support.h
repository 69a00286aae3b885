#pragma once

// What the desktop tests share: media made by ffmpeg, recording folders that play, a private
// PulseAudio with a null sink; and, from the session's tests, waiting on the event loop with a
// deadline.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/json_text.h"
#include "child_process.h"
#include "session_support.h"

namespace kestrova::test {

namespace fs = std::filesystem;

enum class Media { video_and_audio, video_only, audio_only };

// A small H.264/AAC file (or an AAC-only .m4a) of `seconds`, made by ffmpeg.
fs::path make_media(const fs::path& path, Media kind, double seconds = 2.0);

// A recording folder `root / unit_id` that reads as a library entry, with a real video
// (and a separate audio file when `separate_audio`) made once per test run and copied.
fs::path write_playable_recording(const fs::path& root, const std::string& unit_id, const std::string& created_at,
                                  bool separate_audio = false);

// What every desktop test process sets before its application object: a fixed time zone, no
// sound server of the PC (unless KESTROVA_TEST_PULSE), the offscreen platform unless another is
// asked for, and the program's own multimedia backend.
void prepare_desktop_test_process();

// A private PulseAudio daemon with a null sink in its own runtime folder, ended with this
// object. A child process reaches it through XDG_RUNTIME_DIR=runtime_directory().
class PrivatePulseAudio {
public:
    PrivatePulseAudio();
    ~PrivatePulseAudio();
    PrivatePulseAudio(const PrivatePulseAudio&) = delete;
    PrivatePulseAudio& operator=(const PrivatePulseAudio&) = delete;
    const fs::path& runtime_directory() const { return runtime_; }
    bool running() const;

private:
    void stop();

    fs::path runtime_;
    std::optional<ChildProcess> daemon_;
};

}  // namespace kestrova::test
