/*
 * Performs HTTP requests through libcurl and returns status, headers and a size-limited body held
 * in memory. Each call to send checks its request, takes an easy handle from a pool, sets every
 * option anew, runs the transfer on the calling thread and gives the handle back. The libcurl
 * callbacks report through one Transfer on that call's stack, which send reads afterwards to turn
 * the outcome into an answer or an exception. Handles share caches of connections, DNS results and
 * TLS sessions, and the pool's counters decide when that share may be freed after closing.
 */
#include "service/http_client.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>

#include <QByteArray>
#include <QUrl>
#include <curl/curl.h>

#include "base/ascii.h"
#include "base/failure.h"
#include "kestrova_build_settings.h"
#include "platform/folders.h"
#include "platform/system.h"

namespace kestrova::http {

namespace {

// Applied to URLs as well as header values. A line break would end the header line early and begin
// another one, and a NUL would cut the text short where it goes to libcurl as a C string.
bool safe_header_text(std::string_view text) {
    return std::none_of(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

bool valid_header_name(std::string_view name) {
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

// Lower case is refused, not converted, because the later comparisons with "GET", "HEAD" and
// "POST" are exact.
bool valid_method(std::string_view method) {
    return !method.empty() && std::all_of(method.begin(), method.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// Decides two things in send: a body source is refused for these methods, and an empty body text
// means that no body is sent at all. For another method, such as POST, an empty text still goes
// out as a body of length zero.
bool method_without_body(std::string_view method) {
    return method == "GET" || method == "DELETE" || method == "HEAD" || method == "OPTIONS";
}

// Owns a libcurl list until the end of the scope. libcurl keeps only the pointer it is given, so a
// guard has to outlive curl_easy_perform.
struct SlistGuard {
    curl_slist* list = nullptr;
    ~SlistGuard() { curl_slist_free_all(list); }
    void append(const std::string& line) {
        // On failure the old list is left untouched, so `list` is replaced only after the check;
        // assigning the null directly would leak the entries gathered so far.
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (!next) throw std::bad_alloc();
        list = next;
    }
};

// State of one call, shared between send and its callbacks. It needs no lock, since
// curl_easy_perform runs the callbacks on the thread that called it.
struct Transfer {
    Response response;
    std::size_t limit = 0;
    bool too_large = false;
    const CancelEvent* cancel_event = nullptr;
    // A streamed body: where it stands, and what the source threw.
    const Request* request = nullptr;
    // Bytes handed to libcurl so far, which is also the offset at which the source is asked to
    // read next.
    std::uint64_t sent = 0;
    bool source_short = false;
    std::exception_ptr source_error;
};

// Feeds a streamed body to libcurl piece by piece, never asking for more than the announced size.
// With body_size 10 and 8 bytes sent, a 16384-byte buffer leads to a request for 2 bytes at offset
// 8; the next call finds nothing left and returns 0, which ends the body.
size_t on_read(char* buffer, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::uint64_t left = transfer->request->body_size - transfer->sent;
    if (left == 0) return 0;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, size * count));
    std::size_t got = 0;
    try {
        got = transfer->request->body_source(buffer, want, transfer->sent);
    } catch (...) {
        // Exceptions must not cross libcurl's C frames; rethrown once the call is over.
        transfer->source_error = std::current_exception();
        return CURL_READFUNC_ABORT;
    }
    // Bytes are still owed here, so a 0 means the source ended too soon; passed on, it would look
    // like a regular end of the body. A count above `want` cannot be true of the buffer and is
    // refused the same way.
    if (got == 0 || got > want) {
        transfer->source_short = true;
        return CURL_READFUNC_ABORT;
    }
    transfer->sent += got;
    return got;
}

// libcurl rewinds a body to send it once more on a new connection when a reused one died
// after the request went out, unseen by the caller and outside its attempts. The server may
// have kept what arrived, so a streamed body is never sent twice: refusing the rewind makes
// the call fail instead. Going back to the start before anything was read sends nothing twice.
int on_seek(void* user, curl_off_t offset, int origin) {
    auto* transfer = static_cast<Transfer*>(user);
    if (origin == SEEK_SET && offset == 0 && transfer->sent == 0) return CURL_SEEKFUNC_OK;
    return CURL_SEEKFUNC_CANTSEEK;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    // Checked before appending, so the body never grows past the limit, while one that fills it
    // exactly is accepted: with a limit of 10 and 8 bytes held, 2 more pass and 3 end the
    // transfer.
    if (transfer->response.body.size() + bytes > transfer->limit) {
        transfer->too_large = true;
        return 0;  // makes libcurl end the transfer with a write error
    }
    transfer->response.body.append(data, bytes);
    return bytes;
}

// Called once per header line. It returns the full byte count even for lines it ignores, because
// libcurl takes any other count as a failure and ends the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    std::string_view line(data, bytes);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        // A new status line: an interim answer (100 Continue) came before; keep only the last.
        transfer->response.headers.clear();
        return bytes;
    }
    auto colon = line.find(':');
    // Also the way out for the blank line that closes the header block.
    if (colon == std::string_view::npos) return bytes;
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    transfer->response.headers.emplace_back(std::string(name), std::string(value));
    return bytes;
}

// A non-zero result makes libcurl stop with CURLE_ABORTED_BY_CALLBACK, which send turns into
// ImportCancelled.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* transfer = static_cast<Transfer*>(user);
    return (transfer->cancel_event && transfer->cancel_event->is_set()) ? 1 : 0;
}

// Sorts libcurl's codes into the kinds a caller can tell apart. Running out of time while
// connecting and stalling later both arrive as CURLE_OPERATION_TIMEDOUT and so both become
// `timeout`; a connection lost midway falls under `other`.
HttpError::Kind kind_of(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
            return HttpError::Kind::connect;
        case CURLE_OPERATION_TIMEDOUT:
            return HttpError::Kind::timeout;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_USE_SSL_FAILED:
            return HttpError::Kind::tls;
        default:
            return HttpError::Kind::other;
    }
}

// Sets one option or throws, so that a request never goes out with a setting, such as certificate
// checking, silently missing. curl_easy_setopt is variadic and converts nothing: T must be exactly
// the type the option expects, hence the 1L literals and the curl_off_t casts at the calls.
template <typename T>
void set(CURL* handle, CURLoption option, T value) {
    CURLcode code = curl_easy_setopt(handle, option, value);
    if (code != CURLE_OK)
        throw HttpError(HttpError::Kind::other, std::string("curl option failed: ") + curl_easy_strerror(code));
}

}  // namespace

