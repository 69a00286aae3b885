/*
 * Everything a test compares hangs on one recording: its bytes are kept in memory as well as
 * written to the library folder, and the digest computed from the memory copy is what gets
 * approved. A test builds the recording, approves it, hands folder and approval event to an
 * uploader wired to the local service, then checks the requests the service kept, the calls the
 * client timed and the journal on disk. Approval has to come after the last change to the
 * contents, because it fixes the digest of that moment.
 */
#pragma once

// Shared by the uploader tests: a stand-in service with one signed-in account, recording
// folders with chosen file sizes, and an HTTP client that notes when each Drive call went.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "fake_service.h"
#include "platform/platform.h"
#include "service/account.h"
#include "service/drive.h"
#include "service/http_client.h"
#include "test_support.h"

namespace kestrova::test {

inline constexpr const char* PHONE = "09012345678";
inline constexpr const char* SITE = "site_drive";
inline constexpr std::uint64_t KIB = 1024;
// 262144 bytes, the unit in which Google Drive's resumable uploads want every chunk but the last.
inline constexpr std::uint64_t SMALL_CHUNK = 256 * KIB;

inline FakeServiceOptions drive_options() {
    return test::one_account_options(PHONE, {{SITE, "ドライブ現場", {}}});
}

// A library folder: the given files (relative path to bytes) plus a metadata.json listing
// them in the given order, with metadata.json last.
struct TestRecording {
    fs::path folder;
    std::string unit_id;
    std::vector<std::string> order;  // the metadata's file list
    // Being a map, this iterates by name (frames.jsonl, imu.jsonl, metadata.json, rgb.mp4), so
    // tests of upload order must use the list above instead.
    std::map<std::string, std::string> contents;  // metadata.json included

    // Built from memory, not from disk: a test that alters a file in the folder afterwards still
    // gets the digest of the original bytes.
    FileManifest manifest() const {
        FileManifest out;
        for (const auto& [name, bytes] : contents) out[name] = FileRecord{bytes.size(), crypto::sha256_hex(bytes)};
        return out;
    }
    std::string digest() const { return unit_files_sha256(unit_id, manifest()); }
    // Counts metadata.json too; for the usual payload that is 787432 + 262154 + 100 = 1049686
    // bytes plus the metadata.
    std::uint64_t total() const {
        std::uint64_t sum = 0;
        for (const auto& [name, bytes] : contents) sum += bytes.size();
        return sum;
    }
};

inline TestRecording write_orvane_recording(const fs::path& library, std::map<std::string, std::string> payload,
                                            std::string created_at = "2026-09-10T18:58:32.079Z") {
    TestRecording r;
    r.unit_id = create_unit_id(SITE, Json(created_at));
    r.folder = library / r.unit_id;
    // Fixed whatever the payload holds: a file left out of the payload is still listed, and an
    // extra one is written and enters the digest but is not listed.
    r.order = {"rgb.mp4", "frames.jsonl", "imu.jsonl", "metadata.json"};
    Json metadata = {{"schema", "kestrova.orvane.raw.v1"}, {"unit_id", r.unit_id},       {"site_id", SITE},
                     {"created_at", created_at},           {"actual_duration_ms", 1000}, {"files", r.order}};
    r.contents = std::move(payload);
    // Has to precede the write loop, which puts exactly the entries of contents on disk; a
    // metadata.json in the payload is replaced here.
    r.contents["metadata.json"] = json_text::pretty(metadata) + "\n";
    for (const auto& [name, bytes] : r.contents) write_file(r.folder / name, bytes);
    return r;
}

// The usual payload: rgb.mp4 of four small chunks (the last one short), frames.jsonl of two.
inline std::map<std::string, std::string> small_payload() {
    // The sizes hit the chunk edges: 787432 bytes make three chunks of 262144 and one of 1000,
    // 262154 make one full chunk and one of 10, and 100 fit in a single short one.
    return {{"rgb.mp4", pattern_bytes(3 * SMALL_CHUNK + 1000, 1)},
            {"frames.jsonl", pattern_bytes(SMALL_CHUNK + 10, 2)},
            {"imu.jsonl", pattern_bytes(100, 3)}};
}

// Passes every call to libcurl and notes when it went out and what came back.
class TimedHttpClient final : public http::HttpClient {
public:
    using Clock = std::chrono::steady_clock;
    struct Call {
        // Steady clock, so gaps between calls stay valid if the system time is changed.
        Clock::time_point sent, answered;
        std::string method, url, content_range;
        std::chrono::milliseconds connect_timeout{0}, read_timeout{0};
        long status = 0;  // 0: no answer
    };

    explicit TimedHttpClient(const fs::path& ca_file, bool fresh_connections = false)
        : options_{ca_file, false, {}}, fresh_(fresh_connections), inner_(options_) {}

