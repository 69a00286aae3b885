/*
 * Draws the cards of the recording list from their item data, shows a recording's folder in the
 * file manager, and gives list items a two-column face. A display text carries title and detail,
 * divided at its first newline. Painter and tool tip both take the detail's width from the same
 * helper, so the tip adds the full detail exactly when the drawn one was cut. Column 1 of an item
 * lives in private strings the painting here does not read.
 */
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

// A value outside the listed cases leaves the switch and gets the sentence of
// CommonFailure::unexpected.
std::string sentence(DesktopFailure code, const FailureDetails&) {
    switch (code) {
        case DesktopFailure::folder_missing:
            return "録画フォルダが見つかりません。USBケーブルをつなぎ直し、「端末を再確認」を押してください。";
        case DesktopFailure::folder_open: return "フォルダを開けませんでした。";
        case DesktopFailure::legacy_files: return "以前のログイン設定を削除できません。保存先を確認してください。";
    }
    return sentence(CommonFailure::unexpected);
}

// Requires a real directory entry, then tries selection in the file manager and falls back to
// opening the parent folder.
void reveal_folder(const std::filesystem::path& path) {
    if (platform::entry_info(path).kind != platform::EntryKind::directory) throw ImportFailure(DesktopFailure::folder_missing);
    // No value means selection is not available and the fallback below runs; a held false is a
    // failure at once, without trying the fallback.
    if (auto shown = platform::select_in_file_manager(path)) {
        if (!*shown) throw ImportFailure(DesktopFailure::folder_open);
        return;
    }
    // The parent is opened, not the folder itself, so the folder is seen as an entry, much as a
    // selection would show it.
    const QString parent = QString::fromStdString(platform::utf8_of(path.parent_path()));
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(parent))) throw ImportFailure(DesktopFailure::folder_open);
}

// ---------------------------------------------------------------- card

namespace {

// The card's detail line and the width left for it beside the chip and the play mark.
struct DetailLine {
    // Empty when the display text has no newline; paint then draws neither the detail nor the play
    // mark.
    std::optional<QString> text;
    bool play_mark = false;  // a reviewable recording
    // 16 lines the detail up with the title; detail_line raises it to 34 when the play mark stands
    // in front.
    int left = 16;
    int chip_width = 0;
    int width = 0;
};

QFont small_font_of(const QFont& font) {
    QFont small = font;
    small.setPointSize(11);
    return small;
}

// For a card 300 wide, a chip text 60 wide and a play mark, chip_width is 60 + 22 = 82 and width
// is 300 - 82 - 34 - 18 = 166.
DetailLine detail_line(const QRect& card, const QFont& font, const QModelIndex& index) {
    DetailLine line;
    const QString display = index.data(Qt::DisplayRole).toString();
    // Later newlines stay inside the detail, since the text is cut at the first one alone.
    if (const qsizetype split = display.indexOf('\n'); split >= 0) line.text = display.mid(split + 1);
    const QFontMetrics metrics(small_font_of(font));
    if (const QString chip = index.data(CHIP_ROLE).toString(); !chip.isEmpty()) {
        // While the dots animate the chip keeps the width of three of them.
        const bool loading = index.data(LOADING_ROLE).toBool();
        // The 22 pixels leave 11 on each side of the centred chip text, matching the corner radius
        // used in paint.
        line.chip_width = metrics.horizontalAdvance(loading ? QString::fromUtf8(LOADING_CHIP) : chip) + 22;
    }
    // A path alone is not enough: an entry that also carries a progress key gets no mark.
    line.play_mark = !index.data(PATH_ROLE).toString().isEmpty() && !index.data(NAME_ROLE).isValid();
    if (line.play_mark) line.left = 34;
    // 18 is the chip's 10-pixel distance from the card's edge plus an 8-pixel gap; paint insets
    // the detail by the same amount, so the two must change together.
    line.width = card.width() - line.chip_width - line.left - 18;
    return line;
}

// A 72-pixel item yields a 66-pixel card, leaving 3 pixels free above and below. Paint and tool
// tip must both start from this rectangle.
QRect card_of(const QRect& item) { return item.adjusted(0, 3, -4, -3); }

}  // namespace

QSize RecordingCard::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
    return {option.rect.width(), CARD_HEIGHT};
}

