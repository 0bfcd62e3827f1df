// twinsift-cli --folders on generated backup-like trees (copies of copies,
// renamed and nested copies, one file changed or added, swapped contents,
// empty files and folders, links, files below --min-size) against a model
// that compares the trees byte by byte, then a clean-up that must keep a
// copy of every content.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "CliHarness.h"
#include "TempTree.h"

namespace twinsift {
namespace {

namespace fs = std::filesystem;
using test::CliRun;
using test::ContentsBelow;
using test::ReadFile;
using test::RunTool;
using test::TempTree;

// A folder as the model sees it, every path relative to the tree's root
// with a trailing "/" ("" for the root itself).
struct Folder {
  std::string signature;  // names, kinds and bytes of the whole tree, sorted
  bool complete = true;   // nothing in it that the search does not compare
  std::size_t files = 0;
  std::string parent;
  bool hasParent = false;
};

class Model {
 public:
  Model(const std::string& root, std::uint64_t minSize) : root_(root), minSize_(minSize) { walk(""); }

  // Folders identical to another, and the top-most of them.
  std::set<std::string> identical() const {
    std::map<std::string, int> count;
    for (const auto& [path, f] : folders_) {
      if (f.complete && f.files > 0) ++count[f.signature];
    }
    std::set<std::string> out;
    for (const auto& [path, f] : folders_) {
      if (f.complete && f.files > 0 && count[f.signature] >= 2) out.insert(path);
    }
    return out;
  }
  // Folders whose every file has a byte-identical compared copy outside
  // them.
  std::set<std::string> contained() const {
    std::set<std::string> out;
    for (const auto& [path, f] : folders_) {
      if (!f.complete || f.files == 0) continue;
      bool all = true;
      for (const auto& [file, bytes] : files_) {
        if (file.rfind(path, 0) != 0) continue;
        bool copy = false;
        for (const auto& [other, otherBytes] : files_) {
          copy = copy || (other.rfind(path, 0) != 0 && otherBytes == bytes);
        }
        all = all && copy;
      }
      if (all) out.insert(path);
    }
    return out;
  }
  // With the reference folder `ref`: folders outside it (holding none of
  // it) identical to a folder inside it, and those whose every file has a
  // copy inside it.
  std::set<std::string> identicalTo(const std::string& ref) const {
    std::set<std::string> inside, out;
    for (const auto& [path, f] : folders_) {
      if (path.rfind(ref, 0) == 0 && f.complete && f.files > 0) inside.insert(f.signature);
    }
    for (const auto& [path, f] : folders_) {
      if (outside(path, ref) && f.complete && f.files > 0 && inside.count(f.signature)) out.insert(path);
    }
    return out;
  }
  std::set<std::string> containedIn(const std::string& ref) const {
    std::set<std::string> inside, out;
    for (const auto& [file, bytes] : files_) {
      if (file.rfind(ref, 0) == 0) inside.insert(bytes);
    }
    for (const auto& [path, f] : folders_) {
      if (!outside(path, ref) || !f.complete || f.files == 0) continue;
      bool all = true;
      for (const auto& [file, bytes] : files_) all = all && (file.rfind(path, 0) != 0 || inside.count(bytes));
      if (all) out.insert(path);
    }
    return out;
  }
  static bool outside(const std::string& path, const std::string& ref) {
    return path.rfind(ref, 0) != 0 && ref.rfind(path, 0) != 0;
  }
  std::set<std::string> topMost(const std::set<std::string>& set) const {
    std::set<std::string> out;
    for (const std::string& path : set) {
      const Folder& f = folders_.at(path);
      if (!f.hasParent || !set.count(f.parent)) out.insert(path);
    }
    return out;
  }
  const std::string& signature(const std::string& path) const { return folders_.at(path).signature; }

