// The mounted volumes the drive box offers, and the process's current
// directory, which the directory list follows. Paths are bytes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "Mounts.h"

namespace twinsift {

struct Volume {
  std::string MountPoint;  // absolute, no trailing "/" except the root "/"
  std::string Type;        // the file system type as the kernel names it
};

class Volumes {
 public:
  virtual ~Volumes() = default;
  // The mounted file systems that hold files, sorted by mount point.
  virtual std::vector<Volume> mounted() = 0;
  // Makes `path` the process's current directory: 0, or the errno value.
  virtual int enterDirectory(const std::string& path) = 0;
  // The process's current directory; empty when it can't be found.
  virtual std::string currentDirectory() = 0;
};

// The kernel's mount table (/proc/self/mountinfo) and chdir/getcwd.
class SystemVolumes : public Volumes {
 public:
  std::vector<Volume> mounted() override;
  int enterDirectory(const std::string& path) override;
  std::string currentDirectory() override;
};

// The volumes listed in mountinfo text (one mount a line) that hold files:
// pseudo file systems and the system's own memory file systems under /dev,
// /proc, /sys and /run are left out. A mount point mounted over keeps one
// entry. Sorted by mount point, byte order.
std::vector<Volume> ParseMountInfo(std::string_view text);

// The volume whose mount point holds `path` (the longest mount point that is
// `path` itself or one of its leading directories); null when none does.
const Volume* VolumeOf(const std::vector<Volume>& volumes, const std::string& path);

}  // namespace twinsift
