// The Drive uploader against the stand-in service and its TLS Drive endpoint: whole
// uploads, resumption from what Drive confirms, retries and back-off, expired sessions,
// malformed preparations, changed files, cancellation, and the Drive listing.

#include <algorithm>
#include <ostream>
#include <thread>

#include <sys/mount.h>

#include "adb_sim.h"
#include "drive_support.h"
#include "kestrova_build_settings.h"
#include "recording/import_lock.h"

namespace kestrova::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Gives the duration as fractional seconds, so a measured wait can be compared directly with
// literals such as 0.25.
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// What the progress callback received.
struct ProgressLog {
    // Reports in the order they arrived; tests compare the whole list or pick one by its index.
    std::vector<UploadProgress> values;
    // The lambda holds a pointer to this log, so the log must stay in place and alive until the
    // upload that uses the callback has returned.
    UploadProgressCallback callback() {
        return [this](const UploadProgress& p) { values.push_back(p); };
    }
};

// The progress an upload of these files in chunks of `chunk` reports, when Drive holds
// nothing of them yet.
std::vector<UploadProgress> expected_progress(const TestRecording& r, std::uint64_t chunk) {
    // Builds the list from file sizes alone, in the order of r.order. Byte counts run over the
    // whole recording rather than restarting for a file, and the same total is repeated in each
    // report.
    std::vector<UploadProgress> out;
    const std::uint64_t total = r.total();
    out.push_back({r.unit_id, UploadStage::verifying, 0, total, ""});
    std::uint64_t done = 0;
    for (const auto& name : r.order) {
        const std::uint64_t size = r.contents.at(name).size();
        // A chunk gives two reports, one at its start and one at its end. A file of 3 * chunk +
        // 1000 bytes thus adds four pairs, starting at 0, chunk, 2 * chunk and 3 * chunk within
        // the file. An empty file would add no report at all.
        for (std::uint64_t start = 0; start < size; start += chunk) {
            out.push_back({r.unit_id, UploadStage::uploading, done + start, total, name});
            // The last chunk is usually short, so its end is capped at the file size: for 3 *
            // chunk + 1000 bytes the fourth pair ends at size and not at 4 * chunk.
            out.push_back({r.unit_id, UploadStage::uploading, done + std::min(size, start + chunk), total, name});
        }
        // Moves the base to the end of this file, so the next file's first report repeats the byte
        // count of this file's last one.
        done += size;
    }
    out.push_back({r.unit_id, UploadStage::verifying_remote, total, total, ""});
    out.push_back({r.unit_id, UploadStage::completed, total, total, ""});
    return out;
}

// Follows one upload from start to finish and checks it from four sides: the returned result, the
// saved journal, the requests the Drive endpoint saw and the bytes it now holds. It then lists the
// recording and uploads it a second time.
TEST_F(DriveTest, UploadsEveryFileInChunksVerifiesAndListsIt) {
    const TestRecording r = recording();
    // The approval comes first because the upload takes the id of the approval event as an
    // argument.
    const std::string event = approve(r);
    ProgressLog progress;
    // The uploader's own client, from the settings (host and certificate authority).
    DriveUploader up(profile, uploads(), gateway(), nullptr, SMALL_CHUNK, settings());
    const UploadResult result = up.upload_recording(r.folder, event, progress.callback());

    const Json saved = journal(r);
    EXPECT_EQ(result.unit_id, r.unit_id);
    EXPECT_EQ(result.folder_id, saved["folder_id"]);
    EXPECT_EQ(result.total_bytes, r.total());
    EXPECT_EQ(saved["completed"], true);
    // A finished file has no further use for its upload session, so the journal must hold null
    // there once the file is marked as uploaded.
    for (const auto& [name, entry] : saved["files"].items()) {
        EXPECT_EQ(entry["uploaded"], true) << name;
        EXPECT_TRUE(entry["session"].is_null()) << name;
    }
    // Comparing the whole list also pins the order of the stages and rules out missing or doubled
    // reports.
    EXPECT_EQ(progress.values, expected_progress(r, SMALL_CHUNK));

    // Every chunk went at the committed offset with its exact length, every query with a
    // length of 0, and no credentials.
    for (const RecordedRequest& req : drive_requests()) {
        EXPECT_FALSE(req.header("Authorization")) << req.target;
        EXPECT_FALSE(req.header("Transfer-Encoding")) << req.content_range;
        if (req.endpoint == Endpoint::drive_query) {
            EXPECT_EQ(req.header("Content-Length"), "0");
            EXPECT_EQ(req.body_bytes, 0u);
        }
        if (req.endpoint != Endpoint::drive_chunk) continue;
        EXPECT_TRUE(req.committed) << req.content_range;
        EXPECT_EQ(req.header("Content-Length"), std::to_string(req.body_bytes));
        // Chunks other than a file's last must be whole multiples of the chunk size, so the start
        // of each one falls on a multiple of it.
        EXPECT_EQ(*req.first_byte % SMALL_CHUNK, 0u);
    }
    // rgb.mp4 has 3 * SMALL_CHUNK + 1000 bytes, which makes three full chunks and one of 1000
    // bytes.
    EXPECT_EQ(only(drive_requests("rgb.mp4"), Endpoint::drive_chunk).size(), 4u);
    EXPECT_EQ(only(drive_requests("imu.jsonl"), Endpoint::drive_chunk).size(), 1u);

    auto row = service.drive_recording(SITE, r.unit_id);
    ASSERT_TRUE(row);
    // Reads the stored bytes back from the fake Drive, which shows that the chunks were joined in
    // the right order and not just counted.
    for (const auto& [name, bytes] : r.contents) EXPECT_EQ(service.drive_file_content(row->files.at(name).id), bytes);

    // The listing as the device cleanup relies on it: the service's file entries unchanged.
    const auto listed = up.current_recordings(std::set<std::string>{r.unit_id});
    ASSERT_EQ(listed.size(), 1u);
    const DriveRecording& drive = listed.at(r.unit_id);
    EXPECT_EQ(drive.unit_id, r.unit_id);
    EXPECT_EQ(drive.name, r.unit_id);
    EXPECT_EQ(drive.folder_id, result.folder_id);
    // The digest over the files must be the one computed from the local recording, so both sides
    // agree on what was stored.
    EXPECT_EQ(drive.files_sha256, r.digest());
    EXPECT_EQ(drive.files, row->to_json()["files"]);
    EXPECT_EQ(drive.files["rgb.mp4"]["id"], row->files.at("rgb.mp4").id);

    // Again: the service reports every file complete, so no byte goes out a second time.
    service.clear_requests();
    const UploadResult again = up.upload_recording(r.folder, event);
    // The repeated call must return an equal result even though nothing was sent, so a caller need
    // not tell a fresh upload from one that was already complete.
    EXPECT_EQ(again, result);
    EXPECT_TRUE(drive_requests().empty());
    // The log was cleared before the second call, so this one preparation belongs to it: even a
    // completed recording is checked with the service again.
    EXPECT_EQ(service.requests(Endpoint::drive_uploads).size(), 1u);
    EXPECT_EQ(journal(r)["completed"], true);
    up.close();
}

// File names here contain directories, one of them two levels deep. The same relative path has to
// serve as the place on disk, the name in the metadata and the key in the service's row.
TEST_F(DriveTest, RecordingWithSubfoldersKeepsItsRelativePaths) {
    const std::string unit = create_unit_id(SITE, Json("2026-09-11T08:00:00.000Z"));
    const fs::path folder = dir / "library" / unit;
    // The unit id was made from the same site and time as the fields here. The metadata file also
    // lists itself among the files, so it is uploaded like the others.
    Json metadata = {{"schema", "kestrova.e2.raw.v1"},
                     {"unit_id", unit},
                     {"site_id", SITE},
                     {"created_at", "2026-09-11T08:00:00.000Z"},
                     {"files", {"Camera0/video.mp4", "Camera0/Sub/frames.jsonl", "metadata.json"}},
                     {"preview_file", "Camera0/video.mp4"}};
    TestRecording r;
    r.unit_id = unit;
    r.folder = folder;
    // Same files in the same order as the metadata's list.
    r.order = {"Camera0/video.mp4", "Camera0/Sub/frames.jsonl", "metadata.json"};
    // At SMALL_CHUNK + 5 bytes the video needs two chunks, so a nested path is also tried with a
    // file that does not fit into one request.
    r.contents = {{"Camera0/video.mp4", pattern_bytes(SMALL_CHUNK + 5, 9)},
                  {"Camera0/Sub/frames.jsonl", pattern_bytes(64, 10)},
                  {"metadata.json", json_text::pretty(metadata)}};
    for (const auto& [name, bytes] : r.contents) write_file(folder / name, bytes);

    auto up = uploader();
    up->upload_recording(folder, approve(r));
    auto row = service.drive_recording(SITE, unit);
    ASSERT_TRUE(row);
    // Looks the rows up by the full relative path; at() throws if the service stored the file
    // under a shortened or altered name.
    for (const auto& [name, bytes] : r.contents) EXPECT_EQ(service.drive_file_content(row->files.at(name).id), bytes);
}

