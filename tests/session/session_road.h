#pragma once

// The whole road of the session against real parts: a recording-app device on the simulator,
// the stand-in service with its Drive endpoint, and the session built with its defaults (the
// device sync, the Drive uploader, the device actions), so every device command goes through
// the real adb client and every service call over the network. Shared by the session's flow
// tests and, through the window, by the desktop's tests and the demo.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <QString>

#include "adb_sim.h"
#include "fake_service.h"
#include "fixtures.h"
#include "session/session.h"
#include "test_support.h"

namespace kestrova::test {

inline constexpr const char* ROAD_PHONE = "09012345678";
inline constexpr const char* ROAD_SITE = "site_alpha";
inline constexpr const char* ROAD_SITE_NAME = "現場A";
inline constexpr const char* ROAD_OTHER_SITE = "site_beta";
inline constexpr const char* ROAD_OTHER_SITE_NAME = "現場B";
inline constexpr const char* ROAD_SERIAL = "ORV0001";
inline constexpr const char* ROAD_PACKAGE = "io.kestrova.orvane";
inline constexpr const char* ROAD_WIFI_TOKEN = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

class Road {
public:
    // `sites`: the account's sites (id, name), in the service's order.
    explicit Road(std::vector<std::pair<std::string, std::string>> sites = {{ROAD_SITE, ROAD_SITE_NAME},
                                                                           {ROAD_OTHER_SITE, ROAD_OTHER_SITE_NAME}});
    ~Road();

    // A finished recording on the device, `minute` minutes after 18:10 on 10 September 2026.
    fs::path device_recording(int minute);
    static std::string recording_name(int minute);
    // The four files of a device folder by name, as bytes.
    static std::map<std::string, std::string> contents(const fs::path& folder);

    // Writes the Wi-Fi receiver's configuration for the first site (ROAD_WIFI_TOKEN, a free
    // loopback port) beside the profile; returns the port.
    std::uint16_t configure_wifi_receiver();

    // An E2 in place of the phone: the phone is taken away and the E2's storage prepared, its
    // card (returned) empty and not yet plugged in.
    fs::path use_e2();
    // Plugs the E2 in, with its card as it is now; its transport triple.
    DeviceTransport plug_in_e2();

    // Every default but the settings and data folders (so no workspace is owned and no session
    // restored at start) and the account of this service.
    SessionOptions options() const;
    std::unique_ptr<Session> make_session() const;

    sim::Simulator simulator;
    TempDir storage, pc;
    sim::Device* phone = nullptr;
    fs::path device_recordings;
    FakeService service;
    std::shared_ptr<KestrovaAccount> account;
    fs::path settings, data;

private:
    ScopedEnv adb_, drive_host_, ca_bundle_;
};

// Holds every copy from the device whose path holds the text, until released, as a slow or
// stuck transfer would. The hook shares the gate's state, so a copy of it still running on the
// simulator's thread never outlives that state; the gate takes its hook away when it goes.
class Gate {
public:
    void install(sim::Device& device, std::string containing);
    bool reached();
    void open();
    ~Gate();

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool reached = false;
        bool open = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    sim::Device* device_ = nullptr;
};

// Stands in for the person at the PC for the session's two questions: a sign-in page goes to
// the stand-in service's own browser, which fills in the phone number and the SMS code
// (without a number it only loads the page, as a person who walked away), and an approval
// statement gets the answer `decide` gives. Keeps what it was asked.
class SessionUser {
public:
    SessionUser(Session& session, FakeService& service, std::string phone_digits = ROAD_PHONE);
    ~SessionUser();
    SessionUser(const SessionUser&) = delete;
    SessionUser& operator=(const SessionUser&) = delete;

    // Runs while the question is open, as a confirmation box would: events go on meanwhile.
    std::function<bool(const ApprovalDetails&)> decide = [](const ApprovalDetails&) { return true; };
    std::vector<QString> opened;
    std::vector<ApprovalDetails> asked;

private:
    QMetaObject::Connection browser_, approval_;
    FakeService& service_;
};

// An import that finds the device at `transport`, under the recordings root `*root` as it is
// when the import runs, and reports `entries` (problem entries) from it.
Importer reporting_import(DeviceTransport transport, std::shared_ptr<const std::string> root,
                          std::vector<ClipProgress> entries);

// The session's steps as a person takes them, each waiting for its end with a deadline.
bool sign_in(Session& session, int timeout_ms = 30000);
bool import_from_device(Session& session, int timeout_ms = 60000);
// Approves the current entry and answers the confirmation with `approve`; true once the
// upload has ended and the question was asked.
bool approve_current(Session& session, SessionUser& user, bool approve, int timeout_ms = 60000);
// Whether the session is idle: no job, no upload.
bool idle(const Session& session);
// The entry position of this device recording once it is listed (an import lists it through
// its coalesced refresh), or absent at the deadline.
std::optional<std::size_t> entry_of(const Session& session, const std::string& name, int timeout_ms = 10000);
// Discards the current entry as the person who answered yes to the question; false when the
// entry may not be deleted.
bool discard_current(Session& session);
// The chips of the list, in order.
std::vector<QString> chips(const Session& session);
// The status line as a person sees it: empty while hidden.
QString shown_status(const Session& session);

}  // namespace kestrova::test
