// What a search is limited to beyond the search options: files and
// directories left out by pattern, size bounds, staying on one file system,
// and the flag that stops a search (and a disposal) early.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ContentStore.h"
#include "PlaceNames.h"
#include "SimilarPictures.h"
#include "TreeAccess.h"

namespace twinsift {

// Set, from any thread or a signal handler, to ask a running search or
// disposal to stop. Lock-free, so a signal handler may store to it.
using CancelFlag = std::atomic<bool>;
static_assert(CancelFlag::is_always_lock_free);

inline bool IsCancelled(const CancelFlag* flag) {
  return flag && flag->load(std::memory_order_relaxed);
}

enum class FolderSearch {
  Off,
  Identical,  // folders identical to another folder
  Contained,  // and folders whose every file has a copy outside them
};

struct SearchScope {
  // Glob patterns (fnmatch on the bytes, "*" also spans "/"). A pattern
  // without "/" is matched against a file's or directory's name, one with a
  // "/" against its full path as the search sees it (the search directory as
  // given, then the names below it). A matching directory is not entered, a
  // matching file not recorded. The search directories themselves are always
  // searched.
  std::vector<std::string> Exclude;
  // Only files of MinSize to MaxSize bytes, both included, are recorded.
  std::uint64_t MinSize = 0;
  std::uint64_t MaxSize = std::numeric_limits<std::uint64_t>::max();
  // No directory (or file) on another file system than its search directory
  // is entered (recorded).
  bool OneFileSystem = false;
  // Folders compared as wholes (see FolderGroups.h).
  FolderSearch Folders = FolderSearch::Off;
  // With Folders: the file groups still list the files inside reported
  // folders (the window offers the folders as another view of the same
  // duplicates); else those files go or stay with their folders only.
  bool FolderFilesInGroups = false;
  // Reference directories: only groups with a copy under one of them are
  // formed, and only sizes that some file under them has are read. Each
  // must also be one of the search directories or lie below one.
  std::vector<std::string> Reference;
  // Also groups pictures that show the same image (GroupKind::
  // SimilarPictures, after the name groups) at this level; none when unset.
  std::optional<PictureLevel> Pictures;
  // Lists the files without a copy instead of groups (with references:
  // files outside them without a copy inside them).
  bool Unique = false;
  // The store of what was read (ContentStore.h), asked and written by the
  // content check; off unless a caller turns it on.
  StoreUse Store;
  // Checked by the scan, the content check and the search run; once set,
  // the search ends with no groups. May be null.
  const CancelFlag* Cancel = nullptr;
};

namespace detail {

// The scan's view of a SearchScope: what it leaves out as it walks.
class ScanFilter {
 public:
  ScanFilter() = default;
  explicit ScanFilter(const SearchScope& scope);

  bool Cancelled() const { return IsCancelled(cancel_); }
  bool OneFileSystem() const { return oneFileSystem_; }
  bool OutsideSizeBounds(std::uint64_t size) const { return size < minSize_ || size > maxSize_; }

  // What the scan gathers besides records: the folder facts, and the
  // reference directories by identity.
  bool gatherFolders = false;
  std::vector<DirIdentity> reference;
  // The reference directories by name as well, as given and where they
  // really lie: where inode numbers are not stable (FUSE, network file
  // systems) the identity taken before the scan need not be the one the
  // scan meets.
  std::vector<NamedPlace> referenceNames;

  // True when some pattern is matched against a full path: only then do
  // Enters and Records read their `dir`, and a caller may pass "" otherwise.
  bool MatchesWholePaths() const { return anyWholePath_; }

  // True when the subdirectory `name` of `dir` (a path without trailing "/",
  // "" for the root), on `device`, is to be entered; `dirDevice` is the
  // device of `dir` itself.
  bool Enters(std::string_view dir, std::string_view name, std::uint64_t device,
              std::uint64_t dirDevice) const {
    if (oneFileSystem_ && device != dirDevice) return false;
    return exclude_.empty() || !Excluded(dir, name);
  }
  // True when the file `name` in `dir`, of `size` bytes on `device`, is
  // to be recorded.
  bool Records(std::string_view dir, std::string_view name, std::uint64_t size, std::uint64_t device,
               std::uint64_t dirDevice) const {
    if (size < minSize_ || size > maxSize_) return false;
    if (oneFileSystem_ && device != dirDevice) return false;
    return exclude_.empty() || !Excluded(dir, name);
  }

 private:
  bool Excluded(std::string_view dir, std::string_view name) const;

  struct Pattern {
    std::string text;
    bool wholePath;  // holds a "/": matched against the full path
  };
  std::vector<Pattern> exclude_;
  bool anyWholePath_ = false;
  std::uint64_t minSize_ = 0;
  std::uint64_t maxSize_ = std::numeric_limits<std::uint64_t>::max();
  bool oneFileSystem_ = false;
  const CancelFlag* cancel_ = nullptr;
};

}  // namespace detail

// True when `pattern` matches `text` as fnmatch(3) without flags matches
// bytes: whatever the process's locale, every byte is one character, so
// names that are not valid UTF-8 match like any other.
bool GlobMatches(const std::string& pattern, const std::string& text);

// The pattern that matches `text` and nothing else: its wildcards and
// backslashes quoted ("/a/[x]*" gives "/a/\[x]\*"). A full path so
// quoted leaves out exactly that file or directory.
std::string GlobLiteral(const std::string& text);

}  // namespace twinsift
