#pragma once

// The private temporary directory one desktop instance works in (preview copies,
// upload journals, Wi-Fi staging), and the single-instance lock on it. A run that
// still holds an unfinished upload outlives the program and is resumed at the next start.

#include <filesystem>
#include <optional>
#include <regex>

#include "base/failure.h"
#include "recording/import_lock.h"

namespace kestrova {

// Name of a run directory: run- and at least eight of [a-z0-9_].
const std::regex& RUN_NAME();

// The failures of the work area; their sentences are in the table of workspace.cpp.
enum class WorkspaceFailure {
    unsafe,   // the root or a run is a link, not the user's, or no plain folder
    removal,  // a run holds something that is not safe to delete
    closed,   // the work area was closed
};
std::string sentence(WorkspaceFailure code, const FailureDetails& details = {});

// True unless the run's `uploads` folder is provably free of unfinished journals;
// anything unexpected counts as pending, so such a run is never deleted.
bool has_pending_upload(const std::filesystem::path& run);

// The root a window of the current user opens in `temporary_folder`: Kestrova-Import-Cache
// followed by the user's id, so that users sharing the folder each have their own.
std::filesystem::path workspace_root_in(const std::filesystem::path& temporary_folder);
// That root in the (canonical) system temporary folder.
std::filesystem::path default_workspace_root();

class WorkWorkspace {
public:
    // Root: `base`, else default_workspace_root().
    // Takes the root's lock for the workspace's life. Throws ImportFailure.
    explicit WorkWorkspace(const std::optional<std::filesystem::path>& base = std::nullopt);
    // Closes (errors are swallowed here; call close() to see them).
    ~WorkWorkspace();
    WorkWorkspace(const WorkWorkspace&) = delete;
    WorkWorkspace& operator=(const WorkWorkspace&) = delete;

    // The run to use from now on: the current one when it holds a pending upload, else a fresh one.
    std::filesystem::path reset();
    // Deletes the current run unless it holds a pending upload, and releases the lock. Idempotent.
    void close();

    const std::filesystem::path& root() const { return root_; }
    const std::optional<std::filesystem::path>& path() const { return path_; }
    bool closed() const { return closed_; }

private:
    void recover();

    std::filesystem::path root_;
    std::optional<std::filesystem::path> path_;
    bool closed_ = false;
    std::optional<ImportLock> lock_;
};

}  // namespace kestrova
