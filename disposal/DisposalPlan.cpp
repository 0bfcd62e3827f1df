#include "DisposalPlan.h"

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
  for (const std::string& p : rules_.Protected) {
    if (p.empty()) continue;
    protectedPlaces_.push_back(WithoutTrailingSlash(p));
    const std::string real = WithoutTrailingSlash(files_.realPlace(protectedPlaces_.back()));
    if (real != protectedPlaces_.back()) protectedPlaces_.push_back(real);
  }
}

const std::string& KeeperChoice::RealPlace(const std::string& path) {
  auto [it, added] = resolved_.try_emplace(path);
  if (added) it->second = files_.realPlace(path);
  return it->second;
}

bool KeeperChoice::IsProtected(const TFileEntry& entry) {
  if (protectedPlaces_.empty()) return false;
  const std::string full = entry.FullName();
  std::string dir = entry.Path();
  dir.pop_back();
  std::string real = RealPlace(dir);
  if (real.empty() || real.back() != '/') real += '/';
  real.append(entry.Name());
  for (const std::string& place : protectedPlaces_) {
    if (AtOrBelow(full, place) || AtOrBelow(real, place)) return true;
  }
  return false;
}

std::size_t KeeperChoice::SearchDirectoryOf(const TFileEntry& entry) const {
  const std::string& path = entry.Path();
  for (std::size_t i = 0; i < rules_.SearchDirectories.size(); ++i) {
    std::string dir = rules_.SearchDirectories[i];
    if (dir.empty() || dir.back() != '/') dir += '/';
    if (path.compare(0, dir.size(), dir) == 0) return i;
  }
  return rules_.SearchDirectories.size();
}

std::size_t KeeperChoice::Choose(DuplicateGroup& group) {
  auto& members = group.Members;
  if (members.empty()) return 0;
  const RealPlaceOf realPlace = [this](const std::string& p) { return RealPlace(p); };
  std::size_t keeper = SystemCopyOf(group, files_.systemDirectory(), realPlace);
  if (keeper == members.size()) {
    std::vector<std::size_t> candidates;
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (IsProtected(members[i])) candidates.push_back(i);
    }
    if (candidates.empty()) {
      for (std::size_t i = 0; i < members.size(); ++i) candidates.push_back(i);
    }
    // A later candidate takes over only when strictly better, so equals go
    // to the earliest listed.
    auto better = [&](std::size_t a, std::size_t b) {
      switch (rules_.Rule) {
        case KeepRule::Newest: return members[a].Date > members[b].Date;
        case KeepRule::Oldest: return members[a].Date < members[b].Date;
        case KeepRule::First: {
          const std::size_t da = SearchDirectoryOf(members[a]), db = SearchDirectoryOf(members[b]);
          return da != db ? da < db : members[a].ScanOrder < members[b].ScanOrder;
        }
      }
      return false;
    };
    keeper = candidates[0];
    for (std::size_t c : candidates) {
      if (better(c, keeper)) keeper = c;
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
  }
  return "keep";
}

DisposalPlan PlanDisposal(GroupList& groups, const DisposalRequest& request, FileOps& files) {
  DisposalPlan plan;
  plan.Request = request;
  KeeperChoice choice(files, request.Keep);
  for (DuplicateGroup& group : groups) choice.Choose(group);

  const bool removing = Removes(request);
  // A file can sit in two groups (a content group and a name group). It
  // must not be removed by one group while the other keeps it, or that
  // group would keep nothing; and its fate is decided once.
  std::set<std::string> keepers, keptForOther;
  if (removing) {
    for (const DuplicateGroup& group : groups) {
      if (!group.Members.empty()) keepers.insert(group.Members[0].FullName());
    }
  }
  std::map<std::string, Fate> decided;

  for (DuplicateGroup& group : groups) {
    PlannedGroup planned;
    planned.Group = &group;
    planned.Members.resize(group.Members.size());
    if (group.Members.empty()) continue;
    const TFileEntry& keeper = group.Members[0];
    for (std::size_t i = 1; i < group.Members.size(); ++i) {
      const TFileEntry& member = group.Members[i];
      PlannedMember& pm = planned.Members[i];
      std::string full = member.FullName();
      if (removing && (keepers.count(full) || (member.Device == keeper.Device && member.Inode == keeper.Inode))) {
        pm.What = Fate::KeepForOtherGroup;
        pm.Repeated = !keptForOther.insert(full).second;
        continue;
      }
      if (const auto earlier = decided.find(full); earlier != decided.end()) {
        pm.What = earlier->second;
        pm.Repeated = true;
        continue;
      }
      Fate fate;
      if (choice.IsProtected(member)) {
        fate = Fate::KeepProtected;
      } else if (!removing && group.Kind == GroupKind::Name) {
        fate = Fate::KeepNameGroup;
      } else if (!removing && group.Kind == GroupKind::ZeroLength) {
        fate = Fate::KeepEmptyGroup;
      } else if (request.Link == LinkKind::Hard && member.Device != keeper.Device) {
        fate = Fate::KeepOtherFileSystem;
      } else if (request.Link == LinkKind::Reflink) {
        fate = Fate::Reflink;
      } else if (removing && request.Recycle) {
        fate = Fate::Trash;
      } else {
        // Removal for good, or a hard link that would give the name the
        // kept file's mode: neither happens to a file its owner may not
        // write without the user's word.
        const std::optional<FileStatus> seen = files.examine(full);
        const bool readOnly = StillTheRecordedFile(seen, member.Identity()) && seen->readOnly;
        fate = readOnly ? Fate::KeepReadOnly : removing ? Fate::Remove : Fate::HardLink;
      }
      pm.What = fate;
      decided.emplace(std::move(full), fate);
    }
    plan.Groups.push_back(std::move(planned));
  }
  return plan;
}

