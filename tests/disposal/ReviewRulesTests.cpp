// The review's highlight rules, on a small group list of records made
// without a scan.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "DisposalFakes.h"
#include "DisposalPlan.h"
#include "ReviewRules.h"

namespace twinsift::test {
namespace {

// Lines (member 0 of each group is its kept copy; /p/ is protected):
//  0 /k/a 5     1 /d/b 9     2 /d/sub/c 1   3 blank
//  4 /d/x 3     5 /e/y 3     6 /d/z 7       7 blank
//  8 /d/p 2     9 /d/q 2                   10 blank
// 11 /e/m 1    12 /p/n 9 (protected)       13 blank
struct Fixture {
  RecordStore store;
  GroupList groups;
  ReviewLog log;
  Fixture() {
    // Each tuple is a directory, a name and a date. The equal dates (3 and 3 in the second group,
    // 2 and 2 in the third) are what the newest and oldest cases use to test ties.
    const std::vector<std::vector<std::tuple<const char*, const char*, double>>> spec = {
        {{"/k/", "a", 5}, {"/d/", "b", 9}, {"/d/sub/", "c", 1}},
        {{"/d/", "x", 3}, {"/e/", "y", 3}, {"/d/", "z", 7}},
        {{"/d/", "p", 2}, {"/d/", "q", 2}},
        {{"/e/", "m", 1}, {"/p/", "n", 9}}};
    for (const auto& g : spec) {
      DuplicateGroup group;
      // Every file is 1000 bytes, which is why each highlighted file adds 1,000 to the summary
      // text.
      for (const auto& [dir, name, date] : g) group.Members.push_back(store.makeEntry(dir, name, date, 1000));
      groups.push_back(group);
    }
    log = MakeReviewLog(groups, [](const TFileEntry& e) { return e.Path() == "/p/"; });
  }
};

// Turns a set of line numbers into a highlight vector sized for this fixture. The size is 3+3+2+2
// members plus four blank lines, so 14; every index given must be below 14.
Highlights Of(const std::set<std::size_t>& lines) {
  Highlights h(14, false);
  for (std::size_t i : lines) h[i] = true;
  return h;
}

// The inverse of Of. It lets expectations compare sets of line numbers, and lets a failure print
// the lines that differ.
std::set<std::size_t> Lines(const Highlights& h) {
  std::set<std::size_t> out;
  for (std::size_t i = 0; i < h.size(); ++i) {
    if (h[i]) out.insert(i);
  }
  return out;
}

using Rule = std::function<Highlights(const ReviewLog&, const Highlights&, std::size_t)>;
// These adapters give every rule the same signature: the log, the current highlights and the line
// acted on. One table can then drive all the rules, and a rule that ignores the highlights or the
// line just drops them.
const Rule kAllButKept = [](const ReviewLog& l, const Highlights&, std::size_t) { return HighlightAllButKept(l); };
// With false, only the clicked line's own directory counts. With true, as in the next adapter, its
// subdirectories count too.
const Rule kInFolder = [](const ReviewLog& l, const Highlights& h, std::size_t at) {
  return HighlightCopiesInFolder(l, h, at, false);
};
const Rule kBelowFolder = [](const ReviewLog& l, const Highlights& h, std::size_t at) {
  return HighlightCopiesInFolder(l, h, at, true);
};
const Rule kKeepThis = [](const ReviewLog& l, const Highlights& h, std::size_t at) { return KeepThisCopy(l, h, at); };
const Rule kNewest = [](const ReviewLog& l, const Highlights&, std::size_t) { return KeepNewestInEachGroup(l); };
const Rule kOldest = [](const ReviewLog& l, const Highlights&, std::size_t) { return KeepOldestInEachGroup(l); };
const Rule kClear = [](const ReviewLog& l, const Highlights&, std::size_t) { return ClearHighlights(l); };

// what describes the case and also becomes its test name. before holds the highlights on entry,
// line is where the rule is applied, and after is the exact set expected back.
struct RuleCase {
  const char* what;
  Rule rule;
  std::set<std::size_t> before;
  std::size_t line;
  std::set<std::size_t> after;
};

class RuleTable : public ::testing::TestWithParam<RuleCase> {};

TEST_P(RuleTable, HighlightsExactlyTheseLines) {
  const RuleCase& c = GetParam();
  // A fresh fixture for each case, so no case sees another's highlights.
  Fixture f;
  EXPECT_EQ(Lines(c.rule(f.log, Of(c.before), c.line)), c.after);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, RuleTable,
    ::testing::Values(
        RuleCase{"all but the kept copy, never a protected line", kAllButKept, {3}, 0, {1, 2, 5, 6, 9}},
        RuleCase{"in this folder: the same directory only, the kept copy spared where all would go",
                 kInFolder, {}, 1, {1, 4, 6, 9}},
        RuleCase{"below this folder: subdirectories too", kBelowFolder, {}, 1, {1, 2, 4, 6, 9}},
        RuleCase{"in a subfolder: not its parent", kInFolder, {}, 2, {2}},
        RuleCase{"adds to what is highlighted, never the last unhighlighted line", kInFolder, {4, 5}, 6,
                 {1, 4, 5, 9}},
        RuleCase{"the folder of a kept copy, which is spared", kInFolder, {5}, 4, {1, 5, 6, 9}},
        RuleCase{"a group whose only other line is protected", kInFolder, {4}, 5, {4, 5, 11}},
        RuleCase{"on a blank line nothing changes", kBelowFolder, {1}, 3, {1}},
        RuleCase{"keep this copy: its group only", kKeepThis, {1}, 5, {1, 4, 6}},
        RuleCase{"keep this copy drops protected and blank lines", kKeepThis, {3, 12}, 1, {0, 2}},
        RuleCase{"keep this copy on a blank line", kKeepThis, {1}, 7, {1}},
        RuleCase{"keep a copy beside a protected one", kKeepThis, {}, 11, {}},
        RuleCase{"newest: the earliest of equals", kNewest, {1}, 0, {0, 2, 4, 5, 9, 11}},
        RuleCase{"oldest: the earliest of equals", kOldest, {}, 0, {0, 1, 5, 6, 9}},
        RuleCase{"clear", kClear, {0, 1, 2, 3}, 0, {}}),
    [](const auto& info) {
      // gtest test names may hold only letters, digits and underscores, so every other byte
      // becomes '_'. Two descriptions that differ only in such bytes would collide.
      std::string n = info.param.what;
      for (char& ch : n) {
        // The cast keeps bytes above 127 from reaching isalnum as negative values, which the C
        // library does not accept.
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return n;
    });

TEST(ReviewRules, SummaryCountsRemovableFilesAndBytes) {
  Fixture f;
  struct Case {
    std::set<std::size_t> lines;
    const char* text;
  } cases[] = {{{}, "0 files, 0 bytes highlighted"},
               {{1}, "1 file, 1,000 bytes highlighted"},
               {{1, 2, 3, 12}, "2 files, 2,000 bytes highlighted"},
               {{0, 1, 2, 4, 5, 6, 8, 9, 11}, "9 files, 9,000 bytes highlighted"}};
  for (const Case& c : cases) EXPECT_EQ(HighlightSummary(f.log, Of(c.lines)), c.text);
}

TEST(ReviewRules, GroupsWhollyHighlightedNeverCountsProtectedLines) {
  Fixture f;
  EXPECT_EQ(GroupsWhollyHighlighted(f.log, Of({0, 1})), 0u);
  EXPECT_EQ(GroupsWhollyHighlighted(f.log, Of({8, 9})), 1u);
  EXPECT_EQ(GroupsWhollyHighlighted(f.log, Of({0, 1, 2, 8, 9, 11, 12})), 2u);
  EXPECT_EQ(AllCopiesQuestion(2),
            "All copies of 2 groups are highlighted. Every copy of those files will be deleted. Delete them anyway?");
}

// A content group, name groups (one member with a copy, one with none) and
// a name group of empty files; every group as the search gives them:
//  0 /k/x 3 (content)     1 /d/x 3                 2 blank
//  3 /d/x 3 (name x)      4 /k/x 3   5 /e/x 4      6 blank
//  7 /d/n 5 (name n)      8 /e/n 6                 9 blank
// 10 /z/e 0 (name e)     11 /y/e 0                12 blank
struct NamesFixture {
  RecordStore store;
  GroupList groups;
  ReviewLog log;
  NamesFixture() {
    const std::vector<std::pair<GroupKind, std::vector<std::tuple<const char*, const char*, std::uint64_t>>>> spec = {
        {GroupKind::Content, {{"/k/", "x", 3}, {"/d/", "x", 3}}},
        {GroupKind::Name, {{"/d/", "x", 3}, {"/k/", "x", 3}, {"/e/", "x", 4}}},
        {GroupKind::Name, {{"/d/", "n", 5}, {"/e/", "n", 6}}},
        {GroupKind::Name, {{"/z/", "e", 0}, {"/y/", "e", 0}}}};
    for (const auto& [kind, members] : spec) {
      DuplicateGroup group;
      group.Kind = kind;
      for (const auto& [dir, name, size] : members) group.Members.push_back(store.makeEntry(dir, name, 1, size));
      groups.push_back(group);
    }
    // No protection predicate is passed here.
    log = MakeReviewLog(groups);
  }
};

// No rule highlights a file unless a byte-identical copy of it stays: a
// name group's member only where the content group proves one, and never
// both copies through two groups.
TEST(ReviewRules, RulesTakeNameGroupMembersOnlyWithACopyThatStays) {
  const RuleCase cases[] = {
      {"all but kept: not the copy that the content group keeps, nor unique contents", kAllButKept, {}, 0, {1, 11}},
      {"keep this copy on a unique file: one of the two copies only", kKeepThis, {}, 5, {3}},
      {"in this folder: a file that goes anyway keeps its second line", kInFolder, {}, 1, {1, 3}},
      {"what the user highlighted stays highlighted", kInFolder, {8}, 1, {1, 3, 8}},
      {"newest: the same guard", kNewest, {}, 0, {1, 11}},
  };
  for (const RuleCase& c : cases) {
    NamesFixture f;
    // Sized from the log, since this layout has 13 lines, not 14.
    Highlights before(f.log.Lines.size(), false);
    for (std::size_t i : c.before) before[i] = true;
    EXPECT_EQ(Lines(c.rule(f.log, before, c.line)), c.after) << c.what;
  }
}

TEST(ReviewRules, FilesLeftWithoutCopyCountsEachFileOnce) {
  NamesFixture f;
  struct Case {
    std::set<std::size_t> lines;
    std::size_t without;
  } cases[] = {{{1}, 0},     {{0, 1}, 0} /* the all-copies question asks */,
               {{1, 4}, 2},  {{1, 3}, 0} /* one file on two lines */,
               {{5}, 1},     {{5, 8}, 2},
               {{10, 11}, 2}, {{11}, 0}};
  for (const Case& c : cases) {
    Highlights h(f.log.Lines.size(), false);
    for (std::size_t i : c.lines) h[i] = true;
    EXPECT_EQ(FilesLeftWithoutCopy(f.log, h), c.without) << ::testing::PrintToString(c.lines);
  }
  EXPECT_EQ(NoCopyQuestion(2), "2 highlighted files have no other copy of their content. Delete them anyway?");
  Highlights both(f.log.Lines.size(), false);
  both[1] = both[3] = true;
  EXPECT_EQ(HighlightSummary(f.log, both), "1 file, 3 bytes highlighted");
}

// Why member 0 is kept, as the review tells it.
TEST(ReviewRules, KeeperChoiceSaysWhy) {
  struct Case {
    const char* what;
    std::vector<std::string> dirs;  // dates 1, 2, 3...
    std::string keptDir;
    KeptBecause why;
    const char* text;
  } cases[] = {
      {"system copy", {"/a/", "/usr/b/", "/c/"}, "/usr/b/", KeptBecause::SystemDirectory,
       "kept: in the system directory"},
      {"protected copy, though older", {"/a/", "/p/b/", "/c/"}, "/p/b/", KeptBecause::Protected,
       "kept: in a protected folder"},
      {"newest", {"/a/", "/b/", "/c/"}, "/c/", KeptBecause::Newest, "kept: the newest copy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordStore store;
    DuplicateGroup group;
    // Member i gets date i+1, so the last directory in each case is the newest.
    for (std::size_t i = 0; i < c.dirs.size(); ++i) group.Members.push_back(store.makeEntry(c.dirs[i], "f", i + 1.0, 1));
    // Given "/usr", the "system copy" case expects /usr/b/ to be kept over the newer /c/.
    FakeFileOps files("/usr");
    KeeperRules rules;
    // Protected is given without a trailing slash, and it still covers "/p/b/".
    rules.Protected = {"/p"};
    KeeperChoice choice(files, rules);
    KeptBecause why{};
    // Choose reorders the group so that member 0 is the kept copy, and writes the reason through
    // the pointer.
    choice.Choose(group, &why);
    EXPECT_EQ(group.Members[0].Path(), c.keptDir);
    EXPECT_EQ(why, c.why);
    EXPECT_EQ(KeptText(why), c.text);
  }
}

}  // namespace
}  // namespace twinsift::test
