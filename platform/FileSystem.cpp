#include "FileSystem.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fiemap.h>
#include <optional>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <liburing.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/sysmacros.h>
#include <typeinfo>
#include <unistd.h>

#include "PathOps.h"

namespace twinsift {
namespace {

// A directory entry as getdents64 hands it on (the C library declares no
// such type).
struct linux_dirent64 {
  std::uint64_t d_ino;
  std::int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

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

namespace {

// One submission ring per thread, made when the thread first asks for a
// batch. A kernel without io_uring (or one that forbids it) leaves the ring
// unusable, and batches are then answered one call at a time.
class BatchRing {
 public:
  static constexpr unsigned kDepth = 64;
  // A request the ring did not answer, or one the kernel asks to be tried
  // again: the plain call answers it.
  static constexpr long kUnanswered = LONG_MIN;

  BatchRing() {
    // Where the kernel submits a whole batch even past a request it
    // refuses (answering that one with its error), one call submits the
    // batch and waits for all of it.
    submitAll_ = io_uring_queue_init(kDepth, &ring_, IORING_SETUP_SUBMIT_ALL) == 0;
    usable_ = submitAll_ || io_uring_queue_init(kDepth, &ring_, 0) == 0;
  }
  ~BatchRing() {
    if (usable_) io_uring_queue_exit(&ring_);
  }
  BatchRing(const BatchRing&) = delete;
  BatchRing& operator=(const BatchRing&) = delete;

  bool usable() const { return usable_; }

  // Lets the kernel keep as many of this ring's requests in flight as the
  // ring holds, each on a worker thread of its own while it waits (by
  // default a few per processor), for a file system whose every request
  // waits on a server.
  void allowManyWorkers() {
    if (!usable_ || manyWorkers_) return;
    manyWorkers_ = true;
    unsigned workers[2] = {kDepth, kDepth};
    io_uring_register_iowq_max_workers(&ring_, workers);
  }

  // Makes `count` requests, each prepared by prep(sqe, i), and waits for
  // all of them: results[i] is request i's answer (as the kernel gives it,
  // a negated errno on failure), or kUnanswered where the ring did not
  // answer it or asks for it to be tried again (EAGAIN, EINTR).
  template <class Prep>
  void run(std::size_t count, long* results, Prep prep) {
    for (std::size_t i = 0; i < count; ++i) results[i] = kUnanswered;
    for (std::size_t done = 0; usable_ && done < count;) {
      const std::size_t part = std::min<std::size_t>(count - done, kDepth);
      for (std::size_t i = 0; i < part; ++i) {
        io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
        prep(sqe, done + i);
        io_uring_sqe_set_data64(sqe, done + i);
      }
      int submitted;
      do {
        submitted = submitAll_ ? io_uring_submit_and_wait(&ring_, static_cast<unsigned>(part)) : io_uring_submit(&ring_);
      } while (submitted == -EINTR);
      // Every request handed to the kernel is waited for before its
      // buffers go back to the caller, whatever else fails.
      for (int seen = 0; seen < submitted;) {
        io_uring_cqe* cqe = nullptr;
        const int w = io_uring_wait_cqe(&ring_, &cqe);
        if (w == -EINTR) continue;
        if (w < 0) std::abort();  // the kernel would go on writing into the buffers
        const long res = cqe->res;
        results[io_uring_cqe_get_data64(cqe)] = (res == -EAGAIN || res == -EINTR) ? kUnanswered : res;
        io_uring_cqe_seen(&ring_, cqe);
        ++seen;
      }
      if (submitted != static_cast<int>(part)) {
        // Requests left in the ring are never submitted now; the plain
        // calls answer them.
        io_uring_queue_exit(&ring_);
        usable_ = false;
      }
      done += part;
    }
  }

