// The windows' text on scaled screens. Run once per scale (see
// CMakeLists.txt: QT_SCALE_FACTOR 1.25 and 2, QT_SCREEN_SCALE_FACTORS 1.5,
// and unscaled): whatever the screen's device pixel ratio, the text of the
// bitmap face is drawn at the scaled size, with the strike whose cells fit
// the scaled cell height, else with a scalable face.
#include <QtTest>

#include <QApplication>
#include <QAbstractButton>
#include <QCheckBox>
#include <QFontInfo>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QToolTip>
#include <QRadioButton>
#include <QScreen>
#include <functional>

#include "AboutForm.h"
#include "Application.h"
#include "FocusFrame.h"
#include "Fonts.h"
#include "HelpEngine.h"
#include "HelpWindow.h"
#include "MainForm.h"
#include "PreferencesForm.h"
#include "RecordingHelpEngine.h"
#include "ScaledText.h"
#include "StatusForm.h"
#include "TempTree.h"
#include "WindowParts.h"

using namespace twinsift;

namespace {

std::string SourceFontsDir() {
  return QFileInfo(QStringLiteral(__FILE__)).dir().absoluteFilePath(QStringLiteral("../../fonts")).toStdString();
}

// The box around the pixels darker than `threshold` (text is black; frames
// and backgrounds are light) inside `area`, in the image's own pixels.
QRect Ink(const QImage& image, const QRect& area, int threshold = 110) {
  QRect box;
  const QRect clip = area.intersected(image.rect());
  for (int y = clip.top(); y <= clip.bottom(); ++y)
    for (int x = clip.left(); x <= clip.right(); ++x)
      if (qGray(image.pixel(x, y)) < threshold) box |= QRect(x, y, 1, 1);
  return box;
}

// The dark pixels inside `box` as a black-and-white picture.
QImage Shape(const QImage& image, const QRect& box, int threshold = 110) {
  QImage out(box.size(), QImage::Format_Mono);
  for (int y = 0; y < box.height(); ++y)
    for (int x = 0; x < box.width(); ++x)
      out.setPixel(x, y, qGray(image.pixel(box.x() + x, box.y() + y)) < threshold ? 1 : 0);
  return out;
}

// `widget` as a scaled screen shows it, and unscaled.
QImage Scaled(QWidget* widget) { return widget->grab().toImage(); }
QImage Unscaled(QWidget* widget) {
  QImage image(widget->size(), QImage::Format_RGB32);
  image.fill(Qt::white);
  widget->render(&image);
  return image;
}

struct Case {
  const char* what;
  QWidget* widget;
  QRect textArea;  // in the widget's logical coordinates
  QString text;
  QFont font;
};

}  // namespace

