#pragma once

// A recording-app device on the simulator together with the stand-in service and its
// Drive, for the tests of retirement and sync: every Drive read goes through the real
// uploader over HTTPS, every device command through the real adb client.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "adb/adb.h"
#include "adb_sim.h"
#include "base/crypto.h"
#include "fake_service.h"
#include "fixtures.h"
#include "orvane/device.h"
#include "service/account.h"
#include "service/drive.h"
#include "service/site.h"
#include "test_support.h"

namespace kestrova::test {

inline constexpr const char* DEVICE_PHONE = "09012345678";
inline constexpr const char* DEVICE_SITE = "site_a";
inline constexpr const char* DEVICE_SERIAL = "ORV0001";
inline constexpr const char* DEVICE_PACKAGE = "io.kestrova.orvane";
// What a device command that fails (a guard that does not hold, a device that went away) says.
inline const std::string MSG_DEVICE_COMMUNICATION = sentence(AdbFailure::communication);

inline FakeServiceOptions device_service_options() {
    return one_account_options(DEVICE_PHONE, {{DEVICE_SITE, "現場A", {}}});
}

// The Drive manifest digest written out by hand from a listing row, so the tests do not
// lean on the code's own byte form.
inline std::string expected_manifest_digest(const DriveRecordingRow& row) {
    std::string text = "{\"files\":{";
    bool first = true;
    for (const char* name : {"frames.jsonl", "imu.jsonl", "metadata.json", "rgb.mp4"}) {
        const DriveFile& file = row.files.at(name);
        if (!first) text += ",";
        first = false;
        text += "\"" + std::string(name) + "\":{\"id\":\"" + file.id + "\",\"sha256\":\"" + file.sha256 +
                "\",\"size\":" + std::to_string(file.size) + "}";
    }
    text += "},\"folder_id\":\"" + row.folder_id + "\"}";
    return crypto::sha256_hex(text);
}

class DeviceDriveFixture {
public:
    DeviceDriveFixture()
        : service(device_service_options()),
          account(service.origin(), nullptr, SessionStore(pc / "session.token")),
          token(service.issue_session_token(DEVICE_PHONE)) {
        phone = &simulator.add_device(sim::DeviceKind::orvane, DEVICE_SERIAL, storage.path(),
                                      sim::DeviceOptions{.packages = {DEVICE_PACKAGE}});
        recordings = sim::orvane_recordings_dir(storage.path(), DEVICE_PACKAGE);
    }
    ~DeviceDriveFixture() { account.close(); }

    static std::string root() { return orvane::recordings_root(DEVICE_PACKAGE); }

    // The Drive reader the desktop hands to the sync: a fresh uploader per read.
    std::map<std::string, DriveRecording> read_drive(const std::set<std::string>& unit_ids) const {
        DriveUploader uploader(SiteProfile{DEVICE_SITE, "現場A", service.origin()}, pc / "uploads",
                               KestrovaGateway(account, token, DEVICE_SITE), nullptr, CHUNK_SIZE,
                               DriveSettings{service.drive_host(), service.ca_file()});
        auto records = uploader.current_recordings(unit_ids);
        uploader.close();
        return records;
    }
    std::optional<DriveRecording> read_unit(const std::string& unit_id) const {
        auto records = read_drive({unit_id});
        if (auto it = records.find(unit_id); it != records.end()) return it->second;
        return std::nullopt;
    }

    std::shared_ptr<Adb> connected() const {
        auto adb = std::make_shared<Adb>(fs::path(sim::ADB_PROGRAM));
        adb->connect();
        return adb;
    }

    // A finished recording on the device that already carries this site's identity.
    fs::path device_recording(const std::string& created_at, const std::string& unit_id,
                              std::vector<std::string> auxiliary = {}, std::string site_id = DEVICE_SITE) {
        sim::OrvaneRecording r;
        r.created_at = created_at;
        r.extra_metadata = {{"unit_id", unit_id}, {"site_id", site_id}};
        r.auxiliary_files = std::move(auxiliary);
        return sim::write_orvane_recording(recordings, r);
    }

    // Drive receives exactly the four files of a device folder.
    DriveRecordingRow hold_on_drive(const fs::path& folder, const std::string& unit_id) {
        std::map<std::string, std::string> contents;
        for (auto file : orvane::FILES) contents[std::string(file)] = read_file(folder / std::string(file));
        return service.put_on_drive(DEVICE_SITE, unit_id, contents);
    }

    // Moves a device folder to a marker name, as an interrupted retirement leaves it.
    fs::path mark(const fs::path& folder, const std::string& marker) {
        fs::path target = recordings / marker;
        fs::rename(folder, target);
        return target;
    }

    // The connection is lost at the next command that makes a rename durable, as when the
    // cable is pulled right after a folder was marked: the marker stays, as it is, for the next
    // connection, and the operation fails as a cut connection.
    void fail_after_marking() {
        phone->add_fault({.kind = sim::CommandKind::shell, .pattern = "&& sync\n", .action = sim::FaultAction::disconnect});
    }

    // The entries of the recordings root that begin with `prefix`.
    std::vector<std::string> markers(std::string_view prefix) const {
        std::vector<std::string> out;
        for (const auto& name : names_in(recordings))
            if (name.starts_with(prefix)) out.push_back(name);
        return out;
    }

    std::vector<std::string> device_commands(const std::string& containing = {}) const {
        std::vector<std::string> out;
        for (const auto& c : phone->commands())
            if (c.kind == sim::CommandKind::shell && (containing.empty() || c.text.find(containing) != std::string::npos))
                out.push_back(c.text);
        return out;
    }

    sim::Simulator simulator;
    TempDir storage, pc;
    sim::Device* phone = nullptr;
    fs::path recordings;
    FakeService service;
    KestrovaAccount account;
    std::string token;
};

}  // namespace kestrova::test
