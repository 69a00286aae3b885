#pragma once

// Staging, verification and publication of one site's Wi-Fi recordings. Each file is verified
// by size and SHA-256 as it lands in staging; finishing builds the same identity and
// metadata.json as the USB path (transport "wifi") and publishes the folder into the site's
// library under its unit id, through the step every import ends with; the history records it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "e2/recording.h"
#include "e2/wifi/history.h"
#include "e2/wifi/protocol.h"
#include "recording/drive_recording.h"
#include "recording/recording.h"

namespace kestrova::e2 {

namespace fs = std::filesystem;

inline constexpr std::size_t RECEIVE_CHUNK = 1024 * 1024;
inline constexpr std::string_view TRANSPORT = "wifi";

// A published recording.
struct PcRecording {
    std::string recording_name;
    std::string unit_id;
    fs::path path;  // the published folder
    bool operator==(const PcRecording&) const = default;
};

// The current Drive snapshot of one unit id, or absent when Drive holds none. May throw.
using GoogleDriveReader = std::function<std::optional<DriveRecording>(const std::string& unit_id)>;

struct FinishResult {
    PcRecording recording;
    bool google_drive_upload_completed = false;
};

// Staging, publication and the history of one site's Wi-Fi recordings. Thread-safe: files
// of one recording arrive in parallel, finishes run one at a time, and the desktop polls
// new_pc_recording_count() while either runs.
class RecordingStore {
public:
    // Resolves both folders, loads the history (its failures propagate) and creates the
    // folders owner-only. Either folder being a link: store_folder.
    RecordingStore(const fs::path& output, const fs::path& staging, std::string site_id,
                   std::optional<fs::path> pc_recordings_path = std::nullopt,
                   GoogleDriveReader google_drive_reader = nullptr);
    ~RecordingStore();
    RecordingStore(const RecordingStore&) = delete;
    RecordingStore& operator=(const RecordingStore&) = delete;

    const fs::path& output() const { return output_; }
    const fs::path& staging() const { return staging_; }
    const std::string& site_id() const { return site_id_; }

    // staging / name / relative, for a recording name and one of the native paths, with no
    // link below staging; else file_path.
    fs::path file_path(std::string_view name, std::string_view relative) const;

    // Receives one file body of exactly `size` bytes from `stream` into staging, verified
    // against `digest`. A file already stored with those bytes returns at once without
    // reading the body. Throws ImportFailure (or std::system_error); a partial file never stays.
    void store_file(ByteSource& stream, std::string_view name, std::string_view relative, std::uint64_t size,
                    std::string_view digest);

    // Whether the PC holds that file: from the history after a recorded upload, else the
    // published folder, else staging.
    bool has_file(std::string_view name, std::string_view relative, std::uint64_t size,
                  std::string_view digest) const;

    // Checks the whole recording against the manifest digest, writes its metadata.json,
    // verifies and publishes it, and records it in the history.
    FinishResult finish_recording(std::string_view name, std::string_view expected_manifest);

    // After a verified upload: false when no entry has that unit id.
    bool mark_google_drive_upload_completed(std::string_view unit_id);

    // True only when the upload is recorded and a fresh Drive lookup matches all 14 native
    // files. A failing lookup: drive_lookup.
    bool google_drive_matches(std::string_view recording_name) const;

    // Published since construction, in publication order.
    std::vector<PcRecording> new_pc_recordings() const;
    // The desktop's poll: takes the store lock only to read the count.
    std::size_t new_pc_recording_count() const;

private:
    class InFlight;
    std::optional<HistoryEntry> entry_copy_(std::string_view name) const;
    void save_history_() const;
    fs::path folder_to_finish_(std::string_view name, const std::optional<HistoryEntry>& previous,
                               std::string_view expected_manifest) const;
    // A published Wi-Fi copy of `name` that the history does not know, holding `manifest`.
    std::optional<fs::path> unrecorded_copy_(std::string_view name, std::string_view manifest) const;

    fs::path output_;
    fs::path staging_;
    std::string site_id_;
    std::optional<fs::path> history_path_;
    GoogleDriveReader google_drive_reader_;

    // The store lock: the history and its file. Never held while hashing or while Drive is asked.
    mutable std::mutex mutex_;
    std::map<std::string, HistoryEntry> history_;
    // The list the desktop polls every second has a lock of its own, so that the poll never
    // waits for a history being saved.
    mutable std::mutex recordings_mutex_;
    std::vector<PcRecording> new_pc_recordings_;

    // Finishes run one at a time; the store lock is taken inside only for short steps.
    std::mutex finish_mutex_;
    std::unique_ptr<InFlight> in_flight_;
};

namespace detail {

// Test seam: called before each file is hashed while a recording is finished.
void set_finish_hash_hook(std::function<void()> hook);

}  // namespace detail

}  // namespace kestrova::e2
