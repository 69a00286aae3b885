// The window's side of a device connection: the import on its worker, its reports turned into
// list entries, a device that goes away, the previous list put back after a failed or
// abandoned import, the summary in the status line; and the two ways an E2 is noticed
// without a button (USB detection, the Wi-Fi receiver).

#include <QProgressBar>
#include <QTimer>

#include "adb/adb.h"
#include "desktop/import_window.h"
#include "desktop/plain_text.h"
#include "desktop/preview.h"
#include "desktop/recording_list.h"
#include "desktop/window_texts.h"
#include "e2/device.h"
#include "e2/wifi/server.h"
#include "platform/system.h"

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
    QStringList parts;
    // This part is present in each summary, so a list of one part means there is nothing to warn
    // about; _import_finished hides the status label in that case.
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
    if (!completion_error.empty()) parts << qtext(completion_error);
    return parts;
}

}  // namespace

// ---------------------------------------------------------------- the Drive reader

std::shared_ptr<const CancelEvent> ImportWindow::_shutdown_event() const {
    // The pointer leads to the flag inside the hub but shares ownership of the hub itself, so the
    // flag lives as long as a reader holds on to it.
    return std::shared_ptr<const CancelEvent>(hub, &hub->shutdown);
}

// The returned function carries its own copies of the reader, the gateway factory and the site, so
// it can run on a worker thread without touching the window. Each call makes a new gateway.
DriveReader ImportWindow::_drive_reader_for(const SiteProfile& site, std::shared_ptr<const CancelEvent> cancel) const {
    return [read = drive_reader, gateways = gateway_factory, site, cancel](const std::set<std::string>& unit_ids) {
        KestrovaGateway gateway = gateways(site);
        // The gateway and the reader get a raw pointer to the flag; the captured shared_ptr keeps
        // it alive while they run.
        gateway.set_cancel_event(cancel.get());
        return read(site, unit_ids, cancel.get(), gateway);
    };
}

// ---------------------------------------------------------------- the import

void ImportWindow::start_import() {
    if (closing() || !_screen_state().can_connect()) return;
    const auto selected = selected_recording();
    // Taken before the lists below are emptied. _restore_records_before_import puts it back when
    // the import fails, is cancelled or loses its device. The selection is kept as a path, not as
    // a list item, because the rows are rebuilt in between.
    _records_before_import = RecordsSnapshot{
        all_records, recording_names, blocked_names,
        selected ? std::optional(platform::utf8_of(selected->path)) : std::nullopt, drive_synced, completion_error};
    // Each report of this import carries the number. Once import 4 has begun, a late report from
    // import 3 no longer equals _import_attempt and is dropped by the _import_* slots.
    const int attempt = ++_import_attempt;
    // A flag of its own: a late cancel of an import that is still ending cannot reach this one.
    cancel_event = std::make_shared<CancelEvent>();
    _ignore_import_progress = false;

    _begin_foreground_job("import");
    _forget_device();
    _set_connection_status("checking");
    uploaded_unit_ids.clear();
    recording_names.clear();
    _refresh_timer->stop();
    _library_dirty = false;
    progress_states.clear();
    all_records.clear();
    _restored_records.clear();
    drive_synced = false;
    completion_error.clear();
    refresh_recordings(false);
    // A range of 0 to 0 makes Qt show a busy bar without a percentage, until _clip_progress knows
    // the total.
    progress->setRange(0, 0);
    progress->show();
    _show_status(MSG_CHECKING_USB);
    _update_controls();

    // Everything the worker needs is captured here; its callbacks only emit signals.
    SyncOptions request;
    request.output = *recordings_root;
    // A raw pointer, so something else must own the flag: the worker's function below captures the
    // shared_ptr as `cancel`, which keeps it valid even after a later import has replaced the
    // member.
    request.cancel_event = cancel_event.get();
    request.site_id = profile->site_id;
    request.drive_reader = _drive_reader_for(*profile, cancel_event);
    // This callback and those below hold the hub and the attempt number, never the window, because
    // they are called from the import's worker.
    request.log = [hub = hub, attempt](const std::string& text) {
        hub->report([&](ImportSignals& s) { Q_EMIT s.import_log(attempt, qtext(text)); });
    };
    request.on_clip = [hub = hub, attempt](const ClipProgress& progress) {
        hub->report([&](ImportSignals& s) { Q_EMIT s.clip(attempt, progress); });
    };
    request.on_source = [hub = hub, attempt](const DeviceSource& source) {
        hub->report([&](ImportSignals& s) { Q_EMIT s.source(attempt, source); });
    };
    request.on_device = [hub = hub, attempt](const DeviceTransport& transport, const std::string& root) {
        hub->report([&](ImportSignals& s) { Q_EMIT s.device(attempt, transport, qtext(root)); });
    };
    request.on_drive_checked = [hub = hub, attempt](const DriveRecordings& recordings, const std::string& error) {
        hub->report([&](ImportSignals& s) { Q_EMIT s.drive_checked(attempt, recordings, qtext(error)); });
    };
    worker = _start_thread("kestrova-usb-import", [hub = hub, run = importer, request = std::move(request), attempt,
                                                   cancel = cancel_event] {
        OptionalSyncSummary summary;
        std::string error;
        bool cancelled = false;
        // A cancelled run leaves both summary and error empty, a failed one leaves the summary
        // empty and fills the error. ImportCancelled is caught first, so a stop is not reported as
        // a failure.
        try {
            summary = run(request);
        } catch (const ImportCancelled&) {
            cancelled = true;
        } catch (const ImportFailure& failure) {
            error = failure.what();
        } catch (const std::exception&) {
            error = MSG_UNEXPECTED;
        }
        // Sent after success, cancellation and the failures caught above alike, since
        // _import_finished is what ends the job and frees the window for the next one.
        hub->report([&](ImportSignals& s) { Q_EMIT s.done(attempt, summary, qtext(error), cancelled); });
    });
}

