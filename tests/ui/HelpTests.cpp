// Help: the commands context help sends for each control, the help file's
// topics, and the help window, also when the help file is missing.
#include <QtTest>

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QTextBrowser>
#include <QTextDocumentFragment>
#include <QWhatsThis>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

#include "HelpWindow.h"
#include "ProgramFiles.h"
#include "RecordingHelpEngine.h"
#include "TempTree.h"

using namespace twinsift;
using twinsift::test::RecordingHelpEngine;
using Calls = std::vector<std::pair<unsigned, std::uint32_t>>;

namespace {

// The help file of the source tree.
std::string SourceHelpFile() {
  return QFileInfo(QStringLiteral(__FILE__)).dir().absoluteFilePath(QStringLiteral("../../help/Twinsift.Hlp")).toStdString();
}

// The help window a help engine opened; null when none is open.
THelpWindow* ShownHelpWindow() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* help = qobject_cast<THelpWindow*>(w)) return help;
  return nullptr;
}

QWidget* VisiblePopup() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible() && QByteArray(w->metaObject()->className()) == "QWhatsThat") return w;
  return nullptr;
}

bool AnyMessageBox() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (qobject_cast<QMessageBox*>(w)) return true;
  return false;
}

Calls Popup(QWidget* at, std::uint32_t context) {
  const QPoint p = at->mapToGlobal(QPoint(0, 0));
  return {{HELP_SETPOPUP_POS, PopupPosition(p.x(), p.y())}, {HELP_CONTEXTPOPUP, context}};
}

}  // namespace

class HelpTests : public QObject {
  Q_OBJECT

 private slots:
  void popupPositionPacking_data() {
    QTest::addColumn<int>("x");
    QTest::addColumn<int>("y");
    QTest::newRow("origin") << 0 << 0;
    QTest::newRow("plain") << 300 << 200;
    QTest::newRow("left monitor") << -1280 << 15;
    QTest::newRow("above") << 40 << -2;
    QTest::newRow("large") << 32767 << 32767;
  }
  void popupPositionPacking() {
    QFETCH(int, x);
    QFETCH(int, y);
    const std::uint32_t d = PopupPosition(x, y);
    QCOMPARE(PopupPositionX(d), x);
    QCOMPARE(PopupPositionY(d), y);
    QCOMPARE(d & 0xffffu, static_cast<std::uint32_t>(static_cast<std::uint16_t>(x)));
  }

  // What F1 on each control of a small window sends: its own context, else
  // its nearest parent's, never beyond the window; the window's 0 sends
  // nothing, and a dialog's controls don't reach their owner's contexts.
  void contextHelpCommands() {
    QWidget window;
    window.setProperty("helpContext", 0);
    window.setGeometry(120, 90, 417, 416);
    auto* start = new QPushButton("Start", &window);
    start->setGeometry(8, 264, 89, 25);
    start->setProperty("helpContext", 8);
    auto* list = new QListWidget(&window);
    list->setGeometry(8, 320, 401, 89);
    list->setProperty("helpContext", 12);
    auto* panel = new QWidget(&window);
    panel->setGeometry(216, 32, 193, 193);
    panel->setProperty("helpContext", 7);
    auto* inner = new QLabel("inner", panel);  // no context of its own
    inner->setGeometry(10, 10, 50, 20);
    auto* deeper = new QWidget(inner);
    deeper->setProperty("helpContext", 0);
    auto* plain = new QLabel("Available Directories", &window);
    plain->setGeometry(8, 8, 401, 17);
    QDialog dialog(&window);
    dialog.setGeometry(200, 200, 100, 100);
    auto* inDialog = new QPushButton("OK", &dialog);
    window.show();
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    struct Case {
      const char* what;
      QWidget* control;
      Calls expected;
    };
    const Case cases[] = {
        {"button", start, Popup(start, 8)},
        {"list box: its client area", list, Popup(list->viewport(), 12)},
        {"list's viewport climbs to the list", list->viewport(), Popup(list->viewport(), 12)},
        {"child climbs to parent", inner, Popup(panel, 7)},
        {"grandchild climbs two levels", deeper, Popup(panel, 7)},
        {"context 0 up to the window", plain, {}},
        {"the window itself", &window, {}},
        {"dialog control stops at its dialog", inDialog, {}},
    };
    for (const Case& c : cases) {
      RecordingHelpEngine help;
      ShowContextHelp(c.control, help);
      QVERIFY2(help.calls == c.expected, c.what);
    }
    // Screen coordinates: the button's corner is the window's plus its place.
    RecordingHelpEngine help;
    ShowContextHelp(start, help);
    const QPoint corner = window.mapToGlobal(QPoint(8, 264));
    QCOMPARE(PopupPositionX(help.calls[0].second), corner.x());
    QCOMPARE(PopupPositionY(help.calls[0].second), corner.y());
  }

