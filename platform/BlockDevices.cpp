#include "BlockDevices.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace twinsift {
namespace {

// The first character of a small sysfs attribute, or 0 when it can't be
// read.
char FirstCharOf(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return 0;
  char c = 0;
  if (read(fd, &c, 1) != 1) c = 0;
  close(fd);
  return c;
}

SeekCost RotationalOf(std::uint64_t device, const std::string& sysRoot) {
  const std::string dir = sysRoot + "/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
  // A partition has no queue of its own; ".." from its directory is its
  // disk's (the kernel resolves the link first).
  for (const char* queue : {"/queue/rotational", "/../queue/rotational"}) {
    switch (FirstCharOf(dir + queue)) {
      case '0': return SeekCost::Low;
      case '1': return SeekCost::High;
      default: break;
    }
  }
  return SeekCost::Unknown;
}

}  // namespace

bool IsRemoteFileSystem(const std::string& type) {
  static const char* const kRemote[] = {"nfs", "nfs4", "cifs", "smb3", "smbfs", "9p", "ceph", "afs", "glusterfs",
                                        "lustre", "davfs", "fuse"};
  for (const char* t : kRemote) {
    if (type == t) return true;
  }
  // FUSE daemons name their type "fuse.NAME"; "fuseblk" lies on a local
  // block device.
  return type.compare(0, 5, "fuse.") == 0;
}

SeekCost SeekCostOf(std::uint64_t device, const std::vector<MountEntry>& table, const std::string& sysRoot) {
  // Anonymous device numbers (major 0) belong to file systems without a
  // block device of their own, or to btrfs, which names its device in the
  // mount's source.
  if (major(device) != 0) return RotationalOf(device, sysRoot);
  for (const MountEntry& m : table) {
    if (m.Device == device && IsRemoteFileSystem(m.Type)) return SeekCost::Remote;
  }
  for (const MountEntry& m : table) {
    if (m.Device != device || m.Source.empty() || m.Source[0] != '/') continue;
    struct stat st {};
    if (stat(m.Source.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) continue;
    return RotationalOf(st.st_rdev, sysRoot);
  }
  return SeekCost::Unknown;
}

}  // namespace twinsift
