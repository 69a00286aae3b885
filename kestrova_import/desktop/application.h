#pragma once

// The Qt application object of the windowed modes.

#include <memory>

#include <QApplication>

namespace kestrova {

// Said instead of Qt's abort when the window system cannot be reached (no display).
inline constexpr const char* MSG_NO_DISPLAY = "画面に接続できないため、ウィンドウを開けません。";

// A failure the code did not expect, thrown from an event handler, is caught here: the
// windows show a fixed sentence and the program goes on. Qt itself cannot carry an
// exception through its event loop.
class DesktopApplication : public QApplication {
public:
    DesktopApplication();
    bool notify(QObject* receiver, QEvent* event) override;
};

// The running application, or a new DesktopApplication kept in `owner`. Only the program
// name reaches Qt, so arguments such as -platform or -stylesheet are never interpreted.
QApplication& application(std::unique_ptr<QApplication>& owner);

}  // namespace kestrova
