// The search run: from the search directories and options to the group list.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "FileSystem.h"
#include "FolderGroups.h"
#include "Groups.h"
#include "MessageBoxes.h"
#include "Progress.h"
#include "SearchScope.h"
#include "SimilarPictures.h"

namespace twinsift {

inline constexpr const char* kNoDirectoriesText =
    "You must first select at least one directory to search for duplicate files in.";
inline constexpr const char* kNothingFoundText = "No duplicate files were found";
inline constexpr const char* kProgramTitle = "Twinsift";

struct SearchResult {
  // Owns the paths and names the records point into; keep it while the
  // groups are in use.
  std::shared_ptr<RecordStore> Store;
  // The zero-length group (if any), then content groups, then name groups.
  GroupList Groups;
  // Directories, search directories or below them, that could not be
  // listed (nothing was added for them).
  std::vector<std::string> UnlistableDirectories;
  // Why each could not be listed: errno (ENOTDIR for a name that is no
  // directory), 0 when unknown; in the same order.
  std::vector<int> UnlistableErrors;
  // Search directories passed over because they hold no user files: on a
  // pseudo file system (proc, sysfs...) or a trash folder.
  std::vector<std::string> PassedOverDirectories;
  // Files the content check could not read to their ends as the scan
  // recorded them (unreadable, failing, or changed since): they joined no
  // group, and a copy of theirs may have gone unnoticed.
  struct UnreadFile {
    std::string FullName;
    std::string Reason;
  };
  std::vector<UnreadFile> UnreadableFiles;
  // Why the store of what was read was not used, or stopped being used
  // (one sentence); empty when it served, or was not asked for. Never a
  // reason to fail: the search read what it could not take from memory.
  std::string StoreWarning;
  // With SearchScope::Folders: the folders found alike, and for --verbose
  // why folders that looked alike were not. File groups then leave out the
  // files inside reported folders.
  FolderResult Folders;
  // With SearchScope::Pictures: the facts of every picture in a
  // GroupKind::SimilarPictures group, and the pictures that could not be
  // decoded (never grouped).
  PictureFactsTable Pictures;
  std::vector<UndecodedPicture> UndecodedPictures;
  // With SearchScope::Unique: the files without a copy, in scan order (the
  // group list is then empty).
  std::vector<TFileEntry> Unique;
  // True when the run refused to start (no search directory).
  bool Refused = false;
  // True when the scope's cancellation flag stopped the run: it then holds
  // no groups and showed no message.
  bool Cancelled = false;
};

// Runs one search over `searchDirectories` (entries of the search directory
// list, each ending in "/"). Shows the run's two messages through `messages`
// and closes `progress` before returning; a non-empty group list is handed
// back for disposal. Every Date is made with the offset from UTC that is in
// force at `clock`'s time when the search starts.
SearchResult RunSearch(const std::vector<std::string>& searchDirectories, const SearchOptions& options,
                       FileSystem& fs, ProgressSink& progress, MessageBoxes& messages,
                       const Clock& clock = SystemClock());

// The same, limited to what `scope` lets in, and stopped early when its
// cancellation flag is set (checked by the scan before each directory, by
// the content check before each file it reads, and between the stages).
SearchResult RunSearch(const std::vector<std::string>& searchDirectories, const SearchOptions& options,
                       const SearchScope& scope, FileSystem& fs, ProgressSink& progress, MessageBoxes& messages,
                       const Clock& clock = SystemClock());

// The last stage of every search: within each group, a member that is the
// same file as an earlier member (one device and inode, or an overlay's
// name and its layer's name for one file) is dropped, so no file is ever
// offered for removal as its own copy. A group left with fewer than two
// members goes (the zero-length group stays while it has one).
void DropRepeatedFiles(GroupList& groups, const MountFacts& mounts);

// Drops the groups that members taken out left with no copy: fewer than
// two members (the zero-length group while it has one).
void DropLoneGroups(GroupList& groups);

}  // namespace twinsift