// A first upload stops after the first 8 MiB chunk; the next one asks Drive where to go on.
struct ResumeCase {
    // Becomes the last part of the test's name, so it may hold only letters, digits and
    // underscores.
    const char* name;
    std::optional<Fault> first_query;  // applied to the resumed upload's first status query
    std::uint64_t first_byte;          // where the resumed upload starts sending
    std::size_t chunks;                // chunk requests of the resumed upload
};

// GoogleTest finds this by argument-dependent lookup and prints the case name; without it a
// failing case would show up as raw bytes.
void PrintTo(const ResumeCase& c, std::ostream* os) { *os << c.name; }

// Adds the parameter interface to the shared fixture, so plain TEST_F tests can go on using
// DriveTest without a parameter.
class ResumeAtConfirmedOffset : public DriveTest, public ::testing::WithParamInterface<ResumeCase> {};

TEST_P(ResumeAtConfirmedOffset, SendsFromTheOffsetDriveConfirms) {
    const ResumeCase& c = GetParam();
    // An unsigned copy of the chunk size, so it can be compared with the byte counts in the
    // progress reports without mixing signs.
    const std::uint64_t MIB8 = static_cast<std::uint64_t>(CHUNK_SIZE);
    // The video is one full chunk plus 512 KiB, so 8912896 bytes. Stopping after the first chunk
    // leaves 524288 bytes, which fit into one more request.
    const TestRecording r = recording({{"rgb.mp4", pattern_bytes(MIB8 + 512 * KIB, 4)},
                                       {"frames.jsonl", pattern_bytes(10, 5)},
                                       {"imu.jsonl", pattern_bytes(10, 6)}});
    const std::string event = approve(r);
    auto up = uploader(CHUNK_SIZE);
    CancelEvent cancel;
    auto stop_after_first_chunk = [&](const UploadProgress& p) {
        // The first report with exactly this count comes when the first chunk has ended. The flag
        // set here must be noticed before the second chunk is sent.
        if (p.state == UploadStage::uploading && p.bytes_uploaded == MIB8) cancel.set();
    };
    EXPECT_EQ(code_of<CommonFailure>([&] { up->upload_recording(r.folder, event, stop_after_first_chunk, &cancel); }),
              CommonFailure::cancelled);
    // A partly sent file still counts as not uploaded in the journal, which is what makes the next
    // call take it up again.
    EXPECT_EQ(journal(r)["files"]["rgb.mp4"]["uploaded"], false);

    // Drops the requests of the cancelled upload, so that the chunks counted below belong to the
    // resumed one.
    service.clear_requests();
    if (c.first_query) service.inject_upload(r.unit_id, "rgb.mp4", Endpoint::drive_query, {*c.first_query});
    ProgressLog progress;
    up->upload_recording(r.folder, event, progress.callback());
    const auto chunks = only(drive_requests("rgb.mp4"), Endpoint::drive_chunk);
    ASSERT_EQ(chunks.size(), c.chunks);
    EXPECT_EQ(*chunks.front().first_byte, c.first_byte);
    // Entry 0 is the report of the local check; entry 1 is the first one about sending and must
    // already show the resumed offset, not 0.
    EXPECT_EQ(progress.values.at(1).bytes_uploaded, c.first_byte);
    auto row = service.drive_recording(SITE, r.unit_id);
    ASSERT_TRUE(row);
    EXPECT_EQ(service.drive_file_content(row->files.at("rgb.mp4").id), r.contents.at("rgb.mp4"));
}

