#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "DisposalFakes.h"
#include "Trash.h"

namespace twinsift::test {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs with HOME at a new, empty folder, XDG_DATA_HOME unset and the
// current directory elsewhere, as on a fresh account.
class TrashTest : public ::testing::Test {
 protected:
  TempTree home, files, cwd;
  std::optional<std::string> savedHome, savedXdg;
  std::string savedCwd;

  void SetUp() override {
    if (const char* h = getenv("HOME")) savedHome = h;
    if (const char* x = getenv("XDG_DATA_HOME")) savedXdg = x;
    char buf[4096];
    savedCwd = getcwd(buf, sizeof buf) ? buf : "/";
    setenv("HOME", home.root().c_str(), 1);
    unsetenv("XDG_DATA_HOME");
    ASSERT_EQ(chdir(cwd.root().c_str()), 0);
  }
  void TearDown() override {
    if (savedHome) setenv("HOME", savedHome->c_str(), 1); else unsetenv("HOME");
    if (savedXdg) setenv("XDG_DATA_HOME", savedXdg->c_str(), 1); else unsetenv("XDG_DATA_HOME");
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
  for (const auto& e : std::filesystem::directory_iterator(trashDir() + "/files")) trashed.push_back(e.path());
  ASSERT_EQ(trashed.size(), 1u);
  EXPECT_EQ(ReadAll(trashed[0]), "contents");
  const std::string name = std::filesystem::path(trashed[0]).filename();
  const std::string info = ReadAll(trashDir() + "/info/" + name + ".trashinfo");
  EXPECT_EQ(info.rfind("[Trash Info]\n", 0), 0u) << info;
  std::string expectedPath = "Path=" + files.root() + "/dir%20with%20space/report%20100%25.txt\n";
  EXPECT_NE(info.find(expectedPath), std::string::npos) << info;
  EXPECT_NE(info.find("\nDeletionDate="), std::string::npos) << info;
}

TEST_F(TrashTest, InfoPathIsEscapedForEveryName) {
  struct Case {
    std::string rel, escaped;
  };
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
      const std::string info = ReadAll(e.path());
      found = found || info.find("Path=" + files.root() + "/" + c.escaped + "\nDeletionDate=") != std::string::npos;
    }
    EXPECT_TRUE(found);
  }
  // A relative name, with "." and ".." in it, through the current directory.
  const std::string f = cwd.write("sub/r%r", "1");
  ASSERT_TRUE(trash.moveToTrash("./sub/../sub/r%r"));
  EXPECT_FALSE(Exists(f));
  bool found = false;
  for (const auto& e : std::filesystem::directory_iterator(trashDir() + "/info")) {
    found = found || ReadAll(e.path()).find("Path=" + cwd.root() + "/sub/r%25r\n") != std::string::npos;
  }
  EXPECT_TRUE(found);
}

TEST_F(TrashTest, XdgDataHomeIsHonoured) {
  TempTree data;
  const std::string where = data.path("deeper/share");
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
  // A data folder that can't be made: nothing moves.
  files.write("not-a-folder", "");
  setenv("XDG_DATA_HOME", files.path("not-a-folder/share").c_str(), 1);
  const std::string f = files.write("y", "1");
  EXPECT_FALSE(trash.moveToTrash(f));
  EXPECT_TRUE(Exists(f));
  const std::string odd = files.write("odd\xE9", "1");
  EXPECT_FALSE(trash.moveToTrash(odd));
  EXPECT_EQ(ReadAll(odd), "1");
  EXPECT_FALSE(Exists(files.path("odd\xEF\xBF\xBD")));
}

