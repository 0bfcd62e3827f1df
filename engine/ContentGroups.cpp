#include "ContentGroups.h"

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <utility>

#include "ContentMatch.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace twinsift {
namespace detail {
namespace {

// The head and tail blocks: one page each, so a file whose size another
// shares costs two small reads before anything is read whole.
constexpr std::size_t kScreenBlock = 4096;
// The store of what was read keeps digests of the same head and tail.
static_assert(kScreenBlock == kContentBlock);
// Files of a run kept open between stages; larger runs reopen files as
// needed, so no run can exhaust the process's descriptors.
constexpr std::size_t kMaxOpen = 128;
// Buffer space for one class's step through the body: large blocks for few
// files, smaller ones for many.
constexpr std::size_t kBodyBudget = 2u << 20;
constexpr std::size_t kMaxBodyBlock = 128u << 10;
constexpr std::size_t kMinBodyBlock = 4096;
// Classes up to this many files are split by a linear search for their
// block; larger ones through a hash of the block.
constexpr std::size_t kLinearSplit = 16;
// Files opened and read together as one batch by a reading thread.
constexpr std::size_t kBatchFiles = 32;
// Reading threads where every request waits on a server: the most the
// pool ever has.
constexpr unsigned kRemoteReaders = 8;
// Bodies on such a file system are read in pieces this large, so that a
// file takes few requests (the kernel splits a read into as few as the
// file system takes).
constexpr std::size_t kRemoteBodyBlock = 1u << 20;
// Classes of a run too large for the budget whose heads hash alike are
// compared together up to this many bytes of a stage; files up to
// kWholeFile are then read whole at once.
constexpr std::uint64_t kTogether = 4u << 20;
constexpr std::uint64_t kWholeFile = 64u << 10;
// Runs read one file at a time read in pieces of this size, and the first
// pass through the body reads this much; each later pass reads seven times
// what was read before it, so a file is opened a few times at most.
constexpr std::size_t kChunk = 256u << 10;
constexpr std::uint64_t kFirstStretch = 64u << 10;

std::size_t BodyBlockFor(std::size_t files, std::size_t budget) {
  std::size_t block = std::min(kBodyBudget, budget) / std::max<std::size_t>(files, 1);
  block = std::clamp(block, kMinBodyBlock, kMaxBodyBlock);
  return block & ~(kMinBodyBlock - 1);
}

std::uint64_t Load64(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

std::uint64_t Rotl(std::uint64_t v, int r) { return (v << r) | (v >> (64 - r)); }

constexpr std::uint64_t kP1 = 0x9E3779B185EBCA87ULL;
constexpr std::uint64_t kP2 = 0xC2B2AE3D27D4EB4FULL;
constexpr std::uint64_t kP3 = 0x165667B19E3779F9ULL;
constexpr std::uint64_t kP4 = 0x85EBCA77C2B2AE63ULL;
constexpr std::uint64_t kP5 = 0x27D4EB2F165667C5ULL;

// One lane step: for a fixed input it is a bijection of the lane, so no
// input can wipe out what the lane holds.
std::uint64_t Round(std::uint64_t lane, std::uint64_t input) { return Rotl(lane + input * kP2, 31) * kP1; }

// A seed drawn once per process, so content can't be made to collide on
// purpose.
std::uint64_t ProcessSeed() {
  static const std::uint64_t seed = [] {
    std::uint64_t s = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    try {
      std::random_device device;
      s ^= (static_cast<std::uint64_t>(device()) << 32) ^ device();
    } catch (...) {
      // The clock alone still varies from run to run.
    }
    return s;
  }();
  return seed;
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

namespace {

// BlockHash, and with kSum the byte sum of the same bytes, taken as the
// hash reads them (psadbw on the 32 bytes of each step).
template <bool kSum>
std::uint64_t HashBytes(const unsigned char* p, std::size_t n, std::uint64_t seed, std::uint32_t* sum) {
  const std::size_t total = n;
  const unsigned char* const start = p;
  std::uint64_t h;
#if defined(__SSE2__)
  __m128i acc = _mm_setzero_si128();
  const __m128i zero = _mm_setzero_si128();
#endif
  if (n >= 32) {
    // Four independent lanes keep the multipliers busy.
    std::uint64_t v1 = seed + kP1 + kP2, v2 = seed + kP2, v3 = seed, v4 = seed - kP1;
    do {
      v1 = Round(v1, Load64(p));
      v2 = Round(v2, Load64(p + 8));
      v3 = Round(v3, Load64(p + 16));
      v4 = Round(v4, Load64(p + 24));
#if defined(__SSE2__)
      if constexpr (kSum) {
        acc = _mm_add_epi64(acc, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), zero));
        acc = _mm_add_epi64(acc, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), zero));
      }
#endif
      p += 32;
      n -= 32;
    } while (n >= 32);
    h = Rotl(v1, 1) + Rotl(v2, 7) + Rotl(v3, 12) + Rotl(v4, 18);
    for (std::uint64_t v : {v1, v2, v3, v4}) h = (h ^ Round(0, v)) * kP1 + kP4;
  } else {
    h = seed + kP5;
  }
  if constexpr (kSum) {
    std::uint64_t total64 = 0;
#if defined(__SSE2__)
    std::uint64_t lanes[2];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), acc);
    total64 = lanes[0] + lanes[1];
#else
    for (const unsigned char* q = start; q < p; ++q) total64 += *q;
#endif
    for (const unsigned char* q = p; q < start + total; ++q) total64 += *q;
    *sum = static_cast<std::uint32_t>(total64);
  }
  h += total;
  for (; n >= 8; n -= 8, p += 8) h = Rotl(h ^ Round(0, Load64(p)), 27) * kP1 + kP4;
  for (; n > 0; --n, ++p) h = Rotl(h ^ (*p * kP5), 11) * kP1;
  h ^= h >> 33;
  h *= kP2;
  h ^= h >> 29;
  h *= kP3;
  return h ^ (h >> 32);
}

}  // namespace

std::uint64_t BlockHash(const unsigned char* p, std::size_t n, std::uint64_t seed) {
  return HashBytes<false>(p, n, seed, nullptr);
}

std::uint64_t HashAndSum(const unsigned char* p, std::size_t n, std::uint64_t seed, std::uint32_t& sum) {
  return HashBytes<true>(p, n, seed, &sum);
}

ReaderPool::~ReaderPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void ReaderPool::run(unsigned helpers, const std::function<void(int)>& task) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (threads_.size() < helpers) {
    const int id = static_cast<int>(threads_.size()) + 1;
    threads_.emplace_back([this, id] { work(id); });
  }
  task_ = &task;
  wanted_ = helpers;
  running_ = helpers;
  failure_ = nullptr;
  ++round_;
  lock.unlock();
  if (helpers > 0) wake_.notify_all();
  std::exception_ptr own;
  try {
    task(0);
  } catch (...) {
    own = std::current_exception();
  }
  // The task's state lives in the caller's frame: every helper is done
  // with it before this returns, whatever failed.
  lock.lock();
  done_.wait(lock, [&] { return running_ == 0; });
  task_ = nullptr;
  if (!own) own = failure_;
  lock.unlock();
  if (own) std::rethrow_exception(own);
}

