#pragma once

// Verify, then publish into the library: the one step with which every import makes its copy
// visible under the unit id (the recording app's and the E2's over USB, the E2's over Wi-Fi).
// The copy is checked against the source's digests, the source is asked once more whether it
// stayed as it was, every file of the copy, every folder that holds one and the copy's own
// folder are flushed, and the copy is renamed into the library in one step that never replaces
// anything: a folder that appeared under the unit id meanwhile (another importer, the Wi-Fi
// receiver beside a USB import) is a clash, never a target. The library folder is flushed last.
// On every other way out nothing is published.

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "base/failure.h"
#include "base/json_text.h"
#include "recording/recording.h"
#include "recording/staging.h"

namespace kestrova {

// What a copy is checked against before it is published.
struct Verification {
    // Each listed file, and metadata.json, to the source's SHA-256 (as verify_local takes them).
    std::map<std::string, std::string> expected;
    // The copy's own digests, taken while the source hashed (see copy_overlap.h).
    const TakenDigests* taken = nullptr;
    // The source's second look, once the copy has passed: throws when the source changed or
    // could not be asked, which then stops the publication.
    std::function<void()> source_unchanged;
};

// Publishes the folder `copy` (validated `metadata`, outside the library) as `destination`.
// Failures: verify_local's, then the source's, then `clash` for a destination that exists,
// ImportCancelled once `cancel_event` is set; the system's own errors (flushing, renaming)
// pass through as std::system_error.
void publish_verified(const std::filesystem::path& copy, const std::filesystem::path& destination,
                      const Json& metadata, const Verification& verification, const ImportFailure& clash,
                      const CancelEvent* cancel_event = nullptr);
// The same for a copy in the staging directory, which is no longer removed once renamed.
void publish_verified(TemporaryFolder& copy, const std::filesystem::path& destination, const Json& metadata,
                      const Verification& verification, const ImportFailure& clash,
                      const CancelEvent* cancel_event = nullptr);

// The same with the clash named by its code.
template <FailureCodeEnum Code>
void publish_verified(TemporaryFolder& copy, const std::filesystem::path& destination, const Json& metadata,
                      const Verification& verification, Code clash, const CancelEvent* cancel_event = nullptr) {
    publish_verified(copy, destination, metadata, verification, ImportFailure(clash), cancel_event);
}
template <FailureCodeEnum Code>
void publish_verified(const std::filesystem::path& copy, const std::filesystem::path& destination,
                      const Json& metadata, const Verification& verification, Code clash,
                      const CancelEvent* cancel_event = nullptr) {
    publish_verified(copy, destination, metadata, verification, ImportFailure(clash), cancel_event);
}

}  // namespace kestrova
