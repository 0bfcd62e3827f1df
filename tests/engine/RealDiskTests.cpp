// The search on real disks: one file reached by two names, file systems of
// the kernel's own, trash folders, trees deeper than a path can name, and
// times across the clock changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "BlockDevices.h"
#include "Recorders.h"
#include "ScratchMount.h"
#include "SearchRun.h"
#include "TempTree.h"

namespace twinsift {
namespace {

using test::RecordingMessages;
using test::RecordingProgress;
using test::ScratchMount;
using test::ScopedEnv;
using test::TempTree;

// Each directory gets a trailing "/" before it reaches RunSearch; the recorded messages and
// progress are dropped, and the system clock is used unless a test passes its own.
SearchResult Search(const std::vector<std::string>& dirs, SearchOptions o = {}, const Clock& clock = SystemClock()) {
  RecordingMessages messages;
  RecordingProgress progress;
  std::vector<std::string> entries;
  for (const std::string& d : dirs) entries.push_back(d + "/");
  return RunSearch(entries, o, RealFileSystem(), progress, messages, clock);
}

// Groups and members keep the order the search returned, so tests comparing these lists also check
// that order.
std::vector<std::vector<std::string>> Names(const SearchResult& r) {
  std::vector<std::vector<std::string>> out;
  for (const DuplicateGroup& g : r.Groups) {
    out.emplace_back();
    for (const TFileEntry& e : g.Members) out.back().push_back(e.FullName());
  }
  return out;
}

TEST(OneFileOneRecord, MembersThatAreOneFileAreDropped) {
  RecordStore store;
  auto member = [&](const char* name, std::uint64_t dev, std::uint64_t ino) {
    TFileEntry e = store.makeEntry("/d/", name, 1, 5);
    e.Device = dev;
    e.Inode = ino;
    return e;
  };
  MountFacts facts;
  // Device 40 is an overlay whose only layer is device 2; for device 41, kAnyDevice marks layers
  // that are not known, so any device counts as one of them.
  facts.OverlayLayers[40] = {2};
  facts.OverlayLayers[41] = {MountFacts::kAnyDevice};  // layers not known
  struct Case {
    const char* what;
    std::vector<TFileEntry> members;
    std::vector<std::string> kept;  // names; empty: the group goes
  } cases[] = {
      {"same device and inode", {member("a", 1, 5), member("b", 1, 5), member("c", 1, 6)}, {"a", "c"}},
      {"all one file", {member("a", 1, 5), member("b", 1, 5)}, {}},
      {"overlay and its layer", {member("merged", 40, 7), member("lower", 2, 7), member("x", 3, 8)}, {"merged", "x"}},
      {"overlay and another device", {member("merged", 40, 7), member("other", 3, 7)}, {"merged", "other"}},
      {"overlay with unknown layers", {member("merged", 41, 7), member("other", 3, 7)}, {}},
      {"same inode number on two plain devices", {member("a", 1, 9), member("b", 2, 9)}, {"a", "b"}},
  };
  // Traced through the cases: a group left with one member is dropped entirely, which gives the
  // empty lists. Inode 7 on device 2 is merged's own layer, so "lower" goes. On device 3, inode 7
  // is a different file. Under the unknown layers of 41, it is the same file, which leaves merged
  // alone. Inode 9 on two plain devices is two files.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GroupList groups{{GroupKind::Content, c.members}};
    DropRepeatedFiles(groups, facts);
    std::vector<std::string> names;
    for (const DuplicateGroup& g : groups) {
      for (const TFileEntry& e : g.Members) names.emplace_back(e.Name());
    }
    EXPECT_EQ(names, c.kept);
  }
  // Unlike a content group, this zero-length group survives with its single remaining member.
  GroupList zero{{GroupKind::ZeroLength, {member("e", 1, 3), member("f", 1, 3)}}};
  DropRepeatedFiles(zero, facts);
  ASSERT_EQ(zero.size(), 1u);  // the zero-length group may hold one file
  EXPECT_EQ(zero[0].Members.size(), 1u);
}

TEST(OneFileOneRecord, MountTableGivesPseudoDevicesAndOverlayLayers) {
  const std::string table =
      "21 27 0:20 / /proc rw - proc proc rw\n"
      "27 1 254:0 / / rw - ext4 /dev/vda rw\n"
      "47 27 0:40 / /m rw - overlay overlay rw,lowerdir=/l1:/l2,upperdir=/u,workdir=/w\n"
      "48 27 0:41 / /n rw - overlay overlay rw,lowerdir=rel/l,upperdir=/u,workdir=/w\n"
      "49 27 0:42 / /my\\040stuff rw - tmpfs none rw\n";
  const std::vector<MountEntry> entries = ParseMountTable(table);
  ASSERT_EQ(entries.size(), 5u);
  // The mount table's "\040" escape comes back as a space in the mount point.
  EXPECT_EQ(entries[4].MountPoint, "/my stuff");
  const MountFacts facts = MountFactsFrom(entries, [](const std::string& p, std::uint64_t& dev) {
    dev = p == "/l1" ? 11 : p == "/l2" ? 12 : 13;
    return true;
  });
  // Exactly one of the five mounts counts as a pseudo device.
  EXPECT_EQ(facts.PseudoDevices.size(), 1u);
  EXPECT_EQ(facts.OverlayLayers.at(entries[2].Device), (std::vector<std::uint64_t>{11, 12, 13}));
  // A relative lowerdir cannot be resolved, so that overlay's layers become kAnyDevice, as for
  // device 41 above.
  EXPECT_EQ(facts.OverlayLayers.at(entries[3].Device), std::vector<std::uint64_t>{MountFacts::kAnyDevice});
}

// mount --bind d/f2 d/f1: both names show one file with one link.
TEST(OneFileOneRecord, AFileBindMountedOverAnotherNameIsNoDuplicate) {
  TempTree t;
  t.write("d/f1", "older contents");
  t.write("d/f2", "the only copy");
  ScratchMount bind = ScratchMount::Bind(t.path("d/f2"), t.path("d/f1"));
  // The test is skipped, with the reason, wherever the mount cannot be made.
  if (!bind.ok()) GTEST_SKIP() << bind.why();
  SearchOptions o;
  // With filename matching off, content is the only ground for a group.
  o.IdenticalFilename = false;
  // f1 and f2 now reach the same file, so the contents left under f1 are never read and no group
  // forms.
  EXPECT_TRUE(Search({t.path("d")}, o).Groups.empty());
}

TEST(OneFileOneRecord, AnOverlaySearchedWithItsLowerLayerIsNoDuplicate) {
  TempTree t;
  t.write("lower/data.bin", "one file");
  t.write("lower/sub/other", "x");
  t.mkdir("upper");
  t.mkdir("work");
  t.mkdir("merged");
  t.write("plain/data.bin", "one file");  // a real copy
  ScratchMount overlay = ScratchMount::Overlay(t.path("lower"), t.path("upper"), t.path("work"), t.path("merged"));
  if (!overlay.ok()) GTEST_SKIP() << overlay.why();
  SearchOptions o;
  o.IdenticalFilename = false;
  // merged/data.bin shows lower/data.bin through the overlay and counts as the same file, while
  // plain/data.bin is a real copy.
  const SearchResult r = Search({t.path("merged"), t.path("lower"), t.path("plain")}, o);
  ASSERT_EQ(r.Groups.size(), 1u);
  // The lower layer's name is the one dropped; merged, searched first, is kept together with the
  // real copy.
  EXPECT_EQ(Names(r)[0], (std::vector<std::string>{t.path("merged/data.bin"), t.path("plain/data.bin")}));
}

// The folders' rule is the files': a folder seen through an overlay and the
// layer folder it shows are one folder, never two copies, nor the one the
// other's copy outside (contained mode). With a real copy elsewhere, a group
// may pair it with either, never with both.
TEST(OneFileOneRecord, AnOverlayAndItsLayerAreNoTwoFolders) {
  struct Case {
    std::vector<std::string> dirs;  // below the tree; "" is the tree itself
    FolderSearch mode;
    bool realCopy;  // plain/A holds a copy of lower/A
  };
  const std::vector<Case> cases = {
      {{"merged", "lower"}, FolderSearch::Identical, false},
      {{"merged/A", "lower/A"}, FolderSearch::Identical, false},
      {{"merged", "lower"}, FolderSearch::Contained, false},
      {{"merged/A", "lower/A"}, FolderSearch::Contained, false},
      {{""}, FolderSearch::Identical, false},
      {{""}, FolderSearch::Contained, false},
      {{"lower", "merged", "plain"}, FolderSearch::Identical, true},
      {{""}, FolderSearch::Contained, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dirs[0] + (c.mode == FolderSearch::Contained ? " contained" : " identical") +
                 (c.realCopy ? " with a real copy" : ""));
    TempTree t;
    t.write("lower/A/x", "alpha");
    t.write("lower/A/sub/y", "bravo");
    t.write("lower/z", "zulu");
    if (c.realCopy) {
      t.write("plain/A/x", "alpha");
      t.write("plain/A/sub/y", "bravo");
    }
    t.mkdir("upper");
    t.mkdir("work");
    t.mkdir("merged");
    ScratchMount overlay = ScratchMount::Overlay(t.path("lower"), t.path("upper"), t.path("work"), t.path("merged"));
    if (!overlay.ok()) GTEST_SKIP() << overlay.why();
    std::vector<std::string> dirs;
    // An empty entry stands for the tree root, so lower, upper, work, merged and, where written,
    // plain are all searched under one entry.
    for (const std::string& d : c.dirs) dirs.push_back(d.empty() ? t.root() : t.path(d));
    std::vector<std::string> entries;
    for (const std::string& d : dirs) entries.push_back(d + "/");
    SearchScope scope;
    scope.Folders = c.mode;
    SearchOptions o;
    o.IdenticalFilename = false;
    RecordingMessages messages;
    RecordingProgress progress;
    const SearchResult r = RunSearch(entries, o, scope, RealFileSystem(), progress, messages);
    std::set<std::string> listed;
    for (const FolderGroup& g : r.Folders.Groups) {
      std::string members;
      for (const ReportedFolder& f : g.Members) {
        members += f.FullName() + " ";
        listed.insert(f.FullName());
      }
      // listed is cleared after each group, so these checks only forbid the overlay folder and its
      // layer folder from sitting in the same group.
      EXPECT_FALSE(listed.count(t.path("merged/A/")) && listed.count(t.path("lower/A/"))) << members;
      EXPECT_FALSE(listed.count(t.path("merged/")) && listed.count(t.path("lower/"))) << members;
      listed.clear();
    }
    // Without plain/A, the only candidates are the overlay and its layer, so no folder group may
    // form in either mode.
    if (!c.realCopy) {
      EXPECT_TRUE(r.Folders.Groups.empty());
    }
    // A copy outside that a folder's file counts on is never that file seen
    // through the overlay (which shows its layer's inode numbers).
    for (const FolderGroup& g : r.Folders.Groups) {
      for (const ReportedFolder& f : g.Members) {
        for (const FolderFile& file : f.Files) {
          // OutsideCopies is looked up by the file's Class; a match that is the same inode would
          // be the file counting on itself through the overlay.
          const auto out = r.Folders.OutsideCopies.find(file.Class);
          if (out != r.Folders.OutsideCopies.end()) {
            EXPECT_NE(out->second.Inode, file.Inode) << f.FullName() << file.Name();
          }
        }
      }
    }
  }
}

TEST(FoldersWithoutUserFiles, PseudoFileSystemsAreNeverEntered) {
  TempTree t;
  t.write("a/status", "mine");
  t.write("b/status", "mine");
  // proc is mounted at p inside the tree, so the root search crosses it; its files must add
  // nothing.
  ScratchMount proc = ScratchMount::Pseudo("proc", t.path("p"));
  if (!proc.ok()) GTEST_SKIP() << proc.why();
  SearchOptions names;
  // A name-only search: the two status files form a group by name alone.
  names.IdenticalContent = false;
  const SearchResult r = Search({t.root()}, names);
  ASSERT_EQ(r.Groups.size(), 1u);
  std::vector<std::string> found = Names(r)[0];
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{t.path("a/status"), t.path("b/status")}));
  // Given the proc mount directly, the search lists it as passed over rather than entering it.
  const SearchResult inside = Search({t.path("p")}, names);
  EXPECT_TRUE(inside.Groups.empty());
  EXPECT_EQ(inside.PassedOverDirectories, std::vector<std::string>{t.path("p")});
}

