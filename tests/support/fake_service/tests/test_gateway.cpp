// Gateway calls: bearer token and site header, approvals bound to a manifest digest,
// and the Drive listing, driven by curl.

#include "base/crypto.h"
#include "fixture.h"

namespace kestrova::test {
namespace {

const std::map<std::string, std::string> CONTENTS = {
    {"frames.jsonl", "{\"frame\":1}\n"},
    {"imu.jsonl", "{\"t\":0}\n"},
    {"metadata.json", "{\"schema\":\"kestrova.orvane.raw.v1\"}"},
    {"rgb.mp4", "not really a video"},
};

using Gateway = FakeServiceTest;

TEST_F(Gateway, EveryCallNeedsALiveTokenAndOneOfTheAccountsSites) {
    const std::string good = token();
    const std::string ended = token();
    service.end_session(ended);
    const std::string body = R"({"unitIds":[]})";
    struct Case {
        std::vector<std::string> headers;
        int status;
        const char* code;
    } cases[] = {
        {{"Authorization: Bearer " + good, "X-Kestrova-Site-Id: site_demo"}, 200, nullptr},
        {{"X-Kestrova-Site-Id: site_demo"}, 401, "unauthorized"},
        {{"Authorization: Bearer " + ended, "X-Kestrova-Site-Id: site_demo"}, 401, "unauthorized"},
        {{"Authorization: Bearer unknown-token-unknown-token-unknown", "X-Kestrova-Site-Id: site_demo"}, 401,
         "unauthorized"},
        {{"Authorization: Bearer " + good}, 403, "site_not_allowed"},
        {{"Authorization: Bearer " + good, "X-Kestrova-Site-Id: site_elsewhere"}, 403, "site_not_allowed"},
    };
    for (const Case& c : cases) {
        CurlResult r = curl.service("POST", "/api/v1/drive-recordings", body, c.headers);
        EXPECT_EQ(r.status, c.status) << c.headers.size();
        if (c.code) {
            EXPECT_EQ(r.json().value("code", ""), c.code);
        }
    }
    // The auto-redirect account has only site_demo.
    CurlResult foreign = curl.gateway("POST", "/api/v1/drive-recordings", service.issue_session_token(AUTO_PHONE),
                                      OTHER_SITE, body);
    EXPECT_EQ(foreign.status, 403);
    CurlResult form_encoded = curl.run({"-H", "Accept: application/json", "-H", "Authorization: Bearer " + good, "-H",
                                        "X-Kestrova-Site-Id: site_demo", "--data-binary", body,
                                        service.origin() + "/api/v1/drive-recordings"});
    EXPECT_EQ(form_encoded.status, 415);
    EXPECT_EQ(curl.gateway("POST", "/api/v1/no-such-thing", good, SITE, body).status, 404);
}

// Every call of the program asks for JSON; an answer for a client that did not is refused.
TEST_F(Gateway, EveryApiEndpointAnswersOnlyThoseThatAcceptJson) {
    const std::vector<std::pair<std::string, std::string>> endpoints = {
        {"POST", "/api/v1/desktop-auth/start"},   {"POST", "/api/v1/desktop-auth/token"},
        {"GET", "/api/v1/desktop-auth/session"},  {"DELETE", "/api/v1/desktop-auth/session"},
        {"POST", "/api/v1/drive-recordings"},     {"POST", "/api/v1/drive-uploads"},
        {"POST", "/api/v1/drive-uploads/a/verify"}, {"POST", "/api/v1/approval-requests"},
        {"GET", "/api/v1/approval-requests/a"},   {"POST", "/api/v1/approval-requests/a/desktop-complete"},
    };
    const std::vector<std::pair<std::string, bool>> accepts = {
        {"Accept:", false},  // no Accept header at all
        {"Accept: */*", false},
        {"Accept: text/html", false},
        {"Accept: application/json", true},
        {"Accept: text/html, Application/JSON;q=0.9", true},
    };
    for (const auto& [method, path] : endpoints) {
        for (const auto& [accept, taken] : accepts) {
            CurlResult r = curl.run({"-X", method, "-H", accept, "-H", "Authorization: Bearer " + token(), "-H",
                                     "X-Kestrova-Site-Id: site_demo", "-H", "Content-Type: application/json",
                                     "--data-binary", "{}", service.origin() + path});
            if (taken) {
                EXPECT_NE(r.status, 406) << method << " " << path << " " << accept;
            } else {
                EXPECT_EQ(r.status, 406) << method << " " << path << " " << accept;
                EXPECT_EQ(r.json().value("code", ""), "not_acceptable");
            }
        }
    }
    // The sign-in page is for browsers.
    EXPECT_NE(curl.run({"-H", "Accept: text/html", service.origin() + "/desktop-login?request=x"}).status, 406);
}

TEST_F(Gateway, ApprovalIsCreatedCompletedAndThenReportedComplete) {
    const std::string t = token();
    CurlResult created = curl.gateway("POST", "/api/v1/approval-requests", t, SITE, manifest_body(UNIT, CONTENTS));
    ASSERT_EQ(created.status, 201) << created.body;
    Json answer = created.json();
    const std::string id = answer.value("approvalId", "");
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(answer["status"], "pending");
    Json details = answer["details"];
    EXPECT_FALSE(details.value("statement", "").empty());
    EXPECT_EQ(details["files"], Json::parse(R"([{"path":"frames.jsonl"},{"path":"imu.jsonl"},)"
                                            R"({"path":"metadata.json"},{"path":"rgb.mp4"}])"));
    EXPECT_EQ(details["siteAgreementCount"], 1);
    EXPECT_EQ(details["staffConsentCount"], 1);

    CurlResult pending = curl.gateway("GET", "/api/v1/approval-requests/" + id, t, SITE);
    ASSERT_EQ(pending.status, 200);
    EXPECT_EQ(pending.json()["status"], "pending");
    EXPECT_EQ(curl.gateway("GET", "/api/v1/approval-requests/" + id, t, OTHER_SITE).status, 404);
    EXPECT_EQ(curl.gateway("GET", "/api/v1/approval-requests/apr_unknown", t, SITE).status, 404);
    EXPECT_EQ(curl.gateway("POST", "/api/v1/approval-requests/" + id + "/desktop-complete", t, OTHER_SITE).status, 404);

    CurlResult done = curl.gateway("POST", "/api/v1/approval-requests/" + id + "/desktop-complete", t, SITE);
    ASSERT_EQ(done.status, 200);
    const std::string event = done.json().value("approvalEventId", "");
    EXPECT_EQ(event.rfind("apv_", 0), 0u) << event;
    EXPECT_EQ(curl.gateway("GET", "/api/v1/approval-requests/" + id, t, SITE).json()["approvalEventId"], event);

    CurlResult again = curl.gateway("POST", "/api/v1/approval-requests", t, SITE, manifest_body(UNIT, CONTENTS));
    ASSERT_EQ(again.status, 200);
    EXPECT_EQ(again.json()["status"], "complete");
    EXPECT_EQ(again.json()["approvalEventId"], event);

    // Other bytes of the same unit need an approval of their own.
    auto changed = CONTENTS;
    changed["rgb.mp4"] = "other bytes";
    CurlResult fresh = curl.gateway("POST", "/api/v1/approval-requests", t, SITE, manifest_body(UNIT, changed));
    EXPECT_EQ(fresh.status, 201);
    EXPECT_EQ(fresh.json()["status"], "pending");

    std::vector<ApprovalRecord> records = service.approvals();
    ASSERT_EQ(records.size(), 2u);
    auto completed = std::find_if(records.begin(), records.end(), [](const auto& a) { return a.complete; });
    ASSERT_NE(completed, records.end());
    EXPECT_EQ(completed->approval_event_id, event);
    EXPECT_EQ(completed->files_sha256, digest_of(UNIT, CONTENTS));
    EXPECT_EQ(completed->completions, 1);
}

TEST_F(Gateway, ApprovalRefusesAManifestThatDoesNotAddUp) {
    const std::string t = token();
    Json good = json_text::parse(manifest_body(UNIT, CONTENTS));
    auto edit = [&](auto change) {
        Json body = good;
        change(body);
        return body.dump();
    };
    struct Case {
        std::string body;
        const char* code;
    } cases[] = {
        {edit([](Json& b) { b["filesSha256"] = std::string(64, 'a'); }), "files_sha256_mismatch"},
        {edit([](Json& b) { b["files"][0]["sha256"] = std::string(64, 'b'); }), "files_sha256_mismatch"},
        {edit([](Json& b) { std::swap(b["files"][0], b["files"][1]); }), "files_not_sorted"},
        {edit([](Json& b) { b["files"][1] = b["files"][0]; }), "files_not_sorted"},
        {edit([](Json& b) { b["files"][0]["bytes"] = true; }), "invalid_files"},
        {edit([](Json& b) { b["files"][0]["bytes"] = 0; }), "invalid_files"},
        {edit([](Json& b) { b["files"] = Json::array(); }), "invalid_files"},
        {edit([](Json& b) { b["files"][0]["path"] = "../x"; }), "invalid_files"},
        {edit([](Json& b) { b["unitId"] = "unit_x"; }), "invalid_unit_id"},
        {edit([](Json& b) { b["filesSha256"] = "ABC"; }), "invalid_files_sha256"},
    };
    for (const Case& c : cases) {
        CurlResult r = curl.gateway("POST", "/api/v1/approval-requests", t, SITE, c.body);
        EXPECT_EQ(r.status, 400) << c.body;
        EXPECT_EQ(r.json().value("code", ""), c.code) << c.body;
    }
    CurlResult blocked = curl.gateway("POST", "/api/v1/approval-requests", t, BLOCKED_SITE, good.dump());
    EXPECT_EQ(blocked.status, 403);
    EXPECT_EQ(blocked.json().value("code", ""), "agreements_not_ready");
    EXPECT_TRUE(service.approvals().empty());
}

TEST_F(Gateway, SiteSettingsShapeTheApprovalDetails) {
    SiteSettings settings;
    settings.site_agreement_count = 2;
    settings.staff_consent_count = 0;
    settings.statement = "別の文言";
    service.set_site_settings(SITE, settings);
    CurlResult r = curl.gateway("POST", "/api/v1/approval-requests", token(), SITE, manifest_body(UNIT, CONTENTS));
    ASSERT_EQ(r.status, 201);
    Json details = r.json()["details"];
    EXPECT_EQ(details["siteAgreementCount"], 2);
    EXPECT_EQ(details["staffConsentCount"], 0);
    EXPECT_EQ(details["statement"], "別の文言");
}

TEST_F(Gateway, DriveListingAnswersVerifiedUnitsOfTheSiteWithFileIds) {
    const std::string t = token();
    DriveRecordingRow held = service.put_on_drive(SITE, UNIT, CONTENTS);
    service.mark_on_drive(OTHER_SITE, UNIT_2, {{"rgb.mp4", {5, std::string(64, 'c')}}});
    Json body = Json::object();
    // Sent in this order on purpose: the log shows what the client sent.
    body["unitIds"] = {UNIT_2, UNIT, "unit_site_demo_20260910T185832079Z_ZZZZZZZZ", UNIT};
    CurlResult r = curl.gateway("POST", "/api/v1/drive-recordings", t, SITE, body.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    Json rows = r.json()["recordings"];
    ASSERT_EQ(rows.size(), 1u);
    Json row = rows[0];
    EXPECT_EQ(row["unitId"], UNIT);
    EXPECT_EQ(row["folderId"], held.folder_id);
    EXPECT_EQ(row["filesSha256"], digest_of(UNIT, CONTENTS));
    ASSERT_EQ(row["files"].size(), 4u);
    std::set<std::string> ids{held.folder_id};
    for (const auto& [path, entry] : row["files"].items()) {
        EXPECT_EQ(entry["size"], CONTENTS.at(path).size());
        EXPECT_EQ(entry["sha256"], crypto::sha256_hex(CONTENTS.at(path)));
        EXPECT_TRUE(full_match(std::regex("[A-Za-z0-9_-]{1,200}"), entry["id"].get<std::string>()));
        EXPECT_TRUE(ids.insert(entry["id"].get<std::string>()).second) << "ids must differ";
        EXPECT_EQ(service.drive_file_content(entry["id"].get<std::string>()), CONTENTS.at(path));
    }
    // The manifest digest recomputed from the row matches the one it carries.
    EXPECT_EQ(unit_files_sha256(UNIT, row["files"]), row["filesSha256"].get<std::string>());

    CurlResult other = curl.gateway("POST", "/api/v1/drive-recordings", t, OTHER_SITE, body.dump());
    ASSERT_EQ(other.status, 200);
    ASSERT_EQ(other.json()["recordings"].size(), 1u);
    EXPECT_EQ(other.json()["recordings"][0]["unitId"], UNIT_2);

    service.remove_from_drive(SITE, UNIT);
    EXPECT_TRUE(curl.gateway("POST", "/api/v1/drive-recordings", t, SITE, body.dump()).json()["recordings"].empty());
    CurlResult bad = curl.gateway("POST", "/api/v1/drive-recordings", t, SITE, R"({"unitIds":["nope"]})");
    EXPECT_EQ(bad.status, 400);

    std::vector<RecordedRequest> log = service.requests(Endpoint::drive_recordings);
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].json()->at("unitIds"), body["unitIds"]);
    EXPECT_EQ(log[0].header("x-kestrova-site-id"), SITE);
    EXPECT_EQ(log[0].header("Authorization"), "Bearer " + t);
    EXPECT_EQ(log[0].method, "POST");
    EXPECT_EQ(log[0].status, 200);
    EXPECT_LT(log[0].sequence, log[1].sequence);
}

}  // namespace
}  // namespace kestrova::test
