#pragma once

#include <memory>
#include <string>
#include <vector>

#include "FileEntry.h"

namespace twinsift {

enum class GroupKind { ZeroLength, Content, Name };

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
