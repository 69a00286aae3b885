/*
 * Holds the rules for a recording's metadata, names, ids and digests, and checks a folder on disk
 * against them. checked_files applies the metadata rules for both validate_metadata and
 * recording_files, whose list then tells listed_file_sizes what the folder must hold. verify_local
 * builds on these: layout first, then each file's digest, then the copied metadata.json. Unit ids
 * are made by create_unit_id from a parsed time and recognised again by the UNIT_ID pattern, so
 * the two must agree on the format.
 */
#include "recording/recording.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <system_error>

#include "base/ascii.h"
#include "base/crypto.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/system.h"
#include "platform/time.h"

namespace kestrova {

std::string sentence(RecordingFailure code, const FailureDetails& details) {
    switch (code) {
        case RecordingFailure::bad_site_id: return "事業所の設定に誤りがあります。管理者に確認してください。";
        case RecordingFailure::capture_time: return "録画日時を読み込めません。管理者に確認してください。";
        case RecordingFailure::schema:
            return "この録画には対応していません。管理者にアプリのバージョンを確認してもらってください。";
        case RecordingFailure::metadata_unreadable: return "録画情報を読み込めません。管理者に確認してください。";
        case RecordingFailure::metadata_site: return "録画情報の事業所IDを読み込めません。管理者に確認してください。";
        case RecordingFailure::files: return "録画情報に記載されたファイルが揃っていません。管理者に確認してください。";
        case RecordingFailure::unsafe_name:
            return "録画情報に安全でないファイル名が含まれています。管理者に確認してください。";
        case RecordingFailure::no_metadata: return "録画情報にmetadata.jsonが含まれていません。管理者に確認してください。";
        case RecordingFailure::preview: return "録画のプレビュー情報を読み込めません。管理者に確認してください。";
        case RecordingFailure::preview_audio: return "録画の音声プレビュー情報を読み込めません。管理者に確認してください。";
        case RecordingFailure::manifest: return "撮影単位のファイル一覧を作成できません。管理者に確認してください。";
        case RecordingFailure::storage_place:
            return "このPCの保存先を利用できません。管理者に保存場所を確認してもらってください。";
        case RecordingFailure::folder: return "この録画フォルダを開けません。管理者に保存場所を確認してもらってください。";
        case RecordingFailure::special_entry:
            return "録画フォルダに読み込めないファイルが含まれています。管理者に確認してください。";
        case RecordingFailure::layout:
            return "録画に必要なファイルが揃っていないか、別のファイルが含まれています。管理者に確認してください。";
        case RecordingFailure::expected: return "録画の照合情報がファイル一覧と一致しません。管理者に確認してください。";
        case RecordingFailure::mismatch:
            // The one sentence that uses the details: whoever throws this code must give the
            // file's name as the first entry, as verify_local does.
            return "録画データが元のファイルと一致しません（" + details.at(0) + "）。管理者に確認してください。";
        case RecordingFailure::copy_metadata: return "PCにコピーした録画情報を読み込めません。管理者に確認してください。";
        case RecordingFailure::metadata_changed: return "映像と録画情報が一致しません。管理者に確認してください。";
        case RecordingFailure::library_open: return "この録画を開けません。もう一度「接続」を押して確認してください。";
        case RecordingFailure::library_file:
            return "録画に必要なファイルを読み込めません。もう一度「接続」を押して確認してください。";
        case RecordingFailure::library_name: return "録画情報とフォルダ名が一致しません。管理者に確認してください。";
        case RecordingFailure::library_site: return "事業所の設定に誤りがあります。もう一度ログインしてください。";
    }
    // Reached only by a value that is none of the listed codes; with no default case, the compiler
    // can still warn about a code left out above.
    return sentence(CommonFailure::unexpected);
}

namespace {

bool is_string_in(const Json& value, const std::vector<std::string>& names) {
    return value.is_string() &&
           std::find(names.begin(), names.end(), value.get_ref<const std::string&>()) != names.end();
}

}  // namespace

// ---------------------------------------------------------------- constants

namespace {

// One to 64 characters, the first a lower-case letter or digit, so "-a" and "_a" are refused. The
// empty text has to be turned away before t[0] is read.
bool match_site_id(std::string_view t) {
    if (t.empty() || t.size() > 64) return false;
    auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    return lower_or_digit(t[0]) &&
           std::all_of(t.begin() + 1, t.end(), [&](char c) { return lower_or_digit(c) || c == '_' || c == '-'; });
}

// Upper-case hex is refused, so two digests that pass can be compared as plain text.
bool match_hash(std::string_view t) {
    return t.size() == 64 &&
           std::all_of(t.begin(), t.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Checks the shape by fixed positions, not the calendar: "rec-20261399T000000.000Z" matches
// although there is no month 13.
bool match_clip_name(std::string_view t) {
    // rec-YYYYMMDDTHHMMSS.mmmZ
    return t.size() == 24 && t.substr(0, 4) == "rec-" && ascii::digits(t.substr(4, 8)) && t[12] == 'T' &&
           ascii::digits(t.substr(13, 6)) && t[19] == '.' && ascii::digits(t.substr(20, 3)) && t[23] == 'Z';
}

bool match_unit_id(std::string_view t) {
    // unit_ + site id + _YYYYMMDDTHHMMSSmmmZ_ + 8 suffix characters: the tail has a fixed length.
    constexpr std::size_t TAIL = 1 + 8 + 1 + 9 + 1 + 1 + 8;
    // The length test comes first because the subtraction below is unsigned and would wrap on a
    // short text. The shortest id has 5 + 1 + 29 = 35 characters.
    if (t.size() < 5 + 1 + TAIL || t.substr(0, 5) != "unit_") return false;
    // The site is cut out by counting from the end, since it may hold underscores itself. In
    // "unit_a_b_20260910T185832079Z_ABCD2345", 37 - 5 - 29 = 3 characters are left, "a_b".
    std::string_view site = t.substr(5, t.size() - 5 - TAIL);
    std::string_view tail = t.substr(t.size() - TAIL);
    if (!match_site_id(site) || tail[0] != '_' || !ascii::digits(tail.substr(1, 8)) || tail[9] != 'T' ||
        !ascii::digits(tail.substr(10, 9)) || tail[19] != 'Z' || tail[20] != '_')
        return false;
    // The suffix leaves out I, L, O and U, in step with the character class in UNIT_ID's
    // expression.
    return std::all_of(tail.begin() + 21, tail.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z' && c != 'I' && c != 'L' && c != 'O' && c != 'U');
    });
}

}  // namespace

// A hand-written matcher, where the pattern has one, answers in place of the regular expression.
// The two must accept the same texts, so a change to one of them needs the same change in the
// other.
bool Pattern::full_match(std::string_view text) const {
    return matcher_ ? matcher_(text) : std::regex_match(text.begin(), text.end(), regex_);
}

// The pattern is a local static: built on the first call, once even with several threads, and
// alive to the end of the program, so the returned reference can be kept.
const Pattern& CLIP_NAME() {
    static const Pattern pattern(R"(rec-\d{8}T\d{6}\.\d{3}Z)", match_clip_name);
    return pattern;
}

const Pattern& HASH() {
    static const Pattern pattern("[0-9a-f]{64}", match_hash);
    return pattern;
}

const Pattern& UNIT_ID() {
    static const Pattern pattern(R"(unit_[a-z0-9][a-z0-9_-]{0,63}_\d{8}T\d{9}Z_[0-9A-HJKMNP-TV-Z]{8})", match_unit_id);
    return pattern;
}

const Pattern& SITE_ID() {
    static const Pattern pattern("[a-z0-9][a-z0-9_-]{0,63}", match_site_id);
    return pattern;
}

bool full_match(const Pattern& pattern, std::string_view text) { return pattern.full_match(text); }

// The result is a view into the caller's text and must not outlive it. The tail is 1 + 19 + 1 + 8
// = 29 characters, the same length that match_unit_id uses.
std::optional<std::string_view> unit_id_site(std::string_view unit_id) {
    // "unit_" + site + "_" + 20260910T185832079Z + "_" + 8 symbols
    constexpr std::size_t PREFIX = 5, TAIL = 1 + 19 + 1 + 8;
    if (!full_match(UNIT_ID(), unit_id)) return std::nullopt;
    return unit_id.substr(PREFIX, unit_id.size() - PREFIX - TAIL);
}

// Compares the whole site part. A test for the prefix "unit_a_" would also accept an id of the
// site "a_b".
bool unit_id_of_site(std::string_view unit_id, std::string_view site_id) {
    auto site = unit_id_site(unit_id);
    return site && *site == site_id;
}

bool full_match(const std::regex& pattern, std::string_view text) {
    return std::regex_match(text.begin(), text.end(), pattern);
}

fs::path default_output() { return platform::home_directory() / "Downloads" / "Kestrova" / "Orvane"; }

bool is_desktop_file(std::string_view name) {
    return std::find(DESKTOP_FILES.begin(), DESKTOP_FILES.end(), name) != DESKTOP_FILES.end();
}

// ---------------------------------------------------------------- states

namespace {
// The position of each name is its ClipState value, so the names must stand in the order of the
// enum. A state added to one in the middle shifts every later name unless the other follows.
constexpr std::array<std::string_view, 13> STATE_NAMES = {
    "discovering", "importing", "verifying", "ready",           "drive_saved",      "cleanup_pending",
    "local_cleanup_pending", "deleting", "incomplete", "rejected", "recovery_pending", "manual_review",
    "error"};
}

// The value is used as an index without a range check, so it must be one of the enum's own.
std::string_view to_string(ClipState state) { return STATE_NAMES[static_cast<std::size_t>(state)]; }

// Needs the exact text, case included; an unknown name gives no state instead of a default one.
std::optional<ClipState> clip_state_from_string(std::string_view text) {
    for (std::size_t i = 0; i < STATE_NAMES.size(); ++i)
        if (STATE_NAMES[i] == text) return static_cast<ClipState>(i);
    return std::nullopt;
}

// ---------------------------------------------------------------- metadata

bool valid_recording_path(std::string_view name) {
    // The limit counts code points, not bytes: a name of 100 Japanese characters takes about 300
    // bytes in UTF-8 and still passes.
    if (name.empty() || !json_text::valid_utf8(name) || json_text::code_points(name) > 240) return false;
    for (char c : name)
        if (c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
    // An absolute name would replace the folder it is joined to instead of extending it, as would
    // one with a drive letter on Windows.
    if (name.front() == '/') return false;
    if (name.size() >= 2 && name[1] == ':' &&
        ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
        return false;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = name.find('/', start);
        std::string_view part = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // Looks at each part between slashes. "a//b" and "a/" fail on an empty part and "a/../b"
        // on the dots, so a name has one spelling and stays below its folder.
        if (part.empty() || part == "." || part == "..") return false;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return true;
}

namespace {

// The metadata rules; gives the listed names in their listed order.
std::vector<std::string> checked_files(const Json& metadata) {
    // The checks run in a fixed order, so the first rule broken names the message.
    if (!metadata.is_object()) throw ImportFailure(RecordingFailure::schema);
    auto schema = metadata.find("schema");
    if (schema == metadata.end() || !schema->is_string() ||
        std::find(RECORDING_SCHEMAS.begin(), RECORDING_SCHEMAS.end(), schema->get_ref<const std::string&>()) ==
            RECORDING_SCHEMAS.end())
        throw ImportFailure(RecordingFailure::schema);
    // Both a missing unit_id and a null one are accepted; one that is present must match the whole
    // pattern. The site id below is handled the same way.
    if (auto unit = metadata.find("unit_id"); unit != metadata.end() && !unit->is_null()) {
        if (!unit->is_string() || !full_match(UNIT_ID(), unit->get_ref<const std::string&>()))
            throw ImportFailure(RecordingFailure::metadata_unreadable);
    }
    if (auto site = metadata.find("site_id"); site != metadata.end() && !site->is_null()) {
        if (!site->is_string() || !full_match(SITE_ID(), site->get_ref<const std::string&>()))
            throw ImportFailure(RecordingFailure::metadata_site);
    }
    auto files = metadata.find("files");
    // A list needs between 1 and 1000 entries.
    if (files == metadata.end() || !files->is_array() || files->empty() || files->size() > 1000)
        throw ImportFailure(RecordingFailure::files);
    {
        // Duplicates among any JSON values, strings or not.
        std::set<std::string_view> names;
        // Values that are not strings are compared by their JSON text and kept apart, so the
        // number 1 and the string "1" do not count as duplicates. They are refused further down as
        // unsafe names.
        std::set<std::string> others;
        for (const auto& entry : *files) {
            bool fresh = entry.is_string() ? names.insert(entry.get_ref<const std::string&>()).second
                                           : others.insert(entry.dump()).second;
            if (!fresh) throw ImportFailure(RecordingFailure::files);
        }
    }
    std::vector<std::string> names;
    names.reserve(files->size());
    for (const auto& entry : *files) {
        // Runs after the search for duplicates, so a list that breaks both rules is reported as a
        // bad list and not as an unsafe name.
        if (!entry.is_string() || !valid_recording_path(entry.get_ref<const std::string&>())) throw ImportFailure(RecordingFailure::unsafe_name);
        names.push_back(entry.get<std::string>());
    }
    // An app recording lists exactly the app's four files.
    if (schema->get_ref<const std::string&>() == ORVANE_SCHEMA) {
        // Compared as sets because the order in the list is free; duplicates have already been
        // refused, so nothing is lost by it.
        std::set<std::string> listed(names.begin(), names.end());
        std::set<std::string> wanted(orvane::FILES.begin(), orvane::FILES.end());
        if (listed != wanted) throw ImportFailure(RecordingFailure::files);
    }
    if (std::find(names.begin(), names.end(), "metadata.json") == names.end()) throw ImportFailure(RecordingFailure::no_metadata);
    // Without a preview file named, the app's video is the preview.
    auto preview = metadata.find("preview_file");
    // Only a missing key falls back to rgb.mp4. A preview_file of null goes to the other branch
    // and is refused, unlike a null preview_audio_file, which counts as none.
    if (preview == metadata.end()) {
        if (std::find(names.begin(), names.end(), "rgb.mp4") == names.end()) throw ImportFailure(RecordingFailure::preview);
    } else if (!is_string_in(*preview, names)) {
        throw ImportFailure(RecordingFailure::preview);
    }
    if (auto audio = metadata.find("preview_audio_file"); audio != metadata.end() && !audio->is_null()) {
        if (!is_string_in(*audio, names)) throw ImportFailure(RecordingFailure::preview_audio);
    }
    return names;
}

}  // namespace

// Throws on the first rule broken; otherwise gives back a copy of what was passed in, unchanged.
Json validate_metadata(const Json& metadata) {
    checked_files(metadata);
    return metadata;
}

// Runs all the metadata rules again on each call, so the names can be joined to a folder without
// further checks.
std::vector<std::string> recording_files(const Json& metadata) { return checked_files(metadata); }

// ---------------------------------------------------------------- unit id

namespace {

// 2000 is a leap year by the last rule, 1900 is not, and 2024 is by the first.
bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month indexes the table directly, so it must lie between 1 and 12 before this is called.
int days_in_month(int y, int m) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : days[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // January and February count with the year before, so that a year starts in March and the leap
    // day is its last day.
    y -= m <= 2;
    // Eras are 400 years long, 146097 days each. The correction for negative years makes the
    // division round down, which keeps yoe within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // The day within the year from 1 March: that day gives 0, and 1 January gives (153 * 10 + 2) /
    // 5 = 306.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the number of days from 1 March of year 0 to 1970-01-01. That date has era 4 and
    // doe 135080, and 584388 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
    std::int64_t year;
    unsigned month, day;
};

// The inverse of days_from_civil, with the same years starting in March. Day 0 gives doe 135080,
// yoe 369, doy 306 and mp 10, which is 1 January of 1969 + 1.
Civil civil_from_days(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days that have passed before dividing by 365; without that, the last days
    // of a leap cycle would fall into the next year.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    // January and February were counted with the year before, so they get their calendar year back
    // here.
    return {y + (m <= 2), m, d};
}

// Checks its own bounds, so a position past the end is simply false. On failure `value` may
// already have been changed and must not be used.
bool digits(std::string_view text, std::size_t pos, std::size_t count, int& value) {
    if (pos + count > text.size()) return false;
    value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

}  // namespace

std::optional<std::int64_t> parse_iso8601_utc_micros(std::string_view t) {
    // YYYY-MM-DD[T| ]HH:MM[:SS[(.|,)fraction]][Z|±HH[:MM]|±HHMM]
    int year, month, day, hour, minute, second = 0;
    // The test of the length has to stand before t[4] and the later fixed positions are read; the
    // first digits call needs no such cover.
    if (!digits(t, 0, 4, year) || t.size() < 16 || t[4] != '-' || !digits(t, 5, 2, month) || t[7] != '-' ||
        !digits(t, 8, 2, day) || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || !digits(t, 11, 2, hour) ||
        t[13] != ':' || !digits(t, 14, 2, minute))
        return std::nullopt;
    std::size_t pos = 16;
    std::int64_t micros = 0;
    if (pos < t.size() && t[pos] == ':') {
        if (!digits(t, pos + 1, 2, second)) return std::nullopt;
        pos += 3;
        if (pos < t.size() && (t[pos] == '.' || t[pos] == ',')) {
            ++pos;
            std::size_t start = pos;
            int scale = 100000;
            while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') {
                if (scale > 0) {
                    // Each digit counts a tenth of the one before: ".5" gives 500000 and ".079"
                    // gives 79000. From the seventh digit on the scale is 0, so further digits are
                    // read but cut off, not rounded.
                    micros += (t[pos] - '0') * scale;
                    scale /= 10;
                }
                ++pos;
            }
            // A point or comma with no digit after it is refused.
            if (pos == start) return std::nullopt;
        }
    }
    // The month is tested before days_in_month uses it as an index, so the order of these
    // conditions matters. A leap second, written as 60, is refused.
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
        minute > 59 || second > 59)
        return std::nullopt;

    std::optional<std::int64_t> offset_seconds;  // absent: local time
    if (pos < t.size()) {
        char c = t[pos];
        // Z must be the last character; anything after it makes the whole text unusable.
        if ((c == 'Z' || c == 'z') && pos + 1 == t.size()) {
            offset_seconds = 0;
        } else if (c == '+' || c == '-') {
            int oh, om = 0;
            std::size_t p = pos + 1;
            if (!digits(t, p, 2, oh)) return std::nullopt;
            p += 2;
            // The colon is optional, so "+09", "+0900" and "+09:00" all mean 32400 seconds.
            if (p < t.size() && t[p] == ':') ++p;
            if (p < t.size()) {
                if (!digits(t, p, 2, om)) return std::nullopt;
                p += 2;
            }
            if (p != t.size() || oh > 23 || om > 59) return std::nullopt;
            offset_seconds = (oh * 3600 + om * 60) * (c == '-' ? -1 : 1);
        } else {
            return std::nullopt;
        }
    }

    std::int64_t seconds;
    if (offset_seconds) {
        // The offset is taken away to reach UTC: 18:58:32 with "+09:00" becomes 09:58:32.
        seconds = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                  hour * 3600 + minute * 60 + second - *offset_seconds;
    } else {
        // A text without a zone is read in this PC's own time zone, so the same text can give
        // different results on two PCs.
        try {
            seconds = platform::utc_from_local(year, month, day, hour, minute, second);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    // Years up to 9999 stay below about 2.6e11 seconds, so the product fits well within 64 bits.
    std::int64_t result = seconds * 1000000 + micros;
    // Keep within the years a four-digit field can name.
    const std::int64_t lowest = days_from_civil(1, 1, 1) * 86400LL * 1000000;
    const std::int64_t highest = days_from_civil(10000, 1, 1) * 86400LL * 1000000;
    // An offset can push a valid date out of range: "0001-01-01T00:00+09:00" lies in the year
    // before 1 and is refused.
    if (result < lowest || result >= highest) return std::nullopt;
    return result;
}

// Rounds down at each step so that the parts stay positive before 1970 too: -1 microsecond gives
// second -1 and 999999 microseconds, day -1 and 86399 seconds, written 19691231T235959999Z.
// Microseconds below a whole millisecond are cut. The 19 characters that a unit id needs come out
// for years of up to four digits, which parse_iso8601_utc_micros ensures.
std::string unit_time_text(std::int64_t utc_micros) {
    std::int64_t seconds = utc_micros >= 0 ? utc_micros / 1000000 : -((-utc_micros + 999999) / 1000000);
    std::int64_t micros = utc_micros - seconds * 1000000;
    std::int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
    std::int64_t rest = seconds - days * 86400;
    Civil c = civil_from_days(days);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04lld%02u%02uT%02lld%02lld%02lld%03lldZ", static_cast<long long>(c.year),
                  c.month, c.day, static_cast<long long>(rest / 3600), static_cast<long long>(rest / 60 % 60),
                  static_cast<long long>(rest % 60), static_cast<long long>(micros / 1000));
    return buffer;
}

// Each call draws a new suffix, so the same site and time give another id every time. An id has to
// be stored once it is made, since it cannot be worked out again from the recording.
std::string create_unit_id(std::string_view site_id, const Json& created_at) {
    if (!full_match(SITE_ID(), site_id)) throw ImportFailure(RecordingFailure::bad_site_id);
    if (!created_at.is_string()) throw ImportFailure(RecordingFailure::capture_time);
    auto micros = parse_iso8601_utc_micros(created_at.get_ref<const std::string&>());
    if (!micros) throw ImportFailure(RecordingFailure::capture_time);
    // The alphabet must hold no character that match_unit_id refuses, or ids made here would not
    // be recognised later.
    return "unit_" + std::string(site_id) + "_" + unit_time_text(*micros) + "_" +
           crypto::random_string(8, UNIT_ALPHABET);
}

// ---------------------------------------------------------------- hashing

std::string checksum(const fs::path& path, const CancelEvent* cancel_event) {
    // Read and hashed in pieces that stay in the processor's cache; the cancel event is
    // tested after each piece is read and before it is hashed, so at least once per 8 MiB.
    constexpr std::size_t PIECE = 256 * 1024;
    // The block size must be a whole number of pieces.
    static_assert(HASH_BLOCK_SIZE % PIECE == 0);
    platform::File file = platform::File::open_read(path);
    file.advise_sequential();
    std::vector<char> piece(PIECE);
    crypto::Sha256 hash;
    for (;;) {
        std::size_t got = file.read_full(piece.data(), piece.size());
        // Ends a file whose length is an exact multiple of the piece size. An empty file also
        // stops here and gives the digest of no bytes.
        if (got == 0) break;
        check_cancelled(cancel_event);
        hash.update(piece.data(), got);
        // A short read means the end of the file, which saves one more read.
        if (got < piece.size()) break;
    }
    return hash.hex_digest();
}

// The conditions run from cheap to dear: a link, a folder or a file of another size is turned down
// before any byte is hashed.
bool file_matches(const fs::path& path, std::uint64_t size, std::string_view sha256, const CancelEvent* cancel_event) {
    const platform::EntryInfo info = platform::entry_info(path);
    return info.kind == platform::EntryKind::regular && info.size == size && checksum(path, cancel_event) == sha256;
}

// Only takes the values out: a size of 0 and a digest of the wrong form are passed on, so a caller
// that minds must check them.
std::optional<FileRecord> file_record_of(const Json& entry) {
    if (!entry.is_object()) return std::nullopt;
    auto size = entry.find("size");
    const std::string* sha256 = json_text::string_member(entry, "sha256");
    if (size == entry.end() || !size->is_number_integer() || !sha256) return std::nullopt;
    // Read as unsigned where it is stored so, which keeps sizes above the signed 64-bit range
    // whole.
    if (size->is_number_unsigned()) return FileRecord{size->get<std::uint64_t>(), *sha256};
    const std::int64_t value = size->get<std::int64_t>();
    if (value < 0) return std::nullopt;
    return FileRecord{static_cast<std::uint64_t>(value), *sha256};
}

namespace {

bool valid_manifest_name(std::string_view name) {
    if (name.empty() || !json_text::valid_utf8(name) || json_text::code_points(name) > 240) return false;
    if (name.front() == '/' || name.front() == '\\') return false;
    std::string slashed(name);
    // Backslashes count as separators for this search, so "a\..\b" is refused like "a/../b". Only
    // the copy is changed; the manifest keeps the name as given.
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    std::size_t start = 0;
    for (;;) {
        std::size_t end = slashed.find('/', start);
        std::string_view part = std::string_view(slashed).substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (part == "..") return false;
        if (end == std::string::npos) return true;
        start = end + 1;
    }
}

}  // namespace

// Hashes a canonical JSON text of the unit id and its files, so the digest depends on the content
// and not on the order in which files were added. An empty list, more than 1000 files or an empty
// file is refused.
std::string unit_files_sha256(std::string_view unit_id, const FileManifest& files) {
    if (!full_match(UNIT_ID(), unit_id) || files.empty() || files.size() > 1000) throw ImportFailure(RecordingFailure::manifest);
    Json rows = Json::array();
    // std::map orders by bytes, which for UTF-8 is code-point order.
    for (const auto& [name, record] : files) {
        if (!valid_manifest_name(name) || record.size == 0 || !full_match(HASH(), record.sha256))
            throw ImportFailure(RecordingFailure::manifest);
        // The key names and the layout of the rows are part of what is hashed. Changing any of
        // them gives the same files another digest, which no longer equals one saved earlier.
        Json row = Json::object();
        row["bytes"] = record.size;
        row["path"] = name;
        row["sha256"] = record.sha256;
        rows.push_back(std::move(row));
    }
    Json text = Json::object();
    text["files"] = std::move(rows);
    text["unit_id"] = std::string(unit_id);
    return crypto::sha256_hex(json_text::canonical(text));
}

// Brings the JSON form into a FileManifest and leaves names, digests and the number of files to
// the other overload.
std::string unit_files_sha256(std::string_view unit_id, const Json& files) {
    if (!files.is_object()) throw ImportFailure(RecordingFailure::manifest);
    FileManifest manifest;
    for (const auto& [name, record] : files.items()) {
        if (!record.is_object()) throw ImportFailure(RecordingFailure::manifest);
        auto size = record.find("size");
        auto sha = record.find("sha256");
        // A boolean is not an integer here; a float is not one either.
        if (size == record.end() || !size->is_number_integer() || sha == record.end() || !sha->is_string())
            throw ImportFailure(RecordingFailure::manifest);
        // An unsigned size of 0 passes here and is refused by the other overload.
        if (size->is_number_unsigned()) {
            manifest[name] = FileRecord{size->get<std::uint64_t>(), sha->get<std::string>()};
        } else {
            std::int64_t n = size->get<std::int64_t>();
            if (n <= 0) throw ImportFailure(RecordingFailure::manifest);
            manifest[name] = FileRecord{static_cast<std::uint64_t>(n), sha->get<std::string>()};
        }
    }
    // A name that came twice would collapse into one map entry, and the counts would then differ.
    if (manifest.size() != files.size()) throw ImportFailure(RecordingFailure::manifest);
    return unit_files_sha256(unit_id, manifest);
}

// ---------------------------------------------------------------- local folder

bool json_equal(const Json& a, const Json& b) { return nlohmann::json(a) == nlohmann::json(b); }

namespace {

// The caller picks the failure code, so the same reading serves a source and a copy. System errors
// pass through, and a link or an oversized file is refused before it is opened.
Json read_metadata_as(const fs::path& directory, RecordingFailure unreadable) {
    const fs::path file = directory / "metadata.json";
    const platform::EntryInfo info = platform::entry_info(file);
    if (info.kind != platform::EntryKind::regular || info.size > METADATA_LIMIT) throw ImportFailure(unreadable);
    platform::File in = platform::File::open_read(file);
    // Sized by the file, not by the limit: the library reads one for every folder of a refresh.
    std::string text;
    // One byte more than the size lets an unchanged file finish in a single read: for 900 bytes it
    // asks for 901, gets 900 and stops.
    std::size_t want = static_cast<std::size_t>(info.size) + 1;
    for (;;) {
        const std::size_t have = text.size();
        text.resize(have + want);
        const std::size_t got = in.read_full(text.data() + have, want);
        text.resize(have + got);
        if (text.size() > METADATA_LIMIT) throw ImportFailure(unreadable);  // grew since it was examined
        if (got < want) break;
        // The file was longer than when it was examined; reading goes on in larger pieces until
        // its end or the limit.
        want = 65536;
    }
    try {
        return json_text::parse(text);
    } catch (const Json::exception&) {
        throw ImportFailure(unreadable);
    }
}

// The same, with an operating-system error counted as an unreadable file.
Json read_metadata_or_fail(const fs::path& directory, RecordingFailure unreadable) {
    try {
        return read_metadata_as(directory, unreadable);
    } catch (const std::system_error&) {
        throw ImportFailure(unreadable);
    }
}

}  // namespace

Json read_metadata(const fs::path& directory) { return read_metadata_as(directory, RecordingFailure::metadata_unreadable); }

// Text that could not be had and text that is not JSON both give no value, so the caller cannot
// tell them apart.
std::optional<Json> read_json_file(const fs::path& path, std::uintmax_t limit) {
    auto text = platform::read_small_file(path, limit);
    if (!text) return std::nullopt;
    try {
        // Exact: what is read here is copied into a metadata.json or compared with one, and an
        // integer beyond 64 bits would come back as a rounded float.
        return json_text::parse_exact(*text);
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

void validate_local_files(const fs::path& directory, const std::optional<Json>& given) {
    // The folder itself must not be a link either; the walk below looks only at what lies inside
    // it.
    if (platform::entry_info(directory).kind != platform::EntryKind::directory) throw ImportFailure(RecordingFailure::folder);
    // Two branches, not one conditional expression: that would copy the given metadata.
    if (given)
        listed_file_sizes(directory, recording_files(*given), false);
    else
        listed_file_sizes(directory, recording_files(read_metadata_or_fail(directory, RecordingFailure::metadata_unreadable)), false);
}

// Compares the folder with the list in both directions, files and folders alike, and returns the
// files found. `listed` must be free of duplicates, as recording_files gives it.
std::map<std::string, std::optional<std::uint64_t>> listed_file_sizes(const fs::path& directory, const std::vector<std::string>& listed,
                                                      bool sizes) {
    // One walk over every depth, never following a link; the listing gives each entry's kind.
    std::map<std::string, std::optional<std::uint64_t>> file_sizes;
    std::set<std::string> found_dirs;
    // The empty text stands for the folder itself. Paths are kept relative with forward slashes,
    // the form the metadata uses.
    std::vector<std::string> pending{""};
    while (!pending.empty()) {
        const std::string relative_dir = std::move(pending.back());
        pending.pop_back();
        std::vector<platform::DirectoryEntry> entries;
        try {
            entries = platform::list_directory(
                relative_dir.empty() ? directory : directory / platform::path_from_utf8(relative_dir), sizes);
        } catch (const std::system_error&) {
            // Failing to list the top folder means the recording cannot be opened; failing further
            // down is blamed on an entry inside it.
            throw ImportFailure(relative_dir.empty() ? RecordingFailure::folder : RecordingFailure::special_entry);
        }
        for (auto& entry : entries) {
            std::string relative = relative_dir.empty() ? entry.name : relative_dir + "/" + entry.name;
            switch (entry.kind) {
                case platform::EntryKind::directory:
                    // The set takes its copy before the next line moves the text away, so these
                    // two must stay in this order.
                    found_dirs.insert(relative);
                    pending.push_back(std::move(relative));
                    break;
                case platform::EntryKind::regular:
                    // Files that the desktop leaves behind are passed over at every depth, judged
                    // by their own name without the folders.
                    if (!is_desktop_file(entry.name)) file_sizes.emplace(std::move(relative), entry.size);
                    break;
                default:
                    throw ImportFailure(RecordingFailure::special_entry);
            }
        }
    }

    std::set<std::string> expected_dirs;
    // "a/b/c.csv" calls for the folders "a" and "a/b". An extra folder is refused even when it is
    // empty.
    for (const auto& name : listed) {
        for (std::size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1))
            expected_dirs.insert(name.substr(0, slash));
    }
    // With no duplicates in the list, equal counts and every listed name found mean that the two
    // sets are the same.
    const bool same_files = file_sizes.size() == listed.size() &&
                            std::all_of(listed.begin(), listed.end(), [&](const std::string& name) { return file_sizes.count(name) != 0; });
    if (!same_files || found_dirs != expected_dirs) throw ImportFailure(RecordingFailure::layout);
    return file_sizes;
}

// Goes from the cheap to the costly: the layout, the names in `expected`, the digests, then the
// metadata read back from the copy. Returns only when all of it agrees, and `expected` must name
// each listed file, metadata.json included.
void verify_local(const fs::path& directory, const std::map<std::string, std::string>& expected,
                  const Json& metadata, const CancelEvent* cancel_event, const TakenDigests* taken) {
    validate_local_files(directory, metadata);
    std::vector<std::string> listed = recording_files(metadata);
    std::set<std::string> keys;
    for (const auto& [name, digest] : expected) keys.insert(name);
    if (keys != std::set<std::string>(listed.begin(), listed.end())) throw ImportFailure(RecordingFailure::expected);

    for (const auto& name : listed) {
        fs::path file = directory / platform::path_from_utf8(name);
        std::string digest;
        try {
            if (platform::entry_info(file).kind != platform::EntryKind::regular) throw ImportFailure(RecordingFailure::mismatch, {name});
            const std::string* ahead = nullptr;
            // A digest already taken during copying stands in for reading the file again; a file
            // without one is hashed here.
            if (taken)
                if (auto found = taken->find(name); found != taken->end()) ahead = &found->second;
            digest = ahead ? *ahead : checksum(file, cancel_event);
        } catch (const std::system_error&) {
            // A file that cannot be examined or read counts as a mismatch under its name, not as a
            // system error.
            throw ImportFailure(RecordingFailure::mismatch, {name});
        }
        // The lookup cannot miss, because the names were found equal to the list above.
        if (digest != expected.at(name)) throw ImportFailure(RecordingFailure::mismatch, {name});
    }

    // Reads the copy's own metadata.json and compares it as values with what the caller holds, so
    // the order of keys or the spacing makes no difference.
    const Json copied = read_metadata_or_fail(directory, RecordingFailure::copy_metadata);
    validate_metadata(copied);
    if (!json_equal(copied, metadata)) throw ImportFailure(RecordingFailure::metadata_changed);
}

}  // namespace kestrova
