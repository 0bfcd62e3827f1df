// twinsift-cli when standard output cannot take the listing (a full disk, a
// reader gone, a stream gone bad): a message, exit status 2, and with
// --delete or --link not one file touched.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "CliApp.h"
#include "TempTree.h"

namespace twinsift {
namespace {

using test::Exists;
using test::ReadFile;
using test::ScopedEnv;
using test::TempTree;

// Three copies, each its own file: any removal or link shows in the inodes.
class CliOutputError : public ::testing::Test {
 protected:
  TempTree t, home;
  ScopedEnv h{"HOME", home.root().c_str()}, x{"XDG_DATA_HOME", nullptr};
  std::vector<std::string> files;
  std::vector<ino_t> inodes;
  void SetUp() override {
    for (const char* f : {"a/copy", "b/copy", "c/copy"}) {
      files.push_back(t.write(f, "the same bytes"));
      inodes.push_back(InodeOf(files.back()));
    }
  }
  static ino_t InodeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  void ExpectNothingChanged() {
    for (std::size_t i = 0; i < files.size(); ++i) {
      EXPECT_EQ(InodeOf(files[i]), inodes[i]) << files[i];
      EXPECT_EQ(ReadFile(files[i]), "the same bytes") << files[i];
    }
    EXPECT_FALSE(Exists(home.path(".local/share/Trash")));
  }
};

struct Exit {
  bool exited = false;  // by itself, not by a signal
  int status = -1;
  std::string err;
};

// Runs the built program with standard output on /dev/full, or (when
// `closedPipe`) on a pipe whose reading end is already closed, or (when
// `closed`) with no standard output at all.
Exit RunBuilt(std::vector<std::string> args, bool closedPipe, const TempTree& scratch, bool closed = false) {
  int out = -1;
  int pipeEnds[2] = {-1, -1};
  if (closedPipe) {
    if (::pipe(pipeEnds) != 0) return {};
    ::close(pipeEnds[0]);
    out = pipeEnds[1];
  } else {
    out = ::open("/dev/full", O_WRONLY);
  }
  const std::string errFile = scratch.path("stderr");
  const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  args.insert(args.begin(), TWINSIFT_CLI_PROGRAM);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The test runner's own disposition must not decide the outcome.
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (closed) ::close(1);
    ::execv(argv[0], argv.data());
    _exit(127);
  }
  ::close(out);
  ::close(err);
  int status = 0;
  Exit e;
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid) {
    e.exited = WIFEXITED(status);
    e.status = e.exited ? WEXITSTATUS(status) : -1;
  }
  e.err = ReadFile(errFile);
  return e;
}

TEST_F(CliOutputError, AFullDiskOrAClosedPipeFailsTheRunAndChangesNothing) {
  TempTree scratch;
  struct Case {
    std::vector<std::string> args;
    bool closedPipe;
    std::string says;
  } cases[] = {
      {{"--delete", "--permanent"}, false, "No space left on device"},
      {{"--delete"}, false, "No space left on device"},
      {{"--link", "hard"}, false, "No space left on device"},
      {{"--delete", "--permanent", "--format", "json"}, true, "Broken pipe"},
      {{"--link=hard", "--format=log"}, true, "Broken pipe"},
      {{}, false, "No space left on device"},
      {{"--dry-run", "--delete"}, true, "Broken pipe"},
      {{"--help"}, false, "No space left on device"},
  };
  for (Case& c : cases) {
    const std::string shown = ::testing::PrintToString(c.args) + (c.closedPipe ? " | closed" : " > /dev/full");
    c.args.push_back(t.root());
    const Exit e = RunBuilt(c.args, c.closedPipe, scratch);
    EXPECT_TRUE(e.exited) << shown;
    EXPECT_EQ(e.status, 2) << shown << "\n" << e.err;
    EXPECT_NE(e.err.find("twinsift-cli: cannot write to standard output: " + c.says + "\n"), std::string::npos)
        << shown << "\n" << e.err;
    EXPECT_EQ(e.err.find("twinsift-cli: removed"), std::string::npos) << shown << "\n" << e.err;
    ExpectNothingChanged();
  }
}

// A closed standard output is named as such (not as whatever took its
// number), with the store in use and without.
TEST_F(CliOutputError, AClosedStandardOutputIsABadDescriptor) {
  TempTree scratch, cache;
  ScopedEnv xdg{"XDG_CACHE_HOME", cache.root().c_str()};
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--delete", "--permanent", t.root()}, {"--cache=no", "--link=hard", t.root()}, {"--version"}}) {
    const Exit e = RunBuilt(args, false, scratch, true);
    EXPECT_TRUE(e.exited) << args[0];
    EXPECT_EQ(e.status, 2) << args[0];
    EXPECT_EQ(e.err, "twinsift-cli: cannot write to standard output: Bad file descriptor\n") << args[0];
    ExpectNothingChanged();
  }
}

// Takes `room` bytes, then fails: at once on a write past them, or only
// when flushed (as a buffer that has kept everything, until it is written).
class FailingBuffer : public std::streambuf {
 public:
  FailingBuffer(std::size_t room, bool failOnFlush) : room_(room), failOnFlush_(failOnFlush) {}

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    if (!failOnFlush_ && taken_ >= room_) return traits_type::eof();
    ++taken_;
    return c;
  }
  int sync() override { return failOnFlush_ ? -1 : 0; }

 private:
  std::size_t room_, taken_ = 0;
  bool failOnFlush_;
};

TEST_F(CliOutputError, AStreamThatGoesBadStopsTheRunBeforeAnyFileIsTouched) {
  struct Case {
    std::size_t room;
    bool failOnFlush;
    std::vector<std::string> args;
  } cases[] = {
      {0, false, {"--delete", "--permanent"}},
      {files[0].size() + 1, false, {"--delete", "--permanent"}},  // one line taken, the next refused
      {1 << 20, true, {"--delete", "--permanent"}},
      {1 << 20, true, {"--link", "hard"}},
      {10, false, {"--delete", "--format", "json"}},
  };
  for (Case& c : cases) {
    const std::string shown = ::testing::PrintToString(c.args) + " room " + std::to_string(c.room) +
                              (c.failOnFlush ? ", flush fails" : "");
    c.args.insert(c.args.begin(), "twinsift-cli");
    c.args.push_back(t.root());
    std::vector<const char*> argv;
    for (const std::string& a : c.args) argv.push_back(a.c_str());
    FailingBuffer buffer(c.room, c.failOnFlush);
    std::ostream out(&buffer);
    std::ostringstream err;
    const int status = RunCli(static_cast<int>(argv.size()), argv.data(), out, err, false);
    EXPECT_EQ(status, 2) << shown << "\n" << err.str();
    EXPECT_EQ(err.str(), "twinsift-cli: cannot write to standard output\n") << shown;
    ExpectNothingChanged();
  }
}

}  // namespace
}  // namespace twinsift
