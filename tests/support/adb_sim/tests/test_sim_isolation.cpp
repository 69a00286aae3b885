// Isolation of simulator tests, and adb-sim as a child process driven through its
// control channel.

#include <sys/socket.h>
#include <sys/stat.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <thread>

#include "control.h"
#include "sim_test_util.h"

using namespace kestrova::sim;
using namespace kestrova::sim::testing;
using kestrova::test::TempDir;
using kestrova::test::read_file;
using kestrova::test::run_process;
using namespace std::chrono_literals;

namespace {

// The inode behind /proc/PID/ns/net identifies a network namespace: processes that share the
// namespace see the same number. A failed stat gives 0, which callers must rule out before
// comparing.
ino_t namespace_of(const std::string& process) {
    struct stat st {};
    if (::stat(("/proc/" + process + "/ns/net").c_str(), &st) != 0) return 0;
    return st.st_ino;
}

}  // namespace

TEST(SimIsolation, EachTestProcessHasANetworkOfItsOwn) {
    EXPECT_TRUE(in_private_network());
    ino_t mine = namespace_of("self");
    // Must hold before the comparisons below: with 0 on one side, "different" would only mean that
    // the lookup failed.
    ASSERT_NE(mine, 0u);
    EXPECT_NE(mine, namespace_of("1"));
    // Idempotent: entering again keeps the same namespace.
    enter_private_network();
    EXPECT_EQ(namespace_of("self"), mine);
    // Nothing of the PC answers here, so the client can reach no real server.
    auto r = run_adb({"devices"});
    EXPECT_EQ(r.exit_code, 1) << describe(r);
    EXPECT_NE(r.err.find("cannot connect to daemon"), std::string::npos) << describe(r);
}

TEST(SimIsolation, RefusesToStartWhereAServerAlreadyAnswers) {
    // Plays the part of a foreign adb server by occupying the port. This works only because the
    // process has a private network, where no real server can hold that port already.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(ADB_PORT);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Nothing ever calls accept. The kernel completes handshakes for a listening socket by itself,
    // so a client's connect succeeds all the same.
    ASSERT_EQ(::listen(fd, 4), 0);
    try {
        Simulator sim;
        // Reached only if the constructor returned. An exception that is not a runtime_error
        // passes the handler below and fails the test in its own way.
        ADD_FAILURE() << "the simulator started beside another server";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("127.0.0.1:5037 already answers"), std::string::npos) << e.what();
    }
    ::close(fd);
    // Once the port is free it starts.
    Simulator sim;
    // The reply is a four-digit hexadecimal length followed by the payload: 0004, then 0029, which
    // is server version 41.
    EXPECT_EQ(host_request("host:version").rest, "00040029");
}

