// Browser sign-in with a proof key (RFC 7636, S256) and the desktop session, driven by curl.

#include <regex>

#include "fixture.h"

namespace kestrova::test {
namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::string percent_decode(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Splits a redirect target into the redirect URI and its query pairs.
struct Redirect {
    std::string base;
    std::map<std::string, std::string> query;
};

Redirect parse_redirect(const std::string& location) {
    Redirect r;
    auto q = location.find('?');
    r.base = location.substr(0, q);
    std::string rest = q == std::string::npos ? "" : location.substr(q + 1);
    std::size_t start = 0;
    while (start <= rest.size() && !rest.empty()) {
        std::size_t amp = rest.find('&', start);
        std::string pair = rest.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        auto eq = pair.find('=');
        r.query[percent_decode(pair.substr(0, eq))] = eq == std::string::npos ? "" : percent_decode(pair.substr(eq + 1));
        if (amp == std::string::npos) break;
        start = amp + 1;
    }
    return r;
}

std::string start_body(const std::string& redirect_uri, const std::string& challenge, const std::string& state) {
    Json body = Json::object();
    body["redirectUri"] = redirect_uri;
    body["codeChallenge"] = challenge;
    body["clientState"] = state;
    return body.dump();
}

std::string token_body(const std::string& code, const std::string& verifier) {
    Json body = Json::object();
    body["code"] = code;
    body["codeVerifier"] = verifier;
    return body.dump();
}

class SignIn : public FakeServiceTest {
protected:
    // Starts a sign-in; returns the authorization URL's path and query.
    std::string start(const Pkce& pkce, const std::string& state,
                      const std::string& redirect = "http://127.0.0.1:45999/callback") {
        CurlResult started = curl.service("POST", "/api/v1/desktop-auth/start", start_body(redirect, pkce.challenge, state));
        EXPECT_EQ(started.status, 201) << started.body;
        std::string url = started.json().value("authorizationUrl", "");
        EXPECT_EQ(url.rfind(service.origin() + "/", 0), 0u) << url;
        return url.substr(service.origin().size());
    }

    // Signs in the auto-redirect account; returns the code from the redirect.
    std::string auto_code(const Pkce& pkce) {
        CurlResult page = curl.service("GET", start(pkce, "state-1"));
        EXPECT_EQ(page.status, 302);
        return parse_redirect(page.header("Location").value_or("")).query["code"];
    }

    std::string sign_in_auto() {
        Pkce pkce = make_pkce();
        CurlResult token = curl.service("POST", "/api/v1/desktop-auth/token", token_body(auto_code(pkce), pkce.verifier));
        EXPECT_EQ(token.status, 200) << token.body;
        return token.json().value("sessionToken", "");
    }
};

TEST_F(SignIn, StartAcceptsOnlyALoopbackCallbackAndAWellFormedChallenge) {
    Pkce pkce = make_pkce();
    struct Case {
        std::string redirect, challenge, state;
        const char* code;
    } cases[] = {
        {"http://127.0.0.1:8080/callback", pkce.challenge, "s", nullptr},
        {"http://localhost:8080/callback", pkce.challenge, "s", nullptr},
        {"http://example.com:8080/callback", pkce.challenge, "s", "invalid_redirect_uri"},
        {"https://127.0.0.1:8080/callback", pkce.challenge, "s", "invalid_redirect_uri"},
        {"http://127.0.0.1/callback", pkce.challenge, "s", "invalid_redirect_uri"},
        {"http://127.0.0.1:8080/other", pkce.challenge, "s", "invalid_redirect_uri"},
        {"http://127.0.0.1:8080/callback?x=1", pkce.challenge, "s", "invalid_redirect_uri"},
        {"http://127.0.0.1:70000/callback", pkce.challenge, "s", "invalid_redirect_uri"},
        {"http://127.0.0.1:8080/callback", pkce.challenge.substr(1), "s", "invalid_code_challenge"},
        {"http://127.0.0.1:8080/callback", pkce.challenge, "", "invalid_client_state"},
        {"http://127.0.0.1:8080/callback", pkce.challenge, "has space", "invalid_client_state"},
    };
    for (const Case& c : cases) {
        CurlResult r = curl.service("POST", "/api/v1/desktop-auth/start", start_body(c.redirect, c.challenge, c.state));
        if (!c.code) {
            EXPECT_EQ(r.status, 201) << c.redirect;
        } else {
            EXPECT_EQ(r.status, 400) << c.redirect;
            EXPECT_EQ(r.json().value("code", ""), c.code) << c.redirect;
        }
    }
    CurlResult not_json = curl.run({"-X", "POST", "-H", "Accept: application/json", "-H", "Content-Type: application/json",
                                    "--data-binary", "[1]",
                                    service.origin() + "/api/v1/desktop-auth/start"});
    EXPECT_EQ(not_json.status, 400);
}

TEST_F(SignIn, SmsFormRedirectsWithCodeAndStateAndTheCodeNeedsTheRightVerifierOnce) {
    service.set_auto_redirect(AUTO_PHONE, false);
    Pkce pkce = make_pkce();
    const std::string state = "st~ate.+/=&x";
    const std::string redirect = "http://127.0.0.1:45999/callback";
    std::string target = start(pkce, state, redirect);
    std::string request_id = parse_redirect(target).query["request"];

    CurlResult page = curl.service("GET", target);
    ASSERT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("電話番号"), std::string::npos);
    EXPECT_EQ(page.header("Content-Type").value_or(""), "text/html; charset=utf-8");

    auto post = [&](const std::string& fields) {
        return curl.run({"--data-binary", fields, "-H", "Content-Type: application/x-www-form-urlencoded",
                         service.origin() + "/desktop-login"});
    };
    CurlResult asked = post("request=" + request_id + "&phone=090-1234-5678");
    ASSERT_EQ(asked.status, 200);
    EXPECT_NE(asked.body.find("確認コード"), std::string::npos);
    EXPECT_NE(asked.body.find("末尾5678"), std::string::npos);

    CurlResult wrong = post("request=" + request_id + "&phone=09012345678&code=111111");
    EXPECT_EQ(wrong.status, 200);
    EXPECT_NE(wrong.body.find("確認コードが正しくありません。"), std::string::npos);

    CurlResult right = post("request=" + request_id + "&phone=09012345678&code=246810");
    ASSERT_EQ(right.status, 302) << right.body;
    Redirect back = parse_redirect(right.header("Location").value_or(""));
    EXPECT_EQ(back.base, redirect);
    EXPECT_EQ(back.query.size(), 2u);
    EXPECT_EQ(back.query["state"], state);
    const std::string code = back.query["code"];
    ASSERT_FALSE(code.empty());

    // The request is spent: the page cannot issue a second code.
    EXPECT_EQ(curl.service("GET", target).status, 404);

    CurlResult bad = curl.service("POST", "/api/v1/desktop-auth/token", token_body(code, make_pkce().verifier));
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.json().value("code", ""), "invalid_grant");
    // One try per code: the right verifier after a wrong one is refused as well.
    CurlResult late = curl.service("POST", "/api/v1/desktop-auth/token", token_body(code, pkce.verifier));
    EXPECT_EQ(late.status, 400);
    EXPECT_TRUE(service.active_sessions().empty());
}

