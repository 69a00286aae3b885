// Crash consistency. Each operation that changes a device, the library or the upload state
// (the command-line import, a device sync with retirements, an E2 deletion and problem
// recovery, an upload, the Wi-Fi receiver, the E2 diagnostics tool's exercises, a recording-app
// discard, a retirement that the app writes into, and the desktop session's whole road on a
// recording-app device and on an E2)
// runs in a process of its own and is killed with SIGKILL at a seeded random point: just before
// or just after a device command ran, at a line of its progress, at a moment of its run, or in
// the middle of a Wi-Fi request. Fresh processes then finish the work, as the next start or
// another PC would, and the invariants are checked right after the kill and once resumed:
//   - no library folder fails verify_local against the bytes it was copied from;
//   - no device file is gone unless Drive holds its exact bytes or the user's discard had a
//     verified PC copy of them, and none is changed but for the identity an import writes;
//   - every deletion marker is finished once resumed, or handed back under its recording's name
//     when the app wrote to the recording after the decision; journals and histories stay
//     readable.
//
// Every operation is one entry of OPERATIONS. KESTROVA_CRASH_TRIALS (kill points per operation,
// default a few for CTest) and KESTROVA_CRASH_SEED make the long run (scripts/reliability.sh).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>

#include "adb_sim.h"
#include "base/crypto.h"
#include "e2/e2.h"
#include "e2/wifi/server.h"
#include "e2_wifi_client.h"
#include "fake_service.h"
#include "fixtures.h"
#include "orvane/cleanup.h"
#include "orvane/import.h"
#include "platform/platform.h"
#include "recording/import_lock.h"
#include "reliability_support.h"
#include "service/account.h"
#include "service/drive.h"
#include "service/upload_state.h"
#include "session/workspace.h"
#include "test_support.h"

namespace kestrova::reliability {
namespace {

using namespace std::chrono_literals;
namespace sim = kestrova::sim;
namespace e2wifi = kestrova::test::e2wifi;
using Micros = std::chrono::microseconds;

const std::string SITE = "site_crash";
const std::string PHONE = "09011112222";
const std::string E2_NAME = "20260910_185832";
const std::string E2_BYSTANDER = "20260910_190000";
const std::string E2_SERIAL = "E2SIM0001";
const std::string WIFI_TOKEN = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
constexpr std::uint16_t WIFI_PORT = 45820;  // the test's own network namespace
constexpr std::int64_t UPLOAD_CHUNK = 256 * 1024;

// ---------------------------------------------------------------- kill points

struct KillPlan {
    // after_line: the `events`-th device event after output line `index` (none: `delay` after
    // the line); drive_chunk: `delay` after Drive has answered `index` chunks.
    enum class Kind { device_event, output_line, moment, transfer, after_line, drive_chunk };
    Kind kind = Kind::moment;
    int index = 0;        // device_event, output_line, transfer, after_line, drive_chunk: 1-based
    int events = 0;       // after_line
    double fraction = 0;  // transfer: part of the request's bytes sent before the kill
    Micros delay{0};  // moment: after the start; the others: after reaching the point

    std::string text() const {
        const std::string after = " +" + std::to_string(delay.count()) + "us";
        switch (kind) {
            case Kind::device_event:
                return "at device event " + std::to_string(index);
            case Kind::output_line:
                return "at output line " + std::to_string(index) + after;
            case Kind::moment:
                return "at" + after;
            case Kind::transfer:
                return "in Wi-Fi request " + std::to_string(index) + " after " +
                       std::to_string(static_cast<int>(fraction * 100)) + "% of it" + after;
            case Kind::after_line:
                return events > 0 ? "at device event " + std::to_string(events) + " after output line " +
                                        std::to_string(index)
                                  : "at output line " + std::to_string(index) + after;
            case Kind::drive_chunk:
                return "after Drive chunk " + std::to_string(index) + after;
        }
        return "";
    }
};

// Where kills can land, measured on an uninterrupted run.
struct Extent {
    int device_events = 0;  // before- and after-hooks of the simulated devices
    int lines = 0;
    int requests = 0;  // Wi-Fi requests of the transfer
    int chunks = 0;    // Drive chunks answered
    Micros duration{0};
    // For each output line as it was read: the device events and the time so far.
    struct Mark {
        int events = 0;
        Micros at{0};
        std::string text;
    };
    std::vector<Mark> marks;
};

struct Attempt {
    bool completed = false;  // the operation ran to its end and succeeded
    bool killed = false;
    std::string output;
    Extent extent;
};

// One operation: the state a trial starts from, the run to kill, and how the work is finished.
// An operation with steps of its own may choose its kill points itself (`choose`), see each
// attempt (`observe`) and print figures of its own at the end (`report`).
struct Scenario {
    std::vector<KillPlan::Kind> kinds;
    std::function<KillPlan(std::mt19937_64& rng, const Extent& extent, int trial)> choose;
    std::function<void(int trial, const KillPlan&, const Attempt&)> observe;
    std::function<void()> report;
    std::function<void(int trial)> prepare;
    std::function<Attempt(int trial, const std::optional<KillPlan>&)> attempt;
    std::function<void(int trial)> check_interrupted;
    std::function<void(int trial)> resume;
    std::function<void(int trial)> check_finished;
};

class Harness;
struct Operation {
    const char* name;
    int trials;  // kill points in the CTest run
    Scenario (*make)(Harness&);
};

KillPlan pick(std::mt19937_64& rng, const std::vector<KillPlan::Kind>& kinds,
              const Extent& extent) {
    auto uniform = [&](int low, int high) {
        return std::uniform_int_distribution<int>(low, std::max(low, high))(rng);
    };
    auto up_to = [&](Micros most) {
        return Micros(std::uniform_int_distribution<std::int64_t>(0, most.count())(rng));
    };
    KillPlan plan;
    plan.kind = kinds[static_cast<std::size_t>(uniform(0, static_cast<int>(kinds.size()) - 1))];
    switch (plan.kind) {
        case KillPlan::Kind::device_event:
            plan.index = uniform(1, extent.device_events);
            break;
        case KillPlan::Kind::output_line:
            plan.index = uniform(1, extent.lines);
            plan.delay = up_to(2ms);
            break;
        case KillPlan::Kind::moment:
            plan.delay = up_to(extent.duration);
            break;
        case KillPlan::Kind::transfer:
            plan.index = uniform(1, extent.requests);
            plan.fraction = std::uniform_real_distribution<double>(0, 1)(rng);
            plan.delay = up_to(3ms);
            break;
    }
    return plan;
}

std::uint64_t setting(const char* name, std::uint64_t fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::strtoull(value, nullptr, 10) : fallback;
}

// ---------------------------------------------------------------- the harness

class Harness {
public:
    Harness() = default;

    // The stand-in service with one account of SITE, started on first use.
    test::FakeService& service() {
        if (!service_) {
            service_ = std::make_unique<test::FakeService>(test::one_account_options(PHONE, {{SITE, "耐障害試験", {}}}));
        }
        return *service_;
    }

    fs::path trial_dir(int trial) const { return dir / ("trial-" + std::to_string(trial)); }

    // Runs `argv` in a process group of its own and kills the whole group per plan.
    Attempt run_child(const std::vector<std::string>& argv, const std::optional<KillPlan>& plan) {
        // Shared with the simulator's hooks, which may still run on its threads after the kill.
        struct Shared {
            std::atomic<pid_t> group{0};
            std::atomic<int> events{0};
            std::atomic<int> kill_at{-1};
        };
        auto shared = std::make_shared<Shared>();
        if (plan && plan->kind == KillPlan::Kind::device_event) shared->kill_at = plan->index;
        sim::CommandHook hook = [shared](const sim::DeviceCommand&) {
            if (++shared->events != shared->kill_at.load()) return;
            pid_t group = 0;
            while ((group = shared->group.load()) == 0) std::this_thread::yield();
            ::kill(-group, SIGKILL);
        };
        for (sim::Device* device : simulator.devices()) {
            device->set_before_command(hook);
            device->set_after_command(hook);
        }
        Attempt attempt;
        const auto start = std::chrono::steady_clock::now();
        auto elapsed = [start] {
            return std::chrono::duration_cast<Micros>(std::chrono::steady_clock::now() - start);
        };
        const std::size_t chunks_before = chunks_answered();
        test::ChildExit exit;
        {
            test::ChildProcess child(argv, {.own_process_group = true});
            shared->group = child.pid();
            std::jthread chunk_watch;
            if (plan && plan->kind == KillPlan::Kind::drive_chunk) {
                chunk_watch = std::jthread([this, plan, shared, chunks_before](std::stop_token stop) {
                    while (!stop.stop_requested()) {
                        if (chunks_answered() - chunks_before >= static_cast<std::size_t>(plan->index)) {
                            std::this_thread::sleep_for(plan->delay);
                            ::kill(-shared->group.load(), SIGKILL);
                            return;
                        }
                        std::this_thread::sleep_for(200us);
                    }
                });
            }
            if (plan && plan->kind == KillPlan::Kind::moment) {
                std::this_thread::sleep_for(plan->delay);
                child.signal(SIGKILL);
            }
            for (int seen = 0;;) {
                const std::optional<std::string> line = child.line(120s);
                if (!line) break;
                attempt.extent.marks.push_back({shared->events.load(), elapsed(), *line});
                if (!plan || ++seen != plan->index) continue;
                if (plan->kind == KillPlan::Kind::after_line && plan->events > 0) {
                    shared->kill_at = shared->events.load() + plan->events;
                } else if (plan->kind == KillPlan::Kind::output_line ||
                           plan->kind == KillPlan::Kind::after_line) {
                    std::this_thread::sleep_for(plan->delay);
                    child.signal(SIGKILL);
                }
            }
            exit = child.finish(180s);
            attempt.output = child.output();
        }
        for (sim::Device* device : simulator.devices()) {
            device->set_before_command({});
            device->set_after_command({});
        }
        attempt.killed = exit.signal == SIGKILL;
        attempt.completed = exit.exit_code == 0;
        attempt.extent.device_events = shared->events;
        attempt.extent.chunks = static_cast<int>(chunks_answered() - chunks_before);
        attempt.extent.lines =
            static_cast<int>(std::count(attempt.output.begin(), attempt.output.end(), '\n'));
        attempt.extent.duration =
            std::chrono::duration_cast<Micros>(std::chrono::steady_clock::now() - start);
        EXPECT_FALSE(exit.timed_out) << attempt.output;
        return attempt;
    }

    // Runs a resuming process to its end; it must succeed.
    std::string finish(const std::vector<std::string>& argv) {
        const test::ProcessResult result = test::run_process(argv, {}, 3min);
        EXPECT_EQ(result.exit_code, 0) << result.output;
        return result.output;
    }

    sim::Simulator simulator;
    test::TempDir dir;

private:
    // Drive chunks the stand-in has answered (none while it has not been started).
    std::size_t chunks_answered() const {
        return service_ ? service_->requests(test::Endpoint::drive_chunk).size() : 0;
    }

