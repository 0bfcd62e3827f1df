/*
 * These tests cover moving files into the desktop trash. The home trash sits under XDG_DATA_HOME
 * or HOME/.local/share, and other mounts use a .Trash-uid folder or a shared sticky .Trash at
 * their top. Each move is checked by reading the trash back: every information file's Path= is
 * decoded with TrashInfoUnescape and matched with the bytes stored under the same name in files/.
 * Refusals (a missing file, a folder that can't be made, links, folders of another user, a changed
 * file, a full or memory file system) must leave the file where it was and add nothing. The
 * handle-based moveToTrash and canTrash report a TrashOutcome whose Reason text is checked word
 * for word. OtherFileSystemTrashTest needs real mounts and skips when ScratchMount cannot make
 * one.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <fcntl.h>
#include <linux/fs.h>
#include <set>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "DisposalFakes.h"
#include "ScratchMount.h"
#include "Trash.h"

namespace twinsift::test {
namespace {

// Runs with HOME at a new, empty folder, XDG_DATA_HOME unset and the
// current directory elsewhere, as on a fresh account.
class TrashTest : public ::testing::Test {
 protected:
  // home serves as HOME, files holds the files to trash, and cwd becomes the current directory.
  // That makes anything created relative to the current directory visible there.
  TempTree home, files, cwd;
  // Members initialise in declaration order, so the trees exist before home.root() is read here.
  ScopedEnv homeEnv{"HOME", home.root().c_str()};
  // With XDG_DATA_HOME unset, the home trash falls back to HOME/.local/share/Trash.
  ScopedEnv dataEnv{"XDG_DATA_HOME", nullptr};
  std::string savedCwd;

  void SetUp() override {
    char buf[4096];
    // If getcwd fails, "/" is used, so TearDown still has a directory to return to.
    savedCwd = getcwd(buf, sizeof buf) ? buf : "/";
    ASSERT_EQ(chdir(cwd.root().c_str()), 0);
  }
  void TearDown() override {
    // A failure to return is recorded but does not stop the run.
    if (chdir(savedCwd.c_str()) != 0) ADD_FAILURE() << "cannot return to " << savedCwd;
  }
  std::string trashDir() const { return home.path(".local/share/Trash"); }
};

TEST_F(TrashTest, FreshHomeGetsARestorableHomeTrash) {
  const std::string f = files.write("dir with space/report 100%.txt", "contents");
  DesktopTrash trash;
  ASSERT_TRUE(trash.moveToTrash(f));
  EXPECT_FALSE(Exists(f));
  EXPECT_FALSE(Exists(cwd.path("files")));  // the library's fault did not strike

  // The data folder was made private, as the XDG rules ask.
  EXPECT_EQ(ModeOf(home.path(".local")), 0700u);
  EXPECT_EQ(ModeOf(home.path(".local/share")), 0700u);

  // Exactly one file in files/, holding the bytes, and its .trashinfo.
  std::vector<std::string> trashed;
  // Every entry in files/ is collected; there must be exactly one.
  for (const auto& e : std::filesystem::directory_iterator(trashDir() + "/files")) trashed.push_back(e.path());
  ASSERT_EQ(trashed.size(), 1u);
  EXPECT_EQ(ReadFile(trashed[0]), "contents");
  const std::string name = std::filesystem::path(trashed[0]).filename();
  // The information file is named after the trashed file plus ".trashinfo".
  const std::string info = ReadFile(trashDir() + "/info/" + name + ".trashinfo");
  // rfind at position 0 is true only when the text begins with the header.
  EXPECT_EQ(info.rfind("[Trash Info]\n", 0), 0u) << info;
  std::string expectedPath = "Path=" + files.root() + "/dir%20with%20space/report%20100%25.txt\n";
  EXPECT_NE(info.find(expectedPath), std::string::npos) << info;
  // Only that DeletionDate starts a line is checked, not its value.
  EXPECT_NE(info.find("\nDeletionDate="), std::string::npos) << info;
}

TEST_F(TrashTest, InfoPathIsEscapedForEveryName) {
  struct Case {
    std::string rel, escaped;
  };
  // '%' is itself escaped, so "%41" is not read back as 'A'. A newline and each byte of a
  // multi-byte UTF-8 character are escaped one byte at a time in upper-case hex. A plain name
  // passes unchanged.
  const std::vector<Case> cases = {
      {"a%41b", "a%2541b"},
      {"line\nbreak", "line%0Abreak"},
      {"caf\xC3\xA9 \xE2\x82\xAC", "caf%C3%A9%20%E2%82%AC"},
      {"plain-name_1.txt", "plain-name_1.txt"},
  };
  DesktopTrash trash;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.escaped);
    const std::string f = files.write(c.rel, "1");
    ASSERT_TRUE(trash.moveToTrash(f));
    bool found = false;
    for (const auto& e : std::filesystem::directory_iterator(trashDir() + "/info")) {
      const std::string info = ReadFile(e.path());
      // The info folder fills up across cases, so every information file is searched. The trailing
      // "\nDeletionDate=" makes sure the Path= value ends exactly at the escaped name.
      found = found || info.find("Path=" + files.root() + "/" + c.escaped + "\nDeletionDate=") != std::string::npos;
    }
    EXPECT_TRUE(found);
  }
  // A relative name, with "." and ".." in it, through the current directory.
  const std::string f = cwd.write("sub/r%r", "1");
  // The relative name, with its "." and "..", must be recorded as the absolute place under the
  // current directory.
  ASSERT_TRUE(trash.moveToTrash("./sub/../sub/r%r"));
  EXPECT_FALSE(Exists(f));
  bool found = false;
  for (const auto& e : std::filesystem::directory_iterator(trashDir() + "/info")) {
    found = found || ReadFile(e.path()).find("Path=" + cwd.root() + "/sub/r%25r\n") != std::string::npos;
  }
  EXPECT_TRUE(found);
}

TEST_F(TrashTest, XdgDataHomeIsHonoured) {
  TempTree data;
  const std::string where = data.path("deeper/share");
  // "deeper/share" does not exist yet, so the trash and its missing parents must be made there,
  // and HOME's .local must not be made.
  setenv("XDG_DATA_HOME", where.c_str(), 1);
  const std::string f = files.write("x", "1");
  ASSERT_TRUE(DesktopTrash().moveToTrash(f));
  EXPECT_TRUE(Exists(where + "/Trash/info"));
  EXPECT_FALSE(Exists(home.path(".local")));
}

TEST_F(TrashTest, WhatCannotBeTrashedStaysWhereItWas) {
  DesktopTrash trash;
  EXPECT_FALSE(trash.moveToTrash(files.path("missing")));
  EXPECT_FALSE(trash.moveToTrash(""));
  // A directory given to the path form is refused, as are a missing file and an empty name.
  EXPECT_FALSE(trash.moveToTrash(files.root()));  // a directory
  // A home trash that can't be made: nothing moves, and no other trash is
  // made up in its place.
  files.write("not-a-folder", "");
  // A path through a regular file, so no folder can be made there.
  setenv("XDG_DATA_HOME", files.path("not-a-folder/share").c_str(), 1);
  const std::string f = files.write("y", "1");
  EXPECT_FALSE(trash.moveToTrash(f));
  EXPECT_EQ(ReadFile(f), "1");
  // Nor does a per-mount .Trash-uid appear in the current directory in its place.
  EXPECT_FALSE(Exists(cwd.path(".Trash-" + std::to_string(geteuid()))));
}

// What the trash holds: each information file's Path= decoded, with the
// bytes of the file it stands for.
struct Trashed {
  // original is the decoded Path= (absolute), bytes is the content stored in files/, and name is
  // the entry's name there.
  std::string original, bytes, name;
};
// On another file system, Path= is relative to the mount's top. Passing topdir rebuilds the full
// name so it can be compared with the name that was trashed.
std::vector<Trashed> TrashContents(const std::string& trash, const std::string& topdir = "") {
  std::vector<Trashed> out;
  if (!Exists(trash + "/info")) return out;
  for (const auto& e : std::filesystem::directory_iterator(trash + "/info")) {
    const std::string info = ReadFile(e.path());
    // 6 is the length of "\nPath=", so from points at the value, which runs to the next newline.
    const std::size_t from = info.find("\nPath=") + 6, to = info.find('\n', from);
    Trashed t;
    EXPECT_TRUE(TrashInfoUnescape(info.substr(from, to - from), t.original)) << info;
    if (!topdir.empty()) t.original = topdir + "/" + t.original;
    std::string name = e.path().filename();
    // 10 is the length of ".trashinfo", so what is left is the name of the matching entry in
    // files/.
    t.name = name.substr(0, name.size() - 10);
    // 255 bytes is the usual per-name limit. So a stored name must be at most 245 bytes, shorter
    // than the 255-byte names trashed below.
    EXPECT_LE(name.size(), 255u);
    t.bytes = ReadFile(trash + "/files/" + t.name);
    out.push_back(t);
  }
  return out;
}

TEST_F(TrashTest, EveryNameIsRestorableByteForByte) {
  const std::string longName(255, 'n');
  // Adding ".trashinfo" would give 258 bytes, so this name too needs a shorter form in the trash.
  const std::string nearLimit = std::string(240, 'm') + "\xC3\xA9\xC3\xA9.txt";  // 248 bytes, UTF-8
  const std::vector<std::string> names = {
      "caf\xE9",                          // Latin-1: not valid UTF-8
      "\xFF\xFE" "dir1/inner file",      // not valid UTF-8 in a directory above
      "line\nbreak", "100%", "a blank", "-leading-dash", longName, longName, nearLimit, nearLimit,
  };
  DesktopTrash trash;
  // Names appearing twice write and trash the same full name twice with different bytes. Each must
  // get its own place, and a multiset of (name, bytes) pairs catches a lost or merged entry.
  std::multiset<std::pair<std::string, std::string>> expected;
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string f = files.write(names[i], "bytes " + std::to_string(i));
    ASSERT_TRUE(trash.moveToTrash(f));
    EXPECT_FALSE(Exists(f));
    expected.insert({f, "bytes " + std::to_string(i)});
  }
  std::multiset<std::pair<std::string, std::string>> got;
  for (const Trashed& t : TrashContents(trashDir())) got.insert({t.original, t.bytes});
  EXPECT_EQ(got, expected);
}

TEST_F(TrashTest, ManyFilesOfOneNameEachGetTheirOwnPlace) {
  DesktopTrash trash;
  // Two hundred files share one name from different folders, and each must get a distinct entry in
  // the trash.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(trash.moveToTrash(files.write(std::to_string(i) + "/index.html", "x")));
  EXPECT_EQ(TrashContents(trashDir()).size(), 200u);
}

// "lnk/../data" is where the kernel goes: the target of lnk, up one, data.
TEST_F(TrashTest, TheRealPlaceIsRecordedNotTheNameAsTyped) {
  files.mkdir("real/inner");
  const std::string f = files.write("real/data/f", "here");
  // lnk points to real/inner, so the kernel reads "lnk/../data" as real/data. A purely textual
  // cleanup would give the current directory's data instead.
  ASSERT_EQ(::symlink(files.path("real/inner").c_str(), cwd.path("lnk").c_str()), 0);
  ASSERT_TRUE(DesktopTrash().moveToTrash("lnk/../data/f"));
  EXPECT_FALSE(Exists(f));
  const std::vector<Trashed> got = TrashContents(trashDir());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].original, f);
  EXPECT_FALSE(Exists(cwd.path(".Trash-" + std::to_string(geteuid()))));
}

TEST_F(TrashTest, DirectoryDeeperThanOnePathCanName) {
  // deepDirectory returns a folder whose full name is too long for one path. Path= must still
  // record the whole of it.
  const std::string deep = files.deepDirectory("deep");
  TempTree::writeAt(deep, "f", "deep bytes");
  ASSERT_TRUE(DesktopTrash().moveToTrash(deep + "/f"));
  const std::vector<Trashed> got = TrashContents(trashDir());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].original, deep + "/f");
  EXPECT_EQ(got[0].bytes, "deep bytes");
}

TEST_F(TrashTest, AFileInTheTrashIsNotTrashedAgain) {
  DesktopTrash trash;
  ASSERT_TRUE(trash.moveToTrash(files.write("x", "1")));
  const std::vector<Trashed> before = TrashContents(trashDir());
  ASSERT_EQ(before.size(), 1u);
  // Asked to trash its own entry, the trash refuses, and the count stays at one.
  EXPECT_FALSE(trash.moveToTrash(trashDir() + "/files/" + before[0].name));
  EXPECT_EQ(TrashContents(trashDir()).size(), 1u);
}

// Root may write anywhere, so a folder the user can't write is played by
// an immutable one, or by a link where a folder belongs.
TEST_F(TrashTest, AnInfoFolderThatCannotBeWrittenRefusesAndLeavesNoTrace) {
  DesktopTrash trash;
  // The first move makes the trash folders, so later refusals come from the info folder's state
  // and not from a missing one.
  ASSERT_TRUE(trash.moveToTrash(files.write("first", "1")));
  const std::string f = files.write("second", "2");
  const std::string info = trashDir() + "/info";
  const int fd = ::open(info.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  int flags = 0;
  // The comma operator sets the flag, then asks to apply it. That needs the right to change
  // immutable flags, and fails on file systems that lack them.
  const bool immutable = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                         (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
  if (immutable) {
    EXPECT_FALSE(trash.moveToTrash(f));
    EXPECT_EQ(ReadFile(f), "2");
    // The flag is cleared so the rename below, and the cleanup of the tree, can change the folder.
    flags &= ~FS_IMMUTABLE_FL;
    ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
  }
  ::close(fd);
  std::filesystem::rename(info, trashDir() + "/info-elsewhere");
  // info becomes a link to a real, writable folder. The trash must refuse it rather than follow
  // it.
  ASSERT_EQ(::symlink((trashDir() + "/info-elsewhere").c_str(), info.c_str()), 0);
  EXPECT_FALSE(trash.moveToTrash(f));
  EXPECT_EQ(ReadFile(f), "2");
  // files/ still holds only the first file, so the refused move left nothing behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(trashDir() + "/files"),
                          std::filesystem::directory_iterator()),
            1);
  // The skip comes at the end, so the link case's expectations still count.
  if (!immutable) GTEST_SKIP() << "this file system has no immutable flag; only the link case ran";
}

// Trashes `fullName` through a handle on its folder, as the disposal does.
TrashOutcome TrashThroughHandle(Trash& trash, const std::string& fullName,
                                const std::function<bool(const struct stat&)>& stillRecorded =
                                    [](const struct stat& st) { return S_ISREG(st.st_mode); }) {
  // The handle is on the parent folder. Only the last component is passed as the name, while the
  // full name is passed for Path=. The default check accepts any regular file.
  const int dir = ::open(std::filesystem::path(fullName).parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  // A refusal with a reason of the test's own, so it can't be mistaken for the trash's.
  if (dir < 0) return {false, "test: the folder cannot be opened"};
  const TrashOutcome out = trash.moveToTrash(dir, std::filesystem::path(fullName).filename(), fullName, stillRecorded);
  ::close(dir);
  return out;
}

TrashOutcome CanTrashIn(Trash& trash, const std::string& folder) {
  // canTrash is asked with only a folder handle, before anything is moved.
  const int dir = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return {false, "test: the folder cannot be opened"};
  const TrashOutcome out = trash.canTrash(dir);
  ::close(dir);
  return out;
}

// Every name below `root`, links not followed.
std::set<std::string> Listing(const std::string& root) {
  std::set<std::string> names;
  // By default the recursive iterator does not descend through links to folders, so a link is
  // listed but its target's contents are not.
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) names.insert(e.path());
  return names;
}

// Root with another user's HOME (as sudo -E leaves it), or with a home
// trash some other user could have placed or redirected.
TEST_F(TrashTest, AHomeTrashNotTheUsersOwnIsNeverUsedNorMade) {
  // A uid other than the running user's. The chown calls below need root.
  constexpr uid_t kAlice = 1000;
  struct Case {
    const char* what;
    std::function<void(TempTree& home, TempTree& elsewhere)> arrange;
    bool xdg;  // XDG_DATA_HOME at home/data/share instead of HOME
  };
  const std::vector<Case> cases = {
      {"HOME is another user's, .local not made yet",
       [](TempTree& h, TempTree&) {
         ASSERT_EQ(::chmod(h.root().c_str(), 0700), 0);
         // HOME is private and owned by that other uid.
         ASSERT_EQ(::chown(h.root().c_str(), kAlice, -1), 0);
       },
       false},
      {"the trash is a link to another folder",
       [](TempTree& h, TempTree& e) {
         h.mkdir(".local/share");
         ASSERT_EQ(::symlink(e.root().c_str(), h.path(".local/share/Trash").c_str()), 0);
         // lchown changes the owner of the link itself, not its target.
         ASSERT_EQ(::lchown(h.path(".local/share/Trash").c_str(), kAlice, -1), 0);
       },
       false},
      {"share is a link to another folder",
       [](TempTree& h, TempTree& e) {
         h.mkdir(".local");
         // The target already holds files/ and info/, so it would be a usable trash if the link
         // were followed.
         e.mkdir("Trash/files");
         e.mkdir("Trash/info");
         ASSERT_EQ(::symlink(e.root().c_str(), h.path(".local/share").c_str()), 0);
       },
       false},
      {".local is another user's",
       [](TempTree& h, TempTree&) { ASSERT_EQ(::chown(h.mkdir(".local").c_str(), kAlice, -1), 0); }, false},
      {"info inside the trash is another user's",
       [](TempTree& h, TempTree&) {
         h.mkdir(".local/share/Trash/files");
         ASSERT_EQ(::chown(h.mkdir(".local/share/Trash/info").c_str(), kAlice, -1), 0);
       },
       false},
      {"XDG_DATA_HOME lies in another user's folder",
       [](TempTree& h, TempTree&) { ASSERT_EQ(::chown(h.mkdir("data").c_str(), kAlice, -1), 0); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Fresh trees and environment for each case, undone at the end of the iteration.
    TempTree otherHome, elsewhere, mine;
    ScopedEnv homeVar("HOME", otherHome.root().c_str());
    ScopedEnv xdgVar("XDG_DATA_HOME", c.xdg ? otherHome.path("data/share").c_str() : nullptr);
    c.arrange(otherHome, elsewhere);
    const std::string f = mine.write("private/secret", "secret");
    ASSERT_EQ(::chmod(f.c_str(), 0600), 0);
    // The file and its folder are private, so moving it into a trash another user controls would
    // expose it.
    ASSERT_EQ(::chmod(mine.path("private").c_str(), 0700), 0);
    // Both trees are listed now and again at the end, to show nothing was made, moved or
    // redirected in either.
    const std::set<std::string> homeBefore = Listing(otherHome.root()), elsewhereBefore = Listing(elsewhere.root());

    DesktopTrash trash;
    // canTrash refuses with the same reason as the move itself.
    const TrashOutcome can = CanTrashIn(trash, mine.path("private"));
    EXPECT_FALSE(can.Moved);
    EXPECT_EQ(can.Reason, "the home trash is not the user's own");
    const TrashOutcome out = TrashThroughHandle(trash, f);
    EXPECT_FALSE(out.Moved);
    EXPECT_EQ(out.Reason, "the home trash is not the user's own");
    // The path form refuses too, and the file keeps its bytes.
    EXPECT_FALSE(trash.moveToTrash(f));
    EXPECT_EQ(ReadFile(f), "secret");
    EXPECT_EQ(Listing(otherHome.root()), homeBefore);
    EXPECT_EQ(Listing(elsewhere.root()), elsewhereBefore);
  }
}

TEST_F(TrashTest, AMissingHomeTrashOfTheUsersOwnIsMadePrivateAndUsed) {
  DesktopTrash trash;
  EXPECT_TRUE(CanTrashIn(trash, files.root()).Moved);
  // Asking whether a trash is usable creates nothing. The folders appear only on the first real
  // move.
  EXPECT_TRUE(std::filesystem::is_empty(home.root()));  // asking made nothing

  // Path= is the name given, byte for byte, even where it is not the real
  // place (here through a link).
  const std::string f = files.write("d/caf\xE9", "1");
  ASSERT_EQ(::symlink(files.path("d").c_str(), cwd.path("via").c_str()), 0);
  // Unlike the path form, which records the resolved place, the handle form records this name
  // through the link.
  const std::string given = cwd.path("via/caf\xE9");
  const TrashOutcome out = TrashThroughHandle(trash, given);
  ASSERT_TRUE(out.Moved) << out.Reason;
  // A successful move reports an empty reason.
  EXPECT_EQ(out.Reason, "");
  EXPECT_FALSE(Exists(f));
  // The trash folder, files/ and info/ are each made mode 0700.
  for (const char* folder : {"", "/files", "/info"}) EXPECT_EQ(ModeOf(trashDir() + folder), 0700u) << folder;
  const std::vector<Trashed> got = TrashContents(trashDir());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].original, given);
  EXPECT_EQ(got[0].bytes, "1");
}

TEST_F(TrashTest, AFileChangedSinceTheSearchStaysAndLeavesNoInformationFile) {
  const std::string f = files.write("f", "1");
  struct stat recorded;
  ASSERT_EQ(::lstat(f.c_str(), &recorded), 0);
  DesktopTrash trash;
  int asked = 0;
  // The check is called once, with the stat of the file the handle reaches. Returning false stands
  // for a file written since it was recorded.
  const TrashOutcome out = TrashThroughHandle(trash, f, [&](const struct stat& now) {
    ++asked;
    EXPECT_EQ(now.st_ino, recorded.st_ino);
    // As if the file had been written to since it was recorded.
    return false;
  });
  EXPECT_FALSE(out.Moved);
  EXPECT_EQ(out.Reason, "changed since the search");
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(ReadFile(f), "1");
  // The folders were made, yet info/ and files/ are empty: the refusal kept no information file
  // and moved nothing.
  ASSERT_TRUE(Exists(trashDir() + "/info"));
  EXPECT_TRUE(std::filesystem::is_empty(trashDir() + "/info"));
  EXPECT_TRUE(std::filesystem::is_empty(trashDir() + "/files"));
}

// A USB drive: another file system, its own trash at its top directory.
class OtherFileSystemTrashTest : public TrashTest {
 protected:
  // Holds the mount images and mount points.
  TempTree scratch;
  // Used to build the per-mount ".Trash-" + uid folder name.
  std::string uid = std::to_string(geteuid());
};

TEST_F(OtherFileSystemTrashTest, GoesToTheTrashOfItsTopDirectoryWithARelativePath) {
  ScratchMount usb = ScratchMount::Ext4(scratch.root(), scratch.path("usb"), 16);
  // Mounting may be impossible here, for example without privileges. The helper's reason is shown
  // then.
  if (!usb.ok()) GTEST_SKIP() << usb.why();
  const std::string top = usb.where();
  std::filesystem::create_directories(top + "/photos/\xFF\xFE" "dir1");
  // Both the folder and the file name hold bytes that are not valid UTF-8.
  const std::string f = top + "/photos/\xFF\xFE" "dir1/p\xE9.jpg";
  std::ofstream(f, std::ios::binary) << "jpeg";
  DesktopTrash trash;
  ASSERT_TRUE(trash.moveToTrash(f));
  EXPECT_FALSE(Exists(f));
  EXPECT_EQ(ModeOf(top + "/.Trash-" + uid), 0700u);
  const std::string info = ReadFile(top + "/.Trash-" + uid + "/info/p\xE9.jpg.trashinfo");
  // Relative to the mount's top, with every byte above 127 escaped.
  EXPECT_NE(info.find("\nPath=photos/%FF%FEdir1/p%E9.jpg\n"), std::string::npos) << info;
  const std::vector<Trashed> got = TrashContents(top + "/.Trash-" + uid, top);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].original, f);
  EXPECT_EQ(got[0].bytes, "jpeg");
  // Nothing crossed into the home trash, and it was not made.
  EXPECT_FALSE(Exists(home.path(".local")));  // nothing crossed into the home trash, nor was it made

  // A shared .Trash with the sticky bit takes the user's folder inside it.
  ASSERT_EQ(::mkdir((top + "/.Trash").c_str(), 01777), 0);
  // mkdir's mode is cut by the umask, so chmod sets the sticky, world-writable mode for certain.
  ASSERT_EQ(::chmod((top + "/.Trash").c_str(), 01777), 0);
  std::ofstream(top + "/g", std::ios::binary) << "g";
  ASSERT_TRUE(trash.moveToTrash(top + "/g"));
  // Once the shared sticky .Trash exists, the next file goes to the user's folder inside it, even
  // though .Trash-uid is already there.
  EXPECT_TRUE(Exists(top + "/.Trash/" + uid + "/files/g"));
}

TEST_F(OtherFileSystemTrashTest, ALinkOrAnotherUsersFolderIsNoTrash) {
  ScratchMount usb = ScratchMount::Ext4(scratch.root(), scratch.path("usb"), 16);
  if (!usb.ok()) GTEST_SKIP() << usb.why();
  const std::string top = usb.where();
  std::ofstream(top + "/f", std::ios::binary) << "f";
  ASSERT_EQ(::mkdir((top + "/elsewhere").c_str(), 0700), 0);
  // .Trash-uid is a link to a real folder on the same mount. The move must refuse it, and the
  // folder stays empty.
  ASSERT_EQ(::symlink("elsewhere", (top + "/.Trash-" + uid).c_str()), 0);
  DesktopTrash trash;
  EXPECT_FALSE(trash.moveToTrash(top + "/f"));
  ::unlink((top + "/.Trash-" + uid).c_str());
  ASSERT_EQ(::mkdir((top + "/.Trash-" + uid).c_str(), 0700), 0);
  // A real folder owned by the next uid is refused as well. Changing its owner needs root.
  ASSERT_EQ(::chown((top + "/.Trash-" + uid).c_str(), geteuid() + 1, static_cast<gid_t>(-1)), 0);
  EXPECT_FALSE(trash.moveToTrash(top + "/f"));
  EXPECT_EQ(ReadFile(top + "/f"), "f");
  EXPECT_TRUE(std::filesystem::is_empty(top + "/elsewhere"));
}

TEST_F(OtherFileSystemTrashTest, AFullFileSystemRefusesAtOnce) {
  ScratchMount usb = ScratchMount::Ext4(scratch.root(), scratch.path("usb"), 8, 64);
  if (!usb.ok()) GTEST_SKIP() << usb.why();
  const std::string top = usb.where();
  const std::string f = top + "/victim";
  std::ofstream(f, std::ios::binary) << "victim";
  DesktopTrash trash;
  // The trash folders exist; then every free inode is taken.
  std::ofstream(top + "/warm", std::ios::binary) << "w";
  // This first move makes the trash folders, so the refusal below comes from the lack of inodes
  // and not from a folder that could not be made.
  ASSERT_TRUE(trash.moveToTrash(top + "/warm"));
  // Creates empty files until creation fails. The bound below stops the loop if it never does.
  for (int i = 0;; ++i) {
    const int fd = ::open((top + "/fill" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) break;
    ::close(fd);
    ASSERT_LT(i, 100000);
  }
  EXPECT_FALSE(trash.moveToTrash(f));
  EXPECT_EQ(ReadFile(f), "victim");
  // Only the earlier file is in the trash, and the victim keeps its bytes.
  EXPECT_EQ(TrashContents(top + "/.Trash-" + uid, top).size(), 1u);
}

TEST_F(OtherFileSystemTrashTest, AMemoryFileSystemHasNoTrash) {
  ScratchMount mem = ScratchMount::Tmpfs(scratch.path("mem"));
  if (!mem.ok()) GTEST_SKIP() << mem.why();
  const std::string f = mem.where() + "/f";
  std::ofstream(f, std::ios::binary) << "f";
  DesktopTrash trash;
  // canTrash, the path form and the handle form all refuse, and no .Trash-uid is made.
  const TrashOutcome can = CanTrashIn(trash, mem.where());
  EXPECT_FALSE(can.Moved);
  EXPECT_EQ(can.Reason, "no trash on this file system");
  EXPECT_FALSE(trash.moveToTrash(f));
  EXPECT_EQ(TrashThroughHandle(trash, f).Reason, "no trash on this file system");
  EXPECT_EQ(ReadFile(f), "f");
  EXPECT_FALSE(Exists(mem.where() + "/.Trash-" + uid));
}

// A folder bind-mounted elsewhere is its own mount: its files go to the
// trash at the bind's top, never across into the home trash.
TEST_F(OtherFileSystemTrashTest, ABindMountedFolderKeepsItsFilesOnItsMount) {
  files.write("shared/sub/f", "bound");
  const std::string where = scratch.mkdir("bind");
  // The bind's top is the shared folder, seen at the mount point.
  ScratchMount bind = ScratchMount::Bind(files.path("shared"), where);
  if (!bind.ok()) GTEST_SKIP() << bind.why();
  ASSERT_TRUE(DesktopTrash().moveToTrash(where + "/sub/f"));
  const std::vector<Trashed> got = TrashContents(where + "/.Trash-" + uid, where);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].original, where + "/sub/f");
  EXPECT_EQ(got[0].bytes, "bound");
  // The home trash stays empty.
  EXPECT_TRUE(TrashContents(trashDir()).empty());
}

}  // namespace
}  // namespace twinsift::test
