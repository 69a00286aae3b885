// The device sync of a recording-app device through the real adb client against the
// simulator, with every Drive read from the stand-in service.

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "device_drive.h"
#include "orvane/cleanup.h"
#include "recording/import_lock.h"
#include "sync/device_sync.h"
#include "sync_events.h"

using namespace kestrova;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace sim = kestrova::sim;
using test::Endpoint;
using test::Fault;

namespace {


std::string created(int minute) {
    return "2026-09-10T18:" + std::to_string(10 + minute) + ":32.079Z";
}
std::string clip_name(int minute) { return "rec-20260910T18" + std::to_string(10 + minute) + "32.079Z"; }

class DeviceSync : public ::testing::Test, public test::DeviceDriveFixture, public test::SyncEvents {
protected:
    DeviceSync() { fs::create_directories(output); }

    SyncOptions options() {
        return recording_options(output, [this](const std::set<std::string>& ids) { return read_drive(ids); });
    }
    SyncSummary sync() { return sync_recordings(options()); }

    // A verified PC copy of a unit, with the bytes it holds.
    std::map<std::string, std::string> pc_copy(const std::string& unit_id) {
        Json metadata = test::orvane_metadata(unit_id);
        metadata["site_id"] = test::DEVICE_SITE;
        const fs::path folder = test::write_recording(output, unit_id, metadata);
        std::map<std::string, std::string> bytes;
        for (auto file : orvane::FILES) bytes[std::string(file)] = test::read_file(folder / std::string(file));
        return bytes;
    }

    // The verified PC copy of a device recording, as an import leaves it; its bytes.
    std::map<std::string, std::string> pc_copy_of(const fs::path& clip, const std::string& unit_id) {
        test::write_recording(output, unit_id, test::orvane_metadata(unit_id));
        std::map<std::string, std::string> bytes;
        for (auto file : orvane::FILES) {
            bytes[std::string(file)] = test::read_file(clip / std::string(file));
            test::write_file(output / unit_id / std::string(file), bytes[std::string(file)]);
        }
        return bytes;
    }

    // Starts the discard the desktop would (a reviewed one with `unit_id`, else a problem
    // discard) and loses the connection right after the rename; returns the marker left.
    std::string interrupted_discard(const fs::path& clip, const std::string& unit_id = {}) {
        auto adb = connected();
        fail_after_marking();
        EXPECT_TRUE(test::fails_with([&] {
                      if (unit_id.empty()) {
                          orvane::discard_problem_recording(*adb, root(), clip.filename());
                          return;
                      }
                      FileManifest expected;
                      for (auto file : orvane::FILES) {
                          const std::string bytes = test::read_file(clip / std::string(file));
                          expected[std::string(file)] = FileRecord{bytes.size(), crypto::sha256_hex(bytes)};
                      }
                      orvane::discard_recording(*adb, root(), clip.filename(), unit_id, expected);
                  }, AdbFailure::connection_cut));
        for (const auto& name : test::names_in(recordings))
            if (name.starts_with(orvane::DISCARD_PREFIX) && name.find(clip.filename().string()) != std::string::npos)
                return name;
        ADD_FAILURE() << "no marker for " << clip;
        return {};
    }

    // The unit ids asked of Drive, one entry per read.
    std::vector<std::vector<std::string>> drive_reads() const {
        std::vector<std::vector<std::string>> out;
        for (const auto& r : service.requests(Endpoint::drive_recordings))
            out.push_back(r.json()->at("unitIds").get<std::vector<std::string>>());
        return out;
    }
    Json device_metadata(const std::string& name) const {
        return json_text::parse(test::read_file(recordings / name / "metadata.json"));
    }

    fs::path output = pc / "Orvane";
};

}  // namespace

TEST_F(DeviceSync, NoRecordingsDirectoryStillTidiesThePc) {
    const std::string saved = test::unit_id_for(test::DEVICE_SITE, 1);
    const std::string only_here = test::unit_id_for(test::DEVICE_SITE, 2);
    service.put_on_drive(test::DEVICE_SITE, saved, pc_copy(saved));
    pc_copy(only_here);

    const SyncSummary s = sync();
    EXPECT_EQ(s.output, fs::canonical(output));
    EXPECT_EQ(s.device_root, root());
    ASSERT_TRUE(s.transport);
    EXPECT_EQ(*s.transport, (DeviceTransport{fs::canonical(sim::ADB_PROGRAM).string(), std::to_string(phone->transport_id()), test::DEVICE_SERIAL}));
    EXPECT_EQ(s.local_cleaned, 1);
    EXPECT_EQ(s.imported + s.existing + s.incomplete + s.failed + s.cleaned + s.cleanup_pending + s.local_cleanup_pending +
                  s.discard_pending,
              0);
    EXPECT_EQ(events, (std::vector<std::string>{"device ORV0001 " + root(), "drive_checked"}));
    // Nothing was read for the empty work list; the local pass read the two PC units once.
    EXPECT_EQ(drive_reads(), (std::vector<std::vector<std::string>>{{saved, only_here}}));
    EXPECT_EQ(test::names_in(output), std::vector<std::string>{only_here});
}