    std::unique_ptr<test::FakeService> service_;
};

// An operation run as one child process against a simulated device, killed before or after
// a device command or at a moment of its run; each trial starts from the device's pristine copy.
Scenario on_device(Harness& h, const fs::path& pristine, const fs::path& device,
                   std::function<std::vector<std::string>(int trial)> command) {
    Scenario scenario;
    scenario.kinds = {KillPlan::Kind::device_event, KillPlan::Kind::moment};
    scenario.prepare = [pristine, device](int) { restore_tree(pristine, device); };
    scenario.attempt = [&h, command](int trial, const std::optional<KillPlan>& plan) {
        return h.run_child(command(trial), plan);
    };
    return scenario;
}

// SHA-256 of each listed file of a folder.
std::map<std::string, std::string> digests(const fs::path& folder,
                                           const std::vector<std::string>& files) {
    std::map<std::string, std::string> out;
    for (const auto& file : files) out[file] = checksum(folder / file);
    return out;
}

// The library folders of an output folder (each a directory, never a link).
std::vector<fs::path> library_folders(const fs::path& output) {
    std::vector<fs::path> folders;
    for (const auto& name : test::names_in(output)) {
        const fs::path folder = output / name;
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(folder))) << folder;
        folders.push_back(folder);
    }
    return folders;
}

// ---------------------------------------------------------------- recording-app device

// The recordings of a recording-app device and a copy of them as they were before the trial.
struct OrvanePhone {
    fs::path recordings, pristine;
    std::vector<std::string> complete;  // finished recordings, by folder name
    std::string partial;                // an unfinished one, never touched

    static std::vector<std::string> files() { return {orvane::FILES.begin(), orvane::FILES.end()}; }

    static Json identity_free(Json metadata) {
        metadata.erase("unit_id");
        metadata.erase("site_id");
        return metadata;
    }

    // The recording keeps every byte but the identity of `site` that an import writes; one it
    // already had stays as it was.
    void expect_kept(const std::string& name, const std::string& site) const {
        const fs::path now = recordings / name, before = pristine / name;
        std::vector<std::string> names = test::names_in(now);
        std::erase(names, "metadata.json.kestrova-partial");
        EXPECT_EQ(names, test::names_in(before)) << name;
        for (const auto& file : files())
            if (file != "metadata.json") {
                EXPECT_EQ(checksum(now / file), checksum(before / file)) << name << "/" << file;
            }
        const Json metadata = json_text::parse(test::read_file(now / "metadata.json"));
        const Json original = json_text::parse(test::read_file(before / "metadata.json"));
        EXPECT_NO_THROW(validate_metadata(metadata));
        EXPECT_TRUE(json_equal(identity_free(metadata), identity_free(original))) << name;
        EXPECT_EQ(metadata.contains("unit_id"), metadata.contains("site_id")) << name;
        if (original.contains("unit_id")) {
            EXPECT_TRUE(json_equal(metadata, original)) << name;
        } else if (metadata.contains("unit_id")) {
            EXPECT_TRUE(unit_id_of_site(metadata["unit_id"].get<std::string>(), site))
                << metadata.dump();
            EXPECT_EQ(metadata["site_id"], site);
        }
    }

    // Unit id -> folder name of the finished recordings still on the device.
    std::map<std::string, std::string> units() const {
        std::map<std::string, std::string> out;
        for (const std::string& name : complete) {
            const fs::path folder = recordings / name;
            if (!fs::exists(folder)) continue;
            out[json_text::parse(test::read_file(folder / "metadata.json")).value("unit_id", "")] =
                name;
        }
        return out;
    }

    // Every library folder is a verified copy of the device recording whose unit id it bears.
    std::set<std::string> check_library(const fs::path& out) const {
        std::set<std::string> published;
        const auto on_device = units();
        for (const fs::path& folder : library_folders(out)) {
            const std::string unit = folder.filename();
            published.insert(unit);
            const auto it = on_device.find(unit);
            if (it == on_device.end()) {
                ADD_FAILURE() << unit << " names no device recording";
                continue;
            }
            const fs::path device = recordings / it->second;
            const Json metadata = json_text::parse(test::read_file(device / "metadata.json"));
            EXPECT_EQ(
                test::failure_of([&] { verify_local(folder, digests(device, files()), metadata); }),
                "")
                << unit;
        }
        return published;
    }

    void check_unfinished() const {
        EXPECT_EQ(tree_of(recordings / partial), tree_of(pristine / partial));
    }
};

// A staging folder holds its lock and, after a kill, at most the temporaries of copies.
void check_staging(const fs::path& out, bool clean) {
    static const std::regex temporary(R"(rec-\d{8}T\d{6}\.\d{3}Z-[a-z0-9_]{8})");
    for (const auto& name : test::names_in(staging_directory(out)))
        EXPECT_TRUE(name == "import.lock" || (!clean && std::regex_match(name, temporary))) << name;
}

// Gives a device recording this site's identity, as an import on another PC left it.
void write_identity(const fs::path& clip, const std::string& unit_id) {
    Json value = json_text::parse(test::read_file(clip / "metadata.json"));
    value["unit_id"] = unit_id;
    value["site_id"] = SITE;
    test::write_file(clip / "metadata.json", json_text::pretty(value) + "\n");
}

// Drive receives exactly the four files of a folder.
test::DriveRecordingRow put_on_drive(Harness& h, const fs::path& clip, const std::string& unit_id) {
    std::map<std::string, std::string> contents;
    for (const auto& file : OrvanePhone::files()) contents[file] = test::read_file(clip / file);
    return h.service().put_on_drive(SITE, unit_id, contents);
}

// A device sync of `output` as the desktop runs it (tests/device_sync/sync_child).
std::vector<std::string> sync_command(Harness& h, const std::string& token, const fs::path& output) {
    return {SYNC_CHILD, h.service().origin(), token, SITE, h.service().drive_host(), h.service().ca_file().string(),
            output.string(), sim::ADB_PROGRAM};
}

// A device with `count` finished recordings and an unfinished one; the pristine copy is the
// caller's to take once it has shaped them.
OrvanePhone add_phone(Harness& h, int count) {
    OrvanePhone phone;
    const fs::path storage = h.dir / "phone";
    h.simulator.add_device(sim::DeviceKind::orvane, "ORV0001", storage,
                           {.packages = {"io.kestrova.orvane"}});
    phone.recordings = sim::orvane_recordings_dir(storage);
    for (const fs::path& clip : sim::write_orvane_recordings(phone.recordings, count))
        phone.complete.push_back(clip.filename());
    phone.partial =
        sim::write_orvane_recording(phone.recordings, {.created_at = "2026-09-10T20:00:00.000Z",
                                                       .form = sim::OrvaneForm::partial})
            .filename();
    phone.pristine = h.dir / "phone-pristine";
    return phone;
}

fs::path orvane_output(Harness& h, int trial, int pc) {
    const fs::path out = h.trial_dir(trial) / ("pc" + std::to_string(pc)) / "Orvane";
    fs::create_directories(out.parent_path());
    return out;
}

// ---------------------------------------------------------------- command-line import

Scenario cli_import(Harness& h) {
    auto s = std::make_shared<OrvanePhone>(add_phone(h, 2));
    copy_tree(s->recordings, s->pristine);

    auto command = [&h](int trial, int pc) {
        return std::vector<std::string>{
            KESTROVA_EXECUTABLE, "--cli", "--output", orvane_output(h, trial, pc).string(), "--adb",
            sim::ADB_PROGRAM};
    };
    auto check_device = [s] {
        for (const std::string& name : s->complete) s->expect_kept(name, "local");
        s->check_unfinished();
    };

    Scenario scenario = on_device(h, s->pristine, s->recordings,
                                  [command](int trial) { return command(trial, 1); });
    scenario.check_interrupted = [=, &h](int trial) {
        check_device();
        s->check_library(orvane_output(h, trial, 1));
        check_staging(orvane_output(h, trial, 1), false);
    };
    scenario.resume = [&h, command](int trial) {
        EXPECT_NE(h.finish(command(trial, 1)).find("エラー 0件"), std::string::npos);
        // Another PC finds the identities this one wrote.
        if (trial % 2 == 1) {
            EXPECT_NE(h.finish(command(trial, 2)).find("エラー 0件"), std::string::npos);
        }
    };
    scenario.check_finished = [=, &h](int trial) {
        check_device();
        std::set<std::string> units;
        for (const auto& [unit, name] : s->units()) units.insert(unit);
        EXPECT_EQ(units.size(), s->complete.size());
        for (int pc : {1, 2}) {
            const fs::path out = h.trial_dir(trial) / ("pc" + std::to_string(pc)) / "Orvane";
            if (!fs::exists(out)) continue;
            EXPECT_EQ(s->check_library(out), units);
            check_staging(out, true);
        }
    };
    return scenario;
}

// ---------------------------------------------------------------- device sync

// A sync of a device with three finished recordings: the first carries this site's identity
// and Drive holds its bytes (retired), the second carries the identity only and the third none
// (both imported). Killed anywhere; then another PC syncs from a workspace of its own.
Scenario device_sync(Harness& h) {
    struct State {
        OrvanePhone phone;
        std::string token, retired;
        test::DriveRecordingRow row;
    };
    auto s = std::make_shared<State>();
    s->phone = add_phone(h, 3);
    s->retired = s->phone.complete[0];
    for (int i = 0; i < 2; ++i)
        write_identity(s->phone.recordings / s->phone.complete[static_cast<std::size_t>(i)],
                       test::unit_id_for(SITE, 100 + i));
    copy_tree(s->phone.recordings, s->phone.pristine);
    s->row = put_on_drive(h, s->phone.pristine / s->retired, test::unit_id_for(SITE, 100));
    s->token = h.service().issue_session_token(PHONE);

    auto command = [&h, s](int trial, int pc) { return sync_command(h, s->token, orvane_output(h, trial, pc)); };
    // The retired recording is in its folder as it was or in one cleanup marker; each of its
    // files still there holds its bytes, and Drive holds exactly each one that is gone.
    auto check_device = [&h, s](bool finished) {
        const OrvanePhone& phone = s->phone;
        std::vector<std::string> markers;
        for (const auto& entry : test::names_in(phone.recordings)) {
            if (entry == phone.partial ||
                std::count(phone.complete.begin(), phone.complete.end(), entry))
                continue;
            EXPECT_TRUE(entry.starts_with(orvane::PENDING_PREFIX) &&
                        entry.find(s->retired) != std::string::npos)
                << entry;
            markers.push_back(entry);
        }
        const bool in_folder = fs::exists(phone.recordings / s->retired);
        EXPECT_LE(markers.size() + (in_folder ? 1 : 0), 1u);
        const fs::path holder = phone.recordings / (markers.empty() ? s->retired : markers[0]);
        for (const auto& file : OrvanePhone::files()) {
            const std::string original = checksum(phone.pristine / s->retired / file);
            if (fs::exists(holder / file)) {
                EXPECT_EQ(checksum(holder / file), original) << file;
            } else {
                EXPECT_EQ(
                    crypto::sha256_hex(h.service().drive_file_content(s->row.files.at(file).id)),
                    original)
                    << file << " is gone while Drive does not hold its bytes";
            }
        }
        if (in_folder) phone.expect_kept(s->retired, SITE);
        for (std::size_t i = 1; i < phone.complete.size(); ++i)
            phone.expect_kept(phone.complete[i], SITE);
        phone.check_unfinished();
        if (finished) {
            EXPECT_TRUE(markers.empty()) << "a marker was left";
            EXPECT_FALSE(in_folder) << "the recording Drive holds was not retired";
        }
    };

    Scenario scenario = on_device(h, s->phone.pristine, s->phone.recordings,
                                  [command](int trial) { return command(trial, 1); });
    scenario.check_interrupted = [=, &h](int trial) {
        check_device(false);
        s->phone.check_library(orvane_output(h, trial, 1));
        check_staging(orvane_output(h, trial, 1), false);
    };
    scenario.resume = [&h, command](int trial) {
        EXPECT_NE(h.finish(command(trial, 2)).find("cleanup_pending=0"), std::string::npos);
    };
    scenario.check_finished = [=, &h](int trial) {
        check_device(true);
        // The fresh PC holds verified copies of the two recordings left on the device.
        std::set<std::string> units;
        for (const auto& [unit, name] : s->phone.units()) units.insert(unit);
        EXPECT_EQ(units.size(), s->phone.complete.size() - 1);
        fs::path out = h.trial_dir(trial) / "pc2" / "Orvane";
        if (!fs::exists(out)) out = h.trial_dir(trial) / "pc1" / "Orvane";  // the uninterrupted run
        EXPECT_EQ(s->phone.check_library(out), units);
        check_staging(out, true);
    };
    return scenario;
}

