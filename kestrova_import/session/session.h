#pragma once

// The desktop's session: everything the window starts and shows, without a widget. It owns
// the workspace, the account, the site, the jobs (import, discard, login, session restore,
// upload) with their worker threads and cancel flags, the connection probe and the E2
// detection, the Wi-Fi receiver, the records of the current connection and the list entries
// built from them. A window renders its state and forwards the user's presses; the flow tests
// drive it directly.
//
// Every member is used on the thread that made the session (the user-interface thread).
// Workers get values captured when their job starts and report through the queued signals of
// ImportSignals; the two questions a worker has for the user (open the sign-in page, confirm
// an approval) reach the view as browser_requested and approval_requested.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>

#include "recording/library.h"
#include "service/site.h"
#include "session/collaborators.h"
#include "session/import_signals.h"
#include "session/progress_states.h"
#include "session/screen_state.h"
#include "session/workspace.h"

class QThread;

namespace kestrova {

namespace e2 {
class Receiver;
}

// What the device-connection indicator shows; `unknown` until the first change (at sign-in).
enum class ConnectionStatus { unknown, checking, connected, disconnected };

// Where the upload of one listed recording stands; `text` is what its entry shows.
enum class UploadMark { waiting_for_approval, running, cancelled, failed, resumable };
struct UploadEntryState {
    UploadMark mark;
    std::string text;
};

// A line of text that may be set and yet hidden (a summary with nothing to add).
struct ShownText {
    QString text;
    bool shown = false;
    bool operator==(const ShownText&) const = default;
};

// A progress bar: `maximum` 0 makes it a busy indicator.
struct ProgressBar {
    bool shown = false;
    int maximum = 0;
    int value = 0;
    bool operator==(const ProgressBar&) const = default;
};

// One entry of the recording list, as the window shows it.
struct LibraryEntry {
    QString text;         // shown on the card: two lines
    QString state_label;  // the hidden state label
    QString state_hint;   // the hidden state hint
    QString tool_tip;
    QString chip;
    std::optional<QString> path;  // the folder of a recording entry
    std::optional<QString> name;  // the progress key of a blocked recording or a settled problem entry
    bool loading = false;         // loading entries cannot be selected
};

// What the upload worker works with, captured when the upload starts.
struct UploadJob;

// A confirmed discard waiting for the running import to stop.
struct PendingDiscard {
    std::optional<Recording> record;
    std::optional<ClipProgress> problem;
};

// What a rescan read on its thread, and what it was asked to read.
struct BackgroundRescan {
    std::vector<Recording> records;
    std::vector<std::filesystem::path> paths;
    std::vector<Recording> restored;
    std::set<std::string> uploaded;
};

// What a rebuild may need to put back after an abandoned import.
struct RecordsSnapshot {
    std::vector<Recording> all_records;
    std::map<std::string, std::string> recording_names;
    std::set<std::string> blocked_names;
    std::optional<std::string> selected_path;
    bool drive_synced = false;
    std::string completion_error;
};

class Session : public QObject {
    Q_OBJECT
public:
    // Without a data root the session creates and owns a WorkWorkspace, which takes the
    // single-instance lock (ImportFailure when another instance holds it).
    explicit Session(SessionOptions options = {}, QObject* parent = nullptr);
    // Sets `closing` and every cancel flag, detaches the workers' hub, then joins the workers.
    ~Session() override;

    // ---- the user's presses
    void start_import();
    // While a browser sign-in runs, a second press gives it up.
    void start_login();
    void restore_session();
    void logout();
    // Applies a site: ImportFailure while busy, and for a site whose folders cannot be used
    // (then the session stays on the site it had).
    void set_profile(const SiteProfile& next);
    void switch_profile(const SiteProfile& next);
    void start_upload();
    void cancel_upload();
    // A discard the user confirmed for the entry asked about: nothing happens unless the
    // selection is still that entry and may be deleted; during an import it waits for the
    // import to stop.
    void discard(const std::optional<Recording>& record, const std::optional<ClipProgress>& problem);
    // The current entry of the list, by its position in entries().
    void select(std::optional<std::size_t> entry);
    // Rebuilds the list; `rescan` re-reads the recordings first.
    void refresh_recordings(bool rescan = true);
    void show_status(const QString& text);
    // A close request: true when the session has ended (at once when idle). While work runs it
    // cancels the work, says so and stays; `closed` follows once the work has reported its end.
    bool close();

