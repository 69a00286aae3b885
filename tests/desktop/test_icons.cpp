/*
 * Checks how icons are looked up, coloured and cached, and that the asset files they are drawn
 * from are present and usable. Cache behaviour is read from QIcon::cacheKey(): equal keys mean the
 * same cached icon came back, different keys mean a separate rendering. Colour is read from the
 * pixels of the drawn image. One test puts its own SVG files into the asset directory and removes
 * them at the end.
 */
#include "desktop/icons.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QPixmap>

#include "desktop/branding.h"
#include "test_support.h"

using namespace kestrova;

namespace {

// Picks by alpha, not by brightness: the first pixel with the highest alpha wins, so half-covered
// edge pixels don't decide the colour. A fully transparent image gives 0.
QRgb darkest_opaque(const QIcon& icon_value, int size) {
    const QImage image = icon_value.pixmap(size, size).toImage().convertToFormat(QImage::Format_ARGB32);
    QRgb best = 0;
    int best_alpha = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(image.pixel(x, y)) > best_alpha) {
                best_alpha = qAlpha(image.pixel(x, y));
                best = image.pixel(x, y);
            }
    return best;
}

}  // namespace

TEST(Icons, CacheHitsAndLeastRecentlyUsedEviction) {
    const QIcon play = icon("play", "#202020", 14);
    EXPECT_EQ(icon("play", "#202020", 14).cacheKey(), play.cacheKey());
    // Another colour or size is another entry.
    EXPECT_NE(icon("play", "#ffffff", 14).cacheKey(), play.cacheKey());
    EXPECT_NE(icon("play", "#202020", 15).cacheKey(), play.cacheKey());

    // 64 fresh triples push out whatever was cached before.
    std::vector<qint64> keys;
    // keys[n] belongs to size 200 + n, so the sizes run from 200 to 263.
    for (int n = 0; n < 64; ++n) keys.push_back(icon("trash", "#010101", 200 + n).cacheKey());
    EXPECT_EQ(icon_cache_count(), ICON_CACHE_SIZE);
    EXPECT_EQ(icon("trash", "#010101", 200).cacheKey(), keys[0]);  // a hit makes it the most recent
    icon("trash", "#010101", 400);                                  // the 65th triple evicts the oldest: 201
    EXPECT_EQ(icon_cache_count(), ICON_CACHE_SIZE);
    EXPECT_EQ(icon("trash", "#010101", 263).cacheKey(), keys[63]);
    // Bringing 201 back evicts the next oldest, 202. Size 200 survives because its earlier hit
    // moved it behind 202, so the last check still finds it.
    EXPECT_NE(icon("trash", "#010101", 201).cacheKey(), keys[1]);  // rendered anew
    EXPECT_EQ(icon("trash", "#010101", 200).cacheKey(), keys[0]);
}

TEST(Icons, RenderedInTheControlsColourAtTwiceTheSize) {
    const QIcon red = icon("circle-x", "#ff0000", 16);
    const QPixmap pixmap = red.pixmap(16, 16, QIcon::Normal);
    EXPECT_EQ(red.availableSizes().value(0), QSize(32, 32));
    const QRgb ink = darkest_opaque(red, 32);
    // The bounds leave room for rounding in the drawing instead of asking for pure red.
    EXPECT_GT(qRed(ink), 200);
    EXPECT_LT(qGreen(ink), 40);
    EXPECT_LT(qBlue(ink), 40);
    EXPECT_FALSE(pixmap.isNull());
}

TEST(Icons, AssetFaultsReachTheCaller) {
    const auto lucide = platform::asset_directory() / "lucide";
    EXPECT_THROW(icon("no-such-icon"), std::system_error);
    test::write_file(lucide / "test-broken.svg", "not an svg");
    try {
        icon("test-broken");
        ADD_FAILURE() << "a broken SVG was accepted";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "Invalid icon asset: test-broken");
    }
    // An SVG without currentColor keeps its own colours.
    test::write_file(lucide / "test-own-colour.svg",
                     R"(<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24">)"
                     R"(<rect x="0" y="0" width="24" height="24" fill="#0000ff"/></svg>)");
    // Red is requested, yet the blue fill must win. The square covers the whole view box, so an
    // exact match is possible.
    const QRgb ink = darkest_opaque(icon("test-own-colour", "#ff0000", 24), 48);
    EXPECT_EQ(ink, qRgb(0, 0, 255));
    fs::remove(lucide / "test-broken.svg");
    fs::remove(lucide / "test-own-colour.svg");
}

TEST(Icons, LogoAndEveryIconTheWindowUses) {
    EXPECT_EQ(QImage(QString::fromStdString(ICON_PATH().string())).size(), QSize(1024, 1024));
    EXPECT_FALSE(app_icon().isNull());
    for (const char* name : {"refresh-cw", "arrow-up", "arrow-down", "trash", "chevron-down", "log-out",
                             "circle-check", "loader-circle", "circle-x", "play", "pause"})
        EXPECT_FALSE(icon(name).isNull()) << name;
    EXPECT_TRUE(fs::exists(platform::asset_directory() / "lucide" / "LICENSE"));
}
