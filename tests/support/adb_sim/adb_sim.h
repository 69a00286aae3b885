#pragma once

// Device simulator for tests: a fake ADB server on 127.0.0.1:5037 that the unmodified
// adb client (Debian 29.0.6) and the program's own host-protocol request talk to, with
// simulated recording-app (orvane) and E2 devices behind it.
//
// Each device has a serial, a transport id, a kind and a storage directory on the PC.
// Shell commands run in /bin/sh inside a bubblewrap sandbox: the storage directory is
// bound at /sdcard (orvane) or /customer (E2) and is the only writable place, /usr is
// read-only, there is no network, and stand-ins for device-only commands (pm, date,
// hwclock, mount, dmesg, pidof, sync) come first on PATH. Sync pull/push stream the
// files in 64 KiB pieces.
//
// Tool flavours (ShellTools), so a command that only GNU accepts fails as on a device:
//   toybox   recording-app default: /bin/sh is mksh and toybox's applets come first on
//            PATH, as on Android; commands toybox lacks (tr, awk, dd, expr, ...) still
//            come from the PC's /usr/bin.
//   busybox  E2 default: /bin/sh is busybox sh. Debian's busybox-static runs its own
//            applets before anything on PATH, so the stand-ins are shell functions that a
//            login profile defines (the shell runs with -l).
//   gnu      the PC's coreutils under dash, as the first simulator had.
// Set per device with DeviceOptions::tools, or for every device without one with the
// environment variable KESTROVA_SIM_TOOLS=toybox|busybox|gnu. The stand-ins answer in
// the flavour's words: the E2's `date -s` parses with busybox's own date, so it accepts
// exactly what busybox accepts.
//
// Usage in a test (link kestrova_adb_sim; see kestrova_sim_test in tests/CMakeLists.txt):
//
//   kestrova::sim::Simulator sim;   // enters a private network namespace, then listens
//   kestrova::test::TempDir storage;
//   auto& phone = sim.add_device(kestrova::sim::DeviceKind::orvane, "ORV0001", storage.path());
//   phone.set_packages({"io.kestrova.orvane"});
//   auto r = kestrova::sim::run_adb({"-d", "shell", "pm list packages io.kestrova.orvane"});
//   // r.exit_code == 0, r.out == "package:io.kestrova.orvane\n"
//
//   phone.add_fault({.kind = CommandKind::pull, .pattern = "rgb\\.mp4$",
//                    .action = FaultAction::cut, .after_bytes = 4096});
//   phone.set_before_command([&](const DeviceCommand& c) { if (c.text == "...") touch(...); });
//   phone.detach(); phone.attach();  // attach gives a new transport id
//
// Device faults a test switches on and off at any time (Device members; control channel
// ops in control.h):
//   set_rtc(false)            no real-time clock: `hwclock` fails with exit 1, as busybox
//                             says "hwclock: can't open '/dev/misc/rtc': No such file or
//                             directory"; no write is counted
//   set_dmesg_permitted(false) `dmesg` fails with exit 1 ("dmesg: klogctl: Operation not
//                             permitted" in toybox and busybox)
//   set_sync_delay(2500ms)    every `sync` takes that long, like a slow card
//   set_shell_v2(false)       the device no longer offers shell_v2: the client falls back
//                             to the legacy shell (stdout and stderr merged, no exit status),
//                             so the 29.0.6 client exits 0 whatever the command did;
//                             KESTROVA_SIM_SHELL_V2=0 makes that the default of every device
//                             added without DeviceOptions::features (a whole run that way)
// and one chosen when the device is added:
//   DeviceOptions{.vfat_card = true}  E2: the card (storage/sd, /customer/sd) behaves like
//                             vfat: no links, FIFOs or sockets can be made (EPERM), names
//                             compare without regard to ASCII case and keep their case, FAT's
//                             forbidden characters are refused. A FUSE file system of the
//                             simulator stores the files in storage/sd itself; it needs root
//                             and the private namespaces (as tests have).
//
// Isolation: every process that runs a Simulator lives in a network namespace of its own,
// so ctest -j runs tests in parallel and nothing reaches an ADB server of the host.
// Simulator() calls enter_private_network() itself; tests whose processes start threads
// before the first Simulator should link kestrova_adb_sim_main (a gtest main that enters
// the namespace first) or call enter_private_network() at the top of main. If
// 127.0.0.1:5037 already answers, Simulator() throws instead of sharing it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::sim {

namespace fs = std::filesystem;

