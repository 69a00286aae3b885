#pragma once

// What both kinds of device share in one check (the connection, the PC folders, the locks,
// the callbacks, the Drive reads and the summary), for the run of each kind in its own file
// (recording_app_sync.cpp, e2_sync.cpp). Private to the sync: nothing outside sync/ includes it.

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "adb/adb.h"
#include "platform/files.h"
#include "recording/import.h"
#include "sync/device_sync.h"

namespace kestrova::detail {

namespace fs = std::filesystem;

inline constexpr const char* MSG_CHECKING_DRIVE = "端末の録画がDriveに保存されているか確認しています…";
inline constexpr std::size_t LOCAL_PASS_BATCH = 100;

inline std::string prefix(int position, int total) {
    return "録画 " + std::to_string(position) + "/" + std::to_string(total) + "：";
}

// What one step of the sync does with a cancel: end the sync, or count it like any other
// failure (earlier discards, removals of PC copies).
enum class OnCancel { end_sync, count };

// Runs one step and gives back the sentence of its failure, or nothing when it worked: the
// sync reports each failure of a recording in the log and its entry, in these words.
// Operating-system errors never reach the user as English text: `system_sentence` is what
// they mean at that step.
template <class Body>
std::optional<std::string> step_failure(OnCancel on_cancel, const CancelEvent* cancel,
                                        const std::string& system_sentence, Body&& body) {
    try {
        body();
        return std::nullopt;
    } catch (const ImportCancelled& e) {
        if (on_cancel == OnCancel::end_sync) throw;
        return std::string(e.what());
    } catch (const ImportFailure& e) {
        // A cancel that killed a device command shows up as its failure first.
        if (on_cancel == OnCancel::end_sync) check_cancelled(cancel);
        return std::string(e.what());
    } catch (const std::system_error&) {  // filesystem_error is one too
        if (on_cancel == OnCancel::end_sync) check_cancelled(cancel);
        return system_sentence;
    }
}

// What both kinds of device share in one check: the connection, the PC folders, the locks,
// the callbacks, the Drive reads and the summary.
class SyncRun {
public:
    SyncRun(const SyncOptions& options, std::shared_ptr<Adb> adb, AdbView& view, DeviceTransport transport,
            std::string root, OutputDirectory directory)
        : o_(options),
          cancel_(options.cancel_event),
          adb_(std::move(adb)),
          view_(view),
          serial_(transport.serial),
          root_(std::move(root)),
          output_(std::move(directory.output)),
          staging_(std::move(directory.staging)),
          operation_lock_(OperationLock::of_directory(staging_)) {
        summary_.output = output_;
        summary_.device_root = root_;
        summary_.transport = std::move(transport);
    }

protected:
    DeviceWorkLock work_lock() { return DeviceWorkLock(operation_lock_, staging_, cancel_); }

    void say(const std::string& line) const {
        if (o_.log) o_.log(line);
    }

    void report(const std::string& name, ClipState state, const std::string& error = {}, int position = 0,
                int total = 0, std::optional<std::string> unit_id = std::nullopt,
                std::optional<fs::path> path = std::nullopt) const {
        if (!o_.on_clip) return;
        ClipProgress progress;
        progress.name = name;
        progress.path = std::move(path);
        progress.state = state;
        progress.error = error;
        progress.position = position;
        progress.total = total;
        progress.unit_id = std::move(unit_id);
        o_.on_clip(progress);
    }

    // Every call of the caller's reader: a cancel passes through, any other failure is the
    // one sentence about Drive.
    std::map<std::string, DriveRecording> read_saved(const std::set<std::string>& unit_ids) const {
        check_cancelled(cancel_);
        try {
            return o_.drive_reader(unit_ids);
        } catch (const ImportCancelled&) {
            throw;
        } catch (const std::exception&) {
            check_cancelled(cancel_);
            throw ImportFailure(SyncFailure::drive_read);
        }
    }

    struct DriveCheck {
        std::map<std::string, DriveRecording> saved;
        std::optional<std::string> error;  // the check failed (a cancel included)
    };

    // The one Drive read for the whole work list; a failure never stops the sync.
    DriveCheck check_drive(const std::set<std::string>& unit_ids) const {
        say(MSG_CHECKING_DRIVE);
        DriveCheck check;
        if (!unit_ids.empty()) {
            try {
                check.saved = read_saved(unit_ids);
            } catch (const ImportFailure& e) {
                check.error = e.what();
            }
        }
        if (o_.on_drive_checked) o_.on_drive_checked(check.saved, check.error.value_or(""));
        return check;
    }

    // Removes the PC copy of a unit Drive holds, counting what became of it.
    void remove_pc_copy(const std::string& unit_id, const std::function<std::optional<DriveRecording>()>& record) {
        bool removed = false;
        if (auto failure = step_failure(OnCancel::count, cancel_, sentence(SyncFailure::pc_copy_unsafe), [&] {
                removed = remove_saved_local_copy(output_, unit_id, record(), cancel_);
            })) {
            ++summary_.local_cleanup_pending;
            say(*failure);
        } else if (removed) {
            ++summary_.local_cleaned;
        }
    }

    std::optional<DriveRecording> fresh_recording(const std::string& unit_id) const {
        auto records = read_saved({unit_id});
        auto found = records.find(unit_id);
        if (found == records.end()) return std::nullopt;
        return std::move(found->second);
    }

    // PC copies of units that left the device: removed once Drive holds exactly their bytes.
    void remove_saved_local_recordings(const std::set<std::string>& active) {
        std::vector<std::string> units;
        std::vector<platform::DirectoryEntry> entries;
        try {
            entries = platform::list_directory(output_);
        } catch (const std::system_error&) {
            say(sentence(SyncFailure::pc_copy_unsafe));
            return;
        }
        for (const auto& entry : entries)
            if (entry.kind == platform::EntryKind::directory && full_match(UNIT_ID(), entry.name) &&
                !active.count(entry.name))
                units.push_back(entry.name);
        std::sort(units.begin(), units.end());
        for (std::size_t start = 0; start < units.size(); start += LOCAL_PASS_BATCH) {
            const std::set<std::string> batch(units.begin() + static_cast<std::ptrdiff_t>(start),
                                              units.begin() + static_cast<std::ptrdiff_t>(
                                                                  std::min(units.size(), start + LOCAL_PASS_BATCH)));
            std::map<std::string, DriveRecording> saved;
            try {
                saved = read_saved(batch);
            } catch (const ImportFailure& e) {
                say(e.what());
                return;
            }
            // Named references rather than a structured binding: clang 14 cannot capture one.
            for (const auto& entry : saved) {
                const auto& record = entry.second;
                if (batch.count(entry.first))
                    remove_pc_copy(entry.first, [&] { return std::optional<DriveRecording>(record); });
            }
        }
    }

    const SyncOptions& o_;
    const CancelEvent* cancel_;
    std::shared_ptr<Adb> adb_;
    AdbView& view_;
    std::string serial_;
    std::string root_;
    fs::path output_;
    fs::path staging_;
    std::shared_ptr<OperationLock> operation_lock_;
    SyncSummary summary_;
};

// The run of each kind of device on a connection sync_recordings has made.
SyncSummary sync_recording_app(const SyncOptions& options, std::shared_ptr<Adb> adb, AdbView& view,
                               DeviceTransport transport, std::string root, OutputDirectory directory);
SyncSummary sync_e2(const SyncOptions& options, std::shared_ptr<Adb> adb, AdbView& view, DeviceTransport transport,
                    std::string root, OutputDirectory directory);

}  // namespace kestrova::detail
