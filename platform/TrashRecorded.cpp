#include <sys/stat.h>

#include "FileOps.h"
#include "Trash.h"

namespace twinsift {

TrashOutcome Trash::moveRecorded(const FileRef& file) {
  const SharedDirHandle dir = CheckedDirectory(*file.Dir);
  if (!dir) return {false, kReasonFolderChanged};
  return moveToTrash(dir->fd(), std::string(file.Name), file.FullName(),
                     [&](const struct stat& st) { return SameRecordedFile(st, file.Recorded); });
}

TrashOutcome Trash::moveFolderRecorded(const StoredDirectory& dir) {
  std::string name, why;
  const SharedDirHandle parent = FolderParent(dir, name, why);
  if (!parent) return {false, why};
  std::string full = dir.PathToOpen();
  return moveFolderToTrash(parent->fd(), name, full, [&](const struct stat& st) {
    return S_ISDIR(st.st_mode) && static_cast<std::uint64_t>(st.st_dev) == dir.Self.device &&
           static_cast<std::uint64_t>(st.st_ino) == dir.Self.inode;
  });
}

TrashOutcome Trash::canTrashIn(const StoredDirectory& dir) {
  const SharedDirHandle handle = CheckedDirectory(dir);
  if (!handle) return {false, kReasonFolderChanged};
  return canTrash(handle->fd());
}

}  // namespace twinsift
