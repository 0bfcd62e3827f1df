// Keeper rules, protected places, the planned fate of every copy, and
// carrying a plan out: hard links and reflinks on real files, files changed
// between the search and the action, and a stop half-way.
#include <gtest/gtest.h>
#include <sys/statfs.h>

#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "CaseNames.h"
#include "DisposalFakes.h"
#include "DisposalPlan.h"
#include "ScratchMount.h"
#include "TreeAccess.h"

namespace twinsift::test {
namespace {

SearchOptions ContentOnly(bool names = false, bool zero = false) {
  SearchOptions o;
  o.IdenticalContent = true;
  o.IdenticalFilename = names;
  o.ZeroLength = zero;
  o.PromptLog = false;
  return o;
}

SearchResult Search(const std::vector<std::string>& dirs, const SearchOptions& options) {
  NullProgressSink progress;
  FakeMessages messages;
  std::vector<std::string> entries;
  for (const std::string& d : dirs) entries.push_back(d + "/");
  return RunSearch(entries, options, RealFileSystem(), progress, messages);
}

// The fate planned for the member with full name `full` in group `g`.
Fate FateOf(const DisposalPlan& plan, std::size_t g, const std::string& full) {
  const PlannedGroup& pg = plan.Groups.at(g);
  for (std::size_t i = 0; i < pg.Group->Members.size(); ++i) {
    if (pg.Group->Members[i].FullName() == full) return pg.Members[i].What;
  }
  ADD_FAILURE() << full << " is in no group";
  return Fate::Keep;
}

// Names in `dir` that a failed replacement could have left behind.
std::vector<std::string> TemporaryNamesIn(const std::string& dir) {
  std::vector<std::string> left;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return left;
  while (const dirent* e = ::readdir(d)) {
    if (std::string(e->d_name).rfind(".twinsift-", 0) == 0) left.push_back(e->d_name);
  }
  ::closedir(d);
  return left;
}

// ---- keeper rules and protected places ----

struct KeepCase {
  const char* what;
  std::vector<std::string> dirs;  // search directories, relative to the tree
  KeepRule rule;
  std::vector<std::string> protect;
  std::string systemDir;  // relative; "" for none
  std::string keeper;
  std::vector<std::string> protectedOnes;  // members planned "keep (protected)"
};

// One content group of five copies:
//   two/y (2000)  p/z (1500)  p2/w (500)  two/deep/x (3000)  one/sub/x (1000)
// found in that order with the search directories two, one, p, p2.
class KeepTable : public ::testing::TestWithParam<KeepCase> {
 protected:
  TempTree t;
  void SetUp() override {
    const std::pair<const char*, std::int64_t> files[] = {
        {"two/y", 2000}, {"one/sub/x", 1000}, {"p/z", 1500}, {"p2/w", 500}, {"two/deep/x", 3000}};
    for (const auto& [rel, time] : files) {
      t.write(rel, "same bytes");
      t.setMtime(rel, 1000000000 + time);
    }
    t.symlink(t.path("p"), "link-to-p");
  }
};

TEST_P(KeepTable, KeeperAndProtectedMembers) {
  const KeepCase& c = GetParam();
  std::vector<std::string> dirs;
  for (const std::string& d : c.dirs) dirs.push_back(t.path(d));
  SearchResult result = Search(dirs, ContentOnly());
  ASSERT_EQ(result.Groups.size(), 1u);
  ASSERT_EQ(result.Groups[0].Members.size(), 5u);

  DisposalRequest request;
  request.Keep.Rule = c.rule;
  for (const std::string& p : c.protect) request.Keep.Protected.push_back(t.path(p));
  for (const std::string& d : dirs) request.Keep.SearchDirectories.push_back(d + "/");
  FakeFileOps files(c.systemDir.empty() ? "/nonexistent-system" : t.path(c.systemDir));
  const DisposalPlan plan = PlanDisposal(result.Groups, request, files);
  const DuplicateGroup& g = result.Groups[0];
  EXPECT_EQ(g.Members[0].FullName(), t.path(c.keeper));
  for (std::size_t i = 1; i < g.Members.size(); ++i) {
    const std::string rel = g.Members[i].FullName().substr(t.root().size() + 1);
    const bool shouldBeProtected =
        std::find(c.protectedOnes.begin(), c.protectedOnes.end(), rel) != c.protectedOnes.end();
    EXPECT_EQ(plan.Groups[0].Members[i].What, shouldBeProtected ? Fate::KeepProtected : Fate::Trash) << rel;
  }
}

const std::vector<std::string> kAll = {"two", "one", "p", "p2"};

INSTANTIATE_TEST_SUITE_P(
    Rules, KeepTable,
    ::testing::Values(
        KeepCase{"newest", kAll, KeepRule::Newest, {}, "", "two/deep/x", {}},
        KeepCase{"oldest", kAll, KeepRule::Oldest, {}, "", "p2/w", {}},
        KeepCase{"first: under the first given directory, found first", kAll, KeepRule::First, {}, "", "two/y", {}},
        KeepCase{"first: order of the directories decides", {"p2", "one", "two", "p"}, KeepRule::First, {}, "",
                 "p2/w", {}},
        KeepCase{"first: the earliest given directory wins though its copy was found last",
                 {"one", "two", "p", "p2"}, KeepRule::First, {}, "", "one/sub/x", {}},
        KeepCase{"a protected copy is kept though older", kAll, KeepRule::Newest, {"p"}, "", "p/z", {}},
        KeepCase{"the rule chooses among protected copies", kAll, KeepRule::Oldest, {"p", "p2"}, "", "p2/w", {"p/z"}},
        KeepCase{"a prefix that is not a whole component protects nothing", kAll, KeepRule::Oldest, {"p"}, "", "p/z",
                 {}},
        KeepCase{"all protected: the rule among all, none goes", kAll, KeepRule::Newest, {""}, "", "two/deep/x",
                 {"two/y", "one/sub/x", "p/z", "p2/w"}},
        KeepCase{"protected through a link to it", kAll, KeepRule::Newest, {"link-to-p/"}, "", "p/z", {}},
        KeepCase{"a single file protected", kAll, KeepRule::Newest, {"one/sub/x"}, "", "one/sub/x", {}},
        KeepCase{"a protected copy is weighed before the system directory", kAll, KeepRule::Newest, {"p", "p2"},
                 "one", "p/z", {"p/z", "p2/w"}},
        KeepCase{"without a protected copy the system directory is weighed first", kAll, KeepRule::Newest, {},
                 "one", "one/sub/x", {}}),
    [](const auto& info) { return twinsift::test::CaseName(info.param.what); });

// ---- protection by name alone ----

// A file system whose inode numbers are not stable shows the protected
// folder with another identity than the scan met: only names protect.
// Without `realPlaces`, where folders really lie can't be found out either
// (as for a name too long to resolve): the names as spelt must do.
class NoIdentityFileOps : public FakeFileOps {
 public:
  explicit NoIdentityFileOps(bool realPlaces) : realPlaces_(realPlaces) {}
  bool directoryIdentity(const std::string&, DirIdentity&) override { return false; }
  std::vector<DirIdentity> ancestorsOf(const StoredDirectory&) override { return {}; }
  std::string realPlace(const std::string& path) override {
    return realPlaces_ ? FakeFileOps::realPlace(path) : path;
  }

