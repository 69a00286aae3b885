/*
 * Uploads the files of one recording folder to Drive through resumable sessions, and reads which
 * recordings Drive holds now. upload_recording sets the order: hash the folder, lock the journal
 * directory, open the journal, let the gateway prepare sessions, send the files in chunks, check
 * the local files again, then let the gateway verify the result. The journal carries the attempt
 * id, folder id and each file's session between these steps. The private methods also rely on the
 * cancel event, journal and byte counts that upload_recording sets, so one object runs one upload
 * at a time. request_ raises RetryableFailure where a fresh preparation may help, and
 * upload_recording answers it once per file.
 */
#include "drive.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "base/ascii.h"
#include "core/import_lock.h"
#include "kestrova_build_settings.h"
#include "library.h"
#include "platform/files.h"
#include "platform/system.h"

namespace kestrova {

namespace {

using namespace std::chrono_literals;

constexpr const char* MSG_CHUNK_SIZE = "chunk_size must be a positive multiple of 256 KiB";
// The one path a session URL may have. session_url_allowed compares it without decoding, so a
// percent-encoded spelling of the same path is refused.
constexpr std::string_view SESSION_PATH = "/upload/drive/v3/files";
constexpr std::chrono::milliseconds CONNECT_TIMEOUT = 10s;
constexpr std::chrono::milliseconds READ_TIMEOUT = 60s;
// request_ doubles this wait after each failed attempt: 250 ms, 500 ms, 1 s, then 2 s, where
// LONGEST_BACKOFF holds it.
constexpr std::chrono::milliseconds FIRST_BACKOFF = 250ms;
constexpr std::chrono::milliseconds LONGEST_BACKOFF = 2s;
// Consecutive chunks that may end with Drive's confirmed offset unmoved; the fourth one ends the
// file with a failure. A chunk that moves the offset starts the count again.
constexpr int STALLED_PASSES = 4;

// A failure that one new preparation may cure: a lost connection or an expired session.
class RetryableFailure : public ImportFailure {
public:
    using ImportFailure::ImportFailure;
};

bool retry_status(long status) {
    return std::find(RETRY_STATUSES.begin(), RETRY_STATUSES.end(), status) != RETRY_STATUSES.end();
}

// Hand-written counterpart of the pattern text in DRIVE_ID. The alphabet and the length of 1 to
// 200 stand in both places and have to change together.
bool drive_id_chars(std::string_view text) {
    if (text.empty() || text.size() > 200) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

// Returns -1 for a character that is no hex digit; form_decode tests for that before it combines
// two digits into a byte.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Form decoding: '+' is a space, %XX a byte; a malformed escape stays as written.
std::string form_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // "upload%5Fid" becomes "upload_id". An escape needs two characters after the percent sign, so
    // "%5" at the end of the text is copied unchanged.
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// "bytes=0-N" as a whole; the confirmed byte count N + 1, or absent.
std::optional<std::uint64_t> confirmed_bytes(std::string_view range) {
    constexpr std::string_view prefix = "bytes=0-";
    if (!range.starts_with(prefix)) return std::nullopt;
    std::string_view digits = range.substr(prefix.size());
    if (!ascii::digits(digits))
        return std::nullopt;
    // "bytes=0-262143" names the last byte held and gives a count of 262144. The largest 64-bit
    // value is refused because adding one would wrap to zero, and a number too long for 64 bits
    // fails in from_chars.
    std::uint64_t last = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), last);
    if (error != std::errc() || end != digits.data() + digits.size() || last == UINT64_MAX) return std::nullopt;
    return last + 1;
}

bool is_hash(const Json& value) {
    return value.is_string() && full_match(HASH(), value.get_ref<const std::string&>());
}

// The pointer leads into the object passed in, so that object must outlive its use. A missing key
// and a value of another type both give null, which lets callers refuse the two with one test.
const std::string* string_member(const Json& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

}  // namespace

const Pattern& DRIVE_ID() {
    static const Pattern pattern("[A-Za-z0-9_-]{1,200}", &drive_id_chars);
    return pattern;
}

DriveSettings DriveSettings::from_build() {
    DriveSettings settings;
    settings.upload_host = build::DRIVE_UPLOAD_HOST;
    // The environment can redirect uploads in a development build only; elsewhere the host
    // compiled in is final. An unset or empty variable keeps the built-in host.
    if (build::DEVELOPMENT_BUILD) {
        std::string host = platform::environment("KESTROVA_DRIVE_UPLOAD_HOST");
        if (!host.empty()) settings.upload_host = host;
    }
    settings.ca_bundle = http::default_ca_bundle();
    return settings;
}

// Accepts only an https URL on exactly the upload host and SESSION_PATH, with one
// uploadType=resumable and one upload_id in its query. The parts are cut off from left to right,
// and each test works on what the one before left over.
bool session_url_allowed(std::string_view url, std::string_view upload_host) {
    if (url.size() > SESSION_URL_LIMIT || upload_host.empty()) return false;
    // The URL goes into a request line as it is.
    if (!std::all_of(url.begin(), url.end(), [](char c) { return c > ' ' && c < 0x7f; })) return false;
    if (url.find('#') != std::string_view::npos) return false;
    const std::size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos || !ascii::iequal(url.substr(0, scheme_end), "https")) return false;
    std::string_view rest = url.substr(scheme_end + 3);
    // A query may follow the host directly, so either character ends the authority. It is compared
    // whole: a user name, a port or other capitals make it differ from upload_host and are
    // refused.
    const std::size_t authority_end = rest.find_first_of("/?");
    if (rest.substr(0, authority_end) != upload_host) return false;
    if (authority_end == std::string_view::npos) return false;
    rest = rest.substr(authority_end);
    const std::size_t query_start = rest.find('?');
    if (rest.substr(0, query_start) != SESSION_PATH) return false;
    if (query_start == std::string_view::npos) return false;
    std::string_view query = rest.substr(query_start + 1);

