/*
 * Drives the approval of a recording against a fake service, from the hashing of a library folder
 * to the event id that comes back. The path under test is a fixed sequence: hash the files, create
 * a request at the service, put the returned details to a callback, then complete the request. The
 * fixture wires a recording HTTP client, an account and a gateway to the fake service, so a test
 * can check both the outcome of a call and the requests that were sent. The service remembers
 * approvals by digest within a test, so the order of steps matters: once a digest is approved, the
 * same folder no longer raises a question. The tests without the fixture cover the parsing of the
 * details and the failure texts.
 */
#include "service/approval.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "fake_service.h"
#include "platform/platform.h"
#include "recording_http_client.h"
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

constexpr const char* PHONE = "09012345678";
constexpr const char* SITE = "site_tokyo";

FakeServiceOptions one_account() { return test::one_account_options(PHONE, {{SITE, "東京現場", {}}}); }

// A library folder of a device-app recording of the site; each file holds "bytes of NAME".
fs::path make_recording(const fs::path& library, int n = 1) {
    // The number n tells recordings of the same site apart. The fixture uses 1, and a test that
    // needs a second folder passes another number, so the two get separate unit ids.
    const std::string unit_id = test::unit_id_for(SITE, n);
    Json metadata = test::orvane_metadata(unit_id);
    // Set after the template metadata is built, so that the recording belongs to the same site the
    // gateway is opened for.
    metadata["site_id"] = SITE;
    return test::write_recording(library, unit_id, metadata);
}

// Expected content of a payload file, for example "bytes of rgb.mp4", 16 characters. It must stay
// in step with what the recording helper writes, and it does not apply to metadata.json, whose
// content is the JSON built above.
std::string content_of(std::string_view name) { return "bytes of " + std::string(name); }

// Gives each test its own folder, service and account. Members are initialised in the order they
// are declared, and later ones use earlier ones: the account needs the service's origin, the
// client and a path in the temporary folder, and the gateway needs the account and the token.
// Moving a declaration would make the constructor read a member that does not exist yet.
class ApprovalTest : public ::testing::Test {
protected:
    ApprovalTest()
        : service(one_account()),
          client(std::make_shared<test::RecordingHttpClient>()),
          account(service.origin(), client, SessionStore(dir / "session.token")),
          token(service.issue_session_token(PHONE)),
          gateway(account, token, SITE),
          folder(make_recording(dir / "library")) {}

    // The folder name is the unit id, so no separate copy has to be kept in step with the folder.
    std::string unit_id() const { return folder.filename().string(); }

    TempDir dir;
    FakeService service;
    // Shared with the account, so that a test can read afterwards what the account sent through
    // it.
    std::shared_ptr<test::RecordingHttpClient> client;
    KestrovaAccount account;
    // Issued directly by the fake service, so no test has to go through a login, and handed to the
    // gateway explicitly.
    std::string token;
    KestrovaGateway gateway;
    fs::path folder;
};

}  // namespace

TEST_F(ApprovalTest, ManifestOfALibraryFolder) {
    RecordingManifest manifest = recording_manifest(folder);
    EXPECT_EQ(manifest.recording.unit_id, unit_id());
    // Three payload files plus metadata.json, which is part of the approved set like the others.
    ASSERT_EQ(manifest.files.size(), 4u);
    EXPECT_EQ(manifest.files.at("rgb.mp4").size, content_of("rgb.mp4").size());
    EXPECT_EQ(manifest.files.at("rgb.mp4").sha256, crypto::sha256_hex(content_of("rgb.mp4")));
    // Compared with a hash of the file on disk, because the metadata has no fixed text to hash
    // here.
    EXPECT_EQ(manifest.files.at("metadata.json").sha256, checksum(folder / "metadata.json"));
    // The overall digest is computed from the unit id together with the file entries, so it stands
    // for this recording and not only for its bytes.
    EXPECT_EQ(manifest.files_sha256, unit_files_sha256(unit_id(), manifest.files));

    // Reading failures of the library pass through.
    fs::remove(folder / "imu.jsonl");
    EXPECT_EQ(test::failure_of([&] { recording_manifest(folder); }),
              "録画に必要なファイルが揃っていないか、別のファイルが含まれています。管理者に確認してください。");
}

