// The Preferences dialog, where the user changes the five search options.
#pragma once

#include "WindowParts.h"
#include "Groups.h"
#include "HelpEngine.h"

class QCheckBox;
class QGroupBox;
class QPushButton;
class QRadioButton;

namespace twinsift {

class TPreferencesForm : public TFixedDialog {
  Q_OBJECT
 public:
  // `help` must outlive the dialog.
  TPreferencesForm(QWidget* owner, HelpEngine& help);

  QGroupBox* DeletedFilesGroupBox;
  QRadioButton* FilesDeleteRadioButton;
  QRadioButton* FilesTrashRadioButton;
  QGroupBox* SearchGroupBox;
  QCheckBox* SameContentCheckBox;
  QCheckBox* SameNameCheckBox;
  QCheckBox* ZeroLengthCheckBox;
  QGroupBox* AfterSearchGroupBox;
  QRadioButton* DeleteDuplicatesRadioButton;
  QRadioButton* PromptRadioButton;
  QPushButton* OKBitBtn;
  QPushButton* CancelBitBtn;
  QPushButton* HelpBitBtn;

  void PreferencesHelpClick();

 private:
  HelpEngine& help_;
};

// The Preferences button of the main window: shows the dialog, owned by
// `owner`, with `options`; on OK sets `options` from it and answers true.
// Any other ending leaves `options` as they were and answers false.
bool EditSearchOptions(QWidget* owner, SearchOptions& options, HelpEngine& help);

}  // namespace twinsift
