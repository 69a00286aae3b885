// Each injected fault, as curl sees it.

#include <csignal>

#include "fixture.h"

namespace kestrova::test {
namespace {

// 256 KiB, the smallest size accepted for a chunk that does not end the file.
constexpr std::uint64_t PIECE = 262144;

// How SIGPIPE was handled when the program started, before any service ran.
const void* sigpipe_at_start() {
    struct sigaction current {};
    // A null new action makes this a pure read, so calling it does not change how the signal is
    // handled.
    sigaction(SIGPIPE, nullptr, &current);
    return reinterpret_cast<const void*>(current.sa_handler);
}
// Set during static initialisation, before main runs a test and a fixture starts its service. It
// is the baseline for the check in ClosedConnections.
const void* const SIGPIPE_AT_START = sigpipe_at_start();

// The helpers read `url` at the time of the call, so a test that prepares again assigns the new
// URL and then uses piece and query as before. `upload_id` keeps naming the session from SetUp.
class Faults : public FakeServiceTest {
protected:
    // One approved file of three 256 KiB pieces plus a few bytes, prepared; `url` is its session.
    void SetUp() override {
        // 786532 bytes: pieces 0 to 2 are full and piece 3 is the last 100 bytes.
        bytes = pattern_bytes(3 * PIECE + 100, 5);
        files = {{"rgb.mp4", bytes}};
        t = token();
        prepared = prepare(t, UNIT, files, approve(t, UNIT, files));
        url = url_of(prepared, "rgb.mp4");
        upload_id = url.substr(url.find("upload_id=") + 10);
    }

    // Sends one piece at its natural offset. For index 3 the start is 786432 and the size is cut
    // to 100. The index must be 0 to 3, as substr throws for a start beyond the end.
    CurlResult piece(int index) {
        std::uint64_t first = index * PIECE;
        std::uint64_t size = std::min<std::uint64_t>(PIECE, bytes.size() - first);
        return curl.chunk(url, bytes_file(bytes.substr(first, size)), first, bytes.size());
    }
    CurlResult query() { return curl.query(url, bytes.size()); }
    // Looks at the first session listed for UNIT, which fits tests that open just one for it, and
    // throws if there is none.
    std::uint64_t committed() { return service.upload_sessions(UNIT).at(0).committed; }