TEST_F(DeviceSync, ANewRecordingCostsAFewAdbProcesses) {
    // Counted by a wrapper that notes every start of adb: the simulator logs a pull per file.
    const fs::path wrapper = pc / "counting-adb";
    const fs::path started = pc / "adb-started";
    test::write_file(wrapper, "#!/bin/sh\necho \"$1 $2 $3 $4 $5 $6 $7\" >>" + started.string() + "\nexec " +
                                  std::string(sim::ADB_PROGRAM) + " \"$@\"\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    auto processes_of_sync = [&](int imported) {
        std::error_code ignored;
        fs::remove(started, ignored);
        SyncOptions o = options();
        o.adb_path = wrapper;
        EXPECT_EQ(sync_recordings(o).imported, imported);
        std::size_t lines = 0;
        std::ifstream in(started);
        for (std::string line; std::getline(in, line);) ++lines;
        for (const auto& name : test::names_in(recordings)) fs::remove_all(recordings / name);
        for (const auto& name : test::names_in(output)) fs::remove_all(output / name);
        return static_cast<int>(lines);
    };
    fs::create_directories(recordings);
    const int empty = processes_of_sync(0);
    ASSERT_GT(empty, 0);
    // Identified already (a scan, an import that reads, copies in one pull and checks after the
    // copy, the identity read again); one the PC names first adds the push and the write's check.
    device_recording(created(1), test::unit_id_for(test::DEVICE_SITE, 1));
    device_recording(created(2), test::unit_id_for(test::DEVICE_SITE, 2));
    EXPECT_EQ(processes_of_sync(2) - empty, 2 * 5);
    sim::write_orvane_recording(recordings, {.created_at = created(3)});
    EXPECT_EQ(processes_of_sync(1) - empty, 7);
}

TEST_F(DeviceSync, AnotherSitesRecordingIsNeitherImportedNorReported) {
    const std::string theirs = test::unit_id_for("site_a_b", 1);  // begins with unit_site_a_ too
    sim::write_orvane_recording(recordings, {.created_at = created(1), .extra_metadata = {{"unit_id", theirs}, {"site_id", "site_a_b"}}});
    sim::write_orvane_recording(recordings, {.created_at = created(2), .extra_metadata = {{"unit_id", theirs}}});
    sim::write_orvane_recording(recordings, {.created_at = created(3), .extra_metadata = {{"site_id", "site_b"}}});
    const std::string before = test::read_file(recordings / clip_name(2) / "metadata.json");

    const SyncSummary s = sync();
    EXPECT_EQ(events, (std::vector<std::string>{"device ORV0001 " + root(), "drive_checked"}));
    EXPECT_EQ(s.imported + s.failed + s.incomplete, 0);
    EXPECT_TRUE(test::names_in(output).empty());
    EXPECT_EQ(test::read_file(recordings / clip_name(2) / "metadata.json"), before);
    EXPECT_FALSE(device_metadata(clip_name(3)).contains("unit_id"));
}

TEST_F(DeviceSync, DriveUnreachableImportsAndRetiresNothing) {
    const std::string held = test::unit_id_for(test::DEVICE_SITE, 1);
    const std::string marked = test::unit_id_for(test::DEVICE_SITE, 2);
    const std::string pc_only = test::unit_id_for(test::DEVICE_SITE, 3);
    hold_on_drive(device_recording(created(1), held), held);
    const fs::path pending = device_recording(created(2), marked);
    const std::string marker = std::string(orvane::PENDING_PREFIX) + clip_name(2) + "-" + marked + "-" +
                               test::expected_manifest_digest(hold_on_drive(pending, marked));
    mark(pending, marker);
    sim::write_orvane_recording(recordings, {.created_at = created(3)});
    service.put_on_drive(test::DEVICE_SITE, pc_only, pc_copy(pc_only));
    service.inject(Endpoint::drive_recordings, std::vector<Fault>(4, Fault::status_only(503)));

    const SyncSummary s = sync();
    EXPECT_EQ(s.imported, 2);  // the Drive-held one is imported like any other
    EXPECT_EQ(s.cleanup_pending, 1);
    EXPECT_EQ(s.cleaned + s.local_cleaned + s.failed, 0);
    EXPECT_EQ(s.sources.size(), 2u);
    EXPECT_EQ(with_state("cleanup_pending"),
              std::vector<std::string>{"cleanup_pending " + clip_name(2) + " " + marked + " : " + sentence(SyncFailure::drive_read)});
    EXPECT_NE(std::find(events.begin(), events.end(), "drive_checked : " + sentence(SyncFailure::drive_read)), events.end());
    // The local pass is skipped: nothing was asked of Drive after the failed check.
    for (const auto& request : service.requests(Endpoint::drive_recordings)) EXPECT_EQ(request.status, 503);
    EXPECT_TRUE(fs::exists(output / pc_only));
    EXPECT_TRUE(fs::exists(recordings / marker / "rgb.mp4"));
}

