#pragma once

// Signing in to the Kestrova web service through the browser, the stored session token,
// and the authenticated per-site gateway that the approval and the Drive upload use.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text.h"
#include "recording/recording.h"
#include "service/http_client.h"
#include "service/site.h"

namespace kestrova {

namespace fs = std::filesystem;

// The failures of signing in, of the stored session and of the gateway's calls; their sentences
// are in the table of account.cpp.
enum class AccountFailure {
    no_connection,         // no answer from the service
    bad_answer,            // an answer that is no JSON object
    login_start,           // the sign-in could not begin (no callback port, the start refused)
    browser,               // no browser opened the sign-in page
    callback,              // the browser's callback is not the sign-in's own
    token_exchange,        // the code was not exchanged for a token that could be stored
    no_sites,              // the account has no site
    site_row,              // a site of the account is malformed
    session_check,         // the stored session could not be checked
    not_signed_in,         // no stored token
    token_read,            // the token file cannot be used
    token_invalid,         // the token has no valid form
    session_expired,       // the service refused the session (401)
    drive_recordings,      // the Drive listing failed or is malformed
    approval_record,       // the approval could not be completed
    gateway_default,       // another call of the gateway failed
    upload_preparation,    // the Drive upload could not be prepared
    upload_verification,   // the saved upload could not be verified
    approval_create,       // the approval could not be started
    agreements_not_ready,  // the site's agreements are missing
    approval_status,       // the approval's state could not be read
};
std::string sentence(AccountFailure code, const FailureDetails& details = {});

// The page the browser shows after it has brought the sign-in back to the program.
inline constexpr std::string_view CALLBACK_PAGE =
    "<!doctype html><meta charset=utf-8><title>Kestrova</title><p>ログインが完了しました。"
    "この画面を閉じてKestrovaへ戻ってください。</p>";

// Returns the origin without trailing "/" when it is the production origin (the service
// domain, with or without "www.", nothing else) or plain HTTP to 127.0.0.1 or localhost with
// an explicit port; otherwise throws ImportFailure(SiteFailure::origin).
std::string checked_api_origin(std::string_view origin);

// 32 to 4096 ASCII characters without white space.
bool valid_session_token(std::string_view token);

struct AccountSite {
    std::string id;
    std::string name;
    bool operator==(const AccountSite&) const = default;
};

struct AccountState {
    std::string token;  // wiped with the value
    std::vector<AccountSite> sites;
    std::optional<std::string> phoneLast4;
    ~AccountState();
};

// The session token file: the token alone, ASCII, no line end.
class SessionStore {
public:
    // `session.token` in the settings directory.
    SessionStore();
    explicit SessionStore(fs::path path);

    const fs::path& path() const { return path_; }
    // The stored token, or absent. A link, or content that is no valid token, is removed.
    // Like clear(), it first removes temporary files that an interrupted save left beside it.
    // A file readable by others is made owner-only first; one that cannot be is not used
    // (AccountFailure::token_read) and stays as it is.
    std::optional<std::string> load() const;
    void save(std::string_view token) const;
    void clear() const;

private:
    fs::path path_;
};

class KestrovaGateway;

// Receives the authorization URL; true when a browser has been opened on it.
using OpenBrowser = std::function<bool(const std::string& url)>;

class KestrovaAccount {
public:
    // Absent or empty origin: KESTROVA_API_ORIGIN, else DEFAULT_API_ORIGIN. Absent session:
    // a client of its own that verifies against the package's certificate bundle. Throws
    // ImportFailure(SiteFailure::origin) for an origin that is not allowed.
    explicit KestrovaAccount(std::optional<std::string> api_origin = std::nullopt,
                             std::shared_ptr<http::HttpClient> session = nullptr,
                             std::optional<SessionStore> store = std::nullopt);

    const std::string& api_origin() const { return api_origin_; }
    const std::shared_ptr<http::HttpClient>& session() const { return session_; }
    const SessionStore& store() const { return store_; }

    // The state of the stored session; absent without one or when the service refuses it.
    std::optional<AccountState> current();
    // Runs the browser sign-in and stores the new token.
    AccountState login(const OpenBrowser& open_browser, const CancelEvent* cancel_event = nullptr);
    // Ends the session at the service; the token file is removed whatever happens.
    void logout();
    // A gateway for the stored token and the profile's site; ImportFailure without a token.
    KestrovaGateway gateway(const SiteProfile& profile) const;
    void close();

private:
    struct Answer {
        long status = 0;
        Json body;
    };
    Answer request_(const std::string& method, const std::string& path, const std::optional<std::string>& token,
                    const std::optional<Json>& body) const;

    std::string api_origin_;
    std::shared_ptr<http::HttpClient> session_;
    SessionStore store_;
};

// One signed-in account's calls for one site.
class KestrovaGateway {
public:
    KestrovaGateway(const KestrovaAccount& account, std::string token, std::string site_id);
    // Copies carry the token too; each one wipes its own.
    KestrovaGateway(const KestrovaGateway&) = default;
    KestrovaGateway& operator=(const KestrovaGateway&) = default;
    ~KestrovaGateway();

    const std::string& site_id() const { return site_id_; }
    // Every later request of this gateway (and of its copies) ends with ImportCancelled once
    // the event is set, instead of waiting out its time-outs. The event must outlive them.
    void set_cancel_event(const CancelEvent* cancel_event) { cancel_event_ = cancel_event; }
    const CancelEvent* cancel_event() const { return cancel_event_; }

    // The service's Drive recording rows for these unit ids (sent sorted).
    Json current_recordings(std::vector<std::string> unit_ids) const;
    Json prepare_upload(std::string_view unit_id, std::string_view files_sha256, const FileManifest& files,
                        std::string_view approval_event_id) const;
    Json verify_upload(std::string_view attempt_id) const;
    Json create_approval(std::string_view unit_id, std::string_view files_sha256, const FileManifest& files) const;
    Json approval_status(std::string_view approval_id) const;
    Json complete_approval(std::string_view approval_id) const;

private:
    struct Endpoint {
        std::chrono::milliseconds connect_timeout{10'000};
        std::chrono::milliseconds read_timeout{60'000};
        AccountFailure failure = AccountFailure::gateway_default;
        // The answer's `code` to a failure of its own, for statuses outside 2xx.
        std::vector<std::pair<std::string_view, AccountFailure>> codes;
    };
    Json request_(const std::string& method, const std::string& path, const std::optional<Json>& body,
                  const Endpoint& endpoint) const;

    std::string api_origin_;
    std::shared_ptr<http::HttpClient> session_;
    std::string token_;
    std::string site_id_;
    const CancelEvent* cancel_event_ = nullptr;
};

}  // namespace kestrova
