// Uploads a recording with one large video file through DriveUploader to the stand-in Drive
// endpoint (fake-kestrova in its own process, over TLS), and compares with the anchor: the
// curl tool PUTting the same files, the video in the same 8 MiB chunks, to sessions of the
// same endpoint in one run over one connection. Both timers start before the first request
// to Drive and both sides send all four files:
//   - sending phase: from the uploader's first Drive request (a status query) to the answer
//     of its last one, status queries included;
//   - whole upload_recording: from the call to its return (both hashings, the preparation,
//     the service's verification).
// Beside them: openssl dgst -sha256 of the same video, cached, and the limit it sets for the
// whole upload on this machine (curl / (sending + two such hashings)).
// The stand-in keeps what it receives in memory (/dev/shm) when there is room, and says so;
// otherwise on disk, and says that too.
//
// bench_drive_upload [MiB] [rounds]   (default 1024, 3)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/crypto.h"
#include "bench_support.h"
#include "platform/platform.h"
#include "service/account.h"
#include "service/drive.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace kestrova;
using bench::Clock;
using bench::die;
using bench::seconds_since;
using bench::spawn;
using bench::wait_exit;

namespace {

constexpr const char* SITE = "site_bench";
constexpr std::uint64_t MIB = 1 << 20;

// The stand-in service and Drive endpoint in a process of their own.
struct Service {
    pid_t pid = -1;
    std::string origin, drive_host, ca_file, state_dir;

    explicit Service(const fs::path& state) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) die("pipe");
        pid = spawn({FAKE_KESTROVA, "--phone", "09055556666", "--auto-redirect", "--site", std::string(SITE) + "=Bench",
                     "--state-dir", state.string()},
                    {.errors = "/dev/null", .output_fd = fds[1]});
        close(fds[1]);
        std::string text;
        char buffer[1024];
        while (std::count(text.begin(), text.end(), '\n') < 4) {
            ssize_t got = read(fds[0], buffer, sizeof buffer);
            if (got <= 0) die("fake-kestrova did not start");
            text.append(buffer, static_cast<std::size_t>(got));
        }
        close(fds[0]);
        std::map<std::string, std::string> values;
        std::size_t start = 0;
        for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
            std::string line = text.substr(start, nl - start);
            auto eq = line.find('=');
            if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
        }
        origin = values["origin"];
        drive_host = values["drive_host"];
        ca_file = values["ca_file"];
        state_dir = values["state_dir"];
    }
    ~Service() {
        kill(pid, SIGTERM);
        wait_exit(pid);
    }
};

double status_mib(const char* key) { return bench::status_mib("self", key).value_or(0); }
double peak_mib() { return status_mib("VmHWM:"); }
// MemAvailable in bytes.
std::uint64_t available_memory() {
    std::ifstream meminfo("/proc/meminfo");
    std::string line;
    while (std::getline(meminfo, line))
        if (line.starts_with("MemAvailable:")) return std::strtoull(line.c_str() + 13, nullptr, 10) * 1024;
    return 0;
}

// Starts a new high-water mark of this process's memory at its present size.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The uploader's HTTPS client, noting when its first Drive request starts and its last one ends.
class TimedClient final : public http::HttpClient {
public:
    explicit TimedClient(std::shared_ptr<http::HttpClient> inner) : inner_(std::move(inner)) {}
    http::Response send(const http::Request& request) override {
        if (!first_) first_ = Clock::now();
        struct Last {
            std::optional<Clock::time_point>& last;
            ~Last() { last = Clock::now(); }
        } last{last_};
        return inner_->send(request);
    }
    void close() override { inner_->close(); }
    double seconds() const { return first_ && last_ ? std::chrono::duration<double>(*last_ - *first_).count() : 0; }

private:
    std::shared_ptr<http::HttpClient> inner_;
    std::optional<Clock::time_point> first_, last_;
};

void write_pattern(const fs::path& path, std::uint64_t bytes) {
    auto out = platform::File::create_exclusive_private(path);
    std::string block(8 * MIB, '\0');
    std::uint32_t x = 12345;
    for (char& c : block) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    for (std::uint64_t written = 0; written < bytes; written += block.size())
        out.write_all(block.data(), std::min<std::uint64_t>(block.size(), bytes - written));
}

struct Recording {
    fs::path folder;
    std::string unit_id;
    FileManifest manifest;
};