 private:
  bool realPlaces_;
};

struct SpellingCase {
  const char* what;
  std::string protect;            // "@" stands for the tree's root
  std::vector<std::string> dirs;  // likewise
  bool protects;
  bool throughLinks = false;  // where folders really lie is needed
};

// photos/album/a.jpg is older than its copy other/a.jpg; alb links to
// photos/album, pics to photos. Run in the tree's root.
class ProtectSpelling : public ::testing::TestWithParam<SpellingCase> {};

TEST_P(ProtectSpelling, NamesCompareAsNormalisedAbsolutePaths) {
  const SpellingCase& c = GetParam();
  TempTree t;
  t.write("photos/album/a.jpg", "same bytes");
  t.setMtime("photos/album/a.jpg", 1000000000);
  t.write("other/a.jpg", "same bytes");
  t.symlink(t.path("photos/album"), "alb");
  t.symlink(t.path("photos"), "pics");
  auto spelt = [&t](std::string s) { return s.rfind('@', 0) == 0 ? t.root() + s.substr(1) : s; };
  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(t.root().c_str()), 0);
  std::vector<std::string> dirs;
  for (const std::string& d : c.dirs) dirs.push_back(spelt(d));
  dirs.push_back("other");
  SearchResult result = Search(dirs, ContentOnly());
  DisposalRequest request;
  request.Keep.Protected = {spelt(c.protect)};
  NoIdentityFileOps files(c.throughLinks);
  const DisposalPlan plan = PlanDisposal(result.Groups, request, files);
  const bool back = ::chdir(cwd) == 0;
  ASSERT_TRUE(back);
  ASSERT_EQ(result.Groups.size(), 1u);
  const DuplicateGroup& g = result.Groups[0];
  ASSERT_EQ(g.Members.size(), 2u);
  EXPECT_EQ(g.Members[0].FullName() != "other/a.jpg", c.protects) << g.Members[0].FullName();
  EXPECT_EQ(plan.Groups[0].Members[1].What, Fate::Trash);
}

INSTANTIATE_TEST_SUITE_P(
    Spellings, ProtectSpelling,
    ::testing::Values(SpellingCase{"dot slash", "./photos", {"photos/album"}, true},
                      SpellingCase{"absolute protect relative dir", "@/photos", {"photos/album"}, true},
                      SpellingCase{"relative protect absolute dir", "photos", {"@/photos/album"}, true},
                      SpellingCase{"trailing slashes", "photos//", {"./photos/album/"}, true},
                      SpellingCase{"dot dot and doubled slashes", "other/../photos", {"./photos//album"}, true},
                      SpellingCase{"dot dot in the dir", "pics/../photos", {"other/../photos/./album"}, true},
                      SpellingCase{"symlinked dir", "photos", {"alb"}, true, true},
                      SpellingCase{"symlinked protect", "pics", {"photos/album"}, true, true},
                      SpellingCase{"part of a name protects nothing", "photos/albu", {"photos/album"}, false},
                      SpellingCase{"letter case counts where the file system keeps it", "Photos", {"photos/album"},
                                   false}),
    [](const auto& info) { return twinsift::test::CaseName(info.param.what); });

// Names below a directory that ignores case match in either case, whole
// components only; above it, and bytes that are no UTF-8, match exactly.
TEST(NamedPlaceTest, FoldsCaseOnlyBelowADirectoryThatIgnoresIt) {
  // "/media/stick" keeps case; the stick's root ignores it.
  const NamedPlace place = NamedPlace::Along("/media/stick/photos/\xc3\xa9t\xc3\xa9", {false, false, true, true});
  struct Case {
    const char* path;
    bool held;
  } cases[] = {
      {"/media/stick/photos/\xc3\xa9t\xc3\xa9", true},
      {"/media/stick/PHOTOS/\xc3\x89T\xc3\x89/x.jpg", true},  // ASCII and UTF-8 letters folded
      {"/media/stick/Photos/\xc3\xa9t\xc3\xa9//a/", true},
      {"/media/Stick/photos/\xc3\xa9t\xc3\xa9", false},  // above the stick case counts
      {"/media/stick/photos2/\xc3\xa9t\xc3\xa9", false},
      {"/media/stick/photos/\xc3\xa9t\xc3\xa9" "2", false},
      {"/media/stick/photos/\xe9t\xe9", false},  // Latin-1 bytes are no UTF-8
      {"/media/stick/photos", false},
  };
  for (const Case& c : cases) EXPECT_EQ(place.Holds(c.path), c.held) << c.path;
  EXPECT_TRUE(SameNameIgnoringCase("\xff\xfe", "\xff\xfe"));
  EXPECT_FALSE(SameNameIgnoringCase("\xff", "\xdf"));
  EXPECT_EQ(LexicallyAbsolute("/a//b/./c/../d/"), "/a/b/d");
  EXPECT_EQ(LexicallyAbsolute("/../.."), "/");
}

// ---- planned fates ----

// True when the file system of `dir` shares extents (btrfs, XFS).
bool SharesExtents(const std::string& dir) {
  struct statfs fs;
  return ::statfs(dir.c_str(), &fs) == 0 && (fs.f_type == 0x9123683E || fs.f_type == 0x58465342);
}

TEST(PlanDisposal, FatesByRequest) {
  TempTree t;
  t.write("a/x", "copy");  // newest: kept
  t.write("b/x", "copy");
  t.write("c/ro", "copy");
  t.write("n1/name", "aaaa");  // a name group whose contents differ
  t.write("n2/name", "bbbb");
  t.write("e1", "");
  t.write("e2", "");
  for (const char* f : {"b/x", "c/ro", "n2/name", "e2"}) t.setMtime(f, 1000000000);
  ::chmod(t.path("c/ro").c_str(), 0444);
  struct Case {
    const char* what;
    LinkKind link;
    bool recycle;
    Fate bx, ro, name, empty;
  } cases[] = {
      {"trash", LinkKind::None, true, Fate::Trash, Fate::Trash, Fate::Trash, Fate::Trash},
      {"for good", LinkKind::None, false, Fate::Remove, Fate::KeepReadOnly, Fate::Remove, Fate::Remove},
      {"hard links", LinkKind::Hard, true, Fate::HardLink, Fate::KeepReadOnly, Fate::KeepNameGroup,
       Fate::KeepEmptyGroup},
      {"reflinks", LinkKind::Reflink, true, SharesExtents(t.root()) ? Fate::Reflink : Fate::KeepNoReflink,
       SharesExtents(t.root()) ? Fate::Reflink : Fate::KeepNoReflink, Fate::KeepNameGroup, Fate::KeepEmptyGroup},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SearchResult result = Search({t.root()}, ContentOnly(true, true));
    // The empty-file group, the content group, then the name groups
    // ("name" and "x").
    ASSERT_EQ(result.Groups.size(), 4u);
    DisposalRequest request;
    request.Link = c.link;
    request.Recycle = c.recycle;
    FakeFileOps files;
    const DisposalPlan plan = PlanDisposal(result.Groups, request, files);
    EXPECT_EQ(result.Groups[1].Members[0].FullName(), t.path("a/x"));
    EXPECT_EQ(FateOf(plan, 1, t.path("b/x")), c.bx);
    EXPECT_EQ(FateOf(plan, 1, t.path("c/ro")), c.ro);
    EXPECT_EQ(FateOf(plan, 2, t.path("n2/name")), c.name);
    EXPECT_EQ(FateOf(plan, 0, t.path("e2")), c.empty);
    // b/x stands in the name group "x" too: decided once, in the content
    // group.
    const PlannedGroup& nameX = plan.Groups[3];
    ASSERT_EQ(nameX.Members.size(), 2u);
    EXPECT_TRUE(nameX.Members[1].Repeated);
    EXPECT_EQ(nameX.Members[1].What, c.bx);
  }
}

TEST(PlanDisposal, AHardLinkCannotReachAnotherFileSystem) {
  TempTree t;
  t.write("here/x", "copy");
  ScratchMount other = ScratchMount::Tmpfs(t.path("there"));
  if (!other.ok()) GTEST_SKIP() << other.why();
  t.write("there/x", "copy");
  t.setMtime("there/x", 1000000000);
  SearchResult result = Search({t.root()}, ContentOnly());
  ASSERT_EQ(result.Groups.size(), 1u);
  DisposalRequest request;
  request.Link = LinkKind::Hard;
  FakeFileOps files;
  TempTree bin;
  FolderTrash trash(bin.root());
  const DisposalPlan plan = PlanDisposal(result.Groups, request, files);
  EXPECT_EQ(FateOf(plan, 0, t.path("there/x")), Fate::KeepOtherFileSystem);
  const DisposalReport report = CarryOutPlan(plan, files, trash);
  EXPECT_EQ(report.Replaced, 0u);
  ASSERT_EQ(report.NotReplaced.size(), 1u);
  EXPECT_EQ(report.NotReplaced[0].Reason, kReasonOtherFileSystem);
  EXPECT_EQ(ReadFile(t.path("there/x")), "copy");
}

// ---- hard links ----

class LinkTest : public ::testing::Test {
 protected:
  TempTree t, bin;
  FakeFileOps files;
  FolderTrash trash{bin.root()};

