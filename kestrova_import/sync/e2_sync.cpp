// The device sync of an E2 over USB.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "e2/e2.h"
#include "recording/staging.h"
#include "sync/sync_run.h"

namespace kestrova::detail {

namespace {

constexpr const char* MSG_NOT_AN_IMPORT =
    "E2の録画情報を正常な取込対象として確認できませんでした。読めるファイルと診断記録をPCへ回収しました。 ";
constexpr const char* MSG_TEST_DATA_LEFT =
    "E2に診断ツールの試験データが残っています。取り込まずに残し、診断ツールを次に実行したときに削除します。";

// The E2 over USB: its clock set first, its card judged before anything is deleted, deletions
// of earlier connections finished, and a recording that is not complete collected for
// diagnosis instead of imported.
class E2Sync : public SyncRun {
public:
    using SyncRun::SyncRun;

    SyncSummary run() {
        health_ = e2::storage_health(view_);
        if (health_.code() != e2::StorageCode::ok) say(health_.message());
        if (health_.safe_to_delete()) finish_deletions();
        {
            DeviceWorkLock lock = work_lock();
            recover_staging(staging_);
        }
        const std::vector<Described> work = scan(e2::clip_names(view_));

        std::set<std::string> wanted;
        for (const auto& item : work) wanted.insert(item.identity.unit_id);
        const auto [saved, drive_error] = check_drive(wanted);

        const int total = static_cast<int>(work.size());
        for (int position = 1; position <= total; ++position) {
            check_cancelled(cancel_);
            const Described& item = work[static_cast<std::size_t>(position - 1)];
            if (saved.count(item.identity.unit_id))
                retire(item, position, total);
            else
                import(item, position, total);
        }
        if (!drive_error) remove_saved_local_recordings(wanted);
        return summary_;
    }

private:
    struct Described {
        std::string name;
        e2::RecordingIdentity identity;
    };

    const std::string& site_id() const { return o_.site_id; }

    // Deletions an earlier connection committed on the card. Those of recordings Drive holds
    // count as cleaned; the user's discards and rejections count apart.
    void finish_deletions() {
        e2::PendingDeletions finished;
        {
            DeviceWorkLock lock = work_lock();
            finished = e2::finish_pending_deletions(view_);
        }
        using enum e2::DeletionKind;
        summary_.cleaned += finished.finished_of(upload);
        summary_.discarded += finished.finished_of(discard) + finished.finished_of(reject);
        summary_.cleanup_pending += finished.left_of(upload);
        summary_.discard_pending += finished.left_of(discard) + finished.left_of(reject);
        for (const auto& failure : finished.failures) say(failure);
    }

    // Inspects and describes every recording in name order. One that is not complete, or whose
    // own files cannot be what they claim, is collected for diagnosis and set aside; one that
    // cannot be read is a failure of this run.
    std::vector<Described> scan(const std::vector<std::string>& names) {
        std::vector<Described> work;
        for (const auto& name : names) {
            check_cancelled(cancel_);
            std::optional<e2::RecordingInspection> inspection;
            bool test_data = false;
            if (auto failure = step_failure(OnCancel::end_sync, cancel_, sentence(AdbFailure::connection_cut), [&] {
                    test_data = e2::holds_test_recording(view_, name);
                    if (!test_data) inspection = e2::inspect_recording(view_, name);
                })) {
                fail(name, *failure);
                continue;
            }
            if (test_data) {
                leave_test_data();
                continue;
            }
            if (!inspection->complete()) {
                set_aside(*inspection, std::nullopt);
                continue;
            }
            report(name, ClipState::discovering);
            std::optional<e2::RecordingIdentity> identity;
            std::optional<std::string> content_failure;
            if (auto failure = step_failure(OnCancel::end_sync, cancel_, sentence(AdbFailure::connection_cut), [&] {
                    try {
                        identity = e2::describe(view_, name, site_id());
                    } catch (const e2::ContentFailure& e) {
                        content_failure = e.what();
                    }
                })) {
                fail(name, *failure);
                continue;
            }
            if (content_failure) {
                set_aside(*inspection, content_failure);
                continue;
            }
            if (!identity) {
                ++summary_.incomplete;
                report(name, ClipState::incomplete);
                continue;
            }
            if (e2::is_test_recording(*identity)) {
                leave_test_data();
                continue;
            }
            work.push_back(Described{name, std::move(*identity)});
        }
        return work;
    }