// In the first case Drive confirms 8388608 bytes and one chunk finishes the file. In the second
// the fake forgets what it held, the answer carries no range, and the file goes again from byte 0
// in two chunks.
INSTANTIATE_TEST_SUITE_P(Drive, ResumeAtConfirmedOffset,
                         ::testing::Values(ResumeCase{"RangeConfirmsFirst8MiB", std::nullopt, 8388608, 1},
                                           ResumeCase{"NoRangeMeansNothing", Fault::forget_bytes(), 0, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// One planned misbehaviour and the failure it must give.
struct FaultCase {
    const char* name;
    // Gets the recording as well as the service, because faults on a single file are registered
    // under its unit id.
    std::function<void(FakeService&, const TestRecording&)> plan;
    // Holds failures of different kinds: the cases below use codes of Drive and of the account,
    // and another test gives one with a file name as its argument.
    ExpectedFailure failure;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class SingleFault : public DriveTest, public ::testing::WithParamInterface<FaultCase> {};

// Shared body for the cases below: plan the fault, run one upload, compare the failure, then check
// what was left behind on the PC.
TEST_P(SingleFault, EndsTheUploadWithItsMessage) {
    const FaultCase& c = GetParam();
    const TestRecording r = recording();
    const std::string event = approve(r);
    // The faults have to be in place before the upload starts, since some cases strike at its very
    // first status query.
    c.plan(service, r);
    auto up = uploader();
    EXPECT_TRUE(fails_with([&] { up->upload_recording(r.folder, event); }, c.failure));
    // The PC copy and the journal stay for the next attempt.
    EXPECT_TRUE(fs::exists(r.folder / "rgb.mp4"));
    // Even where the bytes all arrived and just the final verification failed, the journal must
    // not say completed, or the next attempt would take the recording for done.
    EXPECT_EQ(journal(r)["completed"], false);
}

// Queues faults for rgb.mp4. Matching requests use them up one by one in order, so pass() lets one
// request through to reach a later one. Once the list is used up, requests are answered normally.
// Queries and chunks have separate queues.
void on_rgb(FakeService& s, const TestRecording& r, Endpoint kind, std::vector<Fault> faults) {
    s.inject_upload(r.unit_id, "rgb.mp4", kind, std::move(faults));
}

const std::string RGB_SIZE = std::to_string(3 * SMALL_CHUNK + 1000);

INSTANTIATE_TEST_SUITE_P(
    Drive, SingleFault,
    ::testing::Values(
        FaultCase{"RangeBeyondTheFile",
                  [](FakeService& s, const TestRecording& r) {
                      // Drive claims to hold more than the file's length, so there is no valid
                      // place to go on from.
                      on_rgb(s, r, Endpoint::drive_query, {Fault::range_beyond()});
                  },
                  DriveFailure::status},
        FaultCase{"RangeNotFromZero",
                  [](FakeService& s, const TestRecording& r) {
                      // A confirmed range has to begin at byte 0. One that starts at 1 leaves a
                      // gap and cannot be turned into an offset.
                      on_rgb(s, r, Endpoint::drive_query, {Fault::range_value("bytes=1-100")});
                  },
                  DriveFailure::status},
        FaultCase{"RangeNotANumber",
                  [](FakeService& s, const TestRecording& r) {
                      // The digits are followed by a letter; reading just the leading 1 and going
                      // on from offset 2 would be wrong.
                      on_rgb(s, r, Endpoint::drive_query, {Fault::range_value("bytes=0-1x")});
                  },
                  DriveFailure::status},
        FaultCase{"RangeOverflowing",
                  [](FakeService& s, const TestRecording& r) {
                      // The last byte named is 2^64 - 1. The next offset is that plus one, which
                      // wraps to 0 in 64 bits and would look like a file of which Drive holds
                      // nothing.
                      on_rgb(s, r, Endpoint::drive_query, {Fault::range_value("bytes=0-18446744073709551615")});
                  },
                  DriveFailure::status},
        FaultCase{"StatusQueryForbidden",
                  [](FakeService& s, const TestRecording& r) {
                      // A 403 to the status query is not among the retried answers and ends the
                      // upload with the status message.
                      on_rgb(s, r, Endpoint::drive_query, {Fault::status_only(403)});
                  },
                  DriveFailure::status},
        FaultCase{"AllBytesButNotComplete",
                  [](FakeService& s, const TestRecording& r) {
                      // The last index is the file size minus one: 787431 for 787432 bytes. Drive
                      // thus claims every byte but still answers as if the session were open.
                      // There is nothing left to send, so the upload ends here instead of looping.
                      on_rgb(s, r, Endpoint::drive_query,
                             {Fault::range_value("bytes=0-" + std::to_string(3 * SMALL_CHUNK + 999))});
                  },
                  DriveFailure::not_complete},
        FaultCase{"ChunkRefused",
                  [](FakeService& s, const TestRecording& r) {
                      // The first chunk goes through, so the refusal meets an upload already under
                      // way. A 400 is not retried and gives the sending message, unlike the
                      // refused queries above.
                      on_rgb(s, r, Endpoint::drive_chunk, {Fault::pass(), Fault::status_only(400)});
                  },
                  DriveFailure::send},
        FaultCase{"SessionGoneAfterChunk",
                  // The query after the first chunk finds the session expired: no offset.
                  [](FakeService& s, const TestRecording& r) {
                      // The first query, which starts the file, passes; the second is the one that
                      // follows the first chunk. Compare the 404 to a chunk itself, which leads to
                      // a new preparation in a later test.
                      on_rgb(s, r, Endpoint::drive_query, {Fault::pass(), Fault::status_only(404)});
                  },
                  DriveFailure::status},
        FaultCase{"OffsetGoingBack",
                  [](FakeService& s, const TestRecording& r) {
                      // The third query follows the second chunk. By then 262144 bytes had been
                      // confirmed, and a range of 0-0 means that just one is held. An offset below
                      // an earlier one is refused instead of being followed back.
                      on_rgb(s, r, Endpoint::drive_query,
                             {Fault::pass(), Fault::pass(), Fault::range_value("bytes=0-0")});
                  },
                  DriveFailure::status},
        FaultCase{"FourPassesWithoutProgress",
                  // Each chunk is answered 308 without being kept.
                  [](FakeService& s, const TestRecording& r) {
                      // A 308 is the normal answer to an unfinished upload, so no error status
                      // shows the trouble. It is the confirmed offset, unchanged over four passes,
                      // that ends the upload.
                      on_rgb(s, r, Endpoint::drive_chunk,
                             {Fault::status_only(308), Fault::status_only(308), Fault::status_only(308),
                              Fault::status_only(308)});
                  },
                  DriveFailure::no_progress},
        FaultCase{"VerificationNamesAnotherFolder",
                  [](FakeService& s, const TestRecording&) {
                      // The answer is otherwise a good one; the folder alone differs from the one
                      // given at the preparation, and that must be enough to refuse it.
                      s.inject(Endpoint::drive_upload_verify,
                               {Fault::rewrite([](Json& a, int&) { a["folderId"] = "someOtherFolder"; })});
                  },
                  DriveFailure::remote_verify},
        FaultCase{"VerificationNamesAnotherUnit",
                  [](FakeService& s, const TestRecording&) {
                      // Here the service verifies a different unit than the one uploaded, so its
                      // good answer says nothing about this recording.
                      s.inject(Endpoint::drive_upload_verify, {Fault::rewrite([](Json& a, int&) {
                                   a["unitId"] = "unit_site_drive_20260910T185832079Z_AAAAAAAA";
                               })});
                  },
                  DriveFailure::remote_verify},
        FaultCase{"VerificationRefused",
                  [](FakeService& s, const TestRecording&) {
                      // The service itself refuses, so the failure comes as an account code and
                      // not as one of the uploader's own.
                      s.inject(Endpoint::drive_upload_verify, {Fault::status_only(409, "upload_incomplete")});
                  },
                  AccountFailure::upload_verification}),
    [](const auto& info) { return std::string(info.param.name); });

// A preparation answer changed in one way, and the failure it must give before any byte moves.
struct PreparationCase {
    const char* name;
    // Edits the service's answer in place, after a correct one has been built, so a case differs
    // from a valid preparation in just the one respect.
    std::function<void(Json&)> change;
    DriveFailure failure;
};

void PrintTo(const PreparationCase& c, std::ostream* os) { *os << c.name; }

class MalformedPreparation : public DriveTest, public ::testing::WithParamInterface<PreparationCase> {};

// Returns a reference into the answer, so callers can change the row directly. It is valid as long
// as the list of files is not replaced or resized.
Json& row_of(Json& answer, const std::string& path) {
    for (Json& row : answer["files"])
        if (row["path"] == path) return row;
    // Stops a case that names a file the answer does not have, which would otherwise send an
    // unchanged answer and test nothing.
    throw std::logic_error("no row for " + path);
}

TEST_P(MalformedPreparation, IsRefusedBeforeAnyDriveRequest) {
    const PreparationCase& c = GetParam();
    const TestRecording r = recording();
    const std::string event = approve(r);
    // The fault is kept by the service until the request comes, so it takes its own copy of the
    // change.
    service.inject(Endpoint::drive_uploads, {Fault::rewrite([change = c.change](Json& a, int&) { change(a); })});
    auto up = uploader();
    EXPECT_EQ(code_of<DriveFailure>([&] { up->upload_recording(r.folder, event); }), c.failure);
    // Checks must be finished for the whole answer before the first file is touched; a bad row at
    // the end may not be found after earlier files have been sent.
    EXPECT_TRUE(drive_requests().empty());
    // Nothing of the refused answer was written.
    EXPECT_TRUE(journal(r)["attempt_id"].is_null());
}

std::string url_with(const Json& answer, const std::string& from, const std::string& to) {
    // Works on the first file's URL, as the cases that use it do when they write the result back.
    // The text to replace must occur in it: otherwise find gives npos and replace throws
    // std::out_of_range.
    std::string url = answer["files"][0]["uploadUrl"];
    return url.replace(url.find(from), from.size(), to);
}

INSTANTIATE_TEST_SUITE_P(
    Drive, MalformedPreparation,
    ::testing::Values(
        PreparationCase{"PathTwice",
                        [](Json& a) { row_of(a, "imu.jsonl")["path"] = "rgb.mp4"; }, DriveFailure::preparation},
        PreparationCase{"JournalFileMissing",
                        [](Json& a) {
                            // Builds a new list without the imu.jsonl row and puts it in place of
                            // the old one, which leaves a file of the journal without any answer.
                            Json rows = Json::array();
                            for (const Json& row : a["files"])
                                if (row["path"] != "imu.jsonl") rows.push_back(row);
                            a["files"] = rows;
                        },
                        DriveFailure::preparation},
        PreparationCase{"UnknownPath", [](Json& a) { row_of(a, "imu.jsonl")["path"] = "other.bin"; },
                        DriveFailure::preparation},
        PreparationCase{"FolderIdWithSlash", [](Json& a) { a["folderId"] = "folder/../x"; }, DriveFailure::preparation},
        PreparationCase{"FolderIdTooLong", [](Json& a) { a["folderId"] = std::string(201, 'f'); },
                        DriveFailure::preparation},
        PreparationCase{"EmptyAttempt", [](Json& a) { a["attemptId"] = ""; }, DriveFailure::preparation},
        PreparationCase{"CompleteNotBoolean", [](Json& a) { row_of(a, "rgb.mp4")["complete"] = 0; },
                        DriveFailure::preparation},
        PreparationCase{"UrlMissing", [](Json& a) { row_of(a, "rgb.mp4").erase("uploadUrl"); }, DriveFailure::session_url},
        PreparationCase{"UrlOnAnotherHost",
                        [](Json& a) {
                            // Changes the host and keeps the scheme, path and session parameters,
                            // so the host check alone has to refuse the URL.
                            a["files"][0]["uploadUrl"] = url_with(a, "127.0.0.1", "drive.example.com");
                        },
                        DriveFailure::session_url},
        PreparationCase{"UrlWithTwoUploadIds",
                        [](Json& a) { a["files"][0]["uploadUrl"] = url_with(a, "upload_id=", "upload_id=x&upload_id="); },
                        DriveFailure::session_url},
        PreparationCase{"UrlLongerThan8192",
                        [](Json& a) {
                            std::string url = a["files"][0]["uploadUrl"];
                            // The padding fills up to 8192 and the text "&pad=" adds five more, so
                            // the URL ends up 8197 characters long whatever its original length
                            // was.
                            a["files"][0]["uploadUrl"] = url + "&pad=" + std::string(8192 - url.size(), 'p');
                        },
                        DriveFailure::session_url},
        PreparationCase{"UrlPlainHttp",
                        [](Json& a) { a["files"][0]["uploadUrl"] = url_with(a, "https://", "http://"); },
                        DriveFailure::session_url}),
    [](const auto& info) { return std::string(info.param.name); });

// Pins the exact texts shown to the user. Changing a sentence in the code means changing it here
// too.
TEST(DriveFailures, Sentences) {
    const std::vector<std::pair<DriveFailure, std::string>> sentences = {
        {DriveFailure::approval_event, "この録画の承認記録を確認できません。もう一度承認してください。"},
        {DriveFailure::session_url, "アップロードを再開するための情報を読み込めません。管理者に確認してください。"},
        {DriveFailure::connection, "Google Driveとの通信が途切れました。インターネット接続を確認してください。"},
        {DriveFailure::session_expired, "Google Driveのアップロードセッションが失効しました。"},
        {DriveFailure::status, "Google Driveへの送信状況を確認できません。もう一度アップロードしてください。"},
        {DriveFailure::send, "Google Driveへ送信できませんでした。もう一度アップロードしてください。"},
        {DriveFailure::file_changed, "送信中に録画ファイルが変更されました。管理者に確認してください。"},
        {DriveFailure::no_progress, "アップロードが進んでいません。インターネット接続を確認してください。"},
        {DriveFailure::not_complete, "アップロードの完了を確認できませんでした。もう一度アップロードしてください。"},
        {DriveFailure::preparation, "アップロードの準備情報を読み込めませんでした。もう一度アップロードしてください。"},
        {DriveFailure::remote_verify,
         "Google Driveに保存した録画を確認できませんでした。もう一度アップロードしてください。"},
        {DriveFailure::upload_io,
         "録画またはアップロードの履歴を読み込めません。PCの録画は残っています。管理者に確認してください。"},
        {DriveFailure::recording_gone,
         "アップロード中にPCの録画が見つからなくなりました。端末の録画は削除していません。管理者に確認してください。"},
        {DriveFailure::unit_ids, "照合する録画情報を読み込めません。もう一度接続してください。"},
    };
    // Prints the code's number on a mismatch, because an enum class has no stream output of its
    // own.
    for (const auto& [code, text] : sentences) EXPECT_EQ(sentence(code), text) << static_cast<int>(code);
}

// The stages' texts are what the upload children print and what logs show.
TEST(UploadStageText, EveryStageHasItsFixedText) {
    const std::vector<std::pair<UploadStage, std::string_view>> texts = {
        {UploadStage::verifying, "verifying"},
        {UploadStage::uploading, "uploading"},
        {UploadStage::verifying_remote, "verifying_remote"},
        {UploadStage::completed, "completed"},
        {UploadStage::cleaning_device, "cleaning_device"},
    };
    for (const auto& [stage, text] : texts) EXPECT_EQ(to_string(stage), text);
}

// Checks the rule by itself, without a service or an upload, on URLs that differ from a good one
// in a single respect.
TEST(SessionUrlRule, AcceptsOnlyResumableSessionsOnTheUploadHost) {
    const std::string host = "www.googleapis.com";
    // Ends with the question mark, so the cases that use it vary just the query string.
    const std::string base = "https://www.googleapis.com/upload/drive/v3/files?";
    struct Case {
        std::string url;
        bool allowed;
    };
    // The last two cases test the length limit. The base has 49 characters and
    // "uploadType=resumable&upload_id=" has 31, so 8112 further characters make a URL of exactly
    // 8192, which is allowed, and 8113 make 8193, which is not. Among the others, the scheme may
    // be in capitals, but the host must match as a whole: a longer host that merely begins with
    // the right name is refused, as are an explicit port and a user name.
    const std::vector<Case> cases = {
        {base + "uploadType=resumable&upload_id=ABC", true},
        {base + "upload_id=ABC&uploadType=resumable&alt=json", true},
        {base + "uploadType=resumable&upload_id=ABC&upload_id=", true},  // an empty value does not count
        {base + "uploadType=res%75mable&upload_id=A%2BB", true},          // values are form-decoded
        {"HTTPS://www.googleapis.com/upload/drive/v3/files?uploadType=resumable&upload_id=A", true},
        {base + "uploadType=resumable", false},
        {base + "uploadType=resumable&upload_id=", false},
        {base + "uploadType=multipart&upload_id=ABC", false},
        {base + "uploadType=resumable&uploadType=resumable&upload_id=ABC", false},
        {base + "uploadType=resumable&upload_id=ABC#frag", false},
        {base + "uploadType=resumable&upload_id=A B", false},
        {"https://www.googleapis.com:443/upload/drive/v3/files?uploadType=resumable&upload_id=A", false},
        {"https://user@www.googleapis.com/upload/drive/v3/files?uploadType=resumable&upload_id=A", false},
        {"https://www.googleapis.com/upload/drive/v3/files/?uploadType=resumable&upload_id=A", false},
        {"https://www.googleapis.com/upload/drive/v2/files?uploadType=resumable&upload_id=A", false},
        {"https://www.googleapis.com.evil.example/upload/drive/v3/files?uploadType=resumable&upload_id=A", false},
        {"http://www.googleapis.com/upload/drive/v3/files?uploadType=resumable&upload_id=A", false},
        {"https://www.googleapis.com/upload/drive/v3/files", false},
        {base + "uploadType=resumable&upload_id=" + std::string(8192 - base.size() - 31, 'x'), true},
        {base + "uploadType=resumable&upload_id=" + std::string(8193 - base.size() - 31, 'x'), false},
    };
    for (const Case& c : cases) EXPECT_EQ(session_url_allowed(c.url, host), c.allowed) << c.url;
}

TEST(DriveSettingsFromBuild, UploadHostAndBundleOfTheBuild) {
    // Clears the variable first, so that a value set where the tests are run cannot reach the
    // check of the build's own host.
    ScopedEnv host("KESTROVA_DRIVE_UPLOAD_HOST", std::nullopt);
    const DriveSettings settings = DriveSettings::from_build();
    EXPECT_EQ(settings.upload_host, build::DRIVE_UPLOAD_HOST);
    EXPECT_EQ(settings.ca_bundle, http::default_ca_bundle());
    // Set after the first call on purpose: a development build has to read the variable anew in
    // each call and not remember the first answer.
    ScopedEnv other("KESTROVA_DRIVE_UPLOAD_HOST", "127.0.0.1:9");
    // Only a development build listens to the environment.
    EXPECT_EQ(DriveSettings::from_build().upload_host, build::DEVELOPMENT_BUILD ? "127.0.0.1:9" : build::DRIVE_UPLOAD_HOST);
}

// Tries the constructor alone; no upload is started, so the profile, token and folders are just
// what it needs to be built.
TEST(ChunkSizeRule, PositiveMultiplesOf256KibCappedAt8Mib) {
    FakeService service(drive_options());
    TempDir dir;
    KestrovaAccount account(service.origin(), nullptr, SessionStore(dir / "t"));
    const SiteProfile profile{SITE, "x", service.origin()};
    const DriveSettings settings{service.drive_host(), service.ca_file()};
    // The uploader is a temporary that lives just long enough to report the chunk size it settled
    // on, or to throw.
    auto make = [&](std::int64_t chunk) {
        return DriveUploader(profile, dir / "u", KestrovaGateway(account, "t", SITE), nullptr, chunk, settings)
            .chunk_size();
    };
    // Covers zero, a multiple that is negative, a small number, one byte over 256 KiB, and 393216,
    // which is one and a half times 256 KiB.
    for (std::int64_t bad : std::vector<std::int64_t>{0, -262144, 100, 262145, 393216}) {
        try {
            make(bad);
            // Reached when the constructor did not throw; without it an accepted bad size would
            // pass unnoticed.
            ADD_FAILURE() << bad << " accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "chunk_size must be a positive multiple of 256 KiB");
        }
    }
    EXPECT_EQ(make(262144), 262144);
    EXPECT_EQ(make(3 * 262144), 3 * 262144);
    // 16 MiB is a valid multiple of 256 KiB, so it is not refused but lowered to CHUNK_SIZE, which
    // is 8388608.
    EXPECT_EQ(make(16 << 20), CHUNK_SIZE);
    account.close();
}

// Measures the waits from the client's side: a wait runs from the moment one answer arrived to the
// moment the next call was sent, so the time the server takes is left out.
TEST_F(DriveTest, RetryableStatusesWaitQuarterHalfAndOneSecondThenPrepareOnceMore) {
    const TestRecording r = recording();
    const std::string event = approve(r);
    // Eight answers of 503: four for the first try of the file, four after the new preparation.
    on_rgb(service, r, Endpoint::drive_query, std::vector<Fault>(8, Fault::status_only(503)));
    auto client = std::make_shared<TimedHttpClient>(service.ca_file());
    auto up = uploader(SMALL_CHUNK, client);
    EXPECT_EQ(code_of<DriveFailure>([&] { up->upload_recording(r.folder, event); }), DriveFailure::connection);

    const auto calls = client->calls();
    ASSERT_EQ(calls.size(), 8u);
    for (const auto& call : calls) EXPECT_EQ(call.status, 503);
    // Four attempts have three waits between them; after the fourth failure there is no further
    // wait in that round but a new preparation.
    const double expected[] = {0.25, 0.5, 1.0};
    // Calls 0 to 3 are the first round and 4 to 7 the second. The gap between calls 3 and 4 is
    // left out, since the new preparation lies in it.
    for (std::size_t round = 0; round < 2; ++round) {
        for (std::size_t i = 0; i < 3; ++i) {
            // For round 1 and i = 2 this is the time from the answer to call 6 to the sending of
            // call 7, expected to be one second. The second round starts again from a quarter of a
            // second.
            const double waited = seconds(calls[round * 4 + i + 1].sent - calls[round * 4 + i].answered);
            // Allows 5 ms below the planned wait for clock precision and half a second above it
            // for a busy machine.
            EXPECT_GE(waited, expected[i] - 0.005) << round << "/" << i;
            EXPECT_LT(waited, expected[i] + 0.5) << round << "/" << i;
        }
    }
    // One preparation at the start and one after the first four failures; a second round of
    // failures must not lead to a third.
    EXPECT_EQ(service.requests(Endpoint::drive_uploads).size(), 2u);
    // Without an answered status query the uploader does not know where to start, so no chunk may
    // go out.
    EXPECT_TRUE(only(drive_requests(), Endpoint::drive_chunk).empty());
}

// One chunk answered with a status: those Drive asks to retry are sent again after the first
// back-off, with Drive's own time-outs; any other ends the upload at once.
struct ChunkStatusCase {
    long status;
    // False means that the upload must end with this answer, without another call to Drive.
    bool retried;
};

void PrintTo(const ChunkStatusCase& c, std::ostream* os) { *os << c.status; }

class ChunkStatus : public DriveTest, public ::testing::WithParamInterface<ChunkStatusCase> {};

TEST_P(ChunkStatus, IsRetriedOnlyWhenListed) {
    const ChunkStatusCase& c = GetParam();
    const TestRecording r = recording();
    const std::string event = approve(r);
    // The first chunk passes and the second gets the status once. A repeat of it is answered
    // normally, so a retried case can run to its end.
    on_rgb(service, r, Endpoint::drive_chunk, {Fault::pass(), Fault::status_only(static_cast<int>(c.status))});
    auto client = std::make_shared<TimedHttpClient>(service.ca_file());
    auto up = uploader(SMALL_CHUNK, client);
    // Empty when the upload went through, so one variable serves both kinds of case.
    const auto outcome = code_of<DriveFailure>([&] { up->upload_recording(r.folder, event); });

    const auto calls = client->calls();
    // Finds the refused chunk by its status, which is possible because none of the statuses listed
    // occurs in a normal upload.
    const auto refused = std::find_if(calls.begin(), calls.end(), [&](const auto& call) { return call.status == c.status; });
    ASSERT_NE(refused, calls.end());
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [&](const auto& call) { return call.status == c.status; }), 1);
    for (const auto& call : calls) {
        EXPECT_EQ(call.connect_timeout, 10s) << call.content_range;
        EXPECT_EQ(call.read_timeout, 60s) << call.content_range;
    }
    if (c.retried) {
        EXPECT_EQ(outcome, std::nullopt);
        ASSERT_NE(refused + 1, calls.end());
        // An answered failure leaves no doubt that the chunk was not taken, so the same range goes
        // again at once after the wait, with no status query in between.
        EXPECT_EQ((refused + 1)->content_range, refused->content_range);
        // The first wait is 0.25 seconds; 5 ms are allowed for clock precision.
        EXPECT_GE(seconds((refused + 1)->sent - refused->answered), 0.245);
        EXPECT_TRUE(service.drive_recording(SITE, r.unit_id));
    } else {
        EXPECT_EQ(outcome, DriveFailure::send);
        // The refused chunk is the last call of all: no retry, no query and no other file.
        EXPECT_EQ(refused + 1, calls.end());
    }
}

// The retried statuses are a fixed list and not all of 5xx: 501 and 505 end the upload although
// they are server errors, while 408 and 429 are retried although they are not.
INSTANTIATE_TEST_SUITE_P(Drive, ChunkStatus,
                         ::testing::Values(ChunkStatusCase{408, true}, ChunkStatusCase{429, true},
                                           ChunkStatusCase{500, true}, ChunkStatusCase{502, true},
                                           ChunkStatusCase{503, true}, ChunkStatusCase{504, true},
                                           ChunkStatusCase{403, false}, ChunkStatusCase{409, false},
                                           ChunkStatusCase{501, false}, ChunkStatusCase{505, false}),
                         [](const auto& info) { return "Status" + std::to_string(info.param.status); });

// Puts both kinds of passing trouble into one upload, in different files, and checks that they are
// followed up differently.
TEST_F(DriveTest, ARetryableStatusOrLostConnectionThenSuccessGoesOn) {
    const TestRecording r = recording();
    const std::string event = approve(r);
    // The second chunk of rgb.mp4 gets a 503, and the first chunk of frames.jsonl loses its
    // connection.
    on_rgb(service, r, Endpoint::drive_chunk, {Fault::pass(), Fault::status_only(503)});
    service.inject_upload(r.unit_id, "frames.jsonl", Endpoint::drive_chunk, {Fault::close()});
    // A new connection for every call: a connection cut before any byte of the body went out
    // may be tried again by libcurl itself on a reused one, unseen by the uploader.
    auto client = std::make_shared<TimedHttpClient>(service.ca_file(), true);
    auto up = uploader(SMALL_CHUNK, client);
    up->upload_recording(r.folder, event);

    std::vector<TimedHttpClient::Call> failed;
    const auto calls = client->calls();
    // Stops two calls before the end, because the body looks up to two calls ahead. Writing it as
    // i + 2 < size also avoids an unsigned wrap for a short list. Both failures lie earlier, as
    // more files follow frames.jsonl.
    for (std::size_t i = 0; i + 2 < calls.size(); ++i) {
        // A 308 means that the upload is going on and a 200 that the file is complete; what is
        // left are the planned failures.
        if (calls[i].status == 308 || calls[i].status == 200) continue;
        failed.push_back(calls[i]);
        // After a quarter of a second: the same chunk again when Drive said it failed; after a
        // lost answer first the question what Drive holds, then the chunk from there.
        const std::size_t again = calls[i].status == 0 ? i + 2 : i + 1;
        if (calls[i].status == 0) {
            // This form of Content-Range names no bytes, which is how a status query is told from
            // a chunk.
            EXPECT_TRUE(calls[i + 1].content_range.starts_with("bytes */"));
        }
        EXPECT_EQ(calls[again].content_range, calls[i].content_range);
        EXPECT_GE(seconds(calls[i + 1].sent - calls[i].answered), 0.245);
    }
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_EQ(failed[0].status, 503);
    EXPECT_EQ(failed[1].status, 0);
    // Both troubles were overcome within the sessions first handed out, so no new preparation was
    // asked for.
    EXPECT_EQ(service.requests(Endpoint::drive_uploads).size(), 1u);
    EXPECT_TRUE(service.drive_recording(SITE, r.unit_id));
}

// Drive stores a chunk and the connection is lost before its answer arrives. Neither the HTTP
// library nor the uploader may send those bytes again: Drive would refuse bytes it already
// holds. The uploader asks where Drive stands and goes on from there.
struct LostAnswerCase {
    const char* name;
    // Differs between cases, so that one of them can lose the answer to a chunk of which Drive
    // kept a part.
    std::uint64_t chunk_size;
    int chunk;               // the chunk of rgb.mp4 whose answer is lost, from 0
    Fault fault;             // what Drive does with it
    bool fresh_connections;  // a new connection for every call instead of reused ones
};

void PrintTo(const LostAnswerCase& c, std::ostream* os) { *os << c.name; }

class LostAnswer : public DriveTest, public ::testing::WithParamInterface<LostAnswerCase> {};

TEST_P(LostAnswer, GoesOnFromTheOffsetDriveConfirmsWithoutSendingAByteTwice) {
    const LostAnswerCase& c = GetParam();
    const TestRecording r = recording();
    const std::string event = approve(r);
    // Lets the chunks before the chosen one pass. For chunk 1 the list is one pass and then the
    // fault; for chunk 0 it is the fault alone.
    std::vector<Fault> faults(static_cast<std::size_t>(c.chunk), Fault::pass());
    faults.push_back(c.fault);
    on_rgb(service, r, Endpoint::drive_chunk, faults);
    auto client = std::make_shared<TimedHttpClient>(service.ca_file(), c.fresh_connections);
    auto up = uploader(static_cast<std::int64_t>(c.chunk_size), client);
    EXPECT_EQ(code_of<DriveFailure>([&] { up->upload_recording(r.folder, event); }), std::nullopt);

    // Every chunk started where Drive's bytes ended, and each byte was kept once.
    const auto rgb = drive_requests("rgb.mp4");
    // Follows the end of what Drive holds, chunk by chunk, starting from an empty file.
    std::uint64_t held = 0;
    for (const RecordedRequest& req : only(rgb, Endpoint::drive_chunk)) {
        EXPECT_TRUE(req.committed) << req.content_range;
        EXPECT_EQ(*req.first_byte, held) << req.content_range;
        // Adds what was kept and not what was sent. In the half-kept case the first request
        // carries 524288 bytes but adds 262144, so the next chunk has to start at 262144.
        held += req.committed_bytes;
    }
    EXPECT_EQ(held, r.contents.at("rgb.mp4").size());
    // The lost answer was followed by a status query after the first back-off.
    const auto lost = std::find_if(rgb.begin(), rgb.end(), [](const RecordedRequest& req) { return req.status == 0; });
    ASSERT_NE(lost, rgb.end());
    ASSERT_NE(lost + 1, rgb.end());
    EXPECT_EQ((lost + 1)->endpoint, Endpoint::drive_query);
    const auto calls = client->calls();
    // The same lost call as the client saw it, needed because the times of sending and answering
    // are recorded there.
    const auto cut = std::find_if(calls.begin(), calls.end(), [](const auto& call) { return call.status == 0; });
    ASSERT_NE(cut, calls.end());
    ASSERT_NE(cut + 1, calls.end());
    EXPECT_GE(seconds((cut + 1)->sent - cut->answered), 0.245);
    // A lost answer does not mean a lost session, so the upload must go on in the same one.
    EXPECT_EQ(service.requests(Endpoint::drive_uploads).size(), 1u);
    auto row = service.drive_recording(SITE, r.unit_id);
    ASSERT_TRUE(row);
    EXPECT_EQ(service.drive_file_content(row->files.at("rgb.mp4").id), r.contents.at("rgb.mp4"));
}

// The last-chunk case loses the answer to chunk 3, the final 1000 bytes. Drive then holds the
// whole file, so the query finds it complete and nothing may be sent again. The first two cases
// differ in the connection, as the HTTP library has its own retry on a reused one.
INSTANTIATE_TEST_SUITE_P(
    Drive, LostAnswer,
    ::testing::Values(LostAnswerCase{"MiddleChunkOnAReusedConnection", SMALL_CHUNK, 1, Fault::close_after_commit(), false},
                      LostAnswerCase{"MiddleChunkOnAFreshConnection", SMALL_CHUNK, 1, Fault::close_after_commit(), true},
                      LostAnswerCase{"LastChunkOnAReusedConnection", SMALL_CHUNK, 3, Fault::close_after_commit(), false},
                      // Drive kept half of a 512 KiB chunk: only the other half goes again.
                      LostAnswerCase{"HalfOfAChunkKept", 2 * SMALL_CHUNK, 0, Fault::close_after_part(SMALL_CHUNK), false}),
    [](const auto& info) { return std::string(info.param.name); });

// Combines two troubles in a row: the second chunk loses its answer, and the query meant to settle
// its fate finds no session. Here the expired session leads to a new preparation, unlike the one
// found after an answered chunk.
TEST_F(DriveTest, ASessionFoundExpiredAfterALostAnswerGoesOnAfterOneNewPreparation) {
    const TestRecording r = recording();
    const std::string event = approve(r);
    on_rgb(service, r, Endpoint::drive_chunk, {Fault::pass(), Fault::close_after_commit()});
    // The first query starts the file; the one after the lost answer finds the session gone.
    on_rgb(service, r, Endpoint::drive_query, {Fault::pass(), Fault::pass(), Fault::expire_session()});
    auto up = uploader();
    EXPECT_EQ(code_of<DriveFailure>([&] { up->upload_recording(r.folder, event); }), std::nullopt);
    EXPECT_EQ(service.requests(Endpoint::drive_uploads).size(), 2u);
    const auto sessions = service.upload_sessions(r.unit_id);
    // The expired session stays in the service's list, so a second entry for rgb.mp4 proves that a
    // new one was opened.
    EXPECT_EQ(std::count_if(sessions.begin(), sessions.end(), [](const auto& s) { return s.path == "rgb.mp4"; }), 2);
    auto row = service.drive_recording(SITE, r.unit_id);
    ASSERT_TRUE(row);
    EXPECT_EQ(service.drive_file_content(row->files.at("rgb.mp4").id), r.contents.at("rgb.mp4"));
}

TEST_F(DriveTest, AChunkLostOnEveryAttemptEndsAfterOneNewPreparation) {
    const TestRecording r = recording();
    const std::string event = approve(r);
    // Eight lost chunks: four attempts before the new preparation, four after it.
    on_rgb(service, r, Endpoint::drive_chunk, std::vector<Fault>(8, Fault::close()));
    // Uses a new connection for each call, so libcurl does not repeat a cut request by itself and
    // the eight planned faults match eight attempts of the uploader.
    auto client = std::make_shared<TimedHttpClient>(service.ca_file(), true);
    auto up = uploader(SMALL_CHUNK, client);
    EXPECT_EQ(code_of<DriveFailure>([&] { up->upload_recording(r.folder, event); }), DriveFailure::connection);

    std::vector<TimedHttpClient::Call> lost;
    // Keeps just the lost chunks; the status queries between them were answered and would upset
    // the pairs compared below.
    for (const auto& call : client->calls())
        if (call.status == 0) lost.push_back(call);
    ASSERT_EQ(lost.size(), 8u);
    const double expected[] = {0.25, 0.5, 1.0};
    for (std::size_t round = 0; round < 2; ++round) {
        for (std::size_t i = 0; i < 3; ++i) {
            // Between two attempts: the wait, then a quick status query.
            const double between = seconds(lost[round * 4 + i + 1].sent - lost[round * 4 + i].answered);
            EXPECT_GE(between, expected[i] - 0.005) << round << "/" << i;
            // The upper bound also has to cover the status query that runs between the wait and
            // the next attempt.
            EXPECT_LT(between, expected[i] + 0.5) << round << "/" << i;
        }
    }
    // No byte of these chunks was kept, so each attempt has to start at the same offset, also
    // after the new preparation.
    for (const auto& call : lost) EXPECT_EQ(call.content_range, lost[0].content_range);
    EXPECT_EQ(service.requests(Endpoint::drive_uploads).size(), 2u);
    EXPECT_EQ(journal(r)["completed"], false);
}

// Covers a file that the journal and Drive both know to be finished but that the service first
// offers with a dead session. The second preparation must settle it without a single chunk being
// sent.
TEST_F(DriveTest, ExpiredSessionLeadsToOneNewPreparationAndACompleteFileIsNotSent) {
    const TestRecording r = recording();
    const std::string event = approve(r);
    auto up = uploader();
    // A first upload ends right after rgb.mp4 is complete on Drive.
    CancelEvent cancel;
    const std::uint64_t rgb = r.contents.at("rgb.mp4").size();
    auto after_rgb = [&](const UploadProgress& p) {
        // Checks the file name as well, because the first report of frames.jsonl carries the same
        // byte count as the last one of rgb.mp4.
        if (p.file_name == "rgb.mp4" && p.bytes_uploaded == rgb) cancel.set();
    };
    ASSERT_EQ(code_of<CommonFailure>([&] { up->upload_recording(r.folder, event, after_rgb, &cancel); }), CommonFailure::cancelled);
    // The finished file was saved in the journal before the cancellation took effect. ASSERT is
    // used because the rest of the test builds on this state.
    ASSERT_EQ(journal(r)["files"]["rgb.mp4"]["uploaded"], true);

    // The next preparation hands out rgb.mp4's old session as if unfinished, and that session
    // answers 404; the preparation after it reports the file complete.
    std::string old_url;
    // Goes through all sessions and keeps the last one found for rgb.mp4.
    for (const UploadSession& s : service.upload_sessions(r.unit_id))
        if (s.path == "rgb.mp4") old_url = s.url;
    // A single fault, so it alters the first preparation of the next upload and leaves the second
    // one as the service makes it.
    service.inject(Endpoint::drive_uploads, {Fault::rewrite([old_url](Json& a, int&) {
                       Json& row = row_of(a, "rgb.mp4");
                       row["complete"] = false;
                       row["uploadUrl"] = old_url;
                   })});
    on_rgb(service, r, Endpoint::drive_query, {Fault::status_only(404)});
    service.clear_requests();
    ProgressLog progress;
    up->upload_recording(r.folder, event, progress.callback());

    EXPECT_EQ(service.requests(Endpoint::drive_uploads).size(), 2u);
    const auto rgb_requests = drive_requests("rgb.mp4");
    // The one request for this file is the query that met the 404; after the second preparation it
    // is passed over.
    ASSERT_EQ(rgb_requests.size(), 1u);
    EXPECT_EQ(rgb_requests[0].endpoint, Endpoint::drive_query);
    EXPECT_EQ(rgb_requests[0].status, 404);
    EXPECT_FALSE(only(drive_requests("frames.jsonl"), Endpoint::drive_chunk).empty());
    // The skipped file counts whole at once.
    EXPECT_EQ(progress.values.at(1).file_name, "frames.jsonl");
    // No report names rgb.mp4 itself: its bytes appear as the starting count of the file that
    // follows.
    EXPECT_EQ(progress.values.at(1).bytes_uploaded, rgb);
    EXPECT_EQ(journal(r)["completed"], true);
}

// Here the chunk itself is answered with 404, not a status query. The uploader takes that as an
// expired session and prepares once more.
TEST_F(DriveTest, ChunkAnswered404GoesOnAfterOneNewPreparation) {
    const TestRecording r = recording();
    const std::string event = approve(r);
    on_rgb(service, r, Endpoint::drive_chunk, {Fault::pass(), Fault::status_only(404)});
    auto up = uploader();
    up->upload_recording(r.folder, event);
    EXPECT_EQ(service.requests(Endpoint::drive_uploads).size(), 2u);
    // The session handed out again goes on where Drive's bytes end.
    std::vector<std::uint64_t> starts;
    for (const auto& req : only(drive_requests("rgb.mp4"), Endpoint::drive_chunk)) starts.push_back(*req.first_byte);
    // The second chunk appears twice: once with the 404 and once after the new preparation, at the
    // same offset of 262144. The first chunk is not sent again, as Drive still holds it.
    EXPECT_EQ(starts, (std::vector<std::uint64_t>{0, SMALL_CHUNK, SMALL_CHUNK, 2 * SMALL_CHUNK, 3 * SMALL_CHUNK}));
    EXPECT_TRUE(service.drive_recording(SITE, r.unit_id));
}

TEST_F(DriveTest, SessionsThatKeepExpiringEndTheUploadAfterOneNewPreparation) {
    const TestRecording r = recording();
    const std::string event = approve(r);
    // With a limit of 0 chunks a session for rgb.mp4 is gone before it can take a byte, and that
    // holds for the one from the second preparation too.
    service.expire_after_chunks(r.unit_id, "rgb.mp4", 0);
    auto up = uploader();
    // Reported as an expired session and not as a lost connection, because Drive did answer each
    // time.
    EXPECT_EQ(code_of<DriveFailure>([&] { up->upload_recording(r.folder, event); }), DriveFailure::session_expired);
    EXPECT_EQ(service.requests(Endpoint::drive_uploads).size(), 2u);
    EXPECT_EQ(service.upload_sessions(r.unit_id).size(), 5u);  // four files, one fresh rgb.mp4 session
    EXPECT_TRUE(only(drive_requests(), Endpoint::drive_chunk).empty());
}

// Shortens the video from within the progress callback, so the cut falls at a known point of the
// upload, after the file was hashed.
TEST_F(DriveTest, FileTruncatedAfterHashingIsNoticed) {
    struct Case {
        std::uint64_t cut_when;  // truncate when rgb.mp4 has reached this offset
        std::uint64_t keep;      // bytes left in the file
        // The last case expects a failure of the recording check with the file's name, the others
        // one of the uploader's own.
        ExpectedFailure failure;
    };
    const std::uint64_t size = 3 * SMALL_CHUNK + 1000;
    const std::vector<Case> cases = {
        // Cut while the first chunk is on its way: its read comes up short.
        {0, 1000, DriveFailure::file_changed},
        // The next read comes up empty.
        {SMALL_CHUNK, SMALL_CHUNK, DriveFailure::file_changed},
        // The next read comes up short.
        {SMALL_CHUNK, SMALL_CHUNK + 10, DriveFailure::file_changed},
        // Every byte was sent before the cut: the second local check finds it.
        {size, size - 1, ExpectedFailure(RecordingFailure::mismatch, {"rgb.mp4"})},
    };
    // Makes the last digit of the seconds differ, so each case gets a unit id, folder and journal
    // of its own. It is a single digit, which leaves room for ten cases.
    int n = 0;
    for (const Case& c : cases) {
        const TestRecording r = recording(small_payload(), "2026-09-10T18:58:3" + std::to_string(n++) + ".000Z");
        auto up = uploader();
        const fs::path video = r.folder / "rgb.mp4";
        auto cut = [&](const UploadProgress& p) {
            // The count of SMALL_CHUNK is reported twice, at the end of the first chunk and at the
            // start of the second. Cutting the file to the same size again changes nothing.
            if (p.file_name == "rgb.mp4" && p.bytes_uploaded == c.cut_when) fs::resize_file(video, c.keep);
        };
        // The approval is an argument of the call and so is made before the upload starts, while
        // the file is still whole.
        EXPECT_TRUE(fails_with([&] { up->upload_recording(r.folder, approve(r), cut); }, c.failure)) << c.keep;
        EXPECT_EQ(journal(r)["completed"], false);
        // A chunk that starts before the cut may have gone out, but none may start at or after it.
        // With 262144 bytes kept, a request starting at 262144 would have no data behind it.
        for (const auto& req : only(drive_requests("rgb.mp4"), Endpoint::drive_chunk))
            EXPECT_LT(*req.first_byte, c.keep) << "a chunk past the cut went out";
    }
}

// The HTTP client's streamed body, which the uploader sends every chunk with.
TEST_F(DriveTest, StreamedBodyIsPulledPieceByPieceAndItsFailuresReachTheCaller) {
    http::CurlHttpClient client(http::ClientOptions{service.ca_file(), false, {}});
    // A body of 307207 bytes, more than the client asks for in one pull, so the source has to be
    // called several times.
    const std::string bytes = pattern_bytes(300 * KIB + 7, 11);
    // Sends one PUT whose body comes from the given source. The announced length stays the same,
    // so a source that gives less breaks its promise.
    auto put = [&](std::function<std::size_t(char*, std::size_t, std::uint64_t)> source) {
        http::Request request;
        request.method = "PUT";
        // Names a session that does not exist, as this test is about how the body travels and not
        // about storing it.
        request.url = service.drive_origin() + "/upload/drive/v3/files?uploadType=resumable&upload_id=none";
        request.headers = {{"Content-Range", "bytes 0-" + std::to_string(bytes.size() - 1) + "/" +
                                                 std::to_string(bytes.size())}};
        request.body_size = bytes.size();
        request.body_source = std::move(source);
        return client.send(request);
    };
    std::size_t calls = 0;
    // The source's contract: write at most size bytes from the given offset into the buffer and
    // return how many were written. The offset is that of the whole body, so the source needs no
    // position of its own.
    const http::Response answer = put([&](char* buffer, std::size_t size, std::uint64_t offset) {
        ++calls;
        // The last pull may offer more room than there are bytes left, so the count is capped at
        // the rest.
        const std::size_t n = std::min<std::size_t>(size, bytes.size() - offset);
        std::copy_n(bytes.data() + offset, n, buffer);
        return n;
    });
    EXPECT_EQ(answer.status, 404);  // no such session; the body was still read to its end
    EXPECT_GT(calls, 1u);
    const auto received = service.requests(Endpoint::drive_chunk);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].body_bytes, bytes.size());
    // The length must be announced as a fixed number; a chunked transfer would carry no such
    // header.
    EXPECT_EQ(received[0].header("Content-Length"), std::to_string(bytes.size()));

    // A source that runs dry is a failed call; one that throws ends the call with its exception.
    EXPECT_THROW(put([](char*, std::size_t, std::uint64_t offset) -> std::size_t { return offset ? 0 : 1; }),
                 http::HttpError);
    // The exception is thrown while libcurl, a C library, is calling the source. It has to arrive
    // at the caller with its own code and not as a general HTTP error, since the uploader reports
    // a changed file in this way.
    EXPECT_EQ(code_of<DriveFailure>([&] {
                  put([](char*, std::size_t, std::uint64_t) -> std::size_t {
                      throw ImportFailure(DriveFailure::file_changed);
                  });
              }),
              DriveFailure::file_changed);
    http::Request get;
    get.url = service.drive_origin() + "/";
    // This request has a body source but sets neither PUT nor a body size. It is refused as wrong
    // use with invalid_argument, not with the HTTP error of a failed call.
    get.body_source = [](char*, std::size_t, std::uint64_t) -> std::size_t { return 0; };
    EXPECT_THROW(client.send(get), std::invalid_argument);
    client.close();
}

