#pragma once

// The one way the program talks HTTP(S). Callers build a Request, send it through an
// HttpClient and get the final Response back; every transport failure is an HttpError.
// CurlHttpClient is the real implementation; tests may put their own behind the interface.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrova {

class CancelEvent;

namespace http {

namespace fs = std::filesystem;

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method = "GET";
    std::string url;
    // Sent in this order. Content-Length is always computed from `body`; a given one is ignored.
    Headers headers;
    // Sent as is. An empty body on POST or PUT goes out as Content-Length: 0; on GET and
    // DELETE nothing is sent.
    std::string body;
    std::chrono::milliseconds connect_timeout{10'000};
    // Longest time without any byte moving in either direction once connected
    // (whole seconds; anything shorter counts as one second).
    std::chrono::milliseconds read_timeout{30'000};
    // Answers larger than this end the call with HttpError::too_large.
    std::size_t max_response_bytes = 32 * 1024 * 1024;
    // When set during the call, the transfer is aborted and ImportCancelled is raised.
    const CancelEvent* cancel_event = nullptr;
    // A body of `body_size` bytes pulled piece by piece while it is sent, instead of `body`
    // (which must then be empty), so that large bodies never sit in memory whole. The
    // source fills `buffer` with up to `size` bytes from `offset` within the body and
    // returns the count; giving none early ends the call with HttpError. An exception it
    // throws ends the call and reaches the caller unchanged. Such a body goes out at most
    // once per call: when the connection is lost after part of it was sent, the call fails
    // with HttpError rather than send it again, as the server may have kept what arrived.
    std::function<std::size_t(char* buffer, std::size_t size, std::uint64_t offset)> body_source;
    std::uint64_t body_size = 0;
};

struct Response {
    long status = 0;
    // The final response's header lines in order, names as the server wrote them.
    Headers headers;
    std::string body;

    // First header of that name, compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
};

class HttpError : public std::runtime_error {
public:
    enum class Kind { connect, timeout, tls, too_large, closed, other };
    HttpError(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

class HttpClient {
public:
    virtual ~HttpClient() = default;
    // Sends one request and returns the final answer of whatever status; redirects are
    // answers like any other. Throws HttpError when no answer arrives, ImportCancelled when
    // the request's cancel event is set, std::invalid_argument for a malformed request.
    // Safe to call from several threads at once.
    virtual Response send(const Request& request) = 0;
    // Ends the client: later calls fail with HttpError::closed. Calls in flight finish.
    virtual void close() = 0;
};

struct ClientOptions {
    // Certificates are verified against this bundle file and nothing else. Empty: the
    // library's built-in default store (only for development tools).
    fs::path ca_bundle;
    // Ignore http_proxy, https_proxy, all_proxy and no_proxy from the environment.
    bool ignore_environment_proxy = false;
    // Test hook: "HOST:PORT:CONNECT-HOST:CONNECT-PORT" entries that send connections for
    // HOST:PORT elsewhere while the TLS name check still uses HOST.
    std::vector<std::string> connect_to;
};

// Calls curl_global_init exactly once in the process. The launcher calls it before any
// thread starts; the client also calls it, for programs (tests) that do not.
void global_init();

// libcurl behind the interface: one connection cache shared by all calls (a curl share
// handle) and an easy handle per call in flight, taken from a pool, so that threads never
// share one. Redirects are never followed and only http and https are spoken.
class CurlHttpClient final : public HttpClient {
public:
    explicit CurlHttpClient(ClientOptions options = {});
    ~CurlHttpClient() override;
    CurlHttpClient(const CurlHttpClient&) = delete;
    CurlHttpClient& operator=(const CurlHttpClient&) = delete;

    Response send(const Request& request) override;
    void close() override;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The certificate bundle of the package: the build setting, relative to the package
// directory beside the executable unless absolute. A development build honours
// KESTROVA_CA_BUNDLE.
fs::path default_ca_bundle();

// Percent-encodes text for use as one path segment (only unreserved characters stay).
std::string encode_path_segment(std::string_view text);

}  // namespace http
}  // namespace kestrova