// ---------------------------------------------------------------- recording-app discards

// What the app writes in the trials where it writes (crash_child's text).
const std::string APP_APPENDED = "{\"appended\":true}\n";

// The device folders of one recording: its own and those of a marker of it.
std::vector<std::string> holders_of(const OrvanePhone& phone, const std::string& name, std::string_view marker_prefix) {
    std::vector<std::string> out;
    for (const auto& entry : test::names_in(phone.recordings))
        if (entry == name || entry.starts_with(std::string(marker_prefix) + name)) out.push_back(entry);
    return out;
}

// The user's discard of a reviewed recording (even trials, with its verified PC copy) or of a
// capture still being written (odd trials). In trials 2, 3, 6, 7, ... the app writes to it
// between the check and the rename: bytes appended to imu.jsonl, or the capture finished. Killed
// anywhere; then a sync of the same PC finishes or hands back the marker, and a discard that
// met no change but never got to its end is made again. A recording the app wrote to is never
// deleted, never left hidden, and its PC copy stays.
Scenario orvane_discard(Harness& h) {
    struct State {
        OrvanePhone phone;
        std::string reviewed, capture, unit, token;
        fs::path copy;  // the reviewed recording's verified PC copy, imported the program's way
    };
    auto s = std::make_shared<State>();
    s->phone = add_phone(h, 3);
    s->reviewed = s->phone.complete[0];
    s->capture = s->phone.complete[1];
    fs::rename(s->phone.recordings / s->capture / "rgb.mp4", s->phone.recordings / s->capture / "rgb.mp4.partial");
    {
        Adb adb(find_adb(fs::path(sim::ADB_PROGRAM)));
        adb.connect();
        const OutputDirectory library = output_directory(h.dir / "discard-library" / "Orvane");
        auto lock = import_lock(library.staging);
        EXPECT_EQ(import_clip(adb, orvane::recordings_root("io.kestrova.orvane"), s->reviewed, library.output,
                              library.staging, SITE),
                  ClipResult::imported);
        s->unit = json_text::parse(test::read_file(s->phone.recordings / s->reviewed / "metadata.json"))["unit_id"];
        s->copy = library.output / s->unit;
    }
    copy_tree(s->phone.recordings, s->phone.pristine);
    s->token = h.service().issue_session_token(PHONE);
    const auto copy_digests = digests(s->copy, OrvanePhone::files());
    const Json copy_metadata = json_text::parse(test::read_file(s->copy / "metadata.json"));

    auto reviewed = [](int trial) { return trial % 2 == 0; };
    auto app_writes = [](int trial) { return (trial / 2) % 2 == 1; };
    auto name_of = [s, reviewed](int trial) { return reviewed(trial) ? s->reviewed : s->capture; };
    auto prefix_of = [reviewed](int trial) {
        return reviewed(trial) ? orvane::DISCARD_PREFIX : orvane::PROBLEM_DISCARD_PREFIX;
    };
    auto out = [&h](int trial) { return h.trial_dir(trial) / "pc1" / "Orvane"; };
    auto discard = [&h, s, out, name_of](int trial, bool as_reviewed, bool write) {
        return std::vector<std::string>{CRASH_CHILD,
                                        "orvane-discard",
                                        as_reviewed ? "reviewed" : "problem",
                                        name_of(trial),
                                        s->unit,
                                        (out(trial) / s->unit).string(),
                                        s->phone.recordings.string(),
                                        write ? "yes" : "no"};
    };
    // The recording wherever it is: every file holds its bytes, or what the app wrote, and none
    // is gone unless the app wrote nothing (the user's discard then covers it). Returns whether
    // the app's write is on the device.
    auto check_device = [=](int trial) {
        const OrvanePhone& phone = s->phone;
        const std::string name = name_of(trial);
        const auto holders = holders_of(phone, name, prefix_of(trial));
        EXPECT_LE(holders.size(), 1u);
        bool written = false;
        if (!holders.empty()) {
            const fs::path holder = phone.recordings / holders[0];
            for (const auto& file : test::names_in(phone.pristine / name)) {
                const bool finished = file == "rgb.mp4.partial" && fs::exists(holder / "rgb.mp4");
                const fs::path now = holder / (finished ? "rgb.mp4" : file);
                written = written || finished;
                if (!fs::exists(now)) {
                    EXPECT_FALSE(app_writes(trial)) << file << " is gone while the app wrote to the recording";
                    continue;
                }
                const std::string bytes = test::read_file(now), original = test::read_file(phone.pristine / name / file);
                if (file == "metadata.json") {
                    EXPECT_TRUE(json_equal(OrvanePhone::identity_free(json_text::parse(bytes)),
                                           OrvanePhone::identity_free(json_text::parse(original))));
                } else if (bytes != original) {
                    EXPECT_TRUE(app_writes(trial) && file == "imu.jsonl" && bytes == original + APP_APPENDED) << file;
                    written = true;
                }
            }
            for (const auto& file : test::names_in(holder))
                EXPECT_TRUE(fs::exists(phone.pristine / name / file) || (file == "rgb.mp4" && !reviewed(trial))) << file;
        }
        if (written) {
            EXPECT_EQ(test::names_in(phone.recordings / holders[0]).size(), test::names_in(phone.pristine / name).size());
        }
        phone.expect_kept(phone.complete[2], SITE);
        if (reviewed(trial)) EXPECT_EQ(tree_of(phone.recordings / s->capture), tree_of(phone.pristine / s->capture));
        else phone.expect_kept(s->reviewed, SITE);
        phone.check_unfinished();
        return written;
    };
    // The PC copy, where it is, is the verified copy; every other library folder verifies
    // against the device recording of its unit.
    auto check_library = [=](int trial) {
        if (!fs::exists(out(trial))) return;
        const auto on_device = s->phone.units();
        for (const fs::path& folder : library_folders(out(trial))) {
            const std::string unit = folder.filename();
            if (unit == s->unit) {
                EXPECT_EQ(test::failure_of([&] { verify_local(folder, copy_digests, copy_metadata); }), "");
                continue;
            }
            ASSERT_EQ(on_device.count(unit), 1u) << unit;
            const fs::path device = s->phone.recordings / on_device.at(unit);
            const Json metadata = json_text::parse(test::read_file(device / "metadata.json"));
            EXPECT_EQ(test::failure_of([&] { verify_local(folder, digests(device, OrvanePhone::files()), metadata); }), "")
                << unit;
        }
    };

    Scenario scenario;
    scenario.kinds = {KillPlan::Kind::device_event, KillPlan::Kind::moment};
    scenario.prepare = [=](int trial) {
        restore_tree(s->phone.pristine, s->phone.recordings);
        fs::create_directories(out(trial));
        copy_tree(s->copy, out(trial) / s->unit);
    };
    scenario.attempt = [=, &h](int trial, const std::optional<KillPlan>& plan) {
        return h.run_child(discard(trial, reviewed(trial), app_writes(trial)), plan);
    };
    scenario.check_interrupted = [=](int trial) {
        check_device(trial);
        check_library(trial);
    };
    scenario.resume = [=, &h](int trial) {
        const std::string synced = h.finish(sync_command(h, s->token, out(trial)));
        EXPECT_NE(synced.find(" discard_pending=0 "), std::string::npos) << synced;
        if (app_writes(trial)) {
            EXPECT_NE(synced.find(" discarded=0 "), std::string::npos) << synced;
            return;
        }
        // The user's word stands for a recording the app left alone: one that is still there
        // (never marked, or a remainder handed back) is discarded again, as the desktop offers.
        const fs::path folder = s->phone.recordings / name_of(trial);
        if (!fs::exists(folder)) return;
        bool whole = true;
        for (const auto& file : OrvanePhone::files()) whole = whole && fs::exists(folder / file);
        h.finish(discard(trial, reviewed(trial) && whole, false));
    };
    scenario.check_finished = [=](int trial) {
        const bool written = check_device(trial);
        const auto holders = holders_of(s->phone, name_of(trial), prefix_of(trial));
        if (app_writes(trial)) {
            // Never hidden: under its own name, or untouched if the kill came before the app wrote.
            EXPECT_EQ(holders, std::vector<std::string>{name_of(trial)});
            if (reviewed(trial)) {
                EXPECT_TRUE(fs::exists(out(trial) / s->unit)) << "the PC copy of a changed recording was removed";
            } else if (written) {
                // The finished capture is a recording now: the sync imported it.
                const Json metadata =
                    json_text::parse(test::read_file(s->phone.recordings / name_of(trial) / "metadata.json"));
                EXPECT_TRUE(fs::exists(out(trial) / metadata.value("unit_id", "none"))) << "not imported";
            }
        } else {
            EXPECT_TRUE(holders.empty()) << "the discard was not finished";
        }
        check_library(trial);
        if (fs::exists(staging_directory(out(trial)))) check_staging(out(trial), true);
    };
    return scenario;
}

// ---------------------------------------------------------------- a retirement that meets a change