// Times how fast the upload ends when the flag is set during a wait, and checks that the file
// finished before it stays recorded as such.
TEST_F(DriveTest, CancelDuringBackOffEndsAtOnceAndKeepsFinishedFiles) {
    const TestRecording r = recording();
    const std::string event = approve(r);
    // Enough 503 answers for a full round of attempts, so the uploader would keep waiting and
    // asking if the flag had no effect.
    service.inject_upload(r.unit_id, "frames.jsonl", Endpoint::drive_query,
                          std::vector<Fault>(4, Fault::status_only(503)));
    CancelEvent cancel;
    std::thread canceller;
    auto client = std::make_shared<TimedHttpClient>(service.ca_file());
    // Must be set before the upload starts, as the first 503 is what starts the second thread.
    client->on_call = [&](const TimedHttpClient::Call& call) {
        // Cancel from another thread while the uploader waits out its first back-off.
        if (call.status == 503 && !canceller.joinable())
            canceller = std::thread([&] {
                // Falls inside the first wait of 250 ms, well before its end.
                std::this_thread::sleep_for(100ms);
                cancel.set();
            });
    };
    auto up = uploader(SMALL_CHUNK, client);
    std::optional<CommonFailure> cancelled;
    Clock::time_point ended;
    cancelled = code_of<CommonFailure>([&] {
        // Takes the time at the moment the exception leaves the upload, before the thread is
        // joined, and passes the exception on so that code_of can read its code.
        try {
            up->upload_recording(r.folder, event, {}, &cancel);
        } catch (...) {
            ended = Clock::now();
            throw;
        }
    });
    // A std::thread that is still joinable when destroyed ends the program, so it is joined before
    // any check can leave the test early.
    canceller.join();
    EXPECT_EQ(cancelled, CommonFailure::cancelled);
    // One 503, then nothing more: the quarter-second wait ended when the flag was set.
    const auto calls = client->calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().status, 503);
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const auto& c) { return c.status == 503; }), 1);
    // The flag is set after about 0.1 seconds, and a full wait would take 0.25. A limit of 0.2
    // therefore tells an interrupted wait from one that was slept out.
    EXPECT_LT(seconds(ended - calls.back().answered), 0.2);

    const Json saved = journal(r);
    EXPECT_EQ(saved["files"]["rgb.mp4"]["uploaded"], true);
    EXPECT_EQ(saved["files"]["frames.jsonl"]["uploaded"], false);
    EXPECT_EQ(saved["completed"], false);
}

