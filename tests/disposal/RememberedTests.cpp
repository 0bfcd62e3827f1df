// The store of what was read between two searches of a tree that changes
// in between: the second search finds what a search without the store
// finds, reads nothing it can remember, and no removal rests on memory
// alone. A bad store is passed over with one warning.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <linux/fs.h>
#include <set>
#include <sqlite3.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "CheckedAct.h"
#include "DisposalFakes.h"
#include "DisposalPlan.h"
#include "FolderDisposal.h"
#include "PathOps.h"
#include "Recorders.h"
#include "ScratchMount.h"
#include "SearchRun.h"
#include "TempTree.h"

namespace twinsift::test {
namespace {

constexpr std::int64_t kHour = 3600;
constexpr std::int64_t kDay = 24 * kHour;

// Later than every file a test makes: none of them is too fresh to be
// remembered.
std::int64_t Later() { return static_cast<std::int64_t>(std::time(nullptr)) + kHour; }

class FixedClock : public Clock {
 public:
  explicit FixedClock(std::int64_t at) : at_(at) {}
  std::int64_t now() const override { return at_; }

 private:
  std::int64_t at_;
};

// The real file system, counting the files the content check opens (one
// at a time: a subclass reads through these calls).
class CountingFileSystem : public PosixFileSystem {
 public:
  std::atomic<int> opens{0};
  int openForReading(const StoredDirectory& dir, std::string_view name, const FileIdentity& recorded) override {
    ++opens;
    return PosixFileSystem::openForReading(dir, name, recorded);
  }
};

using Groups = std::set<std::set<std::string>>;

struct Searched {
  SearchResult result;
  Groups groups;
  std::vector<std::string> warnings;  // as the progress heard them
  int opens = 0;
};

Searched Search(const std::vector<std::string>& dirs, const StoreUse& use, std::int64_t now,
                FolderSearch folders = FolderSearch::Off) {
  CountingFileSystem fs;
  RecordingProgress progress;
  RecordingMessages messages;
  SearchOptions options;
  options.IdenticalFilename = false;
  options.PromptLog = false;
  SearchScope scope;
  scope.Store = use;
  scope.Folders = folders;
  std::vector<std::string> given;
  for (const std::string& d : dirs) given.push_back(d + "/");
  Searched s;
  s.result = RunSearch(given, options, scope, fs, progress, messages, FixedClock(now));
  for (const DuplicateGroup& g : s.result.Groups) {
    std::set<std::string> names;
    for (const TFileEntry& e : g.Members) names.insert(e.FullName());
    s.groups.insert(names);
  }
  for (const std::string& call : progress.calls) {
    if (call.rfind("warn:", 0) == 0) s.warnings.push_back(call.substr(5));
  }
  s.opens = fs.opens;
  return s;
}

// What a search without the store finds: the independent answer.
Groups Model(const std::vector<std::string>& dirs) { return Search(dirs, {}, Later()).groups; }

StoreUse StoreIn(TempTree& t) {
  ::mkdir(t.path("cache").c_str(), 0700);
  return {StoreMode::ReadWrite, t.path("cache/contents.db")};
}

// `bytes` bytes of a pattern seeded by `seed`, and the same with `at`
// changed.
std::string Bytes(std::size_t bytes, char seed) {
  std::string s(bytes, '\0');
  for (std::size_t i = 0; i < bytes; ++i) s[i] = static_cast<char>(seed + i * 7 + (i >> 9));
  return s;
}
std::string Changed(std::string s, std::size_t at) {
  s[at] = static_cast<char>(s[at] ^ 0x5a);
  return s;
}

void SetMtime(const std::string& path, const struct timespec& mtime) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, mtime};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}
struct timespec MtimeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mtim;
}

// Rewrites a file in place with `bytes` and puts its modification time back.
void EditKeepingMtime(const std::string& path, const std::string& bytes) {
  const struct timespec before = MtimeOf(path);
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
  SetMtime(path, before);
}

// Removes every group's copies but the kept one, for good; the report.
DisposalReport RemoveCopies(SearchResult& r, FolderResult* folders = nullptr) {
  PosixFileOps files;
  FolderTrash trash{"/nonexistent-trash"};
  DisposalRequest request;
  request.Recycle = false;
  const DisposalPlan plan = PlanDisposal(r.Groups, request, files);
  if (!folders) return CarryOutPlan(plan, files, trash);
  const FolderPlan folderPlan = PlanFolderDisposal(*folders, request, files);
  return CarryOutPlan(plan, files, trash, nullptr, &folderPlan);
}

