// Clean-ups of whole folders: which folder of each identical group stays,
// and what becomes of every other reported folder. Planned first; a
// folder is then carried out as its files, each through the checked act
// (CarryOutPlan), and its folders taken away once empty.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "CheckedAct.h"
#include "DisposalPlan.h"
#include "FolderGroups.h"

namespace twinsift {

class ResumedFolders;

enum class FolderFate {
  Keep,              // the folder its group keeps
  Trash,             // its files moved into one trash entry, its folders made anew there
  Remove,            // removed for good, file by file, then its folders
  KeepPartner,       // lies inside another listed folder: never removed here
  KeepProtected,     // holds a protected file
  KeepForOtherGroup, // holds the copy another group keeps
  KeepLastCopies,    // removing it would take the last copy of some content
  KeepNoTrash,       // no trash takes folders from its file system
  KeepReadOnly,      // removal for good: it holds a file its owner may not write
};

// The words a dry run shows for a folder's fate.
const char* FolderFateLabel(FolderFate fate);

struct FolderPlan {
  DisposalRequest Request;
  struct Group {
    FolderGroup* Group = nullptr;
    std::vector<FolderFate> Members;  // parallel to Group->Members
  };
  std::vector<Group> Groups;
  // By content class: a copy outside every reported folder (see
  // FolderResult::OutsideCopies).
  const std::unordered_map<std::uint32_t, FolderFile>* OutsideCopies = nullptr;
};

// Chooses each identical group's kept folder (a folder in the system
// directory, else one holding a protected file, else one holding the copy
// another group keeps, else by request.Keep.Rule on each folder's newest
// file; `First` by search directory, then scan order) and moves it to the
// front; decides every other folder's fate. A folder goes only while every
// one of its files keeps a copy that this plan does not remove. Changes
// nothing. The plan points into `folders`. Removal for good leaves a folder
// holding a read-only file.
FolderPlan PlanFolderDisposal(FolderResult& folders, const DisposalRequest& request, FileOps& files,
                              Trash* trash = nullptr);

// Checks a folder's tree against the search's record of it: every
// directory still the one recorded, every file still the one recorded
// (type, device, inode, size, modification and status-change time), and
// nothing else in any of them. Empty when it matches, else why not.
// A file whose status-change time this run moved itself (`ledger`) is
// expected with that time.
std::string FolderDiffers(const ReportedFolder& folder, FileOps& files, const RunLedger* ledger = nullptr);

// A folder's own name: in its parent, or the last of a search
// directory's path.
std::string NameOfFolder(const StoredDirectory& dir);

// The folders' part of CarryOutPlan, after the file groups of `files`
// (whose keepers are the copies outside that folders count on). Each
// folder is first listed again through handles walked afresh from its
// search directory and compared with the search's record (with its
// group's kept folder); then its files go one at a time through the
// checked act, each after the copy that lets it go: the kept folder's
// counterpart, or the copy outside (a content group's keeper where there
// is one), or a copy in a folder that stays. Nothing not recorded is ever
// taken: a folder goes only once empty, and one reached over a mount
// stops the folder. The first file that can't go ends the folder's
// removal, with the reason. A folder at or inside one whose entry in the
// trash an earlier run left unfinished (`resumed`) goes into that entry.
void CarryOutFolders(const FolderPlan& plan, const DisposalPlan& filePlan, FileOps& files, Trash& trash,
                     RunLedger& ledger, const CancelFlag* cancel, DisposalReport& report,
                     ResumedFolders* resumed = nullptr);

}  // namespace twinsift
