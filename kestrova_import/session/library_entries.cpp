// What the list shows and what a selection allows: the entries rebuilt from the progress
// states of this connection, the selection kept across rebuilds, and the screen state.

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <system_error>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "platform/system.h"
#include "session/list_texts.h"
#include "session/session.h"
#include "session/session_texts.h"

namespace kestrova {

namespace {

// The recordings root of an E2 on its SD card: there only rejected entries can be deleted.
constexpr const char* E2_DEVICE_ROOT = "/customer/sd";
constexpr const char* READY_HINT = "内容を確認し、問題なければ「提供を承認」を押してください。";
constexpr const char* IMPORT_ERROR_CHIP = "取り込みエラー";
constexpr const char* CLEANUP_RETRY_HINT = "Driveへの保存は完了しています。端末を接続すると原本の自動削除を再試行します。";

QString path_text(const std::filesystem::path& path) { return QString::fromStdString(platform::utf8_of(path)); }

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
    return QString::fromStdString(progress.error);
}

}  // namespace

std::string Session::recording_name(const Recording& record) const {
    if (auto found = m_recording_names.find(record.unit_id); found != m_recording_names.end()) return found->second;
    if (auto found = m_device_sources.find(record.unit_id); found != m_device_sources.end()) return found->second.name;
    return record.unit_id;
}

SiteProfile Session::site_profile(const AccountSite& site) const {
    return SiteProfile{site.id, site.name, m_options.account->api_origin()};
}

void Session::select(std::optional<std::size_t> entry) {
    m_current = entry && *entry < m_entries.size() ? entry : std::nullopt;
}

std::optional<Recording> Session::selected_recording() const {
    if (!m_current) return std::nullopt;
    const std::optional<QString>& path = m_entries[*m_current].path;
    if (!path || path->isEmpty()) return std::nullopt;
    for (const auto& record : m_records) {
        if (path_text(record.path) != *path) continue;
        const std::string name = recording_name(record);
        if (m_blocked_names.contains(name)) continue;
        const ClipProgress* progress = m_progress_states.find(name);
        if (progress && progress->state != ClipState::ready) continue;
        return record;
    }
    return std::nullopt;
}

std::optional<ClipProgress> Session::selected_problem() const {
    if (!m_current) return std::nullopt;
    const std::optional<QString>& name = m_entries[*m_current].name;
    if (!name) return std::nullopt;
    const ClipProgress* progress = m_progress_states.find(name->toStdString());
    if (!progress || !is_problem_state(progress->state)) return std::nullopt;
    return *progress;
}

namespace {

// Above this many folders a rescan reads on a thread of its own: at some 50 us a folder the
// window would otherwise stop answering for longer than a tenth of a second.
constexpr std::size_t BACKGROUND_RESCAN_FROM = 1000;

// Folders read earlier by a background rescan, by the path's own text; absent where the read
// failed. Taken out as they are listed.
using ReadFolders = std::unordered_map<std::filesystem::path::string_type, std::optional<Recording>>;

// The folders a rescan lists: those of the progress states that hold a copy, then what a failed
// or given-up import put back, unless it was uploaded since or is listed already. An unreadable
// folder is left out without a message.
std::vector<Recording> read_records(const std::vector<std::filesystem::path>& progress_paths,
                                    const std::vector<Recording>& restored, const std::set<std::string>& uploaded,
                                    ReadFolders* read_before, const CancelEvent* stop) {
    std::vector<Recording> records;
    auto read = [&](const std::filesystem::path& path) {
        if (read_before) {
            if (auto found = read_before->find(path.native()); found != read_before->end()) {
                if (found->second) records.push_back(std::move(*found->second));
                read_before->erase(found);
                return;
            }
        }
        try {
            records.push_back(read_recording(path));
        } catch (const ImportFailure&) {
        } catch (const std::system_error&) {
        }
    };
    for (const auto& path : progress_paths) {
        if (stop && stop->is_set()) return records;
        read(path);
    }
    for (const Recording& record : restored) {
        const bool listed = std::any_of(records.begin(), records.end(),
                                        [&](const Recording& other) { return other.unit_id == record.unit_id; });
        if (!listed && !uploaded.contains(record.unit_id)) read(record.path);
    }
    std::sort(records.begin(), records.end(), [](const Recording& a, const Recording& b) {
        return std::tie(a.sort_key, a.unit_id) < std::tie(b.sort_key, b.unit_id);
    });
    return records;
}

}  // namespace

