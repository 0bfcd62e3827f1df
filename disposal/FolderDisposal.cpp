#include "FolderDisposal.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <cerrno>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <unordered_map>

#include "Mounts.h"
#include "PathOps.h"
#include "ResumedFolders.h"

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
    case FolderFate::KeepReadOnly: return "keep (read-only)";
  }
  return "keep";
}

FolderPlan PlanFolderDisposal(FolderResult& folders, const DisposalRequest& request, FileOps& files,
                              Trash* trash) {
  std::vector<FolderGroup>& groups = folders.Groups;
  FolderPlan plan;
  plan.Request = request;
  plan.OutsideCopies = &folders.OutsideCopies;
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
      // As for files: a protected folder before one under the system
      // directory.
      narrow(holdsProtected);
      narrow([&](const ReportedFolder& f) { return choice.InSystemDirectory(*f.Dir); });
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
      // Removal for good leaves a file its owner may not write, as a file
      // group does; the folder holding it stays whole.
      if (!request.Recycle && std::any_of(f.Files.begin(), f.Files.end(), [&](const FolderFile& file) {
            const FileIdentity id = file.Identity();
            const std::optional<FileStatus> seen = files.examine({&file.Directory(), file.Name(), id});
            return StillTheRecordedFile(seen, id) && seen->readOnly;
          })) {
        fate = FolderFate::KeepReadOnly;
        continue;
      }
      fate = request.Recycle ? FolderFate::Trash : FolderFate::Remove;
      for (const auto& [cls, n] : inside) alive[cls] -= n;
    }
    plan.Groups.push_back(std::move(planned));
  }
  return plan;
}