TEST_F(ApprovalTest, ApprovedAfterConfirmationAndBoundToTheDigest) {
    std::vector<ApprovalDetails> asked;
    const std::string event_id = approve_recording(folder, gateway, [&](const ApprovalDetails& details) {
        asked.push_back(details);
        return true;
    });
    EXPECT_TRUE(event_id.starts_with("apv_")) << event_id;
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].statement, kestrova::test::SiteSettings{}.statement);
    // Sorted before the comparison, so this check does not depend on the order in which the
    // details list the files.
    std::vector<std::string> names = asked[0].fileNames;
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"frames.jsonl", "imu.jsonl", "metadata.json", "rgb.mp4"}));
    EXPECT_EQ(asked[0].siteAgreementCount, 1);
    EXPECT_EQ(asked[0].staffConsentCount, 1);

    // Hashed afresh after the approval. The files have not been touched, so the digest must equal
    // the one the service stored.
    const RecordingManifest manifest = recording_manifest(folder);
    auto approvals = service.approvals();
    ASSERT_EQ(approvals.size(), 1u);
    EXPECT_TRUE(approvals[0].complete);
    EXPECT_EQ(approvals[0].approval_event_id, event_id);
    EXPECT_EQ(approvals[0].files_sha256, manifest.files_sha256);
    EXPECT_EQ(approvals[0].site_id, SITE);
    EXPECT_EQ(approvals[0].completions, 1);

    // The request as sent: headers, and the file list sorted by path.
    auto create = service.requests(Endpoint::approval_create).at(0);
    EXPECT_EQ(create.header("Authorization"), "Bearer " + token);
    EXPECT_EQ(create.header("X-Kestrova-Site-Id"), SITE);
    EXPECT_EQ(create.header("Accept"), "application/json");
    EXPECT_EQ(create.header("Content-Type"), "application/json");
    Json body = create.json().value();
    EXPECT_EQ(body.at("unitId"), unit_id());
    EXPECT_EQ(body.at("filesSha256"), manifest.files_sha256);
    Json expected = Json::array();
    for (const char* name : {"frames.jsonl", "imu.jsonl", "metadata.json", "rgb.mp4"}) {  // sorted by path
        const std::string bytes = test::read_file(folder / name);
        expected.push_back({{"path", name}, {"bytes", bytes.size()}, {"sha256", crypto::sha256_hex(bytes)}});
    }
    EXPECT_EQ(body.at("files"), expected);
    // Position 3 is rgb.mp4 because the sorted order is frames, imu, metadata, rgb. This check
    // uses the known text instead of the bytes read back from disk.
    EXPECT_EQ(body.at("files").at(3).at("sha256"), crypto::sha256_hex(content_of("rgb.mp4")));

    // Asking again for the same digest: the service knows it, nobody is asked.
    bool asked_again = false;
    // The assignment inside the callback does two jobs: it notes that the question was put and
    // answers yes. The result must be the earlier event id, and the count of completion requests
    // stays at one.
    EXPECT_EQ(approve_recording(folder, gateway, [&](const ApprovalDetails&) { return asked_again = true; }), event_id);
    EXPECT_FALSE(asked_again);
    EXPECT_EQ(service.requests(Endpoint::approval_complete).size(), 1u);
}

TEST_F(ApprovalTest, ServiceAlreadyApprovedReturnsAtOnce) {
    // Records the approval at the service without going through the client. The digest must be
    // that of the folder as it is now, since the approval is found by it.
    const std::string event_id = service.approve_unit(SITE, unit_id(), recording_manifest(folder).files_sha256);
    bool asked = false;
    EXPECT_EQ(approve_recording(folder, gateway, [&](const ApprovalDetails&) { return asked = true; }), event_id);
    EXPECT_FALSE(asked);
    EXPECT_TRUE(service.requests(Endpoint::approval_complete).empty());
}

TEST_F(ApprovalTest, RefusalAndChangedFiles) {
    EXPECT_EQ(test::code_of<ApprovalFailure>([&] { approve_recording(folder, gateway, [](const ApprovalDetails&) { return false; }); }),
              ApprovalFailure::not_approved);
    // Having nobody to ask counts as a refusal, not as consent.
    EXPECT_EQ(test::code_of<ApprovalFailure>([&] { approve_recording(folder, gateway, nullptr); }), ApprovalFailure::not_approved);
    // Has to stand before the next step, which does send a completion; from there on the list is
    // no longer empty.
    EXPECT_TRUE(service.requests(Endpoint::approval_complete).empty());

    // Same size, other bytes, while the user looks at the question.
    EXPECT_EQ(test::code_of<ApprovalFailure>([&] {
                  approve_recording(folder, gateway, [&](const ApprovalDetails&) {
                      // Both texts are 21 characters long, so a comparison of sizes would see no
                      // difference. Only hashing the content again reveals the change.
                      test::write_file(folder / "frames.jsonl", "BYTES of frames.jsonl");  // same size
                      return true;
                  });
              }),
              ApprovalFailure::changed_after_approval);
    // The two refusals sent no completion, so this one belongs to the changed recording: the
    // completion goes out and the call still ends in a failure, without returning an event id.
    EXPECT_EQ(service.requests(Endpoint::approval_complete).size(), 1u);
}

