// Disposal: what becomes of the groups a search found. In every group one
// file is kept (member 0 after keeper choice); the others are removed at
// once, or after the user marked them in the review log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DateSeparators.h"
#include "FileOps.h"
#include "Groups.h"
#include "MessageBoxes.h"
#include "ReviewRules.h"
#include "Trash.h"

namespace twinsift {

struct FolderPlan;
struct FolderResult;

inline constexpr const char* kWarningTitle = "Warning";
// The read-only question is kReadOnlyTextBefore + full name + kReadOnlyTextAfter.
inline constexpr const char* kReadOnlyTextBefore = "The file named ";
inline constexpr const char* kReadOnlyTextAfter = " is read-only. Delete anyway?";

// The Delete Duplicates dialog as the logic sees it. Lines are bytes (they
// may hold parts of file names), decoded only for display.
class ReviewDialog {
 public:
  virtual ~ReviewDialog() = default;
  virtual void addLine(const std::string& line) = 0;
  // Shows the dialog modally; true only when it ended with OK.
  virtual bool runModal() = 0;
  virtual std::size_t lineCount() const = 0;
  virtual bool isLineHighlighted(std::size_t index) const = 0;
  // Called once, after describeLines, when the search found identical
  // folders: the plan for them, each group's kept folder first. The dialog
  // may offer them as another view; `plan` outlives runModal.
  virtual void describeFolders(const FolderPlan& plan) { (void)plan; }
  // After runModal ended with OK: true when the dialog was showing the
  // folders, whose highlighted members are then what goes, instead of any
  // file.
  virtual bool foldersShown() const { return false; }
  virtual bool isFolderHighlighted(std::size_t group, std::size_t member) const {
    (void)group;
    (void)member;
    return false;
  }
  // Called once after the last line, before runModal: what each line stands
  // for (kept copies and why, protected files), and the log the dialog's
  // highlight rules work on. `log` outlives runModal. A dialog must not let
  // protected lines be highlighted; removal passes over them regardless.
  virtual void describeLines(const ReviewLog& log) { (void)log; }
};

// What became of a disposal, shown once at its end: the totals and every
// file that was meant to go but stayed, with the reason.
struct DisposalSummary {
  bool Recycle = true;
  // Non-empty when folders were removed: their totals' words, said in
  // place of the files'.
  std::string FolderTotals;
  std::size_t Removed = 0;
  std::uint64_t BytesRemoved = 0;
  std::uint64_t BytesFreed = 0;
  // One line per file left: "kept (read-only): /a/b", as the command line
  // words them.
  std::vector<std::string> Left;
};

// Where the summary is shown (a window; tests record it).
class SummaryView {
 public:
  virtual ~SummaryView() = default;
  virtual void showSummary(const DisposalSummary& summary) = 0;
};

// Makes the dialog for one review; the disposal owns it and releases it
// before returning.
using ReviewDialogFactory = std::function<std::unique_ptr<ReviewDialog>()>;

// What disposal works through. Every member must outlive the call.
struct DisposalServices {
  MessageBoxes& Messages;
  FileOps& Files;
  Trash& TrashCan;
  // Asked only when PromptLog is on; without one a review removes nothing.
  ReviewDialogFactory MakeDialog;
  DateTimeSeparators Separators;
  // Protected folders (as KeeperRules::Protected): their files are never
  // removed, and a group with files there keeps one of them.
  std::vector<std::string> Protected = {};
  // Shown the summary of a review, and of automatic removal that left
  // anything; none shows nothing.
  SummaryView* Summary = nullptr;
  // Identical folders the search found (files inside them still listed in
  // the groups); the review offers them as a view of their own, whose
  // highlighted folders OK removes instead of files. May be null.
  FolderResult* Folders = nullptr;
  // The facts of the pictures in similar-pictures groups (the search's
  // SearchResult::Pictures): their keepers, the review's pixel sizes and
  // its question before a picture with other bytes goes. May be null.
  const PictureFactsTable* Pictures = nullptr;
};

// What a disposal did, for callers that report it (the command line).
struct DisposalReport {
  std::size_t Removed = 0;
  // The sizes of the files removed (into the trash or for good).
  std::uint64_t BytesRemoved = 0;
  // What removal for good really gave back: a removed name of a file that
  // has other names frees nothing. 0 for the trash.
  std::uint64_t BytesFreed = 0;
  // Full names that were meant to go but are still there (or were no longer
  // the file the search saw), in the order they were tried, and parallel
  // to them why each stayed.
  std::vector<std::string> NotRemoved;
  std::vector<std::string> NotRemovedReasons;
  // Full names that a group offered for removal but another group keeps;
  // automatic removal leaves them, so that every group keeps its file.
  std::vector<std::string> KeptForOtherGroup;
  // Full names left in place because their group's keeper is no longer the
  // file the search saw (changed, replaced or gone), checked just before
  // each removal.
  std::vector<std::string> KeeperChanged;
  // Full names left in place by automatic removal for good (or by hard
  // links) because their owner may not write them: on the user's word only
  // (the review asks).
  std::vector<std::string> KeptReadOnly;

