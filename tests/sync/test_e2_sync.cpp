// The device sync of an E2 over USB through the real adb client against the simulated E2,
// with every Drive read from the stand-in service, and the desktop's actions on its sources.

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "device_drive.h"
#include "e2/e2.h"
#include "sync/device_actions.h"
#include "sync_events.h"

using namespace kestrova;
namespace fs = std::filesystem;
namespace sim = kestrova::sim;
using test::Endpoint;
using test::Fault;

namespace {

const std::string SERIAL = "E2SIM0001";
std::string take(int minute) { return "20260910_18" + std::to_string(10 + minute) + "32"; }

class E2Sync : public ::testing::Test, public test::DeviceDriveFixture, public test::SyncEvents {
protected:
    E2Sync() {
        phone->detach();  // the one USB device is the E2
        sim::prepare_e2_storage(e2_storage.path());
        e2 = &simulator.add_device(sim::DeviceKind::e2, SERIAL, e2_storage.path());
        sd = e2_storage.path() / "sd";
        fs::create_directories(output);
    }

    fs::path write(int minute, sim::E2Recording recording = {}) {
        recording.name = take(minute);
        return sim::write_e2_recording(sd, recording);
    }

    SyncOptions options() {
        SyncOptions o =
            recording_options(output, [this](const std::set<std::string>& ids) { return read_drive(ids); });
        o.troubleshooting_root = troubleshooting;
        return o;
    }
    SyncSummary sync() {
        events.clear();
        log.clear();
        return sync_recordings(options());
    }

    // Drive receives the 15 files of the PC copy of a unit.
    void hold_on_drive(const std::string& unit_id) {
        std::map<std::string, std::string> contents;
        for (auto path : e2::LOCAL_FILES)
            contents[std::string(path)] = test::read_file(fs::canonical(output) / unit_id / std::string(path));
        service.put_on_drive(test::DEVICE_SITE, unit_id, contents);
    }

    std::vector<std::string> on_card() const { return test::names_in(sd); }
    bool on_card(const std::string& name) const { return fs::exists(sd / name); }
    std::size_t drive_reads() const { return service.requests(Endpoint::drive_recordings).size(); }

    test::TempDir e2_storage;
    sim::Device* e2 = nullptr;
    fs::path sd;
    fs::path output = pc / "E2";
    fs::path troubleshooting = pc / "troubleshooting";
};

}  // namespace

TEST_F(E2Sync, ImportsThenRetiresWhatDriveHolds) {
    write(1);
    const SyncSummary first = sync();
    EXPECT_EQ(first.imported, 1);
    EXPECT_EQ(first.device_root, std::string(e2::ROOT));
    ASSERT_TRUE(first.transport);
    EXPECT_EQ(first.transport->serial, SERIAL);
    EXPECT_EQ(e2->hwclock_writes(), 1);
    EXPECT_TRUE(logged("E2の時計をPCの日時に合わせています…"));
    EXPECT_TRUE(logged("録画 1/1：E2の録画をPCに保存しました。端末上の原本は変更していません。"));
    ASSERT_EQ(first.sources.size(), 1u);
    const auto& [unit, source] = *first.sources.begin();
    EXPECT_EQ(source.kind, DeviceSourceKind::e2_usb);
    EXPECT_EQ(source.site_id, std::optional<std::string>(test::DEVICE_SITE));
    EXPECT_EQ(source.root, std::string(e2::ROOT));
    EXPECT_EQ(source.name, take(1));
    EXPECT_TRUE(unit.starts_with("unit_site_a_20260910T1811"));
    EXPECT_EQ(paths[take(1)], fs::canonical(output) / unit);

    // Seen again: the copy is verified, not made again.
    EXPECT_EQ(sync().existing, 1);
    EXPECT_EQ(with_state("importing"), std::vector<std::string>{});

    hold_on_drive(unit);
    const SyncSummary s = sync();
    EXPECT_EQ(s.cleaned, 1);
    EXPECT_EQ(s.local_cleaned, 1);
    EXPECT_EQ(s.imported + s.existing + s.cleanup_pending + s.failed, 0);
    EXPECT_FALSE(on_card(take(1)));
    EXPECT_TRUE(test::names_in(output).empty());
    EXPECT_EQ(events.back(), "drive_saved " + take(1) + " 1/1 " + unit);
}