void ReaderPool::work(int id) {
  std::uint64_t seen = 0;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || round_ != seen; });
    if (stopping_) return;
    seen = round_;
    if (static_cast<unsigned>(id) > wanted_) continue;
    const std::function<void(int)>* task = task_;
    lock.unlock();
    std::exception_ptr failed;
    try {
      (*task)(id);
    } catch (...) {
      failed = std::current_exception();
    }
    lock.lock();
    if (failed && !failure_) failure_ = failed;
    if (--running_ == 0) done_.notify_one();
  }
}

SizeRunMatcher::SizeRunMatcher(FileSystem& fs, ProgressSink& progress, std::size_t budget, const CancelFlag* cancel,
                               std::uint64_t hashMask)
    : fs_(fs),
      progress_(progress),
      concurrent_(fs.concurrentReads()),
      budget_(budget),
      cancel_(cancel),
      hashMask_(hashMask),
      seed_(ProcessSeed()) {}

SizeRunMatcher::~SizeRunMatcher() {
  for (Member& m : members_) closeMember(m);
}

bool SizeRunMatcher::ensureOpen(Member& m, std::string& name, bool showDetail) {
  if (m.handle >= 0) return true;
  const FileRef ref = (*memberOf_)(m.position);
  if (showDetail && progress_.wantsDetail()) {
    name.clear();
    ref.Dir->AppendPath(name);
    name.append(ref.Name);
    progress_.setDetail(name);
    progress_.refresh();
  }
  m.handle = fs_.openForReading(*ref.Dir, ref.Name, ref.Recorded);
  opened(m);
  if (m.handle < 0) {
    failMember(m, MeansChangedSinceTheScan(errno) ? "changed since the search" : std::strerror(errno));
    return false;
  }
  if (adviseSequential_) fs_.adviseSequential(m.handle);
  return true;
}

void SizeRunMatcher::closeMember(Member& m) {
  if (m.handle >= 0) fs_.closeFile(m.handle);
  m.handle = -1;
}

void SizeRunMatcher::leave(Member& m) {
  if (m.left) return;
  m.left = true;
  decided(m);
  opened(m, false);
  if (m.expected > m.readBytes) tally_->skipped.fetch_add(m.expected - m.readBytes, std::memory_order_relaxed);
}

void SizeRunMatcher::decided(Member& m) {
  if (m.decided) return;
  m.decided = true;
  runUndecidedRest_.fetch_sub(runSize_ - std::min<std::uint64_t>(runSize_, kScreenBlock), std::memory_order_relaxed);
}

void SizeRunMatcher::replan(const Class& cls, std::uint64_t extra) {
  for (std::uint32_t i : cls) members_[i].expected += extra;
  tally_->planned.fetch_add(extra * cls.size(), std::memory_order_relaxed);
}

void SizeRunMatcher::helpLead(SizeRunMatcher& lead) {
  lead_ = &lead;
  tally_ = lead.tally_;
  forecast_ = lead.forecast_;
  start_ = lead.start_;
  lead.helpers_.push_back(this);
}

void SizeRunMatcher::runOnThreads(unsigned threads, SeekCost cost, const std::function<void(int)>& task) {
  if (!pool_) pool_ = std::make_unique<ReaderPool>();
  tally_->together = threads > 1;
  tally_->cost = cost;
  pool_->run(threads - 1, task);
  tally_->together = false;
}

bool SizeRunMatcher::inMemory(const Class& cls, std::uint64_t offset) {
  for (std::uint32_t i : cls) {
    const Member& m = members_[i];
    if (m.handle < 0 || !fs_.inMemory(m.handle, offset)) return false;
  }
  return true;
}

double SizeRunMatcher::seconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void SizeRunMatcher::report() {
  if (lead_ || !progress_.wantsCounts()) return;
  const std::uint64_t read = tally_->read.load(std::memory_order_relaxed);
  const std::uint64_t skipped = tally_->skipped.load(std::memory_order_relaxed);
  const std::uint64_t planned = tally_->planned.load(std::memory_order_relaxed);
  // What the runs in hand still read: every planned byte not read nor let
  // go, but of what lies past the heads of files whose heads were not
  // compared yet only the share that the files done so far read (most
  // files are told apart by their heads).
  const double unread = static_cast<double>(planned > skipped + read ? planned - skipped - read : 0);
  const double share = forecast_ ? forecast_->share() : 1.0;
  double undecided = static_cast<double>(runUndecidedRest_.load(std::memory_order_relaxed));
  double unopened = static_cast<double>(runUnopened_.load(std::memory_order_relaxed));
  for (const SizeRunMatcher* h : helpers_) {
    undecided += static_cast<double>(h->runUndecidedRest_.load(std::memory_order_relaxed));
    unopened += static_cast<double>(h->runUnopened_.load(std::memory_order_relaxed));
  }
  const double runBytes = std::max(0.0, unread - (1 - share) * undecided);
  if (!forecast_) {
    progress_.setCompared(read, read + static_cast<std::uint64_t>(runBytes));
    progress_.refresh();
    return;
  }
  const ContentForecast::Now now =
      forecast_->now(seconds(), static_cast<double>(tally_->opened.load(std::memory_order_relaxed)),
                     static_cast<double>(read), unopened, runBytes);
  progress_.setTimeLeft(now.secondsLeft);
  progress_.setCompared(read, read + static_cast<std::uint64_t>(now.bytesLeft));
  progress_.refresh();
}

void SizeRunMatcher::failMember(Member& m, const char* reason) {
  leave(m);
  closeMember(m);
  // A file passed over because the search was stopped was not unreadable.
  if (m.failed || !unread_ || IsCancelled(cancel_)) return;
  m.failed = true;
  std::lock_guard<std::mutex> lock(unreadMutex_);
  unread_->push_back({m.position, reason});
}

void SizeRunMatcher::closeAll(const Class& cls) {
  for (std::uint32_t i : cls) deferClose(members_[i]);
  flushCloses();
}

void SizeRunMatcher::deferClose(Member& m) {
  if (m.handle < 0) return;
  closing_.push_back(m.handle);
  m.handle = -1;
  if (closing_.size() >= kBatchFiles) flushCloses();
}

void SizeRunMatcher::flushCloses() {
  fs_.closeBatch(closing_.data(), closing_.size());
  closing_.clear();
}

void SizeRunMatcher::locate(Member& m) {
  if (!locateUseful_) return;
  std::uint64_t offset = 0;
  if (m.handle >= 0 && fs_.physicalOffset(m.handle, offset)) m.place = offset;
}

void SizeRunMatcher::sortByPlace(Class& cls) const {
  std::sort(cls.begin(), cls.end(), [&](std::uint32_t a, std::uint32_t b) {
    const Member& x = members_[a];
    const Member& y = members_[b];
    return x.place != y.place ? x.place < y.place : x.position < y.position;
  });
}

