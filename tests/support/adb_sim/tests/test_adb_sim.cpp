// The simulator against the real adb client (Debian 29.0.6): selection, exit statuses,
// transports after a re-attach, transfers, and the faults tests inject.

#include <atomic>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/crypto.h"
#include "platform/platform.h"
#include "sim_test_util.h"

using namespace kestrova::sim;
using namespace kestrova::sim::testing;
using kestrova::test::TempDir;
using kestrova::test::read_file;
using kestrova::test::write_file;
using namespace std::chrono_literals;

namespace {

// Runs the adb client and raw socket requests against a Simulator in the same process. Each test
// builds a Rig, adds devices whose storage is a temporary directory, and checks a command from
// both ends: the client's exit code and text, and the files, log or state of the device. Faults
// and hooks are set on the Device before the command they are meant for and act on the simulator's
// side. A fault waits for a matching command and is used up by it, so the steps within a test
// depend on their order.
struct Rig {
    Simulator sim;
    TempDir a_dir, b_dir;
};

// Gives the eight bytes of a transport id as the server sends them, lowest first: 2 becomes a byte
// 2 and seven zero bytes.
std::string le64(std::uint64_t value) {
    std::string out;
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    return out;
}

}  // namespace

// Runs small commands whose status, standard output and standard error are known, then checks
// standard input and a large output. In the table 137 is 128 + 9, the shell's status for a process
// ended by signal 9.
TEST(AdbSim, ShellExitStatusAndStreamsComeThroughApart) {
    Rig rig;
    rig.sim.add_device(DeviceKind::orvane, "ORV0001", rig.a_dir.path());
    struct Case {
        std::string command;
        int status;
        std::string out, err;
    } cases[] = {
        {"exit 3", 3, "", ""},
        {"echo hi; echo err >&2; exit 3", 3, "hi\n", "err\n"},
        {"true", 0, "", ""},
        {"exit 255", 255, "", ""},
        {"printf 'a:b\\n'; false", 1, "a:b\n", ""},
        {"kill -9 $$", 137, "", ""},
        // A recording-app device's shell is mksh.
        {"no_such_command_here", 127, "", "E: /bin/sh: no_such_command_here: inaccessible or not found\n"},
    };
    for (const auto& c : cases) {
        auto r = run_adb({"-d", "shell", c.command});
        EXPECT_EQ(r.exit_code, c.status) << c.command << "\n" << describe(r);
        // Both streams are compared whole, so text that arrives on the wrong one fails this check
        // and the next.
        EXPECT_EQ(r.out, c.out) << c.command;
        EXPECT_EQ(r.err, c.err) << c.command;
    }
    // Standard input reaches the command; the client closes it at its end.
    auto r = run_adb({"-d", "shell", "cat; echo done"}, 60s, "line one\nline two\n");
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    // cat returns when its input ends, so "done" after the two lines shows that the end of input
    // reached the device as well as the text.
    EXPECT_EQ(r.out, "line one\nline two\ndone\n");
    // A large output arrives whole.
    r = run_adb({"-d", "shell", "head -c 3000000 /dev/zero | tr '\\0' x"});
    // The length catches lost or repeated data, and the search below catches a wrong byte; neither
    // check would do alone.
    EXPECT_EQ(r.out.size(), 3000000u);
    EXPECT_EQ(r.out.find_first_not_of('x'), std::string::npos);
}

