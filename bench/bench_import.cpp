// Imports one large recording from the device simulator and compares it, in the same run,
// with the bare sequence that does the same work with standard tools (anchor): adb pull of
// the four files, adb shell sha256sum of them on the device, openssl dgst -sha256 of the
// copies (the same OpenSSL the program hashes with) and sync of the copies. The coreutils
// sha256sum variant of the anchor is shown beside it once.
//
// The program is timed twice: import_clip in this process (the same steps as the anchor and
// the checks around them), and the whole command-line import, `kestrova-importer --cli`,
// as a child whose standard error is this benchmark's (run under a terminal, it shows its
// status line, and it is timed once more with standard error to /dev/null in the same
// rounds, for the line's cost). The importer's memory is that child's own peak, for a second, larger
// recording.
//
//   bench_import [MiB] [memory MiB] [rounds]     (default 1024 4096 3; memory 0 skips it)

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <unistd.h>

#include "adb/adb.h"
#include "adb_sim.h"
#include "bench_device.h"
#include "bench_support.h"
#include "fixtures.h"
#include "orvane/import.h"
#include "platform/platform.h"
#include "recording/import_lock.h"
#include "test_support.h"

using namespace kestrova::bench;

namespace fs = std::filesystem;
namespace sim = kestrova::sim;

namespace {

constexpr const char* PACKAGE = "io.kestrova.orvane";

// A recording whose video is made `mib` MiB longer.
fs::path write_recording(const fs::path& storage, std::uint64_t mib, const std::string& created_at) {
    fs::path clip = sim::write_orvane_recording(sim::orvane_recordings_dir(storage, PACKAGE), {.created_at = created_at});
    append_filler(clip / "rgb.mp4", mib);
    return clip;
}

// The anchor's four steps, each timed.
struct AnchorRun {
    double pull = 0, device_hash = 0, local_hash = 0, flush = 0;
    double total() const { return pull + device_hash + local_hash + flush; }
};

std::map<std::string, std::string> digests_of(const std::string& text, bool device) {
    std::map<std::string, std::string> digests;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        const std::string line = text.substr(start, nl - start);
        if (device) {  // "<digest>  <path>"
            const auto space = line.find(' ');
            if (space == std::string::npos) continue;
            digests[fs::path(line.substr(line.find_first_not_of(' ', space))).filename().string()] = line.substr(0, space);
        } else {  // "SHA2-256(<path>)= <digest>" or coreutils' "<digest>  <path>"
            const auto open = line.find('('), close = line.rfind(")= ");
            if (open != std::string::npos && close != std::string::npos)
                digests[fs::path(line.substr(open + 1, close - open - 1)).filename().string()] = line.substr(close + 3);
            else if (const auto space = line.find(' '); space != std::string::npos)
                digests[fs::path(line.substr(line.find_first_not_of(' ', space))).filename().string()] = line.substr(0, space);
        }
    }
    return digests;
}

AnchorRun run_anchor(const std::string& transport, const std::string& remote, const fs::path& bare,
                     const fs::path& scratch, bool coreutils) {
    const std::vector<std::string> adb = {sim::ADB_PROGRAM, "-H", "127.0.0.1", "-P", "5037", "-t", transport};
    fs::create_directories(bare);
    AnchorRun run;
    auto start = Clock::now();
    for (auto file : kestrova::orvane::FILES) {
        auto args = adb;
        args.insert(args.end(), {"pull", remote + "/" + std::string(file), (bare / std::string(file)).string()});
        run_or_die(args, {.output = "/dev/null"});
    }
    run.pull = seconds_since(start);

    start = Clock::now();
    std::string device_hash = "sha256sum";
    for (auto file : kestrova::orvane::FILES) device_hash += " " + remote + "/" + std::string(file);
    auto args = adb;
    args.insert(args.end(), {"shell", device_hash});
    run_or_die(args, {.output = (scratch / "device.txt").string()});
    run.device_hash = seconds_since(start);

    start = Clock::now();
    std::vector<std::string> local_hash = coreutils ? std::vector<std::string>{"sha256sum"}
                                                    : std::vector<std::string>{"openssl", "dgst", "-sha256"};
    for (auto file : kestrova::orvane::FILES) local_hash.push_back((bare / std::string(file)).string());
    run_or_die(local_hash, {.output = (scratch / "local.txt").string()});
    run.local_hash = seconds_since(start);

    start = Clock::now();
    std::vector<std::string> flush = {"sync"};
    for (auto file : kestrova::orvane::FILES) flush.push_back((bare / std::string(file)).string());
    flush.push_back(bare.string());
    run_or_die(flush);
    run.flush = seconds_since(start);

    // The comparison itself costs nothing worth timing, but the anchor must have done the work.
    const auto device = digests_of(kestrova::test::read_file(scratch / "device.txt"), true);
    const auto local = digests_of(kestrova::test::read_file(scratch / "local.txt"), false);
    if (device.size() != 4 || device != local) die("the anchor's digests differ");
    fs::remove_all(bare);
    return run;
}