// The retirement of a recording Drive holds; in odd trials the app appends to its imu.jsonl
// right after the rename to the cleanup marker. Killed anywhere; then another PC syncs twice.
// Appended bytes are never deleted and never stay under the marker: the recording is back
// under its name and reported in each sync; without the write it is retired.
Scenario orvane_changed_retirement(Harness& h) {
    struct State {
        OrvanePhone phone;
        std::string token, retired, unit;
        test::DriveRecordingRow row;
    };
    auto s = std::make_shared<State>();
    s->phone = add_phone(h, 2);
    s->retired = s->phone.complete[0];
    s->unit = test::unit_id_for(SITE, 300);
    write_identity(s->phone.recordings / s->retired, s->unit);
    copy_tree(s->phone.recordings, s->phone.pristine);
    s->row = put_on_drive(h, s->phone.pristine / s->retired, s->unit);
    s->token = h.service().issue_session_token(PHONE);

    auto app_writes = [](int trial) { return trial % 2 == 1; };
    auto retire = [&h, s, app_writes](int trial) {
        return std::vector<std::string>{CRASH_CHILD,          "orvane-retire",
                                        s->retired,           s->unit,
                                        SITE,                 h.service().origin(),
                                        s->token,             h.service().drive_host(),
                                        h.service().ca_file().string(), s->phone.recordings.string(),
                                        app_writes(trial) ? "yes" : "no"};
    };
    auto sync = [&h, s](int trial) { return sync_command(h, s->token, orvane_output(h, trial, 2)); };
    // Every file of the recording still there holds its bytes or the appended ones; one that is
    // gone is held by Drive byte for byte, and none goes once the app has written. Returns
    // whether the appended bytes are on the device.
    auto check_device = [&h, s](int) {
        const OrvanePhone& phone = s->phone;
        const auto holders = holders_of(phone, s->retired, orvane::PENDING_PREFIX);
        EXPECT_LE(holders.size(), 1u);
        bool written = false;
        if (!holders.empty()) {
            const fs::path holder = phone.recordings / holders[0];
            for (const auto& file : OrvanePhone::files()) {
                const std::string original = test::read_file(phone.pristine / s->retired / file);
                if (!fs::exists(holder / file)) {
                    EXPECT_EQ(h.service().drive_file_content(s->row.files.at(file).id), original)
                        << file << " is gone while Drive does not hold its bytes";
                    continue;
                }
                const std::string bytes = test::read_file(holder / file);
                if (bytes == original) continue;
                EXPECT_TRUE(file == "imu.jsonl" && bytes == original + APP_APPENDED) << file;
                written = true;
            }
            if (written) {
                EXPECT_EQ(test::names_in(holder).size(), OrvanePhone::files().size());
            }
        }
        phone.expect_kept(phone.complete[1], SITE);
        phone.check_unfinished();
        return written;
    };

    Scenario scenario;
    scenario.kinds = {KillPlan::Kind::device_event, KillPlan::Kind::moment};
    scenario.prepare = [s](int) { restore_tree(s->phone.pristine, s->phone.recordings); };
    scenario.attempt = [=, &h](int trial, const std::optional<KillPlan>& plan) { return h.run_child(retire(trial), plan); };
    scenario.check_interrupted = [=](int trial) { check_device(trial); };
    scenario.resume = [=, &h](int trial) {
        const bool written = check_device(trial);
        for (int run = 1; run <= (written ? 2 : 1); ++run) {
            const std::string synced = h.finish(sync(trial));
            if (!written) {
                EXPECT_NE(synced.find("cleanup_pending=0"), std::string::npos) << synced;
                continue;
            }
            EXPECT_NE(synced.find("cleanup_pending=1"), std::string::npos) << synced;
            EXPECT_NE(synced.find(s->retired + ": " + sentence(orvane::CleanupFailure::device_differs_from_drive)), std::string::npos) << synced;
        }
    };
    scenario.check_finished = [=, &h](int trial) {
        const bool written = check_device(trial);
        const auto holders = holders_of(s->phone, s->retired, orvane::PENDING_PREFIX);
        if (written) {
            EXPECT_EQ(holders, std::vector<std::string>{s->retired}) << "the changed recording is hidden or gone";
        } else {
            EXPECT_TRUE(holders.empty()) << "the recording Drive holds was not retired";
        }
        // The other PC holds a verified copy of the other recording only.
        const fs::path out = h.trial_dir(trial) / "pc2" / "Orvane";
        if (fs::exists(out)) {
            const Json other = json_text::parse(test::read_file(s->phone.recordings / s->phone.complete[1] / "metadata.json"));
            EXPECT_EQ(s->phone.check_library(out), std::set<std::string>{other.value("unit_id", "")});
            check_staging(out, true);
        }
    };
    return scenario;
}

// ---------------------------------------------------------------- E2 deletion

// The card's side of one E2 recording for the checks: its files wherever they are (its folder
// or a pending folder) and the deletion entries beside it.
struct E2Card {
    fs::path sd, pristine;  // pristine: a copy of the whole card before the trial

    // Every entry of the card outside the recording and its deletion entries, as it was.
    void expect_others_unchanged(const std::string& name) const {
        auto others = [&](const fs::path& root) {
            Tree tree = tree_of(root);
            std::erase_if(tree, [&](const auto& item) {
                return item.first == name || item.first.starts_with(name + "/") ||
                       item.first.starts_with(".e2-");
            });
            return tree;
        };
        EXPECT_EQ(others(sd), others(pristine));
    }

    // Deletion entries of the card; each must be one of `kind` for this recording and digest.
    std::vector<std::string> deletion_entries(const std::string& name, const std::string& kind,
                                              const std::string& digest) const {
        std::vector<std::string> entries;
        for (const auto& entry : test::names_in(sd)) {
            if (!entry.starts_with(".e2-")) continue;
            entries.push_back(entry);
            const std::string suffix = name + "-" + digest;
            EXPECT_TRUE(entry == ".e2-" + kind + "-" + suffix ||
                        entry == ".e2-manifest-" + kind + "-" + suffix ||
                        entry == ".e2-manifest-" + kind + "-" + suffix + ".tmp")
                << entry;
        }
        return entries;
    }

    // The recording's files still on the card, from its folder or its pending folder; every
    // one holds its original bytes, and none left the recording folder before it was renamed.
    std::set<std::string> files_left(const std::string& name, const std::string& kind,
                                     const std::string& digest,
                                     const std::vector<std::string>& files) const {
        std::set<std::string> left;
        const fs::path folder = sd / name,
                       pending = sd / (".e2-" + kind + "-" + name + "-" + digest);
        EXPECT_FALSE(fs::exists(folder) && fs::exists(pending));
        const fs::path holder = fs::exists(folder) ? folder : pending;
        for (const auto& file : files) {
            if (!fs::exists(holder / file)) continue;
            left.insert(file);
            EXPECT_EQ(checksum(holder / file), checksum(pristine / name / file)) << file;
        }
        if (fs::exists(folder)) {
            EXPECT_EQ(tree_of(folder), tree_of(pristine / name)) << "removed before the commit";
        }
        return left;
    }

    // The marker under its final name holds exactly the manifest; a temporary one a beginning of
    // it.
    void expect_marker(const std::string& name, const std::string& kind, const std::string& digest,
                       const std::string& payload) const {
        const fs::path marker = sd / (".e2-manifest-" + kind + "-" + name + "-" + digest);
        if (fs::exists(marker)) {
            EXPECT_EQ(test::read_file(marker), payload);
        }
        fs::path temporary = marker;
        temporary += ".tmp";
        if (fs::exists(temporary)) {
            EXPECT_TRUE(payload.starts_with(test::read_file(temporary)));
        }
    }

    void expect_deleted(const std::string& name) const {
        EXPECT_FALSE(fs::exists(fs::symlink_status(sd / name)));
        for (const auto& entry : test::names_in(sd))
            EXPECT_FALSE(entry.starts_with(".e2-")) << entry;
        expect_others_unchanged(name);
    }
};

std::vector<std::string> native_paths() {
    return {e2::NATIVE_FILES.begin(), e2::NATIVE_FILES.end()};
}

std::string manifest_digest_of(const fs::path& folder, const std::vector<std::string>& files,
                               std::string* payload, const std::string& kind,
                               const std::string& name) {
    e2::SizeMap sizes;
    e2::HashMap hashes;
    for (const auto& file : files) {
        sizes[file] = fs::file_size(folder / file);
        hashes[file] = checksum(folder / file);
    }
    if (payload) *payload = e2::detail::manifest_payload(kind, name, sizes, hashes);
    return e2::manifest_digest(e2::detail::manifest_of(sizes, hashes));
}

fs::path add_e2(Harness& h, E2Card& card) {
    const fs::path storage = h.dir / "e2";
    h.simulator.add_device(sim::DeviceKind::e2, E2_SERIAL, storage);
    card.sd = storage / "sd";
    card.pristine = h.dir / "e2-pristine";
    return storage;
}

Scenario e2_deletion(Harness& h) {
    struct State {
        E2Card card;
        fs::path copy;  // the verified PC copy, a library folder
        std::string unit, digest, payload_delete, payload_discard, token;
        test::DriveRecordingRow row;
    };
    auto s = std::make_shared<State>();
    add_e2(h, s->card);
    sim::write_e2_recording(s->card.sd, {.name = E2_NAME});
    sim::write_e2_recording(s->card.sd, {.name = E2_BYSTANDER});
    {
        // The PC copy, imported the program's way.
        Adb adb(find_adb(fs::path(sim::ADB_PROGRAM)));
        adb.connect();
        const fs::path output = h.dir / "library";
        fs::create_directories(output);
        const fs::path staging = staging_directory(output);
        platform::create_private_directory(staging);
        auto lock = import_lock(staging);
        const auto identity = e2::describe(adb, E2_NAME, SITE);
        EXPECT_TRUE(identity);
        e2::import_recording(adb, *identity, output, staging);
        s->unit = identity->unit_id;
        s->copy = output / s->unit;
    }
    // Drive holds the upload of that copy.
    std::map<std::string, std::string> contents;
    for (auto path : e2::LOCAL_FILES)
        contents[std::string(path)] = test::read_file(s->copy / std::string(path));
    s->row = h.service().put_on_drive(SITE, s->unit, contents);
    s->token = h.service().issue_session_token(PHONE);
    copy_tree(s->card.sd, s->card.pristine);
    s->digest = manifest_digest_of(s->card.sd / E2_NAME, native_paths(), &s->payload_delete,
                                   "delete", E2_NAME);
    manifest_digest_of(s->card.sd / E2_NAME, native_paths(), &s->payload_discard, "discard",
                       E2_NAME);
    const std::vector<std::string> copy_files(e2::LOCAL_FILES.begin(), e2::LOCAL_FILES.end());
    const auto copy_digests = digests(s->copy, copy_files);
    const Json copy_metadata = json_text::parse(test::read_file(s->copy / "metadata.json"));

    // Trials alternate the two reasons: a verified upload (even) and the user's discard (odd).
    auto kind_of = [](int trial) { return std::string(trial % 2 == 0 ? "delete" : "discard"); };
    auto deletion = [&h, s, kind_of](int trial) {
        if (kind_of(trial) == "delete")
            return std::vector<std::string>{CRASH_CHILD,
                                            "e2-delete-uploaded",
                                            E2_NAME,
                                            s->unit,
                                            SITE,
                                            h.service().origin(),
                                            s->token,
                                            h.service().drive_host(),
                                            h.service().ca_file().string()};
        return std::vector<std::string>{CRASH_CHILD, "e2-discard", E2_NAME,
                                        s->unit,     SITE,         s->copy.string()};
    };
    // The copy the removal was justified by: Drive's bytes, or the verified PC copy.
    auto check_justified = [&h, s, kind_of](int trial, const std::set<std::string>& left) {
        for (const auto& file : native_paths()) {
            if (left.count(file)) continue;
            const std::string original = checksum(s->card.pristine / E2_NAME / file);
            if (kind_of(trial) == "delete")
                EXPECT_EQ(
                    crypto::sha256_hex(h.service().drive_file_content(s->row.files.at(file).id)),
                    original)
                    << file;
            else
                EXPECT_EQ(checksum(s->copy / file), original) << file;
        }
    };
    auto check_copy = [s, copy_digests, copy_metadata] {
        EXPECT_EQ(test::failure_of([&] { verify_local(s->copy, copy_digests, copy_metadata); }),
                  "");
    };

    Scenario scenario = on_device(h, s->card.pristine, s->card.sd, deletion);
    scenario.check_interrupted = [=, &h](int trial) {
        const std::string kind = kind_of(trial);
        s->card.expect_others_unchanged(E2_NAME);
        s->card.deletion_entries(E2_NAME, kind, s->digest);
        s->card.expect_marker(E2_NAME, kind, s->digest,
                              kind == "delete" ? s->payload_delete : s->payload_discard);
        check_justified(trial, s->card.files_left(E2_NAME, kind, s->digest, native_paths()));
        check_copy();
    };
    scenario.resume = [&h, s, deletion](int trial) {
        // Any PC finishes from the card alone; one whose commit never happened is deleted anew.
        h.finish({CRASH_CHILD, "e2-finish-deletions"});
        if (fs::exists(s->card.sd / E2_NAME)) h.finish(deletion(trial));
    };
    scenario.check_finished = [=, &h](int) {
        s->card.expect_deleted(E2_NAME);
        check_copy();
        const auto row = h.service().drive_recording(SITE, s->unit);
        ASSERT_TRUE(row);
        EXPECT_EQ(row->files_sha256, s->row.files_sha256);
    };
    return scenario;
}

// ---------------------------------------------------------------- E2 problem recovery

