#include "FileSystem.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <liburing.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <typeinfo>
#include <unistd.h>

#include "PathOps.h"

namespace twinsift {
namespace {

void CivilFromDays(std::int64_t z, int& year, int& month, int& day) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(y + (month <= 2));
}

// 1899-12-30 counted from 1970-01-01.
constexpr std::int64_t kDateEpochOffset = -25569;

}  // namespace

ListResult PosixFileSystem::listDirectory(const StoredDirectory& dir,
                                          const std::function<bool(const FileIdentity&)>& admit,
                                          const std::function<void(const DirEntry&)>& onEntry) {
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK;
  int fd;
  const bool root = dir.Parent == nullptr;
  if (root) {
    // The one time the search directory's path, as given, is resolved.
    fd = OpenAnyLength(dir.PathToOpen(), flags);
  } else {
    fd = OpenInDirectory(dir, "", flags);
  }
  if (fd < 0) return ListResult::Failed;
  struct stat self;
  if (fstat(fd, &self) != 0 || !S_ISDIR(self.st_mode)) {
    close(fd);
    return ListResult::Failed;
  }
  const DirIdentity selfId{static_cast<std::uint64_t>(self.st_dev), static_cast<std::uint64_t>(self.st_ino)};
  // A directory that is no longer the one its parent's listing showed
  // (renamed away, another put in its place) is not listed under its name.
  if (!root && dir.Self.known() && !(selfId == dir.Self)) {
    close(fd);
    return ListResult::Failed;
  }
  if (!admit(IdentityOf(self))) {
    close(fd);
    return ListResult::AlreadyListed;
  }
  if (root && dir.Tree && dir.Tree->rootFd() < 0) {
    const int held = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (held < 0) {
      close(fd);
      return ListResult::Failed;
    }
    dir.Tree->adoptRoot(held);
  }
  DIR* d = fdopendir(fd);
  if (!d) {
    close(fd);
    return ListResult::Failed;
  }
  const int dfd = dirfd(d);
  DirEntry entry;
  for (;;) {
    errno = 0;
    const struct dirent* de = readdir(d);
    if (!de) break;
    const char* name = de->d_name;
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
    entry.name = name;
    // Links, FIFOs, sockets and devices are handed on as Other, unexamined
    // when the listing already says what they are.
    if (de->d_type != DT_UNKNOWN && de->d_type != DT_DIR && de->d_type != DT_REG) {
      entry.kind = EntryKind::Other;
      entry.identity = {};
      entry.linkCount = 1;
      onEntry(entry);
      continue;
    }
    struct stat st;
    if (fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone since the listing was read
      st = {};
    }
    entry.kind = S_ISDIR(st.st_mode) ? EntryKind::Directory : S_ISREG(st.st_mode) ? EntryKind::RegularFile
                                                                                  : EntryKind::Other;
    entry.identity = IdentityOf(st);
    entry.linkCount = st.st_nlink;
    onEntry(entry);
  }
  // A listing cut short by an error is no listing: what is missing from it
  // would pass for not being there.
  const int readError = errno;
  closedir(d);
  return readError == 0 ? ListResult::Listed : ListResult::Failed;
}

