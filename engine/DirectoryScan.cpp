#include "DirectoryScan.h"

#include <unordered_set>

namespace twinsift {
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

}  // namespace

std::vector<std::string> ScanDirectories(const std::vector<std::string>& workList, FileSystem& fs,
                                         ProgressSink& progress, RecordStore& store,
                                         std::vector<TFileEntry>& files) {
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

  for (std::size_t i = firstDir; i < store.directoryCount(); ++i) {
    const std::string* pathRef = &store.directory(i);
    const std::string dir = pathRef->substr(0, pathRef->size() - 1);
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
          TFileEntry rec;
          rec.PathRef = pathRef;
          rec.NameData = store.addName(e.name);
          rec.NameLength = static_cast<std::uint16_t>(e.name.size());
          rec.Date = DateFromUnixTime(e.mtimeSec);
          rec.Size = e.identity.size;
          rec.Device = e.identity.device;
          rec.Inode = e.identity.inode;
          rec.MtimeNs = e.identity.mtimeNs;
          files.push_back(rec);
        });
    if (result == ListResult::Failed && isRoot) failedRoots.push_back(dir.empty() ? "/" : dir);
  }
  return failedRoots;
}

}  // namespace twinsift
