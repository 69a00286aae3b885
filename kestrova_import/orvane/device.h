#pragma once

// The recording app's side of a device, over the bridge: its packages, its recordings
// directory, the four files of each recording and the one change an import makes there
// (the PC-issued identity in metadata.json).

#include <array>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adb/adb.h"
#include "recording/recording.h"

namespace kestrova::orvane {

// What the app's side of a device fails on.
enum class DeviceFailure {
    package,          // not exactly one of the app's packages installed
    device_metadata,  // the device's metadata.json gives no size or no JSON
    data_check,       // digests or sizes the device gives that make no sense
    data_read,        // not four sizes, or an empty file
    other_site,       // a unit id issued for another site
    id_not_saved,     // the identity written to the device did not stay
};
std::string sentence(DeviceFailure code, const FailureDetails& details = {});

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

// A folder's entries, one line each. `ls -1` prints names as they are, so a name holding a
// line break reads as two entries and one with a carriage return or white space at an end
// reads as another name once lines are trimmed: such a name is printed as UNREADABLE_ENTRY
// instead, which no name can be (it holds "/").
inline constexpr std::string_view UNREADABLE_ENTRY = "KESTROVA/UNREADABLE";

struct FolderListing {
    std::vector<std::string> names;  // sorted
    int unreadable = 0;              // entries printed as UNREADABLE_ENTRY
};

// A shell command (one brace group) that prints every entry of `folder`, hidden ones
// included, that way.
std::string listing_command(const std::string& folder);
// Absent when a line is neither a name nor UNREADABLE_ENTRY (empty, holding "/") or a name
// comes twice: no device lists so.
std::optional<FolderListing> parse_listing(std::string_view output);

// The one installed package of the app (`requested` alone when given, else PACKAGES).
std::string package(DeviceBridge& adb, const std::optional<std::string>& requested = std::nullopt);
// The entries under `root` that are recording names, sorted, and how many entries could not
// be read as names (left alone); a missing root has none, a root through a link is refused.
FolderListing recordings_listing(DeviceBridge& adb, const std::string& root);
// Recording names under `root`, sorted (recordings_listing's names).
std::vector<std::string> clip_names(DeviceBridge& adb, const std::string& root);
// True once the app has finished writing the recording at `remote`.
bool complete(DeviceBridge& adb, const std::string& remote);
// The device's metadata.json, validated.
Json metadata(DeviceBridge& adb, const std::string& remote);
std::map<std::string, std::uint64_t> sizes(DeviceBridge& adb, const std::string& remote);
// SHA-256 of `files`, a non-empty subset of FILES (anything else is std::invalid_argument).
std::map<std::string, std::string> checksums(DeviceBridge& adb, const std::string& remote,
                                             const std::vector<std::string>& files = {FILES.begin(), FILES.end()});

// What the import and the sync's scan ask of a recording before a copy, answered by one
// device command in this order: complete()'s two tests, metadata() and, when asked, sizes().
struct RecordingState {
    bool complete = false;
    // metadata()'s value, absent when metadata() would have failed.
    std::optional<Json> metadata;
    // The metadata, or the failure metadata() would have raised.
    Json read_metadata() const;
    // sizes()'s answer, or its failure.
    std::map<std::string, std::uint64_t> sizes() const;

    std::exception_ptr metadata_failure;
    std::optional<std::string> sizes_answer;
};
RecordingState recording_state(DeviceBridge& adb, const std::string& remote, bool with_sizes);

// checksums() of the four FILES and then complete(), in one command, for the check after a
// copy: the device's digests and whether the app still had the recording finished after them.
struct HashedRecording {
    std::map<std::string, std::string> digests;
    bool complete = false;
};
HashedRecording checksums_and_complete(DeviceBridge& adb, const std::string& remote);

// Replaces the device's metadata.json in one step.
void write_metadata(DeviceBridge& adb, const std::string& remote, const Json& metadata);

// Gives a finalised device recording its PC-issued unit id and site id once; returns the metadata after.
Json ensure_unit_id(DeviceBridge& adb, const std::string& remote, const std::string& site_id);
// The same from `read`, the device's metadata as just read.
Json ensure_unit_id(DeviceBridge& adb, const std::string& remote, const std::string& site_id, const Json& read);

}  // namespace kestrova::orvane
