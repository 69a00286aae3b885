#include "e2/wifi/server.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "base/ascii.h"
#include "base/crypto.h"
#include "platform/files.h"
#include "platform/network.h"
#include "platform/private_files.h"
#include "platform/secrets.h"
#include "platform/system.h"

namespace kestrova::e2 {

namespace {

// Camera 0 writes one row per frame; an hour at 30 frames per second is some 7 MB.
constexpr std::uintmax_t CAMERA_ROWS_LIMIT = 64 * 1024 * 1024;
// After a reply the rest of a request is read and dropped up to the unread body plus this.
constexpr std::uint64_t DRAIN_SLACK = 64 * 1024;
constexpr auto ACCEPT_SLICE = std::chrono::milliseconds(500);
constexpr auto CLOSE_WAIT = std::chrono::seconds(5);
constexpr const char* CONNECTION_THREAD_NAME = "kestrova-e2-wifi-connection";
constexpr const char* RECEIVING_SUFFIX = ".receiving";

bool recording_name(std::string_view text) { return full_match(RECORDING_NAME(), text); }
bool hex_digest(std::string_view text) { return full_match(HASH(), text); }

std::size_t native_index(std::string_view path) {
    return static_cast<std::size_t>(std::find(NATIVE_FILES.begin(), NATIVE_FILES.end(), path) - NATIVE_FILES.begin());
}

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

// The JSON value of a small file, or ImportFailure `message`.
Json read_json_or(const fs::path& path, std::uintmax_t limit, const char* message) {
    auto value = read_json_file(path, limit);
    if (!value) throw ImportFailure(message);
    return std::move(*value);
}

// The identity a recording folder's own metadata gives it over Wi-Fi.
RecordingIdentity folder_identity(const fs::path& folder, const std::string& site_id, std::string_view name) {
    const Json source = read_json_or(folder / "metainfo.json", METADATA_LIMIT, MSG_DEVICE_METADATA);
    const auto camera_rows = platform::read_small_file(folder / "Camera0" / "metainfo.csv", CAMERA_ROWS_LIMIT);
    if (!camera_rows || !json_text::valid_utf8(*camera_rows)) throw ImportFailure(MSG_DEVICE_METADATA);
    return identity(source, *camera_rows, site_id, name, std::string(TRANSPORT));
}

// ---------------------------------------------------------------- history file

// The history file read as a stream of bytes, so that its size costs no more memory than
// its entries. Stops (and flags it) once more than `limit` bytes came.
class FileBytes {
public:
    FileBytes(platform::File& file, std::uintmax_t limit) : file_(file), limit_(limit), buffer_(1024 * 1024) {}

    class iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = char;
        using difference_type = std::ptrdiff_t;
        using pointer = const char*;
        using reference = const char&;
        iterator() = default;
        explicit iterator(FileBytes* owner) : owner_(owner) {
            if (owner_ && !owner_->available()) owner_ = nullptr;
        }
        const char& operator*() const { return owner_->current(); }
        iterator& operator++() {
            if (!owner_->advance()) owner_ = nullptr;
            return *this;
        }
        bool operator==(const iterator& other) const { return owner_ == other.owner_; }

    private:
        FileBytes* owner_ = nullptr;
    };

    iterator begin() { return iterator(this); }
    iterator end() { return iterator(); }
    bool too_large() const { return too_large_; }

private:
    bool available() {
        if (position_ < filled_) return true;
        if (read_total_ > limit_) return false;
        filled_ = file_.read_some(buffer_.data(), buffer_.size());
        position_ = 0;
        read_total_ += filled_;
        if (read_total_ > limit_) {
            too_large_ = true;
            return false;
        }
        return filled_ > 0;
    }
    const char& current() const { return buffer_[position_]; }
    bool advance() {
        ++position_;
        return available();
    }

    platform::File& file_;
    std::uintmax_t limit_;
    std::vector<char> buffer_;
    std::size_t position_ = 0, filled_ = 0;
    std::uintmax_t read_total_ = 0;
    bool too_large_ = false;
};

// Builds the history map from the JSON reader's events without a JSON tree: a tree of a
// large history costs several times its size, and its ordered objects insert in linear time.
// Content faults are noted and reading goes on, so that a syntax fault anywhere still reports
// the file as unreadable rather than as wrong.
class HistoryReader {
public:
    explicit HistoryReader(std::string_view site_id) : site_id_(site_id) {}

    std::map<std::string, HistoryEntry> entries;
    bool syntax_error = false;
    bool valid() const { return !invalid_ && schema_ok_ && site_ok_ && recordings_ok_; }

