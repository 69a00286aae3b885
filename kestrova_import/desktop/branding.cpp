/*
 * Builds the icon from the logo file on each call, with nothing cached here.
 */
#include "desktop/branding.h"

#include <QPixmap>
#include <QString>

#include "platform/system.h"

namespace kestrova {

QIcon app_icon() {
    QPixmap logo(QString::fromStdString(platform::utf8_of(ICON_PATH())));
    if (logo.isNull()) return QIcon();
    return QIcon(logo);
}

}  // namespace kestrova
