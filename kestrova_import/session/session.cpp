// The session's life: its collaborators, timers and reports, its worker threads, the two
// questions a worker asks the user, the status line, and the close.

#include "session/session.h"

#include <algorithm>
#include <iostream>

#include <QThread>

#include "e2/wifi/server.h"
#include "session/session_texts.h"

namespace kestrova {

std::string sentence(SessionFailure code, const FailureDetails&) {
    switch (code) {
        case SessionFailure::site_busy: return "現在の作業が終わってから事業所を変更してください。";
        case SessionFailure::device_lost: return "端末との接続が切れました。端末を再確認してください。";
        case SessionFailure::wifi_not_marked:
            return "アップロードは完了しました。E2への保存完了通知は次回再試行します。";
        case SessionFailure::cleanup_retry:
            return "アップロードは完了しました。端末からの削除は、次の接続で再試行します。";
        case SessionFailure::cleanup_reconnect:
            return "アップロードは完了しました。端末から削除できなかったため、もう一度「端末を再確認」を押してください。";
    }
    return sentence(CommonFailure::unexpected);
}

Session::Session(SessionOptions options, QObject* parent)
    : QObject(parent),
      m_options(std::move(options)),
      m_cancel_event(std::make_shared<CancelEvent>()),
      m_upload_cancel_event(std::make_shared<CancelEvent>()),
      m_hub(std::make_shared<WorkerHub>(&m_reports)) {
    // Only a session made without folders of its own is the user's: it restores the saved sign-in.
    m_restore_at_start = !m_options.profile_path && !m_options.data_root;
    if (!m_options.profile_path) m_options.profile_path = settings_path();
    if (m_options.data_root) {
        m_data_root = m_options.data_root;
    } else {
        // Takes the single-instance lock for as long as the session lives.
        m_workspace = std::make_unique<WorkWorkspace>();
        m_data_root = m_workspace->path();
    }
    // The automatic E2 detection belongs to the real device sync only.
    m_auto_detect_e2 = !m_options.importer;
    if (!m_options.importer) m_options.importer = sync_recordings;
    if (!m_options.uploader_factory) m_options.uploader_factory = drive_uploader;
    if (!m_options.drive_reader) m_options.drive_reader = read_drive_recordings;
    if (!m_options.cleaner)
        m_options.cleaner = [](const DeviceSource& source, const DriveReader& reader, const Log& log,
                               const CancelEvent* cancel) { cleanup_uploaded_recording(source, reader, log, cancel); };
    if (!m_options.account)
        m_options.account = std::make_shared<KestrovaAccount>(
            std::nullopt, nullptr, SessionStore(m_options.profile_path->parent_path() / "session.token"));
    if (!m_options.gateway_factory)
        m_options.gateway_factory = [account = m_options.account](const SiteProfile& site) {
            return account->gateway(site);
        };
    if (!m_options.approver)
        m_options.approver = [](const std::filesystem::path& path, const KestrovaGateway& gateway,
                                const CancelEvent* cancel, const ConfirmApproval& confirm) {
            return approve_recording(path, gateway, confirm, cancel);
        };

    auto timer = [this](QTimer& timer, int interval, bool single_shot, void (Session::*slot)()) {
        timer.setInterval(interval);
        timer.setSingleShot(single_shot);
        connect(&timer, &QTimer::timeout, this, slot);
    };
    timer(m_refresh_timer, 120, true, &Session::_flush_progress);
    timer(m_connection_timer, 2500, false, &Session::_check_connection);
    timer(m_e2_wifi_pc_recordings_timer, 1000, false, &Session::_check_for_new_e2_pc_recordings);
    timer(m_e2_usb_timer, 2000, false, &Session::_detect_e2_usb);

    // Queued also for reports that happen to be emitted on this thread: a slot never runs
    // inside the code that reported.
    const auto queued = Qt::QueuedConnection;
    connect(&m_reports, &ImportSignals::log, this, &Session::_show_log, queued);
    connect(&m_reports, &ImportSignals::import_log, this, &Session::_import_log, queued);
    connect(&m_reports, &ImportSignals::clip, this, &Session::_import_clip_progress, queued);
    connect(&m_reports, &ImportSignals::source, this, &Session::_import_source_available, queued);
    connect(&m_reports, &ImportSignals::device, this, &Session::_import_device_available, queued);
    connect(&m_reports, &ImportSignals::done, this, &Session::_import_attempt_finished, queued);
    connect(&m_reports, &ImportSignals::drive_checked, this, &Session::_import_drive_checked, queued);
    connect(&m_reports, &ImportSignals::upload_progress, this, &Session::_upload_progress, queued);
    connect(&m_reports, &ImportSignals::upload_done, this, &Session::_upload_finished, queued);
    connect(&m_reports, &ImportSignals::login_done, this, &Session::_login_finished, queued);
    connect(&m_reports, &ImportSignals::browser_requested, this, &Session::_show_browser, queued);
    connect(&m_reports, &ImportSignals::approval_requested, this, &Session::_show_approval_confirmation, queued);
    connect(&m_reports, &ImportSignals::connection_checked, this, &Session::_connection_checked, queued);
    connect(&m_reports, &ImportSignals::e2_usb_detected, this, &Session::_e2_usb_detected, queued);
    connect(&m_reports, &ImportSignals::discard_done, this, &Session::_discard_finished, queued);

    _set_status(QString::fromUtf8(MSG_SIGN_IN_PROMPT));
    if (m_restore_at_start) QTimer::singleShot(0, this, &Session::restore_session);
}

Session::~Session() {
    // Detached before any flag is set: a worker woken by a flag would otherwise report into a
    // session that is going. Then the flags: a worker waiting in a rendezvous or polling its
    // cancel flag must see them before anything waits for it, or the join would never return.
    m_hub->detach();
    m_hub->closing.store(true);
    m_cancel_event->set();
    m_upload_cancel_event->set();
    m_hub->shutdown.set();
    _join_workers();
}

void Session::_join_workers() {
    for (auto& thread : m_threads) thread->wait();
    m_threads.clear();
    m_worker = nullptr;
    m_upload_worker = nullptr;
}

bool Session::close() {
    if (m_closed) return true;
    m_hub->closing.store(true);
    m_hub->shutdown.set();
    if (m_busy) {
        m_cancel_event->set();
        m_upload_cancel_event->set();
        _set_status(QString::fromUtf8(MSG_CLOSING));
        Q_EMIT changed();
        return false;
    }
    m_closed = true;
    Q_EMIT release_preview(std::nullopt);
    m_refresh_timer.stop();
    m_connection_timer.stop();
    m_e2_usb_timer.stop();
    _stop_e2_wifi_receiver();
    try {
        m_options.account->close();
        if (m_workspace) m_workspace->close();
    } catch (const std::system_error& error) {
        // The lock is released whatever happens; a run folder that could not go is left for the next start.
        std::cerr << "closing the workspace: " << error.what() << std::endl;
    }
    Q_EMIT changed();
    return true;
}

void Session::_close_after_work() {
    if (close()) Q_EMIT closed();
}

// ---------------------------------------------------------------- jobs

QThread* Session::start_thread(const QString& name, std::function<void()> work) {
    std::erase_if(m_threads, [this](const std::unique_ptr<QThread>& thread) {
        return thread->isFinished() && thread.get() != m_worker && thread.get() != m_upload_worker;
    });
    auto thread = std::unique_ptr<QThread>(QThread::create([name, work = std::move(work)] {
        try {
            work();
        } catch (const std::exception& error) {
            // Nothing may leave a thread; every worker reports its own end before this.
            std::cerr << name.toStdString() << ": " << error.what() << std::endl;
        }
    }));
    thread->setObjectName(name);  // Qt gives the system thread this name
    thread->start();
    m_threads.push_back(std::move(thread));
    return m_threads.back().get();
}

void Session::_begin_foreground_job(JobKind kind) {
    m_busy = true;
    m_job = kind;
}

bool Session::_end_foreground_job() {
    m_job.reset();
    m_worker = nullptr;
    m_busy = m_upload_running;
    m_busy_progress.shown = false;
    if (closing()) {
        _close_after_work();
        return true;
    }
    return false;
}

bool Session::_open_browser(const std::string& url) const {
    auto rendezvous = std::make_shared<Rendezvous>();
    m_hub->report([&](ImportSignals& s) { Q_EMIT s.browser_requested(QString::fromStdString(url), rendezvous); });
    return await_answer(*m_hub, *rendezvous, "opened");
}

bool Session::_confirm_approval(const ApprovalDetails& details) const {
    auto rendezvous = std::make_shared<Rendezvous>();
    m_hub->report([&](ImportSignals& s) { Q_EMIT s.approval_requested(details, rendezvous); });
    return await_answer(*m_hub, *rendezvous, "approved", m_upload_cancel_event.get());
}

bool Session::upload_cancelled() const { return m_upload_cancel_event->is_set(); }

bool Session::approval_wanted() const { return !closing() && !m_upload_cancel_event->is_set(); }

std::shared_ptr<const CancelEvent> Session::_shutdown_event() const {
    return std::shared_ptr<const CancelEvent>(m_hub, &m_hub->shutdown);
}

DriveReader Session::_drive_reader_for(const SiteProfile& site, std::shared_ptr<const CancelEvent> cancel) const {
    return [read = m_options.drive_reader, gateways = m_options.gateway_factory, site,
            cancel](const std::set<std::string>& unit_ids) {
        KestrovaGateway gateway = gateways(site);
        gateway.set_cancel_event(cancel.get());
        return read(site, unit_ids, cancel.get(), gateway);
    };
}

// ---------------------------------------------------------------- what the view shows

void Session::_set_status(const QString& text) { m_status = ShownText{text, !text.isEmpty()}; }

void Session::_hide_status() { m_status.shown = false; }

void Session::show_status(const QString& text) {
    _set_status(text);
    Q_EMIT changed();
}

void Session::_set_connection(ConnectionStatus status) { m_connection = status; }

void Session::_show_log(const QString& text) {
    if (closing()) return;
    // During an import that reports progress the line shows the position counter instead.
    if (m_job == JobKind::import && !m_progress_states.empty()) return;
    show_status(text);
}

}  // namespace kestrova