    std::string bytes, t, url, upload_id;
    std::map<std::string, std::string> files;
    Json prepared;
};

// Queued faults are used up one per request in order, after which the endpoint behaves normally
// again.
TEST_F(Faults, StatusSequenceOnDriveChunksThenNormalHandling) {
    service.inject(Endpoint::drive_chunk, {Fault::status_only(503), Fault::status_only(503), Fault::status_only(503),
                                           Fault::status_only(503)});
    // The same piece can be repeated because a 503 commits nothing, so offset 0 stays the right
    // one for the fifth try.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(piece(0).status, 503) << i;
    EXPECT_EQ(committed(), 0u);
    CurlResult ok = piece(0);
    EXPECT_EQ(ok.status, 308);
    EXPECT_EQ(ok.header("Range"), "bytes=0-262143");
    std::vector<RecordedRequest> log = service.requests(Endpoint::drive_chunk);
    ASSERT_EQ(log.size(), 5u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(log[i].fault, Fault::Kind::reply);
        EXPECT_FALSE(log[i].committed);
        // The log counts the bytes received, even though none of them were committed.
        EXPECT_EQ(log[i].body_bytes, PIECE);
    }
    EXPECT_TRUE(log[4].committed);
    EXPECT_FALSE(log[4].fault);
}

// A pass takes up a place in the queue without changing its request, which moves the first real
// fault to the second call.
TEST_F(Faults, PassPlaceholdersAndServiceEndpointStatuses) {
    service.inject(Endpoint::drive_recordings,
                   {Fault::pass(), Fault::status_only(500), Fault::status_only(403, "agreements_not_ready"),
                    Fault::unauthorized()});
    const std::string body = R"({"unitIds":[]})";
    EXPECT_EQ(curl.gateway("POST", "/api/v1/drive-recordings", t, SITE, body).status, 200);
    CurlResult empty = curl.gateway("POST", "/api/v1/drive-recordings", t, SITE, body);
    EXPECT_EQ(empty.status, 500);
    // A status given without a code has an empty body, while one with a code answers in JSON, as
    // the 403 below shows.
    EXPECT_TRUE(empty.body.empty());
    CurlResult coded = curl.gateway("POST", "/api/v1/drive-recordings", t, SITE, body);
    EXPECT_EQ(coded.status, 403);
    EXPECT_EQ(coded.json()["code"], "agreements_not_ready");
    EXPECT_EQ(curl.gateway("POST", "/api/v1/drive-recordings", t, SITE, body).status, 401);
    EXPECT_EQ(curl.gateway("POST", "/api/v1/drive-recordings", t, SITE, body).status, 200);

    service.inject(Endpoint::drive_query, {Fault::unauthorized()});
    EXPECT_EQ(query().status, 401);
    service.inject(Endpoint::auth_session_get, {Fault::unauthorized()});
    EXPECT_EQ(curl.service("GET", "/api/v1/desktop-auth/session", {}, {"Authorization: Bearer " + t}).status, 401);
    EXPECT_EQ(curl.service("GET", "/api/v1/desktop-auth/session", {}, {"Authorization: Bearer " + t}).status, 200);
}

TEST_F(Faults, ForgottenBytesAnswer308WithoutRange) {
    // There must be committed bytes first, or forgetting them would look the same as a fresh
    // session.
    ASSERT_EQ(piece(0).status, 308);
    service.inject(Endpoint::drive_query, {Fault::forget_bytes()});
    CurlResult lost = query();
    EXPECT_EQ(lost.status, 308);
    EXPECT_FALSE(lost.header("Range"));
    EXPECT_EQ(committed(), 0u);
    // Drive really starts over: only offset 0 is accepted now.
    EXPECT_EQ(piece(1).status, 400);
    // Sending piece 0 again also gives the next fault something to drop.
    EXPECT_EQ(piece(0).status, 308);

    // On a chunk the fault loses the earlier bytes along with the new ones, so the query at the
    // end shows no Range even though two pieces were sent.
    service.inject(Endpoint::drive_chunk, {Fault::forget_bytes()});
    CurlResult dropped = piece(1);
    EXPECT_EQ(dropped.status, 308);
    EXPECT_FALSE(dropped.header("Range"));
    EXPECT_FALSE(query().header("Range"));
}

TEST_F(Faults, RangeBeyondTheFileAndOtherRangeValues) {
    ASSERT_EQ(piece(0).status, 308);
    // These faults alter the header alone. The first claims byte 786532 although the file ends at
    // 786531, the second claims 11 bytes, and the third leaves the header out.
    service.inject(Endpoint::drive_query, {Fault::range_beyond(), Fault::range_value("bytes=0-10"),
                                           Fault::range_value(std::nullopt)});
    EXPECT_EQ(query().header("Range"), "bytes=0-" + std::to_string(bytes.size()));
    EXPECT_EQ(query().header("Range"), "bytes=0-10");
    CurlResult none = query();
    EXPECT_EQ(none.status, 308);
    EXPECT_FALSE(none.header("Range"));
    // The lies change nothing at Drive.
    EXPECT_EQ(query().header("Range"), "bytes=0-262143");
}

TEST_F(Faults, HtmlErrorPageWith502) {
    service.inject(Endpoint::approval_create, {Fault::html_502()});
    CurlResult r = curl.gateway("POST", "/api/v1/approval-requests", t, SITE, manifest_body(UNIT_2, files));
    EXPECT_EQ(r.status, 502);
    // Only the start is compared, so a charset after the media type does not matter.
    EXPECT_EQ(r.header("Content-Type").value_or("").rfind("text/html", 0), 0u);
    EXPECT_EQ(r.body.rfind("<!DOCTYPE html>", 0), 0u);
    // The one approval is from SetUp, so the fault answered before the call took effect.
    EXPECT_EQ(service.approvals().size(), 1u) << "the refused call created nothing";

    service.inject(Endpoint::drive_chunk, {Fault::html_502()});
    CurlResult drive = piece(0);
    EXPECT_EQ(drive.status, 502);
    EXPECT_EQ(committed(), 0u);
}

// Breaks connections before, after and in the middle of a commit. The client gets status 0 each
// time, so it has to query to learn where to go on.
TEST_F(Faults, ClosedConnections) {
    service.inject(Endpoint::drive_uploads, {Fault::close()});
    CurlResult service_side =
        curl.gateway("POST", "/api/v1/drive-uploads", t, SITE, manifest_body(UNIT, files, "apv_x"));
    EXPECT_EQ(service_side.exit_code, 52) << service_side.output;  // empty reply from server
    EXPECT_EQ(service_side.status, 0);

    service.inject(Endpoint::drive_chunk, {Fault::close()});
    CurlResult before = piece(0);
    // Over TLS the test asks only for some curl error, not for the exact code expected on the
    // plain connection above.
    EXPECT_NE(before.exit_code, 0);
    EXPECT_EQ(before.status, 0);
    EXPECT_EQ(committed(), 0u);

    // The bytes arrive and are committed, but the answer is lost.
    service.inject(Endpoint::drive_chunk, {Fault::close_after_commit()});
    CurlResult after = piece(0);
    EXPECT_NE(after.exit_code, 0);
    EXPECT_EQ(after.status, 0);
    // To the client this failure looked like the previous one, but here the piece was kept.
    // Sending it again without asking would start at the wrong offset.
    EXPECT_EQ(query().header("Range"), "bytes=0-262143");

    // Writing to the closed connections did not end the process, and child processes
    // still start with the signal handling this process was given.
    EXPECT_EQ(sigpipe_at_start(), SIGPIPE_AT_START);

    // A connection broken mid-chunk: Drive keeps the first piece of two.
    service.inject(Endpoint::drive_chunk, {Fault::close_after_part(PIECE)});
    // Offers bytes 262144 to 786431, of which the service keeps the first 262144. With piece 0
    // that makes 524288 bytes, so piece 2 is next.
    CurlResult half = curl.chunk(url, bytes_file(bytes.substr(PIECE, 2 * PIECE)), PIECE, bytes.size());
    EXPECT_EQ(half.status, 0);
    EXPECT_EQ(query().header("Range"), "bytes=0-524287");
    EXPECT_EQ(piece(2).status, 308);  // the rest goes on from there

    std::vector<RecordedRequest> log = service.requests(Endpoint::drive_chunk);
    // The four are the two closed requests, the half-kept one and the final piece. Queries are
    // logged under their own endpoint.
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].status, 0);
    EXPECT_FALSE(log[0].committed);
    EXPECT_EQ(log[1].status, 0);
    EXPECT_TRUE(log[1].committed);
    EXPECT_EQ(log[1].committed_bytes, PIECE);
    EXPECT_EQ(log[2].status, 0);
    EXPECT_EQ(log[2].committed_bytes, PIECE);
    EXPECT_EQ(log[3].committed_bytes, PIECE);
    // The 100 bytes of piece 3 are still missing, which is why piece 2 was answered with 308 and
    // not 200.
    EXPECT_EQ(committed(), 3 * PIECE);
}

