// The progress line of twinsift-cli: its wording, how often it is drawn,
// that it is cleared, and that it is drawn only on a terminal.
#include <gtest/gtest.h>

#include <sstream>

#include "CliApp.h"
#include "ProgressLine.h"
#include "TempTree.h"

namespace twinsift {
namespace {

using std::chrono::milliseconds;
using test::TempTree;

TEST(ProgressLine, Wording) {
  struct Case {
    std::string line, expected;
  } cases[] = {
      {ListingLine("Building Files List", 1, 1, 79), "Building Files List: 1 folder, 1 file"},
      {ListingLine("Building Files List", 11581, 1234567, 79), "Building Files List: 11,581 folders, 1,234,567 files"},
      // Rate and time left unknown yet: left out.
      {ComparingLine("Comparing Files", 0, 2'900'000'000, -1, -1, 79),
       "Comparing Files [..........]   0%  0 B of 2.9 GB"},
      {ComparingLine("Comparing Files", 1'200'000'000, 2'900'000'000, 310'500'000, 5.6, 79),
       "Comparing Files [####......]  41%  1.2 GB of 2.9 GB, 310.5 MB/s, 0:06 left"},
      {ComparingLine("Comparing Files", 999'999, 999'999, 1e6, 3725, 79),
       "Comparing Files [##########] 100%  1.0 MB of 1.0 MB, 1.0 MB/s, 1:02:05 left"},
      // A rate, but no time left the search trusts yet.
      {ComparingLine("Comparing Files", 1'200'000'000, 2'900'000'000, 310'500'000, -1, 79),
       "Comparing Files [####......]  41%  1.2 GB of 2.9 GB, 310.5 MB/s, \u2013 left"},
      // Nothing in question: done.
      {ComparingLine("Comparing Files", 0, 0, -1, -1, 79), "Comparing Files [##########] 100%  0 B of 0 B"},
      // A narrow terminal loses the bar first, then the line's end.
      {ComparingLine("Comparing Files", 512, 1024, 2048, 0.25, 60),
       "Comparing Files  50%  512 B of 1.0 kB, 2.0 kB/s, 0:01 left"},
      // The time left is rounded up: a quarter second left is not 0:00.
      {ComparingLine("Comparing Files", 1024, 1024, 2048, 0, 79),
       "Comparing Files [##########] 100%  1.0 kB of 1.0 kB, 2.0 kB/s, 0:00 left"},
      {ComparingLine("Comparing Files", 512, 1024, 2048, 0.25, 30), "Comparing Files  50%  512 B of"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.line, c.expected);
}

// A clock the test moves by hand.
struct ManualClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  TerminalProgress::Clock clock() {
    return [this] { return now; };
  }
};

TEST(ProgressLine, AtMostTenLinesASecondEachStageShownAtOnceAndClearedAtTheEnd) {
  std::ostringstream err;
  ManualClock time;
  TerminalProgress p(err, time.clock(), 79);
  p.open();
  p.setStage("Building Files List");
  p.refresh();
  EXPECT_EQ(p.linesDrawn(), 1u);
  // Two seconds of counts every millisecond: twenty lines more.
  for (int ms = 1; ms <= 2000; ++ms) {
    time.now += milliseconds(1);
    if (p.wantsCounts()) {
      p.setListed(static_cast<std::uint64_t>(ms), static_cast<std::uint64_t>(ms) * 10);
      p.refresh();
    }
  }
  EXPECT_EQ(p.linesDrawn(), 21u);
  EXPECT_NE(err.str().find("\rBuilding Files List: 2,000 folders, 20,000 files\x1b[K"), std::string::npos);
  // A new stage is drawn at once, however soon.
  p.setStage("Comparing Files");
  EXPECT_TRUE(p.wantsCounts());
  p.setCompared(0, 1000);
  p.refresh();
  EXPECT_EQ(p.linesDrawn(), 22u);
  // One second on, 500 of 1,000 bytes read: 500 B/s, and the time left
  // the search tells ("–" until it tells one).
  time.now += milliseconds(1000);
  ASSERT_TRUE(p.wantsCounts());
  p.setCompared(500, 1000);
  p.refresh();
  EXPECT_EQ(err.str().substr(err.str().rfind('\r')),
            "\rComparing Files [#####.....]  50%  500 B of 1.0 kB, 500 B/s, \u2013 left\x1b[K");
  time.now += milliseconds(100);
  ASSERT_TRUE(p.wantsCounts());
  p.setCompared(550, 1000);
  p.setTimeLeft(61);
  p.refresh();
  const std::string text = err.str();
  EXPECT_EQ(text.substr(text.rfind('\r')), "\rComparing Files [#####.....]  55%  550 B of 1.0 kB, 500 B/s, 1:01 left\x1b[K");
  p.close();
  EXPECT_EQ(err.str().substr(text.size()), "\r\x1b[K");
}

TEST(ProgressLine, DrawnOnlyOnATerminalAndNotWithQuiet) {
  TempTree t;
  t.write("a/one", "same bytes");
  t.write("b/one", "same bytes");
  struct Case {
    bool terminal;
    std::vector<std::string> extra;
    bool drawn;
  } cases[] = {{true, {}, true}, {true, {"--quiet"}, false}, {false, {}, false}};
  for (const Case& c : cases) {
    std::vector<std::string> args = {"twinsift-cli"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.push_back(t.root());
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    std::ostringstream out, err;
    EXPECT_EQ(RunCli(static_cast<int>(argv.size()), argv.data(), out, err, c.terminal), 0);
    // The listing itself is the same whatever standard error is.
    EXPECT_NE(out.str().find(t.path("a/one") + "\n"), std::string::npos);
    EXPECT_NE(out.str().find(t.path("b/one") + "\n"), std::string::npos);
    if (c.drawn) {
      // Each stage's line, and the line cleared before the listing.
      EXPECT_NE(err.str().find("\rBuilding Files List"), std::string::npos) << err.str();
      EXPECT_NE(err.str().find("\rComparing Files"), std::string::npos) << err.str();
      EXPECT_EQ(err.str().substr(err.str().size() - 4), "\r\x1b[K");
    } else {
      EXPECT_EQ(err.str(), "") << c.terminal;
    }
  }
}

}  // namespace
}  // namespace twinsift
