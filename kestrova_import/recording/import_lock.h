#pragma once

#include <filesystem>
#include <string>

#include "base/failure.h"
#include "platform/files.h"

namespace kestrova {

// What the staging directory and its import lock fail on.
enum class StagingFailure {
    place,  // the staging directory or its lock file cannot be used (a link, no folder, the PC's own error)
    busy,   // another holder (a window's workspace, another import) has the lock
};
std::string sentence(StagingFailure code, const FailureDetails& details = {});


// StagingFailure::busy, as a type of its own for the callers that catch only it.
class LockBusy : public ImportFailure {
public:
    LockBusy() : ImportFailure(StagingFailure::busy) {}
};

// Non-waiting exclusive lock on `import.lock` inside a directory, held for the
// object's life. The operating system drops it when the handle closes or the
// process ends, so it never goes stale. Not re-entrant, even within one thread.
class ImportLock {
public:
    explicit ImportLock(const std::filesystem::path& directory);
    ~ImportLock();
    ImportLock(ImportLock&&) noexcept = default;
    ImportLock& operator=(ImportLock&&) noexcept = default;
    ImportLock(const ImportLock&) = delete;
    ImportLock& operator=(const ImportLock&) = delete;

    // Releases early; the destructor then does nothing.
    void release();

private:
    platform::File file_;
};

// Scoped form matching how callers read: `auto lock = import_lock(dir);`.
inline ImportLock import_lock(const std::filesystem::path& directory) { return ImportLock(directory); }


}  // namespace kestrova
