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

const char* RecordStore::store(std::string_view name, std::uint32_t directory) {
  // blockUsed_ is the odd place of the next name's length byte; its bytes
  // follow at an even place. A name of kLongName bytes or more ends in a
  // zero instead.
  const bool isLong = name.size() >= kLongName;
  const std::size_t need = 1 + name.size() + (isLong ? 1 : 0);
  // Even an empty name's place lies inside its block, so that its block
  // is found from it.
  if (blocks_.empty() || blockUsed_ + std::max<std::size_t>(need, 2) > blockSize_) {
    if (blocks_.size() >> (32 - kPlaceBits)) throw std::length_error("too many file names for one search");
    // A block starts with its store's address and its index. A name too
    // long for a block gets one of its own, still aligned, so its start
    // finds the store.
    const std::size_t start = 17;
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
  char* at = blocks_.back().get() + blockUsed_ + 1;
  at[-1] = static_cast<char>(isLong ? kLongName : name.size());
  if (!name.empty()) std::memcpy(at, name.data(), name.size());
  if (isLong) at[name.size()] = 0;
  blockUsed_ = (blockUsed_ + need) | 1;
  if (stretchDirectory_.empty() || stretchDirectory_.back() != directory) {
    const std::uint32_t start = NumberOfName(at);
    const auto index = static_cast<std::uint32_t>(stretchStart_.size());
    // Pages up to the new stretch's begin in the stretch before it, its
    // own page in it when the page begins with it.
    for (std::size_t page = pageStretch_.size(); page <= start >> kPageBits; ++page) {
      pageStretch_.push_back(index == 0 || (page << kPageBits) >= start ? index : index - 1);
    }
    stretchStart_.push_back(start);
    stretchDirectory_.push_back(directory);
  }
  return at;
}

const StoredDirectory& RecordStore::directoryOfNumber(std::uint32_t number) const {
  // The last stretch that starts at or before the number: from the one its
  // page begins in, onward. No stretch starts past the last page listed.
  std::size_t i = pageStretch_[std::min<std::size_t>(number >> kPageBits, pageStretch_.size() - 1)];
  while (i + 1 < stretchStart_.size() && stretchStart_[i + 1] <= number) ++i;
  const std::uint32_t directory = stretchDirectory_[i];
  return directory & kElsewhere ? elsewhere_[directory & ~kElsewhere] : directories_[directory];
}

const char* RecordStore::addName(std::string_view name, std::size_t directory) {
  return store(name, static_cast<std::uint32_t>(directory));
}

const char* RecordStore::addNameElsewhere(std::string_view name, std::size_t directory, std::uint64_t device) {
  if (directories_[directory].Device == device) return addName(name, directory);
  // Such files are rare: the last such directory is reused when it fits.
  if (elsewhere_.empty() || elsewhere_.back().Device != device ||
      elsewhere_.back().Number != directories_[directory].Number) {
    StoredDirectory copy = directories_[directory];
    copy.Device = device;
    elsewhere_.push_back(std::move(copy));
  }
  return store(name, static_cast<std::uint32_t>(elsewhere_.size() - 1) | kElsewhere);
}

TFileEntry RecordStore::makeEntry(std::string_view path, std::string_view name, double date,
                                  std::uint64_t size, std::uint32_t checksum) {
  addDirectory(std::string(path));
  TFileEntry e;
  e.NameData = addName(name, directories_.size() - 1);
  e.Date = date;
  e.Size = size;
  e.Checksum = checksum;
  return e;
}

}  // namespace twinsift