class ScalingTests : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    if (!QFile::exists(kBitmapSansFile)) QSKIP("fonts-wine is not installed (scripts/setup.sh installs it)");
    QVERIFY(QFontInfo(SansFont(11)).family() == QLatin1String("MS Sans Serif"));
    qInfo("device pixel ratio %.2f", QGuiApplication::primaryScreen()->devicePixelRatio());
  }

  // Text of each window, as a scaled screen shows it, is as tall as the
  // unscaled text times the ratio (not the unscaled glyphs set apart), and
  // where a strike fits it is exactly that strike's rendering.
  void textIsDrawnAtTheScaledSize() {
    twinsift::test::TempTree tree;
    test::RecordingHelpEngine help;
    TwinsiftServices services;
    services.Help = &help;
    TTwinsiftForm main(services);
    TPreferencesForm preferences(&main, help);
    TStatusForm status(&main);
    TAboutForm about(&main);
    QListWidget list;
    list.setFont(SansFont(11));
    list.resize(200, 60);
    list.addItem(QStringLiteral("Documents"));
    for (QWidget* w : std::initializer_list<QWidget*>{&main, &preferences, &status, &about, &list}) {
      w->show();
      QVERIFY(QTest::qWaitForWindowExposed(w));
    }
    const auto contents = [](QCheckBox* box) {
      QStyleOptionButton option;
      option.initFrom(box);
      return box->style()->subElementRect(QStyle::SE_CheckBoxContents, &option, box);
    };
    const QRect listRow = list.visualItemRect(list.item(0));
    const std::vector<Case> cases = {
        {"main window caption label", main.Label1, main.Label1->rect(), main.Label1->text(), main.Label1->font()},
        {"main window button", main.AddBitBtn, main.AddBitBtn->rect(), main.AddBitBtn->text(), main.AddBitBtn->font()},
        {"Preferences check box", preferences.SameNameCheckBox, contents(preferences.SameNameCheckBox),
         preferences.SameNameCheckBox->text(), preferences.SameNameCheckBox->font()},
        {"Preferences group box title", preferences.SearchGroupBox, QRect(0, 0, 185, 16),
         preferences.SearchGroupBox->title(), preferences.SearchGroupBox->font()},
        {"status stage line", status.StatusLabel, status.StatusLabel->rect(), status.StatusLabel->text(),
         status.StatusLabel->font()},
        {"About contact line", about.Label3, about.Label3->rect(), about.Label3->text(), about.Label3->font()},
        {"list row", list.viewport(), listRow, list.item(0)->text(), list.font()},
    };
    const qreal ratio = main.devicePixelRatio();
    for (const Case& c : cases) {
      const QImage scaled = Scaled(c.widget);
      const QImage plain = Unscaled(c.widget);
      const QRect device(QPoint(qFloor(c.textArea.left() * ratio), qFloor(c.textArea.top() * ratio)),
                         QPoint(qCeil((c.textArea.right() + 1) * ratio) - 1, qCeil((c.textArea.bottom() + 1) * ratio) - 1));
      const QRect inkScaled = Ink(scaled, device);
      const QRect inkPlain = Ink(plain, c.textArea);
      QVERIFY2(!inkPlain.isEmpty() && !inkScaled.isEmpty(), c.what);
      const qreal tall = qreal(inkScaled.height()) / inkPlain.height();
      const qreal wide = qreal(inkScaled.width()) / inkPlain.width();
      QVERIFY2(std::abs(tall - ratio) <= 0.12 * ratio && std::abs(wide - ratio) <= 0.12 * ratio,
               qPrintable(QStringLiteral("%1: ink %2x%3 scaled, %4x%5 unscaled, ratio %6")
                              .arg(c.what)
                              .arg(inkScaled.width()).arg(inkScaled.height())
                              .arg(inkPlain.width()).arg(inkPlain.height()).arg(ratio)));

      // Where a strike's cells fit the scaled cells, the text is that strike,
      // pixel for pixel.
      const qreal cell = QFontMetricsF(c.font).height() * ratio;
      for (int size = 8; size <= 40; ++size) {
        QFont strike(c.font);
        strike.setPixelSize(size);
        if (QFontInfo(strike).pixelSize() != size || QFontInfo(strike).family() != QLatin1String("MS Sans Serif") ||
            std::abs(QFontMetricsF(strike).height() - cell) > 1.0)
          continue;
        QString text = c.text;
        text.remove(QLatin1Char('&'));
        QImage reference(QFontMetrics(strike).horizontalAdvance(text) + 8, QFontMetrics(strike).height() + 8,
                         QImage::Format_RGB32);
        reference.fill(Qt::white);
        QPainter p(&reference);
        p.setFont(strike);
        p.setPen(Qt::black);
        p.drawText(4, 4 + QFontMetrics(strike).ascent(), text);
        p.end();
        const QRect inkReference = Ink(reference, reference.rect());
        QVERIFY2(Shape(scaled, inkScaled) == Shape(reference, inkReference),
                 qPrintable(QStringLiteral("%1: not the %2-pixel strike").arg(c.what).arg(size)));
      }
    }
  }

  // Text keeps the room it has unscaled. A button's text stays as wide,
  // relative to the button, as it is unscaled (give or take the few
  // pixels a strike's own widths add), so its margins stay; a label's text
  // that has room to spare in its rectangle is not narrowed.
  void textKeepsItsRoom() {
    test::RecordingHelpEngine help;
    TwinsiftServices services;
    services.Help = &help;
    TTwinsiftForm main(services);
    main.show();
    QVERIFY(QTest::qWaitForWindowExposed(&main));
    const qreal ratio = main.devicePixelRatio();
    for (QPushButton* button : {main.RemoveBitBtn, main.PreferencesBitBtn, main.AddBitBtn}) {
      const qreal room = QFontMetricsF(button->font()).horizontalAdvance(button->text());
      const QRect scaled = Ink(Scaled(button), QRect(QPoint(0, 0), button->size() * ratio));
      QVERIFY2(scaled.width() <= (room * 1.03 + 1) * ratio,
               qPrintable(QStringLiteral("%1: %2 wide scaled, %3 unscaled")
                              .arg(button->objectName()).arg(scaled.width()).arg(room)));
    }

    // The slogan in its 417-pixel label at twice the size, where the face
    // has no strike: the scalable face's own widths, though wider than the
    // unscaled text.
    const QString slogan = QStringLiteral("\"Get rid of those duplicate files quickly and easily...\"");
    const QFont font = SansFont(11);
    QFont scalable;
    scalable.setFamilies({QStringLiteral("Liberation Sans"), QStringLiteral("DejaVu Sans")});
    scalable.setPixelSize(100);
    scalable.setPixelSize(qRound(QFontMetricsF(font).height() / (QFontMetricsF(scalable).height() / 100)));
    const qreal natural = QFontMetricsF(scalable).horizontalAdvance(slogan);
    QVERIFY(natural > QFontMetricsF(font).horizontalAdvance(slogan) && natural < 417);
    QImage image(QSize(417, 17) * 2, QImage::Format_RGB32);
    image.setDevicePixelRatio(2);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setFont(font);
    painter.setPen(Qt::black);
    QVERIFY(DrawScaledText(painter, QRectF(0, 0, 417, 17), Qt::AlignHCenter | Qt::AlignTop, slogan));
    painter.end();
    const QRect ink = Ink(image, image.rect());
    QVERIFY2(ink.width() >= natural * 2 * 0.97,
             qPrintable(QStringLiteral("%1 wide, the face's own %2").arg(ink.width()).arg(natural * 2)));
  }

  // A check or radio box's focus rectangle goes round its text as drawn at
  // the scale, though the text is wider than unscaled, and never over it:
  // the whole text lies inside the frame's edges.
  void focusFrameGoesRoundTheText() {
    test::RecordingHelpEngine help;
    TPreferencesForm form(nullptr, help);
    form.show();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    for (QAbstractButton* box : std::initializer_list<QAbstractButton*>{
             form.SameContentCheckBox, form.SameNameCheckBox, form.ZeroLengthCheckBox,
             form.DeleteDuplicatesRadioButton, form.PromptRadioButton, form.FilesDeleteRadioButton,
             form.FilesTrashRadioButton}) {
      box->setFocus();
      QVERIFY(box->hasFocus());
      const QImage focused = Scaled(box);
      form.OKBitBtn->setFocus();
      const QImage unfocused = Scaled(box);
      const QRect frame = test::FocusFrame(focused, unfocused, qCeil(box->devicePixelRatio()));
      const bool check = qobject_cast<QCheckBox*>(box) != nullptr;
      QStyleOptionButton option;
      option.initFrom(box);
      const QRect contents = box->style()->subElementRect(
          check ? QStyle::SE_CheckBoxContents : QStyle::SE_RadioButtonContents, &option, box);
      const qreal ratio = box->devicePixelRatio();
      const QRect text = Ink(unfocused, QRect(QPoint(qFloor(contents.left() * ratio), qFloor(contents.top() * ratio)),
                                              QPoint(qCeil((contents.right() + 1) * ratio) - 1,
                                                     qCeil((contents.bottom() + 1) * ratio) - 1)));
      // Inside the frame's lines, with a clear pixel between them and the
      // text's ends.
      const int edge = qCeil(box->devicePixelRatio());
      QVERIFY2(!frame.isNull() && !text.isEmpty() && frame.adjusted(edge + 1, edge, -edge - 1, -edge).contains(text),
               qPrintable(QStringLiteral("%1: frame %2,%3 %4x%5, text %6,%7 %8x%9")
                              .arg(box->objectName()).arg(frame.x()).arg(frame.y()).arg(frame.width())
                              .arg(frame.height()).arg(text.x()).arg(text.y()).arg(text.width()).arg(text.height())));
    }
  }

  // An empty list of the main window, reached with Tab, shows the focus as
  // a frame round the whole list, inside its border.
  void emptyListShowsTheFocus() {
    test::RecordingHelpEngine help;
    twinsift::test::TempTree tree;
    tree.mkdir("empty");
    TwinsiftServices services;
    services.Help = &help;
    TTwinsiftForm main(services);
    main.show();
    QVERIFY(QTest::qWaitForWindowActive(&main));
    main.SetDirectory(tree.path("empty"));
    for (QAbstractItemView* list : std::initializer_list<QAbstractItemView*>{main.FileListBox, main.DirectoriesListBox}) {
      QTRY_COMPARE(list->model()->rowCount(), 0);
      main.StartBitBtn->setFocus();
      const QImage unfocused = Scaled(list->viewport());
      QWidget* before = list->previousInFocusChain();
      while (before->focusPolicy() == Qt::NoFocus) before = before->previousInFocusChain();
      before->setFocus();
      QTest::keyClick(before, Qt::Key_Tab);
      QCOMPARE(QApplication::focusWidget(), list);
      const QImage focused = Scaled(list->viewport());
      const QRect frame = test::FocusFrame(focused, unfocused, qCeil(list->devicePixelRatio()));
      const QSize all = list->viewport()->size() * list->devicePixelRatio();
      QVERIFY2(!frame.isNull() && frame.width() >= all.width() - 4 * list->devicePixelRatio() &&
                   frame.height() >= all.height() - 4 * list->devicePixelRatio(),
               qPrintable(QStringLiteral("%1: frame %2x%3 in %4x%5")
                              .arg(list->objectName()).arg(frame.width()).arg(frame.height())
                              .arg(all.width()).arg(all.height())));
    }
  }

  // Menus, message boxes and tooltips are drawn in the windows' face: as
  // tall as the windows' text of that size, scaled as they are, and at
  // the unscaled size in the bitmap face itself.
  void menusBoxesAndTipsUseTheWindowsFace() {
    QMenu menu;
    menu.addAction(QStringLiteral("&Keep Files Here"));
    QMessageBox box(QMessageBox::Information, QStringLiteral("Information"), QStringLiteral("Nothing is selected"));
    QLabel label(QStringLiteral("Nothing is selected"));
    label.setFont(SansFont(11));
    box.show();
    label.show();
    QVERIFY(QTest::qWaitForWindowExposed(&box) && QTest::qWaitForWindowExposed(&label));
    // Last: a pop-up menu closes when another window opens.
    menu.popup(QPoint(10, 10));
    QVERIFY(QTest::qWaitForWindowExposed(&menu));
    for (const QFont& font : {menu.font(), box.font(), QToolTip::font()}) {
      QCOMPARE(font.family(), QStringLiteral("MS Sans Serif"));
      QCOMPARE(font.pixelSize(), 11);
    }
    const qreal ratio = menu.devicePixelRatio();
    const auto device = [ratio](const QRect& r) {
      return QRect(QPoint(qFloor(r.left() * ratio), qFloor(r.top() * ratio)),
                   QPoint(qCeil((r.right() + 1) * ratio) - 1, qCeil((r.bottom() + 1) * ratio) - 1));
    };
    QLabel* boxText = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    QVERIFY(boxText != nullptr);
    const int reference = Ink(Scaled(&label), device(label.rect())).height();
    const QRect menuInk = Ink(Scaled(&menu), device(menu.actionGeometry(menu.actions().first())));
    const QRect boxInk = Ink(Scaled(boxText), device(boxText->rect()));
    QVERIFY(reference > 0);
    // The menu's "K" is underlined: one or two pixels more ink below.
    QVERIFY2(std::abs(menuInk.height() - reference) <= 2 * qCeil(ratio) && std::abs(boxInk.height() - reference) <= 1,
             qPrintable(QStringLiteral("ink %1 in the menu, %2 in the box, %3 in a label")
                            .arg(menuInk.height()).arg(boxInk.height()).arg(reference)));
    menu.close();
  }

  // The help window, larger than a scaled screen's area, is made to fit
  // it, frame and all.
  void helpWindowFitsTheScreen() {
    WindowHelpEngine help;
    help.help(HELP_CONTENTS, 0);
    THelpWindow* window = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* h = qobject_cast<THelpWindow*>(w)) window = h;
    QVERIFY(window && window->isVisible());
    const QRect area = window->screen()->availableGeometry();
    QVERIFY2(area.contains(window->frameGeometry()),
             qPrintable(QStringLiteral("%1x%2 at %3,%4 on %5x%6")
                            .arg(window->width()).arg(window->height()).arg(window->x()).arg(window->y())
                            .arg(area.width()).arg(area.height())));
    QCOMPARE(window->frameGeometry().width(), qMin(500 + window->frameGeometry().width() - window->width(), area.width()));
  }
};

int main(int argc, char** argv) {
  InstallProgramFonts(SourceFontsDir());
  twinsift::test::TempTree home;
  qputenv("HOME", QByteArray::fromStdString(home.root()));
  qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(home.mkdir(".config")));
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  TApplication app(argc, argv);
  ScalingTests tests;
  return QTest::qExec(&tests, argc, argv);
}

#include "ScalingTests.moc"
