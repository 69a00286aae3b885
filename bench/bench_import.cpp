// Imports one large recording from the device simulator with import_clip and compares it,
// in the same run, with the bare shell sequence on the same device (anchor): adb pull of
// the four files, adb shell sha256sum of them, sha256sum of the copies.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "bench_device.h"
#include "bench_support.h"
#include "adb_sim.h"
#include "core/adb.h"
#include "core/clip_import.h"
#include "core/import_lock.h"
#include "fixtures.h"
#include "test_support.h"

using kestrova::bench::Clock;
using kestrova::bench::run_or_die;
using kestrova::bench::peak_rss_kib;
using kestrova::bench::seconds_since;

namespace fs = std::filesystem;
namespace sim = kestrova::sim;

int main(int argc, char** argv) {
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    sim::enter_private_network();
    sim::Simulator simulator;
    kestrova::test::TempDir storage, pc;
    const std::string package = "io.kestrova.orvane";
    simulator.add_device(sim::DeviceKind::orvane, "BENCH0001", storage.path(), sim::DeviceOptions{.packages = {package}});
    fs::path clip = sim::write_orvane_recording(sim::orvane_recordings_dir(storage.path(), package));
    kestrova::bench::append_filler(clip / "rgb.mp4", mib);
    const std::string root = kestrova::orvane::recordings_root(package);
    const std::string remote = root + "/" + clip.filename().string();
    const std::string adb_path = sim::ADB_PROGRAM;

    kestrova::Adb adb{fs::path(adb_path)};
    adb.connect();
    // Give the recording its identity first, so both runs see the same device state.
    kestrova::orvane::ensure_unit_id(adb, remote, "local");
    const std::string transport = adb.selector().at(1);

    double best_import = 1e9, best_bare = 1e9;
    long rss_before = peak_rss_kib();
    for (int round = 0; round < 2; ++round) {
        fs::path bare = pc / "bare";
        fs::create_directories(bare);
        auto start = Clock::now();
        for (auto file : kestrova::orvane::FILES)
            run_or_die({adb_path, "-H", "127.0.0.1", "-P", "5037", "-t", transport, "pull", remote + "/" + std::string(file),
                        (bare / std::string(file)).string()});
        std::string device_hash = "sha256sum";
        for (auto file : kestrova::orvane::FILES) device_hash += " " + remote + "/" + std::string(file);
        run_or_die({adb_path, "-H", "127.0.0.1", "-P", "5037", "-t", transport, "shell", device_hash});
        std::vector<std::string> local_hash{"sha256sum"};
        for (auto file : kestrova::orvane::FILES) local_hash.push_back((bare / std::string(file)).string());
        run_or_die(local_hash);
        best_bare = std::min(best_bare, seconds_since(start));
        fs::remove_all(bare);

        fs::path output = pc / "Orvane";
        fs::create_directories(output);
        fs::path staging = kestrova::staging_directory(output);
        kestrova::platform::create_private_directory(staging);
        start = Clock::now();
        {
            auto lock = kestrova::import_lock(staging);
            auto result = kestrova::import_clip(adb, root, clip.filename().string(), output, staging);
            if (result != kestrova::ClipResult::imported) return 1;
        }
        best_import = std::min(best_import, seconds_since(start));
        fs::remove_all(output);
    }
    std::printf("recording: %llu MiB video + sensor logs\n", static_cast<unsigned long long>(mib));
    std::printf("import_clip:              %7.2f s\n", best_import);
    std::printf("bare adb pull + sha256sum: %7.2f s (anchor)\n", best_bare);
    std::printf("ratio import/bare: %.3f (goal <= 1.00)\n", best_import / best_bare);
    std::printf("peak RSS of the importing process: %.1f MiB (before the runs %.1f MiB; goal <= 64 MiB)\n",
                peak_rss_kib() / 1024.0, rss_before / 1024.0);
    return 0;
}
