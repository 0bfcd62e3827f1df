// Folders whose entry in the trash an earlier run began and did not finish
// (an interrupt, a kill). The folder is then no longer whole, so a new
// search finds its remaining files only as copies in groups of their own;
// each of them that goes into the trash goes into that same entry instead
// (still through the checked act), in the folder standing for its own, and
// once the folder holds nothing but emptied folders they go too and the
// entry is whole: one restore gives back the whole folder.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "CheckedAct.h"
#include "DisposalPlan.h"
#include "FolderDisposal.h"

namespace twinsift {

class ResumedFolders {
 public:
  // Looks, in the trashes that `plan`'s files and `folders`' folders (may
  // be null) to be trashed go to, for unfinished folder entries of the
  // user's own whose recorded place is a folder of the search (the same
  // directory, by device and inode). Changes nothing.
  ResumedFolders(const DisposalPlan& plan, const FolderPlan* folders, Trash& trash);
  ~ResumedFolders();
  ResumedFolders(const ResumedFolders&) = delete;
  ResumedFolders& operator=(const ResumedFolders&) = delete;

  // Where a file of `dir` goes into the trash: a folder of an unfinished
  // entry (made when the file goes in), or null for an entry of its own.
  // Valid while this object lives.
  const TrashPlace* placeFor(const StoredDirectory& dir);

  // After the files: each taken-up folder that now holds nothing but
  // folders (none of them a mount point) has them made in its entry with
  // their own metadata, and is taken away, deepest folder first, each only
  // while empty; then its entry is whole. So is a folder at or below a
  // search directory (of a run into the trash) whose unfinished entry
  // holds all its files already. A folder that still holds anything
  // stays, and its entry stays unfinished for a later run.
  // The number of folders whose entry became whole.
  std::size_t finish(FileOps& files);

 private:
  struct Taken;
  struct Emptied;
  void findEmptied(const std::vector<std::string>& searchDirectories);
  std::vector<std::unique_ptr<Emptied>> emptied_;
  Trash& trash_;
  // Unfinished entries' places, by the identity of the folder there.
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> unfinished_;
  // Per folder of the search that an unfinished entry stands for.
  std::map<const StoredDirectory*, std::unique_ptr<Taken>> taken_;
  // Per directory asked about: its place, or null.
  std::unordered_map<const StoredDirectory*, const TrashPlace*> places_;
};

}  // namespace twinsift
