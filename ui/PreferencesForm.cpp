/*
 * Builds the Preferences dialog at fixed pixel positions and runs it. EditSearchOptions copies the
 * options and picture setting into the controls, runs the dialog modally, and on OK copies the
 * control states back. Check boxes map to flags directly, while each pair of radio buttons encodes
 * one flag. An event filter makes each pair a single tab stop moved by arrow keys. The level box
 * stores each PictureLevel as item data, so the level is set through findData and read through
 * currentData, never by row number.
 */
#include "PreferencesForm.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QGroupBox>
#include <QKeyEvent>
#include <QPushButton>
#include <QRadioButton>
#include <algorithm>
#include <vector>

namespace twinsift {

namespace {

// The new widget is owned by `parent` through Qt's parent-child ownership, so none of these
// pointers is deleted by hand.
template <typename W>
W* Make(QWidget* parent, const char* name, const QString& text, int x, int y, int w, int h) {
  auto* widget = new W(text, parent);
  widget->setObjectName(QLatin1String(name));
  widget->setGeometry(x, y, w, h);
  return widget;
}

// Makes the radio buttons of one group behave as one stop of the tab chain:
// Tab lands only on the checked button (the unchecked ones take the focus
// by mouse alone; the first one while none is checked), and the arrow keys
// move within the group, wrapping, and check the button they move to.
class RadioGroupKeys : public QObject {
 public:
  // Each button's toggled signal reruns Update, so the tab stop follows the checked button whether
  // the check changed by key, mouse or code. The first Update sets the stops for the initial
  // state.
  RadioGroupKeys(std::initializer_list<QRadioButton*> buttons, QObject* parent)
      : QObject(parent), buttons_(buttons) {
    for (QRadioButton* b : buttons_) {
      b->installEventFilter(this);
      connect(b, &QAbstractButton::toggled, this, [this] { Update(); });
    }
    Update();
  }

 protected:
  // Only arrow key presses on this group's own buttons are taken; every other event passes on
  // unchanged.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::KeyPress) return false;
    const int key = static_cast<QKeyEvent*>(event)->key();
    int step = 0;
    if (key == Qt::Key_Down || key == Qt::Key_Right) step = 1;
    if (key == Qt::Key_Up || key == Qt::Key_Left) step = -1;
    const auto at = std::find(buttons_.begin(), buttons_.end(), watched);
    if (step == 0 || at == buttons_.end()) return false;
    const auto n = static_cast<std::ptrdiff_t>(buttons_.size());
    // Adding n before the modulo keeps the index non-negative when stepping back from the first
    // button: with two buttons, index 0 and step -1 give (0 - 1 + 2) % 2 = 1, the last one.
    QRadioButton* next = buttons_[static_cast<std::size_t>(((at - buttons_.begin()) + step + n) % n)];
    next->setChecked(true);
    next->setFocus(step > 0 ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    // Returning true consumes the key, so the button's own handling does not also act on it.
    return true;
  }

