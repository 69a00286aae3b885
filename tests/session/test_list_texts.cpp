// The texts a list entry is made of: sizes, shooting times and state labels.

#include "session/list_texts.h"

#include <cstdint>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

using namespace kestrova;

TEST(ListTexts, ByteText) {
    // Units change at exact powers of 1024: 1048575 is one byte short of a megabyte, so it stays
    // in KB and rounds to 1024.0. Gigabytes get two decimals, and negative sizes read as 0 B.
    const std::vector<std::pair<std::int64_t, QString>> cases = {
        {1023, "1023 B"},      {1024, "1.0 KB"},          {1536, "1.5 KB"}, {1048575, "1024.0 KB"},
        {1048576, "1.0 MB"},   {1073741824, "1.00 GB"},   {-5, "0 B"},      {0, "0 B"},
        {5368709120, "5.00 GB"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(byte_text(value), text) << value;
}

TEST(ListTexts, TimeLabelsAgainstAFixedNow) {
    // Two days before 2 March 2025 is 28 February, so the relative labels cross a month end. They
    // count calendar days, not hours: 23:00 on 1 March is only 11 hours back, yet counts as
    // yesterday.
    const QDateTime now(QDate(2025, 3, 2), QTime(10, 0));
    const std::vector<std::pair<QString, QString>> cases = {
        {"2025/03/02 08:01:59", "今日 08:01"},
        {"2025/03/01 23:00:00", "昨日 23:00"},
        {"2025/02/28 00:00:00", "一昨日 00:00"},
        {"2025/02/27 12:00:00", "02/27 12:00"},
        {"2025/03/05 07:30:00", "03/05 07:30"},  // the future: same year
        {"2024/12/31 12:00:00", "2024/12/31 12:00"},
        {"撮影日時を確認できません", "撮影日時を確認できません"},
        {"2025/13/01 00:00:00", "2025/13/01 00:00:00"},
    };
    // Text that is not a valid time, such as month 13, comes back unchanged.
    for (const auto& [input, label] : cases) EXPECT_EQ(recording_time_label(input, now), label) << input.toStdString();

    // The test runs in UTC+9: 00:30 UTC is 09:30 local, and an E2 name is local time already.
    const std::vector<std::pair<QString, QString>> names = {
        {"rec-20240515T003000.000Z", "2024/05/15 09:30"},
        {"rec-20240515T003000.5Z", "2024/05/15 09:30"},
        {"20240515_093000", "2024/05/15 09:30"},
        {"20240514_235959", "2024/05/14 23:59"},
        {"20190101_093000", "日時を確認できません"},
        {"rec-20240515T003000Z", "日時を確認できません"},
        {"rec-20240515T003000.1234567Z", "日時を確認できません"},
        {"20241315_093000", "日時を確認できません"},
        {"unit_site_a_20260910T185832079Z_RECS0000", "日時を確認できません"},
    };
    // A fraction of one or three digits is accepted, none or seven is not. The 2019 name is a real
    // date and is still refused.
    for (const auto& [name, label] : names) EXPECT_EQ(problem_time_label(name, now), label) << name.toStdString();
}

TEST(ListTexts, StatesAndLabels) {
    EXPECT_EQ(progress_label(ClipState::verifying), "端末と確認用データを照合中");
    EXPECT_EQ(progress_label(std::nullopt), "端末の確認待ち");
    EXPECT_EQ(PROGRESS_LABELS().size(), 13u);
    int selectable = 0;
    for (const auto& [state, label] : PROGRESS_LABELS()) selectable += is_selectable(state);
    // Seven of the 13 states are selectable, and the six listed below are the rest, so a newly
    // labelled state fails a count until it is placed.
    EXPECT_EQ(selectable, 7);
    for (auto loading : {ClipState::discovering, ClipState::importing, ClipState::verifying, ClipState::deleting,
                         ClipState::drive_saved, ClipState::local_cleanup_pending})
        EXPECT_FALSE(is_selectable(loading));
}
