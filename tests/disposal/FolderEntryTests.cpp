// A folder moved into the trash comes back whole: restored by renaming its
// entry back to the place its information file records, every folder is
// as it was (owner, group, mode with its set-group bit, access and default
// ACLs, user attributes, modification time, contents), also when the run
// that trashed it was interrupted or killed and a second run finished it.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "DisposalPlan.h"
#include "FolderDisposal.h"
#include "Recorders.h"
#include "SearchRun.h"
#include "TempTree.h"
#include "Trash.h"
#include "TreeAccess.h"

namespace twinsift::test {
namespace {

// What a restore must give back of one folder or file.
struct Look {
  uid_t owner = 0;
  gid_t group = 0;
  mode_t mode = 0;
  std::int64_t mtimeNs = 0;
  std::map<std::string, std::string> attributes;  // user.* and the ACLs
  std::string bytes;                              // a file's contents
  bool operator==(const Look&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Look& l) {
  os << l.owner << ":" << l.group << " " << std::oct << l.mode << std::dec << " mtime " << l.mtimeNs;
  for (const auto& [name, value] : l.attributes) os << " " << name << "(" << value.size() << ")";
  return os << " [" << l.bytes << "]";
}

Look LookAt(const std::string& path) {
  Look l;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return l;
  l.owner = st.st_uid;
  l.group = st.st_gid;
  l.mode = st.st_mode;
  l.mtimeNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  char names[4096];
  const ssize_t n = ::llistxattr(path.c_str(), names, sizeof names);
  for (ssize_t at = 0; at < n; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
    const std::string name = names + at;
    if (name.rfind("user.", 0) != 0 && name.rfind("system.posix_acl_", 0) != 0) continue;
    char value[4096];
    const ssize_t size = ::lgetxattr(path.c_str(), name.c_str(), value, sizeof value);
    if (size >= 0) l.attributes[name] = std::string(value, static_cast<std::size_t>(size));
  }
  if (S_ISREG(st.st_mode)) l.bytes = ReadFile(path);
  return l;
}

// Everything below `root` (itself as ""), by relative name.
std::map<std::string, Look> TreeLook(const std::string& root, const std::string& rel = {}) {
  std::map<std::string, Look> all;
  const std::string path = rel.empty() ? root : root + "/" + rel;
  all[rel] = LookAt(path);
  if (!S_ISDIR(all[rel].mode)) return all;
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return all;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  }
  ::closedir(dir);
  for (const std::string& name : names) all.merge(TreeLook(root, rel.empty() ? name : rel + "/" + name));
  return all;
}

// A POSIX ACL as the kernel stores it in its attribute: version 2, then
// (tag, permissions, id) entries in order of tag and id.
std::string Acl(std::initializer_list<std::tuple<std::uint16_t, std::uint16_t, std::uint32_t>> entries) {
  std::string value;
  auto put = [&value](const void* p, std::size_t n) { value.append(static_cast<const char*>(p), n); };
  const std::uint32_t version = 2;
  put(&version, 4);
  for (const auto& [tag, perm, id] : entries) {
    put(&tag, 2);
    put(&perm, 2);
    put(&id, 4);
  }
  return value;
}
constexpr std::uint16_t kUserObj = 1, kUser = 2, kGroupObj = 4, kMask = 0x10, kOther = 0x20;
constexpr std::uint32_t kNoId = 0xffffffff;

std::vector<std::string> NamesIn(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (const dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  }
  ::closedir(d);
  return names;
}

std::atomic<bool> gCancel{false};
std::atomic<int> gChecks{0};
int gStopAt = 0;
bool gKill = false;
// Counts the checks before each act; at gStopAt the run is interrupted
// (Ctrl+C: the cancellation flag) or killed (the process ends at once,
// nothing of it cleans up).
void StopAtCheck(int, const char*) {
  if (++gChecks != gStopAt) return;
  if (gKill) ::_exit(0);
  gCancel = true;
}

class FolderEntry : public ::testing::Test {
 protected:
  TempTree t, home;
  ScopedEnv h{"HOME", home.root().c_str()}, x{"XDG_DATA_HOME", nullptr};
  std::string trash = home.path(".local/share/Trash");

