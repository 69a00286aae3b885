// The simulated devices' shells: the sandbox they run in, the stand-ins for device-only
// commands, and the exact command forms the program sends, through the real adb client.

#include <ctime>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "base/crypto.h"
#include "fixtures.h"
#include "platform/platform.h"
#include "sim_test_util.h"

using namespace kestrova::sim;
using namespace kestrova::sim::testing;
using kestrova::crypto::sha256_hex;
using kestrova::test::TempDir;
using kestrova::test::read_file;
using kestrova::test::write_file;
using namespace std::chrono_literals;

namespace {

// With its default selector "-d", adb takes the one USB device and fails if there are several, so
// tests that add two devices pass a transport id with "-t" instead.
AdbResult shell(const std::string& command, const std::string& selector = "-d") {
    return run_adb({selector, "shell", command});
}

// The status check is a non-fatal EXPECT, so the output comes back even after a failure. Callers
// that go on to trim or index the result must check it for emptiness first.
std::string shell_out(const std::string& command) {
    auto r = shell(command);
    EXPECT_EQ(r.exit_code, 0) << command << "\n" << describe(r);
    return r.out;
}

std::int64_t now_seconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

}  // namespace

// Each command runs through adb, then the same paths are looked at from the PC side: /sdcard in
// the sandbox is the storage folder on the PC, so a write must show up there and nowhere else.
TEST(SimDevices, ShellRunsSandboxedWithStorageAsTheOnlyWritablePlace) {
    Simulator sim;
    TempDir storage;
    sim.add_device(DeviceKind::orvane, "ORV0001", storage.path());
    // Status and output are both compared exactly. In the row of "test -e" calls joined by "||",
    // the echoed status is 1 only if none of the PC's folders can be seen; a single visible one
    // would turn it into 0. The /proc row prints its text only for fewer than 8 process entries,
    // so seeing the PC's processes would leave the output empty.
    struct Case {
        std::string command;
        int status;
        std::string out;
    } cases[] = {
        {"echo kept > /sdcard/kept.txt && cat /sdcard/kept.txt", 0, "kept\n"},
        {"touch /usr/intruder 2>/dev/null", 1, ""},
        {"touch /intruder 2>/dev/null", 1, ""},
        {"mkdir /sim/bin/x 2>/dev/null", 1, ""},
        {"test -e /etc/passwd || test -e /root || test -e /home || test -e /work; echo $?", 0, "1\n"},
        {"for c in date pm mount sync sha256sum; do command -v $c; done", 0,
         "/sim/bin/date\n/sim/bin/pm\n/sim/bin/mount\n/sim/bin/sync\n/sim/applets/sha256sum\n"},
        // No network: only a loopback of its own, and the simulator is not reachable.
        {"cut -d: -f1 /proc/net/dev | tail -n +3 | tr -d ' '", 0, "lo\n"},
        {"adb -H 127.0.0.1 -P 5037 get-serialno >/dev/null 2>&1; echo $?", 0, "1\n"},
        // The PC's clock is out of reach even for root in the sandbox.
        {"/usr/bin/date -u -s @0 >/dev/null 2>&1; echo $?", 0, "1\n"},
        {"ls /proc | grep -c '^[0-9]' | awk '$1 < 8 { print \"own pids\" }'", 0, "own pids\n"},
    };
    for (const auto& c : cases) {
        auto r = shell(c.command);
        EXPECT_EQ(r.exit_code, c.status) << c.command << "\n" << describe(r);
        EXPECT_EQ(r.out, c.out) << c.command << "\n" << describe(r);
    }
    EXPECT_EQ(read_file(storage / "kept.txt"), "kept\n");
    EXPECT_FALSE(fs::exists("/usr/intruder"));
    // /tmp is scratch space per command, never the PC's.
    EXPECT_EQ(shell_out("echo x > /tmp/scratch && cat /tmp/scratch"), "x\n");
    // Status 1 comes from cat not finding the file: the scratch file written by the previous
    // command is gone, so commands cannot hand data to each other through /tmp.
    EXPECT_EQ(shell("cat /tmp/scratch 2>/dev/null").exit_code, 1);
}

