// twinsift-cli and the store of what was read: --cache, --cache-file and
// --cache-clear, the warning for a store it can't use, and what stays when
// the store told untruths.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <sqlite3.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "CliApp.h"
#include "TempTree.h"

namespace twinsift {
namespace {

using test::Exists;
using test::ScopedEnv;
using test::TempTree;

// Later than every file the tests make, so all may be remembered.
class LaterClock : public Clock {
 public:
  std::int64_t now() const override { return static_cast<std::int64_t>(std::time(nullptr)) + 3600; }
};

struct Outcome {
  int status;
  std::string out, err;
};

Outcome Cli(std::vector<std::string> args) {
  args.insert(args.begin(), "twinsift-cli");
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  std::ostringstream out, err;
  const int status = RunCli(static_cast<int>(argv.size()), argv.data(), out, err, false, nullptr, LaterClock());
  return {status, out.str(), err.str()};
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

class CliStore : public ::testing::Test {
 protected:
  TempTree t, cache;
  ScopedEnv xdg{"XDG_CACHE_HOME", cache.root().c_str()};
  std::string store() const { return cache.path("twinsift/contents.db"); }
  void SetUp() override {
    t.write("tree/a/f", std::string(9000, 'f'));
    t.write("tree/b/f", std::string(9000, 'f'));
    t.write("tree/c/g", std::string(8999, 'g') + "h");
    // a/f is the copy kept.
    t.setMtime("tree/a/f", 1700000000);
    t.setMtime("tree/b/f", 1000000000);
    t.setMtime("tree/c/g", 1000000000);
  }
};

TEST_F(CliStore, OptionsSayWhetherAndWhereTheStoreIsReadAndWritten) {
  const std::string tree = t.path("tree");
  const Outcome none = Cli({"--cache=no", tree});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_FALSE(Exists(store()));
  EXPECT_EQ(Cli({"--cache=read-only", tree}).out, none.out);
  EXPECT_FALSE(Exists(store()));
  // The default: made in its folder, the user's alone.
  const Outcome first = Cli({tree});
  EXPECT_EQ(first.out, none.out);
  EXPECT_EQ(first.err, "");
  ASSERT_TRUE(Exists(store()));
  EXPECT_EQ(ModeOf(store()), 0600u);
  EXPECT_EQ(ModeOf(cache.path("twinsift")), 0700u);
  EXPECT_EQ(Cli({"--cache=read-write", tree}).out, none.out);
  const std::string elsewhere = cache.path("mine.db");
  EXPECT_EQ(Cli({"--cache-file", elsewhere, tree}).out, none.out);
  EXPECT_TRUE(Exists(elsewhere));
  // --cache-clear alone only clears; with DIRs it searches afresh.
  const Outcome cleared = Cli({"--cache-clear"});
  EXPECT_EQ(cleared.status, 0) << cleared.err;
  EXPECT_EQ(cleared.out, "");
  EXPECT_FALSE(Exists(store()));
  EXPECT_TRUE(Exists(elsewhere));
  EXPECT_EQ(Cli({"--cache-clear", "--cache-file=" + elsewhere, tree}).out, none.out);
  EXPECT_EQ(Cli({"--cache=sometimes", tree}).status, 2);
  EXPECT_EQ(Cli({"--cache-file", "", tree}).status, 2);
}

TEST_F(CliStore, AStoreItCantUseIsSaidOnceAndChangesNothingElse) {
  const std::string tree = t.path("tree");
  const Outcome without = Cli({"--cache=no", tree});
  cache.mkdir("twinsift");
  ::chmod(cache.path("twinsift").c_str(), 0700);
  cache.write("elsewhere.db", "");
  ASSERT_EQ(::symlink(cache.path("elsewhere.db").c_str(), store().c_str()), 0);
  const Outcome r = Cli({tree});
  EXPECT_EQ(r.status, without.status);
  EXPECT_EQ(r.out, without.out);
  EXPECT_EQ(r.err, "twinsift-cli: warning: not using the store of what was read (" + store() +
                       "): it is a symbolic link\n");
}

// A file --cache-file names by mistake (a text, an empty file, another
// program's database) is never cleared, written or made private: one
// warning, and the search goes on without the store. A store of the
// program's own made before stores were marked is still known by its tables.
TEST_F(CliStore, OnlyAStoreOfItsOwnIsClearedOrChanged) {
  const std::string tree = t.path("tree");
  const Outcome without = Cli({"--cache=no", tree});
  struct Case {
    const char* what;
    std::string (*make)(TempTree&);
  } cases[] = {
      {"a text", [](TempTree& c) { return c.write("notes.txt", "my notes\n"); }},
      {"an empty file", [](TempTree& c) { return c.write("empty", ""); }},
      {"another program's database",
       [](TempTree& c) {
         const std::string file = c.path("other.db");
         sqlite3* db = nullptr;
         sqlite3_open(file.c_str(), &db);
         sqlite3_exec(db, "CREATE TABLE contents (x); PRAGMA user_version = 1;", nullptr, nullptr, nullptr);
         sqlite3_close(db);
         return file;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = c.make(cache);
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    const std::string bytes = test::ReadFile(file);
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--cache-file", file, tree},
             {"--cache=read-only", "--cache-file=" + file, tree},
             {"--cache-clear", "--cache-file", file, tree},
             {"--cache-clear", "--cache-file", file},
         }) {
      const Outcome r = Cli(args);
      const bool searched = args.back() == tree;
      EXPECT_EQ(r.status, searched ? without.status : 1) << args[0];
      EXPECT_EQ(r.out, searched ? without.out : "") << args[0];
      // One warning naming the file, and no hint to clear it.
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      EXPECT_NE(r.err.find("(" + file + "): it is no store of Twinsift's"), std::string::npos) << r.err;
      ASSERT_TRUE(Exists(file)) << args[0];
      EXPECT_EQ(test::ReadFile(file), bytes) << args[0];
      EXPECT_EQ(ModeOf(file), 0644u) << args[0];
      EXPECT_FALSE(Exists(file + "-wal") || Exists(file + "-shm")) << args[0];
    }
  }
  // A store of this version is marked; one without the mark but with the
  // store's tables is a store: used, marked, and cleared when asked.
  const std::string old = cache.path("old.db");
  ASSERT_EQ(Cli({"--cache-file", old, tree}).err, "");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(old.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, "PRAGMA application_id = 0", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  ::chmod(old.c_str(), 0644);
  const Outcome reused = Cli({"--cache-file", old, tree});
  EXPECT_EQ(reused.err, "");
  EXPECT_EQ(reused.out, without.out);
  EXPECT_EQ(ModeOf(old), 0600u);
  const Outcome cleared = Cli({"--cache-clear", "--cache-file", old});
  EXPECT_EQ(cleared.status, 0) << cleared.err;
  EXPECT_FALSE(Exists(old));
}

// Makes every entry say what the entry of `truth` says.
void AllLike(const std::string& file, const std::string& truth) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  struct stat st {};
  ::stat(truth.c_str(), &st);
  const std::string sql = "UPDATE contents SET (head, tail, whole, sum) = (SELECT head, tail, whole, sum FROM "
                          "contents WHERE inode = " + std::to_string(st.st_ino) + ")";
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

TEST(CliStoreLies, AFileTheStoreCallsACopyStaysWhenItsBytesDiffer) {
  for (const std::vector<std::string>& act : {std::vector<std::string>{"--delete", "--permanent"},
                                               std::vector<std::string>{"--link=hard"}}) {
    SCOPED_TRACE(act[0]);
    TempTree t, cache;
    ScopedEnv xdg{"XDG_CACHE_HOME", cache.root().c_str()};
    const std::string tree = t.path("tree");
    // a/f, b/f and c/f alike, a/f kept; c/g of their size, not alike.
    for (const char* name : {"tree/a/f", "tree/b/f", "tree/c/f"}) t.write(name, std::string(9000, 'f'));
    t.write("tree/c/g", std::string(8999, 'f') + "g");
    t.setMtime("tree/a/f", 1700000000);
    for (const char* name : {"tree/b/f", "tree/c/f", "tree/c/g"}) t.setMtime(name, 1000000000);
    ASSERT_EQ(Cli({tree}).status, 0);
    // The store, wrong, calls c/g a copy of a/f.
    AllLike(cache.path("twinsift/contents.db"), t.path("tree/a/f"));
    const Outcome listed = Cli({tree});
    EXPECT_NE(listed.out.find(t.path("tree/c/g")), std::string::npos) << listed.out;
    std::vector<std::string> args = act;
    args.push_back(tree);
    const Outcome r = Cli(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Exists(t.path("tree/c/g")));
    EXPECT_NE(r.err.find("kept (changed since the search): " + t.path("tree/c/g") + "\n"), std::string::npos)
        << r.err;
    // Its entry went with it: the next search reads it and leaves it out.
    EXPECT_EQ(Cli({tree}).out.find(t.path("tree/c/g")), std::string::npos);
  }
}

}  // namespace
}  // namespace twinsift
