// Clean-ups planned before anything is done: which copy stays in each
// group, which copies are protected, and what becomes of every other one
// (removed, trashed, or replaced by a link to the copy that stays). The
// plan can be shown as it is (a dry run) or carried out; carrying it out
// checks every file again just before it is touched.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "Disposal.h"
#include "FileOps.h"
#include "Groups.h"
#include "PlaceNames.h"
#include "SearchScope.h"
#include "SimilarPictures.h"
#include "Trash.h"

namespace twinsift {

// Which copy a group keeps when no copy lies in the system directory.
enum class KeepRule {
  Newest,  // the latest Date, the earliest listed of equals
  Oldest,  // the earliest Date, the earliest listed of equals
  First,   // the copy under the earliest given search directory; under one
           // search directory, the one the scan found first. A file counts
           // under the search directory the scan took its folder under:
           // the one it lies the fewest levels below (of nested search
           // directories, the innermost), of equals the earliest given.
};

struct KeeperRules {
  KeepRule Rule = KeepRule::Newest;
  // Files never removed or replaced: a file that lies in one of these
  // directories or below it. Each is opened once, when the choice is made,
  // and a file is protected when any directory on its way from its search
  // directory (as the scan walked it), or above that search directory, is
  // one of them, however either is spelt (bind mounts, links, letter case
  // on a file system that ignores it). The names are also compared, as
  // given and where they really lie, always as whole, lexically normalised
  // absolute paths (relative ones from the working directory), component
  // by component, ignoring letter case in the directories that ignore it:
  // where inode numbers are not stable (FUSE, network file systems) the
  // names are what protects. In a group with protected members the keeper
  // is one of them.
  std::vector<std::string> Protected;
  // The search directory list the search was given (each ending in "/"),
  // for KeepRule::First.
  std::vector<std::string> SearchDirectories;
  // The facts of the pictures in similar-pictures groups (the search's
  // SearchResult::Pictures); such a group keeps, among its protected
  // members if it has any, the picture with the most pixels, then the
  // largest file, then the copy the rules above choose. Null: every
  // picture counts as one of no pixels. Must outlive the choice.
  const PictureFactsTable* Pictures = nullptr;
};

// Keeper choice with rules: the system directory rule first (as
// ChooseKeeper has it), then among the protected members if there are any,
// else among all, by `rules.Rule`. Each directory's real place is asked of
// `files` once.
class KeeperChoice {
 public:
  KeeperChoice(FileOps& files, KeeperRules rules);

  // True when `entry` is protected by the rules.
  bool IsProtected(const TFileEntry& entry);
  // True when the directory `dir` of a search, or one above it, is
  // protected by the rules.
  bool IsProtectedDirectory(const StoredDirectory& dir);
  // True when `dir` lies in the system directory (as given or where it
  // really lies).
  bool InSystemDirectory(const StoredDirectory& dir);
  // Chooses the group's keeper and exchanges it with member 0, asking for
  // the system directory afresh. Returns the index the keeper had; `why`
  // (when given) receives the reason it is kept.
  std::size_t Choose(DuplicateGroup& group, KeptBecause* why = nullptr);

 private:
  // A directory's lexically normalised absolute path as the search spelt
  // it, and where it really lies.
  struct DirectoryNames {
    std::string Given, Real;
  };
  const DirectoryNames& NamesOf(const StoredDirectory& dir);
  // True when a protected place holds either name.
  bool NamedProtected(const std::string& given, const std::string& real) const;
  const std::string& RealPlace(const std::string& path);
  std::size_t SearchDirectoryOf(const TFileEntry& entry) const;
  // True when member `a` is strictly to be kept before member `b` by
  // rules_.Rule.
  bool KeptBefore(const DuplicateGroup& group, std::size_t a, std::size_t b) const;
  // The members that are protected, or every member when none is.
  std::vector<std::size_t> ProtectedOrAll(const DuplicateGroup& group, bool& anyProtected);
  // The keeper of a similar-pictures group (see KeeperRules::Pictures),
  // among `allowed` (ProtectedOrAll's answer).
  std::size_t ChoosePicture(const DuplicateGroup& group, const std::vector<std::size_t>& allowed, bool anyProtected,
                            KeptBecause* why);
  // True when `dir` or a directory above it is a protected directory.
  bool ProtectedDirectory(const StoredDirectory& dir);

