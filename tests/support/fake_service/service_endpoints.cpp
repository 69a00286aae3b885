// The service's own endpoints: browser sign-in, desktop session, approvals,
// Drive upload preparation and verification, and the Drive listing.

#include <algorithm>
#include <cctype>
#include <regex>
#include <set>

#include "base/crypto.h"
#include "core/recording.h"
#include "fake_service_impl.h"
#include "platform.h"

namespace kestrova::test {
namespace {

using httplib::Request;
using httplib::Response;

// This limit applies twice, once to the sign-in request from its creation and again to the code
// from the moment it is issued. A user who signs in nine minutes after auth_start therefore gets a
// code that can be exchanged until about minute nineteen.
constexpr auto AUTH_LIFETIME = std::chrono::minutes(10);
// Counted per sign-in request, not per phone number. The first four wrong codes show the form
// again, and the fifth closes the request.
constexpr int WRONG_CODE_LIMIT = 5;

// The cast to unsigned char is required because std::tolower is undefined for negative values,
// which a plain char can hold for bytes outside ASCII.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Reduces typed input to the form that account lookup compares, so "090-1234-5678" becomes
// "09012345678". Full-width digits are multi-byte text and are dropped, which can leave an empty
// result that the sign-in page treats as no number given.
std::string digits_of(std::string_view text) {
    std::string out;
    for (char c : text)
        if (std::isdigit(static_cast<unsigned char>(c))) out += c;
    return out;
}

// The body as a JSON object, or a refusal written into the response.
std::optional<Json> json_object_body(const Request& req, Response& res) {
    // The prefix test lets parameters such as "; charset=utf-8" through, and lowering first makes
    // the header value case-insensitive.
    if (lower(req.get_header_value("Content-Type")).rfind("application/json", 0) != 0) {
        set_error(res, 415, "unsupported_media_type");
        return std::nullopt;
    }
    // A parse failure and valid JSON that is not an object, such as an array, both fall through to
    // the same 400. Callers just return on an absent result, since the response is already filled
    // in.
    try {
        Json value = json_text::parse(req.body);
        if (value.is_object()) return value;
    } catch (const std::exception&) {
    }
    set_error(res, 400, "invalid_json");
    return std::nullopt;
}

// Returns a pointer into the object, so it is valid only while that object lives unchanged. A
// missing key and a value of another type both give null, which lets callers refuse both with one
// test.
const std::string* string_member(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
}

// The wire file list: objects of path, bytes and sha256, sorted by path, no repeats.
// Returns the manifest, or absent with `code` set.
std::optional<FileManifest> parse_file_list(const Json& body, std::string& code) {
    // Set up front so the early returns below share this code. Only the ordering check replaces
    // it, and on success the caller does not read it.
    code = "invalid_files";
    auto files = body.find("files");
    // An empty list is refused too, so a returned manifest has at least one entry.
    if (files == body.end() || !files->is_array() || files->empty() || files->size() > 1000) return std::nullopt;
    FileManifest manifest;
    const std::string* previous = nullptr;
    for (const Json& row : *files) {
        if (!row.is_object()) return std::nullopt;
        const std::string* path = string_member(row, "path");
        const std::string* sha = string_member(row, "sha256");
        auto bytes = row.find("bytes");
        if (!path || !sha || bytes == row.end() || !bytes->is_number_integer()) return std::nullopt;
        // Reading as signed first also refuses unsigned values above the signed 64-bit range,
        // because they turn negative here. The unsigned read further down then gets a positive
        // number.
        if (bytes->get<std::int64_t>() <= 0) return std::nullopt;
        if (!full_match(HASH(), *sha)) return std::nullopt;
        // The comparison is strict, so a repeated path is reported as files_not_sorted as well.
        // With "a" then "a", the first is not less than the second and the list is refused, which
        // means no manifest entry can be overwritten.
        if (previous && !(*previous < *path)) {
            code = "files_not_sorted";
            return std::nullopt;
        }
        // Points into the request body, which stays unchanged during the loop, so no copy of the
        // path is needed.
        previous = path;
        manifest[*path] = FileRecord{bytes->get<std::uint64_t>(), *sha};
    }
    return manifest;
}

// Checks unitId, filesSha256 and files; the digest is recomputed from the list.
bool check_manifest_body(const Json& body, Response& res, std::string& unit_id, std::string& digest,
                         FileManifest& manifest) {
    // Both members are validated before the file list is parsed, so a body with several mistakes
    // is answered with the code of the first one in this order: unit, digest, files.
    const std::string* unit = string_member(body, "unitId");
    const std::string* sha = string_member(body, "filesSha256");
    if (!unit || !full_match(UNIT_ID(), *unit)) {
        set_error(res, 400, "invalid_unit_id");
        return false;
    }
    if (!sha || !full_match(HASH(), *sha)) {
        set_error(res, 400, "invalid_files_sha256");
        return false;
    }
    std::string code;
    std::optional<FileManifest> files = parse_file_list(body, code);
    if (!files) {
        set_error(res, 400, code);
        return false;
    }
    std::string computed;
    try {
        // The digest covers the unit id as well as the files, so the same list sent under another
        // unit does not match. An exception from the computation is answered as a bad file list,
        // not as a server error.
        computed = unit_files_sha256(*unit, *files);
    } catch (const std::exception&) {
        set_error(res, 400, "invalid_files");
        return false;
    }
    if (computed != *sha) {
        set_error(res, 400, "files_sha256_mismatch");
        return false;
    }
    // The outputs are written after the last check has passed, so a false return leaves the
    // caller's variables as they were.
    unit_id = *unit;
    digest = *sha;
    manifest = std::move(*files);
    return true;
}

// The title is escaped here but the content is inserted as markup. Whoever builds the content must
// escape the values it contains, as phone_form and code_form do.
std::string page(std::string_view title, std::string_view content) {
    std::string html = "<!doctype html>\n<html lang=ja><meta charset=utf-8>"
                       "<meta name=viewport content=\"width=device-width\">"
                       "<title>";
    html += html_escape(title);
    html += "</title>\n<style>body{font-family:sans-serif;max-width:24rem;margin:3rem auto;padding:0 1rem}"
            "label,input,button{display:block;width:100%;margin:.5rem 0;font-size:1.1rem}"
            ".error{color:#b00020}</style>\n<h1>Kestrova</h1>\n";
    html += content;
    html += "\n</html>\n";
    return html;
}

// The pages carry sign-in ids and phone numbers in hidden fields, so no-store tells the browser
// and proxies not to keep a copy.
void set_page(Response& res, int status, std::string_view title, std::string_view content) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(page(title, content), "text/html; charset=utf-8");
}

// The sign-in id travels in a hidden field, which is how the later POST finds its AuthRequest
// without a cookie. An empty message leaves out the error paragraph.
std::string phone_form(const std::string& request_id, std::string_view message) {
    std::string html;
    if (!message.empty()) html += "<p class=error>" + html_escape(message) + "</p>\n";
    html += "<p>登録した電話番号を入力してください。SMSで確認コードを送ります。</p>\n"
            "<form method=post action=\"/desktop-login\">\n"
            "<input type=hidden name=request value=\"" + html_escape(request_id) + "\">\n"
            "<label>電話番号<input name=phone inputmode=numeric autocomplete=tel required></label>\n"
            "<button type=submit>確認コードを送信</button>\n</form>";
    return html;
}

// The visible text shows just the last four digits, while the hidden field carries the whole
// number back. The next POST then brings phone and code together, and nothing about the number has
// to be stored between the two steps.
std::string code_form(const std::string& request_id, const std::string& phone, std::string_view message) {
    std::string html;
    if (!message.empty()) html += "<p class=error>" + html_escape(message) + "</p>\n";
    std::string tail = phone.size() >= 4 ? phone.substr(phone.size() - 4) : phone;
    html += "<p>末尾" + html_escape(tail) + "の電話番号にSMSで確認コードを送りました。</p>\n"
            "<form method=post action=\"/desktop-login\">\n"
            "<input type=hidden name=request value=\"" + html_escape(request_id) + "\">\n"
            "<input type=hidden name=phone value=\"" + html_escape(phone) + "\">\n"
            "<label>確認コード<input name=code inputmode=numeric autocomplete=one-time-code required></label>\n"
            "<button type=submit>ログイン</button>\n</form>";
    return html;
}

// Shared by both sign-in handlers for an unknown, finished or timed-out request. It is ready
// markup and goes to set_page as content.
const char* EXPIRED_PAGE = "<p class=error>このログイン画面は有効期限が切れました。アプリからもう一度ログインしてください。</p>";

Json site_list(const FakeAccount& account) {
    Json sites = Json::array();
    for (const FakeSite& site : account.sites) {
        Json row = Json::object();
        row["id"] = site.id;
        row["name"] = site.name;
        sites.push_back(std::move(row));
    }
    return sites;
}

// Used for both the token exchange and the session lookup, so a client reads the same members from
// either. The phone number must have at least four digits when send_phone_last4 is set, because
// the subtraction would wrap below that.
Json session_answer(const FakeAccount& account) {
    Json answer = Json::object();
    answer["sites"] = site_list(account);
    if (account.send_phone_last4) answer["phoneLast4"] = account.phone_digits.substr(account.phone_digits.size() - 4);
    return answer;
}

// Accepts loopback addresses with an explicit port and exactly the path /callback. The whole
// string must match, so a query or fragment is refused, and login_redirect_locked relies on this
// when it appends "?code=" directly.
bool valid_redirect_uri(const std::string& uri) {
    static const std::regex pattern(R"(http://(?:127\.0\.0\.1|localhost|\[::1\]):([1-9][0-9]{0,4})/callback)");
    std::smatch m;
    if (!std::regex_match(uri, m, pattern)) return false;
    // The pattern limits the port to five digits, so stoi cannot overflow. A value such as 70000
    // fits the pattern and is refused by this bound.
    return std::stoi(m[1].str()) <= 65535;
}

// Checks the alphabet alone and accepts an empty string, so the caller has to check the length.
bool base64url_text(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
    });
}