    int upload_types = 0, upload_ids = 0;
    bool resumable = false;
    while (true) {
        const std::size_t amp = query.find('&');
        std::string_view field = query.substr(0, amp);
        const std::size_t eq = field.find('=');
        // Fields without "=" or with an empty value do not count, as in a form.
        if (eq != std::string_view::npos && eq + 1 < field.size()) {
            // Names are decoded before they are compared, so "upload%5Fid=x" counts as an
            // upload_id and cannot slip in as an uncounted second one.
            const std::string name = form_decode(field.substr(0, eq));
            const std::string value = form_decode(field.substr(eq + 1));
            if (name == "uploadType") {
                ++upload_types;
                resumable = value == "resumable";
            } else if (name == "upload_id") {
                ++upload_ids;
            }
        }
        if (amp == std::string_view::npos) break;
        query = query.substr(amp + 1);
    }
    // The counts must be exactly one because resumable only remembers the last uploadType; with a
    // repeated field it would not say which value applies.
    return upload_types == 1 && resumable && upload_ids == 1;
}

// ---------------------------------------------------------------- DriveUploader

struct DriveUploader::Status {
    bool expired = false;
    bool complete = false;
    // Bytes Drive confirms from the start of the file, and so also the position of the next byte
    // to send. It equals the file size once complete is set.
    std::uint64_t offset = 0;
};

DriveUploader::DriveUploader(SiteProfile profile, std::optional<fs::path> state_dir, KestrovaGateway gateway,
                             std::shared_ptr<http::HttpClient> session, std::int64_t chunk_size,
                             DriveSettings settings)
    : profile_(std::move(profile)),
      state_dir_(std::move(state_dir)),
      gateway_(std::move(gateway)),
      session_(std::move(session)),
      chunk_size_(0),
      settings_(std::move(settings)) {
    // The first test also keeps out zero and negative sizes. A valid size above CHUNK_SIZE is not
    // an error; it is lowered to that limit below.
    if (chunk_size < CHUNK_GRANULARITY || chunk_size % CHUNK_GRANULARITY != 0)
        throw std::invalid_argument(MSG_CHUNK_SIZE);
    chunk_size_ = std::min(chunk_size, CHUNK_SIZE);
    // Only a client made here gets the CA bundle from the settings. One handed in is used with its
    // own configuration, and close() closes it as well.
    if (!session_) {
        http::ClientOptions options;
        options.ca_bundle = settings_.ca_bundle;
        session_ = std::make_shared<http::CurlHttpClient>(std::move(options));
    }
}

