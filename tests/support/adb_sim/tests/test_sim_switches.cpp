// The device faults a test switches on, through the real adb client: no real-time clock,
// dmesg refused, a slow sync, a device without shell_v2, and a vfat-like card.

#include <unistd.h>

#include "sim_test_util.h"

using namespace kestrova::sim;
using namespace kestrova::sim::testing;
using kestrova::test::read_file;
using kestrova::test::TempDir;
using kestrova::test::write_file;
using namespace std::chrono_literals;

namespace {

// The set-clock and kernel-warning commands of the E2 code.
const std::string SET_CLOCK =
    "date -u -s '2024-01-31 09:05:00' >/dev/null && TZ=UTC0 hwclock -w -u && sync";
// The status of a pipeline is that of its last command, here tail, which succeeds on empty input.
// A refused dmesg and a log without a match therefore both give empty output and status 0. At most
// the last twenty matching lines are kept.
const std::string KERNEL_WARNINGS =
    "dmesg | grep -i -E 'FAT-fs \\(mmcblk0p1\\):|Buffer I/O error|end_request: I/O "
    "error|mmc0:.*error' | tail -20 || "
    "true";

}  // namespace

TEST(SimSwitches, NoRtcFailsHwclockInEachFlavoursWords) {
    TempDir e2_dir, phone_dir, gnu_dir;
    // Declared after the folders and so destroyed before them: the simulator stops using its
    // storage before that is deleted.
    Simulator sim;
    Device& e2 =
        sim.add_device(DeviceKind::e2, "E2SIM0001", e2_dir.path(), {.tools = ShellTools::busybox});
    Device& phone = sim.add_device(DeviceKind::orvane, "ORV0001", phone_dir.path(),
                                   {.tools = ShellTools::toybox});
    Device& gnu =
        sim.add_device(DeviceKind::e2, "E2GNU0001", gnu_dir.path(), {.tools = ShellTools::gnu});
    // The rows hold references, so the loop switches the real devices and the steps after it find
    // e2 still without its clock.
    struct Case {
        Device& device;
        std::string err;
    } cases[] = {
        {e2, "hwclock: can't open '/dev/misc/rtc': No such file or directory\n"},
        {phone, "hwclock: /dev/rtc0: No such file or directory\n"},
        {gnu, "hwclock: Cannot access the Hardware Clock via any known method.\n"},
    };
    for (auto& c : cases) {
        // The first write proves that the command works and raises the count to 1. With the clock
        // removed the same command must fail, and the count staying at 1 shows that the failed
        // write was not recorded.
        auto r = shell_on(c.device, "hwclock -w -u");
        EXPECT_EQ(r.exit_code, 0) << describe(r);
        EXPECT_EQ(c.device.hwclock_writes(), 1);
        c.device.set_rtc(false);
        r = shell_on(c.device, "hwclock -w -u");
        EXPECT_EQ(r.exit_code, 1) << describe(r);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(c.device.hwclock_writes(), 1);
    }

    // The E2's set-clock command then fails after the clock was set, and sync never runs.
    e2.set_clock(std::chrono::system_clock::time_point(std::chrono::seconds(1000000000)));
    e2.clear_commands();
    // The command is a chain of &&: date succeeds, hwclock ends with 1, and that becomes the
    // status of the whole chain, with sync skipped.
    auto r = shell_on(e2, SET_CLOCK);
    EXPECT_EQ(r.exit_code, 1) << describe(r);
    // The device clock runs on after it is set, hence a tolerance of five seconds and not an exact
    // match.
    EXPECT_NEAR(static_cast<double>(
                    std::chrono::duration_cast<std::chrono::seconds>(e2.clock().time_since_epoch())
                        .count()),
                1706691900, 5);
    e2.set_rtc(true);
    r = shell_on(e2, SET_CLOCK);
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    // One write came from the loop and one from the command just above; the failed attempt between
    // them does not count.
    EXPECT_EQ(e2.hwclock_writes(), 2);
}

