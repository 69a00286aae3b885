#pragma once

// The desktop's read-only view of the recording folders on this PC, and the two
// places the rest of the program builds on: the settings directory and the
// per-site folder of preview copies.

#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/folders.h"
#include "recording/recording.h"
#include "recording/recording_folder.h"

namespace kestrova {

// A library folder name must match this whole: the unit-id pattern.
const Pattern& LOCAL_CLIP();

inline constexpr const char* NO_SHOOTING_TIME_TEXT = "撮影日時を確認できません";

struct Recording {
    std::filesystem::path path;
    std::string unit_id;
    std::string created_text;   // local time "%Y/%m/%d %H:%M:%S", or NO_SHOOTING_TIME_TEXT
    std::string sort_key;
    std::string duration_text;  // H:MM:SS
    std::filesystem::path preview_path;
    std::optional<std::filesystem::path> preview_audio_path;

    bool operator==(const Recording&) const = default;
};

// The per-user settings directory is a platform rule; kept here under its old name.
using platform::settings_directory;
// `site.json` in the settings directory. Creates nothing.
std::filesystem::path settings_path();

// base / site id / recordings, created when missing. Base defaults to `data` in the
// settings directory. Throws ImportFailure.
std::filesystem::path recordings_directory(std::string_view site_id,
                                           const std::optional<std::filesystem::path>& base = std::nullopt);

// The display record of a loaded folder.
Recording describe_recording(const RecordingFolder& folder);

// Reads one recording folder for display. Throws ImportFailure; operating-system
// errors while reading pass through as std::system_error.
Recording read_recording(const std::filesystem::path& directory);

// Every readable recording directly under `root`, ordered by (sort key, unit id).
// Damaged folders are left out; never fails.
std::vector<Recording> scan_recordings(const std::optional<std::filesystem::path>& root);

}  // namespace kestrova
