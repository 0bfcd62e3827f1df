#include "Trash.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "Mounts.h"
#include "PathOps.h"
#include "Utf8.h"

namespace twinsift {
namespace {

// Owns one descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

constexpr std::size_t kNameMax = 255;
constexpr const char* kInfoSuffix = ".trashinfo";
constexpr std::size_t kInfoSuffixLength = 10;
// Names tried before giving up: the plain name, a few numbered ones, then
// random ones, so many files of one name cost a few tries each, not one
// more try for every copy already there.
constexpr int kNameTries = 32;
constexpr int kNumberedTries = 4;
// Directories walked up when the kernel can't name a directory in one
// path: far beyond any real tree, but a bound.
constexpr int kMaxDepth = 100000;

bool SameObject(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Opens the directory `name` inside `dir`, making it (0700) when missing.
// A link, anything but a directory, or (with `mustOwn`) another user's
// directory is refused: -1.
int OpenTrashDirectory(int dir, const char* name, bool mustOwn) {
  if (::mkdirat(dir, name, 0700) != 0 && errno != EEXIST) return -1;
  Fd fd(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) return -1;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return -1;
  if (mustOwn && st.st_uid != ::geteuid()) return -1;
  return fd.release();
}

// The trash folder of a mount's top directory `top` for this user:
// $top/.Trash/$uid when $top/.Trash is a real directory with the sticky
// bit (and $uid can be had there), else $top/.Trash-$uid. -1 when neither.
int OpenTopDirectoryTrash(int top) {
  const std::string uid = std::to_string(::geteuid());
  struct stat st;
  if (::fstatat(top, ".Trash", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)) {
    Fd shared(::openat(top, ".Trash", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (shared.ok()) {
      const int own = OpenTrashDirectory(shared.get(), uid.c_str(), true);
      if (own >= 0) return own;
    }
  }
  return OpenTrashDirectory(top, (".Trash-" + uid).c_str(), true);
}

// The name of `dir` within its parent `parent`: the entry with its device
// and inode. False when none is found.
bool NameIn(int parent, const struct stat& dir, std::string& name) {
  Fd listing(::openat(parent, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing.ok()) return false;
  DIR* d = ::fdopendir(listing.get());
  if (!d) return false;
  listing.release();
  bool found = false;
  while (const struct dirent* de = ::readdir(d)) {
    if (de->d_ino != dir.st_ino) continue;
    struct stat st;
    if (::fstatat(::dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && SameObject(st, dir)) {
      name = de->d_name;
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// The path of directory `dir` below the top of its mount (mount `mountId`,
// appearing at `mountPoint`): "" for the top itself, else names joined by
// "/" without a leading one. The kernel names the directory when the path
// is short enough; a longer one is found by walking up through "..".
bool PathBelowMountTop(int dir, int mountId, const std::string& mountPoint, std::string& below) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", dir);
  std::string real(PATH_MAX, '\0');
  const ssize_t n = ::readlink(link, real.data(), real.size());
  if (n > 0 && static_cast<std::size_t>(n) < real.size()) {
    real.resize(static_cast<std::size_t>(n));
    const std::string deleted = " (deleted)";
    if (real[0] != '/' || (real.size() >= deleted.size() &&
                           real.compare(real.size() - deleted.size(), deleted.size(), deleted) == 0)) {
      return false;
    }
    if (mountPoint == "/") {
      below = real.substr(1);
      return true;
    }
    if (real.compare(0, mountPoint.size(), mountPoint) != 0) return false;
    if (real.size() == mountPoint.size()) {
      below.clear();
      return true;
    }
    if (real[mountPoint.size()] != '/') return false;
    below = real.substr(mountPoint.size() + 1);
    return true;
  }

  std::vector<std::string> names;
  Fd current(::dup(dir));
  for (int depth = 0; current.ok(); ++depth) {
    if (depth == kMaxDepth) return false;
    struct stat self;
    if (::fstat(current.get(), &self) != 0) return false;
    Fd parent(::openat(current.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!parent.ok()) return false;
    struct stat up;
    if (::fstat(parent.get(), &up) != 0) return false;
    // The top of the mount: its ".." is itself (the root) or lies on
    // another mount.
    if (SameObject(up, self) || MountIdOf(parent.get()) != mountId) break;
    std::string name;
    if (!NameIn(parent.get(), self, name)) return false;
    names.push_back(std::move(name));
    current.reset(parent.release());
  }
  below.clear();
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (!below.empty()) below += '/';
    below += *it;
  }
  return true;
}

std::string JoinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a.back() == '/' ? a + b : a + "/" + b;
}

// Name number `attempt` for a file named `base` in a trash, short enough
// that its information file's name fits in kNameMax bytes. The name is cut
// between characters, so a name in UTF-8 stays UTF-8.
std::string TrashName(const std::string& base, int attempt, std::mt19937_64& random) {
  std::string suffix;
  if (attempt > 0 && attempt < kNumberedTries) {
    suffix = "." + std::to_string(attempt + 1);
  } else if (attempt >= kNumberedTries) {
    char hex[24];
    std::snprintf(hex, sizeof hex, ".%016llx", static_cast<unsigned long long>(random()));
    suffix = hex;
  }
  const std::size_t limit = kNameMax - kInfoSuffixLength - suffix.size();
  if (base.size() + suffix.size() + kInfoSuffixLength <= kNameMax) return base + suffix;
  std::size_t cut = 0;
  while (cut < base.size()) {
    const std::size_t len = Utf8SequenceLength(base, cut);
    const std::size_t step = len == 0 ? 1 : len;
    if (cut + step > limit) break;
    cut += step;
  }
  return base.substr(0, cut) + suffix;
}

std::string DeletionDateNow() {
  const std::time_t now = std::time(nullptr);
  struct tm tm {};
  char text[32] = "";
  if (localtime_r(&now, &tm)) std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  return text;
}

bool WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Renames `name` in `fromDir` to `to` in `toDir`, never over an existing
// entry.
int RenameNoReplace(int fromDir, const char* name, int toDir, const char* to) {
  if (::renameat2(fromDir, name, toDir, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return -1;
  // A file system that can't promise "no replace" in the call itself. The
  // name is reserved by our information file, so only a program that
  // ignores the trash's rules could race for it.
  struct stat st;
  if (::fstatat(toDir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  return ::renameat(fromDir, name, toDir, to);
}

}  // namespace

std::string TrashInfoEscape(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string escaped;
  escaped.reserve(path.size());
  for (unsigned char c : path) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                       c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      escaped += static_cast<char>(c);
    } else {
      escaped += '%';
      escaped += hex[c >> 4];
      escaped += hex[c & 15];
    }
  }
  return escaped;
}

bool TrashInfoUnescape(const std::string& escaped, std::string& path) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  path.clear();
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] != '%') {
      path += escaped[i];
      continue;
    }
    if (i + 2 >= escaped.size()) return false;
    const int hi = digit(escaped[i + 1]), lo = digit(escaped[i + 2]);
    if (hi < 0 || lo < 0) return false;
    path += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

DesktopTrash::DesktopTrash() : random_(std::random_device{}()) {}

bool DesktopTrash::moveToTrash(const std::string& fullName) {
  const std::string base = BaseName(fullName);
  if (base.empty() || base == "." || base == "..") return false;
  Fd parent(OpenAnyLength(ParentDirectory(fullName), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!parent.ok()) return false;
  struct stat parentSt, fileSt;
  if (::fstat(parent.get(), &parentSt) != 0 ||
      ::fstatat(parent.get(), base.c_str(), &fileSt, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(fileSt.st_mode)) {
    return false;
  }
  const int mountId = MountIdOf(parent.get());
  if (mountId < 0) return false;
  const MountEntry* mount = nullptr;
  const std::vector<MountEntry> table = ReadMountTable();
  for (const MountEntry& m : table) {
    if (m.Id == mountId) mount = &m;
  }
  if (!mount) return false;

  // The home trash, when it lies on the file's own mount; else the trash
  // of the mount's top directory. A rename never crosses a mount, so no
  // other trash could take the file without copying it. Before the home
  // trash is made, its mount is that of its nearest existing folder.
  Fd trash;
  const std::string home = HomeTrashPath();
  int homeMount = -1;
  for (std::string p = home; !p.empty(); p = ParentDirectory(p)) {
    Fd probe(::open(p.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (probe.ok()) {
      homeMount = MountIdOf(probe.get());
      break;
    }
    if (p == "/") break;
  }
  const bool inHome = homeMount == mountId;
  if (inHome) {
    if (!MakePrivateDirectories(ParentDirectory(home)) || (::mkdir(home.c_str(), 0700) != 0 && errno != EEXIST)) {
      return false;
    }
    trash.reset(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!trash.ok() || MountIdOf(trash.get()) != mountId) return false;
  } else {
    if (IsPseudoFileSystem(mount->Type) || IsMemoryFileSystem(mount->Type)) return false;
    // The mount point must still show this very mount (nothing mounted
    // over it since).
    Fd top(::open(mount->MountPoint.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat topSt;
    if (!top.ok() || ::fstat(top.get(), &topSt) != 0 || topSt.st_dev != parentSt.st_dev ||
        MountIdOf(top.get()) != mountId) {
      return false;
    }
    trash.reset(OpenTopDirectoryTrash(top.get()));
    if (!trash.ok()) return false;
  }
  Fd files(OpenTrashDirectory(trash.get(), "files", false));
  Fd info(OpenTrashDirectory(trash.get(), "info", false));
  if (!files.ok() || !info.ok()) return false;
  struct stat filesSt;
  // Trashing what is in the trash already would orphan its first
  // information file.
  if (::fstat(files.get(), &filesSt) != 0 || SameObject(filesSt, parentSt)) return false;

  std::string below;
  if (!PathBelowMountTop(parent.get(), mountId, mount->MountPoint, below)) return false;
  const std::string original =
      inHome ? JoinPath(JoinPath(mount->MountPoint, below), base) : JoinPath(below, base);
  const std::string infoText =
      "[Trash Info]\nPath=" + TrashInfoEscape(original) + "\nDeletionDate=" + DeletionDateNow() + "\n";

  for (int attempt = 0; attempt < kNameTries; ++attempt) {
    const std::string name = TrashName(base, attempt, random_);
    const std::string infoName = name + kInfoSuffix;
    Fd out(::openat(info.get(), infoName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.ok()) {
      if (errno == EEXIST) continue;
      return false;
    }
    const bool written = WriteAll(out.get(), infoText);
    const int closed = ::close(out.release());
    if (!written || closed != 0) {
      ::unlinkat(info.get(), infoName.c_str(), 0);
      return false;
    }
    if (RenameNoReplace(parent.get(), base.c_str(), files.get(), name.c_str()) == 0) return true;
    const int error = errno;
    ::unlinkat(info.get(), infoName.c_str(), 0);
    if (error != EEXIST) return false;
  }
  return false;
}

}  // namespace twinsift
