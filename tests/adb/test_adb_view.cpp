// Two jobs on one pinned connection, each through a view with its own cancel event, and the
// answers of shell commands, against Debian's real adb client and the device simulator.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "adb/adb.h"
#include "adb_sim.h"
#include "orvane/device.h"
#include "test_support.h"

using namespace kestrova;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace sim = kestrova::sim;

TEST(AdbView, CancellingOneJobStopsOnlyItsOwnCommand) {
    sim::Simulator simulator;
    test::TempDir storage;
    sim::Device& phone = simulator.add_device(sim::DeviceKind::orvane, "ORV0001", storage.path());
    std::atomic<int> running{0};
    phone.set_before_command([&](const sim::DeviceCommand& c) {
        if (c.kind == sim::CommandKind::shell && c.text.starts_with("sleep")) ++running;
    });

    auto connection = std::make_shared<Adb>(find_adb(fs::path(sim::ADB_PROGRAM)));
    ASSERT_EQ(connection->connect(), "ORV0001");
    CancelEvent sync_cancel, upload_cancel;
    AdbView sync(connection, &sync_cancel), upload(connection, &upload_cancel);
    EXPECT_EQ(sync.selector(), upload.selector());
    EXPECT_EQ(sync.cancel_event(), &sync_cancel);

    std::string upload_answer, upload_failure;
    std::thread upload_job([&] {
        upload_failure = test::failure_of([&] { upload_answer = upload.shell("sleep 3; echo finished"); });
    });
    std::chrono::steady_clock::time_point cancelled_at, sync_ended;
    bool sync_cancelled = false;
    std::thread sync_job([&] {
        try {
            sync.shell("sleep 3; echo not reached");
        } catch (const ImportCancelled&) {
            sync_cancelled = true;
        }
        sync_ended = std::chrono::steady_clock::now();
    });
    while (running < 2) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(300ms);
    cancelled_at = std::chrono::steady_clock::now();
    sync_cancel.set();
    sync_job.join();
    upload_job.join();

    EXPECT_TRUE(sync_cancelled);
    // Within one wait slice plus the time adb needs to stop; the command would take 3 s.
    EXPECT_LT(sync_ended - cancelled_at, 1500ms);
    EXPECT_EQ(upload_failure, "");
    EXPECT_EQ(upload_answer, "finished");
    // The other job's event stays its own: a later command of the sync's view is refused at once.
    EXPECT_THROW(sync.run({"get-serialno"}), ImportCancelled);
    EXPECT_EQ(upload.run({"get-serialno"}), "ORV0001");
}

TEST(DeviceBridge, ShellToEndTellsACutAnswerFromAComplete) {
    sim::Simulator simulator;
    test::TempDir storage;
    sim::Device& phone = simulator.add_device(sim::DeviceKind::orvane, "ORV0001", storage.path());
    Adb adb(find_adb(fs::path(sim::ADB_PROGRAM)));
    ASSERT_EQ(adb.connect(), "ORV0001");
    // The failure a cut answer is told by, apart from a command that fails outright.
    constexpr AdbFailure CUT = AdbFailure::connection_cut;
    const auto failure = [&](const std::string& command) {
        return test::code_of<AdbFailure>([&] { adb.shell_to_end(command, 10s, CUT); });
    };

    EXPECT_EQ(adb.shell_to_end("printf 'a\\nb\\n'", 10s, CUT), "a\nb");
    EXPECT_EQ(adb.shell_to_end("true", 10s, CUT), "");
    // A command ending in its own separator or comment still gets the marker.
    EXPECT_EQ(adb.shell_to_end("echo x; # note", 10s, CUT), "x");
    // Output without a final line feed (a manifest) is whole once the marker follows.
    EXPECT_EQ(adb.shell_to_end("printf %s " + shell_quote("{\"a\":1}"), 10s, CUT), "{\"a\":1}");
    // A failing command never passes, whether the exit status arrives or only the missing marker tells.
    EXPECT_NE(failure("echo partial; false"), std::nullopt);

    // The stream ends after a few bytes without an exit status, as after an unplug: the
    // client exits 0 with a short answer, which must not pass for the whole listing.
    phone.add_fault({.kind = sim::CommandKind::shell, .pattern = "seq", .action = sim::FaultAction::cut,
                     .after_bytes = 6});
    EXPECT_EQ(failure("seq 1 1000"), CUT);

    // A folder named like an end marker, and the stream cut right after its line: the listing
    // must not read as whole (whatever a device holds, it cannot print this command's marker).
    fs::create_directories(storage.path() / "list" / "KESTROVA_END_OF_OUTPUT");
    fs::create_directories(storage.path() / "list" / "rec-b");
    EXPECT_EQ(adb.shell_to_end("ls -1 /sdcard/list", 10s, CUT), "KESTROVA_END_OF_OUTPUT\nrec-b");
    phone.add_fault({.kind = sim::CommandKind::shell, .pattern = "ls -1 /sdcard/list", .action = sim::FaultAction::cut,
                     .after_bytes = std::string("KESTROVA_END_OF_OUTPUT\n").size()});
    EXPECT_EQ(failure("ls -1 /sdcard/list"), CUT);

    // Without exit statuses only the marker tells, and text that merely ends in it is none.
    phone.set_shell_v2(false);
    EXPECT_EQ(failure("echo partial; false"), CUT);
    EXPECT_EQ(failure("printf x%s KESTROVA_END_OF_OUTPUT; false"), CUT);
    EXPECT_EQ(adb.shell_to_end("echo whole", 10s, CUT), "whole");
}

