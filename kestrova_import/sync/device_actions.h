#pragma once

// What the desktop does later to one recording of a synced connection, on its own worker
// thread and possibly while the sync of that device still runs: check that the device is
// still there, retire the original after a verified upload, retire a recording the user
// rejected. Nothing here reconnects or looks for another device: the pinned connection of
// the sync is used, the serial is compared before acting, and every action that changes
// the device holds the connection's operation lock and then the import lock, like the sync.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "orvane/cleanup.h"
#include "recording/import.h"
#include "sync/device_sync.h"

namespace kestrova {

// What a later action on one recording of a synced connection fails on, before the device's own failures.
enum class DeviceActionFailure {
    source_unknown,           // an upload clean-up without a usable source
    discard_no_device,        // a discard without a device to do it on
    discard_target_unknown,   // a discard whose recording cannot be told
    discard_device_switched,  // another serial answers on the connection of a discard
    saved_capture_ambiguous,  // more than one pending clean-up of the recording
};
std::string sentence(DeviceActionFailure code, const FailureDetails& details = {});

inline constexpr std::chrono::seconds PROBE_TRANSPORT_TIMEOUT{5};

// Whether the same device still answers on that connection (get-serialno, `timeout`). A
// question left unanswered is asked once more: a device busy with a long copy on a loaded PC
// may miss one time-out, so only a definite answer (no device, another serial) or a second
// silence reads as gone. Never fails: any failure reads as false. Takes no lock, so it may
// poll at any time.
bool probe_transport(const DeviceTransport& transport,
                     std::chrono::milliseconds timeout = PROBE_TRANSPORT_TIMEOUT);

// Retires the device original of a source whose upload the service verified, against the
// current Drive record (`drive_reader` is called with the one unit id; its failures reach the
// caller unchanged). Commands run through a view of the source's connection cancelled by
// `cancel_event` alone; the wait for the operation lock is cancellable too.
orvane::CleanupResult cleanup_uploaded_recording(const std::optional<DeviceSource>& source,
                                                 const DriveReader& drive_reader, const Log& log = {},
                                                 const CancelEvent* cancel_event = nullptr);

// Retires the device original of a reviewed recording the user rejected, only while it still
// equals the PC copy in `directory` (named by the unit id). The PC copy itself stays; the
// desktop removes it afterwards (remove_uploaded_local_copy).
void discard_unapproved_recording(const std::optional<DeviceSource>& source, const std::filesystem::path& directory,
                                  const CancelEvent* cancel_event = nullptr);

// Retires a problem entry the user rejected: an incomplete recording-app capture (only while
// it is still incomplete), or an E2 recording set aside, whose problem folder
// `recovery_directory` holds the verified copies. `lock_directory` is the staging directory of
// the sync's output (DeviceSource::lock_directory), whose locks serialise this with the sync.
void discard_problem_capture(const std::optional<DeviceTransport>& transport, const std::string& root,
                             const std::string& name, const std::optional<std::filesystem::path>& recovery_directory,
                             const std::filesystem::path& lock_directory, const CancelEvent* cancel_event = nullptr);

// Finishes the retirement of a Drive-saved recording-app recording when only the connection
// is at hand: the one pending cleanup of that recording and unit, or the recording itself.
orvane::CleanupResult delete_saved_capture(const std::optional<DeviceTransport>& transport, const std::string& root,
                                           const std::string& name, const std::string& unit_id,
                                           const DriveReader& drive_reader,
                                           const std::filesystem::path& lock_directory,
                                           const CancelEvent* cancel_event = nullptr, const Log& log = {});

}  // namespace kestrova
