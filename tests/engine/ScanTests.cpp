// The directory scan on real trees of awkward files, and on a scripted file
// system where the real one can't show the case (the root directory).
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <map>
#include <unistd.h>

#include "DirectoryScan.h"
#include "Recorders.h"
#include "TempTree.h"

namespace twinsift {
namespace {

using test::TempTree;

std::vector<std::string> FullNames(const std::vector<TFileEntry>& files) {
  std::vector<std::string> names;
  for (const TFileEntry& e : files) names.push_back(e.FullName());
  return names;
}

std::vector<TFileEntry> Scan(const std::vector<std::string>& work, FileSystem& fs, RecordStore& store,
                             std::vector<std::string>* failed = nullptr) {
  std::vector<TFileEntry> files;
  NullProgressSink progress;
  auto f = ScanDirectories(work, fs, progress, store, files);
  if (failed) *failed = f;
  return files;
}

TEST(DirectoryScan, AwkwardTreeRecordsEachRegularFileOnceAndNothingElse) {
  TempTree t;
  t.write("with space.txt", "a");
  t.write("new\nline", "b");
  t.write("-dash", "c");
  t.write(std::string("latin\xE9\xFF"), "d");
  t.write(".hidden", "e");
  t.write(".hiddendir/inside", "f");
  t.write("dir/original", "g");
  t.hardlink("dir/original", "hardlink");  // met first at the root level
  t.symlink(t.path("dir/original"), "link-to-file");
  t.symlink(t.path("dir"), "link-to-dir");
  t.symlink("..", "dir/loop");
  t.symlink(t.path("missing"), "broken");
  t.fifo("fifo");
  t.mkdir("empty");

  RecordStore store;
  PosixFileSystem fs;
  std::vector<std::string> names = FullNames(Scan({t.root()}, fs, store));
  std::sort(names.begin(), names.end());
  const std::string r = t.root() + "/";
  std::vector<std::string> expected = {r + "-dash",        r + ".hidden",    r + ".hiddendir/inside",
                                       r + "hardlink",     r + "latin\xE9\xFF", r + "new\nline",
                                       r + "with space.txt"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
}

TEST(DirectoryScan, BreadthFirstWithPathsEndingInSeparator) {
  TempTree t;
  t.write("a/deep/f3", "x");
  t.write("a/f2", "x");
  t.write("f1", "x");
  t.write("b/f4", "x");
  RecordStore store;
  PosixFileSystem fs;
  const std::vector<TFileEntry> files = Scan({t.root()}, fs, store);
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[0].Path(), t.root() + "/");
  EXPECT_EQ(files[0].Name(), "f1");
  // The two second-level files come (in listing order) before the deep one.
  EXPECT_EQ(files[3].FullName(), t.root() + "/a/deep/f3");
  for (const TFileEntry& e : files) EXPECT_EQ(e.Path().back(), '/');
}

TEST(DirectoryScan, SearchRootThatIsALinkIsFollowedAndADirectoryIsListedOnce) {
  TempTree t;
  t.write("real/f", "x");
  t.symlink(t.path("real"), "alias");
  RecordStore store;
  PosixFileSystem fs;
  // The same directory named twice, once through a link: one record.
  const std::vector<TFileEntry> files = Scan({t.path("alias"), t.path("real")}, fs, store);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].FullName(), t.path("alias") + "/f");
}

TEST(DirectoryScan, UnlistableDirectoryAddsNothingAndTheScanGoesOn) {
  TempTree t;
  t.write("one/f", "x");
  t.write("two/g", "x");
  test::FaultyFileSystem fs;
  fs.unlistable = {t.path("one"), t.path("gone")};
  RecordStore store;
  std::vector<std::string> failed;
  const std::vector<TFileEntry> files = Scan({t.path("gone"), t.root()}, fs, store, &failed);
  EXPECT_EQ(FullNames(files), std::vector<std::string>{t.path("two/g")});
  // Search directories and directories below them alike.
  EXPECT_EQ(failed, (std::vector<std::string>{t.path("gone"), t.path("one")}));
}

// Directories listed ahead on other threads are taken in walk order: the
// records come out exactly as from a scan on one thread.
TEST(DirectoryScan, ListingOnSeveralThreadsKeepsTheWalkOrder) {
  TempTree t;
  for (int d = 0; d < 40; ++d) {
    for (int f = 0; f < 5; ++f) t.write("d" + std::to_string(d % 7) + "/s" + std::to_string(d) + "/f" + std::to_string(f), "x");
  }
  t.hardlink("d0/s0/f0", "d1/linked");
  t.symlink(t.path("d2"), "d3/again");  // links are never followed
  class OneThread : public PosixFileSystem {
   public:
    bool concurrentReads() const override { return false; }
  } oneThread;
  PosixFileSystem several;
  ASSERT_TRUE(several.concurrentReads());
  RecordStore a, b;
  const std::vector<TFileEntry> serial = Scan({t.root(), t.path("d1")}, oneThread, a);
  const std::vector<TFileEntry> parallel = Scan({t.root(), t.path("d1")}, several, b);
  EXPECT_EQ(serial.size(), 200u);
  EXPECT_EQ(FullNames(parallel), FullNames(serial));
}

