// The Delete Duplicates dialog, driven as a user would: real widgets, real
// files in a temporary tree, and disposal's own review loop.
#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QScrollBar>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QFontDatabase>
#include <QTextDocumentFragment>
#include <QTimer>
#include <QtTest>
#include <functional>
#include <sys/stat.h>

#include "../disposal/DisposalFakes.h"
#include "DeleteForm.h"
#include "QtMessageBoxes.h"
#include "RecordingHelpEngine.h"
#include "ReviewRules.h"
#include "SummaryForm.h"
#include "WindowParts.h"

using namespace twinsift;
using namespace twinsift::test;

namespace {

// Runs `act` on the dialog once it is shown modally and active. Should a
// check inside fail, the dialog is ended so the test does not hang.
void WhenShown(std::function<void(TDeleteForm*)> act) {
  QTimer::singleShot(0, [act] {
    auto* dialog = qobject_cast<TDeleteForm*>(QApplication::activeModalWidget());
    QVERIFY(dialog != nullptr);
    struct EndIfOpen {
      TDeleteForm* d;
      ~EndIfOpen() {
        if (d->isVisible()) d->done(QDialog::Rejected);
      }
    } guard{dialog};
    QVERIFY(QTest::qWaitForWindowActive(dialog));
    act(dialog);
  });
}

// Runs `act` on the first application-modal window of type T that shows
// up (a window opened after others closed, where a zero timer would fire
// too early); gives up after five seconds.
template <typename T>
void WhenModal(std::function<void(T*)> act) {
  auto* poll = new QTimer;
  auto* waited = new int(0);
  poll->setInterval(20);
  QObject::connect(poll, &QTimer::timeout, [poll, waited, act] {
    auto* window = qobject_cast<T*>(QApplication::activeModalWidget());
    if (window == nullptr && ++*waited < 250) return;
    poll->stop();
    poll->deleteLater();
    delete waited;
    QVERIFY(window != nullptr);
    act(window);
  });
  poll->start();
}

void ClickLine(TDeleteForm* d, int row, Qt::KeyboardModifiers mods = Qt::NoModifier) {
  QListWidget* list = d->FilesListBox;
  const QRect r = list->visualItemRect(list->item(row));
  QTest::mouseClick(list->viewport(), Qt::LeftButton, mods, r.center());
}

// Opens the list's context menu on `row`, by the right button or by the
// menu key on the current line, and presses `key` in it; answers the
// menu's first line, or "no menu".
QString UseMenu(TDeleteForm* d, int row, bool byKey, Qt::Key key) {
  QString first = QStringLiteral("no menu");
  QTimer::singleShot(0, [&] {
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (menu == nullptr) return;
    first = menu->actions().first()->text() + (menu->actions().first()->isEnabled() ? " (enabled)" : "");
    QTest::keyClick(menu, key);
  });
  QListWidget* list = d->FilesListBox;
  const QPoint at = list->visualItemRect(list->item(row)).center();
  if (byKey) {
    list->setCurrentRow(row, QItemSelectionModel::NoUpdate);
    // What the platform sends for the menu key: to the focused list.
    QContextMenuEvent e(QContextMenuEvent::Keyboard, at, list->viewport()->mapToGlobal(at));
    QApplication::sendEvent(list, &e);
  } else {
    QTest::mousePress(list->viewport(), Qt::RightButton, {}, at);
    QContextMenuEvent e(QContextMenuEvent::Mouse, at, list->viewport()->mapToGlobal(at));
    QApplication::sendEvent(list->viewport(), &e);
    QTest::mouseRelease(list->viewport(), Qt::RightButton, {}, at);
  }
  QCoreApplication::processEvents();  // a timer with no menu to meet ends here
  return first;
}

std::vector<int> Highlighted(const TDeleteForm* d) {
  std::vector<int> on;
  for (std::size_t i = 0; i < d->lineCount(); ++i) {
    if (d->isLineHighlighted(i)) on.push_back(int(i));
  }
  return on;
}

// A tree with a content group {a/x, b/x} and, with names on, a name group
// {a/x, b/x}; and c/y alone in the content group when `third` is set.
struct Review {
  TempTree tree;
  FakeFileOps files;
  FakeMessages messages;
  FolderTrash trash{tree.mkdir(".bin")};
  SearchOptions options;
  SearchResult result;
  std::vector<std::string> fullNames;

  explicit Review(bool names, const std::vector<std::string>& readOnly = {}) {
    options.IdenticalFilename = names;
    result = SearchReviewTree(tree, options, messages, readOnly);
  }
  // The line of the n-th listing of `rel` (keepers are known only after the
  // choice, so this asks after disposal has put them first).
  int lineOf(const std::string& rel, int nth = 0) {
    GroupList copy = result.Groups;
    ChooseKeepers(copy, files);
    ReviewLogLines(copy, {}, &fullNames);
    for (std::size_t i = 0; i < fullNames.size(); ++i) {
      if (fullNames[i] == tree.path(rel) && nth-- == 0) return static_cast<int>(i);
    }
    return -1;
  }
  std::function<void(TDeleteForm&)> prepare;
  DisposalReport run(std::vector<std::string> protectedFolders = {}, SummaryView* summary = nullptr) {
    const DisposalServices services{messages,
                                    files,
                                    trash,
                                    [this] {
                                      auto form = std::make_unique<TDeleteForm>();
                                      form->setMessages(&messages);
                                      if (prepare) prepare(*form);
                                      return form;
                                    },
                                    DateTimeSeparators{},
                                    std::move(protectedFolders),
                                    summary};
    return ProcessDuplicateGroups(result.Groups, options, services);
  }
  bool exists(const std::string& rel) const { return Exists(tree.path(rel)); }
};

}  // namespace

