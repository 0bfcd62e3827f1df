// twinsift-cli: keepers first, --format log, --delete and --permanent.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <sys/stat.h>

#include "CliApp.h"
#include "CliHarness.h"
#include "TempTree.h"

namespace twinsift {
namespace {

using test::CliRun;
using test::RunTool;
using test::Exists;
using test::ScopedEnv;
using test::TempTree;

// Three copies of "same bytes" with distinct modification times: b/new.txt is the newest
// (1000000000), sys/lib/sys.txt next (900000000) and a/old.txt the oldest, so with no other rule
// b/new.txt is the copy kept.
class CliDelete : public ::testing::Test {
 protected:
  TempTree t, home;
  // UTC and the C locale fix how --format log renders dates, and HOME points at a scratch home so
  // the trash checks below look only under home/.local/share.
  ScopedEnv tz{"TZ", "UTC"}, lc{"LC_ALL", "C"}, h{"HOME", home.root().c_str()}, x{"XDG_DATA_HOME", nullptr};
  void SetUp() override {
    // Makes this test process re-read TZ after the ScopedEnv above changed it.
    tzset();
    t.write("a/old.txt", "same bytes");
    t.write("b/new.txt", "same bytes");
    t.write("sys/lib/sys.txt", "same bytes");
    t.setMtime("a/old.txt", 898294936);    // 1998-06-19 22:22:16 UTC
    t.setMtime("b/new.txt", 1000000000);
    t.setMtime("sys/lib/sys.txt", 900000000);
  }
  // The order in which the three trees are passed to the tool.
  std::vector<std::string> dirs() const { return {t.path("a"), t.path("b"), t.path("sys")}; }
};

TEST_F(CliDelete, WithoutDeleteNothingIsRemovedAndTheKeeperComesFirst) {
  std::vector<std::string> args;
  for (const auto& d : dirs()) args.push_back(d);
  const CliRun r = RunTool(args);
  EXPECT_EQ(r.status, 0) << r.err;
  // The first line of a group is the kept copy, here the newest one.
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), t.path("b") + "/new.txt");
  EXPECT_TRUE(Exists(t.path("a/old.txt")) && Exists(t.path("b/new.txt")) && Exists(t.path("sys/lib/sys.txt")));
  EXPECT_EQ(r.err, "");
  // --permanent alone asks for nothing to be removed: a usage error, and
  // still nothing removed.
  args.insert(args.begin(), "--permanent");
  EXPECT_EQ(RunTool(args).status, 2);
  EXPECT_TRUE(Exists(t.path("a/old.txt")) && Exists(t.path("b/new.txt")) && Exists(t.path("sys/lib/sys.txt")));
}

TEST_F(CliDelete, SystemDirectoryCopyIsKept) {
  std::vector<std::string> args = {"--system-dir", t.path("sys")};
  for (const auto& d : dirs()) args.push_back(d);
  const CliRun r = RunTool(args);
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), t.path("sys") + "/lib/sys.txt");
  // The same rule holds when the option is given in its "=" form and the output is JSON: the
  // system directory's path appears before a's.
  const CliRun eq = RunTool({"--system-dir=" + t.path("sys"), "--format", "json", t.path("a"), t.path("sys")});
  EXPECT_LT(eq.out.find(t.path("sys") + "/lib/"), eq.out.find(t.path("a") + "/"));
}

// A protected copy is kept before a copy under the system directory, for
// files and whole folders alike: the user named it.
TEST_F(CliDelete, AProtectedCopyIsKeptBeforeTheSystemDirectorysCopy) {
  // A fourth copy under c, outside the roots of the first run; it only matters for the --folders
  // run below.
  t.write("c/lib/sys.txt", "same bytes");
  const CliRun r = RunTool({"--system-dir", t.path("sys"), "--protect", t.path("a"), "--delete", "--permanent",
                            t.path("a"), t.path("sys"), t.path("b")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), t.path("a") + "/old.txt");
  EXPECT_TRUE(Exists(t.path("a/old.txt")));
  // Protection outranks both the system directory and the newest-first rule, so these two copies
  // are removed.
  EXPECT_FALSE(Exists(t.path("sys/lib/sys.txt")) || Exists(t.path("b/new.txt")));
  // Rewrites the removed copy, so sys/ and c/ hold the same single file lib/sys.txt and form a
  // group of identical folders.
  t.write("sys/lib/sys.txt", "same bytes");
  const CliRun folders = RunTool({"--folders", "--system-dir", t.path("sys"), "--protect", t.path("c"),
                                  t.path("sys"), t.path("c")});
  EXPECT_EQ(folders.out.substr(0, folders.out.find('\n')), t.path("c") + "/") << folders.out;
}