// Pull, push and ls use adb's sync service rather than a shell, so the confinement of paths is
// checked separately here, with links and ".." that would reach the PC's files if they were
// resolved against the PC's root.
TEST(SimDevices, SyncPathsStayInsideTheStorage) {
    Simulator sim;
    TempDir storage, local;
    sim.add_device(DeviceKind::orvane, "ORV0001", storage.path());
    write_file(storage / "sub/file.txt", "inside\n");
    // This file has the same path below the storage as a real one on the PC but different content,
    // so a link followed to the wrong root shows up as a content mismatch.
    write_file(storage / "etc/hostname", "storage's own\n");
    fs::create_symlink("/etc/hostname", storage / "absolute_link");
    fs::create_symlink("../../../../../../../etc/hostname", storage / "climbing_link");
    fs::create_symlink("sub/file.txt", storage / "relative_link");
    // The PC must have this file, or the refused pull of /etc/hostname below would prove nothing:
    // it would fail simply because there was nothing to read.
    ASSERT_TRUE(fs::exists("/etc/hostname"));

    struct Case {
        std::string remote;
        bool ok;
        std::string content;
    } cases[] = {
        {"/sdcard/sub/file.txt", true, "inside\n"},
        {"/sdcard/relative_link", true, "inside\n"},
        // Links and ".." resolve as on the device, whose root is the storage here.
        {"/sdcard/absolute_link", true, "storage's own\n"},
        {"/sdcard/climbing_link", true, "storage's own\n"},
        {"/sdcard/../../etc/hostname", true, "storage's own\n"},
        {"/etc/hostname", false, ""},
        {"/sdcard/missing", false, ""},
    };
    for (const auto& c : cases) {
        // The previous case's output has to go first, otherwise a pull that wrote nothing could
        // pass on the old content.
        fs::remove(local / "out");
        auto r = run_adb({"-d", "pull", c.remote, (local / "out").string()});
        EXPECT_EQ(r.exit_code == 0, c.ok) << c.remote << "\n" << describe(r);
        if (c.ok) {
            EXPECT_EQ(read_file(local / "out"), c.content) << c.remote;
        }
    }
    auto r = run_adb({"-d", "pull", "/sdcard/missing", (local / "out").string()});
    EXPECT_EQ(r.out, "adb: error: failed to stat remote object '/sdcard/missing': No such file or directory\n");

    // The process id keeps the name apart from other runs, so a file already in the PC's /tmp
    // cannot be mistaken for an escape.
    std::string escape = "kestrova-sim-escape-" + std::to_string(::getpid());
    write_file(local / "payload", "payload\n");
    // The ".." parts climb above /sdcard but stop at the device's root, which is the storage, so
    // the push succeeds and the file lands in the storage's own tmp folder.
    r = run_adb({"-d", "push", (local / "payload").string(), "/sdcard/../../../tmp/" + escape});
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_FALSE(fs::exists(fs::path("/tmp") / escape));
    EXPECT_EQ(read_file(storage / "tmp" / escape), "payload\n");
    // A plain absolute path outside /sdcard is refused, unlike the climbing path above, which
    // starts with /sdcard.
    r = run_adb({"-d", "push", (local / "payload").string(), "/system/payload"});
    EXPECT_NE(r.exit_code, 0) << describe(r);

    // Listings (adb ls, pull -a) see hidden names too.
    write_file(storage / "dir/.hidden", "h");
    write_file(storage / "dir/shown", "s");
    r = run_adb({"-d", "ls", "/sdcard/dir"});
    // The space before the name and the newline after it tie the match to a whole name at the end
    // of a listing line.
    EXPECT_NE(r.out.find(" .hidden\n"), std::string::npos) << describe(r);
    r = run_adb({"-d", "pull", "-a", "/sdcard/dir", (local / "dir").string()});
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_EQ(read_file(local / "dir/.hidden"), "h");
}