Scenario e2_recovery(Harness& h) {
    struct State {
        E2Card card;
        std::vector<std::string> present;  // the native files the damaged recording still has
        std::string digest, payload;
    };
    auto s = std::make_shared<State>();
    add_e2(h, s->card);
    sim::write_e2_recording(s->card.sd, {.name = E2_NAME, .missing = {"Audio/audio.mp4"}});
    sim::write_e2_recording(s->card.sd, {.name = E2_BYSTANDER});
    copy_tree(s->card.sd, s->card.pristine);
    for (const auto& file : native_paths())
        if (file != "Audio/audio.mp4") s->present.push_back(file);
    s->digest =
        manifest_digest_of(s->card.sd / E2_NAME, s->present, &s->payload, "reject", E2_NAME);

    auto base = [&h](int trial) { return h.trial_dir(trial) / "troubleshooting"; };
    auto problem_folder = [base](int trial) {
        return base(trial) / SITE / ("e2-" + crypto::sha256_hex(E2_SERIAL).substr(0, 16)) / E2_NAME;
    };
    auto report_of = [problem_folder](int trial) -> std::optional<Json> {
        const fs::path report = problem_folder(trial) / "diagnostic.json";
        if (!fs::exists(report)) return std::nullopt;
        Json value =
            json_text::parse(test::read_file(report));  // replaced whole, never seen half-written
        EXPECT_EQ(value.value("schema", ""), e2::REPORT_SCHEMA);
        return value;
    };
    // Every copy under its final name holds the device's bytes.
    auto check_copies = [s, problem_folder](int trial) {
        const fs::path folder = problem_folder(trial);
        if (!fs::exists(folder)) return;
        for (const auto& [path, entry] : tree_of(folder)) {
            if (entry == "dir" || path == "diagnostic.json" || path == ".diagnostic.json.tmp" ||
                path.ends_with(".partial"))
                continue;
            EXPECT_EQ(entry.substr(entry.find(' ') + 1),
                      checksum(s->card.pristine / E2_NAME / path))
                << path;
        }
    };
    auto command = [base](int trial) {
        return std::vector<std::string>{CRASH_CHILD, "e2-recover", E2_NAME, SITE,
                                        base(trial).string()};
    };

    Scenario scenario = on_device(h, s->card.pristine, s->card.sd, command);
    scenario.check_interrupted = [=, &h](int trial) {
        s->card.expect_others_unchanged(E2_NAME);
        s->card.deletion_entries(E2_NAME, "reject", s->digest);
        s->card.expect_marker(E2_NAME, "reject", s->digest, s->payload);
        const std::set<std::string> left =
            s->card.files_left(E2_NAME, "reject", s->digest, s->present);
        check_copies(trial);
        // Files leave the card only once the recovery is complete and every copy matches.
        if (left.size() != s->present.size()) {
            const auto report = report_of(trial);
            ASSERT_TRUE(report);
            EXPECT_EQ((*report)["result"], e2::RECOVERED_PARTIAL);
            for (const auto& file : s->present)
                EXPECT_EQ(checksum(problem_folder(trial) / file),
                          checksum(s->card.pristine / E2_NAME / file))
                    << file;
        }
    };
    scenario.resume = [&h, command](int trial) { h.finish(command(trial)); };
    scenario.check_finished = [=, &h](int trial) {
        s->card.expect_deleted(E2_NAME);
        const auto report = report_of(trial);
        ASSERT_TRUE(report);
        EXPECT_EQ((*report)["result"], e2::RECOVERED_PARTIAL);
        EXPECT_EQ((*report)["recovery_complete"], true);
        Json expected = Json::object();
        std::set<std::string> expected_tree = {"diagnostic.json"};
        for (const auto& file : s->present) {
            const fs::path original = s->card.pristine / E2_NAME / file;
            expected[file] = {{"sha256", checksum(original)}, {"size", fs::file_size(original)}};
            for (fs::path p = file; !p.empty(); p = p.parent_path())
                expected_tree.insert(p.generic_string());
        }
        EXPECT_TRUE(json_equal((*report)["files"], expected)) << (*report)["files"].dump();
        std::set<std::string> found;
        for (const auto& [path, entry] : tree_of(problem_folder(trial))) found.insert(path);
        EXPECT_EQ(found, expected_tree);
        check_copies(trial);
    };
    return scenario;
}

// ---------------------------------------------------------------- E2 diagnostics exercises

// `--e2-debug --exercise` on an E2 with two recordings, killed anywhere while it installs,
// damages, imports and deletes its test recordings. Then a sync takes the card as the desktop
// would, and the tool runs once more: the library holds only the two recordings, and the card
// is again as it was.
Scenario e2_exercise(Harness& h) {
    struct State {
        E2Card card;
        std::string token;
    };
    auto s = std::make_shared<State>();
    add_e2(h, s->card);
    sim::write_e2_recording(s->card.sd, {.name = E2_NAME});
    sim::write_e2_recording(s->card.sd, {.name = E2_BYSTANDER});
    copy_tree(s->card.sd, s->card.pristine);
    s->token = h.service().issue_session_token(PHONE);

    // Each run has a folder of its own for the tool's temporary folders, its window lock and
    // the sync's problem folders.
    auto home = [&h](int trial) { return h.trial_dir(trial) / "home"; };
    auto library = [&h](int trial) { return h.trial_dir(trial) / "pc" / "E2"; };
    auto exercise = [home](int trial) {
        return std::vector<std::string>{"/usr/bin/env",        "-u",        "XDG_STATE_HOME",
                                        "TMPDIR=" + home(trial).string(), "HOME=" + home(trial).string(),
                                        KESTROVA_EXECUTABLE,   "--e2-debug", "--adb",
                                        sim::ADB_PROGRAM,      "--exercise"};
    };
    auto sync = [&h, s, home, library](int trial) {
        fs::create_directories(library(trial).parent_path());
        return std::vector<std::string>{"/usr/bin/env",
                                        "-u",
                                        "XDG_STATE_HOME",
                                        "HOME=" + home(trial).string(),
                                        SYNC_CHILD,
                                        h.service().origin(),
                                        s->token,
                                        SITE,
                                        h.service().drive_host(),
                                        h.service().ca_file().string(),
                                        library(trial).string(),
                                        sim::ADB_PROGRAM};
    };
    auto is_tool_entry = [](const std::string& path) { return path.find("20990101_") != std::string::npos; };

    Scenario scenario;
    scenario.kinds = {KillPlan::Kind::device_event, KillPlan::Kind::moment};
    scenario.prepare = [s, home](int trial) {
        restore_tree(s->card.pristine, s->card.sd);
        fs::create_directories(home(trial));
    };
    scenario.attempt = [&h, exercise](int trial, const std::optional<KillPlan>& plan) {
        return h.run_child(exercise(trial), plan);
    };
    // Whatever the moment, the card holds what it held, beside the tool's own entries.
    scenario.check_interrupted = [s, is_tool_entry](int) {
        Tree now = tree_of(s->card.sd);
        std::erase_if(now, [&](const auto& entry) { return is_tool_entry(entry.first); });
        EXPECT_EQ(now, tree_of(s->card.pristine));
    };
    scenario.resume = [&h, sync, exercise](int trial) {
        EXPECT_NE(h.finish(sync(trial)).find("done "), std::string::npos);
        h.finish(exercise(trial));
    };
    scenario.check_finished = [s, home, library](int trial) {
        EXPECT_EQ(tree_of(s->card.sd), tree_of(s->card.pristine));
        // Nothing of the tool's was imported or collected for diagnosis.
        EXPECT_FALSE(fs::exists(home(trial) / ".local" / "state"));
        if (!fs::exists(library(trial))) return;  // the uninterrupted run has no sync
        std::set<std::string> names;
        for (const fs::path& folder : library_folders(library(trial))) {
            const Json metadata = json_text::parse(test::read_file(folder / "metadata.json"));
            EXPECT_EQ(metadata["source"]["device_serial"], E2_SERIAL) << folder;
            names.insert(metadata["source"]["recording_name"].get<std::string>());
        }
        EXPECT_EQ(names, (std::set<std::string>{E2_NAME, E2_BYSTANDER}));
    };
    return scenario;
}

// ---------------------------------------------------------------- upload

Scenario upload(Harness& h) {
    struct State {
        std::string token;
    };
    auto s = std::make_shared<State>();
    s->token = h.service().issue_session_token(PHONE);
    const std::map<std::string, std::string> payload = {
        {"rgb.mp4", test::pattern_bytes(5 * UPLOAD_CHUNK + 777, 1)},
        {"frames.jsonl", test::pattern_bytes(UPLOAD_CHUNK + 5, 2)},
        {"imu.jsonl", test::pattern_bytes(300, 3)}};
    // Each trial uploads a unit of its own: Drive keeps what an earlier one verified.
    auto unit = [](int trial) { return test::unit_id_for(SITE, trial); };
    auto folder = [&h, unit](int trial) { return h.trial_dir(trial) / "library" / unit(trial); };
    auto root = [&h](int trial) { return h.trial_dir(trial) / "workspace"; };
    auto expected = [folder](int trial) {
        return digests(folder(trial), {"rgb.mp4", "frames.jsonl", "imu.jsonl", "metadata.json"});
    };
    auto events = std::make_shared<std::map<int, std::string>>();
    auto command = [&h, s, unit, folder, root, events](int trial) {
        return std::vector<std::string>{CRASH_CHILD,
                                        "upload",
                                        h.service().origin(),
                                        s->token,
                                        SITE,
                                        h.service().drive_host(),
                                        h.service().ca_file().string(),
                                        root(trial).string(),
                                        folder(trial).string(),
                                        events->at(trial),
                                        std::to_string(UPLOAD_CHUNK)};
    };
    auto check_recording = [folder, expected](int trial) {
        const Json metadata = json_text::parse(test::read_file(folder(trial) / "metadata.json"));
        EXPECT_EQ(test::failure_of([&] { verify_local(folder(trial), expected(trial), metadata); }),
                  "");
    };
    // What Drive verified holds exactly the recording's bytes.
    auto check_drive = [&h, unit, folder](int trial) {
        const auto row = h.service().drive_recording(SITE, unit(trial));
        if (!row) return false;
        for (const auto& [name, file] : row->files)
            EXPECT_EQ(h.service().drive_file_content(file.id),
                      test::read_file(folder(trial) / name))
                << name;
        return true;
    };
    const SiteProfile profile{SITE, SITE, h.service().origin()};

    // Each run's journals read as valid journals of this site and unit, whatever the moment;
    // beside them only the lock and temporaries a killed journal write left. Once finished,
    // a run is gone, or kept (a temporary counts as a pending upload) with its journal completed.
    auto check_runs = [=](int trial, bool finished) {
        const std::regex temporary("\\." + unit(trial) + "\\.json-[0-9a-f]{32}");
        for (const auto& run : test::names_in(root(trial))) {
            if (run == "import.lock") continue;
            EXPECT_TRUE(std::regex_match(run, RUN_NAME())) << run;
            const fs::path journals = root(trial) / run / "uploads" / SITE;
            const fs::path journal = journals / (unit(trial) + ".json");
            std::optional<Json> state;
            EXPECT_EQ(test::failure_of([&] {
                          if (fs::exists(journal))
                              state = read_state(journal, profile, unit(trial));
                      }),
                      "");
            bool stray = false;
            for (const auto& name : test::names_in(journals)) {
                stray = stray || std::regex_match(name, temporary);
                EXPECT_TRUE(name == "import.lock" || name == journal.filename() ||
                            std::regex_match(name, temporary))
                    << name;
            }
            if (finished) {
                EXPECT_TRUE(stray) << run << " was kept without a reason";
                EXPECT_TRUE(!state || state->value("completed", false))
                    << run << " holds an unfinished journal";
            }
        }
    };

    Scenario scenario;
    scenario.kinds = {KillPlan::Kind::output_line, KillPlan::Kind::moment};
    scenario.prepare = [=, &h](int trial) {
        Json metadata = test::orvane_metadata(unit(trial));
        metadata["site_id"] = SITE;
        fs::create_directories(folder(trial));
        for (const auto& [name, bytes] : payload) test::write_file(folder(trial) / name, bytes);
        test::write_file(folder(trial) / "metadata.json", json_text::pretty(metadata) + "\n");
        FileManifest manifest;
        for (const auto& [name, digest] : expected(trial))
            manifest[name] = FileRecord{fs::file_size(folder(trial) / name), digest};
        (*events)[trial] =
            h.service().approve_unit(SITE, unit(trial), unit_files_sha256(unit(trial), manifest));
    };
    scenario.attempt = [&h, command](int trial, const std::optional<KillPlan>& plan) {
        return h.run_child(command(trial), plan);
    };
    scenario.check_interrupted = [=](int trial) {
        check_recording(trial);
        check_drive(trial);
        check_runs(trial, false);
    };
    scenario.resume = [&h, command](int trial) {
        EXPECT_NE(h.finish(command(trial)).find("uploaded"), std::string::npos);
    };
    scenario.check_finished = [=, &h](int trial) {
        check_recording(trial);
        EXPECT_TRUE(check_drive(trial)) << "Drive holds no verified copy";
        check_runs(trial, true);
    };
    return scenario;
}

