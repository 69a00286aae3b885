// E2 inspection over the real adb client against the simulated E2: probe, clock, SD-card
// health, listings, sizes, hashes and the identity over USB.

#include <chrono>
#include <cmath>
#include <thread>

#include <sys/stat.h>

#include "e2_fixture.h"

using namespace kestrova;
using namespace kestrova::e2;
using namespace kestrova::e2::testing;
using namespace std::chrono_literals;

namespace {

// Adds to the shared fixture a way to step the simulated clock relative to where it already runs,
// so that a test can put it off by a known number of seconds after the code under test has set it.
class E2Device : public E2Test {
protected:
    // Moves the device clock by `seconds` from where it runs now (the simulator keeps whole seconds).
    void shift_clock(int seconds) {
        // The two clocks are read one after the other, so a whole-second offset comes out slightly
        // off. Rounding recovers it, where a plain cast could turn -10 into -9.
        const auto offset = std::chrono::round<std::chrono::seconds>(device->clock() - std::chrono::system_clock::now());
        // The extra half second points away from zero, so dropping the fraction leaves the wanted
        // offset. For a total of -11 the clock is asked for -11.5 s and keeps -11; without the
        // half, the time that passes between the calls could leave -10.
        device->set_clock(std::chrono::system_clock::now() + offset + std::chrono::seconds(seconds) +
                          (offset.count() + seconds >= 0 ? 500ms : -500ms));
    }
};

}  // namespace

TEST_F(E2Device, ProbeRecognisesOnlyAnE2) {
    EXPECT_TRUE(probe(*adb));
    // A failing or cut shell reads as no E2, never as an error.
    device->add_fault({.kind = sim::CommandKind::shell, .pattern = "KESTROVA_E2", .action = sim::FaultAction::fail});
    // A fault is spent by the first command that matches it unless it carries a count, so this
    // call uses up the failure and the next one meets only the cut.
    EXPECT_FALSE(probe(*adb));
    device->add_fault(
        {.kind = sim::CommandKind::shell, .pattern = "KESTROVA_E2", .action = sim::FaultAction::cut, .after_bytes = 5});
    EXPECT_FALSE(probe(*adb));
    // Recognition depends on this file: with the shell answering normally again, its absence alone
    // turns the answer to false.
    fs::remove(storage / "sample_code/bin/sxr/prog_sxrservice");
    EXPECT_FALSE(probe(*adb));
    cancel.set();
    // A cancelled client also gives false here instead of throwing, so callers of probe need no
    // handling of their own for it.
    EXPECT_FALSE(probe(*adb));
}

TEST_F(E2Device, ClockReadBackWithinTenSeconds) {
    // 2030-01-01T00:00:00Z, far from the PC's clock: only the device can have set it.
    const auto instant = std::chrono::system_clock::time_point(std::chrono::seconds(1893456000)) + 700ms;
    // The tolerance is inclusive and works both ways: 10 seconds fast or slow is accepted, 11 is
    // refused.
    for (int off : {0, 10, -10, 11, -11}) {
        SCOPED_TRACE(off);
        // Set and read within one second of the PC clock, so the whole-second clock cannot tick between.
        while (std::chrono::system_clock::now().time_since_epoch() % 1s > 300ms) std::this_thread::sleep_for(20ms);
        // The hook runs just before the read-back command, after the clock has been set, so the
        // device answers with a clock that is wrong by exactly `off`.
        device->set_before_command([&](const sim::DeviceCommand& c) {
            if (c.kind == sim::CommandKind::shell && c.text.find("date -u +%s") != std::string::npos) shift_clock(off);
        });
        // The count carries over from turn to turn, so each turn compares against its own starting
        // value.
        const int writes = device->hwclock_writes();
        // Where the clock is refused, sync_clock throws and the checks after it in the lambda do
        // not run; they apply to 0, 10 and -10 only.
        const auto failure = test::code_of<DeviceFailure>([&] {
            ClockSync result = sync_clock(*adb, instant);
            // The 700 ms of the instant are dropped, not rounded up, which would have given
            // 1893456001.
            EXPECT_EQ(result.set_to, 1893456000);
            // The result reports what the device answered, offset included, not a corrected value:
            // with `off` at -10 this is 1893455990.
            EXPECT_EQ(result.device_clock, 1893456000 + off);
            EXPECT_TRUE(result.hardware_clock_saved);
            EXPECT_TRUE(result.details.empty());
        });
        EXPECT_EQ(failure, std::abs(off) <= 10 ? std::nullopt : std::optional(DeviceFailure::clock_off));
        // The hardware clock is written once even when the read-back is then refused, so clock_off
        // does not mean the device was left untouched.
        EXPECT_EQ(device->hwclock_writes(), writes + 1);
    }
    // The hook holds a reference to the loop's `off`, which no longer exists here. It has to go
    // before the next sync_clock, which would otherwise run it again.
    device->set_before_command({});
    const auto set = commands();
    // Looks at the command text itself: the time goes out as UTC in whole seconds, and the space
    // after the closing quote shows that more of the command follows.
    EXPECT_NE(std::find_if(set.begin(), set.end(),
                           [](const std::string& c) { return c.find("date -u -s '2030-01-01 00:00:00' ") != std::string::npos; }),
              set.end());

    // The default is this PC's clock.
    sync_clock(*adb);
    // Two seconds leave room for the simulator's whole-second clock and for the time the call
    // itself takes.
    EXPECT_LE(std::abs(std::chrono::duration_cast<std::chrono::seconds>(device->clock() - std::chrono::system_clock::now())
                           .count()),
              2);

    // A cut read-back is not a clock far off: it is no answer.
    device->add_fault({.kind = sim::CommandKind::shell, .pattern = "date -u \\+%s", .action = sim::FaultAction::cut,
                       .after_bytes = 4});
    // Four digits of a ten-digit time still parse as a number, but one within hours of 1970. Taken
    // at face value it would be reported as clock_off, so the read-back has to be known to be
    // whole before it is compared.
    EXPECT_EQ(test::code_of<DeviceFailure>([&] { sync_clock(*adb); }), DeviceFailure::clock_unreadable);
}