  // Two identical folders a/ and b/; b/ and its folders carry every kind
  // of metadata a restore must give back. Empty when all of it could be
  // set, else why not.
  std::string makeFolders() {
    for (const std::string top : {"a", "b"}) {
      t.write(top + "/f1", "one");
      for (int i = 0; i < 6; ++i) t.write(top + "/sub/g" + std::to_string(i), "gee " + std::to_string(i));
      t.write(top + "/sub/deep/f3", "three");
      t.mkdir(top + "/hollow");
    }
    const std::string b = t.path("b");
    if (::chown(b.c_str(), 1234, 5678) != 0 || ::chown(t.path("b/sub").c_str(), 4321, 8765) != 0) {
      return "chown refused";
    }
    const std::string access = Acl({{kUserObj, 7, kNoId}, {kUser, 5, 1234}, {kGroupObj, 5, kNoId}, {kMask, 7, kNoId},
                                    {kOther, 5, kNoId}});
    const std::string deflt = Acl({{kUserObj, 7, kNoId}, {kUser, 7, 1234}, {kGroupObj, 5, kNoId}, {kMask, 7, kNoId},
                                   {kOther, 0, kNoId}});
    if (::setxattr(b.c_str(), "system.posix_acl_access", access.data(), access.size(), 0) != 0 ||
        ::setxattr(b.c_str(), "system.posix_acl_default", deflt.data(), deflt.size(), 0) != 0) {
      return std::string("no ACLs here: ") + std::strerror(errno);
    }
    if (::setxattr(b.c_str(), "user.note", "shared", 6, 0) != 0 ||
        ::setxattr(t.path("b/sub").c_str(), "user.origin", "camera", 6, 0) != 0) {
      return std::string("no user attributes here: ") + std::strerror(errno);
    }
    ::chmod(b.c_str(), 02775);
    ::chmod(t.path("b/sub").c_str(), 0750);
    ::chmod(t.path("b/sub/deep").c_str(), 0500);
    ::chmod(t.path("b/hollow").c_str(), 0711);
    // Old times, set last (deepest first).
    std::int64_t when = 1000000000;
    for (const char* rel : {"b/sub/deep", "b/sub", "b/hollow", "b"}) t.setMtime(rel, when += 86400);
    return {};
  }

  // Searches a/ and b/ and carries out what the search found, keeping the
  // copies in a/ and moving the others into the trash.
  DisposalReport run(const CancelFlag* cancel = nullptr) {
    SearchScope scope;
    scope.Folders = FolderSearch::Identical;
    NullProgressSink progress;
    RecordingMessages messages;
    SearchResult result =
        RunSearch({t.path("a/"), t.path("b/")}, SearchOptions(), scope, RealFileSystem(), progress, messages);
    DisposalRequest request;
    request.Recycle = true;
    request.Keep.Rule = KeepRule::First;
    request.Keep.SearchDirectories = {t.path("a/"), t.path("b/")};
    PosixFileOps files;
    DesktopTrash desktop;
    const FolderPlan plan = PlanFolderDisposal(result.Folders, request, files, &desktop);
    const DisposalPlan filePlan = PlanDisposal(result.Groups, request, files, &desktop);
    return CarryOutPlan(filePlan, files, desktop, cancel, &plan);
  }