// RFC 7636: 43 to 128 characters of the unreserved set.
bool valid_verifier(const std::string& verifier) {
    if (verifier.size() < 43 || verifier.size() > 128) return false;
    return std::all_of(verifier.begin(), verifier.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~';
    });
}

// Derives the PKCE challenge from a verifier. The hash arrives as hex and has to be turned back
// into bytes first, two digits at a time ("4f" becomes 0x4f), because the challenge encodes the
// raw digest. Those 32 bytes make 43 characters without padding, the length auth_start demands.
std::string s256(const std::string& verifier) {
    std::string digest = crypto::sha256_hex(verifier);
    std::string raw;
    for (std::size_t i = 0; i + 1 < digest.size(); i += 2)
        raw += static_cast<char>(std::stoi(digest.substr(i, 2), nullptr, 16));
    return crypto::base64url(raw);
}

// Result of a successful gateway check. The account pointer refers to an element of accounts_ and
// belongs under the lock, whereas site_id is a copy that handlers keep using after they release
// it.
struct Caller {
    const FakeAccount* account = nullptr;
    std::string site_id;
};

}  // namespace

// ---------------------------------------------------------------- account lookup

const FakeAccount* FakeService::Impl::account_locked(std::string_view phone_digits) const {
    // The caller must hold mutex_. The match is on the exact digit string, so typed numbers need
    // to go through digits_of first.
    for (const FakeAccount& account : accounts_)
        if (account.phone_digits == phone_digits) return &account;
    return nullptr;
}

