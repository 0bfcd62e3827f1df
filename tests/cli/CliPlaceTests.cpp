// Protection and the keep rules follow where folders really lie, however
// they are spelt or reached.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>
#include <unistd.h>

#include "CliHarness.h"
#include "ScratchMount.h"
#include "TempTree.h"

namespace twinsift {
namespace {

using test::CliRun;
using test::Exists;
using test::RunTool;
using test::ScratchMount;
using test::TempTree;

// Runs in `dir` as the working directory, and goes back.
struct InDirectory {
  explicit InDirectory(const std::string& dir) {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf)) old = buf;
    EXPECT_EQ(::chdir(dir.c_str()), 0);
  }
  ~InDirectory() {
    if (!old.empty() && ::chdir(old.c_str()) != 0) ADD_FAILURE() << "cannot go back to " << old;
  }
  std::string old;
};

// srv/photos/p.jpg is protected and older than its copy srv/other/p.jpg;
// srv/photos is also bind-mounted at home/alice/photos (and at a/photos,
// met before srv/photos by the walk of the whole tree). Whichever name the
// scan finds the photo by, it is the protected copy that stays.
TEST(CliPlace, ProtectionFollowsABindMountedFolder) {
  struct Case {
    const char* what;
    std::vector<std::string> dirs;  // relative to the tree
  } cases[] = {
      {"the bind mount's search directory given first", {"home/alice", "srv"}},
      {"the bind mount met first inside one search directory", {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempTree t;
    t.write("srv/photos/p.jpg", "photo");
    t.setMtime("srv/photos/p.jpg", 1000000000);
    t.write("srv/other/p.jpg", "photo");
    t.mkdir("home/alice/photos");
    t.mkdir("a/photos");
    ScratchMount home = ScratchMount::Bind(t.path("srv/photos"), t.path("home/alice/photos"));
    if (!home.ok()) GTEST_SKIP() << home.why();
    ScratchMount early = ScratchMount::Bind(t.path("srv/photos"), t.path("a/photos"));
    if (!early.ok()) GTEST_SKIP() << early.why();
    std::vector<std::string> args = {"--no-names", "--delete", "--permanent", "--protect", t.path("srv/photos")};
    for (const std::string& d : c.dirs) args.push_back(d.empty() ? t.root() : t.path(d));
    const CliRun r = RunTool(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Exists(t.path("srv/photos/p.jpg"))) << r.out << r.err;
    EXPECT_FALSE(Exists(t.path("srv/other/p.jpg"))) << r.out << r.err;
  }
}

// --protect protects the folder whatever its spelling: relative, with
// "./", "//", "..", absolute, or through a link; and with a search
// directory reached through a link.
TEST(CliPlace, ProtectionIgnoresTheSpelling) {
  TempTree t;
  t.write("tree/p/x", "copy");
  t.setMtime("tree/p/x", 1000000000);
  t.write("tree/q/x", "copy");
  t.symlink(t.path("tree"), "via");
  t.symlink(t.path("tree/p"), "plink");
  const InDirectory here(t.path("tree"));
  for (const std::string& spelling :
       {std::string("p"), std::string("./p"), std::string("q/../p"), "/" + t.path("tree/p"), t.path("tree/p"),
        t.path("plink"), t.path("via/p")}) {
    for (const std::string& search : {t.path("tree"), t.path("via")}) {
      SCOPED_TRACE(spelling + " searching " + search);
      const CliRun r = RunTool({"--no-names", "--dry-run", "--delete", "--permanent", "--protect", spelling, search});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_NE(r.out.find("keep\t"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("p/x\n"), std::string::npos) << r.out;
      // The protected copy is the one kept; the other would go.
      EXPECT_EQ(r.out.find("remove\t" + search + "/p/x"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("remove\t" + search + "/q/x"), std::string::npos) << r.out;
    }
  }
}

// exFAT through FUSE ignores letter case, and shows a folder under each
// spelling with another inode number. The folder Photos, named "photos":
// is protected by its name, its copy is the one kept; is a reference by
// its name; and searched under two spellings, is one folder, not a folder
// of copies of itself.
TEST(CliPlace, ProtectionOnExfatThroughFuseIgnoresLetterCase) {
  TempTree t;
  ScratchMount stick = ScratchMount::ExfatFuse(t.root(), t.path("mnt"));
  if (!stick.ok()) GTEST_SKIP() << stick.why();
  t.write("mnt/Photos/p.jpg", "photo");
  t.setMtime("mnt/Photos/p.jpg", 1000000000);
  t.write("mnt/Photos/lone.jpg", "no copy");
  t.write("mnt/Other/p.jpg", "photo");
  t.write("mnt/Other/q.jpg", "other bytes");
  t.write("mnt/photos2/q.jpg", "other bytes");
  t.setMtime("mnt/photos2/q.jpg", 1000000000);
  const InDirectory here(t.root());

  const CliRun twice = RunTool({"--delete", "--permanent", "mnt/Photos", "mnt/PHOTOS"});
  EXPECT_EQ(twice.status, 0) << twice.err;
  EXPECT_EQ(twice.out, "");
  EXPECT_TRUE(Exists(t.path("mnt/Photos/lone.jpg"))) << twice.err;

  const CliRun reference = RunTool({"--no-names", "--reference", "mnt/photos", "mnt/Other"});
  EXPECT_EQ(reference.status, 0) << reference.err;
  EXPECT_EQ(reference.out, "mnt/photos/p.jpg\nmnt/Other/p.jpg\n");

  const CliRun r = RunTool({"--no-names", "--delete", "--permanent", "--protect", "mnt/photos", "mnt"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Exists(t.path("mnt/Photos/p.jpg"))) << r.out << r.err;
  EXPECT_FALSE(Exists(t.path("mnt/Other/p.jpg"))) << r.out << r.err;
  // Whole components only, whatever the case: photos2 is not protected,
  // so its older copy goes.
  EXPECT_FALSE(Exists(t.path("mnt/photos2/q.jpg"))) << r.out << r.err;
  EXPECT_TRUE(Exists(t.path("mnt/Other/q.jpg"))) << r.out << r.err;
}

// With --keep first a file counts under the search directory the scan took
// its folder under: of nested ones the innermost, and of one folder given
// twice (here through a link) the spelling met at the fewest levels down,
// of equals the first given. t/sub/a and t/b/c are copies; sublink links
// to t/sub.
TEST(CliPlace, KeepFirstCountsAFileUnderTheSearchDirectoryTheScanTookItUnder) {
  TempTree t;
  t.write("t/sub/a", "copy");
  t.write("t/b/c", "copy");
  t.symlink(t.path("t/sub"), "sublink");
  struct Case {
    std::vector<std::string> dirs;
    std::vector<std::string> listed;  // the kept copy first
  } cases[] = {
      {{"t", "t/sub"}, {"t/b/c", "t/sub/a"}},
      {{"t/sub", "t"}, {"t/sub/a", "t/b/c"}},
      {{"sublink", "t"}, {"sublink/a", "t/b/c"}},
      {{"t", "sublink"}, {"t/b/c", "sublink/a"}},
      {{"sublink", "t/sub", "t"}, {"sublink/a", "t/b/c"}},
  };
  const InDirectory here(t.root());
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--keep", "first"};
    args.insert(args.end(), c.dirs.begin(), c.dirs.end());
    SCOPED_TRACE(c.dirs[0] + " " + c.dirs[1]);
    const CliRun r = RunTool(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.listed[0] + "\n" + c.listed[1] + "\n");
  }
}

// A protected folder deeper than a path can name, given through a link.
TEST(CliPlace, AProtectedFolderDeeperThanAPathCanNameIsProtected) {
  TempTree t;
  const std::string deep = t.deepDirectory("deep");
  TempTree::writeAt(deep, "copy", "deep bytes");
  t.write("shallow/copy", "deep bytes");
  t.setMtime("shallow/copy", 2000000000);  // newer: kept but for the protection
  t.symlink(t.path("deep"), "short");
  const std::string protect = t.path("short") + deep.substr(t.path("deep").size());
  const CliRun r = RunTool({"--no-names", "--dry-run", "--delete", "--permanent", "--protect", protect, t.root()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("keep\t" + deep + "/copy\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("remove\t" + t.path("shallow/copy") + "\n"), std::string::npos) << r.out;
}

// A folder hundreds of levels deep (its path past what the system resolves
// at once) with a copy of its one file at the top: found, listed and
// removed by its whole path, byte for byte, in each way of searching.
TEST(CliPlace, AFolderHundredsOfLevelsDeepIsSearchedAndRemovedByItsWholePath) {
  struct Case {
    std::vector<std::string> args;
    bool removesFolder;
  } cases[] = {
      {{}, false},
      {{"--folders=contained"}, false},
      {{"--folders=contained", "--format", "json"}, false},
      {{"--folders=contained", "--delete", "--permanent"}, true},
  };
  for (const Case& c : cases) {
    TempTree t;
    const std::string bottom = t.nest("top/deep", 300, "deeper-level-\xE9");
    ASSERT_GT(bottom.size(), std::size_t{PATH_MAX});
    TempTree::writeAt(bottom, "bottom", "deep bytes");
    t.write("top/copy", "deep bytes");
    t.setMtime("top/copy", 2000000000);  // the newer: kept
    std::vector<std::string> args = c.args;
    args.push_back(t.path("top"));
    const CliRun r = RunTool(args);
    const std::string what = c.args.empty() ? std::string("plain") : c.args.back();
    EXPECT_EQ(r.status, 0) << what << r.err;
    const std::string folder = t.path("top/deep/");
    if (c.args.empty()) {
      EXPECT_EQ(r.out, t.path("top/copy") + "\n" + bottom + "/bottom\n") << what;
    } else if (c.args.back() == "json") {
      EXPECT_NE(r.out.find("{\"path\": \"" + folder + "\", \"files\": 1, \"size\": 10,"), std::string::npos)
          << what << r.out;
    } else if (!c.removesFolder) {
      EXPECT_EQ(r.out, folder + "\n") << what;
    }
    EXPECT_EQ(Exists(t.path("top/deep")), !c.removesFolder) << what;
    EXPECT_TRUE(Exists(t.path("top/copy"))) << what;
    if (c.removesFolder) {
      EXPECT_NE(r.err.find("removed 1 folder (1 file, 10 bytes)"), std::string::npos) << r.err;
    }
  }
}

// A search directory given as a link to a trash folder is passed over like
// the folder itself.
TEST(CliPlace, ALinkToATrashFolderIsPassedOver) {
  TempTree t;
  t.write("disk/.Trash-0/files/x", "copy");
  t.write("work/x", "copy");
  t.setMtime("work/x", 1000000000);
  t.symlink(t.path("disk/.Trash-0"), "bin");
  const CliRun r = RunTool({"--no-names", "--delete", "--permanent", t.path("bin"), t.path("work")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("passed over"), std::string::npos) << r.err;
  EXPECT_TRUE(Exists(t.path("work/x")));
  EXPECT_TRUE(Exists(t.path("disk/.Trash-0/files/x")));
}

// A file bind-mounted over a second name, met first by that name, is one
// file in every group: the name group must not remove it under its own
// name while the content group keeps it under the other.
TEST(CliPlace, AFileBindMountedOverASecondNameIsOneFileInEveryGroup) {
  TempTree t;
  t.write("d/a/x", "the bytes");
  t.write("d/y", "");
  t.write("d/b/x", "other bytes");
  t.write("d/c/z", "the bytes");
  t.setMtime("d/c/z", 1000000000);
  t.setMtime("d/b/x", 1000000000);
  {
    ScratchMount bind = ScratchMount::Bind(t.path("d/a/x"), t.path("d/y"));
    if (!bind.ok()) GTEST_SKIP() << bind.why();
    const CliRun r = RunTool({"--names", "--delete", "--permanent", t.path("d")});
    EXPECT_LE(r.status, 1) << r.err;
  }
  // Unmounted: the file's only name holds its bytes, or its copy does.
  const bool kept = Exists(t.path("d/a/x")) && test::ReadFile(t.path("d/a/x")) == "the bytes";
  const bool copy = Exists(t.path("d/c/z")) && test::ReadFile(t.path("d/c/z")) == "the bytes";
  EXPECT_TRUE(kept || copy);
  EXPECT_TRUE(kept) << "the name group removed the file the content group kept";
}

}  // namespace
}  // namespace twinsift
