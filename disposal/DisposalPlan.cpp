#include "DisposalPlan.h"

#include "CheckedAct.h"
#include "FolderDisposal.h"
#include "PictureDisposal.h"
#include "ResumedFolders.h"

#include <map>
#include <set>
#include <utility>

namespace twinsift {
namespace {

// `path` without trailing "/" (the root stays "/").
std::string WithoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// True when `path` is `place` or lies below it, by whole components:
// "/data/photos" holds "/data/photos/x" but not "/data/photos2".
bool AtOrBelow(const std::string& path, const std::string& place) {
  if (place == "/") return !path.empty() && path[0] == '/';
  if (path.compare(0, place.size(), place) != 0) return false;
  return path.size() == place.size() || path[place.size()] == '/';
}

bool Removes(const DisposalRequest& r) { return r.Link == LinkKind::None; }

}  // namespace

KeeperChoice::KeeperChoice(FileOps& files, KeeperRules rules) : files_(files), rules_(std::move(rules)) {
  auto add = [this](const std::string& path) {
    for (const NamedPlace& known : protectedPlaces_) {
      if (known.Path == path) return;
    }
    protectedPlaces_.push_back(NamedPlace::Along(path, files_.caseFoldingAlong(path)));
  };
  for (const std::string& p : rules_.Protected) {
    if (p.empty()) continue;
    add(LexicallyAbsolute(p));
    add(LexicallyAbsolute(files_.realPlace(WithoutTrailingSlash(p))));
    DirIdentity id;
    if (files_.directoryIdentity(p, id)) protectedIds_.push_back(id);
  }
}

const KeeperChoice::DirectoryNames& KeeperChoice::NamesOf(const StoredDirectory& dir) {
  auto [it, added] = names_.try_emplace(&dir);
  if (added) {
    it->second.Given = LexicallyAbsolute(dir.Path());
    // Where the search directory really lies, and the names the scan took
    // below it (which it entered without following any link).
    std::string real = RealPlace(WithoutTrailingSlash(dir.Top().Path()));
    real.append("/");
    dir.AppendBelowTop(real);
    it->second.Real = LexicallyAbsolute(real);
  }
  return it->second;
}

bool KeeperChoice::NamedProtected(const std::string& given, const std::string& real) const {
  for (const NamedPlace& place : protectedPlaces_) {
    if (place.Holds(given) || place.Holds(real)) return true;
  }
  return false;
}

bool KeeperChoice::ProtectedDirectory(const StoredDirectory& dir) {
  if (protectedIds_.empty()) return false;
  const auto known = protectedDirs_.find(&dir);
  if (known != protectedDirs_.end()) return known->second;
  bool isProtected = false;
  for (const DirIdentity& id : protectedIds_) isProtected = isProtected || (dir.Self.known() && dir.Self == id);
  if (!isProtected) {
    if (dir.Parent) {
      isProtected = ProtectedDirectory(*dir.Parent);
    } else if (dir.Tree) {
      // Above the search directory: the folders the kernel walks up through
      // from where it really lies.
      for (const DirIdentity& up : files_.ancestorsOf(dir)) {
        for (const DirIdentity& id : protectedIds_) isProtected = isProtected || up == id;
      }
    }
  }
  protectedDirs_[&dir] = isProtected;
  return isProtected;
}

const std::string& KeeperChoice::RealPlace(const std::string& path) {
  auto [it, added] = resolved_.try_emplace(path);
  if (added) it->second = files_.realPlace(path);
  return it->second;
}

bool KeeperChoice::IsProtected(const TFileEntry& entry) {
  if (protectedPlaces_.empty()) return false;
  if (ProtectedDirectory(entry.Directory())) return true;
  const DirectoryNames& names = NamesOf(entry.Directory());
  auto inside = [&entry](const std::string& dir) {
    std::string full = dir;
    if (full.back() != '/') full += '/';
    return full.append(entry.Name());
  };
  return NamedProtected(inside(names.Given), inside(names.Real));
}

bool KeeperChoice::IsProtectedDirectory(const StoredDirectory& dir) {
  if (protectedPlaces_.empty()) return false;
  if (ProtectedDirectory(dir)) return true;
  const DirectoryNames& names = NamesOf(dir);
  return NamedProtected(names.Given, names.Real);
}

bool KeeperChoice::InSystemDirectory(const StoredDirectory& dir) {
  const std::string system = WithoutTrailingSlash(files_.systemDirectory());
  if (system.empty()) return false;
  const std::string path = WithoutTrailingSlash(dir.Path());
  return AtOrBelow(path, system) || AtOrBelow(WithoutTrailingSlash(RealPlace(path)), system);
}

std::size_t KeeperChoice::SearchDirectoryOf(const TFileEntry& entry) const {
  // A scanned file knows the search directory it was found under, however
  // that was spelt.
  if (entry.Directory().Tree) return entry.Directory().RootIndex;
  // Made without a scan: as the scan would take it, under the search
  // directory it lies the fewest levels below (the longest of the
  // normalised names that hold it), of equals the earliest given.
  const std::string path = LexicallyAbsolute(entry.Path());
  std::size_t best = rules_.SearchDirectories.size(), bestLength = 0;
  for (std::size_t i = 0; i < rules_.SearchDirectories.size(); ++i) {
    const std::string dir = LexicallyAbsolute(rules_.SearchDirectories[i]);
    if (!AtOrBelow(path, dir)) continue;
    if (best == rules_.SearchDirectories.size() || dir.size() > bestLength) {
      best = i;
      bestLength = dir.size();
    }
  }
  return best;
}

bool KeeperChoice::KeptBefore(const DuplicateGroup& group, std::size_t a, std::size_t b) const {
  const auto& members = group.Members;
  switch (rules_.Rule) {
    case KeepRule::Newest: return members[a].Date > members[b].Date;
    case KeepRule::Oldest: return members[a].Date < members[b].Date;
    case KeepRule::First: {
      const std::size_t da = SearchDirectoryOf(members[a]), db = SearchDirectoryOf(members[b]);
      return da != db ? da < db : members[a].ScanOrder < members[b].ScanOrder;
    }
  }
  return false;
}

std::vector<std::size_t> KeeperChoice::ProtectedOrAll(const DuplicateGroup& group, bool& anyProtected) {
  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < group.Members.size(); ++i) {
    if (IsProtected(group.Members[i])) candidates.push_back(i);
  }
  anyProtected = !candidates.empty();
  if (candidates.empty()) {
    for (std::size_t i = 0; i < group.Members.size(); ++i) candidates.push_back(i);
  }
  return candidates;
}

