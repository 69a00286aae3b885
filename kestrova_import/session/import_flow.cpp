// The session's side of a device connection: the import on its worker, its reports turned
// into list entries, a device that goes away, the previous list put back after a failed or
// abandoned import, the summary in the status line; and the two ways an E2 is noticed
// without a button (USB detection, the Wi-Fi receiver).

#include <QStringList>

#include "adb/adb.h"
#include "e2/device.h"
#include "e2/wifi/server.h"
#include "orvane/cleanup.h"
#include "platform/system.h"
#include "session/session.h"
#include "session/session_texts.h"

namespace kestrova {

namespace {

constexpr const char* MSG_CHECKING_USB = "USB接続を確認しています…";
constexpr const char* MSG_IMPORT_FAILED = "録画を取り込めませんでした。";
constexpr const char* MSG_IMPORT_CANCELLED = "確認を中止しました。もう一度「端末を再確認」を押してください。";
constexpr const char* MSG_LOST_DURING_UPLOAD =
    "端末との接続が切れました。アップロードを続けています。端末上の原本は再接続後に削除します。";
constexpr const char* MSG_WIFI_RECEIVED = "E2からWi-Fiで録画を受信しました。";
// The receiver's port cannot be bound (taken by another program, or not allowed).
constexpr const char* MSG_WIFI_RECEIVER_START =
    "E2のWi-Fi受信を開始できませんでした。受信に使うポートを他のアプリが使っていないか、管理者に確認してください。";

// The summary's parts, joined by " ／ ".
QStringList summary_parts(const SyncSummary& summary, const std::string& completion_error) {
    // The first part is added whatever the counts are, so a list of one means that nothing below
    // needed attention. _import_finished relies on this when it hides the status.
    QStringList parts;
    parts << (summary.imported > 0 ? QString("新しく取り込んだ録画 %1 件").arg(summary.imported)
                                   : QString("録画の確認が終わりました。"));
    if (summary.incomplete > 0)
        parts << QString("保存未完了 %1 件。不要な録画は選んで削除できます。").arg(summary.incomplete);
    if (summary.rejected > 0)
        parts << QString("取込対象外 %1 件。残存データと診断記録をPCへ回収しました。").arg(summary.rejected);
    if (summary.failed > 0) parts << QString("取り込みエラー %1 件").arg(summary.failed);
    if (summary.cleanup_pending > 0)
        parts << "端末上の原本を自動削除できなかった録画があります。端末を接続すると再試行します。";
    if (summary.local_cleanup_pending > 0)
        parts << "PCのコピーを削除できなかった録画があります。保存先を確認してください。";
    if (summary.discard_pending > 0) parts << "削除が終わっていない録画があります。端末を再確認してください。";
    if (!completion_error.empty()) parts << QString::fromStdString(completion_error);
    return parts;
}

// Whether the unit's upload goes on from a journal an earlier start left.
bool resumes(const std::map<std::string, UploadEntryState>& upload_states, const std::string& unit_id) {
    // A unit without an entry counts as not resumable. The lookup uses find, so asking never adds
    // an entry.
    const auto upload = upload_states.find(unit_id);
    return upload != upload_states.end() && upload->second.mark == UploadMark::resumable;
}

}  // namespace

// ---------------------------------------------------------------- the import

void Session::start_import() {
    if (closing() || !screen_state().can_connect()) return;
    // The selection and the snapshot are taken before the lists are emptied below.
    // _restore_records_before_import puts them back if the import fails, is cancelled or loses its
    // device.
    const auto selected = selected_recording();
    m_records_before_import = RecordsSnapshot{
        m_all_records, m_recording_names, m_blocked_names,
        selected ? std::optional(platform::utf8_of(selected->path)) : std::nullopt, m_drive_synced,
        m_completion_error};
    // Each report carries this number and is dropped once the session has moved on: a report of
    // attempt 4 that is still queued when attempt 5 starts changes nothing.
    const int attempt = ++m_import_attempt;
    m_import_finished_lines.clear();
    m_resumable_before_import.clear();
    // Collected while m_all_records still holds the list. At the end _import_finished compares
    // these units with the clip states to tell which uploads this connection completed.
    for (const Recording& record : m_all_records)
        if (resumes(m_upload_states, record.unit_id)) m_resumable_before_import[record.unit_id] = record.created_text;
    // A flag of its own: a late cancel of an import that is still ending cannot reach this one.
    m_cancel_event = std::make_shared<CancelEvent>();
    m_ignore_import_progress = false;

    _begin_foreground_job(JobKind::import);
    _forget_device();
    _set_connection(ConnectionStatus::checking);
    m_uploaded_unit_ids.clear();
    m_recording_names.clear();
    // A rebuild still waiting from before would run in the middle of the import, so both the timer
    // and its rescan mark are dropped.
    m_refresh_timer.stop();
    m_library_dirty = false;
    m_progress_states.clear();
    m_all_records.clear();
    m_restored_records.clear();
    m_drive_synced = false;
    m_completion_error.clear();
    // Shows the emptied list at once. No rescan is asked for, because the folder's recordings are
    // to come back through the import's reports.
    refresh_recordings(false);
    m_busy_progress = ProgressBar{.shown = true};
    _set_status(MSG_CHECKING_USB);
    Q_EMIT changed();

    // Everything the worker needs is captured here; its callbacks only emit signals.
    SyncOptions request;
    // Both the recordings root and the profile must be set here. _apply_site sets them together
    // and logout clears them together.
    request.output = *m_recordings_root;
    // A plain pointer keeps nothing alive, so the event has to outlive the worker's run.
    request.cancel_event = m_cancel_event.get();
    request.site_id = m_profile->site_id;
    request.drive_reader = _drive_reader_for(*m_profile, m_cancel_event);
    // The callbacks run on the worker, so they hold the hub and the attempt number rather than the
    // session, and the session's state is changed only by the slots that receive the signals.
    request.log = [hub = m_hub, attempt](const std::string& text) {
        hub->report([&](ImportSignals& s) { Q_EMIT s.import_log(attempt, QString::fromStdString(text)); });
    };
    request.on_clip = [hub = m_hub, attempt](const ClipProgress& progress) {
        hub->report([&](ImportSignals& s) { Q_EMIT s.clip(attempt, progress); });
    };
    request.on_source = [hub = m_hub, attempt](const DeviceSource& source) {
        hub->report([&](ImportSignals& s) { Q_EMIT s.source(attempt, source); });
    };
    request.on_device = [hub = m_hub, attempt](const DeviceTransport& transport, const std::string& root) {
        hub->report([&](ImportSignals& s) { Q_EMIT s.device(attempt, transport, QString::fromStdString(root)); });
    };
    request.on_drive_checked = [hub = m_hub, attempt](const DriveRecordings& recordings, const std::string& error) {
        hub->report(
            [&](ImportSignals& s) { Q_EMIT s.drive_checked(attempt, recordings, QString::fromStdString(error)); });
    };
    m_worker = start_thread("kestrova-usb-import", [hub = m_hub, run = m_options.importer,
                                                    request = std::move(request), attempt] {
        // Stays empty unless the importer returns. _import_finished takes an empty summary without
        // an error as a cancelled check.
        OptionalSyncSummary summary;
        std::string error;
        bool cancelled = false;
        try {
            summary = run(request);
        } catch (const ImportCancelled&) {
            // Cancelling leaves the error empty, so the status line speaks of a stopped check and
            // not of a failed one.
            cancelled = true;
        } catch (const ImportFailure& failure) {
            error = failure.what();
        } catch (const std::exception&) {
            // Whatever failed, the done report below must still be sent, because _import_finished
            // is what ends the job and releases the session.
            error = MSG_UNEXPECTED;
        }
        hub->report([&](ImportSignals& s) { Q_EMIT s.done(attempt, summary, QString::fromStdString(error), cancelled); });
    });
}

void Session::_import_log(int attempt, const QString& text) {
    if (attempt != m_import_attempt) return;
    // A retirement or discard of an earlier connection that this one finished would otherwise
    // pass unseen under the position counter: its line is kept for the summary.
    for (const char* finished : {orvane::MSG_CLEANED, MSG_DISCARD_DONE}) {
        const QString line = QString::fromUtf8(finished);
        // The line is matched at the end of the text, since something may stand before it. A line
        // already kept is not added again, so two retired originals give one sentence in the
        // summary.
        if (text.endsWith(line) && !m_import_finished_lines.contains(line)) m_import_finished_lines << line;
    }
    _show_log(text);
}

// This slot and the four others that take an attempt number do nothing for an older attempt, so
// the private handlers behind them need no check of their own.
void Session::_import_clip_progress(int attempt, const ClipProgress& progress) {
    if (attempt == m_import_attempt) _clip_progress(progress);
}

void Session::_import_source_available(int attempt, const DeviceSource& source) {
    if (attempt == m_import_attempt) _source_available(source);
}

void Session::_import_device_available(int attempt, const DeviceTransport& transport, const QString& root) {
    if (attempt == m_import_attempt) _device_available(transport, root.toStdString());
}

// Only the error is used here. The recovery check started by _apply_site arrives through the same
// signal, with the number of its own attempt.
void Session::_import_drive_checked(int attempt, const DriveRecordings&, const QString& error) {
    if (attempt == m_import_attempt) _drive_checked(error.toStdString());
}

// Dropping the end of an import that still runs would leave the session busy. set_profile and
// logout, which lead to a new number as well, therefore refuse to act while m_busy is set.
void Session::_import_attempt_finished(int attempt, const OptionalSyncSummary& summary, const QString& error,
                                       bool cancelled) {
    if (attempt == m_import_attempt) _import_finished(summary, error, cancelled);
}

void Session::_clip_progress(const ClipProgress& progress) {
    if (closing() || m_ignore_import_progress) return;
    const auto selected = selected_recording();
    m_progress_states.set(progress);
    // Reports can also arrive outside an import. Those leave the counter and the bar alone and let
    // the timer below rebuild the list.
    const bool importing = m_busy && m_job == JobKind::import;
    if (importing && progress.total > 0) {
        // The bar counts finished clips. With a total of 5, a report for position 3 sets it to 2
        // while the clip is being worked on and to 3 once it has settled. A total of zero changes
        // neither bar nor text.
        const bool settled = progress.state == ClipState::ready || progress.state == ClipState::drive_saved ||
                             progress.state == ClipState::cleanup_pending || progress.state == ClipState::error;
        m_busy_progress.maximum = progress.total;
        m_busy_progress.value = settled ? progress.position : progress.position - 1;
        _set_status(QString("録画を確認中 %1 / %2").arg(progress.position).arg(progress.total));
    }
    // Narrower than the settled states above: only a copy that is ready or has failed is read from
    // its folder for the unit id.
    const bool settled_copy = progress.state == ClipState::ready || progress.state == ClipState::error;
    if (progress.path && settled_copy) {
        try {
            // The report knows the clip by name, the library by unit id. This entry joins the two,
            // as _source_available does for recordings on the device.
            m_recording_names[read_recording(*progress.path).unit_id] = progress.name;
        } catch (const ImportFailure&) {
            // An unreadable folder simply stays out of the list.
        } catch (const std::system_error&) {
        }
    }
    // An error blocks the name and a later ready report lifts the block; other states leave it as
    // it was. If the selected recording has that name, its preview is released too.
    if (progress.state == ClipState::error) {
        m_blocked_names.insert(progress.name);
        if (selected && recording_name(*selected) == progress.name) Q_EMIT release_preview(std::nullopt);
    } else if (progress.state == ClipState::ready) {
        m_blocked_names.erase(progress.name);
    }
    // The mark makes the next _flush_progress read the folder again instead of only rebuilding
    // from memory.
    if (settled_copy || progress.state == ClipState::drive_saved) m_library_dirty = true;
    Q_EMIT changed();
    // During an import the list is rebuilt when sources arrive, not for every report.
    if (importing) return;
    // A running timer is not restarted, so a steady stream of reports cannot keep putting the
    // rebuild off.
    if (!m_refresh_timer.isActive()) m_refresh_timer.start();
}

void Session::_source_available(const DeviceSource& source) {
    // A unit uploaded since the import began must not return as a device source, so a late report
    // of it is ignored.
    if (closing() || m_ignore_import_progress || m_uploaded_unit_ids.contains(source.unit_id)) return;
    m_device_sources[source.unit_id] = source;
    m_recording_names[source.unit_id] = source.name;
    m_device_connected = true;
    _set_connection(ConnectionStatus::connected);
    // Only a source reached through adb gives a transport that can be probed. Without one, the
    // stored transport stays as it is and this call starts no connection timer.
    if (const auto& adb = source.adb) {
        m_device_transport = DeviceTransport{platform::utf8_of(adb->executable()), adb->transport_id().value_or(""),
                                             source.serial};
        m_connection_timer.start();
    }
    // During an import _clip_progress does not start the timer. A clip that was ready before its
    // source was known therefore gets its rebuild from here.
    if (const auto* state = m_progress_states.find(source.name); state && state->state == ClipState::ready) {
        if (!m_refresh_timer.isActive()) m_refresh_timer.start();
    }
    Q_EMIT changed();
}

// Tells of the device itself, so the session counts as connected even if no recording follows. The
// job is checked because a report arriving after the import has ended must not bring the device
// back.
void Session::_device_available(const DeviceTransport& transport, const std::string& root) {
    if (m_job != JobKind::import || closing() || m_ignore_import_progress) return;
    m_device_transport = transport;
    m_device_root = root;
    m_device_connected = true;
    _set_connection(ConnectionStatus::connected);
    m_connection_timer.start();
    Q_EMIT changed();
}

// Serves both the check inside an import and the recovery check after a site was applied. An empty
// error is what marks the list as verified against Drive.
void Session::_drive_checked(const std::string& error) {
    if (closing()) return;
    const bool importing = m_busy && m_job == JobKind::import;
    if (importing && m_ignore_import_progress) return;
    m_drive_synced = error.empty();
    m_completion_error = error;
    // An import shows its own progress and adds the error to its final summary. The recovery check
    // has no such end, so its outcome and the rebuilt list are shown here.
    if (!importing) {
        if (!error.empty()) {
            _set_status(QString::fromStdString(error));
        } else if (std::any_of(m_upload_states.begin(), m_upload_states.end(), [](const auto& entry) {
                       return entry.second.mark == UploadMark::resumable;
                   })) {
            _set_status(session_text::MSG_RESUMABLE_UPLOADS);
        }
        refresh_recordings(false);
    }
    Q_EMIT changed();
}

void Session::_flush_progress() {
    if (closing()) return;
    // The mark is cleared before the rebuild, so one set while the rebuild runs is kept for the
    // next flush.
    const bool rescan = m_library_dirty;
    m_library_dirty = false;
    refresh_recordings(rescan);
}

// Can run twice for one import: when the device is lost, and again when the worker ends. The
// snapshot is therefore left in place, and _import_finished discards it. The result is false when
// there was no snapshot or its list was empty, which tells the caller to scan the folder.
bool Session::_restore_records_before_import(bool restore_verification) {
    if (!m_records_before_import) return false;
    const RecordsSnapshot& snapshot = *m_records_before_import;
    m_all_records = snapshot.all_records;
    m_restored_records = snapshot.all_records;
    m_recording_names = snapshot.recording_names;
    m_blocked_names = snapshot.blocked_names;
    // An import given up for a lost device gets the earlier Drive result back. After a failed or
    // cancelled one the list returns unverified.
    if (restore_verification) {
        m_drive_synced = snapshot.drive_synced;
        m_completion_error = snapshot.completion_error;
    }
    refresh_recordings(false);
    // Has to follow the rebuild, because _select_path looks for the path among the current
    // entries.
    if (snapshot.selected_path) _select_path(*snapshot.selected_path);
    return !snapshot.all_records.empty();
}

// A path that is no longer listed leaves the selection alone, and the signal is sent only when the
// row really changes.
void Session::_select_path(const std::string& path) {
    const QString text = QString::fromStdString(path);
    for (std::size_t row = 0; row < m_entries.size(); ++row) {
        if (m_entries[row].path == text) {
            if (m_current != row) {
                m_current = row;
                Q_EMIT current_changed();
            }
            break;
        }
    }
}

void Session::_import_finished(const OptionalSyncSummary& summary, const QString& error, bool cancelled) {
    // An import the session gave up when its device went is a lost connection whatever it
    // returns: a summary arriving now must not mark the device connected again or rescan over
    // the list that was put back.
    const bool abandoned = m_ignore_import_progress;
    // An abandoned import without an error counts as stopped even if it returned a summary. If it
    // returned an error, that text is shown instead.
    const bool stopped = cancelled || (abandoned && error.isEmpty());
    const bool waiting_for_device = stopped && abandoned && m_auto_detect_e2;

    // An upload may run beside the import and keeps the session busy after the import has ended.
    m_busy = m_upload_running;
    m_job.reset();
    m_worker = nullptr;
    m_refresh_timer.stop();
    m_library_dirty = false;
    m_busy_progress.shown = false;

    bool restored = false;
    if (summary && !abandoned) {
        // The summary replaces the sources gathered from the reports. Units uploaded in the
        // meantime are left out, or they would be offered again as device originals.
        m_device_sources.clear();
        for (const auto& [unit_id, source] : summary->sources) {
            if (m_uploaded_unit_ids.contains(unit_id)) continue;
            m_device_sources[unit_id] = source;
            m_recording_names[unit_id] = source.name;
        }
        m_device_transport = summary->transport;
        m_device_root = summary->device_root;
        m_device_connected = true;
        _set_connection(ConnectionStatus::connected);
        // A summary may come without a transport. The device then counts as connected, but there
        // is nothing to probe for its loss.
        if (m_device_transport) m_connection_timer.start();
    } else if (!m_pending_discard) {
        // Failed, cancelled and abandoned imports all end here: what the import reported is thrown
        // away and the earlier list returns. Drive verification comes back only for the abandoned
        // one.
        m_progress_states.clear();
        m_drive_synced = false;
        m_recording_names.clear();
        _forget_device();
        _set_connection(ConnectionStatus::disconnected);
        restored = _restore_records_before_import(abandoned);
    } else {
        // A discard is waiting and needs the device and its sources, so they are kept. If the
        // connection check has already cleared the transport, the device counts as lost.
        m_device_connected = m_device_transport.has_value();
        _set_connection(m_device_connected ? ConnectionStatus::connected : ConnectionStatus::disconnected);
    }
    // Scans the folder unless an earlier list was put back. An empty snapshot also leads to a
    // scan, so copies made before a failure still appear.
    refresh_recordings(!restored);
    // The recording selected before the press (after a restart, one whose upload can resume)
    // stays selected while it is listed.
    if (!restored && m_records_before_import && m_records_before_import->selected_path)
        _select_path(*m_records_before_import->selected_path);
    // Dropped only now, since the selection above still reads it. The ignore flag was copied into
    // abandoned at the top and can be reset for the next import.
    m_records_before_import.reset();
    m_ignore_import_progress = false;

    // While the session closes, the remaining steps are skipped: no status, no waiting discard and
    // no site switch may start new work.
    if (closing()) {
        _close_after_work();
        return;
    }
    if (!error.isEmpty()) {
        _set_status(QString(MSG_IMPORT_FAILED) + "\n" + error);
    } else if (waiting_for_device) {
        _set_status(session_text::MSG_WAITING_FOR_DEVICE);
    } else if (stopped || !summary) {
        _set_status(MSG_IMPORT_CANCELLED);
    } else {
        QStringList parts = summary_parts(*summary, m_completion_error);
        parts << m_import_finished_lines;
        // An upload that could resume and that Drive now holds whole was finished by this
        // connection, which retired its original.
        for (const auto& [unit_id, created_text] : m_resumable_before_import) {
            // The states are looked up by clip name elsewhere, so finding a unit id means going
            // through them all.
            const bool saved = std::any_of(m_progress_states.begin(), m_progress_states.end(), [&](const auto& entry) {
                return entry.second.unit_id == unit_id && entry.second.state == ClipState::drive_saved;
            });
            if (saved) {
                // Erased before the check below, so a completed upload is not also announced as
                // resumable.
                m_upload_states.erase(unit_id);
                parts << QString::fromStdString(created_text) + " のアップロードが完了しました。";
            }
        }
        if (std::any_of(m_all_records.begin(), m_all_records.end(),
                        [&](const Recording& record) { return resumes(m_upload_states, record.unit_id); }))
            parts << session_text::MSG_RESUMABLE_UPLOADS;
        _set_status(parts.join(" ／ "));
        // Two imported recordings and nothing else give one part, and the line is hidden because
        // the list shows the result. With one failure as well there are two parts, and the line
        // stays.
        if (parts.size() == 1) _hide_status();
    }
    Q_EMIT changed();

    // A waiting discard goes before a waiting site switch. It is copied and cleared first, so it
    // cannot run a second time. Once it starts, this method returns and m_pending_profile stays
    // set.
    if (m_pending_discard) {
        const PendingDiscard discard = *m_pending_discard;
        m_pending_discard.reset();
        // The import may have lost its device while it stopped: the entry must still be deletable.
        if (screen_state_for(discard.record, discard.problem).can_delete()) {
            _perform_discard(discard.record, discard.problem);
            return;
        }
        _set_status(QString::fromStdString(sentence(SessionFailure::device_lost)));
        Q_EMIT changed();
    }
    // Does nothing without a pending site, or while a running upload still keeps the session busy.
    _complete_site_switch();
}

// ---------------------------------------------------------------- the connection

void Session::_forget_device() {
    // Clears the device's data and stops its probing, but not the shown connection status: each
    // caller sets that itself, as start_import does with checking.
    m_device_transport.reset();
    m_device_root.reset();
    m_device_connected = false;
    m_device_sources.clear();
    m_connection_timer.stop();
}

void Session::_check_connection() {
    if (!m_device_transport || m_connection_check_running || closing()) return;
    // One probe at a time: the flag stays set until _connection_checked receives the answer, and
    // timer ticks in between do nothing.
    m_connection_check_running = true;
    start_thread("kestrova-usb-check", [hub = m_hub, transport = *m_device_transport] {
        const bool connected = probe_transport(transport);
        hub->report([&](ImportSignals& s) { Q_EMIT s.connection_checked(transport, connected); });
    });
}

void Session::_connection_checked(const DeviceTransport& transport, bool connected) {
    // Cleared before any return, or no further probe would ever start. An answer about a transport
    // that has since been replaced says nothing about the present device and is ignored.
    m_connection_check_running = false;
    if (closing() || connected || !m_device_transport || *m_device_transport != transport) return;
    _forget_device();
    _set_connection(ConnectionStatus::disconnected);
    if (m_busy && m_job == JobKind::import) {
        // The import is given up at once: its reports are dropped and the list from before it
        // comes back, Drive verification included.
        m_ignore_import_progress = true;
        m_cancel_event->set();
        m_progress_states.clear();
        m_refresh_timer.stop();
        m_library_dirty = false;
        _restore_records_before_import(true);
    }
    // Looking for the device starts again only with a site applied, since an import needs one.
    if (m_auto_detect_e2 && m_profile && !m_e2_usb_timer.isActive()) m_e2_usb_timer.start();
    _set_status(m_upload_running ? QString(MSG_LOST_DURING_UPLOAD) : QString(session_text::MSG_WAITING_FOR_DEVICE));
    Q_EMIT changed();
}

// ---------------------------------------------------------------- an E2 on USB

void Session::_detect_e2_usb() {
    // Probing is for an idle session without a device; during an import or beside a connected
    // device it would only repeat what is known.
    if (!m_profile || m_busy || m_device_connected || closing() || m_e2_usb_detection_running) return;
    m_e2_usb_detection_running = true;
    start_thread("kestrova-e2-usb-detect", [hub = m_hub] {
        bool found = false;
        try {
            Adb adb(find_adb(), &hub->shutdown);
            adb.connect();
            found = e2::probe(adb);
        } catch (const ImportFailure&) {
            // No device, several, no adb, no E2: all the same here.
        } catch (const std::system_error&) {
        }
        // Sent for a negative result too, because the receiving slot clears the running flag.
        hub->report([&](ImportSignals& s) { Q_EMIT s.e2_usb_detected(found); });
    });
}

void Session::_e2_usb_detected(bool found) {
    m_e2_usb_detection_running = false;
    // The conditions are checked again, since a job may have started or the site may have gone
    // while the probe ran.
    if (found && m_profile && !m_busy && !m_device_connected && !closing()) start_import();
}

// ---------------------------------------------------------------- an E2 over Wi-Fi

void Session::_start_e2_wifi_receiver() {
    // Needs an applied site with its folders. Callers need not check this: without them the
    // receiver simply stays off.
    if (!m_profile || !m_recordings_root || !m_data_root || closing()) return;
    const std::filesystem::path settings = m_options.profile_path->parent_path();
    try {
        const auto config = e2::read_config(settings / "e2-wifi-receiver.json", m_profile->site_id);
        // No configuration for this site means that no receiver is wanted, so nothing is shown.
        if (!config) return;
        // Turns the reader for sets into one for a single unit, with no value when Drive does not
        // hold it. It follows the shutdown event, because the receiver outlives any one import.
        e2::GoogleDriveReader read_one = [read = _drive_reader_for(*m_profile, _shutdown_event())](
                                             const std::string& unit_id) -> std::optional<DriveRecording> {
            auto found = read({unit_id});
            if (auto record = found.find(unit_id); record != found.end()) return record->second;
            return std::nullopt;
        };
        // The receiving folder lies under m_data_root, so set_profile and logout stop the receiver
        // before they reset the workspace.
        auto receiver = std::make_unique<e2::Receiver>(*m_recordings_root, *m_data_root / ".e2-wifi-receiving",
                                                       m_profile->site_id, config->token,
                                                       settings / "e2-wifi-pc-recordings.json", std::move(read_one),
                                                       config->host, config->port);
        // Started before it is stored: if starting throws, the member stays empty and the polling
        // timer does not run. The site remains usable, and only the status tells of the failure.
        receiver->start();
        m_e2_wifi_receiver = std::move(receiver);
        m_e2_wifi_pc_recording_count = 0;
        m_e2_wifi_pc_recordings_timer.start();
    } catch (const ImportFailure& failure) {
        _set_status(failure.what());
    } catch (const std::system_error&) {
        _set_status(MSG_WIFI_RECEIVER_START);
    }
}

void Session::_stop_e2_wifi_receiver() {
    m_e2_wifi_pc_recordings_timer.stop();
    // Moved out first, so the session no longer has a receiver while this one closes. Calling this
    // with none running is harmless.
    std::unique_ptr<e2::Receiver> receiver = std::move(m_e2_wifi_receiver);
    m_e2_wifi_pc_recording_count = 0;
    if (!receiver) return;
    try {
        receiver->close();
    } catch (const std::system_error&) {
        // The listening socket goes with the receiver in any case.
    }
}

void Session::_check_for_new_e2_pc_recordings() {
    if (!m_e2_wifi_receiver || closing()) return;
    const auto store = m_e2_wifi_receiver->store();
    const int count = static_cast<int>(store->new_pc_recording_count());
    // Only a changed count is announced: going from 2 to 3 rescans and shows the message, while
    // another tick at 3 does nothing. Counting starts from zero with each new receiver.
    if (count == m_e2_wifi_pc_recording_count) return;
    m_e2_wifi_pc_recording_count = count;
    // Announced, not listed: the list holds what this connection's import reported.
    refresh_recordings(true);
    show_status(MSG_WIFI_RECEIVED);
}

}  // namespace kestrova