  DisposalReport Carry(GroupList& groups, LinkKind link, const std::function<void()>& between = {}) {
    DisposalRequest request;
    request.Link = link;
    const DisposalPlan plan = PlanDisposal(groups, request, files);
    if (between) between();
    return CarryOutPlan(plan, files, trash);
  }
};

TEST_F(LinkTest, HardLinksReplaceMembersAndCountWhatTheyFree) {
  t.write("k/x", "12345");  // newest: kept
  t.write("m/x", "12345");
  t.write("m/y", "12345");
  t.setMtime("m/x", 1000000000);
  t.setMtime("m/y", 1000000000);
  t.hardlink("m/y", "outside-y");
  ::chmod(t.path("m/x").c_str(), 0640);
  SearchResult result = Search({t.path("k"), t.path("m")}, ContentOnly());
  ASSERT_EQ(result.Groups.size(), 1u);
  const ino_t before = StatOf(t.path("m/x")).st_ino;
  const DisposalReport report = Carry(result.Groups, LinkKind::Hard);
  // m/x's mode is not the kept file's: a link would change it.
  EXPECT_EQ(report.Replaced, 1u);
  ASSERT_EQ(report.NotReplaced.size(), 1u);
  EXPECT_EQ(report.NotReplaced[0].FullName, t.path("m/x"));
  EXPECT_EQ(report.NotReplaced[0].Reason, kReasonMetadataDiffers);
  EXPECT_EQ(report.BytesFreed, 0u);  // m/y's data lives on under its other name
  const ino_t keeper = StatOf(t.path("k/x")).st_ino;
  EXPECT_EQ(StatOf(t.path("m/x")).st_ino, before);
  EXPECT_EQ(StatOf(t.path("m/y")).st_ino, keeper);
  EXPECT_EQ(StatOf(t.path("k/x")).st_nlink, 2u);
  EXPECT_EQ(ReadFile(t.path("outside-y")), "12345");
  EXPECT_TRUE(TemporaryNamesIn(t.path("m")).empty());
}

// What the search saw of a member or the keeper changes before the action:
// the member is left exactly as it then is.
TEST_F(LinkTest, FilesChangedSinceTheSearchAreLeftAlone) {
  struct Change {
    const char* what;
    const char* file;  // "k/x" is the keeper
    std::function<void(TempTree&)> apply;
    const char* reason;  // "" when the keeper changed
  } changes[] = {
      {"member rewritten, same size", "m/x", [](TempTree& t) { t.write("m/x", "ABCDE"); }, kReasonChanged},
      {"member replaced by another file", "m/x",
       [](TempTree& t) {
         t.write("m/new", "12345");
         ::rename(t.path("m/new").c_str(), t.path("m/x").c_str());
       },
       kReasonChanged},
      {"member replaced by a link", "m/x",
       [](TempTree& t) {
         ::unlink(t.path("m/x").c_str());
         t.symlink(t.path("k/x"), "m/x");
       },
       kReasonChanged},
      {"keeper rewritten", "k/x", [](TempTree& t) { t.write("k/x", "ABCDE"); }, ""},
  };
  for (LinkKind link : {LinkKind::Hard, LinkKind::Reflink}) {
    for (const Change& c : changes) {
      SCOPED_TRACE(std::string(c.what) + (link == LinkKind::Hard ? ", hard" : ", reflink"));
      TempTree tree;
      // Where extents can't be shared, the plan already keeps the member.
      if (link == LinkKind::Reflink && !SharesExtents(tree.root())) continue;
      tree.write("k/x", "12345");
      tree.write("m/x", "12345");
      tree.setMtime("m/x", 1000000000);
      SearchResult result = Search({tree.root()}, ContentOnly());
      ASSERT_EQ(result.Groups.size(), 1u);
      std::string before;
      struct stat changed {};
      const DisposalReport report = Carry(result.Groups, link, [&] {
        c.apply(tree);
        before = ReadFile(tree.path(c.file));
        changed = StatOf(tree.path("m/x"));
      });
      EXPECT_EQ(report.Replaced, 0u);
      if (std::string(c.reason).empty()) {
        EXPECT_EQ(report.KeeperChanged, std::vector<std::string>{tree.path("m/x")});
      } else {
        ASSERT_EQ(report.NotReplaced.size(), 1u);
        EXPECT_EQ(report.NotReplaced[0].Reason, c.reason);
      }
      EXPECT_EQ(ReadFile(tree.path(c.file)), before);
      EXPECT_EQ(StatOf(tree.path("m/x")).st_ino, changed.st_ino);
      EXPECT_TRUE(TemporaryNamesIn(tree.path("m")).empty());
    }
  }
}

// In an append-only folder the temporary link can be made but neither
// renamed over the member nor taken away: the member stays, and the
// temporary name is named in the report.
TEST_F(LinkTest, ATemporaryNameThatCannotGoIsNamed) {
  t.write("k/x", "12345");
  const std::string member = t.write("m/x", "12345");
  t.setMtime("m/x", 1000000000);
  SearchResult result = Search({t.root()}, ContentOnly());
  int fd = ::open(t.path("m").c_str(), O_RDONLY | O_DIRECTORY);
  int flags = 0;
  const bool appendOnly = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                          (flags |= FS_APPEND_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
  if (!appendOnly) {
    if (fd >= 0) ::close(fd);
    GTEST_SKIP() << "this file system cannot make a folder append-only";
  }
  const DisposalReport report = Carry(result.Groups, LinkKind::Hard);
  flags &= ~FS_APPEND_FL;
  ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
  ::close(fd);
  EXPECT_EQ(report.Replaced, 0u);
  EXPECT_EQ(ReadFile(member), "12345");
  const std::vector<std::string> left = TemporaryNamesIn(t.path("m"));
  ASSERT_EQ(left.size(), 1u);
  ASSERT_EQ(report.LeftOver.size(), 1u);
  EXPECT_NE(report.LeftOver[0].find(left[0]), std::string::npos);
}

// A failure once the temporary link exists (here: the member may not be
// renamed over) takes the temporary name away and leaves the member.
TEST_F(LinkTest, AFailedRenameLeavesTheMemberAndNoTemporaryName) {
  t.write("k/x", "12345");
  const std::string member = t.write("m/x", "12345");
  t.setMtime("m/x", 1000000000);
  int fd = ::open(member.c_str(), O_RDONLY);
  int flags = 0;
  const bool immutable = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                         (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
  if (fd >= 0) ::close(fd);
  if (!immutable) GTEST_SKIP() << "this file system cannot make a file immutable";
  const ino_t inode = StatOf(member).st_ino;
  SearchResult result = Search({t.root()}, ContentOnly());
  // (Not held open meanwhile: a file another descriptor holds is in use.)
  const DisposalReport report = Carry(result.Groups, LinkKind::Hard);
  fd = ::open(member.c_str(), O_RDONLY);
  flags &= ~FS_IMMUTABLE_FL;
  ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
  ::close(fd);
  EXPECT_EQ(report.Replaced, 0u);
  ASSERT_EQ(report.NotReplaced.size(), 1u);
  EXPECT_EQ(report.NotReplaced[0].Reason, std::strerror(EPERM));
  EXPECT_EQ(StatOf(member).st_ino, inode);
  EXPECT_EQ(StatOf(t.path("k/x")).st_nlink, 1u);
  EXPECT_TRUE(TemporaryNamesIn(t.path("m")).empty());
}

// ---- reflinks ----

// True when every extent of the file is shared with another file.
bool AllExtentsShared(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  alignas(fiemap) unsigned char buf[sizeof(fiemap) + 32 * sizeof(fiemap_extent)] = {};
  auto* map = reinterpret_cast<fiemap*>(buf);
  map->fm_length = FIEMAP_MAX_OFFSET;
  map->fm_flags = FIEMAP_FLAG_SYNC;
  map->fm_extent_count = 32;
  const bool ok = ::ioctl(fd, FS_IOC_FIEMAP, map) == 0 && map->fm_mapped_extents > 0;
  ::close(fd);
  if (!ok) return false;
  for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
    if (!(map->fm_extents[i].fe_flags & FIEMAP_EXTENT_SHARED)) return false;
  }
  return true;
}

class ReflinkTest : public LinkTest {
 protected:
  std::optional<ScratchMount> disk;
  void SetUp() override {
    disk.emplace(ScratchMount::Btrfs(t.root(), t.path("disk")));
    if (!disk->ok()) {
      const std::string why = disk->why();
      disk.emplace(ScratchMount::Xfs(t.root(), t.path("disk")));
      if (!disk->ok()) GTEST_SKIP() << "no file system that shares extents: " << why << "; " << disk->why();
    }
  }
  // A file of `size` bytes that are not all alike, written through to disk.
  std::string WriteData(const std::string& rel, std::size_t size, char salt = 0) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 4096) ^ salt);
    const std::string p = t.write(rel, bytes);
    const int fd = ::open(p.c_str(), O_RDONLY);
    ::fsync(fd);
    ::close(fd);
    return p;
  }
  // disk/k/x and the older disk/m/x, of the same `size` bytes, searched:
  // the member's full name.
  std::string SearchedPair(std::size_t size, SearchResult& result) {
    WriteData("disk/k/x", size);
    const std::string member = WriteData("disk/m/x", size);
    t.setMtime("disk/m/x", 1000000000);
    result = Search({t.path("disk")}, ContentOnly());
    return member;
  }
};