// import_clip's time and where it went, told by its copy steps: the device's answers before
// the copy (completeness, identity, sizes), the four pulls, the device's hash with the PC's
// hash behind it, and what follows up to the published folder (completeness again, the
// flush, the rename).
struct ImportRun {
    double total = 0, before_copy = 0, pulls = 0, hashes = 0, after = 0;
};

ImportRun run_import_clip(kestrova::Adb& adb, const std::string& root, const std::string& name, const fs::path& output) {
    fs::create_directories(output);
    const fs::path staging = kestrova::staging_directory(output);
    kestrova::platform::create_private_directory(staging);
    std::optional<Clock::time_point> first_pull, device_check, done;
    const auto start = Clock::now();
    {
        auto lock = kestrova::import_lock(staging);
        const auto on_step = [&](const kestrova::CopyStep& step) {
            using Kind = kestrova::CopyStep::Kind;
            auto& mark = step.kind == Kind::pulling ? first_pull : step.kind == Kind::device_check ? device_check : done;
            if (!mark) mark = Clock::now();
        };
        if (kestrova::import_clip(adb, root, name, output, staging, "local", {}, {}, on_step) !=
            kestrova::ClipResult::imported)
            die("import_clip did not import");
    }
    const auto end = Clock::now();
    if (!first_pull || !device_check || !done) die("import_clip reported other steps than expected");
    const auto seconds = [](Clock::time_point from, Clock::time_point to) {
        return std::chrono::duration<double>(to - from).count();
    };
    ImportRun run;
    run.total = seconds(start, end);
    run.before_copy = seconds(start, *first_pull);
    run.pulls = seconds(*first_pull, *device_check);
    run.hashes = seconds(*device_check, *done);
    run.after = seconds(*done, end);
    fs::remove_all(output);
    fs::remove_all(staging);
    return run;
}

