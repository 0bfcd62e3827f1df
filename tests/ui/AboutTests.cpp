// The About box: its members and keys, and its picture.
#include <QtTest>

#include <QApplication>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <functional>

#include "AboutForm.h"

using namespace twinsift;

namespace {

// Runs ShowAboutBox and lets `act` work on the shown box; a box that `act`
// leaves open is closed, so a failing test can't hang. True when `act` ran.
bool Show(const std::function<void(TAboutForm*)>& act, bool& leftOpen) {
  bool ran = false;
  leftOpen = false;
  // The zero-delay call is queued, so it runs only once control returns to an event loop; it can
  // find the form only if ShowAboutBox has made it the active modal widget by then.
  QTimer::singleShot(0, [&] {
    auto* form = qobject_cast<TAboutForm*>(QApplication::activeModalWidget());
    // With no modal About form, nothing runs and Show answers false.
    if (!form) return;
    ran = true;
    act(form);
    // A box still visible after `act` was not ended by it; it is rejected here so that
    // ShowAboutBox can return and the test goes on.
    if (form->isVisible()) {
      leftOpen = true;
      form->done(QDialog::Rejected);
    }
  });
  ShowAboutBox(nullptr);
  return ran;
}

}  // namespace

class AboutTests : public QObject {
  Q_OBJECT

 private slots:
  void layout() {
    TAboutForm f(nullptr);
    QCOMPARE(f.objectName(), QString("AboutForm"));
    QCOMPARE(f.windowTitle(), QString("About Twinsift"));
    // A fixed size: minimum and maximum are equal, so the box can't be resized.
    QCOMPARE(f.size(), QSize(432, 316));
    QCOMPARE(f.minimumSize(), f.maximumSize());
    QVERIFY(!(f.windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint |
                                 Qt::WindowContextHelpButtonHint)));
    struct Row {
      const char* name;
      QRect geometry;
      const char* text;  // null: not a label
      const char* family;
      int pixels;
    };
    // Geometries are compared exactly in parent coordinates, including Label5's x of -16 and width
    // of 454, wider than the 432-pixel box.
    const Row rows[] = {
        {"Image1", {64, 112, 305, 89}, nullptr, nullptr, 0},
        {"Label1", {0, 8, 425, 31}, "TWINSIFT", "Times New Roman", 27},
        {"Label3", {0, 208, 433, 17}, "", "MS Sans Serif", 13},
        {"Label4", {0, 224, 433, 16}, "", "MS Sans Serif", 13},
        {"Label5", {-16, 240, 454, 16}, "", "MS Sans Serif", 13},
        {"Label6", {0, 256, 433, 17}, "", "MS Sans Serif", 13},
        {"Label7", {8, 64, 417, 17}, "\"Get rid of those duplicate files quickly and easily...\"", "MS Sans Serif", 11},
        {"OKButton", {8, 280, 417, 33}, nullptr, nullptr, 0},
        {"Label8", {0, 80, 433, 17}, "", "MS Sans Serif", 13},
        {"Label2", {0, 40, 425, 17}, "Version 1.0", "MS Sans Serif", 11},
    };
    for (const Row& row : rows) {
      QWidget* w = f.findChild<QWidget*>(row.name);
      QVERIFY2(w, row.name);
      QCOMPARE(w->geometry(), row.geometry);
      // Rows with null text, Image1 and OKButton, are checked only for their geometry.
      if (!row.text) continue;
      auto* label = qobject_cast<QLabel*>(w);
      QVERIFY2(label, row.name);
      // An empty expected text leaves the wording open; the label must only show something.
      if (*row.text) QCOMPARE(label->text(), QString(row.text));
      else QVERIFY2(!label->text().isEmpty(), row.name);
      QCOMPARE(label->alignment(), Qt::AlignCenter);
      QCOMPARE(label->minimumSize(), label->maximumSize());
      QCOMPARE(label->font().family(), QString(row.family));
      // pixelSize answers -1 for a font sized in points, so this also checks that the font was
      // given in pixels.
      QCOMPARE(label->font().pixelSize(), row.pixels);
    }
    QVERIFY(f.Label1->font().bold());
    QVERIFY(f.Label8->text().contains("Quarnell"));
    QCOMPARE(f.OKButton->text(), QString("OK"));
    QVERIFY(f.OKButton->isDefault());
  }

  // Enter presses OK; Esc does nothing; the close box ends the box too.
  void keys() {
    bool leftOpen = false;
    bool openAfterEsc = false;
    QVERIFY(Show([&](TAboutForm* f) {
      // The key goes to the focused child when there is one, else to the form itself.
      QTest::keyClick(f->focusWidget() ? f->focusWidget() : f, Qt::Key_Escape);
      openAfterEsc = f->isVisible();
      QTest::keyClick(f->focusWidget() ? f->focusWidget() : f, Qt::Key_Return);
    }, leftOpen));
    // Esc must leave the box open, and Return must have ended it.
    QVERIFY(openAfterEsc);
    QVERIFY(!leftOpen);
    QVERIFY(Show([&](TAboutForm* f) { f->close(); }, leftOpen));
    QVERIFY(!leftOpen);
  }

  // The picture is drawn, stretched to whatever frame it has.
  void pictureStretchesToFrame() {
    // The frames are Image1's own 305x89, that doubled, and one with another aspect ratio.
    for (QSize size : {QSize(305, 89), QSize(610, 178), QSize(150, 120)}) {
      QImage image(size, QImage::Format_ARGB32);
      image.fill(Qt::transparent);
      QPainter p(&image);
      TAboutPicture::Draw(p, QRectF(QPointF(0, 0), QSizeF(size)));
      p.end();
      // Painted up to all four edges, and with more than a few colours.
      auto opaque = [&](int x, int y) { return qAlpha(image.pixel(x, y)) > 0; };
      // One pixel in from each edge at mid-span; for 305x89 these are (152,1), (152,87), (1,44)
      // and (303,44).
      QVERIFY(opaque(size.width() / 2, 1) && opaque(size.width() / 2, size.height() - 2));
      QVERIFY(opaque(1, size.height() / 2) && opaque(size.width() - 2, size.height() / 2));
      QSet<QRgb> colours;
      // Every third pixel each way; for 305x89 that gives 102 by 30, or 3060 samples.
      for (int y = 0; y < size.height(); y += 3)
        for (int x = 0; x < size.width(); x += 3) colours.insert(image.pixel(x, y));
      // More than 20 distinct colours rules out a flat fill or a drawing in a few colours.
      QVERIFY(colours.size() > 20);
    }
  }
};

QTEST_MAIN(AboutTests)
#include "AboutTests.moc"
