#include "e2/wifi/store.h"

#include <algorithm>
#include <set>
#include <system_error>
#include <utility>

#include "base/crypto.h"
#include "base/failure.h"
#include "base/json_text.h"
#include "e2/import.h"
#include "platform/files.h"
#include "platform/private_files.h"
#include "platform/system.h"
#include "recording/publish.h"

namespace kestrova::e2 {

namespace {

// Camera 0 writes one row per frame; an hour at 30 frames per second is some 7 MB.
constexpr std::uintmax_t CAMERA_ROWS_LIMIT = 64 * 1024 * 1024;
constexpr const char* RECEIVING_SUFFIX = ".receiving";

bool recording_name(std::string_view text) { return full_match(RECORDING_NAME(), text); }
bool hex_digest(std::string_view text) { return full_match(HASH(), text); }

// Every native file present as a regular, non-empty file.
bool all_native_present(const fs::path& folder) {
    return std::all_of(NATIVE_FILES.begin(), NATIVE_FILES.end(), [&](std::string_view path) {
        const platform::EntryInfo info = platform::entry_info(folder / platform::path_from_utf8(path));
        return info.kind == platform::EntryKind::regular && info.size > 0;
    });
}

// No link between `base` and the parent of `path` (both absolute, `path` below `base`).
bool no_link_below(const fs::path& base, const fs::path& path) {
    fs::path current = base;
    const fs::path relative = path.parent_path().lexically_relative(base);
    for (const auto& part : relative) {
        if (part == ".") continue;
        current /= part;
        if (platform::is_link(current)) return false;
    }
    return true;
}

std::mutex hook_mutex;
std::function<void()> finish_hash_hook;

void call_finish_hash_hook() {
    std::function<void()> hook;
    {
        std::lock_guard lock(hook_mutex);
        hook = finish_hash_hook;
    }
    if (hook) hook();
}

// A file being written under its final name plus ".receiving", created afresh: what an
// interrupted transfer left there is removed first (the caller's claim says no connection of
// ours holds it). The destructor removes the file unless it was published.
class ReceivingFile {
public:
    explicit ReceivingFile(const fs::path& target) : target_(target), path_(target) {
        path_ += RECEIVING_SUFFIX;
        if (platform::exists_or_link(path_)) fs::remove(path_);
        file = platform::File::create_exclusive_private(path_);
    }
    ~ReceivingFile() {
        file.close();
        if (published_) return;
        std::error_code ec;
        fs::remove(path_, ec);
    }
    ReceivingFile(const ReceivingFile&) = delete;
    ReceivingFile& operator=(const ReceivingFile&) = delete;

    // Flushes and renames into place; `replace` allows an existing target.
    void publish(bool replace) {
        file.sync();
        file.close();
        if (replace) platform::atomic_replace(path_, target_);
        else platform::rename_no_replace(path_, target_);
        published_ = true;
        platform::sync_directory(target_.parent_path());
    }

    platform::File file;

private:
    fs::path target_, path_;
    bool published_ = false;
};

// Writes the PC's metadata.json into a recording folder; a folder that already holds exactly
// these bytes is left untouched.
void write_metadata(const fs::path& folder, const std::string& bytes) {
    const fs::path target = folder / "metadata.json";
    if (platform::read_small_file(target, METADATA_LIMIT) == bytes) return;
    ReceivingFile receiving(target);
    receiving.file.write_all(bytes);
    receiving.publish(true);
}

// The JSON value of a small file, or ImportFailure `failure`.
Json read_json_or(const fs::path& path, std::uintmax_t limit, WifiFailure failure) {
    auto value = read_json_file(path, limit);
    if (!value) throw ImportFailure(failure);
    return std::move(*value);
}

// The identity a recording folder's own metadata gives it over Wi-Fi.
RecordingIdentity folder_identity(const fs::path& folder, const std::string& site_id, std::string_view name) {
    const Json source = read_json_or(folder / "metainfo.json", METADATA_LIMIT, WifiFailure::device_metadata);
    const auto camera_rows = platform::read_small_file(folder / "Camera0" / "metainfo.csv", CAMERA_ROWS_LIMIT);
    if (!camera_rows || !json_text::valid_utf8(*camera_rows)) throw ImportFailure(WifiFailure::device_metadata);
    return identity(source, *camera_rows, site_id, name, std::string(TRANSPORT));
}

}  // namespace

// ---------------------------------------------------------------- files in flight

// The files (recording name and path) that connections are receiving and the recordings
// being finished. A second sender of a file in flight is refused instead of deleting the
// first one's temporary file; a finish waits for no file and is refused while one arrives.
class RecordingStore::InFlight {
public:
    class Claim {
    public:
        Claim(InFlight& owner, std::string name, std::string relative)
            : owner_(owner), name_(std::move(name)), relative_(std::move(relative)) {}
        ~Claim() { owner_.release(name_, relative_); }
        Claim(const Claim&) = delete;
        Claim& operator=(const Claim&) = delete;

