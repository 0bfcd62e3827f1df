// twinsift-cli on seeded random trees with every combination of the
// clean-up options, against a small model of the rules written apart from
// the program: the same groups in the same order, the same copy kept, the
// same fate for every other copy; and after every action, every group still
// has a regular file with the bytes the search saw, and nothing outside the
// groups was touched.
#include <gtest/gtest.h>
#include <sys/statfs.h>

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "CliHarness.h"
#include "TempTree.h"
#include "Trash.h"

namespace twinsift {
namespace {

using test::CliRun;
using test::RunTool;
using test::ScopedEnv;
using test::TempTree;

// ---- the tree ----

constexpr std::int64_t kBaseTime = 1000000000;

// Three search directories s0, s1, s2 with nested folders (p0 and its
// look-alike p0x among them), names and contents drawn from small pools so
// that names and bytes repeat, equal sizes with other bytes, empty files,
// read-only files, equal times, and hard links between the folders.
void MakeTree(TempTree& t, unsigned seed) {
  static const std::vector<std::string> dirs = {"a", "b", "node_modules", "skip.tmp", "caf\xE9", "p0", "p0x"};
  static const std::vector<std::string> names = {"x", "y.tmp", "z\xE9", "w", "v"};
  static const std::vector<std::string> contents = {"",           "alpha",      "alphb",         "beta-beta",
                                                    "beta-betb",  "q",          "some more bytes", "alpha"};
  std::mt19937 rng(seed);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  std::vector<std::string> made;
  for (const char* d : {"s0/p0", "s0/p0x"}) t.mkdir(d);
  for (int i = 0; i < 120; ++i) {
    std::string rel = "s" + std::to_string(pick(3));
    const std::size_t depth = pick(4);
    for (std::size_t d = 0; d < depth; ++d) rel += "/" + dirs[pick(dirs.size())];
    if (i < 8) rel = std::string(i < 4 ? "s0/p0" : "s0/p0x");
    rel += "/" + names[pick(names.size())];
    struct stat st;
    if (::lstat(t.path(rel).c_str(), &st) == 0) continue;
    t.write(rel, contents[pick(contents.size())]);
    t.setMtime(rel, kBaseTime + 2 * static_cast<std::int64_t>(pick(4)));
    if (pick(10) == 0) ::chmod(t.path(rel).c_str(), 0444);
    made.push_back(rel);
  }
  for (int i = 0; i < 4 && made.size() > 1; ++i) {
    const std::string to = "s" + std::to_string(pick(3)) + "/link" + std::to_string(i);
    t.hardlink(made[pick(made.size())], to);
  }
}

// ---- the model ----

struct Options {
  std::string keep = "newest";
  bool systemDir = false;  // --system-dir s1
  std::string protect;     // relative to the tree; "" for none
  std::string exclude;
  std::string minSize, maxSize;
  bool names = false, zero = false;
  std::string action;  // "", "trash", "permanent", "hard", "reflink"
  bool dryRun = false;

