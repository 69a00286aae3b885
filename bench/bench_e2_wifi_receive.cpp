// Receives one large file over loopback through the Wi-Fi receiver (FILE request: streamed to
// staging in 1 MiB pieces, hashed on the way, flushed to disk, renamed into place) and
// compares it, in the same run, with the bare work (anchor): the same sender, a socket read
// straight into a file in 1 MiB pieces, fsync, then `openssl dgst -sha256` of the copy.
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "bench_e2_wifi.h"
#include "bench_support.h"
#include "e2/wifi/server.h"
#include "e2_wifi_client.h"
#include "platform/platform.h"
#include "recording/recording.h"
#include "test_support.h"

using kestrova::bench::Clock;
using kestrova::bench::peak_rss_kib;
using kestrova::bench::seconds_since;

namespace fs = std::filesystem;
namespace e2 = kestrova::e2;
namespace e2wifi = kestrova::test::e2wifi;
namespace platform = kestrova::platform;

namespace {

using kestrova::bench::WIFI_TIMEOUT_MS;
using kestrova::bench::WIFI_TOKEN;

// The anchor's receiving side: accept, read the announced bytes into a file, fsync, then hash
// the copy with the openssl command. Returns the digest it printed.
std::string bare_receive(platform::TcpListener& listener, const fs::path& target, std::uint64_t size) {
    std::optional<platform::TcpConnection> connection;
    while (!connection) connection = listener.accept(WIFI_TIMEOUT_MS);
    platform::File file = platform::File::create_exclusive_private(target);
    std::vector<char> piece(e2::RECEIVE_CHUNK);
    for (std::uint64_t left = size; left > 0;) {
        std::size_t got = 0;
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
        while (got < want) {
            const std::size_t n = connection->receive_some(piece.data() + got, want - got, WIFI_TIMEOUT_MS);
            if (n == 0) std::exit(2);
            got += n;
        }
        file.write_all(piece.data(), got);
        left -= got;
    }
    file.sync();
    file.close();
    connection->send_all("done\n", WIFI_TIMEOUT_MS);
    const auto result = kestrova::test::run_process({"openssl", "dgst", "-sha256", "-r", target.string()});
    if (result.exit_code != 0) std::exit(3);
    return result.output.substr(0, 64);
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 4;
    kestrova::test::TempDir dir;
    const fs::path source = dir / "video.mp4";
    kestrova::bench::write_wifi_source(source, mib);
    const std::uint64_t size = fs::file_size(source);

    e2::Receiver receiver(dir / "library", dir / "staging", "local", WIFI_TOKEN, std::nullopt, nullptr, "127.0.0.1", 0);
    receiver.start();
    const kestrova::bench::WifiFileRequest request({"127.0.0.1", receiver.port(), WIFI_TOKEN}, source, dir / "staging");
    const std::string& digest = request.digest();
    platform::TcpListener bare_listener("127.0.0.1", 0);
    const e2wifi::Endpoint bare_at{"127.0.0.1", bare_listener.port(), WIFI_TOKEN};
    const fs::path bare_copy = dir / "bare.mp4";

    std::vector<double> receiver_times, bare_times;
    const long rss_before = peak_rss_kib();
    // The recorder knows its digest beforehand; only the transfer is timed on both sides.
    auto through_receiver = [&] { receiver_times.push_back(request.send()); };
    auto bare_copy_and_hash = [&] {
        const auto start = Clock::now();
        auto bare = std::async(std::launch::async, [&] { return bare_receive(bare_listener, bare_copy, size); });
        {
            e2wifi::Connection connection(bare_at, WIFI_TIMEOUT_MS);
            connection.send_file_bytes(source);
            connection.reply();
        }
        const std::string bare_digest = bare.get();
        bare_times.push_back(seconds_since(start));
        if (bare_digest != digest) std::exit(1);
        fs::remove(bare_copy);
    };
    for (int round = 0; round < rounds; ++round) {
        // Alternate which goes first, so neither always meets the other's disk writeback.
        if (round % 2 == 0) {
            through_receiver();
            bare_copy_and_hash();
        } else {
            bare_copy_and_hash();
            through_receiver();
        }
    }

    std::printf("file: %llu MiB over loopback, %d rounds\n", static_cast<unsigned long long>(mib), rounds);
    double best_receiver = 1e9, best_bare = 1e9;
    for (int round = 0; round < rounds; ++round) {
        std::printf("round %d: receiver %6.2f s, bare %6.2f s, ratio bare/receiver %.3f\n", round + 1,
                    receiver_times[round], bare_times[round], bare_times[round] / receiver_times[round]);
        best_receiver = std::min(best_receiver, receiver_times[round]);
        best_bare = std::min(best_bare, bare_times[round]);
    }
    std::printf("receiver FILE request (hash, fsync, rename): %7.2f s (%.0f MiB/s)\n", best_receiver, mib / best_receiver);
    std::printf("bare copy + fsync + openssl dgst -sha256:     %7.2f s (%.0f MiB/s, anchor)\n", best_bare, mib / best_bare);
    std::printf("speed ratio receiver/bare (best rounds): %.3f (goal >= 1.00)\n", best_bare / best_receiver);
    std::printf("peak RSS: %.1f MiB (before the runs %.1f MiB; the sender's 8 MiB pieces included)\n",
                peak_rss_kib() / 1024.0, rss_before / 1024.0);
    receiver.close();
    kestrova::bench::summary("E2 Wi-Fi receive vs copy + fsync + openssl",
                             "receiver " + kestrova::bench::seconds_text(best_receiver) + " (" + kestrova::bench::mib_text(mib) + ")",
                             "copy+fsync+openssl " + kestrova::bench::seconds_text(best_bare), best_bare / best_receiver,
                             kestrova::bench::Goal::at_least(1.00));
    return 0;
}
