// The Preferences dialog driven as a person would: through EditSearchOptions,
// with the real dialog answered by clicks and keys.
#include <QtTest>

#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTextBrowser>
#include <functional>
#include <map>

#include "Application.h"
#include "FocusFrame.h"
#include "HelpWindow.h"
#include "PreferencesForm.h"
#include "RecordingHelpEngine.h"
#include "TempTree.h"

using namespace twinsift;
using twinsift::test::RecordingHelpEngine;

namespace {

std::string Describe(const SearchOptions& o) {
  auto b = [](bool v) { return v ? "on" : "off"; };
  return std::string(b(o.IdenticalContent)) + "," + b(o.IdenticalFilename) + "," + b(o.ZeroLength) + "," +
         b(o.PromptLog) + "," + b(o.Recycle);
}

SearchOptions FromText(const QString& text) {
  const QStringList v = text.split(',');
  SearchOptions o;
  o.IdenticalContent = v[0] == "on";
  o.IdenticalFilename = v[1] == "on";
  o.ZeroLength = v[2] == "on";
  o.PromptLog = v[3] == "on";
  o.Recycle = v[4] == "on";
  return o;
}

struct Outcome {
  bool accepted = false;
  bool actRan = false;
  bool leftOpen = false;  // `act` did not end the dialog
};

// Runs EditSearchOptions and lets `act` work on the shown dialog. A dialog
// that `act` leaves open is cancelled, so a failing test can't hang.
Outcome Edit(SearchOptions& options, HelpEngine& help, const std::function<void(TPreferencesForm*)>& act) {
  Outcome out;
  QTimer::singleShot(0, [&] {
    auto* form = qobject_cast<TPreferencesForm*>(QApplication::activeModalWidget());
    if (!form) return;
    out.actRan = true;
    act(form);
    if (form->isVisible()) {
      out.leftOpen = true;
      form->done(QDialog::Rejected);
    }
  });
  out.accepted = EditSearchOptions(nullptr, options, help);
  return out;
}

// The help window a help engine opened; null when none is open.
THelpWindow* ShownHelpWindow() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* help = qobject_cast<THelpWindow*>(w)) return help;
  return nullptr;
}

void Key(TPreferencesForm* form, Qt::Key key) {
  QWidget* target = form->focusWidget() ? form->focusWidget() : form;
  QTest::keyClick(target, key);
}

}  // namespace

class PreferencesTests : public QObject {
  Q_OBJECT

 private slots:
  // The controls show the options; OK with nothing changed keeps them.
  void controlsShowOptions_data() {
    QTest::addColumn<QString>("options");
    QTest::newRow("defaults") << "on,on,off,on,on";
    QTest::newRow("all off") << "off,off,off,off,off";
    QTest::newRow("all on") << "on,on,on,on,on";
    QTest::newRow("mixed") << "off,on,on,off,on";
  }
  void controlsShowOptions() {
    QFETCH(QString, options);
    SearchOptions o = FromText(options);
    RecordingHelpEngine help;
    QString shown;
    const Outcome r = Edit(o, help, [&](TPreferencesForm* f) {
      const SearchOptions s = FromText(options);
      QCOMPARE(f->SameContentCheckBox->isChecked(), s.IdenticalContent);
      QCOMPARE(f->SameNameCheckBox->isChecked(), s.IdenticalFilename);
      QCOMPARE(f->ZeroLengthCheckBox->isChecked(), s.ZeroLength);
      QCOMPARE(f->PromptRadioButton->isChecked(), s.PromptLog);
      QCOMPARE(f->DeleteDuplicatesRadioButton->isChecked(), !s.PromptLog);
      QCOMPARE(f->FilesTrashRadioButton->isChecked(), s.Recycle);
      QCOMPARE(f->FilesDeleteRadioButton->isChecked(), !s.Recycle);
      QTest::mouseClick(f->OKBitBtn, Qt::LeftButton);
    });
    QVERIFY(r.actRan);
    QVERIFY(!r.leftOpen);
    QVERIFY(r.accepted);
    QCOMPARE(QString::fromStdString(Describe(o)), options);
  }