TEST_F(DriveTest, ApprovalEventIdOfTheWrongFormIsRefusedBeforeAnythingIsRead) {
    auto up = uploader();
    // An empty id, a wrong prefix, a prefix in capitals and a leading space: the form is checked
    // exactly, without trimming or ignoring case.
    for (std::string event : {"", "apr_123", "APV_123", " apv_123"}) {
        // The folder does not even exist: the refusal must come first.
        EXPECT_EQ(code_of<DriveFailure>([&] { up->upload_recording(dir / "missing", event); }), DriveFailure::approval_event) << event;
    }
    // Not even the directory for the journals may have been made.
    EXPECT_FALSE(fs::exists(uploads()));
    EXPECT_TRUE(service.requests().empty());
}

// Three troubles on the PC itself, each in a block of its own so that its lock, folder or uploader
// is gone before the next one begins.
TEST_F(DriveTest, LocalFailuresBeforeAnyRequest) {
    const TestRecording r = recording();
    const std::string event = approve(r);
    {
        // Another upload holds the journal directory.
        fs::create_directories(uploads() / SITE);
        // Held until the end of the block; the last block needs the same directory and could not
        // upload while it is locked.
        ImportLock held = import_lock(uploads() / SITE);
        auto up = uploader();
        // Compares the text, since this message comes from another family of failures than the
        // uploader's own codes.
        EXPECT_EQ(outcome_of([&] { up->upload_recording(r.folder, event); }), sentence(StagingFailure::busy));
    }
    {
        // The journal base is a file: an input/output error, in the uploader's own words.
        TempDir other;
        // Puts an ordinary file where a directory is needed, in a folder of its own so that the
        // directory shared by the other blocks stays usable.
        write_file(other / "uploads", "x");
        DriveUploader up(profile, other / "uploads", gateway(), nullptr, SMALL_CHUNK, settings());
        EXPECT_EQ(code_of<DriveFailure>([&] { up.upload_recording(r.folder, event); }), DriveFailure::upload_io);
    }
    {
        // The recording's files differ from those of its journal: the journal's message.
        auto up = uploader();
        // This upload succeeds and leaves a completed journal, against which the changed file is
        // then compared.
        up->upload_recording(r.folder, event);
        write_file(r.folder / "imu.jsonl", "changed");
        EXPECT_EQ(code_of<UploadJournalFailure>([&] { up->upload_recording(r.folder, event); }), UploadJournalFailure::changed);
    }
    // Belongs to the one successful upload. The three failing calls ended before they asked the
    // service for a preparation.
    EXPECT_EQ(service.requests(Endpoint::drive_uploads).size(), 1u);
}