DriveUploader::~DriveUploader() = default;

void DriveUploader::close() { session_->close(); }

// Does nothing without a callback. The byte count covers the whole recording, so callers add the
// bytes of the files already finished to the position in the current one.
void DriveUploader::report_(std::string_view state, std::uint64_t bytes, std::string_view file_name) {
    if (!on_progress_) return;
    on_progress_(UploadProgress{unit_id_, std::string(state), bytes, total_bytes_, std::string(file_name)});
}

// The returned reference points into the JSON value. A null or missing URL fails the string test
// and gets the same failure as a URL that is not allowed.
const std::string& DriveUploader::checked_session_url_(const Json& url) const {
    if (!url.is_string() || !session_url_allowed(url.get_ref<const std::string&>(), settings_.upload_host))
        throw ImportFailure(MSG_SESSION_URL);
    return url.get_ref<const std::string&>();
}

// Sends with up to DRIVE_ATTEMPTS tries and hands back the first response whose status is not in
// RETRY_STATUSES, so callers still have to judge that status. Tries that run out become a
// RetryableFailure. Since a request may be sent several times, its body source must be able to
// start again from offset 0.
http::Response DriveUploader::request_(http::Request& request) {
    request.connect_timeout = CONNECT_TIMEOUT;
    request.read_timeout = READ_TIMEOUT;
    request.cancel_event = cancel_;
    for (int attempt = 0; attempt < DRIVE_ATTEMPTS; ++attempt) {
        check_cancelled(cancel_);
        if (!session_url_allowed(request.url, settings_.upload_host)) throw ImportFailure(MSG_SESSION_URL);
        try {
            http::Response response = session_->send(request);
            if (!retry_status(response.status)) return response;
        } catch (const ImportCancelled&) {
            throw;
        } catch (const http::HttpError&) {
            // A lost connection counts like a retryable status.
        }
        // No wait follows the last attempt. The wait itself listens to the cancel event, so a
        // cancellation does not have to sit out the backoff.
        if (attempt + 1 < DRIVE_ATTEMPTS) {
            const auto wait = std::min<std::chrono::milliseconds>(FIRST_BACKOFF * (1 << attempt), LONGEST_BACKOFF);
            if (cancel_->wait_for(wait)) throw ImportCancelled();
        }
    }
    throw RetryableFailure(MSG_DRIVE_CONNECTION);
}

DriveUploader::Status DriveUploader::status_(const std::string& url, std::uint64_t size) {
    http::Request request;
    request.method = "PUT";
    request.url = url;
    request.headers = {{"Content-Range", "bytes */" + std::to_string(size)}};
    const http::Response response = request_(request);
    Status status;
    if (response.status == 200 || response.status == 201) {
        status.complete = true;
        status.offset = size;
    } else if (response.status == 404) {
        status.expired = true;
    } else if (response.status == 308) {
        // A 308 without a Range header means that nothing is stored yet, so the offset stays 0. A
        // range reaching past the file's size cannot belong to this file.
        if (auto range = response.header("Range")) {
            auto confirmed = confirmed_bytes(*range);
            if (!confirmed || *confirmed == 0 || *confirmed > size) throw ImportFailure(MSG_DRIVE_STATUS);
            status.offset = *confirmed;
        }
    } else {
        throw ImportFailure(MSG_DRIVE_STATUS);
    }
    return status;
}

