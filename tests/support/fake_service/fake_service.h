#pragma once

// Stand-in for the Kestrova web service and for Google Drive's resumable upload
// endpoint, for tests and for the local demo backend.
//
// The service speaks plain HTTP on a development origin (http://127.0.0.1:PORT),
// or TLS when asked (service_tls); the Drive endpoint speaks TLS on
// https://127.0.0.1:PORT with a certificate authority generated at start (its PEM
// file is ca_file()). Both ports are chosen by the operating system unless fixed in
// the options.
//
// Every public member function is thread-safe. Handlers run on the servers'
// own worker threads.
//
// Answers (error bodies are {"code": "..."}):
//   every /api/v1 endpoint answers 406 not_acceptable unless Accept lists application/json.
//   sign-in     start 201 {authorizationUrl, expiresIn} | 400 invalid_redirect_uri,
//               invalid_code_challenge, invalid_client_state, invalid_json; 415 for another media type.
//               The page GET/POST /desktop-login?request=ID asks for the phone number, then the SMS
//               code (five wrong codes end the request), and answers 302 to redirectUri?code=&state=.
//               token 200 {sessionToken, sites, phoneLast4?} | 400 invalid_grant (unknown, expired
//               or already used code - a second use also ends the session it gave - or a wrong
//               verifier; each code gets one try). session GET 200 {sites, phoneLast4?}, DELETE 200 {};
//               both 401 unauthorized for an unknown or ended token.
//   gateway     401 unauthorized (token), 403 site_not_allowed (site header missing or not the
//               account's). approval-requests 201 {status "pending", approvalId, details} or 200
//               {status "complete", approvalId, approvalEventId} for an approved unit and digest;
//               403 agreements_not_ready; 400 invalid_unit_id, invalid_files_sha256, invalid_files,
//               files_not_sorted, files_sha256_mismatch. GET {id} 200 / 404; desktop-complete 200
//               {status, approvalEventId} / 404. drive-uploads 201 {attemptId, folderId, files} / 403
//               approval_required; the same unit and digest continue the same attempt and folder,
//               finished files are complete, live sessions are handed out again. verify 200 (the
//               listing row plus attemptId) / 409 upload_incomplete / 404. drive-recordings 200
//               {recordings} in the order asked, verified units of the site only / 400 invalid_unit_ids.
//   Drive       308 with Range "bytes=0-N" (none while nothing is committed); the finishing chunk
//               and later requests answer drive_complete_status with {kind, id, name, mimeType};
//               404 for an unknown or expired session; 400 for a chunk off the committed offset, a
//               chunk before the end that is no multiple of 256 KiB, a body that does not match
//               Content-Range, another total; 401 for any Authorization header (the session URL
//               is the whole authorization); 411 for a query or chunk without Content-Length or
//               with Transfer-Encoding. Only whole chunks are committed.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_text.h"