// A recording folder whose video is a hard link to `video` (no second copy on disk).
Recording make_recording(const fs::path& library, const fs::path& video, const std::string& video_sha256,
                         int n) {
    Recording r;
    char created[40];
    std::snprintf(created, sizeof created, "2026-09-10T18:%02d:00.000Z", n % 60);
    r.unit_id = create_unit_id(SITE, Json(created));
    r.folder = library / r.unit_id;
    fs::create_directories(r.folder);
    fs::create_hard_link(video, r.folder / "rgb.mp4");
    Json metadata = {{"schema", "kestrova.orvane.raw.v1"}, {"unit_id", r.unit_id}, {"site_id", SITE},
                     {"created_at", created},              {"files", {"rgb.mp4", "frames.jsonl", "imu.jsonl", "metadata.json"}}};
    const std::map<std::string, std::string> small = {{"frames.jsonl", "{\"frame\":1}\n"},
                                                      {"imu.jsonl", "{\"imu\":1}\n"},
                                                      {"metadata.json", json_text::pretty(metadata)}};
    for (const auto& [name, bytes] : small) {
        std::ofstream(r.folder / name, std::ios::binary) << bytes;
        r.manifest[name] = FileRecord{bytes.size(), crypto::sha256_hex(bytes)};
    }
    r.manifest["rgb.mp4"] = FileRecord{fs::file_size(video), video_sha256};
    return r;
}

std::string approve(const KestrovaGateway& gateway, const Recording& r) {
    const std::string digest = unit_files_sha256(r.unit_id, r.manifest);
    Json created = gateway.create_approval(r.unit_id, digest, r.manifest);
    Json done = gateway.complete_approval(created.at("approvalId").get<std::string>());
    return done.at("approvalEventId").get<std::string>();
}

struct OurRun {
    double whole = 0;  // upload_recording from call to return (two hashings included)
    double send = 0;   // first Drive request to the answer of the last one
    double peak = 0;   // MiB
    double start_rss = 0;
};

OurRun upload(const SiteProfile& profile, const fs::path& journals, const KestrovaGateway& gateway,
              const DriveSettings& settings, const Recording& r, const std::string& event) {
    http::ClientOptions options;
    options.ca_bundle = settings.ca_bundle;
    auto client = std::make_shared<TimedClient>(std::make_shared<http::CurlHttpClient>(options));
    DriveUploader uploader(profile, journals, gateway, client, CHUNK_SIZE, settings);
    ::sync();
    reset_peak();
    const double start_rss = status_mib("VmRSS:");
    const auto start = Clock::now();
    uploader.upload_recording(r.folder, event);
    const double whole = seconds_since(start);
    const double peak = peak_mib();
    uploader.close();
    return OurRun{whole, client->seconds(), peak, start_rss};
}

// What curl sends: each file of the recording as one or more chunk files, to its session.
struct CurlFile {
    std::string url;
    std::vector<fs::path> chunks;
};

// curl PUTs every chunk to its session, one --next per chunk, in one process and over one
// connection, the video's chunks first as the uploader sends them.
double curl_upload(const std::vector<CurlFile>& files, const std::string& ca_file) {
    std::vector<std::string> args = {"/usr/bin/curl"};
    for (const CurlFile& file : files) {
        std::uint64_t total = 0;
        for (const fs::path& chunk : file.chunks) total += fs::file_size(chunk);
        std::uint64_t offset = 0;
        for (const fs::path& chunk : file.chunks) {
            const std::uint64_t size = fs::file_size(chunk);
            if (args.size() > 1) args.push_back("--next");
            args.insert(args.end(), {"-s", "-o", "/dev/null", "-H", "Expect:", "--cacert", ca_file, "-T", chunk.string(),
                                     "-H", "Content-Range: bytes " + std::to_string(offset) + "-" +
                                               std::to_string(offset + size - 1) + "/" + std::to_string(total),
                                     file.url});
            offset += size;
        }
    }
    const auto start = Clock::now();
    if (wait_exit(spawn(args)) != 0) die("curl failed");
    return seconds_since(start);
}