  std::vector<std::string> Args(const TempTree& t) const {
    std::vector<std::string> a = {"--keep", keep, "--quiet"};
    if (systemDir) a.insert(a.end(), {"--system-dir", t.path("s1")});
    if (!protect.empty()) a.insert(a.end(), {"--protect", t.path(protect)});
    if (!exclude.empty()) a.insert(a.end(), {"--exclude", exclude});
    if (!minSize.empty()) a.insert(a.end(), {"--min-size", minSize});
    if (!maxSize.empty()) a.insert(a.end(), {"--max-size", maxSize});
    a.push_back(names ? "--names" : "--no-names");
    if (zero) a.push_back("--zero-length");
    if (action == "trash") a.push_back("--delete");
    if (action == "permanent") a.insert(a.end(), {"--delete", "--permanent"});
    if (action == "hard") a.insert(a.end(), {"--link", "hard"});
    if (action == "reflink") a.insert(a.end(), {"--link", "reflink"});
    if (dryRun) a.push_back("--dry-run");
    for (const char* s : {"s0", "s1", "s2"}) a.push_back(t.path(s));
    return a;
  }
};

struct File {
  std::string full, name, bytes;
  std::uint64_t size = 0, ino = 0;
  std::int64_t mtime = 0;
  bool readOnly = false;
  std::size_t root = 0, order = 0;
};

struct Group {
  char kind;  // 'z', 'c', 'n'
  std::vector<const File*> members;
};

// The files a search records: breadth-first from the search directories in
// their order, each directory's entries in the order the system lists them.
std::vector<File> ModelScan(const TempTree& t, const Options& o) {
  std::uint64_t minSize = 0, maxSize = UINT64_MAX;
  if (!o.minSize.empty()) minSize = std::stoull(o.minSize);
  if (!o.maxSize.empty()) maxSize = std::stoull(o.maxSize);
  auto excluded = [&](const std::string& dir, const std::string& name) {
    if (o.exclude.empty()) return false;
    const std::string subject = o.exclude.find('/') != std::string::npos ? dir + "/" + name : name;
    return fnmatch(o.exclude.c_str(), subject.c_str(), 0) == 0;
  };
  std::vector<std::pair<std::string, std::size_t>> work;
  for (std::size_t r = 0; r < 3; ++r) work.push_back({t.path("s" + std::to_string(r)), r});
  std::set<std::uint64_t> seenInodes;
  std::vector<File> files;
  for (std::size_t i = 0; i < work.size(); ++i) {
    const auto [dir, root] = work[i];
    DIR* d = ::opendir(dir.c_str());
    if (!d) continue;
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      const std::string full = dir + "/" + name;
      struct stat st;
      if (::lstat(full.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        if (!excluded(dir, name)) work.push_back({full, root});
        continue;
      }
      if (!S_ISREG(st.st_mode)) continue;
      const auto size = static_cast<std::uint64_t>(st.st_size);
      if (size < minSize || size > maxSize || excluded(dir, name)) continue;
      if (!seenInodes.insert(st.st_ino).second) continue;
      File f;
      f.full = full;
      f.name = name;
      f.bytes = test::ReadFile(full);
      f.size = size;
      f.ino = st.st_ino;
      f.mtime = st.st_mtim.tv_sec;
      f.readOnly = (st.st_mode & S_IWUSR) == 0;
      f.root = root;
      f.order = files.size();
      files.push_back(f);
    }
    ::closedir(d);
  }
  return files;
}

std::uint32_t ByteSum(const std::string& s) {
  std::uint32_t sum = 0;
  for (unsigned char c : s) sum += c;
  return sum;
}

std::vector<Group> ModelGroups(const std::vector<File>& files, const Options& o) {
  std::vector<Group> groups;
  Group zero{'z', {}};
  for (const File& f : files) {
    if (f.size == 0) zero.members.push_back(&f);
  }
  if (o.zero && !zero.members.empty()) groups.push_back(zero);
  std::map<std::string, std::vector<const File*>> byBytes;
  for (const File& f : files) {
    if (f.size > 0) byBytes[f.bytes].push_back(&f);
  }
  std::vector<Group> content;
  for (auto& [bytes, members] : byBytes) {
    if (members.size() >= 2) content.push_back({'c', members});
  }
  std::sort(content.begin(), content.end(), [](const Group& a, const Group& b) {
    const File& x = *a.members[0];
    const File& y = *b.members[0];
    if (x.size != y.size) return x.size < y.size;
    if (ByteSum(x.bytes) != ByteSum(y.bytes)) return ByteSum(x.bytes) < ByteSum(y.bytes);
    return x.order < y.order;
  });
  groups.insert(groups.end(), content.begin(), content.end());
  if (o.names) {
    std::map<std::string, std::vector<const File*>> byName;
    for (const File& f : files) {
      if (f.size > 0) byName[f.name].push_back(&f);
    }
    for (auto& [name, members] : byName) {
      if (members.size() < 2) continue;
      std::sort(members.begin(), members.end(), [](const File* a, const File* b) {
        return a->size != b->size ? a->size < b->size : a->order < b->order;
      });
      groups.push_back({'n', members});
    }
  }
  return groups;
}

bool Below(const std::string& path, const std::string& dir) {
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

// Puts each group's keeper first.
void ModelKeepers(std::vector<Group>& groups, const TempTree& t, const Options& o) {
  for (Group& g : groups) {
    auto& m = g.members;
    // A protected copy first; without one, a copy under the system
    // directory; else the rule among all.
    std::vector<std::size_t> candidates;
    for (std::size_t i = 0; i < m.size(); ++i) {
      if (!o.protect.empty() && Below(m[i]->full, t.path(o.protect))) candidates.push_back(i);
    }
    std::size_t keeper = m.size();
    if (o.systemDir && candidates.empty()) {
      for (std::size_t i = 0; i < m.size() && keeper == m.size(); ++i) {
        if (m[i]->full.rfind(t.path("s1"), 0) == 0) keeper = i;
      }
    }
    if (keeper == m.size()) {
      if (candidates.empty()) {
        for (std::size_t i = 0; i < m.size(); ++i) candidates.push_back(i);
      }
      keeper = candidates[0];
      for (std::size_t c : candidates) {
        const File& a = *m[c];
        const File& b = *m[keeper];
        const bool better = o.keep == "newest"   ? a.mtime > b.mtime
                            : o.keep == "oldest" ? a.mtime < b.mtime
                                                 : (a.root != b.root ? a.root < b.root : a.order < b.order);
        if (better) keeper = c;
      }
    }
    std::swap(m[0], m[keeper]);
  }
}

// The fate of every member (by group and position), as a dry run names it.
std::vector<std::vector<std::string>> ModelFates(const std::vector<Group>& groups, const TempTree& t,
                                                 const Options& o) {
  const bool removing = o.action == "trash" || o.action == "permanent";
  std::set<std::string> keepers;
  for (const Group& g : groups) keepers.insert(g.members[0]->full);
  std::map<std::string, std::string> decided;
  std::vector<std::vector<std::string>> fates;
  struct statfs fs;
  const bool sharesExtents =
      ::statfs(t.root().c_str(), &fs) == 0 && (fs.f_type == 0x9123683E || fs.f_type == 0x58465342);
  for (const Group& g : groups) {
    std::vector<std::string> f = {"keep"};
    const File& keeper = *g.members[0];
    const bool keeperProtected = !o.protect.empty() && Below(keeper.full, t.path(o.protect));
    for (std::size_t i = 1; i < g.members.size(); ++i) {
      const File& m = *g.members[i];
      std::string fate;
      if (removing && keepers.count(m.full)) {
        fate = "keep (kept in another group)";
      } else if (decided.count(m.full)) {
        fate = decided[m.full];
      } else {
        if (!o.protect.empty() && Below(m.full, t.path(o.protect))) {
          fate = "keep (protected)";
        } else if (!removing && g.kind == 'n') {
          fate = "keep (name group)";
        } else if (!removing && g.kind == 'z') {
          fate = "keep (empty file)";
        } else if (o.action == "hard" && keeperProtected) {
          fate = "keep (kept copy protected)";
        } else if (o.action == "reflink") {
          fate = sharesExtents ? "reflink" : "keep (no extent sharing)";
        } else if (o.action == "trash") {
          fate = "trash";
        } else if (m.readOnly) {
          fate = "keep (read-only)";
        } else if (o.action == "hard" && keeper.readOnly) {
          fate = "keep (metadata differs)";
        } else {
          fate = o.action == "hard" ? "hard link" : "remove";
        }
        decided[m.full] = fate;
      }
      f.push_back(fate);
    }
    fates.push_back(f);
  }
  return fates;
}

// What the paths format shows (with a plan: each fate, a tab, the name).
std::string ModelOutput(const std::vector<Group>& groups, const std::vector<std::vector<std::string>>* fates) {
  std::string out;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (g != 0) out += "\n";
    for (std::size_t i = 0; i < groups[g].members.size(); ++i) {
      if (fates) out += (*fates)[g][i] + "\t";
      out += groups[g].members[i]->full + "\n";
    }
  }
  return out;
}

// ---- what is on disk ----

struct OnDisk {
  std::uint64_t ino = 0;
  unsigned mode = 0;
  std::string bytes;
  bool operator==(const OnDisk&) const = default;
};

// Every regular file below `root`, trash folders left out.
std::map<std::string, OnDisk> Snapshot(const std::string& root) {
  std::map<std::string, OnDisk> out;
  std::vector<std::string> work = {root};
  for (std::size_t i = 0; i < work.size(); ++i) {
    DIR* d = ::opendir(work[i].c_str());
    if (!d) continue;
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      const std::string full = work[i] + "/" + name;
      struct stat st;
      if (::lstat(full.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        work.push_back(full);
      } else if (S_ISREG(st.st_mode)) {
        out[full] = {st.st_ino, st.st_mode & 07777u, test::ReadFile(full)};
      }
    }
    ::closedir(d);
  }
  return out;
}

// The home trash's files by original full name.
std::multimap<std::string, std::string> TrashHolds(const std::string& trash) {
  std::multimap<std::string, std::string> out;
  DIR* d = ::opendir((trash + "/info").c_str());
  if (!d) return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.size() < 10 || name.substr(name.size() - 10) != ".trashinfo") continue;
    const std::string info = test::ReadFile(trash + "/info/" + name);
    const std::size_t from = info.find("\nPath=") + 6, to = info.find('\n', from);
    std::string original;
    EXPECT_TRUE(TrashInfoUnescape(info.substr(from, to - from), original));
    out.emplace(original, test::ReadFile(trash + "/files/" + name.substr(0, name.size() - 10)));
  }
  ::closedir(d);
  return out;
}

