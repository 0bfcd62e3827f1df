// A folder's clean-up while someone changes the tree: each change is made
// at the last check before the folder's first file goes (the check hook),
// or before the search where it needs no timing. No byte may be lost,
// nothing that was not recorded may go, and the report says what went.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DisposalPlan.h"
#include "FolderDisposal.h"
#include "Recorders.h"
#include "ScratchMount.h"
#include "SearchRun.h"
#include "TempTree.h"
#include "TreeAccess.h"

namespace twinsift::test {
namespace {

std::function<void(const std::string&)> gAtCheck;
// A place outside the searched tree, on the same file system.
TempTree* gOutside = nullptr;
void RunOnce(int, const char* name) {
  if (auto f = std::exchange(gAtCheck, nullptr)) f(name);
}

// Rewrites `path` with other bytes of the same size and puts its
// modification time back: only the status-change time tells.
void EditInPlace(const std::string& path) {
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  std::string bytes = ReadFile(path);
  for (char& c : bytes) c = static_cast<char>(c ^ 0x20);
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A search of `root` for folders (contained or identical) and its plans,
// ready to be carried out.
struct FolderCleanUp {
  FolderCleanUp(const std::string& root, bool contained, bool recycle) {
    SearchScope scope;
    scope.Folders = contained ? FolderSearch::Contained : FolderSearch::Identical;
    SearchOptions options;
    options.IdenticalFilename = false;
    NullProgressSink progress;
    RecordingMessages messages;
    result = RunSearch({root + "/"}, options, scope, RealFileSystem(), progress, messages);
    request.Recycle = recycle;
    filePlan = PlanDisposal(result.Groups, request, files, &trash);
    plan = PlanFolderDisposal(result.Folders, request, files, &trash);
  }
  DisposalReport carry(const CancelFlag* cancel = nullptr) {
    return CarryOutPlan(filePlan, files, trash, cancel, &plan);
  }
  SearchResult result;
  DisposalRequest request;
  PosixFileOps files;
  DesktopTrash trash;
  DisposalPlan filePlan;
  FolderPlan plan;
};

enum class Expect { Whole, InPart, KeptByPlan, NotListed };

struct Case {
  const char* what;
  bool contained;  // b/ is contained (its copies lie loose in the root), else identical to a/
  // Before the search (may skip the test with a reason).
  std::function<void(TempTree&, std::vector<std::unique_ptr<ScratchMount>>&, std::string& skip)> before;
  // At the last check before b/'s first file goes; `name` is that file's.
  std::function<void(TempTree&, std::vector<std::unique_ptr<ScratchMount>>&, const std::string& name)> atCheck;
  Expect forGood, trashed;
  const char* reason;  // part of the reason when not Whole
  std::uint64_t filesGone = 0;  // when in part: b/ holds two, of 3 bytes each
};

// The copy of `name` that b/'s other file counts on, by scene.
std::string OtherCopy(const TempTree& t, bool contained, const std::string& name) {
  const bool first = name == "f1";
  if (contained) return t.path(first ? "c2" : "c1");
  return t.path(first ? "a/sub/f2" : "a/f1");
}

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"the copy outside edited", true, nullptr,
       [](TempTree& t, auto&, const std::string& name) { EditInPlace(OtherCopy(t, true, name)); }, Expect::InPart,
       Expect::InPart, "the copy it counted on changed since the search", 1},
      {"the kept folder edited", false, nullptr,
       [](TempTree& t, auto&, const std::string& name) { EditInPlace(OtherCopy(t, false, name)); }, Expect::InPart,
       Expect::InPart, "the copy it counted on changed since the search", 1},
      {"a read-only file", false,
       [](TempTree& t, auto&, std::string&) { ::chmod(t.path("b/sub/f2").c_str(), 0444); }, nullptr,
       Expect::KeptByPlan, Expect::Whole, "keep (read-only)"},
      {"a file added after the check", false, nullptr,
       [](TempTree& t, auto&, const std::string&) { t.write("b/sub/new", "not recorded"); }, Expect::InPart,
       Expect::InPart, "it holds something new", 2},
      {"a memory file system mounted in the gap", false, nullptr,
       [](TempTree& t, auto& mounts, const std::string&) {
         mounts.push_back(std::make_unique<ScratchMount>(ScratchMount::Tmpfs(t.path("b/sub"))));
         if (mounts.back()->ok()) t.write("b/sub/mounted", "on the mount");
       },
       Expect::InPart, Expect::InPart, "something is mounted on its folder", 1},
      {"a folder not yet reached moved out of the search", false, nullptr,
       [](TempTree& t, auto&, const std::string&) {
         ::rename(t.path("b/sub").c_str(), gOutside->path("sub").c_str());
       },
       Expect::InPart, Expect::InPart, "its folder changed since the search", 1},
      {"a folder swapped with another's", false,
       [](TempTree& t, auto&, std::string&) { t.write("victim/f2", "victim's bytes"); },
       [](TempTree& t, auto&, const std::string&) {
         ::rename(t.path("b/sub").c_str(), t.path("moved").c_str());
         ::rename(t.path("victim").c_str(), t.path("b/sub").c_str());
       },
       Expect::InPart, Expect::InPart, "changed since the search", 1},
      {"the only copy is the file itself, bind-mounted", true,
       [](TempTree& t, auto& mounts, std::string& skip) {
         ::unlink(t.path("c2").c_str());
         t.write("c2", "");
         mounts.push_back(std::make_unique<ScratchMount>(ScratchMount::Bind(t.path("b/sub/f2"), t.path("c2"))));
         if (!mounts.back()->ok()) skip = mounts.back()->why();
       },
       nullptr, Expect::NotListed, Expect::NotListed, nullptr},
  };
  return cases;
}

