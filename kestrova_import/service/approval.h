#pragma once

// The approval that binds the signed-in user's explicit consent to the exact bytes of one
// recording: the service records it against the recording's manifest digest, and the
// program refuses to go on if anything changed while the user was deciding.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "recording/library.h"
#include "recording/recording.h"
#include "service/account.h"

namespace kestrova {

// The failures of an approval; their sentences are in the table of approval.cpp.
enum class ApprovalFailure {
    start,                   // the service's answer names no approval
    details,                 // the approval's details have no valid form
    not_approved,            // the user did not approve
    changed_after_approval,  // the files changed while the user decided
};
std::string sentence(ApprovalFailure code, const FailureDetails& details = {});

// What the user is asked to confirm.
struct ApprovalDetails {
    std::string statement;
    std::vector<std::string> fileNames;
    std::int64_t siteAgreementCount = 0;
    std::int64_t staffConsentCount = 0;
};

struct RecordingManifest {
    Recording recording;
    FileManifest files;
    std::string files_sha256;
};

// Receives the details on the calling worker thread, blocks until the user has decided and
// returns true only for an explicit approval.
using ConfirmApproval = std::function<bool(const ApprovalDetails& details)>;

// Reads a library folder and hashes every listed file (8 MiB pieces, cancellable).
RecordingManifest recording_manifest(const fs::path& path, const CancelEvent* cancel_event = nullptr);
RecordingManifest recording_manifest(const RecordingFolder& folder, const CancelEvent* cancel_event = nullptr);

// The `details` of an approval answer; throws ImportFailure(ApprovalFailure::details) for any other shape.
ApprovalDetails approval_details(const Json& answer);

// Returns the approval event id once the user has approved and the files are unchanged.
std::string approve_recording(const fs::path& path, const KestrovaGateway& gateway,
                              const ConfirmApproval& confirm_approval, const CancelEvent* cancel_event = nullptr);

}  // namespace kestrova