std::size_t KeeperChoice::ChoosePicture(const DuplicateGroup& group, const std::vector<std::size_t>& allowed,
                                        bool anyProtected, KeptBecause* why) {
  const std::vector<std::size_t> candidates = LargestPictures(group, rules_.Pictures, allowed);
  if (why) *why = anyProtected ? KeptBecause::Protected : KeptBecause::LargestPicture;
  // Of pictures equal in pixels and bytes, the system directory's copy,
  // then the rule's.
  for (std::size_t c : candidates) {
    if (InSystemDirectory(group.Members[c].Directory())) return c;
  }
  std::size_t keeper = candidates.front();
  for (std::size_t c : candidates) {
    if (KeptBefore(group, c, keeper)) keeper = c;
  }
  return keeper;
}

std::size_t KeeperChoice::Choose(DuplicateGroup& group, KeptBecause* why) {
  auto& members = group.Members;
  if (members.empty()) return 0;
  std::size_t keeper = members.size();
  bool anyProtected = false;
  const std::vector<std::size_t> candidates = ProtectedOrAll(group, anyProtected);
  if (group.Kind == GroupKind::SimilarPictures) {
    keeper = ChoosePicture(group, candidates, anyProtected, why);
  } else if (!anyProtected) {
    // A protected copy is kept before all: the user named its folder, which
    // outranks the system directory's default. Without one, a copy under
    // the system directory; else the rule among all.
    const RealPlaceOf realPlace = [this](const std::string& p) { return RealPlace(p); };
    keeper = SystemCopyOf(group, files_.systemDirectory(), realPlace);
    if (why && keeper != members.size()) *why = KeptBecause::SystemDirectory;
  }
  if (keeper == members.size()) {
    if (why) {
      *why = anyProtected                      ? KeptBecause::Protected
             : rules_.Rule == KeepRule::Newest ? KeptBecause::Newest
             : rules_.Rule == KeepRule::Oldest ? KeptBecause::Oldest
                                               : KeptBecause::First;
    }
    // A later candidate takes over only when strictly better, so equals go
    // to the earliest listed.
    keeper = candidates[0];
    for (std::size_t c : candidates) {
      if (KeptBefore(group, c, keeper)) keeper = c;
    }
  }
  if (keeper != 0) std::swap(members[0], members[keeper]);
  return keeper;
}

