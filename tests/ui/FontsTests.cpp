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

  // Each family and pixel height the windows use. The bitmap face has
  // strikes of 13, 16 and 20 pixels, but Qt's font database takes only the
  // first of a face's strikes, so every height gets the 13-pixel strike: the
  // face of 11-pixel dialog text, and a smaller one for the larger heights.
  void namesResolve_data() {
    QTest::addColumn<QString>("family");
    QTest::addColumn<int>("pixels");
    QTest::addColumn<bool>("bold");
    QTest::addColumn<QString>("resolved");
    QTest::addColumn<int>("resolvedPixels");  // 0: any
    QTest::newRow("dialog text") << "MS Sans Serif" << 11 << false << "MS Sans Serif" << 13;
    QTest::newRow("contact lines") << "MS Sans Serif" << 13 << false << "MS Sans Serif" << 13;
    QTest::newRow("captions bold") << "MS Sans Serif" << 16 << true << "MS Sans Serif" << 13;
    QTest::newRow("review log") << "Courier New" << 11 << false << "Liberation Mono" << 11;
    QTest::newRow("About title") << "Times New Roman" << 27 << true << "Liberation Serif" << 27;
  }
  void namesResolve() {
    QFETCH(QString, family);
    QFETCH(int, pixels);
    QFETCH(bool, bold);
    QFETCH(QString, resolved);
    QFETCH(int, resolvedPixels);
    if (family == "MS Sans Serif" && !QFile::exists("/usr/share/wine/fonts/ms_sans_serif.ttf"))
      QSKIP("fonts-wine is not installed (scripts/setup.sh installs it)");
    QFont font(family);
    font.setPixelSize(pixels);
    font.setBold(bold);
    const QFontInfo info(font);
    QCOMPARE(info.family(), resolved);
    if (resolvedPixels) QCOMPARE(info.pixelSize(), resolvedPixels);
    QCOMPARE(info.bold(), bold);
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
