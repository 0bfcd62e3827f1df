// A file system made up in memory, for measuring how the search's cost grows
// with the number of files: it lists and reads without a disk, so ten
// million files fit on a small machine.
//
// The tree: /synthetic/t<T>/l<L>/<name>, 100 files in each leaf folder L
// (numbered across the whole tree), about as many leaf folders in each top
// folder as there are top folders. File id = L * 100 + k, where k is the
// file's place in its folder, written after the last '-' of its name. Names
// repeat across folders (2,000 names in all, so nearly every file shares its
// name). 1% of the files are empty; the others hold 16 bytes to 4 KiB
// (as many of each power of two) of pseudo-random bytes, and every
// tenth file is a copy of an earlier one. So at every size of tree nearly
// every file shares its size with others and is read: the work a file
// costs stays the same, and what grows is what the search itself adds.
#pragma once

#include <cstdint>
#include <string>

#include "FileSystem.h"

namespace twinsift::bench {

class SyntheticFileSystem : public FileSystem {
 public:
  explicit SyntheticFileSystem(std::uint64_t files);

  static constexpr const char* kRoot = "/synthetic";

  ListResult listDirectory(const StoredDirectory& dir, const std::function<bool(const FileIdentity&)>& admit,
                           const std::function<void(const DirEntry&)>& onEntry) override;
  int openForReading(const StoredDirectory& dir, std::string_view name, const FileIdentity& recorded) override;
  long readBlock(int handle, void* buffer, std::size_t size) override;
  long readAt(int handle, void* buffer, std::size_t size, std::uint64_t offset) override;
  void closeFile(int) override {}
  bool concurrentReads() const override { return true; }

  // What file `id` holds: its size and the seed of its bytes. Files with
  // equal contents have equal origins (the file first holding them).
  std::uint64_t sizeOf(std::uint64_t id) const;
  std::uint64_t originOf(std::uint64_t id) const;
  std::uint64_t fileCount() const { return files_; }
  // The id of a file from its full name; -1 if it names none.
  std::int64_t idOf(const std::string& fullName) const;

 private:
  std::uint64_t files_, leaves_, tops_;
};

}  // namespace twinsift::bench
