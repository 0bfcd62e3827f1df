// The main window: the directory browser, the search directory list, and the
// buttons that start a search, open help, Preferences and the About box.
#pragma once

#include <QComboBox>
#include <QThread>
#include <QLabel>
#include <QListView>
#include <QListWidget>
#include <QPushButton>
#include <QWidget>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Groups.h"
#include "Options.h"
#include "SearchScope.h"
#include "Volumes.h"

namespace twinsift {

class ErrorBox;
class FileListModel;
class FileOps;
class FileSystem;
class HelpEngine;
class MessageBoxes;
class PictureDecoder;
class SettingsStore;
class TStatusForm;
class Trash;

// What the main window reaches the system through. A null member is
// replaced by the real service, owned by the window; a given one is
// borrowed and must outlive the window.
struct TwinsiftServices {
  FileSystem* Files = nullptr;  // listing for the browser, and the search
  Volumes* Mounts = nullptr;
  MessageBoxes* Messages = nullptr;
  ErrorBox* Errors = nullptr;
  HelpEngine* Help = nullptr;
  SettingsStore* Settings = nullptr;
  FileOps* Removal = nullptr;
  Trash* Bin = nullptr;
  // Decodes the thumbnails of similar pictures in the review.
  PictureDecoder* Pictures = nullptr;
  // The folder that holds the program file (bytes, absolute), where the
  // help file is looked for (ProgramDataFile); empty: the running program's
  // own folder.
  std::string ProgramDirectory;
  // How often at most a line of the status window changes within a stage:
  // no one reads faster, and the window's thread must not take the core
  // the search reads with. A line held back is shown when its time comes.
  std::chrono::milliseconds StatusFrame{40};
};

// "path" shortened to `width` by replacing leading directories with "..."
// one at a time ("/.../b/c", then "/.../c", then ".../c"), and, when even
// that is too wide, cut at its end with "…" (".../c…"); display only.
QString MinimizePath(const std::string& path, int width,
                     const std::function<int(const QString&)>& textWidth);

class TTwinsiftForm : public QWidget {
  Q_OBJECT
 public:
  explicit TTwinsiftForm(const TwinsiftServices& services = {}, QWidget* parent = nullptr);
  ~TTwinsiftForm() override;

  QComboBox* DriveComboBox = nullptr;
  QListWidget* DirectoryListBox = nullptr;
  // Shows the current directory's files from a model that yields rows on
  // demand; the names are listed and sorted away from the window's thread.
  QListView* FileListBox = nullptr;
  QPushButton* AddBitBtn = nullptr;
  QPushButton* RemoveBitBtn = nullptr;
  QPushButton* StartBitBtn = nullptr;
  QListWidget* DirectoriesListBox = nullptr;
  QLabel* Label1 = nullptr;
  QLabel* Label2 = nullptr;
  QPushButton* HelpBitBtn = nullptr;
  QPushButton* PreferencesBitBtn = nullptr;
  QPushButton* AboutBitBtn = nullptr;
  QLabel* SelectedDirectoryLabel = nullptr;

  // The five search options, and the search for similar pictures (loaded
  // at creation, saved at destruction).
  SearchOptions Options;
  PictureSearch Pictures;

  // Moves the directory list (and the process's current directory) to
  // `path`, an absolute path of a directory. Throws std::system_error
  // with the system's error when it can't be entered; nothing moves then.
  // The way down to the directory shows at once; its subdirectories and
  // files follow when they have been listed, so that a folder of many
  // files never holds up the window.
  void SetDirectory(const std::string& path);
  // Chooses the volume at `index` of the drive box, as the user does.
  // Throws like SetDirectory; the drive box keeps showing that volume.
  void ChooseDrive(int index);
  // The search directory list's entries, bytes, in list order.
  std::vector<std::string> SearchDirectories() const;
  // The entries marked "Keep Files Here" (protected folders: their files
  // are never removed), bytes, in list order. An entry that the list's
  // rules drop leaves its mark to the entry that holds it.
  std::vector<std::string> ProtectedDirectories() const;
  // The entries marked "Compare Against This" (reference folders, as the
  // command line's --reference), bytes, in list order; a dropped entry's
  // mark stays with the entry that holds it, as "Keep Files Here" does.
  std::vector<std::string> ReferenceDirectories() const;
  // The folders left out of the search ("Leave Out"), each below an entry,
  // bytes, without a trailing "/", in list order.
  std::vector<std::string> LeftOutDirectories() const;
  // The scope of a search started now (without its cancellation flag):
  // the reference and left-out folders, identical folders, the store, and
  // similar pictures at their level when Preferences has them on.
  SearchScope StartScope() const;

 public slots:
  void StartClick();
  void AddDirectoryClick();
  void RemoveDirectoryClick();
  void HelpButtonClicked();
  void PreferencesButtonClicked();
  void AboutButtonClicked();

 signals:
  // A search opened its status window (observers hook its lines).
  void statusFormOpened(TStatusForm* form);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  // Closing is refused while a search runs: the search's worker uses this
  // window's state until it has finished.
  void closeEvent(QCloseEvent* event) override;

 private:
  friend class QueuedProgress;
  void TwinsiftInitialize();
  void TwinsiftTerminate();
  void BuildControls();
  void ShowDirectory();
  struct Listing;
  // Fills the lists from a listing of the current directory; `level` is
  // the directory's own level in the directory list.
  void ShowListing(const Listing& listing, int level);
  void RefreshDrives();
  // The context menu of the search directory list at `pos` (viewport
  // coordinates), for the entry under it: "Keep Files Here" and "Compare
  // Against This" toggle its marks, "Leave Out" leaves the browsed folder
  // out when it lies below the entry, and the marks it holds for entries
  // it replaced are shown and can be cleared.
  void ShowDirectoriesMenu(const QPoint& pos);
  void ToggleKeepFilesHere(QListWidgetItem* item);
  void ToggleCompareAgainst(QListWidgetItem* item);
  // Adds `folder` (no trailing "/") as a left-out row below the entry at
  // `row`, which holds it.
  void LeaveOut(int row, const std::string& folder);
  // Deletes the search directory list's row at `row`; an entry goes with
  // its left-out rows.
  void DeleteSearchDirectory(int row);
  void DeleteRow(int row);
  void OpenStatusForm();
  void CloseStatusForm();
  // Runs `action`; an error it throws is shown in the error box.
  void Guarded(const std::function<void()>& action);

  TwinsiftServices services_;
  FileListModel* fileNames_ = nullptr;
  std::vector<std::shared_ptr<void>> owned_;
  std::vector<Volume> volumes_;
  std::string directory_;
  std::map<std::string, std::string> lastVisited_;  // mount point -> directory
  // Threads that list a directory; each delivers its listing to this
  // window's thread, where only the latest one asked for is shown.
  std::vector<QThread*> listers_;
  std::uint64_t listingGeneration_ = 0;
  bool searching_ = false;
  // Set from the status window (Esc, closing it) to stop the running search.
  CancelFlag cancel_{false};
};

}  // namespace twinsift
