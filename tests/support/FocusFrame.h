// What the focus adds to a control's picture, for tests of the focus
// rectangle.
#pragma once

#include <QImage>
#include <QRect>

namespace twinsift::test {

// The box around the pixels that differ between a control's picture with
// the focus and without it, when every such pixel lies on that box's edges,
// `thickness` pixels deep (a frame, not a tint or a changed fill); a null
// rectangle otherwise, or when the pictures are alike.
inline QRect FocusFrame(const QImage& focused, const QImage& unfocused, int thickness = 1) {
  if (focused.size() != unfocused.size()) return {};
  QRect box;
  for (int y = 0; y < focused.height(); ++y)
    for (int x = 0; x < focused.width(); ++x)
      if (focused.pixel(x, y) != unfocused.pixel(x, y)) box |= QRect(x, y, 1, 1);
  if (box.isNull()) return {};
  for (int y = box.top() + thickness; y <= box.bottom() - thickness; ++y)
    for (int x = box.left() + thickness; x <= box.right() - thickness; ++x)
      if (focused.pixel(x, y) != unfocused.pixel(x, y)) return {};
  return box;
}

}  // namespace twinsift::test
