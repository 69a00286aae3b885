/*
 * Reads published recording folders back from disk into Recording values ready for display.
 * scan_recordings lists one root and passes each entry to read_recording, which throws at the
 * first check that fails; the scan drops that entry and goes on. Damage to the folder, its
 * metadata or its listed files rejects a recording, while an unusable shooting time or duration
 * only changes the text shown. Nothing is cached between calls, so a new scan reads the disk
 * again.
 */
#include "library.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "core/recording.h"
#include "base/json_text.h"
#include "platform/files.h"
#include "platform/system.h"
#include "platform/time.h"
#include "site.h"

namespace kestrova {

namespace {

constexpr const char* MSG_SITE_ID = "事業所の設定に誤りがあります。もう一度ログインしてください。";
constexpr const char* MSG_PLACE = "このPCの保存先を利用できません。管理者に保存場所を確認してもらってください。";
constexpr const char* MSG_OPEN = "この録画を開けません。もう一度「接続」を押して確認してください。";
constexpr const char* MSG_METADATA = "録画情報を読み込めません。管理者に確認してください。";
constexpr const char* MSG_FILE = "録画に必要なファイルを読み込めません。もう一度「接続」を押して確認してください。";
constexpr const char* MSG_NAME = "録画情報とフォルダ名が一致しません。管理者に確認してください。";

// Longest duration that is believed, 7 × 24 × 3600 × 1000 ms. Exactly this value still passes and
// shows as 168:00:00; anything longer counts as zero.
constexpr std::int64_t SEVEN_DAYS_MS = 604'800'000;

std::string folder_name(const fs::path& directory) {
    // "a/b/" has an empty file name; its folder is still "b".
    return platform::utf8_of(directory.has_filename() ? directory.filename() : directory.parent_path().filename());
}

bool is_plain_directory(const fs::path& path) {
    return platform::entry_info(path).kind == platform::EntryKind::directory;
}

// The metadata text, capped before parsing; operating-system errors pass through.
std::string read_metadata_text(const fs::path& file) {
    const platform::EntryInfo info = platform::entry_info(file);
    if (info.kind != platform::EntryKind::regular || info.size > METADATA_LIMIT) throw ImportFailure(MSG_METADATA);
    platform::File in = platform::File::open_read(file);
    // Size the buffer by the file, not by the limit: this runs for every folder of a refresh.
    std::string text;
    // One byte more than the file should hold, so that a short read proves the end: a 500-byte
    // file is asked for 501, yields 500 and returns in the first pass.
    std::size_t want = static_cast<std::size_t>(info.size) + 1;
    for (;;) {
        std::size_t have = text.size();
        text.resize(have + want);
        std::size_t got = in.read_full(text.data() + have, want);
        text.resize(have + got);
        if (text.size() > METADATA_LIMIT) throw ImportFailure(MSG_METADATA);  // grew since it was examined
        if (got < want) return text;
        // Reached only when the file has grown since its size was taken. The limit check above
        // ends the loop even if it keeps growing.
        want = 65536;
    }
}

bool is_e2(const Json& metadata) {
    auto source = metadata.find("source");
    if (source == metadata.end() || !source->is_object()) return false;
    auto device = source->find("device");
    return device != source->end() && device->is_string() && device->get_ref<const std::string&>() == "dravo-e2";
}

// Local display time of `created_at`, or absent when there is no usable shooting time.
std::optional<std::string> shooting_text(const Json& metadata) {
    auto created = metadata.find("created_at");
    if (created == metadata.end() || !created->is_string()) return std::nullopt;
    const std::string& text = created->get_ref<const std::string&>();
    auto micros = parse_iso8601_utc_micros(text);
    if (!micros) return std::nullopt;
    // The year as written, before any conversion: an E2 with an unset clock reports 1970.
    int written_year = std::stoi(text.substr(0, 4));
    // Applies to the E2 alone; an early year from another device is shown as it stands.
    if (is_e2(metadata) && written_year < 2000) return std::nullopt;
    // Rounds down to whole seconds before 1970 too: -1 µs gives -1, where plain division would
    // give 0.
    std::int64_t seconds = *micros >= 0 ? *micros / 1000000 : -((-*micros + 999999) / 1000000);
    platform::LocalTime local{};
    try {
        local = platform::local_time(seconds);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // Keeps the year at four digits; the shift to local time can carry a date at either end of the
    // range past it.
    if (local.year < 1 || local.year > 9999) return std::nullopt;
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d/%02d/%02d %02d:%02d:%02d", local.year, local.month, local.day,
                  local.hour, local.minute, local.second);
    return std::string(buffer);
}

std::int64_t duration_seconds(const Json& metadata) {
    auto value = metadata.find("actual_duration_ms");
    if (value == metadata.end()) return 0;
    std::int64_t ms = 0;
    // Must come before the signed test, because is_number_integer() is true for unsigned values as
    // well. The comparison is made unsigned, so a huge number cannot turn negative in the cast and
    // slip under the limit.
    if (value->is_number_unsigned()) {
        std::uint64_t n = value->get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(SEVEN_DAYS_MS)) return 0;
        ms = static_cast<std::int64_t>(n);
    } else if (value->is_number_integer()) {
        ms = value->get<std::int64_t>();
        if (ms < 0 || ms > SEVEN_DAYS_MS) return 0;
    } else if (value->is_number_float()) {
        double d = value->get<double>();
        // Written as a negated range so that NaN, which fails both comparisons, also gives 0.
        if (!(d >= 0.0 && d <= static_cast<double>(SEVEN_DAYS_MS))) return 0;
        ms = static_cast<std::int64_t>(std::trunc(d));
    } else {
        return 0;  // text, boolean, null, object
    }
    // Drops the fraction: 61999 ms becomes 61 s.
    return ms / 1000;
}

// Hours are neither padded nor wrapped into days: 3725 s gives 1:02:05 and 90000 s gives 25:00:00.
std::string format_duration(std::int64_t seconds) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    return buffer;
}

}  // namespace

