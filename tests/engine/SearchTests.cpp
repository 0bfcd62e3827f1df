// The search run and its content and name checks, end to end on real trees.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <fcntl.h>
#include <unistd.h>

#include "ContentGroups.h"
#include "ContentMatch.h"
#include "DirectoryScan.h"
#include "FileOps.h"
#include "Recorders.h"
#include "SearchRun.h"
#include "TempTree.h"

namespace twinsift {
namespace {

using test::FaultyFileSystem;
using test::RecordingMessages;
using test::RecordingProgress;
using test::TempTree;

SearchOptions Only(bool content, bool names, bool zero) {
  SearchOptions o;
  o.IdenticalContent = content;
  o.IdenticalFilename = names;
  o.ZeroLength = zero;
  return o;
}

// Each group as "kind: name name ..." with names relative to the tree.
std::vector<std::string> Describe(const SearchResult& r, const TempTree& t) {
  std::vector<std::string> out;
  for (const DuplicateGroup& g : r.Groups) {
    std::string line = g.Kind == GroupKind::ZeroLength ? "zero:" : g.Kind == GroupKind::Content ? "content:" : "name:";
    for (const TFileEntry& e : g.Members) line += " " + e.FullName().substr(t.root().size() + 1);
    out.push_back(line);
  }
  return out;
}

struct Searched {
  SearchResult result;
  RecordingMessages messages;
  RecordingProgress progress;
};

std::unique_ptr<Searched> Search(const TempTree& t, const SearchOptions& o, FileSystem& fs) {
  auto s = std::make_unique<Searched>();
  s->result = RunSearch({t.root() + "/"}, o, fs, s->progress, s->messages);
  return s;
}

TEST(ContentCheck, GroupsByEqualBytesOnlyInSizeThenChecksumOrder) {
  TempTree t;
  // Five-byte files: two classes with one checksum each, plus one file
  // with the same size and byte sum as "abcde" but other bytes.
  t.write("1", "abcde");
  t.write("2", "zzzzz");
  t.write("3", "edcba");  // same size and sum as "abcde", different bytes
  t.write("4", "abcde");
  t.write("5", "zzzzz");
  t.write("6", "abcde");
  t.write("big1", std::string(10, 'q'));
  t.write("big2", std::string(10, 'q'));
  t.write("unique", "just one of this size");
  FaultyFileSystem fs;
  auto s = Search(t, Only(true, false, false), fs);
  // The scan order is the listing order; compare the membership and order
  // rules without depending on it.
  ASSERT_EQ(s->result.Groups.size(), 3u);
  const auto& g0 = s->result.Groups[0].Members;
  const auto& g1 = s->result.Groups[1].Members;
  const auto& g2 = s->result.Groups[2].Members;
  EXPECT_EQ(g0.size(), 3u);  // abcde x3 (sum 495) before zzzzz x2 (sum 610)
  EXPECT_EQ(g0[0].Checksum, 495u);
  EXPECT_EQ(g1.size(), 2u);
  EXPECT_EQ(g1[0].Checksum, 610u);
  EXPECT_EQ(g2[0].Size, 10u);
  for (const TFileEntry& e : g0) EXPECT_NE(e.Name(), "3");
  EXPECT_TRUE(s->messages.shown.empty());
}

TEST(ContentCheck, ChecksumRunSplitsIntoClassesInOrderOfFirstMember) {
  RecordStore store;
  TempTree t;
  // A = C and B = D, all with one size and one byte sum.
  t.write("A", "ab");
  t.write("B", "ba");
  t.write("C", "ab");
  t.write("D", "ba");
  std::vector<TFileEntry> files;
  for (const char* n : {"A", "B", "C", "D"}) files.push_back(store.makeEntry(t.root() + "/", n, 0, 2));
  PosixFileSystem fs;
  NullProgressSink progress;
  for (auto* check : {&FindIdenticalContents, &FindIdenticalContentsReference}) {
    GroupList groups;
    check(groups, files, fs, progress);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].Members[0].Name(), "A");
    EXPECT_EQ(groups[0].Members[1].Name(), "C");
    EXPECT_EQ(groups[1].Members[0].Name(), "B");
    EXPECT_EQ(groups[1].Members[1].Name(), "D");
  }
}

