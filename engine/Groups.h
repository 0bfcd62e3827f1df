#pragma once

#include <memory>
#include <string>
#include <vector>

#include "FileEntry.h"

namespace twinsift {

// SimilarPictures: pictures that show the same image (SimilarPictures.h);
// their bytes may differ, so removal from such a group needs the user's
// explicit word.
enum class GroupKind { ZeroLength, Content, Name, SimilarPictures };

// Files that one criterion found alike: at least two members, except the
// zero-length group, which may have one. After keeper choice member 0 is
// the keeper.
struct DuplicateGroup {
  GroupKind Kind = GroupKind::Content;
  std::vector<TFileEntry> Members;
};

using GroupList = std::vector<DuplicateGroup>;

struct SearchOptions {
  bool IdenticalContent = true;
  bool IdenticalFilename = true;
  bool ZeroLength = false;
  bool PromptLog = true;
  bool Recycle = true;
};

}  // namespace twinsift
