// twinsift-cli on awkward real disks: nothing is lost that was not asked
// for, and every report says what really happened.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "CliHarness.h"
#include "ScratchMount.h"
#include "TempTree.h"

namespace twinsift {
namespace {

using test::CliRun;
using test::RunTool;
using test::ScratchMount;
using test::Exists;
using test::ReadFile;
using test::TempTree;

// f2 is bind-mounted over f1, so both names reach one file; treating them as two equal files could
// remove its only copy, so nothing may be listed and f2 must keep its bytes.
TEST(CliTrust, AFileBindMountedOverAnotherNameKeepsItsOnlyCopy) {
  TempTree t;
  t.write("d/f1", "older contents");
  t.write("d/f2", "the only copy");
  ScratchMount bind = ScratchMount::Bind(t.path("d/f2"), t.path("d/f1"));
  // Where the mount cannot be made, the test is skipped with the reason.
  if (!bind.ok()) GTEST_SKIP() << bind.why();
  const CliRun r = RunTool({"--no-names", "--delete", "--permanent", t.path("d")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(ReadFile(t.path("d/f2")), "the only copy");
}

// The merged view shows the lower layer's file, so the same bytes appear under both search roots;
// they must count as one file, neither listed nor removed.
TEST(CliTrust, AnOverlayAndItsLowerLayerKeepTheirOneFile) {
  TempTree t;
  t.write("lower/data.bin", "one file");
  t.mkdir("upper");
  t.mkdir("work");
  t.mkdir("merged");
  ScratchMount overlay = ScratchMount::Overlay(t.path("lower"), t.path("upper"), t.path("work"), t.path("merged"));
  if (!overlay.ok()) GTEST_SKIP() << overlay.why();
  const CliRun r = RunTool({"--delete", "--permanent", t.path("merged"), t.path("lower")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(ReadFile(t.path("lower/data.bin")), "one file");
}

// Folders: an overlay and its own lower layer are one tree seen twice; asked
// to remove copies of folders, nothing is listed and nothing goes.
TEST(CliTrust, AnOverlayAndItsLowerLayerAreNoTwoFolders) {
  // Each case is an option and then names under the tree; an empty name stands for the tree's
  // root, which puts lower, upper, work and merged in one search.
  const std::vector<std::vector<std::string>> cases = {
      {"--folders", "merged", "lower"},
      {"--folders", "merged/A", "lower/A"},
      {"--folders=contained", "merged", "lower"},
      {"--folders", ""},
      {"--folders=contained", ""},
  };
  for (const std::vector<std::string>& c : cases) {
    SCOPED_TRACE(c[0] + " " + c[1]);
    TempTree t;
    t.write("lower/A/x", "alpha");
    t.write("lower/A/sub/y", "bravo");
    t.mkdir("upper");
    t.mkdir("work");
    t.mkdir("merged");
    ScratchMount overlay = ScratchMount::Overlay(t.path("lower"), t.path("upper"), t.path("work"), t.path("merged"));
    if (!overlay.ok()) GTEST_SKIP() << overlay.why();
    std::vector<std::string> args = {"--delete", "--permanent", c[0]};
    for (std::size_t i = 1; i < c.size(); ++i) args.push_back(c[i].empty() ? t.root() : t.path(c[i]));
    const CliRun r = RunTool(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    // Both views must still show both files with their bytes.
    for (const char* view : {"lower", "merged"}) {
      EXPECT_EQ(ReadFile(t.path(std::string(view) + "/A/x")), "alpha");
      EXPECT_EQ(ReadFile(t.path(std::string(view) + "/A/sub/y")), "bravo");
    }
  }
}

// A proc file system is mounted as the search directory; the run must end with status 1, list
// nothing and name the folder it passed over.
TEST(CliTrust, ASearchDirectoryWithoutUserFilesIsPassedOverWithAWarning) {
  TempTree t;
  ScratchMount proc = ScratchMount::Pseudo("proc", t.path("p"));
  if (!proc.ok()) GTEST_SKIP() << proc.why();
  const CliRun r = RunTool({"--no-content", t.path("p")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("passed over '" + t.path("p") + "'"), std::string::npos) << r.err;
}

// a/x is the older copy, so it is the one chosen for removal; as it is read-only the test expects
// it to stay, the summary to report nothing freed and the run to fail.
TEST(CliTrust, ReadOnlyCopiesStayInRemovalForGoodAndFailTheRun) {
  TempTree t;
  t.write("a/x", "same");
  t.write("b/x", "same");
  t.setMtime("a/x", 1000000000);
  ::chmod(t.path("a/x").c_str(), 0444);
  const CliRun r = RunTool({"--no-names", "--delete", "--permanent", t.root()});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Exists(t.path("a/x")));
  EXPECT_NE(r.err.find("removed 0 files for good, freeing 0 bytes\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("kept (read-only): " + t.path("a/x") + "\n"), std::string::npos) << r.err;
}

TEST(CliTrust, RemovalForGoodCountsOnlyBytesReallyFreed) {
  TempTree t;
  t.write("s/a/x", "12345");
  t.write("s/b/y", "12345");
  t.write("s/c/z", "12345");
  t.setMtime("s/a/x", 1000000000);
  t.setMtime("s/b/y", 1100000000);
  // A second name outside the search tree keeps a/x's bytes alive, so removing a/x frees nothing:
  // a/x and b/y go and only b/y's 5 bytes count, while c/z, the newest, is kept.
  t.hardlink("s/a/x", "outside");
  const CliRun r = RunTool({"--no-names", "--delete", "--permanent", t.path("s")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "twinsift-cli: removed 2 files for good, freeing 5 bytes\n");
}

TEST(CliTrust, ADuplicateDeeperThanAPathCanNameIsRemoved) {
  TempTree t;
  const std::string deep = t.deepDirectory("deep");
  TempTree::writeAt(deep, "copy", "deep bytes");
  t.write("shallow/copy", "deep bytes");
  t.setMtime("shallow/copy", 2000000000);  // newer: kept
  const CliRun r = RunTool({"--no-names", "--delete", "--permanent", t.root()});
  EXPECT_EQ(r.status, 0) << r.err;
  // The kept shallow copy is listed first, then the deep one, whose removal frees the 10 bytes of
  // "deep bytes".
  EXPECT_EQ(r.out, t.path("shallow/copy") + "\n" + deep + "/copy\n");
  EXPECT_EQ(r.err, "twinsift-cli: removed 1 file for good, freeing 10 bytes\n");
}

// Root reads every folder and file, so the unreadable ones are met by a
// run as another user, in a child process.
TEST(CliTrust, EveryFolderThatCannotBeListedAndFileThatCannotBeReadIsNamedAndFailsTheRun) {
  // The root and open folders stay enterable for the other user, while closed, with mode 0, cannot
  // be listed by that user.
  TempTree t;
  ::chmod(t.root().c_str(), 0755);
  t.write("open/x", "same");
  t.write("open/deeper/closed/x", "same");
  ::chmod(t.path("open").c_str(), 0755);
  ::chmod(t.path("open/deeper").c_str(), 0755);
  ::chmod(t.path("open/x").c_str(), 0644);
  ::chmod(t.path("open/deeper/closed").c_str(), 0);
  // A copy the other user may not read: it joins no group, and is named.
  t.write("open/secret", "same");
  ::chmod(t.path("open/secret").c_str(), 0600);
  // The pipe carries the child's exit status and stderr back to the test process.
  int pipeFd[2];
  ASSERT_EQ(::pipe(pipeFd), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipeFd[0]);
    // 99 marks that the switch of user failed, which the parent turns into a skip.
    int status = 99;
    std::string err;
    // The group is changed before the user, because once the user is no longer root it may not
    // change its group.
    if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
      const CliRun r = RunTool({"--no-names", t.root()});
      status = r.status;
      err = r.err;
    }
    const std::string msg = std::to_string(status) + "\n" + err;
    // _exit leaves out exit handlers and buffer flushes the child inherited from the test process,
    // so nothing is run or written twice.
    if (::write(pipeFd[1], msg.data(), msg.size()) < 0) _exit(2);
    _exit(0);
  }
  ::close(pipeFd[1]);
  std::string got;
  char buf[4096];
  // The parent closed its own write end, so this read ends when the child's end closes at its
  // exit.
  for (ssize_t n; (n = ::read(pipeFd[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(pipeFd[0]);
  int wstatus = 0;
  ::waitpid(child, &wstatus, 0);
  if (got.rfind("99\n", 0) == 0) GTEST_SKIP() << "cannot run as another user here";
  // The run must fail with status 1 and name both the unlistable folder and the unreadable file.
  EXPECT_EQ(got.substr(0, 2), "1\n") << got;
  EXPECT_NE(got.find("cannot list directory '" + t.path("open/deeper/closed") + "'"), std::string::npos) << got;
  EXPECT_NE(got.find("cannot read '" + t.path("open/secret") + "' (Permission denied)"), std::string::npos) << got;
}

}  // namespace
}  // namespace twinsift
