// The stand-in's frame: shared helpers, options, the request log, start and stop, and the
// routing table of the service's endpoints. The endpoints themselves live with their family
// (sign_in.cpp, gateway.cpp, drive_endpoint.cpp); faults.cpp injects their faults.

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

#include "base/ascii.h"
#include "base/crypto.h"
#include "fake_service_impl.h"
#include "platform/platform.h"
#include "recording/recording.h"

namespace kestrova::test {

using httplib::Request;
using httplib::Response;

// ---------------------------------------------------------------- small helpers

std::string lower(std::string_view text) {
    // The cast to unsigned char is required: std::tolower is undefined for negative values, which
    // bytes above 127 can have as plain char.
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The body as a JSON object, or a refusal written into the response.
std::optional<Json> json_object_body(const Request& req, Response& res) {
    // Only the start of the header is compared, so "application/json; charset=utf-8" passes as
    // well.
    if (lower(req.get_header_value("Content-Type")).rfind("application/json", 0) != 0) {
        set_error(res, 415, "unsupported_media_type");
        return std::nullopt;
    }
    try {
        // A parse error and valid JSON that is no object, such as an array, both end in the same
        // 400 below.
        Json value = json_text::parse(req.body);
        if (value.is_object()) return value;
    } catch (const std::exception&) {
    }
    set_error(res, 400, "invalid_json");
    return std::nullopt;
}

// Returns a pointer into the object, valid only as long as that member exists unchanged. A missing
// member and one of another type both give null.
const std::string* string_member(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
}


// The 64 characters are all allowed unescaped in URLs and file names, and session_url and the part
// files rely on that.
std::string random_token(std::size_t length) {
    return crypto::random_string(length, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-");
}

// Works in one pass over the input, so the "&" of an inserted entity is not escaped again. Both
// kinds of quotes are covered, so the result also fits into quoted attributes.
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

std::map<std::string, std::string> parse_form(std::string_view text) {
    std::map<std::string, std::string> out;
    while (!text.empty()) {
        std::size_t amp = text.find('&');
        std::string_view pair = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
        if (pair.empty()) continue;
        std::size_t eq = pair.find('=');
        std::string key = ascii::form_decode(pair.substr(0, eq));
        std::string value = eq == std::string_view::npos ? std::string{} : ascii::form_decode(pair.substr(eq + 1));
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
        std::string value = ascii::form_decode(pair.substr(eq + 1));
        if (ascii::form_decode(pair.substr(0, eq)) == key && !value.empty()) out.push_back(std::move(value));
    }
    return out;
}

// Encodes byte by byte, so a character of several UTF-8 bytes becomes several escapes: the bytes
// C3 A9 give "%C3%A9". The loop variable must be unsigned for the shift and the table lookup to
// stay in range.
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
    // A chunked body has no length in advance, so it always counts as a body, even if it turns out
    // empty.
    if (lower(req.get_header_value("Transfer-Encoding")).find("chunked") != std::string::npos) return true;
    const std::string length = req.get_header_value("Content-Length");
    // Any length made only of zeros means no body, so "0" and "000" are treated alike and no
    // number has to be parsed.
    return !length.empty() && length.find_first_not_of('0') != std::string::npos;
}

// Collects a body of up to 1 MiB in memory. A missing body is fine and leaves the string empty;
// false means that the limit was exceeded.
bool read_small_body(const httplib::Request& req, const httplib::ContentReader& reader, std::string& body) {
    body.clear();
    if (!has_body(req)) return true;
    bool too_large = false;
    reader([&](const char* data, std::size_t size) {
        if (body.size() + size > 1024 * 1024) {
            too_large = true;
            // Returning false stops the reader, so an oversized body is never kept beyond the
            // limit.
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

// Lets a fault edit an answer that is already complete. The callback gets the parsed body and the
// status and may change both; an empty or non-JSON body reaches it as an empty object.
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

// The service's error format is flat, {"code": "..."}, unlike the nested one that the Drive
// endpoint uses.
void set_error(httplib::Response& res, int status, std::string_view code) {
    Json body = Json::object();
    body["code"] = std::string(code);
    set_json(res, status, body);
}

// Acts on the calling thread and on threads started from it later. With the signal blocked,
// writing to a connection the client has closed fails with an error instead of ending the process.
void block_sigpipe() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// ---------------------------------------------------------------- SHA-256 context

HashContext::HashContext() : ctx(EVP_MD_CTX_new()) {
    if (!ctx) throw std::runtime_error("EVP_MD_CTX_new");
    // A new context is ready for update at once; callers need no separate start.
    reset();
}

HashContext::~HashContext() { EVP_MD_CTX_free(ctx); }

// Starts a new, empty SHA-256 in the same context, whatever was hashed before.
void HashContext::reset() {
    if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) throw std::runtime_error("EVP_DigestInit_ex");
}

// Copies the state in the middle of a hash, after which the two contexts go on independently.
// drive_put uses this to try a chunk on a copy and take it over only when it is complete.
void HashContext::copy_from(const HashContext& other) {
    if (EVP_MD_CTX_copy_ex(ctx, other.ctx) != 1) throw std::runtime_error("EVP_MD_CTX_copy_ex");
}

void HashContext::update(const char* data, std::size_t size) {
    if (EVP_DigestUpdate(ctx, data, size) != 1) throw std::runtime_error("EVP_DigestUpdate");
}

std::string HashContext::hex_digest() const {
    // Finishing a digest ends its context, so that is done on a copy. The original can take more
    // data, and the method can be called again.
    HashContext copy;
    copy.copy_from(*this);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(copy.ctx, digest, &size) != 1) throw std::runtime_error("EVP_DigestFinal_ex");
    return crypto::hex(std::string_view(reinterpret_cast<const char*>(digest), size));
}

// ---------------------------------------------------------------- options

namespace {

template <class T>
T get_or(const Json& object, const char* key, T fallback) {
    // Only a missing key gives the fallback. A value that can't be converted is an error that
    // names the key, so that a typing mistake in the configuration isn't silently replaced by the
    // default.
    auto it = object.find(key);
    if (it == object.end()) return fallback;
    try {
        return it->get<T>();
    } catch (const std::exception&) {
        throw std::invalid_argument(std::string("configuration: bad value for ") + key);
    }
}

// An empty string is treated like a missing one, as is a value of another type.
std::string required_string(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string() || it->get<std::string>().empty())
        throw std::invalid_argument(std::string("configuration: missing ") + key);
    return it->get<std::string>();
}

}  // namespace

// Builds the options from the configuration file and throws std::invalid_argument at the first
// problem. Unknown keys are ignored, and options that aren't read here, such as threads, keep
// their defaults.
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
            // Only the digits are kept, so the number may be written with separators; the length
            // check below counts what is left.
            for (char c : required_string(a, "phone"))
                if (std::isdigit(static_cast<unsigned char>(c))) account.phone_digits += c;
            if (account.phone_digits.size() < 4) throw std::invalid_argument("configuration: phone too short");
            // The account's built-in code serves as the fallback, so the default is defined in one
            // place.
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

// ---------------------------------------------------------------- recorded requests

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    // Header names are compared without regard to case. If a header was sent more than once, the
    // first in the recorded list is returned; header_count tells how many there were.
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
    // Drive requests are recorded without their body, so they give nothing here, just like a body
    // that isn't JSON.
    if (body.empty()) return std::nullopt;
    try {
        return json_text::parse(body);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// ---------------------------------------------------------------- Impl: life cycle

FakeService::Impl::Impl(FakeServiceOptions options) : options_(std::move(options)) {
    // Checked again here because options can also be filled in by code, without passing through
    // options_from_json.
    if (options_.drive_complete_status != 200 && options_.drive_complete_status != 201)
        throw std::invalid_argument("drive_complete_status must be 200 or 201");
    if (options_.state_dir.empty()) {
        std::string pattern = (fs::temp_directory_path() / "kestrova-fake-service-XXXXXX").string();
        // mkdtemp replaces the X characters in place with the name it created, so the string must
        // be writable and holds the real path afterwards.
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary folder");
        state_dir_ = pattern;
        // Only a folder created here is deleted in stop(). One chosen by the caller is kept with
        // its contents.
        remove_state_dir_ = true;
    } else {
        // Made absolute so that the paths derived from it stay right if the process changes its
        // working directory.
        state_dir_ = fs::absolute(options_.state_dir);
        fs::create_directories(state_dir_);
    }
    // Unfinished uploads live in the first folder and are renamed into the second when they
    // complete.
    fs::create_directories(state_dir_ / "drive" / "sessions");
    fs::create_directories(state_dir_ / "drive" / "files");
    certificates_ = make_test_certificates(state_dir_, options_.certificate_hosts);
    for (const FakeAccount& account : options_.accounts) {
        accounts_.push_back(account);
        // emplace keeps an existing entry: if two accounts list the same site id, the settings of
        // the first one apply to both.
        for (const FakeSite& site : account.sites) site_settings_.emplace(site.id, site.settings);
    }
    try {
        start_servers();
    } catch (...) {
        // When a constructor throws, the destructor doesn't run. Threads that were already started
        // must be joined here, because destroying a joinable std::thread ends the process.
        stop();
        throw;
    }
}

FakeService::Impl::~Impl() { stop(); }

// Sets up both servers, binds them, starts one listening thread for each and returns when both
// accept connections. Any failure throws and leaves the cleanup to the constructor.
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
    // A server is invalid if, for example, its certificate or key can't be loaded.
    if (!service_->is_valid() || !drive_->is_valid()) throw std::runtime_error("cannot set up the servers");
    // At least two workers per server, so that one request held up by a delay fault doesn't block
    // all others.
    const int threads = std::max(2, options_.threads);
    for (httplib::Server* server : {static_cast<httplib::Server*>(service_.get()),
                                    static_cast<httplib::Server*>(drive_.get())}) {
        // httplib takes ownership of the pool returned here.
        server->new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<std::size_t>(threads)); };
        server->set_keep_alive_timeout(static_cast<time_t>(options_.keep_alive_timeout.count()));
        server->set_keep_alive_max_count(1000);
        server->set_read_timeout(10, 0);
        server->set_write_timeout(10, 0);
        // A reply written in two pieces (headers, body) must not wait for the client's
        // delayed acknowledgement of the first: 40 ms on every final Drive answer otherwise.
        server->set_tcp_nodelay(true);
    }
    // The service's limit matches the 1 MiB in read_small_body. Drive gets 64 MiB, which bounds
    // the size of a single chunk and not that of a file.
    service_->set_payload_max_length(1024 * 1024);
    drive_->set_payload_max_length(64 * 1024 * 1024);
    register_service_routes();
    register_drive_routes();

    // Returns the port actually bound, or -1. Port 0 lets the system choose a free one.
    auto bind = [](httplib::Server& server, int port) {
        if (port == 0) return server.bind_to_any_port("127.0.0.1");
        return server.bind_to_port("127.0.0.1", port) ? port : -1;
    };
    service_port_ = bind(*service_, options_.service_port);
    if (service_port_ <= 0) throw std::runtime_error("cannot listen for the service on 127.0.0.1");
    drive_port_ = bind(*drive_, options_.drive_port);
    if (drive_port_ <= 0) throw std::runtime_error("cannot listen for Drive on 127.0.0.1");
    // These are built after binding, because the real port numbers aren't known earlier.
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

// Shuts down in steps: wake the waiting handlers, join the browser threads, stop the servers, join
// their threads, and delete the temporary folder last, when no thread uses it any more. Later
// calls return at once, so the destructor may follow an explicit stop.
void FakeService::Impl::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        stopped_ = true;
        stopping_ = true;
    }
    // Ends delays in interruptible_wait early; otherwise stopping the servers would have to wait
    // for them.
    stop_changed_.notify_all();
    {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(browsers_mutex_);
            // The threads are taken out under the lock but joined without it, so a thread that
            // needs browsers_mutex_ can still finish.
            threads.swap(browser_threads_);
        }
        for (auto& t : threads)
            if (t.joinable()) t.join();
    }
    // The pointers may be null if start_servers failed before creating the servers.
    if (service_) service_->stop();
    if (drive_) drive_->stop();
    if (service_thread_.joinable()) service_thread_.join();
    if (drive_thread_.joinable()) drive_thread_.join();
    if (remove_state_dir_) {
        std::error_code ec;
        fs::remove_all(state_dir_, ec);
    }
}

