#include "sync/device_sync.h"

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include "e2/e2.h"
#include "orvane/cleanup.h"
#include "orvane/device.h"
#include "orvane/import.h"
#include "platform/files.h"
#include "platform/system.h"
#include "recording/staging.h"

namespace kestrova {

namespace fs = std::filesystem;

namespace {

constexpr const char* MSG_DISCARD_DONE = "前回削除を選んだ録画の削除を完了しました。";
constexpr const char* MSG_DISCARD_PENDING = "録画の削除が完了していません。端末を再確認してください。";
constexpr const char* MSG_DISCARD_RESTORED =
    "前回削除を選んだ録画が、削除を選んだときと同じであることを確認できないため、削除せずに端末に戻しました。録画を確認し、必要ならもう一度削除を選んでください。";
constexpr const char* MSG_CHECKING_DRIVE = "端末の録画がDriveに保存されているか確認しています…";
constexpr const char* MSG_RETIRING = "Driveに保存済みの録画を確認し、端末から削除しています…";
constexpr const char* MSG_RETIREMENT_PENDING = "端末からの削除が終わっていません。次の接続でもう一度確認します。";
constexpr const char* MSG_SETTING_CLOCK = "E2の時計をPCの日時に合わせています…";
constexpr const char* MSG_UNREADABLE_ENTRIES =
    "端末の録画の保存先に名前を正しく読み取れない項目があったため、その項目には触れずに残しました。管理者に確認してください。";
constexpr const char* MSG_NOT_AN_IMPORT =
    "E2の録画情報を正常な取込対象として確認できませんでした。読めるファイルと診断記録をPCへ回収しました。 ";
constexpr const char* MSG_TEST_DATA_LEFT =
    "E2に診断ツールの試験データが残っています。取り込まずに残し、診断ツールを次に実行したときに削除します。";
constexpr std::size_t LOCAL_PASS_BATCH = 100;
constexpr auto LOCK_SLICE = std::chrono::milliseconds(200);

std::string prefix(int position, int total) {
    return "録画 " + std::to_string(position) + "/" + std::to_string(total) + "：";
}

// What one step of the sync does with a cancel: end the sync, or count it like any other
// failure (earlier discards, removals of PC copies).
enum class OnCancel { end_sync, count };

// Runs one step and gives back the sentence of its failure, or nothing when it worked.
// Operating-system errors never reach the user as English text: `system_message` is what
// they mean at that step.
template <class Body>
std::optional<std::string> step_failure(OnCancel on_cancel, const CancelEvent* cancel, const char* system_message,
                                        Body&& body) {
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
        return std::string(system_message);
    }
}

// Every entry below `folder`, at any depth, by relative path ("/" separated), never
// following a link.
std::vector<std::pair<std::string, platform::EntryKind>> tree_entries(const fs::path& folder) {
    std::vector<std::pair<std::string, platform::EntryKind>> found;
    std::vector<std::string> pending{""};
    while (!pending.empty()) {
        const std::string relative = std::move(pending.back());
        pending.pop_back();
        for (auto& entry : platform::list_directory(relative.empty() ? folder : folder / platform::path_from_utf8(relative))) {
            std::string path = relative.empty() ? entry.name : relative + "/" + entry.name;
            if (entry.kind == platform::EntryKind::directory) pending.push_back(path);
            found.emplace_back(std::move(path), entry.kind);
        }
    }
    return found;
}

std::set<std::string> proper_ancestors(const std::set<std::string>& names) {
    std::set<std::string> out;
    for (const auto& name : names)
        for (std::size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1))
            out.insert(name.substr(0, slash));
    return out;
}

