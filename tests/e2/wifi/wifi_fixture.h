#pragma once

// A receiver on a loopback port with its library, staging and history in a temporary
// folder, the recorder's client pointed at it, and a Drive reader the test controls.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/crypto.h"
#include "base/json_text.h"
#include "e2/recording.h"
#include "e2/wifi/server.h"
#include "e2_wifi_client.h"
#include "platform/platform.h"
#include "test_support.h"

namespace kestrova::wifi_test {

namespace fs = std::filesystem;
namespace e2wifi = kestrova::test::e2wifi;

// The Drive reader's failure as the uploader's reader gives it.
enum class ReaderFailure { unreadable };
inline std::string sentence(ReaderFailure, const FailureDetails& = {}) {
    return "Google Driveの録画情報を読み込めませんでした。もう一度接続してください。";
}

inline const std::string TOKEN = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
inline const std::string SITE = "local";
// The receiver's answer to a request it refuses.
inline const std::string REJECTED = "REQUEST_REJECTED";
inline const std::string NAME = "20260910_185832";
inline constexpr std::int64_t EXPOSURE_NS = 1789066712079123456;  // 2026-09-10T18:58:32.079123456Z

// A recording folder as the recorder holds it: the 14 native files, small except where a
// test asks for bigger video.
inline fs::path write_native(const fs::path& root, const std::string& name = NAME, const std::string& serial = "E2SIM0001",
                             const std::string& video = "video of camera") {
    const fs::path dir = root / name;
    std::string rows = "timestamp_us,exposure_start_utc_ns,exposure_duration_ns,frame_index\n";
    for (int i = 0; i < 16; ++i) {
        const std::int64_t ns = EXPOSURE_NS + i * 66666666LL;
        rows += std::to_string(ns / 1000) + "," + std::to_string(ns) + ",8000000," + std::to_string(i) + "\n";
    }
    Json source = {{"deviceSn", serial}, {"sessionId", name}, {"datasetType", "raw"}, {"chunkIndex", 0}};
    for (std::string_view path : e2::NATIVE_FILES) {
        const std::string relative(path);
        std::string content = "bytes of " + relative + " (" + name + ")\n";
        if (relative == "Camera0/metainfo.csv") content = rows;
        if (relative == "metainfo.json") content = source.dump(2) + "\n";
        if (relative.ends_with("video.mp4")) content = video + relative;
        fs::create_directories((dir / relative).parent_path());
        test::write_file(dir / relative, content);
    }
    return dir;
}

inline FileManifest native_manifest(const fs::path& folder) {
    FileManifest files;
    for (std::string_view path : e2::NATIVE_FILES)
        files[std::string(path)] = FileRecord{fs::file_size(folder / path), checksum(folder / path)};
    return files;
}

// The identity the receiver gives a native folder (transport "wifi" unless told otherwise).
inline e2::RecordingIdentity identity_of(const fs::path& folder, std::optional<std::string> transport = "wifi") {
    return e2::identity(json_text::parse(test::read_file(folder / "metainfo.json")),
                        test::read_file(folder / "Camera0" / "metainfo.csv"), SITE, folder.filename().string(),
                        transport);
}

// What Drive reports for a folder: each native file's size and digest, plus the Drive id.
inline DriveRecording drive_of(const fs::path& folder, const std::string& unit_id) {
    Json files = Json::object();
    for (const auto& [path, record] : native_manifest(folder))
        files[path] = {{"id", "drive-" + std::to_string(files.size())}, {"size", record.size}, {"sha256", record.sha256}};
    files["metadata.json"] = {{"id", "drive-meta"}, {"size", 10}, {"sha256", std::string(64, 'e')}};
    return DriveRecording{unit_id, "folder1", unit_id, files, std::string(64, 'f')};
}

// Bytes of a stream in small pieces, so buffering across pieces is exercised.
class StringSource final : public e2::ByteSource {
public:
    explicit StringSource(std::string data, std::size_t piece = 7) : data_(std::move(data)), piece_(piece) {}
    std::size_t read_some(char* buffer, std::size_t size) override {
        const std::size_t n = std::min({size, piece_, data_.size() - position_});
        std::copy_n(data_.data() + position_, n, buffer);
        position_ += n;
        return n;
    }

private:
    std::string data_;
    std::size_t piece_;
    std::size_t position_ = 0;
};

// Waits (polling) until `condition` holds or the deadline passes.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

class WifiTest : public ::testing::Test {
protected:
    test::TempDir dir;
    fs::path output = dir / "library";
    fs::path staging = dir / "run" / ".e2-wifi-receiving";
    fs::path history = dir / "settings" / "e2-wifi-pc-recordings.json";
    fs::path recorder = dir / "e2";  // the recorder's own recordings
    std::unique_ptr<e2::Receiver> receiver;
    e2wifi::Endpoint at;

    // What the Drive reader answers; it throws while `drive_fails` is set.
    std::mutex drive_mutex;
    std::optional<DriveRecording> drive;
    std::atomic<bool> drive_fails{false};
    std::atomic<int> drive_calls{0};

    e2::GoogleDriveReader reader() {
        return [this](const std::string& unit_id) -> std::optional<DriveRecording> {
            ++drive_calls;
            if (drive_fails) throw ImportFailure(ReaderFailure::unreadable);
            std::lock_guard lock(drive_mutex);
            if (drive && drive->unit_id == unit_id) return drive;
            return std::nullopt;
        };
    }

    void start(e2::detail::ServerLimits limits = {}, bool with_reader = true) {
        receiver = std::make_unique<e2::Receiver>(output, staging, SITE, TOKEN, history,
                                                  with_reader ? reader() : e2::GoogleDriveReader(), "127.0.0.1", 0,
                                                  limits);
        receiver->start();
        at = e2wifi::Endpoint{"127.0.0.1", receiver->port(), TOKEN};
    }

    e2::RecordingStore& store() { return *receiver->store(); }

    std::string check_head(const std::string& relative, const std::string& size, const std::string& digest,
                           const std::string& name = NAME) {
        return e2wifi::file_head(e2wifi::CHECK_FILE_TYPE, TOKEN, name, relative, size, digest);
    }
};

}  // namespace kestrova::wifi_test
