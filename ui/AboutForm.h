// The About box: the program's name, version, maker and picture.
#pragma once

#include <QDialog>

class QLabel;
class QPainter;
class QPushButton;

namespace twinsift {

// The About box's picture: drawn for this program in a 305 x 89 design
// space and stretched to whatever frame it is given.
class TAboutPicture : public QWidget {
  Q_OBJECT
 public:
  using QWidget::QWidget;
  // Paints the picture stretched to `target`.
  static void Draw(QPainter& painter, const QRectF& target);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

class TAboutForm : public QDialog {
  Q_OBJECT
 public:
  explicit TAboutForm(QWidget* owner);

  TAboutPicture* Image1;
  QLabel* Label1;
  QLabel* Label3;
  QLabel* Label4;
  QLabel* Label5;
  QLabel* Label6;
  QLabel* Label7;
  QPushButton* OKButton;
  QLabel* Label8;
  QLabel* Label2;

 protected:
  // Esc is bound to no button here, so it does nothing.
  void keyPressEvent(QKeyEvent* event) override;
  void showEvent(QShowEvent* event) override;
};

// The About button of the main window: shows the About box, owned by
// `owner`, modally, and destroys it when it closes.
void ShowAboutBox(QWidget* owner);

}  // namespace twinsift