// Deletes a PC copy: its listed files, then what the file manager may have left and the
// emptied folders, deepest first, then the folder. Anything else stops it.
void delete_local_directory(const fs::path& folder, const std::set<std::string>& listed) {
    for (const auto& name : listed) {
        const fs::path file = folder / platform::path_from_utf8(name);
        if (platform::entry_info(file).kind != platform::EntryKind::missing) fs::remove(file);
    }
    auto rest = tree_entries(folder);
    std::stable_sort(rest.begin(), rest.end(), [](const auto& a, const auto& b) {
        return std::count(a.first.begin(), a.first.end(), '/') > std::count(b.first.begin(), b.first.end(), '/');
    });
    for (const auto& [relative, kind] : rest) {
        const fs::path path = folder / platform::path_from_utf8(relative);
        const std::string leaf = platform::utf8_of(path.filename());
        if (kind == platform::EntryKind::regular && is_desktop_file(leaf)) fs::remove(path);
        else if (kind == platform::EntryKind::directory) fs::remove(path);
        else throw ImportFailure(MSG_PC_COPY_UNSAFE);
    }
    fs::remove(folder);
}

// The size a Drive file entry names, when it names one.
std::optional<std::uint64_t> entry_size(const Json& entry) {
    auto size = entry.find("size");
    if (size == entry.end() || !size->is_number_integer()) return std::nullopt;
    if (size->is_number_unsigned()) return size->get<std::uint64_t>();
    if (size->get<std::int64_t>() < 0) return std::nullopt;
    return size->get<std::uint64_t>();
}

// ---------------------------------------------------------------- the sync

