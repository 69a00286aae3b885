/*
 * Sends a recording's files to Google Drive over resumable sessions whose URLs the service
 * supplies, and reads the service's list of recordings already there. upload_recording hashes the
 * folder, takes the lock, opens the journal and has prepare_ fill in a session per unfinished
 * file; send_file_ then asks Drive where to continue and sends chunk after chunk. Each Drive
 * request passes through send_once_, inside the back-off loop of attempts_. A lost connection or
 * expired session surfaces as RetryableFailure, for which a file gets one new preparation. The
 * journal carries progress between these steps and is marked completed only after the local files
 * and the service's answer have been checked.
 */
#include "service/drive.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "base/ascii.h"
#include "kestrova_build_settings.h"
#include "platform/files.h"
#include "platform/system.h"
#include "recording/import_lock.h"
#include "recording/recording_folder.h"

namespace kestrova {

namespace {

using namespace std::chrono_literals;

constexpr const char* MSG_CHUNK_SIZE = "chunk_size must be a positive multiple of 256 KiB";
constexpr std::string_view SESSION_PATH = "/upload/drive/v3/files";
constexpr std::chrono::milliseconds CONNECT_TIMEOUT = 10s;
constexpr std::chrono::milliseconds READ_TIMEOUT = 60s;
constexpr std::chrono::milliseconds FIRST_BACKOFF = 250ms;
constexpr std::chrono::milliseconds LONGEST_BACKOFF = 2s;
constexpr int STALLED_PASSES = 4;

// A failure that one new preparation may cure: a lost connection or an expired session.
class RetryableFailure : public ImportFailure {
public:
    using ImportFailure::ImportFailure;
};

// Whether the recording folder and the files the upload reads are still in place. A check
// that itself fails says nothing about that: it counts as present.
bool recording_present(const fs::path& folder, const std::vector<fs::path>& files) {
    try {
        // If loading the folder failed, the file list is empty and the folder alone decides.
        if (platform::entry_info(folder).kind != platform::EntryKind::directory) return false;
        for (const fs::path& file : files)
            if (platform::entry_info(file).kind != platform::EntryKind::regular) return false;
    } catch (const std::system_error&) {
    }
    return true;
}

bool retry_status(long status) {
    return std::find(RETRY_STATUSES.begin(), RETRY_STATUSES.end(), status) != RETRY_STATUSES.end();
}

// This is the rule of the expression in DRIVE_ID written out by hand, so the two have to change
// together.
bool drive_id_chars(std::string_view text) {
    if (text.empty() || text.size() > 200) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

// "bytes=0-N" as a whole; the confirmed byte count N + 1, or absent.
std::optional<std::uint64_t> confirmed_bytes(std::string_view range) {
    constexpr std::string_view prefix = "bytes=0-";
    if (!range.starts_with(prefix)) return std::nullopt;
    std::string_view digits = range.substr(prefix.size());
    if (!ascii::digits(digits))
        return std::nullopt;
    std::uint64_t last = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), last);
    // A number too large for 64 bits is refused, and so is the largest one, because adding 1 would
    // wrap to 0. "bytes=0-524287" gives 524288.
    if (error != std::errc() || end != digits.data() + digits.size() || last == UINT64_MAX) return std::nullopt;
    return last + 1;
}

bool is_hash(const Json& value) {
    // The type is tested first because get_ref throws on a value that is not a string.
    return value.is_string() && full_match(HASH(), value.get_ref<const std::string&>());
}

// to_string uses the number of the UploadStage value as the index, so the order here must follow
// the enum's.
constexpr std::array<std::string_view, 5> STAGE_TEXTS = {"verifying", "uploading", "verifying_remote", "completed",
                                                         "cleaning_device"};

}  // namespace

