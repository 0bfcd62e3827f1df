#include "TreeAccess.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include "Mounts.h"
#include "PathOps.h"

namespace twinsift {
namespace {

// Relative paths up to this length are resolved in one call; longer ones in
// stretches, each ending at a recorded directory that is checked.
constexpr std::size_t kStretch = PATH_MAX / 2;

std::atomic<CheckHook> gCheckHook{nullptr};

// openat2 is missing on kernels before 5.6 and may be refused by a
// sandbox; once it is, every walk goes one component at a time.
std::atomic<bool> gNoOpenat2{false};

// Opens `path` below `dir` without following any symbolic link on the way
// (nor at its end). Falls back to -1 with errno ENOSYS where openat2 is
// not to be had.
int OpenNoLinks(int dir, const std::string& path, int flags) {
  if (gNoOpenat2.load(std::memory_order_relaxed)) {
    errno = ENOSYS;
    return -1;
  }
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == EINTR) continue;
    if (errno == ENOSYS || errno == EPERM || errno == E2BIG) {
      gNoOpenat2.store(true, std::memory_order_relaxed);
      errno = ENOSYS;
    }
    return -1;
  }
}

// True when `fd` is the directory `expected`.
bool IsDirectory(int fd, const DirIdentity& expected) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  return S_ISDIR(st.st_mode) && expected.known() && static_cast<std::uint64_t>(st.st_dev) == expected.device &&
         static_cast<std::uint64_t>(st.st_ino) == expected.inode;
}

SharedDirHandle Adopt(int fd) {
  if (fd < 0) return nullptr;
  return std::make_shared<const DirHandle>(fd);
}

// Sets `out` to the path of `dir` below its top, each name followed by "/",
// then `name`; without `name`, the trailing "/" is left off ("." for the
// top itself). False when that is `limit` bytes or longer: the walk up
// stops there, so a directory far below costs no more than one near it.
bool BelowTopWithin(const StoredDirectory& dir, std::string_view name, std::size_t limit, std::string& out) {
  std::size_t length = name.size();
  for (const StoredDirectory* d = &dir; d->Parent; d = d->Parent) {
    length += d->Part.size() + 1;
    if (length >= limit + (name.empty() ? 1 : 0)) return false;
  }
  if (name.empty() && dir.Parent == nullptr) {
    out = ".";
    return out.size() < limit;
  }
  out.resize(length);
  std::size_t at = length - name.size();
  name.copy(out.data() + at, name.size());
  for (const StoredDirectory* d = &dir; d->Parent; d = d->Parent) {
    out[--at] = '/';
    at -= d->Part.size();
    d->Part.copy(out.data() + at, d->Part.size());
  }
  if (name.empty()) out.pop_back();
  return true;
}

}  // namespace

const StoredDirectory& StoredDirectory::Top() const {
  const StoredDirectory* d = this;
  while (d->Parent) d = d->Parent;
  return *d;
}

void StoredDirectory::AppendBelowTop(std::string& out) const {
  std::size_t length = 0;
  for (const StoredDirectory* d = this; d->Parent; d = d->Parent) length += d->Part.size() + 1;
  std::size_t at = out.size() + length;
  out.resize(at);
  for (const StoredDirectory* d = this; d->Parent; d = d->Parent) {
    out[--at] = '/';
    at -= d->Part.size();
    d->Part.copy(out.data() + at, d->Part.size());
  }
}

void StoredDirectory::AppendPath(std::string& out) const {
  out.append(Top().Part);
  AppendBelowTop(out);
}

std::string StoredDirectory::Path() const {
  std::string path;
  AppendPath(path);
  return path;
}

DirHandle::~DirHandle() {
  if (fd_ >= 0) ::close(fd_);
}

SearchTree::~SearchTree() = default;

void SearchTree::adoptRoot(int fd) {
  root_ = Adopt(fd);
  rootMount_ = fd >= 0 ? MountIdOf(fd) : -1;
}

SharedDirHandle SearchTree::cached(const StoredDirectory* dir) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = index_.find(dir);
  if (it == index_.end()) return nullptr;
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->second;
}

void SearchTree::remember(const StoredDirectory* dir, const SharedDirHandle& handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (index_.count(dir)) return;
  lru_.emplace_front(dir, handle);
  index_[dir] = lru_.begin();
  if (lru_.size() > kCachedHandles) {
    index_.erase(lru_.back().first);
    lru_.pop_back();
  }
}

void SearchTree::forget() {
  std::lock_guard<std::mutex> lock(mutex_);
  index_.clear();
  lru_.clear();
}

void ForgetCachedHandles(const StoredDirectory& dir) {
  if (dir.Tree) dir.Tree->forget();
}

