#include "SearchRun.h"

#include <algorithm>

#include "ContentGroups.h"
#include "DirectoryScan.h"
#include "NameGroups.h"

namespace twinsift {

SearchResult RunSearch(const std::vector<std::string>& searchDirectories, const SearchOptions& options,
                       FileSystem& fs, ProgressSink& progress, MessageBoxes& messages) {
  SearchResult result;
  result.Store = std::make_shared<RecordStore>();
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

  std::vector<TFileEntry> files;
  progress.open();
  progress.setStage(kStageBuilding);
  progress.refresh();
  result.UnlistableDirectories = ScanDirectories(workList, fs, progress, *result.Store, files);
  workList.clear();
  progress.setStage(kStageSorting);
  progress.setDetail("");
  progress.refresh();

  // Equal sizes keep scan order, so the group list is reproducible.
  std::stable_sort(files.begin(), files.end(),
                   [](const TFileEntry& a, const TFileEntry& b) { return a.Size < b.Size; });
  const auto firstNonEmpty = std::find_if(files.begin(), files.end(),
                                          [](const TFileEntry& e) { return e.Size != 0; });
  std::vector<TFileEntry> zeroLength(files.begin(), firstNonEmpty);
  files.erase(files.begin(), firstNonEmpty);

  if (options.ZeroLength && !zeroLength.empty()) {
    result.Groups.push_back({GroupKind::ZeroLength, std::move(zeroLength)});
  }
  zeroLength = {};

  // The name copy is taken before the content check fills in checksums, so
  // name-group members carry Checksum 0.
  std::vector<TFileEntry> nameCopy;
  if (options.IdenticalFilename) nameCopy = files;

  if (options.IdenticalContent) FindIdenticalContents(result.Groups, files, fs, progress);
  files = {};
  if (options.IdenticalFilename) FindIdenticalNames(result.Groups, std::move(nameCopy));
  progress.close();

  if (result.Groups.empty()) messages.show(kNothingFoundText, kProgramTitle, MessageButtons::Ok);
  return result;
}

}  // namespace twinsift
