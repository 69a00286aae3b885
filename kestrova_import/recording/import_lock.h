#pragma once

#include <filesystem>

#include "base/failure.h"
#include "platform/files.h"

namespace kestrova {

inline constexpr const char* MSG_IMPORT_LOCK_PLACE =
    "このPCに録画を取り込めません。管理者に保存場所を確認してもらってください。";
inline constexpr const char* MSG_IMPORT_LOCK_BUSY =
    "このPCでは、別のウィンドウで取り込みかアップロードを実行しています。終了してから、もう一度お試しください。";

// Another holder (a window's workspace, another import) has the lock.
class LockBusy : public ImportFailure {
public:
    LockBusy() : ImportFailure(MSG_IMPORT_LOCK_BUSY) {}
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
