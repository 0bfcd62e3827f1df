/*
 * Tests the review log's text. ShownName must cut names longer than 30 characters, counting UTF-8
 * characters rather than bytes. ReviewLogLine must lay out name, size and a 12-hour date in fixed
 * columns, and ReviewLogLines must end each group with an empty line, with the names vector kept
 * parallel to the lines. SeparatorInPattern must find the date or time separator in a
 * strftime-style pattern, and UserDateTimeSeparators must give '/' and ':' under the C locale.
 * Each entry is built through RecordStore::makeEntry from a directory (with its trailing slash), a
 * name, a Date value and a size.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "CaseNames.h"
#include "DisposalFakes.h"

namespace twinsift::test {
namespace {

// A Date value (days since 30 December 1899, time of day as the fraction).
double DateOf(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
  using namespace std::chrono;
  // sys_days counts days from 1970-01-01, which is 25569 days after 30 December 1899, so adding
  // 25569 moves the count to the Date origin.
  const auto days = sys_days{year{y} / month{m} / day{d}}.time_since_epoch().count() + 25569;
  // The time of day becomes a fraction of 86400 seconds; for example, 22:22:16 is 80536 s, or
  // about 0.9321 of a day.
  return static_cast<double>(days) + (hh * 3600 + mm * 60 + ss) / 86400.0;
}

// The limit is 30 characters. A 31-character name keeps its first 15 and last 12 characters around
// "...", which makes 30 again.
TEST(ShownName, ThirtyCharactersWholeLongerShortened) {
  const std::string thirty = "/abcdefghijklmnopqrstuvwxyz/12";
  ASSERT_EQ(thirty.size(), 30u);
  EXPECT_EQ(ShownName(thirty), thirty);
  const std::string thirtyOne = thirty + "3";
  EXPECT_EQ(ShownName(thirtyOne), "/abcdefghijklmn...stuvwxyz/123");
}

TEST(ShownName, CountsCharactersNotBytes) {
  // 30 characters, "é" being two bytes: shown whole.
  std::string name = "/home/";
  while (name.size() < 28) name += 'a';
  name += "\xC3\xA9\xC3\xA9";  // 28 + 2 characters
  EXPECT_EQ(ShownName(name), name);
  // One more: the tail keeps whole characters.
  const std::string longer = name + "\xC3\xA9";
  // The longer name has 31 characters (28 ASCII and 3 two-byte). The head is 15 ASCII bytes, and
  // the tail is the last 12 characters, which take 15 bytes.
  const std::string shown = ShownName(longer);
  EXPECT_EQ(shown.substr(0, 15), longer.substr(0, 15));
  EXPECT_EQ(shown.substr(15, 3), "...");
  EXPECT_EQ(shown.substr(18), longer.substr(longer.size() - 15));  // 9 ASCII + 3 two-byte characters
  // A byte that is not valid UTF-8 is one character of its own.
  const std::string odd = std::string(29, 'x') + "\xFF";
  // 29 'x' plus one lone 0xFF byte make 30 characters, so the name stays whole.
  EXPECT_EQ(ShownName(odd), odd);
  // With a second 0xFF byte there are 31 characters. The head is 15 'x', and the 12-character tail
  // is 10 'x' plus both 0xFF bytes.
  EXPECT_EQ(ShownName(odd + "\xFF"), std::string(15, 'x') + "..." + std::string(10, 'x') + "\xFF\xFF");
}

// The time fields are on a 24-hour clock; the date is always 19 June 1998.
struct LineCase {
  const char* name;
  std::uint64_t size;
  int hour, minute, second;
  const char* expected;
};

class LogLineTable : public ::testing::TestWithParam<LineCase> {};

TEST_P(LogLineTable, FixedColumns) {
  const LineCase& c = GetParam();
  RecordStore store;
  const std::string full = c.name;
  // Splitting after the last '/' keeps the slash with the directory, as makeEntry expects ("/a/"
  // and "b").
  const auto slash = full.rfind('/');
  const TFileEntry e = store.makeEntry(full.substr(0, slash + 1), full.substr(slash + 1),
                                       DateOf(1998, 6, 19, c.hour, c.minute, c.second), c.size);
  EXPECT_EQ(ReviewLogLine(e, DateTimeSeparators{}), c.expected);
}

// Hours 22, 0 and 12 show as 10 pm, 12 am and 12 pm. A 13-digit size is wider than the 12-column
// field and pushes the date one column to the right, while 10 digits still fit right-aligned.
INSTANTIATE_TEST_SUITE_P(
    Lines, LogLineTable,
    ::testing::Values(
        // Name in columns 1-30, size right-aligned in 32-43, date from 45.
        LineCase{"/abcdefghijklmnopqrstuvwxyz/12", 1234, 22, 22, 16,
                 "/abcdefghijklmnopqrstuvwxyz/12         1234 06/19/98 10:22:16 pm"},
        LineCase{"/abcdefghijklmnopqrstuvwxyz/123", 0, 0, 7, 4,
                 "/abcdefghijklmn...stuvwxyz/123            0 06/19/98 12:07:04 am"},
        LineCase{"/a/b", 5000000000ull, 12, 0, 0,
                 "/a/b                             5000000000 06/19/98 12:00:00 pm"},
        LineCase{"/a/b", 1234567890123ull, 11, 59, 58,
                 "/a/b                           1234567890123 06/19/98 11:59:58 am"}),
    [](const auto& info) {
      // The two "/a/b" cases differ only in size, so the size makes their test names unique.
      return twinsift::test::CaseName(info.param.name) + "_" + std::to_string(info.param.size);
    });

TEST(LogLine, UsesTheGivenSeparators) {
  RecordStore store;
  const TFileEntry e = store.makeEntry("/a/", "b", DateOf(2007, 1, 2, 13, 4, 6), 1);
  // Index 44 is column 45, where the date begins. 13:04:06 becomes "01-04-06 pm", and the given
  // characters replace both '/' and ':'.
  EXPECT_EQ(ReviewLogLine(e, DateTimeSeparators{'.', '-'}).substr(44), "01.02.07 01-04-06 pm");
}

TEST(LogLine, GroupsEndWithAnEmptyLineAndFullNamesRunParallel) {
  RecordStore store;
  GroupList groups(2);
  groups[0].Members = {store.makeEntry("/a/", "x", 1, 1), store.makeEntry("/b/", "x", 1, 1)};
  groups[1].Members = {store.makeEntry("/c/", "y", 1, 2)};
  std::vector<std::string> names;
  // Three members plus one empty line after each of the two groups make 5 lines; names holds ""
  // wherever a line is empty.
  const auto lines = ReviewLogLines(groups, {}, &names);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(names, (std::vector<std::string>{"/a/x", "/b/x", "", "/c/y", ""}));
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[4], "");
  EXPECT_EQ(lines[3].substr(0, 4), "/c/y");
}

struct PatternCase {
  const char* pattern;
  char expected;
};

class SeparatorTable : public ::testing::TestWithParam<PatternCase> {};

TEST_P(SeparatorTable, FirstLiteralBetweenFields) {
  // '?' is the fallback returned when no single separator is found. A space between fields, %r, a
  // pattern with non-ASCII literals, and the empty pattern all fall back, while %T and %D count as
  // ':' and '/'.
  EXPECT_EQ(SeparatorInPattern(GetParam().pattern, '?'), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Patterns, SeparatorTable,
                         ::testing::Values(PatternCase{"%m/%d/%y", '/'}, PatternCase{"%d.%m.%Y", '.'},
                                           PatternCase{"%Y-%m-%d", '-'}, PatternCase{"%H:%M:%S", ':'},
                                           PatternCase{"%T", ':'}, PatternCase{"%D", '/'},
                                           PatternCase{"%H.%M.%S", '.'}, PatternCase{"%Ey/%m/%d", '/'},
                                           PatternCase{"%e %B %Y", '?'}, PatternCase{"%r", '?'},
                                           PatternCase{"%Y\xE5\xB9\xB4%m\xE6\x9C\x88%d", '?'},
                                           PatternCase{"", '?'}),
                         // Patterns may differ in their punctuation alone; the
                         // separator expected tells them apart.
                         [](const auto& info) {
                           const char sep = info.param.expected;
                           const char* said = sep == '/' ? "slash" : sep == '.' ? "dot" : sep == '-' ? "dash"
                                              : sep == ':' ? "colon" : "none";
                           return twinsift::test::CaseName(info.param.pattern) + "_" + said;
                         });

TEST(Separators, CLocaleGivesSlashAndColon) {
  // The value is copied into a string because a later setenv may overwrite the storage that getenv
  // returned.
  const char* saved = getenv("LC_ALL");
  const std::string keep = saved ? saved : "";
  setenv("LC_ALL", "C", 1);
  // The separators are read while LC_ALL is "C". LC_ALL is then restored, or unset if it was
  // unset, before any expectation, so other tests see the environment unchanged.
  const DateTimeSeparators s = UserDateTimeSeparators();
  if (saved) {
    setenv("LC_ALL", keep.c_str(), 1);
  } else {
    unsetenv("LC_ALL");
  }
  EXPECT_EQ(s.date, '/');
  EXPECT_EQ(s.time, ':');
}

}  // namespace
}  // namespace twinsift::test
