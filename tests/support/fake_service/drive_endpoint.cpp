// Google Drive's resumable upload endpoint (API version 3), as far as sessions
// that the service issued are concerned: chunks at the committed offset,
// status queries, completion, expiry. Bytes go to disk and into a running
// SHA-256 as they arrive, one receive buffer at a time.

#include <regex>

#include "base/crypto.h"
#include "fake_service_impl.h"
#include "platform/platform.h"

namespace kestrova::test {
namespace {

using httplib::Request;
using httplib::Response;

// Chunk lengths are checked against this unit in drive_put: 262144 bytes. A chunk that doesn't
// reach the end of the file must be a whole multiple of it; the final chunk may have any length.
constexpr std::uint64_t GRANULARITY = 256 * 1024;

// Builds the nested error body {"error": {"code", "message"}}, with the HTTP status repeated as
// the code, so a client reading either one sees the same number.
void set_drive_error(Response& res, int status, std::string_view reason) {
    Json error = Json::object();
    error["code"] = status;
    error["message"] = std::string(reason);
    Json body = Json::object();
    body["error"] = std::move(error);
    res.status = status;
    res.set_content(body.dump(), "application/json; charset=UTF-8");
}

// Answers "not finished yet". Without a range no Range header is sent, which tells the client that
// nothing is stored so far.
void set_308(Response& res, const std::optional<std::string>& range) {
    res.status = 308;
    if (range) res.set_header("Range", *range);
}

// Turns a byte count into an inclusive range, hence the minus one: 262144 committed bytes give
// "bytes=0-262143". Zero has no such form and would wrap around in the subtraction, so it yields
// no range.
std::optional<std::string> committed_range(std::uint64_t committed) {
    if (committed == 0) return std::nullopt;
    return "bytes=0-" + std::to_string(committed - 1);
}

// Callers pass text that should be digits only. The limit of 19 digits keeps std::stoull from
// overflowing: the largest such number, 9999999999999999999, is still below 2^64. Longer text is
// refused, and out is then left untouched.
bool parse_number(const std::string& text, std::uint64_t& out) {
    if (text.empty() || text.size() > 19) return false;
    out = std::stoull(text);
    return true;
}

}  // namespace

void FakeService::Impl::register_drive_routes() {
    // The upload route is registered before the catch-all PUT below, because httplib takes the
    // first pattern that matches and ".*" would swallow every upload.
    drive_->Put("/upload/drive/v3/files",
                [this](const Request& req, Response& res, const httplib::ContentReader& reader) {
                    drive_put(req, res, reader);
                });
    // Logs the request and answers 404 in Drive's error format, so a client that goes to a wrong
    // path still shows up in the request log.
    auto not_found = [this](const Request& req, Response& res) {
        RecordedRequest record = begin_record(req, Endpoint::other, true);
        set_drive_error(res, 404, "Not Found");
        record.status = 404;
        finish_record(std::move(record));
    };
    // Reads and discards an announced body before answering, so that its bytes are not left unread
    // on the connection. The reader is only called when the headers promise a body.
    auto not_found_with_body = [not_found](const Request& req, Response& res, const httplib::ContentReader& reader) {
        if (has_body(req)) reader([](const char*, std::size_t) { return true; });
        not_found(req, res);
    };
    drive_->Get(".*", not_found);
    drive_->Post(".*", not_found_with_body);
    drive_->Put(".*", not_found_with_body);
    drive_->Delete(".*", not_found_with_body);
    drive_->Patch(".*", not_found_with_body);
}

// Handles one PUT to a session in a fixed order: refuse malformed requests, find the session, take
// its io lock, draw at most one planned fault, then answer from the session's state or store the
// chunk. Faults that replace the handling return early; those that alter the result are applied at
// the end. Requests refused before the fault lookup use up no fault.
void FakeService::Impl::drive_put(const Request& req, Response& res, const httplib::ContentReader& reader) {
    // The endpoint is provisional: whether this is a chunk or a status query is known only once
    // Content-Range has been parsed, and the record is corrected there.
    RecordedRequest record = begin_record(req, Endpoint::drive_chunk, true);
    {
        // The first id is noted before anything is checked, so that refused requests can also be
        // matched to their session in the log.
        std::vector<std::string> ids = query_values(req.target, "upload_id");
        if (!ids.empty()) record.upload_id = ids[0];
    }
    record.content_range = req.get_header_value("Content-Range");
    bool drained = false;
    // Consumes the body without storing it, while still counting its bytes for the log. The flag
    // makes it harmless to call twice, since the body can be read only once.
    auto drain = [&] {
        if (drained) return;
        drained = true;
        if (!has_body(req)) return;
        reader([&](const char*, std::size_t size) {
            record.body_bytes += size;
            return true;
        });
    };
    // Copies the final status into the record and moves the record into the log. The record must
    // not be used afterwards, so this is the last step on each path that calls it.
    auto finish = [&] {
        record.status = res.status;
        finish_record(std::move(record));
    };

    // The session URL is the whole authorization: credentials sent along are refused.
    if (req.has_header("Authorization")) {
        drain();
        set_drive_error(res, 401, "Credentials are not accepted with an upload session.");
        return finish();
    }

    // The session URL: exactly one uploadType=resumable and one upload_id. Counted from the
    // target itself, since httplib merges repeated identical pairs.
    std::vector<std::string> types = query_values(req.target, "uploadType");
    // Repeats count separately here: "upload_id=a&upload_id=a" gives two entries and is refused,
    // even though both values agree.
    std::vector<std::string> ids = query_values(req.target, "upload_id");
    if (types.size() != 1 || types[0] != "resumable" || ids.size() != 1 || ids[0].empty()) {
        drain();
        set_drive_error(res, 400, "Invalid upload request");
        return finish();
    }

    static const std::regex query_form(R"(bytes \*/(\d+))");
    static const std::regex chunk_form(R"(bytes (\d+)-(\d+)/(\d+))");
    std::smatch m;
    bool query = false;
    std::uint64_t first = 0, last = 0, total = 0;
    // The match results keep iterators into the searched string, so the text is bound to the
    // record's own field, which outlives m, and not to a temporary.
    const std::string& range_text = record.content_range;
    // A number that is too long makes parse_number fail; the text then falls through to the chunk
    // pattern, which can't match a "*", and ends in the parse error.
    if (std::regex_match(range_text, m, query_form) && parse_number(m[1].str(), total)) {
        query = true;
    } else if (std::regex_match(range_text, m, chunk_form) && parse_number(m[1].str(), first) &&
               parse_number(m[2].str(), last) && parse_number(m[3].str(), total)) {
        record.first_byte = first;
        record.last_byte = last;
    } else {
        drain();
        set_drive_error(res, 400, "Failed to parse Content-Range header.");
        return finish();
    }
    record.total = total;
    // This has to be settled before the fault lookup, because the fault queues are kept per
    // endpoint: a fault planned for queries must not hit a chunk.
    record.endpoint = query ? Endpoint::drive_query : Endpoint::drive_chunk;
    // Queries and chunks alike announce their length ("Content-Length: 0" for a query); a
    // chunked body has none.
    if (req.has_header("Transfer-Encoding") || !req.has_header("Content-Length")) {
        drain();
        set_drive_error(res, 411, "Length Required");
        return finish();
    }

    // The pointer is used after mutex_ is released. It stays valid when other sessions are added,
    // because the table holds each session through its own heap allocation.
    SessionState* session = nullptr;
    {
        std::lock_guard lock(mutex_);
        auto it = sessions_.find(record.upload_id);
        if (it != sessions_.end()) session = it->second.get();
    }
    if (!session) {
        drain();
        set_drive_error(res, 404, "Not Found");
        return finish();
    }
    // Requests for the same session run one after another from here to the return, so the part
    // file, the hash and the committed offset change together. The lock order is io first, then
    // mutex_; taking io while holding mutex_ could deadlock with the blocks below.
    std::unique_lock io(session->io);

    std::optional<Fault> fault;
    {
        std::lock_guard lock(mutex_);
        // The queues are searched from general to specific: endpoint-wide, then this session, then
        // this unit and path. The first one with an entry supplies the fault, and entries in the
        // others wait for a later request.
        std::deque<Fault>* queues[] = {
            &endpoint_faults_[record.endpoint],
            &session->faults.of(record.endpoint),
            &file_faults_[{session->info.unit_id, session->info.path}].of(record.endpoint),
        };
        for (std::deque<Fault>* queue : queues) {
            if (queue->empty()) continue;
            fault = std::move(queue->front());
            queue->pop_front();
            break;
        }
    }
    using Kind = Fault::Kind;
    Kind kind = fault ? fault->kind : Kind::none;
    if (kind != Kind::none) record.fault = kind;

    switch (kind) {
    case Kind::delay:
        // The delay only postpones the request, which is then handled normally. The session's io
        // lock stays held meanwhile, so other requests for the same session wait too.
        interruptible_wait(fault->delay);
        break;
    case Kind::close_connection:
        // The connection is cut before the body is read or anything is stored. Status 0 in the log
        // stands for a request that got no answer.
        close_connection(req);
        record.status = 0;
        finish_record(std::move(record));
        return;
    case Kind::reply:
        drain();
        apply_reply(*fault, res);
        return finish();
    case Kind::expire: {
        // The body is read before mutex_ is taken, so a slow client can't hold up the whole
        // service.
        drain();
        std::lock_guard lock(mutex_);
        session->info.expired = true;
        set_drive_error(res, 404, "Not Found");
        record.status = 404;
        // The record is pushed directly because mutex_ is already held here, and finish_record
        // would try to lock it again.
        requests_.push_back(std::move(record));
        return;
    }
    case Kind::forget_bytes: {
        drain();
        std::lock_guard lock(mutex_);
        // The part file, the hash and the committed count must describe the same bytes, so all
        // three go back to zero together. A finished session is left alone: its part file has
        // already been renamed away.
        if (!session->info.complete) {
            session->info.committed = 0;
            session->hash.reset();
            fs::resize_file(session->part, 0);
        }
        set_308(res, std::nullopt);
        record.status = 308;
        requests_.push_back(std::move(record));
        return;
    }
    default:
        break;
    }

    // Works on a copy, so the checks below can read the session's state without holding mutex_
    // while the body is being received.
    UploadSession info;
    {
        std::lock_guard lock(mutex_);
        info = session->info;
    }
    // Reads info by reference at the time of the call. The path that completes an upload must
    // therefore refresh info first, or the answer would lack the new file id.
    auto answer_complete = [&] {
        Json file = Json::object();
        file["kind"] = "drive#file";
        file["id"] = info.file_id;
        file["name"] = info.path;
        file["mimeType"] = "application/octet-stream";
        res.status = options_.drive_complete_status;
        res.set_content(file.dump(), "application/json; charset=UTF-8");
    };

    // The order of these checks matters: expiry hides everything else, a wrong total is refused
    // for queries and chunks alike, and only then does it count whether the session is finished.
    if (info.expired) {
        drain();
        set_drive_error(res, 404, "Not Found");
    } else if (total != info.total) {
        drain();
        set_drive_error(res, 400, "The total size does not match the upload session.");
    } else if (query) {
        drain();
        // body_bytes was filled by the drain just above, so this sees what really arrived and not
        // merely what was announced.
        if (record.body_bytes != 0) {
            set_drive_error(res, 400, "A status query carries no bytes.");
        } else if (info.complete) {
            answer_complete();
        } else {
            // The client resumes from this answer: with 262144 bytes committed it reads
            // "bytes=0-262143" and sends its next chunk from offset 262144.
            set_308(res, committed_range(info.committed));
        }
    } else if (info.complete) {
        // Drive answers a finished session with the finished file; nothing is stored.
        drain();
        // This holds for any chunk range, so a client that lost the answer to its final chunk can
        // send that chunk again and still get the file id.
        answer_complete();
    } else if (first != info.committed || last < first || last >= total) {
        // Chunks may neither overlap nor leave gaps. With 262144 bytes committed and a total of
        // 300000, "bytes 262144-299999/300000" passes, while a start at 0 or an end at 300000 is
        // refused.
        drain();
        set_drive_error(res, 400, "Content-Range does not start at the committed offset.");
    } else {
        // Both ends are inclusive. For 262144-299999 of 300000 the count is 37856, and since
        // 299999 + 1 equals the total it is the final chunk, so the size rule doesn't apply.
        const std::uint64_t count = last - first + 1;
        const bool final_chunk = last + 1 == total;
        std::uint64_t declared = 0;
        // An unusable length is set to a value that differs from count for certain, so the
        // comparison below refuses it.
        if (!parse_number(req.get_header_value("Content-Length"), declared)) declared = count + 1;
        if (declared != count || (!final_chunk && count % GRANULARITY != 0)) {
            drain();
            set_drive_error(res, 400, "Chunks must be whole multiples of 256 KiB and match Content-Range.");
        } else {
            // The chunk is hashed on a copy of the running hash. The session's own hash is
            // replaced only on commit, so a broken chunk needs no undoing there.
            HashContext pending;
            pending.copy_from(session->hash);
            // What is kept of the chunk: all of it, unless a fault breaks it off.
            const std::uint64_t keep = kind == Kind::close_after_part ? std::min(fault->bytes, count) : count;
            std::uint64_t received = 0;
            bool too_long = false;
            bool read_ok;
            {
                platform::File out = platform::File::open_append(session->part);
                // From here the body belongs to the reader below; a later drain must not try to
                // read it a second time.
                drained = true;
                read_ok = !has_body(req) || reader([&](const char* data, std::size_t size) {
                    record.body_bytes += size;
                    // A buffer that would run past the announced range is rejected whole, before
                    // any of it is written. Returning false stops the reader.
                    if (received + size > count) {
                        too_long = true;
                        return false;
                    }
                    // With keep at 1000 and 900 bytes received, a buffer of 500 is cut to 100; the
                    // rest is neither written nor hashed.
                    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(size, keep - received));
                    out.write_all(data, take);
                    pending.update(data, take);
                    received += take;
                    // Stops reading once the wanted part is stored. For an undisturbed chunk it
                    // goes on to the end of the body, so that surplus bytes are noticed.
                    return keep == count || received < keep;
                });
                // The file is closed before it may be truncated or renamed below.
                out.close();
            }
            // The fault that keeps only part of a chunk. With first at 0 and keep at 1000 the
            // session now stands at 1000, and the client, which got no answer, has to ask for the
            // offset before it can go on. If the client stopped before keep bytes arrived, this is
            // skipped and the chunk is discarded.
            if (keep < count && received == keep) {
                std::lock_guard lock(mutex_);
                session->hash.copy_from(pending);
                session->info.committed = first + keep;
                ++session->info.chunks_committed;
                record.committed = true;
                record.committed_bytes = keep;
                close_connection(req);
                record.status = 0;
                requests_.push_back(std::move(record));
                return;
            }
            if (!read_ok || too_long || received != count) {
                // Only whole chunks count; a broken one leaves the committed bytes as they were.
                fs::resize_file(session->part, info.committed);
                // The transfer itself failed, so there is nobody to answer, and the request is
                // logged with status 0. A body of the wrong length gets the 400 below instead.
                if (!read_ok && !too_long) {
                    record.status = 0;
                    finish_record(std::move(record));
                    return;
                }
                set_drive_error(res, 400, "The body does not match Content-Range.");
            } else {
                // Hash, offset and counters change under one lock, so inspection calls see the
                // chunk either fully committed or not at all.
                std::lock_guard lock(mutex_);
                session->hash.copy_from(pending);
                session->info.committed = last + 1;
                ++session->info.chunks_committed;
                record.committed = true;
                record.committed_bytes = count;
                if (final_chunk) {
                    session->info.complete = true;
                    session->info.file_id = new_drive_id_locked();
                    DriveFile file;
                    file.id = session->info.file_id;
                    file.name = session->info.path;
                    file.size = session->info.total;
                    file.sha256 = session->hash.hex_digest();
                    file.content = state_dir_ / "drive" / "files" / file.id;
                    // The part file becomes the Drive file without copying its bytes. After this
                    // the session has no part file, which is why finished sessions are answered
                    // before any file access.
                    fs::rename(session->part, file.content);
                    auto attempt = attempts_.find(session->info.attempt_id);
                    // The attempt's folder may have been dropped by now, for example because the
                    // recording was replaced. The upload still completes and gets its id, but no
                    // file is listed on Drive.
                    if (attempt != attempts_.end() && folders_.count(attempt->second.folder_id)) {
                        file.folder_id = attempt->second.folder_id;
                        place_file_locked(std::move(file));
                    }
                    // Picks up the file id assigned above, which answer_complete reads from info.
                    info = session->info;
                    answer_complete();
                } else {
                    // A negative limit means no planned expiry. With a limit of 2 the second chunk
                    // is still committed and answered 308, and the request after it gets the 404.
                    // The final chunk completes the session and never reaches this check.
                    if (session->expire_after >= 0 && session->info.chunks_committed >= session->expire_after)
                        session->info.expired = true;
                    set_308(res, committed_range(session->info.committed));
                }
            }
        }
    }

