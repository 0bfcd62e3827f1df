/*
 * Holds helpers the windows share: the font, byte-to-text display lines, plain fixed labels,
 * centring, and the fixed dialog frame. EmptyFocusFrame is an event filter parented to its view,
 * so it lives exactly as long as the view. It repaints the viewport when the view gains or loses
 * focus, and while the view is focused and has no rows it draws the style's focus rectangle on
 * each viewport paint.
 */
#include "WindowParts.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QPointer>
#include <QStyle>
#include <QStyleOptionFocusRect>
#include <QScreen>

#include "Utf8.h"

namespace twinsift {

// Only the family is named; if it is absent, Qt's font matching picks a substitute.
QFont SansFont(int pixels, bool bold) {
  QFont font(QStringLiteral("MS Sans Serif"));
  font.setPixelSize(pixels);
  font.setBold(bold);
  return font;
}

QString DisplayLine(std::string_view bytes) {
  const std::string shown = EscapedForDisplay(bytes);
  // The size is passed explicitly instead of relying on a terminator.
  return QString::fromUtf8(shown.data(), static_cast<qsizetype>(shown.size()));
}

QLabel* MakePlainLabel(QWidget* parent, const char* name, const QString& text, QRect geometry) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(QString::fromLatin1(name));
  label->setGeometry(geometry);
  // Fixing the size keeps a layout from stretching or shrinking the label.
  label->setFixedSize(geometry.size());
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(false);
  label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  return label;
}

namespace {

class EmptyFocusFrame : public QObject {
 public:
  explicit EmptyFocusFrame(QAbstractItemView* view) : QObject(view), view_(view), viewport_(view->viewport()) {
    view->installEventFilter(this);
    viewport_->installEventFilter(this);
  }

 protected:
  // Events also come while the view is being destroyed, when it is no
  // longer a view: only focus and paint events, which a live view gets,
  // touch it.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == view_ && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) {
      // viewport_ is a QPointer, so it reads null once the viewport is gone.
      if (viewport_) viewport_->update();
    } else if (watched == viewport_ && event->type() == QEvent::Paint && view_->hasFocus() &&
               (view_->model() == nullptr || view_->model()->rowCount(view_->rootIndex()) == 0)) {
      // Drawn before the view paints, which for an empty view is nothing.
      QPainter painter(view_->viewport());
      QStyleOptionFocusRect option;
      option.initFrom(view_->viewport());
      // The rectangle is inset one pixel on each side, inside the view's border. The viewport's
      // background colour is handed to the style as what lies behind the frame.
      option.rect = view_->viewport()->rect().adjusted(1, 1, -1, -1);
      option.backgroundColor = view_->palette().color(view_->viewport()->backgroundRole());
      view_->style()->drawPrimitive(QStyle::PE_FrameFocusRect, &option, &painter, view_);
    }
    // Returning false lets the view handle every event as usual.
    return false;
  }

 private:
  QAbstractItemView* view_;
  QPointer<QWidget> viewport_;
};

}  // namespace

// The pointer is not kept: the view, as parent, owns and deletes the filter.
void FrameFocusWhenEmpty(QAbstractItemView* view) { new EmptyFocusFrame(view); }

void CentreOnPrimaryScreen(QWidget& window) {
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    // The top-left is the centre minus half the size, using integer division: a 353×109 window on
    // an area centred at (960,540) lands at (784,486). The frame is not counted.
    window.move(screen->availableGeometry().center() - QPoint(window.width() / 2, window.height() / 2));
  }
}

TFixedDialog::TFixedDialog(QWidget* owner)
    : QDialog(owner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                         Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                         Qt::MSWindowsFixedSizeDialogHint) {}

void TFixedDialog::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    // Esc is swallowed here so QDialog never rejects.
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);
}

void TFixedDialog::showEvent(QShowEvent* event) {
  // Uses the dialog's own screen, falling back to the primary one. Centring the frame geometry
  // counts the decorations, and this runs on every show.
  if (QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen()) {
    QRect frame = frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    move(frame.topLeft());
  }
  QDialog::showEvent(event);
}

}  // namespace twinsift