class DeleteFormTests : public QObject {
  Q_OBJECT
 private slots:
  void layoutIsAsGiven();
  void tabOrderAndDefaultButton();
  void linesAreHighlightedByClickShiftAndCtrl();
  void okRemovesTheHighlightedFiles();
  void cancelCloseBoxAndEnterRemoveNothing();
  void escDoesNothing();
  void enterPressesTheFocusedButton();
  void highlightedSeparatorsRemoveNothing();
  void readOnlyQuestionAnsweredYesAndNo();
  void fileListedTwiceIsRemovedOnce();
  void nameGroupsAreToldApartAndGuarded();
  void summaryListsWhatStayedOnce();
  void openFileFolderAndSaveList();
  void identicalFoldersAreAViewOfTheirOwn();
  void messageBoxesAreModalWithoutIcon();
  void linesTellTheirFileInTooltips();
  void columnsStayAlignedWithWideCharacters();
  void contextMenuHighlightsByTheRules();
  void ctrlAThenOkAsksAndNoLeavesEveryFile();
  void keptCopyAndProtectedLinesAreToldApart();
  void screenshot();
};

void DeleteFormTests::layoutIsAsGiven() {
  TDeleteForm form;
  QCOMPARE(form.windowTitle(), QStringLiteral("Delete Duplicates"));
  QCOMPARE(form.size(), QSize(506, 271));
  QCOMPARE(form.minimumSize(), form.maximumSize());
  QVERIFY(!(form.windowFlags() & Qt::WindowContextHelpButtonHint));
  QVERIFY(!(form.windowFlags() & Qt::WindowMinMaxButtonsHint));
  QVERIFY(form.windowFlags() & Qt::WindowSystemMenuHint);

  struct Expect {
    const char* name;
    QRect geometry;
  };
  for (const Expect& e : {Expect{"FilesListBox", {8, 48, 489, 185}}, Expect{"OKBitBtn", {144, 240, 89, 25}},
                          Expect{"KeepAllBitBtn", {272, 240, 89, 25}}, Expect{"Label1", {8, 8, 489, 17}},
                          Expect{"Label2", {8, 24, 489, 17}}}) {
    auto* w = form.findChild<QWidget*>(QString::fromLatin1(e.name));
    QVERIFY2(w != nullptr, e.name);
    QCOMPARE(w->geometry(), e.geometry);
  }
  QCOMPARE(form.FilesListBox->font().family(), QStringLiteral("Courier New"));
  QCOMPARE(form.FilesListBox->font().pixelSize(), 11);
  QCOMPARE(form.font().family(), QStringLiteral("MS Sans Serif"));
  QCOMPARE(form.font().pixelSize(), 11);
  QCOMPARE(form.OKBitBtn->font().family(), QStringLiteral("MS Sans Serif"));
  QCOMPARE(form.FilesListBox->selectionMode(), QAbstractItemView::ExtendedSelection);
  QCOMPARE(form.OKBitBtn->text(), QStringLiteral("&OK"));
  QCOMPARE(form.KeepAllBitBtn->text(), QStringLiteral("&Cancel"));
  QCOMPARE(form.Label1->text(),
           QStringLiteral("Duplicate files are displayed in groups below. Highlight the files you want to delete"));
  QCOMPARE(form.Label2->text(),
           QStringLiteral("and click OK and they will be deleted. Click Cancel to exit without deleting anything."));
  QVERIFY(form.Label1->alignment() & Qt::AlignHCenter);
  QVERIFY(form.Label2->alignment() & Qt::AlignHCenter);

  form.addLine("first");
  form.addLine("");
  form.addLine("third");
  form.show();
  QCOMPARE(form.FilesListBox->visualItemRect(form.FilesListBox->item(0)).height(), 14);
  QCOMPARE(form.FilesListBox->visualItemRect(form.FilesListBox->item(1)).height(), 14);
}

void DeleteFormTests::tabOrderAndDefaultButton() {
  TDeleteForm form;
  QVERIFY(form.KeepAllBitBtn->isDefault());
  QVERIFY(!form.OKBitBtn->isDefault());
  form.show();
  QVERIFY(QTest::qWaitForWindowActive(&form));
  const std::vector<QWidget*> order = {form.FilesListBox, form.OKBitBtn, form.KeepAllBitBtn, form.FilesListBox};
  QCOMPARE(QApplication::focusWidget(), order[0]);
  for (std::size_t i = 1; i < order.size(); ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), order[i]);
  }
}