  // Every control changed by mouse, then OK or Cancel or the close box.
  void endings_data() {
    QTest::addColumn<QString>("ending");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("after");
    QTest::newRow("OK") << "ok" << true << "off,off,on,off,off";
    QTest::newRow("Cancel") << "cancel" << false << "on,on,off,on,on";
    QTest::newRow("close box") << "close" << false << "on,on,off,on,on";
  }
  void endings() {
    QFETCH(QString, ending);
    QFETCH(bool, accepted);
    QFETCH(QString, after);
    SearchOptions o;
    RecordingHelpEngine help;
    const Outcome r = Edit(o, help, [&](TPreferencesForm* f) {
      QTest::mouseClick(f->SameContentCheckBox, Qt::LeftButton);
      QTest::mouseClick(f->SameNameCheckBox, Qt::LeftButton);
      QTest::mouseClick(f->ZeroLengthCheckBox, Qt::LeftButton);
      QTest::mouseClick(f->DeleteDuplicatesRadioButton, Qt::LeftButton);
      QTest::mouseClick(f->FilesDeleteRadioButton, Qt::LeftButton);
      // The two radio groups are independent; within one, one is checked.
      QVERIFY(!f->PromptRadioButton->isChecked());
      QVERIFY(!f->FilesTrashRadioButton->isChecked());
      QVERIFY(f->FilesDeleteRadioButton->isChecked() && f->DeleteDuplicatesRadioButton->isChecked());
      if (ending == "ok") QTest::mouseClick(f->OKBitBtn, Qt::LeftButton);
      if (ending == "cancel") QTest::mouseClick(f->CancelBitBtn, Qt::LeftButton);
      if (ending == "close") f->close();
    });
    QVERIFY(r.actRan);
    QVERIFY(!r.leftOpen);
    QCOMPARE(r.accepted, accepted);
    QCOMPARE(QString::fromStdString(Describe(o)), after);
  }

  // Enter presses OK while no button has the focus, and the focused button
  // when one has it; Esc does nothing at all.
  void keys_data() {
    QTest::addColumn<QString>("focus");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("after");
    QTest::newRow("check box focused") << "SameContentCheckBox" << true << "off,on,off,on,on";
    QTest::newRow("radio focused") << "FilesTrashRadioButton" << true << "off,on,off,on,on";
    QTest::newRow("Cancel focused") << "CancelBitBtn" << false << "on,on,off,on,on";
  }
  void keys() {
    QFETCH(QString, focus);
    QFETCH(bool, accepted);
    QFETCH(QString, after);
    SearchOptions o;
    RecordingHelpEngine help;
    bool openAfterEsc = false;
    const Outcome r = Edit(o, help, [&](TPreferencesForm* f) {
      QCOMPARE(f->focusWidget(), static_cast<QWidget*>(f->SameContentCheckBox));
      Key(f, Qt::Key_Space);  // unticks Identical Content
      Key(f, Qt::Key_Escape);
      openAfterEsc = f->isVisible() && f->result() == 0;
      f->findChild<QWidget*>(focus)->setFocus();
      Key(f, Qt::Key_Return);
    });
    QVERIFY(r.actRan);
    QVERIFY(openAfterEsc);
    QVERIFY(!r.leftOpen);
    QCOMPARE(r.accepted, accepted);
    QCOMPARE(QString::fromStdString(Describe(o)), after);
  }

