/*
 * Obtains an approval for one recording by hashing its folder, opening an approval for that digest
 * at the service, showing the user the details it answers with, completing the approval and
 * hashing the folder once more. approve_recording runs these steps in that order and uses
 * recording_manifest at both ends, so that the two readings can be compared. The text shown comes
 * from approval_details, which refuses a malformed answer before the user sees it. Cancellation is
 * checked on both sides of the user's decision.
 */
#include "service/approval.h"

namespace kestrova {

// The switch has no default, so a compiler can warn about an enumerator without a sentence; a
// value outside the enum gets the common one.
std::string sentence(ApprovalFailure code, const FailureDetails&) {
    switch (code) {
        case ApprovalFailure::start: return "承認手続きを開始できませんでした。管理者に確認してください。";
        case ApprovalFailure::details: return "承認内容を確認できませんでした。もう一度お試しください。";
        case ApprovalFailure::not_approved: return "提供を承認しませんでした。録画は端末とPCに残っています。";
        case ApprovalFailure::changed_after_approval:
            return "承認後に録画の内容が変わりました。もう一度確認して承認してください。";
    }
    return sentence(CommonFailure::unexpected);
}

RecordingManifest recording_manifest(const RecordingFolder& folder, const CancelEvent* cancel_event) {
    FileManifest files = folder.manifest(cancel_event);
    // The digest comes from the manifest that is returned with it, and must be taken before files
    // is moved away below.
    std::string digest = folder.files_sha256(files);
    return RecordingManifest{describe_recording(folder), std::move(files), std::move(digest)};
}

RecordingManifest recording_manifest(const fs::path& path, const CancelEvent* cancel_event) {
    // The folder is loaded anew on each call, so a second call sees the disk as it is then.
    return recording_manifest(RecordingFolder::load(path), cancel_event);
}

ApprovalDetails approval_details(const Json& answer) {
    auto fail = [] { return ImportFailure(ApprovalFailure::details); };
    auto details = answer.find("details");
    if (details == answer.end() || !details->is_object()) throw fail();
    ApprovalDetails out;
    const std::string* statement = json_text::string_member(*details, "statement");
    if (!statement || statement->empty()) throw fail();
    out.statement = *statement;
    auto files = details->find("files");
    if (files == details->end() || !files->is_array() || files->empty()) throw fail();
    for (const Json& row : *files) {
        if (!row.is_object()) throw fail();
        const std::string* path = json_text::string_member(row, "path");
        if (!path) throw fail();
        out.fileNames.push_back(*path);
    }
    // is_number_integer is false for booleans and for numbers written with a fraction.
    auto site = details->find("siteAgreementCount");
    if (site == details->end() || !site->is_number_integer() || *site != 1) throw fail();
    auto staff = details->find("staffConsentCount");
    if (staff == details->end() || !staff->is_number_integer()) throw fail();
    if (staff->is_number_unsigned()) {
        // The parser keeps non-negative integers as unsigned, so the upper bound is tested before
        // the conversion: 3 passes, while 9223372036854775808 would turn negative as int64_t. A
        // value of -1 takes the signed branch and fails there.
        if (staff->get<std::uint64_t>() < 1 || staff->get<std::uint64_t>() > INT64_MAX) throw fail();
    } else if (staff->get<std::int64_t>() < 1) {
        throw fail();
    }
    out.siteAgreementCount = 1;
    out.staffConsentCount = staff->get<std::int64_t>();
    return out;
}

std::string approve_recording(const fs::path& path, const KestrovaGateway& gateway,
                              const ConfirmApproval& confirm_approval, const CancelEvent* cancel_event) {
    CancelEvent own_cancel;
    const CancelEvent* cancel = cancel_event ? cancel_event : &own_cancel;

    const RecordingManifest before = recording_manifest(path, cancel);
    const Json created = gateway.create_approval(before.recording.unit_id, before.files_sha256, before.files);

    // The service already holds a completed approval for exactly this digest.
    const std::string* status = json_text::string_member(created, "status");
    const std::string* existing_event = json_text::string_member(created, "approvalEventId");
    // The user is not asked in this case, and the folder is not hashed a second time.
    if (status && *status == "complete" && existing_event) return *existing_event;

    const std::string* approval_id = json_text::string_member(created, "approvalId");
    // An empty id would name the collection itself in the completion path.
    if (!approval_id || approval_id->empty()) throw ImportFailure(ApprovalFailure::start);
    const std::string id = *approval_id;
    check_cancelled(cancel);

    const ApprovalDetails details = approval_details(created);
    // An empty callback counts as a refusal.
    const bool approved = confirm_approval && confirm_approval(details);
    // The desktop answers "no" when the job is being cancelled; that is a cancel, not a refusal.
    check_cancelled(cancel);
    if (!approved) throw ImportFailure(ApprovalFailure::not_approved);

    const Json completed = gateway.complete_approval(id);
    const std::string* event_id = json_text::string_member(completed, "approvalEventId");
    if (!event_id) throw ImportFailure(AccountFailure::approval_record);
    const std::string approval_event_id = *event_id;

    const RecordingManifest after = recording_manifest(path, cancel);
    // By now the service has completed the approval; a difference only keeps its event id from the
    // caller.
    if (after.files_sha256 != before.files_sha256 || after.files != before.files ||
        after.recording.unit_id != before.recording.unit_id)
        throw ImportFailure(ApprovalFailure::changed_after_approval);
    return approval_event_id;
}

}  // namespace kestrova
