#pragma once

// The pieces the recording rail is built from: state labels, the texts for sizes and
// shooting times, the card painter, the list with its tree-style accessors, the
// self-hiding status line, and showing a recording folder in the file manager.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string_view>

#include <QDateTime>
#include <QLabel>
#include <QListWidget>
#include <QListWidgetItem>
#include <QStringList>
#include <QStyledItemDelegate>

#include "recording/recording.h"

namespace kestrova {

inline constexpr const char* REVIEW_GUIDE =
    "映像と音声を確認し、提供に適した録画だけを承認してください。撮影ミスや作業中の手元が確認できない録画、"
    "同意していない人や撮影を避ける対象が含まれる録画は、承認せずに削除してください。";
inline constexpr const char* WAITING_LABEL = "端末の確認待ち";
inline constexpr const char* NO_TIME_LABEL = "日時を確認できません";
inline constexpr const char* MSG_FOLDER_MISSING =
    "録画フォルダが見つかりません。USBケーブルをつなぎ直し、「端末を再確認」を押してください。";
inline constexpr const char* MSG_FOLDER_OPEN = "フォルダを開けませんでした。";

// Item data of a card, column 0.
inline constexpr int PATH_ROLE = Qt::UserRole;         // folder path of a reviewable recording
inline constexpr int CHIP_ROLE = Qt::UserRole + 1;     // the status pill
inline constexpr int NAME_ROLE = Qt::UserRole + 2;     // progress key of a blocked recording or problem entry
inline constexpr int LOADING_ROLE = Qt::UserRole + 3;  // bool

inline constexpr int CARD_HEIGHT = 72;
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

// Shows the recording folder in the file manager, selected where the platform can.
// ImportFailure(MSG_FOLDER_MISSING) for a link or a missing folder, ImportFailure(MSG_FOLDER_OPEN)
// when the file manager could not be reached.
void reveal_folder(const std::filesystem::path& path);

// Paints one card of the rail: title, detail line, play mark and status chip.
class RecordingCard : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    // Tool tips are shown as plain text: they carry device names and error texts.
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;
};

// A status line that is visible exactly while it has text. Hold it as NoticeLabel: QLabel's
// setText is not virtual.
class NoticeLabel : public QLabel {
    Q_OBJECT
public:
    explicit NoticeLabel(QWidget* parent = nullptr);
public Q_SLOTS:
    void setText(const QString& text);
};

// A flat list item addressed like a two-column tree: column 1 holds the hidden state label
// (text) and state hint (tool tip), any other column the visible display text and tool tip.
class RecordingListItem : public QListWidgetItem {
public:
    explicit RecordingListItem(const QStringList& columns = {});

    using QListWidgetItem::data;
    using QListWidgetItem::setData;

    QString text(int column = 0) const;
    void setText(const QString& value);
    void setText(int column, const QString& value);
    QString toolTip(int column = 0) const;
    void setToolTip(const QString& text);
    void setToolTip(int column, const QString& text);
    QVariant data(int, int role) const { return QListWidgetItem::data(role); }
    void setData(int column, int role, const QVariant& value) {
        (void)column;
        QListWidgetItem::setData(role, value);
    }

    bool selectable() const { return flags().testFlag(Qt::ItemIsSelectable); }

private:
    QString state_label_;
    QString state_hint_;
};

class RecordingList : public QListWidget {
public:
    using QListWidget::QListWidget;
    int topLevelItemCount() const { return count(); }
    RecordingListItem* topLevelItem(int index) const;
    void addTopLevelItem(RecordingListItem* item) { addItem(item); }
    int indexOfTopLevelItem(QListWidgetItem* item) const { return row(item); }
};

}  // namespace kestrova
