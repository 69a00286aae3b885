/*
 * Lets one import at a time use a directory by holding an exclusive lock on import.lock inside it,
 * from construction until release or destruction.
 */
#include "core/import_lock.h"

#include <system_error>

#include "core/recording.h"

namespace kestrova {

ImportLock::ImportLock(const std::filesystem::path& directory) {
    const auto lock_path = directory / "import.lock";
    // The link check comes before the open, which could otherwise follow a link elsewhere. A
    // missing import.lock passes.
    try {
        if (platform::entry_info(directory).kind != platform::EntryKind::directory ||
            platform::entry_info(lock_path).kind == platform::EntryKind::link)
            throw ImportFailure(IMPORT_LOCK_PLACE_MESSAGE);
    } catch (const std::system_error&) {
        throw ImportFailure(IMPORT_LOCK_PLACE_MESSAGE);
    }
    try {
        file_ = platform::File::open_append(lock_path);
    } catch (const std::system_error&) {
        throw ImportFailure(IMPORT_LOCK_PLACE_MESSAGE);
    }
    bool locked = false;
    try {
        locked = file_.try_lock_exclusive();
    } catch (const std::system_error&) {
        file_.close();
        throw ImportFailure(IMPORT_LOCK_PLACE_MESSAGE);
    }
    if (!locked) {
        // ~ImportLock does not run when the constructor throws, so the file is closed here.
        file_.close();
        throw ImportFailure(IMPORT_LOCK_BUSY_MESSAGE);
    }
}

ImportLock::~ImportLock() { release(); }

void ImportLock::release() {
    // Makes a second call, such as the destructor's after an explicit release, do nothing.
    if (file_.is_open()) {
        file_.unlock();
        file_.close();
    }
}

}  // namespace kestrova
