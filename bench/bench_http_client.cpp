// Sends a recording-sized stream as 8 MiB PUT requests through CurlHttpClient to a local
// HTTP server, as the Drive uploader does, and compares with one `curl -T` of the same
// bytes (anchor: the curl tool). Prints the speeds, their ratio and the peak memory.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <httplib.h>
#include <sys/resource.h>
#include <unistd.h>

#include "bench_support.h"
#include "http_client.h"
#include "platform.h"

using kestrova::bench::Clock;
using kestrova::bench::peak_rss_kib;
using kestrova::bench::seconds_since;

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
    constexpr std::size_t CHUNK = 8 << 20;
    const fs::path file = fs::temp_directory_path() / ("kestrova-bench-http-" + std::to_string(::getpid()) + ".bin");
    {
        auto out = kestrova::platform::File::create_exclusive_private(file);
        std::string block(CHUNK, '\0');
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
        for (std::uint64_t written = 0; written < mib; written += 8) out.write_all(block);
    }

    httplib::Server server;
    server.set_tcp_nodelay(true);
    server.set_payload_max_length(std::size_t(4) << 30);
    server.set_keep_alive_max_count(100000);  // one connection, one server thread: its memory stays flat
    std::uint64_t received = 0;
    server.Put("/upload", [&](const httplib::Request& request, httplib::Response& response) {
        received += request.body.size();
        response.status = 308;
        response.set_header("Range", "bytes=0-" + std::to_string(received - 1));
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread listener([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/upload";

    long rss_before = 0;
    {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        rss_before = usage.ru_maxrss;
    }
    long rss_client = 0;
    kestrova::http::CurlHttpClient client;
    double best_ours = 1e9, best_curl = 1e9;
    for (int round = 0; round < 2; ++round) {
        received = 0;
        auto start = Clock::now();
        auto in = kestrova::platform::File::open_read(file);
        const std::uint64_t total = mib << 20;
        for (std::uint64_t offset = 0; offset < total; offset += CHUNK) {
            kestrova::http::Request request;
            request.method = "PUT";
            request.url = url;
            request.body.resize(CHUNK);
            request.body.resize(in.read_full(request.body.data(), CHUNK));
            request.headers = {{"Content-Range", "bytes " + std::to_string(offset) + "-" +
                                                     std::to_string(offset + request.body.size() - 1) + "/" +
                                                     std::to_string(total)}};
            auto response = client.send(request);
            if (response.status != 308 || !response.header("Range")) return 1;
        }
        best_ours = std::min(best_ours, seconds_since(start));
        if (round == 0) {
            // Before the anchor runs: its single request makes the server hold the whole stream.
            rusage usage{};
            getrusage(RUSAGE_SELF, &usage);
            rss_client = usage.ru_maxrss;
        }

        received = 0;
        start = Clock::now();
        std::string command = "curl -s -o /dev/null -T '" + file.string() + "' '" + url + "'";
        if (std::system(command.c_str()) != 0) {
            std::fprintf(stderr, "curl failed\n");
            return 1;
        }
        best_curl = std::min(best_curl, seconds_since(start));
    }
    server.stop();
    listener.join();
    fs::remove(file);
    const double size_mib = static_cast<double>(mib);
    std::printf("stream: %llu MiB in 8 MiB PUT requests\n", static_cast<unsigned long long>(mib));
    std::printf("CurlHttpClient:   %8.1f MiB/s\n", size_mib / best_ours);
    std::printf("curl -T (anchor): %8.1f MiB/s (one request)\n", size_mib / best_curl);
    std::printf("ratio client/curl: %.3f\n", best_curl / best_ours);
    std::printf("peak RSS while the client sends: %.1f MiB (before %.1f MiB; the local server holds one chunk too)\n",
                rss_client / 1024.0, rss_before / 1024.0);
    return 0;
}
