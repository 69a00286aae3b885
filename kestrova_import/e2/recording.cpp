/*
 * Derives a recording's library identity from what the recorder wrote: a repeatable unit id and a
 * validated metadata object. identity() first checks that the parsed source names the folder, then
 * reads the camera rows through read_csv for the creation time and the duration, hashes serial and
 * name into the id's suffix, and assembles the JSON. The digest functions hash exact bytes, so the
 * order of rows, the separators and the JSON layout are part of their results. Nothing is kept
 * between calls except one constant pattern.
 */
#include "e2/recording.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <stdexcept>
#include <vector>

#include "base/ascii.h"
#include "base/crypto.h"

namespace kestrova::e2 {

namespace {

// Tests the shape, not the calendar: 20260910_185832 passes and so does 99999999_999999. The
// length test must stay first, because it keeps t[8] and substr(9, 6) within the text.
bool match_recording_name(std::string_view t) {
    return t.size() == 15 && ascii::digits(t.substr(0, 8)) && t[8] == '_' && ascii::digits(t.substr(9, 6));
}

using Row = std::vector<std::string>;

// CSV with double-quote quoting: "" inside a quoted cell is one quote, and a quoted cell
// may span lines. Line ends are LF or CR LF. Rows that hold nothing are skipped.
std::vector<Row> read_csv(std::string_view text) {
    std::vector<Row> rows;
    Row row;
    std::string cell;
    bool quoted = false, cell_started = false;
    auto end_cell = [&] {
        row.push_back(std::move(cell));
        // A moved-from string has unspecified content, so it is emptied before the next cell grows
        // in it.
        cell.clear();
        cell_started = false;
    };
    auto end_row = [&] {
        // The last cell of a row is still pending here. "a," gives two cells, the second empty,
        // because the row already holds one; a blank line has neither a started cell nor an
        // earlier one and gives no row.
        if (cell_started || !row.empty()) end_cell();
        if (!row.empty()) rows.push_back(std::move(row));
        row.clear();
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '"') {
                // Looks one character ahead: "a""b" in quotes reads as a"b, while a quote followed
                // by anything else ends the quoted part.
                if (i + 1 < text.size() && text[i + 1] == '"') {
                    cell.push_back('"');
                    ++i;
                } else {
                    quoted = false;
                }
            } else {
                cell.push_back(c);
            }
            continue;
        }
        switch (c) {
            case '"':
                quoted = true;
                // Marks the cell as begun even if nothing follows, so a line holding only "" is a
                // row with one empty cell, not a blank line.
                cell_started = true;
                break;
            case ',': end_cell(); break;
            case '\r':
                // The CR of a CR LF pair is dropped and the LF ends the row; a CR on its own ends
                // the row itself.
                if (i + 1 < text.size() && text[i + 1] == '\n') break;
                end_row();
                break;
            case '\n': end_row(); break;
            default:
                cell.push_back(c);
                cell_started = true;
        }
    }
    // Closes a last row that has no line end; after a final line feed it adds nothing. A quoted
    // cell that is never closed also ends here, with the text gathered so far.
    end_row();
    return rows;
}

}  // namespace

std::string sentence(IdentityFailure code, const FailureDetails&) {
    switch (code) {
        case IdentityFailure::created_at: return "E2の録画日時を読み込めません。管理者に確認してください。";
        case IdentityFailure::name_mismatch: return "E2の録画情報とフォルダ名が一致しません。";
        case IdentityFailure::name_mismatch_usb: return "E2の録画情報とフォルダ名が一致しません。管理者に確認してください。";
        case IdentityFailure::bad_site_id: return sentence(RecordingFailure::bad_site_id);
    }
    return MSG_UNEXPECTED;
}

namespace detail {

std::optional<std::int64_t> decimal(std::string_view text) {
    const bool negative = !text.empty() && text.front() == '-';
    std::string_view digits = negative ? text.substr(1) : text;
    if (!ascii::digits(digits)) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, since unsigned overflow would wrap silently. With value
        // 1844674407370955161 the digit 5 still fits and gives 2^64 - 1, while 6 lowers the bound
        // to 1844674407370955160 and is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    const auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        // The negative side reaches one further than the positive one. 9223372036854775808 has no
        // positive 64-bit form to negate, so the minimum is returned directly.
        if (value > limit + 1) return std::nullopt;
        return value == limit + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(value);
    }
    if (value > limit) return std::nullopt;
    return static_cast<std::int64_t>(value);
}

