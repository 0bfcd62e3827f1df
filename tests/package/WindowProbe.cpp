// Loaded into the unpacked desktop program with LD_PRELOAD by the package
// test, so that the program itself carries no test hook. Once the program's
// event loop runs and its main window is visible, presses the window's Help
// button and writes to standard output:
//   window: <main window's caption>
//   help: <the help window's text, on one line>
//   fonts: <FONTCONFIG_FILE>
// then ends the program as closing its window would. Exits with status 3
// when a window or control is missing.
#include <QApplication>
#include <QPushButton>
#include <QTextBrowser>
#include <QTimer>
#include <cstdio>

namespace {

QWidget* VisibleTopLevel(const char* name) {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->isVisible() && w->objectName() == QLatin1String(name)) return w;
  }
  return nullptr;
}

void Fail(const char* what) {
  std::printf("probe: %s\n", what);
  std::fflush(stdout);
  QCoreApplication::exit(3);
}

void Probe() {
  QWidget* form = VisibleTopLevel("TwinsiftForm");
  auto* helpButton = form ? form->findChild<QPushButton*>(QStringLiteral("HelpBitBtn")) : nullptr;
  if (helpButton == nullptr) return Fail("no main window with a Help button");
  std::printf("window: %s\n", qPrintable(form->windowTitle()));
  helpButton->click();
  QWidget* help = VisibleTopLevel("HelpWindow");
  auto* browser = help ? help->findChild<QTextBrowser*>(QStringLiteral("HelpBrowser")) : nullptr;
  if (browser == nullptr) return Fail("no help window after Help");
  std::printf("help: %s\n", qPrintable(browser->toPlainText().simplified()));
  std::printf("fonts: %s\n", qgetenv("FONTCONFIG_FILE").constData());
  std::fflush(stdout);
  QCoreApplication::exit(0);
}

// Polls from the event loop until the main window is shown (the program
// shows it just before entering the loop).
void Start() {
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [] {
        auto* timer = new QTimer(QCoreApplication::instance());
        timer->setInterval(20);
        QObject::connect(timer, &QTimer::timeout, [timer] {
          if (VisibleTopLevel("TwinsiftForm") == nullptr) return;
          timer->stop();
          Probe();
        });
        timer->start();
      },
      Qt::QueuedConnection);
}

}  // namespace

// Runs inside the application object's constructor.
Q_COREAPP_STARTUP_FUNCTION(Start)