// Sends one file from the offset Drive confirms, so an interrupted upload continues where it
// stopped. An empty file skips the loop and succeeds only if the first status query already
// reports it complete.
void DriveUploader::send_file_(const std::string& filename, const Json& info, const fs::path& directory) {
    const std::string url = checked_session_url_(info.at("session"));
    const std::uint64_t size = info.at("size").get<std::uint64_t>();
    const Status first = status_(url, size);
    if (first.expired) throw RetryableFailure(MSG_SESSION_EXPIRED_DRIVE);
    std::uint64_t offset = first.offset;
    bool complete = first.complete;

    platform::File file = platform::File::open_read(directory / platform::path_from_utf8(filename));
    int stalled = 0;
    while (offset < size) {
        check_cancelled(cancel_);
        const std::uint64_t start = offset;
        // A file of 600000 bytes with chunks of 262144 goes out as 0-262143, 262144-524287 and
        // 524288-599999, the last one holding 75712 bytes. The end in Content-Range is inclusive,
        // hence the minus one below.
        const std::uint64_t count = std::min<std::uint64_t>(static_cast<std::uint64_t>(chunk_size_), size - start);
        // The file must still hold the whole chunk it had when it was hashed.
        if (file.size() < start + count) throw ImportFailure(MSG_FILE_CHANGED);
        report_("uploading", done_bytes_ + start, filename);

        http::Request request;
        request.method = "PUT";
        request.url = url;
        request.headers = {{"Content-Range", "bytes " + std::to_string(start) + "-" +
                                                 std::to_string(start + count - 1) + "/" + std::to_string(size)}};
        // The chunk is read while it is sent, always positioned from the offset Drive
        // confirmed, so that at most a piece of it is in memory at a time.
        request.body_size = count;
        // The offset parameter counts from the start of this chunk, unlike the outer variable of
        // the same name, so start is added. Seeking on each call lets request_ repeat the chunk
        // after a lost connection.
        request.body_source = [&file, start](char* buffer, std::size_t want, std::uint64_t offset) {
            file.seek(start + offset);
            const std::size_t got = file.read_full(buffer, want);
            if (got != want) throw ImportFailure(MSG_FILE_CHANGED);
            return got;
        };
        const http::Response response = request_(request);

        std::optional<std::uint64_t> next;
        if (response.status == 200 || response.status == 201) {
            complete = true;
            next = size;
        } else if (response.status == 308) {
            // The chunk's own Range is not trusted; a fresh query says what Drive holds.
            const Status now = status_(url, size);
            if (!now.expired) next = now.offset;
            complete = now.complete;
        } else if (response.status == 404) {
            throw RetryableFailure(MSG_SESSION_EXPIRED_DRIVE);
        } else {
            throw ImportFailure(MSG_DRIVE_SEND);
        }
        // Drive may confirm less than the whole chunk, and the next pass then starts at that
        // point. Falling behind the start of this chunk would mean bytes confirmed earlier are
        // gone, so that ends the upload.
        if (!next || *next < start) throw ImportFailure(MSG_DRIVE_STATUS);
        report_("uploading", done_bytes_ + *next, filename);
        if (*next == start) {
            if (++stalled >= STALLED_PASSES) throw ImportFailure(MSG_NO_PROGRESS);
        } else {
            stalled = 0;
        }
        offset = *next;
    }
    // Reaching the last byte is not enough: Drive must also have answered 200 or 201, either to a
    // chunk or to a status query.
    if (!complete) throw ImportFailure(MSG_NOT_COMPLETE);
}

// Takes over the gateway's answer in two passes. The first only checks, the second writes, so a
// refused answer leaves the journal as it was.
void DriveUploader::apply_preparation_(const Json& value) {
    Json& journal = journal_->value();
    Json& files = journal["files"];
    if (!value.is_object()) throw ImportFailure(MSG_PREPARATION);
    const std::string* attempt_id = string_member(value, "attemptId");
    const std::string* folder_id = string_member(value, "folderId");
    auto rows = value.find("files");
    if (!attempt_id || attempt_id->empty() || !folder_id || !full_match(DRIVE_ID(), *folder_id) ||
        rows == value.end() || !rows->is_array() || rows->size() != files.size())
        throw ImportFailure(MSG_PREPARATION);

    // The row count equals the journal's file count, each path must be known and none may repeat.
    // Together these prove that each file has exactly one row.
    std::set<std::string> seen;
    for (const Json& row : *rows) {
        if (!row.is_object()) throw ImportFailure(MSG_PREPARATION);
        const std::string* path = string_member(row, "path");
        auto complete = row.find("complete");
        if (!path || !files.contains(*path) || !seen.insert(*path).second || complete == row.end() ||
            !complete->is_boolean())
            throw ImportFailure(MSG_PREPARATION);
        if (!complete->get<bool>()) {
            auto url = row.find("uploadUrl");
            checked_session_url_(url == row.end() ? Json() : *url);
        }
    }

    journal["attempt_id"] = *attempt_id;
    journal["folder_id"] = *folder_id;
    for (const Json& row : *rows) {
        Json& entry = files[row["path"].get<std::string>()];
        const bool complete = row["complete"].get<bool>();
        entry["uploaded"] = complete;
        // A completed file keeps no session. For the others the URL was checked in the first pass,
        // and send_file_ checks it again when it reads it from the journal.
        entry["session"] = complete ? Json() : row["uploadUrl"];
    }
    journal_->save();
}