  FileOps& files_;
  KeeperRules rules_;
  // As given and where they really lie, lexically normalised and absolute.
  std::vector<NamedPlace> protectedPlaces_;
  std::unordered_map<const StoredDirectory*, DirectoryNames> names_;
  std::vector<DirIdentity> protectedIds_;
  std::unordered_map<std::string, std::string> resolved_;
  std::unordered_map<const StoredDirectory*, bool> protectedDirs_;
};

// Keeper choice for every group by `rules`.
void ChooseKeepers(GroupList& groups, FileOps& files, const KeeperRules& rules);

enum class LinkKind {
  None,     // copies are removed
  Hard,     // copies are replaced by hard links to the kept file
  Reflink,  // copies share their data with the kept file's (FIDEDUPERANGE)
};

// What a disposal is asked to do.
struct DisposalRequest {
  KeeperRules Keep;
  LinkKind Link = LinkKind::None;
  // Removal only: into the trash, else for good.
  bool Recycle = true;
  // Removal and links act on similar-pictures groups too (whose members
  // hold other bytes): only on the user's explicit word. Without it such
  // groups are left whole.
  bool ActOnSimilarPictures = false;
};

// What becomes of one member of a group.
enum class Fate {
  Keep,                // the group's keeper
  Remove,              // removed for good
  Trash,               // moved into the trash
  HardLink,            // replaced by a hard link to the keeper
  Reflink,             // its data shared with the keeper's
  KeepProtected,       // protected by the rules
  KeepReadOnly,        // its owner may not write it: removal for good and
                       // hard links (which take its mode) leave it
  KeepForOtherGroup,   // another group keeps it
  KeepNameGroup,       // links replace only copies of equal content
  KeepEmptyGroup,      // links leave the empty-file group alone
  KeepOtherFileSystem, // a hard link cannot reach the keeper's file system
  KeepOtherMount,      // a hard link cannot cross to the keeper's mount (a bind mount)
  KeepMetadataDiffers, // a hard link would change its owner, group, mode, ACL or attributes
  KeepProtectedTarget, // the keeper is protected: never a hard link's target
  KeepNoTrash,         // no trash takes files from its file system
  KeepNoReflink,       // its file system does not share extents
  KeepSimilarPicture,  // a similar picture, and the request does not name them
  KeepPictureDiffers,  // a similar picture with other bytes: no reflink can share them
};

// The word a dry run shows for a fate: "keep", "remove", "trash",
// "hard link", "reflink", "keep (protected)", "keep (read-only)"...
const char* FateLabel(Fate fate);

struct PlannedMember {
  Fate What = Fate::Keep;
  // The same name stood in an earlier group and its fate was decided there;
  // nothing is done for it here.
  bool Repeated = false;
};

struct PlannedGroup {
  DuplicateGroup* Group = nullptr;
  std::vector<PlannedMember> Members;  // parallel to Group->Members
};

struct DisposalPlan {
  DisposalRequest Request;
  std::vector<PlannedGroup> Groups;
};

// Chooses every group's keeper by request.Keep and decides every member's
// fate; examines files (read-only bits, what a link or the trash would
// meet) but changes nothing. The plan points into `groups`, which must
// outlive it and stay as they are. Without `trash` every file counts as
// one the trash would take.
DisposalPlan PlanDisposal(GroupList& groups, const DisposalRequest& request, FileOps& files,
                          Trash* trash = nullptr);

struct FolderPlan;

// Does what the plan says, in order: the file groups, then (when given)
// the folders, every file through the checked act (ActOnFile). Just
// before each file is touched the copy that lets it go (its group's
// keeper; for a folder's file, the copy the folder plan counted on) is
// checked to be still the file the search saw, and so is the file itself;
// once a group's keeper is not, the group's remaining members stay. Once
// `cancel` is set, the file in hand is finished and nothing more is done
// (report.Cancelled).
DisposalReport CarryOutPlan(const DisposalPlan& plan, FileOps& files, Trash& trash,
                            const CancelFlag* cancel = nullptr, const FolderPlan* folders = nullptr);

}  // namespace twinsift
