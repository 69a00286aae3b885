#include "desktop/recording_list.h"

#include <QDesktopServices>
#include <QHelpEvent>
#include <QPainter>
#include <QToolTip>
#include <QUrl>

#include "desktop/icons.h"
#include "desktop/plain_text.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/system.h"

namespace kestrova {

std::string sentence(DesktopFailure code, const FailureDetails&) {
    switch (code) {
        case DesktopFailure::folder_missing:
            return "録画フォルダが見つかりません。USBケーブルをつなぎ直し、「端末を再確認」を押してください。";
        case DesktopFailure::folder_open: return "フォルダを開けませんでした。";
        case DesktopFailure::legacy_files: return "以前のログイン設定を削除できません。保存先を確認してください。";
    }
    return sentence(CommonFailure::unexpected);
}

void reveal_folder(const std::filesystem::path& path) {
    if (platform::entry_info(path).kind != platform::EntryKind::directory) throw ImportFailure(DesktopFailure::folder_missing);
    if (auto shown = platform::select_in_file_manager(path)) {
        if (!*shown) throw ImportFailure(DesktopFailure::folder_open);
        return;
    }
    const QString parent = QString::fromStdString(platform::utf8_of(path.parent_path()));
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(parent))) throw ImportFailure(DesktopFailure::folder_open);
}

// ---------------------------------------------------------------- card

QSize RecordingCard::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
    return {option.rect.width(), CARD_HEIGHT};
}

void RecordingCard::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    painter->save();
    const QRect card = option.rect.adjusted(0, 3, -4, -3);
    painter->fillRect(card, option.state.testFlag(QStyle::State_Selected) ? QColor("#ffedbd") : QColor("#ffffff"));

    const QString display = index.data(Qt::DisplayRole).toString();
    const qsizetype split = display.indexOf('\n');
    const QString title = split < 0 ? display : display.left(split);
    const std::optional<QString> detail = split < 0 ? std::nullopt : std::optional<QString>(display.mid(split + 1));

    QFont title_font = option.font;
    title_font.setBold(true);
    title_font.setPointSize(12);
    painter->setFont(title_font);
    painter->setPen(QColor("#171717"));
    painter->drawText(card.adjusted(16, 7, -12, -34), Qt::AlignLeft | Qt::AlignVCenter,
                      painter->fontMetrics().elidedText(title, Qt::ElideRight, card.width() - 28));

    QFont small_font = option.font;
    small_font.setPointSize(11);
    painter->setFont(small_font);
    const QString chip = index.data(CHIP_ROLE).toString();
    int chip_width = 0;
    if (!chip.isEmpty()) {
        const bool loading = index.data(LOADING_ROLE).toBool();
        // While the dots animate the chip keeps the width of three of them.
        chip_width = painter->fontMetrics().horizontalAdvance(loading ? QString::fromUtf8(LOADING_CHIP) : chip) + 22;
        const QRect chip_rect(card.x() + card.width() - 10 - chip_width, card.y() + 37, chip_width,
                              card.height() - 37 - 8);
        painter->setRenderHint(QPainter::Antialiasing, true);
        painter->setPen(QColor(loading ? "#d2c59d" : "#aaa9a3"));
        painter->setBrush(QColor(loading ? "#fff4d6" : "#f7f7f4"));
        painter->drawRoundedRect(chip_rect, 11, 11);
        painter->setPen(QColor("#343434"));
        painter->drawText(chip_rect, Qt::AlignCenter, chip);
    }

    if (detail) {
        const bool reviewable = !index.data(PATH_ROLE).toString().isEmpty() && !index.data(NAME_ROLE).isValid();
        int left = 16;
        if (reviewable) {
            QRect mark = card.adjusted(15, 43, 0, -12);
            mark.setWidth(14);
            icon("play", "#202020", 14).paint(painter, mark, Qt::AlignCenter);
            left = 34;
        }
        painter->setPen(QColor("#575757"));
        painter->drawText(card.adjusted(left, 39, -(chip_width + 18), -7), Qt::AlignLeft | Qt::AlignVCenter,
                          painter->fontMetrics().elidedText(*detail, Qt::ElideRight, card.width() - chip_width - left - 18));
    }
    painter->restore();
}

bool RecordingCard::helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                              const QModelIndex& index) {
    if (event->type() != QEvent::ToolTip || !index.isValid())
        return QStyledItemDelegate::helpEvent(event, view, option, index);
    const QString text = index.data(Qt::ToolTipRole).toString();
    if (text.isEmpty())
        QToolTip::hideText();
    else
        QToolTip::showText(event->globalPos(), plain_tool_tip(text), view);
    return true;
}

// ---------------------------------------------------------------- notice label, items

NoticeLabel::NoticeLabel(QWidget* parent) : QLabel(parent) { setTextFormat(Qt::PlainText); }

void NoticeLabel::setText(const QString& text) {
    QLabel::setText(text);
    setVisible(!text.isEmpty());
}

RecordingListItem::RecordingListItem(const QStringList& columns) {
    if (!columns.isEmpty()) QListWidgetItem::setText(columns.at(0));
    if (columns.size() > 1) state_label_ = columns.at(1);
}

QString RecordingListItem::text(int column) const { return column == 1 ? state_label_ : QListWidgetItem::text(); }

void RecordingListItem::setText(const QString& value) { QListWidgetItem::setText(value); }

void RecordingListItem::setText(int column, const QString& value) {
    if (column == 1)
        state_label_ = value;
    else
        QListWidgetItem::setText(value);
}

QString RecordingListItem::toolTip(int column) const {
    return column == 1 ? state_hint_ : QListWidgetItem::toolTip();
}

void RecordingListItem::setToolTip(const QString& text) { QListWidgetItem::setToolTip(text); }

void RecordingListItem::setToolTip(int column, const QString& text) {
    if (column == 1)
        state_hint_ = text;
    else
        QListWidgetItem::setToolTip(text);
}

RecordingListItem* RecordingList::topLevelItem(int index) const {
    return static_cast<RecordingListItem*>(item(index));
}

}  // namespace kestrova