  // The shipped help file has the contents and a real topic for context 1
  // and each of 3 to 13, and every link in it leads to a topic.
  void helpFileHasEveryTopic() {
    const auto topics = LoadHelpTopics(SourceHelpFile());
    QVERIFY(topics);
    QVERIFY(topics->contents.contains("Twinsift"));
    for (int c : {1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}) {
      QVERIFY2(topics->topics.count(c), qPrintable(QString::number(c)));
      const QString text = QTextDocumentFragment::fromHtml(topics->topics.at(c)).toPlainText();
      QVERIFY2(text.size() > 40, qPrintable(QString::number(c)));
    }
    QCOMPARE(topics->topics.count(2), std::size_t(0));
    // The name check finds files that may hold different data; the topic
    // says so, and what "Delete All Duplicates" then does.
    const QString preferences = QTextDocumentFragment::fromHtml(topics->topics.at(1)).toPlainText().simplified();
    QVERIFY2(preferences.contains("files with the same name may differ in content"), qPrintable(preferences));
    QVERIFY(preferences.contains("With Delete All Duplicates, all but one file of each name group are removed even "
                                 "where their contents differ"));
    // The review's topic tells what name groups are and how the rules treat
    // them.
    const QString review = QTextDocumentFragment::fromHtml(topics->topics.at(13)).toPlainText().simplified();
    QVERIFY(review.contains("same name, contents differ (in red)"));
    QVERIFY(review.contains("No rule ever highlights a file unless a copy of its content"));
    QFile file(QString::fromStdString(SourceHelpFile()));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString all = QString::fromUtf8(file.readAll()).section(QStringLiteral("<body>"), 1);
    static const QRegularExpression link("href=\"#([^\"]+)\"");
    int links = 0;
    for (auto it = link.globalMatch(all); it.hasNext(); ++links) {
      const QString target = it.next().captured(1);
      if (target == "contents") continue;
      QVERIFY2(target.startsWith("context-") && topics->topics.count(target.mid(8).toInt()), qPrintable(target));
    }
    QVERIFY(links > 10);
  }

  // The program's data files are found beside the program file (the build
  // folder) or in share/twinsift of its installation, never in the current
  // directory; the help file of a missing one is named beside the program.
  void dataFilesFound_data() {
    QTest::addColumn<QStringList>("present");  // files made under the tree
    QTest::addColumn<QString>("found");        // relative to the tree
    QTest::newRow("beside the program") << QStringList{"usr/bin/Twinsift.Hlp"} << QString("usr/bin/Twinsift.Hlp");
    QTest::newRow("installed") << QStringList{"usr/share/twinsift/Twinsift.Hlp"}
                               << QString("usr/share/twinsift/Twinsift.Hlp");
    QTest::newRow("beside wins") << QStringList{"usr/bin/Twinsift.Hlp", "usr/share/twinsift/Twinsift.Hlp"}
                                 << QString("usr/bin/Twinsift.Hlp");
    QTest::newRow("missing") << QStringList{} << QString("usr/bin/Twinsift.Hlp");
    QTest::newRow("only in the current directory") << QStringList{"work/Twinsift.Hlp"} << QString("usr/bin/Twinsift.Hlp");
    QTest::newRow("other share folder") << QStringList{"usr/share/Twinsift.Hlp", "share/twinsift/Twinsift.Hlp"}
                                        << QString("usr/bin/Twinsift.Hlp");
  }
  void dataFilesFound() {
    QFETCH(QStringList, present);
    QFETCH(QString, found);
    twinsift::test::TempTree tree;
    tree.mkdir("usr/bin");
    tree.mkdir("work");
    for (const QString& file : present) tree.write(file.toStdString(), "<html></html>");
    const QString old = QDir::currentPath();
    QVERIFY(QDir::setCurrent(QString::fromStdString(tree.path("work"))));
    const std::string expected = tree.path(found.toStdString());
    QCOMPARE(ProgramDataFile(kHelpFileName, tree.path("usr/bin")), expected);
    QCOMPARE(ProgramDataFile(kHelpFileName, tree.path("usr/bin/")), expected);
    QVERIFY(QDir::setCurrent(old));
  }

