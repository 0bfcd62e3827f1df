/*
 * Trash moves a recorded file, or checks whether a recorded folder can take trash, only after
 * CheckedDirectory reopens that folder and confirms it is still the recorded directory; otherwise
 * the answer is kReasonFolderChanged.
 */
#include <sys/stat.h>

#include "FileOps.h"
#include "Trash.h"

namespace twinsift {

TrashOutcome Trash::moveRecorded(const FileRef& file) {
  const SharedDirHandle dir = CheckedDirectory(*file.Dir);
  if (!dir) return {false, kReasonFolderChanged};
  // The lambda lets moveToTrash test what it finds at the name against the file's record through
  // SameRecordedFile.
  return moveToTrash(dir->fd(), std::string(file.Name), file.FullName(),
                     [&](const struct stat& st) { return SameRecordedFile(st, file.Recorded); });
}

TrashOutcome Trash::canTrashIn(const StoredDirectory& dir) {
  const SharedDirHandle handle = CheckedDirectory(dir);
  if (!handle) return {false, kReasonFolderChanged};
  return canTrash(handle->fd());
}

}  // namespace twinsift