TEST(SimSwitches, DmesgRefusedAndSlowSync) {
    TempDir e2_dir;
    Simulator sim;
    Device& e2 = sim.add_device(DeviceKind::e2, "E2SIM0001", e2_dir.path());
    // The line is made to match the "Buffer I/O error" alternative of the filter, so the filter
    // must hand it through unchanged.
    e2.set_dmesg("[   40.000] Buffer I/O error on dev mmcblk0p1, logical block 1234\n");
    EXPECT_EQ(shell_on(e2, KERNEL_WARNINGS).out,
              "[   40.000] Buffer I/O error on dev mmcblk0p1, logical block 1234\n");

    e2.set_dmesg_permitted(false);
    auto r = shell_on(e2, "dmesg");
    EXPECT_EQ(r.exit_code, 1) << describe(r);
    EXPECT_EQ(r.err, "dmesg: klogctl: Operation not permitted\n");
    // The pipeline hides the refusal: empty and successful, like a card without warnings.
    r = shell_on(e2, KERNEL_WARNINGS);
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_EQ(r.out, "");
    // Asking for dmesg's own status, outside a pipeline, is what tells a refusal from a quiet log.
    // The marker must disappear again once dmesg is permitted.
    EXPECT_EQ(shell_on(e2, "dmesg >/dev/null 2>&1 || echo KESTROVA_DMESG_FAILED").out,
              "KESTROVA_DMESG_FAILED\n");
    e2.set_dmesg_permitted(true);
    EXPECT_EQ(shell_on(e2, "dmesg >/dev/null 2>&1 || echo KESTROVA_DMESG_FAILED").out, "");

    e2.set_sync_delay(700ms);
    // The steady clock measures real elapsed time, untouched by clock settings. Just the lower
    // bound is checked, because starting the client adds time of its own.
    auto start = std::chrono::steady_clock::now();
    r = shell_on(e2, "sync && printf synced");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 700ms);
    EXPECT_EQ(r.out, "synced") << describe(r);
    e2.set_sync_delay(0ms);
    EXPECT_EQ(shell_on(e2, "sync && printf synced").out, "synced");
}

TEST(SimSwitches, WithoutShellV2TheClientReportsZeroWhateverTheCommandDid) {
    TempDir e2_dir;
    Simulator sim;
    Device& e2 = sim.add_device(DeviceKind::e2, "E2SIM0001", e2_dir.path());
    e2.set_shell_v2(false);
    // The feature list lacks shell_v2, and that is how the client learns to use the older
    // protocol, which merges both outputs and carries no status.
    EXPECT_EQ(run_adb({"-d", "features"}).out, "fixed_push_mkdir\nls_v2\nstat_v2\n");
    // The same command runs before and after the switch: first its error text arrives in out and
    // the 3 is lost, later both come back in their own places.
    auto r = shell_on(e2, "echo out; echo err >&2; exit 3");
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_EQ(r.out, "out\nerr\n");
    EXPECT_EQ(r.err, "");
    // The device log still knows the real status.
    EXPECT_EQ(e2.commands().back().exit_status, 3);
    e2.set_shell_v2(true);
    r = shell_on(e2, "echo out; echo err >&2; exit 3");
    EXPECT_EQ(r.exit_code, 3) << describe(r);
    EXPECT_EQ(r.err, "err\n");

    // The same for every device of a run, chosen from outside.
    TempDir other_dir;
    ::setenv("KESTROVA_SIM_SHELL_V2", "0", 1);
    // The variable is set just around this call, and the device keeps shell_v2 off after it is
    // unset, so the setting is taken when a device is added and does not touch those already
    // there.
    Device& other = sim.add_device(DeviceKind::e2, "E2SIM0002", other_dir.path());
    ::unsetenv("KESTROVA_SIM_SHELL_V2");
    EXPECT_EQ(shell_on(other, "exit 3").exit_code, 0);
}

