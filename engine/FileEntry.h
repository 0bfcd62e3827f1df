// The record of one found file, and the store that owns the bytes records
// point into.
#pragma once

#include <cstdint>
#include <algorithm>
#include <compare>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "FileSystem.h"
#include "TreeAccess.h"

namespace twinsift {

// One found file. Records are small values: the name points into a
// RecordStore, which keeps the file's directory and the name's length just
// in front of the name's bytes, and must outlive every copy of the record.
struct TFileEntry {
  const char* NameData = nullptr;
  double Date = 0.0;           // local last-write time as a Date value
  std::uint64_t Size = 0;      // the full size in bytes
  // What the scan saw; a removal checks that the name still names this
  // file.
  std::uint64_t Inode = 0;
  std::int64_t MtimeSec = 0;   // modification time: seconds, and MtimeNsec
  std::uint64_t CtimeNs = 0;   // as PackedCtime
  std::uint32_t Checksum = 0;  // byte sum of the contents; 0 until computed
  // The kernel numbers devices in 32 bits (12 for the major number, 20 for
  // the minor), and st_dev holds them so encoded.
  std::uint32_t Device = 0;
  // The file's place in the order the scan met the files (search
  // directories in the order given, breadth-first below them): the earlier
  // found of two copies has the smaller number. 0 for records made without
  // a scan.
  std::uint32_t ScanOrder = 0;
  std::uint32_t MtimeNsec = 0;

  FileTime Mtime() const { return {MtimeSec, MtimeNsec}; }

  const StoredDirectory& Directory() const;
  // Its directory's whole path (see StoredDirectory::Path), ending in "/".
  std::string Path() const { return Directory().Path(); }
  std::string_view Name() const;
  std::string FullName() const {
    std::string full;
    Directory().AppendPath(full);
    full.append(Name());
    return full;
  }
  FileIdentity Identity() const { return {Device, Inode, Size, Mtime(), CtimeNs}; }
  // The file as the disposal reaches it: its directory, its name and what
  // the scan saw of it.
  FileRef Ref() const { return {&Directory(), Name(), Identity()}; }
};

// Every group member is one of these: kept small.
static_assert(sizeof(TFileEntry) == 64);

// One file on disk, whatever name it was found by (hard links, bind
// mounts): the key of maps and sets of files.
struct FileKey {
  std::uint64_t Device = 0, Inode = 0;
  auto operator<=>(const FileKey&) const = default;
};
struct FileKeyHash {
  std::size_t operator()(const FileKey& k) const noexcept {
    return static_cast<std::size_t>(k.Inode * 0x9E3779B97F4A7C15ULL ^ k.Device);
  }
};
inline FileKey KeyOf(const TFileEntry& e) { return {e.Device, e.Inode}; }

// Owns directories and names for the records of one search. Addresses
// handed out stay valid for the store's life, and the store never moves.
//
// Names are kept in blocks of kNameBlock bytes, each aligned to its size and
// beginning with the address of its store and the block's index; each name
// is its length in one byte, then its bytes, starting at an even place (a
// name of 255 bytes or more, longer than a file system's names, has 255 for
// its length and ends in a zero, which no file name holds). Each name has a 32-bit number (the index of its block and
// its place in it) that grows with the order names were added in and leads
// back to the name. A name's directory is not kept beside it: names are
// added directory after directory, so the store keeps, for each stretch of
// numbers added to one directory, the stretch's first number and the
// directory (a few bytes a directory, not a file).
class RecordStore {
 public:
  static constexpr std::size_t kNameBlock = 256 * 1024;

  RecordStore() = default;
  RecordStore(const RecordStore&) = delete;
  RecordStore& operator=(const RecordStore&) = delete;

