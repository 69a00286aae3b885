/*
 * Drives the desktop sign-in end to end against a fake service: login() posts a start request,
 * hands the authorization URL to an opener callback, waits on a loopback callback server for code
 * and state, exchanges the code with a proof-key verifier and stores the session token in a file.
 * The fixture ties a temporary folder, the fake service, a recording HTTP client and the account
 * together, so a test can compare what went over the wire with what ended up on disk. Tests that
 * play the browser themselves read the redirect address and state back from the recorded start
 * request, so those helpers need a sign-in under way. The session store tests work on files alone,
 * some of them with child processes that are killed or crashed. Tables pin the accepted origins,
 * the token format and the sentences shown to users.
 */
#include "service/account.h"

#include <chrono>
#include <cstdlib>
#include <regex>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <openssl/sha.h>
#include <signal.h>
#include <sys/stat.h>  // mkfifo
#include <unistd.h>

#include "base/crypto.h"
#include "fake_service.h"
#include "platform/platform.h"
#include "recording_http_client.h"
#include "secrets_support.h"
#include "service/site.h"
#include "test_support.h"

using namespace kestrova;
using namespace std::chrono_literals;
using kestrova::test::Endpoint;
using kestrova::test::FakeAccount;
using kestrova::test::FakeService;
using kestrova::test::FakeServiceOptions;
using kestrova::test::Fault;
using kestrova::test::TempDir;

