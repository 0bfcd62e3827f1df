#include "SearchRun.h"

#include <algorithm>

#include "ContentGroups.h"
#include "ContentMatch.h"
#include "DirectoryScan.h"
#include "NameGroups.h"
#include "ScanList.h"

namespace twinsift {
namespace {

// A record's place in the file list sorted by size: equal sizes keep scan
// order, so the group list is reproducible.
struct SizeOrder {
  std::uint64_t size;
  std::uint32_t index;  // scan position
};

}  // namespace

SearchResult RunSearch(const std::vector<std::string>& searchDirectories, const SearchOptions& options,
                       FileSystem& fs, ProgressSink& progress, MessageBoxes& messages) {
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

  detail::ScanList files;
  progress.open();
  progress.setStage(kStageBuilding);
  progress.refresh();
  result.UnlistableDirectories = detail::ScanCompact(workList, fs, progress, store, files);
  workList = {};
  progress.setStage(kStageSorting);
  progress.setDetail("");
  progress.refresh();

  // Sizes with the scan position as the tie-break: every key is distinct, so
  // an unstable sort gives the stable order without a merge buffer.
  std::vector<SizeOrder> order(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) order[i] = {files[i].Size, static_cast<std::uint32_t>(i)};
  std::sort(order.begin(), order.end(), [](const SizeOrder& a, const SizeOrder& b) {
    return a.size != b.size ? a.size < b.size : a.index < b.index;
  });
  const std::size_t firstNonEmpty = static_cast<std::size_t>(
      std::find_if(order.begin(), order.end(), [](const SizeOrder& o) { return o.size != 0; }) - order.begin());

  if (options.ZeroLength && firstNonEmpty > 0) {
    DuplicateGroup zero{GroupKind::ZeroLength, {}};
    zero.Members.reserve(firstNonEmpty);
    for (std::size_t k = 0; k < firstNonEmpty; ++k) zero.Members.push_back(files.entry(order[k].index, store, 0));
    result.Groups.push_back(std::move(zero));
  }

  if (options.IdenticalContent) {
    progress.setStage(kStageComparing);
    progress.refresh();
    detail::SizeRunMatcher matcher(fs, progress);
    std::vector<detail::MatchedClass> classes;
    std::size_t a = firstNonEmpty;
    while (a + 1 < order.size()) {
      std::size_t j = a + 1;
      while (j < order.size() && order[j].size == order[a].size) ++j;
      if (j - a >= 2) {
        classes.clear();
        const detail::NameOf nameOf = [&](std::uint32_t position, std::string& out) {
          files.fullName(order[a + position].index, store, out);
        };
        matcher.match(order[a].size, static_cast<std::uint32_t>(j - a), nameOf, classes);
        for (const detail::MatchedClass& c : classes) {
          DuplicateGroup group{GroupKind::Content, {}};
          group.Members.reserve(c.Members.size());
          for (std::uint32_t position : c.Members) {
            group.Members.push_back(files.entry(order[a + position].index, store, c.Checksum));
          }
          result.Groups.push_back(std::move(group));
        }
      }
      a = j;
    }
  }

  if (options.IdenticalFilename) {
    // The name check sees the non-empty records in size order and keeps that
    // order among equal names; its members carry Checksum 0. Sorting ranks
    // in that order by (name, rank) gives the same order with no copies of
    // the records.
    std::vector<std::uint32_t> ranks(order.size() - firstNonEmpty);
    for (std::size_t k = 0; k < ranks.size(); ++k) ranks[k] = static_cast<std::uint32_t>(k);
    auto nameOf = [&](std::uint32_t rank) {
      const detail::ScanRecord& r = files[order[firstNonEmpty + rank].index];
      return std::string_view(r.NameData, r.NameLength);
    };
    std::sort(ranks.begin(), ranks.end(), [&](std::uint32_t x, std::uint32_t y) {
      const int c = nameOf(x).compare(nameOf(y));
      return c != 0 ? c < 0 : x < y;
    });
    std::size_t i = 0;
    while (i < ranks.size()) {
      std::size_t j = i + 1;
      while (j < ranks.size() && nameOf(ranks[j]) == nameOf(ranks[i])) ++j;
      if (j - i >= 2) {
        DuplicateGroup group{GroupKind::Name, {}};
        group.Members.reserve(j - i);
        for (std::size_t k = i; k < j; ++k) {
          group.Members.push_back(files.entry(order[firstNonEmpty + ranks[k]].index, store, 0));
        }
        result.Groups.push_back(std::move(group));
      }
      i = j;
    }
  }
  progress.close();

  if (result.Groups.empty()) messages.show(kNothingFoundText, kProgramTitle, MessageButtons::Ok);
  return result;
}

}  // namespace twinsift
