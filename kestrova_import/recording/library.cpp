/*
 * Turns the recording folders on this PC into display records. scan_recordings lists a root and
 * read_recording loads one directory; both hand the loaded RecordingFolder to describe_recording,
 * which takes the time, sort key, duration and preview paths from its metadata. A time or duration
 * that cannot be used becomes a fixed text or zero rather than a failure. For an E2 recording the
 * duration also draws on the camera's frame times. A scan skips a folder that throws, while
 * read_recording lets the failure through.
 */
#include "recording/library.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "base/json_text.h"
#include "platform/files.h"
#include "platform/private_files.h"
#include "platform/system.h"
#include "platform/time.h"
#include "recording/recording.h"

namespace kestrova {

namespace {

// 7 x 24 x 3600 x 1000; a longer duration is taken as unusable.
constexpr std::int64_t SEVEN_DAYS_MS = 604'800'000;

bool is_plain_directory(const fs::path& path) {
    return platform::entry_info(path).kind == platform::EntryKind::directory;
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
    // An E2 time of "1970-01-01T00:00:05Z" ends here, while the same text from another device is
    // still shown.
    if (is_e2(metadata) && written_year < 2000) return std::nullopt;
    // Rounds down, not toward zero: -1 microsecond becomes -((1 + 999999) / 1000000) = -1 second,
    // the second it lies in.
    std::int64_t seconds = *micros >= 0 ? *micros / 1000000 : -((-*micros + 999999) / 1000000);
    platform::LocalTime local{};
    try {
        local = platform::local_time(seconds);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // The conversion can cross a year's end: late on 31 December 9999 in UTC is already the year
    // 10000 in a zone ahead of it, too wide for the four-digit field.
    if (local.year < 1 || local.year > 9999) return std::nullopt;
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d/%02d/%02d %02d:%02d:%02d", local.year, local.month, local.day,
                  local.hour, local.minute, local.second);
    return std::string(buffer);
}

// Gives 0 for a missing, non-numeric or out-of-range value, so a bad duration does not keep the
// recording from being shown. A fraction is cut: 1999.9 becomes 1999.
std::int64_t duration_milliseconds(const Json& metadata) {
    auto value = metadata.find("actual_duration_ms");
    if (value == metadata.end()) return 0;
    std::int64_t ms = 0;
    if (value->is_number_unsigned()) {
        std::uint64_t n = value->get<std::uint64_t>();
        // Compared while still unsigned, since a value above the signed range could turn negative
        // in the cast.
        if (n > static_cast<std::uint64_t>(SEVEN_DAYS_MS)) return 0;
        ms = static_cast<std::int64_t>(n);
    } else if (value->is_number_integer()) {
        ms = value->get<std::int64_t>();
        if (ms < 0 || ms > SEVEN_DAYS_MS) return 0;
    } else if (value->is_number_float()) {
        double d = value->get<double>();
        // Written as a negated range so that NaN, for which both comparisons are false, is refused
        // too.
        if (!(d >= 0.0 && d <= static_cast<double>(SEVEN_DAYS_MS))) return 0;
        ms = static_cast<std::int64_t>(std::trunc(d));
    } else {
        return 0;  // text, boolean, null, object
    }
    return ms;
}

// The mean frame period of an E2 copy, in microseconds, from the first rows of its camera
// frame times (first column); absent when they give none. The E2 times a take from its first
// to its last frame start, one period short of the take.
std::optional<std::int64_t> e2_frame_period_us(const RecordingFolder& folder) {
    const auto& files = folder.files();
    const auto rows = std::find_if(files.begin(), files.end(),
                                   [](const RecordingFolder::File& file) { return file.name == "Camera0/metainfo.csv"; });
    if (rows == files.end()) return std::nullopt;
    // Only the first 4096 bytes are read, however long the file is, as at most eight rows are
    // used.
    std::string head(4096, '\0');
    try {
        platform::File file = platform::File::open_read(rows->path);
        head.resize(file.read_full(head.data(), head.size()));
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    std::vector<std::int64_t> starts;
    // Whole lines only, the header skipped.
    for (std::size_t at = head.find('\n'); at != std::string::npos && starts.size() < 8;) {
        const std::size_t end = head.find('\n', at + 1);
        // A last line without its newline may have been cut by the 4096-byte limit, and half a
        // number would still parse.
        if (end == std::string::npos) break;
        const std::string_view line(head.data() + at + 1, end - at - 1);
        at = end;
        if (line.empty() || line == "\r") continue;
        const std::string_view cell = line.substr(0, line.find(','));
        std::int64_t value = 0;
        const auto [rest, error] = std::from_chars(cell.data(), cell.data() + cell.size(), value);
        // The whole cell must be an integer. "12.5" or an empty cell gives up on the period
        // instead of skipping the row, which would stretch the mean.
        if (error != std::errc() || rest != cell.data() + cell.size()) return std::nullopt;
        starts.push_back(value);
    }
    if (starts.size() < 2 || starts.back() <= starts.front()) return std::nullopt;
    // Eight rows hold seven periods: starts from 0 to 233331 give 233331 / 7 = 33333 microseconds.
    const std::int64_t period = (starts.back() - starts.front()) / static_cast<std::int64_t>(starts.size() - 1);
    if (period <= 0 || period > 1'000'000) return std::nullopt;
    return period;
}

// 3725 seconds become 1:02:05. Hours are not wrapped at a day, so a long take can show 24 or more.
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
    // The pattern admits no dot or slash, so the site id stays one folder name below the root.
    if (!full_match(SITE_ID(), site_id)) throw ImportFailure(RecordingFailure::library_site);
    const fs::path root = base ? *base : settings_directory() / "data";
    const fs::path folder = root / platform::path_from_utf8(site_id) / "recordings";
    // Tested before anything is created, so that no folder is made through a link.
    if (platform::has_unsafe_link(folder)) throw ImportFailure(RecordingFailure::storage_place);
    fs::create_directories(folder);
    return folder;
}

Recording describe_recording(const RecordingFolder& folder) {
    const Json& metadata = folder.metadata();
    Recording recording;
    recording.path = folder.path();
    recording.unit_id = folder.unit_id();
    auto shot = shooting_text(metadata);
    recording.created_text = shot ? *shot : NO_SHOOTING_TIME_TEXT;
    // Without a shooting time an E2 recording sorts by its name on the device.
    auto source = metadata.find("source");
    // Points into the folder's own metadata, so it is good only as long as `folder` is.
    const Json* recording_name = nullptr;
    if (source != metadata.end() && source->is_object()) {
        auto found = source->find("recording_name");
        if (found != source->end() && found->is_string()) recording_name = &*found;
    }
    auto created = metadata.find("created_at");
    if (!shot && recording_name)
        recording.sort_key = recording_name->get<std::string>();
    else if (created != metadata.end() && created->is_string())
        recording.sort_key = created->get<std::string>();
    std::int64_t duration_ms = duration_milliseconds(metadata);
    // Whole seconds rounded down would show a one-second E2 take as 0:00:00.
    if (duration_ms > 0 && is_e2(metadata))
        if (const auto period = e2_frame_period_us(folder)) duration_ms += (*period + 999) / 1000;
    // The added period matters to this division: 966 ms plus 34 ms, for a period of 33333
    // microseconds rounded up, is 1000 ms and shows as 0:00:01.
    recording.duration_text = format_duration(duration_ms / 1000);
    auto preview = metadata.find("preview_file");
    recording.preview_path =
        folder.path() / platform::path_from_utf8(preview == metadata.end() ? "rgb.mp4" : preview->get<std::string>());
    auto audio = metadata.find("preview_audio_file");
    if (audio != metadata.end() && audio->is_string())
        recording.preview_audio_path = folder.path() / platform::path_from_utf8(audio->get<std::string>());
    return recording;
}

Recording read_recording(const fs::path& directory) { return describe_recording(RecordingFolder::load(directory)); }

std::vector<Recording> scan_recordings(const std::optional<fs::path>& root) {
    std::vector<Recording> recordings;
    try {
        // No root, a link or a file in its place all give an empty list.
        if (!root || !is_plain_directory(*root)) return recordings;
    } catch (const std::system_error&) {
        return recordings;
    }
    std::vector<platform::DirectoryEntry> entries;
    try {
        entries = platform::list_directory(*root);
    } catch (const std::system_error&) {
        return recordings;
    }
    std::sort(entries.begin(), entries.end(),
              [](const platform::DirectoryEntry& a, const platform::DirectoryEntry& b) { return a.name < b.name; });
    recordings.reserve(entries.size());
    for (const auto& entry : entries) {
        // The listing tells a folder from a link or a file; anything else is no recording.
        if (entry.kind != platform::EntryKind::directory) continue;
        try {
            recordings.push_back(describe_recording(RecordingFolder::load_listed(*root / platform::path_from_utf8(entry.name))));
        } catch (const std::exception&) {
            // One damaged folder must never hide the others.
        }
    }
    std::sort(recordings.begin(), recordings.end(), [](const Recording& a, const Recording& b) {
        // Keys compare as text, so times written in one form fall in time order. Equal keys are
        // settled by unit id, which keeps the list the same between scans.
        if (a.sort_key != b.sort_key) return a.sort_key < b.sort_key;
        return a.unit_id < b.unit_id;
    });
    return recordings;
}

}  // namespace kestrova