    bool null() { return scalar(Kind::other); }
    bool boolean(bool value) {
        flag_ = value;
        return scalar(Kind::boolean);
    }
    bool number_integer(std::int64_t value) {
        number_ = static_cast<std::uint64_t>(value);
        return scalar(value > 0 ? Kind::positive : Kind::other);
    }
    bool number_unsigned(std::uint64_t value) {
        number_ = value;
        return scalar(value > 0 ? Kind::positive : Kind::other);
    }
    bool number_float(double, const std::string&) { return scalar(Kind::other); }
    bool string(std::string& value) {
        text_ = std::move(value);
        return scalar(Kind::text);
    }
    bool binary(nlohmann::json::binary_t&) { return scalar(Kind::other); }
    bool key(std::string& value) {
        frames_.back().key = std::move(value);
        return true;
    }
    bool start_object(std::size_t) { return start(true); }
    bool start_array(std::size_t) { return start(false); }
    bool end_object() { return end(); }
    bool end_array() { return end(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) {
        syntax_error = true;
        return false;
    }

private:
    enum class Kind { other, boolean, positive, text };
    enum class Level { root, top, recordings, entry, files, file, skip };
    struct Frame {
        Level level;
        std::string key;
    };
    // A member seen last as absent, wrong or right (a repeated member counts as its last value).
    enum class Field { absent, bad, good };

    Level level() const { return frames_.empty() ? Level::root : frames_.back().level; }
    const std::string& member() const { return frames_.back().key; }

    bool scalar(Kind kind) {
        switch (level()) {
            case Level::root: invalid_ = true; break;
            case Level::top:
                if (member() == "schema") schema_ok_ = kind == Kind::text && text_ == HISTORY_SCHEMA;
                else if (member() == "site_id") site_ok_ = kind == Kind::text && text_ == site_id_;
                else if (member() == "recordings") recordings_ok_ = false;
                break;
            case Level::recordings:
            case Level::files: invalid_ = true; break;
            case Level::entry:
                if (member() == "unit_id") {
                    unit_id_ = kind == Kind::text && unit_id_of_site(text_, site_id_) ? Field::good : Field::bad;
                    if (unit_id_ == Field::good) entry_.unit_id = text_;
                } else if (member() == "manifest") {
                    manifest_ = kind == Kind::text && hex_digest(text_) ? Field::good : Field::bad;
                    if (manifest_ == Field::good) entry_.manifest = text_;
                } else if (member() == "google_drive_upload_completed") {
                    completed_ = kind == Kind::boolean ? Field::good : Field::bad;
                    entry_.google_drive_upload_completed = flag_;
                } else if (member() == "files") {
                    files_ = Field::bad;
                }
                break;
            case Level::file:
                if (member() == "size") {
                    size_ = kind == Kind::positive ? Field::good : Field::bad;
                    record_.size = number_;
                } else if (member() == "sha256") {
                    sha256_ = kind == Kind::text && hex_digest(text_) ? Field::good : Field::bad;
                    if (sha256_ == Field::good) record_.sha256 = text_;
                }
                break;
            case Level::skip: break;
        }
        return true;
    }

    bool start(bool object) {
        // A real history is six levels deep; deeper nesting is no history and would only cost memory.
        if (frames_.size() >= json_text::MAX_DEPTH) {
            invalid_ = true;
            return false;
        }
        Level next = Level::skip;
        switch (level()) {
            case Level::root:
                if (object) next = Level::top;
                else invalid_ = true;
                break;
            case Level::top:
                if (member() == "schema") schema_ok_ = false;
                else if (member() == "site_id") site_ok_ = false;
                else if (member() == "recordings") {
                    recordings_ok_ = object;
                    entries.clear();
                    if (object) next = Level::recordings;
                }
                break;
            case Level::recordings:
                if (!object || !recording_name(member())) {
                    invalid_ = true;
                } else {
                    entry_ = HistoryEntry{};
                    unit_id_ = manifest_ = completed_ = files_ = Field::absent;
                    next = Level::entry;
                }
                break;
            case Level::entry:
                if (member() == "files") {
                    files_ = object ? Field::good : Field::bad;
                    seen_.fill(false);
                    if (object) next = Level::files;
                } else if (member() == "unit_id") {
                    unit_id_ = Field::bad;
                } else if (member() == "manifest") {
                    manifest_ = Field::bad;
                } else if (member() == "google_drive_upload_completed") {
                    completed_ = Field::bad;
                }
                break;
            case Level::files:
                file_index_ = native_index(member());
                if (!object || file_index_ == NATIVE_FILES.size()) {
                    invalid_ = true;
                } else {
                    record_ = FileRecord{};
                    size_ = sha256_ = Field::absent;
                    next = Level::file;
                }
                break;
            case Level::file:
                if (member() == "size") size_ = Field::bad;
                else if (member() == "sha256") sha256_ = Field::bad;
                break;
            case Level::skip: break;
        }
        frames_.push_back({next, {}});
        return true;
    }

    bool end() {
        const Level closing = level();
        frames_.pop_back();
        switch (closing) {
            case Level::file:
                if (size_ == Field::good && sha256_ == Field::good) {
                    entry_.files[file_index_] = record_;
                    seen_[file_index_] = true;
                } else {
                    invalid_ = true;
                }
                break;
            case Level::files:
                if (!std::all_of(seen_.begin(), seen_.end(), [](bool seen) { return seen; })) files_ = Field::bad;
                break;
            case Level::entry:
                if (unit_id_ == Field::good && manifest_ == Field::good && completed_ == Field::good &&
                    files_ == Field::good)
                    entries[member()] = entry_;
                else
                    invalid_ = true;
                break;
            default: break;
        }
        return true;
    }

    std::string site_id_;
    std::vector<Frame> frames_;
    bool invalid_ = false, schema_ok_ = false, site_ok_ = false, recordings_ok_ = false;
    std::string text_;
    std::uint64_t number_ = 0;
    bool flag_ = false;
    HistoryEntry entry_;
    Field unit_id_ = Field::absent, manifest_ = Field::absent, completed_ = Field::absent, files_ = Field::absent;
    std::array<bool, NATIVE_FILES.size()> seen_{};
    std::size_t file_index_ = 0;
    FileRecord record_;
    Field size_ = Field::absent, sha256_ = Field::absent;
};

std::map<std::string, HistoryEntry> load_history(const std::optional<fs::path>& path, std::string_view site_id) {
    if (!path) return {};
    platform::EntryInfo info;
    try {
        info = platform::entry_info(*path);
    } catch (const std::system_error&) {
        throw ImportFailure(MSG_HISTORY_READ);
    }
    if (info.kind == platform::EntryKind::missing) return {};
    if (info.kind != platform::EntryKind::regular || info.size > HISTORY_LIMIT) throw ImportFailure(MSG_HISTORY_READ);

    HistoryReader reader(site_id);
    try {
        platform::File file = platform::File::open_read(*path);
        FileBytes bytes(file, HISTORY_LIMIT);
        nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &reader);
        if (bytes.too_large()) throw ImportFailure(MSG_HISTORY_READ);
    } catch (const std::system_error&) {
        throw ImportFailure(MSG_HISTORY_READ);
    } catch (const nlohmann::json::exception&) {
        throw ImportFailure(MSG_HISTORY_READ);
    }
    if (reader.syntax_error) throw ImportFailure(MSG_HISTORY_READ);
    if (!reader.valid()) throw ImportFailure(MSG_HISTORY_CHECK);
    return std::move(reader.entries);
}

}  // namespace

