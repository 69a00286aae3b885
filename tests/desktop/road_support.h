#pragma once

// The session's road (session_road.h) through the real window: the PC's browser, the window's
// message boxes and menus, and the window's steps as a person takes them. Shared by the
// window's flow tests and the demo, which drive the window the way a person does.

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

#include "desktop/import_window.h"
#include "session_road.h"

namespace kestrova::test {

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

// The window with every default but its settings and data folders (so it owns no workspace
// and restores no session at start) and the account of the road's service.
std::unique_ptr<ImportWindow> make_window(const Road& road);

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
// Whether the window's session is idle: no job, no upload.
bool idle(const ImportWindow& window);

}  // namespace kestrova::test
