// The content check reads the files the scan recorded, and nothing else,
// while another user changes the tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <functional>
#include <unistd.h>

#include "Recorders.h"
#include "SearchRun.h"
#include "TempTree.h"

namespace twinsift::test {
namespace {

// The real file system, but just before the first open of `name` the tree
// is changed by `change`.
class ChangingFileSystem : public PosixFileSystem {
 public:
  std::string name;
  std::function<void()> change;
  bool concurrentReads() const override { return false; }
  int openForReading(const StoredDirectory& dir, std::string_view file, const FileIdentity& recorded) override {
    if (change && dir.Path() + std::string(file) == name) std::exchange(change, nullptr)();
    return PosixFileSystem::openForReading(dir, file, recorded);
  }
};

struct Outcome {
  std::vector<std::vector<std::string>> groups;
  std::vector<std::string> unread, reasons;
};

Outcome Search(const std::string& dir, FileSystem& fs) {
  NullProgressSink progress;
  RecordingMessages messages;
  SearchOptions options;
  options.IdenticalFilename = false;
  const SearchResult r = RunSearch({dir + "/"}, options, fs, progress, messages);
  Outcome out;
  for (const DuplicateGroup& g : r.Groups) {
    out.groups.emplace_back();
    for (const TFileEntry& e : g.Members) out.groups.back().push_back(e.FullName());
  }
  for (const auto& u : r.UnreadableFiles) {
    out.unread.push_back(u.FullName);
    out.reasons.push_back(u.Reason);
  }
  return out;
}

// tree/a/x and tree/b/x differ; outside/x, outside the tree, holds tree/b/x's
// bytes. Whatever happens to tree/a just before tree/a/x is read, tree/a/x
// never joins tree/b/x, and the file is named as unread.
TEST(ChangedTree, WhatIsReadIsTheRecordedFileOrNothing) {
  struct Case {
    const char* what;
    std::function<void(TempTree&)> change;
  } cases[] = {
      {"folder turned into a link out of the tree",
       [](TempTree& t) {
         ASSERT_EQ(::rename(t.path("tree/a").c_str(), t.path("a.real").c_str()), 0);
         t.symlink(t.path("outside"), "tree/a");
       }},
      {"file replaced by another of the same size",
       [](TempTree& t) {
         ASSERT_EQ(::rename(t.path("tree/a/x").c_str(), t.path("a-x.away").c_str()), 0);
         ASSERT_EQ(::link(t.path("outside/x").c_str(), t.path("tree/a/x").c_str()), 0);
       }},
      // Opened to be read, a FIFO with no writer would hold the search for
      // ever: the open must not wait for one.
      {"FIFO put in the file's place",
       [](TempTree& t) {
         ASSERT_EQ(::rename(t.path("tree/a/x").c_str(), t.path("a-x.away").c_str()), 0);
         t.fifo("tree/a/x");
       }},
      {"file rewritten with its time put back",
       [](TempTree& t) {
         const std::string f = t.path("tree/a/x");
         struct stat st;
         ASSERT_EQ(::stat(f.c_str(), &st), 0);
         t.write("tree/a/x", "BBBB");
         const struct timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempTree t;
    t.write("tree/a/x", "AAAA");
    t.write("tree/b/x", "BBBB");
    t.write("outside/x", "BBBB");
    ChangingFileSystem fs;
    fs.name = t.path("tree/a/x");
    fs.change = [&] { c.change(t); };
    const Outcome out = Search(t.path("tree"), fs);
    EXPECT_TRUE(out.groups.empty());
    EXPECT_EQ(out.unread, std::vector<std::string>{t.path("tree/a/x")});
    EXPECT_EQ(out.reasons, std::vector<std::string>{"changed since the search"});
  }
}

// A file that can't be read is named, with the files that could.
TEST(ChangedTree, UnreadableFilesAreNamed) {
  TempTree t;
  t.write("tree/a", "same");
  t.write("tree/b", "same");
  t.write("tree/c", "same");
  FaultyFileSystem fs;
  fs.unopenable.insert(t.path("tree/b"));
  fs.failingReads.insert(t.path("tree/c"));
  const Outcome out = Search(t.path("tree"), fs);
  EXPECT_TRUE(out.groups.empty());
  std::vector<std::string> unread = out.unread;
  std::sort(unread.begin(), unread.end());
  EXPECT_EQ(unread, (std::vector<std::string>{t.path("tree/b"), t.path("tree/c")}));
}

}  // namespace
}  // namespace twinsift::test
