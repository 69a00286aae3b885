// A sync in a child process is killed (SIGKILL) at random points of its retirements. After
// each kill, no device file is gone that Drive does not hold byte for byte, and a fresh sync
// from a new workspace finishes every marker. KESTROVA_SYNC_KILLS sets the number of kills
// (default 12) and KESTROVA_SYNC_KILL_SEED the random seed (default fixed, so every run tries
// the same points), for long runs and for replaying one. Kill points are spread evenly over
// the retirement, one at a random place in each of as many equal stretches as there are kills.

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device_drive.h"
#include "orvane/cleanup.h"
#include "sync/device_sync.h"

using namespace kestrova;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace sim = kestrova::sim;

namespace {

int setting(const char* name, int fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::atoi(value) : fallback;
}

class SyncCrash : public ::testing::Test, public test::DeviceDriveFixture {
protected:
    // Every file on the device, by its path below the recordings root, with its bytes.
    std::map<std::string, std::string> device_files() const {
        std::map<std::string, std::string> out;
        if (!fs::exists(recordings)) return out;
        for (const auto& entry : fs::recursive_directory_iterator(recordings))
            if (entry.is_regular_file())
                out[fs::relative(entry.path(), recordings).string()] = test::read_file(entry.path());
        return out;
    }

    // Of what the device held before a run, every file still there is unchanged, and every
    // one that is gone is held byte for byte by the unit's Drive record of that run.
    void expect_nothing_lost(const std::map<std::string, std::string>& before, const std::string& unit_id) const {
        const auto after = device_files();
        const auto row = service.drive_recording(test::DEVICE_SITE, unit_id);
        for (const auto& [path, bytes] : before) {
            const std::string file = path.substr(path.find('/') + 1);
            if (auto it = after.find(path); it != after.end()) {
                EXPECT_EQ(it->second, bytes) << path;
                continue;
            }
            bool moved = false;  // the same file in the marker folder
            for (const auto& [other, other_bytes] : after)
                if (other.ends_with("/" + file) && other_bytes == bytes) moved = true;
            if (moved) continue;
            ASSERT_TRUE(row && row->files.count(file)) << path << " is gone while Drive does not hold it";
            EXPECT_EQ(row->files.at(file).sha256, crypto::sha256_hex(bytes)) << path << " is gone while Drive holds other bytes";
        }
    }

    std::vector<std::string> child_command(const fs::path& output) const {
        return {SYNC_CHILD,
                service.origin(),
                token,
                test::DEVICE_SITE,
                service.drive_host(),
                service.ca_file().string(),
                output.string(),
                sim::ADB_PROGRAM};
    }

    SyncSummary fresh_sync(const fs::path& workspace) {
        SyncOptions options;
        options.output = workspace / "Orvane";
        options.drive_reader = [this](const std::set<std::string>& ids) { return read_drive(ids); };
        options.adb_path = fs::path(sim::ADB_PROGRAM);
        options.site_id = test::DEVICE_SITE;
        const SyncSummary summary = sync_recordings(options);
        fs::remove_all(workspace);
        return summary;
    }
};

}  // namespace

