#include "SearchRun.h"

#include <algorithm>
#include <unordered_map>

#include "ContentMatch.h"
#include "ContentMemory.h"
#include "NameGroups.h"
#include "PictureGroups.h"
#include "PictureMemory.h"
#include "ScanList.h"

namespace twinsift {

void DropRepeatedFiles(GroupList& groups, const MountFacts& mounts) {
  // Files met under two names that are not hard links (a file bind-mounted
  // over a second name), by the scan order of the name met first. Such a
  // file shows in some group under both names; every group then knows it
  // by that first name only, so that a name group never holds the name a
  // content group dropped and the two never dispose of one file twice.
  std::unordered_map<FileKey, std::uint32_t, FileKeyHash> twoNames;
  for (DuplicateGroup& group : groups) {
    std::vector<TFileEntry>& members = group.Members;
    // Members by inode number: only members with the same number can be
    // one file, so a group of any size costs one pass.
    std::unordered_multimap<std::uint64_t, std::size_t> byInode;
    byInode.reserve(members.size());
    std::vector<TFileEntry> kept;
    kept.reserve(members.size());
    for (const TFileEntry& m : members) {
      bool repeated = false;
      const auto range = byInode.equal_range(m.Inode);
      for (auto it = range.first; it != range.second && !repeated; ++it) {
        const TFileEntry& earlier = kept[it->second];
        repeated = mounts.SameFile(earlier.Device, earlier.Inode, m.Device, m.Inode);
        if (repeated && earlier.Device == m.Device && earlier.ScanOrder != m.ScanOrder) {
          auto [at, added] = twoNames.try_emplace(KeyOf(m), m.ScanOrder);
          at->second = std::min({at->second, m.ScanOrder, earlier.ScanOrder});
        }
      }
      if (repeated) continue;
      byInode.emplace(m.Inode, kept.size());
      kept.push_back(m);
    }
    members = std::move(kept);
  }
  if (!twoNames.empty()) {
    for (DuplicateGroup& group : groups) {
      std::erase_if(group.Members, [&](const TFileEntry& m) {
        const auto first = twoNames.find(KeyOf(m));
        return first != twoNames.end() && first->second != m.ScanOrder;
      });
    }
  }
  DropLoneGroups(groups);
}

void DropLoneGroups(GroupList& groups) {
  std::erase_if(groups, [](const DuplicateGroup& g) {
    return g.Members.empty() || (g.Members.size() < 2 && g.Kind != GroupKind::ZeroLength);
  });
}

SearchResult RunSearch(const std::vector<std::string>& searchDirectories, const SearchOptions& options,
                       FileSystem& fs, ProgressSink& progress, MessageBoxes& messages, const Clock& clock) {
  return RunSearch(searchDirectories, options, SearchScope(), fs, progress, messages, clock);
}

SearchResult RunSearch(const std::vector<std::string>& searchDirectories, const SearchOptions& options,
                       const SearchScope& scope, FileSystem& fs, ProgressSink& progress, MessageBoxes& messages,
                       const Clock& clock) {
  SearchResult result;
  result.Store = std::make_shared<RecordStore>();
  RecordStore& store = *result.Store;
  if (searchDirectories.empty()) {
    messages.show(kNoDirectoriesText, kProgramTitle, MessageButtons::Ok);
    result.Refused = true;
    return result;
  }

  // One trailing separator is dropped, so "/" becomes "" (the root).
  std::vector<std::string> workList;
  workList.reserve(searchDirectories.size());
  for (const std::string& dir : searchDirectories) {
    if (!dir.empty() && dir.back() == '/') {
      workList.push_back(dir.substr(0, dir.size() - 1));
    } else {
      workList.push_back(dir);
    }
  }

  detail::ScanList files(store);
  files.setUtcOffset(UtcOffsetAt(clock.now()));
  const MountFacts mounts = fs.mountFacts();
  progress.open();
  progress.setStage(kStageBuilding);
  progress.refresh();
  detail::ScanFilter filter(scope);
  const bool comparesFolders = scope.Folders != FolderSearch::Off;
  filter.gatherFolders = comparesFolders;
  for (const std::string& dir : scope.Reference) {
    DirIdentity id;
    if (DirectoryIdentityAt(dir, id)) filter.reference.push_back(id);
    std::string bare = dir;
    while (bare.size() > 1 && bare.back() == '/') bare.pop_back();
    for (const std::string& name : {LexicallyAbsolute(bare), LexicallyAbsolute(fs.realPlace(bare))}) {
      filter.referenceNames.push_back(NamedPlace::Along(name, CaseFoldingAlong(name)));
    }
  }
  const bool referencing = !scope.Reference.empty();
  // The store of what was read, when the contents are compared. Whatever
  // goes wrong with it is said once, and the search reads what it can't
  // take from it.
  auto storeWarning = [&](const std::string& text) {
    if (!result.StoreWarning.empty()) return;
    result.StoreWarning = text;
    progress.warn(text);
    progress.refresh();
  };
  std::unique_ptr<ContentMemory> memory;
  if (scope.Store.Mode != StoreMode::Off &&
      (options.IdenticalContent || comparesFolders || scope.Unique || scope.Pictures)) {
    std::string warning;
    const std::int64_t now = clock.now();
    if (std::shared_ptr<ContentStore> opened = ContentStore::Open(scope.Store, now, warning)) {
      memory = std::make_unique<ContentMemory>(std::move(opened), now, storeWarning);
    }
    if (!warning.empty()) storeWarning(warning);
  }
  detail::ScanOutcome scanned = detail::ScanCompact(workList, fs, mounts, progress, store, files, filter);
  result.UnlistableDirectories = std::move(scanned.Unlistable);
  result.UnlistableErrors = std::move(scanned.UnlistableErrors);
  result.PassedOverDirectories = std::move(scanned.PassedOver);
  workList = {};
  // A stopped search hands on nothing: groups formed from part of the files
  // would miss copies, and the caller asked to stop.
  auto stopped = [&] {
    if (!IsCancelled(scope.Cancel)) return false;
    result.Groups.clear();
    result.Cancelled = true;
    progress.close();
    return true;
  };
  if (stopped()) return result;
  progress.setStage(kStageSorting);
  progress.setDetail("");
  progress.refresh();

  // From here on the list holds the records sorted by size, equal sizes in
  // scan order, so each check walks it from start to end.
  files.sortBySize();
  std::size_t firstNonEmpty = 0;
  while (firstNonEmpty < files.size() && files[firstNonEmpty].Size == 0) ++firstNonEmpty;
  // A group member: the full record, with its place in the scan.
  auto entryOf = [&](std::size_t index, std::uint32_t checksum) {
    TFileEntry e = files.entry(index, store, checksum);
    e.ScanOrder = files[index].Name;
    return e;
  };

  if (options.ZeroLength && firstNonEmpty > 0) {
    DuplicateGroup zero{GroupKind::ZeroLength, {}};
    zero.Members.reserve(firstNonEmpty);
    for (std::size_t k = 0; k < firstNonEmpty; ++k) zero.Members.push_back(entryOf(k, 0));
    result.Groups.push_back(std::move(zero));
  }

  // Both checks see the non-empty records: position k stands for record
  // firstNonEmpty + k.
  const std::size_t nonEmpty = files.size() - firstNonEmpty;
  auto inReference = [&](const StoredDirectory& dir) {
    return dir.Number < scanned.Reference.size() && scanned.Reference[dir.Number] != 0;
  };
  auto isReference = [&](std::size_t index) { return inReference(RecordStore::DirectoryOfName(files.nameData(index))); };
  // With references, only sizes that files inside and outside them share
  // can hold a group worth listing: the content check reads those alone.
  std::vector<std::uint32_t> chosen;
  if (referencing) {
    for (std::size_t a = firstNonEmpty, b = a; a < files.size(); a = b) {
      bool inside = false, outside = false;
      for (b = a; b < files.size() && files[b].Size == files[a].Size; ++b) (isReference(b) ? inside : outside) = true;
      if (!inside || !outside || b - a < 2) continue;
      for (std::size_t k = a; k < b; ++k) chosen.push_back(static_cast<std::uint32_t>(k));
    }
  }
  auto at = [&](std::size_t k) -> std::size_t { return referencing ? chosen[k] : firstNonEmpty + k; };

  // Content classes, by record: files of one class are byte-identical.
  // Empty files are class 0; a file no other file matched has a class of
  // its own; a content group's members share one.
  const bool classify = comparesFolders || scope.Unique;
  std::vector<std::uint32_t> classes;
  if (classify) {
    classes.resize(files.size());
    for (std::size_t p = 0; p < files.size(); ++p) {
      classes[p] = files[p].Size == 0 ? 0 : static_cast<std::uint32_t>(1 + p);
    }
  }
  const std::size_t contentFrom = result.Groups.size();
  const bool plainContent = !classify && !options.IdenticalFilename && !scope.Pictures;
  if (options.IdenticalContent || classify) {
    detail::AppendContentGroups(
        result.Groups, referencing ? chosen.size() : nonEmpty, fs, progress,
        [&](std::size_t k) { return files[at(k)].Size; }, [&](std::size_t k) { return files.ref(at(k)); },
        [&](std::size_t k) { return files[at(k)].Inode; },
        [&](std::size_t k) { return RecordStore::DirectoryOfName(files.nameData(at(k))).Device; },
        [&](std::size_t k, std::uint32_t checksum) { return entryOf(at(k), checksum); },
        [&](std::size_t k, const std::string& reason) {
          std::string full;
          files.fullName(at(k), store, full);
          if (classify) classes[at(k)] = detail::kNoClass;
          if (comparesFolders) {
            scanned.Folders.mark(RecordStore::DirectoryOfName(files.nameData(at(k))).Number,
                                 detail::FolderGap::Unreadable, full);
          }
          result.UnreadableFiles.push_back({std::move(full), reason});
        },
        scope.Cancel, memory.get(), [&](std::size_t k) {
          // A search for content alone is done with a record once its run
          // was matched: the groups hold what they need of it.
          if (plainContent) files.releaseBefore(k < (referencing ? chosen.size() : nonEmpty) ? at(k) : files.size());
        });
  }
  if (memory) {
    memory->finish();
    // Every record of the search leads to what it took on memory, so the
    // checked act compares those files' bytes before it acts.
    if (const std::shared_ptr<RecalledContents> recalled = memory->recalled()) store.shareRecalled(recalled);
  }
  if (stopped()) return result;
  // Each content group's members by their place in the sorted list (size,
  // then name number); whether a reference file is among them.
  std::vector<std::uint8_t> groupHasReference;
  if (classify) {
    const std::uint32_t base = static_cast<std::uint32_t>(1 + files.size());
    for (std::size_t g = contentFrom; g < result.Groups.size(); ++g) {
      bool reference = false;
      for (const TFileEntry& m : result.Groups[g].Members) {
        std::size_t lo = firstNonEmpty, hi = files.size();
        while (lo < hi) {
          const std::size_t mid = lo + (hi - lo) / 2;
          const detail::StoredRecord& r = files[mid];
          if (r.Size < m.Size || (r.Size == m.Size && r.Name < m.ScanOrder)) {
            lo = mid + 1;
          } else {
            hi = mid;
          }
        }
        if (lo < files.size() && files[lo].Name == m.ScanOrder) {
          classes[lo] = base + static_cast<std::uint32_t>(g - contentFrom);
          reference = reference || (referencing && isReference(lo));
        }
      }
      groupHasReference.push_back(reference);
    }
  }
  if (scope.Unique) {
    // Files without a copy: with references, those outside them whose
    // content no file inside them has.
    bool emptyInside = false;
    std::size_t empties = 0;
    for (std::size_t p = 0; p < firstNonEmpty; ++p) {
      if (referencing && isReference(p)) {
        emptyInside = true;
      } else {
        ++empties;
      }
    }
    std::vector<std::size_t> unique;
    const std::uint32_t base = static_cast<std::uint32_t>(1 + files.size());
    for (std::size_t p = 0; p < files.size(); ++p) {
      if (referencing && isReference(p)) continue;
      const std::uint32_t c = classes[p];
      bool alone;
      if (c == detail::kNoClass) {
        alone = false;
      } else if (c == 0) {
        alone = referencing ? !emptyInside : empties == 1;
      } else if (c >= base) {
        alone = referencing && !groupHasReference[c - base];
      } else {
        alone = true;
      }
      if (alone) unique.push_back(p);
    }
    std::sort(unique.begin(), unique.end(), [&](std::size_t a, std::size_t b) { return files[a].Name < files[b].Name; });
    result.Unique.reserve(unique.size());
    for (const std::size_t p : unique) result.Unique.push_back(entryOf(p, 0));
    result.Groups.clear();
    progress.close();
    return result;
  }
  if (!options.IdenticalContent) result.Groups.resize(contentFrom);
  if (stopped()) return result;
  if (options.IdenticalFilename) {
    // Name-group members carry Checksum 0, as records made before any
    // content was read.
    detail::AppendNameGroups(
        result.Groups, nonEmpty, [&](std::uint32_t k) { return files.name(firstNonEmpty + k); },
        [&](std::uint32_t k) { return entryOf(firstNonEmpty + k, 0); });
  }
  if (stopped()) return result;
  if (scope.Pictures) {
    std::unique_ptr<PictureMemory> pictureMemory;
    if (memory) pictureMemory = std::make_unique<PictureMemory>(*memory);
    detail::PictureSearch pictures;
    pictures.Count = nonEmpty;
    pictures.Entry = [&](std::size_t k) { return entryOf(firstNonEmpty + k, 0); };
    pictures.Level = *scope.Pictures;
    pictures.Memory = pictureMemory.get();
    pictures.Cancel = scope.Cancel;
    pictures.ReportUnreadable = !options.IdenticalContent;
    detail::AppendPictureGroups(result, pictures, fs, progress);
    if (pictureMemory) pictureMemory->finish();
  }
  if (stopped()) return result;
  DropRepeatedFiles(result.Groups, mounts);
  if (comparesFolders) {
    detail::FolderInput input;
    input.Store = &store;
    input.Files = &files;
    input.Classes = &classes;
    input.Facts = &scanned.Folders;
    input.Mode = scope.Folders;
    input.Reference = &scanned.Reference;
    input.Mounts = &mounts;
    // A file inside a reported folder goes or stays with its folder: the
    // file groups let go of it before the folders record it.
    input.Chosen = [&](const FolderResult& chosen) {
      if (chosen.Groups.empty() || scope.FolderFilesInGroups) return;
      const std::vector<std::uint8_t> inside = detail::MarkReported(store, chosen);
      for (DuplicateGroup& g : result.Groups) {
        if (std::erase_if(g.Members, [&](const TFileEntry& m) { return inside[m.Directory().Number] != 0; }) != 0) {
          g.Members.shrink_to_fit();
        }
      }
      DropLoneGroups(result.Groups);
    };
    result.Folders = detail::CompareFolders(input);
  }
  if (referencing) {
    // Only groups that pair files outside the references with a copy
    // inside them.
    std::erase_if(result.Groups, [&](const DuplicateGroup& g) {
      bool inside = false, outside = false;
      for (const TFileEntry& m : g.Members) (inReference(m.Directory()) ? inside : outside) = true;
      return !inside || !outside;
    });
  }
  progress.close();

  if (result.Groups.empty() && result.Folders.Groups.empty()) {
    messages.show(kNothingFoundText, kProgramTitle, MessageButtons::Ok);
  }
  return result;
}

}  // namespace twinsift
