/*
 * Turns plain values into the strings a list entry shows. A device recording name is matched by
 * pattern, converted to local time and rewritten as slash-separated date text; that text then goes
 * through the same labelling as a recording's created text, so both read alike. The labels depend
 * on the calendar date of the now that is passed in.
 */
#include "session/list_texts.h"

#include <cstdio>
#include <optional>
#include <utility>

#include <QRegularExpression>
#include <QTimeZone>

namespace kestrova {

const std::map<ClipState, std::string_view>& PROGRESS_LABELS() {
    static const std::map<ClipState, std::string_view> labels = {
        {ClipState::discovering, "端末を確認中"},
        {ClipState::importing, "確認用にコピー中"},
        {ClipState::verifying, "端末と確認用データを照合中"},
        {ClipState::ready, "確認できます"},
        {ClipState::drive_saved, "Driveに保存済み"},
        {ClipState::deleting, "端末から削除中"},
        {ClipState::cleanup_pending, "端末から自動削除できませんでした"},
        {ClipState::local_cleanup_pending, "PCのコピー削除待ち"},
        {ClipState::incomplete, "端末の保存未完了"},
        {ClipState::rejected, "回収済み・取込対象外"},
        {ClipState::recovery_pending, "読めるファイルの回収待ち"},
        {ClipState::manual_review, "診断確認が必要"},
        {ClipState::error, "取り込みエラー"},
    };
    return labels;
}

QString progress_label(std::optional<ClipState> state) {
    if (state) {
        const auto& labels = PROGRESS_LABELS();
        if (auto found = labels.find(*state); found != labels.end())
            return QString::fromUtf8(found->second.data(), static_cast<qsizetype>(found->second.size()));
    }
    return QString::fromUtf8(WAITING_LABEL);
}

bool is_selectable(ClipState state) {
    switch (state) {
        case ClipState::error:
        case ClipState::ready:
        case ClipState::rejected:
        case ClipState::incomplete:
        case ClipState::manual_review:
        case ClipState::cleanup_pending:
        case ClipState::recovery_pending:
            return true;
        // A state newly added to ClipState lands here and stays unselectable until it gets a case
        // above.
        default:
            return false;
    }
}

QString byte_text(std::int64_t value) {
    const double bytes = static_cast<double>(value < 0 ? 0 : value);
    // Tested from the largest unit down, so the first that fits wins: 5242880 fails the GB test
    // and gives "5.0 MB".
    if (value >= 1073741824) return QString::number(bytes / 1073741824.0, 'f', 2) + " GB";
    if (value >= 1048576) return QString::number(bytes / 1048576.0, 'f', 1) + " MB";
    if (value >= 1024) return QString::number(bytes / 1024.0, 'f', 1) + " KB";
    return QString::number(value < 0 ? 0 : value) + " B";
}

namespace {

// "yyyy/MM/dd HH:mm:ss" read by hand: QDateTime::fromString goes through mktime, which reads
// the zone file again for every entry of the list.
std::optional<std::pair<QDate, QTime>> parse_created_text(const QString& text) {
    static constexpr char FORM[] = "0000/00/00 00:00:00";
    // Equal lengths let one index walk both strings; the subtraction drops the terminating null
    // from the 20-byte array.
    if (text.size() != static_cast<qsizetype>(sizeof FORM - 1)) return std::nullopt;
    int fields[6] = {};
    int field = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (FORM[i] != '0') {
            if (c != static_cast<char16_t>(FORM[i])) return std::nullopt;
            // A separator closes the current number, so the five of them leave the index at 5, and
            // "2025/03/02 08:01:59" yields 2025, 3, 2, 8, 1, 59.
            ++field;
        } else if (c >= u'0' && c <= u'9') {
            fields[field] = fields[field] * 10 + (c - u'0');
        } else {
            return std::nullopt;
        }
    }
    const QDate date(fields[0], fields[1], fields[2]);
    const QTime time(fields[3], fields[4], fields[5]);
    // Digits in the right places can still name no real moment, such as 2025/02/30 or 24:00:00.
    if (!date.isValid() || !time.isValid()) return std::nullopt;
    return std::pair(date, time);
}

}  // namespace

QString recording_time_label(const QString& created_text, const QDateTime& now) {
    const auto when = parse_created_text(created_text);
    if (!when) return created_text;
    const QDate date = when->first;
    // Counts calendar days, not 24-hour spans: a recording from 23:59 seen at 00:01 is already
    // yesterday's. A future date gives a negative count and falls to the dated forms.
    const qint64 days_ago = date.daysTo(now.date());
    // Formatted by hand as well: a format string is parsed anew on every call.
    char digits[24];
    QString prefix;
    if (days_ago == 0)
        prefix = "今日";
    else if (days_ago == 1)
        prefix = "昨日";
    else if (days_ago == 2)
        prefix = "一昨日";
    else if (date.year() == now.date().year())
        prefix = QString::fromLatin1(digits, std::snprintf(digits, sizeof digits, "%02d/%02d", date.month(), date.day()));
    else
        prefix = QString::fromLatin1(
            digits, std::snprintf(digits, sizeof digits, "%04d/%02d/%02d", date.year(), date.month(), date.day()));
    const QTime& time = when->second;
    // The prefix owns its characters by now, so the buffer can be reused. Seconds are dropped.
    return prefix + QString::fromLatin1(digits, std::snprintf(digits, sizeof digits, " %02d:%02d", time.hour(), time.minute()));
}

QString problem_time_label(const QString& name, const QDateTime& now) {
    static const QRegularExpression clip_name(
        QRegularExpression::anchoredPattern(R"(rec-(\d{4})(\d{2})(\d{2})T(\d{2})(\d{2})(\d{2})\.\d{1,6}Z)"));
    static const QRegularExpression e2_name(QRegularExpression::anchoredPattern(R"((\d{4})(\d{2})(\d{2})_(\d{2})(\d{2})(\d{2}))"));
    QDateTime when;
    for (const auto* pattern : {&clip_name, &e2_name}) {
        const auto match = pattern->match(name);
        if (!match.hasMatch()) continue;
        auto part = [&](int n) { return match.captured(n).toInt(); };
        const QDate date(part(1), part(2), part(3));
        const QTime time(part(4), part(5), part(6));
        if (!date.isValid() || !time.isValid()) continue;
        // The conversion can move the date: at UTC+9, 2025-03-01 23:30 UTC becomes 2025/03/02
        // 08:30.
        when = pattern == &clip_name ? QDateTime(date, time, QTimeZone::utc()).toLocalTime()
                                     : QDateTime(date, time, Qt::LocalTime);
        break;
    }
    // A name that matched nothing leaves the default, invalid value and is caught here; the year
    // is tested after the conversion.
    if (!when.isValid() || when.date().year() < 2020) return QString::fromUtf8(NO_TIME_LABEL);
    // Must keep the exact layout that parse_created_text accepts, or the raw text would come back
    // as the label.
    return recording_time_label(when.toString("yyyy/MM/dd HH:mm:ss"), now);
}

}  // namespace kestrova