    // Faults that act after the work is done. They apply to whatever answer was prepared above,
    // including an error.
    switch (kind) {
    case Kind::close_after_commit:
    case Kind::close_after_part:  // one that asked to keep the whole chunk
        // The bytes are committed but the client never hears of it, so it has to find out through
        // a status query.
        close_connection(req);
        record.status = 0;
        finish_record(std::move(record));
        return;
    case Kind::range_header:
        // set_308 only adds to the response, so the body and any earlier Range header are removed
        // first; otherwise two Range headers could be sent.
        res.body.clear();
        res.headers.clear();
        set_308(res, fault->range);
        break;
    case Kind::range_beyond_file:
        res.body.clear();
        res.headers.clear();
        // The last valid byte is total - 1, so this range claims one byte too many: for a total of
        // 1000 it says 0-1000, which is 1001 bytes.
        set_308(res, "bytes=0-" + std::to_string(info.total));
        break;
    case Kind::rewrite:
        apply_rewrite(*fault, res, "application/json; charset=UTF-8");
        break;
    default:
        break;
    }
    finish();
}

// ---------------------------------------------------------------- Impl: Drive state

std::string FakeService::Impl::new_drive_id_locked() {
    // Draws again if the id is taken by a folder or a file, as both share one id space. The caller
    // must hold mutex_, as for the other methods ending in _locked.
    for (;;) {
        // The shape of Drive ids: letters, digits, "_" and "-", 33 characters.
        std::string id = "1" + random_token(32);
        if (!folders_.count(id) && !files_.count(id)) return id;
    }
}

