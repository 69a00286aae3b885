#include "fake_service.h"

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <stdexcept>

#include <pthread.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include "core/recording.h"
#include "fake_service_impl.h"
#include "platform.h"

namespace kestrova::test {

// ---------------------------------------------------------------- small helpers

std::string random_token(std::size_t length) {
    return platform::random_string(length, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-");
}

std::string html_escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string form_decode(std::string_view text) {
    std::string out;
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

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

std::map<std::string, std::string> parse_form(std::string_view text) {
    std::map<std::string, std::string> out;
    while (!text.empty()) {
        std::size_t amp = text.find('&');
        std::string_view pair = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
        if (pair.empty()) continue;
        std::size_t eq = pair.find('=');
        std::string key = form_decode(pair.substr(0, eq));
        std::string value = eq == std::string_view::npos ? std::string{} : form_decode(pair.substr(eq + 1));
        out.emplace(std::move(key), std::move(value));
    }
    return out;
}

std::vector<std::string> query_values(std::string_view target, std::string_view key) {
    std::vector<std::string> out;
    std::size_t question = target.find('?');
    if (question == std::string_view::npos) return out;
    std::string_view text = target.substr(question + 1);
    text = text.substr(0, text.find('#'));
    while (!text.empty()) {
        std::size_t amp = text.find('&');
        std::string_view pair = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
        std::size_t eq = pair.find('=');
        if (eq == std::string_view::npos) continue;
        std::string value = form_decode(pair.substr(eq + 1));
        if (form_decode(pair.substr(0, eq)) == key && !value.empty()) out.push_back(std::move(value));
    }
    return out;
}

std::string url_encode(std::string_view text) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

bool has_body(const httplib::Request& req) {
    if (lower(req.get_header_value("Transfer-Encoding")).find("chunked") != std::string::npos) return true;
    const std::string length = req.get_header_value("Content-Length");
    return !length.empty() && length.find_first_not_of('0') != std::string::npos;
}

bool read_small_body(const httplib::Request& req, const httplib::ContentReader& reader, std::string& body) {
    body.clear();
    if (!has_body(req)) return true;
    bool too_large = false;
    reader([&](const char* data, std::size_t size) {
        if (body.size() + size > 1024 * 1024) {
            too_large = true;
            return false;
        }
        body.append(data, size);
        return true;
    });
    return !too_large;
}

void set_json(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

void apply_rewrite(const Fault& fault, httplib::Response& res, const std::string& content_type) {
    if (!fault.rewrite_answer) return;
    Json answer = Json::object();
    try {
        if (!res.body.empty()) answer = json_text::parse(res.body);
    } catch (const std::exception&) {
    }
    int status = res.status;
    fault.rewrite_answer(answer, status);
    res.status = status;
    res.set_content(answer.dump(), content_type);
}

void set_error(httplib::Response& res, int status, std::string_view code) {
    Json body = Json::object();
    body["code"] = std::string(code);
    set_json(res, status, body);
}

void block_sigpipe() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// ---------------------------------------------------------------- SHA-256 context

HashContext::HashContext() : ctx(EVP_MD_CTX_new()) {
    if (!ctx) throw std::runtime_error("EVP_MD_CTX_new");
    reset();
}

HashContext::~HashContext() { EVP_MD_CTX_free(ctx); }

void HashContext::reset() {
    if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) throw std::runtime_error("EVP_DigestInit_ex");
}

void HashContext::copy_from(const HashContext& other) {
    if (EVP_MD_CTX_copy_ex(ctx, other.ctx) != 1) throw std::runtime_error("EVP_MD_CTX_copy_ex");
}

void HashContext::update(const char* data, std::size_t size) {
    if (EVP_DigestUpdate(ctx, data, size) != 1) throw std::runtime_error("EVP_DigestUpdate");
}

std::string HashContext::hex_digest() const {
    HashContext copy;
    copy.copy_from(*this);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(copy.ctx, digest, &size) != 1) throw std::runtime_error("EVP_DigestFinal_ex");
    return platform::hex(std::string_view(reinterpret_cast<const char*>(digest), size));
}

// ---------------------------------------------------------------- options

namespace {

template <class T>
T get_or(const Json& object, const char* key, T fallback) {
    auto it = object.find(key);
    if (it == object.end()) return fallback;
    try {
        return it->get<T>();
    } catch (const std::exception&) {
        throw std::invalid_argument(std::string("configuration: bad value for ") + key);
    }
}

std::string required_string(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string() || it->get<std::string>().empty())
        throw std::invalid_argument(std::string("configuration: missing ") + key);
    return it->get<std::string>();
}

}  // namespace

FakeServiceOptions options_from_json(const Json& config) {
    if (!config.is_object()) throw std::invalid_argument("configuration: not a JSON object");
    FakeServiceOptions options;
    options.service_port = get_or<int>(config, "service_port", 0);
    options.drive_port = get_or<int>(config, "drive_port", 0);
    options.state_dir = get_or<std::string>(config, "state_dir", "");
    options.drive_complete_status = get_or<int>(config, "drive_complete_status", 200);
    if (options.drive_complete_status != 200 && options.drive_complete_status != 201)
        throw std::invalid_argument("configuration: drive_complete_status must be 200 or 201");
    auto accounts = config.find("accounts");
    if (accounts != config.end()) {
        if (!accounts->is_array()) throw std::invalid_argument("configuration: accounts must be an array");
        for (const Json& a : *accounts) {
            if (!a.is_object()) throw std::invalid_argument("configuration: an account must be an object");
            FakeAccount account;
            for (char c : required_string(a, "phone"))
                if (std::isdigit(static_cast<unsigned char>(c))) account.phone_digits += c;
            if (account.phone_digits.size() < 4) throw std::invalid_argument("configuration: phone too short");
            account.sms_code = get_or<std::string>(a, "sms_code", account.sms_code);
            account.auto_redirect = get_or<bool>(a, "auto_redirect", false);
            account.send_phone_last4 = get_or<bool>(a, "send_phone_last4", true);
            auto sites = a.find("sites");
            if (sites != a.end()) {
                if (!sites->is_array()) throw std::invalid_argument("configuration: sites must be an array");
                for (const Json& s : *sites) {
                    if (!s.is_object()) throw std::invalid_argument("configuration: a site must be an object");
                    FakeSite site;
                    site.id = required_string(s, "id");
                    site.name = required_string(s, "name");
                    site.settings.agreements_not_ready = get_or<bool>(s, "agreements_not_ready", false);
                    site.settings.site_agreement_count = get_or<int>(s, "site_agreement_count", 1);
                    site.settings.staff_consent_count = get_or<int>(s, "staff_consent_count", 1);
                    site.settings.statement = get_or<std::string>(s, "statement", site.settings.statement);
                    account.sites.push_back(std::move(site));
                }
            }
            options.accounts.push_back(std::move(account));
        }
    }
    return options;
}

// ---------------------------------------------------------------- endpoints and faults

std::string_view to_string(Endpoint endpoint) {
    switch (endpoint) {
    case Endpoint::auth_start: return "auth_start";
    case Endpoint::auth_token: return "auth_token";
    case Endpoint::auth_session_get: return "auth_session_get";
    case Endpoint::auth_session_delete: return "auth_session_delete";
    case Endpoint::login_page: return "login_page";
    case Endpoint::drive_recordings: return "drive_recordings";
    case Endpoint::drive_uploads: return "drive_uploads";
    case Endpoint::drive_upload_verify: return "drive_upload_verify";
    case Endpoint::approval_create: return "approval_create";
    case Endpoint::approval_get: return "approval_get";
    case Endpoint::approval_complete: return "approval_complete";
    case Endpoint::drive_chunk: return "drive_chunk";
    case Endpoint::drive_query: return "drive_query";
    case Endpoint::other: return "other";
    }
    return "other";
}

Fault Fault::pass() { return Fault{}; }

Fault Fault::status_only(int status, std::string_view code) {
    Fault f;
    f.kind = Kind::reply;
    f.status = status;
    if (!code.empty()) {
        Json body = Json::object();
        body["code"] = std::string(code);
        f.body = body.dump();
    }
    return f;
}

Fault Fault::json(int status, const Json& body) {
    Fault f;
    f.kind = Kind::reply;
    f.status = status;
    f.body = body.dump();
    return f;
}

Fault Fault::raw(int status, std::string body, std::string content_type) {
    Fault f;
    f.kind = Kind::reply;
    f.status = status;
    f.body = std::move(body);
    f.content_type = std::move(content_type);
    return f;
}

Fault Fault::html_502() {
    return raw(502,
               "<!DOCTYPE html>\n<html><head><title>502 Bad Gateway</title></head>\n"
               "<body><h1>Bad Gateway</h1><p>The upstream server did not answer.</p></body></html>\n",
               "text/html; charset=utf-8");
}

Fault Fault::unauthorized() { return status_only(401, "unauthorized"); }

Fault Fault::redirect(int status, std::string location) {
    Fault f = status_only(status);
    f.headers.emplace_back("Location", std::move(location));
    return f;
}

Fault Fault::wait(std::chrono::milliseconds delay) {
    Fault f;
    f.kind = Kind::delay;
    f.delay = delay;
    return f;
}

Fault Fault::close() {
    Fault f;
    f.kind = Kind::close_connection;
    return f;
}

Fault Fault::rewrite(std::function<void(Json& answer, int& status)> change) {
    Fault f;
    f.kind = Kind::rewrite;
    f.rewrite_answer = std::move(change);
    return f;
}

Fault Fault::close_after_commit() {
    Fault f;
    f.kind = Kind::close_after_commit;
    return f;
}

Fault Fault::forget_bytes() {
    Fault f;
    f.kind = Kind::forget_bytes;
    return f;
}

Fault Fault::range_value(std::optional<std::string> range) {
    Fault f;
    f.kind = Kind::range_header;
    f.range = std::move(range);
    return f;
}

Fault Fault::range_beyond() {
    Fault f;
    f.kind = Kind::range_beyond_file;
    return f;
}

Fault Fault::expire_session() {
    Fault f;
    f.kind = Kind::expire;
    return f;
}

// ---------------------------------------------------------------- recorded requests

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    std::string wanted = lower(name);
    for (const auto& [key, value] : headers)
        if (lower(key) == wanted) return value;
    return std::nullopt;
}

