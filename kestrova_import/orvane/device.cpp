#include "orvane/device.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <system_error>

#include "base/ascii.h"
#include "base/crypto.h"
#include "base/json_text.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/system.h"

namespace kestrova::orvane {

namespace fs = std::filesystem;

namespace {

std::string join_remote(const std::string& directory, std::string_view name) { return directory + "/" + std::string(name); }

// A command whose empty or short answer would mean something: a cut one is a communication failure.
std::string whole_answer(DeviceBridge& adb, const std::string& command) {
    return adb.shell_to_end(command, DeviceBridge::DEFAULT_TIMEOUT, AdbFailure::communication);
}

// The answers of several reads carried by one command, each after a line of its own that
// holds the command's random token and the section's number: no name (it holds "/") and no file
// the device held before the command can print it.
class Sections {
public:
    Sections() : token_(crypto::random_string(32, "0123456789abcdef")) {}
    std::string marker(int section) const { return "KESTROVA/SECTION/" + token_ + "/" + std::to_string(section); }
    // Section 0 is what comes before marker 1; a section whose marker did not come, in its
    // order, is absent. Each is trimmed, as a command's whole answer is.
    std::vector<std::optional<std::string>> split(std::string_view output, int count) const {
        std::vector<std::optional<std::string>> parts(static_cast<std::size_t>(count) + 1);
        std::vector<std::string> markers;
        for (int section = 1; section <= count; ++section) markers.push_back(marker(section));
        std::size_t current = 0;
        std::string text;
        auto close = [&] { parts[current] = std::string(ascii::strip(text)); };
        for (std::size_t start = 0; start <= output.size();) {
            const std::size_t end = std::min(output.find('\n', start), output.size());
            const std::string_view line = output.substr(start, end - start);
            const auto next = std::find(markers.begin() + static_cast<std::ptrdiff_t>(current), markers.end(), line);
            if (next != markers.end()) {
                close();
                current = static_cast<std::size_t>(next - markers.begin()) + 1;
                text.clear();
            } else {
                text.append(line);
                text.push_back('\n');
            }
            start = end + 1;
        }
        close();
        return parts;
    }

private:
    std::string token_;
};

// complete()'s first read: the recording's names, its folders above it guarded.
std::string complete_listing_command(const std::string& remote) {
    const std::string r = shell_quote(remote);
    return directory_guard(remote.substr(0, remote.rfind('/'))) + " && if [ -d " + r + " ] && [ ! -L " + r +
           " ]; then ls -1 " + r + "; fi";
}

bool names_complete(std::string_view listing) {
    std::set<std::string> names;
    for (auto line : ascii::lines_of(listing)) names.insert(std::string(line));
    for (auto file : FILES)
        if (!names.count(std::string(file))) return false;
    if (names.count("failure.json")) return false;
    for (const auto& name : names)
        if (name.ends_with(".partial")) return false;
    return true;
}

// complete()'s second read: prints "complete" when every payload file is a regular,
// non-empty file and no link.
std::string complete_condition_command(const std::string& remote) {
    std::string conditions;
    for (auto file : FILES) {
        const std::string q = shell_quote(join_remote(remote, file));
        if (!conditions.empty()) conditions += " && ";
        conditions += "[ -f " + q + " ] && [ -s " + q + " ] && [ ! -L " + q + " ]";
    }
    return directory_guard(remote.substr(0, remote.rfind('/'))) + " && if " + conditions + "; then echo complete; fi";
}

// metadata()'s read in two pieces: what must hold before its size line (the folder guarded,
// the size known) and what prints the size and the text.
std::pair<std::string, std::string> metadata_read(const std::string& remote) {
    const std::string q = shell_quote(join_remote(remote, "metadata.json"));
    const std::string limit = std::to_string(METADATA_LIMIT);
    // Its size first, so a file over the limit is never read; head bounds the read should it
    // grow meanwhile.
    return {directory_guard(remote) + " && s=$(stat -c %s " + q + ")",
            "echo \"$s\" && if [ \"$s\" -le " + limit + " ]; then head -c " + std::to_string(METADATA_LIMIT + 1) + " " +
                q + "; fi"};
}

std::string sizes_command(const std::string& remote) {
    std::string command = directory_guard(remote);
    for (auto file : FILES) command += " && stat -c %s " + shell_quote(join_remote(remote, file));
    return command;
}

std::string checksums_command(const std::string& remote, const std::vector<std::string>& files) {
    std::string command = directory_guard(remote) + " && sha256sum";
    for (const auto& file : files) command += " " + shell_quote(join_remote(remote, file));
    return command;
}

}  // namespace

std::string sentence(DeviceFailure code, const FailureDetails&) {
    switch (code) {
        case DeviceFailure::package:
            return "端末の撮影アプリを確認できません。管理者に端末の設定を確認してもらってください。";
        case DeviceFailure::device_metadata:
            return "端末の録画情報を読み込めません。録画の保存が終わってから、もう一度「接続」を押してください。";
        case DeviceFailure::data_check:
            return "端末の録画データを確認できません。USBケーブルをつなぎ直し、もう一度「接続」を押してください。";
        case DeviceFailure::data_read:
            return "端末の録画データを読み込めません。録画の保存が終わってから、もう一度「接続」を押してください。";
        case DeviceFailure::other_site: return "録画識別子と事業所の設定が一致しません。管理者に確認してください。";
        case DeviceFailure::id_not_saved: return "録画識別子を端末へ保存できませんでした。管理者に確認してください。";
    }
    return sentence(CommonFailure::unexpected);
}

std::string recordings_root(std::string_view package) {
    return "/sdcard/Android/data/" + std::string(package) + "/files/recordings";
}

// ---------------------------------------------------------------- parsing

std::map<std::string, std::string> parse_checksums(std::string_view output, std::string_view recording_path,
                                                   const std::vector<std::string>& requested) {
    const std::string prefix = std::string(recording_path) + "/";
    std::map<std::string, std::string> result;
    for (std::string_view line : ascii::lines_of(output)) {
        std::size_t split = 0;
        while (split < line.size() && !ascii::is_space(line[split])) ++split;
        std::string_view digest = line.substr(0, split);
        std::string_view rest = ascii::strip(line.substr(split));
        if (split == line.size() || !full_match(HASH(), digest)) throw ImportFailure(DeviceFailure::data_check);
        if (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
        std::string name(rest);
        if (std::find(requested.begin(), requested.end(), name) == requested.end() || result.count(name))
            throw ImportFailure(DeviceFailure::data_check);
        result[name] = std::string(digest);
    }
    if (result.size() != std::set<std::string>(requested.begin(), requested.end()).size())
        throw ImportFailure(DeviceFailure::data_check);
    return result;
}

std::map<std::string, std::uint64_t> parse_sizes(std::string_view output) {
    auto lines = ascii::lines_of(output);
    std::vector<std::uint64_t> values;
    for (std::string_view line : lines) {
        line = ascii::strip(line);
        if (line.size() > 19 || !ascii::digits(line))
            throw ImportFailure(DeviceFailure::data_check);
        values.push_back(std::stoull(std::string(line)));
    }
    if (values.size() != FILES.size() || std::any_of(values.begin(), values.end(), [](auto v) { return v == 0; }))
        throw ImportFailure(DeviceFailure::data_read);
    std::map<std::string, std::uint64_t> sizes;
    for (std::size_t i = 0; i < FILES.size(); ++i) sizes[std::string(FILES[i])] = values[i];
    return sizes;
}

// ---------------------------------------------------------------- device operations

std::string package(DeviceBridge& adb, const std::optional<std::string>& requested) {
    // An empty answer means no app, so a cut one must not pass for it.
    std::string output = whole_answer(adb, "pm list packages io.kestrova.orvane");
    std::set<std::string> lines;
    for (auto line : ascii::lines_of(output)) lines.insert(std::string(ascii::strip(line)));
    std::vector<std::string> candidates;
    if (requested) candidates.push_back(*requested);
    else candidates.assign(PACKAGES.begin(), PACKAGES.end());
    std::vector<std::string> installed;
    for (const auto& candidate : candidates)
        if (lines.count("package:" + candidate)) installed.push_back(candidate);
    if (installed.size() != 1) throw ImportFailure(DeviceFailure::package);
    return installed.front();
}

std::string directory_guard(std::string_view path) {
    std::string guard;
    for (std::size_t end = path.find('/', 1); end != std::string_view::npos;) {
        const std::size_t next = path.find('/', end + 1);
        const std::string folder = shell_quote(path.substr(0, next));
        if (!guard.empty()) guard += " && ";
        guard += "[ -d " + folder + " ] && [ ! -L " + folder + " ]";
        end = next;
    }
    return guard.empty() ? "true" : guard;
}

std::string listing_command(const std::string& folder) {
    const std::string f = shell_quote(folder);
    // Only builtins, printf and test, which toybox, busybox and coreutils share. `ws` holds
    // the white space that trimming removes (ascii::is_space); an unmatched pattern stays as
    // it is and is told apart by the test for an entry.
    // One brace group, so a guard before it with && keeps all of it from running.
    return "{ nl=$(printf '\\012.'); nl=${nl%.}; cr=$(printf '\\015'); "
           "ws=$(printf ' \\011\\012\\013\\014\\015\\034\\035\\036\\037'); "
           "for f in " + f + "/* " + f + "/.[!.]* " + f + "/..?*; do "
           "if [ -e \"$f\" ] || [ -L \"$f\" ]; then b=${f##*/}; case $b in "
           "*\"$nl\"*|*\"$cr\"*|[\"$ws\"]*|*[\"$ws\"]) echo " + std::string(UNREADABLE_ENTRY) + ";; "
           "*) printf '%s\\n' \"$b\";; esac; fi; done; }";
}

std::optional<FolderListing> parse_listing(std::string_view output) {
    FolderListing listing;
    std::set<std::string> seen;
    for (std::string_view line : ascii::lines_of(output)) {
        if (line == UNREADABLE_ENTRY) {
            ++listing.unreadable;
            continue;
        }
        if (line.empty() || line.find('/') != std::string_view::npos || !seen.emplace(line).second) return std::nullopt;
    }
    listing.names.assign(seen.begin(), seen.end());
    return listing;
}

FolderListing recordings_listing(DeviceBridge& adb, const std::string& root) {
    const std::string r = shell_quote(root);
    // A root that does not exist has no recordings; one that is, or lies below, a link is refused.
    const std::string output = whole_answer(adb, "if [ ! -e " + r + " ] && [ ! -L " + r + " ]; then :; else " +
                                                     directory_guard(root) + " && " + listing_command(root) + "; fi");
    std::optional<FolderListing> listing = parse_listing(output);
    if (!listing) throw ImportFailure(AdbFailure::communication);
    std::erase_if(listing->names, [](const std::string& name) { return !full_match(CLIP_NAME(), name); });
    return *listing;
}

std::vector<std::string> clip_names(DeviceBridge& adb, const std::string& root) {
    return recordings_listing(adb, root).names;
}

bool complete(DeviceBridge& adb, const std::string& remote) {
    // The folders above the recording must still be folders; the recording itself missing
    // or a link only makes it "not complete".
    if (!names_complete(whole_answer(adb, complete_listing_command(remote)))) return false;
    return whole_answer(adb, complete_condition_command(remote)) == "complete";
}

namespace {

// metadata()'s answer: the size line, then the text.
Json metadata_of_answer(const std::string& answer) {
    const std::size_t end_of_size = std::min(answer.find('\n'), answer.size());
    const std::string_view size = std::string_view(answer).substr(0, end_of_size);
    if (size.empty() || size.size() > 19 || !ascii::digits(size)) throw ImportFailure(DeviceFailure::device_metadata);
    const std::string_view text = std::string_view(answer).substr(std::min(end_of_size + 1, answer.size()));
    if (std::stoull(std::string(size)) > METADATA_LIMIT || text.size() > METADATA_LIMIT)
        throw ImportFailure(RecordingFailure::metadata_unreadable);
    Json value;
    try {
        // Exact: every value read here is written back by ensure_unit_id.
        value = json_text::parse_exact(text);
    } catch (const Json::exception&) {
        throw ImportFailure(DeviceFailure::device_metadata);
    }
    return validate_metadata(value);
}

}  // namespace

Json metadata(DeviceBridge& adb, const std::string& remote) {
    const auto [condition, read] = metadata_read(remote);
    return metadata_of_answer(whole_answer(adb, condition + " && " + read));
}

std::map<std::string, std::uint64_t> sizes(DeviceBridge& adb, const std::string& remote) {
    // A cut answer would count fewer files.
    return parse_sizes(whole_answer(adb, sizes_command(remote)));
}

Json RecordingState::read_metadata() const {
    if (!metadata) std::rethrow_exception(metadata_failure);
    return *metadata;
}

std::map<std::string, std::uint64_t> RecordingState::sizes() const {
    // Their command failed: what sizes() raises then.
    if (!sizes_answer) throw ImportFailure(AdbFailure::communication);
    return parse_sizes(*sizes_answer);
}

RecordingState recording_state(DeviceBridge& adb, const std::string& remote, bool with_sizes) {
    const Sections parts;
    const auto [condition, read] = metadata_read(remote);
    // The reads that fail as a command when they fail alone (a missing metadata.json, a file
    // gone) are conditions here, so that one of them leaves the others standing; their section
    // then does not come.
    std::string command = complete_listing_command(remote) + " && echo " + parts.marker(1) + " && " +
                          complete_condition_command(remote) + " && if " + condition + "; then echo " +
                          parts.marker(2) + " && " + read + " && echo; fi";
    if (with_sizes)
        command += " && if o=$(" + sizes_command(remote) + "); then echo " + parts.marker(3) + " && echo \"$o\"; fi";
    const auto answer = parts.split(whole_answer(adb, command), 3);
    if (!answer[1]) throw ImportFailure(AdbFailure::communication);
    RecordingState state;
    state.complete = names_complete(*answer[0]) && *answer[1] == "complete";
    if (!answer[2]) {
        state.metadata_failure = std::make_exception_ptr(ImportFailure(AdbFailure::communication));
    } else {
        try {
            state.metadata = metadata_of_answer(*answer[2]);
        } catch (const ImportFailure&) {
            state.metadata_failure = std::current_exception();
        }
    }
    if (with_sizes) state.sizes_answer = answer[3];
    return state;
}

HashedRecording checksums_and_complete(DeviceBridge& adb, const std::string& remote) {
    const Sections parts;
    const std::vector<std::string> files(FILES.begin(), FILES.end());
    const DeviceBridge::MarkedAnswer answer = adb.shell_until_end(
        checksums_command(remote, files) + " && echo " + parts.marker(1) + " && " + complete_listing_command(remote) +
            " && echo " + parts.marker(2) + " && " + complete_condition_command(remote),
        CHECKSUM_TIMEOUT);
    const auto split = parts.split(answer.output, 2);
    // Cut in the digests: as checksums() alone; cut after them: as complete() alone.
    HashedRecording result{parse_checksums(*split[0], remote, files), false};
    if (!answer.whole || !split[1] || !split[2]) throw ImportFailure(AdbFailure::communication);
    result.complete = names_complete(*split[1]) && *split[2] == "complete";
    return result;
}

std::map<std::string, std::string> checksums(DeviceBridge& adb, const std::string& remote,
                                             const std::vector<std::string>& files) {
    std::set<std::string> unique(files.begin(), files.end());
    bool subset = std::all_of(files.begin(), files.end(), [](const std::string& f) {
        return std::find(FILES.begin(), FILES.end(), f) != FILES.end();
    });
    if (files.empty() || unique.size() != files.size() || !subset)
        throw std::invalid_argument("Checksum files must be a nonempty subset of the recording files");
    // No end marker: the parser wants every requested name with a whole digest, so a cut answer fails anyway.
    return parse_checksums(adb.shell(checksums_command(remote, files), CHECKSUM_TIMEOUT), remote, files);
}

namespace {

// write_metadata()'s push; gives back the command that moves the pushed file into place.
std::string push_metadata(DeviceBridge& adb, const std::string& remote, const Json& metadata) {
    std::string text = json_text::pretty(metadata) + "\n";
    if (platform::windows()) {
        std::string crlf;
        crlf.reserve(text.size() + text.size() / 16);
        for (char c : text) {
            if (c == '\n') crlf.push_back('\r');
            crlf.push_back(c);
        }
        text = std::move(crlf);
    }
    // The copy on the PC must pass the same size rule; refused before the device is touched.
    if (text.size() > METADATA_LIMIT) throw ImportFailure(RecordingFailure::metadata_unreadable);
    fs::path temporary = platform::temporary_directory() /
                         ("kestrova-metadata-" + crypto::random_string(16, "abcdefghijklmnopqrstuvwxyz0123456789"));
    struct Remove {
        fs::path path;
        ~Remove() {
            std::error_code ec;
            fs::remove(path, ec);
        }
    } remove{temporary};
    {
        auto file = platform::File::create_exclusive_private(temporary);
        file.write_all(text);
        file.sync();
    }
    const std::string partial = join_remote(remote, "metadata.json.kestrova-partial");
    adb.push(temporary, partial, DeviceBridge::DEFAULT_TIMEOUT);
    const std::string q = shell_quote(partial);
    return directory_guard(remote) + " && test -s " + q + " && mv " + q + " " +
           shell_quote(join_remote(remote, "metadata.json"));
}

}  // namespace

void write_metadata(DeviceBridge& adb, const std::string& remote, const Json& metadata) {
    adb.shell(push_metadata(adb, remote, metadata));
}

Json ensure_unit_id(DeviceBridge& adb, const std::string& remote, const std::string& site_id) {
    return ensure_unit_id(adb, remote, site_id, metadata(adb, remote));
}

Json ensure_unit_id(DeviceBridge& adb, const std::string& remote, const std::string& site_id, const Json& read) {
    std::optional<std::string> unit_id;
    if (auto it = read.find("unit_id"); it != read.end() && it->is_string()) unit_id = it->get<std::string>();
    // The whole unit id names the site: site "a" never claims a recording of site "a_b".
    if (unit_id && !unit_id_of_site(*unit_id, site_id)) throw ImportFailure(DeviceFailure::other_site);
    if (unit_id) {
        auto site = read.find("site_id");
        if (site != read.end() && site->is_string() && site->get<std::string>() == site_id) return read;
    }
    Json updated = read;
    Json created_at = read.contains("created_at") ? read["created_at"] : Json();
    updated["unit_id"] = unit_id ? *unit_id : create_unit_id(site_id, created_at);
    updated["site_id"] = site_id;
    // The move and the read that checks it, in one command.
    const auto [condition, check] = metadata_read(remote);
    Json after =
        metadata_of_answer(whole_answer(adb, push_metadata(adb, remote, updated) + " && " + condition + " && " + check));
    if (!json_equal(after, updated)) throw ImportFailure(DeviceFailure::id_not_saved);
    return after;
}

}  // namespace kestrova::orvane