// Creates an empty folder and returns a reference to the stored one, not to the local object. Its
// id is also appended to folder_order_, which is what lets drive_folders list folders in order of
// creation.
DriveFolder& FakeService::Impl::new_folder_locked(const std::string& site_id, const std::string& unit_id) {
    DriveFolder folder;
    folder.id = new_drive_id_locked();
    folder.site_id = site_id;
    folder.unit_id = unit_id;
    folder_order_.push_back(folder.id);
    return folders_[folder.id] = std::move(folder);
}

std::string FakeService::Impl::session_url(const std::string& upload_id) const {
    // The id needs no URL encoding, because random_token uses only letters, digits, "_" and "-".
    // The two parameters are the ones drive_put insists on.
    return "https://" + drive_host_ + "/upload/drive/v3/files?uploadType=resumable&upload_id=" + upload_id;
}

// Sets up a session for one file of an attempt, with nothing committed. The expiry plan is looked
// up by unit and path and copied in, so changing the plan later doesn't affect this session.
SessionState& FakeService::Impl::new_session_locked(const AttemptRecord& attempt, const std::string& path,
                                                    std::uint64_t total) {
    auto state = std::make_unique<SessionState>();
    std::string upload_id;
    do {
        // Six fixed characters and 58 random ones make an id of 64. It also serves as the name of
        // the part file, so it must be unique.
        upload_id = "AEnB2U" + random_token(58);
    } while (sessions_.count(upload_id));
    state->info.upload_id = upload_id;
    state->info.url = session_url(upload_id);
    state->info.site_id = attempt.site_id;
    state->info.unit_id = attempt.unit_id;
    state->info.attempt_id = attempt.attempt_id;
    state->info.path = path;
    state->info.total = total;
    state->part = state_dir_ / "drive" / "sessions" / upload_id;
    auto plan = file_expiry_.find({attempt.unit_id, path});
    if (plan != file_expiry_.end()) {
        state->expire_after = plan->second;
        // A plan of 0 means the session is expired from the start, so its very first request gets
        // the 404. Larger values are checked in drive_put after each chunk.
        state->info.expired = plan->second == 0;
    }
    // The empty part file is created at once, so truncating it works even if no chunk has arrived
    // yet.
    platform::File::create_exclusive_private(state->part).close();
    session_order_.push_back(upload_id);
    return *(sessions_[upload_id] = std::move(state));
}