TEST_F(CliDelete, LogFormatLinesAndSeparators) {
  TempTree small;
  small.write("x/f", "12345");
  small.write("y/f", "12345");
  small.setMtime("x/f", 898294936);
  small.setMtime("y/f", 898214400);  // 1998-06-19 00:00:00 UTC
  const std::string root = small.root();
  const CliRun r = RunTool({"--format", "log", "--no-names", root});
  EXPECT_EQ(r.status, 0) << r.err;
  // Fits a path into 30 columns: shorter ones are padded with spaces, longer ones keep their first
  // 15 and last 12 characters around "...", so a 40-character path also becomes 30.
  auto shown = [](const std::string& full) {
    if (full.size() <= 30) return full + std::string(30 - full.size(), ' ');
    return full.substr(0, 15) + "..." + full.substr(full.size() - 12);
  };
  // After the path, the size is right-aligned in 13 columns, then an mm/dd/yy date with a 12-hour
  // clock: 898294936 reads 10:22:16 pm and 898214400 reads 12:00:00 am. x/f is newer, so it comes
  // first, and the group ends in a blank line.
  const std::string expected = shown(root + "/x/f") + "            5 06/19/98 10:22:16 pm\n" +
                               shown(root + "/y/f") + "            5 06/19/98 12:00:00 am\n\n";
  EXPECT_EQ(r.out, expected);
}

TEST_F(CliDelete, PermanentRemovesAllButTheKeeperAndReports) {
  std::vector<std::string> args = {"--delete", "--permanent", "--quiet"};
  for (const auto& d : dirs()) args.push_back(d);
  const CliRun r = RunTool(args);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Exists(t.path("b/new.txt")));
  EXPECT_FALSE(Exists(t.path("a/old.txt")));
  EXPECT_FALSE(Exists(t.path("sys/lib/sys.txt")));
  // Two removed copies of 10 bytes each free 20 bytes; --quiet leaves this summary on standard
  // error.
  EXPECT_EQ(r.err, "twinsift-cli: removed 2 files for good, freeing 20 bytes\n");
  // --permanent bypasses the trash, so it is never created.
  EXPECT_FALSE(Exists(home.path(".local/share/Trash/files")));
}

TEST_F(CliDelete, DeleteMovesIntoTheTrash) {
  t.write("c/odd\xE9", "same bytes");  // not valid UTF-8
  // The oldest copy, so it is not the keeper and goes to the trash with the others.
  t.setMtime("c/odd\xE9", 800000000);
  std::vector<std::string> args = {"--delete", "--no-names"};
  for (const auto& d : dirs()) args.push_back(d);
  args.push_back(t.path("c"));
  const CliRun r = RunTool(args);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Exists(t.path("b/new.txt")));
  EXPECT_FALSE(Exists(t.path("a/old.txt")));
  EXPECT_FALSE(Exists(t.path("sys/lib/sys.txt")));
  EXPECT_FALSE(Exists(t.path("c/odd\xE9")));
  // Three copies of 10 bytes each: 30 bytes.
  EXPECT_EQ(r.err, "twinsift-cli: moved 3 files (30 bytes) to the trash\n");
  std::string paths;
  // Each trashed file has an info file in the trash's info folder; their texts are joined so the
  // Path= lines can be searched in any order.
  for (const auto& e : std::filesystem::directory_iterator(home.path(".local/share/Trash/info"))) {
    std::ifstream in(e.path());
    std::stringstream text;
    text << in.rdbuf();
    paths += text.str();
  }
  EXPECT_NE(paths.find("Path=" + t.path("a/old.txt") + "\n"), std::string::npos) << paths;
  // The byte that is not valid UTF-8 is written percent-encoded in the Path= line.
  EXPECT_NE(paths.find("Path=" + t.path("c/odd%E9") + "\n"), std::string::npos) << paths;
}

TEST_F(CliDelete, WhatCouldNotBeRemovedIsNamedAndFailsTheRun) {
  // No trash can be made: the data folder would lie under a plain file.
  t.write("plain", "");
  ScopedEnv noTrash("XDG_DATA_HOME", t.path("plain/share").c_str());
  std::vector<std::string> args = {"--delete", "--no-names"};
  for (const auto& d : dirs()) args.push_back(d);
  const CliRun r = RunTool(args);
  // Status 1 rather than 0 when any copy could not be removed; every file is still in place.
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Exists(t.path("a/old.txt")) && Exists(t.path("b/new.txt")) && Exists(t.path("sys/lib/sys.txt")));
  EXPECT_NE(r.err.find("moved 0 files (0 bytes) to the trash\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("could not remove (no trash on its file system): " + t.path("a/old.txt") + "\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("could not remove (no trash on its file system): " + t.path("sys/lib/sys.txt") + "\n"),
            std::string::npos)
      << r.err;
}

TEST(CliDeleteUsage, BadValuesAreUsageErrors) {
  // --system-dir with no value after it is a usage error, as is the misspelled format "logs".
  EXPECT_EQ(RunTool({"--system-dir"}).status, 2);
  EXPECT_EQ(RunTool({"--format", "logs", "/tmp"}).status, 2);
}

}  // namespace
}  // namespace twinsift
