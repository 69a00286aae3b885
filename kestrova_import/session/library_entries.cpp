// What the list shows and what a selection allows: the entries rebuilt from the progress
// states of this connection, the selection kept across rebuilds, and the screen state.

#include <algorithm>
#include <tuple>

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

void Session::refresh_recordings(bool rescan) {
    if (m_closed) return;
    const auto selected = selected_recording();
    const std::optional<QString> remembered_path =
        selected ? std::optional<QString>(path_text(selected->path)) : std::nullopt;
    const auto problem = selected_problem();
    const std::optional<std::string> remembered_name = problem ? std::optional(problem->name) : std::nullopt;

    if (rescan) {
        m_all_records.clear();
        // An unreadable folder is left out without a message.
        auto read = [this](const std::filesystem::path& path) {
            try {
                m_all_records.push_back(read_recording(path));
            } catch (const ImportFailure&) {
            } catch (const std::system_error&) {
            }
        };
        for (const auto& [name, progress] : m_progress_states)
            if (progress.path && (progress.state == ClipState::ready || progress.state == ClipState::error))
                read(*progress.path);
        // What a failed or given-up import put back has no progress state: it stays while its
        // folder reads, unless it was uploaded since or is listed through a progress state.
        for (const Recording& record : m_restored_records) {
            const bool listed = std::any_of(m_all_records.begin(), m_all_records.end(),
                                            [&](const Recording& other) { return other.unit_id == record.unit_id; });
            if (!listed && !m_uploaded_unit_ids.contains(record.unit_id)) read(record.path);
        }
        std::sort(m_all_records.begin(), m_all_records.end(), [](const Recording& a, const Recording& b) {
            return std::tie(a.sort_key, a.unit_id) < std::tie(b.sort_key, b.unit_id);
        });
    }
    m_records = m_all_records;
    _rebuild_entries(remembered_path, remembered_name);
    Q_EMIT list_changed();
    Q_EMIT changed();
}

void Session::_rebuild_entries(const std::optional<QString>& remembered_path,
                               const std::optional<std::string>& remembered_name) {
    const QDateTime now = QDateTime::currentDateTime();
    m_entries.clear();
    std::optional<std::size_t> to_select;
    std::set<std::string> listed_names;

    for (const auto& record : m_records) {
        const QString path = path_text(record.path);
        const std::string name = recording_name(record);
        listed_names.insert(name);
        const ClipProgress* progress = m_progress_states.find(name);
        const bool blocked = m_blocked_names.contains(name);
        LibraryEntry entry;
        entry.loading = (progress && !is_selectable(progress->state)) ||
                        (m_upload_running && m_upload_record && m_upload_record->unit_id == record.unit_id);
        entry.text = recording_time_label(QString::fromStdString(record.created_text), now) + "\n" +
                     QString::fromStdString(record.duration_text);
        entry.state_label = progress_label(progress ? std::optional(progress->state) : std::nullopt);
        entry.path = path;
        entry.chip = entry.loading ? QString::fromUtf8(LOADING_CHIP) : QString(blocked ? IMPORT_ERROR_CHIP : "承認待ち");
        entry.tool_tip = QString::fromStdString(record.created_text);
        if (blocked) {
            entry.name = QString::fromStdString(name);
            entry.state_label = IMPORT_ERROR_CHIP;
        }
        if (progress && progress->state == ClipState::ready) entry.state_hint = READY_HINT;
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
        entry.loading = !is_selectable(progress.state);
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
