// Build-time tool: writes the program's icon as the PNG that the desktop's
// icon theme installs.
#include <QImage>
#include <cstdio>

namespace {
#include "brisk-duplicate-remover.xpm"
}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT.png\n", argv[0]);
        return 2;
    }
    const QImage icon(brisk_icon_xpm);
    if (icon.isNull() || !icon.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
        std::fprintf(stderr, "%s: could not write %s\n", argv[0], argv[1]);
        return 1;
    }
    return 0;
}
