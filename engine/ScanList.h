// The search run's own compact form of the scan's records: what a file
// record needs, without the Date (made only for files that reach a group),
// with the directory and device kept once in front of the file's name.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "FileEntry.h"
#include "FileSystem.h"
#include "Progress.h"
#include "SearchScope.h"

namespace twinsift::detail {

// What the scan found for one file, as it hands it to the list.
struct ScanRecord {
  std::uint64_t Size = 0;
  std::uint64_t Inode = 0;
  FileTime Mtime;
  std::uint64_t CtimeNs = 0;
  std::string_view Name;           // stored by push_back
  std::uint32_t Directory = 0;     // index of the store's directory
  // The file lies on another device than its directory (a mount over a
  // file's name): this one.
  bool Elsewhere = false;
  std::uint64_t Device = 0;
};

// One file as the list holds it: 40 bytes. The name's number leads to the
// name, and the name to its directory (see RecordStore).
#pragma pack(push, 4)
struct StoredRecord {
  std::uint64_t Size;
  std::uint64_t Inode;
  std::int64_t MtimeSec;
  std::uint64_t CtimeNs;     // as PackedCtime
  std::uint32_t MtimeNsec;
  std::uint32_t Name;  // the name's number in the RecordStore
  FileTime Mtime() const { return {MtimeSec, MtimeNsec}; }
};
#pragma pack(pop)
static_assert(sizeof(StoredRecord) == 40);

// Records in scan order, until sortBySize. Held in one stretch of address
// space that grows by remapping pages, so growing never copies the records
// already held (no moment with two copies of the list).
class ScanList {
 public:
  explicit ScanList(RecordStore& store) : store_(store) {}
  ScanList(const ScanList&) = delete;
  ScanList& operator=(const ScanList&) = delete;
  ~ScanList();

  std::size_t size() const { return size_; }
  const StoredRecord& operator[](std::size_t i) const { return records_[i]; }
  void push_back(const ScanRecord& r);
  const char* nameData(std::size_t i) const { return store_.name(records_[i].Name); }
  std::string_view name(std::size_t i) const { return RecordStore::NameAt(nameData(i)); }

  // Gives record `i` another name of the same file (a hard link's), from
  // the store's addName; before sortBySize only.
  void rename(std::size_t i, const char* name) { records_[i].Name = RecordStore::NumberOfName(name); }

  // The device of each listed directory, by store index.
  void setDirectoryDevice(std::size_t directory, std::uint64_t device);
  // The offset from UTC that every Date of this list is made with.
  void setUtcOffset(std::int64_t seconds) { utcOffset_ = seconds; }

  // Sorts the records by size, equal sizes in scan order, in place.
  void sortBySize();
  // Gives the memory of the records below `index` back to the system, for
  // a caller done with them: they read as zeros from then on.
  void releaseBefore(std::size_t index);

  // A full record for a group. The store is the one the list was made with.
  TFileEntry entry(std::size_t i, const RecordStore& store, std::uint32_t checksum) const;
  void fullName(std::size_t i, const RecordStore& store, std::string& out) const;
  // Record `i` as the content check opens it: its directory, its name and
  // what the scan saw of it.
  FileRef ref(std::size_t i) const;

 private:
  // Makes room for at least one more record.
  void grow();

  RecordStore& store_;
  StoredRecord* records_ = nullptr;
  std::size_t size_ = 0, capacity_ = 0;
  std::size_t releasedBytes_ = 0;  // from the start, whole pages
  std::int64_t utcOffset_ = 0;
  // Files of one tree mostly share a few modification seconds; converting a
  // second to a local Date is the costly part of making a record.
  mutable std::int64_t lastSec_ = INT64_MIN;
  mutable double lastDate_ = 0.0;
};

// Why a directory's tree holds something the search did not compare; a
// folder with any of these below it is never called a copy of another.
enum class FolderGap : std::uint8_t {
  None,
  Excluded,           // left out by a pattern
  OutsideSizeBounds,  // a file below --min-size or above --max-size
  SpecialFile,        // a symbolic link, FIFO, socket or device
  NotListed,          // a folder that could not be listed
  OtherFileSystem,    // left out by --one-file-system
  MountPoint,         // another file system mounted inside
  PassedOver,         // a trash folder or a pseudo file system
  MetTwice,           // a folder met already by another path
  Unreadable,         // a file the content check could not read
};

// What the scan gathers for the folder comparison, by directory number.
struct FolderFacts {
  std::vector<FolderGap> Gap;
  // The first thing found that made a directory's gap, as a full name.
  std::unordered_map<std::uint32_t, std::string> GapName;
  // Second and later names of a file with several links, which the scan
  // records once: each name's stored name and the recorded name's number.
  struct Alias {
    const char* NameData;
    std::uint32_t First;
  };
  std::vector<Alias> Aliases;

  void mark(std::size_t directory, FolderGap why, std::string_view what) {
    if (Gap.size() <= directory) Gap.resize(directory + 1, FolderGap::None);
    if (Gap[directory] != FolderGap::None) return;
    Gap[directory] = why;
    GapName.emplace(static_cast<std::uint32_t>(directory), std::string(what));
  }
};

// Directories the scan did not search.
struct ScanOutcome {
  // Directories (search directories or below them) that could not be listed.
  std::vector<std::string> Unlistable;
  // Why each of them could not be: errno, 0 when unknown (same order).
  std::vector<int> UnlistableErrors;
  // Search directories that hold no user files (on a pseudo file system, or
  // a trash folder), passed over.
  std::vector<std::string> PassedOver;
  // The scan stopped early at the filter's cancellation flag.
  bool Cancelled = false;
  // Gathered when the filter asks for it (ScanFilter::gatherFolders).
  FolderFacts Folders;
  // By directory number: 1 for a reference directory and those below it.
  std::vector<std::uint8_t> Reference;
};

// The directory scan into a ScanList; see ScanDirectories. Directories on
// pseudo file systems and trash folders are never entered, nor what
// `filter` leaves out; the scan stops before the next directory once the
// filter is cancelled.
ScanOutcome ScanCompact(const std::vector<std::string>& workList, FileSystem& fs, const MountFacts& mounts,
                        ProgressSink& progress, RecordStore& store, ScanList& files,
                        const ScanFilter& filter = ScanFilter());

}  // namespace twinsift::detail
