#include "HelpWindow.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QCursor>
#include <QFile>
#include <QHBoxLayout>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QShowEvent>
#include <QStyle>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>
#include <QWhatsThis>
#include <QWindow>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace twinsift {

namespace {

QString DisplayPath(const std::string& path) {
  return QFile::decodeName(QByteArray::fromStdString(path)).toHtmlEscaped();
}

// A pop-up can't follow links, so they show as plain text there.
QString PopupText(QString topic) {
  static const QRegularExpression kLink(QStringLiteral("</?a\\b[^>]*>"),
                                        QRegularExpression::CaseInsensitiveOption);
  return topic.remove(kLink);
}

// Qt centres a What's This pop-up under its point; help pop-ups open with
// their top-left corner at the point instead, kept on the point's screen.
void PlacePopup(const QPoint& at) {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (!w->isVisible() || qstrcmp(w->metaObject()->className(), "QWhatsThat") != 0) continue;
    QPoint place = at;
    if (QScreen* screen = QGuiApplication::screenAt(at)) {
      const QRect area = screen->availableGeometry();
      place.setX(qMax(area.left(), qMin(place.x(), area.right() + 1 - w->width())));
      place.setY(qMax(area.top(), qMin(place.y(), area.bottom() + 1 - w->height())));
    }
    w->move(place);
  }
}

}  // namespace

namespace {

// The HTML that says the help file at `path` could not be read.
QString MissingHelpFileText(const std::string& path) {
  return QStringLiteral("<h3>Help is not available</h3><p>The help file could not be read:</p><p>%1</p>"
                        "<p>It belongs in the same folder as the Twinsift program file, or in "
                        "share/twinsift of the folder above it (/usr/share/twinsift for /usr/bin/twinsift).</p>")
      .arg(DisplayPath(path));
}

// The HTML that says the help file has no topic for `context`.
QString MissingTopicText(int context) {
  return QStringLiteral("<h3>No help topic</h3><p>The help file has no topic for help context %1.</p>")
      .arg(context);
}

// The whole of a regular file of at most `limit` bytes; nullopt for anything
// else. Opening does not wait (a FIFO would wait for a writer).
std::optional<QByteArray> ReadSmallFile(const std::string& path, qint64 limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > limit) {
    ::close(fd);
    return std::nullopt;
  }
  QByteArray bytes;
  bytes.reserve(static_cast<qsizetype>(st.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || bytes.size() + n > limit) {
      ::close(fd);
      return std::nullopt;
    }
    bytes.append(buffer, static_cast<qsizetype>(n));
  }
  ::close(fd);
  return bytes;
}

// Whether `text` at `at` starts with `word`, letter case aside; moves `at`
// past it when it does.
bool Take(const QString& text, qsizetype& at, QLatin1String word) {
  if (text.size() - at < word.size() ||
      QStringView(text).sliced(at, word.size()).compare(word, Qt::CaseInsensitive) != 0)
    return false;
  at += word.size();
  return true;
}

qsizetype SkipSpaces(const QString& text, qsizetype at) {
  while (at < text.size() && text[at].isSpace()) ++at;
  return at;
}

// Reads the opening tag at `at` ("<section id="contents">" or
// "<section id="context-N">", blanks allowed around the attribute): the
// context (0 for the contents) and where the tag ends; nullopt when the tag
// is not one of these.
std::optional<std::pair<int, qsizetype>> OpeningTag(const QString& text, qsizetype at) {
  if (!Take(text, at, QLatin1String("<section"))) return std::nullopt;
  const qsizetype afterName = at;
  at = SkipSpaces(text, at);
  if (at == afterName || !Take(text, at, QLatin1String("id=\""))) return std::nullopt;
  int context = 0;
  if (!Take(text, at, QLatin1String("contents"))) {
    if (!Take(text, at, QLatin1String("context-"))) return std::nullopt;
    const qsizetype digits = at;
    while (at < text.size() && text[at] >= QLatin1Char('0') && text[at] <= QLatin1Char('9')) ++at;
    bool ok = false;
    context = QStringView(text).sliced(digits, at - digits).toInt(&ok);
    if (!ok || context <= 0) return std::nullopt;
  }
  if (!Take(text, at, QLatin1String("\""))) return std::nullopt;
  at = SkipSpaces(text, at);
  if (!Take(text, at, QLatin1String(">"))) return std::nullopt;
  return std::make_pair(context, at);
}

