// adb-sim: the device simulator as a program, for the demo and for tests that run it as a
// child process.
//
//   adb-sim --device orvane:ORV0001:/tmp/phone --device e2:E2SIM0001:/tmp/e2
//   adb-sim --make-orvane-recordings /tmp/phone 3 --make-e2-recordings /tmp/e2 2 --device ...
//   adb-sim --private-network --device orvane:ORV0001:/tmp/phone -- adb -H 127.0.0.1 shell ls /sdcard
//   adb-sim --control /tmp/sim.sock --device ...      then: adb-sim ctl /tmp/sim.sock detach serial=ORV0001

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include "adb_sim.h"
#include "control.h"
#include "fixtures.h"

namespace fs = std::filesystem;
using namespace kestrova::sim;

namespace {

// One parsed --device argument. main parses the whole command line first, then either sends a
// single ctl request or writes the asked-for recordings, starts the simulator, adds one device for
// each of these, and runs the command after -- or waits for a stop signal or quit.
struct DeviceArgument {
    DeviceKind kind;
    std::string serial;
    fs::path storage;
};

// Splits at the first two colons only, so a serial cannot contain a colon but the directory can:
// e2:E2SIM0001:/tmp/a:b gives the storage /tmp/a:b. Bad text throws CLI::ValidationError, which
// main turns into a usage message and exit status 2.
DeviceArgument parse_device(const std::string& text) {
    auto first = text.find(':');
    auto second = first == std::string::npos ? std::string::npos : text.find(':', first + 1);
    if (second == std::string::npos) throw CLI::ValidationError("--device", "expected KIND:SERIAL:DIR, got " + text);
    std::string kind = text.substr(0, first);
    DeviceArgument device;
    if (kind == "orvane") device.kind = DeviceKind::orvane;
    else if (kind == "e2") device.kind = DeviceKind::e2;
    else throw CLI::ValidationError("--device", "KIND must be orvane or e2, got " + kind);
    // For orvane:ORV0001:/tmp/phone the colons are at 6 and 14, so the serial starts at 7 and is
    // 14 - 6 - 1 = 7 characters long.
    device.serial = text.substr(first + 1, second - first - 1);
    device.storage = text.substr(second + 1);
    if (device.serial.empty() || device.storage.empty())
        throw CLI::ValidationError("--device", "expected KIND:SERIAL:DIR, got " + text);
    return device;
}

// Builds one JSON object from op and the pairs, sends it and prints the reply. Exit status 2 means
// a malformed pair (nothing is sent then), 1 a reply that is not ok, 0 success.
int control_command(const std::string& socket, const std::string& op, const std::vector<std::string>& pairs) {
    kestrova::Json request = {{"op", op}};
    for (const auto& pair : pairs) {
        // Only the first equals sign separates, so a value may contain more of them.
        auto equals = pair.find('=');
        if (equals == std::string::npos) {
            std::cerr << "adb-sim ctl: expected KEY=VALUE, got " << pair << "\n";
            return 2;
        }
        std::string key = pair.substr(0, equals), value = pair.substr(equals + 1);
        try {
            // Values are tried as JSON first, so count=3 becomes a number and detach=true a
            // boolean. serial=ORV0001 is not JSON and stays a string. A string that looks like a
            // number must be given with its own JSON quotes.
            request[key] = kestrova::Json::parse(value);
        } catch (const std::exception&) {
            request[key] = value;
        }
    }
    kestrova::Json reply = control_request(socket, request);
    std::cout << reply.dump() << std::endl;
    return reply.value("ok", false) ? 0 : 1;
}

// Runs the command as a child while the simulator's threads go on serving it, and returns a status
// as a shell would: the child's own, 127 when it cannot be started, or 128 plus the signal number
// (SIGTERM, 15, gives 143).
int run_command(const std::vector<std::string>& command) {
    pid_t pid = ::fork();
    if (pid < 0) return 127;
    if (pid == 0) {
        // An ignored SIGPIPE and the blocked signals set in main would survive exec. Without this
        // reset the command could not be stopped with Ctrl-C or SIGTERM in the usual way.
        std::signal(SIGPIPE, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // The pointers refer to the strings in command, which outlive the exec call; execvp needs
        // the null entry at the end.
        std::vector<char*> argv;
        for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        std::fprintf(stderr, "adb-sim: cannot run %s: %s\n", argv[0], std::strerror(errno));
        ::_exit(127);
    }
    int status = 0;
    // A signal handler may interrupt the wait, which is then simply repeated; the status is valid
    // only once waitpid has returned the child.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Device simulator: a fake ADB server on 127.0.0.1 with simulated recording-app and E2 devices."};
    // Zero subcommands means running the simulator itself; ctl is the only alternative.
    app.require_subcommand(0, 1);

    std::vector<std::string> device_texts;
    std::vector<std::string> packages;
    std::string control;
    std::uint16_t port = ADB_PORT;
    bool private_network = false;
    std::vector<std::string> make_orvane, make_e2;
    std::string orvane_start = "2026-09-10T18:58:32.079Z";
    std::string e2_start = "20260910_185832";
    std::vector<std::string> command;
    std::string tools;

    app.add_option("--device", device_texts, "Attach a device: orvane:SERIAL:DIR or e2:SERIAL:DIR (repeatable)");
    app.add_option("--package", packages, "Installed package of every recording-app device (default io.kestrova.orvane)");
    // The IsMember check below admits just these three names, so the later at() always finds its
    // key.
    const std::map<std::string, ShellTools> tool_names = {
        {"toybox", ShellTools::toybox}, {"busybox", ShellTools::busybox}, {"gnu", ShellTools::gnu}};
    app.add_option("--tools", tools,
                   "Shell tools of every device: toybox, busybox or gnu (default: toybox for recording-app "
                   "devices, busybox for E2)")
        ->check(CLI::IsMember({"toybox", "busybox", "gnu"}));
    bool vfat_card = false;
    app.add_flag("--vfat-card", vfat_card,
                 "E2 devices get a vfat-like card (no links, names without case); needs root and --private-network");
    app.add_option("--control", control, "Serve the JSON-lines control channel on this Unix socket");
    app.add_option("--port", port, "Port on 127.0.0.1 (default 5037)");
    app.add_flag("--private-network", private_network,
                 "Run in a network namespace of its own (with the command after --)");
    // Exactly two values are required, so the vector is either empty or holds DIR and N; the code
    // below relies on that when it reads both after checking only for empty.
    app.add_option("--make-orvane-recordings", make_orvane, "Write N recording-app recordings into a storage DIR")
        ->expected(2)
        ->type_name("DIR N");
    app.add_option("--make-e2-recordings", make_e2, "Write N E2 recordings into a storage DIR")
        ->expected(2)
        ->type_name("DIR N");
    app.add_option("--orvane-start", orvane_start, "created_at of the first generated recording-app recording");
    app.add_option("--e2-start", e2_start, "Name (YYYYMMDD_HHMMSS) of the first generated E2 recording");
    app.footer("After --, a command to run against the simulator; adb-sim stops when it ends and returns its status.");

    auto* ctl = app.add_subcommand("ctl", "Send one request to a running adb-sim's control channel");
    std::string ctl_socket, ctl_op;
    std::vector<std::string> ctl_pairs;
    ctl->add_option("socket", ctl_socket, "Control socket")->required();
    ctl->add_option("op", ctl_op, "Operation (list, detach, attach, fault, ...)")->required();
    ctl->add_option("pairs", ctl_pairs, "KEY=VALUE arguments");

    // Everything after "--" is the command to run, passed on untouched.
    int own = argc;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--") == 0) {
            own = i;
            break;
        }
    // With "adb-sim --port 5037 -- adb shell", own is 3: the parser sees the first three words and
    // command becomes adb, shell. Without "--", own stays argc and this loop adds nothing.
    for (int i = own + 1; i < argc; ++i) command.emplace_back(argv[i]);
    try {
        app.parse(own, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : 2;  // help is no error; every usage error is 2
    }

    try {
        if (ctl->parsed()) return control_command(ctl_socket, ctl_op, ctl_pairs);

        std::vector<DeviceArgument> arguments;
        // Every device text is checked before anything is written or started, so a bad one leaves
        // no half-done work.
        for (const auto& text : device_texts) arguments.push_back(parse_device(text));
        if (packages.empty()) packages = {"io.kestrova.orvane"};

        if (!make_orvane.empty()) {
            fs::path dir = make_orvane[0];
            int count = std::stoi(make_orvane[1]);
            auto made = write_orvane_recordings(orvane_recordings_dir(dir, packages.front()), count, orvane_start);
            for (const auto& m : made) std::cout << "adb-sim: wrote " << m.string() << "\n";
        }
        if (!make_e2.empty()) {
            fs::path dir = make_e2[0];
            int count = std::stoi(make_e2[1]);
            // The recordings carry the serial of the E2 device that will serve this directory, if
            // one is given. Comparing canonical paths lets /tmp/e2 match /tmp/x/../e2, and the
            // weak form accepts directories that do not exist yet.
            std::string serial = "E2SIM0001";
            for (const auto& s : arguments)
                if (s.kind == DeviceKind::e2 && fs::weakly_canonical(s.storage) == fs::weakly_canonical(dir))
                    serial = s.serial;
            prepare_e2_storage(dir);
            auto made = write_e2_recordings(dir / "sd", count, serial, e2_start);
            for (const auto& m : made) std::cout << "adb-sim: wrote " << m.string() << "\n";
        }
        // A run that only generates recordings ends here, without opening a port.
        if (arguments.empty() && command.empty() && control.empty()) return 0;

        // Must come before the Simulator starts threads, as a non-root process with threads cannot
        // enter the namespace. The Simulator is therefore told not to do it itself.
        if (private_network) enter_private_network();
        // Signals are taken by sigtimedwait below, never by a thread of the server.
        sigset_t stop_signals;
        // New threads inherit the signal mask, so the block has to be in place before the
        // Simulator exists; sigtimedwait also needs the signals blocked to collect them.
        sigemptyset(&stop_signals);
        sigaddset(&stop_signals, SIGINT);
        sigaddset(&stop_signals, SIGTERM);
        sigaddset(&stop_signals, SIGHUP);
        ::pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
        // Writing to a connection the client has closed then fails with EPIPE instead of ending
        // the process.
        std::signal(SIGPIPE, SIG_IGN);

        Simulator simulator({.port = port, .private_network = false});
        for (const auto& s : arguments) {
            DeviceOptions options;
            if (s.kind == DeviceKind::orvane) options.packages = packages;
            if (!tools.empty()) options.tools = tool_names.at(tools);
            options.vfat_card = vfat_card && s.kind == DeviceKind::e2;
            Device& d = simulator.add_device(s.kind, s.serial, s.storage, options);
            std::cout << "adb-sim: " << (s.kind == DeviceKind::orvane ? "orvane" : "e2") << " " << s.serial
                      << " transport_id " << d.transport_id() << " storage " << d.storage().string() << "\n";
        }
        std::atomic<bool> quit{false};
        if (!control.empty()) simulator.serve_control(control, [&] { quit = true; });
        // endl flushes, so a parent process reading through a pipe gets this line at once, and
        // only after all devices are attached and the control socket is served.
        std::cout << "adb-sim: listening on 127.0.0.1:" << simulator.port() << std::endl;

        if (!command.empty()) return run_command(command);
        // Waits in slices of 200 ms: a time-out returns -1 and lets the loop look at quit, which
        // the control channel sets without sending a signal.
        timespec slice{0, 200 * 1000 * 1000};
        while (!quit) {
            int signal = ::sigtimedwait(&stop_signals, nullptr, &slice);
            if (signal > 0) break;
        }
        return 0;
    } catch (const CLI::ValidationError& e) {
        // Reached for errors from parse_device. This handler has to stand before the general one,
        // since ValidationError is also a std::exception and would otherwise end with status 1.
        std::cerr << "adb-sim: " << e.what() << "\n" << app.help();
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "adb-sim: " << e.what() << "\n";
        return 1;
    }
}
