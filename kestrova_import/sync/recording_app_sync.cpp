// The device sync of a recording-app device.

#include <set>
#include <string>
#include <vector>

#include "orvane/cleanup.h"
#include "orvane/device.h"
#include "orvane/import.h"
#include "recording/staging.h"
#include "sync/sync_run.h"

namespace kestrova::detail {

namespace {

// The sentence of the failure that stopped the discard is appended directly to this text, so the
// log line carries both.
constexpr const char* MSG_DISCARD_PENDING = "録画の削除が完了していません。端末を再確認してください。";
constexpr const char* MSG_DISCARD_RESTORED =
    "前回削除を選んだ録画が、削除を選んだときと同じであることを確認できないため、削除せずに端末に戻しました。録画を確認し、必要ならもう一度削除を選んでください。";
constexpr const char* MSG_RETIRING = "Driveに保存済みの録画を確認し、端末から削除しています…";
// This general line goes to the log when a retirement fails; the specific reason goes into the
// recording's entry instead.
constexpr const char* MSG_RETIREMENT_PENDING = "端末からの削除が終わっていません。次の接続でもう一度確認します。";
constexpr const char* MSG_UNREADABLE_ENTRIES =
    "端末の録画の保存先に名前を正しく読み取れない項目があったため、その項目には触れずに残しました。管理者に確認してください。";

// One finished recording of this site: its folder name under root_ and the unit id that scan
// obtained for it. Drive lookups go by unit_id, device commands by name.
struct WorkItem {
    std::string name;
    std::string unit_id;
};

// The recording app's device: earlier discards finished, every finished recording given its
// identity, Drive's units retired from the device, the rest imported.
class RecordingAppSync : public SyncRun {
public:
    using SyncRun::SyncRun;

