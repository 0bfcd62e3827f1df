// twinsift-cli: arguments, exit status, and the paths and json formats.
#include <gtest/gtest.h>

#include <sstream>

#include "CliApp.h"
#include "Listings.h"
#include "CliHarness.h"
#include "TempTree.h"

namespace twinsift {
namespace {

using test::CliRun;
using test::RunTool;
using test::TempTree;

TEST(CliJson, StringEscapesKeepEveryByte) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain name.txt", "plain name.txt"},
      {"quote\" back\\ nl\n tab\t", "quote\\\" back\\\\ nl\\n tab\\t"},
      {std::string("ctl\x01\x7f"), "ctl\\u0001\\u007f"},
      {"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},  // valid UTF-8 kept
      {"latin\xE9", "latin\\udce9"},                                             // Latin-1 byte
      {"\xFF\xFE", "\\udcff\\udcfe"},
      {"\xE2\x82", "\\udce2\\udc82"},              // cut-off sequence
      {"\xC0\x80", "\\udcc0\\udc80"},              // overlong
      {"\xED\xA0\x80", "\\udced\\udca0\\udc80"},  // encoded surrogate
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    WriteJsonString(out, c.in);
    // Printing the input on failure shows which case broke.
    EXPECT_EQ(out.str(), c.out) << c.in;
  }
}

// Two files with the same bytes and mtime whose names hold a byte that is not UTF-8, so the json
// name field must carry that byte as an escape.
TEST(CliOutput, JsonGroupsWithRecordFields) {
  TempTree t;
  t.write("a/dup\xE9", "same");
  t.write("b/dup\xE9", "same");
  t.setMtime("a/dup\xE9", 898294937);
  t.setMtime("b/dup\xE9", 898294937);
  // Fixing TZ to UTC makes the date field the same string on every machine; TZ is unset again at
  // the end of the test.
  setenv("TZ", "UTC", 1);
  tzset();
  const CliRun r = RunTool({"--format", "json", "--no-names", t.path("a"), t.path("b")});
  EXPECT_EQ(r.status, 0) << r.err;
  // The first file's expected record: the folder path with a trailing slash, the name with its
  // escaped byte, a size of 4, a checksum equal to the sum of the byte values of "same", and the
  // keep flag.
  const std::string file = "{\"path\": \"" + t.path("a") + "/\", \"name\": \"dup\\udce9\", \"size\": 4, " +
                           "\"date\": \"1998-06-19T22:22:16\", \"checksum\": " + std::to_string('s' + 'a' + 'm' + 'e') +
                           ", \"keep\": true}";
  // The whole opening of the output is matched, so the top-level object, the group's kind and the
  // indentation are all fixed, with a's record first; b's record appears with keep false.
  EXPECT_NE(r.out.find("{\"groups\": [\n  {\"kind\": \"content\", \"files\": [\n    " + file), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(t.path("b") + "/\", \"name\""), std::string::npos);
  EXPECT_NE(r.out.find("\"keep\": false}"), std::string::npos) << r.out;
  unsetenv("TZ");
  tzset();
}

TEST(CliOutput, PathsFormatSeparatesGroupsWithAnEmptyLine) {
  TempTree t;
  t.write("x/one", "1111");
  t.write("y/one", "2222");
  const CliRun r = RunTool({"--names", t.root()});
  EXPECT_EQ(r.status, 0);
  // Same size, other bytes: only the name group is formed.
  EXPECT_EQ(r.out, t.path("x/one") + "\n" + t.path("y/one") + "\n");

  // x/two now has the same bytes as y/one, so a content group forms beside the name group and the
  // two groups must be parted by an empty line.
  t.write("x/two", "2222");
  const CliRun r2 = RunTool({"--names", t.root()});
  EXPECT_NE(r2.out.find("\n\n"), std::string::npos) << r2.out;
}

// Each case gives arguments, the exit status, the whole stdout and a piece stderr must contain: 2
// for bad usage, 0 for a clean search even with nothing found, 1 when a directory cannot be
// listed.
TEST(CliOutput, ArgumentsMessagesAndExitStatus) {
  TempTree t;
  t.write("lonely", "x");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, errHas;
  } cases[] = {
      {{}, 2, "", "You must first select at least one directory to search for duplicate files in."},
      {{"--bogus", t.root()}, 2, "", "twinsift-cli: unknown option '--bogus'\nTry 'twinsift-cli --help'"},
      {{"--format", "xml", t.root()}, 2, "", "twinsift-cli: --format: unknown format 'xml'"},
      {{t.root()}, 0, "", "No duplicate files were found"},
      {{"--format", "json", t.root()}, 0, "{\"groups\": []}\n", "No duplicate files were found"},
      {{t.path("missing"), t.root()}, 1, "", "cannot list directory '" + t.path("missing") + "'"},
      {{"--", "--not-an-option"}, 1, "", "cannot list directory '--not-an-option'"},
  };
  for (const Case& c : cases) {
    const CliRun r = RunTool(c.args);
    EXPECT_EQ(r.status, c.status) << (c.args.empty() ? "" : c.args[0]);
    EXPECT_EQ(r.out, c.out);
    EXPECT_NE(r.err.find(c.errHas), std::string::npos) << r.err;
    // No case may print the usage text, errors included.
    EXPECT_EQ(r.err.find("Usage:"), std::string::npos) << r.err;
  }
  EXPECT_EQ(RunTool({"--help"}).status, 0);
  EXPECT_NE(RunTool({"--version"}).out.find("1.0"), std::string::npos);
}

}  // namespace
}  // namespace twinsift
