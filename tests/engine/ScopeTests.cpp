// What a search leaves out (patterns, sizes, other file systems) and how it
// stops when asked to, on real temporary trees.
#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <set>
#include <string>

#include "Recorders.h"
#include "ScratchMount.h"
#include "SearchRun.h"
#include "TempTree.h"

namespace twinsift {
namespace {

using test::ScratchMount;
using test::TempTree;

class SilentMessages : public MessageBoxes {
 public:
  std::vector<std::string> shown;
  MessageResult show(const std::string& text, const std::string&, MessageButtons) override {
    shown.push_back(text);
    return MessageResult::Ok;
  }
};

SearchOptions Everything() {
  SearchOptions o;
  o.IdenticalContent = true;
  o.IdenticalFilename = false;
  o.ZeroLength = true;
  return o;
}

// Every full name that some group holds, relative to `root`.
std::set<std::string> Found(const SearchResult& r, const std::string& root) {
  std::set<std::string> names;
  for (const DuplicateGroup& g : r.Groups) {
    for (const TFileEntry& e : g.Members) names.insert(e.FullName().substr(root.size() + 1));
  }
  return names;
}

SearchResult SearchWith(const std::string& root, const SearchScope& scope, FileSystem& fs = RealFileSystem(),
                        ProgressSink* progress = nullptr, SilentMessages* messages = nullptr) {
  NullProgressSink none;
  SilentMessages quiet;
  return RunSearch({root + "/"}, Everything(), scope, fs, progress ? *progress : none,
                   messages ? *messages : quiet);
}

// Sets the thread's locale to UTF-8 for the test's length (where one is
// installed), as a desktop program runs: patterns must still match bytes.
class Utf8Locale {
 public:
  Utf8Locale() : old_(std::setlocale(LC_ALL, nullptr)) { std::setlocale(LC_ALL, "C.UTF-8"); }
  ~Utf8Locale() { std::setlocale(LC_ALL, old_.c_str()); }

 private:
  std::string old_;
};

TEST(SearchScope, ExcludePatternsOnNamesAndPaths) {
  TempTree t;
  const char* files[] = {"keep/a.txt", "keep/b.tmp", "x.tmp/c.txt", "node_modules/d.txt", "src/node_modules/e.txt",
                         "caf\xE9/f.txt", "g\xE9.bin", "deep/cache/h.txt", "deep/cache/sub/i.txt", "j.txt",
                         "\xC3\xA9t\xC3\xA9.txt"};
  for (const char* f : files) t.write(f, "same");
  struct Case {
    std::vector<std::string> patterns;
    std::set<std::string> left;  // files the search no longer finds
  } cases[] = {
      {{}, {}},
      {{"*.tmp"}, {"keep/b.tmp", "x.tmp/c.txt"}},  // a file, and a directory not entered
      {{"*/node_modules"}, {"node_modules/d.txt", "src/node_modules/e.txt"}},
      {{"node_modules"}, {"node_modules/d.txt", "src/node_modules/e.txt"}},
      {{"*/src/*"}, {"src/node_modules/e.txt"}},  // "*" spans "/"
      {{"caf\xE9"}, {"caf\xE9/f.txt"}},            // bytes that are not UTF-8
      {{"*\xE9.bin"}, {"g\xE9.bin"}},
      {{"?\xE9*"}, {"g\xE9.bin"}},
      {{"??t\xC3\xA9*"}, {"\xC3\xA9t\xC3\xA9.txt"}},  // "?" is one byte, not one UTF-8 character
      {{"*cache/*.txt"}, {"deep/cache/h.txt", "deep/cache/sub/i.txt"}},
      {{"[hi].txt", "j*"}, {"deep/cache/h.txt", "deep/cache/sub/i.txt", "j.txt"}},
      {{t.root()}, {}},  // the search directory itself is always searched
  };
  Utf8Locale utf8;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.patterns.empty() ? std::string("(none)") : c.patterns[0]);
    SearchScope scope;
    scope.Exclude = c.patterns;
    std::set<std::string> expected;
    for (const char* f : files) {
      if (!c.left.count(f)) expected.insert(f);
    }
    EXPECT_EQ(Found(SearchWith(t.root(), scope), t.root()), expected);
  }
}

TEST(SearchScope, SizeBoundsIncludeTheirEnds) {
  TempTree t;
  for (int copy : {1, 2}) {
    const std::string d = "c" + std::to_string(copy) + "/";
    t.write(d + "empty", "");
    t.write(d + "one", "x");
    t.write(d + "k", std::string(1024, 'k'));
    t.write(d + "k1", std::string(1025, 'k'));
  }
  struct Case {
    std::uint64_t min, max;
    std::set<std::string> names;  // file names found (in both copies)
  } cases[] = {
      {0, UINT64_MAX, {"empty", "one", "k", "k1"}},
      {1, UINT64_MAX, {"one", "k", "k1"}},
      {1024, UINT64_MAX, {"k", "k1"}},
      {0, 1024, {"empty", "one", "k"}},
      {2, 1023, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.min) + ".." + std::to_string(c.max));
    SearchScope scope;
    scope.MinSize = c.min;
    scope.MaxSize = c.max;
    std::set<std::string> expected;
    for (const std::string& n : c.names) {
      expected.insert("c1/" + n);
      expected.insert("c2/" + n);
    }
    EXPECT_EQ(Found(SearchWith(t.root(), scope), t.root()), expected);
  }
}

