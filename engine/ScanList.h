// The search run's own compact form of the scan's records: what a file
// record needs, without the Date (made only for files that reach a group)
// and with the directory and device shared through the directory.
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

struct ScanRecord {
  std::uint64_t Size = 0;
  std::uint64_t Inode = 0;
  std::int64_t MtimeNs = 0;
  const char* NameData = nullptr;  // owned by the RecordStore
  std::uint32_t Directory = 0;     // index of the store's directory
  std::uint16_t NameLength = 0;
  // The file lies on another device than its directory (a mount over a
  // file's name); its device is kept aside.
  bool HasExtra = false;
};

// Records in scan order. Held in fixed chunks, so growing never copies the
// records already held (no moment with two copies of the list).
class ScanList {
 public:
  std::size_t size() const { return size_; }
  const ScanRecord& operator[](std::size_t i) const { return chunks_[i / kChunk][i % kChunk]; }
  void push_back(const ScanRecord& r);

  // The device of each listed directory, by store index.
  void setDirectoryDevice(std::size_t directory, std::uint64_t device);
  // Record `index`'s device when it is not its directory's.
  void setExtra(std::size_t index, std::uint64_t device);
  // The offset from UTC that every Date of this list is made with.
  void setUtcOffset(std::int64_t seconds) { utcOffset_ = seconds; }

  // A full record for a group. `dates` caches the last conversion.
  TFileEntry entry(std::size_t i, const RecordStore& store, std::uint32_t checksum) const;
  void fullName(std::size_t i, const RecordStore& store, std::string& out) const;

 private:
  static constexpr std::size_t kChunk = 16384;
  std::vector<std::unique_ptr<ScanRecord[]>> chunks_;
  std::size_t size_ = 0;
  std::vector<std::uint64_t> directoryDevice_;
  std::unordered_map<std::uint32_t, std::uint64_t> extra_;
  std::int64_t utcOffset_ = 0;
  // Files of one tree mostly share a few modification seconds; converting a
  // second to a local Date is the costly part of making a record.
  mutable std::int64_t lastSec_ = INT64_MIN;
  mutable double lastDate_ = 0.0;
};

// Directories the scan did not search.
struct ScanOutcome {
  // Directories (search directories or below them) that could not be listed.
  std::vector<std::string> Unlistable;
  // Search directories that hold no user files (on a pseudo file system, or
  // a trash folder), passed over.
  std::vector<std::string> PassedOver;
  // The scan stopped early at the filter's cancellation flag.
  bool Cancelled = false;
};

// The directory scan into a ScanList; see ScanDirectories. Directories on
// pseudo file systems and trash folders are never entered, nor what
// `filter` leaves out; the scan stops before the next directory once the
// filter is cancelled.
ScanOutcome ScanCompact(const std::vector<std::string>& workList, FileSystem& fs, const MountFacts& mounts,
                        ProgressSink& progress, RecordStore& store, ScanList& files,
                        const ScanFilter& filter = ScanFilter());

}  // namespace twinsift::detail