TEST(ContentCheck, BlockBoundariesAndLastByteDifferences) {
  TempTree t;
  for (int size : {4095, 4096, 4097, 65537}) {
    const std::string body(static_cast<std::size_t>(size), 'x');
    std::string changed = body;
    changed.back() = 'y';
    t.write("same1-" + std::to_string(size), body);
    t.write("same2-" + std::to_string(size), body);
    t.write("last-" + std::to_string(size), changed);
  }
  PosixFileSystem fs;
  auto s = Search(t, Only(true, false, false), fs);
  ASSERT_EQ(s->result.Groups.size(), 4u);
  for (const DuplicateGroup& g : s->result.Groups) {
    ASSERT_EQ(g.Members.size(), 2u);
    EXPECT_EQ(g.Members[0].Name().substr(0, 4), "same");
    EXPECT_EQ(g.Members[1].Name().substr(0, 4), "same");
    EXPECT_EQ(g.Members[0].Checksum, static_cast<std::uint32_t>(g.Members[0].Size * 'x'));
  }
}

TEST(ContentCheck, HashAndSumTakeInOnePassWhatBlockHashAndByteSumTake) {
  std::vector<unsigned char> bytes(5000);
  std::uint32_t x = 12345;
  for (unsigned char& b : bytes) b = static_cast<unsigned char>((x = x * 1103515245u + 12345u) >> 16);
  for (std::size_t length : {std::size_t{0}, std::size_t{1}, std::size_t{31}, std::size_t{32}, std::size_t{33},
                             std::size_t{63}, std::size_t{64}, std::size_t{100}, std::size_t{4096}, std::size_t{4999}}) {
    for (std::size_t offset : {std::size_t{0}, std::size_t{1}}) {
      std::uint32_t sum = 7;
      const std::uint64_t hash = detail::HashAndSum(bytes.data() + offset, length, 99, sum);
      EXPECT_EQ(hash, detail::BlockHash(bytes.data() + offset, length, 99)) << length;
      EXPECT_EQ(sum, detail::ByteSum(bytes.data() + offset, length)) << length;
    }
  }
}

TEST(ContentCheck, ChecksumIsTheByteSum) {
  TempTree t;
  RecordStore store;
  PosixFileSystem fs;
  t.write("abc", "abc");
  EXPECT_EQ(ComputeChecksum(store.makeEntry(t.root() + "/", "abc", 0, 3), fs), 294u);
  t.write("high", "\xff\xff");
  EXPECT_EQ(ComputeChecksum(store.makeEntry(t.root() + "/", "high", 0, 2), fs), 510u);  // bytes are unsigned
}

TEST(ContentCheck, FilesThatCannotBeReadWhollyNeverJoinAGroup) {
  TempTree t;
  for (const char* n : {"ok1", "ok2", "noopen1", "noopen2", "badread"}) t.write(n, "same bytes");
  FaultyFileSystem fs;
  fs.unopenable = {t.path("noopen1"), t.path("noopen2")};
  fs.failingReads = {t.path("badread")};
  auto s = Search(t, Only(true, false, false), fs);
  ASSERT_EQ(s->result.Groups.size(), 1u);
  std::vector<std::string> members;
  for (const TFileEntry& e : s->result.Groups[0].Members) members.emplace_back(e.Name());
  std::sort(members.begin(), members.end());
  EXPECT_EQ(members, (std::vector<std::string>{"ok1", "ok2"}));
  // Directly: an unreadable file is not the same as anything, not even itself.
  RecordStore store;
  const TFileEntry a = store.makeEntry(t.root() + "/", "noopen1", 0, 10);
  const TFileEntry b = store.makeEntry(t.root() + "/", "ok1", 0, 10);
  const TFileEntry bad = store.makeEntry(t.root() + "/", "badread", 0, 10);
  EXPECT_FALSE(AreFilesTheSame(a, a, fs));
  EXPECT_FALSE(AreFilesTheSame(b, a, fs));
  EXPECT_FALSE(AreFilesTheSame(bad, bad, fs));
  EXPECT_TRUE(AreFilesTheSame(b, b, fs));
}

TEST(ContentCheck, FileThatChangedLengthSinceTheScanIsNotIdentical) {
  TempTree t;
  t.write("short", "abc");
  t.write("long", "abcabc");
  RecordStore store;
  PosixFileSystem fs;
  // Records claiming equal sizes, as when a file grew after the scan.
  EXPECT_FALSE(AreFilesTheSame(store.makeEntry(t.root() + "/", "short", 0, 3),
                               store.makeEntry(t.root() + "/", "long", 0, 3), fs));
  EXPECT_FALSE(AreFilesTheSame(store.makeEntry(t.root() + "/", "long", 0, 3),
                               store.makeEntry(t.root() + "/", "short", 0, 3), fs));
}

