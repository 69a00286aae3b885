/*
 * Turns shell commands run on the recorder into checked C++ values. An operation typically builds
 * its path through `detail::remote`, which refuses a name that is not a recording's, quotes it for
 * the shell, reads the answer with `read_to_end` and hands the text to a parser that throws when a
 * line does not fit the request. `probe` and `checksums` call the bridge's plain `shell` instead,
 * since their answers prove themselves. `inspect_recording` feeds `complete`, which in turn gates
 * `describe`. Nothing is kept between calls, so a result describes the card only at the moment it
 * was read.
 */
#include "e2/device.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <set>
#include <system_error>

#include "base/ascii.h"
#include "base/crypto.h"

namespace kestrova::e2 {

namespace {

// When either test fails the shell prints nothing, so `probe` sees a different text rather than an
// error.
constexpr const char* PROBE_COMMAND =
    "if [ -r /customer/sample_code/bin/sxr/prog_sxrservice ] && [ -d /customer/sd ]; then printf KESTROVA_E2; fi";
// grep exits 1 when nothing matches; `|| true` makes that a normal empty answer, which
// `classify_storage` reports as unavailable. The spaces around the path keep a mount such as
// /customer/sd2 from matching.
constexpr const char* MOUNT_COMMAND = "mount | grep ' on /customer/sd ' || true";
// dmesg's own failure would vanish in the pipeline, so it is asked for on its own first.
constexpr const char* KERNEL_COMMAND =
    "dmesg >/dev/null 2>&1 || echo KESTROVA_DMESG_FAILED; "
    "dmesg | grep -i -E 'FAT-fs \\(mmcblk0p1\\):|Buffer I/O error|end_request: I/O error|mmc0:.*error' | tail -20 || true";
// A missing file is an ordinary case and gives empty text, which `classify_storage` takes as
// neither clean nor unclean.
constexpr const char* PREVIOUS_SHUTDOWN_COMMAND = "cat /tmp/e2-previous-shutdown.txt 2>/dev/null || true";

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// bytes above 127 could become as plain char.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// A file-system error line of the FAT driver: "FAT-fs (mmcblk0p1): error, ..." (already lower case).
bool fat_error_line(std::string_view line) {
    // The line may start with a kernel timestamp, so the driver's tag is searched for rather than
    // expected at position 0.
    const std::size_t start = line.find("fat-fs (");
    if (start == std::string_view::npos) return false;
    const std::size_t close = line.find("): ", start);
    // Skips the three characters of "): ". In "fat-fs (mmcblk0p1): error, x" the bracket closes at
    // 17, so the text tested starts at 20 with "error". A notice such as "volume was not properly
    // unmounted" does not count here.
    return close != std::string_view::npos && line.substr(close + 3).starts_with("error");
}

StorageHealth health(StorageFinding finding, std::vector<std::string> details = {}) {
    return StorageHealth{finding, std::move(details)};
}

// A folder that is missing or is itself a link prints nothing and still succeeds, so it looks like
// an empty listing. A find that fails passes its status on, which breaks the && chain built in
// `recording_entries`.
std::string guarded_find(const std::string& folder, const std::string& predicate) {
    const std::string r = shell_quote(folder);
    return "if [ -d " + r + " ] && [ ! -L " + r + " ]; then find " + r + " " + predicate + " -print; fi";
}

// Folder and path are joined before quoting, so the shell sees one word whatever characters the
// path holds.
std::string quoted_file(const std::string& folder, std::string_view path) {
    return shell_quote(folder + "/" + std::string(path));
}

}  // namespace

std::string sentence(DeviceFailure code, const FailureDetails&) {
    switch (code) {
        case DeviceFailure::clock_unreadable: return "E2の時計を確認できません。USBをつなぎ直してください。";
        case DeviceFailure::clock_off: return "E2の時計をPCの日時に合わせられません。USBをつなぎ直してください。";
        case DeviceFailure::bad_name: return "E2の録画フォルダ名を確認できません。端末を再確認してください。";
        case DeviceFailure::listing: return "E2の録画ファイル一覧を確認できません。端末を再確認してください。";
        case DeviceFailure::sizes: return "E2の録画サイズを確認できません。端末を再確認してください。";
        case DeviceFailure::not_saved: return "E2の録画保存が完了していません。録画停止後にもう一度お試しください。";
        case DeviceFailure::hashes: return "E2の録画を照合できません。USB接続を確認してください。";
        case DeviceFailure::device_info: return "E2の録画情報を読み込めません。録画の保存状態を確認してください。";
    }
    // The switch has no default, which lets a compiler warn about a new enumerator without a
    // sentence; only a value outside the enum gets here.
    return MSG_UNEXPECTED;
}

std::string_view to_string(StorageCode code) {
    switch (code) {
        case StorageCode::ok: return "ok";
        case StorageCode::unclean: return "unclean";
        case StorageCode::io_error: return "io-error";
        case StorageCode::unavailable: return "unavailable";
        case StorageCode::unknown: return "unknown";
    }
    return "unknown";
}

std::string sentence(StorageFinding finding, const FailureDetails&) {
    switch (finding) {
        case StorageFinding::mounted: return "SDカードは正常にマウントされています。";
        case StorageFinding::safe_stop: return "E2の前回の安全停止を確認済みです。";
        case StorageFinding::unclean_power: return "前回の電源終了は確認できませんでした。現在のSDカードと録画データを照合して処理します。";
        case StorageFinding::unclean_card:
            return "前回のSDカード終了は確認できませんでした。現在のSDカードと録画データを照合して処理します。";
        case StorageFinding::io_error: return "SDカードとの読み書きでエラーが検出されました。原本を保持し、カードをMacで確認してください。";
        case StorageFinding::unavailable: return "SDカードが読み書き可能な状態ではありません。カードをMacで確認してください。";
        case StorageFinding::unknown:
            return "SDカードの状態を確認できません。録画はコピーできますが、端末からは削除しません。";
    }
    return MSG_UNEXPECTED;
}

// This grouping also decides deletion: `StorageHealth::safe_to_delete` accepts ok and unclean, so
// moving a finding to another code changes which cards may be deleted from.
StorageCode storage_code(StorageFinding finding) {
    switch (finding) {
        case StorageFinding::mounted:
        case StorageFinding::safe_stop: return StorageCode::ok;
        case StorageFinding::unclean_power:
        case StorageFinding::unclean_card: return StorageCode::unclean;
        case StorageFinding::io_error: return StorageCode::io_error;
        case StorageFinding::unavailable: return StorageCode::unavailable;
        case StorageFinding::unknown: return StorageCode::unknown;
    }
    return StorageCode::unknown;
}

// ---------------------------------------------------------------- shell helpers

namespace detail {

// The pattern must match the whole name before the name becomes part of a path or a command.
std::string remote(std::string_view name) {
    if (!full_match(RECORDING_NAME(), name)) throw ImportFailure(DeviceFailure::bad_name);
    return std::string(ROOT) + "/" + std::string(name);
}

// The first matching verdict wins, from worst to best: no kernel log, not mounted read-write, I/O
// or FAT errors, then the two unclean findings. Reordering the returns would let a milder finding
// hide a worse one.
StorageHealth classify_storage(std::string_view mount, std::string_view kernel, std::string_view previous_shutdown) {
    std::vector<std::string> details;
    for (std::string_view line : ascii::lines_of(kernel)) {
        // Without the kernel log an I/O error cannot be ruled out, so the answer is unknown even
        // if the mount looks fine. Details gathered so far are dropped.
        if (line == DMESG_FAILED) return health(StorageFinding::unknown);
        if (!ascii::strip(line).empty()) details.emplace_back(line);
    }
    // Only these two exact words count as a statement by the recorder; other text is ignored and
    // not reported in the details.
    const std::string previous(ascii::strip(previous_shutdown));
    if (previous == "clean" || previous == "unclean") details.push_back("previous_shutdown=" + previous);

    // A line such as "/dev/mmcblk0p1 on /customer/sd type vfat (rw,relatime)" passes all three
    // tests; with "(ro,relatime)" the card is unavailable.
    if (!contains(mount, " on /customer/sd ") || !contains(mount, " type vfat ") || !contains(mount, "(rw,"))
        return health(StorageFinding::unavailable, std::move(details));
    // The kernel lines were picked by a case-insensitive grep, so they are lowered before being
    // compared with the lower-case needles below.
    const std::string lowered = lower(kernel);
    bool io_error = contains(lowered, "i/o error") || (contains(lowered, "mmc0:") && contains(lowered, "error"));
    // Corruption the FAT driver found on the card is as bad as a failed read.
    for (std::string_view line : ascii::lines_of(lowered)) io_error = io_error || fat_error_line(line);
    if (io_error) return health(StorageFinding::io_error, std::move(details));
    // The recorder's own "unclean" is enough by itself, whether or not the kernel complained about
    // the card.
    if (previous == "unclean") return health(StorageFinding::unclean_power, std::move(details));
    // The kernel's complaint is outweighed by a recorded "clean", giving safe_stop and code ok.
    // With no usable record the same complaint gives unclean_card.
    if (contains(lowered, "volume was not properly unmounted")) {
        if (previous == "clean") return health(StorageFinding::safe_stop, std::move(details));
        return health(StorageFinding::unclean_card, std::move(details));
    }
    return health(StorageFinding::mounted, std::move(details));
}

// Sorts the four listings into native files, links and everything else. One malformed line rejects
// the whole answer, because a partly understood folder could pass for a complete one.
RecordingEntries parse_entries(std::string_view folder, std::string_view regular, std::string_view links,
                               std::string_view directories, std::string_view others) {
    const std::string prefix = std::string(folder) + "/";
    std::set<std::string> seen;
    // Cuts the folder off: "/customer/sd/X/metainfo.json" becomes "metainfo.json" for folder
    // "/customer/sd/X". `seen` spans all four listings, so a path reported under two types, as
    // when the folder changes between the finds, also fails.
    auto relative = [&](std::string_view line) {
        if (!line.starts_with(prefix) || line.size() == prefix.size()) throw ImportFailure(DeviceFailure::listing);
        std::string path(line.substr(prefix.size()));
        if (!seen.insert(path).second) throw ImportFailure(DeviceFailure::listing);
        return path;
    };
    RecordingEntries entries;
    for (std::string_view line : ascii::lines_of(regular)) {
        std::string path = relative(line);
        (is_native_file(path) ? entries.files : entries.unexpected).push_back(std::move(path));
    }
    for (std::string_view line : ascii::lines_of(directories)) {
        std::string path = relative(line);
        // The expected subdirectories are accepted silently; any other is recorded with a trailing
        // slash to tell it from a file.
        if (std::find(SUBDIRECTORIES.begin(), SUBDIRECTORIES.end(), path) == SUBDIRECTORIES.end())
            entries.unexpected.push_back(path + "/");
    }
    for (std::string_view line : ascii::lines_of(links)) entries.links.push_back(relative(line));
    // FIFOs, sockets and device nodes: never part of a recording, and they would stop a deletion's rmdir.
    for (std::string_view line : ascii::lines_of(others)) entries.unexpected.push_back(relative(line));
    return entries;
}

// Answers carry no names and are matched by position, so `files` must be in the order the stat
// commands ran. For files a and b, the lines "10" and "0" give a=10 and b=0.
SizeMap parse_sizes(std::string_view output, const std::vector<std::string>& files) {
    const auto lines = ascii::lines_of(output);
    if (lines.size() != files.size()) throw ImportFailure(DeviceFailure::sizes);
    SizeMap sizes;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto value = decimal(ascii::strip(lines[i]));
        // Zero is a valid size here; the callers judge it. `inspect_recording` lists the file as
        // empty, while the two-argument `sizes` throws not_saved.
        if (!value || *value < 0) throw ImportFailure(DeviceFailure::sizes);
        sizes[files[i]] = static_cast<std::uint64_t>(*value);
    }
    return sizes;
}

// Unlike sizes, digests are matched by the path printed beside them, so the order of the lines
// does not matter.
HashMap parse_checksums(std::string_view output, std::string_view folder, const std::vector<std::string>& files) {
    const std::string prefix = std::string(folder) + "/";
    const std::set<std::string> requested(files.begin(), files.end());
    HashMap hashes;
    for (std::string_view line : ascii::lines_of(output)) {
        // The digest runs to the first blank; stripping the remainder removes the separator
        // sha256sum prints before the path.
        std::size_t split = 0;
        while (split < line.size() && !ascii::is_space(line[split])) ++split;
        const std::string_view digest = line.substr(0, split);
        const std::string_view rest = ascii::strip(line.substr(split));
        if (!full_match(HASH(), digest) || !rest.starts_with(prefix)) throw ImportFailure(DeviceFailure::hashes);
        std::string path(rest.substr(prefix.size()));
        // A path that was not asked for, or that comes twice, rejects the answer.
        if (!requested.count(path) || hashes.count(path)) throw ImportFailure(DeviceFailure::hashes);
        hashes[std::move(path)] = std::string(digest);
    }
    // The keys are distinct and all requested, so equal counts mean full coverage: 13 digests for
    // 14 paths fail here.
    if (hashes.size() != requested.size()) throw ImportFailure(DeviceFailure::hashes);
    return hashes;
}

RecordingEntries recording_entries(DeviceBridge& adb, const std::string& name) {
    const std::string folder = remote(name);
    // The four listings in one shell call, each ended by a line of its own that no file name
    // can forge (a token the device never saw before); a listing that fails ends the chain.
    const std::string separator = std::string(SHELL_END_PREFIX) + "listing/" + crypto::random_string(32, "0123456789abcdef");
    // The order must match the parameters of `parse_entries`: regular, links, directories, others.
    // `-mindepth 1` leaves out the folder itself, whose line would lack the "/" prefix and fail
    // the parse.
    constexpr std::array<const char*, 4> PREDICATES = {"-type f", "-type l", "-mindepth 1 -type d",
                                                       "! -type f ! -type d ! -type l"};
    std::string command;
    for (const char* predicate : PREDICATES) {
        if (!command.empty()) command += " && ";
        // The bare echo makes sure the separator starts on a fresh line; the blank line it may add
        // is stripped when the listing is stored.
        command += guarded_find(folder, predicate) + " && echo && echo " + separator;
    }
    const std::string output = read_to_end(adb, command, LIST_TIMEOUT, DeviceFailure::listing);
    std::vector<std::string> listings;
    std::string current;
    std::size_t start = 0;
    // `<=` lets the piece after the last line break be handled too; it is empty when the output
    // ends with one.
    while (start <= output.size()) {
        std::size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        const std::string_view line(output.data() + start, end - start);
        if (line == separator) {
            listings.emplace_back(ascii::strip(current));
            current.clear();
        } else {
            current.append(line).push_back('\n');
        }
        start = end + 1;
    }
    // Four separators and nothing after the last one prove that all four finds ran to their end.
    if (listings.size() != PREDICATES.size() || !ascii::strip(current).empty()) throw ImportFailure(DeviceFailure::listing);
    return parse_entries(folder, listings[0], listings[1], listings[2], listings[3]);
}

// The stats are chained with &&, so the first path that cannot be read ends the output and the
// line count no longer fits. Order of output is therefore the order of `files`.
SizeMap sizes(DeviceBridge& adb, const std::string& name, const std::vector<std::string>& files) {
    if (files.empty()) return {};
    const std::string folder = remote(name);
    std::string command;
    for (const auto& path : files) {
        if (!command.empty()) command += " && ";
        command += "stat -c %s " + quoted_file(folder, path);
    }
    return parse_sizes(read_to_end(adb, command, LIST_TIMEOUT, DeviceFailure::sizes), files);
}

}  // namespace detail

