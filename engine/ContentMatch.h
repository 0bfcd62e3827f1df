// The fast content check's core, shared by FindIdenticalContents and the
// search run (which keeps its records in a compact form of its own).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <thread>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ContentDigest.h"
#include "ContentMemory.h"
#include "FileSystem.h"
#include "Groups.h"
#include "Progress.h"
#include "SearchScope.h"
#include "TimeLeft.h"

namespace twinsift::detail {

// One class of two or more files of one size run with equal bytes.
struct MatchedClass {
  std::uint32_t Checksum = 0;          // byte sum of each member's contents
  std::vector<std::uint32_t> Members;  // positions in the run, ascending
};

// The run's member `position` as the scan recorded it: each open is checked
// against that record, so a file changed or put in its place since the scan
// is never compared in its stead.
using MemberOf = std::function<FileRef(std::uint32_t position)>;

// A member that left the comparison because it could not be read to its
// end as recorded: why, in a few lower-case words.
struct UnreadMember {
  std::uint32_t Position;
  std::string Reason;
};
// The inode number of the run's member `position`, the first guess at where
// its data lies on disk.
using InodeOf = std::function<std::uint64_t(std::uint32_t position)>;

// Stages of at least this many files are read by more than one thread.
constexpr std::size_t kParallelFiles = 64;

// The reading threads of one content check, made when a stage first wants
// them and kept until the check ends, so each keeps its io_uring ring for
// the whole search instead of a thread and a ring per stage.
class ReaderPool {
 public:
  ReaderPool() = default;
  ReaderPool(const ReaderPool&) = delete;
  ReaderPool& operator=(const ReaderPool&) = delete;
  ~ReaderPool();
  // Calls task(1) .. task(helpers) on helper threads and task(0) on the
  // calling thread, and returns once all of them have returned; the first
  // exception any of them threw is thrown again here. Only one thread may
  // call run at a time.
  void run(unsigned helpers, const std::function<void(int)>& task);

 private:
  void work(int id);

  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  const std::function<void(int)>* task_ = nullptr;
  unsigned wanted_ = 0;   // helpers taking part in the current round
  unsigned running_ = 0;  // of those, the ones not yet done
  std::uint64_t round_ = 0;
  bool stopping_ = false;
  std::exception_ptr failure_;
};

// Splits size runs into classes of equal bytes. Each stage reads its files
// in the order their data lies on disk: by inode number, and on a disk that
// seeks, files that go on past their first blocks by the physical offset of
// their first extent.
// Blocks of many files are asked for in batches, on as many threads as the
// device's seek cost calls for. No stage holds more than the matcher's
// budget of file data at once.
//
// A run whose first blocks fit the budget is read stage by stage, every byte
// at most once, and a file is read no further once no other file of its run
// can still equal it:
//   head: the first block of every file of the run;
//   tail: the last block of each file whose head another file shares;
//   body: what lies between, read in step in large blocks by the files that
//         still share everything so far, splitting them as blocks differ.
// A larger run is read one file at a time: its files are split by a hash of
// their heads. A class of equal head hashes whose heads fit the budget is
// then read in stages as above, from its heads on (a head is read twice, the
// rest once); a larger one is split by hashes of its tails, then of ever
// longer stretches of the body, and the files still alike at the end are
// compared byte by byte with one of them, so its duplicates are read twice.
//
// Classes are split through a hash of the whole block, so no content makes a
// split cost more than linear time in its files; equal bytes alone make a
// class. A file that can't be opened, fails a read, or turns out to hold
// other than exactly the recorded size in bytes (it changed since the scan)
// joins no class.
class SizeRunMatcher {
 public:
  static constexpr std::size_t kDefaultBudget = 16u << 20;

