// Similar pictures: the keeper (pixels, then bytes, then the rule;
// protected first), nothing acted on without the request's word, every act
// checked against the kept picture, no reflink across other bytes, and
// the review's lines, rule and question, on real temporary trees.
#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>

#include "CaseNames.h"
#include "DisposalFakes.h"
#include "DisposalPlan.h"
#include "PictureDisposal.h"
#include "PictureFixture.h"
#include "PictureReview.h"

namespace twinsift::test {
namespace {

// ---- the keeper ----

struct KeeperCase {
  // Describes the case; CaseName turns this text into the test name.
  const char* what;
  std::vector<Picture> pictures;
  KeepRule rule;
  std::vector<std::string> protect;  // directories
  bool withFacts;
  // The directory expected to hold Members[0] once Choose has reordered the group.
  std::string keeper;
};

class PictureKeeperTable : public ::testing::TestWithParam<KeeperCase> {};

// Choose reorders the group in place so that the keeper comes first, as KeptDir shows.
// PlanDisposal then plans that same reordered group.
TEST_P(PictureKeeperTable, KeepsTheLargestPictureProtectedFirst) {
  const KeeperCase& c = GetParam();
  PictureTree tree(c.pictures);
  // Acting on similar pictures with Recycle off, so every member the plan lets go is expected as
  // Fate::Remove, not Trash.
  DisposalRequest request = tree.Request(LinkKind::None, true);
  request.Keep.Rule = c.rule;
  // Without picture facts, pixel counts are unknown and the file size decides first, as the last
  // case shows.
  if (!c.withFacts) request.Keep.Pictures = nullptr;
  for (const std::string& p : c.protect) request.Keep.Protected.push_back(tree.t.path(p));
  FakeFileOps files;
  KeeperChoice choice(files, request.Keep);
  KeptBecause why{};
  choice.Choose(tree.groups[0], &why);
  EXPECT_EQ(tree.KeptDir(), c.keeper);
  EXPECT_EQ(why, c.protect.empty() ? KeptBecause::LargestPicture : KeptBecause::Protected);
  // The plan never lets a protected picture go, whatever the size.
  const DisposalPlan plan = PlanDisposal(tree.groups, request, files);
  for (std::size_t i = 1; i < tree.groups[0].Members.size(); ++i) {
    const bool isProtected = std::any_of(c.protect.begin(), c.protect.end(), [&](const std::string& p) {
      // Matching "dir/" at the start means a protected "small" can't claim a name that merely
      // begins with those letters.
      return tree.groups[0].Members[i].FullName().rfind(tree.t.path(p) + "/", 0) == 0;
    });
    EXPECT_EQ(plan.Groups[0].Members[i].What, isProtected ? Fate::KeepProtected : Fate::Remove) << i;
  }
}

// small: 800x600 of 9000 bytes (newest); wide and tall: 2000x1500 of 3000
// and 4000 bytes; twin: 2000x1500 of 4000 bytes (oldest).
const Picture kSmall{"small", std::string(9000, 's'), 800, 600, 0, 40};
// 2000x1500 is 3,000,000 pixels against small's 480,000. wide, tall and twin tie on pixels; tall
// and twin also tie on bytes (4000), and the mtime then separates them (20 against 10).
const Picture kWide{"wide", std::string(3000, 'w'), 2000, 1500, 0, 30};
const Picture kTall{"tall", std::string(4000, 't'), 2000, 1500, 0, 20};
const Picture kTwin{"twin", std::string(4000, 'u'), 2000, 1500, 0, 10};

// Case traces: {small, wide} gives wide, because pixels beat small's newer date and 9000 bytes.
// {small, wide, tall} gives tall (4000 bytes beat 3000). {twin, wide, tall} gives tall under
// Newest and twin under Oldest. Protected small is kept though smallest; of protected small and
// wide, wide has more pixels. Without facts, small's 9000 bytes win even under Oldest.
INSTANTIATE_TEST_SUITE_P(
    Pictures, PictureKeeperTable,
    ::testing::Values(
        KeeperCase{"most pixels before the newest and the largest file", {kSmall, kWide}, KeepRule::Newest, {}, true,
                   "wide"},
        KeeperCase{"of equal pixels the largest file", {kSmall, kWide, kTall}, KeepRule::Newest, {}, true, "tall"},
        KeeperCase{"of equal pixels and bytes the newest", {kTwin, kWide, kTall}, KeepRule::Newest, {}, true, "tall"},
        KeeperCase{"of equal pixels and bytes the oldest", {kTall, kWide, kTwin}, KeepRule::Oldest, {}, true, "twin"},
        KeeperCase{"a protected picture though smallest", {kWide, kSmall, kTall}, KeepRule::Newest, {"small"}, true,
                   "small"},
        KeeperCase{"of protected pictures the most pixels", {kSmall, kWide, kTall}, KeepRule::Newest,
                   {"small", "wide"}, true, "wide"},
        KeeperCase{"without facts the largest file", {kWide, kSmall, kTall}, KeepRule::Oldest, {}, false, "small"}),
    [](const auto& info) { return twinsift::test::CaseName(info.param.what); });

// ---- acting on a group ----

TEST(PictureDisposal, NothingIsRemovedOrLinkedWithoutTheOption) {
  // Whatever the link kind, a request that does not act on similar pictures must leave the picture
  // group alone.
  for (const LinkKind link : {LinkKind::None, LinkKind::Hard, LinkKind::Reflink}) {
    // The byte-identical copy of the small picture stays an ordinary
    // duplicate in its content group.
    PictureTree tree({kSmall, kWide, {"copy", kSmall.bytes, 800, 600, 0, 5}});
    tree.groups.push_back({GroupKind::Content, {tree.Record("small"), tree.Record("copy")}});
    FakeFileOps files;
    FolderTrash trash(tree.t.mkdir("trash"));
    const std::set<std::string> before = ContentsBelow(tree.t.root());
    const DisposalPlan plan = PlanDisposal(tree.groups, tree.Request(link, false), files, &trash);
    // Members 1 and 2 of the picture group, wide and one of the others, stay as KeepSimilarPicture
    // because the request's act flag is false.
    for (std::size_t i = 1; i < 3; ++i) EXPECT_EQ(plan.Groups[0].Members[i].What, Fate::KeepSimilarPicture);
    EXPECT_EQ(PictureGroupsLeft(plan), 1u);
    const DisposalReport report = CarryOutPlan(plan, files, trash);
    EXPECT_TRUE(Exists(tree.Path("wide")));
    EXPECT_TRUE(Exists(tree.Path("small")));
    EXPECT_EQ(ContentsBelow(tree.t.root()), before);
    if (link == LinkKind::None) {
      // Only the removal case is counted here; the link kinds are checked just for leaving the
      // similar pictures in place.
      EXPECT_EQ(report.Removed, 1u);  // the content group's copy
      EXPECT_FALSE(Exists(tree.Path("copy")));
    }
    EXPECT_TRUE(report.KeptForOtherGroup.empty());
  }
  // The count in the message comes from the argument, here 2.
  EXPECT_EQ(PictureGroupsLeftText(2),
            "left 2 groups of similar pictures as they were: their files differ, and they change only with "
            "--act-on-similar-pictures");
}

TEST(PictureDisposal, WithTheOptionEveryRemovalIsCheckedAgainstTheKeptPicture) {
  PictureTree tree({kSmall, kWide, kTall});
  FakeFileOps files;
  FolderTrash trash(tree.t.mkdir("trash"));
  DisposalRequest request = tree.Request(LinkKind::None, true);
  const DisposalPlan plan = PlanDisposal(tree.groups, request, files, &trash);
  // tall and wide tie on pixels, and tall's 4000 bytes beat wide's 3000.
  ASSERT_EQ(tree.KeptDir(), "tall");
  EXPECT_EQ(plan.Groups[0].Members[1].What, Fate::Remove);
  EXPECT_EQ(PictureGroupsLeft(plan), 0u);
  // The kept picture is edited after the plan: nothing of its group goes.
  tree.t.write("tall/photo.jpg", "edited since the search");
  DisposalReport report = CarryOutPlan(plan, files, trash);
  EXPECT_EQ(report.Removed, 0u);
  EXPECT_EQ(report.KeeperChanged.size(), 2u);
  EXPECT_TRUE(Exists(tree.Path("small")) && Exists(tree.Path("wide")));
}

TEST(PictureDisposal, WithTheOptionTheOtherPicturesGo) {
  PictureTree tree({kSmall, kWide, kTall});
  FakeFileOps files;
  FolderTrash trash(tree.t.mkdir("trash"));
  DisposalRequest request = tree.Request(LinkKind::None, true);
  // With Recycle on, the removed pictures go to the FolderTrash, and both appear in trash.trashed.
  request.Recycle = true;
  const DisposalReport report = CarryOutPlan(PlanDisposal(tree.groups, request, files, &trash), files, trash);
  EXPECT_EQ(report.Removed, 2u);
  EXPECT_TRUE(Exists(tree.Path("tall")));
  EXPECT_FALSE(Exists(tree.Path("small")));
  EXPECT_FALSE(Exists(tree.Path("wide")));
  EXPECT_EQ(trash.trashed.size(), 2u);
}

TEST(PictureDisposal, HardLinksReplaceOtherBytesReflinksRefuseThem) {
  // identical: the same bytes as tall, as the search found (one class).
  const Picture tall{"tall", std::string(4000, 't'), 2000, 1500, 7, 20};
  // Content class 7 on both marks tall and identical as holding the same bytes; class 0 would mean
  // bytes of their own.
  const Picture identical{"identical", std::string(4000, 't'), 2000, 1500, 7, 5};
  {
    PictureTree tree({kWide, tall, identical});
    FakeFileOps files;
    FolderTrash trash(tree.t.mkdir("trash"));
    const DisposalPlan plan = PlanDisposal(tree.groups, tree.Request(LinkKind::Reflink, true), files, &trash);
    ASSERT_EQ(tree.KeptDir(), "tall");
    // Choose has reordered the members, so each fate is looked up by full name. Fate::Keep comes
    // back if the name is absent.
    const auto fateOf = [&](const std::string& dir) {
      for (std::size_t i = 0; i < tree.groups[0].Members.size(); ++i) {
        if (tree.groups[0].Members[i].FullName() == tree.Path(dir)) return plan.Groups[0].Members[i].What;
      }
      return Fate::Keep;
    };
    EXPECT_EQ(fateOf("wide"), Fate::KeepPictureDiffers);
    EXPECT_NE(fateOf("identical"), Fate::KeepPictureDiffers);  // a reflink where the file system shares
    const DisposalReport report = CarryOutPlan(plan, files, trash);
    bool refused = false;
    // The refusal for wide must be reported with kReasonPictureDiffers, and wide's bytes must stay
    // untouched.
    for (const auto& n : report.NotReplaced) refused = refused || (n.FullName == tree.Path("wide") && n.Reason == kReasonPictureDiffers);
    EXPECT_TRUE(refused);
    EXPECT_EQ(ReadFile(tree.Path("wide")), kWide.bytes);
  }
  {
    // With hard links and the act flag, wide is replaced by a link to tall although their bytes
    // differ: both names end up on one inode.
    PictureTree tree({kWide, tall});
    FakeFileOps files;
    FolderTrash trash(tree.t.mkdir("trash"));
    const DisposalReport report =
        CarryOutPlan(PlanDisposal(tree.groups, tree.Request(LinkKind::Hard, true), files, &trash), files, trash);
    EXPECT_EQ(report.Replaced, 1u);
    EXPECT_EQ(StatOf(tree.Path("wide")).st_ino, StatOf(tree.Path("tall")).st_ino);
  }
}

// ---- the review ----

// The review of one similar-pictures group: small, wide, tall (the keeper)
// and copy, whose bytes are small's (the search found them alike).
class PictureReview : public ::testing::Test {
 protected:
  PictureReview()
      : tree({kSmall, kWide, kTall, {"copy", kSmall.bytes, 800, 600, 0, 5}}) {
    // Giving small and copy the same non-zero class 3 marks them as byte-identical, which the
    // heading and the no-question test rely on.
    tree.facts.add(tree.Record("small"), PictureFacts{800, 600, {}, 3});
    tree.facts.add(tree.Record("copy"), PictureFacts{800, 600, {}, 3});
  }
  DisposalReport Review(FakeDialog& dialog, FakeMessages& messages, FolderTrash& trash) {
    SearchOptions options;
    options.PromptLog = true;
    options.Recycle = true;
    // PromptLog shows the dialog, and Recycle sends removals to the trash. The picture facts come
    // last, so the lines can show dimensions.
    return ProcessDuplicateGroups(tree.groups, options, &dialog, messages, files, trash, DateTimeSeparators{}, {},
                                  nullptr, nullptr, &tree.facts);
  }
  PictureTree tree;
  FakeFileOps files;
};

TEST_F(PictureReview, LinesShowPixelsAndTheHeadingWhichBytesAreShared) {
  FakeDialog dialog;
  dialog.accept = false;
  FakeMessages messages;
  FolderTrash trash(tree.t.mkdir("trash"));
  Review(dialog, messages, trash);
  // Four pictures plus the empty line that closes the group.
  ASSERT_EQ(dialog.lines.size(), 5u);
  // Kept first: tall, then wide, small and copy.
  EXPECT_TRUE(dialog.lines[0].ends_with("  2000 x 1500  similar pictures (same bytes: 3 = 4)")) << dialog.lines[0];
  EXPECT_NE(dialog.lines[1].find("  2000 x 1500"), std::string::npos);
  EXPECT_EQ(dialog.lines[1].find("similar"), std::string::npos);
  std::size_t small = 0;
  // small and copy are the two 800x600 pictures.
  for (const std::string& line : dialog.lines) small += line.find("  800 x 600") != std::string::npos;
  EXPECT_EQ(small, 2u);
}

TEST_F(PictureReview, AnswerNoRemovesNothingYesRemovesThePicture) {
  // Both answers run on the same fixture tree; No leaves wide in place, so Yes can still remove
  // it. Each pass gets its own trash directory.
  for (const MessageResult answer : {MessageResult::No, MessageResult::Yes}) {
    FakeDialog dialog;
    FakeMessages messages;
    messages.answers = {answer};
    FolderTrash trash(tree.t.mkdir(answer == MessageResult::No ? "trash-no" : "trash-yes"));
    // Runs on every showing, highlighting only wide's line, so after No the dialog comes back with
    // the same selection.
    dialog.onShow = [&] {
      dialog.highlight.clear();
      dialog.highlight.insert(dialog.lineOf(ShownName(tree.Path("wide"))));
    };
    const DisposalReport report = Review(dialog, messages, trash);
    ASSERT_EQ(messages.shown.size(), 1u);
    // The question counts one similar picture, and its default button is No.
    EXPECT_EQ(messages.shown[0].text, PicturesQuestion(1));
    EXPECT_EQ(messages.shown[0].buttons, MessageButtons::YesNoDefaultNo);
    EXPECT_EQ(Exists(tree.Path("wide")), answer == MessageResult::No);
    EXPECT_EQ(report.Removed, answer == MessageResult::Yes ? 1u : 0u);
    // After No, the dialog is shown a second time; after Yes, only once.
    EXPECT_EQ(dialog.shownCount, answer == MessageResult::No ? 2 : 1);
  }
}

TEST_F(PictureReview, AByteIdenticalPictureGoesWithoutTheQuestion) {
  FakeDialog dialog;
  FakeMessages messages;
  FolderTrash trash(tree.t.mkdir("trash"));
  dialog.highlight.insert(3);  // copy, whose twin small stays
  const DisposalReport report = Review(dialog, messages, trash);
  EXPECT_TRUE(messages.shown.empty());
  EXPECT_EQ(report.Removed, 1u);
  // Exactly one of the two byte-identical files must be left.
  EXPECT_EQ(Exists(tree.Path("small")) + Exists(tree.Path("copy")), 1);
}

TEST_F(PictureReview, AutomaticRemovalLeavesTheGroupWhole) {
  SearchOptions options;
  options.PromptLog = false;
  FakeMessages messages;
  FolderTrash trash(tree.t.mkdir("trash"));
  // With no dialog and PromptLog off, nothing is done to a similar-pictures group: no removal and
  // nothing trashed.
  const DisposalReport report =
      ProcessDuplicateGroups(tree.groups, options, nullptr, messages, files, trash, DateTimeSeparators{}, {}, nullptr,
                             nullptr, &tree.facts);
  EXPECT_EQ(report.Removed, 0u);
  EXPECT_TRUE(trash.trashed.empty());
}

TEST_F(PictureReview, TheRuleKeepsTheLargestPicture) {
  FakeFileOps fileOps;
  KeeperRules rules;
  rules.Pictures = &tree.facts;
  KeeperChoice choice(fileOps, rules);
  std::vector<KeptBecause> kept(1);
  // Choose puts tall first and records why it was kept, in kept[0].
  choice.Choose(tree.groups[0], &kept[0]);
  // Member 0 put back last, so the rule, not the keeper choice, finds it.
  std::rotate(tree.groups[0].Members.begin(), tree.groups[0].Members.begin() + 1, tree.groups[0].Members.end());
  const ReviewLog log = MakeReviewLog(tree.groups, {}, kept, &tree.facts);
  const Highlights h = KeepLargestPictureInEachGroup(log, Highlights(log.Lines.size(), false));
  // After the rotation the lines are wide, small, copy, tall and the empty line. Only tall, the
  // largest picture, is left unhighlighted, so no group is wholly highlighted and no file loses
  // its last copy.
  EXPECT_EQ(h, (Highlights{true, true, true, false, false}));
  EXPECT_EQ(PicturesOnlySimilar(log, h), 3u);
  EXPECT_EQ(FilesLeftWithoutCopy(log, h), 0u);
  EXPECT_EQ(GroupsWhollyHighlighted(log, h), 0u);
  // Highlight All But The Kept Copy takes the similar pictures too.
  EXPECT_EQ(HighlightAllButKept(log), (Highlights{false, true, true, true, false}));
}

}  // namespace
}  // namespace twinsift::test