SharedDirHandle SearchTree::directory(const StoredDirectory& dir) {
  if (!dir.Parent) {
    if (!root_) errno = EBADF;
    return root_;
  }
  if (SharedDirHandle held = cached(&dir)) return held;
  // The directories between the nearest held ancestor (or the search
  // directory) and `dir`, nearest to `dir` first.
  std::vector<const StoredDirectory*> chain;
  SharedDirHandle base;
  for (const StoredDirectory* d = &dir; d; d = d->Parent) {
    if (!d->Parent) {
      base = root_;
      break;
    }
    if ((base = cached(d))) break;
    chain.push_back(d);
  }
  if (!base) {
    errno = EBADF;
    return nullptr;
  }
  // Walks down in stretches of several names where openat2 can refuse
  // every link on the way, else name by name; the directory at the end of
  // each step is checked against its record before it is walked through.
  while (!chain.empty()) {
    std::size_t take = 1;
    std::string stretch(chain.back()->NameInParent());
    if (!gNoOpenat2.load(std::memory_order_relaxed)) {
      while (take < chain.size()) {
        const std::string_view next = chain[chain.size() - 1 - take]->NameInParent();
        if (stretch.size() + 1 + next.size() >= kStretch) break;
        stretch.append("/").append(next);
        ++take;
      }
    }
    const StoredDirectory* reached = chain[chain.size() - take];
    int fd = OpenNoLinks(base->fd(), stretch, O_PATH | O_DIRECTORY);
    if (fd < 0 && errno == ENOSYS) {
      take = 1;
      reached = chain.back();
      fd = ::openat(base->fd(), std::string(reached->NameInParent()).c_str(),
                    O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) return nullptr;
    SharedDirHandle handle = Adopt(fd);
    if (!IsDirectory(fd, reached->Self)) {
      errno = ESTALE;
      return nullptr;
    }
    remember(reached, handle);
    base = std::move(handle);
    chain.resize(chain.size() - take);
  }
  return base;
}

SharedDirHandle CheckedDirectory(const StoredDirectory& dir) {
  if (dir.Tree) return dir.Tree->directory(dir);
  SharedDirHandle handle = Adopt(OpenAnyLength(dir.PathToOpen(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (handle && dir.Self.known() && !IsDirectory(handle->fd(), dir.Self)) {
    errno = ESTALE;
    return nullptr;
  }
  return handle;
}

namespace {

// What one statx shows of a directory: its identity and its mount.
struct DirSeen {
  DirIdentity id;
  std::uint64_t mount = 0;  // 0 when the kernel does not say
};

bool SeeDirectory(int dir, const char* name, int flags, DirSeen& out) {
  struct statx sx;
  if (::statx(dir, name, flags | AT_STATX_SYNC_AS_STAT, STATX_TYPE | STATX_INO | STATX_MNT_ID, &sx) != 0) {
    return false;
  }
  if (!S_ISDIR(sx.stx_mode)) {
    errno = ENOTDIR;
    return false;
  }
  out.id = {static_cast<std::uint64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor)), sx.stx_ino};
  out.mount = (sx.stx_mask & STATX_MNT_ID) ? sx.stx_mnt_id : 0;
  return true;
}

// `seen` against what the search recorded of a directory: the same one on
// the same mount, a mount's root in its place, or another directory.
Placement Compare(const DirSeen& seen, const DirIdentity& self, std::uint64_t mount) {
  const bool sameMount = mount == 0 || seen.mount == 0 || seen.mount == mount;
  if (seen.id == self) return sameMount ? Placement::InPlace : Placement::MountedOver;
  return sameMount ? Placement::Moved : Placement::MountedOver;
}

Placement Failed(int error) {
  errno = error;
  return MeansChangedSinceTheScan(error) ? Placement::Moved : Placement::Unknown;
}

// The search directory: its path as given still leads, links followed as
// when the search opened it, to the directory opened then, on its mount.
Placement TopInPlace(const StoredDirectory& top) {
  const std::string path = top.PathToOpen();
  DirSeen seen;
  bool ok;
  if (path.size() < PATH_MAX) {
    ok = SeeDirectory(AT_FDCWD, path.c_str(), 0, seen);
  } else {
    const int fd = OpenAnyLength(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    ok = fd >= 0 && SeeDirectory(fd, "", AT_EMPTY_PATH, seen);
    const int error = errno;
    if (fd >= 0) ::close(fd);
    errno = error;
  }
  if (!ok) return Failed(errno);
  if (!top.Self.known()) return Placement::InPlace;
  const int mount = top.Tree->rootMount();
  return Compare(seen, top.Self, mount < 0 ? 0 : static_cast<std::uint64_t>(mount));
}

// One name at a time, each from its parent's checked handle, from the top
// down: the first directory that is not in place says why.
Placement StepByStep(const std::vector<const StoredDirectory*>& chain) {
  for (std::size_t i = chain.size(); i-- > 0;) {
    const StoredDirectory& d = *chain[i];
    const SharedDirHandle parent = CheckedDirectory(*d.Parent);
    if (!parent) return Failed(errno);
    DirSeen seen;
    if (!SeeDirectory(parent->fd(), std::string(d.NameInParent()).c_str(), AT_SYMLINK_NOFOLLOW, seen)) {
      return Failed(errno);
    }
    if (const Placement p = Compare(seen, d.Self, d.MountId); p != Placement::InPlace) return p;
  }
  return Placement::InPlace;
}

}  // namespace

Placement PlaceOf(const StoredDirectory& dir) {
  if (!dir.Tree) return Placement::InPlace;
  const int root = dir.Tree->rootFd();
  if (root < 0) return Failed(EBADF);
  if (const Placement top = TopInPlace(dir.Top()); top != Placement::InPlace) return top;
  if (!dir.Parent) return Placement::InPlace;
  std::vector<const StoredDirectory*> chain;  // `dir` first, up to the top's child
  for (const StoredDirectory* d = &dir; d->Parent; d = d->Parent) chain.push_back(d);
  // In stretches of names resolved by one openat2 that refuses every link,
  // each ending at a recorded directory checked with its mount; a mount put
  // over a folder inside a stretch shows as another directory or mount at
  // its end (or none).
  std::size_t left = chain.size();
  int base = root;
  Placement answer = Placement::InPlace;
  while (left > 0 && answer == Placement::InPlace) {
    std::string stretch(chain[left - 1]->NameInParent());
    std::size_t take = 1;
    while (take < left) {
      const std::string_view next = chain[left - 1 - take]->NameInParent();
      if (stretch.size() + 1 + next.size() >= kStretch) break;
      stretch.append("/").append(next);
      ++take;
    }
    const int fd = OpenNoLinks(base, stretch, O_PATH | O_DIRECTORY);
    if (fd < 0) {
      if (errno != ENOSYS) answer = Failed(errno);
      break;
    }
    if (base != root) ::close(base);
    base = fd;
    left -= take;
    DirSeen seen;
    answer = SeeDirectory(fd, "", AT_EMPTY_PATH, seen) ? Compare(seen, chain[left]->Self, chain[left]->MountId)
                                                       : Placement::Moved;
  }
  if (base != root) ::close(base);
  // Without openat2, and to tell why a directory is not in place, the
  // names are checked one at a time; a directory that is found in place
  // after all was in motion a moment ago, and still counts as moved.
  if (left == 0 && answer == Placement::InPlace) return answer;
  const Placement stepped = StepByStep(chain);
  if (stepped != Placement::InPlace) return stepped;
  return left > 0 && answer == Placement::InPlace ? Placement::InPlace : Placement::Moved;
}

bool RootRelative(const StoredDirectory& dir, std::string_view name, int& rootFd, std::string& path) {
  if (!dir.Tree || name.empty() || gNoOpenat2.load(std::memory_order_relaxed)) return false;
  rootFd = dir.Tree->rootFd();
  if (rootFd < 0) return false;
  return BelowTopWithin(dir, name, kStretch, path);
}

int OpenInDirectory(const StoredDirectory& dir, std::string_view name, int flags) {
  flags |= O_CLOEXEC;
  if (!name.empty()) flags |= O_NOFOLLOW;
  if (!dir.Tree) return OpenAnyLength(name.empty() ? dir.PathToOpen() : dir.Path() + std::string(name), flags);
  const int root = dir.Tree->rootFd();
  if (root < 0) {
    errno = EBADF;
    return -1;
  }
  // Reading threads open many files each: one buffer per thread spares an
  // allocation per open.
  thread_local std::string relative;
  if (BelowTopWithin(dir, name, kStretch, relative)) {
    const int fd = OpenNoLinks(root, relative, flags);
    if (fd >= 0 || errno != ENOSYS) return fd;
  }
  const SharedDirHandle handle = CheckedDirectory(dir);
  if (!handle) return -1;
  const std::string last = name.empty() ? std::string(".") : std::string(name);
  return ::openat(handle->fd(), last.c_str(), flags);
}

bool MeansChangedSinceTheScan(int error) {
  return error == ESTALE || error == ENOENT || error == ELOOP || error == ENOTDIR || error == EXDEV;
}

bool DirectoryIdentityAt(const std::string& path, DirIdentity& out) {
  const int fd = OpenAnyLength(path.empty() ? "/" : path, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  const bool ok = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  ::close(fd);
  if (ok) out = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  return ok;
}

std::vector<DirIdentity> AncestorIdentities(int fd) {
  std::vector<DirIdentity> out;
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) return out;
  DirIdentity last{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  int cur = ::openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
  // Bounded: a tree can't be deeper than the kernel walks, but a bound
  // keeps a misbehaving file system from holding the search.
  for (int depth = 0; cur >= 0 && depth < 100000; ++depth) {
    if (::fstat(cur, &st) != 0) break;
    const DirIdentity id{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    if (id == last) break;  // the root is its own parent
    out.push_back(id);
    last = id;
    const int up = ::openat(cur, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    ::close(cur);
    cur = up;
  }
  if (cur >= 0) ::close(cur);
  return out;
}

void SetCheckHookForTesting(CheckHook hook) { gCheckHook.store(hook); }

void RunCheckHook(int dirFd, const char* name) {
  if (const CheckHook hook = gCheckHook.load(std::memory_order_relaxed)) hook(dirFd, name);
}

}  // namespace twinsift
