// The receiver where a test needs what POSIX systems give: the names of this process's
// threads in /proc, the recorder's command-line sender as a child process, the simulator's
// recording folders.

#include <future>

#include "fixtures.h"
#include "wifi_fixture.h"

using namespace kestrova;
using namespace kestrova::wifi_test;
using namespace std::chrono_literals;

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
