#pragma once

// Recovery of E2 recordings that are not complete: every readable native file is copied,
// verified against the device, into a problem folder outside the library with a diagnostic
// report beside it. The device is not changed; a recoverable recording may later be deleted
// from it, after a fresh comparison with the copies, through the verified deletion.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "e2/device.h"
#include "recording/recording.h"

namespace kestrova::e2 {

inline constexpr std::string_view REPORT_SCHEMA = "kestrova.e2.diagnostic.v1";
inline constexpr std::string_view RECOVERED_PARTIAL = "recovered-partial";
inline constexpr std::string_view MANUAL_REVIEW_REQUIRED = "manual-review-required";
inline constexpr std::string_view RECOVERY_INTERRUPTED = "recovery-interrupted";

// How a recovery ended, written into diagnostic.json as one of the three forms above.
enum class RecoveryResult { recovered_partial, manual_review_required, recovery_interrupted };
std::string_view to_string(RecoveryResult result);

// What keeps a recording's remains from being copied, or its recovered copies from being used.
enum class RecoveryFailure {
    unsafe_problem_folder,  // a link or a non-folder on the way to the diagnostic folder
    problem_no_space,  // too little free space for the copies
    recovered_mismatch,  // a copied file does not match the device digest
    changed_during_recovery,  // the device recording changed while it was copied
    recovery_unfinished,  // a file system failure stopped the copies
    copies_unusable,  // diagnostic.json or a copy cannot be read
    changed_since_recovery,  // the device recording is not what was copied
    copies_differ,  // a copy differs from the device
};
std::string sentence(RecoveryFailure code, const FailureDetails& details = {});

// Kept while sync/ throws with this text; the table gives it.

// The diagnostic.json beside the copies.
struct ProblemReport {
    std::string recording_name;
    std::string device_serial;
    std::string detected_at;  // UTC, whole seconds: 2026-09-10T18:58:32Z
    StorageHealth storage;
    std::vector<std::string> missing, empty, unexpected, links;
    FileManifest files;  // each copied file; empty unless the recovery completed
    bool recovery_complete = false;
    RecoveryResult result = RecoveryResult::recovery_interrupted;
    std::optional<std::string> error;  // with "recovery-interrupted" only
    bool operator==(const ProblemReport&) const = default;
};

struct ProblemRecovery {
    std::filesystem::path directory;
    ProblemReport report;
};

// Copies what can be read of a recording that is not complete. Returns normally also when the
// copy did not finish (the report says so); an unusable problem folder or report fails.
ProblemRecovery recover_problem_recording(DeviceBridge& adb, const RecordingInspection& inspection,
                                          const std::string& serial, const std::string& site_id,
                                          const StorageHealth& health,
                                          const std::optional<std::filesystem::path>& base = std::nullopt);

// Deletes the device recording of a recovered problem once it still equals the copies in
// `directory`, its problem folder. Returns "deleted".
std::string discard_recovered_problem(DeviceBridge& adb, const std::string& name,
                                      const std::filesystem::path& directory);

namespace detail {

// root / site id / "e2-" + device key / recording name, each level checked and made owner-only.
fs::path problem_directory(const std::string& serial, const std::string& site_id, const std::string& name,
                           const std::optional<fs::path>& base = std::nullopt);
void write_problem_report(const fs::path& directory, const ProblemReport& report);
// The report as it is written (members sorted, two-space indentation, final line feed).
std::string report_bytes(const ProblemReport& report);

}  // namespace detail

}  // namespace kestrova::e2
