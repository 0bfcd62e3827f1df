#include "ContentMemory.h"

#include <sys/stat.h>

#include "TreeAccess.h"

namespace twinsift {

ContentMemory::ContentMemory(std::shared_ptr<ContentStore> store, std::int64_t now,
                             std::function<void(const std::string&)> warn)
    : store_(std::move(store)),
      recalled_(std::make_shared<RecalledContents>(store_)),
      now_(now),
      warn_(std::move(warn)) {}

bool ContentMemory::keyOf(const FileRef& ref, StoreKey& key) {
  const FileIdentity& id = ref.Recorded;
  constexpr std::int64_t kBillion = 1'000'000'000;
  // Packed, a status-change time from 1970 to 2262 is its nanoseconds.
  const auto ctime = static_cast<std::int64_t>(id.ctimeNs);
  if (ctime < 0 || ctime / kBillion > now_ - kSettleSeconds) return false;
  if (id.mtime.sec <= -9'000'000'000 || id.mtime.sec >= 9'000'000'000) return false;
  auto known = fileSystems_.find(id.device);
  if (known == fileSystems_.end()) {
    if (!ref.Dir) return false;
    // The file system is told by the file's own folder, which must lie on
    // the file's device (a file mounted over a name lies elsewhere: asked
    // again for the next file, never guessed).
    const SharedDirHandle dir = CheckedDirectory(*ref.Dir);
    struct stat st;
    if (!dir || ::fstat(dir->fd(), &st) != 0 || static_cast<std::uint64_t>(st.st_dev) != id.device) return false;
    const std::string identity = LastingFileSystemIdentity(dir->fd());
    known = fileSystems_.emplace(id.device, identity.empty() ? 0 : store_->fileSystem(identity)).first;
  }
  if (known->second == 0) return false;
  key.FileSystem = known->second;
  key.Inode = id.inode;
  key.Size = id.size;
  key.MtimeNs = id.mtime.sec * kBillion + id.mtime.nsec;
  key.CtimeNs = id.ctimeNs;
  return true;
}

void ContentMemory::noticeFailure() {
  if (warned_ || !store_->failed()) return;
  warned_ = true;
  if (warn_) warn_(store_->failure());
}

}  // namespace twinsift