 private:
  io_uring ring_{};
  bool usable_ = false;
  bool submitAll_ = false;
  bool manyWorkers_ = false;
};

// The calling thread's ring: one for the life of the thread, so a pool of
// threads that lives as long as the search makes a ring each.
BatchRing& ThreadRing() {
  thread_local BatchRing ring;
  return ring;
}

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
    const int why = S_ISDIR(self.st_mode) ? errno : ENOTDIR;
    close(fd);
    errno = why;
    return ListResult::Failed;
  }
  const DirIdentity selfId{static_cast<std::uint64_t>(self.st_dev), static_cast<std::uint64_t>(self.st_ino)};
  const bool remote = typeid(*this) == typeid(PosixFileSystem) && seekCost(selfId.device) == SeekCost::Remote;
  if (remote) ThreadRing().allowManyWorkers();
  // A directory that is no longer the one its parent's listing showed
  // (renamed away, another put in its place) is not listed under its name.
  if (!root && dir.Self.known() && !(selfId == dir.Self)) {
    close(fd);
    errno = 0;  // no error of the system's: the folder changed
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
  // The entries are read with getdents64 on the handle already checked,
  // not through a DIR stream, which would ask the kernel again what the
  // handle is (a stat and a flags query per directory). The entries of a
  // read are stat'ed together, in one call through the thread's ring where
  // there is one.
  // The folder's own mount, to tell entries mounted over a name (a bind
  // mount of the same file system shows the same device).
  constexpr unsigned kEntryMask = STATX_BASIC_STATS | STATX_MNT_ID;
  std::optional<std::uint64_t> dirMount;
  if (dir.MountId != 0) {
    dirMount = dir.MountId;
  } else {
    struct statx own;
    if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_MNT_ID, &own) == 0 &&
        (own.stx_mask & STATX_MNT_ID)) {
      dirMount = own.stx_mnt_id;
    }
  }
  alignas(8) static thread_local char buffer[32 << 10];
  constexpr std::size_t kMany = BatchRing::kDepth;
  const char* names[kMany];
  struct statx found[kMany];
  long results[kMany];
  DirEntry entry;
  // Entries wait in `names` until a batch is stat'ed, so they are handed on
  // in the system's order; `stated[i]` tells whether entry i is stat'ed
  // (links, FIFOs, sockets and devices are handed on as Other, unexamined,
  // when the listing already says what they are).
  bool stated[kMany];
  std::size_t asked[kMany];
  auto handOn = [&](std::size_t count) {
    std::size_t statCount = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (stated[i]) asked[statCount++] = i;
    }
    if (statCount > 1) {
      ThreadRing().run(statCount, results, [&](io_uring_sqe* sqe, std::size_t k) {
        io_uring_prep_statx(sqe, fd, names[asked[k]], AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, kEntryMask,
                            &found[asked[k]]);
      });
    } else if (statCount == 1) {
      results[0] = BatchRing::kUnanswered;
    }
    // results[k] answers entry asked[k].
    long answer[kMany];
    for (std::size_t k = 0; k < statCount; ++k) {
      const std::size_t i = asked[k];
      answer[i] = results[k];
      if (answer[i] == BatchRing::kUnanswered) {
        answer[i] = ::statx(fd, names[i], AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, kEntryMask, &found[i]) == 0
                        ? 0
                        : -errno;
      }
    }
    for (std::size_t i = 0; i < count; ++i) {
      entry.name = names[i];
      entry.kind = EntryKind::Other;
      entry.identity = {};
      entry.linkCount = stated[i] ? 0 : 1;
      entry.mountPoint = false;
      entry.mountId = 0;
      if (stated[i]) {
        const struct statx& sx = found[i];
        if (answer[i] == -ENOENT) continue;  // gone since the listing was read
        if (answer[i] == 0 && (sx.stx_mask & STATX_BASIC_STATS) == STATX_BASIC_STATS) {
          entry.kind = S_ISDIR(sx.stx_mode)   ? EntryKind::Directory
                       : S_ISREG(sx.stx_mode) ? EntryKind::RegularFile
                                              : EntryKind::Other;
          entry.identity = IdentityOfStatx(sx);
          entry.linkCount = sx.stx_nlink;
          entry.mountId = (sx.stx_mask & STATX_MNT_ID) ? sx.stx_mnt_id : 0;
          entry.mountPoint = dirMount && entry.mountId != 0 && entry.mountId != *dirMount;
        }
      }
      onEntry(entry);
    }
  };
  int readError = 0;
  for (;;) {
    const long got = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) readError = errno;
    if (got <= 0) break;
    std::size_t pending = 0;
    for (long at = 0; at < got;) {
      const auto* de = reinterpret_cast<const struct linux_dirent64*>(buffer + at);
      at += de->d_reclen;
      const char* name = de->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      stated[pending] = de->d_type == DT_UNKNOWN || de->d_type == DT_DIR || de->d_type == DT_REG;
      names[pending++] = name;
      if (pending == kMany) {
        handOn(pending);
        pending = 0;
      }
    }
    if (pending > 0) handOn(pending);
  }
  close(fd);
  // A listing cut short by an error is no listing: what is missing from it
  // would pass for not being there.
  errno = readError;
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
  // The handle stays non-blocking: a regular file's reads wait for the
  // disk all the same (the kernel's io_uring retries a non-blocking regular
  // file's reads in its own workers), and clearing the flag would cost a
  // call per file. Should some file system answer a plain read EAGAIN, the
  // flag is cleared then (readAt).
  return fd;
}