// ---------------------------------------------------------------- operations

bool probe(DeviceBridge& adb) {
    try {
        // The whole answer must equal the word; extra output from another device's shell means no
        // match.
        return adb.shell(PROBE_COMMAND, PROBE_TIMEOUT) == "KESTROVA_E2";
    } catch (const ImportFailure&) {
        return false;
    } catch (const std::system_error&) {
        return false;
    }
}

// Works in two calls: one sets the clock and tries to store it, the other reads it back. Only the
// read-back decides success; a failed hardware clock write is merely noted in the result.
ClockSync sync_clock(DeviceBridge& adb, std::optional<std::chrono::system_clock::time_point> now) {
    using namespace std::chrono;
    const auto instant = now.value_or(system_clock::now());
    // The command carries whole seconds, so the fraction is dropped first and `set_to` is exactly
    // what the device was told.
    const std::int64_t seconds = floor<std::chrono::seconds>(instant.time_since_epoch()).count();
    // `iso_utc` takes microseconds. Keeping 19 characters cuts whatever follows the seconds, and
    // replacing the T at index 10 gives "2024-01-31 09:05:00".
    std::string text = detail::iso_utc(seconds * 1000000).substr(0, 19);  // 2024-01-31T09:05:00
    text[10] = ' ';

    ClockSync result;
    result.set_to = seconds;
    // The clock counts from the moment it was set; `sync` may take long on a slow card, so the
    // read-back is compared with the set time plus what elapsed until it answered.
    const auto sent = steady_clock::now();
    // If `date -s` fails, the `if` prints nothing and this call raises no error; the comparison
    // below has to notice the wrong clock. The marker is printed only when hwclock fails.
    const std::string set_output = detail::read_to_end(
        adb,
        "if date -u -s " + shell_quote(text) + " >/dev/null; then TZ=UTC0 hwclock -w -u >/dev/null 2>&1 || echo " +
            std::string(detail::NO_RTC) + "; sync; fi",
        SET_CLOCK_TIMEOUT, DeviceFailure::clock_unreadable);
    for (std::string_view line : ascii::lines_of(set_output))
        if (ascii::strip(line) == detail::NO_RTC) result.hardware_clock_saved = false;
    if (!result.hardware_clock_saved) result.details.push_back("hwclock=failed");

    const std::string read = detail::read_to_end(adb, "date -u +%s", READ_CLOCK_TIMEOUT, DeviceFailure::clock_unreadable);
    const auto answered = steady_clock::now();
    const auto device = detail::decimal(read);
    if (!device) throw ImportFailure(DeviceFailure::clock_unreadable);
    result.device_clock = *device;
    // Set to 1000 and answered 12 seconds later, the device should show 1012, and 1002 to 1022 is
    // accepted, both ends included. The steady clock keeps a change of the PC's own time out of
    // the measurement.
    const std::int64_t expected = seconds + duration_cast<std::chrono::seconds>(answered - sent).count();
    if (*device > expected + CLOCK_TOLERANCE_SECONDS || *device < expected - CLOCK_TOLERANCE_SECONDS)
        throw ImportFailure(DeviceFailure::clock_off);
    return result;
}

