/*
 * Makes Qt show text literally: tool tips are converted to escaped HTML before display, and
 * ampersands are doubled so that they do not mark a shortcut key.
 */
#include "desktop/plain_text.h"

#include <QAbstractItemView>
#include <QHelpEvent>
#include <QTextDocument>
#include <QToolTip>
#include <QWidget>

namespace kestrova {

QString plain_tool_tip(const QString& text) { return Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal); }

QString mnemonic_safe(QString text) { return text.replace('&', "&&"); }

bool PlainToolTips::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::ToolTip) return false;
    auto* widget = qobject_cast<QWidget*>(watched);
    // Item views show their items' tips through their delegate.
    if (!widget || widget->toolTip().isEmpty() || qobject_cast<QAbstractItemView*>(widget->parentWidget()))
        return false;
    QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), plain_tool_tip(widget->toolTip()), widget);
    // Consuming the event keeps Qt from showing the tip itself, where text resembling HTML would
    // be rendered as rich text.
    return true;
}

}  // namespace kestrova
