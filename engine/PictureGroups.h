// The similar-pictures stage of a search: the scanned files whose first
// bytes say picture, decoded (through the checked opens of the search's
// file system) on every core, hashed, looked up in an index and grouped.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "FileEntry.h"
#include "FileSystem.h"
#include "Groups.h"
#include "Progress.h"
#include "SearchRun.h"
#include "SearchScope.h"
#include "SimilarPictures.h"

namespace twinsift {

inline constexpr const char* kStageComparingPictures = "Comparing Pictures";

class PictureMemory;

namespace detail {

struct PictureSearch {
  // The scanned regular files to look at (empty ones left out): `Count` of
  // them, each's record and what the scan saw of it.
  std::size_t Count = 0;
  std::function<TFileEntry(std::size_t)> Entry;
  PictureLevel Level = PictureLevel::Normal;
  // What earlier searches learnt of pictures; null when the store is off.
  PictureMemory* Memory = nullptr;
  const CancelFlag* Cancel = nullptr;
  // Files that could not be opened or read are added to the unreadable
  // files only when no other stage reported them.
  bool ReportUnreadable = true;
};

// Appends a GroupKind::SimilarPictures group for each set of alike
// pictures to result.Groups (member 0 the picture the group was formed
// around; a group whose members are all byte-identical, which the content
// groups hold already, is left out), their facts to result.Pictures and
// each picture that could not be decoded to result.UndecodedPictures.
// Content classes are taken from the content groups already in
// result.Groups.
void AppendPictureGroups(SearchResult& result, const PictureSearch& search, FileSystem& fs, ProgressSink& progress);

}  // namespace detail
}  // namespace twinsift