TEST_F(DeviceSync, DriveHeldUnitIsRetiredAndItsPcCopyRemoved) {
    const fs::path clip = sim::write_orvane_recording(recordings, {.created_at = created(1)});
    const SyncSummary first = sync();
    ASSERT_EQ(first.imported, 1);
    const std::string unit = device_metadata(clip_name(1))["unit_id"];
    ASSERT_EQ(first.sources.count(unit), 1u);
    const DeviceSource& source = first.sources.at(unit);
    EXPECT_EQ(source.name, clip_name(1));
    EXPECT_EQ(source.serial, test::DEVICE_SERIAL);
    EXPECT_EQ(source.root, root());
    EXPECT_EQ(source.kind, DeviceSourceKind::orvane);
    EXPECT_EQ(source.lock_directory, staging_directory(fs::canonical(output)));
    EXPECT_EQ(source.operation_lock, OperationLock::of_directory(source.lock_directory));
    EXPECT_EQ(source.adb->cancel_event(), nullptr);

    hold_on_drive(clip, unit);
    service.clear_requests();
    events.clear();
    const SyncSummary s = sync();
    EXPECT_EQ(s.cleaned, 1);
    EXPECT_EQ(s.local_cleaned, 1);
    EXPECT_EQ(s.imported + s.existing + s.cleanup_pending + s.local_cleanup_pending, 0);
    EXPECT_TRUE(s.sources.empty());
    EXPECT_EQ(events.back(), "drive_saved " + clip_name(1) + " 1/1 " + unit);
    EXPECT_TRUE(test::names_in(recordings).empty());
    EXPECT_TRUE(test::names_in(output).empty());
    // One read for the work list, three inside the retirement, one before the PC copy goes.
    EXPECT_EQ(drive_reads().size(), 5u);
    EXPECT_TRUE(logged("録画 1/1：Drive保存済みの録画を確認しています…"));
    EXPECT_TRUE(logged("録画 1/1：Driveに保存済みの録画を確認し、端末から削除しています…"));
}

TEST_F(DeviceSync, MarkersLeftByAnEarlierConnectionAreFinished) {
    // A cleanup marker another PC left, and a discard marker with its PC copy.
    const std::string saved = test::unit_id_for(test::DEVICE_SITE, 1);
    const fs::path clip = device_recording(created(1), saved);
    mark(clip, std::string(orvane::PENDING_PREFIX) + clip_name(1) + "-" + saved + "-" +
                   test::expected_manifest_digest(hold_on_drive(clip, saved)));
    const std::string rejected = test::unit_id_for(test::DEVICE_SITE, 2);
    interrupted_discard(device_recording(created(2), rejected), rejected);
    pc_copy(rejected);
    const fs::path problem = recordings / clip_name(3);
    fs::create_directories(problem);
    test::write_file(problem / "rgb.mp4.partial", "v");
    interrupted_discard(problem);

    const SyncSummary s = sync();
    EXPECT_EQ(s.cleaned, 1);
    EXPECT_EQ(s.discarded, 2);  // the user's discards are no retirements of what Drive holds
    EXPECT_EQ(s.discard_pending, 0);
    EXPECT_TRUE(test::names_in(recordings).empty());
    EXPECT_TRUE(test::names_in(output).empty());
    EXPECT_EQ(std::count(log.begin(), log.end(), "前回削除を選んだ録画の削除を完了しました。"), 2);
    EXPECT_EQ(with_state("deleting"), (std::vector<std::string>{"deleting " + clip_name(1) + " " + saved,
                                                                 "deleting " + clip_name(1) + " " + saved}));
    EXPECT_EQ(with_state("drive_saved"), std::vector<std::string>{"drive_saved " + clip_name(1) + " " + saved});

    // A discard that cannot finish is counted and logged with its reason; the marker stays.
    const std::string other = test::unit_id_for(test::DEVICE_SITE, 3);
    const fs::path stuck = recordings / interrupted_discard(device_recording(created(4), other), other);
    phone->add_fault({.kind = sim::CommandKind::shell, .pattern = " && rm -- ", .action = sim::FaultAction::disconnect});
    log.clear();
    EXPECT_EQ(sync().discard_pending, 1);
    EXPECT_TRUE(logged(std::string("録画の削除が完了していません。端末を再確認してください。") + sentence(AdbFailure::connection_cut)));
    EXPECT_EQ(test::names_in(stuck).size(), 4u);
}

