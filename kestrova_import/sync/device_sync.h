#pragma once

// One device check from connection to work list: finish deletions an earlier connection
// left, give every finished recording its identity, ask Drive once which units it holds,
// retire the device original of each of those, import the rest, and remove PC copies of
// units that left the device and are safe in Drive. Also the two safe removals of a PC copy.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "adb/adb.h"
#include "recording/import.h"
#include "recording/drive_recording.h"
#include "recording/import_lock.h"
#include "recording/recording.h"

namespace kestrova {

// (ADB executable path, transport id as decimal text, device serial): one pinned USB connection.
struct DeviceTransport {
    std::string adb_path;
    std::string transport_id;
    std::string serial;
    bool operator==(const DeviceTransport&) const = default;
};

// Serialises, within this process, all device work whose import lock lies in one staging
// directory: the syncs of that directory and every later action on their sources. Taken
// before the import lock, it leaves the file lock to meet only another process, so the
// "another window" message of a held import lock is always true.
class OperationLock {
public:
    // The one lock of this staging directory in this process, shared by everyone who asks.
    static std::shared_ptr<OperationLock> of_directory(const std::filesystem::path& staging);

    // Waits for the lock in slices of 0.2 s, testing the cancel event before each, so a
    // job queued behind a long device action can still be cancelled.
    std::unique_lock<std::timed_mutex> acquire(const CancelEvent* cancel_event);

private:
    std::timed_mutex mutex_;
};

// Device work on one connection: the operation lock first, then the staging directory's
// import lock; released in the reverse order.
class DeviceWorkLock {
public:
    DeviceWorkLock(std::shared_ptr<OperationLock> operation, const std::filesystem::path& lock_directory,
                   const CancelEvent* cancel_event);

private:
    std::shared_ptr<OperationLock> lock_;  // kept alive while held
    std::unique_lock<std::timed_mutex> operation_;
    ImportLock import_;
};

// Which family's device a source is on: the recording app's phone, or an E2 over USB.
enum class DeviceSourceKind { orvane, e2_usb };

// A recording that is on the connected device and has a verified PC copy. Every source of
// one check shares its connection (made without a cancel event: each job works through an
// AdbView with its own) and its operation lock.
struct DeviceSource {
    std::shared_ptr<Adb> adb;
    std::string serial;
    std::string root;
    std::string name;
    std::string unit_id;
    std::filesystem::path lock_directory;
    std::shared_ptr<OperationLock> operation_lock;
    DeviceSourceKind kind = DeviceSourceKind::orvane;
    std::optional<std::string> site_id;
    bool operator==(const DeviceSource&) const = default;
};

struct SyncSummary {
    std::filesystem::path output;
    int imported = 0;
    int existing = 0;
    int incomplete = 0;
    int rejected = 0;
    int failed = 0;
    int cleaned = 0;
    int cleanup_pending = 0;
    int local_cleaned = 0;
    int local_cleanup_pending = 0;
    int discard_pending = 0;
    // User discards (and E2 rejections) of an earlier connection finished in this run; kept
    // apart from `cleaned`, which counts only originals retired because Drive holds them.
    int discarded = 0;
    std::map<std::string, DeviceSource> sources;
    std::optional<DeviceTransport> transport;
    std::optional<std::string> device_root;
};

// Unit ids to the current Drive record of each unit that Drive holds now; read afresh per call.
using DriveReader = std::function<std::map<std::string, DriveRecording>(const std::set<std::string>& unit_ids)>;
using OnSource = std::function<void(const DeviceSource&)>;
using OnDevice = std::function<void(const DeviceTransport&, const std::string& root)>;
using OnDriveChecked = std::function<void(const std::map<std::string, DriveRecording>&, const std::string& error)>;

// Said when a discard the user chose on an earlier connection has been finished.
inline constexpr const char* MSG_DISCARD_DONE = "前回削除を選んだ録画の削除を完了しました。";

// What a device sync, or the removal of a PC copy, fails on.
enum class SyncFailure {
    drive_read,               // any failure of the caller's Drive reader
    device_metadata_changed,  // the device's metadata changed while connected
    device_switched,          // another serial answers on the pinned connection
    pc_copy_unsafe,           // a PC copy that cannot be removed safely
    pc_copy_differs,          // a PC copy whose files are not the Drive record's
};
std::string sentence(SyncFailure code, const FailureDetails& details = {});


struct SyncOptions {
    std::filesystem::path output;  // the PC library folder
    DriveReader drive_reader;      // required
    Log log;
    const CancelEvent* cancel_event = nullptr;
    OnClip on_clip;
    OnSource on_source;
    OnDevice on_device;
    OnDriveChecked on_drive_checked;
    std::optional<std::filesystem::path> adb_path;
    std::optional<std::string> package;
    std::string site_id = "local";
    std::optional<std::filesystem::path> troubleshooting_root;  // the E2 path's
};

// Runs one device check (sync_recordings.cpp, with each family's run in a file of its own).
// Failures of one recording are counted and reported through on_clip and log; failures of the
// whole device end it with ImportFailure, a cancel with ImportCancelled.
SyncSummary sync_recordings(const SyncOptions& options);

// Removes the PC copy of a unit that Drive holds, only when every file present in it equals
// the Drive record. True when a folder was removed, false when there was none.
bool remove_saved_local_copy(const std::filesystem::path& output, const std::string& unit_id,
                             const std::optional<DriveRecording>& record, const CancelEvent* cancel_event = nullptr);

// Removes the PC copy of a unit whose upload the service verified, or that was discarded;
// the folder must still obey the recording contract. Nothing is hashed.
bool remove_uploaded_local_copy(const std::filesystem::path& output, const std::string& unit_id);

}  // namespace kestrova
