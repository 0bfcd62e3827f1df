// The main window, the search directory list, the status window and the
// application object, driven through their real widgets.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSignalSpy>
#include <QThread>
#include <QTimer>
#include <QElapsedTimer>
#include <QWhatsThis>
#include <QtTest>
#include <algorithm>
#include <cstring>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

#include "Application.h"
#include "DeleteForm.h"
#include "Disposal.h"
#include "FocusFrame.h"
#include "HelpEngine.h"
#include "MainForm.h"
#include "QtMessageBoxes.h"
#include "Recorders.h"
#include "RecordingHelpEngine.h"
#include "SearchDirectoryList.h"
#include "SearchRun.h"
#include "SettingsStore.h"
#include "StatusForm.h"
#include "TempTree.h"
#include "Volumes.h"
#include "WindowParts.h"

using namespace twinsift;
using twinsift::test::RecordingHelpEngine;
using twinsift::test::RecordingMessages;
using twinsift::test::TempTree;

namespace {

// The real volumes and current directory, except that entering a directory
// named in `failing` fails with EIO, as a drive without a medium does.
class FakeVolumes : public SystemVolumes {
 public:
  std::vector<Volume> volumes;
  std::set<std::string> failing;
  std::vector<Volume> mounted() override { return volumes; }
  int enterDirectory(const std::string& path) override {
    if (failing.count(path) != 0) return EIO;
    return SystemVolumes::enterDirectory(path);
  }
};

// Notes which thread reads file contents (only a search does).
class ThreadNotingFileSystem : public PosixFileSystem {
 public:
  std::atomic<int> readsOnUiThread{0}, readsElsewhere{0};
  int openForReading(const StoredDirectory& dir, std::string_view name, const FileIdentity& recorded) override {
    ++(QThread::currentThread() == QCoreApplication::instance()->thread() ? readsOnUiThread : readsElsewhere);
    return PosixFileSystem::openForReading(dir, name, recorded);
  }
};

// Makes up the listing of the directory `held`: `count` files whose names
// mix letter cases and non-ASCII letters. The listing waits until released
// (or ten seconds, so that a failing test ends), and notes whether it ran on
// the window's thread.
class HeldFileSystem : public PosixFileSystem {
 public:
  std::string held;
  int count = 0;
  std::atomic<bool> listedOnUiThread{false};