// ---------------------------------------------------------------- Wi-Fi receiver

Scenario wifi_receive(Harness& h) {
    struct State {
        fs::path source, config;
        std::string manifest;
        std::vector<std::string> requests;  // every request of one transfer, in order
    };
    auto s = std::make_shared<State>();
    s->source =
        sim::write_e2_recording(h.dir / "recorder", {.name = E2_NAME, .device_sn = "E2SIM0009"});
    s->manifest = e2wifi::manifest_of(s->source);
    s->config = h.dir / "settings" / "e2-wifi-receiver.json";
    test::write_file(s->config, Json({{"schema", e2::CONFIG_SCHEMA},
                                      {"site_id", SITE},
                                      {"port", WIFI_PORT},
                                      {"token", WIFI_TOKEN}})
                                    .dump());
    // The recorder's transfer: a check and the file for each native file, then the finish.
    for (const auto& file : native_paths()) {
        const std::string bytes = test::read_file(s->source / file);
        const std::string size = std::to_string(bytes.size()), digest = crypto::sha256_hex(bytes);
        s->requests.push_back(
            e2wifi::file_head(e2wifi::CHECK_FILE_TYPE, WIFI_TOKEN, E2_NAME, file, size, digest));
        s->requests.push_back(
            e2wifi::file_head(e2wifi::FILE_TYPE, WIFI_TOKEN, E2_NAME, file, size, digest) + bytes);
    }
    s->requests.push_back(e2wifi::finish_head(WIFI_TOKEN, E2_NAME, s->manifest));

    auto output = [&h](int trial) { return h.trial_dir(trial) / "data" / SITE / "recordings"; };
    auto staging = [&h](int trial) { return h.trial_dir(trial) / "data" / ".e2-wifi-receiving"; };
    auto history = [&h](int trial) {
        return h.trial_dir(trial) / "settings" / "e2-wifi-pc-recordings.json";
    };
    auto receiver = [=](int trial) {
        fs::create_directories(history(trial).parent_path());
        return std::vector<std::string>{CRASH_CHILD,
                                        "wifi-receive",
                                        s->config.string(),
                                        SITE,
                                        output(trial).string(),
                                        staging(trial).string(),
                                        history(trial).string()};
    };
    // A published folder holds the recorder's exact bytes and verifies with its own metadata.
    auto check_library = [s, output](int trial) {
        std::vector<std::string> units;
        for (const fs::path& folder : library_folders(output(trial))) {
            units.push_back(folder.filename());
            auto expected = digests(s->source, native_paths());
            expected["metadata.json"] = checksum(folder / "metadata.json");
            const Json metadata = json_text::parse(test::read_file(folder / "metadata.json"));
            EXPECT_EQ(test::failure_of([&] { verify_local(folder, expected, metadata); }), "")
                << folder;
            EXPECT_EQ(metadata.value("unit_id", ""), folder.filename());
        }
        return units;
    };
    // The history loads; a staged file under its final name was verified on arrival.
    auto check_store = [s, output, staging, history](int trial) {
        EXPECT_EQ(test::failure_of([&] {
                      e2::RecordingStore store(output(trial), staging(trial), SITE, history(trial));
                  }),
                  "");
        const fs::path staged = staging(trial) / E2_NAME;
        if (!fs::exists(staged)) return;
        for (const auto& [path, entry] : tree_of(staged)) {
            if (entry == "dir" || path.ends_with(".receiving") || path == "metadata.json") continue;
            EXPECT_EQ(entry.substr(entry.find(' ') + 1), checksum(s->source / path)) << path;
        }
    };

    Scenario scenario;
    scenario.kinds = {KillPlan::Kind::transfer};
    scenario.prepare = [](int) {};
    scenario.attempt = [s, receiver](int trial, const std::optional<KillPlan>& plan) {
        Attempt attempt;
        test::ChildProcess child(receiver(trial), {.own_process_group = true});
        const auto listening = child.line(30s);
        EXPECT_EQ(listening, "listening") << child.output();
        const e2wifi::Endpoint at{"127.0.0.1", WIFI_PORT, WIFI_TOKEN};
        std::optional<std::string> reply;
        for (std::size_t i = 0; i < s->requests.size(); ++i) {
            const std::string& request = s->requests[i];
            e2wifi::Connection connection(at);
            if (plan && static_cast<int>(i) + 1 == plan->index) {
                connection.send(std::string_view(request).substr(
                    0, static_cast<std::size_t>(plan->fraction * request.size())));
                std::this_thread::sleep_for(plan->delay);
                child.signal(SIGKILL);
                attempt.killed = true;
                break;
            }
            connection.send(request);
            connection.shutdown_send();
            reply = connection.reply();
        }
        attempt.completed = !attempt.killed && reply == "PC_RECORDING_VERIFIED " + s->manifest;
        attempt.output = reply.value_or("no reply");
        attempt.extent.requests = static_cast<int>(s->requests.size());
        child.signal(SIGKILL);
        child.finish(30s);
        return attempt;
    };
    scenario.check_interrupted = [=, &h](int trial) {
        EXPECT_LE(check_library(trial).size(), 1u);
        check_store(trial);
    };
    scenario.resume = [s, receiver](int trial) {
        test::ChildProcess child(receiver(trial), {.own_process_group = true});
        EXPECT_EQ(child.line(30s), "listening") << child.output();
        EXPECT_EQ(e2wifi::send_recording({"127.0.0.1", WIFI_PORT, WIFI_TOKEN}, s->source),
                  "PC_RECORDING_VERIFIED " + s->manifest);
        child.signal(SIGKILL);
        child.finish(30s);
    };
    scenario.check_finished = [=, &h](int trial) {
        const std::vector<std::string> units = check_library(trial);
        ASSERT_EQ(units.size(), 1u);
        check_store(trial);
        EXPECT_FALSE(fs::exists(staging(trial) / E2_NAME));
        const std::string history_text = test::read_file(history(trial));
        EXPECT_NE(history_text.find(s->manifest), std::string::npos);
        EXPECT_NE(history_text.find(units[0]), std::string::npos);
    };
    return scenario;
}

// ---------------------------------------------------------------- the session's whole road

// The desktop's session on its whole road (tests/reliability/road_child: the program's own
// start, with the saved sign-in and a workspace in the temporary folder), killed at a point of
// one step of the road, the steps taken in turn; within a step at a line of it, then a device
// event after it, a moment before the next line, or a Drive chunk. Then the next start makes
// one connection, after which no marker may be left, and another drives the road to its end.
struct RoadStep {
    const char* name;
    const char* line;  // the driver's line that starts it
};

struct RoadRun {
    std::vector<RoadStep> steps;
    std::vector<std::string> discards;  // recordings the user discards
    std::string token;
    std::set<std::string> drive_before;  // Drive folders of earlier trials
    std::string outputs;                 // every run of the current trial
    struct Figures {
        int tried = 0, landed = 0;
    };
    std::map<std::string, Figures> figures;
    std::vector<long long> resent;  // bytes Drive received twice, for each resumed trial
    int kept_runs = 0;              // runs kept for a journal temporary after the road was done

    bool discard_confirmed(const std::string& name) const {
        return outputs.find("\ndiscard " + name + "\n") != std::string::npos ||
               outputs.starts_with("discard " + name + "\n");
    }
};

// What differs between devices: the device as it was before the trial, every invariant of
// the device, the PC and Drive, and the markers of unfinished deletions on the device.
struct RoadDevice {
    std::function<void(int trial)> restore;
    std::function<void(int trial, bool finished)> check;
    std::function<std::vector<std::string>()> markers;
};

fs::path road_home(Harness& h, int trial) { return h.trial_dir(trial) / "home"; }

// The library folders of every run of the trial's workspace.
std::vector<fs::path> road_libraries(Harness& h, int trial) {
    std::vector<fs::path> roots;
    const fs::path temporary = road_home(h, trial) / "tmp";
    for (const auto& cache : test::names_in(temporary)) {
        if (!cache.starts_with("Kestrova-Import-Cache")) continue;
        for (const auto& run : test::names_in(temporary / cache)) {
            const fs::path root = temporary / cache / run / SITE / "recordings";
            if (std::regex_match(run, RUN_NAME()) && fs::exists(root)) roots.push_back(root);
        }
    }
    return roots;
}

// Drive's folders of this trial, each of a unit whose approval the user completed.
std::vector<test::DriveFolder> road_drive_folders(Harness& h, const RoadRun& r) {
    std::set<std::string> approved;
    for (const auto& approval : h.service().approvals())
        if (approval.complete) approved.insert(approval.unit_id);
    std::vector<test::DriveFolder> folders;
    for (const auto& folder : h.service().drive_folders()) {
        if (r.drive_before.contains(folder.id)) continue;
        EXPECT_TRUE(approved.contains(folder.unit_id)) << folder.unit_id << " was never approved";
        folders.push_back(folder);
    }
    return folders;
}

