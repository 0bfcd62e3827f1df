// twinsift-cli's clean-up options: safe defaults, usage errors, links and
// their reports, dry runs in every format, a real Ctrl+C to the built
// program, and the manual page, completion and README kept in step with
// --help.
#include <gtest/gtest.h>
#include <sys/statfs.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <functional>
#include <optional>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <regex>
#include <set>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "CliHarness.h"
#include "CliOptions.h"
#include "ScratchMount.h"
#include "TempTree.h"

namespace twinsift {
namespace {

using test::CliRun;
using test::Exists;
using test::ReadFile;
using test::RunTool;
using test::ScratchMount;
using test::ScopedEnv;
using test::TempTree;

// The lines of `text`, without their ends.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t from = 0, to; (to = text.find('\n', from)) != std::string::npos; from = to + 1) {
    lines.push_back(text.substr(from, to - from));
  }
  return lines;
}

TEST(CliDefaults, ContentOnlyUnlessNamesOrEmptyFilesAreAskedFor) {
  TempTree t;
  t.write("a/same-name", "one");
  t.write("b/same-name", "two");
  t.write("a/empty", "");
  t.write("b/nothing", "");
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{}, ""},
      {{"--names"}, t.path("a/same-name") + "\n" + t.path("b/same-name") + "\n"},
      {{"--zero-length", "--format", "json"}, "\"kind\": \"zero-length\""},
  };
  for (Case& c : cases) {
    c.args.insert(c.args.end(), {t.path("a"), t.path("b")});
    const CliRun r = RunTool(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    if (c.out.empty() || c.out[0] != '"') {
      EXPECT_EQ(r.out, c.out);
    } else {
      EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    }
  }
}