  // `budget`: the most file data held at once. Once `cancel` is set no
  // further file is read: the files not yet read (or not yet compared) join
  // no class, so a cancelled match never claims two files equal.
  // `hashMask` narrows the split hashes (tests set it to make unequal
  // blocks collide).
  SizeRunMatcher(FileSystem& fs, ProgressSink& progress, std::size_t budget = kDefaultBudget,
                 const CancelFlag* cancel = nullptr, std::uint64_t hashMask = ~std::uint64_t{0});
  SizeRunMatcher(const SizeRunMatcher&) = delete;
  SizeRunMatcher& operator=(const SizeRunMatcher&) = delete;
  ~SizeRunMatcher();

  // The forecast of the runs not in hand, which AppendContentGroups keeps;
  // without one, the progress counts tell of the runs matched so far.
  void setForecast(ContentForecast* forecast) { forecast_ = forecast; }
  // Makes this matcher one of several that match runs at once for one
  // check, each on a thread of its own: it counts into `lead`'s progress
  // counts and forecast, and never calls the progress sink (only the lead
  // reports, on the searching thread). `lead` must outlive it.
  void helpLead(SizeRunMatcher& lead);
  // Calls task(0) on the calling thread and task(1) .. task(threads - 1) on
  // the threads of this matcher's pool, and returns once all returned;
  // the matchers on those threads (helpers) match runs of a device of
  // `cost` meanwhile.
  void runOnThreads(unsigned threads, SeekCost cost, const std::function<void(int)>& task);
  // How many runs of few files are matched at once on `cost`'s device:
  // as many as its short reads are read by.
  unsigned runsAtOnce(SeekCost cost) const { return readersFor(cost, true); }
  // Seconds since the matcher was made, on the clock the forecast reads.
  double seconds() const;
  // Hands the progress sink the bytes compared, the bytes that will be
  // read in all (those read, and a forecast of those still to read) and
  // the time left, when it wants counts now. Searching thread only.
  void report();

  // Appends the classes of one run of `count` files of `size` bytes to
  // `out`, ordered by Checksum, then by first member; members ascend.
  // `seekCost` is that of the device the run's files lie on (the highest
  // where they lie on several); it chooses how many threads read.
  // Members that could not be read (not those passed over once `cancel`
  // was set) are appended to `unread` when it is given.
  void match(std::uint64_t size, std::uint32_t count, const MemberOf& memberOf, std::vector<MatchedClass>& out,
             const InodeOf* inodeOf = nullptr, SeekCost seekCost = SeekCost::Unknown,
             std::vector<UnreadMember>* unread = nullptr);

  // While set, match() also digests every block it reads (ContentDigest.h),
  // for the store of what was read.
  void setLearning(bool on) { learning_ = on; }
  // What the last match() learnt of member `position`, added to `known`
  // (what it lacks of the head's, the tail's and the whole file's
  // digests). True when anything was added; nothing is for a member that
  // could not be read.
  bool learnt(std::uint32_t position, KnownContent& known) const;

  // Matches a run as match() does, but by digests: `known[position]` is
  // what the store of what was read remembers of each member (nothing for
  // some). Members are split by their heads' digests, then their tails',
  // then their whole files', and only what a member's entry lacks is read;
  // what is read completes `known`, and changedKnown(position) tells which
  // members gained something. Classes are of equal whole digests: no bytes
  // are compared, which is the checked act's part before it removes any.
  void matchKnown(std::uint64_t size, std::uint32_t count, const MemberOf& memberOf,
                  std::vector<KnownContent>& known, std::vector<MatchedClass>& out, const InodeOf* inodeOf = nullptr,
                  SeekCost seekCost = SeekCost::Unknown, std::vector<UnreadMember>* unread = nullptr);
  bool changedKnown(std::uint32_t position) const {
    return position < changed_.size() && changed_[position] != 0;
  }