  // The running program's own folder is the default.
  void dataFilesOfRunningProgram() {
    const std::string dir = QFile::encodeName(QCoreApplication::applicationDirPath()).toStdString();
    QCOMPARE(ProgramFileDirectory(), dir);
    QCOMPARE(ProgramDataFile("no-such-data-file"), dir + "/no-such-data-file");
  }

  // The help window on the contents, on one topic, and through its links.
  void helpWindowShowsTopics() {
    WindowHelpEngine engine;
    engine.setHelpFile(SourceHelpFile());
    QVERIFY(engine.help(HELP_CONTENTS, 0));
    THelpWindow* w = ShownHelpWindow();
    QVERIFY(w && w->isVisible());
    QVERIFY(w->HelpBrowser->toPlainText().contains("Finding duplicates"));
    QVERIFY(engine.help(HELP_CONTEXT, 1));
    QCOMPARE(ShownHelpWindow(), w);  // one window, reused
    QVERIFY(w->HelpBrowser->toPlainText().contains("Identical Filenames"));
    emit w->HelpBrowser->anchorClicked(QUrl("#context-5"));
    QVERIFY(w->HelpBrowser->toPlainText().startsWith("Add Directory"));
    QTest::mouseClick(w->ContentsButton, Qt::LeftButton);
    QVERIFY(w->HelpBrowser->toPlainText().contains("Finding duplicates"));
    QVERIFY(engine.help(HELP_CONTEXT, 99));
    QVERIFY(w->HelpBrowser->toPlainText().contains("no topic for help context 99"));
    QVERIFY(!engine.help(2, 0));  // not a command this engine knows
    QVERIFY(!w->testAttribute(Qt::WA_QuitOnClose));
  }

  // A missing help file: the window says so itself, for every command, and
  // no message box appears.
  void missingHelpFileSaysSoInWindow() {
    twinsift::test::TempTree tree;
    const std::string missing = tree.path("bin/Twinsift.Hlp");
    WindowHelpEngine engine;
    engine.setHelpFile(missing);
    for (unsigned command : {HELP_CONTENTS, HELP_CONTEXT}) {
      QVERIFY(engine.help(command, command == HELP_CONTEXT ? 1 : 0));
      const QString text = ShownHelpWindow()->HelpBrowser->toPlainText();
      QVERIFY2(text.contains("could not be read"), qPrintable(text));
      QVERIFY(text.contains(QString::fromStdString(missing)));
    }
    QVERIFY(engine.help(HELP_SETPOPUP_POS, PopupPosition(300, 200)));
    QVERIFY(engine.help(HELP_CONTEXTPOPUP, 4));
    QVERIFY(VisiblePopup());
    QWhatsThis::hideText();
    QVERIFY(!AnyMessageBox());
  }

  // A pop-up opens where HELP_SETPOPUP_POS said (a point where the topic
  // fits on the screen: one that would not is moved onto it).
  void popupAtGivenPoint() {
    WindowHelpEngine engine;
    engine.setHelpFile(SourceHelpFile());
    QVERIFY(engine.help(HELP_SETPOPUP_POS, PopupPosition(100, 120)));
    QVERIFY(engine.help(HELP_CONTEXTPOPUP, 8));
    QWidget* popup = VisiblePopup();
    QVERIFY(popup);
    QCOMPARE(popup->pos(), QPoint(100, 120));  // its top-left corner at the point
    QWhatsThis::hideText();
  }

  // Help asked for from a modal dialog opens in a window the dialog does not
  // block, and stays open when the dialog ends, as help opened from the
  // main window does.
  void helpFromModalDialogStaysUsable() {
    WindowHelpEngine engine;
    engine.setHelpFile(SourceHelpFile());
    QPointer<THelpWindow> during;
    QString afterClick;
    {
      QDialog dialog;
      QTimer::singleShot(0, &dialog, [&] {
        engine.help(HELP_CONTEXT, 1);
        during = ShownHelpWindow();
        QVERIFY(QTest::qWaitForWindowExposed(during));
        // Through the window system, where a blocked window gets no input.
        QPushButton* button = during->ContentsButton;
        const QPoint at = button->mapTo(during, button->rect().center());
        QTest::mouseClick(during->windowHandle(), Qt::LeftButton, {}, at);
        afterClick = during->HelpBrowser->toPlainText();
        dialog.reject();
      });
      dialog.exec();
      QVERIFY(during);
      QVERIFY(during->isWindow());
    }
    QVERIFY2(afterClick.contains("Finding duplicates"), qPrintable(afterClick));
    QVERIFY(during);  // outlived its dialog
    QVERIFY(during->isVisible());
    QCOMPARE(ShownHelpWindow(), during.data());
    QVERIFY(engine.help(HELP_CONTENTS, 0));
    QCOMPARE(ShownHelpWindow(), during.data());
  }

