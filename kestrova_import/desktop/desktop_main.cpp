// Entry of the desktop mode.

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <system_error>
#include <vector>

#include <QMessageBox>

#include "desktop/application.h"
#include "desktop/branding.h"
#include "desktop/import_window.h"
#include "desktop/preview.h"

namespace kestrova {

namespace {

// Earlier versions kept the login in these two files; nothing reads them any more.
void remove_legacy_files() {
    const auto site_file = settings_path();
    for (const auto& path : {site_file, site_file.parent_path() / "session.json"}) {
        std::error_code error;
        std::filesystem::remove(path, error);
        if (error) throw ImportFailure(DesktopFailure::legacy_files);
    }
}

// Qt ends the process with an abort when no window system can be reached, after warnings
// that only a developer can read. Its fatal message is the last moment to say it in one
// sentence and end with 1; the warnings of a start that works are passed on as they came.
class WindowSystemStart {
public:
    WindowSystemStart() { previous_ = qInstallMessageHandler(&WindowSystemStart::handle); }
    ~WindowSystemStart() {
        qInstallMessageHandler(previous_);
        std::lock_guard lock(mutex_);
        for (const Held& message : held_) {
            const QMessageLogContext context(nullptr, 0, nullptr, message.category.constData());
            previous_(message.type, context, message.text);
        }
        held_.clear();
    }
    WindowSystemStart(const WindowSystemStart&) = delete;
    WindowSystemStart& operator=(const WindowSystemStart&) = delete;

private:
    struct Held {
        QtMsgType type;
        QByteArray category;
        QString text;
    };

    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& text) {
        if (type == QtFatalMsg) {
            std::cerr << MSG_NO_DISPLAY << std::endl;
            std::_Exit(1);
        }
        std::lock_guard lock(mutex_);
        held_.push_back(Held{type, QByteArray(context.category ? context.category : "default"), text});
    }

    static inline QtMessageHandler previous_ = nullptr;
    static inline std::mutex mutex_;
    static inline std::vector<Held> held_;
};

// Started from a menu, the program has no terminal: a failure before the window must be seen.
void show_start_failure(const char* message) {
    QMessageBox box(QMessageBox::Critical, QString::fromUtf8(APP_NAME), QString::fromUtf8(message), QMessageBox::Ok);
    box.exec();
}

}  // namespace

int desktop_main() {
    select_media_backend();
    std::unique_ptr<QApplication> owner;
    QApplication* app = nullptr;
    {
        WindowSystemStart start;
        app = &application(owner);
    }
    QApplication::setApplicationName(APP_NAME);
    QApplication::setOrganizationName("Kestrova");
    QApplication::setWindowIcon(app_icon());
    try {
        remove_legacy_files();
        ImportWindow window;
        window.show();
        return app->exec();
    } catch (const ImportFailure& failure) {
        // The diagnostic output keeps it too, for a start from a terminal or a script.
        std::cerr << failure.what() << std::endl;
        show_start_failure(failure.what());
        return 1;
    } catch (const std::exception& failure) {
        std::cerr << "unexpected failure: " << failure.what() << std::endl;
        show_start_failure(MSG_UNEXPECTED);
        return 1;
    }
}

}  // namespace kestrova
