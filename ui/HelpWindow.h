// Help for the desktop program: the help file's topics, the help window that
// shows them, the help engine that answers the windows' help commands, and
// context help for the controls of a window.
#pragma once

#include <QPoint>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <map>
#include <optional>
#include <string>

#include "HelpEngine.h"

class QPushButton;
class QTextBrowser;
class QUrl;

namespace twinsift {

// The name of the help file, one of the program's data files
// (ProgramDataFile).
inline constexpr char kHelpFileName[] = "Twinsift.Hlp";

// The topics of a help file: an HTML document whose topics are the
// <section id="contents"> and <section id="context-N"> elements.
struct HelpTopics {
  QString contents;              // empty when the file has no contents section
  std::map<int, QString> topics; // context number -> topic HTML
};

// Reads the help file at `path` (bytes); nullopt when it can't be read.
std::optional<HelpTopics> LoadHelpTopics(const std::string& path);
// The HTML that says the help file at `path` could not be read.
QString MissingHelpFileText(const std::string& path);
// The HTML that says the help file has no topic for `context`.
QString MissingTopicText(int context);

// A top-level window that shows the contents or one topic of the help file.
// When the file can't be read it says so in its own text.
class THelpWindow : public QWidget {
  Q_OBJECT
 public:
  explicit THelpWindow(QWidget* parent = nullptr);

  void showContents(const std::string& helpFile);
  void showTopic(const std::string& helpFile, int context);

  QTextBrowser* HelpBrowser;
  QPushButton* ContentsButton;

 private:
  void openLink(const QUrl& url);
  void display(const QString& html);

  std::string helpFile_;
};

// The help engine of the desktop program. HELP_CONTENTS and HELP_CONTEXT
// open the help window; HELP_CONTEXTPOPUP shows the topic as a What's This
// pop-up at the point that the last HELP_SETPOPUP_POS gave (else at the
// mouse pointer). Owns its help window, which never keeps the program
// running on its own.
class WindowHelpEngine : public HelpEngine {
 public:
  WindowHelpEngine() = default;
  ~WindowHelpEngine() override;
  WindowHelpEngine(const WindowHelpEngine&) = delete;
  WindowHelpEngine& operator=(const WindowHelpEngine&) = delete;

  void setHelpFile(const std::string& path) override { helpFile_ = path; }
  std::string helpFile() const override { return helpFile_; }
  bool help(unsigned command, std::uint32_t data) override;

  // The help window once a command has opened it; null before.
  THelpWindow* window() const { return window_; }

 private:
  THelpWindow* raiseWindow();

  std::string helpFile_;
  QPointer<THelpWindow> window_;
  std::optional<QPoint> popupPos_;
};

// Context help for `control` (F1, or What's This mode): uses the help
// context in the widget's "helpContext" property, climbing to the parent
// while it is 0, but not beyond the control's window. With a context found,
// sends HELP_SETPOPUP_POS with the top-left corner of that widget's client
// area in screen coordinates, then HELP_CONTEXTPOPUP with the context.
// When the climb ends at the window with 0, nothing is sent.
void ShowContextHelp(QWidget* control, HelpEngine& help);

}  // namespace twinsift
