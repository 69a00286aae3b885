#pragma once

// The Wi-Fi receiver's history of one site (e2-wifi-pc-recordings.json): every recording it
// finished, with its unit id, manifest digest and native files, and whether the desktop has
// uploaded it, so that the recorder is told the Drive copy is verified only after a fresh
// Drive lookup. It is never pruned (the recorder may ask about any recording again), and it is
// read and written as a stream, so neither time nor memory depends on more than its entries.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "e2/recording.h"
#include "e2/wifi/failure.h"
#include "recording/recording.h"

namespace kestrova::e2 {

inline constexpr std::string_view HISTORY_SCHEMA = "kestrova.e2-wifi-pc-recordings.v4";
// An entry takes about 2.3 kB, so this holds some 110,000 recordings.
inline constexpr std::uintmax_t HISTORY_LIMIT = 256 * 1024 * 1024;

// What the history remembers of one finished recording; `files` in native order.
struct HistoryEntry {
    std::string unit_id;
    std::string manifest;
    bool google_drive_upload_completed = false;
    std::array<FileRecord, NATIVE_FILES.size()> files;
    bool operator==(const HistoryEntry&) const = default;
};

namespace detail {

// The place of a native path in NATIVE_FILES, as an entry orders its files; NATIVE_FILES.size()
// for any other path.
std::size_t native_index(std::string_view path);

// The history at `path` for `site_id`, by recording name: empty without a path or a file.
// history_read for a file that cannot be read or is no JSON (or larger than HISTORY_LIMIT),
// history_check for one of another schema or site, or with an entry that is not whole.
std::map<std::string, HistoryEntry> load_history(const std::optional<std::filesystem::path>& path,
                                                 std::string_view site_id);

// The history file's exact bytes, written entry by entry (the same form write_private_json
// gives the equivalent JSON).
std::string history_text(std::string_view site_id, const std::map<std::string, HistoryEntry>& history);

}  // namespace detail

}  // namespace kestrova::e2