  // Tab lands on the checked button of each radio group, never on the
  // unchecked one; the arrow keys move within a group and check the button
  // they reach. `keys` are key names, and "=Name" checks where the focus is.
  void radioGroupKeys_data() {
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("keys");
    QTest::addColumn<QString>("after");
    QTest::newRow("defaults: Tab and Space change nothing")
        << "on,on,off,on,on" << "Tab Tab Tab =PromptRadioButton Space Tab =FilesTrashRadioButton Space Return"
        << "on,on,off,on,on";
    QTest::newRow("the other buttons checked")
        << "on,on,off,off,off"
        << "Tab Tab Tab =DeleteDuplicatesRadioButton Tab =FilesDeleteRadioButton Tab =OKBitBtn "
           "Backtab Backtab =DeleteDuplicatesRadioButton Backtab =ZeroLengthCheckBox Return"
        << "on,on,off,off,off";
    QTest::newRow("arrows move and check, wrapping")
        << "on,on,off,on,on"
        << "Tab Tab Tab Up =DeleteDuplicatesRadioButton Up =PromptRadioButton Left =DeleteDuplicatesRadioButton "
           "Tab =FilesTrashRadioButton Down =FilesDeleteRadioButton Right =FilesTrashRadioButton "
           "Left =FilesDeleteRadioButton Tab =OKBitBtn Backtab =FilesDeleteRadioButton Return"
        << "on,on,off,off,off";
  }
  void radioGroupKeys() {
    QFETCH(QString, before);
    QFETCH(QString, keys);
    QFETCH(QString, after);
    const std::map<QString, std::pair<Qt::Key, Qt::KeyboardModifiers>> named = {
        {"Tab", {Qt::Key_Tab, Qt::NoModifier}}, {"Backtab", {Qt::Key_Tab, Qt::ShiftModifier}},
        {"Up", {Qt::Key_Up, Qt::NoModifier}},   {"Down", {Qt::Key_Down, Qt::NoModifier}},
        {"Left", {Qt::Key_Left, Qt::NoModifier}}, {"Right", {Qt::Key_Right, Qt::NoModifier}},
        {"Space", {Qt::Key_Space, Qt::NoModifier}}, {"Return", {Qt::Key_Return, Qt::NoModifier}}};
    SearchOptions o = FromText(before);
    RecordingHelpEngine help;
    const Outcome r = Edit(o, help, [&](TPreferencesForm* f) {
      for (const QString& key : keys.split(' ')) {
        if (key.startsWith('=')) {
          QVERIFY(f->focusWidget());
          QCOMPARE(f->focusWidget()->objectName(), key.mid(1));
          continue;
        }
        const auto [code, modifiers] = named.at(key);
        QTest::keyClick(f->focusWidget() ? f->focusWidget() : f, code, modifiers);
      }
    });
    QVERIFY(r.actRan);
    QVERIFY(!r.leftOpen);
    QVERIFY(r.accepted);
    QCOMPARE(QString::fromStdString(Describe(o)), after);
  }

  // The first check box has the focus when the dialog opens, and shows it
  // with the focus rectangle around its text.
  void focusIsVisibleOnOpening() {
    SearchOptions o;
    RecordingHelpEngine help;
    QImage focused, unfocused;
    const Outcome r = Edit(o, help, [&](TPreferencesForm* f) {
      QVERIFY(QTest::qWaitForWindowActive(f));
      QVERIFY(f->SameContentCheckBox->hasFocus());
      focused = f->SameContentCheckBox->grab().toImage();
      f->SameNameCheckBox->setFocus();
      unfocused = f->SameContentCheckBox->grab().toImage();
    });
    QVERIFY(r.actRan);
    const QRect frame = twinsift::test::FocusFrame(focused, unfocused);
    QVERIFY(!frame.isNull());
    // Around the text, right of the box.
    QVERIFY(frame.left() > 8 && frame.width() > 40 && frame.height() >= 10);
  }

  // "&Help" asks for help context 1 and leaves the dialog open.
  void helpButtonSendsContextOne() {
    SearchOptions o;
    RecordingHelpEngine help;
    bool stillOpen = false;
    const Outcome r = Edit(o, help, [&](TPreferencesForm* f) {
      QTest::mouseClick(f->HelpBitBtn, Qt::LeftButton);
      stillOpen = f->isVisible();
      QTest::mouseClick(f->CancelBitBtn, Qt::LeftButton);
    });
    QVERIFY(r.actRan);
    QVERIFY(stillOpen);
    QCOMPARE(help.calls.size(), std::size_t(1));
    QCOMPARE(help.calls[0].first, HELP_CONTEXT);
    QCOMPARE(help.calls[0].second, 1u);
  }

  // Help opened from the dialog stays open when the dialog closes, as help
  // opened from the main window does.
  void helpOutlivesTheDialog() {
    twinsift::test::TempTree tree;
    WindowHelpEngine help;
    help.setHelpFile(tree.write("Twinsift.Hlp", "<section id=\"context-1\">Preferences topic</section>"));
    SearchOptions o;
    const Outcome r = Edit(o, help, [&](TPreferencesForm* f) {
      QTest::mouseClick(f->HelpBitBtn, Qt::LeftButton);
      QTest::mouseClick(f->CancelBitBtn, Qt::LeftButton);
    });
    QVERIFY(r.actRan && !r.leftOpen);
    QVERIFY(ShownHelpWindow());
    QVERIFY(ShownHelpWindow()->isVisible());
    QCOMPARE(ShownHelpWindow()->HelpBrowser->toPlainText(), QString("Preferences topic"));
  }

