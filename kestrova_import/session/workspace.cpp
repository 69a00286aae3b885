/*
 * Keeps one private working folder for a running app inside a root that belongs to the current
 * user, and carries unfinished uploads over from one run to the next. The constructor checks the
 * root, takes its lock, and then either adopts a run left with a pending upload or creates a new
 * one. A run is deleted only when has_pending_upload says nothing in it is needed, a test shared
 * by recover, reset and close. The lock is held from before the first deletion until after the
 * last.
 */
#include "session/workspace.h"

#include <string_view>
#include <system_error>
#include <vector>

#include "base/crypto.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/system.h"
#include "recording/recording.h"
#include "service/upload_state.h"

namespace kestrova {

namespace {

// Must stay within the characters RUN_NAME accepts, or recover would overlook folders that reset
// created.
constexpr std::string_view RUN_ALPHABET = "abcdefghijklmnopqrstuvwxyz0123456789_";

// Looks at the entry itself and never at a link's target. An entry whose status can't be read
// counts as not plain.
bool is_plain(const fs::path& path, fs::file_type type) {
    if (platform::is_link(path)) return false;
    std::error_code ec;
    auto status = fs::symlink_status(path, ec);
    return !ec && status.type() == type;
}

}  // namespace

std::string sentence(WorkspaceFailure code, const FailureDetails&) {
    switch (code) {
        case WorkspaceFailure::unsafe: return "一時作業領域を安全に使用できません。保存先を確認してください。";
        case WorkspaceFailure::removal: return "一時作業領域を安全に削除できません。保存先を確認してください。";
        case WorkspaceFailure::closed: return "一時作業領域を使用できません。アプリを再起動してください。";
    }
    return sentence(CommonFailure::unexpected);
}

const std::regex& RUN_NAME() {
    static const std::regex pattern("run-[a-z0-9_]{8,}");
    return pattern;
}

// Answers yes whenever in doubt, as callers delete the folder on a no. For example, a site folder
// holding import.lock and one completed journal gives no; a single stray .txt file gives yes.
bool has_pending_upload(const fs::path& run) {
    try {
        const fs::path uploads = run / "uploads";
        std::error_code ec;
        // Only a clear not_found means there are no uploads. Other errors fail the is_plain test
        // below and keep the run.
        auto status = fs::symlink_status(uploads, ec);
        if (status.type() == fs::file_type::not_found) return false;
        if (!is_plain(uploads, fs::file_type::directory)) return true;
        for (const auto& site : fs::directory_iterator(uploads)) {
            if (!is_plain(site.path(), fs::file_type::directory)) return true;
            for (const auto& entry : fs::directory_iterator(site.path())) {
                if (!is_plain(entry.path(), fs::file_type::regular)) return true;
                const std::string name = platform::utf8_of(entry.path().filename());
                if (name == "import.lock") continue;
                if (!name.ends_with(".json")) return true;
                if (!journal_completed(entry.path())) return true;
            }
        }
        return false;
    } catch (...) {
        return true;  // whatever could not be examined is kept
    }
}

fs::path workspace_root_in(const fs::path& temporary_folder) {
    // A name shared by every user would let the first (or anyone) lock the others out.
    return temporary_folder / platform::name_of_current_user("Kestrova-Import-Cache");
}

fs::path default_workspace_root() { return workspace_root_in(fs::canonical(platform::temporary_directory())); }

WorkWorkspace::WorkWorkspace(const std::optional<fs::path>& base) {
    root_ = base ? *base : default_workspace_root();
    // Checked before anything is created, so that no folder is made through a link.
    if (platform::is_link(root_)) throw ImportFailure(WorkspaceFailure::unsafe);
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(root_, ec))) {
        if (root_.has_parent_path()) fs::create_directories(root_.parent_path());
        platform::create_private_directory(root_);
    }
    // Checked again whether the root was just created or already there, because an existing one
    // may belong to someone else.
    if (!is_plain(root_, fs::file_type::directory) || !platform::owned_by_current_user(root_))
        throw ImportFailure(WorkspaceFailure::unsafe);

    // Taken before recover, which deletes old runs that another holder of the lock might be using.
    lock_.emplace(root_);
    try {
        recover();
        if (!path_) reset();
    } catch (...) {
        lock_.reset();
        throw;
    }
}

WorkWorkspace::~WorkWorkspace() {
    try {
        close();
    } catch (...) {
    }
}

// Works in two passes: all names are checked first, and only then are finished runs deleted.
void WorkWorkspace::recover() {
    std::vector<fs::path> runs;
    for (const auto& entry : fs::directory_iterator(root_)) {
        if (!full_match(RUN_NAME(), platform::utf8_of(entry.path().filename()))) continue;
        // Refuse before deleting anything: a link named like a run could lead the deletion elsewhere.
        if (!is_plain(entry.path(), fs::file_type::directory)) throw ImportFailure(WorkspaceFailure::removal);
        runs.push_back(entry.path());
    }
    std::optional<fs::path> latest;
    fs::file_time_type latest_time{};
    for (const auto& run : runs) {
        if (!has_pending_upload(run)) {
            fs::remove_all(run);
            continue;
        }
        auto modified = fs::last_write_time(run);
        // With several pending runs the most recently modified becomes current; the others stay on
        // disk for a later start.
        if (!latest || modified > latest_time) {
            latest = run;
            latest_time = modified;
        }
    }
    path_ = latest;
}

// Gives a fresh folder unless the current one has a pending upload, in which case that same folder
// is returned with its contents.
fs::path WorkWorkspace::reset() {
    if (closed_) throw ImportFailure(WorkspaceFailure::closed);
    if (path_ && has_pending_upload(*path_)) return *path_;
    if (path_) {
        fs::remove_all(*path_);
        path_.reset();
    }
    for (;;) {
        fs::path candidate = root_ / ("run-" + crypto::random_string(8, RUN_ALPHABET));
        // A false result, as for a name already taken, leads to another random name; an existing
        // folder is never adopted.
        if (platform::create_private_directory(candidate)) {
            path_ = candidate;
            return candidate;
        }
    }
}

void WorkWorkspace::close() {
    if (closed_) return;
    // Set before the deletion, so a close that throws isn't repeated by the destructor.
    closed_ = true;
    try {
        // A run with a pending upload is left on disk, where the next start's recover finds it.
        if (path_ && !has_pending_upload(*path_)) {
            fs::remove_all(*path_);
            path_.reset();
        }
    } catch (...) {
        lock_.reset();
        throw;
    }
    lock_.reset();
}

}  // namespace kestrova
