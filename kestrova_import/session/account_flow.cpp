// Signing in (through the browser, or the saved session at start), the site the session works
// for, switching sites while work runs, and signing out.

#include <QUrl>

#include "service/upload_state.h"
#include "session/session.h"
#include "session/session_texts.h"

namespace kestrova {

namespace {

constexpr const char* MSG_CONNECT_PROMPT = "端末をUSB-Cでつなぎ、「端末を再確認」を押してください。";
constexpr const char* MSG_RECOVERY_CHECK = "中断したアップロードの保存状況を確認しています…";
constexpr const char* MSG_SWITCH_CANCELLING = "取り込みを中止し、事業所を切り替えています…";
constexpr const char* MSG_SWITCH_WAITING = "現在の操作が終わり次第、事業所を切り替えます。";
constexpr const char* MSG_LOGIN_OPENING = "Kestrovaへのログイン画面を開いています…";
constexpr const char* MSG_RESTORING = "前回のログインを確認しています…";
constexpr const char* MSG_LOGGED_OUT = "ログアウトしました。画面上部の「SMSでログイン」から再ログインしてください。";

// The site's recordings folder, with the operating system's errors as the library's sentence.
std::filesystem::path site_recordings(const SiteProfile& site, const std::optional<std::filesystem::path>& base) {
    try {
        return recordings_directory(site.site_id, base);
    } catch (const std::system_error&) {
        throw ImportFailure(RecordingFailure::storage_place);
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

void Session::set_profile(const SiteProfile& next) {
    if (m_busy) throw ImportFailure(SessionFailure::site_busy);
    // Whatever can refuse the site is asked before anything changes, so a refusal leaves the
    // session on the site it had.
    validate_site_profile(next);
    std::filesystem::path root = site_recordings(next, m_data_root);
    std::set<std::string> pending = pending_unit_ids(next, *m_data_root / "uploads");
    _stop_e2_wifi_receiver();
    if (m_workspace && m_profile && m_profile->site_id != next.site_id) {
        Q_EMIT release_preview(std::nullopt);
        const SiteProfile previous = *m_profile;
        // A failed reset may already have removed the old run: the previous site is applied
        // again on whatever run the workspace has now, so the list never shows vanished folders.
        auto fall_back = [&](const ImportFailure& refusal) {
            m_data_root = m_workspace->path();
            try {
                if (!m_data_root) throw ImportFailure(WorkspaceFailure::closed);
                _apply_site(previous, site_recordings(previous, m_data_root),
                            pending_unit_ids(previous, *m_data_root / "uploads"));
            } catch (const ImportFailure&) {
                _start_e2_wifi_receiver();
            }
            throw refusal;
        };
        try {
            m_data_root = m_workspace->reset();
            root = site_recordings(next, m_data_root);
            pending = pending_unit_ids(next, *m_data_root / "uploads");
        } catch (const ImportFailure& failure) {
            fall_back(failure);
        } catch (const std::system_error&) {
            fall_back(ImportFailure(WorkspaceFailure::removal));
        }
    }
    _apply_site(next, root, pending);
}

void Session::_apply_site(const SiteProfile& next, const std::filesystem::path& root,
                          const std::set<std::string>& pending) {
    Q_EMIT release_preview(std::nullopt);
    m_profile = next;
    _forget_device();
    _set_connection(ConnectionStatus::disconnected);
    m_recordings_root = root;
    m_progress_states.clear();
    m_uploaded_unit_ids.clear();
    m_recording_names.clear();
    m_blocked_names.clear();
    m_upload_states.clear();
    m_upload_record.reset();
    m_all_records.clear();
    m_restored_records.clear();
    m_drive_synced = false;
    m_completion_error.clear();
    m_upload_line.shown = false;
    m_upload_bar.shown = false;
    m_status = ShownText{MSG_CONNECT_PROMPT, false};

    for (const Recording& record : scan_recordings(root)) {
        if (!pending.contains(record.unit_id)) continue;
        m_progress_states.set(ClipProgress{.name = record.unit_id, .path = record.path, .state = ClipState::ready,
                                           .unit_id = record.unit_id});
        m_upload_states[record.unit_id] = {UploadMark::resumable, session_text::RESUMABLE_UPLOAD};
    }
    refresh_recordings(true);

    // Every site starts a new attempt: a late Drive check of the site before is dropped.
    const int attempt = ++m_import_attempt;
    if (!pending.empty()) {
        _set_status(MSG_RECOVERY_CHECK);
        _start_drive_recovery(next, pending, attempt);
    }
    _start_e2_wifi_receiver();
    if (m_auto_detect_e2 && !m_e2_usb_timer.isActive()) m_e2_usb_timer.start();
    Q_EMIT changed();
}

void Session::_start_drive_recovery(const SiteProfile& site, const std::set<std::string>& unit_ids, int attempt) {
    start_thread("kestrova-drive-recovery", [hub = m_hub, read = _drive_reader_for(site, _shutdown_event()), unit_ids,
                                             attempt, site, uploads = *m_data_root / "uploads"] {
        DriveRecordings recordings;
        std::string error;
        try {
            recordings = read(unit_ids);
            // Drive verified what the journal was still waiting for: the upload ended without its
            // answer. A journal left open would keep its run, and this check, for ever.
            for (const auto& [unit_id, recording] : recordings) {
                try {
                    complete_verified_journal(site, unit_id, recording.files_sha256, uploads);
                } catch (const ImportFailure&) {
                    // Left open: the upload, resumed, verifies it again.
                } catch (const std::system_error&) {
                }
            }
        } catch (const ImportFailure& failure) {
            error = failure.what();
        } catch (const std::exception&) {
            error = sentence(AccountFailure::drive_recordings);
        }
        hub->report([&](ImportSignals& s) { Q_EMIT s.drive_checked(attempt, recordings, QString::fromStdString(error)); });
    });
}

void Session::switch_profile(const SiteProfile& next) {
    if (closing() || (m_profile && m_profile->site_id == next.site_id) || !screen_state().can_switch_site()) return;
    const bool reconnect = m_device_connected || m_job == JobKind::import;
    if (m_busy) {
        // A later choice replaces the pending site; an import it cancelled still comes back.
        m_reconnect_after_switch = (m_pending_profile && m_reconnect_after_switch) || reconnect;
        m_pending_profile = next;
        if (m_job == JobKind::import) {
            m_cancel_event->set();
            _set_status(MSG_SWITCH_CANCELLING);
        } else {
            _set_status(MSG_SWITCH_WAITING);
        }
        Q_EMIT changed();
        return;
    }
    _switch_now(next, reconnect);
}

void Session::_complete_site_switch() {
    if (!m_pending_profile || m_busy || closing()) return;
    const SiteProfile next = *m_pending_profile;
    const bool reconnect = m_reconnect_after_switch;
    m_pending_profile.reset();
    m_reconnect_after_switch = false;
    _switch_now(next, reconnect);
}

void Session::_switch_now(const SiteProfile& next, bool reconnect) {
    try {
        set_profile(next);
    } catch (const ImportFailure& failure) {
        // The session stays on the site it had and says why.
        show_status(failure.what());
        return;
    }
    if (reconnect) start_import();
}

// ---------------------------------------------------------------- signing in and out

void Session::start_login() {
    if (closing()) return;
    // A sign-in abandoned in the browser would otherwise wait for ever: pressing the button
    // again gives it up.
    if (m_job == JobKind::login) {
        m_cancel_event->set();
        return;
    }
    if (m_busy) return;
    _begin_foreground_job(JobKind::login);
    m_cancel_event->clear();
    _set_status(MSG_LOGIN_OPENING);
    m_busy_progress = ProgressBar{.shown = true};
    Q_EMIT changed();
    m_worker = start_thread("kestrova-login", [this, hub = m_hub, account = m_options.account, cancel = m_cancel_event] {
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

void Session::_show_browser(const QString& url, const RendezvousPtr& rendezvous) {
    // The view answers while it opens the page; whatever it does, the worker is released.
    const CompletesRendezvous completes(rendezvous);
    if (closing()) return rendezvous->answer("opened", false);
    // Parsed once, strictly; the address checked is the address opened.
    const QUrl address(url, QUrl::StrictMode);
    if (!on_service_origin(address, QUrl(QString::fromStdString(m_options.account->api_origin()), QUrl::StrictMode)))
        return rendezvous->answer("opened", false);
    Q_EMIT browser_requested(address, rendezvous);
}

void Session::restore_session() {
    if (m_busy || closing()) return;
    try {
        if (!m_options.account->store().load()) return;
    } catch (const ImportFailure& failure) {
        show_status(failure.what());
        return;
    }
    _begin_foreground_job(JobKind::restore);
    _set_status(MSG_RESTORING);
    m_busy_progress = ProgressBar{.shown = true};
    Q_EMIT changed();
    m_worker = start_thread("kestrova-restore-session", [hub = m_hub, account = m_options.account] {
        OptionalAccountState result;
        std::string error;
        try {
            result = account->current();
        } catch (const ImportFailure& failure) {
            error = failure.what();
        } catch (const std::exception&) {
            // The job must end whatever failed, or the session would stay in its sign-in phase.
            error = sentence(AccountFailure::session_check);
        }
        hub->report([&](ImportSignals& s) { Q_EMIT s.login_done(result, QString::fromStdString(error)); });
    });
}

void Session::_login_finished(const OptionalAccountState& result, const QString& error) {
    if (_end_foreground_job()) return;
    if (!error.isEmpty() || !result) {
        show_status(error.isEmpty() ? QString(MSG_SIGN_IN_PROMPT) : error);
        return;
    }
    const AccountSite* chosen = &result->sites.front();
    for (const AccountSite& site : result->sites)
        if (m_profile && site.id == m_profile->site_id) chosen = &site;
    try {
        set_profile(site_profile(*chosen));
    } catch (const ImportFailure& failure) {
        // The site cannot be used here: the session stays signed out and says why.
        show_status(failure.what());
        return;
    }
    m_sites = result->sites;
    m_account_last4 = result->phoneLast4;
    Q_EMIT changed();
}

void Session::logout() {
    if (m_busy || closing()) return;
    _stop_e2_wifi_receiver();
    m_e2_usb_timer.stop();
    std::string failure;
    try {
        m_options.account->logout();
    } catch (const ImportFailure& refused) {
        failure = refused.what();
    } catch (const std::system_error&) {
        failure = sentence(AccountFailure::token_read);
    }
    Q_EMIT release_preview(std::nullopt);
    if (m_workspace) {
        // The saved token is gone whatever happens here, so the session is signed out either way.
        try {
            m_data_root = m_workspace->reset();
        } catch (const ImportFailure& refused) {
            if (failure.empty()) failure = refused.what();
        } catch (const std::system_error&) {
            if (failure.empty()) failure = sentence(WorkspaceFailure::removal);
        }
    }
    m_profile.reset();
    m_sites.clear();
    m_account_last4.reset();
    _forget_device();
    _set_connection(ConnectionStatus::disconnected);
    m_recordings_root.reset();
    m_records.clear();
    m_all_records.clear();
    m_restored_records.clear();
    m_progress_states.clear();
    m_uploaded_unit_ids.clear();
    m_recording_names.clear();
    m_blocked_names.clear();
    m_upload_states.clear();
    m_drive_synced = false;
    m_completion_error.clear();
    // A Drive check of the site signed out of must not reach the next sign-in.
    ++m_import_attempt;
    refresh_recordings(false);
    show_status(failure.empty() ? QString(MSG_LOGGED_OUT) : QString::fromStdString(failure));
}

}  // namespace kestrova