TEST_F(Faults, DelayOutlastsAClientTimeOut) {
    // The wait is far longer than the client's limit of one second, so curl gives up first. The 50
    // ms wait further down ends in time and the request gets its normal answer.
    service.inject(Endpoint::drive_query, {Fault::wait(std::chrono::seconds(20))});
    CurlResult slow = curl.run({"--max-time", "1", "--cacert", service.ca_file().string(), "-X", "PUT", "-H",
                                "Content-Length: 0", "-H", "Content-Range: bytes */" + std::to_string(bytes.size()), url});
    EXPECT_EQ(slow.exit_code, 28) << slow.output;  // operation timed out
    service.inject(Endpoint::approval_get, {Fault::wait(std::chrono::milliseconds(50))});
    std::string id = service.approvals().at(0).approval_id;
    EXPECT_EQ(curl.gateway("GET", "/api/v1/approval-requests/" + id, t, SITE).status, 200);
    EXPECT_EQ(service.requests(Endpoint::approval_get).at(0).fault, Fault::Kind::delay);
}

TEST_F(Faults, ExpiryAfterNChunksAndOnDemand) {
    // Allows one committed chunk per session of this file. The next request finds the session
    // expired, and so do later ones.
    service.expire_after_chunks(UNIT, "rgb.mp4", 1);
    EXPECT_EQ(piece(0).status, 308);
    EXPECT_EQ(piece(1).status, 404);
    EXPECT_EQ(query().status, 404);
    EXPECT_TRUE(service.upload_sessions(UNIT).at(0).expired);

    // The next session of that file follows the same plan; a cleared plan lets it finish.
    Json again = prepare(t, UNIT, files, service.approvals().at(0).approval_event_id);
    // The expired session does not come back, so the helpers must be pointed at the new URL. The
    // approval event from SetUp is still good for it.
    url = url_of(again, "rgb.mp4");
    EXPECT_EQ(piece(0).status, 308);
    EXPECT_EQ(piece(1).status, 404);
    // Clears the expiry plan too. The session opened under it has already expired, so another
    // preparation is needed before the file can go through.
    service.clear_faults();
    again = prepare(t, UNIT, files, service.approvals().at(0).approval_event_id);
    url = url_of(again, "rgb.mp4");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(piece(i).status, 308);
    EXPECT_EQ(piece(3).status, 200);

    // The file of UNIT is complete by now and would get no upload URL, so this part needs another
    // unit with its own approval.
    Json other = prepare(t, UNIT_2, files, service.approve_unit(SITE, UNIT_2, digest_of(UNIT_2, files)));
    url = url_of(other, "rgb.mp4");
    service.inject(Endpoint::drive_chunk, {Fault::expire_session()});
    EXPECT_EQ(piece(0).status, 404);
    // The fault ends the session for good and does not just answer one request with 404.
    EXPECT_EQ(query().status, 404);
}