// ---------------------------------------------------------------- configuration

bool valid_token(std::string_view token) { return hex_digest(token); }

ReceiverConfig::~ReceiverConfig() { platform::wipe(token); }

std::optional<ReceiverConfig> read_config(const fs::path& path, std::string_view site_id) {
    platform::EntryInfo info;
    try {
        info = platform::entry_info(path);
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    if (info.kind != platform::EntryKind::regular || info.size > CONFIG_LIMIT) return std::nullopt;

    std::optional<std::string> bytes = platform::read_secret_file(path, CONFIG_LIMIT + 1, MSG_CONFIG_READ);
    if (!bytes) return std::nullopt;
    // The token passes through these bytes and the parsed value; neither outlives the call.
    struct Wiped {
        std::string& bytes;
        Json value;
        ~Wiped() {
            platform::wipe(bytes);
            if (!value.is_object()) return;
            auto token = value.find("token");
            if (token != value.end() && token->is_string()) platform::wipe(token->get_ref<std::string&>());
        }
    } read{*bytes, {}};
    if (bytes->size() > CONFIG_LIMIT) return std::nullopt;  // grown since it was examined
    try {
        read.value = json_text::parse(*bytes);
    } catch (const Json::exception&) {
        throw ImportFailure(MSG_CONFIG_READ);
    }
    const Json& value = read.value;
    if (!value.is_object()) throw ImportFailure(MSG_CONFIG_CHECK);
    const std::string* schema = json_text::string_member(value, "schema");
    const std::string* site = json_text::string_member(value, "site_id");
    const std::string* token = json_text::string_member(value, "token");
    auto port = value.find("port");
    // A boolean is no number in this JSON model; a float is no integer.
    if (!schema || *schema != CONFIG_SCHEMA || !site || *site != site_id || !token || !valid_token(*token) ||
        port == value.end() || !port->is_number_integer())
        throw ImportFailure(MSG_CONFIG_CHECK);
    const bool in_range = port->is_number_unsigned() ? port->get<std::uint64_t>() >= 1 && port->get<std::uint64_t>() <= 65535
                                                     : port->get<std::int64_t>() >= 1 && port->get<std::int64_t>() <= 65535;
    if (!in_range) throw ImportFailure(MSG_CONFIG_CHECK);
    // An address that was meant to narrow the receiver down never widens it to every interface.
    std::string host(DEFAULT_HOST);
    if (value.contains("host")) {
        const std::string* given = json_text::string_member(value, "host");
        if (!given || !platform::ipv4_address(*given)) throw ImportFailure(MSG_CONFIG_CHECK);
        host = *given;
    }
    return ReceiverConfig{*site, static_cast<std::uint16_t>(port->get<std::int64_t>()), *token, host};
}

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
        if (claims_.count(key) || claims_.count({std::string(name), std::string()})) throw ImportFailure(MSG_IN_FLIGHT);
        claims_.insert(key);
        return std::make_unique<Claim>(*this, key.first, key.second);
    }

    // The whole recording (an empty path stands for it): refused while any of its files arrives.
    std::unique_ptr<Claim> recording(std::string_view name) {
        std::lock_guard lock(mutex_);
        auto first = claims_.lower_bound({std::string(name), std::string()});
        if (first != claims_.end() && first->first == name) throw ImportFailure(MSG_IN_FLIGHT);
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
    if (platform::is_link(output) || platform::is_link(staging)) throw ImportFailure(MSG_STORE_FOLDER);
    output_ = fs::weakly_canonical(fs::absolute(output));
    staging_ = fs::weakly_canonical(fs::absolute(staging));
    history_ = load_history(history_path_, site_id_);
    platform::create_private_directories(output_);
    platform::create_private_directories(staging_);
}

