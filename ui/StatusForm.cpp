#include "StatusForm.h"

#include <QCloseEvent>
#include <QKeyEvent>

#include "WindowParts.h"

namespace twinsift {

TStatusForm* StatusForm = nullptr;

TStatusForm::TStatusForm(QWidget* owner)
    : QWidget(owner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
  setObjectName(QStringLiteral("StatusForm"));
  setWindowTitle(QStringLiteral("Status"));
  setWindowModality(Qt::ApplicationModal);
  setFont(SansFont(11));
  setFixedSize(353, 109);

  StatusLabel = MakePlainLabel(this, "StatusLabel", QStringLiteral("Status"), QRect(8, 8, 337, 25));
  StatusLabel->setFont(SansFont(13, true));
  StatusDetailLabel =
      MakePlainLabel(this, "StatusDetailLabel", QStringLiteral("Status Detail"), QRect(8, 48, 337, 49));

  CentreOnPrimaryScreen(*this);
}

void TStatusForm::ShowLines(const QString& stage, const std::string& detail) {
  const bool noting = noteShown_.isValid() && noteShown_.elapsed() < kNoteTime;
  const QString shown = noting ? note_ : DisplayLine(detail);
  StatusLabel->setText(stage);
  StatusDetailLabel->setText(shown);
  repaint();
  emit linesShown(stage, shown);
}

void TStatusForm::ShowNote(const std::string& text) {
  note_ = DisplayLine(text);
  noteShown_.start();
  StatusDetailLabel->setText(note_);
  repaint();
  emit linesShown(StatusLabel->text(), note_);
}

void TStatusForm::closeEvent(QCloseEvent* event) {
  // The search closes it; the user can't (Alt+F4, a window manager's menu).
  event->ignore();
}

void TStatusForm::keyPressEvent(QKeyEvent* event) { event->accept(); }

}  // namespace twinsift