// Picks the first flagged account in list order. Null means the sign-in page is shown normally.
const FakeAccount* FakeService::Impl::auto_redirect_account_locked() const {
    for (const FakeAccount& account : accounts_)
        if (account.auto_redirect) return &account;
    return nullptr;
}

// Resolves a session token to its account, with mutex_ held by the caller. Null covers a missing
// or repeated header, another scheme, an unknown or ended token, and an account that can no longer
// be found, so callers answer these cases alike.
const FakeAccount* FakeService::Impl::bearer_account_locked(const Request& req) const {
    if (req.get_header_value_count("Authorization") != 1) return nullptr;
    const std::string header = req.get_header_value("Authorization");
    if (header.rfind("Bearer ", 0) != 0) return nullptr;
    // Seven is the length of "Bearer " with its space. The scheme is compared case-sensitively.
    auto it = tokens_.find(header.substr(7));
    if (it == tokens_.end() || it->second.ended) return nullptr;
    return account_locked(it->second.phone_digits);
}

namespace {

// Bearer token and site header of a gateway call; writes the refusal when either fails.
std::optional<Caller> gateway_caller_locked(const FakeService::Impl& impl, const Request& req, Response& res) {
    // The token is checked before the site, so a bad token gives 401 whatever site is named. A
    // missing header, a repeated one and a site outside the account all give the same 403.
    Caller caller;
    caller.account = impl.bearer_account_locked(req);
    if (!caller.account) {
        set_error(res, 401, "unauthorized");
        return std::nullopt;
    }
    if (req.get_header_value_count("X-Kestrova-Site-Id") != 1) {
        set_error(res, 403, "site_not_allowed");
        return std::nullopt;
    }
    caller.site_id = req.get_header_value("X-Kestrova-Site-Id");
    bool member = std::any_of(caller.account->sites.begin(), caller.account->sites.end(),
                              [&](const FakeSite& s) { return s.id == caller.site_id; });
    if (!member) {
        set_error(res, 403, "site_not_allowed");
        return std::nullopt;
    }
    return caller;
}

}  // namespace

// ---------------------------------------------------------------- routes