inline constexpr std::uint16_t ADB_PORT = 5037;
// The client's only path to the simulator: a fixed address and port, so it never forks a server.
inline constexpr const char* ADB_PROGRAM = "/usr/bin/adb";

enum class DeviceKind { orvane, e2 };
enum class ShellTools { toybox, busybox, gnu };
enum class DeviceState { device, offline, unauthorized };

// What a device was asked to do. Sync requests carry the device path as their text.
enum class CommandKind { any, shell, pull, push, stat, list };

struct DeviceCommand {
    CommandKind kind = CommandKind::shell;
    std::string text;                // shell: the command line; sync: the device path
    std::uint64_t transport_id = 0;  // the transport it arrived on
    std::string serial;
    std::optional<int> exit_status;  // shell only, filled in the command log once it ended
};

enum class FaultAction {
    fail,        // shell: exit with exit_status (and message on stderr) without running;
                 // pull/push: sync FAIL with message
    hang,        // never answer until release_hangs(), detach() or the simulator stops
    disconnect,  // close the connection before answering; note that the 29.0.6 client then
                 // ends a shell with exit status 0 (no exit packet came), as after a real unplug
    cut,         // pull/push: close the connection after after_bytes bytes of file data
                 // (a cut push leaves no file, as adbd removes it); shell: after after_bytes
                 // bytes of output, again without an exit packet
};

// Applies to the next `count` commands of `kind` whose text matches `pattern`
// (ECMAScript regex, searched anywhere; empty matches every command). CommandKind::any
// means shell, pull or push; faults on the stat and list requests of sync are asked for
// by their own kind (fail then answers EIO for a stat and an empty list).
struct Fault {
    CommandKind kind = CommandKind::any;
    std::string pattern;
    FaultAction action = FaultAction::fail;
    int exit_status = 1;
    std::string message = "simulated failure";
    std::uint64_t after_bytes = 0;
    bool detach = false;  // also detach the device at that moment, like a pulled cable
    int count = 1;
};

// Runs on the server's connection thread, so the client waits for it. A before-hook runs
// for every command, the stat and list requests of sync included (a pull is a stat, then
// the pull), before the command touches storage. An after-hook runs for shell, pull and
// push when the command has finished but before its final answer (exit packet, DONE,
// OKAY) is sent. Hooks may change files in storage and call the Device's members.
using CommandHook = std::function<void(const DeviceCommand&)>;
// Runs on the server's connection thread before a host query of the device ("get-serialno",
// "get-state", "get-devpath", "get-product", "features") is answered, so the client waits for
// it: a slow or stuck answer of a busy device.
using QueryHook = std::function<void(const std::string& query)>;

struct DeviceOptions {
    bool usb = true;                // false: an emulator-like local transport (adb -e)
    std::string product, model, device;  // for devices -l; defaults follow the kind
    // Features reported to the client. Default: shell_v2,stat_v2,ls_v2,fixed_push_mkdir.
    // Leave out shell_v2 to model an old adbd that loses exit statuses.
    std::optional<std::string> features;
    // orvane: creates the storage directory; e2: also sd/, the probe file
    // sample_code/bin/sxr/prog_sxrservice and version. false leaves storage as it is.
    bool prepare_storage = true;
    std::vector<std::string> packages;  // orvane: installed packages (pm list packages)
    // The shell and tools of the device; default: toybox (orvane), busybox (E2), or
    // KESTROVA_SIM_TOOLS when set.
    std::optional<ShellTools> tools;
    // E2: the card behaves like vfat (see the top of this file).
    bool vfat_card = false;
};

namespace detail {
struct DeviceImpl;
struct Server;
}  // namespace detail

// A simulated device. Owned by its Simulator; the reference stays valid until
// remove_device() or the simulator's destruction. All members are thread-safe.
class Device {
public:
    DeviceKind kind() const;
    ShellTools tools() const;
    std::string serial() const;
    // The current transport id; 0 while detached.
    std::uint64_t transport_id() const;
    bool attached() const;
    const fs::path& storage() const;

    // Attaching a detached device gives it a new transport id. Detaching closes every open
    // connection of the device (running shell commands are killed, transfers cut).
    void attach();
    void detach();
    void set_serial(std::string serial);
    void set_state(DeviceState state);

    // Recording-app device: the installed packages that `pm list packages FILTER` answers from.
    void set_packages(std::vector<std::string> packages);

