/*
 * Makes up the tree from path strings alone, changing no state after construction. listDirectory
 * parses the root, a top folder "t<T>" or a leaf folder "l<L>", claims the folder once through
 * admit with a made-up inode, then emits its subfolders or files. A file's size and bytes come
 * from its id through originOf, so ids that lead to the same origin hold identical contents.
 * openForReading turns a name back into an id with idOf and returns that id as the handle; readAt
 * takes it back as an id.
 */
#include "SyntheticFileSystem.h"

#include <cmath>
#include <algorithm>
#include <cstring>

namespace twinsift::bench {
namespace {

constexpr std::uint64_t kPerFolder = 100;
constexpr std::uint64_t kDevice = 1;
constexpr std::int64_t kBaseSeconds = 1'700'000'000;
// Inode numbers of folders lie above those of files.
constexpr std::uint64_t kFolderInodes = std::uint64_t{1} << 40;

const char* const kStems[] = {"main", "util", "index", "test", "config", "Makefile", "README",
                              "module", "parser", "types", "init", "setup", "helpers", "api",
                              "model", "view", "errors", "client", "server", "LICENSE"};
const char* const kExts[] = {".c", ".h", ".py", ".js", ".ts", ".go", ".rs", ".md", ".txt", ""};

std::uint64_t Mix(std::uint64_t z) {  // splitmix64's finaliser
  z += 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// Parses the decimal number at `s[at]`, moving `at` past it; -1 if none.
std::int64_t NumberAt(const std::string& s, std::size_t& at) {
  if (at >= s.size() || s[at] < '0' || s[at] > '9') return -1;
  std::int64_t n = 0;
  while (at < s.size() && s[at] >= '0' && s[at] <= '9') n = n * 10 + (s[at++] - '0');
  return n;
}

}  // namespace

SyntheticFileSystem::SyntheticFileSystem(std::uint64_t files)
    : files_(files), leaves_((files + kPerFolder - 1) / kPerFolder) {
  tops_ = static_cast<std::uint64_t>(std::ceil(std::sqrt(static_cast<double>(leaves_))));
  // With no files, leaves_ and the square root are 0; one slot keeps the arithmetic below sound,
  // and the root still lists nothing.
  if (tops_ == 0) tops_ = 1;
}

std::uint64_t SyntheticFileSystem::originOf(std::uint64_t id) const {
  while (id >= 10 && id % 10 == 9) id = Mix(id ^ 0xC0FFEE) % id;
  return id;
}

std::uint64_t SyntheticFileSystem::sizeOf(std::uint64_t id) const {
  const std::uint64_t origin = originOf(id);
  const std::uint64_t h = Mix(origin);
  // About one origin in a hundred is empty, and so is every copy of it.
  if (h % 100 == 0) return 0;
  // A power of two from 16 to 2,048, then up to as much again.
  const std::uint64_t magnitude = std::uint64_t{16} << ((h >> 8) % 8);
  // Example: if (h >> 8) % 8 is 3, the magnitude is 128 and the size falls in 128 to 255.
  return magnitude + (h >> 16) % magnitude;
}

ListResult SyntheticFileSystem::listDirectory(const StoredDirectory& stored,
                                              const std::function<bool(const FileIdentity&)>& admit,
                                              const std::function<void(const DirEntry&)>& onEntry) {
  const std::string path = stored.Path();
  // Drops Path()'s last character, so "/synthetic/" becomes "/synthetic".
  const std::string dir = path.substr(0, path.size() - 1);
  const std::size_t rootLength = std::strlen(kRoot);
  if (dir.compare(0, rootLength, kRoot) != 0) return ListResult::Failed;
  std::size_t at = rootLength;
  DirEntry e;
  std::string name;
  if (at == dir.size()) {  // the root: the top folders
    // Folder inodes: the root at kFolderInodes, top t at +1+t, leaf l at +1+tops_+l. They don't
    // collide because t stays below tops_.
    if (!admit({kDevice, kFolderInodes, 0, 0})) return ListResult::AlreadyListed;
    e.kind = EntryKind::Directory;
    // A top folder exists only if its first leaf exists: with 10,001 leaves and 101 slots, t runs
    // 0 to 99.
    for (std::uint64_t t = 0; t < tops_ && t * tops_ < leaves_; ++t) {
      name = "t" + std::to_string(t);
      e.name = name;
      onEntry(e);
    }
    return ListResult::Listed;
  }
  if (dir.compare(at, 2, "/t") != 0) return ListResult::Failed;
  at += 2;
  const std::int64_t top = NumberAt(dir, at);
  if (top < 0) return ListResult::Failed;
  if (at == dir.size()) {  // a top folder: its leaf folders
    if (!admit({kDevice, kFolderInodes + 1 + static_cast<std::uint64_t>(top), 0, 0})) {
      return ListResult::AlreadyListed;
    }
    e.kind = EntryKind::Directory;
    // Top t holds leaves t*tops_ up to (t+1)*tops_, with the range cut off at leaves_.
    for (std::uint64_t l = static_cast<std::uint64_t>(top) * tops_;
         l < (static_cast<std::uint64_t>(top) + 1) * tops_ && l < leaves_; ++l) {
      name = "l" + std::to_string(l);
      e.name = name;
      onEntry(e);
    }
    return ListResult::Listed;
  }
  if (dir.compare(at, 2, "/l") != 0) return ListResult::Failed;
  at += 2;
  const std::int64_t leaf = NumberAt(dir, at);
  if (leaf < 0 || at != dir.size()) return ListResult::Failed;
  const auto l = static_cast<std::uint64_t>(leaf);
  if (!admit({kDevice, kFolderInodes + 1 + tops_ + l, 0, 0})) return ListResult::AlreadyListed;
  e.kind = EntryKind::RegularFile;
  for (std::uint64_t k = 0; k < kPerFolder && l * kPerFolder + k < files_; ++k) {
    const std::uint64_t id = l * kPerFolder + k;
    // The "-k" part keeps names unique within a folder. For example, l=1 and k=2 give
    // "types-2.js".
    name.assign(kStems[(l * 7 + k) % 20]).append("-").append(std::to_string(k)).append(kExts[(l + k) % 10]);
    e.name = name;
    e.identity.device = kDevice;
    e.identity.inode = id + 1;
    e.identity.size = sizeOf(id);
    // The mtime second advances once every 1,000 ids.
    e.identity.mtime = {kBaseSeconds + static_cast<std::int64_t>(id / 1000), 0};
    e.linkCount = 1;
    onEntry(e);
  }
  return ListResult::Listed;
}

std::int64_t SyntheticFileSystem::idOf(const std::string& fullName) const {
  // Searches for the last "/l" and the last '-', since no stem or extension contains either. For
  // example, ".../l12/util-5.c" gives 12*100+5 = 1205.
  const std::size_t slashL = fullName.rfind("/l");
  const std::size_t dash = fullName.rfind('-');
  if (slashL == std::string::npos || dash == std::string::npos || dash < slashL) return -1;
  std::size_t at = slashL + 2;
  const std::int64_t leaf = NumberAt(fullName, at);
  at = dash + 1;
  const std::int64_t k = NumberAt(fullName, at);
  if (leaf < 0 || k < 0) return -1;
  const std::uint64_t id = static_cast<std::uint64_t>(leaf) * kPerFolder + static_cast<std::uint64_t>(k);
  return id < files_ ? static_cast<std::int64_t>(id) : -1;
}

int SyntheticFileSystem::openForReading(const StoredDirectory& dir, std::string_view name, const FileIdentity&) {
  // Nothing changes in memory: the name alone finds the file.
  const std::int64_t id = idOf(dir.Path() + std::string(name));
  // The handle is the file id itself. Ids that don't fit an int fail.
  return id < 0 || id > 0x7fffffff ? -1 : static_cast<int>(id);
}

long SyntheticFileSystem::readBlock(int, void*, std::size_t) { return -1; }

long SyntheticFileSystem::readAt(int handle, void* buffer, std::size_t size, std::uint64_t offset) {
  const auto id = static_cast<std::uint64_t>(handle);
  const std::uint64_t length = sizeOf(id);
  // A read at or past the end returns 0 bytes.
  if (offset >= length) return 0;
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, length - offset));
  // Byte i of the contents is byte i % 8 of word i / 8, a hash of the seed
  // and the word's number: any stretch can be made without the ones before.
  const std::uint64_t seed = Mix(originOf(id) * 31 + 7);
  auto* out = static_cast<unsigned char*>(buffer);
  std::uint64_t i = offset;
  const std::uint64_t end = offset + n;
  // Takes single bytes until i reaches a multiple of 8. The next loop then copies whole words, and
  // the last loop takes the tail.
  for (; i < end && i % 8 != 0; ++i) *out++ = static_cast<unsigned char>(Mix(seed ^ (i / 8)) >> (8 * (i % 8)));
  for (; i + 8 <= end; i += 8, out += 8) {
    const std::uint64_t word = Mix(seed ^ (i / 8));
    std::memcpy(out, &word, 8);
  }
  for (; i < end; ++i) *out++ = static_cast<unsigned char>(Mix(seed ^ (i / 8)) >> (8 * (i % 8)));
  return static_cast<long>(n);
}

}  // namespace twinsift::bench
