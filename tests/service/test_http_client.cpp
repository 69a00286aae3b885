/*
 * Runs an HTTP client built on libcurl against real httplib servers on the loopback address, so
 * its behaviour is judged by what arrives on the wire and not by mocks. A test registers handlers,
 * starts the server, sends a request from the test thread and then compares the response or the
 * exception with what the handler did. Handlers run on the server's threads, so data they share
 * with a test sits behind a mutex, an atomic or an event. The cases cover request framing,
 * redirects, failures, cancelling, connection reuse, proxies and certificate checks; the last test
 * needs no server.
 */
#include "service/http_client.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "platform/platform.h"
#include "recording/recording.h"
#include "test_support.h"

using namespace kestrova;
using namespace std::chrono_literals;
using kestrova::test::TempDir;

namespace {

// A real HTTP(S) server on 127.0.0.1 with an OS-chosen port, serving until destroyed.
class LocalServer {
public:
    // Takes the server by base pointer so that a test can pass an SSLServer and keep the same
    // start and stop handling.
    explicit LocalServer(std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>())
        : server_(std::move(server)) {
        server_->set_tcp_nodelay(true);  // else delayed ACKs add 40 ms to each answer
    }
    ~LocalServer() { stop(); }
    httplib::Server& operator*() { return *server_; }
    httplib::Server* operator->() { return server_.get(); }

    // Binding happens before the thread starts, so port_ is known once start() returns, and the
    // wait ensures the accept loop is up. Handlers should be registered before this call. A failed
    // ASSERT leaves only start(), not the calling test.
    void start() {
        port_ = server_->bind_to_any_port("127.0.0.1");
        ASSERT_GT(port_, 0);
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        ASSERT_TRUE(kestrova::test::wait_for([this] { return server_->is_running(); })) << "the server did not start";
    }
    // The joinable check makes this harmless on a server that was never started and on a second
    // call, such as the destructor's after an explicit stop. The join waits for
    // listen_after_bind() to return, so a handler still blocking holds it up.
    void stop() {
        if (!thread_.joinable()) return;
        server_->stop();
        thread_.join();
    }
    int port() const { return port_; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
};

// What a handler saw of the latest request. The mutex is needed because the handler writes on a
// server thread while the test reads on its own.
struct Seen {
    std::mutex mutex;
    std::string method, body, content_length, content_type, expect, range, path;
    bool has_content_length = false;
    int count = 0;
};

void record(Seen& seen, const httplib::Request& request) {
    std::lock_guard lock(seen.mutex);
    seen.method = request.method;
    seen.body = request.body;
    seen.path = request.path;
    // Kept apart from the value because get_header_value() gives an empty string for a header that
    // is absent, which would look the same as one sent empty.
    seen.has_content_length = request.has_header("Content-Length");
    seen.content_length = request.get_header_value("Content-Length");
    seen.content_type = request.get_header_value("Content-Type");
    seen.expect = request.get_header_value("Expect");
    seen.range = request.get_header_value("Content-Range");
    ++seen.count;
}

// The short timeouts turn a hang into a test failure within seconds. Tests that measure time rely
// on the 5 s read timeout being longer than the limits they check.
http::Request request_for(const std::string& method, const std::string& url, std::string body = {}) {
    http::Request request;
    request.method = method;
    request.url = url;
    request.body = std::move(body);
    request.connect_timeout = 2s;
    request.read_timeout = 5s;
    return request;
}

// Sends a request that is expected to fail and returns the kind of failure. Only HttpError is
// caught, so other exception types reach the caller. A send that succeeds is recorded as a failure
// here, which marks the test failed even if the caller's comparison would accept the returned
// kind.
http::HttpError::Kind error_kind(http::HttpClient& client, const http::Request& request) {
    try {
        client.send(request);
    } catch (const http::HttpError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "no HttpError";
    return http::HttpError::Kind::other;
}

}  // namespace

TEST(HttpClient, MethodsBodiesAndHeadersReachTheServer) {
    LocalServer server;
    Seen seen;
    auto handler = [&](const httplib::Request& request, httplib::Response& response) {
        record(seen, request);
        response.set_content("{}", "application/json");
    };
    server->Get("/x", handler);
    server->Post("/x", handler);
    server->Put("/x", handler);
    server->Delete("/x", handler);
    server.start();
    http::CurlHttpClient client;

    struct Case {
        std::string method, body, content_type;
        bool sends_length;
    };
    const std::vector<Case> cases = {
        {"GET", "", "", false},
        {"DELETE", "", "", false},
        {"POST", "", "", true},                    // a POST without a body still says Content-Length: 0
        {"POST", R"({"a":"日本"})", "application/json", true},
        {"PUT", "", "", true},
        {"PUT", std::string(3 * 1024 * 1024, 'z'), "application/octet-stream", true},  // above libcurl's Expect threshold
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " with " + std::to_string(c.body.size()) + " bytes");
        auto request = request_for(c.method, server.url("/x"), c.body);
        if (!c.content_type.empty()) {
            request.headers.emplace_back("Content-Type", c.content_type);
        }
        // Added for GET and DELETE too, where the server must then see no Content-Length at all.
        // Passed on unchanged, 999 would not match any body in the table, and the server would
        // wait for bytes that never come.
        request.headers.emplace_back("Content-Length", "999");  // ignored: computed from the body
        auto response = client.send(request);
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body, "{}");
        // The lock lasts to the end of this loop pass, so it is released before the next request's
        // handler calls record().
        std::lock_guard lock(seen.mutex);
        EXPECT_EQ(seen.method, c.method);
        EXPECT_EQ(seen.body, c.body);
        EXPECT_EQ(seen.has_content_length, c.sends_length);
        if (c.sends_length) {
            EXPECT_EQ(seen.content_length, std::to_string(c.body.size()));
        }
        EXPECT_EQ(seen.content_type, c.content_type);  // never libcurl's form type
        EXPECT_EQ(seen.expect, "");
    }
}

