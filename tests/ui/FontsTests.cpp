// The font names the windows ask for resolve to the free fonts the program
// ships a configuration for.
#include <QtTest>

#include <QApplication>
#include <QFontInfo>
#include <QImage>
#include <QPainter>
#include <cstdlib>
#include <unistd.h>

#include "Fonts.h"
#include "ProgramFiles.h"
#include "TempTree.h"

using namespace twinsift;

namespace {

// The font configuration of the source tree.
std::string SourceFontsDir() {
  return QFileInfo(QStringLiteral(__FILE__)).dir().absoluteFilePath(QStringLiteral("../../fonts")).toStdString();
}

bool g_installed = false;

}  // namespace

class FontsTests : public QObject {
  Q_OBJECT

 private slots:
  void configurationInstalled() {
    QVERIFY(g_installed);
    QCOMPARE(qgetenv("FONTCONFIG_FILE").toStdString(), SourceFontsDir() + "/twinsift-fonts.conf");
  }

  // Each family and pixel height the windows use. "MS Sans Serif" heights
  // are character heights: 11 pixels is the face with 13-pixel cells, as in
  // the classic dialogs, 13 the 16-pixel one and 16 the 20-pixel one.
  void namesResolve_data() {
    QTest::addColumn<QString>("family");
    QTest::addColumn<int>("pixels");
    QTest::addColumn<bool>("bold");
    QTest::addColumn<QString>("resolved");
    QTest::addColumn<int>("lineHeight");  // 0: not checked
    QTest::newRow("dialog text") << "MS Sans Serif" << 11 << false << "MS Sans Serif" << 13;
    QTest::newRow("contact lines") << "MS Sans Serif" << 13 << false << "MS Sans Serif" << 16;
    QTest::newRow("captions bold") << "MS Sans Serif" << 16 << true << "MS Sans Serif" << 20;
    QTest::newRow("review log") << "Courier New" << 11 << false << "Liberation Mono" << 0;
    QTest::newRow("About title") << "Times New Roman" << 27 << true << "Liberation Serif" << 0;
  }
  void namesResolve() {
    QFETCH(QString, family);
    QFETCH(int, pixels);
    QFETCH(bool, bold);
    QFETCH(QString, resolved);
    QFETCH(int, lineHeight);
    if (family == "MS Sans Serif" && !QFile::exists(kBitmapSansFile))
      QSKIP("fonts-wine is not installed (scripts/setup.sh installs it)");
    QFont font(family);
    font.setPixelSize(pixels);
    font.setBold(bold);
    const QFontInfo info(font);
    QCOMPARE(info.family(), resolved);
    QCOMPARE(info.pixelSize(), pixels);
    if (lineHeight) QCOMPARE(QFontMetrics(font).height(), lineHeight);
  }

  // Bold is the regular face with every glyph one pixel wider, as the
  // classic display engines made bold of a raster font.
  void boldIsOnePixelWider_data() {
    QTest::addColumn<int>("pixels");
    QTest::newRow("11") << 11;
    QTest::newRow("13") << 13;
    QTest::newRow("16") << 16;
  }
  void boldIsOnePixelWider() {
    QFETCH(int, pixels);
    if (!QFile::exists(kBitmapSansFile)) QSKIP("fonts-wine is not installed");
    QFont regular(QStringLiteral("MS Sans Serif"));
    regular.setPixelSize(pixels);
    QFont bold = regular;
    bold.setBold(true);
    QVERIFY(QFontInfo(bold).bold());
    QCOMPARE(QFontInfo(bold).family(), QString("MS Sans Serif"));
    const QString text = QStringLiteral("Selected Directories");
    QCOMPARE(QFontMetrics(bold).horizontalAdvance(text),
             QFontMetrics(regular).horizontalAdvance(text) + int(text.size()));
    QCOMPARE(QFontMetrics(bold).height(), QFontMetrics(regular).height());
    // Every column the regular text inks, the bold one inks too, and more.
    auto inked = [&](const QFont& font) {
      QImage image(400, 40, QImage::Format_RGB32);
      image.fill(Qt::white);
      QPainter p(&image);
      p.setFont(font);
      p.setPen(Qt::black);
      p.drawText(2, 30, QStringLiteral("l"));
      p.end();
      int n = 0;
      for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) n += qGray(image.pixel(x, y)) < 128;
      return n;
    };
    QCOMPARE(inked(bold), 2 * inked(regular));  // "l" is one column wide
  }

  // One face per strike, each strike labelled by its character height; data
  // that is no bitmap font gives none.
  void strikeFaces() {
    QFile file(kBitmapSansFile);
    if (!file.open(QIODevice::ReadOnly)) QSKIP("fonts-wine is not installed");
    const QByteArray data = file.readAll();
    QCOMPARE(BitmapStrikeFaces(data).size(), std::size_t(3));
    QVERIFY(BitmapStrikeFaces(QByteArray()).empty());
    QVERIFY(BitmapStrikeFaces(data.left(40)).empty());
    QFile outline("/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf");
    if (outline.open(QIODevice::ReadOnly)) QVERIFY(BitmapStrikeFaces(outline.readAll()).empty());
  }

  void programDirectory() {
    QCOMPARE(QString::fromStdString(ProgramFileDirectory()), QCoreApplication::applicationDirPath());
  }

  // An installed program finds the configuration in share/twinsift of its
  // installation (/usr/share/twinsift for /usr/bin/twinsift).
  void installedConfigurationFound() {
    const QByteArray before = qgetenv("FONTCONFIG_FILE");
    twinsift::test::TempTree tree;
    tree.mkdir("usr/bin");
    const std::string conf = tree.write("usr/share/twinsift/twinsift-fonts.conf", "<fontconfig/>");
    QVERIFY(InstallProgramFonts(tree.path("usr/bin")));
    QCOMPARE(qgetenv("FONTCONFIG_FILE").toStdString(), conf);
    qputenv("FONTCONFIG_FILE", before);
  }

  // Without the configuration beside the program nothing is changed.
  void missingConfigurationChangesNothing() {
    const QByteArray before = qgetenv("FONTCONFIG_FILE");
    QVERIFY(!InstallProgramFonts("/nonexistent/dir"));
    QCOMPARE(qgetenv("FONTCONFIG_FILE"), before);
  }
};

int main(int argc, char** argv) {
  // As the program does: before the application object exists.
  g_installed = InstallProgramFonts(SourceFontsDir());
  QApplication app(argc, argv);
  FontsTests tests;
  return QTest::qExec(&tests, argc, argv);
}

#include "FontsTests.moc"