// The tree both searches see:
//   x: a/x, b/x alike (12 KiB: head, body and tail); a/y shares their
//      head and tail but not their middle;
//   m: a/m, b/m alike (6 KiB: a head and a tail, no body);
//   s: a/s, b/s alike (100 bytes: one block); c/s another of that size;
//   a/u: a size of its own.
void MakeTree(TempTree& t) {
  t.write("tree/a/x", Bytes(12288, 'x'));
  t.write("tree/b/x", Bytes(12288, 'x'));
  t.write("tree/a/y", Changed(Bytes(12288, 'x'), 6000));
  t.write("tree/a/m", Bytes(6000, 'm'));
  t.write("tree/b/m", Bytes(6000, 'm'));
  t.write("tree/a/s", Bytes(100, 's'));
  t.write("tree/b/s", Bytes(100, 's'));
  t.write("tree/c/s", Bytes(100, 'S'));
  t.write("tree/a/u", Bytes(777, 'u'));
}

// The tree, its store, and the search directory list.
struct Remembering {
  TempTree t;
  StoreUse use;
  std::vector<std::string> dirs;
  Remembering() {
    MakeTree(t);
    use = StoreIn(t);
    dirs = {t.path("tree")};
  }
};

TEST(Remembered, SecondSearchFindsWhatAFreshSearchFinds) {
  struct Case {
    const char* what;
    std::function<void(TempTree&)> change;
    // The second search's clock, from Later(): later, or set back.
    std::int64_t shift = 0;
    // Files the second search may open: -1 for any number.
    int opens = -1;
  } cases[] = {
      {"nothing changed", [](TempTree&) {}, 0, 0},
      {"an edit with the modification time put back",
       [](TempTree& t) { EditKeepingMtime(t.path("tree/b/x"), Changed(Bytes(12288, 'x'), 6000)); }},
      {"an edit of one block with the modification time put back",
       [](TempTree& t) { EditKeepingMtime(t.path("tree/b/s"), Bytes(100, 'S')); }},
      {"a file replaced under the same name with the same times",
       [](TempTree& t) {
         const struct timespec mtime = MtimeOf(t.path("tree/b/m"));
         t.write("tree/new-m", Changed(Bytes(6000, 'm'), 5000));
         SetMtime(t.path("tree/new-m"), mtime);
         ASSERT_EQ(::rename(t.path("tree/new-m").c_str(), t.path("tree/b/m").c_str()), 0);
       }},
      {"a file moved to another folder",
       [](TempTree& t) { ASSERT_EQ(::rename(t.path("tree/a/x").c_str(), t.path("tree/c/x").c_str()), 0); }},
      {"a file moved away and another put at its name",
       [](TempTree& t) {
         const struct timespec mtime = MtimeOf(t.path("tree/a/s"));
         ASSERT_EQ(::rename(t.path("tree/a/s").c_str(), t.path("tree/c/s2").c_str()), 0);
         t.write("tree/a/s", Bytes(100, 'S'));
         SetMtime(t.path("tree/a/s"), mtime);
       }},
      {"a file of a new size joins one remembered",
       [](TempTree& t) { t.write("tree/c/u", Bytes(777, 'u')); }},
      // Every status-change time now lies in the clock's future: nothing
      // remembered is trusted, everything is read again.
      {"the clock set back, with an edit that puts the time back",
       [](TempTree& t) { EditKeepingMtime(t.path("tree/a/m"), Changed(Bytes(6000, 'm'), 100)); }, -2 * kDay},
      // Changed just before the search: too fresh to trust or remember.
      {"a search right after the change",
       [](TempTree& t) { EditKeepingMtime(t.path("tree/b/x"), Changed(Bytes(12288, 'x'), 6000)); }, -kHour},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Remembering r;
    const Searched first = Search(r.dirs, r.use, Later());
    ASSERT_TRUE(first.warnings.empty()) << first.warnings[0];
    EXPECT_EQ(first.groups, Model(r.dirs));
    c.change(r.t);
    const std::set<std::string> before = ContentsBelow(r.t.path("tree"));
    Searched second = Search(r.dirs, r.use, Later() + c.shift);
    EXPECT_TRUE(second.warnings.empty());
    EXPECT_EQ(second.groups, Model(r.dirs));
    if (c.opens >= 0) {
      EXPECT_EQ(second.opens, c.opens);
    }
    // Nothing that differs from its kept copy goes.
    const DisposalReport report = RemoveCopies(second.result);
    EXPECT_EQ(ContentsBelow(r.t.path("tree")), before);
    EXPECT_TRUE(report.NotRemoved.empty()) << report.NotRemoved[0] << ": " << report.NotRemovedReasons[0];
  }
}

