#include "HelpWindow.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QCursor>
#include <QFile>
#include <QHBoxLayout>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>
#include <QWhatsThis>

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

std::optional<HelpTopics> LoadHelpTopics(const std::string& path) {
  QFile file(QFile::decodeName(QByteArray::fromStdString(path)));
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  const QString text = QString::fromUtf8(file.readAll());
  if (file.error() != QFileDevice::NoError) return std::nullopt;

  HelpTopics topics;
  static const QRegularExpression kSection(
      QStringLiteral("<section\\s+id=\"(contents|context-(\\d+))\"\\s*>(.*?)</section>"),
      QRegularExpression::DotMatchesEverythingOption | QRegularExpression::CaseInsensitiveOption);
  for (auto it = kSection.globalMatch(text); it.hasNext();) {
    const QRegularExpressionMatch m = it.next();
    if (m.captured(2).isEmpty()) {
      topics.contents = m.captured(3);
    } else {
      bool ok = false;
      const int context = m.captured(2).toInt(&ok);
      if (ok) topics.topics[context] = m.captured(3);
    }
  }
  return topics;
}

QString MissingHelpFileText(const std::string& path) {
  return QStringLiteral("<h3>Help is not available</h3><p>The help file could not be read:</p><p>%1</p>"
                        "<p>It belongs in the same folder as the Twinsift program file, or in "
                        "share/twinsift of the folder above it (/usr/share/twinsift for /usr/bin/twinsift).</p>")
      .arg(DisplayPath(path));
}

QString MissingTopicText(int context) {
  return QStringLiteral("<h3>No help topic</h3><p>The help file has no topic for help context %1.</p>")
      .arg(context);
}

THelpWindow::THelpWindow(QWidget* parent) : QWidget(parent, Qt::Window) {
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

  connect(ContentsButton, &QPushButton::clicked, this, [this] { showContents(helpFile_); });
  connect(HelpBrowser, &QTextBrowser::anchorClicked, this, &THelpWindow::openLink);
}

void THelpWindow::display(const QString& html) {
  HelpBrowser->setHtml(html);
  HelpBrowser->moveCursor(QTextCursor::Start);
}

void THelpWindow::showContents(const std::string& helpFile) {
  helpFile_ = helpFile;
  const auto topics = LoadHelpTopics(helpFile);
  if (!topics) return display(MissingHelpFileText(helpFile));
  display(topics->contents.isEmpty() ? QStringLiteral("<h3>Twinsift Help</h3><p>The help file has no contents page.</p>")
                                     : topics->contents);
}

void THelpWindow::showTopic(const std::string& helpFile, int context) {
  helpFile_ = helpFile;
  const auto topics = LoadHelpTopics(helpFile);
  if (!topics) return display(MissingHelpFileText(helpFile));
  const auto it = topics->topics.find(context);
  display(it == topics->topics.end() ? MissingTopicText(context) : it->second);
}

void THelpWindow::openLink(const QUrl& url) {
  const QString target = url.fragment();
  if (target == QLatin1String("contents")) return showContents(helpFile_);
  if (target.startsWith(QLatin1String("context-"))) {
    bool ok = false;
    const int context = target.mid(8).toInt(&ok);
    if (ok) showTopic(helpFile_, context);
  }
}

WindowHelpEngine::~WindowHelpEngine() { delete window_.data(); }

THelpWindow* WindowHelpEngine::raiseWindow() {
  // A modal dialog blocks input to every window but its own children, so
  // while one is open the help window becomes its child to stay usable.
  QWidget* modal = QApplication::activeModalWidget();
  if (!window_) {
    window_ = new THelpWindow(modal);
  } else if (window_->parentWidget() != modal && (modal || window_->parentWidget())) {
    window_->setParent(modal, window_->windowFlags() | Qt::Window);
  }
  window_->show();
  window_->raise();
  window_->activateWindow();
  return window_;
}

bool WindowHelpEngine::help(unsigned command, std::uint32_t data) {
  switch (command) {
    case HELP_CONTENTS:
      raiseWindow()->showContents(helpFile_);
      return true;
    case HELP_CONTEXT:
      raiseWindow()->showTopic(helpFile_, static_cast<int>(data));
      return true;
    case HELP_SETPOPUP_POS:
      popupPos_ = QPoint(PopupPositionX(data), PopupPositionY(data));
      return true;
    case HELP_CONTEXTPOPUP: {
      const QPoint at = popupPos_.value_or(QCursor::pos());
      popupPos_.reset();
      const auto topics = LoadHelpTopics(helpFile_);
      QString text;
      if (!topics) {
        text = MissingHelpFileText(helpFile_);
      } else {
        const int context = static_cast<int>(data);
        const auto it = topics->topics.find(context);
        text = it == topics->topics.end() ? MissingTopicText(context) : PopupText(it->second);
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
