#include "FileEntry.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

namespace twinsift {

void RecordStore::addDirectory(std::string path) {
  StoredDirectory dir;
  dir.Part = std::move(path);
  dir.Number = static_cast<std::uint32_t>(directories_.size());
  directories_.push_back(std::move(dir));
}

void RecordStore::addRoot(std::string path, std::uint32_t rootIndex) {
  trees_.push_back(std::make_unique<SearchTree>());
  StoredDirectory dir;
  dir.Part = std::move(path);
  dir.Tree = trees_.back().get();
  dir.RootIndex = rootIndex;
  dir.Number = static_cast<std::uint32_t>(directories_.size());
  directories_.push_back(std::move(dir));
}

void RecordStore::addSubdirectory(std::string_view name, std::size_t parent, DirIdentity self,
                                  std::uint64_t mountId) {
  const StoredDirectory& up = directories_[parent];
  StoredDirectory dir;
  dir.Part = name;
  dir.Self = self;
  dir.MountId = mountId;
  dir.Parent = &up;
  dir.Tree = up.Tree;
  dir.RootIndex = up.RootIndex;
  dir.Number = static_cast<std::uint32_t>(directories_.size());
  directories_.push_back(std::move(dir));
}

void RecordStore::setDirectoryDevice(std::size_t directory, std::uint64_t device) {
  directories_[directory].Device = device;
}

void RecordStore::setDirectorySelf(std::size_t directory, DirIdentity self) {
  directories_[directory].Self = self;
}

void RecordStore::shareRecalled(const std::shared_ptr<RecalledContents>& recalled) {
  for (const std::unique_ptr<SearchTree>& tree : trees_) tree->setRecalled(recalled);
}

void RecordStore::FreeBlock::operator()(char* p) const { std::free(p); }

const char* RecordStore::addName(std::string_view name) {
  const std::size_t need = (kHeader + name.size() + 1) & ~std::size_t{1};
  if (blocks_.empty() || blockSize_ - blockUsed_ < need) {
    if (blocks_.size() >> (32 - kPlaceBits)) throw std::length_error("too many file names for one search");
    // A block starts with its store's address and its index. A name too
    // long for a block gets one of its own, still aligned, so its start
    // finds the store.
    const std::size_t start = 16;
    const std::size_t size = (start + need + kNameBlock - 1) / kNameBlock * kNameBlock;
    char* block = static_cast<char*>(std::aligned_alloc(kNameBlock, size));
    if (!block) throw std::bad_alloc();
    const RecordStore* self = this;
    const auto number = static_cast<std::uint32_t>(blocks_.size());
    blocks_.emplace_back(block);
    std::memcpy(block, &self, sizeof self);
    std::memcpy(block + sizeof self, &number, sizeof number);
    blockSize_ = size;
    blockUsed_ = start;
  }
  char* at = blocks_.back().get() + blockUsed_;
  const std::uint32_t number = 0;
  const auto length = static_cast<std::uint16_t>(name.size());
  std::memcpy(at, &number, sizeof number);
  std::memcpy(at + sizeof number, &length, sizeof length);
  if (!name.empty()) std::memcpy(at + kHeader, name.data(), name.size());
  blockUsed_ += need;
  return at + kHeader;
}

void RecordStore::setDirectoryNumber(const char* name, std::uint32_t number) {
  // The store owns the bytes; only the header in front of the name changes.
  std::memcpy(const_cast<char*>(name) - kHeader, &number, sizeof number);
}

void RecordStore::placeName(const char* name, std::size_t directory) {
  setDirectoryNumber(name, static_cast<std::uint32_t>(directory));
}

void RecordStore::placeNameElsewhere(const char* name, std::size_t directory, std::uint64_t device) {
  if (directories_[directory].Device == device) return placeName(name, directory);
  // Such files are rare: the last such directory is reused when it fits.
  if (elsewhere_.empty() || elsewhere_.back().Device != device ||
      elsewhere_.back().Number != directories_[directory].Number) {
    StoredDirectory copy = directories_[directory];
    copy.Device = device;
    elsewhere_.push_back(std::move(copy));
  }
  setDirectoryNumber(name, static_cast<std::uint32_t>(elsewhere_.size() - 1) | kElsewhere);
}

TFileEntry RecordStore::makeEntry(std::string_view path, std::string_view name, double date,
                                  std::uint64_t size, std::uint32_t checksum) {
  addDirectory(std::string(path));
  TFileEntry e;
  e.NameData = addName(name);
  placeName(e.NameData, directories_.size() - 1);
  e.Date = date;
  e.Size = size;
  e.Checksum = checksum;
  return e;
}

}  // namespace twinsift