void DeleteFormTests::linesAreHighlightedByClickShiftAndCtrl() {
  TDeleteForm form;
  for (int i = 0; i < 8; ++i) form.addLine("line " + std::to_string(i));
  form.show();
  QVERIFY(QTest::qWaitForWindowExposed(&form));
  auto highlighted = [&form] {
    std::vector<std::size_t> on;
    for (std::size_t i = 0; i < form.lineCount(); ++i) {
      if (form.isLineHighlighted(i)) on.push_back(i);
    }
    return on;
  };
  ClickLine(&form, 1);
  QCOMPARE(highlighted(), (std::vector<std::size_t>{1}));
  ClickLine(&form, 4, Qt::ShiftModifier);
  QCOMPARE(highlighted(), (std::vector<std::size_t>{1, 2, 3, 4}));
  ClickLine(&form, 3, Qt::ControlModifier);
  QCOMPARE(highlighted(), (std::vector<std::size_t>{1, 2, 4}));
  ClickLine(&form, 6, Qt::ControlModifier);
  QCOMPARE(highlighted(), (std::vector<std::size_t>{1, 2, 4, 6}));
  ClickLine(&form, 0);
  QCOMPARE(highlighted(), (std::vector<std::size_t>{0}));
  QVERIFY(!form.isLineHighlighted(99));
}

void DeleteFormTests::okRemovesTheHighlightedFiles() {
  Review r(false);
  const int ax = r.lineOf("t/a/x"), cy = r.lineOf("t/c/y");
  WhenShown([&](TDeleteForm* d) {
    QCOMPARE(d->FilesListBox->count(), 4);
    QCOMPARE(d->FilesListBox->item(3)->text(), QString());
    ClickLine(d, ax);
    ClickLine(d, cy, Qt::ControlModifier);
    QTest::mouseClick(d->OKBitBtn, Qt::LeftButton);
  });
  const DisposalReport report = r.run();
  QVERIFY(!r.exists("t/a/x"));
  QVERIFY(!r.exists("t/c/y"));
  QVERIFY(r.exists("t/b/x"));
  QCOMPARE(report.Removed, std::size_t{2});
  QVERIFY(r.messages.shown.empty());
}

void DeleteFormTests::cancelCloseBoxAndEnterRemoveNothing() {
  const std::vector<std::pair<const char*, std::function<void(TDeleteForm*)>>> ways = {
      {"Cancel", [](TDeleteForm* d) { QTest::mouseClick(d->KeepAllBitBtn, Qt::LeftButton); }},
      {"close box", [](TDeleteForm* d) { d->close(); }},
      {"Enter in the list", [](TDeleteForm* d) {
         d->FilesListBox->setFocus();
         QTest::keyClick(d->FilesListBox, Qt::Key_Return);
       }},
  };
  for (const auto& [what, act] : ways) {
    Review r(false);
    const int ax = r.lineOf("t/a/x");
    bool stillOpen = false;
    WhenShown([&, act = act](TDeleteForm* d) {
      ClickLine(d, ax);
      act(d);
      QCoreApplication::processEvents();  // events that went through the window system queue
      stillOpen = d->isVisible();
    });
    const DisposalReport report = r.run();
    QVERIFY2(!stillOpen, what);
    QVERIFY2(r.exists("t/a/x"), what);
    QCOMPARE(report.Removed, std::size_t{0});
  }
}

void DeleteFormTests::escDoesNothing() {
  Review r(false);
  const int ax = r.lineOf("t/a/x");
  bool openAfterEsc = false;
  WhenShown([&](TDeleteForm* d) {
    ClickLine(d, ax);
    QTest::keyClick(d->FilesListBox, Qt::Key_Escape);
    QTest::keyClick(d, Qt::Key_Escape);
    openAfterEsc = d->isVisible() && d->isLineHighlighted(static_cast<std::size_t>(ax));
    QTest::mouseClick(d->OKBitBtn, Qt::LeftButton);
  });
  r.run();
  QVERIFY(openAfterEsc);
  QVERIFY(!r.exists("t/a/x"));  // the dialog went on to OK
}

void DeleteFormTests::enterPressesTheFocusedButton() {
  Review r(false);
  const int ax = r.lineOf("t/a/x");
  WhenShown([&](TDeleteForm* d) {
    ClickLine(d, ax);
    QTest::keyClick(d->FilesListBox, Qt::Key_Tab);  // focus to OK
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(d->OKBitBtn));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
  });
  r.run();
  QVERIFY(!r.exists("t/a/x"));
}

void DeleteFormTests::highlightedSeparatorsRemoveNothing() {
  Review r(true);
  r.lineOf("t/a/x");
  const std::vector<std::string> names = r.fullNames;
  WhenShown([&](TDeleteForm* d) {
    bool first = true;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (!names[i].empty()) continue;
      ClickLine(d, static_cast<int>(i), first ? Qt::NoModifier : Qt::ControlModifier);
      first = false;
    }
    QTest::mouseClick(d->OKBitBtn, Qt::LeftButton);
  });
  const DisposalReport report = r.run();
  QCOMPARE(report.Removed, std::size_t{0});
  QVERIFY(r.messages.shown.empty());
  QVERIFY(r.exists("t/a/x") && r.exists("t/b/x") && r.exists("t/c/y"));
}

