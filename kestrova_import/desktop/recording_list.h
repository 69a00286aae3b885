#pragma once

// The widgets the recording rail is built from: the card painter, the list with its
// tree-style accessors, the self-hiding status line, and showing a recording folder in the
// file manager. The texts of an entry come from session/list_texts.h.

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
#include "desktop/window_texts.h"
#include "session/list_texts.h"

namespace kestrova {

// Item data of a card, column 0.
inline constexpr int PATH_ROLE = Qt::UserRole;         // folder path of a reviewable recording
inline constexpr int CHIP_ROLE = Qt::UserRole + 1;     // the status pill
inline constexpr int NAME_ROLE = Qt::UserRole + 2;     // progress key of a blocked recording or problem entry
inline constexpr int LOADING_ROLE = Qt::UserRole + 3;  // bool

inline constexpr int CARD_HEIGHT = 72;

// Shows the recording folder in the file manager, selected where the platform can.
// DesktopFailure::folder_missing for a link or a missing folder, DesktopFailure::folder_open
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