std::size_t RecordedRequest::header_count(std::string_view name) const {
    std::string wanted = lower(name);
    return static_cast<std::size_t>(
        std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return lower(h.first) == wanted; }));
}

std::optional<Json> RecordedRequest::json() const {
    if (body.empty()) return std::nullopt;
    try {
        return json_text::parse(body);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

Json DriveRecordingRow::to_json() const {
    Json row = Json::object();
    row["unitId"] = unit_id;
    row["name"] = unit_id;
    row["folderId"] = folder_id;
    row["filesSha256"] = files_sha256;
    Json entries = Json::object();
    for (const auto& [path, file] : files) {
        Json entry = Json::object();
        entry["id"] = file.id;
        entry["size"] = file.size;
        entry["sha256"] = file.sha256;
        entries[path] = std::move(entry);
    }
    row["files"] = std::move(entries);
    return row;
}

// ---------------------------------------------------------------- Impl: life cycle

FakeService::Impl::Impl(FakeServiceOptions options) : options_(std::move(options)) {
    if (options_.drive_complete_status != 200 && options_.drive_complete_status != 201)
        throw std::invalid_argument("drive_complete_status must be 200 or 201");
    if (options_.state_dir.empty()) {
        std::string pattern = (fs::temp_directory_path() / "kestrova-fake-service-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary folder");
        state_dir_ = pattern;
        remove_state_dir_ = true;
    } else {
        state_dir_ = fs::absolute(options_.state_dir);
        fs::create_directories(state_dir_);
    }
    fs::create_directories(state_dir_ / "drive" / "sessions");
    fs::create_directories(state_dir_ / "drive" / "files");
    certificates_ = make_test_certificates(state_dir_, options_.certificate_hosts);
    for (const FakeAccount& account : options_.accounts) {
        accounts_.push_back(account);
        for (const FakeSite& site : account.sites) site_settings_.emplace(site.id, site.settings);
    }
    try {
        start_servers();
    } catch (...) {
        stop();
        throw;
    }
}

FakeService::Impl::~Impl() { stop(); }

void FakeService::Impl::start_servers() {
    // httplib's server sets SIGPIPE to "ignore" for the whole process, which child processes
    // of the tests would inherit; the server threads block it instead, so put it back.
    struct sigaction sigpipe_before {};
    sigaction(SIGPIPE, nullptr, &sigpipe_before);
    if (options_.service_tls)
        service_ = std::make_unique<httplib::SSLServer>(certificates_.server_cert.c_str(), certificates_.server_key.c_str());
    else
        service_ = std::make_unique<httplib::Server>();
    drive_ = std::make_unique<httplib::SSLServer>(certificates_.server_cert.c_str(), certificates_.server_key.c_str());
    sigaction(SIGPIPE, &sigpipe_before, nullptr);
    if (!service_->is_valid() || !drive_->is_valid()) throw std::runtime_error("cannot set up the servers");
    const int threads = std::max(2, options_.threads);
    for (httplib::Server* server : {static_cast<httplib::Server*>(service_.get()),
                                    static_cast<httplib::Server*>(drive_.get())}) {
        server->new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<std::size_t>(threads)); };
        server->set_keep_alive_timeout(static_cast<time_t>(options_.keep_alive_timeout.count()));
        server->set_keep_alive_max_count(1000);
        server->set_read_timeout(10, 0);
        server->set_write_timeout(10, 0);
    }
    service_->set_payload_max_length(1024 * 1024);
    drive_->set_payload_max_length(64 * 1024 * 1024);
    register_service_routes();
    register_drive_routes();

    auto bind = [](httplib::Server& server, int port) {
        if (port == 0) return server.bind_to_any_port("127.0.0.1");
        return server.bind_to_port("127.0.0.1", port) ? port : -1;
    };
    service_port_ = bind(*service_, options_.service_port);
    if (service_port_ <= 0) throw std::runtime_error("cannot listen for the service on 127.0.0.1");
    drive_port_ = bind(*drive_, options_.drive_port);
    if (drive_port_ <= 0) throw std::runtime_error("cannot listen for Drive on 127.0.0.1");
    origin_ = (options_.service_tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(service_port_);
    drive_host_ = "127.0.0.1:" + std::to_string(drive_port_);

    service_thread_ = std::thread([this] {
        block_sigpipe();
        service_->listen_after_bind();
    });
    drive_thread_ = std::thread([this] {
        block_sigpipe();
        drive_->listen_after_bind();
    });
    // stop() only reaches a server that has entered its accept loop.
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!(service_->is_running() && drive_->is_running())) {
        if (Clock::now() > deadline) throw std::runtime_error("the servers did not start");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void FakeService::Impl::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        stopped_ = true;
        stopping_ = true;
    }
    stop_changed_.notify_all();
    {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(browsers_mutex_);
            threads.swap(browser_threads_);
        }
        for (auto& t : threads)
            if (t.joinable()) t.join();
    }
    if (service_) service_->stop();
    if (drive_) drive_->stop();
    if (service_thread_.joinable()) service_thread_.join();
    if (drive_thread_.joinable()) drive_thread_.join();
    if (remove_state_dir_) {
        std::error_code ec;
        fs::remove_all(state_dir_, ec);
    }
}