TEST_F(E2Device, RecorderWithoutRtcStillGetsItsClock) {
    // busybox hwclock exits 1 without an RTC; the system clock is set all the same.
    device->set_rtc(false);
    const auto instant = std::chrono::system_clock::time_point(std::chrono::seconds(1893456000));
    ClockSync result;
    // An empty string means that nothing was thrown. The result is assigned inside the lambda so
    // that it can be examined afterwards.
    EXPECT_EQ(test::failure_of([&] { result = sync_clock(*adb, instant); }), "");
    EXPECT_FALSE(result.hardware_clock_saved);
    // A missing hardware clock is reported only through the flag and this detail; callers that
    // need it to survive a power cut must look at them, as no exception tells them.
    EXPECT_EQ(result.details, std::vector<std::string>{"hwclock=failed"});
    EXPECT_EQ(device->hwclock_writes(), 0);
    EXPECT_LE(std::abs(std::chrono::duration_cast<std::chrono::seconds>(device->clock() - instant).count()), 2);
    device->set_rtc(true);
    // The outcome is decided afresh on each call, so the same request succeeds as soon as the
    // clock chip answers.
    EXPECT_TRUE(sync_clock(*adb, instant).hardware_clock_saved);
    EXPECT_EQ(device->hwclock_writes(), 1);
}

TEST_F(E2Device, SlowCardDoesNotMakeACorrectClockWrong) {
    // The set command flushes the card; the clock runs on meanwhile, so the read-back is
    // judged against the time of the answer, not of the setting.
    device->set_sync_delay(11s);
    // The delay is one second more than the tolerance of 10: judged against the moment of setting,
    // a correct clock would seem 11 seconds fast and be refused.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(test::failure_of([&] { sync_clock(*adb); }), "");
    // Shows that the call really waited for the card; without this the test could pass without
    // ever meeting the delay.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 11s);
    EXPECT_LE(std::abs(std::chrono::duration_cast<std::chrono::seconds>(device->clock() - std::chrono::system_clock::now())
                           .count()),
              2);
}