RecordingStore::~RecordingStore() = default;

fs::path RecordingStore::file_path(std::string_view name, std::string_view relative) const {
    if (!recording_name(name) || !is_native_file(relative)) throw ImportFailure(MSG_FILE_PATH);
    const fs::path path = staging_ / platform::path_from_utf8(name) / platform::path_from_utf8(relative);
    // Resolved, the folder must stay where it is: no link below staging leads elsewhere.
    std::error_code ec;
    const fs::path resolved = fs::weakly_canonical(path.parent_path(), ec);
    if (ec || resolved != path.parent_path()) throw ImportFailure(MSG_FILE_PATH);
    return path;
}

void RecordingStore::store_file(ByteSource& stream, std::string_view name, std::string_view relative,
                                std::uint64_t size, std::string_view digest) {
    if (size < 1 || size > MAX_FILE_SIZE || !hex_digest(digest)) throw ImportFailure(MSG_FILE_INFO);
    const fs::path target = file_path(name, relative);
    const auto claim = in_flight_->file(name, relative);
    platform::create_private_directories(target.parent_path());

    if (platform::exists_or_link(target)) {
        if (file_matches(target, size, digest)) return;
        throw ImportFailure(MSG_FILE_DIFFERS);
    }

    ReceivingFile receiving(target);
    std::vector<char> piece(static_cast<std::size_t>(std::min<std::uint64_t>(size, RECEIVE_CHUNK)));
    crypto::Sha256 hash;
    for (std::uint64_t remaining = size; remaining > 0;) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, piece.size()));
        std::size_t got = 0;
        while (got < want) {
            const std::size_t n = stream.read_some(piece.data() + got, want - got);
            if (n == 0) throw ImportFailure(MSG_RECEIVE_CUT);
            got += n;
        }
        hash.update(piece.data(), got);
        receiving.file.write_all(piece.data(), got);
        remaining -= got;
    }
    if (hash.hex_digest() != digest) throw ImportFailure(MSG_FILE_SHA256);
    receiving.publish(false);
}