void FakeService::Impl::interruptible_wait(std::chrono::milliseconds delay) {
    std::unique_lock lock(mutex_);
    stop_changed_.wait_for(lock, delay, [this] { return stopping_; });
}

void FakeService::Impl::close_connection(const httplib::Request& req) {
    int fd = -1;
    if (req.ssl) {
        fd = SSL_get_fd(req.ssl);
    } else {
        // Plain connections: find the socket by its two ports.
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
            int candidate = std::atoi(entry.path().filename().c_str());
            sockaddr_in local{}, peer{};
            socklen_t local_size = sizeof local, peer_size = sizeof peer;
            if (::getsockname(candidate, reinterpret_cast<sockaddr*>(&local), &local_size) != 0) continue;
            if (::getpeername(candidate, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) continue;
            if (local.sin_family != AF_INET || peer.sin_family != AF_INET) continue;
            if (ntohs(local.sin_port) == req.local_port && ntohs(peer.sin_port) == req.remote_port) {
                fd = candidate;
                break;
            }
        }
    }
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

// ---------------------------------------------------------------- Impl: log and faults

RecordedRequest FakeService::Impl::begin_record(const httplib::Request& req, Endpoint endpoint, bool drive) {
    RecordedRequest record;
    record.drive = drive;
    record.endpoint = endpoint;
    record.method = req.method;
    record.path = req.path;
    record.target = req.target;
    for (const auto& [name, value] : req.headers) {
        // httplib adds these itself; they were not sent by the client.
        if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
        record.headers.emplace_back(name, value);
    }
    if (!drive) record.body = req.body;
    std::lock_guard lock(mutex_);
    record.sequence = ++sequence_;
    return record;
}

void FakeService::Impl::finish_record(RecordedRequest record) {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(record));
}

