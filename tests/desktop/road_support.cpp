/*
 * Lets tests operate the real window as a person would, with simulated answers to what it opens.
 * BrowserStandIn receives the addresses Qt would give a browser and passes them to the fake
 * service. MessageBoxAnswer and MenuChoice poll with a timer, because an open box or menu runs its
 * own event loop and can hold up the code that opened it. The functions at the end click a widget
 * and wait on the session's state until a deadline.
 */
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

namespace kestrova::test {

BrowserStandIn::BrowserStandIn(FakeService& service, std::string phone_digits)
    : service_(service), phone_(std::move(phone_digits)) {
    // Qt finds open() by this text at run time, so renaming the method would still compile but
    // break the handler.
    QDesktopServices::setUrlHandler("http", this, "open");
    QDesktopServices::setUrlHandler("https", this, "open");
}

BrowserStandIn::~BrowserStandIn() {
    // The handlers go first so that no new browser can start while the running ones are joined.
    QDesktopServices::unsetUrlHandler("http");
    QDesktopServices::unsetUrlHandler("https");
    service_.join_browsers();
}

void BrowserStandIn::open(const QUrl& url) {
    opened.push_back(url.toString());
    service_.open_browser(url.toString().toStdString(), phone_);
}

std::unique_ptr<ImportWindow> make_window(const Road& road) { return std::make_unique<ImportWindow>(road.options()); }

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
    // Without a matching button the timer keeps running: the box stays open, its texts are
    // recorded afresh on the next tick, and `answered` stays false.
    for (QAbstractButton* candidate : box->buttons()) {
        if (candidate->text() == button_) {
            // Stopped before the click, since the click may run further event loops in which a
            // second box would be answered too.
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
        // A disabled entry is recorded above but never clicked, so `chosen` stays false.
        if (action->text() == entry_ && action->isEnabled()) {
            killTimer(timer_);
            chosen = true;
            // Clicked as a person would, so the menu's own loop returns the entry.
            QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(action).center());
            return;
        }
    }
}

bool idle(const ImportWindow& window) { return idle(window.session()); }

// Needs a live BrowserStandIn, or the sign-in page would go to the system's browser.
bool sign_in_through_browser(ImportWindow& window, int timeout_ms) {
    window.ui().site_label->click();
    return wait_until([&] { return window.session().profile().has_value() && idle(window); }, timeout_ms);
}

bool import_from_device(ImportWindow& window, int timeout_ms) {
    if (!window.ui().connect_button->isEnabled()) return false;
    window.ui().connect_button->click();
    // True means that the job ended in time, not that it succeeded; callers check the list for
    // that.
    return wait_until([&] { return !window.session().job(); }, timeout_ms);
}

bool approve_current(ImportWindow& window, const QString& button, int timeout_ms) {
    if (!window.ui().upload_button->isEnabled()) return false;
    // Must exist before the click, which may not return until the box is answered.
    MessageBoxAnswer answer(button);
    window.ui().upload_button->click();
    return wait_until([&] { return !window.session().upload_running(); }, timeout_ms) && answer.answered;
}

}  // namespace kestrova::test
