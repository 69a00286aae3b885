/*
 * Acts on one recording of a connected device: a probe, a clean-up after upload, and discards. The
 * deleting functions check their arguments, take the operation lock and the import lock, compare
 * the device's serial, and only then call the e2 or orvane function that deletes. The serial check
 * stays after the locks, because the device can change during the wait. Two of them work through a
 * view of a DeviceSource's shared connection; the others get only a transport triple and open
 * their own connection through connection_for.
 */
#include "sync/device_actions.h"

#include <memory>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "e2/e2.h"
#include "platform/files.h"
#include "platform/system.h"

namespace kestrova {

namespace fs = std::filesystem;

std::string sentence(DeviceActionFailure code, const FailureDetails&) {
    switch (code) {
        case DeviceActionFailure::source_unknown: return "端末の接続を確認できません。もう一度「接続」を押してください。";
        case DeviceActionFailure::discard_no_device: return "端末を確認できません。「端末を再確認」を押してください。";
        case DeviceActionFailure::discard_target_unknown: return "削除する録画を確認できません。端末を再確認してください。";
        case DeviceActionFailure::discard_device_switched:
            return "端末との接続が変わりました。「端末を再確認」を押してください。";
        case DeviceActionFailure::saved_capture_ambiguous: return "削除する録画を特定できません。端末を再確認してください。";
    }
    return sentence(CommonFailure::unexpected);
}

namespace {

bool is_e2_root(const std::string& root) { return root == e2::ROOT; }

// The one unit's current Drive record, read through the caller's reader unchanged.
orvane::UnitDriveReader one_unit(const DriveReader& drive_reader) {
    // The lambda keeps a reference to drive_reader, so the result must not outlive the caller's
    // reader. A unit missing from the answer becomes an empty optional.
    return [&drive_reader](const std::string& unit_id) -> std::optional<DriveRecording> {
        auto records = drive_reader({unit_id});
        if (auto it = records.find(unit_id); it != records.end()) return std::move(it->second);
        return std::nullopt;
    };
}

// A connection of its own for one job, pinned to the transport of the triple; absent when
// the triple names no transport.
std::unique_ptr<Adb> pinned(const DeviceTransport& transport, const CancelEvent* cancel_event) {
    // Only a decimal id without a leading zero passes: 7 and 12 do, while 0, 07 and 7a give no
    // connection. The test for an empty id stands first, so reading its first character is valid.
    if (transport.adb_path.empty() || transport.serial.empty() || transport.transport_id.empty() ||
        !ascii::digits(transport.transport_id) || transport.transport_id[0] == '0')
        return nullptr;
    auto adb = std::make_unique<Adb>(platform::path_from_utf8(transport.adb_path), cancel_event);
    // adb's -t option picks the connection by transport id alone. The serial is not part of the
    // selector, so the callers compare it themselves with get-serialno.
    adb->set_selector({"-t", transport.transport_id});
    return adb;
}

void require_serial(DeviceBridge& adb, const std::string& serial, const ImportFailure& switched) {
    if (adb.run({"get-serialno"}) != serial) throw switched;
}

// A connection of its own for an action that has only the triple; `missing` when there is no
// triple, no root, or the triple names no transport.
std::unique_ptr<Adb> connection_for(const std::optional<DeviceTransport>& transport, const std::string& root,
                                    const CancelEvent* cancel_event, DeviceActionFailure missing) {
    std::unique_ptr<Adb> adb;
    // A missing triple, an empty root and an unusable triple all leave adb null and end in the one
    // failure below. After a normal return, callers may therefore dereference both the connection
    // and their transport.
    if (transport && !root.empty()) adb = pinned(*transport, cancel_event);
    if (!adb) throw ImportFailure(missing);
    return adb;
}

void require_lock_directory(const fs::path& lock_directory) {
    if (lock_directory.empty()) throw std::invalid_argument("lock_directory is required");
}

// The four files of the PC copy as the device discard compares them.
FileManifest pc_manifest(const fs::path& directory, const CancelEvent* cancel_event) {
    FileManifest manifest;
    // Only file system errors are translated into discard_target_unknown; other exceptions, such
    // as an ImportFailure from validate_local_files, reach the caller as they are.
    try {
        validate_local_files(directory);
        for (auto file : orvane::FILES) {
            const fs::path path = directory / std::string(file);
            const platform::EntryInfo info = platform::entry_info(path);
            if (info.kind != platform::EntryKind::regular) throw ImportFailure(DeviceActionFailure::discard_target_unknown);
            manifest[std::string(file)] = FileRecord{info.size, checksum(path, cancel_event)};
        }
    } catch (const std::system_error&) {
        throw ImportFailure(DeviceActionFailure::discard_target_unknown);
    }
    return manifest;
}

}  // namespace

bool probe_transport(const DeviceTransport& transport, std::chrono::milliseconds timeout) {
    for (int asked = 1;; ++asked) {
        try {
            // Each round builds a fresh connection without a cancel event. With the default of 5
            // seconds, two silent rounds make the caller wait about 10 seconds; a triple that
            // names no transport gives false without a command.
            const std::unique_ptr<Adb> adb = pinned(transport, nullptr);
            return adb && adb->run({"get-serialno"}, timeout) == transport.serial;
        } catch (const DeviceTimedOut&) {
            if (asked == 2) return false;
        } catch (const ImportFailure&) {
            return false;
        } catch (const std::system_error&) {
            return false;
        }
    }
}

orvane::CleanupResult cleanup_uploaded_recording(const std::optional<DeviceSource>& source,
                                                 const DriveReader& drive_reader, const Log& log,
                                                 const CancelEvent* cancel_event) {
    // An E2 source needs its site id, which is dereferenced further down; for the other kind it
    // may be absent.
    if (!source || !source->adb || !source->operation_lock || source->lock_directory.empty() ||
        (source->kind == DeviceSourceKind::e2_usb && !source->site_id))
        throw ImportFailure(DeviceActionFailure::source_unknown);
    if (!drive_reader) throw std::invalid_argument("drive_reader is required");
    check_cancelled(cancel_event);
    DeviceWorkLock lock(source->operation_lock, source->lock_directory, cancel_event);
    check_cancelled(cancel_event);
    AdbView view(source->adb, cancel_event);
    require_serial(view, source->serial, ImportFailure(SyncFailure::device_switched));
    if (source->kind == DeviceSourceKind::e2_usb) {
        const orvane::UnitDriveReader read = one_unit(drive_reader);
        // The record is read once here and handed over with a callback that reads it afresh, so
        // the E2 deletion can ask for Drive's state again. The callback refers to locals of this
        // function and is valid only during the call.
        const std::optional<DriveRecording> saved = read(source->unit_id);
        e2::delete_uploaded_recording(view, source->name, source->unit_id, *source->site_id, saved,
                                      [&] { return read(source->unit_id); });
        return orvane::CleanupResult{source->name, source->unit_id};
    }
    return orvane::cleanup_recording(view, source->root, source->name, source->unit_id, one_unit(drive_reader), log);
}

void discard_unapproved_recording(const std::optional<DeviceSource>& source, const fs::path& directory,
                                  const CancelEvent* cancel_event) {
    if (!source || !source->adb || !source->operation_lock || source->lock_directory.empty() ||
        (source->kind == DeviceSourceKind::e2_usb && !source->site_id))
        throw ImportFailure(DeviceActionFailure::discard_no_device);
    check_cancelled(cancel_event);
    // The folder name ties the PC copy to the recording: a folder of another unit must not serve
    // as the comparison. A path ending in a separator has an empty filename and does not match a
    // real id either.
    if (platform::utf8_of(directory.filename()) != source->unit_id) throw ImportFailure(DeviceActionFailure::discard_target_unknown);
    DeviceWorkLock lock(source->operation_lock, source->lock_directory, cancel_event);
    AdbView view(source->adb, cancel_event);
    require_serial(view, source->serial, ImportFailure(DeviceActionFailure::discard_device_switched));
    if (source->kind == DeviceSourceKind::e2_usb) {
        e2::discard_imported_recording(view, source->name, source->unit_id, *source->site_id, directory);
        return;
    }
    // The PC files are hashed under both locks and before discard_recording starts, so an unusable
    // PC copy leaves the device recording untouched.
    orvane::discard_recording(view, source->root, source->name, source->unit_id, pc_manifest(directory, cancel_event));
}

void discard_problem_capture(const std::optional<DeviceTransport>& transport, const std::string& root,
                             const std::string& name, const std::optional<fs::path>& recovery_directory,
                             const fs::path& lock_directory, const CancelEvent* cancel_event) {
    require_lock_directory(lock_directory);
    const auto adb = connection_for(transport, root, cancel_event, DeviceActionFailure::discard_no_device);
    // Without its problem folder nothing may be compared, so nothing is asked of the device.
    if (is_e2_root(root) && (!recovery_directory || recovery_directory->empty()))
        throw ImportFailure(e2::RecoveryFailure::copies_unusable);
    // With no DeviceSource at hand, the shared lock is looked up by directory; a newly made
    // OperationLock would not exclude the other jobs of this process.
    DeviceWorkLock lock(OperationLock::of_directory(lock_directory), lock_directory, cancel_event);
    require_serial(*adb, transport->serial, ImportFailure(DeviceActionFailure::discard_device_switched));
    if (is_e2_root(root)) {
        e2::discard_recovered_problem(*adb, name, *recovery_directory);
        return;
    }
    orvane::discard_problem_recording(*adb, root, name);
}

orvane::CleanupResult delete_saved_capture(const std::optional<DeviceTransport>& transport, const std::string& root,
                                           const std::string& name, const std::string& unit_id,
                                           const DriveReader& drive_reader, const fs::path& lock_directory,
                                           const CancelEvent* cancel_event, const Log& log) {
    require_lock_directory(lock_directory);
    if (!drive_reader) throw std::invalid_argument("drive_reader is required");
    // An empty unit id is turned into a missing triple, so connection_for reports it as
    // discard_target_unknown and no connection is opened.
    const auto adb = connection_for(unit_id.empty() ? std::nullopt : transport, root, cancel_event,
                                    DeviceActionFailure::discard_target_unknown);
    DeviceWorkLock lock(OperationLock::of_directory(lock_directory), lock_directory, cancel_event);
    require_serial(*adb, transport->serial, ImportFailure(DeviceActionFailure::discard_device_switched));
    std::vector<std::string> matching;
    // Both the original name and the unit id must match. With no match the recording is addressed
    // by its name, with one by the pending entry's own name; two would leave the choice open, so
    // nothing is deleted.
    for (const auto& pending : orvane::discover_pending(*adb, root))
        if (pending.original_name == name && pending.unit_id == unit_id) matching.push_back(pending.name);
    if (matching.size() > 1) throw ImportFailure(DeviceActionFailure::saved_capture_ambiguous);
    return orvane::cleanup_recording(*adb, root, matching.empty() ? name : matching.front(), unit_id,
                                     one_unit(drive_reader), log);
}

}  // namespace kestrova