TEST(ContentCheck, UniqueSizesAreNeverOpenedEvenFourGiBApart) {
  TempTree t;
  t.write("small", "x");
  const std::string big = t.write("big", "");
  // Sparse: 4 GiB + 1 byte; its low 32 bits equal the small file's size.
  ASSERT_EQ(truncate(big.c_str(), (1LL << 32) + 1), 0);
  FaultyFileSystem fs;
  auto s = Search(t, Only(true, false, false), fs);
  EXPECT_TRUE(s->result.Groups.empty());
  EXPECT_EQ(fs.opens, 0);
  EXPECT_EQ(s->messages.shown.size(), 1u);
}

TEST(NameCheck, ExactByteNamesAcrossDirectoriesWithZeroChecksums) {
  TempTree t;
  t.write("d1/a.txt", "one");
  t.write("d2/a.txt", "two");
  t.write("d3/a.txt", "three");
  t.write("d1/A.TXT", "x");
  t.write("d2/a.TXT", "y");
  t.write("d1/same", "copy");
  t.write("d2/same", "copy");
  t.write("d1/empty", "");
  t.write("d2/empty", "");
  PosixFileSystem fs;
  auto s = Search(t, Only(true, true, false), fs);
  const std::vector<std::string> groups = Describe(s->result, t);
  ASSERT_EQ(groups.size(), 3u);
  // The content group comes first; name groups follow in byte order of name.
  EXPECT_EQ(s->result.Groups[0].Kind, GroupKind::Content);
  EXPECT_EQ(s->result.Groups[0].Members.size(), 2u);
  EXPECT_EQ(s->result.Groups[1].Kind, GroupKind::Name);
  EXPECT_EQ(s->result.Groups[1].Members[0].Name(), "a.txt");
  EXPECT_EQ(s->result.Groups[1].Members.size(), 3u);
  EXPECT_EQ(s->result.Groups[2].Members[0].Name(), "same");
  // The same files in a content and a name group are separate records: the
  // name copy is made before checksums are computed.
  EXPECT_NE(s->result.Groups[0].Members[0].Checksum, 0u);
  EXPECT_EQ(s->result.Groups[2].Members[0].Checksum, 0u);
}

TEST(SearchRun, EmptyDirectoryListIsRefusedBeforeAnyStatusWindow) {
  RecordingMessages messages;
  RecordingProgress progress;
  PosixFileSystem fs;
  const SearchResult r = RunSearch({}, SearchOptions{}, fs, progress, messages);
  EXPECT_TRUE(r.Refused);
  EXPECT_TRUE(progress.calls.empty());
  ASSERT_EQ(messages.shown.size(), 1u);
  EXPECT_EQ(messages.shown[0].first,
            "You must first select at least one directory to search for duplicate files in.");
  EXPECT_EQ(messages.shown[0].second, "Twinsift");
}

TEST(SearchRun, CriteriaDecideTheGroupsAndTheNothingFoundMessage) {
  TempTree t;
  t.write("x/e1", "");
  t.write("y/e1", "");
  t.write("x/c", "content");
  t.write("y/d", "content");
  struct Case {
    SearchOptions options;
    std::vector<std::string> groups;  // kinds and sizes only
  } cases[] = {
      {Only(false, false, false), {}},
      {Only(false, false, true), {"zero 2"}},
      {Only(true, false, false), {"content 2"}},
      {Only(false, true, false), {}},  // empty files never form name groups
      {Only(true, true, true), {"zero 2", "content 2"}},
  };
  for (const Case& c : cases) {
    FaultyFileSystem fs;
    auto s = Search(t, c.options, fs);
    std::vector<std::string> got;
    for (const DuplicateGroup& g : s->result.Groups) {
      got.push_back(std::string(g.Kind == GroupKind::ZeroLength ? "zero " : g.Kind == GroupKind::Content ? "content " : "name ") +
                    std::to_string(g.Members.size()));
    }
    EXPECT_EQ(got, c.groups);
    if (c.groups.empty()) {
      ASSERT_EQ(s->messages.shown.size(), 1u);
      EXPECT_EQ(s->messages.shown[0].first, "No duplicate files were found");
    } else {
      EXPECT_TRUE(s->messages.shown.empty());
    }
    if (!c.options.IdenticalContent) {
      EXPECT_EQ(fs.opens, 0);
    }
  }
}

