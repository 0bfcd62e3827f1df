// The status window: the stage and detail lines of a running search, and
// how far the comparing has come.
#pragma once

#include <QElapsedTimer>
#include <QLabel>
#include <QWidget>

namespace twinsift {

class TStatusForm : public QWidget {
  Q_OBJECT
 public:
  // Owned by `owner` (the main window); application-modal, centred on the
  // screen, with a caption and a close button. Closing it (the button,
  // Alt+F4) or Esc asks the search to stop (cancelRequested); the window
  // stays until its owner destroys it, once the search has stopped.
  explicit TStatusForm(QWidget* owner);

  QLabel* StatusLabel = nullptr;
  QLabel* StatusDetailLabel = nullptr;
  // While comparing: the share done and the time left; else how to stop.
  QLabel* StatusProgressLabel = nullptr;

  // Shows one stage and detail (detail texts are bytes, decoded for display
  // only; control characters show as "?" so the line stays one line).
  // Ignored once a stop was asked for: the window then says it is stopping.
  void ShowLines(const QString& stage, const std::string& detail);
  void ShowProgress(const QString& text);
  bool StopRequested() const { return stopping_; }
  // Shows a warning on the detail line (bytes, as a detail), kept there
  // for kNoteTime while the stages go on.
  void ShowNote(const std::string& text);
  static constexpr int kNoteTime = 3000;  // milliseconds

 signals:
  // After each ShowLines, with the texts as shown.
  void linesShown(const QString& stage, const QString& detail);
  void progressShown(const QString& text);
  // Once, at the first Esc or close.
  void cancelRequested();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void RequestStop();
  bool stopping_ = false;
  QString note_;
  QElapsedTimer noteShown_;
};

// The status window while it exists, else null.
extern TStatusForm* StatusForm;

inline constexpr const char* kStageStopping = "Stopping the search";
inline constexpr const char* kStopHint = "Esc stops the search";

}  // namespace twinsift
