/*
 * Builds the process's QApplication and keeps event handling alive when a handler throws a
 * standard exception, by logging it and having the open import windows announce it.
 */
#include "desktop/application.h"

#include <iostream>

#include "desktop/import_window.h"
#include "desktop/plain_text.h"

namespace kestrova {

namespace {

// QApplication keeps a reference to this count and uses the argument array for its whole life, so
// both have static storage.
int& argument_count() {
    static int count = 1;
    return count;
}

char** program_arguments() {
    static char name[] = "kestrova-importer";
    static char* values[] = {name, nullptr};
    return values;
}

}  // namespace

DesktopApplication::DesktopApplication() : QApplication(argument_count(), program_arguments()) {
    installEventFilter(new PlainToolTips(this));
}

bool DesktopApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& failure) {
        std::cerr << "unexpected failure on the user-interface thread: " << failure.what() << std::endl;
        for (QWidget* widget : topLevelWidgets())
            if (auto* window = qobject_cast<ImportWindow*>(widget)) window->show_unexpected_failure();
        // The event counts as unhandled.
        return false;
    }
}

// `owner` stays empty when an application already runs, so the caller then owns nothing.
QApplication& application(std::unique_ptr<QApplication>& owner) {
    if (auto* running = qobject_cast<QApplication*>(QCoreApplication::instance())) return *running;
    owner = std::make_unique<DesktopApplication>();
    return *static_cast<QApplication*>(owner.get());
}

}  // namespace kestrova
