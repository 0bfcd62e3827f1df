#include "DirectoryScan.h"

#include <unordered_set>

#include "ScanList.h"

namespace twinsift {
namespace detail {
namespace {

struct DevIno {
  std::uint64_t dev, ino;
  bool operator==(const DevIno&) const = default;
};
struct DevInoHash {
  std::size_t operator()(const DevIno& k) const noexcept {
    return static_cast<std::size_t>(k.ino * 0x9E3779B97F4A7C15ULL ^ (k.dev + (k.dev << 17)));
  }
};

std::int64_t SecondsOf(std::int64_t ns) {
  std::int64_t s = ns / 1000000000;
  if (ns % 1000000000 < 0) --s;
  return s;
}

}  // namespace

void ScanList::push_back(const ScanRecord& r) {
  if (size_ % kChunk == 0) chunks_.push_back(std::make_unique<ScanRecord[]>(kChunk));
  chunks_.back()[size_ % kChunk] = r;
  ++size_;
}

void ScanList::setDirectoryDevice(std::size_t directory, std::uint64_t device) {
  if (directoryDevice_.size() <= directory) directoryDevice_.resize(directory + 1);
  directoryDevice_[directory] = device;
}

void ScanList::setExtra(std::size_t index, std::uint64_t device, std::int64_t mtimeSec) {
  extra_[static_cast<std::uint32_t>(index)] = {device, mtimeSec};
}

TFileEntry ScanList::entry(std::size_t i, const RecordStore& store, std::uint32_t checksum) const {
  const ScanRecord& r = (*this)[i];
  std::uint64_t device = r.Directory < directoryDevice_.size() ? directoryDevice_[r.Directory] : 0;
  std::int64_t sec = SecondsOf(r.MtimeNs);
  if (r.HasExtra) {
    const Extra& x = extra_.at(static_cast<std::uint32_t>(i));
    device = x.device;
    sec = x.mtimeSec;
  }
  if (sec != lastSec_) {
    lastDate_ = DateFromUnixTime(sec);
    lastSec_ = sec;
  }
  TFileEntry e;
  e.PathRef = &store.directory(r.Directory);
  e.NameData = r.NameData;
  e.NameLength = r.NameLength;
  e.Checksum = checksum;
  e.Date = lastDate_;
  e.Size = r.Size;
  e.Device = device;
  e.Inode = r.Inode;
  e.MtimeNs = r.MtimeNs;
  return e;
}

void ScanList::fullName(std::size_t i, const RecordStore& store, std::string& out) const {
  const ScanRecord& r = (*this)[i];
  const std::string& dir = store.directory(r.Directory);
  out.reserve(dir.size() + r.NameLength);
  out.assign(dir).append(r.NameData, r.NameLength);
}

std::vector<std::string> ScanCompact(const std::vector<std::string>& workList, FileSystem& fs,
                                     ProgressSink& progress, RecordStore& store, ScanList& files) {
  std::vector<std::string> failedRoots;
  std::unordered_set<DevIno, DevInoHash> seenDirs;
  // Only files that may be met twice are remembered: those with more than
  // one link, and those on another device than their directory (a file
  // mounted over a name).
  std::unordered_set<DevIno, DevInoHash> seenFiles;

  // The store's directory list doubles as the work list: entry i is the
  // work path followed by "/".
  const std::size_t firstDir = store.directoryCount();
  for (const std::string& root : workList) store.addDirectory(root + "/");
  const std::size_t rootCount = workList.size();

  std::string dir;
  for (std::size_t i = firstDir; i < store.directoryCount(); ++i) {
    const std::string& path = store.directory(i);
    dir.assign(path, 0, path.size() - 1);
    if (progress.wantsDetail()) {
      progress.setDetail(kDetailAdding + dir);
      progress.refresh();
    }
    const bool isRoot = i - firstDir < rootCount;
    std::uint64_t dirDevice = 0;
    const ListResult result = fs.listDirectory(
        dir, isRoot,
        [&](const FileIdentity& id) {
          dirDevice = id.device;
          files.setDirectoryDevice(i, id.device);
          return seenDirs.insert({id.device, id.inode}).second;
        },
        [&](const DirEntry& e) {
          if (e.kind == EntryKind::Directory) {
            std::string sub;
            sub.reserve(dir.size() + 1 + e.name.size() + 1);
            sub.append(dir).append("/").append(e.name).append("/");
            store.addDirectory(std::move(sub));
            return;
          }
          if (e.kind != EntryKind::RegularFile) return;
          if (e.linkCount > 1 || e.identity.device != dirDevice) {
            if (!seenFiles.insert({e.identity.device, e.identity.inode}).second) return;
          }
          ScanRecord rec;
          rec.Size = e.identity.size;
          rec.Inode = e.identity.inode;
          rec.MtimeNs = e.identity.mtimeNs;
          rec.NameData = store.addName(e.name);
          rec.NameLength = static_cast<std::uint16_t>(e.name.size());
          rec.Directory = static_cast<std::uint32_t>(i);
          rec.HasExtra = e.identity.device != dirDevice || SecondsOf(e.identity.mtimeNs) != e.mtimeSec;
          if (rec.HasExtra) files.setExtra(files.size(), e.identity.device, e.mtimeSec);
          files.push_back(rec);
        });
    if (result == ListResult::Failed && isRoot) failedRoots.push_back(dir.empty() ? "/" : dir);
  }
  return failedRoots;
}

}  // namespace detail

std::vector<std::string> ScanDirectories(const std::vector<std::string>& workList, FileSystem& fs,
                                         ProgressSink& progress, RecordStore& store,
                                         std::vector<TFileEntry>& files) {
  detail::ScanList list;
  std::vector<std::string> failed = detail::ScanCompact(workList, fs, progress, store, list);
  files.reserve(files.size() + list.size());
  for (std::size_t i = 0; i < list.size(); ++i) files.push_back(list.entry(i, store, 0));
  return failed;
}

}  // namespace twinsift