// Sleeps for the delay or until stop() begins, whichever comes first. mutex_ is released while
// waiting, so other requests go on; the caller must not hold it already.
void FakeService::Impl::interruptible_wait(std::chrono::milliseconds delay) {
    std::unique_lock lock(mutex_);
    stop_changed_.wait_for(lock, delay, [this] { return stopping_; });
}

// Breaks the connection under a request so that the client sees it end without a proper answer.
// With TLS the socket is known from the SSL object.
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
            // Open files and listening sockets drop out here, as they have no socket address or no
            // peer. If the client runs in the same process, its own socket has the two ports the
            // other way round and doesn't match.
            if (::getsockname(candidate, reinterpret_cast<sockaddr*>(&local), &local_size) != 0) continue;
            if (::getpeername(candidate, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) continue;
            if (local.sin_family != AF_INET || peer.sin_family != AF_INET) continue;
            if (ntohs(local.sin_port) == req.local_port && ntohs(peer.sin_port) == req.remote_port) {
                fd = candidate;
                break;
            }
        }
    }
    // Uses shutdown and not close: the descriptor belongs to httplib, and closing it here would
    // free its number for reuse while httplib still holds it.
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
    // Drive bodies are not kept in memory; drive_put streams them to disk and records only their
    // size.
    if (!drive) record.body = req.body;
    std::lock_guard lock(mutex_);
    // Numbered on arrival, although records are logged on completion. requests() sorts by this
    // number to restore the order of arrival.
    record.sequence = ++sequence_;
    return record;
}

