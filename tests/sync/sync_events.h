#pragma once

// What a device sync reports, recorded as text in arrival order, for the sync tests of both
// kinds of device.

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "adb_sim.h"
#include "device_drive.h"
#include "sync/device_sync.h"

namespace kestrova::test {

class SyncEvents {
public:
    // A sync of `output` for the device site, through the simulator, whose callbacks record here:
    // "state name [position/total] [unit id] [: error]", "source name unit id", "device serial root",
    // "drive_checked [unit id...] [: error]".
    SyncOptions recording_options(const std::filesystem::path& output, DriveReader drive_reader) {
        SyncOptions o;
        o.output = output;
        o.drive_reader = std::move(drive_reader);
        o.log = [this](const std::string& line) { log.push_back(line); };
        o.on_clip = [this](const ClipProgress& p) {
            std::string line = std::string(to_string(p.state)) + " " + p.name;
            if (p.total) line += " " + std::to_string(p.position) + "/" + std::to_string(p.total);
            if (p.unit_id) line += " " + *p.unit_id;
            if (!p.error.empty()) line += " : " + p.error;
            events.push_back(line);
            if (p.path) paths[p.name] = *p.path;
        };
        o.on_source = [this](const DeviceSource& s) { events.push_back("source " + s.name + " " + s.unit_id); };
        o.on_device = [this](const DeviceTransport& t, const std::string& root) {
            events.push_back("device " + t.serial + " " + root);
        };
        o.on_drive_checked = [this](const std::map<std::string, DriveRecording>& records, const std::string& error) {
            std::string line = "drive_checked";
            for (const auto& [unit, record] : records) line += " " + unit;
            if (!error.empty()) line += " : " + error;
            events.push_back(line);
        };
        o.adb_path = std::filesystem::path(sim::ADB_PROGRAM);
        o.site_id = DEVICE_SITE;
        return o;
    }

    std::vector<std::string> with_state(const std::string& state) const {
        std::vector<std::string> out;
        for (const auto& e : events)
            if (e.starts_with(state + " ")) out.push_back(e);
        return out;
    }
    bool logged(const std::string& line) const { return std::find(log.begin(), log.end(), line) != log.end(); }

    std::vector<std::string> log, events;
    std::map<std::string, std::filesystem::path> paths;  // the last path reported for each name
};

}  // namespace kestrova::test
