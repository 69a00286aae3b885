// The sign-in family: the browser sign-in with its SMS-code page, the token exchange with
// its proof key, the desktop session; and the accounts and tokens behind them.

#include <algorithm>
#include <cctype>
#include <regex>

#include "base/crypto.h"
#include "fake_service_impl.h"

namespace kestrova::test {
namespace {

using httplib::Request;
using httplib::Response;

// Serves a browser sign-in that ends in a bearer token. auth_start records an AuthRequest, the
// login page turns it into a one-use AuthCode once an account is settled, and auth_token trades
// that code and the matching verifier for a SessionToken, which the session handlers read or end.
// The code challenge travels from request to code, so the exchange can be tied to the program that
// began it. Requests, codes, tokens and accounts are shared under mutex_; methods ending in
// _locked take no lock and expect the caller to hold it. Requests and codes each get
// AUTH_LIFETIME, counted from their own creation.
constexpr auto AUTH_LIFETIME = std::chrono::minutes(10);
// Counted per request, not per phone number: four wrong codes show the form again, the fifth
// closes the request.
constexpr int WRONG_CODE_LIMIT = 5;

// Lets a number typed with separators match the stored digits: "090-1234-5678" becomes
// "09012345678". The cast matters because isdigit is undefined for a negative char, which UTF-8
// bytes can be.
std::string digits_of(std::string_view text) {
    std::string out;
    for (char c : text)
        if (std::isdigit(static_cast<unsigned char>(c))) out += c;
    return out;
}

// Only the title is escaped here. The content goes in as markup, so callers must escape whatever
// request data they put into it.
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

void set_page(Response& res, int status, std::string_view title, std::string_view content) {
    res.status = status;
    // The forms carry the request id and the phone number, so a browser must not keep a copy.
    res.set_header("Cache-Control", "no-store");
    res.set_content(page(title, content), "text/html; charset=utf-8");
}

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

// Hidden fields bring the request id and the phone number back with the code, because the
// AuthRequest does not remember which number was entered. The presence of the code field is what
// tells login_page_post that this is the second step.
std::string code_form(const std::string& request_id, const std::string& phone, std::string_view message) {
    std::string html;
    if (!message.empty()) html += "<p class=error>" + html_escape(message) + "</p>\n";
    // Shows "5678" for "09012345678"; the size check keeps the subtraction from wrapping below
    // zero.
    std::string tail = phone.size() >= 4 ? phone.substr(phone.size() - 4) : phone;
    html += "<p>末尾" + html_escape(tail) + "の電話番号にSMSで確認コードを送りました。</p>\n"
            "<form method=post action=\"/desktop-login\">\n"
            "<input type=hidden name=request value=\"" + html_escape(request_id) + "\">\n"
            "<input type=hidden name=phone value=\"" + html_escape(phone) + "\">\n"
            "<label>確認コード<input name=code inputmode=numeric autocomplete=one-time-code required></label>\n"
            "<button type=submit>ログイン</button>\n</form>";
    return html;
}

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

Json session_answer(const FakeAccount& account) {
    Json answer = Json::object();
    answer["sites"] = site_list(account);
    // phone_digits must hold at least four characters when send_phone_last4 is set, since size() -
    // 4 is unsigned. The member is left out altogether, not sent empty, when the flag is off.
    if (account.send_phone_last4) answer["phoneLast4"] = account.phone_digits.substr(account.phone_digits.size() - 4);
    return answer;
}

// Accepts only a loopback address with an explicit port and the exact path /callback. As no query
// can be present, login_redirect_locked may append "?code=" directly.
bool valid_redirect_uri(const std::string& uri) {
    static const std::regex pattern(R"(http://(?:127\.0\.0\.1|localhost|\[::1\]):([1-9][0-9]{0,4})/callback)");
    std::smatch m;
    if (!std::regex_match(uri, m, pattern)) return false;
    // The pattern admits up to five digits, so stoi cannot overflow, but 65536 to 99999 still
    // match it and are refused here.
    return std::stoi(m[1].str()) <= 65535;
}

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

// Computes the challenge that belongs to a verifier. The hash arrives as hex text, but the
// challenge encodes the raw bytes, so each pair of digits is first turned into one byte: "ff"
// becomes 255. The resulting 32 bytes take 43 characters in unpadded base64url, the length
// auth_start demands.
std::string s256(const std::string& verifier) {
    std::string digest = crypto::sha256_hex(verifier);
    std::string raw;
    for (std::size_t i = 0; i + 1 < digest.size(); i += 2)
        raw += static_cast<char>(std::stoi(digest.substr(i, 2), nullptr, 16));
    return crypto::base64url(raw);
}

}  // namespace

// ---------------------------------------------------------------- account lookup

const FakeAccount* FakeService::Impl::account_locked(std::string_view phone_digits) const {
    for (const FakeAccount& account : accounts_)
        if (account.phone_digits == phone_digits) return &account;
    return nullptr;
}

// If several accounts have the flag, the first one in accounts_ wins.
const FakeAccount* FakeService::Impl::auto_redirect_account_locked() const {
    for (const FakeAccount& account : accounts_)
        if (account.auto_redirect) return &account;
    return nullptr;
}

// Resolves the token to an account, or gives null for a missing, repeated or differently formed
// header, an unknown token, an ended session, or a number without an account. The "Bearer " prefix
// is matched case-sensitively and is 7 characters long, hence substr(7).
const FakeAccount* FakeService::Impl::bearer_account_locked(const Request& req) const {
    if (req.get_header_value_count("Authorization") != 1) return nullptr;
    const std::string header = req.get_header_value("Authorization");
    if (header.rfind("Bearer ", 0) != 0) return nullptr;
    auto it = tokens_.find(header.substr(7));
    if (it == tokens_.end() || it->second.ended) return nullptr;
    return account_locked(it->second.phone_digits);
}

// ---------------------------------------------------------------- sign-in

void FakeService::Impl::auth_start(const Request& req, Response& res) {
    std::optional<Json> body = json_object_body(req, res);
    if (!body) return;
    const std::string* redirect_uri = string_member(*body, "redirectUri");
    const std::string* challenge = string_member(*body, "codeChallenge");
    const std::string* state = string_member(*body, "clientState");
    if (!redirect_uri || !valid_redirect_uri(*redirect_uri)) return set_error(res, 400, "invalid_redirect_uri");
    // A SHA-256 value always has this length in base64url, so a challenge of another size could
    // never match in auth_token.
    if (!challenge || challenge->size() != 43 || !base64url_text(*challenge))
        return set_error(res, 400, "invalid_code_challenge");
    // Allows 1 to 512 visible ASCII characters, 0x21 to 0x7e. Spaces, control characters and UTF-8
    // bytes fail, whether char is signed or not.
    if (!state || state->empty() || state->size() > 512 ||
        !std::all_of(state->begin(), state->end(), [](char c) { return c > 0x20 && c < 0x7f; }))
        return set_error(res, 400, "invalid_client_state");
    std::lock_guard lock(mutex_);
    AuthRequest request;
    request.id = random_token(32);
    request.redirect_uri = *redirect_uri;
    request.code_challenge = *challenge;
    request.client_state = *state;
    request.created = Clock::now();
    Json answer = Json::object();
    answer["authorizationUrl"] = origin_ + "/desktop-login?request=" + request.id;
    // The ten minutes are sent as 600 seconds.
    answer["expiresIn"] = std::chrono::duration_cast<std::chrono::seconds>(AUTH_LIFETIME).count();
    // The answer has already taken the id it needs. std::move is only a cast, so request.id is
    // still intact when it is used as the key.
    auth_requests_[request.id] = std::move(request);
    set_json(res, 201, answer);
}

// Closes the request and issues its code in one step under the caller's lock, so one request
// yields at most one code. The challenge is copied into the code because auth_token never looks at
// the request again. The client state is returned with the code so that the application can match
// the answer to its own attempt.
std::string FakeService::Impl::login_redirect_locked(AuthRequest& request, const FakeAccount& account) {
    request.finished = true;
    std::string code = random_token(43);
    // The last two values mean not yet used and no session token yet; auth_token fills them in.
    auth_codes_[code] = AuthCode{account.phone_digits, request.code_challenge, Clock::now(), false, {}};
    return request.redirect_uri + "?code=" + url_encode(code) + "&state=" + url_encode(request.client_state);
}

void FakeService::Impl::login_page_get(const Request& req, Response& res) {
    std::string id = req.get_param_value("request");
    std::lock_guard lock(mutex_);
    auto it = auth_requests_.find(id);
    // Unknown, finished and expired requests get the same page. A request exactly ten minutes old
    // still passes, as the comparison is strict.
    if (it == auth_requests_.end() || it->second.finished || Clock::now() - it->second.created > AUTH_LIFETIME)
        return set_page(res, 404, "ログイン", EXPIRED_PAGE);
    // With such an account the browser goes straight back to the application: no form is shown and
    // no SMS code is checked. This GET then finishes the request, so loading the same address
    // again gives the expired page.
    if (const FakeAccount* account = auto_redirect_account_locked()) {
        res.set_header("Cache-Control", "no-store");
        res.set_redirect(login_redirect_locked(it->second, *account), 302);
        return;
    }
    set_page(res, 200, "ログイン", phone_form(id, {}));
}

void FakeService::Impl::login_page_post(const Request& req, Response& res) {
    std::map<std::string, std::string> form = parse_form(req.body);
    // operator[] turns an absent field into an empty string, which the checks below refuse. The
    // code field is looked up with find instead, because its absence means the first step and not
    // a wrong code.
    const std::string id = form["request"];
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
    // An unknown number takes the same path as a wrong code and also uses up an attempt.
    const FakeAccount* account = account_locked(phone);
    if (account && crypto::constant_time_equal(code->second, account->sms_code)) {
        res.set_header("Cache-Control", "no-store");
        res.set_redirect(login_redirect_locked(request, *account), 302);
        return;
    }
    if (++request.wrong_codes >= WRONG_CODE_LIMIT) {
        // Once finished, the request refuses even the right code, and the user must start again
        // from the application.
        request.finished = true;
        return set_page(res, 403, "ログイン",
                        "<p class=error>確認コードの入力回数が上限に達しました。アプリからもう一度ログインしてください。</p>");
    }
    set_page(res, 200, "確認コード", code_form(id, phone, "確認コードが正しくありません。"));
}

// Exchanges a code for a session token. A body lacking either member is refused before the lookup
// and does not spend the code; after that, each failure gives the same invalid_grant, so the
// caller cannot tell which check failed.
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
    if (Clock::now() - grant.created > AUTH_LIFETIME) return set_error(res, 400, "invalid_grant");
    // The verifier is hashed and compared with the challenge sent at the start, so knowing the
    // code alone is not enough to get a token.
    if (!valid_verifier(*verifier) || !crypto::constant_time_equal(s256(*verifier), grant.code_challenge))
        return set_error(res, 400, "invalid_grant");
    const FakeAccount* account = account_locked(grant.phone_digits);
    if (!account) return set_error(res, 400, "invalid_grant");
    std::string token = "kst_" + random_token(48);
    tokens_[token] = SessionToken{account->phone_digits, false};
    // Remembered so that a second use of this code can end the session it gave.
    grant.token = token;
    Json answer = Json::object();
    answer["sessionToken"] = token;
    // Kept in a named variable because items() refers to the object throughout the loop. The sites
    // and the optional phoneLast4 thus land beside sessionToken at the top level.
    Json session = session_answer(*account);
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
    // The lookup above has proved that there is one header with the prefix and a known token, so
    // operator[] finds an entry and does not create one. The entry stays, marked as ended.
    tokens_[req.get_header_value("Authorization").substr(7)].ended = true;
    set_json(res, 200, Json::object());
}