  // Renames the entry `name` back to the place its information file
  // records, as a file manager restores it.
  void restore(const std::string& name) {
    const std::string info = ReadFile(trash + "/info/" + name + ".trashinfo");
    const std::size_t at = info.find("Path=");
    ASSERT_NE(at, std::string::npos) << info;
    std::string path;
    ASSERT_TRUE(TrashInfoUnescape(info.substr(at + 5, info.find('\n', at) - at - 5), path));
    ASSERT_EQ(::rename((trash + "/files/" + name).c_str(), path.c_str()), 0) << path << ": " << std::strerror(errno);
    ::unlink((trash + "/info/" + name + ".trashinfo").c_str());
  }
};

TEST_F(FolderEntry, ARestoredFolderIsAsItWas) {
  if (::geteuid() != 0) GTEST_SKIP() << "owners can be given only as root";
  if (const std::string why = makeFolders(); !why.empty()) GTEST_SKIP() << why;
  const auto before = TreeLook(t.path("b"));
  const DisposalReport report = run();
  ASSERT_EQ(report.Folders.Removed, 1u);
  EXPECT_FALSE(Exists(t.path("b")));
  EXPECT_EQ(ReadFile(trash + "/info/b.trashinfo").find("Unfinished"), std::string::npos);
  restore("b");
  EXPECT_EQ(TreeLook(t.path("b")), before);
}

// Interrupted after some of b/'s files went (by the cancellation flag, or
// killed outright), then a second run of the same search: one entry holds
// the whole folder, nothing of it is left in place, and one restore gives
// it all back as it was.
TEST_F(FolderEntry, ASecondRunFinishesTheEntryTheFirstBegan) {
  if (::geteuid() != 0) GTEST_SKIP() << "owners can be given only as root";
  for (const bool kill : {false, true}) {
    for (const int stopAt : {2, 5}) {
      SCOPED_TRACE(std::string(kill ? "killed" : "interrupted") + " at check " + std::to_string(stopAt));
      ASSERT_EQ(::system(("rm -rf '" + t.path("a") + "' '" + t.path("b") + "' '" + trash + "'").c_str()), 0);
      if (const std::string why = makeFolders(); !why.empty()) GTEST_SKIP() << why;
      const auto before = TreeLook(t.path("b"));
      gCancel = false;
      gChecks = 0;
      gStopAt = stopAt;
      gKill = kill;
      SetCheckHookForTesting(StopAtCheck);
      if (kill) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
          // On a thread of its own: a thread's ring of the kernel's
          // (io_uring) is shared with the parent across fork, and the
          // main thread's was made before it.
          std::thread([this] { run(); }).join();
          ::_exit(1);  // never reached the kill
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the run was not killed midway";
      } else {
        EXPECT_TRUE(run(&gCancel).Cancelled);
      }
      SetCheckHookForTesting(nullptr);

      // What the first run left: part of the folder in place, an
      // unfinished entry with the rest, whose top folder already carries
      // the original's owner and mode.
      ASSERT_TRUE(Exists(t.path("b/sub")));
      ASSERT_EQ(NamesIn(trash + "/files"), std::vector<std::string>{"b"});
      EXPECT_NE(ReadFile(trash + "/info/b.trashinfo").find("Unfinished"), std::string::npos);
      // (A killed run leaves the original's times in an attribute of the
      // program's own, for the next run.)
      Look top = LookAt(trash + "/files/b");
      EXPECT_EQ(top.attributes.erase("user.twinsift.times"), kill ? 1u : 0u);
      EXPECT_EQ(top.mode & 07777, 02775u);
      EXPECT_EQ(top.owner, 1234u);
      EXPECT_EQ(top.attributes, before.at("").attributes);

      const DisposalReport second = run();
      EXPECT_EQ(second.FoldersFinished, 1u);
      EXPECT_FALSE(Exists(t.path("b")));
      EXPECT_EQ(NamesIn(trash + "/files"), std::vector<std::string>{"b"});
      EXPECT_EQ(NamesIn(trash + "/info"), std::vector<std::string>{"b.trashinfo"});
      EXPECT_EQ(ReadFile(trash + "/info/b.trashinfo").find("Unfinished"), std::string::npos);
      restore("b");
      EXPECT_EQ(TreeLook(t.path("b")), before);
      EXPECT_EQ(ReadFile(t.path("a/sub/deep/f3")), "three");
    }
  }
}

// Killed after the last file went and before the emptied folders did:
// the next run finds nothing alike, yet moves the emptied folders into the
// entry, and the entry's folders keep their times although the last moves
// into them were never followed by giving their times back.
TEST_F(FolderEntry, EmptiedFoldersLeftByAKilledRunGoWithTheirEntry) {
  if (::geteuid() != 0) GTEST_SKIP() << "owners can be given only as root";
  for (const std::string top : {"a", "b"}) {
    t.write(top + "/f1", "one");
    t.write(top + "/f2", "two");
    t.mkdir(top + "/hollow");
    t.mkdir(top + "/sub/deep");
  }
  ASSERT_EQ(::chown(t.path("b").c_str(), 1234, 5678), 0);
  ASSERT_EQ(::chmod(t.path("b").c_str(), 02775), 0);
  if (::setxattr(t.path("b/sub").c_str(), "user.origin", "camera", 6, 0) != 0) {
    GTEST_SKIP() << "no user attributes here: " << std::strerror(errno);
  }
  ::chmod(t.path("b/hollow").c_str(), 0711);
  std::int64_t when = 1000000000;
  for (const char* rel : {"b/sub/deep", "b/sub", "b/hollow", "b"}) t.setMtime(rel, when += 86400);
  const auto before = TreeLook(t.path("b"));

  gChecks = 0;
  gStopAt = 1;
  gKill = true;
  SetCheckHookForTesting(StopAtCheck);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::thread([this] { run(); }).join();
    ::_exit(1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  SetCheckHookForTesting(nullptr);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the run was not killed midway";
  // The files the killed run would have moved next, moved as it moves them.
  for (const char* name : {"f1", "f2"}) {
    ASSERT_EQ(::rename(t.path(std::string("b/") + name).c_str(), (trash + "/files/b/" + name).c_str()), 0);
  }

  const DisposalReport second = run();
  EXPECT_EQ(second.FoldersFinished, 1u);
  EXPECT_FALSE(Exists(t.path("b")));
  EXPECT_EQ(NamesIn(trash + "/files"), std::vector<std::string>{"b"});
  EXPECT_EQ(ReadFile(trash + "/info/b.trashinfo").find("Unfinished"), std::string::npos);
  restore("b");
  EXPECT_EQ(TreeLook(t.path("b")), before);
}

}  // namespace
}  // namespace twinsift::test