TEST(SearchRun, SingleEmptyFileIsAGroupOfOne) {
  TempTree t;
  t.write("only", "");
  PosixFileSystem fs;
  auto s = Search(t, Only(false, false, true), fs);
  ASSERT_EQ(s->result.Groups.size(), 1u);
  EXPECT_EQ(s->result.Groups[0].Members.size(), 1u);
  EXPECT_TRUE(s->messages.shown.empty());
}

TEST(SearchRun, ProgressLinesInOrder) {
  TempTree t;
  t.write("a", "same");
  t.write("b", "same");
  PosixFileSystem fs;
  auto s = Search(t, Only(true, false, false), fs);
  std::vector<std::string> calls;
  for (const std::string& c : s->progress.calls) {
    if (c != "refresh") calls.push_back(c);
  }
  ASSERT_GE(calls.size(), 8u);
  EXPECT_EQ(calls[0], "open");
  EXPECT_EQ(calls[1], "stage:Building Files List");
  EXPECT_EQ(calls[2], "detail:Adding Files in " + t.root());
  EXPECT_EQ(calls[3], "stage:Sorting Files");
  EXPECT_EQ(calls[4], "detail:");
  EXPECT_EQ(calls[5], "stage:Comparing Files");
  EXPECT_EQ(calls.back(), "close");
  // The detail lines while comparing are the full names of files read.
  for (std::size_t i = 6; i + 1 < calls.size(); ++i) {
    EXPECT_TRUE(calls[i] == "detail:" + t.path("a") || calls[i] == "detail:" + t.path("b")) << calls[i];
  }
}

TEST(ContentCheck, ABatchOfReadsAnswersAsEachReadWould) {
  TempTree t;
  PosixFileSystem fs;
  std::vector<int> handles;
  RecordStore store;
  for (int i = 0; i < 100; ++i) {
    const std::string name = "f" + std::to_string(i);
    t.write(name, std::string(100 + i, static_cast<char>('a' + i % 26)));
    const TFileEntry e = store.makeEntry(t.root() + "/", name, 0, 0);
    handles.push_back(fs.openForReading(e.Directory(), e.Name(), ExamineByName(t.path(name))->identity));
    ASSERT_GE(handles.back(), 0);
  }
  // More reads than go to the kernel at once; whole files, the block
  // before the end, past the end, and a handle that is no file.
  std::vector<std::string> buffers(102, std::string(256, '\0'));
  std::vector<FileSystem::BatchRead> reads;
  for (int i = 0; i < 100; ++i) {
    const std::uint64_t offset = i % 3 == 0 ? 0 : i % 3 == 1 ? 50 : 1000;
    reads.push_back({handles[i], buffers[i].data(), 101, offset, 0});
  }
  reads.push_back({-1, buffers[100].data(), 10, 0, 0});
  reads.push_back({handles[5], buffers[101].data(), 0, 0, 7});
  fs.readBatch(reads.data(), reads.size());
  for (int i = 0; i < 100; ++i) {
    const long size = 100 + i;
    const long expected = i % 3 == 0 ? std::min(101L, size) : i % 3 == 1 ? std::min(101L, size - 50) : 0;
    ASSERT_EQ(reads[i].result, expected) << i;
    EXPECT_EQ(buffers[i].substr(0, expected), std::string(expected, static_cast<char>('a' + i % 26))) << i;
  }
  EXPECT_EQ(reads[100].result, -1);
  EXPECT_EQ(reads[101].result, 0);
  for (int h : handles) fs.closeFile(h);
}

