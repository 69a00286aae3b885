/*
 * Keeps one JSON journal per recording, in a folder per site, so that an interrupted upload can
 * continue with exactly the files it began with. UploadJournal either takes over the file on disk,
 * if its list equals the given manifest, or writes a new one; its setters then change only the
 * JSON in memory until save() is called. Reading and saving share validate_state, which ties a
 * journal to its site, its unit and the digest of its file list. The free functions work on the
 * same files: they list units by their completed flag, or finish a journal whose end was not
 * recorded.
 */
#include "service/upload_state.h"

#include <system_error>

#include "platform/files.h"
#include "platform/folders.h"
#include "platform/private_files.h"
#include "platform/system.h"

namespace kestrova {

namespace {

// The single exit for a journal of the wrong form. Being noreturn, it lets the checks below use a
// pointer or iterator right after testing it.
[[noreturn]] void unreadable() { throw ImportFailure(UploadJournalFailure::read); }

// Null stands for both an absent member and one of another type. The pointer leads into `object`
// and is good only while that member stays unchanged.
const std::string* string_member(const Json& object, const char* key) {
    auto found = object.find(key);
    return found != object.end() && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

// Absent, null, or a non-empty string.
bool optional_id(const Json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) return true;
    return found->is_string() && !found->get_ref<const std::string&>().empty();
}

bool positive_integer(const Json& value) {
    if (!value.is_number_integer()) return false;  // booleans and floats are no integers here
    // The two number kinds are read apart because a large unsigned value would turn negative as
    // int64: 9223372036854775808 is positive here but would read as the lowest int64.
    return value.is_number_unsigned() ? value.get<std::uint64_t>() > 0 : value.get<std::int64_t>() > 0;
}

// A size of zero is refused, so a manifest with an empty file cannot be journaled. The session may
// be absent, null or a string, since it exists only while a file is under way.
void check_entry(const Json& entry) {
    if (!entry.is_object()) unreadable();
    auto size = entry.find("size");
    if (size == entry.end() || !positive_integer(*size)) unreadable();
    auto sha = string_member(entry, "sha256");
    if (!sha || !full_match(HASH(), *sha)) unreadable();
    auto uploaded = entry.find("uploaded");
    if (uploaded == entry.end() || !uploaded->is_boolean()) unreadable();
    auto session = entry.find("session");
    if (session != entry.end() && !session->is_null() && !session->is_string()) unreadable();
}

std::set<std::string> journal_ids(const SiteProfile& profile, const std::optional<fs::path>& state_dir,
                                  bool completed) {
    std::set<std::string> ids;
    // Stands outside the try below: a bad site id or a linked folder throws `place` to the caller
    // instead of looking like a site without journals.
    const fs::path directory = state_directory(profile, state_dir);
    std::error_code ec;
    // Before the first save the site's folder may not exist, which simply means no journals.
    if (!fs::exists(fs::symlink_status(directory, ec))) return ids;
    for (const auto& entry : fs::directory_iterator(directory)) {
        const std::string name = platform::utf8_of(entry.path().filename());
        if (!name.ends_with(".json")) continue;
        // Takes off the five characters of ".json"; what remains must be a unit id, so other files
        // in the folder are passed over without being opened.
        const std::string unit_id = name.substr(0, name.size() - 5);
        if (!full_match(UNIT_ID(), unit_id)) continue;
        // One damaged journal must not hide the others, so its failure is dropped and the loop
        // goes on. A unit missing from both the pending and the completed set may therefore still
        // have a file here.
        try {
            Json value = read_state(entry.path(), profile, unit_id);
            if (value["completed"].get<bool>() == completed) ids.insert(unit_id);
        } catch (const ImportFailure&) {
        } catch (const std::system_error&) {
        } catch (const Json::exception&) {
        }
    }
    return ids;
}

}  // namespace

std::string sentence(UploadJournalFailure code, const FailureDetails&) {
    switch (code) {
        case UploadJournalFailure::place:
            return "アップロードの履歴を保存できません。管理者にこのPCの保存先を確認してもらってください。";
        case UploadJournalFailure::open: return "アップロードの履歴を開けません。管理者に確認してください。";
        case UploadJournalFailure::read: return "アップロードの履歴を読み込めません。管理者に確認してください。";
        case UploadJournalFailure::digest:
            return "以前アップロードしたファイル一覧を確認できません。管理者に確認してください。";
        case UploadJournalFailure::changed:
            return "録画の内容が前回のアップロード時から変わっています。管理者に確認してください。";
        case UploadJournalFailure::save:
            return "アップロードの履歴を保存できません。PCの録画は残っています。管理者にこのPCの空き容量と保存先を確認してもらってください。";
    }
    return sentence(CommonFailure::unexpected);
}

fs::path state_directory(const SiteProfile& profile, const std::optional<fs::path>& base) {
    // The site id names a folder: "../x" or an absolute path would place journals elsewhere.
    if (!full_match(SITE_ID(), profile.site_id)) throw ImportFailure(UploadJournalFailure::place);
    const fs::path root = base ? *base : platform::settings_directory() / "uploads";
    const fs::path directory = root / platform::path_from_utf8(profile.site_id);
    if (platform::has_unsafe_link(directory)) throw ImportFailure(UploadJournalFailure::place);
    return directory;
}

// Checks run from the outside in, so each step can rely on the types proven before it. Without
// `unit_id` any well-formed unit is accepted; with it, a journal copied under another unit's file
// name is refused. Between 1 and 1000 files are allowed.
Json validate_state(const Json& value, const SiteProfile& profile, const std::optional<std::string>& unit_id) {
    if (!value.is_object()) unreadable();
    auto schema = string_member(value, "schema");
    if (!schema || *schema != upload_state::SCHEMA) unreadable();
    auto site = string_member(value, "site_id");
    if (!site || *site != profile.site_id) unreadable();
    auto unit = string_member(value, "unit_id");
    if (!unit || !full_match(UNIT_ID(), *unit) || (unit_id && *unit != *unit_id)) unreadable();
    auto completed = value.find("completed");
    if (completed == value.end() || !completed->is_boolean()) unreadable();
    auto digest = string_member(value, "files_sha256");
    if (!digest || !full_match(HASH(), *digest)) unreadable();
    auto files = value.find("files");
    if (files == value.end() || !files->is_object() || files->empty() || files->size() > 1000) unreadable();
    if (!optional_id(value, "attempt_id") || !optional_id(value, "folder_id")) unreadable();
    for (const auto& [name, entry] : files->items()) check_entry(entry);
    // Last, once every entry has the right form: the stored digest must be that of the entries.
    if (unit_files_sha256(*unit, *files) != *digest) throw ImportFailure(UploadJournalFailure::digest);
    return value;
}

Json read_state(const fs::path& path, const SiteProfile& profile, const std::optional<std::string>& unit_id) {
    auto text = platform::read_small_file(path, upload_state::JOURNAL_LIMIT);
    // No text gives `open`, whereas text that is no JSON or has the wrong members gives `read`.
    if (!text) throw ImportFailure(UploadJournalFailure::open);
    Json value;
    try {
        value = json_text::parse(*text);
    } catch (const Json::exception&) {
        unreadable();
    }
    return validate_state(value, profile, unit_id);
}

// Looser than read_state on purpose of its result: schema, site and digest are not looked at, and
// bad JSON gives false instead of a failure.
bool journal_completed(const fs::path& file) {
    auto text = platform::read_small_file(file, upload_state::JOURNAL_LIMIT);
    if (!text) return false;
    Json value;
    try {
        value = json_text::parse(*text);
    } catch (const Json::exception&) {
        return false;
    }
    if (!value.is_object()) return false;
    auto completed = value.find("completed");
    return completed != value.end() && completed->is_boolean() && completed->get<bool>();
}

bool complete_verified_journal(const SiteProfile& profile, const std::string& unit_id, const std::string& files_sha256,
                               const std::optional<fs::path>& base) {
    // A malformed unit id is answered with false here, before it can become part of a path; the
    // constructor would throw for it.
    if (!full_match(UNIT_ID(), unit_id)) return false;
    const fs::path path = state_directory(profile, base) / (unit_id + ".json");
    std::error_code ec;
    // A finished journal returns here without full validation. Past this point the file exists and
    // is not marked finished, so an invalid one makes read_state throw.
    if (!fs::exists(fs::symlink_status(path, ec)) || journal_completed(path)) return false;
    const Json value = read_state(path, profile, unit_id);
    if (value["files_sha256"].get_ref<const std::string&>() != files_sha256) return false;
    // The manifest is rebuilt from the journal's own entries, so the constructor finds the same
    // list and takes the file over instead of failing with `changed`.
    FileManifest manifest;
    for (const auto& [name, entry] : value["files"].items())
        manifest[name] = FileRecord{entry["size"].get<std::uint64_t>(), entry["sha256"].get<std::string>()};
    UploadJournal journal(profile, unit_id, manifest, base);
    // Only the overall flag changes; the sessions and `uploaded` flags of the single files stay as
    // they were.
    journal.set_completed(true);
    journal.save();
    return true;
}

std::set<std::string> pending_unit_ids(const SiteProfile& profile, const std::optional<fs::path>& state_dir) {
    return journal_ids(profile, state_dir, false);
}

std::set<std::string> completed_unit_ids(const SiteProfile& profile, const std::optional<fs::path>& state_dir) {
    return journal_ids(profile, state_dir, true);
}

UploadJournal::UploadJournal(const SiteProfile& profile, const std::string& unit_id, const FileManifest& manifest,
                             const std::optional<fs::path>& base)
    : profile_(profile) {
    // The unit id names a file; never let it name one outside the journal directory.
    if (!full_match(UNIT_ID(), unit_id)) unreadable();
    path_ = state_directory(profile, base) / (unit_id + ".json");

    std::error_code ec;
    // symlink_status does not follow links, so even a link to nothing counts as an existing
    // journal and is not mistaken for a free place.
    if (fs::exists(fs::symlink_status(path_, ec)) || platform::is_link(path_)) {
        value_ = read_state(path_, profile, unit_id);
        const Json& files = value_["files"];
        // Names are unique on both sides, so equal counts plus every manifest name found in the
        // journal prove the same set. With {a, b} against {a, c} the counts agree but the lookup
        // of c fails.
        bool same = files.size() == manifest.size();
        for (const auto& [name, record] : manifest) {
            if (!same) break;
            auto entry = files.find(name);
            same = entry != files.end() && (*entry)["size"].get<std::uint64_t>() == record.size &&
                   (*entry)["sha256"].get_ref<const std::string&>() == record.sha256;
        }
        if (!same) throw ImportFailure(UploadJournalFailure::changed);
        // Nothing is saved on takeover: sessions, ids and flags go on as read, and the file on
        // disk is untouched.
        return;
    }

    Json files = Json::object();
    for (const auto& [name, record] : manifest) {
        Json entry = Json::object();
        entry["size"] = record.size;
        entry["sha256"] = record.sha256;
        entry["session"] = nullptr;
        entry["uploaded"] = false;
        files[name] = std::move(entry);
    }
    value_ = Json::object();
    value_["schema"] = upload_state::SCHEMA;
    value_["site_id"] = profile.site_id;
    value_["unit_id"] = unit_id;
    // save() computes the digest again from the JSON entries and compares it with this one, so
    // both forms of unit_files_sha256 must agree for the same files.
    value_["files_sha256"] = unit_files_sha256(unit_id, manifest);
    value_["attempt_id"] = nullptr;
    value_["folder_id"] = nullptr;
    value_["completed"] = false;
    value_["files"] = std::move(files);
    // Validation comes first in save(), so a manifest that breaks the journal's rules, such as one
    // of 1001 files, throws from the constructor and leaves no file.
    save();
}

// The reference points into value_, so it must not outlive the journal.
const std::string& UploadJournal::unit_id() const { return value_.at("unit_id").get_ref<const std::string&>(); }

const std::string& UploadJournal::files_sha256() const {
    return value_.at("files_sha256").get_ref<const std::string&>();
}

// A journal taken over may leave both ids out: absent reads as null.
std::optional<std::string> UploadJournal::attempt_id() const {
    const std::string* id = string_member(value_, "attempt_id");
    return id ? std::optional(*id) : std::nullopt;
}

std::optional<std::string> UploadJournal::folder_id() const {
    const std::string* id = string_member(value_, "folder_id");
    return id ? std::optional(*id) : std::nullopt;
}

bool UploadJournal::completed() const { return value_.at("completed").get<bool>(); }

// Leaves out session and `uploaded`, which are progress and not part of what the journal is bound
// to.
FileManifest UploadJournal::manifest() const {
    FileManifest files;
    for (const auto& [name, entry] : value_.at("files").items())
        files[name] = FileRecord{entry.at("size").get<std::uint64_t>(), entry.at("sha256").get<std::string>()};
    return files;
}

bool UploadJournal::has_file(const std::string& name) const { return value_.at("files").contains(name); }

// Returns a copy; changing it does not touch the journal. An absent session and a null one both
// come back as nullopt.
UploadJournal::File UploadJournal::file(const std::string& name) const {
    const Json& entry = value_.at("files").at(name);
    File file{entry.at("size").get<std::uint64_t>(), entry.at("sha256").get<std::string>(), std::nullopt,
              entry.at("uploaded").get<bool>()};
    if (auto session = entry.find("session"); session != entry.end() && session->is_string())
        file.session = session->get<std::string>();
    return file;
}

// at() throws for an unknown name where operator[] would add an entry, and an added entry would no
// longer fit the stored digest.
Json& UploadJournal::entry(const std::string& name) { return value_.at("files").at(name); }

// Both ids must be non-empty: an empty one is accepted here but makes the next save() fail with
// `read`.
void UploadJournal::set_attempt(const std::string& attempt_id, const std::string& folder_id) {
    value_["attempt_id"] = attempt_id;
    value_["folder_id"] = folder_id;
}

// Clearing the flag along with setting the session keeps the two from contradicting each other;
// mark_uploaded does the reverse.
void UploadJournal::set_session(const std::string& name, const std::string& session_url) {
    Json& file = entry(name);
    file["uploaded"] = false;
    file["session"] = session_url;
}

void UploadJournal::mark_uploaded(const std::string& name) {
    Json& file = entry(name);
    file["uploaded"] = true;
    file["session"] = nullptr;
}

// Not compared with the `uploaded` flags of the files, here or in validate_state; the caller
// decides when the whole upload is done.
void UploadJournal::set_completed(bool completed) { value_["completed"] = completed; }

void UploadJournal::save() {
    const std::string name = platform::utf8_of(path_.filename());
    // The unit id is taken from the file name, so state whose unit_id differs from the file it
    // would go to is never written.
    validate_state(value_, profile_, name.substr(0, name.size() - 5));
    const fs::path directory = path_.parent_path();
    // The folder was checked when the path was formed, but may have been replaced by a link since
    // then.
    if (platform::has_unsafe_link(directory)) throw ImportFailure(UploadJournalFailure::place);
    // Only file system errors from these two calls become `save`; the failures raised above keep
    // their own codes. The folder is made here because state_directory creates nothing, so the
    // first save for a site needs it.
    try {
        platform::create_private_directories(directory);
        platform::write_private_json(path_, value_);
    } catch (const std::system_error&) {
        throw ImportFailure(UploadJournalFailure::save);
    }
}

}  // namespace kestrova
