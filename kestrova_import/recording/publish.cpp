/*
 * Checks a finished copy and moves it into the library with a single rename. Both publish_verified
 * overloads here run publish_steps; the one for a TemporaryFolder adds a callback that tells the
 * folder its contents have moved. The order of the steps carries the guarantee: check, ask the
 * source again, flush, then rename, so whatever throws before the rename leaves the destination
 * untouched.
 */
#include "recording/publish.h"

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>
#include <vector>

#include "platform/files.h"
#include "platform/system.h"

namespace kestrova {

namespace fs = std::filesystem;

namespace {

// Everything the copy holds reaches the disk before the rename makes it visible: a crash after
// the rename must not leave a published folder without its files or their folders' entries.
void flush_copy(const fs::path& copy, const Json& metadata) {
    std::vector<std::string> files = recording_files(metadata);
    if (std::find(files.begin(), files.end(), "metadata.json") == files.end()) files.push_back("metadata.json");
    std::set<fs::path> folders;
    for (const std::string& name : files) {
        const fs::path relative = platform::path_from_utf8(name);
        platform::sync_file(copy / relative);
        // "Camera0/a/b.csv" adds "Camera0/a" and "Camera0"; the copy's own folder is left for the
        // last flush.
        for (fs::path folder = relative.parent_path(); !folder.empty(); folder = folder.parent_path())
            folders.insert(folder);
    }
    // Deepest first, so that each folder's own entry is flushed after what it holds.
    for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) platform::sync_directory(copy / *folder);
    platform::sync_directory(copy);
}

void publish_steps(const fs::path& copy, const fs::path& destination, const Json& metadata,
                   const Verification& verification, const ImportFailure& clash, const CancelEvent* cancel_event,
                   const std::function<void()>& renamed) {
    verify_local(copy, verification.expected, metadata, cancel_event, verification.taken);
    if (verification.source_unchanged) verification.source_unchanged();
    flush_copy(copy, metadata);
    // An early answer only; a folder that appears after this test is caught by the rename below.
    if (platform::exists_or_link(destination)) throw clash;
    // The last point at which a cancel counts; after the rename the recording is published.
    check_cancelled(cancel_event);
    try {
        platform::rename_no_replace(copy, destination);
    } catch (const std::system_error& e) {
        if (e.code().value() == EEXIST || e.code().value() == ENOTEMPTY) throw clash;
        throw;
    }
    // Runs before the library folder's flush, which may throw: by then the copy has moved and must
    // not be treated as temporary.
    if (renamed) renamed();
    platform::sync_directory(destination.parent_path());
}

}  // namespace

void publish_verified(const fs::path& copy, const fs::path& destination, const Json& metadata,
                      const Verification& verification, const ImportFailure& clash, const CancelEvent* cancel_event) {
    publish_steps(copy, destination, metadata, verification, clash, cancel_event, {});
}

void publish_verified(TemporaryFolder& copy, const fs::path& destination, const Json& metadata,
                      const Verification& verification, const ImportFailure& clash, const CancelEvent* cancel_event) {
    publish_steps(copy.path(), destination, metadata, verification, clash, cancel_event,
                  [&copy] { copy.published(); });
}

}  // namespace kestrova