bool RecordingStore::has_file(std::string_view name, std::string_view relative, std::uint64_t size,
                              std::string_view digest) const {
    if (!recording_name(name) || !is_native_file(relative) || size == 0 || !hex_digest(digest))
        throw ImportFailure(MSG_FILE_INFO);
    if (const auto entry = entry_copy_(name)) {
        const FileRecord& record = entry->files[native_index(relative)];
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
    if (!recording_name(name) || !hex_digest(expected_manifest)) throw ImportFailure(MSG_FINISH_INFO);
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
        if (info.kind != platform::EntryKind::regular || info.size == 0) throw ImportFailure(MSG_RECORDING_INCOMPLETE);
        call_finish_hash_hook();
        const std::string digest = checksum(file);
        files[std::string(relative)] = FileRecord{info.size, digest};
        native_hashes[std::string(relative)] = digest;
    }
    const std::string manifest = manifest_digest(files);
    if (manifest != expected_manifest) throw ImportFailure(MSG_MANIFEST_MISMATCH);

    const RecordingIdentity id = folder_identity(folder, site_id_, name);

    write_metadata(folder, metadata_bytes(id.metadata));
    const auto expected = local_expected(native_hashes, id.metadata);
    verify_local(folder, expected, id.metadata);

    const fs::path destination = output_ / platform::path_from_utf8(id.unit_id);
    if (folder != destination) {
        if (platform::exists_or_link(destination)) {
            // Already published (a finish repeated after the staging folder was sent again):
            // the staged copy goes only when the published one holds the same bytes.
            verify_local(destination, expected, id.metadata);
            fs::remove_all(folder);
        } else {
            platform::rename_no_replace(folder, destination);
            platform::sync_directory(output_);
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
        if (found) throw ImportFailure(MSG_HISTORY_AMBIGUOUS);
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
        throw ImportFailure(MSG_DRIVE_LOOKUP);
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

// ---------------------------------------------------------------- protocol

namespace detail {

void set_finish_hash_hook(std::function<void()> hook) {
    std::lock_guard lock(hook_mutex);
    finish_hash_hook = std::move(hook);
}

std::string history_text(std::string_view site_id, const std::map<std::string, HistoryEntry>& history) {
    // Written directly rather than through a JSON tree, which costs more than the disk at a
    // hundred thousand entries. Every text here is plain ASCII without quotes or backslashes
    // (recording names, unit ids, native paths, hex digests), so none needs escaping; the
    // site id alone is quoted through the JSON writer.
    std::string out;
    out.reserve(history.size() * 2600 + 256);
    out += "{\n  \"schema\": \"";
    out += HISTORY_SCHEMA;
    out += "\",\n  \"site_id\": ";
    out += json_text::pretty(Json(std::string(site_id)));
    out += ",\n  \"recordings\": {";
    bool first = true;
    for (const auto& [name, entry] : history) {
        out += first ? "\n    \"" : ",\n    \"";
        first = false;
        out += name;
        out += "\": {\n      \"unit_id\": \"";
        out += entry.unit_id;
        out += "\",\n      \"manifest\": \"";
        out += entry.manifest;
        out += "\",\n      \"google_drive_upload_completed\": ";
        out += entry.google_drive_upload_completed ? "true" : "false";
        out += ",\n      \"files\": {";
        for (std::size_t i = 0; i < NATIVE_FILES.size(); ++i) {
            out += i == 0 ? "\n        \"" : ",\n        \"";
            out += NATIVE_FILES[i];
            out += "\": {\n          \"size\": ";
            out += std::to_string(entry.files[i].size);
            out += ",\n          \"sha256\": \"";
            out += entry.files[i].sha256;
            out += "\"\n        }";
        }
        out += "\n      }\n    }";
    }
    out += history.empty() ? "}\n}\n" : "\n  }\n}\n";
    return out;
}

BufferedReader::BufferedReader(ByteSource& source, std::string_view received) : source_(source) {
    if (received.size() > buffer_.size()) throw std::invalid_argument("more received bytes than the buffer holds");
    std::memcpy(buffer_.data(), received.data(), received.size());
    end_ = received.size();
}

bool BufferedReader::fill_() {
    begin_ = 0;
    end_ = source_.read_some(buffer_.data(), buffer_.size());
    return end_ > 0;
}

LineEnd scan_line(std::string_view bytes) {
    const std::string_view within = bytes.substr(0, MAX_LINE);
    const std::size_t feed = within.find('\n');
    const std::string_view content = within.substr(0, feed);
    if (std::any_of(content.begin(), content.end(), [](char c) { return static_cast<unsigned char>(c) > 127; }))
        return {LineEnd::State::refused, 0};
    if (feed != std::string_view::npos) return {LineEnd::State::complete, feed};
    return {within.size() >= MAX_LINE ? LineEnd::State::refused : LineEnd::State::incomplete, 0};
}

std::optional<std::string> BufferedReader::read_line() {
    std::string line;
    for (;;) {
        if (begin_ == end_ && !fill_()) return std::nullopt;
        const char* start = buffer_.data() + begin_;
        // Never past the line feed (a body may follow), never past the longest line.
        const std::size_t take = std::min(end_ - begin_, MAX_LINE - line.size());
        const void* feed = std::memchr(start, '\n', take);
        const std::size_t count = feed ? static_cast<std::size_t>(static_cast<const char*>(feed) - start) + 1 : take;
        line.append(start, count);
        begin_ += count;
        const LineEnd end = scan_line(line);
        if (end.state == LineEnd::State::refused) return std::nullopt;
        if (end.state == LineEnd::State::complete) {
            line.resize(end.length);
            return line;
        }
    }
}

std::size_t BufferedReader::read_some(char* buffer, std::size_t size) {
    std::size_t count;
    if (begin_ < end_) {
        count = std::min(size, end_ - begin_);
        std::memcpy(buffer, buffer_.data() + begin_, count);
        begin_ += count;
    } else {
        // Large reads go straight into the caller's buffer.
        count = size == 0 ? 0 : source_.read_some(buffer, size);
    }
    body_bytes_ += count;
    return count;
}

std::optional<std::uint64_t> parse_size(std::string_view text) {
    if (!ascii::digits(text)) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > MAX_FILE_SIZE) return std::nullopt;
    }
    return value;
}

RequestStart::~RequestStart() { platform::wipe(bytes_); }

std::size_t RequestStart::room() const {
    const LineEnd first = scan_line(bytes_);
    const std::size_t both = (first.state == LineEnd::State::complete ? first.length + 1 : MAX_LINE) + MAX_LINE;
    return both > bytes_.size() ? both - bytes_.size() : 1;
}

RequestStart::Verdict RequestStart::add(std::string_view bytes) {
    bytes_.append(bytes);
    const LineEnd first = scan_line(bytes_);
    if (first.state == LineEnd::State::refused) return Verdict::unreadable;
    if (first.state == LineEnd::State::incomplete) return Verdict::more;
    const std::string_view after = std::string_view(bytes_).substr(first.length + 1);
    const LineEnd second = scan_line(after);
    if (second.state == LineEnd::State::refused) return Verdict::unreadable;
    if (second.state == LineEnd::State::incomplete) return Verdict::more;
    if (!crypto::constant_time_equal(after.substr(0, second.length), token_)) return Verdict::wrong_token;
    type_ = bytes_.substr(0, first.length);
    rest_at_ = first.length + 1 + second.length + 1;
    return Verdict::proven;
}

namespace {

std::string request_line(BufferedReader& reader) {
    auto text = reader.read_line();
    if (!text) throw ImportFailure(MSG_REQUEST_READ);
    return std::move(*text);
}

}  // namespace

Request read_request(BufferedReader& reader, std::string_view token) {
    const std::string type = request_line(reader);
    std::string presented = request_line(reader);
    const bool matches = crypto::constant_time_equal(presented, token);
    platform::wipe(presented);
    if (!matches) throw ImportFailure(MSG_AUTHENTICATION);
    return read_request_rest(reader, type);
}

Request read_request_rest(BufferedReader& reader, std::string_view type) {
    auto line = [&reader] { return request_line(reader); };
    Request request;
    if (type == FILE_REQUEST || type == CHECK_FILE_REQUEST) {
        request.type = type == FILE_REQUEST ? RequestType::file : RequestType::check_file;
        request.name = line();
        request.relative = line();
        const std::string size = line();
        request.digest = line();
        if (!line().empty()) throw ImportFailure(MSG_FILE_INFO);
        const auto parsed = parse_size(size);
        if (!parsed) throw ImportFailure(MSG_FILE_INFO);
        request.size = *parsed;
    } else if (type == FINISH_RECORDING_REQUEST) {
        request.type = RequestType::finish_recording;
        request.name = line();
        request.digest = line();
        if (!line().empty()) throw ImportFailure(MSG_FINISH_INFO);
    } else {
        throw ImportFailure(MSG_REQUEST_TYPE);
    }
    return request;
}

// ---------------------------------------------------------------- server

namespace {

using Clock = std::chrono::steady_clock;

// A connection that proved the token, with the bytes that came after its token line.
struct Proven {
    platform::TcpConnection connection;
    std::string type;
    std::string rest;
};

const std::string REJECTED_LINE = std::string(REQUEST_REJECTED) + "\n";
constexpr int LISTEN_BACKLOG = 1024;

}  // namespace

struct Server {
    Server(std::string token_, std::shared_ptr<RecordingStore> store_, const std::string& host, std::uint16_t port,
           ServerLimits limits_)
        : token(std::move(token_)),
          store(std::move(store_)),
          limits(limits_),
          // A burst of strangers must not fill the listen queue: the system drops connections
          // beyond it, the E2's among them, until they are tried again a second later.
          listener(host, port, LISTEN_BACKLOG),
          // Every held connection is a descriptor; the rest of the program needs its own.
          unproven_cap(std::max<std::size_t>(
              1, std::min<std::size_t>(static_cast<std::size_t>(std::max(1, limits.max_unproven)),
                                       platform::open_file_limit() / 4))) {}
    ~Server() { platform::wipe(token); }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::string token;
    const std::shared_ptr<RecordingStore> store;
    const ServerLimits limits;
    platform::TcpListener listener;
    const std::size_t unproven_cap;

    std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;
    bool loop_ended = false;
    int active = 0;              // connection threads
    std::deque<Proven> waiting;  // proven connections for the next free thread
};

namespace {

constexpr int ACCEPT_BURST = 64;

class SocketSource final : public ByteSource {
public:
    SocketSource(platform::TcpConnection& connection, std::chrono::milliseconds timeout)
        : connection_(connection), timeout_(timeout) {}
    // No receive waits past `deadline`; once it has passed, every receive times out.
    void set_deadline(Clock::time_point deadline) { deadline_ = deadline; }
    std::size_t read_some(char* buffer, std::size_t size) override {
        std::chrono::milliseconds wait = timeout_;
        if (deadline_) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now());
            if (left.count() <= 0) throw platform::os_error("time-out", ETIMEDOUT);
            wait = std::min(wait, left);
        }
        return connection_.receive_some(buffer, size, static_cast<int>(wait.count()));
    }

private:
    platform::TcpConnection& connection_;
    std::chrono::milliseconds timeout_;
    std::optional<Clock::time_point> deadline_;
};

// The reply line of one proven request; every refusal is the same line, and no reason is kept.
std::string answer(Server& server, BufferedReader& reader, std::string_view type, std::uint64_t& unread_body) {
    std::optional<Request> request;
    std::uint64_t body_start = 0;
    try {
        request = read_request_rest(reader, type);
        RecordingStore& store = *server.store;
        switch (request->type) {
            case RequestType::file:
                unread_body = request->size;
                body_start = reader.body_bytes();
                store.store_file(reader, request->name, request->relative, request->size, request->digest);
                unread_body = request->size - (reader.body_bytes() - body_start);
                return std::string(PC_FILE_VERIFIED) + " " + request->digest;
            case RequestType::check_file:
                return store.has_file(request->name, request->relative, request->size, request->digest)
                           ? std::string(PC_FILE_VERIFIED) + " " + request->digest
                           : std::string(FILE_MISSING);
            case RequestType::finish_recording: {
                const FinishResult result = store.finish_recording(request->name, request->digest);
                const bool on_drive = result.google_drive_upload_completed && store.google_drive_matches(request->name);
                return std::string(on_drive ? GOOGLE_DRIVE_UPLOAD_VERIFIED : PC_RECORDING_VERIFIED) + " " +
                       request->digest;
            }
        }
    } catch (const ImportFailure&) {
    } catch (const std::system_error&) {
    } catch (const Json::exception&) {
    } catch (...) {
        // A connection thread must never end the program.
    }
    if (request && request->type == RequestType::file && unread_body > 0)
        unread_body = request->size - std::min(request->size, reader.body_bytes() - body_start);
    return std::string(REQUEST_REJECTED);
}

void serve_proven(Server& server, Proven& proven) {
    const auto timeout = server.limits.connection_timeout;
    SocketSource source(proven.connection, timeout);
    BufferedReader reader(source, proven.rest);
    std::uint64_t unread_body = 0;
    const std::string reply = answer(server, reader, proven.type, unread_body) + "\n";
    try {
        proven.connection.send_all(reply, static_cast<int>(timeout.count()));
        // Closing with unread bytes would reset the connection and could destroy the reply
        // before the recorder reads it: end our side, then read what is still coming, for a
        // time that lets a recorder sending at a megabyte a second finish its body.
        proven.connection.shutdown_send();
        source.set_deadline(Clock::now() + timeout + std::chrono::seconds(unread_body >> 20));
        std::vector<char> sink(64 * 1024);
        for (std::uint64_t left = unread_body + DRAIN_SLACK; left > 0;) {
            const std::size_t n = reader.read_some(sink.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, sink.size())));
            if (n == 0) break;
            left -= n;
        }
    } catch (const std::system_error&) {
        // The peer went away, stayed silent or ran out of time: nothing more to say to it.
    }
}