TEST_F(SignIn, TokenAnswersSitesAndPhoneDigitsAndASecondUseOfTheCodeEndsTheSession) {
    Pkce pkce = make_pkce();
    std::string code = auto_code(pkce);
    CurlResult token = curl.service("POST", "/api/v1/desktop-auth/token", token_body(code, pkce.verifier));
    ASSERT_EQ(token.status, 200) << token.body;
    Json answer = token.json();
    std::string session = answer.value("sessionToken", "");
    EXPECT_GE(session.size(), 32u);
    EXPECT_TRUE(std::regex_match(session, std::regex("[\\x21-\\x7e]+")));
    EXPECT_EQ(answer["sites"], Json::parse(R"([{"id":"site_demo","name":"デモ事業所"}])"));
    EXPECT_EQ(answer["phoneLast4"], "2222");

    CurlResult current = curl.service("GET", "/api/v1/desktop-auth/session", {}, {"Authorization: Bearer " + session});
    ASSERT_EQ(current.status, 200);
    EXPECT_EQ(current.json()["sites"], answer["sites"]);

    CurlResult again = curl.service("POST", "/api/v1/desktop-auth/token", token_body(code, pkce.verifier));
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(curl.service("GET", "/api/v1/desktop-auth/session", {}, {"Authorization: Bearer " + session}).status, 401);
}

