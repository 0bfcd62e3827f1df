#include <algorithm>
#include <new>
#include <sys/mman.h>
#include <unistd.h>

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

void ScanList::releaseBefore(std::size_t index) {
  // A call for every 64 KiB or so: one per run of equal sizes would cost
  // a call per run.
  static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t step = std::max<std::size_t>(page, 64u << 10);
  const std::size_t end = std::min(index, size_) * sizeof(StoredRecord) / page * page;
  if (end < releasedBytes_ + step && !(index >= size_ && end > releasedBytes_)) return;
  madvise(reinterpret_cast<char*>(records_) + releasedBytes_, end - releasedBytes_, MADV_DONTNEED);
  releasedBytes_ = end;
}

}  // namespace twinsift::detail
