// The listings of a search written out as the command line writes them
// (and as the window saves them): paths, paths0, json and log.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "DisposalPlan.h"
#include "FolderDisposal.h"
#include "FolderGroups.h"
#include "Groups.h"
#include "SimilarPictures.h"
#include "PathOps.h"

namespace twinsift {

inline const char* Plural(std::uint64_t n, const char* one, const char* many) { return n == 1 ? one : many; }

// The fate planned for each member, by group and member index; empty
// when nothing is planned (a plain listing).
using Fates = std::vector<std::vector<PlannedMember>>;

Fates FatesOf(const DisposalPlan& plan);

// Everything one run lists: file groups with their planned fates (empty
// when nothing is planned), folder groups with theirs, or the files
// without a copy. Holds pointers to what it lists, which must outlive it.
struct Listing {
  const GroupList* Groups = nullptr;
  Fates FileFates;
  const std::vector<FolderGroup>* Folders = nullptr;
  std::vector<std::vector<FolderFate>> FolderFates;
  const std::vector<TFileEntry>* Unique = nullptr;
  // The facts of the pictures in similar-pictures groups; null when none.
  const PictureFactsTable* Pictures = nullptr;
};

// Writes `l` to `out` in `format` ("paths", "paths0", "json" or "log");
// `utcOffset` turns folder times into the local dates JSON gives.
void WriteListing(std::ostream& out, const std::string& format, const Listing& l, std::int64_t utcOffset);

// Saves `l` in `format` to the file `path` (see SaveFile: an existing
// name is replaced only with `replace`, and never written through).
SaveOutcome SaveListing(const std::string& path, const std::string& format, const Listing& l,
                        std::int64_t utcOffset, bool replace, int* error = nullptr);

// Writes `bytes` as the inside of a JSON string: a byte that is not part of
// valid UTF-8 becomes \udcXX, so every path round-trips exactly.
void WriteJsonString(std::ostream& out, std::string_view bytes);

}  // namespace twinsift
