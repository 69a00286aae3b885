// Sends a recording-sized stream as 8 MiB PUT requests through CurlHttpClient to a local
// HTTP server, as the Drive uploader does (each body read from the file while it is sent),
// and compares with the curl tool sending the same PUTs, one `--next` per chunk, over one
// connection (anchor). The server streams every body away and answers 308 with a Range, for
// both sides alike. Prints the speeds, their ratio and the peak memory.
//
//   bench_http_client [MiB] [rounds]     (default 512 MiB, 3 rounds)

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <unistd.h>

#include "bench_support.h"
#include "platform/platform.h"
#include "service/http_client.h"

using namespace kestrova::bench;

namespace fs = std::filesystem;

namespace {

// The size of each request body, of each block written and of the server's payload limit. The
// multiple-of-8 check and the shift by 23 below rest on the same 8 MiB.
constexpr std::size_t CHUNK = 8 << 20;

// The last position is inclusive, hence the minus one: the second chunk of a 16 MiB stream gives
// "bytes 8388608-16777215/16777216". The count must be above zero.
std::string content_range(std::uint64_t offset, std::uint64_t count, std::uint64_t total) {
    return "bytes " + std::to_string(offset) + "-" + std::to_string(offset + count - 1) + "/" + std::to_string(total);
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    // Whole chunks only, so every request can announce CHUNK bytes with no shorter last one. Text
    // that is not a number parses as 0 and ends here too.
    if (mib < 8 || mib % 8) die("size must be a multiple of 8 MiB");
    const std::uint64_t total = mib << 20;
    // The process id keeps two runs at the same time out of each other's directory.
    const fs::path root = fs::temp_directory_path() / ("kestrova-bench-http-" + std::to_string(::getpid()));
    fs::create_directories(root);
    const RemovedAtEnd cleanup{root};
    // The stream as one file for the client and cut into its chunks for curl.
    const fs::path file = root / "stream.bin";
    std::vector<fs::path> chunks;
    {
        auto out = kestrova::platform::File::create_exclusive_private(file);
        std::string block(CHUNK, '\0');
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
        for (std::uint64_t written = 0; written < total; written += CHUNK) {
            // 8 MiB is 2^23 bytes, so the shift gives the chunk's index (16777216 becomes 2) and
            // neighbouring chunks differ in their first byte.
            block[0] = static_cast<char>(written >> 23);
            out.write_all(block);
            chunks.push_back(root / ("chunk-" + std::to_string(chunks.size())));
            kestrova::platform::File::create_exclusive_private(chunks.back()).write_all(block);
        }
    }

    httplib::Server server;
    // Sends the short replies at once instead of letting them wait to be merged with later data.
    server.set_tcp_nodelay(true);
    server.set_payload_max_length(CHUNK);
    server.set_keep_alive_max_count(100000);  // one connection for the whole stream
    // Atomic because the server's threads add to it while main resets and checks it.
    std::atomic<std::uint64_t> received{0};
    server.Put("/upload", [&](const httplib::Request&, httplib::Response& response, const httplib::ContentReader& reader) {
        // Takes the body piece by piece, so the server never holds a whole chunk; returning true
        // asks for the next piece.
        reader([&](const char*, std::size_t size) {
            received += size;
            return true;
        });
        response.status = 308;
        // Covers everything since the last reset, not just this request: after the second chunk it
        // says bytes=0-16777215.
        response.set_header("Range", "bytes=0-" + std::to_string(received - 1));
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    // Listening blocks until stop(), so it needs a thread of its own; the port is already bound
    // and known by then.
    std::thread listener([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/upload";

    std::vector<std::string> curl = {"curl"};
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        if (i) curl.push_back("--next");
        // The options are repeated for each chunk because --next starts a fresh set. The empty
        // "Expect:" drops that header, so curl doesn't pause for a 100 Continue, and -T makes the
        // request a PUT.
        curl.insert(curl.end(), {"-s", "-o", "/dev/null", "-H", "Expect:", "-H",
                                 "Content-Range: " + content_range(i * CHUNK, CHUNK, total), "-T", chunks[i].string(), url});
    }

    const double rss_before = peak_rss_kib() / 1024.0;
    double rss_client = 0;
    kestrova::http::CurlHttpClient client;
    double best_ours = 1e9, best_curl = 1e9;
    for (int round = 0; round < rounds; ++round) {
        for (int turn = 0; turn < 2; ++turn) {
            // Reset before each turn, or the Range replies and the total check below would include
            // the other side's bytes.
            received = 0;
            // Swaps the order each round: the client goes first in round 0, curl in round 1.
            if ((turn + round) % 2 == 0) {
                const auto start = Clock::now();
                auto in = kestrova::platform::File::open_read(file);
                for (std::uint64_t offset = 0; offset < total; offset += CHUNK) {
                    kestrova::http::Request request;
                    request.method = "PUT";
                    request.url = url;
                    request.headers = {{"Content-Range", content_range(offset, CHUNK, total)}};
                    request.body_size = CHUNK;
                    // `at` counts within this body and `offset` within the file: chunk 1 at 65536
                    // reads from 8454144. Seeking on every call keeps the bytes right even if a
                    // position is asked for again.
                    request.body_source = [&in, offset](char* buffer, std::size_t want, std::uint64_t at) {
                        in.seek(offset + at);
                        return in.read_full(buffer, want);
                    };
                    const auto response = client.send(request);
                    if (response.status != 308 || !response.header("Range")) die("unexpected answer");
                }
                best_ours = std::min(best_ours, seconds_since(start));
                rss_client = std::max(rss_client, peak_rss_kib() / 1024.0);
            } else {
                const auto start = Clock::now();
                run_or_die(curl);
                best_curl = std::min(best_curl, seconds_since(start));
            }
            // Checked after either side's turn, so a time for a stream cut short never reaches the
            // results.
            if (received != total) die("the server did not receive the whole stream");
        }
    }
    // Makes the listening call return; without it the join would wait forever.
    server.stop();
    listener.join();
    const double size = static_cast<double>(mib);
    std::printf("stream: %llu MiB in %zu PUT requests of 8 MiB, one connection; best of %d rounds\n",
                static_cast<unsigned long long>(mib), chunks.size(), rounds);
    std::printf("CurlHttpClient: %8.1f MiB/s\n", size / best_ours);
    std::printf("curl (anchor):  %8.1f MiB/s\n", size / best_curl);
    // Times are divided the other way round to give a ratio of speeds: curl at 2.0 s and the
    // client at 2.5 s give 0.8.
    std::printf("ratio client/curl: %.3f (goal >= 0.95)\n", best_curl / best_ours);
    std::printf("peak RSS of this process, server included: %.1f MiB (before %.1f MiB)\n", rss_client, rss_before);
    summary("HTTP client, " + std::to_string(chunks.size()) + " x 8 MiB PUTs", "CurlHttpClient " + rate_text(size / best_ours),
            "curl " + rate_text(size / best_curl), best_curl / best_ours, Goal::at_least(0.95));
    return 0;
}
