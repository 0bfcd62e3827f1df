// The search run: from the search directories and options to the group list.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "FileSystem.h"
#include "Groups.h"
#include "MessageBoxes.h"
#include "Progress.h"

namespace twinsift {

inline constexpr const char* kNoDirectoriesText =
    "You must first select at least one directory to search for duplicate files in.";
inline constexpr const char* kNothingFoundText = "No duplicate files were found";
inline constexpr const char* kProgramTitle = "Twinsift";

struct SearchResult {
  // Owns the paths and names the records point into; keep it while the
  // groups are in use.
  std::shared_ptr<RecordStore> Store;
  // The zero-length group (if any), then content groups, then name groups.
  GroupList Groups;
  // Search directories that could not be listed (nothing was added for them).
  std::vector<std::string> UnlistableDirectories;
  // True when the run refused to start (no search directory).
  bool Refused = false;
};

// Runs one search over `searchDirectories` (entries of the search directory
// list, each ending in "/"). Shows the run's two messages through `messages`
// and closes `progress` before returning; a non-empty group list is handed
// back for disposal.
SearchResult RunSearch(const std::vector<std::string>& searchDirectories, const SearchOptions& options,
                       FileSystem& fs, ProgressSink& progress, MessageBoxes& messages);

}  // namespace twinsift