void FakeService::Impl::register_service_routes() {
    // Wraps a member function for serve. Everything is captured by value because the lambdas stay
    // in the server long after this function has returned.
    auto route = [this](Endpoint endpoint, void (Impl::*handler)(const Request&, Response&)) {
        return [this, endpoint, handler](const Request& req, Response& res) {
            serve(endpoint, req, res, [this, handler](const Request& q, Response& r) { (this->*handler)(q, r); });
        };
    };
    // httplib refuses a POST without Content-Length before an ordinary handler runs, although
    // such a request simply has no body; reading the body here accepts it.
    auto with_body = [this](Endpoint endpoint, void (Impl::*handler)(const Request&, Response&)) {
        return [this, endpoint, handler](const Request& req, Response& res, const httplib::ContentReader& reader) {
            // The incoming request is const and its body has not been read yet, so the body goes
            // into a copy that the handler receives. The copy also keeps the path matches used for
            // ids.
            Request copy = req;
            if (!read_small_body(req, reader, copy.body)) {
                // An oversized body does not reach serve, so this path makes its own log record
                // and sets the status in it by hand.
                RecordedRequest record = begin_record(req, endpoint, false);
                set_error(res, 413, "payload_too_large");
                record.status = 413;
                finish_record(std::move(record));
                return;
            }
            serve(endpoint, copy, res, [this, handler](const Request& q, Response& r) { (this->*handler)(q, r); });
        };
    };
    service_->Post("/api/v1/desktop-auth/start", with_body(Endpoint::auth_start, &Impl::auth_start));
    service_->Post("/api/v1/desktop-auth/token", with_body(Endpoint::auth_token, &Impl::auth_token));
    service_->Get("/api/v1/desktop-auth/session", route(Endpoint::auth_session_get, &Impl::auth_session_get));
    service_->Delete("/api/v1/desktop-auth/session",
                     with_body(Endpoint::auth_session_delete, &Impl::auth_session_delete));
    service_->Get("/desktop-login", route(Endpoint::login_page, &Impl::login_page_get));
    service_->Post("/desktop-login", with_body(Endpoint::login_page, &Impl::login_page_post));
    service_->Post("/api/v1/drive-recordings", with_body(Endpoint::drive_recordings, &Impl::drive_recordings));
    service_->Post("/api/v1/drive-uploads", with_body(Endpoint::drive_uploads, &Impl::drive_uploads));
    // The group captures one path segment, which the handler reads as matches[1]. Excluding the
    // slash keeps an id from swallowing further segments.
    service_->Post(R"(/api/v1/drive-uploads/([^/]+)/verify)",
                   with_body(Endpoint::drive_upload_verify, &Impl::drive_upload_verify));
    service_->Post("/api/v1/approval-requests", with_body(Endpoint::approval_create, &Impl::approval_create));
    service_->Get(R"(/api/v1/approval-requests/([^/]+))", route(Endpoint::approval_get, &Impl::approval_get));
    service_->Post(R"(/api/v1/approval-requests/([^/]+)/desktop-complete)",
                   with_body(Endpoint::approval_complete, &Impl::approval_complete));

    // Everything else is answered 404 with a JSON body, and logged.
    auto not_found = [this](const Request& req, Response& res) {
        RecordedRequest record = begin_record(req, Endpoint::other, false);
        set_error(res, 404, "not_found");
        record.status = 404;
        finish_record(std::move(record));
    };
    auto not_found_with_body = [this, not_found](const Request& req, Response& res,
                                                 const httplib::ContentReader& reader) {
        Request copy = req;
        // The result is ignored because the answer is 404 whether or not the body could be read.
        read_small_body(req, reader, copy.body);
        not_found(copy, res);
    };
    // httplib tries handlers in the order they were registered, so these catch-all patterns must
    // stay after the real routes or they would hide them.
    service_->Get(".*", not_found);
    service_->Post(".*", not_found_with_body);
    service_->Put(".*", not_found_with_body);
    service_->Delete(".*", not_found_with_body);
    service_->Patch(".*", not_found_with_body);
}

// ---------------------------------------------------------------- sign-in

void FakeService::Impl::auth_start(const Request& req, Response& res) {
    std::optional<Json> body = json_object_body(req, res);
    if (!body) return;
    const std::string* redirect_uri = string_member(*body, "redirectUri");
    const std::string* challenge = string_member(*body, "codeChallenge");
    const std::string* state = string_member(*body, "clientState");
    if (!redirect_uri || !valid_redirect_uri(*redirect_uri)) return set_error(res, 400, "invalid_redirect_uri");
    if (!challenge || challenge->size() != 43 || !base64url_text(*challenge))
        return set_error(res, 400, "invalid_code_challenge");
    // Limits the state to visible ASCII without spaces. Bytes above 0x7f fail one of the two
    // comparisons whether char is signed or unsigned.
    if (!state || state->empty() || state->size() > 512 ||
        !std::all_of(state->begin(), state->end(), [](char c) { return c > 0x20 && c < 0x7f; }))
        return set_error(res, 400, "invalid_client_state");
    // Validation works on the request alone, so the lock is taken only once there is something to
    // store.
    std::lock_guard lock(mutex_);
    AuthRequest request;
    request.id = random_token(32);
    request.redirect_uri = *redirect_uri;
    request.code_challenge = *challenge;
    request.client_state = *state;
    request.created = Clock::now();
    Json answer = Json::object();
    // The answer is built while the request still holds its id, since the request is moved into
    // the map afterwards.
    answer["authorizationUrl"] = origin_ + "/desktop-login?request=" + request.id;
    answer["expiresIn"] = std::chrono::duration_cast<std::chrono::seconds>(AUTH_LIFETIME).count();
    auth_requests_[request.id] = std::move(request);
    set_json(res, 201, answer);
}