TEST_F(ReflinkTest, MembersShareTheKeepersDataAndKeepTheirOwnFile) {
  const std::size_t size = (20u << 20) + 123;  // more than one request's stretch, ragged end
  WriteData("disk/k/x", size);
  const std::string member = WriteData("disk/m/x", size);
  ::chmod(member.c_str(), 0600);
  ASSERT_EQ(::chown(member.c_str(), 1234, 5678), 0);
  t.setMtime("disk/m/x", 1000000000);
  const struct stat before = StatOf(member);
  SearchResult result = Search({t.path("disk")}, ContentOnly());
  ASSERT_EQ(result.Groups.size(), 1u);
  const DisposalReport report = Carry(result.Groups, LinkKind::Reflink);
  EXPECT_EQ(report.Replaced, 1u) << (report.NotReplaced.empty() ? "" : report.NotReplaced[0].Reason);
  EXPECT_EQ(report.BytesShared, size);
  const struct stat after = StatOf(member);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_uid, 1234u);
  EXPECT_EQ(after.st_gid, 5678u);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(ReadFile(member), ReadFile(t.path("disk/k/x")));
  EXPECT_TRUE(AllExtentsShared(member));
}

// A member whose bytes changed but whose size and modification time were
// put back: its status-change time tells, and it is never shared.
TEST_F(ReflinkTest, AMemberWithOtherBytesIsNeverShared) {
  const std::size_t size = 1u << 20;
  SearchResult result;
  const std::string member = SearchedPair(size, result);
  ASSERT_EQ(result.Groups.size(), 1u);
  std::string changed;
  const DisposalReport report = Carry(result.Groups, LinkKind::Reflink, [&] {
    const int fd = ::open(member.c_str(), O_WRONLY);
    ASSERT_EQ(::pwrite(fd, "!", 1, size - 1000), 1);
    ::fsync(fd);
    ::close(fd);
    t.setMtime("disk/m/x", 1000000000);
    changed = ReadFile(member);
  });
  EXPECT_EQ(report.Replaced, 0u);
  ASSERT_EQ(report.NotReplaced.size(), 1u);
  EXPECT_EQ(report.NotReplaced[0].Reason, kReasonChanged);
  EXPECT_EQ(ReadFile(member), changed);
}

