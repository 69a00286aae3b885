// The receiver over real loopback sockets: whole recordings, finishing, the Drive answer,
// concurrent senders, time-outs and the server's life.

#include <future>

#include <sys/stat.h>

#include "fixtures.h"
#include "wifi_fixture.h"

using namespace kestrova;
using namespace kestrova::wifi_test;
using namespace std::chrono_literals;

namespace {


// Identity of a file on disk: unchanged when nothing rewrote or moved it.
struct Stamp {
    ino_t inode;
    std::int64_t modified_ns;
    bool operator==(const Stamp&) const = default;
};
Stamp stamp(const fs::path& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return {st.st_ino, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
}

std::vector<std::string> files_below(const fs::path& root) {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (!e.is_directory()) names.push_back(fs::relative(e.path(), root).generic_string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

class WifiReceiver : public WifiTest {
protected:
    void SetUp() override { source = write_native(recorder); }

    fs::path source;

    std::string manifest() { return e2wifi::manifest_of(source); }
    std::optional<std::string> finish() { return e2wifi::finish_recording(at, NAME, manifest()); }
    std::string unit_id() { return identity_of(source).unit_id; }
    fs::path published() { return output / unit_id(); }
    Json history_json() { return json_text::parse(test::read_file(history)); }
};

TEST_F(WifiReceiver, ARecordingIsVerifiedAndPublishedUnderItsUnitId) {
    start();
    EXPECT_EQ(e2wifi::send_recording(at, source), "PC_RECORDING_VERIFIED " + manifest());

    const e2::RecordingIdentity id = identity_of(source);
    const fs::path folder = output / id.unit_id;
    std::vector<std::string> expected(e2::LOCAL_FILES.begin(), e2::LOCAL_FILES.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(files_below(folder), expected);
    EXPECT_EQ(test::read_file(folder / "metadata.json"), e2::metadata_bytes(id.metadata));
    EXPECT_EQ(id.metadata["source"]["transport"], "wifi");
    for (std::string_view path : e2::NATIVE_FILES)
        EXPECT_EQ(test::read_file(folder / path), test::read_file(source / path)) << path;
    EXPECT_FALSE(fs::exists(staging / NAME));

    EXPECT_EQ(store().new_pc_recordings(), (std::vector<e2::PcRecording>{{NAME, id.unit_id, folder}}));
    const Json entry = history_json()["recordings"][NAME];
    EXPECT_EQ(entry["unit_id"], id.unit_id);
    EXPECT_EQ(entry["manifest"], manifest());
    EXPECT_EQ(entry["google_drive_upload_completed"], false);
    EXPECT_EQ(entry["files"]["Camera0/video.mp4"]["sha256"], checksum(source / "Camera0" / "video.mp4"));
    EXPECT_EQ(test::mode_of(history), 0600u);

    // Asked again, every file is there.
    EXPECT_EQ(e2wifi::check_file(at, NAME, "id.txt", source / "id.txt"), "PC_FILE_VERIFIED " + checksum(source / "id.txt"));
}

TEST_F(WifiReceiver, AnIncompleteOrMismatchedRecordingIsNotFinished) {
    start();
    for (std::string_view path : e2::NATIVE_FILES) {
        if (path == "Sensors/gyro.csv") continue;
        ASSERT_TRUE(e2wifi::send_file(at, NAME, path, source / path)->starts_with("PC_FILE_VERIFIED"));
    }

    // Rows in another order: the same files, a different digest.
    std::string reversed;
    for (auto it = e2::NATIVE_FILES.rbegin(); it != e2::NATIVE_FILES.rend(); ++it)
        reversed += std::string(*it) + "\t" + std::to_string(fs::file_size(source / *it)) + "\t" + checksum(source / *it) + "\n";

    EXPECT_EQ(finish(), REJECTED);  // a file missing
    test::write_file(staging / NAME / "Sensors" / "gyro.csv", "");
    EXPECT_EQ(finish(), REJECTED);  // a file empty
    fs::remove(staging / NAME / "Sensors" / "gyro.csv");
    ASSERT_TRUE(e2wifi::send_file(at, NAME, "Sensors/gyro.csv", source / "Sensors" / "gyro.csv"));
    EXPECT_EQ(e2wifi::finish_recording(at, NAME, crypto::sha256_hex(reversed)), REJECTED);
    EXPECT_EQ(e2wifi::finish_recording(at, NAME, std::string(64, '0')), REJECTED);
    EXPECT_EQ(e2wifi::finish_recording(at, NAME, "not a digest"), REJECTED);
    EXPECT_EQ(e2wifi::finish_recording(at, "2026091_185832", manifest()), REJECTED);

    // Nothing was published or remembered, and the verified files wait for the next attempt.
    EXPECT_EQ(test::names_in(output), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(history));
    EXPECT_EQ(store().new_pc_recording_count(), 0u);
    EXPECT_EQ(files_below(staging / NAME).size(), 14u);
    EXPECT_EQ(finish(), "PC_RECORDING_VERIFIED " + manifest());
}

TEST_F(WifiReceiver, RepeatedFinishBeforeAndAfterTheUpload) {
    start();
    ASSERT_EQ(e2wifi::send_recording(at, source), "PC_RECORDING_VERIFIED " + manifest());
    const Stamp video = stamp(published() / "Camera0" / "video.mp4");
    const Stamp metadata = stamp(published() / "metadata.json");

    // Not uploaded yet: the library copy is verified again, nothing moves, and it is announced again.
    EXPECT_EQ(finish(), "PC_RECORDING_VERIFIED " + manifest());
    EXPECT_EQ(stamp(published() / "Camera0" / "video.mp4"), video);
    EXPECT_EQ(stamp(published() / "metadata.json"), metadata);
    EXPECT_EQ(store().new_pc_recording_count(), 2u);

    EXPECT_TRUE(store().mark_google_drive_upload_completed(unit_id()));
    EXPECT_EQ(history_json()["recordings"][NAME]["google_drive_upload_completed"], true);
    EXPECT_EQ(drive_calls, 0);

    // Uploaded, and the desktop removed its copy: answers come from the history and Drive.
    fs::remove_all(published());
    EXPECT_EQ(finish(), "PC_RECORDING_VERIFIED " + manifest());  // Drive holds nothing yet
    {
        std::lock_guard lock(drive_mutex);
        drive = drive_of(source, unit_id());
    }
    EXPECT_EQ(finish(), "GOOGLE_DRIVE_UPLOAD_VERIFIED " + manifest());
    EXPECT_EQ(store().new_pc_recording_count(), 2u);
    EXPECT_EQ(e2wifi::check_file(at, NAME, "Camera0/video.mp4", source / "Camera0" / "video.mp4"),
              "PC_FILE_VERIFIED " + checksum(source / "Camera0" / "video.mp4"));
    EXPECT_EQ(e2wifi::send_request(at, check_head("id.txt", "1", std::string(64, 'a'))), "FILE_MISSING");

    // Any Drive file that differs from what was received keeps the recorder's copy alive.
    const std::function<void(Json&)> differences[] = {
        [](Json& files) { files["Sensors/mag.csv"]["sha256"] = std::string(64, '9'); },
        [](Json& files) { files["Sensors/mag.csv"]["size"] = files["Sensors/mag.csv"]["size"].get<int>() + 1; },
        [](Json& files) { files["Sensors/mag.csv"]["size"] = 1.0 * files["Sensors/mag.csv"]["size"].get<int>(); },
        [](Json& files) { files.erase("id.txt"); },
        [](Json& files) { files["id.txt"] = "present"; },
        [](Json& files) { files = Json::array(); },
    };
    for (const auto& change : differences) {
        {
            std::lock_guard lock(drive_mutex);
            drive = drive_of(source, unit_id());
            change(drive->files);
        }
        EXPECT_EQ(finish(), "PC_RECORDING_VERIFIED " + manifest()) << drive->files.dump().substr(0, 200);
    }
    {
        std::lock_guard lock(drive_mutex);
        drive = drive_of(source, unit_id());
        drive->files["metadata.json"]["sha256"] = std::string(64, '1');  // the PC's own file is not compared
    }
    EXPECT_EQ(finish(), "GOOGLE_DRIVE_UPLOAD_VERIFIED " + manifest());
    drive_fails = true;
    EXPECT_EQ(finish(), REJECTED);
    EXPECT_EQ(test::code_of<e2::WifiFailure>([&] { store().google_drive_matches(NAME); }), e2::WifiFailure::drive_lookup);
}

TEST_F(WifiReceiver, WithoutADriveReaderTheAnswerStaysOnThePc) {
    start({}, false);
    ASSERT_EQ(e2wifi::send_recording(at, source), "PC_RECORDING_VERIFIED " + manifest());
    ASSERT_TRUE(store().mark_google_drive_upload_completed(unit_id()));
    EXPECT_EQ(finish(), "PC_RECORDING_VERIFIED " + manifest());
}

TEST_F(WifiReceiver, ALibraryCopyImportedOverUsbIsNotReplaced) {
    // The USB import wrote the same recording without a transport: same unit id, other metadata.json.
    const e2::RecordingIdentity usb = identity_of(source, std::nullopt);
    const fs::path usb_copy = output / usb.unit_id;
    fs::create_directories(output);
    fs::copy(source, usb_copy, fs::copy_options::recursive);
    test::write_file(usb_copy / "metadata.json", e2::metadata_bytes(usb.metadata));
    const Stamp before = stamp(usb_copy / "metadata.json");

    start();
    EXPECT_EQ(e2wifi::send_recording(at, source), REJECTED);
    EXPECT_EQ(stamp(usb_copy / "metadata.json"), before);
    EXPECT_EQ(test::read_file(usb_copy / "metadata.json"), e2::metadata_bytes(usb.metadata));
    EXPECT_EQ(test::names_in(output), std::vector<std::string>{usb.unit_id});
    EXPECT_EQ(files_below(staging / NAME).size(), 15u);  // the staged copy with its metadata.json stays
    EXPECT_FALSE(fs::exists(history));
    EXPECT_EQ(store().new_pc_recording_count(), 0u);
}

TEST_F(WifiReceiver, APartialStagingFolderNeverHidesThePublishedCopy) {
    start();
    ASSERT_EQ(e2wifi::send_recording(at, source), "PC_RECORDING_VERIFIED " + manifest());
    // The recorder sends one file again, as after a lost reply; it lands in staging alone.
    ASSERT_EQ(e2wifi::send_file(at, NAME, "id.txt", source / "id.txt"), "PC_FILE_VERIFIED " + checksum(source / "id.txt"));
    ASSERT_TRUE(fs::exists(staging / NAME / "id.txt"));
    EXPECT_EQ(finish(), "PC_RECORDING_VERIFIED " + manifest());
    EXPECT_EQ(files_below(published()).size(), 15u);

    // Sent again in full, the staged copy is checked against the published one and goes.
    for (std::string_view path : e2::NATIVE_FILES) {
        if (path == "id.txt") continue;
        ASSERT_TRUE(e2wifi::send_file(at, NAME, path, source / path));
    }
    EXPECT_EQ(finish(), "PC_RECORDING_VERIFIED " + manifest());
    EXPECT_FALSE(fs::exists(staging / NAME));
    EXPECT_EQ(files_below(published()).size(), 15u);
    EXPECT_EQ(store().new_pc_recording_count(), 3u);
}

TEST_F(WifiReceiver, AFinishAfterAFailedHistorySaveRecordsThePublishedCopy) {
    start();
    for (std::string_view path : e2::NATIVE_FILES)
        ASSERT_TRUE(e2wifi::send_file(at, NAME, path, source / path)->starts_with("PC_FILE_VERIFIED"));
    // The disk fills while the history is saved: the folder is published, the history knows nothing.
    platform::detail::inject_write_failure(2, ENOSPC);  // metadata.json is the first write, the history the second
    EXPECT_THROW(store().finish_recording(NAME, manifest()), std::system_error);
    platform::detail::inject_write_failure(0, 0);
    ASSERT_EQ(files_below(published()).size(), 15u);
    ASSERT_FALSE(fs::exists(staging / NAME));
    ASSERT_FALSE(fs::exists(history));
    const Stamp video = stamp(published() / "Camera0" / "video.mp4");
    const Stamp metadata = stamp(published() / "metadata.json");

    // A finish the published copy does not match stays refused.
    EXPECT_EQ(e2wifi::finish_recording(at, NAME, std::string(64, 'a')), REJECTED);
    EXPECT_EQ(e2wifi::finish_recording(at, "20260910_185833", manifest()), REJECTED);
    EXPECT_FALSE(fs::exists(history));

    // The recorder's finish is answered from the published copy, without a file sent again,
    // and recorded; nothing is moved or rewritten.
    EXPECT_EQ(finish(), "PC_RECORDING_VERIFIED " + manifest());
    const Json entry = history_json()["recordings"][NAME];
    EXPECT_EQ(entry["unit_id"], unit_id());
    EXPECT_EQ(entry["manifest"], manifest());
    EXPECT_EQ(entry["google_drive_upload_completed"], false);
    EXPECT_EQ(store().new_pc_recordings(), (std::vector<e2::PcRecording>{{NAME, unit_id(), published()}}));
    EXPECT_EQ(stamp(published() / "Camera0" / "video.mp4"), video);
    EXPECT_EQ(stamp(published() / "metadata.json"), metadata);
    EXPECT_EQ(e2wifi::check_file(at, NAME, "id.txt", source / "id.txt"), "PC_FILE_VERIFIED " + checksum(source / "id.txt"));
}

TEST_F(WifiReceiver, ListensOnlyOnTheAddressItIsGiven) {
    receiver = std::make_unique<e2::Receiver>(output, staging, SITE, TOKEN, history, nullptr, "127.0.0.2", 0);
    receiver->start();
    const std::string head = check_head("id.txt", "7", std::string(64, 'a'));
    EXPECT_EQ(e2wifi::send_request({"127.0.0.2", receiver->port(), TOKEN}, head), "FILE_MISSING");
    platform::TcpConnection elsewhere;
    EXPECT_THROW(elsewhere.connect("127.0.0.1", receiver->port(), 2000), std::system_error);
}

TEST_F(WifiReceiver, AFileStoredAlreadyIsAnsweredWithoutItsBody) {
    start();
    const fs::path file = source / "Camera0" / "video.mp4";
    ASSERT_EQ(e2wifi::send_file(at, NAME, "Camera0/video.mp4", file), "PC_FILE_VERIFIED " + checksum(file));
    const Stamp stored = stamp(staging / NAME / "Camera0" / "video.mp4");

    // The head alone: the reply comes without a byte of the body sent.
    e2wifi::Connection connection(at);
    connection.send(e2wifi::file_head(e2wifi::FILE_TYPE, TOKEN, NAME, "Camera0/video.mp4",
                                      std::to_string(fs::file_size(file)), checksum(file)));
    EXPECT_EQ(connection.reply(), "PC_FILE_VERIFIED " + checksum(file));
    connection.close();

    // A recorder that sends the whole body anyway can do so and then read its reply: the
    // receiver ends its side and reads on instead of resetting the connection over unread bytes.
    const fs::path big = dir / "big.mp4";
    test::write_file(big, test::pattern_bytes(16 * 1024 * 1024, 4));
    ASSERT_EQ(e2wifi::send_file(at, NAME, "Camera1/video.mp4", big), "PC_FILE_VERIFIED " + checksum(big));
    e2wifi::Connection again(at);
    EXPECT_NO_THROW({
        again.send(e2wifi::file_head(e2wifi::FILE_TYPE, TOKEN, NAME, "Camera1/video.mp4", std::to_string(fs::file_size(big)),
                                     checksum(big)));
        again.send_file_bytes(big);
        again.shutdown_send();
    });
    EXPECT_EQ(again.reply(), "PC_FILE_VERIFIED " + checksum(big));

    // Other bytes under that name are refused and the stored file stays as it was.
    test::write_file(dir / "other.mp4", "another take");
    EXPECT_EQ(e2wifi::send_file(at, NAME, "Camera0/video.mp4", dir / "other.mp4"), REJECTED);
    EXPECT_EQ(stamp(staging / NAME / "Camera0" / "video.mp4"), stored);
    EXPECT_EQ(test::read_file(staging / NAME / "Camera0" / "video.mp4"), test::read_file(file));
}

TEST_F(WifiReceiver, ASilentConnectionIsRefusedAndLeavesNoPartialFile) {
    start({.connection_timeout = 300ms});
    const std::string body = test::pattern_bytes(2 * 1024 * 1024, 3);
    e2wifi::Connection connection(at);
    connection.send(e2wifi::file_head(e2wifi::FILE_TYPE, TOKEN, NAME, "Camera1/video.mp4", std::to_string(body.size()),
                                      crypto::sha256_hex(body)) +
                    body.substr(0, body.size() / 2));
    EXPECT_EQ(connection.reply(), REJECTED);
    EXPECT_EQ(test::names_in(staging / NAME / "Camera1"), std::vector<std::string>{});

    e2wifi::Connection silent(at);
    EXPECT_EQ(silent.reply(), REJECTED);
    e2wifi::Connection half_head(at);
    half_head.send("KESTROVA-E2-CHECK-FILE 1\n" + TOKEN);
    EXPECT_EQ(half_head.reply(), REJECTED);
}

TEST_F(WifiReceiver, TwoSendersOfOneFileCannotCorruptIt) {
    start();
    const std::string first = test::pattern_bytes(4 * 1024 * 1024, 11);
    const std::string other = test::pattern_bytes(first.size(), 12);
    const fs::path target = staging / NAME / "Camera0" / "video.mp4";
    fs::path receiving = target;
    receiving += ".receiving";
    auto head = [&](const std::string& body) {
        return e2wifi::file_head(e2wifi::FILE_TYPE, TOKEN, NAME, "Camera0/video.mp4", std::to_string(body.size()),
                                 crypto::sha256_hex(body));
    };

    e2wifi::Connection sender(at);
    sender.send(head(first) + first.substr(0, first.size() / 2));
    ASSERT_TRUE(eventually([&] { return fs::exists(receiving) && fs::file_size(receiving) > 0; }));

    // While the first transfer runs, a second sender of the same file is refused, whatever it sends.
    EXPECT_EQ(e2wifi::send_request(at, head(first) + first), REJECTED);
    EXPECT_EQ(e2wifi::send_request(at, head(other) + other), REJECTED);
    EXPECT_EQ(e2wifi::finish_recording(at, NAME, std::string(64, 'a')), REJECTED);  // nor finished meanwhile
    EXPECT_TRUE(fs::exists(receiving));
    EXPECT_FALSE(fs::exists(target));

    sender.send(first.substr(first.size() / 2));
    EXPECT_EQ(sender.reply(), "PC_FILE_VERIFIED " + crypto::sha256_hex(first));
    EXPECT_EQ(test::read_file(target), first);
    EXPECT_FALSE(fs::exists(receiving));
    // Sent again later, the file is recognised as stored.
    EXPECT_EQ(e2wifi::send_request(at, head(first) + first), "PC_FILE_VERIFIED " + crypto::sha256_hex(first));
}

TEST_F(WifiReceiver, FilesOfOneRecordingArriveInParallel) {
    // A recording as the simulator makes it (real media), with a video larger than a receive piece.
    const fs::path take = sim::write_e2_recording(recorder / "sim", {.name = "20260910_190510"});
    test::write_file(take / "Camera1" / "video.mp4", test::pattern_bytes(5 * 1024 * 1024 + 17, 7));
    start();
    const e2wifi::Endpoint endpoint = at;
    auto a = std::async(std::launch::async, [&] { return e2wifi::send_recording(endpoint, take, true); });
    auto b = std::async(std::launch::async, [&] { return e2wifi::send_recording(endpoint, source, true); });
    EXPECT_EQ(a.get(), "PC_RECORDING_VERIFIED " + e2wifi::manifest_of(take));
    EXPECT_EQ(b.get(), "PC_RECORDING_VERIFIED " + manifest());
    const fs::path folder = output / identity_of(take).unit_id;
    EXPECT_EQ(test::read_file(folder / "Camera1" / "video.mp4"), test::read_file(take / "Camera1" / "video.mp4"));
    EXPECT_EQ(test::read_file(folder / "Audio" / "audio.mp4"), test::read_file(take / "Audio" / "audio.mp4"));
    EXPECT_EQ(history_json()["recordings"].size(), 2u);
    EXPECT_EQ(test::names_in(staging), std::vector<std::string>{});
}

TEST_F(WifiReceiver, HashingAFinishLeavesTheStoreLockFree) {
    start();
    for (std::string_view path : e2::NATIVE_FILES) ASSERT_TRUE(e2wifi::send_file(at, NAME, path, source / path));
    // While the finish hashes, the desktop's poll and an upload's mark must not wait for it.
    std::atomic<int> hashed{0}, answered{0};
    e2::detail::set_finish_hash_hook([&] {
        ++hashed;
        auto poll = std::async(std::launch::async, [&] { return store().new_pc_recording_count(); });
        auto mark = std::async(std::launch::async, [&] { return store().mark_google_drive_upload_completed("unit_none"); });
        if (poll.wait_for(5s) == std::future_status::ready && mark.wait_for(5s) == std::future_status::ready) ++answered;
    });
    EXPECT_EQ(finish(), "PC_RECORDING_VERIFIED " + manifest());
    e2::detail::set_finish_hash_hook(nullptr);
    EXPECT_EQ(hashed, 14);
    EXPECT_EQ(answered, 14);
}

TEST_F(WifiReceiver, ServesOnANamedThreadAndClosesPromptly) {
    start({.connection_timeout = 10s});
    EXPECT_GT(at.port, 0);
    auto serving_thread_named = [] {
        for (const auto& task : fs::directory_iterator("/proc/self/task"))
            if (test::read_file(task.path() / "comm") == "kestrova-e2-wif\n") return true;  // Linux keeps 15 bytes
        return false;
    };
    EXPECT_TRUE(eventually(serving_thread_named));

    // A connection in progress is not waited for, and it still gets its answer from the store
    // after the receiver is gone.
    const std::string body = test::pattern_bytes(1024 * 1024, 9);
    e2wifi::Connection open(at);
    open.send(e2wifi::file_head(e2wifi::FILE_TYPE, TOKEN, NAME, "id.txt", std::to_string(body.size()),
                                crypto::sha256_hex(body)) +
              body.substr(0, 1000));
    ASSERT_TRUE(eventually([&] { return fs::exists(staging / NAME / "id.txt.receiving"); }));
    const auto before = std::chrono::steady_clock::now();
    receiver->close();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    std::weak_ptr<e2::RecordingStore> alive = receiver->store();
    receiver.reset();
    EXPECT_FALSE(alive.expired());
    open.send(body.substr(1000));
    EXPECT_EQ(open.reply(), "PC_FILE_VERIFIED " + crypto::sha256_hex(body));
    open.close();
    EXPECT_TRUE(eventually([&] { return alive.expired(); }));
    EXPECT_EQ(test::read_file(staging / NAME / "id.txt"), body);

    platform::TcpConnection refused;
    EXPECT_THROW(refused.connect("127.0.0.1", at.port, 2000), std::system_error);
}

TEST_F(WifiReceiver, RebindsItsPortAtOnceButNeverSharesIt) {
    start();
    const std::uint16_t port = at.port;
    // The server closes first, so its side of this connection lingers in TIME_WAIT.
    EXPECT_EQ(e2wifi::send_request(at, check_head("id.txt", "7", std::string(64, 'a'))), "FILE_MISSING");
    receiver->close();
    receiver = std::make_unique<e2::Receiver>(output, staging, SITE, TOKEN, history, nullptr, "127.0.0.1", port);
    receiver->start();
    EXPECT_EQ(e2wifi::send_request(at, check_head("id.txt", "7", std::string(64, 'a'))), "FILE_MISSING");

    try {
        e2::Receiver second(output, staging, SITE, TOKEN, history, nullptr, "127.0.0.1", port);
        ADD_FAILURE() << "a second receiver bound a port in use";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EADDRINUSE);
    }
}

TEST_F(WifiReceiver, ConnectionsBeyondTheLimitWaitTheirTurn) {
    start({.connection_timeout = 400ms, .max_connections = 2});
    // Two transfers that stall take both slots.
    std::vector<std::unique_ptr<e2wifi::Connection>> stalled;
    std::vector<fs::path> receiving;
    for (const char* path : {"Sensors/accel.csv", "Sensors/gyro.csv"}) {
        auto& connection = stalled.emplace_back(std::make_unique<e2wifi::Connection>(at));
        connection->send(e2wifi::file_head(e2wifi::FILE_TYPE, TOKEN, NAME, path, "100", std::string(64, 'a')) + "part");
        receiving.push_back(staging / NAME / (std::string(path) + ".receiving"));
        ASSERT_TRUE(eventually([&] { return fs::exists(receiving.back()); }));
    }
    // A third is queued, not refused, and served once a slot is free.
    EXPECT_EQ(e2wifi::send_request(at, check_head("id.txt", "7", std::string(64, 'a'))), "FILE_MISSING");
    EXPECT_FALSE(fs::exists(receiving[0]) && fs::exists(receiving[1]));
    for (auto& connection : stalled) EXPECT_EQ(connection->reply(), REJECTED);
}

TEST_F(WifiReceiver, TheCommandLineSenderDeliversRecordings) {
    start();
    const fs::path second = write_native(recorder, "20260910_190000", "E2SIM0002");
    const fs::path config = dir / "settings" / "e2-wifi-receiver.json";
    test::write_file(config, Json({{"schema", "kestrova.e2-wifi-receiver.v1"}, {"site_id", SITE}, {"port", at.port},
                                   {"token", TOKEN}})
                                 .dump());
    auto result = test::run_process({E2_WIFI_SEND, "--config", config.string(), "--parallel", source.string(), second.string()});
    EXPECT_EQ(result.exit_code, 0) << result.output;
    EXPECT_NE(result.output.find(source.string() + ": PC_RECORDING_VERIFIED " + manifest()), std::string::npos)
        << result.output;
    EXPECT_EQ(store().new_pc_recording_count(), 2u);
    EXPECT_EQ(result.output.find(TOKEN), std::string::npos);  // the secret stays off the output

    test::write_file(config, Json({{"port", at.port}, {"token", std::string(64, 'b')}}).dump());
    result = test::run_process({E2_WIFI_SEND, "--config", config.string(), source.string()});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.output.find("REQUEST_REJECTED"), std::string::npos) << result.output;
}

// At the real time-out (a minute of waiting; CTest label "slow").
TEST_F(WifiReceiver, SlowConnectionSilentForSixtySecondsIsRefused) {
    start();
    e2wifi::Connection connection(at, 120000);
    connection.send(e2wifi::file_head(e2wifi::FILE_TYPE, TOKEN, NAME, "id.txt", "1000", std::string(64, 'a')) + "part");
    ASSERT_TRUE(eventually([&] { return fs::exists(staging / NAME / "id.txt.receiving"); }));
    const auto since = std::chrono::steady_clock::now();
    EXPECT_EQ(connection.reply(), REJECTED);
    const auto waited = std::chrono::steady_clock::now() - since;
    EXPECT_GE(waited, 59s);
    EXPECT_LT(waited, 90s);
    EXPECT_EQ(test::names_in(staging / NAME), std::vector<std::string>{});
}
