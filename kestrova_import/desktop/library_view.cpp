// What the window shows of the session's list: the entries as cards, the selection shown in
// the preview with its review texts, the loading dots, and every control's state.

#include <QAction>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>

#include "desktop/import_window.h"
#include "desktop/plain_text.h"
#include "desktop/preview.h"
#include "desktop/recording_list.h"
#include "desktop/window_texts.h"

namespace kestrova {

namespace {

// The members point at string literals, so the struct can be copied and returned freely and
// nothing has to be released.
struct ProblemTexts {
    const char* placeholder_first;
    const char* placeholder_second;
    const char* review_title;
};

// States without a case of their own, including any added later, fall to the default texts, which
// ask for the device to be checked again.
ProblemTexts problem_texts(ClipState state) {
    switch (state) {
        case ClipState::cleanup_pending:
            return {"Driveへの保存は完了しています。", "端末上の原本だけが残っています。", "端末上の原本を自動削除できませんでした"};
        case ClipState::recovery_pending:
            return {"読めるファイルの回収が途中で止まりました。", "次の接続で続きから確認します。", "端末を再接続してください"};
        case ClipState::manual_review:
            return {"未対応のデータが含まれています。", "読めるファイルと診断記録をPCに保存しました。", "診断内容を確認してください"};
        case ClipState::rejected:
            return {"正常な録画としては取り込めませんでした。", "読めるファイルと診断記録をPCに回収済みです。",
                    "PCへ回収後、端末から削除できます"};
        default:
            return {"この録画は取り込みできていません。", "端末を再確認してください。", "端末を再確認してください"};
    }
}

// For cleanup_pending the fixed sentence about the automatic retry follows the error, with a space
// between: error "X" gives "X " and then the sentence, while an empty error gives the sentence
// alone. The next three states show the error as it is, even when empty, and the remaining ones
// replace an empty error with a general sentence.
QString problem_guide(const ClipProgress& progress) {
    const QString error = qtext(progress.error);
    switch (progress.state) {
        case ClipState::cleanup_pending:
            return (error.isEmpty() ? QString() : error + " ") + "端末を接続すると、保存内容を照合して自動削除を再試行します。";
        case ClipState::recovery_pending:
        case ClipState::manual_review:
        case ClipState::rejected:
            return error;
        default:
            return error.isEmpty() ? QString("録画の状態を確認できませんでした。") : error;
    }
}

void make_unselectable(QListWidgetItem* item) {
    // Neither selectable nor enabled: a click must not make a loading entry current either.
    item->setFlags(item->flags() & ~(Qt::ItemIsSelectable | Qt::ItemIsEnabled));
}

}  // namespace

// Rebuilds the list from nothing. Items are added in the order of the session's entries, so a row
// number is also the index of its entry; select() and current_entry() depend on that, and sorting
// or filtering rows here would break it.
void ImportWindow::_render_list() {
    RecordingList* list = m_ui.recording_list;
    const int scroll = list->verticalScrollBar()->value();
    // Clearing the list and setting the current item would otherwise be reported like a choice
    // made by the user, and could change the session's selection in the middle of the rebuild.
    list->blockSignals(true);
    list->clear();
    bool any_loading = false;
    for (const LibraryEntry& entry : m_session->entries()) {
        auto* item = new RecordingListItem({entry.text, entry.state_label});
        if (entry.path) item->setData(PATH_ROLE, *entry.path);
        item->setData(LOADING_ROLE, entry.loading);
        item->setData(CHIP_ROLE, entry.chip);
        item->setToolTip(entry.tool_tip);
        if (entry.name) item->setData(NAME_ROLE, *entry.name);
        if (entry.loading) {
            make_unselectable(item);
            any_loading = true;
        }
        item->setToolTip(1, entry.state_hint);
        // A screen reader says the card as it is painted, its chip included, and its tip.
        item->setData(Qt::AccessibleTextRole, QString(entry.text).replace('\n', ' ') + " " + entry.chip);
        item->setData(Qt::AccessibleDescriptionRole, entry.tool_tip);
        list->addTopLevelItem(item);
    }
    const auto current = m_session->current_entry();
    list->setCurrentItem(current ? list->topLevelItem(static_cast<int>(*current)) : nullptr);
    // Lay the items out now, so the scroll range is known before the position is put back.
    list->doItemsLayout();
    list->verticalScrollBar()->setValue(scroll);
    list->blockSignals(false);

    if (any_loading) {
        // Starting a running timer restarts its interval, so list updates arriving faster than the
        // interval would keep the dots from ever moving.
        if (!m_ui.loading_timer->isActive()) m_ui.loading_timer->start();
    } else {
        m_ui.loading_timer->stop();
    }
    // The number counts every row, loading ones included, and is left out until the session
    // reports the Drive as synced.
    m_ui.count_label->setText(m_session->drive_synced() ? QString("撮影データ %1 件").arg(list->topLevelItemCount())
                                                        : QString("撮影データ"));
    // The list's signals were blocked during the rebuild, so the review pane and the buttons have
    // to be brought up to date by hand.
    _selection_changed();
}

// Row -1 means no current item and becomes an absent index for the session. The session is told
// first, since _selection_changed() reads the selection back from it.
void ImportWindow::_current_item_changed() {
    const int row = m_ui.recording_list->currentItem() ? m_ui.recording_list->currentRow() : -1;
    m_session->select(row >= 0 ? std::optional<std::size_t>(static_cast<std::size_t>(row)) : std::nullopt);
    _selection_changed();
}

void ImportWindow::_animate_loading() {
    if (m_session->closing()) return;
    // The phase runs 1, 2, 0 from its start at 0, so the ticks show two dots, three dots, one dot
    // and then repeat. All loading rows share it and move in step.
    m_loading_phase = (m_loading_phase + 1) % 3;
    const QString dots = QString("•").repeated(m_loading_phase + 1);
    for (int row = 0; row < m_ui.recording_list->topLevelItemCount(); ++row) {
        auto* item = m_ui.recording_list->topLevelItem(row);
        if (item->data(LOADING_ROLE).toBool()) item->setData(CHIP_ROLE, dots);
    }
}

// Fills the review pane for one of three cases: a recording, a problem entry, or nothing selected.
// It also runs after each list rebuild, so it must bear being repeated for an unchanged selection.
void ImportWindow::_selection_changed() {
    if (m_session->is_closed()) return;
    if (const auto record = m_session->selected_recording()) {
        m_ui.recording_title->setText(recording_time_label(qtext(record->created_text)));
        // Playback starts as soon as a recording is selected. When the same files are already
        // loaded, load() returns early, so a list rebuild does not restart the video.
        m_ui.preview->load(record->preview_path, record->preview_audio_path, true);
        m_ui.review_title->setText(window_text::REVIEW_TITLE);
        m_ui.review_guide->setText(REVIEW_GUIDE);
    } else if (const auto problem = m_session->selected_problem()) {
        const ProblemTexts texts = problem_texts(problem->state);
        m_ui.recording_title->setText(problem_time_label(qtext(problem->name)));
        m_ui.preview->clear();
        // clear() brings the placeholder page to the front but leaves its text alone, so this
        // branch and the next each set their own.
        m_ui.preview->empty->setText(QString(texts.placeholder_first) + "\n" + texts.placeholder_second);
        m_ui.review_title->setText(texts.review_title);
        m_ui.review_guide->setText(problem_guide(*problem));
    } else {
        m_ui.recording_title->setText(window_text::NO_SELECTION);
        m_ui.preview->clear();
        m_ui.preview->empty->setText(PREVIEW_EMPTY_TEXT);
        m_ui.review_title->setText(window_text::REVIEW_TITLE);
        m_ui.review_guide->setText(REVIEW_GUIDE);
    }
    _update_controls();
}

// The offset is both direction and step, and must not be 0. Rows that cannot be selected are
// passed over: from row 0 with rows 1 and 2 loading, an offset of 1 lands on row 3. If no row fits
// before the end of the list, the selection stays as it is.
void ImportWindow::_select_relative(int offset) {
    RecordingList* list = m_ui.recording_list;
    if (m_session->closing() || !list->currentItem()) return;
    for (int row = list->currentRow() + offset; row >= 0 && row < list->topLevelItemCount(); row += offset) {
        if (auto* item = list->topLevelItem(row); item->selectable()) {
            list->setCurrentItem(item);
            return;
        }
    }
}

// Works out every control afresh from the session and the list's current row, keeping nothing
// between calls. Both _render() and _selection_changed() end here, because session state and
// selection each affect the buttons.
void ImportWindow::_update_controls() {
    const Session& session = *m_session;
    const ScreenState state = session.screen_state();
    const auto record = session.selected_recording();
    const auto problem = session.selected_problem();
    // A problem entry without a path has no folder to show, so it does not enable the folder
    // action.
    const bool problem_folder = problem && problem->path;
    const bool open = state.phase != Phase::CLOSING;

    m_ui.connect_button->setEnabled(state.can_connect());
    // During a browser sign-in the button stays enabled: pressing it again gives the sign-in up.
    m_ui.site_label->setEnabled(state.can_switch_site() || state.phase == Phase::SIGNED_OUT ||
                                (state.phase == Phase::AUTHENTICATING && session.job() == JobKind::login));
    m_ui.folder_button->setText(problem_folder ? "診断フォルダを表示" : window_text::SHOW_RECORDING_FOLDER);
    m_ui.folder_button->setEnabled((record || problem_folder) && open);
    m_ui.drive_button->setEnabled(session.profile() && open);

    m_ui.upload_button->setEnabled(state.can_approve());
    // A completion error takes precedence over the hint to sign in. With a profile and no error
    // the tip is empty, which the accessible description below takes as a sign to describe the
    // action instead of an obstacle.
    m_ui.upload_button->setToolTip(!session.completion_error().empty() ? qtext(session.completion_error())
                                   : session.profile()                 ? QString()
                                                       : QString("画面上部の「SMSでログイン」からログインしてください。"));
    m_ui.discard_button->setEnabled(state.can_delete());
    QString discard_tip = window_text::DISCARD;
    // The tip explains why discarding is unavailable. The pending cleanup is tested first, so its
    // text wins even when the problem is also out of reach.
    if (!state.can_delete()) {
        if (problem && problem->state == ClipState::cleanup_pending)
            discard_tip = "端末を接続すると原本の自動削除を再試行します";
        else if (problem && !state.problem_accessible)
            discard_tip = "端末を再確認すると削除できます";
    }
    m_ui.discard_button->setToolTip(discard_tip);
    m_ui.discard_button->setAccessibleDescription(state.can_delete() ? QString("選んだ録画を削除します。削除の前に確認します。")
                                                                     : discard_tip);
    m_ui.upload_button->setAccessibleDescription(
        m_ui.upload_button->toolTip().isEmpty() ? QString("選んだ録画の提供を承認し、Google Driveにアップロードします。")
                                                : m_ui.upload_button->toolTip());
    m_ui.cancel_upload_button->setVisible(session.upload_running());
    // Once cancelling has been requested, the button stays visible but disabled until the upload
    // has really ended.
    m_ui.cancel_upload_button->setEnabled(session.upload_running() && !session.upload_cancelled());

    RecordingList* list = m_ui.recording_list;
    const int row = list->currentItem() ? list->currentRow() : -1;
    // The range is half open. With row 2 of 5 current, the previous button looks at rows 0 and 1
    // and the next button at rows 3 and 4.
    auto selectable_between = [&](int from, int to) {
        for (int r = from; r < to; ++r)
            if (list->topLevelItem(r)->selectable()) return true;
        return false;
    };
    m_ui.previous_button->setEnabled(row >= 0 && selectable_between(0, row));
    // Without the check on row, a missing current item (-1) would make the search start at row 0
    // and enable the button, although _select_relative() does nothing then.
    m_ui.next_button->setEnabled(row >= 0 && selectable_between(row + 1, list->topLevelItemCount()));
}

}  // namespace kestrova