std::string sentence(DriveFailure code, const FailureDetails&) {
    switch (code) {
        case DriveFailure::approval_event: return "この録画の承認記録を確認できません。もう一度承認してください。";
        case DriveFailure::session_url: return "アップロードを再開するための情報を読み込めません。管理者に確認してください。";
        case DriveFailure::connection: return "Google Driveとの通信が途切れました。インターネット接続を確認してください。";
        case DriveFailure::session_expired: return "Google Driveのアップロードセッションが失効しました。";
        case DriveFailure::status: return "Google Driveへの送信状況を確認できません。もう一度アップロードしてください。";
        case DriveFailure::send: return "Google Driveへ送信できませんでした。もう一度アップロードしてください。";
        case DriveFailure::file_changed: return "送信中に録画ファイルが変更されました。管理者に確認してください。";
        case DriveFailure::no_progress: return "アップロードが進んでいません。インターネット接続を確認してください。";
        case DriveFailure::not_complete: return "アップロードの完了を確認できませんでした。もう一度アップロードしてください。";
        case DriveFailure::preparation:
            return "アップロードの準備情報を読み込めませんでした。もう一度アップロードしてください。";
        case DriveFailure::remote_verify:
            return "Google Driveに保存した録画を確認できませんでした。もう一度アップロードしてください。";
        case DriveFailure::upload_io:
            return "録画またはアップロードの履歴を読み込めません。PCの録画は残っています。管理者に確認してください。";
        case DriveFailure::recording_gone:
            return "アップロード中にPCの録画が見つからなくなりました。端末の録画は削除していません。管理者に確認してください。";
        case DriveFailure::unit_ids: return "照合する録画情報を読み込めません。もう一度接続してください。";
    }
    return sentence(CommonFailure::unexpected);
}

std::string_view to_string(UploadStage stage) { return STAGE_TEXTS[static_cast<std::size_t>(stage)]; }

const Pattern& DRIVE_ID() {
    static const Pattern pattern("[A-Za-z0-9_-]{1,200}", &drive_id_chars);
    return pattern;
}

DriveSettings DriveSettings::from_build() {
    DriveSettings settings;
    settings.upload_host = build::DRIVE_UPLOAD_HOST;
    // Only a development build looks at the environment variable; other builds keep the host they
    // were built with. An unset or empty variable changes nothing.
    if (build::DEVELOPMENT_BUILD) {
        std::string host = platform::environment("KESTROVA_DRIVE_UPLOAD_HOST");
        if (!host.empty()) settings.upload_host = host;
    }
    settings.ca_bundle = http::default_ca_bundle();
    return settings;
}