  // Members, places, texts and the tab order.
  void layout() {
    RecordingHelpEngine help;
    TPreferencesForm f(nullptr, help);
    QCOMPARE(f.objectName(), QString("PreferencesForm"));
    QCOMPARE(f.windowTitle(), QString("Preferences"));
    QCOMPARE(f.size(), QSize(393, 214));
    QCOMPARE(f.minimumSize(), f.maximumSize());
    QVERIFY(!(f.windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint |
                                 Qt::WindowContextHelpButtonHint)));
    QCOMPARE(f.font().family(), QString("MS Sans Serif"));
    QCOMPARE(f.font().pixelSize(), 11);
    struct Row {
      const char* name;
      const char* parent;
      QRect geometry;
      const char* text;
    };
    const Row rows[] = {
        {"DeletedFilesGroupBox", "PreferencesForm", {208, 96, 177, 81}, "Deleted Files"},
        {"FilesDeleteRadioButton", "DeletedFilesGroupBox", {8, 24, 161, 17}, "Unrecoverable Delete"},
        // As wide as the one above: room for the focus rectangle round its text.
        {"FilesTrashRadioButton", "DeletedFilesGroupBox", {8, 48, 161, 17}, "Move to recycle bin"},
        {"SearchGroupBox", "PreferencesForm", {8, 8, 185, 169}, "Search For..."},
        {"SameContentCheckBox", "SearchGroupBox", {24, 24, 153, 17}, "Identical Content"},
        {"SameNameCheckBox", "SearchGroupBox", {24, 48, 153, 17}, "Identical Filenames"},
        {"ZeroLengthCheckBox", "SearchGroupBox", {24, 72, 145, 17}, "Zero Length Files"},
        // In the room the group leaves below the document's three boxes.
        {"SimilarPicturesCheckBox", "SearchGroupBox", {24, 96, 153, 17}, "Similar Pictures"},
        {"PictureLevelComboBox", "SearchGroupBox", {40, 120, 121, 21}, ""},
        {"AfterSearchGroupBox", "PreferencesForm", {208, 8, 177, 81}, "After Search..."},
        {"DeleteDuplicatesRadioButton", "AfterSearchGroupBox", {16, 24, 153, 17}, "Delete All Duplicates"},
        {"PromptRadioButton", "AfterSearchGroupBox", {16, 48, 153, 17}, "Prompt With Twinsift Log"},
        {"OKBitBtn", "PreferencesForm", {48, 184, 89, 25}, "&OK"},
        {"CancelBitBtn", "PreferencesForm", {152, 184, 91, 25}, "&Cancel"},
        {"HelpBitBtn", "PreferencesForm", {256, 184, 89, 25}, "&Help"},
    };
    for (const Row& row : rows) {
      QWidget* w = f.findChild<QWidget*>(row.name);
      QVERIFY2(w, row.name);
      QCOMPARE(w->parentWidget()->objectName(), QString(row.parent));
      QCOMPARE(w->geometry(), row.geometry);
      QString text = w->property("text").isValid() ? w->property("text").toString() : w->property("title").toString();
      QCOMPARE(text, QString(row.text));
    }
    QVERIFY(f.OKBitBtn->isDefault());
    QVERIFY(!f.CancelBitBtn->isDefault() && !f.HelpBitBtn->isDefault());
    // Plain buttons, as the other dialogs have them: no style icons.
    for (QPushButton* b : {f.OKBitBtn, f.CancelBitBtn, f.HelpBitBtn}) QVERIFY2(b->icon().isNull(), qPrintable(b->objectName()));

    const char* order[] = {"SameContentCheckBox", "SameNameCheckBox", "ZeroLengthCheckBox",
                           "SimilarPicturesCheckBox", "PictureLevelComboBox", "DeleteDuplicatesRadioButton", "PromptRadioButton", "FilesDeleteRadioButton",
                           "FilesTrashRadioButton", "OKBitBtn", "CancelBitBtn", "HelpBitBtn",
                           "SameContentCheckBox"};
    QWidget* w = f.SameContentCheckBox;
    for (std::size_t i = 1; i < std::size(order); ++i) {
      do w = w->nextInFocusChain();
      while (w->focusPolicy() == Qt::NoFocus || w == &f);
      QCOMPARE(w->objectName(), QString(order[i]));
    }
  }
};

int main(int argc, char** argv) {
  // The program's own application object: its style draws the focus.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  TApplication app(argc, argv);
  PreferencesTests tests;
  return QTest::qExec(&tests, argc, argv);
}
#include "PreferencesTests.moc"
