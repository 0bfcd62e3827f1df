// The kernel's mount table, and what the search and the trash learn from
// it. Paths are bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace twinsift {

// One line of /proc/self/mountinfo, its paths unescaped.
struct MountEntry {
  int Id = 0;
  std::uint64_t Device = 0;  // as st_dev shows it
  std::string MountPoint;    // where the mount appears, absolute
  std::string Type;          // the file system type as the kernel names it
  std::string Source;        // what was mounted: a device path, or a name
  std::string SuperOptions;
};

// Parses mountinfo text; lines that don't fit the format are passed over.
std::vector<MountEntry> ParseMountTable(std::string_view text);
// The mount table of this process now; empty when it can't be read.
std::vector<MountEntry> ReadMountTable();

// True for file system types that hold no user files (proc, sysfs, ...):
// never searched, never offered as a volume.
bool IsPseudoFileSystem(std::string_view type);
// True for file systems held in memory only (tmpfs, ramfs): what lies there
// is gone at the next start, so no trash is kept on them.
bool IsMemoryFileSystem(std::string_view type);

// The mount a descriptor's file lies on (the first field of mountinfo), or
// -1 when the kernel does not say.
int MountIdOf(int fd);

// What one search must know of the mounts it walks, taken once when it
// starts.
struct MountFacts {
  // Devices of pseudo file systems: their directories are never entered.
  std::unordered_set<std::uint64_t> PseudoDevices;
  // An overlay's device -> the devices of its layers. A file seen through
  // an overlay shows its layer's inode number under the overlay's device,
  // so the two names are one file. An overlay whose layers could not be
  // identified maps to kAnyDevice: then any device counts as its layer,
  // which can only make the search keep more, never remove more.
  std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> OverlayLayers;
  // The user's home trash folder as HomeTrashPath() names it, and the
  // (device, inode) of it and of its files/ and info/ folders, those that
  // exist.
  std::string HomeTrashPath;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> HomeTrashFolders;

  bool IsHomeTrashFolder(std::uint64_t device, std::uint64_t inode) const;

  static constexpr std::uint64_t kAnyDevice = ~std::uint64_t{0};

  // True when (deviceA, inode) and (deviceB, inode) name one file.
  bool SameFile(std::uint64_t deviceA, std::uint64_t inodeA, std::uint64_t deviceB, std::uint64_t inodeB) const;
};

// Builds the facts from a mount table; `statDevice` gives the device of an
// absolute path (false when it can't be examined).
MountFacts MountFactsFrom(const std::vector<MountEntry>& table,
                          bool (*statDevice)(const std::string& path, std::uint64_t& device));

// The facts of this process's mounts and the home trash now.
MountFacts ReadMountFacts();

// The user's home trash folder: $XDG_DATA_HOME/Trash when that variable
// holds an absolute path, else $HOME/.local/share/Trash. Empty when neither
// can be made out.
std::string HomeTrashPath();

}  // namespace twinsift