// An editor saves over the member's name after it was opened and checked:
// the kernel shares the old version's extents, which go with it, so the
// member counts as kept (changed) and nothing as shared.
TEST_F(ReflinkTest, ASaveOverTheNameMeanwhileSharesNothing) {
  const std::size_t size = 1u << 20;
  SearchResult result;
  const std::string member = SearchedPair(size, result);
  ASSERT_EQ(result.Groups.size(), 1u);
  static bool saved;
  saved = false;
  SetCheckHookForTesting([](int dir, const char* name) {
    if (std::exchange(saved, true)) return;
    const int fd = ::openat(dir, ".editor-save", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, "saved", 5) != 5 || ::close(fd) != 0) return;
    ::renameat(dir, ".editor-save", dir, name);
  });
  const DisposalReport report = Carry(result.Groups, LinkKind::Reflink);
  SetCheckHookForTesting(nullptr);
  ASSERT_TRUE(saved);
  EXPECT_EQ(ReadFile(member), "saved");
  EXPECT_EQ(report.Replaced, 0u);
  EXPECT_EQ(report.BytesShared, 0u);
  ASSERT_EQ(report.NotReplaced.size(), 1u);
  EXPECT_EQ(report.NotReplaced[0].Reason, kReasonChanged);
}

TEST(Reflink, AFileSystemWithoutExtentSharingRefuses) {
  TempTree t, bin;
  ScratchMount memory = ScratchMount::Tmpfs(t.path("m"));
  if (!memory.ok()) GTEST_SKIP() << memory.why();
  t.write("m/k", "12345");
  t.write("m/x", "12345");
  t.setMtime("m/x", 1000000000);
  SearchResult result = Search({t.path("m")}, ContentOnly());
  ASSERT_EQ(result.Groups.size(), 1u);
  DisposalRequest request;
  request.Link = LinkKind::Reflink;
  FakeFileOps files;
  FolderTrash trash(bin.root());
  const DisposalReport report = CarryOutPlan(PlanDisposal(result.Groups, request, files), files, trash);
  EXPECT_EQ(report.Replaced, 0u);
  ASSERT_EQ(report.NotReplaced.size(), 1u);
  EXPECT_EQ(report.NotReplaced[0].FullName, t.path("m/x"));
  EXPECT_EQ(report.NotReplaced[0].Reason, kReasonNoExtentSharing);
  EXPECT_EQ(ReadFile(t.path("m/x")), "12345");
}