// Storage that is not safe keeps every original; Drive that cannot be read keeps them too, and
// still lets everything be imported.
TEST_F(E2Sync, NothingIsDeletedOnUnsafeStorageOrWithoutDrive) {
    write(1);
    const std::string unit = sync().sources.begin()->first;
    hold_on_drive(unit);
    write(2);

    e2->set_dmesg("[40.0] Buffer I/O error on dev mmcblk0p1\n");
    SyncSummary s = sync();
    EXPECT_EQ(s.cleanup_pending, 1);
    EXPECT_EQ(s.imported, 1);  // a card in trouble can still be copied
    EXPECT_EQ(s.cleaned + s.local_cleaned, 0);
    EXPECT_EQ(with_state("cleanup_pending"),
              std::vector<std::string>{"cleanup_pending " + take(1) + " 1/2 " + unit + " : " + sentence(e2::StorageFinding::io_error)});
    EXPECT_TRUE(logged(sentence(e2::StorageFinding::io_error)));
    EXPECT_TRUE(on_card(take(1)));
    EXPECT_TRUE(fs::exists(fs::canonical(output) / unit));

    e2->set_dmesg("");
    service.clear_requests();
    service.inject(Endpoint::drive_recordings, std::vector<Fault>(4, Fault::status_only(503)));
    s = sync();
    EXPECT_EQ(s.existing, 2);  // the one Drive holds is verified like the other
    EXPECT_EQ(s.cleaned + s.cleanup_pending + s.local_cleaned, 0);
    EXPECT_EQ(s.sources.size(), 2u);
    EXPECT_NE(std::find(events.begin(), events.end(), "drive_checked : " + sentence(SyncFailure::drive_read)), events.end());
    for (const auto& request : service.requests(Endpoint::drive_recordings)) EXPECT_EQ(request.status, 503);
    EXPECT_TRUE(on_card(take(1)));
    EXPECT_TRUE(on_card(take(2)));
}