// Puts a file into its folder and the id index. The folder must exist, otherwise at() throws. A
// file of the same name is replaced, so names stay unique within a folder.
void FakeService::Impl::place_file_locked(DriveFile file) {
    DriveFolder& folder = folders_.at(file.folder_id);
    auto same = std::find_if(folder.files.begin(), folder.files.end(),
                             [&](const DriveFile& f) { return f.name == file.name; });
    if (same != folder.files.end()) {
        std::error_code ec;
        // Failure to delete the old bytes is ignored. The index entry is erased before the list
        // entry, because same points into the list and is invalid afterwards.
        if (!same->content.empty()) fs::remove(same->content, ec);
        files_.erase(same->id);
        folder.files.erase(same);
    }
    // Copied into the index first, then moved into the folder: the two copies are independent, and
    // both must be removed together.
    files_[file.id] = file;
    folder.files.push_back(std::move(file));
    // Keeps the listing in name order, whatever order the uploads finished in.
    std::sort(folder.files.begin(), folder.files.end(),
              [](const DriveFile& a, const DriveFile& b) { return a.name < b.name; });
}

// Removes a folder with its files, their index entries and their bytes. An unknown id does
// nothing. The id stays in folder_order_, and a row that names the folder is left to the caller.
void FakeService::Impl::drop_folder_locked(const std::string& folder_id) {
    auto folder = folders_.find(folder_id);
    if (folder == folders_.end()) return;
    for (const DriveFile& file : folder->second.files) {
        files_.erase(file.id);
        std::error_code ec;
        if (!file.content.empty()) fs::remove(file.content, ec);
    }
    folders_.erase(folder);
}

