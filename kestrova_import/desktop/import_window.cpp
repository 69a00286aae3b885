#include "desktop/import_window.h"
#include "desktop/plain_text.h"

#include <algorithm>
#include <iostream>

#include <QCloseEvent>
#include <QDesktopServices>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include "adb/adb.h"
#include "desktop/branding.h"
#include "desktop/preview.h"
#include "desktop/recording_list.h"
#include "e2/wifi/server.h"
#include "platform/system.h"

namespace kestrova {

// ---------------------------------------------------------------- progress states

void ProgressStates::set(const ClipProgress& progress) {
    if (auto found = index_.find(progress.name); found != index_.end()) {
        entries_[found->second].second = progress;
        return;
    }
    index_.emplace(progress.name, entries_.size());
    entries_.emplace_back(progress.name, progress);
}

const ClipProgress* ProgressStates::find(const std::string& name) const {
    auto found = index_.find(name);
    return found == index_.end() ? nullptr : &entries_[found->second].second;
}

bool ProgressStates::erase(const std::string& name) {
    auto found = index_.find(name);
    if (found == index_.end()) return false;
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(found->second));
    index_.clear();
    for (std::size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first, i);
    return true;
}

// ---------------------------------------------------------------- construction and shutdown

ImportWindow::ImportWindow(ImportWindowOptions options)
    : profile_path(options.profile_path.value_or(settings_path())),
      importer(std::move(options.importer)),
      uploader_factory(std::move(options.uploader_factory)),
      drive_reader(std::move(options.drive_reader)),
      cleaner(std::move(options.cleaner)),
      account(std::move(options.account)),
      gateway_factory(std::move(options.gateway_factory)),
      approver(std::move(options.approver)),
      cancel_event(std::make_shared<CancelEvent>()),
      upload_cancel_event(std::make_shared<CancelEvent>()) {
    if (options.data_root) {
        data_root = options.data_root;
    } else {
        // Takes the single-instance lock for as long as the window lives.
        workspace = std::make_unique<WorkWorkspace>();
        data_root = workspace->path();
    }
    auto_detect_e2 = !importer;
    if (!importer) importer = sync_recordings;
    restore_at_start = !options.profile_path && !options.data_root;
    if (!uploader_factory) uploader_factory = drive_uploader;
    if (!drive_reader) drive_reader = read_drive_recordings;
    if (!cleaner)
        cleaner = [](const DeviceSource& source, const DriveReader& reader, const Log& log, const CancelEvent* cancel) {
            cleanup_uploaded_recording(source, reader, log, cancel);
        };
    if (!account)
        account = std::make_shared<KestrovaAccount>(std::nullopt, nullptr,
                                                    SessionStore(profile_path.parent_path() / "session.token"));
    if (!gateway_factory) gateway_factory = [account = account](const SiteProfile& site) { return account->gateway(site); };
    if (!approver)
        approver = [](const std::filesystem::path& path, const KestrovaGateway& gateway, const CancelEvent* cancel,
                      const ConfirmApproval& confirm) { return approve_recording(path, gateway, confirm, cancel); };

    auto timer = [this](int interval, bool single_shot, void (ImportWindow::*slot)()) {
        auto* created = new QTimer(this);
        created->setInterval(interval);
        created->setSingleShot(single_shot);
        connect(created, &QTimer::timeout, this, slot);
        return created;
    };
    loading_timer = timer(500, false, &ImportWindow::_animate_loading);
    _refresh_timer = timer(120, true, &ImportWindow::_flush_progress);
    connection_timer = timer(2500, false, &ImportWindow::_check_connection);
    e2_wifi_pc_recordings_timer = timer(1000, false, &ImportWindow::_check_for_new_e2_pc_recordings);
    e2_usb_timer = timer(2000, false, &ImportWindow::_detect_e2_usb);

    signals = new ImportSignals(this);
    hub = std::make_shared<WorkerHub>(signals);
    _connect_signals();

    _build();
    status_label->setText(QString::fromUtf8(MSG_SIGN_IN_PROMPT));
    if (restore_at_start) QTimer::singleShot(0, this, &ImportWindow::restore_session);
}

