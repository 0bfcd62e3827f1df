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
#include <QPushButton>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstring>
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
  QTimer watch;
  watch.setInterval(1);
  QObject::connect(&watch, &QTimer::timeout, [&] {
    QWidget* modal = QApplication::activeModalWidget();
    const bool review = modal != nullptr && modal->objectName() == "DeleteForm";
    if (!review && !messages.shown) return;
    if (seconds < 0) seconds = std::chrono::duration<double>(Clock::now() - started).count();
    watch.stop();
    if (review) modal->findChild<QPushButton*>("KeepAllBitBtn")->click();
  });
  // Start's handler returns when the search and its review are over; the
  // watch runs meanwhile, from the events that handler processes.
  QTimer::singleShot(200, [&] {
    watch.start();
    started = Clock::now();
    form.StartBitBtn->click();
    app.quit();
  });
  app.exec();
  std::printf("%.3f\n", seconds);
  return seconds < 0 ? 1 : 0;
}