// A connection thread: serves its connection, then whatever proven connection waits next.
void serve_proven_connections(const std::shared_ptr<Server>& server, Proven proven) {
    platform::set_current_thread_name(CONNECTION_THREAD_NAME);
    for (;;) {
        serve_proven(*server, proven);
        proven.connection.close();
        std::lock_guard lock(server->mutex);
        if (server->waiting.empty()) {
            --server->active;
            break;
        }
        proven = std::move(server->waiting.front());
        server->waiting.pop_front();
    }
    server->changed.notify_all();
}

void hand_over(const std::shared_ptr<Server>& server, Proven proven) {
    {
        std::lock_guard lock(server->mutex);
        if (server->active >= server->limits.max_connections) {
            if (server->waiting.size() < server->unproven_cap) server->waiting.push_back(std::move(proven));
            else proven.connection.send_now(REJECTED_LINE);
            return;
        }
        ++server->active;
    }
    try {
        std::thread(serve_proven_connections, server, std::move(proven)).detach();
    } catch (const std::system_error&) {
        // No thread to be had: the connection closes unanswered.
        std::lock_guard lock(server->mutex);
        --server->active;
    }
}

// The connections the serving thread holds while they have not proven the token, in the
// order of their accept. Only the serving thread touches them; they close with it.
class Unproven {
public:
    explicit Unproven(std::shared_ptr<Server> server)
        : server_(std::move(server)),
          head_timeout_(std::min(server_->limits.head_timeout, server_->limits.connection_timeout)),
          buffer_(std::max<std::size_t>(2 * MAX_LINE, DRAIN_SLACK)) {}