TEST(FoldersWithoutUserFiles, TrashFoldersAreNeverSearched) {
  TempTree t, home;
  // HOME points at a temporary tree and XDG_DATA_HOME is unset, so the home trash sits under
  // home's .local/share/Trash.
  ScopedEnv h("HOME", home.root().c_str()), x("XDG_DATA_HOME", nullptr);
  const std::string uid = std::to_string(geteuid());
  t.write("mine/report", "words");
  t.write(".Trash-" + uid + "/files/report", "words");
  t.write(".Trash/" + uid + "/files/report", "words");
  t.write(".Trash-123/files/report", "words");
  home.write(".local/share/Trash/files/report", "words");
  SearchOptions o;
  // With every trash copy skipped, including .Trash-123, mine/report stands alone and no group
  // forms.
  EXPECT_TRUE(Search({t.root(), home.root()}, o).Groups.empty());
  // Trash folders named as search entries are passed over too, and listed in the order given.
  const SearchResult direct = Search({home.path(".local/share/Trash/files"), t.path(".Trash-" + uid)}, o);
  EXPECT_EQ(direct.PassedOverDirectories,
            (std::vector<std::string>{home.path(".local/share/Trash/files"), t.path(".Trash-" + uid)}));
  // A folder merely named like one elsewhere is searched.
  t.write("Trash/report", "words");
  o.IdenticalFilename = false;
  // mine/report and Trash/report make the single group; filename matching is turned off first,
  // after the searches above ran with the default options.
  EXPECT_EQ(Search({t.root()}, o).Groups.size(), 1u);
}