TEST(Remembered, AFileSystemCopiedToAnotherDiskWithTheSameInodeNumbers) {
  TempTree t;
  ScratchMount original = ScratchMount::Ext4(t.root(), t.mkdir("one"), 16);
  if (!original.ok()) GTEST_SKIP() << original.why();
  for (const char* dir : {"one/a", "one/b"}) {
    TempTree::writeAt(t.mkdir(dir), "x", Bytes(9000, 'x'));
    TempTree::writeAt(t.path(dir), "s", Bytes(50, 's'));
  }
  const StoreUse use = StoreIn(t);
  Search({t.path("one")}, use, Later());
  ScratchMount copy = ScratchMount::CopyOf(original, t.path("two"));
  if (!copy.ok()) GTEST_SKIP() << copy.why();
  // The copy goes its own way: one file edited with its time put back,
  // one rewritten under the same inode.
  EditKeepingMtime(t.path("two/b/x"), Changed(Bytes(9000, 'x'), 4500));
  EditKeepingMtime(t.path("two/a/s"), Bytes(50, 'S'));
  const std::vector<std::string> dirs{t.path("one"), t.path("two")};
  const std::set<std::string> one = ContentsBelow(t.path("one")), two = ContentsBelow(t.path("two"));
  Searched second = Search(dirs, use, Later());
  EXPECT_EQ(second.groups, Model(dirs));
  RemoveCopies(second.result);
  std::set<std::string> both = one;
  both.insert(two.begin(), two.end());
  std::set<std::string> after = ContentsBelow(t.path("one"));
  for (const std::string& c : ContentsBelow(t.path("two"))) after.insert(c);
  EXPECT_EQ(after, both);
}

// A store holding what is not so (a bit flipped, a change no time shows):
// the files it calls alike are grouped, but none goes, each staying as
// "changed since the search", and the two entries are dropped, so the
// next search reads them.
sqlite3* OpenDatabase(const std::string& file) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  return db;
}
std::uint64_t InodeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_ino;
}
int Rows(const std::string& file, const std::string& where = "1") {
  sqlite3* db = OpenDatabase(file);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, ("SELECT count(*) FROM contents WHERE " + where).c_str(), -1, &s, nullptr);
  const int n = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int(s, 0) : -1;
  sqlite3_finalize(s);
  sqlite3_close(db);
  return n;
}
// Makes the entry of `liar` say what the entry of `truth` says.
void Lie(const std::string& file, const std::string& truth, const std::string& liar) {
  sqlite3* db = OpenDatabase(file);
  const std::string sql = "UPDATE contents SET (head, tail, whole, sum) = (SELECT head, tail, whole, sum FROM "
                          "contents WHERE inode = " + std::to_string(InodeOf(truth)) +
                          ") WHERE inode = " + std::to_string(InodeOf(liar));
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_changes(db), 1);
  sqlite3_close(db);
}

TEST(Remembered, NothingGoesOnAnEntryThatLies) {
  for (const std::size_t size : {std::size_t{100}, std::size_t{12288}}) {
    SCOPED_TRACE(size);
    TempTree t;
    t.write("tree/a/f", Bytes(size, 'f'));
    t.write("tree/b/f", Changed(Bytes(size, 'f'), size / 2));
    // The copy that lies is never the one kept (the newest).
    SetMtime(t.path("tree/b/f"), {std::time(nullptr) - kDay, 0});
    const StoreUse use = StoreIn(t);
    const std::vector<std::string> dirs{t.path("tree")};
    Search(dirs, use, Later());
    // The head and tail alone told them apart: the middle must be learnt.
    t.write("tree/c/f", Bytes(size, 'f'));
    Search(dirs, use, Later());
    Lie(use.File, t.path("tree/a/f"), t.path("tree/b/f"));
    Searched lied = Search(dirs, use, Later());
    ASSERT_EQ(lied.groups, (Groups{{t.path("tree/a/f"), t.path("tree/b/f"), t.path("tree/c/f")}}));
    EXPECT_EQ(lied.opens, 0);
    const std::set<std::string> before = ContentsBelow(t.path("tree"));
    const DisposalReport report = RemoveCopies(lied.result);
    EXPECT_EQ(ContentsBelow(t.path("tree")), before);
    EXPECT_TRUE(Exists(t.path("tree/b/f")));
    EXPECT_EQ(report.NotRemoved, std::vector<std::string>{t.path("tree/b/f")});
    EXPECT_EQ(report.NotRemovedReasons, std::vector<std::string>{"changed since the search"});
    EXPECT_EQ(Rows(use.File, "inode = " + std::to_string(InodeOf(t.path("tree/b/f")))), 0);
    EXPECT_EQ(Search(dirs, use, Later()).groups, Model(dirs));
  }
}

