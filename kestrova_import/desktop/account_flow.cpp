// Signing in (through the browser, or the saved session at start), the site the window works
// for, switching sites while work runs, and signing out.

#include <QDesktopServices>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QUrl>

#include "desktop/icons.h"
#include "desktop/import_window.h"
#include "desktop/plain_text.h"
#include "desktop/preview.h"
#include "desktop/recording_list.h"
#include "desktop/window_texts.h"
#include "service/upload_state.h"

namespace kestrova {

namespace {

constexpr const char* MSG_SITE_BUSY = "現在の作業が終わってから事業所を変更してください。";
constexpr const char* MSG_CONNECT_PROMPT = "端末をUSB-Cでつなぎ、「端末を再確認」を押してください。";
constexpr const char* MSG_RECOVERY_CHECK = "中断したアップロードの保存状況を確認しています…";
constexpr const char* MSG_SWITCH_CANCELLING = "取り込みを中止し、事業所を切り替えています…";
constexpr const char* MSG_SWITCH_WAITING = "現在の操作が終わり次第、事業所を切り替えます。";
constexpr const char* MSG_LOGIN_OPENING = "Kestrovaへのログイン画面を開いています…";
constexpr const char* MSG_RESTORING = "前回のログインを確認しています…";
constexpr const char* MSG_LOGGED_OUT = "ログアウトしました。画面上部の「SMSでログイン」から再ログインしてください。";
constexpr const char* MENU_STYLE =
    "QMenu { background: #ffffff; border: 1px solid #deded9; padding: 8px; } QMenu::item { padding: 9px 24px; } "
    "QMenu::item:selected { background: #f3f5ec; }";

// The site's recordings folder, with the operating system's errors as the library's sentence.
std::filesystem::path site_recordings(const SiteProfile& site, const std::optional<std::filesystem::path>& base) {
    try {
        return recordings_directory(site.site_id, base);
    } catch (const std::system_error&) {
        throw ImportFailure(MSG_STORAGE_PLACE);
    }
}

// Only pages of the service itself are opened: the scheme and host of the service's origin
// (compared without regard to case), its port exactly, and no user information that could
// make the address read as another host.
bool on_service_origin(const QUrl& address, const QUrl& origin) {
    return address.isValid() && origin.isValid() && !address.host().isEmpty() && address.userInfo().isEmpty() &&
           address.scheme().compare(origin.scheme(), Qt::CaseInsensitive) == 0 &&
           address.host().compare(origin.host(), Qt::CaseInsensitive) == 0 && address.port() == origin.port();
}

}  // namespace

// ---------------------------------------------------------------- the site

void ImportWindow::set_profile(const SiteProfile& next) {
    if (busy) throw ImportFailure(MSG_SITE_BUSY);
    // Whatever can refuse the site is asked before anything changes, so a refusal leaves the
    // window on the site it had.
    validate_site_profile(next);
    std::filesystem::path root = site_recordings(next, data_root);
    std::set<std::string> pending = pending_unit_ids(next, *data_root / "uploads");
    _stop_e2_wifi_receiver();
    if (workspace && profile && profile->site_id != next.site_id) {
        preview->clear();
        const SiteProfile previous = *profile;
        // A failed reset may already have removed the old run: the previous site is applied
        // again on whatever run the workspace has now, so the list never shows vanished folders.
        auto fall_back = [&](const char* message) {
            data_root = workspace->path();
            try {
                if (!data_root) throw ImportFailure(MSG_WORKSPACE_CLOSED);
                _apply_site(previous, site_recordings(previous, data_root),
                            pending_unit_ids(previous, *data_root / "uploads"));
            } catch (const ImportFailure&) {
                _start_e2_wifi_receiver();
            }
            throw ImportFailure(message);
        };
        try {
            data_root = workspace->reset();
            root = site_recordings(next, data_root);
            pending = pending_unit_ids(next, *data_root / "uploads");
        } catch (const ImportFailure& failure) {
            fall_back(failure.what());
        } catch (const std::system_error&) {
            fall_back(MSG_WORKSPACE_DELETE);
        }
    }
    _apply_site(next, root, pending);
}

void ImportWindow::_apply_site(const SiteProfile& next, const std::filesystem::path& root,
                               const std::set<std::string>& pending) {
    preview->clear();
    profile = next;
    _forget_device();
    _set_connection_status("disconnected");
    recordings_root = root;
    progress_states.clear();
    uploaded_unit_ids.clear();
    recording_names.clear();
    blocked_names.clear();
    upload_states.clear();
    upload_record.reset();
    all_records.clear();
    _restored_records.clear();
    drive_synced = false;
    completion_error.clear();
    upload_status_label->hide();
    upload_progress_bar->hide();

    site_label->setText(mnemonic_safe(qtext(next.site_name)));
    site_label->setIcon(icon("chevron-down", "#202020", 16));
    status_label->setText(MSG_CONNECT_PROMPT);
    status_label->hide();

    for (const Recording& record : scan_recordings(root)) {
        if (!pending.contains(record.unit_id)) continue;
        progress_states.set(ClipProgress{.name = record.unit_id, .path = record.path, .state = ClipState::ready,
                                         .unit_id = record.unit_id});
        upload_states[record.unit_id] = window_text::RESUMABLE_UPLOAD;
    }
    refresh_recordings(true);

    // Every site starts a new attempt: a late Drive check of the site before is dropped.
    const int attempt = ++_import_attempt;
    if (!pending.empty()) {
        _show_status(MSG_RECOVERY_CHECK);
        _start_drive_recovery(next, pending, attempt);
    }
    _start_e2_wifi_receiver();
    if (auto_detect_e2 && !e2_usb_timer->isActive()) e2_usb_timer->start();
    _update_controls();
}

void ImportWindow::_start_drive_recovery(const SiteProfile& site, const std::set<std::string>& unit_ids,
                                         int attempt) {
    _start_thread("kestrova-drive-recovery",
                  [hub = hub, read = _drive_reader_for(site, _shutdown_event()), unit_ids, attempt] {
                      DriveRecordings recordings;
                      std::string error;
                      try {
                          recordings = read(unit_ids);
                      } catch (const ImportFailure& failure) {
                          error = failure.what();
                      } catch (const std::exception&) {
                          error = MSG_DRIVE_RECORDINGS;
                      }
                      hub->report([&](ImportSignals& s) {
                          Q_EMIT s.drive_checked(attempt, recordings, QString::fromStdString(error));
                      });
                  });
}

void ImportWindow::switch_profile(const SiteProfile& next) {
    if (closing() || (profile && profile->site_id == next.site_id) || !_screen_state().can_switch_site()) return;
    const bool reconnect = device_connected || job_kind == "import";
    if (busy) {
        // A later choice replaces the pending site; an import it cancelled still comes back.
        reconnect_after_switch = (pending_profile && reconnect_after_switch) || reconnect;
        pending_profile = next;
        if (job_kind == "import") {
            cancel_event->set();
            _show_status(MSG_SWITCH_CANCELLING);
        } else {
            _show_status(MSG_SWITCH_WAITING);
        }
        _update_controls();
        return;
    }
    _switch_now(next, reconnect);
}

void ImportWindow::_complete_site_switch() {
    if (!pending_profile || busy || closing()) return;
    const SiteProfile next = *pending_profile;
    const bool reconnect = reconnect_after_switch;
    pending_profile.reset();
    reconnect_after_switch = false;
    _switch_now(next, reconnect);
}

void ImportWindow::_switch_now(const SiteProfile& next, bool reconnect) {
    try {
        set_profile(next);
    } catch (const ImportFailure& failure) {
        // The window stays on the site it had and says why.
        _show_status(failure.what());
        _update_controls();
        return;
    }
    if (reconnect) start_import();
}

void ImportWindow::show_site_menu() {
    if (closing()) return;
    if (!profile) {
        start_login();
        return;
    }
    QMenu menu(this);
    menu.setStyleSheet(MENU_STYLE);
    QAction* account_line = menu.addAction(account_last4 ? "SMSアカウント · 末尾" + mnemonic_safe(qtext(*account_last4))
                                                         : QString("SMSアカウントでログイン中"));
    account_line->setEnabled(false);
    menu.addSeparator();
    std::map<QAction*, SiteProfile> choices;
    for (const AccountSite& site : sites) {
        QAction* entry = menu.addAction(mnemonic_safe(qtext(site.name)));
        if (site.id == profile->site_id) {
            entry->setCheckable(true);
            entry->setChecked(true);
            entry->setEnabled(false);
        } else {
            choices.emplace(entry, SiteProfile{site.id, site.name, account->api_origin()});
        }
    }
    menu.addSeparator();
    QAction* sign_out = menu.addAction(icon("log-out", "#202020", 18), "ログアウト");
    menu.addSeparator();
    _update_controls();
    menu.addAction(folder_button);
    menu.addAction(drive_button);
    QAction* chosen = menu.exec(site_label->mapToGlobal(site_label->rect().bottomLeft()));
    // The menu ran an event loop of its own: the choice is checked against the window as it is now.
    if (_closed() || !chosen) return;
    if (chosen == sign_out) {
        logout();
    } else if (auto found = choices.find(chosen); found != choices.end()) {
        switch_profile(found->second);
    }
}

// ---------------------------------------------------------------- signing in and out

void ImportWindow::start_login() {
    if (closing()) return;
    // A sign-in abandoned in the browser would otherwise wait for ever: pressing the button
    // again gives it up.
    if (job_kind == "login") {
        cancel_event->set();
        return;
    }
    if (busy) return;
    _begin_foreground_job("login");
    cancel_event->clear();
    _show_status(MSG_LOGIN_OPENING);
    progress->setRange(0, 0);
    progress->show();
    _update_controls();
    worker = _start_thread("kestrova-login", [this, hub = hub, account = account, cancel = cancel_event] {
        OptionalAccountState result;
        std::string error;
        try {
            result = account->login([this](const std::string& url) { return _open_browser(url); }, cancel.get());
        } catch (const ImportFailure& failure) {
            error = failure.what();
        } catch (const std::exception&) {
            error = MSG_UNEXPECTED;
        }
        hub->report([&](ImportSignals& s) { Q_EMIT s.login_done(result, QString::fromStdString(error)); });
    });
}

void ImportWindow::_show_browser(const QString& url, const RendezvousPtr& rendezvous) {
    const CompletesRendezvous completes(rendezvous);
    if (closing()) return rendezvous->answer("opened", false);
    // Parsed once, strictly; the address checked is the address opened.
    const QUrl address(url, QUrl::StrictMode);
    if (!on_service_origin(address, QUrl(qtext(account->api_origin()), QUrl::StrictMode)))
        return rendezvous->answer("opened", false);
    rendezvous->answer("opened", QDesktopServices::openUrl(address));
}

void ImportWindow::restore_session() {
    if (busy || closing()) return;
    try {
        if (!account->store().load()) return;
    } catch (const ImportFailure& failure) {
        _show_status(failure.what());
        return;
    }
    _begin_foreground_job("restore");
    _show_status(MSG_RESTORING);
    progress->setRange(0, 0);
    progress->show();
    _update_controls();
    worker = _start_thread("kestrova-restore-session", [hub = hub, account = account] {
        OptionalAccountState result;
        std::string error;
        try {
            result = account->current();
        } catch (const ImportFailure& failure) {
            error = failure.what();
        } catch (const std::exception&) {
            // The job must end whatever failed, or the window would stay in its sign-in phase.
            error = MSG_SESSION_CHECK;
        }
        hub->report([&](ImportSignals& s) { Q_EMIT s.login_done(result, QString::fromStdString(error)); });
    });
}

void ImportWindow::_login_finished(const OptionalAccountState& result, const QString& error) {
    if (_end_foreground_job()) return;
    if (!error.isEmpty() || !result) {
        _show_status(error.isEmpty() ? QString(MSG_SIGN_IN_PROMPT) : error);
        _update_controls();
        return;
    }
    const AccountSite* chosen = &result->sites.front();
    for (const AccountSite& site : result->sites)
        if (profile && site.id == profile->site_id) chosen = &site;
    try {
        set_profile(SiteProfile{chosen->id, chosen->name, account->api_origin()});
    } catch (const ImportFailure& failure) {
        // The site cannot be used here: the window stays signed out and says why.
        _show_status(failure.what());
        _update_controls();
        return;
    }
    sites = result->sites;
    account_last4 = result->phoneLast4;
    _update_controls();
}

void ImportWindow::logout() {
    if (busy || closing()) return;
    _stop_e2_wifi_receiver();
    e2_usb_timer->stop();
    std::string failure;
    try {
        account->logout();
    } catch (const ImportFailure& refused) {
        failure = refused.what();
    } catch (const std::system_error&) {
        failure = MSG_TOKEN_READ;
    }
    preview->clear();
    if (workspace) {
        // The saved token is gone whatever happens here, so the window is signed out either way.
        try {
            data_root = workspace->reset();
        } catch (const ImportFailure& refused) {
            if (failure.empty()) failure = refused.what();
        } catch (const std::system_error&) {
            if (failure.empty()) failure = MSG_WORKSPACE_DELETE;
        }
    }
    profile.reset();
    sites.clear();
    account_last4.reset();
    _forget_device();
    _set_connection_status("disconnected");
    recordings_root.reset();
    records.clear();
    all_records.clear();
    _restored_records.clear();
    progress_states.clear();
    uploaded_unit_ids.clear();
    recording_names.clear();
    blocked_names.clear();
    upload_states.clear();
    drive_synced = false;
    completion_error.clear();
    // A Drive check of the site signed out of must not reach the next sign-in.
    ++_import_attempt;
    refresh_recordings(false);
    site_label->setText(window_text::SIGN_IN_BUTTON);
    site_label->setIcon(QIcon());
    _show_status(failure.empty() ? QString(MSG_LOGGED_OUT) : qtext(failure));
    _update_controls();
}

}  // namespace kestrova
