/*
 * Deletes an E2 recording from the card after comparing it with its copy on Drive or the PC, and
 * completes deletions that were cut short. Both entry points read the device's sizes and hashes
 * twice, match them against the copy and pass them to delete_verified_recording, which writes a
 * marker, renames the folder, removes the files one by one, then the folder and last the marker.
 * finish_pending_deletions reads its work from the names on the card: one pass settles markers, a
 * second empties pending folders. Each changing shell command prints one word at the end of an &&
 * chain, and any other answer becomes an ImportFailure.
 */
#include "e2/deletion.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <system_error>

#include "base/ascii.h"
#include "base/crypto.h"
#include "platform/files.h"
#include "platform/system.h"
#include "recording/drive_recording.h"

namespace kestrova::e2 {

namespace fs = std::filesystem;

namespace {

// The kind a name on the card gives ("delete", "discard" or "reject": the patterns allow no other).
DeletionKind kind_named(std::string_view form) {
    if (form == "delete") return DeletionKind::upload;
    if (form == "reject") return DeletionKind::reject;
    return DeletionKind::discard;
}

// The text returned here goes into the names on the card and into the manifest, so it has to stay
// one of the three words that PENDING_NAME and MANIFEST_NAME accept; otherwise a later pass would
// not find the deletion.
std::string kind_of(std::string_view prefix) {
    if (prefix == DELETE_PREFIX) return "delete";
    if (prefix == REJECT_PREFIX) return "reject";
    return "discard";
}

// Must keep producing what PENDING_NAME matches: eight digits, an underscore and six digits for
// the name, 64 lowercase hex digits for the digest. The digest ties the folder to exactly one
// marker.
std::string pending_name(std::string_view kind, std::string_view name, std::string_view digest) {
    return ".e2-" + std::string(kind) + "-" + std::string(name) + "-" + std::string(digest);
}

// Built from the same three parts as pending_name, so either name can be derived from the other.
// While the marker is being written, the caller adds ".tmp".
std::string marker_name(std::string_view kind, std::string_view name, std::string_view digest) {
    return ".e2-manifest-" + std::string(kind) + "-" + std::string(name) + "-" + std::string(digest);
}

std::string on_card(std::string_view entry) { return std::string(ROOT) + "/" + std::string(entry); }

// Removes one file only while it still has the size and digest of the manifest.
std::string removal_command(const std::string& file, std::uint64_t size, const std::string& digest) {
    // The digest is compared as text, so it must be lowercase hex as sha256sum prints it. A file
    // that is missing, a link or different prints nothing, which the caller takes as a refusal; a
    // file already gone therefore does not count as removed.
    const std::string f = shell_quote(file);
    return "if [ -f " + f + " ] && [ ! -L " + f + " ] && [ \"$(stat -c %s " + f + ")\" = " + std::to_string(size) +
           " ] && [ \"$(sha256sum " + f + " | cut -d ' ' -f 1)\" = " + digest + " ]; then rm " + f +
           " && sync && printf removed; fi";
}

// Each clause is grouped, so a refused rmdir fails the chain instead of being skipped over.
std::string finish_command(const std::string& pending, const std::string& marker) {
    // A subdirectory that is already gone passes its clause, so the command can be repeated after
    // an interruption. rmdir refuses a folder that still holds something, so an unexpected file
    // stops the chain with the marker still in place.
    std::string command;
    for (auto subdirectory : SUBDIRECTORIES) {
        const std::string d = shell_quote(pending + "/" + std::string(subdirectory));
        command += "{ [ ! -d " + d + " ] || rmdir " + d + "; } && ";
    }
    // The marker goes after the folder. If the chain stops between the two, a marker without a
    // folder remains, which resume_marker recognises and clears; the other order could leave a
    // folder with no manifest to check its files against.
    return command + "rmdir " + shell_quote(pending) + " && rm " + shell_quote(marker) + " && sync && printf finished";
}

// Serves both the final marker and its ".tmp" form. A path that is absent or a link gives an empty
// answer, which callers treat as a failure.
std::string remove_marker_command(const std::string& marker) {
    const std::string m = shell_quote(marker);
    return "if [ -f " + m + " ] && [ ! -L " + m + " ]; then rm " + m + " && sync && printf removed; fi";
}

// The whole output must equal the word, so a cut answer or extra text fails too. This is why the
// commands use printf, which adds no line feed, instead of echo.
void expect_word(const std::string& output, std::string_view word, DeletionFailure failure) {
    if (output != word) throw ImportFailure(failure);
}

// The failure thrown carries the finding of the health check itself, not a DeletionFailure. Both
// entry points call this before they read or change the recording.
void require_safe_storage(DeviceBridge& adb) {
    const StorageHealth health = storage_health(adb);
    if (!health.safe_to_delete()) throw ImportFailure(health.finding);
}

// The unsigned test comes first because a large unsigned value also counts as an integer:
// 9223372036854775808 would turn negative as int64 and be refused. Fractions such as 5.0 are
// refused, being floating-point numbers.
bool non_negative_integer(const Json& value) {
    return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

// Call it only after non_negative_integer has accepted the value: -1 would wrap to
// 18446744073709551615.
std::uint64_t as_size(const Json& value) { return value.get<std::uint64_t>(); }

// The device recording must still be the complete recording of this unit.
void require_identity(DeviceBridge& adb, const std::string& name, const std::string& unit_id,
                      const std::string& site_id) {
    // A folder that cannot be described is treated like one that belongs to another unit.
    const auto described = describe(adb, name, site_id);
    if (!described || described->unit_id != unit_id) throw ImportFailure(DeletionFailure::not_identified);
}

}  // namespace

// There is no default case, so compilers can warn when a new DeletionFailure has no sentence. The
// final return serves values outside the enumeration.
std::string sentence(DeletionFailure code, const FailureDetails&) {
    switch (code) {
        case DeletionFailure::drive_unconfirmed: return "Google Drive上の録画を確認できないため、E2の録画を残しました。";
        case DeletionFailure::not_identified: return "E2上の録画を特定できないため、削除を中止しました。";
        case DeletionFailure::drive_files: return "Google Drive上の録画ファイルを確認できないため、E2の録画を残しました。";
        case DeletionFailure::drive_differs: return "Google Drive上とE2上の録画が一致しないため、E2の録画を残しました。";
        case DeletionFailure::changed_against_drive: return "確認中にE2の録画が変わったため、削除を中止しました。";
        case DeletionFailure::pc_unreadable: return "PC上の録画を確認できないため、E2上の録画を残しました。";
        case DeletionFailure::pc_unmatched: return "PC上とE2上の録画を対応付けられないため、E2上の録画を残しました。";
        case DeletionFailure::pc_differs: return "PC上とE2上の録画が一致しないため、E2上の録画を残しました。";
        case DeletionFailure::changed_during_check: return "確認中にE2上の録画が変わったため、削除を中止しました。";
        case DeletionFailure::commit_refused: return "E2上の録画を削除準備へ移せなかったため、そのまま保持しました。";
        case DeletionFailure::removal_stopped: return "E2上の録画削除が途中で止まりました。次の接続時に同じ録画から再開します。";
        case DeletionFailure::finish_refused: return "E2の削除処理を完了できませんでした。次の接続時に再開します。";
        case DeletionFailure::resume_unreadable: return "E2の削除再開情報を確認できないため、録画を保持しました。";
        case DeletionFailure::marker_not_removed: return "E2の削除再開情報を片付けられませんでした。";
        case DeletionFailure::ambiguous: return "E2の削除対象を一つに特定できないため、録画を保持しました。";
        case DeletionFailure::pending_unreadable: return "E2の削除途中データを確認できないため、そのまま保持しました。";
        case DeletionFailure::pending_grew: return "E2の削除途中データが増えたため、そのまま保持しました。";
        case DeletionFailure::pending_changed: return "E2の削除途中データが変わったため、そのまま保持しました。";
    }
    return MSG_UNEXPECTED;
}

// The groups are kind, name and digest, in the order `named` reads them. Marker names do not
// match, since "manifest" is not one of the kinds. The static is built on the first call, and the
// reference stays valid afterwards.
const std::regex& PENDING_NAME() {
    static const std::regex pattern(R"(\.e2-(delete|discard|reject)-(\d{8}_\d{6})-([0-9a-f]{64}))");
    return pattern;
}

// The fourth group is set for a marker still under its temporary name; `named` tells the two forms
// apart by it.
const std::regex& MANIFEST_NAME() {
    static const std::regex pattern(R"(\.e2-manifest-(delete|discard|reject)-(\d{8}_\d{6})-([0-9a-f]{64})(\.tmp)?)");
    return pattern;
}

// ---------------------------------------------------------------- manifest and protocol

namespace detail {

FileManifest manifest_of(const SizeMap& sizes, const HashMap& hashes) {
    FileManifest files;
    for (const auto& [path, size] : sizes) {
        auto digest = hashes.find(path);
        if (digest == hashes.end()) throw std::invalid_argument("Deletion maps must cover the same native paths");
        files[path] = FileRecord{size, digest->second};
    }
    // The loop proves that each size has a hash; equal counts then prove there is no hash without
    // a size. With sizes for {a} and hashes for {a, b} the loop passes, but 1 != 2 throws.
    if (files.size() != hashes.size()) throw std::invalid_argument("Deletion maps must cover the same native paths");
    return files;
}

// Kind, name and schema are written inside the text because the digest in the marker's name is
// computed from sizes and hashes alone. read_manifest checks all of these members, so a change
// here needs the same change there.
std::string manifest_payload(std::string_view kind, std::string_view name, const SizeMap& sizes,
                             const HashMap& hashes) {
    Json payload = Json::object();
    payload["kind"] = kind;
    payload["recording_name"] = name;
    payload["schema"] = MANIFEST_SCHEMA;
    payload["sha256"] = Json::object();
    for (const auto& [path, digest] : hashes) payload["sha256"][path] = digest;
    payload["sizes"] = Json::object();
    for (const auto& [path, size] : sizes) payload["sizes"][path] = size;
    return json_text::sorted_compact_ascii(payload);
}

// Returns the maps only after every check has passed; each mismatch ends as resume_unreadable,
// before the caller removes or renames anything. Kind, name and digest come from the marker's file
// name and are compared with its content.
std::pair<SizeMap, HashMap> read_manifest(DeviceBridge& adb, const std::string& path, std::string_view kind,
                                          std::string_view name, std::string_view digest) {
    const std::string m = shell_quote(path);
    // A marker that is missing or is a link yields empty text instead of a manifest.
    const std::string text = adb.shell("if [ -f " + m + " ] && [ ! -L " + m + " ]; then cat " + m + "; fi");
    Json manifest;
    try {
        manifest = json_text::parse(text);
    } catch (const Json::exception&) {
        throw ImportFailure(DeletionFailure::resume_unreadable);
    }
    if (!manifest.is_object() || !manifest.contains("sizes") || !manifest.contains("sha256"))
        throw ImportFailure(DeletionFailure::resume_unreadable);
    const Json& size_values = manifest["sizes"];
    const Json& hash_values = manifest["sha256"];
    // Equal counts, together with the lookup of a hash for each size below, mean that both objects
    // name the same files.
    if (!size_values.is_object() || !hash_values.is_object() || hash_values.size() != size_values.size())
        throw ImportFailure(DeletionFailure::resume_unreadable);
    // Reject manifests are held to looser rules: they may contain empty files and may lack some
    // native files. For the other two kinds a zero size or an incomplete set is refused.
    const bool reject = kind == "reject";
    SizeMap sizes;
    HashMap hashes;
    for (const auto& [file, size] : size_values.items()) {
        // The type test precedes as_size, which needs a non-negative integer. is_native_file keeps
        // foreign paths out of the maps from which removal commands are later built.
        if (!is_native_file(file) || !non_negative_integer(size) || (!reject && as_size(size) == 0))
            throw ImportFailure(DeletionFailure::resume_unreadable);
        auto hash = hash_values.find(file);
        if (hash == hash_values.end() || !hash->is_string() || !full_match(HASH(), hash->get_ref<const std::string&>()))
            throw ImportFailure(DeletionFailure::resume_unreadable);
        sizes[file] = as_size(size);
        hashes[file] = hash->get<std::string>();
    }
    if (!reject && sizes.size() != NATIVE_FILES.size()) throw ImportFailure(DeletionFailure::resume_unreadable);
    // Recomputing the digest from the parsed maps detects a marker whose sizes or hashes differ
    // from those its name was made from, including one that was cut but still parses.
    if (!json_text::string_member_is(manifest, "schema", MANIFEST_SCHEMA) ||
        !json_text::string_member_is(manifest, "kind", kind) ||
        !json_text::string_member_is(manifest, "recording_name", name) ||
        manifest_digest(manifest_of(sizes, hashes)) != digest)
        throw ImportFailure(DeletionFailure::resume_unreadable);
    return {std::move(sizes), std::move(hashes)};
}

// The caller must already have matched the maps with another copy or otherwise decided on them;
// here they are just enforced. An interruption leaves one of four states: a ".tmp" marker, a
// marker beside the source folder, a marker beside the pending folder, or a marker alone.
// finish_pending_deletions handles each.
std::string delete_verified_recording(DeviceBridge& adb, const std::string& name, const SizeMap& sizes,
                                      const HashMap& hashes, std::string_view prefix) {
    const std::string digest = manifest_digest(manifest_of(sizes, hashes));
    const std::string kind = kind_of(prefix);
    const std::string source = remote(name);
    const std::string pending = on_card(pending_name(kind, name, digest));
    const std::string marker = on_card(marker_name(kind, name, digest));
    const std::string temporary = marker + ".tmp";
    // The commit below requires that pending folder, marker and temporary marker do not exist yet,
    // not even as dangling links, which -e misses and -L finds. Remains of an earlier attempt
    // therefore give commit_refused until finish_pending_deletions has dealt with them.
    const std::string S = shell_quote(source), P = shell_quote(pending), M = shell_quote(marker),
                      T = shell_quote(temporary);

    // The marker gets its final name only once its bytes are flushed, and the folder is renamed
    // only once the marker is durable.
    expect_word(adb.shell("if [ -d " + S + " ] && [ ! -L " + S + " ] && [ ! -e " + P + " ] && [ ! -L " + P +
                              " ] && [ ! -e " + M + " ] && [ ! -L " + M + " ] && [ ! -e " + T + " ] && [ ! -L " + T +
                              " ]; then printf %s " + shell_quote(manifest_payload(kind, name, sizes, hashes)) +
                              " > " + T + " && sync && mv " + T + " " + M + " && sync && mv " + S + " " + P +
                              " && sync && printf renamed; fi",
                          COMMIT_TIMEOUT),
                "renamed", DeletionFailure::commit_refused);
    for (auto path : NATIVE_FILES) {
        auto size = sizes.find(std::string(path));
        // A reject manifest may lack native files, so a path without a size is passed over. A file
        // left unlisted that is nevertheless in the folder makes the closing rmdir fail.
        if (size == sizes.end()) continue;
        // A cancel between two files leaves the marker and the pending folder on the card, from
        // which the deletion can be resumed.
        check_cancelled(adb.cancel_event());
        expect_word(adb.shell(removal_command(pending + "/" + size->first, size->second, hashes.at(size->first)),
                              HASH_TIMEOUT),
                    "removed", DeletionFailure::removal_stopped);
    }
    // All listed files are gone by now, so the folders can be removed. On failure the marker may
    // remain, and a later pass repeats this step.
    expect_word(adb.shell(finish_command(pending, marker), COMMIT_TIMEOUT), "finished", DeletionFailure::finish_refused);
    return std::string(DELETED);
}

}  // namespace detail

// ---------------------------------------------------------------- entry points

std::string delete_uploaded_recording(DeviceBridge& adb, const std::string& name, const std::string& unit_id,
                                      const std::string& site_id, const std::optional<DriveRecording>& saved,
                                      const DriveReread& reread) {
    require_safe_storage(adb);
    // The lookups by path below need `files` to be a JSON object, so its type is settled here,
    // before the device is asked anything further.
    if (!saved || saved->unit_id != unit_id || !saved->files.is_object()) throw ImportFailure(DeletionFailure::drive_unconfirmed);
    require_identity(adb, name, unit_id, site_id);
    // This checks presence alone; sizes and digests are compared further down, for the native
    // files.
    for (auto path : LOCAL_FILES)
        if (!saved->files.contains(std::string(path))) throw ImportFailure(DeletionFailure::drive_files);

    // These first readings become the manifest once they equal Drive's values, so the files
    // removed later are the ones that were compared.
    const SizeMap device_sizes = sizes(adb, name);
    const HashMap device_hashes = checksums(adb, name);
    for (auto path : NATIVE_FILES) {
        const std::string key(path);
        // metadata.json is the PC's own file and differs by transport; it only has to be there.
        const auto saved_file = file_record_of(saved->files.at(key));
        if (!saved_file || *saved_file != FileRecord{device_sizes.at(key), device_hashes.at(key)})
            throw ImportFailure(DeletionFailure::drive_differs);
    }
    // Hashing takes time, and the recording could change meanwhile. A second full reading must
    // equal the first before anything is committed.
    if (sizes(adb, name) != device_sizes || checksums(adb, name) != device_hashes)
        throw ImportFailure(DeletionFailure::changed_against_drive);
    // Placed after the last device reading, so the slow hashing does not lie between Drive's
    // confirmation and the commit.
    if (reread) {
        const std::optional<DriveRecording> again = reread();
        if (!again || *again != *saved) throw ImportFailure(DeletionFailure::drive_unconfirmed);
    }
    return detail::delete_verified_recording(adb, name, device_sizes, device_hashes, DELETE_PREFIX);
}

// Same course as the upload path, with the PC folder as the other copy: the folder must first
// prove to be this unit's, then its files are hashed afresh and compared with the device.
std::string discard_imported_recording(DeviceBridge& adb, const std::string& name, const std::string& unit_id,
                                       const std::string& site_id, const fs::path& directory) {
    const CancelEvent* cancel = adb.cancel_event();
    check_cancelled(cancel);
    require_safe_storage(adb);

    const auto read = read_json_file(directory / "metadata.json", METADATA_LIMIT);
    if (!read) throw ImportFailure(DeletionFailure::pc_unreadable);
    const Json metadata = validate_metadata(*read);
    const auto source = metadata.find("source");
    // Four things must agree: folder name, unit id, schema and the recording name under "source".
    // The test for a missing "source" stands before the dereference and relies on || stopping
    // there.
    if (platform::utf8_of(directory.filename()) != unit_id ||
        !json_text::string_member_is(metadata, "unit_id", unit_id) ||
        !json_text::string_member_is(metadata, "schema", E2_SCHEMA) || source == metadata.end() ||
        !json_text::string_member_is(*source, "recording_name", name))
        throw ImportFailure(DeletionFailure::pc_unmatched);
    validate_local_files(directory, metadata);
    require_identity(adb, name, unit_id, site_id);

    SizeMap pc_sizes;
    HashMap pc_hashes;
    for (auto path : NATIVE_FILES) {
        const fs::path file = directory / platform::path_from_utf8(path);
        try {
            // A file that is missing or cannot be read raises std::system_error, reported as
            // pc_differs like an entry that is not a regular file. The recording on the device is
            // untouched at this point.
            const auto info = platform::entry_info(file);
            if (info.kind != platform::EntryKind::regular) throw ImportFailure(DeletionFailure::pc_differs);
            pc_sizes[std::string(path)] = info.size;
            pc_hashes[std::string(path)] = checksum(file, cancel);
        } catch (const std::system_error&) {
            throw ImportFailure(DeletionFailure::pc_differs);
        }
    }
    const SizeMap device_sizes = sizes(adb, name);
    const HashMap device_hashes = checksums(adb, name);
    // Map equality covers paths as well as values, so a file present on just one side also counts
    // as a difference.
    if (pc_sizes != device_sizes || pc_hashes != device_hashes) throw ImportFailure(DeletionFailure::pc_differs);
    if (sizes(adb, name) != device_sizes || checksums(adb, name) != device_hashes)
        throw ImportFailure(DeletionFailure::changed_during_check);
    return detail::delete_verified_recording(adb, name, device_sizes, device_hashes, DISCARD_PREFIX);
}

// ---------------------------------------------------------------- resumption

namespace {

// Holds subdirectories as well as files because the full listing of the pending folder contains
// both. Built once by the lambda, on the first call.
const std::vector<std::string>& allowed_pending_entries() {
    static const std::vector<std::string> entries = [] {
        std::vector<std::string> all(NATIVE_FILES.begin(), NATIVE_FILES.end());
        all.insert(all.end(), SUBDIRECTORIES.begin(), SUBDIRECTORIES.end());
        return all;
    }();
    return entries;
}

// The defaulted comparison orders by kind, name, then digest, which std::set needs. The same
// recording under another kind or digest is a separate deletion.
struct DeletionKey {
    std::string kind, name, digest;
    auto operator<=>(const DeletionKey&) const = default;
};

// `entry` keeps the full name on the card, since a ".tmp" marker and its final form share the same
// key.
struct NamedEntry {
    std::string entry;
    DeletionKey key;
    bool temporary = false;  // a marker still being written
};

// The entries that match a marker or pending-folder name, in ascending order.
std::vector<NamedEntry> named(const std::set<std::string>& entries, const std::regex& pattern) {
    std::vector<NamedEntry> found;
    for (const auto& entry : entries) {
        std::smatch match;
        if (!std::regex_match(entry, match, pattern)) continue;
        // PENDING_NAME has three groups, giving a match size of 4, so `temporary` stays false for
        // folders. MANIFEST_NAME gives 5, and there the last group decides.
        found.push_back({entry, {match[1], match[2], match[3]}, match.size() > 4 && match[4].matched});
    }
    return found;
}

// Relative paths of a guarded listing of the pending folder; a repeat or a foreign line is refused.
std::vector<std::string> pending_listing(DeviceBridge& adb, const std::string& pending, const std::string& predicate) {
    // `predicate` must end with a space, because "-print" is joined straight onto it: "-type l "
    // becomes "-type l -print". A folder that does not exist gives an empty list.
    const std::string p = shell_quote(pending);
    const std::string output = detail::read_to_end(
        adb,
        "if [ -d " + p + " ] && [ ! -L " + p + " ]; then find " + p + " " + predicate + "-print; fi", LIST_TIMEOUT,
        DeletionFailure::pending_unreadable);
    const std::string prefix = pending + "/";
    std::vector<std::string> paths;
    std::set<std::string> seen;
    for (std::string_view line : ascii::lines_of(output)) {
        // With the pending folder at /x/P, the line /x/P/a/b becomes a/b. A line without the
        // prefix, such as the second half of a name containing a line feed, is refused.
        if (!line.starts_with(prefix)) throw ImportFailure(DeletionFailure::pending_unreadable);
        std::string path(line.substr(prefix.size()));
        if (!seen.insert(path).second) throw ImportFailure(DeletionFailure::pending_unreadable);
        paths.push_back(std::move(path));
    }
    return paths;
}

// A committed marker: rename a folder the commit left behind, or drop a marker whose deletion
// had finished.
void resume_marker(DeviceBridge& adb, const DeletionKey& key, std::set<std::string>& entries) {
    const std::string marker = on_card(marker_name(key.kind, key.name, key.digest));
    // Called for its checks alone; the maps are not needed here. A marker that does not hold up
    // throws before any folder is renamed.
    detail::read_manifest(adb, marker, key.kind, key.name, key.digest);
    const std::string pending_entry = pending_name(key.kind, key.name, key.digest);
    const std::string S = shell_quote(on_card(key.name)), P = shell_quote(on_card(pending_entry));
    // An empty answer lets the marker go, so a cut one must not pass for it.
    const std::string where = detail::read_to_end(
        adb,
        "if [ -d " + S + " ] && [ ! -L " + S + " ]; then printf source; fi; if [ -d " + P + " ] && [ ! -L " + P +
            " ]; then printf pending; fi",
        LIST_TIMEOUT, DeletionFailure::resume_unreadable);
    // The answer is "source", "pending", empty, or "sourcepending" when both folders exist. With
    // "source" the rename is completed; with "pending" nothing is done here, as the folder pass
    // takes over; with both, the deletion is refused as ambiguous.
    if (where == "source") {
        expect_word(adb.shell("if [ -d " + S + " ] && [ ! -L " + S + " ] && [ ! -e " + P + " ] && [ ! -L " + P +
                                  " ]; then mv " + S + " " + P + " && sync && printf renamed; fi",
                              COMMIT_TIMEOUT),
                    "renamed", DeletionFailure::commit_refused);
        // Keeps the set in step with the card, so the folder pass of the same call finds the
        // renamed folder without a new listing.
        entries.erase(key.name);
        entries.insert(pending_entry);
    } else if (where.empty()) {
        expect_word(adb.shell(remove_marker_command(marker)), "removed", DeletionFailure::marker_not_removed);
    } else if (where != "pending") {
        throw ImportFailure(DeletionFailure::ambiguous);
    }
}

// Reads the marker first, then removes just the files still present. If two of five files went in
// an earlier attempt, three are listed and removed, and the missing two cause no failure.
void finish_pending_folder(DeviceBridge& adb, const DeletionKey& key) {
    const std::string marker = on_card(marker_name(key.kind, key.name, key.digest));
    const auto [sizes, hashes] = detail::read_manifest(adb, marker, key.kind, key.name, key.digest);
    const std::string pending = on_card(pending_name(key.kind, key.name, key.digest));
    const auto links = pending_listing(adb, pending, "-type l ");
    const auto everything = pending_listing(adb, pending, "-mindepth 1 ");
    const auto files = pending_listing(adb, pending, "-type f ");
    const auto& allowed = allowed_pending_entries();
    auto listed_in = [](const auto& list, const std::string& path) {
        return std::find(list.begin(), list.end(), path) != list.end();
    };
    // The whole folder is judged before the first removal. Links are refused, and so is any entry
    // outside the allowed set; the last test also catches a regular file that bears a
    // subdirectory's name.
    if (!links.empty() || !std::all_of(everything.begin(), everything.end(), [&](const std::string& p) {
            return listed_in(allowed, p);
        }) || !std::all_of(files.begin(), files.end(), [](const std::string& p) { return is_native_file(p); }))
        throw ImportFailure(DeletionFailure::pending_unreadable);
    for (const auto& path : files) {
        check_cancelled(adb.cancel_event());
        auto size = sizes.find(path);
        // A file can be native and still be missing from the marker, since a reject manifest may
        // be incomplete. Without a recorded size and digest it cannot be checked, so the folder is
        // kept.
        if (size == sizes.end()) throw ImportFailure(DeletionFailure::pending_grew);
        expect_word(adb.shell(removal_command(pending + "/" + path, size->second, hashes.at(path)), HASH_TIMEOUT),
                    "removed", DeletionFailure::pending_changed);
    }
    expect_word(adb.shell(finish_command(pending, marker), COMMIT_TIMEOUT), "finished", DeletionFailure::finish_refused);
}

}  // namespace

PendingDeletions finish_pending_deletions(DeviceBridge& adb, const DeletionFilter& only) {
    const std::string root(ROOT);
    // The -A option is needed because marker and pending names begin with a dot, which plain ls
    // leaves out. If the root folder is absent, the listing is empty and the result stays at zero.
    const std::string listing =
        detail::read_to_end(adb, "if [ -d " + root + " ]; then ls -1A " + root + "; fi", LIST_TIMEOUT, DeletionFailure::resume_unreadable);
    std::set<std::string> entries;
    for (std::string_view line : ascii::lines_of(listing)) entries.emplace(line);

    PendingDeletions result;
    std::set<DeletionKey> failed;
    // One deletion that cannot be finished must neither end the pass nor hold back the others.
    auto attempt = [&](const DeletionKey& key, const auto& step) {
        try {
            step();
            return true;
        } catch (const ImportCancelled&) {
            throw;
        } catch (const ImportFailure& failure) {
            failed.insert(key);
            result.failures.emplace_back(failure.what());
            return false;
        }
    };

    auto picked = [&](const DeletionKey& key) { return !only || only(key.name, key.digest); };
    // Markers come before folders because this pass may turn a source folder into a pending one.
    // Dropping a marker alone does not raise `finished`.
    for (const auto& marker : named(entries, MANIFEST_NAME())) {
        check_cancelled(adb.cancel_event());
        if (!picked(marker.key)) continue;
        if (marker.temporary) {
            // The commit never happened, so the recording folder was never renamed.
            attempt(marker.key, [&] {
                expect_word(adb.shell(remove_marker_command(on_card(marker.entry))), "removed", DeletionFailure::resume_unreadable);
            });
            continue;
        }
        attempt(marker.key, [&] { resume_marker(adb, marker.key, entries); });
    }
    // The names are collected again from the updated set. A folder without a marker reaches
    // finish_pending_folder too, and fails there when the manifest is read.
    for (const auto& folder : named(entries, PENDING_NAME())) {
        check_cancelled(adb.cancel_event());
        // If the marker step failed for this key, its folder is left as it is.
        if (!picked(folder.key) || failed.count(folder.key)) continue;
        if (attempt(folder.key, [&] { finish_pending_folder(adb, folder.key); })) {
            ++result.finished;
            ++result.finished_by_kind[kind_named(folder.key.kind)];
        }
    }
    // Counts distinct keys, and the loop below splits the same set by kind, so the counts per kind
    // add up to `left`.
    result.left = static_cast<int>(failed.size());
    for (const auto& key : failed) ++result.left_by_kind[kind_named(key.kind)];
    return result;
}

}  // namespace kestrova::e2
