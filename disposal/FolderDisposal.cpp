#include "FolderDisposal.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

namespace twinsift {

const char* FolderFateLabel(FolderFate fate) {
  switch (fate) {
    case FolderFate::Keep: return "keep";
    case FolderFate::Trash: return "trash";
    case FolderFate::Remove: return "remove";
    case FolderFate::KeepPartner: return "keep (inside a listed folder)";
    case FolderFate::KeepProtected: return "keep (protected)";
    case FolderFate::KeepForOtherGroup: return "keep (kept in another group)";
    case FolderFate::KeepLastCopies: return "keep (last copies)";
    case FolderFate::KeepNoTrash: return "keep (no trash)";
  }
  return "keep";
}

FolderPlan PlanFolderDisposal(std::vector<FolderGroup>& groups, const DisposalRequest& request, FileOps& files,
                              Trash* trash) {
  FolderPlan plan;
  plan.Request = request;
  KeeperChoice choice(files, request.Keep);

  // The folders that hold a partner (the copy a group keeps inside another
  // listed folder): such a folder stays so that the partner does.
  std::set<const StoredDirectory*> partners;
  for (const FolderGroup& g : groups) {
    for (const ReportedFolder& f : g.Members) {
      if (f.Partner) partners.insert(f.Dir);
    }
  }
  auto holdsPartner = [&](const ReportedFolder& f) {
    return !f.Partner && std::any_of(f.Directories.begin(), f.Directories.end(),
                                     [&](const StoredDirectory* d) { return partners.count(d) != 0; });
  };
  std::map<const StoredDirectory*, bool> protectedDirs;
  auto holdsProtected = [&](const ReportedFolder& f) {
    for (const StoredDirectory* d : f.Directories) {
      auto [it, added] = protectedDirs.try_emplace(d, false);
      if (added) it->second = choice.IsProtectedDirectory(*d);
      if (it->second) return true;
    }
    return false;
  };

  // Names of each content class inside the listed folders (partners are
  // inside others, so counted there); content with a copy outside them
  // all (anchored) never runs out.
  std::unordered_map<std::uint32_t, std::uint64_t> alive;
  for (const FolderGroup& g : groups) {
    for (const ReportedFolder& f : g.Members) {
      if (f.Partner) continue;
      for (const FolderFile& file : f.Files) {
        if (!file.Anchored()) ++alive[file.Class];
      }
    }
  }

  for (FolderGroup& group : groups) {
    FolderPlan::Group planned;
    planned.Group = &group;
    std::vector<ReportedFolder>& members = group.Members;
    if (group.Kind == FolderGroupKind::Identical && members.size() >= 2) {
      // The kept folder: a partner always; else by the rules.
      std::vector<std::size_t> candidates;
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i].Partner) candidates = {i};
      }
      auto narrow = [&](auto&& wanted) {
        if (!candidates.empty()) return;
        for (std::size_t i = 0; i < members.size(); ++i) {
          if (wanted(members[i])) candidates.push_back(i);
        }
      };
      narrow([&](const ReportedFolder& f) { return choice.InSystemDirectory(*f.Dir); });
      narrow(holdsProtected);
      narrow(holdsPartner);
      if (candidates.empty()) {
        for (std::size_t i = 0; i < members.size(); ++i) candidates.push_back(i);
      }
      auto better = [&](const ReportedFolder& a, const ReportedFolder& b) {
        switch (request.Keep.Rule) {
          case KeepRule::Newest: return a.Newest > b.Newest;
          case KeepRule::Oldest: return a.Newest < b.Newest;
          case KeepRule::First:
            return a.Dir->RootIndex != b.Dir->RootIndex ? a.Dir->RootIndex < b.Dir->RootIndex
                                                        : a.Dir->Number < b.Dir->Number;
        }
        return false;
      };
      std::size_t keeper = candidates[0];
      for (const std::size_t c : candidates) {
        if (better(members[c], members[keeper])) keeper = c;
      }
      if (keeper != 0) std::swap(members[0], members[keeper]);
    }
    planned.Members.assign(members.size(), FolderFate::Keep);
    const std::size_t first = group.Kind == FolderGroupKind::Identical ? 1 : 0;
    for (std::size_t i = first; i < members.size(); ++i) {
      const ReportedFolder& f = members[i];
      FolderFate& fate = planned.Members[i];
      if (f.Partner) {
        fate = FolderFate::KeepPartner;
        continue;
      }
      if (holdsProtected(f)) {
        fate = FolderFate::KeepProtected;
        continue;
      }
      if (holdsPartner(f)) {
        fate = FolderFate::KeepForOtherGroup;
        continue;
      }
      // Every file must keep a copy that this plan leaves.
      std::unordered_map<std::uint32_t, std::uint64_t> inside;
      for (const FolderFile& file : f.Files) {
        if (!file.Anchored()) ++inside[file.Class];
      }
      bool covered = true;
      for (const auto& [cls, n] : inside) covered = covered && alive[cls] > n;
      if (!covered) {
        fate = FolderFate::KeepLastCopies;
        continue;
      }
      if (request.Recycle && trash != nullptr && !trash->canTrashIn(*f.Dir).Moved) {
        fate = FolderFate::KeepNoTrash;
        continue;
      }
      fate = request.Recycle ? FolderFate::Trash : FolderFate::Remove;
      for (const auto& [cls, n] : inside) alive[cls] -= n;
    }
    plan.Groups.push_back(std::move(planned));
  }
  return plan;
}

