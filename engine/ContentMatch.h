// The fast content check's core, shared by FindIdenticalContents and the
// search run (which keeps its records in a compact form of its own).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "FileSystem.h"
#include "Groups.h"
#include "Progress.h"
#include "SearchScope.h"

namespace twinsift::detail {

// One class of two or more files of one size run with equal bytes.
struct MatchedClass {
  std::uint32_t Checksum = 0;          // byte sum of each member's contents
  std::vector<std::uint32_t> Members;  // positions in the run, ascending
};

// Writes the full name of the run's member `position` into `out`.
using NameOf = std::function<void(std::uint32_t position, std::string& out)>;

// Splits size runs into classes of equal bytes. Every byte of a file is read
// at most once, and a file is read no further once no other file of its run
// can still equal it. The stages, cheapest first:
//   head: the first block of every file of the run;
//   tail: the last block of each file whose head another file shares;
//   body: what lies between, read in step in large blocks by the files that
//         still share everything so far, splitting them as blocks differ.
// A file that can't be opened, fails a read, or turns out to hold other than
// exactly the recorded size in bytes (it changed since the scan) joins no
// class.
class SizeRunMatcher {
 public:
  // `screenBudget`: buffer space for the head or tail blocks of one run, all
  // held at once; runs of many files screen with smaller blocks to keep
  // within it. Once `cancel` is set no further file is read: the files not
  // yet read join no class, so a cancelled match never claims two files
  // equal.
  SizeRunMatcher(FileSystem& fs, ProgressSink& progress, std::size_t screenBudget = 16u << 20,
                 const CancelFlag* cancel = nullptr)
      : fs_(fs), progress_(progress), concurrent_(fs.concurrentReads()), screenBudget_(screenBudget),
        cancel_(cancel) {}
  SizeRunMatcher(const SizeRunMatcher&) = delete;
  SizeRunMatcher& operator=(const SizeRunMatcher&) = delete;
  ~SizeRunMatcher();

  // Appends the classes of one run of `count` files of `size` bytes to
  // `out`, ordered by Checksum, then by first member.
  void match(std::uint64_t size, std::uint32_t count, const NameOf& nameOf, std::vector<MatchedClass>& out);

 private:
  struct Member {
    std::uint32_t position;
    int handle;          // -1 while closed
    std::uint32_t sum;   // byte sum of what has been read so far
  };
  using Class = std::vector<std::uint32_t>;  // indices into members_

  // `name` is the calling thread's own buffer; only the calling thread that
  // runs the search may name files on the detail line.
  bool ensureOpen(Member& m, std::string& name, bool showDetail);
  void closeMember(Member& m);
  // Reads `length` bytes at `offset` of every file of `cls` into the arena
  // (stride `length` + 1); a file that delivers a different count is
  // dropped. With `expectEnd`, the file must end right after the block.
  // Many files are read by two threads when the file system allows it.
  void readBlocks(Class& cls, std::uint64_t offset, std::size_t length, bool expectEnd, bool keepOpen);
  // True when exactly `length` bytes were read at `offset` (and, with
  // `expectEnd`, the file ends there).
  std::size_t screenBlockFor(std::size_t files) const;
  bool readExactly(int handle, unsigned char* at, std::size_t length, std::uint64_t offset, bool expectEnd);
  // Splits `cls` by the contents of the blocks just read; classes of one are
  // dropped (their files closed).
  void split(const Class& cls, std::size_t length, std::vector<Class>& into);
  void body(Class cls, std::uint64_t from, std::uint64_t to, std::vector<Class>& done);

  FileSystem& fs_;
  ProgressSink& progress_;
  const NameOf* nameOf_ = nullptr;
  std::vector<Member> members_;
  std::vector<unsigned char> arena_;
  std::vector<std::uint32_t> blockSums_;  // arena slot -> byte sum of its block
  std::vector<unsigned char> readOk_;     // arena slot -> the block was read
  std::string name_, workerName_;
  const bool concurrent_;
  const std::size_t screenBudget_;
  const CancelFlag* const cancel_;
  bool showDetail_ = false;        // name each file opened on the detail line
  bool adviseSequential_ = false;  // files opened now will be read onward
};

// Sets the "Comparing Files" stage, then matches every run of two or more
// equal sizes among the positions 0 to count - 1 (sorted by `sizeAt`) and
// appends one content group per class, members made by
// `entryAt(position, checksum)` in position order. Once `cancel` is set it
// returns early; the groups appended by then are not all there are.
template <class SizeAt, class NameAt, class EntryAt>
void AppendContentGroups(GroupList& groups, std::size_t count, FileSystem& fs, ProgressSink& progress,
                         SizeAt sizeAt, NameAt nameAt, EntryAt entryAt, const CancelFlag* cancel = nullptr) {
  progress.setStage(kStageComparing);
  progress.refresh();
  SizeRunMatcher matcher(fs, progress, 16u << 20, cancel);
  std::vector<MatchedClass> classes;
  std::size_t a = 0;
  while (a + 1 < count && !IsCancelled(cancel)) {
    std::size_t j = a + 1;
    while (j < count && sizeAt(j) == sizeAt(a)) ++j;
    if (j - a >= 2) {
      classes.clear();
      const NameOf nameOf = [&](std::uint32_t position, std::string& out) { nameAt(a + position, out); };
      matcher.match(sizeAt(a), static_cast<std::uint32_t>(j - a), nameOf, classes);
      for (const MatchedClass& c : classes) {
        DuplicateGroup group{GroupKind::Content, {}};
        group.Members.reserve(c.Members.size());
        for (std::uint32_t position : c.Members) group.Members.push_back(entryAt(a + position, c.Checksum));
        groups.push_back(std::move(group));
      }
    }
    a = j;
  }
}

// The byte sum of `size` bytes, modulo 2^32.
std::uint32_t ByteSum(const unsigned char* data, std::size_t size);

}  // namespace twinsift::detail