// The three reads are judged together or not at all: if one is cut, the finding is unknown, which
// `safe_to_delete` refuses.
StorageHealth storage_health(DeviceBridge& adb) {
    std::string mount, kernel, previous;
    try {
        mount = detail::read_to_end(adb, MOUNT_COMMAND, STORAGE_TIMEOUT, StorageFinding::unknown);
        kernel = detail::read_to_end(adb, KERNEL_COMMAND, STORAGE_TIMEOUT, StorageFinding::unknown);
        previous = detail::read_to_end(adb, PREVIOUS_SHUTDOWN_COMMAND, STORAGE_TIMEOUT, StorageFinding::unknown);
    } catch (const ImportFailure&) {
        return health(StorageFinding::unknown);
    }
    return detail::classify_storage(mount, kernel, previous);
}

std::vector<std::string> clip_names(DeviceBridge& adb) {
    const std::string root(ROOT);
    // A missing root prints nothing and gives an empty list, whereas a cut listing throws, so the
    // two can be told apart.
    const std::string output =
        detail::read_to_end(adb, "if [ -d " + root + " ]; then ls -1 " + root + "; fi", LIST_TIMEOUT, DeviceFailure::listing);
    std::vector<std::string> names;
    for (std::string_view line : ascii::lines_of(output))
        if (full_match(RECORDING_NAME(), line)) names.emplace_back(line);
    // Sorted again here by byte value, so the order does not depend on how the device's ls sorts.
    std::sort(names.begin(), names.end());
    return names;
}

