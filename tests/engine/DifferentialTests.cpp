// The fast content check against the plain reference check, and the search
// run against the plain run built from it, on many generated trees: the
// group lists must agree exactly (groups, order, members, checksums).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "ContentGroups.h"
#include "ContentMatch.h"
#include "DirectoryScan.h"
#include "NameGroups.h"
#include "Recorders.h"
#include "SearchRun.h"
#include "TempTree.h"

namespace twinsift {
namespace {

using test::FaultyFileSystem;
using test::ReadFile;
using test::TempTree;

// Every field a caller can see, one line per member.
std::vector<std::string> Describe(const GroupList& groups) {
  std::vector<std::string> out;
  for (const DuplicateGroup& g : groups) {
    out.push_back(g.Kind == GroupKind::ZeroLength ? "zero" : g.Kind == GroupKind::Content ? "content" : "name");
    for (const TFileEntry& e : g.Members) {
      const FileIdentity id = e.Identity();
      out.push_back("  " + e.FullName() + " size=" + std::to_string(e.Size) + " sum=" + std::to_string(e.Checksum) +
                    " date=" + std::to_string(e.Date) + " ino=" + std::to_string(id.inode) +
                    " dev=" + std::to_string(id.device) + " mtime=" + std::to_string(id.mtime.sec) + "." +
                    std::to_string(id.mtime.nsec));
    }
  }
  return out;
}

// Sizes around the page, the head and tail blocks and the body's blocks
// (256 KiB for a few files), where an off-by-one would show.
constexpr std::uint64_t kBodyBlock = 256u << 10;
const std::uint64_t kSizes[] = {1,    2,    3,    15,   16,   17,   64,   4095, 4096, 4097,
                                8191, 8192, 8193, 12287, 12288, 12289, 20000};
const std::uint64_t kLargeSizes[] = {4096 + kBodyBlock + 4096 - 1, 4096 + kBodyBlock + 4096,
                                     4096 + kBodyBlock + 4096 + 1, 3 * kBodyBlock + 8193, (1u << 20) + 4097};

struct Generated {
  std::vector<std::string> unopenable, failingReads;
  std::vector<std::pair<std::string, std::uint64_t>> failingFrom;
};

// A tree of families: files of one size made from one base, exact copies
// and variants that differ in one byte at the start, the middle, the end or
// a block edge, or in two swapped bytes (same byte sum). Some files can't be
// opened or fail a read part-way.
Generated MakeTree(TempTree& t, std::uint32_t seed, bool large) {
  std::mt19937 rng(seed);
  auto below = [&](std::uint64_t n) { return static_cast<std::uint64_t>(rng() % n); };
  Generated g;
  const int families = 3 + static_cast<int>(below(5));
  int fileNo = 0;
  for (int f = 0; f < families; ++f) {
    std::uint64_t size = kSizes[below(std::size(kSizes))];
    if (large && f == 0) size = kLargeSizes[below(std::size(kLargeSizes))];
    std::string base(size, '\0');
    // Few distinct byte values make equal sums and equal blocks common.
    const int alphabet = 1 + static_cast<int>(below(3));
    for (char& c : base) c = static_cast<char>('a' + below(static_cast<std::uint64_t>(alphabet)));
    const int members = 2 + static_cast<int>(below(f == 1 && seed % 4 == 0 ? 30 : 6));
    for (int m = 0; m < members; ++m) {
      std::string body = base;
      const std::uint64_t edges[] = {0, size / 2, size - 1, std::min<std::uint64_t>(4095, size - 1),
                                     std::min<std::uint64_t>(4096, size - 1), size > 4097 ? size - 4097 : 0,
                                     size > 4096 ? size - 4096 : 0, std::min<std::uint64_t>(4096 + kBodyBlock, size - 1)};
      switch (below(4)) {
        case 0:
          break;  // an exact copy
        case 1:
          body[edges[below(std::size(edges))]] ^= static_cast<char>(1 + below(2));
          break;
        case 2:
          if (size >= 2) {
            const std::uint64_t a = edges[below(std::size(edges))], b = below(size);
            std::swap(body[a], body[b]);
          }
          break;
        default:
          body[below(size)] = static_cast<char>('a' + below(3));
          break;
      }
      const std::string rel = "d" + std::to_string(below(4)) + "/s" + std::to_string(below(3)) + "/f" +
                              std::to_string(fileNo++);
      const std::string full = t.write(rel, body);
      switch (below(14)) {
        case 0:
          g.unopenable.push_back(full);
          break;
        case 1:
          g.failingReads.push_back(full);
          break;
        case 2:
          g.failingFrom.emplace_back(full, below(size));
          break;
        default:
          break;
      }
    }
  }
  // Empty files and a file of a size no other file has.
  for (int e = 0; e < static_cast<int>(below(3)); ++e) t.write("d" + std::to_string(e) + "/empty", "");
  t.write("unique", std::string(99999, 'u'));
  return g;
}

void Apply(const Generated& g, FaultyFileSystem& fs) {
  fs.unopenable.insert(g.unopenable.begin(), g.unopenable.end());
  fs.failingReads.insert(g.failingReads.begin(), g.failingReads.end());
  for (const auto& [name, offset] : g.failingFrom) fs.failingFrom[name] = offset;
}

// The records as the run hands them to the content check: sorted by size
// (stably), empty files dropped.
std::vector<TFileEntry> SortedNonEmpty(const TempTree& t, FileSystem& fs, RecordStore& store) {
  NullProgressSink progress;
  std::vector<TFileEntry> files;
  ScanDirectories({t.root()}, fs, progress, store, files);
  std::stable_sort(files.begin(), files.end(), [](const TFileEntry& a, const TFileEntry& b) { return a.Size < b.Size; });
  files.erase(std::remove_if(files.begin(), files.end(), [](const TFileEntry& e) { return e.Size == 0; }), files.end());
  return files;
}

// The classes of one size run as the matcher forms them with `budget` and
// `hashMask`, made into groups like FindIdenticalContents' own.
GroupList MatchRun(const std::vector<TFileEntry>& files, FileSystem& fs, std::size_t budget,
                   std::uint64_t hashMask = ~std::uint64_t{0}) {
  NullProgressSink progress;
  detail::SizeRunMatcher matcher(fs, progress, budget, nullptr, hashMask);
  std::vector<detail::MatchedClass> classes;
  const detail::InodeOf inodeOf = [&](std::uint32_t position) { return files[position].Inode; };
  matcher.match(files.front().Size, static_cast<std::uint32_t>(files.size()),
                [&](std::uint32_t position) { return files[position].Ref(); }, classes,
                &inodeOf);
  GroupList groups;
  for (const detail::MatchedClass& c : classes) {
    groups.push_back({GroupKind::Content, {}});
    for (std::uint32_t position : c.Members) {
      groups.back().Members.push_back(files[position]);
      groups.back().Members.back().Checksum = c.Checksum;
    }
  }
  return groups;
}

// The search run spelled out plainly with the reference content check.
GroupList ReferenceRun(const TempTree& t, const SearchOptions& o, FileSystem& fs, RecordStore& store) {
  NullProgressSink progress;
  std::vector<TFileEntry> files;
  ScanDirectories({t.root()}, fs, progress, store, files);
  std::stable_sort(files.begin(), files.end(), [](const TFileEntry& a, const TFileEntry& b) { return a.Size < b.Size; });
  const auto firstNonEmpty =
      std::find_if(files.begin(), files.end(), [](const TFileEntry& e) { return e.Size != 0; });
  GroupList groups;
  if (o.ZeroLength && firstNonEmpty != files.begin()) {
    groups.push_back({GroupKind::ZeroLength, std::vector<TFileEntry>(files.begin(), firstNonEmpty)});
  }
  files.erase(files.begin(), firstNonEmpty);
  const std::vector<TFileEntry> nameCopy = files;
  if (o.IdenticalContent) FindIdenticalContentsReference(groups, files, fs, progress);
  if (o.IdenticalFilename) FindIdenticalNames(groups, nameCopy);
  return groups;
}

TEST(Differential, FastContentCheckMatchesTheReferenceOnGeneratedTrees) {
  for (std::uint32_t seed = 1; seed <= 120; ++seed) {
    TempTree t;
    const Generated g = MakeTree(t, seed, seed % 12 == 0);
    FaultyFileSystem fs;
    Apply(g, fs);
    fs.concurrent = seed % 2 == 0;
    if (seed % 3 == 0) fs.maxChunk = 1000;
    RecordStore store;
    const std::vector<TFileEntry> files = SortedNonEmpty(t, fs, store);
    NullProgressSink progress;
    GroupList fast, reference;
    FindIdenticalContents(fast, files, fs, progress);
    FindIdenticalContentsReference(reference, files, fs, progress);
    ASSERT_EQ(Describe(fast), Describe(reference)) << "seed " << seed;
  }
}

// What each way of reading a run learns of its files' digests must agree:
// the staged reading in memory (one body digest a class), the file-at-a-time
// reading of a large run (a digest a file), and the digest passes of a run
// with remembered members. Files of one size differ in the head, the tail or
// somewhere in the body, or not at all; where two ways learnt a digest it is
// the same, and the digest passes, which read what they lack, learn all.
TEST(Differential, EveryWayOfReadingLearnsTheSameDigests) {
  for (const std::size_t size : {std::size_t{700}, std::size_t{6000}, std::size_t{300000}}) {
    SCOPED_TRACE(size);
    TempTree t;
    std::mt19937 random(static_cast<std::uint32_t>(size));
    std::string base(size, '\0');
    for (char& c : base) c = static_cast<char>(random());
    for (int i = 0; i < 24; ++i) {
      std::string bytes = base;
      // Copies of a few kinds: alike, or one byte changed in the head, the
      // tail, or the body (early, late).
      const std::size_t at[] = {size, 10, size - 10, size / 3, size > 10000 ? size - 5000 : size / 2};
      const std::size_t where = at[i % 5];
      if (where < size) bytes[where] = static_cast<char>(bytes[where] ^ (1 + i / 5));
      t.write("f" + std::to_string(i), bytes);
    }
    FaultyFileSystem fs;
    RecordStore store;
    const std::vector<TFileEntry> files = SortedNonEmpty(t, fs, store);
    ASSERT_EQ(files.size(), 24u);
    const auto n = static_cast<std::uint32_t>(files.size());
    const detail::MemberOf memberOf = [&](std::uint32_t position) { return files[position].Ref(); };
    NullProgressSink progress;
    std::vector<std::vector<KnownContent>> learnt;
    // In memory, and one file at a time (a budget too small for the heads).
    for (const std::size_t budget : {detail::SizeRunMatcher::kDefaultBudget, std::size_t{4096}}) {
      detail::SizeRunMatcher matcher(fs, progress, budget);
      matcher.setLearning(true);
      std::vector<detail::MatchedClass> classes;
      matcher.match(size, n, memberOf, classes);
      learnt.emplace_back(n);
      for (std::uint32_t k = 0; k < n; ++k) matcher.learnt(k, learnt.back()[k]);
    }
    detail::SizeRunMatcher matcher(fs, progress);
    std::vector<KnownContent> known(n);
    std::vector<detail::MatchedClass> classes;
    matcher.matchKnown(size, n, memberOf, known, classes);
    for (std::uint32_t k = 0; k < n; ++k) {
      for (const std::vector<KnownContent>& way : learnt) {
        const KnownContent& l = way[k];
        if (l.HasHead && known[k].HasHead) {
          EXPECT_EQ(l.Head, known[k].Head) << k;
        }
        if (l.HasTail && known[k].HasTail) {
          EXPECT_EQ(l.Tail, known[k].Tail) << k;
        }
        if (l.HasWhole && known[k].HasWhole) {
          EXPECT_EQ(l.Whole, known[k].Whole) << k;
          EXPECT_EQ(l.Sum, known[k].Sum) << k;
        }
      }
    }
    // Alike files were read whole by every way, and are known whole.
    std::size_t alike = 0;
    for (std::uint32_t k = 0; k < n; ++k) {
      if (ReadFile(files[k].FullName()) != base) continue;
      ++alike;
      for (const std::vector<KnownContent>& way : learnt) EXPECT_TRUE(way[k].HasWhole) << k;
    }
    EXPECT_EQ(alike, 5u);
    ASSERT_EQ(classes.size(), 1u);
    EXPECT_EQ(classes[0].Members.size(), 5u);
  }
}

TEST(Differential, SearchRunMatchesThePlainRunUnderEveryCriterion) {
  for (std::uint32_t seed = 500; seed < 524; ++seed) {
    TempTree t;
    const Generated g = MakeTree(t, seed, false);
    // Names shared across directories, with and without equal contents.
    t.write("d0/same-name", "one");
    t.write("d1/same-name", "two");
    t.write("d2/same-name", "one");
    FaultyFileSystem fs;
    Apply(g, fs);
    for (int bits = 0; bits < 8; ++bits) {
      SearchOptions o;
      o.IdenticalContent = bits & 1;
      o.IdenticalFilename = bits & 2;
      o.ZeroLength = bits & 4;
      test::RecordingMessages messages;
      NullProgressSink progress;
      const SearchResult run = RunSearch({t.root() + "/"}, o, fs, progress, messages);
      RecordStore store;
      const GroupList expected = ReferenceRun(t, o, fs, store);
      ASSERT_EQ(Describe(run.Groups), Describe(expected)) << "seed " << seed << " options " << bits;
      EXPECT_EQ(messages.shown.size(), expected.empty() ? 1u : 0u);
    }
  }
}

TEST(Differential, RunsLargerThanTheOpenFileBoundAndTheLinearSplit) {
  // 150 files of one size in five classes, differing only in the body, so
  // every stage meets more files than it keeps open, splits linearly or
  // reads on one thread.
  TempTree t;
  const std::uint64_t size = 3 * 4096 + 123;
  for (int i = 0; i < 150; ++i) {
    std::string body(size, 'k');
    body[4096 + 7] = static_cast<char>('a' + (i * 7) % 5);
    t.write("many/" + std::to_string(i), body);
  }
  for (bool concurrent : {false, true}) {
    FaultyFileSystem fs;
    fs.concurrent = concurrent;
    fs.unopenable = {t.path("many/3"), t.path("many/140")};
    fs.failingReads = {t.path("many/77")};
    fs.failingFrom = {{t.path("many/10"), 5000}, {t.path("many/120"), 9000}};
    RecordStore store;
    const std::vector<TFileEntry> files = SortedNonEmpty(t, fs, store);
    NullProgressSink progress;
    GroupList fast, reference;
    FindIdenticalContents(fast, files, fs, progress);
    FindIdenticalContentsReference(reference, files, fs, progress);
    EXPECT_EQ(fast.size(), 5u);
    EXPECT_EQ(Describe(fast), Describe(reference)) << "concurrent " << concurrent;
  }
}

TEST(Differential, RunsTooLargeForTheBudgetAgree) {
  // Differences on both sides of the head's and tail's edges and of other
  // block sizes, in a run read a file at a time (budgets too small for its
  // heads) and in memory.
  TempTree t;
  const std::uint64_t size = 5000;
  for (int i = 0; i < 100; ++i) {
    std::string body(size, 'q');
    const std::size_t at[] = {0, 63, 64, 1023, 1024, 2500, 3975, 3976, 4935, 4936, 4999};
    if (i % 4 != 0) body[at[i % std::size(at)]] = static_cast<char>('a' + i % 3);
    t.write("run/" + std::to_string(i), body);
  }
  FaultyFileSystem fs;
  fs.failingFrom = {{t.path("run/9"), 4990}};
  RecordStore store;
  const std::vector<TFileEntry> files = SortedNonEmpty(t, fs, store);
  NullProgressSink progress;
  GroupList reference;
  FindIdenticalContentsReference(reference, files, fs, progress);
  for (std::size_t budget : {std::size_t{64 * 100}, std::size_t{1024 * 100}, std::size_t{1} << 20}) {
    EXPECT_EQ(Describe(MatchRun(files, fs, budget)), Describe(reference)) << "budget " << budget;
  }
}

// Files of one size that agree but for 16 bytes: either random bytes at the
// middle (so the ends and most blocks agree), or one permutation of the
// same 16 values at offset 2,000 (so the byte sums, and the first and last
// bytes of every block, agree too). Every fifth file repeats an earlier
// one's bytes.
void WriteAlikeRun(TempTree& t, const std::string& dir, int count, std::uint64_t size, bool permute) {
  std::mt19937 rng(static_cast<std::uint32_t>(size) + (permute ? 1u : 0u));
  std::string base(size, '\0');
  for (char& c : base) c = static_cast<char>(rng());
  const std::uint64_t at = permute ? 2000 : size / 2 - 8;
  for (int i = 0; i < count; ++i) {
    const int pattern = i % 5 == 4 ? static_cast<int>(rng() % static_cast<std::uint32_t>(i)) : i;
    std::mt19937 vary(static_cast<std::uint32_t>(pattern) + 1);
    std::string body = base;
    if (permute) {
      std::string values = "@ABCDEFGHIJKLMNO";
      std::shuffle(values.begin(), values.end(), vary);
      body.replace(at, 16, values);
    } else {
      for (int k = 0; k < 16; ++k) body[at + static_cast<std::uint64_t>(k)] = static_cast<char>(vary());
    }
    t.write(dir + "/" + std::to_string(i), body);
  }
}

TEST(Differential, RunsBeyondTheBudgetAndCollidingHashesAgree) {
  // Each run is matched in memory (a budget that holds its heads), a file at
  // a time (a budget that doesn't), and both again with every hash made
  // equal, so only the byte comparison keeps unequal files apart. Reads fail
  // for some files at the start, part-way through or from their second
  // opening on, and fall short of what was asked for.
  struct Run {
    int count;
    std::uint64_t size;
    bool permute;
  };
  // 600,000 bytes: a body read in three stretches, differences at the middle
  // of the second.
  const Run runs[] = {{120, 8192, false}, {120, 12289, false}, {30, 600000, false}, {120, 6000, true},
                      {40, 20000, true}};
  for (const Run& run : runs) {
    TempTree t;
    WriteAlikeRun(t, "run", run.count, run.size, run.permute);
    FaultyFileSystem fs;
    fs.unopenable = {t.path("run/3")};
    fs.failingReads = {t.path("run/7")};
    fs.failingFrom = {{t.path("run/11"), run.size / 2}, {t.path("run/14"), run.size - 1}};
    fs.maxChunk = 5000;
    RecordStore store;
    const std::vector<TFileEntry> files = SortedNonEmpty(t, fs, store);
    NullProgressSink progress;
    for (std::size_t budget : {detail::SizeRunMatcher::kDefaultBudget, std::size_t{4096}}) {
      // Read a file at a time, every file that may join a class is opened
      // again to be compared, and so is every file in the reference check:
      // some then fail from their second opening on.
      fs.failingAfterOpens.clear();
      if (budget == 4096) {
        for (int i = 0; i < run.count; i += 6) fs.failingAfterOpens[t.path("run/" + std::to_string(i))] = 0;
      }
      auto arm = [&] {
        for (auto& [name, opens] : fs.failingAfterOpens) opens = fs.openCount(name) + 1;
      };
      arm();
      GroupList reference;
      FindIdenticalContentsReference(reference, files, fs, progress);
      ASSERT_FALSE(reference.empty());
      for (bool concurrent : {false, true}) {
        fs.concurrent = concurrent;
        for (std::uint64_t mask : {~std::uint64_t{0}, std::uint64_t{0}}) {
          arm();
          EXPECT_EQ(Describe(MatchRun(files, fs, budget, mask)), Describe(reference))
              << run.size << " bytes, budget " << budget << ", mask " << mask << ", concurrent " << concurrent;
        }
      }
    }
  }
}

}  // namespace
}  // namespace twinsift
