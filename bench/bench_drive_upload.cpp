// Uploads a recording with one large video file through DriveUploader to the stand-in Drive
// endpoint (fake-kestrova in its own process, over TLS), and compares with the anchor: the
// curl tool PUTting the same file, in the same 8 MiB chunks, to a session of the same
// endpoint in one run over one connection. Prints both speeds, their ratio and the
// uploader's peak memory for a small and for the large recording.
//
// bench_drive_upload [MiB]   (default 1024)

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

#include "account.h"
#include "base/crypto.h"
#include "bench_support.h"
#include "drive.h"
#include "platform.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace kestrova;
using bench::Clock;
using bench::seconds_since;

namespace {

constexpr const char* SITE = "site_bench";
constexpr std::uint64_t MIB = 1 << 20;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "bench_drive_upload: %s\n", what.c_str());
    std::exit(1);
}

pid_t spawn(const std::vector<std::string>& args, int out_fd, bool quiet = false) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    if (quiet) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) die("cannot start " + args[0]);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

int wait_exit(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The stand-in service and Drive endpoint in a process of their own.
struct Service {
    pid_t pid = -1;
    std::string origin, drive_host, ca_file;

    explicit Service(const fs::path& state) {
        int fds[2];
        if (pipe(fds) != 0) die("pipe");
        pid = spawn({FAKE_KESTROVA, "--phone", "09055556666", "--auto-redirect", "--site", std::string(SITE) + "=Bench",
                     "--state-dir", state.string()},
                    fds[1], true);
        close(fds[1]);
        std::string text;
        char buffer[1024];
        while (std::count(text.begin(), text.end(), '\n') < 3) {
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
    }
    ~Service() {
        kill(pid, SIGTERM);
        wait_exit(pid);
    }
};

// A memory figure of this process from /proc/self/status in MiB ("VmHWM:" peak, "VmRSS:" now);
// reset_peak() starts a new high-water mark at the present size.
double status_mib(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with(key)) return std::strtod(line.c_str() + std::strlen(key), nullptr) / 1024.0;
    return 0;
}
double peak_mib() { return status_mib("VmHWM:"); }
// MemAvailable in bytes.
std::uint64_t available_memory() {
    std::ifstream meminfo("/proc/meminfo");
    std::string line;
    while (std::getline(meminfo, line))
        if (line.starts_with("MemAvailable:")) return std::strtoull(line.c_str() + 13, nullptr, 10) * 1024;
    return 0;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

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
    double send = 0;   // first chunk to the last byte confirmed
    double peak = 0;   // MiB
    double start_rss = 0;
};

OurRun upload(DriveUploader& uploader, const Recording& r, const std::string& event) {
    reset_peak();
    const double start_rss = status_mib("VmRSS:");
    std::optional<Clock::time_point> send_start;
    double send = 0;
    const auto start = Clock::now();
    uploader.upload_recording(r.folder, event, [&](const UploadProgress& p) {
        if (p.state == "uploading" && !send_start) send_start = Clock::now();
        if (p.state == "verifying_remote" && send_start) send = seconds_since(*send_start);
    });
    return OurRun{seconds_since(start), send, peak_mib(), start_rss};
}

// curl PUTs the prepared chunk files to the session URL, one --next per chunk, one process.
double curl_upload(const std::vector<fs::path>& chunks, std::uint64_t total, const std::string& url,
                   const std::string& ca_file) {
    std::vector<std::string> args = {"/usr/bin/curl"};
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const std::uint64_t size = fs::file_size(chunks[i]);
        if (i) args.push_back("--next");
        for (std::string a : {"-s", "-o", "/dev/null", "-H", "Expect:", "--cacert"}) args.push_back(a);
        args.push_back(ca_file);
        args.push_back("-T");
        args.push_back(chunks[i].string());
        args.push_back("-H");
        args.push_back("Content-Range: bytes " + std::to_string(offset) + "-" + std::to_string(offset + size - 1) +
                       "/" + std::to_string(total));
        args.push_back(url);
        offset += size;
    }
    const auto start = Clock::now();
    if (wait_exit(spawn(args, -1)) != 0) die("curl failed");
    return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    if (mib < 8 || mib % 8) die("size must be a multiple of 8 MiB");
    const fs::path root = fs::temp_directory_path() / ("kestrova-bench-drive-" + std::to_string(getpid()));
    fs::create_directories(root / "library");
    struct Cleanup {
        fs::path root;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(root, ec);
        }
    } cleanup{root};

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
    // meets the disk's write-back of the other's run.
    fs::path service_state = root / "service";
    const std::uint64_t needed = 8 * total + small_total + 512 * MIB;
    if (fs::is_directory("/dev/shm") && platform::free_space("/dev/shm") > needed && available_memory() > 2 * needed)
        service_state = fs::path("/dev/shm") / ("kestrova-bench-drive-" + std::to_string(getpid()));
    struct CleanupState {
        fs::path path;
        ~CleanupState() {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    } cleanup_state{service_state};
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

    int n = 0;
    double best_whole = 1e9, best_send = 1e9, best_curl = 1e9, peak_large = 0, peak_small = 0, start_rss = 0;
    {
        const Recording r = make_recording(root / "library", root / "small.bin", small_sha, n++);
        DriveUploader uploader(profile, root / "uploads", gateway, nullptr, CHUNK_SIZE, settings);
        const OurRun small = upload(uploader, r, approve(gateway, r));
        peak_small = small.peak;
        start_rss = small.start_rss;
        uploader.close();
    }
    // Rounds alternate which side goes first; every timed run starts with nothing waiting to
    // be written back, so that neither pays for the other's writes.
    for (int round = 0; round < 3; ++round) {
        for (int side = 0; side < 2; ++side) {
            const Recording r = make_recording(root / "library", root / "video.bin", video_sha, n++);
            const std::string event = approve(gateway, r);
            if ((side + round) % 2 == 0) {
                DriveUploader uploader(profile, root / "uploads", gateway, nullptr, CHUNK_SIZE, settings);
                ::sync();
                const OurRun ours = upload(uploader, r, event);
                uploader.close();
                best_whole = std::min(best_whole, ours.whole);
                best_send = std::min(best_send, ours.send);
                peak_large = std::max(peak_large, ours.peak);
            } else {
                const std::string digest = unit_files_sha256(r.unit_id, r.manifest);
                const Json prepared = gateway.prepare_upload(r.unit_id, digest, r.manifest, event);
                std::string url;
                for (const Json& row : prepared.at("files"))
                    if (row.at("path") == "rgb.mp4") url = row.at("uploadUrl").get<std::string>();
                ::sync();
                best_curl = std::min(best_curl, curl_upload(chunk_files, total, url, service.ca_file));
            }
        }
    }
    account.close();

    const double size = static_cast<double>(mib);
    std::printf("recording: %llu MiB video + 3 small files, 8 MiB chunks, TLS to the stand-in Drive endpoint; best of 3\n",
                static_cast<unsigned long long>(mib));
    std::printf("stand-in storage: %s\n", service_state.parent_path() == root ? "temporary folder" : "/dev/shm");
    std::printf("DriveUploader, sending:        %8.1f MiB/s (%.2f s; a status query after every chunk)\n",
                size / best_send, best_send);
    std::printf("DriveUploader, whole upload:   %8.1f MiB/s (%.2f s; hashing twice, preparation, verification)\n",
                size / best_whole, best_whole);
    std::printf("curl, %zu chunks in one run (anchor): %8.1f MiB/s (%.2f s)\n", chunk_files.size(), size / best_curl,
                best_curl);
    std::printf("ratio sending/curl: %.3f (goal >= 0.90)\n", best_curl / best_send);
    std::printf("ratio whole upload/curl: %.3f\n", best_curl / best_whole);
    std::printf("peak memory during the upload: %.1f MiB for 64 MiB, %.1f MiB for %llu MiB (%.1f MiB before it)\n",
                peak_small, peak_large, static_cast<unsigned long long>(mib), start_rss);
    return 0;
}
