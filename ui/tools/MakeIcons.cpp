// Build step: writes the program's icon as PNG files into an icon theme
// tree, OUTPUT_DIR/hicolor/<n>x<n>/apps/NAME.png, for installation (NAME:
// the program's id, as its desktop entry names the icon).
#include <QDir>
#include <QImage>
#include <cstdio>

#include "ProgramIcon.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s OUTPUT_DIR NAME\n", argv[0]);
    return 2;
  }
  const QString root = QString::fromLocal8Bit(argv[1]);
  const QString name = QString::fromLocal8Bit(argv[2]);
  for (int size : {16, 24, 32, 48, 64, 128, 256}) {
    const QString dir = QStringLiteral("%1/hicolor/%2x%2/apps").arg(root).arg(size);
    if (!QDir().mkpath(dir) || !twinsift::DrawProgramIcon(size).save(dir + "/" + name + ".png", "PNG")) {
      std::fprintf(stderr, "cannot write the icon into %s\n", qPrintable(dir));
      return 1;
    }
  }
  return 0;
}
