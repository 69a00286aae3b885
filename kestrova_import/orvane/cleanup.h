#pragma once

// Retiring recording-app recordings from the device, in three situations only: Drive was
// shown by a fresh listing to hold exactly the device's bytes (cleanup), the user rejected
// a recording whose device files still equal the reviewed PC copy (discard), or the user
// rejected an incomplete capture (problem discard). Each first renames the folder to a
// hidden marker that records the decision and what it was based on (the Drive manifest, or
// the device snapshot the user's decision saw), so any PC can finish an interrupted deletion
// from the marker alone; every file goes only while its stat signature is the one observed.
// A marker whose folder no longer holds what it records hands the recording back under its
// own name instead of finishing.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "adb/adb.h"
#include "recording/import.h"
#include "recording/drive_recording.h"
#include "recording/recording.h"

namespace kestrova::orvane {

// Capture diagnostics the app may leave beside the four files; never uploaded, removed only
// once the four files have been verified.
inline constexpr std::array<std::string_view, 8> AUXILIARY_FILES = {
    "camera_frames.raw.jsonl", "sync_report.json", "content_hash.txt", "camera_capture_failures.txt",
    "camera_index.bin",        "video_index.bin",  "accelerometer_index.bin", "gyroscope_index.bin"};
// FILES and AUXILIARY_FILES: a folder holding any other name is never deleted by cleanup or discard.
const std::set<std::string>& KNOWN_FILES();
// KNOWN_FILES, failure.json and the partial names a rejected incomplete capture may hold.
const std::set<std::string>& PROBLEM_FILES();

inline constexpr std::string_view PENDING_PREFIX = ".kestrova-cleanup-";
inline constexpr std::string_view DISCARD_PREFIX = ".kestrova-discard-";
inline constexpr std::string_view PROBLEM_DISCARD_PREFIX = ".kestrova-discard-problem-";
inline constexpr std::size_t MARKER_NAME_LIMIT = 255;
inline constexpr std::string_view STAT_FORMAT = "%s|%d|%i|%y|%z";
inline constexpr Duration SYNC_TIMEOUT = std::chrono::seconds(120);

// Marker names: recording name, unit id, and the digest of the Drive manifest (cleanup) or
// of the snapshot verified when the user decided (discards).
const Pattern& PENDING_NAME();
const Pattern& DISCARD_NAME();
const Pattern& PROBLEM_DISCARD_NAME();
// Discard markers of earlier versions, which record no snapshot: never finished, since
// nothing tells what the decision saw; they are handed back.
const Pattern& OLD_DISCARD_NAME();
const Pattern& OLD_PROBLEM_DISCARD_NAME();

// What a cleanup or discard on the device fails on; the device keeps its data in every case.
enum class CleanupFailure {
    changed,        // the recording changed while it was checked
    invalid,        // the device's folders or answers leave no safe way to delete
    drive_changed,  // the Drive record cannot be confirmed; connecting again may settle it
    cancelled,      // a cancel from any source, in the cleanup's own words
    not_pinned,     // the bridge is not pinned to one device
    // A cleanup marker whose Drive record is gone, or no longer holds what is left on the
    // device: connecting again cannot help, someone has to look at Drive.
    drive_record_replaced,
    // A rejected problem capture that turned out finished after all (the app was still writing
    // it when it was shown incomplete): it is no problem any more and may be the only copy.
    problem_gone,
    // The device holds other bytes than the Drive record a retirement is bound to, and that
    // record stayed the same meanwhile: they may exist nowhere else, and connecting again
    // changes nothing.
    device_differs_from_drive,
};
std::string sentence(CleanupFailure code, const FailureDetails& details = {});

// Logged once a recording is retired.
inline constexpr const char* MSG_CLEANED = "Driveへの保存を確認し、端末から録画を削除しました。";

// One pending cleanup found on the device.
struct PendingClip {
    std::string name;           // the marker folder
    std::string original_name;  // the recording name
    std::string unit_id;
    std::string manifest_digest;
    bool operator==(const PendingClip&) const = default;
};

struct PendingDiscard {
    std::string name;  // the marker folder (of this version or an earlier one)
    std::string original_name;
    std::string unit_id;
    bool operator==(const PendingDiscard&) const = default;
};

struct PendingProblemDiscard {
    std::string name;  // the marker folder (of this version or an earlier one)
    std::string original_name;
    bool operator==(const PendingProblemDiscard&) const = default;
};

// What became of a discard.
enum class DiscardResult {
    discarded,  // the files the decision verified are gone
    restored,   // a marker that no longer held them (or recorded nothing): the folder is back
                // under the recording's name, every file kept
};

struct CleanupResult {
    std::string name;  // the recording name
    std::string unit_id;
    bool operator==(const CleanupResult&) const = default;
};

// The current Drive record of one unit, read live from the service; absent when Drive does
// not hold it. Never a cached or journal value.
using UnitDriveReader = std::function<std::optional<DriveRecording>(const std::string& unit_id)>;

// Retires one Drive-saved recording. `name` is a recording name (a fresh cleanup) or a
// pending-cleanup marker (a resumed one). A cancel from any source becomes
// ImportCancelled(CleanupFailure::cancelled). A device file that differs from the unchanged Drive
// record fails with CleanupFailure::device_differs_from_drive, and a marker in that state is first
// handed back under the recording's name.
CleanupResult cleanup_recording(DeviceBridge& adb, const std::string& root, const std::string& name,
                                const std::string& expected_unit_id, const UnitDriveReader& drive_reader,
                                const Log& log = {});

// Retires a recording the user rejected. For a recording name, `expected` holds the size and
// SHA-256 of each of the four files of the reviewed PC copy; for a pending-discard marker it
// is absent. The marker records the snapshot of the verified folder; it is finished only
// while the folder holds exactly that snapshot. Otherwise the folder goes back under its
// name: for a recording name that fails with CleanupFailure::changed, for a marker it is `restored`.
DiscardResult discard_recording(DeviceBridge& adb, const std::string& root, const std::string& name,
                                const std::string& unit_id, const std::optional<FileManifest>& expected);

// Retires a rejected incomplete capture; `name` is a recording name or a problem-discard marker.
// A recording name is marked only while its problem is still there (failure.json, a partial
// file, or one of the four files missing or empty), else CleanupFailure::problem_gone; the marker records
// the snapshot the decision saw and is finished or handed back as in discard_recording.
DiscardResult discard_problem_recording(DeviceBridge& adb, const std::string& root, const std::string& name);

// The pending markers of each kind, in name order. A malformed marker fails the whole
// discovery (CleanupFailure::invalid); a missing root has none. With `site_id`, markers of units issued
// for another site are left out (they are that site's to finish).
std::vector<PendingClip> discover_pending(DeviceBridge& adb, const std::string& root,
                                          const std::optional<std::string>& site_id = std::nullopt);
std::vector<PendingDiscard> discover_pending_discards(DeviceBridge& adb, const std::string& root,
                                                      const std::optional<std::string>& site_id = std::nullopt);
std::vector<PendingProblemDiscard> discover_pending_problem_discards(DeviceBridge& adb, const std::string& root);

namespace detail {

struct FileSignature {
    std::uint64_t size = 0;
    std::string signature;  // the device's STAT_FORMAT line, compared as whole text
    bool operator==(const FileSignature&) const = default;
};
// Entry name to its signature, for one folder on the device.
using Snapshot = std::map<std::string, FileSignature>;

// Parses the signature lines of `names` (sorted, one line each); absent on any malformed line.
std::optional<Snapshot> parse_signatures(std::string_view output, const std::vector<std::string>& names);

// The Drive manifest digest: SHA-256 of {"files":{name:{"id","sha256","size"}},"folder_id":F},
// sorted, compact, ASCII.
std::string manifest_digest(const std::string& folder_id, const Json& files);

// The digest a discard marker records: SHA-256 of each entry's name and signature, a line
// each, in name order.
std::string snapshot_digest(const Snapshot& snapshot);

}  // namespace detail

}  // namespace kestrova::orvane