    private:
        InFlight& owner_;
        std::string name_, relative_;
    };

    // A file of a recording: refused while the same file arrives or the recording is finished.
    std::unique_ptr<Claim> file(std::string_view name, std::string_view relative) {
        std::lock_guard lock(mutex_);
        const std::pair<std::string, std::string> key{name, relative};
        if (claims_.count(key) || claims_.count({std::string(name), std::string()})) throw ImportFailure(WifiFailure::in_flight);
        claims_.insert(key);
        return std::make_unique<Claim>(*this, key.first, key.second);
    }

    // The whole recording (an empty path stands for it): refused while any of its files arrives.
    std::unique_ptr<Claim> recording(std::string_view name) {
        std::lock_guard lock(mutex_);
        auto first = claims_.lower_bound({std::string(name), std::string()});
        if (first != claims_.end() && first->first == name) throw ImportFailure(WifiFailure::in_flight);
        claims_.insert({std::string(name), std::string()});
        return std::make_unique<Claim>(*this, std::string(name), std::string());
    }

private:
    void release(const std::string& name, const std::string& relative) {
        std::lock_guard lock(mutex_);
        claims_.erase({name, relative});
    }

    std::mutex mutex_;
    std::set<std::pair<std::string, std::string>> claims_;
};

// ---------------------------------------------------------------- store

RecordingStore::RecordingStore(const fs::path& output, const fs::path& staging, std::string site_id,
                               std::optional<fs::path> pc_recordings_path, GoogleDriveReader google_drive_reader)
    : site_id_(std::move(site_id)),
      history_path_(std::move(pc_recordings_path)),
      google_drive_reader_(std::move(google_drive_reader)),
      in_flight_(std::make_unique<InFlight>()) {
    // Before resolving: a resolved path is never a link, so a later test could not fire.
    if (platform::is_link(output) || platform::is_link(staging)) throw ImportFailure(WifiFailure::store_folder);
    output_ = fs::weakly_canonical(fs::absolute(output));
    staging_ = fs::weakly_canonical(fs::absolute(staging));
    history_ = detail::load_history(history_path_, site_id_);
    platform::create_private_directories(output_);
    platform::create_private_directories(staging_);
}

RecordingStore::~RecordingStore() = default;

fs::path RecordingStore::file_path(std::string_view name, std::string_view relative) const {
    if (!recording_name(name) || !is_native_file(relative)) throw ImportFailure(WifiFailure::file_path);
    const fs::path path = staging_ / platform::path_from_utf8(name) / platform::path_from_utf8(relative);
    // Resolved, the folder must stay where it is: no link below staging leads elsewhere.
    std::error_code ec;
    const fs::path resolved = fs::weakly_canonical(path.parent_path(), ec);
    if (ec || resolved != path.parent_path()) throw ImportFailure(WifiFailure::file_path);
    return path;
}

void RecordingStore::store_file(ByteSource& stream, std::string_view name, std::string_view relative,
                                std::uint64_t size, std::string_view digest) {
    if (size < 1 || size > MAX_FILE_SIZE || !hex_digest(digest)) throw ImportFailure(WifiFailure::file_info);
    const fs::path target = file_path(name, relative);
    const auto claim = in_flight_->file(name, relative);
    platform::create_private_directories(target.parent_path());

    if (platform::exists_or_link(target)) {
        if (file_matches(target, size, digest)) return;
        throw ImportFailure(WifiFailure::file_differs);
    }

    ReceivingFile receiving(target);
    std::vector<char> piece(static_cast<std::size_t>(std::min<std::uint64_t>(size, RECEIVE_CHUNK)));
    crypto::Sha256 hash;
    for (std::uint64_t remaining = size; remaining > 0;) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, piece.size()));
        std::size_t got = 0;
        while (got < want) {
            const std::size_t n = stream.read_some(piece.data() + got, want - got);
            if (n == 0) throw ImportFailure(WifiFailure::receive_cut);
            got += n;
        }
        hash.update(piece.data(), got);
        receiving.file.write_all(piece.data(), got);
        remaining -= got;
    }
    if (hash.hex_digest() != digest) throw ImportFailure(WifiFailure::file_sha256);
    receiving.publish(false);
}