namespace {

// The last four digits, 5678, come back as phoneLast4 after a sign-in.
constexpr const char* PHONE = "09012345678";
// Belongs to an account without sites, whose sign-in must end in no_sites.
constexpr const char* PHONE_NO_SITES = "09000000000";
// 40 printable characters lie inside the accepted 32 to 4096, so the store takes this token
// although the fake service never issued it.
const std::string VALID_TOKEN(40, 'T');

// One account with two sites for the sign-ins that succeed, and one whose site list stays empty
// for the refusal.
FakeServiceOptions two_accounts() {
    FakeServiceOptions options;
    FakeAccount main;
    main.phone_digits = PHONE;
    main.sites = {{"site_tokyo", "東京現場", {}}, {"site_osaka", "大阪現場", {}}};
    FakeAccount empty;
    empty.phone_digits = PHONE_NO_SITES;
    options.accounts = {main, empty};
    return options;
}

// Recomputes the S256 challenge apart from the code under test. It hashes the verifier's
// characters as sent, not bytes decoded from them. The digest has 32 bytes, which unpadded
// base64url turns into 43 characters (256 bits at 6 per character, rounded up). The length is
// passed along because a digest may contain zero bytes.
std::string sha256_base64url(std::string_view text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    return crypto::base64url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// A loopback port that nobody listens on: bound once by the OS, then released.
int unused_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    // The port in `address` is still 0, which asks bind for any free port; getsockname then reads
    // back the number chosen. If either call fails, the result stays 0.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

// gtest builds a new fixture for each test, so folder, recorded requests and token file start out
// empty every time. The token file is the state shared between `account` and the further
// SessionStore objects that tests open on the same path.
class AccountTest : public ::testing::Test {
protected:
    AccountTest()
        : service(two_accounts()),
          client(std::make_shared<test::RecordingHttpClient>()),
          token_path(dir / "settings" / "session.token"),
          account(service.origin(), client, SessionStore(token_path)) {}

    // The loopback redirect and the client state of the latest sign-in start.
    std::pair<std::string, std::string> started() const {
        // The latest start counts because some tests sign in several times on one service. Before
        // the first start both strings are empty, and a body that is not JSON is read as an empty
        // object.
        auto starts = service.requests(Endpoint::auth_start);
        if (starts.empty()) return {};
        auto body = starts.back().json().value_or(Json::object());
        return {body.value("redirectUri", ""), body.value("clientState", "")};
    }

    // A browser request of our own to the callback server.
    http::Response call_back(const std::string& method, const std::string& target) {
        // Goes through the same recording client as the account, so these requests show up in
        // client->seen() too and have to be filtered out there. The target is appended as it is,
        // query included. Throws HttpError when nothing listens on the port.
        http::Request request;
        request.method = method;
        request.url = "http://127.0.0.1:" + std::to_string(callback_port()) + target;
        // Shorter than the account's own 10 s and 30 s, so a server that does not answer fails the
        // test soon.
        request.connect_timeout = 2s;
        request.read_timeout = 5s;
        return client->send(request);
    }

    int callback_port() const {
        static const std::regex pattern(R"(http://127\.0\.0\.1:(\d+)/callback)");
        std::smatch match;
        // Needs a name of its own: `match` keeps iterators into this string and is read after the
        // match.
        const std::string redirect = started().first;
        if (!std::regex_match(redirect, match, pattern)) return 0;
        return std::stoi(match[1]);
    }

    // Closed means that the connection itself is refused. An answer with any status, or an
    // HttpError of another kind such as a read that times out, shows that something still accepts
    // connections and gives false.
    bool callback_server_closed() {
        try {
            call_back("GET", "/callback");
        } catch (const http::HttpError& e) {
            return e.kind() == http::HttpError::Kind::connect;
        }
        return false;
    }

    // The order of these members matters: token_path is built from `dir`, and `account` from
    // `service`, `client` and `token_path`. Destruction runs the other way round, so the folder
    // outlives everything that uses it.
    TempDir dir;
    FakeService service;
    std::shared_ptr<test::RecordingHttpClient> client;
    fs::path token_path;
    KestrovaAccount account;
};

}  // namespace

// The one test that follows a sign-in through all its stages. The later checks rely on the earlier
// ones: current() needs the file login() wrote, and logout() needs the session that is still
// active.
TEST_F(AccountTest, FullSignInWithProofKeyThenSessionCheckAndLogout) {
    std::string opened;
    // login() calls this opener with the authorization URL and goes on waiting if it returns true.
    // The URL is kept so that its origin can be checked afterwards.
    AccountState state = account.login([&](const std::string& url) {
        opened = url;
        return service.open_browser(url, PHONE);
    });
    // Waits for the simulated browser to finish; the single 200 says that its visit ended on a
    // page that was served properly.
    EXPECT_EQ(service.join_browsers(), std::vector<int>{200});
    EXPECT_TRUE(opened.starts_with(service.origin() + "/")) << opened;

    EXPECT_EQ(service.requests(Endpoint::login_page).empty(), false);

    // What went over the wire: a 43-character S256 challenge of an 86-character verifier.
    auto start = service.requests(Endpoint::auth_start).at(0).json().value();
    // Start and exchange are compared with each other: the challenge goes out first, the verifier
    // it was made from follows only with the code.
    auto exchange = service.requests(Endpoint::auth_token).at(0).json().value();
    const std::string verifier = exchange.at("codeVerifier");
    // 86 characters is what 64 bytes take in unpadded base64url (512 bits at 6 per character,
    // rounded up), and it lies within the 43 to 128 that the proof-key standard allows.
    EXPECT_EQ(verifier.size(), 86u);
    EXPECT_EQ(start.at("codeChallenge").get<std::string>().size(), 43u);
    EXPECT_EQ(start.at("codeChallenge"), sha256_base64url(verifier));
    EXPECT_EQ(start.at("clientState").get<std::string>().size(), 43u);
    EXPECT_TRUE(std::regex_match(start.at("redirectUri").get<std::string>(),
                                 std::regex(R"(http://127\.0\.0\.1:\d+/callback)")));
    // No session exists at this point, so the start must not carry a token.
    EXPECT_EQ(service.requests(Endpoint::auth_start).at(0).header("Authorization"), std::nullopt);

    // The account state and the stored token.
    EXPECT_EQ(state.sites, (std::vector<AccountSite>{{"site_tokyo", "東京現場"}, {"site_osaka", "大阪現場"}}));
    EXPECT_EQ(state.phoneLast4, "5678");
    // The file holds the token and nothing else, not even a line end; load() would refuse one.
    EXPECT_EQ(test::read_file(token_path), state.token);
    EXPECT_EQ(test::mode_of(token_path), 0600u);
    EXPECT_EQ(test::names_in(token_path.parent_path()), std::vector<std::string>{"session.token"});  // no temporary file
    EXPECT_TRUE(callback_server_closed());

    // current() reads the token back from the file and asks the service about it, so an equal
    // state shows that file and service agree.
    auto current = account.current();
    ASSERT_TRUE(current);
    EXPECT_EQ(current->token, state.token);
    EXPECT_EQ(current->sites, state.sites);
    auto check = service.requests(Endpoint::auth_session_get).at(0);
    EXPECT_EQ(check.header("Authorization"), "Bearer " + state.token);
    EXPECT_EQ(check.header("Accept"), "application/json");

    account.logout();
    EXPECT_FALSE(fs::exists(token_path));
    EXPECT_EQ(service.requests(Endpoint::auth_session_delete).size(), 1u);
    EXPECT_TRUE(service.active_sessions().empty());
    // The file is gone, so this ends without a request; the count of four below depends on that.
    EXPECT_EQ(account.current(), std::nullopt);

    // Start, token exchange, session check, logout: all with the account's time-outs.
    std::vector<http::Request> seen;
    // Keeps the account's own requests. The probe made by callback_server_closed() went through
    // the same client, but to the callback port.
    for (const auto& request : client->seen())
        if (request.url.starts_with(service.origin())) seen.push_back(request);
    ASSERT_EQ(seen.size(), 4u);  // the check after logout has no token and asks nothing
    for (const auto& request : seen) {
        EXPECT_EQ(request.connect_timeout, 10s);
        EXPECT_EQ(request.read_timeout, 30s);
    }
    // Index 0 is the start and index 3 the logout, in the order sent.
    EXPECT_EQ(seen[0].method + " " + seen[0].url, "POST " + service.origin() + "/api/v1/desktop-auth/start");
    EXPECT_EQ(seen[3].method + " " + seen[3].url, "DELETE " + service.origin() + "/api/v1/desktop-auth/session");
    EXPECT_TRUE(seen[3].body.empty());
}

// Separates requests that the callback server turns away while it goes on waiting from the one
// that ends the wait. The wrong state still gets the normal page, yet the sign-in fails and no
// code is exchanged.
TEST_F(AccountTest, CallbackServerAnswersOnlyTheCallbackAndKeepsWaiting) {
    test::write_file(token_path, VALID_TOKEN);  // an earlier session, which a failed sign-in leaves alone
    std::vector<std::pair<std::string, long>> answers;
    http::Response page;
    std::thread browser;
    const auto failure = test::code_of<AccountFailure>([&] {
        account.login([&](const std::string&) {
            // The requests run on a thread so that the opener can return true and login() can
            // reach its wait while they are made.
            browser = std::thread([&] {
                // login() sent its start request before calling the opener, so the recorded state
                // is already there to read.
                const std::string state = started().second;
                // 404 and go on waiting: another path, an extra key (an error report), another method.
                for (const auto& target : {"/other?code=c1&state=" + state, "/callback?code=c1&state=" + state + "&error=denied",
                                           "/callback/?code=c1&state=" + state})
                    answers.emplace_back(target, call_back("GET", target).status);
                // The right state and a code do not help a request with the wrong method.
                answers.emplace_back("POST", call_back("POST", "/callback?code=c1&state=" + state).status);
                // A blank extra key is dropped; the wrong state is recorded and ends the wait.
                page = call_back("GET", "/callback?state=wrong&code=c2&error=");
            });
            return true;
        });
    });
    // The thread fills `answers` and `page`, so both may be read only after this join. A
    // std::thread that is destroyed while still joinable ends the process.
    browser.join();
    EXPECT_EQ(failure, AccountFailure::callback);
    // Every early request must miss the success page. The exact 404 is pinned below for the first
    // two, the other path and the extra key.
    for (const auto& [target, status] : answers) EXPECT_NE(status, 200) << target;
    EXPECT_EQ(answers.at(0).second, 404);
    EXPECT_EQ(answers.at(1).second, 404);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, CALLBACK_PAGE);
    EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(page.header("Content-Length"), std::to_string(std::string_view(CALLBACK_PAGE).size()));
    // A state that does not match must stop the sign-in before the code is sent on, and the token
    // of the earlier session stays in place.
    EXPECT_TRUE(service.requests(Endpoint::auth_token).empty());
    EXPECT_EQ(test::read_file(token_path), VALID_TOKEN);
    EXPECT_TRUE(callback_server_closed());
}

// Unlike an unknown path or key, a callback with the right state but no code does end the wait, as
// a failure.
TEST_F(AccountTest, RightStateWithoutCodeFails) {
    std::thread browser;
    const auto failure = test::code_of<AccountFailure>([&] {
        account.login([&](const std::string&) {
            browser = std::thread([&] { call_back("GET", "/callback?state=" + started().second); });
            return true;
        });
    });
    browser.join();
    EXPECT_EQ(failure, AccountFailure::callback);
}

// A connection to the callback server that the test opens and leaves idle, as a browser's
// pre-connected socket would be; optionally with the first bytes of a request.
class IdleConnection {
public:
    // `connected_` becomes true when the connection stands and all first bytes went out. With no
    // bytes, send returns 0, which equals the size, so a silent connection counts as connected as
    // well.
    IdleConnection(int port, std::string_view first_bytes = {}) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // MSG_NOSIGNAL turns a peer that has already closed into an error return; without it
        // SIGPIPE would end the whole test program.
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::send(fd_, first_bytes.data(), first_bytes.size(), MSG_NOSIGNAL) ==
                         static_cast<ssize_t>(first_bytes.size());
    }
    // The connection stays open for as long as the object lives, so tests declare its holder
    // outside the login() call.
    ~IdleConnection() { ::close(fd_); }
    bool connected() const { return connected_; }