// The topics of the help file's text, in one pass: every search starts
// where the last one ended, so no part of the text is looked at more than a
// bounded number of times, whatever the text holds.
HelpTopics ParseHelpTopics(const QString& text) {
  const QLatin1String open("<section"), close("</section>");
  HelpTopics topics;
  qsizetype from = 0;
  for (;;) {
    const qsizetype start = text.indexOf(open, from, Qt::CaseInsensitive);
    if (start < 0) break;
    const auto tag = OpeningTag(text, start);
    if (!tag) {
      from = start + open.size();
      continue;
    }
    const qsizetype body = tag->second;
    const qsizetype end = text.indexOf(close, body, Qt::CaseInsensitive);
    // No closing tag after this opening: no later section is closed either.
    if (end < 0) break;
    const QString html = text.sliced(body, end - body);
    if (tag->first == 0) {
      topics.contents = html;
    } else {
      topics.topics[tag->first] = html;
    }
    from = end + close.size();
  }
  return topics;
}

}  // namespace

std::optional<HelpTopics> LoadHelpTopics(const std::string& path) {
  const std::optional<QByteArray> bytes = ReadSmallFile(path, kMaxHelpFileBytes);
  if (!bytes) return std::nullopt;
  return ParseHelpTopics(QString::fromUtf8(*bytes));
}

THelpWindow::THelpWindow() : QWidget(nullptr, Qt::Window) {
  setObjectName(QStringLiteral("HelpWindow"));
  setWindowTitle(QStringLiteral("Twinsift Help"));
  // Help is a side window: closing the main window ends the program even
  // while help is open.
  setAttribute(Qt::WA_QuitOnClose, false);
  resize(500, 540);

  ContentsButton = new QPushButton(QStringLiteral("&Contents"), this);
  ContentsButton->setObjectName(QStringLiteral("ContentsButton"));
  HelpBrowser = new QTextBrowser(this);
  HelpBrowser->setObjectName(QStringLiteral("HelpBrowser"));
  HelpBrowser->setOpenLinks(false);

  auto* top = new QHBoxLayout;
  top->addWidget(ContentsButton);
  top->addStretch(1);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addWidget(HelpBrowser, 1);

  connect(ContentsButton, &QPushButton::clicked, this, [this] { showContents(); });
  connect(HelpBrowser, &QTextBrowser::anchorClicked, this, &THelpWindow::openLink);
}

void THelpWindow::showEvent(QShowEvent* event) {
  QScreen* screen = this->screen() != nullptr ? this->screen() : QGuiApplication::primaryScreen();
  if (!fitted_ && screen != nullptr) {
    fitted_ = true;
    const QRect area = screen->availableGeometry();
    // Before the window is first mapped its frame is unknown; a caption
    // bar's height is kept free for it then.
    QSize frame = frameGeometry().size() - size();
    if (frame.isEmpty()) frame = QSize(0, style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, this));
    const QSize room = area.size() - frame;
    resize(size().boundedTo(room));
    QRect place(pos(), frameGeometry().size().expandedTo(size() + frame));
    if (!area.contains(place)) {
      place.moveLeft(qBound(area.left(), place.left(), area.right() + 1 - place.width()));
      place.moveTop(qBound(area.top(), place.top(), area.bottom() + 1 - place.height()));
      move(place.topLeft());
    }
  }
  QWidget::showEvent(event);
}

void THelpWindow::setTopics(const std::string& helpFile, std::shared_ptr<const HelpTopics> topics) {
  helpFile_ = helpFile;
  topics_ = std::move(topics);
}