DriveRecordingRow FakeService::Impl::row_from_folder_locked(const std::string& site_id, const std::string& unit_id,
                                                            const std::string& folder_id,
                                                            const std::string& files_sha256) {
    DriveRecordingRow row;
    row.site_id = site_id;
    row.unit_id = unit_id;
    row.folder_id = folder_id;
    row.files_sha256 = files_sha256;
    // The files are copied into the row, so the row is a snapshot: later changes to the folder
    // don't show in it.
    for (const DriveFile& file : folders_.at(folder_id).files) row.files[file.name] = file;
    return row;
}

// The unit id is sent as the name too. The site and the files' locations on disk are left out of
// the JSON.
Json DriveRecordingRow::to_json() const {
    Json row = Json::object();
    row["unitId"] = unit_id;
    row["name"] = unit_id;
    row["folderId"] = folder_id;
    row["filesSha256"] = files_sha256;
    Json entries = Json::object();
    for (const auto& [path, file] : files) {
        Json entry = Json::object();
        entry["id"] = file.id;
        entry["size"] = file.size;
        entry["sha256"] = file.sha256;
        entries[path] = std::move(entry);
    }
    row["files"] = std::move(entries);
    return row;
}

// ---------------------------------------------------------------- inspection and shortcuts

std::vector<UploadSession> FakeService::upload_sessions() const {
    std::lock_guard lock(impl_->mutex_);
    std::vector<UploadSession> out;
    // Sessions come in the order they were created, expired and finished ones included. The caller
    // gets copies that don't change afterwards.
    for (const std::string& id : impl_->session_order_) out.push_back(impl_->sessions_.at(id)->info);
    return out;
}

