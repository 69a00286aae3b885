#pragma once

// Moves the bytes of one approved recording to Google Drive through the resumable upload
// sessions that the web service prepares, and reads back what the service reports as saved
// on Drive. The uploader never creates sessions and holds no Drive credentials: a session
// URL is the whole authorization. The upload journal makes every step resumable.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text.h"
#include "recording/drive_recording.h"
#include "recording/recording.h"
#include "service/account.h"
#include "service/http_client.h"
#include "service/site.h"
#include "service/upload_state.h"

namespace kestrova {

namespace platform {
class File;
}

namespace fs = std::filesystem;

inline constexpr std::int64_t CHUNK_SIZE = 8 * 1024 * 1024;
inline constexpr std::int64_t CHUNK_GRANULARITY = 256 * 1024;
inline constexpr std::array<long, 6> RETRY_STATUSES = {408, 429, 500, 502, 503, 504};
inline constexpr std::size_t SESSION_URL_LIMIT = 8192;
inline constexpr int DRIVE_ATTEMPTS = 4;

// A Drive folder id: [A-Za-z0-9_-]{1,200}.
const Pattern& DRIVE_ID();

// The failures of a Drive upload and of the Drive listing; their sentences are in the table of
// drive.cpp.
enum class DriveFailure {
    approval_event,   // the approval event id has no valid form
    session_url,      // a session URL is not Drive's
    connection,       // Drive could not be reached, attempt after attempt
    session_expired,  // Drive's upload session is gone
    status,           // Drive's account of what it holds cannot be used
    send,             // Drive refused a chunk
    file_changed,     // the file changed while it was sent
    no_progress,      // Drive took nothing, pass after pass
    not_complete,     // Drive did not confirm the whole file
    preparation,      // the service's preparation has no valid form
    remote_verify,    // the service's verification names another unit or folder
    upload_io,        // reading the recording or the journal failed
    recording_gone,   // the recording folder, or a file of it, went away
    unit_ids,         // a unit id to look up has no valid form
};
std::string sentence(DriveFailure code, const FailureDetails& details = {});

// How far one upload is; the desktop adds `cleaning_device` for its own later step.
enum class UploadStage { verifying, uploading, verifying_remote, completed, cleaning_device };
// The stage's fixed text ("verifying", "uploading", "verifying_remote", "completed", "cleaning_device").
std::string_view to_string(UploadStage stage);

// Progress of one upload.
struct UploadProgress {
    std::string unit_id;
    UploadStage state = UploadStage::verifying;
    std::uint64_t bytes_uploaded = 0;
    std::uint64_t total_bytes = 0;
    std::string file_name;
    bool operator==(const UploadProgress&) const = default;
};

struct UploadResult {
    std::string unit_id;
    std::string folder_id;  // the Drive folder
    std::uint64_t total_bytes = 0;
    bool operator==(const UploadResult&) const = default;
};

using UploadProgressCallback = std::function<void(const UploadProgress&)>;

// Where Drive is reached. Production code takes from_build(); tests pass the stand-in's
// host and test certificate authority.
struct DriveSettings {
    // The authority every session URL must have, for example "www.googleapis.com".
    std::string upload_host;
    // Certificates of the uploader's own client are verified against this bundle alone.
    fs::path ca_bundle;

    // The build settings; a development build honours KESTROVA_DRIVE_UPLOAD_HOST (and, through
    // the HTTP client, KESTROVA_CA_BUNDLE).
    static DriveSettings from_build();
};

// True when `url` is a Drive resumable session URL on `upload_host`: https, that authority,
// path /upload/drive/v3/files, no fragment, exactly one uploadType=resumable and one
// non-empty upload_id in the form-decoded query (empty values dropped), visible ASCII only,
// at most 8192 characters.
bool session_url_allowed(std::string_view url, std::string_view upload_host);

class DriveUploader {
public:
    // `state_dir` is the journal base (absent: `uploads` in the settings directory);
    // `session` the HTTPS client for Drive (absent: one of its own, verifying against the
    // settings' bundle). A chunk size that is no positive multiple of 256 KiB is a programming
    // error (std::invalid_argument); the effective size is at most CHUNK_SIZE.
    DriveUploader(SiteProfile profile, std::optional<fs::path> state_dir, KestrovaGateway gateway,
                  std::shared_ptr<http::HttpClient> session = nullptr, std::int64_t chunk_size = CHUNK_SIZE,
                  DriveSettings settings = DriveSettings::from_build());
    ~DriveUploader();
    DriveUploader(const DriveUploader&) = delete;
    DriveUploader& operator=(const DriveUploader&) = delete;

    std::int64_t chunk_size() const { return chunk_size_; }
    const DriveSettings& settings() const { return settings_; }

    // Uploads the library folder `path` under the approval event id; resumes from the
    // journal. Progress is reported on the calling thread. Throws ImportFailure or
    // ImportCancelled; the PC copy and the journal stay after any failure.
    UploadResult upload_recording(const fs::path& path, std::string_view approval_event_id,
                                  const UploadProgressCallback& on_progress = {},
                                  const CancelEvent* cancel_event = nullptr);

    // The Drive recordings the service reports for these unit ids; units not saved are
    // absent. An empty collection makes no call. Throws ImportFailure or ImportCancelled.
    std::map<std::string, DriveRecording> current_recordings(const std::set<std::string>& unit_ids,
                                                             const CancelEvent* cancel_event = nullptr);
    std::map<std::string, DriveRecording> current_recordings(const std::vector<std::string>& unit_ids,
                                                             const CancelEvent* cancel_event = nullptr);

    // Closes the HTTPS client.
    void close();

private:
    struct Status;
    struct Upload;

    // Runs `attempt` up to four times, with the back-off between; it returns true when done and
    // false for a failed attempt (a lost connection or a status Drive asks to retry).
    void attempts_(const CancelEvent& cancel, const std::function<bool()>& attempt) const;
    // One request to Drive: its answer, or absent when none came.
    std::optional<http::Response> send_once_(http::Request& request, const CancelEvent& cancel) const;
    // A request sent until Drive answers with a status it does not ask to retry.
    http::Response request_(http::Request& request, const CancelEvent& cancel) const;
    Status status_(const std::string& url, std::uint64_t size, const CancelEvent& cancel) const;
    // Sends bytes [start, end) of the file; what Drive holds afterwards.
    Status send_chunk_(const std::string& url, platform::File& file, std::uint64_t start, std::uint64_t end,
                       std::uint64_t size, const CancelEvent& cancel) const;
    void send_file_(const Upload& upload, const std::string& filename, const UploadJournal::File& info,
                    const fs::path& directory) const;
    void apply_preparation_(UploadJournal& journal, const Json& value) const;
    void prepare_(UploadJournal& journal, std::string_view approval_event_id) const;
    const std::string& checked_session_url_(const Json& url) const;

    SiteProfile profile_;
    std::optional<fs::path> state_dir_;
    KestrovaGateway gateway_;
    std::shared_ptr<http::HttpClient> session_;
    std::int64_t chunk_size_;
    DriveSettings settings_;
};

}  // namespace kestrova