void THelpWindow::display(const QString& html) {
  HelpBrowser->setHtml(html);
  HelpBrowser->moveCursor(QTextCursor::Start);
}

void THelpWindow::showContents() {
  if (!topics_) return display(MissingHelpFileText(helpFile_));
  display(topics_->contents.isEmpty()
              ? QStringLiteral("<h3>Twinsift Help</h3><p>The help file has no contents page.</p>")
              : topics_->contents);
}

void THelpWindow::showTopic(int context) {
  if (!topics_) return display(MissingHelpFileText(helpFile_));
  const auto it = topics_->topics.find(context);
  display(it == topics_->topics.end() ? MissingTopicText(context) : it->second);
}

void THelpWindow::openLink(const QUrl& url) {
  const QString target = url.fragment();
  if (target == QLatin1String("contents")) return showContents();
  if (target.startsWith(QLatin1String("context-"))) {
    bool ok = false;
    const int context = target.mid(8).toInt(&ok);
    if (ok) showTopic(context);
  }
}

WindowHelpEngine::~WindowHelpEngine() { delete window_.data(); }

void WindowHelpEngine::setHelpFile(const std::string& path) {
  if (path == helpFile_) return;
  helpFile_ = path;
  loaded_ = false;
  topics_.reset();
}

const std::shared_ptr<const HelpTopics>& WindowHelpEngine::topics() {
  if (!loaded_) {
    loaded_ = true;
    if (auto read = LoadHelpTopics(helpFile_)) topics_ = std::make_shared<const HelpTopics>(std::move(*read));
  }
  return topics_;
}

THelpWindow* WindowHelpEngine::raiseWindow() {
  if (!window_) window_ = new THelpWindow;
  window_->setTopics(helpFile_, topics());
  window_->show();
  // A modal dialog blocks input to every window but its own and those it
  // is the transient parent of; so while one is open, help is made its
  // transient. Unlike a child, a transient outlives the dialog: when the
  // dialog goes, help stays open.
  if (QWindow* handle = window_->windowHandle()) {
    QWidget* modal = QApplication::activeModalWidget();
    handle->setTransientParent(modal != nullptr ? modal->windowHandle() : nullptr);
  }
  window_->raise();
  window_->activateWindow();
  return window_;
}

bool WindowHelpEngine::help(unsigned command, std::uint32_t data) {
  switch (command) {
    case HELP_CONTENTS:
      raiseWindow()->showContents();
      return true;
    case HELP_CONTEXT:
      raiseWindow()->showTopic(static_cast<int>(data));
      return true;
    case HELP_SETPOPUP_POS:
      popupPos_ = QPoint(PopupPositionX(data), PopupPositionY(data));
      return true;
    case HELP_CONTEXTPOPUP: {
      const QPoint at = popupPos_.value_or(QCursor::pos());
      popupPos_.reset();
      const auto& read = topics();
      QString text;
      if (!read) {
        text = MissingHelpFileText(helpFile_);
      } else {
        const int context = static_cast<int>(data);
        const auto it = read->topics.find(context);
        text = it == read->topics.end() ? MissingTopicText(context) : PopupText(it->second);
      }
      QWhatsThis::showText(at, text);
      PlacePopup(at);
      return true;
    }
    default:
      return false;
  }
}

void ShowContextHelp(QWidget* control, HelpEngine& help) {
  for (QWidget* w = control; w; w = w->isWindow() ? nullptr : w->parentWidget()) {
    const int context = w->property("helpContext").toInt();
    if (context == 0) continue;
    // The client area of a framed list is its viewport.
    QWidget* client = w;
    if (auto* area = qobject_cast<QAbstractScrollArea*>(w)) client = area->viewport();
    const QPoint at = client->mapToGlobal(QPoint(0, 0));
    help.help(HELP_SETPOPUP_POS, PopupPosition(at.x(), at.y()));
    help.help(HELP_CONTEXTPOPUP, static_cast<std::uint32_t>(context));
    return;
  }
}

}  // namespace twinsift