TEST_F(ApprovalTest, DetailsThatCannotBeConfirmed) {
    struct Case {
        const char* name;
        int site_count, staff_count;
    };
    // The site agreement count has to be exactly 1 and the staff consent count at least 1. Each
    // case breaks one of the two and leaves the other valid, so the failure can be traced to a
    // single count.
    for (const Case& c : {Case{"two site agreements", 2, 1}, Case{"no staff consent", 1, 0}, Case{"no site agreement", 0, 1}}) {
        SCOPED_TRACE(c.name);
        kestrova::test::SiteSettings settings;
        settings.site_agreement_count = c.site_count;
        settings.staff_consent_count = c.staff_count;
        service.set_site_settings(SITE, settings);
        bool asked = false;
        EXPECT_EQ(test::code_of<ApprovalFailure>([&] { approve_recording(folder, gateway, [&](const ApprovalDetails&) { return asked = true; }); }),
                  ApprovalFailure::details);
        // The counts are checked before the callback runs, so a person is never asked about
        // details that cannot be confirmed.
        EXPECT_FALSE(asked);
    }
    EXPECT_TRUE(service.requests(Endpoint::approval_complete).empty());
}

TEST(ApprovalDetailsShape, OnlyTheExpectedShapeIsAccepted) {
    // The valid answer is deliberately loose where looseness is allowed: the files are not sorted,
    // one entry has an unknown key, and the staff count is above 1. The names must come out in the
    // order given.
    const Json good = Json::parse(R"({"approvalId":"a1","details":{"statement":"提供しますか？",
        "files":[{"path":"rgb.mp4"},{"path":"metadata.json","extra":1}],"siteAgreementCount":1,"staffConsentCount":3}})");
    ApprovalDetails details = approval_details(good);
    EXPECT_EQ(details.statement, "提供しますか？");
    EXPECT_EQ(details.fileNames, (std::vector<std::string>{"rgb.mp4", "metadata.json"}));
    EXPECT_EQ(details.siteAgreementCount, 1);
    EXPECT_EQ(details.staffConsentCount, 3);

    struct Case {
        const char* name;
        // Edits a copy of the valid answer in place, so each case differs from it in one respect.
        std::function<void(Json&)> change;
    };
    // The counts must be JSON integers: true and 1.0 are refused although both could be converted
    // to 1, and so is the text "1". The largest case is 2 to the power 63, one more than a signed
    // 64-bit integer can hold, which would turn negative if it were simply cast.
    const std::vector<Case> cases = {
        {"no details", [](Json& v) { v.erase("details"); }},
        {"details array", [](Json& v) { v["details"] = Json::array(); }},
        {"empty statement", [](Json& v) { v["details"]["statement"] = ""; }},
        {"statement number", [](Json& v) { v["details"]["statement"] = 5; }},
        {"no files", [](Json& v) { v["details"].erase("files"); }},
        {"empty files", [](Json& v) { v["details"]["files"] = Json::array(); }},
        {"file not object", [](Json& v) { v["details"]["files"][0] = "rgb.mp4"; }},
        {"path not string", [](Json& v) { v["details"]["files"][0]["path"] = 1; }},
        {"site count 2", [](Json& v) { v["details"]["siteAgreementCount"] = 2; }},
        {"site count true", [](Json& v) { v["details"]["siteAgreementCount"] = true; }},
        {"site count 1.0", [](Json& v) { v["details"]["siteAgreementCount"] = 1.0; }},
        {"site count text", [](Json& v) { v["details"]["siteAgreementCount"] = "1"; }},
        {"no site count", [](Json& v) { v["details"].erase("siteAgreementCount"); }},
        {"staff 0", [](Json& v) { v["details"]["staffConsentCount"] = 0; }},
        {"staff negative", [](Json& v) { v["details"]["staffConsentCount"] = -2; }},
        {"staff true", [](Json& v) { v["details"]["staffConsentCount"] = true; }},
        {"staff beyond int64", [](Json& v) { v["details"]["staffConsentCount"] = std::uint64_t(1) << 63; }},
        {"no staff", [](Json& v) { v["details"].erase("staffConsentCount"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case, otherwise the damage from earlier cases would add up and
        // hide which rule refused the answer.
        Json changed = good;
        c.change(changed);
        EXPECT_EQ(test::code_of<ApprovalFailure>([&] { approval_details(changed); }), ApprovalFailure::details);
    }
}

TEST_F(ApprovalTest, CancelDuringHashingAndWhileTheQuestionIsOpen) {
    CancelEvent cancel;
    cancel.set();
    // The callback would say yes, so only the flag that is already set can end this call.
    EXPECT_EQ(test::code_of<CommonFailure>([&] { approve_recording(folder, gateway, [](const ApprovalDetails&) { return true; }, &cancel); }),
              CommonFailure::cancelled);
    EXPECT_TRUE(service.requests(Endpoint::approval_create).empty());  // stopped in the first hashing

    // The desktop answers "no" once the upload is cancelled; either answer ends as a cancel.
    for (bool answer : {false, true}) {
        SCOPED_TRACE(answer);
        CancelEvent during;
        // The flag is set inside the callback, after the first hashing has passed. It has to be
        // looked at before the answer is used: with "no" the result would otherwise be
        // not_approved, and with "yes" a completion would be sent.
        EXPECT_EQ(test::code_of<CommonFailure>([&] {
                      approve_recording(
                          folder, gateway,
                          [&](const ApprovalDetails&) {
                              during.set();
                              return answer;
                          },
                          &during);
                  }),
                  CommonFailure::cancelled);
    }
    EXPECT_TRUE(service.requests(Endpoint::approval_complete).empty());
}

TEST_F(ApprovalTest, CancelWhileHashingALargeFile) {
    // 32 pieces of 8 MiB (a sparse file: no disk used), so that the flag set from another
    // thread lands between two of them.
    const fs::path big = make_recording(dir / "big-library", 2);
    fs::resize_file(big / "rgb.mp4", 256ull * 1024 * 1024);
    CancelEvent cancel;
    std::thread setter([&] {
        std::this_thread::sleep_for(10ms);
        cancel.set();
    });
    const auto started = std::chrono::steady_clock::now();
    // The callback agrees at once, so if the flag were missed during hashing, a request would be
    // created and the check at the end of the test would catch it.
    EXPECT_EQ(test::code_of<CommonFailure>([&] { approve_recording(big, gateway, [](const ApprovalDetails&) { return true; }, &cancel); }),
              CommonFailure::cancelled);
    // The thread uses the local flag by reference, so it must end before the flag goes out of
    // scope; destroying a thread that is still joinable would also terminate the program. The
    // check above is an EXPECT, so a mismatch there does not skip this line.
    setter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_TRUE(service.requests(Endpoint::approval_create).empty());
}

TEST_F(ApprovalTest, ServiceAnswersThatEndTheApproval) {
    // Agrees to the question, so a failure in the cases below comes from the service's answer and
    // not from a refusal.
    auto approve = [&] { approve_recording(folder, gateway, [](const ApprovalDetails&) { return true; }); };
    struct Case {
        const char* name;
        Endpoint endpoint;
        Fault fault;
        // Holds either an account failure or an approval failure, since the cases end in both
        // kinds.
        test::ExpectedFailure failure;
    };
    // The error code in the body decides about agreements, not the status: 403 and 409 with
    // agreements_not_ready give the same failure, while 403 with another code or no body falls
    // back to approval_create. A body that is not a JSON object is bad_answer. An object that
    // lacks a needed field gets as far as the approval logic and fails there as start or details.
    const std::vector<Case> cases = {
        {"expired session", Endpoint::approval_create, Fault::unauthorized(), AccountFailure::session_expired},
        {"403 other code", Endpoint::approval_create, Fault::status_only(403, "forbidden"), AccountFailure::approval_create},
        {"403 without body", Endpoint::approval_create, Fault::status_only(403), AccountFailure::approval_create},
        {"403 agreements", Endpoint::approval_create, Fault::status_only(403, "agreements_not_ready"), AccountFailure::agreements_not_ready},
        {"409 agreements", Endpoint::approval_create, Fault::status_only(409, "agreements_not_ready"), AccountFailure::agreements_not_ready},
        {"502 HTML page", Endpoint::approval_create, Fault::html_502(), AccountFailure::bad_answer},
        {"200 HTML page", Endpoint::approval_create, Fault::raw(200, "<html></html>", "text/html"), AccountFailure::bad_answer},
        {"JSON array", Endpoint::approval_create, Fault::raw(200, "[1]", "application/json"), AccountFailure::bad_answer},
        {"no approval id", Endpoint::approval_create,
         Fault::rewrite([](Json& answer, int&) { answer.erase("approvalId"); }), ApprovalFailure::start},
        {"empty approval id", Endpoint::approval_create,
         Fault::rewrite([](Json& answer, int&) { answer["approvalId"] = ""; }), ApprovalFailure::start},
        {"complete without event id", Endpoint::approval_create,
         Fault::json(201, {{"status", "complete"}}), ApprovalFailure::start},
        {"details missing", Endpoint::approval_create,
         Fault::rewrite([](Json& answer, int&) { answer.erase("details"); }), ApprovalFailure::details},
        {"completion refused", Endpoint::approval_complete, Fault::status_only(500), AccountFailure::approval_record},
        {"completion expired", Endpoint::approval_complete, Fault::unauthorized(), AccountFailure::session_expired},
        {"empty success body", Endpoint::approval_complete, Fault::raw(200, "", "application/json"),
         AccountFailure::approval_record},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes whatever an earlier case left queued, so that each case meets only its own
        // fault.
        service.clear_faults();
        service.inject(c.endpoint, {c.fault});
        EXPECT_TRUE(test::fails_with(approve, c.failure));
    }
    EXPECT_TRUE(fs::exists(folder / "rgb.mp4"));
    // Requests were created along the way, but none may have been completed. The steps below rely
    // on this too, because a completed approval would be returned without a question and their
    // faults would not be reached.
    for (const auto& approval : service.approvals()) EXPECT_FALSE(approval.complete);

    // A connection cut without an answer. libcurl tries a reused connection that died once
    // more on a new one, so this runs on a client that has no connection yet.
    service.clear_faults();
    KestrovaAccount fresh(service.origin(), std::make_shared<http::CurlHttpClient>(), SessionStore(dir / "t"));
    KestrovaGateway fresh_gateway(fresh, token, SITE);
    service.inject(Endpoint::approval_create, {Fault::close()});
    EXPECT_EQ(test::code_of<AccountFailure>([&] { approve_recording(folder, fresh_gateway, [](const ApprovalDetails&) { return true; }); }),
              AccountFailure::no_connection);

    // The site's agreements are not in place: the service's own answer.
    service.clear_faults();
    kestrova::test::SiteSettings settings;
    settings.agreements_not_ready = true;
    service.set_site_settings(SITE, settings);
    EXPECT_EQ(test::code_of<AccountFailure>(approve), AccountFailure::agreements_not_ready);

    // Last, as it completes the approval at the service: an answer without the event id.
    service.set_site_settings(SITE, {});
    service.inject(Endpoint::approval_complete,
                   {Fault::rewrite([](Json& answer, int&) { answer.erase("approvalEventId"); })});
    EXPECT_EQ(test::code_of<AccountFailure>(approve), AccountFailure::approval_record);
}

TEST_F(ApprovalTest, GatewayEndpointsHeadersTimeoutsAndMessages) {
    const std::string other = test::unit_id_for(SITE, 7);
    service.put_on_drive(SITE, unit_id(), {{"metadata.json", "{}"}, {"rgb.mp4", "video"}});
    service.put_on_drive(SITE, other, {{"metadata.json", "{}"}});
    // Three ids are asked for but only two are on the drive. The unknown one is left out of the
    // rows instead of causing a failure, so the request carries 3 ids and the answer 2.
    Json rows = gateway.current_recordings({other, unit_id(), "unit_zzz_20260101T000000000Z_00000000"});
    EXPECT_EQ(rows.size(), 2u);
    auto listing = service.requests(Endpoint::drive_recordings).at(0);
    std::vector<std::string> sent = listing.json().value().at("unitIds");
    EXPECT_TRUE(std::is_sorted(sent.begin(), sent.end()));
    EXPECT_EQ(sent.size(), 3u);
    EXPECT_EQ(listing.header("X-Kestrova-Site-Id"), SITE);

    // Ids the service issued go into the path as one encoded segment.
    service.inject(Endpoint::approval_get, {Fault::json(200, {{"status", "pending"}})});
    // The id contains characters that would change the path if sent raw: the space becomes %20,
    // the plus %2B, and é its two UTF-8 bytes, %C3%A9.
    EXPECT_EQ(gateway.approval_status("apr 1+é").at("status"), "pending");
    EXPECT_EQ(service.requests(Endpoint::approval_get).at(0).target, "/api/v1/approval-requests/apr%201%2B%C3%A9");

    struct Case {
        const char* name;
        Endpoint endpoint;
        std::function<void()> call;
        AccountFailure failure;
    };
    // The arguments are placeholders, as the injected faults give the answers. Each call is paired
    // with the failure that belongs to its endpoint when the service reports a plain error.
    const std::vector<Case> cases = {
        {"listing", Endpoint::drive_recordings, [&] { gateway.current_recordings({unit_id()}); }, AccountFailure::drive_recordings},
        {"prepare", Endpoint::drive_uploads, [&] { gateway.prepare_upload(unit_id(), std::string(64, 'a'), {}, "apv_x"); },
         AccountFailure::upload_preparation},
        {"verify", Endpoint::drive_upload_verify, [&] { gateway.verify_upload("att_1"); },
         AccountFailure::upload_verification},
        {"status", Endpoint::approval_get, [&] { gateway.approval_status("apr_1"); },
         AccountFailure::approval_status},
        {"complete", Endpoint::approval_complete, [&] { gateway.complete_approval("apr_1"); }, AccountFailure::approval_record},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service.clear_faults();
        // The faults are used up in order, one per call, which is why the same call is made three
        // times below: the 500 gives the endpoint's own failure, the unauthorized answer
        // session_expired, and the HTML page bad_answer. The last two are the same for each
        // endpoint in the table.
        service.inject(c.endpoint, {Fault::status_only(500), Fault::unauthorized(), Fault::html_502()});
        EXPECT_EQ(test::code_of<AccountFailure>(c.call), c.failure);
        EXPECT_EQ(test::code_of<AccountFailure>(c.call), AccountFailure::session_expired);
        EXPECT_EQ(test::code_of<AccountFailure>(c.call), AccountFailure::bad_answer);
    }
    service.clear_faults();
    // Two successful answers of the wrong shape: the first has no list, the second an object in
    // its place. Both must fail and not pass for an empty listing.
    service.inject(Endpoint::drive_recordings, {Fault::rewrite([](Json& answer, int&) { answer.erase("recordings"); }),
                                                Fault::json(200, {{"recordings", Json::object()}})});
    EXPECT_EQ(test::code_of<AccountFailure>([&] { gateway.current_recordings({unit_id()}); }), AccountFailure::drive_recordings);
    EXPECT_EQ(test::code_of<AccountFailure>([&] { gateway.current_recordings({unit_id()}); }), AccountFailure::drive_recordings);

    // Each call carried the token and the site, with the endpoint's time-outs.
    for (const auto& request : client->seen()) {
        SCOPED_TRACE(request.url);
        // Looks for the exact pair of name and value, so the spelling of the header name counts,
        // including upper and lower case.
        auto has = [&](const std::string& name, const std::string& value) {
            return std::find(request.headers.begin(), request.headers.end(), std::pair{name, value}) !=
                   request.headers.end();
        };
        EXPECT_TRUE(has("Authorization", "Bearer " + token));
        EXPECT_TRUE(has("X-Kestrova-Site-Id", SITE));
        // The listing has shorter limits than the other calls: 3 seconds to connect and 10 to
        // read, against 10 and 60.
        const bool listing_call = request.url.ends_with("/api/v1/drive-recordings");
        EXPECT_EQ(request.connect_timeout, listing_call ? 3s : 10s);
        EXPECT_EQ(request.read_timeout, listing_call ? 10s : 60s);
    }
}

// Compares whole sentences, so a change of wording has to be made here as well.
TEST(ApprovalFailures, Sentences) {
    EXPECT_EQ(sentence(ApprovalFailure::start), "承認手続きを開始できませんでした。管理者に確認してください。");
    EXPECT_EQ(sentence(ApprovalFailure::details), "承認内容を確認できませんでした。もう一度お試しください。");
    EXPECT_EQ(sentence(ApprovalFailure::not_approved), "提供を承認しませんでした。録画は端末とPCに残っています。");
    EXPECT_EQ(sentence(ApprovalFailure::changed_after_approval),
              "承認後に録画の内容が変わりました。もう一度確認して承認してください。");
}
