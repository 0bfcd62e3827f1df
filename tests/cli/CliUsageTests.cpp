// twinsift-cli's command line: GNU-style options and one-line usage errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CliHarness.h"
#include "CliOptions.h"
#include "FileOps.h"
#include "TempTree.h"

namespace twinsift {
namespace {

using test::CliRun;
using test::RunTool;
using test::Exists;
using test::TempTree;

const std::string kTry = "Try 'twinsift-cli --help' for more information.\n";

// Every usage error is one line naming the fault, then where to read more;
// nothing is searched, listed or removed.
TEST(CliUsageErrors, OneLineAndTheHintAndNothingTouched) {
  TempTree t;
  t.write("a/dup", "copy");
  t.write("b/dup", "copy");
  const std::string huge = "--" + std::string(100000, 'x');
  struct Case {
    std::vector<std::string> args;
    std::string line;  // the first line, without "twinsift-cli: "
  } cases[] = {
      {{"--bogus", t.root()}, "unknown option '--bogus'"},
      {{"-x", t.root()}, "unknown option '-x'"},
      {{"--bad\nline", t.root()}, "unknown option '--bad\\x0Aline'"},
      {{huge, t.root()}, "unknown option '--" + std::string(62, 'x') + "...'"},
      {{"--fo", "json", t.root()}, "option '--fo' is ambiguous (--folders, --format)"},
      {{"--no", t.root()}, "option '--no' is ambiguous (--no-content, --no-names, --no-zero-length)"},
      {{"--quiet=yes", t.root()}, "--quiet takes no value"},
      {{"--delete=now", t.root()}, "--delete takes no value"},
      {{t.root(), "--format"}, "--format needs a value"},
      {{t.root(), "--exc"}, "--exclude needs a value"},
      {{"--cache", t.root()}, "--cache: unknown use '" + t.root() + "' (no, read-only or read-write)"},
      {{"--folders=sideways", t.root()}, "--folders: unknown kind 'sideways' (identical or contained)"},
      // An empty DIR would be the root: a script's unset variable.
      {{""}, "an empty DIR names no directory (nothing was searched)"},
      {{"--delete", "--permanent", t.root(), ""}, "an empty DIR names no directory (nothing was searched)"},
      {{"--delete", "--", ""}, "an empty DIR names no directory (nothing was searched)"},
      {{"--quiet"}, "You must first select at least one directory to search for duplicate files in."},
  };
  for (const Case& c : cases) {
    const CliRun r = RunTool(c.args);
    EXPECT_EQ(r.status, 2) << c.line;
    EXPECT_EQ(r.err, "twinsift-cli: " + c.line + "\n" + kTry);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(Exists(t.path("a/dup")) && Exists(t.path("b/dup")));
}

// Long options as GNU programs take them: "=value" or the next argument,
// unambiguous abbreviations, short letters run together, DIRs anywhere,
// and "--" before a DIR that looks like an option.
TEST(CliUsageErrors, GnuFormsOfTheSameCommandLineAgree) {
  TempTree t;
  t.write("a/dup", "copy");
  t.write("b/dup", "copy");
  t.write("-dir/dup", "copy");
  const std::string both = t.path("a/dup") + "\n" + t.path("b/dup") + "\n";
  const std::string a = t.path("a"), b = t.path("b");
  struct Case {
    std::vector<std::string> written, inFull;
  } cases[] = {
      {{a, "--form", "paths", "--keep=first", b}, {"--format=paths", "--keep", "first", a, b}},
      {{"--fol=identical", "--quiet", "--verb", "--ke=oldest", a, b}, {"--folders", "-q", "-v", "--keep", "oldest", a, b}},
      {{"-qv", "--folders", b, a}, {"--quiet", "--verbose", "--folders=identical", b, a}},
  };
  for (const Case& c : cases) {
    const CliRun r = RunTool(c.written), full = RunTool(c.inFull);
    EXPECT_EQ(r.status, 0) << c.written[0] << r.err;
    EXPECT_EQ(r.out, full.out) << c.written[0];
    EXPECT_EQ(r.err, full.err) << c.written[0];
  }
  EXPECT_EQ(RunTool({a, "--form", "paths", "--keep=first", b}).out, both);
  // "--folders contained": the value of an optional value goes after "=";
  // the word after it is a DIR.
  EXPECT_NE(RunTool({"--folders", "contained", a, b}).err.find("cannot list directory 'contained'"),
            std::string::npos);
  const CliRun dashed = RunTool({"--quiet", a, "--", "-dir", t.path("-dir")});
  EXPECT_EQ(dashed.status, 1);  // "-dir" names no directory here
  EXPECT_NE(dashed.out.find(t.path("-dir/dup")), std::string::npos) << dashed.out;
}

TEST(CliUsageErrors, ShownArgumentsAreCutAtACharacterAndEscaped) {
  EXPECT_EQ(ShownArgument("plain"), "plain");
  EXPECT_EQ(ShownArgument("abcdef", 4), "abcd...");
  EXPECT_EQ(ShownArgument("ab\xC3\xA9" "cd", 3), "ab...");  // é not cut in two
  EXPECT_EQ(ShownArgument("a\tb\xFF"), "a\\x09b\\xFF");
}

}  // namespace
}  // namespace twinsift
