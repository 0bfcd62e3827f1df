#include "PreferencesForm.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QPushButton>
#include <QRadioButton>

namespace twinsift {

namespace {

template <typename W>
W* Make(QWidget* parent, const char* name, const QString& text, int x, int y, int w, int h) {
  auto* widget = new W(text, parent);
  widget->setObjectName(QLatin1String(name));
  widget->setGeometry(x, y, w, h);
  return widget;
}

}  // namespace

TPreferencesForm::TPreferencesForm(QWidget* owner, HelpEngine& help)
    : TFixedDialog(owner), help_(help) {
  setObjectName(QStringLiteral("PreferencesForm"));
  setWindowTitle(QStringLiteral("Preferences"));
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
  FilesTrashRadioButton = Make<QRadioButton>(DeletedFilesGroupBox, "FilesTrashRadioButton",
                                             QStringLiteral("Move to recycle bin"), 8, 48, 113, 17);

  OKBitBtn = Make<QPushButton>(this, "OKBitBtn", QStringLiteral("&OK"), 48, 184, 89, 25);
  CancelBitBtn = Make<QPushButton>(this, "CancelBitBtn", QStringLiteral("&Cancel"), 152, 184, 91, 25);
  HelpBitBtn = Make<QPushButton>(this, "HelpBitBtn", QStringLiteral("&Help"), 256, 184, 89, 25);
  OKBitBtn->setDefault(true);

  QWidget* order[] = {SameContentCheckBox, SameNameCheckBox,       ZeroLengthCheckBox,
                      DeleteDuplicatesRadioButton, PromptRadioButton, FilesDeleteRadioButton,
                      FilesTrashRadioButton, OKBitBtn,               CancelBitBtn,
                      HelpBitBtn};
  for (std::size_t i = 0; i + 1 < std::size(order); ++i) setTabOrder(order[i], order[i + 1]);

  connect(OKBitBtn, &QPushButton::clicked, this, &QDialog::accept);
  connect(CancelBitBtn, &QPushButton::clicked, this, &QDialog::reject);
  connect(HelpBitBtn, &QPushButton::clicked, this, &TPreferencesForm::PreferencesHelpClick);
}

void TPreferencesForm::PreferencesHelpClick() { help_.help(HELP_CONTEXT, 1); }

bool EditSearchOptions(QWidget* owner, SearchOptions& options, HelpEngine& help) {
  TPreferencesForm form(owner, help);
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
  options.PromptLog = form.PromptRadioButton->isChecked();
  options.Recycle = form.FilesTrashRadioButton->isChecked();
  return true;
}

}  // namespace twinsift