// Two devices of the same kind are needed to show that setting one clock leaves the other alone.
// Every command therefore names its device by transport id, since "-d" would be ambiguous.
TEST(SimDevices, E2DateSetChangesOnlyTheSimulatedClock) {
    Simulator sim;
    TempDir e2_dir, other_dir;
    Device& e2 = sim.add_device(DeviceKind::e2, "E2SIM0001", e2_dir.path());
    Device& other = sim.add_device(DeviceKind::e2, "E2SIM0002", other_dir.path());
    std::string id = "-t" + std::to_string(e2.transport_id());

    std::int64_t pc_before = now_seconds();
    // The steps are joined by "&&", so exit code 0 means that setting the date, writing the
    // hardware clock and syncing all succeeded.
    auto r = run_adb({"-t", std::to_string(e2.transport_id()), "shell",
                      "date -u -s '2024-01-31 09:05:00' >/dev/null && TZ=UTC0 hwclock -w -u && sync"});
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    r = run_adb({"-t", std::to_string(e2.transport_id()), "shell", "date -u +%s"});
    // This check is fatal because std::stoll below throws on empty or non-numeric output.
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    std::int64_t device_now = std::stoll(r.out);
    // 1706691900 is 2024-01-31 09:05:00 UTC, the instant set above. The clock runs on between the
    // two commands, so up to 5 seconds more is accepted.
    EXPECT_GE(device_now, 1706691900);
    EXPECT_LE(device_now, 1706691900 + 5);
    EXPECT_EQ(r.out.back(), '\n');
    // The clock keeps running from the set instant.
    r = run_adb({"-t", std::to_string(e2.transport_id()), "shell", "date -u '+%Y-%m-%d %H:%M'"});
    EXPECT_EQ(r.out, "2024-01-31 09:05\n");
    // The same instant read from the Device object shows that the shell's date and clock() share
    // one simulated clock.
    EXPECT_NEAR(std::chrono::duration_cast<std::chrono::seconds>(e2.clock().time_since_epoch()).count(), 1706691900, 5);
    EXPECT_EQ(e2.hwclock_writes(), 1);

    // The PC's clock and the other device's clock did not move.
    std::int64_t pc_after = now_seconds();
    // If the date command had reached the PC's clock, it would have jumped to 2024 and this
    // difference would be far outside 0 to 30 seconds.
    EXPECT_GE(pc_after, pc_before);
    EXPECT_LE(pc_after - pc_before, 30);
    r = run_adb({"-t", std::to_string(other.transport_id()), "shell", "date -u +%s"});
    EXPECT_NEAR(std::stoll(r.out), static_cast<double>(pc_after), 5) << describe(r);
    EXPECT_EQ(other.hwclock_writes(), 0);

    // Tests set the clock too; a date with its own -d is left alone.
    e2.set_clock(std::chrono::system_clock::time_point(std::chrono::seconds(86400)));
    // 86400 seconds is exactly one day after the epoch, hence 1970-01-02. The second date is given
    // its own instant, @0, and must print 1970-01-01 whatever the simulated clock says.
    r = run_adb({"-t", std::to_string(e2.transport_id()), "shell", "date -u +%F; date -u -d @0 +%F"});
    EXPECT_EQ(r.out, "1970-01-02\n1970-01-01\n") << describe(r);
    // A date that cannot be parsed must fail, because the chain above relies on a non-zero status
    // to stop before hwclock.
    r = run_adb({"-t", std::to_string(e2.transport_id()), "shell", "date -u -s 'not a date'"});
    EXPECT_NE(r.exit_code, 0);
}

