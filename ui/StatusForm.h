// The status window: the stage and detail lines of a running search.
#pragma once

#include <QElapsedTimer>
#include <QLabel>
#include <QWidget>

namespace twinsift {

class TStatusForm : public QWidget {
  Q_OBJECT
 public:
  // Owned by `owner` (the main window); application-modal, centred on the
  // screen, with a caption but no caption-bar buttons. The user can't close
  // it: only its owner destroys it.
  explicit TStatusForm(QWidget* owner);

  QLabel* StatusLabel = nullptr;
  QLabel* StatusDetailLabel = nullptr;

  // Shows one stage and detail (detail texts are bytes, decoded for display
  // only; control characters show as "?" so the line stays one line).
  void ShowLines(const QString& stage, const std::string& detail);
  // Shows a warning on the detail line (bytes, as a detail), kept there
  // for kNoteTime while the stages go on.
  void ShowNote(const std::string& text);
  static constexpr int kNoteTime = 3000;  // milliseconds

 signals:
  // After each ShowLines, with the texts as shown.
  void linesShown(const QString& stage, const QString& detail);

 protected:
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  QString note_;
  QElapsedTimer noteShown_;
};

// The status window while it exists, else null.
extern TStatusForm* StatusForm;

}  // namespace twinsift