// Only native regular files are measured; links and unexpected entries are listed by name and
// never passed to stat.
RecordingInspection inspect_recording(DeviceBridge& adb, const std::string& name) {
    detail::RecordingEntries entries = detail::recording_entries(adb, name);
    RecordingInspection inspection;
    inspection.name = name;
    inspection.sizes = detail::sizes(adb, name, entries.files);
    for (auto native : NATIVE_FILES)
        if (std::find(entries.files.begin(), entries.files.end(), native) == entries.files.end())
            inspection.missing.emplace_back(native);
    // `at` finds every path because `parse_sizes` stores one entry for each file it was given.
    for (const auto& path : entries.files)
        if (inspection.sizes.at(path) == 0) inspection.empty.push_back(path);
    // The list is moved away only now, after the size, missing and empty checks have read it.
    inspection.files = std::move(entries.files);
    std::sort(entries.unexpected.begin(), entries.unexpected.end());
    std::sort(entries.links.begin(), entries.links.end());
    inspection.unexpected = std::move(entries.unexpected);
    inspection.links = std::move(entries.links);
    return inspection;
}

// False can mean a faulty recording or a device that did not answer. Callers that need to know
// which must use `inspect_recording`.
bool complete(DeviceBridge& adb, const std::string& name) {
    try {
        return inspect_recording(adb, name).complete();
    } catch (const ImportFailure&) {
        return false;
    } catch (const std::system_error&) {
        return false;
    }
}

