// The record of one found file, and the store that owns the bytes records
// point into.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "FileSystem.h"

namespace twinsift {

// One found file. Records are small values: Path and Name point into a
// RecordStore, which must outlive every copy of the record.
struct TFileEntry {
  const std::string* PathRef = nullptr;  // the directory, always ending in "/"
  const char* NameData = nullptr;
  std::uint16_t NameLength = 0;
  std::uint32_t Checksum = 0;  // byte sum of the contents; 0 until computed
  double Date = 0.0;           // local last-write time as a Date value
  std::uint64_t Size = 0;      // the full size in bytes
  // What the scan saw; a removal checks that the name still names this file.
  std::uint64_t Device = 0;
  std::uint64_t Inode = 0;
  std::int64_t MtimeNs = 0;
  // The file's place in the order the scan met the files (search
  // directories in the order given, breadth-first below them): the earlier
  // found of two copies has the smaller number. 0 for records made without
  // a scan.
  std::uint32_t ScanOrder = 0;

  const std::string& Path() const { return *PathRef; }
  std::string_view Name() const { return {NameData, NameLength}; }
  std::string FullName() const {
    std::string full;
    full.reserve(PathRef->size() + NameLength);
    full.append(*PathRef).append(NameData, NameLength);
    return full;
  }
  FileIdentity Identity() const { return {Device, Inode, Size, MtimeNs}; }
};

// Owns directory paths and names for the records of one search. Addresses
// handed out stay valid for the store's life.
class RecordStore {
 public:
  RecordStore() = default;
  RecordStore(const RecordStore&) = delete;
  RecordStore& operator=(const RecordStore&) = delete;

  // `path` must end in "/".
  const std::string* addDirectory(std::string path);
  const char* addName(std::string_view name);

  // Builds a record from plain values, for callers that make records
  // without a scan (tests, tools).
  TFileEntry makeEntry(std::string_view path, std::string_view name, double date,
                       std::uint64_t size, std::uint32_t checksum = 0);

  std::size_t directoryCount() const { return directories_.size(); }
  const std::string& directory(std::size_t i) const { return directories_[i]; }

 private:
  std::deque<std::string> directories_;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t blockUsed_ = 0;
  std::size_t blockSize_ = 0;
};

}  // namespace twinsift
