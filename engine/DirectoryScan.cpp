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

void ScanList::setExtra(std::size_t index, std::uint64_t device) {
  extra_[static_cast<std::uint32_t>(index)] = device;
}

TFileEntry ScanList::entry(std::size_t i, const RecordStore& store, std::uint32_t checksum) const {
  const ScanRecord& r = (*this)[i];
  std::uint64_t device = r.Directory < directoryDevice_.size() ? directoryDevice_[r.Directory] : 0;
  const std::int64_t sec = SecondsOf(r.MtimeNs);
  if (r.HasExtra) device = extra_.at(static_cast<std::uint32_t>(i));
  if (sec != lastSec_) {
    lastDate_ = DateFromUnixTime(sec, utcOffset_);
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

namespace {

// True for the directory names that trash folders have: ".Trash-<uid>",
// and "<uid>" inside ".Trash".
bool IsTrashFolderName(std::string_view path) {
  auto lastPart = [](std::string_view p) {
    const std::size_t slash = p.rfind('/');
    return slash == std::string_view::npos ? p : p.substr(slash + 1);
  };
  auto isUid = [](std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  const std::string_view name = lastPart(path);
  if (name.size() > 7 && name.substr(0, 7) == ".Trash-" && isUid(name.substr(7))) return true;
  if (!isUid(name) || path.size() <= name.size()) return false;
  return lastPart(path.substr(0, path.size() - name.size() - 1)) == ".Trash";
}

// True when the directory at `dir` (a path without trailing "/") lies in a
// trash folder: its own name or one of its leading directories' is a trash
// folder's, or it is the home trash or lies below it.
bool WithinTrashFolder(const std::string& dir, const std::string& homeTrash) {
  if (!homeTrash.empty() && dir.compare(0, homeTrash.size(), homeTrash) == 0 &&
      (dir.size() == homeTrash.size() || dir[homeTrash.size()] == '/')) {
    return true;
  }
  for (std::size_t end = dir.find('/', 1); ; end = dir.find('/', end + 1)) {
    if (IsTrashFolderName(std::string_view(dir).substr(0, end == std::string::npos ? dir.size() : end))) {
      return true;
    }
    if (end == std::string::npos) return false;
  }
}

}  // namespace

ScanOutcome ScanCompact(const std::vector<std::string>& workList, FileSystem& fs, const MountFacts& mounts,
                        ProgressSink& progress, RecordStore& store, ScanList& files) {
  ScanOutcome outcome;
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
    const bool isRoot = i - firstDir < rootCount;
    // A search directory inside a trash folder is passed over as a whole;
    // below the search directories each directory's own name is checked
    // as it is met.
    if (isRoot && WithinTrashFolder(dir, mounts.HomeTrashPath)) {
      outcome.PassedOver.push_back(dir.empty() ? "/" : dir);
      continue;
    }
    if (progress.wantsDetail()) {
      progress.setDetail(kDetailAdding + dir);
      progress.refresh();
    }
    std::uint64_t dirDevice = 0;
    bool passedOver = false;
    const ListResult result = fs.listDirectory(
        dir, isRoot,
        [&](const FileIdentity& id) {
          // Kernel attribute files and trash folders hold no files of the
          // user's to find or remove.
          if (mounts.PseudoDevices.count(id.device) || mounts.IsHomeTrashFolder(id.device, id.inode)) {
            passedOver = true;
            return false;
          }
          dirDevice = id.device;
          files.setDirectoryDevice(i, id.device);
          return seenDirs.insert({id.device, id.inode}).second;
        },
        [&](const DirEntry& e) {
          if (e.kind == EntryKind::Directory) {
            std::string sub;
            sub.reserve(dir.size() + 1 + e.name.size() + 1);
            sub.append(dir).append("/").append(e.name);
            if (IsTrashFolderName(sub)) return;
            sub.append("/");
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
          rec.HasExtra = e.identity.device != dirDevice;
          if (rec.HasExtra) files.setExtra(files.size(), e.identity.device);
          files.push_back(rec);
        });
    if (passedOver && isRoot) outcome.PassedOver.push_back(dir.empty() ? "/" : dir);
    if (result == ListResult::Failed) outcome.Unlistable.push_back(dir.empty() ? "/" : dir);
  }
  return outcome;
}

}  // namespace detail

std::vector<std::string> ScanDirectories(const std::vector<std::string>& workList, FileSystem& fs,
                                         ProgressSink& progress, RecordStore& store,
                                         std::vector<TFileEntry>& files) {
  detail::ScanList list;
  list.setUtcOffset(UtcOffsetAt(SystemClock().now()));
  std::vector<std::string> failed =
      detail::ScanCompact(workList, fs, fs.mountFacts(), progress, store, list).Unlistable;
  files.reserve(files.size() + list.size());
  for (std::size_t i = 0; i < list.size(); ++i) files.push_back(list.entry(i, store, 0));
  return failed;
}

}  // namespace twinsift
