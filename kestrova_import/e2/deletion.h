#pragma once

// Verified, resumable deletion of an E2 recording. The decision is made durable on the card
// first (a marker whose name carries the manifest digest, then the folder renamed to a pending
// name with the same digest); each file is then removed only while its size and SHA-256 still
// equal the marker. Any PC can finish an interrupted deletion from the card alone.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "e2/device.h"

namespace kestrova {
struct DriveRecording;
}

namespace kestrova::e2 {

inline constexpr std::string_view DELETE_PREFIX = ".e2-delete-";
inline constexpr std::string_view DISCARD_PREFIX = ".e2-discard-";
inline constexpr std::string_view REJECT_PREFIX = ".e2-reject-";
inline constexpr std::string_view MANIFEST_SCHEMA = "kestrova.e2.delete.v1";
inline constexpr std::string_view DELETED = "deleted";
inline constexpr std::chrono::seconds COMMIT_TIMEOUT{120};

// What keeps a deletion from going ahead; each leaves the recording or its pending folder.
enum class DeletionFailure {
    drive_unconfirmed,  // Drive does not hold this unit, or no longer the same record
    not_identified,  // the device folder is not this unit
    drive_files,  // a native file Drive does not list
    drive_differs,  // a size or digest Drive gives otherwise
    changed_against_drive,  // the device changed while it was compared with Drive
    pc_unreadable,  // the PC copy's metadata cannot be read
    pc_unmatched,  // the PC copy is another unit
    pc_differs,  // the PC copy differs from the device
    changed_during_check,  // the device changed while it was compared with a copy
    commit_refused,  // the marker or the rename was refused
    removal_stopped,  // a file removal was refused or cut
    finish_refused,  // the pending folder or marker could not go
    resume_unreadable,  // a marker or the card's listing cannot be read
    marker_not_removed,  // a marker left from a rename that never came could not go
    ambiguous,  // a marker with both folders
    pending_unreadable,  // the pending folder's listing cannot be read
    pending_grew,  // the pending folder holds a file the marker does not
    pending_changed,  // a pending file no longer matches the marker
};
std::string sentence(DeletionFailure code, const FailureDetails& details = {});

// Why a recording leaves the card: its upload was verified ("delete" in the names on the card),
// or the user rejected it after the import ("discard") or before ("reject").
enum class DeletionKind { upload, discard, reject };

// .e2-(delete|discard|reject)-NAME-DIGEST: kind, recording name and manifest digest.
const std::regex& PENDING_NAME();
// .e2-manifest-(kind)-NAME-DIGEST, with ".tmp" while it is being written.
const std::regex& MANIFEST_NAME();

// Reads the unit's Drive record once more; absent when Drive no longer holds it.
using DriveReread = std::function<std::optional<DriveRecording>()>;

// Deletes a recording whose upload Drive verified; `saved` is the fresh Drive snapshot. With
// `reread`, Drive is read again once the device has been compared with `saved`, right before
// the deletion is committed, and must still give exactly `saved`: the comparison may take
// long, and the record may have been replaced meanwhile.
std::string delete_uploaded_recording(DeviceBridge& adb, const std::string& name, const std::string& unit_id,
                                      const std::string& site_id, const std::optional<DriveRecording>& saved,
                                      const DriveReread& reread = {});

// Deletes a recording the user rejected after import; `directory` is its verified PC copy.
std::string discard_imported_recording(DeviceBridge& adb, const std::string& name, const std::string& unit_id,
                                       const std::string& site_id, const std::filesystem::path& directory);

struct PendingDeletions {
    int finished = 0;                   // deletions completed in this call
    int left = 0;                       // deletions found but not finished
    std::vector<std::string> failures;  // the message of each one left
    // The same two counts by kind: a finished upload deletion is a recording Drive holds, a
    // finished discard or reject one the user rejected.
    std::map<DeletionKind, int> finished_by_kind, left_by_kind;
    int finished_of(DeletionKind kind) const { return count_of(finished_by_kind, kind); }
    int left_of(DeletionKind kind) const { return count_of(left_by_kind, kind); }

private:
    static int count_of(const std::map<DeletionKind, int>& counts, DeletionKind kind) {
        const auto it = counts.find(kind);
        return it == counts.end() ? 0 : it->second;
    }
};

// Picks deletions by recording name and manifest digest.
using DeletionFilter = std::function<bool(const std::string& name, const std::string& digest)>;

// Finishes the deletions earlier connections left on the card. One that cannot be finished
// is counted in `left` and the others still go on; a cancel ends the call. With `only`, the
// deletions it does not pick are neither touched nor counted.
PendingDeletions finish_pending_deletions(DeviceBridge& adb, const DeletionFilter& only = {});

namespace detail {

// The two maps as one manifest, for manifest_digest; maps that do not cover the same paths
// are std::invalid_argument.
FileManifest manifest_of(const SizeMap& sizes, const HashMap& hashes);
// The marker's bytes: sorted members, no white space, non-ASCII escaped, no final line feed.
std::string manifest_payload(std::string_view kind, std::string_view name, const SizeMap& sizes,
                             const HashMap& hashes);
// Reads and checks a marker against the kind, name and digest its name gives.
std::pair<SizeMap, HashMap> read_manifest(DeviceBridge& adb, const std::string& path, std::string_view kind,
                                          std::string_view name, std::string_view digest);
// The protocol: commit, verified removal of each file, finish. `prefix` is one of the three
// prefixes (anything else counts as discard).
std::string delete_verified_recording(DeviceBridge& adb, const std::string& name, const SizeMap& sizes,
                                      const HashMap& hashes, std::string_view prefix);

}  // namespace detail

}  // namespace kestrova::e2