bool RecordingStore::has_file(std::string_view name, std::string_view relative, std::uint64_t size,
                              std::string_view digest) const {
    if (!recording_name(name) || !is_native_file(relative) || size == 0 || !hex_digest(digest))
        throw ImportFailure(WifiFailure::file_info);
    if (const auto entry = entry_copy_(name)) {
        const FileRecord& record = entry->files[detail::native_index(relative)];
        if (entry->google_drive_upload_completed && record.size == size && record.sha256 == digest) return true;
        const fs::path published = output_ / platform::path_from_utf8(entry->unit_id) / platform::path_from_utf8(relative);
        if (no_link_below(output_, published) && file_matches(published, size, digest)) return true;
    }
    return file_matches(file_path(name, relative), size, digest);
}

fs::path RecordingStore::folder_to_finish_(std::string_view name, const std::optional<HistoryEntry>& previous,
                                           std::string_view expected_manifest) const {
    const fs::path staged = staging_ / platform::path_from_utf8(name);
    if (all_native_present(staged)) return staged;
    // A staging folder that holds only some files (a re-sent file after publication) must not
    // hide the published copy: that one is finished again instead.
    if (previous) return output_ / platform::path_from_utf8(previous->unit_id);
    // Published, but the history could not record it (a full disk): the copy that holds
    // exactly what the recorder asks about is finished again, instead of all files anew.
    if (auto published = unrecorded_copy_(name, expected_manifest)) return *published;
    return staged;
}

