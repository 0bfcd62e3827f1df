/*
 * Converts between the index's IndexedPicture and the store's KnownPicture, keyed the way
 * ContentMemory keys files. recall unpacks a found record, and learn packs one and hands it to the
 * store. Only the key lookup runs under mutex_.
 */
#include "PictureMemory.h"

#include <algorithm>

namespace twinsift {

bool PictureMemory::recall(const FileRef& ref, IndexedPicture& out) {
  StoreKey k;
  KnownPicture known;
  if (!key(ref, k) || !store_->findPicture(k, known)) return false;
  out.Width = known.Width;
  out.Height = known.Height;
  std::copy(known.Hash.begin(), known.Hash.end(), out.Hash.Bits);
  for (int side = 0; side < 4; ++side) {
    // The store keeps the crops flat, with side s at words 2s and 2s + 1.
    out.Crops.Bits[side][0] = known.Crops[2 * side];
    out.Crops.Bits[side][1] = known.Crops[2 * side + 1];
  }
  return true;
}

void PictureMemory::learn(const FileRef& ref, const IndexedPicture& facts) {
  StoreKey k;
  if (!key(ref, k)) return;
  KnownPicture known;
  known.Width = facts.Width;
  known.Height = facts.Height;
  std::copy(facts.Hash.Bits, facts.Hash.Bits + 4, known.Hash.begin());
  for (int side = 0; side < 4; ++side) {
    known.Crops[2 * side] = facts.Crops.Bits[side][0];
    known.Crops[2 * side + 1] = facts.Crops.Bits[side][1];
  }
  store_->learnPicture(k, known);
}

}  // namespace twinsift