// A discard the device refuses: between the check and the rename the app finishes a capture,
// or appends to a reviewed recording, and the connection is lost right after the rename. The next sync must not finish such a marker blind: the recording is back under its
// name with every byte, the PC copy stays, nothing counts as discarded. A marker an earlier
// version wrote records nothing to compare and comes back as well.
TEST_F(DeviceSync, DiscardMarkerThatNoLongerHoldsWhatWasVerifiedComesBack) {
    const std::string restored =
        "前回削除を選んだ録画が、削除を選んだときと同じであることを確認できないため、削除せずに端末に戻しました。録画を確認し、必要ならもう一度削除を選んでください。";
    // A reviewed recording with its PC copy; bytes appended once it was marked.
    const std::string reviewed = test::unit_id_for(test::DEVICE_SITE, 1);
    const fs::path reviewed_clip = device_recording(created(1), reviewed);
    const std::map<std::string, std::string> copy = pc_copy_of(reviewed_clip, reviewed);
    const std::string reviewed_marker = interrupted_discard(reviewed_clip, reviewed);
    const fs::path imu = recordings / reviewed_marker / "imu.jsonl";
    test::write_file(imu, test::read_file(imu) + "{\"t\":9}\n");
    // A capture the app finished once it was marked.
    const fs::path capture = sim::write_orvane_recording(recordings, {.created_at = created(2)});
    fs::rename(capture / "rgb.mp4", capture / "rgb.mp4.partial");
    const std::string problem_marker = interrupted_discard(capture);
    fs::rename(recordings / problem_marker / "rgb.mp4.partial", recordings / problem_marker / "rgb.mp4");
    // A discard marker of an earlier version, with its PC copy.
    const std::string earlier = test::unit_id_for(test::DEVICE_SITE, 3);
    const fs::path earlier_clip = device_recording(created(3), earlier);
    pc_copy_of(earlier_clip, earlier);
    mark(earlier_clip, std::string(orvane::DISCARD_PREFIX) + clip_name(3) + "-" + earlier);
    const auto held = [&](const std::string& folder) {
        std::map<std::string, std::string> out;
        for (const auto& name : test::names_in(recordings / folder)) out[name] = test::read_file(recordings / folder / name);
        return out;
    };
    const auto reviewed_bytes = held(reviewed_marker);
    const auto problem_bytes = held(problem_marker);

    const SyncSummary s = sync();
    EXPECT_EQ(s.discarded + s.discard_pending, 0);
    EXPECT_EQ(std::count(log.begin(), log.end(), restored), 3);
    EXPECT_FALSE(logged("前回削除を選んだ録画の削除を完了しました。"));
    EXPECT_EQ(test::names_in(recordings), (std::vector<std::string>{clip_name(1), clip_name(2), clip_name(3)}));
    EXPECT_EQ(held(clip_name(1)), reviewed_bytes);
    // Listed again like any recording: the appended one no longer equals its PC copy, which
    // stays as it was; the finished capture is imported; the earlier version's verifies again.
    for (const auto& [file, bytes] : copy) EXPECT_EQ(test::read_file(output / reviewed / file), bytes) << file;
    EXPECT_EQ(with_state("error"),
              std::vector<std::string>{"error " + clip_name(1) + " 1/3 : " + sentence(RecordingFailure::mismatch, {"imu.jsonl"})});
    EXPECT_EQ(s.imported, 1);
    EXPECT_EQ(s.existing, 1);
    const std::string imported = device_metadata(clip_name(2))["unit_id"];
    for (const auto& [file, bytes] : problem_bytes)
        if (file != "metadata.json") {
            EXPECT_EQ(test::read_file(output / imported / file), bytes) << file;
        }
    EXPECT_EQ(s.sources.count(earlier), 1u);
}

// A retirement whose recording changes under its cleanup marker (bytes appended once it was
// marked, then the connection lost): the next sync hands it back under its name and says why,
// and no later sync deletes it or sends the user to the cable.
TEST_F(DeviceSync, CleanupMarkerWhoseRecordingChangedComesBackAndIsReported) {
    const std::string unit = test::unit_id_for(test::DEVICE_SITE, 1);
    const fs::path clip = device_recording(created(1), unit);
    hold_on_drive(clip, unit);
    fail_after_marking();
    auto adb = connected();
    EXPECT_TRUE(test::fails_with([&] {
                  orvane::cleanup_recording(*adb, root(), clip_name(1), unit,
                                            [this](const std::string& id) { return read_unit(id); });
              }, AdbFailure::connection_cut));
    const std::vector<std::string> marked = markers(orvane::PENDING_PREFIX);
    ASSERT_EQ(marked.size(), 1u);
    const fs::path imu = recordings / marked[0] / "imu.jsonl";
    const std::string grown = test::read_file(imu) + "{\"t\":9}\n";
    test::write_file(imu, grown);

    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        events.clear();
        log.clear();
        const SyncSummary s = sync();
        EXPECT_EQ(s.cleanup_pending, 1);
        EXPECT_EQ(s.cleaned + s.imported + s.failed, 0);
        EXPECT_EQ(with_state("cleanup_pending"),
                  std::vector<std::string>{"cleanup_pending " + clip_name(1) + (run == 1 ? "" : " 1/1") + " " + unit +
                                           " : " + sentence(orvane::CleanupFailure::device_differs_from_drive)});
        EXPECT_EQ(test::names_in(recordings), std::vector<std::string>{clip_name(1)});
        EXPECT_EQ(test::names_in(recordings / clip_name(1)).size(), 4u);
        EXPECT_EQ(test::read_file(recordings / clip_name(1) / "imu.jsonl"), grown);
    }
}

