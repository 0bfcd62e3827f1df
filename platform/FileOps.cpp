#include "FileOps.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <random>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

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
// file recorded as `recorded`.
bool StillThereAt(int dir, const char* name, const FileIdentity& recorded) {
  struct stat st;
  if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return StillTheRecordedFile(StatusOf(st), recorded);
}

// An open descriptor, closed when it goes.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Opens a recorded regular file for reading, without following a link,
// and checks that what opened is the file recorded.
int OpenRecorded(const std::string& fullName, const FileIdentity& recorded) {
  const int fd = OpenAnyLength(fullName, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !StillTheRecordedFile(StatusOf(st), recorded)) {
    ::close(fd);
    errno = ESTALE;
    return -1;
  }
  return fd;
}

// Extents are shared a stretch at a time: btrfs takes at most 16 MiB in
// one request.
constexpr std::uint64_t kDedupeStretch = 16u << 20;

}  // namespace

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
  return StatusOf(st);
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

LinkOutcome PosixFileOps::replaceByHardLink(const std::string& member, const FileIdentity& memberSeen,
                                            const std::string& keeper, const FileIdentity& keeperSeen) {
  LinkOutcome out;
  const std::optional<FileStatus> seen = examine(member);
  if (!StillTheRecordedFile(seen, memberSeen)) {
    out.Reason = kReasonChanged;
    return out;
  }
  if (!StillTheRecordedFile(examine(keeper), keeperSeen)) {
    out.Reason = kReasonKeeperChanged;
    return out;
  }
  if (memberSeen.device != keeperSeen.device) {
    out.Reason = kReasonOtherFileSystem;
    return out;
  }
  // Every step below works on the member's directory as opened here, so a
  // directory renamed meanwhile cannot send the rename elsewhere.
  const Descriptor dir(OpenAnyLength(ParentDirectory(member), O_PATH | O_DIRECTORY | O_CLOEXEC));
  const ParentHandle from(keeper);
  if (dir.get() < 0 || !from.Valid()) {
    out.Reason = std::strerror(errno);
    return out;
  }
  const std::string name = BaseName(member);

  // A free temporary name beside the member. A failure after this point
  // must take it away again.
  static thread_local std::mt19937_64 random{std::random_device{}()};
  std::string temporary;
  int linked = -1;
  for (int attempt = 0; attempt < 16 && linked != 0; ++attempt) {
    char buf[40];
    std::snprintf(buf, sizeof buf, ".twinsift-link-%016llx", static_cast<unsigned long long>(random()));
    temporary = buf;
    linked = linkat(from.Dir(), from.Name(), dir.get(), temporary.c_str(), 0);
    if (linked != 0 && errno != EEXIST) break;
  }
  if (linked != 0) {
    out.Reason = errno == EXDEV ? kReasonOtherFileSystem : std::strerror(errno);
    return out;
  }
  auto giveUp = [&](std::string reason) {
    unlinkat(dir.get(), temporary.c_str(), 0);
    out.Reason = std::move(reason);
    return out;
  };
  // The new name must hold the kept file (the keeper's name may have been
  // replaced between its check and the link), and the member must still be
  // what the search saw, checked as late as can be.
  if (!StillThereAt(dir.get(), temporary.c_str(), keeperSeen)) return giveUp(kReasonKeeperChanged);
  if (!StillThereAt(dir.get(), name.c_str(), memberSeen)) return giveUp(kReasonChanged);

  // Exchanging the two names lets the old member be checked once more after
  // the swap and put back untouched if it changed in the last moment.
  if (renameat2(dir.get(), temporary.c_str(), dir.get(), name.c_str(), RENAME_EXCHANGE) == 0) {
    if (!StillThereAt(dir.get(), temporary.c_str(), memberSeen)) {
      if (renameat2(dir.get(), temporary.c_str(), dir.get(), name.c_str(), RENAME_EXCHANGE) != 0) {
        // Cannot happen short of the directory going away; the member's
        // bytes lie under the temporary name then, which is said.
        out.Reason = std::string("changed during the replacement; it now lies at ") + ParentDirectory(member) +
                     "/" + temporary;
        return out;
      }
      return giveUp(kReasonChanged);
    }
    unlinkat(dir.get(), temporary.c_str(), 0);
  } else if (errno == EINVAL || errno == ENOSYS) {
    // A file system that cannot exchange names: the plain rename over the
    // member, right after its last check.
    if (renameat(dir.get(), temporary.c_str(), dir.get(), name.c_str()) != 0) return giveUp(std::strerror(errno));
  } else {
    return giveUp(std::strerror(errno));
  }
  out.Replaced = true;
  if (seen->linkCount <= 1) out.BytesFreed = memberSeen.size;
  return out;
}

LinkOutcome PosixFileOps::shareExtents(const std::string& member, const FileIdentity& memberSeen,
                                       const std::string& keeper, const FileIdentity& keeperSeen) {
  LinkOutcome out;
  const Descriptor source(OpenRecorded(keeper, keeperSeen));
  if (source.get() < 0) {
    out.Reason = kReasonKeeperChanged;
    return out;
  }
  // Read access is enough for the owner (or an administrator) to have
  // extents shared, and leaves the file's times alone.
  const Descriptor target(OpenRecorded(member, memberSeen));
  if (target.get() < 0) {
    out.Reason = kReasonChanged;
    return out;
  }
  const std::uint64_t size = memberSeen.size;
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
  out.Replaced = true;
  return out;
}

}  // namespace twinsift
