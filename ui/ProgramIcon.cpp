/*
 * Paints the program icon in code. DrawProgramIcon draws a rounded tile, two page shapes and a
 * perforated bowl on a 64-unit grid scaled to the requested size. ProgramIcon gathers several such
 * renderings into one QIcon.
 */
#include "ProgramIcon.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace twinsift {

QImage DrawProgramIcon(int size) {
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  // All coordinates below are in a 64 by 64 space: at size 16 one unit is a quarter pixel, and at
  // 128 it is two pixels.
  p.scale(size / 64.0, size / 64.0);

  // Rounded tile.
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0x1f, 0x6f, 0x8b));
  p.drawRoundedRect(QRectF(2, 2, 60, 60), 10, 10);

  // Two sheets, the second a copy of the first, each with a folded corner.
  const auto sheet = [&p](qreal x, qreal y, const QColor& lines) {
    // A page is 24 units wide and 30 tall, with 8 units cut off its top-right corner for the fold
    // drawn next.
    QPainterPath page;
    page.moveTo(x, y);
    page.lineTo(x + 16, y);
    page.lineTo(x + 24, y + 8);
    page.lineTo(x + 24, y + 30);
    page.lineTo(x, y + 30);
    page.closeSubpath();
    p.setPen(QPen(QColor(0x12, 0x3a, 0x4a), 1.5));
    p.setBrush(QColor(0xfa, 0xfa, 0xf5));
    p.drawPath(page);
    p.setBrush(QColor(0xd8, 0xdc, 0xd0));
    QPainterPath fold;
    fold.moveTo(x + 16, y);
    fold.lineTo(x + 16, y + 8);
    fold.lineTo(x + 24, y + 8);
    fold.closeSubpath();
    p.drawPath(fold);
    p.setPen(QPen(lines, 2.2, Qt::SolidLine, Qt::RoundCap));
    for (int i = 0; i < 3; ++i) p.drawLine(QPointF(x + 4, y + 14 + 5 * i), QPointF(x + 20, y + 14 + 5 * i));
  };
  sheet(8, 8, QColor(0x3c, 0x8d, 0xbc));
  // The second sheet starts at x 30, so it overlaps the first, which spans 8 to 32, by 2 units.
  sheet(30, 8, QColor(0x3c, 0x8d, 0xbc));

  // The sieve below them: a bowl with holes, and one sheet falling through.
  QPainterPath bowl;
  bowl.moveTo(10, 42);
  bowl.lineTo(54, 42);
  bowl.quadTo(50, 58, 32, 58);
  bowl.quadTo(14, 58, 10, 42);
  p.setPen(QPen(QColor(0x12, 0x3a, 0x4a), 1.5));
  p.setBrush(QColor(0xf2, 0xb1, 0x34));
  p.drawPath(bowl);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0x8a, 0x5a, 0x10));
  for (int i = 0; i < 5; ++i) p.drawEllipse(QPointF(18 + 7 * i, 47), 1.6, 1.6);
  // This row sits half a step, 3.5 units, to the right, so its holes fall between those of the row
  // above.
  for (int i = 0; i < 4; ++i) p.drawEllipse(QPointF(21.5 + 7 * i, 52.5), 1.6, 1.6);
  p.end();
  return image;
}

QIcon ProgramIcon() {
  QIcon icon;
  // QIcon picks the pixmap nearest the size asked for, so each size is painted at its own
  // resolution.
  for (int size : {16, 24, 32, 48, 64, 128}) icon.addPixmap(QPixmap::fromImage(DrawProgramIcon(size)));
  return icon;
}

}  // namespace twinsift
