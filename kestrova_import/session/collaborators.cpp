/*
 * Connects the session's upload and Drive reading contracts to DriveUploader. The adapter forwards
 * an upload to an uploader that keeps its state under the given folder, while the reader makes an
 * uploader for a single query and closes it on every way out.
 */
#include "session/collaborators.h"

namespace kestrova {

namespace {

class DriveRecordingUploader : public RecordingUploader {
public:
    DriveRecordingUploader(const SiteProfile& profile, const KestrovaGateway& gateway,
                           const std::filesystem::path& state_dir)
        : uploader_(profile, state_dir, gateway) {}

    UploadResult upload_recording(const std::filesystem::path& path, std::string_view approval_event_id,
                                  const UploadProgressCallback& on_progress, const CancelEvent* cancel_event) override {
        return uploader_.upload_recording(path, approval_event_id, on_progress, cancel_event);
    }
    void close() override { uploader_.close(); }

private:
    DriveUploader uploader_;
};

}  // namespace

std::map<std::string, DriveRecording> read_drive_recordings(const SiteProfile& profile,
                                                            const std::set<std::string>& unit_ids,
                                                            const CancelEvent* cancel_event,
                                                            const KestrovaGateway& gateway) {
    DriveUploader uploader(profile, std::nullopt, gateway);
    struct CloseAlways {
        DriveUploader& uploader;
        ~CloseAlways() {
            // A destructor must not let an exception out: during unwinding from a failed read it
            // would end the process.
            try {
                uploader.close();
            } catch (...) {
                // Closing is best effort; the reader's own result or failure is what counts.
            }
        }
    } close_always{uploader};
    // The result is complete before close_always runs, and close_always, declared after the
    // uploader, is destroyed first, so close() still meets a live object.
    return uploader.current_recordings(unit_ids, cancel_event);
}

std::unique_ptr<RecordingUploader> drive_uploader(const SiteProfile& profile, const KestrovaGateway& gateway,
                                                  const std::filesystem::path& state_dir) {
    return std::make_unique<DriveRecordingUploader>(profile, gateway, state_dir);
}

}  // namespace kestrova