    // The order matters: staging is recovered before any import uses it, discards finish before
    // the listing, and one Drive check covers both pending retirements and the work list before
    // either is acted on.
    SyncSummary run() {
        {
            // Held for this block only; each later step that needs the lock takes its own, so it
            // is not kept across the whole sync.
            DeviceWorkLock lock = work_lock();
            recover_staging(staging_);
        }
        finish_discards();
        // Listed only after finish_discards, because a discard can put a recording back under its
        // own name and this listing has to see it.
        const orvane::FolderListing listing = orvane::recordings_listing(view_, root_);
        // Said once per check, however many such entries there are; the rest goes on as usual.
        if (listing.unreadable) say(MSG_UNREADABLE_ENTRIES);
        const std::vector<std::string>& names = listing.names;
        const std::vector<orvane::PendingClip> pending = orvane::discover_pending(view_, root_, o_.site_id);
        const std::vector<WorkItem> work = scan(names);
        for (const auto& marker : pending)
            report(marker.original_name, ClipState::deleting, {}, 0, 0, marker.unit_id);

        // A set, so a unit found both as a marker and as a listed recording is asked for once.
        std::set<std::string> wanted;
        for (const auto& item : work) wanted.insert(item.unit_id);
        for (const auto& marker : pending) wanted.insert(marker.unit_id);
        // When the check fails, saved stays empty and drive_error holds the reason. With nothing
        // wanted, the reader is not called and there is no error.
        const auto [saved, drive_error] = check_drive(wanted);

        // Markers are not looked up in saved: clean hands the cleanup a reader that asks Drive
        // again. After a failed check, nothing is tried on the device and each marker is counted
        // as pending.
        for (const auto& marker : pending) {
            if (drive_error) {
                ++summary_.cleanup_pending;
                report(marker.original_name, ClipState::cleanup_pending, *drive_error, 0, 0, marker.unit_id);
            } else {
                clean(marker.name, marker.unit_id, marker.original_name, 0, 0);
            }
        }

        const int total = static_cast<int>(work.size());
        // Positions start at 1 for display, so three recordings show as 1/3 to 3/3 while the index
        // runs from 0 to 2. Pending markers are outside this numbering and pass 0, 0.
        for (int position = 1; position <= total; ++position) {
            check_cancelled(cancel_);
            const WorkItem& item = work[static_cast<std::size_t>(position - 1)];
            // After a failed Drive check saved is empty, so every recording takes the import
            // branch and none is retired in this loop.
            if (saved.count(item.unit_id)) {
                say(prefix(position, total) + "Drive保存済みの録画を確認しています…");
                clean(item.name, item.unit_id, item.name, position, total);
            } else {
                say("録画 " + std::to_string(position) + "/" + std::to_string(total) + " を確認しています…");
                import(item, position, total);
            }
        }

        if (!drive_error) {
            // These units are exempt from the pass over PC copies: the loop above has just
            // imported or retired them. Units of pending markers are not in the set, so the pass
            // can cover their copies.
            std::set<std::string> active;
            for (const auto& item : work) active.insert(item.unit_id);
            remove_saved_local_recordings(active);
        }
        return summary_;
    }

private:
    // Discards and problem discards the user chose on an earlier connection. A marker that no
    // longer holds what the decision saw is back under its recording's name, and that recording
    // (with its PC copy, which stays) is listed below like any other.
    void finish_discards() {
        // Turns the outcome of one marker into one count and one log line. The failure is tested
        // first, so result matters only when the step ran to its end.
        auto pending = [this](const std::optional<std::string>& failure, orvane::DiscardResult result) {
            if (failure) {
                ++summary_.discard_pending;
                say(MSG_DISCARD_PENDING + *failure);
            } else if (result == orvane::DiscardResult::restored) {
                say(MSG_DISCARD_RESTORED);
            } else {
                ++summary_.discarded;
                say(MSG_DISCARD_DONE);
            }
        };
        for (const auto& marker : orvane::discover_pending_discards(view_, root_, o_.site_id)) {
            orvane::DiscardResult result = orvane::DiscardResult::restored;
            // With OnCancel::count, a cancel during one discard is counted as pending like other
            // failures, and the loop moves on to the next marker.
            const auto failure = step_failure(OnCancel::count, cancel_, sentence(SyncFailure::pc_copy_unsafe), [&] {
                {
                    DeviceWorkLock lock = work_lock();
                    result = orvane::discard_recording(view_, root_, marker.name, marker.unit_id, std::nullopt);
                }
                // Runs after the device lock is released and only once the device discard is done.
                // If it throws, the whole marker counts as pending.
                if (result == orvane::DiscardResult::discarded) remove_uploaded_local_copy(output_, marker.unit_id);
            });
            pending(failure, result);
        }
        // These markers are handled by name alone, without a unit id, so there is no PC copy step
        // here.
        for (const auto& marker : orvane::discover_pending_problem_discards(view_, root_)) {
            orvane::DiscardResult result = orvane::DiscardResult::restored;
            const auto failure = step_failure(OnCancel::count, cancel_, sentence(SyncFailure::pc_copy_unsafe), [&] {
                DeviceWorkLock lock = work_lock();
                result = orvane::discard_problem_recording(view_, root_, marker.name);
            });
            pending(failure, result);
        }
    }

    // Gives every finished recording of this site its identity, in name order.
    std::vector<WorkItem> scan(const std::vector<std::string>& names) {
        std::vector<WorkItem> work;
        for (const auto& name : names) {
            check_cancelled(cancel_);
            const std::string remote = root_ + "/" + name;
            // A return inside this body ends the step for one recording without a failure, and the
            // loop continues with the next name.
            if (auto failure = step_failure(OnCancel::end_sync, cancel_, sentence(StagingFailure::place), [&] {
                    // Metadata and completeness in one command; metadata that cannot be read
                    // leaves the recording to the checks below.
                    const orvane::RecordingState state = orvane::recording_state(view_, remote, false);
                    // Tested before completeness, so another site's recording is passed over
                    // without being counted or reported, even when it is unfinished.
                    if (state.metadata && of_other_site(*state.metadata)) return;
                    if (!state.complete) {
                        ++summary_.incomplete;
                        report(name, ClipState::incomplete);
                        return;
                    }
                    report(name, ClipState::discovering);
                    const Json identified = orvane::ensure_unit_id(view_, remote, o_.site_id, state.read_metadata());
                    // The only place that adds work: incomplete, foreign and failed recordings
                    // never reach the Drive check or the import loop.
                    work.push_back(WorkItem{name, identified.at("unit_id").get<std::string>()});
                })) {
                ++summary_.failed;
                report(name, ClipState::error, *failure);
            }
        }
        return work;
    }

