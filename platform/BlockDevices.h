// What the block device under a file system says of itself, for choosing
// how to read from it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Mounts.h"

namespace twinsift {

// Whether moving from one place on a device to another costs much, and
// how long each request waits.
enum class SeekCost {
  Unknown,  // no block device to ask (memory, a pseudo device)
  Low,      // solid state: many requests in flight are answered together
  High,     // a spinning disk: reads should follow one another in place
  Remote,   // a file server or a FUSE daemon: every request waits on it, so
            // many should be in flight
};

// True for the types of file systems whose every request goes to a server
// or a daemon (NFS, SMB, 9p, FUSE on no block device, ...).
bool IsRemoteFileSystem(const std::string& type);

// The seek cost of the device a file system with st_dev `device` lies on,
// as the kernel's `queue/rotational` says under `sysRoot` (normally
// "/sys"): the device's own queue, or for a partition its disk's. A file
// system whose device number names no block device (btrfs shows a
// device of its own) is looked up through the source its mount in `table`
// names, when that is a block device; one whose mount is of a remote type
// (IsRemoteFileSystem) is Remote.
SeekCost SeekCostOf(std::uint64_t device, const std::vector<MountEntry>& table, const std::string& sysRoot = "/sys");

}  // namespace twinsift