TEST(CliUsage, BadValuesAndClashesAreUsageErrorsNamingTheOption) {
  TempTree t;
  // Copies that a run not refused would remove.
  t.write("c/dup", "copy");
  t.write("d/dup", "copy");
  const std::string missing = t.path("no-such-dir"), file = t.path("c/dup");
  struct Case {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"--min-size", "12X"}, "--min-size: bad size '12X'"},
      {{"--max-size=1.5M"}, "--max-size: bad size '1.5M'"},
      {{"--min-size", ""}, "--min-size: bad size ''"},
      {{"--min-size", "-1"}, "--min-size: bad size '-1'"},
      {{"--max-size", "99999999999999999999"}, "--max-size: bad size"},
      {{"--max-size", "16777216T"}, "--max-size: bad size"},  // 2^64
      {{"--min-size", "2K", "--max-size", "2047"}, "--min-size is larger than --max-size"},
      {{"--exclude="}, "--exclude needs a pattern"},
      {{"--keep", "largest"}, "--keep: unknown rule 'largest'"},
      {{"--link=soft"}, "--link: unknown kind of link 'soft'"},
      {{"--delete", "--link", "hard"}, "--delete and --link exclude each other"},
      {{"--link", "hard", "--permanent"}, "--permanent goes with --delete, not --link"},
      {{"--dry-run"}, "--dry-run goes with --delete or --link"},
      {{"--protect="}, "--protect needs a directory"},
      {{"--permanent"}, "--permanent goes with --delete"},
      {{"--format", "xml"}, "--format: unknown format 'xml' (paths, paths0, json or log)"},
      {{"--format=Paths"}, "--format: unknown format 'Paths' (paths, paths0, json or log)"},
      // A mistyped protected or system directory must not leave every
      // copy unprotected.
      {{"--delete", "--permanent", "--protect", missing},
       "--protect: cannot use '" + missing + "': No such file or directory"},
      {{"--link=hard", "--protect=" + file}, "--protect: '" + file + "' is not a directory"},
      {{"--delete", "--permanent", "--system-dir", missing},
       "--system-dir: cannot use '" + missing + "': No such file or directory"},
      {{"--system-dir", file}, "--system-dir: '" + file + "' is not a directory"},
      {{"--system-dir="}, "--system-dir needs a directory"},
  };
  for (Case& c : cases) {
    c.args.push_back(t.root());
    const CliRun r = RunTool(c.args);
    EXPECT_EQ(r.status, 2) << c.says;
    EXPECT_NE(r.err.find("twinsift-cli: " + c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(Exists(t.path("c/dup")) && Exists(t.path("d/dup")));
  // A directory named through a link is a directory.
  t.symlink(t.path("c"), "to-c");
  const CliRun linked = RunTool({"--protect", t.path("to-c"), "--system-dir", t.path("to-c"), t.root()});
  EXPECT_EQ(linked.status, 0) << linked.err;
  EXPECT_EQ(linked.out, t.path("c/dup") + "\n" + t.path("d/dup") + "\n");
  // Good sizes are taken, suffixes as powers of 1024.
  t.write("a/f", std::string(2048, 'x'));
  t.write("b/f", std::string(2048, 'x'));
  for (const char* size : {"2K", "2k", "2048"}) {
    EXPECT_NE(RunTool({"--min-size", size, "--max-size=2K", t.root()}).out, "") << size;
  }
  EXPECT_EQ(RunTool({"--min-size", "2049", t.root()}).out, "");
  EXPECT_EQ(RunTool({"--max-size", "1M", "--min-size", "1G", t.root()}).status, 2);
  const CliRun last = RunTool({t.root(), "--min-size"});
  EXPECT_EQ(last.status, 2);
  EXPECT_NE(last.err.find("twinsift-cli: --min-size needs a value"), std::string::npos) << last.err;
}

class CliLinks : public ::testing::Test {
 protected:
  TempTree t, home;
  ScopedEnv h{"HOME", home.root().c_str()}, x{"XDG_DATA_HOME", nullptr};
  void SetUp() override {
    t.write("k/x", "12345");  // newest: kept
    t.write("m/x", "12345");
    t.write("m/y", "12345");
    t.setMtime("m/x", 1000000000);
    t.setMtime("m/y", 1000000000);
  }
  ino_t InodeOf(const std::string& rel) {
    struct stat st {};
    ::lstat(t.path(rel).c_str(), &st);
    return st.st_ino;
  }
};

TEST_F(CliLinks, HardLinksReplaceCopiesAndTheReportCountsThem) {
  t.write("n1/name", "aaaa");
  t.write("n2/name", "bbbb");
  const CliRun r = RunTool({"--link", "hard", "--names", t.root()});
  EXPECT_EQ(r.status, 0) << r.err;
  // Name groups: "name" (n1, n2) and "x" (k/x, m/x).
  EXPECT_EQ(r.err,
            "twinsift-cli: replaced 2 files by hard links, freeing 10 bytes\n"
            "twinsift-cli: left 2 name groups as they were: links replace only copies of identical content\n");
  EXPECT_EQ(InodeOf("m/x"), InodeOf("k/x"));
  EXPECT_EQ(InodeOf("m/y"), InodeOf("k/x"));
  EXPECT_EQ(ReadFile(t.path("n2/name")), "bbbb");
}

TEST_F(CliLinks, CopiesThatCannotBeLinkedAreNamedWithTheReasonAndFailTheRun) {
  ScratchMount memory = ScratchMount::Tmpfs(t.path("mem"));
  if (!memory.ok()) GTEST_SKIP() << memory.why();
  t.write("mem/x", "12345");
  t.setMtime("mem/x", 1000000000);
  const ino_t before = InodeOf("mem/x");
  const CliRun hard = RunTool({"--link", "hard", t.root()});
  EXPECT_EQ(hard.status, 1);
  EXPECT_NE(hard.err.find("replaced 2 files by hard links"), std::string::npos) << hard.err;
  EXPECT_NE(hard.err.find("not replaced (on another file system than the kept file): " + t.path("mem/x") + "\n"),
            std::string::npos)
      << hard.err;
  EXPECT_EQ(InodeOf("mem/x"), before);

  // A memory file system shares no extents: no reflink, and nothing else
  // done instead.
  TempTree other;
  ScratchMount m2 = ScratchMount::Tmpfs(other.path("mem"));
  ASSERT_TRUE(m2.ok()) << m2.why();
  other.write("mem/a", "12345");
  other.write("mem/b", "12345");
  other.setMtime("mem/b", 1000000000);
  const CliRun reflink = RunTool({"--link", "reflink", other.path("mem")});
  EXPECT_EQ(reflink.status, 1);
  EXPECT_EQ(reflink.err,
            "twinsift-cli: replaced 0 files by reflinks, sharing 0 bytes\n"
            "twinsift-cli: not replaced (the file system does not share extents): " +
                other.path("mem/b") + "\n");
  EXPECT_EQ(ReadFile(other.path("mem/b")), "12345");
}

TEST_F(CliLinks, DryRunsShowEveryFateInEveryFormatAndChangeNothing) {
  t.write("p/x", "12345");
  t.setMtime("p/x", 900000000);
  t.write("m/ro", "12345");
  t.setMtime("m/ro", 1000000000);
  ::chmod(t.path("m/ro").c_str(), 0444);
  const std::string before = ReadFile(t.path("m/x"));
  const ino_t inode = InodeOf("m/x");
  const std::vector<std::string> common = {"--dry-run", "--protect", t.path("p"), "--keep", "oldest"};
  auto run = [&](std::vector<std::string> extra) {
    extra.insert(extra.begin(), common.begin(), common.end());
    extra.push_back(t.root());
    return RunTool(extra);
  };
  // p/x is the oldest copy and the only protected one: kept. Members come
  // in the order the system lists them, so all but the first line are
  // compared as a set.
  const CliRun paths = run({"--link", "hard"});
  EXPECT_EQ(paths.status, 0) << paths.err;
  std::vector<std::string> lines = Lines(paths.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "keep\t" + t.path("p/x"));
  // The kept copy is protected: its bytes must not change through another
  // name, so no copy is linked to it.
  EXPECT_EQ(std::set<std::string>(lines.begin() + 1, lines.end()),
            (std::set<std::string>{"keep (kept copy protected)\t" + t.path("k/x"),
                                   "keep (kept copy protected)\t" + t.path("m/x"),
                                   "keep (kept copy protected)\t" + t.path("m/y"),
                                   "keep (kept copy protected)\t" + t.path("m/ro")}));
  EXPECT_EQ(paths.err, "twinsift-cli: dry run: 0 files (0 bytes) would be replaced by hard links; nothing was changed\n");

  const CliRun json = run({"--delete", "--permanent", "--format", "json"});
  EXPECT_NE(json.out.find("\"name\": \"x\", \"size\": 5, "), std::string::npos);
  EXPECT_NE(json.out.find("\"keep\": true, \"action\": \"keep\"}"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"keep\": false, \"action\": \"remove\"}"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"keep\": false, \"action\": \"keep (read-only)\"}"), std::string::npos) << json.out;

  const CliRun log = run({"--delete", "--format", "log"});
  EXPECT_NE(log.out.find("m  keep\n"), std::string::npos) << log.out;
  EXPECT_NE(log.out.find("  trash\n"), std::string::npos) << log.out;

  const CliRun reflink = run({"--link", "reflink", "--protect", t.path("m")});
  EXPECT_NE(reflink.out.find("keep (protected)\t" + t.path("m/x") + "\n"), std::string::npos) << reflink.out;
  struct statfs fs;
  const bool shares = ::statfs(t.root().c_str(), &fs) == 0 && (fs.f_type == 0x9123683E || fs.f_type == 0x58465342);
  EXPECT_NE(reflink.out.find((shares ? "reflink\t" : "keep (no extent sharing)\t") + t.path("k/x") + "\n"),
            std::string::npos)
      << reflink.out;

  EXPECT_EQ(ReadFile(t.path("m/x")), before);
  EXPECT_EQ(InodeOf("m/x"), inode);
  EXPECT_TRUE(Exists(t.path("m/ro")) && Exists(t.path("m/y")) && Exists(t.path("k/x")));
  EXPECT_FALSE(Exists(home.path(".local/share/Trash")));
}

TEST(CliScope, OneFileSystemAndExcludesOnTheCommandLine) {
  TempTree t;
  t.write("d/a", "same");
  t.write("d/skip.tmp", "same");
  ScratchMount other = ScratchMount::Tmpfs(t.path("d/mnt"));
  if (!other.ok()) GTEST_SKIP() << other.why();
  t.write("d/mnt/b", "same");
  auto found = [&](std::vector<std::string> args) {
    args.push_back(t.path("d"));
    const std::vector<std::string> lines = Lines(RunTool(args).out);
    return std::set<std::string>(lines.begin(), lines.end());
  };
  EXPECT_EQ(found({}), (std::set<std::string>{t.path("d/a"), t.path("d/skip.tmp"), t.path("d/mnt/b")}));
  EXPECT_EQ(found({"--exclude", "*.tmp"}), (std::set<std::string>{t.path("d/a"), t.path("d/mnt/b")}));
  EXPECT_EQ(found({"--one-file-system"}), (std::set<std::string>{t.path("d/a"), t.path("d/skip.tmp")}));
  EXPECT_EQ(RunTool({"--one-file-system", "--exclude=*.tmp", t.path("d")}).out, "");
}

// ---- Ctrl+C, sent to the built program ----

// Reads what is there on `fd` without waiting; false at its end.
bool Drain(int fd, std::string& into) {
  char buf[65536];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  if (n > 0) into.append(buf, static_cast<std::size_t>(n));
  return n > 0 || (n < 0 && errno == EAGAIN);
}

struct Child {
  pid_t pid = -1;
  int out = -1, err = -1;  // read ends: standard output, standard error
  std::optional<int> status;  // once it has ended
};

// The size of the pipe the program writes its standard output into: one
// page, so a listing longer than that holds the program until it is read.
constexpr int kOutputPipe = 4096;

// Starts the built twinsift-cli with `args`; its standard error is a
// terminal (so progress is drawn) when `terminal`, else a pipe.
Child Start(const std::vector<std::string>& args, bool terminal) {
  Child c;
  int out[2], errPipe[2] = {-1, -1}, master = -1, slave = -1;
  if (::pipe(out) != 0) return c;
  ::fcntl(out[1], F_SETPIPE_SZ, kOutputPipe);
  if (terminal ? ::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0 : ::pipe(errPipe) != 0) return c;
  const int errRead = terminal ? master : errPipe[0], errWrite = terminal ? slave : errPipe[1];
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(TWINSIFT_CLI_PROGRAM));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  c.pid = ::fork();
  if (c.pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(errWrite, 2);
    ::close(out[0]);
    ::close(errRead);
    ::execv(argv[0], argv.data());
    _exit(127);
  }
  ::close(out[1]);
  ::close(errWrite);
  c.out = out[0];
  c.err = errRead;
  ::fcntl(c.out, F_SETFL, O_NONBLOCK);
  ::fcntl(c.err, F_SETFL, O_NONBLOCK);
  return c;
}

// Reads standard error (standard output is left alone) until `ready`
// says so (true) or the child ends (false).
bool WaitFor(Child& c, std::string& err, const std::function<bool()>& ready) {
  for (int waited = 0; waited < 600; ++waited) {  // a minute at most: a hang fails, not a slow run
    if (ready()) return true;
    pollfd fds[1] = {{c.err, POLLIN, 0}};
    ::poll(fds, 1, 100);
    Drain(c.err, err);
    int status;
    if (::waitpid(c.pid, &status, WNOHANG) == c.pid) {
      c.status = status;
      return false;
    }
  }
  return false;
}

// Reads both outputs to their ends and returns the exit status (-1 when
// the child did not exit by itself).
int Finish(Child& c, std::string& out, std::string& err) {
  int status = 0;
  bool outOpen = true, errOpen = true;
  for (int waited = 0; (outOpen || errOpen) && waited < 600; ++waited) {
    pollfd fds[2] = {{c.out, POLLIN, 0}, {c.err, POLLIN, 0}};
    ::poll(fds, 2, 100);
    if (outOpen) outOpen = Drain(c.out, out);
    if (errOpen) errOpen = Drain(c.err, err);  // a terminal ends with EIO once the child is gone
  }
  ::close(c.out);
  ::close(c.err);
  if (c.status) {
    status = *c.status;
  } else if (::waitpid(c.pid, &status, 0) != c.pid) {
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The content check is reading two large equal files (sparse, so they cost
// no disk) when Ctrl+C comes: nothing is printed, nothing removed.
TEST(CliInterrupt, ASearchStopsAtCtrlCAndPrintsNothing) {
  TempTree t;
  for (const char* f : {"a/big", "b/big"}) {
    const std::string p = t.write(f, "");
    ASSERT_EQ(::truncate(p.c_str(), off_t{16} << 30), 0);
  }
  t.write("a/small", "copy");
  t.write("b/small", "copy");
  Child c = Start({"--delete", "--permanent", t.path("a"), t.path("b")}, true);
  ASSERT_GT(c.pid, 0);
  std::string out, err;
  const bool comparing = WaitFor(c, err, [&] { return err.find("Comparing Files") != std::string::npos; });
  EXPECT_TRUE(comparing) << err;
  if (comparing) ::kill(c.pid, SIGINT);
  const int status = Finish(c, out, err);
  EXPECT_EQ(status, 130) << err;
  EXPECT_EQ(out, "");
  for (const char* f : {"a/big", "b/big", "a/small", "b/small"}) EXPECT_TRUE(Exists(t.path(f))) << f;
}

// The program is held while it lists the groups (its output pipe is full
// and unread) when `signal` comes: it finishes the listing, removes
// nothing, says so, and ends with 130.
void ExpectRemovalStopsAt(int signal) {
  SCOPED_TRACE(strsignal(signal));
  TempTree t;
  const std::size_t capacity = kOutputPipe;
  const std::string longName(180, 'n');
  std::size_t listed = 0;
  int groups = 0;
  for (; listed < capacity * 3; ++groups) {
    for (const char* d : {"a/", "b/"}) {
      listed += t.write(d + longName + std::to_string(groups), "copy " + std::to_string(groups)).size() + 1;
    }
  }
  Child c = Start({"--delete", "--permanent", t.path("a"), t.path("b")}, false);
  ASSERT_GT(c.pid, 0);
  std::string out, err;
  int inPipe = 0;
  const bool held = WaitFor(c, err, [&] {
    return ::ioctl(c.out, FIONREAD, &inPipe) == 0 && inPipe >= static_cast<int>(capacity);
  });
  EXPECT_TRUE(held) << err;
  if (held) ::kill(c.pid, signal);
  const int status = Finish(c, out, err);
  EXPECT_EQ(status, 130) << err;
  EXPECT_EQ(err,
            "twinsift-cli: removed 0 files for good, freeing 0 bytes\n"
            "twinsift-cli: interrupted: nothing more was done\n");
  // The listing was finished: two names a group, groups split by a blank.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3 * groups - 1);
  int present = 0;
  for (const char* d : {"a", "b"}) {
    for (int g = 0; g < groups; ++g) present += Exists(t.path(std::string(d) + "/" + longName + std::to_string(g)));
  }
  EXPECT_EQ(present, 2 * groups);
}

TEST(CliInterrupt, RemovalStopsAtCtrlCAndSaysWhatWasDone) { ExpectRemovalStopsAt(SIGINT); }

// A logout or a service stop is a Ctrl+C too: the same stop, the same
// status.
TEST(CliInterrupt, RemovalStopsAtSigtermAndSighupAsAtCtrlC) {
  for (const int signal : {SIGTERM, SIGHUP}) ExpectRemovalStopsAt(signal);
}

// ---- the manual page, the completion and the README ----

// The long options a text names; a manual page's "\-" counts as "-".
std::set<std::string> LongOptions(std::string text) {
  for (std::size_t p; (p = text.find("\\-")) != std::string::npos;) text.replace(p, 2, "-");
  std::set<std::string> found;
  const std::regex option("--[a-z]+(-[a-z]+)*");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), option); it != std::sregex_iterator(); ++it) {
    found.insert(it->str());
  }
  return found;
}

TEST(CliDocs, ManualPageReadmeAndHelpNameTheSameOptions) {
  const std::set<std::string> help = LongOptions(RunTool({"--help"}).out);
  EXPECT_TRUE(help.count("--one-file-system") && help.count("--dry-run") && help.count("--link"));
  const std::string readme = ReadFile(std::string(TWINSIFT_SOURCE_DIR) + "/README.md");
  const std::size_t from = readme.find("## twinsift-cli");
  const std::size_t tableFrom = readme.find("| option |", from);
  const std::size_t tableTo = readme.find("\n\n", tableFrom);
  std::set<std::string> table = LongOptions(readme.substr(tableFrom, tableTo - tableFrom));
  for (const char* shown : {"--help", "--version"}) table.insert(shown);  // said in the text around
  EXPECT_EQ(table, help);
  EXPECT_EQ(LongOptions(ReadFile(std::string(TWINSIFT_SOURCE_DIR) + "/packaging/twinsift-cli.1")), help);
  const std::vector<std::string> parsed = LongOptionNames();
  EXPECT_EQ(std::set<std::string>(parsed.begin(), parsed.end()), help);
}

TEST(CliDocs, BashCompletionOffersOptionsAndTheirValues) {
  const std::string library = "/usr/share/bash-completion/bash_completion";
  if (!Exists(library)) GTEST_SKIP() << "bash-completion is not installed";
  TempTree t;
  const std::string script = t.write("complete.sh", R"(
source )" + library + R"(
source ")" + std::string(TWINSIFT_SOURCE_DIR) + R"(/packaging/twinsift-cli.bash-completion"
words() {
  COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  _twinsift_cli "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  echo "${COMPREPLY[*]}"
}
words ")" + TWINSIFT_CLI_PROGRAM + R"(" --ke
words ")" + TWINSIFT_CLI_PROGRAM + R"(" --keep ""
words ")" + TWINSIFT_CLI_PROGRAM + R"(" --link ""
words ")" + TWINSIFT_CLI_PROGRAM + R"(" --one
words ")" + TWINSIFT_CLI_PROGRAM + R"(" --min-size ""
)");
  const std::string out = t.path("out");
  ASSERT_EQ(std::system(("bash " + script + " > " + out + " 2>&1").c_str()), 0);
  EXPECT_EQ(ReadFile(out), "--keep\nnewest oldest first\nhard reflink\n--one-file-system\n\n");
}

TEST(CliDocs, InstallPutsTheManualPageAndCompletionInPlace) {
  TempTree prefix;
  const std::string log = prefix.path("install.log");
  const std::string command = std::string("\"") + TWINSIFT_CMAKE + "\" --install \"" + TWINSIFT_BUILD_DIR +
                              "\" --prefix \"" + prefix.path("usr") + "\" > \"" + log + "\" 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << ReadFile(log);
  EXPECT_TRUE(Exists(prefix.path("usr/bin/twinsift-cli")));
  EXPECT_TRUE(Exists(prefix.path("usr/share/man/man1/twinsift-cli.1.gz")));
  EXPECT_NE(ReadFile(prefix.path("usr/share/bash-completion/completions/twinsift-cli")).find("--link)"),
            std::string::npos);
}

}  // namespace
}  // namespace twinsift