std::string PosixFileSystem::realPlace(const std::string& path) { return RealPlace(path); }

namespace {

// True when a read that answered EAGAIN may be tried again: the handle was
// non-blocking (openForReading leaves it so) and now waits like any other.
// Only a handle that passed openForReading's check reaches a read, so this
// never makes a FIFO's read wait.
bool MadeBlocking(int handle) {
  const int flags = fcntl(handle, F_GETFL);
  return flags >= 0 && (flags & O_NONBLOCK) && fcntl(handle, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

}  // namespace

long PosixFileSystem::readBlock(int handle, void* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = read(handle, buffer, size);
    if (n >= 0) return static_cast<long>(n);
    if (errno != EINTR && !(errno == EAGAIN && MadeBlocking(handle))) return -1;
  }
}

long PosixFileSystem::readAt(int handle, void* buffer, std::size_t size, std::uint64_t offset) {
  for (;;) {
    const ssize_t n = pread(handle, buffer, size, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<long>(n);
    if (errno != EINTR && !(errno == EAGAIN && MadeBlocking(handle))) return -1;
  }
}

void PosixFileSystem::closeFile(int handle) { close(handle); }

FileIdentity IdentityOfStatx(const struct statx& sx) {
  FileIdentity id;
  // As stat encodes st_dev.
  id.device = static_cast<std::uint64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor));
  id.inode = sx.stx_ino;
  id.size = sx.stx_size;
  id.mtime = {static_cast<std::int64_t>(sx.stx_mtime.tv_sec), sx.stx_mtime.tv_nsec};
  id.ctimeNs = PackedCtime(sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec);
  return id;
}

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

void PosixFileSystem::readBatch(BatchRead* reads, std::size_t count) {
  if (typeid(*this) != typeid(PosixFileSystem) || count < 2) {
    FileSystem::readBatch(reads, count);
    return;
  }
  long results[BatchRing::kDepth];
  for (std::size_t from = 0; from < count; from += BatchRing::kDepth) {
    const std::size_t part = std::min<std::size_t>(count - from, BatchRing::kDepth);
    BatchRead* batch = reads + from;
    ThreadRing().run(part, results, [&](io_uring_sqe* sqe, std::size_t i) {
      io_uring_prep_read(sqe, batch[i].handle, batch[i].buffer, static_cast<unsigned>(batch[i].size), batch[i].offset);
    });
    for (std::size_t i = 0; i < part; ++i) {
      BatchRead& r = batch[i];
      r.result = results[i] == BatchRing::kUnanswered ? readAt(r.handle, r.buffer, r.size, r.offset)
                 : results[i] >= 0                     ? results[i]
                                                       : -1;
    }
  }
}

void FileSystem::openBatch(BatchOpen* opens, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    BatchOpen& o = opens[i];
    o.handle = openForReading(*o.dir, o.name, o.recorded);
    o.error = o.handle < 0 ? errno : 0;
  }
}

void FileSystem::closeBatch(const int* handles, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) closeFile(handles[i]);
}

