#include "ContentGroups.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <thread>
#include <unordered_map>
#include <utility>

#include "ContentMatch.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace twinsift {
namespace detail {
namespace {

// The head and tail blocks: one page each, so a file whose size another
// shares costs two small reads before anything is read whole. A run of many
// files screens with smaller blocks, so the blocks of one stage, all held at
// once, stay within the matcher's screening budget.
constexpr std::size_t kScreenBlock = 4096;
constexpr std::size_t kMinScreenBlock = 64;
// Files of a run kept open between stages; larger runs reopen files as
// needed, so no run can exhaust the process's descriptors.
constexpr std::size_t kMaxOpen = 128;
// Buffer space for one class's step through the body: large blocks for few
// files, smaller ones for many, never more than about this much at once.
constexpr std::size_t kBodyBudget = 2u << 20;
constexpr std::size_t kMaxBodyBlock = 256u << 10;
constexpr std::size_t kMinBodyBlock = 4096;
// Classes up to this many files are split by a linear search for their
// block; larger ones through a hash of the block.
constexpr std::size_t kLinearSplit = 16;
// Blocks of at least this many files are read by two threads.
constexpr std::size_t kParallelFiles = 64;

std::size_t BodyBlockFor(std::size_t files) {
  std::size_t block = kBodyBudget / std::max<std::size_t>(files, 1);
  block = std::clamp(block, kMinBodyBlock, kMaxBodyBlock);
  return block & ~(kMinBodyBlock - 1);
}

// A cheap key for a block that the byte comparison then confirms: equal
// blocks always have equal keys.
std::uint64_t BlockKey(const unsigned char* p, std::size_t n, std::uint32_t sum) {
  std::uint64_t head = 0, tail = 0;
  std::memcpy(&head, p, std::min<std::size_t>(n, 8));
  if (n > 8) std::memcpy(&tail, p + (n >= 16 ? n - 8 : 8), std::min<std::size_t>(n - 8, 8));
  std::uint64_t k = sum ^ (head * 0x9E3779B97F4A7C15ULL);
  k = (k ^ (k >> 29)) * 0xBF58476D1CE4E5B9ULL;
  k ^= tail * 0x94D049BB133111EBULL;
  return k ^ (k >> 31);
}

}  // namespace

std::uint32_t ByteSum(const unsigned char* data, std::size_t size) {
  std::uint64_t total = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  // psadbw adds 8 bytes into one 64-bit lane, 16 bytes per step.
  __m128i acc = _mm_setzero_si128();
  const __m128i zero = _mm_setzero_si128();
  for (; i + 16 <= size; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    acc = _mm_add_epi64(acc, _mm_sad_epu8(v, zero));
  }
  std::uint64_t lanes[2];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), acc);
  total = lanes[0] + lanes[1];
#endif
  for (; i < size; ++i) total += data[i];
  return static_cast<std::uint32_t>(total);
}

std::size_t SizeRunMatcher::screenBlockFor(std::size_t files) const {
  const std::size_t block = (screenBudget_ / std::max<std::size_t>(files, 1)) & ~(kMinScreenBlock - 1);
  return std::clamp(block, kMinScreenBlock, kScreenBlock);
}

SizeRunMatcher::~SizeRunMatcher() {
  for (Member& m : members_) closeMember(m);
}

bool SizeRunMatcher::ensureOpen(Member& m, std::string& name, bool showDetail) {
  if (m.handle >= 0) return true;
  (*nameOf_)(m.position, name);
  if (showDetail && progress_.wantsDetail()) {
    progress_.setDetail(name);
    progress_.refresh();
  }
  m.handle = fs_.openForReading(name);
  if (m.handle < 0) return false;
  if (adviseSequential_) fs_.adviseSequential(m.handle);
  return true;
}

void SizeRunMatcher::closeMember(Member& m) {
  if (m.handle >= 0) fs_.closeFile(m.handle);
  m.handle = -1;
}

bool SizeRunMatcher::readExactly(int handle, unsigned char* at, std::size_t length, std::uint64_t offset,
                                 bool expectEnd) {
  // Asking one byte more than the block shows whether a file that must end
  // here has grown; a read that falls short once the block is complete is
  // the end of the file.
  const std::size_t want = expectEnd ? length + 1 : length;
  std::size_t got = 0;
  while (got < want) {
    const long n = fs_.readAt(handle, at + got, want - got, offset + got);
    if (n < 0) return false;
    if (n == 0) break;
    const bool shortRead = static_cast<std::size_t>(n) < want - got;
    got += static_cast<std::size_t>(n);
    if (shortRead && got >= length) break;
  }
  return got == length;
}