TEST(E2DeviceSentences, EachFailureAndStorageFinding) {
    // These sentences are shown to the operator, so they are compared word for word; a changed
    // wording has to be changed here too.
    const std::pair<DeviceFailure, const char*> failures[] = {
        {DeviceFailure::clock_unreadable, "E2の時計を確認できません。USBをつなぎ直してください。"},
        {DeviceFailure::clock_off, "E2の時計をPCの日時に合わせられません。USBをつなぎ直してください。"},
        {DeviceFailure::bad_name, "E2の録画フォルダ名を確認できません。端末を再確認してください。"},
        {DeviceFailure::listing, "E2の録画ファイル一覧を確認できません。端末を再確認してください。"},
        {DeviceFailure::sizes, "E2の録画サイズを確認できません。端末を再確認してください。"},
        {DeviceFailure::not_saved, "E2の録画保存が完了していません。録画停止後にもう一度お試しください。"},
        {DeviceFailure::hashes, "E2の録画を照合できません。USB接続を確認してください。"},
        {DeviceFailure::device_info, "E2の録画情報を読み込めません。録画の保存状態を確認してください。"},
    };
    for (const auto& [code, text] : failures) EXPECT_EQ(sentence(code), text) << static_cast<int>(code);

    // Ties each finding to its sentence and to the text of the coarser code derived from it.
    struct Finding {
        StorageFinding finding;
        const char* code;
        const char* text;
    };
    // Seven findings fold into five codes: mounted and safe_stop are both "ok", unclean_power and
    // unclean_card both "unclean". The sentence therefore has to be chosen by the finding, since
    // the code no longer tells which case it was.
    const Finding findings[] = {
        {StorageFinding::mounted, "ok", "SDカードは正常にマウントされています。"},
        {StorageFinding::safe_stop, "ok", "E2の前回の安全停止を確認済みです。"},
        {StorageFinding::unclean_power, "unclean",
         "前回の電源終了は確認できませんでした。現在のSDカードと録画データを照合して処理します。"},
        {StorageFinding::unclean_card, "unclean",
         "前回のSDカード終了は確認できませんでした。現在のSDカードと録画データを照合して処理します。"},
        {StorageFinding::io_error, "io-error",
         "SDカードとの読み書きでエラーが検出されました。原本を保持し、カードをMacで確認してください。"},
        {StorageFinding::unavailable, "unavailable",
         "SDカードが読み書き可能な状態ではありません。カードをMacで確認してください。"},
        {StorageFinding::unknown, "unknown",
         "SDカードの状態を確認できません。録画はコピーできますが、端末からは削除しません。"},
    };
    for (const auto& f : findings) {
        EXPECT_EQ(sentence(f.finding), f.text) << f.code;
        EXPECT_EQ(to_string(storage_code(f.finding)), f.code);
    }
}

// Feeds the classifier directly with text, without a device, so that combinations of evidence can
// be checked for which one wins.
TEST(E2StorageHealth, DecisionTableInOrder) {
    const std::string rw = "/dev/mmcblk0p1 on /customer/sd type vfat (rw,relatime,fmask=0022)";
    const std::string ro = "/dev/mmcblk0p1 on /customer/sd type vfat (ro,relatime)";
    const std::string unmounted = "[3.1] FAT-fs (mmcblk0p1): Volume was not properly unmounted. Some data may be corrupt.";
    using enum StorageFinding;
    struct Case {
        // The first three are the inputs: the mount line, the kernel messages and the recorded
        // state of the last shutdown. The code is kept as text, which also checks its written
        // form.
        std::string mount, kernel, previous, code;
        StorageFinding finding;
        // Kernel lines come first in their own order with blank ones dropped, then the previous
        // shutdown. That entry appears only for "clean" and "unclean"; "maybe" adds nothing, and a
        // failed dmesg leaves the list empty even when the shutdown was clean.
        std::vector<std::string> details;
    };
    // An I/O error outranks an unclean shutdown, as the case with both shows. Next a recorded
    // "unclean" gives unclean_power with or without the kernel's note, while a recorded "clean"
    // overrides that note and gives safe_stop. The note with no usable record gives unclean_card.
    // A read-write mount is not enough by itself: the ext4 one from another device is unavailable,
    // like the read-only card.
    const Case cases[] = {
        {rw, "", "", "ok", mounted, {}},
        {ro, "", "clean", "unavailable", unavailable, {"previous_shutdown=clean"}},
        {"", "", "", "unavailable", unavailable, {}},
        {"/dev/sda1 on /customer/sd type ext4 (rw,relatime)", "", "", "unavailable", unavailable, {}},
        {rw, "[40.0] Buffer I/O error on dev mmcblk0p1, logical block 1234", "clean", "io-error", io_error,
         {"[40.0] Buffer I/O error on dev mmcblk0p1, logical block 1234", "previous_shutdown=clean"}},
        {rw, "[9.0] mmc0: Timeout waiting for hardware interrupt; error -110", "", "io-error", io_error,
         {"[9.0] mmc0: Timeout waiting for hardware interrupt; error -110"}},
        // Corruption found by the FAT driver counts as an I/O error.
        {rw, "[12.5] FAT-fs (mmcblk0p1): error, fat_get_cluster: invalid cluster chain (i_pos 0)", "clean", "io-error",
         io_error, {"[12.5] FAT-fs (mmcblk0p1): error, fat_get_cluster: invalid cluster chain (i_pos 0)",
                    "previous_shutdown=clean"}},
        {rw, unmounted + "\n\n[40.0] end_request: I/O error, dev mmcblk0, sector 8", "unclean", "io-error",
         io_error, {unmounted, "[40.0] end_request: I/O error, dev mmcblk0, sector 8", "previous_shutdown=unclean"}},
        {rw, "", "unclean", "unclean", unclean_power, {"previous_shutdown=unclean"}},
        {rw, unmounted, "unclean", "unclean", unclean_power, {unmounted, "previous_shutdown=unclean"}},
        {rw, unmounted, "clean", "ok", safe_stop, {unmounted, "previous_shutdown=clean"}},
        {rw, unmounted, "", "unclean", unclean_card, {unmounted}},
        {rw, unmounted, "maybe", "unclean", unclean_card, {unmounted}},
        // dmesg itself failed: nothing is known about the card.
        {rw, "KESTROVA_DMESG_FAILED", "clean", "unknown", unknown, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mount + " | " + c.kernel + " | " + c.previous);
        const StorageHealth health = detail::classify_storage(c.mount, c.kernel, c.previous);
        EXPECT_EQ(to_string(health.code()), c.code);
        EXPECT_EQ(health.finding, c.finding);
        EXPECT_EQ(health.details, c.details);
        // Deletion follows from the code alone. An unclean stop still allows it, while an I/O
        // error, an unavailable card or an unknown state forbids it.
        EXPECT_EQ(health.safe_to_delete(), c.code == "ok" || c.code == "unclean");
    }
}

