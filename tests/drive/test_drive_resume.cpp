// An upload killed outright (SIGKILL) in the middle of a file resumes from its journal
// in another process: Drive's confirmed bytes are never sent again and the copy verifies.

#include <csignal>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "drive_support.h"

extern char** environ;

namespace kestrova::test {
namespace {

using namespace std::chrono_literals;

// A child process whose standard output the test reads line by line.
class Child {
public:
    explicit Child(const std::vector<std::string>& args) {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        read_end_ = fds[0];
        if (rc != 0) {
            pid_ = -1;
            throw std::runtime_error("posix_spawn failed");
        }
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (read_end_ >= 0) ::close(read_end_);
    }

    // The next line, or absent at end of output or after the deadline.
    std::optional<std::string> line(std::chrono::milliseconds deadline) {
        const auto until = std::chrono::steady_clock::now() + deadline;
        for (;;) {
            auto nl = pending_.find('\n');
            if (nl != std::string::npos) {
                std::string out = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                return out;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{read_end_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[4096];
            const ssize_t got = ::read(read_end_, buffer, sizeof buffer);
            if (got <= 0) return std::nullopt;
            pending_.append(buffer, static_cast<std::size_t>(got));
        }
    }

    void kill_now() { ::kill(pid_, SIGKILL); }
    // The wait status.
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }

private:
    pid_t pid_ = -1;
    int read_end_ = -1;
    std::string pending_;
};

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

    Child child({DRIVE_UPLOAD_CHILD, service.origin(), token, SITE, service.drive_host(), service.ca_file().string(),
                 uploads().string(), r.folder.string(), event, std::to_string(SMALL_CHUNK)});
    const std::string kill_at = "progress uploading rgb.mp4 " + std::to_string(3 * SMALL_CHUNK);
    bool killed = false;
    while (auto line = child.line(20s)) {
        if (*line == kill_at) {
            child.kill_now();
            killed = true;
            break;
        }
    }
    ASSERT_TRUE(killed) << "the child never reached the fourth chunk";
    const int status = child.wait();
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);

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