  // Replacement by links: members replaced, and the bytes that became
  // shared with the kept copies (reflinks; hard links count what they
  // freed in BytesFreed).
  std::size_t Replaced = 0;
  std::uint64_t BytesShared = 0;
  // Members meant to be replaced but left as they were, with the reason.
  struct NotDone {
    std::string FullName;
    std::string Reason;
  };
  std::vector<NotDone> NotReplaced;
  // Members that protected folders keep.
  std::vector<std::string> KeptProtected;
  // Temporary names of hard links that could not be taken away again (an
  // append-only folder), by full name.
  std::vector<std::string> LeftOver;
  // Groups that links leave alone: name groups (their members differ in
  // content) and the empty-file group.
  std::size_t NameGroupsLeft = 0;
  bool EmptyGroupLeft = false;
  // Folders of a folder plan. Files and bytes count what really went, in
  // whole folders and in part.
  struct FolderTotals {
    std::uint64_t Removed = 0;  // folders that went whole
    std::uint64_t Files = 0;
    std::uint64_t Bytes = 0;
    // Folders left whole when they were meant to go, and why.
    std::vector<NotDone> Kept;
    // Folders that went in part: the reason names what stayed.
    std::vector<NotDone> Partly;
    // Folders the plan keeps (last copies, protected, read-only...), with
    // the plan's words for why.
    std::vector<NotDone> Planned;
  } Folders;
  // Folders whose entry in the trash an earlier run began and left
  // unfinished, made whole by this run (see ResumedFolders).
  std::size_t FoldersFinished = 0;
  // Stopped at the cancellation flag: what is counted here was done, the
  // rest was not.
  bool Cancelled = false;
};

// True when every file and folder that was meant to go or be replaced was
// (files kept by design, protected or kept for another group, and folders
// that the plan keeps, do not count).
bool AllDone(const DisposalReport& report);

// Each file a disposal meant to act on but left, as "VERDICT: FULL NAME"
// in the command line's words ("kept (read-only): /a/b"), in the order the
// command line reports them. Protected files are listed only when
// `protectedToo` (the command line counts them instead).
std::vector<std::string> FilesLeft(const DisposalReport& report, bool protectedToo);

// "moved 3 files (12 bytes) to the trash" or "removed 3 files for good,
// freeing 12 bytes"; with folders in the summary, what went of them
// ("moved 1 folder whole and 1 in part (3 files, 9 bytes) to the trash").
std::string RemovedTotals(const DisposalSummary& summary);
// The files' words alone, whatever folders went too: a run that removed
// both says each on a line of its own.
std::string RemovedFileTotals(const DisposalSummary& summary);
std::string RemovedFolderTotals(const DisposalReport& report, bool recycle);

// Each folder a folder plan kept or that went only in part, as
// "VERDICT: PATH" in the command line's words, planned keeps first.
std::vector<std::string> FoldersLeft(const DisposalReport& report);

// The summary of `report`.
DisposalSummary Summarize(const DisposalReport& report, bool recycle);

// Where a directory really lies (links resolved); empty means "as it
// stands".
using RealPlaceOf = std::function<std::string(const std::string&)>;

// Where the folder of `entry` really lies, with a trailing "/". Below its
// search directory the scan followed no link, so a scanned folder lies where
// its search directory really lies followed by the names the scan walked:
// `realPlace` is asked about the search directory alone, never about the
// plain folders below it (each such question costs a failing readlink per
// name on the way). A folder made without a scan is asked about as it is.
std::string RealFolderOf(const TFileEntry& entry, const RealPlaceOf& realPlace);

// The index of the first member whose Path begins with `systemDirectory`
// (see ChooseKeeper), or the member count when none does.
std::size_t SystemCopyOf(const DuplicateGroup& group, const std::string& systemDirectory,
                         const RealPlaceOf& realPlace = {});

// Keeper choice for one group: the first member whose Path begins with
// `systemDirectory` (a plain byte prefix, no separator check), else the one
// with the latest Date (the earliest of equals), exchanged with member 0.
// With `realPlace`, both the system directory and each Path are compared
// where they really lie, so a copy reached through a link into the system
// directory counts as the system's. Returns the index the keeper had.
std::size_t ChooseKeeper(DuplicateGroup& group, const std::string& systemDirectory,
                         const RealPlaceOf& realPlace = {});

// Keeper choice for every group, asking `files` for the system directory
// afresh for each group and for the real place of each directory.
void ChooseKeepers(GroupList& groups, FileOps& files);

// Removes one file, into the trash (`recycle`) or for good, but only while
// it is still the file the search recorded, reached through its checked
// directory (the checked act, ActOnFile, with no copy to check). True when
// it was removed; else `why` (when given) says why. Shows nothing.
bool RemoveFile(const FileRef& file, bool recycle, FileOps& files, Trash& trash, std::string* why = nullptr);

// The review log's shown name: the full name when it has at most 30
// characters, else its first 15, "..." and its last 12. A character is one
// UTF-8 sequence, or one byte that is not part of a valid one.
std::string ShownName(const std::string& fullName);

// One review log line: the shown name padded to 30 characters, a blank, the
// size right-aligned in 12, a blank, and the date as
// "mm/dd/yy hh:nn:ss am/pm" with the given separators.
std::string ReviewLogLine(const TFileEntry& entry, const DateTimeSeparators& separators);

// The review log of a group list (keepers already first): each member's
// line, each group followed by an empty line; `fullNames` (when given)
// receives the parallel full-name list, empty for the separators.
std::vector<std::string> ReviewLogLines(const GroupList& groups, const DateTimeSeparators& separators,
                                        std::vector<std::string>* fullNames = nullptr);

inline constexpr const char* kAllCopiesTitle = "Warning";

// Chooses every group's keeper and then, as options.PromptLog says, removes
// every other member at once or fills `dialog` with the review log, shows it
// and removes the files on the lines the user highlighted.
// options.Recycle chooses the trash or removal for good. Members are
// reordered; nothing is released.
// Just before each removal the group's keeper is checked to be still the
// file the search saw; once it is not, the group's remaining members stay.
// In the review the keeper is the first member the user did not highlight
// (a group whose every line is highlighted is removed as asked, once the
// user said Yes to AllCopiesQuestion, asked once with No as the default;
// highlighted files whose content would have no copy left are removed once
// the user said Yes to NoCopyQuestion, asked the same way; highlighted
// similar pictures whose bytes differ from every picture left in their
// group once the user said Yes to PicturesQuestion, asked the same way; No
// to any shows the review again as it was). Similar pictures (`pictures`
// their facts) go only by the review: automatic removal leaves their
// groups whole. A file listed on several lines is
// removed once and counts as removed on each. Nothing is shown per file:
// what stayed, and why, goes to `summary` once at the end, when anything
// that was meant to go stayed (see AllDone). Files in `protectedFolders` (as
// KeeperRules::Protected) are never removed, in either mode, and a group
// with such files keeps one of them. Automatic
// removal for good leaves read-only files in place. `dialog` may be null when PromptLog is
// off (and with none, a review removes nothing); the caller owns it.
DisposalReport ProcessDuplicateGroups(GroupList& groups, const SearchOptions& options, ReviewDialog* dialog,
                                      MessageBoxes& messages, FileOps& files, Trash& trash,
                                      const DateTimeSeparators& separators = UserDateTimeSeparators(),
                                      const std::vector<std::string>& protectedFolders = {},
                                      SummaryView* summary = nullptr, FolderResult* folders = nullptr,
                                      const PictureFactsTable* pictures = nullptr);

// The same, with the dialog made by services.MakeDialog for the review only.
DisposalReport ProcessDuplicateGroups(GroupList& groups, const SearchOptions& options,
                                      const DisposalServices& services);

inline DisposalReport ProcessDuplicateGroups(GroupList& groups, const SearchOptions& options,
                                             ReviewDialog& dialog, MessageBoxes& messages, FileOps& files,
                                             Trash& trash,
                                             const DateTimeSeparators& separators = UserDateTimeSeparators()) {
  return ProcessDuplicateGroups(groups, options, &dialog, messages, files, trash, separators);
}

}  // namespace twinsift
