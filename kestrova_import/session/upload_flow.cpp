// What the user does with a reviewed recording: approve it (the approval bound to its files,
// the upload to Drive, the device original retired, the PC copy removed), or discard it on the
// device and the PC.

#include <algorithm>

#include "e2/wifi/server.h"
#include "recording/staging.h"
#include "session/list_texts.h"
#include "session/session.h"
#include "session/session_texts.h"
#include "sync/device_actions.h"

namespace kestrova {

namespace {

constexpr const char* WAITING_FOR_APPROVAL = "承認待ち";
constexpr const char* MSG_PREPARING_APPROVAL = "この録画の承認内容を確認しています…";
constexpr const char* MSG_CLEANING_DEVICE = "保存を確認しました。端末から録画を削除しています…";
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

// The percentage only appears in the uploading label; the checking and cleaning stages show words
// alone. A state outside the cases falls through to the plain uploading text.
QString upload_label(const UploadProgress& progress, std::uint64_t percentage) {
    switch (progress.state) {
        case UploadStage::verifying: return "録画を確認中";
        case UploadStage::uploading: return QString("アップロード中 %1%").arg(percentage);
        case UploadStage::verifying_remote:
        case UploadStage::completed: return "保存結果を確認中";
        case UploadStage::cleaning_device: return "端末から削除中";
    }
    return "アップロード中";
}

}  // namespace

// The upload worker's values, captured when the upload starts.
struct UploadJob {
    SiteProfile site;
    Recording record;
    // Empty when the device source of this recording isn't known; the worker then skips the device
    // clean-up and still counts the upload as done.
    std::optional<DeviceSource> source;
    // Empty when no device is connected, in which case the worker does not probe and goes straight
    // to the approval.
    std::optional<DeviceTransport> transport;
    // The Wi-Fi receiver's store, told about the verified upload.
    std::shared_ptr<e2::RecordingStore> wifi_store;
    std::filesystem::path journals;
};

// ---------------------------------------------------------------- approval and upload

void Session::start_upload() {
    // Runs on the session's side: it checks, marks the upload as running and hands copies to the
    // worker. Nothing is marked until the recording has been read, so each early return leaves the
    // session as it was apart from a refreshed list and a message.
    const auto selected = selected_recording();
    if (closing() || !selected || !screen_state().can_approve()) return;
    Recording record;
    try {
        // Read again from the disk, because the list entry may be older than the files that the
        // approval will be bound to.
        record = read_recording(selected->path);
    } catch (const ImportFailure& failure) {
        refresh_recordings(true);
        show_status(failure.what());
        return;
    } catch (const std::system_error&) {
        refresh_recordings(true);
        show_status(QString::fromStdString(sentence(DriveFailure::upload_io)));
        return;
    }
    m_upload_running = true;
    // An upload may start while another job, such as an import, holds the foreground. It then runs
    // beside that job without taking its place, which is why _upload_finished resets m_job only if
    // it is the upload's own.
    if (!m_busy) _begin_foreground_job(JobKind::upload);
    m_upload_record = record;
    m_upload_saved = false;
    const auto previous = m_upload_states.find(record.unit_id);
    // Must be read before the state is overwritten below. It decides at the end whether a clean
    // success is announced or passes silently.
    m_upload_resumed = previous != m_upload_states.end() && previous->second.mark == UploadMark::resumable;
    // The event is reused from one upload to the next; a cancellation left set would stop this one
    // at its first check.
    m_upload_cancel_event->clear();
    m_upload_states[record.unit_id] = {UploadMark::waiting_for_approval, WAITING_FOR_APPROVAL};
    m_upload_line = ShownText{QString::fromStdString(record.created_text) + " — 承認内容を準備しています…", true};
    m_upload_bar = ProgressBar{.shown = true};
    _set_status(MSG_PREPARING_APPROVAL);
    Q_EMIT changed();
    refresh_recordings(false);

    // The worker gets copies, since the session may change its profile, transport and device
    // sources while the upload runs.
    UploadJob job{*m_profile, record, std::nullopt, m_device_transport,
                  m_e2_wifi_receiver ? m_e2_wifi_receiver->store() : nullptr, *m_data_root / "uploads"};
    if (auto source = m_device_sources.find(record.unit_id); source != m_device_sources.end())
        job.source = source->second;
    m_upload_worker = start_thread("kestrova-drive-upload", [this, job = std::move(job)] { _upload_worker(job); });
}

// Runs on the upload thread in a fixed order: probe the device, obtain the approval, upload, tell
// the Wi-Fi store, clean the device. Failures up to the upload become an error or a cancellation;
// later ones that are caught on the spot only fill cleanup. It changes no session state itself,
// but reports through the hub to _upload_progress and _upload_finished.
void Session::_upload_worker(const UploadJob& job) const {
    // Only values captured at the start and collaborators that never change are used here.
    const CancelEvent* cancel = m_upload_cancel_event.get();
    const std::string& unit_id = job.record.unit_id;
    auto log = [hub = m_hub](const std::string& text) {
        hub->report([&](ImportSignals& s) { Q_EMIT s.log(QString::fromStdString(text)); });
    };
    // Stays empty unless the uploader returns for the expected recording, so an empty result with
    // an empty error means that completion was not confirmed.
    OptionalUploadResult result;
    std::string error;
    OptionalSessionFailure cleanup;
    bool cancelled = false;
    // Declared outside the try block so that it can be closed after a failure or a cancellation
    // too.
    std::unique_ptr<RecordingUploader> uploader;
    try {
        // A vanished device is noticed before the user is asked to approve anything. The
        // connection report goes out first, then the failure ends the upload.
        if (job.transport && !probe_transport(*job.transport)) {
            m_hub->report([&](ImportSignals& s) { Q_EMIT s.connection_checked(*job.transport, false); });
            throw ImportFailure(SessionFailure::device_lost);
        }
        KestrovaGateway gateway = m_options.gateway_factory(job.site);
        gateway.set_cancel_event(cancel);
        // The approval comes before the uploader is even created, and its event id is passed on to
        // the upload. A refusal or failure that throws here therefore means no upload was begun.
        const std::string approval_event_id = m_options.approver(
            job.record.path, gateway, cancel, [this](const ApprovalDetails& details) { return _confirm_approval(details); });
        uploader = m_options.uploader_factory(job.site, gateway, job.journals);
        const UploadResult uploaded = uploader->upload_recording(
            job.record.path, approval_event_id,
            [hub = m_hub](const UploadProgress& progress) {
                hub->report([&](ImportSignals& s) { Q_EMIT s.upload_progress(progress); });
            },
            cancel);
        // A result for another recording is ignored: nothing is marked or deleted, and
        // _upload_finished reports the upload as unconfirmed.
        if (uploaded.unit_id == unit_id) {
            result = uploaded;
            if (job.wifi_store) {
                // The upload is verified whatever goes wrong here; the E2 is told next time.
                try {
                    job.wifi_store->mark_google_drive_upload_completed(unit_id);
                } catch (...) {
                    cleanup = SessionFailure::wifi_not_marked;
                }
            }
            if (job.source) {
                // Both byte counts are the total, so the bar stands at 100% during the clean-up.
                // Sent before the cleaner runs, because this state is what makes _upload_progress
                // note that the upload is saved.
                const UploadProgress cleaning{unit_id, UploadStage::cleaning_device, uploaded.total_bytes, uploaded.total_bytes, ""};
                m_hub->report([&](ImportSignals& s) { Q_EMIT s.upload_progress(cleaning); });
                log(MSG_CLEANING_DEVICE);
                // These failures are kept from the outer handlers: error stays empty and the
                // result stands, so the recording still counts as uploaded. A clean-up failure
                // replaces a wifi_not_marked noted above, as only one code is reported.
                try {
                    m_options.cleaner(*job.source, _drive_reader_for(job.site, m_upload_cancel_event), log, cancel);
                } catch (const ImportFailure&) {
                    cleanup = SessionFailure::cleanup_retry;
                } catch (const std::system_error&) {
                    cleanup = SessionFailure::cleanup_retry;
                } catch (const std::exception&) {
                    cleanup = SessionFailure::cleanup_reconnect;
                }
            }
        }
    } catch (const ImportCancelled&) {
        // A cancellation is kept apart from errors, since it gets its own state and a message
        // saying that the upload can be resumed.
        cancelled = true;
    } catch (const ImportFailure& failure) {
        error = failure.what();
    } catch (const std::exception&) {
        // Other exceptions carry no sentence meant for the user, so a general one is shown in
        // place of their text.
        error = MSG_UPLOAD_FAILED;
    }
    if (uploader) {
        try {
            uploader->close();
        } catch (...) {
            // Closing is best effort; the upload's own outcome is what is reported.
        }
    }
    // Sent after the uploader is closed, for success, failure and cancellation alike; the session
    // stays in its uploading state until this arrives.
    m_hub->report([&](ImportSignals& s) {
        Q_EMIT s.upload_done(result, QString::fromStdString(error), cancelled, cleanup);
    });
}

void Session::_show_approval_confirmation(const ApprovalDetails& details, const RendezvousPtr& rendezvous) {
    // The view answers while it shows the question; whatever it does, the worker is released.
    const CompletesRendezvous completes(rendezvous);
    // If the approval is no longer wanted by the time the question arrives, the answer is no,
    // without troubling the view.
    if (!approval_wanted()) return rendezvous->answer("approved", false);
    Q_EMIT approval_requested(details, rendezvous);
}

void Session::_upload_progress(const UploadProgress& progress) {
    // Progress is reported from another thread and can arrive after the upload has ended or when a
    // different one is running; such late reports are dropped.
    if (m_closed || !m_upload_running || !m_upload_record || progress.unit_id != m_upload_record->unit_id) return;
    const std::uint64_t total = progress.total_bytes;
    // Clamped so that the bar never passes its end: 120 bytes reported of 100 count as 100. A
    // total of zero gives zero here and avoids the division below.
    const std::uint64_t transferred = total == 0 ? 0 : std::min(progress.bytes_uploaded, total);
    // Whole-number division rounds down, so 1999 of 2000 bytes show 99% and 100% appears only when
    // all bytes are counted.
    const std::uint64_t percentage = total == 0 ? 0 : transferred * 100 / total;
    const QString label = upload_label(progress, percentage);
    // From here on, cancelling can only stop the device clean-up, and cancel_upload words its
    // message accordingly.
    if (progress.state == UploadStage::cleaning_device) m_upload_saved = true;
    m_upload_states[m_upload_record->unit_id] = {UploadMark::running, label.toStdString()};
    if (total > 0) {
        m_upload_bar.maximum = 100;
        m_upload_bar.value = static_cast<int>(percentage);
    } else {
        // Without a total there is no percentage to show, so the bar gets no range and the text
        // below leaves out the byte counts.
        m_upload_bar.maximum = 0;
    }
    const QString detail =
        total > 0 ? label + " · " + byte_text(static_cast<std::int64_t>(transferred)) + " / " +
                        byte_text(static_cast<std::int64_t>(total))
                  : label;
    m_upload_line.text = QString::fromStdString(m_upload_record->created_text) + " — " + detail;
    show_status(detail);
    // Started only when idle. Restarting it on each report would keep pushing the list refresh
    // back while progress comes in quickly.
    if (!m_refresh_timer.isActive()) m_refresh_timer.start();
}

// Only asks the worker to stop. The running flags stay set until _upload_finished, because the
// worker may still be using the files and may even finish successfully.
void Session::cancel_upload() {
    if (closing() || !m_upload_running) return;
    m_upload_cancel_event->set();
    m_upload_line.text = m_upload_saved ? "端末からの削除を中止しています…" : "アップロードを中止しています…";
    Q_EMIT changed();
}

void Session::_upload_finished(const OptionalUploadResult& result, const QString& error, bool cancelled,
                               const OptionalSessionFailure& cleanup_failure) {
    // Copied before m_upload_record is reset below; the rest of the method depends on it.
    const std::optional<Recording> record = m_upload_record;
    m_upload_running = false;
    m_upload_worker = nullptr;
    // A different job that was running beside the upload keeps its place, and m_busy then stays
    // true for it.
    if (m_job == JobKind::upload) m_job.reset();
    m_busy = m_job.has_value();
    m_upload_record.reset();
    m_refresh_timer.stop();
    m_upload_bar.shown = false;
    if (m_closed) return;

    // Success needs all of these at once. A matching result beside an error or a cancellation
    // doesn't count, so the PC copy is removed only after an upload without either.
    const bool verified = record && result && result->unit_id == record->unit_id && error.isEmpty() && !cancelled;
    QString cleanup = cleanup_failure ? QString::fromStdString(sentence(*cleanup_failure)) : QString();
    if (verified) {
        const std::string& unit_id = record->unit_id;
        const std::string name = recording_name(*record);
        m_uploaded_unit_ids.insert(unit_id);
        // Only the device clean-up's own failures mean the original is still on the device; a
        // Wi-Fi store that was not told leaves a retired recording retired.
        const bool device_left = cleanup_failure == SessionFailure::cleanup_retry ||
                                 cleanup_failure == SessionFailure::cleanup_reconnect;
        // Forgotten even when the original is still on the device; the cleanup_pending state set
        // below is what records that.
        m_device_sources.erase(unit_id);
        m_recording_names.erase(unit_id);
        Q_EMIT release_preview(record->preview_path);  // the PC copy goes next
        bool copy_left = false;
        try {
            // Failing to delete the PC copy does not undo the upload. It adds a sentence to the
            // message and changes the recorded state.
            remove_uploaded_local_copy(*m_recordings_root, unit_id);
        } catch (const ImportFailure&) {
            copy_left = true;
        } catch (const std::system_error&) {
            copy_left = true;
        }
        // Appended, so that a device failure and a PC failure are both told, separated by a space.
        if (copy_left) cleanup += (cleanup.isEmpty() ? "" : " ") + QString(MSG_PC_COPY_LEFT);
        // An original left on the device outranks a copy left on the PC: if both remain, the state
        // is cleanup_pending, while the error text names both.
        m_progress_states.set(ClipProgress{.name = name,
                                           .state = device_left ? ClipState::cleanup_pending
                                                    : copy_left ? ClipState::local_cleanup_pending
                                                                : ClipState::drive_saved,
                                           .error = cleanup.toStdString(),
                                           .unit_id = unit_id});
    }
    // Done after the PC copy is removed and before the closing check, so the list is brought up to
    // date on every path from here.
    refresh_recordings(true);
    if (closing()) {
        // Another job may still be running beside the upload; closing then has to wait for that
        // one to end.
        if (!m_busy) _close_after_work();
        return;
    }
    if (!record) return;

    QString text;
    if (verified) {
        // Only a verified upload drops its state. The other two outcomes keep one, which tells the
        // user that the recording can be tried again.
        m_upload_states.erase(record->unit_id);
        text = cleanup.isEmpty() ? QString::fromStdString(record->created_text) + " のアップロードが完了しました。" : cleanup;
    } else if (cancelled) {
        m_upload_states[record->unit_id] = {UploadMark::cancelled, "中止・再開できます"};
        text = MSG_UPLOAD_CANCELLED;
    } else {
        m_upload_states[record->unit_id] = {UploadMark::failed, "再度アップロードできます"};
        // The most specific reason wins: the worker's error, then the stored completion error,
        // then the general sentence that completion was not confirmed.
        text = !error.isEmpty()              ? error
               : !m_completion_error.empty() ? QString::fromStdString(m_completion_error)
                                             : QString(MSG_UPLOAD_UNCONFIRMED);
    }
    _set_status(text);
    // A clean success leaves no message: the recording simply leaves the list. One that an
    // earlier start left unfinished is said to be done.
    const bool quiet = verified && cleanup.isEmpty() && !m_upload_resumed;
    m_upload_line = ShownText{text, !quiet};
    if (quiet) _hide_status();
    refresh_recordings(false);
    Q_EMIT changed();
    // Last, so that the finished upload's states and messages belong to the site it ran for before
    // a waiting switch goes ahead.
    _complete_site_switch();
}

// ---------------------------------------------------------------- discard

void Session::discard(const std::optional<Recording>& record, const std::optional<ClipProgress>& problem) {
    // The question ran an event loop of its own (an import may have started, the device may
    // have gone): the selection is taken again and must still be the entry asked about.
    if (m_closed || closing()) return;
    const auto record_now = selected_recording();
    // A problem entry is considered only when no recording is selected, so at most one of the two
    // is set.
    const auto problem_now = record_now ? std::nullopt : selected_problem();
    // Recordings are compared by path and problem entries by name. If the user was asked about one
    // entry and another is selected now, nothing is deleted.
    const bool same = record ? record_now && record_now->path == record->path
                             : problem_now && problem && problem_now->name == problem->name;
    if (!same || !screen_state().can_delete()) return;

    // An import is stopped first and the discard is kept for later, so both never work on the
    // device at once. An upload does not lead here.
    if (m_job == JobKind::import) {
        m_pending_discard = PendingDiscard{record_now, problem_now};
        m_cancel_event->set();
        show_status(MSG_DISCARD_WAITING);
        return;
    }
    _perform_discard(record_now, problem_now);
}

// Expects either a recording or a problem; the worker reads the problem when there is no
// recording. The deletion runs on its own thread and ends in _discard_finished.
void Session::_perform_discard(const std::optional<Recording>& record, const std::optional<ClipProgress>& problem) {
    // The preview is let go before the worker starts deleting files it might be showing.
    Q_EMIT release_preview(std::nullopt);
    _begin_foreground_job(JobKind::discard);
    // This is the same event that discard sets to stop an import. Left set, it would cancel the
    // discard that was waiting for that import.
    m_cancel_event->clear();
    m_busy_progress = ProgressBar{.shown = true};
    _set_status(MSG_DISCARDING);
    Q_EMIT changed();

    // Looked up here and captured by value, so the worker never touches the session's map.
    std::optional<DeviceSource> source;
    if (record)
        if (auto found = m_device_sources.find(record->unit_id); found != m_device_sources.end()) source = found->second;
    // The captures are copies or shared handles and not the session itself, so the thread holds no
    // reference to its members.
    m_worker = start_thread(
        "kestrova-discard-recording",
        [hub = m_hub, record, problem, source, transport = m_device_transport, root = m_device_root,
         output = m_recordings_root, cancel = m_cancel_event] {
            std::string error;
            bool device_deleted = false;
            try {
                // Without a transport the probe is skipped and the discard still goes ahead; only
                // a device that should be there but does not answer stops it.
                if (transport && !probe_transport(*transport)) {
                    hub->report([&](ImportSignals& s) { Q_EMIT s.connection_checked(*transport, false); });
                    throw ImportFailure(SessionFailure::device_lost);
                }
                if (problem) {
                    discard_problem_capture(transport, root.value_or(""), problem->name, problem->path,
                                            staging_directory(*output), cancel.get());
                } else {
                    discard_unapproved_recording(source, record->path, cancel.get());
                }
                // Set once the device step has returned. If removing the PC copy then fails, the
                // report carries an error together with true, which _discard_finished words as a
                // PC copy left behind.
                device_deleted = true;
                // A problem entry keeps what was collected to the PC for it.
                if (record) remove_uploaded_local_copy(*output, record->unit_id);
            } catch (const ImportFailure& failure) {
                error = failure.what();
            } catch (const std::exception&) {
                error = MSG_DISCARD_FAILED;
            }
            const DiscardedEntry discarded = record ? DiscardedEntry(*record) : DiscardedEntry(*problem);
            hub->report([&](ImportSignals& s) {
                Q_EMIT s.discard_done(discarded, QString::fromStdString(error), device_deleted);
            });
        });
}

void Session::_discard_finished(const DiscardedEntry& selected, const QString& error, bool device_deleted) {
    m_job.reset();
    m_worker = nullptr;
    // An upload may still be running beside the discard, and the session stays busy for it.
    m_busy = m_upload_running;
    m_busy_progress.shown = false;
    if (m_closed) return;
    // Depends on the device deletion and not on the error: when only the PC copy remains, the
    // entry is still forgotten.
    if (device_deleted) {
        std::string name;
        if (const auto* record = std::get_if<Recording>(&selected)) {
            name = recording_name(*record);
            m_device_sources.erase(record->unit_id);
            m_recording_names.erase(record->unit_id);
            m_upload_states.erase(record->unit_id);
        } else {
            name = std::get<ClipProgress>(selected).name;
        }
        // Progress states are keyed by the clip's name, unlike the maps above, which use the unit
        // id.
        m_progress_states.erase(name);
        Q_EMIT release_preview(std::nullopt);
        refresh_recordings(true);
    }
    // An error after a successful device deletion gets its own sentence, since the worker's text
    // would suggest that nothing was deleted.
    _set_status(error.isEmpty()    ? QString(MSG_DISCARDED)
                : device_deleted ? QString(MSG_PC_REVIEW_COPY_LEFT)
                                 : error);
    Q_EMIT changed();
    if (closing()) {
        _close_after_work();
        return;
    }
    // A waiting site switch goes before a new import, which would otherwise start for the site
    // being left.
    if (m_pending_profile) {
        _complete_site_switch();
        return;
    }
    // Picks up an import that the discard had stopped, though it also runs when none was. After a
    // failed deletion no import is started.
    if (device_deleted && m_device_transport) start_import();
}

}  // namespace kestrova