unsigned SizeRunMatcher::readersFor(SeekCost cost, bool shortReads) const {
  if (!concurrent_) return 1;
  // Solid state answers many requests at once, and so does a spinning disk
  // asked for one block of each of many files (a head or a tail): taken in
  // the order they lie, several requests in flight let the disk's queue
  // serve them in one sweep. The threads mostly wait on the device, so more
  // of them than cores pay. (The core count is asked once: the C library
  // reads it from sysfs at every call.)
  static const unsigned many = std::clamp(std::thread::hardware_concurrency(), 4u, 8u);
  switch (cost) {
    case SeekCost::Remote:
      // Every request waits on a server: as many in flight as the
      // threads allow, whatever the reads.
      return kRemoteReaders;
    case SeekCost::High:
      // Reads through the bodies of files on one thread, so that two never
      // pull the heads back and forth between files.
      return shortReads ? 4 : 1;
    case SeekCost::Low:
      return many;
    case SeekCost::Unknown:
      break;
  }
  // Memory or a network: the cores' worth.
  return 2;
}

template <class Fn>
void SizeRunMatcher::forEachSlice(std::size_t count, std::size_t slice, Fn fn) {
  const std::size_t slices = (count + slice - 1) / slice;
  auto run = [&](std::size_t k, std::string& name, bool showDetail, int thread) {
    fn(k * slice, std::min(count, (k + 1) * slice), name, showDetail, thread);
    if (thread == 0) report();
  };
  if (readers_ <= 1 || count < kParallelFiles) {
    for (std::size_t k = 0; k < slices; ++k) run(k, name_, showDetail_ && !lead_, 0);
    return;
  }
  // Opening, reading and closing small files is mostly system-call and
  // disk time, which more threads overlap. Every thread takes the next
  // slice in turn, so the reads still move across the disk in one
  // direction. Each call touches only its own slots and members.
  const unsigned helpers = static_cast<unsigned>(std::min<std::size_t>(readers_, slices)) - 1;
  std::atomic<std::size_t> next{0};
  const std::function<void(int)> task = [&](int thread) {
    try {
      std::string& name = thread == 0 ? name_ : workerNames_[static_cast<std::size_t>(thread) - 1];
      for (std::size_t k; (k = next.fetch_add(1)) < slices;) run(k, name, thread == 0 && showDetail_ && !lead_, thread);
    } catch (...) {
      next.store(slices);
      throw;
    }
  };
  if (!pool_) pool_ = std::make_unique<ReaderPool>();
  pool_->run(helpers, task);
}