std::optional<Fault> FakeService::Impl::take_fault(Endpoint endpoint) {
    std::lock_guard lock(mutex_);
    auto it = endpoint_faults_.find(endpoint);
    if (it == endpoint_faults_.end() || it->second.empty()) return std::nullopt;
    Fault fault = std::move(it->second.front());
    it->second.pop_front();
    return fault;
}

void FakeService::Impl::serve(Endpoint endpoint, const httplib::Request& req, httplib::Response& res,
                              const std::function<void(const httplib::Request&, httplib::Response&)>& handler) {
    RecordedRequest record = begin_record(req, endpoint, false);
    std::optional<Fault> fault = take_fault(endpoint);
    if (fault && fault->kind != Fault::Kind::none) record.fault = fault->kind;
    if (fault && fault->kind == Fault::Kind::delay) interruptible_wait(fault->delay);
    if (fault && fault->kind == Fault::Kind::close_connection) {
        close_connection(req);
        record.status = 0;
        finish_record(std::move(record));
        return;
    }
    if (fault && fault->kind == Fault::Kind::reply) {
        res.status = fault->status;
        if (!fault->body.empty()) res.set_content(fault->body, fault->content_type);
        for (const auto& [name, value] : fault->headers) res.set_header(name, value);
        record.status = res.status;
        finish_record(std::move(record));
        return;
    }
    try {
        handler(req, res);
    } catch (const std::exception& e) {
        set_error(res, 500, "internal_error");
    }
    if (fault && fault->kind == Fault::Kind::rewrite) apply_rewrite(*fault, res, "application/json");
    record.status = res.status;
    finish_record(std::move(record));
}