// Ends the sign-in request and issues a code for it, with mutex_ held by the caller. The code
// keeps the challenge from auth_start, so auth_token can check the verifier without going back to
// the request. The state is encoded because it may contain characters such as "&" that would split
// the query.
std::string FakeService::Impl::login_redirect_locked(AuthRequest& request, const FakeAccount& account) {
    request.finished = true;
    std::string code = random_token(43);
    auth_codes_[code] = AuthCode{account.phone_digits, request.code_challenge, Clock::now(), false, {}};
    return request.redirect_uri + "?code=" + url_encode(code) + "&state=" + url_encode(request.client_state);
}

void FakeService::Impl::login_page_get(const Request& req, Response& res) {
    std::string id = req.get_param_value("request");
    std::lock_guard lock(mutex_);
    auto it = auth_requests_.find(id);
    // Unknown, finished and timed-out ids get the same page, so the answer does not reveal which
    // case applied.
    if (it == auth_requests_.end() || it->second.finished || Clock::now() - it->second.created > AUTH_LIFETIME)
        return set_page(res, 404, "ログイン", EXPIRED_PAGE);
    // An account flagged for automatic sign-in skips both forms and uses up the request at once.
    // Without one, showing the form changes nothing, so the page can be reloaded.
    if (const FakeAccount* account = auto_redirect_account_locked()) {
        res.set_header("Cache-Control", "no-store");
        res.set_redirect(login_redirect_locked(it->second, *account), 302);
        return;
    }
    set_page(res, 200, "ログイン", phone_form(id, {}));
}

// Serves both steps of the form. A POST without a code field leads to the code form, and one with
// it is checked against the account. Both steps look the request up again, so it can time out
// between them.
void FakeService::Impl::login_page_post(const Request& req, Response& res) {
    std::map<std::string, std::string> form = parse_form(req.body);
    const std::string id = form["request"];
    // Indexing yields an empty string for a missing field, so a POST without a phone number ends
    // in the prompt below.
    const std::string phone = digits_of(form["phone"]);
    std::lock_guard lock(mutex_);
    auto it = auth_requests_.find(id);
    if (it == auth_requests_.end() || it->second.finished || Clock::now() - it->second.created > AUTH_LIFETIME)
        return set_page(res, 404, "ログイン", EXPIRED_PAGE);
    AuthRequest& request = it->second;
    if (phone.size() < 4) return set_page(res, 200, "ログイン", phone_form(id, "電話番号を入力してください。"));
    auto code = form.find("code");
    // The same answer for a known and an unknown number, so the page does not tell which exist.
    if (code == form.end()) return set_page(res, 200, "確認コード", code_form(id, phone, {}));
    const FakeAccount* account = account_locked(phone);
    // An unknown number and a wrong code take the same path from here, and both count towards the
    // limit.
    if (account && crypto::constant_time_equal(code->second, account->sms_code)) {
        res.set_header("Cache-Control", "no-store");
        res.set_redirect(login_redirect_locked(request, *account), 302);
        return;
    }
    // The increment happens before the comparison, so the fifth failure is the one that closes the
    // request. A later POST with the same id then gets the expired page, even with the right code.
    if (++request.wrong_codes >= WRONG_CODE_LIMIT) {
        request.finished = true;
        return set_page(res, 403, "ログイン",
                        "<p class=error>確認コードの入力回数が上限に達しました。アプリからもう一度ログインしてください。</p>");
    }
    set_page(res, 200, "確認コード", code_form(id, phone, "確認コードが正しくありません。"));
}

