#include "FileOps.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <sys/stat.h>
#include <unistd.h>

#include "CheckedMove.h"
#include "Descriptor.h"
#include "LinkChecks.h"
#include "PathOps.h"

namespace twinsift {
namespace {

FileStatus StatusOf(const struct stat& st) {
  FileStatus s;
  s.identity = IdentityOf(st);
  s.regularFile = S_ISREG(st.st_mode);
  s.readOnly = (st.st_mode & S_IWUSR) == 0;
  s.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
  s.linkCount = static_cast<std::uint64_t>(st.st_nlink);
  return s;
}

// True when `name` in the directory `dir` (not following a link) is the
// file recorded as `recorded`; `st` receives what was seen.
bool StillThereAt(int dir, const char* name, const FileIdentity& recorded, struct stat* seen = nullptr) {
  struct stat st;
  if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (seen) *seen = st;
  return SameRecordedFile(st, recorded);
}


std::string NameOf(const FileRef& file) { return std::string(file.Name); }

// Opens the recorded file through its checked directory handle, without
// following a link, and checks that what opened is the file recorded.
// `flags` O_PATH gives a handle for links and stat only.
int OpenRecorded(const SharedDirHandle& dir, const FileRef& file, int flags) {
  if (!dir) return -1;
  const int fd = ::openat(dir->fd(), NameOf(file).c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !SameRecordedFile(st, file.Recorded)) {
    ::close(fd);
    errno = ESTALE;
    return -1;
  }
  return fd;
}

// A write lease on an open file: the kernel grants it only while no other
// descriptor has the file open, so holding one shows that no other process
// is writing (or reading) the file, and that none starts before it is let
// go. Released when it goes.
class WriteLease {
 public:
  // False when another process holds the file open.
  bool take(int fd) {
    const LeaseResult r = TakeWriteLease(fd);
    if (r == LeaseResult::Taken) fd_ = fd;
    return r != LeaseResult::InUse;
  }
  ~WriteLease() {
    if (fd_ >= 0) ReleaseLease(fd_);
  }

 private:
  int fd_ = -1;
};

// Extents are shared a stretch at a time: btrfs takes at most 16 MiB in
// one request.
constexpr std::uint64_t kDedupeStretch = 16u << 20;

// The statfs magic numbers of the file systems that share extents.
constexpr unsigned long kBtrfsMagic = 0x9123683E;
constexpr unsigned long kXfsMagic = 0x58465342;
constexpr unsigned long kBcachefsMagic = 0xca451a4e;

// What SetAside says when the file it moved aside was not the one
// checked and could not be put back: another took its name meanwhile.
constexpr const char* kReasonLeftAside = "left aside";

// The words for a version left under a name of the program's own.
std::string LeftAsideReason(const FileRef& file, const std::string& aside) {
  return std::string(kReasonChanged) + "; a newer version took its name, so this one lies under " +
         file.Dir->Path() + aside;
}

// Moves `name` of `dir`, checked as `checked` against `recorded`, aside
// under a free unguessable name of the program's own in the same folder
// (`aside`). True when what moved there is the checked file; else it is
// back under `name` (`why`: changed since the search), or, when `name` was
// taken again, still aside (`why`: kReasonLeftAside), or it never moved
// (`why`: the system's reason).
bool SetAside(int dir, const std::string& name, const struct stat& checked, const FileIdentity& recorded,
              std::string& aside, std::string& why) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    aside = UnguessableName(".twinsift-");
    const CheckedMove moved = MoveChecked(dir, name, dir, aside, checked,
                                          [&](const struct stat& st) { return SameRecordedFile(st, recorded); });
    switch (moved.What) {
      case CheckedMove::Result::Moved:
        return true;
      case CheckedMove::Result::PutBack:
        why = kReasonChanged;
        return false;
      case CheckedMove::Result::LeftThere:
        why = kReasonLeftAside;
        return false;
      case CheckedMove::Result::NotMoved:
        if (moved.Error == EEXIST) continue;
        why = MeansChangedSinceTheScan(moved.Error) ? kReasonChanged : std::strerror(moved.Error);
        return false;
    }
  }
  why = std::strerror(EEXIST);
  return false;
}

// Why a version is left under a temporary name: it was not the checked
// member, and yet another version took the member's name meanwhile.
constexpr const char* kNewerTookItsName =
    "changed since the search; a newer version took its name, so this one lies under the temporary name";