  ListResult listDirectory(const StoredDirectory& stored, const std::function<bool(const FileIdentity&)>& admit,
                           const std::function<void(const DirEntry&)>& onEntry) override {
    const std::string path = stored.Path();
    const std::string dir = path.size() > 1 ? path.substr(0, path.size() - 1) : path;
    if (dir != held) return PosixFileSystem::listDirectory(stored, admit, onEntry);
    if (QThread::currentThread() == QCoreApplication::instance()->thread()) listedOnUiThread = true;
    {
      std::unique_lock lock(mutex_);
      released_.wait_for(lock, std::chrono::seconds(10), [this] { return isReleased_; });
    }
    DirEntry e;
    e.kind = EntryKind::RegularFile;
    static const char* const kStems[] = {"file", "File", "FILE", "\xc3\xa9t\xc3\xa9", "\xc3\x89T\xc3\x89", "zz"};
    for (int i = 0; i < count; ++i) {
      const std::string name = std::string(kStems[i % 6]) + std::to_string((i * 7919) % count) + ".txt";
      e.name = name;
      onEntry(e);
    }
    return ListResult::Listed;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      isReleased_ = true;
    }
    released_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool isReleased_ = false;
};

// Holds the search's first opening of a file to read (the detail line then
// names that file) until released, or for ten seconds so that a failing
// test ends; `holding` is true meanwhile. With `comparingShown`, the
// comparing waits before its first file until that is set (as long as the
// hold may last).
class HeldReadFileSystem : public PosixFileSystem {
 public:
  std::atomic<bool> holding{false};
  std::atomic<bool>* comparingShown = nullptr;
  bool concurrentReads() const override {
    // Asked as the scan starts, and again once the comparing stage has been
    // sent, before its first file.
    if (asked_++ > 0) {
      for (int i = 0; comparingShown != nullptr && !*comparingShown && i < 1000; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    return PosixFileSystem::concurrentReads();
  }
  int openForReading(const StoredDirectory& dir, std::string_view name, const FileIdentity& recorded) override {
    hold();
    return PosixFileSystem::openForReading(dir, name, recorded);
  }
  void openBatch(BatchOpen* opens, std::size_t count) override {
    hold();
    PosixFileSystem::openBatch(opens, count);
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    wake_.notify_all();
  }

 private:
  void hold() {
    std::unique_lock lock(mutex_);
    if (held_) return;
    held_ = true;
    holding = true;
    wake_.wait_for(lock, std::chrono::seconds(10), [this] { return released_; });
    holding = false;
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  bool held_ = false, released_ = false;
  mutable std::atomic<int> asked_{0};
};

class RecordingErrorBox : public ErrorBox {
 public:
  std::vector<std::string> shown;
  void showError(const std::string& text) override { shown.push_back(text); }
};

std::vector<std::string> ToStrings(const QStringList& list) {
  std::vector<std::string> out;
  for (const QString& s : list) out.push_back(s.toStdString());
  return out;
}

// Where the directory list is: it follows the user by moving the
// process's current directory.
std::string CurrentDirectory() { return std::filesystem::current_path().string(); }

bool Exists(const std::string& path) { return std::filesystem::exists(std::filesystem::symlink_status(path)); }

// One window with every service a test can answer.
struct Fixture {
  TempTree config;
  FileSettingsStore settings{config.path("settings.reg")};
  FakeVolumes volumes;
  RecordingMessages messages;
  RecordingErrorBox errors;
  RecordingHelpEngine help;
  FileSystem* files = nullptr;
  std::chrono::milliseconds statusFrame{40};
  std::unique_ptr<TTwinsiftForm> form;

  explicit Fixture(const std::string& mountPoint = "/") {
    volumes.volumes = {{mountPoint, "ext4"}};
    if (mountPoint != "/") volumes.volumes.insert(volumes.volumes.begin(), Volume{"/", "ext4"});
  }
  TTwinsiftForm& make() {
    TwinsiftServices services;
    services.Files = files;
    services.Mounts = &volumes;
    services.Messages = &messages;
    services.Errors = &errors;
    services.Help = &help;
    services.Settings = &settings;
    services.ProgramDirectory = "/opt/twinsift/lib";
    services.StatusFrame = statusFrame;
    form = std::make_unique<TTwinsiftForm>(services);
    return *form;
  }
  // A window whose searches look at contents only and remove copies for
  // good, at once or after the review.
  TTwinsiftForm& makeRemoving(bool review) {
    TTwinsiftForm& made = make();
    made.Options = SearchOptions{};
    made.Options.IdenticalFilename = false;
    made.Options.PromptLog = review;
    made.Options.Recycle = false;
    return made;
  }
};

// Runs `action` on the modal window named `name` once it is up, polling
// from the event loop (the window's own modal loop included).
void WhenModal(QObject* owner, const QString& name, std::function<void(QWidget*)> action) {
  auto* timer = new QTimer(owner);
  timer->setInterval(10);
  QObject::connect(timer, &QTimer::timeout, owner, [timer, name, action] {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr || modal->objectName() != name) return;
    timer->stop();
    timer->deleteLater();
    action(modal);
  });
  timer->start();
}

// Calls `step` every 10 ms from the event loop (modal loops included)
// until it answers true or the poller goes.
class Poller {
 public:
  explicit Poller(std::function<bool()> step) {
    QObject::connect(&timer_, &QTimer::timeout, [this, step] {
      if (step()) timer_.stop();
    });
    timer_.start(10);
  }

 private:
  QTimer timer_;
};

// Opens the context menu of Selected Directories on `row` and presses `key`
// in it; answers the menu's actions' texts, checked ones marked "[x] ",
// disabled ones "(-) ".
QStringList ChooseInMenu(QListWidget* list, int row, Qt::Key key) {
  QStringList seen;
  QTimer::singleShot(0, [&] {
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (menu == nullptr || menu->objectName() != "DirectoriesMenu") return;
    for (QAction* a : menu->actions()) {
      if (a->isSeparator()) continue;
      seen.append((a->isChecked() ? "[x] " : "") + QString(a->isEnabled() ? "" : "(-) ") + a->text());
    }
    if (key == Qt::Key_unknown) {
      menu->close();
    } else {
      QTest::keyClick(menu, key);
    }
  });
  const QPoint at = list->visualItemRect(list->item(row)).center();
  QContextMenuEvent e(QContextMenuEvent::Mouse, at, list->viewport()->mapToGlobal(at));
  QApplication::sendEvent(list->viewport(), &e);
  QCoreApplication::processEvents();
  return seen;
}

std::vector<std::string> Texts(const QAbstractItemView* list) {
  std::vector<std::string> out;
  const QAbstractItemModel* model = list->model();
  for (int i = 0; i < model->rowCount(); ++i) out.push_back(model->index(i, 0).data().toString().toStdString());
  return out;
}

}  // namespace

class MainFormTests : public QObject {
  Q_OBJECT
 private slots:
  void nestingRules_data();
  void nestingRules();
  void addTakesTheDirectoryListsBytes();
  void removeDirectory();
  void selectionAfterAddAndRemove_data();
  void selectionAfterAddAndRemove();
  void directoryListShowsChainAndChildren();
  void largeFolderKeepsTheWindowAnswering();
  void driveThatCannotBeEntered();
  void driveReturnsToLastVisitedDirectory();
  void displayLine_data();
  void displayLine();
  void namesShowOneWayEverywhere();
  void longSelectedDirectory();
  void focusIsVisible();
  void minimizePath_data();
  void minimizePath();
  void mountInfo();
  void helpButtonAndF1();
  void whatsThisModeAndEnter();
  void emptyListRefusedWithoutStatusWindow();
  void statusLinesInOrder();
  void storeWarningOnTheStatusLine();
  void statusWindowKeepsOneLine();
  void wholeSearchThroughReviewToTrash();
  void keepFilesHereProtectsAnEntry();
  void heldMarksShownAndCleared();
  void compareAgainstThisAndLeaveOut();
  void cancelLeavesEverythingAsItWas_data();
  void cancelLeavesEverythingAsItWas();
  void heldBackDetailArrivesWhileAFileIsRead();
  void optionsLoadedAndSaved();
  void similarPicturesSavedAndPassedToTheSearch();
  void errorBoxText_data();
  void errorBoxText();
  void applicationShowsEscapedError();
};

void MainFormTests::nestingRules_data() {
  QTest::addColumn<QStringList>("added");
  QTest::addColumn<QStringList>("expected");
  QTest::addColumn<int>("refusals");
  QTest::newRow("first entry gets its slash") << QStringList{"/data"} << QStringList{"/data/"} << 0;
  QTest::newRow("inside an entry") << QStringList{"/data", "/data/old"} << QStringList{"/data/"} << 1;
  QTest::newRow("same entry twice") << QStringList{"/data", "/data/"} << QStringList{"/data/"} << 1;
  QTest::newRow("parent replaces children")
      << QStringList{"/data", "/temp", "/"} << QStringList{"/"} << 0;
  QTest::newRow("parent goes to the end")
      << QStringList{"/a/b", "/c", "/a/d", "/a"} << QStringList{"/c/", "/a/"} << 0;
  QTest::newRow("sibling with longer name") << QStringList{"/data", "/data2"}
                                            << QStringList{"/data/", "/data2/"} << 0;
  QTest::newRow("longer name first") << QStringList{"/data2", "/data"}
                                     << QStringList{"/data2/", "/data/"} << 0;
  QTest::newRow("letter case counts") << QStringList{"/Data", "/data"}
                                      << QStringList{"/Data/", "/data/"} << 0;
  QTest::newRow("root contains all") << QStringList{"/", "/home"} << QStringList{"/"} << 1;
}

void MainFormTests::nestingRules() {
  QFETCH(QStringList, added);
  QFETCH(QStringList, expected);
  QFETCH(int, refusals);
  std::vector<std::string> entries;
  int refused = 0;
  for (const std::string& dir : ToStrings(added)) {
    const std::vector<std::string> before = entries;
    if (AddSearchDirectory(entries, dir) == AddResult::Contained) {
      ++refused;
      QCOMPARE(entries, before);
    }
  }
  QCOMPARE(entries, ToStrings(expected));
  QCOMPARE(refused, refusals);
}

void MainFormTests::addTakesTheDirectoryListsBytes() {
  // A name that is not valid UTF-8: its display text can't give the path back.
  TempTree tree;
  const std::string odd = tree.mkdir(std::string("caf\xe9"));
  tree.mkdir(std::string("caf\xe9/old"));
  Fixture f;
  TTwinsiftForm& form = f.make();

  form.SetDirectory(odd);
  QTest::mouseClick(form.AddBitBtn, Qt::LeftButton);
  QCOMPARE(form.SearchDirectories(), std::vector<std::string>{odd + "/"});

  form.SetDirectory(odd + "/old");
  QTest::mouseClick(form.AddBitBtn, Qt::LeftButton);
  QCOMPARE(form.SearchDirectories(), std::vector<std::string>{odd + "/"});
  QCOMPARE(f.messages.shown.size(), std::size_t{1});
  QCOMPARE(f.messages.shown[0].first, std::string(kContainedText));
  QCOMPARE(f.messages.shown[0].second, std::string("Information"));

  form.SetDirectory(tree.root());
  QTest::mouseClick(form.AddBitBtn, Qt::LeftButton);
  QCOMPARE(form.SearchDirectories(), std::vector<std::string>{tree.root() + "/"});
}

// Records the buttons as well as the texts.
class ButtonRecordingMessages : public RecordingMessages {
 public:
  std::vector<MessageButtons> buttons;
  MessageResult show(const std::string& text, const std::string& title, MessageButtons b) override {
    buttons.push_back(b);
    return RecordingMessages::show(text, title, b);
  }
};

void MainFormTests::removeDirectory() {
  TempTree tree;
  tree.mkdir("one");
  tree.mkdir("two");
  Fixture f;
  ButtonRecordingMessages messages;
  TwinsiftServices services;
  services.Mounts = &f.volumes;
  services.Messages = &messages;
  services.Errors = &f.errors;
  services.Help = &f.help;
  services.Settings = &f.settings;
  TTwinsiftForm form(services);
  form.SetDirectory(tree.path("one"));
  QTest::mouseClick(form.AddBitBtn, Qt::LeftButton);
  form.SetDirectory(tree.path("two"));
  QTest::mouseClick(form.AddBitBtn, Qt::LeftButton);
  const std::vector<std::string> both = form.SearchDirectories();
  QCOMPARE(both.size(), std::size_t{2});

  // Nothing selected: the message with OK and Cancel, and nothing changes,
  // whichever button answers it.
  for (MessageResult answer : {MessageResult::Ok, MessageResult::Cancel}) {
    messages.answer = answer;
    form.DirectoriesListBox->clearSelection();
    QTest::mouseClick(form.RemoveBitBtn, Qt::LeftButton);
    QCOMPARE(form.SearchDirectories(), both);
  }
  QCOMPARE(messages.shown.size(), std::size_t{2});
  QCOMPARE(messages.shown[0].first, std::string(kNothingSelectedText));
  QCOMPARE(messages.shown[0].second, std::string("Information"));
  QCOMPARE(messages.buttons[0], MessageButtons::OkCancel);

  // A selected entry goes; the gap closes.
  const QRect first = form.DirectoriesListBox->visualItemRect(form.DirectoriesListBox->item(0));
  QTest::mouseClick(form.DirectoriesListBox->viewport(), Qt::LeftButton, {}, first.center());
  QTest::mouseClick(form.RemoveBitBtn, Qt::LeftButton);
  QCOMPARE(form.SearchDirectories(), std::vector<std::string>{both[1]});
  QCOMPARE(messages.shown.size(), std::size_t{2});
}

// The selection of "Selected Directories" behaves as a list box's: an Add
// leaves it on its entry (or on none when the rules drop that entry), a
// Remove leaves nothing selected, so a second Remove asks for a selection
// instead of taking the next entry. Steps: "add:DIR", "select:DIR",
// "remove"; DIR is relative to a temporary tree.
void MainFormTests::selectionAfterAddAndRemove_data() {
  QTest::addColumn<QStringList>("steps");
  QTest::addColumn<QStringList>("entries");  // afterwards, in order
  QTest::addColumn<QString>("selected");     // afterwards; empty: none
  QTest::addColumn<int>("messages");         // "No directory was selected..." shown
  QTest::newRow("remove, remove")
      << QStringList{"add:one", "add:two", "add:three", "select:one", "remove", "remove"}
      << QStringList{"two", "three"} << QString() << 1;
  QTest::newRow("remove the last, remove")
      << QStringList{"add:one", "add:two", "select:two", "remove", "remove"} << QStringList{"one"} << QString()
      << 1;
  QTest::newRow("select, add, remove")
      << QStringList{"add:one", "add:two", "select:one", "add:three", "remove"} << QStringList{"two", "three"}
      << QString() << 0;
  QTest::newRow("select, add, selection stays")
      << QStringList{"add:one", "add:two", "select:two", "add:three"} << QStringList{"one", "two", "three"}
      << QString("two") << 0;
  QTest::newRow("add a parent that drops entries around the selection")
      << QStringList{"add:p/x", "add:one", "add:p/y", "select:one", "add:p"} << QStringList{"one", "p"}
      << QString("one") << 0;
  QTest::newRow("add a parent that drops the selected entry")
      << QStringList{"add:one", "add:p/x", "select:p/x", "add:p", "remove"} << QStringList{"one", "p"}
      << QString() << 1;
}

void MainFormTests::selectionAfterAddAndRemove() {
  QFETCH(QStringList, steps);
  QFETCH(QStringList, entries);
  QFETCH(QString, selected);
  QFETCH(int, messages);
  TempTree tree;
  for (const char* dir : {"one", "two", "three", "p/x", "p/y"}) tree.mkdir(dir);
  Fixture f;
  TTwinsiftForm& form = f.make();
  QListWidget* list = form.DirectoriesListBox;
  const auto rowOf = [&](const QString& dir) {
    const std::vector<std::string> all = form.SearchDirectories();
    const auto it = std::find(all.begin(), all.end(), tree.path(dir.toStdString()) + "/");
    return it == all.end() ? -1 : static_cast<int>(it - all.begin());
  };
  for (const QString& step : steps) {
    const QString arg = step.section(':', 1);
    if (step.startsWith("add:")) {
      form.SetDirectory(tree.path(arg.toStdString()));
      QTest::mouseClick(form.AddBitBtn, Qt::LeftButton);
    } else if (step.startsWith("select:")) {
      const int row = rowOf(arg);
      QVERIFY2(row >= 0, qPrintable(step));
      QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(row)).center());
    } else {
      QTest::mouseClick(form.RemoveBitBtn, Qt::LeftButton);
    }
  }
  std::vector<std::string> expected;
  for (const QString& e : entries) expected.push_back(tree.path(e.toStdString()) + "/");
  QCOMPARE(form.SearchDirectories(), expected);
  const QList<QListWidgetItem*> now = list->selectedItems();
  QCOMPARE(now.size(), selected.isEmpty() ? 0 : 1);
  if (!selected.isEmpty()) QCOMPARE(list->row(now.front()), rowOf(selected));
  QCOMPARE(static_cast<int>(f.messages.shown.size()), messages);
  for (const auto& shown : f.messages.shown) QCOMPARE(shown.first, std::string(kNothingSelectedText));
}

