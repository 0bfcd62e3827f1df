// An editor saves over a file's name (a new file written beside it, then
// renamed over the name) right after the last check of that file and
// before the act: the act must take nothing but the checked file. The new
// version keeps its name, the file is kept "changed since the search", and
// nothing is counted as gone. A second save that lands while the program
// puts the first one back keeps the name in its turn, and the first stays
// where the program moved it (aside, in the trash, under the link's
// temporary name), never lost.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "DisposalPlan.h"
#include "FolderDisposal.h"
#include "Recorders.h"
#include "SearchRun.h"
#include "TempTree.h"
#include "TreeAccess.h"

namespace twinsift::test {
namespace {

// The versions saved at the check hook's calls, one a call; the name the
// first save went over, and every name the hook was called with.
std::vector<std::string> gSaves;
std::vector<std::string> gNames;

// A save as editors make one, relative to the folder's handle.
void SaveOver(int dirFd, const char* name, const std::string& bytes) {
  const int fd = ::openat(dirFd, ".editor-save", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
  ASSERT_EQ(::renameat(dirFd, ".editor-save", dirFd, name), 0);
}

void SaveAtCheck(int dirFd, const char* name) {
  const std::size_t call = gNames.size();
  gNames.emplace_back(name);
  if (call < gSaves.size()) SaveOver(dirFd, name, gSaves[call]);
}

enum class Mode { GroupForGood, GroupToTrash, FolderForGood, FolderToTrash, HardLink };

struct Case {
  const char* what;
  Mode mode;
  int saves;  // 1: after the last check; 2: and again while the first is put back
};

const Case kCases[] = {
    {"file group for good", Mode::GroupForGood, 1},
    {"file group for good, saved twice", Mode::GroupForGood, 2},
    {"file group to the trash", Mode::GroupToTrash, 1},
    {"file group to the trash, saved twice", Mode::GroupToTrash, 2},
    {"folder for good", Mode::FolderForGood, 1},
    {"folder for good, saved twice", Mode::FolderForGood, 2},
    {"folder to the trash", Mode::FolderToTrash, 1},
    {"folder to the trash, saved twice", Mode::FolderToTrash, 2},
    {"hard link", Mode::HardLink, 1},
    {"hard link, saved twice", Mode::HardLink, 2},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

bool IsFolderMode(Mode m) { return m == Mode::FolderForGood || m == Mode::FolderToTrash; }
bool IsTrashMode(Mode m) { return m == Mode::GroupToTrash || m == Mode::FolderToTrash; }

// The names in `dir` that start with `prefix`.
std::vector<std::string> NamesStarting(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (const dirent* e = ::readdir(d)) {
    if (std::string(e->d_name).rfind(prefix, 0) == 0) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  return names;
}

class SaveRace : public ::testing::TestWithParam<Case> {
 protected:
  void TearDown() override {
    SetCheckHookForTesting(nullptr);
    gSaves.clear();
    gNames.clear();
  }
};

TEST_P(SaveRace, TheNewVersionKeepsItsNameAndNothingCountsAsGone) {
  const Case& c = GetParam();
  TempTree t, home;
  ScopedEnv h{"HOME", home.root().c_str()}, x{"XDG_DATA_HOME", nullptr};
  // a/ keeps; b/ holds the older copies, which go.
  t.write("a/f1", "one");
  t.write("a/sub/f2", "two");
  t.write("b/f1", "one");
  t.write("b/sub/f2", "two");
  for (const char* f : {"b/f1", "b/sub/f2"}) {
    ::chmod(t.path(f).c_str(), 0644);
    t.setMtime(f, 1000000000);
  }
  ::chmod(t.path("a/f1").c_str(), 0644);
  ::chmod(t.path("a/sub/f2").c_str(), 0644);

  SearchScope scope;
  if (IsFolderMode(c.mode)) scope.Folders = FolderSearch::Identical;
  SearchOptions options;
  options.IdenticalFilename = false;
  NullProgressSink progress;
  RecordingMessages messages;
  SearchResult result = RunSearch({t.root() + "/"}, options, scope, RealFileSystem(), progress, messages);
  DisposalRequest request;
  request.Recycle = IsTrashMode(c.mode);
  if (c.mode == Mode::HardLink) request.Link = LinkKind::Hard;
  PosixFileOps files;
  DesktopTrash trash;
  const DisposalPlan filePlan = PlanDisposal(result.Groups, request, files, &trash);
  FolderPlan folderPlan;
  if (IsFolderMode(c.mode)) {
    ASSERT_EQ(result.Folders.Groups.size(), 1u);
    folderPlan = PlanFolderDisposal(result.Folders, request, files, &trash);
  } else {
    ASSERT_EQ(result.Groups.size(), 2u);
  }

  gSaves = {"saved"};
  if (c.saves == 2) gSaves.push_back("saved again");
  SetCheckHookForTesting(&SaveAtCheck);
  const DisposalReport report =
      CarryOutPlan(filePlan, files, trash, nullptr, IsFolderMode(c.mode) ? &folderPlan : nullptr);
  SetCheckHookForTesting(nullptr);
  ASSERT_GE(gNames.size(), static_cast<std::size_t>(c.saves));
  if (c.saves == 2) {
    ASSERT_EQ(gNames[1], gNames[0]);
  }
  const std::string raced = gNames[0];
  const std::string racedFull = t.path(raced == "f1" ? "b/f1" : "b/sub/f2");
  const std::string racedDir = t.path(raced == "f1" ? "b" : "b/sub");

  // The newest version holds the name.
  EXPECT_EQ(ReadFile(racedFull), gSaves.back());
  // No version is lost: each is in the tree or in the trash.
  std::set<std::string> contents = ContentsBelow(t.root());
  for (const std::string& s : ContentsBelow(home.root())) contents.insert(s);
  for (const std::string& v : gSaves) EXPECT_TRUE(contents.count(v)) << v;
  EXPECT_EQ(ReadFile(t.path("a/f1")), "one");
  EXPECT_EQ(ReadFile(t.path("a/sub/f2")), "two");

  // The raced file is kept, with the reason; nothing of it counts.
  std::string reason;
  if (IsFolderMode(c.mode)) {
    const DisposalReport::FolderTotals& f = report.Folders;
    EXPECT_EQ(f.Removed, 0u);
    ASSERT_EQ(f.Kept.size() + f.Partly.size(), 1u);
    reason = f.Kept.empty() ? f.Partly[0].Reason : f.Kept[0].Reason;
    // The raced file was the first the folder's removal reached.
    EXPECT_EQ(f.Files, 0u);
    EXPECT_EQ(f.Bytes, 0u);
    EXPECT_EQ(reason.find(racedFull), reason.size() - racedFull.size()) << reason;
  } else if (c.mode == Mode::HardLink) {
    EXPECT_EQ(report.Replaced, 1u);  // the other member
    ASSERT_EQ(report.NotReplaced.size(), 1u);
    EXPECT_EQ(report.NotReplaced[0].FullName, racedFull);
    reason = report.NotReplaced[0].Reason;
    EXPECT_EQ(report.BytesFreed, 3u);
  } else {
    EXPECT_EQ(report.Removed, 1u);  // the other member
    EXPECT_EQ(report.BytesRemoved, 3u);
    EXPECT_EQ(report.BytesFreed, request.Recycle ? 0u : 3u);
    ASSERT_EQ(report.NotRemoved.size(), 1u);
    EXPECT_EQ(report.NotRemoved[0], racedFull);
    reason = report.NotRemovedReasons[0];
  }
  if (c.saves == 1) {
    EXPECT_EQ(reason.rfind(kReasonChanged, 0), 0u) << reason;
    if (!IsFolderMode(c.mode)) {
      const std::vector<std::string> left = FilesLeft(report, false);
      EXPECT_NE(std::find(left.begin(), left.end(), "kept (changed since the search): " + racedFull), left.end());
    }
    // Nothing of the program's own is left beside it, nor in the trash.
    EXPECT_TRUE(NamesStarting(racedDir, ".twinsift-").empty());
    EXPECT_TRUE(report.LeftOver.empty());
    const std::set<std::string> trashed = ContentsBelow(home.root());
    EXPECT_EQ(trashed.count("saved"), 0u);
    const std::string info = home.path(".local/share/Trash/info");
    if (IsFolderMode(c.mode)) {
      EXPECT_TRUE(trashed.empty());
      EXPECT_TRUE(NamesStarting(info, "b").empty());
    } else {
      EXPECT_TRUE(NamesStarting(info, raced).empty());
    }
  } else {
    EXPECT_NE(reason.find("a newer version took its name"), std::string::npos) << reason;
    // The first save stays where it went, and is found there.
    switch (c.mode) {
      case Mode::GroupForGood:
      case Mode::FolderForGood: {
        const std::vector<std::string> aside = NamesStarting(racedDir, ".twinsift-");
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(ReadFile(racedDir + "/" + aside[0]), "saved");
        EXPECT_NE(reason.find(racedDir + "/" + aside[0]), std::string::npos) << reason;
        break;
      }
      case Mode::GroupToTrash:
      case Mode::FolderToTrash:
        // With its information file: it can be restored.
        EXPECT_TRUE(ContentsBelow(home.path(".local/share/Trash/files")).count("saved"));
        EXPECT_FALSE(NamesStarting(home.path(".local/share/Trash/info"), IsFolderMode(c.mode) ? "b" : raced).empty());
        break;
      case Mode::HardLink:
        ASSERT_EQ(report.LeftOver.size(), 1u);
        EXPECT_EQ(ReadFile(report.LeftOver[0]), "saved");
        break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SaveRace, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string name = info.param.what;
  for (char& ch : name) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
});

}  // namespace
}  // namespace twinsift::test
