#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "DisposalFakes.h"

namespace twinsift::test {
namespace {

// RemoveFile, in both modes, against the real file system.
class RemoveFileTest : public ::testing::TestWithParam<bool> {
 protected:
  TempTree tree;
  FakeFileOps files;
  FolderTrash trash{tree.mkdir(".bin")};
  bool recycle() const { return GetParam(); }
};

TEST_P(RemoveFileTest, RemovesTheRecordedFile) {
  const std::string f = tree.write("a/x", "hello");
  EXPECT_TRUE(RemoveFile(NamedFile(f), recycle(), files, trash));
  EXPECT_FALSE(Exists(f));
  EXPECT_EQ(trash.trashed.size(), recycle() ? 1u : 0u);
  EXPECT_EQ(files.deleted.size(), recycle() ? 0u : 1u);
}

TEST_P(RemoveFileTest, MissingFileFails) {
  const std::string f = tree.write("a/x", "hello");
  const FileIdentity id = IdentityOf(f);
  ::unlink(f.c_str());
  EXPECT_FALSE(RemoveFile(NamedFile(f, id), recycle(), files, trash));
}

TEST_P(RemoveFileTest, ChangedOrReplacedFileIsLeftInPlace) {
  struct Change {
    const char* what;
    std::function<void(const std::string&)> apply;
  };
  const std::vector<Change> changes = {
      {"rewritten, other size", [](const std::string& p) { std::ofstream(p) << "hello, world"; }},
      {"rewritten, same size, other time",
       [&](const std::string&) { tree.write("a/x", "HELLO"); tree.setMtime("a/x", 1000000000); }},
      {"replaced by another file",
       [&](const std::string& p) {
         const std::string other = tree.write("a/other", "hello");
         ::rename(other.c_str(), p.c_str());
       }},
      {"replaced by a link",
       [&](const std::string& p) {
         ::unlink(p.c_str());
         tree.symlink(tree.path("a/target"), "a/x");
       }},
      {"replaced by a directory",
       [](const std::string& p) {
         ::unlink(p.c_str());
         ::mkdir(p.c_str(), 0700);
       }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    const std::string target = tree.write("a/target", "keep me");
    const std::string f = tree.write("a/x", "hello");
    tree.setMtime("a/x", 1500000000);
    const FileIdentity id = IdentityOf(f);
    change.apply(f);
    EXPECT_FALSE(RemoveFile(NamedFile(f, id), recycle(), files, trash));
    EXPECT_TRUE(Exists(f));
    EXPECT_TRUE(Exists(target));
    EXPECT_TRUE(trash.trashed.empty());
    EXPECT_TRUE(files.deleted.empty());
    std::error_code ec;
    std::filesystem::remove_all(f, ec);
  }
}

TEST_P(RemoveFileTest, FailureOfTheServiceIsAnswered) {
  const std::string f = tree.write("a/x", "hello");
  files.undeletable.insert(f);
  trash.refused.insert(f);
  EXPECT_FALSE(RemoveFile(NamedFile(f), recycle(), files, trash));
  EXPECT_TRUE(Exists(f));
}

INSTANTIATE_TEST_SUITE_P(Modes, RemoveFileTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Recycle" : "ForGood"; });

TEST(ClearReadOnly, AddsOwnerWriteAndNothingElse) {
  TempTree tree;
  PosixFileOps ops;
  for (unsigned mode : {0444u, 0404u, 0500u, 0000u, 02455u}) {
    SCOPED_TRACE(mode);
    const std::string f = tree.write("x", "1");
    ::chmod(f.c_str(), mode);
    const auto seen = ops.examine(NamedFile(f));
    ASSERT_TRUE(seen);
    EXPECT_TRUE(seen->readOnly);
    EXPECT_TRUE(ops.clearReadOnly(NamedFile(f), seen->mode).has_value());
    EXPECT_EQ(ModeOf(f), mode | 0200u);
    EXPECT_FALSE(ops.examine(NamedFile(f))->readOnly);
    ::unlink(f.c_str());
  }
}

TEST(ClearReadOnly, DoesNotFollowALink) {
  TempTree tree;
  PosixFileOps ops;
  const std::string target = tree.write("target", "1");
  ::chmod(target.c_str(), 0444);
  tree.symlink(target, "link");
  ops.clearReadOnly(NamedFile(tree.path("link"), IdentityOf(target)), 0444);
  EXPECT_EQ(ModeOf(target), 0444u);
}

// Automatic mode: every member but the keeper goes, silently.
class AutomaticTest : public ::testing::Test {
 protected:
  TempTree tree;
  FakeFileOps files;
  FakeMessages messages;
  FolderTrash trash{tree.mkdir(".bin")};
  SearchOptions options;
  AutomaticTest() {
    options.PromptLog = false;
    options.IdenticalFilename = false;
  }
  SearchResult search() {
    // The trash folder of the test is outside the searched tree.
    NullProgressSink progress;
    return RunSearch({tree.path("t") + "/"}, options, RealFileSystem(), progress, messages);
  }
};

TEST_F(AutomaticTest, KeepsTheNewestAndRemovesTheRest) {
  for (bool recycle : {true, false}) {
    SCOPED_TRACE(recycle);
    options.Recycle = recycle;
    tree.write("t/a/x", "same");
    tree.write("t/b/y", "same");
    tree.write("t/c/z", "same");
    tree.write("t/c/unique", "other bytes");
    tree.setMtime("t/a/x", 1000000000);
    tree.setMtime("t/b/y", 1200000000);
    tree.setMtime("t/c/z", 1100000000);
    SearchResult r = search();
    ASSERT_EQ(r.Groups.size(), 1u);
    const DisposalReport report = ProcessDuplicateGroups(r.Groups, options, nullptr, messages, files, trash);
    EXPECT_EQ(r.Groups[0].Members[0].FullName(), tree.path("t/b/y"));
    EXPECT_TRUE(Exists(tree.path("t/b/y")));
    EXPECT_FALSE(Exists(tree.path("t/a/x")));
    EXPECT_FALSE(Exists(tree.path("t/c/z")));
    EXPECT_TRUE(Exists(tree.path("t/c/unique")));
    EXPECT_EQ(report.Removed, 2u);
    EXPECT_EQ(report.BytesRemoved, 8u);
    EXPECT_EQ(report.BytesFreed, recycle ? 0u : 8u);  // the trash still holds them
    EXPECT_TRUE(report.NotRemoved.empty());
    EXPECT_TRUE(messages.shown.empty());
  }
}

// The keeper goes (or changes) while its group's copies are being removed:
// the copies not yet removed are all that is left of it, so they stay.
TEST_F(AutomaticTest, KeeperIsCheckedJustBeforeEachRemoval) {
  for (bool recycle : {true, false}) {
    SCOPED_TRACE(recycle);
    options.Recycle = recycle;
    tree.write("t/a/x", "same");
    tree.write("t/b/y", "same");
    tree.write("t/c/z", "same");
    tree.setMtime("t/a/x", 1000000000);
    tree.setMtime("t/b/y", 1200000000);  // the keeper
    tree.setMtime("t/c/z", 1100000000);
    SearchResult r = search();
    ASSERT_EQ(r.Groups.size(), 1u);
    auto dropKeeper = [&](const std::string&) { ::unlink(tree.path("t/b/y").c_str()); };
    trash.afterTrash = dropKeeper;
    files.afterDelete = dropKeeper;
    const DisposalReport report = ProcessDuplicateGroups(r.Groups, options, nullptr, messages, files, trash);
    EXPECT_EQ(report.Removed, 1u);
    ASSERT_EQ(report.KeeperChanged.size(), 1u);
    EXPECT_TRUE(Exists(report.KeeperChanged[0]));
    trash.afterTrash = nullptr;
    files.afterDelete = nullptr;
    std::filesystem::remove_all(tree.path("t"));
  }
}

// Removal for good of a file its owner may not write needs the user's
// word; automatic removal asks nobody, so the file stays. The trash takes
// it, as it can be restored.
TEST_F(AutomaticTest, ReadOnlyFilesStayInRemovalForGood) {
  for (bool recycle : {false, true}) {
    SCOPED_TRACE(recycle);
    options.Recycle = recycle;
    tree.write("t/a/x", "same");
    tree.write("t/b/y", "same");
    tree.setMtime("t/a/x", 1000000000);
    ::chmod(tree.path("t/a/x").c_str(), 0444);
    SearchResult r = search();
    ASSERT_EQ(r.Groups.size(), 1u);
    const DisposalReport report = ProcessDuplicateGroups(r.Groups, options, nullptr, messages, files, trash);
    EXPECT_EQ(Exists(tree.path("t/a/x")), !recycle);
    EXPECT_EQ(report.KeptReadOnly, recycle ? std::vector<std::string>{} : std::vector<std::string>{tree.path("t/a/x")});
    EXPECT_EQ(report.Removed, recycle ? 1u : 0u);
    EXPECT_TRUE(messages.shown.empty());
    std::filesystem::remove_all(tree.path("t"));
  }
}

TEST_F(AutomaticTest, ANameOfAFileWithOtherNamesFreesNothing) {
  options.Recycle = false;
  tree.write("t/a/x", "same");
  tree.write("t/b/y", "same");
  tree.setMtime("t/a/x", 1000000000);
  tree.mkdir("elsewhere");
  tree.hardlink("t/a/x", "elsewhere/x");  // outside the search
  SearchResult r = search();
  ASSERT_EQ(r.Groups.size(), 1u);
  const DisposalReport report = ProcessDuplicateGroups(r.Groups, options, nullptr, messages, files, trash);
  EXPECT_EQ(report.Removed, 1u);
  EXPECT_EQ(report.BytesRemoved, 4u);
  EXPECT_EQ(report.BytesFreed, 0u);
}

TEST_F(AutomaticTest, FailuresAreSilentAndReported) {
  tree.write("t/a/x", "same");
  tree.write("t/b/y", "same");
  tree.write("t/c/z", "same");
  tree.setMtime("t/b/y", 1000000000);
  tree.setMtime("t/c/z", 1000000000);
  SearchResult r = search();
  ASSERT_EQ(r.Groups.size(), 1u);
  // One gone before removal, one that the trash refuses.
  ::unlink(tree.path("t/b/y").c_str());
  trash.refused.insert(tree.path("t/c/z"));
  const DisposalReport report = ProcessDuplicateGroups(r.Groups, options, nullptr, messages, files, trash);
  EXPECT_TRUE(messages.shown.empty());
  EXPECT_EQ(report.Removed, 0u);
  EXPECT_EQ(std::set<std::string>(report.NotRemoved.begin(), report.NotRemoved.end()),
            (std::set<std::string>{tree.path("t/b/y"), tree.path("t/c/z")}));
  EXPECT_TRUE(Exists(tree.path("t/a/x")));
  EXPECT_TRUE(Exists(tree.path("t/c/z")));
}

TEST_F(AutomaticTest, GroupWhoseKeeperChangedSinceTheSearchKeepsEverything) {
  tree.write("t/a/x", "same");
  tree.write("t/b/y", "same");
  tree.setMtime("t/a/x", 1000000000);
  tree.setMtime("t/b/y", 1200000000);
  SearchResult r = search();
  ASSERT_EQ(r.Groups.size(), 1u);
  // The keeper (newest) is rewritten after the search: the other file is now
  // the only copy of what was found alike.
  tree.write("t/b/y", "edited since");
  const DisposalReport report = ProcessDuplicateGroups(r.Groups, options, nullptr, messages, files, trash);
  EXPECT_TRUE(Exists(tree.path("t/a/x")));
  EXPECT_EQ(report.Removed, 0u);
  EXPECT_EQ(report.KeeperChanged, std::vector<std::string>{tree.path("t/a/x")});
  EXPECT_TRUE(messages.shown.empty());
}

TEST_F(AutomaticTest, SingleZeroLengthFileStays) {
  options.ZeroLength = true;
  tree.write("t/empty", "");
  SearchResult r = search();
  ASSERT_EQ(r.Groups.size(), 1u);
  const DisposalReport report = ProcessDuplicateGroups(r.Groups, options, nullptr, messages, files, trash);
  EXPECT_TRUE(Exists(tree.path("t/empty")));
  EXPECT_EQ(report.Removed + report.NotRemoved.size(), 0u);
}

TEST_F(AutomaticTest, NoGroupLosesItsKeeperToAnotherGroup) {
  // a/doc.txt (old) and b/doc.txt (new) have the same name; b/doc.txt and
  // c/copy.txt (newest) the same bytes. The content group keeps c/copy.txt
  // and would remove b/doc.txt, the name group's keeper; the name group
  // then would remove a/doc.txt, and no doc.txt would be left.
  options.IdenticalFilename = true;
  tree.write("t/a/doc.txt", "first draft");
  tree.write("t/b/doc.txt", "final text!");
  tree.write("t/c/copy.txt", "final text!");
  tree.setMtime("t/a/doc.txt", 1000000000);
  tree.setMtime("t/b/doc.txt", 1100000000);
  tree.setMtime("t/c/copy.txt", 1200000000);
  SearchResult r = search();
  ASSERT_EQ(r.Groups.size(), 2u);
  const DisposalReport report = ProcessDuplicateGroups(r.Groups, options, nullptr, messages, files, trash);
  for (const DuplicateGroup& g : r.Groups) EXPECT_TRUE(Exists(g.Members[0].FullName()));
  EXPECT_TRUE(Exists(tree.path("t/b/doc.txt")));
  EXPECT_TRUE(Exists(tree.path("t/c/copy.txt")));
  EXPECT_FALSE(Exists(tree.path("t/a/doc.txt")));
  EXPECT_EQ(report.KeptForOtherGroup, std::vector<std::string>{tree.path("t/b/doc.txt")});
  EXPECT_TRUE(report.NotRemoved.empty());
}

TEST_F(AutomaticTest, AFileInTwoGroupsIsRemovedOnce) {
  options.IdenticalFilename = true;
  tree.write("t/a/same", "bytes");
  tree.write("t/b/same", "bytes");
  tree.setMtime("t/a/same", 1000000000);
  SearchResult r = search();
  ASSERT_EQ(r.Groups.size(), 2u);  // a content group and a name group
  const DisposalReport report = ProcessDuplicateGroups(r.Groups, options, nullptr, messages, files, trash);
  EXPECT_TRUE(Exists(tree.path("t/b/same")));
  EXPECT_FALSE(Exists(tree.path("t/a/same")));
  EXPECT_EQ(report.Removed, 1u);
  EXPECT_TRUE(report.NotRemoved.empty());
}

// Review mode, through a dialog the test answers.
class ReviewTest : public ::testing::Test {
 protected:
  TempTree tree;
  FakeFileOps files;
  FakeMessages messages;
  FolderTrash trash{tree.mkdir(".bin")};
  FakeDialog dialog;
  SearchOptions options;
  SearchResult result;

  // Two groups: content {a/x, b/x} and name x {a/x, b/x} when names are on;
  // keepers b/x (newer).
  void makeTree(bool names, const std::vector<std::string>& readOnly = {}) {
    options.IdenticalFilename = names;
    result = SearchReviewTree(tree, options, messages, readOnly);
  }
  RecordingSummary summary;
  DisposalReport run() {
    return ProcessDuplicateGroups(result.Groups, options, &dialog, messages, files, trash, {}, {}, &summary);
  }
  std::size_t lineOfFile(const std::string& rel, std::size_t from = 0) const {
    // Shown names are shortened; find by position in the full-name order.
    std::vector<std::string> names;
    ReviewLogLines(result.Groups, {}, &names);
    for (std::size_t i = from; i < names.size(); ++i) {
      if (names[i] == tree.path(rel)) return i;
    }
    return names.size();
  }
};

TEST_F(ReviewTest, LogShowsEveryGroupKeeperFirstWithSeparators) {
  makeTree(false);
  run();
  ASSERT_EQ(dialog.lines.size(), 4u);
  EXPECT_EQ(lineOfFile("t/b/x"), 0u);
  EXPECT_EQ(dialog.lines[3], "");
  EXPECT_EQ(dialog.shownCount, 1);
}

TEST_F(ReviewTest, CancelRemovesNothing) {
  makeTree(false);
  dialog.highlight = {0, 1, 2};
  dialog.accept = false;
  const DisposalReport report = run();
  EXPECT_EQ(report.Removed, 0u);
  EXPECT_TRUE(Exists(tree.path("t/a/x")));
  EXPECT_TRUE(Exists(tree.path("t/b/x")));
  EXPECT_TRUE(Exists(tree.path("t/c/y")));
  EXPECT_TRUE(messages.shown.empty());
}

TEST_F(ReviewTest, RemovesExactlyTheHighlightedFilesKeeperIncluded) {
  makeTree(false);
  dialog.highlight = {lineOfFile("t/b/x"), lineOfFile("t/c/y")};
  const DisposalReport report = run();
  EXPECT_FALSE(Exists(tree.path("t/b/x")));
  EXPECT_FALSE(Exists(tree.path("t/c/y")));
  EXPECT_TRUE(Exists(tree.path("t/a/x")));
  EXPECT_EQ(report.Removed, 2u);
  EXPECT_TRUE(messages.shown.empty());
}

TEST_F(ReviewTest, HighlightedSeparatorsDoNothing) {
  makeTree(true);
  for (std::size_t i = 0; i < 20; ++i) {
    std::vector<std::string> names;
    ReviewLogLines(result.Groups, {}, &names);
    if (i < names.size() && names[i].empty()) dialog.highlight.insert(i);
  }
  ASSERT_FALSE(dialog.highlight.empty());
  const DisposalReport report = run();
  EXPECT_EQ(report.Removed, 0u);
  EXPECT_TRUE(messages.shown.empty());
  EXPECT_TRUE(Exists(tree.path("t/a/x")));
}

// A file listed in the content group and the name group goes once and
// counts as gone on both lines: no failure for the second.
TEST_F(ReviewTest, FileListedTwiceIsRemovedOnce) {
  makeTree(true);
  const std::size_t first = lineOfFile("t/a/x");
  const std::size_t second = lineOfFile("t/a/x", first + 1);
  std::vector<std::string> names;
  ReviewLogLines(result.Groups, {}, &names);
  ASSERT_LT(second, names.size());
  dialog.highlight = {first, second};
  const DisposalReport report = run();
  EXPECT_FALSE(Exists(tree.path("t/a/x")));
  EXPECT_EQ(report.Removed, 1u);
  EXPECT_TRUE(report.NotRemoved.empty());
  EXPECT_TRUE(messages.shown.empty());
  EXPECT_TRUE(summary.shown.empty());  // nothing stayed that was meant to go
}

// Name groups: a file whose content has no copy left is removed only after
// one question, No the default; No shows the review again as it was.
TEST_F(ReviewTest, FilesWithoutACopyAreRemovedOnlyAfterOneQuestion) {
  for (const MessageResult answer : {MessageResult::No, MessageResult::Yes}) {
    SCOPED_TRACE(answer == MessageResult::Yes ? "Yes" : "No");
    TempTree t;
    const std::string a = t.write("a/notes.txt", "mine"), b = t.write("b/notes.txt", "yours");
    SearchOptions o;
    o.IdenticalContent = false;
    FakeMessages m;
    SearchResult found = SearchTree(t, o);
    ASSERT_EQ(found.Groups.size(), 1u);
    FakeDialog d;
    d.highlight = {1};
    m.answers = {answer};
    RecordingSummary s;
    const DisposalReport report =
        ProcessDuplicateGroups(found.Groups, o, &d, m, files, trash, {}, {}, &s);
    ASSERT_GE(m.shown.size(), 1u);
    EXPECT_EQ(m.shown[0].text, "1 highlighted file has no other copy of its content. Delete it anyway?");
    EXPECT_EQ(m.shown[0].buttons, MessageButtons::YesNoDefaultNo);
    EXPECT_NE(d.lines[0].find("  same name, contents differ"), std::string::npos) << d.lines[0];
    if (answer == MessageResult::Yes) {
      EXPECT_EQ(d.shownCount, 1);
      EXPECT_EQ(report.Removed, 1u);
    } else {
      // Shown again; the second show ends in Cancel here.
      EXPECT_EQ(d.shownCount, 2);
      EXPECT_EQ(m.shown.size(), 1u);
      EXPECT_EQ(report.Removed, 0u);
      EXPECT_TRUE(Exists(a) && Exists(b));
    }
  }
}

TEST_F(ReviewTest, ReadOnlyQuestionNoLeavesItYesRemovesIt) {
  makeTree(false, {"t/a/x", "t/c/y"});
  dialog.highlight = {lineOfFile("t/a/x"), lineOfFile("t/c/y"), lineOfFile("t/b/x")};
  // Yes to the question about the whole group, then one answer per file.
  messages.answers = {MessageResult::Yes, MessageResult::No, MessageResult::Yes};
  const DisposalReport report = run();
  ASSERT_EQ(messages.shown.size(), 3u);
  // Lines are processed in order: the first read-only file listed first.
  const std::size_t ax = lineOfFile("t/a/x"), cy = lineOfFile("t/c/y");
  const std::string askedFirst = tree.path(ax < cy ? "t/a/x" : "t/c/y");
  const std::string askedSecond = tree.path(ax < cy ? "t/c/y" : "t/a/x");
  EXPECT_EQ(messages.shown[1].text, "The file named " + askedFirst + " is read-only. Delete anyway?");
  EXPECT_EQ(messages.shown[1].title, "Warning");
  EXPECT_EQ(messages.shown[1].buttons, MessageButtons::YesNo);
  EXPECT_TRUE(Exists(askedFirst));
  EXPECT_EQ(ModeOf(askedFirst), 0444u);
  EXPECT_FALSE(Exists(askedSecond));
  EXPECT_EQ(files.modesCleared, std::vector<std::string>{askedSecond});
  EXPECT_FALSE(Exists(tree.path("t/b/x")));  // the rest still processed
  EXPECT_EQ(report.Removed, 2u);
}

TEST_F(ReviewTest, FileChangedWhileTheDialogWasOpenStays) {
  makeTree(false, {"t/a/x"});
  dialog.highlight = {lineOfFile("t/a/x")};
  dialog.onShow = [&] {
    // Replaced by a new file of the same name (say, saved by an editor).
    const std::string fresh = tree.write("t/a/x.new", "new work");
    ::chmod(fresh.c_str(), 0444);
    ::rename(fresh.c_str(), tree.path("t/a/x").c_str());
  };
  options.Recycle = false;
  const DisposalReport report = run();
  EXPECT_TRUE(Exists(tree.path("t/a/x")));
  EXPECT_EQ(ModeOf(tree.path("t/a/x")), 0444u);  // not asked, not touched
  EXPECT_TRUE(messages.shown.empty());
  EXPECT_EQ(report.NotRemoved, std::vector<std::string>{tree.path("t/a/x")});
  ASSERT_EQ(summary.shown.size(), 1u);
  ASSERT_EQ(summary.shown[0].Left.size(), 1u);
  EXPECT_EQ(summary.shown[0].Left[0], "kept (changed since the search): " + tree.path("t/a/x"));
}

// In the review the copy that stays is the first one the user did not
// highlight; it is checked before each removal in its group.
TEST_F(ReviewTest, TheCopyThatStaysIsCheckedJustBeforeEachRemoval) {
  makeTree(false);
  const std::size_t keep = lineOfFile("t/b/x");
  dialog.highlight = {lineOfFile("t/a/x"), lineOfFile("t/c/y")};
  trash.afterTrash = [&](const std::string&) { ::unlink(tree.path("t/b/x").c_str()); };
  const DisposalReport report = run();
  EXPECT_EQ(keep, 0u);
  EXPECT_EQ(report.Removed, 1u);
  ASSERT_EQ(report.KeeperChanged.size(), 1u);
  EXPECT_TRUE(Exists(report.KeeperChanged[0]));
  EXPECT_TRUE(messages.shown.empty());
  ASSERT_EQ(summary.shown.size(), 1u);
  EXPECT_EQ(summary.shown[0].Left, std::vector<std::string>{"kept (the file kept in its group changed since the search): " +
                                                            report.KeeperChanged[0]});
}

// Every copy of a group highlighted: one question (No the default) before
// anything goes; Yes removes them all, No (or a closed box) removes nothing,
// not even the lines of other groups.
class AllCopiesTest : public ReviewTest, public ::testing::WithParamInterface<MessageResult> {};

TEST_P(AllCopiesTest, EveryLineOfAGroupHighlightedAsksOnce) {
  makeTree(true);  // a content group of three and the name group {a/x, b/x}
  const std::size_t second = lineOfFile("t/a/x", lineOfFile("t/a/x") + 1);
  dialog.highlight = {lineOfFile("t/a/x"), lineOfFile("t/b/x"), lineOfFile("t/c/y"), second};
  messages.answers = {GetParam()};
  const DisposalReport report = run();
  ASSERT_GE(messages.shown.size(), 1u);
  EXPECT_EQ(messages.shown[0].text,
            "All copies of 1 groups are highlighted. Every copy of those files will be deleted. "
            "Delete them anyway?");
  EXPECT_EQ(messages.shown[0].title, "Warning");
  EXPECT_EQ(messages.shown[0].buttons, MessageButtons::YesNoDefaultNo);
  if (GetParam() == MessageResult::Yes) {
    EXPECT_EQ(report.Removed, 3u);
    EXPECT_FALSE(Exists(tree.path("t/b/x")));
  } else {
    EXPECT_EQ(messages.shown.size(), 1u);
    EXPECT_EQ(dialog.shownCount, 2);  // back to the review, which ends in Cancel here
    EXPECT_EQ(report.Removed, 0u);
    for (const char* rel : {"t/a/x", "t/b/x", "t/c/y"}) EXPECT_TRUE(Exists(tree.path(rel))) << rel;
  }
}

INSTANTIATE_TEST_SUITE_P(Answers, AllCopiesTest,
                         ::testing::Values(MessageResult::Yes, MessageResult::No, MessageResult::Cancel));

// Files under a protected folder stay in both modes, even when the dialog
// lets every line through highlighted, and their group keeps one of them.
class ProtectedTest : public ReviewTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ProtectedTest, ProtectedFolderFilesStay) {
  makeTree(false);
  options.PromptLog = GetParam();
  for (std::size_t i = 0; i < 4; ++i) dialog.highlight.insert(i);
  ProcessDuplicateGroups(result.Groups, options, &dialog, messages, files, trash, {}, {tree.path("t/a")});
  // a/x, older than b/x, is kept for its folder; the others go.
  EXPECT_TRUE(Exists(tree.path("t/a/x")));
  EXPECT_FALSE(Exists(tree.path("t/b/x")));
  EXPECT_FALSE(Exists(tree.path("t/c/y")));
  EXPECT_EQ(result.Groups[0].Members[0].FullName(), tree.path("t/a/x"));
  EXPECT_TRUE(messages.shown.empty());  // a protected line keeps its group from being wholly highlighted
}

INSTANTIATE_TEST_SUITE_P(Modes, ProtectedTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Review" : "Automatic"; });

TEST_F(ReviewTest, WithoutADialogNothingIsRemoved) {
  makeTree(false);
  const DisposalReport report = ProcessDuplicateGroups(result.Groups, options, nullptr, messages, files, trash);
  EXPECT_EQ(report.Removed, 0u);
  EXPECT_TRUE(Exists(tree.path("t/a/x")));
}

}  // namespace
}  // namespace twinsift::test