 private:
  struct Member {
    std::uint64_t place;  // inode number, then physical offset once known
    std::uint32_t position;
    int handle;           // -1 while closed
    std::uint32_t sum;    // byte sum of what has been read so far
    bool failed = false;  // reported as unreadable
    // For the progress counts: whether it has left the question (its
    // unread rest then counted as skipped), the bytes of it read so far
    // and the bytes it is planned to be read to.
    bool left = false;
    std::uint64_t readBytes = 0;
    std::uint64_t expected = 0;
    // For the forecast: whether it was ever opened, and whether its head
    // was compared with the others' (or it left before).
    bool wasOpened = false;
    bool decided = false;
  };
  using Class = std::vector<std::uint32_t>;  // indices into members_
  struct Range {
    std::uint64_t from, to;
  };
  // What reading taught of one member, while learning.
  struct Learnt {
    Digest head{}, tail{}, body{};
    bool hasHead = false, hasTail = false, hasBody = false;
    // The body's digest so far, while its blocks come in order.
    std::unique_ptr<DigestStream> stream;
    std::uint64_t streamAt = 0;
  };
  // The part of a file a digest pass reads.
  enum class Part { Head, Tail, Whole };

  // `name` is the calling thread's own buffer; only the calling thread that
  // runs the search may name files on the detail line.
  bool ensureOpen(Member& m, std::string& name, bool showDetail);
  void closeMember(Member& m);
  // Closes a member that could not be read and notes why (once).
  void failMember(Member& m, const char* reason);
  void closeAll(const Class& cls);
  // Closes a member's file with the next batch of closes (flushCloses);
  // searching thread only.
  void deferClose(Member& m);
  void flushCloses();
  // Counts a member's unread planned bytes as skipped: it has left the
  // question, or is planned again (replan). Any reading thread.
  void leave(Member& m);
  // Plans `extra` more bytes for each member of `cls`, which are read again
  // (hashed bytes compared byte by byte). Searching thread only.
  void replan(const Class& cls, std::uint64_t extra);
  // Adds to the bytes read, for the progress counts.
  void counted(Member& m, std::uint64_t bytes) {
    m.readBytes += bytes;
    tally_->read.fetch_add(bytes, std::memory_order_relaxed);
  }
  // A member's head was compared with the others', or it left before:
  // what lies past its head is forecast no longer. Any reading thread.
  void decided(Member& m);
  // The same for `compared` (all members when null), once their heads are
  // compared; the files of `reopened` are opened once more.
  void headsCompared(const Class* compared, const std::vector<Class>& reopened) {
    if (compared) {
      for (std::uint32_t i : *compared) decided(members_[i]);
    } else {
      for (Member& m : members_) decided(m);
    }
    for (const Class& c : reopened) {
      for (std::uint32_t i : c) {
        members_[i].wasOpened = false;
        runUnopened_.fetch_add(1, std::memory_order_relaxed);
      }
    }
  }
  // Counts a member opened (or left unopened), for the forecast. Any
  // reading thread.
  void opened(Member& m, bool counts = true) {
    if (counts) tally_->opened.fetch_add(1, std::memory_order_relaxed);
    if (m.wasOpened) return;
    m.wasOpened = true;
    runUnopened_.fetch_sub(1, std::memory_order_relaxed);
  }
  // True when the file system holds the byte at `offset` of every (open)
  // file of `cls` in memory.
  bool inMemory(const Class& cls, std::uint64_t offset);
  // Asks the file system where an open file's data lies, where that can
  // change the order of reads (locateUseful_).
  void locate(Member& m);
  void sortByPlace(Class& cls) const;
  // How many threads read the files of one stage: one block of each file
  // (its head or its tail), or longer stretches of their bodies.
  unsigned readersFor(SeekCost cost, bool shortReads) const;
  // Calls fn(begin, end, name, showDetail, thread) for slices of `slice`
  // files from 0 to count, on readers_ threads when there are many files.
  template <class Fn>
  void forEachSlice(std::size_t count, std::size_t slice, Fn fn);
  // Calls fn(j, name, showDetail, thread) for j from 0 to count - 1, as
  // forEachSlice does.
  template <class Fn>
  void forEachFile(std::size_t count, Fn fn);
  // True when exactly `length` bytes were read at `offset` (and, with
  // `expectEnd`, the file ends there).
  bool readExactly(int handle, unsigned char* at, std::size_t length, std::uint64_t offset, bool expectEnd);

