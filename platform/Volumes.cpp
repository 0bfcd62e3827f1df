/*
 * Turns the kernel's mount table into the volumes that hold files and finds which volume holds a
 * path. ParseMountInfo drops pseudo and system memory mounts, keeps one entry for each mount point
 * (the later line wins) and sorts by byte order. SystemVolumes::mounted reads
 * /proc/self/mountinfo, parses it and drops mount points that are not directories. The current
 * directory is set with chdir and read back with getcwd.
 */
#include "Volumes.h"

#include "Mounts.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace twinsift {
namespace {

// A prefix counts only when it ends at a "/": "/mnt/a" holds "/mnt/a/b" but not "/mnt/ab".
bool StartsWithDirectory(std::string_view path, std::string_view dir) {
  // The general test would need "/" followed by another "/", so it would miss "/home".
  if (dir == "/") return !path.empty() && path[0] == '/';
  return path.substr(0, dir.size()) == dir && (path.size() == dir.size() || path[dir.size()] == '/');
}

// Memory file systems that the system mounts for its own use.
bool IsSystemMemoryMount(const Volume& v) {
  if (v.Type != "tmpfs" && v.Type != "ramfs") return false;
  for (const char* place : {"/dev", "/proc", "/sys", "/run"}) {
    if (StartsWithDirectory(v.MountPoint, place)) return true;
  }
  return false;
}

}  // namespace

std::vector<Volume> ParseMountInfo(std::string_view text) {
  std::vector<Volume> volumes;
  for (MountEntry& m : ParseMountTable(text)) {
    Volume v{std::move(m.MountPoint), std::move(m.Type)};
    if (IsPseudoFileSystem(v.Type) || IsSystemMemoryMount(v)) continue;
    const auto same = std::find_if(volumes.begin(), volumes.end(),
                                   [&](const Volume& o) { return o.MountPoint == v.MountPoint; });
    if (same != volumes.end()) {
      *same = std::move(v);  // the later mount hides the earlier one
    } else {
      volumes.push_back(std::move(v));
    }
  }
  std::sort(volumes.begin(), volumes.end(),
            [](const Volume& a, const Volume& b) { return a.MountPoint < b.MountPoint; });
  return volumes;
}

const Volume* VolumeOf(const std::vector<Volume>& volumes, const std::string& path) {
  const Volume* best = nullptr;
  for (const Volume& v : volumes) {
    // Longest match wins: for "/home/u/x" with "/" and "/home" mounted, "/home" is chosen.
    if (StartsWithDirectory(path, v.MountPoint) &&
        (best == nullptr || v.MountPoint.size() > best->MountPoint.size())) {
      best = &v;
    }
  }
  return best;
}

std::vector<Volume> SystemVolumes::mounted() {
  std::ifstream in("/proc/self/mountinfo", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  std::vector<Volume> volumes = ParseMountInfo(text.str());
  // Files bind-mounted over files (as containers do) are no volumes to browse.
  std::erase_if(volumes, [](const Volume& v) {
    struct stat st {};
    return ::stat(v.MountPoint.c_str(), &st) != 0 || !S_ISDIR(st.st_mode);
  });
  return volumes;
}

int SystemVolumes::enterDirectory(const std::string& path) {
  return ::chdir(path.c_str()) == 0 ? 0 : errno;
}

std::string SystemVolumes::currentDirectory() {
  std::string buffer(4096, '\0');
  // ERANGE means the buffer is too short, so it doubles from 4096 and tries again; any other error
  // gives the empty result.
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return {};
    buffer.resize(buffer.size() * 2);
  }
  // Cuts the string at the terminating NUL that getcwd wrote.
  buffer.resize(buffer.find('\0'));
  return buffer;
}

}  // namespace twinsift
