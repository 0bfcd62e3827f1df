// Thin file services the search and disposal layers reach the disk through.
// Paths and names are byte strings; nothing here decodes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/types.h>

struct stat;
struct statx;
#include <unordered_map>
#include <vector>

#include "BlockDevices.h"
#include "Mounts.h"
#include "TreeAccess.h"

namespace twinsift {

// A time stamp of the file system: seconds since the epoch and the
// nanoseconds within that second. Any time a file system can hold keeps its
// order (a 64-bit count of nanoseconds would turn over in 2262).
struct FileTime {
  std::int64_t sec = 0;
  std::uint32_t nsec = 0;
  auto operator<=>(const FileTime&) const = default;
};

// The status-change time packed into 64 bits: seconds times 10^9 plus the
// nanoseconds, wrapping. Compared only for equality; the kernel sets it to
// the time of each change, which no user can choose.
std::uint64_t PackedCtime(std::int64_t sec, long nsec);

// What identifies one file on disk, and what must still hold for a removal,
// a link or a read to be sure it acts on the file the search saw: the
// same device and inode, size, modification time and status-change time.
// An edit that puts the modification time back still changes the ctime.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  FileTime mtime;              // modification time
  std::uint64_t ctimeNs = 0;  // status-change time, as PackedCtime
  bool operator==(const FileIdentity&) const = default;
};

// The identity a stat call gives.
FileIdentity IdentityOf(const struct ::stat& st);
// The same of a statx call's answer (with at least STATX_BASIC_STATS).
FileIdentity IdentityOfStatx(const struct ::statx& sx);

// One recorded file as the disposal and the content check reach it: its
// directory (through which every step goes), its name there, and what the
// scan saw of it. The directory must outlive the reference.
struct FileRef {
  const StoredDirectory* Dir = nullptr;
  std::string_view Name;
  FileIdentity Recorded;
  std::string FullName() const {
    std::string full;
    if (Dir) Dir->AppendPath(full);
    full.append(Name);
    return full;
  }
};

// True when `st` shows the file recorded as `recorded`: a regular file with
// the same device, inode, size, modification and status-change time.
bool SameRecordedFile(const struct ::stat& st, const FileIdentity& recorded);

enum class EntryKind { Directory, RegularFile, Other };

struct DirEntry {
  std::string_view name;  // valid only during the callback
  EntryKind kind = EntryKind::Other;
  FileIdentity identity;
  std::uint64_t linkCount = 1;
  // Something is mounted over the name: the entry lies on another mount
  // than its folder (told by mount ID, so a bind mount of the same file
  // system counts too).
  bool mountPoint = false;
  std::uint64_t mountId = 0;  // the mount it lies on; 0 when unknown
};