void ImportWindow::_connect_signals() {
    const auto queued = Qt::QueuedConnection;
    connect(signals, &ImportSignals::log, this, &ImportWindow::_show_log, queued);
    connect(signals, &ImportSignals::import_log, this, &ImportWindow::_import_log, queued);
    connect(signals, &ImportSignals::clip, this, &ImportWindow::_import_clip_progress, queued);
    connect(signals, &ImportSignals::source, this, &ImportWindow::_import_source_available, queued);
    connect(signals, &ImportSignals::device, this, &ImportWindow::_import_device_available, queued);
    connect(signals, &ImportSignals::done, this, &ImportWindow::_import_attempt_finished, queued);
    connect(signals, &ImportSignals::drive_checked, this, &ImportWindow::_import_drive_checked, queued);
    connect(signals, &ImportSignals::upload_progress, this, &ImportWindow::_upload_progress, queued);
    connect(signals, &ImportSignals::upload_done, this, &ImportWindow::_upload_finished, queued);
    connect(signals, &ImportSignals::login_done, this, &ImportWindow::_login_finished, queued);
    connect(signals, &ImportSignals::browser_requested, this, &ImportWindow::_show_browser, queued);
    connect(signals, &ImportSignals::approval_requested, this, &ImportWindow::_show_approval_confirmation, queued);
    connect(signals, &ImportSignals::connection_checked, this, &ImportWindow::_connection_checked, queued);
    connect(signals, &ImportSignals::e2_usb_detected, this, &ImportWindow::_e2_usb_detected, queued);
    connect(signals, &ImportSignals::discard_done, this, &ImportWindow::_discard_finished, queued);
}

ImportWindow::~ImportWindow() {
    // Detached before any flag is set: a worker woken by a flag would otherwise report into a
    // window that is going. Then the flags: a worker waiting in a rendezvous or polling its
    // cancel flag must see them before anything waits for it, or the join would never return.
    hub->detach();
    hub->closing.store(true);
    cancel_event->set();
    upload_cancel_event->set();
    hub->shutdown.set();
    _join_workers();
}

void ImportWindow::_join_workers() {
    for (auto& thread : threads_) thread->wait();
    threads_.clear();
    worker = nullptr;
    upload_worker = nullptr;
}

void ImportWindow::closeEvent(QCloseEvent* event) {
    if (closed_) {
        event->accept();
        return;
    }
    hub->closing.store(true);
    hub->shutdown.set();
    if (busy) {
        cancel_event->set();
        upload_cancel_event->set();
        _show_status(QString::fromUtf8(MSG_CLOSING));
        _update_controls();
        event->ignore();
        return;
    }
    closed_ = true;
    preview->clear();
    _refresh_timer->stop();
    connection_timer->stop();
    e2_usb_timer->stop();
    _stop_e2_wifi_receiver();
    loading_timer->stop();
    try {
        account->close();
        if (workspace) workspace->close();
    } catch (const std::system_error& error) {
        // The lock is released whatever happens; a run folder that could not go is left for the next start.
        std::cerr << "closing the workspace: " << error.what() << std::endl;
    }
    event->accept();
}

// ---------------------------------------------------------------- jobs

QThread* ImportWindow::_start_thread(const QString& name, std::function<void()> work) {
    std::erase_if(threads_, [this](const std::unique_ptr<QThread>& thread) {
        return thread->isFinished() && thread.get() != worker && thread.get() != upload_worker;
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
    threads_.push_back(std::move(thread));
    return threads_.back().get();
}

void ImportWindow::_begin_foreground_job(const std::string& kind) {
    busy = true;
    job_kind = kind;
}

bool ImportWindow::_end_foreground_job() {
    job_kind.reset();
    worker = nullptr;
    busy = upload_running;
    progress->hide();
    if (closing()) {
        close();
        return true;
    }
    return false;
}

bool ImportWindow::_open_browser(const std::string& url) const {
    auto rendezvous = std::make_shared<Rendezvous>();
    hub->report([&](ImportSignals& s) { Q_EMIT s.browser_requested(qtext(url), rendezvous); });
    return await_answer(*hub, *rendezvous, "opened");
}

bool ImportWindow::_confirm_approval(const ApprovalDetails& details) const {
    auto rendezvous = std::make_shared<Rendezvous>();
    hub->report([&](ImportSignals& s) { Q_EMIT s.approval_requested(details, rendezvous); });
    return await_answer(*hub, *rendezvous, "approved", upload_cancel_event.get());
}

// ---------------------------------------------------------------- status line

void ImportWindow::_show_status(const QString& text) { status_label->setText(text); }

void ImportWindow::show_unexpected_failure() { _show_status(QString::fromUtf8(MSG_UNEXPECTED)); }

void ImportWindow::_show_log(const QString& text) {
    if (closing()) return;
    // During an import that reports progress the line shows the position counter instead.
    if (job_kind == "import" && !progress_states.empty()) return;
    _show_status(text);
}

}  // namespace kestrova
