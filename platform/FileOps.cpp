#include "FileOps.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "PathOps.h"

namespace twinsift {

bool StillTheRecordedFile(const std::optional<FileStatus>& seen, const FileIdentity& recorded) {
  if (!seen || !seen->regularFile) return false;
  const FileIdentity& now = seen->identity;
  return now.device == recorded.device && now.inode == recorded.inode && now.size == recorded.size &&
         now.mtimeNs == recorded.mtimeNs;
}

std::optional<FileStatus> PosixFileOps::examine(const std::string& fullName) {
  const ParentHandle at(fullName);
  struct stat st;
  if (!at.Valid() || fstatat(at.Dir(), at.Name(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  FileStatus s;
  s.identity.device = static_cast<std::uint64_t>(st.st_dev);
  s.identity.inode = static_cast<std::uint64_t>(st.st_ino);
  s.identity.size = static_cast<std::uint64_t>(st.st_size);
  s.identity.mtimeNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.regularFile = S_ISREG(st.st_mode);
  s.readOnly = (st.st_mode & S_IWUSR) == 0;
  s.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
  s.linkCount = static_cast<std::uint64_t>(st.st_nlink);
  return s;
}

bool PosixFileOps::clearReadOnly(const std::string& fullName, std::uint32_t modeRead) {
  const mode_t mode = static_cast<mode_t>((modeRead & 07777) | S_IWUSR);
  const ParentHandle at(fullName);
  // AT_SYMLINK_NOFOLLOW: a name that became a link meanwhile must not hand
  // the write permission to whatever it points at.
  return at.Valid() && fchmodat(at.Dir(), at.Name(), mode, AT_SYMLINK_NOFOLLOW) == 0;
}

bool PosixFileOps::deleteFile(const std::string& fullName) {
  const ParentHandle at(fullName);
  return at.Valid() && unlinkat(at.Dir(), at.Name(), 0) == 0;
}

std::string PosixFileOps::realPlace(const std::string& path) {
  char* resolved = realpath(path.empty() ? "/" : path.c_str(), nullptr);
  if (!resolved) return path;
  std::string out(resolved);
  free(resolved);
  return out;
}

}  // namespace twinsift