  // The help file is read once: later commands use the topics read then,
  // even after the file is gone.
  void helpFileReadOnce() {
    twinsift::test::TempTree tree;
    const std::string file = tree.write("Twinsift.Hlp", "<section id=\"contents\">Contents here</section>\n"
                                                        "<section id=\"context-4\">Topic four</section>\n");
    WindowHelpEngine engine;
    engine.setHelpFile(file);
    QVERIFY(engine.help(HELP_CONTENTS, 0));
    QCOMPARE(ShownHelpWindow()->HelpBrowser->toPlainText(), QString("Contents here"));
    QVERIFY(::unlink(file.c_str()) == 0);
    QVERIFY(engine.help(HELP_CONTEXT, 4));
    QCOMPARE(ShownHelpWindow()->HelpBrowser->toPlainText(), QString("Topic four"));
    QVERIFY(engine.help(HELP_SETPOPUP_POS, PopupPosition(10, 10)));
    QVERIFY(engine.help(HELP_CONTEXTPOPUP, 4));
    QWhatsThis::hideText();
    QVERIFY(!AnyMessageBox());
  }

  // Damaged and hostile help files: each is read in bounded time (a guard
  // ends a run that waits or grinds instead of failing by itself; the work
  // takes milliseconds), and gives the topics or counts as missing.
  void hostileHelpFiles_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("readable");
    QTest::addColumn<QString>("topic4");  // the plain text of context 4
    QTest::newRow("unclosed sections repeated") << 0 << true << QString();
    QTest::newRow("unclosed sections, then closed ones") << 1 << true << QString();
    QTest::newRow("over 8 MiB") << 2 << false << QString();
    QTest::newRow("exactly 8 MiB") << 3 << true << QString("Four");
    QTest::newRow("FIFO") << 4 << false << QString();
    QTest::newRow("directory") << 5 << false << QString();
    QTest::newRow("tag without its end") << 6 << true << QString("Four");
  }
  void hostileHelpFiles() {
    QFETCH(int, kind);
    QFETCH(bool, readable);
    QFETCH(QString, topic4);
    twinsift::test::TempTree tree;
    const std::string file = tree.path("Twinsift.Hlp");
    const std::string four = "<section id=\"context-4\">Four</section>\n";
    const auto repeated = [](const std::string& piece, std::size_t bytes) {
      std::string out;
      out.reserve(bytes + piece.size());
      while (out.size() + piece.size() <= bytes) out += piece;
      return out;
    };
    // About 150,000 openings with no end: many minutes when each opening
    // searches the rest of the file for its end.
    const std::string unclosed = repeated("<section id=\"context-1\">x", 4u << 20);
    switch (kind) {
      case 0: tree.write("Twinsift.Hlp", unclosed); break;
      case 1: tree.write("Twinsift.Hlp", unclosed + four); break;
      case 2:
      case 3: {
        std::string text = four;
        text.resize(static_cast<std::size_t>(kMaxHelpFileBytes) + (kind == 2 ? 1 : 0), ' ');
        tree.write("Twinsift.Hlp", text);
        break;
      }
      case 4: QVERIFY(::mkfifo(file.c_str(), 0600) == 0); break;
      case 5: tree.mkdir("Twinsift.Hlp"); break;
      case 6: tree.write("Twinsift.Hlp", repeated("<section id=\"context-12", 4u << 20) + four); break;
    }
    auto loading = std::async(std::launch::async, [&] { return LoadHelpTopics(file); });
    if (loading.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      const int writer = ::open(file.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) ::close(writer);
      loading.wait();
      QFAIL("reading the help file did not end in bounded time");
    }
    const std::optional<HelpTopics> topics = loading.get();
    QCOMPARE(topics.has_value(), readable);
    if (!topics) return;
    const auto it = topics->topics.find(4);
    QCOMPARE(it == topics->topics.end() ? QString() : QTextDocumentFragment::fromHtml(it->second).toPlainText(),
             topic4);
    // An unclosed section is no topic.
    QCOMPARE(topics->topics.count(1), std::size_t(kind == 1 ? 1 : 0));
  }
};

QTEST_MAIN(HelpTests)
#include "HelpTests.moc"
