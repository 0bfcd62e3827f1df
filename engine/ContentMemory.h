// A search's use of the store of what was read (ContentStore.h): which
// recorded files may have entries, what they remember, what the search
// learnt, and which files' places in their groups rest on memory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "ContentStore.h"
#include "FileSystem.h"

namespace twinsift {

class ContentMemory {
 public:
  // A file whose status-change time lies less than this before the search
  // began is neither remembered nor looked up: a change in the same tick
  // of a coarse clock could leave its times as they were.
  static constexpr std::int64_t kSettleSeconds = 2;

  // `store` open (not null); `now`: when the search began, in seconds since
  // the epoch, from the search's clock; `warn` hears once why the store
  // stopped being used, if it does.
  ContentMemory(std::shared_ptr<ContentStore> store, std::int64_t now, std::function<void(const std::string&)> warn);

  // The key of the recorded file `ref`, when its entry may be used and
  // written: its file system has a lasting identity (asked once per
  // device through the file's own checked directory), and its
  // status-change time is neither in the future nor within
  // kSettleSeconds before the search began (after the clock was set
  // back, entries wait until it has caught up again).
  bool keyOf(const FileRef& ref, StoreKey& key);
  // What the store remembers of the file `key` names.
  bool recall(const StoreKey& key, KnownContent& known) { return store_->find(key, known); }
  // What the search learnt of it, to be remembered.
  void learn(const StoreKey& key, const KnownContent& known) { store_->learn(key, known); }
  // False when nothing learnt would be kept (a read-only store): then
  // nothing need be digested.
  bool learns() const { return store_->writable(); }
  // The store itself, for the pictures' table (PictureMemory.h).
  const std::shared_ptr<ContentStore>& store() const { return store_; }
  // The file recorded as `id` joined a group on digests, not on bytes
  // compared by this search; `key` is its entry's, when it has one.
  void tookOnMemory(const FileIdentity& id, const StoreKey* key) { recalled_->add(id, key); }
  // Writes what is pending; after the content check.
  void finish() {
    store_->finish();
    noticeFailure();
  }
  // The files taken on memory, for the search's trees; null when none.
  std::shared_ptr<RecalledContents> recalled() const {
    if (recalled_->empty()) return nullptr;
    recalled_->seal();
    return recalled_;
  }
  // Tells `warn` why the store stopped being used, once that happened.
  void noticeFailure();

 private:
  std::shared_ptr<ContentStore> store_;
  std::shared_ptr<RecalledContents> recalled_;
  std::int64_t now_;
  std::function<void(const std::string&)> warn_;
  // st_dev -> the store's number for its file system (0: none).
  std::unordered_map<std::uint64_t, std::uint32_t> fileSystems_;
  bool warned_ = false;
};

}  // namespace twinsift
