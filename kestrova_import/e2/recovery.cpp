/*
 * Copies what is left of a problem recording from the device into a PC folder with a JSON report,
 * and later deletes the device recording on the strength of those copies. Recovery hashes the
 * device files, chooses the folder, pulls each file, then inspects and hashes the device again; a
 * failure in these device steps is written into the report instead of being thrown. The report
 * joins the two halves: an unfinished one lets the next run continue in the same folder, and only
 * a complete one with the right result allows deletion. Deletion still compares report, device and
 * PC copies anew.
 */
#include "e2/recovery.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <system_error>

#include "base/crypto.h"
#include "e2/deletion.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/system.h"
#include "recording/staging.h"

namespace kestrova::e2 {

namespace fs = std::filesystem;

namespace {

constexpr const char* REPORT_FILE = "diagnostic.json";
// Lies in the same folder as the report, so replacing the report is a rename within one file
// system.
constexpr const char* REPORT_TEMPORARY = ".diagnostic.json.tmp";
constexpr std::uintmax_t REPORT_LIMIT = 1024 * 1024;
// A folder is never reused for another recording of the same name; this many are tried.
constexpr int MAX_PROBLEM_FOLDERS = 1000;

// The shape of "files" must stay the same as in files_of(), because choose_problem_folder()
// compares the stored object with a fresh one.
Json to_json(const ProblemReport& report) {
    Json files = Json::object();
    for (const auto& [path, record] : report.files) files[path] = {{"sha256", record.sha256}, {"size", record.size}};
    Json value = {{"schema", REPORT_SCHEMA},
                  {"recording_name", report.recording_name},
                  {"device_serial", report.device_serial},
                  {"detected_at", report.detected_at},
                  {"storage",
                   {{"code", to_string(report.storage.code())},
                    {"message", report.storage.message()},
                    {"details", Json(report.storage.details)}}},
                  {"missing", Json(report.missing)},
                  {"empty", Json(report.empty)},
                  {"unexpected", Json(report.unexpected)},
                  {"links", Json(report.links)},
                  {"files", files},
                  {"recovery_complete", report.recovery_complete},
                  {"result", std::string(to_string(report.result))}};
    // The key exists only after a failure; a completed recovery writes no "error" at all.
    if (report.error) value["error"] = *report.error;
    return value;
}

// A folder's report: not present, present but unreadable (no value), or its JSON object.
struct ExistingReport {
    bool present = false;
    std::optional<Json> value;  // absent: present but unreadable
};

ExistingReport existing_report(const fs::path& directory) {
    const fs::path path = directory / REPORT_FILE;
    // Presence is decided before reading, so that an unreadable report still marks its folder as
    // taken.
    if (!platform::exists_or_link(path)) return {};
    auto value = read_json_file(path, REPORT_LIMIT);
    // Valid JSON that is not an object, such as a list, is treated like a report that could not be
    // read.
    if (!value || !value->is_object()) return {true, std::nullopt};
    return {true, std::move(value)};
}

// Needs a digest and a size for every inspected file; at() throws std::out_of_range if one is
// missing.
Json files_of(const RecordingInspection& inspection, const HashMap& hashes) {
    Json files = Json::object();
    for (const auto& path : inspection.files)
        files[path] = {{"sha256", hashes.at(path)}, {"size", inspection.sizes.at(path)}};
    return files;
}

// Each entry from `target` up to `top`, both included, must not be a link.
void refuse_links_up_to(const fs::path& top, const fs::path& target) {
    // Walks upwards: for top P and target P/Camera0/video.mp4 it checks the file, then Camera0,
    // then P.
    for (fs::path current = target;; current = current.parent_path()) {
        if (platform::is_link(current)) throw ImportFailure(RecoveryFailure::unsafe_problem_folder);
        // The parent of a root is the root itself, so the last two tests end the walk when
        // `target` does not lie under `top`.
        if (current == top || !current.has_relative_path() || current == current.parent_path()) break;
    }
}

void make_private_folder(const fs::path& folder) {
    if (platform::is_link(folder)) throw ImportFailure(RecoveryFailure::unsafe_problem_folder);
    try {
        platform::create_private_directory(folder);
    } catch (const std::system_error&) {
        throw ImportFailure(RecoveryFailure::unsafe_problem_folder);
    }
    // The kind is read back after the call, so that a real directory is known to stand here before
    // anything is written below it.
    if (platform::entry_info(folder).kind != platform::EntryKind::directory) throw ImportFailure(RecoveryFailure::unsafe_problem_folder);
}

// The folder for this recording. After the recorder's clock was set back, a new recording can
// bear the name of one recovered earlier: a folder whose report is complete (or unreadable) is
// kept for the recording it describes, and the next free sibling name-2, name-3, ... is taken.
fs::path choose_problem_folder(const fs::path& first, const RecordingInspection& inspection,
                               const std::optional<HashMap>& before) {
    // Without device digests there is nothing to compare. A complete report then never matches,
    // and an interrupted run moves on to the next sibling instead of touching finished copies.
    const std::optional<Json> current = before ? std::optional<Json>(files_of(inspection, *before)) : std::nullopt;
    // Example: 20260910_185832 holds a complete report with other digests, and 20260910_185832-2
    // an unfinished one. The first is passed over and -2 is returned, so its copying continues.
    for (int n = 1; n <= MAX_PROBLEM_FOLDERS; ++n) {
        fs::path candidate = n == 1 ? first : first.parent_path() / (inspection.name + "-" + std::to_string(n));
        // The first folder was already made by problem_directory(); siblings are made only when
        // the search reaches them.
        if (n > 1) make_private_folder(candidate);
        const ExistingReport existing = existing_report(candidate);
        if (!existing.present) return candidate;
        if (!existing.value) continue;
        const Json& report = *existing.value;
        auto complete = report.find("recovery_complete");
        // An unfinished report does not reserve its folder. Copies in it that match are kept by
        // recover_file() and the others are replaced.
        if (complete == report.end() || *complete != true) return candidate;
        auto files = report.find("files");
        // The same files were recovered before, so the folder is used again and matching copies
        // need no second pull.
        if (current && files != report.end() && json_equal(*files, *current)) return candidate;
    }
    throw ImportFailure(RecoveryFailure::unsafe_problem_folder);
}

// Copies one file into place through its .partial file, unless a matching copy is there already.
void recover_file(DeviceBridge& adb, const fs::path& directory, const std::string& folder, const std::string& path,
                  std::uint64_t size, const std::string& digest) {
    const CancelEvent* cancel = adb.cancel_event();
    // Checked once per file before anything is created, so a cancel between two files leaves no
    // new folder or partial file behind.
    check_cancelled(cancel);
    const fs::path target = directory / platform::path_from_utf8(path);
    // The parents are checked before folders are created below them, and the whole path again
    // afterwards, now with the target itself.
    refuse_links_up_to(directory, target.parent_path());
    platform::create_private_directories(target.parent_path());
    refuse_links_up_to(directory, target);
    // This is what makes a repeated run resume: files finished earlier are verified and not pulled
    // again.
    if (file_matches(target, size, digest, cancel)) return;

    fs::path partial = target;
    partial += ".partial";
    switch (platform::entry_info(partial).kind) {
        case platform::EntryKind::missing: break;
        // Only a plain file is taken for the remains of an earlier pull; a directory or anything
        // else under this name stops the recovery.
        case platform::EntryKind::regular: fs::remove(partial); break;
        default: throw ImportFailure(RecoveryFailure::unsafe_problem_folder);
    }
    adb.pull(folder + "/" + path, partial);
    // Verified under the partial name, so the final name never receives bytes that differ from the
    // device's digest.
    if (!file_matches(partial, size, digest, cancel)) throw ImportFailure(RecoveryFailure::recovered_mismatch);
    // The content must reach the disk before the rename. In the other order a power cut could
    // leave the final name on an incomplete file.
    platform::sync_file(partial);
    platform::atomic_replace(partial, target);
}

}  // namespace

// ---------------------------------------------------------------- folders and report

std::string_view to_string(RecoveryResult result) {
    switch (result) {
        case RecoveryResult::recovered_partial: return RECOVERED_PARTIAL;
        case RecoveryResult::manual_review_required: return MANUAL_REVIEW_REQUIRED;
        case RecoveryResult::recovery_interrupted: return RECOVERY_INTERRUPTED;
    }
    // Reached only by a value outside the enum. It reads as interrupted, a result that
    // deletable_files() refuses.
    return RECOVERY_INTERRUPTED;
}

std::string sentence(RecoveryFailure code, const FailureDetails&) {
    switch (code) {
        case RecoveryFailure::unsafe_problem_folder: return "診断データの保存先を安全に使用できません。管理者に確認してください。";
        case RecoveryFailure::problem_no_space: return "診断用コピーを保存する空き容量が足りません。PCの空き容量を増やしてください。";
        case RecoveryFailure::recovered_mismatch: return "E2から回収したファイルを照合できません。USBをつなぎ直してください。";
        case RecoveryFailure::changed_during_recovery: return "回収中にE2上の録画が変わりました。次の接続で再確認します。";
        case RecoveryFailure::recovery_unfinished: return "残存データの回収を完了できませんでした。次の接続で再開します。";
        case RecoveryFailure::copies_unusable: return "診断用コピーを確認できないため、E2上の録画を保持しました。";
        case RecoveryFailure::changed_since_recovery: return "E2上の録画が診断時から変わったため、削除を中止しました。";
        case RecoveryFailure::copies_differ: return "診断用コピーとE2上の録画が一致しないため、削除を中止しました。";
    }
    return MSG_UNEXPECTED;
}

namespace detail {

fs::path problem_directory(const std::string& serial, const std::string& site_id, const std::string& name,
                           const std::optional<fs::path>& base) {
    // Both texts become path components, so they are checked before any path is built from them.
    if (!full_match(SITE_ID(), site_id)) throw ImportFailure(IdentityFailure::bad_site_id);
    if (!full_match(RECORDING_NAME(), name)) throw ImportFailure(DeviceFailure::bad_name);
    const fs::path root = base ? fs::absolute(*base) : platform::default_troubleshooting_root();
    const fs::path site = root / platform::path_from_utf8(site_id);
    // Hashing gives a folder name of fixed length in plain characters, whatever the serial
    // contains. Changing the 16 digits would separate existing folders from their device.
    const fs::path device = site / ("e2-" + crypto::sha256_hex(serial).substr(0, 16));
    const fs::path folder = device / name;
    if (platform::is_link(root)) throw ImportFailure(RecoveryFailure::unsafe_problem_folder);
    try {
        // Only the folders above the root are made with ordinary rights; the four levels from the
        // root down go through make_private_folder().
        if (root.has_parent_path()) fs::create_directories(root.parent_path());
    } catch (const std::system_error&) {
        throw ImportFailure(RecoveryFailure::unsafe_problem_folder);
    }
    // The order runs from outside to inside, so each level is checked before the next is created
    // in it.
    for (const fs::path& level : {root, site, device, folder}) make_private_folder(level);
    return folder;
}

std::string report_bytes(const ProblemReport& report) { return json_text::sorted_pretty(to_json(report)) + "\n"; }

void write_problem_report(const fs::path& directory, const ProblemReport& report) {
    const fs::path target = directory / REPORT_FILE;
    const fs::path temporary = directory / REPORT_TEMPORARY;
    if (platform::is_link(target) || platform::is_link(temporary)) throw ImportFailure(RecoveryFailure::unsafe_problem_folder);
    std::error_code ec;
    // A temporary file left by a stopped run would make the exclusive creation fail. An error here
    // is ignored, because that creation reports a name that is still taken.
    fs::remove(temporary, ec);
    {
        auto file = platform::File::create_exclusive_private(temporary);
        file.write_all(report_bytes(report));
        file.sync();
    }
    // The synced file replaces the report in one step, so a reader finds the old report or the new
    // one and never half of either. Syncing the directory afterwards makes the rename itself
    // durable.
    platform::atomic_replace(temporary, target);
    platform::sync_directory(directory);
}

}  // namespace detail

// ---------------------------------------------------------------- recovery

ProblemRecovery recover_problem_recording(DeviceBridge& adb, const RecordingInspection& inspection,
                                          const std::string& serial, const std::string& site_id,
                                          const StorageHealth& health, const std::optional<fs::path>& base) {
    const fs::path first = detail::problem_directory(serial, site_id, inspection.name, base);
    ProblemReport report;
    report.recording_name = inspection.name;
    report.device_serial = serial;
    report.detected_at = detail::utc_now_seconds();
    report.storage = health;
    report.missing = inspection.missing;
    report.empty = inspection.empty;
    report.unexpected = inspection.unexpected;
    report.links = inspection.links;

    // The device digests decide which folder is this recording's, so they come first; their
    // failure still ends as an interrupted recovery.
    std::optional<HashMap> before;
    std::optional<std::string> failure;
    // Turns a failure into text for the report. Exceptions of other types, such as
    // std::out_of_range from at(), pass through and no report is written.
    auto interrupted_by = [&](const auto& step) {
        try {
            step();
        } catch (const ImportFailure& e) {  // a cancel included
            failure = e.what();
        } catch (const std::system_error&) {
            failure = sentence(RecoveryFailure::recovery_unfinished);
        }
    };
    interrupted_by([&] { before = checksums(adb, inspection.name, inspection.files); });
    // Runs outside interrupted_by because without a folder there is no place for a report; its
    // failure goes to the caller.
    const fs::path directory = choose_problem_folder(first, inspection, before);

    if (!failure) {
        interrupted_by([&] {
            std::uint64_t total = 0;
            // Saturating addition keeps a huge total at the maximum, where the space check fails,
            // instead of wrapping to a small number that passes. Files already recovered count
            // too, so a resumed run asks for the full size again.
            for (const auto& [path, size] : inspection.sizes) total = saturating_add(total, size);
            if (platform::free_space(directory) < saturating_add(total, FREE_SPACE_RESERVE)) throw ImportFailure(RecoveryFailure::problem_no_space);
            const std::string folder = detail::remote(inspection.name);
            for (const auto& path : inspection.files)
                recover_file(adb, directory, folder, path, inspection.sizes.at(path), before->at(path));
            const RecordingInspection after = inspect_recording(adb, inspection.name);
            // The copies were verified against the first digests. Only if listing and digests are
            // still the same do they also describe what is on the device now.
            if (after != inspection || checksums(adb, after.name, after.files) != *before)
                throw ImportFailure(RecoveryFailure::changed_during_recovery);
        });
    }
    // report.files is left unfilled here, so an interrupted report lists no digests, even for
    // files that were copied.
    if (failure) {
        report.result = RecoveryResult::recovery_interrupted;
        report.error = *failure;
    } else {
        for (const auto& path : inspection.files)
            report.files[path] = FileRecord{inspection.sizes.at(path), before->at(path)};
        // Completeness and result are separate. A recording for manual review can have all its
        // copies and recovery_complete set, yet deletable_files() refuses it because of its
        // result.
        report.result = inspection.recoverable() ? RecoveryResult::recovered_partial : RecoveryResult::manual_review_required;
        report.recovery_complete = true;
    }
    detail::write_problem_report(directory, report);
    return {directory, report};
}

// ---------------------------------------------------------------- deletion after recovery

namespace {

// The report's file map, when the report allows a deletion at all.
Json deletable_files(const fs::path& directory, const std::string& name) {
    if (platform::entry_info(directory).kind != platform::EntryKind::directory ||
        platform::is_link(directory / REPORT_FILE))
        throw ImportFailure(RecoveryFailure::copies_unusable);
    // Checked before report.at("files") below, which would throw a JSON exception, not an
    // ImportFailure, if the key were absent.
    const ExistingReport existing = existing_report(directory);
    if (!existing.value || !existing.value->contains("files")) throw ImportFailure(RecoveryFailure::copies_unusable);
    const Json& report = *existing.value;
    auto text_is = [&](const char* key, std::string_view expected) {
        return json_text::string_member_is(report, key, expected);
    };
    auto none = [&](const char* key) {
        auto it = report.find(key);
        // An absent key counts as an empty list, but a value of another type, such as null, does
        // not.
        return it == report.end() || (it->is_array() && it->empty());
    };
    auto complete = report.find("recovery_complete");
    const Json& files = report.at("files");
    bool native_keys = files.is_object();
    // One foreign key spoils the whole map. An empty object passes here and is left to the
    // comparison with the device listing.
    if (native_keys)
        for (const auto& item : files.items()) native_keys = native_keys && is_native_file(item.key());
    // "missing" and "empty" are not tested, since a partly recovered recording is expected to have
    // gaps. Unexpected entries or links block the deletion, because the report holds no verified
    // copy of them.
    if (!text_is("schema", REPORT_SCHEMA) || !text_is("recording_name", name) || !text_is("result", RECOVERED_PARTIAL) ||
        complete == report.end() || *complete != true || !none("unexpected") || !none("links") || !native_keys)
        throw ImportFailure(RecoveryFailure::copies_unusable);
    return files;
}

bool copy_matches(const fs::path& directory, const std::string& path, std::uint64_t size, const std::string& digest,
                  const CancelEvent* cancel) {
    const fs::path copy = directory / platform::path_from_utf8(path);
    try {
        refuse_links_up_to(directory, copy);
        return file_matches(copy, size, digest, cancel);
    } catch (const ImportCancelled&) {
        // Must come before the ImportFailure handler, which would otherwise turn a cancel into a
        // mismatch.
        throw;
    } catch (const ImportFailure&) {
        // A link on the path or a read error counts as a copy that does not match, so the caller
        // refuses the deletion with copies_differ.
        return false;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace

std::string discard_recovered_problem(DeviceBridge& adb, const std::string& name, const fs::path& directory) {
    const StorageHealth health = storage_health(adb);
    // Comes before the report and the recording are read, so a card in doubtful health ends the
    // deletion with its own finding.
    if (!health.safe_to_delete()) throw ImportFailure(health.finding);
    const Json files = deletable_files(directory, name);

    const RecordingInspection inspection = inspect_recording(adb, name);
    std::set<std::string> reported;
    for (const auto& item : files.items()) reported.insert(item.key());
    // Compared as sets, so order does not matter. A file that has appeared or vanished since the
    // recovery stops the deletion before any hashing.
    if (!inspection.recoverable() || std::set<std::string>(inspection.files.begin(), inspection.files.end()) != reported)
        throw ImportFailure(RecoveryFailure::changed_since_recovery);
    const HashMap hashes = checksums(adb, name, inspection.files);

    for (const auto& path : inspection.files) {
        const std::uint64_t size = inspection.sizes.at(path);
        const auto reported = file_record_of(files.at(path));
        // Three sources must agree for each file: the report's record, the size and digest just
        // read from the device, and the PC copy, which is read again. A malformed record counts as
        // a difference.
        if (!reported || *reported != FileRecord{size, hashes.at(path)} || !copy_matches(directory, path, size, hashes.at(path), adb.cancel_event()))
            throw ImportFailure(RecoveryFailure::copies_differ);
    }
    // Reading the PC copies can take long, so the device is listed and hashed once more, and any
    // change since the first look ends the deletion.
    if (inspect_recording(adb, name) != inspection || checksums(adb, name, inspection.files) != hashes)
        throw ImportFailure(DeletionFailure::changed_during_check);
    // Hands over the sizes and digests just confirmed, not those of the report.
    return detail::delete_verified_recording(adb, name, inspection.sizes, hashes, REJECT_PREFIX);
}

}  // namespace kestrova::e2