    // ---- what the view shows
    const ShownText& status() const { return m_status; }
    const ProgressBar& busy_progress() const { return m_busy_progress; }
    const ShownText& upload_line() const { return m_upload_line; }
    const ProgressBar& upload_bar() const { return m_upload_bar; }
    ConnectionStatus connection() const { return m_connection; }
    const std::vector<LibraryEntry>& entries() const { return m_entries; }
    std::optional<std::size_t> current_entry() const { return m_current; }
    ScreenState screen_state() const;
    // The permission questions for one entry (the selection's, unless given).
    ScreenState screen_state_for(const std::optional<Recording>& record,
                                 const std::optional<ClipProgress>& problem) const;
    // The reviewable recording of the current entry, or absent.
    std::optional<Recording> selected_recording() const;
    // The progress of the current entry when it is a problem entry or a blocked recording.
    std::optional<ClipProgress> selected_problem() const;
    // The device recording name of a recording.
    std::string recording_name(const Recording& record) const;
    // The profile of one of the account's sites.
    SiteProfile site_profile(const AccountSite& site) const;
    // Whether the approval asked about is still wanted: the window is not closing and the upload
    // not cancelled (a confirmation box ran an event loop of its own meanwhile).
    bool approval_wanted() const;

    // ---- the state
    const std::optional<SiteProfile>& profile() const { return m_profile; }
    const std::vector<AccountSite>& sites() const { return m_sites; }
    const std::optional<std::string>& account_last4() const { return m_account_last4; }
    bool busy() const { return m_busy; }
    const std::optional<JobKind>& job() const { return m_job; }
    bool upload_running() const { return m_upload_running; }
    bool upload_cancelled() const;
    const std::optional<Recording>& upload_record() const { return m_upload_record; }
    bool upload_saved() const { return m_upload_saved; }
    const std::map<std::string, UploadEntryState>& upload_states() const { return m_upload_states; }
    const ProgressStates& progress_states() const { return m_progress_states; }
    const std::map<std::string, DeviceSource>& device_sources() const { return m_device_sources; }
    const std::map<std::string, std::string>& recording_names() const { return m_recording_names; }
    bool device_connected() const { return m_device_connected; }
    const std::optional<DeviceTransport>& device_transport() const { return m_device_transport; }
    const std::optional<std::string>& device_root() const { return m_device_root; }
    bool drive_synced() const { return m_drive_synced; }
    const std::string& completion_error() const { return m_completion_error; }
    bool discard_pending() const { return m_pending_discard.has_value(); }
    bool ignoring_import_reports() const { return m_ignore_import_progress; }
    int import_attempt() const { return m_import_attempt; }
    const std::optional<std::filesystem::path>& recordings_root() const { return m_recordings_root; }
    const std::optional<std::filesystem::path>& data_root() const { return m_data_root; }
    const WorkWorkspace* workspace() const { return m_workspace.get(); }
    const e2::Receiver* wifi_receiver() const { return m_e2_wifi_receiver.get(); }
    bool wifi_polling() const { return m_e2_wifi_pc_recordings_timer.isActive(); }
    bool detecting_e2() const { return m_e2_usb_timer.isActive(); }
    bool auto_detect_e2() const { return m_auto_detect_e2; }
    bool restores_at_start() const { return m_restore_at_start; }
    bool closing() const { return m_hub->closing.load(); }
    bool is_closed() const { return m_closed; }
    // A rescan of a large library is still reading on its thread; the list follows when it is in.
    bool rescanning() const { return m_rescan_running; }

