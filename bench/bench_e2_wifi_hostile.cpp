// The receive of bench_e2_wifi_receive (one large FILE request over loopback: streamed to
// staging, hashed, flushed, renamed) while 500 strangers hold connections on the receiver's
// port (silent, one byte a second, half a line, a wrong token; each one the receiver closes
// is opened again), against the same receive without them, in the same run and the same
// receiver (ratio: quiet time / hostile time). Before the rounds, a table: the time to a
// valid request's reply while strangers of each kind are held open.
//
//   bench_e2_wifi_hostile [MiB] [rounds] [--table-only]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_e2_wifi.h"
#include "bench_support.h"
#include "e2/wifi/server.h"
#include "e2_wifi_client.h"
#include "e2_wifi_crowd.h"
#include "platform/platform.h"
#include "recording/recording.h"
#include "test_support.h"

using kestrova::bench::Clock;
using kestrova::bench::seconds_since;

namespace fs = std::filesystem;
namespace e2 = kestrova::e2;
namespace e2wifi = kestrova::test::e2wifi;
namespace platform = kestrova::platform;
using namespace std::chrono_literals;

namespace {

using kestrova::bench::WIFI_NAME;
using kestrova::bench::WIFI_TOKEN;
// Sets the size of the large crowds, the open-file limit asked for in main and the starting value
// of least_open. The "500" labels in print_table are plain text and have to be changed along with
// it.
constexpr int STRANGERS = 500;

// Reads the current resident size, not the peak, because main subtracts a value taken before the
// crowd from one taken after. A peak never falls, so it would hide the difference in later rounds.
// Gives 0 when the figure can't be read.
double rss_mib() { return kestrova::bench::status_mib("self", "VmRSS:").value_or(0); }

// A CHECK-FILE answered (any reply line), in seconds; absent when none came within `cap`.
std::optional<double> reply_time(const e2wifi::Endpoint& at, std::chrono::milliseconds cap) {
    // The clock starts before the connect, so time spent waiting to be let in among the strangers
    // counts too.
    const auto start = Clock::now();
    try {
        e2wifi::Connection connection(at, static_cast<int>(cap.count()));
        // The announced size and digest are only filler: the reply's text is never looked at,
        // since any line shows that the receiver got round to this request.
        connection.send(e2wifi::file_head(e2wifi::CHECK_FILE_TYPE, at.token, WIFI_NAME, "id.txt", "7", std::string(64, 'a')));
        if (!connection.reply()) return std::nullopt;
    } catch (const std::system_error&) {
        // A std::system_error from connecting, sending or reading counts as no answer, just like
        // an empty reply, so the caller can record it and carry on.
        return std::nullopt;
    }
    return seconds_since(start);
}

struct Row {
    // Printed as the row's first column; it has to be kept in step with count and kinds by hand.
    const char* what;
    int count;
    // The strangers' kinds handed to Crowd. The last table row leaves this empty for its mix of
    // all four.
    std::vector<e2wifi::Stranger> kinds;
};

void print_table(const fs::path& dir, std::chrono::milliseconds cap) {
    using e2wifi::Stranger;
    // The first two rows differ by a single silent stranger, so a jump between their times points
    // to that one extra connection.
    const Row rows[] = {
        {"31 silent", 31, {Stranger::silent}},
        {"32 silent", 32, {Stranger::silent}},
        {"32 sending 1 byte a second", 32, {Stranger::trickle}},
        {"32 with half a line", 32, {Stranger::half_line}},
        {"32 with a wrong token", 32, {Stranger::wrong_token}},
        {"500 silent", STRANGERS, {Stranger::silent}},
        {"500 sending 1 byte a second", STRANGERS, {Stranger::trickle}},
        {"500 with half a line", STRANGERS, {Stranger::half_line}},
        {"500 with a wrong token", STRANGERS, {Stranger::wrong_token}},
        {"500 of all four kinds", STRANGERS, {}},
    };
    std::printf("| held open, no token ever sent | the valid request (cap %.0f s) | strangers connected |\n",
                cap.count() / 1000.0);
    std::printf("|---|---|---|\n");
    int round = 0;
    for (const Row& row : rows) {
        // Each row gets its own directory (table0, table1, ...) and its own receiver, so nothing
        // left by one crowd affects the next row.
        const fs::path place = dir / ("table" + std::to_string(round++));
        e2::Receiver receiver(place / "library", place / "staging", "local", WIFI_TOKEN, std::nullopt, nullptr, "127.0.0.1", 0);
        receiver.start();
        // The receiver was given port 0, which lets the system choose a free one, so the real port
        // is asked for after start().
        const e2wifi::Endpoint at{"127.0.0.1", receiver.port(), WIFI_TOKEN};
        std::optional<double> answered;
        int connected = 0;
        {
            // The crowd lives only in this block: the request below is timed while it is held, and
            // it is gone before the receiver closes.
            e2wifi::Crowd crowd(at, {.count = row.count, .kinds = row.kinds, .connect_timeout = 3s});
            // Counts the connects that succeeded, not those still open later: with 500 asked for
            // and 12 failed, the row shows 488.
            connected = row.count - crowd.failed_connects();
            std::this_thread::sleep_for(300ms);  // every stranger accepted and read once
            answered = reply_time(at, cap);
        }
        receiver.close();
        char text[64];
        if (answered)
            std::snprintf(text, sizeof text, "answered after %.1f ms", *answered * 1000);
        else
            std::snprintf(text, sizeof text, "not answered within %.0f s", cap.count() / 1000.0);
        std::printf("| %s | %s | %d |\n", row.what, text, connected);
        // A row can take seconds, so it is flushed at once to appear even when the output goes to
        // a pipe.
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t mib = 1024;
    int rounds = 4;
    bool table_only = false;
    std::vector<std::string> numbers;
    // The flag may stand anywhere; what remains is taken in order, so "256 --table-only 2" gives
    // 256 MiB and 2 rounds.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--table-only") == 0) table_only = true;
        else numbers.push_back(argv[i]);
    }
    if (numbers.size() > 0) mib = std::strtoull(numbers[0].c_str(), nullptr, 10);
    if (numbers.size() > 1) rounds = std::atoi(numbers[1].c_str());
    // Each stranger costs this process two descriptors: its own end and the receiver's.
    if (!e2wifi::raise_open_file_limit(4 * STRANGERS + 256)) kestrova::bench::die("the open-file limit is too low");

    kestrova::test::TempDir dir;
    // The cap is also the longest an unanswered row waits for its reply, so it is shorter when the
    // rounds still have to follow.
    print_table(dir.path(), table_only ? 5s : 3s);
    if (table_only) return 0;

    const fs::path source = dir / "video.mp4";
    kestrova::bench::write_wifi_source(source, mib);
    e2::Receiver receiver(dir / "library", dir / "staging", "local", WIFI_TOKEN, std::nullopt, nullptr, "127.0.0.1", 0);
    receiver.start();
    const e2wifi::Endpoint at{"127.0.0.1", receiver.port(), WIFI_TOKEN};
    // Built after the source is written, because the constructor reads its size and digest. The
    // staging directory must be the receiver's own: send() removes the staged copy there after
    // each request.
    const kestrova::bench::WifiFileRequest request(at, source, dir / "staging");
    auto receive = [&] { return request.send(); };

    std::vector<double> quiet_times, hostile_times, first_replies;
    // least_open starts at the full crowd because it is only ever lowered, and closed adds up over
    // all rounds.
    int most_threads = 0, least_open = STRANGERS, closed = 0;
    double crowd_cost = 0;  // resident memory the held strangers add, the most of any round
    for (int round = 0; round < rounds; ++round) {
        // Runs one hostile round. The crowd is local to the lambda, so it is gone before a quiet
        // receive that follows.
        auto hostile = [&] {
            const double before = rss_mib();
            e2wifi::Crowd crowd(at, {.count = STRANGERS, .reconnect = true});
            // Gives the receiver time to take the connections in before their memory is measured.
            std::this_thread::sleep_for(300ms);
            crowd_cost = std::max(crowd_cost, rss_mib() - before);
            std::atomic<bool> done{false};
            // Samples the thread count every 20 ms while the requests run; a thread that lives for
            // less than that can be missed. Only this thread touches most_threads until the join,
            // so it needs no atomic.
            std::thread sampler([&] {
                while (!done) {
                    most_threads = std::max(most_threads, e2wifi::receiver_threads());
                    std::this_thread::sleep_for(20ms);
                }
            });
            const auto first = reply_time(at, 10s);
            // No reply within 10 s is stored as 1e9 seconds, which then wins the maximum below and
            // prints as 1e12 ms instead of passing unnoticed.
            first_replies.push_back(first.value_or(1e9));
            hostile_times.push_back(receive());
            // Has to be set before the join, or the sampler would loop on and the join would never
            // return.
            done = true;
            sampler.join();
            // Read while the crowd still exists and after the transfer, so it shows how many
            // strangers lasted the whole round.
            least_open = std::min(least_open, crowd.still_open());
            closed += crowd.closed_by_receiver();
        };
        // Alternate which goes first, so neither always meets the other's disk writeback.
        if (round % 2 == 0) {
            quiet_times.push_back(receive());
            hostile();
        } else {
            hostile();
            quiet_times.push_back(receive());
        }
    }
    receiver.close();

    std::printf("file: %llu MiB over loopback, %d rounds, %d strangers held open in the hostile ones\n",
                static_cast<unsigned long long>(mib), rounds, STRANGERS);
    for (int round = 0; round < rounds; ++round)
        std::printf("round %d: quiet %6.2f s, hostile %6.2f s (first reply %.1f ms), ratio quiet/hostile %.3f\n",
                    round + 1, quiet_times[round], hostile_times[round], first_replies[round] * 1000,
                    quiet_times[round] / hostile_times[round]);
    // The fastest round of each kind is compared, as the one least disturbed by other load, while
    // the first reply is judged by its slowest round.
    const double best_quiet = *std::min_element(quiet_times.begin(), quiet_times.end());
    const double best_hostile = *std::min_element(hostile_times.begin(), hostile_times.end());
    const double worst_first = *std::max_element(first_replies.begin(), first_replies.end());
    std::printf("receive without strangers: %7.2f s (%.0f MiB/s, anchor)\n", best_quiet, mib / best_quiet);
    std::printf("receive with %d strangers:  %7.2f s (%.0f MiB/s)\n", STRANGERS, best_hostile, mib / best_hostile);
    std::printf("first reply under attack: at most %.1f ms\n", worst_first * 1000);
    std::printf("receiver threads under attack: at most %d (the serving thread and the transfer's)\n", most_threads);
    std::printf("strangers open at the end of a hostile round: at least %d of %d; closed by the receiver: %d in all\n",
                least_open, STRANGERS, closed);
    std::printf("resident memory: %.0f KiB more with the strangers held (both ends of each in this process); "
                "peak of the run %.1f MiB, the sender's 8 MiB pieces included\n",
                crowd_cost * 1024, kestrova::bench::peak_rss_kib() / 1024.0);
    // The two best times may come from different rounds, so this can differ from every ratio
    // printed above. For example, 2.0 s quiet and 2.1 s hostile give 0.952, which meets the goal.
    std::printf("speed ratio quiet/hostile (best rounds): %.3f (goal >= 0.90)\n", best_quiet / best_hostile);
    // The goal is written both here and in the text of the line printed above; change them
    // together.
    kestrova::bench::summary("E2 Wi-Fi receive " + std::to_string(mib) + " MiB, " + std::to_string(STRANGERS) + " strangers",
                             "hostile " + kestrova::bench::seconds_text(best_hostile),
                             "quiet " + kestrova::bench::seconds_text(best_quiet), best_quiet / best_hostile,
                             kestrova::bench::Goal::at_least(0.90));
    return 0;
}