// ---- stopping half-way ----

// The flag is raised while the first file is in hand: that file is
// finished, nothing more is done, and the report says so.
TEST(CarryOutPlan, AStopFinishesTheFileInHandAndDoesNothingMore) {
  for (LinkKind link : {LinkKind::None, LinkKind::Hard}) {
    SCOPED_TRACE(link == LinkKind::None ? "removal" : "hard links");
    TempTree t, bin;
    t.write("k/x", "12345");
    for (const char* f : {"a/x", "b/x", "c/x"}) {
      t.write(f, "12345");
      t.setMtime(f, 1000000000);
    }
    SearchResult result = Search({t.root()}, ContentOnly());
    ASSERT_EQ(result.Groups.size(), 1u);
    CancelFlag cancel{false};
    // Hard links and removals both end with the member's old name gone or
    // replaced; the flag is raised from inside the first.
    class StoppingFileOps : public FakeFileOps {
     public:
      CancelFlag* flag = nullptr;
      LinkOutcome replaceByHardLink(const FileRef& m, const FileRef& k) override {
        flag->store(true);
        return FakeFileOps::replaceByHardLink(m, k);
      }
    } files;
    files.flag = &cancel;
    files.afterDelete = [&](const std::string&) { cancel.store(true); };
    DisposalRequest request;
    request.Link = link;
    request.Recycle = false;
    const DisposalPlan plan = PlanDisposal(result.Groups, request, files);
    FolderTrash trash(bin.root());
    const DisposalReport report = CarryOutPlan(plan, files, trash, &cancel);
    EXPECT_TRUE(report.Cancelled);
    EXPECT_EQ(report.Removed + report.Replaced, 1u);
    std::size_t untouched = 0;
    for (const char* f : {"a/x", "b/x", "c/x"}) {
      const struct stat st = StatOf(t.path(f));
      if (st.st_nlink == 1 && st.st_ino != 0 && st.st_ino != StatOf(t.path("k/x")).st_ino) ++untouched;
    }
    EXPECT_EQ(untouched, 2u);
  }
}

}  // namespace
}  // namespace twinsift::test
