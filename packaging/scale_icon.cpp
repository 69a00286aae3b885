// Build step of the Linux package: the logo scaled to the sizes of the desktop's icon theme.
//   kestrova_scale_icon <logo.png> <output.png> <size>
#include <cstdio>
#include <cstdlib>

#include <QImage>
#include <QString>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <logo.png> <output.png> <size>\n", argv[0]);
        return 2;
    }
    const int size = std::atoi(argv[3]);
    const QImage logo(QString::fromLocal8Bit(argv[1]));
    if (logo.isNull() || size <= 0) {
        std::fprintf(stderr, "%s: cannot read %s or size %s is not a size\n", argv[0], argv[1], argv[3]);
        return 1;
    }
    const QImage scaled = logo.scaled(size, size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    if (!scaled.save(QString::fromLocal8Bit(argv[2]), "PNG")) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[2]);
        return 1;
    }
    return 0;
}
