// The rules of the search directory list: entries are full directory paths
// (bytes) ending in exactly one "/", and no entry is a prefix of another, so
// no directory is searched twice as far as the paths can tell.
#pragma once

#include <string>
#include <vector>

namespace twinsift {

inline constexpr const char* kContainedText =
    "The selected directory is contained by a previously selected directory so it will not be "
    "added to your search.";
inline constexpr const char* kNothingSelectedText =
    "No directory was selected for removal. Before Clicking this button you must first choose the "
    "directory that you want to remove from the selected directories list below.";
inline constexpr const char* kInformationTitle = "Information";

enum class AddResult {
  Added,      // the candidate was appended; entries inside it were dropped
  Contained,  // the candidate lies inside an entry or equals one; nothing changed
};

// Adds `directory` (a "/" is appended when it does not end in one) under the
// nesting rules, comparing bytes exactly.
AddResult AddSearchDirectory(std::vector<std::string>& entries, std::string directory);

}  // namespace twinsift
