#include "FileEntry.h"

#include <cstring>

namespace twinsift {

namespace {
constexpr std::size_t kNameBlock = 64 * 1024;
}

const std::string* RecordStore::addDirectory(std::string path) {
  directories_.push_back(std::move(path));
  return &directories_.back();
}

const char* RecordStore::addName(std::string_view name) {
  if (blocks_.empty() || blockSize_ - blockUsed_ < name.size()) {
    const std::size_t size = name.size() > kNameBlock ? name.size() : kNameBlock;
    blocks_.push_back(std::make_unique<char[]>(size));
    blockSize_ = size;
    blockUsed_ = 0;
  }
  char* at = blocks_.back().get() + blockUsed_;
  if (!name.empty()) std::memcpy(at, name.data(), name.size());
  blockUsed_ += name.size();
  return at;
}

TFileEntry RecordStore::makeEntry(std::string_view path, std::string_view name, double date,
                                  std::uint64_t size, std::uint32_t checksum) {
  TFileEntry e;
  e.PathRef = addDirectory(std::string(path));
  e.NameData = addName(name);
  e.NameLength = static_cast<std::uint16_t>(name.size());
  e.Date = date;
  e.Size = size;
  e.Checksum = checksum;
  return e;
}

}  // namespace twinsift
