#include "Trash.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <map>
#include <optional>
#include <vector>

#include "CheckedMove.h"
#include "Mounts.h"
#include "TrashFolderEntry.h"
#include "TreeAccess.h"
#include "Descriptor.h"
#include "PathOps.h"
#include "Utf8.h"

namespace twinsift {
namespace {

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

// Why a file is not moved though something went into the trash in its
// place: what went was not the checked file, and a newer version took the
// name before it could go back. It stays in the trash, restorable.
constexpr const char* kNewerTookItsName =
    "changed since the search; a newer version took its name, so this one stays in the trash";

constexpr const char* kNotOwnHome = "the home trash is not the user's own";
constexpr const char* kNotOwnTop = "the trash on this file system is not the user's own";

std::string SystemReason(int error) { return std::strerror(error); }

// Opens the directory `name` inside `dir` without following a link,
// making it (0700) first when missing and `create`. A link, anything but a
// directory, or (with `mustOwn`) another user's directory is refused with
// `notOwn` as the reason. -1 with `why` empty: missing, and not made.
int OpenTrashDirectory(int dir, const char* name, bool mustOwn, bool create, const char* notOwn, std::string& why) {
  why.clear();
  if (create && ::mkdirat(dir, name, 0700) != 0 && errno != EEXIST) {
    why = SystemReason(errno);
    return -1;
  }
  Descriptor fd(::openat(dir, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) {
    const int error = errno;
    struct stat st;
    if (error == ENOENT && !create) return -1;
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
      why = S_ISLNK(st.st_mode) ? notOwn : SystemReason(ENOTDIR);
    } else {
      why = SystemReason(error);
    }
    return -1;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    why = SystemReason(errno);
    return -1;
  }
  if (!S_ISDIR(st.st_mode) || (mustOwn && st.st_uid != ::geteuid())) {
    why = notOwn;
    return -1;
  }
  return fd.release();
}

// The trash folder of a mount's top directory `top` for this user:
// $top/.Trash/$uid when $top/.Trash is a real directory with the sticky
// bit (and $uid can be had there), else $top/.Trash-$uid. -1 when neither,
// with the reason; without `create`, -1 and no reason when the folder
// would be made.
int OpenTopDirectoryTrash(int top, bool create, std::string& why) {
  const std::string uid = std::to_string(::geteuid());
  struct stat st;
  if (::fstatat(top, ".Trash", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)) {
    Descriptor shared(::openat(top, ".Trash", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (shared.ok()) {
      const int own = OpenTrashDirectory(shared.get(), uid.c_str(), true, create, kNotOwnTop, why);
      if (own >= 0) return own;
      if (why.empty() && ::faccessat(shared.get(), ".", W_OK | X_OK, AT_EACCESS) == 0) return -1;
    }
  }
  const std::string name = ".Trash-" + uid;
  const int own = OpenTrashDirectory(top, name.c_str(), true, create, kNotOwnTop, why);
  if (own < 0 && why.empty() && ::faccessat(top, ".", W_OK | X_OK, AT_EACCESS) != 0) why = SystemReason(errno);
  return own;
}

// The walk to the home trash. `trash` is open when every folder passed
// and the trash exists (or was made); `reason` says why the home trash
// can't be had. `mountId` is the mount of the deepest folder reached,
// which decides which files belong to the home trash (-1: unknown).
struct HomeWalk {
  Descriptor trash;
  std::string reason;
  int mountId = -1;
};

std::vector<std::string> PathComponents(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at < path.size()) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    if (slash > at && path.compare(at, slash - at, ".") != 0) parts.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  return parts;
}

// The mount of the nearest existing folder at or above `path`, for a home
// that can't be opened: only to tell which files it would have held.
int MountOfNearest(std::string path) {
  for (;;) {
    Descriptor probe(OpenAnyLength(path, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (probe.ok()) return MountIdOf(probe.get());
    if (path == "/" || path == "." || path.empty()) return -1;
    path = ParentDirectory(path);
  }
}

HomeWalk WalkToHomeTrash(bool create) {
  HomeWalk walk;
  const uid_t me = ::geteuid();
  const std::string trashPath = HomeTrashPath();
  if (trashPath.empty()) {
    walk.reason = "no home folder";
    return walk;
  }
  const char* xdg = std::getenv("XDG_DATA_HOME");
  const bool fromRoot = xdg && xdg[0] == '/';
  std::string start = "/";
  std::vector<std::string> below;
  if (fromRoot) {
    below = PathComponents(trashPath);
  } else {
    constexpr std::size_t kTail = sizeof("/.local/share/Trash") - 1;
    if (trashPath.size() > kTail) start = trashPath.substr(0, trashPath.size() - kTail);
    below = {".local", "share", "Trash"};
  }

  // $HOME and the folders before the first the user owns are opened as
  // the kernel resolves them; from the first folder the user owns on,
  // nothing is followed.
  Descriptor dir(OpenAnyLength(start, O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) {
    walk.reason = SystemReason(errno);
    walk.mountId = MountOfNearest(start);
    return walk;
  }
  struct stat st;
  if (::fstat(dir.get(), &st) != 0) {
    walk.reason = SystemReason(errno);
    return walk;
  }
  walk.mountId = MountIdOf(dir.get());
  bool own = st.st_uid == me;
  if (!own && (!fromRoot || st.st_uid != 0)) {
    walk.reason = kNotOwnHome;
    return walk;
  }
  for (const std::string& part : below) {
    if (!own) {
      Descriptor next(::openat(dir.get(), part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!next.ok() || ::fstat(next.get(), &st) != 0) {
        walk.reason = SystemReason(errno);
        return walk;
      }
      dir.reset(next.release());
      walk.mountId = MountIdOf(dir.get());
      own = st.st_uid == me;
      if (!own && st.st_uid != 0) {
        walk.reason = kNotOwnHome;
        return walk;
      }
      continue;
    }
    Descriptor next(OpenTrashDirectory(dir.get(), part.c_str(), true, create, kNotOwnHome, walk.reason));
    if (!next.ok()) return walk;  // refused, or (not making it) missing: then the rest would be made
    dir.reset(next.release());
    walk.mountId = MountIdOf(dir.get());
  }
  if (!own) {
    walk.reason = kNotOwnHome;
    return walk;
  }
  walk.trash.reset(dir.release());
  return walk;
}

// The name of `dir` within its parent `parent`: the entry with its device
// and inode. False when none is found.
bool NameIn(int parent, const struct stat& dir, std::string& name) {
  Descriptor listing(::openat(parent, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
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
  Descriptor current(::dup(dir));
  for (int depth = 0; current.ok(); ++depth) {
    if (depth == kMaxDepth) return false;
    struct stat self;
    if (::fstat(current.get(), &self) != 0) return false;
    Descriptor parent(::openat(current.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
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

// An information file's text for an entry that was at `original`.
std::string InfoText(const std::string& original) {
  return "[Trash Info]\nPath=" + TrashInfoEscape(original) + "\nDeletionDate=" + DeletionDateNow() + "\n";
}

// Makes the information file `infoName` in `infoDir`, never over another,
// holding `text`. 0 when made; else the error (EEXIST: the name is taken),
// and nothing is left behind.
int WriteInfoFile(int infoDir, const std::string& infoName, const std::string& text) {
  Descriptor out(::openat(infoDir, infoName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.ok()) return errno;
  const bool written = WriteAll(out.get(), text);
  const int writeError = errno;
  const int closed = ::close(out.release());
  if (written && closed == 0) return 0;
  const int error = written ? errno : writeError;
  ::unlinkat(infoDir, infoName.c_str(), 0);
  return error;
}

// Why PlaceUnderFreeName gave up, beside the system's error numbers.
constexpr int kNoFreeName = -1;
constexpr int kChangedSinceTheSearch = -2;

// Tries free names for an entry called `name`: for each, the information
// file is made first (never over another), then `place(target)` puts the
// entry under that name in files/ and answers 0, EEXIST (the name is taken
// there: the next is tried), or why not. Any failure takes the
// information file away again. 0 once placed; else the last answer, or
// kNoFreeName after kNameTries names.
int PlaceUnderFreeName(int infoDir, const std::string& name, const std::string& infoText, std::mt19937_64& random,
                       const std::function<int(const std::string&)>& place) {
  for (int attempt = 0; attempt < kNameTries; ++attempt) {
    const std::string target = TrashName(name, attempt, random);
    const std::string infoName = target + kInfoSuffix;
    if (const int error = WriteInfoFile(infoDir, infoName, infoText); error == EEXIST) {
      continue;
    } else if (error != 0) {
      return error;
    }
    const int placed = place(target);
    if (placed == 0) return 0;
    ::unlinkat(infoDir, infoName.c_str(), 0);
    if (placed != EEXIST) return placed;
  }
  return kNoFreeName;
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

namespace {

// The trash a file of the directory `dir` goes to. With `create`, missing
// trash folders are made and `files` and `info` opened; without, nothing
// is made and only the answer counts.
struct Choice {
  TrashOutcome answer;  // Moved: there is a trash
  bool inHome = false;
  MountEntry mount;
  Descriptor files, info;
};

void ChooseTrash(int dir, bool create, Choice& choice) {
  auto refuse = [&choice](std::string why) { choice.answer = {false, std::move(why)}; };
  struct stat dirSt;
  if (::fstat(dir, &dirSt) != 0) return refuse(SystemReason(errno));
  if (!S_ISDIR(dirSt.st_mode)) return refuse(SystemReason(ENOTDIR));
  const int mountId = MountIdOf(dir);
  bool found = false;
  for (MountEntry& m : ReadMountTable()) {
    if (m.Id == mountId) {
      choice.mount = std::move(m);
      found = true;
    }
  }
  if (mountId < 0 || !found) return refuse("the mount of this folder is unknown");

  // The home trash, when it lies on the file's own mount; else the trash
  // of the mount's top directory. A rename never crosses a mount, so no
  // other trash could take the file without copying it.
  // Nothing is made for the home trash until the file is known to go
  // there.
  HomeWalk home = WalkToHomeTrash(false);
  Descriptor trash;
  std::string why;
  choice.inHome = home.mountId == mountId;
  if (choice.inHome) {
    if (home.reason.empty() && !home.trash.ok() && create) home = WalkToHomeTrash(true);
    if (!home.reason.empty()) return refuse(home.reason);
    if (create && MountIdOf(home.trash.get()) != mountId) return refuse(SystemReason(EXDEV));
    trash.reset(home.trash.release());
  } else {
    if (IsPseudoFileSystem(choice.mount.Type) || IsMemoryFileSystem(choice.mount.Type)) {
      return refuse("no trash on this file system");
    }
    // The mount point must still show this very mount (nothing mounted
    // over it since).
    Descriptor top(::open(choice.mount.MountPoint.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat topSt;
    if (!top.ok() || ::fstat(top.get(), &topSt) != 0 || topSt.st_dev != dirSt.st_dev ||
        MountIdOf(top.get()) != mountId) {
      return refuse("the top of this file system is out of reach");
    }
    trash.reset(OpenTopDirectoryTrash(top.get(), create, why));
    if (!why.empty()) return refuse(why);
  }
  if (trash.ok()) {
    // The home trash's own folders are the user's too; a top directory's
    // are inside the user's own folder already.
    const char* notOwn = choice.inHome ? kNotOwnHome : kNotOwnTop;
    choice.files.reset(OpenTrashDirectory(trash.get(), "files", choice.inHome, create, notOwn, why));
    if (!why.empty()) return refuse(why);
    choice.info.reset(OpenTrashDirectory(trash.get(), "info", choice.inHome, create, notOwn, why));
    if (!why.empty()) return refuse(why);
  }
  // Trashing what is in the trash already would orphan its first
  // information file.
  struct stat filesSt;
  if (choice.files.ok() && (::fstat(choice.files.get(), &filesSt) != 0 || SameObject(filesSt, dirSt))) {
    return refuse("already in the trash");
  }
  choice.answer = {true, {}};
}

// The Path= value for a file of the top directory trash of `mountPoint`:
// relative to the top when `fullName` lies below it, else `fullName`.
std::string BelowTop(const std::string& fullName, const std::string& mountPoint) {
  if (mountPoint == "/") return fullName.substr(1);
  if (fullName.size() > mountPoint.size() + 1 && fullName.compare(0, mountPoint.size(), mountPoint) == 0 &&
      fullName[mountPoint.size()] == '/') {
    return fullName.substr(mountPoint.size() + 1);
  }
  return fullName;
}

bool IsOneName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

bool DesktopTrash::moveToTrash(const std::string& fullName) {
  const std::string base = BaseName(fullName);
  if (!IsOneName(base)) return false;
  Descriptor parent(OpenAnyLength(ParentDirectory(fullName), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!parent.ok()) return false;
  return move(parent.get(), base, nullptr, [](const struct stat& st) { return !S_ISDIR(st.st_mode); }).Moved;
}

TrashOutcome DesktopTrash::moveToTrash(int dirFd, const std::string& name, const std::string& fullName,
                                       const std::function<bool(const struct stat&)>& stillRecorded) {
  // A name relative to the working directory says nothing of where the
  // file lies: its folder is named from the handle instead.
  return move(dirFd, name, !fullName.empty() && fullName[0] == '/' ? &fullName : nullptr, stillRecorded);
}

TrashOutcome DesktopTrash::canTrash(int dirFd) {
  Choice choice;
  ChooseTrash(dirFd, false, choice);
  return choice.answer;
}

TrashOutcome DesktopTrash::move(int dirFd, const std::string& name, const std::string* fullName,
                                const std::function<bool(const struct stat&)>& stillRecorded) {
  if (!IsOneName(name)) return {false, SystemReason(EINVAL)};
  struct stat fileSt;
  if (::fstatat(dirFd, name.c_str(), &fileSt, AT_SYMLINK_NOFOLLOW) != 0) return {false, SystemReason(errno)};
  if (S_ISDIR(fileSt.st_mode)) return {false, SystemReason(EISDIR)};
  Choice choice;
  ChooseTrash(dirFd, true, choice);
  if (!choice.answer.Moved) return choice.answer;
  if (!choice.files.ok() || !choice.info.ok()) return {false, SystemReason(ENOENT)};

  std::string original;
  if (fullName) {
    original = choice.inHome ? *fullName : BelowTop(*fullName, choice.mount.MountPoint);
  } else {
    std::string below;
    if (!PathBelowMountTop(dirFd, MountIdOf(dirFd), choice.mount.MountPoint, below)) {
      return {false, "the folder's place cannot be named"};
    }
    original = choice.inHome ? JoinPath(JoinPath(choice.mount.MountPoint, below), name) : JoinPath(below, name);
  }
  const std::string infoText = InfoText(original);

  // The last look before the move: what is there now must still be what
  // the caller recorded. What moved is looked at again in the trash: a
  // version saved over the name in between goes back, and its
  // information file with it.
  std::optional<std::uint64_t> ctime;
  bool leftInTrash = false;
  const int done = PlaceUnderFreeName(choice.info.get(), name, infoText, random_, [&](const std::string& target) {
    struct stat now;
    if (::fstatat(dirFd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !stillRecorded || !stillRecorded(now)) {
      return kChangedSinceTheSearch;
    }
    RunCheckHook(dirFd, name.c_str());
    const CheckedMove moved = MoveChecked(dirFd, name, choice.files.get(), target, now, stillRecorded);
    switch (moved.What) {
      case CheckedMove::Result::NotMoved: return moved.Error;
      case CheckedMove::Result::PutBack: return kChangedSinceTheSearch;
      case CheckedMove::Result::LeftThere: leftInTrash = true; return 0;  // restorable: its information file stays
      case CheckedMove::Result::Moved: break;
    }
    ctime = PackedCtime(moved.Now.st_ctim.tv_sec, moved.Now.st_ctim.tv_nsec);
    return 0;
  });
  if (done == 0 && leftInTrash) return {false, kNewerTookItsName};
  if (done == 0) return {true, {}, ctime};
  if (done == kChangedSinceTheSearch) return {false, "changed since the search"};
  if (done != kNoFreeName) return {false, SystemReason(done)};
  return {false, "no free name in the trash"};
}

}  // namespace twinsift

namespace twinsift {
namespace {

// One folder's entry in a trash: `files/<entry>` and its folders, and
// `info/<entry>.trashinfo`. Folders are declared first and made only when
// a file goes into them (or, for empty ones, when the whole folder went),
// so a removal that stops early leaves no empty folders behind. Every
// folder here was made by this object (or by an earlier run that left the
// entry unfinished) inside the user's own trash and is reached through
// handles from the entry's own; a few are kept open, so that a tree of any
// depth costs a bounded number of descriptors.
//
// Each folder takes its original's owner, group, ACLs, attributes and
// times as it is made, and its mode as well unless that mode would keep
// files out; its times are given back after every move into it (settle).
// So a run killed at any moment leaves folders that restore as they were,
// but for an owner's bits opened where the mode had to wait. Those modes,
// and every folder's times once more, are given deepest folder first once
// nothing more goes in: when the folder is complete, or when the entry is
// let go.
class DesktopTrashedFolder : public TrashedFolder {
 public:
  DesktopTrashedFolder(Descriptor files, Descriptor info, std::string entry, Descriptor root, const FolderLook& look,
                       bool lateMode, bool resumed)
      : files_(std::move(files)), info_(std::move(info)), entry_(std::move(entry)), root_(std::move(root)),
        resumed_(resumed) {
    folders_.push_back({-1, {}, look, true, lateMode});
  }

  ~DesktopTrashedFolder() override {
    if (!moved_ && !resumed_ && !completed_) {
      // Nothing went in: the entry is taken away again, deepest folders
      // first, each only while empty.
      for (int f = static_cast<int>(folders_.size()) - 1; f > 0; --f) {
        if (!folders_[f].made) continue;
        const int parent = open(folders_[f].parent);
        if (parent >= 0) ::unlinkat(parent, folders_[f].name.c_str(), AT_REMOVEDIR);
      }
      cache_.clear();
      if (::unlinkat(files_.get(), entry_.c_str(), AT_REMOVEDIR) == 0) {
        ::unlinkat(info_.get(), (entry_ + kInfoSuffix).c_str(), 0);
      }
      return;
    }
    if (!completed_) finish();
  }

  int declareFolder(int parent, const std::string& name, int originalFd) override {
    if (parent < 0 || parent >= static_cast<int>(folders_.size()) || !IsOneName(name)) return -1;
    const auto known = declared_.find({parent, name});
    if (known != declared_.end()) return known->second;
    FolderLook look;
    if (!ReadFolderLook(originalFd, look)) return -1;
    folders_.push_back({parent, name, std::move(look), false, false});
    const int f = static_cast<int>(folders_.size()) - 1;
    declared_.emplace(std::make_pair(parent, name), f);
    return f;
  }

  TrashOutcome moveIn(int dirFd, const std::string& name, int folder,
                      const std::function<bool(const struct stat&)>& stillRecorded) override {
    if (!IsOneName(name)) return {false, SystemReason(EINVAL)};
    std::string why;
    const int into = made(folder, why);
    if (into < 0) return {false, why};
    // The last look before the move.
    struct stat now;
    if (::fstatat(dirFd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(now.st_mode) || !stillRecorded ||
        !stillRecorded(now)) {
      return {false, "changed since the search"};
    }
    RunCheckHook(dirFd, name.c_str());
    const CheckedMove moved = MoveChecked(dirFd, name, into, name, now, stillRecorded);
    switch (moved.What) {
      case CheckedMove::Result::NotMoved: return {false, SystemReason(moved.Error)};
      case CheckedMove::Result::PutBack: return {false, "changed since the search"};
      case CheckedMove::Result::LeftThere: moved_ = true; return {false, kNewerTookItsName};  // the entry keeps it
      case CheckedMove::Result::Moved: break;
    }
    moved_ = true;
    return {true, {}, PackedCtime(moved.Now.st_ctim.tv_sec, moved.Now.st_ctim.tv_nsec)};
  }

  bool complete(std::string& why) override {
    for (int f = 1; f < static_cast<int>(folders_.size()); ++f) {
      if (made(f, why) < 0) return false;
    }
    completed_ = true;
    finish();
    return true;
  }

  void settle(int folder) override {
    if (folder < 0 || folder >= static_cast<int>(folders_.size()) || !folders_[folder].made) return;
    const int fd = open(folder);
    if (fd >= 0) GiveFolderTimes(fd, folders_[folder].look);
  }

  void markWhole() override {
    if (completed_) MarkEntryWhole(info_.get(), entry_ + kInfoSuffix);
  }

 private:
  struct Folder {
    int parent;
    std::string name;
    FolderLook look;
    bool made;
    bool lateMode;  // its final mode waits until nothing more goes in
  };
  static constexpr std::size_t kOpen = 64;

  // A handle on the made folder `f`; -1 when it can't be had.
  int open(int f) {
    if (f == 0) return root_.get();
    if (const auto it = cache_.find(f); it != cache_.end()) return it->second.get();
    // The folders between the nearest open one and `f`, nearest to `f`
    // first.
    std::vector<int> chain;
    int base = f;
    while (base != 0 && !cache_.count(base)) {
      chain.push_back(base);
      base = folders_[base].parent;
    }
    int fd = base == 0 ? root_.get() : cache_.at(base).get();
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      Descriptor next(::openat(fd, folders_[*it].name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next.ok()) return -1;
      if (cache_.size() >= kOpen) cache_.erase(cache_.begin());
      fd = next.get();
      cache_[*it] = std::move(next);
    }
    return fd;
  }

  // Makes the folder `f` and those above it that are not made yet (one an
  // earlier run made is taken as it is, and given its look again); a
  // handle on it, or -1 with `why`.
  int made(int f, std::string& why) {
    if (f < 0 || f >= static_cast<int>(folders_.size())) {
      why = SystemReason(EINVAL);
      return -1;
    }
    std::vector<int> missing;
    for (int up = f; !folders_[up].made; up = folders_[up].parent) missing.push_back(up);
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      const int parent = open(folders_[*it].parent);
      const bool fresh = parent >= 0 && ::mkdirat(parent, folders_[*it].name.c_str(), 0700) == 0;
      if (!fresh && (parent < 0 || errno != EEXIST)) {
        why = SystemReason(parent < 0 ? ENOENT : errno);
        return -1;
      }
      const int fd = open(*it);
      if (fd < 0) {
        why = SystemReason(errno);
        return -1;
      }
      if (!fresh) RecallTimes(fd, folders_[*it].look);
      folders_[*it].made = true;
      folders_[*it].lateMode = GiveFolderLook(fd, folders_[*it].look);
      StashTimes(fd, folders_[*it].look);
      // Making the folder moved its parent's times.
      GiveFolderTimes(fd, folders_[*it].look);
      settle(folders_[*it].parent);
    }
    return open(f);
  }

  // The modes that had to wait, and every made folder's times, deepest
  // first (a folder numbered after its parent), so that nothing done to a
  // folder afterwards moves its parent's times.
  void finish() {
    for (int f = static_cast<int>(folders_.size()) - 1; f >= 0; --f) {
      if (!folders_[f].made) continue;
      const int fd = open(f);
      if (fd < 0) continue;
      DropStashedTimes(fd);
      if (folders_[f].lateMode) GiveFinalMode(fd, folders_[f].look);
      GiveFolderTimes(fd, folders_[f].look);
    }
  }

  Descriptor files_, info_;
  std::string entry_;
  Descriptor root_;
  std::vector<Folder> folders_;  // 0 is the entry itself
  std::map<std::pair<int, std::string>, int> declared_;
  std::map<int, Descriptor> cache_;
  bool moved_ = false;
  bool resumed_ = false;
  bool completed_ = false;
};

}  // namespace

std::unique_ptr<TrashedFolder> DesktopTrash::beginFolder(int folderFd, const std::string& name,
                                                         const std::string& fullName, std::string& why) {
  if (!IsOneName(name)) {
    why = SystemReason(EINVAL);
    return nullptr;
  }
  FolderLook look;
  if (!ReadFolderLook(folderFd, look)) {
    why = SystemReason(ENOTDIR);
    return nullptr;
  }
  Choice choice;
  ChooseTrash(folderFd, true, choice);
  if (!choice.answer.Moved) {
    why = choice.answer.Reason;
    return nullptr;
  }
  if (!choice.files.ok() || !choice.info.ok()) {
    why = SystemReason(ENOENT);
    return nullptr;
  }
  std::string original;
  if (!fullName.empty() && fullName[0] == '/') {
    std::string full = fullName;
    while (full.size() > 1 && full.back() == '/') full.pop_back();
    original = choice.inHome ? full : BelowTop(full, choice.mount.MountPoint);
  } else {
    std::string below;
    if (!PathBelowMountTop(folderFd, MountIdOf(folderFd), choice.mount.MountPoint, below)) {
      why = "the folder's place cannot be named";
      return nullptr;
    }
    original = choice.inHome ? JoinPath(choice.mount.MountPoint, below) : below;
  }
  Descriptor root;
  std::string entry;
  int resumed = -1;
  if (OpenUnfinishedEntry(choice.files.get(), choice.info.get(), name, original, entry, resumed)) {
    root.reset(resumed);
    RecallTimes(root.get(), look);
    const bool late = GiveFolderLook(root.get(), look);
    StashTimes(root.get(), look);
    return std::make_unique<DesktopTrashedFolder>(std::move(choice.files), std::move(choice.info), entry,
                                                  std::move(root), look, late, true);
  }
  // Marked unfinished until markWhole: a run that stops before then leaves
  // an entry the next one takes up.
  const std::string infoText = InfoText(original) + kUnfinishedLine;
  bool late = false;
  const int done = PlaceUnderFreeName(choice.info.get(), name, infoText, random_, [&](const std::string& target) {
    if (::mkdirat(choice.files.get(), target.c_str(), 0700) != 0) return errno;
    root.reset(::openat(choice.files.get(), target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root.ok()) {
      const int error = errno;
      ::unlinkat(choice.files.get(), target.c_str(), AT_REMOVEDIR);
      return error == EEXIST ? EIO : error;
    }
    late = GiveFolderLook(root.get(), look);
    StashTimes(root.get(), look);
    GiveFolderTimes(root.get(), look);
    entry = target;
    return 0;
  });
  if (done == 0) {
    return std::make_unique<DesktopTrashedFolder>(std::move(choice.files), std::move(choice.info), entry,
                                                  std::move(root), look, late, false);
  }
  if (done != kNoFreeName) {
    why = SystemReason(done);
    return nullptr;
  }
  why = "no free name in the trash";
  return nullptr;
}

std::vector<std::string> DesktopTrash::unfinishedFolders(int dirFd) {
  Choice choice;
  ChooseTrash(dirFd, false, choice);
  std::vector<std::string> places;
  if (!choice.answer.Moved || !choice.info.ok()) return places;
  for (UnfinishedEntry& found : UnfinishedEntries(choice.info.get())) {
    // A top directory's trash records places below its mount point.
    places.push_back(found.Path.empty() || found.Path[0] == '/' ? std::move(found.Path)
                                                                : JoinPath(choice.mount.MountPoint, found.Path));
  }
  return places;
}

}  // namespace twinsift