// ---------------------------------------------------------------- Impl: Drive state

std::string FakeService::Impl::new_drive_id_locked() {
    for (;;) {
        // The shape of Drive ids: letters, digits, "_" and "-", 33 characters.
        std::string id = "1" + random_token(32);
        if (!folders_.count(id) && !files_.count(id)) return id;
    }
}

DriveFolder& FakeService::Impl::new_folder_locked(const std::string& site_id, const std::string& unit_id) {
    DriveFolder folder;
    folder.id = new_drive_id_locked();
    folder.site_id = site_id;
    folder.unit_id = unit_id;
    folder_order_.push_back(folder.id);
    return folders_[folder.id] = std::move(folder);
}

std::string FakeService::Impl::session_url(const std::string& upload_id) const {
    return "https://" + drive_host_ + "/upload/drive/v3/files?uploadType=resumable&upload_id=" + upload_id;
}

SessionState& FakeService::Impl::new_session_locked(const AttemptRecord& attempt, const std::string& path,
                                                    std::uint64_t total) {
    auto state = std::make_unique<SessionState>();
    std::string upload_id;
    do {
        upload_id = "AEnB2U" + random_token(58);
    } while (sessions_.count(upload_id));
    state->info.upload_id = upload_id;
    state->info.url = session_url(upload_id);
    state->info.site_id = attempt.site_id;
    state->info.unit_id = attempt.unit_id;
    state->info.attempt_id = attempt.attempt_id;
    state->info.path = path;
    state->info.total = total;
    state->part = state_dir_ / "drive" / "sessions" / upload_id;
    auto plan = file_expiry_.find({attempt.unit_id, path});
    if (plan != file_expiry_.end()) {
        state->expire_after = plan->second;
        state->info.expired = plan->second == 0;
    }
    platform::File::create_exclusive_private(state->part).close();
    session_order_.push_back(upload_id);
    return *(sessions_[upload_id] = std::move(state));
}

void FakeService::Impl::place_file_locked(DriveFile file) {
    DriveFolder& folder = folders_.at(file.folder_id);
    auto same = std::find_if(folder.files.begin(), folder.files.end(),
                             [&](const DriveFile& f) { return f.name == file.name; });
    if (same != folder.files.end()) {
        std::error_code ec;
        if (!same->content.empty()) fs::remove(same->content, ec);
        files_.erase(same->id);
        folder.files.erase(same);
    }
    files_[file.id] = file;
    folder.files.push_back(std::move(file));
    std::sort(folder.files.begin(), folder.files.end(),
              [](const DriveFile& a, const DriveFile& b) { return a.name < b.name; });
}

void FakeService::Impl::drop_folder_locked(const std::string& folder_id) {
    auto folder = folders_.find(folder_id);
    if (folder == folders_.end()) return;
    for (const DriveFile& file : folder->second.files) {
        files_.erase(file.id);
        std::error_code ec;
        if (!file.content.empty()) fs::remove(file.content, ec);
    }
    folders_.erase(folder);
}

