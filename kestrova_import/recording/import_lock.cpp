/*
 * Takes and gives up the lock file that keeps two holders from using one directory at once, and
 * words the two failures. The constructor checks, opens and locks in that order, so once it
 * returns the lock is held; the destructor goes through release.
 */
#include "recording/import_lock.h"

#include <system_error>

#include "base/failure.h"

namespace kestrova {

std::string sentence(StagingFailure code, const FailureDetails&) {
    switch (code) {
        case StagingFailure::place: return "このPCに録画を取り込めません。管理者に保存場所を確認してもらってください。";
        case StagingFailure::busy:
            return "このPCでは、別のウィンドウで取り込みかアップロードを実行しています。終了してから、もう一度お試しください。";
    }
    return sentence(CommonFailure::unexpected);
}

ImportLock::ImportLock(const std::filesystem::path& directory) {
    const auto lock_path = directory / "import.lock";
    try {
        if (platform::entry_info(directory).kind != platform::EntryKind::directory ||
            platform::entry_info(lock_path).kind == platform::EntryKind::link)
            throw ImportFailure(StagingFailure::place);
    } catch (const std::system_error&) {
        throw ImportFailure(StagingFailure::place);
    }
    try {
        file_ = platform::File::open_append(lock_path);
    } catch (const std::system_error&) {
        throw ImportFailure(StagingFailure::place);
    }
    bool locked = false;
    try {
        locked = file_.try_lock_exclusive();
    } catch (const std::system_error&) {
        file_.close();
        throw ImportFailure(StagingFailure::place);
    }
    // False means another holder, which gets a type of its own; a system error while locking is a
    // place failure instead.
    if (!locked) {
        file_.close();
        throw LockBusy();
    }
}

ImportLock::~ImportLock() { release(); }

void ImportLock::release() {
    // A file already closed makes a second call do nothing.
    if (file_.is_open()) {
        file_.unlock();
        file_.close();
    }
}

}  // namespace kestrova