enum class ListResult {
  Listed,        // every entry was handed on
  AlreadyListed, // the directory's identity was refused by the caller
  Failed,        // could not be opened or read; nothing (more) to list
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Lists one directory of a search. A search directory (one without a
  // Parent) is opened by its path as given, a symbolic link followed, and
  // its handle becomes its tree's root; every other directory is reached
  // from there without following any link and must still be the
  // directory its parent's listing showed (else Failed). Before any entry
  // is handed on, `admit` is asked with the directory's own identity;
  // false ends with AlreadyListed. "." and ".." are never handed on.
  // Entries come in the system's order. After Failed, errno says why
  // (ENOTDIR for a name that is no directory; 0 when no system call
  // failed, as for a directory that changed).
  virtual ListResult listDirectory(const StoredDirectory& dir,
                                   const std::function<bool(const FileIdentity&)>& admit,
                                   const std::function<void(const DirEntry&)>& onEntry) = 0;

  // Opens the recorded regular file `name` of `dir` for reading, reached as
  // listDirectory reaches directories. Returns a handle >= 0, or -1 when it
  // can't be opened or what opened is not the file recorded (`recorded`:
  // device, inode, size, modification and status-change time). The file
  // is opened without waiting (a FIFO put in its place can't hold the
  // open), and its reads wait as any regular file's do.
  virtual int openForReading(const StoredDirectory& dir, std::string_view name, const FileIdentity& recorded) = 0;
  // Reads up to `size` bytes: the count delivered, 0 at the end, -1 on failure.
  virtual long readBlock(int handle, void* buffer, std::size_t size) = 0;
  // Reads up to `size` bytes starting at `offset`, leaving the handle's
  // position alone: the count delivered (which, as with readBlock, may fall
  // short before the end), 0 at or past the end, -1 on failure. A file system that can't read at an offset
  // answers -1, so its files count as unreadable to the content check.
  virtual long readAt(int /*handle*/, void* /*buffer*/, std::size_t /*size*/, std::uint64_t /*offset*/) {
    return -1;
  }
  virtual void closeFile(int handle) = 0;
  // One read of a batch: `size` bytes at `offset` of `handle` into `buffer`.
  struct BatchRead {
    int handle;
    void* buffer;
    std::size_t size;
    std::uint64_t offset;
    long result;  // set by readBatch: as readAt answers, for one call
  };
  // Makes one readAt call for each of `count` reads, in any order and
  // possibly all at once, and waits for all of them. As with readAt, a
  // read may deliver less than asked before the end of the file.
  virtual void readBatch(BatchRead* reads, std::size_t count);
  // One file of a batch to open: as openForReading takes it, and its
  // answer (`handle`, and `error`, the errno, when that is -1).
  struct BatchOpen {
    const StoredDirectory* dir;
    std::string_view name;
    FileIdentity recorded;
    int handle;
    int error;
  };
  // Opens each of `count` files as openForReading would, with the same
  // check against its record, possibly all at once.
  virtual void openBatch(BatchOpen* opens, std::size_t count);
  // Closes each of `count` handles, possibly all at once.
  virtual void closeBatch(const int* handles, std::size_t count);
  // Hints that the file will be read from start to end once.
  virtual void adviseSequential(int /*handle*/) {}
  // Where the file's data begins on its device, in bytes, to order reads
  // by; false when the file system does not say (no extents, or no way to
  // ask).
  virtual bool physicalOffset(int /*handle*/, std::uint64_t& /*offset*/) { return false; }
  // True when the byte at `offset` of the open file is in memory (a read
  // of it would not wait for a device); false when unknown.
  virtual bool inMemory(int /*handle*/, std::uint64_t /*offset*/) { return false; }
  // True when openForReading, readAt, adviseSequential, physicalOffset and
  // closeFile may be called from two threads at once.
  virtual bool concurrentReads() const { return false; }
  // Where the directory `path` really lies (links resolved); `path` itself
  // when that can't be found out.
  virtual std::string realPlace(const std::string& path) { return path; }
  // What the search must know of the mounts it walks (pseudo file systems,
  // overlays, the home trash), read when a search starts.
  virtual MountFacts mountFacts() { return {}; }
  // How costly seeking is on the device behind st_dev `device`.
  virtual SeekCost seekCost(std::uint64_t /*device*/) { return SeekCost::Unknown; }
};

// The real file system through POSIX calls.
class PosixFileSystem : public FileSystem {
 public:
  ListResult listDirectory(const StoredDirectory& dir, const std::function<bool(const FileIdentity&)>& admit,
                           const std::function<void(const DirEntry&)>& onEntry) override;
  int openForReading(const StoredDirectory& dir, std::string_view name, const FileIdentity& recorded) override;
  std::string realPlace(const std::string& path) override;
  long readBlock(int handle, void* buffer, std::size_t size) override;
  long readAt(int handle, void* buffer, std::size_t size, std::uint64_t offset) override;
  void closeFile(int handle) override;
  // Hands the whole batch to the kernel at once (io_uring) where it can,
  // so a device is given all of them together; one at a time otherwise,
  // and always in a subclass, whose readAt it must go through.
  void readBatch(BatchRead* reads, std::size_t count) override;
  // Opens and closes batches through the thread's io_uring ring too,
  // where the kernel takes them there (and not in a subclass); each file
  // opened is checked by a plain call.
  void openBatch(BatchOpen* opens, std::size_t count) override;
  void closeBatch(const int* handles, std::size_t count) override;
  void adviseSequential(int handle) override;
  // The first extent's physical offset, through FIEMAP.
  bool physicalOffset(int handle, std::uint64_t& offset) override;
  // A read of that one byte that must not wait (preadv2, RWF_NOWAIT).
  bool inMemory(int handle, std::uint64_t offset) override;
  // Only the plain POSIX file system itself: a subclass that overrides a
  // call may keep state that is not safe across threads.
  bool concurrentReads() const override;
  MountFacts mountFacts() override { return ReadMountFacts(); }
  // Asked of the kernel once per device for the life of the object.
  SeekCost seekCost(std::uint64_t device) override;

 private:
  std::mutex seekMutex_;
  std::unordered_map<std::uint64_t, SeekCost> seekCosts_;
  std::vector<MountEntry> mountTable_;
  bool mountTableRead_ = false;
};

// The shared instance of the real file system.
FileSystem& RealFileSystem();

// A last-write time as a Date value: the time `utcOffsetSeconds` ahead of
// UTC, seconds rounded down to an even number, as days since 30 December
// 1899 with the time of day as the fraction. One search converts every time
// with one offset, the one in force when it starts, so the order of two
// times never turns over at a change of the clocks.
double DateFromUnixTime(std::int64_t secondsSinceEpoch, std::int64_t utcOffsetSeconds);

// The local time's offset from UTC, in seconds, in force at the given time.
std::int64_t UtcOffsetAt(std::int64_t secondsSinceEpoch);

// The time now, as the search asks for it; tests answer with their own.
class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds since the epoch.
  virtual std::int64_t now() const = 0;
};
// The system's clock.
const Clock& SystemClock();

struct CivilTime {
  int year, month, day, hour, minute, second;
};
// The calendar date and time of day that a Date value stands for.
CivilTime CivilFromDate(double date);

}  // namespace twinsift
