// Drive uploads: preparation against an approval, the resumable protocol in 8 MiB
// chunks over TLS, verification and the listing, driven by curl.

#include "base/crypto.h"
#include "fixture.h"

namespace kestrova::test {
namespace {

// Equals 32 times 256 KiB, so a full chunk meets the rule that a chunk before the end is a
// multiple of 262144 bytes.
constexpr std::uint64_t CHUNK = 8 * 1024 * 1024;

// Holds a recording of four files whose video is the one file too large for a single chunk.
class DriveUpload : public FakeServiceTest {
protected:
    // The video has 8388608 + 4097 = 8392705 bytes, so it takes two chunks. The second one is no
    // multiple of 256 KiB and is allowed because it ends the file.
    DriveUpload() {
        contents = {
            {"frames.jsonl", pattern_bytes(3000, 1)},
            {"imu.jsonl", pattern_bytes(777, 2)},
            {"metadata.json", "{\"schema\":\"kestrova.orvane.raw.v1\"}"},
            {"rgb.mp4", pattern_bytes(CHUNK + 4097, 3)},
        };
    }

    // Sends a whole small file in one request; the answer.
    CurlResult send_whole(const std::string& url, const std::string& bytes) {
        // Offset 0 with the file's own size as the total makes this first chunk the last one too,
        // so an open session answers 200 instead of 308.
        return curl.chunk(url, bytes_file(bytes), 0, bytes.size());
    }