TEST(HttpClient, StatusAndHeadersOfTheFinalAnswerAndNoRedirect) {
    LocalServer server;
    Seen target;
    server->Put("/upload", [](const httplib::Request&, httplib::Response& response) {
        response.status = 308;
        // The range is inclusive: 0-8388607 means 8388608 bytes, or 8 MiB. The test checks that a
        // 308 comes back as an ordinary response with this header readable, not as an error.
        response.set_header("Range", "bytes=0-8388607");
    });
    server->Get("/moved", [](const httplib::Request&, httplib::Response& response) {
        response.set_redirect("/target", 302);
    });
    server->Get("/target", [&](const httplib::Request& request, httplib::Response& response) {
        record(target, request);
        response.set_content("target", "text/plain");
    });
    server.start();
    http::CurlHttpClient client;

    auto request = request_for("PUT", server.url("/upload"));
    request.headers.emplace_back("Content-Range", "bytes */20000000");
    auto resumed = client.send(request);
    EXPECT_EQ(resumed.status, 308);
    // Lookup by name ignores case: the server sent "Range", and both "range" and "RANGE" find it.
    // A header that was not sent gives nullopt, not an empty string.
    EXPECT_EQ(resumed.header("range"), "bytes=0-8388607");
    EXPECT_EQ(resumed.header("RANGE"), "bytes=0-8388607");
    EXPECT_EQ(resumed.header("Location"), std::nullopt);

    auto moved = client.send(request_for("GET", server.url("/moved")));
    EXPECT_EQ(moved.status, 302);
    EXPECT_EQ(moved.header("Location"), "/target");
    // The 302 alone could hide a request made on the side; a count of zero shows that /target was
    // never fetched.
    EXPECT_EQ(target.count, 0);
}

TEST(HttpClient, FailuresWithoutAnswer) {
    // A port that nobody listens on: take one from the OS and release it again.
    int closed_port;
    {
        // The inner scope destroys the probe, which stops it and frees the port before the client
        // tries to connect there.
        LocalServer probe;
        probe.start();
        closed_port = probe.port();
    }
    // Declared before the server so that it is destroyed after it: the handler holds a reference
    // and may still be running until the server's thread is joined.
    CancelEvent release;  // lets the slow handler end as soon as the test is done with it
    LocalServer server;
    server->Get("/slow", [&](const httplib::Request&, httplib::Response& response) {
        release.wait_for(10s);
        response.set_content("late", "text/plain");
    });
    server->Get("/big", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(std::string(5000, 'x'), "text/plain");
    });
    server.start();
    http::CurlHttpClient client;

    EXPECT_EQ(error_kind(client, request_for("GET", "http://127.0.0.1:" + std::to_string(closed_port) + "/")),
              http::HttpError::Kind::connect);

    auto slow = request_for("GET", server.url("/slow"));
    slow.read_timeout = 1s;
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(error_kind(client, slow), http::HttpError::Kind::timeout);
    // 2.5 s lies between the 1 s set on this request and the 5 s default of request_for, so
    // passing shows that the request's own timeout was applied.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
    // Without this the handler could sit out its 10 s and delay the server's shutdown at the end
    // of the test.
    release.set();

    auto big = request_for("GET", server.url("/big"));
    big.max_response_bytes = 1000;
    EXPECT_EQ(error_kind(client, big), http::HttpError::Kind::too_large);
    // The limit is inclusive: a body of 5000 bytes fails with a limit of 1000 but passes with
    // exactly 5000.
    big.max_response_bytes = 5000;
    EXPECT_EQ(client.send(big).body.size(), 5000u);

    auto injected = request_for("GET", server.url("/big"));
    // The CR LF inside the value would end the header line and start a second header. The client
    // must reject this as a bad argument, so the expected type is std::invalid_argument and not
    // HttpError.
    injected.headers.emplace_back("X-Kestrova-Site-Id", "site_a\r\nX-Evil: 1");
    EXPECT_THROW(client.send(injected), std::invalid_argument);

    // Comes last because the client is unusable afterwards. The server is still running, so the
    // failure can only come from the closed client.
    client.close();
    EXPECT_EQ(error_kind(client, request_for("GET", server.url("/big"))), http::HttpError::Kind::closed);
}

