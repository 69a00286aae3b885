// The desktop's later actions on one synced recording, through the real adb client against
// the simulator, with Drive read from the stand-in service. Sources come from a real sync.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "device_drive.h"
#include "e2/e2.h"
#include "sync/device_actions.h"

using namespace kestrova;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace sim = kestrova::sim;

namespace {

std::string created(int minute) { return "2026-09-10T18:" + std::to_string(10 + minute) + ":32.079Z"; }
std::string clip_name(int minute) { return "rec-20260910T18" + std::to_string(10 + minute) + "32.079Z"; }

class DeviceActions : public ::testing::Test, public test::DeviceDriveFixture {
protected:
    // The folders a sync of this output makes, whose staging directory holds the locks.
    DeviceActions() { output_directory(output); }

    SyncOptions options() {
        SyncOptions o;
        o.output = output;
        o.drive_reader = [this](const std::set<std::string>& ids) { return read_drive(ids); };
        o.adb_path = fs::path(sim::ADB_PROGRAM);
        o.site_id = test::DEVICE_SITE;
        return o;
    }
    SyncSummary sync() { return sync_recordings(options()); }

    // The source of the one recording of `minute`, after a sync that imported it.
    DeviceSource synced(int minute) {
        const SyncSummary s = sync();
        for (const auto& [unit, source] : s.sources)
            if (source.name == clip_name(minute)) return source;
        ADD_FAILURE() << "no source for " << clip_name(minute);
        return {};
    }

    DriveReader reader() {
        return [this](const std::set<std::string>& ids) { return read_drive(ids); };
    }
    DeviceTransport transport() const {
        return {fs::canonical(sim::ADB_PROGRAM).string(), std::to_string(phone->transport_id()), test::DEVICE_SERIAL};
    }
    fs::path staging() const { return staging_directory(fs::canonical(output)); }
    fs::path pc_folder(const DeviceSource& source) const { return fs::canonical(output) / source.unit_id; }

    // The device side: shell commands since the last clear that change something.
    std::vector<std::string> device_changes() const {
        std::vector<std::string> out;
        for (const auto& text : device_commands())
            if (text.find("mv -n -T") != std::string::npos || text.find("rm -- ") != std::string::npos ||
                text.find("rmdir") != std::string::npos)
                out.push_back(text);
        return out;
    }

    fs::path output = pc / "Orvane";
};

}  // namespace

TEST_F(DeviceActions, ProbeTransportNeverRaises) {
    struct Case {
        const char* what;
        std::function<DeviceTransport()> triple;
        bool answers;
    };
    const std::vector<Case> cases = {
        {"the same device", [&] { return transport(); }, true},
        {"another serial on that transport", [&] { auto t = transport(); t.serial = "ORV9999"; return t; }, false},
        {"a transport id that is no number", [&] { auto t = transport(); t.transport_id = "1;reboot"; return t; }, false},
        {"no adb there", [&] { auto t = transport(); t.adb_path = (pc / "no-adb").string(); return t; }, false},
        {"unplugged", [&] { auto t = transport(); phone->detach(); return t; }, false},
    };
    const DeviceTransport before_unplug = transport();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const DeviceTransport t = c.triple();
        bool answered = !c.answers;
        EXPECT_NO_THROW(answered = probe_transport(t));
        EXPECT_EQ(answered, c.answers);
    }
    // Plugged in again the device has a new transport: the old triple stays false.
    phone->attach();
    EXPECT_FALSE(probe_transport(before_unplug));
    EXPECT_TRUE(probe_transport(transport()));
}

TEST_F(DeviceActions, ProbeTransportAsksAgainAfterOneSilenceAndTakesADefiniteAnswerAtOnce) {
    // The device's answers stall as a busy device's on a loaded PC would, past a short time-out.
    constexpr auto TIMEOUT = 1000ms;
    struct Case {
        const char* what;
        int stalled;  // how many questions in a row go unanswered in time
        std::function<void()> meanwhile;  // done during the first stall
        bool answers;
        int reached;  // questions that reached the device (one for a device that is gone)
    };
    const std::vector<Case> cases = {
        {"answered at once", 0, {}, true, 1},
        {"one silence, then the answer", 1, {}, true, 2},
        {"two silences", 2, {}, false, 2},
        {"one silence, then no device", 1, [&] { phone->detach(); }, false, 1},
        {"one silence, then another serial", 1, [&] { phone->set_serial("ORV9999"); }, false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!phone->attached()) phone->attach();
        phone->set_serial(test::DEVICE_SERIAL);
        const DeviceTransport t = transport();
        std::atomic<int> asked{0};
        phone->set_before_query([&](const std::string& query) {
            if (query != "get-serialno") return;
            const int n = ++asked;
            if (n == 1 && c.meanwhile) c.meanwhile();
            if (n <= c.stalled) std::this_thread::sleep_for(TIMEOUT + 500ms);
        });
        const auto start = std::chrono::steady_clock::now();
        bool answered = !c.answers;
        EXPECT_NO_THROW(answered = probe_transport(t, TIMEOUT));
        const auto took = std::chrono::steady_clock::now() - start;
        phone->set_before_query({});
        EXPECT_EQ(answered, c.answers);
        EXPECT_EQ(asked, c.reached);
        // A definite answer after the first silence ends the probe without a second wait.
        if (c.meanwhile) {
            EXPECT_LT(took, TIMEOUT * 2);
        }
    }
}