// Runs the same decisions through real commands, which adds what the table cannot show: trimming
// of the output, filtering of dmesg and failures of the shell.
TEST_F(E2Device, StorageHealthThroughTheDevice) {
    EXPECT_EQ(storage_health(*adb), (StorageHealth{StorageFinding::mounted, {}}));
    device->set_mount("/dev/mmcblk0p1 on /customer/sd type vfat (ro,relatime)\n");
    EXPECT_EQ(storage_health(*adb).code(), StorageCode::unavailable);
    device->set_mount("/dev/mmcblk0p1 on /customer/sd type vfat (rw,relatime)\n");
    // Only the second line concerns the card. The USB line must not turn up in the details, which
    // the comparison below checks in full.
    device->set_dmesg("[    3.200] usb 1-1: new high-speed USB device\n[   40.000] Buffer I/O error on dev mmcblk0p1\n");
    // The recorded state ends with a newline, which has to be trimmed before it is compared with
    // "clean".
    device->set_previous_shutdown("clean\n");
    EXPECT_EQ(storage_health(*adb),
              (StorageHealth{StorageFinding::io_error,
                             {"[   40.000] Buffer I/O error on dev mmcblk0p1", "previous_shutdown=clean"}}));
    device->set_dmesg("[3.1] FAT-fs (mmcblk0p1): Volume was not properly unmounted. Some data may be corrupt.\n");
    EXPECT_EQ(storage_health(*adb).finding, StorageFinding::safe_stop);
    device->set_previous_shutdown("unclean\n");
    EXPECT_EQ(storage_health(*adb).code(), StorageCode::unclean);

    // A failing or cut command leaves the card unknown, never "ok".
    const StorageHealth unknown{StorageFinding::unknown, {}};
    // Puts the card back into a state that would read as ok, so that each unknown below can come
    // only from its fault.
    device->set_previous_shutdown(std::nullopt);
    device->set_dmesg("");
    device->add_fault({.kind = sim::CommandKind::shell, .pattern = "^\\{ mount", .action = sim::FaultAction::fail});
    EXPECT_EQ(storage_health(*adb), unknown);
    device->add_fault({.kind = sim::CommandKind::shell, .pattern = "dmesg", .action = sim::FaultAction::cut});
    EXPECT_EQ(storage_health(*adb), unknown);
    device->add_fault({.kind = sim::CommandKind::shell, .pattern = "previous-shutdown", .action = sim::FaultAction::disconnect});
    EXPECT_EQ(storage_health(*adb), unknown);
    // dmesg refused to the shell user: its pipeline still exits 0, but the card is not known to be well.
    device->set_dmesg_permitted(false);
    EXPECT_EQ(storage_health(*adb), unknown);
    device->set_dmesg_permitted(true);
    // With dmesg permitted again the card is ok at once, so the unknown answers before it were not
    // remembered.
    EXPECT_EQ(storage_health(*adb).code(), StorageCode::ok);
    cancel.set();
    // Cancelling gives unknown instead of an exception, and unknown does not allow deletion.
    EXPECT_EQ(storage_health(*adb), unknown);
}

