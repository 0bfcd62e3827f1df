// Clean-ups of whole folders: which folder of each identical group stays,
// and what becomes of every other reported folder (into the trash whole,
// or removed for good through handles). Planned first, then carried out
// with every folder checked again, file by file, just before it goes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "DisposalPlan.h"
#include "FolderGroups.h"

namespace twinsift {

enum class FolderFate {
  Keep,              // the folder its group keeps
  Trash,             // moved into the trash as one item
  Remove,            // removed for good, file by file, then its folders
  KeepPartner,       // lies inside another listed folder: never removed here
  KeepProtected,     // holds a protected file
  KeepForOtherGroup, // holds the copy another group keeps
  KeepLastCopies,    // removing it would take the last copy of some content
  KeepNoTrash,       // no trash takes folders from its file system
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
};

// Chooses each identical group's kept folder (a folder in the system
// directory, else one holding a protected file, else one holding the copy
// another group keeps, else by request.Keep.Rule on each folder's newest
// file; `First` by search directory, then scan order) and moves it to the
// front; decides every other folder's fate. A folder goes only while every
// one of its files keeps a copy that this plan does not remove. Changes
// nothing. The plan points into `groups`.
FolderPlan PlanFolderDisposal(std::vector<FolderGroup>& groups, const DisposalRequest& request, FileOps& files,
                              Trash* trash = nullptr);

struct FolderDisposalReport {
  std::uint64_t Folders = 0;  // folders moved to the trash or removed
  std::uint64_t Files = 0;    // the files they held
  std::uint64_t Bytes = 0;
  struct NotDone {
    std::string Folder;
    std::string Reason;
  };
  // Folders that stayed whole, and why.
  std::vector<NotDone> Kept;
  // Folders removed only in part (something failed or appeared midway);
  // the reason names what stayed.
  std::vector<NotDone> Partly;
  bool Cancelled = false;
};

// Checks a folder's tree against the search's record of it: every
// directory still the one recorded, every file still the one recorded
// (type, device, inode, size, modification and status-change time), and
// nothing else in any of them. Empty when it matches, else why not.
std::string FolderDiffers(const ReportedFolder& folder, FileOps& files);

// Does what the plan says. Before a folder goes, its group's kept folder
// and the folder itself are checked (FolderDiffers); a folder that differs
// stays. Once `cancel` is set nothing more is done.
FolderDisposalReport CarryOutFolderPlan(const FolderPlan& plan, FileOps& files, Trash& trash,
                                        const CancelFlag* cancel = nullptr);

}  // namespace twinsift