// Every entry of a folder takes one line on each tool flavour, so no name can pass for
// another or for two: a name that a line cannot carry is counted, never spelt out.
TEST(DeviceBridge, FolderListingGivesEveryEntryOneLineOnEveryFlavour) {
    const std::vector<std::string> plain = {".hidden", "..dots", "KESTROVA_END_OF_OUTPUT", "a link", "a\tb",
                                            "rec-20260910T185832.079Z", "x\\n", "-n", "*"};
    const std::vector<std::string> odd = {"rec-20260910T185832.079Z\r", " rec-20260910T185832.079Z",
                                          "rec-20260910T185832.079Z ", "junk\nrec-20260910T185832.079Z",
                                          ".kestrova-cleanup-\nrec-20260910T185832.079Z", "\n", " ", "tab\t"};
    for (const sim::ShellTools tools : {sim::ShellTools::toybox, sim::ShellTools::busybox, sim::ShellTools::gnu}) {
        SCOPED_TRACE(static_cast<int>(tools));
        sim::Simulator simulator;
        test::TempDir storage;
        simulator.add_device(sim::DeviceKind::orvane, "ORV0001", storage.path(), {.tools = tools});
        Adb adb(find_adb(fs::path(sim::ADB_PROGRAM)));
        ASSERT_EQ(adb.connect(), "ORV0001");
        const fs::path folder = storage.path() / "list";
        for (const auto& name : plain)
            if (name != "a link") fs::create_directories(folder / name);
        fs::create_symlink("nowhere", folder / "a link");
        for (const auto& name : odd) test::write_file(folder / name, "x");

        const std::string output = adb.shell_to_end(orvane::listing_command("/sdcard/list"), 10s, AdbFailure::connection_cut);
        const auto listing = orvane::parse_listing(output);
        ASSERT_TRUE(listing) << output;
        std::vector<std::string> expected = plain;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(listing->names, expected);
        EXPECT_EQ(listing->unreadable, static_cast<int>(odd.size()));

        // Nothing there: no line at all (the patterns that match nothing are no entries).
        fs::create_directories(storage.path() / "empty");
        EXPECT_EQ(adb.shell_to_end(orvane::listing_command("/sdcard/empty"), 10s, AdbFailure::connection_cut), "");
    }

    // What no device lists: a name twice, an empty line, a line holding "/".
    for (const std::string output : {"a\na", "a\n\nb", "a/b", "KESTROVA/ABSENT"})
        EXPECT_FALSE(orvane::parse_listing(output)) << output;
    EXPECT_EQ(orvane::parse_listing("")->names.size(), 0u);
}