TEST_F(E2Device, ListingKeepsRecordingNamesSorted) {
    // The later recording is written first, so the sorted result cannot simply be the order of
    // creation.
    write({.name = "20260910_190000"});
    write({.name = NAME});
    // This name, the one with a seven-digit date and the text file are left out silently; foreign
    // entries on the card do not make the listing fail.
    fs::create_directories(sd / ".e2-delete-20260910_180000-0000");
    fs::create_directories(sd / "2026091_185832");
    test::write_file(sd / "20260910_185833.txt", "x");
    EXPECT_EQ(clip_names(*adb), (std::vector<std::string>{NAME, "20260910_190000"}));
    // A listing cut short is refused, not read as fewer recordings.
    device->add_fault({.kind = sim::CommandKind::shell, .pattern = "ls -1 /customer/sd", .action = sim::FaultAction::cut,
                       .after_bytes = 16});
    // Sixteen bytes are one fifteen-character name and its newline, so what remains looks like a
    // whole listing of a single recording. Only a check that the listing reached its end can tell
    // the difference.
    EXPECT_EQ(test::code_of<DeviceFailure>([&] { clip_names(*adb); }), DeviceFailure::listing);
    fs::remove_all(sd);
    // A card folder that does not exist counts as no recordings, unlike a listing that broke off.
    EXPECT_TRUE(clip_names(*adb).empty());
}

