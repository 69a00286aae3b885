#pragma once

// A simulated E2 behind the real adb client, and small helpers shared by the E2 device tests.
//
// With KESTROVA_SIM_SHELL_V2=0 (a second registration of the same tests) the devices' adbd
// speaks no shell protocol v2: the client then reports 0 for every shell command and standard
// error joins the output, so every failure that matters must be visible in the output too.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "adb/adb.h"
#include "adb_sim.h"
#include "base/crypto.h"
#include "e2/e2.h"
#include "fixtures.h"
#include "platform/platform.h"
#include "recording/staging.h"
#include "test_support.h"

namespace kestrova::e2::testing {

namespace fs = std::filesystem;
namespace sim = kestrova::sim;

inline const std::string NAME = "20260910_185832";
inline const std::string SERIAL = "E2SIM0001";
inline const char* COMMUNICATION = "端末と通信できません。USBケーブルをつなぎ直し、もう一度「接続」を押してください。";

inline bool exit_status_unavailable() {
    const char* value = std::getenv("KESTROVA_SIM_SHELL_V2");
    return value && std::string(value) == "0";
}

class E2Test : public ::testing::Test {
protected:
    void SetUp() override {
        device = &simulator.add_device(sim::DeviceKind::e2, SERIAL, storage.path(), options());
        sd = storage.path() / "sd";
        adb = connect();
    }

    // How the device is added; a suite may ask for a vfat-like card.
    virtual sim::DeviceOptions options() const { return {}; }

    std::unique_ptr<Adb> connect() {
        auto bridge = std::make_unique<Adb>(find_adb(fs::path(sim::ADB_PROGRAM)), &cancel);
        bridge->connect();
        return bridge;
    }

    // What a shell command refused by the device gives: the bridge's failure, or with the exit
    // status lost, the operation's own message read from the output.
    static std::string refused(const std::string& own) { return exit_status_unavailable() ? own : COMMUNICATION; }

    fs::path write(sim::E2Recording recording = {}) { return sim::write_e2_recording(sd, recording); }

    // Device commands since the last clear, as text, of one kind.
    std::vector<std::string> commands(sim::CommandKind kind = sim::CommandKind::shell) const {
        std::vector<std::string> texts;
        for (const auto& c : device->commands())
            if (c.kind == kind) texts.push_back(c.text);
        return texts;
    }

    // Names directly in the card's recording root, hidden ones included.
    std::vector<std::string> on_card() const { return test::names_in(sd); }

    sim::Simulator simulator;
    test::TempDir storage, pc;
    sim::Device* device = nullptr;
    fs::path sd;
    CancelEvent cancel;
    std::unique_ptr<Adb> adb;
};

// The 14 native paths as strings.
inline std::vector<std::string> native_files() { return {NATIVE_FILES.begin(), NATIVE_FILES.end()}; }

// SHA-256 of each file of a folder, as the device would report it.
inline HashMap hashes_of(const fs::path& folder, const std::vector<std::string>& files) {
    HashMap hashes;
    for (const auto& path : files) hashes[path] = checksum(folder / path);
    return hashes;
}

inline SizeMap sizes_of(const fs::path& folder, const std::vector<std::string>& files) {
    SizeMap sizes;
    for (const auto& path : files) sizes[path] = fs::file_size(folder / path);
    return sizes;
}

// Every regular file below a folder (links not followed), relative, sorted.
inline std::vector<std::string> files_below(const fs::path& folder) {
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file() && !entry.is_symlink()) files.push_back(fs::relative(entry.path(), folder).generic_string());
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace kestrova::e2::testing