void DeleteFormTests::readOnlyQuestionAnsweredYesAndNo() {
  Review r(false, {"t/a/x", "t/c/y"});
  const int ax = r.lineOf("t/a/x"), cy = r.lineOf("t/c/y"), bx = r.lineOf("t/b/x");
  // Every copy of the group is highlighted: Yes to that question first.
  r.messages.answers = {MessageResult::Yes, MessageResult::No, MessageResult::Yes};
  WhenShown([&](TDeleteForm* d) {
    ClickLine(d, ax);
    ClickLine(d, cy, Qt::ControlModifier);
    ClickLine(d, bx, Qt::ControlModifier);
    QTest::mouseClick(d->OKBitBtn, Qt::LeftButton);
  });
  r.run();
  QCOMPARE(r.messages.shown.size(), std::size_t{3});
  const std::string first = r.tree.path(ax < cy ? "t/a/x" : "t/c/y");
  const std::string second = r.tree.path(ax < cy ? "t/c/y" : "t/a/x");
  QCOMPARE(r.messages.shown[1].text, "The file named " + first + " is read-only. Delete anyway?");
  QCOMPARE(r.messages.shown[1].title, std::string("Warning"));
  QVERIFY(Exists(first));
  QCOMPARE(ModeOf(first), 0444u);
  QVERIFY(!Exists(second));
  QVERIFY(!r.exists("t/b/x"));
}

void DeleteFormTests::fileListedTwiceIsRemovedOnce() {
  Review r(true);
  const int once = r.lineOf("t/a/x", 0), twice = r.lineOf("t/a/x", 1);
  QVERIFY(once >= 0 && twice > once);
  WhenShown([&](TDeleteForm* d) {
    ClickLine(d, once);
    ClickLine(d, twice, Qt::ControlModifier);
    QTest::mouseClick(d->OKBitBtn, Qt::LeftButton);
  });
  const DisposalReport report = r.run();
  QVERIFY(!r.exists("t/a/x"));
  QVERIFY(r.messages.shown.empty());
  QCOMPARE(report.Removed, std::size_t{1});
  QVERIFY(report.NotRemoved.empty());
}

void DeleteFormTests::messageBoxesAreModalWithoutIcon() {
  struct Case {
    MessageButtons buttons;
    QMessageBox::StandardButton press;
    MessageResult expected;
  };
  for (const Case& c : {Case{MessageButtons::Ok, QMessageBox::Ok, MessageResult::Ok},
                        Case{MessageButtons::OkCancel, QMessageBox::Cancel, MessageResult::Cancel},
                        Case{MessageButtons::YesNo, QMessageBox::Yes, MessageResult::Yes},
                        Case{MessageButtons::YesNo, QMessageBox::No, MessageResult::No},
                        Case{MessageButtons::YesNoDefaultNo, QMessageBox::Yes, MessageResult::Yes},
                        Case{MessageButtons::YesNoDefaultNo, QMessageBox::No, MessageResult::No}}) {
    bool checked = false;
    QTimer::singleShot(0, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      QVERIFY(box != nullptr);
      QCOMPARE(box->windowTitle(), QStringLiteral("Title"));
      QCOMPARE(box->text(), QStringLiteral("Some <b>text</b> caf\u00e9"));
      QCOMPARE(box->textFormat(), Qt::PlainText);
      QCOMPARE(box->icon(), QMessageBox::NoIcon);
      QCOMPARE(box->windowModality(), Qt::ApplicationModal);
      QCOMPARE(box->buttons().size(), c.buttons == MessageButtons::Ok ? 1 : 2);
      for (QAbstractButton* b : box->buttons()) QVERIFY(b->icon().isNull());
      QVERIFY(box->defaultButton() == box->buttons().first() ||
              box->buttonRole(box->defaultButton()) != QMessageBox::RejectRole);
      QCOMPARE(box->defaultButton(), box->button(c.buttons == MessageButtons::YesNoDefaultNo ? QMessageBox::No
                                                 : c.buttons == MessageButtons::YesNo ? QMessageBox::Yes
                                                                                      : QMessageBox::Ok));
      checked = true;
      QTest::mouseClick(box->button(c.press), Qt::LeftButton);
    });
    QtMessageBoxes boxes;
    QCOMPARE(boxes.show("Some <b>text</b> caf\xC3\xA9", "Title", c.buttons), c.expected);
    QVERIFY(checked);
  }
}

// Each file's line tells its full name, size and date in its tooltip, as
// plain text whatever the name holds (bytes that are no UTF-8 show as
// "\xE9" escapes); the lines themselves stay as the log has them.
void DeleteFormTests::linesTellTheirFileInTooltips() {
  RecordStore store;
  GroupList groups(2);
  groups[0].Members = {store.makeEntry("/tmp/data/backup/2019/", "img001.jpg", 35965.93, 1234567),
                       store.makeEntry("/tmp/data/backup/2009/", "img001.jpg", 35965.5, 1234567)};
  groups[1].Members = {store.makeEntry("/tmp/<b>odd</b>/", std::string("caf\xe9.txt"), 36000.0, 5),
                       store.makeEntry("/tmp/x/", std::string("caf\xe9.txt"), 36000.0, 5)};
  const std::vector<std::string> lines = ReviewLogLines(groups, {});
  TDeleteForm form(nullptr, &groups);
  for (const std::string& line : lines) form.addLine(line);
  QCOMPARE(form.lineCount(), std::size_t(6));
  const auto tip = [&](int row) {
    return QTextDocumentFragment::fromHtml(form.FilesListBox->item(row)->toolTip()).toPlainText();
  };
  // The two shown names read alike; the tooltips tell them apart.
  QCOMPARE(tip(0), QString("/tmp/data/backup/2019/img001.jpg\nSize: 1234567 bytes\nDate: 1998-06-19 22:19:12"));
  QCOMPARE(tip(1), QString("/tmp/data/backup/2009/img001.jpg\nSize: 1234567 bytes\nDate: 1998-06-19 12:00:00"));
  QCOMPARE(form.FilesListBox->item(2)->toolTip(), QString());  // a group's closing line
  QCOMPARE(tip(3), QString("/tmp/<b>odd</b>/caf\\xE9.txt\nSize: 5 bytes\nDate: 1998-07-24 00:00:00"));
  QVERIFY(tip(4).startsWith(QString("/tmp/x/caf\\xE9.txt\n")));
  for (int i = 0; i < 6; ++i) QCOMPARE(form.FilesListBox->item(i)->text(), DisplayLine(lines[std::size_t(i)]));
}