DriveRecordingRow FakeService::Impl::row_from_folder_locked(const std::string& site_id, const std::string& unit_id,
                                                            const std::string& folder_id,
                                                            const std::string& files_sha256) {
    DriveRecordingRow row;
    row.site_id = site_id;
    row.unit_id = unit_id;
    row.folder_id = folder_id;
    row.files_sha256 = files_sha256;
    for (const DriveFile& file : folders_.at(folder_id).files) row.files[file.name] = file;
    return row;
}

// ---------------------------------------------------------------- FakeService: forwarding

FakeService::FakeService(FakeServiceOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

FakeService::~FakeService() = default;

void FakeService::stop() { impl_->stop(); }

std::string FakeService::origin() const { return impl_->origin_; }
int FakeService::service_port() const { return impl_->service_port_; }
std::string FakeService::drive_host() const { return impl_->drive_host_; }
std::string FakeService::drive_origin() const { return "https://" + impl_->drive_host_; }
int FakeService::drive_port() const { return impl_->drive_port_; }
fs::path FakeService::ca_file() const { return impl_->certificates_.ca_file; }
fs::path FakeService::state_dir() const { return impl_->state_dir_; }

void FakeService::add_account(FakeAccount account) {
    std::lock_guard lock(impl_->mutex_);
    for (const FakeSite& site : account.sites) impl_->site_settings_.emplace(site.id, site.settings);
    impl_->accounts_.push_back(std::move(account));
}

void FakeService::set_auto_redirect(std::string_view phone_digits, bool on) {
    std::lock_guard lock(impl_->mutex_);
    for (FakeAccount& account : impl_->accounts_)
        if (account.phone_digits == phone_digits) account.auto_redirect = on;
}

void FakeService::set_site_settings(std::string_view site_id, SiteSettings settings) {
    std::lock_guard lock(impl_->mutex_);
    impl_->site_settings_[std::string(site_id)] = std::move(settings);
}

namespace {

bool drive_only(Fault::Kind kind) {
    switch (kind) {
    case Fault::Kind::close_after_commit:
    case Fault::Kind::forget_bytes:
    case Fault::Kind::range_header:
    case Fault::Kind::range_beyond_file:
    case Fault::Kind::expire: return true;
    default: return false;
    }
}

void check_drive_kind(Endpoint kind) {
    if (kind != Endpoint::drive_chunk && kind != Endpoint::drive_query)
        throw std::invalid_argument("session faults need Endpoint::drive_chunk or Endpoint::drive_query");
}

}  // namespace

void FakeService::inject(Endpoint endpoint, std::vector<Fault> sequence) {
    if (endpoint == Endpoint::other) throw std::invalid_argument("faults need a named endpoint");
    bool drive = endpoint == Endpoint::drive_chunk || endpoint == Endpoint::drive_query;
    for (const Fault& f : sequence)
        if (!drive && drive_only(f.kind)) throw std::invalid_argument("this fault applies to Drive requests only");
    std::lock_guard lock(impl_->mutex_);
    auto& queue = impl_->endpoint_faults_[endpoint];
    for (Fault& f : sequence) queue.push_back(std::move(f));
}

void FakeService::inject_upload(std::string_view unit_id, std::string_view path, Endpoint kind,
                                std::vector<Fault> sequence) {
    check_drive_kind(kind);
    std::lock_guard lock(impl_->mutex_);
    auto& queue = impl_->file_faults_[{std::string(unit_id), std::string(path)}].of(kind);
    for (Fault& f : sequence) queue.push_back(std::move(f));
}

void FakeService::inject_session(std::string_view upload_id, Endpoint kind, std::vector<Fault> sequence) {
    check_drive_kind(kind);
    std::lock_guard lock(impl_->mutex_);
    auto it = impl_->sessions_.find(std::string(upload_id));
    if (it == impl_->sessions_.end()) throw std::invalid_argument("unknown upload session");
    auto& queue = it->second->faults.of(kind);
    for (Fault& f : sequence) queue.push_back(std::move(f));
}

void FakeService::expire_after_chunks(std::string_view unit_id, std::string_view path, int chunks) {
    if (chunks < 0) throw std::invalid_argument("chunks must not be negative");
    std::lock_guard lock(impl_->mutex_);
    impl_->file_expiry_[{std::string(unit_id), std::string(path)}] = chunks;
    for (auto& [id, state] : impl_->sessions_) {
        if (state->info.unit_id != unit_id || state->info.path != path) continue;
        state->expire_after = chunks;
        if (state->info.chunks_committed >= chunks && !state->info.complete) state->info.expired = true;
    }
}

void FakeService::expire_session(std::string_view upload_id) {
    std::lock_guard lock(impl_->mutex_);
    auto it = impl_->sessions_.find(std::string(upload_id));
    if (it == impl_->sessions_.end()) throw std::invalid_argument("unknown upload session");
    it->second->info.expired = true;
}

void FakeService::clear_faults() {
    std::lock_guard lock(impl_->mutex_);
    impl_->endpoint_faults_.clear();
    impl_->file_faults_.clear();
    impl_->file_expiry_.clear();
    for (auto& [id, state] : impl_->sessions_) {
        state->faults = FaultQueues{};
        state->expire_after = -1;
    }
}

std::vector<RecordedRequest> FakeService::requests() const {
    std::vector<RecordedRequest> out;
    {
        std::lock_guard lock(impl_->mutex_);
        out = impl_->requests_;
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.sequence < b.sequence; });
    return out;
}