// The steps build on each other and cannot be reordered freely. Transport ids count up with every
// attachment: ORV0001 starts as 1 and returns as 2, the E2 becomes 3 and the GNU device 4, and
// later commands address devices by these numbers.
TEST(SimIsolation, AdbSimChildIsDrivenThroughItsControlChannel) {
    TempDir dir, phone, e2;
    fs::path socket = dir / "control.sock";
    kestrova::test::ChildProcess sim({ADB_SIM, "--control", socket.string(), "--device",
                                      "orvane:ORV0001:" + phone.path().string(), "--package", "io.kestrova.orvane.debug"},
                                     {.separate_errors = true});
    // No client may run before this line appears. The device line checked next must be printed
    // ahead of it, since that check looks only at output already collected.
    ASSERT_TRUE(sim.wait_for_output("listening on 127.0.0.1:5037", 10s)) << sim.output();
    EXPECT_NE(sim.output().find("orvane ORV0001 transport_id 1"), std::string::npos) << sim.output();

    EXPECT_EQ(run_adb({"-d", "get-serialno"}).out, "ORV0001\n");
    EXPECT_EQ(run_adb({"-d", "shell", "pm list packages io.kestrova"}).out, "package:io.kestrova.orvane.debug\n");

    // The anchored pattern hits the exact command "exit 0" and nothing longer, so the 5 seen below
    // can come only from this fault.
    auto reply = control_request(socket, {{"op", "fault"}, {"serial", "ORV0001"}, {"kind", "shell"},
                                          {"pattern", "^exit 0$"}, {"exit_status", 5}});
    EXPECT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_EQ(run_adb({"-d", "shell", "exit 0"}).exit_code, 5);

    // The command-line form, as a shell script would use it.
    auto detached = run_process({ADB_SIM, "ctl", socket.string(), "detach", "serial=ORV0001"});
    EXPECT_EQ(detached.exit_code, 0) << detached.output;
    // Detaching hides the device but does not forget it: the attach that follows needs only the
    // serial, no kind or storage.
    EXPECT_EQ(run_adb({"-d", "get-serialno"}).err, "error: no devices found\n");
    reply = control_request(socket, {{"op", "attach"}, {"serial", "ORV0001"}});
    EXPECT_EQ(reply["transport_id"], 2) << reply.dump();

    reply = control_request(socket, {{"op", "add"}, {"kind", "e2"}, {"serial", "E2SIM0001"}, {"storage", e2.path().string()}});
    EXPECT_EQ(reply["transport_id"], 3) << reply.dump();
    EXPECT_EQ(control_request(socket, {{"op", "set_clock"}, {"serial", "E2SIM0001"}, {"epoch", 1706691900}})["ok"], true);
    // Only the day is compared. The epoch set above is 09:05 UTC, so the seconds that pass during
    // the test cannot change the answer.
    EXPECT_EQ(run_adb({"-t", "3", "shell", "date -u +%F"}).out, "2024-01-31\n");
    reply = control_request(socket, {{"op", "commands"}, {"serial", "E2SIM0001"}});
    // Exactly one, because the date command is the first shell command sent to this device and
    // control requests such as set_clock are not logged. Any command added above would change the
    // count.
    ASSERT_EQ(reply["commands"].size(), 1u) << reply.dump();
    EXPECT_EQ(reply["commands"][0]["text"], "date -u +%F");
    EXPECT_EQ(reply["commands"][0]["exit_status"], 0);

    // The device faults, as the demo switches them.
    auto e2_request = [&](kestrova::Json request) {
        // The request is taken by value, so adding the serial leaves the caller's object alone.
        request["serial"] = "E2SIM0001";
        auto answer = control_request(socket, request);
        EXPECT_EQ(answer["ok"], true) << answer.dump();
    };
    e2_request({{"op", "set_rtc"}, {"present", false}});
    e2_request({{"op", "set_dmesg_permitted"}, {"permitted", false}});
    e2_request({{"op", "set_sync_delay"}, {"ms", 1}});
    // Each failing command is turned into a word on standard output, so one call checks three
    // switches. The delayed sync must still succeed, only later.
    auto r = run_adb({"-t", "3", "shell", "hwclock -w -u || echo no-rtc; dmesg || echo no-dmesg; sync && echo synced"});
    EXPECT_EQ(r.out, "no-rtc\nno-dmesg\nsynced\n") << describe(r);
    e2_request({{"op", "set_shell_v2"}, {"enabled", false}});
    // Without the shell v2 protocol adb has no way to carry an exit status, so the client reports
    // 0 even for "exit 7". Switching it back on below restores the 7.
    EXPECT_EQ(run_adb({"-t", "3", "shell", "exit 7"}).exit_code, 0);
    e2_request({{"op", "set_shell_v2"}, {"enabled", true}});
    EXPECT_EQ(run_adb({"-t", "3", "shell", "exit 7"}).exit_code, 7);
    reply = control_request(socket, {{"op", "add"}, {"kind", "orvane"}, {"serial", "GNU0001"}, {"storage", (dir / "gnu").string()},
                                     {"tools", "gnu"}});
    EXPECT_EQ(reply["transport_id"], 4) << reply.dump();
    EXPECT_EQ(run_adb({"-t", "4", "shell", "command -v stat"}).out, "/usr/bin/stat\n");
    reply = control_request(socket, {{"op", "add"}, {"kind", "orvane"}, {"serial", "BAD0001"}, {"storage", (dir / "bad").string()},
                                     {"tools", "coreutils"}});
    // An unknown tools name is refused, and the device must not be half added: the list that
    // follows holds ORV0001, E2SIM0001 and GNU0001 only.
    EXPECT_EQ(reply["ok"], false) << reply.dump();

    reply = control_request(socket, {{"op", "list"}});
    EXPECT_EQ(reply["devices"].size(), 3u) << reply.dump();
    reply = control_request(socket, {{"op", "detach"}, {"serial", "NOPE"}});
    EXPECT_EQ(reply["ok"], false);
    EXPECT_NE(reply["error"].get<std::string>().find("NOPE"), std::string::npos);

    // The answer to quit has to arrive before the process ends; after that it must exit with 0 and
    // remove its socket file.
    EXPECT_EQ(control_request(socket, {{"op", "quit"}})["ok"], true);
    const auto ended = sim.wait(10s);
    ASSERT_TRUE(ended) << "still running";
    EXPECT_EQ(ended->exit_code, 0);
    EXPECT_FALSE(fs::exists(socket));
}

TEST(SimIsolation, UnprivilegedUserGetsTheSameSandboxInANamespaceOfItsOwn) {
    // setpriv can switch to another user only when started as root.
    if (::geteuid() != 0) GTEST_SKIP() << "this whole test binary already runs unprivileged";
    TempDir home, storage;
    // The folders belong to root, so they are opened to all users; otherwise user 65534 could
    // write neither its home nor the storage.
    for (const auto& p : {home.path(), storage.path()}) fs::permissions(p, fs::perms::all);
    auto r = run_process({"env", "HOME=" + home.path().string(), "setpriv", "--reuid=65534", "--regid=65534",
                          "--clear-groups", ADB_SIM, "--private-network", "--device",
                          "orvane:NOBODY01:" + storage.path().string(), "--", "/usr/bin/adb", "-H", "127.0.0.1",
                          "shell", "echo written > /sdcard/f && cat /sdcard/f; touch /usr/x 2>/dev/null || exit 4"});
    // The 4 proves two things at once: touch could not write under /usr, and the shell's status
    // came through adb and adb-sim unchanged.
    EXPECT_EQ(r.exit_code, 4) << r.output;
    EXPECT_NE(r.output.find("written\n"), std::string::npos) << r.output;
    EXPECT_EQ(read_file(storage / "f"), "written\n");
    struct stat st {};
    ASSERT_EQ(::stat((storage / "f").c_str(), &st), 0);
    // Seen from outside the namespace, the file belongs to the unprivileged user itself, not to
    // root or a mapped id.
    EXPECT_EQ(st.st_uid, 65534u);
}