// How a link took a member's place, or why not.
struct LinkSwap {
  bool Swapped = false;
  std::string Reason;    // when not swapped
  std::string LeftName;  // a name of the program's own that still holds something
};

// Puts the link `temporary` (a name of the kept file, inode `keeperInode`)
// in the place of the member `name` of `dir`, checked just before as
// `checked`. Exchanging the two names lets what the link replaced be
// checked after the swap and put back untouched when it is not the checked
// member (a save over the name in the last moment); an exchange replaces
// nothing, so no version is lost whatever takes the name meanwhile.
LinkSwap PutLinkInPlace(int dir, const std::string& temporary, const FileRef& member, const struct stat& checked,
                        std::uint64_t keeperInode) {
  LinkSwap out;
  const std::string name = NameOf(member);
  const auto stillRecorded = [&](const struct stat& st) { return SameRecordedFile(st, member.Recorded); };
  // Takes our own link away again; a name that can't be taken is said.
  const auto dropLink = [&](std::string reason) {
    if (unlinkat(dir, temporary.c_str(), 0) != 0) out.LeftName = temporary;
    out.Reason = std::move(reason);
    return out;
  };
  if (renameat2(dir, temporary.c_str(), dir, name.c_str(), RENAME_EXCHANGE) == 0) {
    struct stat now;
    if (fstatat(dir, temporary.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        MovedTheCheckedFile(now, checked, stillRecorded)) {
      if (unlinkat(dir, temporary.c_str(), 0) != 0) out.LeftName = temporary;
      out.Swapped = true;
      return out;
    }
    // It goes back only while the name still holds our link: a version
    // saved over the name meanwhile is newer still, and keeps the name.
    RunCheckHook(dir, name.c_str());
    const auto isOurLink = [&](const char* entry) {
      struct stat st;
      return fstatat(dir, entry, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
             static_cast<std::uint64_t>(st.st_ino) == keeperInode;
    };
    if (!isOurLink(name.c_str())) {
      out.LeftName = temporary;
      out.Reason = kNewerTookItsName;
      return out;
    }
    if (renameat2(dir, temporary.c_str(), dir, name.c_str(), RENAME_EXCHANGE) != 0) {
      // Cannot happen short of the directory going away; what the link
      // replaced lies under the temporary name then, which is said.
      out.LeftName = temporary;
      out.Reason = "changed during the replacement; it now lies under the temporary name";
      return out;
    }
    // The exchange back brings our link to the temporary name, unless yet
    // another version took the name in the last instant: that one stays,
    // under the temporary name.
    if (!isOurLink(temporary.c_str())) {
      out.LeftName = temporary;
      out.Reason = kNewerTookItsName;
      return out;
    }
    return dropLink(kReasonChanged);
  }
  if (errno != EINVAL && errno != ENOSYS) return dropLink(std::strerror(errno));

  // A file system that cannot exchange names: the member is set aside and
  // checked, the link takes its free name, and only then the member goes.
  std::string aside, why;
  if (!SetAside(dir, name, checked, member.Recorded, aside, why)) {
    const bool leftAside = why == kReasonLeftAside;
    dropLink(leftAside ? kNewerTookItsName : why);
    if (leftAside) out.LeftName = aside;
    return out;
  }
  if (RenameNoReplace(dir, temporary.c_str(), dir, name.c_str()) != 0) {
    dropLink(errno == EEXIST ? kReasonChanged : std::strerror(errno));
    if (RenameNoReplace(dir, aside.c_str(), dir, name.c_str()) != 0) {
      out.LeftName = aside;
      out.Reason = kNewerTookItsName;
    }
    return out;
  }
  if (unlinkat(dir, aside.c_str(), 0) != 0) out.LeftName = aside;
  out.Swapped = true;
  return out;
}

}  // namespace

bool StillTheRecordedFile(const std::optional<FileStatus>& seen, const FileIdentity& recorded) {
  return seen && seen->regularFile && seen->identity == recorded;
}

std::optional<FileStatus> ExamineByName(const std::string& fullName) {
  const ParentHandle at(fullName);
  struct stat st;
  if (!at.Valid() || fstatat(at.Dir(), at.Name(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return StatusOf(st);
}

std::vector<DirIdentity> FileOps::ancestorsOf(const StoredDirectory& root) {
  const SharedDirHandle handle = CheckedDirectory(root);
  return handle ? AncestorIdentities(handle->fd()) : std::vector<DirIdentity>{};
}

std::optional<FileStatus> PosixFileOps::examine(const FileRef& file) {
  const SharedDirHandle dir = CheckedDirectory(*file.Dir);
  struct stat st;
  if (!dir || fstatat(dir->fd(), NameOf(file).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return StatusOf(st);
}

std::optional<FileIdentity> PosixFileOps::clearReadOnly(const FileRef& file, std::uint32_t modeRead) {
  const mode_t mode = static_cast<mode_t>((modeRead & 07777) | S_IWUSR);
  const SharedDirHandle dir = CheckedDirectory(*file.Dir);
  // The mode is changed on the very file that was checked, so a name
  // swapped meanwhile can't hand the write permission to another file.
  Descriptor fd(OpenRecorded(dir, file, O_RDONLY));
  struct stat st;
  if (fd.get() >= 0) {
    if (fchmod(fd.get(), mode) != 0 || fstat(fd.get(), &st) != 0) return std::nullopt;
    return IdentityOf(st);
  }
  // A file its owner may not read: changed by name on the checked handle,
  // never following a link.
  if (!dir || !StillThereAt(dir->fd(), NameOf(file).c_str(), file.Recorded)) return std::nullopt;
  RunCheckHook(dir->fd(), NameOf(file).c_str());
  if (fchmodat(dir->fd(), NameOf(file).c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  if (fstatat(dir->fd(), NameOf(file).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_ino) != file.Recorded.inode) {
    return std::nullopt;
  }
  return IdentityOf(st);
}

RemoveOutcome PosixFileOps::deleteFile(const FileRef& file) {
  RemoveOutcome out;
  const SharedDirHandle dir = CheckedDirectory(*file.Dir);
  if (!dir) {
    out.Reason = MeansChangedSinceTheScan(errno) ? kReasonFolderChanged : std::strerror(errno);
    return out;
  }
  const std::string name = NameOf(file);
  // Opened to take a write lease: a file another process is writing (a
  // journal held open) would lose what it writes after the removal.
  Descriptor held(OpenRecorded(dir, file, O_RDONLY));
  if (held.get() < 0 && MeansChangedSinceTheScan(errno)) {
    out.Reason = kReasonChanged;
    return out;
  }
  WriteLease lease;
  if (held.get() >= 0 && !lease.take(held.get())) {
    out.Reason = kReasonInUse;
    return out;
  }
  // A file that can't be opened for reading is still held by a path
  // handle, for its status-change time after the removal.
  Descriptor pathHandle(held.get() < 0 ? OpenRecorded(dir, file, O_PATH) : -1);
  const int after = held.get() >= 0 ? held.get() : pathHandle.get();
  struct stat st;
  if (!StillThereAt(dir->fd(), name.c_str(), file.Recorded, &st)) {
    out.Reason = kReasonChanged;
    return out;
  }
  out.LinkCount = static_cast<std::uint64_t>(st.st_nlink);
  RunCheckHook(dir->fd(), name.c_str());
  // A save over the name after the check above would be unlinked with
  // it: the file is moved aside first, and only what proves to be the
  // checked file is unlinked.
  std::string aside;
  if (!SetAside(dir->fd(), name, st, file.Recorded, aside, out.Reason)) {
    if (out.Reason == kReasonLeftAside) out.Reason = LeftAsideReason(file, aside);
    return out;
  }
  if (unlinkat(dir->fd(), aside.c_str(), 0) != 0) {
    out.Reason = std::strerror(errno);
    if (RenameNoReplace(dir->fd(), aside.c_str(), dir->fd(), name.c_str()) != 0) {
      out.Reason = LeftAsideReason(file, aside);
    }
    return out;
  }
  out.Removed = true;
  if (out.LinkCount > 1 && after >= 0 && fstat(after, &st) == 0) {
    out.CtimeAfter = PackedCtime(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
  }
  return out;
}

std::string PosixFileOps::realPlace(const std::string& path) { return RealPlace(path); }

std::string PlacementReason(Placement placement) {
  switch (placement) {
    case Placement::InPlace: return {};
    case Placement::Moved: return kReasonFolderChanged;
    case Placement::MountedOver: return kReasonFolderMountedOver;
    case Placement::Unknown: return std::strerror(errno);
  }
  return kReasonFolderChanged;
}

SharedDirHandle FolderParent(const StoredDirectory& dir, std::string& name, std::string& why) {
  if (dir.Parent != nullptr) {
    name = dir.NameInParent();
    SharedDirHandle parent = CheckedDirectory(*dir.Parent);
    if (!parent) why = MeansChangedSinceTheScan(errno) ? kReasonFolderChanged : std::strerror(errno);
    return parent;
  }
  // A search directory: the user named it, so its parent is reached by
  // that name; the folder itself is then checked by its identity.
  const std::string path = dir.PathToOpen();
  name = BaseName(path);
  if (path == "/" || name.empty() || name == "." || name == "..") {
    why = "a search directory named without a folder above it";
    return nullptr;
  }
  const int fd = OpenAnyLength(ParentDirectory(path), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    why = std::strerror(errno);
    return nullptr;
  }
  return std::make_shared<const DirHandle>(fd);
}

bool FileOps::listFolder(const StoredDirectory& dir, std::vector<ListedEntry>& out, std::string& why) {
  out.clear();
  bool same = false;
  const ListResult listed = RealFileSystem().listDirectory(
      dir,
      [&](const FileIdentity& id) {
        same = dir.Self.known() && id.device == dir.Self.device && id.inode == dir.Self.inode;
        return same;
      },
      [&](const DirEntry& e) { out.push_back({std::string(e.name), e.kind, e.identity}); });
  if (listed == ListResult::Listed) return true;
  why = same ? "could not be listed" : kReasonChanged;
  return false;
}

ByteComparison FileOps::compareBytes(const FileRef& file, const FileRef& copy) {
  ByteComparison out;
  const Descriptor a(OpenRecorded(CheckedDirectory(*file.Dir), file, O_RDONLY));
  if (a.get() < 0) {
    out.Reason = MeansChangedSinceTheScan(errno) ? kReasonChanged : std::strerror(errno);
    return out;
  }
  const Descriptor b(OpenRecorded(CheckedDirectory(*copy.Dir), copy, O_RDONLY));
  if (b.get() < 0) {
    out.Reason = kReasonKeeperChanged;
    return out;
  }
  if (file.Recorded.size != copy.Recorded.size) {
    out.What = ByteComparison::Answer::Differ;
    return out;
  }
  constexpr std::size_t kPiece = 256u << 10;
  std::vector<unsigned char> x(kPiece + 1), y(kPiece + 1);
  // Reads exactly `n` bytes at `at`, and with `last` nothing after them.
  auto readExactly = [](int fd, unsigned char* into, std::size_t n, std::uint64_t at, bool last) {
    const std::size_t want = last ? n + 1 : n;
    std::size_t got = 0;
    while (got < want) {
      const ssize_t r = ::pread(fd, into + got, want - got, static_cast<off_t>(at + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    return got == n;
  };
  const std::uint64_t size = file.Recorded.size;
  std::uint64_t at = 0;
  do {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, size - at));
    const bool last = at + n == size;
    if (!readExactly(a.get(), x.data(), n, at, last)) {
      out.Reason = kReasonChanged;
      return out;
    }
    if (!readExactly(b.get(), y.data(), n, at, last)) {
      out.Reason = kReasonKeeperChanged;
      return out;
    }
    if (std::memcmp(x.data(), y.data(), n) != 0) {
      out.What = ByteComparison::Answer::Differ;
      return out;
    }
    at += n;
  } while (at < size);
  out.What = ByteComparison::Answer::Same;
  return out;
}

RemoveOutcome FileOps::removeEmptyFolder(const StoredDirectory& dir) {
  RemoveOutcome out;
  std::string name;
  const SharedDirHandle parent = FolderParent(dir, name, out.Reason);
  if (!parent) return out;
  // The folder is taken from its parent, which must still lie in the
  // search: a parent moved elsewhere meanwhile is left as it is.
  if (dir.Parent != nullptr) {
    out.Reason = PlacementReason(PlaceOf(*dir.Parent));
    if (!out.Reason.empty()) return out;
  }
  struct stat st;
  if (fstatat(parent->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_dev) != dir.Self.device ||
      static_cast<std::uint64_t>(st.st_ino) != dir.Self.inode) {
    out.Reason = kReasonChanged;
    return out;
  }
  RunCheckHook(parent->fd(), name.c_str());
  if (unlinkat(parent->fd(), name.c_str(), AT_REMOVEDIR) != 0) {
    out.Reason = errno == ENOTEMPTY || errno == EEXIST ? "it holds something new" : std::strerror(errno);
    return out;
  }
  out.Removed = true;
  return out;
}

std::string PosixFileOps::hardLinkObstacle(const FileRef& member, const FileRef& keeper) {
  if (member.Recorded.device != keeper.Recorded.device) return kReasonOtherFileSystem;
  const SharedDirHandle memberDir = CheckedDirectory(*member.Dir);
  const SharedDirHandle keeperDir = CheckedDirectory(*keeper.Dir);
  if (!memberDir) return kReasonFolderChanged;
  if (!keeperDir) return kReasonKeeperChanged;
  // One file system seen through two mounts (a bind mount): the kernel
  // links only within one mount.
  if (MountIdOf(memberDir->fd()) != MountIdOf(keeperDir->fd())) return kReasonOtherMount;
  const Descriptor m(OpenRecorded(memberDir, member, O_PATH));
  if (m.get() < 0) return kReasonChanged;
  const Descriptor k(OpenRecorded(keeperDir, keeper, O_PATH));
  if (k.get() < 0) return kReasonKeeperChanged;
  const std::string differs = MetadataDifference(m.get(), k.get());
  return differs.empty() ? std::string() : std::string(kReasonMetadataDiffers);
}

std::string PosixFileOps::reflinkObstacle(const FileRef& member, const FileRef& keeper) {
  if (member.Recorded.device != keeper.Recorded.device) return kReasonOtherFileSystem;
  const SharedDirHandle dir = CheckedDirectory(*member.Dir);
  struct statfs fs;
  if (!dir || fstatfs(dir->fd(), &fs) != 0) return kReasonFolderChanged;
  const auto type = static_cast<unsigned long>(fs.f_type);
  if (type != kBtrfsMagic && type != kXfsMagic && type != kBcachefsMagic) return kReasonNoExtentSharing;
  return {};
}

LinkOutcome PosixFileOps::replaceByHardLink(const FileRef& member, const FileRef& keeper) {
  LinkOutcome out;
  if (member.Recorded.device != keeper.Recorded.device) {
    out.Reason = kReasonOtherFileSystem;
    return out;
  }
  const SharedDirHandle dir = CheckedDirectory(*member.Dir);
  if (!dir) {
    out.Reason = kReasonFolderChanged;
    return out;
  }
  const SharedDirHandle keeperDir = CheckedDirectory(*keeper.Dir);
  // The link is made from this handle on the checked kept file, never from
  // a path: a name changed meanwhile can't make it link another file.
  const Descriptor from(OpenRecorded(keeperDir, keeper, O_PATH));
  if (from.get() < 0) {
    out.Reason = kReasonKeeperChanged;
    return out;
  }
  const std::string name = NameOf(member);
  Descriptor held(OpenRecorded(dir, member, O_RDONLY));
  if (held.get() < 0) {
    if (MeansChangedSinceTheScan(errno)) {
      out.Reason = kReasonChanged;
      return out;
    }
    held.reset(OpenRecorded(dir, member, O_PATH));
    if (held.get() < 0) {
      out.Reason = kReasonChanged;
      return out;
    }
  }
  // The link gives the member's name the kept file's owner, mode, ACL and
  // attributes: only where those are the member's own already.
  if (!MetadataDifference(held.get(), from.get()).empty()) {
    out.Reason = kReasonMetadataDiffers;
    return out;
  }
  WriteLease lease;
  if (!lease.take(held.get())) {
    out.Reason = kReasonInUse;
    return out;
  }

  // A free temporary name beside the member. A failure after this point
  // must take it away again.
  std::string temporary;
  int linked = -1;
  const std::string fromProc = "/proc/self/fd/" + std::to_string(from.get());
  for (int attempt = 0; attempt < 16 && linked != 0; ++attempt) {
    temporary = UnguessableName(".twinsift-link-");
    linked = linkat(from.get(), "", dir->fd(), temporary.c_str(), AT_EMPTY_PATH);
    // Without the capability AT_EMPTY_PATH asks for, the handle is linked
    // through its /proc name, which names the same open file.
    if (linked != 0 && errno == ENOENT) {
      linked = linkat(AT_FDCWD, fromProc.c_str(), dir->fd(), temporary.c_str(), AT_SYMLINK_FOLLOW);
    }
    if (linked != 0 && errno != EEXIST) break;
  }
  if (linked != 0) {
    out.Reason = errno == EXDEV ? kReasonOtherMount : std::strerror(errno);
    return out;
  }
  auto giveUp = [&](std::string reason) {
    if (unlinkat(dir->fd(), temporary.c_str(), 0) != 0) out.LeftOver = member.Dir->Path() + temporary;
    out.Reason = std::move(reason);
    return out;
  };
  struct stat st;
  if (fstatat(dir->fd(), temporary.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_ino) != keeper.Recorded.inode) {
    return giveUp(kReasonKeeperChanged);
  }
  // The member must still be what the search saw, checked as late as can be.
  if (!StillThereAt(dir->fd(), name.c_str(), member.Recorded, &st)) return giveUp(kReasonChanged);
  const bool onlyName = st.st_nlink <= 1;
  RunCheckHook(dir->fd(), name.c_str());

  const LinkSwap swap = PutLinkInPlace(dir->fd(), temporary, member, st, keeper.Recorded.inode);
  if (!swap.LeftName.empty()) out.LeftOver = member.Dir->Path() + swap.LeftName;
  if (!swap.Swapped) {
    out.Reason = swap.Reason;
    return out;
  }
  out.Replaced = true;
  if (onlyName) out.BytesFreed = member.Recorded.size;
  if (fstat(from.get(), &st) == 0) out.KeeperCtimeNs = PackedCtime(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
  return out;
}

LinkOutcome PosixFileOps::shareExtents(const FileRef& member, const FileRef& keeper) {
  LinkOutcome out;
  const Descriptor source(OpenRecorded(CheckedDirectory(*keeper.Dir), keeper, O_RDONLY));
  if (source.get() < 0) {
    out.Reason = kReasonKeeperChanged;
    return out;
  }
  // Read access is enough for the owner (or an administrator) to have
  // extents shared, and leaves the file's times alone.
  const SharedDirHandle dir = CheckedDirectory(*member.Dir);
  const Descriptor target(OpenRecorded(dir, member, O_RDONLY));
  if (target.get() < 0) {
    out.Reason = kReasonChanged;
    return out;
  }
  RunCheckHook(dir->fd(), NameOf(member).c_str());
  const std::uint64_t size = member.Recorded.size;
  std::uint64_t offset = 0;
  // The request: one range of the kept file, one target.
  alignas(file_dedupe_range) unsigned char request[sizeof(file_dedupe_range) + sizeof(file_dedupe_range_info)];
  auto* range = reinterpret_cast<file_dedupe_range*>(request);
  file_dedupe_range_info* info = range->info;
  while (offset < size) {
    std::memset(request, 0, sizeof request);
    range->src_offset = offset;
    range->src_length = std::min(kDedupeStretch, size - offset);
    range->dest_count = 1;
    info->dest_fd = target.get();
    info->dest_offset = offset;
    int error = 0;
    if (ioctl(source.get(), FIDEDUPERANGE, range) != 0) {
      error = errno;
    } else if (info->status == FILE_DEDUPE_RANGE_DIFFERS) {
      out.Reason = kReasonBytesDiffer;
      return out;
    } else if (info->status < 0) {
      error = -info->status;
    } else if (info->bytes_deduped == 0) {
      error = EOPNOTSUPP;
    }
    if (error != 0) {
      if (error == EXDEV) {
        out.Reason = kReasonOtherFileSystem;
      } else if (error == EOPNOTSUPP || error == ENOTTY || error == EINVAL || error == ENOSYS) {
        out.Reason = kReasonNoExtentSharing;
      } else {
        out.Reason = std::strerror(error);
      }
      return out;
    }
    offset += info->bytes_deduped;
    out.BytesShared += info->bytes_deduped;
  }
  // A save over the member's name meanwhile: the extents went to the old
  // version, which goes with the last handle on it, and the new one under
  // the name shares nothing.
  struct stat named, held;
  if (fstatat(dir->fd(), NameOf(member).c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      fstat(target.get(), &held) != 0 || named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
    out.BytesShared = 0;
    out.Reason = kReasonChanged;
    return out;
  }
  out.Replaced = true;
  return out;
}

}  // namespace twinsift