// An action refused for what it was given never reaches a device command.
TEST_F(DeviceActions, RefusalsBeforeAnyDeviceCommand) {
    device_recording(created(1), test::unit_id_for(test::DEVICE_SITE, 1));
    const DeviceSource source = synced(1);
    const fs::path copy = pc_folder(source);
    const fs::path elsewhere = pc / "renamed";
    fs::copy(copy, elsewhere, fs::copy_options::recursive);
    DeviceSource no_adb = source;
    no_adb.adb.reset();
    const std::optional<DeviceTransport> none;

    struct Case {
        const char* what;
        std::function<void()> action;
        test::ExpectedFailure failure;
    };
    const auto expect_refused = [&](const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            phone->clear_commands();
            EXPECT_TRUE(test::fails_with(c.action, c.failure));
            EXPECT_TRUE(phone->commands().empty());
        }
    };
    const std::vector<Case> cases = {
        {"upload cleanup without a source", [&] { cleanup_uploaded_recording(std::nullopt, reader()); },
         DeviceActionFailure::source_unknown},
        {"upload cleanup of a source without connection", [&] { cleanup_uploaded_recording(no_adb, reader()); },
         DeviceActionFailure::source_unknown},
        {"discard without a source", [&] { discard_unapproved_recording(std::nullopt, copy); }, DeviceActionFailure::discard_no_device},
        {"discard of a PC folder named otherwise", [&] { discard_unapproved_recording(source, elsewhere); },
         DeviceActionFailure::discard_target_unknown},
        {"problem discard without transport",
         [&] { discard_problem_capture(none, root(), clip_name(1), std::nullopt, staging()); }, DeviceActionFailure::discard_no_device},
        {"problem discard without root",
         [&] { discard_problem_capture(transport(), "", clip_name(1), std::nullopt, staging()); }, DeviceActionFailure::discard_no_device},
        {"E2 problem discard without its problem folder",
         [&] { discard_problem_capture(transport(), std::string(e2::ROOT), "20260910_185832", std::nullopt, staging()); },
         e2::RecoveryFailure::copies_unusable},
        {"saved-capture retirement without unit id",
         [&] { delete_saved_capture(transport(), root(), clip_name(1), "", reader(), staging()); },
         DeviceActionFailure::discard_target_unknown},
        {"saved-capture retirement without transport",
         [&] { delete_saved_capture(none, root(), clip_name(1), source.unit_id, reader(), staging()); },
         DeviceActionFailure::discard_target_unknown},
    };
    expect_refused(cases);

    // Another device answering on the transport: refused after get-serialno, before anything else.
    phone->set_serial("ORV9999");
    const std::vector<Case> switched = {
        {"upload cleanup", [&] { cleanup_uploaded_recording(source, reader()); }, SyncFailure::device_switched},
        {"discard", [&] { discard_unapproved_recording(source, copy); }, DeviceActionFailure::discard_device_switched},
        {"problem discard", [&] { discard_problem_capture(transport(), root(), clip_name(1), std::nullopt, staging()); },
         DeviceActionFailure::discard_device_switched},
        {"saved-capture retirement",
         [&] { delete_saved_capture(transport(), root(), clip_name(1), source.unit_id, reader(), staging()); },
         DeviceActionFailure::discard_device_switched},
    };
    expect_refused(switched);
    EXPECT_EQ(test::names_in(recordings / clip_name(1)).size(), 4u);
}