// With names of Chinese and Japanese characters, whose glyphs come from
// another face and are wider than the list's cells, the size and date
// columns still line up: every file's line ends at the same place.
void DeleteFormTests::columnsStayAlignedWithWideCharacters() {
  if (QFontDatabase::families(QFontDatabase::SimplifiedChinese).isEmpty())
    QSKIP("no face with Chinese characters (scripts/setup.sh installs fonts-wqy-microhei)");
  RecordStore store;
  GroupList groups(2);
  groups[0].Members = {store.makeEntry("/tmp/data/", "img001.jpg", 35965.93, 1234),
                       store.makeEntry("/tmp/\xe6\x95\xb0\xe6\x8d\xae/", "\xe5\x9b\xbe\xe7\x89\x87.jpg", 35965.93, 1234)};
  groups[1].Members = {store.makeEntry("/tmp/\xe5\x86\x99\xe7\x9c\x9f/\xe3\x81\x97\xe3\x82\x83\xe3\x81\x97\xe3\x82\x93/", "a.png", 35965.93, 99),
                       store.makeEntry("/tmp/other/", "a.png", 35965.93, 99)};
  TDeleteForm form(nullptr, &groups);
  for (const std::string& line : ReviewLogLines(groups, {})) form.addLine(line);
  form.show();
  QVERIFY(QTest::qWaitForWindowExposed(&form));
  QListWidget* list = form.FilesListBox;
  list->setCurrentIndex(QModelIndex());  // no focus frame across a line
  const QImage image = list->viewport()->grab().toImage();
  const QColor background = image.pixelColor(image.width() - 1, image.height() - 1);
  std::vector<int> ends;
  for (int row : {0, 1, 3, 4}) {
    const QRect r = list->visualItemRect(list->item(row));
    int last = -1;
    for (int x = 0; x < image.width(); ++x)
      for (int y = r.top(); y <= r.bottom() && y < image.height(); ++y)
        if (qGray(image.pixel(x, y)) < qGray(background.rgb()) - 60) last = x;
    ends.push_back(last);
  }
  QVERIFY(ends[0] > 0 && ends[0] < image.width() - 4);
  for (int end : ends) QCOMPARE(end, ends[0]);
}

// The rules of the context menu, reached by the right button and by the
// menu key with their accelerators, on the lines of a real review; the
// right button leaves the highlights as they were.
void DeleteFormTests::contextMenuHighlightsByTheRules() {
  Review r(true);  // content {b/x kept, a/x, c/y}, name {b/x kept, a/x}
  const int ax = r.lineOf("t/a/x"), ax2 = r.lineOf("t/a/x", 1), bx = r.lineOf("t/b/x"), cy = r.lineOf("t/c/y");
  const int bx2 = r.lineOf("t/b/x", 1);
  WhenShown([&](TDeleteForm* d) {
    QCOMPARE(UseMenu(d, ax, false, Qt::Key_I), QStringLiteral("0 files, 0 bytes highlighted"));
    QCOMPARE(Highlighted(d), (std::vector<int>{ax, ax2}));
    // Keep This Copy on c/y: its group only.
    QCOMPARE(UseMenu(d, cy, true, Qt::Key_K), QStringLiteral("1 file, 3 bytes highlighted"));
    std::vector<int> expected{ax, ax2, bx};
    std::sort(expected.begin(), expected.end());
    QCOMPARE(Highlighted(d), expected);
    // The right button on an unhighlighted line leaves the highlights.
    QCOMPARE(UseMenu(d, bx2, false, Qt::Key_C), QStringLiteral("2 files, 6 bytes highlighted"));
    QCOMPARE(Highlighted(d), std::vector<int>{});
    UseMenu(d, cy, false, Qt::Key_A);
    expected = {ax, ax2, cy};
    std::sort(expected.begin(), expected.end());
    QCOMPARE(Highlighted(d), expected);
    QTest::mouseClick(d->OKBitBtn, Qt::LeftButton);
  });
  r.run();
  // a/x is listed in both groups: it goes once, and nothing is shown.
  QVERIFY(r.messages.shown.empty());
  QVERIFY(!r.exists("t/a/x"));
  QVERIFY(!r.exists("t/c/y"));
  QVERIFY(r.exists("t/b/x"));
}