TEST(ContentCheck, ABatchOfOpensChecksEachFileAsOpenForReadingWould) {
  // More files than go to the kernel at once, each scanned, then some
  // changed: a FIFO put in a file's place (which must not hold the open),
  // another file of the same size, a file gone, a folder turned into a link.
  TempTree t;
  for (int i = 0; i < 70; ++i) t.write("d" + std::to_string(i % 3) + "/f" + std::to_string(i), std::string(64, 'x'));
  t.write("away/f0", std::string(64, 'x'));
  PosixFileSystem fs;
  RecordStore store;
  std::vector<TFileEntry> files;
  NullProgressSink progress;
  ScanDirectories({t.root()}, fs, progress, store, files);
  ASSERT_EQ(files.size(), 71u);
  ASSERT_EQ(::unlink(t.path("d1/f1").c_str()), 0);
  t.fifo("d1/f1");
  ASSERT_EQ(::rename(t.path("d1/f4").c_str(), t.path("f4.old").c_str()), 0);
  t.write("d1/f4", std::string(64, 'x'));
  ASSERT_EQ(::unlink(t.path("d1/f7").c_str()), 0);
  ASSERT_EQ(::rename(t.path("d2").c_str(), t.path("d2.real").c_str()), 0);
  t.symlink(t.path("d2.real"), "d2");
  std::vector<FileSystem::BatchOpen> opens;
  for (const TFileEntry& e : files) opens.push_back({&e.Directory(), e.Name(), e.Identity(), -1, 0});
  fs.openBatch(opens.data(), opens.size());
  std::vector<int> handles;
  for (std::size_t k = 0; k < files.size(); ++k) {
    const std::string name = files[k].FullName().substr(t.root().size() + 1);
    SCOPED_TRACE(name);
    if (name == "d1/f1" || name == "d1/f4") {
      EXPECT_EQ(opens[k].handle, -1);
      EXPECT_EQ(opens[k].error, ESTALE);
    } else if (name == "d1/f7" || name.rfind("d2/", 0) == 0) {
      EXPECT_EQ(opens[k].handle, -1);
      EXPECT_TRUE(MeansChangedSinceTheScan(opens[k].error)) << opens[k].error;
    } else {
      ASSERT_GE(opens[k].handle, 0);
      char byte = 0;
      EXPECT_EQ(fs.readAt(opens[k].handle, &byte, 1, 63), 1);
      EXPECT_EQ(byte, 'x');
      handles.push_back(opens[k].handle);
    }
  }
  EXPECT_EQ(handles.size(), 71u - 3u - 23u);
  fs.closeBatch(handles.data(), handles.size());
  for (int h : handles) EXPECT_EQ(::fcntl(h, F_GETFD), -1) << h;
}

// Notes how many threads read at once: one block of a file (its head or
// its tail), or its body, under the seek cost it is told to report. Each
// read waits a little, so every reading thread the check starts is seen at
// work.
class SeekCostFileSystem : public PosixFileSystem {
 public:
  // Files of three blocks and five bytes: the body is read from the
  // second block on, the tail is the last 4,096 bytes.
  static constexpr std::uint64_t kBodyStart = 4096;
  static constexpr std::size_t kSize = 3 * 4096 + 5;

  explicit SeekCostFileSystem(SeekCost cost) : cost_(cost) {}
  SeekCost seekCost(std::uint64_t) override { return cost_; }
  bool concurrentReads() const override { return true; }
  long readAt(int handle, void* buffer, std::size_t size, std::uint64_t offset) override {
    const bool body = offset == kBodyStart;
    std::atomic<int>& now = body ? inBody_ : inBlock_;
    std::atomic<int>& most = body ? mostInBody : mostInBlock;
    const int in = ++now;
    for (int seen = most.load(); in > seen && !most.compare_exchange_weak(seen, in);) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const long n = PosixFileSystem::readAt(handle, buffer, size, offset);
    --now;
    return n;
  }
  std::atomic<int> mostInBlock{0}, mostInBody{0};

 private:
  const SeekCost cost_;
  std::atomic<int> inBlock_{0}, inBody_{0};
};

TEST(ContentCheck, ReadingThreadsFollowTheDevice) {
  // 100 equal files: every stage reads all of them.
  TempTree t;
  for (int i = 0; i < 100; ++i) t.write("f" + std::to_string(i), std::string(SeekCostFileSystem::kSize, 'x'));
  struct Case {
    SeekCost cost;
    int fewestInBlock, mostInBlock, fewestInBody, mostInBody;
  };
  // Heads and tails on four threads or more, except where the device can't
  // be asked (memory: two); a spinning disk reads bodies on one; a file
  // server everything on as many as there are slices of files, up to
  // eight, its requests waiting together.
  for (const Case& c : {Case{SeekCost::High, 3, 4, 1, 1}, Case{SeekCost::Low, 3, 8, 3, 8},
                        Case{SeekCost::Unknown, 2, 2, 2, 2}, Case{SeekCost::Remote, 3, 8, 3, 8}}) {
    SeekCostFileSystem fs(c.cost);
    auto s = Search(t, Only(true, false, false), fs);
    ASSERT_EQ(s->result.Groups.size(), 1u);
    EXPECT_EQ(s->result.Groups[0].Members.size(), 100u);
    const int cost = static_cast<int>(c.cost);
    EXPECT_GE(fs.mostInBlock, c.fewestInBlock) << cost;
    EXPECT_LE(fs.mostInBlock, c.mostInBlock) << cost;
    EXPECT_GE(fs.mostInBody, c.fewestInBody) << cost;
    EXPECT_LE(fs.mostInBody, c.mostInBody) << cost;
  }
}

