// Strangers on the receiver's port (loopback only): connections that never prove the token
// hold neither a thread nor a slot for long, and a recorder that knows the token is served
// beside hundreds of them; what a proven transfer may do stays as it was.

#include <atomic>
#include <cstdio>
#include <future>

#include "e2_wifi_crowd.h"
#include "wifi_fixture.h"

using namespace kestrova;
using namespace kestrova::wifi_test;
using namespace std::chrono_literals;
using e2wifi::Stranger;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double resident_mib() {
    const std::string status = test::read_file("/proc/self/status");
    const auto at = status.find("VmRSS:");
    return at == std::string::npos ? 0 : std::strtod(status.c_str() + at + 6, nullptr) / 1024.0;
}

// Sends `piece` every `every` until the connection refuses it (closed by the receiver);
// the time that took, or absent when it was still open after `limit`.
std::optional<double> time_until_closed(e2wifi::Connection& connection, std::string_view piece,
                                        std::chrono::milliseconds every, std::chrono::seconds limit) {
    const auto since = Clock::now();
    while (Clock::now() - since < limit) {
        try {
            connection.send(piece);
        } catch (const std::system_error&) {
            return seconds_since(since);
        }
        std::this_thread::sleep_for(every);
    }
    return std::nullopt;
}

}  // namespace

class WifiStrangers : public WifiTest {
protected:
    void SetUp() override {
        // Each stranger costs this process two descriptors: its own end and the receiver's.
        ASSERT_TRUE(e2wifi::raise_open_file_limit(4 * 500 + 256)) << "the open-file limit is too low for this test";
    }
    std::string check_missing() { return check_head("id.txt", "7", std::string(64, 'a')); }
};

TEST_F(WifiStrangers, AValidRequestIsServedWhileStrangersHoldMoreThanEverySlot) {
    for (const Stranger kind : e2wifi::STRANGERS) {
        SCOPED_TRACE(e2wifi::stranger_name(kind));
        start({.max_connections = 4});
        e2wifi::Crowd crowd(at, {.count = 12, .kinds = {kind}});
        ASSERT_EQ(crowd.failed_connects(), 0);
        e2wifi::Connection valid(at, 5000);
        const auto since = Clock::now();
        valid.send(check_missing());
        EXPECT_EQ(valid.reply(), "FILE_MISSING");
        EXPECT_LT(seconds_since(since), 5.0);
        crowd.close();
        receiver.reset();
    }
}

TEST_F(WifiStrangers, HundredsOfStrangersCannotStopARecording) {
    // A 64 MiB recording as the recorder holds it.
    const fs::path source = write_native(recorder);
    test::write_file(source / "Camera0" / "video.mp4", test::pattern_bytes(48 << 20, 5));
    test::write_file(source / "Camera1" / "video.mp4", test::pattern_bytes(16 << 20, 6));
    // Strangers may hold their heads open for longer than any machine here takes for the transfer.
    const int threads_before = e2wifi::receiver_threads();  // of earlier receivers of this process, if any
    start({.head_timeout = 30s});
    const double resident_before = resident_mib();
    const auto crowd_since = Clock::now();
    e2wifi::Crowd crowd(at, 500);
    ASSERT_EQ(crowd.failed_connects(), 0);
    // The wrong tokens are refused and closed; the other 375 are held, and none has a thread.
    ASSERT_TRUE(eventually([&] { return crowd.still_open(Stranger::wrong_token) == 0; }));
    EXPECT_EQ(crowd.still_open(), 375);
    EXPECT_EQ(e2wifi::receiver_threads() - threads_before, 1);
    const double resident_with_crowd = resident_mib();
    EXPECT_LT(resident_with_crowd - resident_before, 32.0);

    std::atomic<bool> sending{true};
    std::atomic<int> most_threads{0};
    std::thread sampler([&] {
        while (sending) {
            most_threads = std::max(most_threads.load(), e2wifi::receiver_threads());
            std::this_thread::sleep_for(10ms);
        }
    });
    const auto since = Clock::now();
    EXPECT_EQ(e2wifi::check_file(at, NAME, "id.txt", source / "id.txt"), "FILE_MISSING");
    const double first_reply = seconds_since(since);
    const auto reply = e2wifi::send_recording(at, source);
    const double whole = seconds_since(since);
    sending = false;
    sampler.join();

    EXPECT_EQ(reply, "PC_RECORDING_VERIFIED " + e2wifi::manifest_of(source));
    EXPECT_LT(first_reply, 5.0);
    EXPECT_LE(most_threads - threads_before, 1 + e2::MAX_CONNECTIONS);
    // The strangers were held all along (no head of theirs was due yet).
    if (seconds_since(crowd_since) < 25) {
        EXPECT_EQ(crowd.still_open(), 375);
    }
    const fs::path published = output / identity_of(source).unit_id;
    EXPECT_EQ(test::read_file(published / "Camera0" / "video.mp4"), test::read_file(source / "Camera0" / "video.mp4"));
    std::printf("500 strangers held: first reply after %.1f ms, 64 MiB recording in %.2f s; receiver threads at "
                "most %d; resident memory %.1f MiB before the strangers, %.1f MiB with them\n",
                first_reply * 1000, whole, most_threads.load(), resident_before, resident_with_crowd);
}