// Ctrl+A highlights every copy of every group: OK asks once, No the default,
// and No goes back to the review with every highlight as it was.
void DeleteFormTests::ctrlAThenOkAsksAndNoLeavesEveryFile() {
  Review r(true);
  r.messages.answers = {MessageResult::No};
  std::vector<int> before;
  bool shownAgain = false;
  r.messages.onShow = [&] {
    WhenShown([&](TDeleteForm* d) {
      shownAgain = true;
      QCOMPARE(Highlighted(d), before);
      QTest::mouseClick(d->KeepAllBitBtn, Qt::LeftButton);
    });
  };
  WhenShown([&](TDeleteForm* d) {
    ClickLine(d, 0);
    QTest::keyClick(d->FilesListBox, Qt::Key_A, Qt::ControlModifier);
    QCOMPARE(int(Highlighted(d).size()), d->FilesListBox->count());
    before = Highlighted(d);
    QTest::mouseClick(d->OKBitBtn, Qt::LeftButton);
  });
  const DisposalReport report = r.run();
  QVERIFY(shownAgain);
  QCOMPARE(r.messages.shown.size(), std::size_t{1});
  QCOMPARE(r.messages.shown[0].text, std::string("All copies of 2 groups are highlighted. Every copy of those files "
                                                 "will be deleted. Delete them anyway?"));
  QCOMPARE(r.messages.shown[0].buttons, MessageButtons::YesNoDefaultNo);
  QCOMPARE(report.Removed, std::size_t{0});
  QVERIFY(r.exists("t/a/x") && r.exists("t/b/x") && r.exists("t/c/y"));
}

// Each group's first line says in its tooltip that it is the copy kept, and
// why; a protected folder's files are kept first, can't be highlighted (not
// by a click, not by Ctrl+A, not by a rule) and stay.
void DeleteFormTests::keptCopyAndProtectedLinesAreToldApart() {
  Review r(false);  // {b/x newest, a/x, c/y}; t/a protected keeps a/x
  const auto tip = [](TDeleteForm* d, int row) {
    return QTextDocumentFragment::fromHtml(d->FilesListBox->item(row)->toolTip()).toPlainText();
  };
  WhenShown([&](TDeleteForm* d) {
    QVERIFY2(tip(d, 0).startsWith("kept: in a protected folder\nprotected: "), qPrintable(tip(d, 0)));
    QVERIFY(tip(d, 0).contains(QString::fromStdString(r.tree.path("t/a/x"))));
    QVERIFY(!tip(d, 1).startsWith("kept"));
    ClickLine(d, 0);
    QCOMPARE(Highlighted(d), std::vector<int>{});
    QTest::keyClick(d->FilesListBox, Qt::Key_A, Qt::ControlModifier);
    QCOMPARE(Highlighted(d), (std::vector<int>{1, 2, 3}));
    UseMenu(d, 1, false, Qt::Key_K);  // Keep This Copy: b/x; a/x stays unhighlighted regardless
    QCOMPARE(Highlighted(d), (std::vector<int>{2}));
    QCOMPARE(UseMenu(d, 1, false, Qt::Key_A), QStringLiteral("1 file, 3 bytes highlighted"));
    QCOMPARE(Highlighted(d), (std::vector<int>{1, 2}));
    QTest::mouseClick(d->OKBitBtn, Qt::LeftButton);
  });
  r.run({r.tree.path("t/a")});
  QVERIFY(r.messages.shown.empty());
  QVERIFY(r.exists("t/a/x"));
  QVERIFY(!r.exists("t/b/x"));
  QVERIFY(!r.exists("t/c/y"));

  // Without a review log the dialog is as before: no menu, no marks.
  TDeleteForm plain;
  plain.addLine("line");
  plain.show();
  QVERIFY(QTest::qWaitForWindowExposed(&plain));
  QCOMPARE(UseMenu(&plain, 0, false, Qt::Key_Escape), QStringLiteral("no menu"));
}

// A name group says what it is on its first line; no rule takes a file
// whose content has no copy, and highlighting one by hand asks once before
// OK removes it (No: back to the review as it was).
void DeleteFormTests::nameGroupsAreToldApartAndGuarded() {
  Review r(true);
  r.tree.write("t/a/notes.txt", "mine");
  r.tree.write("t/b/notes.txt", "yours");
  r.result = SearchReviewTree(r.tree, r.options, r.messages);
  // The notes group's second line (its first is the kept copy).
  const int notes = std::max(r.lineOf("t/a/notes.txt"), r.lineOf("t/b/notes.txt"));
  QVERIFY(notes > 0 && std::min(r.lineOf("t/a/notes.txt"), r.lineOf("t/b/notes.txt")) == notes - 1);
  r.messages.answers = {MessageResult::No};
  std::vector<int> before;
  r.messages.onShow = [&] {
    WhenShown([&](TDeleteForm* d) {
      QCOMPARE(Highlighted(d), before);
      QTest::mouseClick(d->KeepAllBitBtn, Qt::LeftButton);
    });
  };
  RecordingHelpEngine help;
  r.prepare = [&](TDeleteForm& form) { form.setHelp(&help); };
  WhenShown([&](TDeleteForm* d) {
    // F1 opens the review's topic, which tells of name groups.
    QTest::keyClick(d->FilesListBox, Qt::Key_F1);
    QCOMPARE(help.calls, (std::vector<std::pair<unsigned, std::uint32_t>>{{HELP_CONTEXT, kReviewHelpContext}}));
    QVERIFY2(d->FilesListBox->item(0)->text().endsWith("  same content"), qPrintable(d->FilesListBox->item(0)->text()));
    QVERIFY(d->FilesListBox->item(notes - 1)->text().endsWith("  same name, contents differ"));
    UseMenu(d, 0, false, Qt::Key_A);
    const std::vector<int> ruled = Highlighted(d);
    QVERIFY(std::find(ruled.begin(), ruled.end(), notes) == ruled.end());
    QVERIFY(std::find(ruled.begin(), ruled.end(), notes - 1) == ruled.end());
    ClickLine(d, notes, Qt::ControlModifier);
    QVERIFY(d->windowTitle().startsWith("Delete Duplicates - "));
    QVERIFY(d->windowTitle().endsWith(" highlighted"));
    before = Highlighted(d);
    QTest::mouseClick(d->OKBitBtn, Qt::LeftButton);
  });
  const DisposalReport report = r.run();
  QCOMPARE(r.messages.shown.size(), std::size_t{1});
  QCOMPARE(r.messages.shown[0].text, NoCopyQuestion(1));
  QCOMPARE(r.messages.shown[0].buttons, MessageButtons::YesNoDefaultNo);
  QCOMPARE(report.Removed, std::size_t{0});
  QVERIFY(r.exists("t/a/notes.txt") && r.exists("t/b/notes.txt"));
}