 private:
  // Returns the folder's signature and fills in its record.
  std::string walk(const std::string& rel) {
    Folder f;
    std::map<std::string, std::string> entries;
    for (const auto& e : fs::directory_iterator(root_ + "/" + rel)) {
      const std::string name = e.path().filename();
      if (e.is_symlink() || (!e.is_directory() && !e.is_regular_file())) {
        f.complete = false;
        entries[name] = "?";
      } else if (e.is_directory()) {
        const std::string sub = rel + name + "/";
        const std::string sig = walk(sub);
        folders_[sub].parent = rel;
        folders_[sub].hasParent = true;
        f.complete = f.complete && folders_[sub].complete;
        f.files += folders_[sub].files;
        entries[name] = "d(" + sig + ")";
      } else {
        const std::string bytes = ReadFile(e.path());
        if (bytes.size() < minSize_) {
          f.complete = false;
          continue;
        }
        files_[rel + name] = bytes;
        ++f.files;
        entries[name] = "f(" + bytes + ")";
      }
    }
    for (const auto& [name, what] : entries) f.signature += name + "=" + what + ";";
    const Folder old = folders_[rel];
    f.parent = old.parent;
    f.hasParent = old.hasParent;
    folders_[rel] = f;
    return f.signature;
  }

  std::string root_;
  std::uint64_t minSize_;
  std::map<std::string, Folder> folders_;
  std::map<std::string, std::string> files_;  // compared files: path -> bytes
};

// Writes a tree of originals and copies made in the ways backups are.
void Generate(TempTree& t, std::mt19937& rng) {
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const std::vector<std::string> pool = {"", "a", "alpha", "bravo", "charlie", "delta", "echo", "fox"};
  auto content = [&] { return pool[static_cast<std::size_t>(pick(static_cast<int>(pool.size())))]; };
  std::vector<std::string> folders;
  for (int o = 0; o < 3; ++o) {
    const std::string top = "orig" + std::to_string(o) + "/";
    for (int k = 0, n = 1 + pick(4); k < n; ++k) t.write(top + "f" + std::to_string(k), content());
    if (pick(2)) t.write(top + "sub/g", content());
    if (pick(3) == 0) t.mkdir(top + "sub/empty");
    folders.push_back(top);
  }
  for (int c = 0; c < 6; ++c) {
    const std::string from = folders[static_cast<std::size_t>(pick(static_cast<int>(folders.size())))];
    const std::string to = (pick(3) == 0 ? folders[static_cast<std::size_t>(pick(static_cast<int>(folders.size())))]
                                         : std::string()) +
                           "copy" + std::to_string(c) + "/";
    if (to.rfind(from, 0) == 0) continue;  // not into itself
    fs::copy(t.path(from), t.path(to), fs::copy_options::recursive);
    switch (pick(6)) {
      case 0: t.write(to + ".extra", "extra" + std::to_string(c)); break;       // one file more
      case 1: t.write(to + "f0", "changed" + std::to_string(c)); break;         // one file changed
      case 2: t.symlink("f0", to + "link" + std::to_string(c)); break;          // a link
      case 3: t.mkdir(to + "newly-empty"); break;                                // an empty folder more
      default: break;                                                            // an exact copy
    }
    folders.push_back(to);
  }
  // Swapped contents.
  t.write("s1/x", "xray");
  t.write("s1/y", "yankee");
  t.write("s2/x", "yankee");
  t.write("s2/y", "xray");
}

// The folders a listing names (lines ending in "/"), relative to `root`,
// by group.
std::vector<std::vector<std::string>> FolderGroups(const std::string& out, const std::string& root) {
  std::vector<std::vector<std::string>> groups(1);
  std::size_t at = 0;
  while (at < out.size()) {
    const std::size_t end = out.find('\n', at);
    const std::string line = out.substr(at, end - at);
    at = end + 1;
    if (line.empty()) {
      if (!groups.back().empty()) groups.emplace_back();
    } else if (line.back() == '/') {
      groups.back().push_back(line.size() > root.size() + 1 ? line.substr(root.size() + 1) : "");
    }
  }
  if (groups.back().empty()) groups.pop_back();
  return groups;
}

TEST(CliFolderModel, GeneratedBackupTreesAgainstAByteModel) {
  for (unsigned seed = 1; seed <= 25; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    TempTree t;
    std::mt19937 rng(seed);
    Generate(t, rng);
    const std::uint64_t minSize = seed % 5 == 0 ? 2 : 0;
    const Model model(t.root(), minSize);
    const std::vector<std::string> bound = {"--min-size", std::to_string(minSize)};

    // Identical folders: every group's folders alike, every top-most
    // identical folder listed, and a folder below a listed one only as the
    // copy a lone top-most folder keeps.
    const CliRun plain = RunTool({"--folders", bound[0], bound[1], t.root()});
    ASSERT_EQ(plain.status, 0) << plain.err;
    const std::set<std::string> identical = model.identical(), top = model.topMost(identical);
    std::set<std::string> listed;
    for (const std::vector<std::string>& g : FolderGroups(plain.out, t.root())) {
      ASSERT_GE(g.size(), 2u);
      std::size_t topInGroup = 0;
      for (const std::string& f : g) {
        EXPECT_TRUE(identical.count(f)) << f;
        EXPECT_EQ(model.signature(f), model.signature(g.front())) << f;
        topInGroup += top.count(f);
        listed.insert(f);
      }
      if (topInGroup < g.size()) {
        EXPECT_EQ(g.size(), 2u);
      }
    }
    for (const std::string& f : top) EXPECT_TRUE(listed.count(f)) << "missed " << f;

    // Contained folders: exactly the top-most ones.
    const CliRun contained = RunTool({"--folders=contained", bound[0], bound[1], t.root()});
    ASSERT_EQ(contained.status, 0) << contained.err;
    std::set<std::string> containedListed;
    for (const std::vector<std::string>& g : FolderGroups(contained.out, t.root())) {
      containedListed.insert(g.begin(), g.end());
    }
    EXPECT_EQ(containedListed, model.topMost(model.contained()));

    // The clean-up keeps a copy of every content.
    const std::set<std::string> before = ContentsBelow(t.root());
    const CliRun removed =
        RunTool({"--folders=contained", "--delete", "--permanent", bound[0], bound[1], t.root()});
    EXPECT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(ContentsBelow(t.root()), before);
  }
}

TEST(CliFolderModel, GeneratedTreesAgainstAReferenceFolder) {
  for (unsigned seed = 1; seed <= 25; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    TempTree t;
    std::mt19937 rng(seed);
    Generate(t, rng);
    const Model model(t.root(), 0);
    const std::string ref = "orig0/";

    const CliRun plain = RunTool({"--folders", "--reference", t.path(ref), t.root()});
    ASSERT_EQ(plain.status, 0) << plain.err;
    std::set<std::string> listed;
    for (const std::vector<std::string>& g : FolderGroups(plain.out, t.root())) {
      ASSERT_GE(g.size(), 2u);
      EXPECT_EQ(g.front().rfind(ref, 0), 0u) << "the reference's copy comes first: " << g.front();
      for (std::size_t i = 1; i < g.size(); ++i) {
        EXPECT_EQ(model.signature(g[i]), model.signature(g.front())) << g[i];
        listed.insert(g[i]);
      }
    }
    EXPECT_EQ(listed, model.topMost(model.identicalTo(ref)));

    const CliRun contained = RunTool({"--folders=contained", "--reference", t.path(ref), t.root()});
    ASSERT_EQ(contained.status, 0) << contained.err;
    std::set<std::string> containedListed;
    for (const std::vector<std::string>& g : FolderGroups(contained.out, t.root())) {
      containedListed.insert(g.begin(), g.end());
    }
    EXPECT_EQ(containedListed, model.topMost(model.containedIn(ref)));

    // The clean-up leaves the reference as it was and a copy of everything.
    const std::set<std::string> before = ContentsBelow(t.root()), reference = ContentsBelow(t.path(ref));
    const CliRun removed =
        RunTool({"--folders=contained", "--reference", t.path(ref), "--delete", "--permanent", t.root()});
    EXPECT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(ContentsBelow(t.root()), before);
    EXPECT_EQ(ContentsBelow(t.path(ref)), reference);
  }
}

}  // namespace
}  // namespace twinsift
