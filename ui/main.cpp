// The desktop program: the main window and its message loop.
#include <cstdio>
#include <string>

#include "Application.h"
#include "Fonts.h"
#include "MainForm.h"

int main(int argc, char** argv) {
  // Without a display Qt would abort in its platform plugin; say what to do.
  const std::string noDisplay = twinsift::MissingDisplayMessage(argv[0]);
  if (!noDisplay.empty()) {
    std::fputs(noDisplay.c_str(), stderr);
    return 1;
  }
  twinsift::InstallProgramFonts();
  twinsift::TApplication app(argc, argv);
  twinsift::TTwinsiftForm form;
  form.show();
  return app.exec();
}