void SizeRunMatcher::readBlocks(Class& cls, std::uint64_t offset, std::size_t length, bool expectEnd,
                                bool keepOpen) {
  // One byte more than the block shows whether a file that must end here
  // has grown.
  const std::size_t stride = length + 1;
  const std::size_t count = cls.size();
  if (arena_.size() < count * stride) arena_.resize(count * stride);
  if (blockSums_.size() < count) blockSums_.resize(count);
  readOk_.assign(count, 0);
  // Each thread touches only its own slots and members.
  auto readRange = [&](std::size_t from, std::size_t to, std::string& name, bool showDetail) {
    for (std::size_t j = from; j < to; ++j) {
      Member& m = members_[cls[j]];
      unsigned char* at = arena_.data() + j * stride;
      if (IsCancelled(cancel_)) {
        closeMember(m);
        continue;
      }
      if (!ensureOpen(m, name, showDetail)) continue;
      if (!readExactly(m.handle, at, length, offset, expectEnd)) {
        closeMember(m);
        continue;
      }
      const std::uint32_t s = ByteSum(at, length);
      m.sum += s;
      blockSums_[j] = s;
      if (!keepOpen) closeMember(m);
      readOk_[j] = 1;
    }
  };
  if (concurrent_ && count >= kParallelFiles) {
    // Opening, reading and closing small files is mostly system-call time,
    // which a second core halves.
    const std::size_t half = count / 2;
    std::exception_ptr failure;
    std::thread worker([&] {
      try {
        readRange(half, count, workerName_, false);
      } catch (...) {
        failure = std::current_exception();
      }
    });
    try {
      readRange(0, half, name_, showDetail_);
    } catch (...) {
      worker.join();
      throw;
    }
    worker.join();
    if (failure) std::rethrow_exception(failure);
  } else {
    readRange(0, count, name_, showDetail_);
  }
  std::size_t kept = 0;
  for (std::size_t j = 0; j < count; ++j) {
    if (!readOk_[j]) continue;
    if (kept != j) {
      std::memmove(arena_.data() + kept * stride, arena_.data() + j * stride, length);
      blockSums_[kept] = blockSums_[j];
    }
    cls[kept++] = cls[j];
  }
  cls.resize(kept);
}

void SizeRunMatcher::split(const Class& cls, std::size_t length, std::vector<Class>& into) {
  const std::size_t stride = length + 1;
  std::vector<Class> parts;
  std::vector<std::uint32_t> repSlot;  // part -> arena slot of its first member
  auto same = [&](std::size_t a, std::size_t b) {
    return blockSums_[a] == blockSums_[b] &&
           std::memcmp(arena_.data() + a * stride, arena_.data() + b * stride, length) == 0;
  };
  if (cls.size() <= kLinearSplit) {
    for (std::size_t j = 0; j < cls.size(); ++j) {
      std::size_t p = 0;
      while (p < parts.size() && !same(repSlot[p], j)) ++p;
      if (p == parts.size()) {
        parts.emplace_back();
        repSlot.push_back(static_cast<std::uint32_t>(j));
      }
      parts[p].push_back(cls[j]);
    }
  } else {
    // Parts whose first blocks share a key are chained through `nextPart`.
    std::unordered_map<std::uint64_t, std::uint32_t> firstPart;
    firstPart.reserve(cls.size());
    std::vector<std::uint32_t> nextPart;
    constexpr std::uint32_t kNone = ~0u;
    for (std::size_t j = 0; j < cls.size(); ++j) {
      const std::uint64_t key = BlockKey(arena_.data() + j * stride, length, blockSums_[j]);
      auto [it, fresh] = firstPart.try_emplace(key, static_cast<std::uint32_t>(parts.size()));
      std::uint32_t p = fresh ? kNone : it->second;
      std::uint32_t last = kNone;
      while (p != kNone && !same(repSlot[p], j)) {
        last = p;
        p = nextPart[p];
      }
      if (p == kNone) {
        p = static_cast<std::uint32_t>(parts.size());
        parts.emplace_back();
        repSlot.push_back(static_cast<std::uint32_t>(j));
        nextPart.push_back(kNone);
        if (last != kNone) nextPart[last] = p;
      }
      parts[p].push_back(cls[j]);
    }
  }
  for (Class& part : parts) {
    if (part.size() < 2) {
      closeMember(members_[part[0]]);
    } else {
      into.push_back(std::move(part));
    }
  }
}

