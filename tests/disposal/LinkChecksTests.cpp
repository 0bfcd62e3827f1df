/*
 * Tests two checks on open files: which metadata first tells two files apart, and whether a write
 * lease can be taken. The table test makes two files alike, applies one change from its case, then
 * asks for the difference in both argument orders and for both read and path-only descriptors.
 * Holder is a child process that keeps a file open for writing; it talks to the parent over two
 * pipes, one for "opened" and one for "let go". The lease tests take and release a lease, meet a
 * writer, let an opener break it, and try a file system without leases.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "CaseNames.h"
#include "LinkChecks.h"
#include "TempTree.h"

namespace twinsift::test {
namespace {

// Low byte first: 0x1234 is written as 0x34 then 0x12.
void PutLe16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}
void PutLe32(std::string& out, std::uint32_t v) {
  // Four bytes, from shift 0 up to shift 24, so the lowest byte comes first.
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// system.posix_acl_access as the kernel takes it: version 2, then (tag,
// permissions, id) entries sorted by tag. User 1 may read; the mask and
// the other entries match mode 0644, so setting it leaves the mode alone.
std::string AclGrantingUser1Read() {
  constexpr std::uint32_t kUndefinedId = 0xffffffff;
  std::string acl;
  PutLe32(acl, 2);
  const struct {
    std::uint16_t tag, perm;
    std::uint32_t id;
  } entries[] = {{0x01, 6, kUndefinedId}, {0x02, 4, 1}, {0x04, 4, kUndefinedId}, {0x10, 4, kUndefinedId},
                 {0x20, 4, kUndefinedId}};
  // Each entry takes 8 bytes: two 16-bit fields, then the 32-bit id. Five entries after the 4-byte
  // version make 44 bytes.
  for (const auto& e : entries) {
    PutLe16(acl, e.tag);
    PutLe16(acl, e.perm);
    PutLe32(acl, e.id);
  }
  return acl;
}

// security.capability in the version 2 form: cap_net_raw (13) permitted
// and effective.
std::string CapNetRaw() {
  // Five little-endian words, 20 bytes in all. Only the permitted word has a bit set.
  std::string cap;
  PutLe32(cap, 0x02000000 | 0x1);
  PutLe32(cap, 1u << 13);  // permitted, low word
  PutLe32(cap, 0);         // inheritable, low word
  PutLe32(cap, 0);
  PutLe32(cap, 0);
  return cap;
}

// Empty when set; else why the file system would not take it.
std::string SetAttribute(const std::string& path, const char* name, const std::string& value) {
  // Flag 0 creates the attribute or replaces it. The empty result means success, so callers only
  // test empty().
  if (::setxattr(path.c_str(), name, value.data(), value.size(), 0) == 0) return {};
  // strerror is called right after the failing setxattr, so errno still belongs to it.
  return std::string("this file system refuses ") + name + ": " + std::strerror(errno);
}

// One row of the table: the change to make and the exact text MetadataDifference must give, where
// "" means alike.
struct MetadataCase {
  const char* what;
  // Changes file `b` (and maybe `a`) away from the pair made alike; empty
  // when done, else a reason to skip.
  std::string (*change)(const std::string& a, const std::string& b);
  const char* expected;
};

// Leaves the pair alike. Its empty result means "done", not "skip".
std::string Nothing(const std::string&, const std::string&) { return {}; }

class MetadataTable : public ::testing::TestWithParam<MetadataCase> {};

TEST_P(MetadataTable, FirstDifferenceIsNamedForEveryOpenMode) {
  const MetadataCase& c = GetParam();
  TempTree tree;
  const std::string a = tree.write("a", "same bytes");
  const std::string b = tree.write("b", "same bytes");
  // Both modes are set explicitly so the umask cannot make them differ. The ACL below is built to
  // match 0644, so it leaves them equal.
  ASSERT_EQ(::chmod(a.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(b.c_str(), 0644), 0);
  // The change is made before the files are opened, so every descriptor sees the final state.
  const std::string skip = c.change(a, b);
  if (!skip.empty()) GTEST_SKIP() << skip;

  // The same text is expected from a readable descriptor and from an O_PATH one, which only names
  // the file.
  for (const int mode : {O_RDONLY, O_PATH}) {
    const int fa = ::open(a.c_str(), mode | O_CLOEXEC);
    const int fb = ::open(b.c_str(), mode | O_CLOEXEC);
    ASSERT_GE(fa, 0);
    ASSERT_GE(fb, 0);
    EXPECT_EQ(MetadataDifference(fa, fb), c.expected) << (mode == O_PATH ? "O_PATH" : "O_RDONLY");
    // Swapping the arguments checks that the answer is symmetric, so an attribute found only on b
    // is named either way round.
    EXPECT_EQ(MetadataDifference(fb, fa), c.expected) << (mode == O_PATH ? "O_PATH" : "O_RDONLY");
    ::close(fa);
    ::close(fb);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, MetadataTable,
    ::testing::Values(
        MetadataCase{"nothing", Nothing, ""},
        MetadataCase{"equal attributes of every kind",
                     [](const std::string& a, const std::string& b) {
                       // The same three attributes go on both files, so the expected answer stays
                       // "".
                       for (const std::string& f : {a, b}) {
                         for (const auto& [name, value] :
                              {std::pair<const char*, std::string>{"user.tag", "v"},
                               {"system.posix_acl_access", AclGrantingUser1Read()},
                               {"security.capability", CapNetRaw()}}) {
                           // The first attribute the file system refuses skips the whole case with
                           // its reason.
                           if (std::string why = SetAttribute(f, name, value); !why.empty()) return why;
                         }
                       }
                       return std::string();
                     },
                     ""},
        MetadataCase{"owner",
                     [](const std::string&, const std::string& b) {
                       // Changing the owner to user 1 needs privilege. When it is refused, the
                       // case is skipped rather than failed.
                       return ::chown(b.c_str(), 1, -1) == 0 ? std::string() : "chown refused";
                     },
                     "owner differs"},
        MetadataCase{"group",
                     [](const std::string&, const std::string& b) {
                       return ::chown(b.c_str(), -1, 1) == 0 ? std::string() : "chown refused";
                     },
                     "group differs"},
        MetadataCase{"mode", [](const std::string&, const std::string& b) {
                       ::chmod(b.c_str(), 0755);
                       return std::string();
                     },
                     "mode differs"},
        MetadataCase{"set user ID bit", [](const std::string&, const std::string& b) {
                       ::chmod(b.c_str(), 04644);
                       return std::string();
                     },
                     "mode differs"},
        MetadataCase{"user attribute value",
                     [](const std::string& a, const std::string& b) {
                       std::string why = SetAttribute(a, "user.tag", "one");
                       return why.empty() ? SetAttribute(b, "user.tag", "two") : why;
                     },
                     "extended attributes differ"},
        MetadataCase{"extra user attribute",
                     [](const std::string&, const std::string& b) { return SetAttribute(b, "user.extra", ""); },
                     "extended attributes differ"},
        MetadataCase{"ACL entry",
                     [](const std::string&, const std::string& b) {
                       // An ACL on b only must be reported as "ACL differs", not as the generic
                       // extended-attribute text.
                       return SetAttribute(b, "system.posix_acl_access", AclGrantingUser1Read());
                     },
                     "ACL differs"},
        MetadataCase{"file capability",
                     [](const std::string&, const std::string& b) {
                       return SetAttribute(b, "security.capability", CapNetRaw());
                     },
                     "capabilities differ"}),
    [](const auto& info) { return twinsift::test::CaseName(info.param.what); });

// A directory paired with a file gives "not a regular file". An invalid descriptor (-1) gives
// "cannot examine".
TEST(MetadataDifference, SomethingOtherThanARegularFileIsNeverAlike) {
  TempTree tree;
  const int file = ::open(tree.write("f", "x").c_str(), O_RDONLY | O_CLOEXEC);
  const int dir = ::open(tree.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_EQ(MetadataDifference(file, dir), "not a regular file");
  EXPECT_EQ(MetadataDifference(file, -1), "cannot examine");
  ::close(file);
  ::close(dir);
}

// A child process that keeps `path` open for writing until it goes.
class Holder {
 public:
  // The child reports through `ready` whether its open worked. It then blocks reading `done` until
  // the parent closes its write end and the read sees end of file.
  explicit Holder(const std::string& path) {
    int ready[2], done[2];
    if (::pipe(ready) != 0 || ::pipe(done) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(done[1]);
      const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      const char ok = fd >= 0 ? 'y' : 'n';
      // _exit skips the exit handlers the child inherited from the test process.
      if (::write(ready[1], &ok, 1) != 1) _exit(1);
      char c;
      [[maybe_unused]] const ssize_t n = ::read(done[0], &c, 1);  // returns when the parent lets go
      _exit(0);
    }
    ::close(ready[1]);
    ::close(done[0]);
    done_ = done[1];
    char ok = 'n';
    // This stays false if fork failed, if the child could not open the file, or if the pipe closed
    // without a byte.
    opened_ = pid_ > 0 && ::read(ready[0], &ok, 1) == 1 && ok == 'y';
    ::close(ready[0]);
  }
  // Closing `done_` wakes the child so it exits. waitpid then reaps it, so the file is no longer
  // held open once the destructor ends.
  ~Holder() {
    if (done_ >= 0) ::close(done_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  bool opened() const { return opened_; }

 private:
  pid_t pid_ = -1;
  int done_ = -1;
  bool opened_ = false;
};

TEST(WriteLease, FileNobodyElseHasOpenIsTakenAndGivenBack) {
  TempTree tree;
  const int fd = ::open(tree.write("f", "x").c_str(), O_RDONLY | O_CLOEXEC);
  // With no other open descriptor the lease is granted. F_GETLEASE reports F_WRLCK until the
  // release sets it back to F_UNLCK.
  ASSERT_EQ(TakeWriteLease(fd), LeaseResult::Taken);
  EXPECT_EQ(::fcntl(fd, F_GETLEASE), F_WRLCK);
  ReleaseLease(fd);
  EXPECT_EQ(::fcntl(fd, F_GETLEASE), F_UNLCK);
  ::close(fd);
}

TEST(WriteLease, FileHeldOpenForWritingByAnotherProcessIsInUse) {
  TempTree tree;
  const std::string f = tree.write("f", "x");
  Holder holder(f);
  ASSERT_TRUE(holder.opened());
  const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
  // Another process holds the file open for writing, so the write lease is refused; the refusal
  // must map to InUse.
  EXPECT_EQ(TakeWriteLease(fd), LeaseResult::InUse);
  ::close(fd);
}

// The kernel signals a lease's holder when someone opens the file; that
// must neither end this process nor keep the opener waiting past the
// release.
TEST(WriteLease, AnOpenerBreaksTheLeaseWithoutHarmingTheHolder) {
  TempTree tree;
  const std::string f = tree.write("f", "x");
  const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(TakeWriteLease(fd), LeaseResult::Taken);
  const pid_t opener = ::fork();
  // The child's exit status is 0 only if its open succeeded. That open waits while the lease is
  // held.
  if (opener == 0) _exit(::open(f.c_str(), O_RDONLY) >= 0 ? 0 : 1);
  ASSERT_GT(opener, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls every 5 ms, for up to 10 seconds, until the lease no longer reads F_WRLCK, which shows
  // the opener started a break.
  while (::fcntl(fd, F_GETLEASE) == F_WRLCK && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_NE(::fcntl(fd, F_GETLEASE), F_WRLCK) << "the opener never broke the lease";
  // Releasing lets the blocked open finish. The waitpid below then confirms that the opener got
  // the file.
  ReleaseLease(fd);
  int status = 0;
  ASSERT_EQ(::waitpid(opener, &status, 0), opener);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(fd);
}

TEST(WriteLease, FileSystemWithoutLeasesIsUnsupported) {
  // Files under /proc do not take leases, so TakeWriteLease must report Unsupported. Without /proc
  // the test is skipped.
  const int fd = ::open("/proc/version", O_RDONLY | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << "no /proc";
  EXPECT_EQ(TakeWriteLease(fd), LeaseResult::Unsupported);
  ::close(fd);
}

}  // namespace
}  // namespace twinsift::test