// One window at the end: the totals, and each file that stayed once with
// its reason in the command line's words; no box per file.
void DeleteFormTests::summaryListsWhatStayedOnce() {
  Review r(true);
  const int ax = r.lineOf("t/a/x"), ax2 = r.lineOf("t/a/x", 1), cy = r.lineOf("t/c/y");
  QStringList left;
  QString totals;
  WhenShown([&](TDeleteForm* d) {
    ClickLine(d, ax);
    ClickLine(d, ax2, Qt::ControlModifier);
    ClickLine(d, cy, Qt::ControlModifier);
    // c/y is replaced by another file of the same name meanwhile.
    ::unlink(r.tree.path("t/c/y").c_str());
    r.tree.write("t/c/y", "new");
    WhenModal<TSummaryForm>([&](TSummaryForm* s) {
      totals = s->TotalsLabel->text();
      for (int i = 0; i < s->LeftListBox->count(); ++i) left << s->LeftListBox->item(i)->text();
      QTest::mouseClick(s->OKButton, Qt::LeftButton);
    });
    QTest::mouseClick(d->OKBitBtn, Qt::LeftButton);
  });
  QtSummaryView view(nullptr);
  const DisposalReport report = r.run({}, &view);
  QVERIFY(r.messages.shown.empty());
  QVERIFY(!r.exists("t/a/x"));
  QCOMPARE(totals, QStringLiteral("Moved 1 file (3 bytes) to the trash."));
  QCOMPARE(left.size(), 1);
  QVERIFY2(left[0].startsWith("kept (changed since the search): ") && left[0].endsWith(QString::fromStdString(r.tree.path("t/c/y"))),
           qPrintable(left[0]));
  QCOMPARE(report.NotRemoved.size(), std::size_t{1});
}

// The menu opens a line's file or folder with the desktop's handler (the
// name's bytes as they are) and saves the list as the command line writes
// it; an existing name is replaced only after a question.
void DeleteFormTests::openFileFolderAndSaveList() {
  Review r(false);
  r.tree.write("t/d/caf\xe9", "dup");
  r.result = SearchReviewTree(r.tree, r.options, r.messages);
  const int odd = r.lineOf("t/d/caf\xe9");
  QVERIFY(odd >= 0);
  const std::string saved = r.tree.write("list.json", "old");
  std::vector<QByteArray> opened;
  r.prepare = [&](TDeleteForm& form) {
    form.OpenUrl = [&](const QUrl& url) {
      opened.push_back(url.toEncoded());
      return true;
    };
    form.AskSavePlace = [&] { return std::make_optional(std::make_pair(saved, std::string("json"))); };
  };
  r.messages.answers = {MessageResult::No, MessageResult::Yes};
  std::string afterNo;
  WhenShown([&](TDeleteForm* d) {
    UseMenu(d, odd, false, Qt::Key_E);
    UseMenu(d, odd, false, Qt::Key_D);
    UseMenu(d, odd, false, Qt::Key_S);  // asked: No
    afterNo = ReadFile(saved);
    UseMenu(d, odd, false, Qt::Key_S);  // asked: Yes
  });
  r.run();
  const QByteArray dir = QByteArray::fromStdString(r.tree.path("t/d/")).toPercentEncoding("/");
  QCOMPARE(opened, (std::vector<QByteArray>{"file://" + dir + "caf%E9", "file://" + dir}));
  QCOMPARE(r.messages.shown.size(), std::size_t{2});
  QCOMPARE(r.messages.shown[0].text, "The file named " + saved + " already exists. Replace it?");
  QCOMPARE(afterNo, std::string("old"));
  const std::string json = ReadFile(saved);
  QVERIFY2(json.rfind("{\"groups\": [", 0) == 0, json.c_str());
  QVERIFY(json.find("caf\\udce9") != std::string::npos);
}