Scenario session_road_of(Harness& h, const std::string& label, std::shared_ptr<RoadRun> r, RoadDevice device) {
    auto command = [&h, r](int trial, const char* mode) {
        std::vector<std::string> argv{ROAD_CHILD,       h.service().origin(), h.service().drive_host(),
                                      h.service().ca_file().string(), sim::ADB_PROGRAM,
                                      road_home(h, trial).string(), mode};
        argv.insert(argv.end(), r->discards.begin(), r->discards.end());
        return argv;
    };
    Scenario scenario;
    scenario.prepare = [&h, r, device](int trial) {
        device.restore(trial);
        SessionStore(road_home(h, trial) / "config" / "kestrova-import" / "session.token").save(r->token);
        r->drive_before.clear();
        for (const auto& folder : h.service().drive_folders()) r->drive_before.insert(folder.id);
        h.service().clear_requests();
        r->outputs.clear();
    };
    scenario.attempt = [&h, r, command](int trial, const std::optional<KillPlan>& plan) {
        Attempt attempt = h.run_child(command(trial, "road"), plan);
        r->outputs += attempt.output;
        return attempt;
    };
    scenario.choose = [r](std::mt19937_64& rng, const Extent& extent, int trial) {
        const RoadStep& step = r->steps[static_cast<std::size_t>(trial - 1) % r->steps.size()];
        auto uniform = [&rng](std::int64_t low, std::int64_t high) {
            return std::uniform_int_distribution<std::int64_t>(low, std::max(low, high))(rng);
        };
        KillPlan plan;
        if (step.line == std::string("uploading ")) {
            plan.kind = KillPlan::Kind::drive_chunk;
            plan.index = static_cast<int>(uniform(1, extent.chunks - 1));
            plan.delay = Micros(uniform(0, 20000));
            return plan;
        }
        std::vector<std::size_t> lines;
        for (std::size_t i = 0; i < extent.marks.size(); ++i)
            if (extent.marks[i].text.starts_with(step.line)) lines.push_back(i);
        EXPECT_FALSE(lines.empty()) << "the road has no step " << step.name;
        if (lines.empty()) return plan;
        const std::size_t i = lines[static_cast<std::size_t>(uniform(0, static_cast<std::int64_t>(lines.size()) - 1))];
        const Extent::Mark& mark = extent.marks[i];
        const Extent::Mark next =
            i + 1 < extent.marks.size() ? extent.marks[i + 1] : Extent::Mark{extent.device_events, extent.duration, ""};
        plan.kind = KillPlan::Kind::after_line;
        plan.index = static_cast<int>(i) + 1;
        // The device's steps are cut between its commands, the others at a moment of theirs.
        const bool on_device = step.line == std::string("connect") || step.line == std::string("retiring ") ||
                               step.line == std::string("discard ");
        if (on_device && next.events > mark.events) {
            plan.events = static_cast<int>(uniform(1, next.events - mark.events));
        } else {
            plan.delay = Micros(uniform(0, (next.at - mark.at).count()));
        }
        return plan;
    };
    // The step a kill cut is the last the driver had begun.
    scenario.observe = [r](int trial, const KillPlan&, const Attempt& attempt) {
        const RoadStep& planned = r->steps[static_cast<std::size_t>(trial - 1) % r->steps.size()];
        ++r->figures[planned.name].tried;
        if (!attempt.killed) return;
        ++r->figures[planned.name].landed;
        std::string cut = "start";
        std::istringstream lines(attempt.output);
        for (std::string line; std::getline(lines, line);)
            for (const RoadStep& step : r->steps)
                if (line.starts_with(step.line)) cut = step.name;
        ++r->figures[std::string("cut: ") + cut].landed;
    };
    scenario.report = [r, label] {
        std::string text, cut;
        for (const RoadStep& step : r->steps) {
            const RoadRun::Figures& f = r->figures[step.name];
            text += std::string(text.empty() ? "" : ", ") + step.name + " " + std::to_string(f.tried) + " tried/" +
                    std::to_string(f.landed) + " landed";
        }
        for (const auto& [name, f] : r->figures)
            if (name.starts_with("cut: "))
                cut += std::string(cut.empty() ? "" : ", ") + name.substr(5) + " " + std::to_string(f.landed);
        long long most = 0, total = 0;
        for (long long bytes : r->resent) {
            most = std::max(most, bytes);
            total += bytes;
        }
        std::printf("crash consistency %s by step: %s; kills landed in: %s; bytes re-sent per resume: at most %lld, "
                    "%lld in %zu resumes (chunk %lld); runs kept for a journal temporary: %d\n",
                    label.c_str(), text.c_str(), cut.c_str(), most, total, r->resent.size(),
                    static_cast<long long>(CHUNK_SIZE), r->kept_runs);
    };
    scenario.check_interrupted = [device](int trial) { device.check(trial, false); };
    scenario.resume = [&h, r, command, device](int trial) {
        r->outputs += h.finish(command(trial, "connect"));
        for (const auto& marker : device.markers()) ADD_FAILURE() << marker << " was left after the next connection";
        device.check(trial, false);
        r->outputs += h.finish(command(trial, "road"));
    };
    scenario.check_finished = [&h, r, device](int trial) {
        device.check(trial, true);
        EXPECT_NE(r->outputs.find("road done"), std::string::npos) << r->outputs;
        // Closed with nothing left to do, the program keeps no unfinished upload. A run may stay
        // only for the temporary of a journal write the kill cut short (the workspace keeps
        // whatever it cannot prove finished), its journals all completed.
        static const std::regex temporary(R"(\.unit_[A-Za-z0-9_]+\.json-[0-9a-f]{32})");
        const SiteProfile profile{SITE, SITE, h.service().origin()};
        for (const fs::path& root : road_libraries(h, trial)) {
            const fs::path run = root.parent_path().parent_path();
            EXPECT_TRUE(pending_unit_ids(profile, run / "uploads").empty()) << run << " holds an unfinished journal";
            bool stray = false;
            for (const auto& name : test::names_in(run / "uploads" / SITE)) {
                stray = stray || std::regex_match(name, temporary);
                EXPECT_TRUE(name == "import.lock" || name.ends_with(".json") || std::regex_match(name, temporary))
                    << run << ": " << name;
            }
            EXPECT_TRUE(stray) << run << " was kept without a reason";
            if (stray) ++r->kept_runs;
        }
        // The upload went on from its journal: what was sent twice is at most the chunk in flight.
        long long sent = 0, held = 0;
        for (const auto& request : h.service().requests(test::Endpoint::drive_chunk))
            sent += static_cast<long long>(request.body_bytes);
        for (const auto& row : h.service().drive_recordings())
            if (!r->drive_before.contains(row.folder_id))
                for (const auto& [path, file] : row.files) held += static_cast<long long>(file.size);
        const long long resent = sent - held;
        EXPECT_LE(resent, trial == 0 ? 0 : CHUNK_SIZE) << "bytes sent again";
        if (trial > 0) r->resent.push_back(resent);
    };
    return scenario;
}

// A recording-app device with three recordings: two to approve, the first large enough for
// three Drive chunks, and one the user discards.
Scenario session_road(Harness& h) {
    struct State {
        fs::path recordings, pristine;
        std::vector<std::string> names;  // approved: [0] (large), [2]; discarded: [1]
    };
    auto s = std::make_shared<State>();
    auto r = std::make_shared<RoadRun>();
    r->steps = {{"import", "connect"},          {"approval", "approve"},     {"upload chunks", "uploading "},
                {"after the last byte", "verifying "}, {"retirement", "retiring "}, {"discard", "discard "}};
    const fs::path storage = h.dir / "road-phone";
    h.simulator.add_device(sim::DeviceKind::orvane, "ORV0002", storage, {.packages = {"io.kestrova.orvane"}});
    s->recordings = sim::orvane_recordings_dir(storage);
    for (const fs::path& clip : sim::write_orvane_recordings(s->recordings, 3)) s->names.push_back(clip.filename());
    {
        // A free box after the media: the video stays playable and takes three 8 MiB chunks.
        const std::string padding = test::pattern_bytes(2 * CHUNK_SIZE + 777 * 1024, 36);
        const std::uint32_t size = static_cast<std::uint32_t>(8 + padding.size());
        std::string box = {static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                           static_cast<char>(size >> 8), static_cast<char>(size)};
        std::ofstream out(s->recordings / s->names[0] / "rgb.mp4", std::ios::binary | std::ios::app);
        out << box << "free" << padding;
    }
    s->pristine = h.dir / "road-phone-pristine";
    copy_tree(s->recordings, s->pristine);
    r->token = h.service().issue_session_token(PHONE);
    const std::string discarded = s->names[1];
    r->discards = {discarded};

    // The pristine recording a copy is of, by the bytes of its video.
    auto recording_of = [s](const std::string& rgb_digest) -> std::optional<std::string> {
        for (const auto& name : s->names)
            if (checksum(s->pristine / name / "rgb.mp4") == rgb_digest) return name;
        return std::nullopt;
    };
    // A copy's metadata is the recording's, with this site's identity under `unit` (none: as
    // it was).
    auto expect_metadata = [s](const std::string& name, const std::string& text, const std::string& unit) {
        const Json metadata = json_text::parse(text);
        const Json original = json_text::parse(test::read_file(s->pristine / name / "metadata.json"));
        if (unit.empty()) {
            EXPECT_TRUE(json_equal(metadata, original)) << name << " changed before it had its identity";
            return;
        }
        EXPECT_TRUE(json_equal(OrvanePhone::identity_free(metadata), OrvanePhone::identity_free(original))) << name;
        EXPECT_EQ(metadata.value("unit_id", ""), unit) << name;
        EXPECT_EQ(metadata.value("site_id", ""), SITE) << name;
    };
    // Drive holds bytes only of approved recordings, each exactly as it was; returns the
    // verified rows by recording.
    auto check_drive = [&h, s, r, recording_of, expect_metadata, discarded] {
        for (const auto& folder : road_drive_folders(h, *r)) {
            std::optional<std::string> name;
            for (const auto& file : folder.files)
                if (file.name == "rgb.mp4") name = recording_of(crypto::sha256_hex(h.service().drive_file_content(file.id)));
            if (!name) continue;  // the video is still on its way
            EXPECT_NE(*name, discarded) << "Drive holds the discarded recording";
            for (const auto& file : folder.files) {
                const std::string bytes = h.service().drive_file_content(file.id);
                if (file.name == "metadata.json") {
                    expect_metadata(*name, bytes, folder.unit_id);
                } else {
                    EXPECT_EQ(crypto::sha256_hex(bytes), checksum(s->pristine / *name / file.name))
                        << file.name;
                }
            }
        }
        std::map<std::string, test::DriveRecordingRow> rows;
        for (const auto& row : h.service().drive_recordings()) {
            if (r->drive_before.contains(row.folder_id)) continue;
            const auto name = recording_of(crypto::sha256_hex(h.service().drive_file_content(row.files.at("rgb.mp4").id)));
            EXPECT_TRUE(name) << row.unit_id << " holds no recording's video";
            if (!name) continue;
            EXPECT_FALSE(rows.contains(*name)) << *name << " is on Drive twice";
            rows[*name] = row;
        }
        return rows;
    };
    // Every device recording is in its folder or one marker, each file there as it was; a
    // file that is gone is on Drive byte for byte, or its recording's discard was confirmed.
    auto check_device = [&h, s, r, discarded, expect_metadata](
                            const std::map<std::string, test::DriveRecordingRow>& rows, bool finished) {
        std::map<std::string, std::vector<std::string>> holders;
        for (const auto& entry : test::names_in(s->recordings)) {
            bool known = false;
            for (const auto& name : s->names) {
                if (entry == name || (entry.starts_with(".kestrova-") && entry.find(name) != std::string::npos)) {
                    holders[name].push_back(entry);
                    known = true;
                }
            }
            EXPECT_TRUE(known) << entry;
            if (finished) ADD_FAILURE() << entry << " is still on the device";
        }
        for (const auto& name : s->names) {
            EXPECT_LE(holders[name].size(), 1u) << name;
            const fs::path holder = s->recordings / (holders[name].empty() ? name : holders[name][0]);
            for (const auto& file : OrvanePhone::files()) {
                if (fs::exists(holder / file)) {
                    if (file == "metadata.json") {
                        const std::string text = test::read_file(holder / file);
                        expect_metadata(name, text, json_text::parse(text).value("unit_id", ""));
                    } else {
                        EXPECT_EQ(checksum(holder / file), checksum(s->pristine / name / file)) << name << "/" << file;
                    }
                } else if (name == discarded) {
                    EXPECT_TRUE(r->discard_confirmed(name)) << name << "/" << file << " is gone without a confirmed discard";
                } else {
                    const auto row = rows.find(name);
                    ASSERT_NE(row, rows.end()) << name << "/" << file << " is gone while Drive does not hold it";
                    const std::string bytes = h.service().drive_file_content(row->second.files.at(file).id);
                    if (file != "metadata.json") {
                        EXPECT_EQ(crypto::sha256_hex(bytes), checksum(s->pristine / name / file)) << name << "/" << file;
                    }
                }
            }
        }
    };
    // Every library folder is a whole verified copy of a device recording under its unit id.
    auto check_library = [&h, s, recording_of, expect_metadata](int trial, bool finished) {
        for (const fs::path& root : road_libraries(h, trial)) {
            check_staging(root, finished);
            for (const fs::path& folder : library_folders(root)) {
                if (finished) ADD_FAILURE() << folder << " was left on the PC";
                const auto name = recording_of(checksum(folder / "rgb.mp4"));
                ASSERT_TRUE(name) << folder << " holds no recording's video";
                const std::string text = test::read_file(folder / "metadata.json");
                expect_metadata(*name, text, folder.filename());
                auto expected = digests(s->pristine / *name, OrvanePhone::files());
                expected["metadata.json"] = crypto::sha256_hex(text);
                EXPECT_EQ(test::failure_of([&] { verify_local(folder, expected, json_text::parse(text)); }), "")
                    << folder;
            }
        }
    };

    RoadDevice device;
    device.restore = [s](int) { restore_tree(s->pristine, s->recordings); };
    device.check = [s, check_drive, check_device, check_library](int trial, bool finished) {
        const auto rows = check_drive();
        check_device(rows, finished);
        check_library(trial, finished);
        if (finished) {
            EXPECT_TRUE(rows.contains(s->names[0]) && rows.contains(s->names[2])) << "an approved recording is not on Drive";
        }
    };
    device.markers = [s] {
        std::vector<std::string> out;
        for (const auto& entry : test::names_in(s->recordings))
            if (entry.starts_with(".kestrova-")) out.push_back(entry);
        return out;
    };
    return session_road_of(h, "session_road", r, device);
}

