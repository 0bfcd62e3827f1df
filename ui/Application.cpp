#include "Application.h"

#include <QMessageBox>
#include <QToolTip>
#include <cstdlib>
#include <exception>

#include "ProgramIcon.h"
#include "QtMessageBoxes.h"
#include "ScaledText.h"
#include "WindowParts.h"

namespace twinsift {

std::string ErrorBoxText(std::string_view text) {
  std::string out(text);
  if (!out.empty() && static_cast<unsigned char>(out.back()) > static_cast<unsigned char>('.')) {
    out.push_back('.');
  }
  return out;
}

void ShowCurrentError(ErrorBox& box) {
  try {
    throw;
  } catch (const std::exception& e) {
    box.showError(ErrorBoxText(e.what()));
  } catch (...) {
    box.showError(ErrorBoxText("Unknown error"));
  }
}

void QtErrorBox::showError(const std::string& text) {
  QMessageBox box(QMessageBox::Critical, QStringLiteral("Twinsift"),
                  DisplayLine(text),
                  QMessageBox::Ok);
  box.setTextFormat(Qt::PlainText);
  MakeButtonsPlain(box);
  box.setWindowModality(Qt::ApplicationModal);
  box.exec();
}

TApplication::TApplication(int& argc, char** argv)
    : QApplication(argc, argv), ownBox_(std::make_unique<QtErrorBox>()), box_(ownBox_.get()) {
  // The application's title. (No display name: Qt would append it to every
  // other window's caption, and captions are fixed texts.)
  setApplicationName(QStringLiteral("Twinsift"));
  // Lets the desktop match windows to the installed desktop entry, named
  // by the program's reverse-domain id.
  setDesktopFileName(QStringLiteral("io.github.twinsift.Twinsift"));
  setWindowIcon(ProgramIcon());
  // The windows' bitmap face, drawn at the size of a scaled screen.
  setStyle(new TWindowStyle);
  // Tooltips in the windows' face too, not the desktop's default one (the
  // style gives it to menus and message boxes).
  QToolTip::setFont(SansFont(11));
}

TApplication::~TApplication() = default;

ErrorBox& TApplication::errorBox() { return *box_; }

bool TApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (...) {
    // The handler ends here; the program goes on with the next event.
    ShowCurrentError(*box_);
    return true;
  }
}

std::string MissingDisplayMessage(const char* programPath) {
  const auto set = [](const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
  };
  if (set("DISPLAY") || set("WAYLAND_DISPLAY") || set("QT_QPA_PLATFORM")) return {};
  const std::string program = programPath != nullptr ? programPath : "twinsift";
  return "Twinsift needs a graphical display, and none was found (DISPLAY and WAYLAND_DISPLAY "
         "are not set).\nRun it from a desktop session, or under a virtual X server:\n\n    "
         "xvfb-run " + program + "\n";
}

}  // namespace twinsift
