/*
 * Tests the parts of the recording list without the main window. Painting tests pass a one-item
 * list through the card delegate into an image in memory and then judge the result by pixel
 * colour. The item, label and sentence tests call setters and compare what comes back. The folder
 * test swaps the desktop's handler for file addresses during one call, so it records the address
 * and no file manager opens.
 */
#include "desktop/recording_list.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDesktopServices>
#include <QImage>
#include <QPainter>
#include <QStyleOptionViewItem>
#include <QUrl>

#include "test_support.h"

using namespace kestrova;

namespace {

// Records the addresses the desktop services were asked to open, instead of opening them.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public Q_SLOTS:
    void open(const QUrl& url) { opened.push_back(url); }
};

// The roles are set on the item before the item joins the list, and the delegate then reads them
// through the model index, as it would in a live view. The image is exactly one card in size, so
// pixel coordinates in the tests are card coordinates.
QImage paint_card(const QStringList& columns, const std::map<int, QVariant>& data, bool selected = false) {
    RecordingList list;
    auto* item = new RecordingListItem(columns);
    for (const auto& [role, value] : data) item->setData(role, value);
    list.addTopLevelItem(item);
    RecordingCard card;
    QStyleOptionViewItem option;
    option.rect = QRect(0, 0, 260, CARD_HEIGHT);
    option.font = QApplication::font();
    option.state = QStyle::State_Enabled | (selected ? QStyle::State_Selected : QStyle::State_None);
    QImage image(260, CARD_HEIGHT, QImage::Format_RGB32);
    // Magenta stands for "not painted": a pixel that still has this colour afterwards was left
    // alone by the delegate.
    image.fill(Qt::magenta);
    QPainter painter(&image);
    card.paint(&painter, option, list.model()->index(0, 0));
    return image;
}

// Columns of pixels in row `y`, right of `from`, that differ from the card's white.
std::pair<int, int> ink_span(const QImage& image, int y, int from = 0) {
    // Both stay -1 when the row holds no ink, which is why the loading test asserts that the first
    // column is above 0 before it measures a width.
    int first = -1, last = -1;
    for (int x = from; x < image.width(); ++x) {
        const QRgb pixel = image.pixel(x, y);
        if (pixel != qRgb(255, 255, 255) && pixel != qRgb(255, 0, 255)) {
            if (first < 0) first = x;
            last = x;
        }
    }
    return {first, last};
}

bool has_ink(const QImage& image, const QRect& area) {
    // QRect's bottom and right are inclusive, hence the <= in both loops: QRect(14, 46, 110, 16)
    // covers x 14 to 123 and y 46 to 61. Unlike ink_span, this counts magenta as ink, so the area
    // must lie inside the painted part of the card.
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (image.pixel(x, y) != qRgb(255, 255, 255)) return true;
    return false;
}

}  // namespace

TEST(RecordingList, LoadingChipKeepsItsWidthWhileTheDotsAnimate) {
    // Row 43 crosses the chip above its text.
    std::set<int> widths;
    for (const char* dots : {"•", "••", "•••"}) {
        const QImage image = paint_card({"今日 09:00\n0:01:00"}, {{CHIP_ROLE, dots}, {LOADING_ROLE, true}});
        // The search starts at x 120 to keep whatever is drawn at the left of the card out of the
        // chip's span.
        const auto [first, last] = ink_span(image, 43, 120);
        ASSERT_GT(first, 0) << dots;
        widths.insert(last - first);
        // Outline of a loading chip: its fill is the warm #fff4d6.
        EXPECT_EQ(image.pixel(first + 4, 50), qRgb(0xff, 0xf4, 0xd6));
    }
    // The set drops duplicates, so one element after three paintings means that the three widths
    // were equal.
    EXPECT_EQ(widths.size(), 1u);
    const QImage settled = paint_card({"今日 09:00\n0:01:00"}, {{CHIP_ROLE, "承認待ち"}, {LOADING_ROLE, false}});
    const auto [first, last] = ink_span(settled, 43, 120);
    // A settled chip with a longer text has another width, which shows that the constant width
    // belongs to the loading state and not to chips in general.
    EXPECT_NE(last - first, *widths.begin());
    EXPECT_EQ(settled.pixel(first + 4, 50), qRgb(0xf7, 0xf7, 0xf4));
}