std::string FolderDiffers(const ReportedFolder& folder, FileOps& files, const RunLedger* ledger) {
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
    identities.push_back(ledger ? ledger->Expected(f.Identity()) : f.Identity());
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

namespace {

bool Goes(FolderFate fate) { return fate == FolderFate::Trash || fate == FolderFate::Remove; }

FileRef RefOf(const FolderFile& file) { return {&file.Directory(), file.Name(), file.Identity()}; }

// A folder's directories and files by their parent directory and name.
struct ByName {
  struct Hash {
    std::size_t operator()(const std::pair<const StoredDirectory*, std::string_view>& k) const {
      return std::hash<const void*>()(k.first) ^ (std::hash<std::string_view>()(k.second) * 31);
    }
  };
  std::unordered_map<std::pair<const StoredDirectory*, std::string_view>, const StoredDirectory*, Hash> dirs;
  std::unordered_map<std::pair<const StoredDirectory*, std::string_view>, const FolderFile*, Hash> files;
  explicit ByName(const ReportedFolder& f) {
    for (const StoredDirectory* d : f.Directories) {
      if (d != f.Dir) dirs.emplace(std::make_pair(d->Parent, d->NameInParent()), d);
    }
    for (const FolderFile& file : f.Files) files.emplace(std::make_pair(&file.Directory(), file.Name()), &file);
  }
};

// The copies a folder's files count on, for one carry-out.
class Copies {
 public:
  Copies(const FolderPlan& plan, const DisposalPlan& filePlan) : plan_(plan) {
    // A content group keeps its Members[0]; any other member may go, so a
    // copy outside the folders is counted on through its group's keeper.
    for (const PlannedGroup& g : filePlan.Groups) {
      const DuplicateGroup& group = *g.Group;
      if (group.Kind == GroupKind::Name || group.Members.size() < 2) continue;
      const FileRef keeper = group.Members[0].Ref();
      for (const TFileEntry& m : group.Members) keeperOf_.emplace(std::make_pair(m.Device, m.Inode), keeper);
    }
    // The folders that stay, for the cover rule: each class's copy in one.
    for (const FolderPlan::Group& g : plan.Groups) {
      for (std::size_t i = 0; i < g.Group->Members.size(); ++i) {
        if (Goes(g.Members[i])) continue;
        for (const FolderFile& file : g.Group->Members[i].Files) staying_.emplace(file.Class, &file);
      }
    }
  }

  // The copy outside the folder that `file` counts on; false when there
  // is none (which the plan never lets a removal meet).
  bool Elsewhere(const FolderFile& file, FileRef& copy) const {
    if (file.Anchored() && plan_.OutsideCopies) {
      const auto out = plan_.OutsideCopies->find(file.Class);
      if (out != plan_.OutsideCopies->end()) {
        copy = RefOf(out->second);
        const auto keeper = keeperOf_.find({copy.Recorded.device, copy.Recorded.inode});
        if (keeper != keeperOf_.end()) copy = keeper->second;
        return true;
      }
    }
    const auto stay = staying_.find(file.Class);
    if (stay == staying_.end()) return false;
    copy = RefOf(*stay->second);
    return true;
  }

 private:
  const FolderPlan& plan_;
  std::map<std::pair<std::uint64_t, std::uint64_t>, FileRef> keeperOf_;
  std::unordered_map<std::uint32_t, const FolderFile*> staying_;
};

}  // namespace

std::string NameOfFolder(const StoredDirectory& dir) {
  return dir.Parent ? std::string(dir.NameInParent()) : BaseName(dir.PathToOpen());
}

namespace {

// The trash entry the folder `dir` (its checked handle `fd`) goes into:
// its own (held in `owned`), or, for a folder at or inside one whose entry
// an earlier run left unfinished, that entry, `top` being its folder for
// `dir`. Null, with `why`, when no trash takes it.
TrashedFolder* EntryFor(const StoredDirectory& dir, int fd, Trash& trash, ResumedFolders* resumed,
                        std::unique_ptr<TrashedFolder>& owned, int& top, std::string& why) {
  if (const TrashPlace* place = resumed ? resumed->placeFor(dir) : nullptr) {
    top = place->Folder;
    return place->Entry;
  }
  top = 0;
  owned = trash.beginFolder(fd, NameOfFolder(dir), dir.PathToOpen(), why);
  return owned.get();
}

}  // namespace

void CarryOutFolders(const FolderPlan& plan, const DisposalPlan& filePlan, FileOps& files, Trash& trash,
                     RunLedger& ledger, const CancelFlag* cancel, DisposalReport& report, ResumedFolders* resumed) {
  DisposalReport::FolderTotals& totals = report.Folders;
  const Copies copies(plan, filePlan);
  for (const FolderPlan::Group& planned : plan.Groups) {
    const FolderGroup& group = *planned.Group;
    // The kept folder's directories and files by name, made for the
    // group's first folder that goes.
    std::optional<ByName> keptNames;
    for (std::size_t i = 0; i < group.Members.size(); ++i) {
      const FolderFate fate = planned.Members[i];
      const ReportedFolder& f = group.Members[i];
      if (!Goes(fate)) {
        if (fate != FolderFate::Keep && fate != FolderFate::KeepPartner) {
          totals.Planned.push_back({f.FullName(), FolderFateLabel(fate)});
        }
        continue;
      }
      if (IsCancelled(cancel)) {
        report.Cancelled = true;
        return;
      }
      // Every handle of this folder is walked to afresh: one kept from
      // earlier still names its directory wherever it has been moved.
      ForgetCachedHandles(*f.Dir);
      const bool identical = group.Kind == FolderGroupKind::Identical;
      const ReportedFolder& kept = group.Members[0];
      if (identical) {
        if (const std::string why = FolderDiffers(kept, files, &ledger); !why.empty()) {
          totals.Kept.push_back({f.FullName(), "the kept folder changed since the search (" + why + ")"});
          continue;
        }
      }
      if (const std::string why = FolderDiffers(f, files, &ledger); !why.empty()) {
        totals.Kept.push_back({f.FullName(), why});
        continue;
      }
      std::string stopped;
      std::uint64_t gone = 0, bytes = 0;
      const SharedDirHandle top = CheckedDirectory(*f.Dir);
      const int mount = top ? MountIdOf(top->fd()) : -1;
      if (!top) stopped = std::string(kReasonChanged) + ": " + f.Dir->Path();
      // The kept folder's counterpart of each directory (the same names
      // below it), and so of each file.
      std::unordered_map<const StoredDirectory*, const StoredDirectory*> counterpartDir;
      if (identical) {
        if (!keptNames) keptNames.emplace(kept);
        counterpartDir[f.Dir] = kept.Dir;
        for (const StoredDirectory* d : f.Directories) {
          if (d == f.Dir) continue;
          const auto up = counterpartDir.find(d->Parent);
          if (up == counterpartDir.end()) continue;
          const auto c = keptNames->dirs.find({up->second, d->NameInParent()});
          if (c != keptNames->dirs.end()) counterpartDir[d] = c->second;
        }
      }
      std::unique_ptr<TrashedFolder> owned;
      TrashedFolder* entry = nullptr;
      int entryTop = 0;
      if (stopped.empty() && fate == FolderFate::Trash) {
        entry = EntryFor(*f.Dir, top->fd(), trash, resumed, owned, entryTop, stopped);
      }
      // Every folder of the tree: still the one recorded, on the folder's
      // own mount (a bind mount of the same file system shows the same
      // device), and declared in the trash entry.
      std::unordered_map<const StoredDirectory*, int> inTrash;
      for (const StoredDirectory* d : f.Directories) {
        if (!stopped.empty()) break;
        const SharedDirHandle h = CheckedDirectory(*d);
        if (!h) {
          stopped = std::string(MeansChangedSinceTheScan(errno) ? kReasonChanged : std::strerror(errno)) + ": " +
                    d->Path();
        } else if (MountIdOf(h->fd()) != mount) {
          stopped = "something is mounted on it: " + d->Path();
        } else if (entry && d == f.Dir) {
          inTrash[d] = entryTop;
        } else if (entry) {
          const int number = entry->declareFolder(inTrash.at(d->Parent), std::string(d->NameInParent()), h->fd());
          if (number < 0) stopped = "it could not be examined: " + d->Path();
          inTrash[d] = number;
        }
      }
      ActRequest act;
      act.Kind = fate == FolderFate::Trash ? ActKind::Trash : ActKind::Remove;
      TrashPlace place;
      place.Entry = entry;
      if (entry) act.Into = &place;
      for (const FolderFile& file : f.Files) {
        if (!stopped.empty()) break;
        auto full = [&] { return file.Directory().Path() + std::string(file.Name()); };
        if (IsCancelled(cancel)) {
          report.Cancelled = true;
          stopped = "interrupted";
          break;
        }
        FileRef copy;
        if (identical) {
          const auto in = counterpartDir.find(&file.Directory());
          const auto c = in == counterpartDir.end() ? keptNames->files.end()
                                                    : keptNames->files.find({in->second, file.Name()});
          if (c == keptNames->files.end()) {
            stopped = "no counterpart in the kept folder: " + full();
            break;
          }
          copy = RefOf(*c->second);
        } else if (!copies.Elsewhere(file, copy)) {
          stopped = "no copy of it is left: " + full();
          break;
        }
        if (entry) place.Folder = inTrash.at(&file.Directory());
        const ActOutcome done = ActOnFile(act, RefOf(file), &copy, files, trash, ledger);
        switch (done.What) {
          case ActOutcome::Status::Done:
            ++gone;
            bytes += file.Size;
            if (entry) entry->settle(place.Folder);
            break;
          case ActOutcome::Status::CopyChanged:
            stopped = "the copy it counted on changed since the search: " + copy.FullName();
            break;
          case ActOutcome::Status::ReadOnly:
            stopped = "read-only: " + full();
            break;
          case ActOutcome::Status::Failed:
            stopped = done.Reason + ": " + full();
            break;
        }
      }
      if (stopped.empty() && entry) {
        std::string why;
        if (!entry->complete(why)) stopped = "could not make its empty folders in the trash (" + why + ")";
      }
      // The folders, deepest first, each only while empty: the kernel
      // never takes one that gained an entry, nor a mount point.
      for (std::size_t d = f.Directories.size(); stopped.empty() && d-- > 0;) {
        const RemoveOutcome out = files.removeEmptyFolder(*f.Directories[d]);
        if (!out.Removed) stopped = out.Reason + ": " + f.Directories[d]->Path();
      }
      // A folder inside a taken-up one is only part of its entry, which
      // ResumedFolders makes whole.
      if (stopped.empty() && entry && entryTop == 0) entry->markWhole();
      totals.Files += gone;
      totals.Bytes += bytes;
      if (stopped.empty()) {
        ++totals.Removed;
      } else {
        (gone == 0 ? totals.Kept : totals.Partly).push_back({f.FullName(), stopped});
      }
      if (report.Cancelled) return;
    }
  }
}

}  // namespace twinsift