// The journal directory on a small volume of the test's own mount namespace.
class JournalVolume : public DriveTest {
protected:
    // Runs once before the first test of the suite. The mounts made below then stay within this
    // process's own view and do not show up in the rest of the system.
    static void SetUpTestSuite() { sim::enter_private_mounts(); }
};

// Runs a full cycle for each trouble: mount a small volume, start the upload, strike, check the
// failure and the journal left behind, put things right, and upload to the end.
TEST_F(JournalVolume, AJournalThatCannotBeSavedOrARecordingThatWentIsSaidSo) {
    // Each trouble strikes once the first chunk has gone out, so a save of the journal or a
    // read of the recording's next file meets it.
    enum class Trouble { no_free_block, no_free_inode, recording_removed };
    struct Case {
        const char* label;
        Trouble trouble;
        ExpectedFailure failure;
    };
    int n = 0;
    for (const Case& c : {Case{"no free block", Trouble::no_free_block, UploadJournalFailure::save},
                          Case{"no free inode", Trouble::no_free_inode, UploadJournalFailure::save},
                          Case{"recording folder removed", Trouble::recording_removed, DriveFailure::recording_gone}}) {
        SCOPED_TRACE(c.label);
        // A different second for each case gives it a recording and journal of its own.
        const TestRecording r = recording(small_payload(), "2026-09-10T18:58:3" + std::to_string(n++) + ".000Z");
        const std::string event = approve(r);
        fs::create_directories(uploads());
        // A volume of 1 MiB with 64 inodes can be filled quickly in either way: by using up its
        // blocks or by using up its inodes.
        ASSERT_EQ(::mount("tmpfs", uploads().c_str(), "tmpfs", 0, "size=1m,nr_inodes=64"), 0);
        const fs::path saved_copy = dir / "saved-copy";
        // Clears the copy of the case before, because fs::copy without options fails on files that
        // already exist.
        fs::remove_all(saved_copy);
        bool struck = false;
        auto strike = [&](const UploadProgress& p) {
            // The report with 0 bytes comes before the first chunk. The first count above 0 marks
            // its end, and by then the journal has been written. The flag keeps later reports from
            // striking again.
            if (struck || p.state != UploadStage::uploading || p.bytes_uploaded == 0) return;
            struck = true;
            // Has to come before the removal below, as it is the source from which the recording
            // is put back.
            fs::copy(r.folder, saved_copy);
            if (c.trouble == Trouble::recording_removed) {
                fs::remove_all(r.folder);
            } else {
                // The second argument chooses what is used up: inodes when true, blocks when
                // false.
                EXPECT_TRUE(test::fill_volume(uploads(), c.trouble == Trouble::no_free_inode));
            }
        };
        auto up = uploader();
        EXPECT_TRUE(fails_with([&] { up->upload_recording(r.folder, event, strike); }, c.failure));
        // Without this a callback that never struck could leave the checks below without meaning.
        ASSERT_TRUE(struck);
        // The journal on disk is the last one written, whole: the first file's end could not be
        // saved on the full volume, and was saved before the recording's next file was missed.
        const Json kept = read_state(journal_path(r), profile, r.unit_id);
        EXPECT_EQ(kept["completed"], false);
        // True for the removed recording: on Linux a file that is already open can be read to its
        // end after its name is gone, so rgb.mp4 is still finished and saved. On a full volume
        // that save is the one that fails.
        EXPECT_EQ(kept["files"]["rgb.mp4"]["uploaded"], c.trouble == Trouble::recording_removed);

        // Nothing was lost: with the space, or the recording, back the upload resumes and ends.
        test::remove_ballast(uploads());
        if (c.trouble == Trouble::recording_removed) fs::copy(saved_copy, r.folder);
        // The same uploader is used again, so the failure must not have left it holding the lock
        // or in a state that prevents a second run.
        EXPECT_EQ(code_of<DriveFailure>([&] { up->upload_recording(r.folder, event); }), std::nullopt);
        EXPECT_EQ(journal(r)["completed"], true);
        // Detaches the volume even if something on it is still open, so that the next case can
        // mount a fresh one in the same place.
        ASSERT_EQ(::umount2(uploads().c_str(), MNT_DETACH), 0);
    }
}

