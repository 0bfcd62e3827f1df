#include <cerrno>
#include <climits>
#include <unistd.h>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

#include "FileOps.h"
#include "Trash.h"

namespace twinsift {

TrashOutcome Trash::moveRecorded(const FileRef& file) {
  const SharedDirHandle dir = CheckedDirectory(*file.Dir);
  if (!dir) return {false, kReasonFolderChanged};
  // The information file needs the full name from the root: a search
  // directory given relative to the working directory is named where the
  // handle really lies.
  std::string full = file.FullName();
  if (full.empty() || full[0] != '/') {
    char buf[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(dir->fd());
    const ssize_t n = readlink(link.c_str(), buf, sizeof buf);
    if (n > 0 && static_cast<std::size_t>(n) < sizeof buf && buf[0] == '/') {
      full.assign(buf, static_cast<std::size_t>(n));
      if (full.back() != '/') full += '/';
      full.append(file.Name);
    }
  }
  return moveToTrash(dir->fd(), std::string(file.Name), full,
                     [&](const struct stat& st) { return SameRecordedFile(st, file.Recorded); });
}

TrashOutcome Trash::canTrashIn(const StoredDirectory& dir) {
  const SharedDirHandle handle = CheckedDirectory(dir);
  if (!handle) return {false, kReasonFolderChanged};
  return canTrash(handle->fd());
}

}  // namespace twinsift