class FolderRaces : public ::testing::TestWithParam<std::tuple<std::size_t, bool>> {};

TEST_P(FolderRaces, NothingUnrecordedGoesAndNoContentIsLost) {
  const Case& c = Cases()[std::get<0>(GetParam())];
  const bool recycle = std::get<1>(GetParam());
  TempTree t, home, outside;
  gOutside = &outside;
  ScopedEnv h{"HOME", home.root().c_str()}, x{"XDG_DATA_HOME", nullptr};
  // Declared after the trees, so each mount goes before its tree.
  std::vector<std::unique_ptr<ScratchMount>> mounts;
  t.write("b/f1", "one");
  t.write("b/sub/f2", "two");
  if (c.contained) {
    t.write("c1", "one");
    t.write("c2", "two");
  } else {
    t.write("a/f1", "one");
    t.write("a/sub/f2", "two");
    t.setMtime("b/f1", 1000000000);
    t.setMtime("b/sub/f2", 1000000000);
  }
  std::string skip;
  if (c.before) c.before(t, mounts, skip);
  if (!skip.empty()) GTEST_SKIP() << skip;

  FolderCleanUp run(t.root(), c.contained, recycle);

  bool planned = false;
  for (const FolderPlan::Group& g : run.plan.Groups) {
    for (std::size_t i = 0; i < g.Members.size(); ++i) {
      if (g.Group->Members[i].Dir->Path() == t.path("b/")) {
        planned = g.Members[i] == FolderFate::Trash || g.Members[i] == FolderFate::Remove;
      }
    }
  }
  const Expect expect = recycle ? c.trashed : c.forGood;
  ASSERT_EQ(planned, expect != Expect::NotListed && expect != Expect::KeptByPlan);

  bool mountRefused = false;
  gAtCheck = [&](const std::string& name) {
    if (!c.atCheck) return;
    c.atCheck(t, mounts, name);
    mountRefused = !mounts.empty() && !mounts.back()->ok();
  };
  SetCheckHookForTesting(&RunOnce);
  const DisposalReport report = run.carry();
  SetCheckHookForTesting(nullptr);
  gAtCheck = nullptr;
  if (mountRefused) GTEST_SKIP() << mounts.back()->why();

  // Every content is still somewhere: in the tree or in the trash.
  std::set<std::string> contents = ContentsBelow(t.root());
  for (const std::string& s : ContentsBelow(home.root())) contents.insert(s);
  EXPECT_TRUE(contents.count("one") && contents.count("two"));
  // Nothing that was not recorded went into the trash.
  const std::set<std::string> trashed = ContentsBelow(home.root());
  EXPECT_FALSE(trashed.count("not recorded") || trashed.count("on the mount") || trashed.count("victim's bytes"));
  if (std::string(c.what) == "a folder swapped with another's") {
    EXPECT_EQ(ReadFile(t.path("b/sub/f2")), "victim's bytes");
    EXPECT_EQ(ReadFile(t.path("moved/f2")), "two");
  }
  if (std::string(c.what) == "a folder not yet reached moved out of the search") {
    EXPECT_EQ(ReadFile(outside.path("sub/f2")), "two");
  }
  if (!mounts.empty() && c.atCheck) {
    EXPECT_EQ(ReadFile(t.path("b/sub/mounted")), "on the mount");
    // What the mount hid is untouched.
    mounts.clear();
    EXPECT_EQ(ReadFile(t.path("b/sub/f2")), "two");
  }
  if (std::string(c.what) == "a file added after the check") {
    EXPECT_EQ(ReadFile(t.path("b/sub/new")), "not recorded");
  }

  const DisposalReport::FolderTotals& f = report.Folders;
  switch (expect) {
    case Expect::Whole:
      EXPECT_EQ(f.Removed, 1u);
      EXPECT_EQ(f.Files, 2u);
      EXPECT_FALSE(Exists(t.path("b")));
      break;
    case Expect::InPart:
      EXPECT_EQ(f.Removed, 0u);
      ASSERT_EQ(f.Partly.size(), 1u);
      EXPECT_EQ(f.Files, c.filesGone);
      EXPECT_EQ(f.Bytes, 3 * c.filesGone);
      if (c.reason) {
        EXPECT_NE(f.Partly[0].Reason.find(c.reason), std::string::npos) << f.Partly[0].Reason;
      }
      EXPECT_TRUE(Exists(t.path("b")));
      break;
    case Expect::KeptByPlan:
      ASSERT_EQ(f.Planned.size(), 1u);
      EXPECT_EQ(f.Planned[0].Reason, c.reason);
      EXPECT_EQ(ReadFile(t.path("b/f1")), "one");
      [[fallthrough]];
    case Expect::NotListed:
      EXPECT_EQ(f.Removed + f.Partly.size(), 0u);
      EXPECT_EQ(ReadFile(t.path("b/sub/f2")), "two");
      break;
  }
  if (recycle && f.Files > 0) {
    // One entry, holding the folder's tree as far as it went.
    EXPECT_TRUE(Exists(home.path(".local/share/Trash/info/b.trashinfo")));
    EXPECT_TRUE(Exists(home.path(".local/share/Trash/files/b/f1")));
    EXPECT_EQ(Exists(home.path(".local/share/Trash/files/b/sub/f2")), expect == Expect::Whole || c.filesGone == 2);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FolderRaces,
                         ::testing::Combine(::testing::Range<std::size_t>(0, Cases().size()), ::testing::Bool()),
                         [](const auto& info) {
                           std::string name = Cases()[std::get<0>(info.param)].what;
                           name += std::get<1>(info.param) ? " into the trash" : " for good";
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace twinsift::test

namespace twinsift::test {
namespace {

// Backup generations made with hard links (cp -al): removing one name of a
// file moves the status-change time of its other names, which the next
// folder's check must take as the run's own change, not someone else's.
TEST(FolderGenerations, HardLinkedGenerationsAreAllCleanedUp) {
  for (const bool recycle : {false, true}) {
    SCOPED_TRACE(recycle ? "trash" : "for good");
    TempTree t, home;
    ScopedEnv h{"HOME", home.root().c_str()}, x{"XDG_DATA_HOME", nullptr};
    t.write("gen1/a", "alpha");
    t.write("gen1/sub/b", "bravo");
    for (const char* gen : {"gen2", "gen3", "gen4"}) {
      t.mkdir(std::string(gen) + "/sub");
      t.hardlink("gen1/a", std::string(gen) + "/a");
      t.hardlink("gen1/sub/b", std::string(gen) + "/sub/b");
    }
    const DisposalReport report = FolderCleanUp(t.root(), false, recycle).carry();
    EXPECT_EQ(report.Folders.Removed, 3u);
    EXPECT_EQ(report.Folders.Files, 6u);
    EXPECT_TRUE(report.Folders.Kept.empty() && report.Folders.Partly.empty());
    EXPECT_EQ(ContentsBelow(t.root()), (std::set<std::string>{"alpha", "bravo"}));
    int left = 0;
    for (const char* gen : {"gen1", "gen2", "gen3", "gen4"}) left += Exists(t.path(gen));
    EXPECT_EQ(left, 1);
  }
}

// An interrupt stops a folder's removal after the file in hand; what went
// and what stayed is reported.
TEST(FolderInterrupt, StopsAfterTheFileInHand) {
  for (const bool recycle : {false, true}) {
    SCOPED_TRACE(recycle ? "trash" : "for good");
    TempTree t, home;
    ScopedEnv h{"HOME", home.root().c_str()}, x{"XDG_DATA_HOME", nullptr};
    for (int i = 0; i < 50; ++i) {
      t.write("a/f" + std::to_string(i), "content " + std::to_string(i));
      t.write("b/f" + std::to_string(i), "content " + std::to_string(i));
      t.setMtime("b/f" + std::to_string(i), 1000000000);
    }
    FolderCleanUp run(t.root(), false, recycle);
    CancelFlag cancel{false};
    static CancelFlag* raised;
    raised = &cancel;
    SetCheckHookForTesting([](int, const char*) { raised->store(true); });
    const DisposalReport report = run.carry(&cancel);
    SetCheckHookForTesting(nullptr);
    EXPECT_TRUE(report.Cancelled);
    EXPECT_EQ(report.Folders.Files, 1u);
    ASSERT_EQ(report.Folders.Partly.size(), 1u);
    EXPECT_EQ(report.Folders.Partly[0].Reason, "interrupted");
    EXPECT_EQ(ContentsBelow(t.path("b")).size(), 49u);
  }
}

}  // namespace
}  // namespace twinsift::test