    // ---- the workers' side
    // The signals every worker reports through (queued to this session).
    ImportSignals& reports() { return m_reports; }
    const WorkerHubPtr& worker_hub() const { return m_hub; }
    // Starts a joinable worker thread named `name` (the session joins it when it goes).
    QThread* start_thread(const QString& name, std::function<void()> work);

Q_SIGNALS:
    // The status line, a progress bar, the upload line, the connection, the site or what the
    // controls allow may have changed.
    void changed();
    // The list was rebuilt: entries() and current_entry() are new.
    void list_changed();
    // The session made another entry current (the list was put back after an import).
    void current_changed();
    // The view must let go of the files it plays: all of them, or those of this video.
    void release_preview(const std::optional<std::filesystem::path>& only_video);
    // The sign-in page to open in the browser, already checked to be the service's own; answer
    // `opened` through the rendezvous.
    void browser_requested(const QUrl& address, const kestrova::RendezvousPtr& rendezvous);
    // The approval statement to confirm; answer `approved` through the rendezvous.
    void approval_requested(const kestrova::ApprovalDetails& details, const kestrova::RendezvousPtr& rendezvous);
    // The work that a close request waited for has ended and the session with it.
    void closed();

private:
    // ---- report slots (queued from ImportSignals)
    void _show_log(const QString& text);
    void _import_log(int attempt, const QString& text);
    void _import_clip_progress(int attempt, const ClipProgress& progress);
    void _import_source_available(int attempt, const DeviceSource& source);
    void _import_device_available(int attempt, const DeviceTransport& transport, const QString& root);
    void _import_drive_checked(int attempt, const DriveRecordings& recordings, const QString& error);
    void _import_attempt_finished(int attempt, const OptionalSyncSummary& summary, const QString& error,
                                  bool cancelled);
    void _upload_progress(const UploadProgress& progress);
    void _upload_finished(const OptionalUploadResult& result, const QString& error, bool cancelled,
                          const OptionalSessionFailure& cleanup_failure);
    void _login_finished(const OptionalAccountState& result, const QString& error);
    void _show_browser(const QString& url, const RendezvousPtr& rendezvous);
    void _show_approval_confirmation(const ApprovalDetails& details, const RendezvousPtr& rendezvous);
    void _connection_checked(const DeviceTransport& transport, bool connected);
    void _e2_usb_detected(bool found);
    void _discard_finished(const DiscardedEntry& selected, const QString& error, bool device_deleted);

    // ---- what the import reports, once its attempt number has been checked
    void _clip_progress(const ClipProgress& progress);
    void _source_available(const DeviceSource& source);
    void _device_available(const DeviceTransport& transport, const std::string& root);
    void _drive_checked(const std::string& error);
    void _flush_progress();
    void _import_finished(const OptionalSyncSummary& summary, const QString& error, bool cancelled);

    // ---- timers' slots
    void _check_connection();
    void _detect_e2_usb();
    void _check_for_new_e2_pc_recordings();

    // ---- the site and the device
    // Everything set_profile changes once the steps that can fail are behind it.
    void _apply_site(const SiteProfile& next, const std::filesystem::path& root, const std::set<std::string>& pending);
    // Applies a site chosen by the user now, and reconnects when asked; a site that cannot be
    // applied leaves the session on the one it had, with the reason in the status line.
    void _switch_now(const SiteProfile& next, bool reconnect);
    void _complete_site_switch();
    // Starts the Drive check of unfinished journals of the site under `attempt`.
    void _start_drive_recovery(const SiteProfile& site, const std::set<std::string>& unit_ids, int attempt);
    // Forgets the connected device: transport, root, sources, the probe timer.
    void _forget_device();
    bool _restore_records_before_import(bool restore_verification);
    // Makes the listed recording entry of this folder current, when there is one.
    void _select_path(const std::string& path);
    void _start_e2_wifi_receiver();
    void _stop_e2_wifi_receiver();

    // ---- jobs
    void _perform_discard(const std::optional<Recording>& record, const std::optional<ClipProgress>& problem);
    // Runs on the upload worker: probe, approval, upload, Wi-Fi store, device clean-up.
    void _upload_worker(const UploadJob& job) const;
    // Marks a foreground job of `kind` as running: `busy` and the job move together.
    void _begin_foreground_job(JobKind kind);
    // Ends the foreground job: `busy` stays set while an upload runs. Returns true when the
    // session was closing, after it has tried to close again.
    bool _end_foreground_job();
    // A job ended while closing: the session closes when nothing else runs.
    void _close_after_work();
    // The worker's side of the two questions to the user-interface thread.
    bool _open_browser(const std::string& url) const;
    bool _confirm_approval(const ApprovalDetails& details) const;
    // The Drive reader bound for one use; each call takes a fresh gateway whose requests stop
    // when `cancel_event` is set.
    DriveReader _drive_reader_for(const SiteProfile& site, std::shared_ptr<const CancelEvent> cancel_event) const;
    // The session's shutdown flag, for checks that nothing but the session's end cancels.
    std::shared_ptr<const CancelEvent> _shutdown_event() const;
    void _join_workers();