TEST_F(DeviceSync, PcCopiesOfUnitsThatLeftTheDevice) {
    const auto unit = [](int n) { return test::unit_id_for(test::DEVICE_SITE, n); };
    // Drive holds these five with the bytes the PC copy had when it was verified.
    for (int n = 1; n <= 5; ++n) service.put_on_drive(test::DEVICE_SITE, unit(n), pc_copy(unit(n)));
    test::write_file(output / unit(1) / ".DS_Store", "finder");  // the file manager's, removed with it
    std::string changed = test::read_file(output / unit(2) / "imu.jsonl");
    changed[3] ^= 1;
    test::write_file(output / unit(2) / "imu.jsonl", changed);
    fs::create_symlink(output / unit(1) / "rgb.mp4", output / unit(3) / "link.mp4");
    fs::remove(output / unit(4) / "frames.jsonl");  // a partial copy may go as well
    fs::create_directories(output / unit(5) / "extra");
    // Many copies Drive does not hold: read in batches of 100, all kept.
    for (int n = 100; n < 250; ++n) pc_copy(unit(n));

    const SyncSummary s = sync();
    EXPECT_EQ(s.local_cleaned, 2);
    EXPECT_EQ(s.local_cleanup_pending, 3);
    EXPECT_FALSE(fs::exists(output / unit(1)));
    EXPECT_FALSE(fs::exists(output / unit(4)));
    EXPECT_TRUE(fs::exists(output / unit(2) / "imu.jsonl"));
    EXPECT_TRUE(fs::exists(output / unit(3) / "rgb.mp4"));
    EXPECT_TRUE(fs::exists(output / unit(5) / "extra"));
    EXPECT_EQ(std::count(log.begin(), log.end(), sentence(SyncFailure::pc_copy_differs)), 1);
    EXPECT_EQ(std::count(log.begin(), log.end(), sentence(SyncFailure::pc_copy_unsafe)), 2);
    EXPECT_EQ(test::names_in(output).size(), 153u);
    const auto reads = drive_reads();
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0].size(), 100u);
    EXPECT_EQ(reads[1].size(), 55u);
}

// The device goes away, or another one answers, between the Drive check and a retirement.
TEST_F(DeviceSync, RetirementChecksTheDeviceFirst) {
    struct Case {
        const char* what;
        std::function<void()> between;
        std::string failure;  // as the entry shows it
    };
    const std::vector<Case> cases = {
        {"unplugged", [&] { phone->detach(); }, sentence(AdbFailure::communication)},
        {"another serial answers", [&] { phone->set_serial("ORV9999"); }, sentence(SyncFailure::device_switched)},
    };
    const std::string unit = test::unit_id_for(test::DEVICE_SITE, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path clip = device_recording(created(1), unit);
        hold_on_drive(clip, unit);
        events.clear();
        log.clear();
        SyncOptions o = options();
        o.on_drive_checked = [&](const auto&, const std::string&) {
            phone->clear_commands();
            c.between();
        };
        const SyncSummary s = sync_recordings(o);
        EXPECT_EQ(s.cleanup_pending, 1);
        EXPECT_EQ(s.cleaned, 0);
        EXPECT_EQ(with_state("cleanup_pending"),
                  std::vector<std::string>{"cleanup_pending " + clip_name(1) + " 1/1 " + unit + " : " + c.failure});
        EXPECT_TRUE(logged("録画 1/1：端末からの削除が終わっていません。次の接続でもう一度確認します。"));
        EXPECT_TRUE(phone->commands().empty());  // no device command of the retirement
        EXPECT_EQ(test::names_in(clip).size(), 4u);
        phone->set_serial(test::DEVICE_SERIAL);
        if (!phone->attached()) phone->attach();
        fs::remove_all(recordings);
    }
}