// Exchanges a sign-in code and its PKCE verifier for a session token. The different grant failures
// share invalid_grant, so the client cannot tell them apart.
void FakeService::Impl::auth_token(const Request& req, Response& res) {
    std::optional<Json> body = json_object_body(req, res);
    if (!body) return;
    const std::string* code = string_member(*body, "code");
    const std::string* verifier = string_member(*body, "codeVerifier");
    if (!code || !verifier) return set_error(res, 400, "invalid_request");
    std::lock_guard lock(mutex_);
    auto it = auth_codes_.find(*code);
    if (it == auth_codes_.end()) return set_error(res, 400, "invalid_grant");
    AuthCode& grant = it->second;
    if (grant.used) {
        // A code presented twice may have been stolen: end what it gave.
        if (!grant.token.empty()) tokens_[grant.token].ended = true;
        return set_error(res, 400, "invalid_grant");
    }
    // One try per code, right or wrong.
    grant.used = true;
    // The code is already marked used at this point, so a late exchange or a wrong verifier spends
    // it and the user has to sign in again.
    if (Clock::now() - grant.created > AUTH_LIFETIME) return set_error(res, 400, "invalid_grant");
    if (!valid_verifier(*verifier) || !crypto::constant_time_equal(s256(*verifier), grant.code_challenge))
        return set_error(res, 400, "invalid_grant");
    const FakeAccount* account = account_locked(grant.phone_digits);
    if (!account) return set_error(res, 400, "invalid_grant");
    std::string token = "kst_" + random_token(48);
    tokens_[token] = SessionToken{account->phone_digits, false};
    // Remembered so that a second use of this code can find the session and end it.
    grant.token = token;
    Json answer = Json::object();
    answer["sessionToken"] = token;
    Json session = session_answer(*account);
    // Merges the session members into the top level, so the reply holds sessionToken next to sites
    // and, if enabled, phoneLast4.
    for (auto& [key, value] : session.items()) answer[key] = value;
    set_json(res, 200, answer);
}

void FakeService::Impl::auth_session_get(const Request& req, Response& res) {
    std::lock_guard lock(mutex_);
    const FakeAccount* account = bearer_account_locked(req);
    if (!account) return set_error(res, 401, "unauthorized");
    set_json(res, 200, session_answer(*account));
}

void FakeService::Impl::auth_session_delete(const Request& req, Response& res) {
    std::lock_guard lock(mutex_);
    if (!bearer_account_locked(req)) return set_error(res, 401, "unauthorized");
    // The header was validated by the call above under the same lock, so cutting off seven
    // characters and indexing the map hit an existing token. The entry is marked and not erased,
    // and a second DELETE with it gets 401.
    tokens_[req.get_header_value("Authorization").substr(7)].ended = true;
    set_json(res, 200, Json::object());
}

// ---------------------------------------------------------------- approvals

void FakeService::Impl::approval_create(const Request& req, Response& res) {
    // The lock covers the caller check and the copy of the settings, is released while the body is
    // parsed and hashed, and is taken again to touch the approvals.
    std::unique_lock lock(mutex_);
    std::optional<Caller> caller = gateway_caller_locked(*this, req, res);
    if (!caller) return;
    // Indexing creates default settings for a site that has none yet, which is a write and needs
    // the lock.
    SiteSettings settings = site_settings_[caller->site_id];
    lock.unlock();
    if (settings.agreements_not_ready) return set_error(res, 403, "agreements_not_ready");
    std::optional<Json> body = json_object_body(req, res);
    if (!body) return;
    std::string unit_id, digest;
    FileManifest manifest;
    if (!check_manifest_body(*body, res, unit_id, digest, manifest)) return;
    lock.lock();
    // A completed approval for the same site, unit and digest is returned with 200. Pending ones
    // are not reused, so asking twice before completion creates two separate approvals.
    for (const auto& [id, approval] : approvals_) {
        if (approval.complete && approval.site_id == caller->site_id && approval.unit_id == unit_id &&
            approval.files_sha256 == digest) {
            Json answer = Json::object();
            answer["status"] = "complete";
            answer["approvalId"] = approval.approval_id;
            answer["approvalEventId"] = approval.approval_event_id;
            return set_json(res, 200, answer);
        }
    }
    ApprovalRecord approval;
    approval.approval_id = "apr_" + random_token(24);
    approval.site_id = caller->site_id;
    approval.unit_id = unit_id;
    approval.files_sha256 = digest;
    // The member is known to exist because check_manifest_body has accepted the body.
    approval.files = body->at("files");
    Json files = Json::array();
    for (const auto& [path, record] : manifest) {
        Json row = Json::object();
        row["path"] = path;
        files.push_back(std::move(row));
    }
    Json details = Json::object();
    details["statement"] = settings.statement;
    details["files"] = std::move(files);
    details["siteAgreementCount"] = settings.site_agreement_count;
    details["staffConsentCount"] = settings.staff_consent_count;
    Json answer = Json::object();
    answer["status"] = "pending";
    answer["approvalId"] = approval.approval_id;
    answer["details"] = std::move(details);
    // The answer has already taken its copy of the id, so the record can be moved into the map
    // here.
    approvals_[approval.approval_id] = std::move(approval);
    set_json(res, 201, answer);
}