    // ---- what the view shows
    void _set_status(const QString& text);
    void _hide_status();
    void _set_connection(ConnectionStatus status);
    void _rebuild_entries(const std::optional<QString>& remembered_path, const std::optional<std::string>& remembered_name);
    // The folders of the progress states that hold a copy.
    std::vector<std::filesystem::path> _rescan_paths() const;
    void _finish_rescan(int generation, BackgroundRescan& done);

    // ---- collaborators: the options, with every default filled in
    SessionOptions m_options;
    std::filesystem::path m_profile_path;
    std::optional<std::filesystem::path> m_data_root;
    std::unique_ptr<WorkWorkspace> m_workspace;
    bool m_auto_detect_e2 = false;
    bool m_restore_at_start = false;

    // ---- the site and the account
    std::optional<SiteProfile> m_profile;
    std::optional<SiteProfile> m_pending_profile;
    bool m_reconnect_after_switch = false;
    std::vector<AccountSite> m_sites;
    std::optional<std::string> m_account_last4;

    // ---- the device
    std::optional<DeviceTransport> m_device_transport;
    std::optional<std::string> m_device_root;
    bool m_device_connected = false;
    bool m_connection_check_running = false;
    bool m_e2_usb_detection_running = false;

    // ---- the records of this connection
    std::optional<std::filesystem::path> m_recordings_root;
    std::vector<Recording> m_records;
    std::vector<Recording> m_all_records;
    bool m_drive_synced = false;
    std::string m_completion_error;
    std::map<std::string, UploadEntryState> m_upload_states;
    ProgressStates m_progress_states;
    std::map<std::string, DeviceSource> m_device_sources;
    std::set<std::string> m_uploaded_unit_ids;
    std::map<std::string, std::string> m_recording_names;
    std::set<std::string> m_blocked_names;
    std::optional<RecordsSnapshot> m_records_before_import;
    // What the running import finished of an earlier connection, in the sync's own words, and
    // the uploads that could resume when it started (unit id to created text): the summary
    // says which of them the connection completed.
    QStringList m_import_finished_lines;
    std::map<std::string, std::string> m_resumable_before_import;
    // The recordings the last failed or given-up import put back. They have no progress state,
    // so a rescan reads them from here, until the next import or site.
    std::vector<Recording> m_restored_records;
    bool m_library_dirty = false;
    int m_rescan_generation = 0;
    bool m_rescan_running = false;

    // ---- the jobs
    bool m_busy = false;
    std::optional<JobKind> m_job;
    std::optional<PendingDiscard> m_pending_discard;
    bool m_ignore_import_progress = false;
    int m_import_attempt = 0;
    std::shared_ptr<CancelEvent> m_cancel_event;
    QThread* m_worker = nullptr;
    bool m_upload_running = false;
    std::optional<Recording> m_upload_record;
    bool m_upload_saved = false;
    // The running upload goes on from a journal an earlier start left: its end is said.
    bool m_upload_resumed = false;
    std::shared_ptr<CancelEvent> m_upload_cancel_event;
    QThread* m_upload_worker = nullptr;
    std::unique_ptr<e2::Receiver> m_e2_wifi_receiver;
    int m_e2_wifi_pc_recording_count = 0;

    // ---- what the view shows
    ShownText m_status;
    ProgressBar m_busy_progress;
    ShownText m_upload_line;
    ProgressBar m_upload_bar;
    ConnectionStatus m_connection = ConnectionStatus::unknown;
    std::vector<LibraryEntry> m_entries;
    std::optional<std::size_t> m_current;

    // ---- timers, reports and threads
    QTimer m_refresh_timer;
    QTimer m_connection_timer;
    QTimer m_e2_wifi_pc_recordings_timer;
    QTimer m_e2_usb_timer;
    ImportSignals m_reports;
    WorkerHubPtr m_hub;
    std::vector<std::unique_ptr<QThread>> m_threads;
    // True once the idle close has gone through: every later slot returns at once.
    bool m_closed = false;
};

}  // namespace kestrova
