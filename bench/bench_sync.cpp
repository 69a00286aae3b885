// One device sync of a simulated recording-app device holding 50 new recordings of 20 MiB,
// against the bare shell import of the same 50 in the same run (anchor): per recording adb
// pull of the four files, adb shell sha256sum of them on the device and openssl dgst
// -sha256 of the copies on the PC and sync of them, the flush the sync does before it
// publishes. Both start from the same device state (each recording already carries its
// identity) and with nothing of the other's left to write back, and end with verified
// copies on disk. Prints both times, their ratio and the adb processes each started per
// recording; beside them the same bare import hashed on the PC with coreutils sha256sum and
// not flushed, the anchor this benchmark was first set against.
//
// bench_sync [recordings] [MiB per recording] [rounds] [fair]   (default 50 20 2; "fair" leaves
// the coreutils variant out)

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "adb/adb.h"
#include "adb_sim.h"
#include "bench_support.h"
#include "fake_service.h"
#include "fixtures.h"
#include "orvane/device.h"
#include "service/account.h"
#include "service/drive.h"
#include "sync/device_sync.h"
#include "test_support.h"

namespace fs = std::filesystem;
namespace sim = kestrova::sim;
using kestrova::bench::Clock;
using kestrova::bench::seconds_since;

namespace {

constexpr const char* SITE = "site_bench";
constexpr const char* PHONE = "09055556666";
const std::string PACKAGE = "io.kestrova.orvane";

void run_or_die(const std::vector<std::string>& args) {
    auto r = kestrova::test::run_process(args);
    if (r.exit_code != 0) {
        std::fprintf(stderr, "failed: %s\n%s\n", args[0].c_str(), r.output.c_str());
        std::exit(1);
    }
}

// adb processes a run started: every shell, pull and push the device saw.
std::size_t adb_commands(const sim::Device& device) {
    std::size_t n = 0;
    for (const auto& c : device.commands())
        if (c.kind == sim::CommandKind::shell || c.kind == sim::CommandKind::pull || c.kind == sim::CommandKind::push) ++n;
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 50;
    const std::uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 20;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 2;
    const bool coreutils = !(argc > 4 && std::string(argv[4]) == "fair");
    sim::enter_private_network();
    sim::Simulator simulator;
    kestrova::test::TempDir storage, pc;
    sim::Device& phone =
        simulator.add_device(sim::DeviceKind::orvane, "BENCH0001", storage.path(), sim::DeviceOptions{.packages = {PACKAGE}});
    const fs::path device_root = sim::orvane_recordings_dir(storage.path(), PACKAGE);
    std::vector<fs::path> clips = sim::write_orvane_recordings(device_root, count);
    {
        // Each video grows to the size asked for with filler that differs per recording.
        std::string block(1 << 20, '\0');
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 11);
        for (std::size_t n = 0; n < clips.size(); ++n) {
            std::ofstream video(clips[n] / "rgb.mp4", std::ios::app | std::ios::binary);
            const auto grow = mib * (1 << 20) - fs::file_size(clips[n] / "rgb.mp4");
            block[0] = static_cast<char>(n);
            for (std::uint64_t written = 0; written < grow; written += block.size())
                video.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), grow - written)));
        }
    }
    const std::string root = kestrova::orvane::recordings_root(PACKAGE);
    const std::string adb_path = sim::ADB_PROGRAM;
    {
        // The identity first, so that both runs see the same device state.
        kestrova::Adb adb{fs::path(adb_path)};
        adb.connect();
        for (const auto& clip : clips) kestrova::orvane::ensure_unit_id(adb, root + "/" + clip.filename().string(), SITE);
    }
    const std::string transport = std::to_string(phone.transport_id());

    kestrova::test::FakeServiceOptions service_options;
    kestrova::test::FakeAccount account_options;
    account_options.phone_digits = PHONE;
    account_options.sites = {{SITE, "Bench", {}}};
    service_options.accounts = {account_options};
    kestrova::test::FakeService service(service_options);
    kestrova::KestrovaAccount account(service.origin(), nullptr, kestrova::SessionStore(pc.path() / "session.token"));
    const std::string token = service.issue_session_token(PHONE);

    // The bare import of all recordings: per recording the four pulls, one device hash, the PC
    // hash with `pc_hash` and, with `flush`, sync of the copies.
    const auto bare_import = [&](const std::vector<std::string>& pc_hash_command, bool flush) {
        const fs::path bare = pc.path() / "bare";
        phone.clear_commands();
        ::sync();
        const auto start = Clock::now();
        for (const auto& clip : clips) {
            const std::string remote = root + "/" + clip.filename().string();
            const fs::path local = bare / clip.filename();
            fs::create_directories(local);
            std::string device_hash = "sha256sum";
            std::vector<std::string> pc_hash = pc_hash_command;
            std::vector<std::string> copies;
            for (auto file : kestrova::orvane::FILES) {
                run_or_die({adb_path, "-H", "127.0.0.1", "-P", "5037", "-t", transport, "pull", remote + "/" + std::string(file),
                            (local / std::string(file)).string()});
                device_hash += " " + remote + "/" + std::string(file);
                copies.push_back((local / std::string(file)).string());
            }
            run_or_die({adb_path, "-H", "127.0.0.1", "-P", "5037", "-t", transport, "shell", device_hash});
            pc_hash.insert(pc_hash.end(), copies.begin(), copies.end());
            run_or_die(pc_hash);
            if (flush) {
                std::vector<std::string> sync_command{"sync"};
                sync_command.insert(sync_command.end(), copies.begin(), copies.end());
                sync_command.push_back(local.string());
                run_or_die(sync_command);
            }
        }
        const double seconds = seconds_since(start);
        fs::remove_all(bare);
        ::sync();
        return seconds;
    };

    double best_sync = 1e9, best_bare = 1e9, best_coreutils = 1e9;
    std::size_t sync_processes = 0, bare_processes = 0;
    for (int round = 0; round < rounds; ++round) {
        best_bare = std::min(best_bare, bare_import({"openssl", "dgst", "-sha256"}, true));
        bare_processes = adb_commands(phone);
        if (coreutils) best_coreutils = std::min(best_coreutils, bare_import({"sha256sum"}, false));

        const fs::path output = pc.path() / "Orvane";
        kestrova::SyncOptions options;
        options.output = output;
        options.site_id = SITE;
        options.adb_path = fs::path(adb_path);
        options.drive_reader = [&](const std::set<std::string>& ids) {
            kestrova::DriveUploader uploader(kestrova::SiteProfile{SITE, "Bench", service.origin()}, pc.path() / "uploads",
                                             kestrova::KestrovaGateway(account, token, SITE), nullptr, kestrova::CHUNK_SIZE,
                                             kestrova::DriveSettings{service.drive_host(), service.ca_file()});
            return uploader.current_recordings(ids);
        };
        phone.clear_commands();
        ::sync();
        const auto start = Clock::now();
        const kestrova::SyncSummary summary = kestrova::sync_recordings(options);
        best_sync = std::min(best_sync, seconds_since(start));
        sync_processes = adb_commands(phone);
        if (summary.imported != count) {
            std::fprintf(stderr, "sync imported %d of %d\n", summary.imported, count);
            return 1;
        }
        fs::remove_all(output);
    }
    // The device log holds one entry per file a pull copies, so the sync's processes are
    // counted by a wrapper that notes each start of adb, in one more run outside the timing.
    std::map<std::string, std::size_t> kinds;
    std::size_t started = 0;
    {
        const fs::path wrapper = pc.path() / "counting-adb";
        const fs::path started_log = pc.path() / "adb-started.log";
        kestrova::test::write_file(wrapper, "#!/bin/sh\nfor a; do case $a in shell|pull|push|get-serialno|start-server) "
                                            "echo \"$a\" >>" + started_log.string() + "; break;; esac; done\nexec " +
                                            adb_path + " \"$@\"\n");
        fs::permissions(wrapper, fs::perms::owner_all);
        kestrova::SyncOptions options;
        options.output = pc.path() / "Orvane";
        options.site_id = SITE;
        options.adb_path = wrapper;
        options.drive_reader = [&](const std::set<std::string>&) { return std::map<std::string, kestrova::DriveRecording>{}; };
        if (kestrova::sync_recordings(options).imported != count) {
            std::fprintf(stderr, "counting sync did not import all %d\n", count);
            return 1;
        }
        std::ifstream in(started_log);
        for (std::string line; std::getline(in, line); ++started) ++kinds[line];
        fs::remove_all(pc.path() / "Orvane");
    }
    account.close();
    const double per_sync = static_cast<double>(started) / count, per_bare = static_cast<double>(bare_processes) / count;
    std::printf("device: %d new recordings of %llu MiB\n", count, static_cast<unsigned long long>(mib));
    std::printf("sync_recordings:                           %7.2f s, %.1f adb processes per recording (%.1f device commands)\n",
                best_sync, per_sync, static_cast<double>(sync_processes) / count);
    std::string by_kind;
    for (const auto& [kind, n] : kinds) by_kind += " " + kind + " " + std::to_string(n);
    std::printf("  adb processes of the sync:%s\n", by_kind.c_str());
    std::printf("bare adb pull + sha256sum + openssl + sync: %7.2f s, %.1f adb processes per recording (anchor)\n", best_bare,
                per_bare);
    std::printf("per recording: sync %.1f ms, bare %.1f ms, %.1f ms beyond the bare sequence\n", best_sync / count * 1000,
                best_bare / count * 1000, (best_sync - best_bare) / count * 1000);
    if (coreutils)
        std::printf("bare adb pull + sha256sum + PC sha256sum:   %7.2f s (coreutils on the PC, no flush)\n", best_coreutils);
    std::printf("ratio sync/bare: %.3f (goal <= 1.00)\n", best_sync / best_bare);
    const std::string what = "sync of " + kestrova::bench::count_text(count) + " \u00d7 " + kestrova::bench::mib_text(mib);
    kestrova::bench::summary(what + " vs pull + device sha256sum + openssl + sync",
                             "sync_recordings " + kestrova::bench::seconds_text(best_sync) + " (" +
                                 kestrova::bench::milliseconds_text(best_sync / count) + " each)",
                             "pull+device sha256sum+openssl+sync " + kestrova::bench::seconds_text(best_bare),
                             best_sync / best_bare, kestrova::bench::Goal::at_most(1.00));
    char bare_text[64];
    std::snprintf(bare_text, sizeof bare_text, "bare sequence %.1f", per_bare);
    kestrova::bench::summary(what + ", adb processes per recording", "sync_recordings", bare_text, per_sync,
                             kestrova::bench::Goal::at_most(6));
    if (coreutils)
        kestrova::bench::summary(what + ", coreutils anchor", "sync_recordings " + kestrova::bench::seconds_text(best_sync),
                                 "pull+device sha256sum+PC sha256sum " + kestrova::bench::seconds_text(best_coreutils),
                                 best_sync / best_coreutils, kestrova::bench::Goal::at_most(1.00));
    return 0;
}