class CliModel : public ::testing::Test {
 protected:
  TempTree home;
  // HOME at the new, empty folder and XDG_DATA_HOME unset, as on a fresh
  // account; both back as they were afterwards.
  ScopedEnv homeEnv{"HOME", home.root().c_str()};
  ScopedEnv dataEnv{"XDG_DATA_HOME", nullptr};
};

const char* const kKeeps[] = {"newest", "oldest", "first", "newest+system"};
const char* const kProtects[] = {"", "s0/p0", "s2"};
const char* const kExcludes[] = {"", "*.tmp", "*/node_modules"};
const std::pair<const char*, const char*> kSizes[] = {{"", ""}, {"1", ""}, {"", "9"}};

Options Combination(std::size_t keep, std::size_t protect, std::size_t exclude, std::size_t size, bool names,
                    bool zero) {
  Options o;
  o.keep = std::string(kKeeps[keep]) == "newest+system" ? "newest" : kKeeps[keep];
  o.systemDir = std::string(kKeeps[keep]) == "newest+system";
  o.protect = kProtects[protect];
  o.exclude = kExcludes[exclude];
  o.minSize = kSizes[size].first;
  o.maxSize = kSizes[size].second;
  o.names = names;
  o.zero = zero;
  return o;
}

// Every combination, shown by a dry run of one of the four actions in turn:
// the groups, their order, the kept copies and every fate as the model has
// them, and nothing on disk changed.
TEST_F(CliModel, DryRunsOfEveryCombinationMatchTheModelAndChangeNothing) {
  static const char* const actions[] = {"trash", "permanent", "hard", "reflink"};
  std::map<std::string, int> seen;  // how often each fate came up
  for (unsigned seed : {7u}) {
    TempTree t;
    MakeTree(t, seed);
    const std::map<std::string, OnDisk> before = Snapshot(t.root());
    std::size_t n = 0;
    for (std::size_t keep = 0; keep < 4; ++keep)
      for (std::size_t protect = 0; protect < 3; ++protect)
        for (std::size_t exclude = 0; exclude < 3; ++exclude)
          for (std::size_t size = 0; size < 3; ++size)
            for (bool names : {false, true})
              for (bool zero : {false, true}) {
                Options o = Combination(keep, protect, exclude, size, names, zero);
                o.action = actions[(n + n / 4) % 4];  // not in step with the inner loops
                ++n;
                o.dryRun = true;
                const std::vector<File> files = ModelScan(t, o);
                std::vector<Group> groups = ModelGroups(files, o);
                ModelKeepers(groups, t, o);
                const auto fates = ModelFates(groups, t, o);
                const std::vector<std::string> args = o.Args(t);
                const CliRun r = RunTool(args);
                std::string line;
                for (const std::string& a : args) line += a + " ";
                ASSERT_EQ(r.status, 0) << line << r.err;
                ASSERT_EQ(r.out, ModelOutput(groups, &fates)) << "seed " << seed << ": " << line;
                for (const auto& g : fates) {
                  for (const std::string& f : g) ++seen[f];
                }
              }
    EXPECT_EQ(Snapshot(t.root()), before);
    EXPECT_TRUE(TrashHolds(home.path(".local/share/Trash")).empty());
  }
  // The trees are such that every rule comes into play.
  struct statfs fs;
  const bool shares = ::statfs(TempTree().root().c_str(), &fs) == 0 && (fs.f_type == 0x9123683E || fs.f_type == 0x58465342);
  for (const char* fate : {"keep", "trash", "remove", "hard link", shares ? "reflink" : "keep (no extent sharing)",
                           "keep (protected)", "keep (read-only)", "keep (kept in another group)",
                           "keep (name group)", "keep (empty file)"}) {
    EXPECT_GT(seen[fate], 0) << fate;
  }
}

