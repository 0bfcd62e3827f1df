// Text of the bitmap "MS Sans Serif" on scaled screens.
//
// Qt scales a window's painting by the screen's device pixel ratio, and a
// bitmap face can't be scaled: its glyphs come out at their own size, set
// apart as far as the scaled advances say. So on a scaled screen, text in
// that face is drawn by these functions instead: with the bitmap strike
// whose cells fit the scaled cell height, one device pixel per font pixel,
// or, where the face has no such strike, with a scalable sans-serif face of
// the same cell height.
#pragma once

#include <QProxyStyle>
#include <QRectF>
#include <QString>

class QFont;
class QPainter;

namespace twinsift {

// Draws `text` as QPainter::drawText(rect, flags, text) would, with the
// painter's font and pen, when that font is the bitmap face and the
// painter's device is scaled; true then. False (nothing drawn) otherwise:
// the caller draws as usual.
bool DrawScaledText(QPainter& painter, const QRectF& rect, int flags, const QString& text);

// The application's style: its base style, with the text of labels,
// buttons, check and radio boxes, group box titles and list rows drawn
// through DrawScaledText, and the focus rectangle drawn as the classic
// desktop draws it: a dotted frame in the inverse of what lies behind it,
// on every control that has the focus, however the focus came there (the
// base style may show it only after a key has moved the focus, or as a
// tint that a highlighted row hides). Menus and message boxes are given the
// windows' face.
class TWindowStyle : public QProxyStyle {
 public:
  using QProxyStyle::QProxyStyle;
  void drawItemText(QPainter* painter, const QRect& rect, int flags, const QPalette& pal, bool enabled,
                    const QString& text, QPalette::ColorRole textRole = QPalette::NoRole) const override;
  QRect subElementRect(SubElement element, const QStyleOption* option, const QWidget* widget) const override;
  void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget = nullptr) const override;
  void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                   const QWidget* widget = nullptr) const override;
  // Menus and message boxes take the windows' face ("MS Sans Serif", 11
  // pixels) unless given a font of their own.
  // A menu item as wide as its text in the face it is drawn with.
  QSize sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                         const QWidget* widget = nullptr) const override;
  using QProxyStyle::polish;
  void polish(QWidget* widget) override;
  // A message box's text is a plain label (drawn through drawItemText, so
  // at the scaled size), not selectable text.
  int styleHint(StyleHint hint, const QStyleOption* option = nullptr, const QWidget* widget = nullptr,
                QStyleHintReturn* returnData = nullptr) const override;
};

}  // namespace twinsift
