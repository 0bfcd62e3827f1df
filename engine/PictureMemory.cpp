#include "PictureMemory.h"

#include <algorithm>

namespace twinsift {

bool PictureMemory::recall(const FileRef& ref, PictureFacts& out) {
  StoreKey k;
  KnownPicture known;
  if (!key(ref, k) || !store_->findPicture(k, known)) return false;
  out.Width = known.Width;
  out.Height = known.Height;
  std::copy(known.Hash.begin(), known.Hash.end(), out.Hash.Bits);
  return true;
}

void PictureMemory::learn(const FileRef& ref, const PictureFacts& facts) {
  StoreKey k;
  if (!key(ref, k)) return;
  KnownPicture known;
  known.Width = facts.Width;
  known.Height = facts.Height;
  std::copy(facts.Hash.Bits, facts.Hash.Bits + 4, known.Hash.begin());
  store_->learnPicture(k, known);
}

}  // namespace twinsift