TEST_F(DeviceActions, DiscardComparesTheDeviceWithTheReviewedCopy) {
    device_recording(created(1), test::unit_id_for(test::DEVICE_SITE, 1));
    device_recording(created(2), test::unit_id_for(test::DEVICE_SITE, 2));
    const SyncSummary s = sync();
    ASSERT_EQ(s.sources.size(), 2u);
    const DeviceSource& changed = s.sources.at(test::unit_id_for(test::DEVICE_SITE, 1));
    const DeviceSource& kept = s.sources.at(test::unit_id_for(test::DEVICE_SITE, 2));

    // The PC copy was changed after the import: the device is not what the user reviewed.
    std::string bytes = test::read_file(pc_folder(changed) / "imu.jsonl");
    bytes[0] ^= 1;
    test::write_file(pc_folder(changed) / "imu.jsonl", bytes);
    phone->clear_commands();
    EXPECT_TRUE(test::fails_with([&] { discard_unapproved_recording(changed, pc_folder(changed)); }, orvane::CleanupFailure::changed));
    EXPECT_TRUE(device_changes().empty());
    EXPECT_EQ(test::names_in(recordings / changed.name).size(), 4u);

    // The other one still equals its copy: it goes from the device, its PC copy stays.
    discard_unapproved_recording(kept, pc_folder(kept));
    EXPECT_EQ(test::names_in(recordings), std::vector<std::string>{changed.name});
    EXPECT_EQ(test::names_in(pc_folder(kept)).size(), 4u);

    // The app appends to the device's imu.jsonl between the check and the rename: those bytes
    // are on no PC, so the recording stays under its own name, bytes and all.
    device_recording(created(3), test::unit_id_for(test::DEVICE_SITE, 3));
    const DeviceSource appended = synced(3);
    const fs::path imu = recordings / appended.name / "imu.jsonl";
    const std::string grown = test::read_file(imu) + "{\"t\":9}\n";
    phone->set_before_command([&](const sim::DeviceCommand& command) {
        if (command.text.find("mv -n -T") != std::string::npos && fs::exists(imu)) test::write_file(imu, grown);
    });
    EXPECT_TRUE(test::fails_with([&] { discard_unapproved_recording(appended, pc_folder(appended)); }, orvane::CleanupFailure::changed));
    phone->set_before_command({});
    EXPECT_EQ(test::read_file(imu), grown);
    EXPECT_EQ(test::names_in(recordings), (std::vector<std::string>{changed.name, appended.name}));
    EXPECT_EQ(test::names_in(pc_folder(appended)).size(), 4u);
}

