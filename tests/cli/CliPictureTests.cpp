// twinsift-cli --similar-pictures: the groups in JSON with each picture's
// size, distance and byte-identical partner; undecodable pictures warned
// about once; nothing removed.
#include <gtest/gtest.h>

#include <iterator>
#include <regex>

#include "CliHarness.h"
#include "PictureFixtures.h"
#include "TempTree.h"

namespace twinsift {
namespace {

using test::MakePicture;
using test::RunTool;
using test::TempTree;

TEST(CliPictures, ListsSimilarPicturesWithTheirSizesDistancesAndIdenticalCopies) {
  TempTree t;
  const std::string photo = MakePicture(1, "", "jpg", 800, 600);
  t.write("a/photo.jpg", photo);
  t.write("b/photo copy.jpg", photo);
  t.write("b/small.webp", MakePicture(1, "quarter", "webp", 800, 600));
  t.write("c/turned.jpg", MakePicture(1, "exif", "jpg", 800, 600));
  t.write("c/other.png", MakePicture(2, "", "png", 800, 600));
  t.write("c/mirror.jpg", MakePicture(1, "mirror", "jpg", 800, 600));
  // Cutting the encoded picture to its first 3000 bytes makes it undecodable, which the warning
  // below reports as truncated.
  t.write("c/broken.png", MakePicture(3, "", "png", 800, 600).substr(0, 3000));
  t.write("c/notes.txt", "not a picture, whatever it is called\n");
  const auto run = RunTool({"--similar-pictures", "--format", "json", "--cache", "no", t.root()});
  // Exit status 1 comes only from the one undecodable picture; the similar and content groups are
  // still listed.
  EXPECT_EQ(run.status, 1);  // as for an unreadable file
  EXPECT_EQ(run.err, "twinsift-cli: warning: cannot decode picture '" + t.path("c/broken.png") + "' (truncated)\n");
  const std::string& out = run.out;
  // The byte-identical pair stays a content group; the similar group holds
  // four pictures and says which two share their bytes.
  ASSERT_NE(out.find("\"kind\": \"content\""), std::string::npos) << out;
  const std::size_t similar = out.find("{\"kind\": \"similar-pictures\"");
  ASSERT_NE(similar, std::string::npos) << out;
  // Searching again two characters past the first match checks that exactly one similar-pictures
  // group was written.
  EXPECT_EQ(out.find("\"kind\": \"similar-pictures\"", similar + 2), std::string::npos) << out;
  // Later name and field checks search from the similar group's start onward, so a match inside
  // the earlier content group does not count.
  const std::string group = out.substr(similar);
  for (const char* name : {"photo.jpg", "photo copy.jpg", "small.webp", "turned.jpg"}) {
    EXPECT_NE(group.find("\"name\": \"" + std::string(name) + "\""), std::string::npos) << name;
  }
  for (const char* name : {"other.png", "mirror.jpg", "broken.png", "notes.txt"}) {
    // These names are searched in the whole output: a different picture, a mirrored one, the
    // broken file and the text file must appear in no group at all.
    EXPECT_EQ(out.find(name), std::string::npos) << name;
  }
  // The first picture's distance is 0; the turned one is upright; the two
  // copies name each other.
  EXPECT_NE(group.find("\"keep\": true, \"width\": "), std::string::npos) << group;
  // One entry with distance 0 is the picture the others are measured against.
  EXPECT_NE(group.find("\"distance\": 0, "), std::string::npos) << group;
  // The quarter variant of an 800 by 600 picture is listed at 200 by 150, which shows sizes are
  // read from each picture itself.
  EXPECT_NE(group.find("\"width\": 200, \"height\": 150"), std::string::npos) << group;
  // The EXIF-turned picture keeps 800 by 600 and a null partner, so orientation is applied and it
  // is not a byte copy.
  const std::regex turned(R"("name": "turned.jpg".*"width": 800, "height": 600, "distance": \d+, "identical_to": null)");
  EXPECT_TRUE(std::regex_search(group, turned)) << group;
  const std::regex copies(R"("identical_to": \d)");
  // Exactly two numeric identical_to values: the two byte-identical photos each point at the
  // other, and every other entry is null.
  EXPECT_EQ(std::distance(std::sregex_iterator(group.begin(), group.end(), copies), std::sregex_iterator()), 2) << group;
}

TEST(CliPictures, LevelsAndOptionsAreChecked) {
  TempTree t;
  t.write("a.jpg", MakePicture(1, "", "jpg", 300, 200));
  const struct {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"--similar-pictures=tight"}, "--similar-pictures: unknown level 'tight' (strict, normal or loose)"},
      {{"--delete", "--act-on-similar-pictures"}, "--act-on-similar-pictures goes with --similar-pictures"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back(t.root());
    const auto run = RunTool(args);
    EXPECT_EQ(run.status, 2) << c.error;
    EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
  }
  // A known level with a single picture is accepted and exits 0, so the failures above come from
  // the option checks.
  EXPECT_EQ(RunTool({"--similar-pictures=strict", "--cache", "no", t.root()}).status, 0);
}

// A similar picture is another file: --delete leaves its group whole and
// says so; only --act-on-similar-pictures removes, and then the picture
// with the fewest pixels goes, never a protected one.
TEST(CliPictures, RemovedOnlyWhenAskedByNameKeepingTheLargest) {
  const std::string large = MakePicture(4, "", "jpg", 800, 600);
  const std::string small = MakePicture(4, "quarter", "png", 800, 600);
  {
    TempTree t;
    t.write("large.jpg", large);
    t.write("small.png", small);
    // Without --act-on-similar-pictures, --delete leaves both pictures and still exits 0, but the
    // error stream names the missing option.
    const auto run = RunTool({"--similar-pictures", "--delete", "--permanent", "--cache", "no", t.root()});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("--act-on-similar-pictures"), std::string::npos) << run.err;
    EXPECT_TRUE(test::Exists(t.path("large.jpg")));
    EXPECT_TRUE(test::Exists(t.path("small.png")));
  }
  {
    TempTree t;
    t.write("a/small.png", small);
    t.write("b/large.jpg", large);
    // The smaller picture is in a, which sorts first, yet it is removed because it has fewer
    // pixels than the large one.
    const auto run = RunTool({"--similar-pictures", "--delete", "--permanent", "--act-on-similar-pictures",
                              "--cache", "no", t.root()});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(test::Exists(t.path("b/large.jpg")));
    EXPECT_FALSE(test::Exists(t.path("a/small.png")));
  }
  {
    TempTree t;
    t.write("a/small.png", small);
    t.write("b/large.jpg", large);
    // Protecting a reverses the outcome: the small protected picture stays and the larger
    // unprotected one is removed.
    const auto run = RunTool({"--similar-pictures", "--delete", "--permanent", "--act-on-similar-pictures",
                              "--protect", t.path("a"), "--cache", "no", t.root()});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(test::Exists(t.path("a/small.png")));
    EXPECT_FALSE(test::Exists(t.path("b/large.jpg")));
  }
}

}  // namespace
}  // namespace twinsift