void ChooseKeepers(GroupList& groups, FileOps& files, const KeeperRules& rules) {
  KeeperChoice choice(files, rules);
  for (DuplicateGroup& group : groups) choice.Choose(group);
}

const char* FateLabel(Fate fate) {
  switch (fate) {
    case Fate::Keep: return "keep";
    case Fate::Remove: return "remove";
    case Fate::Trash: return "trash";
    case Fate::HardLink: return "hard link";
    case Fate::Reflink: return "reflink";
    case Fate::KeepProtected: return "keep (protected)";
    case Fate::KeepReadOnly: return "keep (read-only)";
    case Fate::KeepForOtherGroup: return "keep (kept in another group)";
    case Fate::KeepNameGroup: return "keep (name group)";
    case Fate::KeepEmptyGroup: return "keep (empty file)";
    case Fate::KeepOtherFileSystem: return "keep (other file system)";
    case Fate::KeepOtherMount: return "keep (other mount)";
    case Fate::KeepMetadataDiffers: return "keep (metadata differs)";
    case Fate::KeepProtectedTarget: return "keep (kept copy protected)";
    case Fate::KeepNoTrash: return "keep (no trash)";
    case Fate::KeepNoReflink: return "keep (no extent sharing)";
    case Fate::KeepSimilarPicture: return "keep (similar picture)";
    case Fate::KeepPictureDiffers: return "keep (similar picture, other bytes)";
  }
  return "keep";
}

namespace {

// A group of similar pictures the request does not name: its files differ,
// so none of them is removed or replaced.
bool LeftWhole(const DuplicateGroup& group, const DisposalRequest& request) {
  return group.Kind == GroupKind::SimilarPictures && !request.ActOnSimilarPictures;
}

}  // namespace

