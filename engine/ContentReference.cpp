/*
 * Finds groups of files with identical contents by size, then by a byte-sum checksum, then by full
 * byte comparison. FindIdenticalContentsReference expects `files` sorted by size and takes each
 * run of equal sizes. It checksums every file in a run and stable-sorts the run by checksum.
 * CompareFiles then splits each equal-checksum stretch into groups through AreFilesTheSame.
 */
#include <algorithm>
#include <cstring>

#include "ContentGroups.h"

namespace twinsift {
namespace {

constexpr std::size_t kBlock = 4096;

// Splits one checksum-sorted size run into classes of equal bytes.
void CompareFiles(GroupList& groups, std::vector<TFileEntry>& run, FileSystem& fs) {
  // Marks files already used as a group's first member or placed in a group, so each file joins at
  // most one group.
  std::vector<bool> cleared(run.size(), false);
  std::size_t a = 0;
  while (a < run.size()) {
    std::size_t j = a + 1;
    while (j < run.size() && run[j].Checksum == run[a].Checksum) ++j;
    for (std::size_t ref = a; ref < j; ++ref) {
      if (cleared[ref]) continue;
      cleared[ref] = true;
      DuplicateGroup group{GroupKind::Content, {run[ref]}};
      for (std::size_t k = ref + 1; k < j; ++k) {
        if (cleared[k]) continue;
        // Only the group's first member is compared, since equal bytes are transitive.
        if (AreFilesTheSame(group.Members.front(), run[k], fs)) {
          group.Members.push_back(run[k]);
          cleared[k] = true;
        }
      }
      if (group.Members.size() >= 2) groups.push_back(std::move(group));
    }
    a = j;
  }
}

}  // namespace

std::uint32_t ComputeChecksum(const TFileEntry& entry, FileSystem& fs) {
  const int h = fs.openForReading(entry.Directory(), entry.Name(), entry.Identity());
  // A file that cannot be opened gets checksum 0 and then fails every byte comparison.
  if (h < 0) return 0;
  unsigned char buf[kBlock];
  std::uint32_t sum = 0;
  for (;;) {
    const long n = fs.readBlock(h, buf, sizeof buf);
    if (n <= 0) break;
    // Unsigned sum modulo 2^32: bytes 1,2,3 give 6, and so does 3,2,1. Equal sums therefore still
    // need a byte comparison.
    for (long i = 0; i < n; ++i) sum += buf[i];
  }
  fs.closeFile(h);
  return sum;
}

bool AreFilesTheSame(const TFileEntry& a, const TFileEntry& b, FileSystem& fs) {
  const int ha = fs.openForReading(a.Directory(), a.Name(), a.Identity());
  if (ha < 0) return false;
  const int hb = fs.openForReading(b.Directory(), b.Name(), b.Identity());
  if (hb < 0) {
    fs.closeFile(ha);
    return false;
  }
  unsigned char bufA[kBlock], bufB[kBlock];
  bool same = true;
  for (;;) {
    const long na = fs.readBlock(ha, bufA, sizeof bufA);
    const long nb = fs.readBlock(hb, bufB, sizeof bufB);
    if (na < 0 || nb < 0 || na != nb || std::memcmp(bufA, bufB, static_cast<std::size_t>(na)) != 0) {
      same = false;
      break;
    }
    // Both reads returned 0 together, so both files ended after equal bytes.
    if (na == 0) break;
  }
  fs.closeFile(ha);
  fs.closeFile(hb);
  return same;
}

void FindIdenticalContentsReference(GroupList& groups, const std::vector<TFileEntry>& files,
                                    FileSystem& fs, ProgressSink& progress) {
  progress.setStage(kStageComparing);
  progress.refresh();
  std::size_t a = 0;
  // A lone last file cannot form a run.
  while (a + 1 < files.size()) {
    std::size_t j = a + 1;
    while (j < files.size() && files[j].Size == files[a].Size) ++j;
    if (j - a >= 2) {
      std::vector<TFileEntry> run(files.begin() + static_cast<std::ptrdiff_t>(a),
                                  files.begin() + static_cast<std::ptrdiff_t>(j));
      for (TFileEntry& e : run) {
        if (progress.wantsDetail()) {
          progress.setDetail(e.FullName());
          progress.refresh();
        }
        e.Checksum = ComputeChecksum(e, fs);
      }
      // A stable sort keeps the scan order among files with equal checksums.
      std::stable_sort(run.begin(), run.end(),
                       [](const TFileEntry& x, const TFileEntry& y) { return x.Checksum < y.Checksum; });
      CompareFiles(groups, run, fs);
    }
    a = j;
  }
}

}  // namespace twinsift
