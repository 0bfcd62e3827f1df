#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

#include "FileOps.h"
#include "Trash.h"

namespace twinsift {

TrashOutcome Trash::moveRecorded(const FileRef& file) {
  TrashOutcome out;
  const SharedDirHandle dir = CheckedDirectory(*file.Dir);
  if (!dir) {
    out.Reason = kReasonFolderChanged;
    return out;
  }
  const std::string name(file.Name);
  struct stat st;
  if (fstatat(dir->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !SameRecordedFile(st, file.Recorded)) {
    out.Reason = kReasonChanged;
    return out;
  }
  out.Moved = moveToTrash(file.FullName());
  if (!out.Moved) out.Reason = "the trash refused it";
  return out;
}

TrashOutcome Trash::canTrashIn(const StoredDirectory& dir) {
  const SharedDirHandle handle = CheckedDirectory(dir);
  if (!handle) return {false, kReasonFolderChanged};
  return canTrash(handle->fd());
}

}  // namespace twinsift
