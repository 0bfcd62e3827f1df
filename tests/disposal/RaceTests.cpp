// Another user changes the tree while the clean-up works: a folder turns
// into a link to a folder outside the tree, a file is edited in place with
// its modification time put back. Nothing outside the tree may change,
// and no edit may be lost.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "DisposalFakes.h"
#include "DisposalPlan.h"
#include "TreeAccess.h"

namespace twinsift::test {
namespace {

// The check hook runs whatever the current test sets, once.
std::function<void()> gOnCheck;
void RunOnce(int, const char*) {
  if (auto f = std::exchange(gOnCheck, nullptr)) f();
}

struct HookGuard {
  explicit HookGuard(std::function<void()> f) {
    gOnCheck = std::move(f);
    SetCheckHookForTesting(&RunOnce);
  }
  ~HookGuard() {
    SetCheckHookForTesting(nullptr);
    gOnCheck = nullptr;
  }
};

struct Action {
  const char* what;
  LinkKind link;
  bool recycle;
};
const Action kActions[] = {
    {"removal for good", LinkKind::None, false},
    {"trash", LinkKind::None, true},
    {"hard link", LinkKind::Hard, false},
};

// tree/keep/x (kept: newest) and tree/evil/x are copies; outside/x and
// outside/y hold the same bytes under the same names, outside the tree.
struct Scene {
  TempTree t;
  FakeFileOps files;
  FolderTrash trash{t.mkdir(".bin")};