std::string iso_utc(std::int64_t utc_micros) {
    // The offsets count into the sample text: the date fills 0 to 7, the T stands at 8, the time
    // starts at 9 and the milliseconds at 15. They hold only for a four-digit year.
    const std::string t = unit_time_text(utc_micros);  // 20260910T185832079Z
    return t.substr(0, 4) + "-" + t.substr(4, 2) + "-" + t.substr(6, 2) + "T" + t.substr(9, 2) + ":" + t.substr(11, 2) +
           ":" + t.substr(13, 2) + "." + t.substr(15, 3) + "Z";
}

std::string utc_now_seconds() {
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch());
    // Keeps the 19 characters up to the seconds, so .999 is cut off, not rounded up.
    return iso_utc(micros.count()).substr(0, 19) + "Z";
}

}  // namespace detail

// The pattern is built on first use, which makes it usable from other static initialisers. Its
// text and match_recording_name must describe the same shape.
const Pattern& RECORDING_NAME() {
    static const Pattern pattern(R"(\d{8}_\d{6})", match_recording_name);
    return pattern;
}

bool is_native_file(std::string_view path) {
    return std::find(NATIVE_FILES.begin(), NATIVE_FILES.end(), path) != NATIVE_FILES.end();
}

// Finds the column by its header, so its position may change, and reads the first data row only.
// 1789066712079999999 ns becomes 1789066712079999 microseconds and then 2026-09-10T18:58:32.079Z.
std::string created_at(std::string_view camera_metainfo) {
    const std::vector<Row> rows = read_csv(camera_metainfo);
    if (rows.size() < 2) throw ImportFailure(IdentityFailure::created_at);
    const Row& header = rows[0];
    auto column = std::find(header.begin(), header.end(), "exposure_start_utc_ns");
    if (column == header.end()) throw ImportFailure(IdentityFailure::created_at);
    const auto index = static_cast<std::size_t>(column - header.begin());
    // A data row may be shorter than the header, as read_csv does not pad rows.
    if (index >= rows[1].size()) throw ImportFailure(IdentityFailure::created_at);
    const auto nanoseconds = detail::decimal(rows[1][index]);
    if (!nanoseconds || *nanoseconds < 0) throw ImportFailure(IdentityFailure::created_at);
    // Every non-negative 64-bit count of nanoseconds lies before the year 2263.
    return detail::iso_utc(*nanoseconds / 1000);
}

std::string unit_id(std::string_view site_id, std::string_view timestamp, std::string_view device_sn,
                    std::string_view name) {
    if (!full_match(SITE_ID(), site_id)) throw ImportFailure(IdentityFailure::bad_site_id);
    const auto micros = parse_iso8601_utc_micros(timestamp);
    if (!micros) throw ImportFailure(IdentityFailure::created_at);

    // The NUL keeps pairs such as "AB" + "C" and "A" + "BC" apart.
    std::string identity_bytes(device_sn);
    identity_bytes.push_back('\0');
    identity_bytes.append(name);
    const std::string digest = crypto::sha256_hex(identity_bytes);
    // Ten hex digits are 40 bits, exactly eight symbols of five bits.
    std::uint64_t bits = std::stoull(digest.substr(0, 10), nullptr, 16);  // the first 5 bytes
    std::string suffix(8, '0');
    // Fills from the right, lowest five bits first. Digits 000000001f give symbol 31 last and
    // symbol 0 in the seven places before it. The index is signed so that the loop can pass below
    // 0.
    for (int i = 7; i >= 0; --i, bits >>= 5) suffix[static_cast<std::size_t>(i)] = UNIT_ALPHABET[bits & 31];
    return "unit_" + std::string(site_id) + "_" + unit_time_text(*micros) + "_" + suffix;
}

std::int64_t duration_ms(std::string_view camera_metainfo) {
    const std::vector<Row> rows = read_csv(camera_metainfo);
    if (rows.empty()) return 0;
    std::vector<std::int64_t> values;
    for (std::size_t i = 1; i < rows.size(); ++i) {
        // Column 0 exists because read_csv never stores an empty row. Every row is parsed although
        // only the two ends count, so one unreadable value makes the duration 0.
        auto value = detail::decimal(rows[i][0]);
        if (!value) return 0;
        values.push_back(*value);
    }
    if (values.size() < 2 || values.back() < values.front()) return 0;
    // Both ends are 64-bit; their difference may not be.
    const auto span = static_cast<std::uint64_t>(values.back()) - static_cast<std::uint64_t>(values.front());
    // The unsigned difference is right even across zero: from -2 to 3 it is 5. Dividing by 1000
    // brings the largest span back into the signed range.
    return static_cast<std::int64_t>(span / 1000);
}