// The retirement reads Drive afresh under the locks and checks the device first: the check of
// the work list may be long past when the turn of a recording comes.
TEST_F(E2Sync, RetirementRestsOnAFreshDriveReadAndTheSameDevice) {
    write(1);
    const std::string unit = sync().sources.begin()->first;
    struct Case {
        const char* what;
        std::function<void()> between;
        std::string failure;
    };
    const std::vector<Case> cases = {
        {"Drive no longer holds it", [&] { service.remove_from_drive(test::DEVICE_SITE, unit); },
         sentence(e2::DeletionFailure::drive_unconfirmed)},
        {"another serial answers", [&] { e2->set_serial("E2SIM9999"); }, sentence(SyncFailure::device_switched)},
        {"unplugged", [&] { e2->detach(); }, test::MSG_DEVICE_COMMUNICATION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        hold_on_drive(unit);
        SyncOptions o = options();
        o.on_drive_checked = [&](const auto& records, const std::string&) {
            EXPECT_EQ(records.count(unit), 1u);
            e2->clear_commands();
            c.between();
        };
        events.clear();
        const SyncSummary s = sync_recordings(o);
        EXPECT_EQ(s.cleanup_pending, 1);
        EXPECT_EQ(s.cleaned, 0);
        EXPECT_EQ(with_state("cleanup_pending"), std::vector<std::string>{"cleanup_pending " + take(1) + " 1/1 " + unit + " : " + c.failure});
        if (c.failure != sentence(e2::DeletionFailure::drive_unconfirmed)) {
            EXPECT_TRUE(e2->commands().empty());
        }
        EXPECT_TRUE(on_card(take(1)));
        EXPECT_TRUE(fs::exists(fs::canonical(output) / unit));
        e2->set_serial(SERIAL);
        if (!e2->attached()) e2->attach();
    }
}

TEST_F(E2Sync, RecordingsThatAreNotCompleteAreSetAside) {
    const fs::path missing = write(1, {.missing = {"Audio/audio.mp4"}});
    write(2, {.unexpected = {"Sensors/extra.csv"}});
    write(3, {.missing = {"Sensors/mag.csv"}});
    // The cable goes while the third recording's files are collected.
    e2->add_fault({.kind = sim::CommandKind::pull, .pattern = take(3) + "/Camera0/video\\.mp4$",
                   .action = sim::FaultAction::cut, .after_bytes = 10, .detach = true});

    const auto top = test::names_in(missing);
    const SyncSummary s = sync();
    EXPECT_EQ(s.rejected, 2);
    EXPECT_EQ(s.failed, 1);
    EXPECT_EQ(s.incomplete + s.imported, 0);
    const std::string device_key = "e2-" + crypto::sha256_hex(SERIAL).substr(0, 16);
    const fs::path problems = troubleshooting / test::DEVICE_SITE / device_key;
    const std::string set_aside = "E2上の録画を取込対象から外しました（";
    EXPECT_EQ(events, (std::vector<std::string>{
                          "device E2SIM0001 /customer/sd",
                          "rejected " + take(1) + " : " + set_aside + "不足 1ファイル）。残っているファイルをPCの診断フォルダへ回収しました。",
                          "manual_review " + take(2) + " : " + set_aside +
                              "未対応ファイル 1件）。自動削除せず、対象一覧を診断フォルダへ保存しました。",
                          "recovery_pending " + take(3) + " : " + test::MSG_DEVICE_COMMUNICATION,
                          "drive_checked",
                      }));
    for (int minute = 1; minute <= 3; ++minute) EXPECT_EQ(paths[take(minute)], problems / take(minute));
    EXPECT_TRUE(fs::exists(problems / take(1) / "diagnostic.json"));
    EXPECT_TRUE(logged(set_aside + "不足 1ファイル）。残っているファイルをPCの診断フォルダへ回収しました。"));
    EXPECT_EQ(drive_reads(), 0u);  // nothing to ask Drive about
    // The device recording is not changed.
    EXPECT_EQ(test::names_in(missing), top);
    EXPECT_EQ(test::names_in(missing / "Audio"), std::vector<std::string>{"metainfo.csv"});
    EXPECT_TRUE(test::names_in(output).empty());
}

// The diagnostics tool's test recordings (a stopped run leaves them, complete or damaged) are
// neither imported nor collected for diagnosis, whatever their name; the card keeps them.
TEST_F(E2Sync, TestRecordingsOfTheDiagnosticsToolAreNeverImported) {
    write(1);
    const std::string test_serial = "KESTROVA-E2-DEBUGGER";
    sim::write_e2_recording(sd, {.name = "20990101_000003", .device_sn = test_serial});
    sim::write_e2_recording(sd, {.name = "20990101_000000", .device_sn = test_serial, .missing = {"Audio/audio.mp4"}});
    write(2, {.device_sn = test_serial});
    const auto card = test::names_in(sd);

    const SyncSummary s = sync();
    EXPECT_EQ(s.imported, 1);
    EXPECT_EQ(s.rejected + s.failed + s.incomplete + s.existing, 0);
    ASSERT_EQ(s.sources.size(), 1u);
    EXPECT_EQ(s.sources.begin()->second.name, take(1));
    EXPECT_EQ(test::names_in(output).size(), 1u);
    EXPECT_FALSE(fs::exists(troubleshooting));
    for (const auto& event : events) EXPECT_EQ(event.find("20990101_"), std::string::npos) << event;
    // Under a recorder's name it is known only once described.
    for (const auto& event : events)
        if (event.find(take(2)) != std::string::npos) {
            EXPECT_EQ(event, "discovering " + take(2));
        }
    EXPECT_EQ(std::count(log.begin(), log.end(),
                         "E2に診断ツールの試験データが残っています。取り込まずに残し、診断ツールを次に実行したときに削除します。"),
              1);
    EXPECT_EQ(test::names_in(sd), card);
}

// A recording whose own information is not a recording is set aside; one that merely could not
// be read this time is a failure of this run, and nothing is collected or offered for deletion.
TEST_F(E2Sync, OnlyContentFailuresOfDescribingSetARecordingAside) {
    const fs::path foreign = write(1);
    Json metainfo = json_text::parse(test::read_file(foreign / "metainfo.json"));
    metainfo["sessionId"] = take(9);
    test::write_file(foreign / "metainfo.json", metainfo.dump());
    write(2);
    e2->add_fault({.kind = sim::CommandKind::shell, .pattern = "cat .*" + take(2) + "/metainfo\\.json",
                   .action = sim::FaultAction::cut});

    const SyncSummary s = sync();
    EXPECT_EQ(s.rejected, 1);
    EXPECT_EQ(s.failed, 1);
    EXPECT_EQ(s.imported, 0);
    EXPECT_EQ(with_state("rejected"),
              std::vector<std::string>{"rejected " + take(1) + " : " +
                                       "E2の録画情報を正常な取込対象として確認できませんでした。読めるファイルと診断記録をPCへ回収しました。 " +
                                       sentence(e2::IdentityFailure::name_mismatch_usb)});
    EXPECT_EQ(with_state("error"), std::vector<std::string>{"error " + take(2) + " : " + sentence(e2::DeviceFailure::device_info)});
    EXPECT_FALSE(paths.count(take(2)));
    EXPECT_EQ(test::names_in(troubleshooting / test::DEVICE_SITE / ("e2-" + crypto::sha256_hex(SERIAL).substr(0, 16))),
              std::vector<std::string>{take(1)});

    // Read again on the next connection, it is imported.
    EXPECT_EQ(sync().imported, 1);
}

// Deletions an earlier connection committed are finished first, also on a card whose last
// shutdown was not clean. Only those of recordings Drive holds count as cleaned.
TEST_F(E2Sync, UncleanCardStillFinishesEarlierDeletions) {
    const fs::path saved = write(1);
    const fs::path rejected = write(2);
    const auto adb = connected();
    auto interrupted = [&](const fs::path& folder, std::string_view prefix) {
        e2::SizeMap sizes;
        e2::HashMap hashes;
        for (auto path : e2::NATIVE_FILES) {
            sizes[std::string(path)] = fs::file_size(folder / std::string(path));
            hashes[std::string(path)] = checksum(folder / std::string(path));
        }
        e2->add_fault({.kind = sim::CommandKind::shell, .pattern = "then rm .*Camera0/camera_params\\.json"});
        EXPECT_NE(test::failure_of([&] {
                      e2::detail::delete_verified_recording(*adb, folder.filename().string(), sizes, hashes, prefix);
                  }),
                  "");
    };
    interrupted(saved, e2::DELETE_PREFIX);
    interrupted(rejected, e2::DISCARD_PREFIX);
    ASSERT_EQ(on_card().size(), 5u);  // the firmware folder, two pending folders and their markers
    e2->set_previous_shutdown("unclean\n");

    const SyncSummary s = sync();
    EXPECT_EQ(s.cleaned, 1);
    EXPECT_EQ(s.discarded, 1);
    EXPECT_EQ(s.cleanup_pending + s.discard_pending + s.failed, 0);
    EXPECT_TRUE(logged(sentence(e2::StorageFinding::unclean_power)));
    EXPECT_EQ(on_card(), std::vector<std::string>{"e2"});

    // With the card not safe, what is pending stays pending.
    write(3);
    interrupted(sd / take(3), e2::DELETE_PREFIX);
    const auto left = on_card();
    e2->set_mount("/dev/mmcblk0p1 on /customer/sd type vfat (ro,relatime)\n");
    const SyncSummary unsafe = sync();
    EXPECT_EQ(unsafe.cleaned, 0);
    EXPECT_TRUE(logged(sentence(e2::StorageFinding::unavailable)));
    EXPECT_EQ(on_card(), left);
}

TEST_F(E2Sync, CallbacksArriveInOneOrder) {
    write(1);
    const std::string held = sync().sources.begin()->first;
    hold_on_drive(held);
    write(2, {.missing = {"id.txt"}});
    write(3);

    const SyncSummary s = sync();
    const std::string fresh = s.sources.begin()->first;
    const fs::path copy = fs::canonical(output) / fresh;
    EXPECT_EQ(events, (std::vector<std::string>{
                          "device E2SIM0001 /customer/sd",
                          "discovering " + take(1),
                          "rejected " + take(2) +
                              " : E2上の録画を取込対象から外しました（不足 1ファイル）。残っているファイルをPCの診断フォルダへ回収しました。",
                          "discovering " + take(3),
                          "drive_checked " + held,
                          "drive_saved " + take(1) + " 1/2 " + held,
                          "importing " + take(3) + " 2/2 " + fresh,
                          "verifying " + take(3) + " 2/2 " + fresh,
                          "ready " + take(3) + " 2/2 " + fresh,
                          "source " + take(3) + " " + fresh,
                      }));
    EXPECT_EQ(paths[take(3)], copy);
    EXPECT_EQ(s.cleaned, 1);
    EXPECT_EQ(s.imported, 1);
    EXPECT_EQ(s.rejected, 1);
    EXPECT_TRUE(logged("端末の録画がDriveに保存されているか確認しています…"));
}

// The desktop's actions on what an E2 sync handed out: an upload clean-up and a discard of
// imported recordings, and the rejection of one set aside, each through the same connection.
TEST_F(E2Sync, SourcesServeTheDeviceActions) {
    write(1);
    write(2);
    write(3, {.missing = {"Audio/audio.mp4"}});
    const SyncSummary s = sync();
    ASSERT_EQ(s.sources.size(), 2u);
    ASSERT_TRUE(s.transport);
    const DeviceSource uploaded = s.sources.begin()->second;
    const DeviceSource rejected = std::next(s.sources.begin())->second;
    const fs::path staging = uploaded.lock_directory;
    const DriveReader reader = [this](const std::set<std::string>& ids) { return read_drive(ids); };

    hold_on_drive(uploaded.unit_id);
    EXPECT_EQ(cleanup_uploaded_recording(uploaded, reader), (orvane::CleanupResult{uploaded.name, uploaded.unit_id}));
    EXPECT_FALSE(on_card(uploaded.name));

    const fs::path reviewed = fs::canonical(output) / rejected.unit_id;
    discard_unapproved_recording(rejected, reviewed);
    EXPECT_FALSE(on_card(rejected.name));
    EXPECT_EQ(test::names_in(reviewed).size(), 7u);  // the PC copy is the desktop's to remove

    EXPECT_EQ(test::code_of<e2::RecoveryFailure>([&] {
                  discard_problem_capture(*s.transport, std::string(e2::ROOT), take(3), std::nullopt, staging);
              }),
              e2::RecoveryFailure::copies_unusable);
    EXPECT_TRUE(on_card(take(3)));
    discard_problem_capture(*s.transport, std::string(e2::ROOT), take(3), paths.at(take(3)), staging);
    EXPECT_EQ(on_card(), std::vector<std::string>{"e2"});
}