TEST(RecordingList, CardPaintsOnlyWhatItHas) {
    const QRect detail_band(14, 46, 110, 16);
    const QImage title_only = paint_card({"今日 09:00"}, {});
    EXPECT_TRUE(has_ink(title_only, QRect(16, 10, 100, 20)));
    EXPECT_FALSE(has_ink(title_only, detail_band));
    EXPECT_FALSE(has_ink(title_only, QRect(150, 40, 100, 20)));  // no chip

    // An empty detail line leaves only the play mark, which a blocked recording does not get.
    const QRect play_mark(15, 46, 14, 12);
    const QImage reviewable = paint_card({"今日 09:00\n"}, {{PATH_ROLE, "/r/unit"}});
    EXPECT_TRUE(has_ink(reviewable, play_mark));
    // A path together with a name marks a blocked recording, while a path alone marks a reviewable
    // one.
    const QImage blocked = paint_card({"今日 09:00\n"}, {{PATH_ROLE, "/r/unit"}, {NAME_ROLE, "rec-1"}});
    EXPECT_FALSE(has_ink(blocked, play_mark));

    const QImage selected = paint_card({"今日 09:00"}, {}, true);
    EXPECT_EQ(selected.pixel(200, 20), qRgb(0xff, 0xed, 0xbd));
    EXPECT_EQ(title_only.pixel(258, 20), qRgb(255, 0, 255));  // 4 px right margin left unpainted
}

TEST(RecordingList, NoticeLabelIsVisibleExactlyWhileItHasText) {
    QWidget parent;
    auto* label = new NoticeLabel(&parent);
    label->setText("端末を確認しています");
    // The parent is never shown, so isVisible() would be false either way; isHidden() reports the
    // label's own flag.
    EXPECT_FALSE(label->isHidden());
    label->setText("");
    EXPECT_TRUE(label->isHidden());
    // Through the meta-object (string connections, queued calls) it behaves the same.
    QMetaObject::invokeMethod(label, "setText", Q_ARG(QString, QString("x")));
    EXPECT_FALSE(label->isHidden());
    label->hide();
    EXPECT_EQ(label->text(), "x");  // a hidden line keeps its text
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
}

TEST(RecordingList, ItemsAreAddressedLikeATwoColumnTree) {
    RecordingList list;
    auto* item = new RecordingListItem({"今日 09:00\n0:01:00", "確認できます"});
    list.addTopLevelItem(item);
    EXPECT_EQ(item->text(), "今日 09:00\n0:01:00");
    EXPECT_EQ(item->text(0), item->text());
    EXPECT_EQ(item->text(1), "確認できます");
    EXPECT_EQ(item->toolTip(1), "");
    item->setText(1, "取り込みエラー");
    item->setToolTip(1, "ヒント");
    item->setToolTip("2025/03/02 08:01:59");
    item->setText(2, "表示");
    EXPECT_EQ(item->text(1), "取り込みエラー");
    // Writing column 2 changed the card's main text, while column 1 kept its own: only column 1 is
    // stored apart here.
    EXPECT_EQ(item->text(), "表示");
    EXPECT_EQ(item->toolTip(1), "ヒント");
    EXPECT_EQ(item->toolTip(), "2025/03/02 08:01:59");
    item->setData(0, CHIP_ROLE, "承認待ち");
    // The column plays no part for roles: a value set through column 0 is read back through column
    // 5.
    EXPECT_EQ(item->data(5, CHIP_ROLE).toString(), "承認待ち");
    EXPECT_EQ(item->data(CHIP_ROLE).toString(), "承認待ち");
    list.addTopLevelItem(new RecordingListItem());
    EXPECT_EQ(list.topLevelItemCount(), 2);
    EXPECT_EQ(list.topLevelItem(0), item);
    EXPECT_EQ(list.indexOfTopLevelItem(list.topLevelItem(1)), 1);
}

TEST(DesktopFailures, Sentences) {
    EXPECT_EQ(sentence(DesktopFailure::folder_missing),
              "録画フォルダが見つかりません。USBケーブルをつなぎ直し、「端末を再確認」を押してください。");
    EXPECT_EQ(sentence(DesktopFailure::folder_open), "フォルダを開けませんでした。");
    EXPECT_EQ(sentence(DesktopFailure::legacy_files), "以前のログイン設定を削除できません。保存先を確認してください。");
}

TEST(RecordingList, RevealFolder) {
    test::TempDir dir;
    fs::create_directories(dir / "recordings" / "unit");
    // The link leads to a folder that exists, yet it must be refused like a missing one, so a
    // check that simply follows links would fail here.
    fs::create_directory_symlink(dir / "recordings" / "unit", dir / "recordings" / "linked");
    for (const auto& bad : {dir / "recordings" / "missing", dir / "recordings" / "linked"})
        EXPECT_EQ(test::code_of<DesktopFailure>([&] { reveal_folder(bad); }), DesktopFailure::folder_missing);

    UrlRecorder recorder;
    // Qt calls the handler by its slot name and keeps it for the whole process, so it is removed
    // again before the recorder goes out of scope.
    QDesktopServices::setUrlHandler("file", &recorder, "open");
    reveal_folder(dir / "recordings" / "unit");
    QDesktopServices::unsetUrlHandler("file");
    ASSERT_EQ(recorder.opened.size(), 1);
    // The parent is opened, so the whole recording folder can be dragged elsewhere.
    EXPECT_EQ(recorder.opened.front(), QUrl::fromLocalFile(QString::fromStdString((dir / "recordings").string())));
}

#include "test_recording_list.moc"
