// Imports one E2 recording with a large Camera0 video from the simulated E2 with
// import_recording and compares it, in the same run, with the bare shell sequence on the same
// device (anchor): adb pull of the fourteen files, adb shell sha256sum of them on the device,
// openssl dgst -sha256 of the copies on the PC and sync of the copies. The import hashes the
// recording on the device twice (before and after the copy), so a second anchor adds that
// second device hash.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "adb/adb.h"
#include "adb_sim.h"
#include "bench_device.h"
#include "bench_support.h"
#include "e2/e2.h"
#include "fixtures.h"
#include "orvane/import.h"
#include "recording/import_lock.h"
#include "test_support.h"

using kestrova::bench::Clock;
using kestrova::bench::run_or_die;
using kestrova::bench::peak_rss_kib;
using kestrova::bench::seconds_since;

namespace fs = std::filesystem;
namespace sim = kestrova::sim;
namespace e2 = kestrova::e2;

// Builds one simulated recording, then times two ways of copying it over two rounds. In each round
// the bare commands run first into a folder of their own, import_recording follows into a new
// output folder, and both folders are removed before the next round. The fastest run of each side
// is kept, and all ratios and the floor are worked out from those figures after the loop. Setup
// has an order: the private network comes before the simulator, and the recording is complete
// before adb connects and describes it.
int main(int argc, char** argv) {
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    sim::enter_private_network();
    sim::Simulator simulator;
    kestrova::test::TempDir storage, pc;
    simulator.add_device(sim::DeviceKind::e2, "E2BENCH01", storage.path());
    const fs::path folder = sim::write_e2_recording(storage.path() / "sd", {.device_sn = "E2BENCH01"});
    // Filler grows in whole 8 MiB blocks, so a size of 1020 appends 1024 MiB; pass a multiple of 8
    // to keep the printed size exact.
    kestrova::bench::append_filler(folder / "Camera0/video.mp4", mib);
    const std::string name = folder.filename().string();
    const std::string remote = std::string(e2::ROOT) + "/" + name;
    const std::string adb_path = sim::ADB_PROGRAM;

    kestrova::Adb adb{fs::path(adb_path)};
    adb.connect();
    const auto identity = e2::describe(adb, name, "local");
    if (!identity) return 1;
    // The second element of the selector is the value the bare commands pass after -t, so they
    // address the same device as the Adb object.
    const std::string transport = adb.selector().at(1);

    // The three 1e9 values are minima that the first round replaces. best_local_hash and
    // best_flush are not minima of their own: they are the parts of whichever round set best_bare.
    double best_import = 1e9, best_bare = 1e9, best_device_hash = 1e9, best_local_hash = 0, best_flush = 0;
    const long rss_before = peak_rss_kib();
    for (int round = 0; round < 2; ++round) {
        const fs::path bare = pc / "bare";
        ::sync();
        // Timing starts after sync(), so that earlier writes still waiting for the disk are not
        // charged to this side.
        auto start = Clock::now();
        std::string device_hash = "sha256sum";
        std::vector<std::string> local_hash{"openssl", "dgst", "-sha256"};
        for (auto path : e2::NATIVE_FILES) {
            const fs::path local = bare / std::string(path);
            // The recording's files sit in subfolders such as Camera0, which must exist locally
            // before adb writes into them.
            fs::create_directories(local.parent_path());
            run_or_die({adb_path, "-H", "127.0.0.1", "-P", "5037", "-t", transport, "pull", remote + "/" + std::string(path),
                        local.string()},
                       {.output = "/dev/null"});
            device_hash += " " + remote + "/" + std::string(path);
            local_hash.push_back(local.string());
        }
        const auto hashing = Clock::now();
        // One shell command hashes the whole list, so the device side costs a single adb call.
        run_or_die({adb_path, "-H", "127.0.0.1", "-P", "5037", "-t", transport, "shell", device_hash}, {.output = "/dev/null"});
        best_device_hash = std::min(best_device_hash, seconds_since(hashing));
        const auto local = Clock::now();
        run_or_die(local_hash, {.output = "/dev/null"});
        const double local_seconds = seconds_since(local);
        std::vector<std::string> flush = local_hash;  // the same copies
        // Dropping the three words "openssl dgst -sha256" leaves just the copies' paths, which
        // then become the arguments of sync.
        flush.erase(flush.begin(), flush.begin() + 3);
        flush.insert(flush.begin(), "sync");
        const auto flushing = Clock::now();
        run_or_die(flush);
        const double flush_seconds = seconds_since(flushing);
        // The parts are stored together with their total, because the floor below subtracts them
        // from it; mixing rounds would make that difference meaningless.
        if (seconds_since(start) < best_bare) {
            best_bare = seconds_since(start);
            best_local_hash = local_seconds;
            best_flush = flush_seconds;
        }
        fs::remove_all(bare);

        const fs::path output = pc / "recordings";
        fs::create_directories(output);
        const fs::path staging = kestrova::staging_directory(output);
        kestrova::platform::create_private_directory(staging);
        ::sync();
        start = Clock::now();
        {
            // The lock lives in this block, so taking and releasing it both count in the import
            // time. Any result but imported ends the run, which keeps a skipped copy out of
            // best_import.
            auto lock = kestrova::import_lock(staging);
            if (e2::import_recording(adb, *identity, output, staging) != kestrova::ClipResult::imported) return 1;
        }
        best_import = std::min(best_import, seconds_since(start));
        fs::remove_all(output);
    }
    std::printf("recording: %llu MiB Camera0 video + the other thirteen files\n", static_cast<unsigned long long>(mib));
    std::printf("import_recording:                          %7.2f s\n", best_import);
    std::printf("bare adb pull + sha256sum + openssl dgst + sync: %7.2f s (anchor)\n", best_bare);
    std::printf("ratio import/bare: %.3f (goal <= 1.00)\n", best_import / best_bare);
    std::printf("device sha256sum alone: %.2f s; ratio import/(bare + a second device hash): %.3f\n", best_device_hash,
                best_import / (best_bare + best_device_hash));
    // The peak is a high-water mark that never falls, so equal figures mean the runs did not raise
    // it.
    std::printf("peak RSS of the importing process: %.1f MiB (before the runs %.1f MiB; goal <= 64 MiB)\n",
                peak_rss_kib() / 1024.0, rss_before / 1024.0);
    kestrova::bench::summary("E2 import " + kestrova::bench::mib_text(mib) + " vs bare + the second device hash",
                             "import_recording " + kestrova::bench::seconds_text(best_import),
                             "pull+2 device sha256sum+openssl+sync " + kestrova::bench::seconds_text(best_bare + best_device_hash),
                             best_import / (best_bare + best_device_hash), kestrova::bench::Goal::at_most(0.90));
    // Its floor: the fourteen pulls and both device hashes, one after the other.
    const double floor = best_bare - best_local_hash - best_flush + best_device_hash;
    // With bare 10 s, of which 2 s local hashing and 1 s sync, and a device hash of 1.5 s, the
    // floor is 10 - 2 - 1 + 1.5 = 8.5 s against an anchor of 11.5 s, ratio 0.739.
    std::printf("pulls and two device hashes alone: %.2f s, ratio to the anchor %.3f (the floor); import beyond them %.2f s\n",
                floor, floor / (best_bare + best_device_hash), best_import - floor);
    kestrova::bench::summary("E2 import " + kestrova::bench::mib_text(mib) + " floor, pulls + two device hashes",
                             "pulls+2 device sha256sum " + kestrova::bench::seconds_text(floor),
                             "pull+2 device sha256sum+openssl+sync " + kestrova::bench::seconds_text(best_bare + best_device_hash),
                             floor / (best_bare + best_device_hash), kestrova::bench::Goal::none());
    return 0;
}