// The steps build on each other: the recording written on the PC side is listed, checked,
// measured, given new metadata, renamed to a discard marker and finally removed. Moving a block
// changes which files the later listings and guards see.
TEST(SimDevices, RecordingAppCommandFormsAnswerAsRelied) {
    Simulator sim;
    TempDir storage, local;
    Device& phone = sim.add_device(DeviceKind::orvane, "ORV0001", storage.path(),
                                   {.packages = {"com.example.other", "io.kestrova.orvane", "io.kestrova.orvane.debug"}});
    (void)phone;
    // The argument filters by part of the name, so the ".debug" package is listed too and
    // com.example.other is not. A caller looking for one exact package has to compare whole lines.
    EXPECT_EQ(shell_out("pm list packages io.kestrova.orvane"),
              "package:io.kestrova.orvane\npackage:io.kestrova.orvane.debug\n");
    // No match is still a success with empty output; shell_out checks the exit code 0.
    EXPECT_EQ(shell_out("pm list packages no.such.package"), "");

    const std::string root = ORVANE_ROOT;
    // The marker text tells a missing folder from an empty one, for which ls would print nothing.
    const std::string list = "if [ -d " + quote(root) + " ]; then ls -1 " + quote(root) +
                             "; else echo KESTROVA_NO_RECORDINGS; fi";
    EXPECT_EQ(shell_out(list), "KESTROVA_NO_RECORDINGS\n");

    fs::path host_root = orvane_recordings_dir(storage.path());
    // The later recording is written first, so the listing below shows that the order comes from
    // ls sorting by name, which for these names is also the order in time.
    for (const char* name : {"rec-20260910T185932.079Z", "rec-20260910T185832.079Z"})
        for (const char* file : {"rgb.mp4", "frames.jsonl", "imu.jsonl", "metadata.json"})
            write_file(host_root / name / file, std::string(name) + "/" + file + "\n");
    write_file(host_root / "rec-20260910T185832.079Z/camera_index.bin", "idx");
    EXPECT_EQ(shell_out(list), "rec-20260910T185832.079Z\nrec-20260910T185932.079Z\n");

    const std::string clip = root + "/rec-20260910T185832.079Z";
    const std::string R = quote(clip);
    // "-d" follows links, so the extra "! -L" is what rejects a link that points to a folder.
    EXPECT_EQ(shell_out("if [ -d " + R + " ] && [ ! -L " + R + " ]; then ls -1 " + R + "; fi"),
              "camera_index.bin\nframes.jsonl\nimu.jsonl\nmetadata.json\nrgb.mp4\n");
    std::string condition;
    for (const char* file : {"rgb.mp4", "frames.jsonl", "imu.jsonl", "metadata.json"}) {
        std::string q = quote(clip + "/" + file);
        // Each file must be a regular file, not empty and not a link. One failing test makes the
        // whole chain false.
        condition += std::string(condition.empty() ? "" : " && ") + "[ -f " + q + " ] && [ -s " + q + " ] && [ ! -L " + q + " ]";
    }
    EXPECT_EQ(shell_out("if " + condition + "; then echo complete; fi"), "complete\n");
    // An emptied file fails "-s", so nothing is printed. The status is still 0, because an "if"
    // without "else" succeeds when its condition is false; only the text tells the two results
    // apart.
    write_file(host_root / "rec-20260910T185832.079Z/imu.jsonl", "");
    EXPECT_EQ(shell_out("if " + condition + "; then echo complete; fi"), "");
    write_file(host_root / "rec-20260910T185832.079Z/imu.jsonl", "imu\n");

    std::string sizes = "stat -c %s " + quote(clip + "/rgb.mp4") + " && stat -c %s " + quote(clip + "/frames.jsonl");
    // Each file holds its own relative path and a newline. For rgb.mp4 that is 24 characters of
    // folder name, a slash, 7 of file name and the newline, 33 in all; frames.jsonl has 12 instead
    // of 7, giving 38.
    EXPECT_EQ(shell_out(sizes), "33\n38\n");
    // The missing file comes first, so "&&" stops before the second stat and no size is printed
    // that could be taken for the wrong file's.
    auto r = shell("stat -c %s " + quote(clip + "/missing") + " && stat -c %s " + quote(clip + "/rgb.mp4"));
    EXPECT_NE(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    std::string sums = shell_out("sha256sum " + quote(clip + "/rgb.mp4") + " " + quote(clip + "/imu.jsonl"));
    EXPECT_EQ(sums, sha256_hex("rec-20260910T185832.079Z/rgb.mp4\n") + "  " + clip + "/rgb.mp4\n" +
                        sha256_hex("imu\n") + "  " + clip + "/imu.jsonl\n");

    // write_metadata: push beside, then rename only when not empty.
    write_file(local / "metadata.json", "{\n  \"unit_id\": \"x\"\n}\n");
    std::string partial = clip + "/metadata.json.kestrova-partial";
    r = run_adb({"-d", "push", (local / "metadata.json").string(), partial});
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_EQ(shell("test -s " + quote(partial) + " && mv " + quote(partial) + " " + quote(clip + "/metadata.json")).exit_code, 0);
    EXPECT_EQ(read_file(host_root / "rec-20260910T185832.079Z/metadata.json"), "{\n  \"unit_id\": \"x\"\n}\n");
    write_file(local / "empty", "");
    run_adb({"-d", "push", (local / "empty").string(), partial});
    // The empty upload fails "test -s", so mv does not run and metadata.json keeps its content.
    // The partial file stays behind and appears in the listing below.
    EXPECT_NE(shell("test -s " + quote(partial) + " && mv " + quote(partial) + " " + quote(clip + "/metadata.json")).exit_code, 0);

    // The cleanup protocol's guarded commands.
    std::string guard;
    for (std::string x : {std::string("/sdcard/Android"), std::string("/sdcard/Android/data"),
                          std::string("/sdcard/Android/data/io.kestrova.orvane"),
                          std::string("/sdcard/Android/data/io.kestrova.orvane/files"), root}) {
        // "! -L" looks only at the last part of a path, so every folder from /sdcard/Android down
        // to the recordings root gets its own test; checking the root alone would miss a link
        // higher up.
        guard += (guard.empty() ? "" : " && ") + std::string("[ -d ") + quote(x) + " ] && [ ! -L " + quote(x) + " ]";
    }
    std::string G = guard + " && [ -d " + R + " ] && [ ! -L " + R + " ]";
    write_file(host_root / "rec-20260910T185832.079Z/.hidden", "h");
    EXPECT_EQ(shell_out(G + " && ls -1A -- " + R),
              ".hidden\ncamera_index.bin\nframes.jsonl\nimu.jsonl\nmetadata.json\nmetadata.json.kestrova-partial\nrgb.mp4\n");
    // The hidden file must go before the final cleanup: the shell's "*" does not match names with
    // a leading dot, so it would survive the rm and make rmdir fail.
    fs::remove(host_root / "rec-20260910T185832.079Z/.hidden");
    fs::remove(host_root / "rec-20260910T185832.079Z/metadata.json.kestrova-partial");
    // The signature joins size, device number, inode, modification time and status change time. A
    // file that is replaced or rewritten differs in at least one of them, even at the same size.
    const std::string F = quote("%s|%d|%i|%y|%z");
    std::string Q = quote(clip + "/rgb.mp4");
    std::string signature = shell_out(G + " && [ -f " + Q + " ] && [ ! -L " + Q + " ] && stat -c " + F + " -- " + Q);
    // Fatal, because pop_back on an empty string is undefined. The newline is dropped to match
    // "$(...)" in the remove command, which strips it as well.
    ASSERT_FALSE(signature.empty());
    signature.pop_back();
    EXPECT_EQ(std::count(signature.begin(), signature.end(), '|'), 4) << signature;
    EXPECT_EQ(signature.substr(0, signature.find('|')), "33");

    std::string marker = root + "/.kestrova-discard-rec-20260910T185832.079Z-unit_local_20260910T185832079Z_ABCDEFGH";
    std::string T = quote(marker), S = R;
    // The status of "mv -n" alone may not tell whether it moved anything, so the command checks
    // afterwards that the source is gone and the target is a real folder.
    std::string mark = guard + " && [ ! -e " + T + " ] && [ ! -L " + T + " ] && mv -n -T -- " + S + " " + T +
                       " && [ ! -e " + S + " ] && [ -d " + T + " ] && [ ! -L " + T + " ]";
    // mv -n -T never moves into or over an existing folder.
    fs::create_directories(host_root / "taken/inner");
    r = shell("mv -n -T -- " + S + " " + quote(root + "/taken") + " && [ ! -e " + S + " ]");
    EXPECT_NE(r.exit_code, 0) << describe(r);
    EXPECT_TRUE(fs::exists(host_root / "rec-20260910T185832.079Z/rgb.mp4"));
    EXPECT_EQ(shell(mark).exit_code, 0);
    // substr(8) cuts "/sdcard/" off the marker and leaves a path relative to the storage. With the
    // leading slash kept, fs::path would treat it as absolute and drop the storage part.
    EXPECT_TRUE(fs::is_directory(fs::path(storage.path()) / marker.substr(8)));
    EXPECT_FALSE(fs::exists(host_root / "rec-20260910T185832.079Z"));

    std::string GM = guard + " && [ -d " + T + " ] && [ ! -L " + T + " ]";
    std::string MQ = quote(marker + "/rgb.mp4");
    // The signature is taken again in the same command that removes the file, and rm runs only if
    // it equals the one recorded earlier.
    std::string remove = GM + " && [ -f " + MQ + " ] && [ ! -L " + MQ + " ] && [ \"$(stat -c " + F + " -- " + MQ +
                         ")\" = " + quote(signature) + " ] && rm -- " + MQ;
    // The rename kept the signature; a touch changes it, and then nothing is removed.
    fs::last_write_time(fs::path(storage.path()) / marker.substr(8) / "rgb.mp4", fs::file_time_type::clock::now() - 1h);
    EXPECT_NE(shell(remove).exit_code, 0);
    EXPECT_TRUE(fs::exists(fs::path(storage.path()) / marker.substr(8) / "rgb.mp4"));
    // With a signature taken after the touch, the same command form succeeds, so the refusal above
    // came from the signature and not from another guard.
    std::string fresh = shell_out("stat -c " + F + " -- " + MQ);
    fresh.pop_back();
    remove = GM + " && [ -f " + MQ + " ] && [ ! -L " + MQ + " ] && [ \"$(stat -c " + F + " -- " + MQ + ")\" = " +
             quote(fresh) + " ] && rm -- " + MQ;
    EXPECT_EQ(shell(remove).exit_code, 0);
    EXPECT_FALSE(fs::exists(fs::path(storage.path()) / marker.substr(8) / "rgb.mp4"));
    EXPECT_NE(shell(GM + " && rmdir -- " + T).exit_code, 0);  // not empty yet
    EXPECT_EQ(shell(GM + " && rm -- " + quote(marker) + "/* && rmdir -- " + T).exit_code, 0);
    EXPECT_FALSE(fs::exists(fs::path(storage.path()) / marker.substr(8)));

    // A recordings folder replaced by a link fails every guard.
    fs::rename(host_root, host_root.parent_path() / "real");
    // The link target is relative so that it also resolves inside the sandbox. "-d" would accept
    // this link, which leaves "! -L" as the test that fails.
    fs::create_directory_symlink("real", host_root);
    EXPECT_NE(shell(guard + " && echo passed").exit_code, 0);
}

// One recording folder is taken through listing, hashing, the renaming commit, the removal of
// single files and the final cleanup, with the health and diagnostics commands in between. The
// device without prepared storage serves only as the negative case for the probe.
TEST(SimDevices, E2CommandFormsAnswerAsRelied) {
    Simulator sim;
    TempDir e2_dir, bare_dir;
    Device& e2 = sim.add_device(DeviceKind::e2, "E2SIM0001", e2_dir.path());
    Device& bare = sim.add_device(DeviceKind::e2, "PLAIN0001", bare_dir.path(), {.prepare_storage = false});
    std::string t = std::to_string(e2.transport_id());
    auto e2_shell = [&](const std::string& command) { return run_adb({"-t", t, "shell", command}); };
    auto e2_out = [&](const std::string& command) {
        auto r = e2_shell(command);
        EXPECT_EQ(r.exit_code, 0) << command << "\n" << describe(r);
        return r.out;
    };

    // Both the readable service program and the sd folder are required. printf adds no newline, so
    // the answer is compared as the bare word.
    const std::string probe =
        "if [ -r /customer/sample_code/bin/sxr/prog_sxrservice ] && [ -d /customer/sd ]; then printf KESTROVA_E2; fi";
    EXPECT_EQ(e2_out(probe), "KESTROVA_E2");
    EXPECT_EQ(run_adb({"-t", std::to_string(bare.transport_id()), "shell", probe}).out, "");

    // Native files written by hand keep this test free of media encoding.
    const std::string name = "20260910_185832";
    fs::path folder = e2_dir / "sd" / name;
    // The content follows from the path, so the expected hashes below can be computed without
    // reading the files back.
    for (const auto& p : e2_native_files()) write_file(folder / p, "native:" + p + "\n");
    // ls sorts digits before letters, so the recording comes before the device's own e2 folder.
    EXPECT_EQ(e2_out("if [ -d /customer/sd ]; then ls -1 /customer/sd; fi"), name + "\ne2\n");
    std::string R = "/customer/sd/" + name;
    std::string files = e2_out("if [ -d " + R + " ] && [ ! -L " + R + " ]; then find " + R + " -type f -print; fi");
    EXPECT_EQ(std::count(files.begin(), files.end(), '\n'), 14) << files;
    EXPECT_NE(files.find(R + "/Camera0/metainfo.csv\n"), std::string::npos);
    EXPECT_EQ(e2_out("if [ -d " + R + " ] && [ ! -L " + R + " ]; then find " + R + " -type l -print; fi"), "");
    // "-mindepth 1" leaves out the recording folder itself, so the 4 counted here are its
    // subfolders.
    std::string dirs = e2_out("if [ -d " + R + " ] && [ ! -L " + R + " ]; then find " + R + " -mindepth 1 -type d -print; fi");
    EXPECT_EQ(std::count(dirs.begin(), dirs.end(), '\n'), 4) << dirs;
    std::string hashes = e2_out("sha256sum " + R + "/id.txt " + R + "/Camera0/video.mp4");
    EXPECT_EQ(hashes, sha256_hex("native:id.txt\n") + "  " + R + "/id.txt\n" + sha256_hex("native:Camera0/video.mp4\n") +
                          "  " + R + "/Camera0/video.mp4\n");

    // Storage health inputs.
    const std::string mount = "mount | grep ' on /customer/sd ' || true";
    // The pattern keeps only storage errors and tail limits them to the last 20 lines. "|| true"
    // makes a quiet log a success with empty output.
    const std::string kernel =
        "dmesg | grep -i -E 'FAT-fs \\(mmcblk0p1\\):|Buffer I/O error|end_request: I/O error|mmc0:.*error' | tail -20 || true";
    const std::string shutdown = "cat /tmp/e2-previous-shutdown.txt 2>/dev/null || true";
    std::string mounted = e2_out(mount);
    EXPECT_NE(mounted.find(" on /customer/sd type vfat (rw,"), std::string::npos) << mounted;
    EXPECT_EQ(e2_out(kernel), "");
    EXPECT_EQ(e2_out(shutdown), "");
    // From here the device reports a read-only card, kernel errors and an earlier shutdown. The
    // USB line in the log matches no alternative of the pattern and must be missing from the
    // result.
    e2.set_mount("/dev/mmcblk0p1 on /customer/sd type vfat (ro,relatime)\n");
    e2.set_dmesg(
        "[    3.101] FAT-fs (mmcblk0p1): Volume was not properly unmounted. Some data may be corrupt.\n"
        "[    3.200] usb 1-1: new high-speed USB device\n"
        "[   40.000] Buffer I/O error on dev mmcblk0p1, logical block 1234\n");
    e2.set_previous_shutdown("clean\n");
    EXPECT_EQ(e2_out(mount), "/dev/mmcblk0p1 on /customer/sd type vfat (ro,relatime)\n");
    EXPECT_EQ(e2_out(kernel),
              "[    3.101] FAT-fs (mmcblk0p1): Volume was not properly unmounted. Some data may be corrupt.\n"
              "[   40.000] Buffer I/O error on dev mmcblk0p1, logical block 1234\n");
    EXPECT_EQ(e2_out(shutdown), "clean\n");
    EXPECT_EQ(e2_shell("mount -o remount,rw /customer/sd").exit_code, 1);

    // Diagnostics commands.
    std::string identity = e2_out(
        "printf 'product='; cat /customer/version 2>/dev/null || true; printf '\\nusb='; cat "
        "/sys/class/extcon/extcon0/state 2>/dev/null || true; printf '\\ntransfer='; sed -n '1p' "
        "/customer/sd/e2/settings/transfer 2>/dev/null || true");
    // The blank lines arise because the version and state files end with a newline of their own
    // and the next printf starts with another.
    EXPECT_EQ(identity, "product=E2_FW_1.8.3\n\nusb=USB=1\nUSB-HOST=0\n\ntransfer=usb\n");
    const std::string processes =
        "for NAME in prog_sxrservice adbd usb_hotplug; do printf '%s=' \"$NAME\"; pidof \"$NAME\" 2>/dev/null || true; "
        "printf '\\n'; done";
    // pidof ends its line itself, as on the device, so each process is followed by an empty line.
    EXPECT_EQ(e2_out(processes), "prog_sxrservice=312\n\nadbd=214\n\nusb_hotplug=\n");
    // The new list replaces the old one entirely, so the two processes that were running before
    // now print an empty value.
    e2.set_processes({{"usb_hotplug", "77 78"}});
    EXPECT_EQ(e2_out(processes), "prog_sxrservice=\nadbd=\nusb_hotplug=77 78\n\n");
    const std::string startup =
        "for FILE in /customer/run_app.sh /customer/sd/e2/prog_sxrservice /customer/sd/e2/start_usb_import.sh "
        "/customer/sd/e2/start_wifi_upload.sh /customer/sd/e2/restart_when_usb_connected.sh; do [ -f \"$FILE\" ] && "
        "sha256sum \"$FILE\"; done";
    // The loop's status is its last test's: a missing last file makes the command fail.
    auto r = e2_shell(startup);
    EXPECT_EQ(r.exit_code, 1) << describe(r);
    EXPECT_NE(r.out.find("  /customer/run_app.sh\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  /customer/sd/e2/start_usb_import.sh\n"), std::string::npos) << r.out;
    // Adding only the last file of the loop turns the status to 0, so the status says nothing
    // about the files before it; callers have to read the output for those.
    write_file(e2_dir / "sd/e2/restart_when_usb_connected.sh", "#!/bin/sh\n");
    EXPECT_EQ(e2_shell(startup).exit_code, 0);
    const std::string pending =
        "find /customer/sd -maxdepth 1 -mindepth 1 \\( -name '.e2-delete-*' -o -name '.e2-discard-*' -o -name "
        "'.e2-reject-*' -o -name '.e2-manifest-*' \\) -print 2>/dev/null | sort";
    EXPECT_EQ(e2_out(pending), "");

    // The deletion protocol's commit, verified removal and finish.
    std::string digest(64, 'a');
    // P is the recording's name once it is marked for discarding, M the manifest that describes
    // it, and T the name under which the manifest is first written.
    std::string S = R, P = "/customer/sd/.e2-discard-" + name + "-" + digest,
                M = "/customer/sd/.e2-manifest-discard-" + name + "-" + digest, T = M + ".tmp";
    std::string J = quote("{\"kind\":\"discard\",\"recording_name\":\"" + name + "\"}");
    // The order matters if power is lost between steps. The manifest is written under T, synced
    // and renamed, so M never appears half written, and the folder is renamed only after M is
    // synced, so a folder named P has its manifest. The guards require S to exist and P, M and T
    // to be absent, which keeps a repeated commit from overwriting anything.
    std::string commit = "if [ -d " + S + " ] && [ ! -L " + S + " ] && [ ! -e " + P + " ] && [ ! -L " + P +
                         " ] && [ ! -e " + M + " ] && [ ! -L " + M + " ] && [ ! -e " + T + " ] && [ ! -L " + T +
                         " ]; then printf %s " + J + " > " + T + " && sync && mv " + T + " " + M + " && sync && mv " +
                         S + " " + P + " && sync && printf renamed; fi";
    EXPECT_EQ(e2_out(commit), "renamed");
    EXPECT_EQ(e2_out(commit), "");  // guard no longer holds: nothing, and success
    EXPECT_EQ(read_file(e2_dir / "sd" / (".e2-manifest-discard-" + name + "-" + digest)),
              "{\"kind\":\"discard\",\"recording_name\":\"" + name + "\"}");
    // The output is sorted, so ".e2-discard-" comes before ".e2-manifest-".
    EXPECT_EQ(e2_out(pending), P + "\n" + M + "\n");
    auto removal = [&](const std::string& path, std::size_t size, const std::string& sha) {
        std::string F = P + "/" + path;
        // The size is compared first, so a file of the wrong length is refused without being
        // hashed. cut keeps only the digest from the sha256sum line.
        return "if [ -f " + F + " ] && [ ! -L " + F + " ] && [ \"$(stat -c %s " + F + ")\" = " + std::to_string(size) +
               " ] && [ \"$(sha256sum " + F + " | cut -d ' ' -f 1)\" = " + sha + " ]; then rm " + F +
               " && sync && printf removed; fi";
    };
    std::string text = "native:id.txt\n";
    // The text is 14 bytes long. A wrong digest with the right size and then size 15 with the
    // right digest are both refused; the third call, with both right, removes the file, which also
    // shows that the refusals left it in place.
    EXPECT_EQ(e2_out(removal("id.txt", text.size(), std::string(64, '0'))), "");
    EXPECT_EQ(e2_out(removal("id.txt", text.size() + 1, sha256_hex(text))), "");
    EXPECT_EQ(e2_out(removal("id.txt", text.size(), sha256_hex(text))), "removed");
    std::string finish;
    for (const char* d : {"Audio", "Camera0", "Camera1", "Sensors"})
        finish += (finish.empty() ? "" : " && ") + std::string("[ ! -d ") + P + "/" + d + " ] || rmdir " + P + "/" + d;
    // rmdir refuses a folder that still holds anything, so the manifest is removed only once the
    // recording is completely gone, and until then it still records what was being discarded.
    finish += " && rmdir " + P + " && rm " + M + " && sync && printf finished";
    r = e2_shell(finish);
    EXPECT_NE(r.exit_code, 0) << describe(r);  // files remain: rmdir refuses
    EXPECT_EQ(r.out, "");
    // id.txt is already gone, and fs::remove simply returns false for a missing file. The four
    // subfolders stay, for the finish command to remove.
    for (const auto& p : e2_native_files()) fs::remove(e2_dir / "sd" / (".e2-discard-" + name + "-" + digest) / p);
    EXPECT_EQ(e2_out(finish), "finished");
    // Neither the renamed folder nor the manifest is left, so nothing is reported as pending any
    // more.
    EXPECT_EQ(e2_out(pending), "");
}
