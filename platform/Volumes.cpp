#include "Volumes.h"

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

// mountinfo writes space, tab, newline and backslash in paths as \ooo.
std::string UnescapeMountField(std::string_view field) {
  const auto isOct = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 4 <= field.size() && isOct(field[i + 1]) && isOct(field[i + 2]) &&
        isOct(field[i + 3])) {
      out.push_back(static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) |
                                      (field[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(field[i]);
  }
  return out;
}

bool StartsWithDirectory(std::string_view path, std::string_view dir) {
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

bool IsPseudoFileSystem(std::string_view type) {
  static constexpr std::array<std::string_view, 24> kPseudo = {
      "proc",      "sysfs",       "cgroup",     "cgroup2",  "devpts",      "mqueue",
      "debugfs",   "tracefs",     "securityfs", "pstore",   "bpf",         "configfs",
      "fusectl",   "hugetlbfs",   "autofs",     "binfmt_misc", "efivarfs", "nsfs",
      "rpc_pipefs", "devtmpfs",   "selinuxfs",  "fuse.portal", "fuse.gvfsd-fuse", "nfsd"};
  return std::find(kPseudo.begin(), kPseudo.end(), type) != kPseudo.end();
}

std::vector<Volume> ParseMountInfo(std::string_view text) {
  std::vector<Volume> volumes;
  std::size_t lineStart = 0;
  while (lineStart < text.size()) {
    std::size_t lineEnd = text.find('\n', lineStart);
    if (lineEnd == std::string_view::npos) lineEnd = text.size();
    const std::string_view line = text.substr(lineStart, lineEnd - lineStart);
    lineStart = lineEnd + 1;

    std::vector<std::string_view> fields;
    std::size_t pos = 0;
    while (pos < line.size()) {
      const std::size_t space = std::min(line.find(' ', pos), line.size());
      if (space > pos) fields.push_back(line.substr(pos, space - pos));
      pos = space + 1;
    }
    // id parent dev root mountpoint options [optional...] - type source super
    const auto dash = std::find(fields.begin(), fields.end(), std::string_view("-"));
    if (fields.size() < 5 || dash == fields.end() || std::next(dash) == fields.end() ||
        dash - fields.begin() < 6) {
      continue;
    }
    Volume v{UnescapeMountField(fields[4]), std::string(*std::next(dash))};
    if (v.MountPoint.empty() || v.MountPoint[0] != '/') continue;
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
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return {};
    buffer.resize(buffer.size() * 2);
  }
  buffer.resize(buffer.find('\0'));
  return buffer;
}

}  // namespace twinsift