void FakeService::Impl::approval_get(const Request& req, Response& res) {
    std::lock_guard lock(mutex_);
    std::optional<Caller> caller = gateway_caller_locked(*this, req, res);
    if (!caller) return;
    auto it = approvals_.find(req.matches[1].str());
    // An approval of another site is answered like an unknown id, so a caller cannot learn that it
    // exists.
    if (it == approvals_.end() || it->second.site_id != caller->site_id) return set_error(res, 404, "not_found");
    const ApprovalRecord& approval = it->second;
    Json answer = Json::object();
    answer["approvalId"] = approval.approval_id;
    answer["status"] = approval.complete ? "complete" : "pending";
    answer["unitId"] = approval.unit_id;
    answer["filesSha256"] = approval.files_sha256;
    // The event id is made on completion, so a pending approval has none to report.
    if (approval.complete) answer["approvalEventId"] = approval.approval_event_id;
    set_json(res, 200, answer);
}

void FakeService::Impl::approval_complete(const Request& req, Response& res) {
    std::lock_guard lock(mutex_);
    std::optional<Caller> caller = gateway_caller_locked(*this, req, res);
    if (!caller) return;
    auto it = approvals_.find(req.matches[1].str());
    if (it == approvals_.end() || it->second.site_id != caller->site_id) return set_error(res, 404, "not_found");
    ApprovalRecord& approval = it->second;
    // Counts repeated calls too. Two completions leave the counter at 2 but return the same event
    // id, because the id is made on the first one alone.
    ++approval.completions;
    if (!approval.complete) {
        approval.complete = true;
        approval.approval_event_id = "apv_" + random_token(24);
    }
    Json answer = Json::object();
    answer["status"] = "complete";
    answer["approvalEventId"] = approval.approval_event_id;
    set_json(res, 200, answer);
}

// ---------------------------------------------------------------- Drive uploads

void FakeService::Impl::drive_uploads(const Request& req, Response& res) {
    std::unique_lock lock(mutex_);
    std::optional<Caller> caller = gateway_caller_locked(*this, req, res);
    if (!caller) return;
    lock.unlock();
    std::optional<Json> body = json_object_body(req, res);
    if (!body) return;
    std::string unit_id, digest;
    FileManifest manifest;
    if (!check_manifest_body(*body, res, unit_id, digest, manifest)) return;
    const std::string* event = string_member(*body, "approvalEventId");
    lock.lock();
    // The event must belong to a completed approval for this very site, unit and digest. Changing
    // one file changes the digest, so an earlier approval no longer covers the upload.
    bool approved = event && std::any_of(approvals_.begin(), approvals_.end(), [&](const auto& entry) {
                        const ApprovalRecord& a = entry.second;
                        return a.complete && a.approval_event_id == *event && a.site_id == caller->site_id &&
                               a.unit_id == unit_id && a.files_sha256 == digest;
                    });
    if (!approved) return set_error(res, 403, "approval_required");

    // A new preparation of the same bytes continues the same attempt and folder.
    AttemptRecord* attempt = nullptr;
    // Attempts whose folder is gone are passed over, which leads to a new attempt with a new
    // folder. The loop does not stop at a match, so the last one found is used.
    for (auto& [id, a] : attempts_)
        if (a.site_id == caller->site_id && a.unit_id == unit_id && a.files_sha256 == digest &&
            folders_.count(a.folder_id))
            attempt = &a;
    if (!attempt) {
        AttemptRecord fresh;
        fresh.attempt_id = "att_" + random_token(24);
        fresh.site_id = caller->site_id;
        fresh.unit_id = unit_id;
        fresh.files_sha256 = digest;
        fresh.approval_event_id = *event;
        fresh.folder_id = new_folder_locked(caller->site_id, unit_id).id;
        attempt = &(attempts_[fresh.attempt_id] = std::move(fresh));
    }
    // A continued attempt takes over the event of this request, which may differ from the one it
    // was created with.
    attempt->approval_event_id = *event;
    // Kept for drive_upload_verify, which receives just the attempt id and has no other source for
    // the expected files.
    attempt_manifests_[attempt->attempt_id] = manifest;

    Json rows = Json::array();
    const DriveFolder& folder = folders_.at(attempt->folder_id);
    for (const auto& [path, record] : manifest) {
        Json row = Json::object();
        row["path"] = path;
        // Name, size and hash must agree before a file counts as present. A file that is already
        // there gets complete set to true and no uploadUrl, so the client can skip it.
        bool on_drive = std::any_of(folder.files.begin(), folder.files.end(), [&](const DriveFile& f) {
            return f.name == path && f.size == record.size && f.sha256 == record.sha256;
        });
        row["complete"] = on_drive;
        if (!on_drive) {
            SessionState* live = nullptr;
            for (const std::string& id : session_order_) {
                SessionState& s = *sessions_.at(id);
                // A session is continued only if it is open and its total equals the listed size.
                // If several qualify, the last in session_order_ is used.
                if (s.info.attempt_id == attempt->attempt_id && s.info.path == path && !s.info.expired &&
                    !s.info.complete && s.info.total == record.size)
                    live = &s;
            }
            // Reached when no session fits, for example after the previous one expired.
            if (!live) live = &new_session_locked(*attempt, path, record.size);
            row["uploadUrl"] = live->info.url;
        }
        rows.push_back(std::move(row));
    }
    Json answer = Json::object();
    answer["attemptId"] = attempt->attempt_id;
    answer["folderId"] = attempt->folder_id;
    answer["files"] = std::move(rows);
    set_json(res, 201, answer);
}