// This slot and the five after it let a report through only if it belongs to the current attempt;
// the methods they call do not check the number themselves.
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

// Takes one clip's report, during an import or outside one. Inside an import it also moves the bar
// and the status line; outside, it starts the refresh timer instead. Reports of an import that was
// given up are ignored, or they would alter the list that was put back.
void ImportWindow::_clip_progress(const ClipProgress& progress) {
    if (closing() || _ignore_import_progress) return;
    const auto selected = selected_recording();
    progress_states.set(progress);
    const bool importing = busy && job_kind == "import";
    // Without a total the bar keeps its busy look; setting a range of 0 to 0 would only bring that
    // look back.
    if (importing && progress.total > 0) {
        const bool settled = progress.state == ClipState::ready || progress.state == ClipState::drive_saved ||
                             progress.state == ClipState::cleanup_pending || progress.state == ClipState::error;
        this->progress->setRange(0, progress.total);
        // The bar counts clips that are done with: clip 3 of 10 shows 2 while it is being worked
        // on and 3 once it is settled.
        this->progress->setValue(settled ? progress.position : progress.position - 1);
        _show_status(QString("録画を確認中 %1 / %2").arg(progress.position).arg(progress.total));
    }
    const bool settled_copy = progress.state == ClipState::ready || progress.state == ClipState::error;
    // The name is stored under the unit id read from the folder, so this needs a local path and a
    // copy that is no longer being written.
    if (progress.path && settled_copy) {
        try {
            recording_names[read_recording(*progress.path).unit_id] = progress.name;
        } catch (const ImportFailure&) {
            // An unreadable folder simply stays out of the list.
        } catch (const std::system_error&) {
        }
    }
    // An error blocks the name and empties the preview if that recording is selected; a later
    // `ready` lifts the block. Other states leave the block as it is.
    if (progress.state == ClipState::error) {
        blocked_names.insert(progress.name);
        if (selected && _recording_name(*selected) == progress.name) {
            preview->clear();
            _update_controls();
        }
    } else if (progress.state == ClipState::ready) {
        blocked_names.erase(progress.name);
    }
    // Remembered until _flush_progress runs, so several reports lead to one rescan.
    if (settled_copy || progress.state == ClipState::drive_saved) _library_dirty = true;
    // During an import the list is rebuilt when sources arrive, not for every report.
    if (importing) return;
    // A running timer is left alone: starting it again would reset it, and a steady flow of
    // reports could put the refresh off indefinitely.
    if (!_refresh_timer->isActive()) _refresh_timer->start();
}

