/*
 * Renames a file without overwriting any entry, confirms afterwards that the object moved is the
 * one last checked, and makes random names for the program's own files. MoveChecked calls
 * RenameNoReplace, then examines the new name through toDir and tests it with MovedTheCheckedFile.
 * On a mismatch it renames the entry back, again without replacing anything.
 */
#include "CheckedMove.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <random>

#include "TreeAccess.h"

namespace twinsift {

int RenameNoReplace(int fromDir, const char* name, int toDir, const char* to) {
  if (::renameat2(fromDir, name, toDir, to, RENAME_NOREPLACE) == 0) return 0;
  // EINVAL is taken to mean the file system refuses the no-replace flag; every other error, EEXIST
  // included, goes back to the caller.
  if (errno != EINVAL) return -1;
  struct stat st;
  if (::fstatat(toDir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  return ::renameat(fromDir, name, toDir, to);
}

bool MovedTheCheckedFile(const struct stat& now, const struct stat& checked,
                         const std::function<bool(const struct stat&)>& stillRecorded) {
  struct stat asChecked = now;
  // The rename updates the status-change time, so the recorded time is put in before stillRecorded
  // compares.
  asChecked.st_ctim = checked.st_ctim;
  // An empty stillRecorded makes the answer false.
  return now.st_dev == checked.st_dev && now.st_ino == checked.st_ino && stillRecorded && stillRecorded(asChecked);
}

CheckedMove MoveChecked(int fromDir, const std::string& name, int toDir, const std::string& to,
                        const struct stat& checked, const std::function<bool(const struct stat&)>& stillRecorded) {
  CheckedMove out;
  if (RenameNoReplace(fromDir, name.c_str(), toDir, to.c_str()) != 0) {
    out.Error = errno;
    return out;
  }
  struct stat now;
  if (::fstatat(toDir, to.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && MovedTheCheckedFile(now, checked, stillRecorded)) {
    out.What = CheckedMove::Result::Moved;
    out.Now = now;
    return out;
  }
  // Not the file checked (or it can't be looked at, which proves nothing):
  // it goes back where it was, unless that name was taken again.
  RunCheckHook(fromDir, name.c_str());
  out.What = RenameNoReplace(toDir, to.c_str(), fromDir, name.c_str()) == 0 ? CheckedMove::Result::PutBack
                                                                           : CheckedMove::Result::LeftThere;
  return out;
}

std::string UnguessableName(const char* prefix) {
  unsigned char bytes[16];
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted: the loop retries on EINTR and
  // stops on any other failure or on a zero return.
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < sizeof bytes) {
    // No kernel randomness (a very old kernel or a sandbox): the next best.
    std::random_device device;
    // All 16 bytes are replaced, not only the missing ones.
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(device());
  }
  std::string name = prefix;
  char hex[3];
  for (const unsigned char b : bytes) {
    // Each byte becomes two hex digits, so the name is the prefix followed by 32 characters.
    std::snprintf(hex, sizeof hex, "%02x", b);
    name += hex;
  }
  return name;
}

}  // namespace twinsift