template <class Fn>
void SizeRunMatcher::forEachFile(std::size_t count, Fn fn) {
  forEachSlice(count, 1, [&](std::size_t j, std::size_t, std::string& name, bool showDetail, int thread) {
    fn(j, name, showDetail, thread);
  });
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

void SizeRunMatcher::readSlice(const Class& cls, std::size_t begin, std::size_t end, std::uint64_t offset,
                               std::size_t length, bool expectEnd, bool keepOpen, bool locateFiles,
                               unsigned char* base, std::string& name, bool showDetail) {
  const std::size_t stride = length + 1;
  auto at = [&](std::size_t j) { return base + (j - begin) * stride; };
  FileSystem::BatchRead reads[kBatchFiles];
  std::size_t slots[kBatchFiles];
  std::size_t asked = 0;
  // The files not open yet are opened (and checked) together.
  FileSystem::BatchOpen opens[kBatchFiles];
  std::size_t opening[kBatchFiles];
  std::size_t toOpen = 0;
  for (std::size_t j = begin; j < end; ++j) {
    Member& m = members_[cls[j]];
    if (IsCancelled(cancel_)) {
      closeMember(m);
      continue;
    }
    if (m.handle >= 0) {
      reads[asked] = {m.handle, at(j), expectEnd ? length + 1 : length, offset, -1};
      slots[asked++] = j;
      continue;
    }
    const FileRef ref = (*memberOf_)(m.position);
    opens[toOpen] = {ref.Dir, ref.Name, ref.Recorded, -1, 0};
    opening[toOpen++] = j;
  }
  if (toOpen > 0 && showDetail && progress_.wantsDetail()) {
    name.clear();
    opens[0].dir->AppendPath(name);
    name.append(opens[0].name);
    progress_.setDetail(name);
    progress_.refresh();
  }
  fs_.openBatch(opens, toOpen);
  for (std::size_t k = 0; k < toOpen; ++k) {
    const std::size_t j = opening[k];
    Member& m = members_[cls[j]];
    m.handle = opens[k].handle;
    opened(m);
    if (m.handle < 0) {
      failMember(m, MeansChangedSinceTheScan(opens[k].error) ? "changed since the search" : std::strerror(opens[k].error));
      continue;
    }
    if (adviseSequential_) fs_.adviseSequential(m.handle);
    reads[asked] = {m.handle, at(j), expectEnd ? length + 1 : length, offset, -1};
    slots[asked++] = j;
  }
  if (IsCancelled(cancel_)) {
    for (std::size_t i = 0; i < asked; ++i) closeMember(members_[cls[slots[i]]]);
    return;
  }
  fs_.readBatch(reads, asked);
  int closing[kBatchFiles];
  std::size_t closes = 0;
  for (std::size_t i = 0; i < asked; ++i) {
    const std::size_t j = slots[i];
    Member& m = members_[cls[j]];
    // Exactly the block, and with expectEnd nothing after it (a file
    // that grew delivers the extra byte). A read that fell short is
    // finished the plain way.
    const long got = reads[i].result;
    bool ok = got == static_cast<long>(length);
    if (!ok && got >= 0 && got < static_cast<long>(length)) ok = readExactly(m.handle, at(j), length, offset, expectEnd);
    if (!ok) {
      failMember(m, got < 0 ? "could not be read" : "changed since the search");
      continue;
    }
    if (locateFiles) locate(m);
    counted(m, length);
    if (!keepOpen) {
      closing[closes++] = m.handle;
      m.handle = -1;
    }
    readOk_[j] = 1;
  }
  fs_.closeBatch(closing, closes);
}

void SizeRunMatcher::readBlocks(Class& cls, std::uint64_t offset, std::size_t length, bool expectEnd,
                                bool keepOpen, bool locateFiles) {
  // One byte more than the block shows whether a file that must end here
  // has grown.
  const std::size_t stride = length + 1;
  const std::size_t count = cls.size();
  arena_.ensure(count * stride);
  readOk_.assign(count, 0);
  // Each slice of files is opened, then read in one batch, so the device
  // is asked for all of their blocks together.
  forEachSlice(count, kBatchFiles, [&](std::size_t begin, std::size_t end, std::string& name, bool showDetail, int) {
    unsigned char* base = arena_.data() + begin * stride;
    readSlice(cls, begin, end, offset, length, expectEnd, keepOpen, locateFiles, base, name, showDetail);
    if (!learning_) return;
    // The store keeps every file's byte sum, alone or not; split() sums
    // a class's block once only when nothing is learnt.
    for (std::size_t j = begin; j < end; ++j) {
      if (!readOk_[j]) continue;
      const unsigned char* block = base + (j - begin) * stride;
      learnBlock(members_[cls[j]], offset, block, length, false);
      members_[cls[j]].sum += ByteSum(block, length);
    }
  });
  std::size_t kept = 0;
  for (std::size_t j = 0; j < count; ++j) {
    if (!readOk_[j]) continue;
    if (kept != j) std::memmove(arena_.data() + kept * stride, arena_.data() + j * stride, length);
    cls[kept++] = cls[j];
  }
  cls.resize(kept);
}

void SizeRunMatcher::split(const Class& cls, std::size_t length, std::vector<Class>& into) {
  const std::size_t stride = length + 1;
  const std::size_t count = cls.size();
  auto same = [&](std::size_t a, std::size_t b) {
    return std::memcmp(arena_.data() + a * stride, arena_.data() + b * stride, length) == 0;
  };
  // firstOf_[j]: the first slot whose block equals slot j's.
  firstOf_.resize(count);
  if (count <= kLinearSplit) {
    for (std::size_t j = 0; j < count; ++j) {
      std::size_t r = 0;
      while (r < j && (firstOf_[r] != r || !same(r, j))) ++r;
      firstOf_[j] = static_cast<std::uint32_t>(r);
    }
  } else {
    // Slots side by side by a hash of the whole block; only unequal blocks
    // whose hashes collide are then compared with more than one other.
    hashes_.resize(count);
    order_.resize(count);
    for (std::size_t j = 0; j < count; ++j) {
      hashes_[j] = BlockHash(arena_.data() + j * stride, length, seed_) & hashMask_;
      order_[j] = static_cast<std::uint32_t>(j);
    }
    std::sort(order_.begin(), order_.end(), [&](std::uint32_t a, std::uint32_t b) {
      return hashes_[a] != hashes_[b] ? hashes_[a] < hashes_[b] : a < b;
    });
    for (std::size_t k = 0; k < count;) {
      std::size_t e = k + 1;
      while (e < count && hashes_[order_[e]] == hashes_[order_[k]]) ++e;
      for (std::size_t q = k; q < e; ++q) {
        const std::uint32_t j = order_[q];
        std::size_t r = k;
        while (r < q && (firstOf_[order_[r]] != order_[r] || !same(order_[r], j))) ++r;
        firstOf_[j] = r < q ? order_[r] : j;
      }
      k = e;
    }
  }
  // Classes of two or more, in the order of their first slots, members in
  // slot order; a file alike with no other is let go. The block's byte sum
  // is taken once for each class (its members' blocks are equal).
  partOf_.assign(count, 0);
  for (std::size_t j = 0; j < count; ++j) ++partOf_[firstOf_[j]];
  constexpr std::uint32_t kAlone = ~0u;
  const std::size_t firstClass = into.size();
  classSums_.clear();
  for (std::size_t j = 0; j < count; ++j) {
    const std::uint32_t first = firstOf_[j];
    if (first == j) {
      if (partOf_[j] < 2) {
        partOf_[j] = kAlone;
        leave(members_[cls[j]]);
        deferClose(members_[cls[j]]);
        continue;
      }
      const std::uint32_t size = partOf_[j];
      partOf_[j] = static_cast<std::uint32_t>(into.size());
      into.emplace_back();
      into.back().reserve(size);
      classSums_.push_back(learning_ ? 0 : ByteSum(arena_.data() + j * stride, length));
    }
    into[partOf_[first]].push_back(cls[j]);
    members_[cls[j]].sum += classSums_[partOf_[first] - firstClass];
  }
  flushCloses();
}

void SizeRunMatcher::body(Class cls, std::uint64_t from, std::uint64_t to, std::vector<Class>& done) {
  // While learning, one digest of the body a class: its members' bytes are
  // equal so far, so each part it splits into goes on with a copy, fed the
  // block of any one of its members.
  struct Pending {
    Class cls;
    std::uint64_t offset;
    std::unique_ptr<DigestStream> digest;
  };
  std::vector<Pending> pending;
  pending.push_back({std::move(cls), from, learning_ ? std::make_unique<DigestStream>() : nullptr});
  std::vector<Class> parts;
  std::vector<std::unique_ptr<DigestStream>> digests;
  while (!pending.empty()) {
    Class c = std::move(pending.back().cls);
    std::uint64_t offset = pending.back().offset;
    std::unique_ptr<DigestStream> digest = std::move(pending.back().digest);
    pending.pop_back();
    const bool keepOpen = c.size() <= kMaxOpen;
    const std::size_t block = seekCost_ == SeekCost::Remote
                                  ? std::max(BodyBlockFor(c.size(), budget_),
                                             std::min(kRemoteBodyBlock, budget_ / std::max<std::size_t>(c.size(), 1)) &
                                                 ~(kMinBodyBlock - 1))
                                  : BodyBlockFor(c.size(), budget_);
    while (offset < to) {
      const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(block, to - offset));
      readBlocks(c, offset, length, false, keepOpen, false);
      offset += length;
      parts.clear();
      if (c.size() >= 2) {
        if (digest && slotOf_.size() < members_.size()) slotOf_.resize(members_.size());
        for (std::uint32_t j = 0; digest && j < c.size(); ++j) slotOf_[c[j]] = j;
        split(c, length, parts);
      } else {
        for (std::uint32_t i : c) leave(members_[i]);
        closeAll(c);
      }
      if (digest && offset == to && c.size() >= 2) {
        // A member left alone by the last block was read to its body's end
        // all the same: its digest is the class's with its own block.
        inPart_.assign(c.size(), 0);
        for (const Class& part : parts) {
          for (std::uint32_t i : part) inPart_[slotOf_[i]] = 1;
        }
        for (std::uint32_t j = 0; j < c.size(); ++j) {
          if (inPart_[j]) continue;
          const std::unique_ptr<DigestStream> own = digest->copy();
          own->add(arena_.data() + std::size_t{j} * (length + 1), length);
          Learnt& l = learnt_[members_[c[j]].position];
          l.body = own->finish();
          l.hasBody = true;
        }
      }
      if (parts.empty()) {
        c.clear();
        break;
      }
      digests.clear();
      if (digest) {
        for (std::size_t p = 1; p < parts.size(); ++p) digests.push_back(digest->copy());
        digests.insert(digests.begin(), std::move(digest));
        for (std::size_t p = 0; p < parts.size(); ++p) {
          digests[p]->add(arena_.data() + std::size_t{slotOf_[parts[p][0]]} * (length + 1), length);
        }
      }
      // Classes set aside let go of their files, so the files open at once
      // stay within one class's worth.
      for (std::size_t p = 1; p < parts.size(); ++p) {
        if (members_.size() > kMaxOpen) closeAll(parts[p]);
        pending.push_back({std::move(parts[p]), offset, digests.empty() ? nullptr : std::move(digests[p])});
      }
      c = std::move(parts[0]);
      if (!digests.empty()) digest = std::move(digests[0]);
    }
    if (c.size() >= 2) {
      if (digest) {
        const Digest d = digest->finish();
        for (std::uint32_t i : c) {
          learnt_[members_[i].position].body = d;
          learnt_[members_[i].position].hasBody = true;
        }
      }
      closeAll(c);
      done.push_back(std::move(c));
    }
  }
}