// Compares the folder with the manifest stored by drive_uploads, then puts the recording into the
// listing. Failures of the comparison return before anything is marked verified or replaced.
void FakeService::Impl::drive_upload_verify(const Request& req, Response& res) {
    std::lock_guard lock(mutex_);
    std::optional<Caller> caller = gateway_caller_locked(*this, req, res);
    if (!caller) return;
    auto it = attempts_.find(req.matches[1].str());
    if (it == attempts_.end() || it->second.site_id != caller->site_id) return set_error(res, 404, "not_found");
    AttemptRecord& attempt = it->second;
    auto folder = folders_.find(attempt.folder_id);
    if (folder == folders_.end()) return set_error(res, 409, "upload_incomplete");
    const FileManifest& expected = attempt_manifests_[attempt.attempt_id];
    // Indexing gives an empty manifest when none was stored. Without this test the loop below
    // would have nothing to check and the attempt would pass.
    if (expected.empty()) return set_error(res, 409, "upload_incomplete");
    // Looks for the expected files and ignores extra ones in the folder. The first mismatch ends
    // the check with 409.
    for (const auto& [path, entry] : expected) {
        bool ok = std::any_of(folder->second.files.begin(), folder->second.files.end(), [&](const DriveFile& f) {
            return f.name == path && f.size == entry.size && f.sha256 == entry.sha256;
        });
        if (!ok) return set_error(res, 409, "upload_incomplete");
    }
    attempt.verified = true;
    DriveRecordingRow row = row_from_folder_locked(attempt.site_id, attempt.unit_id, attempt.folder_id,
                                                   attempt.files_sha256);
    // A verified re-upload replaces the earlier folder in the listing.
    auto old = rows_.find({attempt.site_id, attempt.unit_id});
    // The folder test matters when the same attempt is verified twice, since its own folder must
    // then stay. If the row points to folder F1 and this attempt used F2, F1 is dropped and the
    // row is replaced to point to F2.
    if (old != rows_.end() && old->second.folder_id != attempt.folder_id) drop_folder_locked(old->second.folder_id);
    rows_[{attempt.site_id, attempt.unit_id}] = row;
    Json answer = row.to_json();
    answer["attemptId"] = attempt.attempt_id;
    set_json(res, 200, answer);
}

void FakeService::Impl::drive_recordings(const Request& req, Response& res) {
    std::unique_lock lock(mutex_);
    std::optional<Caller> caller = gateway_caller_locked(*this, req, res);
    if (!caller) return;
    lock.unlock();
    std::optional<Json> body = json_object_body(req, res);
    if (!body) return;
    auto ids = body->find("unitIds");
    // An empty list is allowed and gives an empty recordings array.
    if (ids == body->end() || !ids->is_array() || ids->size() > 1000) return set_error(res, 400, "invalid_unit_ids");
    // The whole list is validated first, so one bad id refuses the request instead of giving a
    // partial answer.
    for (const Json& id : *ids)
        if (!id.is_string() || !full_match(UNIT_ID(), id.get<std::string>()))
            return set_error(res, 400, "invalid_unit_ids");
    lock.lock();
    Json rows = Json::array();
    std::set<std::string> seen;
    for (const Json& id : *ids) {
        const std::string unit = id.get<std::string>();
        // Repeats are skipped while the order of first appearance is kept, so ids A, B, A give at
        // most two rows, A then B.
        if (!seen.insert(unit).second) continue;
        // The key includes the caller's site, so a unit recorded under another site is not found.
        // Units without a verified row are left out without an error.
        auto it = rows_.find({caller->site_id, unit});
        if (it != rows_.end()) rows.push_back(it->second.to_json());
    }
    Json answer = Json::object();
    answer["recordings"] = std::move(rows);
    set_json(res, 200, answer);
}

}  // namespace kestrova::test
