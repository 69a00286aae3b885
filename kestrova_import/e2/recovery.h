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

inline constexpr const char* MSG_UNSAFE_PROBLEM_FOLDER =
    "診断データの保存先を安全に使用できません。管理者に確認してください。";
inline constexpr const char* MSG_PROBLEM_NO_SPACE =
    "診断用コピーを保存する空き容量が足りません。PCの空き容量を増やしてください。";
inline constexpr const char* MSG_RECOVERED_MISMATCH = "E2から回収したファイルを照合できません。USBをつなぎ直してください。";
inline constexpr const char* MSG_CHANGED_DURING_RECOVERY = "回収中にE2上の録画が変わりました。次の接続で再確認します。";
inline constexpr const char* MSG_RECOVERY_UNFINISHED = "残存データの回収を完了できませんでした。次の接続で再開します。";
inline constexpr const char* MSG_COPIES_UNUSABLE = "診断用コピーを確認できないため、E2上の録画を保持しました。";
inline constexpr const char* MSG_CHANGED_SINCE_RECOVERY = "E2上の録画が診断時から変わったため、削除を中止しました。";
inline constexpr const char* MSG_COPIES_DIFFER = "診断用コピーとE2上の録画が一致しないため、削除を中止しました。";

// The diagnostic.json beside the copies.
struct ProblemReport {
    std::string recording_name;
    std::string device_serial;
    std::string detected_at;  // UTC, whole seconds: 2026-09-10T18:58:32Z
    StorageHealth storage;
    std::vector<std::string> missing, empty, unexpected, links;
    FileManifest files;  // each copied file; empty unless the recovery completed
    bool recovery_complete = false;
    std::string result;                // one of the three results above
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
