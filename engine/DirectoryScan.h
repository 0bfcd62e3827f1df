#pragma once

#include <string>
#include <vector>

#include "FileEntry.h"
#include "FileSystem.h"
#include "Progress.h"

namespace twinsift {

// Walks the trees under `workList` (paths without a trailing "/", "" for the
// root) breadth-first and appends one record per regular file to `files`, in
// visiting order. Each directory and each file, by device and inode, is taken
// once, under the first path the scan meets it by; links, FIFOs, sockets and
// devices are passed over. Returns the work-list entries among the search
// roots that could not be listed.
std::vector<std::string> ScanDirectories(const std::vector<std::string>& workList, FileSystem& fs,
                                         ProgressSink& progress, RecordStore& store,
                                         std::vector<TFileEntry>& files);

}  // namespace twinsift