// A folder hundreds of levels deep, its path longer than the system
// resolves at once: each directory is recorded by its own name below its
// parent, so its record does not grow with its depth, and whole paths are
// put together from those names, byte for byte.
TEST(DirectoryScan, AFolderHundredsOfLevelsDeepIsRecordedByItsNamesAndNamedInFull) {
  TempTree t;
  constexpr std::size_t kLevels = 600;  // 8 bytes a level: past PATH_MAX
  const std::string bottom = t.nest("top", kLevels, "level-\xE9");
  ASSERT_GT(bottom.size(), std::size_t{PATH_MAX});
  TempTree::writeAt(bottom, "bottom", "deep bytes");
  t.write("top/copy", "deep bytes");
  RecordStore store;
  PosixFileSystem fs;
  const std::vector<TFileEntry> files = Scan({t.path("top")}, fs, store);
  EXPECT_EQ(FullNames(files), (std::vector<std::string>{t.path("top/copy"), bottom + "/bottom"}));
  ASSERT_EQ(store.directoryCount(), kLevels + 1);
  EXPECT_EQ(store.storedDirectory(0).Part, t.path("top") + "/");
  for (std::size_t i = 1; i <= kLevels; ++i) {
    const StoredDirectory& d = store.storedDirectory(i);
    ASSERT_EQ(d.Part, "level-\xE9") << i;
    ASSERT_EQ(d.Parent, &store.storedDirectory(i - 1)) << i;
  }
  const StoredDirectory& deepest = store.storedDirectory(kLevels);
  EXPECT_EQ(&deepest.Top(), &store.storedDirectory(0));
  EXPECT_EQ(deepest.Path(), bottom + "/");
  EXPECT_EQ(store.directory(kLevels / 2), bottom.substr(0, t.path("top").size() + kLevels / 2 * 8) + "/");
  std::string below = "kept:";
  deepest.AppendBelowTop(below);
  EXPECT_EQ(below, "kept:" + bottom.substr(t.path("top").size() + 1) + "/");
  // The deepest file reads back through the records.
  EXPECT_EQ(files[1].Directory().Number, kLevels);
  EXPECT_EQ(files[1].Path(), bottom + "/");
}

// A file system scripted in memory: directory path -> entries.
class ScriptedFileSystem : public PosixFileSystem {
 public:
  std::map<std::string, std::vector<std::pair<std::string, EntryKind>>> dirs;
  std::vector<std::string> listed;
  ListResult listDirectory(const StoredDirectory& stored, const std::function<bool(const FileIdentity&)>& admit,
                           const std::function<void(const DirEntry&)>& onEntry) override {
    const std::string path = stored.Path();
    const std::string dir = path.substr(0, path.size() - 1);
    listed.push_back(dir);
    auto it = dirs.find(dir);
    if (it == dirs.end()) return ListResult::Failed;
    if (!admit({1, std::hash<std::string>{}(dir), 0, 0})) return ListResult::AlreadyListed;
    std::uint64_t ino = 1000;
    for (const auto& [name, kind] : it->second) {
      DirEntry e;
      e.name = name;
      e.kind = kind;
      e.identity = {1, ino++, 5, 0};
      onEntry(e);
    }
    return ListResult::Listed;
  }
};

TEST(DirectoryScan, RootDirectoryIsListedAsSlashAndItsFilesGetPathSlash) {
  ScriptedFileSystem fs;
  fs.dirs[""] = {{"top", EntryKind::RegularFile}, {"sub", EntryKind::Directory}};
  fs.dirs["/sub"] = {{"inner", EntryKind::RegularFile}};
  RecordStore store;
  // "/" as a search directory becomes "" in the work list.
  const std::vector<TFileEntry> files = Scan({""}, fs, store);
  EXPECT_EQ(fs.listed, (std::vector<std::string>{"", "/sub"}));
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].Path(), "/");
  EXPECT_EQ(files[0].FullName(), "/top");
  EXPECT_EQ(files[1].FullName(), "/sub/inner");
}

TEST(DateValue, TwoSecondStepsAsDaysSince1899AtTheGivenOffset) {
  struct Case {
    std::int64_t unix, offset;
    double date;
  } cases[] = {
      {898294937, 0, 35965.0 + (22 * 3600 + 22 * 60 + 16) / 86400.0},         // 1998-06-19 22:22:17 -> :16
      {898294937, 3600, 35965.0 + (23 * 3600 + 22 * 60 + 16) / 86400.0},      // an hour ahead of UTC
      {898294937, -23 * 3600, 35964.0 + (23 * 3600 + 22 * 60 + 16) / 86400.0},  // the day before
      {0, 0, 25569.0},                                                          // 1970: not clamped
      {-2209161600, 0, 0.0},                                                    // 1899-12-30 00:00:00
      {-2209161599, 0, 0.0},                                                    // odd seconds round down
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(DateFromUnixTime(c.unix, c.offset), c.date) << c.unix << " " << c.offset;
  }
  const CivilTime back = CivilFromDate(DateFromUnixTime(898294937, 0));
  EXPECT_EQ((std::vector<int>{back.year, back.month, back.day, back.hour, back.minute, back.second}),
            (std::vector<int>{1998, 6, 19, 22, 22, 16}));
}

}  // namespace
}  // namespace twinsift
