// Help for the desktop program: the help file's topics, the help window that
// shows them, the help engine that answers the windows' help commands, and
// context help for the controls of a window.
#pragma once

#include <QPoint>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <map>
#include <memory>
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

// A help file larger than this counts as missing: no help file is near it,
// and reading one would hold up the window that asked for help.
inline constexpr qint64 kMaxHelpFileBytes = qint64(8) << 20;

// The topics of a help file: an HTML document whose topics are the
// <section id="contents"> and <section id="context-N"> elements. A topic
// runs to the first "</section>" after its opening tag; a section that is
// never closed is no topic.
struct HelpTopics {
  QString contents;              // empty when the file has no contents section
  std::map<int, QString> topics; // context number -> topic HTML
};

// Reads the help file at `path` (bytes) and parses it in one pass; nullopt
// when it can't be read, is no regular file, or is larger than
// kMaxHelpFileBytes.
std::optional<HelpTopics> LoadHelpTopics(const std::string& path);

// A top-level window that shows the contents or one topic of a help file's
// topics. When the file could not be read (no topics) it says so in its own
// text.
class THelpWindow : public QWidget {
  Q_OBJECT
 public:
  THelpWindow();

  // `topics` null: the help file at `helpFile` could not be read.
  void setTopics(const std::string& helpFile, std::shared_ptr<const HelpTopics> topics);
  void showContents();
  void showTopic(int context);

  QTextBrowser* HelpBrowser;
  QPushButton* ContentsButton;

 protected:
  // The first time it is shown, the window is made to fit, caption bar
  // included, into the available area of its screen (at a large scale its
  // own size is more than the screen has); later the user's size stands.
  void showEvent(QShowEvent* event) override;

 private:
  void openLink(const QUrl& url);
  void display(const QString& html);

  std::string helpFile_;
  std::shared_ptr<const HelpTopics> topics_;
  bool fitted_ = false;
};

// The help engine of the desktop program. HELP_CONTENTS and HELP_CONTEXT
// open the help window; HELP_CONTEXTPOPUP shows the topic as a What's This
// pop-up at the point that the last HELP_SETPOPUP_POS gave (else at the
// mouse pointer). The help file is read once, at the first command that
// needs it, and its topics serve every later command. Owns its help
// window, which never keeps the program running on its own, and which
// stays open and usable when a modal dialog that asked for help ends.
class WindowHelpEngine : public HelpEngine {
 public:
  WindowHelpEngine() = default;
  ~WindowHelpEngine() override;
  WindowHelpEngine(const WindowHelpEngine&) = delete;
  WindowHelpEngine& operator=(const WindowHelpEngine&) = delete;

  void setHelpFile(const std::string& path) override;
  std::string helpFile() const override { return helpFile_; }
  bool help(unsigned command, std::uint32_t data) override;

 private:
  THelpWindow* raiseWindow();
  // The help file's topics, read at the first call; null when it could not
  // be read.
  const std::shared_ptr<const HelpTopics>& topics();

  std::string helpFile_;
  bool loaded_ = false;
  std::shared_ptr<const HelpTopics> topics_;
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