TEST_F(SyncCrash, KilledDuringRetirementsLosesNothingAndAFreshSyncFinishes) {
    const int kills = setting("KESTROVA_SYNC_KILLS", 12);
    const unsigned seed = static_cast<unsigned>(setting("KESTROVA_SYNC_KILL_SEED", 20261221));
    RecordProperty("seed", std::to_string(seed));
    SCOPED_TRACE("KESTROVA_SYNC_KILL_SEED=" + std::to_string(seed));
    std::mt19937 random(seed);

    // One recording on the device whose bytes Drive holds.
    const std::string unit = test::unit_id_for(test::DEVICE_SITE, 1);
    const fs::path clip = device_recording("2026-09-10T18:58:32.079Z", unit);
    const std::string name = clip.filename().string();
    std::map<std::string, std::string> uploaded, other_bytes;
    for (auto file : orvane::FILES) uploaded[std::string(file)] = test::read_file(clip / std::string(file));
    other_bytes = uploaded;
    other_bytes["frames.jsonl"].back() ^= 1;
    const fs::path original_device = pc / "device";
    fs::rename(recordings, original_device);
    auto reset_device = [&] {
        fs::remove_all(recordings);
        fs::copy(original_device, recordings, fs::copy_options::recursive);
        service.put_on_drive(test::DEVICE_SITE, unit, uploaded);
    };
    // The commands of the retirement: each guarded and naming the recording's folder.
    auto retirement = [&](const sim::DeviceCommand& c) {
        return c.kind == sim::CommandKind::shell && c.text.starts_with("{ [ -d /sdcard/Android ]") &&
               c.text.find(name) != std::string::npos;
    };

    // One uninterrupted run counts the points to kill at.
    reset_device();
    std::atomic<int> seen{0};
    phone->set_after_command([&](const sim::DeviceCommand& c) {
        if (retirement(c)) ++seen;
    });
    {
        test::ChildProcess child(child_command(pc / "calibration" / "Orvane"));
        const test::ChildExit end = child.finish(120s);
        ASSERT_EQ(end.exit_code, 0) << child.output();
        EXPECT_NE(child.output().find("done cleaned=1 cleanup_pending=0"), std::string::npos) << child.output();
    }
    const int points = seen;
    ASSERT_GT(points, 20);
    EXPECT_TRUE(test::names_in(recordings).empty());

    int killed = 0, reuploads = 0, other_drive = 0;
    for (int round = 0; round < kills; ++round) {
        reset_device();
        const double stretch = static_cast<double>(points) / kills;
        const double at = (round + std::uniform_real_distribution<double>(0, 1)(random)) * stretch;
        const int kill_at = std::clamp(1 + static_cast<int>(at), 1, points);
        SCOPED_TRACE("round " + std::to_string(round) + ", killed after retirement command " + std::to_string(kill_at));
        std::atomic<pid_t> victim{0};
        seen = 0;
        // The kill lands after the device ran the command and before the program hears of it:
        // every state the device can be left in.
        phone->set_after_command([&](const sim::DeviceCommand& c) {
            if (retirement(c) && ++seen == kill_at && victim) ::kill(victim, SIGKILL);
        });
        auto before = device_files();
        {
            test::ChildProcess child(child_command(pc / ("run-" + std::to_string(round)) / "Orvane"));
            victim = child.pid();
            if (child.finish(120s).signal == SIGKILL) ++killed;
        }
        phone->set_after_command({});
        fs::remove_all(pc / ("run-" + std::to_string(round)));
        expect_nothing_lost(before, unit);

        // Between the kill and the next sync, Drive may change: the unit uploaded again (new
        // ids, same bytes), or Drive holding other bytes for one file until it is put right.
        if (round % 3 == 1) {
            service.put_on_drive(test::DEVICE_SITE, unit, uploaded);
            ++reuploads;
        } else if (round % 3 == 2) {
            service.put_on_drive(test::DEVICE_SITE, unit, other_bytes);
            ++other_drive;
            before = device_files();
            fresh_sync(pc / ("other-" + std::to_string(round)));
            expect_nothing_lost(before, unit);
            service.put_on_drive(test::DEVICE_SITE, unit, uploaded);
        }
        before = device_files();
        const SyncSummary summary = fresh_sync(pc / ("fresh-" + std::to_string(round)));
        expect_nothing_lost(before, unit);
        EXPECT_TRUE(test::names_in(recordings).empty()) << "a marker was left";
        EXPECT_EQ(summary.cleanup_pending + summary.failed, 0);
        if (HasFailure()) break;
    }
    RecordProperty("kills", std::to_string(killed));
    std::printf("sync crash test: %d kills at %d retirement points; %d re-uploads and %d other Drive bytes between kill "
                "and fresh sync; seed %u\n",
                killed, points, reuploads, other_drive, seed);
    EXPECT_GE(killed, kills * 9 / 10);
}
