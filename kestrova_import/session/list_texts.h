#pragma once

// The texts a recording's list entry is made of: state labels, the shooting time of a
// recording or of a device recording name, and sizes in bytes. Plain values of QtCore, so the
// session builds its list entries without widgets and the window shows them as they are.

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>

#include <QDateTime>
#include <QString>

#include "recording/recording.h"

namespace kestrova {

inline constexpr const char* REVIEW_GUIDE =
    "映像と音声を確認し、提供に適した録画だけを承認してください。撮影ミスや作業中の手元が確認できない録画、"
    "同意していない人や撮影を避ける対象が含まれる録画は、承認せずに削除してください。";
inline constexpr const char* WAITING_LABEL = "端末の確認待ち";
inline constexpr const char* NO_TIME_LABEL = "日時を確認できません";
inline constexpr const char* LOADING_CHIP = "•••";

const std::map<ClipState, std::string_view>& PROGRESS_LABELS();
// The label of a state; WAITING_LABEL without one or for a state missing from the table.
QString progress_label(std::optional<ClipState> state);

// Settled states: an entry in any other state is loading and cannot be selected.
bool is_selectable(ClipState state);

// 1536 -> "1.5 KB"; units are powers of 1024; negative counts as 0.
QString byte_text(std::int64_t value);

// "2025/03/02 08:01:59" -> "今日 08:01", "昨日 ...", "一昨日 ...", "03/14 18:30" or
// "2023/12/31 23:59"; text that does not parse comes back unchanged.
QString recording_time_label(const QString& created_text, const QDateTime& now = QDateTime::currentDateTime());

// The shooting time a device recording name encodes (an Orvane clip name in UTC, an E2 name in
// local time) as the same label; NO_TIME_LABEL when neither matches or the year is before 2020.
QString problem_time_label(const QString& name, const QDateTime& now = QDateTime::currentDateTime());

}  // namespace kestrova
