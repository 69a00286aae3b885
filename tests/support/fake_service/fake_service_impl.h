#pragma once

// Internal state of the stand-in service, shared by its translation units.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <openssl/evp.h>

#include "fake_service.h"
#include "recording/recording.h"
#include "test_certificates.h"

namespace kestrova::test {

using Clock = std::chrono::steady_clock;

struct AuthRequest {
    std::string id;
    std::string redirect_uri;
    std::string code_challenge;
    std::string client_state;
    Clock::time_point created;
    int wrong_codes = 0;
    bool finished = false;  // a code was issued or the request was given up
};

struct AuthCode {
    std::string phone_digits;
    std::string code_challenge;
    Clock::time_point created;
    bool used = false;
    std::string token;  // the session issued with it, to revoke on a second use
};

struct SessionToken {
    std::string phone_digits;
    bool ended = false;
};

struct FaultQueues {
    std::deque<Fault> chunk;
    std::deque<Fault> query;
    std::deque<Fault>& of(Endpoint kind) { return kind == Endpoint::drive_query ? query : chunk; }
};

struct HashContext {
    EVP_MD_CTX* ctx = nullptr;
    HashContext();
    ~HashContext();
    HashContext(const HashContext&) = delete;
    HashContext& operator=(const HashContext&) = delete;
    void reset();
    void copy_from(const HashContext& other);
    void update(const char* data, std::size_t size);
    std::string hex_digest() const;  // of a copy, so the context stays usable
};

struct SessionState {
    UploadSession info;
    fs::path part;          // the bytes committed so far
    HashContext hash;       // SHA-256 of the committed bytes
    int expire_after = -1;  // chunks after which the session expires; -1: never
    FaultQueues faults;
    std::mutex io;          // one request of this session at a time writes its file
};

// What one request may carry for the log, filled in by the handlers.
struct Exchange {
    RecordedRequest record;
    bool closed = false;
};

class FakeService::Impl {
public:
    explicit Impl(FakeServiceOptions options);
    ~Impl();
    void stop();

    // ---- set up
    void start_servers();
    void register_service_routes();
    void register_drive_routes();

    // ---- helpers for handlers (called without the lock unless said otherwise)
    RecordedRequest begin_record(const httplib::Request& req, Endpoint endpoint, bool drive);
    void finish_record(RecordedRequest record);
    // Takes the next fault for a service endpoint, if any.
    std::optional<Fault> take_fault(Endpoint endpoint);
    // Waits, ending early when the service stops.
    void interruptible_wait(std::chrono::milliseconds delay);
    // Ends the connection of a request at once, without an answer.
    static void close_connection(const httplib::Request& req);

    // Runs a service endpoint with fault handling and logging.
    void serve(Endpoint endpoint, const httplib::Request& req, httplib::Response& res,
               const std::function<void(const httplib::Request&, httplib::Response&)>& handler);

    // ---- service endpoints
    void auth_start(const httplib::Request& req, httplib::Response& res);
    void auth_token(const httplib::Request& req, httplib::Response& res);
    void auth_session_get(const httplib::Request& req, httplib::Response& res);
    void auth_session_delete(const httplib::Request& req, httplib::Response& res);
    void login_page_get(const httplib::Request& req, httplib::Response& res);
    void login_page_post(const httplib::Request& req, httplib::Response& res);
    void drive_recordings(const httplib::Request& req, httplib::Response& res);
    void drive_uploads(const httplib::Request& req, httplib::Response& res);
    void drive_upload_verify(const httplib::Request& req, httplib::Response& res);
    void approval_create(const httplib::Request& req, httplib::Response& res);
    void approval_get(const httplib::Request& req, httplib::Response& res);
    void approval_complete(const httplib::Request& req, httplib::Response& res);

    // ---- Drive endpoint
    void drive_put(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader);

