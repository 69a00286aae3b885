#pragma once

// What an E2 recording folder holds, what its PC copy holds, and how a recording is
// identified. The identity comes only from what the recorder wrote (serial, folder
// name, first exposure of camera 0) and the site id, so the USB import and the
// Wi-Fi receiver give one recording the same unit id on every PC.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "recording/recording.h"
#include "base/json_text.h"

namespace kestrova::e2 {

// YYYYMMDD_HHMMSS, as the recorder names its folders.
const Pattern& RECORDING_NAME();

// The 14 files of every recording folder, in the order every list, manifest and copy walks them
// (also the byte order of the paths).
inline constexpr std::array<std::string_view, 14> NATIVE_FILES = {
    "Audio/audio.mp4",        "Audio/metainfo.csv",           "Camera0/camera_params.json",
    "Camera0/metainfo.csv",   "Camera0/video.mp4",            "Camera1/camera_params.json",
    "Camera1/metainfo.csv",   "Camera1/video.mp4",            "Sensors/accel.csv",
    "Sensors/gyro.csv",       "Sensors/imu_calibration.json", "Sensors/mag.csv",
    "id.txt",                 "metainfo.json"};
// The native files followed by the PC's own metadata.json.
inline constexpr std::array<std::string_view, 15> LOCAL_FILES = {
    "Audio/audio.mp4",        "Audio/metainfo.csv",           "Camera0/camera_params.json",
    "Camera0/metainfo.csv",   "Camera0/video.mp4",            "Camera1/camera_params.json",
    "Camera1/metainfo.csv",   "Camera1/video.mp4",            "Sensors/accel.csv",
    "Sensors/gyro.csv",       "Sensors/imu_calibration.json", "Sensors/mag.csv",
    "id.txt",                 "metainfo.json",                "metadata.json"};
// The only subdirectories of a recording folder.
inline constexpr std::array<std::string_view, 4> SUBDIRECTORIES = {"Audio", "Camera0", "Camera1", "Sensors"};

inline constexpr std::string_view DEVICE_NAME = "dravo-e2";
inline constexpr std::string_view TIME_BASIS = "camera0-exposure-start-utc-ns";
inline constexpr std::string_view PREVIEW_FILE = "Camera0/video.mp4";
inline constexpr std::string_view PREVIEW_AUDIO_FILE = "Audio/audio.mp4";
inline constexpr std::size_t MAX_SERIAL_CHARACTERS = 128;

// The diagnostics tool's test recordings carry this deviceSn, which no recorder has, and are
// named 20990101_HHMMSS. They exist only while the tool runs (what a stopped run left, its next
// start removes), so the E2 sync leaves them on the card untouched.
inline constexpr std::string_view TEST_DEVICE_SERIAL = "KESTROVA-E2-DEBUGGER";
inline constexpr std::string_view TEST_NAME_PREFIX = "20990101_";

// What keeps a recording from getting its identity.
enum class IdentityFailure {
    created_at,         // the first exposure of camera 0 cannot be read
    name_mismatch,      // metainfo.json does not name this folder (or no recorder)
    name_mismatch_usb,  // the same, in the words of the USB import
    bad_site_id,        // the site id is not one (the recording layer's sentence)
};
std::string sentence(IdentityFailure code, const FailureDetails& details = {});

bool is_native_file(std::string_view path);

struct RecordingIdentity {
    std::string name;
    std::string unit_id;
    Json metadata;  // already passed validate_metadata
    bool operator==(const RecordingIdentity&) const = default;
};

// Creation time of the first exposure of camera 0 (text of Camera0/metainfo.csv), as
// YYYY-MM-DDTHH:MM:SS.mmmZ with the milliseconds truncated.
std::string created_at(std::string_view camera_metainfo);

// unit_ + site id + _ + compact creation time + _ + 8 symbols of SHA-256(serial, NUL, name).
std::string unit_id(std::string_view site_id, std::string_view timestamp, std::string_view device_sn,
                    std::string_view name);

// Milliseconds between the first and last row of Camera0/metainfo.csv; 0 when unreadable. Never fails.
std::int64_t duration_ms(std::string_view camera_metainfo);

// The identity of one recording from the recorder's metainfo.json (parsed) and its camera rows.
// `transport` names the way it came ("wifi"); the USB import names none. The source must have
// been read with json_text::parse_exact: datasetType and chunkIndex are copied as they are, and
// an integer beyond 64 bits that the plain parse made a float would be written rounded.
// A source that does not name this folder fails with `mismatch`.
RecordingIdentity identity(const Json& source, std::string_view camera_metainfo, std::string_view site_id,
                           std::string_view name, const std::optional<std::string>& transport = std::nullopt,
                           IdentityFailure mismatch = IdentityFailure::name_mismatch);

// The exact bytes of metadata.json: two-space indentation, stored order, one final line feed.
std::string metadata_bytes(const Json& metadata);

// The native digests plus metadata.json mapped to the digest of metadata_bytes(metadata).
std::map<std::string, std::string> local_expected(const std::map<std::string, std::string>& native_hashes,
                                                  const Json& metadata);

// The manifest digest of the native files of `files`: for each of them in native order the
// row path TAB size TAB sha256 LF, and the SHA-256 of those rows. The recorder sends it to
// finish a Wi-Fi transfer (all 14 files); a deletion's marker names carry it (the files the
// card holds). A path that is not native is std::invalid_argument.
std::string manifest_digest(const FileManifest& files);

// A name the diagnostics tool gives its test recordings.
bool is_test_recording_name(std::string_view name);
// True when the recorder's metainfo.json (parsed) is that of the diagnostics tool's test
// recording `name`: its deviceSn is TEST_DEVICE_SERIAL and its sessionId the name.
bool is_test_source(const Json& source, std::string_view name);
// True for the identity of a test recording of the diagnostics tool.
bool is_test_recording(const RecordingIdentity& identity);

// True when two E2 metadata objects are equal apart from `source.transport`: the USB and the
// Wi-Fi copy of one recording differ only there.
bool same_apart_from_transport(const Json& a, const Json& b);

namespace detail {

// A decimal integer: an optional minus sign and ASCII digits, within 64 bits.
std::optional<std::int64_t> decimal(std::string_view text);
// UTC time as 2026-09-10T18:58:32.079Z (milliseconds truncated).
std::string iso_utc(std::int64_t utc_micros);
// This PC's clock as UTC in whole seconds: 2026-09-10T18:58:32Z (the reports' time stamps).
std::string utc_now_seconds();

}  // namespace detail

}  // namespace kestrova::e2
