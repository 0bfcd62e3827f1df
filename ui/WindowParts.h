// What the program's windows share: their font, how a byte string becomes
// one line of display text, plain labels, placing, and the frame of the
// fixed-size dialogs.
#pragma once

#include <QAbstractItemView>
#include <QDialog>
#include <QFont>
#include <QLabel>
#include <QString>
#include <string>
#include <string_view>

namespace twinsift {

// "MS Sans Serif" at `pixels` (a character height; see Fonts.h).
QFont SansFont(int pixels, bool bold = false);

// `bytes` (a name, a path, or a text that holds them) as every window shows
// it: one line, well-formed UTF-8 as it is, control characters and bytes
// that are no UTF-8 as "\xE9" escapes (EscapedForDisplay). Display only:
// never turn the result back into a path.
QString DisplayLine(std::string_view bytes);

// A label of fixed `geometry` showing `text` as plain text (a file name that
// looks like markup is still a file name), centred at the top, unwrapped.
QLabel* MakePlainLabel(QWidget* parent, const char* name, const QString& text, QRect geometry);

// Makes `view` show the focus when it holds no rows: while it has the focus
// and is empty, the focus rectangle goes round its whole viewport, inside
// its border (the style frames only a current row, and an empty list has
// none).
void FrameFocusWhenEmpty(QAbstractItemView* view);

// Moves `window`, by its own size, to the centre of the primary screen's
// available area (for windows placed once, when made).
void CentreOnPrimaryScreen(QWidget& window);

// A fixed-size dialog with a caption, a system menu and a close button, no
// minimise or maximise; centred on its screen each time it is shown. Esc is
// bound to no button, so it does nothing (a QDialog would reject).
class TFixedDialog : public QDialog {
 public:
  explicit TFixedDialog(QWidget* owner);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void showEvent(QShowEvent* event) override;
};

}  // namespace twinsift