namespace kestrova::test {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- configuration

// What the approval answer of a site reports, and whether the site may approve at all.
struct SiteSettings {
    // POST /api/v1/approval-requests answers 403 with code "agreements_not_ready".
    bool agreements_not_ready = false;
    int site_agreement_count = 1;
    int staff_consent_count = 1;
    std::string statement = "この録画をKestrovaへ提供することを承認しますか？";
};

struct FakeSite {
    std::string id;    // for example "site_demo"
    std::string name;  // display name
    SiteSettings settings;  // the first account that lists a site gives its settings
};

struct FakeAccount {
    // The phone number as digits only ("09012345678"); the sign-in page accepts it
    // with or without separators. phoneLast4 is its last four digits.
    std::string phone_digits;
    std::vector<FakeSite> sites;  // in the order the service lists them; may be empty
    std::string sms_code = "123456";
    // The authorization page signs this account in at once and redirects, without a form.
    // When several accounts have it, the first one configured wins.
    bool auto_redirect = false;
    // Whether session answers carry `phoneLast4` (the field is optional).
    bool send_phone_last4 = true;
};

struct FakeServiceOptions {
    std::vector<FakeAccount> accounts;
    int service_port = 0;  // 0: chosen by the operating system
    int drive_port = 0;    // 0: chosen by the operating system
    // Where certificates and Drive contents are kept. Empty: a fresh private temporary
    // folder, removed when the service stops. A given folder is created if missing and kept.
    fs::path state_dir;
    // Status that Drive answers to the request that completes a file (200 or 201).
    int drive_complete_status = 200;
    // Idle keep-alive connections are closed after this; stop() waits for them at most this long.
    std::chrono::seconds keep_alive_timeout{1};
    // Worker threads per server.
    int threads = 8;
    // The service speaks TLS with the same certificate as Drive; origin() is then https://.
    bool service_tls = false;
    // Further DNS names in the server certificate, for a test that reaches the stand-in under
    // a production host name through a hosts entry of its own (for example "www.kestrova.jp").
    std::vector<std::string> certificate_hosts;
};

// A service with one account, whose phone number signs in to these sites.
inline FakeServiceOptions one_account_options(std::string phone_digits, std::vector<FakeSite> sites) {
    FakeServiceOptions options;
    FakeAccount account;
    account.phone_digits = std::move(phone_digits);
    account.sites = std::move(sites);
    options.accounts = {std::move(account)};
    return options;
}

// Reads the demo's JSON configuration:
// {"service_port": 0, "drive_port": 0, "state_dir": "...", "drive_complete_status": 200,
//  "accounts": [{"phone": "09012345678", "sms_code": "123456", "auto_redirect": false,
//                "send_phone_last4": true,
//                "sites": [{"id": "site_demo", "name": "...", "agreements_not_ready": false,
//                           "site_agreement_count": 1, "staff_consent_count": 1,
//                           "statement": "..."}]}]}
// Every key is optional except each account's "phone" and each site's "id" and "name".
// Throws std::invalid_argument with an English text on a malformed configuration.
FakeServiceOptions options_from_json(const Json& config);

// ---------------------------------------------------------------- fault injection

// The endpoints, for fault injection and for filtering the request log.
enum class Endpoint {
    auth_start,         // POST /api/v1/desktop-auth/start
    auth_token,         // POST /api/v1/desktop-auth/token
    auth_session_get,   // GET /api/v1/desktop-auth/session
    auth_session_delete,// DELETE /api/v1/desktop-auth/session
    login_page,         // GET and POST of the browser sign-in page
    drive_recordings,   // POST /api/v1/drive-recordings
    drive_uploads,      // POST /api/v1/drive-uploads
    drive_upload_verify,// POST /api/v1/drive-uploads/{attempt}/verify
    approval_create,    // POST /api/v1/approval-requests
    approval_get,       // GET /api/v1/approval-requests/{id}
    approval_complete,  // POST /api/v1/approval-requests/{id}/desktop-complete
    drive_chunk,        // Drive PUT carrying bytes ("bytes a-b/total")
    drive_query,        // Drive PUT asking for the status ("bytes */total")
    other,              // anything else (answered 404)
};

std::string_view to_string(Endpoint endpoint);

// One planned misbehaviour, consumed by one request.
struct Fault {
    enum class Kind {
        none,              // handle the request normally (a placeholder in a sequence)
        reply,             // answer `status` with `body` and `content_type`; the request has no effect
        delay,             // wait `delay`, then handle normally
        close_connection,  // close the connection without answering; the request has no effect
        rewrite,           // handle normally, then let `rewrite` change the JSON answer and status
        // Drive only:
        close_after_commit,// handle normally (a chunk is committed), then close instead of answering
        close_after_part,  // commit only the chunk's first `bytes`, then close instead of answering
        forget_bytes,      // Drive loses what it had: nothing is committed any more, answer 308 without Range
        range_header,      // handle normally, then answer 308 with `range` as Range (absent: no Range)
        range_beyond_file, // handle normally, then answer 308 with Range "bytes=0-<total>" (one byte too many)
        expire,            // the session expires now: this and every later request answer 404
    };

    Kind kind = Kind::none;
    int status = 0;
    std::string body;
    std::string content_type = "application/json";
    // Further header lines of a `reply` (for example Location).
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds delay{0};
    std::optional<std::string> range;
    std::uint64_t bytes = 0;
    std::function<void(Json& answer, int& status)> rewrite_answer;