  // The members and state one run starts with (match, matchKnown).
  void begin(std::uint64_t size, std::uint32_t count, const MemberOf& memberOf, const InodeOf* inodeOf,
             SeekCost seekCost, std::vector<UnreadMember>* unread, Class& all);
  // Hands out the classes of a run (members ascending, ordered by
  // checksum), each with the checksum `sumOf(class)` gives, and ends it.
  template <class SumOf>
  void end(std::vector<Class>& classes, std::vector<MatchedClass>& out, SumOf sumOf);
  // Digests `n` bytes read at `offset` of member `m`, while learning: the
  // head and the tail whole (or the whole file at once), and with `body`
  // the body block by block in order (body() digests a class's body once
  // for all its members).
  void learnBlock(const Member& m, std::uint64_t offset, const unsigned char* data, std::size_t n, bool body);
  // Reads `part` of every member of `need`, completing its known_ entry;
  // a member that can't be read is failed.
  void digestPass(const Class& need, Part part);
  // Splits `cls` by each member's key (members that failed left out).
  template <class KeyOf>
  void splitByKey(const Class& cls, KeyOf keyOf, std::vector<Class>& into);

  // The staged reading of a run whose blocks fit the budget.
  // `headsAlike`: the files are known to share their heads' hashes.
  void matchInMemory(Class all, std::uint64_t size, std::vector<Class>& classes, bool headsAlike = false);
  // Reads `length` bytes at `offset` of every file of `cls` into the arena
  // (stride `length` + 1); a file that delivers a different count is
  // dropped. With `expectEnd`, the file must end right after the block.
  void readBlocks(Class& cls, std::uint64_t offset, std::size_t length, bool expectEnd, bool keepOpen,
                  bool locateFiles);
  // Splits `cls` by the contents of the blocks just read; classes of one are
  // dropped (their files closed).
  void split(const Class& cls, std::size_t length, std::vector<Class>& into);
  void body(Class cls, std::uint64_t from, std::uint64_t to, std::vector<Class>& done);

  // The file-at-a-time reading of a run too large for the budget.
  void matchLarge(Class all, std::uint64_t size, std::vector<Class>& classes);
  // Reads `ranges` of every file of `cls`, summing and hashing them, and
  // splits `cls` by the hashes; files that fail or stand alone are dropped.
  void hashPass(Class& cls, const std::vector<Range>& ranges, std::uint64_t size, bool locateFiles,
                std::vector<Class>& into);
  // hashPass for one block of `length` bytes at `offset` (a head or a
  // tail) of every file of `cls`, read in batches.
  void hashBlocks(Class& cls, std::uint64_t offset, std::size_t length, bool expectEnd, std::vector<Class>& into);
  // Splits `cls` by hashes_ (slots whose readOk_ is set); files that stand
  // alone are let go. `cls` is left empty.
  void groupByHash(Class& cls, std::vector<Class>& into);
  // Opens what is not open of the files of cls[begin, end), reads
  // `length` bytes at `offset` of each into `base` (slot j at (j - begin)
  // * (length + 1)) in one batch, and sets readOk_ for each read whole;
  // see readBlocks. One slice of a stage, on any reading thread.
  void readSlice(const Class& cls, std::size_t begin, std::size_t end, std::uint64_t offset, std::size_t length,
                 bool expectEnd, bool keepOpen, bool locateFiles, unsigned char* base, std::string& name,
                 bool showDetail);
  // Compares the files of a class whose hashes agree byte by byte with one
  // of them; appends the classes of equal bytes to `done`.
  void confirm(Class cls, std::uint64_t size, std::vector<Class>& done);