int PosixFileSystem::openForReading(const StoredDirectory& dir, std::string_view name,
                                    const FileIdentity& recorded) {
  const int fd = OpenInDirectory(dir, name, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return -1;
  // What opened must be the file the scan recorded: a file put in its
  // place, or the file rewritten since, is not compared in its stead.
  // A record made without a scan (no device, no inode) names only a
  // regular file.
  struct stat st;
  const bool unknown = recorded.device == 0 && recorded.inode == 0;
  if (fstat(fd, &st) != 0 || (unknown ? !S_ISREG(st.st_mode) : !SameRecordedFile(st, recorded))) {
    close(fd);
    errno = ESTALE;
    return -1;
  }
  // Opened without blocking only so that a FIFO put in the file's place
  // can't hold the open; a regular file's reads must wait for the disk
  // (a batched read would otherwise come back unanswered).
  // (F_SETFL changes only the status flags, none other of which is set.)
  if (fcntl(fd, F_SETFL, 0) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string PosixFileSystem::realPlace(const std::string& path) { return RealPlace(path); }

long PosixFileSystem::readBlock(int handle, void* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = read(handle, buffer, size);
    if (n >= 0) return static_cast<long>(n);
    if (errno != EINTR) return -1;
  }
}

long PosixFileSystem::readAt(int handle, void* buffer, std::size_t size, std::uint64_t offset) {
  for (;;) {
    const ssize_t n = pread(handle, buffer, size, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<long>(n);
    if (errno != EINTR) return -1;
  }
}

void PosixFileSystem::closeFile(int handle) { close(handle); }

FileIdentity IdentityOf(const struct stat& st) {
  FileIdentity id;
  id.device = static_cast<std::uint64_t>(st.st_dev);
  id.inode = static_cast<std::uint64_t>(st.st_ino);
  id.size = static_cast<std::uint64_t>(st.st_size);
  id.mtime = {static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
  id.ctimeNs = PackedCtime(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
  return id;
}

std::uint64_t PackedCtime(std::int64_t sec, long nsec) {
  return static_cast<std::uint64_t>(sec) * 1000000000u + static_cast<std::uint64_t>(nsec);
}

bool SameRecordedFile(const struct stat& st, const FileIdentity& recorded) {
  return S_ISREG(st.st_mode) && IdentityOf(st) == recorded;
}

void FileSystem::readBatch(BatchRead* reads, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    reads[i].result = readAt(reads[i].handle, reads[i].buffer, reads[i].size, reads[i].offset);
  }
}

namespace {

// One submission ring per thread, made when the thread first reads a batch.
// A kernel without io_uring (or one that forbids it) leaves the ring
// unusable, and batches are then read one call at a time.
class BatchRing {
 public:
  static constexpr unsigned kDepth = 64;
  // A read the ring did not answer, or one the kernel asks to be tried
  // again: the plain call answers it.
  static constexpr long kUnanswered = -2;

  BatchRing() { usable_ = io_uring_queue_init(kDepth, &ring_, 0) == 0; }
  ~BatchRing() {
    if (usable_) io_uring_queue_exit(&ring_);
  }
  BatchRing(const BatchRing&) = delete;
  BatchRing& operator=(const BatchRing&) = delete;

  // Answers what it can of the reads, each of which starts as kUnanswered.
  void read(FileSystem::BatchRead* reads, std::size_t count) {
    for (std::size_t done = 0; usable_ && done < count;) {
      const std::size_t part = std::min<std::size_t>(count - done, kDepth);
      for (std::size_t i = 0; i < part; ++i) {
        FileSystem::BatchRead& r = reads[done + i];
        io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
        io_uring_prep_read(sqe, r.handle, r.buffer, static_cast<unsigned>(r.size), r.offset);
        io_uring_sqe_set_data64(sqe, done + i);
      }
      int submitted;
      do {
        submitted = io_uring_submit(&ring_);
      } while (submitted == -EINTR);
      // Every read handed to the kernel is waited for before the buffers
      // go back to the caller, whatever else fails.
      for (int seen = 0; seen < submitted;) {
        io_uring_cqe* cqe = nullptr;
        const int w = io_uring_wait_cqe(&ring_, &cqe);
        if (w == -EINTR) continue;
        if (w < 0) std::abort();  // the kernel would go on writing into the buffers
        FileSystem::BatchRead& r = reads[io_uring_cqe_get_data64(cqe)];
        r.result = cqe->res >= 0 ? cqe->res : (cqe->res == -EAGAIN || cqe->res == -EINTR) ? kUnanswered : -1;
        io_uring_cqe_seen(&ring_, cqe);
        ++seen;
      }
      if (submitted != static_cast<int>(part)) {
        // Reads left in the ring are never submitted now; the plain call
        // answers them.
        io_uring_queue_exit(&ring_);
        usable_ = false;
      }
      done += part;
    }
  }

 private:
  io_uring ring_{};
  bool usable_ = false;
};

}  // namespace

void PosixFileSystem::readBatch(BatchRead* reads, std::size_t count) {
  if (typeid(*this) != typeid(PosixFileSystem) || count < 2) {
    FileSystem::readBatch(reads, count);
    return;
  }
  thread_local BatchRing ring;
  for (std::size_t i = 0; i < count; ++i) reads[i].result = BatchRing::kUnanswered;
  ring.read(reads, count);
  for (std::size_t i = 0; i < count; ++i) {
    BatchRead& r = reads[i];
    if (r.result == BatchRing::kUnanswered) r.result = readAt(r.handle, r.buffer, r.size, r.offset);
  }
}

void PosixFileSystem::adviseSequential(int handle) {
  posix_fadvise(handle, 0, 0, POSIX_FADV_SEQUENTIAL);
}

bool PosixFileSystem::physicalOffset(int handle, std::uint64_t& offset) {
  // Room for the request and one extent: the first is all that is asked.
  alignas(struct fiemap) unsigned char space[sizeof(struct fiemap) + sizeof(struct fiemap_extent)] = {};
  auto* map = reinterpret_cast<struct fiemap*>(space);
  map->fm_start = 0;
  map->fm_length = FIEMAP_MAX_OFFSET;
  map->fm_extent_count = 1;
  if (ioctl(handle, FS_IOC_FIEMAP, map) != 0 || map->fm_mapped_extents == 0) return false;
  const struct fiemap_extent& extent = map->fm_extents[0];
  // Data not yet written out has no place on the disk.
  if (extent.fe_flags & (FIEMAP_EXTENT_UNKNOWN | FIEMAP_EXTENT_DELALLOC)) return false;
  offset = extent.fe_physical;
  return true;
}

SeekCost PosixFileSystem::seekCost(std::uint64_t device) {
  std::lock_guard<std::mutex> lock(seekMutex_);
  const auto known = seekCosts_.find(device);
  if (known != seekCosts_.end()) return known->second;
  // The mount table is needed only for devices without a block device
  // number of their own, and read once.
  if (major(device) == 0 && !mountTableRead_) {
    mountTable_ = ReadMountTable();
    mountTableRead_ = true;
  }
  const SeekCost cost = SeekCostOf(device, mountTable_);
  seekCosts_.emplace(device, cost);
  return cost;
}

bool PosixFileSystem::concurrentReads() const { return typeid(*this) == typeid(PosixFileSystem); }

FileSystem& RealFileSystem() {
  static PosixFileSystem fs;
  return fs;
}

double DateFromUnixTime(std::int64_t secondsSinceEpoch, std::int64_t utcOffsetSeconds) {
  const std::int64_t local = secondsSinceEpoch + utcOffsetSeconds;
  std::int64_t days = local / 86400;
  std::int64_t secs = local % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  secs &= ~std::int64_t{1};
  return static_cast<double>(days - kDateEpochOffset) + static_cast<double>(secs) / 86400.0;
}

std::int64_t UtcOffsetAt(std::int64_t secondsSinceEpoch) {
  const time_t t = static_cast<time_t>(secondsSinceEpoch);
  struct tm tm {};
  if (!localtime_r(&t, &tm)) return 0;
  return tm.tm_gmtoff;
}

namespace {
class SystemClockImpl : public Clock {
 public:
  std::int64_t now() const override { return static_cast<std::int64_t>(std::time(nullptr)); }
};
}  // namespace

const Clock& SystemClock() {
  static const SystemClockImpl clock;
  return clock;
}

CivilTime CivilFromDate(double date) {
  const double whole = std::floor(date);
  std::int64_t days = static_cast<std::int64_t>(whole);
  std::int64_t secs = std::llround((date - whole) * 86400.0);
  if (secs >= 86400) {
    secs -= 86400;
    ++days;
  }
  CivilTime c{};
  CivilFromDays(days + kDateEpochOffset, c.year, c.month, c.day);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  return c;
}

}  // namespace twinsift
