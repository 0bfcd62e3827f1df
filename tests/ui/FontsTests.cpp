// The font names the windows ask for resolve to the free fonts the program
// ships a configuration for.
#include <QtTest>

#include <QApplication>
#include <QFontInfo>
#include <cstdlib>
#include <unistd.h>

#include "Fonts.h"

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