// Each action with each keep rule and protected place (and the other
// options in turn), each on a fresh tree: what the model says happened, and
// the invariant.
TEST_F(CliModel, EveryActionDoesWhatTheModelSaysAndEveryGroupKeepsItsBytes) {
  std::size_t n = 0;
  for (const char* action : {"trash", "permanent", "hard", "reflink"})
    for (std::size_t keep = 0; keep < 4; ++keep)
      for (std::size_t protect = 0; protect < 3; ++protect) {
        const std::size_t k = n++;
        Options o = Combination(keep, protect, k % 3, (k / 3) % 3, k % 2 == 0, k % 4 < 2);
        o.action = action;
        TempTree t;
        MakeTree(t, 100 + static_cast<unsigned>(k));
        const std::map<std::string, OnDisk> before = Snapshot(t.root());
        const std::vector<File> files = ModelScan(t, o);
        std::vector<Group> groups = ModelGroups(files, o);
        ModelKeepers(groups, t, o);
        const auto fates = ModelFates(groups, t, o);

        const std::vector<std::string> args = o.Args(t);
        std::string line;
        for (const std::string& a : args) line += a + " ";
        SCOPED_TRACE(line);
        const std::multimap<std::string, std::string> trashedBefore = TrashHolds(home.path(".local/share/Trash"));
        const CliRun r = RunTool(args);
        EXPECT_EQ(r.out, ModelOutput(groups, nullptr));
        const std::map<std::string, OnDisk> after = Snapshot(t.root());
        const std::multimap<std::string, std::string> trashed = TrashHolds(home.path(".local/share/Trash"));

        // What should have become of each recorded name.
        std::map<std::string, std::string> fateOf;
        std::map<std::string, std::string> keeperOf;
        bool leftSomething = false;
        for (std::size_t g = 0; g < groups.size(); ++g) {
          for (std::size_t i = 1; i < groups[g].members.size(); ++i) {
            const std::string& full = groups[g].members[i]->full;
            if (fateOf.emplace(full, fates[g][i]).second) keeperOf[full] = groups[g].members[0]->full;
            leftSomething = leftSomething || fates[g][i] == "keep (read-only)" ||
                            fates[g][i] == "keep (metadata differs)" || fates[g][i] == "keep (kept copy protected)";
          }
        }
        for (const auto& [name, was] : before) {
          SCOPED_TRACE(name);
          const auto it = fateOf.find(name);
          const std::string fate = it == fateOf.end() ? "untouched" : it->second;
          const auto now = after.find(name);
          if (fate == "trash" || fate == "remove") {
            EXPECT_EQ(now, after.end());
            if (fate == "trash") {
              EXPECT_EQ(trashed.count(name) - trashedBefore.count(name), 1u);
            }
          } else if (fate == "hard link") {
            ASSERT_NE(now, after.end());
            EXPECT_EQ(now->second.ino, after.at(keeperOf[name]).ino);
            EXPECT_EQ(now->second.bytes, was.bytes);
          } else {
            // Kept, refused (reflinks on this disk), or outside every group.
            ASSERT_NE(now, after.end());
            EXPECT_EQ(now->second, was);
          }
        }
        // The invariant: in every group some member's name still holds a
        // regular file with the bytes the search saw.
        for (const Group& g : groups) {
          bool held = false;
          for (const File* m : g.members) {
            const auto now = after.find(m->full);
            held = held || (now != after.end() && now->second.bytes == m->bytes);
          }
          EXPECT_TRUE(held) << g.members[0]->full;
        }
        // A read-only copy left, or a reflink the disk refused, fails the
        // run; reflinks that the disk took change nothing that is compared.
        if (std::string(action) == "reflink") {
          EXPECT_EQ(r.status, r.err.find("twinsift-cli: not replaced (") != std::string::npos ? 1 : 0) << r.err;
        } else {
          EXPECT_EQ(r.status, leftSomething ? 1 : 0) << r.err;
        }
      }
}

}  // namespace
}  // namespace twinsift