// The other unit's requests go first and get normal answers. The faults must still be waiting
// afterwards, which shows that those requests did not use them up.
TEST_F(Faults, SessionAndFileQueuesTouchOnlyTheirOwnRequests) {
    Json other = prepare(t, UNIT_2, files, service.approve_unit(SITE, UNIT_2, digest_of(UNIT_2, files)));
    const std::string other_url = url_of(other, "rgb.mp4");
    service.inject_upload(UNIT, "rgb.mp4", Endpoint::drive_query, {Fault::status_only(500)});
    service.inject_session(upload_id, Endpoint::drive_chunk, {Fault::status_only(429)});
    EXPECT_EQ(curl.query(other_url, bytes.size()).status, 308);
    EXPECT_EQ(curl.chunk(other_url, bytes_file(bytes.substr(0, PIECE)), 0, bytes.size()).status, 308);
    EXPECT_EQ(query().status, 500);
    EXPECT_EQ(query().status, 308);
    EXPECT_EQ(piece(0).status, 429);
    EXPECT_EQ(piece(0).status, 308);
    // Mistakes in a test's setup fail at the moment of injection: an unknown session, or a fault
    // that makes no sense for the endpoint, throws instead of waiting unused in a queue.
    EXPECT_THROW(service.inject_session("nope", Endpoint::drive_chunk, {Fault::pass()}), std::invalid_argument);
    EXPECT_THROW(service.inject(Endpoint::approval_create, {Fault::forget_bytes()}), std::invalid_argument);
}

TEST_F(Faults, RewrittenAnswers) {
    // The callback edits the normal answer in place through its references. The request must
    // therefore be a valid one, or there would be no first file row to copy.
    service.inject(Endpoint::drive_uploads, {Fault::rewrite([](Json& answer, int& status) {
                       answer["files"].push_back(answer["files"][0]);
                       // A slash falls outside the characters that the Drive tests allow in a
                       // folder id, so a client can be tested against an answer that is
                       // well-formed JSON with a bad value.
                       answer["folderId"] = "has/slash";
                       status = 200;
                   })});
    CurlResult r = curl.gateway("POST", "/api/v1/drive-uploads", t, SITE,
                                manifest_body(UNIT, files, service.approvals().at(0).approval_event_id));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json()["files"].size(), 2u);
    EXPECT_EQ(r.json()["folderId"], "has/slash");

    // Only the status is changed here: a query on an empty session would otherwise answer 308.
    service.inject(Endpoint::drive_query, {Fault::rewrite([](Json&, int& status) { status = 201; })});
    EXPECT_EQ(query().status, 201);
}

}  // namespace
}  // namespace kestrova::test