// `quiet`: standard error to /dev/null instead of this benchmark's.
ChildRun run_command_line(const std::string& name, const fs::path& output, const fs::path& scratch, bool quiet = false) {
    const ChildRun run = run_measured({KESTROVA_EXECUTABLE, "--cli", "--output", output.string(), "--adb",
                                       sim::ADB_PROGRAM, "--package", PACKAGE, "--clip", name},
                                      {.output = (scratch / "cli.txt").string(), .errors = quiet ? "/dev/null" : ""});
    const std::string printed = kestrova::test::read_file(scratch / "cli.txt");
    if (run.exit_code != 0 || printed.find("新規 1件 / 取り込み済み 0件") == std::string::npos)
        die("the command-line import failed:\n" + printed);
    fs::remove_all(output);
    fs::remove_all(kestrova::staging_directory(output));
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const std::uint64_t memory_mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 4096;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
    sim::enter_private_network();
    sim::Simulator simulator;
    kestrova::test::TempDir storage, pc;
    simulator.add_device(sim::DeviceKind::orvane, "BENCH0001", storage.path(), sim::DeviceOptions{.packages = {PACKAGE}});
    const fs::path clip = write_recording(storage.path(), mib, "2026-09-10T18:58:32.079Z");
    const std::string name = clip.filename().string();
    const std::string root = kestrova::orvane::recordings_root(PACKAGE);
    const std::string remote = root + "/" + name;

    kestrova::Adb adb{fs::path(sim::ADB_PROGRAM)};
    adb.connect();
    // The identity first, so that every run sees the same device state.
    kestrova::orvane::ensure_unit_id(adb, remote, "local");
    const std::string transport = adb.selector().at(1);
    const bool terminal = ::isatty(2) == 1;

    AnchorRun best_anchor;
    ImportRun best_import_run;
    double best_anchor_total = 1e9, best_coreutils = 1e9, best_import = 1e9, best_cli = 1e9, best_cli_quiet = 1e9,
           cli_peak = 0;
    // Under a terminal the command line runs once more per round with standard error elsewhere,
    // so that the status line's cost is seen in the same run.
    const int turns = terminal ? 4 : 3;
    for (int round = 0; round < rounds; ++round) {
        // Each side starts with nothing of the other's left to write back; the order turns.
        for (int turn = 0; turn < turns; ++turn) {
            ::sync();
            switch ((turn + round) % turns) {
                case 0: {
                    const AnchorRun run = run_anchor(transport, remote, pc / "bare", pc.path(), false);
                    if (run.total() < best_anchor_total) best_anchor_total = run.total(), best_anchor = run;
                    break;
                }
                case 1: {
                    const ImportRun run = run_import_clip(adb, root, name, pc / "Orvane");
                    if (run.total < best_import) best_import = run.total, best_import_run = run;
                    break;
                }
                case 2: {
                    const ChildRun run = run_command_line(name, pc / "Cli", pc.path());
                    best_cli = std::min(best_cli, run.seconds);
                    cli_peak = std::max(cli_peak, run.peak_mib);
                    break;
                }
                case 3:
                    best_cli_quiet = std::min(best_cli_quiet, run_command_line(name, pc / "Cli", pc.path(), true).seconds);
                    break;
            }
        }
    }
    ::sync();
    best_coreutils = run_anchor(transport, remote, pc / "bare", pc.path(), true).total();

    double memory_peak = 0;
    if (memory_mib > 0) {
        const fs::path large = write_recording(storage.path(), memory_mib, "2026-09-10T19:58:32.079Z");
        ::sync();
        memory_peak = run_command_line(large.filename().string(), pc / "Memory", pc.path()).peak_mib;
        fs::remove_all(large);
    }

    std::printf("recording: %llu MiB video + sensor logs; best of %d rounds\n", static_cast<unsigned long long>(mib), rounds);
    std::printf("import_clip:                          %7.2f s\n", best_import);
    std::printf("  before the copy %.2f s, pulls %.2f s, device hash with the PC hash behind it %.2f s,"
                " completeness, flush and rename %.2f s\n",
                best_import_run.before_copy, best_import_run.pulls, best_import_run.hashes, best_import_run.after);
    std::printf("kestrova-importer --cli (whole run):  %7.2f s (standard error %s a terminal; peak %.1f MiB)\n", best_cli,
                terminal ? "is" : "is not", cli_peak);
    if (terminal)
        std::printf("kestrova-importer --cli, standard error to /dev/null: %7.2f s\n", best_cli_quiet);
    std::printf("anchor, pull + device sha256sum + openssl dgst + sync: %7.2f s\n", best_anchor_total);
    std::printf("  pull %.2f s, device sha256sum %.2f s, openssl dgst %.2f s, sync %.2f s\n", best_anchor.pull,
                best_anchor.device_hash, best_anchor.local_hash, best_anchor.flush);
    std::printf("anchor with coreutils sha256sum instead of openssl: %7.2f s (once)\n", best_coreutils);
    std::printf("ratio import_clip/anchor: %.3f (goal <= 0.88)\n", best_import / best_anchor_total);
    std::printf("ratio command line/anchor: %.3f\n", best_cli / best_anchor_total);
    if (memory_mib > 0)
        std::printf("peak memory of kestrova-importer --cli importing %llu MiB: %.1f MiB (goal <= 32 MiB)\n",
                    static_cast<unsigned long long>(memory_mib), memory_peak);

    char gib[32];
    std::snprintf(gib, sizeof gib, "%.2f GiB", static_cast<double>(mib) / 1024);
    const std::string anchor = "pull+device sha256sum+openssl+sync " + seconds_text(best_anchor_total);
    summary("import " + mib_text(mib) + " vs the fair bare sequence", "import_clip " + seconds_text(best_import), anchor,
            best_import / best_anchor_total, Goal::at_most(0.88));
    // The floor: the pulls and the device hash, which must follow the copy; the rest of the
    // anchor's steps run behind them in the import.
    const double floor = best_anchor.pull + best_anchor.device_hash;
    std::printf("floor, the anchor's pulls + device hash: %.2f s, ratio %.3f; import_clip beyond it %.2f s"
                " (before the copy %.2f s, pulls %+.2f s, hashes %+.2f s, after %.2f s)\n",
                floor, floor / best_anchor_total, best_import - floor, best_import_run.before_copy,
                best_import_run.pulls - best_anchor.pull, best_import_run.hashes - best_anchor.device_hash,
                best_import_run.after);
    summary("import " + mib_text(mib) + " floor, pulls + device hash", "pull+device sha256sum " + seconds_text(floor), anchor,
            floor / best_anchor_total, Goal::none());
    summary(std::string("import --cli ") + gib + (terminal ? ", stderr a terminal" : ""),
            "kestrova-importer --cli " + seconds_text(best_cli), anchor, best_cli / best_anchor_total, Goal::none());
    if (terminal)
        summary(std::string("import --cli ") + gib + ", stderr /dev/null", "kestrova-importer --cli " + seconds_text(best_cli_quiet),
                anchor, best_cli_quiet / best_anchor_total, Goal::none());
    summary("import anchor, coreutils", "sha256sum variant " + seconds_text(best_coreutils), anchor,
            best_coreutils / best_anchor_total, Goal::none());
    if (memory_mib > 0)
        summary("importer peak MiB, " + std::to_string(memory_mib / 1024) + " GiB", "kestrova-importer --cli", "-",
                memory_peak, Goal::at_most(32));
    return 0;
}
