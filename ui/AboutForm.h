// The About box: the program's name, version, maker and picture.
#pragma once

#include "WindowParts.h"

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

class TAboutForm : public TFixedDialog {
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
};

// The About button of the main window: shows the About box, owned by
// `owner`, modally, and destroys it when it closes.
void ShowAboutBox(QWidget* owner);

}  // namespace twinsift
