#pragma once

// The recording contract: what a recording folder on the PC holds, how a
// recording is named, and how its copy is checked against its source.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.h"
#include "base/json_text.h"

namespace kestrova {

namespace fs = std::filesystem;

// What the recording contract refuses, and what a recording folder of the PC fails on.
enum class RecordingFailure {
    bad_site_id,          // a site id that does not match SITE_ID, wherever a unit id or a per-site folder is made
    capture_time,         // no readable created_at for a unit id
    schema,               // metadata of a schema this program does not take
    metadata_unreadable,  // metadata.json that cannot be read, or breaks the size rule
    metadata_site,        // a site id in the metadata that is none
    files,                // the listed files missing, repeated or not the app's four
    unsafe_name,          // a listed name that is no safe relative path
    no_metadata,          // metadata.json not among the listed files
    preview,              // no preview file among the listed ones
    preview_audio,        // a preview audio file that is not listed
    manifest,             // a file list that gives no unit manifest
    storage_place,        // a PC folder to write recordings to that cannot be used (a link on its way)
    folder,               // a recording folder that is no plain folder
    special_entry,        // a link, device or unreadable folder inside one
    layout,               // files or folders beside the listed ones, or some missing
    expected,             // the source's digests name other files than the list
    mismatch,             // a copied file that differs from its source; details: its name
    copy_metadata,        // the copy's metadata.json cannot be read
    metadata_changed,     // the copy's metadata differs from what was read
    library_open,         // a library folder that is no folder named by a unit id
    library_file,         // a listed file that is empty or no file
    library_name,         // metadata whose unit id is not the folder's name
    library_site,         // a site id that names no per-site folder (the signed-in site's)
};
std::string sentence(RecordingFailure code, const FailureDetails& details = {});


// ---------------------------------------------------------------- constants

namespace orvane {
// The four files of every recording-app recording, in the order the app lists them.
inline constexpr std::array<std::string_view, 4> FILES = {"rgb.mp4", "frames.jsonl", "imu.jsonl",
                                                          "metadata.json"};
}  // namespace orvane

inline constexpr std::string_view ORVANE_SCHEMA = "kestrova.orvane.raw.v1";
inline constexpr std::string_view E2_SCHEMA = "kestrova.e2.raw.v1";
inline constexpr std::array<std::string_view, 2> RECORDING_SCHEMAS = {ORVANE_SCHEMA, E2_SCHEMA};
inline constexpr std::array<std::string_view, 3> DESKTOP_FILES = {".DS_Store", "Thumbs.db", "desktop.ini"};
inline constexpr std::string_view UNIT_ALPHABET = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
inline constexpr std::size_t HASH_BLOCK_SIZE = 8 * 1024 * 1024;
inline constexpr std::uintmax_t METADATA_LIMIT = 1024 * 1024;

// A full-match pattern. The hot ones carry a matcher of their own, since the regular
// expression engine backtracks on them (a site id may itself hold '_').
class Pattern {
public:
    explicit Pattern(const char* expression, bool (*matcher)(std::string_view) = nullptr)
        : regex_(expression), matcher_(matcher) {}
    bool full_match(std::string_view text) const;
    const std::regex& regex() const { return regex_; }

private:
    std::regex regex_;
    bool (*matcher_)(std::string_view);
};

const Pattern& CLIP_NAME();
const Pattern& HASH();
const Pattern& UNIT_ID();
const Pattern& SITE_ID();
bool full_match(const Pattern& pattern, std::string_view text);
bool full_match(const std::regex& pattern, std::string_view text);

// The site part of a unit id; absent when the text is no unit id. A site id may itself hold
// '_', so the site is what is left once the fixed-length time and suffix are taken off the end.
std::optional<std::string_view> unit_id_site(std::string_view unit_id);
// True only for a whole unit id issued for exactly this site: site "a" never claims "a_b"'s.
bool unit_id_of_site(std::string_view unit_id, std::string_view site_id);

// The command-line import's output folder when none is given: ~/Downloads/Kestrova/Orvane.
fs::path default_output();

bool is_desktop_file(std::string_view name);

// ---------------------------------------------------------------- records

enum class ClipState {
    discovering,
    importing,
    verifying,
    ready,
    drive_saved,
    cleanup_pending,
    local_cleanup_pending,
    deleting,
    incomplete,
    rejected,
    recovery_pending,
    manual_review,
    error,
};

std::string_view to_string(ClipState state);
std::optional<ClipState> clip_state_from_string(std::string_view text);

struct ClipProgress {
    std::string name;
    std::optional<fs::path> path;
    ClipState state = ClipState::discovering;
    std::string error;
    int position = 0;
    int total = 0;
    std::optional<std::string> unit_id;
};

struct ImportSummary {
    fs::path output;
    int imported = 0;
    int existing = 0;
    int incomplete = 0;
    int failed = 0;
};

// One file of a manifest.
struct FileRecord {
    std::uint64_t size = 0;
    std::string sha256;
    bool operator==(const FileRecord&) const = default;
};

// Relative file name (UTF-8, "/" separated) to its size and digest.
using FileManifest = std::map<std::string, FileRecord>;

// ---------------------------------------------------------------- operations

bool valid_recording_path(std::string_view name);

// Returns the mapping unchanged when it obeys the metadata rules; else throws ImportFailure.
Json validate_metadata(const Json& metadata);
// Validates and returns the listed files in their listed order.
std::vector<std::string> recording_files(const Json& metadata);

// Reads an ISO 8601 date and time as microseconds since 1970 UTC; absent when unreadable.
// No offset means this PC's local time.
std::optional<std::int64_t> parse_iso8601_utc_micros(std::string_view text);
// UTC time as 20260910T185832079Z (milliseconds truncated).
std::string unit_time_text(std::int64_t utc_micros);

std::string create_unit_id(std::string_view site_id, const Json& created_at);

// SHA-256 of a file, streamed; the cancel event is tested at least once per 8 MiB read.
std::string checksum(const fs::path& path, const CancelEvent* cancel_event = nullptr);

// True when `path` is a regular file (no link) of exactly this size and SHA-256; the digest is
// taken only when the size matches.
bool file_matches(const fs::path& path, std::uint64_t size, std::string_view sha256,
                  const CancelEvent* cancel_event = nullptr);

// A {"size": N, "sha256": H} member of a JSON file list; absent when it is no object, its size
// no non-negative integer (a boolean or a fraction is none) or its digest no string.
std::optional<FileRecord> file_record_of(const Json& entry);

std::string unit_files_sha256(std::string_view unit_id, const FileManifest& files);
// The same digest from a JSON object of {"size": N, "sha256": H} records, with type checks.
std::string unit_files_sha256(std::string_view unit_id, const Json& files);

// metadata.json of a recording folder, parsed but not yet validated. A file that is a link,
// not a regular file or over METADATA_LIMIT, or text that is not UTF-8 JSON, is an
// ImportFailure; operating-system errors while reading pass through as std::system_error.
Json read_metadata(const fs::path& directory);

void validate_local_files(const fs::path& directory, const std::optional<Json>& metadata = std::nullopt);

// Digests of a folder's files taken ahead of the comparison (see recording/copy_overlap.h).
// A file missing from them is hashed by verify_local itself, in its turn.
using TakenDigests = std::map<std::string, std::string>;

void verify_local(const fs::path& directory, const std::map<std::string, std::string>& expected,
                  const Json& metadata, const CancelEvent* cancel_event = nullptr,
                  const TakenDigests* taken = nullptr);

// The JSON value of a small file read by platform::read_small_file; absent when it cannot be
// read, is larger than `limit`, is not UTF-8 JSON or holds an integer beyond 64 bits.
std::optional<Json> read_json_file(const fs::path& path, std::uintmax_t limit);

// JSON equality that ignores member order (objects compare as mappings).
bool json_equal(const Json& a, const Json& b);

// The layout half of validate_local_files, for a directory already examined and names that
// recording_files gave: the folder holds exactly these files and the folders they need.
// Gives each file's size as listed when `sizes` is set (absent where the listing could not tell).
std::map<std::string, std::optional<std::uint64_t>> listed_file_sizes(const fs::path& directory, const std::vector<std::string>& listed,
                                                      bool sizes);

}  // namespace kestrova
