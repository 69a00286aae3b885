// Entry of the desktop mode.

#include <filesystem>
#include <iostream>
#include <system_error>

#include "branding.h"
#include "desktop/application.h"
#include "desktop/import_window.h"
#include "preview.h"

namespace kestrova {

namespace {

// Earlier versions kept the login in these two files; nothing reads them any more.
void remove_legacy_files() {
    const auto site_file = settings_path();
    for (const auto& path : {site_file, site_file.parent_path() / "session.json"}) {
        std::error_code error;
        std::filesystem::remove(path, error);
        if (error) throw ImportFailure(MSG_LEGACY_FILES);
    }
}

}  // namespace

int desktop_main() {
    select_media_backend();
    std::unique_ptr<QApplication> owner;
    QApplication& app = application(owner);
    QApplication::setApplicationName(APP_NAME);
    QApplication::setOrganizationName("Kestrova");
    QApplication::setWindowIcon(app_icon());
    try {
        remove_legacy_files();
        ImportWindow window;
        window.show();
        return app.exec();
    } catch (const ImportFailure& failure) {
        // Before a window exists the diagnostic output is the only place for it.
        std::cerr << failure.what() << std::endl;
        return 1;
    } catch (const std::exception& failure) {
        std::cerr << "unexpected failure: " << failure.what() << std::endl;
        return 1;
    }
}

}  // namespace kestrova
