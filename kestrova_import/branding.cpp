/*
 * Builds the paths of the packaged logo and loads it as an icon, anew on each call to app_icon().
 */
#include "branding.h"

#include <QPixmap>
#include <QString>

#include "core/adb.h"
#include "platform.h"

namespace kestrova {

std::filesystem::path asset_directory() { return package_directory() / "assets"; }

const std::filesystem::path& ICON_PATH() {
    // Built on the first call and kept, so the returned reference stays valid.
    static const std::filesystem::path path = asset_directory() / "kestrova.png";
    return path;
}

QIcon app_icon() {
    QPixmap logo(QString::fromStdString(platform::utf8_of(ICON_PATH())));
    if (logo.isNull()) return QIcon();
    return QIcon(logo);
}

}  // namespace kestrova
