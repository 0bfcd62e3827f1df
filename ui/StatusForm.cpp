#include "StatusForm.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>

namespace twinsift {

TStatusForm* StatusForm = nullptr;

namespace {

QFont SansFont(int pixels, bool bold) {
  QFont font(QStringLiteral("MS Sans Serif"));
  font.setPixelSize(pixels);
  font.setBold(bold);
  return font;
}

QLabel* MakeLabel(QWidget* parent, const char* name, const QString& text, QRect geometry) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(QString::fromLatin1(name));
  label->setGeometry(geometry);
  label->setFixedSize(geometry.size());
  // Plain text: a file name that looks like markup is still a file name.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(false);
  label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  return label;
}

}  // namespace

TStatusForm::TStatusForm(QWidget* owner)
    : QWidget(owner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
  setObjectName(QStringLiteral("StatusForm"));
  setWindowTitle(QStringLiteral("Status"));
  setWindowModality(Qt::ApplicationModal);
  setFont(SansFont(11, false));
  setFixedSize(353, 109);

  StatusLabel = MakeLabel(this, "StatusLabel", QStringLiteral("Status"), QRect(8, 8, 337, 25));
  StatusLabel->setFont(SansFont(13, true));
  StatusDetailLabel =
      MakeLabel(this, "StatusDetailLabel", QStringLiteral("Status Detail"), QRect(8, 48, 337, 49));

  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    move(area.center() - QPoint(width() / 2, height() / 2));
  }
}

void TStatusForm::ShowLines(const QString& stage, const std::string& detail) {
  QString shown = QString::fromLocal8Bit(detail.data(), static_cast<qsizetype>(detail.size()));
  for (QChar& c : shown) {
    if (c.category() == QChar::Other_Control || c == QChar::LineSeparator ||
        c == QChar::ParagraphSeparator) {
      c = QLatin1Char('?');
    }
  }
  StatusLabel->setText(stage);
  StatusDetailLabel->setText(shown);
  repaint();
  emit linesShown(stage, shown);
}

void TStatusForm::closeEvent(QCloseEvent* event) {
  // The search closes it; the user can't (Alt+F4, a window manager's menu).
  event->ignore();
}

void TStatusForm::keyPressEvent(QKeyEvent* event) { event->accept(); }

}  // namespace twinsift
