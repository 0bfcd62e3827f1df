/*
 * Builds the About dialog: a fixed-size window of centred labels, a drawn picture and an OK button
 * that closes it. The picture is painted by the static TAboutPicture::Draw in a 305 x 89 design
 * space that is scaled to any target rectangle; paintEvent passes the widget's own rectangle.
 * DrawSheet and DrawArrow are helpers used by Draw, and each sets its own pen and brush.
 * ShowAboutBox builds the dialog on the stack and runs it modally.
 */
#include "AboutForm.h"

#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>

namespace twinsift {

namespace {

// setGeometry places the label, and setFixedSize pins that size. Labels spanning the dialog's
// width (x 0, width 433) therefore centre their text in the window.
QLabel* MakeLabel(QWidget* parent, const char* name, const QString& text, int x, int y, int w, int h) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(QLatin1String(name));
  label->setGeometry(x, y, w, h);
  label->setFixedSize(w, h);
  label->setAlignment(Qt::AlignCenter);
  return label;
}

// A sheet of paper with a folded corner and lines of text, its top-left at
// (x, y) in design units.
void DrawSheet(QPainter& p, qreal x, qreal y, const QColor& ink, const QColor& paper) {
  // fold is the side of the corner cut off at the top-right. With x = 22, the top edge ends at 46
  // and the right edge begins at y + 10.
  const qreal w = 34, h = 44, fold = 10;
  QPainterPath sheet;
  sheet.moveTo(x, y);
  sheet.lineTo(x + w - fold, y);
  sheet.lineTo(x + w, y + fold);
  sheet.lineTo(x + w, y + h);
  sheet.lineTo(x, y + h);
  sheet.closeSubpath();
  p.setPen(QPen(ink, 1.4));
  p.setBrush(paper);
  p.drawPath(sheet);
  QPainterPath corner;
  corner.moveTo(x + w - fold, y);
  corner.lineTo(x + w - fold, y + fold);
  corner.lineTo(x + w, y + fold);
  p.setBrush(ink.lighter(170));
  p.drawPath(corner);
  p.setPen(QPen(ink.lighter(130), 1.6, Qt::SolidLine, Qt::RoundCap));
  // Four text lines, 6.5 apart, begin 17 below the top. Odd rows stop 12 short of the right edge
  // and even rows stop 7 short, so the lines alternate in length.
  for (int i = 0; i < 4; ++i) {
    const qreal ly = y + 17 + i * 6.5;
    p.drawLine(QPointF(x + 6, ly), QPointF(x + w - (i % 2 ? 12 : 7), ly));
  }
}

void DrawArrow(QPainter& p, qreal x1, qreal x2, qreal y, const QColor& colour) {
  p.setPen(QPen(colour, 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  // The shaft stops 4 short of the tip, so its round cap lies under the 8-unit-deep head whose
  // point is at x2.
  p.drawLine(QPointF(x1, y), QPointF(x2 - 4, y));
  QPolygonF head;
  head << QPointF(x2, y) << QPointF(x2 - 8, y - 6) << QPointF(x2 - 8, y + 6);
  p.setBrush(colour);
  p.setPen(QPen(colour, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.drawPolygon(head);
}

}  // namespace

void TAboutPicture::Draw(QPainter& p, const QRectF& target) {
  // Paired with the final restore, so the caller's painter comes back with its transform, pen and
  // brush unchanged.
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.translate(target.topLeft());
  // The scale is not uniform: a 610 x 89 target doubles only the width. At the dialog's 305 x 89
  // frame, both factors are 1.
  p.scale(target.width() / 305.0, target.height() / 89.0);

  // The panel.
  QLinearGradient sky(0, 0, 0, 89);
  sky.setColorAt(0, QColor(0xf4, 0xf8, 0xfc));
  sky.setColorAt(1, QColor(0xd9, 0xe6, 0xf2));
  p.setPen(QPen(QColor(0x8c, 0xa6, 0xc0), 1));
  p.setBrush(sky);
  // The half-unit inset keeps the 1-unit border inside the 305 x 89 area instead of half clipped
  // at its edges.
  p.drawRoundedRect(QRectF(0.5, 0.5, 304, 88), 10, 10);

  const QColor blue(0x2f, 0x5f, 0x9e);
  const QColor paper(0xff, 0xff, 0xff);
  // Twin files going in.
  DrawSheet(p, 22, 14, blue, paper);
  DrawSheet(p, 36, 28, blue, paper);
  DrawArrow(p, 80, 104, 46, QColor(0x6b, 0x84, 0x9e));

  // The sieve: a bowl with a mesh.
  QPainterPath bowl;
  bowl.moveTo(110, 26);
  bowl.lineTo(170, 26);
  bowl.quadTo(168, 62, 140, 66);
  bowl.quadTo(112, 62, 110, 26);
  p.setPen(QPen(QColor(0x7a, 0x55, 0x22), 2));
  p.setBrush(QColor(0xe8, 0xc3, 0x7e));
  p.drawPath(bowl);
  p.save();
  // The clip keeps the mesh inside the bowl's outline. The inner save/restore stops the clip and
  // mesh pen from reaching later shapes.
  p.setClipPath(bowl);
  p.setPen(QPen(QColor(0x9a, 0x72, 0x36), 1));
  // Diagonals 6 apart, each slanting 12 across the bowl's depth, cross the other family. They
  // start left of 110 and run past 170, so the clipped bowl is covered edge to edge.
  for (qreal gx = 104; gx < 176; gx += 6) p.drawLine(QPointF(gx, 26), QPointF(gx + 12, 70));
  for (qreal gx = 104; gx < 176; gx += 6) p.drawLine(QPointF(gx + 12, 26), QPointF(gx, 70));
  p.restore();
  p.setPen(QPen(QColor(0x7a, 0x55, 0x22), 3, Qt::SolidLine, Qt::RoundCap));
  // The rim is drawn last and thicker, covering the mesh's top ends.
  p.drawLine(QPointF(106, 26), QPointF(174, 26));
  p.drawLine(QPointF(170, 26), QPointF(186, 14));  // handle
  DrawArrow(p, 178, 200, 56, QColor(0x6b, 0x84, 0x9e));

  // The one copy that stays, with its tick.
  DrawSheet(p, 206, 22, blue, paper);
  p.setPen(QPen(QColor(0x2e, 0x9a, 0x3e), 4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  QPainterPath tick;
  tick.moveTo(212, 54);
  tick.lineTo(220, 62);
  tick.lineTo(236, 40);
  p.drawPath(tick);

  // The surplus copy, into the bin.
  const QColor grey(0x6d, 0x74, 0x7c);
  p.setPen(QPen(grey, 1.6));
  p.setBrush(QColor(0xc9, 0xcf, 0xd6));
  QPainterPath bin;
  bin.moveTo(256, 40);
  bin.lineTo(290, 40);
  bin.lineTo(286, 76);
  bin.lineTo(260, 76);
  bin.closeSubpath();
  p.drawPath(bin);
  p.drawRoundedRect(QRectF(252, 34, 42, 6), 2, 2);
  p.drawLine(QPointF(268, 34), QPointF(270, 30));
  p.drawLine(QPointF(278, 34), QPointF(276, 30));
  p.drawLine(QPointF(270, 30), QPointF(276, 30));
  // The middle rib at 273 is vertical, and the outer ribs lean toward it by a tenth of their
  // offset. For example, 265 ends at 265.8.
  for (qreal bx : {265.0, 273.0, 281.0}) p.drawLine(QPointF(bx, 46), QPointF(bx - (bx - 273) * 0.1, 71));
  p.save();
  // Applied in order, a sheet drawn at the origin appears above the bin, tilted 18 degrees and at
  // 0.6 size.
  p.translate(262, 8);
  p.rotate(18);
  p.scale(0.6, 0.6);
  DrawSheet(p, 0, 0, blue.lighter(150), QColor(0xf2, 0xf2, 0xf2));
  p.restore();
  p.restore();
}

void TAboutPicture::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  Draw(painter, QRectF(rect()));
}

TAboutForm::TAboutForm(QWidget* owner) : TFixedDialog(owner) {
  setObjectName(QStringLiteral("AboutForm"));
  setWindowTitle(QStringLiteral("About Twinsift"));
  setFixedSize(432, 316);
  setFont(SansFont(11));

  Image1 = new TAboutPicture(this);
  Image1->setObjectName(QStringLiteral("Image1"));
  Image1->setGeometry(64, 112, 305, 89);

  Label1 = MakeLabel(this, "Label1", QStringLiteral("TWINSIFT"), 0, 8, 425, 31);
  QFont title(QStringLiteral("Times New Roman"));
  title.setPixelSize(27);
  title.setBold(true);
  Label1->setFont(title);

  Label3 = MakeLabel(this, "Label3", QStringLiteral("Quarnell"), 0, 208, 433, 17);
  Label4 = MakeLabel(this, "Label4", QStringLiteral("Questions, ideas and bug reports are welcome."), 0, 224, 433, 16);
  // This label is wider than the dialog for the long sentence. Its centre at -16 + 227 = 211 stays
  // near the window's middle.
  Label5 = MakeLabel(this, "Label5",
                     QStringLiteral("Please reach Quarnell through the place where you got Twinsift."),
                     -16, 240, 454, 16);
  Label6 = MakeLabel(this, "Label6", QStringLiteral("Thank you for using Twinsift!"), 0, 256, 433, 17);
  for (QLabel* l : {Label3, Label4, Label5, Label6}) l->setFont(SansFont(13));

  Label7 = MakeLabel(this, "Label7",
                     QStringLiteral("\"Get rid of those duplicate files quickly and easily...\""), 8, 64, 417, 17);

  OKButton = new QPushButton(QStringLiteral("OK"), this);
  OKButton->setObjectName(QStringLiteral("OKButton"));
  OKButton->setGeometry(8, 280, 417, 33);
  OKButton->setDefault(true);
  // OK is the default button, so Enter also accepts and closes the dialog.
  connect(OKButton, &QPushButton::clicked, this, &QDialog::accept);

  Label8 = MakeLabel(this, "Label8", QStringLiteral("A Quarnell program"), 0, 80, 433, 17);
  Label8->setFont(SansFont(13));
  Label2 = MakeLabel(this, "Label2", QStringLiteral("Version 1.0"), 0, 40, 425, 17);
}

void ShowAboutBox(QWidget* owner) {
  // The dialog lives on the stack. exec blocks until it closes, and the dialog is destroyed on
  // return. Focus is set first, so the OK button takes keys when the dialog appears.
  TAboutForm form(owner);
  form.OKButton->setFocus();
  form.exec();
}

}  // namespace twinsift