std::vector<std::filesystem::path> Session::_rescan_paths() const {
    std::vector<std::filesystem::path> paths;
    for (const auto& [name, progress] : m_progress_states)
        if (progress.path && (progress.state == ClipState::ready || progress.state == ClipState::error))
            paths.push_back(*progress.path);
    return paths;
}

void Session::refresh_recordings(bool rescan) {
    if (m_closed) return;
    if (rescan) {
        // A newer rescan supersedes one still reading.
        const int generation = ++m_rescan_generation;
        std::vector<std::filesystem::path> paths = _rescan_paths();
        if (paths.size() + m_restored_records.size() > BACKGROUND_RESCAN_FROM) {
            m_rescan_running = true;
            start_thread("kestrova-rescan", [this, generation, paths = std::move(paths), restored = m_restored_records,
                                             uploaded = m_uploaded_unit_ids, stop = _shutdown_event()] {
                auto read = std::make_shared<BackgroundRescan>();
                read->records = read_records(paths, restored, uploaded, nullptr, stop.get());
                read->paths = std::move(paths);
                read->restored = std::move(restored);
                read->uploaded = std::move(uploaded);
                // What the reading left behind, and the records of an earlier rescan the list has
                // let go of, stay with this thread's allocator otherwise.
                platform::return_free_memory();
                // Queued to the session, which joins this thread before it goes.
                QMetaObject::invokeMethod(
                    this, [this, generation, read] { _finish_rescan(generation, *read); }, Qt::QueuedConnection);
            });
        } else {
            m_rescan_running = false;
            m_all_records = read_records(paths, m_restored_records, m_uploaded_unit_ids, nullptr, nullptr);
        }
    }
    const auto selected = selected_recording();
    const std::optional<QString> remembered_path =
        selected ? std::optional<QString>(path_text(selected->path)) : std::nullopt;
    const auto problem = selected_problem();
    const std::optional<std::string> remembered_name = problem ? std::optional(problem->name) : std::nullopt;
    m_records = m_all_records;
    _rebuild_entries(remembered_path, remembered_name);
    Q_EMIT list_changed();
    Q_EMIT changed();
}

void Session::_finish_rescan(int generation, BackgroundRescan& done) {
    if (m_closed || generation != m_rescan_generation) return;
    m_rescan_running = false;
    std::vector<std::filesystem::path> paths = _rescan_paths();
    const auto same_text = [](const std::filesystem::path& a, const std::filesystem::path& b) {
        return a.native() == b.native();
    };
    if (std::equal(paths.begin(), paths.end(), done.paths.begin(), done.paths.end(), same_text) &&
        m_restored_records == done.restored && m_uploaded_unit_ids == done.uploaded) {
        m_all_records = std::move(done.records);
        refresh_recordings(false);
        return;
    }
    ReadFolders read;
    for (Recording& record : done.records) read.try_emplace(record.path.native(), std::move(record));
    for (const auto& path : done.paths) read.try_emplace(path.native(), std::nullopt);
    for (const Recording& record : done.restored) read.try_emplace(record.path.native(), std::nullopt);
    // What is to be listed now, from the folders read meanwhile: the states may have moved on
    // (a new import, another site) while the thread read.
    m_all_records = read_records(paths, m_restored_records, m_uploaded_unit_ids, &read, nullptr);
    refresh_recordings(false);
}