void SizeRunMatcher::matchInMemory(Class all, std::uint64_t size, std::vector<Class>& classes, bool headsAlike) {
  const bool keepOpen = all.size() <= kMaxOpen;
  // Files known to share their heads' hashes are most likely copies: a
  // small one is read whole at once rather than opened for each stage.
  const std::uint64_t head = headsAlike && size <= kWholeFile ? size : std::min<std::uint64_t>(size, kScreenBlock);
  const bool wholeInHead = head == size;

  showDetail_ = true;
  adviseSequential_ = false;
  readers_ = readersFor(seekCost_, true);
  readBlocks(all, 0, static_cast<std::size_t>(head), wholeInHead, keepOpen && !wholeInHead, false);
  showDetail_ = false;
  std::vector<Class> afterHead;
  if (all.size() >= 2) {
    split(all, static_cast<std::size_t>(head), wholeInHead ? classes : afterHead);
  } else {
    for (std::uint32_t i : all) leave(members_[i]);
    closeAll(all);
  }
  headsCompared(&all, keepOpen ? std::vector<Class>() : afterHead);

  std::vector<Class> afterTail;
  const std::uint64_t tailStart = std::max(head, size - std::min<std::uint64_t>(size, kScreenBlock));
  const std::size_t tailLength = static_cast<std::size_t>(size - tailStart);
  for (Class& c : afterHead) {
    // Only files whose head another shares are located: files still open
    // before their tail is read, the others while it is read, for the body.
    if (keepOpen) {
      for (std::uint32_t i : c) locate(members_[i]);
      sortByPlace(c);
    }
    readBlocks(c, tailStart, tailLength, true, keepOpen, !keepOpen);
    afterTail.clear();
    if (c.size() >= 2) {
      split(c, tailLength, afterTail);
    } else {
      for (std::uint32_t i : c) leave(members_[i]);
      closeAll(c);
    }
    for (Class& t : afterTail) {
      if (tailStart > head) {
        sortByPlace(t);
        adviseSequential_ = true;
        readers_ = readersFor(seekCost_, false);
        // Runs matched at once on a spinning disk take turns through their
        // bodies, so that the disk's head does not go back and forth
        // between them; bodies already in memory need no turn.
        std::unique_lock<std::mutex> turn;
        if (tally_->together && tally_->cost == SeekCost::High && !inMemory(t, head)) {
          turn = std::unique_lock<std::mutex>(tally_->bodyTurn);
        }
        body(std::move(t), head, tailStart, classes);
        readers_ = readersFor(seekCost_, true);
        adviseSequential_ = false;
      } else {
        classes.push_back(std::move(t));
      }
    }
  }
}

void SizeRunMatcher::hashPass(Class& cls, const std::vector<Range>& ranges, std::uint64_t size,
                              bool locateFiles, std::vector<Class>& into) {
  const std::size_t count = cls.size();
  hashes_.assign(count, 0);
  readOk_.assign(count, 0);
  std::uint64_t longest = 0;
  for (const Range& r : ranges) longest = std::max(longest, r.to - r.from);
  const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(longest, kChunk));
  for (auto& buffer : scratch_) {
    if (buffer.size() < piece + 1) buffer.resize(piece + 1);
  }
  forEachFile(count, [&](std::size_t j, std::string& name, bool showDetail, int thread) {
    Member& m = members_[cls[j]];
    if (IsCancelled(cancel_) || !ensureOpen(m, name, showDetail)) return;
    if (locateFiles) locate(m);
    unsigned char* buffer = scratch_[thread].data();
    std::uint64_t h = seed_;
    std::uint32_t s = 0;
    for (const Range& r : ranges) {
      for (std::uint64_t at = r.from; at < r.to;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece, r.to - at));
        if (!readExactly(m.handle, buffer, n, at, at + n == size)) {
          failMember(m, "could not be read to its recorded end");
          return;
        }
        std::uint32_t part = 0;
        h = HashAndSum(buffer, n, h, part);
        s += part;
        if (learning_) learnBlock(m, at, buffer, n, true);
        counted(m, n);
        at += n;
      }
    }
    closeMember(m);
    m.sum += s;
    hashes_[j] = h & hashMask_;
    readOk_[j] = 1;
  });
  groupByHash(cls, into);
}

void SizeRunMatcher::hashBlocks(Class& cls, std::uint64_t offset, std::size_t length, bool expectEnd,
                                std::vector<Class>& into) {
  // Each slice of files is opened, read and closed in batches into its
  // reading thread's own buffer, which stays in the processor's cache,
  // and hashed and summed there.
  const std::size_t stride = length + 1;
  const std::size_t count = cls.size();
  for (auto& buffer : scratch_) {
    if (buffer.size() < kBatchFiles * stride) buffer.resize(kBatchFiles * stride);
  }
  hashes_.assign(count, 0);
  readOk_.assign(count, 0);
  forEachSlice(count, kBatchFiles, [&](std::size_t begin, std::size_t end, std::string& name, bool showDetail,
                                       int thread) {
    unsigned char* base = scratch_[static_cast<std::size_t>(thread)].data();
    readSlice(cls, begin, end, offset, length, expectEnd, false, false, base, name, showDetail);
    for (std::size_t j = begin; j < end; ++j) {
      if (!readOk_[j]) continue;
      std::uint32_t sum = 0;
      const unsigned char* block = base + (j - begin) * stride;
      hashes_[j] = HashAndSum(block, length, seed_, sum) & hashMask_;
      members_[cls[j]].sum += sum;
      if (learning_) learnBlock(members_[cls[j]], offset, block, length, true);
    }
  });
  groupByHash(cls, into);
}

void SizeRunMatcher::groupByHash(Class& cls, std::vector<Class>& into) {
  const std::size_t count = cls.size();
  std::vector<std::uint32_t> slots;
  slots.reserve(count);
  for (std::uint32_t j = 0; j < count; ++j) {
    if (readOk_[j]) slots.push_back(j);
  }
  // Equal hashes side by side, each class in the order of the disk.
  std::sort(slots.begin(), slots.end(), [&](std::uint32_t a, std::uint32_t b) {
    if (hashes_[a] != hashes_[b]) return hashes_[a] < hashes_[b];
    const Member& x = members_[cls[a]];
    const Member& y = members_[cls[b]];
    return x.place != y.place ? x.place < y.place : x.position < y.position;
  });
  for (std::size_t k = 0; k < slots.size();) {
    std::size_t e = k + 1;
    while (e < slots.size() && hashes_[slots[e]] == hashes_[slots[k]]) ++e;
    if (e - k >= 2) {
      Class part;
      part.reserve(e - k);
      for (std::size_t q = k; q < e; ++q) part.push_back(cls[slots[q]]);
      into.push_back(std::move(part));
    } else {
      leave(members_[cls[slots[k]]]);
    }
    k = e;
  }
  cls.clear();
}

