#include "road_support.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimerEvent>

#include "desktop_support.h"
#include "orvane/device.h"
#include "platform/network.h"

namespace kestrova::test {

namespace {

FakeServiceOptions road_service(const std::vector<std::pair<std::string, std::string>>& sites) {
    FakeServiceOptions options;
    FakeAccount account;
    account.phone_digits = ROAD_PHONE;
    for (const auto& [id, name] : sites) account.sites.push_back(FakeSite{id, name, {}});
    options.accounts = {account};
    return options;
}

}  // namespace

BrowserStandIn::BrowserStandIn(FakeService& service, std::string phone_digits)
    : service_(service), phone_(std::move(phone_digits)) {
    QDesktopServices::setUrlHandler("http", this, "open");
    QDesktopServices::setUrlHandler("https", this, "open");
}

BrowserStandIn::~BrowserStandIn() {
    QDesktopServices::unsetUrlHandler("http");
    QDesktopServices::unsetUrlHandler("https");
    service_.join_browsers();
}

void BrowserStandIn::open(const QUrl& url) {
    opened.push_back(url.toString());
    service_.open_browser(url.toString().toStdString(), phone_);
}

Road::Road(std::vector<std::pair<std::string, std::string>> sites)
    : service(road_service(sites)),
      adb_("KESTROVA_ADB", std::string(sim::ADB_PROGRAM)),
      drive_host_("KESTROVA_DRIVE_UPLOAD_HOST", service.drive_host()),
      ca_bundle_("KESTROVA_CA_BUNDLE", service.ca_file().string()) {
    settings = pc / "settings";
    data = pc / "data";
    fs::create_directories(settings);
    fs::create_directories(data);
    phone = &simulator.add_device(sim::DeviceKind::orvane, ROAD_SERIAL, storage.path(),
                                  sim::DeviceOptions{.packages = {ROAD_PACKAGE}});
    device_recordings = sim::orvane_recordings_dir(storage.path(), ROAD_PACKAGE);
    account = std::make_shared<KestrovaAccount>(service.origin(), nullptr, SessionStore(settings / "session.token"));
}

Road::~Road() { account->close(); }

std::string Road::recording_name(int minute) { return "rec-20260910T18" + std::to_string(10 + minute) + "32.079Z"; }

fs::path Road::device_recording(int minute) {
    sim::OrvaneRecording recording;
    recording.created_at = "2026-09-10T18:" + std::to_string(10 + minute) + ":32.079Z";
    return sim::write_orvane_recording(device_recordings, recording);
}

std::map<std::string, std::string> Road::contents(const fs::path& folder) {
    std::map<std::string, std::string> bytes;
    for (auto file : orvane::FILES) bytes[std::string(file)] = read_file(folder / std::string(file));
    return bytes;
}

std::uint16_t Road::configure_wifi_receiver() {
    const std::uint16_t port = [] {
        platform::TcpListener probe("127.0.0.1", 0);
        return probe.port();
    }();
    write_file(settings / "e2-wifi-receiver.json", Json{{"schema", "kestrova.e2-wifi-receiver.v1"},
                                                        {"site_id", ROAD_SITE},
                                                        {"port", port},
                                                        {"token", ROAD_WIFI_TOKEN}}
                                                       .dump());
    return port;
}

std::unique_ptr<ImportWindow> Road::make_window() {
    return std::make_unique<ImportWindow>(ImportWindowOptions{
        .profile_path = settings / "site.json",
        .data_root = data,
        .account = account,
    });
}

MessageBoxAnswer::MessageBoxAnswer(QString button) : button_(std::move(button)) { timer_ = startTimer(20); }

void MessageBoxAnswer::timerEvent(QTimerEvent* event) {
    if (event->timerId() != timer_) return;
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || !box->isVisible()) return;
    text = box->text();
    informative = box->informativeText();
    buttons.clear();
    for (QAbstractButton* candidate : box->buttons()) buttons.push_back(candidate->text());
    label_formats.clear();
    for (QLabel* label : box->findChildren<QLabel*>())
        if (!label->text().isEmpty()) label_formats.push_back(label->textFormat());
    for (QAbstractButton* candidate : box->buttons()) {
        if (candidate->text() == button_) {
            killTimer(timer_);
            answered = true;
            candidate->click();
            return;
        }
    }
}

MenuChoice::MenuChoice(QString entry) : entry_(std::move(entry)) { timer_ = startTimer(20); }

void MenuChoice::timerEvent(QTimerEvent* event) {
    if (event->timerId() != timer_) return;
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (!menu || !menu->isVisible()) return;
    entries.clear();
    for (QAction* action : menu->actions())
        if (!action->isSeparator()) entries.push_back(action->text());
    for (QAction* action : menu->actions()) {
        if (action->text() == entry_ && action->isEnabled()) {
            killTimer(timer_);
            chosen = true;
            // Clicked as a person would, so the menu's own loop returns the entry.
            QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(action).center());
            return;
        }
    }
}

bool idle(const ImportWindow& window) { return !window.busy && !window.job_kind && !window.upload_running; }

bool sign_in_through_browser(ImportWindow& window, int timeout_ms) {
    window.site_label->click();
    return wait_until([&] { return window.profile.has_value() && idle(window); }, timeout_ms);
}

bool import_from_device(ImportWindow& window, int timeout_ms) {
    if (!window.connect_button->isEnabled()) return false;
    window.connect_button->click();
    return wait_until([&] { return !window.job_kind; }, timeout_ms);
}

bool approve_current(ImportWindow& window, const QString& button, int timeout_ms) {
    if (!window.upload_button->isEnabled()) return false;
    MessageBoxAnswer answer(button);
    window.upload_button->click();
    return wait_until([&] { return !window.upload_running; }, timeout_ms) && answer.answered;
}

}  // namespace kestrova::test