void ImportWindow::_source_available(const DeviceSource& source) {
    // A unit already uploaded in this session of the list must not come back as a device source.
    if (closing() || _ignore_import_progress || uploaded_unit_ids.contains(source.unit_id)) return;
    device_sources[source.unit_id] = source;
    recording_names[source.unit_id] = source.name;
    device_connected = true;
    _set_connection_status("connected");
    // A source read through adb also tells how to reach the device, which _check_connection needs.
    // A source without adb leaves device_transport unchanged.
    if (const auto& adb = source.adb) {
        device_transport = DeviceTransport{platform::utf8_of(adb->executable()), adb->transport_id().value_or(""),
                                           source.serial};
        connection_timer->start();
    }
    // The clip may have been reported ready before its source arrived; the list is then refreshed
    // again so that it takes the source into account.
    if (const auto* state = progress_states.find(source.name); state && state->state == ClipState::ready) {
        if (!_refresh_timer->isActive()) _refresh_timer->start();
    }
    _update_controls();
}

void ImportWindow::_device_available(const DeviceTransport& transport, const std::string& root) {
    // With no job running job_kind is empty and the comparison fails, so a device is accepted here
    // only as part of an import.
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
    // During an import only the result is stored; list and message wait for _import_finished,
    // which adds completion_error as the last part of the summary. Outside an import both are
    // updated at once.
    const bool importing = busy && job_kind == "import";
    if (importing && _ignore_import_progress) return;
    // An empty error text is what counts as a successful check.
    drive_synced = error.empty();
    completion_error = error;
    if (!importing) {
        if (!error.empty()) {
            _show_status(qtext(error));
        } else if (std::any_of(upload_states.begin(), upload_states.end(), [](const auto& entry) {
                       return entry.second == window_text::RESUMABLE_UPLOAD;
                   })) {
            _show_status(window_text::MSG_RESUMABLE_UPLOADS);
        }
        refresh_recordings(false);
    }
    _update_controls();
}

void ImportWindow::_flush_progress() {
    if (closing()) return;
    // Read and cleared before the refresh, so a change marked while it runs is kept for the next
    // flush.
    const bool rescan = _library_dirty;
    _library_dirty = false;
    refresh_recordings(rescan);
}

// Returns true only if the list put back has entries. _import_finished then skips its rescan;
// without a snapshot, or with an empty one, it scans the folder instead. The snapshot itself is
// not used up.
bool ImportWindow::_restore_records_before_import(bool restore_verification) {
    if (!_records_before_import) return false;
    const RecordsSnapshot& snapshot = *_records_before_import;
    all_records = snapshot.all_records;
    _restored_records = snapshot.all_records;
    recording_names = snapshot.recording_names;
    blocked_names = snapshot.blocked_names;
    // The Drive result comes back only for an import given up because its device went. After any
    // other failure drive_synced stays false, as _import_finished has set it.
    if (restore_verification) {
        drive_synced = snapshot.drive_synced;
        completion_error = snapshot.completion_error;
    }
    refresh_recordings(false);
    if (snapshot.selected_path) {
        // The row is found by its path, as the refresh above may have replaced the items. If no
        // row matches, the selection stays as the refresh left it.
        const QString path = qtext(*snapshot.selected_path);
        for (int row = 0; row < recording_list->topLevelItemCount(); ++row) {
            if (recording_list->topLevelItem(row)->data(PATH_ROLE).toString() == path) {
                recording_list->setCurrentItem(recording_list->topLevelItem(row));
                break;
            }
        }
    }
    return !snapshot.all_records.empty();
}