// Names match without regard to case; when a header occurs more than once, the first one received
// wins.
std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (ascii::iequal(key, name)) return value;
    return std::nullopt;
}

// Runs libcurl's process-wide set-up once, whichever thread comes first. If it throws, the flag
// stays unset and the next call tries again.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("curl_global_init failed");
    });
}

// The handle pool and the share behind one client. `mutex` guards the pool fields, while
// `share_locks` are taken by libcurl itself during transfers, one for each kind of shared data.
struct CurlHttpClient::State {
    ClientOptions options;
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;

    std::mutex mutex;
    std::condition_variable idle_changed;
    std::vector<CURL*> idle;
    // Handles checked out and not yet returned. The share must outlive them, so it is freed only
    // at zero.
    int in_flight = 0;
    bool closed = false;

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<State*>(user)->share_locks.at(static_cast<std::size_t>(data)).lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<State*>(user)->share_locks.at(static_cast<std::size_t>(data)).unlock();
    }

    // Called with `mutex` held once nothing uses the share any more.
    void release_locked() {
        // Handles go before the share, because libcurl refuses to free a share that a handle is
        // still attached to, and curl_easy_reset does not detach one.
        for (CURL* handle : idle) curl_easy_cleanup(handle);
        idle.clear();
        // After close() with calls still running, the share stays; the last checkin comes back
        // here and frees it. A second visit finds null and does nothing.
        if (in_flight == 0 && share) {
            curl_share_cleanup(share);
            share = nullptr;
        }
    }

    // Hands out a handle for one call alone. A new one is made only when none is idle, so the pool
    // grows to the largest number of calls that ran at once.
    CURL* checkout() {
        std::lock_guard lock(mutex);
        if (closed) throw HttpError(HttpError::Kind::closed, "HTTP client closed");
        CURL* handle = nullptr;
        if (!idle.empty()) {
            handle = idle.back();
            idle.pop_back();
        } else {
            handle = curl_easy_init();
            if (!handle) throw HttpError(HttpError::Kind::other, "curl_easy_init failed");
        }
        // Counted only after both throws, since a failed checkout has no matching checkin.
        ++in_flight;
        return handle;
    }

    void checkin(CURL* handle) {
        std::lock_guard lock(mutex);
        --in_flight;
        if (closed) {
            curl_easy_cleanup(handle);
            release_locked();
        } else {
            // Drops the pointers into the finished call's buffers; connections stay cached.
            curl_easy_reset(handle);
            idle.push_back(handle);
        }
        // Notified with the mutex still held, so the destructor cannot get past its wait and
        // destroy the condition variable during this call.
        idle_changed.notify_all();
    }
};

