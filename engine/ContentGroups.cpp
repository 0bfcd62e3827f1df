#include "ContentGroups.h"

namespace twinsift {

void FindIdenticalContents(GroupList& groups, const std::vector<TFileEntry>& files, FileSystem& fs,
                           ProgressSink& progress) {
  FindIdenticalContentsReference(groups, files, fs, progress);
}

}  // namespace twinsift