// Ends the import job. It first settles device and list in one of three ways (finished, put back,
// or kept for a waiting discard), then refreshes, shows one message, and last runs what had to
// wait for the import: a discard or a site switch.
void ImportWindow::_import_finished(const OptionalSyncSummary& summary, const QString& error, bool cancelled) {
    // An import the window gave up when its device went is a lost connection whatever it
    // returns: a summary arriving now must not mark the device connected again or rescan over
    // the list that was put back.
    const bool abandoned = _ignore_import_progress;
    // An error text takes precedence: an abandoned import that also failed shows its error, not
    // the waiting or cancelled message.
    const bool stopped = cancelled || (abandoned && error.isEmpty());
    const bool waiting_for_device = stopped && abandoned && auto_detect_e2;

    // An upload can go on beside the import, and the window then stays busy after the import has
    // ended.
    busy = upload_running;
    job_kind.reset();
    worker = nullptr;
    _refresh_timer->stop();
    _library_dirty = false;
    progress->hide();

    bool restored = false;
    if (summary && !abandoned) {
        // The summary replaces the sources gathered from single reports. Units uploaded in the
        // meantime are left out, as in _source_available.
        device_sources.clear();
        for (const auto& [unit_id, source] : summary->sources) {
            if (uploaded_unit_ids.contains(unit_id)) continue;
            device_sources[unit_id] = source;
            recording_names[unit_id] = source.name;
        }
        device_transport = summary->transport;
        device_root = summary->device_root;
        device_connected = true;
        _set_connection_status("connected");
        if (device_transport) connection_timer->start();
    } else if (!pending_discard) {
        // Failed, cancelled or abandoned: what this import reported is dropped first, then the
        // earlier list is put back over it.
        progress_states.clear();
        drive_synced = false;
        recording_names.clear();
        _forget_device();
        _set_connection_status("disconnected");
        restored = _restore_records_before_import(abandoned);
    } else {
        // A discard is waiting and needs its record and device, so nothing is cleared or put back.
        // If the device went during the import, _forget_device has already emptied the transport
        // and the status becomes disconnected.
        device_connected = device_transport.has_value();
        _set_connection_status(device_connected ? "connected" : "disconnected");
    }
    refresh_recordings(!restored);
    // Must follow the restore above, which reads the snapshot. The flag below can be cleared
    // because `abandoned` holds its value from the start of this method.
    _records_before_import.reset();
    _ignore_import_progress = false;

    // If the window began closing during the import, close() is called again here, after the job
    // has been marked as ended; messages, discard and site switch are skipped.
    if (closing()) {
        close();
        return;
    }
    if (!error.isEmpty()) {
        _show_status(QString(MSG_IMPORT_FAILED) + "\n" + error);
    } else if (waiting_for_device) {
        _show_status(window_text::MSG_WAITING_FOR_DEVICE);
    } else if (stopped || !summary) {
        // Also reached by an abandoned import that still returned a summary, when detection is
        // off; its counts are not shown.
        _show_status(MSG_IMPORT_CANCELLED);
    } else {
        const QStringList parts = summary_parts(*summary, completion_error);
        _show_status(parts.join(" ／ "));
        if (parts.size() == 1) status_label->hide();
    }
    _update_controls();

    if (pending_discard) {
        // Copied and cleared before it is carried out, so no discard is pending any more when
        // _perform_discard runs.
        const PendingDiscard discard = *pending_discard;
        pending_discard.reset();
        // The import may have lost its device while it stopped: the entry must still be deletable.
        if (_screen_state_for(discard.record, discard.problem).can_delete()) {
            _perform_discard(discard.record, discard.problem);
            return;
        }
        _show_status(window_text::MSG_DEVICE_LOST);
        _update_controls();
    }
    _complete_site_switch();
}

// ---------------------------------------------------------------- the connection

void ImportWindow::_forget_device() {
    // Clears what refers to the device and stops the connection checks. Names, clip states and the
    // shown connection status are left to the caller.
    device_transport.reset();
    device_root.reset();
    device_connected = false;
    device_sources.clear();
    connection_timer->stop();
}

void ImportWindow::_check_connection() {
    // One probe at a time: a tick that comes while the last probe is still running does nothing.
    if (!device_transport || connection_check_running || closing()) return;
    connection_check_running = true;
    // The transport is copied into the thread and returned with the answer, so _connection_checked
    // can tell which device was asked.
    _start_thread("kestrova-usb-check", [hub = hub, transport = *device_transport] {
        const bool connected = probe_transport(transport);
        hub->report([&](ImportSignals& s) { Q_EMIT s.connection_checked(transport, connected); });
    });
}

void ImportWindow::_connection_checked(const DeviceTransport& transport, bool connected) {
    // Cleared before the early returns; otherwise a single successful check would be the last one
    // ever made.
    connection_check_running = false;
    // An answer about another transport is out of date: if the device changed from A to B during
    // the probe, "A is gone" must not drop B.
    if (closing() || connected || !device_transport || *device_transport != transport) return;
    _forget_device();
    _set_connection_status("disconnected");
    if (busy && job_kind == "import") {
        // The import is given up at once: its reports are dropped and the list from before it
        // comes back, Drive verification included.
        _ignore_import_progress = true;
        // This only asks the worker to stop. Its `done` still arrives later with the same attempt
        // number, and _import_finished then ends the job.
        cancel_event->set();
        progress_states.clear();
        _refresh_timer->stop();
        _library_dirty = false;
        // Shows the earlier list right away. The snapshot is kept, because _import_finished
        // restores from it a second time.
        _restore_records_before_import(true);
    }
    // Lets the same device start a new import when it is plugged in again.
    if (auto_detect_e2 && profile && !e2_usb_timer->isActive()) e2_usb_timer->start();
    _update_controls();
    _show_status(upload_running ? QString(MSG_LOST_DURING_UPLOAD) : QString(window_text::MSG_WAITING_FOR_DEVICE));
}