std::vector<RecordedRequest> FakeService::requests(Endpoint endpoint) const {
    std::vector<RecordedRequest> all = requests();
    std::vector<RecordedRequest> out;
    for (auto& r : all)
        if (r.endpoint == endpoint) out.push_back(std::move(r));
    return out;
}

void FakeService::clear_requests() {
    std::lock_guard lock(impl_->mutex_);
    impl_->requests_.clear();
}

std::vector<UploadSession> FakeService::upload_sessions() const {
    std::lock_guard lock(impl_->mutex_);
    std::vector<UploadSession> out;
    for (const std::string& id : impl_->session_order_) out.push_back(impl_->sessions_.at(id)->info);
    return out;
}

std::vector<UploadSession> FakeService::upload_sessions(std::string_view unit_id) const {
    std::vector<UploadSession> out;
    for (auto& s : upload_sessions())
        if (s.unit_id == unit_id) out.push_back(std::move(s));
    return out;
}

std::vector<DriveFolder> FakeService::drive_folders() const {
    std::lock_guard lock(impl_->mutex_);
    std::vector<DriveFolder> out;
    for (const std::string& id : impl_->folder_order_) {
        auto it = impl_->folders_.find(id);
        if (it != impl_->folders_.end()) out.push_back(it->second);
    }
    return out;
}

std::optional<DriveRecordingRow> FakeService::drive_recording(std::string_view site_id,
                                                              std::string_view unit_id) const {
    std::lock_guard lock(impl_->mutex_);
    auto it = impl_->rows_.find({std::string(site_id), std::string(unit_id)});
    if (it == impl_->rows_.end()) return std::nullopt;
    return it->second;
}

std::vector<DriveRecordingRow> FakeService::drive_recordings() const {
    std::lock_guard lock(impl_->mutex_);
    std::vector<DriveRecordingRow> out;
    for (const auto& [key, row] : impl_->rows_) out.push_back(row);
    return out;
}

std::string FakeService::drive_file_content(std::string_view file_id) const {
    fs::path content;
    {
        std::lock_guard lock(impl_->mutex_);
        auto it = impl_->files_.find(std::string(file_id));
        if (it == impl_->files_.end()) throw std::out_of_range("unknown Drive file");
        content = it->second.content;
    }
    if (content.empty()) throw std::out_of_range("this Drive file was marked without bytes");
    platform::File file = platform::File::open_read(content);
    std::string out(static_cast<std::size_t>(file.size()), '\0');
    out.resize(file.read_full(out.data(), out.size()));
    return out;
}

std::vector<ApprovalRecord> FakeService::approvals() const {
    std::lock_guard lock(impl_->mutex_);
    std::vector<ApprovalRecord> out;
    for (const auto& [id, a] : impl_->approvals_) out.push_back(a);
    return out;
}

std::vector<AttemptRecord> FakeService::attempts() const {
    std::lock_guard lock(impl_->mutex_);
    std::vector<AttemptRecord> out;
    for (const auto& [id, a] : impl_->attempts_) out.push_back(a);
    return out;
}

std::vector<std::string> FakeService::active_sessions() const {
    std::lock_guard lock(impl_->mutex_);
    std::vector<std::string> out;
    for (const auto& [token, session] : impl_->tokens_)
        if (!session.ended) out.push_back(token);
    return out;
}

// ---------------------------------------------------------------- shortcuts

std::string FakeService::issue_session_token(std::string_view phone_digits) {
    std::lock_guard lock(impl_->mutex_);
    if (!impl_->account_locked(phone_digits)) throw std::invalid_argument("unknown account");
    std::string token = "kst_" + random_token(48);
    impl_->tokens_[token] = SessionToken{std::string(phone_digits), false};
    return token;
}