// Drops what the stand-in's Drive has kept of earlier rounds, so that its storage needs room
// for one upload at a time. Nothing reads those bytes back in this benchmark.
void drop_drive_contents(const fs::path& state_dir) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(state_dir / "drive" / "files", ec)) fs::remove(entry.path(), ec);
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    if (mib < 8 || mib % 8) die("size must be a multiple of 8 MiB");
    const fs::path root = fs::temp_directory_path() / ("kestrova-bench-drive-" + std::to_string(getpid()));
    fs::create_directories(root / "library");
    const bench::RemovedAtEnd cleanup{root};

    const std::uint64_t total = mib * MIB;
    const std::uint64_t small_total = 64 * MIB;
    write_pattern(root / "video.bin", total);
    write_pattern(root / "small.bin", small_total);
    const std::string video_sha = checksum(root / "video.bin");
    const std::string small_sha = checksum(root / "small.bin");
    // The anchor's chunks, cut beforehand so that curl reads plain files.
    std::vector<fs::path> chunk_files;
    {
        auto in = platform::File::open_read(root / "video.bin");
        std::string block(CHUNK_SIZE, '\0');
        for (std::uint64_t offset = 0; offset < total; offset += CHUNK_SIZE) {
            const std::size_t got = in.read_full(block.data(), block.size());
            chunk_files.push_back(root / ("chunk-" + std::to_string(chunk_files.size())));
            auto out = platform::File::create_exclusive_private(chunk_files.back());
            out.write_all(block.data(), got);
        }
    }

    // The stand-in keeps what it receives in memory when there is room, so that neither side
    // meets the disk's write-back of the other's run; where it keeps it is always said.
    fs::path service_state = root / "service";
    std::string storage = "disk (" + service_state.string() + ")";
    const std::uint64_t needed = 2 * total + small_total + 512 * MIB;
    const std::uint64_t shm_free = fs::is_directory("/dev/shm") ? platform::free_space("/dev/shm") : 0;
    if (shm_free > needed && available_memory() > 2 * needed) {
        service_state = fs::path("/dev/shm") / ("kestrova-bench-drive-" + std::to_string(getpid()));
        storage = "memory (" + service_state.string() + ")";
    } else {
        char why[160];
        std::snprintf(why, sizeof why, "; /dev/shm has %.1f GiB free and %.1f GiB of memory is available, %.1f GiB and twice that needed",
                      shm_free / 1073741824.0, available_memory() / 1073741824.0, needed / 1073741824.0);
        storage += why;
        std::fprintf(stderr, "bench_drive_upload: the stand-in keeps what it receives on disk%s\n", why);
    }
    const bench::RemovedAtEnd cleanup_state{service_state};
    ::sync();
    Service service(service_state);
    KestrovaAccount account(service.origin, nullptr, SessionStore(root / "session.token"));
    std::thread browser;
    const AccountState state = account.login([&](const std::string& url) {
        browser = std::thread([url] {
            // The stand-in's sign-in page redirects at once to the loopback callback.
            http::CurlHttpClient client;
            http::Request page;
            page.url = url;
            http::Response answer = client.send(page);
            http::Request callback;
            callback.url = answer.header("Location").value_or("");
            client.send(callback);
        });
        return true;
    });
    browser.join();
    const KestrovaGateway gateway(account, state.token, SITE);
    const SiteProfile profile{SITE, "Bench", service.origin};
    const DriveSettings settings{service.drive_host, service.ca_file};

    if (service.state_dir != service_state.string()) die("the stand-in keeps its storage elsewhere: " + service.state_dir);

    int n = 0;
    double best_whole = 1e9, best_send = 1e9, best_curl = 1e9, best_hash = 1e9, peak_large = 0, peak_small = 0,
           start_rss = 0;
    {
        const Recording r = make_recording(root / "library", root / "small.bin", small_sha, n++);
        const OurRun small = upload(profile, root / "uploads", gateway, settings, r, approve(gateway, r));
        peak_small = small.peak;
        start_rss = small.start_rss;
    }
    // Rounds alternate which side goes first; every timed run starts with nothing waiting to
    // be written back, so that neither pays for the other's writes.
    for (int round = 0; round < rounds; ++round) {
        for (int side = 0; side < 2; ++side) {
            drop_drive_contents(service_state);
            const Recording r = make_recording(root / "library", root / "video.bin", video_sha, n++);
            const std::string event = approve(gateway, r);
            if ((side + round) % 2 == 0) {
                const OurRun ours = upload(profile, root / "uploads", gateway, settings, r, event);
                best_whole = std::min(best_whole, ours.whole);
                best_send = std::min(best_send, ours.send);
                peak_large = std::max(peak_large, ours.peak);
            } else {
                const std::string digest = unit_files_sha256(r.unit_id, r.manifest);
                const Json prepared = gateway.prepare_upload(r.unit_id, digest, r.manifest, event);
                std::map<std::string, std::string> urls;
                for (const Json& row : prepared.at("files"))
                    urls[row.at("path").get<std::string>()] = row.at("uploadUrl").get<std::string>();
                // In the order of the metadata's file list, as the uploader sends them.
                std::vector<CurlFile> files = {{urls.at("rgb.mp4"), chunk_files}};
                for (const char* name : {"frames.jsonl", "imu.jsonl", "metadata.json"})
                    files.push_back({urls.at(name), {r.folder / name}});
                ::sync();
                best_curl = std::min(best_curl, curl_upload(files, service.ca_file));
                const Json verified = gateway.verify_upload(prepared.at("attemptId").get<std::string>());
                if (verified.value("unitId", "") != r.unit_id) die("the stand-in did not verify curl's upload");
            }
        }
        // What one of the uploader's two required hashings costs at the least on this machine:
        // openssl over the same video, cached.
        const auto start = bench::Clock::now();
        bench::run_or_die({"openssl", "dgst", "-sha256", (root / "video.bin").string()}, {.output = "/dev/null"});
        best_hash = std::min(best_hash, bench::seconds_since(start));
    }
    account.close();

    const double size = static_cast<double>(mib);
    std::printf("recording: %llu MiB video + 3 small files, 8 MiB chunks, TLS to the stand-in Drive endpoint; best of %d\n",
                static_cast<unsigned long long>(mib), rounds);
    std::printf("stand-in storage: %s\n", storage.c_str());
    std::printf("DriveUploader, sending:        %8.1f MiB/s (%.2f s; first Drive request to the last answer)\n",
                size / best_send, best_send);
    std::printf("DriveUploader, whole upload:   %8.1f MiB/s (%.2f s; hashing twice, preparation, verification)\n",
                size / best_whole, best_whole);
    std::printf("curl, the same %zu chunks and 3 small files in one run (anchor): %8.1f MiB/s (%.2f s)\n",
                chunk_files.size(), size / best_curl, best_curl);
    std::printf("ratio sending/curl: %.3f (goal >= 0.95)\n", best_curl / best_send);
    // The whole upload hashes the recording before its preparation and again after its last
    // byte, so it cannot beat sending and two hashings one after the other.
    const double limit = best_curl / (best_send + 2 * best_hash);
    std::printf("openssl dgst -sha256 of the cached video: %.2f s; limit of the whole upload here, curl / (sending + "
                "two such hashings): %.3f\n",
                best_hash, limit);
    std::printf("ratio whole upload/curl: %.3f, limit %.3f, ratio to the limit %.3f (goal >= 0.95)\n",
                best_curl / best_whole, limit, best_curl / best_whole / limit);
    std::printf("whole upload beyond sending + two hashings: %.2f s\n", best_whole - best_send - 2 * best_hash);
    std::printf("peak memory during the upload: %.1f MiB for 64 MiB, %.1f MiB for %llu MiB (%.1f MiB before it)\n",
                peak_small, peak_large, static_cast<unsigned long long>(mib), start_rss);
    const std::string anchor = "curl " + bench::seconds_text(best_curl) + (storage.starts_with("disk") ? ", stand-in on disk" : "");
    bench::summary("Drive upload sending vs curl", "DriveUploader " + bench::seconds_text(best_send), anchor,
                   best_curl / best_send, bench::Goal::at_least(0.95));
    bench::summary("whole upload_recording vs curl", "DriveUploader " + bench::seconds_text(best_whole), anchor,
                   best_curl / best_whole, bench::Goal::none());
    bench::summary("whole upload_recording limit, curl / (sending + two hashes)",
                   "sending " + bench::seconds_text(best_send) + " + 2 x openssl dgst " + bench::seconds_text(best_hash),
                   anchor, limit, bench::Goal::none());
    char ratio_text[32], limit_text[32];
    std::snprintf(ratio_text, sizeof ratio_text, "ratio to curl %.3f", best_curl / best_whole);
    std::snprintf(limit_text, sizeof limit_text, "limit %.3f", limit);
    bench::summary("whole upload_recording vs its limit", ratio_text, limit_text, best_curl / best_whole / limit,
                   bench::Goal::at_least(0.95));
    return 0;
}