TEST(HttpClient, CancelEndsATransferInFlight) {
    CancelEvent release;
    LocalServer server;
    server->Get("/slow", [&](const httplib::Request&, httplib::Response& response) {
        release.wait_for(10s);
        response.set_content("late", "text/plain");
    });
    server.start();
    http::CurlHttpClient client;
    CancelEvent cancel;
    auto request = request_for("GET", server.url("/slow"));
    // The request holds only a pointer, so the event must outlive the send.
    request.cancel_event = &cancel;
    std::thread setter([&] {
        // The delay gives the transfer time to reach the blocking handler, so that the cancel
        // meets a request that is already waiting for its answer.
        std::this_thread::sleep_for(200ms);
        cancel.set();
    });
    auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(client.send(request), ImportCancelled);
    // Below both the 5 s read timeout and the handler's 10 s wait, so neither of them can be what
    // ended the call.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    // The checks above are EXPECT and not ASSERT, so this line is reached even when they fail.
    // Leaving the test with a joinable std::thread would terminate the process.
    setter.join();
    release.set();
    // A set event refuses to start at all.
    EXPECT_THROW(client.send(request), ImportCancelled);
}

TEST(HttpClient, ManyThreadsShareOneClientAndItsConnections) {
    LocalServer server;
    std::mutex mutex;
    std::set<int> client_ports;
    server->Get(R"(/echo/(\d+))", [&](const httplib::Request& request, httplib::Response& response) {
        {
            std::lock_guard lock(mutex);
            // The client's port differs for each connection open at the same time, so the size of
            // this set stands for the number of connections used.
            client_ports.insert(request.remote_port);
        }
        response.set_content(request.matches[1].str(), "text/plain");
    });
    // Above the 200 requests sent in total, so the server does not close a connection for having
    // served too many and force a new one.
    server->set_keep_alive_max_count(1000);
    server.start();
    http::CurlHttpClient client;
    constexpr int THREADS = 8, CALLS = 25;
    std::atomic<int> right{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < CALLS; ++i) {
                // Unique per call, since CALLS is below 1000: thread 3 on call 7 asks for 3007. A
                // body that matches its id shows that answers were not mixed up between threads.
                const std::string id = std::to_string(t * 1000 + i);
                auto response = client.send(request_for("GET", server.url("/echo/" + id)));
                if (response.status == 200 && response.body == id) ++right;
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(right.load(), THREADS * CALLS);
    // Connections are kept and reused across calls and threads.
    EXPECT_LE(client_ports.size(), static_cast<std::size_t>(2 * THREADS)) << client_ports.size();
}

TEST(HttpClient, EnvironmentProxyIgnoredOnlyWhenAsked) {
    LocalServer target;
    target->Get("/where", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("direct", "text/plain");
    });
    target.start();
    LocalServer proxy;
    std::atomic<int> proxied{0};
    // A plain-HTTP proxy gets the absolute URL as request target; httplib routes on its path.
    proxy->Get(R"(.*)", [&](const httplib::Request&, httplib::Response& response) {
        ++proxied;
        response.set_content("proxy", "text/plain");
    });
    proxy.start();
    const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
    test::ScopedEnv proxy_variable("http_proxy", proxy_url);
    test::ScopedEnv no_proxy("no_proxy", std::nullopt);
    test::ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);

    http::CurlHttpClient following;
    http::ClientOptions options;
    options.ignore_environment_proxy = true;
    http::CurlHttpClient ignoring(options);
    auto via_environment = following.send(request_for("GET", target.url("/where"))).body;
    auto direct = ignoring.send(request_for("GET", target.url("/where"))).body;
    EXPECT_EQ(via_environment, "proxy");
    EXPECT_EQ(direct, "direct");
    // Two requests were sent and one passed through the proxy, which confirms that the second did
    // not touch it.
    EXPECT_EQ(proxied.load(), 1);
}

