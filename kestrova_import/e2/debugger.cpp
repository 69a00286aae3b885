/*
 * Checks a connected E2 and, on request, exercises interrupted transfers and deletions on it. run
 * clears what a stopped run left, inspects the device and then runs the exercises, collecting
 * Checks in one Report that write_report prints or saves. Test recordings are made of fixed bytes
 * from fixture_files, staged on the card and renamed into place; the same bytes are computed again
 * later to prove that a folder is the tool's own before it is removed. FailOnce wraps the real
 * bridge to raise one fault, and the recovery after it goes through the real bridge.
 */
#include "e2/debugger.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <regex>
#include <set>
#include <system_error>
#include <thread>

#include "base/ascii.h"
#include "base/crypto.h"
#include "e2/e2.h"
#include "recording/import.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/private_files.h"
#include "platform/system.h"
#include "recording/staging.h"

namespace kestrova::e2::debugger {

namespace fs = std::filesystem;

namespace {

// Site id of every identity, import and problem folder the tool makes.
constexpr const char* SITE = "debug";
constexpr std::chrono::seconds SHELL_TIMEOUT{60};
// A test recording is assembled under this prefix and its name, and leaves under it too.
constexpr std::string_view STAGING_PREFIX = ".kestrova-debugger-";
constexpr int SECONDS_PER_DAY = 86400;

// The three cat and sed reads each end in "|| true", so a missing file leaves its label with
// nothing behind it and does not fail the command.
constexpr const char* IDENTITY_COMMAND =
    R"(printf 'product='; cat /customer/version 2>/dev/null || true; printf '\nusb='; cat /sys/class/extcon/extcon0/state 2>/dev/null || true; printf '\ntransfer='; sed -n '1p' /customer/sd/e2/settings/transfer 2>/dev/null || true)";
// pidof fails for a process that is not running; "|| true" turns that into an empty value after
// the name.
constexpr const char* PROCESSES_COMMAND =
    R"(for NAME in prog_sxrservice adbd usb_hotplug; do printf '%s=' "$NAME"; pidof "$NAME" 2>/dev/null || true; printf '\n'; done)";
// A missing file is not a failure: the loop's status must not be that of its last test.
constexpr const char* STARTUP_FILES_COMMAND =
    R"(for FILE in /customer/run_app.sh /customer/sd/e2/prog_sxrservice /customer/sd/e2/start_usb_import.sh /customer/sd/e2/start_wifi_upload.sh /customer/sd/e2/restart_when_usb_connected.sh; do if [ -f "$FILE" ]; then sha256sum "$FILE"; fi; done)";
// Looks only at the top level of the card, where the deletion protocol keeps its renamed folders
// and manifests. The output is sorted so that reports list the paths in a stable order.
constexpr const char* PENDING_COMMAND =
    R"(find /customer/sd -maxdepth 1 -mindepth 1 \( -name '.e2-delete-*' -o -name '.e2-discard-*' -o -name '.e2-reject-*' -o -name '.e2-manifest-*' \) -print 2>/dev/null | sort)";

constexpr const char* MSG_SD_IDENTITY = "E2の起動状態を取得しました。";
constexpr const char* MSG_SD_PROCESSES = "撮影・USB関連プロセスを取得しました。";
constexpr const char* MSG_SD_STARTUP = "実機で使われる起動ファイルを照合用に記録しました。";
constexpr const char* MSG_CALIBRATION_SAME = "完成録画間のカメラ・IMU校正値は一致しています。";
constexpr const char* MSG_CALIBRATION_CHANGED = "完成録画間でカメラまたはIMU校正値が変わっています。";
constexpr const char* MSG_NO_PENDING = "途中の削除処理はありません。";
constexpr const char* MSG_PENDING = "再開待ちの削除処理があります。";

constexpr const char* MSG_NO_REAL_RECORDING = "完成した実録画がありません。";
constexpr const char* MSG_REAL_PASSED = "実録画の転送中断、再取込、重複取込、E2原本不変を確認しました。";

constexpr const char* MSG_PENDING_EXISTS = "既存の削除再開処理があるため、試験データを追加しません。";
constexpr const char* MSG_SCENARIO_PASSED = "実機上の試験専用データで確認しました。";

constexpr const char* LEFTOVERS = "leftover-test-data";
constexpr const char* REAL_TRANSFER = "real-recording-transfer";
constexpr const char* GUARDED = "guarded-fault-exercises";
// Both interrupted imports cut the transfer at this file; FailOnce compares it with the end of the
// path being pulled.
constexpr std::string_view CUT_FILE = "Camera1/video.mp4";
// The verified single-file removals of the deletion protocol contain this; nothing else it sends does.
constexpr std::string_view REMOVAL = "then rm ";

std::string on_card(const std::string& entry) { return std::string(ROOT) + "/" + entry; }

// Drops blank lines but keeps the others untrimmed, since they may be paths. The lines are copied
// into strings because callers pass the temporary result of read_to_end, which is gone before they
// walk through the list.
std::vector<std::string> lines(std::string_view text) {
    std::vector<std::string> out;
    for (std::string_view line : ascii::lines_of(text))
        if (!ascii::strip(line).empty()) out.emplace_back(line);
    return out;
}

std::uint64_t total_of(const SizeMap& sizes) {
    std::uint64_t total = 0;
    for (const auto& [path, size] : sizes) total += size;
    return total;
}

Json json_of(const HashMap& hashes) {
    Json object = Json::object();
    for (const auto& [path, digest] : hashes) object[path] = digest;
    return object;
}

// The shell commands print their word with printf as the last link of an && chain. Getting exactly
// that word therefore proves that each step before it succeeded; an empty or cut output is a
// failure.
void expect_word(const std::string& output, std::string_view word, DebuggerFailure failure) {
    if (output != word) throw ImportFailure(failure);
}

// Runs an operation through a fault-injecting bridge: it must stop with that bridge's fault.
// A failure of its own is the result; finishing fails with `undetected`.
void expect_injected(const FailOnce& bridge, const std::function<void()>& operation, DebuggerFailure undetected) {
    try {
        operation();
    } catch (const ImportFailure&) {
        // Asks the bridge, not the exception, whether the fault was raised, because the operation
        // may report it under a message of its own.
        if (bridge.failed()) return;
        throw;
    }
    throw ImportFailure(undetected);
}

// Guarded reads and listings whose empty answer means something carry the end marker.
template <FailureCodeEnum Code>
std::string read_to_end(DeviceBridge& adb, const std::string& command, Code failure) {
    return e2::detail::read_to_end(adb, command, SHELL_TIMEOUT, failure);
}

}  // namespace

std::string sentence(DebuggerFailure code, const FailureDetails&) {
    // There is no default case, which lets a compiler point out a newly added code without a
    // sentence. The return after the switch serves values outside the enumeration.
    switch (code) {
        case DebuggerFailure::not_e2: return "USB接続された端末はDravo E2として確認できません。";
        case DebuggerFailure::no_free_name: return "試験専用の録画名を確保できません。";
        case DebuggerFailure::staging_not_created: return "試験データの専用領域を作れません。";
        case DebuggerFailure::not_installed: return "試験データを確定できません。";
        case DebuggerFailure::not_owned: return "試験データの所有を確認できないため削除しません。";
        case DebuggerFailure::foreign_file: return "試験専用でないファイルがあるため削除しません。";
        case DebuggerFailure::fixture_not_removed: return "試験データを削除できませんでした。";
        case DebuggerFailure::injected_transfer: return "試験でUSB切断相当の中断を発生させました。";
        case DebuggerFailure::injected_delete: return "試験で削除中断を発生させました。";
        case DebuggerFailure::state_unreadable: return "E2の起動状態を最後まで読み取れませんでした。USBをつなぎ直してください。";
        case DebuggerFailure::report_not_written: return "診断結果を保存できませんでした。保存先を確認してください。";
        case DebuggerFailure::real_cut_undetected: return "実録画の転送中断を検出できませんでした。";
        case DebuggerFailure::real_cut_published: return "中断した実録画が完成済みとして公開されました。";
        case DebuggerFailure::real_not_imported: return "実録画を再接続後に取り込めませんでした。";
        case DebuggerFailure::real_duplicate: return "同じ実録画の重複取込を検出できませんでした。";
        case DebuggerFailure::real_changed: return "読取試験中にE2上の実録画が変化しました。";
        case DebuggerFailure::recovery_unexpected: return "異常録画の回収結果が期待値と一致しません。";
        case DebuggerFailure::unknown_deleted: return "未知ファイルを含む録画が自動削除されました。";
        case DebuggerFailure::cut_undetected: return "転送中断を検出できませんでした。";
        case DebuggerFailure::cut_published: return "未完了転送が完成録画として公開されました。";
        case DebuggerFailure::delete_undetected: return "削除中断を検出できませんでした。";
        case DebuggerFailure::pc_folder: return "PC上の試験用フォルダを読み書きできませんでした。PCの空き容量と権限を確認してください。";
        case DebuggerFailure::not_resumed: return "中断した削除を再開できませんでした。";
    }
    return MSG_UNEXPECTED;
}

// ---------------------------------------------------------------- report

Report::Report() : created_at(e2::detail::utc_now_seconds()) {}

// Observed checks only record facts and count as passed, while blocked ones do not: an exercise
// that could not run makes the report fail. A report without checks passes.
bool Report::passed() const {
    return std::all_of(checks.begin(), checks.end(),
                       [](const Check& check) { return check.status == CheckStatus::passed || check.status == CheckStatus::observed; });
}

std::string_view to_string(CheckStatus status) {
    switch (status) {
        case CheckStatus::passed: return "passed";
        case CheckStatus::failed: return "failed";
        case CheckStatus::observed: return "observed";
        case CheckStatus::blocked: return "blocked";
    }
    return "blocked";
}

void Report::add(std::string name, CheckStatus status, std::string message, Json details) {
    checks.push_back(Check{std::move(name), status, std::move(message), std::move(details)});
}

// Works out "passed" at the time of the call, so checks added later are not reflected in text
// produced earlier. Keys are sorted, which keeps two reports easy to compare.
std::string Report::json() const {
    Json list = Json::array();
    for (const Check& check : checks)
        list.push_back(
            {{"details", check.details}, {"message", check.message}, {"name", check.name}, {"status", std::string(to_string(check.status))}});
    Json object = {{"checks", list},
                   {"created_at", created_at},
                   {"device_serial", device_serial},
                   {"passed", passed()},
                   {"schema", schema}};
    return json_text::sorted_pretty(object) + "\n";
}

// Returns the path written, or nothing when the report went to standard output. The text is
// complete before either target is touched.
std::optional<fs::path> write_report(const Report& report, const std::optional<std::string>& output) {
    const std::string text = report.json();
    if (!output) {
        // Flushed before the stream is tested, since a closed pipe or full disk may show only when
        // the buffered text is really written.
        std::cout << text << std::flush;
        if (!std::cout) throw ImportFailure(DebuggerFailure::report_not_written);
        return std::nullopt;
    }
    try {
        const fs::path path = absolute_output_path(*output);
        fs::create_directories(path.parent_path());
        // Never half a report under its name: an earlier report stays whole if this one fails.
        platform::replace_file(path, text);
        return path;
    } catch (const std::runtime_error&) {  // input/output errors, and a home folder that cannot be found
        throw ImportFailure(DebuggerFailure::report_not_written);
    }
}

// ---------------------------------------------------------------- fault injection

std::string FailOnce::run(const std::vector<std::string>& args, Duration timeout) {
    // The fault is raised before the command is passed on, so the device never sees that pull.
    // After failed_ is set the bridge forwards everything, which limits it to one fault.
    if (args.size() >= 2 && args[0] == "pull" && !failed_ && pull_suffix_ && args[1].ends_with(*pull_suffix_)) {
        failed_ = true;
        throw ImportFailure(DebuggerFailure::injected_transfer);
    }
    if (args.size() >= 2 && args[0] == "shell" && args[1].find(REMOVAL) != std::string::npos) {
        // Counts shell commands that contain a verified removal. With remove_number_ 3, two
        // removals reach the device and the third throws without being sent, which leaves the
        // deletion half done.
        ++removals_;
        if (!failed_ && remove_number_ && removals_ == *remove_number_) {
            failed_ = true;
            throw ImportFailure(DebuggerFailure::injected_delete);
        }
    }
    return inner().run(args, timeout);
}

// ---------------------------------------------------------------- connecting

Connection connect(const std::optional<fs::path>& adb_path, int wait_seconds) {
    // A wait of zero or less still makes one attempt, because the deadline is compared only after
    // an attempt has failed. The failure that leaves is the one from the last attempt.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::max(wait_seconds, 0));
    // Found once, outside the loop, so a missing ADB executable fails at once and does not use up
    // the waiting time.
    const fs::path executable = find_adb(adb_path);
    for (;;) {
        try {
            auto adb = std::make_unique<Adb>(executable);
            // Fails while no device is attached, or it is offline or not authorised.
            std::string serial = adb->connect();
            // An E2 that is still starting answers before its card is mounted: it looks like
            // no E2 for a few seconds, so this is tried again too.
            if (probe(*adb)) return Connection{std::move(adb), std::move(serial)};
            // Thrown inside the try on purpose: the handler below catches it and retries until the
            // deadline, like a connection failure.
            throw ImportFailure(DebuggerFailure::not_e2);
        } catch (const ImportCancelled&) {
            throw;
        } catch (const ImportFailure&) {
            if (std::chrono::steady_clock::now() >= deadline) throw;
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

// ---------------------------------------------------------------- leftovers of a stopped run

Check remove_leftovers(DeviceBridge& adb, const std::vector<std::string>& leftovers) {
    // Cleans up in two stages, pending deletions first and test folders second, then lists the
    // card again. On a card whose health does not allow deleting nothing is touched, and the paths
    // are reported as kept.
    const StorageHealth health = storage_health(adb);
    if (!health.safe_to_delete())
        return Check{LEFTOVERS, CheckStatus::blocked, health.message(),
                     {{"code", to_string(health.code())}, {"kept", leftovers}}};
    std::vector<std::string> failures;
    try {
        // Through the deletion's own resumption: each file goes only while it matches the marker.
        failures = finish_pending_deletions(adb, detail::owned_deletion).failures;
    } catch (const ImportFailure& e) {
        failures.emplace_back(e.what());
    }
    // A set, because the same recording can show up twice. With the name 20990101_000003, the
    // placed folder and its staging folder both reduce to that one name, and remove_owned_fixture
    // handles both places. Deletion markers fit no test name and drop out here.
    std::set<std::string> names;
    for (const auto& path : leftovers) {
        std::string entry = path.substr(ROOT.size() + 1);
        if (entry.starts_with(STAGING_PREFIX)) entry.erase(0, STAGING_PREFIX.size());
        if (is_test_recording_name(entry)) names.insert(entry);
    }
    for (const auto& name : names) {
        try {
            detail::remove_owned_fixture(adb, name, true);
        } catch (const ImportFailure& e) {
            failures.emplace_back(e.what());
        }
    }
    // The new listing decides the result, not the failures gathered above. If nothing is left the
    // check is "observed" even when a step complained; otherwise the first failure explains it.
    const std::vector<std::string> kept = detail::leftovers(adb);
    std::vector<std::string> removed;
    // Keeps what was listed before and is now gone. set_difference needs both lists in ascending
    // order.
    std::set_difference(leftovers.begin(), leftovers.end(), kept.begin(), kept.end(), std::back_inserter(removed));
    if (kept.empty()) return Check{LEFTOVERS, CheckStatus::observed, MSG_LEFTOVERS_REMOVED, {{"removed", removed}}};
    return Check{LEFTOVERS, CheckStatus::failed, failures.empty() ? sentence(DebuggerFailure::fixture_not_removed) : failures.front(),
                 {{"kept", kept}, {"removed", removed}}};
}

// ---------------------------------------------------------------- inspection

Report inspect_device(DeviceBridge& adb, const std::string& serial) {
    // Gathers the checks by reading from the card. A recording with defects becomes a failed
    // check, while a read that does not reach its end marker throws and ends the inspection.
    Report report;
    report.device_serial = serial;

    const StorageHealth health = storage_health(adb);
    report.add("sd-storage", health.code() == StorageCode::ok ? CheckStatus::passed : CheckStatus::failed, health.message(),
               {{"code", to_string(health.code())}, {"kernel_messages", health.details}});
    report.add("device-identity", CheckStatus::observed, MSG_SD_IDENTITY,
               {{"raw", read_to_end(adb, IDENTITY_COMMAND, DebuggerFailure::state_unreadable)}});
    report.add("processes", CheckStatus::observed, MSG_SD_PROCESSES,
               {{"raw", read_to_end(adb, PROCESSES_COMMAND, DebuggerFailure::state_unreadable)}});
    report.add("startup-files", CheckStatus::observed, MSG_SD_STARTUP,
               {{"raw", read_to_end(adb, STARTUP_FILES_COMMAND, DebuggerFailure::state_unreadable)}});

    std::vector<RecordingInspection> inspections;
    std::vector<std::string> test_recordings;
    for (const auto& name : clip_names(adb)) {
        // The tool's own recordings are listed separately and left out of the counts, because a
        // deliberately damaged one would otherwise make the card look faulty.
        if (holds_test_recording(adb, name)) test_recordings.push_back(name);
        else inspections.push_back(inspect_recording(adb, name));
    }
    Json recordings = Json::array();
    std::size_t complete = 0;
    for (const auto& inspection : inspections) {
        if (inspection.complete()) ++complete;
        recordings.push_back({{"name", inspection.name},
                              {"complete", inspection.complete()},
                              {"missing", inspection.missing},
                              {"empty", inspection.empty},
                              {"unexpected", inspection.unexpected},
                              {"links", inspection.links},
                              {"bytes", total_of(inspection.sizes)}});
    }
    Json listed = {{"recordings", recordings}};
    if (!test_recordings.empty()) listed["test_recordings"] = test_recordings;
    // The check passes only when each real recording is complete, which also holds for a card
    // without recordings.
    report.add("recordings", complete == inspections.size() ? CheckStatus::passed : CheckStatus::failed,
               "録画" + std::to_string(inspections.size()) + "件中" + std::to_string(complete) + "件が14ファイル揃っています。",
               std::move(listed));

    const std::vector<std::string> calibration(CALIBRATION_FILES.begin(), CALIBRATION_FILES.end());
    // Holds each different set of calibration hashes once. Two recordings with equal files and a
    // third that differs give two entries and fail the check; with no or one complete recording
    // there is nothing to compare and it passes.
    std::set<HashMap> distinct;
    Json recording_hashes = Json::object();
    for (const auto& inspection : inspections) {
        if (!inspection.complete()) continue;
        const HashMap hashes = checksums(adb, inspection.name, calibration);
        distinct.insert(hashes);
        recording_hashes[inspection.name] = json_of(hashes);
    }
    const bool same = distinct.size() <= 1;
    report.add("calibration", same ? CheckStatus::passed : CheckStatus::failed, same ? MSG_CALIBRATION_SAME : MSG_CALIBRATION_CHANGED,
               {{"recording_hashes", recording_hashes}});

    const auto pending = detail::pending_paths(adb);
    report.add("pending-deletions", pending.empty() ? CheckStatus::passed : CheckStatus::failed, pending.empty() ? MSG_NO_PENDING : MSG_PENDING,
               {{"paths", pending}});
    return report;
}

// ---------------------------------------------------------------- read-only transfer

void exercise_read_only_transfer(DeviceBridge& adb, Report& report) {
    // Proves on the smallest complete real recording that a cut import publishes nothing, that the
    // next one succeeds, that a third is recognised as a duplicate, and that the card's files stay
    // unchanged. The copies go to a temporary folder on the PC. Failures become a failed check and
    // do not stop the run.
    std::optional<RecordingInspection> chosen;
    for (const auto& name : clip_names(adb)) {
        if (holds_test_recording(adb, name)) continue;  // the tool's own, no real recording
        RecordingInspection inspection = inspect_recording(adb, name);
        // Names come sorted, so on equal sizes the smaller name stays.
        if (inspection.complete() && (!chosen || total_of(inspection.sizes) < total_of(chosen->sizes)))
            chosen = std::move(inspection);
    }
    if (!chosen) {
        report.add(REAL_TRANSFER, CheckStatus::blocked, MSG_NO_REAL_RECORDING);
        return;
    }
    const std::string& name = chosen->name;
    try {
        // Taken before the first transfer and compared again after the last one; this is the
        // evidence that the import only read from the card.
        const HashMap before = checksums(adb, name);
        const auto identity = describe(adb, name, SITE);
        if (!identity) throw ImportFailure(DebuggerFailure::real_changed);

        TemporaryFolder folder(new_temporary_folder(platform::temporary_directory(), "kestrova-e2-real-transfer"));
        const fs::path recordings = folder.path() / "recordings";
        const fs::path staging = folder.path() / "staging";
        platform::create_private_directory(recordings);
        platform::create_private_directory(staging);
        const fs::path destination = recordings / platform::path_from_utf8(identity->unit_id);

        FailOnce cut(adb, std::string(CUT_FILE));
        expect_injected(cut, [&] { import_recording(cut, *identity, recordings, staging); }, DebuggerFailure::real_cut_undetected);
        // Looks at the final name. An interrupted import may leave work in the staging folder but
        // must not publish a recording folder.
        if (platform::exists_or_link(destination)) throw ImportFailure(DebuggerFailure::real_cut_published);
        // Uses the real bridge with the same two folders, so this import has to cope with whatever
        // the cut one left in staging.
        if (import_recording(adb, *identity, recordings, staging) != ClipResult::imported)
            throw ImportFailure(DebuggerFailure::real_not_imported);
        if (import_recording(adb, *identity, recordings, staging) != ClipResult::existing)
            throw ImportFailure(DebuggerFailure::real_duplicate);
        if (checksums(adb, name) != before) throw ImportFailure(DebuggerFailure::real_changed);

        // The details are computed before add runs. If reading a size fails here, the handlers
        // below record a failed check and no passed one precedes it.
        report.add(REAL_TRANSFER, CheckStatus::passed, MSG_REAL_PASSED,
                   {{"recording_name", name},
                    {"unit_id", identity->unit_id},
                    {"files", before.size()},
                    {"bytes", total_of(e2::sizes(adb, name))},
                    {"audio_bytes", fs::file_size(destination / "Audio/audio.mp4")},
                    {"sha256", json_of(before)}});
    } catch (const ImportFailure& e) {
        report.add(REAL_TRANSFER, CheckStatus::failed, e.what(), {{"recording_name", name}});
    } catch (const std::system_error&) {
        report.add(REAL_TRANSFER, CheckStatus::failed, sentence(DebuggerFailure::pc_folder), {{"recording_name", name}});
    }
}

// ---------------------------------------------------------------- guarded fault exercises

namespace {

// The name selects the exercise and labels its check; the variant selects the files that
// fixture_files produces. The names "interrupted-import" and "interrupted-delete" are compared in
// exercise_faults, which sends the rest to recover_problem.
struct Scenario {
    std::string_view name;
    std::string_view variant;
};

constexpr Scenario SCENARIOS[] = {{"missing", detail::MISSING},
                                  {"empty", detail::EMPTY},
                                  {"unknown", detail::UNKNOWN},
                                  {"interrupted-import", detail::COMPLETE},
                                  {"interrupted-delete", detail::COMPLETE}};

// Recovery of a damaged test recording; a recoverable one is then rejected from the card, one
// with a foreign file must be refused and is removed by the tool itself.
void recover_problem(DeviceBridge& adb, const std::string& name, std::string_view variant, const std::string& serial,
                     const StorageHealth& health, const fs::path& results) {
    const bool unknown = variant == detail::UNKNOWN;
    const ProblemRecovery recovery =
        recover_problem_recording(adb, inspect_recording(adb, name), serial, SITE, health, results / "troubleshooting");
    // A recording with a missing or empty file counts as partly recovered, and one with a foreign
    // file needs a person to look at it. In both cases the recovery itself must have run to its
    // end.
    const RecoveryResult expected = unknown ? RecoveryResult::manual_review_required : RecoveryResult::recovered_partial;
    if (recovery.report.result != expected || !recovery.report.recovery_complete)
        throw ImportFailure(DebuggerFailure::recovery_unexpected);
    if (!unknown) {
        discard_recovered_problem(adb, name, recovery.directory);
        return;
    }
    // The flag is needed because throwing unknown_deleted inside the try would land in the handler
    // below, which takes an ImportFailure as the expected refusal.
    bool deleted = false;
    try {
        discard_recovered_problem(adb, name, recovery.directory);
        deleted = true;
    } catch (const ImportFailure&) {
    }
    if (deleted) throw ImportFailure(DebuggerFailure::unknown_deleted);
    detail::remove_owned_fixture(adb, name, false);
}

// Cuts an import, checks that no copy was published, imports again and finally discards the
// recording from the card against that copy. The results folder serves as both recordings and
// staging folder.
void interrupted_import(DeviceBridge& adb, const std::string& name, const fs::path& results) {
    const auto identity = describe(adb, name, SITE);
    if (!identity) throw ImportFailure(DebuggerFailure::not_installed);
    FailOnce cut(adb, std::string(CUT_FILE));
    expect_injected(cut, [&] { import_recording(cut, *identity, results, results); }, DebuggerFailure::cut_undetected);
    const fs::path copy = results / platform::path_from_utf8(identity->unit_id);
    if (platform::exists_or_link(copy)) throw ImportFailure(DebuggerFailure::cut_published);
    import_recording(adb, *identity, results, results);
    discard_imported_recording(adb, name, identity->unit_id, SITE, copy);
}

void interrupted_delete(DeviceBridge& adb, const std::string& name) {
    const SizeMap sizes = e2::sizes(adb, name);
    const HashMap hashes = checksums(adb, name);
    // No pull fault, and the third file removal fails. Two files are then gone from the card, so
    // the resumption meets a deletion that is really half finished.
    FailOnce stop(adb, std::nullopt, 3);
    expect_injected(
        stop, [&] { e2::detail::delete_verified_recording(stop, name, sizes, hashes, DISCARD_PREFIX); },
        DebuggerFailure::delete_undetected);
    // Continues through the real bridge. exercise_faults refuses to start while other deletions
    // are pending, so exactly one finished and none left is the result expected here.
    const PendingDeletions resumed = finish_pending_deletions(adb);
    if (resumed.finished != 1 || resumed.left != 0) throw ImportFailure(DebuggerFailure::not_resumed);
}

// After a failed scenario: finish what its deletion left, then take its test recording away.
void clean_up(DeviceBridge& adb, const std::string& name, std::string_view scenario, Report& report) {
    const std::string check = std::string(scenario) + "-cleanup";
    try {
        if (!detail::pending_paths(adb).empty()) {
            const PendingDeletions resumed = finish_pending_deletions(adb);
            if (resumed.left != 0) {
                // The test recording stays while its deletion is unfinished.
                report.add(check, CheckStatus::failed,
                           resumed.failures.empty() ? sentence(DeletionFailure::finish_refused) : resumed.failures.front());
                return;
            }
        }
        detail::remove_owned_fixture(adb, name, false);
    } catch (const ImportFailure& e) {
        report.add(check, CheckStatus::failed, e.what());
    }
}

}  // namespace

void exercise_faults(DeviceBridge& adb, const std::string& serial, Report& report) {
    // Nothing is written to the card until its health allows deleting and no deletion is pending.
    // An older pending deletion would be finished along with the tests and blur their result.
    const StorageHealth health = storage_health(adb);
    if (!health.safe_to_delete()) {
        report.add(GUARDED, CheckStatus::blocked, health.message(), {{"code", to_string(health.code())}});
        return;
    }
    if (const auto pending = detail::pending_paths(adb); !pending.empty()) {
        report.add(GUARDED, CheckStatus::blocked, MSG_PENDING_EXISTS, {{"paths", pending}});
        return;
    }
    TemporaryFolder results(new_temporary_folder(platform::temporary_directory(), "kestrova-e2-debugger-results"));
    int offset = 0;
    for (const Scenario& scenario : SCENARIOS) {
        // Each scenario starts its search one second later than the one before, so the fourth
        // tries 20990101_000003 first. A recording that an earlier scenario could not remove is
        // passed over.
        const std::string name = detail::unused_name(adb, offset++);
        detail::install_fixture(adb, name, scenario.variant);
        try {
            if (scenario.name == "interrupted-import") interrupted_import(adb, name, results.path());
            else if (scenario.name == "interrupted-delete") interrupted_delete(adb, name);
            else recover_problem(adb, name, scenario.variant, serial, health, results.path());
            report.add(std::string(scenario.name), CheckStatus::passed, MSG_SCENARIO_PASSED);
            // A scenario that passed has already removed its test recording, so clean_up is only
            // for those that failed.
            continue;
        } catch (const ImportFailure& e) {
            report.add(std::string(scenario.name), CheckStatus::failed, e.what(), {{"recording_name", name}});
        } catch (const std::system_error&) {
            report.add(std::string(scenario.name), CheckStatus::failed, sentence(DebuggerFailure::pc_folder), {{"recording_name", name}});
        }
        clean_up(adb, name, scenario.name, report);
    }
}

// ---------------------------------------------------------------- test recordings

namespace detail {

// The answer must carry the end marker, so an empty list means that nothing is pending and not
// that the read broke off.
std::vector<std::string> pending_paths(DeviceBridge& adb) { return lines(read_to_end(adb, PENDING_COMMAND, DeviceFailure::listing)); }

// Returns path and bytes of a test recording. The result depends only on name and variant, with no
// clock or random value: owned_files and owned_digests compute it again to recognise what is on
// the card. After a change to these bytes, recordings left by the earlier code would no longer be
// accepted as the tool's own.
std::map<std::string, std::string> fixture_files(const std::string& name, std::string_view variant) {
    std::map<std::string, std::string> files;
    for (auto path : NATIVE_FILES) files[std::string(path)] = "debug:" + std::string(path) + "\n";
    Json metainfo = Json::object();
    metainfo["deviceSn"] = TEST_DEVICE_SERIAL;
    metainfo["sessionId"] = name;
    metainfo["datasetType"] = "debug-fixture";
    metainfo["chunkIndex"] = 0;
    files["metainfo.json"] = json_text::canonical(metainfo);
    files["Camera0/metainfo.csv"] = "exposure_start_utc_ns,unused\n1700000000000000000,0\n1700000001000000000,0\n";
    // Each variant differs from the complete set in one file: one removed, one emptied or one
    // added. A variant not known here is a programming error and throws.
    if (variant == MISSING) files.erase("Audio/audio.mp4");
    else if (variant == EMPTY) files["Sensors/mag.csv"].clear();
    else if (variant == UNKNOWN) files[std::string(UNKNOWN_FILE)] = "owned debugger fixture\n";
    else if (variant != COMPLETE) throw std::invalid_argument("Unknown test recording variant");
    return files;
}

// Lies in the same directory as the finished recording, so that moving between the two is a rename
// and not a copy.
std::string staging_folder(const std::string& name) { return on_card(std::string(STAGING_PREFIX) + name); }

std::string unused_name(DeviceBridge& adb, int offset) {
    char text[16];
    for (int second = std::max(offset, 0); second < SECONDS_PER_DAY; ++second) {
        // The second of the day becomes HHMMSS: 3725 gives "010205", and the last value tried,
        // 86399, gives "235959".
        std::snprintf(text, sizeof text, "%02d%02d%02d", second / 3600, second / 60 % 60, second % 60);
        const std::string name = std::string(TEST_NAME_PREFIX) + text;
        // A staging folder an earlier installation left holds the name too.
        const std::string n = shell_quote(on_card(name)), g = shell_quote(staging_folder(name));
        // An empty answer means the name is free. read_to_end makes that reliable, since a broken
        // connection fails and does not look like a free name.
        if (read_to_end(adb, "if [ -e " + n + " ] || [ -e " + g + " ]; then printf used; fi", DebuggerFailure::no_free_name).empty())
            return name;
    }
    throw ImportFailure(DebuggerFailure::no_free_name);
}

// Builds the recording in the staging folder and renames it into place at the end, so a
// half-written one never appears under a recording's name. If a step fails, what was pushed is
// removed again and the first failure is passed on.
void install_fixture(DeviceBridge& adb, const std::string& name, std::string_view variant) {
    const std::string staging = staging_folder(name);
    const std::string G = shell_quote(staging), N = shell_quote(on_card(name));
    const auto files = fixture_files(name, variant);
    // A plain mkdir after the two tests fails if the folder exists, so "ready" means this call
    // created it and what is pushed there meets no older content.
    expect_word(adb.shell("if [ ! -e " + G + " ] && [ ! -e " + N + " ]; then mkdir " + G + " && printf ready; fi"),
                "ready", DebuggerFailure::staging_not_created);
    try {
        TemporaryFolder local(new_temporary_folder(platform::temporary_directory(), "kestrova-e2-debugger"));
        std::set<std::string> folders;
        for (const auto& [path, bytes] : files) {
            const fs::path file = local.path() / platform::path_from_utf8(path);
            platform::create_private_directories(file.parent_path());
            platform::File::create_exclusive_private(file).write_all(bytes);
            const std::string remote = staging + "/" + path;
            const std::string parent = remote.substr(0, remote.rfind('/'));
            // Parents are created once each, when the first file below them comes up, which saves
            // a round trip to the device per further file.
            if (folders.insert(parent).second) adb.shell("mkdir -p " + shell_quote(parent));
            adb.push(file, remote, SHELL_TIMEOUT);
        }
        // The recording's name is tested again because mv onto an existing folder would move the
        // staging folder inside it. sync runs before the word is printed, so success is reported
        // only after the card was told to write its data out.
        expect_word(adb.shell("if [ -d " + G + " ] && [ ! -L " + G + " ] && [ ! -e " + N + " ]; then mv " + G + " " +
                              N + " && sync && printf installed; fi"),
                    "installed", DebuggerFailure::not_installed);
    } catch (...) {
        try {
            remove_owned_fixture(adb, name, true);
        } catch (const ImportFailure&) {
            // The installation's own failure is the one to report; what stays is recognisable.
        }
        throw;
    }
}

namespace {

// The metainfo.json of a folder on the card; empty when there is none or the folder is a link.
std::string metainfo_of(DeviceBridge& adb, const std::string& folder) {
    // A metainfo.json of zero bytes reads the same as a missing one. remove_owned_folder then
    // relies on the file check alone, while remove_owned_fixture leaves a placed folder in that
    // state where it is.
    const std::string R = shell_quote(folder), M = shell_quote(folder + "/metainfo.json");
    return read_to_end(adb, "if [ -f " + M + " ] && [ ! -L " + R + " ]; then cat " + M + "; fi", DebuggerFailure::not_owned);
}

void require_own_metainfo(const std::string& text, const std::string& name) {
    // Text that is not JSON gets the same failure as JSON describing something else: ownership
    // that cannot be shown counts as not owned.
    Json source;
    try {
        source = json_text::parse(text);
    } catch (const Json::exception&) {
        throw ImportFailure(DebuggerFailure::not_owned);
    }
    if (!is_test_source(source, name)) throw ImportFailure(DebuggerFailure::not_owned);
}

// Whether a file whose SHA-256 is `digest` holds the tool's `own` bytes or a beginning of them
// (a push cut short).
bool own_or_beginning(const std::string& digest, const std::string& own) {
    // Tries each length from 0 to the full size, so an empty file is accepted too. For 8 own bytes
    // that is up to 9 hashes, which is affordable only because the test files are tiny.
    for (std::size_t size = 0; size <= own.size(); ++size)
        if (crypto::sha256_hex(std::string_view(own).substr(0, size)) == digest) return true;
    return false;
}

// The regular files below `folder` (card paths), each one the tool writes into a test recording
// of `name` and holding the tool's bytes or a beginning of them. A missing folder has none.
std::vector<std::string> owned_files(DeviceBridge& adb, const std::string& folder, const std::string& name) {
    // Either returns files that have all passed both tests, path and content, or throws. It
    // removes nothing itself, so a caller can run it as a pure check before changing the folder.
    const std::string R = shell_quote(folder), prefix = folder + "/";
    // Every path a test recording may hold, with the most the tool writes there.
    const auto own = fixture_files(name, UNKNOWN);
    std::vector<std::string> files;
    for (const auto& line :
         lines(read_to_end(adb, "if [ -d " + R + " ] && [ ! -L " + R + " ]; then find " + R + " -type f -print; fi",
                           DebuggerFailure::foreign_file))) {
        // A line that does not begin with the folder's path turns into an empty name. No test file
        // has that name, so the line is refused as foreign.
        const std::string relative = line.starts_with(prefix) ? line.substr(prefix.size()) : std::string();
        if (!own.count(relative)) throw ImportFailure(DebuggerFailure::foreign_file);
        files.push_back(line);
    }
    // Without this return, sha256sum would run without arguments and wait for standard input.
    if (files.empty()) return files;
    std::string command = "sha256sum";
    for (const auto& file : files) command += " " + shell_quote(file);
    std::map<std::string, std::string> digests;
    for (const auto& line : lines(read_to_end(adb, command, DebuggerFailure::not_owned))) {
        // sha256sum prints the digest, two spaces and the path. A SHA-256 digest has 64 hex
        // digits, so the gap at another position means the line is something else, such as an
        // error text.
        const std::size_t gap = line.find("  ");
        if (gap != 64) throw ImportFailure(DebuggerFailure::not_owned);
        digests[line.substr(gap + 2)] = line.substr(0, gap);
    }
    for (const auto& file : files) {
        auto digest = digests.find(file);
        // A listed file without a digest line, for example one that vanished in between, stops the
        // removal just like one with foreign content.
        if (digest == digests.end() || !own_or_beginning(digest->second, own.at(file.substr(prefix.size()))))
            throw ImportFailure(DebuggerFailure::not_owned);
    }
    return files;
}

// Removes a folder of the tool's own once everything in it is proven so: its metainfo.json (when
// there is one) is the test recording's, and its files are owned_files.
void remove_owned_folder(DeviceBridge& adb, const std::string& folder, const std::string& name) {
    // Both proofs finish before the first rm is sent, so a folder with one foreign file loses
    // nothing. A missing folder passes through without a removal and without a failure.
    if (const std::string text = metainfo_of(adb, folder); !text.empty()) require_own_metainfo(text, name);
    std::vector<std::string> removals, last;
    for (const auto& file : owned_files(adb, folder, name))
        (file.ends_with("/metainfo.json") ? last : removals).push_back("rm " + shell_quote(file));
    // metainfo.json goes last: while it is there, what is left still proves whose it is.
    removals.insert(removals.end(), last.begin(), last.end());
    if (!removals.empty()) {
        // The removals go out as one chain, "rm a && rm b && printf removed". The first that fails
        // stops the rest, and metainfo.json at its end then stays.
        std::string command;
        for (const auto& removal : removals) command += removal + " && ";
        expect_word(adb.shell(command + "printf removed"), "removed", DebuggerFailure::fixture_not_removed);
    }
    const std::string R = shell_quote(folder);
    std::string rmdirs;
    // With -depth, inner folders are printed before the ones that contain them, as rmdir needs.
    // rmdir takes only empty folders, so an entry that the search for regular files passed over,
    // such as a link, stops the chain and is kept.
    for (const auto& line : lines(read_to_end(
             adb, "if [ -d " + R + " ] && [ ! -L " + R + " ]; then find " + R + " -depth -type d -print; fi", DeviceFailure::listing)))
        rmdirs += "rmdir " + shell_quote(line) + " && ";
    if (!rmdirs.empty()) expect_word(adb.shell(rmdirs + "sync && printf removed"), "removed", DebuggerFailure::fixture_not_removed);
}

// The manifest digests of the tool's deletions of a test recording: of its complete files (a
// discard) and of what a damaged one holds (a rejection).
std::set<std::string> owned_digests(const std::string& name) {
    std::set<std::string> digests;
    // UNKNOWN is absent because a recording with a foreign file must never go through the deletion
    // protocol; recover_problem removes it with remove_owned_fixture.
    for (std::string_view variant : {COMPLETE, MISSING, EMPTY}) {
        FileManifest files;
        for (const auto& [path, bytes] : fixture_files(name, variant))
            files[path] = FileRecord{bytes.size(), crypto::sha256_hex(bytes)};
        digests.insert(manifest_digest(files));
    }
    return digests;
}

}  // namespace

// Removes a test recording after proving it is the tool's own; a foreign one throws and stays.
// allow_staging also covers a staging folder left by a stopped installation. With neither folder
// present the call does nothing, so it can be repeated. The name check comes first because the
// paths of all later commands are built from it.
void remove_owned_fixture(DeviceBridge& adb, const std::string& name, bool allow_staging) {
    if (!is_test_recording_name(name)) throw std::invalid_argument("Test recordings are named 20990101_HHMMSS");
    const std::string placed = on_card(name), staging = staging_folder(name);
    if (const std::string text = metainfo_of(adb, placed); !text.empty()) {
        require_own_metainfo(text, name);
        // Called for its failure alone: the content must be proven before the folder is renamed,
        // not only before it is deleted.
        owned_files(adb, placed, name);
        // Out of the recordings' names in one step: a removal stopped half way then leaves only
        // the staging folder, which proves itself the tool's without its metainfo.json.
        const std::string N = shell_quote(placed), G = shell_quote(staging);
        // The target is tested with -L as well because -e does not see a dangling link. An
        // existing target gives "taken", since mv would otherwise put the recording inside it; the
        // recording is then removed where it stands.
        const std::string moved = adb.shell("if [ -e " + G + " ] || [ -L " + G + " ]; then printf taken; elif [ -d " + N +
                                            " ] && [ ! -L " + N + " ]; then mv " + N + " " + G +
                                            " && sync && printf moved; fi");
        if (moved == "moved") remove_owned_folder(adb, staging, name);
        else if (moved == "taken") remove_owned_folder(adb, placed, name);
        else throw ImportFailure(DebuggerFailure::fixture_not_removed);
    }
    // Also runs after a successful move, when the staging folder is already gone and the call
    // finds nothing to remove.
    if (allow_staging) remove_owned_folder(adb, staging, name);
}

bool owned_deletion(const std::string& name, const std::string& digest) {
    // Passed to finish_pending_deletions by remove_leftovers to tell the tool's deletions from a
    // user's. The name alone is not enough: the manifest digest must also be one that the fixed
    // test files produce.
    return is_test_recording_name(name) && owned_digests(name).count(digest) > 0;
}

std::vector<std::string> leftovers(DeviceBridge& adb) {
    const std::string root(ROOT);
    std::vector<std::string> found;
    for (const auto& entry :
         lines(read_to_end(adb, "if [ -d " + root + " ]; then ls -1A " + root + "; fi", DeviceFailure::listing))) {
        std::smatch match;
        // An entry belongs to the tool as a staging folder, as the marker or manifest of one of
        // its own deletions, or as a recording whose content says so. The last test reads from the
        // device and therefore comes after the two that need only the name.
        const bool owned =
            (entry.starts_with(STAGING_PREFIX) && is_test_recording_name(entry.substr(STAGING_PREFIX.size()))) ||
            ((std::regex_match(entry, match, PENDING_NAME()) || std::regex_match(entry, match, MANIFEST_NAME())) &&
             owned_deletion(match[2], match[3])) ||
            holds_test_recording(adb, entry);
        if (owned) found.push_back(on_card(entry));
    }
    return found;
}

}  // namespace detail

// ---------------------------------------------------------------- one run

Report run(DeviceBridge& bridge, const std::string& serial, bool exercise, const std::function<WindowGuard()>& guard) {
    // What a stopped run left goes first, so that no check below meets it. A window syncing
    // meanwhile could finish the same deletions: neither the clean-up nor the exercises run then.
    const std::vector<std::string> left = detail::leftovers(bridge);
    // The guard is asked only when this run may delete something. A plain inspection of a card
    // without leftovers does not need it and uses an empty WindowGuard.
    const WindowGuard windows = exercise || !left.empty() ? guard() : WindowGuard{};
    const std::string workspace = platform::utf8_of(windows.workspace);
    const Json window = {{"workspace", workspace}};
    std::optional<Check> cleared;
    // With a window open the leftovers are only reported, and the inspection below still runs
    // because it changes nothing on the card.
    if (!left.empty() && windows.window_open)
        cleared = Check{LEFTOVERS, CheckStatus::blocked, MSG_WINDOW_OPEN, {{"kept", left}, {"workspace", workspace}}};
    else if (!left.empty())
        cleared = remove_leftovers(bridge, left);
    Report report = inspect_device(bridge, serial);
    // inspect_device creates the report after the clean-up has run, so the result of the clean-up
    // is put in front to keep the checks in the order they happened.
    if (cleared) report.checks.insert(report.checks.begin(), std::move(*cleared));
    if (exercise) {
        if (windows.window_open) {
            // Both exercises are entered as blocked and not left out, so a report that was asked
            // for them cannot pass without having run them.
            report.add(REAL_TRANSFER, CheckStatus::blocked, MSG_WINDOW_OPEN, window);
            report.add(GUARDED, CheckStatus::blocked, MSG_WINDOW_OPEN, window);
        } else {
            exercise_read_only_transfer(bridge, report);
            exercise_faults(bridge, serial, report);
        }
    }
    return report;
}

}  // namespace kestrova::e2::debugger
