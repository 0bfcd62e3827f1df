// File records as the scan and the search run hand them out: each record
// finds its own name, directory and device through the store.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DirectoryScan.h"
#include "FileSystem.h"
#include "Recorders.h"
#include "SearchRun.h"
#include "TempTree.h"

namespace twinsift {
namespace {

// Two directories whose listings show files on another device than the
// directory (something mounted over their names) beside plain files, each
// file with a modification time of its own, all of one size and content.
class MixedDeviceFileSystem : public FileSystem {
 public:
  static constexpr std::uint64_t kDirDevice = 7, kOtherDevice = 9;
  static constexpr std::int64_t kUsual = 1'000'000'000;
  ListResult listDirectory(const StoredDirectory& stored, const std::function<bool(const FileIdentity&)>& admit,
                           const std::function<void(const DirEntry&)>& onEntry) override {
    const std::string path = stored.Path();
    const std::string dir = path.substr(0, path.size() - 1);
    if (dir != "/top" && dir != "/top/sub") return ListResult::Failed;
    if (!admit({kDirDevice, dir.size(), 0, 0})) return ListResult::AlreadyListed;
    const std::string prefix = dir == "/top" ? "a" : "b";
    std::uint64_t inode = dir == "/top" ? 100 : 200;
    auto file = [&](const std::string& name, std::uint64_t device, std::int64_t mtimeSec) {
      DirEntry e;
      e.name = name;
      e.kind = EntryKind::RegularFile;
      e.identity = {device, inode++, 3, {mtimeSec, 0}};
      onEntry(e);
    };
    file(prefix + "-plain", kDirDevice, kUsual);
    file(prefix + "-mounted", kOtherDevice, kUsual);
    file(prefix + "-mounted-too", kOtherDevice, kUsual);
    file(prefix + "-a-day-later", kDirDevice, kUsual + 86'400);
    if (dir == "/top") {
      DirEntry sub;
      sub.name = "sub";
      sub.kind = EntryKind::Directory;
      onEntry(sub);
    }
    return ListResult::Listed;
  }
  int openForReading(const StoredDirectory&, std::string_view, const FileIdentity&) override { return 0; }
  long readBlock(int, void*, std::size_t) override { return 0; }
  long readAt(int, void* buffer, std::size_t size, std::uint64_t offset) override {
    const std::string bytes = "abc";
    if (offset >= bytes.size()) return 0;
    const std::size_t n = std::min(size, bytes.size() - static_cast<std::size_t>(offset));
    bytes.copy(static_cast<char*>(buffer), n, static_cast<std::size_t>(offset));
    return static_cast<long>(n);
  }
  void closeFile(int) override {}
};

// The time the search starts at, so the dates' offset from UTC is known.
class FixedClock : public Clock {
 public:
  std::int64_t now() const override { return MixedDeviceFileSystem::kUsual; }
};

TEST(FileRecords, EachRecordKeepsItsOwnDirectoryDeviceAndDate) {
  const std::int64_t offset = UtcOffsetAt(MixedDeviceFileSystem::kUsual);
  const double usual = DateFromUnixTime(MixedDeviceFileSystem::kUsual, offset);
  const double later = DateFromUnixTime(MixedDeviceFileSystem::kUsual + 86'400, offset);
  struct Expected {
    const char* fullName;
    std::uint64_t device;
    double date;
  };
  const std::vector<Expected> expected = {
      {"/top/a-plain", MixedDeviceFileSystem::kDirDevice, usual},
      {"/top/a-mounted", MixedDeviceFileSystem::kOtherDevice, usual},
      {"/top/a-mounted-too", MixedDeviceFileSystem::kOtherDevice, usual},
      {"/top/a-a-day-later", MixedDeviceFileSystem::kDirDevice, later},
      {"/top/sub/b-plain", MixedDeviceFileSystem::kDirDevice, usual},
      {"/top/sub/b-mounted", MixedDeviceFileSystem::kOtherDevice, usual},
      {"/top/sub/b-mounted-too", MixedDeviceFileSystem::kOtherDevice, usual},
      {"/top/sub/b-a-day-later", MixedDeviceFileSystem::kDirDevice, later}};
  auto check = [&](const std::vector<TFileEntry>& files, const char* how, bool dates) {
    ASSERT_EQ(files.size(), expected.size()) << how;
    for (std::size_t i = 0; i < files.size(); ++i) {
      EXPECT_EQ(files[i].FullName(), expected[i].fullName) << how;
      EXPECT_EQ(files[i].Identity().device, expected[i].device) << expected[i].fullName << ", " << how;
      if (dates) {
        EXPECT_EQ(files[i].Date, expected[i].date) << expected[i].fullName << ", " << how;
      }
    }
  };

  MixedDeviceFileSystem fs;
  NullProgressSink progress;
  RecordStore store;
  std::vector<TFileEntry> scanned;
  ScanDirectories({"/top"}, fs, progress, store, scanned);
  // The scan dates its records by the offset from UTC in force now.
  check(scanned, "scan", false);

  // The search run's own records, seen through the content group that all
  // eight files form (equal sizes and bytes), in scan order.
  test::RecordingMessages messages;
  SearchOptions content;
  content.IdenticalFilename = false;
  const SearchResult run = RunSearch({"/top/"}, content, fs, progress, messages, FixedClock());
  ASSERT_EQ(run.Groups.size(), 1u);
  check(run.Groups[0].Members, "search run", true);
}

// Modification times after 2262 (past what 64 bits of nanoseconds hold)
// keep their order and their date.
TEST(FileRecords, TimesAfter2262KeepTheirOrderAndDate) {
  test::TempTree t;
  t.write("a", "x");
  t.write("b", "x");
  t.setMtime("a", 10'500'000'000);  // 2302
  t.setMtime("b", 1'500'000'000);   // 2017
  RecordStore store;
  NullProgressSink progress;
  std::vector<TFileEntry> files;
  ScanDirectories({t.root()}, RealFileSystem(), progress, store, files);
  ASSERT_EQ(files.size(), 2u);
  const TFileEntry& late = files[0].Name() == "a" ? files[0] : files[1];
  const TFileEntry& early = files[0].Name() == "a" ? files[1] : files[0];
  EXPECT_GT(late.Date, early.Date);
  EXPECT_EQ(CivilFromDate(late.Date).year, 2302);
  EXPECT_EQ(late.Mtime().sec, 10'500'000'000);
}

TEST(FileRecords, NamesOfEveryLengthAcrossManyBlocks) {
  // Enough names to fill several of the store's blocks, one too long to
  // share a block, and the empty name.
  RecordStore store;
  std::vector<std::pair<std::string, std::string>> made;
  std::vector<TFileEntry> entries;
  for (int i = 0; i < 40000; ++i) {
    std::string name = i == 20000 ? std::string(60000, 'L') : i == 30000 ? "" : std::string(1 + i % 300, 'a' + i % 26);
    std::string path = "/d" + std::to_string(i % 97) + "/";
    entries.push_back(store.makeEntry(path, name, 0.0, 1));
    made.emplace_back(std::move(path), std::move(name));
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    ASSERT_EQ(entries[i].Path(), made[i].first) << i;
    ASSERT_EQ(entries[i].Name(), made[i].second) << i;
  }
  // Names of one length filling blocks to their ends, whatever the length.
  for (std::size_t length = 0; length <= 64; ++length) {
    RecordStore uniform;
    uniform.addDirectory("/u/");
    std::vector<const char*> names;
    for (std::size_t i = 0; i < RecordStore::kNameBlock / (length + 2) + 16; ++i) {
      names.push_back(uniform.addName(std::string(length, static_cast<char>('a' + i % 26)), 0));
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
      ASSERT_EQ(RecordStore::NameAt(names[i]), std::string(length, static_cast<char>('a' + i % 26))) << length;
      ASSERT_EQ(RecordStore::DirectoryOfName(names[i]).Number, 0u) << length;
    }
  }
  // Names added as a scan adds them, many to a directory, some of them of
  // files on another device than their directory: each finds its own.
  const std::size_t first = store.directoryCount();
  for (int d = 0; d < 50; ++d) {
    store.addDirectory("/s" + std::to_string(d) + "/");
    store.setDirectoryDevice(first + static_cast<std::size_t>(d), 1);
  }
  struct Added {
    const char* name;
    std::string expected;
    std::size_t directory;
    std::uint64_t device;
  };
  std::vector<Added> added;
  for (int i = 0; i < 30000; ++i) {
    const std::size_t directory = first + static_cast<std::size_t>(i / 600);
    const std::uint64_t device = i % 7 == 3 ? 2 : 1;
    std::string name = "n" + std::string(static_cast<std::size_t>(i % 257), 'x') + std::to_string(i);
    const char* at = device == 1 ? store.addName(name, directory) : store.addNameElsewhere(name, directory, device);
    added.push_back({at, std::move(name), directory, device});
  }
  for (const Added& a : added) {
    ASSERT_EQ(RecordStore::NameAt(a.name), a.expected);
    ASSERT_EQ(RecordStore::DirectoryOfName(a.name).Number, a.directory) << a.expected;
    ASSERT_EQ(RecordStore::DirectoryOfName(a.name).Device, a.device) << a.expected;
    ASSERT_EQ(store.name(RecordStore::NumberOfName(a.name)), a.name);
  }
}

}  // namespace
}  // namespace twinsift
