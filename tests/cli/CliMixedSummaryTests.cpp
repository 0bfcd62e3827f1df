// The summary of a run that removes folders and separate files: one line
// for the folders and one for the files, each with its own counts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CliHarness.h"
#include "TempTree.h"

namespace twinsift::test {
namespace {

// Counts occurrences of part in text; each search starts one past the last match, so overlapping
// matches count too.
std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(CliMixedSummary, FoldersAndFilesEachHaveTheirOwnLine) {
  struct Case {
    std::vector<std::string> options;
    const char* folders;
    const char* files;
  };
  // Each case holds the exact folder line and file line expected: folder a or b holds one 12-byte
  // file, and the loose pair frees one 9-byte copy.
  const std::vector<Case> cases = {
      {{}, "twinsift-cli: moved 1 folder (1 file, 12 bytes) to the trash\n",
       "twinsift-cli: moved 1 file (9 bytes) to the trash\n"},
      {{"--permanent"}, "twinsift-cli: removed 1 folder (1 file, 12 bytes) for good\n",
       "twinsift-cli: removed 1 file for good, freeing 9 bytes\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folders);
    TempTree t, home;
    // HOME points at a fresh empty folder with XDG_DATA_HOME unset, so trashed items land under
    // it; LC_ALL=C fixes the message wording.
    ScopedEnv h{"HOME", home.root().c_str()}, x{"XDG_DATA_HOME", nullptr}, lc{"LC_ALL", "C"};
    t.write("a/photo.jpg", "twelve bytes");
    t.write("b/photo.jpg", "twelve bytes");
    t.write("loose/one", "nine byte");
    t.write("loose/two", "nine byte");
    std::vector<std::string> args = {"--folders", "--delete", "--keep", "first"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(t.root());
    const CliRun r = RunTool(args);
    EXPECT_EQ(r.status, 0) << r.err;
    // Each summary line must appear exactly once on the error stream.
    EXPECT_EQ(Count(r.err, c.folders), 1u) << r.err;
    EXPECT_EQ(Count(r.err, c.files), 1u) << r.err;
    // With --keep first, exactly one of each pair remains.
    EXPECT_EQ(Exists(t.path("a")) + Exists(t.path("b")), 1);
    EXPECT_EQ(Exists(t.path("loose/one")) + Exists(t.path("loose/two")), 1);
  }
}

}  // namespace
}  // namespace twinsift::test