 private:
  // Exactly one button per group takes Tab focus: the checked one, or the first while none is
  // checked. The others get ClickFocus.
  void Update() {
    const bool none = std::none_of(buttons_.begin(), buttons_.end(), [](QRadioButton* b) { return b->isChecked(); });
    for (QRadioButton* b : buttons_) {
      const bool stop = b->isChecked() || (none && b == buttons_.front());
      b->setFocusPolicy(stop ? Qt::StrongFocus : Qt::ClickFocus);
    }
  }
  std::vector<QRadioButton*> buttons_;
};

}  // namespace

TPreferencesForm::TPreferencesForm(QWidget* owner, HelpEngine& help)
    : TFixedDialog(owner), help_(help) {
  setObjectName(QStringLiteral("PreferencesForm"));
  setWindowTitle(QStringLiteral("Preferences"));
  // The fixed size fits the absolute geometry given to each control below; no layout moves them.
  setFixedSize(393, 214);
  setFont(SansFont(11));

  // Created in tab order, so that the focus chain follows it.
  SearchGroupBox = Make<QGroupBox>(this, "SearchGroupBox", QStringLiteral("Search For..."), 8, 8, 185, 169);
  SameContentCheckBox = Make<QCheckBox>(SearchGroupBox, "SameContentCheckBox",
                                        QStringLiteral("Identical Content"), 24, 24, 153, 17);
  SameNameCheckBox = Make<QCheckBox>(SearchGroupBox, "SameNameCheckBox",
                                     QStringLiteral("Identical Filenames"), 24, 48, 153, 17);
  ZeroLengthCheckBox = Make<QCheckBox>(SearchGroupBox, "ZeroLengthCheckBox",
                                       QStringLiteral("Zero Length Files"), 24, 72, 145, 17);
  SimilarPicturesCheckBox = Make<QCheckBox>(SearchGroupBox, "SimilarPicturesCheckBox",
                                            QStringLiteral("Similar Pictures"), 24, 96, 153, 17);
  PictureLevelComboBox = new QComboBox(SearchGroupBox);
  PictureLevelComboBox->setObjectName(QStringLiteral("PictureLevelComboBox"));
  PictureLevelComboBox->setGeometry(40, 120, 121, 21);
  // Each item carries its level's enum value as data, so the order of the entries is not tied to
  // the level numbers.
  for (const PictureLevel level : {PictureLevel::Strict, PictureLevel::Normal, PictureLevel::Loose}) {
    PictureLevelComboBox->addItem(QString::fromLatin1(PictureLevelName(level)), static_cast<int>(level));
  }
  // Normal is preselected and the box starts disabled to match the unchecked Similar Pictures box.
  // The toggled connection keeps the two in step after that.
  PictureLevelComboBox->setCurrentIndex(PictureLevelComboBox->findData(static_cast<int>(PictureLevel::Normal)));
  PictureLevelComboBox->setEnabled(false);
  connect(SimilarPicturesCheckBox, &QCheckBox::toggled, PictureLevelComboBox, &QWidget::setEnabled);

  AfterSearchGroupBox =
      Make<QGroupBox>(this, "AfterSearchGroupBox", QStringLiteral("After Search..."), 208, 8, 177, 81);
  DeleteDuplicatesRadioButton =
      Make<QRadioButton>(AfterSearchGroupBox, "DeleteDuplicatesRadioButton",
                         QStringLiteral("Delete All Duplicates"), 16, 24, 153, 17);
  PromptRadioButton = Make<QRadioButton>(AfterSearchGroupBox, "PromptRadioButton",
                                         QStringLiteral("Prompt With Twinsift Log"), 16, 48, 153, 17);

  DeletedFilesGroupBox =
      Make<QGroupBox>(this, "DeletedFilesGroupBox", QStringLiteral("Deleted Files"), 208, 96, 177, 81);
  FilesDeleteRadioButton = Make<QRadioButton>(DeletedFilesGroupBox, "FilesDeleteRadioButton",
                                              QStringLiteral("Unrecoverable Delete"), 8, 24, 161, 17);
  // As wide as the button above it: at 113 pixels the focus rectangle,
  // which goes round the text inside the button, fell on its last letter.
  FilesTrashRadioButton = Make<QRadioButton>(DeletedFilesGroupBox, "FilesTrashRadioButton",
                                             QStringLiteral("Move to recycle bin"), 8, 48, 161, 17);

  OKBitBtn = Make<QPushButton>(this, "OKBitBtn", QStringLiteral("&OK"), 48, 184, 89, 25);
  CancelBitBtn = Make<QPushButton>(this, "CancelBitBtn", QStringLiteral("&Cancel"), 152, 184, 91, 25);
  HelpBitBtn = Make<QPushButton>(this, "HelpBitBtn", QStringLiteral("&Help"), 256, 184, 89, 25);
  OKBitBtn->setDefault(true);

  QWidget* order[] = {SameContentCheckBox,     SameNameCheckBox,       ZeroLengthCheckBox,
                      SimilarPicturesCheckBox, PictureLevelComboBox,   DeleteDuplicatesRadioButton,
                      PromptRadioButton,       FilesDeleteRadioButton, FilesTrashRadioButton,
                      OKBitBtn,                CancelBitBtn,           HelpBitBtn};
  // Each pair is linked in turn, so the array fixes the Tab sequence from the first check box to
  // Help.
  for (std::size_t i = 0; i + 1 < std::size(order); ++i) setTabOrder(order[i], order[i + 1]);

  // The filters are parented to the dialog and deleted with it.
  new RadioGroupKeys({DeleteDuplicatesRadioButton, PromptRadioButton}, this);
  new RadioGroupKeys({FilesDeleteRadioButton, FilesTrashRadioButton}, this);

  connect(OKBitBtn, &QPushButton::clicked, this, &QDialog::accept);
  connect(CancelBitBtn, &QPushButton::clicked, this, &QDialog::reject);
  connect(HelpBitBtn, &QPushButton::clicked, this, &TPreferencesForm::PreferencesHelpClick);
}

void TPreferencesForm::PreferencesHelpClick() { help_.help(HELP_CONTEXT, 1); }

// The dialog lives on the stack only for this call, so the control states are read back before it
// is destroyed at return.
bool EditSearchOptions(QWidget* owner, SearchOptions& options, HelpEngine& help, PictureSearch* pictures) {
  TPreferencesForm form(owner, help);
  if (pictures) {
    form.SimilarPicturesCheckBox->setChecked(pictures->On);
    form.PictureLevelComboBox->setCurrentIndex(
        form.PictureLevelComboBox->findData(static_cast<int>(pictures->Level)));
  } else {
    // Without a picture setting the two picture controls are hidden, and their states are never
    // read back.
    form.SimilarPicturesCheckBox->hide();
    form.PictureLevelComboBox->hide();
  }
  form.SameContentCheckBox->setChecked(options.IdenticalContent);
  form.SameNameCheckBox->setChecked(options.IdenticalFilename);
  form.ZeroLengthCheckBox->setChecked(options.ZeroLength);
  (options.PromptLog ? form.PromptRadioButton : form.DeleteDuplicatesRadioButton)->setChecked(true);
  (options.Recycle ? form.FilesTrashRadioButton : form.FilesDeleteRadioButton)->setChecked(true);
  form.SameContentCheckBox->setFocus();
  if (form.exec() != QDialog::Accepted) return false;
  options.IdenticalContent = form.SameContentCheckBox->isChecked();
  options.IdenticalFilename = form.SameNameCheckBox->isChecked();
  options.ZeroLength = form.ZeroLengthCheckBox->isChecked();
  // Each radio pair holds one flag. PromptLog is true exactly when the prompt button is checked,
  // and Recycle exactly when the trash button is; one button of each pair was checked before exec.
  options.PromptLog = form.PromptRadioButton->isChecked();
  options.Recycle = form.FilesTrashRadioButton->isChecked();
  if (pictures) {
    pictures->On = form.SimilarPicturesCheckBox->isChecked();
    // The data cast back is the enum value each item was added with.
    pictures->Level = static_cast<PictureLevel>(form.PictureLevelComboBox->currentData().toInt());
  }
  return true;
}

}  // namespace twinsift