    std::vector<const platform::TcpConnection*> connections() const {
        std::vector<const platform::TcpConnection*> list;
        list.reserve(held_.size());
        for (const Held& held : held_) list.push_back(&held.connection);
        return list;
    }

    // Milliseconds until the next deadline, at most `slice`.
    int wait_ms(Clock::time_point now, std::chrono::milliseconds slice) const {
        auto wait = slice;
        for (const Held& held : held_)
            wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(held.deadline - now));
        return static_cast<int>(std::max<std::int64_t>(0, wait.count()));
    }

    void admit(platform::TcpConnection connection, Clock::time_point now) {
        if (held_.size() >= server_->unproven_cap) evict_one();
        std::string address = connection.peer_address();
        ++per_address_[address];
        held_.push_back(Held{std::move(connection), std::move(address), now + head_timeout_,
                             std::make_unique<RequestStart>(server_->token), 0});
    }

    // Closes the oldest connection of the address that holds the most; false when none is held.
    bool evict_one() {
        if (held_.empty()) return false;
        const auto most = std::max_element(per_address_.begin(), per_address_.end(),
                                           [](const auto& a, const auto& b) { return a.second < b.second; });
        const std::string address = most->first;
        const auto oldest = std::find_if(held_.begin(), held_.end(), [&](const Held& h) { return h.address == address; });
        if (oldest->start) oldest->connection.send_now(REJECTED_LINE);
        forget_(*oldest);
        held_.erase(oldest);
        return true;
    }

    // A head not complete by its deadline is refused; a refused connection is closed at the end of its drain.
    void expire(Clock::time_point now) {
        for (Held& held : held_) {
            if (now < held.deadline) continue;
            if (held.start) refuse_(held, now);
            else held.connection.close();
        }
        remove_closed_();
    }

    // Reads the connections that `ready` marks (in the order of connections()).
    void read(const std::vector<bool>& ready, Clock::time_point now) {
        for (std::size_t i = 0; i < held_.size() && i < ready.size(); ++i) {
            if (!ready[i]) continue;
            Held& held = held_[i];
            try {
                if (held.start) read_head_(held, now);
                else drop_(held);
            } catch (const std::system_error&) {
                held.connection.close();  // a reset: nothing to answer
            }
        }
        remove_closed_();
    }

