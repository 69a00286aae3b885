#pragma once

// The per-recording upload journal: which exact bytes an upload sends, the attempt
// and Drive folder the service assigned, and how far each file got. It binds a
// resumed upload to the manifest of its first attempt.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/failure.h"
#include "base/json_text.h"
#include "recording/recording.h"
#include "service/site.h"

namespace kestrova {

namespace upload_state {
inline constexpr std::string_view SCHEMA = "kestrova.drive-upload.v4";
inline constexpr std::uintmax_t JOURNAL_LIMIT = 65536;
}  // namespace upload_state

// The failures of the upload journal; their sentences are in the table of upload_state.cpp.
enum class UploadJournalFailure {
    place,    // the journal's folder cannot be used (no site id, a link on the way)
    open,     // the journal file cannot be opened
    read,     // the journal has no valid form
    digest,   // the journal's file list does not match its digest
    changed,  // the recording is no longer what the journal was made for
    save,     // writing the journal failed (a full disk, a folder that cannot be written): nothing was read wrong
};
std::string sentence(UploadJournalFailure code, const FailureDetails& details = {});

// base / site id; base defaults to `uploads` in the settings directory. Creates nothing;
// UploadJournalFailure::place for a site id that is no site id, or when the directory or an
// ancestor is a link.
std::filesystem::path state_directory(const SiteProfile& profile,
                                      const std::optional<std::filesystem::path>& base = std::nullopt);

// Returns the value when it is a valid journal of this site (and unit, when given).
Json validate_state(const Json& value, const SiteProfile& profile,
                    const std::optional<std::string>& unit_id = std::nullopt);

// Reads (at most 64 KiB) and validates one journal file.
Json read_state(const std::filesystem::path& path, const SiteProfile& profile,
                const std::optional<std::string>& unit_id = std::nullopt);

// Unit ids whose valid journal is unfinished / finished. `state_dir` is the journal base
// (as for state_directory). Unreadable or foreign journals are skipped.
std::set<std::string> pending_unit_ids(const SiteProfile& profile,
                                       const std::optional<std::filesystem::path>& state_dir = std::nullopt);
std::set<std::string> completed_unit_ids(const SiteProfile& profile,
                                         const std::optional<std::filesystem::path>& state_dir = std::nullopt);

// True only for a readable journal file whose `completed` is exactly true, whatever else it
// holds; anything else may be an unfinished upload.
bool journal_completed(const std::filesystem::path& file);

// Completes the unfinished journal of a unit that Drive holds verified with exactly the files
// the journal is bound to (`files_sha256` of Drive's record): an upload whose end was never
// recorded, as when the program stopped while Drive verified it. Any other journal stays as
// it is. True when it completed one. Throws ImportFailure.
bool complete_verified_journal(const SiteProfile& profile, const std::string& unit_id,
                               const std::string& files_sha256,
                               const std::optional<std::filesystem::path>& base = std::nullopt);

// The journal of one recording, opened for a file manifest (taken over when one exists,
// created and saved at once otherwise). Changes take effect on disk at save().
class UploadJournal {
public:
    // One file's state: the bytes it must have, the resumable session it continues in,
    // and whether Drive holds all of it.
    struct File {
        std::uint64_t size = 0;
        std::string sha256;
        std::optional<std::string> session;
        bool uploaded = false;
    };

    UploadJournal(const SiteProfile& profile, const std::string& unit_id, const FileManifest& manifest,
                  const std::optional<std::filesystem::path>& base = std::nullopt);

    const SiteProfile& profile() const { return profile_; }
    const std::filesystem::path& path() const { return path_; }

    const std::string& unit_id() const;
    const std::string& files_sha256() const;
    // The upload attempt and Drive folder the service assigned; absent before the first preparation.
    std::optional<std::string> attempt_id() const;
    std::optional<std::string> folder_id() const;
    bool completed() const;
    // The manifest the journal is bound to.
    FileManifest manifest() const;
    bool has_file(const std::string& name) const;
    // Throws for a name the journal does not hold.
    File file(const std::string& name) const;

    void set_attempt(const std::string& attempt_id, const std::string& folder_id);
    // The file continues in this session and is not yet all on Drive.
    void set_session(const std::string& name, const std::string& session_url);
    // Drive holds the whole file; its session is over.
    void mark_uploaded(const std::string& name);
    void set_completed(bool completed);

    // Validates the current state (a failure writes nothing) and replaces the file atomically;
    // a write that fails leaves the file as it was and raises UploadJournalFailure::save.
    void save();

private:
    Json& entry(const std::string& name);

    SiteProfile profile_;
    std::filesystem::path path_;
    // Kept as read, so that saving changes nothing but the members the uploader changed.
    Json value_;
};

}  // namespace kestrova