std::optional<RecordingIdentity> describe(DeviceBridge& adb, const std::string& name, const std::string& site_id) {
    // Because `complete` swallows device failures, an absent identity does not prove that the
    // recording is incomplete.
    if (!complete(adb, name)) return std::nullopt;
    const std::string folder = detail::remote(name);
    const std::string text =
        detail::read_to_end(adb, "cat " + quoted_file(folder, "metainfo.json"), LIST_TIMEOUT, DeviceFailure::device_info);
    Json source;
    try {
        // Exact: datasetType and chunkIndex are copied into metadata.json as they stand.
        source = json_text::parse_exact(text);
    } catch (const Json::exception&) {
        // The text arrived with its end marker, so a parse error comes from the stored file and
        // not from a cut transfer.
        throw ContentFailure(DeviceFailure::device_info);
    }
    const std::string rows = detail::read_to_end(adb, "cat " + quoted_file(folder, "Camera0/metainfo.csv"), LIST_TIMEOUT,
                                                 DeviceFailure::device_info);
    // Checked outside the try below, so a bad setting on this PC stays a plain ImportFailure and
    // is not blamed on the recording.
    if (!full_match(SITE_ID(), site_id)) throw ImportFailure(IdentityFailure::bad_site_id);
    // Nothing below reads the device: with a valid site id, whatever fails is the content.
    try {
        return identity(source, rows, site_id, name, std::nullopt, IdentityFailure::name_mismatch_usb);
    } catch (const ImportFailure& failure) {
        throw ContentFailure(failure);
    }
}