void Session::_rebuild_entries(const std::optional<QString>& remembered_path,
                               const std::optional<std::string>& remembered_name) {
    const QDateTime now = QDateTime::currentDateTime();
    m_entries.clear();
    m_entries.reserve(m_records.size() + m_progress_states.size());
    std::optional<std::size_t> to_select;
    std::unordered_set<std::string> listed_names;
    // The texts every card shares, made once: a large library has thousands of cards.
    const QString loading_chip = QString::fromUtf8(LOADING_CHIP), error_chip = IMPORT_ERROR_CHIP,
                  waiting_chip = "承認待ち", ready_hint = READY_HINT;
    std::map<std::optional<ClipState>, QString> labels;
    const auto label_of = [&labels](std::optional<ClipState> state) -> const QString& {
        auto found = labels.find(state);
        if (found == labels.end()) found = labels.emplace(state, progress_label(state)).first;
        return found->second;
    };

    for (const auto& record : m_records) {
        const QString path = path_text(record.path);
        const std::string name = recording_name(record);
        listed_names.insert(name);
        const ClipProgress* progress = m_progress_states.find(name);
        const bool blocked = m_blocked_names.contains(name);
        LibraryEntry entry;
        entry.loading = (progress && !is_selectable(progress->state)) ||
                        (m_upload_running && m_upload_record && m_upload_record->unit_id == record.unit_id);
        const QString created = QString::fromStdString(record.created_text);
        entry.text = recording_time_label(created, now) + "\n" + QString::fromStdString(record.duration_text);
        entry.state_label = label_of(progress ? std::optional(progress->state) : std::nullopt);
        entry.path = path;
        entry.chip = entry.loading ? loading_chip : blocked ? error_chip : waiting_chip;
        entry.tool_tip = created;
        if (blocked) {
            entry.name = QString::fromStdString(name);
            entry.state_label = error_chip;
        }
        if (progress && progress->state == ClipState::ready) entry.state_hint = ready_hint;
        if (progress && !progress->error.empty()) entry.state_hint = QString::fromStdString(progress->error);
        if (auto upload = m_upload_states.find(record.unit_id); upload != m_upload_states.end() && !blocked) {
            entry.state_hint = QString::fromStdString(upload->second.text);
            // The badge says 承認待ち like any other: the tip tells which one resumes.
            if (upload->second.mark == UploadMark::resumable) entry.tool_tip += "\n" + entry.state_hint;
        }
        m_entries.push_back(std::move(entry));
        if ((remembered_path && *remembered_path == path) || (blocked && remembered_name && *remembered_name == name))
            to_select = m_entries.size() - 1;
    }

    for (const auto& [name, progress] : m_progress_states) {
        if (listed_names.contains(name) || progress.state == ClipState::drive_saved ||
            progress.state == ClipState::local_cleanup_pending)
            continue;
        const QString label = progress_label(progress.state);
        LibraryEntry entry;
        // A copy the background rescan has not read yet is no failure.
        entry.loading = !is_selectable(progress.state) ||
                        (m_rescan_running && progress.path &&
                         (progress.state == ClipState::ready || progress.state == ClipState::error));
        entry.text = problem_time_label(QString::fromStdString(name), now) + "\n" +
                     (entry.loading ? QString("処理中") : label);
        entry.state_label = label;
        entry.chip = entry.loading ? QString::fromUtf8(LOADING_CHIP) : problem_chip(progress.state);
        if (!entry.loading) entry.name = QString::fromStdString(name);
        entry.tool_tip = problem_guidance(progress);
        entry.state_hint = entry.tool_tip;
        m_entries.push_back(std::move(entry));
        if (remembered_name && *remembered_name == name) to_select = m_entries.size() - 1;
    }

    if (!to_select) {
        for (std::size_t row = 0; row < m_entries.size(); ++row) {
            if (!m_entries[row].loading) {
                to_select = row;
                break;
            }
        }
    }
    m_current = to_select;
}

ScreenState Session::screen_state() const { return screen_state_for(selected_recording(), selected_problem()); }

ScreenState Session::screen_state_for(const std::optional<Recording>& record,
                                      const std::optional<ClipProgress>& problem) const {
    ScreenState state{screen_phase({.profile = m_profile,
                                    .job = m_job,
                                    .connected = m_device_connected,
                                    .uploading = m_upload_running,
                                    .switching = m_pending_profile.has_value(),
                                    .deleting = m_pending_discard.has_value(),
                                    .closing = closing()})};
    state.selection = record ? Selection::ready : problem ? Selection::problem : Selection::none;
    state.source_available = record && m_device_sources.contains(record->unit_id);
    state.problem_accessible =
        problem && m_device_transport && m_device_root && problem->state != ClipState::manual_review &&
        problem->state != ClipState::recovery_pending && problem->state != ClipState::cleanup_pending &&
        (*m_device_root != E2_DEVICE_ROOT || problem->state == ClipState::rejected);
    state.drive_ready = m_drive_synced;
    return state;
}

}  // namespace kestrova
