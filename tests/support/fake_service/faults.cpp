// Faults: what they do, and how tests queue them for an endpoint, a file's sessions or
// one session.

#include <algorithm>
#include <stdexcept>

#include "fake_service_impl.h"

namespace kestrova::test {

// ---------------------------------------------------------------- endpoints and faults

std::string_view to_string(Endpoint endpoint) {
    switch (endpoint) {
    case Endpoint::auth_start: return "auth_start";
    case Endpoint::auth_token: return "auth_token";
    case Endpoint::auth_session_get: return "auth_session_get";
    case Endpoint::auth_session_delete: return "auth_session_delete";
    case Endpoint::login_page: return "login_page";
    case Endpoint::drive_recordings: return "drive_recordings";
    case Endpoint::drive_uploads: return "drive_uploads";
    case Endpoint::drive_upload_verify: return "drive_upload_verify";
    case Endpoint::approval_create: return "approval_create";
    case Endpoint::approval_get: return "approval_get";
    case Endpoint::approval_complete: return "approval_complete";
    case Endpoint::drive_chunk: return "drive_chunk";
    case Endpoint::drive_query: return "drive_query";
    case Endpoint::other: return "other";
    }
    // Reached only for a value that no case names, such as an integer cast to Endpoint; a function
    // that ended without a return there would be undefined behaviour.
    return "other";
}

// Still takes a place in the queue: with pass() and then status_only(503) injected, the first
// request reaches its handler and the second gets the 503.
Fault Fault::pass() { return Fault{}; }

Fault Fault::status_only(int status, std::string_view code) {
    Fault f;
    f.kind = Kind::reply;
    f.status = status;
    // Without a code the body stays empty, and apply_reply then sets no content at all, so
    // status_only(503) is a bare status line and headers.
    if (!code.empty()) {
        Json body = Json::object();
        body["code"] = std::string(code);
        f.body = body.dump();
    }
    return f;
}

Fault Fault::json(int status, const Json& body) {
    Fault f;
    f.kind = Kind::reply;
    f.status = status;
    f.body = body.dump();
    return f;
}

Fault Fault::raw(int status, std::string body, std::string content_type) {
    Fault f;
    f.kind = Kind::reply;
    f.status = status;
    f.body = std::move(body);
    f.content_type = std::move(content_type);
    return f;
}

Fault Fault::html_502() {
    return raw(502,
               "<!DOCTYPE html>\n<html><head><title>502 Bad Gateway</title></head>\n"
               "<body><h1>Bad Gateway</h1><p>The upstream server did not answer.</p></body></html>\n",
               "text/html; charset=utf-8");
}

Fault Fault::unauthorized() { return status_only(401, "unauthorized"); }

Fault Fault::redirect(int status, std::string location) {
    // No code is given, so the answer has an empty body and the Location header is what the client
    // has to go by.
    Fault f = status_only(status);
    f.headers.emplace_back("Location", std::move(location));
    return f;
}

Fault Fault::wait(std::chrono::milliseconds delay) {
    Fault f;
    f.kind = Kind::delay;
    f.delay = delay;
    return f;
}

Fault Fault::close() {
    Fault f;
    f.kind = Kind::close_connection;
    return f;
}

Fault Fault::rewrite(std::function<void(Json& answer, int& status)> change) {
    Fault f;
    // The handler runs before the change is applied, so whatever it stored stays stored; only the
    // answer the client sees differs.
    f.kind = Kind::rewrite;
    f.rewrite_answer = std::move(change);
    return f;
}

Fault Fault::close_after_commit() {
    Fault f;
    // serve has no branch for this kind, and inject refuses it for any endpoint other than the two
    // Drive ones.
    f.kind = Kind::close_after_commit;
    return f;
}

Fault Fault::close_after_part(std::uint64_t bytes) {
    Fault f;
    f.kind = Kind::close_after_part;
    f.bytes = bytes;
    return f;
}

Fault Fault::forget_bytes() {
    Fault f;
    f.kind = Kind::forget_bytes;
    return f;
}

Fault Fault::range_value(std::optional<std::string> range) {
    Fault f;
    f.kind = Kind::range_header;
    f.range = std::move(range);
    return f;
}

Fault Fault::range_beyond() {
    Fault f;
    f.kind = Kind::range_beyond_file;
    return f;
}

Fault Fault::expire_session() {
    Fault f;
    f.kind = Kind::expire;
    return f;
}

void apply_reply(const Fault& fault, httplib::Response& res) {
    res.status = fault.status;
    // An empty body means "leave the content alone", so the content type is not sent either in
    // that case.
    if (!fault.body.empty()) res.set_content(fault.body, fault.content_type);
    for (const auto& [name, value] : fault.headers) res.set_header(name, value);
}

// Each queued fault serves one request. Finding and removing it happen under one lock, so two
// requests arriving together cannot take the same one. A drained queue stays in the map, hence the
// check for an empty deque besides the missing key.
std::optional<Fault> FakeService::Impl::take_fault(Endpoint endpoint) {
    std::lock_guard lock(mutex_);
    auto it = endpoint_faults_.find(endpoint);
    if (it == endpoint_faults_.end() || it->second.empty()) return std::nullopt;
    Fault fault = std::move(it->second.front());
    it->second.pop_front();
    return fault;
}

namespace {

// True when the Accept header lists application/json itself ("*/*" is not enough: it is what
// a client sends that did not ask).
bool accepts_json(const httplib::Request& req) {
    // Splits the header at commas and compares each media range without its parameters.
    // "text/html, application/json;q=0.9" gives "text/html", then " application/json;q=0.9", which
    // is cut at the semicolon and trimmed to a match. A missing header reads as an empty string,
    // gives one empty range and so returns false.
    const std::string accept = req.get_header_value("Accept");
    std::size_t start = 0;
    while (start <= accept.size()) {
        // With no comma left, find returns npos and min turns it into the header's length; start
        // then becomes length + 1, which ends the loop after the last range.
        const std::size_t comma = std::min(accept.find(',', start), accept.size());
        std::string range = accept.substr(start, comma - start);
        range = range.substr(0, range.find(';'));
        // For a blank range both searches return npos: the first erase empties the string, and
        // npos + 1 wraps to 0 in the second, which is valid on an empty string.
        range.erase(0, range.find_first_not_of(" \t"));
        range.erase(range.find_last_not_of(" \t") + 1);
        if (lower(range) == "application/json") return true;
        start = comma + 1;
    }
    return false;
}

}  // namespace

void FakeService::Impl::serve(Endpoint endpoint, const httplib::Request& req, httplib::Response& res,
                              const std::function<void(const httplib::Request&, httplib::Response&)>& handler) {
    // Every way out below passes the record to finish_record, so refused, faulted and failed
    // requests are logged too. A new early return must do the same.
    RecordedRequest record = begin_record(req, endpoint, false);
    // The API answers JSON only, to clients that ask for it; the sign-in page is for browsers.
    if (endpoint != Endpoint::login_page && !accepts_json(req)) {
        // Refused before take_fault, so a request with the wrong Accept header does not use up a
        // fault meant for a later one.
        set_error(res, 406, "not_acceptable");
        record.status = res.status;
        finish_record(std::move(record));
        return;
    }
    std::optional<Fault> fault = take_fault(endpoint);
    // A pass fault is consumed but not noted, which makes its request look like an ordinary one in
    // the log.
    if (fault && fault->kind != Fault::Kind::none) record.fault = fault->kind;
    // A delay does not end the request: none of the later branches match it, so the handler runs
    // and answers as usual once the wait is over.
    if (fault && fault->kind == Fault::Kind::delay) interruptible_wait(fault->delay);
    if (fault && fault->kind == Fault::Kind::close_connection) {
        close_connection(req);
        // Status 0 stands for a request that got no answer.
        record.status = 0;
        finish_record(std::move(record));
        return;
    }
    if (fault && fault->kind == Fault::Kind::reply) {
        // The handler is skipped, so a canned reply leaves the service's state as it was, unlike a
        // rewrite.
        apply_reply(*fault, res);
        record.status = res.status;
        finish_record(std::move(record));
        return;
    }
    try {
        // A handler that throws still yields a logged answer, a 500; its lock objects have
        // released mutex_ by the time the catch block runs.
        handler(req, res);
    } catch (const std::exception& e) {
        set_error(res, 500, "internal_error");
    }
    // Comes after the catch block, so the change also sees refusals and the 500, not just
    // successful answers.
    if (fault && fault->kind == Fault::Kind::rewrite) apply_rewrite(*fault, res, "application/json");
    record.status = res.status;
    finish_record(std::move(record));
}

namespace {

bool drive_only(Fault::Kind kind) {
    // A new kind that only the Drive endpoint acts on must be listed here. Otherwise inject would
    // accept it for a service endpoint, where serve would log it and then run the handler as if
    // nothing had been queued.
    switch (kind) {
    case Fault::Kind::close_after_commit:
    case Fault::Kind::close_after_part:
    case Fault::Kind::forget_bytes:
    case Fault::Kind::range_header:
    case Fault::Kind::range_beyond_file:
    case Fault::Kind::expire: return true;
    default: return false;
    }
}

void check_drive_kind(Endpoint kind) {
    if (kind != Endpoint::drive_chunk && kind != Endpoint::drive_query)
        throw std::invalid_argument("session faults need Endpoint::drive_chunk or Endpoint::drive_query");
}

}  // namespace

void FakeService::inject(Endpoint endpoint, std::vector<Fault> sequence) {
    // All checks come before the first push, so a rejected sequence leaves the queue unchanged.
    // Accepted faults go behind those already waiting.
    if (endpoint == Endpoint::other) throw std::invalid_argument("faults need a named endpoint");
    bool drive = endpoint == Endpoint::drive_chunk || endpoint == Endpoint::drive_query;
    for (const Fault& f : sequence)
        if (!drive && drive_only(f.kind)) throw std::invalid_argument("this fault applies to Drive requests only");
    std::lock_guard lock(impl_->mutex_);
    auto& queue = impl_->endpoint_faults_[endpoint];
    for (Fault& f : sequence) queue.push_back(std::move(f));
}

void FakeService::inject_upload(std::string_view unit_id, std::string_view path, Endpoint kind,
                                std::vector<Fault> sequence) {
    check_drive_kind(kind);
    std::lock_guard lock(impl_->mutex_);
    // The key need not belong to an existing session, so faults can be queued before the upload is
    // prepared.
    auto& queue = impl_->file_faults_[{std::string(unit_id), std::string(path)}].of(kind);
    for (Fault& f : sequence) queue.push_back(std::move(f));
}

void FakeService::inject_session(std::string_view upload_id, Endpoint kind, std::vector<Fault> sequence) {
    check_drive_kind(kind);
    std::lock_guard lock(impl_->mutex_);
    auto it = impl_->sessions_.find(std::string(upload_id));
    // Unlike inject_upload, needs a session that already exists, since the queue lives inside its
    // state.
    if (it == impl_->sessions_.end()) throw std::invalid_argument("unknown upload session");
    auto& queue = it->second->faults.of(kind);
    for (Fault& f : sequence) queue.push_back(std::move(f));
}

void FakeService::expire_after_chunks(std::string_view unit_id, std::string_view path, int chunks) {
    if (chunks < 0) throw std::invalid_argument("chunks must not be negative");
    std::lock_guard lock(impl_->mutex_);
    // Kept by unit and path as well, because the loop below reaches only the sessions that exist
    // now.
    impl_->file_expiry_[{std::string(unit_id), std::string(path)}] = chunks;
    for (auto& [id, state] : impl_->sessions_) {
        if (state->info.unit_id != unit_id || state->info.path != path) continue;
        state->expire_after = chunks;
        // Applies the limit to progress already made. With chunks = 2, an open session that has
        // committed 2 chunks expires at once, while one with 1 stays open; with chunks = 0 every
        // open session of the file expires here. A complete one is left alone.
        if (state->info.chunks_committed >= chunks && !state->info.complete) state->info.expired = true;
    }
}

void FakeService::expire_session(std::string_view upload_id) {
    std::lock_guard lock(impl_->mutex_);
    auto it = impl_->sessions_.find(std::string(upload_id));
    if (it == impl_->sessions_.end()) throw std::invalid_argument("unknown upload session");
    // Takes effect whatever the progress; drive_uploads then passes over the session and opens a
    // new one for a file that is still missing.
    it->second->info.expired = true;
}

void FakeService::clear_faults() {
    std::lock_guard lock(impl_->mutex_);
    impl_->endpoint_faults_.clear();
    impl_->file_faults_.clear();
    impl_->file_expiry_.clear();
    // Resets what is still pending only: a session whose expired flag is already set stays
    // expired.
    for (auto& [id, state] : impl_->sessions_) {
        state->faults = FaultQueues{};
        state->expire_after = -1;
    }
}

}  // namespace kestrova::test
