// Folders compared as wholes, reference directories and files without a
// copy, on one tree of backup-like folders.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "CliHarness.h"
#include "FolderDisposal.h"
#include "SearchRun.h"
#include "TempTree.h"
#include "Recorders.h"
#include "ScratchMount.h"

namespace twinsift::test {
namespace {

using Groups = std::set<std::set<std::string>>;

// The listing's groups (split by empty lines), each a set of names below
// `root` (its "/" taken off).
Groups GroupsOf(const std::string& out, const std::string& root) {
  Groups groups;
  std::set<std::string> group;
  std::size_t at = 0;
  while (at <= out.size()) {
    const std::size_t end = std::min(out.find('\n', at), out.size());
    std::string line = out.substr(at, end - at);
    at = end + 1;
    if (line.empty()) {
      if (!group.empty()) groups.insert(group);
      group.clear();
      continue;
    }
    if (line.rfind(root + "/", 0) == 0) line = line.substr(root.size() + 1);
    group.insert(line);
  }
  if (!group.empty()) groups.insert(group);
  return groups;
}

class CliFolders : public ::testing::Test {
 protected:
  TempTree t;
  ScopedEnv lc{"LC_ALL", "C"};

  void SetUp() override {
    // The same tree under four names, one of them inside a folder that
    // also holds a file of its own.
    for (const std::string top : {"orig", "copy1", "renamed", "nest/copy2"}) {
      t.write(top + "/a.txt", "alpha");
      t.write(top + "/sub/b.txt", "bravo");
      t.mkdir(top + "/empty");
    }
    t.write("nest/own.txt", "only here");
    // One extra hidden file: not a copy, though its subfolder is.
    t.write("h1/a.txt", "alpha");
    t.write("h1/sub/b.txt", "bravo");
    t.mkdir("h1/empty");
    t.write("h1/.hidden", "hidden");
    // Swapped contents; the same names with other counts of each content.
    t.write("s1/x", "xray");
    t.write("s1/y", "yankee");
    t.write("s2/x", "yankee");
    t.write("s2/y", "xray");
    t.write("m1/p", "alpha");
    t.write("m1/q", "bravo");
    t.write("m1/r", "bravo");
    t.write("m2/p", "alpha");
    t.write("m2/q", "alpha");
    t.write("m2/r", "bravo");
    // Empty files match like any other content.
    t.write("e1/z", "");
    t.write("e1/w", "whiskey");
    t.write("e2/z", "");
    t.write("e2/w", "whiskey");
    // A file below --min-size in each of two otherwise identical folders.
    t.write("t1/big", "tango tango");
    t.write("t1/tiny", "t");
    t.write("t2/big", "tango tango");
    t.write("t2/tiny", "t");
    // A symbolic link in each: nothing that was not compared is called a copy.
    t.write("l1/f", "foxtrot");
    t.symlink("f", "l1/link");
    t.write("l2/f", "foxtrot");
    t.symlink("f", "l2/link");
    // An empty subfolder on one side only.
    t.write("d1/f", "delta");
    t.mkdir("d1/sub");
    t.write("d2/f", "delta");
  }