    std::map<std::string, std::string> contents;
};

// Follows one recording through approval, preparation, upload, verification and listing, and
// checks the request log and a repeated preparation at the end. The order matters: verification
// answers 409 until the files are up.
TEST_F(DriveUpload, ResumableUploadInEightMibChunksThenVerificationAndListing) {
    const std::string t = token();
    const std::string event = approve(t, UNIT, contents);
    Json prepared = prepare(t, UNIT, contents, event);
    const std::string attempt = prepared.value("attemptId", "");
    const std::string folder = prepared.value("folderId", "");
    ASSERT_FALSE(attempt.empty());
    EXPECT_TRUE(full_match(std::regex("[A-Za-z0-9_-]{1,200}"), folder));
    ASSERT_EQ(prepared["files"].size(), 4u);
    for (const Json& row : prepared["files"]) {
        EXPECT_EQ(row["complete"], false);
        std::string url = row.value("uploadUrl", "");
        // Searching backwards from position 0 can match only at the start, so a result of 0 means
        // the URL begins with this prefix.
        EXPECT_EQ(url.rfind("https://" + service.drive_host() + "/upload/drive/v3/files?uploadType=resumable&upload_id=", 0),
                  0u)
            << url;
    }

    // Nothing verified yet.
    CurlResult early = curl.gateway("POST", "/api/v1/drive-uploads/" + attempt + "/verify", t, SITE);
    EXPECT_EQ(early.status, 409);

    const std::string& video = contents["rgb.mp4"];
    const std::uint64_t total = video.size();
    const std::string url = url_of(prepared, "rgb.mp4");
    CurlResult before = curl.query(url, total);
    EXPECT_EQ(before.status, 308) << before.output;
    // Range names an inclusive last byte, so it cannot express zero bytes. A missing header on a
    // 308 is what says nothing is stored.
    EXPECT_FALSE(before.header("Range"));

    CurlResult first = curl.chunk(url, bytes_file(video.substr(0, CHUNK)), 0, total);
    EXPECT_EQ(first.status, 308) << first.output;
    // The last byte is inclusive: 8388608 stored bytes end at 8388607, and the next chunk has to
    // start one higher, at CHUNK.
    EXPECT_EQ(first.header("Range"), "bytes=0-8388607");

    CurlResult middle = curl.query(url, total);
    EXPECT_EQ(middle.status, 308);
    EXPECT_EQ(middle.header("Range"), "bytes=0-8388607");

    // Sends bytes 8388608 to 8392704, the last byte of the file, so the answer changes from 308 to
    // 200 and carries the file's id.
    CurlResult last = curl.chunk(url, bytes_file(video.substr(CHUNK)), CHUNK, total);
    ASSERT_EQ(last.status, 200) << last.body;
    const std::string video_id = last.json().value("id", "");
    EXPECT_FALSE(video_id.empty());
    // A finished session still answers a status query, so a client that lost the final answer can
    // learn that the upload is done.
    EXPECT_EQ(curl.query(url, total).status, 200);

    for (const char* path : {"frames.jsonl", "imu.jsonl", "metadata.json"}) {
        CurlResult r = send_whole(url_of(prepared, path), contents[path]);
        EXPECT_EQ(r.status, 200) << path << " " << r.body;
    }

    CurlResult verified = curl.gateway("POST", "/api/v1/drive-uploads/" + attempt + "/verify", t, SITE);
    ASSERT_EQ(verified.status, 200) << verified.body;
    EXPECT_EQ(verified.json()["unitId"], UNIT);
    EXPECT_EQ(verified.json()["folderId"], folder);

    Json ids = Json::object();
    ids["unitIds"] = {UNIT};
    CurlResult listed = curl.gateway("POST", "/api/v1/drive-recordings", t, SITE, ids.dump());
    ASSERT_EQ(listed.status, 200);
    ASSERT_EQ(listed.json()["recordings"].size(), 1u);
    Json row = listed.json()["recordings"][0];
    EXPECT_EQ(row["folderId"], folder);
    EXPECT_EQ(row["filesSha256"], digest_of(UNIT, contents));
    // The listing must name the same Drive file that the final chunk returned, which ties the
    // verified recording to the uploaded bytes.
    EXPECT_EQ(row["files"]["rgb.mp4"]["id"], video_id);
    EXPECT_EQ(row["files"]["rgb.mp4"]["size"], total);
    EXPECT_EQ(row["files"]["rgb.mp4"]["sha256"], crypto::sha256_hex(video));
    EXPECT_EQ(service.drive_file_content(row["files"]["imu.jsonl"]["id"].get<std::string>()), contents["imu.jsonl"]);
    // Comparing digests keeps a mismatch from printing more than 8 MiB of bytes into the test
    // output.
    EXPECT_EQ(crypto::sha256_hex(service.drive_file_content(video_id)), crypto::sha256_hex(video));

    // The log holds Drive PUTs by their ranges and byte counts, never their bodies or credentials.
    std::uint64_t committed_video_bytes = 0;
    for (const RecordedRequest& r : service.requests()) {
        // Gateway calls do carry a session token and JSON bodies, so the two checks below apply to
        // Drive requests alone.
        if (!r.drive) continue;
        EXPECT_TRUE(r.body.empty());
        EXPECT_FALSE(r.header("Authorization"));
        // The 10 is the length of "upload_id=", and the id runs to the end of the URL. Status
        // queries are logged under another endpoint, so the requests that pass here have a first
        // and a last byte to read.
        if (r.endpoint == Endpoint::drive_chunk && r.upload_id == url.substr(url.find("upload_id=") + 10)) {
            EXPECT_TRUE(r.committed);
            // Both ends are inclusive, hence the + 1: bytes 0 to 8388607 make 8388608.
            EXPECT_EQ(r.body_bytes, *r.last_byte - *r.first_byte + 1);
            committed_video_bytes += r.body_bytes;
        }
    }
    // 8388608 + 4097 bytes add up to the file exactly, so no byte of the video was sent or stored
    // twice.
    EXPECT_EQ(committed_video_bytes, total);
    std::vector<UploadSession> sessions = service.upload_sessions(UNIT);
    ASSERT_EQ(sessions.size(), 4u);
    for (const UploadSession& s : sessions) EXPECT_TRUE(s.complete) << s.path;

    // Preparing again reports every file as complete, in the same attempt and folder.
    Json again = prepare(t, UNIT, contents, event);
    // The same approval event is accepted a second time, so a client can repeat a preparation
    // without asking for a new approval.
    EXPECT_EQ(again["attemptId"], attempt);
    EXPECT_EQ(again["folderId"], folder);
    for (const Json& r : again["files"]) {
        EXPECT_EQ(r["complete"], true);
        // A complete row has no uploadUrl at all, which url_of reports as an empty string.
        EXPECT_FALSE(r.contains("uploadUrl"));
    }
}

// An approval counts for one unit and one set of contents. Changing either, or naming no issued
// event, gives the same 403 with the code approval_required.
TEST_F(DriveUpload, PreparationNeedsAnApprovalEventForThatUnitAndDigest) {
    const std::string t = token();
    const std::string event = approve(t, UNIT, contents);
    auto changed = contents;
    changed["imu.jsonl"] = "changed";
    // The empty event is left out of the body by manifest_body, so that case tests a missing
    // member, not an empty one. The last two cases use a genuine event with other contents and
    // with another unit.
    struct Case {
        std::string unit;
        std::map<std::string, std::string> files;
        std::string event;
    } cases[] = {
        {UNIT, contents, "apv_not_issued"},
        {UNIT, contents, ""},
        {UNIT, changed, event},
        {UNIT_2, contents, event},
    };
    for (const Case& c : cases) {
        CurlResult r = curl.gateway("POST", "/api/v1/drive-uploads", t, SITE, manifest_body(c.unit, c.files, c.event));
        EXPECT_EQ(r.status, 403) << c.event;
        EXPECT_EQ(r.json().value("code", ""), "approval_required");
    }
    // An event issued directly by a test works like one from the gateway.
    std::string direct = service.approve_unit(SITE, UNIT_2, digest_of(UNIT_2, contents));
    EXPECT_EQ(curl.gateway("POST", "/api/v1/drive-uploads", t, SITE, manifest_body(UNIT_2, contents, direct)).status, 201);
    // The last request was accepted, yet a preparation alone puts nothing into the listing.
    EXPECT_TRUE(service.drive_recordings().empty());
}

// Brings three files into different states, finished, partly sent and untouched, and checks what a
// repeated preparation returns for each.
TEST_F(DriveUpload, ANewPreparationKeepsLiveSessionsAndFinishedFiles) {
    const std::string t = token();
    const std::string event = approve(t, UNIT, contents);
    Json prepared = prepare(t, UNIT, contents, event);
    ASSERT_EQ(send_whole(url_of(prepared, "imu.jsonl"), contents["imu.jsonl"]).status, 200);
    const std::string video_url = url_of(prepared, "rgb.mp4");
    // Stops after the first of two chunks, so the session is live and holds 8388608 bytes when the
    // next preparation comes.
    ASSERT_EQ(curl.chunk(video_url, bytes_file(contents["rgb.mp4"].substr(0, CHUNK)), 0, contents["rgb.mp4"].size())
                  .status,
              308);

    Json again = prepare(t, UNIT, contents, event);
    EXPECT_EQ(again["attemptId"], prepared["attemptId"]);
    EXPECT_EQ(url_of(again, "imu.jsonl"), "");
    // The URL must stay the same for the client to go on at byte 8388608. A new session here would
    // throw away the first chunk.
    EXPECT_EQ(url_of(again, "rgb.mp4"), video_url);
    EXPECT_EQ(url_of(again, "frames.jsonl"), url_of(prepared, "frames.jsonl"));

    // An expired session is replaced by a new one that starts from nothing.
    service.expire_session(video_url.substr(video_url.find("upload_id=") + 10));
    EXPECT_EQ(curl.query(video_url, contents["rgb.mp4"].size()).status, 404);
    Json third = prepare(t, UNIT, contents, event);
    const std::string fresh = url_of(third, "rgb.mp4");
    EXPECT_NE(fresh, video_url);
    CurlResult q = curl.query(fresh, contents["rgb.mp4"].size());
    EXPECT_EQ(q.status, 308);
    // No Range means zero bytes, so the 8 MiB sent to the expired session have to be sent again.
    EXPECT_FALSE(q.header("Range"));
}

// Drive checks only the protocol, so wrong bytes of the right length upload without complaint. The
// comparison with the manifest is what stops them from being listed as a recording.
TEST_F(DriveUpload, VerificationComparesSizesAndDigestsWithTheManifest) {
    auto small = std::map<std::string, std::string>{{"metadata.json", "{}"}, {"rgb.mp4", "abcdefgh"}};
    const std::string t = token();
    const std::string event = approve(t, UNIT, small);
    Json prepared = prepare(t, UNIT, small, event);
    const std::string verify = "/api/v1/drive-uploads/" + prepared.value("attemptId", "") + "/verify";
    ASSERT_EQ(send_whole(url_of(prepared, "metadata.json"), "{}").status, 200);
    // Same size, other bytes: Drive takes them, the verification does not.
    ASSERT_EQ(send_whole(url_of(prepared, "rgb.mp4"), "ABCDEFGH").status, 200);
    CurlResult refused = curl.gateway("POST", verify, t, SITE);
    EXPECT_EQ(refused.status, 409);
    // A refused verification must leave no recording behind, not even a partial row.
    EXPECT_FALSE(service.drive_recording(SITE, UNIT));

    Json again = prepare(t, UNIT, small, event);
    // After the refusal only the mismatched file gets an upload URL again. The correct metadata
    // file stays complete and need not be sent twice.
    EXPECT_EQ(url_of(again, "metadata.json"), "");
    const std::string retry = url_of(again, "rgb.mp4");
    ASSERT_FALSE(retry.empty());
    ASSERT_EQ(send_whole(retry, "abcdefgh").status, 200);
    // The attempt is unchanged, so the verification path built from the first preparation still
    // works after the repair.
    CurlResult ok = curl.gateway("POST", verify, t, SITE);
    ASSERT_EQ(ok.status, 200) << ok.body;
    std::optional<DriveRecordingRow> row = service.drive_recording(SITE, UNIT);
    ASSERT_TRUE(row);
    EXPECT_EQ(service.drive_file_content(row->files.at("rgb.mp4").id), "abcdefgh");
    // The replaced bytes are gone from the folder.
    std::vector<DriveFolder> folders = service.drive_folders();
    ASSERT_EQ(folders.size(), 1u);
    // The two files are the metadata and the corrected video. A third would be the refused copy
    // still lying in the folder.
    EXPECT_EQ(folders[0].files.size(), 2u);
    EXPECT_EQ(curl.gateway("POST", "/api/v1/drive-uploads/att_unknown/verify", t, SITE).status, 404);
}

// Commits one piece, then sends a series of bad requests and checks after them that the committed
// offset has not moved.
TEST_F(DriveUpload, ChunksAreAcceptedOnlyAtTheCommittedOffset) {
    // Three full pieces of 256 KiB and 10 more bytes, 786442 in all, so that there is room for a
    // repeat, a gap and an uneven piece.
    const std::uint64_t total = 3 * 262144 + 10;
    const std::string bytes = pattern_bytes(total, 9);
    auto files = std::map<std::string, std::string>{{"rgb.mp4", bytes}};
    const std::string t = token();
    Json prepared = prepare(t, UNIT, files, approve(t, UNIT, files));
    const std::string url = url_of(prepared, "rgb.mp4");
    const std::string q256 = bytes.substr(0, 262144);

    // From here the next accepted chunk must start at 262144, and the cases below are built around
    // that offset.
    ASSERT_EQ(curl.chunk(url, bytes_file(q256), 0, total).status, 308);
    // The arguments are raw because curl.chunk takes a file, an offset and a total, which leaves
    // no way to give a range that is malformed or disagrees with the file.
    struct Case {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        // Confirmed bytes sent again, and a gap.
        {{"-T", bytes_file(q256).string(), "-H", "Content-Range: bytes 0-262143/" + std::to_string(total)}, 400},
        {{"-T", bytes_file(q256).string(), "-H", "Content-Range: bytes 524288-786431/" + std::to_string(total)}, 400},
        // Not a multiple of 256 KiB before the end.
        {{"-T", bytes_file(bytes.substr(262144, 1000)).string(), "-H",
          "Content-Range: bytes 262144-263143/" + std::to_string(total)},
         400},
        // Another total than the session's.
        {{"-T", bytes_file(q256).string(), "-H", "Content-Range: bytes 262144-524287/999999999"}, 400},
        // Fewer bytes than the range names.
        {{"-T", bytes_file(bytes.substr(0, 1000)).string(), "-H",
          "Content-Range: bytes 262144-524287/" + std::to_string(total)},
         400},
        {{"-X", "PUT", "-H", "Content-Range: bytes 0-/" + std::to_string(total)}, 400},
        {{"-X", "PUT", "-H", "Content-Range: items */" + std::to_string(total)}, 400},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--cacert", service.ca_file().string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(url);
        CurlResult r = curl.run(args);
        // In these cases the last argument is the Content-Range header, so a failure names the
        // range that caused it.
        EXPECT_EQ(r.status, c.status) << c.args.back();
    }
    CurlResult still = curl.query(url, total);
    EXPECT_EQ(still.header("Range"), "bytes=0-262143");

    const std::string upload_id = url.substr(url.find("upload_id=") + 10);
    const std::string base = "https://" + service.drive_host() + "/upload/drive/v3/files?";
    EXPECT_EQ(curl.query(base + "uploadType=resumable&upload_id=nope", total).status, 404);
    // The session exists here, so the 400 is about the upload type. The next check repeats
    // upload_id with a correct value and must also get 400, not have one of the two picked.
    EXPECT_EQ(curl.query(base + "uploadType=media&upload_id=" + upload_id, total).status, 400);
    EXPECT_EQ(curl.query(base + "uploadType=resumable&upload_id=" + upload_id + "&upload_id=" + upload_id, total).status,
              400);

    // One chunk may span several pieces: these 524298 bytes are two pieces plus the final 10. The
    // uneven length is accepted because the chunk reaches the end of the file.
    ASSERT_EQ(curl.chunk(url, bytes_file(bytes.substr(262144)), 262144, total).status, 200);
    // A finished session answers with the file again and stores nothing.
    CurlResult after = curl.chunk(url, bytes_file(q256), 0, total);
    EXPECT_EQ(after.status, 200);
    // The 200 alone would look like a stored chunk, so the log is asked whether this last request
    // committed anything.
    EXPECT_FALSE(service.requests(Endpoint::drive_chunk).back().committed);
    std::vector<UploadSession> sessions = service.upload_sessions(UNIT);
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].committed, total);
    // The first piece and the long remainder count as two. Neither the refused requests nor the
    // repeat after the end is added.
    EXPECT_EQ(sessions[0].chunks_committed, 2);
    std::vector<DriveFolder> folders = service.drive_folders();
    ASSERT_EQ(folders.size(), 1u);
    ASSERT_EQ(folders[0].files.size(), 1u);
    EXPECT_EQ(folders[0].files[0].sha256, crypto::sha256_hex(bytes));
}

