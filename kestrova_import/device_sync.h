#pragma once

// What one device check hands to the desktop: where each imported recording lies on the
// connected device, the pinned connection itself, and the counts of the run. The check
// that fills them in builds on these records; the desktop keeps them per connection.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "core/adb.h"
#include "drive.h"

namespace kestrova {

// (ADB executable path, transport id as decimal text, device serial): one pinned USB connection.
struct DeviceTransport {
    std::string adb_path;
    std::string transport_id;
    std::string serial;
    bool operator==(const DeviceTransport&) const = default;
};

// A recording that is on the connected device and has a verified PC copy. Every source of
// one check shares its connection and its operation lock, so later device work on the
// recording runs on the same pinned connection, one job at a time.
struct DeviceSource {
    std::shared_ptr<DeviceBridge> adb;
    std::string serial;
    std::string root;
    std::string name;
    std::string unit_id;
    std::filesystem::path lock_directory;
    std::shared_ptr<std::mutex> operation_lock;
    std::string kind = "orvane";  // or "e2-usb"
    std::optional<std::string> site_id;
};

struct SyncSummary {
    std::filesystem::path output;
    int imported = 0;
    int existing = 0;
    int incomplete = 0;
    int rejected = 0;
    int failed = 0;
    int cleaned = 0;
    int cleanup_pending = 0;
    int local_cleaned = 0;
    int local_cleanup_pending = 0;
    int discard_pending = 0;
    std::map<std::string, DeviceSource> sources;
    std::optional<DeviceTransport> transport;
    std::optional<std::string> device_root;
};

// Unit ids to the current Drive record of each unit that Drive holds now; read afresh per call.
using DriveReader = std::function<std::map<std::string, DriveRecording>(const std::set<std::string>& unit_ids)>;

}  // namespace kestrova
