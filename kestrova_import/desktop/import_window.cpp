/*
 * Wires the session's signals to the window and redraws the status line, bars and header from the
 * session's current state. Signals carry little or no data: most handlers go back to the session
 * and read what it holds now, so a missed detail is made good at the next redraw. Closing runs the
 * other way, with the window asking the session first and staying open until it agrees.
 */
#include "desktop/import_window.h"

#include <QCloseEvent>
#include <QDesktopServices>
#include <QIcon>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QUrl>

#include "desktop/icons.h"
#include "desktop/plain_text.h"
#include "desktop/preview.h"
#include "desktop/recording_list.h"
#include "desktop/window_texts.h"

namespace kestrova {

namespace {

// The range goes first because QProgressBar ignores a value outside it. A maximum of 0 gives the
// range 0 to 0, which Qt draws as a moving busy bar.
void show_bar(QProgressBar* bar, const ProgressBar& state) {
    bar->setRange(0, state.maximum);
    bar->setValue(state.value);
    bar->setVisible(state.shown);
}

}  // namespace

ImportWindow::ImportWindow(SessionOptions options) : m_session(std::make_unique<Session>(std::move(options))) {
    m_ui.loading_timer = new QTimer(this);
    m_ui.loading_timer->setInterval(500);
    connect(m_ui.loading_timer, &QTimer::timeout, this, &ImportWindow::_animate_loading);
    // The widget pointers start out null and the session's handlers dereference them, so building
    // has to come before connecting and before the first render.
    _build();
    _connect_session();
    _render();
}

ImportWindow::~ImportWindow() {
    // The session goes before the widgets: the list must not report to it while its items go.
    m_ui.recording_list->blockSignals(true);
    m_session.reset();
}

void ImportWindow::_connect_session() {
    // The session lives on this thread: every one of these runs at once, inside the session's call.
    Session* session = m_session.get();
    connect(session, &Session::changed, this, &ImportWindow::_render);
    connect(session, &Session::list_changed, this, &ImportWindow::_render_list);
    connect(session, &Session::current_changed, this, [this] {
        const auto row = m_session->current_entry();
        m_ui.recording_list->setCurrentRow(row ? static_cast<int>(*row) : -1);
    });
    connect(session, &Session::release_preview, this, &ImportWindow::_release_preview);
    connect(session, &Session::browser_requested, this, &ImportWindow::_open_in_browser);
    connect(session, &Session::approval_requested, this, &ImportWindow::_confirm_approval);
    // This sends a fresh close event, so closeEvent() runs again and asks the session a second
    // time.
    connect(session, &Session::closed, this, [this] { QMainWindow::close(); });
}

void ImportWindow::closeEvent(QCloseEvent* event) {
    if (!m_session->close()) {
        // The work is cancelled; the session asks to close again once it has ended.
        event->ignore();
        return;
    }
    m_ui.loading_timer->stop();
    event->accept();
}

// Goes through the session because _render() rewrites the label from session.status(); a text set
// straight on the label would be lost at the next change.
void ImportWindow::show_unexpected_failure() { m_session->show_status(QString::fromUtf8(MSG_UNEXPECTED)); }

// ---------------------------------------------------------------- rendering

void ImportWindow::_render() {
    const Session& session = *m_session;
    m_ui.status_label->setText(session.status().text);
    m_ui.status_label->setVisible(session.status().shown);
    show_bar(m_ui.progress, session.busy_progress());
    m_ui.upload_status_label->setText(session.upload_line().text);
    m_ui.upload_status_label->setVisible(session.upload_line().shown);
    show_bar(m_ui.upload_progress_bar, session.upload_bar());
    if (session.connection() != ConnectionStatus::unknown) m_ui.connection->show_status(session.connection());

    const std::optional<std::string> site =
        session.profile() ? std::optional(session.profile()->site_name) : std::nullopt;
    // While signed out, the first render finds both sides absent and leaves the button as it was
    // built.
    if (site != m_shown_site) {
        m_shown_site = site;
        m_ui.site_label->setText(site ? mnemonic_safe(qtext(*site)) : QString(window_text::SIGN_IN_BUTTON));
        m_ui.site_label->setIcon(site ? icon("chevron-down", "#202020", 16) : QIcon());
    }
    m_ui.site_label->setAccessibleDescription(
        site ? QString("事業所の切り替え、ログアウト、録画フォルダやDriveを開くメニューを表示します。")
             : QString("SMSでログインする画面をブラウザで開きます。"));
    _update_controls();
}

// ---------------------------------------------------------------- what the session asks

void ImportWindow::_release_preview(const std::optional<std::filesystem::path>& only_video) {
    // No path means whatever is loaded must go; otherwise a preview of a different video keeps
    // playing.
    if (!only_video || m_ui.preview->path == *only_video) m_ui.preview->clear();
}

void ImportWindow::_open_in_browser(const QUrl& address, const RendezvousPtr& rendezvous) {
    // The result of openUrl() is passed on either way, so the asker also hears when no browser
    // could be opened.
    rendezvous->answer("opened", QDesktopServices::openUrl(address));
}

}  // namespace kestrova