std::vector<UploadSession> FakeService::upload_sessions(std::string_view unit_id) const {
    std::vector<UploadSession> out;
    // Filters the copy made by the overload above, which takes the lock itself, so this method
    // must not hold it.
    for (auto& s : upload_sessions())
        if (s.unit_id == unit_id) out.push_back(std::move(s));
    return out;
}

std::vector<DriveFolder> FakeService::drive_folders() const {
    std::lock_guard lock(impl_->mutex_);
    std::vector<DriveFolder> out;
    for (const std::string& id : impl_->folder_order_) {
        auto it = impl_->folders_.find(id);
        // folder_order_ still contains the ids of dropped folders, so those that are no longer
        // found are skipped.
        if (it != impl_->folders_.end()) out.push_back(it->second);
    }
    return out;
}

// Returns a copy of the row for this site and unit, or nothing if the unit has no recording on
// Drive.
std::optional<DriveRecordingRow> FakeService::drive_recording(std::string_view site_id,
                                                              std::string_view unit_id) const {
    std::lock_guard lock(impl_->mutex_);
    auto it = impl_->rows_.find({std::string(site_id), std::string(unit_id)});
    if (it == impl_->rows_.end()) return std::nullopt;
    return it->second;
}

std::vector<DriveRecordingRow> FakeService::drive_recordings() const {
    std::lock_guard lock(impl_->mutex_);
    std::vector<DriveRecordingRow> out;
    for (const auto& [key, row] : impl_->rows_) out.push_back(row);
    return out;
}