TEST_F(DeviceSync, CallbacksArriveInOneOrder) {
    const std::string pending_unit = test::unit_id_for(test::DEVICE_SITE, 1);
    const fs::path pending = device_recording(created(0), pending_unit);
    mark(pending, std::string(orvane::PENDING_PREFIX) + clip_name(0) + "-" + pending_unit + "-" +
                      test::expected_manifest_digest(hold_on_drive(pending, pending_unit)));
    sim::write_orvane_recording(recordings, {.created_at = created(1), .form = sim::OrvaneForm::partial});
    const std::string held = test::unit_id_for(test::DEVICE_SITE, 2);
    hold_on_drive(device_recording(created(2), held), held);
    sim::write_orvane_recording(recordings, {.created_at = created(3)});

    const SyncSummary s = sync();
    const std::string fresh = device_metadata(clip_name(3))["unit_id"];
    EXPECT_EQ(events, (std::vector<std::string>{
                          "device ORV0001 " + root(),
                          "incomplete " + clip_name(1),
                          "discovering " + clip_name(2),
                          "discovering " + clip_name(3),
                          "deleting " + clip_name(0) + " " + pending_unit,
                          "drive_checked " + pending_unit + " " + held,
                          "deleting " + clip_name(0) + " " + pending_unit,
                          "drive_saved " + clip_name(0) + " " + pending_unit,
                          "deleting " + clip_name(2) + " 1/2 " + held,
                          "drive_saved " + clip_name(2) + " 1/2 " + held,
                          "discovering " + clip_name(3) + " 2/2",
                          "importing " + clip_name(3) + " 2/2",
                          "verifying " + clip_name(3) + " 2/2",
                          "ready " + clip_name(3) + " 2/2",
                          "source " + clip_name(3) + " " + fresh,
                      }));
    EXPECT_EQ(s.incomplete, 1);
    EXPECT_EQ(s.cleaned, 2);
    EXPECT_EQ(s.imported, 1);
    EXPECT_TRUE(logged("端末の録画がDriveに保存されているか確認しています…"));
    EXPECT_TRUE(logged("録画 2/2 を確認しています…"));
    EXPECT_TRUE(logged("録画 2/2：録画をPCに保存しました。"));
}

TEST_F(DeviceSync, MetadataThatChangesDuringTheSyncGivesNoSource) {
    sim::write_orvane_recording(recordings, {.created_at = created(1)});
    // The third completeness test is the import's last one; right after it the app rewrites
    // the identity.
    std::atomic<int> tests{0};
    phone->set_after_command([&](const sim::DeviceCommand& c) {
        if (c.text.find("echo complete") == std::string::npos || ++tests != 3) return;
        Json m = device_metadata(clip_name(1));
        m["unit_id"] = test::unit_id_for(test::DEVICE_SITE, 9);
        test::write_file(recordings / clip_name(1) / "metadata.json", json_text::pretty(m) + "\n");
    });
    const SyncSummary s = sync();
    EXPECT_EQ(s.failed, 1);
    EXPECT_EQ(s.imported, 0);
    EXPECT_TRUE(s.sources.empty());
    EXPECT_EQ(with_state("error"), std::vector<std::string>{"error " + clip_name(1) + " 1/1 : " + sentence(SyncFailure::device_metadata_changed)});
    EXPECT_TRUE(logged(sentence(SyncFailure::device_metadata_changed)));
}

// Device work of an earlier sync's source holds this staging directory's locks: the new
// sync waits its turn instead of calling it another window's work, and can be cancelled
// while it waits. Another process holding the import lock is another window.
TEST_F(DeviceSync, LockOrderNeverGivesAFalseAnotherWindow) {
    sim::write_orvane_recording(recordings, {.created_at = created(1)});
    const fs::path staging = output_directory(output).staging;
    {
        std::promise<void> released;
        std::optional<DeviceWorkLock> earlier;
        earlier.emplace(OperationLock::of_directory(staging), staging, nullptr);
        std::atomic<bool> device_known{false};
        SyncOptions o = options();
        o.on_device = [&](const DeviceTransport&, const std::string&) { device_known = true; };
        auto running = std::async(std::launch::async, [&] { return sync_recordings(o); });
        ASSERT_TRUE(test::wait_for([&] { return device_known || running.wait_for(0s) == std::future_status::ready; }));
        ASSERT_TRUE(device_known) << "the sync ended before it found the device";
        EXPECT_EQ(running.wait_for(500ms), std::future_status::timeout);  // waiting, not failing
        earlier.reset();
        const SyncSummary s = running.get();
        EXPECT_EQ(s.imported, 1);
    }
    {
        DeviceWorkLock earlier(OperationLock::of_directory(staging), staging, nullptr);
        CancelEvent cancel;
        SyncOptions o = options();
        o.cancel_event = &cancel;
        o.on_device = [&](const DeviceTransport&, const std::string&) { cancel.set(); };
        const auto start = std::chrono::steady_clock::now();
        EXPECT_THROW(sync_recordings(o), ImportCancelled);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    }
    {
        auto holder = test::ChildProcess::fork([&] {
            ImportLock lock(staging);
            const char line[] = "locked\n";
            if (::write(1, line, sizeof line - 1) < 0) return 1;
            ::pause();
            return 0;
        });
        ASSERT_TRUE(holder.wait_for_output("locked", 10s));
        EXPECT_TRUE(test::fails_with([&] { sync(); }, StagingFailure::busy));
    }
}