// Notes every reading thread by its kernel id (never reused while the
// process runs this test, unlike a std::thread::id) and the bytes read.
class ThreadCountingFileSystem : public PosixFileSystem {
 public:
  explicit ThreadCountingFileSystem(SeekCost cost) : cost_(cost) {}
  SeekCost seekCost(std::uint64_t) override { return cost_; }
  bool concurrentReads() const override { return true; }
  long readAt(int handle, void* buffer, std::size_t size, std::uint64_t offset) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      threads.insert(static_cast<long>(::gettid()));
    }
    const long n = PosixFileSystem::readAt(handle, buffer, size, offset);
    if (n > 0) bytes += static_cast<std::uint64_t>(n);
    return n;
  }
  std::set<long> threads;
  std::atomic<std::uint64_t> bytes{0};

 private:
  const SeekCost cost_;
  std::mutex mutex_;
};

TEST(ContentCheck, OnePoolOfReadingThreadsServesTheWholeSearch) {
  // Three runs of 100 equal files, each read in head, tail and body stages
  // on several threads: the same few threads read them all.
  TempTree t;
  for (int i = 0; i < 100; ++i) {
    for (std::size_t size : {3 * 4096 + 5, 5 * 4096 + 1, 9 * 4096 + 7}) {
      t.write("s" + std::to_string(size) + "/f" + std::to_string(i), std::string(size, 'x'));
    }
  }
  for (SeekCost cost : {SeekCost::Low, SeekCost::High}) {
    ThreadCountingFileSystem fs(cost);
    auto s = Search(t, Only(true, false, false), fs);
    ASSERT_EQ(s->result.Groups.size(), 3u);
    EXPECT_GE(fs.threads.size(), 2u) << static_cast<int>(cost);
    EXPECT_LE(fs.threads.size(), 8u) << static_cast<int>(cost);
  }
}

// The progress counts as a sink that always wants them sees them.
class CountsRecorder : public NullProgressSink {
 public:
  bool wantsCounts() override { return true; }
  void setListed(std::uint64_t folders, std::uint64_t files) override { listed.emplace_back(folders, files); }
  void setCompared(std::uint64_t compared, std::uint64_t inQuestion) override {
    this->compared.emplace_back(compared, inQuestion);
  }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> listed, compared;
};

TEST(ContentCheck, ARunBeyondTheBudgetReadsEachHeadOnceAndOnlyCopiesOnward) {
  // 200 files of 8 KiB that differ in 16 bytes at their middle, so in their
  // heads; every fifth a copy of an earlier one. With a budget too small
  // for their heads they are hashed a head at a time; the classes of equal
  // heads are then compared byte by byte from their start. Every head is
  // read once, and only the files that share their head are read again,
  // each once to its end. The progress counts end with every byte read
  // that was in question, and never count more read than in question.
  TempTree t;
  constexpr std::uint64_t kSize = 8192;
  std::string base(kSize, 'b');
  int copies = 0;
  for (int i = 0; i < 200; ++i) {
    const int pattern = i % 5 == 4 ? i / 2 : i;
    std::string body = base;
    for (int k = 0; k < 16; ++k) body[kSize / 2 - 8 + static_cast<std::uint64_t>(k)] = static_cast<char>(pattern * 7 + k);
    t.write("run/" + std::to_string(i), body);
  }
  // Patterns shared by two files or more.
  std::map<int, int> uses;
  for (int i = 0; i < 200; ++i) ++uses[i % 5 == 4 ? i / 2 : i];
  for (const auto& [pattern, n] : uses) copies += n >= 2 ? n : 0;
  ASSERT_GT(copies, 0);

  ThreadCountingFileSystem fs(SeekCost::Low);
  RecordStore store;
  std::vector<TFileEntry> files;
  NullProgressSink quiet;
  ScanDirectories({t.root()}, fs, quiet, store, files);
  ASSERT_EQ(files.size(), 200u);
  for (std::size_t budget : {std::size_t{64} << 10, detail::SizeRunMatcher::kDefaultBudget}) {
    fs.bytes = 0;
    CountsRecorder counts;
    detail::SizeRunMatcher matcher(fs, counts, budget);
    std::vector<detail::MatchedClass> classes;
    matcher.match(kSize, static_cast<std::uint32_t>(files.size()),
                  [&](std::uint32_t position) { return files[position].Ref(); }, classes);
    std::size_t grouped = 0;
    for (const auto& c : classes) grouped += c.Members.size();
    EXPECT_EQ(grouped, static_cast<std::size_t>(copies)) << budget;
    EXPECT_EQ(fs.bytes.load(), 200 * 4096 + copies * kSize - (budget > (200u << 12) + 200 ? copies * 4096 : 0))
        << budget;
    ASSERT_FALSE(counts.compared.empty());
    for (std::size_t k = 0; k < counts.compared.size(); ++k) {
      EXPECT_LE(counts.compared[k].first, counts.compared[k].second) << k;
      if (k > 0) {
        EXPECT_GE(counts.compared[k].first, counts.compared[k - 1].first) << k;
      }
    }
    EXPECT_EQ(counts.compared.back().first, fs.bytes.load()) << budget;
    EXPECT_EQ(counts.compared.back().second, fs.bytes.load()) << budget;
  }
}