    // ---- state helpers (call with mutex_ held)
    const FakeAccount* account_locked(std::string_view phone_digits) const;
    const FakeAccount* auto_redirect_account_locked() const;
    // The account of a valid bearer token, or null.
    const FakeAccount* bearer_account_locked(const httplib::Request& req) const;
    std::string new_drive_id_locked();
    DriveFolder& new_folder_locked(const std::string& site_id, const std::string& unit_id);
    std::string session_url(const std::string& upload_id) const;
    SessionState& new_session_locked(const AttemptRecord& attempt, const std::string& path, std::uint64_t total);
    // Removes a folder, its files and their bytes.
    void drop_folder_locked(const std::string& folder_id);
    // Puts a finished file into a folder, replacing one of the same name.
    void place_file_locked(DriveFile file);
    DriveRecordingRow row_from_folder_locked(const std::string& site_id, const std::string& unit_id,
                                             const std::string& folder_id, const std::string& files_sha256);
    std::string login_redirect_locked(AuthRequest& request, const FakeAccount& account);
    // Puts a recording on Drive in a new folder, replacing an earlier one of the unit. Files
    // are (size, SHA-256); with `contents` their bytes are stored too. Takes the lock.
    using FileEntry = std::pair<std::uint64_t, std::string>;
    DriveRecordingRow replace_recording(const std::string& site_id, const std::string& unit_id,
                                        const std::map<std::string, FileEntry>& files,
                                        const std::map<std::string, std::string>* contents);

    FakeServiceOptions options_;
    fs::path state_dir_;
    bool remove_state_dir_ = false;
    TestCertificates certificates_;

    std::unique_ptr<httplib::Server> service_;
    std::unique_ptr<httplib::SSLServer> drive_;
    std::thread service_thread_;
    std::thread drive_thread_;
    int service_port_ = 0;
    int drive_port_ = 0;
    std::string origin_;
    std::string drive_host_;

    mutable std::mutex mutex_;
    std::condition_variable stop_changed_;
    bool stopping_ = false;
    bool stopped_ = false;

    std::vector<FakeAccount> accounts_;
    std::map<std::string, SiteSettings> site_settings_;
    std::map<std::string, AuthRequest> auth_requests_;
    std::map<std::string, AuthCode> auth_codes_;
    std::map<std::string, SessionToken> tokens_;
    std::map<std::string, ApprovalRecord> approvals_;
    std::map<std::string, AttemptRecord> attempts_;
    std::map<std::string, FileManifest> attempt_manifests_;  // what each attempt must hold
    std::map<std::string, std::unique_ptr<SessionState>> sessions_;
    std::vector<std::string> session_order_;
    std::map<std::string, DriveFolder> folders_;
    std::vector<std::string> folder_order_;
    std::map<std::string, DriveFile> files_;  // by file id
    std::map<std::pair<std::string, std::string>, DriveRecordingRow> rows_;  // (site, unit)

    std::map<Endpoint, std::deque<Fault>> endpoint_faults_;
    std::map<std::pair<std::string, std::string>, FaultQueues> file_faults_;  // (unit, path)
    std::map<std::pair<std::string, std::string>, int> file_expiry_;         // (unit, path)

    std::vector<RecordedRequest> requests_;
    std::uint64_t sequence_ = 0;

    std::mutex browsers_mutex_;
    std::vector<std::thread> browser_threads_;
    std::vector<std::shared_ptr<std::atomic<int>>> browser_results_;
};

// Small shared helpers.
// Blocks SIGPIPE in the calling thread (and the threads it starts), so that a client that
// hangs up while an answer is written gives EPIPE there instead of ending the process,
// while the process-wide disposition stays as the test found it.
void block_sigpipe();
// True when the request announces a body (a positive Content-Length, or chunked).
bool has_body(const httplib::Request& req);
// Reads the body, if any, into `body`; false when it is larger than 1 MiB.
bool read_small_body(const httplib::Request& req, const httplib::ContentReader& reader, std::string& body);
std::string random_token(std::size_t length);  // URL-safe characters
std::string html_escape(std::string_view text);
std::map<std::string, std::string> parse_form(std::string_view text);  // first value of each key wins
// Every value of `key` in the query of a request target, decoded, in order (empty values dropped).
std::vector<std::string> query_values(std::string_view target, std::string_view key);
std::string url_encode(std::string_view text);
std::string lower(std::string_view text);  // ASCII letters only
// The body as a JSON object, or absent with the refusal written into the response.
std::optional<Json> json_object_body(const httplib::Request& req, httplib::Response& res);
const std::string* string_member(const Json& object, const char* key);
void set_json(httplib::Response& res, int status, const Json& body);
void set_error(httplib::Response& res, int status, std::string_view code);
// Writes a `reply` fault's status, body and header lines into `res`.
void apply_reply(const Fault& fault, httplib::Response& res);
// Lets a rewrite fault edit the JSON answer and status already in `res` (a body that is no
// JSON counts as an empty object).
void apply_rewrite(const Fault& fault, httplib::Response& res, const std::string& content_type);

}  // namespace kestrova::test