namespace {

// A test CA and a server certificate for www.kestrova.jp made with the openssl tool.
struct TestPki {
    TempDir dir;
    fs::path ca, other_ca, cert, key;
    TestPki() {
        ca = dir / "ca.pem";
        other_ca = dir / "other-ca.pem";
        cert = dir / "server.pem";
        key = dir / "server.key";
        // Both CAs get the same subject name but separate keys. Telling them apart therefore
        // depends on checking the signature, not on comparing issuer names. The -nodes option
        // leaves the keys without a passphrase, so nothing prompts during the run.
        auto make_ca = [&](const fs::path& pem, const fs::path& ca_key) {
            return test::run_process({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                      "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", ca_key.string(), "-out",
                                      pem.string(), "-days", "2", "-subj", "/CN=Kestrova Test CA"});
        };
        EXPECT_EQ(make_ca(ca, dir / "ca.key").exit_code, 0);
        EXPECT_EQ(make_ca(other_ca, dir / "other-ca.key").exit_code, 0);
        auto leaf = test::run_process({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                       "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key.string(), "-out",
                                       cert.string(), "-days", "2", "-subj", "/CN=www.kestrova.jp", "-CA",
                                       ca.string(), "-CAkey", (dir / "ca.key").string(), "-addext",
                                       "subjectAltName=DNS:www.kestrova.jp"});
        EXPECT_EQ(leaf.exit_code, 0) << leaf.output;
    }
};

}  // namespace

TEST(HttpClient, CertificatesVerifiedAgainstTheConfiguredBundleOnly) {
    TestPki pki;
    LocalServer server(std::make_unique<httplib::SSLServer>(pki.cert.c_str(), pki.key.c_str()));
    ASSERT_TRUE(server->is_valid());
    server->Get("/api/v1/desktop-auth/session", [](const httplib::Request&, httplib::Response& response) {
        response.status = 401;
        response.set_content("{}", "application/json");
    });
    server.start();
    const std::string redirect = "www.kestrova.jp:443:127.0.0.1:" + std::to_string(server.port());
    const std::string wrong_name = "kestrova.jp:443:127.0.0.1:" + std::to_string(server.port());
    // Builds a new client for each check, so a connection accepted under one bundle cannot be
    // reused under another. Ignoring the proxy keeps an HTTPS proxy set on the machine from taking
    // the requests.
    auto client_with = [&](const fs::path& bundle) {
        http::ClientOptions options;
        options.ca_bundle = bundle;
        options.connect_to = {redirect, wrong_name};
        options.ignore_environment_proxy = true;
        return std::make_unique<http::CurlHttpClient>(options);
    };
    auto request = request_for("GET", "https://www.kestrova.jp/api/v1/desktop-auth/session");

    // A 401 is an HTTP answer and so proves that the handshake succeeded with the right bundle; it
    // is returned as a response, not thrown.
    EXPECT_EQ(client_with(pki.ca)->send(request).status, 401);
    EXPECT_EQ(error_kind(*client_with(pki.other_ca), request), http::HttpError::Kind::tls);
    // Leaves the exact kind open, but error_kind() itself fails the test if the request goes
    // through, so a missing bundle must not fall back to another trust store that accepts the
    // server.
    EXPECT_NE(error_kind(*client_with(pki.dir / "missing.pem"), request), http::HttpError::Kind::closed);
    // The right CA but a name the certificate does not carry.
    auto mismatch = request_for("GET", "https://kestrova.jp/api/v1/desktop-auth/session");
    EXPECT_EQ(error_kind(*client_with(pki.ca), mismatch), http::HttpError::Kind::tls);
}

TEST(HttpClient, PathSegmentEncoding) {
    EXPECT_EQ(http::encode_path_segment("apr_01-x.y~z"), "apr_01-x.y~z");
    // The percent sign is escaped as well, so input must not be encoded beforehand: "%2F" would
    // become "%252F".
    EXPECT_EQ(http::encode_path_segment("a/b c?d#e%"), "a%2Fb%20c%3Fd%23e%25");
    EXPECT_EQ(http::encode_path_segment(".."), "%2E%2E");  // a name, never a step up
    EXPECT_EQ(http::encode_path_segment("."), "%2E");
    // Dots are escaped only when they make up the whole segment, because "." and ".." alone have a
    // meaning in path resolution.
    EXPECT_EQ(http::encode_path_segment("a.."), "a..");
    // Encoding works on UTF-8 bytes, so these two characters of three bytes each become six
    // escapes with uppercase hex digits.
    EXPECT_EQ(http::encode_path_segment("承認"), "%E6%89%BF%E8%AA%8D");
}
