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

inline constexpr const char* MSG_APPROVAL_START = "承認手続きを開始できませんでした。管理者に確認してください。";
inline constexpr const char* MSG_APPROVAL_DETAILS = "承認内容を確認できませんでした。もう一度お試しください。";
inline constexpr const char* MSG_NOT_APPROVED = "提供を承認しませんでした。録画は端末とPCに残っています。";
inline constexpr const char* MSG_CHANGED_AFTER_APPROVAL =
    "承認後に録画の内容が変わりました。もう一度確認して承認してください。";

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

// The `details` of an approval answer; throws ImportFailure(MSG_APPROVAL_DETAILS) for any other shape.
ApprovalDetails approval_details(const Json& answer);

// Returns the approval event id once the user has approved and the files are unchanged.
std::string approve_recording(const fs::path& path, const KestrovaGateway& gateway,
                              const ConfirmApproval& confirm_approval, const CancelEvent* cancel_event = nullptr);

}  // namespace kestrova