void MainFormTests::directoryListShowsChainAndChildren() {
  TempTree tree;
  tree.mkdir("top/mid/Beta");
  tree.mkdir("top/mid/alpha");
  tree.mkdir("top/mid/.hidden");
  tree.write("top/mid/b.txt", "x");
  tree.write("top/mid/A.txt", "x");
  tree.write("top/mid/.dotfile", "x");
  tree.symlink("b.txt", "top/mid/link");
  Fixture f(tree.root());
  TTwinsiftForm& form = f.make();
  form.SetDirectory(tree.path("top/mid"));

  // The subdirectories and files follow once listed.
  QTRY_COMPARE(Texts(form.DirectoryListBox),
               (std::vector<std::string>{tree.root(), "top", "mid", "alpha", "Beta"}));
  QCOMPARE(form.DirectoryListBox->currentRow(), 2);
  QTRY_COMPARE(Texts(form.FileListBox), (std::vector<std::string>{"A.txt", "b.txt"}));
  QCOMPARE(form.DriveComboBox->currentText().toStdString(), tree.root());
  QCOMPARE(std::filesystem::current_path().string(), tree.path("top/mid"));

  // Opening an entry (Enter) moves there.
  form.DirectoryListBox->setFocus();
  form.DirectoryListBox->setCurrentRow(3);
  QTest::keyClick(form.DirectoryListBox, Qt::Key_Return);
  QCOMPARE(CurrentDirectory(), tree.path("top/mid/alpha"));
  QCOMPARE(std::filesystem::current_path().string(), tree.path("top/mid/alpha"));
  QTRY_COMPARE(Texts(form.DirectoryListBox), (std::vector<std::string>{tree.root(), "top", "mid", "alpha"}));
  QCOMPARE(Texts(form.FileListBox), std::vector<std::string>{});
  // Opening a link in the chain moves up.
  const QRect top = form.DirectoryListBox->visualItemRect(form.DirectoryListBox->item(1));
  QTest::mouseClick(form.DirectoryListBox->viewport(), Qt::LeftButton, {}, top.center());
  QTest::mouseDClick(form.DirectoryListBox->viewport(), Qt::LeftButton, {}, top.center());
  QCOMPARE(CurrentDirectory(), tree.path("top"));
}

// A folder of 100,000 files: the window goes on answering while the
// folder is listed, and the file list then shows every file, in the order
// the lists sort names (letter case aside, then by bytes).
void MainFormTests::largeFolderKeepsTheWindowAnswering() {
  TempTree tree;
  HeldFileSystem files;
  files.held = tree.mkdir("many");
  files.count = 100000;
  Fixture f;
  f.files = &files;
  TTwinsiftForm& form = f.make();
  form.show();
  QVERIFY(QTest::qWaitForWindowExposed(&form));

  form.SetDirectory(files.held);
  QVERIFY(!files.listedOnUiThread);
  // While the listing is held, a button still answers.
  QTest::mouseClick(form.HelpBitBtn, Qt::LeftButton);
  QCOMPARE(f.help.calls, (std::vector<std::pair<unsigned, std::uint32_t>>{{HELP_CONTENTS, 0}}));
  QCOMPARE(form.FileListBox->model()->rowCount(), 0);
  files.release();
  QTRY_COMPARE_WITH_TIMEOUT(form.FileListBox->model()->rowCount(), files.count, 60000);

  std::vector<std::pair<QString, std::string>> expected;
  StoredDirectory heldDir;
  heldDir.Part = files.held + "/";
  files.listDirectory(heldDir, [](const FileIdentity&) { return true; }, [&](const DirEntry& e) {
    expected.emplace_back(QString::fromUtf8(e.name.data(), qsizetype(e.name.size())), std::string(e.name));
  });
  std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
    const int c = a.first.compare(b.first, Qt::CaseInsensitive);
    return c != 0 ? c < 0 : a.second < b.second;
  });
  const std::vector<std::string> shown = Texts(form.FileListBox);
  QCOMPARE(shown.size(), expected.size());
  for (std::size_t i = 0; i < shown.size(); ++i) {
    if (shown[i] != expected[i].second) QFAIL(qPrintable(QString("row %1: %2, expected %3").arg(i).arg(QString::fromStdString(shown[i]), expected[i].first)));
  }
}

void MainFormTests::driveThatCannotBeEntered() {
  TempTree tree;
  tree.mkdir("here/sub");
  tree.write("here/f.txt", "x");
  Fixture f(tree.root());
  f.volumes.volumes.push_back({"/zz-no-medium", "vfat"});
  f.volumes.failing.insert("/zz-no-medium");
  TTwinsiftForm& form = f.make();
  form.SetDirectory(tree.path("here"));
  QTRY_COMPARE(Texts(form.FileListBox), std::vector<std::string>{"f.txt"});
  QTRY_COMPARE(Texts(form.DirectoryListBox).size(), std::size_t(3));
  const auto files = Texts(form.FileListBox);
  const auto dirs = Texts(form.DirectoryListBox);
  const QString label = form.SelectedDirectoryLabel->text();

  // As the user does it: the error box, with the system's text.
  const int failed = form.DriveComboBox->findText("/zz-no-medium");
  QVERIFY(failed >= 0);
  emit form.DriveComboBox->activated(failed);
  QCOMPARE(f.errors.shown, std::vector<std::string>{std::string(std::strerror(EIO)) + "."});
  QCOMPARE(form.DriveComboBox->currentIndex(), failed);
  QCOMPARE(CurrentDirectory(), tree.path("here"));
  QCOMPARE(Texts(form.FileListBox), files);
  QCOMPARE(Texts(form.DirectoryListBox), dirs);
  QCOMPARE(form.SelectedDirectoryLabel->text(), label);
  QVERIFY_THROWS_EXCEPTION(std::system_error, form.ChooseDrive(failed));
}

void MainFormTests::driveReturnsToLastVisitedDirectory() {
  TempTree a, b;
  a.mkdir("deep/er");
  b.mkdir("other");
  Fixture f;
  f.volumes.volumes = {{a.root(), "ext4"}, {b.root(), "ext4"}};
  TTwinsiftForm& form = f.make();
  form.SetDirectory(a.path("deep/er"));
  form.ChooseDrive(form.DriveComboBox->findText(QString::fromStdString(b.root())));
  QCOMPARE(CurrentDirectory(), b.root());  // never visited: its root
  form.SetDirectory(b.path("other"));
  form.ChooseDrive(form.DriveComboBox->findText(QString::fromStdString(a.root())));
  QCOMPARE(CurrentDirectory(), a.path("deep/er"));
  form.ChooseDrive(form.DriveComboBox->findText(QString::fromStdString(b.root())));
  QCOMPARE(CurrentDirectory(), b.path("other"));
}

void MainFormTests::displayLine_data() {
  QTest::addColumn<QByteArray>("bytes");
  QTest::addColumn<QString>("shown");
  QTest::newRow("plain") << QByteArray("a b\\c.txt") << "a b\\c.txt";
  QTest::newRow("UTF-8 as is") << QByteArray("caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80")
                               << QString::fromUtf8("caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80");
  QTest::newRow("newline, tab, DEL") << QByteArray("new\nline\t\x7F") << "new\\x0Aline\\x09\\x7F";
  QTest::newRow("C0 and C1 controls") << QByteArray("\x01\x1F\xC2\x85") << "\\x01\\x1F\\xC2\\x85";
  QTest::newRow("line separator") << QByteArray("a\xE2\x80\xA8" "b") << "a\\xE2\\x80\\xA8b";
  QTest::newRow("not UTF-8") << QByteArray("caf\xE9.txt") << "caf\\xE9.txt";
  QTest::newRow("overlong and cut off") << QByteArray("\xC0\xAF/\xE2\x82") << "\\xC0\\xAF/\\xE2\\x82";
}