DisposalPlan PlanDisposal(GroupList& groups, const DisposalRequest& request, FileOps& files, Trash* trash) {
  DisposalPlan plan;
  plan.Request = request;
  KeeperChoice choice(files, request.Keep);
  for (DuplicateGroup& group : groups) choice.Choose(group);

  const bool removing = Removes(request);
  // A file can sit in two groups (a content group and a name group), also
  // under two names (hard links, a bind mount). It must not be removed by
  // one group while another keeps it, or that group would keep nothing;
  // and its fate is decided once. Files are told apart by device and
  // inode, never by name.
  std::set<FileKey> keepers, keptForOther;
  if (removing) {
    for (const DuplicateGroup& group : groups) {
      // A group of similar pictures left whole keeps no file for others.
      if (!group.Members.empty() && !LeftWhole(group, request)) keepers.insert(KeyOf(group.Members[0]));
    }
  }
  std::map<FileKey, Fate> decided;
  std::map<const StoredDirectory*, bool> trashable;

  for (DuplicateGroup& group : groups) {
    PlannedGroup planned;
    planned.Group = &group;
    planned.Members.resize(group.Members.size());
    if (group.Members.empty()) continue;
    if (LeftWhole(group, request)) {
      // Left whole, as a group of files that differ; a content group
      // that holds the same file decides its fate there.
      for (std::size_t i = 1; i < group.Members.size(); ++i) planned.Members[i].What = Fate::KeepSimilarPicture;
      plan.Groups.push_back(std::move(planned));
      continue;
    }
    const TFileEntry& keeper = group.Members[0];
    const bool keeperProtected = request.Link == LinkKind::Hard && choice.IsProtected(keeper);
    for (std::size_t i = 1; i < group.Members.size(); ++i) {
      const TFileEntry& member = group.Members[i];
      PlannedMember& pm = planned.Members[i];
      const FileKey key = KeyOf(member);
      if (removing && (keepers.count(key) || (member.Device == keeper.Device && member.Inode == keeper.Inode))) {
        pm.What = Fate::KeepForOtherGroup;
        pm.Repeated = !keptForOther.insert(key).second;
        continue;
      }
      if (const auto earlier = decided.find(key); earlier != decided.end()) {
        pm.What = earlier->second;
        pm.Repeated = true;
        continue;
      }
      Fate fate;
      std::optional<Fate> pictureFate;
      if (choice.IsProtected(member)) {
        fate = Fate::KeepProtected;
      } else if (group.Kind == GroupKind::SimilarPictures &&
                 (pictureFate = PictureFate(request, member, keeper))) {
        // Decided for this group alone: a content group that holds the
        // same file decides afresh.
        pm.What = *pictureFate;
        continue;
      } else if (!removing && group.Kind == GroupKind::Name) {
        fate = Fate::KeepNameGroup;
      } else if (!removing && group.Kind == GroupKind::ZeroLength) {
        fate = Fate::KeepEmptyGroup;
      } else if (request.Link == LinkKind::Hard && member.Device != keeper.Device) {
        fate = Fate::KeepOtherFileSystem;
      } else if (keeperProtected) {
        // A protected file's bytes must not change through another name.
        fate = Fate::KeepProtectedTarget;
      } else if (request.Link == LinkKind::Reflink) {
        const std::string obstacle = files.reflinkObstacle(member.Ref(), keeper.Ref());
        fate = obstacle == kReasonOtherFileSystem   ? Fate::KeepOtherFileSystem
               : obstacle == kReasonNoExtentSharing ? Fate::KeepNoReflink
                                                    : Fate::Reflink;
      } else if (removing && request.Recycle) {
        auto [at, added] = trashable.try_emplace(&member.Directory(), true);
        if (added && trash) at->second = trash->canTrashIn(member.Directory()).Moved;
        fate = at->second ? Fate::Trash : Fate::KeepNoTrash;
      } else {
        // Removal for good, or a hard link that would give the name the
        // kept file's mode: neither happens to a file its owner may not
        // write without the user's word.
        const std::optional<FileStatus> seen = files.examine(member.Ref());
        const bool readOnly = StillTheRecordedFile(seen, member.Identity()) && seen->readOnly;
        fate = readOnly ? Fate::KeepReadOnly : removing ? Fate::Remove : Fate::HardLink;
        if (fate == Fate::HardLink) {
          const std::string obstacle = files.hardLinkObstacle(member.Ref(), keeper.Ref());
          if (obstacle == kReasonOtherFileSystem) fate = Fate::KeepOtherFileSystem;
          if (obstacle == kReasonOtherMount) fate = Fate::KeepOtherMount;
          if (obstacle == kReasonMetadataDiffers) fate = Fate::KeepMetadataDiffers;
        }
      }
      pm.What = fate;
      decided.emplace(key, fate);
    }
    plan.Groups.push_back(std::move(planned));
  }
  return plan;
}

