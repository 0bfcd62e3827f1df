// Times one search started from the desktop program's real window, from the
// press of Start until its results are on the screen (the review dialog, or
// the "nothing found" message), for comparison with twinsift-cli on the
// same tree. Not a test: it measures.
//
//   twinsift-window-search DIR [--names]
//
// Prints the seconds on standard output. Options as the desktop program's
// defaults: content on, names only with --names, review on, into the trash
// (the review is cancelled, so nothing is removed).
#include <QApplication>
#include <QEvent>
#include <QPushButton>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "Application.h"
#include "Fonts.h"
#include "MainForm.h"
#include "MessageBoxes.h"

namespace {

// Answers the "nothing found" message at once and notes that it came.
class NotedMessages : public twinsift::MessageBoxes {
 public:
  bool shown = false;
  twinsift::MessageResult show(const std::string&, const std::string&, twinsift::MessageButtons) override {
    shown = true;
    return twinsift::MessageResult::Ok;
  }
};

// Calls back with each widget as it is shown.
class ShownWatch : public QObject {
 public:
  explicit ShownWatch(std::function<void(QWidget*)> onShown) : onShown_(std::move(onShown)) {}
  bool eventFilter(QObject* object, QEvent* event) override {
    if (event->type() == QEvent::Show && object->isWidgetType()) onShown_(static_cast<QWidget*>(object));
    return false;
  }

 private:
  std::function<void(QWidget*)> onShown_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DIR [--names]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const bool names = argc > 2 && std::strcmp(argv[2], "--names") == 0;
  twinsift::InstallProgramFonts();
  twinsift::TApplication app(argc, argv);
  NotedMessages messages;
  twinsift::TwinsiftServices services;
  services.Messages = &messages;
  twinsift::TTwinsiftForm form(services);
  form.show();
  form.Options = twinsift::SearchOptions{};
  form.Options.IdenticalFilename = names;
  form.SetDirectory(dir);
  form.AddBitBtn->click();

  using Clock = std::chrono::steady_clock;
  Clock::time_point started;
  double seconds = -1;
  // The review dialog is noticed as it is shown (an event filter, not a
  // polling timer, which would take time from the search it measures); the
  // "nothing found" message as Start's handler returns.
  ShownWatch watch([&](QWidget* shown) {
    if (seconds >= 0 || shown->objectName() != "DeleteForm") return;
    seconds = std::chrono::duration<double>(Clock::now() - started).count();
    QTimer::singleShot(0, shown, [shown] { shown->findChild<QPushButton*>("KeepAllBitBtn")->click(); });
  });
  app.installEventFilter(&watch);
  QTimer::singleShot(200, [&] {
    started = Clock::now();
    form.StartBitBtn->click();
    if (seconds < 0 && messages.shown) seconds = std::chrono::duration<double>(Clock::now() - started).count();
    app.quit();
  });
  app.exec();
  std::printf("%.3f\n", seconds);
  return seconds < 0 ? 1 : 0;
}