TEST_F(E2Device, InspectionOfCompleteAndDamagedFolders) {
    const fs::path folder = write();
    RecordingInspection clean = inspect_recording(*adb, NAME);
    EXPECT_TRUE(clean.complete());
    // Compared as sets because the files keep the order in which the device listed them, which
    // need not be that of NATIVE_FILES.
    EXPECT_EQ(std::set<std::string>(clean.files.begin(), clean.files.end()),
              std::set<std::string>(NATIVE_FILES.begin(), NATIVE_FILES.end()));
    EXPECT_EQ(clean.sizes, sizes_of(folder, native_files()));
    EXPECT_TRUE(complete(*adb, NAME));
    // Equal inspections compare the listing order of the files too.
    RecordingInspection reordered = clean;
    // Code that compares two inspections to detect a change will therefore also see a mere change
    // of order as one.
    std::reverse(reordered.files.begin(), reordered.files.end());
    EXPECT_NE(reordered, clean);
    EXPECT_EQ(inspect_recording(*adb, NAME), clean);

    write({.name = "20260910_185900", .unexpected = {"Sensors/extra.csv", "tmp/"}});
    write({.name = "20260910_185901", .empty = {"Sensors/mag.csv"}});
    write({.name = "20260910_185902", .missing = {"Audio/audio.mp4"}, .links = {"Camera1/link.json"}});
    write({.name = "20260910_185903", .missing = {"Camera0/video.mp4"}, .links = {"Camera0/video.mp4"}});
    const fs::path with_fifo = write({.name = "20260910_185904"});
    // Asserted, because without the pipe the folder would be an ordinary complete recording.
    ASSERT_EQ(::mkfifo((with_fifo / "Camera0/pipe").c_str(), 0644), 0);

    const RecordingInspection unexpected = inspect_recording(*adb, "20260910_185900");
    // An unexpected folder is reported with a trailing slash, which sets it apart from a file of
    // the same name.
    EXPECT_EQ(unexpected.unexpected, (std::vector<std::string>{"Sensors/extra.csv", "tmp/"}));
    EXPECT_FALSE(unexpected.complete());
    EXPECT_FALSE(unexpected.recoverable());

    const RecordingInspection empty = inspect_recording(*adb, "20260910_185901");
    EXPECT_EQ(empty.empty, std::vector<std::string>{"Sensors/mag.csv"});
    // An empty file is listed as empty and still has its size of 0, so the two lists overlap.
    EXPECT_EQ(empty.sizes.at("Sensors/mag.csv"), 0u);
    EXPECT_TRUE(empty.recoverable());
    EXPECT_FALSE(empty.complete());
    // For the same folder describe returns nothing while sizes throws not_saved, so a caller has
    // to handle an incomplete recording differently for each.
    EXPECT_FALSE(describe(*adb, "20260910_185901", "local"));
    EXPECT_EQ(test::code_of<DeviceFailure>([&] { sizes(*adb, "20260910_185901"); }), DeviceFailure::not_saved);

    const RecordingInspection linked = inspect_recording(*adb, "20260910_185902");
    EXPECT_EQ(linked.missing, std::vector<std::string>{"Audio/audio.mp4"});
    EXPECT_EQ(linked.links, std::vector<std::string>{"Camera1/link.json"});
    // Thirteen is the fourteen native files less the missing one; the link is not counted among
    // them.
    EXPECT_EQ(linked.files.size(), 13u);
    // A link in a native file's place is a link, and the file is missing.
    const RecordingInspection replaced = inspect_recording(*adb, "20260910_185903");
    EXPECT_EQ(replaced.links, std::vector<std::string>{"Camera0/video.mp4"});
    EXPECT_EQ(replaced.missing, std::vector<std::string>{"Camera0/video.mp4"});

    // A FIFO is neither file, folder nor link, and would stop a deletion: it is unexpected.
    const RecordingInspection fifo = inspect_recording(*adb, "20260910_185904");
    EXPECT_EQ(fifo.unexpected, std::vector<std::string>{"Camera0/pipe"});
    EXPECT_FALSE(fifo.complete());

    const StorageHealth ok{StorageFinding::mounted, {}};
    const StorageHealth unclean{StorageFinding::unclean_power, {}};
    // The ending depends on what was found. Links or unexpected entries give the one saying that
    // only a list was saved; a merely empty file gives the one saying that the remaining files
    // were brought to the PC. A storage finding that is not ok adds its own sentence after a
    // space.
    EXPECT_EQ(problem_message(linked, ok),
              "E2上の録画を取込対象から外しました（不足 1ファイル、リンク 1件）。自動削除せず、対象一覧を診断フォルダへ保存しました。");
    EXPECT_EQ(problem_message(empty, unclean),
              "E2上の録画を取込対象から外しました（空ファイル 1件）。残っているファイルをPCの診断フォルダへ回収しました。 " +
                  sentence(StorageFinding::unclean_power));
    EXPECT_EQ(problem_message(unexpected, ok),
              "E2上の録画を取込対象から外しました（未対応ファイル 2件）。自動削除せず、対象一覧を診断フォルダへ保存しました。");
    // With nothing to count, the message falls back to a general structure mismatch, so its
    // brackets are never left empty.
    EXPECT_EQ(problem_message(clean, ok),
              "E2上の録画を取込対象から外しました（録画構造の不一致）。残っているファイルをPCの診断フォルダへ回収しました。");

    // A missing folder has every file missing; a folder that is a link is not looked into.
    EXPECT_EQ(inspect_recording(*adb, "20260910_235959").missing.size(), 14u);
    // The link points at a complete recording, so following it would report a complete one here
    // instead of fourteen missing files.
    fs::create_directory_symlink(folder, sd / "20260910_235958");
    EXPECT_EQ(inspect_recording(*adb, "20260910_235958").missing.size(), 14u);
    EXPECT_FALSE(complete(*adb, "20260910_235958"));
}