  // `path` must end in "/". Directories are numbered in the order added.
  // A directory made this way has no tree: it is reached by its path.
  void addDirectory(std::string path);
  // A search directory, the `rootIndex`th given, reached through a handle
  // that the scan opens (SearchTree::adoptRoot) when it lists it.
  void addRoot(std::string path, std::uint32_t rootIndex);
  // A directory named `name` found in `parent` (a directory's number) as
  // the parent's listing showed it (`self`).
  void addSubdirectory(std::string_view name, std::size_t parent, DirIdentity self, std::uint64_t mountId = 0);
  void setDirectoryDevice(std::size_t directory, std::uint64_t device);
  // The identity of a search directory, known once it was opened.
  void setDirectorySelf(std::size_t directory, DirIdentity self);
  // Hands every search directory's tree what the search took from the
  // store of what was read (SearchTree::setRecalled).
  void shareRecalled(const std::shared_ptr<RecalledContents>& recalled);
  const StoredDirectory& storedDirectory(std::size_t i) const { return directories_[i]; }
  // Stores a name of a file in `directory` (a directory's number). Throws
  // std::length_error once the names of one search pass 8 GiB (some 700
  // million files), which their 32-bit numbers can't tell apart.
  const char* addName(std::string_view name, std::size_t directory);
  // The same for a file found in `directory` that lies on `device`: when
  // that is not the directory's (something mounted over the file's name),
  // the name leads to a copy of the directory's record on that device.
  const char* addNameElsewhere(std::string_view name, std::size_t directory, std::uint64_t device);

  // Builds a record from plain values, for callers that make records
  // without a scan (tests, tools).
  TFileEntry makeEntry(std::string_view path, std::string_view name, double date,
                       std::uint64_t size, std::uint32_t checksum = 0);

  std::size_t directoryCount() const { return directories_.size(); }
  // Directory `i`'s whole path, put together from its names.
  std::string directory(std::size_t i) const { return directories_[i].Path(); }

  // A stored name's bytes.
  static std::string_view NameAt(const char* name) {
    const auto length = static_cast<unsigned char>(name[-1]);
    return {name, length < kLongName ? length : std::strlen(name)};
  }
  static const StoredDirectory& DirectoryOfName(const char* name);
  // A stored name's number, and the name a number stands for.
  static std::uint32_t NumberOfName(const char* name) {
    const auto block = reinterpret_cast<std::uintptr_t>(name) & ~std::uintptr_t{kNameBlock - 1};
    std::uint32_t index;
    std::memcpy(&index, reinterpret_cast<const char*>(block) + sizeof(const RecordStore*), sizeof index);
    return (index << kPlaceBits) | static_cast<std::uint32_t>((reinterpret_cast<std::uintptr_t>(name) - block) >> 1);
  }
  const char* name(std::uint32_t number) const {
    return blocks_[number >> kPlaceBits].get() + (std::size_t{number & ((1u << kPlaceBits) - 1)} << 1);
  }

 private:
  // A directory reference with this bit set counts in elsewhere_.
  static constexpr std::uint32_t kElsewhere = 0x80000000u;
  // Names start at even places, so half a place in a block fits in these
  // bits of a name's number; the block's index takes the rest.
  static constexpr unsigned kPlaceBits = 17;
  static constexpr std::size_t kLongName = 255;
  static_assert(kNameBlock == std::size_t{2} << kPlaceBits);
  struct FreeBlock {
    void operator()(char* p) const;
  };
  // Stores the name's bytes; `directory` is a directory reference.
  const char* store(std::string_view name, std::uint32_t directory);
  const StoredDirectory& directoryOfNumber(std::uint32_t number) const;

  std::deque<StoredDirectory> directories_;
  std::deque<StoredDirectory> elsewhere_;
  std::vector<std::unique_ptr<SearchTree>> trees_;
  std::vector<std::unique_ptr<char, FreeBlock>> blocks_;
  std::size_t blockUsed_ = 0;
  std::size_t blockSize_ = 0;
  // Stretches of name numbers added to one directory: the first number of
  // each, ascending, and its directory reference; and for each 4 KiB of
  // names (numbers shifted by kPageBits), the stretch its first number
  // lies in, so that a lookup steps over a few stretches at most.
  static constexpr unsigned kPageBits = 11;
  std::vector<std::uint32_t> stretchStart_;
  std::vector<std::uint32_t> stretchDirectory_;
  std::vector<std::uint32_t> pageStretch_;
};

inline const StoredDirectory& RecordStore::DirectoryOfName(const char* name) {
  const auto block = reinterpret_cast<std::uintptr_t>(name) & ~std::uintptr_t{kNameBlock - 1};
  const RecordStore* store;
  std::memcpy(&store, reinterpret_cast<const void*>(block), sizeof store);
  return store->directoryOfNumber(NumberOfName(name));
}

inline const StoredDirectory& TFileEntry::Directory() const { return RecordStore::DirectoryOfName(NameData); }

inline std::string_view TFileEntry::Name() const {
  if (!NameData) return {};
  return RecordStore::NameAt(NameData);
}

}  // namespace twinsift