TEST_F(SignIn, SessionCheckAndSignOut) {
    std::string session = sign_in_auto();
    auto get = [&](const std::string& auth) {
        return curl.service("GET", "/api/v1/desktop-auth/session", {}, {"Authorization: " + auth});
    };
    EXPECT_EQ(get("Bearer " + session).status, 200);
    EXPECT_EQ(get("Bearer " + session + "x").status, 401);
    EXPECT_EQ(get("bearer " + session).status, 401);
    EXPECT_EQ(curl.service("GET", "/api/v1/desktop-auth/session").status, 401);

    CurlResult quiet = get("Bearer " + service.issue_session_token(QUIET_PHONE));
    ASSERT_EQ(quiet.status, 200);
    EXPECT_FALSE(quiet.json().contains("phoneLast4"));

    CurlResult out = curl.service("DELETE", "/api/v1/desktop-auth/session", {}, {"Authorization: Bearer " + session});
    EXPECT_EQ(out.status, 200);
    EXPECT_TRUE(out.json().is_object());
    EXPECT_EQ(get("Bearer " + session).status, 401);
    EXPECT_EQ(curl.service("DELETE", "/api/v1/desktop-auth/session", {}, {"Authorization: Bearer " + session}).status,
              401);
}

TEST_F(SignIn, FiveWrongCodesEndTheRequest) {
    Pkce pkce = make_pkce();
    std::string request_id = parse_redirect(start(pkce, "s")).query["request"];
    service.set_auto_redirect(AUTO_PHONE, false);
    auto post = [&](const std::string& code) {
        return curl.run({"--data-binary", "request=" + request_id + "&phone=09012345678&code=" + code,
                         service.origin() + "/desktop-login"});
    };
    for (int i = 0; i < 4; ++i) EXPECT_EQ(post("000000").status, 200);
    EXPECT_EQ(post("000000").status, 403);
    EXPECT_EQ(post("246810").status, 404);
}

TEST_F(SignIn, StandInBrowserSignsInAndFollowsTheRedirect) {
    // The service's own port serves as the callback here: it logs the request and answers 404.
    const std::string callback = service.origin() + "/callback";
    Pkce pkce = make_pkce();
    std::string automatic = service.origin() + start(pkce, "auto-state", callback);
    std::string form = service.origin() + start(pkce, "form-state", callback);
    EXPECT_FALSE(service.open_browser("http://127.0.0.2:1/desktop-login"));
    ASSERT_TRUE(service.open_browser(automatic));
    ASSERT_TRUE(service.open_browser(form, FORM_PHONE));
    EXPECT_EQ(service.join_browsers(), (std::vector<int>{404, 404}));

    std::vector<std::string> states;
    for (const RecordedRequest& r : service.requests(Endpoint::other))
        if (r.path == "/callback") states.push_back(parse_redirect(r.target).query["state"]);
    std::sort(states.begin(), states.end());
    EXPECT_EQ(states, (std::vector<std::string>{"auto-state", "form-state"}));
}

}  // namespace
}  // namespace kestrova::test