TEST(Remembered, AFolderGoesOnlyWithBytesComparedOnEntriesThatLie) {
  TempTree t;
  t.write("tree/one/f", Bytes(5000, 'f'));
  t.write("tree/one/g", Bytes(300, 'g'));
  t.write("tree/two/f", Changed(Bytes(5000, 'f'), 10));
  t.write("tree/two/g", Bytes(300, 'g'));
  t.write("tree/three/f", Bytes(5000, 'f'));
  const StoreUse use = StoreIn(t);
  const std::vector<std::string> dirs{t.path("tree")};
  Search(dirs, use, Later(), FolderSearch::Identical);
  Lie(use.File, t.path("tree/one/f"), t.path("tree/two/f"));
  Searched lied = Search(dirs, use, Later(), FolderSearch::Identical);
  ASSERT_EQ(lied.result.Folders.Groups.size(), 1u);
  const std::set<std::string> before = ContentsBelow(t.path("tree"));
  const DisposalReport report = RemoveCopies(lied.result, &lied.result.Folders);
  EXPECT_EQ(ContentsBelow(t.path("tree")), before);
  EXPECT_EQ(report.Folders.Removed, 0u);
  std::vector<std::string> reasons;
  for (const auto& k : report.Folders.Kept) reasons.push_back(k.Reason);
  for (const auto& k : report.Folders.Partly) reasons.push_back(k.Reason);
  ASSERT_EQ(reasons.size(), 1u);
  EXPECT_NE(reasons[0].find("changed since the search"), std::string::npos) << reasons[0];
}

TEST(Remembered, ReadOnlyWritesNothingAndOldEntriesGo) {
  Remembering r;
  TempTree& t = r.t;
  StoreUse use = r.use;
  const std::vector<std::string>& dirs = r.dirs;
  use.Mode = StoreMode::ReadOnly;
  EXPECT_EQ(Search(dirs, use, Later()).groups, Model(dirs));
  EXPECT_FALSE(Exists(use.File));
  use.Mode = StoreMode::ReadWrite;
  Search(dirs, use, Later());
  const int rows = Rows(use.File);
  EXPECT_GT(rows, 0);
  // Read-only: used, not written, not dropped.
  t.write("tree/c/u", Bytes(777, 'u'));
  use.Mode = StoreMode::ReadOnly;
  Searched readOnly = Search(dirs, use, Later());
  EXPECT_EQ(readOnly.groups, Model(dirs));
  EXPECT_EQ(readOnly.opens, 2);  // a/u and c/u: nothing remembered of either
  EXPECT_EQ(Rows(use.File), rows);
  // Entries not seen for 90 days go.
  use.Mode = StoreMode::ReadWrite;
  Search({t.mkdir("elsewhere")}, use, Later() + 91 * kDay);
  EXPECT_EQ(Rows(use.File), 0);
}

// ---- a bad store: one warning, and the search as without it ----

// Sets or clears the immutable attribute, which even root can't write
// through; false where the file system has none.
bool SetImmutable(const std::string& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return ok;
}