    void set_before_command(CommandHook hook);
    void set_after_command(CommandHook hook);
    void set_before_query(QueryHook hook);
    void add_fault(Fault fault);
    void clear_faults();
    // Faults not yet used up.
    std::size_t pending_faults() const;
    // Lets every hanging command go on (it then runs normally).
    void release_hangs();

    // Caps pull and push data of this device; 0 means no cap.
    void set_throughput(std::uint64_t bytes_per_second);

    // Every device command in arrival order (host queries such as get-serialno excluded).
    std::vector<DeviceCommand> commands() const;
    void clear_commands();

    // E2: the simulated clock that `date` reads and `date -s` sets (never the host's).
    void set_clock(std::chrono::system_clock::time_point now);
    std::chrono::system_clock::time_point clock() const;
    // Number of `hwclock -w` calls so far.
    int hwclock_writes() const;
    // E2: what `mount` prints (default: /customer/sd as vfat rw), what `dmesg` prints
    // (default: nothing), /tmp/e2-previous-shutdown.txt (absent: no such file),
    // /sys/class/extcon/extcon0/state and the process table `pidof` answers from
    // (name to space-separated pids).
    void set_mount(std::string text);
    void set_dmesg(std::string text);
    void set_previous_shutdown(std::optional<std::string> text);
    void set_usb_state(std::string text);
    void set_processes(std::map<std::string, std::string> pids);

    // Device faults (see the top of this file); all off when a device is added.
    void set_rtc(bool present);
    void set_dmesg_permitted(bool permitted);
    void set_sync_delay(std::chrono::milliseconds delay);
    void set_shell_v2(bool enabled);

    explicit Device(std::shared_ptr<detail::DeviceImpl> impl) : impl_(std::move(impl)) {}
    detail::DeviceImpl& impl() const { return *impl_; }

private:
    std::shared_ptr<detail::DeviceImpl> impl_;
};

struct SimulatorOptions {
    std::uint16_t port = ADB_PORT;
    // Enter a private network namespace before listening. The demo (adb-sim) turns it off
    // to serve the PC's own 127.0.0.1:5037.
    bool private_network = true;
};

class Simulator {
public:
    explicit Simulator(SimulatorOptions options = {});
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Adds and attaches a device (it gets the next transport id).
    Device& add_device(DeviceKind kind, std::string serial, const fs::path& storage, DeviceOptions options = {});
    void remove_device(Device& device);
    // The device with this serial, attached or not; nullptr when none.
    Device* find(std::string_view serial);
    std::vector<Device*> devices();

    std::uint16_t port() const;

    // Serves the control channel (see control.h) on a Unix socket until the simulator
    // stops. Used by tests that run adb-sim as a child process; `on_quit` runs for "quit".
    void serve_control(const fs::path& socket_path, std::function<void()> on_quit = {});

private:
    std::unique_ptr<detail::Server> impl_;
};

// Moves this process into a network namespace of its own (with a user namespace when not
// root) and brings its loopback interface up. Idempotent. Throws std::runtime_error with
// a clear message when it cannot (for example a non-root process that already has threads).
void enter_private_network();
// For a test's main: enters the private network unless gtest was only asked to list the tests;
// false, with the reason on standard error, when it cannot.
bool enter_private_network_for_tests(int argc, char** argv);
bool in_private_network();
// Enters the private network, then moves the calling thread (and the threads and processes it
// starts afterwards) into a mount namespace of its own whose mounts never reach the PC's, so a
// test can mount small volumes (a tmpfs that fills up). Call it before the test starts
// threads of its own (a SetUpTestSuite); throws std::runtime_error when it cannot.
void enter_private_mounts();

struct AdbResult {
    int exit_code = -1;  // -1 when killed by a signal
    int signal = 0;
    bool timed_out = false;
    std::string out;
    std::string err;
};

// Runs the real adb client as `adb -H 127.0.0.1 -P PORT ARGS...` with the ADB variables
// removed from its environment, no standard input unless `input` is given, and standard
// output and standard error captured apart. A client still running at the time-out is killed.
AdbResult run_adb(const std::vector<std::string>& args,
                  std::chrono::milliseconds timeout = std::chrono::seconds(60), std::string_view input = {},
                  std::uint16_t port = ADB_PORT);

// One raw host request on a fresh TCP connection to 127.0.0.1:PORT (for example
// "host:tport:usb"). Returns the 4-byte status and what follows it up to the server's close.
struct HostReply {
    std::string status;  // "OKAY", "FAIL", or empty when the connection failed
    std::string rest;
};
HostReply host_request(std::string_view request, std::uint16_t port = ADB_PORT);

}  // namespace kestrova::sim
