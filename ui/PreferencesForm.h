// The Preferences dialog, where the user changes the five search options.
#pragma once

#include "WindowParts.h"
#include "Groups.h"
#include "HelpEngine.h"
#include "Options.h"

class QCheckBox;
class QComboBox;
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
  // Below the document's three boxes, in the room the search group has
  // left: the similar-pictures search and its level (enabled while the box
  // is checked).
  QCheckBox* SimilarPicturesCheckBox;
  QComboBox* PictureLevelComboBox;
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
// `owner`, with `options` (and `pictures`, when given); on OK sets them
// from it and answers true. Any other ending leaves them as they were and
// answers false.
bool EditSearchOptions(QWidget* owner, SearchOptions& options, HelpEngine& help, PictureSearch* pictures = nullptr);

}  // namespace twinsift