// Accepts a URL only when its scheme, host, path and query all have the expected form. It is
// applied when a preparation arrives, when a file starts and again before each request, because
// the URL may have come from the service or from the journal.
bool session_url_allowed(std::string_view url, std::string_view upload_host) {
    if (url.size() > SESSION_URL_LIMIT || upload_host.empty()) return false;
    // The URL goes into a request line as it is.
    if (!std::all_of(url.begin(), url.end(), [](char c) { return c > ' ' && c < 0x7f; })) return false;
    if (url.find('#') != std::string_view::npos) return false;
    const std::size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos || !ascii::iequal(url.substr(0, scheme_end), "https")) return false;
    std::string_view rest = url.substr(scheme_end + 3);
    const std::size_t authority_end = rest.find_first_of("/?");
    // The whole authority is compared, so a user name, a port or different letter case that
    // upload_host does not have makes the URL fail.
    if (rest.substr(0, authority_end) != upload_host) return false;
    // Without this test the substr below would throw for a URL that ends after the host.
    if (authority_end == std::string_view::npos) return false;
    rest = rest.substr(authority_end);
    const std::size_t query_start = rest.find('?');
    if (rest.substr(0, query_start) != SESSION_PATH) return false;
    // npos + 1 wraps to 0, so without this test the path itself would be read as the query.
    if (query_start == std::string_view::npos) return false;
    std::string_view query = rest.substr(query_start + 1);

    // The fields are counted so that a repeated one is refused:
    // "uploadType=resumable&upload_id=a&upload_id=b" ends with upload_ids at 2 and the result is
    // false. Other fields are ignored, and order does not matter.
    int upload_types = 0, upload_ids = 0;
    bool resumable = false;
    while (true) {
        const std::size_t amp = query.find('&');
        std::string_view field = query.substr(0, amp);
        const std::size_t eq = field.find('=');
        // Fields without "=" or with an empty value do not count, as in a form.
        if (eq != std::string_view::npos && eq + 1 < field.size()) {
            const std::string name = ascii::form_decode(field.substr(0, eq));
            const std::string value = ascii::form_decode(field.substr(eq + 1));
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
    return upload_types == 1 && resumable && upload_ids == 1;
}

// ---------------------------------------------------------------- DriveUploader

struct DriveUploader::Status {
    // At most one of the two flags is set. With neither, offset is the number of bytes Drive has
    // confirmed, which is also the position of the next byte to send.
    bool expired = false;
    bool complete = false;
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
    // Drive's resumable protocol takes pieces in multiples of 256 KiB, except for the last of a
    // file. Zero and negative sizes fail the first test; 300 KiB fails the second with a remainder
    // of 44 KiB.
    if (chunk_size < CHUNK_GRANULARITY || chunk_size % CHUNK_GRANULARITY != 0)
        throw std::invalid_argument(MSG_CHUNK_SIZE);
    // A larger size is lowered to CHUNK_SIZE without an error.
    chunk_size_ = std::min(chunk_size, CHUNK_SIZE);
    // A client given by the caller is used as it is; the certificate bundle of the settings
    // applies only to the one made here.
    if (!session_) {
        http::ClientOptions options;
        options.ca_bundle = settings_.ca_bundle;
        session_ = std::make_shared<http::CurlHttpClient>(std::move(options));
    }
}

DriveUploader::~DriveUploader() = default;

// A client passed to the constructor is shared with its owner, so this closes it for the owner
// too.
void DriveUploader::close() { session_->close(); }

// What one call of upload_recording works on; the uploader itself holds only its settings.
struct DriveUploader::Upload {
    // This may point at own_cancel in the same object, so an Upload must not be copied or moved
    // once it is set.
    const CancelEvent* cancel = nullptr;
    CancelEvent own_cancel;  // waited on when the caller gave none
    UploadProgressCallback on_progress;
    std::string unit_id;
    std::uint64_t done_bytes = 0;  // of the files finished before the current one
    std::uint64_t total_bytes = 0;
    std::optional<UploadJournal> journal;

    // total_bytes is read at the time of the call, so it has to be set before the first report.
    // Without a callback nothing happens.
    void report(UploadStage state, std::uint64_t bytes, std::string_view file_name = {}) const {
        if (on_progress) on_progress(UploadProgress{unit_id, state, bytes, total_bytes, std::string(file_name)});
    }
};

// The returned reference points into the Json passed in, so it is valid only as long as that
// value. A null value, which callers pass for a missing URL, is refused like a malformed one.
const std::string& DriveUploader::checked_session_url_(const Json& url) const {
    if (!url.is_string() || !session_url_allowed(url.get_ref<const std::string&>(), settings_.upload_host))
        throw ImportFailure(DriveFailure::session_url);
    return url.get_ref<const std::string&>();
}

// Calls attempt until it returns true. False means the failure may pass and leads to another try,
// while an exception leaves the loop at once, so attempts throw for anything that waiting cannot
// cure.
void DriveUploader::attempts_(const CancelEvent& cancel, const std::function<bool()>& attempt) const {
    for (int n = 0; n < DRIVE_ATTEMPTS; ++n) {
        check_cancelled(&cancel);
        if (attempt()) return;
        if (n + 1 < DRIVE_ATTEMPTS) {
            // The wait doubles from 250 ms over 500 ms and 1 s to 2 s and stays there. It waits on
            // the cancel event, so a cancel ends it early, and there is no wait after the last
            // attempt.
            const auto wait = std::min<std::chrono::milliseconds>(FIRST_BACKOFF * (1 << n), LONGEST_BACKOFF);
            if (cancel.wait_for(wait)) throw ImportCancelled();
        }
    }
    // This type lets upload_recording ask for a new preparation instead of giving up.
    throw RetryableFailure(DriveFailure::connection);
}

// Absent means that no answer arrived; an answer with any status goes back to the caller to judge.
std::optional<http::Response> DriveUploader::send_once_(http::Request& request, const CancelEvent& cancel) const {
    request.connect_timeout = CONNECT_TIMEOUT;
    request.read_timeout = READ_TIMEOUT;
    request.cancel_event = &cancel;
    if (!session_url_allowed(request.url, settings_.upload_host)) throw ImportFailure(DriveFailure::session_url);
    try {
        return session_->send(request);
    } catch (const ImportCancelled&) {
        // A cancel must not be taken for a lost connection, which would be tried again.
        throw;
    } catch (const http::HttpError&) {
        return std::nullopt;
    }
}

// Repeats the identical request, which suits the status query since it carries no data. Chunks
// need their own loop in send_chunk_, because the range to send can change after a lost
// connection.
http::Response DriveUploader::request_(http::Request& request, const CancelEvent& cancel) const {
    http::Response response;
    attempts_(cancel, [&] {
        std::optional<http::Response> answer = send_once_(request, cancel);
        // A lost connection counts like a retryable status.
        if (!answer || retry_status(answer->status)) return false;
        response = std::move(*answer);
        return true;
    });
    return response;
}

DriveUploader::Status DriveUploader::status_(const std::string& url, std::uint64_t size,
                                             const CancelEvent& cancel) const {
    http::Request request;
    request.method = "PUT";
    request.url = url;
    request.headers = {{"Content-Range", "bytes */" + std::to_string(size)}};
    const http::Response response = request_(request, cancel);
    Status status;
    if (response.status == 200 || response.status == 201) {
        status.complete = true;
        status.offset = size;
    } else if (response.status == 404) {
        status.expired = true;
    } else if (response.status == 308) {
        // An answer without a Range header means that Drive holds nothing yet, and offset stays 0.
        if (auto range = response.header("Range")) {
            auto confirmed = confirmed_bytes(*range);
            // More bytes than the file has cannot be right: for a size of 1000, "bytes=0-999"
            // confirms 1000 and passes, while "bytes=0-1000" confirms 1001 and fails.
            if (!confirmed || *confirmed == 0 || *confirmed > size) throw ImportFailure(DriveFailure::status);
            status.offset = *confirmed;
        }
    } else {
        throw ImportFailure(DriveFailure::status);
    }
    return status;
}

// Sends the bytes from start up to but not including end, and returns what Drive holds afterwards.
// Sending and querying share one attempts_ loop, so that an attempt after a lost connection can
// first find out where to go on.
DriveUploader::Status DriveUploader::send_chunk_(const std::string& url, platform::File& file, std::uint64_t start,
                                                 std::uint64_t end, std::uint64_t size,
                                                 const CancelEvent& cancel) const {
    std::uint64_t from = start;  // the first byte the next attempt sends
    bool lost = false;
    Status held;
    attempts_(cancel, [&] {
        if (lost) {
            // Drive may have stored all or part of what went out before the connection was
            // lost; bytes it holds are never sent again.
            held = status_(url, size, cancel);
            // Without a session there is nothing to go on from; a new preparation may give one.
            if (held.expired) throw RetryableFailure(DriveFailure::session_expired);
            // Nothing of this chunk is left to send, or Drive has fallen behind its start. Both
            // end the loop, and send_file_ judges the offset.
            if (held.complete || held.offset < start || held.offset >= end) return true;
            // If the chunk 524288 to 1048576 of a 3000000-byte file broke off with 786432 bytes
            // held, the next attempt sends "bytes 786432-1048575/3000000", a body of 262144 bytes.
            from = held.offset;
        }
        http::Request request;
        request.method = "PUT";
        request.url = url;
        request.headers = {{"Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(end - 1) + "/" +
                                                 std::to_string(size)}};
        // The chunk is read while it is sent, always positioned from the offset Drive
        // confirmed, so that at most a piece of it is in memory at a time.
        request.body_size = end - from;
        request.body_source = [&file, from](char* buffer, std::size_t want, std::uint64_t offset) {
            // The client's offset counts from the start of the body, not of the file: with from at
            // 786432, offset 65536 reads at 851968.
            file.seek(from + offset);
            const std::size_t got = file.read_full(buffer, want);
            // A short read means the file has shrunk, and the body could no longer match the
            // Content-Range already announced.
            if (got != want) throw ImportFailure(DriveFailure::file_changed);
            return got;
        };
        const std::optional<http::Response> answer = send_once_(request, cancel);
        lost = !answer;
        if (!answer || retry_status(answer->status)) return false;
        if (answer->status == 200 || answer->status == 201) {
            // Drive answers this way once it has the whole file, so the offset becomes size and
            // ends the loop in send_file_.
            held = Status{false, true, size};
        } else if (answer->status == 308) {
            // The chunk's own Range is not trusted; a fresh query says what Drive holds.
            held = status_(url, size, cancel);
        } else if (answer->status == 404) {
            throw RetryableFailure(DriveFailure::session_expired);
        } else {
            throw ImportFailure(DriveFailure::send);
        }
        return true;
    });
    return held;
}

// Drive is asked for its offset before anything is sent, so a file interrupted in an earlier run
// continues where Drive stopped and not where the journal might suppose.
void DriveUploader::send_file_(const Upload& upload, const std::string& filename, const UploadJournal::File& info,
                               const fs::path& directory) const {
    const CancelEvent& cancel = *upload.cancel;
    // The string has to be a copy, because the reference returned points into a temporary that is
    // gone after this statement.
    const std::string url = checked_session_url_(info.session ? Json(*info.session) : Json());
    const std::uint64_t size = info.size;
    const Status first = status_(url, size, cancel);
    if (first.expired) throw RetryableFailure(DriveFailure::session_expired);
    std::uint64_t offset = first.offset;
    bool complete = first.complete;

    platform::File file = platform::File::open_read(directory / platform::path_from_utf8(filename));
    int stalled = 0;
    // An empty file, or one that Drive already holds in full, skips the loop and is judged by the
    // first status alone.
    while (offset < size) {
        check_cancelled(&cancel);
        const std::uint64_t start = offset;
        // The last chunk takes what is left: with chunks of 1048576, a file of 3000000 bytes ends
        // with one of 902848 from offset 2097152.
        const std::uint64_t count = std::min<std::uint64_t>(static_cast<std::uint64_t>(chunk_size_), size - start);
        // The file must still hold the whole chunk it had when it was hashed.
        if (file.size() < start + count) throw ImportFailure(DriveFailure::file_changed);
        upload.report(UploadStage::uploading, upload.done_bytes + start, filename);

        const Status now = send_chunk_(url, file, start, start + count, size, cancel);
        complete = now.complete;
        // An offset before start would mean that bytes confirmed earlier are gone, and going on
        // could repeat the same stretch without end.
        if (now.expired || now.offset < start) throw ImportFailure(DriveFailure::status);
        upload.report(UploadStage::uploading, upload.done_bytes + now.offset, filename);
        if (now.offset == start) {
            // Only passes in a row without a new byte count. The fourth one gives up, and a single
            // confirmed byte starts the count again.
            if (++stalled >= STALLED_PASSES) throw ImportFailure(DriveFailure::no_progress);
        } else {
            stalled = 0;
        }
        offset = now.offset;
    }
    // Having every byte confirmed is not enough: if Drive still answers 308 at that point, the
    // file is not finished there.
    if (!complete) throw ImportFailure(DriveFailure::not_complete);
}

// Works in two passes: the first checks the whole answer and the second writes it to the journal,
// so a malformed row leaves the journal as it was.
void DriveUploader::apply_preparation_(UploadJournal& journal, const Json& value) const {
    const FileManifest files = journal.manifest();
    if (!value.is_object()) throw ImportFailure(DriveFailure::preparation);
    const std::string* attempt_id = json_text::string_member(value, "attemptId");
    const std::string* folder_id = json_text::string_member(value, "folderId");
    auto rows = value.find("files");
    if (!attempt_id || attempt_id->empty() || !folder_id || !full_match(DRIVE_ID(), *folder_id) ||
        rows == value.end() || !rows->is_array() || rows->size() != files.size())
        throw ImportFailure(DriveFailure::preparation);

    // There are as many rows as files, and each path must be known and new, so together the rows
    // cover each file exactly once.
    std::set<std::string> seen;
    for (const Json& row : *rows) {
        if (!row.is_object()) throw ImportFailure(DriveFailure::preparation);
        const std::string* path = json_text::string_member(row, "path");
        auto complete = row.find("complete");
        if (!path || !files.count(*path) || !seen.insert(*path).second || complete == row.end() ||
            !complete->is_boolean())
            throw ImportFailure(DriveFailure::preparation);
        // The URL of a finished file is never used and so is not checked. For the others the call
        // matters only for the exception it throws.
        if (!complete->get<bool>()) {
            auto url = row.find("uploadUrl");
            checked_session_url_(url == row.end() ? Json() : *url);
        }
    }

    journal.set_attempt(*attempt_id, *folder_id);
    for (const Json& row : *rows) {
        const std::string& path = row["path"].get_ref<const std::string&>();
        if (row["complete"].get<bool>())
            journal.mark_uploaded(path);
        else
            journal.set_session(path, row["uploadUrl"].get<std::string>());
    }
    // The new sessions are saved before any byte is sent to them.
    journal.save();
}

// The journal's manifest is sent, not a fresh reading of the disk, so a second preparation is for
// the same bytes as the first.
void DriveUploader::prepare_(UploadJournal& journal, std::string_view approval_event_id) const {
    apply_preparation_(journal, gateway_.prepare_upload(journal.unit_id(), journal.files_sha256(), journal.manifest(),
                                                        approval_event_id));
}

UploadResult DriveUploader::upload_recording(const fs::path& path, std::string_view approval_event_id,
                                             const UploadProgressCallback& on_progress,
                                             const CancelEvent* cancel_event) {
    // Nothing is read before the approval is known to have the right form.
    if (!approval_event_id.starts_with("apv_")) throw ImportFailure(DriveFailure::approval_event);
    Upload upload;
    upload.cancel = cancel_event ? cancel_event : &upload.own_cancel;
    upload.on_progress = on_progress;
    std::vector<fs::path> files;  // what the upload reads, once the folder is loaded

    try {
        const RecordingFolder recording = RecordingFolder::load(path);
        // The paths are kept outside the try block because the handler for reading faults needs
        // them to tell whether the recording still exists.
        for (const RecordingFolder::File& file : recording.files()) files.push_back(file.path);
        upload.unit_id = recording.unit_id();
        upload.total_bytes = recording.total_bytes();
        upload.report(UploadStage::verifying, 0);
        // The bytes this upload binds itself to; the journal and the service check them.
        const FileManifest manifest = recording.manifest(upload.cancel);
        std::map<std::string, std::string> expected;
        for (const auto& [name, record] : manifest) expected[name] = record.sha256;
        // One upload per journal directory, across processes too.
        const fs::path directory = state_directory(profile_, state_dir_);
        platform::create_private_directories(directory);
        // The lock is held to the end of the try block, so the journal is opened, changed and
        // completed under it.
        ImportLock lock = import_lock(directory);
        UploadJournal& journal = upload.journal.emplace(profile_, upload.unit_id, manifest, state_dir_);
        // A repeated upload that stops halfway must not still be recorded as completed from an
        // earlier run.
        journal.set_completed(false);
        prepare_(journal, approval_event_id);

        for (const RecordingFolder::File& file : recording.files()) {
            // A file that an earlier run or the preparation marked as uploaded is not sent again,
            // but its size still counts towards done_bytes below.
            if (!journal.file(file.name).uploaded) {
                try {
                    send_file_(upload, file.name, journal.file(file.name), path);
                } catch (const RetryableFailure&) {
                    // The service decides afresh which session the file continues in.
                    prepare_(journal, approval_event_id);
                    // The new preparation may report the file as complete. Otherwise its entry is
                    // read again for the new session, and a second RetryableFailure is not caught
                    // here but ends the upload.
                    if (!journal.file(file.name).uploaded) send_file_(upload, file.name, journal.file(file.name), path);
                }
                journal.mark_uploaded(file.name);
                // Saving after each file keeps the finished ones if the run stops later.
                journal.save();
            }
            upload.done_bytes += journal.file(file.name).size;
        }
        upload.report(UploadStage::verifying_remote, upload.done_bytes);
        // What was sent must still be what is on disk, metadata included.
        verify_local(path, expected, recording.metadata(), upload.cancel);

        const std::optional<std::string> attempt_id = journal.attempt_id(), folder_id = journal.folder_id();
        if (!attempt_id || !folder_id) throw ImportFailure(DriveFailure::upload_io);
        const Json answer = gateway_.verify_upload(*attempt_id);
        const std::string* unit = json_text::string_member(answer, "unitId");
        const std::string* folder = json_text::string_member(answer, "folderId");
        // The service must confirm this very recording in the folder that the preparation named.
        if (!unit || *unit != upload.unit_id || !folder || *folder != *folder_id)
            throw ImportFailure(DriveFailure::remote_verify);
        journal.set_completed(true);
        journal.save();
        upload.report(UploadStage::completed, upload.done_bytes);
        return UploadResult{upload.unit_id, *folder_id, upload.total_bytes};
    } catch (const ImportFailure&) {
        // These failures already carry their own sentence and pass unchanged, RetryableFailure
        // among them.
        throw;
    } catch (const std::system_error&) {
        // Every reading or writing fault ends the same way: the PC copy and journal stay. Only
        // a copy that is no longer there must not be said to remain.
        throw ImportFailure(recording_present(path, files) ? DriveFailure::upload_io : DriveFailure::recording_gone);
    } catch (const Json::exception&) {
        // A JSON value of an unexpected type ends like an unreadable journal.
        throw ImportFailure(DriveFailure::upload_io);
    }
}

// ---------------------------------------------------------------- the Drive listing

std::map<std::string, DriveRecording> DriveUploader::current_recordings(const std::vector<std::string>& unit_ids,
                                                                        const CancelEvent* cancel_event) {
    // The set drops repeated ids and sorts the rest, so b, a, b is asked for as a, b.
    return current_recordings(std::set<std::string>(unit_ids.begin(), unit_ids.end()), cancel_event);
}

std::map<std::string, DriveRecording> DriveUploader::current_recordings(const std::set<std::string>& unit_ids,
                                                                        const CancelEvent* cancel_event) {
    // All ids are checked before anything is sent, so one malformed id stops the whole query.
    for (const auto& unit_id : unit_ids)
        if (!full_match(UNIT_ID(), unit_id)) throw ImportFailure(DriveFailure::unit_ids);
    std::map<std::string, DriveRecording> result;
    // With nothing to ask for, the service is not called.
    if (unit_ids.empty()) return result;
    check_cancelled(cancel_event);
    const Json rows = gateway_.current_recordings(std::vector<std::string>(unit_ids.begin(), unit_ids.end()));

    for (const Json& row : rows) {
        // One malformed row fails the whole listing, so a caller never gets a partial result. A
        // row for a unit that was not asked for counts as malformed too.
        if (!row.is_object()) throw ImportFailure(AccountFailure::drive_recordings);
        const std::string* unit_id = json_text::string_member(row, "unitId");
        const std::string* folder_id = json_text::string_member(row, "folderId");
        auto digest = row.find("filesSha256");
        auto files = row.find("files");
        if (!unit_id || !unit_ids.count(*unit_id) || !folder_id || digest == row.end() || !is_hash(*digest) ||
            files == row.end() || !files->is_object() || files->empty())
            throw ImportFailure(AccountFailure::drive_recordings);
        for (const auto& [name, entry] : files->items()) {
            if (!entry.is_object()) throw ImportFailure(AccountFailure::drive_recordings);
            auto size = entry.find("size");
            auto sha = entry.find("sha256");
            // nlohmann keeps booleans apart from integers, so `true` is no size here.
            if (size == entry.end() || !size->is_number_integer() || sha == entry.end() || !is_hash(*sha))
                throw ImportFailure(AccountFailure::drive_recordings);
        }
        // A repeated unit: the later row wins.
        result[*unit_id] = DriveRecording{*unit_id, *folder_id, *unit_id, *files, digest->get<std::string>()};
    }
    // A unit for which the service sent no row is simply absent from the map, which is no error.
    return result;
}

}  // namespace kestrova
