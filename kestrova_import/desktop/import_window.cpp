#include "desktop/import_window.h"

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

#include "branding.h"
#include "core/adb.h"
#include "desktop/recording_list.h"
#include "platform/system.h"
#include "preview.h"

namespace kestrova {

namespace {

constexpr const char* RESUMABLE_UPLOAD_TEXT = "アップロードを再開できます";
constexpr const char* MSG_RESUMABLE_UPLOADS = "中断したアップロードを再開できます。録画を確認して「提供を承認」を押してください。";

QString qtext(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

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
    restore_at_start = !options.profile_path && !options.data_root;
    if (!uploader_factory) uploader_factory = drive_uploader;
    if (!drive_reader) drive_reader = read_drive_recordings;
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
    e2_wifi_pc_recordings_timer->stop();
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

void ImportWindow::_not_available() { _show_status(QString::fromUtf8(MSG_NOT_AVAILABLE)); }

void ImportWindow::show_unexpected_failure() { _show_status(QString::fromUtf8(MSG_UNEXPECTED)); }

void ImportWindow::_show_log(const QString& text) {
    if (closing()) return;
    // During an import that reports progress the line shows the position counter instead.
    if (job_kind == "import" && !progress_states.empty()) return;
    _show_status(text);
}

// ---------------------------------------------------------------- actions

void ImportWindow::start_import() {
    if (closing() || !_screen_state().can_connect()) return;
    _not_available();
}

void ImportWindow::show_site_menu() {
    if (closing()) return;
    if (!profile) {
        start_login();
        return;
    }
    _not_available();
}

void ImportWindow::start_login() {
    if (busy || closing()) return;
    _not_available();
}

void ImportWindow::restore_session() {
    // The saved session comes back through the sign-in flow; until this build carries it the
    // window starts signed out.
}

void ImportWindow::start_upload() {
    if (closing() || !_screen_state().can_approve()) return;
    _not_available();
}

void ImportWindow::cancel_upload() {
    if (closing() || !upload_running) return;
    upload_cancel_event->set();
    upload_status_label->setText(upload_saved ? "端末からの削除を中止しています…" : "アップロードを中止しています…");
    _update_controls();
}

void ImportWindow::confirm_discard() {
    if (closing() || !_screen_state().can_delete()) return;
    _not_available();
}

void ImportWindow::show_recording_folder() {
    if (closing()) return;
    if (const auto record = selected_recording()) {
        try {
            reveal_folder(read_recording(record->path).path);
        } catch (const ImportFailure& failure) {
            refresh_recordings(true);
            _show_status(QString::fromUtf8(failure.what()));
        } catch (const std::system_error&) {
            refresh_recordings(true);
            _show_status(QString::fromUtf8(MSG_FOLDER_OPEN));
        }
        return;
    }
    if (const auto problem = selected_problem(); problem && problem->path) {
        try {
            reveal_folder(*problem->path);
        } catch (const ImportFailure& failure) {
            _show_status(QString::fromUtf8(failure.what()));
        } catch (const std::system_error&) {
            _show_status(QString::fromUtf8(MSG_FOLDER_OPEN));
        }
    }
}

void ImportWindow::open_drive() {
    if (closing() || !profile) return;
    const QUrl address(qtext(profile->api_base_url + "/evidence/sites/" + profile->site_id + "/approved-data"));
    if (!QDesktopServices::openUrl(address)) _show_status(QString::fromUtf8(MSG_DRIVE_OPEN));
}

// ---------------------------------------------------------------- import reports

void ImportWindow::_import_log(int attempt, const QString& text) {
    if (attempt == _import_attempt) _show_log(text);
}

void ImportWindow::_import_clip_progress(int attempt, const ClipProgress& progress) {
    if (attempt == _import_attempt) _clip_progress(progress);
}

void ImportWindow::_import_source_available(int attempt, const DeviceSource& source) {
    if (attempt == _import_attempt) _source_available(source);
}

void ImportWindow::_import_device_available(int attempt, const DeviceTransport& transport, const QString& root) {
    if (attempt == _import_attempt) _device_available(transport, root.toStdString());
}

void ImportWindow::_import_drive_checked(int attempt, const DriveRecordings& recordings, const QString& error) {
    if (attempt == _import_attempt) _drive_checked(recordings, error.toStdString());
}

void ImportWindow::_import_attempt_finished(int attempt, const OptionalSyncSummary& summary, const QString& error,
                                            bool cancelled) {
    if (attempt == _import_attempt) _import_finished(summary, error, cancelled);
}

void ImportWindow::_clip_progress(const ClipProgress& progress) {
    if (closing() || _ignore_import_progress) return;
    const auto selected = selected_recording();
    progress_states.set(progress);
    const bool importing = busy && job_kind == "import";
    if (importing && progress.total > 0) {
        const bool settled = progress.state == ClipState::ready || progress.state == ClipState::drive_saved ||
                             progress.state == ClipState::cleanup_pending || progress.state == ClipState::error;
        this->progress->setRange(0, progress.total);
        this->progress->setValue(settled ? progress.position : progress.position - 1);
        _show_status(QString("録画を確認中 %1 / %2").arg(progress.position).arg(progress.total));
    }
    const bool settled_copy = progress.state == ClipState::ready || progress.state == ClipState::error;
    if (progress.path && settled_copy) {
        try {
            recording_names[read_recording(*progress.path).unit_id] = progress.name;
        } catch (const ImportFailure&) {
            // An unreadable folder simply stays out of the list.
        } catch (const std::system_error&) {
        }
    }
    if (progress.state == ClipState::error) {
        blocked_names.insert(progress.name);
        if (selected && _recording_name(*selected) == progress.name) {
            preview->clear();
            _update_controls();
        }
    } else if (progress.state == ClipState::ready) {
        blocked_names.erase(progress.name);
    }
    if (settled_copy || progress.state == ClipState::drive_saved) _library_dirty = true;
    // During an import the list is rebuilt when sources arrive, not for every report.
    if (importing) return;
    if (!_refresh_timer->isActive()) _refresh_timer->start();
}

void ImportWindow::_source_available(const DeviceSource& source) {
    if (closing() || _ignore_import_progress || uploaded_unit_ids.contains(source.unit_id)) return;
    device_sources[source.unit_id] = source;
    recording_names[source.unit_id] = source.name;
    device_connected = true;
    _set_connection_status("connected");
    if (const auto adb = std::dynamic_pointer_cast<Adb>(source.adb)) {
        device_transport = DeviceTransport{platform::utf8_of(adb->executable()), adb->transport_id().value_or(""),
                                           source.serial};
        connection_timer->start();
    }
    if (const auto* state = progress_states.find(source.name); state && state->state == ClipState::ready) {
        if (!_refresh_timer->isActive()) _refresh_timer->start();
    }
    _update_controls();
}

void ImportWindow::_device_available(const DeviceTransport& transport, const std::string& root) {
    if (job_kind != "import" || closing() || _ignore_import_progress) return;
    device_transport = transport;
    device_root = root;
    device_connected = true;
    _set_connection_status("connected");
    connection_timer->start();
    _update_controls();
}

void ImportWindow::_drive_checked(const DriveRecordings&, const std::string& error) {
    if (closing()) return;
    const bool importing = busy && job_kind == "import";
    if (importing && _ignore_import_progress) return;
    drive_synced = error.empty();
    completion_error = error;
    if (!importing) {
        if (!error.empty()) {
            _show_status(qtext(error));
        } else if (std::any_of(upload_states.begin(), upload_states.end(),
                               [](const auto& entry) { return entry.second == RESUMABLE_UPLOAD_TEXT; })) {
            _show_status(QString::fromUtf8(MSG_RESUMABLE_UPLOADS));
        }
        refresh_recordings(false);
    }
    _update_controls();
}

void ImportWindow::_flush_progress() {
    if (closing()) return;
    const bool rescan = _library_dirty;
    _library_dirty = false;
    refresh_recordings(rescan);
}

void ImportWindow::_import_finished(const OptionalSyncSummary&, const QString&, bool) {
    _refresh_timer->stop();
    _library_dirty = false;
    if (_end_foreground_job()) return;
    // What the outcome means for the device state and the status line is the import flow's.
    refresh_recordings(true);
    _records_before_import.reset();
    _ignore_import_progress = false;
    _update_controls();
}

// ---------------------------------------------------------------- other jobs' reports

void ImportWindow::_upload_progress(const UploadProgress&) {
    // Progress texts belong to the upload flow, which this build does not carry yet.
}

void ImportWindow::_upload_finished(const OptionalUploadResult&, const QString&, bool, const QString&) {
    upload_running = false;
    upload_worker = nullptr;
    if (job_kind == "upload") job_kind.reset();
    busy = job_kind.has_value();
    upload_record.reset();
    _refresh_timer->stop();
    upload_progress_bar->hide();
    if (closing()) {
        if (!busy) close();
        return;
    }
    refresh_recordings(true);
    _update_controls();
}

void ImportWindow::_login_finished(const OptionalAccountState&, const QString& error) {
    if (_end_foreground_job()) return;
    if (!error.isEmpty()) _show_status(error);
    _update_controls();
}

void ImportWindow::_discard_finished(const DiscardedEntry&, const QString& error, bool) {
    if (_end_foreground_job()) return;
    if (!error.isEmpty()) _show_status(error);
    _update_controls();
}

void ImportWindow::_show_browser(const QString& url, const RendezvousPtr& rendezvous) {
    const CompletesRendezvous completes(rendezvous);
    if (closing()) return rendezvous->answer("opened", false);
    const QUrl address(url, QUrl::StrictMode);
    const QUrl origin(qtext(account->api_origin()), QUrl::StrictMode);
    // Only pages of the service itself are opened.
    if (!address.isValid() || address.scheme() != origin.scheme() || address.host() != origin.host() ||
        address.port() != origin.port())
        return rendezvous->answer("opened", false);
    rendezvous->answer("opened", QDesktopServices::openUrl(address));
}

void ImportWindow::_show_approval_confirmation(const ApprovalDetails& details, const RendezvousPtr& rendezvous) {
    const CompletesRendezvous completes(rendezvous);
    if (closing() || upload_cancel_event->is_set()) return rendezvous->answer("approved", false);
    QMessageBox box(QMessageBox::Question, "撮影データの提供を承認",
                    details.statement.empty() ? QString("この撮影データを提供しますか？") : qtext(details.statement),
                    QMessageBox::NoButton, this);
    // The statement and the site name come from outside: shown as written, never as HTML.
    box.setTextFormat(Qt::PlainText);
    box.setInformativeText(QString("保存先：%1\n対象：この録画の %2 ファイル\n確認済みの同意：現場 %3 件、撮影参加者 %4 件\n\n"
                                   "映像と音声を確認し、提供してよければ承認してください。")
                               .arg(profile ? qtext(profile->site_name) : QString())
                               .arg(static_cast<qsizetype>(details.fileNames.size()))
                               .arg(details.siteAgreementCount)
                               .arg(details.staffConsentCount));
    auto* approve = box.addButton("承認してアップロード", QMessageBox::AcceptRole);
    box.addButton("戻る", QMessageBox::RejectRole);
    box.setDefaultButton(approve);
    box.exec();
    rendezvous->answer("approved", box.clickedButton() == approve);
}

void ImportWindow::_connection_checked(const DeviceTransport&, bool) {
    connection_check_running = false;
    // Losing the device is handled by the connection flow.
}

void ImportWindow::_e2_usb_detected(bool) { e2_usb_detection_running = false; }

void ImportWindow::_check_connection() {
    // Probing the device transport belongs to the connection flow; its timer is not started before.
}

void ImportWindow::_detect_e2_usb() {
    // E2 detection belongs to the connection flow; its timer is not started before.
}

void ImportWindow::_check_for_new_e2_pc_recordings() {
    // The Wi-Fi receiver's polling belongs to the connection flow; its timer is not started before.
}

}  // namespace kestrova