TEST(DeepTrees, ADuplicateDeeperThanAPathCanNameIsFound) {
  TempTree t;
  // deepDirectory's path is longer than a single path can name, so the search must reach the copy
  // by steps.
  const std::string deep = t.deepDirectory("deep");
  TempTree::writeAt(deep, "copy", "deep bytes");
  t.write("shallow/copy", "deep bytes");
  SearchOptions o;
  o.IdenticalFilename = false;
  const SearchResult r = Search({t.root()}, o);
  ASSERT_EQ(r.Groups.size(), 1u);
  // The shallow copy comes first, then the deep one under its full name.
  EXPECT_EQ(Names(r)[0], (std::vector<std::string>{t.path("shallow/copy"), deep + "/copy"}));
}

class FixedClock : public Clock {
 public:
  explicit FixedClock(std::int64_t t) : t_(t) {}
  // now() always returns the time given, so a test can choose the moment whose UTC offset the
  // search uses.
  std::int64_t now() const override { return t_; }

 private:
  std::int64_t t_;
};

// Two copies written minutes apart across a change of the clocks keep
// their order and distance, whatever the season of the search.
TEST(ReadingThreads, SeekCostIsTheQueueOfTheDiskOrOfThePartitionsDisk) {
  // A sysfs of links as the kernel lays it out: /sys/dev/block/MAJ:MIN
  // leads to the device's folder; a partition's folder lies in its disk's
  // and has no queue of its own.
  TempTree sys;
  // sda is rotational (High) and nvme0n1 is not (Low); loop3's queue has no rotational file, which
  // gives Unknown.
  sys.write("devices/sda/queue/rotational", "1\n");
  sys.write("devices/sda/sda1/partition", "1\n");
  sys.write("devices/nvme0n1/queue/rotational", "0\n");
  sys.write("devices/nvme0n1/nvme0n1p2/partition", "2\n");
  sys.write("devices/loop3/queue/scheduler", "none\n");
  sys.mkdir("dev/block");
  sys.symlink("../../devices/sda", "dev/block/8:0");
  // 8:1 leads to a partition folder with no queue of its own, so it takes its disk sda's queue and
  // gives High.
  sys.symlink("../../devices/sda/sda1", "dev/block/8:1");
  sys.symlink("../../devices/nvme0n1/nvme0n1p2", "dev/block/259:2");
  sys.symlink("../../devices/loop3", "dev/block/7:3");
  // A file system with a device number of its own (as btrfs has) names its
  // block device as the mount's source.
  TempTree dev;
  // The node's number 8:1 matches the sda1 link, so the btrfs mount at 0:45 resolves to that
  // partition and gives High.
  ASSERT_EQ(mknod(dev.path("sdb1").c_str(), S_IFBLK | 0600, makedev(8, 1)), 0);
  // A FIFO named as a mount's source is no block device, so 0:46 gives Unknown.
  ASSERT_EQ(mknod(dev.path("fifo").c_str(), S_IFIFO | 0600, 0), 0);
  // File servers and FUSE daemons without a block device: every request
  // waits on them. A FUSE file system on a block device is a local disk.
  const std::vector<MountEntry> table = ParseMountTable(
      "30 1 0:45 / /data rw - btrfs " + dev.path("sdb1") + " rw\n"
      "31 1 0:46 / /fifo rw - btrfs " + dev.path("fifo") + " rw\n"
      "32 1 0:47 / /mem rw - tmpfs tmpfs rw\n"
      "33 1 0:48 / /net rw - nfs4 server:/export rw\n"
      "34 1 0:49 / /ssh rw - fuse.sshfs user@host: rw\n"
      "35 1 0:50 / /share rw - cifs //server/share rw\n"
      "36 1 0:51 / /stick rw - fuseblk " + dev.path("sdb1") + " rw\n");
  ASSERT_EQ(table.size(), 7u);
  struct Case {
    std::uint64_t device;
    SeekCost cost;
  };
  for (const Case& c : {Case{makedev(8, 0), SeekCost::High}, Case{makedev(8, 1), SeekCost::High},
                        Case{makedev(259, 2), SeekCost::Low}, Case{makedev(7, 3), SeekCost::Unknown},
                        Case{makedev(9, 9), SeekCost::Unknown}, Case{makedev(0, 45), SeekCost::High},
                        Case{makedev(0, 46), SeekCost::Unknown}, Case{makedev(0, 47), SeekCost::Unknown},
                        Case{makedev(0, 48), SeekCost::Remote}, Case{makedev(0, 49), SeekCost::Remote},
                        Case{makedev(0, 50), SeekCost::Remote}, Case{makedev(0, 51), SeekCost::High}}) {
    // SeekCostOf reads the fake sysfs root given here, so the cases do not depend on the machine's
    // own disks; 9:9 has no link and gives Unknown.
    EXPECT_EQ(SeekCostOf(c.device, table, sys.root()), c.cost) << major(c.device) << ":" << minor(c.device);
  }
}