TEST_F(WifiStrangers, TheHeadHasADeadlineAndAProvenTransferHasNone) {
    start({.connection_timeout = 2s});
    const std::string body = test::pattern_bytes(64 * 1024, 8);
    const std::string head =
        e2wifi::file_head(e2wifi::FILE_TYPE, TOKEN, NAME, "id.txt", std::to_string(body.size()), crypto::sha256_hex(body));

    // A head that comes a byte every 200 ms, each well within the time-out, is refused once
    // its time is up: token or not, a peer that has not proven it holds its place briefly.
    e2wifi::Connection slow(at, 10000);
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        for (char c : head) {
            if (stop) break;
            try {
                slow.send(std::string(1, c));
            } catch (const std::system_error&) {
                break;
            }
            std::this_thread::sleep_for(200ms);
        }
    });
    const auto since = Clock::now();
    EXPECT_EQ(slow.reply(), REJECTED);
    EXPECT_LT(seconds_since(since), 4.0);
    stop = true;
    trickle.join();

    // A proven transfer whose body comes in pieces 600 ms apart goes on past that time.
    e2wifi::Connection transfer(at, 10000);
    transfer.send(head);
    for (std::size_t at_byte = 0; at_byte < body.size(); at_byte += body.size() / 8) {
        std::this_thread::sleep_for(600ms);
        transfer.send(std::string_view(body).substr(at_byte, body.size() / 8));
    }
    EXPECT_EQ(transfer.reply(), "PC_FILE_VERIFIED " + crypto::sha256_hex(body));
    EXPECT_EQ(test::read_file(staging / NAME / "id.txt"), body);
}

TEST_F(WifiStrangers, ARefusedStrangerIsClosedSoonWhateverItSends) {
    start({.refused_drain = 300ms});
    e2wifi::Connection wrong(at, 5000);
    std::string token = TOKEN;
    token[0] = token[0] == '0' ? '1' : '0';
    wrong.send(e2wifi::file_head(e2wifi::CHECK_FILE_TYPE, token, NAME, "id.txt", "7", std::string(64, 'a')));
    EXPECT_EQ(wrong.reply(), REJECTED);
    EXPECT_TRUE(wrong.closed_by_server());
    // What it sends on is dropped for a moment only, then the connection is gone.
    const auto closed = time_until_closed(wrong, std::string(100, 'x'), 50ms, 10s);
    ASSERT_TRUE(closed) << "still open after 10 s";
    EXPECT_LT(*closed, 3.0);
}

TEST_F(WifiStrangers, TheDrainAfterAReplyIsBoundedInTime) {
    start({.connection_timeout = 1s});
    // A proven peer refused (no native path) may send what it announced and 64 KiB more, each
    // piece within the time-out; after the time-out (and a second per unread MiB) it is closed.
    e2wifi::Connection refused(at, 10000);
    refused.send(e2wifi::file_head(e2wifi::FILE_TYPE, TOKEN, NAME, "metadata.json", "100", std::string(64, 'a')));
    EXPECT_EQ(refused.reply(), REJECTED);
    const auto closed = time_until_closed(refused, std::string(100, 'x'), 100ms, 20s);
    ASSERT_TRUE(closed) << "still open after 20 s";
    EXPECT_LT(*closed, 5.0);
}

TEST_F(WifiStrangers, AFloodFromOneAddressCannotPushOutAnother) {
    start({.max_unproven = 8});
    // The recorder has begun its request from 127.0.0.1 ...
    e2wifi::Connection recorder_connection(at, 5000);
    recorder_connection.send(std::string(e2wifi::CHECK_FILE_TYPE) + "\n");
    std::this_thread::sleep_for(200ms);
    // ... when 40 strangers from 127.0.0.2 arrive: the receiver holds 8, their oldest make room.
    e2wifi::Crowd crowd(at, {.count = 40, .kinds = {Stranger::silent}, .from = "127.0.0.2"});
    ASSERT_EQ(crowd.failed_connects(), 0);
    EXPECT_TRUE(eventually([&] { return crowd.still_open() == 7; })) << crowd.still_open();
    EXPECT_EQ(crowd.closed_by_receiver(), 33);
    recorder_connection.send(check_missing().substr(e2wifi::CHECK_FILE_TYPE.size() + 1));
    EXPECT_EQ(recorder_connection.reply(), "FILE_MISSING");
}