void FakeService::end_session(std::string_view token) {
    std::lock_guard lock(impl_->mutex_);
    auto it = impl_->tokens_.find(std::string(token));
    if (it != impl_->tokens_.end()) it->second.ended = true;
}

std::string FakeService::approve_unit(std::string_view site_id, std::string_view unit_id,
                                      std::string_view files_sha256) {
    std::lock_guard lock(impl_->mutex_);
    ApprovalRecord approval;
    approval.approval_id = "apr_" + random_token(24);
    approval.site_id = site_id;
    approval.unit_id = unit_id;
    approval.files_sha256 = files_sha256;
    approval.files = Json::array();
    approval.complete = true;
    approval.approval_event_id = "apv_" + random_token(24);
    std::string event = approval.approval_event_id;
    impl_->approvals_[approval.approval_id] = std::move(approval);
    return event;
}

namespace {

FileManifest manifest_of(const std::map<std::string, std::pair<std::uint64_t, std::string>>& files) {
    FileManifest manifest;
    for (const auto& [path, entry] : files) manifest[path] = FileRecord{entry.first, entry.second};
    return manifest;
}

}  // namespace

DriveRecordingRow FakeService::put_on_drive(std::string_view site_id, std::string_view unit_id,
                                            const std::map<std::string, std::string>& contents) {
    std::map<std::string, std::pair<std::uint64_t, std::string>> entries;
    for (const auto& [path, bytes] : contents) entries[path] = {bytes.size(), platform::sha256_hex(bytes)};
    std::string digest = unit_files_sha256(unit_id, manifest_of(entries));
    std::lock_guard lock(impl_->mutex_);
    auto old = impl_->rows_.find({std::string(site_id), std::string(unit_id)});
    // A fresh upload replaces the folder and its ids.
    if (old != impl_->rows_.end()) impl_->drop_folder_locked(old->second.folder_id);
    DriveFolder& folder = impl_->new_folder_locked(std::string(site_id), std::string(unit_id));
    std::string folder_id = folder.id;
    for (const auto& [path, bytes] : contents) {
        DriveFile file;
        file.id = impl_->new_drive_id_locked();
        file.folder_id = folder_id;
        file.name = path;
        file.size = bytes.size();
        file.sha256 = entries[path].second;
        file.content = impl_->state_dir_ / "drive" / "files" / file.id;
        platform::File out = platform::File::create_exclusive_private(file.content);
        out.write_all(bytes);
        out.close();
        impl_->place_file_locked(std::move(file));
    }
    DriveRecordingRow row =
        impl_->row_from_folder_locked(std::string(site_id), std::string(unit_id), folder_id, digest);
    impl_->rows_[{std::string(site_id), std::string(unit_id)}] = row;
    return row;
}

DriveRecordingRow FakeService::mark_on_drive(std::string_view site_id, std::string_view unit_id,
                                             const std::map<std::string, std::pair<std::uint64_t, std::string>>& files) {
    std::string digest = unit_files_sha256(unit_id, manifest_of(files));
    std::lock_guard lock(impl_->mutex_);
    auto old = impl_->rows_.find({std::string(site_id), std::string(unit_id)});
    if (old != impl_->rows_.end()) impl_->drop_folder_locked(old->second.folder_id);
    DriveFolder& folder = impl_->new_folder_locked(std::string(site_id), std::string(unit_id));
    std::string folder_id = folder.id;
    for (const auto& [path, entry] : files) {
        DriveFile file;
        file.id = impl_->new_drive_id_locked();
        file.folder_id = folder_id;
        file.name = path;
        file.size = entry.first;
        file.sha256 = entry.second;
        impl_->place_file_locked(std::move(file));
    }
    DriveRecordingRow row =
        impl_->row_from_folder_locked(std::string(site_id), std::string(unit_id), folder_id, digest);
    impl_->rows_[{std::string(site_id), std::string(unit_id)}] = row;
    return row;
}

void FakeService::remove_from_drive(std::string_view site_id, std::string_view unit_id) {
    std::lock_guard lock(impl_->mutex_);
    auto it = impl_->rows_.find({std::string(site_id), std::string(unit_id)});
    if (it == impl_->rows_.end()) return;
    impl_->drop_folder_locked(it->second.folder_id);
    impl_->rows_.erase(it);
}

}  // namespace kestrova::test