TEST(SearchScope, OneFileSystemEntersNoOtherMount) {
  TempTree t;
  t.write("here/a", "same");
  t.write("here/b", "same");
  ScratchMount other = ScratchMount::Tmpfs(t.path("here/mnt"));
  if (!other.ok()) GTEST_SKIP() << other.why();
  t.write("here/mnt/c", "same");
  t.write("here/mnt/deeper/d", "same");
  SearchScope scope;
  EXPECT_EQ(Found(SearchWith(t.path("here"), scope), t.path("here")),
            (std::set<std::string>{"a", "b", "mnt/c", "mnt/deeper/d"}));
  scope.OneFileSystem = true;
  EXPECT_EQ(Found(SearchWith(t.path("here"), scope), t.path("here")), (std::set<std::string>{"a", "b"}));
  // A search directory on the other file system is searched, on it alone.
  EXPECT_EQ(Found(SearchWith(t.path("here/mnt"), scope), t.path("here/mnt")),
            (std::set<std::string>{"c", "deeper/d"}));
}

// A progress sink that raises the flag when the search reaches a given
// stage or detail text.
class StopAt : public ProgressSink {
 public:
  StopAt(CancelFlag& flag, std::string text) : flag_(flag), text_(std::move(text)) {}
  void open() override {}
  void setStage(const std::string& t) override { check(t); }
  void setDetail(const std::string& t) override { check(t); }
  void refresh() override {}
  void close() override { ++closed; }
  int closed = 0;

 private:
  void check(const std::string& t) {
    if (t.rfind(text_, 0) == 0) flag_.store(true);
  }
  CancelFlag& flag_;
  std::string text_;
};

TEST(SearchScope, ACancelledSearchHandsOnNothingAndSaysNothing) {
  TempTree t;
  for (int i = 0; i < 20; ++i) {
    t.write("d" + std::to_string(i) + "/x", "same");
    t.write("d" + std::to_string(i) + "/y" + std::to_string(i), "different " + std::to_string(i));
  }
  struct Case {
    const char* where;
    std::string text;  // raise the flag when this stage or detail is shown
  } cases[] = {
      {"before the search", ""},
      {"during the scan", kDetailAdding + t.path("d3")},
      {"when the content check starts", kStageComparing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    CancelFlag flag{c.text.empty()};
    StopAt progress(flag, c.text.empty() ? "\x01never" : c.text);
    SilentMessages messages;
    test::FaultyFileSystem fs;
    SearchScope scope;
    scope.Cancel = &flag;
    const SearchResult r = SearchWith(t.root(), scope, fs, &progress, &messages);
    EXPECT_TRUE(r.Cancelled);
    EXPECT_TRUE(r.Groups.empty());
    EXPECT_TRUE(messages.shown.empty());
    EXPECT_EQ(progress.closed, 1);
    EXPECT_EQ(fs.opens, 0);  // no file is read once the flag is up
  }
  // Without the flag the same tree gives its group.
  CancelFlag never{false};
  SearchScope scope;
  scope.Cancel = &never;
  const SearchResult r = SearchWith(t.root(), scope);
  EXPECT_FALSE(r.Cancelled);
  ASSERT_EQ(r.Groups.size(), 1u);
  EXPECT_EQ(r.Groups[0].Members.size(), 20u);
}

TEST(SearchScope, GroupMembersCarryTheirPlaceInTheScan) {
  TempTree t;
  t.write("b/deep/x", "same");
  t.write("a/x", "same");
  t.write("a/y", "other");
  NullProgressSink none;
  SilentMessages quiet;
  const SearchResult r =
      RunSearch({t.path("b") + "/", t.path("a") + "/"}, Everything(), SearchScope(), RealFileSystem(), none, quiet);
  ASSERT_EQ(r.Groups.size(), 1u);
  const auto& m = r.Groups[0].Members;
  ASSERT_EQ(m.size(), 2u);
  // a/x is met while the search directories are listed, b/deep/x a level
  // further down.
  const TFileEntry& shallow = m[0].FullName() == t.path("a/x") ? m[0] : m[1];
  const TFileEntry& deep = &shallow == &m[0] ? m[1] : m[0];
  EXPECT_LT(shallow.ScanOrder, deep.ScanOrder);
}

}  // namespace
}  // namespace twinsift