RecordingIdentity identity(const Json& source, std::string_view camera_metainfo, std::string_view site_id,
                           std::string_view name, const std::optional<std::string>& transport,
                           IdentityFailure mismatch) {
    if (!source.is_object()) throw ImportFailure(mismatch);
    auto serial = source.find("deviceSn");
    if (serial == source.end() || !serial->is_string()) throw ImportFailure(mismatch);
    const std::string& device_sn = serial->get_ref<const std::string&>();
    // The limit counts code points, not bytes, so a serial outside ASCII may take more than 128
    // bytes.
    if (device_sn.empty() || json_text::code_points(device_sn) > MAX_SERIAL_CHARACTERS) throw ImportFailure(mismatch);
    auto session = source.find("sessionId");
    if (session == source.end() || !session->is_string() || session->get_ref<const std::string&>() != name)
        throw ImportFailure(mismatch);

    const std::string created = created_at(camera_metainfo);
    const std::string id = unit_id(site_id, created, device_sn, name);
    // A key the recorder left out is stored as null, so both copied members are present in every
    // identity.
    auto member = [&](const char* key) {
        auto it = source.find(key);
        return it == source.end() ? Json() : *it;
    };

    Json origin = Json::object();
    origin["device"] = DEVICE_NAME;
    origin["device_serial"] = device_sn;
    origin["recording_name"] = name;
    origin["dataset_type"] = member("datasetType");
    origin["chunk_index"] = member("chunkIndex");
    origin["time_basis"] = TIME_BASIS;
    // Without a transport the key is absent, not null; same_apart_from_transport() erases it
    // before comparing.
    if (transport) origin["transport"] = *transport;

    Json metadata = Json::object();
    metadata["schema"] = E2_SCHEMA;
    metadata["unit_id"] = id;
    metadata["site_id"] = site_id;
    metadata["created_at"] = created;
    metadata["actual_duration_ms"] = duration_ms(camera_metainfo);
    metadata["preview_file"] = PREVIEW_FILE;
    metadata["preview_audio_file"] = PREVIEW_AUDIO_FILE;
    metadata["files"] = Json(std::vector<std::string>(LOCAL_FILES.begin(), LOCAL_FILES.end()));
    metadata["source"] = std::move(origin);
    validate_metadata(metadata);
    return RecordingIdentity{std::string(name), id, std::move(metadata)};
}

std::string metadata_bytes(const Json& metadata) { return json_text::pretty(metadata) + "\n"; }

std::map<std::string, std::string> local_expected(const std::map<std::string, std::string>& native_hashes,
                                                  const Json& metadata) {
    std::map<std::string, std::string> expected = native_hashes;
    // The digest covers the output of metadata_bytes(), so a metadata.json written in any other
    // layout does not match it.
    expected["metadata.json"] = crypto::sha256_hex(metadata_bytes(metadata));
    return expected;
}

std::string manifest_digest(const FileManifest& files) {
    // The loop below would pass over a foreign path without a trace, and two different manifests
    // would share a digest.
    if (!std::all_of(files.begin(), files.end(), [](const auto& file) { return is_native_file(file.first); }))
        throw std::invalid_argument("a manifest digest covers native files only");
    std::string rows;
    for (std::string_view path : NATIVE_FILES) {
        auto it = files.find(std::string(path));
        if (it == files.end()) continue;
        rows.append(path);
        rows += '\t';
        rows += std::to_string(it->second.size);
        rows += '\t';
        rows += it->second.sha256;
        rows += '\n';
    }
    return crypto::sha256_hex(rows);
}

bool is_test_recording_name(std::string_view name) {
    return name.starts_with(TEST_NAME_PREFIX) && match_recording_name(name);
}

bool is_test_source(const Json& source, std::string_view name) {
    return json_text::string_member_is(source, "deviceSn", TEST_DEVICE_SERIAL) &&
           json_text::string_member_is(source, "sessionId", name);
}

bool is_test_recording(const RecordingIdentity& identity) {
    const auto source = identity.metadata.find("source");
    return source != identity.metadata.end() && json_text::string_member_is(*source, "device_serial", TEST_DEVICE_SERIAL);
}

bool same_apart_from_transport(const Json& a, const Json& b) {
    // Takes its argument by value, so the erase changes a copy and the caller's objects keep their
    // transport.
    auto without_transport = [](Json value) {
        if (value.is_object()) {
            auto source = value.find("source");
            if (source != value.end() && source->is_object()) source->erase("transport");
        }
        return value;
    };
    return json_equal(without_transport(a), without_transport(b));
}

}  // namespace kestrova::e2
