#pragma once

// What the session calls to do its work, each with the contract the session relies on. Every
// one can be replaced when the session is made (tests, the demo); absent ones take their
// defaults.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "recording/library.h"
#include "service/account.h"
#include "service/approval.h"
#include "service/drive.h"
#include "service/site.h"
#include "sync/device_actions.h"
#include "sync/device_sync.h"

namespace kestrova {

// Runs one device check on the import worker (sync_recordings unless replaced); throws
// ImportCancelled or ImportFailure.
using Importer = std::function<SyncSummary(const SyncOptions& request)>;

// An uploader as the session uses it.
class RecordingUploader {
public:
    virtual ~RecordingUploader() = default;
    virtual UploadResult upload_recording(const std::filesystem::path& path, std::string_view approval_event_id,
                                          const UploadProgressCallback& on_progress,
                                          const CancelEvent* cancel_event) = 0;
    virtual void close() = 0;
};

using UploaderFactory = std::function<std::unique_ptr<RecordingUploader>(
    const SiteProfile& profile, const KestrovaGateway& gateway, const std::filesystem::path& state_dir)>;
// (profile, unit ids, cancel event, gateway) to the Drive record of each unit Drive holds.
using ProfileDriveReader = std::function<std::map<std::string, DriveRecording>(
    const SiteProfile& profile, const std::set<std::string>& unit_ids, const CancelEvent* cancel_event,
    const KestrovaGateway& gateway)>;
// Retires the device original of an uploaded recording against Drive
// (cleanup_uploaded_recording unless replaced).
using Cleaner = std::function<void(const DeviceSource& source, const DriveReader& drive_reader, const Log& log,
                                   const CancelEvent* cancel_event)>;
using GatewayFactory = std::function<KestrovaGateway(const SiteProfile& profile)>;
// Returns the approval event id of the recording once the user has confirmed.
using Approver = std::function<std::string(const std::filesystem::path& path, const KestrovaGateway& gateway,
                                           const CancelEvent* cancel_event, const ConfirmApproval& confirm)>;

// The session's collaborators and folders, all optional; the session keeps this one value and
// fills in the defaults of those that were left out.
struct SessionOptions {
    std::optional<std::filesystem::path> profile_path;
    std::optional<std::filesystem::path> data_root;
    Importer importer;
    UploaderFactory uploader_factory;
    ProfileDriveReader drive_reader;
    Cleaner cleaner;
    std::shared_ptr<KestrovaAccount> account;
    GatewayFactory gateway_factory;
    Approver approver;
};

// The Drive records of those units Drive holds now, read through a fresh uploader that is
// closed whatever happens; never consults the local journal.
std::map<std::string, DriveRecording> read_drive_recordings(const SiteProfile& profile,
                                                            const std::set<std::string>& unit_ids,
                                                            const CancelEvent* cancel_event,
                                                            const KestrovaGateway& gateway);

// The default uploader: DriveUploader with the journals under `state_dir`.
std::unique_ptr<RecordingUploader> drive_uploader(const SiteProfile& profile, const KestrovaGateway& gateway,
                                                  const std::filesystem::path& state_dir);

}  // namespace kestrova