TEST_F(E2Device, ListingsThatBreakTheRulesAreRefused) {
    write();
    // Every listing ends with its marker; one cut short fails instead of hiding entries.
    for (const char* listing : {"-type f", "-type l", "-mindepth 1 -type d", "! -type f"}) {
        SCOPED_TRACE(listing);
        // Two cuts are needed because two calls below run into the same listing: inspect_recording
        // reports the cut as a failure, while complete answers false.
        device->add_fault({.kind = sim::CommandKind::shell, .pattern = std::string("find [^ ]+ ") + listing,
                           .action = sim::FaultAction::cut, .after_bytes = 10, .count = 2});
        EXPECT_EQ(test::code_of<DeviceFailure>([&] { inspect_recording(*adb, NAME); }), DeviceFailure::listing);
        EXPECT_FALSE(complete(*adb, NAME));
        // Removes what may be left of the two cuts, so that the next turn meets only its own
        // pattern.
        device->clear_faults();
    }
    // A line that does not lie in the folder, or a path listed twice.
    const std::string folder = "/customer/sd/" + NAME;
    // In turn: a path in another folder, a path repeated, the folder itself with nothing after the
    // slash, a path that is both file and link, and a link given without its folder. One bad line
    // refuses the whole listing.
    for (const auto& [regular, links] : std::vector<std::pair<std::string, std::string>>{
             {"/customer/sd/other/id.txt", ""},
             {folder + "/id.txt\n" + folder + "/id.txt", ""},
             {folder + "/", ""},
             {folder + "/id.txt", folder + "/id.txt"},
             {"", "id.txt"}})
        EXPECT_EQ(test::code_of<DeviceFailure>(
                      [&, &regular = regular, &links = links] { detail::parse_entries(folder, regular, links, "", ""); }),
                  DeviceFailure::listing)
            << regular;
    // A name that is not a recording name never reaches the device.
    device->clear_commands();
    // A step upwards, an added path part, a trailing space and an empty name. The name becomes
    // part of a path in a shell command, so it is checked before any command is built.
    for (const char* name : {"../sd", "20260910_185832/..", "20260910_185832 ", ""})
        EXPECT_EQ(test::code_of<DeviceFailure>([&] { inspect_recording(*adb, name); }), DeviceFailure::bad_name);
    EXPECT_TRUE(commands().empty());
}

TEST_F(E2Device, SizesAndHashes) {
    const fs::path folder = write();
    EXPECT_EQ(sizes(*adb, NAME), sizes_of(folder, native_files()));
    EXPECT_EQ(checksums(*adb, NAME), hashes_of(folder, native_files()));
    // A given list limits the answer to those paths; without one, all native files are hashed.
    EXPECT_EQ(checksums(*adb, NAME, {"id.txt", "Camera0/video.mp4"}), hashes_of(folder, {"id.txt", "Camera0/video.mp4"}));

    // Refused before any device call: a repeated path, a path that is not native. An empty list makes no call.
    device->clear_commands();
    EXPECT_EQ(test::code_of<DeviceFailure>([&] { checksums(*adb, NAME, {"id.txt", "id.txt"}); }), DeviceFailure::hashes);
    // This file belongs to the copy on the PC, not to the recording on the device.
    EXPECT_EQ(test::code_of<DeviceFailure>([&] { checksums(*adb, NAME, {"metadata.json"}); }), DeviceFailure::hashes);
    EXPECT_TRUE(checksums(*adb, NAME, {}).empty());
    EXPECT_TRUE(detail::sizes(*adb, NAME, {}).empty());
    EXPECT_TRUE(commands().empty());

    // Answers that do not cover the request exactly.
    const std::string prefix = "/customer/sd/" + NAME + "/";
    const std::string digest(64, 'a');
    // In turn: a path without its folder, the same file twice, 63 digits instead of 64, capital
    // digits and no answer at all.
    for (const std::string& output : {digest + "  id.txt", digest + "  " + prefix + "id.txt\n" + digest + "  " + prefix + "id.txt",
                                      digest.substr(1) + "  " + prefix + "id.txt", std::string(64, 'A') + "  " + prefix + "id.txt",
                                      std::string()})
        EXPECT_EQ(test::code_of<DeviceFailure>([&] { detail::parse_checksums(output, "/customer/sd/" + NAME, {"id.txt"}); }),
                  DeviceFailure::hashes)
            << output;
    // Spacing is read loosely, with blanks and tabs between the parts and a carriage return at the
    // end accepted; only the digest and the path are strict.
    EXPECT_EQ(detail::parse_checksums(digest + " \t " + prefix + "id.txt \r", "/customer/sd/" + NAME, {"id.txt"}),
              (HashMap{{"id.txt", digest}}));

    // A hashed file that went missing.
    fs::remove(folder / "Sensors/gyro.csv");
    // One missing file fails the whole request; there is no partial map that a caller could take
    // for a complete one.
    EXPECT_EQ(test::failure_of([&] { checksums(*adb, NAME); }), refused(sentence(DeviceFailure::hashes)));
    // A size answer cut inside a number is refused, not read as a smaller file.
    test::write_file(folder / "Sensors/gyro.csv", std::string(123456, 'g'));
    // Of 123456 only 123 would remain, a believable size. Asking for this single file makes sure
    // that the cut falls inside its number.
    device->add_fault({.kind = sim::CommandKind::shell, .pattern = "stat -c", .action = sim::FaultAction::cut,
                       .after_bytes = 3});
    EXPECT_EQ(test::code_of<DeviceFailure>([&] { detail::sizes(*adb, NAME, {"Sensors/gyro.csv"}); }), DeviceFailure::sizes);
    EXPECT_EQ(detail::sizes(*adb, NAME, {"Sensors/gyro.csv"}), (SizeMap{{"Sensors/gyro.csv", 123456}}));
}