void MainFormTests::displayLine() {
  QFETCH(QByteArray, bytes);
  QFETCH(QString, shown);
  QCOMPARE(DisplayLine(bytes.toStdString()), shown);
}

void MainFormTests::namesShowOneWayEverywhere() {
  // The same bytes read alike in the outline, the file list, the label, the
  // search directory list, the status window and a message box.
  TempTree tree;
  const std::string odd = tree.mkdir(std::string("caf\xe9\n"));
  tree.write(std::string("caf\xe9\n/new\nline.txt"), "x");
  const QString shownDir = "caf\\xE9\\x0A";
  Fixture f(tree.root());
  TTwinsiftForm& form = f.make();
  form.SetDirectory(odd);
  QTRY_COMPARE(Texts(form.FileListBox), std::vector<std::string>{"new\\x0Aline.txt"});
  QCOMPARE(form.DirectoryListBox->currentItem()->text(), shownDir);
  QVERIFY(form.SelectedDirectoryLabel->text().endsWith(shownDir));
  QTest::mouseClick(form.AddBitBtn, Qt::LeftButton);
  QCOMPARE(form.DirectoriesListBox->item(0)->text(), DisplayLine(odd) + "/");
  QVERIFY(form.DirectoriesListBox->item(0)->text().endsWith(shownDir + "/"));
  QCOMPARE(form.SearchDirectories(), std::vector<std::string>{odd + "/"});

  QWidget owner;
  TStatusForm status(&owner);
  status.ShowLines("Comparing Files", odd);
  QVERIFY(status.StatusDetailLabel->text().endsWith(shownDir));

  QString boxText;
  QTimer::singleShot(0, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    QVERIFY(box != nullptr);
    boxText = box->text();
    box->button(QMessageBox::Ok)->click();
  });
  QtMessageBoxes().show("Unable to delete the file named " + odd + "/new\nline.txt", "Error", MessageButtons::Ok);
  QVERIFY(boxText.endsWith(shownDir + "/new\\x0Aline.txt"));
}

void MainFormTests::longSelectedDirectory() {
  // A directory whose name is wider than the window: the label cuts it with
  // "…"; the search directory list shows it whole, with a scroll bar.
  TempTree tree;
  const std::string name(120, 'n');
  const std::string shorter = tree.mkdir("s");
  const std::string deep = tree.mkdir(name);
  Fixture f(tree.root());
  TTwinsiftForm& form = f.make();
  form.show();
  QVERIFY(QTest::qWaitForWindowExposed(&form));
  // A short entry first: the list is as wide as its widest entry.
  form.SetDirectory(shorter);
  QTest::mouseClick(form.AddBitBtn, Qt::LeftButton);
  form.SetDirectory(deep);
  const QString label = form.SelectedDirectoryLabel->text();
  QVERIFY2(label.startsWith(".../n") && label.endsWith(QChar(0x2026)), qPrintable(label));
  QVERIFY(QFontMetrics(form.SelectedDirectoryLabel->font()).horizontalAdvance(label) <=
          form.SelectedDirectoryLabel->width());
  QTest::mouseClick(form.AddBitBtn, Qt::LeftButton);
  QCOMPARE(form.DirectoriesListBox->item(1)->text(), QString::fromStdString(deep + "/"));
  QCOMPARE(form.DirectoriesListBox->textElideMode(), Qt::ElideNone);
  QTRY_VERIFY(form.DirectoriesListBox->horizontalScrollBar()->isVisible());
  QVERIFY(form.DirectoriesListBox->horizontalScrollBar()->maximum() > 0);
}

void MainFormTests::focusIsVisible() {
  // Each list, reached with Tab, frames its current row with the focus
  // rectangle, selected or not; it goes when the focus leaves.
  TempTree tree;
  tree.mkdir("dir/sub");
  tree.write("dir/a.txt", "x");
  tree.write("dir/b.txt", "x");
  Fixture f(tree.root());
  TTwinsiftForm& form = f.make();
  form.show();
  QVERIFY(QTest::qWaitForWindowExposed(&form));
  form.SetDirectory(tree.path("dir"));
  QTRY_COMPARE(Texts(form.FileListBox).size(), std::size_t(2));
  QTest::mouseClick(form.AddBitBtn, Qt::LeftButton);
  form.DirectoriesListBox->setCurrentRow(0);

  const std::vector<QAbstractItemView*> lists = {form.DirectoryListBox, form.FileListBox, form.DirectoriesListBox};
  std::vector<QImage> focused;
  form.DriveComboBox->setFocus();
  for (QAbstractItemView* list : lists) {
    while (QApplication::focusWidget() != list) {
      QWidget* from = QApplication::focusWidget();
      QTest::keyClick(from, Qt::Key_Tab);
      QVERIFY(QApplication::focusWidget() != from);
    }
    focused.push_back(list->viewport()->grab().toImage());
  }
  form.HelpBitBtn->setFocus();
  for (std::size_t i = 0; i < lists.size(); ++i) {
    QAbstractItemView* list = lists[i];
    const QRect frame = test::FocusFrame(focused[i], list->viewport()->grab().toImage());
    const QRect row = list->visualRect(list->currentIndex());
    QVERIFY2(!frame.isNull(), qPrintable(list->objectName()));
    QVERIFY2(row.contains(frame) && frame.height() >= row.height() - 2, qPrintable(list->objectName()));
  }
}

void MainFormTests::minimizePath_data() {
  QTest::addColumn<QString>("path");
  QTest::addColumn<int>("width");
  QTest::addColumn<QString>("shown");
  QTest::newRow("fits") << "/home/ann/data" << 14 << "/home/ann/data";
  QTest::newRow("one directory goes") << "/home/ann/data" << 13 << "/.../ann/data";
  QTest::newRow("two go") << "/home/ann/data" << 12 << "/.../data";
  QTest::newRow("only the last") << "/home/ann/data" << 8 << ".../data";
  QTest::newRow("the last cut") << "/home/ann/a very long name" << 12 << QString::fromUtf8(".../a very \u2026");
}

void MainFormTests::minimizePath() {
  QFETCH(QString, path);
  QFETCH(int, width);
  QFETCH(QString, shown);
  const auto oneEach = [](const QString& s) { return static_cast<int>(s.size()); };
  QCOMPARE(MinimizePath(path.toStdString(), width, oneEach), shown);
}

void MainFormTests::mountInfo() {
  const std::string text =
      "22 1 0:21 / /proc rw,nosuid - proc proc rw\n"
      "23 1 0:22 / /sys rw - sysfs sysfs rw\n"
      "25 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "26 23 0:23 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"
      "27 1 0:5 / /dev rw - devtmpfs udev rw\n"
      "28 27 0:24 / /dev/shm rw - tmpfs tmpfs rw\n"
      "29 1 0:25 / /run rw - tmpfs tmpfs rw\n"
      "30 1 0:26 / /tmp rw - tmpfs tmpfs rw\n"
      "31 1 8:17 / /media/My\\040Disk rw master:2 - vfat /dev/sdb1 rw\n"
      "32 1 8:2 / /home rw - ext4 /dev/sda2 rw\n"
      "33 32 8:3 / /home rw - xfs /dev/sda3 rw\n"
      "34 29 0:30 / /run/user/1000 rw - tmpfs tmpfs rw\n"
      "35 1 0:31 / /proc/sys/fs/binfmt_misc rw - binfmt_misc binfmt_misc rw\n"
      "broken line\n";
  const std::vector<Volume> volumes = ParseMountInfo(text);
  std::vector<std::string> points, types;
  for (const Volume& v : volumes) {
    points.push_back(v.MountPoint);
    types.push_back(v.Type);
  }
  QCOMPARE(points, (std::vector<std::string>{"/", "/home", "/media/My Disk", "/tmp"}));
  QCOMPARE(types, (std::vector<std::string>{"ext4", "xfs", "vfat", "tmpfs"}));
  QCOMPARE(VolumeOf(volumes, "/home/ann")->MountPoint, std::string("/home"));
  QCOMPARE(VolumeOf(volumes, "/homework")->MountPoint, std::string("/"));
  QCOMPARE(VolumeOf(volumes, "/media/My Disk")->MountPoint, std::string("/media/My Disk"));
}

void MainFormTests::helpButtonAndF1() {
  TempTree tree;
  Fixture f;
  TTwinsiftForm& form = f.make();
  // The help file lies beside the program file, not in the current directory.
  QCOMPARE(f.help.file, std::string("/opt/twinsift/lib/Twinsift.Hlp"));

  QTest::mouseClick(form.HelpBitBtn, Qt::LeftButton);
  QCOMPARE(f.help.calls, (std::vector<std::pair<unsigned, std::uint32_t>>{{HELP_CONTENTS, 0}}));

  f.help.calls.clear();
  form.show();
  QVERIFY(QTest::qWaitForWindowActive(&form));
  form.FileListBox->setFocus();
  QTest::keyClick(&form, Qt::Key_F1);
  // The client area of the list: its viewport, inside the frame.
  const QPoint corner = form.FileListBox->viewport()->mapToGlobal(QPoint(0, 0));
  QCOMPARE(f.help.calls, (std::vector<std::pair<unsigned, std::uint32_t>>{
                             {HELP_SETPOPUP_POS, PopupPosition(corner.x(), corner.y())},
                             {HELP_CONTEXTPOPUP, 7}}));
}