struct WorkItem {
    std::string name;
    std::string unit_id;
};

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
            throw ImportFailure(MSG_DRIVE_READ);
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
        if (auto failure = step_failure(OnCancel::count, cancel_, MSG_PC_COPY_UNSAFE, [&] {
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
            say(MSG_PC_COPY_UNSAFE);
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

class RecordingAppSync : public SyncRun {
public:
    using SyncRun::SyncRun;

    SyncSummary run() {
        {
            DeviceWorkLock lock = work_lock();
            recover_staging(staging_);
        }
        finish_discards();
        const orvane::FolderListing listing = orvane::recordings_listing(view_, root_);
        // Said once per check, however many such entries there are; the rest goes on as usual.
        if (listing.unreadable) say(MSG_UNREADABLE_ENTRIES);
        const std::vector<std::string>& names = listing.names;
        const std::vector<orvane::PendingClip> pending = orvane::discover_pending(view_, root_, o_.site_id);
        const std::vector<WorkItem> work = scan(names);
        for (const auto& marker : pending)
            report(marker.original_name, ClipState::deleting, {}, 0, 0, marker.unit_id);

        std::set<std::string> wanted;
        for (const auto& item : work) wanted.insert(item.unit_id);
        for (const auto& marker : pending) wanted.insert(marker.unit_id);
        const auto [saved, drive_error] = check_drive(wanted);

        for (const auto& marker : pending) {
            if (drive_error) {
                ++summary_.cleanup_pending;
                report(marker.original_name, ClipState::cleanup_pending, *drive_error, 0, 0, marker.unit_id);
            } else {
                clean(marker.name, marker.unit_id, marker.original_name, 0, 0);
            }
        }

        const int total = static_cast<int>(work.size());
        for (int position = 1; position <= total; ++position) {
            check_cancelled(cancel_);
            const WorkItem& item = work[static_cast<std::size_t>(position - 1)];
            if (saved.count(item.unit_id)) {
                say(prefix(position, total) + "Drive保存済みの録画を確認しています…");
                clean(item.name, item.unit_id, item.name, position, total);
            } else {
                say("録画 " + std::to_string(position) + "/" + std::to_string(total) + " を確認しています…");
                import(item, position, total);
            }
        }

        if (!drive_error) {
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
            const auto failure = step_failure(OnCancel::count, cancel_, MSG_PC_COPY_UNSAFE, [&] {
                {
                    DeviceWorkLock lock = work_lock();
                    result = orvane::discard_recording(view_, root_, marker.name, marker.unit_id, std::nullopt);
                }
                if (result == orvane::DiscardResult::discarded) remove_uploaded_local_copy(output_, marker.unit_id);
            });
            pending(failure, result);
        }
        for (const auto& marker : orvane::discover_pending_problem_discards(view_, root_)) {
            orvane::DiscardResult result = orvane::DiscardResult::restored;
            const auto failure = step_failure(OnCancel::count, cancel_, MSG_PC_COPY_UNSAFE, [&] {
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
            std::optional<Json> metadata;
            try {
                metadata = orvane::metadata(view_, remote);
            } catch (const ImportCancelled&) {
                throw;
            } catch (const ImportFailure&) {
            }
            if (metadata && of_other_site(*metadata)) continue;
            if (auto failure = step_failure(OnCancel::end_sync, cancel_, MSG_IMPORT_LOCK_PLACE, [&] {
                    if (!orvane::complete(view_, remote)) {
                        ++summary_.incomplete;
                        report(name, ClipState::incomplete);
                        return;
                    }
                    report(name, ClipState::discovering);
                    const Json identified = orvane::ensure_unit_id(view_, remote, o_.site_id);
                    work.push_back(WorkItem{name, identified.at("unit_id").get<std::string>()});
                })) {
                ++summary_.failed;
                report(name, ClipState::error, *failure);
            }
        }
        return work;
    }

    bool of_other_site(const Json& metadata) const {
        auto text = [&](const char* key) -> std::string {
            auto it = metadata.find(key);
            return it != metadata.end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        const std::string site = text("site_id");
        const std::string unit = text("unit_id");
        return (!site.empty() && site != o_.site_id) || (!unit.empty() && !unit_id_of_site(unit, o_.site_id));
    }

    // Retires one unit that Drive holds, through a fresh Drive manifest, then its PC copy.
    void clean(const std::string& device_name, const std::string& unit_id, const std::string& display, int position,
               int total) {
        const std::string lead = total ? prefix(position, total) : std::string();
        report(display, ClipState::deleting, {}, position, total, unit_id);
        say(lead + MSG_RETIRING);
        if (auto failure = step_failure(OnCancel::end_sync, cancel_, orvane::MSG_INVALID, [&] {
                DeviceWorkLock lock = work_lock();
                if (view_.run({"get-serialno"}) != serial_) throw ImportFailure(MSG_DEVICE_SWITCHED);
                orvane::cleanup_recording(
                    view_, root_, device_name, unit_id,
                    [this](const std::string& unit) { return fresh_recording(unit); }, o_.log);
            })) {
            ++summary_.cleanup_pending;
            report(display, ClipState::cleanup_pending, *failure, position, total, unit_id);
            say(lead + MSG_RETIREMENT_PENDING);
            return;
        }
        ++summary_.cleaned;
        remove_pc_copy(unit_id, [&] { return fresh_recording(unit_id); });
        report(display, ClipState::drive_saved, {}, position, total, unit_id);
    }

    void import(const WorkItem& item, int position, int total) {
        const std::string lead = prefix(position, total);
        if (auto failure = step_failure(OnCancel::end_sync, cancel_, MSG_IMPORT_LOCK_PLACE, [&] {
                ClipResult result;
                {
                    DeviceWorkLock lock = work_lock();
                    result = import_clip(
                        view_, root_, item.name, output_, staging_, o_.site_id,
                        [&](const std::string& line) { say(lead + line); },
                        [&](const ClipProgress& progress) {
                            ClipProgress numbered = progress;
                            numbered.position = position;
                            numbered.total = total;
                            if (o_.on_clip) o_.on_clip(numbered);
                        });
                }
                if (result != ClipResult::incomplete) {
                    const Json metadata = orvane::metadata(view_, root_ + "/" + item.name);
                    auto unit = metadata.find("unit_id");
                    if (unit == metadata.end() || !unit->is_string() || unit->get<std::string>() != item.unit_id)
                        throw ImportFailure(MSG_DEVICE_METADATA_CHANGED);
                    DeviceSource source{adb_, serial_, root_, item.name, item.unit_id, staging_, operation_lock_};
                    summary_.sources[item.unit_id] = source;
                    if (o_.on_source) o_.on_source(source);
                }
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

// The E2 over USB: its clock set first, its card judged before anything is deleted, deletions
// of earlier connections finished, and a recording that is not complete collected for
// diagnosis instead of imported.
class E2Sync : public SyncRun {
public:
    using SyncRun::SyncRun;

    SyncSummary run() {
        health_ = e2::storage_health(view_);
        if (health_.code != "ok") say(health_.message);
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
        auto of_kind = [](const std::map<std::string, int>& counts, const char* kind) {
            auto it = counts.find(kind);
            return it == counts.end() ? 0 : it->second;
        };
        summary_.cleaned += of_kind(finished.finished_by_kind, "delete");
        summary_.discarded += of_kind(finished.finished_by_kind, "discard") + of_kind(finished.finished_by_kind, "reject");
        summary_.cleanup_pending += of_kind(finished.left_by_kind, "delete");
        summary_.discard_pending += of_kind(finished.left_by_kind, "discard") + of_kind(finished.left_by_kind, "reject");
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
            if (auto failure = step_failure(OnCancel::end_sync, cancel_, MSG_CONNECTION_CUT, [&] {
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
            if (auto failure = step_failure(OnCancel::end_sync, cancel_, MSG_CONNECTION_CUT, [&] {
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
            throw ImportFailure(e2::MSG_UNSAFE_PROBLEM_FOLDER);
        }
        const e2::ProblemReport& report_ = recovery.report;
        if (!report_.recovery_complete) {
            ++summary_.failed;
            const std::string message = report_.error.value_or(e2::MSG_RECOVERY_UNFINISHED);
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
        if (auto failure = step_failure(OnCancel::end_sync, cancel_, e2::MSG_REMOVAL_STOPPED, [&] {
                DeviceWorkLock lock = work_lock();
                if (view_.run({"get-serialno"}) != serial_) throw ImportFailure(MSG_DEVICE_SWITCHED);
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
        if (auto failure = step_failure(OnCancel::end_sync, cancel_, MSG_IMPORT_LOCK_PLACE, [&] {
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
                                    staging_, operation_lock_, "e2-usb",              site_id()};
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

// ---------------------------------------------------------------- locks

std::shared_ptr<OperationLock> OperationLock::of_directory(const fs::path& staging) {
    static std::mutex registry_mutex;
    static std::map<std::string, std::weak_ptr<OperationLock>> registry;
    const std::string key = platform::utf8_of(fs::absolute(staging).lexically_normal());
    std::lock_guard guard(registry_mutex);
    std::shared_ptr<OperationLock> lock = registry[key].lock();
    if (!lock) {
        lock = std::make_shared<OperationLock>();
        registry[key] = lock;
    }
    return lock;
}

std::unique_lock<std::timed_mutex> OperationLock::acquire(const CancelEvent* cancel_event) {
    std::unique_lock<std::timed_mutex> lock(mutex_, std::defer_lock);
    do check_cancelled(cancel_event);
    while (!lock.try_lock_for(LOCK_SLICE));
    return lock;
}

DeviceWorkLock::DeviceWorkLock(std::shared_ptr<OperationLock> operation, const fs::path& lock_directory,
                               const CancelEvent* cancel_event)
    : lock_(std::move(operation)), operation_(lock_->acquire(cancel_event)), import_(lock_directory) {}

// ---------------------------------------------------------------- the sync

SyncSummary sync_recordings(const SyncOptions& options) {
    if (!options.drive_reader) throw std::invalid_argument("drive_reader is required");
    check_cancelled(options.cancel_event);
    auto adb = std::make_shared<Adb>(find_adb(options.adb_path));
    AdbView view(adb, options.cancel_event);
    const std::string serial = view.connect();
    const bool e2_device = e2::probe(view);
    check_cancelled(options.cancel_event);  // the probe answers false when cancelled
    const DeviceTransport transport{platform::utf8_of(view.executable()), view.transport_id().value_or(""), serial};
    if (e2_device) {
        const std::string root(e2::ROOT);
        if (options.on_device) options.on_device(transport, root);
        if (options.log) options.log(MSG_SETTING_CLOCK);
        // Creation times of later recordings come from this clock.
        e2::sync_clock(view);
        E2Sync sync(options, adb, view, transport, root, output_directory(options.output));
        return sync.run();
    }
    const std::string root = orvane::recordings_root(orvane::package(view, options.package));
    if (options.on_device) options.on_device(transport, root);
    RecordingAppSync sync(options, adb, view, transport, root, output_directory(options.output));
    return sync.run();
}

// ---------------------------------------------------------------- PC copies

bool remove_saved_local_copy(const fs::path& output, const std::string& unit_id,
                             const std::optional<DriveRecording>& record, const CancelEvent* cancel_event) {
    const fs::path folder = output / platform::path_from_utf8(unit_id);
    const platform::EntryKind kind = platform::entry_info(folder).kind;
    std::error_code ec;
    if (kind == platform::EntryKind::missing || (kind == platform::EntryKind::link && !fs::exists(folder, ec)))
        return false;
    if (!full_match(UNIT_ID(), unit_id) || kind != platform::EntryKind::directory || !record ||
        record->unit_id != unit_id || !record->files.is_object())
        throw ImportFailure(MSG_PC_COPY_UNSAFE);
    std::set<std::string> listed;
    for (const auto& [name, entry] : record->files.items()) {
        if (!valid_recording_path(name)) throw ImportFailure(MSG_PC_COPY_UNSAFE);
        listed.insert(name);
    }
    if (listed.empty() || listed.size() > 1000 || !listed.count("metadata.json"))
        throw ImportFailure(MSG_PC_COPY_UNSAFE);

    const std::set<std::string> directories = proper_ancestors(listed);
    std::vector<std::pair<std::string, platform::EntryKind>> entries;
    try {
        entries = tree_entries(folder);
    } catch (const std::system_error&) {
        throw ImportFailure(MSG_PC_COPY_UNSAFE);
    }
    for (const auto& [relative, entry_kind] : entries) {
        bool allowed = false;
        switch (entry_kind) {
            case platform::EntryKind::directory: allowed = directories.count(relative) != 0; break;
            case platform::EntryKind::link: allowed = false; break;
            default:
                allowed = listed.count(relative) != 0 ||
                          (entry_kind == platform::EntryKind::regular && is_desktop_file(relative.substr(relative.rfind('/') + 1)));
        }
        if (!allowed) throw ImportFailure(MSG_PC_COPY_UNSAFE);
    }

    // A partial copy may go as well: only what is there is compared.
    for (const auto& name : listed) {
        const fs::path file = folder / platform::path_from_utf8(name);
        const platform::EntryInfo info = platform::entry_info(file);
        if (info.kind == platform::EntryKind::missing) continue;
        const Json& entry = record->files.at(name);
        const auto size = entry.is_object() ? entry_size(entry) : std::nullopt;
        const auto sha = entry.is_object() ? entry.find("sha256") : entry.end();
        if (info.kind != platform::EntryKind::regular || !size || *size != info.size || sha == entry.end() ||
            !sha->is_string() || checksum(file, cancel_event) != sha->get_ref<const std::string&>())
            throw ImportFailure(MSG_PC_COPY_DIFFERS);
    }
    delete_local_directory(folder, listed);
    return true;
}

bool remove_uploaded_local_copy(const fs::path& output, const std::string& unit_id) {
    if (!full_match(UNIT_ID(), unit_id)) throw ImportFailure(MSG_PC_COPY_UNSAFE);
    const fs::path folder = output / platform::path_from_utf8(unit_id);
    const platform::EntryKind kind = platform::entry_info(folder).kind;
    if (kind == platform::EntryKind::missing) return false;
    // Nothing is read through a link in place of the folder.
    if (kind != platform::EntryKind::directory) throw ImportFailure(MSG_PC_COPY_UNSAFE);
    Json metadata;
    try {
        metadata = read_metadata(folder);
    } catch (const ImportFailure&) {
        throw ImportFailure(MSG_PC_COPY_UNSAFE);
    } catch (const std::system_error&) {
        throw ImportFailure(MSG_PC_COPY_UNSAFE);
    }
    const std::vector<std::string> files = recording_files(metadata);
    validate_local_files(folder, metadata);
    delete_local_directory(folder, std::set<std::string>(files.begin(), files.end()));
    return true;
}

}  // namespace kestrova