// A problem discard acts on the user's word alone, so it acts only while the problem it was
// shown for is still there.
TEST_F(DeviceActions, ProblemDiscardOnlyWhileTheProblemIsThere) {
    struct Case {
        const char* what;
        sim::OrvaneForm form;
        bool discarded;
    };
    const std::vector<Case> cases = {
        {"still being written", sim::OrvaneForm::partial, true},
        {"failed", sim::OrvaneForm::failure, true},
        {"an empty payload file", sim::OrvaneForm::empty_payload, true},
        {"no metadata.json", sim::OrvaneForm::missing_metadata, true},
        {"finished meanwhile", sim::OrvaneForm::complete, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path clip = sim::write_orvane_recording(recordings, {.created_at = created(1), .form = c.form});
        const auto before = test::names_in(clip);
        EXPECT_EQ(test::code_of<orvane::CleanupFailure>(
                      [&] { discard_problem_capture(transport(), root(), clip_name(1), std::nullopt, staging()); }),
                  c.discarded ? std::nullopt : std::optional(orvane::CleanupFailure::problem_gone));
        if (c.discarded) {
            EXPECT_TRUE(test::names_in(recordings).empty());
        } else {
            EXPECT_EQ(test::names_in(recordings), std::vector<std::string>{clip_name(1)});
            EXPECT_EQ(test::names_in(clip), before);
        }
        fs::remove_all(recordings);
    }

    // The app finishing the capture between the check and the rename stops the deletion; the
    // finished recording is back under its name with every file, to be imported.
    sim::write_orvane_recording(recordings, {.created_at = created(1), .form = sim::OrvaneForm::partial});
    phone->set_after_command([&](const sim::DeviceCommand& command) {
        const auto marked = markers(orvane::PROBLEM_DISCARD_PREFIX);
        if (command.text.find("mv -n -T") == std::string::npos || marked.empty()) return;
        fs::rename(recordings / marked[0] / "rgb.mp4.partial", recordings / marked[0] / "rgb.mp4");
    });
    EXPECT_TRUE(test::fails_with([&] { discard_problem_capture(transport(), root(), clip_name(1), std::nullopt, staging()); }, orvane::CleanupFailure::changed));
    phone->set_after_command({});
    EXPECT_EQ(test::names_in(recordings), std::vector<std::string>{clip_name(1)});
    EXPECT_EQ(test::names_in(recordings / clip_name(1)),
              (std::vector<std::string>{"frames.jsonl", "imu.jsonl", "metadata.json", "rgb.mp4"}));
    EXPECT_EQ(sync().imported, 1);
}

TEST_F(DeviceActions, SavedCaptureRetirementFindsItsPendingCleanup) {
    const std::string unit = test::unit_id_for(test::DEVICE_SITE, 1);
    const auto marker = [&](const std::string& digest) {
        return std::string(orvane::PENDING_PREFIX) + clip_name(1) + "-" + unit + "-" + digest;
    };
    // Never marked: the recording itself is retired.
    hold_on_drive(device_recording(created(1), unit), unit);
    std::vector<std::string> log;
    EXPECT_EQ(delete_saved_capture(transport(), root(), clip_name(1), unit, reader(), staging(), nullptr,
                                   [&](const std::string& line) { log.push_back(line); }),
              (orvane::CleanupResult{clip_name(1), unit}));
    EXPECT_EQ(log, std::vector<std::string>{orvane::MSG_CLEANED});
    EXPECT_TRUE(test::names_in(recordings).empty());

    // Marked by an earlier connection: that marker is finished.
    service.remove_from_drive(test::DEVICE_SITE, unit);
    const fs::path clip = device_recording(created(1), unit);
    mark(clip, marker(test::expected_manifest_digest(hold_on_drive(clip, unit))));
    delete_saved_capture(transport(), root(), clip_name(1), unit, reader(), staging());
    EXPECT_TRUE(test::names_in(recordings).empty());

    // Two markers of the same recording and unit: which one is meant cannot be told.
    mark(device_recording(created(1), unit), marker(std::string(64, 'a')));
    mark(device_recording(created(1), unit), marker(std::string(64, 'b')));
    phone->clear_commands();
    EXPECT_TRUE(test::fails_with([&] { delete_saved_capture(transport(), root(), clip_name(1), unit, reader(), staging()); }, DeviceActionFailure::saved_capture_ambiguous));
    EXPECT_TRUE(device_changes().empty());
    EXPECT_EQ(test::names_in(recordings).size(), 2u);
}

// The sync and an upload clean-up of one device on two threads: the clean-up waits for the
// operation lock that the import of the next recording holds, then runs on the same connection.
TEST_F(DeviceActions, UploadCleanupWaitsForTheSyncsImport) {
    device_recording(created(1), test::unit_id_for(test::DEVICE_SITE, 1));
    device_recording(created(2), test::unit_id_for(test::DEVICE_SITE, 2));

    std::mutex mutex;
    std::condition_variable changed;
    bool release_pull = false;
    std::optional<DeviceSource> first;
    std::future<orvane::CleanupResult> cleanup;
    std::atomic<bool> pull_held{false};
    SyncOptions o = options();
    o.on_source = [&](const DeviceSource& source) {
        if (source.name != clip_name(1)) return;
        hold_on_drive(recordings / source.name, source.unit_id);  // its upload was verified
        std::lock_guard lock(mutex);
        first = source;
    };
    // The second import's first pull, made under the sync's locks, starts the clean-up of the
    // first recording and waits until the test has seen that clean-up wait.
    phone->set_before_command([&](const sim::DeviceCommand& command) {
        if (command.kind != sim::CommandKind::pull || command.text.find(clip_name(2)) == std::string::npos ||
            pull_held)
            return;
        std::unique_lock lock(mutex);
        cleanup = std::async(std::launch::async, [this, source = *first] { return cleanup_uploaded_recording(source, reader()); });
        pull_held = true;
        changed.wait(lock, [&] { return release_pull; });
    });
    auto running = std::async(std::launch::async, [&] { return sync_recordings(o); });
    ASSERT_TRUE(test::wait_for([&] { return pull_held || running.wait_for(0s) == std::future_status::ready; }));
    ASSERT_TRUE(pull_held) << "the sync ended before its second pull";
    EXPECT_EQ(cleanup.wait_for(500ms), std::future_status::timeout);
    EXPECT_TRUE(device_changes().empty());
    {
        std::lock_guard lock(mutex);
        release_pull = true;
    }
    changed.notify_all();

    const SyncSummary s = running.get();
    const orvane::CleanupResult result = cleanup.get();
    phone->set_before_command({});
    EXPECT_EQ(s.imported, 2);
    EXPECT_EQ(result.name, clip_name(1));
    EXPECT_EQ(test::names_in(recordings), std::vector<std::string>{clip_name(2)});
    // The clean-up's first change came after the second import's last pull.
    const auto all = phone->commands();
    std::size_t last_pull = 0, first_change = all.size();
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].kind == sim::CommandKind::pull && all[i].text.find(clip_name(2)) != std::string::npos) last_pull = i;
        if (first_change == all.size() && all[i].text.find("mv -n -T") != std::string::npos) first_change = i;
    }
    EXPECT_GT(first_change, last_pull);
    EXPECT_LT(first_change, all.size());
}

