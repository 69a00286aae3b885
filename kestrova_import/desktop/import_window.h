#pragma once

// The main window: it owns the workspace, the account, the window state, five timers and
// the worker threads, and shows the recordings of the current connection for review.
// Every state field is written on the user-interface thread only; workers get values
// captured at their start and report through the queued signals of ImportSignals.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <QMainWindow>

#include "desktop/collaborators.h"
#include "desktop/import_signals.h"
#include "recording/library.h"
#include "service/site.h"
#include "session/screen_state.h"
#include "session/workspace.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QAction;
class QThread;
class QTimer;
class QWidget;
class QHBoxLayout;
class QSplitter;

namespace kestrova {

namespace e2 {
class Receiver;
class RecordingStore;
}

class NoticeLabel;
class RecordingList;
class RecordingListItem;
class VideoPreview;

inline constexpr const char* MSG_SIGN_IN_PROMPT = "画面上部の「SMSでログイン」を押してください。";
inline constexpr const char* MSG_CLOSING = "現在の作業を中止して閉じています…";
inline constexpr const char* MSG_LEGACY_FILES = "以前のログイン設定を削除できません。保存先を確認してください。";
inline constexpr const char* MSG_DRIVE_OPEN =
    "Google Driveを開けませんでした。ブラウザから事業所のGoogle Driveを開いてください。";

// `progress_states`: recording name to its latest state, in first-insertion order; a later
// state of the same name replaces the value in place.
class ProgressStates {
public:
    void set(const ClipProgress& progress);
    const ClipProgress* find(const std::string& name) const;
    bool erase(const std::string& name);
    void clear() {
        entries_.clear();
        index_.clear();
    }
    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }

private:
    std::vector<std::pair<std::string, ClipProgress>> entries_;
    std::unordered_map<std::string, std::size_t> index_;  // name to its position in entries_
};

// A confirmed discard waiting for the running import to stop.
struct PendingDiscard {
    std::optional<Recording> record;
    std::optional<ClipProgress> problem;
};

// What the upload worker works with, captured when the upload starts.
struct UploadJob {
    SiteProfile site;
    Recording record;
    std::optional<DeviceSource> source;
    std::optional<DeviceTransport> transport;
    // The Wi-Fi receiver's store, told about the verified upload.
    std::shared_ptr<e2::RecordingStore> wifi_store;
    std::filesystem::path journals;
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

class ImportWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit ImportWindow(ImportWindowOptions options = {});
    // Sets `closing` and every cancel flag, detaches the workers' hub, then joins the workers.
    ~ImportWindow() override;

    // ---- the library view
    std::optional<Recording> selected_recording() const;
    std::optional<ClipProgress> selected_problem() const;
    std::string _recording_name(const Recording& record) const;
    void refresh_recordings(bool rescan = true);
    void _animate_loading();
    void _selection_changed();
    void select_relative(int offset);
    ScreenState _screen_state() const;
    void _update_controls();
    void _set_connection_status(const QString& state);

