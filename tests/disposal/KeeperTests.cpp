#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "CaseNames.h"
#include "DisposalFakes.h"
#include "DisposalPlan.h"

namespace twinsift::test {
namespace {

struct Member {
  const char* path;
  double date;
};

struct KeeperCase {
  const char* what;
  const char* systemDir;
  std::vector<Member> members;
  std::size_t keeper;  // index in the group before the choice
};

class KeeperTable : public ::testing::TestWithParam<KeeperCase> {};

TEST_P(KeeperTable, KeeperMovesToFrontAndOthersKeepTheirPlaces) {
  const KeeperCase& c = GetParam();
  RecordStore store;
  DuplicateGroup group;
  for (std::size_t i = 0; i < c.members.size(); ++i) {
    group.Members.push_back(store.makeEntry(c.members[i].path, "f" + std::to_string(i), c.members[i].date, 5));
  }
  std::vector<std::string> expected;
  for (const TFileEntry& e : group.Members) expected.push_back(e.FullName());
  std::swap(expected[0], expected[c.keeper]);

  EXPECT_EQ(ChooseKeeper(group, c.systemDir), c.keeper);
  std::vector<std::string> got;
  for (const TFileEntry& e : group.Members) got.push_back(e.FullName());
  EXPECT_EQ(got, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, KeeperTable,
    ::testing::Values(
        KeeperCase{"system directory beats a newer copy", "/usr", {{"/home/a/", 9}, {"/usr/share/", 1}}, 1},
        KeeperCase{"first of two under the system directory", "/usr",
                   {{"/home/a/", 9}, {"/usr/share/doc/", 1}, {"/usr/lib/", 5}}, 1},
        KeeperCase{"prefix without a separator counts", "/usr", {{"/home/", 9}, {"/usrlocal/x/", 1}}, 1},
        KeeperCase{"letter case counts", "/usr", {{"/USR/share/", 1}, {"/home/", 9}}, 1},
        KeeperCase{"the root as system directory keeps member 0", "/", {{"/a/", 1}, {"/b/", 9}}, 0},
        KeeperCase{"latest date, earliest of ties", "/usr", {{"/a/", 10}, {"/b/", 11}, {"/c/", 11}}, 1},
        KeeperCase{"all dates equal keeps member 0", "/usr", {{"/a/", 3}, {"/b/", 3}, {"/c/", 3}}, 0},
        KeeperCase{"latest date last", "/usr", {{"/a/", 3}, {"/b/", 2}, {"/c/", 4}}, 2},
        KeeperCase{"single member", "/usr", {{"/a/", 3}}, 0}),
    [](const auto& info) { return twinsift::test::CaseName(info.param.what); });

TEST(ChooseKeepers, AsksForTheSystemDirectoryForEveryGroup) {
  RecordStore store;
  GroupList groups(3);
  for (DuplicateGroup& g : groups) {
    g.Members.push_back(store.makeEntry("/a/", "x", 1, 1));
    g.Members.push_back(store.makeEntry("/sys/b/", "x", 0, 1));
  }
  FakeFileOps files("/sys");
  ChooseKeepers(groups, files);
  EXPECT_EQ(files.systemDirectoryAsked, 3);
  for (const DuplicateGroup& g : groups) EXPECT_EQ(g.Members[0].Path(), "/sys/b/");
}

TEST(ChooseKeepers, ChoosingAgainChangesNothing) {
  RecordStore store;
  GroupList groups(1);
  for (double d : {3.0, 7.0, 1.0, 7.0}) groups[0].Members.push_back(store.makeEntry("/a/", std::to_string(d), d, 1));
  FakeFileOps files;
  ChooseKeepers(groups, files);
  const std::string first = groups[0].Members[0].FullName();
  ChooseKeepers(groups, files);
  EXPECT_EQ(groups[0].Members[0].FullName(), first);
  EXPECT_EQ(groups[0].Members[0].Date, 7.0);
}

// The system directory and each copy's directory are compared where they
// really lie: on today's systems /lib is a link to /usr/lib.
TEST(ChooseKeepers, SystemDirectoryIsComparedWhereItReallyLies) {
  TempTree t;
  t.mkdir("usr/lib/udev");
  t.mkdir("home/me/elsewhere");
  t.symlink(t.path("usr/lib"), "lib");
  t.symlink(t.path("usr"), "sys");
  t.symlink(t.path("home/me/elsewhere"), "usr/local-link");
  struct Case {
    const char* what;
    std::string systemDir, systemCopy;  // systemCopy: directory of the copy to keep ("" for none)
  } cases[] = {
      {"copy reached through a link into it", t.path("usr"), t.path("lib/udev/")},
      {"system directory named through a link", t.path("sys"), t.path("usr/lib/udev/")},
      {"copy under it by name but really elsewhere", t.path("usr"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordStore store;
    GroupList groups(1);
    groups[0].Members.push_back(store.makeEntry(t.path("home/me/"), "x", 9, 1));  // newest
    groups[0].Members.push_back(
        store.makeEntry(c.systemCopy.empty() ? t.path("usr/local-link/") : c.systemCopy, "x", 1, 1));
    FakeFileOps files(c.systemDir);
    ChooseKeepers(groups, files);
    EXPECT_EQ(groups[0].Members[0].Path(), c.systemCopy.empty() ? t.path("home/me/") : c.systemCopy);
  }
}

// Below a search directory the scan follows no link, so a scanned folder
// lies where its search directory really lies: only the search directories
// and the system directory are resolved, never the folders below them
// (each a failing readlink per name on its way), and the rule still sees a
// copy reached through a link into the system directory.
TEST(ChooseKeepers, ScannedFoldersAreResolvedThroughTheirSearchDirectoryOnly) {
  class CountingFileOps : public FakeFileOps {
   public:
    using FakeFileOps::FakeFileOps;
    std::string realPlace(const std::string& path) override {
      asked.push_back(path);
      return FakeFileOps::realPlace(path);
    }
    std::vector<std::string> asked;
  };
  TempTree t;
  for (const char* dir : {"usr/lib/a/b/", "usr/lib/c/", "home/me/d/e/f/", "home/me/g/"}) {
    t.write(std::string(dir) + "x", "same");
    t.write(std::string(dir) + "y", "other");
  }
  t.setMtime("usr/lib/a/b/x", 1000);  // the system's copies are the oldest
  t.setMtime("usr/lib/c/x", 1000);
  t.symlink(t.path("usr/lib"), "lib");
  NullProgressSink progress;
  FakeMessages messages;
  SearchOptions options;
  options.IdenticalFilename = false;
  SearchResult found = RunSearch({t.path("home/me") + "/", t.path("lib") + "/"}, options, RealFileSystem(),
                                 progress, messages);
  ASSERT_EQ(found.Groups.size(), 2u);
  CountingFileOps files(t.path("usr"));
  ChooseKeepers(found.Groups, files, KeeperRules{});
  for (const DuplicateGroup& g : found.Groups) {
    EXPECT_EQ(g.Members[0].Path().rfind(t.path("lib") + "/", 0), 0u) << g.Members[0].FullName();
  }
  std::set<std::string> asked(files.asked.begin(), files.asked.end());
  EXPECT_EQ(asked, (std::set<std::string>{t.path("usr"), t.path("home/me"), t.path("lib")}));
}

// Records made without a scan count, for --keep first, under the search
// directory the scan would have taken them under: of nested ones the
// innermost (fewest levels below it), whatever the spelling.
TEST(ChooseKeepers, KeepFirstCountsARecordUnderTheInnermostSearchDirectory) {
  struct Case {
    std::vector<std::string> dirs;
    std::string keeper;
  } cases[] = {
      {{"/t/", "/t/sub/"}, "/t/b/c"},
      {{"/t/sub/", "/t/"}, "/t/sub/a"},
      {{"/t", "/t//sub/./"}, "/t/b/c"},
      {{"/t/", "/t/../t/"}, "/t/sub/a"},  // one folder twice: the first spelling, found first
  };
  for (const Case& c : cases) {
    RecordStore store;
    GroupList groups(1);
    groups[0].Members.push_back(store.makeEntry("/t/sub/", "a", 1, 1));
    groups[0].Members.push_back(store.makeEntry("/t/b/", "c", 1, 1));
    FakeFileOps files;
    KeeperRules rules;
    rules.Rule = KeepRule::First;
    rules.SearchDirectories = c.dirs;
    ChooseKeepers(groups, files, rules);
    EXPECT_EQ(groups[0].Members[0].FullName(), c.keeper) << c.dirs[0] << " " << c.dirs[1];
  }
}

}  // namespace
}  // namespace twinsift::test