    http::Response send(const http::Request& request) override {
        Call call;
        call.method = request.method;
        call.url = request.url;
        call.connect_timeout = request.connect_timeout;
        call.read_timeout = request.read_timeout;
        for (const auto& [name, value] : request.headers)
            if (name == "Content-Range") call.content_range = value;
        call.sent = Clock::now();
        try {
            // With fresh_ set, the client lives for this one call only, so nothing held in a
            // client object carries over to the next.
            http::Response response = fresh_ ? http::CurlHttpClient(options_).send(request) : inner_.send(request);
            call.status = response.status;
            call.answered = Clock::now();
            note(call);
            return response;
        } catch (...) {
            // A call that throws is noted with status 0, then rethrown so the uploader meets the
            // same failure as without this wrapper.
            call.answered = Clock::now();
            note(call);
            throw;
        }
    }
    void close() override { inner_.close(); }

    // Returns a copy taken under the lock, so a test can walk it while an upload is still sending.
    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Called after each call, on the caller's thread.
    std::function<void(const Call&)> on_call;

private:
    // The lock is released before on_call runs, so the callback may use calls() and finds this
    // call already in it. on_call itself is read without the lock: set it before another thread
    // starts sending.
    void note(const Call& call) {
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(call);
        }
        if (on_call) on_call(call);
    }

    // Declared before inner_, which is constructed from it.
    http::ClientOptions options_;
    bool fresh_;
    http::CurlHttpClient inner_;
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
};

// The ImportFailure message of a call: "cancelled" for ImportCancelled (whatever its text), "" on success.
inline std::string outcome_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const ImportCancelled&) {
        return "cancelled";
    } catch (const ImportFailure& e) {
        return e.what();
    }
    return "";
}

class DriveTest : public ::testing::Test {
protected:
    DriveTest()
        : service(drive_options()),
          account(service.origin(), nullptr, SessionStore(dir / "session.token")),
          token(service.issue_session_token(PHONE)),
          profile{SITE, "ドライブ現場", service.origin()} {}

    // Runs before any member is destroyed, so the service is still there while the account closes.
    ~DriveTest() override { account.close(); }

    // Takes the issued token directly, so tests need no browser sign-in.
    KestrovaGateway gateway() const { return KestrovaGateway(account, token, SITE); }
    DriveSettings settings() const { return DriveSettings{service.drive_host(), service.ca_file()}; }
    fs::path uploads() const { return dir / "uploads"; }
    fs::path journal_path(const TestRecording& r) const { return uploads() / SITE / (r.unit_id + ".json"); }
    Json journal(const TestRecording& r) const { return json_text::parse(read_file(journal_path(r))); }

    // Each call makes a new uploader over the same uploads folder, so a second one can stand for a
    // restart that meets the first one's journal. Pass a TimedHttpClient as session to record its
    // calls.
    std::unique_ptr<DriveUploader> uploader(std::int64_t chunk = SMALL_CHUNK,
                                            std::shared_ptr<http::HttpClient> session = nullptr) {
        return std::make_unique<DriveUploader>(profile, uploads(), gateway(), std::move(session), chunk, settings());
    }

    TestRecording recording(std::map<std::string, std::string> payload = small_payload(),
                            std::string created_at = "2026-09-10T18:58:32.079Z") {
        return write_orvane_recording(dir / "library", std::move(payload), std::move(created_at));
    }
    // Returns the event that upload_recording takes along with the folder.
    std::string approve(const TestRecording& r) { return service.approve_unit(SITE, r.unit_id, r.digest()); }

    // Requests are matched to a file through their upload session, so "rgb.mp4" selects those
    // whose upload_id belongs to that file's session. An unknown upload_id maps to an empty path
    // and shows up only when no path is given.
    std::vector<RecordedRequest> drive_requests(std::string_view path = {}) const {
        std::vector<RecordedRequest> out;
        std::map<std::string, std::string> path_of;
        for (const UploadSession& s : service.upload_sessions()) path_of[s.upload_id] = s.path;
        for (RecordedRequest& r : service.requests())
            if (r.drive && (path.empty() || path_of[r.upload_id] == path)) out.push_back(std::move(r));
        return out;
    }
    static std::vector<RecordedRequest> only(const std::vector<RecordedRequest>& all, Endpoint endpoint) {
        std::vector<RecordedRequest> out;
        for (const auto& r : all)
            if (r.endpoint == endpoint) out.push_back(r);
        return out;
    }

    // Declaration order matters: account needs the folder and the service's origin, and token and
    // profile need the service. Destruction runs in reverse, so the folder outlasts them all.
    TempDir dir;
    FakeService service;
    KestrovaAccount account;
    std::string token;
    SiteProfile profile;
};

}  // namespace kestrova::test