TEST(Dates, OneOffsetForEveryFileOfASearch) {
  // New York switches between EDT (UTC−4) and EST (UTC−5), so each pair straddles a change.
  ScopedEnv tz("TZ", "America/New_York");
  struct Pair {
    const char* what;
    std::int64_t earlier, later;
  } pairs[] = {
      {"autumn: 05:30 and 06:10 UTC, 01:30 EDT and 01:10 EST", 1699162200, 1699164600},
      {"spring: 06:50 and 07:10 UTC, 01:50 EST and 03:10 EDT", 1678603800, 1678605000},
  };
  for (const Pair& p : pairs) {
    // 1688212800 falls in July (EDT) and 1705320000 in January (EST); the search's offset is taken
    // from this moment.
    for (std::int64_t now : {std::int64_t{1688212800}, std::int64_t{1705320000}}) {  // July, January
      SCOPED_TRACE(std::string(p.what) + (now == 1688212800 ? ", searched in July" : ", searched in January"));
      TempTree t;
      t.write("a/copy", "same");
      t.write("b/copy", "same");
      // a/copy carries the later time and b/copy the earlier, so the order on the wall clock
      // (01:10 after 01:30 in autumn) is the reverse of real time.
      t.setMtime("a/copy", p.later);
      t.setMtime("b/copy", p.earlier);
      SearchOptions o;
      o.IdenticalFilename = false;
      const SearchResult r = Search({t.root()}, o, FixedClock(now));
      ASSERT_EQ(r.Groups.size(), 1u);
      const auto& m = r.Groups[0].Members;
      const double later = m[0].Name() == "copy" && m[0].Path() == t.path("a/") ? m[0].Date : m[1].Date;
      const double earlier = m[0].Path() == t.path("a/") ? m[1].Date : m[0].Date;
      // The dates' difference in days times 86400 must equal the real gap, 2400 s in autumn and
      // 1200 s in spring, within half a second.
      EXPECT_NEAR((later - earlier) * 86400.0, static_cast<double>(p.later - p.earlier), 0.5);
      // The single offset comes from the search time, not each file's own time: −4 h when searched
      // in July, −5 h in January, for both files alike.
      const std::int64_t offset = now == 1688212800 ? -4 * 3600 : -5 * 3600;
      EXPECT_DOUBLE_EQ(earlier, DateFromUnixTime(p.earlier, offset));
    }
  }
}

}  // namespace
}  // namespace twinsift