CurlHttpClient::CurlHttpClient(ClientOptions options) : state_(std::make_unique<State>()) {
    global_init();
    state_->options = std::move(options);
    state_->share = curl_share_init();
    if (!state_->share) throw std::runtime_error("curl_share_init failed");
    curl_share_setopt(state_->share, CURLSHOPT_LOCKFUNC, &State::lock);
    curl_share_setopt(state_->share, CURLSHOPT_UNLOCKFUNC, &State::unlock);
    // The static lock functions find their mutexes through this pointer, so the State must stay at
    // one address for as long as the share exists.
    curl_share_setopt(state_->share, CURLSHOPT_USERDATA, state_.get());
    curl_share_setopt(state_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(state_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(state_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

// Refuses new calls, then blocks until the running ones have returned their handles; it does not
// cancel them.
CurlHttpClient::~CurlHttpClient() {
    std::unique_lock lock(state_->mutex);
    state_->closed = true;
    state_->idle_changed.wait(lock, [this] { return state_->in_flight == 0; });
    state_->release_locked();
}

// Returns without waiting: running calls finish normally, and later ones fail with the kind
// `closed`. Calling it again is harmless.
void CurlHttpClient::close() {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->release_locked();
}

Response CurlHttpClient::send(const Request& request) {
    // The request is checked before a handle is taken. Malformed input is a programming error and
    // throws std::invalid_argument, not HttpError.
    if (!valid_method(request.method)) throw std::invalid_argument("HTTP method must be upper-case letters");
    if (request.body_source && (!request.body.empty() || method_without_body(request.method)))
        throw std::invalid_argument("HTTP body source needs a method with a body and no body text");
    if (request.url.empty() || !safe_header_text(request.url)) throw std::invalid_argument("HTTP URL is malformed");
    for (const auto& [name, value] : request.headers)
        if (!valid_header_name(name) || !safe_header_text(value))
            throw std::invalid_argument("HTTP header is malformed");
    check_cancelled(request.cancel_event);

    CURL* handle = state_->checkout();
    // Returns the handle on every way out, exceptions included. Being declared before the
    // transfer, the error buffer and the lists, it is destroyed after them.
    struct Checkin {
        State* state;
        CURL* handle;
        ~Checkin() { state->checkin(handle); }
    } checkin{state_.get(), handle};

    curl_easy_reset(handle);
    const ClientOptions& options = state_->options;
    Transfer transfer;
    transfer.limit = request.max_response_bytes;
    transfer.cancel_event = request.cancel_event;
    char error_text[CURL_ERROR_SIZE] = {};

    set(handle, CURLOPT_SHARE, state_->share);
    set(handle, CURLOPT_NOSIGNAL, 1L);
    // The shared cache keeps this many idle connections; enough for every worker thread.
    set(handle, CURLOPT_MAXCONNECTS, 32L);
    set(handle, CURLOPT_URL, request.url.c_str());
    set(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    set(handle, CURLOPT_PATH_AS_IS, 1L);  // the path goes out exactly as the caller built it
    set(handle, CURLOPT_FOLLOWLOCATION, 0L);
    set(handle, CURLOPT_ERRORBUFFER, error_text);
    set(handle, CURLOPT_USERAGENT, (std::string("KestrovaImporter/") + build::PROGRAM_VERSION).c_str());
    set(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<long long>(1, request.connect_timeout.count())));
    // libcurl's low-speed rule: below one byte per second for N seconds ends the transfer,
    // which is an idle (read) time-out that a slow but moving upload never trips.
    const long read_seconds = static_cast<long>(std::max<long long>(1, (request.read_timeout.count() + 999) / 1000));
    set(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(handle, CURLOPT_LOW_SPEED_TIME, read_seconds);
    set(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    set(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.ca_bundle.empty()) {
        // May end with this block, because libcurl copies string options; the body text, the error
        // buffer and the lists are not copied and have to last through the transfer.
        const std::string bundle = platform::utf8_of(options.ca_bundle);
        set(handle, CURLOPT_CAINFO, bundle.c_str());
        set(handle, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    // An empty proxy string turns proxies off, including those named by the environment.
    if (options.ignore_environment_proxy) set(handle, CURLOPT_PROXY, "");

    SlistGuard connect_to;
    for (const auto& entry : options.connect_to) connect_to.append(entry);
    if (connect_to.list) set(handle, CURLOPT_CONNECT_TO, connect_to.list);

    SlistGuard headers;
    bool has_content_type = false;
    for (const auto& [name, value] : request.headers) {
        // libcurl writes the length itself from the body size set below; a second one from the
        // caller could contradict it.
        if (ascii::iequal(name, "Content-Length")) continue;
        if (ascii::iequal(name, "Content-Type")) has_content_type = true;
        // libcurl sends a header with an empty value only in the "Name;" form.
        headers.append(value.empty() ? name + ";" : name + ": " + value);
    }
    const bool sends_body =
        request.body_source || !(method_without_body(request.method) && request.body.empty());
    if (sends_body && !has_content_type) headers.append("Content-Type:");  // no default form type
    headers.append("Expect:");  // the whole body goes at once, never after a 100 Continue
    set(handle, CURLOPT_HTTPHEADER, headers.list);

    transfer.request = &request;
    if (request.body_source) {
        set(handle, CURLOPT_UPLOAD, 1L);
        set(handle, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.body_size));
        set(handle, CURLOPT_READFUNCTION, &on_read);
        set(handle, CURLOPT_READDATA, &transfer);
        set(handle, CURLOPT_SEEKFUNCTION, &on_seek);
        set(handle, CURLOPT_SEEKDATA, &transfer);
        // CURLOPT_UPLOAD alone means PUT, so another method only has its name replaced while the
        // body is still streamed.
        if (request.method != "PUT") set(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method == "HEAD") {
        set(handle, CURLOPT_NOBODY, 1L);
    } else if (!sends_body) {
        set(handle, CURLOPT_HTTPGET, 1L);
        // DELETE and OPTIONS without a body are sent as a GET under another name.
        if (request.method != "GET") set(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else {
        set(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        set(handle, CURLOPT_POSTFIELDS, request.body.data());
        // Reached by a PUT with a body text, for example: it is built like a POST, and only the
        // method word changes.
        if (request.method != "POST") set(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    set(handle, CURLOPT_WRITEFUNCTION, &on_body);
    set(handle, CURLOPT_WRITEDATA, &transfer);
    set(handle, CURLOPT_HEADERFUNCTION, &on_header);
    set(handle, CURLOPT_HEADERDATA, &transfer);
    if (request.cancel_event) {
        set(handle, CURLOPT_XFERINFOFUNCTION, &on_progress);
        set(handle, CURLOPT_XFERINFODATA, &transfer);
        set(handle, CURLOPT_NOPROGRESS, 0L);
    }

    const CURLcode code = curl_easy_perform(handle);
    // Comes before any look at `code`: the abort in on_read also yields CURLE_ABORTED_BY_CALLBACK
    // and would otherwise be reported as a cancel. The caller gets the source's own exception with
    // its type intact.
    if (transfer.source_error) std::rethrow_exception(transfer.source_error);
    // A source that ran dry aborts the transfer the way a cancel does; tell them apart first.
    if (transfer.source_short) throw HttpError(HttpError::Kind::other, "HTTP body source ended early");
    if (code == CURLE_ABORTED_BY_CALLBACK) throw ImportCancelled();
    if (code != CURLE_OK) {
        // libcurl reports the refusal in on_body as a mere write error, which kind_of would file
        // under `other`.
        if (transfer.too_large) throw HttpError(HttpError::Kind::too_large, "HTTP answer too large");
        std::string what = error_text[0] ? error_text : curl_easy_strerror(code);
        throw HttpError(kind_of(code), what);
    }
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    // Only a missing status is an error here. A 503 or a 308 is returned like a 200, as redirects
    // are not followed, and the caller decides what it means.
    if (status <= 0) throw HttpError(HttpError::Kind::other, "no HTTP status");
    transfer.response.status = status;
    // The explicit move is needed because a plain return would copy a member of a local, body
    // included.
    return std::move(transfer.response);
}

// An override from the environment counts only in a development build and is returned as given; a
// relative path from the build settings is taken from the package directory, not from the working
// directory.
fs::path default_ca_bundle() {
    if (build::DEVELOPMENT_BUILD) {
        std::string override_path = platform::environment("KESTROVA_CA_BUNDLE");
        if (!override_path.empty()) return platform::path_from_utf8(override_path);
    }
    fs::path configured = platform::path_from_utf8(build::CA_BUNDLE);
    if (configured.is_absolute()) return configured;
    return platform::package_directory() / configured;
}

// Encodes one path segment so that it cannot split or leave its place in the path: "a/b" becomes
// "a%2Fb" and ".." becomes "%2E%2E", while the dot in "a.b" stays. Empty text gives an empty
// result. Encode each segment separately, since slashes in a joined path would be encoded too.
std::string encode_path_segment(std::string_view text) {
    // "." and ".." would be read as a step within the path; written encoded they stay a name.
    if (!text.empty() && text.find_first_not_of('.') == std::string_view::npos) {
        std::string dots;
        for (std::size_t i = 0; i < text.size(); ++i) dots += "%2E";
        return dots;
    }
    QByteArray encoded = QUrl::toPercentEncoding(QByteArray(text.data(), static_cast<qsizetype>(text.size())));
    return encoded.toStdString();
}

}  // namespace kestrova::http
