#include <algorithm>
#include <new>
#include <sys/mman.h>

#include "ScanList.h"

namespace twinsift::detail {

ScanList::~ScanList() {
  if (records_) munmap(records_, capacity_ * sizeof(StoredRecord));
}

void ScanList::grow() {
  // Address space only: pages are taken as records are written to them.
  const std::size_t capacity = std::max<std::size_t>(capacity_ * 2, 65536);
  void* at = records_ ? mremap(records_, capacity_ * sizeof(StoredRecord), capacity * sizeof(StoredRecord),
                               MREMAP_MAYMOVE)
                      : mmap(nullptr, capacity * sizeof(StoredRecord), PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (at == MAP_FAILED) throw std::bad_alloc();
  records_ = static_cast<StoredRecord*>(at);
  capacity_ = capacity;
}

void ScanList::sortBySize() {
  // Names are stored in the order the scan met their files, so a name's
  // number breaks ties in scan order. Every key is distinct, so the
  // unstable sort gives the stable order without a merge buffer.
  std::sort(records_, records_ + size_, [](const StoredRecord& a, const StoredRecord& b) {
    return a.Size != b.Size ? a.Size < b.Size : a.Name < b.Name;
  });
}

}  // namespace twinsift::detail
