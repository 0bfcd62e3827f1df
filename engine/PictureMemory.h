// A search's use of the store's pictures (ContentStore::findPicture): the
// facts of a picture that has not changed since a search learnt them, by
// the same key and rule as the contents (ContentMemory::keyOf). Safe to use
// from several threads.
#pragma once

#include <mutex>

#include "ContentMemory.h"
#include "PictureIndex.h"

namespace twinsift {

class PictureMemory {
 public:
  explicit PictureMemory(ContentMemory& memory) : memory_(memory), store_(memory.store()) {}
  bool recall(const FileRef& ref, IndexedPicture& out);
  void learn(const FileRef& ref, const IndexedPicture& facts);
  // Writes what is pending.
  void finish() { store_->finish(); }

 private:
  bool key(const FileRef& ref, StoreKey& key) {
    std::lock_guard lock(mutex_);
    return memory_.keyOf(ref, key);
  }
  ContentMemory& memory_;
  std::shared_ptr<ContentStore> store_;
  std::mutex mutex_;
};

}  // namespace twinsift