void MainFormTests::whatsThisModeAndEnter() {
  Fixture f;
  TTwinsiftForm& form = f.make();
  form.show();
  QVERIFY(QTest::qWaitForWindowActive(&form));
  const auto popupAt = [](QWidget* w) { return PopupPosition(w->mapToGlobal(QPoint(0, 0)).x(), w->mapToGlobal(QPoint(0, 0)).y()); };

  // What's This (Shift+F1), then a click on a control: its topic, and the
  // click does not press the button.
  QTest::keyClick(&form, Qt::Key_F1, Qt::ShiftModifier);
  QVERIFY(QWhatsThis::inWhatsThisMode());
  QTest::mouseClick(form.StartBitBtn, Qt::LeftButton);
  QCOMPARE(f.help.calls, (std::vector<std::pair<unsigned, std::uint32_t>>{
                             {HELP_SETPOPUP_POS, popupAt(form.StartBitBtn)}, {HELP_CONTEXTPOPUP, 8}}));
  QVERIFY(f.messages.shown.empty());

  // A label has no topic and the window's own context is 0: nothing.
  f.help.calls.clear();
  QWhatsThis::enterWhatsThisMode();
  QTest::mouseClick(form.Label2, Qt::LeftButton);
  QVERIFY(f.help.calls.empty());
  QWhatsThis::leaveWhatsThisMode();

  // Enter presses the focused button.
  form.HelpBitBtn->setFocus();
  QTest::keyClick(form.HelpBitBtn, Qt::Key_Return);
  QCOMPARE(f.help.calls, (std::vector<std::pair<unsigned, std::uint32_t>>{{HELP_CONTENTS, 0}}));
}

void MainFormTests::emptyListRefusedWithoutStatusWindow() {
  Fixture f;
  TTwinsiftForm& form = f.make();
  int opened = 0;
  connect(&form, &TTwinsiftForm::statusFormOpened, this, [&] { ++opened; });
  QTest::mouseClick(form.StartBitBtn, Qt::LeftButton);
  QCOMPARE(f.messages.shown.size(), std::size_t{1});
  QCOMPARE(f.messages.shown[0].first, std::string(kNoDirectoriesText));
  QCOMPARE(f.messages.shown[0].second, std::string("Twinsift"));
  QCOMPARE(opened, 0);
}

// The window made by `f`, set for a content search of `tree` with the
// review log, the tree in its search directory list.
TTwinsiftForm& ReadyToSearch(Fixture& f, const TempTree& tree) {
  TTwinsiftForm& form = f.make();
  form.Options = SearchOptions{};
  form.Options.IdenticalFilename = false;
  form.Options.PromptLog = true;
  form.SetDirectory(tree.root());
  QTest::mouseClick(form.AddBitBtn, Qt::LeftButton);
  return form;
}

void MainFormTests::statusLinesInOrder() {
  TempTree tree;
  tree.write("a/same.bin", "twins");
  tree.write("b/same.bin", "twins");
  tree.write("b/c/other.bin", "another size");
  Fixture f;
  ThreadNotingFileSystem files;
  f.files = &files;
  TTwinsiftForm& form = ReadyToSearch(f, tree);

  std::vector<std::pair<QString, QString>> lines;
  std::vector<QString> progress;
  bool modal = false, sawInitialTexts = false;
  connect(&form, &TTwinsiftForm::statusFormOpened, this, [&](TStatusForm* status) {
    modal = status->isModal() && status->windowModality() == Qt::ApplicationModal;
    sawInitialTexts = status->StatusLabel->text() == "Status" &&
                      status->StatusDetailLabel->text() == "Status Detail";
    connect(status, &TStatusForm::linesShown, this,
            [&](const QString& stage, const QString& detail) { lines.emplace_back(stage, detail); });
    connect(status, &TStatusForm::progressShown, this, [&](const QString& text) {
      if (!text.isEmpty()) progress.push_back(text);
    });
  });
  // The review is cancelled at once: this test is about the status lines.
  bool reviewSawNoStatus = false;
  WhenModal(this, "DeleteForm", [&](QWidget* dialog) {
    reviewSawNoStatus = StatusForm == nullptr;
    dialog->findChild<QPushButton*>("KeepAllBitBtn")->click();
  });
  QTest::mouseClick(form.StartBitBtn, Qt::LeftButton);

  QVERIFY(modal);
  QVERIFY(sawInitialTexts);
  QVERIFY(reviewSawNoStatus);
  QVERIFY(StatusForm == nullptr);
  QVERIFY(!lines.empty());
  // Stages in order, each shown at least once; details belong to their stage.
  std::vector<QString> stages;
  for (const auto& [stage, detail] : lines) {
    if (stages.empty() || stages.back() != stage) stages.push_back(stage);
    if (stage == kStageBuilding && !detail.isEmpty()) {
      QVERIFY2(detail.startsWith(kDetailAdding + QString::fromStdString(tree.root())), qPrintable(detail));
    }
    if (stage == kStageSorting) QCOMPARE(detail, QString());
    // The stage is shown as it starts, while the detail is still the empty
    // one the sorting left; then each file read.
    if (stage == kStageComparing) {
      QVERIFY2(detail.isEmpty() || detail == QString::fromStdString(tree.path("a/same.bin")) ||
                   detail == QString::fromStdString(tree.path("b/same.bin")),
               qPrintable(detail));
    }
  }
  QCOMPARE(stages, (std::vector<QString>{kStageBuilding, kStageSorting, kStageComparing}));
  // Within a stage the latest detail is the one left standing: for the scan,
  // the deepest directory, which the breadth-first walk visits last.
  QString lastBuilding;
  for (const auto& [stage, detail] : lines) {
    if (stage == kStageBuilding) lastBuilding = detail;
  }
  QCOMPARE(lastBuilding, QString(kDetailAdding) + QString::fromStdString(tree.path("b/c")));
  // The comparing's share, ending with all of it: the two 5-byte copies.
  QVERIFY(!progress.empty());
  for (const QString& text : progress) {
    QVERIFY2(QRegularExpression("^[0-9]{1,3}% done: [0-9.]+ [kMG]?B of [0-9.]+ [kMG]?B(, ([0-9:]+|\u2013) left)?$")
                 .match(text).hasMatch(), qPrintable(text));
  }
  QCOMPARE(progress.back(), QString("100% done: 10 B of 10 B"));
  QVERIFY(f.messages.shown.empty());
  QVERIFY(Exists(tree.path("a/same.bin")) && Exists(tree.path("b/same.bin")));
  // The contents were read by the search's worker, never on this thread.
  QCOMPARE(files.readsOnUiThread.load(), 0);
  QVERIFY(files.readsElsewhere.load() >= 2);
}

// A store of what was read that can't be used (here a symbolic link) is
// said once, on the status window's detail line; the search goes on as
// without it.
void MainFormTests::storeWarningOnTheStatusLine() {
  TempTree tree, cache;
  tree.write("a/same.bin", "twins");
  tree.write("b/same.bin", "twins");
  cache.mkdir("twinsift");
  cache.write("elsewhere.db", "");
  QVERIFY(::symlink(cache.path("elsewhere.db").c_str(), cache.path("twinsift/contents.db").c_str()) == 0);
  const QByteArray before = qgetenv("XDG_CACHE_HOME");
  qputenv("XDG_CACHE_HOME", QByteArray::fromStdString(cache.root()));
  Fixture f;
  TTwinsiftForm& form = ReadyToSearch(f, tree);
  std::vector<QString> details;
  connect(&form, &TTwinsiftForm::statusFormOpened, this, [&](TStatusForm* status) {
    connect(status, &TStatusForm::linesShown, this,
            [&](const QString&, const QString& detail) { details.push_back(detail); });
  });
  bool reviewed = false;
  WhenModal(this, "DeleteForm", [&](QWidget* dialog) {
    reviewed = true;
    dialog->findChild<QPushButton*>("KeepAllBitBtn")->click();
  });
  QTest::mouseClick(form.StartBitBtn, Qt::LeftButton);
  if (before.isNull()) {
    qunsetenv("XDG_CACHE_HOME");
  } else {
    qputenv("XDG_CACHE_HOME", before);
  }
  const QString warning = QString::fromStdString("not using the store of what was read (" +
                                                 cache.path("twinsift/contents.db") + "): it is a symbolic link");
  // Shown, and held on the detail line while the search goes on (within
  // TStatusForm::kNoteTime every later line of this short search is it).
  const auto said = std::find(details.begin(), details.end(), warning);
  QVERIFY(said != details.end());
  QVERIFY(std::all_of(said, details.end(), [&](const QString& d) { return d == warning; }));
  QVERIFY(reviewed);
  QVERIFY(f.messages.shown.empty());
}