TEST(SimSwitches, VfatCardRefusesLinksAndComparesNamesWithoutCase) {
    if (::geteuid() != 0) GTEST_SKIP() << "the vfat card is a FUSE mount, which needs root";
    TempDir e2_dir, local;
    {
        // The block around the simulator ends the mount before the last two reads, which look at
        // the plain folder underneath.
        Simulator sim;
        Device& e2 =
            sim.add_device(DeviceKind::e2, "E2SIM0001", e2_dir.path(), {.vfat_card = true});
        // The rows run in order on one card and depend on each other: the first creates
        // Rec/Rgb.MP4, the later ones link, rename and overwrite it under other spellings, and the
        // name keeps its first form throughout.
        struct Row {
            std::string command;
            Answer answer;
        } rows[] = {
            {"cd /customer/sd && mkdir Rec && echo hi > Rec/Rgb.MP4 && cat rec/RGB.mp4",
             {0, "hi\n", ""}},
            {"ls /customer/sd/REC", {0, "Rgb.MP4\n", ""}},
            {"ln -s Rgb.MP4 /customer/sd/Rec/link",
             {1, "", "ln: /customer/sd/Rec/link: Operation not permitted\n"}},
            {"ln /customer/sd/Rec/Rgb.MP4 /customer/sd/Rec/hard",
             {1, "", "ln: /customer/sd/Rec/hard: Operation not permitted\n"}},
            {"mkfifo /customer/sd/Rec/fifo",
             {1, "", "mkfifo: /customer/sd/Rec/fifo: Operation not permitted\n"}},
            {"mkdir /customer/sd/rec",
             {1, "", "mkdir: can't create directory '/customer/sd/rec': File exists\n"}},
            {"touch '/customer/sd/a:b'", {1, "", "touch: /customer/sd/a:b: Invalid argument\n"}},
            // A rename that only changes case leaves the name as it was, as vfat does.
            {"cd /customer/sd/Rec && mv Rgb.MP4 rgb.mp4 && ls", {0, "Rgb.MP4\n", ""}},
            {"echo two > /customer/sd/rec/RGB.MP4 && ls /customer/sd/Rec && cat "
             "/customer/sd/Rec/Rgb.MP4",
             {0, "Rgb.MP4\ntwo\n", ""}},
            {"find /customer/sd/Rec ! -type f ! -type d", {0, "", ""}},
            // The rest of the device keeps its links.
            {"ln -s sd /customer/link && readlink /customer/link", {0, "sd\n", ""}},
        };
        // The command doubles as the label, so a failure names the row that caused it.
        for (const auto& row : rows)
            expect_answer(shell_on(e2, row.command), row.answer, row.command);
        // Sync requests and the test's own files go through the card too.
        auto r = run_adb({"-d", "pull", "/customer/sd/REC/rgb.mp4", (local / "pulled").string()});
        EXPECT_EQ(r.exit_code, 0) << describe(r);
        // "two" was written by one of the last rows, so the pull found the current file although
        // its path is spelled REC/rgb.mp4.
        EXPECT_EQ(read_file(local / "pulled"), "two\n");
        // Written from the test's side under one spelling and read on the device under another:
        // both sides go through the same mounted card.
        write_file(e2_dir / "sd/Rec/FROM_PC.txt", "pc\n");
        EXPECT_EQ(shell_on(e2, "cat /customer/sd/rec/from_pc.TXT").out, "pc\n");
        std::error_code ec;
        // The overload with an error code does not throw, so the refusal can be compared with the
        // error a vfat card gives.
        fs::create_symlink("x", e2_dir / "sd/pc-link", ec);
        EXPECT_EQ(ec, std::errc::operation_not_permitted);
    }
    // The files live in the card's folder once the simulator is gone.
    EXPECT_EQ(read_file(e2_dir / "sd/Rec/Rgb.MP4"), "two\n");
    // The file made from the test's side has also reached the folder, with its name in the case it
    // was created with.
    EXPECT_EQ(read_file(e2_dir / "sd/Rec/FROM_PC.txt"), "pc\n");
}
