// twinsift-cli --delete on generated trees with awkward names at every
// depth: every file either stays with its bytes or lies in the trash,
// restorable to its own name byte for byte, and every content keeps a
// copy in place.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "CliHarness.h"
#include "ScratchMount.h"
#include "TempTree.h"
#include "Trash.h"

namespace twinsift {
namespace {

namespace fs = std::filesystem;
using test::CliRun;
using test::RunTool;
using test::ScratchMount;
using test::ReadFile;
using test::ScopedEnv;
using test::TempTree;

// Regular files below `root` (trash folders left out): full name -> bytes.
std::map<std::string, std::string> FilesBelow(const std::string& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename();
    if (it->is_directory() && (name.rfind(".Trash", 0) == 0 || name == "lost+found")) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file() && !it->is_symlink()) out[it->path()] = ReadFile(it->path());
  }
  return out;
}

// What a trash folder holds: the original full name -> bytes. `top` is
// put before relative names.
std::multimap<std::string, std::string> TrashHolds(const std::string& trash, const std::string& top) {
  std::multimap<std::string, std::string> out;
  if (!fs::exists(trash + "/info")) return out;
  for (const auto& e : fs::directory_iterator(trash + "/info")) {
    const std::string info = ReadFile(e.path());
    const std::size_t from = info.find("\nPath=") + 6, to = info.find('\n', from);
    std::string original;
    EXPECT_TRUE(TrashInfoUnescape(info.substr(from, to - from), original));
    if (original.empty() || original[0] != '/') original = top + "/" + original;
    const std::string name = e.path().filename();
    out.emplace(original, ReadFile(trash + "/files/" + name.substr(0, name.size() - 10)));
  }
  return out;
}

// A seeded tree of a few hundred files, names drawn from awkward parts.
void MakeTree(const std::string& root, unsigned seed) {
  static const std::vector<std::string> parts = {
      "plain", "caf\xE9", "\xFF\xFE" "dir1", "with space", "line\nbreak", "100%", "-dash", "\xC3\xA9t\xC3\xA9",
      "\xE6\x97\xA5\xE6\x9C\xAC", "a%41b", std::string(120, 'L')};
  std::mt19937 rng(seed);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  for (int i = 0; i < 300; ++i) {
    std::string path = root;
    const std::size_t depth = pick(4);
    for (std::size_t d = 0; d < depth; ++d) path += "/" + parts[pick(parts.size())] + std::to_string(pick(3));
    fs::create_directories(path);
    const std::string file = path + "/" + parts[pick(parts.size())] + "." + std::to_string(i);
    std::ofstream(file, std::ios::binary) << "content " << pick(60);  // many share bytes
    const timespec times[2] = {{static_cast<time_t>(1000000000 + pick(1000)), 0},
                               {static_cast<time_t>(1000000000 + pick(1000)), 0}};
    utimensat(AT_FDCWD, file.c_str(), times, 0);
  }
}

void CheckNothingLost(const std::map<std::string, std::string>& before, const std::string& root,
                      const std::multimap<std::string, std::string>& trashed, bool permanent) {
  const std::map<std::string, std::string> after = FilesBelow(root);
  std::set<std::string> contentsLeft;
  for (const auto& [name, bytes] : after) contentsLeft.insert(bytes);
  std::size_t gone = 0;
  for (const auto& [name, bytes] : before) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(contentsLeft.count(bytes));  // every content keeps a copy in place
    const auto still = after.find(name);
    if (still != after.end()) {
      EXPECT_EQ(still->second, bytes);
      continue;
    }
    ++gone;
    if (permanent) continue;
    const auto range = trashed.equal_range(name);
    ASSERT_EQ(std::distance(range.first, range.second), 1);
    EXPECT_EQ(range.first->second, bytes);
  }
  EXPECT_GT(gone, 0u);
  EXPECT_EQ(after.size() + gone, before.size());
  if (!permanent) {
    EXPECT_EQ(trashed.size(), gone);
  }
}

class CliRandomTrees : public ::testing::TestWithParam<bool> {
 protected:
  TempTree scratch, home;
  // HOME at the new, empty folder and XDG_DATA_HOME unset, as on a fresh
  // account; both back as they were afterwards.
  ScopedEnv homeEnv{"HOME", home.root().c_str()};
  ScopedEnv dataEnv{"XDG_DATA_HOME", nullptr};
};

// Without a parameter the tree lies beside the home trash; with one, on
// a file system of its own (a USB drive), whose top directory has its trash.
TEST_P(CliRandomTrees, DeleteIntoTheTrashAndForGoodLoseNothing) {
  const bool ownFileSystem = GetParam();
  std::optional<ScratchMount> usb;
  std::string top = scratch.path("tree");
  if (ownFileSystem) {
    usb.emplace(ScratchMount::Ext4(scratch.root(), scratch.path("usb"), 32));
    if (!usb->ok()) GTEST_SKIP() << usb->why();
    top = usb->where();
  }
  for (unsigned seed : {1u, 2u}) {
    SCOPED_TRACE(seed);
    const std::string root = top + "/run" + std::to_string(seed);
    MakeTree(root, seed);
    const std::map<std::string, std::string> before = FilesBelow(root);
    const CliRun r = RunTool({"--no-names", "--delete", root});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string trash =
        ownFileSystem ? top + "/.Trash-" + std::to_string(geteuid()) : home.path(".local/share/Trash");
    std::multimap<std::string, std::string> trashed = TrashHolds(trash, top);
    for (auto it = trashed.begin(); it != trashed.end();) {
      it = it->first.rfind(root + "/", 0) == 0 ? std::next(it) : trashed.erase(it);
    }
    CheckNothingLost(before, root, trashed, false);

    const std::string again = top + "/again" + std::to_string(seed);
    MakeTree(again, seed + 100);
    const std::map<std::string, std::string> before2 = FilesBelow(again);
    const CliRun r2 = RunTool({"--no-names", "--delete", "--permanent", again});
    EXPECT_EQ(r2.status, 0) << r2.err;
    CheckNothingLost(before2, again, {}, true);
  }
}

INSTANTIATE_TEST_SUITE_P(Places, CliRandomTrees, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "OwnFileSystem" : "BesideTheHomeTrash"; });

}  // namespace
}  // namespace twinsift