TEST_F(DriveTest, CurrentRecordingsChecksWhatItAsksAndWhatComesBack) {
    // Three well-formed ids of the same site: one that is on Drive, one that is not, and one that
    // is never asked for.
    const std::string saved = create_unit_id(SITE, Json("2026-09-10T10:00:00.000Z"));
    const std::string absent = create_unit_id(SITE, Json("2026-09-10T11:00:00.000Z"));
    const std::string other = create_unit_id(SITE, Json("2026-09-10T12:00:00.000Z"));
    const DriveRecordingRow row =
        service.put_on_drive(SITE, saved, {{"rgb.mp4", "video"}, {"metadata.json", "{}"}});
    auto up = uploader();

    // Nothing asked, nothing sent.
    EXPECT_TRUE(up->current_recordings(std::set<std::string>{}).empty());
    EXPECT_TRUE(up->current_recordings(std::vector<std::string>{}).empty());
    EXPECT_TRUE(service.requests().empty());

    // Duplicates merged; units not on Drive simply absent.
    const auto found = up->current_recordings(std::vector<std::string>{saved, absent, saved});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found.at(saved),
              (DriveRecording{saved, row.folder_id, saved, row.to_json()["files"], row.files_sha256}));
    const auto asked = service.requests(Endpoint::drive_recordings);
    ASSERT_EQ(asked.size(), 1u);
    // Three ids were given and one was a repeat, so two go into the request.
    EXPECT_EQ(asked[0].json()->at("unitIds").size(), 2u);

    // Unit ids of the wrong form are refused without a call.
    service.clear_requests();
    // One bad id refuses the whole call, although the other one is good.
    EXPECT_EQ(code_of<DriveFailure>([&] { up->current_recordings(std::vector<std::string>{saved, "unit_x"}); }),
              DriveFailure::unit_ids);
    EXPECT_TRUE(service.requests().empty());

    // A set cancel flag stops before the call.
    CancelEvent cancel;
    cancel.set();
    EXPECT_EQ(code_of<CommonFailure>([&] { up->current_recordings(std::set<std::string>{saved}, &cancel); }), CommonFailure::cancelled);
    EXPECT_TRUE(service.requests().empty());

    // A repeated unit: the later row wins.
    service.inject(Endpoint::drive_recordings, {Fault::rewrite([](Json& a, int&) {
                       Json later = a["recordings"][0];
                       later["folderId"] = "laterFolder";
                       a["recordings"].push_back(later);
                   })});
    EXPECT_EQ(up->current_recordings(std::set<std::string>{saved}).at(saved).folder_id, "laterFolder");

    // Malformed rows fail the whole read.
    const std::vector<std::pair<const char*, std::function<void(Json&)>>> broken = {
        {"unit not asked for", [&](Json& r) { r["unitId"] = other; }},
        {"folder id not text", [](Json& r) { r["folderId"] = 7; }},
        {"digest upper case", [](Json& r) { r["filesSha256"] = std::string(64, 'A'); }},
        {"files empty", [](Json& r) { r["files"] = Json::object(); }},
        {"files an array", [](Json& r) { r["files"] = Json::array({1}); }},
        {"size a boolean", [](Json& r) { r["files"]["rgb.mp4"]["size"] = true; }},
        {"size a fraction", [](Json& r) { r["files"]["rgb.mp4"]["size"] = 1.5; }},
        {"sha256 missing", [](Json& r) { r["files"]["rgb.mp4"].erase("sha256"); }},
        {"row not an object", [](Json& r) { r = "row"; }},
    };
    // Both saved and absent are asked for, so a unit missing from the answer is not an error,
    // while the row of a unit that was not asked for is.
    for (const auto& [what, change] : broken) {
        service.inject(Endpoint::drive_recordings,
                       {Fault::rewrite([change = change](Json& a, int&) { change(a["recordings"][0]); })});
        // A malformed answer gives the same code as a refused one, so callers see one kind of
        // failure and never a partial list.
        EXPECT_EQ(code_of<AccountFailure>([&] { up->current_recordings(std::set<std::string>{saved, absent}); }),
                  AccountFailure::drive_recordings)
            << what;
    }
    // The gateway's own failures pass through.
    service.inject(Endpoint::drive_recordings, {Fault::status_only(500)});
    EXPECT_EQ(code_of<AccountFailure>([&] { up->current_recordings(std::set<std::string>{saved}); }), AccountFailure::drive_recordings);
}

}  // namespace
}  // namespace kestrova::test