// A name whose bytes are not valid UTF-8 can't pass through the library's
// text; it goes under a stand-in name and is recorded under its own.
TEST_F(TrashTest, NameThatIsNoTextIsRestoredUnderItsOwnBytes) {
  const std::string odd = files.write("caf\xE9", "mine");
  // The stand-in's first choice is taken: it must not be touched.
  const std::string textForm = files.write("caf\xEF\xBF\xBD", "someone else's");
  ASSERT_TRUE(DesktopTrash().moveToTrash(odd));
  EXPECT_FALSE(Exists(odd));
  EXPECT_EQ(ReadAll(textForm), "someone else's");
  std::vector<std::string> trashed;
  for (const auto& e : std::filesystem::directory_iterator(trashDir() + "/files")) trashed.push_back(e.path());
  ASSERT_EQ(trashed.size(), 1u);
  EXPECT_EQ(ReadAll(trashed[0]), "mine");
  const std::string info =
      ReadAll(trashDir() + "/info/" + std::filesystem::path(trashed[0]).filename().string() + ".trashinfo");
  EXPECT_NE(info.find("Path=" + files.root() + "/caf%E9\nDeletionDate="), std::string::npos) << info;

  // When the library fails, the file is back under its own name.
  const std::string again = files.write("caf\xE9", "mine again");
  DesktopTrash failing([](const std::string&, std::string&) { return false; });
  EXPECT_FALSE(failing.moveToTrash(again));
  EXPECT_EQ(ReadAll(again), "mine again");
  EXPECT_EQ(ReadAll(textForm), "someone else's");
  EXPECT_FALSE(Exists(textForm + "~1"));
}

// The library misplaces the file, as Qt 6.4 does without a data folder: into
// "files" under the current directory, with its info beside it.
TEST_F(TrashTest, AnswerOfTrueIsCheckedAndAMisplacedFileComesBack) {
  DesktopTrash misplacing([&](const std::string& fullName, std::string& pathInTrash) {
    ::mkdir(cwd.path("files").c_str(), 0700);
    ::mkdir(cwd.path("info").c_str(), 0700);
    pathInTrash = cwd.path("files/x");
    std::ofstream(cwd.path("info/x.trashinfo")) << "[Trash Info]\nPath=" << fullName << "\n";
    return ::rename(fullName.c_str(), pathInTrash.c_str()) == 0;
  });
  const std::string f = files.write("x", "precious");
  EXPECT_FALSE(misplacing.moveToTrash(f));
  EXPECT_EQ(ReadAll(f), "precious");
  EXPECT_FALSE(Exists(cwd.path("files/x")));
  EXPECT_FALSE(Exists(cwd.path("info/x.trashinfo")));
}

TEST_F(TrashTest, AnswerOfTrueWithoutAMoveOrWithoutInfoIsFalse) {
  const std::string f = files.write("x", "precious");
  DesktopTrash liar([&](const std::string&, std::string& pathInTrash) {
    pathInTrash = trashDir() + "/files/x";
    return true;
  });
  EXPECT_FALSE(liar.moveToTrash(f));
  EXPECT_TRUE(Exists(f));

  DesktopTrash noInfo([&](const std::string& fullName, std::string& pathInTrash) {
    std::filesystem::create_directories(trashDir() + "/files");
    pathInTrash = trashDir() + "/files/x";
    return ::rename(fullName.c_str(), pathInTrash.c_str()) == 0;
  });
  EXPECT_FALSE(noInfo.moveToTrash(f));
  EXPECT_EQ(ReadAll(f), "precious");
  EXPECT_FALSE(Exists(trashDir() + "/files/x"));
}

TEST(LiesInTrashFolder, TrashFoldersOnly) {
  TempTree t;
  const std::string uid = std::to_string(getuid());
  const std::string home = t.mkdir("data/Trash");
  t.mkdir("data/Trash/files");
  t.mkdir("mnt/.Trash-" + uid + "/files");
  t.mkdir("mnt/.Trash/" + uid + "/files");
  t.mkdir("mnt/.Trash-99999999/files");
  t.mkdir("cwd/files");
  EXPECT_TRUE(LiesInTrashFolder(t.path("data/Trash/files/x"), home));
  EXPECT_TRUE(LiesInTrashFolder(t.path("mnt/.Trash-" + uid + "/files/x"), home));
  EXPECT_TRUE(LiesInTrashFolder(t.path("mnt/.Trash/" + uid + "/files/x"), home));
  EXPECT_FALSE(LiesInTrashFolder(t.path("mnt/.Trash-99999999/files/x"), home));
  EXPECT_FALSE(LiesInTrashFolder(t.path("cwd/files/x"), home));
  EXPECT_FALSE(LiesInTrashFolder(t.path("data/Trash/x"), home));
}

}  // namespace
}  // namespace twinsift::test
