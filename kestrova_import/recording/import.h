#pragma once

// What every import path shares, whichever device it copies from: the log and the progress
// reports it gives, the result for one recording, and the library folder it copies into with
// the staging directory beside it.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "recording/recording.h"
#include "recording/staging.h"

namespace kestrova {

using Log = std::function<void(const std::string&)>;
using OnClip = std::function<void(const ClipProgress&)>;

enum class ClipResult { imported, existing, incomplete };
std::string_view to_string(ClipResult result);

// The resolved output folder and its staging directory, both created when missing.
struct OutputDirectory {
    std::filesystem::path output;
    std::filesystem::path staging;
};
// Makes `output` absolute, refuses a link anywhere on its way (RecordingFailure::storage_place),
// resolves and creates it, and creates the staging directory owner-only (StagingFailure::place).
OutputDirectory output_directory(const std::filesystem::path& output);

// Makes a user-given output path absolute (a leading ~ is the home folder), without resolving
// links. An empty path is ImportFailure; no working folder or home folder passes through as
// the operating system's error.
std::filesystem::path absolute_output_path(const std::filesystem::path& given);

}  // namespace kestrova
