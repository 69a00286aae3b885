// What the user does with a reviewed recording: approve it (the approval bound to its files,
// the upload to Drive, the device original retired, the PC copy removed), or discard it on the
// device and the PC; and the two menu actions that open its folder and the site's Drive page.

#include <QAbstractButton>
#include <QDesktopServices>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QUrl>

#include "desktop/branding.h"
#include "desktop/import_window.h"
#include "desktop/plain_text.h"
#include "desktop/preview.h"
#include "desktop/recording_list.h"
#include "desktop/window_texts.h"
#include "e2/wifi/server.h"
#include "platform/system.h"
#include "recording/staging.h"

namespace kestrova {

namespace {

constexpr const char* WAITING_FOR_APPROVAL = "承認待ち";
constexpr const char* MSG_PREPARING_APPROVAL = "この録画の承認内容を確認しています…";
constexpr const char* MSG_CLEANING_DEVICE = "保存を確認しました。端末から録画を削除しています…";
constexpr const char* MSG_WIFI_NOT_MARKED = "アップロードは完了しました。E2への保存完了通知は次回再試行します。";
// _upload_finished compares the clean-up text with this constant and the next to learn that the
// device original remains, so the worker has to pass either one on unaltered.
constexpr const char* MSG_CLEANUP_RETRY = "アップロードは完了しました。端末からの削除は、次の接続で再試行します。";
constexpr const char* MSG_CLEANUP_RECONNECT =
    "アップロードは完了しました。端末から削除できなかったため、もう一度「端末を再確認」を押してください。";
constexpr const char* MSG_UPLOAD_FAILED =
    "アップロードできませんでした。インターネット接続を確認し、もう一度「提供を承認」を押してください。";
constexpr const char* MSG_PC_COPY_LEFT = "PCのコピーを削除できませんでした。次の接続時に再確認します。";
constexpr const char* MSG_UPLOAD_CANCELLED =
    "アップロードを中止しました。同じ録画を選んで「提供を承認」を押すと再開できます。";
constexpr const char* MSG_UPLOAD_UNCONFIRMED =
    "アップロードの完了を確認できませんでした。もう一度「提供を承認」を押してください。";
constexpr const char* MSG_DISCARD_WAITING = "取り込みを止めて、選んだ録画を削除します…";
constexpr const char* MSG_DISCARDING = "端末上の録画を確認して削除しています…";
constexpr const char* MSG_DISCARDED = "録画を削除しました。";
constexpr const char* MSG_DISCARD_FAILED = "録画を削除できませんでした。端末を再確認してください。";
constexpr const char* MSG_PC_REVIEW_COPY_LEFT = "端末からは削除しました。PCの確認用コピーを削除できませんでした。";

// Labels of a message box show what they are given as written: a statement or a site name
// holding markup must never become a link.
void plain_labels(QMessageBox& box) {
    box.setTextFormat(Qt::PlainText);
    // Reaches the labels the box has already created, so it must run after its texts are set.
    for (QLabel* label : box.findChildren<QLabel*>()) label->setTextFormat(Qt::PlainText);
}

// The percentage appears in the uploading state alone; a state not listed gets the general label
// without a number.
QString upload_label(const UploadProgress& progress, std::uint64_t percentage) {
    if (progress.state == "verifying") return "録画を確認中";
    if (progress.state == "uploading") return QString("アップロード中 %1%").arg(percentage);
    if (progress.state == "verifying_remote" || progress.state == "completed") return "保存結果を確認中";
    if (progress.state == "cleaning_device") return "端末から削除中";
    return "アップロード中";
}

}  // namespace

// ---------------------------------------------------------------- approval and upload

void ImportWindow::start_upload() {
    // Runs up to the thread start without waiting for the network: it checks the selection, reads
    // the recording again from disk, sets the upload state and hands a job to the worker.
    // _upload_finished undoes that state.
    const auto selected = selected_recording();
    if (closing() || !selected || !_screen_state().can_approve()) return;
    Recording record;
    try {
        record = read_recording(selected->path);
    } catch (const ImportFailure& failure) {
        refresh_recordings(true);
        _show_status(failure.what());
        return;
    } catch (const std::system_error&) {
        refresh_recordings(true);
        _show_status(MSG_UPLOAD_IO);
        return;
    }
    upload_running = true;
    // An upload may run beside another foreground job. That job then keeps job_kind, which is why
    // _upload_finished resets it for "upload" alone.
    if (!busy) _begin_foreground_job("upload");
    upload_record = record;
    upload_saved = false;
    // A cancel left from an earlier upload would otherwise stop this one as soon as it began.
    upload_cancel_event->clear();
    upload_states[record.unit_id] = WAITING_FOR_APPROVAL;
    upload_status_label->setText(qtext(record.created_text) + " — 承認内容を準備しています…");
    upload_status_label->show();
    // A range of 0 to 0 makes the bar a busy indicator until a progress report brings a total.
    upload_progress_bar->setRange(0, 0);
    upload_progress_bar->show();
    _show_status(MSG_PREPARING_APPROVAL);
    _update_controls();
    refresh_recordings(false);

    // The job copies the profile, record and transport, so a later change of these window fields
    // does not reach the running upload.
    UploadJob job{*profile, record, std::nullopt, device_transport,
                  e2_wifi_receiver ? e2_wifi_receiver->store() : nullptr, *data_root / "uploads"};
    // Without an entry the job has no source, and the worker skips the device clean-up.
    if (auto source = device_sources.find(record.unit_id); source != device_sources.end()) job.source = source->second;
    upload_worker = _start_thread("kestrova-drive-upload", [this, job = std::move(job)] { _upload_worker(job); });
}

// Runs on the upload thread and leaves widgets alone: results travel as signals through the hub.
// The order is device probe, approval, upload, Wi-Fi mark, then device clean-up, so nothing is
// removed from the device before the upload has returned the expected unit. The result, error,
// cancel flag and clean-up sentence go out together in upload_done.
void ImportWindow::_upload_worker(const UploadJob& job) const {
    // Only values captured at the start and collaborators that never change are used here.
    const CancelEvent* cancel = upload_cancel_event.get();
    const std::string& unit_id = job.record.unit_id;
    auto log = [hub = hub](const std::string& text) {
        hub->report([&](ImportSignals& s) { Q_EMIT s.log(qtext(text)); });
    };
    OptionalUploadResult result;
    std::string error;
    std::string cleanup;
    bool cancelled = false;
    // Declared outside the try block so that it can still be closed after a failure or a cancel.
    std::unique_ptr<RecordingUploader> uploader;
    try {
        // A job started with a transport needs the device to answer even before approval;
        // otherwise the window learns of the lost connection and nothing is uploaded.
        if (job.transport && !probe_transport(*job.transport)) {
            hub->report([&](ImportSignals& s) { Q_EMIT s.connection_checked(*job.transport, false); });
            throw ImportFailure(window_text::MSG_DEVICE_LOST);
        }
        KestrovaGateway gateway = gateway_factory(job.site);
        gateway.set_cancel_event(cancel);
        // The callback asks the user through the window while this thread waits for the answer.
        // The uploader is created only after an approval id has come back, so an exception from
        // the approver ends the job before any upload.
        const std::string approval_event_id = approver(job.record.path, gateway, cancel, [this](const ApprovalDetails& details) {
            return _confirm_approval(details);
        });
        uploader = uploader_factory(job.site, gateway, job.journals);
        const UploadResult uploaded = uploader->upload_recording(
            job.record.path, approval_event_id,
            [hub = hub](const UploadProgress& progress) {
                hub->report([&](ImportSignals& s) { Q_EMIT s.upload_progress(progress); });
            },
            cancel);
        // With another unit id, result and error both stay empty and the device is left alone;
        // _upload_finished then reports the upload as unconfirmed, or shows completion_error if
        // that is set.
        if (uploaded.unit_id == unit_id) {
            result = uploaded;
            if (job.wifi_store) {
                // The upload is verified whatever goes wrong here; the E2 is told next time.
                try {
                    job.wifi_store->mark_google_drive_upload_completed(unit_id);
                } catch (...) {
                    // There is room for one clean-up sentence: a device failure further down
                    // replaces this one, and _upload_finished then sees the device text it looks
                    // for.
                    cleanup = MSG_WIFI_NOT_MARKED;
                }
            }
            if (job.source) {
                // Reporting the total as already uploaded keeps the bar at 100 percent, and the
                // state tells _upload_progress that the recording is saved.
                const UploadProgress cleaning{unit_id, "cleaning_device", uploaded.total_bytes, uploaded.total_bytes, ""};
                hub->report([&](ImportSignals& s) { Q_EMIT s.upload_progress(cleaning); });
                log(MSG_CLEANING_DEVICE);
                try {
                    // A failure in this step becomes a clean-up sentence, not an error, so the
                    // finished upload still counts as verified.
                    cleaner(*job.source, _drive_reader_for(job.site, upload_cancel_event), log, cancel);
                } catch (const ImportFailure&) {
                    cleanup = MSG_CLEANUP_RETRY;
                } catch (const std::system_error&) {
                    cleanup = MSG_CLEANUP_RETRY;
                } catch (const std::exception&) {
                    // Other errors ask the user to check the device again, while the two kinds
                    // above announce a retry at the next connection.
                    cleanup = MSG_CLEANUP_RECONNECT;
                }
            }
        }
    } catch (const ImportCancelled&) {
        // This handler stands ahead of the general ones so that a stop is reported as cancelled
        // with an empty error, which gives it its own text in _upload_finished.
        cancelled = true;
    } catch (const ImportFailure& failure) {
        error = failure.what();
    } catch (const std::exception&) {
        error = MSG_UPLOAD_FAILED;
    }
    // Null when the job ended before the factory returned, for example on a refused approval.
    if (uploader) {
        try {
            uploader->close();
        } catch (...) {
            // Closing is best effort; the upload's own outcome is what is reported.
        }
    }
    hub->report([&](ImportSignals& s) { Q_EMIT s.upload_done(result, qtext(error), cancelled, qtext(cleanup)); });
}

// Shows the question in the window and stores the answer the upload thread is waiting for. Each
// path answers, and everything except a click on the approve button counts as a refusal.
void ImportWindow::_show_approval_confirmation(const ApprovalDetails& details, const RendezvousPtr& rendezvous) {
    // Being declared first it is destroyed last, after the answer is stored and the box is gone,
    // on the early return as well.
    const CompletesRendezvous completes(rendezvous);
    // A close or cancel that came before the box could open is answered without showing it.
    if (closing() || upload_cancel_event->is_set()) return rendezvous->answer("approved", false);
    QMessageBox box(QMessageBox::Question, "撮影データの提供を承認",
                    details.statement.empty() ? QString("この撮影データを提供しますか？") : qtext(details.statement),
                    QMessageBox::NoButton, this);
    box.setInformativeText(QString("保存先：%1\n対象：この録画の %2 ファイル\n確認済みの同意：現場 %3 件、撮影参加者 %4 件\n\n"
                                   "映像と音声を確認し、提供してよければ承認してください。")
                               .arg(profile ? qtext(profile->site_name) : QString())
                               .arg(static_cast<qsizetype>(details.fileNames.size()))
                               .arg(details.siteAgreementCount)
                               .arg(details.staffConsentCount));
    plain_labels(box);
    auto* approve = box.addButton("承認してアップロード", QMessageBox::AcceptRole);
    box.addButton("戻る", QMessageBox::RejectRole);
    box.setDefaultButton(approve);
    box.exec();
    // The box ran an event loop of its own: a close or a cancel meanwhile is a refusal.
    rendezvous->answer("approved", box.clickedButton() == approve && !closing() && !upload_cancel_event->is_set());
}

// Reports are queued behind other events, so one may arrive after its upload has ended or the
// window has closed; such a report, or one for another unit, is dropped.
void ImportWindow::_upload_progress(const UploadProgress& progress) {
    if (_closed() || !upload_running || !upload_record || progress.unit_id != upload_record->unit_id) return;
    const std::uint64_t total = progress.total_bytes;
    // The clamp keeps the bar within its range: 1200 bytes reported of 1000 count as 1000, or 100
    // percent. A total of zero avoids the division and selects the busy indicator below.
    const std::uint64_t transferred = total == 0 ? 0 : std::min(progress.bytes_uploaded, total);
    // Integer division rounds down, so 999 of 1000 bytes show 99 percent and 100 appears only at
    // the full total.
    const std::uint64_t percentage = total == 0 ? 0 : transferred * 100 / total;
    const QString label = upload_label(progress, percentage);
    // From here a cancel concerns the device clean-up, and cancel_upload words its status line
    // accordingly.
    if (progress.state == "cleaning_device") upload_saved = true;
    upload_states[upload_record->unit_id] = label.toStdString();
    if (total > 0) {
        upload_progress_bar->setRange(0, 100);
        upload_progress_bar->setValue(static_cast<int>(percentage));
    } else {
        upload_progress_bar->setRange(0, 0);
    }
    const QString detail =
        total > 0 ? label + " · " + byte_text(static_cast<std::int64_t>(transferred)) + " / " +
                        byte_text(static_cast<std::int64_t>(total))
                  : label;
    upload_status_label->setText(qtext(upload_record->created_text) + " — " + detail);
    _show_status(detail);
    // A timer already running is left alone, because restarting it would push back its timeout and
    // a steady stream of reports could keep it from firing.
    if (!_refresh_timer->isActive()) _refresh_timer->start();
}

void ImportWindow::cancel_upload() {
    if (closing() || !upload_running) return;
    // This only requests the stop. The worker ends in its own time, and upload_running stays true
    // until _upload_finished handles its signal.
    upload_cancel_event->set();
    upload_status_label->setText(upload_saved ? "端末からの削除を中止しています…" : "アップロードを中止しています…");
    _update_controls();
}

// Resets the job state first, then settles a verified upload: forget the device source, remove the
// PC copy and record what is left to clean. Status texts and a waiting site switch come last.
void ImportWindow::_upload_finished(const OptionalUploadResult& result, const QString& error, bool cancelled,
                                    const QString& cleanup_error) {
    // Copied because upload_record is reset a few lines down, while the rest of the method still
    // needs the recording.
    const std::optional<Recording> record = upload_record;
    upload_running = false;
    upload_worker = nullptr;
    // If an import is running beside the upload, its kind stays and busy remains true.
    if (job_kind == "upload") job_kind.reset();
    busy = job_kind.has_value();
    upload_record.reset();
    _refresh_timer->stop();
    upload_progress_bar->hide();
    if (_closed()) return;

    // All conditions must hold before the PC copy may go; an empty result, a foreign unit id, an
    // error or a cancel each keep it.
    const bool verified = record && result && result->unit_id == record->unit_id && error.isEmpty() && !cancelled;
    QString cleanup = cleanup_error;
    if (verified) {
        const std::string& unit_id = record->unit_id;
        const std::string name = _recording_name(*record);
        uploaded_unit_ids.insert(unit_id);
        // Only the device clean-up's own sentences mean the original is still on the device; a
        // Wi-Fi store that was not told leaves a retired recording retired.
        const bool device_left = cleanup == MSG_CLEANUP_RETRY || cleanup == MSG_CLEANUP_RECONNECT;
        device_sources.erase(unit_id);
        recording_names.erase(unit_id);
        // Has to precede the removal of the copy, since Windows can refuse to delete a file the
        // player holds open. A preview of another recording keeps playing.
        if (preview->path == record->preview_path) preview->clear();  // releases the file
        bool copy_left = false;
        try {
            remove_uploaded_local_copy(*recordings_root, unit_id);
        } catch (const ImportFailure&) {
            copy_left = true;
        } catch (const std::system_error&) {
            copy_left = true;
        }
        // Added after device_left was worked out, because the longer text would no longer equal
        // either clean-up constant.
        if (copy_left) cleanup += (cleanup.isEmpty() ? "" : " ") + QString(MSG_PC_COPY_LEFT);
        // A remaining device original outranks a remaining PC copy in the state; the error text
        // still carries both sentences.
        progress_states.set(ClipProgress{.name = name,
                                         .state = device_left ? ClipState::cleanup_pending
                                                  : copy_left ? ClipState::local_cleanup_pending
                                                              : ClipState::drive_saved,
                                         .error = cleanup.toStdString(),
                                         .unit_id = unit_id});
    }
    refresh_recordings(true);
    // The bookkeeping above also runs for a closing window. If another job is still busy, the
    // window stays open here and waits for it.
    if (closing()) {
        if (!busy) close();
        return;
    }
    if (!record) return;

    QString text;
    if (verified) {
        upload_states.erase(record->unit_id);
        text = cleanup.isEmpty() ? qtext(record->created_text) + " のアップロードが完了しました。" : cleanup;
    } else if (cancelled) {
        // The entry stays in the list with this label, whereas a verified upload drops its label
        // above.
        upload_states[record->unit_id] = "中止・再開できます";
        text = MSG_UPLOAD_CANCELLED;
    } else {
        upload_states[record->unit_id] = "再度アップロードできます";
        // The worker's own error comes first, then completion_error; the general sentence covers a
        // result that came back empty without an error.
        text = !error.isEmpty()            ? error
               : !completion_error.empty() ? qtext(completion_error)
                                           : QString(MSG_UPLOAD_UNCONFIRMED);
    }
    _show_status(text);
    upload_status_label->setText(text);
    // A clean success leaves no message: the recording simply leaves the list.
    const bool quiet = verified && cleanup.isEmpty();
    upload_status_label->setVisible(!quiet);
    if (quiet) status_label->hide();
    refresh_recordings(false);
    _update_controls();
    // Comes last, when the upload no longer counts as running and its texts are settled.
    _complete_site_switch();
}

// ---------------------------------------------------------------- discard

void ImportWindow::confirm_discard() {
    if (closing()) return;
    const auto record = selected_recording();
    // A problem is looked up only without a selected recording, so at most one of the two is set;
    // _perform_discard relies on that.
    const auto problem = record ? std::nullopt : selected_problem();
    if (!_screen_state().can_delete()) return;
    // The wording differs because discarding a problem entry keeps its collected data on the PC,
    // while a recording loses its PC copy too.
    const bool e2_rejected = problem && problem->state == ClipState::rejected;
    QMessageBox box(QMessageBox::Question, "録画を削除",
                    e2_rejected ? "PCへ回収した残存データと診断記録を残し、E2上の録画を削除しますか？\n"
                                  "E2上から削除したデータは元に戻せません。"
                                : "この録画を端末とPCから削除しますか？\n削除した録画は元に戻せません。",
                    QMessageBox::Cancel | QMessageBox::Yes, this);
    box.button(QMessageBox::Yes)->setText("はい");
    box.button(QMessageBox::Cancel)->setText("キャンセル");
    // Cancel is the default, so pressing Enter by habit deletes nothing; the approval question
    // defaults to its approve button instead.
    box.setDefaultButton(QMessageBox::Cancel);
    plain_labels(box);
    if (box.exec() != QMessageBox::Yes) return;

    // The question ran an event loop of its own (an import may have started, the device may
    // have gone): the selection is taken again and must still be the entry asked about.
    if (_closed() || closing()) return;
    const auto record_now = selected_recording();
    const auto problem_now = record_now ? std::nullopt : selected_problem();
    // Recordings are matched by path and problems by name. A selection that moved, or changed from
    // one kind to the other, ends the discard without a message.
    const bool same = record ? record_now && record_now->path == record->path
                             : problem_now && problem && problem_now->name == problem->name;
    if (!same || !_screen_state().can_delete()) return;

    // A running import is told to stop and the choice is parked in pending_discard; nothing is
    // deleted on this path.
    if (job_kind == "import") {
        pending_discard = PendingDiscard{record_now, problem_now};
        cancel_event->set();
        _show_status(MSG_DISCARD_WAITING);
        _update_controls();
        return;
    }
    _perform_discard(record_now, problem_now);
}

// Expects exactly one of record and problem: the worker reads the record whenever there is no
// problem. The preview is cleared first so that its files are closed before removal starts.
void ImportWindow::_perform_discard(const std::optional<Recording>& record, const std::optional<ClipProgress>& problem) {
    preview->clear();
    _begin_foreground_job("discard");
    // confirm_discard may have set this same event to stop an import; left set, it would cancel
    // the deletion too.
    cancel_event->clear();
    progress->setRange(0, 0);
    progress->show();
    _show_status(MSG_DISCARDING);
    _update_controls();

    // Looked up here, before the thread starts, so the worker need not read a map the window may
    // change. It stays empty when no device original is known.
    std::optional<DeviceSource> source;
    if (record)
        if (auto found = device_sources.find(record->unit_id); found != device_sources.end()) source = found->second;
    // The lambda captures copies and not the window, and reports its outcome through the hub.
    worker = _start_thread(
        "kestrova-discard-recording",
        [hub = hub, record, problem, source, transport = device_transport, root = device_root,
         output = recordings_root, cancel = cancel_event] {
            std::string error;
            bool device_deleted = false;
            try {
                if (transport && !probe_transport(*transport)) {
                    hub->report([&](ImportSignals& s) { Q_EMIT s.connection_checked(*transport, false); });
                    throw ImportFailure(window_text::MSG_DEVICE_LOST);
                }
                if (problem) {
                    discard_problem_capture(transport, root.value_or(""), problem->name, problem->path,
                                            staging_directory(*output), cancel.get());
                } else {
                    discard_unapproved_recording(source, record->path, cancel.get());
                }
                // Set between the device step and the PC step, so a failure to remove the PC copy
                // arrives as an error with this flag true, and _discard_finished can tell the two
                // apart.
                device_deleted = true;
                // A problem entry keeps what was collected to the PC for it.
                if (record) remove_uploaded_local_copy(*output, record->unit_id);
            } catch (const ImportFailure& failure) {
                error = failure.what();
            } catch (const std::exception&) {
                error = MSG_DISCARD_FAILED;
            }
            // Carries the whole entry back, so _discard_finished does not depend on what is
            // selected by then.
            const DiscardedEntry discarded = record ? DiscardedEntry(*record) : DiscardedEntry(*problem);
            hub->report([&](ImportSignals& s) { Q_EMIT s.discard_done(discarded, qtext(error), device_deleted); });
        });
}

void ImportWindow::_discard_finished(const DiscardedEntry& selected, const QString& error, bool device_deleted) {
    job_kind.reset();
    worker = nullptr;
    // An upload may still be running beside the discard and keeps the window busy.
    busy = upload_running;
    progress->hide();
    if (_closed()) return;
    // The entry is forgotten once the device copy is gone, even if the PC copy could not be
    // removed; after a device failure it stays as it was.
    if (device_deleted) {
        std::string name;
        if (const auto* record = std::get_if<Recording>(&selected)) {
            name = _recording_name(*record);
            device_sources.erase(record->unit_id);
            recording_names.erase(record->unit_id);
            upload_states.erase(record->unit_id);
        } else {
            name = std::get<ClipProgress>(selected).name;
        }
        progress_states.erase(name);
        preview->clear();
        refresh_recordings(true);
    }
    // Three outcomes: no error, an error after the device deletion (the PC copy remains), and an
    // error before it, whose own text is shown.
    _show_status(error.isEmpty()    ? QString(MSG_DISCARDED)
                 : device_deleted ? QString(MSG_PC_REVIEW_COPY_LEFT)
                                  : error);
    _update_controls();
    if (closing()) {
        close();
        return;
    }
    // A waiting site switch goes ahead of a new import, which would otherwise start under the old
    // site.
    if (pending_profile) {
        _complete_site_switch();
        return;
    }
    // Collecting goes on after a successful device deletion, including when an import was stopped
    // for it. After a failed one no import starts by itself.
    if (device_deleted && device_transport) start_import();
}

// ---------------------------------------------------------------- the menu actions

void ImportWindow::show_recording_folder() {
    if (closing()) return;
    if (const auto record = selected_recording()) {
        try {
            // The recording is read again first, so an entry that has since become unreadable
            // leads to a refreshed list and a message.
            reveal_folder(read_recording(record->path).path);
        } catch (const ImportFailure& failure) {
            refresh_recordings(true);
            _show_status(failure.what());
        } catch (const std::system_error&) {
            refresh_recordings(true);
            _show_status(MSG_FOLDER_OPEN);
        }
        return;
    }
    // A problem entry without a folder on the PC has nothing to show, and the action ends
    // silently.
    if (const auto problem = selected_problem(); problem && problem->path) {
        try {
            reveal_folder(*problem->path);
        } catch (const ImportFailure& failure) {
            _show_status(failure.what());
        } catch (const std::system_error&) {
            _show_status(MSG_FOLDER_OPEN);
        }
    }
}

void ImportWindow::open_drive() {
    if (closing() || !profile) return;
    const QUrl address(qtext(profile->api_base_url + "/evidence/sites/" + profile->site_id + "/approved-data"));
    // A false result means the desktop did not accept the address; whether the page then loads is
    // not known here.
    if (!QDesktopServices::openUrl(address)) _show_status(MSG_DRIVE_OPEN);
}

}  // namespace kestrova
