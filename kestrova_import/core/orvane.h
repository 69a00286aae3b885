#pragma once

// The recording app's side of a device, over the bridge: its packages, its recordings
// directory, the four files of each recording and the one change an import makes there
// (the PC-issued identity in metadata.json).

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/adb.h"
#include "core/recording.h"

namespace kestrova::orvane {

inline constexpr std::array<std::string_view, 2> PACKAGES = {"io.kestrova.orvane.debug", "io.kestrova.orvane"};
inline constexpr Duration CHECKSUM_TIMEOUT = std::chrono::hours(1);

// The app's recordings directory on a device for one of PACKAGES.
std::string recordings_root(std::string_view package);

// Splits and checks `sha256sum` output for the requested names of one recording.
// Throws ImportFailure on any missing, repeated or foreign line.
std::map<std::string, std::string> parse_checksums(std::string_view output, std::string_view recording_path,
                                                   const std::vector<std::string>& requested);
// Parses `stat -c %s` lines for the four FILES.
std::map<std::string, std::uint64_t> parse_sizes(std::string_view output);

// `[ -d X ] && [ ! -L X ]` for every folder from the one below /sdcard (itself a link on
// Android) down to `path`, joined with &&: a folder on the way that was replaced by a link,
// or is no folder, fails the command before it reads or writes anything.
std::string directory_guard(std::string_view path);

// The one installed package of the app (`requested` alone when given, else PACKAGES).
std::string package(DeviceBridge& adb, const std::optional<std::string>& requested = std::nullopt);
// Recording names under `root`, sorted; a missing root has none, a root through a link is refused.
std::vector<std::string> clip_names(DeviceBridge& adb, const std::string& root);
// True once the app has finished writing the recording at `remote`.
bool complete(DeviceBridge& adb, const std::string& remote);
// The device's metadata.json, validated.
Json metadata(DeviceBridge& adb, const std::string& remote);
std::map<std::string, std::uint64_t> sizes(DeviceBridge& adb, const std::string& remote);
// SHA-256 of `files`, a non-empty subset of FILES (anything else is std::invalid_argument).
std::map<std::string, std::string> checksums(DeviceBridge& adb, const std::string& remote,
                                             const std::vector<std::string>& files = {FILES.begin(), FILES.end()});
// Replaces the device's metadata.json in one step.
void write_metadata(DeviceBridge& adb, const std::string& remote, const Json& metadata);

// Gives a finalised device recording its PC-issued unit id and site id once; returns the metadata after.
Json ensure_unit_id(DeviceBridge& adb, const std::string& remote, const std::string& site_id);

}  // namespace kestrova::orvane