// "Show Identical Folders" puts the identical folders in the list, kept
// folder first (not highlightable); OK then removes the highlighted folders,
// file by file as the command line does, and no file of the file groups.
void DeleteFormTests::identicalFoldersAreAViewOfTheirOwn() {
  TempTree tree;
  tree.write("t/a/x", "one");
  tree.write("t/a/sub/y", "two");
  tree.write("t/b/x", "one");
  tree.write("t/b/sub/y", "two");
  tree.write("t/c/z", "one");  // a file group's third copy, outside the folders
  tree.setMtime("t/a/x", 1000000000);
  SearchOptions options;
  options.PromptLog = true;
  options.Recycle = false;
  SearchScope scope;
  scope.Folders = FolderSearch::Identical;
  scope.FolderFilesInGroups = true;
  NullProgressSink progress;
  FakeMessages messages;
  SearchResult result = RunSearch({tree.path("t") + "/"}, options, scope, RealFileSystem(), progress, messages);
  QCOMPARE(result.Folders.Groups.size(), std::size_t{1});
  QVERIFY(!result.Groups.empty());  // the files inside the folders are still in groups
  FakeFileOps files;
  FolderTrash trash{tree.mkdir(".bin")};
  QString title;
  WhenShown([&](TDeleteForm* d) {
    QVERIFY(d->FilesListBox->isVisible());
    UseMenu(d, 0, false, Qt::Key_L);
    QVERIFY(d->FoldersListBox->isVisible() && !d->FilesListBox->isVisible());
    QCOMPARE(d->FoldersListBox->count(), 3);
    QVERIFY(!(d->FoldersListBox->item(0)->flags() & Qt::ItemIsSelectable));
    QVERIFY(d->FoldersListBox->item(1)->text().contains("2 files"));
    QTest::keyClick(d->FoldersListBox, Qt::Key_A, Qt::ControlModifier);
    title = d->windowTitle();
    QTest::mouseClick(d->OKBitBtn, Qt::LeftButton);
  });
  const DisposalServices services{messages, files, trash, [] { return std::make_unique<TDeleteForm>(); },
                                  DateTimeSeparators{}, {}, nullptr, &result.Folders};
  const DisposalReport report = ProcessDuplicateGroups(result.Groups, options, services);
  QCOMPARE(title, QStringLiteral("Delete Duplicates - 1 folder highlighted"));
  QCOMPARE(report.Folders.Removed, std::uint64_t{1});
  QCOMPARE(report.Removed, std::size_t{0});
  // The newer folder stays whole; the other is gone; the third copy stays.
  QVERIFY(Exists(tree.path("t/b/x")) && Exists(tree.path("t/b/sub/y")));
  QVERIFY(!Exists(tree.path("t/a")));
  QVERIFY(Exists(tree.path("t/c/z")));
}

void DeleteFormTests::screenshot() {
  // Set TWINSIFT_SCREENSHOT to a file name to see the dialog with a log.
  const QByteArray where = qgetenv("TWINSIFT_SCREENSHOT");
  if (where.isEmpty()) QSKIP("TWINSIFT_SCREENSHOT not set");
  RecordStore store;
  GroupList groups(3);
  groups[0].Members = {store.makeEntry("/usr/share/doc/readme/", "README.txt", 35965.93, 1234),
                       store.makeEntry("/home/user/Documents/old copies/", "README.txt", 35965.0049, 1234)};
  groups[1].Members = {store.makeEntry("/home/user/", "photo.jpg", 40000.5, 5000000000ull),
                       store.makeEntry("/home/user/Pictures/2019/holiday/", "photo.jpg", 40000.5, 5000000000ull),
                       store.makeEntry("/media/backup/", "caf\xC3\xA9.jpg", 39000.25, 5000000000ull)};
  groups[2].Members = {store.makeEntry("/tmp/", "empty", 45000.0, 0)};
  TDeleteForm form;
  for (const std::string& line : ReviewLogLines(groups, {})) form.addLine(line);
  form.show();
  QVERIFY(QTest::qWaitForWindowExposed(&form));
  ClickLine(&form, 1);
  ClickLine(&form, 4, Qt::ControlModifier);
  QVERIFY(form.grab().save(QString::fromLocal8Bit(where)));

  bool saved = false;
  QTimer::singleShot(0, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    QVERIFY(box != nullptr);
    QVERIFY(QTest::qWaitForWindowExposed(box));
    saved = box->grab().save(QString::fromLocal8Bit(where + ".box.png"));
    QTest::mouseClick(box->button(QMessageBox::No), Qt::LeftButton);
  });
  QtMessageBoxes().show("The file named /home/user/Documents/old copies/README.txt is read-only. Delete anyway?",
                        "Warning", MessageButtons::YesNo);
  QVERIFY(saved);

  // The review as disposal fills it (each group's kind on its first line),
  // and the summary of what stayed.
  Review r(true);
  r.tree.write("t/a/notes.txt", "mine");
  r.tree.write("t/b/notes.txt", "yours");
  r.result = SearchReviewTree(r.tree, r.options, r.messages);
  WhenShown([&](TDeleteForm* d) {
    ClickLine(d, 1);
    QVERIFY(d->grab().save(QString::fromLocal8Bit(where + ".review.png")));
  });
  r.run();
  DisposalSummary summary;
  summary.Removed = 14;
  summary.BytesRemoved = 123456;
  summary.Left = {"kept (the file kept in its group changed since the search): /home/user/Pictures/2019/a.jpg",
                  "could not remove (changed since the search): /home/user/notes.txt", "kept (in use): /tmp/x"};
  TSummaryForm form2(summary);
  form2.show();
  QVERIFY(QTest::qWaitForWindowExposed(&form2));
  QVERIFY(form2.grab().save(QString::fromLocal8Bit(where + ".summary.png")));
}

QTEST_MAIN(DeleteFormTests)
#include "DeleteFormTests.moc"