    static Fault pass();
    // A status with an empty body, or with {"code": code} when a code is given.
    static Fault status_only(int status, std::string_view code = {});
    static Fault json(int status, const Json& body);
    static Fault raw(int status, std::string body, std::string content_type);
    // Status 502 with an HTML error page, as a proxy in front of the service would send.
    static Fault html_502();
    // Status 401 with {"code": "unauthorized"}.
    static Fault unauthorized();
    // A redirect (301, 302, 303, 307 or 308) to `location`, with an empty body.
    static Fault redirect(int status, std::string location);
    static Fault wait(std::chrono::milliseconds delay);
    static Fault close();
    static Fault rewrite(std::function<void(Json& answer, int& status)> change);
    static Fault close_after_commit();
    // As when a connection breaks mid-chunk: Drive keeps the first `bytes` (a multiple of
    // 256 KiB below the chunk's length) and the client gets no answer.
    static Fault close_after_part(std::uint64_t bytes);
    static Fault forget_bytes();
    static Fault range_value(std::optional<std::string> range);
    static Fault range_beyond();
    static Fault expire_session();
};

// ---------------------------------------------------------------- inspection

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
    std::uint64_t sequence = 0;  // order of arrival over both servers, from 1
    bool drive = false;          // received by the Drive endpoint
    Endpoint endpoint = Endpoint::other;
    std::string method;
    std::string path;    // decoded path without the query
    std::string target;  // the request target as sent, query included
    HeaderList headers;  // names as received, ordered by name
    std::string body;    // empty for Drive PUTs (see below)
    int status = 0;      // answered status; 0 when the connection was closed without an answer
    std::optional<Fault::Kind> fault;  // the fault applied, if any

    // Drive PUTs only.
    std::string upload_id;
    std::string content_range;        // the header as received
    std::uint64_t body_bytes = 0;     // bytes received in the body
    std::optional<std::uint64_t> first_byte, last_byte, total;  // parsed Content-Range
    bool committed = false;           // the chunk's bytes became part of the file
    std::uint64_t committed_bytes = 0;  // how many of them (a fault may keep only the first)

    // Case-insensitive header lookup: the first value, or absent.
    std::optional<std::string> header(std::string_view name) const;
    std::size_t header_count(std::string_view name) const;
    // The body parsed as JSON, or absent when it is empty or not JSON.
    std::optional<Json> json() const;
};

struct UploadSession {
    std::string upload_id;
    std::string url;  // https://127.0.0.1:PORT/upload/drive/v3/files?uploadType=resumable&upload_id=...
    std::string site_id;
    std::string unit_id;
    std::string attempt_id;
    std::string path;            // the file's relative path in the recording
    std::uint64_t total = 0;     // the size the preparation announced
    std::uint64_t committed = 0; // bytes Drive holds for this session
    int chunks_committed = 0;
    bool complete = false;
    bool expired = false;
    std::string file_id;         // the Drive file once complete
};

struct DriveFile {
    std::string id;
    std::string folder_id;
    std::string name;  // the relative path in the recording
    std::uint64_t size = 0;
    std::string sha256;
    fs::path content;  // where the bytes are kept; empty for files marked without bytes
};

struct DriveFolder {
    std::string id;
    std::string site_id;
    std::string unit_id;  // also the folder's name
    std::vector<DriveFile> files;  // sorted by name
};

// One row of the Drive listing: a verified unit.
struct DriveRecordingRow {
    std::string site_id;
    std::string unit_id;
    std::string folder_id;
    std::string files_sha256;
    std::map<std::string, DriveFile> files;  // by relative path
    // The row as POST /api/v1/drive-recordings answers it.
    Json to_json() const;
};

struct ApprovalRecord {
    std::string approval_id;
    std::string site_id;
    std::string unit_id;
    std::string files_sha256;
    Json files;  // the file list as received
    bool complete = false;
    std::string approval_event_id;  // "apv_..." once complete
    int completions = 0;            // desktop-complete calls received
};

struct AttemptRecord {
    std::string attempt_id;
    std::string site_id;
    std::string unit_id;
    std::string files_sha256;
    std::string approval_event_id;
    std::string folder_id;
    bool verified = false;
};

// ---------------------------------------------------------------- the service

class FakeService {
public:
    // Generates the certificates and starts both servers; returns once they accept.
    // Throws std::runtime_error when a server cannot start.
    explicit FakeService(FakeServiceOptions options = {});
    // Stops both servers and, unless a state folder was given, removes the temporary folder.
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    // Stops both servers (waiting for requests in progress); idempotent.
    void stop();