TEST(Remembered, ABadStoreIsPassedOverWithOneWarning) {
  struct Case {
    const char* what;
    // Spoils the store `file` (made and filled by a first search); false
    // to skip, where this machine can't.
    std::function<bool(TempTree&, const std::string& file)> spoil;
    const char* says;
    // Held for the second search, undone after it.
    std::function<void()> undo = [] {};
  };
  sqlite3* holder = nullptr;
  std::string immutable;
  const Case cases[] = {
      {"damaged",
       [](TempTree&, const std::string& file) {
         TempTree::writeAt(ParentDirectory(file), BaseName(file), std::string(8192, 'x'));
         return true;
       },
       "damaged"},
      {"damaged inside",
       [](TempTree&, const std::string& file) {
         const int fd = ::open(file.c_str(), O_WRONLY);
         const std::string junk(4096, '\xa5');
         struct stat st {};
         ::fstat(fd, &st);
         bool written = true;
         for (off_t at = 4096; at < st.st_size; at += 4096) {
           written = written && ::pwrite(fd, junk.data(), junk.size(), at) == static_cast<ssize_t>(junk.size());
         }
         ::close(fd);
         return written && st.st_size > 4096;
       },
       "damaged"},
      {"locked",
       [&](TempTree&, const std::string& file) {
         holder = OpenDatabase(file);
         return sqlite3_exec(holder, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; DELETE FROM facts;", nullptr,
                             nullptr, nullptr) == SQLITE_OK;
       },
       "locked for more than a second",
       [&] {
         sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
         sqlite3_close(holder);
       }},
      {"another user's", [](TempTree&, const std::string& file) { return ::chown(file.c_str(), 4242, 4242) == 0; },
       "belongs to another user"},
      {"writable by others", [](TempTree&, const std::string& file) { return ::chmod(file.c_str(), 0666) == 0; },
       "another user can write it"},
      {"in a folder others can change",
       [](TempTree&, const std::string& file) { return ::chmod(ParentDirectory(file).c_str(), 0777) == 0; },
       "another user can change its folder"},
      {"unwritable",
       [&](TempTree&, const std::string& file) {
         immutable = file;
         return SetImmutable(file, true);
       },
       "can't be written", [&] { SetImmutable(immutable, false); }},
      {"a symbolic link",
       [](TempTree& t, const std::string& file) {
         const std::string real = t.path("real.db");
         return ::rename(file.c_str(), real.c_str()) == 0 && ::symlink(real.c_str(), file.c_str()) == 0;
       },
       "symbolic link"},
      {"from a newer version",
       [](TempTree&, const std::string& file) {
         sqlite3* db = OpenDatabase(file);
         const bool ok = sqlite3_exec(db, "PRAGMA user_version = 2", nullptr, nullptr, nullptr) == SQLITE_OK;
         sqlite3_close(db);
         return ok;
       },
       "newer version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Remembering r;
    Search(r.dirs, r.use, Later());
    // Everything in the database file itself, the log emptied.
    sqlite3* db = OpenDatabase(r.use.File);
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    if (!c.spoil(r.t, r.use.File)) {
      c.undo();
      ADD_FAILURE() << "could not spoil the store";
      continue;
    }
    r.t.write("tree/c/x", Bytes(12288, 'x'));
    const Searched s = Search(r.dirs, r.use, Later());
    c.undo();
    EXPECT_EQ(s.groups, Model(r.dirs));
    ASSERT_EQ(s.warnings.size(), 1u);
    EXPECT_EQ(s.result.StoreWarning, s.warnings[0]);
    EXPECT_NE(s.warnings[0].find(c.says), std::string::npos) << s.warnings[0];
    EXPECT_NE(s.warnings[0].find(r.use.File), std::string::npos) << s.warnings[0];
  }
}

TEST(Remembered, AFullDiskIsPassedOverWithOneWarning) {
  TempTree t;
  ScratchMount small = ScratchMount::Tmpfs(t.path("cache"), "256k");
  if (!small.ok()) GTEST_SKIP() << small.why();
  // Files of a few sizes, each with a copy: more entries than the disk
  // takes.
  for (int i = 0; i < 3000; ++i) {
    t.write("tree/" + std::to_string(i % 30) + "/" + std::to_string(i), Bytes(10 + i % 7, static_cast<char>(i)));
  }
  const StoreUse use{StoreMode::ReadWrite, t.path("cache/contents.db")};
  ::chmod(t.path("cache").c_str(), 0700);
  const std::vector<std::string> dirs{t.path("tree")};
  const Searched s = Search(dirs, use, Later());
  EXPECT_EQ(s.groups, Model(dirs));
  ASSERT_EQ(s.warnings.size(), 1u);
  EXPECT_NE(s.warnings[0].find("the disk is full"), std::string::npos) << s.warnings[0];
}

}  // namespace
}  // namespace twinsift::test