    // ---- actions of the controls
    void start_import();
    void show_site_menu();
    void start_login();
    void restore_session();
    void logout();
    void start_upload();
    void cancel_upload();
    void confirm_discard();
    void show_recording_folder();
    void open_drive();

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
                          const QString& cleanup_error);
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
    void _drive_checked(const DriveRecordings& recordings, const std::string& error);
    void _flush_progress();
    void _import_finished(const OptionalSyncSummary& summary, const QString& error, bool cancelled);

    // ---- timers' slots that only the device flows start
    void _check_connection();
    void _detect_e2_usb();
    void _check_for_new_e2_pc_recordings();

    // ---- the site
    // Applies a site: ImportFailure while busy, and for a site whose folders cannot be used
    // (then the window stays on the site it had).
    void set_profile(const SiteProfile& next);
    void switch_profile(const SiteProfile& next);
    void _complete_site_switch();

    // ---- the import and its device
    bool _restore_records_before_import(bool restore_verification);
    void _start_e2_wifi_receiver();
    void _stop_e2_wifi_receiver();
    void _perform_discard(const std::optional<Recording>& record, const std::optional<ClipProgress>& problem);
    // The permission questions for one entry (the selection's, unless given).
    ScreenState _screen_state_for(const std::optional<Recording>& record,
                                  const std::optional<ClipProgress>& problem) const;

    // ---- the Drive reader, bound for its four uses; each call takes a fresh gateway whose
    // requests stop when `cancel_event` is set
    DriveReader _drive_reader_for(const SiteProfile& site, std::shared_ptr<const CancelEvent> cancel_event) const;
    // The window's shutdown flag, for checks that nothing but the window's end cancels.
    std::shared_ptr<const CancelEvent> _shutdown_event() const;

    // ---- jobs
    // Starts a joinable worker thread named `name` (the window joins it when it goes).
    QThread* _start_thread(const QString& name, std::function<void()> work);
    // Marks a foreground job of `kind` as running: `busy` and `job_kind` move together.
    void _begin_foreground_job(const std::string& kind);
    // Ends the foreground job: `busy` stays set while an upload runs. Returns true when the
    // window was closing, after it has closed again.
    bool _end_foreground_job();
    // The worker's side of the two questions to the user-interface thread.
    bool _open_browser(const std::string& url) const;
    bool _confirm_approval(const ApprovalDetails& details) const;

    // Shows the fixed sentence for a failure the code did not expect.
    void show_unexpected_failure();

    bool closing() const { return hub->closing.load(); }
    const WorkerHubPtr& worker_hub() const { return hub; }

    // ---- collaborators
    std::filesystem::path profile_path;
    std::optional<std::filesystem::path> data_root;
    std::unique_ptr<WorkWorkspace> workspace;
    Importer importer;
    UploaderFactory uploader_factory;
    ProfileDriveReader drive_reader;
    Cleaner cleaner;
    std::shared_ptr<KestrovaAccount> account;
    GatewayFactory gateway_factory;
    Approver approver;
    bool auto_detect_e2 = false;
    bool restore_at_start = false;

    // ---- state
    std::optional<SiteProfile> profile;
    std::optional<SiteProfile> pending_profile;
    bool reconnect_after_switch = false;
    std::optional<PendingDiscard> pending_discard;
    std::vector<AccountSite> sites;
    std::optional<std::string> account_last4;
    std::optional<DeviceTransport> device_transport;
    std::optional<std::string> device_root;
    bool device_connected = false;
    bool connection_check_running = false;
    bool e2_usb_detection_running = false;
    std::optional<std::filesystem::path> recordings_root;
    std::vector<Recording> records;
    std::vector<Recording> all_records;
    bool drive_synced = false;
    std::string completion_error;
    std::map<std::string, std::string> upload_states;
    std::optional<Recording> upload_record;
    bool upload_saved = false;
    ProgressStates progress_states;
    std::map<std::string, DeviceSource> device_sources;
    std::set<std::string> uploaded_unit_ids;
    std::map<std::string, std::string> recording_names;
    std::set<std::string> blocked_names;
    std::optional<RecordsSnapshot> _records_before_import;
    // The recordings the last failed or given-up import put back. They have no progress state,
    // so a rescan reads them from here, until the next import or site.
    std::vector<Recording> _restored_records;
    bool _ignore_import_progress = false;
    int _import_attempt = 0;
    bool busy = false;
    std::optional<std::string> job_kind;
    std::shared_ptr<CancelEvent> cancel_event;
    QThread* worker = nullptr;
    bool upload_running = false;
    std::shared_ptr<CancelEvent> upload_cancel_event;
    QThread* upload_worker = nullptr;
    std::unique_ptr<e2::Receiver> e2_wifi_receiver;
    int e2_wifi_pc_recording_count = 0;
    bool _library_dirty = false;
    int loading_phase = 0;

    // ---- timers and signals
    QTimer* loading_timer;
    QTimer* _refresh_timer;
    QTimer* connection_timer;
    QTimer* e2_wifi_pc_recordings_timer;
    QTimer* e2_usb_timer;
    ImportSignals* signals;

    // ---- widgets (built by _build)
    QWidget* header = nullptr;
    QLabel* title_label = nullptr;
    QPushButton* site_label = nullptr;
    QPushButton* settings_button = nullptr;
    QWidget* connection_box = nullptr;
    QLabel* connection_icon = nullptr;
    QLabel* connection_label = nullptr;
    QPushButton* connect_button = nullptr;
    NoticeLabel* status_label = nullptr;
    QProgressBar* progress = nullptr;
    QSplitter* splitter = nullptr;
    QWidget* recording_rail = nullptr;
    QWidget* review_pane = nullptr;
    QLabel* count_label = nullptr;
    RecordingList* recording_list = nullptr;
    QLabel* recording_title = nullptr;
    QPushButton* previous_button = nullptr;
    QPushButton* next_button = nullptr;
    VideoPreview* preview = nullptr;
    QLabel* review_title = nullptr;
    QLabel* review_guide = nullptr;
    QPushButton* discard_button = nullptr;
    QPushButton* upload_button = nullptr;
    QLabel* upload_status_label = nullptr;
    QProgressBar* upload_progress_bar = nullptr;
    QPushButton* cancel_upload_button = nullptr;
    QAction* folder_button = nullptr;
    QAction* drive_button = nullptr;

protected:
    void closeEvent(QCloseEvent* event) override;
    // The list would take the arrow keys for itself (and ignore left and right).
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _build();
    void _connect_signals();
    void _show_status(const QString& text);
    // Everything set_profile changes once the steps that can fail are behind it.
    void _apply_site(const SiteProfile& next, const std::filesystem::path& root, const std::set<std::string>& pending);
    // Applies a site chosen by the user now, and reconnects when asked; a site that cannot be
    // applied leaves the window on the one it had, with the reason in the status line.
    void _switch_now(const SiteProfile& next, bool reconnect);
    // Forgets the connected device: transport, root, sources, the probe timer.
    void _forget_device();
    // Starts the Drive check of unfinished journals of the site under `attempt`.
    void _start_drive_recovery(const SiteProfile& site, const std::set<std::string>& unit_ids, int attempt);
    // Runs on the upload worker: probe, approval, upload, Wi-Fi store, device clean-up.
    void _upload_worker(const UploadJob& job) const;
    void _join_workers();
    // True once the idle close has gone through: every later slot returns at once.
    bool _closed() const { return closed_; }

    WorkerHubPtr hub;
    std::vector<std::unique_ptr<QThread>> threads_;
    bool closed_ = false;
};

// Entry of the desktop mode: application identity, removal of the two legacy settings
// files, the window and the event loop. Returns the exit status (1 when a failure the code
// did not expect escaped the event loop).
int desktop_main();

}  // namespace kestrova