TEST_F(E2Device, IdentityOverUsbMatchesTheContract) {
    const fs::path folder = write();
    const auto identity = describe(*adb, NAME, "local");
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->name, NAME);
    // The time is that of the exposure in UTC, down to the millisecond, not the folder's name,
    // which carries no fraction.
    EXPECT_EQ(identity->unit_id, "unit_local_20260910T185832079Z_SJCZD8N9");
    // Over USB the field is left out altogether, not set to another value.
    EXPECT_FALSE(identity->metadata["source"].contains("transport"));
    // The same recording read from its files gives the same identity; over Wi-Fi it differs only in transport.
    const Json source = json_text::parse(test::read_file(folder / "metainfo.json"));
    const std::string rows = test::read_file(folder / "Camera0/metainfo.csv");
    // Rebuilding the identity from the raw file contents shows that describe adds nothing of its
    // own.
    EXPECT_EQ(e2::identity(source, rows, "local", NAME, std::nullopt, IdentityFailure::name_mismatch_usb), *identity);
    const auto wifi = e2::identity(source, rows, "local", NAME, "wifi");
    EXPECT_EQ(wifi.unit_id, identity->unit_id);
    EXPECT_TRUE(same_apart_from_transport(wifi.metadata, identity->metadata));

    // Another device's serial changes only the suffix.
    write({.name = "20260910_185900", .device_sn = "E2SIM0002", .exposure_start_utc_ns = 1789066712079123456});
    // The first 31 characters are "unit_local_", the 19 of the time and an underscore. The folder
    // is named 185900, yet the time stays 18:58:32.079, because it comes from the exposure start:
    // 1789066712079123456 ns, with the part below a millisecond dropped.
    EXPECT_EQ(describe(*adb, "20260910_185900", "local")->unit_id.substr(0, 31), identity->unit_id.substr(0, 31));
    EXPECT_NE(describe(*adb, "20260910_185900", "local")->unit_id, identity->unit_id);

    // metainfo.json of another folder, or not JSON at all.
    test::write_file(folder / "metainfo.json", R"({"deviceSn": "E2SIM0001", "sessionId": "20260910_185833"})");
    // The JSON is valid, but its session names another folder, so this is an identity failure and
    // not an unreadable file.
    EXPECT_EQ(test::code_of<IdentityFailure>([&] { describe(*adb, NAME, "local"); }), IdentityFailure::name_mismatch_usb);
    EXPECT_THROW(describe(*adb, NAME, "local"), ContentFailure);
    test::write_file(folder / "metainfo.json", "{\"deviceSn\": ");
    EXPECT_EQ(test::code_of<DeviceFailure>([&] { describe(*adb, NAME, "local"); }), DeviceFailure::device_info);
    // Both kinds of bad content can be caught as ContentFailure, though their codes belong to
    // different enums.
    EXPECT_THROW(describe(*adb, NAME, "local"), ContentFailure);
    // Camera rows cut inside the first exposure would give another creation time: refused.
    test::write_file(folder / "metainfo.json", source.dump());
    device->add_fault({.kind = sim::CommandKind::shell, .pattern = "cat .*Camera0/metainfo\\.csv",
                       .action = sim::FaultAction::cut, .after_bytes = 90});
    EXPECT_EQ(test::code_of<DeviceFailure>([&] { describe(*adb, NAME, "local"); }), DeviceFailure::device_info);
    // Once the fault is spent the first identity comes back, though metainfo.json was written anew
    // from parsed JSON: its values count, not its layout.
    EXPECT_EQ(describe(*adb, NAME, "local"), identity);
}