bool holds_test_recording(DeviceBridge& adb, const std::string& name) {
    if (!is_test_recording_name(name)) return false;
    const std::string folder = detail::remote(name), metainfo = quoted_file(folder, "metainfo.json");
    // The guards keep cat from reading through a link; when one fails, nothing is printed. A cut
    // answer still throws, so a lost connection is not mistaken for "no test recording".
    const std::string text = detail::read_to_end(adb,
                                                 "if [ -f " + metainfo + " ] && [ ! -L " + shell_quote(folder) +
                                                     " ] && [ ! -L " + metainfo + " ]; then cat " + metainfo + "; fi",
                                                 LIST_TIMEOUT, DeviceFailure::device_info);
    // Broken JSON is an ordinary "no" here, while `describe` treats it as a failure of the
    // content.
    try {
        return is_test_source(json_text::parse(text), name);
    } catch (const Json::exception&) {
        return false;
    }
}

// Asks for all native files without listing the folder first. A missing file therefore surfaces as
// a sizes failure, and an empty one as not_saved.
SizeMap sizes(DeviceBridge& adb, const std::string& name) {
    SizeMap result = detail::sizes(adb, name, {NATIVE_FILES.begin(), NATIVE_FILES.end()});
    for (const auto& [path, size] : result)
        if (size == 0) throw ImportFailure(DeviceFailure::not_saved);
    return result;
}