private:
    // Owned by this object and closed once in the destructor; the tests hold the object through
    // unique_ptr.
    int fd_;
    bool connected_ = false;
};

// Each case cancels a waiting sign-in while a different set of connections is open. All three must
// end within the same time, leave the port closed and store nothing.
TEST_F(AccountTest, CancelWhileWaitingEndsQuicklyAndClosesTheServer) {
    // Idle connections the browser holds must not keep the server from closing.
    const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
        {"no other connection", {}},
        {"an idle pre-connected socket", {""}},
        {"two idle sockets, one with half a request", {"", "GET /callback?co"}},
    };
    for (const auto& [name, idle_bytes] : cases) {
        SCOPED_TRACE(name);
        const auto& idle = idle_bytes;  // lambdas below cannot capture a structured binding under clang 14
        CancelEvent cancel;
        std::chrono::steady_clock::time_point set_at;
        std::thread setter;
        // Declared outside the login() call so that the sockets are still open when the server has
        // to stop.
        std::vector<std::unique_ptr<IdleConnection>> connections;
        const auto failure = test::code_of<CommonFailure>([&] {
            account.login(
                [&](const std::string&) {
                    // Opened inside the opener, because the callback port is known and listening
                    // by then.
                    for (const auto& bytes : idle) connections.push_back(std::make_unique<IdleConnection>(callback_port(), bytes));
                    setter = std::thread([&] {
                        // Lets login() settle into its wait first. With waits of 0.25 s, 400 ms
                        // falls in the second one, which runs out at about 500 ms.
                        std::this_thread::sleep_for(400ms);
                        set_at = std::chrono::steady_clock::now();
                        cancel.set();
                    });
                    return true;
                },
                &cancel);
        });
        // Taken before the join, so that the time spent joining does not count.
        const auto ended = std::chrono::steady_clock::now();
        // `set_at` is written on the setter thread and may be read only after this.
        setter.join();
        for (const auto& connection : connections) EXPECT_TRUE(connection->connected());
        EXPECT_EQ(failure, CommonFailure::cancelled);
        // At worst a whole wait of 250 ms is still ahead when the cancel comes, which leaves 150
        // ms of the bound for stopping the server.
        EXPECT_LT(ended - set_at, 400ms);  // one 0.25 s wait plus the server's stop
        EXPECT_TRUE(callback_server_closed());
        EXPECT_FALSE(fs::exists(token_path));
    }
}

// The idle socket must neither hold up the real callback nor the close that follows it.
TEST_F(AccountTest, SignInCompletesBesideAnIdlePreConnectedSocket) {
    std::unique_ptr<IdleConnection> idle;
    const auto started_at = std::chrono::steady_clock::now();
    AccountState state = account.login([&](const std::string& url) {
        // Connects before the browser does, so the server meets the silent connection first and
        // still has to serve the later one.
        idle = std::make_unique<IdleConnection>(callback_port());
        return service.open_browser(url, PHONE);
    });
    // Read as soon as login() returns, so the join of the browser below is not part of the
    // measured time.
    const auto ended = std::chrono::steady_clock::now();
    // The browser got its page: closing the server cut only the idle connection.
    EXPECT_EQ(service.join_browsers(), std::vector<int>{200});
    EXPECT_TRUE(idle->connected());
    EXPECT_EQ(test::read_file(token_path), state.token);
    EXPECT_LT(ended - started_at, 900ms);  // the close did not wait out the idle socket's read time-out
}

TEST_F(AccountTest, SignInFailuresStoreNothing) {
    // One row is one sign-in: `fault` is injected at `endpoint`, and login() must raise `failure`.
    struct Case {
        const char* name;
        Endpoint endpoint;
        Fault fault;
        AccountFailure failure;
    };
    // The start must be answered with 201 and an authorizationUrl; a 200 fails even though it has
    // one. An answer that is no JSON object gives bad_answer. For tokens, fewer than 32 characters
    // is token_exchange, while enough characters of the wrong kind, or more than 4096, is
    // token_invalid. Lengths count characters: 30 letters plus "é" are 31 characters in 32 bytes,
    // and 11 kana are 33 bytes, both too short; 31 letters plus "é" reach 32 and fail for not
    // being ASCII.
    const std::vector<Case> cases = {
        {"start refused", Endpoint::auth_start, Fault::status_only(500), AccountFailure::login_start},
        {"start answered 200", Endpoint::auth_start, Fault::json(200, {{"authorizationUrl", "http://x"}}), AccountFailure::login_start},
        {"start without url", Endpoint::auth_start, Fault::json(201, Json::object()), AccountFailure::login_start},
        {"start HTML", Endpoint::auth_start, Fault::html_502(), AccountFailure::bad_answer},
        {"start array", Endpoint::auth_start, Fault::raw(201, "[]", "application/json"), AccountFailure::bad_answer},
        {"token refused", Endpoint::auth_token, Fault::status_only(400), AccountFailure::token_exchange},
        {"token short", Endpoint::auth_token,
         Fault::rewrite([](Json& answer, int&) { answer["sessionToken"] = std::string(31, 'a'); }), AccountFailure::token_exchange},
        // The exchange counts characters: 31 of them are too few even in 32 bytes.
        {"token of 31 characters in 32 bytes", Endpoint::auth_token,
         Fault::rewrite([](Json& answer, int&) { answer["sessionToken"] = std::string(30, 'a') + "é"; }),
         AccountFailure::token_exchange},
        {"token of 11 characters in 33 bytes", Endpoint::auth_token,
         Fault::rewrite([](Json& answer, int&) { answer["sessionToken"] = "あいうえおかきくけこさ"; }), AccountFailure::token_exchange},
        // Long enough, but only ASCII may be stored.
        {"token of 32 characters not ASCII", Endpoint::auth_token,
         Fault::rewrite([](Json& answer, int&) { answer["sessionToken"] = std::string(31, 'a') + "é"; }),
         AccountFailure::token_invalid},
        {"token of 4097 characters", Endpoint::auth_token,
         Fault::rewrite([](Json& answer, int&) { answer["sessionToken"] = std::string(4097, 'a'); }), AccountFailure::token_invalid},
        {"token with space", Endpoint::auth_token,
         Fault::rewrite([](Json& answer, int&) { answer["sessionToken"] = std::string(20, 'a') + " " + std::string(20, 'b'); }),
         AccountFailure::token_invalid},
        {"token no sites", Endpoint::auth_token,
         Fault::rewrite([](Json& answer, int&) { answer["sites"] = Json::array(); }), AccountFailure::no_sites},
        {"token bad site", Endpoint::auth_token,
         Fault::rewrite([](Json& answer, int&) { answer["sites"] = Json::array({{{"id", "site_a"}, {"name", ""}}}); }),
         AccountFailure::site_row},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes what an earlier case may have left queued, so each row meets its own fault
        // alone.
        service.clear_faults();
        service.inject(c.endpoint, {c.fault});
        EXPECT_EQ(test::code_of<AccountFailure>(
                      [&] { account.login([&](const std::string& url) { return service.open_browser(url, PHONE); }); }),
                  c.failure);
        // A browser opened by this case has to be finished before the next case changes the
        // faults.
        service.join_browsers();
        EXPECT_FALSE(fs::exists(token_path));
    }
    // With no fault left the start succeeds, so the next two failures come from the opener itself:
    // one that returns false, and an empty function, which must be reported in the same way.
    service.clear_faults();
    EXPECT_EQ(test::code_of<AccountFailure>([&] { account.login([](const std::string&) { return false; }); }), AccountFailure::browser);
    EXPECT_EQ(test::code_of<AccountFailure>([&] { account.login({}); }), AccountFailure::browser);

    // A connection cut without an answer. libcurl tries a reused connection that died once
    // more on a new one, so this runs on a client that has no connection yet.
    KestrovaAccount fresh(service.origin(), std::make_shared<http::CurlHttpClient>(), SessionStore(token_path));
    // `fresh` stores to the same token path, so the check at the end covers this account too.
    service.inject(Endpoint::auth_start, {Fault::close()});
    EXPECT_EQ(test::code_of<AccountFailure>([&] { fresh.login([&](const std::string& url) { return service.open_browser(url, PHONE); }); }),
              AccountFailure::no_connection);
    EXPECT_FALSE(fs::exists(token_path));
}