std::string FolderDiffers(const ReportedFolder& folder, FileOps& files) {
  // What each directory of the tree should hold, by name.
  std::map<const StoredDirectory*, std::map<std::string_view, const FileIdentity*>> expectedFiles;
  std::map<const StoredDirectory*, std::map<std::string_view, const StoredDirectory*>> expectedDirs;
  for (const StoredDirectory* d : folder.Directories) {
    expectedFiles[d];
    if (d != folder.Dir && d->Parent != nullptr) expectedDirs[d->Parent][d->NameInParent()] = d;
  }
  std::vector<FileIdentity> identities;
  identities.reserve(folder.Files.size());
  for (const FolderFile& f : folder.Files) {
    identities.push_back(f.Identity());
    expectedFiles[&f.Directory()][f.Name()] = &identities.back();
  }

  std::vector<ListedEntry> listed;
  for (const StoredDirectory* d : folder.Directories) {
    std::string why;
    if (!files.listFolder(*d, listed, why)) return why + ": " + d->Path();
    const auto& wantFiles = expectedFiles[d];
    const auto& wantDirs = expectedDirs[d];
    if (listed.size() != wantFiles.size() + wantDirs.size()) {
      return listed.size() > wantFiles.size() + wantDirs.size() ? "it holds something new: " + d->Path()
                                                                : "something in it is gone: " + d->Path();
    }
    for (const ListedEntry& e : listed) {
      // Made only for the answer: the folder may lie thousands of levels
      // deep.
      auto full = [&] { return d->Path() + e.Name; };
      if (const auto file = wantFiles.find(e.Name); file != wantFiles.end()) {
        if (e.Kind != EntryKind::RegularFile || !(e.Identity == *file->second)) {
          return std::string(kReasonChanged) + ": " + full();
        }
      } else if (const auto dir = wantDirs.find(e.Name); dir != wantDirs.end()) {
        const DirIdentity& self = dir->second->Self;
        if (e.Kind != EntryKind::Directory || e.Identity.device != self.device || e.Identity.inode != self.inode) {
          return std::string(kReasonChanged) + ": " + full();
        }
      } else {
        return "it holds something new: " + full();
      }
    }
  }
  return {};
}

FolderDisposalReport CarryOutFolderPlan(const FolderPlan& plan, FileOps& files, Trash& trash,
                                        const CancelFlag* cancel) {
  FolderDisposalReport report;
  for (const FolderPlan::Group& planned : plan.Groups) {
    const FolderGroup& group = *planned.Group;
    bool keeperChecked = false;
    std::string keeperDiffers;
    for (std::size_t i = 0; i < group.Members.size(); ++i) {
      const FolderFate fate = planned.Members[i];
      if (fate != FolderFate::Trash && fate != FolderFate::Remove) continue;
      if (IsCancelled(cancel)) {
        report.Cancelled = true;
        return report;
      }
      const ReportedFolder& f = group.Members[i];
      // The copy that stays must still be the one compared.
      if (group.Kind == FolderGroupKind::Identical && !keeperChecked) {
        keeperDiffers = FolderDiffers(group.Members[0], files);
        keeperChecked = true;
      }
      if (!keeperDiffers.empty()) {
        report.Kept.push_back({f.FullName(), "the kept folder changed since the search (" + keeperDiffers + ")"});
        continue;
      }
      if (const std::string why = FolderDiffers(f, files); !why.empty()) {
        report.Kept.push_back({f.FullName(), why});
        continue;
      }
      if (fate == FolderFate::Trash) {
        const TrashOutcome moved = trash.moveFolderRecorded(*f.Dir);
        if (!moved.Moved) {
          report.Kept.push_back({f.FullName(), moved.Reason});
          continue;
        }
      } else {
        // Files first, each checked on its folder's handle as it goes;
        // then the folders, deepest first, each only while empty.
        std::string failed;
        std::size_t gone = 0;
        // Removing one name of a file with several changes the file's
        // status-change time; its other names in this folder are then
        // expected with the new one, the rest of the record unchanged.
        std::set<std::pair<std::uint64_t, std::uint64_t>> unlinkedOnce;
        for (const FolderFile& file : f.Files) {
          const FileIdentity recorded = file.Identity();
          FileRef ref{&file.Directory(), file.Name(), recorded};
          if (unlinkedOnce.count({recorded.device, recorded.inode})) {
            const std::optional<FileStatus> now = files.examine(ref);
            FileIdentity expected = recorded;
            if (now) expected.ctimeNs = now->identity.ctimeNs;
            ref.Recorded = expected;
          }
          const RemoveOutcome out = files.deleteFile(ref);
          if (out.Removed && out.LinkCount > 1) unlinkedOnce.insert({recorded.device, recorded.inode});
          if (!out.Removed) {
            failed = out.Reason + ": " + file.Directory().Path() + std::string(file.Name());
            break;
          }
          ++gone;
        }
        for (std::size_t d = f.Directories.size(); failed.empty() && d-- > 0;) {
          const RemoveOutcome out = files.removeEmptyFolder(*f.Directories[d]);
          if (!out.Removed) failed = out.Reason + ": " + f.Directories[d]->Path();
        }
        if (!failed.empty()) {
          (gone == 0 ? report.Kept : report.Partly).push_back({f.FullName(), failed});
          continue;
        }
      }
      ++report.Folders;
      report.Files += f.FileCount;
      report.Bytes += f.Bytes;
    }
  }
  return report;
}

}  // namespace twinsift