void MainFormTests::statusWindowKeepsOneLine() {
  QWidget owner;
  TStatusForm status(&owner);
  QCOMPARE(status.size(), QSize(353, 109));
  QCOMPARE(status.windowTitle(), QString("Status"));
  const Qt::WindowFlags flags = status.windowFlags();
  QVERIFY(flags & Qt::WindowCloseButtonHint);
  QVERIFY(!(flags & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)));
  status.ShowLines("Comparing Files", "/tmp/a\nb<b>bold</b>\x01.txt");
  QCOMPARE(status.StatusDetailLabel->text(), QString("/tmp/a\\x0Ab<b>bold</b>\\x01.txt"));
  QCOMPARE(status.StatusDetailLabel->textFormat(), Qt::PlainText);
  QVERIFY(!status.StatusDetailLabel->wordWrap());
  QCOMPARE(status.StatusDetailLabel->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignHCenter);
  // Closing it asks the search to stop, once; the window stays until the
  // search has stopped and its owner takes it away, and says it is stopping.
  QSignalSpy stops(&status, &TStatusForm::cancelRequested);
  // The line under the detail says how, until it has a share to show.
  QCOMPARE(status.StatusProgressLabel->text(), QString(kStopHint));
  status.ShowProgress("41% done: 1.2 GB of 2.9 GB, 0:06 left");
  QCOMPARE(status.StatusProgressLabel->text(), QString("41% done: 1.2 GB of 2.9 GB, 0:06 left"));
  status.ShowProgress("");
  QCOMPARE(status.StatusProgressLabel->text(), QString(kStopHint));
  status.show();
  QVERIFY(!status.close());
  QVERIFY(status.isVisible());
  QTest::keyClick(&status, Qt::Key_Escape);
  QCOMPARE(stops.count(), 1);
  QCOMPARE(status.StatusLabel->text(), QString(kStageStopping));
  status.ShowLines("Comparing Files", "/tmp/later");
  QCOMPARE(status.StatusLabel->text(), QString(kStageStopping));
}

void MainFormTests::wholeSearchThroughReviewToTrash() {
  TempTree tree;
  const std::string older = tree.write("old/report.txt", "same contents\n");
  const std::string newer = tree.write("new/report.txt", "same contents\n");
  tree.write("new/unique.txt", "only one of me\n");
  tree.setMtime("old/report.txt", 1'000'000'000);
  tree.setMtime("new/report.txt", 1'500'000'000);
  Fixture f;
  TTwinsiftForm& form = f.make();
  form.Options = SearchOptions{};  // content and names, review, trash
  form.Options.IdenticalFilename = false;
  form.SetDirectory(tree.path("old"));
  QTest::mouseClick(form.AddBitBtn, Qt::LeftButton);
  form.SetDirectory(tree.path("new"));
  QTest::mouseClick(form.AddBitBtn, Qt::LeftButton);

  // The review: highlight the copy (line 1; line 0 is the keeper), press OK.
  std::vector<std::string> lines;
  QString copyTip;
  WhenModal(this, "DeleteForm", [&](QWidget* dialog) {
    auto* list = dialog->findChild<QListWidget*>("FilesListBox");
    lines = Texts(list);
    copyTip = list->item(1)->toolTip();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(1)).center());
    QTest::mouseClick(dialog->findChild<QPushButton*>("OKBitBtn"), Qt::LeftButton);
  });
  QTest::mouseClick(form.StartBitBtn, Qt::LeftButton);

  QCOMPARE(lines.size(), std::size_t{3});  // keeper, copy, separator
  QVERIFY2(lines[0].rfind(ShownName(newer), 0) == 0, lines[0].c_str());
  QVERIFY2(lines[1].rfind(ShownName(older), 0) == 0, lines[1].c_str());
  // Each line's tooltip names its file in full.
  QVERIFY2(copyTip.contains(QString::fromStdString(older)), qPrintable(copyTip));
  QCOMPARE(lines[2], std::string());
  QVERIFY(Exists(newer));
  QVERIFY(!Exists(older));
  const std::string trash = qEnvironmentVariable("XDG_DATA_HOME").toStdString() + "/Trash";
  QVERIFY(Exists(trash + "/files/report.txt"));
  std::ifstream info(trash + "/info/report.txt.trashinfo");
  std::string infoText((std::istreambuf_iterator<char>(info)), std::istreambuf_iterator<char>());
  QVERIFY2(infoText.find("Path=" + older) != std::string::npos, infoText.c_str());
  QVERIFY(f.messages.shown.empty());
  QVERIFY(form.close());  // refused only while a search runs
}

// "Keep Files Here" in the context menu of Selected Directories (right
// button or menu key) toggles an entry's mark; a marked entry's files are
// never removed, in automatic removal and in the review, where Ctrl+A
// passes over their lines and the group keeps the protected copy.
void MainFormTests::keepFilesHereProtectsAnEntry() {
  for (const bool review : {false, true}) {
    TempTree tree;
    const std::string older = tree.write("old/report.txt", "same contents\n");
    const std::string newer = tree.write("new/report.txt", "same contents\n");
    tree.setMtime("old/report.txt", 1'000'000'000);
    Fixture f;
    TTwinsiftForm& form = f.makeRemoving(review);
    form.SetDirectory(tree.path("old"));
    QTest::mouseClick(form.AddBitBtn, Qt::LeftButton);
    form.SetDirectory(tree.path("new"));
    QTest::mouseClick(form.AddBitBtn, Qt::LeftButton);

    QListWidget* list = form.DirectoriesListBox;
    // Chooses "Keep Files Here" on `row` by its accelerator; answers
    // whether it was checked before.
    const auto keepFilesHere = [&](int row, bool byKey) {
      bool wasChecked = false, shown = false;
      QTimer::singleShot(0, [&] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (menu == nullptr || menu->objectName() != "DirectoriesMenu") return;
        shown = true;
        wasChecked = menu->actions().first()->isChecked();
        QTest::keyClick(menu, Qt::Key_K);
      });
      const QPoint at = list->visualItemRect(list->item(row)).center();
      if (byKey) {
        list->setCurrentRow(row);
        QContextMenuEvent e(QContextMenuEvent::Keyboard, at, list->viewport()->mapToGlobal(at));
        QApplication::sendEvent(list, &e);
      } else {
        QContextMenuEvent e(QContextMenuEvent::Mouse, at, list->viewport()->mapToGlobal(at));
        QApplication::sendEvent(list->viewport(), &e);
      }
      QCoreApplication::processEvents();
      return shown ? wasChecked : !wasChecked;  // no menu: the check below fails
    };
    QVERIFY(!keepFilesHere(0, false));
    QVERIFY(keepFilesHere(0, true));   // off again
    QVERIFY(form.ProtectedDirectories().empty());
    QVERIFY(list->item(0)->icon().isNull());
    QVERIFY(!keepFilesHere(0, !review));
    QCOMPARE(form.ProtectedDirectories(), std::vector<std::string>{tree.path("old") + "/"});
    QVERIFY(!list->item(0)->icon().isNull());
    QVERIFY(list->item(1)->icon().isNull());
    QVERIFY2(list->item(0)->toolTip().contains("never deleted"), qPrintable(list->item(0)->toolTip()));

    bool keptLineHighlighted = true;
    if (review) {
      WhenModal(this, "DeleteForm", [&](QWidget* dialog) {
        auto* lines = dialog->findChild<QListWidget*>("FilesListBox");
        QTest::keyClick(lines, Qt::Key_A, Qt::ControlModifier);
        keptLineHighlighted = lines->item(0)->isSelected();
        QTest::mouseClick(dialog->findChild<QPushButton*>("OKBitBtn"), Qt::LeftButton);
      });
    }
    QTest::mouseClick(form.StartBitBtn, Qt::LeftButton);
    if (review) QVERIFY(!keptLineHighlighted);
    QVERIFY2(Exists(older), review ? "review" : "automatic");
    QVERIFY(!Exists(newer));
    QVERIFY(f.messages.shown.empty());
  }

  // A marked entry that gives way to a folder holding it (the nesting
  // rule) stays protected: the new entry holds its mark.
  TempTree tree;
  tree.mkdir("top/old");
  Fixture f;
  TTwinsiftForm& form = f.make();
  form.SetDirectory(tree.path("top/old"));
  QTest::mouseClick(form.AddBitBtn, Qt::LeftButton);
  QListWidget* list = form.DirectoriesListBox;
  QTimer::singleShot(0, [] {
    if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) QTest::keyClick(menu, Qt::Key_K);
  });
  const QPoint at = list->visualItemRect(list->item(0)).center();
  QContextMenuEvent e(QContextMenuEvent::Mouse, at, list->viewport()->mapToGlobal(at));
  QApplication::sendEvent(list->viewport(), &e);
  QCoreApplication::processEvents();
  QCOMPARE(form.ProtectedDirectories(), std::vector<std::string>{tree.path("top/old") + "/"});
  form.SetDirectory(tree.path("top"));
  QTest::mouseClick(form.AddBitBtn, Qt::LeftButton);
  QCOMPARE(list->count(), 1);
  QCOMPARE(form.ProtectedDirectories(), std::vector<std::string>{tree.path("top/old") + "/"});
  QVERIFY2(list->item(0)->toolTip().contains("Keep Files Here"), qPrintable(list->item(0)->toolTip()));
}