// The phone number signs in, but the account has no site to work with. That counts as a failed
// sign-in, so no token is stored for it.
TEST_F(AccountTest, AccountWithoutSitesIsRefused) {
    EXPECT_EQ(test::code_of<AccountFailure>([&] {
                  account.login([&](const std::string& url) { return service.open_browser(url, PHONE_NO_SITES); });
              }),
              AccountFailure::no_sites);
    service.join_browsers();
    EXPECT_FALSE(fs::exists(token_path));
}

TEST_F(AccountTest, SessionCheckKeepsTheFileOnErrorsAndRemovesItOn401) {
    EXPECT_EQ(account.current(), std::nullopt);  // no file: no call
    EXPECT_TRUE(service.requests(Endpoint::auth_session_get).empty());

    // Puts a real session in place without a sign-in. The account reads the file anew on each
    // call, so a token saved through another SessionStore is picked up.
    const std::string token = service.issue_session_token(PHONE);
    SessionStore(token_path).save(token);
    // The faults are used up one per request, in this order: 500 and 403 give session_check, the
    // HTML page gives bad_answer. The request after these three is answered normally again. A 403
    // does not count as the end of the session; that takes a 401.
    service.inject(Endpoint::auth_session_get, {Fault::status_only(500), Fault::status_only(403), Fault::html_502()});
    EXPECT_EQ(test::code_of<AccountFailure>([&] { account.current(); }), AccountFailure::session_check);
    EXPECT_EQ(test::code_of<AccountFailure>([&] { account.current(); }), AccountFailure::session_check);
    EXPECT_EQ(test::code_of<AccountFailure>([&] { account.current(); }), AccountFailure::bad_answer);
    // The same token file with an origin where nothing listens: a lost connection says nothing
    // about the session, so the file must stay.
    KestrovaAccount offline("http://127.0.0.1:" + std::to_string(unused_port()), client, SessionStore(token_path));
    EXPECT_EQ(test::code_of<AccountFailure>([&] { offline.current(); }), AccountFailure::no_connection);
    EXPECT_EQ(test::read_file(token_path), token);

    // Succeeds with the very token that outlived the four failures.
    auto state = account.current();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->sites.size(), 2u);

    // The service no longer knows the token, so the same call now reports no session and deletes
    // the file.
    service.end_session(token);
    EXPECT_EQ(account.current(), std::nullopt);
    EXPECT_FALSE(fs::exists(token_path));
}

// Logging out has to work locally even when the service cannot be told: the file goes first, and
// the failure is raised all the same.
TEST_F(AccountTest, LogoutWithoutNetworkStillRemovesTheFile) {
    const int closed_port = unused_port();
    KestrovaAccount offline("http://127.0.0.1:" + std::to_string(closed_port), client, SessionStore(token_path));
    SessionStore(token_path).save(VALID_TOKEN);
    // The caller learns that the service was not reached, although the token is already gone from
    // this machine.
    EXPECT_EQ(test::code_of<AccountFailure>([&] { offline.logout(); }), AccountFailure::no_connection);
    EXPECT_FALSE(fs::exists(token_path));
    EXPECT_NO_THROW(offline.logout());  // nothing stored: no call at all

    // An answer that is not JSON is raised too, after the file is gone.
    SessionStore(token_path).save(VALID_TOKEN);
    service.inject(Endpoint::auth_session_delete, {Fault::html_502()});
    EXPECT_EQ(test::code_of<AccountFailure>([&] { account.logout(); }), AccountFailure::bad_answer);
    EXPECT_FALSE(fs::exists(token_path));
}

// A gateway can be made only with a token on disk. The second half shows that a well-formed stored
// token is enough to build one, even one the service never issued.
TEST_F(AccountTest, GatewayNeedsAStoredToken) {
    EXPECT_EQ(test::code_of<AccountFailure>([&] { account.gateway(SiteProfile{"site_tokyo", "東京現場", account.api_origin()}); }),
              AccountFailure::not_signed_in);
    SessionStore(token_path).save(VALID_TOKEN);
    EXPECT_EQ(account.gateway(SiteProfile{"site_tokyo", "東京現場", account.api_origin()}).site_id(), "site_tokyo");
}