void SizeRunMatcher::confirm(Class cls, std::uint64_t size, std::vector<Class>& done) {
  const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(size, kChunk));
  if (reference_.size() < piece + 1) reference_.resize(piece + 1);
  for (auto& buffer : scratch_) {
    if (buffer.size() < piece + 1) buffer.resize(piece + 1);
  }
  enum : unsigned char { kAlike, kDiffers, kFailed };
  std::vector<unsigned char> state;
  while (cls.size() >= 2 && !IsCancelled(cancel_)) {
    // Each round reads its files whole once more: what an earlier round
    // planned and did not read is let go.
    for (std::uint32_t i : cls) {
      Member& m = members_[i];
      leave(m);
      m.left = false;
      m.expected = m.readBytes;
    }
    replan(cls, size);
    // The first file is the one the others are compared with; they are
    // taken in slices of files held open together, read in step with it.
    Member& reference = members_[cls[0]];
    Class alike{cls[0]}, differ;
    bool referenceFailed = false;
    std::size_t next = 1;
    while (next < cls.size()) {
      const std::size_t end = std::min(cls.size(), next + kMaxOpen);
      state.assign(end - next, kAlike);
      for (std::uint64_t at = 0; at < size && !referenceFailed; at += piece) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece, size - at));
        const bool last = at + n == size;
        if (!ensureOpen(reference, name_, false)) {
          referenceFailed = true;
          break;
        }
        if (!readExactly(reference.handle, reference_.data(), n, at, last)) {
          failMember(reference, "could not be read to its recorded end");
          referenceFailed = true;
          break;
        }
        counted(reference, n);
        forEachFile(end - next, [&](std::size_t j, std::string& name, bool, int thread) {
          if (state[j] != kAlike) return;
          Member& m = members_[cls[next + j]];
          if (IsCancelled(cancel_) || !ensureOpen(m, name, false)) {
            state[j] = kFailed;
            return;
          }
          unsigned char* buffer = scratch_[thread].data();
          if (!readExactly(m.handle, buffer, n, at, last)) {
            state[j] = kFailed;
            failMember(m, "could not be read to its recorded end");
            return;
          }
          counted(m, n);
          if (std::memcmp(buffer, reference_.data(), n) != 0) {
            state[j] = kDiffers;
            leave(m);
            closeMember(m);
          }
        });
      }
      for (std::size_t i = next; i < end; ++i) closeMember(members_[cls[i]]);
      if (referenceFailed) break;
      for (std::size_t j = 0; j < state.size(); ++j) {
        if (state[j] == kAlike) alike.push_back(cls[next + j]);
        if (state[j] == kDiffers) differ.push_back(cls[next + j]);
      }
      next = end;
    }
    closeMember(reference);
    if (referenceFailed) {
      // The file compared with joins no class; the others are compared
      // again among themselves.
      Class rest(alike.begin() + 1, alike.end());
      rest.insert(rest.end(), cls.begin() + static_cast<std::ptrdiff_t>(next), cls.end());
      rest.insert(rest.end(), differ.begin(), differ.end());
      sortByPlace(rest);
      cls = std::move(rest);
      continue;
    }
    if (alike.size() >= 2) done.push_back(std::move(alike));
    // Files whose hashes agreed with the reference's but whose bytes did not.
    cls = std::move(differ);
  }
}

void SizeRunMatcher::matchLarge(Class all, std::uint64_t size, std::vector<Class>& classes) {
  const std::uint64_t head = std::min<std::uint64_t>(size, kScreenBlock);
  const std::uint64_t tailStart = std::max(head, size - std::min<std::uint64_t>(size, kScreenBlock));
  const bool hasBody = tailStart > head;
  // The heads alone first: most files of a large run differ there, and a
  // tail read with each head would be read in vain for them.
  std::vector<Class> afterHead, afterEnds, hashed;
  showDetail_ = true;
  adviseSequential_ = false;
  readers_ = readersFor(seekCost_, true);
  hashBlocks(all, 0, static_cast<std::size_t>(head), head == size, afterHead);
  showDetail_ = false;
  headsCompared(nullptr, afterHead);
  // Classes whose heads fit the budget are compared byte by byte from
  // their start, in stages (small files whole at once): their heads are
  // read once more, the rest once. Classes go together up to kTogether
  // bytes of a stage (their heads differ, so the stages keep them apart),
  // so that the batches of reads stay full.
  const std::uint64_t stage = size <= kWholeFile ? size : head;
  Class together;
  auto compareTogether = [&] {
    if (together.empty()) return;
    sortByPlace(together);
    matchInMemory(std::move(together), size, classes, true);
    together.clear();
  };
  for (Class& c : afterHead) {
    if (IsCancelled(cancel_)) break;
    if (static_cast<std::uint64_t>(c.size()) * (head + 1) <= budget_) {
      replan(c, head);
      for (std::uint32_t i : c) members_[i].sum = 0;  // summed again as read again
      if (static_cast<std::uint64_t>(c.size()) * (stage + 1) > kTogether) {
        const bool whole = static_cast<std::uint64_t>(c.size()) * (stage + 1) <= budget_;
        matchInMemory(std::move(c), size, classes, whole);
        continue;
      }
      if (static_cast<std::uint64_t>(together.size() + c.size()) * (stage + 1) > kTogether) compareTogether();
      together.insert(together.end(), c.begin(), c.end());
      continue;
    }
    if (head == size) {
      hashed.push_back(std::move(c));
      continue;
    }
    readers_ = readersFor(seekCost_, true);
    hashBlocks(c, tailStart, static_cast<std::size_t>(size - tailStart), true, hasBody ? afterEnds : hashed);
  }
  if (!IsCancelled(cancel_)) compareTogether();
  readers_ = readersFor(seekCost_, false);
  std::vector<std::pair<Class, std::uint64_t>> pending;
  for (Class& c : afterEnds) pending.emplace_back(std::move(c), head);
  std::vector<Class> parts;
  adviseSequential_ = true;
  while (!pending.empty()) {
    Class c = std::move(pending.back().first);
    const std::uint64_t offset = pending.back().second;
    pending.pop_back();
    const std::uint64_t stretch =
        std::min(tailStart - offset, std::max<std::uint64_t>(kFirstStretch, 7 * (offset - head)));
    parts.clear();
    // Files that reach the body are located, and the passes after this one
    // and the comparison take them in that order.
    hashPass(c, {{offset, offset + stretch}}, size, true, parts);
    for (Class& p : parts) {
      if (offset + stretch < tailStart) {
        pending.emplace_back(std::move(p), offset + stretch);
      } else {
        hashed.push_back(std::move(p));
      }
    }
  }
  adviseSequential_ = size > 2 * kScreenBlock;
  for (Class& c : hashed) confirm(std::move(c), size, classes);
  adviseSequential_ = false;
}