// ---------------------------------------------------------------- an E2 on USB

void ImportWindow::_detect_e2_usb() {
    // Looks for a device only while the window is idle and has none, with one search at a time.
    if (!profile || busy || device_connected || closing() || e2_usb_detection_running) return;
    e2_usb_detection_running = true;
    _start_thread("kestrova-e2-usb-detect", [hub = hub] {
        bool found = false;
        try {
            // The adb calls watch the hub's shutdown flag, which the captured hub keeps alive.
            Adb adb(find_adb(), &hub->shutdown);
            adb.connect();
            found = e2::probe(adb);
        } catch (const ImportFailure&) {
            // No device, several, no adb, no E2: all the same here.
        } catch (const std::system_error&) {
        }
        hub->report([&](ImportSignals& s) { Q_EMIT s.e2_usb_detected(found); });
    });
}

void ImportWindow::_e2_usb_detected(bool found) {
    // Cleared whatever the result, so the next search can start. The conditions are tested again
    // below because an import may have begun while the probe ran.
    e2_usb_detection_running = false;
    if (found && profile && !busy && !device_connected && !closing()) start_import();
}

// ---------------------------------------------------------------- an E2 over Wi-Fi

void ImportWindow::_start_e2_wifi_receiver() {
    if (!profile || !recordings_root || !data_root || closing()) return;
    const std::filesystem::path settings = profile_path.parent_path();
    try {
        const auto config = e2::read_config(settings / "e2-wifi-receiver.json", profile->site_id);
        // Without a configuration the receiver is simply not started, and nothing is shown.
        if (!config) return;
        // Adapts the reader for sets of units to one unit: it asks for a set of one and returns
        // nothing if that id is absent from the result. It follows the shutdown flag rather than
        // an import's flag, so cancelling an import does not stop it.
        e2::GoogleDriveReader read_one = [read = _drive_reader_for(*profile, _shutdown_event())](
                                             const std::string& unit_id) -> std::optional<DriveRecording> {
            auto found = read({unit_id});
            if (auto record = found.find(unit_id); record != found.end()) return record->second;
            return std::nullopt;
        };
        auto receiver = std::make_unique<e2::Receiver>(*recordings_root, *data_root / ".e2-wifi-receiving",
                                                       profile->site_id, config->token,
                                                       settings / "e2-wifi-pc-recordings.json", std::move(read_one),
                                                       config->host, config->port);
        // Started while still held locally: if it throws, the member stays unchanged, the timer is
        // not started and the receiver is destroyed on the way out.
        receiver->start();
        e2_wifi_receiver = std::move(receiver);
        e2_wifi_pc_recording_count = 0;
        e2_wifi_pc_recordings_timer->start();
    } catch (const ImportFailure& failure) {
        _show_status(failure.what());
    } catch (const std::system_error&) {
        _show_status(MSG_WIFI_RECEIVER_START);
    }
}

void ImportWindow::_stop_e2_wifi_receiver() {
    e2_wifi_pc_recordings_timer->stop();
    // Taken out of the member before closing, so _check_for_new_e2_pc_recordings finds no receiver
    // from here on. The local pointer destroys it at the end.
    std::unique_ptr<e2::Receiver> receiver = std::move(e2_wifi_receiver);
    e2_wifi_pc_recording_count = 0;
    if (!receiver) return;
    try {
        receiver->close();
    } catch (const std::system_error&) {
        // The listening socket goes with the receiver in any case.
    }
}

void ImportWindow::_check_for_new_e2_pc_recordings() {
    if (!e2_wifi_receiver || closing()) return;
    const auto store = e2_wifi_receiver->store();
    const int count = static_cast<int>(store->new_pc_recording_count());
    // Acts when the count differs from the last one seen: going from 2 to 3 refreshes and
    // announces once, and further checks at 3 do nothing.
    if (count == e2_wifi_pc_recording_count) return;
    e2_wifi_pc_recording_count = count;
    // Announced, not listed: the list holds what this connection's import reported.
    refresh_recordings(true);
    _show_status(MSG_WIFI_RECEIVED);
}

}  // namespace kestrova
