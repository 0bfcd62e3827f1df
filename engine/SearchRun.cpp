#include "SearchRun.h"

#include <algorithm>
#include <unordered_map>

#include "ContentMatch.h"
#include "NameGroups.h"
#include "ScanList.h"

namespace twinsift {

void DropRepeatedFiles(GroupList& groups, const MountFacts& mounts) {
  struct Key {
    std::uint64_t device, inode;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept {
      return static_cast<std::size_t>(k.inode * 0x9E3779B97F4A7C15ULL ^ k.device);
    }
  };
  // Files met under two names that are not hard links (a file bind-mounted
  // over a second name), by the scan order of the name met first. Such a
  // file shows in some group under both names; every group then knows it
  // by that first name only, so that a name group never holds the name a
  // content group dropped and the two never dispose of one file twice.
  std::unordered_map<Key, std::uint32_t, KeyHash> twoNames;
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
          auto [at, added] = twoNames.try_emplace(Key{m.Device, m.Inode}, m.ScanOrder);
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
        const auto first = twoNames.find(Key{m.Device, m.Inode});
        return first != twoNames.end() && first->second != m.ScanOrder;
      });
    }
  }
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
  const detail::ScanFilter filter(scope);
  detail::ScanOutcome scanned = detail::ScanCompact(workList, fs, mounts, progress, store, files, filter);
  result.UnlistableDirectories = std::move(scanned.Unlistable);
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
  if (options.IdenticalContent) {
    detail::AppendContentGroups(
        result.Groups, nonEmpty, fs, progress, [&](std::size_t k) { return files[firstNonEmpty + k].Size; },
        [&](std::size_t k) { return files.ref(firstNonEmpty + k); },
        [&](std::size_t k) { return files[firstNonEmpty + k].Inode; },
        [&](std::size_t k) { return RecordStore::DirectoryOfName(files.nameData(firstNonEmpty + k)).Device; },
        [&](std::size_t k, std::uint32_t checksum) { return entryOf(firstNonEmpty + k, checksum); },
        [&](std::size_t k, const std::string& reason) {
          std::string full;
          files.fullName(firstNonEmpty + k, store, full);
          result.UnreadableFiles.push_back({std::move(full), reason});
        },
        scope.Cancel);
  }
  if (stopped()) return result;
  if (options.IdenticalFilename) {
    // Name-group members carry Checksum 0, as records made before any
    // content was read.
    detail::AppendNameGroups(
        result.Groups, nonEmpty, [&](std::uint32_t k) { return files.name(firstNonEmpty + k); },
        [&](std::uint32_t k) { return entryOf(firstNonEmpty + k, 0); });
  }
  if (stopped()) return result;
  DropRepeatedFiles(result.Groups, mounts);
  progress.close();

  if (result.Groups.empty()) messages.show(kNothingFoundText, kProgramTitle, MessageButtons::Ok);
  return result;
}

}  // namespace twinsift