void SizeRunMatcher::begin(std::uint64_t size, std::uint32_t count, const MemberOf& memberOf,
                           const InodeOf* inodeOf, SeekCost seekCost, std::vector<UnreadMember>* unread, Class& all) {
  memberOf_ = &memberOf;
  unread_ = unread;
  seekCost_ = seekCost;
  runSize_ = size;
  tally_->planned.fetch_add(size * count, std::memory_order_relaxed);
  runUnopened_ = count;
  runUndecidedRest_ = (size - std::min<std::uint64_t>(size, kScreenBlock)) * count;
  // Where a file's data lies orders reads only on a disk that seeks, and
  // only files read past their head and tail have a body to read in that
  // order; elsewhere the inode number orders them and no call is spent.
  locateUseful_ = seekCost == SeekCost::High && size > 2 * kScreenBlock;
  const unsigned threads = std::max(readersFor(seekCost, true), readersFor(seekCost, false));
  if (scratch_.size() < threads) scratch_.resize(threads);
  if (workerNames_.size() + 1 < threads) workerNames_.resize(threads - 1);
  members_.clear();
  members_.reserve(count);
  all.assign(count, 0);
  for (std::uint32_t i = 0; i < count; ++i) {
    Member m{inodeOf ? (*inodeOf)(i) : i, i, -1, 0};
    m.expected = size;
    members_.push_back(m);
    all[i] = i;
  }
  sortByPlace(all);
  learnt_.clear();
  if (learning_) learnt_.resize(count);
  changed_.clear();
}

template <class SumOf>
void SizeRunMatcher::end(std::vector<Class>& classes, std::vector<MatchedClass>& out, SumOf sumOf) {
  for (Member& m : members_) closeMember(m);
  for (Learnt& l : learnt_) l.stream.reset();
  // Files in no class have left the question, whatever of them was unread.
  for (const Class& c : classes) {
    for (std::uint32_t i : c) members_[i].left = true;
  }
  // What the files read past their heads, for the share the forecast
  // expects of files to come.
  std::uint64_t restPlanned = 0, restRead = 0;
  const std::uint64_t head = std::min<std::uint64_t>(runSize_, kScreenBlock);
  for (Member& m : members_) {
    leave(m);
    decided(m);
    opened(m, false);
    const std::uint64_t read = std::min(m.readBytes, runSize_);
    restPlanned += runSize_ - head;
    restRead += read > head ? read - head : 0;
  }
  if (forecast_) forecast_->fileDone(restPlanned, restRead);
  report();

  const std::size_t first = out.size();
  for (Class& c : classes) {
    MatchedClass mc;
    mc.Checksum = sumOf(c);
    mc.Members.reserve(c.size());
    for (std::uint32_t i : c) mc.Members.push_back(members_[i].position);
    std::sort(mc.Members.begin(), mc.Members.end());
    out.push_back(std::move(mc));
  }
  std::sort(out.begin() + static_cast<std::ptrdiff_t>(first), out.end(),
            [](const MatchedClass& a, const MatchedClass& b) {
              return a.Checksum != b.Checksum ? a.Checksum < b.Checksum : a.Members[0] < b.Members[0];
            });
  memberOf_ = nullptr;
  unread_ = nullptr;
}

void SizeRunMatcher::match(std::uint64_t size, std::uint32_t count, const MemberOf& memberOf,
                           std::vector<MatchedClass>& out, const InodeOf* inodeOf, SeekCost seekCost,
                           std::vector<UnreadMember>* unread) {
  Class all;
  begin(size, count, memberOf, inodeOf, seekCost, unread, all);
  std::vector<Class> classes;
  const std::uint64_t head = std::min<std::uint64_t>(size, kScreenBlock);
  if (static_cast<std::uint64_t>(count) * (head + 1) <= budget_) {
    matchInMemory(std::move(all), size, classes);
  } else {
    matchLarge(std::move(all), size, classes);
  }
  end(classes, out, [&](const Class& c) { return members_[c[0]].sum; });
}

void SizeRunMatcher::learnBlock(const Member& m, std::uint64_t offset, const unsigned char* data, std::size_t n,
                                 bool body) {
  Learnt& l = learnt_[m.position];
  const ContentParts parts(runSize_);
  if (offset == 0 && n == parts.Size && parts.HasTail()) {
    // A file read whole at once (a small one known to share its head's
    // hash): its head, body and tail in turn.
    learnBlock(m, 0, data, static_cast<std::size_t>(parts.HeadEnd), false);
    if (parts.HasBody()) {
      l.body = DigestOf(data + parts.HeadEnd, static_cast<std::size_t>(parts.TailStart - parts.HeadEnd));
      l.hasBody = true;
    }
    learnBlock(m, parts.TailStart, data + parts.TailStart, static_cast<std::size_t>(parts.Size - parts.TailStart),
               false);
    return;
  }
  if (offset == 0 && n == parts.HeadEnd) {
    l.head = DigestOf(data, n);
    l.hasHead = true;
  } else if (parts.HasTail() && offset == parts.TailStart && offset + n == parts.Size) {
    l.tail = DigestOf(data, n);
    l.hasTail = true;
  } else if (body && !l.hasBody && offset >= parts.HeadEnd && offset + n <= parts.TailStart) {
    // The body is digested while its blocks come in order from its start;
    // a block out of order gives it up, and a read from the start begins
    // it again.
    if (offset == parts.HeadEnd) {
      l.stream = std::make_unique<DigestStream>();
      l.streamAt = offset;
    }
    if (!l.stream || l.streamAt != offset) {
      l.stream.reset();
      return;
    }
    l.stream->add(data, n);
    l.streamAt += n;
    if (l.streamAt == parts.TailStart) {
      l.body = l.stream->finish();
      l.hasBody = true;
      l.stream.reset();
    }
  }
}

bool SizeRunMatcher::learnt(std::uint32_t position, KnownContent& known) const {
  if (!learning_ || position >= learnt_.size() || members_[position].failed) return false;
  const Learnt& l = learnt_[position];
  const ContentParts parts(runSize_);
  bool added = false;
  if (parts.HasTail()) {
    if (l.hasHead && !known.HasHead) {
      known.HasHead = true;
      known.Head = ShortDigest(l.head);
      added = true;
    }
    if (l.hasTail && !known.HasTail) {
      known.HasTail = true;
      known.Tail = ShortDigest(l.tail);
      added = true;
    }
  }
  // Read whole: every part's digest and the byte sum of all of it.
  const bool whole = l.hasHead && (!parts.HasTail() || l.hasTail) && (!parts.HasBody() || l.hasBody);
  if (whole && !known.HasWhole) {
    known.HasWhole = true;
    known.Whole = HalfDigest(WholeDigest(parts, l.head, parts.HasTail() ? &l.tail : nullptr,
                                         parts.HasBody() ? &l.body : nullptr));
    known.Sum = members_[position].sum;
    added = true;
  }
  return added;
}