// Only the path is looked up under the lock; the file is read after it is released, so a large
// file doesn't block the servers. Unknown ids and files registered without bytes both throw
// std::out_of_range.
std::string FakeService::drive_file_content(std::string_view file_id) const {
    fs::path content;
    {
        std::lock_guard lock(impl_->mutex_);
        auto it = impl_->files_.find(std::string(file_id));
        if (it == impl_->files_.end()) throw std::out_of_range("unknown Drive file");
        content = it->second.content;
    }
    if (content.empty()) throw std::out_of_range("this Drive file was marked without bytes");
    platform::File file = platform::File::open_read(content);
    std::string out(static_cast<std::size_t>(file.size()), '\0');
    // Shortens the result to what was actually read, in case that is less than the size taken
    // before.
    out.resize(file.read_full(out.data(), out.size()));
    return out;
}

// Replaces whatever the unit has on Drive by a new folder, and records the row. With contents null
// only sizes and hashes are registered; otherwise it must hold the bytes of every path in files,
// or at() throws.
DriveRecordingRow FakeService::Impl::replace_recording(const std::string& site_id, const std::string& unit_id,
                                                       const std::map<std::string, FileEntry>& files,
                                                       const std::map<std::string, std::string>* contents) {
    FileManifest manifest;
    for (const auto& [path, entry] : files) manifest[path] = FileRecord{entry.first, entry.second};
    // The digest needs nothing but the arguments, so it is computed before the lock is taken.
    const std::string digest = unit_files_sha256(unit_id, manifest);
    std::lock_guard lock(mutex_);
    // A fresh upload replaces the folder and its ids.
    if (auto old = rows_.find({site_id, unit_id}); old != rows_.end()) drop_folder_locked(old->second.folder_id);
    const std::string folder_id = new_folder_locked(site_id, unit_id).id;
    for (const auto& [path, entry] : files) {
        DriveFile file;
        file.id = new_drive_id_locked();
        file.folder_id = folder_id;
        file.name = path;
        file.size = entry.first;
        file.sha256 = entry.second;
        if (contents) {
            file.content = state_dir_ / "drive" / "files" / file.id;
            platform::File out = platform::File::create_exclusive_private(file.content);
            out.write_all(contents->at(path));
            out.close();
        }
        place_file_locked(std::move(file));
    }
    DriveRecordingRow row = row_from_folder_locked(site_id, unit_id, folder_id, digest);
    // The row is stored only after all files are in place, since it is a snapshot of the folder.
    rows_[{site_id, unit_id}] = row;
    return row;
}

DriveRecordingRow FakeService::put_on_drive(std::string_view site_id, std::string_view unit_id,
                                            const std::map<std::string, std::string>& contents) {
    std::map<std::string, Impl::FileEntry> files;
    // Sizes and hashes are derived from the given bytes, so they can't disagree with what
    // drive_file_content returns later.
    for (const auto& [path, bytes] : contents) files[path] = {bytes.size(), crypto::sha256_hex(bytes)};
    return impl_->replace_recording(std::string(site_id), std::string(unit_id), files, &contents);
}

// Registers files by size and hash alone. Nothing is written to disk, and drive_file_content
// throws for them.
DriveRecordingRow FakeService::mark_on_drive(std::string_view site_id, std::string_view unit_id,
                                             const std::map<std::string, std::pair<std::uint64_t, std::string>>& files) {
    return impl_->replace_recording(std::string(site_id), std::string(unit_id), files, nullptr);
}

void FakeService::remove_from_drive(std::string_view site_id, std::string_view unit_id) {
    std::lock_guard lock(impl_->mutex_);
    auto it = impl_->rows_.find({std::string(site_id), std::string(unit_id)});
    if (it == impl_->rows_.end()) return;
    // The folder goes first, because its id is read from the row that is erased next. A unit
    // without a row is ignored.
    impl_->drop_folder_locked(it->second.folder_id);
    impl_->rows_.erase(it);
}

}  // namespace kestrova::test
