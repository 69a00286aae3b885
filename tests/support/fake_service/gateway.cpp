// The gateway family: calls of a signed-in account for one site - approvals, Drive upload
// preparation and verification, and the Drive listing.

#include <algorithm>
#include <set>

#include "fake_service_impl.h"
#include "recording/recording.h"

namespace kestrova::test {
namespace {

using httplib::Request;
using httplib::Response;

// The wire file list: objects of path, bytes and sha256, sorted by path, no repeats.
// Returns the manifest, or absent with `code` set.
std::optional<FileManifest> parse_file_list(const Json& body, std::string& code) {
    // Preset so that each early return below reports a malformed list; only the order check
    // replaces it. The caller reads the code only when no manifest comes back.
    code = "invalid_files";
    auto files = body.find("files");
    // A list holds 1 to 1000 entries, so an empty one is refused here and a returned manifest is
    // never empty.
    if (files == body.end() || !files->is_array() || files->empty() || files->size() > 1000) return std::nullopt;
    FileManifest manifest;
    const std::string* previous = nullptr;
    for (const Json& row : *files) {
        if (!row.is_object()) return std::nullopt;
        const std::string* path = string_member(row, "path");
        const std::string* sha = string_member(row, "sha256");
        auto bytes = row.find("bytes");
        if (!path || !sha || bytes == row.end() || !bytes->is_number_integer()) return std::nullopt;
        // The value is read as signed first, so zero and negative sizes are turned away before the
        // unsigned read that fills the manifest.
        if (bytes->get<std::int64_t>() <= 0) return std::nullopt;
        if (!full_match(HASH(), *sha)) return std::nullopt;
        // The comparison is strict, which makes one test cover both order and repeats: "b" then
        // "a" fails, and so does "a" then "a". The map would otherwise silently sort the rows and
        // merge equal paths.
        if (previous && !(*previous < *path)) {
            code = "files_not_sorted";
            return std::nullopt;
        }
        previous = path;
        manifest[*path] = FileRecord{bytes->get<std::uint64_t>(), *sha};
    }
    return manifest;
}

// Checks unitId, filesSha256 and files; the digest is recomputed from the list.
// Whether a Drive folder already holds this path with this size and digest.
bool holds_file(const std::vector<DriveFile>& files, const std::string& path, const FileRecord& record) {
    // Name, size and digest must all match. A file of the same name with other bytes counts as
    // absent, so it has to be uploaded again.
    return std::any_of(files.begin(), files.end(), [&](const DriveFile& f) {
        return f.name == path && f.size == record.size && f.sha256 == record.sha256;
    });
}

// Checks run from the cheap formats to the digest, and the first failure writes its 400 answer and
// returns false. The three output arguments are assigned only after everything has passed, so a
// refused body leaves them untouched.
bool check_manifest_body(const Json& body, Response& res, std::string& unit_id, std::string& digest,
                         FileManifest& manifest) {
    const std::string* unit = string_member(body, "unitId");
    const std::string* sha = string_member(body, "filesSha256");
    if (!unit || !full_match(UNIT_ID(), *unit)) {
        set_error(res, 400, "invalid_unit_id");
        return false;
    }
    if (!sha || !full_match(HASH(), *sha)) {
        set_error(res, 400, "invalid_files_sha256");
        return false;
    }
    std::string code;
    std::optional<FileManifest> files = parse_file_list(body, code);
    if (!files) {
        set_error(res, 400, code);
        return false;
    }
    std::string computed;
    // An exception from the digest calculation becomes an ordinary 400 answer instead of leaving
    // the handler.
    try {
        computed = unit_files_sha256(*unit, *files);
    } catch (const std::exception&) {
        set_error(res, 400, "invalid_files");
        return false;
    }
    // Approvals and attempts are later matched by this digest without comparing file lists, so it
    // has to be proved to belong to the list sent with it.
    if (computed != *sha) {
        set_error(res, 400, "files_sha256_mismatch");
        return false;
    }
    unit_id = *unit;
    digest = *sha;
    manifest = std::move(*files);
    return true;
}

// The site id is a copy and stays usable after the lock is released. Handlers that unlock use only
// the site id from then on, not the account pointer.
struct Caller {
    const FakeAccount* account = nullptr;
    std::string site_id;
};

// Bearer token and site header of a gateway call; writes the refusal when either fails.
std::optional<Caller> gateway_caller_locked(const FakeService::Impl& impl, const Request& req, Response& res) {
    // Must run with the state mutex held, because the token lookup requires it. The token is
    // checked before the site, so a bad token gives 401 whatever the header says.
    Caller caller;
    caller.account = impl.bearer_account_locked(req);
    if (!caller.account) {
        set_error(res, 401, "unauthorized");
        return std::nullopt;
    }
    // Exactly one header is required: none is refused, and so are two, since it would be unclear
    // which site the call is for.
    if (req.get_header_value_count("X-Kestrova-Site-Id") != 1) {
        set_error(res, 403, "site_not_allowed");
        return std::nullopt;
    }
    caller.site_id = req.get_header_value("X-Kestrova-Site-Id");
    bool member = std::any_of(caller.account->sites.begin(), caller.account->sites.end(),
                              [&](const FakeSite& s) { return s.id == caller.site_id; });
    if (!member) {
        set_error(res, 403, "site_not_allowed");
        return std::nullopt;
    }
    return caller;
}

}  // namespace

// ---------------------------------------------------------------- approvals

void FakeService::Impl::approval_create(const Request& req, Response& res) {
    // The lock can be released and retaken: it covers the caller check and the approval table, but
    // not the parsing and hashing of the body in between.
    std::unique_lock lock(mutex_);
    std::optional<Caller> caller = gateway_caller_locked(*this, req, res);
    if (!caller) return;
    // Copied under the lock, so a change of settings during the request cannot mix old and new
    // values. A site that was never configured gets default settings here.
    SiteSettings settings = site_settings_[caller->site_id];
    lock.unlock();
    // This gate comes before the body is read, so a site that is not ready gets 403 even when its
    // body is malformed.
    if (settings.agreements_not_ready) return set_error(res, 403, "agreements_not_ready");
    std::optional<Json> body = json_object_body(req, res);
    if (!body) return;
    std::string unit_id, digest;
    FileManifest manifest;
    if (!check_manifest_body(*body, res, unit_id, digest, manifest)) return;
    lock.lock();
    // Only a complete approval of the same site, unit and digest is reused, with status 200.
    // Pending ones are skipped, so asking twice before completion creates two records. The lock is
    // held from this search to the insertion below.
    for (const auto& [id, approval] : approvals_) {
        if (approval.complete && approval.site_id == caller->site_id && approval.unit_id == unit_id &&
            approval.files_sha256 == digest) {
            Json answer = Json::object();
            answer["status"] = "complete";
            answer["approvalId"] = approval.approval_id;
            answer["approvalEventId"] = approval.approval_event_id;
            return set_json(res, 200, answer);
        }
    }
    ApprovalRecord approval;
    approval.approval_id = "apr_" + random_token(24);
    approval.site_id = caller->site_id;
    approval.unit_id = unit_id;
    approval.files_sha256 = digest;
    approval.files = body->at("files");
    Json files = Json::array();
    // The details list only paths; sizes and digests stay in the stored record.
    for (const auto& [path, record] : manifest) {
        Json row = Json::object();
        row["path"] = path;
        files.push_back(std::move(row));
    }
    Json details = Json::object();
    details["statement"] = settings.statement;
    details["files"] = std::move(files);
    details["siteAgreementCount"] = settings.site_agreement_count;
    details["staffConsentCount"] = settings.staff_consent_count;
    Json answer = Json::object();
    answer["status"] = "pending";
    answer["approvalId"] = approval.approval_id;
    answer["details"] = std::move(details);
    // The answer is finished before this point because the record is moved away here. The key is
    // still intact when it is read, as the move assignment happens after the lookup.
    approvals_[approval.approval_id] = std::move(approval);
    set_json(res, 201, answer);
}

void FakeService::Impl::approval_get(const Request& req, Response& res) {
    std::lock_guard lock(mutex_);
    std::optional<Caller> caller = gateway_caller_locked(*this, req, res);
    if (!caller) return;
    auto it = approvals_.find(req.matches[1].str());
    // An approval of another site gets the same 404 as an unknown id, so the caller cannot tell
    // the two apart.
    if (it == approvals_.end() || it->second.site_id != caller->site_id) return set_error(res, 404, "not_found");
    const ApprovalRecord& approval = it->second;
    Json answer = Json::object();
    answer["approvalId"] = approval.approval_id;
    answer["status"] = approval.complete ? "complete" : "pending";
    answer["unitId"] = approval.unit_id;
    answer["filesSha256"] = approval.files_sha256;
    if (approval.complete) answer["approvalEventId"] = approval.approval_event_id;
    set_json(res, 200, answer);
}

void FakeService::Impl::approval_complete(const Request& req, Response& res) {
    std::lock_guard lock(mutex_);
    std::optional<Caller> caller = gateway_caller_locked(*this, req, res);
    if (!caller) return;
    auto it = approvals_.find(req.matches[1].str());
    if (it == approvals_.end() || it->second.site_id != caller->site_id) return set_error(res, 404, "not_found");
    ApprovalRecord& approval = it->second;
    // Counts every call, repeats included, while the event id is made only on the first. Two calls
    // leave a count of 2 and both answer with the same event id.
    ++approval.completions;
    if (!approval.complete) {
        approval.complete = true;
        approval.approval_event_id = "apv_" + random_token(24);
    }
    Json answer = Json::object();
    answer["status"] = "complete";
    answer["approvalEventId"] = approval.approval_event_id;
    set_json(res, 200, answer);
}

// ---------------------------------------------------------------- Drive uploads

void FakeService::Impl::drive_uploads(const Request& req, Response& res) {
    std::unique_lock lock(mutex_);
    std::optional<Caller> caller = gateway_caller_locked(*this, req, res);
    if (!caller) return;
    lock.unlock();
    std::optional<Json> body = json_object_body(req, res);
    if (!body) return;
    std::string unit_id, digest;
    FileManifest manifest;
    if (!check_manifest_body(*body, res, unit_id, digest, manifest)) return;
    // Points into the body, which must outlive it. A missing or non-string value is not a format
    // error: it leaves this null and ends in the 403 below.
    const std::string* event = string_member(*body, "approvalEventId");
    lock.lock();
    // One record must satisfy every condition at once. A changed file changes the digest, so an
    // event id obtained for the earlier bytes no longer opens an upload.
    bool approved = event && std::any_of(approvals_.begin(), approvals_.end(), [&](const auto& entry) {
                        const ApprovalRecord& a = entry.second;
                        return a.complete && a.approval_event_id == *event && a.site_id == caller->site_id &&
                               a.unit_id == unit_id && a.files_sha256 == digest;
                    });
    if (!approved) return set_error(res, 403, "approval_required");

    // A new preparation of the same bytes continues the same attempt and folder.
    AttemptRecord* attempt = nullptr;
    // An attempt whose folder has been dropped is passed over, so its unit starts again with a new
    // attempt and folder. The pointer stays valid later because inserting into a map does not move
    // its elements.
    for (auto& [id, a] : attempts_)
        if (a.site_id == caller->site_id && a.unit_id == unit_id && a.files_sha256 == digest &&
            folders_.count(a.folder_id))
            attempt = &a;
    if (!attempt) {
        AttemptRecord fresh;
        fresh.attempt_id = "att_" + random_token(24);
        fresh.site_id = caller->site_id;
        fresh.unit_id = unit_id;
        fresh.files_sha256 = digest;
        fresh.approval_event_id = *event;
        fresh.folder_id = new_folder_locked(caller->site_id, unit_id).id;
        attempt = &(attempts_[fresh.attempt_id] = std::move(fresh));
    }
    // A continued attempt takes over the event id of this request, which can differ from the one
    // it began with.
    attempt->approval_event_id = *event;
    // Kept for drive_upload_verify, which compares the folder with this list rather than trusting
    // the client to send it again.
    attempt_manifests_[attempt->attempt_id] = manifest;

    Json rows = Json::array();
    const DriveFolder& folder = folders_.at(attempt->folder_id);
    for (const auto& [path, record] : manifest) {
        Json row = Json::object();
        row["path"] = path;
        // A file already in the folder needs no upload and gets no URL. With three files and one
        // of them present, one row is complete and the other two carry an upload URL.
        const bool on_drive = holds_file(folder.files, path, record);
        row["complete"] = on_drive;
        if (!on_drive) {
            SessionState* live = nullptr;
            // An unfinished session for the same attempt, path and size is handed out again, so an
            // interrupted upload can continue. The last match in the order list wins. Every listed
            // id must exist in the session map, as at() throws otherwise.
            for (const std::string& id : session_order_) {
                SessionState& s = *sessions_.at(id);
                if (s.info.attempt_id == attempt->attempt_id && s.info.path == path && !s.info.expired &&
                    !s.info.complete && s.info.total == record.size)
                    live = &s;
            }
            if (!live) live = &new_session_locked(*attempt, path, record.size);
            row["uploadUrl"] = live->info.url;
        }
        rows.push_back(std::move(row));
    }
    Json answer = Json::object();
    answer["attemptId"] = attempt->attempt_id;
    answer["folderId"] = attempt->folder_id;
    answer["files"] = std::move(rows);
    set_json(res, 201, answer);
}

void FakeService::Impl::drive_upload_verify(const Request& req, Response& res) {
    std::lock_guard lock(mutex_);
    std::optional<Caller> caller = gateway_caller_locked(*this, req, res);
    if (!caller) return;
    auto it = attempts_.find(req.matches[1].str());
    if (it == attempts_.end() || it->second.site_id != caller->site_id) return set_error(res, 404, "not_found");
    AttemptRecord& attempt = it->second;
    auto folder = folders_.find(attempt.folder_id);
    // The attempt is known but its folder is gone, so this is reported as an incomplete upload,
    // not as an unknown id.
    if (folder == folders_.end()) return set_error(res, 409, "upload_incomplete");
    const FileManifest& expected = attempt_manifests_[attempt.attempt_id];
    // The lookup above creates an empty manifest when none was stored. Without this check the loop
    // below would have nothing to compare and the attempt would pass.
    if (expected.empty()) return set_error(res, 409, "upload_incomplete");
    // Each expected file must be present, but additional files in the folder do not fail the
    // check. The first missing one returns before the attempt or the listing is changed.
    for (const auto& [path, entry] : expected) {
        if (!holds_file(folder->second.files, path, entry)) return set_error(res, 409, "upload_incomplete");
    }
    attempt.verified = true;
    DriveRecordingRow row = row_from_folder_locked(attempt.site_id, attempt.unit_id, attempt.folder_id,
                                                   attempt.files_sha256);
    // A verified re-upload replaces the earlier folder in the listing.
    auto old = rows_.find({attempt.site_id, attempt.unit_id});
    // Verifying the same attempt twice finds its own folder in the row, which must not be dropped.
    // This has to come before the row is overwritten, since the old folder id is read from that
    // row.
    if (old != rows_.end() && old->second.folder_id != attempt.folder_id) drop_folder_locked(old->second.folder_id);
    rows_[{attempt.site_id, attempt.unit_id}] = row;
    Json answer = row.to_json();
    answer["attemptId"] = attempt.attempt_id;
    set_json(res, 200, answer);
}

void FakeService::Impl::drive_recordings(const Request& req, Response& res) {
    std::unique_lock lock(mutex_);
    std::optional<Caller> caller = gateway_caller_locked(*this, req, res);
    if (!caller) return;
    lock.unlock();
    std::optional<Json> body = json_object_body(req, res);
    if (!body) return;
    auto ids = body->find("unitIds");
    // An empty array is accepted and gives an empty listing. The limit of 1000 counts repeated ids
    // too.
    if (ids == body->end() || !ids->is_array() || ids->size() > 1000) return set_error(res, 400, "invalid_unit_ids");
    // All ids are checked before the first lookup, so one bad id refuses the whole request instead
    // of giving a partial answer.
    for (const Json& id : *ids)
        if (!id.is_string() || !full_match(UNIT_ID(), id.get<std::string>()))
            return set_error(res, 400, "invalid_unit_ids");
    lock.lock();
    Json rows = Json::array();
    std::set<std::string> seen;
    for (const Json& id : *ids) {
        const std::string unit = id.get<std::string>();
        // A repeated id is answered once, at its first position: A, B, A gives at most two rows.
        if (!seen.insert(unit).second) continue;
        auto it = rows_.find({caller->site_id, unit});
        // Units without a row are left out without an error, so the answer can be shorter than the
        // request.
        if (it != rows_.end()) rows.push_back(it->second.to_json());
    }
    Json answer = Json::object();
    answer["recordings"] = std::move(rows);
    set_json(res, 200, answer);
}

// ---------------------------------------------------------------- approvals and attempts

void FakeService::set_site_settings(std::string_view site_id, SiteSettings settings) {
    // Replaces the settings of the site as a whole. Requests that already took their copy in
    // approval_create keep the old values.
    std::lock_guard lock(impl_->mutex_);
    impl_->site_settings_[std::string(site_id)] = std::move(settings);
}

std::vector<ApprovalRecord> FakeService::approvals() const {
    std::lock_guard lock(impl_->mutex_);
    std::vector<ApprovalRecord> out;
    // Returns copies taken under the lock, ordered by approval id. The ids are random, so the
    // order says nothing about which approval came first.
    for (const auto& [id, a] : impl_->approvals_) out.push_back(a);
    return out;
}

std::vector<AttemptRecord> FakeService::attempts() const {
    std::lock_guard lock(impl_->mutex_);
    std::vector<AttemptRecord> out;
    // Copies as well, ordered by the random attempt id, so later requests do not change what the
    // test holds.
    for (const auto& [id, a] : impl_->attempts_) out.push_back(a);
    return out;
}

// Stores an approval that is already complete, skipping the create and complete calls. The
// arguments are not checked; drive_uploads accepts the returned event id only when site, unit and
// digest equal those of its own request.
std::string FakeService::approve_unit(std::string_view site_id, std::string_view unit_id,
                                      std::string_view files_sha256) {
    std::lock_guard lock(impl_->mutex_);
    ApprovalRecord approval;
    approval.approval_id = "apr_" + random_token(24);
    approval.site_id = site_id;
    approval.unit_id = unit_id;
    approval.files_sha256 = files_sha256;
    approval.files = Json::array();
    approval.complete = true;
    approval.approval_event_id = "apv_" + random_token(24);
    // Copied out first, because the record is moved into the map on the next line.
    std::string event = approval.approval_event_id;
    impl_->approvals_[approval.approval_id] = std::move(approval);
    return event;
}

}  // namespace kestrova::test