void FakeService::Impl::finish_record(RecordedRequest record) {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(record));
}

// ---------------------------------------------------------------- FakeService: forwarding

FakeService::FakeService(FakeServiceOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// Defined here, where Impl is a complete type, because the unique_ptr needs that to delete it.
FakeService::~FakeService() = default;

void FakeService::stop() { impl_->stop(); }

std::string FakeService::origin() const { return impl_->origin_; }
int FakeService::service_port() const { return impl_->service_port_; }
std::string FakeService::drive_host() const { return impl_->drive_host_; }
std::string FakeService::drive_origin() const { return "https://" + impl_->drive_host_; }
int FakeService::drive_port() const { return impl_->drive_port_; }
fs::path FakeService::ca_file() const { return impl_->certificates_.ca_file; }
fs::path FakeService::state_dir() const { return impl_->state_dir_; }

std::vector<RecordedRequest> FakeService::requests() const {
    std::vector<RecordedRequest> out;
    {
        // The log is copied under the lock and sorted afterwards, so the servers are held up only
        // for the copy.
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

// The numbering goes on after clearing. A request still in progress appears in the emptied log
// once it finishes.
void FakeService::clear_requests() {
    std::lock_guard lock(impl_->mutex_);
    impl_->requests_.clear();
}

// ---------------------------------------------------------------- routes

void FakeService::Impl::register_service_routes() {
    // Adapts a member function to an httplib handler and passes it through serve together with its
    // endpoint. This form is for requests whose body doesn't matter.
    auto route = [this](Endpoint endpoint, void (Impl::*handler)(const Request&, Response&)) {
        return [this, endpoint, handler](const Request& req, Response& res) {
            serve(endpoint, req, res, [this, handler](const Request& q, Response& r) { (this->*handler)(q, r); });
        };
    };
    // httplib refuses a POST without Content-Length before an ordinary handler runs, although
    // such a request simply has no body; reading the body here accepts it.
    auto with_body = [this](Endpoint endpoint, void (Impl::*handler)(const Request&, Response&)) {
        return [this, endpoint, handler](const Request& req, Response& res, const httplib::ContentReader& reader) {
            // The request is const, so the body is read into a copy, and the handler then finds it
            // in req.body as usual.
            Request copy = req;
            if (!read_small_body(req, reader, copy.body)) {
                // An oversized body is refused before serve is reached, and logged without its
                // content.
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
    // The group captures exactly one path segment, so "/drive-uploads/abc/verify" matches with
    // "abc", while an id containing a slash doesn't.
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
        // The result is ignored on purpose: the answer is 404 however large the body is.
        read_small_body(req, reader, copy.body);
        not_found(copy, res);
    };
    // The catch-all patterns come last, because httplib uses the first match and they would hide
    // any route registered after them.
    service_->Get(".*", not_found);
    service_->Post(".*", not_found_with_body);
    service_->Put(".*", not_found_with_body);
    service_->Delete(".*", not_found_with_body);
    service_->Patch(".*", not_found_with_body);
}

}  // namespace kestrova::test
