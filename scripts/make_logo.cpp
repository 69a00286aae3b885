// Draws the program's logo, kestrova_import/assets/kestrova.png (1024 x 1024). Run once when the
// logo changes; the PNG is committed and the runtime manifest records its digest:
//   g++ -std=c++20 -fPIC scripts/make_logo.cpp $(pkg-config --cflags --libs Qt6Gui) -o /tmp/make_logo
//   /tmp/make_logo kestrova_import/assets/kestrova.png
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPen>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    QImage image(1024, 1024, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);

    // A rounded tile in the window's approval green, with a darker rim.
    QPainterPath tile;
    tile.addRoundedRect(QRectF(48, 48, 928, 928), 200, 200);
    painter.fillPath(tile, QColor("#27613f"));
    painter.setPen(QPen(QColor("#1b4a2f"), 24));
    painter.drawPath(tile);

    // A "K" of two strokes and a stem, with the tick of a verified copy in its arm.
    QPen stroke(QColor("#ffffff"), 118, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(stroke);
    painter.drawLine(QPointF(340, 260), QPointF(340, 764));
    painter.drawLine(QPointF(700, 260), QPointF(400, 540));
    painter.drawLine(QPointF(470, 480), QPointF(720, 764));
    painter.setPen(QPen(QColor("#a8c968"), 56, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    QPainterPath tick;
    tick.moveTo(620, 600);
    tick.lineTo(690, 670);
    tick.lineTo(820, 520);
    painter.drawPath(tick);
    painter.end();
    return image.save(argv[1], "PNG") ? 0 : 1;
}
