/*
 * Runs the status window of a search. The constructor lays out three fixed labels in a fixed-size,
 * application-modal window. ShowLines and ShowProgress update those labels, but only until a stop
 * is asked for. ShowNote holds a warning on the detail line: for kNoteTime after it, ShowLines
 * shows the note in place of its own detail. A close or Esc both lead to RequestStop, which sets
 * stopping_ once, replaces the lines and emits cancelRequested; the window is never closed here.
 */
#include "StatusForm.h"

#include <QCloseEvent>
#include <QKeyEvent>

#include "WindowParts.h"

namespace twinsift {

TStatusForm* StatusForm = nullptr;

TStatusForm::TStatusForm(QWidget* owner)
    : QWidget(owner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                         Qt::WindowCloseButtonHint) {
  setObjectName(QStringLiteral("StatusForm"));
  setWindowTitle(QStringLiteral("Status"));
  setWindowModality(Qt::ApplicationModal);
  setFont(SansFont(11));
  setFixedSize(353, 109);

  StatusLabel = MakePlainLabel(this, "StatusLabel", QStringLiteral("Status"), QRect(8, 8, 337, 25));
  StatusLabel->setFont(SansFont(13, true));
  StatusDetailLabel =
      MakePlainLabel(this, "StatusDetailLabel", QStringLiteral("Status Detail"), QRect(8, 48, 337, 20));
  StatusProgressLabel =
      MakePlainLabel(this, "StatusProgressLabel", QString::fromLatin1(kStopHint), QRect(8, 72, 337, 25));

  CentreOnPrimaryScreen(*this);
}

void TStatusForm::ShowLines(const QString& stage, const std::string& detail) {
  if (stopping_) return;
  // noteShown_ is invalid until the first ShowNote, so before that the detail always shows. With a
  // note at 0 ms, a call at 2500 ms still shows the note and a call at 3000 ms shows the detail.
  const bool noting = noteShown_.isValid() && noteShown_.elapsed() < kNoteTime;
  const QString shown = noting ? note_ : DisplayLine(detail);
  StatusLabel->setText(stage);
  StatusDetailLabel->setText(shown);
  // Paints at once instead of queueing an update.
  repaint();
  emit linesShown(stage, shown);
}

void TStatusForm::ShowProgress(const QString& text) {
  // Until there is a share to show, the line says how to stop.
  const QString shown = text.isEmpty() ? QString::fromLatin1(kStopHint) : text;
  // Skips both the label and the signal when the line would not change.
  if (stopping_ || StatusProgressLabel->text() == shown) return;
  StatusProgressLabel->setText(shown);
  // Emits the text as passed, which is empty when the stop hint is what shows.
  emit progressShown(text);
}

// Unlike ShowLines, this is not held back by stopping_.
void TStatusForm::ShowNote(const std::string& text) {
  note_ = DisplayLine(text);
  noteShown_.start();
  StatusDetailLabel->setText(note_);
  repaint();
  emit linesShown(StatusLabel->text(), note_);
}

void TStatusForm::RequestStop() {
  if (stopping_) return;
  stopping_ = true;
  StatusLabel->setText(QString::fromLatin1(kStageStopping));
  StatusDetailLabel->clear();
  StatusProgressLabel->clear();
  emit cancelRequested();
}

void TStatusForm::closeEvent(QCloseEvent* event) {
  // The search closes the window once it has stopped.
  event->ignore();
  RequestStop();
}

void TStatusForm::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) RequestStop();
  // Every key is accepted, Esc or not, so none goes on to the owner.
  event->accept();
}

}  // namespace twinsift
