#pragma once

// Texts shown in the window may come from device names and error texts: they are always
// shown as plain text, never interpreted as HTML or as a keyboard mnemonic.

#include <string>

#include <QObject>
#include <QString>

namespace kestrova {

// The window's texts are UTF-8 throughout.
inline QString qtext(const std::string& text) { return QString::fromStdString(text); }

// Rich text that displays `text` literally (for tool tips, which Qt would otherwise render).
QString plain_tool_tip(const QString& text);

// `&` doubled, so a site name in a button or a menu shows as written.
QString mnemonic_safe(QString text);

// Shows every widget tool tip of the application as plain text. Install once on the application.
class PlainToolTips : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override;
};

}  // namespace kestrova
