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

inline constexpr const char* MSG_DRIVE_UNCONFIRMED = "Google Drive上の録画を確認できないため、E2の録画を残しました。";
inline constexpr const char* MSG_NOT_IDENTIFIED = "E2上の録画を特定できないため、削除を中止しました。";
inline constexpr const char* MSG_DRIVE_FILES = "Google Drive上の録画ファイルを確認できないため、E2の録画を残しました。";
inline constexpr const char* MSG_DRIVE_DIFFERS = "Google Drive上とE2上の録画が一致しないため、E2の録画を残しました。";
inline constexpr const char* MSG_CHANGED_AGAINST_DRIVE = "確認中にE2の録画が変わったため、削除を中止しました。";
inline constexpr const char* MSG_PC_UNREADABLE = "PC上の録画を確認できないため、E2上の録画を残しました。";
inline constexpr const char* MSG_PC_UNMATCHED = "PC上とE2上の録画を対応付けられないため、E2上の録画を残しました。";
inline constexpr const char* MSG_PC_DIFFERS = "PC上とE2上の録画が一致しないため、E2上の録画を残しました。";
inline constexpr const char* MSG_CHANGED_DURING_CHECK = "確認中にE2上の録画が変わったため、削除を中止しました。";
inline constexpr const char* MSG_COMMIT_REFUSED = "E2上の録画を削除準備へ移せなかったため、そのまま保持しました。";
inline constexpr const char* MSG_REMOVAL_STOPPED =
    "E2上の録画削除が途中で止まりました。次の接続時に同じ録画から再開します。";
inline constexpr const char* MSG_FINISH_REFUSED = "E2の削除処理を完了できませんでした。次の接続時に再開します。";
inline constexpr const char* MSG_RESUME_UNREADABLE = "E2の削除再開情報を確認できないため、録画を保持しました。";
inline constexpr const char* MSG_MARKER_NOT_REMOVED = "E2の削除再開情報を片付けられませんでした。";
inline constexpr const char* MSG_AMBIGUOUS = "E2の削除対象を一つに特定できないため、録画を保持しました。";
inline constexpr const char* MSG_PENDING_UNREADABLE = "E2の削除途中データを確認できないため、そのまま保持しました。";
inline constexpr const char* MSG_PENDING_GREW = "E2の削除途中データが増えたため、そのまま保持しました。";
inline constexpr const char* MSG_PENDING_CHANGED = "E2の削除途中データが変わったため、そのまま保持しました。";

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
    // The same two counts by kind ("delete", "discard", "reject"): a finished upload deletion
    // is a recording Drive holds, a finished discard or reject one the user rejected.
    std::map<std::string, int> finished_by_kind, left_by_kind;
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
