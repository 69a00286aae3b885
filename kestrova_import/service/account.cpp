#include "service/account.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

#include <httplib.h>

#include "base/ascii.h"
#include "base/crypto.h"
#include "kestrova_build_settings.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/network.h"
#include "platform/private_files.h"
#include "platform/secrets.h"
#include "platform/system.h"

namespace kestrova {

namespace {

constexpr auto ACCOUNT_CONNECT_TIMEOUT = std::chrono::seconds(10);
constexpr auto ACCOUNT_READ_TIMEOUT = std::chrono::seconds(30);
constexpr auto CALLBACK_WAIT = std::chrono::milliseconds(250);

// A secret's text overwritten when the scope that used it ends, on every way out.
struct WipedOnExit {
    std::string& text;
    ~WipedOnExit() { platform::wipe(text); }
};

// One call to the service: JSON in and out, every failure to get an answer reported the same way.
http::Response send_json(http::HttpClient& session, const std::string& method, std::string url, http::Headers headers,
                         const std::optional<Json>& body, std::chrono::milliseconds connect_timeout,
                         std::chrono::milliseconds read_timeout, const CancelEvent* cancel_event = nullptr) {
    http::Request request;
    request.method = method;
    request.url = std::move(url);
    request.headers.emplace_back("Accept", "application/json");
    for (auto& header : headers) request.headers.push_back(std::move(header));
    if (body) {
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = json_text::canonical(*body);
    }
    request.connect_timeout = connect_timeout;
    request.read_timeout = read_timeout;
    request.cancel_event = cancel_event;
    // The bearer token and the sign-in's code and verifier go no further than the client.
    struct Wiped {
        http::Request& request;
        ~Wiped() {
            for (auto& header : request.headers) platform::wipe(header.second);
            platform::wipe(request.body);
        }
    } wiped{request};
    try {
        return session.send(request);
    } catch (const ImportCancelled&) {
        throw;
    } catch (const http::HttpError&) {
        throw ImportFailure(AccountFailure::no_connection);
    }
}

// A non-empty answer body must be a JSON object; an empty one counts as {}.
Json answer_object(const std::string& body) {
    if (body.empty()) return Json::object();
    Json value;
    try {
        value = json_text::parse(body);
    } catch (const std::exception&) {
        throw ImportFailure(AccountFailure::bad_answer);
    }
    if (!value.is_object()) throw ImportFailure(AccountFailure::bad_answer);
    return value;
}

std::vector<AccountSite> read_sites(const Json& answer) {
    auto it = answer.find("sites");
    if (it == answer.end() || !it->is_array() || it->empty()) throw ImportFailure(AccountFailure::no_sites);
    std::vector<AccountSite> sites;
    for (const Json& row : *it) {
        if (!row.is_object()) throw ImportFailure(AccountFailure::site_row);
        auto id = row.find("id");
        auto name = row.find("name");
        if (id == row.end() || name == row.end() || !id->is_string() || !name->is_string() ||
            id->get_ref<const std::string&>().empty() || name->get_ref<const std::string&>().empty())
            throw ImportFailure(AccountFailure::site_row);
        sites.push_back({id->get<std::string>(), name->get<std::string>()});
    }
    return sites;
}

std::optional<std::string> read_phone_last4(const Json& answer) {
    auto it = answer.find("phoneLast4");
    if (it == answer.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// httplib hands each accepted connection to a task queue; this one gives every
// connection a thread of its own and joins them all when the server stops.
class ThreadPerConnection final : public httplib::TaskQueue {
public:
    void enqueue(std::function<void()> task) override {
        std::lock_guard lock(mutex_);
        reap_locked();
        auto& worker = workers_.emplace_back();
        worker.thread = std::thread([task = std::move(task), done = &worker.done] {
            task();
            done->store(true);
        });
    }

    void shutdown() override {
        std::lock_guard lock(mutex_);
        for (auto& worker : workers_)
            if (worker.thread.joinable()) worker.thread.join();
        workers_.clear();
    }

private:
    struct Worker {
        std::thread thread;
        std::atomic<bool> done{false};
    };
    void reap_locked() {
        for (auto it = workers_.begin(); it != workers_.end();) {
            if (it->done.load()) {
                it->thread.join();
                it = workers_.erase(it);
            } else {
                ++it;
            }
        }
    }
    std::mutex mutex_;
    std::list<Worker> workers_;  // list: a worker's flag keeps its address
};

struct Callback {
    std::string code;
    std::string state;
};

// The HTTP server of the callback, serving one request per connection. A browser may hold
// pre-connected sockets open without sending anything, and the library would wait out its
// time-outs on each before it can stop; so the server keeps its connections and, when it
// closes, shuts those down whose request has not reached a handler yet. A request being
// answered is left to finish: that may be the browser's callback page.
//
// cpp-httplib (0.11, Debian 12's) has no public way to do this: the only hook per accepted
// connection is the virtual step that serves it (process_and_close_socket), the task queue
// receives an opaque task, socket options apply to the listening socket alone, and stop()
// waits for every connection's read time-out. So the server takes that step over and serves
// the connection with the library's own stream and time-outs (detail::process_client_socket,
// detail::close_socket) rather than a request reader of its own.
class LoopbackServer final : public httplib::Server {
public:
    // Marks the connection of the request being handled on this thread as busy; called by
    // the pre-routing handler, which runs first for every request.
    void request_arrived() {
        std::lock_guard lock(mutex_);
        if (current_) current_->busy = true;
    }

    // Shuts the idle connections down and refuses later ones; then stop() ends at once.
    void close_idle_connections() {
        std::lock_guard lock(mutex_);
        closing_ = true;
        for (Connection& connection : connections_)
            if (!connection.busy) platform::shutdown_socket(static_cast<std::intptr_t>(connection.socket));
    }

private:
    struct Connection {
        socket_t socket;
        bool busy = false;
    };

    bool process_and_close_socket(socket_t socket) override {
        std::list<Connection>::iterator connection;
        bool served = false;
        {
            std::lock_guard lock(mutex_);
            served = !closing_;
            if (served) connection = connections_.insert(connections_.end(), Connection{socket});
        }
        bool ok = false;
        if (served) {
            current_ = &*connection;
            // The library's own socket stream with the server's time-outs, as its server would use.
            ok = httplib::detail::process_client_socket(
                socket, read_timeout_sec_, read_timeout_usec_, write_timeout_sec_, write_timeout_usec_,
                [this](httplib::Stream& stream) {
                    bool closed = false;
                    return process_request(stream, true, closed, nullptr);
                });
            current_ = nullptr;
            // Forgotten before the handle closes, so that a shutdown never meets a reused one.
            std::lock_guard lock(mutex_);
            connections_.erase(connection);
        }
        platform::shutdown_socket(static_cast<std::intptr_t>(socket));
        httplib::detail::close_socket(socket);
        return ok;
    }

    std::mutex mutex_;
    std::list<Connection> connections_;  // list: a connection keeps its address
    bool closing_ = false;
    // The connection this thread serves: each connection has a thread of its own.
    static thread_local Connection* current_;
};

thread_local LoopbackServer::Connection* LoopbackServer::current_ = nullptr;

// The loopback server that receives the browser's return from the sign-in page. It logs
// nothing: what reaches it carries the authorization code.
class CallbackServer {
public:
    CallbackServer() {
        server_.new_task_queue = [] { return new ThreadPerConnection(); };
        server_.set_tcp_nodelay(true);
        server_.set_read_timeout(std::chrono::seconds(1));
        server_.set_write_timeout(std::chrono::seconds(2));
        server_.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
            server_.request_arrived();
            if (request.method == "GET") return httplib::Server::HandlerResponse::Unhandled;
            response.status = 405;
            return httplib::Server::HandlerResponse::Handled;
        });
        server_.Get(R"(.*)", [this](const httplib::Request& request, httplib::Response& response) {
            handle(request, response);
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        if (port_ <= 0) throw std::system_error(std::make_error_code(std::errc::address_not_available), "bind");
        thread_ = std::thread([this] {
            server_.listen_after_bind();
            finished_.store(true);
        });
    }

    ~CallbackServer() { close(); }
    CallbackServer(const CallbackServer&) = delete;
    CallbackServer& operator=(const CallbackServer&) = delete;

    int port() const { return port_; }

    // Waits up to `timeout` for the first recorded callback.
    std::optional<Callback> wait(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        recorded_changed_.wait_for(lock, timeout, [this] { return recorded_.has_value(); });
        return recorded_;
    }

    void close() {
        if (!thread_.joinable()) return;
        // stop() only acts once the listening loop runs; repeat until the loop has ended.
        while (!finished_.load()) {
            server_.close_idle_connections();
            server_.stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        thread_.join();
    }

private:
    void handle(const httplib::Request& request, httplib::Response& response) {
        const std::string_view target = request.target;
        const std::string_view path = target.substr(0, target.find('?'));
        // Form query: blank values dropped, the first value of a repeated key counts.
        std::optional<std::string> code, state;
        bool other_key = false;
        for (const auto& [key, value] : request.params) {
            if (value.empty()) continue;
            if (key == "code") {
                if (!code) code = value;
            } else if (key == "state") {
                if (!state) state = value;
            } else {
                other_key = true;
            }
        }
        if (path != "/callback" || other_key) {
            response.status = 404;
            return;
        }
        {
            std::lock_guard lock(mutex_);
            if (!recorded_) recorded_ = Callback{code.value_or(""), state.value_or("")};
        }
        recorded_changed_.notify_all();
        response.status = 200;
        response.set_content(std::string(CALLBACK_PAGE), "text/html; charset=utf-8");
    }

    LoopbackServer server_;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> finished_{false};
    std::mutex mutex_;
    std::condition_variable recorded_changed_;
    std::optional<Callback> recorded_;
};

// The file list as the service takes it: {path, bytes, sha256}, sorted by path.
Json wire_file_list(const FileManifest& files) {
    // std::map keeps its keys in byte order, which for UTF-8 is code-point order.
    Json list = Json::array();
    for (const auto& [path, record] : files)
        list.push_back(Json{{"path", path}, {"bytes", record.size}, {"sha256", record.sha256}});
    return list;
}

}  // namespace

// ---------------------------------------------------------------- sentences

std::string sentence(AccountFailure code, const FailureDetails&) {
    switch (code) {
        case AccountFailure::no_connection: return "Kestrovaへ接続できません。インターネット接続を確認してください。";
        case AccountFailure::bad_answer:
            return "Kestrovaからの応答を読み込めませんでした。しばらくしてからやり直してください。";
        case AccountFailure::login_start: return "ログインを開始できませんでした。しばらくしてからやり直してください。";
        case AccountFailure::browser: return "ブラウザでログイン画面を開けませんでした。もう一度お試しください。";
        case AccountFailure::callback: return "ログインの応答を確認できませんでした。最初からやり直してください。";
        case AccountFailure::token_exchange: return "ログインを完了できませんでした。ブラウザからやり直してください。";
        case AccountFailure::no_sites: return "このアカウントに利用可能な事業所がありません。管理画面を確認してください。";
        case AccountFailure::site_row: return "事業所の情報を読み込めませんでした。管理者に確認してください。";
        case AccountFailure::session_check: return "ログイン状態を確認できませんでした。しばらくしてからやり直してください。";
        case AccountFailure::not_signed_in: return "Kestrovaへログインしてください。";
        case AccountFailure::token_read: return "ログイン情報を読み込めませんでした。保存先を確認してください。";
        case AccountFailure::token_invalid: return "ログイン情報を確認できませんでした。設定からもう一度ログインしてください。";
        case AccountFailure::session_expired: return "ログインの有効期限が切れました。設定からもう一度ログインしてください。";
        case AccountFailure::drive_recordings:
            return "Google Driveの録画情報を読み込めませんでした。もう一度接続してください。";
        case AccountFailure::approval_record: return "提供承認を記録できませんでした。もう一度お試しください。";
        case AccountFailure::gateway_default:
            return "Kestrovaで処理を完了できませんでした。しばらくしてからやり直してください。";
        case AccountFailure::upload_preparation:
            return "Google Driveへの保存を準備できませんでした。しばらくしてからやり直してください。";
        case AccountFailure::upload_verification:
            return "Google Drive上の保存結果を確認できませんでした。もう一度お試しください。";
        case AccountFailure::approval_create:
            return "提供承認を開始できませんでした。通信状態を確認し、もう一度お試しください。";
        case AccountFailure::agreements_not_ready:
            return "提供に必要な同意書を確認できませんでした。管理者に確認してください。";
        case AccountFailure::approval_status: return "提供承認の状態を確認できませんでした。もう一度お試しください。";
    }
    return sentence(CommonFailure::unexpected);
}

// ---------------------------------------------------------------- origin and token rules

std::string checked_api_origin(std::string_view origin) {
    while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
    if (!allowed_api_origin(origin)) throw ImportFailure(SiteFailure::origin);
    return std::string(origin);
}

AccountState::~AccountState() { platform::wipe(token); }

bool valid_session_token(std::string_view token) {
    // Only ASCII is valid, and in ASCII every character is one byte: counting bytes counts characters.
    if (token.size() < 32 || token.size() > 4096) return false;
    return std::all_of(token.begin(), token.end(),
                       [](char c) { return static_cast<unsigned char>(c) <= 127 && !ascii::is_space(c); });
}

// ---------------------------------------------------------------- SessionStore

namespace {

constexpr std::string_view TEMPORARY_PREFIX = "session-";
constexpr std::size_t TEMPORARY_RANDOM = 16;
constexpr std::string_view TEMPORARY_ALPHABET = "abcdefghijklmnopqrstuvwxyz0123456789";

// A save and the removal of leftovers in this process never meet: the removal would take a
// temporary file away before its rename. The program runs once per user, so the process is all.
std::mutex& temporaries_mutex() {
    static std::mutex mutex;
    return mutex;
}

bool temporary_name(std::string_view name) {
    if (!name.starts_with(TEMPORARY_PREFIX) || name.size() != TEMPORARY_PREFIX.size() + TEMPORARY_RANDOM) return false;
    name.remove_prefix(TEMPORARY_PREFIX.size());
    return name.find_first_not_of(TEMPORARY_ALPHABET) == std::string_view::npos;
}

fs::path token_directory(const fs::path& token_path) {
    return token_path.has_parent_path() ? token_path.parent_path() : fs::path(".");
}

// A save killed between its temporary file and the rename leaves that file, token inside.
// Only regular files with exactly the names save() gives are removed; nothing else is touched.
void remove_leftover_temporaries(const fs::path& token_path) {
    std::lock_guard lock(temporaries_mutex());
    try {
        const fs::path directory = token_directory(token_path);
        for (const platform::DirectoryEntry& entry : platform::list_directory(directory)) {
            if (entry.kind != platform::EntryKind::regular || !temporary_name(entry.name)) continue;
            std::error_code ec;
            fs::remove(directory / platform::path_from_utf8(entry.name), ec);
        }
    } catch (const std::system_error&) {
        // A folder that cannot be listed holds nothing this store can tidy.
    }
}

}  // namespace

SessionStore::SessionStore() : path_(platform::settings_directory() / "session.token") {}

SessionStore::SessionStore(fs::path path) : path_(std::move(path)) {}

std::optional<std::string> SessionStore::load() const {
    remove_leftover_temporaries(path_);
    std::error_code ec;
    if (platform::is_link(path_)) {
        fs::remove(path_, ec);  // the link itself, never its target
        return std::nullopt;
    }
    auto status = fs::symlink_status(path_, ec);
    if (ec == std::errc::no_such_file_or_directory || status.type() == fs::file_type::not_found) return std::nullopt;
    // A folder, a pipe or a device is no token file, and opening a pipe could block.
    if (ec || status.type() != fs::file_type::regular) throw ImportFailure(AccountFailure::token_read);
    // One byte past the longest valid token is enough to know it is too long. A file others
    // may read is made owner-only first; one that cannot be is not used.
    std::optional<std::string> content = platform::read_secret_file(path_, 4097, AccountFailure::token_read);
    if (content && !valid_session_token(*content)) {
        platform::wipe(*content);
        fs::remove(path_, ec);
        return std::nullopt;
    }
    return content;
}

void SessionStore::save(std::string_view token) const {
    platform::keep_secrets_out_of_dumps();
    if (!valid_session_token(token)) throw ImportFailure(AccountFailure::token_invalid);
    const fs::path directory = token_directory(path_);
    fs::create_directories(directory);
    std::lock_guard lock(temporaries_mutex());
    fs::path temporary;
    struct Cleanup {
        fs::path* path;
        ~Cleanup() {
            std::error_code ec;
            if (!path->empty()) fs::remove(*path, ec);
        }
    } cleanup{&temporary};
    platform::File file;
    for (int attempt = 0;; ++attempt) {
        fs::path candidate =
            directory / (std::string(TEMPORARY_PREFIX) + crypto::random_string(TEMPORARY_RANDOM, TEMPORARY_ALPHABET));
        try {
            file = platform::File::create_exclusive_private(candidate);
            temporary = candidate;
            break;
        } catch (const std::system_error& e) {
            if (e.code() != std::errc::file_exists || attempt >= 4) throw;
        }
    }
    file.write_all(token);
    file.sync();
    file.close();
    platform::atomic_replace(temporary, path_);
    temporary.clear();
}

void SessionStore::clear() const {
    std::error_code ec;
    fs::remove(path_, ec);
    remove_leftover_temporaries(path_);
    if (ec && ec != std::errc::no_such_file_or_directory) throw std::system_error(ec, "remove session token");
}

// ---------------------------------------------------------------- KestrovaAccount

KestrovaAccount::KestrovaAccount(std::optional<std::string> api_origin, std::shared_ptr<http::HttpClient> session,
                                 std::optional<SessionStore> store)
    : store_(store ? std::move(*store) : SessionStore()) {
    std::string origin = api_origin.value_or("");
    if (origin.empty()) origin = platform::environment("KESTROVA_API_ORIGIN");
    if (origin.empty()) origin = std::string(DEFAULT_API_ORIGIN);
    api_origin_ = checked_api_origin(origin);
    if (!session) {
        http::ClientOptions options;
        options.ca_bundle = http::default_ca_bundle();
        session = std::make_shared<http::CurlHttpClient>(std::move(options));
    }
    session_ = std::move(session);
}

KestrovaAccount::Answer KestrovaAccount::request_(const std::string& method, const std::string& path,
                                                  const std::optional<std::string>& token,
                                                  const std::optional<Json>& body) const {
    http::Headers headers;
    if (token) headers.emplace_back("Authorization", "Bearer " + *token);
    http::Response response = send_json(*session_, method, api_origin_ + path, std::move(headers), body,
                                        ACCOUNT_CONNECT_TIMEOUT, ACCOUNT_READ_TIMEOUT);
    // The token exchange answers with the session token.
    WipedOnExit wiped{response.body};
    return {response.status, answer_object(response.body)};
}

std::optional<AccountState> KestrovaAccount::current() {
    std::optional<std::string> token = store_.load();
    if (!token) return std::nullopt;
    WipedOnExit wiped{*token};
    Answer answer = request_("GET", "/api/v1/desktop-auth/session", token, std::nullopt);
    if (answer.status == 401) {
        try {
            store_.clear();
        } catch (const std::system_error&) {
            // The refused token stays where it is; the next check meets the same answer.
            throw ImportFailure(AccountFailure::session_check);
        }
        return std::nullopt;
    }
    if (answer.status != 200) throw ImportFailure(AccountFailure::session_check);
    return AccountState{*token, read_sites(answer.body), read_phone_last4(answer.body)};
}

AccountState KestrovaAccount::login(const OpenBrowser& open_browser, const CancelEvent* cancel_event) {
    CancelEvent own_cancel;
    const CancelEvent* cancel = cancel_event ? cancel_event : &own_cancel;

    platform::keep_secrets_out_of_dumps();
    std::string verifier = crypto::base64url(crypto::random_bytes(64));
    WipedOnExit wiped_verifier{verifier};
    const std::string challenge = crypto::base64url(crypto::sha256(verifier));
    const std::string client_state = crypto::base64url(crypto::random_bytes(32));

    std::optional<Callback> callback;
    {
        std::optional<CallbackServer> bound;
        try {
            bound.emplace();
        } catch (const std::system_error&) {
            throw ImportFailure(AccountFailure::login_start);
        }
        CallbackServer& server = *bound;
        const std::string redirect_uri = "http://127.0.0.1:" + std::to_string(server.port()) + "/callback";

        Answer start = request_("POST", "/api/v1/desktop-auth/start", std::nullopt,
                                Json{{"redirectUri", redirect_uri}, {"codeChallenge", challenge},
                                     {"clientState", client_state}});
        auto url = start.body.find("authorizationUrl");
        if (start.status != 201 || url == start.body.end() || !url->is_string()) throw ImportFailure(AccountFailure::login_start);
        if (!open_browser || !open_browser(url->get<std::string>())) throw ImportFailure(AccountFailure::browser);

        while (!callback) {
            check_cancelled(cancel);
            callback = server.wait(CALLBACK_WAIT);
        }
        // The server is closed here, as on every other way out of this block.
    }
    WipedOnExit wiped_code{callback->code};
    if (callback->code.empty() || !crypto::constant_time_equal(callback->state, client_state))
        throw ImportFailure(AccountFailure::callback);

    Answer exchange = request_("POST", "/api/v1/desktop-auth/token", std::nullopt,
                               Json{{"code", callback->code}, {"codeVerifier", verifier}});
    auto token = exchange.body.find("sessionToken");
    struct WipedToken {
        Json& answer;
        ~WipedToken() {
            auto found = answer.find("sessionToken");
            if (found != answer.end() && found->is_string()) platform::wipe(found->get_ref<std::string&>());
        }
    } wiped_token{exchange.body};
    // Short is counted in characters; what else makes a token invalid is for save() to refuse.
    if (exchange.status != 200 || token == exchange.body.end() || !token->is_string() ||
        json_text::code_points(token->get_ref<const std::string&>()) < 32)
        throw ImportFailure(AccountFailure::token_exchange);
    std::vector<AccountSite> sites = read_sites(exchange.body);
    try {
        store_.save(token->get_ref<const std::string&>());
    } catch (const std::system_error&) {
        // Without a stored token the sign-in did not happen: the session is unusable later.
        throw ImportFailure(AccountFailure::token_exchange);
    }
    return AccountState{token->get<std::string>(), std::move(sites), read_phone_last4(exchange.body)};
}

void KestrovaAccount::logout() {
    std::optional<std::string> token;
    struct Wiped {
        std::optional<std::string>& token;
        ~Wiped() {
            if (token) platform::wipe(*token);
        }
    } wiped{token};
    try {
        token = store_.load();
        if (token) request_("DELETE", "/api/v1/desktop-auth/session", token, std::nullopt);
    } catch (...) {
        store_.clear();
        throw;
    }
    store_.clear();
}

KestrovaGateway KestrovaAccount::gateway(const SiteProfile& profile) const {
    std::optional<std::string> token = store_.load();
    if (!token) throw ImportFailure(AccountFailure::not_signed_in);
    return KestrovaGateway(*this, std::move(*token), profile.site_id);
}

void KestrovaAccount::close() { session_->close(); }

// ---------------------------------------------------------------- KestrovaGateway

KestrovaGateway::KestrovaGateway(const KestrovaAccount& account, std::string token, std::string site_id)
    : api_origin_(account.api_origin()),
      session_(account.session()),
      token_(std::move(token)),
      site_id_(std::move(site_id)) {}

KestrovaGateway::~KestrovaGateway() { platform::wipe(token_); }

Json KestrovaGateway::request_(const std::string& method, const std::string& path, const std::optional<Json>& body,
                               const Endpoint& endpoint) const {
    http::Headers headers{{"Authorization", "Bearer " + token_}, {"X-Kestrova-Site-Id", site_id_}};
    http::Response response = send_json(*session_, method, api_origin_ + path, std::move(headers), body,
                                        endpoint.connect_timeout, endpoint.read_timeout, cancel_event_);
    Json answer = answer_object(response.body);
    if (response.status == 401) throw ImportFailure(AccountFailure::session_expired);
    if (response.status < 200 || response.status > 299) {
        auto code = answer.find("code");
        if (code != answer.end() && code->is_string())
            for (const auto& [known, failure] : endpoint.codes)
                if (code->get_ref<const std::string&>() == known) throw ImportFailure(failure);
        throw ImportFailure(endpoint.failure);
    }
    return answer;
}

Json KestrovaGateway::current_recordings(std::vector<std::string> unit_ids) const {
    std::sort(unit_ids.begin(), unit_ids.end());
    Endpoint endpoint{std::chrono::seconds(3), std::chrono::seconds(10), AccountFailure::drive_recordings, {}};
    Json answer = request_("POST", "/api/v1/drive-recordings", Json{{"unitIds", unit_ids}}, endpoint);
    auto recordings = answer.find("recordings");
    if (recordings == answer.end() || !recordings->is_array()) throw ImportFailure(AccountFailure::drive_recordings);
    return *recordings;
}

Json KestrovaGateway::prepare_upload(std::string_view unit_id, std::string_view files_sha256, const FileManifest& files,
                                     std::string_view approval_event_id) const {
    Endpoint endpoint;
    endpoint.failure = AccountFailure::upload_preparation;
    return request_("POST", "/api/v1/drive-uploads",
                    Json{{"unitId", unit_id},
                         {"filesSha256", files_sha256},
                         {"approvalEventId", approval_event_id},
                         {"files", wire_file_list(files)}},
                    endpoint);
}

Json KestrovaGateway::verify_upload(std::string_view attempt_id) const {
    Endpoint endpoint;
    endpoint.failure = AccountFailure::upload_verification;
    return request_("POST", "/api/v1/drive-uploads/" + http::encode_path_segment(attempt_id) + "/verify",
                    std::nullopt, endpoint);
}

Json KestrovaGateway::create_approval(std::string_view unit_id, std::string_view files_sha256,
                                      const FileManifest& files) const {
    Endpoint endpoint;
    endpoint.failure = AccountFailure::approval_create;
    endpoint.codes = {{"agreements_not_ready", AccountFailure::agreements_not_ready}};
    return request_("POST", "/api/v1/approval-requests",
                    Json{{"unitId", unit_id}, {"filesSha256", files_sha256}, {"files", wire_file_list(files)}},
                    endpoint);
}

Json KestrovaGateway::approval_status(std::string_view approval_id) const {
    Endpoint endpoint;
    endpoint.failure = AccountFailure::approval_status;
    return request_("GET", "/api/v1/approval-requests/" + http::encode_path_segment(approval_id), std::nullopt,
                    endpoint);
}

Json KestrovaGateway::complete_approval(std::string_view approval_id) const {
    Endpoint endpoint;
    endpoint.failure = AccountFailure::approval_record;
    return request_("POST",
                    "/api/v1/approval-requests/" + http::encode_path_segment(approval_id) + "/desktop-complete",
                    std::nullopt, endpoint);
}

}  // namespace kestrova