TEST(AccountOrigin, AcceptedAndRefusedOrigins) {
    const std::string domain = build::SERVICE_DOMAIN;
    // `accepted` is the normalised origin, or nullopt where the origin must be refused.
    struct Case {
        std::string origin;
        std::optional<std::string> accepted;
    };
    const std::vector<Case> cases = {
        {"https://www." + domain, "https://www." + domain},
        {"https://" + domain, "https://" + domain},
        {"https://www." + domain + "/", "https://www." + domain},
        {"https://www." + domain + "///", "https://www." + domain},
        {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
        {"http://localhost:1", "http://localhost:1"},
        {"https://www." + domain + "/api", std::nullopt},
        {"https://www." + domain + ":443", std::nullopt},
        {"https://user@www." + domain, std::nullopt},
        {"https://www." + domain + "?x=1", std::nullopt},
        {"https://www." + domain + "#top", std::nullopt},
        {"https://evil." + domain, std::nullopt},
        {"https://www." + domain + ".evil.example", std::nullopt},
        {"http://www." + domain, std::nullopt},
        {"http://127.0.0.1", std::nullopt},
        {"http://127.0.0.1:", std::nullopt},
        {"http://127.0.0.1:0", std::nullopt},
        {"http://127.0.0.1:65536", std::nullopt},
        {"http://127.0.0.1:80/path", std::nullopt},
        {"http://192.168.1.2:8080", std::nullopt},
        {"https://127.0.0.1:8443", std::nullopt},
        {"ftp://www." + domain, std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin);
        if (c.accepted) {
            EXPECT_EQ(checked_api_origin(c.origin), *c.accepted);
        } else {
            EXPECT_EQ(test::code_of<SiteFailure>([&] { checked_api_origin(c.origin); }), SiteFailure::origin);
        }
    }
}

// An origin given to the constructor wins over the environment variable, which wins over the
// built-in default. The client is null because nothing is sent here.
TEST(AccountOrigin, ConstructorTakesGivenThenEnvironmentThenDefault) {
    TempDir dir;
    SessionStore store(dir / "session.token");
    {
        // Clears a value that the developer's own shell may have set; otherwise the default could
        // not be seen.
        test::ScopedEnv unset("KESTROVA_API_ORIGIN", std::nullopt);
        EXPECT_EQ(KestrovaAccount(std::nullopt, nullptr, store).api_origin(), DEFAULT_API_ORIGIN);
    }
    {
        test::ScopedEnv development("KESTROVA_API_ORIGIN", "http://localhost:8123/");
        EXPECT_EQ(KestrovaAccount(std::nullopt, nullptr, store).api_origin(), "http://localhost:8123");
        // An empty string counts as no origin given, so the environment still decides.
        EXPECT_EQ(KestrovaAccount("", nullptr, store).api_origin(), "http://localhost:8123");
        // A given origin beats the environment and has its trailing slash removed like any other.
        EXPECT_EQ(KestrovaAccount("http://127.0.0.1:9/", nullptr, store).api_origin(), "http://127.0.0.1:9");
    }
    // The environment gets no easier check: http without a port is refused, and the constructor
    // itself throws.
    test::ScopedEnv no_port("KESTROVA_API_ORIGIN", "http://localhost");
    EXPECT_EQ(test::code_of<SiteFailure>([&] { KestrovaAccount(std::nullopt, nullptr, store); }), SiteFailure::origin);
}

// load() either returns the content exactly as stored or returns nothing and deletes the file. It
// never trims or repairs a token.
TEST(SessionStoreFile, LoadKeepsOnlyAValidToken) {
    TempDir dir;
    const fs::path path = dir / "session.token";
    SessionStore store(path);
    // `content` is written to the file as it stands; `valid` says whether load() must return it.
    struct Case {
        const char* name;
        std::string content;
        bool valid;
    };
    // Valid is 32 to 4096 characters of printable ASCII without spaces; 31 and 4097 are the first
    // lengths outside. A line end makes a token invalid, so a file saved by an editor that adds
    // one is refused.
    const std::vector<Case> cases = {
        {"shortest", std::string(32, 'a'), true},
        {"longest", std::string(4096, 'b'), true},
        {"printable ASCII", "abc!#$%&'()*+,-./:;<=>?@[]^_`{|}~" + std::string(10, 'z'), true},
        {"line end", VALID_TOKEN + "\n", false},
        {"carriage return", VALID_TOKEN + "\r\n", false},
        {"leading space", " " + VALID_TOKEN, false},
        {"tab inside", VALID_TOKEN + "\t" + VALID_TOKEN, false},
        {"separator 0x1f", VALID_TOKEN + "\x1f", false},
        {"too short", std::string(31, 'a'), false},
        {"too long", std::string(4097, 'a'), false},
        {"far too long", std::string(100000, 'a'), false},
        {"not ASCII", VALID_TOKEN + "é", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_file(path, c.content);
        auto loaded = store.load();
        if (c.valid) {
            EXPECT_EQ(loaded, c.content);
            EXPECT_TRUE(fs::exists(path));
        } else {
            EXPECT_EQ(loaded, std::nullopt);
            // A refused file is removed, so the next load finds no token instead of the same bad
            // one.
            EXPECT_FALSE(fs::exists(path));
        }
    }
    EXPECT_EQ(store.load(), std::nullopt);  // missing file

    // A link is removed, its target left alone.
    test::write_file(dir / "target", VALID_TOKEN);
    // The path is free for the link because the last case was invalid and load() removed its file.
    fs::create_symlink(dir / "target", path);
    EXPECT_EQ(store.load(), std::nullopt);
    // symlink_status looks at the link itself; plain fs::exists would follow it to the target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    EXPECT_EQ(test::read_file(dir / "target"), VALID_TOKEN);

    // Present but unreadable: a folder, or a pipe that must not be opened (it would block).
    fs::create_directory(path);
    // Raised as token_read, not returned as nullopt: something is there that cannot be read, which
    // differs from not being signed in.
    EXPECT_EQ(test::code_of<AccountFailure>([&] { store.load(); }), AccountFailure::token_read);
    // The refused load() left the folder in place. It is empty, so remove() can take it away and
    // free the name for the pipe.
    fs::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    EXPECT_EQ(test::code_of<AccountFailure>([&] { store.load(); }), AccountFailure::token_read);
}

// A token file that group or others may access is first narrowed to 0600 and then used. If that is
// impossible, load() fails and changes nothing.
TEST(SessionStoreFile, ATokenFileOthersCanReadIsMadePrivateOrNotUsed) {
    TempDir dir;
    const fs::path folder = dir / "settings";
    const fs::path path = folder / "session.token";
    fs::create_directories(folder);
    SessionStore store(path);
    // 0640, 0620 and 0604 each open the file through a single bit, for group read, group write or
    // others' read, so none of these may be overlooked. 0644 and 0666 combine several.
    for (const fs::perms wider : {fs::perms(0644), fs::perms(0666), fs::perms(0640), fs::perms(0604), fs::perms(0620)}) {
        SCOPED_TRACE(static_cast<int>(wider));
        test::write_file(path, VALID_TOKEN);
        // Set after writing, since the umask would otherwise affect the mode the file gets.
        fs::permissions(path, wider);
        EXPECT_EQ(store.load(), VALID_TOKEN);
        EXPECT_EQ(test::mode_of(path), 0600u);
    }

    // One that cannot be narrowed (here on a read-only folder) is not used and stays as it was.
    test::write_file(path, VALID_TOKEN);
    fs::permissions(path, fs::perms(0644));
    // The result is a plain number: 0 for the expected failure, 1 for anything else, and
    // CANNOT_MAKE_VIEW if the machine offers no read-only view, in which case the rest is skipped.
    const int code = test::in_read_only_folder(folder, [&] {
        return test::code_of<AccountFailure>([&] { store.load(); }) == AccountFailure::token_read ? 0 : 1;
    });
    if (code == test::CANNOT_MAKE_VIEW) GTEST_SKIP() << "no user namespaces here for a read-only view";
    EXPECT_EQ(code, 0);
    EXPECT_EQ(test::mode_of(path), 0644u);
    EXPECT_EQ(test::read_file(path), VALID_TOKEN);
}

// Compares two crashes: one without a session, which must produce a core dump, and one after
// load(), which must not reveal the token. The first shows that an absent core in the second case
// means something.
TEST(SessionStoreFile, ALoadedTokenNeverReachesACoreDump) {
    if (!test::core_dumps_land_in_the_current_folder())
        GTEST_SKIP() << "this machine's kernel.core_pattern sends core dumps elsewhere";
    TempDir dir;
    const fs::path path = dir / "session.token";
    // Random, so a match in the core can only be this token. "core-" plus 24 bytes in hex makes 53
    // characters, a valid length.
    const std::string token = "core-" + crypto::hex(crypto::random_bytes(24));
    test::write_file(path, token);
    // Already private, so load() has no mode to change here.
    fs::permissions(path, fs::perms(0600));
    // Separate folders keep the core of the first crash from being taken for one of the second.
    fs::create_directories(dir / "quiet");
    fs::create_directories(dir / "signed-in");
    // A crash of a copy of this test that holds no session leaves a core here.
    ASSERT_TRUE(test::core_dump_of(dir / "quiet", [] {})) << "no core dump was written at all";

    // One that holds the loaded token when it crashes leaves none with the token in it.
    static std::optional<std::string> held;
    // The loaded token goes into a static variable, so it is still in memory when the crash
    // follows the end of this function.
    const auto core = test::core_dump_of(dir / "signed-in", [&] { held = SessionStore(path).load(); });
    EXPECT_TRUE(!core || core->find(token) == std::string::npos) << "the session token is in the core dump";
}

TEST(SessionStoreFile, SaveReplacesAtomicallyAndClearIsIdempotent) {
    TempDir dir;
    // Neither "a" nor "b" exists; save() has to create them.
    const fs::path path = dir / "a" / "b" / "session.token";
    SessionStore store(path);
    // Too short, a line end, too long, not ASCII: the token is checked before anything touches the
    // disk, so not even the folders appear.
    for (const std::string& bad : {std::string(31, 'x'), VALID_TOKEN + "\n", std::string(4097, 'x'), VALID_TOKEN + "ü"}) {
        EXPECT_EQ(test::code_of<AccountFailure>([&] { store.save(bad); }), AccountFailure::token_invalid);
        EXPECT_FALSE(fs::exists(path.parent_path()));  // nothing created for an invalid token
    }
    store.save(VALID_TOKEN);
    // The second save replaces the first as a whole, and no temporary file stays beside it.
    store.save(std::string(50, 'n'));
    EXPECT_EQ(test::read_file(path), std::string(50, 'n'));
    EXPECT_EQ(test::mode_of(path), 0600u);
    EXPECT_EQ(test::names_in(path.parent_path()), std::vector<std::string>{"session.token"});

    // A failing write leaves the old token and no temporary file.
    fs::permissions(path.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
    // Root may write to the folder whatever its mode says, so the save would succeed and the check
    // is left out.
    if (::geteuid() != 0) {
        EXPECT_ANY_THROW(store.save(VALID_TOKEN));
        EXPECT_EQ(test::read_file(path), std::string(50, 'n'));
    }
    // The write permission has to come back before clear(), since deleting a file needs it on the
    // folder.
    fs::permissions(path.parent_path(), fs::perms::owner_all);

    store.clear();
    EXPECT_FALSE(fs::exists(path));
    // Nothing is left to delete, and that is no error: logging out twice is fine.
    EXPECT_NO_THROW(store.clear());
}

// ---------------------------------------------------------------- temporaries of the token store

namespace {

// Names the token store gives its temporary files, and names that only look alike.
const std::vector<std::string> LEFTOVERS = {"session-0123456789abcdef", "session-zzzzzzzzzzzzzzzz",
                                            "session-a1b2c3d4e5f6g7h8"};
// A temporary name is "session-" followed by exactly 16 lower-case letters or digits. The first
// four names each break one part of that: capitals, 15 characters, 17 characters, an underscore.
// The others are different files that merely start alike and must survive.
const std::vector<std::string> LOOKALIKES = {"session-0123456789ABCDEF", "session-0123456789abcde",
                                             "session-0123456789abcdefg", "session-0123456789abcde_",
                                             "session.json", "session.token.bak", "site.json", "session-"};

// Plants leftovers (holding a token, as a killed save leaves them) and lookalikes beside `token_path`,
// plus a folder and a link that carry a leftover's name.
void plant(const fs::path& token_path) {
    const fs::path dir = token_path.parent_path();
    fs::create_directories(dir);
    for (const auto& name : LEFTOVERS) test::write_file(dir / name, VALID_TOKEN);
    for (const auto& name : LOOKALIKES) test::write_file(dir / name, "keep");
    // The folder of sixteen "a" and the link of sixteen "b" fit the pattern of a temporary name in
    // full, so they are kept for not being regular files. This first folder has 13 characters
    // after the dash.
    fs::create_directory(dir / "session-folder0000000");
    fs::create_directory(dir / "session-aaaaaaaaaaaaaaaa");
    // Points at a file that must keep its content, so following the link would show.
    // create_symlink throws if the link already exists, so plant() can run only once for a folder.
    fs::create_symlink(dir / "site.json", dir / "session-bbbbbbbbbbbbbbbb");
}

// What must be left beside the token file once the leftovers are gone.
std::vector<std::string> kept_beside(const fs::path& token_path, bool token_file) {
    // Builds the full list of expected names and sorts it, because it is compared element by
    // element with what names_in() returns.
    std::vector<std::string> names = LOOKALIKES;
    names.insert(names.end(), {"session-folder0000000", "session-aaaaaaaaaaaaaaaa", "session-bbbbbbbbbbbbbbbb"});
    if (token_file) names.push_back(token_path.filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// load() and clear() both sweep the token's folder, whether or not a token file exists. The sweep
// does not go into subfolders.
TEST(SessionStoreFile, LoadAndClearRemoveLeftoverTemporariesAndNothingElse) {
    TempDir dir;
    const fs::path path = dir / "settings" / "session.token";
    SessionStore store(path);
    plant(path);
    EXPECT_EQ(store.load(), std::nullopt);  // no token file: the leftovers go all the same
    EXPECT_EQ(test::names_in(path.parent_path()), kept_beside(path, false));

    store.save(VALID_TOKEN);
    plant(path.parent_path() / "again" / "session.token");  // another folder is no concern
    // The lookalikes, folders and link from the first plant() are still there, so only the
    // leftovers are written again.
    for (const auto& name : LEFTOVERS) test::write_file(path.parent_path() / name, VALID_TOKEN);
    EXPECT_EQ(store.load(), VALID_TOKEN);
    std::vector<std::string> expected = kept_beside(path, true);
    expected.push_back("again");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(test::names_in(path.parent_path()), expected);

    for (const auto& name : LEFTOVERS) test::write_file(path.parent_path() / name, VALID_TOKEN);
    store.clear();
    // The entry is certain to be found, since the list was built with the token file in it. After
    // clear() just that name is missing, besides the leftovers.
    expected.erase(std::find(expected.begin(), expected.end(), "session.token"));
    EXPECT_EQ(test::names_in(path.parent_path()), expected);
    EXPECT_EQ(test::read_file(path.parent_path() / "site.json"), "keep");
}

TEST_F(AccountTest, LogoutRemovesLeftoverTemporaries) {
    // A session the service knows, so that logout() succeeds and does not raise.
    SessionStore(token_path).save(service.issue_session_token(PHONE));
    plant(token_path);
    account.logout();
    EXPECT_EQ(test::names_in(token_path.parent_path()), kept_beside(token_path, false));
}

// Produces real leftovers instead of planted ones: a child saves without pause and is killed at
// varying moments until a temporary file stays behind. The next load() must then clear it away.
TEST(SessionStoreFile, SavesKilledMidwayLeaveNothingTheNextLoadKeeps) {
    TempDir dir;
    const fs::path path = dir / "session.token";
    // Counts the temporary files. "session.token" does not begin with "session-", so the token
    // file is not counted.
    auto leftovers = [&] {
        int count = 0;
        for (const auto& name : test::names_in(dir.path())) count += name.starts_with("session-");
        return count;
    };
    // Kill a process that saves over and over until a kill has caught one between its
    // temporary file and the rename.
    for (int round = 0; round < 200 && leftovers() == 0; ++round) {
        // At most 200 children are tried, and the loop ends with the first leftover.
        test::ChildProcess child = test::ChildProcess::fork([&] {
            SessionStore store(path);
            // One save before the signal: a child's first writes pay for its copy of the parent
            // (slow under a sanitizer), and the kill must land in the loop, not before it.
            store.save(std::string(32, 'k'));
            (void)!::write(1, "saving\n", 7);
            // Lengths run from 32 to 95 and start over, so each save writes a valid token that
            // differs in size from the one before.
            for (int i = 0;; ++i) store.save(std::string(32 + i % 64, 'k'));
            return 0;
        });
        // Waits until the child has finished its first save and is about to enter the loop.
        ASSERT_TRUE(child.wait_for_output("saving", 10s));
        // Spreads the kills over 0 to 1900 microseconds in steps of 100: round 7 waits 700, round
        // 25 waits 500. A fixed delay might miss the short moment between write and rename each
        // time.
        std::this_thread::sleep_for(std::chrono::microseconds(100 * (round % 20)));
        // SIGKILL cannot be caught, so the child gets no chance to tidy up.
        child.signal(SIGKILL);
        EXPECT_EQ(child.finish(10s).signal, SIGKILL);
    }
    // Without a leftover the checks below would pass without having tested anything.
    ASSERT_GT(leftovers(), 0) << "no kill landed inside a save";
    // This load() does the clean-up; the returned token is the last one whose rename was
    // completed, if there was one.
    const std::optional<std::string> token = SessionStore(path).load();
    EXPECT_EQ(leftovers(), 0);
    // The token file itself is never half-written: it holds one whole token or is not there.
    if (token) {
        EXPECT_TRUE(valid_session_token(*token));
    }
    EXPECT_EQ(test::names_in(dir.path()), token ? std::vector<std::string>{"session.token"} : std::vector<std::string>{});
}

// ---------------------------------------------------------------- a real browser

namespace {

// Returns the first path that exists, or nothing, in which case the browser test is skipped.
std::optional<fs::path> find_chromium() {
    for (const char* candidate : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
        if (fs::exists(candidate)) return fs::path(candidate);
    return std::nullopt;
}

// Headless Chromium in a process group of its own, asked to stop, then ended with the whole group.
class HeadlessChromium {
public:
    HeadlessChromium(const fs::path& binary, const fs::path& profile, const std::string& url)
        : browser_(arguments(binary, profile, url),
                   // Its chatter goes to a log beside the profile, which helps when the sign-in hangs.
                   test::ChildOptions{.output_file = profile.string() + ".log", .own_process_group = true}) {}
    ~HeadlessChromium() {
        browser_.signal(SIGTERM);
        browser_.finish(5s);
    }
    bool started() const { return browser_.running(); }

private:
    // Static because it runs while the object is still being built, before browser_ exists. The
    // profile folder of its own keeps the run apart from any Chromium the user has open.
    static std::vector<std::string> arguments(const fs::path& binary, const fs::path& profile, const std::string& url) {
        std::vector<std::string> args = {binary.string(),
                                         "--headless",
                                         "--disable-gpu",
                                         "--no-first-run",
                                         "--disable-background-networking",
                                         "--disable-component-update",
                                         "--disable-sync",
                                         "--user-data-dir=" + profile.string()};
        if (::geteuid() == 0) args.push_back("--no-sandbox");  // Chromium refuses root otherwise
        args.push_back(url);
        return args;
    }

    test::ChildProcess browser_;
};

}  // namespace

TEST_F(AccountTest, SignInThroughHeadlessChromium) {
    auto chromium = find_chromium();
    if (!chromium) GTEST_SKIP() << "chromium is not installed (scripts/setup.sh installs it)";
    // The authorization page signs this account in at once and redirects to the callback.
    FakeAccount instant;
    // The digits end in 2222, which is what the sign-in has to report as phoneLast4.
    instant.phone_digits = "09011112222";
    instant.auto_redirect = true;
    instant.sites = {{"site_tokyo", "東京現場", {}}, {"site_osaka", "大阪現場", {}}};
    service.add_account(instant);
    std::unique_ptr<HeadlessChromium> browser;
    // A browser that never comes back fails the test instead of hanging it.
    CancelEvent cancel, done;
    // After 90 s without `done`, the watchdog sets the cancel event, which makes the waiting
    // login() fail. When the sign-in ends sooner, `done` lets the thread finish at once.
    std::thread watchdog([&] {
        if (!done.wait_for(90s)) cancel.set();
    });
    std::optional<AccountState> signed_in;
    // Holds the text of a failure, while `signed_in` stays empty; both go into the assertion
    // below.
    const std::string message = test::failure_of([&] {
        signed_in = account.login(
            [&](const std::string& url) {
                browser = std::make_unique<HeadlessChromium>(*chromium, dir / "chromium-profile", url);
                // A process that is already gone counts as a browser that could not be opened.
                return browser->started();
            },
            &cancel);
    });
    // Has to come before the join, which would otherwise last until the 90 s are over.
    done.set();
    watchdog.join();
    // Ends Chromium before its log is read.
    browser.reset();
    const fs::path log = dir / "chromium-profile.log";
    // A failing ASSERT leaves the test at once, so it stands after the join: a thread still
    // joinable would end the process when destroyed.
    ASSERT_TRUE(signed_in) << message << "\n" << (fs::exists(log) ? test::read_file(log) : std::string());
    const AccountState& state = *signed_in;
    EXPECT_EQ(state.sites.size(), 2u);
    EXPECT_EQ(state.phoneLast4, "2222");
    EXPECT_EQ(test::read_file(token_path), state.token);
    // The browser's visit led to one exchange; a further request from it must not use the code
    // again.
    EXPECT_EQ(service.requests(Endpoint::auth_token).size(), 1u);
}

// ---------------------------------------------------------------- secrets stay out of output

TEST_F(AccountTest, CodeAndTokenNeverLeaveTheTokenFile) {
    // The sign-in runs in a child process of its own, with its own home, settings, temporary
    // and working folders, so that everything it prints or writes can be searched.
    const fs::path root = dir / "child";
    // Every place the child is told to write to lies below `root`, so one walk over that folder
    // covers them all.
    for (const char* sub : {"home", "config", "tmp", "cwd"}) fs::create_directories(root / sub);
    // Lies outside `root`: it only passes the authorization URL to the test and is not searched.
    const fs::path url_file = dir / "authorization-url";
    const fs::path child_token = root / "config" / "kestrova-import" / "session.token";  // the default place
    test::ProcessResult result;
    std::thread child([&] {
        // `env -C` sets the working folder, and the variables point home, settings and temporary
        // files into `root`. run_process returns when the child has ended, so it runs on a thread
        // while this test plays the browser for it.
        result = test::run_process({"env", "-C", (root / "cwd").string(), "HOME=" + (root / "home").string(),
                                    "XDG_CONFIG_HOME=" + (root / "config").string(),
                                    "TMPDIR=" + (root / "tmp").string(), "KESTROVA_API_ORIGIN=" + service.origin(),
                                    (test::executable_directory() / "account_login_child").string(),
                                    url_file.string()});
    });
    std::string url;
    // Polls for up to 10 s (200 times 50 ms). An existing but still empty file is read again,
    // since the child may be about to write it.
    for (int i = 0; i < 200 && url.empty(); ++i) {
        std::this_thread::sleep_for(50ms);
        if (fs::exists(url_file)) url = test::read_file(url_file);
    }
    ASSERT_FALSE(url.empty()) << "the child never asked for a browser";
    EXPECT_TRUE(service.open_browser(url, PHONE));
    service.join_browsers();
    // `result` is filled by the thread and may be read only after this.
    child.join();
    ASSERT_EQ(result.exit_code, 0) << result.output;
    EXPECT_NE(result.output.find("signed in with 2 sites"), std::string::npos) << result.output;

    // The secrets come from the exchange the service recorded and from the token file, so the
    // child does not have to reveal them.
    const std::string code = service.requests(Endpoint::auth_token).at(0).json().value().at("code");
    const std::string verifier = service.requests(Endpoint::auth_token).at(0).json().value().at("codeVerifier");
    const std::string token = test::read_file(child_token);
    // Guards the search below: an empty string is found in any text, and a very short one could
    // turn up by chance.
    ASSERT_GE(code.size(), 8u);
    ASSERT_TRUE(valid_session_token(token));
    for (const std::string& secret : {code, token, verifier}) {
        EXPECT_EQ(result.output.find(secret), std::string::npos) << "secret in the child's output";
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            // The token file is where the token belongs, so it is left out; folders and other
            // entries that are not regular files have no content to search.
            if (!entry.is_regular_file() || entry.path() == child_token) continue;
            EXPECT_EQ(test::read_file(entry.path()).find(secret), std::string::npos) << entry.path();
        }
    }
}

TEST(AccountFailures, Sentences) {
    // Pins the exact sentence a user sees for each code listed, so a change of wording has to be
    // made here as well. A new code needs a row of its own.
    const std::vector<std::pair<AccountFailure, std::string>> sentences = {
        {AccountFailure::no_connection, "Kestrovaへ接続できません。インターネット接続を確認してください。"},
        {AccountFailure::bad_answer, "Kestrovaからの応答を読み込めませんでした。しばらくしてからやり直してください。"},
        {AccountFailure::login_start, "ログインを開始できませんでした。しばらくしてからやり直してください。"},
        {AccountFailure::browser, "ブラウザでログイン画面を開けませんでした。もう一度お試しください。"},
        {AccountFailure::callback, "ログインの応答を確認できませんでした。最初からやり直してください。"},
        {AccountFailure::token_exchange, "ログインを完了できませんでした。ブラウザからやり直してください。"},
        {AccountFailure::no_sites, "このアカウントに利用可能な事業所がありません。管理画面を確認してください。"},
        {AccountFailure::site_row, "事業所の情報を読み込めませんでした。管理者に確認してください。"},
        {AccountFailure::session_check, "ログイン状態を確認できませんでした。しばらくしてからやり直してください。"},
        {AccountFailure::not_signed_in, "Kestrovaへログインしてください。"},
        {AccountFailure::token_read, "ログイン情報を読み込めませんでした。保存先を確認してください。"},
        {AccountFailure::token_invalid, "ログイン情報を確認できませんでした。設定からもう一度ログインしてください。"},
        {AccountFailure::session_expired, "ログインの有効期限が切れました。設定からもう一度ログインしてください。"},
        {AccountFailure::drive_recordings, "Google Driveの録画情報を読み込めませんでした。もう一度接続してください。"},
        {AccountFailure::approval_record, "提供承認を記録できませんでした。もう一度お試しください。"},
        {AccountFailure::gateway_default, "Kestrovaで処理を完了できませんでした。しばらくしてからやり直してください。"},
        {AccountFailure::upload_preparation,
         "Google Driveへの保存を準備できませんでした。しばらくしてからやり直してください。"},
        {AccountFailure::upload_verification, "Google Drive上の保存結果を確認できませんでした。もう一度お試しください。"},
        {AccountFailure::approval_create, "提供承認を開始できませんでした。通信状態を確認し、もう一度お試しください。"},
        {AccountFailure::agreements_not_ready, "提供に必要な同意書を確認できませんでした。管理者に確認してください。"},
        {AccountFailure::approval_status, "提供承認の状態を確認できませんでした。もう一度お試しください。"},
    };
    // The code's number is printed on a mismatch, to tell which row failed.
    for (const auto& [code, text] : sentences) EXPECT_EQ(sentence(code), text) << static_cast<int>(code);
}