private:
    struct Held {
        platform::TcpConnection connection;
        std::string address;
        Clock::time_point deadline;            // for the two lines, then for the drain after a refusal
        std::unique_ptr<RequestStart> start;   // absent once refused
        std::uint64_t dropped = 0;
    };

    void read_head_(Held& held, Clock::time_point now) {
        const auto got = held.connection.receive_now(buffer_.data(), std::min(buffer_.size(), held.start->room()));
        if (!got) return;
        if (*got == 0) {  // the stream ended before both lines
            refuse_(held, now);
            return;
        }
        switch (held.start->add(std::string_view(buffer_.data(), *got))) {
            case RequestStart::Verdict::more: break;
            case RequestStart::Verdict::unreadable:
            case RequestStart::Verdict::wrong_token: refuse_(held, now); break;
            case RequestStart::Verdict::proven:
                hand_over(server_, Proven{std::move(held.connection), held.start->type(), std::string(held.start->rest())});
                break;
        }
        // The token passed through this buffer.
        std::fill(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(*got), '\0');
    }

    void drop_(Held& held) {
        const auto got = held.connection.receive_now(buffer_.data(), buffer_.size());
        if (!got) return;
        held.dropped += *got;
        if (*got == 0 || held.dropped >= DRAIN_SLACK) held.connection.close();
    }

    // Answered at once, the sending side ended; what still comes is dropped until the drain ends.
    void refuse_(Held& held, Clock::time_point now) {
        held.connection.send_now(REJECTED_LINE);
        held.connection.shutdown_send();
        held.start.reset();
        held.deadline = now + server_->limits.refused_drain;
    }

    void forget_(const Held& held) {
        auto count = per_address_.find(held.address);
        if (count != per_address_.end() && --count->second == 0) per_address_.erase(count);
    }

    void remove_closed_() {
        const auto gone = std::remove_if(held_.begin(), held_.end(), [this](const Held& held) {
            if (held.connection.is_open()) return false;
            forget_(held);
            return true;
        });
        held_.erase(gone, held_.end());
    }

    std::shared_ptr<Server> server_;
    std::chrono::milliseconds head_timeout_;
    std::vector<Held> held_;
    std::map<std::string, int> per_address_;
    std::vector<char> buffer_;
};

// Waits half a slice (or less, when stopped) after the system refused a call of the loop.
void pause(Server& server) {
    std::unique_lock lock(server.mutex);
    server.changed.wait_for(lock, ACCEPT_SLICE, [&] { return server.stopping; });
}

// Accepts what the listen queue holds, up to a burst, so that the loop goes on reading.
void accept_waiting(const std::shared_ptr<Server>& server, Unproven& unproven, Clock::time_point now) {
    for (int i = 0; i < ACCEPT_BURST; ++i) {
        std::optional<platform::TcpConnection> connection;
        try {
            connection = server->listener.accept(0);
        } catch (const std::system_error& e) {
            // Out of descriptors: the oldest stranger of the busiest address makes room.
            const bool no_descriptors = e.code() == std::errc::too_many_files_open ||
                                        e.code() == std::errc::too_many_files_open_in_system;
            if (no_descriptors && unproven.evict_one()) continue;
            pause(*server);
            return;
        }
        if (!connection) return;
        unproven.admit(std::move(*connection), now);
    }
}

void serve(const std::shared_ptr<Server>& server) {
    platform::set_current_thread_name(SERVING_THREAD_NAME);
    {
        Unproven unproven(server);
        for (;;) {
            {
                std::lock_guard lock(server->mutex);
                if (server->stopping) break;
            }
            Clock::time_point now = Clock::now();
            unproven.expire(now);
            platform::TcpListener::Readable ready;
            try {
                // The loop looks for a stop twice a second however quiet the connections are.
                ready = server->listener.wait_readable(unproven.connections(), unproven.wait_ms(now, ACCEPT_SLICE));
            } catch (const std::system_error&) {
                pause(*server);
                continue;
            }
            now = Clock::now();
            unproven.read(ready.connections, now);
            if (ready.listener) accept_waiting(server, unproven, now);
        }
    }
    server->listener.close();
    {
        std::lock_guard lock(server->mutex);
        server->loop_ended = true;
    }
    server->changed.notify_all();
}

}  // namespace

}  // namespace detail

// ---------------------------------------------------------------- receiver

Receiver::Receiver(const fs::path& output, const fs::path& staging, std::string site_id, std::string token,
                   std::optional<fs::path> pc_recordings_path, GoogleDriveReader google_drive_reader, std::string host,
                   std::uint16_t port, detail::ServerLimits limits) {
    platform::keep_secrets_out_of_dumps();
    if (!valid_token(token)) throw std::invalid_argument("token must be 64 characters of 0-9 and a-f");
    store_ = std::make_shared<RecordingStore>(output, staging, std::move(site_id), std::move(pc_recordings_path),
                                              std::move(google_drive_reader));
    server_ = std::make_shared<detail::Server>(std::move(token), store_, host, port, limits);
    port_ = server_->listener.port();
}

Receiver::~Receiver() { close(); }

void Receiver::start() {
    {
        std::lock_guard lock(server_->mutex);
        if (thread_.joinable() || server_->stopping) throw std::logic_error("the receiver was started already");
    }
    thread_ = std::thread([server = server_] { detail::serve(server); });
}

void Receiver::close() {
    if (closed_) return;
    closed_ = true;
    {
        std::lock_guard lock(server_->mutex);
        server_->stopping = true;
    }
    server_->changed.notify_all();
    if (!thread_.joinable()) {
        std::lock_guard lock(server_->mutex);
        if (!server_->loop_ended) server_->listener.close();
        return;
    }
    std::unique_lock lock(server_->mutex);
    const bool ended = server_->changed.wait_for(lock, CLOSE_WAIT, [&] { return server_->loop_ended; });
    lock.unlock();
    if (ended)
        thread_.join();
    else
        thread_.detach();  // it holds the server and ends on its own
}

}  // namespace kestrova::e2