void SizeRunMatcher::digestPass(const Class& need, Part part) {
  if (need.empty()) return;
  const ContentParts parts(runSize_);
  std::vector<KnownContent>& known = *known_;
  const std::uint64_t from = part == Part::Tail ? parts.TailStart : 0;
  const std::uint64_t to = part == Part::Head ? parts.HeadEnd : parts.Size;
  const std::size_t piece = static_cast<std::size_t>(std::clamp<std::uint64_t>(to - from, 1, kChunk));
  for (auto& buffer : scratch_) {
    if (buffer.size() < piece + 1) buffer.resize(piece + 1);
  }
  forEachFile(need.size(), [&](std::size_t j, std::string& name, bool showDetail, int thread) {
    const std::uint32_t i = need[j];
    Member& m = members_[i];
    if (IsCancelled(cancel_) || !ensureOpen(m, name, showDetail)) return;
    unsigned char* buffer = scratch_[thread].data();
    // Each part's digest as its bytes come by, in order.
    DigestStream head, tail;
    std::optional<DigestStream> body;
    if (part == Part::Whole && parts.HasBody()) body.emplace();
    std::uint32_t sum = 0;
    for (std::uint64_t at = from; at < to;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece, to - at));
      if (!readExactly(m.handle, buffer, n, at, at + n == parts.Size)) {
        failMember(m, "could not be read to its recorded end");
        return;
      }
      counted(m, n);
      sum += ByteSum(buffer, n);
      // The piece cut where the parts meet.
      for (std::uint64_t p = at; p < at + n;) {
        const std::uint64_t cut = p < parts.HeadEnd ? parts.HeadEnd : p < parts.TailStart ? parts.TailStart : parts.Size;
        const std::uint64_t stop = std::min(cut, at + n);
        const unsigned char* bytes = buffer + (p - at);
        const std::size_t length = static_cast<std::size_t>(stop - p);
        if (p < parts.HeadEnd) {
          head.add(bytes, length);
        } else if (p < parts.TailStart) {
          body->add(bytes, length);
        } else {
          tail.add(bytes, length);
        }
        p = stop;
      }
      at += n;
    }
    closeMember(m);
    KnownContent& k = known[i];
    switch (part) {
      case Part::Head: {
        const Digest d = head.finish();
        if (parts.HasTail()) {
          k.HasHead = true;
          k.Head = ShortDigest(d);
        } else {
          k.HasWhole = true;
          k.Whole = HalfDigest(d);
          k.Sum = sum;
        }
        break;
      }
      case Part::Tail:
        k.HasTail = true;
        k.Tail = ShortDigest(tail.finish());
        break;
      case Part::Whole: {
        const Digest h = head.finish();
        const Digest t = tail.finish();
        Digest b{};
        if (body) b = body->finish();
        k.HasWhole = true;
        k.Whole = HalfDigest(WholeDigest(parts, h, parts.HasTail() ? &t : nullptr, body ? &b : nullptr));
        k.Sum = sum;
        if (parts.HasTail()) {
          k.HasHead = k.HasTail = true;
          k.Head = ShortDigest(h);
          k.Tail = ShortDigest(t);
        }
        break;
      }
    }
    changed_[i] = 1;
  });
}

template <class KeyOf>
void SizeRunMatcher::splitByKey(const Class& cls, KeyOf keyOf, std::vector<Class>& into) {
  // Members whose key is not known (they failed, or the search stopped
  // before they were read) join no class.
  Class kept;
  kept.reserve(cls.size());
  for (std::uint32_t i : cls) {
    if (!members_[i].failed && keyOf(i)) {
      kept.push_back(i);
    } else {
      leave(members_[i]);
    }
  }
  std::sort(kept.begin(), kept.end(), [&](std::uint32_t a, std::uint32_t b) {
    const auto ka = *keyOf(a), kb = *keyOf(b);
    if (ka != kb) return ka < kb;
    const Member& x = members_[a];
    const Member& y = members_[b];
    return x.place != y.place ? x.place < y.place : x.position < y.position;
  });
  for (std::size_t k = 0; k < kept.size();) {
    std::size_t e = k + 1;
    while (e < kept.size() && *keyOf(kept[e]) == *keyOf(kept[k])) ++e;
    if (e - k >= 2) {
      into.emplace_back(kept.begin() + static_cast<std::ptrdiff_t>(k), kept.begin() + static_cast<std::ptrdiff_t>(e));
    } else {
      leave(members_[kept[k]]);
    }
    k = e;
  }
}

void SizeRunMatcher::matchKnown(std::uint64_t size, std::uint32_t count, const MemberOf& memberOf,
                                std::vector<KnownContent>& known, std::vector<MatchedClass>& out,
                                const InodeOf* inodeOf, SeekCost seekCost, std::vector<UnreadMember>* unread) {
  Class all;
  begin(size, count, memberOf, inodeOf, seekCost, unread, all);
  known_ = &known;
  changed_.assign(count, 0);
  const ContentParts parts(size);
  auto lacking = [&](const Class& c, bool KnownContent::*field) {
    Class need;
    for (std::uint32_t i : c) {
      if (!(known[i].*field)) need.push_back(i);
    }
    return need;
  };
  auto headOf = [&](std::uint32_t i) {
    return known[i].HasHead ? std::optional<std::uint64_t>(known[i].Head) : std::nullopt;
  };
  auto tailOf = [&](std::uint32_t i) {
    return known[i].HasTail ? std::optional<std::uint64_t>(known[i].Tail) : std::nullopt;
  };
  auto wholeOf = [&](std::uint32_t i) {
    return known[i].HasWhole ? std::optional<std::array<unsigned char, 16>>(known[i].Whole) : std::nullopt;
  };
  std::vector<Class> classes, byHead, byTail;
  showDetail_ = true;
  adviseSequential_ = false;
  readers_ = readersFor(seekCost_, true);
  const bool allWhole = std::all_of(all.begin(), all.end(), [&](std::uint32_t i) { return known[i].HasWhole; });
  if (!parts.HasTail() || allWhole) {
    // One block, whose digest is the whole file's; or every whole known
    // (which tells all that heads and tails would).
    digestPass(lacking(all, &KnownContent::HasWhole), Part::Head);
    splitByKey(all, wholeOf, classes);
  } else {
    digestPass(lacking(all, &KnownContent::HasHead), Part::Head);
    splitByKey(all, headOf, byHead);
    showDetail_ = false;
    for (const Class& c : byHead) {
      digestPass(lacking(c, &KnownContent::HasTail), Part::Tail);
      splitByKey(c, tailOf, byTail);
    }
    readers_ = readersFor(seekCost_, false);
    adviseSequential_ = true;
    for (const Class& c : byTail) {
      digestPass(lacking(c, &KnownContent::HasWhole), Part::Whole);
      splitByKey(c, wholeOf, classes);
    }
    adviseSequential_ = false;
  }
  showDetail_ = false;
  end(classes, out, [&](const Class& c) { return known[c[0]].Sum; });
  known_ = nullptr;
}

}  // namespace detail

void FindIdenticalContents(GroupList& groups, const std::vector<TFileEntry>& files, FileSystem& fs,
                           ProgressSink& progress) {
  detail::AppendContentGroups(
      groups, files.size(), fs, progress, [&](std::size_t k) { return files[k].Size; },
      [&](std::size_t k) { return files[k].Ref(); },
      [&](std::size_t k) { return files[k].Inode; }, [&](std::size_t k) { return std::uint64_t{files[k].Device}; },
      [&](std::size_t k, std::uint32_t checksum) {
        TFileEntry e = files[k];
        e.Checksum = checksum;
        return e;
      },
      [](std::size_t, const std::string&) {});
}

}  // namespace twinsift