// Also called in the middle of an upload to renew sessions. It rebuilds the manifest from the
// journal, so a renewal asks for the same sizes and hashes as the first call.
void DriveUploader::prepare_(std::string_view approval_event_id) {
    const Json& journal = journal_->value();
    FileManifest files;
    for (const auto& [name, entry] : journal.at("files").items())
        files[name] = FileRecord{entry.at("size").get<std::uint64_t>(), entry.at("sha256").get<std::string>()};
    apply_preparation_(gateway_.prepare_upload(journal.at("unit_id").get<std::string>(),
                                               journal.at("files_sha256").get<std::string>(), files,
                                               approval_event_id));
}

// Runs the whole upload and returns only after the gateway has confirmed the unit and folder ids.
// Failures of the file system and unexpected JSON shapes leave as MSG_UPLOAD_IO, while an
// ImportFailure keeps its own message.
UploadResult DriveUploader::upload_recording(const fs::path& path, std::string_view approval_event_id,
                                             const UploadProgressCallback& on_progress,
                                             const CancelEvent* cancel_event) {
    // 1: nothing is read before the approval is known to have the right form.
    if (!approval_event_id.starts_with("apv_")) throw ImportFailure(MSG_APPROVAL_EVENT);
    // 2
    cancel_ = cancel_event ? cancel_event : &own_cancel_;
    on_progress_ = on_progress;
    done_bytes_ = 0;
    total_bytes_ = 0;
    unit_id_.clear();
    // Runs on each way out, including exceptions, so neither the journal nor the caller's callback
    // stays attached to the object after the call.
    struct Reset {
        DriveUploader* self;
        ~Reset() {
            self->journal_.reset();
            self->on_progress_ = nullptr;
        }
    } reset{this};

    try {
        // 3
        const RecordingFolder recording = RecordingFolder::load(path);
        unit_id_ = recording.unit_id();
        total_bytes_ = recording.total_bytes();
        // 4
        report_("verifying", 0);
        // 5
        const FileManifest manifest = recording.manifest(cancel_);
        std::map<std::string, std::string> expected;
        for (const auto& [name, record] : manifest) expected[name] = record.sha256;
        // 6: one upload per journal directory, across processes too.
        const fs::path directory = state_directory(profile_, state_dir_);
        platform::create_private_directories(directory);
        ImportLock lock = import_lock(directory);
        // 7
        journal_.emplace(profile_, unit_id_, manifest, state_dir_);
        // Reaches the disk with the save inside prepare_. Until step 13 the journal therefore does
        // not claim a finished upload.
        journal_->value()["completed"] = false;
        // 8
        prepare_(approval_event_id);
        // 9
        for (const RecordingFolder::File& file : recording.files()) {
            const std::string& name = file.name;
            Json& files = journal_->value()["files"];
            // Set by the gateway's answer, so a file that Drive already holds is skipped and only
            // adds its size to done_bytes_.
            if (!files.at(name).at("uploaded").get<bool>()) {
                try {
                    send_file_(name, files.at(name), path);
                } catch (const RetryableFailure&) {
                    // The service decides afresh which session the file continues in.
                    prepare_(approval_event_id);
                    // Looked up again because prepare_ rewrote the entry; the gateway may
                    // meanwhile report the file as complete. A second RetryableFailure is not
                    // caught here and ends the upload.
                    Json& again = journal_->value()["files"].at(name);
                    if (!again.at("uploaded").get<bool>()) send_file_(name, again, path);
                }
                // Saved after each file, with the used session cleared, so the journal on disk
                // records the progress file by file.
                Json& entry = journal_->value()["files"].at(name);
                entry["uploaded"] = true;
                entry["session"] = nullptr;
                journal_->save();
            }
            done_bytes_ += journal_->value()["files"].at(name).at("size").get<std::uint64_t>();
        }
        // 10
        report_("verifying_remote", done_bytes_);
        // 11
        verify_local(path, expected, recording.metadata(), cancel_);
        // 12
        const Json& journal = journal_->value();
        const Json answer = gateway_.verify_upload(journal.at("attempt_id").get<std::string>());
        const std::string folder_id = journal.at("folder_id").get<std::string>();
        const std::string* unit = string_member(answer, "unitId");
        const std::string* folder = string_member(answer, "folderId");
        // Both ids must match what this upload asked for; an answer about another unit or folder
        // is not taken as a confirmation.
        if (!unit || *unit != unit_id_ || !folder || *folder != folder_id) throw ImportFailure(MSG_REMOTE_VERIFY);
        // 13
        journal_->value()["completed"] = true;
        journal_->save();
        report_("completed", done_bytes_);
        return UploadResult{unit_id_, folder_id, total_bytes_};
    } catch (const ImportFailure&) {
        throw;
    } catch (const std::system_error&) {
        // 14
        throw ImportFailure(MSG_UPLOAD_IO);
    } catch (const Json::exception&) {
        throw ImportFailure(MSG_UPLOAD_IO);
    }
}