// The two removals of a PC copy take their file names from outside (a Drive record, the
// folder's own metadata.json): whatever they hold, nothing outside the unit's folder is
// touched and a folder that is not exactly a recording stays.
TEST(PcCopyRemoval, RefusesWhatIsNotExactlyARecording) {
    test::TempDir dir;
    const fs::path output = dir / "Orvane";
    const std::string unit = test::unit_id_for(test::DEVICE_SITE, 1);
    const fs::path folder = output / unit;
    auto fresh_copy = [&] {
        fs::remove_all(output);
        Json metadata = test::orvane_metadata(unit);
        test::write_recording(output, unit, metadata);
        test::write_file(dir / "outside.txt", "keep me");
    };
    auto record_of = [&](const fs::path& from) {
        DriveRecording record{unit, "folderId", unit, Json::object(), std::string(64, 'a')};
        for (auto file : orvane::FILES) {
            const std::string bytes = test::read_file(from / std::string(file));
            record.files[std::string(file)] = {{"id", std::string(file) + "Id"}, {"size", bytes.size()},
                                               {"sha256", crypto::sha256_hex(bytes)}};
        }
        return record;
    };

    struct Case {
        const char* what;
        std::function<void(std::optional<DriveRecording>& record)> change;
        SyncFailure failure;
    };
    const std::vector<Case> saved_cases = {
        {"no record", [](auto& r) { r.reset(); }, SyncFailure::pc_copy_unsafe},
        {"a record of another unit", [](auto& r) { r->unit_id = test::unit_id_for(test::DEVICE_SITE, 2); }, SyncFailure::pc_copy_unsafe},
        {"a name that climbs out", [](auto& r) { r->files["../outside.txt"] = {{"size", 7}, {"sha256", std::string(64, '0')}}; },
         SyncFailure::pc_copy_unsafe},
        {"an absolute name", [](auto& r) { r->files["/etc/hostname"] = {{"size", 1}, {"sha256", std::string(64, '0')}}; },
         SyncFailure::pc_copy_unsafe},
        {"no metadata.json", [](auto& r) { r->files.erase("metadata.json"); }, SyncFailure::pc_copy_unsafe},
        {"a size that differs", [](auto& r) { r->files["rgb.mp4"]["size"] = 1; }, SyncFailure::pc_copy_differs},
        {"a size that is no number", [](auto& r) { r->files["rgb.mp4"]["size"] = true; }, SyncFailure::pc_copy_differs},
    };
    for (const Case& c : saved_cases) {
        SCOPED_TRACE(c.what);
        fresh_copy();
        std::optional<DriveRecording> record = record_of(folder);
        c.change(record);
        EXPECT_EQ(test::code_of<SyncFailure>([&] { remove_saved_local_copy(output, unit, record); }), c.failure);
        EXPECT_EQ(test::names_in(folder).size(), 4u);
        EXPECT_EQ(test::read_file(dir / "outside.txt"), "keep me");
    }
    // A link in place of the folder is refused; one to nothing counts as nothing.
    fresh_copy();
    const auto record = record_of(folder);
    fs::rename(folder, dir / "elsewhere");
    fs::create_directory_symlink(dir / "elsewhere", folder);
    EXPECT_TRUE(test::fails_with([&] { remove_saved_local_copy(output, unit, record); }, SyncFailure::pc_copy_unsafe));
    EXPECT_TRUE(test::fails_with([&] { remove_uploaded_local_copy(output, unit); }, SyncFailure::pc_copy_unsafe));
    EXPECT_EQ(test::names_in(dir / "elsewhere").size(), 4u);
    fs::remove_all(dir / "elsewhere");
    EXPECT_FALSE(remove_saved_local_copy(output, unit, record));
    fs::remove(folder);
    EXPECT_FALSE(remove_saved_local_copy(output, unit, record));
    EXPECT_FALSE(remove_uploaded_local_copy(output, unit));

    // After a verified upload or a discard: the folder must still be a recording.
    const std::vector<std::pair<const char*, std::function<void()>>> uploaded_cases = {
        {"metadata.json that is no JSON", [&] { test::write_file(folder / "metadata.json", "{"); }},
        {"an extra file", [&] { test::write_file(folder / "notes.txt", "x"); }},
        {"a listed file missing", [&] { fs::remove(folder / "imu.jsonl"); }},
    };
    for (const auto& [what, change] : uploaded_cases) {
        SCOPED_TRACE(what);
        fresh_copy();
        change();
        const auto before = test::names_in(folder);
        EXPECT_NE(test::failure_of([&] { remove_uploaded_local_copy(output, unit); }), "");
        EXPECT_EQ(test::names_in(folder), before);
    }
    EXPECT_TRUE(test::fails_with([&] { remove_uploaded_local_copy(output, "../Orvane"); }, SyncFailure::pc_copy_unsafe));
    fresh_copy();
    test::write_file(folder / "Thumbs.db", "x");
    EXPECT_TRUE(remove_uploaded_local_copy(output, unit));
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(test::read_file(dir / "outside.txt"), "keep me");
}