// An E2 with a take to approve: its retirement is the E2's verified deletion. Each trial
// writes a take of its own (an E2's unit id follows from the take), and its pristine copy.
Scenario session_e2_road(Harness& h) {
    constexpr int TAKES = 1;
    struct State {
        E2Card card;
        std::vector<std::string> takes;
        std::map<std::string, std::string> digest, payload;  // of each take's deletion manifest
    };
    auto s = std::make_shared<State>();
    auto r = std::make_shared<RoadRun>();
    r->steps = {{"import", "connect"},
                {"approval", "approve"},
                {"upload chunks", "uploading "},
                {"after the last byte", "verifying "},
                {"E2 deletion", "retiring "}};
    add_e2(h, s->card);
    r->token = h.service().issue_session_token(PHONE);
    const fs::path base = h.dir / "e2-base";  // the card without takes
    copy_tree(s->card.sd, base);

    // The take a copy is of, by its own description of itself.
    auto take_of = [s](const std::string& metainfo_digest) -> std::optional<std::string> {
        for (const auto& take : s->takes)
            if (checksum(s->card.pristine / take / "metainfo.json") == metainfo_digest) return take;
        return std::nullopt;
    };
    auto drive_digest = [&h](const test::DriveFile& file) {
        return crypto::sha256_hex(h.service().drive_file_content(file.id));
    };
    auto check_drive = [&h, s, r, take_of, drive_digest] {
        for (const auto& folder : road_drive_folders(h, *r)) {
            std::optional<std::string> take;
            for (const auto& file : folder.files)
                if (file.name == "metainfo.json") take = take_of(drive_digest(file));
            if (!take) continue;  // its description is still on its way
            for (const auto& file : folder.files)
                if (file.name != "metadata.json") {
                    EXPECT_EQ(drive_digest(file), checksum(s->card.pristine / *take / file.name)) << file.name;
                }
        }
        std::map<std::string, test::DriveRecordingRow> rows;
        for (const auto& row : h.service().drive_recordings()) {
            if (r->drive_before.contains(row.folder_id)) continue;
            const auto take = take_of(drive_digest(row.files.at("metainfo.json")));
            EXPECT_TRUE(take) << row.unit_id << " holds no take";
            if (!take) continue;
            EXPECT_FALSE(rows.contains(*take)) << *take << " is on Drive twice";
            rows[*take] = row;
        }
        return rows;
    };
    // Outside its takes and their deletion entries the card stays as it was; each take is in
    // its folder as it was or in its pending folder, and a file that left the card is on Drive.
    auto check_card = [&h, s, drive_digest](const std::map<std::string, test::DriveRecordingRow>& rows, bool finished) {
        auto others = [s](const fs::path& root) {
            Tree tree = tree_of(root);
            std::erase_if(tree, [&](const auto& item) {
                for (const auto& take : s->takes)
                    if (item.first == take || item.first.starts_with(take + "/")) return true;
                return item.first.starts_with(".e2-");
            });
            return tree;
        };
        EXPECT_EQ(others(s->card.sd), others(s->card.pristine));
        for (const auto& entry : test::names_in(s->card.sd)) {
            if (!entry.starts_with(".e2-")) continue;
            if (finished) ADD_FAILURE() << entry << " is still on the card";
            bool known = false;
            for (const auto& take : s->takes) {
                const std::string suffix = take + "-" + s->digest.at(take);
                known = known || entry == ".e2-delete-" + suffix || entry == ".e2-manifest-delete-" + suffix ||
                        entry == ".e2-manifest-delete-" + suffix + ".tmp";
            }
            EXPECT_TRUE(known) << entry;
        }
        for (const auto& take : s->takes) {
            s->card.expect_marker(take, "delete", s->digest.at(take), s->payload.at(take));
            const std::set<std::string> left = s->card.files_left(take, "delete", s->digest.at(take), native_paths());
            if (finished) EXPECT_TRUE(left.empty()) << take << " is still on the card";
            for (const auto& file : native_paths()) {
                if (left.contains(file)) continue;
                const auto row = rows.find(take);
                ASSERT_NE(row, rows.end()) << take << "/" << file << " is gone while Drive does not hold it";
                EXPECT_EQ(drive_digest(row->second.files.at(file)), checksum(s->card.pristine / take / file))
                    << take << "/" << file;
            }
        }
    };
    auto check_library = [&h, s, take_of](int trial, bool finished) {
        for (const fs::path& root : road_libraries(h, trial)) {
            if (finished) check_staging(root, true);
            for (const fs::path& folder : library_folders(root)) {
                if (finished) ADD_FAILURE() << folder << " was left on the PC";
                const auto take = take_of(checksum(folder / "metainfo.json"));
                ASSERT_TRUE(take) << folder << " holds no take";
                auto expected = digests(s->card.pristine / *take, native_paths());
                expected["metadata.json"] = checksum(folder / "metadata.json");
                const Json metadata = json_text::parse(test::read_file(folder / "metadata.json"));
                EXPECT_EQ(test::failure_of([&] { verify_local(folder, expected, metadata); }), "") << folder;
            }
        }
    };

    RoadDevice device;
    device.restore = [s, base](int trial) {
        restore_tree(base, s->card.sd);
        s->takes.clear();
        for (int k = 0; k < TAKES; ++k) {
            // Ten o'clock on, 37 s apart: a name of its own for every take of every trial.
            const int second = 36000 + (TAKES * trial + k) * 37;
            char name[32];
            std::snprintf(name, sizeof name, "20261001_%02d%02d%02d", second / 3600, second / 60 % 60, second % 60);
            s->takes.push_back(sim::write_e2_recording(s->card.sd, {.name = name}).filename());
        }
        fs::remove_all(s->card.pristine);
        copy_tree(s->card.sd, s->card.pristine);
        for (const auto& take : s->takes)
            s->digest[take] = manifest_digest_of(s->card.sd / take, native_paths(), &s->payload[take], "delete", take);
    };
    device.check = [s, check_drive, check_card, check_library](int trial, bool finished) {
        const auto rows = check_drive();
        check_card(rows, finished);
        check_library(trial, finished);
        if (finished) {
            EXPECT_EQ(rows.size(), s->takes.size()) << "an approved take is not on Drive";
        }
    };
    device.markers = [s] {
        std::vector<std::string> out;
        for (const auto& entry : test::names_in(s->card.sd))
            if (entry.starts_with(".e2-")) out.push_back(entry);
        return out;
    };
    return session_road_of(h, "session_e2_road", r, device);
}

// ---------------------------------------------------------------- the table

const Operation OPERATIONS[] = {
    {"cli_import", 8, cli_import},   {"device_sync", 6, device_sync},
    {"e2_deletion", 8, e2_deletion}, {"e2_recovery", 6, e2_recovery},
    {"upload", 8, upload},           {"wifi_receive", 10, wifi_receive},
    {"e2_exercise", 4, e2_exercise},
    {"orvane_discard", 8, orvane_discard},
    {"orvane_changed_retirement", 6, orvane_changed_retirement},
    {"session_road", 6, session_road},
    {"session_e2_road", 5, session_e2_road},
};

// CTest lists a case by the operation's name rather than its bytes.
void PrintTo(const Operation& operation, std::ostream* out) {
    *out << operation.name;
}

class CrashConsistency : public ::testing::TestWithParam<Operation> {};

TEST_P(CrashConsistency, KilledAnywhereResumesWithEveryInvariantHeld) {
    const Operation& operation = GetParam();
    const int trials = static_cast<int>(
        setting("KESTROVA_CRASH_TRIALS", static_cast<std::uint64_t>(operation.trials)));
    const std::uint64_t seed = setting("KESTROVA_CRASH_SEED", 20261221);
    std::mt19937_64 rng(seed ^ std::hash<std::string>{}(operation.name));
    Harness harness;
    Scenario scenario = operation.make(harness);
    ASSERT_FALSE(HasFailure()) << "setting up " << operation.name;

    // An uninterrupted run: it must succeed, and it measures where kills can land.
    scenario.prepare(0);
    const Attempt full = scenario.attempt(0, std::nullopt);
    ASSERT_TRUE(full.completed) << full.output;
    scenario.check_finished(0);
    ASSERT_FALSE(HasFailure()) << "the uninterrupted run";

    int killed = 0, tried = 0;
    for (int trial = 1; trial <= trials; ++trial) {
        ++tried;
        const KillPlan plan = scenario.choose ? scenario.choose(rng, full.extent, trial)
                                              : pick(rng, scenario.kinds, full.extent);
        SCOPED_TRACE(std::string(operation.name) + " trial " + std::to_string(trial) + " (seed " +
                     std::to_string(seed) + ") killed " + plan.text());
        scenario.prepare(trial);
        const Attempt attempt = scenario.attempt(trial, plan);
        killed += attempt.killed ? 1 : 0;
        if (scenario.observe) scenario.observe(trial, plan, attempt);
        scenario.check_interrupted(trial);
        scenario.resume(trial);
        scenario.check_finished(trial);
        if (HasFailure()) break;
    }
    std::printf(
        "crash consistency %s: %d kill points tried (seed %llu), %d landed before the end, "
        "invariants %s\n",
        operation.name, tried, static_cast<unsigned long long>(seed), killed,
        HasFailure() ? "BROKEN" : "held");
    if (scenario.report) scenario.report();
    RecordProperty("kill_points", tried);
    RecordProperty("kills_landed", killed);
}

INSTANTIATE_TEST_SUITE_P(Operations, CrashConsistency, ::testing::ValuesIn(OPERATIONS),
                         [](const ::testing::TestParamInfo<Operation>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace kestrova::reliability