// A marked entry that gives way to a folder holding it leaves its mark to
// that entry: shown there with a mark of its own kind and in its tooltip,
// listed in its menu, and cleared from there.
void MainFormTests::heldMarksShownAndCleared() {
  TempTree tree;
  tree.mkdir("top/old");
  tree.mkdir("top/ref");
  Fixture f;
  TTwinsiftForm& form = f.make();
  QListWidget* list = form.DirectoriesListBox;
  form.SetDirectory(tree.path("top/old"));
  QTest::mouseClick(form.AddBitBtn, Qt::LeftButton);
  form.SetDirectory(tree.path("top/ref"));
  QTest::mouseClick(form.AddBitBtn, Qt::LeftButton);
  ChooseInMenu(list, 0, Qt::Key_K);
  ChooseInMenu(list, 1, Qt::Key_C);
  const QImage ownPadlock = list->item(0)->icon().pixmap(13, 13).toImage();
  const QImage ownTarget = list->item(1)->icon().pixmap(13, 13).toImage();
  QVERIFY(!ownPadlock.isNull() && !ownTarget.isNull() && ownPadlock != ownTarget);
  QVERIFY2(list->item(1)->toolTip().contains("Compare Against This"), qPrintable(list->item(1)->toolTip()));

  form.SetDirectory(tree.path("top"));
  QTest::mouseClick(form.AddBitBtn, Qt::LeftButton);
  QCOMPARE(list->count(), 1);
  const std::string old = tree.path("top/old") + "/", ref = tree.path("top/ref") + "/";
  QCOMPARE(form.ProtectedDirectories(), std::vector<std::string>{old});
  QCOMPARE(form.ReferenceDirectories(), std::vector<std::string>{ref});
  const QString tip = list->item(0)->toolTip();
  QVERIFY2(tip.contains("Keep Files Here still holds for: " + QString::fromStdString(old)) &&
               tip.contains("Compare Against This still holds for: " + QString::fromStdString(ref)),
           qPrintable(tip));
  // The held reference shows first, with a mark unlike the entry's own.
  const QImage heldTarget = list->item(0)->icon().pixmap(13, 13).toImage();
  QVERIFY(!heldTarget.isNull() && heldTarget != ownTarget && heldTarget != ownPadlock);

  // The menu lists both, checked; choosing one clears it.
  QStringList items = ChooseInMenu(list, 0, Qt::Key_unknown);
  QVERIFY2(items.contains("[x] Compare Against This: " + QString::fromStdString(ref)) &&
               items.contains("[x] Keep Files Here: " + QString::fromStdString(old)),
           qPrintable(items.join(" | ")));
  const auto clearHeld = [&](const QString& text) {
    QTimer::singleShot(0, [&] {
      auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
      if (menu == nullptr) return;
      for (QAction* a : menu->actions()) {
        if (a->text() == text) {
          menu->setActiveAction(a);
          QTest::keyClick(menu, Qt::Key_Return);
          return;
        }
      }
      menu->close();
    });
    const QPoint at = list->visualItemRect(list->item(0)).center();
    QContextMenuEvent e(QContextMenuEvent::Mouse, at, list->viewport()->mapToGlobal(at));
    QApplication::sendEvent(list->viewport(), &e);
    QCoreApplication::processEvents();
  };
  clearHeld("Compare Against This: " + QString::fromStdString(ref));
  QVERIFY(form.ReferenceDirectories().empty());
  QCOMPARE(form.ProtectedDirectories(), std::vector<std::string>{old});
  const QImage heldPadlock = list->item(0)->icon().pixmap(13, 13).toImage();
  QVERIFY(!heldPadlock.isNull() && heldPadlock != ownPadlock && heldPadlock != heldTarget);
  QVERIFY2(!list->item(0)->toolTip().contains("Compare Against"), qPrintable(list->item(0)->toolTip()));
  clearHeld("Keep Files Here: " + QString::fromStdString(old));
  QVERIFY(form.ProtectedDirectories().empty());
  QVERIFY(list->item(0)->icon().isNull());
  QCOMPARE(list->item(0)->toolTip(), QString());
}