DisposalReport CarryOutPlan(const DisposalPlan& plan, FileOps& files, Trash& trash, const CancelFlag* cancel,
                            const FolderPlan* folders) {
  DisposalReport report;
  RunLedger ledger;
  ResumedFolders resumed(plan, folders, trash);
  for (const PlannedGroup& planned : plan.Groups) {
    const DuplicateGroup& group = *planned.Group;
    if (plan.Request.Link != LinkKind::None && group.Members.size() >= 2) {
      if (group.Kind == GroupKind::Name) ++report.NameGroupsLeft;
      if (group.Kind == GroupKind::ZeroLength) report.EmptyGroupLeft = true;
    }
    if (group.Members.size() < 2) continue;
    const FileRef keeper = group.Members[0].Ref();
    bool keeperGone = false;
    // True (and the member reported) when the group's keeper no longer
    // holds; from then on the group's members all stay.
    auto keeperLost = [&](const std::string& full) {
      if (!keeperGone && StillTheRecordedFile(files.examine(ledger.Expected(keeper)),
                                              ledger.Expected(keeper.Recorded))) {
        return false;
      }
      keeperGone = true;
      report.KeeperChanged.push_back(full);
      return true;
    };
    for (std::size_t i = 1; i < group.Members.size(); ++i) {
      const PlannedMember& pm = planned.Members[i];
      if (pm.Repeated) continue;
      const TFileEntry& member = group.Members[i];
      std::string full = member.FullName();
      ActRequest act;
      switch (pm.What) {
        case Fate::Keep:
        case Fate::KeepNameGroup:
        case Fate::KeepEmptyGroup:
          continue;
        case Fate::KeepForOtherGroup:
          report.KeptForOtherGroup.push_back(std::move(full));
          continue;
        case Fate::KeepProtected:
          report.KeptProtected.push_back(std::move(full));
          continue;
        case Fate::KeepOtherFileSystem:
          report.NotReplaced.push_back({std::move(full), kReasonOtherFileSystem});
          continue;
        case Fate::KeepOtherMount:
          report.NotReplaced.push_back({std::move(full), kReasonOtherMount});
          continue;
        case Fate::KeepMetadataDiffers:
          report.NotReplaced.push_back({std::move(full), kReasonMetadataDiffers});
          continue;
        case Fate::KeepProtectedTarget:
          report.NotReplaced.push_back({std::move(full), "the kept copy is protected"});
          continue;
        case Fate::KeepNoReflink:
          report.NotReplaced.push_back({std::move(full), kReasonNoExtentSharing});
          continue;
        case Fate::KeepSimilarPicture:
          continue;
        case Fate::KeepPictureDiffers:
          report.NotReplaced.push_back({std::move(full), kReasonPictureDiffers});
          continue;
        case Fate::KeepNoTrash:
          report.NotRemoved.push_back(std::move(full));
          report.NotRemovedReasons.push_back("no trash on its file system");
          continue;
        case Fate::KeepReadOnly:
          if (!keeperLost(full)) report.KeptReadOnly.push_back(std::move(full));
          continue;
        case Fate::Remove: act.Kind = ActKind::Remove; break;
        case Fate::Trash: act.Kind = ActKind::Trash; break;
        case Fate::HardLink: act.Kind = ActKind::HardLink; break;
        case Fate::Reflink: act.Kind = ActKind::Reflink; break;
      }
      if (IsCancelled(cancel)) {
        report.Cancelled = true;
        return report;
      }
      if (keeperGone) {
        report.KeeperChanged.push_back(std::move(full));
        continue;
      }
      if (act.Kind == ActKind::Trash) act.Into = resumed.placeFor(member.Directory());
      // A similar picture's bytes differ from its keeper's by design: the
      // keeper is checked to be the file recorded, not compared.
      act.SameBytes =
          group.Kind != GroupKind::SimilarPictures || SameBytes(plan.Request.Keep.Pictures, member, group.Members[0]);
      const ActOutcome done = ActOnFile(act, member.Ref(), &keeper, files, trash, ledger);
      report.BytesShared += done.BytesShared;
      if (!done.LeftOver.empty()) report.LeftOver.push_back(done.LeftOver);
      const bool removing = act.Kind == ActKind::Remove || act.Kind == ActKind::Trash;
      switch (done.What) {
        case ActOutcome::Status::Done:
          if (act.Into) act.Into->Entry->settle(act.Into->Folder);
          if (removing) {
            ++report.Removed;
            report.BytesRemoved += member.Size;
          } else {
            ++report.Replaced;
          }
          report.BytesFreed += done.BytesFreed;
          break;
        case ActOutcome::Status::CopyChanged:
          keeperGone = true;
          report.KeeperChanged.push_back(std::move(full));
          break;
        case ActOutcome::Status::ReadOnly:
          report.KeptReadOnly.push_back(std::move(full));
          break;
        case ActOutcome::Status::Failed:
          if (removing) {
            report.NotRemoved.push_back(std::move(full));
            report.NotRemovedReasons.push_back(done.Reason);
          } else {
            report.NotReplaced.push_back({std::move(full), done.Reason});
          }
          break;
      }
    }
  }
  if (folders) CarryOutFolders(*folders, plan, files, trash, ledger, cancel, report, &resumed);
  if (!report.Cancelled) report.FoldersFinished = resumed.finish(files);
  return report;
}

}  // namespace twinsift