void PosixFileSystem::openBatch(BatchOpen* opens, std::size_t count) {
  if (typeid(*this) != typeid(PosixFileSystem) || count < 2 || !ThreadRing().usable()) {
    FileSystem::openBatch(opens, count);
    return;
  }
  constexpr std::size_t kMany = BatchRing::kDepth;
  thread_local std::string paths[kMany];
  int roots[kMany];
  std::size_t slots[kMany];
  long results[kMany];
  struct statx found[kMany];
  const bool remote = seekCost(opens[0].recorded.device) == SeekCost::Remote;
  if (remote) ThreadRing().allowManyWorkers();
  // As OpenInDirectory opens a file of a tree, without blocking (a FIFO put
  // in the file's place can't hold the open).
  open_how how{};
  how.flags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (std::size_t from = 0; from < count; from += kMany) {
    const std::size_t part = std::min(count - from, kMany);
    BatchOpen* batch = opens + from;
    std::size_t ringed = 0;
    for (std::size_t i = 0; i < part; ++i) {
      batch[i].handle = -1;
      batch[i].error = 0;
      if (RootRelative(*batch[i].dir, batch[i].name, roots[ringed], paths[ringed])) slots[ringed++] = i;
    }
    ThreadRing().run(ringed, results, [&](io_uring_sqe* sqe, std::size_t k) {
      io_uring_prep_openat2(sqe, roots[k], paths[k].c_str(), &how);
    });
    // What the ring opened is checked against its record, as
    // openForReading checks it; what it did not open (a kernel that can't
    // open there, a path it wants walked otherwise) is opened the plain way.
    std::size_t opened = 0;
    for (std::size_t k = 0; k < ringed; ++k) {
      BatchOpen& o = batch[slots[k]];
      if (results[k] >= 0) {
        o.handle = static_cast<int>(results[k]);
        slots[opened++] = slots[k];
      } else if (results[k] == BatchRing::kUnanswered || results[k] == -EINVAL || results[k] == -ENOSYS ||
                 results[k] == -EPERM || results[k] == -E2BIG) {
        o.error = -1;  // opened below
      } else {
        o.error = static_cast<int>(-results[k]);
      }
    }
    // Each handle is checked against its record: by a plain call on this
    // thread, as the ring hands every statx to a worker thread of the
    // kernel's, and waking one and waiting for it costs more than the call;
    // but through the ring where every request waits on a server, so the
    // checks wait together.
    if (remote) {
      ThreadRing().run(opened, results, [&](io_uring_sqe* sqe, std::size_t k) {
        io_uring_prep_statx(sqe, batch[slots[k]].handle, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT,
                            STATX_BASIC_STATS, &found[k]);
      });
    }
    for (std::size_t k = 0; k < opened; ++k) {
      BatchOpen& o = batch[slots[k]];
      const bool unknown = o.recorded.device == 0 && o.recorded.inode == 0;
      bool same;
      if (remote && results[k] != BatchRing::kUnanswered) {
        const struct statx& sx = found[k];
        same = results[k] == 0 && (sx.stx_mask & STATX_BASIC_STATS) == STATX_BASIC_STATS && S_ISREG(sx.stx_mode) &&
               (unknown || IdentityOfStatx(sx) == o.recorded);
      } else {
        struct stat st;
        same = ::fstat(o.handle, &st) == 0 && (unknown ? S_ISREG(st.st_mode) : SameRecordedFile(st, o.recorded));
      }
      if (!same) {
        close(o.handle);
        o.handle = -1;
        o.error = ESTALE;
      }
    }
    for (std::size_t i = 0; i < part; ++i) {
      BatchOpen& o = batch[i];
      if (o.handle >= 0 || o.error > 0) continue;
      o.handle = openForReading(*o.dir, o.name, o.recorded);
      o.error = o.handle < 0 ? errno : 0;
    }
  }
}

void PosixFileSystem::closeBatch(const int* handles, std::size_t count) {
  if (typeid(*this) != typeid(PosixFileSystem) || count < 2 || !ThreadRing().usable()) {
    FileSystem::closeBatch(handles, count);
    return;
  }
  long results[BatchRing::kDepth];
  for (std::size_t from = 0; from < count; from += BatchRing::kDepth) {
    const std::size_t part = std::min<std::size_t>(count - from, BatchRing::kDepth);
    ThreadRing().run(part, results, [&](io_uring_sqe* sqe, std::size_t i) { io_uring_prep_close(sqe, handles[from + i]); });
    // A close the ring did not make is made here; one that failed is not
    // made again (the handle may be another's by now).
    for (std::size_t i = 0; i < part; ++i) {
      if (results[i] == BatchRing::kUnanswered) close(handles[from + i]);
    }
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

bool PosixFileSystem::inMemory(int handle, std::uint64_t offset) {
  unsigned char byte;
  struct iovec one = {&byte, 1};
  return preadv2(handle, &one, 1, static_cast<off_t>(offset), RWF_NOWAIT) == 1;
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
