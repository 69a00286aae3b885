// What the window shows and allows: the recording list rebuilt from the window's state,
// the selection shown in the preview and the review texts, and every control's state.

#include <algorithm>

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
#include "platform/system.h"

namespace kestrova {

namespace {

// The recordings root of an E2 on its SD card: there only rejected entries can be deleted.
constexpr const char* E2_DEVICE_ROOT = "/customer/sd";
constexpr const char* READY_HINT = "内容を確認し、問題なければ「提供を承認」を押してください。";
constexpr const char* IMPORT_ERROR_CHIP = "取り込みエラー";
constexpr const char* CLEANUP_RETRY_HINT = "Driveへの保存は完了しています。端末を接続すると原本の自動削除を再試行します。";

QString path_text(const std::filesystem::path& path) { return qtext(platform::utf8_of(path)); }

// A settled entry that is no reviewable recording: every selectable state but "ready".
bool is_problem_state(ClipState state) { return state != ClipState::ready && is_selectable(state); }

QString problem_chip(ClipState state) {
    switch (state) {
        case ClipState::incomplete: return "保存未完了";
        case ClipState::rejected: return "回収済み";
        case ClipState::recovery_pending: return "回収待ち";
        case ClipState::manual_review: return "要確認";
        case ClipState::cleanup_pending: return "削除未完了";
        default: return IMPORT_ERROR_CHIP;
    }
}

QString problem_guidance(const ClipProgress& progress) {
    if (progress.state == ClipState::incomplete) return "端末上で録画の保存が完了していません。端末から削除できます。";
    if (progress.state == ClipState::cleanup_pending) return CLEANUP_RETRY_HINT;
    return qtext(progress.error);
}

struct ProblemTexts {
    const char* placeholder_first;
    const char* placeholder_second;
    const char* review_title;
};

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

std::string ImportWindow::_recording_name(const Recording& record) const {
    if (auto found = recording_names.find(record.unit_id); found != recording_names.end()) return found->second;
    if (auto found = device_sources.find(record.unit_id); found != device_sources.end()) return found->second.name;
    return record.unit_id;
}

std::optional<Recording> ImportWindow::selected_recording() const {
    if (!recording_list) return std::nullopt;
    const QListWidgetItem* current = recording_list->currentItem();
    if (!current) return std::nullopt;
    const QString path = current->data(PATH_ROLE).toString();
    if (path.isEmpty()) return std::nullopt;
    for (const auto& record : records) {
        if (path_text(record.path) != path) continue;
        const std::string name = _recording_name(record);
        if (blocked_names.contains(name)) continue;
        const ClipProgress* progress = progress_states.find(name);
        if (progress && progress->state != ClipState::ready) continue;
        return record;
    }
    return std::nullopt;
}

std::optional<ClipProgress> ImportWindow::selected_problem() const {
    if (!recording_list) return std::nullopt;
    const QListWidgetItem* current = recording_list->currentItem();
    if (!current) return std::nullopt;
    const QVariant name = current->data(NAME_ROLE);
    if (!name.isValid()) return std::nullopt;
    const ClipProgress* progress = progress_states.find(name.toString().toStdString());
    if (!progress || !is_problem_state(progress->state)) return std::nullopt;
    return *progress;
}

void ImportWindow::refresh_recordings(bool rescan) {
    if (!recording_list || _closed()) return;
    const auto selected = selected_recording();
    const std::optional<QString> remembered_path =
        selected ? std::optional<QString>(path_text(selected->path)) : std::nullopt;
    const auto problem = selected_problem();
    const std::optional<std::string> remembered_name = problem ? std::optional(problem->name) : std::nullopt;
    const int scroll = recording_list->verticalScrollBar()->value();

    if (rescan) {
        all_records.clear();
        // An unreadable folder is left out without a message.
        auto read = [this](const std::filesystem::path& path) {
            try {
                all_records.push_back(read_recording(path));
            } catch (const ImportFailure&) {
            } catch (const std::system_error&) {
            }
        };
        for (const auto& [name, progress] : progress_states)
            if (progress.path && (progress.state == ClipState::ready || progress.state == ClipState::error))
                read(*progress.path);
        // What a failed or given-up import put back has no progress state: it stays while its
        // folder reads, unless it was uploaded since or is listed through a progress state.
        for (const Recording& record : _restored_records) {
            const bool listed = std::any_of(all_records.begin(), all_records.end(),
                                            [&](const Recording& other) { return other.unit_id == record.unit_id; });
            if (!listed && !uploaded_unit_ids.contains(record.unit_id)) read(record.path);
        }
        std::sort(all_records.begin(), all_records.end(), [](const Recording& a, const Recording& b) {
            return std::tie(a.sort_key, a.unit_id) < std::tie(b.sort_key, b.unit_id);
        });
    }
    records = all_records;

    const QDateTime now = QDateTime::currentDateTime();
    recording_list->blockSignals(true);
    recording_list->clear();
    QListWidgetItem* to_select = nullptr;
    bool any_loading = false;
    std::set<std::string> listed_names;

    for (const auto& record : records) {
        const QString path = path_text(record.path);
        const std::string name = _recording_name(record);
        listed_names.insert(name);
        const ClipProgress* progress = progress_states.find(name);
        const bool blocked = blocked_names.contains(name);
        const bool loading = (progress && !is_selectable(progress->state)) ||
                             (upload_running && upload_record && upload_record->unit_id == record.unit_id);
        auto* item = new RecordingListItem(
            {recording_time_label(qtext(record.created_text), now) + "\n" + qtext(record.duration_text),
             progress_label(progress ? std::optional(progress->state) : std::nullopt)});
        item->setData(PATH_ROLE, path);
        item->setData(LOADING_ROLE, loading);
        item->setData(CHIP_ROLE, loading ? QString::fromUtf8(LOADING_CHIP)
                                         : QString(blocked ? IMPORT_ERROR_CHIP : "承認待ち"));
        item->setToolTip(qtext(record.created_text));
        if (blocked) {
            item->setData(NAME_ROLE, qtext(name));
            item->setText(1, IMPORT_ERROR_CHIP);
        }
        if (loading) {
            make_unselectable(item);
            any_loading = true;
        }
        QString hint;
        if (progress && progress->state == ClipState::ready) hint = READY_HINT;
        if (progress && !progress->error.empty()) hint = qtext(progress->error);
        if (auto upload = upload_states.find(record.unit_id); upload != upload_states.end() && !blocked)
            hint = qtext(upload->second);
        item->setToolTip(1, hint);
        recording_list->addTopLevelItem(item);
        if ((remembered_path && *remembered_path == path) ||
            (blocked && remembered_name && *remembered_name == name))
            to_select = item;
    }

    for (const auto& [name, progress] : progress_states) {
        if (listed_names.contains(name) || progress.state == ClipState::drive_saved ||
            progress.state == ClipState::local_cleanup_pending)
            continue;
        const QString label = progress_label(progress.state);
        const bool loading = !is_selectable(progress.state);
        auto* item = new RecordingListItem(
            {problem_time_label(qtext(name), now) + "\n" + (loading ? QString("処理中") : label), label});
        item->setData(LOADING_ROLE, loading);
        item->setData(CHIP_ROLE, loading ? QString::fromUtf8(LOADING_CHIP) : problem_chip(progress.state));
        if (loading) {
            make_unselectable(item);
            any_loading = true;
        } else {
            item->setData(NAME_ROLE, qtext(name));
        }
        const QString guidance = problem_guidance(progress);
        item->setToolTip(guidance);
        item->setToolTip(1, guidance);
        recording_list->addTopLevelItem(item);
        if (remembered_name && *remembered_name == name) to_select = item;
    }

    if (!to_select) {
        for (int row = 0; row < recording_list->topLevelItemCount(); ++row) {
            if (recording_list->topLevelItem(row)->selectable()) {
                to_select = recording_list->topLevelItem(row);
                break;
            }
        }
    }
    recording_list->setCurrentItem(to_select);
    // Lay the items out now, so the scroll range is known before the position is put back.
    recording_list->doItemsLayout();
    recording_list->verticalScrollBar()->setValue(scroll);
    recording_list->blockSignals(false);

    if (any_loading) {
        if (!loading_timer->isActive()) loading_timer->start();
    } else {
        loading_timer->stop();
    }
    count_label->setText(drive_synced ? QString("撮影データ %1 件").arg(recording_list->topLevelItemCount())
                                      : QString("撮影データ"));
    _selection_changed();
}

void ImportWindow::_animate_loading() {
    if (closing() || !recording_list) return;
    loading_phase = (loading_phase + 1) % 3;
    const QString dots = QString("•").repeated(loading_phase + 1);
    for (int row = 0; row < recording_list->topLevelItemCount(); ++row) {
        auto* item = recording_list->topLevelItem(row);
        if (item->data(LOADING_ROLE).toBool()) item->setData(CHIP_ROLE, dots);
    }
}

void ImportWindow::_selection_changed() {
    if (!recording_list || _closed()) return;
    if (const auto record = selected_recording()) {
        recording_title->setText(recording_time_label(qtext(record->created_text)));
        preview->load(record->preview_path, record->preview_audio_path, true);
        review_title->setText(window_text::REVIEW_TITLE);
        review_guide->setText(REVIEW_GUIDE);
    } else if (const auto problem = selected_problem()) {
        const ProblemTexts texts = problem_texts(problem->state);
        recording_title->setText(problem_time_label(qtext(problem->name)));
        preview->clear();
        preview->empty->setText(QString(texts.placeholder_first) + "\n" + texts.placeholder_second);
        review_title->setText(texts.review_title);
        review_guide->setText(problem_guide(*problem));
    } else {
        recording_title->setText(window_text::NO_SELECTION);
        preview->clear();
        preview->empty->setText(PREVIEW_EMPTY_TEXT);
        review_title->setText(window_text::REVIEW_TITLE);
        review_guide->setText(REVIEW_GUIDE);
    }
    _update_controls();
}

void ImportWindow::select_relative(int offset) {
    if (closing() || !recording_list || !recording_list->currentItem()) return;
    for (int row = recording_list->currentRow() + offset; row >= 0 && row < recording_list->topLevelItemCount();
         row += offset) {
        if (auto* item = recording_list->topLevelItem(row); item->selectable()) {
            recording_list->setCurrentItem(item);
            return;
        }
    }
}

ScreenState ImportWindow::_screen_state() const { return _screen_state_for(selected_recording(), selected_problem()); }

ScreenState ImportWindow::_screen_state_for(const std::optional<Recording>& record,
                                            const std::optional<ClipProgress>& problem) const {
    ScreenState state{screen_phase({.profile = profile,
                                    .job = job_kind,
                                    .connected = device_connected,
                                    .uploading = upload_running,
                                    .switching = pending_profile.has_value(),
                                    .deleting = pending_discard.has_value(),
                                    .closing = closing()})};
    state.selection = record ? "ready" : problem ? "problem" : "none";
    state.source_available = record && device_sources.contains(record->unit_id);
    state.problem_accessible =
        problem && device_transport && device_root && problem->state != ClipState::manual_review &&
        problem->state != ClipState::recovery_pending && problem->state != ClipState::cleanup_pending &&
        (*device_root != E2_DEVICE_ROOT || problem->state == ClipState::rejected);
    state.drive_ready = drive_synced;
    return state;
}

void ImportWindow::_update_controls() {
    if (!connect_button) return;
    const ScreenState state = _screen_state();
    const auto record = selected_recording();
    const auto problem = selected_problem();
    const bool problem_folder = problem && problem->path;
    const bool open = state.phase != Phase::CLOSING;

    connect_button->setEnabled(state.can_connect());
    // During a browser sign-in the button stays enabled: pressing it again gives the sign-in up.
    settings_button->setEnabled(state.can_switch_site() || state.phase == Phase::SIGNED_OUT ||
                                (state.phase == Phase::AUTHENTICATING && job_kind == "login"));
    folder_button->setText(problem_folder ? "診断フォルダを表示" : window_text::SHOW_RECORDING_FOLDER);
    folder_button->setEnabled((record || problem_folder) && open);
    drive_button->setEnabled(profile && open);

    upload_button->setEnabled(state.can_approve());
    upload_button->setToolTip(!completion_error.empty() ? qtext(completion_error)
                              : profile               ? QString()
                                                      : QString("画面上部の「SMSでログイン」からログインしてください。"));
    discard_button->setEnabled(state.can_delete());
    QString discard_tip = window_text::DISCARD;
    if (!state.can_delete()) {
        if (problem && problem->state == ClipState::cleanup_pending)
            discard_tip = "端末を接続すると原本の自動削除を再試行します";
        else if (problem && !state.problem_accessible)
            discard_tip = "端末を再確認すると削除できます";
    }
    discard_button->setToolTip(discard_tip);
    cancel_upload_button->setVisible(upload_running);
    cancel_upload_button->setEnabled(upload_running && !upload_cancel_event->is_set());

    const int row = recording_list->currentItem() ? recording_list->currentRow() : -1;
    auto selectable_between = [&](int from, int to) {
        for (int r = from; r < to; ++r)
            if (recording_list->topLevelItem(r)->selectable()) return true;
        return false;
    };
    previous_button->setEnabled(row >= 0 && selectable_between(0, row));
    next_button->setEnabled(row >= 0 && selectable_between(row + 1, recording_list->topLevelItemCount()));
}

}  // namespace kestrova