  SearchResult searchTree() {
    t.write("tree/keep/x", "dup");
    t.write("tree/evil/x", "dup");
    t.setMtime("tree/evil/x", 1000000000);
    t.write("outside/x", "dup");
    NullProgressSink progress;
    FakeMessages messages;
    SearchOptions options;
    options.IdenticalFilename = false;
    return RunSearch({t.path("tree") + "/"}, options, RealFileSystem(), progress, messages);
  }
  // Puts a link to outside/ where the folder `rel` was; the folder itself
  // goes to `rel`.real.
  void swapForLink(const std::string& rel) {
    ASSERT_EQ(::rename(t.path(rel).c_str(), (t.path(rel) + ".real").c_str()), 0);
    t.symlink(t.path("outside"), rel);
  }
  DisposalReport carry(GroupList& groups, const Action& a) {
    DisposalRequest request;
    request.Link = a.link;
    request.Recycle = a.recycle;
    const DisposalPlan plan = PlanDisposal(groups, request, files, &trash);
    return CarryOutPlan(plan, files, trash);
  }
  void expectOutsideUntouched(const struct stat& before) {
    struct stat now;
    ASSERT_EQ(::lstat(t.path("outside/x").c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, before.st_ino);
    EXPECT_EQ(now.st_nlink, 1u);
    EXPECT_EQ(ReadFile(t.path("outside/x")), "dup");
    EXPECT_TRUE(trash.trashed.empty() || trash.trashed[0] != t.path("outside/x"));
  }
};

class RaceTest : public ::testing::Test {};

// The member's folder, or the kept file's, becomes a link right after the
// last check and before the step that relies on it, or already between
// the search and the clean-up: every step goes through the handle that
// was checked, so nothing outside the tree is touched.
TEST_F(RaceTest, AFolderTurnedIntoALinkLeadsNowhereOutsideTheTree) {
  for (const Action& a : kActions) {
    for (const char* folder : {"tree/evil", "tree/keep"}) {
      for (bool afterCheck : {true, false}) {
        SCOPED_TRACE(std::string(a.what) + ", " + folder + (afterCheck ? ", after the check" : ", before"));
        Scene sc;
        TempTree& t = sc.t;
        SearchResult result = sc.searchTree();
        ASSERT_EQ(result.Groups.size(), 1u);
        struct stat outside;
        ASSERT_EQ(::lstat(t.path("outside/x").c_str(), &outside), 0);
        DisposalReport report;
        if (afterCheck) {
          HookGuard hook([&] { sc.swapForLink(folder); });
          report = sc.carry(result.Groups, a);
        } else {
          sc.swapForLink(folder);
          report = sc.carry(result.Groups, a);
          // Whatever folder changed, nothing was done.
          EXPECT_EQ(report.Removed + report.Replaced, 0u);
        }
        sc.expectOutsideUntouched(outside);
        // The recorded copies: the kept one is always there; the member is
        // there, or was acted on in its own (renamed) folder.
        const std::string keep = std::string(folder) == "tree/keep" ? "tree/keep.real/x" : "tree/keep/x";
        EXPECT_EQ(ReadFile(t.path(keep)), "dup");
      }
    }
  }
}

// A member, or the kept file, rewritten in place after the search with its
// modification time put back (as `touch -r` and editors that keep the time
// do): its status-change time gives it away, and the edit survives.
TEST_F(RaceTest, AnEditThatPutsTheTimeBackIsStillAChange) {
  for (const Action& a : kActions) {
    for (const char* edited : {"tree/evil/x", "tree/keep/x"}) {
      SCOPED_TRACE(std::string(a.what) + ", " + edited);
      Scene sc;
      TempTree& t = sc.t;
      SearchResult result = sc.searchTree();
      ASSERT_EQ(result.Groups.size(), 1u);
      struct stat before;
      ASSERT_EQ(::stat(t.path(edited).c_str(), &before), 0);
      const int fd = ::open(t.path(edited).c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::pwrite(fd, "NEW", 3, 0), 3);
      const struct timespec times[2] = {before.st_atim, before.st_mtim};
      ASSERT_EQ(::futimens(fd, times), 0);
      ::close(fd);
      const DisposalReport report = sc.carry(result.Groups, a);
      EXPECT_EQ(report.Removed + report.Replaced, 0u);
      EXPECT_EQ(ReadFile(t.path(edited)), "NEW");
      const std::string other = std::string(edited) == "tree/keep/x" ? "tree/evil/x" : "tree/keep/x";
      EXPECT_EQ(ReadFile(t.path(other)), "dup");
    }
  }
}

// A hard link would change more than the name: owner, group, mode or an
// extended attribute of the member differ from the kept file's. The
// member stays, in the dry run and in the real one.
TEST_F(RaceTest, AHardLinkIsMadeOnlyWhereNothingButTheNameChanges) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> apply;  // to the member, before the search
    bool linked;
  } cases[] = {
      {"nothing differs", [](const std::string&) {}, true},
      {"owner", [](const std::string& m) { ASSERT_EQ(::chown(m.c_str(), 1000, -1), 0); }, false},
      {"group", [](const std::string& m) { ASSERT_EQ(::chown(m.c_str(), -1, 1000), 0); }, false},
      {"mode", [](const std::string& m) { ASSERT_EQ(::chmod(m.c_str(), 0755), 0); }, false},
      {"attribute",
       [](const std::string& m) {
         if (::setxattr(m.c_str(), "user.tag", "a", 1, 0) != 0) GTEST_SKIP() << "no user attributes here";
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scene sc;
    TempTree& t = sc.t;
    t.write("tree/keep/x", "dup");
    t.write("tree/evil/x", "dup");
    t.setMtime("tree/evil/x", 1000000000);
    ::chmod(t.path("tree/keep/x").c_str(), 0644);
    ::chmod(t.path("tree/evil/x").c_str(), 0644);
    c.apply(t.path("tree/evil/x"));
    NullProgressSink progress;
    FakeMessages messages;
    SearchOptions options;
    options.IdenticalFilename = false;
    SearchResult result = RunSearch({t.path("tree") + "/"}, options, RealFileSystem(), progress, messages);
    ASSERT_EQ(result.Groups.size(), 1u);
    DisposalRequest request;
    request.Link = LinkKind::Hard;
    const DisposalPlan plan = PlanDisposal(result.Groups, request, sc.files);
    EXPECT_EQ(plan.Groups[0].Members[1].What, c.linked ? Fate::HardLink : Fate::KeepMetadataDiffers);
    const struct stat before = StatOf(t.path("tree/evil/x"));
    const DisposalReport report = CarryOutPlan(plan, sc.files, sc.trash);
    EXPECT_EQ(report.Replaced, c.linked ? 1u : 0u);
    EXPECT_EQ(StatOf(t.path("tree/evil/x")).st_ino == StatOf(t.path("tree/keep/x")).st_ino, c.linked);
    if (!c.linked) {
      EXPECT_EQ(StatOf(t.path("tree/evil/x")).st_ino, before.st_ino);
    }
  }
}

// A file another process holds open (a journal being written) is neither
// removed for good nor replaced by a link: it is kept, in use.
TEST_F(RaceTest, AFileHeldOpenIsKeptInUse) {
  for (const Action& a : {kActions[0], kActions[2]}) {
    SCOPED_TRACE(a.what);
    Scene sc;
    TempTree& t = sc.t;
    SearchResult result = sc.searchTree();
    ASSERT_EQ(result.Groups.size(), 1u);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      const int fd = ::open(t.path("tree/evil/x").c_str(), O_WRONLY | O_APPEND);
      if (::write(ready[1], fd >= 0 ? "y" : "n", 1) != 1) ::_exit(1);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char held = 0;
    ASSERT_EQ(::read(ready[0], &held, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(held, 'y');
    const DisposalReport report = sc.carry(result.Groups, a);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(Exists(t.path("tree/evil/x")));
    EXPECT_EQ(report.Removed + report.Replaced, 0u);
    const std::string reason = a.link == LinkKind::None ? (report.NotRemovedReasons.empty() ? "" : report.NotRemovedReasons[0])
                                                        : (report.NotReplaced.empty() ? "" : report.NotReplaced[0].Reason);
    EXPECT_EQ(reason, kReasonInUse);
  }
}

}  // namespace
}  // namespace twinsift::test
