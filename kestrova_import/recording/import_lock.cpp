#include "recording/import_lock.h"

#include <system_error>

#include "base/failure.h"

namespace kestrova {

ImportLock::ImportLock(const std::filesystem::path& directory) {
    const auto lock_path = directory / "import.lock";
    try {
        if (platform::entry_info(directory).kind != platform::EntryKind::directory ||
            platform::entry_info(lock_path).kind == platform::EntryKind::link)
            throw ImportFailure(MSG_IMPORT_LOCK_PLACE);
    } catch (const std::system_error&) {
        throw ImportFailure(MSG_IMPORT_LOCK_PLACE);
    }
    try {
        file_ = platform::File::open_append(lock_path);
    } catch (const std::system_error&) {
        throw ImportFailure(MSG_IMPORT_LOCK_PLACE);
    }
    bool locked = false;
    try {
        locked = file_.try_lock_exclusive();
    } catch (const std::system_error&) {
        file_.close();
        throw ImportFailure(MSG_IMPORT_LOCK_PLACE);
    }
    if (!locked) {
        file_.close();
        throw LockBusy();
    }
}

ImportLock::~ImportLock() { release(); }

void ImportLock::release() {
    if (file_.is_open()) {
        file_.unlock();
        file_.close();
    }
}

}  // namespace kestrova