// ---------------------------------------------------------------- accounts and tokens

void FakeService::add_account(FakeAccount account) {
    std::lock_guard lock(impl_->mutex_);
    // Must come before the account is moved away. emplace keeps settings already stored under the
    // same site id, so a later account that shares a site does not reset them.
    for (const FakeSite& site : account.sites) impl_->site_settings_.emplace(site.id, site.settings);
    impl_->accounts_.push_back(std::move(account));
}

// A number without an account changes nothing and raises no error.
void FakeService::set_auto_redirect(std::string_view phone_digits, bool on) {
    std::lock_guard lock(impl_->mutex_);
    for (FakeAccount& account : impl_->accounts_)
        if (account.phone_digits == phone_digits) account.auto_redirect = on;
}

std::vector<std::string> FakeService::active_sessions() const {
    std::lock_guard lock(impl_->mutex_);
    std::vector<std::string> out;
    for (const auto& [token, session] : impl_->tokens_)
        if (!session.ended) out.push_back(token);
    return out;
}

// Gives a test a session without the browser steps. The token has the same form as one from
// auth_token, but no code is linked to it, so only end_session or a session delete ends it here.
std::string FakeService::issue_session_token(std::string_view phone_digits) {
    std::lock_guard lock(impl_->mutex_);
    if (!impl_->account_locked(phone_digits)) throw std::invalid_argument("unknown account");
    std::string token = "kst_" + random_token(48);
    impl_->tokens_[token] = SessionToken{std::string(phone_digits), false};
    return token;
}

void FakeService::end_session(std::string_view token) {
    std::lock_guard lock(impl_->mutex_);
    // Uses find so that an unknown token is ignored and not added; ending a session twice is
    // harmless.
    auto it = impl_->tokens_.find(std::string(token));
    if (it != impl_->tokens_.end()) it->second.ended = true;
}

}  // namespace kestrova::test