// "Compare Against This" makes an entry a reference folder, as the command
// line's --reference: only groups with a copy there are listed, and each
// keeps its copy there, in the review and in automatic removal alike.
// "Leave Out" leaves the browsed folder below an entry out of the search,
// as --exclude of its full path.
void MainFormTests::compareAgainstThisAndLeaveOut() {
  for (const bool review : {false, true}) {
    TempTree tree;
    const std::string kept = tree.write("ref/photo.jpg", "a photo\n");
    const std::string copy = tree.write("work/photo copy.jpg", "a photo\n");
    // Newer than the reference's copy: without the reference it would stay.
    tree.setMtime("ref/photo.jpg", 1'000'000'000);
    tree.setMtime("work/photo copy.jpg", 1'500'000'000);
    // Copies with none in the reference, and copies inside it only.
    const std::vector<std::string> untouched = {
        tree.write("work/a.txt", "twins\n"), tree.write("work/b.txt", "twins\n"),
        tree.write("ref/r1.txt", "inside\n"), tree.write("ref/r2.txt", "inside\n"),
        // A copy in a left-out folder (its name holds a wildcard).
        tree.write("work/cache [old]/photo.jpg", "a photo\n")};
    Fixture f;
    TTwinsiftForm& form = f.makeRemoving(review);
    QListWidget* list = form.DirectoriesListBox;
    form.SetDirectory(tree.path("ref"));
    QTest::mouseClick(form.AddBitBtn, Qt::LeftButton);
    form.SetDirectory(tree.path("work"));
    QTest::mouseClick(form.AddBitBtn, Qt::LeftButton);

    // "Leave Out" is offered only for a folder below the entry.
    QVERIFY(ChooseInMenu(list, 1, Qt::Key_unknown).contains("(-) &Leave Out"));
    form.SetDirectory(tree.path("work/cache [old]"));
    QVERIFY(ChooseInMenu(list, 0, Qt::Key_unknown).contains("(-) &Leave Out"));
    ChooseInMenu(list, 1, Qt::Key_L);
    QCOMPARE(form.LeftOutDirectories(), std::vector<std::string>{tree.path("work/cache [old]")});
    QCOMPARE(form.SearchDirectories(), (std::vector<std::string>{tree.path("ref") + "/", tree.path("work") + "/"}));
    QCOMPARE(list->count(), 3);
    QVERIFY2(list->item(2)->toolTip().contains("not searched"), qPrintable(list->item(2)->toolTip()));
    QVERIFY(!list->item(2)->icon().isNull());

    QVERIFY(ChooseInMenu(list, 0, Qt::Key_C).contains("&Compare Against This"));
    QCOMPARE(form.ReferenceDirectories(), std::vector<std::string>{tree.path("ref") + "/"});
    QVERIFY(!list->item(0)->icon().isNull());
    QVERIFY2(list->item(0)->toolTip().contains("only groups with a copy in this folder"),
             qPrintable(list->item(0)->toolTip()));
    QVERIFY(ChooseInMenu(list, 0, Qt::Key_unknown).contains("[x] &Compare Against This"));

    std::vector<std::string> lines;
    bool referenceHighlighted = true;
    std::unique_ptr<Poller> answer;
    if (review) {
      answer = std::make_unique<Poller>([&] {
        QWidget* dialog = QApplication::activeModalWidget();
        if (dialog == nullptr || dialog->objectName() != "DeleteForm") return false;
        auto* files = dialog->findChild<QListWidget*>("FilesListBox");
        lines = Texts(files);
        QTest::keyClick(files, Qt::Key_A, Qt::ControlModifier);
        referenceHighlighted = false;
        for (int i = 0; i < files->count(); ++i) {
          if (files->item(i)->toolTip().contains(QString::fromStdString(kept)) && files->item(i)->isSelected()) {
            referenceHighlighted = true;
          }
        }
        QTest::mouseClick(dialog->findChild<QPushButton*>("OKBitBtn"), Qt::LeftButton);
        return true;
      });
    }
    QTest::mouseClick(form.StartBitBtn, Qt::LeftButton);
    answer.reset();
    if (review) {
      // One group: the two photos and the blank line after them.
      QCOMPARE(lines.size(), std::size_t{3});
      QVERIFY(!referenceHighlighted);
    }
    QVERIFY2(Exists(kept), review ? "review" : "automatic");
    QVERIFY(!Exists(copy));
    for (const std::string& path : untouched) QVERIFY2(Exists(path), path.c_str());
    QVERIFY(f.messages.shown.empty());
  }
}

void MainFormTests::cancelLeavesEverythingAsItWas_data() {
  QTest::addColumn<bool>("byClosing");
  QTest::newRow("Esc") << false;
  QTest::newRow("closing the status window") << true;
}

// Esc, or closing the status window, stops the search: no review, no
// message, no file touched, and the main window as it was before Start;
// the next search runs as usual.
void MainFormTests::cancelLeavesEverythingAsItWas() {
  QFETCH(bool, byClosing);
  TempTree tree;
  const std::vector<std::string> files = {tree.write("a/same.bin", "twins"), tree.write("b/same.bin", "twins")};
  Fixture f;
  HeldReadFileSystem held;
  f.files = &held;
  // Automatic: a search that finished would remove a copy.
  TTwinsiftForm& form = f.makeRemoving(false);
  form.SetDirectory(tree.path("a"));
  QTest::mouseClick(form.AddBitBtn, Qt::LeftButton);
  form.SetDirectory(tree.path("b"));
  QTest::mouseClick(form.AddBitBtn, Qt::LeftButton);
  form.DirectoriesListBox->setCurrentRow(1);
  const auto state = [&] {
    return std::make_tuple(form.SearchDirectories(), form.ProtectedDirectories(), CurrentDirectory(),
                           form.DirectoriesListBox->currentRow(), Texts(form.DirectoryListBox),
                           form.SelectedDirectoryLabel->text().toStdString(), form.isEnabled());
  };
  const auto before = state();

  QString stopping;
  bool stopped = false;
  Poller stop([&] {
    if (!held.holding || StatusForm == nullptr) return false;
    if (byClosing) {
      StatusForm->close();
    } else {
      QTest::keyClick(StatusForm, Qt::Key_Escape);
    }
    stopping = StatusForm->StatusLabel->text();
    stopped = true;
    held.release();
    return true;
  });
  QTest::mouseClick(form.StartBitBtn, Qt::LeftButton);

  QVERIFY(stopped);
  QCOMPARE(stopping, QString(kStageStopping));
  QVERIFY(StatusForm == nullptr);
  QVERIFY(f.messages.shown.empty());
  QVERIFY(f.errors.shown.empty());
  for (const std::string& path : files) QVERIFY(Exists(path));
  QVERIFY(state() == before);

  // Not stopped this time: the copy goes.
  QTest::mouseClick(form.StartBitBtn, Qt::LeftButton);
  QCOMPARE(Exists(files[0]) + Exists(files[1]), 1);
  QVERIFY(f.messages.shown.empty());
  QVERIFY(form.close());
}

// The detail line names the file being read while it is read, though it
// came within the same frame as the stage's line (held back, and shown when
// its frame comes, not at the next change). The frame is lengthened so
// that the first file's detail surely comes within it.
void MainFormTests::heldBackDetailArrivesWhileAFileIsRead() {
  TempTree tree;
  const std::string one = tree.write("one.bin", "aaaa"), two = tree.write("two.bin", "bbbb");
  Fixture f;
  HeldReadFileSystem held;
  std::atomic<bool> comparingShown{false};
  held.comparingShown = &comparingShown;
  f.files = &held;
  f.statusFrame = std::chrono::milliseconds(1500);
  TTwinsiftForm& form = f.make();
  form.Options = SearchOptions{};
  form.Options.IdenticalFilename = false;
  form.SetDirectory(tree.root());
  QTest::mouseClick(form.AddBitBtn, Qt::LeftButton);
  connect(&form, &TTwinsiftForm::statusFormOpened, this, [&](TStatusForm* status) {
    connect(status, &TStatusForm::linesShown, this, [&](const QString& stage) {
      if (stage == kStageComparing) comparingShown = true;
    });
  });

  QString detail;
  QElapsedTimer clock;
  Poller look([&] {
    if (!held.holding || StatusForm == nullptr) return false;
    if (!clock.isValid()) clock.start();
    detail = StatusForm->StatusDetailLabel->text();
    if (detail.isEmpty() && clock.elapsed() < 6000) return false;
    held.release();
    return true;
  });
  QTest::mouseClick(form.StartBitBtn, Qt::LeftButton);
  QVERIFY(comparingShown);
  QVERIFY2(detail == QString::fromStdString(one) || detail == QString::fromStdString(two), qPrintable(detail));
  QCOMPARE(f.messages.shown.size(), std::size_t{1});
  QCOMPARE(f.messages.shown[0].first, std::string(kNothingFoundText));
}

void MainFormTests::similarPicturesSavedAndPassedToTheSearch() {
  Fixture f;
  {
    TTwinsiftForm& form = f.make();
    QVERIFY(!form.Pictures.On);
    QVERIFY(!form.StartScope().Pictures.has_value());
    WhenModal(&form, "PreferencesForm", [](QWidget* prefs) {
      auto* box = prefs->findChild<QCheckBox*>("SimilarPicturesCheckBox");
      auto* level = prefs->findChild<QComboBox*>("PictureLevelComboBox");
      QVERIFY(box != nullptr && level != nullptr);
      QTest::mouseClick(box, Qt::LeftButton);
      level->setCurrentIndex(level->findText("strict"));
      QTest::mouseClick(prefs->findChild<QPushButton*>("OKBitBtn"), Qt::LeftButton);
    });
    QTest::mouseClick(form.PreferencesBitBtn, Qt::LeftButton);
    QVERIFY(form.StartScope().Pictures == PictureLevel::Strict);
    f.form.reset();  // destruction saves
  }
  const std::string saved = test::ReadFile(f.config.path("settings.reg"));
  QVERIFY(saved.find("\"SimilarPictures\"=dword:00000001") != std::string::npos);
  QVERIFY(saved.find("\"SimilarPicturesLevel\"=dword:00000000") != std::string::npos);
  TTwinsiftForm& again = f.make();
  QVERIFY(again.Pictures.On);
  QVERIFY(again.StartScope().Pictures == PictureLevel::Strict);
}

void MainFormTests::optionsLoadedAndSaved() {
  Fixture f;
  {
    TTwinsiftForm& form = f.make();
    // First start: the defaults.
    QCOMPARE(form.Options.IdenticalContent, true);
    QCOMPARE(form.Options.IdenticalFilename, true);
    QCOMPARE(form.Options.ZeroLength, false);
    QCOMPARE(form.Options.PromptLog, true);
    QCOMPARE(form.Options.Recycle, true);
    form.Options.ZeroLength = true;
    form.Options.Recycle = false;
    f.form.reset();  // destruction saves
  }
  TTwinsiftForm& again = f.make();
  QCOMPARE(again.Options.ZeroLength, true);
  QCOMPARE(again.Options.Recycle, false);
  QCOMPARE(again.Options.IdenticalContent, true);
}

void MainFormTests::errorBoxText_data() {
  QTest::addColumn<QString>("text");
  QTest::addColumn<QString>("shown");
  QTest::newRow("letter") << "Disk full" << "Disk full.";
  QTest::newRow("full stop") << "Done." << "Done.";
  QTest::newRow("bracket sorts before") << "error (5)" << "error (5)";
  QTest::newRow("digit sorts after") << "I/O error 21" << "I/O error 21.";
  QTest::newRow("question mark") << "Why?" << "Why?.";
  QTest::newRow("comma sorts before") << "a," << "a,";
  QTest::newRow("empty") << "" << "";
  QTest::newRow("byte above ASCII") << QString::fromUtf8("caf\xc3\xa9") << QString::fromUtf8("caf\xc3\xa9.");
}

void MainFormTests::errorBoxText() {
  QFETCH(QString, text);
  QFETCH(QString, shown);
  QCOMPARE(QString::fromStdString(ErrorBoxText(text.toStdString())), shown);
}

namespace {
class Throwing : public QObject {
 public:
  bool event(QEvent* e) override {
    if (e->type() == QEvent::User) throw std::runtime_error("Something broke");
    return QObject::event(e);
  }
};
}  // namespace

void MainFormTests::applicationShowsEscapedError() {
  // The error box, answered as a person would: its text, caption and icon,
  // and its buttons plain, as every other box's are.
  std::vector<std::tuple<QString, QString, QMessageBox::Icon>> shown;
  bool plainButtons = true;
  auto* timer = new QTimer(this);
  timer->setInterval(10);
  connect(timer, &QTimer::timeout, this, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr) return;
    shown.emplace_back(box->text(), box->windowTitle(), box->icon());
    for (QAbstractButton* b : box->buttons()) plainButtons = plainButtons && b->icon().isNull();
    box->button(QMessageBox::Ok)->click();
  });
  timer->start();
  Throwing target;
  QCoreApplication::postEvent(&target, new QEvent(QEvent::User));
  QCoreApplication::sendPostedEvents(&target);
  QCOMPARE(shown.size(), std::size_t{1});
  QCOMPARE(std::get<0>(shown[0]), QString("Something broke."));
  QCOMPARE(std::get<1>(shown[0]), QString("Twinsift"));
  QCOMPARE(std::get<2>(shown[0]), QMessageBox::Critical);
  QVERIFY(plainButtons);
  // The program goes on: the next event is handled.
  QCoreApplication::postEvent(&target, new QEvent(QEvent::User));
  QCoreApplication::sendPostedEvents(&target);
  QCOMPARE(shown.size(), std::size_t{2});
  delete timer;
}

int main(int argc, char** argv) {
  // A home of its own: settings and the trash land in temporary folders.
  TempTree home;
  qputenv("HOME", QByteArray::fromStdString(home.root()));
  qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(home.mkdir(".config")));
  qputenv("XDG_DATA_HOME", QByteArray::fromStdString(home.mkdir(".local/share")));
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  TApplication app(argc, argv);
  MainFormTests tests;
  return QTest::qExec(&tests, argc, argv);
}

#include "MainFormTests.moc"