// Goes from no USB device to one and then two, and checks the client's -d choice at each stage
// through a host query and a shell command. The server decides by options.usb, not by the serial.
TEST(AdbSim, UsbSelectionWithNoneOneAndTwoDevices) {
    Rig rig;
    auto r = run_adb({"-d", "get-serialno"});
    EXPECT_EQ(r.exit_code, 1) << describe(r);
    EXPECT_EQ(r.err, "error: no devices found\n");
    r = run_adb({"-d", "shell", "true"});
    EXPECT_EQ(r.exit_code, 1);
    // For shell the message is searched for instead of compared whole, so the words the client
    // puts around it do not matter.
    EXPECT_NE(r.err.find("no devices found"), std::string::npos) << describe(r);

    Device& a = rig.sim.add_device(DeviceKind::orvane, "ORV0001", rig.a_dir.path());
    // A non-USB transport never counts for -d.
    TempDir local_dir;
    // This device is attached first and foremost to be ignored: if it counted, the next query
    // would fail with two matches instead of naming ORV0001.
    rig.sim.add_device(DeviceKind::orvane, "emulator-5554", local_dir.path(), {.usb = false});
    r = run_adb({"-d", "get-serialno"});
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_EQ(r.out, "ORV0001\n");
    r = run_adb({"-d", "shell", "echo $EXTERNAL_STORAGE"});
    EXPECT_EQ(r.out, "/sdcard\n") << describe(r);

    Device& b = rig.sim.add_device(DeviceKind::e2, "E2SIM0001", rig.b_dir.path());
    r = run_adb({"-d", "get-serialno"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "error: more than one device\n") << describe(r);
    r = run_adb({"-d", "shell", "true"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("more than one device"), std::string::npos) << describe(r);

    // Each is still reachable by its transport id and serial.
    r = run_adb({"-t", std::to_string(b.transport_id()), "get-serialno"});
    // An id or a serial names one device, so the two USB devices that defeat -d are no obstacle
    // here.
    EXPECT_EQ(r.out, "E2SIM0001\n") << describe(r);
    r = run_adb({"-s", "ORV0001", "shell", "echo $EXTERNAL_STORAGE"});
    EXPECT_EQ(r.out, "/sdcard\n") << describe(r);
    r = run_adb({"devices", "-l"});
    // The spaces are the server's padding: 15 to fill the serial to 22 columns and one as
    // separator. The search stops at "usb:1-" because the rest of the path is not fixed by the
    // test.
    EXPECT_NE(r.out.find("ORV0001                device usb:1-"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("transport_id:" + std::to_string(a.transport_id()) + "\n"), std::string::npos) << r.out;

    // An unauthorized device is listed but refuses device services.
    b.detach();
    // b is detached first, since the server counts matches before it looks at state. With both
    // attached, -d would report two devices and not the missing authorization.
    a.set_state(DeviceState::unauthorized);
    r = run_adb({"-d", "shell", "true"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("device unauthorized"), std::string::npos) << describe(r);
    r = run_adb({"devices"});
    EXPECT_NE(r.out.find("ORV0001\tunauthorized"), std::string::npos) << r.out;
}

// Speaks to the server without the adb client, so the reply is checked byte by byte: status, then
// either the transport id or an error with its length in front.
TEST(AdbSim, RawUsbTransportRequestForZeroOneAndTwoDevices) {
    Rig rig;
    auto reply = host_request("host:tport:usb");
    EXPECT_EQ(reply.status, "FAIL");
    // The length is four hex digits: "no devices found" has 16 characters, which is 0010.
    EXPECT_EQ(reply.rest, "0010no devices found");

    Device& a = rig.sim.add_device(DeviceKind::orvane, "ORV0001", rig.a_dir.path());
    // The first attachment took id 1. Going away and coming back makes the current id differ from
    // it, so a reply with a stale id would show.
    a.detach();
    a.attach();  // transport id 2 now: the reply must carry the current id
    ASSERT_EQ(a.transport_id(), 2u);
    reply = host_request("host:tport:usb");
    EXPECT_EQ(reply.status, "OKAY");
    EXPECT_EQ(reply.rest, le64(2));
    // Exactly the 18 bytes the program sends, answered in one read's worth.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(ADB_PORT);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The request is the length 000e, 14 in hex, followed by the 14 characters of host:tport:usb,
    // 18 bytes in all.
    ASSERT_EQ(::send(fd, "000ehost:tport:usb", 18, 0), 18);
    char answer[12];
    std::size_t got = 0;
    // TCP may deliver the 12 bytes in several parts, so the loop reads on until it has them. A
    // result of 0 means that the server closed too early, and the assertion ends the test.
    while (got < 12) {
        ssize_t n = ::recv(fd, answer + got, 12 - got, 0);
        ASSERT_GT(n, 0);
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    EXPECT_EQ(std::string(answer, 12), "OKAY" + le64(2));

    rig.sim.add_device(DeviceKind::e2, "E2SIM0001", rig.b_dir.path());
    reply = host_request("host:tport:usb");
    EXPECT_EQ(reply.status, "FAIL");
    EXPECT_EQ(reply.rest, "0014more than one device");

    // Other host requests answer as the real server does.
    EXPECT_EQ(host_request("host:version").rest, "00040029");
    // Ids are not reused: ORV0001 took 1 and 2, so the second device has 3.
    EXPECT_EQ(host_request("host:tport:serial:E2SIM0001").rest, le64(3));
    EXPECT_EQ(host_request("host:no-such-thing").rest, "0014unknown host service");
    // 001f is 31, the length of the message with its quotes. The failing lookup comes from the id
    // in the prefix, before the query is answered.
    EXPECT_EQ(host_request("host-transport-id:9:get-serialno").rest, "001fno device with transport id '9'");
}

// Checks that a transport id stands for one attachment: after a re-attach the old id must fail,
// and must not reach this device again or the other one. The two devices hold a file of the same
// name with different text, so an answer shows where it came from.
TEST(AdbSim, CommandsStayOnTheirTransportAfterReattach) {
    Rig rig;
    write_file(rig.a_dir / "who", "device A\n");
    write_file(rig.b_dir / "who", "device B\n");
    Device& a = rig.sim.add_device(DeviceKind::orvane, "ORV0001", rig.a_dir.path());
    Device& b = rig.sim.add_device(DeviceKind::orvane, "ORV0002", rig.b_dir.path());
    // Saved as text now, because a.transport_id() gives another number after the re-attach.
    std::string old_a = std::to_string(a.transport_id()), id_b = std::to_string(b.transport_id());

    // A command running when the cable is pulled ends there.
    std::atomic<bool> started{false};
    AdbResult interrupted;
    std::thread running([&] {
        interrupted = run_adb({"-t", old_a, "shell", "echo started; sleep 20; echo finished"}, 30s);
    });
    while (a.commands().empty()) std::this_thread::sleep_for(10ms);
    // A log entry shows that the command has reached the device. The pause then gives its shell
    // time to start before the detach.
    std::this_thread::sleep_for(300ms);
    a.detach();
    running.join();
    EXPECT_FALSE(interrupted.timed_out);
    // The command would print "finished" after 20 s, well inside the 30 s limit, so its absence
    // together with no timeout shows that the detach ended it.
    EXPECT_EQ(interrupted.out.find("finished"), std::string::npos) << describe(interrupted);
    // The 29.0.6 client reports a shell cut before its exit packet as exit status 0.
    EXPECT_EQ(interrupted.exit_code, 0) << describe(interrupted);

    a.attach();
    std::string new_a = std::to_string(a.transport_id());
    EXPECT_NE(new_a, old_a);
    auto r = run_adb({"-t", old_a, "shell", "cat /sdcard/who"});
    EXPECT_EQ(r.exit_code, 1);
    // Compared whole, so the error must name the old id. The device is attached again by now,
    // under another number.
    EXPECT_EQ(r.err, "error: no device with transport id '" + old_a + "'\n") << describe(r);
    r = run_adb({"-t", old_a, "pull", "/sdcard/who", (rig.a_dir / "copy").string()});
    EXPECT_EQ(r.exit_code, 1);
    // For a pull the client's message is looked for in r.out, while for the shell command above it
    // is in r.err.
    EXPECT_NE(r.out.find("no device with transport id"), std::string::npos) << describe(r);
    EXPECT_EQ(run_adb({"-t", new_a, "shell", "cat /sdcard/who"}).out, "device A\n");
    EXPECT_EQ(run_adb({"-t", id_b, "shell", "cat /sdcard/who"}).out, "device B\n");
    EXPECT_EQ(run_adb({"-t", new_a, "get-serialno"}).out, "ORV0001\n");

    // The log shows which transport carried each command.
    for (const auto& c : a.commands()) {
        // The log covers both attachments, so either id may appear, the old one from the
        // interrupted command.
        std::string id = std::to_string(c.transport_id);
        EXPECT_TRUE(id == old_a || id == new_a) << c.text;
        if (c.text == "cat /sdcard/who") {
            // The same cat was also tried with the old id. An entry under that id would mean that
            // the refused command had reached the device after all.
            EXPECT_EQ(id, new_a);
        }
    }
    for (const auto& c : b.commands()) EXPECT_EQ(std::to_string(c.transport_id), id_b);

    // A new serial shows at once.
    a.set_serial("ORV0009");
    // Changing the serial leaves the attachment alone, so the same transport id still works and
    // reports the new name.
    EXPECT_EQ(run_adb({"-t", new_a, "get-serialno"}).out, "ORV0009\n");
}

// Moves a large file each way and compares contents, not just sizes. The stamps in the sparse
// files make a lost, repeated or misplaced piece visible, and the limit of 300 s leaves room for
// slow disks.
TEST(AdbSim, PullsAndPushesOneGibibyteByteExact) {
    Rig rig;
    Device& d = rig.sim.add_device(DeviceKind::orvane, "ORV0001", rig.a_dir.path());
    TempDir local;
    const std::uint64_t size = 1ull << 30;
    write_stamped_file(rig.a_dir / "big.bin", size);

    auto r = run_adb({"-d", "pull", "/sdcard/big.bin", (local / "pulled.bin").string()}, 300s);
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_NE(r.out.find("1 file pulled"), std::string::npos) << r.out;
    EXPECT_TRUE(files_equal(rig.a_dir / "big.bin", local / "pulled.bin"));
    fs::remove(local / "pulled.bin");

    // The extra 12345 bytes make the size odd, so the last piece of the transfer is a partial one.
    write_stamped_file(local / "upload.bin", size + 12345);
    r = run_adb({"-d", "push", (local / "upload.bin").string(), "/sdcard/in/upload.bin"}, 300s);
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    // The test never creates the directory "in", so a successful push also shows that missing
    // parent directories are made on the device.
    EXPECT_TRUE(files_equal(local / "upload.bin", rig.a_dir / "in/upload.bin"));
    // The local file's mtime is applied on the device.
    struct stat pc {}, device {};
    ASSERT_EQ(::stat((local / "upload.bin").c_str(), &pc), 0);
    ASSERT_EQ(::stat((rig.a_dir / "in/upload.bin").c_str(), &device), 0);
    EXPECT_EQ(pc.st_mtime, device.st_mtime);
    bool saw_push = false;
    // The log is searched for the kind and the full device path together; && binds tighter than
    // |=, so one matching entry is enough.
    for (const auto& c : d.commands()) saw_push |= c.kind == CommandKind::push && c.text == "/sdcard/in/upload.bin";
    EXPECT_TRUE(saw_push);
}

// Breaks transfers at chosen byte counts and checks that the client fails and that no file is left
// at the target, on the PC after a pull and on the device after a push.
TEST(AdbSim, CutTransfersFailAndLeaveNoPartialFile) {
    Rig rig;
    Device& d = rig.sim.add_device(DeviceKind::orvane, "ORV0001", rig.a_dir.path());
    TempDir local;
    write_stamped_file(rig.a_dir / "clip.bin", 5 << 20);
    write_stamped_file(local / "up.bin", 3 << 20);
    // The cuts fall before the first byte, at 64 KiB, inside a later piece and at 4 MiB. They all
    // lie below the 5 MiB of the file, so none is a complete transfer.
    for (std::uint64_t cut : {0ull, 100000ull, 65536ull, 4ull << 20}) {
        // The kind is pull, so the stat that the client sends ahead of the data does not use the
        // fault up.
        d.add_fault({.kind = CommandKind::pull, .pattern = "clip\\.bin$", .action = FaultAction::cut, .after_bytes = cut});
        auto r = run_adb({"-d", "pull", "/sdcard/clip.bin", (local / "clip.bin").string()});
        EXPECT_NE(r.exit_code, 0) << "cut at " << cut << "\n" << describe(r);
        EXPECT_EQ(r.out.find("1 file pulled"), std::string::npos) << r.out;
        EXPECT_FALSE(fs::exists(local / "clip.bin")) << "cut at " << cut;
    }
    // Four faults were added and four pulls met them, so none may be left to disturb the pull that
    // follows.
    EXPECT_EQ(d.pending_faults(), 0u);
    // Without a fault the same pull succeeds.
    auto r = run_adb({"-d", "pull", "/sdcard/clip.bin", (local / "clip.bin").string()});
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_TRUE(files_equal(rig.a_dir / "clip.bin", local / "clip.bin"));

    d.add_fault({.kind = CommandKind::push, .action = FaultAction::cut, .after_bytes = 200000});
    r = run_adb({"-d", "push", (local / "up.bin").string(), "/sdcard/up.bin"});
    EXPECT_NE(r.exit_code, 0) << describe(r);
    // Here the unfinished file would be on the device's side, so it is the simulator that must
    // clear it away.
    EXPECT_FALSE(fs::exists(rig.a_dir / "up.bin"));

    // A cut that also pulls the cable leaves the device detached.
    d.add_fault({.kind = CommandKind::pull, .action = FaultAction::cut, .after_bytes = 70000, .detach = true});
    r = run_adb({"-d", "pull", "/sdcard/clip.bin", (local / "again.bin").string()});
    EXPECT_NE(r.exit_code, 0);
    // The detach belongs to the fault itself; the test does not call detach. The query after it
    // then finds no USB device.
    EXPECT_FALSE(d.attached());
    EXPECT_EQ(run_adb({"-d", "get-serialno"}).err, "error: no devices found\n");
}

// Takes the fault actions in turn: fail, disconnect, cut and hang. Each block checks what the
// client sees and, where the command would have left a file, that it did or did not run.
TEST(AdbSim, InjectedFailuresHangsAndDisconnects) {
    Rig rig;
    Device& d = rig.sim.add_device(DeviceKind::orvane, "ORV0001", rig.a_dir.path());
    write_file(rig.a_dir / "file.txt", "content\n");
    TempDir local;

    // fail: the command does not run; its status and message come back.
    d.add_fault({.kind = CommandKind::shell, .pattern = "touch", .exit_status = 7, .message = "boom", .count = 2});
    // With a count of 2 the fault answers two commands and is then spent, so the third touch below
    // runs and creates the marker.
    for (int i = 0; i < 2; ++i) {
        auto r = run_adb({"-d", "shell", "touch /sdcard/marker"});
        EXPECT_EQ(r.exit_code, 7) << describe(r);
        EXPECT_EQ(r.err, "boom\n");
    }
    EXPECT_FALSE(fs::exists(rig.a_dir / "marker"));
    EXPECT_EQ(run_adb({"-d", "shell", "touch /sdcard/marker"}).exit_code, 0);
    EXPECT_TRUE(fs::exists(rig.a_dir / "marker"));
    // A pattern that does not match leaves the fault waiting.
    d.add_fault({.kind = CommandKind::shell, .pattern = "^rm ", .exit_status = 9});
    // The pattern is tied to the start of the command by ^, so "echo rm" does not match although
    // it contains rm.
    EXPECT_EQ(run_adb({"-d", "shell", "echo rm"}).exit_code, 0);
    EXPECT_EQ(d.pending_faults(), 1u);
    // Removes the fault still waiting, so that the later steps start with none pending.
    d.clear_faults();

    d.add_fault({.kind = CommandKind::pull, .message = "remote storage busy"});
    auto r = run_adb({"-d", "pull", "/sdcard/file.txt", (local / "f").string()});
    EXPECT_EQ(r.exit_code, 1);
    // The first "remote" is the client's own word before a message from the device; the second is
    // part of the injected text.
    EXPECT_NE(r.out.find("remote remote storage busy"), std::string::npos) << describe(r);
    d.add_fault({.kind = CommandKind::push, .message = "no space"});
    r = run_adb({"-d", "push", (rig.a_dir / "file.txt").string(), "/sdcard/copy.txt"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("remote no space"), std::string::npos) << describe(r);
    EXPECT_FALSE(fs::exists(rig.a_dir / "copy.txt"));

    // disconnect: the connection closes before the command runs.
    d.add_fault({.kind = CommandKind::shell, .action = FaultAction::disconnect});
    r = run_adb({"-d", "shell", "touch /sdcard/never"});
    // The missing file shows that the connection closed before the command ran, which the client's
    // empty output alone would not prove.
    EXPECT_FALSE(fs::exists(rig.a_dir / "never"));
    EXPECT_EQ(r.out, "");

    // cut: a shell's output stops part way, and the client cannot tell (no exit packet).
    d.add_fault({.kind = CommandKind::shell, .action = FaultAction::cut, .after_bytes = 5});
    r = run_adb({"-d", "shell", "echo 0123456789; exit 3"});
    // after_bytes is 5, so of "0123456789" the first five characters arrive. The exit packet is
    // lost with the rest, and the client reports 0 instead of 3.
    EXPECT_EQ(r.out, "01234");
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    // A failing stat: the pull stops before asking for the data.
    d.add_fault({.kind = CommandKind::stat, .pattern = "file\\.txt"});
    r = run_adb({"-d", "pull", "/sdcard/file.txt", (local / "s").string()});
    EXPECT_EQ(r.exit_code, 1);
    // The kind stat hits the request the client makes before it asks for data, so the failure is
    // about the stat and not the transfer.
    EXPECT_EQ(r.out, "adb: error: failed to stat remote object '/sdcard/file.txt': Input/output error\n") << describe(r);

    // hang: nothing answers until released; then the command runs normally.
    d.add_fault({.kind = CommandKind::shell, .pattern = "echo late", .action = FaultAction::hang});
    r = run_adb({"-d", "shell", "echo late"}, 700ms);
    // With nobody to release the hang, the 700 ms limit is what ends the client.
    EXPECT_TRUE(r.timed_out);
    // A second fault is needed because the command that timed out used up the first.
    d.add_fault({.kind = CommandKind::shell, .pattern = "echo late", .action = FaultAction::hang});
    std::thread release([&] {
        std::this_thread::sleep_for(300ms);
        d.release_hangs();
    });
    // The client waits here while the other thread releases the hang after 300 ms. The limit of 10
    // s is far above that, so a timeout would mean that the release did not work.
    r = run_adb({"-d", "shell", "echo late"}, 10s);
    release.join();
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_EQ(r.out, "late\n");
    // A hanging command also ends when the device goes away.
    d.add_fault({.kind = CommandKind::pull, .action = FaultAction::hang});
    std::thread unplug([&] {
        std::this_thread::sleep_for(300ms);
        d.detach();
    });
    r = run_adb({"-d", "pull", "/sdcard/file.txt", (local / "g").string()}, 10s);
    unplug.join();
    // No timeout shows that the detach itself ended the client: Server::detach closes the device's
    // connections and wakes what waits on hang_changed.
    EXPECT_FALSE(r.timed_out);
    EXPECT_NE(r.exit_code, 0);
}

// Uses the hooks to change a file at a known point, as a device might between two commands of the
// program, and checks that the next command sees the change.
TEST(AdbSim, HooksRunBetweenCommandsAndMayChangeFiles) {
    Rig rig;
    Device& d = rig.sim.add_device(DeviceKind::orvane, "ORV0001", rig.a_dir.path());
    write_file(rig.a_dir / "data.bin", "original");
    std::mutex seen_mutex;  // the hooks run on the simulator's connection threads
    std::vector<std::string> seen;
    d.set_before_command([&](const DeviceCommand& c) {
        {
            // The lock covers the list alone and is released before the file is written.
            std::lock_guard lock(seen_mutex);
            seen.push_back(c.text);
        }
        // The file changes before the command runs, so sha256sum must already give the digest of
        // the new text.
        if (c.kind == CommandKind::shell && c.text.starts_with("sha256sum")) write_file(rig.a_dir / "data.bin", "changed");
    });
    d.set_after_command([&](const DeviceCommand& c) {
        if (c.kind == CommandKind::pull) {
            EXPECT_EQ(c.text, "/sdcard/data.bin");
            // Moves the modification time back by a day once the pull is over, which the second
            // stat below must show.
            fs::last_write_time(rig.a_dir / "data.bin", fs::file_time_type::clock::now() - 24h);
        }
        if (c.kind == CommandKind::shell) {
            EXPECT_TRUE(c.exit_status.has_value());
        }
    });
    auto r = run_adb({"-d", "shell", "cat /sdcard/data.bin"});
    EXPECT_EQ(r.out, "original");
    r = run_adb({"-d", "shell", "sha256sum /sdcard/data.bin"});
    // A SHA-256 digest is 64 hex digits, and sha256sum prints it first, so the file name behind it
    // is left out.
    EXPECT_EQ(r.out.substr(0, 64), kestrova::crypto::sha256_hex("changed")) << r.out;
    TempDir local;
    auto before = run_adb({"-d", "shell", "stat -c %Y /sdcard/data.bin"}).out;
    r = run_adb({"-d", "pull", "/sdcard/data.bin", (local / "copy").string()});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(read_file(local / "copy"), "changed");
    auto after = run_adb({"-d", "shell", "stat -c %Y /sdcard/data.bin"}).out;
    // The hook moved the time by 86400 s. Asking for more than 3600 leaves a wide margin for the
    // moments between the commands.
    EXPECT_LT(std::stoll(after), std::stoll(before) - 3600);
    std::lock_guard lock(seen_mutex);
    EXPECT_EQ(seen.front(), "cat /sdcard/data.bin");
}

// Checks that the cap holds in both directions. Times come from steady_clock, so a change of the
// system clock cannot spoil them.
TEST(AdbSim, ThroughputCapSlowsTransfers) {
    Rig rig;
    Device& d = rig.sim.add_device(DeviceKind::orvane, "ORV0001", rig.a_dir.path());
    write_stamped_file(rig.a_dir / "one.bin", 1 << 20);
    d.set_throughput(4 << 20);
    TempDir local;
    auto start = std::chrono::steady_clock::now();
    auto r = run_adb({"-d", "pull", "/sdcard/one.bin", (local / "one.bin").string()});
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    // 1 MiB at 4 MiB/s cannot take less than a quarter second (minus the first piece).
    EXPECT_GE(elapsed, 200ms);
    EXPECT_TRUE(files_equal(rig.a_dir / "one.bin", local / "one.bin"));
    start = std::chrono::steady_clock::now();
    r = run_adb({"-d", "push", (local / "one.bin").string(), "/sdcard/back.bin"});
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    // The same megabyte goes back under the same cap, so the same lower limit applies to the push.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
}

// Leaves shell_v2 out of the device's features, so the client uses the plain shell, which has one
// output stream and no exit packet.
TEST(AdbSim, DeviceWithoutShellV2LosesExitStatusLikeOldAdbd) {
    Rig rig;
    rig.sim.add_device(DeviceKind::orvane, "ORV0001", rig.a_dir.path(), {.features = "stat_v2,ls_v2"});
    auto r = run_adb({"-d", "shell", "echo out; echo err >&2; exit 3"});
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    // Both lines arrive on standard output, in the order they were written, because nothing marks
    // which stream they came from. The status 3 is lost for the same reason and becomes 0 above.
    EXPECT_EQ(r.out, "out\nerr\n");
    auto features = run_adb({"-d", "features"}).out;
    // The client prints one feature on each line, so the newline after stat_v2 shows a whole
    // entry.
    EXPECT_NE(features.find("stat_v2\n"), std::string::npos) << features;
    EXPECT_EQ(features.find("shell_v2"), std::string::npos) << features;
}

// The client's own server commands must neither replace the simulator nor stop it, since later
// commands in a test rely on the same devices.
TEST(AdbSim, StartServerAndKillServerLeaveTheSimulatorServing) {
    Rig rig;
    rig.sim.add_device(DeviceKind::orvane, "ORV0001", rig.a_dir.path());
    auto r = run_adb({"start-server"});
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    // Silence means that the client found a server it accepts. With another version number it
    // would have tried to start its own and said so.
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(run_adb({"kill-server"}).exit_code, 0);
    // The server answers host:kill with OKAY and goes on listening, so the device is still there
    // under its serial.
    EXPECT_EQ(run_adb({"-d", "get-serialno"}).out, "ORV0001\n");
    // A USB device is already online, so the wait is over at its first look and needs no topology
    // change.
    r = run_adb({"-d", "wait-for-usb-device"}, 10s);
    EXPECT_EQ(r.exit_code, 0) << describe(r);
}