DisposalReport CarryOutPlan(const DisposalPlan& plan, FileOps& files, Trash& trash, const CancelFlag* cancel) {
  DisposalReport report;
  // True while `keeper` is still the file the search saw. Asked just before
  // each change in its group: a keeper changed or gone since would leave
  // the group with no copy of what was found alike.
  auto keeperHolds = [&files](const TFileEntry& keeper) {
    return StillTheRecordedFile(files.examine(keeper.FullName()), keeper.Identity());
  };
  for (const PlannedGroup& planned : plan.Groups) {
    const DuplicateGroup& group = *planned.Group;
    if (plan.Request.Link != LinkKind::None && group.Members.size() >= 2) {
      if (group.Kind == GroupKind::Name) ++report.NameGroupsLeft;
      if (group.Kind == GroupKind::ZeroLength) report.EmptyGroupLeft = true;
    }
    if (group.Members.size() < 2) continue;
    const TFileEntry& keeper = group.Members[0];
    bool keeperGone = false;
    // True (and the member reported) when the group's keeper no longer
    // holds; from then on the group's members all stay.
    auto keeperLost = [&](const std::string& full) {
      if (!keeperGone && keeperHolds(keeper)) return false;
      keeperGone = true;
      report.KeeperChanged.push_back(full);
      return true;
    };
    for (std::size_t i = 1; i < group.Members.size(); ++i) {
      const PlannedMember& pm = planned.Members[i];
      if (pm.Repeated) continue;
      const TFileEntry& member = group.Members[i];
      std::string full = member.FullName();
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
        case Fate::KeepReadOnly:
          if (!keeperLost(full)) report.KeptReadOnly.push_back(std::move(full));
          continue;
        case Fate::Remove:
        case Fate::Trash:
        case Fate::HardLink:
        case Fate::Reflink:
          break;
      }
      if (IsCancelled(cancel)) {
        report.Cancelled = true;
        return report;
      }
      if (keeperLost(full)) continue;
      if (pm.What == Fate::Remove || pm.What == Fate::HardLink) {
        // Made read-only since the plan: left as the plan would have.
        const std::optional<FileStatus> seen = files.examine(full);
        if (StillTheRecordedFile(seen, member.Identity()) && seen->readOnly) {
          report.KeptReadOnly.push_back(std::move(full));
          continue;
        }
      }
      if (pm.What == Fate::Remove || pm.What == Fate::Trash) {
        if (!detail::RemoveMember(member, full, pm.What == Fate::Trash, files, trash, report)) {
          report.NotRemoved.push_back(std::move(full));
        }
        continue;
      }
      const LinkOutcome done =
          pm.What == Fate::HardLink
              ? files.replaceByHardLink(full, member.Identity(), keeper.FullName(), keeper.Identity())
              : files.shareExtents(full, member.Identity(), keeper.FullName(), keeper.Identity());
      report.BytesShared += done.BytesShared;
      if (done.Replaced) {
        ++report.Replaced;
        report.BytesFreed += done.BytesFreed;
      } else {
        report.NotReplaced.push_back({std::move(full), done.Reason});
      }
    }
  }
  return report;
}

}  // namespace twinsift