HashMap checksums(DeviceBridge& adb, const std::string& name, const std::vector<std::string>& files) {
    const std::set<std::string> unique(files.begin(), files.end());
    // Refused before the device is called. A repeated path would come back as two lines, which
    // `parse_checksums` rejects, and a path outside the native set must not reach the command.
    if (unique.size() != files.size() || !std::all_of(files.begin(), files.end(), [](const std::string& path) { return is_native_file(path); }))
        throw ImportFailure(DeviceFailure::hashes);
    if (files.empty()) return {};
    const std::string folder = detail::remote(name);
    std::string command = "sha256sum";
    for (const auto& path : files) command += " " + quoted_file(folder, path);
    // A cut answer cannot pass: every requested path must come back with a whole digest.
    return detail::parse_checksums(adb.shell(command, HASH_TIMEOUT), folder, files);
}

// Joins only the non-empty categories: two missing files and one link give "不足 2ファイル、リンク 1件".
std::string problem_message(const RecordingInspection& inspection, const StorageHealth& health) {
    std::vector<std::string> parts;
    if (!inspection.missing.empty()) parts.push_back("不足 " + std::to_string(inspection.missing.size()) + "ファイル");
    if (!inspection.empty.empty()) parts.push_back("空ファイル " + std::to_string(inspection.empty.size()) + "件");
    if (!inspection.unexpected.empty())
        parts.push_back("未対応ファイル " + std::to_string(inspection.unexpected.size()) + "件");
    if (!inspection.links.empty()) parts.push_back("リンク " + std::to_string(inspection.links.size()) + "件");
    std::string detail;
    for (const auto& part : parts) detail += (detail.empty() ? "" : "、") + part;
    // Used when all four lists are empty, so the brackets in the message are never blank.
    if (detail.empty()) detail = "録画構造の不一致";
    std::string message = "E2上の録画を取込対象から外しました（" + detail + "）。";
    // This only picks the wording. The caller must already have recovered the files, or saved the
    // list, before showing the text.
    message += inspection.recoverable() ? "残っているファイルをPCの診断フォルダへ回収しました。"
                                        : "自動削除せず、対象一覧を診断フォルダへ保存しました。";
    // The card's sentence is added for an unclean card too, although `safe_to_delete` accepts that
    // state.
    if (health.code() != StorageCode::ok) message += " " + health.message();
    return message;
}

}  // namespace kestrova::e2
