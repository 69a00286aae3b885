// An upload killed outright (SIGKILL) in the middle of a file resumes from its journal
// in another process: Drive's confirmed bytes are never sent again and the copy verifies.

#include <csignal>
#include <map>

#include "drive_support.h"

namespace kestrova::test {
namespace {

using namespace std::chrono_literals;

TEST_F(DriveTest, UploadKilledMidFileResumesWithoutResendingConfirmedBytes) {
    const std::map<std::string, std::string> payload = {{"rgb.mp4", pattern_bytes(6 * SMALL_CHUNK + 4321, 7)},
                                                        {"frames.jsonl", pattern_bytes(SMALL_CHUNK + 1, 8)},
                                                        {"imu.jsonl", pattern_bytes(99, 9)}};
    const TestRecording r = recording(payload);
    const std::string event = approve(r);
    // The fourth chunk of the video waits a second at Drive, so the kill lands while it is on
    // its way; whether Drive keeps it is up to how much had arrived.
    service.inject_upload(r.unit_id, "rgb.mp4", Endpoint::drive_chunk,
                          {Fault::pass(), Fault::pass(), Fault::pass(), Fault::wait(1000ms)});

    ChildProcess child({DRIVE_UPLOAD_CHILD, service.origin(), token, SITE, service.drive_host(), service.ca_file().string(),
                 uploads().string(), r.folder.string(), event, std::to_string(SMALL_CHUNK)});
    const std::string kill_at = "progress uploading rgb.mp4 " + std::to_string(3 * SMALL_CHUNK);
    bool killed = false;
    while (auto line = child.line(20s)) {
        if (*line == kill_at) {
            child.signal(SIGKILL);
            killed = true;
            break;
        }
    }
    ASSERT_TRUE(killed) << "the child never reached the fourth chunk";
    const ChildExit ended = child.finish(20s);
    EXPECT_EQ(ended.signal, SIGKILL);

    const Json interrupted = journal(r);
    EXPECT_EQ(interrupted["completed"], false);
    EXPECT_EQ(interrupted["files"]["rgb.mp4"]["uploaded"], false);
    EXPECT_TRUE(interrupted["files"]["rgb.mp4"]["session"].is_string());
    std::uint64_t last_before = 0;
    for (const auto& req : service.requests()) last_before = std::max(last_before, req.sequence);

    // The next upload of the same recording, in this process.
    auto up = uploader();
    const UploadResult result = up->upload_recording(r.folder, event);
    EXPECT_EQ(result.folder_id, interrupted["folder_id"]);
    EXPECT_EQ(journal(r)["completed"], true);

    // In the order Drive received them, every chunk starts exactly where Drive's committed
    // bytes end: nothing Drive had confirmed went out again.
    std::map<std::string, std::uint64_t> committed;
    std::map<std::string, std::string> path_of;
    for (const UploadSession& s : service.upload_sessions(r.unit_id)) path_of[s.upload_id] = s.path;
    std::uint64_t resumed_video_start = UINT64_MAX;
    for (const RecordedRequest& req : drive_requests()) {
        if (req.endpoint != Endpoint::drive_chunk) continue;
        std::uint64_t& offset = committed[req.upload_id];
        EXPECT_EQ(*req.first_byte, offset) << path_of[req.upload_id] << " #" << req.sequence;
        if (req.sequence > last_before && path_of[req.upload_id] == "rgb.mp4")
            resumed_video_start = std::min(resumed_video_start, *req.first_byte);
        if (req.committed) offset = *req.last_byte + 1;
    }
    // The video went on from the chunk in flight or the one after it, not from the start.
    EXPECT_GE(resumed_video_start, 3 * SMALL_CHUNK);
    EXPECT_LE(resumed_video_start, 4 * SMALL_CHUNK);
    // One session per file, each holding exactly the file's bytes.
    EXPECT_EQ(committed.size(), 4u);
    for (const auto& [id, bytes] : committed) EXPECT_EQ(bytes, r.contents.at(path_of[id]).size()) << path_of[id];

    auto row = service.drive_recording(SITE, r.unit_id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->files_sha256, r.digest());
    for (const auto& [name, bytes] : r.contents) EXPECT_EQ(service.drive_file_content(row->files.at(name).id), bytes);
    const auto listed = up->current_recordings(std::set<std::string>{r.unit_id});
    EXPECT_EQ(listed.at(r.unit_id).files_sha256, r.digest());
}

}  // namespace
}  // namespace kestrova::test