  FileSystem& fs_;
  ProgressSink& progress_;
  const MemberOf* memberOf_ = nullptr;
  std::vector<UnreadMember>* unread_ = nullptr;
  std::mutex unreadMutex_;
  std::vector<Member> members_;
  // The blocks of the files of a stage, side by side; grown as a stage
  // needs, never cleared (every byte used is read first).
  struct Arena {
    std::unique_ptr<unsigned char[]> bytes;
    std::size_t size = 0;
    unsigned char* data() { return bytes.get(); }
    void ensure(std::size_t n) {
      if (n <= size) return;
      bytes.reset(new unsigned char[n]);
      size = n;
    }
  } arena_;
  std::vector<std::uint32_t> classSums_;  // split's: a new class -> byte sum of its block
  std::vector<std::uint64_t> hashes_;     // class slot -> hash of what was read
  std::vector<std::uint32_t> order_, firstOf_, partOf_;  // split's working space
  std::vector<std::uint32_t> slotOf_;     // member -> its arena slot, for body()
  std::vector<unsigned char> inPart_;     // slot -> in a part after a split, for body()
  std::vector<unsigned char> readOk_;     // class slot -> the read succeeded
  std::vector<std::vector<unsigned char>> scratch_;  // one reading buffer per thread
  std::vector<unsigned char> reference_;  // the compared-with file's chunk
  std::string name_;                      // the searching thread's
  std::vector<std::string> workerNames_;  // the other reading threads'
  std::vector<int> closing_;              // handles deferClose holds for flushCloses
  std::unique_ptr<ReaderPool> pool_;      // made when a stage first reads on several threads
  // Progress counts, shared by a lead and its helpers: bytes read, bytes
  // planned but let go unread, bytes planned, files opened (any thread).
  // While runs are matched at once on a spinning disk, one reads through
  // bodies at a time (bodyTurn), unless their data is in memory.
  struct Tally {
    std::atomic<std::uint64_t> read{0}, skipped{0}, planned{0}, opened{0};
    std::mutex bodyTurn;
    bool together = false;
    SeekCost cost = SeekCost::Unknown;
  };
  Tally own_;
  Tally* tally_ = &own_;
  // A helper's lead, and a lead's helpers (made before any run they match).
  SizeRunMatcher* lead_ = nullptr;
  std::vector<SizeRunMatcher*> helpers_;
  // Of the run in hand, files not opened yet, and the bytes past the heads
  // of files whose heads were not compared yet (all of which the planned
  // bytes count, though only a share of it will be read).
  std::atomic<std::uint64_t> runUnopened_{0}, runUndecidedRest_{0};
  ContentForecast* forecast_ = nullptr;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  const bool concurrent_;
  SeekCost seekCost_ = SeekCost::Unknown;  // of the run being matched
  unsigned readers_ = 1;                   // threads reading the current stage
  const std::size_t budget_;
  const CancelFlag* const cancel_;
  const std::uint64_t hashMask_;
  const std::uint64_t seed_;
  bool learning_ = false;
  std::uint64_t runSize_ = 0;             // the size of the run's files
  std::vector<Learnt> learnt_;            // by member, while learning
  std::vector<KnownContent>* known_ = nullptr;  // matchKnown's entries, by member
  std::vector<unsigned char> changed_;    // by member: matchKnown added to its entry
  bool showDetail_ = false;        // name each file opened on the detail line
  bool adviseSequential_ = false;  // files opened now will be read onward
  bool locateUseful_ = false;      // the run's reads are ordered by physical place
};

// Sets the "Comparing Files" stage, then matches every run of two or more
// equal sizes among the positions 0 to count - 1 (sorted by `sizeAt`) and
// appends one content group per class, members made by
// `entryAt(position, checksum)` in position order. `deviceAt(position)` is
// the st_dev of the file's directory. Once `cancel` is set it returns
// early; the groups appended by then are not all there are.
// `memberAt(position)` gives the file as recorded; `unreadAt(position,
// reason)` hears of every file that could not be read. `passed(position)`
// hears that no position below it is asked for again.
// With `memory`, the store of what was read is asked about every member of
// each run (looked up as the run is reached, never kept): a run with a
// remembered member is matched by digests (SizeRunMatcher::matchKnown),
// its grouped members noted as taken on memory; every other run is read
// as ever, digesting what it reads. What was learnt is handed to the
// store. The store is asked and told on the calling thread only.
struct NothingPassed {
  void operator()(std::size_t) const {}
};
template <class SizeAt, class MemberAt, class InodeAt, class DeviceAt, class EntryAt, class UnreadAt,
          class Passed = NothingPassed>
void AppendContentGroups(GroupList& groups, std::size_t count, FileSystem& fs, ProgressSink& progress,
                         SizeAt sizeAt, MemberAt memberAt, InodeAt inodeAt, DeviceAt deviceAt, EntryAt entryAt,
                         UnreadAt unreadAt, const CancelFlag* cancel = nullptr, ContentMemory* memory = nullptr,
                         Passed passed = {}) {
  progress.setStage(kStageComparing);
  progress.refresh();
  SizeRunMatcher matcher(fs, progress, SizeRunMatcher::kDefaultBudget, cancel);
  ContentForecast forecast;
  matcher.setForecast(&forecast);
  // Runs of two or more files in turn, by size: fn(index, first, end).
  auto eachRun = [&](auto&& fn) {
    std::size_t index = 0;
    for (std::size_t a = 0, j; a + 1 < count; a = j) {
      const std::uint64_t size = sizeAt(a);
      for (j = a + 1; j < count && sizeAt(j) == size; ++j) {
      }
      if (j - a >= 2 && !fn(index++, a, j)) return;
    }
  };
  std::size_t runs = 0;
  eachRun([&](std::size_t, std::size_t, std::size_t) { return ++runs, true; });
  eachRun([&](std::size_t index, std::size_t a, std::size_t j) {
    forecast.plan(sizeAt(a), j - a, ContentForecast::IsSample(index, runs));
    return true;
  });

  // Runs of fewer than kParallelFiles files are matched several at once,
  // each by a matcher of its own on a thread of the lead matcher's pool, a
  // window of them at a time; a larger run is matched alone, its slices of
  // files on the pool's threads. Each window's results are handed on in
  // the order of the runs.
  struct Pending {
    Pending(std::size_t i, std::size_t first, std::size_t end, bool h) : index(i), a(first), j(end), held(h) {}
    std::size_t index, a, j;
    bool held;  // matched already (a sample, in the second pass)
    bool remote = false;  // its first file lies on a file server
    // What the store of what was read knows of its members, by position:
    // each one's entry (keyed), what it remembers (known); whether any
    // member is remembered (then it is matched by digests), and whether
    // what is read is learnt.
    std::vector<StoreKey> keys;
    std::vector<KnownContent> known;
    std::vector<unsigned char> keyed;
    bool recalled = false, learning = false;
  };
  struct Result {
    std::vector<MatchedClass> classes;
    std::vector<UnreadMember> unread;
    std::vector<unsigned char> changed;  // by position: its known entry gained something
  };
  constexpr std::size_t kWindowRuns = 64;
  std::vector<std::unique_ptr<SizeRunMatcher>> helpers;
  std::vector<Pending> window;
  std::vector<Result> results;
  SeekCost windowCost = SeekCost::Unknown;
  // Asks the store about a run's members, before the run is matched.
  auto recall = [&](Pending& p) {
    if (!memory || p.held) return;
    const auto n = static_cast<std::uint32_t>(p.j - p.a);
    p.keys.assign(n, {});
    p.known.assign(n, {});
    p.keyed.assign(n, 0);
    bool anyKeyed = false;
    for (std::uint32_t k = 0; k < n; ++k) {
      p.keyed[k] = memory->keyOf(memberAt(p.a + k), p.keys[k]);
      anyKeyed = anyKeyed || p.keyed[k];
      if (p.keyed[k] && memory->recall(p.keys[k], p.known[k])) p.recalled = true;
    }
    p.learning = !p.recalled && anyKeyed && memory->learns();
  };
  auto matchOne = [&](SizeRunMatcher& m, Pending& p, Result& r) {
    const std::size_t a = p.a, j = p.j;
    const auto n = static_cast<std::uint32_t>(j - a);
    forecast.begin(p.index, sizeAt(a), n, matcher.seconds());
    const MemberOf memberOf = [&](std::uint32_t position) { return memberAt(a + position); };
    const InodeOf inodeOf = [&](std::uint32_t position) -> std::uint64_t { return inodeAt(a + position); };
    // Only a run large enough to be read by several threads asks where
    // its files lie; a run across devices is read as its costliest
    // device wants. Every run on a file server reads as one does.
    SeekCost cost = p.remote ? SeekCost::Remote : SeekCost::Unknown;
    if (n >= kParallelFiles) {
      std::uint64_t last = 0;
      bool any = false;
      for (std::size_t k = a; k < j && cost != SeekCost::High; ++k) {
        const std::uint64_t device = deviceAt(k);
        if (any && device == last) continue;
        any = true;
        last = device;
        cost = std::max(cost, fs.seekCost(device));
      }
    }
    r.classes.clear();
    r.unread.clear();
    r.changed.assign(memory ? n : 0, 0);
    if (p.recalled) {
      m.matchKnown(sizeAt(a), n, memberOf, p.known, r.classes, &inodeOf, cost, &r.unread);
      for (std::uint32_t k = 0; k < n; ++k) r.changed[k] = p.keyed[k] && m.changedKnown(k);
    } else {
      m.setLearning(p.learning);
      m.match(sizeAt(a), n, memberOf, r.classes, &inodeOf, cost, &r.unread);
      for (std::uint32_t k = 0; p.learning && k < n; ++k) r.changed[k] = p.keyed[k] && m.learnt(k, p.known[k]);
    }
    forecast.end(p.index, matcher.seconds());
  };
  // Tells the store what a matched run taught and took on memory.
  auto tell = [&](const Pending& p, const Result& r) {
    if (!memory) return;
    for (std::size_t k = 0; k < r.changed.size(); ++k) {
      if (r.changed[k]) memory->learn(p.keys[k], p.known[k]);
    }
    if (p.recalled) {
      for (const MatchedClass& c : r.classes) {
        for (std::uint32_t k : c.Members) memory->tookOnMemory(memberAt(p.a + k).Recorded, p.keyed[k] ? &p.keys[k] : nullptr);
      }
    }
    memory->noticeFailure();
  };
  auto runWindow = [&](auto&& handOn) {
    if (window.empty()) return;
    results.resize(window.size());
    std::size_t toMatch = 0;
    for (const Pending& p : window) toMatch += p.held ? 0 : 1;
    const unsigned threads =
        static_cast<unsigned>(std::min<std::size_t>(matcher.runsAtOnce(windowCost), toMatch));
    if (threads <= 1) {
      for (std::size_t k = 0; k < window.size() && !IsCancelled(cancel); ++k) {
        if (!window[k].held) matchOne(matcher, window[k], results[k]);
      }
    } else {
      while (helpers.size() + 1 < threads) {
        helpers.push_back(std::make_unique<SizeRunMatcher>(fs, progress, SizeRunMatcher::kDefaultBudget, cancel));
        helpers.back()->helpLead(matcher);
      }
      std::atomic<std::size_t> next{0};
      matcher.runOnThreads(threads, windowCost, [&](int t) {
        SizeRunMatcher& m = t == 0 ? matcher : *helpers[static_cast<std::size_t>(t) - 1];
        for (std::size_t k; (k = next.fetch_add(1)) < window.size() && !IsCancelled(cancel);) {
          if (window[k].held) continue;
          matchOne(m, window[k], results[k]);
          if (t == 0) matcher.report();
        }
      });
    }
    for (std::size_t k = 0; k < window.size(); ++k) {
      if (!window[k].held) tell(window[k], results[k]);
      handOn(window[k], results[k]);
    }
    window.clear();
    windowCost = SeekCost::Unknown;
  };
  // Adds a run to the window, or matches a large one alone.
  auto add = [&](Pending&& p, auto&& handOn) {
    if (!p.held && p.j - p.a >= kParallelFiles) {
      runWindow(handOn);
      recall(p);
      results.resize(1);
      matchOne(matcher, p, results[0]);
      tell(p, results[0]);
      handOn(p, results[0]);
      return;
    }
    window.push_back(std::move(p));
    Pending& w = window.back();
    if (!w.held) {
      const SeekCost cost = fs.seekCost(deviceAt(w.a));
      w.remote = cost == SeekCost::Remote;
      windowCost = std::max(windowCost, cost);
      recall(w);
    }
    if (window.size() >= kWindowRuns) runWindow(handOn);
  };
  // Appends a run's groups to `into`, its members made as they are handed
  // on.
  auto appendGroups = [&](const Pending& p, const Result& r, GroupList& into) {
    for (const MatchedClass& c : r.classes) {
      DuplicateGroup group{GroupKind::Content, {}};
      group.Members.reserve(c.Members.size());
      for (std::uint32_t position : c.Members) group.Members.push_back(entryAt(p.a + position, c.Checksum));
      into.push_back(std::move(group));
    }
  };

  // The samples first (see ContentForecast): their groups and unreadable
  // files are held until the other runs reach them, so the groups and
  // the files named stay in the order of sizes.
  struct Held {
    std::size_t groupsEnd;
    std::vector<std::pair<std::size_t, std::string>> failed;
  };
  GroupList sampleGroups;
  std::vector<Held> held;
  auto holdSample = [&](const Pending& p, const Result& r) {
    Held h;
    for (const UnreadMember& u : r.unread) h.failed.emplace_back(p.a + u.Position, u.Reason);
    appendGroups(p, r, sampleGroups);
    h.groupsEnd = sampleGroups.size();
    held.push_back(std::move(h));
  };
  eachRun([&](std::size_t index, std::size_t a, std::size_t j) {
    if (IsCancelled(cancel)) return false;
    if (ContentForecast::IsSample(index, runs)) add(Pending{index, a, j, false}, holdSample);
    return true;
  });
  runWindow(holdSample);
  std::size_t nextHeld = 0, nextGroup = 0;
  bool stopped = false;
  auto handOn = [&](const Pending& p, const Result& r) {
    if (stopped) return;
    if (p.held) {
      if (nextHeld == held.size()) {
        stopped = true;  // stopped during the samples
        return;
      }
      Held& h = held[nextHeld++];
      for (const auto& [position, reason] : h.failed) unreadAt(position, reason);
      for (; nextGroup < h.groupsEnd; ++nextGroup) groups.push_back(std::move(sampleGroups[nextGroup]));
    } else {
      for (const UnreadMember& u : r.unread) unreadAt(p.a + u.Position, u.Reason);
      appendGroups(p, r, groups);
    }
    passed(p.j);
  };
  eachRun([&](std::size_t index, std::size_t a, std::size_t j) {
    if (IsCancelled(cancel) || stopped) return false;
    add(Pending{index, a, j, ContentForecast::IsSample(index, runs)}, handOn);
    return true;
  });
  runWindow(handOn);
  if (!IsCancelled(cancel) && !stopped) passed(count);
}

// The byte sum of `size` bytes, modulo 2^32.
std::uint32_t ByteSum(const unsigned char* data, std::size_t size);

// A fast, well-mixed 64-bit hash of `size` bytes (not a cryptographic one):
// equal bytes and seed give equal hashes, and a seed the content can't know
// leaves no content a way to make many unequal blocks collide.
std::uint64_t BlockHash(const unsigned char* data, std::size_t size, std::uint64_t seed);
// BlockHash, and ByteSum into `sum`, in one pass over the bytes.
std::uint64_t HashAndSum(const unsigned char* data, std::size_t size, std::uint64_t seed, std::uint32_t& sum);

}  // namespace twinsift::detail
