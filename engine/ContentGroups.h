// Content groups: files of equal size whose bytes are equal.
#pragma once

#include <cstdint>
#include <vector>

#include "FileSystem.h"
#include "Groups.h"
#include "Progress.h"

namespace twinsift {

// Appends one group per class of two or more files with equal contents, in
// ascending order of Size, then of Checksum, then of the scan position of the
// group's first member; members keep scan order and carry their Checksum.
// `files` must be sorted by Size (stably) and hold no zero sizes.
void FindIdenticalContents(GroupList& groups, const std::vector<TFileEntry>& files, FileSystem& fs,
                           ProgressSink& progress);

// The plain three-tier check (size runs, byte sums, pairwise byte-by-byte
// comparison). It reads every same-size file whole at least twice; kept as
// the reference the fast check must agree with.
void FindIdenticalContentsReference(GroupList& groups, const std::vector<TFileEntry>& files,
                                    FileSystem& fs, ProgressSink& progress);

// The byte sum of a file's contents, modulo 2^32. A file that can't be
// opened sums to 0; a failed read ends the sum where it is.
std::uint32_t ComputeChecksum(const TFileEntry& entry, FileSystem& fs);

// True only when both files were opened and read to their ends with equal
// counts and equal bytes in every block. A file that can't be opened, a
// failed read or unequal counts (a file changed during the search) answer
// false: a true answer may lead to a removal.
bool AreFilesTheSame(const TFileEntry& a, const TFileEntry& b, FileSystem& fs);

}  // namespace twinsift