// The ranges are correct for a fresh session, so each refusal comes from the way the request is
// sent: no Content-Length gives 411, an Authorization header gives 401.
TEST_F(DriveUpload, RefusesWhatTheRealEndpointRefusesAndStoresNothingOfIt) {
    const std::uint64_t total = 262144 + 10;
    const std::string bytes = pattern_bytes(total, 4);
    auto files = std::map<std::string, std::string>{{"rgb.mp4", bytes}};
    const std::string t = token();
    const std::string url = url_of(prepare(t, UNIT, files, approve(t, UNIT, files)), "rgb.mp4");
    const std::string first = bytes_file(bytes.substr(0, 262144)).string();
    // Offset 0 and a full 256 KiB piece make this valid in itself, as the last check of the test
    // shows with the same file.
    const std::string chunk_range = "Content-Range: bytes 0-262143/" + std::to_string(total);
    const std::string query_range = "Content-Range: bytes */" + std::to_string(total);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {"query without Content-Length", {"-X", "PUT", "-H", query_range}, 411},
        {"query with credentials", {"-X", "PUT", "-H", "Content-Length: 0", "-H", query_range, "-H",
                                    "Authorization: Bearer ya29.token"}, 401},
        {"chunk sent chunked", {"-T", first, "-H", "Transfer-Encoding: chunked", "-H", chunk_range}, 411},
        {"chunk with credentials", {"-T", first, "-H", chunk_range, "-H", "Authorization: Bearer ya29.token"}, 401},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--cacert", service.ca_file().string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(url);
        EXPECT_EQ(curl.run(args).status, c.status) << c.name;
    }
    // Covers the whole log, so a refused chunk that was stored despite its error status would show
    // up here.
    for (const RecordedRequest& r : service.requests()) EXPECT_FALSE(r.committed) << r.content_range;
    CurlResult still = curl.query(url, total);
    EXPECT_EQ(still.status, 308);
    // A 308 without Range confirms from the client's side that the session is still open and
    // empty.
    EXPECT_FALSE(still.header("Range"));
    // The same chunk, sent as the program sends it, is taken.
    EXPECT_EQ(curl.chunk(url, first, 0, total).header("Range"), "bytes=0-262143");
}

}  // namespace
}  // namespace kestrova::test