std::optional<fs::path> RecordingStore::unrecorded_copy_(std::string_view name, std::string_view manifest) const {
    std::vector<platform::DirectoryEntry> entries;
    try {
        entries = platform::list_directory(output_);
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    for (const platform::DirectoryEntry& entry : entries) {
        if (entry.kind != platform::EntryKind::directory || !unit_id_of_site(entry.name, site_id_)) continue;
        const fs::path folder = output_ / platform::path_from_utf8(entry.name);
        // Only what a Wi-Fi finish of this recording wrote: a USB copy of it is never taken.
        const auto metadata = read_json_file(folder / "metadata.json", METADATA_LIMIT);
        if (!metadata || !metadata->is_object()) continue;
        const auto source = metadata->find("source");
        if (source == metadata->end() || !source->is_object() ||
            !json_text::string_member_is(*source, "recording_name", name) ||
            !json_text::string_member_is(*source, "transport", TRANSPORT) || !all_native_present(folder))
            continue;
        try {
            FileManifest files;
            for (std::string_view relative : NATIVE_FILES) {
                const fs::path file = folder / platform::path_from_utf8(relative);
                files[std::string(relative)] = FileRecord{platform::entry_info(file).size, checksum(file)};
            }
            if (manifest_digest(files) == manifest && folder_identity(folder, site_id_, name).unit_id == entry.name)
                return folder;
        } catch (const ImportFailure&) {
        } catch (const std::system_error&) {
            // A folder that cannot be read is no copy to finish.
        }
    }
    return std::nullopt;
}

FinishResult RecordingStore::finish_recording(std::string_view name, std::string_view expected_manifest) {
    if (!recording_name(name) || !hex_digest(expected_manifest)) throw ImportFailure(WifiFailure::finish_info);
    std::lock_guard serial(finish_mutex_);

    const std::optional<HistoryEntry> previous = entry_copy_(name);
    if (previous && previous->manifest == expected_manifest && previous->google_drive_upload_completed)
        return {PcRecording{std::string(name), previous->unit_id, output_ / platform::path_from_utf8(previous->unit_id)},
                true};

    const auto claim = in_flight_->recording(name);
    const fs::path folder = folder_to_finish_(name, previous, expected_manifest);

    // Hashed outside the store lock: the desktop and other connections go on meanwhile.
    FileManifest files;
    std::map<std::string, std::string> native_hashes;
    for (std::string_view relative : NATIVE_FILES) {
        const fs::path file = folder / platform::path_from_utf8(relative);
        const platform::EntryInfo info = platform::entry_info(file);
        if (info.kind != platform::EntryKind::regular || info.size == 0) throw ImportFailure(WifiFailure::recording_incomplete);
        call_finish_hash_hook();
        const std::string digest = checksum(file);
        files[std::string(relative)] = FileRecord{info.size, digest};
        native_hashes[std::string(relative)] = digest;
    }
    const std::string manifest = manifest_digest(files);
    if (manifest != expected_manifest) throw ImportFailure(WifiFailure::manifest_mismatch);

    const RecordingIdentity id = folder_identity(folder, site_id_, name);

    write_metadata(folder, metadata_bytes(id.metadata));
    const auto expected = local_expected(native_hashes, id.metadata);

    const fs::path destination = output_ / platform::path_from_utf8(id.unit_id);
    if (folder != destination && !platform::exists_or_link(destination)) {
        // The staged folder stays where it is on any failure: the recorder finishes again.
        publish_verified(folder, destination, id.metadata, {expected}, CopyFailure::clash);
    } else {
        verify_local(folder, expected, id.metadata);
        if (folder != destination) {
            // Already published (a finish repeated after the staging folder was sent again):
            // the staged copy goes only when the published one holds the same bytes.
            verify_local(destination, expected, id.metadata);
            fs::remove_all(folder);
        }
    }

    HistoryEntry entry{id.unit_id, manifest, previous && previous->google_drive_upload_completed, {}};
    for (std::size_t i = 0; i < NATIVE_FILES.size(); ++i) entry.files[i] = files.at(std::string(NATIVE_FILES[i]));
    {
        std::lock_guard lock(mutex_);
        auto it = history_.find(std::string(name));
        std::optional<HistoryEntry> replaced;
        if (it != history_.end()) replaced = it->second;
        history_[std::string(name)] = entry;
        try {
            save_history_();
        } catch (...) {
            if (replaced) history_[std::string(name)] = *replaced;
            else history_.erase(std::string(name));
            throw;
        }
    }
    PcRecording recording{std::string(name), id.unit_id, destination};
    {
        std::lock_guard lock(recordings_mutex_);
        new_pc_recordings_.push_back(recording);
    }
    return {recording, entry.google_drive_upload_completed};
}

bool RecordingStore::mark_google_drive_upload_completed(std::string_view unit_id) {
    std::lock_guard lock(mutex_);
    HistoryEntry* found = nullptr;
    for (auto& [name, entry] : history_) {
        if (entry.unit_id != unit_id) continue;
        if (found) throw ImportFailure(WifiFailure::history_ambiguous);
        found = &entry;
    }
    if (!found) return false;
    const bool before = found->google_drive_upload_completed;
    found->google_drive_upload_completed = true;
    try {
        save_history_();
    } catch (...) {
        found->google_drive_upload_completed = before;
        throw;
    }
    return true;
}

bool RecordingStore::google_drive_matches(std::string_view recording_name) const {
    if (!google_drive_reader_) return false;
    const auto entry = entry_copy_(recording_name);
    if (!entry || !entry->google_drive_upload_completed) return false;

    std::optional<DriveRecording> drive;
    try {
        drive = google_drive_reader_(entry->unit_id);
    } catch (...) {
        // Whatever the desktop's reader throws, the recorder is only refused.
        throw ImportFailure(WifiFailure::drive_lookup);
    }
    if (!drive || drive->unit_id != entry->unit_id || !drive->files.is_object()) return false;
    for (std::size_t i = 0; i < NATIVE_FILES.size(); ++i) {
        auto file = drive->files.find(std::string(NATIVE_FILES[i]));
        if (file == drive->files.end()) return false;
        const auto saved = file_record_of(*file);
        if (!saved || *saved != entry->files[i]) return false;
    }
    return true;
}

std::vector<PcRecording> RecordingStore::new_pc_recordings() const {
    std::lock_guard lock(recordings_mutex_);
    return new_pc_recordings_;
}

std::size_t RecordingStore::new_pc_recording_count() const {
    std::lock_guard lock(recordings_mutex_);
    return new_pc_recordings_.size();
}

std::optional<HistoryEntry> RecordingStore::entry_copy_(std::string_view name) const {
    std::lock_guard lock(mutex_);
    auto it = history_.find(std::string(name));
    if (it == history_.end()) return std::nullopt;
    return it->second;
}

void RecordingStore::save_history_() const {
    if (history_path_) platform::write_private_text(*history_path_, detail::history_text(site_id_, history_));
}

namespace detail {

void set_finish_hash_hook(std::function<void()> hook) {
    std::lock_guard lock(hook_mutex);
    finish_hash_hook = std::move(hook);
}

}  // namespace detail

}  // namespace kestrova::e2