// ---------------------------------------------------------------- the Drive listing

std::map<std::string, DriveRecording> DriveUploader::current_recordings(const std::vector<std::string>& unit_ids,
                                                                        const CancelEvent* cancel_event) {
    return current_recordings(std::set<std::string>(unit_ids.begin(), unit_ids.end()), cancel_event);
}

// Checks the ids before the gateway is asked, and then each row of its answer. One bad row or a
// unit that was not requested fails the whole call, so a caller never works with a partial
// listing. An empty set returns at once without a request.
std::map<std::string, DriveRecording> DriveUploader::current_recordings(const std::set<std::string>& unit_ids,
                                                                        const CancelEvent* cancel_event) {
    const CancelEvent* cancel = cancel_event ? cancel_event : &own_cancel_;
    for (const auto& unit_id : unit_ids)
        if (!full_match(UNIT_ID(), unit_id)) throw ImportFailure(MSG_DRIVE_UNIT_IDS);
    std::map<std::string, DriveRecording> result;
    if (unit_ids.empty()) return result;
    check_cancelled(cancel);
    const Json rows = gateway_.current_recordings(std::vector<std::string>(unit_ids.begin(), unit_ids.end()));

    for (const Json& row : rows) {
        if (!row.is_object()) throw ImportFailure(MSG_DRIVE_ROW);
        const std::string* unit_id = string_member(row, "unitId");
        const std::string* folder_id = string_member(row, "folderId");
        auto digest = row.find("filesSha256");
        auto files = row.find("files");
        if (!unit_id || !unit_ids.count(*unit_id) || !folder_id || digest == row.end() || !is_hash(*digest) ||
            files == row.end() || !files->is_object() || files->empty())
            throw ImportFailure(MSG_DRIVE_ROW);
        for (const auto& [name, entry] : files->items()) {
            if (!entry.is_object()) throw ImportFailure(MSG_DRIVE_ROW);
            auto size = entry.find("size");
            auto sha = entry.find("sha256");
            // nlohmann keeps booleans apart from integers, so `true` is no size here.
            if (size == entry.end() || !size->is_number_integer() || sha == entry.end() || !is_hash(*sha))
                throw ImportFailure(MSG_DRIVE_ROW);
        }
        // A repeated unit: the later row wins.
        result[*unit_id] = DriveRecording{*unit_id, *folder_id, *unit_id, *files, digest->get<std::string>()};
    }
    return result;
}

}  // namespace kestrova
