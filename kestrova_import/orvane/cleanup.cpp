#include "orvane/cleanup.h"

#include <algorithm>
#include <regex>
#include <system_error>
#include <utility>

#include "base/ascii.h"
#include "base/crypto.h"
#include "base/json_text.h"
#include "orvane/device.h"

namespace kestrova::orvane {

using detail::FileSignature;
using detail::Snapshot;

std::string sentence(CleanupFailure code, const FailureDetails&) {
    switch (code) {
        case CleanupFailure::changed:
            return "録画の内容が確認中に変わりました。端末に残っているデータを保持し、削除を中止しました。";
        case CleanupFailure::invalid:
            return "端末の録画を安全に削除できません。端末に残っているデータを保持しています。管理者に確認してください。";
        case CleanupFailure::drive_changed:
            return "Google Driveの保存内容を確認できないため、端末からの削除を中止しました。もう一度「接続」を押してください。";
        case CleanupFailure::cancelled: return "端末からの削除を中止しました。次の接続で残りのデータを確認します。";
        case CleanupFailure::not_pinned: return "接続した端末を確認できません。もう一度「接続」を押してください。";
        case CleanupFailure::drive_record_replaced:
            return "削除を始めた後にGoogle Driveの保存内容が変わったため、端末に残っているデータを保持しています。管理者に確認してください。";
        case CleanupFailure::problem_gone:
            return "端末の録画は保存が完了していたため、削除しませんでした。「端末を再確認」を押してください。";
        case CleanupFailure::device_differs_from_drive:
            return "端末の録画がGoogle Driveに保存された内容と一致しないため、端末から削除せずに残しました。管理者に確認してください。";
    }
    return sentence(CommonFailure::unexpected);
}

namespace {

// A Drive folder or file id as the cleanup accepts it: [A-Za-z0-9_-]{1,256}.
bool drive_id(const Json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    return !text.empty() && text.size() <= 256 && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

// The verified Drive manifest of one unit: the four files' sizes and digests, and the
// digest binding them to the Drive folder and file ids.
struct Manifest {
    std::map<std::string, FileRecord> files;
    std::string digest;
};

Manifest read_manifest(const UnitDriveReader& reader, const std::string& unit_id, CleanupFailure absent) {
    const std::optional<DriveRecording> record = reader(unit_id);
    if (!record) throw ImportFailure(absent);
    if (record->unit_id != unit_id || !drive_id(Json(record->folder_id)) || record->name != unit_id ||
        !record->files.is_object() || record->files.size() != FILES.size())
        throw ImportFailure(CleanupFailure::drive_changed);
    Manifest manifest;
    Json bound = Json::object();
    std::set<std::string> ids;
    for (auto file : FILES) {
        auto entry = record->files.find(std::string(file));
        if (entry == record->files.end() || !entry->is_object()) throw ImportFailure(CleanupFailure::drive_changed);
        auto id = entry->find("id");
        auto size = entry->find("size");
        auto sha = entry->find("sha256");
        // nlohmann keeps booleans apart from integers, so `true` is no size here.
        const bool positive = size != entry->end() && size->is_number_integer() &&
                              (size->is_number_unsigned() ? size->get<std::uint64_t>() > 0 : size->get<std::int64_t>() > 0);
        if (id == entry->end() || !drive_id(*id) || *id == record->folder_id || !ids.insert(id->get<std::string>()).second ||
            !positive || sha == entry->end() || !sha->is_string() || !full_match(HASH(), sha->get_ref<const std::string&>()))
            throw ImportFailure(CleanupFailure::drive_changed);
        manifest.files[std::string(file)] = FileRecord{size->get<std::uint64_t>(), sha->get<std::string>()};
        bound[std::string(file)] = Json{{"id", *id}, {"sha256", *sha}, {"size", *size}};
    }
    if (unit_files_sha256(unit_id, manifest.files) != record->files_sha256) throw ImportFailure(CleanupFailure::drive_changed);
    manifest.digest = detail::manifest_digest(record->folder_id, bound);
    return manifest;
}

// The device side of one operation: every command it builds starts with the directory
// guard, runs only on a pinned connection, and ends with a marker, since a cut shell
// stream reads as success with an empty answer otherwise.
class Remote {
public:
    // `gate_reads`: the metadata reads and the hashing go through the same preconditions
    // (the cleanup's comparison with Drive); the discards call them directly, so a cancel
    // there carries the bridge's own sentence.
    Remote(DeviceBridge& adb, const std::string& root, bool gate_reads = false)
        : adb_(adb), root_(root), gate_reads_(gate_reads) {
        for (auto package : PACKAGES)
            if (root == recordings_root(package)) package_ = std::string(package);
        if (package_.empty()) throw ImportFailure(CleanupFailure::invalid);
    }

    const std::string& root() const { return root_; }
    std::string path(std::string_view name) const { return root_ + "/" + std::string(name); }

    // Pinned to one transport, and not cancelled.
    void check() const {
        if (!adb_.transport_id()) throw ImportFailure(CleanupFailure::not_pinned);
        if (const CancelEvent* cancel = adb_.cancel_event(); cancel && cancel->is_set())
            throw ImportCancelled(CleanupFailure::cancelled);
    }

    // Every folder from /sdcard/Android down to `path` is a directory and no link.
    std::string guard(const std::string& path) const {
        const std::string data = "/sdcard/Android/data";
        std::vector<std::string> chain = {"/sdcard/Android", data, data + "/" + package_,
                                          data + "/" + package_ + "/files", root_};
        if (path != root_) chain.push_back(path);
        std::string condition;
        for (const auto& item : chain) {
            const std::string q = shell_quote(item);
            if (!condition.empty()) condition += " && ";
            condition += "[ -d " + q + " ] && [ ! -L " + q + " ]";
        }
        return condition;
    }

    // The guard, then the folder as the working directory, so that a command naming many of
    // its files stays short: an adb without the shell protocol refuses commands over 4 KiB,
    // and a marker's path is long.
    std::string inside(const std::string& folder) const { return guard(folder) + " && cd -- " + shell_quote(folder); }

    std::string run(const std::string& command, Duration timeout = DeviceBridge::DEFAULT_TIMEOUT) const {
        check();
        return adb_.shell_to_end(command, timeout, AdbFailure::connection_cut);
    }

    std::set<std::string> names(const std::string& folder) const {
        return parse_names(run(guard(folder) + " && ls -1A -- " + shell_quote(folder)));
    }

    // The names in the root, or absent when nothing (not even a link) is there: one command,
    // with an answer for absence that no listing can give (a name never holds '/'). An entry
    // whose name a line cannot carry is no marker and is left out.
    std::optional<std::set<std::string>> root_names() const {
        const std::string r = shell_quote(root_);
        const std::string output = run("if [ ! -e " + r + " ] && [ ! -L " + r + " ]; then echo " +
                                       std::string(ABSENT_LINE) + "; else " + guard(root_) + " && " +
                                       listing_command(root_) + "; fi");
        if (output == ABSENT_LINE) return std::nullopt;
        const std::optional<FolderListing> listing = parse_listing(output);
        if (!listing) throw ImportFailure(CleanupFailure::invalid);
        return std::set<std::string>(listing->names.begin(), listing->names.end());
    }

    // Every entry of `folder` with its signature; only names of `allowed`, each a regular
    // file and no link. `payload_sizes`: none of the four files may be empty.
    Snapshot snapshot(const std::string& folder, const std::set<std::string>& allowed = KNOWN_FILES(),
                      bool payload_sizes = true) const {
        const std::set<std::string> listed = names(folder);
        for (const auto& name : listed)
            if (!allowed.count(name)) throw ImportFailure(CleanupFailure::invalid);
        Snapshot snapshot;
        if (!listed.empty()) {
            std::string command = inside(folder);
            for (const auto& name : listed) {
                const std::string q = shell_quote(name);
                command += " && [ -f " + q + " ] && [ ! -L " + q + " ] && stat -c " + shell_quote(STAT_FORMAT) + " -- " + q;
            }
            std::optional<Snapshot> parsed =
                detail::parse_signatures(run(command), std::vector<std::string>(listed.begin(), listed.end()));
            if (!parsed) throw ImportFailure(CleanupFailure::invalid);
            snapshot = std::move(*parsed);
        }
        if (payload_sizes)
            for (auto file : FILES)
                if (auto it = snapshot.find(std::string(file)); it != snapshot.end() && it->second.size == 0)
                    throw ImportFailure(CleanupFailure::invalid);
        if (names(folder) != listed) throw ImportFailure(CleanupFailure::changed);
        return snapshot;
    }

    // Renames a folder to its marker: never over an existing entry, never into a folder, and
    // confirmed by the same command.
    void mark(const std::string& folder, const std::string& marker, bool source_no_link) const {
        const std::string s = shell_quote(folder);
        const std::string t = shell_quote(marker);
        run(guard(folder) + " && [ ! -e " + t + " ] && [ ! -L " + t + " ] && mv -n -T -- " + s + " " + t + " && [ ! -e " +
            s + " ]" + (source_no_link ? " && [ ! -L " + s + " ]" : "") + " && [ -d " + t + " ] && [ ! -L " + t + " ]");
    }

    void make_durable(const std::string& folder) const { run(guard(folder) + " && sync", SYNC_TIMEOUT); }

    void remove_file(const std::string& folder, const std::string& name, const FileSignature& signature) const {
        const std::string q = shell_quote(folder + "/" + name);
        run(guard(folder) + " && [ -f " + q + " ] && [ ! -L " + q + " ] && [ \"$(stat -c " + shell_quote(STAT_FORMAT) +
            " -- " + q + ")\" = " + shell_quote(signature.signature) + " ] && rm -- " + q);
    }

    void remove_folder(const std::string& folder) const { run(guard(folder) + " && rmdir -- " + shell_quote(folder)); }

    // Removes every file of `snapshot`, then the folder, in one command that first tests each
    // signature: the files go together or not at all (only a connection cut inside `rm`
    // leaves some, which then no longer match the marker and are handed back).
    void remove_all(const std::string& folder, const Snapshot& snapshot) const {
        const std::string f = shell_quote(folder);
        std::string command = inside(folder);
        std::string files;
        for (const auto& [name, signature] : snapshot) {
            const std::string q = shell_quote(name);
            command += " && [ -f " + q + " ] && [ ! -L " + q + " ] && [ \"$(stat -c " + shell_quote(STAT_FORMAT) +
                       " -- " + q + ")\" = " + shell_quote(signature.signature) + " ]";
            files += " " + q;
        }
        if (!files.empty()) command += " && rm --" + files;
        run(command + " && cd -- " + shell_quote(root_) + " && rmdir -- " + f);
    }

    // Hands a marker folder back under the recording's name, never over an existing entry;
    // one that is taken leaves the marker as it is.
    void restore(const std::string& marker, const std::string& recording) const {
        const std::string target = path(recording);
        const std::string t = shell_quote(target);
        if (run(guard(root_) + " && if [ -e " + t + " ] || [ -L " + t + " ]; then echo taken; fi") == "taken")
            throw ImportFailure(CleanupFailure::invalid);
        mark(marker, target, true);
    }

    // Device reads of the recording app that this operation gates the same way.
    void require_unit_id(const std::string& folder, const std::string& unit_id) const {
        if (gate_reads_) check();
        const Json metadata = orvane::metadata(adb_, folder);
        auto found = metadata.find("unit_id");
        if (found == metadata.end() || !found->is_string() || found->get_ref<const std::string&>() != unit_id)
            throw ImportFailure(CleanupFailure::invalid);
    }
    std::map<std::string, std::string> checksums(const std::string& folder, const std::vector<std::string>& names) const {
        if (gate_reads_) check();
        return orvane::checksums(adb_, folder, names);
    }

    // Guards of several folders in one command: each a real folder, no link.
    void check_folders(const std::vector<std::string>& folders) const {
        if (folders.empty()) return;
        std::string command = guard(root_);
        for (const auto& folder : folders) {
            const std::string q = shell_quote(folder);
            command += " && [ -d " + q + " ] && [ ! -L " + q + " ]";
        }
        run(command);
    }

private:
    static constexpr std::string_view ABSENT_LINE = "KESTROVA/ABSENT";

    static std::set<std::string> parse_names(std::string_view output) {
        std::set<std::string> names;
        for (auto line : ascii::lines_of(output))
            if (!names.emplace(line).second) throw ImportFailure(CleanupFailure::invalid);
        return names;
    }

    DeviceBridge& adb_;
    std::string root_;
    bool gate_reads_;
    std::string package_;
};

// Removes the files of `before` in `order` (names not in it are skipped), each only while
// the folder still looks exactly like what remains of `before`, then the empty folder.
void delete_files(const Remote& remote, const std::string& folder, const Snapshot& before,
                  const std::vector<std::string>& order, const std::set<std::string>& allowed, bool payload_sizes) {
    Snapshot remaining = before;
    for (const auto& name : order) {
        auto it = remaining.find(name);
        if (it == remaining.end()) continue;
        if (remote.snapshot(folder, allowed, payload_sizes) != remaining) throw ImportFailure(CleanupFailure::changed);
        remote.remove_file(folder, name, it->second);
        remaining.erase(it);
    }
    if (!remaining.empty() || !remote.snapshot(folder, allowed, payload_sizes).empty()) throw ImportFailure(CleanupFailure::changed);
    remote.remove_folder(folder);
}

std::string marker_within_limit(std::string marker) {
    if (marker.size() > MARKER_NAME_LIMIT) throw ImportFailure(CleanupFailure::invalid);
    return marker;
}

// Finishes a discard marker: only while its folder holds exactly the snapshot the decision
// verified (`verified`: its digest, absent for a marker of an earlier version); otherwise the
// folder goes back under the recording's name, untouched.
DiscardResult finish_discard(const Remote& remote, const std::string& folder, const std::string& recording,
                             const std::set<std::string>& allowed, const std::optional<std::string>& unit_id,
                             const std::optional<std::string>& verified) {
    remote.make_durable(folder);
    const std::set<std::string> listed = remote.names(folder);
    // Emptied by a deletion cut before its rmdir: nothing is left to lose.
    if (listed.empty()) {
        remote.remove_folder(folder);
        return DiscardResult::discarded;
    }
    bool same = verified && std::all_of(listed.begin(), listed.end(), [&](const auto& n) { return allowed.count(n) != 0; });
    Snapshot now;
    if (same) {
        now = remote.snapshot(folder, allowed, false);
        same = detail::snapshot_digest(now) == *verified;
    }
    if (!same) {
        remote.restore(folder, recording);
        return DiscardResult::restored;
    }
    if (unit_id && now.count("metadata.json")) remote.require_unit_id(folder, *unit_id);
    remote.remove_all(folder, now);
    return DiscardResult::discarded;
}

// Marks a verified folder for discard under `marker` + "-" + its snapshot digest, then
// finishes it; a folder that changed meanwhile is back under its name and fails with CHANGED.
void mark_and_discard(const Remote& remote, const std::string& recording, const std::string& marker,
                      const Snapshot& verified, const std::set<std::string>& allowed,
                      const std::optional<std::string>& unit_id) {
    const std::string digest = detail::snapshot_digest(verified);
    const std::string folder = remote.path(marker_within_limit(marker + "-" + digest));
    remote.mark(remote.path(recording), folder, false);
    if (finish_discard(remote, folder, recording, allowed, unit_id, digest) == DiscardResult::restored)
        throw ImportFailure(CleanupFailure::changed);
}

// A device file whose size or SHA-256 is not the Drive record's.
class DiffersFromDrive : public ImportFailure {
public:
    using ImportFailure::ImportFailure;
};

// Compares the device files of `folder` with the Drive manifest: sizes, then the device's
// own SHA-256, then that nothing moved meanwhile. `complete`: all four files must be there.
// A file that differs from Drive fails with DiffersFromDrive(`mismatch`).
Snapshot verify_files(const Remote& remote, const std::string& folder, const std::string& unit_id,
                      const Manifest& manifest, bool complete, CleanupFailure mismatch) {
    const Snapshot first = remote.snapshot(folder);
    std::vector<std::string> present;
    for (auto file : FILES)
        if (first.count(std::string(file))) present.emplace_back(file);
    if (complete && present.size() != FILES.size()) throw ImportFailure(CleanupFailure::invalid);
    if (first.count("metadata.json")) remote.require_unit_id(folder, unit_id);
    for (const auto& file : present)
        if (first.at(file).size != manifest.files.at(file).size) throw DiffersFromDrive(mismatch);
    if (!present.empty()) {
        const auto sums = remote.checksums(folder, present);
        for (const auto& file : present)
            if (sums.at(file) != manifest.files.at(file).sha256) throw DiffersFromDrive(mismatch);
    }
    if (remote.snapshot(folder) != first) throw ImportFailure(CleanupFailure::changed);
    return first;
}

// Splits a marker name by its pattern. No real name is longer than the limit, and the regular
// expression engine recurses once per character: a device listing one of 100 kB would end
// the program with a stack overflow instead of failing the check.
bool match_marker(const std::string& name, std::smatch& match, const Pattern& pattern) {
    return name.size() <= MARKER_NAME_LIMIT && std::regex_match(name, match, pattern.regex());
}

// The names in the root that begin with `prefix` (and not with `excluded`), sorted.
std::vector<std::string> marker_names(const Remote& remote, std::string_view prefix, std::string_view excluded = {}) {
    const auto listed = remote.root_names();
    if (!listed) return {};
    std::vector<std::string> names;
    for (const auto& name : *listed)
        if (name.starts_with(prefix) && (excluded.empty() || !name.starts_with(excluded))) names.push_back(name);
    return names;
}

// What made a capture a problem: the app's failure note, a file still being written, or one of
// the four files missing or empty.
bool still_a_problem(const Snapshot& snapshot) {
    if (snapshot.count("failure.json")) return true;
    for (const auto& [name, signature] : snapshot)
        if (name.ends_with(".partial")) return true;
    for (auto file : FILES) {
        auto it = snapshot.find(std::string(file));
        if (it == snapshot.end() || it->second.size == 0) return true;
    }
    return false;
}

bool of_site(const std::optional<std::string>& site_id, const std::string& unit_id) {
    return !site_id || unit_id_of_site(unit_id, *site_id);
}

}  // namespace

// ---------------------------------------------------------------- names

const std::set<std::string>& KNOWN_FILES() {
    static const std::set<std::string> names = [] {
        std::set<std::string> out(FILES.begin(), FILES.end());
        out.insert(AUXILIARY_FILES.begin(), AUXILIARY_FILES.end());
        return out;
    }();
    return names;
}

const std::set<std::string>& PROBLEM_FILES() {
    static const std::set<std::string> names = [] {
        std::set<std::string> out = KNOWN_FILES();
        out.insert("failure.json");
        for (auto file : FILES) out.insert(std::string(file) + ".partial");
        out.insert("camera_frames.raw.jsonl.partial");
        return out;
    }();
    return names;
}

const Pattern& PENDING_NAME() {
    static const Pattern p(R"(\.kestrova-cleanup-(rec-\d{8}T\d{6}\.\d{3}Z)-(unit_[A-Za-z0-9_-]+)-([0-9a-f]{64}))");
    return p;
}

const Pattern& DISCARD_NAME() {
    static const Pattern p(R"(\.kestrova-discard-(rec-\d{8}T\d{6}\.\d{3}Z)-(unit_[A-Za-z0-9_-]+)-([0-9a-f]{64}))");
    return p;
}

const Pattern& PROBLEM_DISCARD_NAME() {
    static const Pattern p(R"(\.kestrova-discard-problem-(rec-\d{8}T\d{6}\.\d{3}Z)-([0-9a-f]{64}))");
    return p;
}

const Pattern& OLD_DISCARD_NAME() {
    static const Pattern p(R"(\.kestrova-discard-(rec-\d{8}T\d{6}\.\d{3}Z)-(unit_[A-Za-z0-9_-]+))");
    return p;
}

const Pattern& OLD_PROBLEM_DISCARD_NAME() {
    static const Pattern p(R"(\.kestrova-discard-problem-(rec-\d{8}T\d{6}\.\d{3}Z))");
    return p;
}

namespace detail {

std::optional<Snapshot> parse_signatures(std::string_view output, const std::vector<std::string>& names) {
    const auto lines = ascii::lines_of(output);
    if (lines.size() != names.size()) return std::nullopt;
    Snapshot snapshot;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        if (std::count(line.begin(), line.end(), '|') != 4) return std::nullopt;
        const std::string_view size = line.substr(0, line.find('|'));
        if (size.size() > 19 || !ascii::digits(size)) return std::nullopt;
        snapshot[names[i]] = FileSignature{std::stoull(std::string(size)), std::string(line)};
    }
    return snapshot;
}

std::string manifest_digest(const std::string& folder_id, const Json& files) {
    Json document = Json::object();
    document["files"] = files;
    document["folder_id"] = folder_id;
    return crypto::sha256_hex(json_text::sorted_compact_ascii(document));
}

std::string snapshot_digest(const Snapshot& snapshot) {
    std::string text;
    for (const auto& [name, signature] : snapshot) text += name + "\n" + signature.signature + "\n";
    return crypto::sha256_hex(text);
}

}  // namespace detail

// ---------------------------------------------------------------- cleanup

CleanupResult cleanup_recording(DeviceBridge& adb, const std::string& root, const std::string& name,
                                const std::string& expected_unit_id, const UnitDriveReader& drive_reader,
                                const Log& log) {
    const Remote remote(adb, root, true);
    if (!full_match(UNIT_ID(), expected_unit_id)) throw ImportFailure(CleanupFailure::invalid);
    std::string recording = name;
    std::optional<std::string> marked_digest;
    std::smatch match;
    if (match_marker(name, match, PENDING_NAME())) {
        recording = match[1];
        marked_digest = match[3];
        if (!full_match(UNIT_ID(), match[2].str()) || match[2] != expected_unit_id) throw ImportFailure(CleanupFailure::invalid);
    } else if (!full_match(CLIP_NAME(), name)) {
        throw ImportFailure(CleanupFailure::invalid);
    }
    const std::string& unit_id = expected_unit_id;

    try {
        remote.check();
        // A marker whose Drive record is gone cannot be finished by connecting again.
        const Manifest manifest =
            read_manifest(drive_reader, unit_id, marked_digest ? CleanupFailure::drive_record_replaced : CleanupFailure::drive_changed);
        // A marker bound to an earlier Drive record (a re-upload gives new file ids) is bound
        // to the current one only when every file still on the device matches it; otherwise
        // it stays as it is, and nothing is removed on its strength.
        const bool rebind = marked_digest && manifest.digest != *marked_digest;
        std::string folder = remote.path(name);
        Snapshot before;
        try {
            before = verify_files(remote, folder, unit_id, manifest, !marked_digest,
                                  rebind ? CleanupFailure::drive_record_replaced : CleanupFailure::device_differs_from_drive);
        } catch (const DiffersFromDrive&) {
            if (rebind) throw;
            // Drive moving on meanwhile (a re-upload) is settled by connecting again.
            if (read_manifest(drive_reader, unit_id, CleanupFailure::drive_changed).digest != manifest.digest)
                throw ImportFailure(CleanupFailure::drive_changed);
            // The device changed under a marker bound to this very record: those bytes may
            // exist nowhere else, so the recording is handed back, never left hidden.
            if (marked_digest) remote.restore(folder, recording);
            throw;
        }
        if (read_manifest(drive_reader, unit_id, CleanupFailure::drive_changed).digest != manifest.digest)
            throw ImportFailure(CleanupFailure::drive_changed);
        if (remote.snapshot(folder) != before) throw ImportFailure(CleanupFailure::changed);
        if (!marked_digest || rebind) {
            const std::string marker =
                marker_within_limit(std::string(PENDING_PREFIX) + recording + "-" + unit_id + "-" + manifest.digest);
            remote.mark(folder, remote.path(marker), true);
            folder = remote.path(marker);
        }
        remote.make_durable(folder);
        if (remote.snapshot(folder) != before) throw ImportFailure(CleanupFailure::changed);
        if (read_manifest(drive_reader, unit_id, CleanupFailure::drive_changed).digest != manifest.digest)
            throw ImportFailure(CleanupFailure::drive_changed);
        // Diagnostics first, metadata.json last: a half-finished folder still names its unit.
        std::vector<std::string> order(AUXILIARY_FILES.begin(), AUXILIARY_FILES.end());
        order.insert(order.end(), FILES.begin(), FILES.end());
        delete_files(remote, folder, before, order, KNOWN_FILES(), true);
        if (log) log(MSG_CLEANED);
        return CleanupResult{recording, unit_id};
    } catch (const ImportCancelled&) {
        throw ImportCancelled(CleanupFailure::cancelled);
    } catch (const ImportFailure&) {
        // A command killed by the cancel surfaces as its failure first.
        if (const CancelEvent* cancel = adb.cancel_event(); cancel && cancel->is_set())
            throw ImportCancelled(CleanupFailure::cancelled);
        throw;
    } catch (const std::exception&) {
        throw ImportFailure(CleanupFailure::invalid);
    }
}

// ---------------------------------------------------------------- discards

namespace {

// A discard marker of either form: the recording it holds, its unit id (discards) and the
// snapshot digest it records (absent for an earlier version's).
struct DiscardMarker {
    std::string recording;
    std::string unit_id;
    std::optional<std::string> snapshot;
};

std::optional<DiscardMarker> parse_discard_marker(const std::string& name, bool problem) {
    std::smatch match;
    // The current form first: the earlier one's unit id would swallow the digest.
    if (match_marker(name, match, problem ? PROBLEM_DISCARD_NAME() : DISCARD_NAME()))
        return problem ? DiscardMarker{match[1], {}, match[2]} : DiscardMarker{match[1], match[2], match[3]};
    if (match_marker(name, match, problem ? OLD_PROBLEM_DISCARD_NAME() : OLD_DISCARD_NAME()))
        return problem ? DiscardMarker{match[1], {}, std::nullopt} : DiscardMarker{match[1], match[2], std::nullopt};
    return std::nullopt;
}

}  // namespace

DiscardResult discard_recording(DeviceBridge& adb, const std::string& root, const std::string& name,
                                const std::string& unit_id, const std::optional<FileManifest>& expected) {
    const Remote remote(adb, root);
    remote.check();
    if (const auto marker = parse_discard_marker(name, false)) {
        if (!full_match(UNIT_ID(), marker->unit_id) || marker->unit_id != unit_id || expected)
            throw ImportFailure(CleanupFailure::invalid);
        return finish_discard(remote, remote.path(name), marker->recording, KNOWN_FILES(), unit_id, marker->snapshot);
    }
    if (!full_match(CLIP_NAME(), name) || !full_match(UNIT_ID(), unit_id) || !expected) throw ImportFailure(CleanupFailure::invalid);
    if (expected->size() != FILES.size() ||
        !std::all_of(FILES.begin(), FILES.end(), [&](auto f) { return expected->count(std::string(f)) != 0; }))
        throw ImportFailure(CleanupFailure::invalid);
    const std::string source = remote.path(name);
    const Snapshot before = remote.snapshot(source);
    if (!std::all_of(FILES.begin(), FILES.end(), [&](auto f) { return before.count(std::string(f)) != 0; }))
        throw ImportFailure(CleanupFailure::invalid);
    remote.require_unit_id(source, unit_id);
    const auto sums = remote.checksums(source, {FILES.begin(), FILES.end()});
    for (auto file : FILES) {
        const FileRecord& want = expected->at(std::string(file));
        if (before.at(std::string(file)).size != want.size || sums.at(std::string(file)) != want.sha256)
            throw ImportFailure(CleanupFailure::changed);
    }
    if (remote.snapshot(source) != before) throw ImportFailure(CleanupFailure::changed);
    mark_and_discard(remote, name, std::string(DISCARD_PREFIX) + name + "-" + unit_id, before, KNOWN_FILES(), unit_id);
    return DiscardResult::discarded;
}

DiscardResult discard_problem_recording(DeviceBridge& adb, const std::string& root, const std::string& name) {
    const Remote remote(adb, root);
    remote.check();
    if (const auto marker = parse_discard_marker(name, true))
        return finish_discard(remote, remote.path(name), marker->recording, PROBLEM_FILES(), std::nullopt,
                              marker->snapshot);
    if (!full_match(CLIP_NAME(), name)) throw ImportFailure(CleanupFailure::invalid);
    const Snapshot before = remote.snapshot(remote.path(name), PROBLEM_FILES(), false);
    if (!still_a_problem(before)) throw ImportFailure(CleanupFailure::problem_gone);
    mark_and_discard(remote, name, std::string(PROBLEM_DISCARD_PREFIX) + name, before, PROBLEM_FILES(), std::nullopt);
    return DiscardResult::discarded;
}

// ---------------------------------------------------------------- discovery

std::vector<PendingClip> discover_pending(DeviceBridge& adb, const std::string& root,
                                          const std::optional<std::string>& site_id) {
    const Remote remote(adb, root);
    std::vector<PendingClip> found;
    std::vector<std::string> folders;
    for (const auto& name : marker_names(remote, PENDING_PREFIX)) {
        std::smatch match;
        if (!match_marker(name, match, PENDING_NAME()) || !full_match(UNIT_ID(), match[2].str()))
            throw ImportFailure(CleanupFailure::invalid);
        if (!of_site(site_id, match[2])) continue;
        found.push_back(PendingClip{name, match[1], match[2], match[3]});
        folders.push_back(remote.path(name));
    }
    remote.check_folders(folders);
    return found;
}

std::vector<PendingDiscard> discover_pending_discards(DeviceBridge& adb, const std::string& root,
                                                      const std::optional<std::string>& site_id) {
    const Remote remote(adb, root);
    std::vector<PendingDiscard> found;
    std::vector<std::string> folders;
    for (const auto& name : marker_names(remote, DISCARD_PREFIX, PROBLEM_DISCARD_PREFIX)) {
        const auto marker = parse_discard_marker(name, false);
        if (!marker || !full_match(UNIT_ID(), marker->unit_id)) throw ImportFailure(CleanupFailure::invalid);
        if (!of_site(site_id, marker->unit_id)) continue;
        found.push_back(PendingDiscard{name, marker->recording, marker->unit_id});
        folders.push_back(remote.path(name));
    }
    remote.check_folders(folders);
    return found;
}

std::vector<PendingProblemDiscard> discover_pending_problem_discards(DeviceBridge& adb, const std::string& root) {
    const Remote remote(adb, root);
    std::vector<PendingProblemDiscard> found;
    std::vector<std::string> folders;
    for (const auto& name : marker_names(remote, PROBLEM_DISCARD_PREFIX)) {
        const auto marker = parse_discard_marker(name, true);
        if (!marker) throw ImportFailure(CleanupFailure::invalid);
        found.push_back(PendingProblemDiscard{name, marker->recording});
        folders.push_back(remote.path(name));
    }
    remote.check_folders(folders);
    return found;
}

}  // namespace kestrova::orvane