// Each action is cancelled by its own job's event, on every way out, and leaves the shared
// connection and the locks as it found them: the next action and the sync's own commands run.
TEST_F(DeviceActions, EachActionIsCancelledByItsOwnEventAlone) {
    const std::string unit = test::unit_id_for(test::DEVICE_SITE, 1);
    device_recording(created(1), unit);
    const DeviceSource source = synced(1);
    AdbView sync_view(source.adb, nullptr);  // what a sync still running reads with

    // Waiting behind a long device action: the wait ends with the job's cancel.
    {
        std::optional<DeviceWorkLock> long_pull;
        long_pull.emplace(source.operation_lock, source.lock_directory, nullptr);
        CancelEvent cancel;
        auto waiting = std::async(std::launch::async, [&] { return cleanup_uploaded_recording(source, reader(), {}, &cancel); });
        EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
        cancel.set();
        ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
        EXPECT_THROW(waiting.get(), ImportCancelled);
    }
    // Cancelled while its own device command runs: the sync's commands on the same connection
    // go on meanwhile.
    {
        CancelEvent cancel;
        hold_on_drive(recordings / clip_name(1), unit);
        phone->add_fault({.kind = sim::CommandKind::shell, .pattern = "sha256sum", .action = sim::FaultAction::hang});
        auto hashing = std::async(std::launch::async, [&] { return cleanup_uploaded_recording(source, reader(), {}, &cancel); });
        while (phone->pending_faults()) std::this_thread::sleep_for(10ms);
        cancel.set();
        EXPECT_EQ(sync_view.run({"get-serialno"}), test::DEVICE_SERIAL);
        EXPECT_TRUE(test::fails_with([&] { hashing.get(); }, orvane::CleanupFailure::cancelled));
        phone->release_hangs();
    }
    // A failure: Drive no longer holds the unit.
    service.remove_from_drive(test::DEVICE_SITE, unit);
    EXPECT_TRUE(test::fails_with([&] { cleanup_uploaded_recording(source, reader()); }, orvane::CleanupFailure::drive_changed));
    // Cancelled before it starts: not a single command.
    {
        CancelEvent cancel;
        cancel.set();
        phone->clear_commands();
        EXPECT_THROW(cleanup_uploaded_recording(source, reader(), {}, &cancel), ImportCancelled);
        EXPECT_THROW(discard_unapproved_recording(source, pc_folder(source), &cancel), ImportCancelled);
        EXPECT_TRUE(phone->commands().empty());
    }
    // After every way out the next action gets the locks and an uncancelled connection.
    EXPECT_EQ(source.adb->cancel_event(), nullptr);
    hold_on_drive(recordings / clip_name(1), unit);
    CancelEvent fresh;
    EXPECT_EQ(cleanup_uploaded_recording(source, reader(), {}, &fresh), (orvane::CleanupResult{clip_name(1), unit}));
    EXPECT_TRUE(test::names_in(recordings).empty());
}

// Every failure of the later actions on a recording, in the words the user sees.
TEST(DeviceActionSentences, SentenceOfEveryFailure) {
    const std::vector<test::SentenceRow<DeviceActionFailure>> sentences = {
        {DeviceActionFailure::source_unknown, {}, "端末の接続を確認できません。もう一度「接続」を押してください。"},
        {DeviceActionFailure::discard_no_device, {}, "端末を確認できません。「端末を再確認」を押してください。"},
        {DeviceActionFailure::discard_target_unknown, {}, "削除する録画を確認できません。端末を再確認してください。"},
        {DeviceActionFailure::discard_device_switched, {}, "端末との接続が変わりました。「端末を再確認」を押してください。"},
        {DeviceActionFailure::saved_capture_ambiguous, {}, "削除する録画を特定できません。端末を再確認してください。"},
    };
    test::expect_every_sentence(sentences, DeviceActionFailure::saved_capture_ambiguous);
}