    bool of_other_site(const Json& metadata) const {
        // A missing or non-string value reads as empty, and empty is never evidence of another
        // site. A recording with neither field therefore counts as this site's.
        auto text = [&](const char* key) -> std::string {
            auto it = metadata.find(key);
            return it != metadata.end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        const std::string site = text("site_id");
        const std::string unit = text("unit_id");
        // Either field is enough: a matching site_id with a unit_id belonging to another site
        // still makes the recording foreign.
        return (!site.empty() && site != o_.site_id) || (!unit.empty() && !unit_id_of_site(unit, o_.site_id));
    }

    // Retires one unit that Drive holds, through a fresh Drive manifest, then its PC copy.
    void clean(const std::string& device_name, const std::string& unit_id, const std::string& display, int position,
               int total) {
        const std::string lead = total ? prefix(position, total) : std::string();
        report(display, ClipState::deleting, {}, position, total, unit_id);
        say(lead + MSG_RETIRING);
        if (auto failure = step_failure(OnCancel::end_sync, cancel_, sentence(orvane::CleanupFailure::invalid), [&] {
                DeviceWorkLock lock = work_lock();
                // Compared under the same lock as the cleanup, so the deletion does not run on a
                // device swapped in since the connection. A mismatch becomes an ordinary pending
                // cleanup.
                if (view_.run({"get-serialno"}) != serial_) throw ImportFailure(SyncFailure::device_switched);
                orvane::cleanup_recording(
                    view_, root_, device_name, unit_id,
                    [this](const std::string& unit) { return fresh_recording(unit); }, o_.log);
            })) {
            // Returning here leaves the PC copy alone whenever the device cleanup did not finish.
            ++summary_.cleanup_pending;
            report(display, ClipState::cleanup_pending, *failure, position, total, unit_id);
            say(lead + MSG_RETIREMENT_PENDING);
            return;
        }
        // Counted before the PC copy is tried: trouble with that copy goes to
        // local_cleanup_pending and does not undo this count.
        ++summary_.cleaned;
        remove_pc_copy(unit_id, [&] { return fresh_recording(unit_id); });
        report(display, ClipState::drive_saved, {}, position, total, unit_id);
    }

    void import(const WorkItem& item, int position, int total) {
        const std::string lead = prefix(position, total);
        if (auto failure = step_failure(OnCancel::end_sync, cancel_, sentence(StagingFailure::place), [&] {
                ClipResult result;
                {
                    DeviceWorkLock lock = work_lock();
                    result = import_clip(
                        view_, root_, item.name, output_, staging_, o_.site_id,
                        [&](const std::string& line) { say(lead + line); },
                        [&](const ClipProgress& progress) {
                            // The import reports progress without knowing the place in the work
                            // list, so a copy is numbered before it is passed on.
                            ClipProgress numbered = progress;
                            numbered.position = position;
                            numbered.total = total;
                            if (o_.on_clip) o_.on_clip(numbered);
                        },
                        {}, true);
                }
                // The metadata is read again after the import, outside the lock. The source is
                // recorded only if the device folder still carries the unit id from the scan;
                // otherwise a later user of the source would pair that id with another recording.
                if (result != ClipResult::incomplete) {
                    const Json metadata = orvane::metadata(view_, root_ + "/" + item.name);
                    auto unit = metadata.find("unit_id");
                    if (unit == metadata.end() || !unit->is_string() || unit->get<std::string>() != item.unit_id)
                        throw ImportFailure(SyncFailure::device_metadata_changed);
                    DeviceSource source{adb_, serial_, root_, item.name, item.unit_id, staging_, operation_lock_};
                    summary_.sources[item.unit_id] = source;
                    if (o_.on_source) o_.on_source(source);
                }
                // Reached only when the check above passed, so an import followed by a changed
                // unit id counts once, as failed.
                switch (result) {
                    case ClipResult::imported: ++summary_.imported; break;
                    case ClipResult::existing: ++summary_.existing; break;
                    case ClipResult::incomplete: ++summary_.incomplete; break;
                }
            })) {
            ++summary_.failed;
            report(item.name, ClipState::error, *failure, position, total);
            say(*failure);
        }
    }

};

}  // namespace

SyncSummary sync_recording_app(const SyncOptions& options, std::shared_ptr<Adb> adb, AdbView& view,
                               DeviceTransport transport, std::string root, OutputDirectory directory) {
    // The run keeps references to options and view, which must outlive it; it is a local object
    // used for a single run, since its summary only accumulates.
    RecordingAppSync sync(options, std::move(adb), view, std::move(transport), std::move(root), std::move(directory));
    return sync.run();
}

}  // namespace kestrova::detail
