#pragma once

// The main window: a view over the session. It renders the session's state (the list, the
// review pane with the preview, the buttons, the status line and the progress bars), forwards
// the user's presses to the session, and asks the user what the session needs answered (the
// sign-in page in the browser, the approval statement) and what precedes a press (the discard
// question). Every job and every flow lives in the session.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <QMainWindow>

#include "desktop/window_texts.h"
#include "session/session.h"

class QAction;
class QLabel;
class QProgressBar;
class QPushButton;
class QSplitter;
class QTimer;
class QWidget;

namespace kestrova {

class NoticeLabel;
class RecordingList;
class VideoPreview;

inline constexpr const char* MSG_DRIVE_OPEN =
    "Google Driveを開けませんでした。ブラウザから事業所のGoogle Driveを開いてください。";

// The device-connection indicator in the header: an icon and a label on a rounded box.
class ConnectionIndicator : public QWidget {
public:
    explicit ConnectionIndicator(QWidget* parent = nullptr);
    // Connected, checking, or else disconnected. Until the first call the indicator shows only
    // the text "未接続", without icon and without a background of its own.
    void show_status(ConnectionStatus status);
    QLabel* icon_label() const { return icon_; }
    QLabel* text_label() const { return label_; }

private:
    QLabel* icon_;
    QLabel* label_;
    std::optional<ConnectionStatus> shown_;
};

class ImportWindow : public QMainWindow {
    Q_OBJECT
public:
    // The widgets of the window, for tests and the demo, which press and read them as a person does.
    struct Widgets {
        QWidget* header = nullptr;
        QLabel* title_label = nullptr;
        QPushButton* site_label = nullptr;  // the site menu, also the sign-in button
        ConnectionIndicator* connection = nullptr;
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
        QTimer* loading_timer = nullptr;  // the dots of loading entries
    };

    // Makes the session with these options (a failure of its workspace reaches the caller).
    explicit ImportWindow(SessionOptions options = {});
    ~ImportWindow() override;

    Session& session() { return *m_session; }
    const Session& session() const { return *m_session; }
    const Widgets& ui() const { return m_ui; }

    // Shows the fixed sentence for a failure the code did not expect.
    void show_unexpected_failure();

protected:
    void closeEvent(QCloseEvent* event) override;
    // The list would take the arrow keys for itself (and ignore left and right).
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _build();
    // Whether the hidden upload rows keep their place, by the room the window has.
    void _fit_upload_rows();
    void _connect_session();

    // ---- presses that need the view first
    void _show_site_menu();
    void _confirm_discard();
    void _show_recording_folder();
    void _open_drive();
    void _select_relative(int offset);

    // ---- rendering
    // The status line, the progress bars, the upload line, the header and the controls.
    void _render();
    // The list from the session's entries, keeping the scroll position.
    void _render_list();
    void _current_item_changed();
    void _selection_changed();
    void _update_controls();
    void _animate_loading();

    // ---- what the session asks
    void _release_preview(const std::optional<std::filesystem::path>& only_video);
    void _open_in_browser(const QUrl& address, const RendezvousPtr& rendezvous);
    void _confirm_approval(const ApprovalDetails& details, const RendezvousPtr& rendezvous);

    std::unique_ptr<Session> m_session;
    Widgets m_ui;
    int m_loading_phase = 0;
    // The site the header shows (absent: the sign-in button).
    std::optional<std::string> m_shown_site;
};

// Entry of the desktop mode: application identity, removal of the two legacy settings
// files, the window and the event loop. Returns the exit status (1 when a failure the code
// did not expect escaped the event loop).
int desktop_main();

}  // namespace kestrova