void RecordingCard::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    painter->save();
    const QRect card = card_of(option.rect);
    painter->fillRect(card, option.state.testFlag(QStyle::State_Selected) ? QColor("#ffedbd") : QColor("#ffffff"));
    if (option.state.testFlag(QStyle::State_HasFocus)) {
        // The focus ring of the list: the current card, in the buttons' focus colour.
        painter->setPen(QPen(QColor("#191919"), 2));
        // A 2-pixel pen reaches 1 pixel to each side of its line, so the inset keeps the ring
        // within the card.
        painter->drawRect(QRectF(card).adjusted(1, 1, -1, -1));
    }

    const QString display = index.data(Qt::DisplayRole).toString();
    const qsizetype split = display.indexOf('\n');
    const QString title = split < 0 ? display : display.left(split);
    const DetailLine detail = detail_line(card, option.font, index);

    QFont title_font = option.font;
    title_font.setBold(true);
    title_font.setPointSize(12);
    painter->setFont(title_font);
    painter->setPen(QColor("#171717"));
    painter->drawText(card.adjusted(16, 7, -12, -34), Qt::AlignLeft | Qt::AlignVCenter,
                      painter->fontMetrics().elidedText(title, Qt::ElideRight, card.width() - 28));

    painter->setFont(small_font_of(option.font));
    const QString chip = index.data(CHIP_ROLE).toString();
    if (!chip.isEmpty()) {
        const bool loading = index.data(LOADING_ROLE).toBool();
        // On a 66-pixel card the chip is 66 - 37 - 8 = 21 high, so a radius of 11 rounds its ends
        // fully.
        const QRect chip_rect(card.x() + card.width() - 10 - detail.chip_width, card.y() + 37, detail.chip_width,
                              card.height() - 37 - 8);
        painter->setRenderHint(QPainter::Antialiasing, true);
        painter->setPen(QColor(loading ? "#d2c59d" : "#aaa9a3"));
        painter->setBrush(QColor(loading ? "#fff4d6" : "#f7f7f4"));
        painter->drawRoundedRect(chip_rect, 11, 11);
        painter->setPen(QColor("#343434"));
        painter->drawText(chip_rect, Qt::AlignCenter, chip);
    }

    if (detail.text) {
        if (detail.play_mark) {
            // The mark covers x 15 to 29, which leaves 5 pixels before the detail text at 34.
            QRect mark = card.adjusted(15, 43, 0, -12);
            mark.setWidth(14);
            icon("play", "#202020", 14).paint(painter, mark, Qt::AlignCenter);
        }
        painter->setPen(QColor("#575757"));
        painter->drawText(card.adjusted(detail.left, 39, -(detail.chip_width + 18), -7), Qt::AlignLeft | Qt::AlignVCenter,
                          painter->fontMetrics().elidedText(*detail.text, Qt::ElideRight, detail.width));
    }
    painter->restore();
}

bool RecordingCard::helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                              const QModelIndex& index) {
    if (event->type() != QEvent::ToolTip || !index.isValid())
        return QStyledItemDelegate::helpEvent(event, view, option, index);
    QString text = index.data(Qt::ToolTipRole).toString();
    // A detail line cut beside the chip is shown whole in the tip, above the entry's own tip.
    const DetailLine detail = detail_line(card_of(view->visualRect(index)), option.font, index);
    // The second test keeps the detail from appearing twice when the entry's own tip is already
    // the same text.
    if (detail.text && QFontMetrics(small_font_of(option.font)).horizontalAdvance(*detail.text) > detail.width &&
        text != *detail.text)
        text = text.isEmpty() ? *detail.text : *detail.text + "\n" + text;
    if (text.isEmpty())
        QToolTip::hideText();
    else
        QToolTip::showText(event->globalPos(), plain_tool_tip(text), view);
    return true;
}

// ---------------------------------------------------------------- notice label, items

NoticeLabel::NoticeLabel(QWidget* parent) : QLabel(parent) { setTextFormat(Qt::PlainText); }

void NoticeLabel::setText(const QString& text) {
    // The qualified call reaches the base class; an unqualified one would call this method again
    // without end.
    QLabel::setText(text);
    setVisible(!text.isEmpty());
}

// Missing columns leave their text empty, and columns after the second are ignored.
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

// The cast is unchecked, so the list must hold RecordingListItem objects alone; adding a plain
// string through the base class would break that. An index out of range gives null.
RecordingListItem* RecordingList::topLevelItem(int index) const {
    return static_cast<RecordingListItem*>(item(index));
}

}  // namespace kestrova
