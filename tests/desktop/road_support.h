#pragma once

// The whole road of the desktop against real parts: a recording-app device on the simulator,
// the stand-in service with its Drive endpoint, and the real window built with its defaults
// (the device sync, the Drive uploader, the device actions), so every device command goes
// through the real adb client and every service call over the network. Shared by the flow
// tests and the demo, which also drive the window the way a person does.

#include <filesystem>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QString>
#include <QUrl>

#include "adb_sim.h"
#include "desktop/import_window.h"
#include "fake_service.h"
#include "fixtures.h"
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

// Stands in for the PC's browser: the window's sign-in page is handed to the stand-in
// service's own browser, which fills in the phone number and the SMS code. Registered for
// http and https while it lives; `opened` lists every address the window asked for.
class BrowserStandIn : public QObject {
    Q_OBJECT
public:
    BrowserStandIn(FakeService& service, std::string phone_digits);
    ~BrowserStandIn() override;
    std::vector<QString> opened;

public Q_SLOTS:
    void open(const QUrl& url);

private:
    FakeService& service_;
    std::string phone_;
};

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

    // The window with every default but its settings and data folders (so it owns no
    // workspace and restores no session at start) and the account of this service.
    std::unique_ptr<ImportWindow> make_window();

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

// Clicks the button labelled `button` in the next modal message box, once it appears, and
// keeps what the box said. Works while the box's own event loop runs.
class MessageBoxAnswer : public QObject {
public:
    explicit MessageBoxAnswer(QString button);
    bool answered = false;
    QString text, informative;
    std::vector<QString> buttons;
    std::vector<Qt::TextFormat> label_formats;

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    QString button_;
    int timer_ = 0;
};

// Triggers the entry labelled `entry` in the next popup menu, once it appears.
class MenuChoice : public QObject {
public:
    explicit MenuChoice(QString entry);
    bool chosen = false;
    std::vector<QString> entries;

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    QString entry_;
    int timer_ = 0;
};

// The window's steps as a person takes them, each waiting for its end with a deadline.
bool sign_in_through_browser(ImportWindow& window, int timeout_ms = 30000);
bool import_from_device(ImportWindow& window, int timeout_ms = 60000);
// Presses 「提供を承認」 for the current entry and answers the confirmation with `button`.
bool approve_current(ImportWindow& window, const QString& button, int timeout_ms = 60000);
// Whether the window is idle: no job, no upload.
bool idle(const ImportWindow& window);

}  // namespace kestrova::test