// An entry whose name a listing line cannot carry (a line break in it, a carriage return or
// white space at an end) is left alone and said once; the device's other recordings are
// imported and retired as usual. Each odd name copies a real recording's folder, so reading
// it as that recording would show.
TEST_F(DeviceSync, OddNameIsSkippedAndReportedOnceWhileTheRestGoesOn) {
    const std::string unreadable =
        "端末の録画の保存先に名前を正しく読み取れない項目があったため、その項目には触れずに残しました。管理者に確認してください。";
    for (const std::string& odd : {clip_name(1) + "\r", " " + clip_name(1), clip_name(2) + " ", "junk\n" + clip_name(1),
                                   std::string(orvane::PENDING_PREFIX) + "\n" + clip_name(1)}) {
        SCOPED_TRACE(::testing::PrintToString(odd));
        const fs::path fresh = sim::write_orvane_recording(recordings, {.created_at = created(1)});
        const std::string held = test::unit_id_for(test::DEVICE_SITE, 2);
        const fs::path saved = device_recording(created(2), held);
        hold_on_drive(saved, held);
        fs::copy(odd.ends_with(" ") ? saved : fresh, recordings / odd);
        const auto bytes_of = [&] {
            std::map<std::string, std::string> out;
            for (const auto& name : test::names_in(recordings / odd)) out[name] = test::read_file(recordings / odd / name);
            return out;
        };
        const auto odd_before = bytes_of();
        log.clear();

        SyncSummary s;
        EXPECT_EQ(test::failure_of([&] { s = sync(); }), "");
        EXPECT_EQ(s.imported, 1);
        EXPECT_EQ(s.cleaned, 1);
        EXPECT_EQ(s.failed + s.incomplete + s.cleanup_pending, 0);
        EXPECT_EQ(std::count(log.begin(), log.end(), unreadable), 1);
        std::vector<std::string> left = {clip_name(1), odd};
        std::sort(left.begin(), left.end());
        EXPECT_EQ(test::names_in(recordings), left);
        EXPECT_EQ(bytes_of(), odd_before);  // not even the identity written
        fs::remove_all(recordings);
        fs::remove_all(output);
        fs::create_directories(output);
    }
}

// A folder named like the old end marker, and the listing of recordings cut right after its
// line: the sync must not read the rest as absent.
TEST_F(DeviceSync, CutListingEndsTheSyncEvenAfterANameLikeAnEndMarker) {
    sim::write_orvane_recording(recordings, {.created_at = created(1)});
    fs::create_directories(recordings / "KESTROVA_END_OF_OUTPUT");
    phone->add_fault({.kind = sim::CommandKind::shell, .pattern = "then :; else", .action = sim::FaultAction::cut,
                      .after_bytes = std::string("KESTROVA_END_OF_OUTPUT\n").size()});
    EXPECT_TRUE(test::fails_with([&] { sync(); }, AdbFailure::communication));
    EXPECT_EQ(phone->pending_faults(), 0u);
    EXPECT_TRUE(test::names_in(output).empty());
}

// Every failure of a device sync of its own, in the words the user sees.
TEST(DeviceSyncSentences, SentenceOfEveryFailure) {
    const std::vector<test::SentenceRow<SyncFailure>> sentences = {
        {SyncFailure::drive_read, {},
         "Google Driveの保存状況を確認できません。インターネット接続と事業所の設定を確認し、もう一度「接続」を押してください。"},
        {SyncFailure::device_metadata_changed, {}, "接続中に録画情報が変わりました。もう一度「接続」を押してください。"},
        {SyncFailure::device_switched, {}, "接続した端末が変わりました。もう一度「接続」を押してください。"},
        {SyncFailure::pc_copy_unsafe, {}, "PCの録画を安全に削除できません。保存先を確認してください。"},
        {SyncFailure::pc_copy_differs, {}, "PCの録画とDriveの保存内容が一致しないため、PCの録画を残しました。"},
    };
    test::expect_every_sentence(sentences, SyncFailure::pc_copy_differs);
}
