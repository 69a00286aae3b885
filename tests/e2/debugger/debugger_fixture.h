#pragma once

// A simulated E2 behind the real adb client for the diagnostics tool, run in this process or
// as the built executable. Each test gives the tool a temporary folder of its own (TMPDIR), so
// its PC folders and the window lock it looks for are this test's alone.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "adb/adb.h"
#include "adb_sim.h"
#include "base/crypto.h"
#include "e2/debugger.h"
#include "e2/e2.h"
#include "fixtures.h"
#include "session/workspace.h"
#include "test_support.h"

extern char** environ;

namespace kestrova::e2::debugger::testing {

namespace fs = std::filesystem;
namespace sim = kestrova::sim;
using namespace std::chrono_literals;

inline const std::string PROGRAM = KESTROVA_EXECUTABLE;
inline const std::string SERIAL = "E2SIM0001";
inline const char* CONNECT_FAILED =
    "端末の電源を入れ、データ通信に対応したUSB-Cケーブルで1台だけつないでください。\n"
    "つなぎ直したら、もう一度「接続」を押してください。";

// With KESTROVA_SIM_SHELL_V2=0 (a second registration of the tests) the devices' adbd loses exit
// statuses: a refused command then shows as the operation's own message instead of the bridge's.
inline std::string refused(const std::string& own) {
    const char* value = std::getenv("KESTROVA_SIM_SHELL_V2");
    return value && std::string(value) == "0" ? own
                                              : "端末と通信できません。USBケーブルをつなぎ直し、もう一度「接続」を押してください。";
}

struct ToolRun {
    test::ChildExit exit;
    std::string output;  // standard output
    std::string errors;
    std::chrono::steady_clock::duration took{};
    Json report() const { return json_text::parse(output); }
};

// Every entry below a folder, hidden ones included: "d" for a folder, size and SHA-256 for a
// file, the target for a link.
inline std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string path = fs::relative(entry.path(), root).generic_string();
        if (entry.is_symlink()) entries[path] = "link " + fs::read_symlink(entry.path()).string();
        else if (entry.is_directory()) entries[path] = "d";
        else entries[path] = std::to_string(entry.file_size()) + " " + checksum(entry.path());
    }
    return entries;
}

// The check of that name in a report, or null.
inline Json check_of(const Json& report, const std::string& name) {
    for (const auto& check : report["checks"])
        if (check["name"] == name) return check;
    return nullptr;
}

inline std::vector<std::string> check_names(const Json& report) {
    std::vector<std::string> names;
    for (const auto& check : report["checks"]) names.push_back(check["name"]);
    return names;
}

class DebuggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        device = &simulator.add_device(sim::DeviceKind::e2, SERIAL, storage.path());
        sd = storage.path() / "sd";
    }

    std::unique_ptr<Adb> connect_bridge() {
        auto bridge = std::make_unique<Adb>(find_adb(fs::path(sim::ADB_PROGRAM)));
        bridge->connect();
        return bridge;
    }

    // The built program as `--e2-debug ARGS...`, with this test's temporary folder and home.
    ToolRun run_tool(std::vector<std::string> args, std::vector<std::string> extra_environment = {}) {
        test::ChildProcess child(command(std::move(args)), options(std::move(extra_environment)));
        const auto started = std::chrono::steady_clock::now();
        ToolRun run;
        run.exit = child.finish(5min);
        run.took = std::chrono::steady_clock::now() - started;
        run.output = child.output();
        run.errors = child.errors();
        return run;
    }

    std::vector<std::string> command(std::vector<std::string> args) const {
        std::vector<std::string> argv{PROGRAM, "--e2-debug", "--adb", sim::ADB_PROGRAM};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }

    test::ChildOptions options(std::vector<std::string> extra_environment = {}) const {
        test::ChildOptions options;
        std::vector<std::string> environment;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            if (!entry.starts_with("TMPDIR=") && !entry.starts_with("HOME=")) environment.push_back(entry);
        }
        environment.push_back("TMPDIR=" + tool_tmp.path().string());
        environment.push_back("HOME=" + home.path().string());
        environment.insert(environment.end(), extra_environment.begin(), extra_environment.end());
        options.environment = environment;
        options.separate_errors = true;
        return options;
    }

    // The window's workspace root as the tool run by run_tool finds it.
    fs::path window_root() const { return workspace_root_in(fs::canonical(tool_tmp.path())); }

    // Names of the tool's PC folders left in its temporary folder.
    std::vector<std::string> left_on_pc() const {
        std::vector<std::string> left;
        for (const auto& name : test::names_in(tool_tmp.path()))
            if (name.starts_with("kestrova-e2-")) left.push_back(name);
        return left;
    }

    fs::path write(sim::E2Recording recording = {}) { return sim::write_e2_recording(sd, recording); }

    std::vector<std::string> shell_commands() const {
        std::vector<std::string> texts;
        for (const auto& c : device->commands())
            if (c.kind == sim::CommandKind::shell) texts.push_back(c.text);
        return texts;
    }

    sim::Simulator simulator;
    test::TempDir storage, pc, tool_tmp, home;
    sim::Device* device = nullptr;
    fs::path sd;
};

}  // namespace kestrova::e2::debugger::testing