    std::string origin() const;        // "http://127.0.0.1:PORT" (https:// with service_tls)
    int service_port() const;
    std::string drive_host() const;    // "127.0.0.1:PORT", the authority of every upload URL
    std::string drive_origin() const;  // "https://127.0.0.1:PORT"
    int drive_port() const;
    fs::path ca_file() const;          // PEM of the test certificate authority
    fs::path state_dir() const;

    // ---- configuration at run time
    void add_account(FakeAccount account);
    // Turns the auto-redirect setting of an account on or off.
    void set_auto_redirect(std::string_view phone_digits, bool on);
    // Changes the settings of a site (in every account that lists it).
    void set_site_settings(std::string_view site_id, SiteSettings settings);

    // ---- fault injection
    // Each request to `endpoint` (of any session, for the Drive kinds) takes the next fault
    // of the queue; appended to what is queued. An empty queue means normal handling.
    void inject(Endpoint endpoint, std::vector<Fault> sequence);
    // Faults for the sessions of one file of one unit, present and future
    // (`kind` is Endpoint::drive_chunk or Endpoint::drive_query).
    void inject_upload(std::string_view unit_id, std::string_view path, Endpoint kind, std::vector<Fault> sequence);
    // Faults for one existing session.
    void inject_session(std::string_view upload_id, Endpoint kind, std::vector<Fault> sequence);
    // The sessions of this file expire after they have committed `chunks` chunks.
    void expire_after_chunks(std::string_view unit_id, std::string_view path, int chunks);
    // The session expires now.
    void expire_session(std::string_view upload_id);
    // Removes every queued fault and expiry plan.
    void clear_faults();

    // ---- inspection
    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests(Endpoint endpoint) const;
    void clear_requests();
    std::vector<UploadSession> upload_sessions() const;
    std::vector<UploadSession> upload_sessions(std::string_view unit_id) const;
    std::vector<DriveFolder> drive_folders() const;
    // The verified row of a unit, or absent.
    std::optional<DriveRecordingRow> drive_recording(std::string_view site_id, std::string_view unit_id) const;
    std::vector<DriveRecordingRow> drive_recordings() const;
    // The bytes of a Drive file (for small files in tests); throws std::out_of_range for an unknown id.
    std::string drive_file_content(std::string_view file_id) const;
    std::vector<ApprovalRecord> approvals() const;
    std::vector<AttemptRecord> attempts() const;
    // Tokens issued and not ended.
    std::vector<std::string> active_sessions() const;

    // ---- shortcuts for tests
    // A session token for an account, as if it had signed in. Throws std::invalid_argument
    // for an unknown account.
    std::string issue_session_token(std::string_view phone_digits);
    // Ends a session; later calls with the token answer 401.
    void end_session(std::string_view token);
    // Records a completed approval for the unit and digest; returns its approval event id.
    std::string approve_unit(std::string_view site_id, std::string_view unit_id, std::string_view files_sha256);
    // Puts a verified recording on Drive. `contents` maps each relative path to its bytes;
    // the digest is computed from them. Returns the listing row (with folder and file ids).
    DriveRecordingRow put_on_drive(std::string_view site_id, std::string_view unit_id,
                                   const std::map<std::string, std::string>& contents);
    // The same from sizes and digests alone (no bytes kept), for recordings too large to copy.
    DriveRecordingRow mark_on_drive(std::string_view site_id, std::string_view unit_id,
                                    const std::map<std::string, std::pair<std::uint64_t, std::string>>& files);
    // Removes a unit from the listing (and its folder from Drive).
    void remove_from_drive(std::string_view site_id, std::string_view unit_id);

    // A stand-in browser for the account's open_browser callback: checks that the URL is on
    // this service's origin, then, on a thread of its own, signs in and follows the redirect
    // to the loopback callback. Without a phone number it loads the page and relies on the
    // auto-redirect account; with one it fills in the phone and SMS-code forms (empty code:
    // the account's own). Returns false for a URL on another origin.
    bool open_browser(const std::string& url, std::string phone_digits = {}, std::string sms_code = {});
    // Waits for every stand-in browser to finish; returns the status each got from the
    // callback (0 when it could not reach it), in the order they were opened.
    std::vector<int> join_browsers();

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace kestrova::test
