/*
 * Byte-string path helpers built on POSIX calls: splitting a path into parent and last name,
 * resolving it with realpath, creating chains of private directories, and saving a file either as
 * new or by renaming a temporary over it. For names of PATH_MAX bytes or more, OpenAnyLength walks
 * the path in stretches through O_PATH directory handles. ParentHandle uses it to pair the parent
 * directory's descriptor with the last name for the *at() calls.
 */
#include "PathOps.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace twinsift {

// "a/b" gives "a", "/a" gives "/" and "a" gives "."; a trailing slash counts, so "a/b/" gives
// "a/b".
std::string ParentDirectory(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool MakePrivateDirectories(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  if (errno != ENOENT || dir.empty() || dir == "/") return false;
  const std::string parent = ParentDirectory(dir);
  // Any stat failure other than ENOENT has already returned false; for a single relative name the
  // parent is ".", which exists and ends the recursion.
  if (parent != dir && !MakePrivateDirectories(parent)) return false;
  if (::mkdir(dir.c_str(), 0700) == 0) return true;
  // EEXIST means the directory appeared between stat and mkdir, and it still counts when it is a
  // directory.
  return errno == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int OpenAnyLength(const std::string& path, int flags, unsigned mode) {
  if (path.size() < PATH_MAX) return ::open(path.c_str(), flags, static_cast<mode_t>(mode));
  // Stretches end at a "/" and stay well below PATH_MAX; each one but the
  // last is a directory, opened only to walk through.
  constexpr std::size_t kStretch = PATH_MAX / 2;
  int dir = AT_FDCWD;
  std::size_t start = 0;
  if (path[0] == '/') {
    dir = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return -1;
    start = 1;
  }
  for (;;) {
    while (start < path.size() && path[start] == '/') ++start;
    const bool last = path.size() - start < kStretch;
    std::size_t end = path.size();
    if (!last) {
      // rfind from start + kStretch finds the last "/" in reach, so no stretch is longer than
      // kStretch; finding none after start means one component is longer than that.
      end = path.rfind('/', start + kStretch);
      if (end == std::string::npos || end <= start) {
        // One name longer than any file system takes.
        if (dir != AT_FDCWD) ::close(dir);
        errno = ENAMETOOLONG;
        return -1;
      }
    }
    const std::string stretch = path.substr(start, end - start);
    const int next = last ? ::openat(dir, stretch.c_str(), flags, static_cast<mode_t>(mode))
                          : ::openat(dir, stretch.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int saved = errno;
    if (dir != AT_FDCWD) ::close(dir);
    errno = saved;
    // Each directory handle is closed once the next is opened, so at most two descriptors are held
    // at a time.
    if (next < 0 || last) return next;
    dir = next;
    start = end + 1;
  }
}

std::string RealPlace(const std::string& path) {
  char* resolved = ::realpath(path.empty() ? "/" : path.c_str(), nullptr);
  if (!resolved) return path;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// Short names keep the defaults AT_FDCWD, the whole name, valid and not owned, so the destructor
// closes nothing.
ParentHandle::ParentHandle(const std::string& fullName) : dir_(AT_FDCWD), name_(fullName) {
  if (fullName.size() < PATH_MAX) return;
  name_ = BaseName(fullName);
  dir_ = OpenAnyLength(ParentDirectory(fullName), O_PATH | O_DIRECTORY | O_CLOEXEC);
  valid_ = dir_ >= 0;
  owned_ = valid_;
}

ParentHandle::~ParentHandle() {
  if (owned_) ::close(dir_);
}

namespace {

// Writes all of `bytes` to `fd` and closes it; false (errno set) when any
// of it could not be written or the close failed.
bool WriteAndClose(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 is taken as EIO, so the loop cannot spin; interrupted writes are
    // retried.
    if (n <= 0) {
      const int e = n < 0 ? errno : EIO;
      ::close(fd);
      errno = e;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return ::close(fd) == 0;
}

// O_EXCL with O_CREAT fails on any existing name, symbolic links included, so no save writes
// through a link or into an existing file.
constexpr int kNewFile = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

}  // namespace

SaveOutcome SaveFile(const std::string& path, const std::string& bytes, bool replace, int* error) {
  const auto failed = [error](int e) {
    if (error) *error = e;
    return SaveOutcome::Failed;
  };
  if (!replace) {
    const int fd = ::open(path.c_str(), kNewFile, 0666);
    if (fd < 0) return errno == EEXIST ? SaveOutcome::Exists : failed(errno);
    if (!WriteAndClose(fd, bytes)) {
      const int e = errno;
      ::unlink(path.c_str());
      return failed(e);
    }
    return SaveOutcome::Saved;
  }
  // A fresh name beside the old file, made with O_EXCL so it is ours.
  const std::string dir = ParentDirectory(path);
  std::string temp;
  int fd = -1;
  // Names are tried in turn: "/d/f.txt" from process 42 tries "/d/.f.txt.42.0.part", then
  // ".1.part", up to 100, and all taken reports EEXIST. Only EEXIST moves on to the next name. The
  // temporary sits in the same directory, so the rename replaces the name in one step.
  for (unsigned attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%d.%u.part", static_cast<int>(::getpid()), attempt);
    temp = (dir == "/" ? std::string() : dir) + "/." + BaseName(path) + suffix;
    fd = ::open(temp.c_str(), kNewFile, 0666);
    if (fd < 0 && errno != EEXIST) return failed(errno);
  }
  if (fd < 0) return failed(EEXIST);
  if (!WriteAndClose(fd, bytes) || ::rename(temp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(temp.c_str());
    return failed(e);
  }
  return SaveOutcome::Saved;
}

}  // namespace twinsift