const Pattern& LOCAL_CLIP() { return UNIT_ID(); }

fs::path settings_path() { return settings_directory() / "site.json"; }

fs::path recordings_directory(std::string_view site_id, const std::optional<fs::path>& base) {
    // The id becomes a folder name below, so its form is checked before any path is built from it.
    if (!full_match(SITE_ID(), site_id)) throw ImportFailure(MSG_SITE_ID);
    const fs::path root = base ? *base : settings_directory() / "data";
    const fs::path folder = root / platform::path_from_utf8(site_id) / "recordings";
    // Tested before creating anything, since create_directories follows links and would make the
    // folders at their target.
    if (has_unsafe_link(folder)) throw ImportFailure(MSG_PLACE);
    fs::create_directories(folder);
    return folder;
}

// The order of the numbered checks decides which message is reported when several things are
// wrong.
Recording read_recording(const fs::path& directory) {
    // 1
    const std::string name = folder_name(directory);
    if (!is_plain_directory(directory) || !full_match(LOCAL_CLIP(), name)) throw ImportFailure(MSG_OPEN);
    // 2, 3
    const std::string text = read_metadata_text(directory / "metadata.json");
    Json metadata;
    try {
        metadata = json_text::parse(text);
    } catch (const Json::exception&) {
        throw ImportFailure(MSG_METADATA);
    }
    // 4 (its first check is the file list itself, so the list's own failures come first as before)
    validate_local_files(directory, metadata);
    std::vector<std::string> listed;
    // Relies on the validation above having accepted the list: operator[] would insert a missing
    // member as null, and get() would throw a Json exception instead of an ImportFailure.
    for (const auto& entry : metadata["files"]) listed.push_back(entry.get<std::string>());
    // 5
    for (const auto& name : listed) {
        // `name` is the listed file here and hides the folder name until the loop ends. An empty
        // file is refused like a missing one.
        const platform::EntryInfo info = platform::entry_info(directory / platform::path_from_utf8(name));
        if (info.kind != platform::EntryKind::regular || info.size == 0) throw ImportFailure(MSG_FILE);
    }
    // 6
    auto unit = metadata.find("unit_id");
    // A renamed folder is refused here even when its contents are intact.
    if (unit == metadata.end() || !unit->is_string() || unit->get_ref<const std::string&>() != name)
        throw ImportFailure(MSG_NAME);

    Recording recording;
    recording.path = directory;
    recording.unit_id = name;
    // 7
    auto shot = shooting_text(metadata);
    recording.created_text = shot ? *shot : NO_SHOOTING_TIME_TEXT;
    // 8
    auto source = metadata.find("source");
    // Points into `metadata`, which must stay unmodified until the sort key is set.
    const Json* recording_name = nullptr;
    if (source != metadata.end() && source->is_object()) {
        auto found = source->find("recording_name");
        if (found != source->end() && found->is_string()) recording_name = &*found;
    }
    auto created = metadata.find("created_at");
    // Without a usable shooting time the recording name orders the entry, so an E2 reporting 1970
    // is not sorted by that date. Lacking a name too, it falls back to the raw created_at text.
    if (!shot && recording_name)
        recording.sort_key = recording_name->get<std::string>();
    else if (created != metadata.end() && created->is_string())
        recording.sort_key = created->get<std::string>();
    // 9
    recording.duration_text = format_duration(duration_seconds(metadata));
    // 10
    auto preview = metadata.find("preview_file");
    recording.preview_path =
        directory / platform::path_from_utf8(preview == metadata.end() ? "rgb.mp4" : preview->get<std::string>());
    // Audio is optional and its path is then left alone, whereas a missing preview_file means
    // rgb.mp4.
    auto audio = metadata.find("preview_audio_file");
    if (audio != metadata.end() && audio->is_string())
        recording.preview_audio_path = directory / platform::path_from_utf8(audio->get<std::string>());
    return recording;
}

// An absent, unreadable or non-directory root gives an empty list, not an exception.
std::vector<Recording> scan_recordings(const std::optional<fs::path>& root) {
    std::vector<Recording> recordings;
    try {
        if (!root || !is_plain_directory(*root)) return recordings;
    } catch (const std::system_error&) {
        return recordings;
    }
    std::vector<std::pair<std::string, fs::path>> entries;
    std::error_code ec;
    // The error_code forms end the loop on a listing error and keep the entries found so far.
    for (fs::directory_iterator it(*root, ec), end; !ec && it != end; it.increment(ec))
        entries.emplace_back(platform::utf8_of(it->path().filename()), it->path());
    std::sort(entries.begin(), entries.end());
    for (const auto& [name, entry] : entries) {
        try {
            // Stray files are in the list too; read_recording refuses them, so they vanish the
            // same way.
            recordings.push_back(read_recording(entry));
        } catch (const std::exception&) {
            // One damaged folder must never hide the others.
        }
    }
    std::sort(recordings.begin(), recordings.end(), [](const Recording& a, const Recording& b) {
        // Keys compare as plain text, ascending. Equal keys fall back to the unit id, which equals
        // the folder name and so differs within one root, keeping the order the same on each scan.
        if (a.sort_key != b.sort_key) return a.sort_key < b.sort_key;
        return a.unit_id < b.unit_id;
    });
    return recordings;
}

}  // namespace kestrova
