// The Delete Duplicates dialog: the review log, in which the user highlights
// the files to remove.
#pragma once

#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "Disposal.h"
#include "FolderDisposal.h"
#include "HelpEngine.h"
#include "PictureThumbnails.h"
#include "WindowParts.h"

class QMenu;

namespace twinsift {

// The help topic of the review.
inline constexpr std::uint32_t kReviewHelpContext = 13;

class TDeleteForm : public TFixedDialog, public ReviewDialog {
  Q_OBJECT
 public:
  // `groups`, when given, are the groups whose review log this dialog shows,
  // keepers already first; each line then tells its file's full name, size
  // and date in its tooltip. They must outlive the dialog.
  explicit TDeleteForm(QWidget* owner = nullptr, const GroupList* groups = nullptr);

  QListWidget* FilesListBox = nullptr;
  // The identical folders, in place of FilesListBox while "Show Identical
  // Folders" is on: each group's kept folder first, then a blank line.
  QListWidget* FoldersListBox = nullptr;
  QPushButton* OKBitBtn = nullptr;
  QPushButton* KeepAllBitBtn = nullptr;
  QLabel* Label1 = nullptr;
  QLabel* Label2 = nullptr;

  // How a file or folder is opened with the desktop's default handler
  // (QDesktopServices; tests answer it).
  std::function<bool(const QUrl&)> OpenUrl;
  // Where "Save List As..." saves: a full name (bytes) and a format
  // ("paths" or "json"); nothing when the user cancelled. A file dialog
  // unless tests answer it.
  std::function<std::optional<std::pair<std::string, std::string>>()> AskSavePlace;
  // The boxes of "Save List As..." (an existing name, a failure).
  void setMessages(MessageBoxes* messages) { messages_ = messages; }
  // F1 opens the review's help topic (kReviewHelpContext) through `help`;
  // without one F1 does nothing. It must outlive the dialog.
  void setHelp(HelpEngine* help) { help_ = help; }
  // Decodes the thumbnails that similar pictures' tooltips show; without
  // one they show none. It must outlive the dialog.
  void setPictureDecoder(PictureDecoder* decoder) { thumbnails_ = PictureThumbnails(decoder); }

  // ReviewDialog. Lines are bytes, decoded for display only; the logic keeps
  // the full names beside them and never reads a name back from the list.
  void addLine(const std::string& line) override;
  bool runModal() override;
  std::size_t lineCount() const override;
  bool isLineHighlighted(std::size_t index) const override;
  // Marks kept copies (their tooltips say why) and protected files (drawn
  // greyed, never highlighted), and enables the list's context menu, whose
  // rules work on `log`; it must outlive the dialog's modal run.
  void describeLines(const ReviewLog& log) override;
  void describeFolders(const FolderPlan& plan) override;
  bool foldersShown() const override { return showingFolders_; }
  bool isFolderHighlighted(std::size_t group, std::size_t member) const override;
  // Shows the folders (true) or the files; nothing without folders.
  void ShowFolders(bool on);

 protected:
  // The list's context menu, by the right button (the line under the
  // pointer) or the menu key (the current line).
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Shows the context menu at `global` for the line `row` (-1: none).
  void ShowRulesMenu(int row, const QPoint& global);
  // The menu's highlight rules, and its actions on the file on `line`.
  void AddRuleActions(QMenu& menu, std::size_t line);
  void AddFileActions(QMenu& menu, std::size_t line);
  // Marks the item on `row` as the log describes it (see describeLines).
  void DescribeLine(int row);
  void ShowFolderMenu(int row, const QPoint& global);
  QListWidget* ShownList() const { return showingFolders_ ? FoldersListBox : FilesListBox; }
  Highlights CurrentHighlights() const;
  void ApplyHighlights(const Highlights& highlights);
  // The caption, with the count of what is highlighted once the log is known.
  void ShowHighlightCount();
  void SaveListAs();

  // The record shown on the next line, following the groups in the order
  // the review log lists them; null for a group's closing blank line.
  const TFileEntry* nextRecord();

  const GroupList* groups_;
  const ReviewLog* log_ = nullptr;
  std::unique_ptr<MessageBoxes> ownMessages_;
  MessageBoxes* messages_ = nullptr;
  HelpEngine* help_ = nullptr;
  const FolderPlan* folders_ = nullptr;
  PictureThumbnails thumbnails_{nullptr};
  bool showingFolders_ = false;
  // By row of FoldersListBox: the folder's group and member; the group
  // count for a blank line.
  std::vector<std::pair<std::size_t, std::size_t>> folderOfRow_;
  std::size_t group_ = 0;
  std::size_t member_ = 0;
  // Where the size column starts, in pixels from the text's left edge: 30
  // cells of the list's font, or more when a shown name is wider than that.
  qreal nameColumn_ = 0;
};

}  // namespace twinsift