void SizeRunMatcher::body(Class cls, std::uint64_t from, std::uint64_t to, std::vector<Class>& done) {
  std::vector<std::pair<Class, std::uint64_t>> pending;
  pending.emplace_back(std::move(cls), from);
  std::vector<Class> parts;
  while (!pending.empty()) {
    Class c = std::move(pending.back().first);
    std::uint64_t offset = pending.back().second;
    pending.pop_back();
    const bool keepOpen = c.size() <= kMaxOpen;
    const std::size_t block = BodyBlockFor(c.size());
    while (offset < to) {
      const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(block, to - offset));
      readBlocks(c, offset, length, false, keepOpen);
      offset += length;
      parts.clear();
      if (c.size() >= 2) {
        split(c, length, parts);
      } else {
        for (std::uint32_t i : c) closeMember(members_[i]);
      }
      if (parts.empty()) {
        c.clear();
        break;
      }
      // Classes set aside let go of their files, so the files open at once
      // stay within one class's worth.
      for (std::size_t p = 1; p < parts.size(); ++p) {
        if (members_.size() > kMaxOpen) {
          for (std::uint32_t i : parts[p]) closeMember(members_[i]);
        }
        pending.emplace_back(std::move(parts[p]), offset);
      }
      c = std::move(parts[0]);
    }
    if (c.size() >= 2) {
      for (std::uint32_t i : c) closeMember(members_[i]);
      done.push_back(std::move(c));
    }
  }
}

void SizeRunMatcher::match(std::uint64_t size, std::uint32_t count, const NameOf& nameOf,
                           std::vector<MatchedClass>& out) {
  nameOf_ = &nameOf;
  members_.clear();
  members_.reserve(count);
  Class all(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    members_.push_back({i, -1, 0});
    all[i] = i;
  }
  const bool keepOpen = count <= kMaxOpen;
  const std::uint64_t head = std::min<std::uint64_t>(size, screenBlockFor(count));
  const bool wholeInHead = head == size;

  showDetail_ = true;
  adviseSequential_ = false;
  readBlocks(all, 0, static_cast<std::size_t>(head), wholeInHead, keepOpen && !wholeInHead);
  showDetail_ = false;
  std::vector<Class> afterHead, classes;
  if (all.size() >= 2) {
    split(all, static_cast<std::size_t>(head), wholeInHead ? classes : afterHead);
  } else {
    for (std::uint32_t i : all) closeMember(members_[i]);
  }

  std::vector<Class> afterTail;
  for (Class& c : afterHead) {
    const std::uint64_t tailStart = std::max(head, size - std::min<std::uint64_t>(size, screenBlockFor(c.size())));
    const std::size_t tailLength = static_cast<std::size_t>(size - tailStart);
    readBlocks(c, tailStart, tailLength, true, keepOpen);
    afterTail.clear();
    if (c.size() >= 2) {
      split(c, tailLength, afterTail);
    } else {
      for (std::uint32_t i : c) closeMember(members_[i]);
    }
    for (Class& t : afterTail) {
      if (tailStart > head) {
        adviseSequential_ = true;
        body(std::move(t), head, tailStart, classes);
        adviseSequential_ = false;
      } else {
        classes.push_back(std::move(t));
      }
    }
  }
  for (Member& m : members_) closeMember(m);

  const std::size_t first = out.size();
  for (Class& c : classes) {
    MatchedClass mc;
    mc.Checksum = members_[c[0]].sum;
    mc.Members.reserve(c.size());
    for (std::uint32_t i : c) mc.Members.push_back(members_[i].position);
    out.push_back(std::move(mc));
  }
  std::sort(out.begin() + static_cast<std::ptrdiff_t>(first), out.end(),
            [](const MatchedClass& a, const MatchedClass& b) {
              return a.Checksum != b.Checksum ? a.Checksum < b.Checksum : a.Members[0] < b.Members[0];
            });
  nameOf_ = nullptr;
}

}  // namespace detail

void FindIdenticalContents(GroupList& groups, const std::vector<TFileEntry>& files, FileSystem& fs,
                           ProgressSink& progress) {
  detail::AppendContentGroups(
      groups, files.size(), fs, progress, [&](std::size_t k) { return files[k].Size; },
      [&](std::size_t k, std::string& out) { out = files[k].FullName(); },
      [&](std::size_t k, std::uint32_t checksum) {
        TFileEntry e = files[k];
        e.Checksum = checksum;
        return e;
      });
}

}  // namespace twinsift