TEST(SearchRun, ASearchForContentAloneFindsWhatOneWithNamesFinds) {
  // A search for content alone lets go of each run's records once the run
  // is matched; one with names keeps them all. Enough files over enough
  // sizes that records are let go of while later runs are still to come,
  // some sizes shared by many files, some copies: both find the same
  // content groups, and so does one with a reference.
  TempTree t;
  for (int i = 0; i < 6000; ++i) {
    const int content = i % 3 == 0 ? i % 500 : 1000 + i;
    t.write("d" + std::to_string(i % 40) + "/f" + std::to_string(i),
            std::string(static_cast<std::size_t>(1 + content % 97), static_cast<char>('a' + content % 26)) +
                std::to_string(content));
  }
  FaultyFileSystem fs;
  auto contentOnly = Describe(Search(t, Only(true, false, false), fs)->result, t);
  auto both = Describe(Search(t, Only(true, true, false), fs)->result, t);
  std::erase_if(both, [](const std::string& g) { return g.rfind("content:", 0) != 0; });
  ASSERT_GT(contentOnly.size(), 100u);
  EXPECT_EQ(contentOnly, both);
  SearchScope scope;
  scope.Reference = {t.path("d0")};
  RecordingMessages messages;
  RecordingProgress progress;
  const SearchResult referenced = RunSearch({t.root() + "/"}, Only(true, false, false), scope, fs, progress, messages);
  // The groups that pair a file inside d0 with one outside it.
  std::vector<std::string> expected;
  for (const std::string& g : contentOnly) {
    const std::size_t members = static_cast<std::size_t>(std::count(g.begin(), g.end(), ' '));
    std::size_t inside = 0;
    for (std::size_t at = g.find(" d0/"); at != std::string::npos; at = g.find(" d0/", at + 1)) ++inside;
    if (inside > 0 && inside < members) expected.push_back(g);
  }
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(Describe(referenced, t), expected);
}

TEST(SearchRun, ListingCountsFoldersAndFilesFound) {
  TempTree t;
  t.write("a/x", "1");
  t.write("a/b/y", "22");
  t.write("c/z", "333");
  PosixFileSystem fs;
  CountsRecorder counts;
  RecordingMessages messages;
  RunSearch({t.root() + "/"}, Only(true, false, false), fs, counts, messages);
  ASSERT_FALSE(counts.listed.empty());
  for (std::size_t k = 1; k < counts.listed.size(); ++k) {
    EXPECT_GE(counts.listed[k].first, counts.listed[k - 1].first) << k;
    EXPECT_GE(counts.listed[k].second, counts.listed[k - 1].second) << k;
  }
  // The last count is taken as the last folder is listed: every folder is
  // found by then (the search directory and a, a/b, c), and the files of
  // the folders before it.
  EXPECT_EQ(counts.listed.back().first, 4u);
  EXPECT_GE(counts.listed.back().second, 2u);
}

}  // namespace
}  // namespace twinsift