    // A test recording of the diagnostics tool (an interrupted run leaves them) is neither
    // imported nor collected: it would become a recording to approve and upload.
    void leave_test_data() {
        if (!test_data_told_) say(MSG_TEST_DATA_LEFT);
        test_data_told_ = true;
    }

    void fail(const std::string& name, const std::string& message, int position = 0, int total = 0,
              std::optional<std::string> unit_id = std::nullopt) {
        ++summary_.failed;
        report(name, ClipState::error, message, position, total, std::move(unit_id));
        say(message);
    }

    // Collects the readable files of a recording that is not imported into its problem
    // folder; the device recording is not changed. `content_failure`: the recording looked
    // complete, but its own information could not be taken for a recording.
    void set_aside(const e2::RecordingInspection& inspection, const std::optional<std::string>& content_failure) {
        e2::ProblemRecovery recovery;
        try {
            recovery = e2::recover_problem_recording(view_, inspection, serial_, site_id(), health_,
                                                     o_.troubleshooting_root);
        } catch (const std::system_error&) {
            check_cancelled(cancel_);
            throw ImportFailure(e2::RecoveryFailure::unsafe_problem_folder);
        }
        const e2::ProblemReport& report_ = recovery.report;
        if (!report_.recovery_complete) {
            ++summary_.failed;
            const std::string message = report_.error.value_or(sentence(e2::RecoveryFailure::recovery_unfinished));
            report(inspection.name, ClipState::recovery_pending, message, 0, 0, std::nullopt, recovery.directory);
            say(message);
            return;
        }
        ++summary_.rejected;
        const std::string message = content_failure ? MSG_NOT_AN_IMPORT + *content_failure
                                                    : e2::problem_message(inspection, health_);
        const ClipState state =
            content_failure || inspection.recoverable() ? ClipState::rejected : ClipState::manual_review;
        report(inspection.name, state, message, 0, 0, std::nullopt, recovery.directory);
        say(message);
    }

    // Deletes from the card a recording Drive holds, then its PC copy. Drive is read afresh
    // under the locks, once more after the device comparison, and the device must still be the
    // one of this sync: the check of the whole work list may be long past.
    void retire(const Described& item, int position, int total) {
        const std::string& unit_id = item.identity.unit_id;
        std::optional<DriveRecording> record;
        if (auto failure = step_failure(OnCancel::end_sync, cancel_, sentence(e2::DeletionFailure::removal_stopped).c_str(), [&] {
                DeviceWorkLock lock = work_lock();
                if (view_.run({"get-serialno"}) != serial_) throw ImportFailure(SyncFailure::device_switched);
                record = fresh_recording(unit_id);
                e2::delete_uploaded_recording(view_, item.name, unit_id, site_id(), record,
                                              [&] { return fresh_recording(unit_id); });
            })) {
            ++summary_.cleanup_pending;
            report(item.name, ClipState::cleanup_pending, *failure, position, total, unit_id);
            say(*failure);
            return;
        }
        ++summary_.cleaned;
        report(item.name, ClipState::drive_saved, {}, position, total, unit_id);
        remove_pc_copy(unit_id, [&] { return record; });
    }

    void import(const Described& item, int position, int total) {
        const std::string lead = prefix(position, total);
        const std::string& unit_id = item.identity.unit_id;
        if (auto failure = step_failure(OnCancel::end_sync, cancel_, sentence(StagingFailure::place), [&] {
                ClipResult result;
                {
                    DeviceWorkLock lock = work_lock();
                    result = e2::import_recording(
                        view_, item.identity, output_, staging_, [&](const std::string& line) { say(lead + line); },
                        [&](ClipState state, const fs::path& folder) {
                            report(item.name, state, {}, position, total, unit_id, folder);
                        });
                }
                DeviceSource source{adb_,    serial_,         std::string(e2::ROOT), item.name, unit_id,
                                    staging_, operation_lock_, DeviceSourceKind::e2_usb, site_id()};
                summary_.sources[unit_id] = source;
                if (o_.on_source) o_.on_source(source);
                ++(result == ClipResult::existing ? summary_.existing : summary_.imported);
            })) {
            fail(item.name, *failure, position, total, unit_id);
        }
    }

    e2::StorageHealth health_;
    bool test_data_told_ = false;
};

}  // namespace

SyncSummary sync_e2(const SyncOptions& options, std::shared_ptr<Adb> adb, AdbView& view, DeviceTransport transport,
                    std::string root, OutputDirectory directory) {
    E2Sync sync(options, std::move(adb), view, std::move(transport), std::move(root), std::move(directory));
    return sync.run();
}

}  // namespace kestrova::detail