  CliRun run(std::vector<std::string> args) {
    args.push_back(t.root());
    return RunTool(args);
  }
};

TEST_F(CliFolders, IdenticalAndContainedFoldersAreTheTopMostOnes) {
  const Groups fourCopies = {{"orig/", "copy1/", "renamed/", "nest/copy2/"}};
  struct Case {
    std::vector<std::string> args;
    Groups folderGroups;  // groups of folders expected, besides h1/sub
    bool h1SubWithPartner;
  };
  const std::vector<Case> cases = {
      {{"--folders"}, {{"orig/", "copy1/", "renamed/", "nest/copy2/"}, {"e1/", "e2/"}, {"t1/", "t2/"}}, true},
      // The empty files are below the bound too.
      {{"--folders", "--min-size", "2"}, {{"orig/", "copy1/", "renamed/", "nest/copy2/"}}, true},
      {{"--folders=contained"},
       {{"orig/", "copy1/", "renamed/", "nest/copy2/"}, {"e1/", "e2/"}, {"t1/", "t2/"}, {"s1/"}, {"s2/"},
        {"m1/"}, {"m2/"}, {"d1/"}, {"d2/"}, {"h1/sub/"}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
    const CliRun r = run(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    Groups folders;
    bool h1Sub = false;
    for (const std::set<std::string>& g : GroupsOf(r.out, t.root())) {
      if (g.begin()->back() != '/') continue;  // a file group
      if (g.count("h1/sub/") && g.size() == 2) {
        // Its copies all lie in reported folders: one is listed beside it.
        h1Sub = true;
        continue;
      }
      folders.insert(g);
    }
    EXPECT_EQ(folders, c.folderGroups);
    EXPECT_EQ(h1Sub, c.h1SubWithPartner);
  }
}

// Copies of one content on several levels of a chain, with other contents
// whose lowest common folder lies above, beside or below theirs: a folder
// is contained only below the lowest folder that holds every copy of some
// content of its own.
TEST(CliContainedFolders, TheLowestFolderHoldingEveryCopyIsFoundOnEachLevelOfAChain) {
  TempTree t;
  ScopedEnv lc{"LC_ALL", "C"};
  for (const char* f : {"c/f", "c/1/f", "c/1/2/f", "c/1/2/3/f"}) t.write(f, "same");
  for (const char* f : {"c/1/g", "c/1/2/g", "c/x/g"}) t.write(f, "other");
  for (const char* f : {"c/a/h", "c/a/b/h", "c/a/b/d/h"}) t.write(f, "hotel");
  t.write("c/z/o", "zulu");
  t.write("c/z2/o", "zulu");
  const CliRun r = RunTool({"--folders=contained", t.root()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(GroupsOf(r.out, t.root()), (Groups{{"c/1/"}, {"c/x/"}, {"c/a/b/"}, {"c/z/", "c/z2/"}})) << r.out;
}

TEST_F(CliFolders, FilesInsideReportedFoldersAreNotListedAgain) {
  const CliRun r = run({"--folders"});
  for (const std::set<std::string>& g : GroupsOf(r.out, t.root())) {
    for (const std::string& name : g) {
      for (const char* inside : {"orig/", "copy1/", "renamed/", "nest/copy2/", "e1/", "e2/", "t1/", "t2/"}) {
        if (g.begin()->back() != '/') {
          EXPECT_NE(name.rfind(inside, 0), 0u) << name;
        }
      }
    }
  }
}

TEST_F(CliFolders, VerboseSaysWhyFoldersThatLookedAlikeWereNot) {
  const CliRun r = run({"--folders", "--verbose", "--min-size", "2"});
  EXPECT_NE(r.err.find("not listed: " + t.root() + "/l1/ (holds a symbolic link or special file: " + t.root() +
                       "/l1/link)"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("not listed: " + t.root() + "/t2/ (holds a file outside the size bounds: " + t.root() +
                       "/t2/tiny)"),
            std::string::npos)
      << r.err;
}

TEST_F(CliFolders, RemovalKeepsOneCopyOfEveryContent) {
  const std::set<std::string> before = ContentsBelow(t.root());
  const CliRun r = run({"--folders", "--delete", "--permanent"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ContentsBelow(t.root()), before);
  EXPECT_TRUE(Exists(t.path("nest/own.txt")));
  EXPECT_TRUE(Exists(t.path("l1/link")) && Exists(t.path("l2/link")));
  EXPECT_EQ(Exists(t.path("orig")) + Exists(t.path("copy1")) + Exists(t.path("renamed")) +
                Exists(t.path("nest/copy2")),
            1);
}

TEST_F(CliFolders, ContainedFoldersThatCoverEachOtherAreNotBothRemoved) {
  const std::set<std::string> before = ContentsBelow(t.root());
  const CliRun r = run({"--folders=contained", "--delete", "--permanent"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ContentsBelow(t.root()), before);
  EXPECT_NE(Exists(t.path("s1")), Exists(t.path("s2")));
  EXPECT_NE(Exists(t.path("d1")), Exists(t.path("d2")));
  EXPECT_TRUE(Exists(t.path("h1/.hidden")));
}

TEST_F(CliFolders, UsageErrors) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--folders", "--link", "hard"},
           {"--folders", "--no-content"},
           {"--folders", "--unique"},
           {"--folders=siblings"},
           {"--unique", "--delete"},
           {"--verbose"},
       }) {
    EXPECT_EQ(run(args).status, 2) << args.front() << " " << args.back();
  }
}

// Changes between the search and the clean-up: the folder stays, with the
// reason, for removal for good and into the trash alike.
TEST(FolderDisposal, AFolderThatChangedSinceTheSearchStays) {
  struct Case {
    const char* what;
    void (*change)(TempTree&);
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"rewritten, time put back",
       [](TempTree& t) {
         struct stat st;
         stat(t.path("b/sub/f").c_str(), &st);
         t.write("b/sub/f", "FILE");
         t.setMtime("b/sub/f", st.st_mtime);
       },
       "changed since the search"},
      {"a file added", [](TempTree& t) { t.write("b/sub/new", "new"); }, "it holds something new"},
      {"a file taken away", [](TempTree& t) { unlink(t.path("b/g").c_str()); }, "something in it is gone"},
      {"a folder turned into a link",
       [](TempTree& t) {
         rename(t.path("b/sub").c_str(), t.path("elsewhere").c_str());
         t.symlink(t.path("elsewhere"), "b/sub");
       },
       "changed since the search"},
  };
  for (const Case& c : cases) {
    for (const bool recycle : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (recycle ? ", trash" : ", for good"));
      TempTree t, home;
      ScopedEnv h{"HOME", home.root().c_str()}, x{"XDG_DATA_HOME", nullptr};
      for (const char* top : {"a", "b"}) {
        t.write(std::string(top) + "/sub/f", "file");
        t.write(std::string(top) + "/g", "gee");
      }
      SearchScope scope;
      scope.Folders = FolderSearch::Identical;
      NullProgressSink progress;
      RecordingMessages messages;
      SearchResult result =
          RunSearch({t.path("a/"), t.path("b/")}, SearchOptions(), scope, RealFileSystem(), progress, messages);
      ASSERT_EQ(result.Folders.Groups.size(), 1u);
      DisposalRequest request;
      request.Recycle = recycle;
      request.Keep.Rule = KeepRule::First;
      PosixFileOps files;
      DesktopTrash trash;
      const FolderPlan plan = PlanFolderDisposal(result.Folders, request, files, &trash);
      const DisposalPlan filePlan = PlanDisposal(result.Groups, request, files, &trash);
      ASSERT_EQ(plan.Groups[0].Group->Members[1].Dir->Path(), t.path("b/"));
      c.change(t);
      const DisposalReport report = CarryOutPlan(filePlan, files, trash, nullptr, &plan);
      EXPECT_EQ(report.Folders.Removed, 0u);
      ASSERT_EQ(report.Folders.Kept.size(), 1u);
      EXPECT_EQ(report.Folders.Kept[0].FullName, t.path("b/"));
      EXPECT_NE(report.Folders.Kept[0].Reason.find(c.reason), std::string::npos) << report.Folders.Kept[0].Reason;
      EXPECT_TRUE(Exists(t.path("b/g")) || std::string(c.what) == "a file taken away");
      EXPECT_EQ(ReadFile(t.path("a/sub/f")), "file");
    }
  }
}

TEST(FolderDisposal, AnUnchangedFolderGoesToTheTrashWhole) {
  TempTree t, home;
  ScopedEnv h{"HOME", home.root().c_str()}, x{"XDG_DATA_HOME", nullptr};
  t.write("a/sub/f", "file");
  t.write("b/sub/f", "file");
  t.mkdir("b/sub/empty");
  t.write("a/sub/empty/.keep", "");
  t.write("b/sub/empty/.keep", "");
  // An empty folder goes with it: the trash entry restores the whole tree.
  t.mkdir("a/hollow");
  t.mkdir("b/hollow");
  const CliRun r = RunTool({"--folders", "--delete", "--keep", "first", t.path("a"), t.path("b")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(Exists(t.path("b")));
  EXPECT_EQ(ReadFile(home.path(".local/share/Trash/files/b/sub/f")), "file");
  EXPECT_TRUE(Exists(home.path(".local/share/Trash/files/b/sub/empty/.keep")));
  EXPECT_TRUE(Exists(home.path(".local/share/Trash/files/b/hollow")));
  EXPECT_TRUE(Exists(home.path(".local/share/Trash/info/b.trashinfo")));
  EXPECT_EQ(ReadFile(t.path("a/sub/f")), "file");
}

// ---- references and files without a copy ----

class CliReference : public ::testing::Test {
 protected:
  TempTree t;
  ScopedEnv lc{"LC_ALL", "C"};
  void SetUp() override {
    t.write("ref/a", "alpha");
    t.write("ref/b", "bravo");
    t.write("ref/dup", "bravo");
    t.write("backup/a2", "alpha");
    t.write("backup/c", "charlie");   // no copy in the reference
    t.write("backup/c2", "charlie");  // a copy, but outside the reference
    t.write("backup/long", "a size no reference file has");
    t.write("backup/new\nline", "newline");
  }
};

TEST_F(CliReference, OnlyGroupsWithAReferenceCopyAndTheReferenceStays) {
  const CliRun r = RunTool({"--reference", t.path("ref"), t.path("backup")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(GroupsOf(r.out, t.root()), (Groups{{"ref/a", "backup/a2"}}));
  const CliRun gone = RunTool({"--reference", t.path("ref"), "--delete", "--permanent", t.path("backup")});
  EXPECT_EQ(gone.status, 0) << gone.err;
  EXPECT_FALSE(Exists(t.path("backup/a2")));
  for (const char* kept : {"ref/a", "ref/b", "ref/dup", "backup/c", "backup/c2"}) EXPECT_TRUE(Exists(t.path(kept))) << kept;
}

TEST_F(CliReference, UniqueFilesWithAndWithoutReferences) {
  struct Case {
    std::vector<std::string> args;
    std::set<std::string> unique;
  };
  const std::vector<Case> cases = {
      {{"--unique", t.path("ref"), t.path("backup")}, {"backup/long", "backup/new\nline"}},
      {{"--unique", "--reference", t.path("ref"), t.path("backup")},
       {"backup/c", "backup/c2", "backup/long", "backup/new\nline"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin() + 1, {"--format", "paths0"});
    const CliRun r = RunTool(args);
    EXPECT_EQ(r.status, 0) << r.err;
    std::set<std::string> listed;
    for (std::size_t at = 0; at < r.out.size();) {
      const std::size_t end = r.out.find('\0', at);
      ASSERT_NE(end, std::string::npos) << "every name ends in a NUL byte";
      listed.insert(r.out.substr(at + t.root().size() + 1, end - at - t.root().size() - 1));
      at = end + 1;
    }
    EXPECT_EQ(listed, c.unique);
  }
}

// ref/orig has a second name out/link (a hard link) outside the reference,
// and a copy out/copy. The scan records the file once, by the name it
// meets first; which that is follows the order of the search directories
// (out first, or ref first), and must not change the answer.
TEST(CliReferenceLinks, AHardLinkedReferenceFileCountsInsideWhicheverNameIsMetFirst) {
  TempTree t;
  t.write("ref/orig", "original bytes");
  t.write("out/copy", "original bytes");
  t.hardlink("ref/orig", "out/link");
  t.write("out/solo", "no copy anywhere");
  const std::vector<std::vector<std::string>> orders = {{t.path("out"), t.path("ref")},
                                                        {t.path("ref"), t.path("out")}};
  for (const std::vector<std::string>& dirs : orders) {
    SCOPED_TRACE(dirs[0] + " first");
    std::vector<std::string> args = {"--reference", t.path("ref")};
    args.insert(args.end(), dirs.begin(), dirs.end());
    const CliRun groups = RunTool(args);
    EXPECT_EQ(groups.status, 0) << groups.err;
    EXPECT_EQ(GroupsOf(groups.out, t.root()), (Groups{{"ref/orig", "out/copy"}})) << groups.out;
    EXPECT_EQ(groups.out.rfind(t.path("ref/orig") + "\n", 0), 0u) << "the reference copy is kept:\n" << groups.out;

    args.insert(args.begin(), "--unique");
    const CliRun unique = RunTool(args);
    EXPECT_EQ(unique.status, 0) << unique.err;
    EXPECT_EQ(unique.out, t.path("out/solo") + "\n");
  }
}

// A reference that holds a search directory holds the files found under
// that search directory: groups wholly inside it are not listed, as when
// the reference is the search directory itself.
TEST(CliReferenceLinks, AReferenceAboveASearchDirectoryHoldsItsFiles) {
  TempTree t;
  t.write("t/sub/a", "pair");
  t.write("t/sub/b", "pair");
  t.write("t/x", "cross");
  t.write("t/sub/x2", "cross");
  t.write("out/y", "pair");
  t.write("out/z", "zulu");
  t.write("out/z2", "zulu");
  struct Case {
    std::vector<std::string> args;
    Groups groups;
  } cases[] = {
      {{"--reference", t.path("t"), t.path("t/sub")}, {}},
      {{"--reference", t.path("t"), t.path("t")}, {}},
      {{"--reference", t.path("t"), t.path("t/sub"), t.path("out")}, {{"t/sub/a", "t/sub/b", "out/y"}}},
      {{"--reference", t.path("t") + "/", t.path("out"), t.path("t/sub")}, {{"t/sub/a", "t/sub/b", "out/y"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const CliRun r = RunTool(c.args);
    EXPECT_EQ(GroupsOf(r.out, t.root()), c.groups) << r.out << r.err;
  }
}

// Reads are counted by the file system: sizes that no reference file has,
// and sizes no other file has, are passed over unread.
class CountingFileSystem : public PosixFileSystem {
 public:
  int openForReading(const StoredDirectory& dir, std::string_view name, const FileIdentity& recorded) override {
    opened.insert(dir.Path() + std::string(name));
    return PosixFileSystem::openForReading(dir, name, recorded);
  }
  bool concurrentReads() const override { return false; }
  std::set<std::string> opened;
};

TEST_F(CliReference, ReadsOnlyWhatCanMatter) {
  t.write("backup/samesize", "bravX");  // the size of a reference file, other bytes
  struct Case {
    SearchScope scope;
    std::set<std::string> read;
  };
  SearchScope reference;
  reference.Reference = {t.path("ref")};
  SearchScope unique;
  unique.Unique = true;
  for (const auto& [scope, read] : std::vector<std::pair<SearchScope, std::set<std::string>>>{
           {reference, {"ref/a", "ref/b", "ref/dup", "backup/a2", "backup/samesize"}},
           {unique, {"ref/a", "ref/b", "ref/dup", "backup/a2", "backup/samesize"}},
       }) {
    CountingFileSystem fs;
    NullProgressSink progress;
    RecordingMessages messages;
    SearchOptions options;
    options.IdenticalFilename = false;
    RunSearch({t.path("ref/"), t.path("backup/")}, options, scope, fs, progress, messages);
    std::set<std::string> opened;
    for (const std::string& p : fs.opened) opened.insert(p.substr(t.root().size() + 1));
    // "charlie" files share a size with no reference file: never read with
    // references; without, they are read as any pair of one size is.
    std::set<std::string> want = read;
    if (scope.Reference.empty()) want.insert({"backup/c", "backup/c2", "backup/new\nline"});
    EXPECT_EQ(opened, want);
  }
}

}  // namespace
}  // namespace twinsift::test

namespace twinsift::test {
namespace {

// A folder of the same file system bind-mounted inside the tree shows files
// that are not the tree's: the folder holding it is never listed, and a
// clean-up never reaches through it.
TEST(FolderMounts, AFolderHoldingABindMountIsNeverListedNorRemoved) {
  TempTree t, outside;
  outside.write("m/u", "data");
  t.write("a/m/u", "data");
  t.mkdir("b/m");
  t.write("a/k", "kept");
  t.write("b/k", "kept");
  const ScratchMount bind = ScratchMount::Bind(outside.path("m"), t.path("b/m"));
  if (!bind.ok()) GTEST_SKIP() << bind.why();
  const CliRun listed = RunTool({"--folders", "--verbose", t.root()});
  EXPECT_EQ(listed.out.find(t.path("b") + "/\n"), std::string::npos) << listed.out;
  // Said why with --verbose: its copy shows what the mount hides.
  EXPECT_NE(listed.err.find("not listed: " + t.path("b/") + " (holds a mount point: " + t.path("b/m") + ")"),
            std::string::npos)
      << listed.err;
  const CliRun removed = RunTool({"--folders", "--delete", "--permanent", t.root()});
  EXPECT_EQ(ReadFile(outside.path("m/u")), "data") << removed.err;
  EXPECT_EQ(ReadFile(t.path("a/m/u")), "data");
}

}  // namespace
}  // namespace twinsift::test
