/*
 * Reads the kernel's mount table from /proc/self/mountinfo, parses each usable line into a
 * MountEntry, and turns the table into the MountFacts one search needs: pseudo file system
 * devices, each overlay's layer devices, and the device and inode of the home trash folders.
 * ReadMountFacts chains ReadMountTable, MountFactsFrom with a real stat, and HomeTrashPath.
 * MountFactsFrom takes the stat call as a parameter, so a table can be turned into facts without
 * touching the disk. MountIdOf stands apart and asks the kernel which mount an open descriptor
 * lies on.
 */
#include "Mounts.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace twinsift {
namespace {

// mountinfo writes space, tab, newline and backslash in paths as \ooo.
std::string UnescapeMountField(std::string_view field) {
  const auto isOct = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    // An escape is a backslash and exactly three octal digits, all inside the field; "a\040b"
    // gives 4*8 = 32, a space, so "a b". Any other backslash is kept as it is.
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

// Reads in 8 KiB pieces until end or error; a file that can't be opened gives an empty string, and
// a failing read keeps what was read before it.
std::string ReadSmallFile(const char* path) {
  std::string text;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// The layer directories an overlay's options name (lowerdir may list
// several, separated by ":").
std::vector<std::string> OverlayLayerPaths(const std::string& options) {
  std::vector<std::string> layers;
  std::size_t pos = 0;
  while (pos <= options.size()) {
    std::size_t comma = options.find(',', pos);
    if (comma == std::string::npos) comma = options.size();
    const std::string option = options.substr(pos, comma - pos);
    pos = comma + 1;
    const std::size_t eq = option.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = option.substr(0, eq);
    const std::string value = option.substr(eq + 1);
    if (key == "upperdir" || key == "lowerdir+" || key == "datadir+") {
      layers.push_back(value);
    } else if (key == "lowerdir") {
      // For example lowerdir=/a:/b::/c yields /a, /b and /c, since the empty part between the two
      // colons is skipped.
      std::size_t start = 0;
      while (start <= value.size()) {
        std::size_t colon = value.find(':', start);
        if (colon == std::string::npos) colon = value.size();
        // A data-only layer is set off by "::"; an empty part is no path.
        if (colon > start) layers.push_back(value.substr(start, colon - start));
        start = colon + 1;
      }
    }
  }
  return layers;
}

bool StatDevice(const std::string& path, std::uint64_t& device) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  device = static_cast<std::uint64_t>(st.st_dev);
  return true;
}

}  // namespace

std::vector<MountEntry> ParseMountTable(std::string_view text) {
  std::vector<MountEntry> table;
  std::size_t lineStart = 0;
  while (lineStart < text.size()) {
    std::size_t lineEnd = text.find('\n', lineStart);
    if (lineEnd == std::string_view::npos) lineEnd = text.size();
    const std::string_view line = text.substr(lineStart, lineEnd - lineStart);
    lineStart = lineEnd + 1;

    std::vector<std::string_view> fields;
    std::size_t pos = 0;
    while (pos < line.size()) {
      // Empty fields from repeated spaces are dropped; spaces inside paths arrive escaped, so they
      // never split a field.
      const std::size_t space = std::min(line.find(' ', pos), line.size());
      if (space > pos) fields.push_back(line.substr(pos, space - pos));
      pos = space + 1;
    }
    // id parent major:minor root mountpoint options [optional...] - type source super
    const auto dash = std::find(fields.begin(), fields.end(), std::string_view("-"));
    // A usable line has at least six fields before the "-" and a type after it; in "12 1 8:1 /
    // /home rw - ext4 /dev/sda1 rw" the dash is at index 6, with no optional fields.
    if (fields.size() < 5 || dash == fields.end() || std::next(dash) == fields.end() ||
        dash - fields.begin() < 6) {
      continue;
    }
    MountEntry e;
    e.Id = std::atoi(std::string(fields[0]).c_str());
    const std::string devField(fields[2]);
    unsigned major = 0, minor = 0;
    // major:minor is packed with makedev, the encoding st_dev uses; a field that doesn't parse
    // leaves Device at 0.
    if (std::sscanf(devField.c_str(), "%u:%u", &major, &minor) == 2) {
      e.Device = static_cast<std::uint64_t>(makedev(major, minor));
    }
    e.MountPoint = UnescapeMountField(fields[4]);
    e.Type = std::string(*std::next(dash));
    if (dash + 2 < fields.end()) e.Source = UnescapeMountField(*(dash + 2));
    if (dash + 3 < fields.end()) e.SuperOptions = UnescapeMountField(*(dash + 3));
    if (e.MountPoint.empty() || e.MountPoint[0] != '/') continue;
    table.push_back(std::move(e));
  }
  return table;
}

std::vector<MountEntry> ReadMountTable() { return ParseMountTable(ReadSmallFile("/proc/self/mountinfo")); }

bool IsPseudoFileSystem(std::string_view type) {
  static constexpr std::array<std::string_view, 24> kPseudo = {
      "proc",      "sysfs",       "cgroup",     "cgroup2",  "devpts",      "mqueue",
      "debugfs",   "tracefs",     "securityfs", "pstore",   "bpf",         "configfs",
      "fusectl",   "hugetlbfs",   "autofs",     "binfmt_misc", "efivarfs", "nsfs",
      "rpc_pipefs", "devtmpfs",   "selinuxfs",  "fuse.portal", "fuse.gvfsd-fuse", "nfsd"};
  // Whole type names are compared, so "fuse.portal" is pseudo but another fuse type such as
  // "fuse.sshfs" is not.
  return std::find(kPseudo.begin(), kPseudo.end(), type) != kPseudo.end();
}

bool IsMemoryFileSystem(std::string_view type) { return type == "tmpfs" || type == "ramfs"; }

int MountIdOf(int fd) {
  // One statx on the handle where the kernel answers the mount ID there;
  // the same number its fdinfo shows otherwise.
  struct statx sx;
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_MNT_ID, &sx) == 0 && (sx.stx_mask & STATX_MNT_ID)) {
    return static_cast<int>(sx.stx_mnt_id);
  }
  const std::string text = ReadSmallFile(("/proc/self/fdinfo/" + std::to_string(fd)).c_str());
  // The fdinfo text has a "mnt_id:" line; atoi skips the whitespace after the 7-character key. No
  // such line, or no fdinfo at all, gives -1.
  const std::size_t at = text.find("mnt_id:");
  if (at == std::string::npos) return -1;
  return std::atoi(text.c_str() + at + 7);
}

// Inodes must match first; then either the devices are equal or one is an overlay whose layers
// include the other. With layers {8} for overlay 50, (50, 1234) and (8, 1234) are one file in
// either argument order, but (50, 1234) and (9, 1234) are not. A kAnyDevice layer matches every
// device.
bool MountFacts::SameFile(std::uint64_t deviceA, std::uint64_t inodeA, std::uint64_t deviceB,
                          std::uint64_t inodeB) const {
  if (inodeA != inodeB) return false;
  if (deviceA == deviceB) return true;
  auto layerOf = [this](std::uint64_t overlay, std::uint64_t other) {
    const auto it = OverlayLayers.find(overlay);
    if (it == OverlayLayers.end()) return false;
    for (std::uint64_t d : it->second) {
      if (d == other || d == kAnyDevice) return true;
    }
    return false;
  };
  return layerOf(deviceA, deviceB) || layerOf(deviceB, deviceA);
}

bool MountFacts::IsHomeTrashFolder(std::uint64_t device, std::uint64_t inode) const {
  for (const auto& [d, i] : HomeTrashFolders) {
    if (d == device && i == inode) return true;
  }
  return false;
}

MountFacts MountFactsFrom(const std::vector<MountEntry>& table,
                          bool (*statDevice)(const std::string& path, std::uint64_t& device)) {
  MountFacts facts;
  for (const MountEntry& m : table) {
    if (IsPseudoFileSystem(m.Type)) facts.PseudoDevices.insert(m.Device);
    if (m.Type != "overlay") continue;
    // operator[] creates the overlay's entry before its layers are read, so an overlay with no
    // layer paths still gets an entry, set to kAnyDevice below.
    std::vector<std::uint64_t>& layers = facts.OverlayLayers[m.Device];
    const std::vector<std::string> paths = OverlayLayerPaths(m.SuperOptions);
    bool known = !paths.empty();
    for (const std::string& p : paths) {
      std::uint64_t device = 0;
      // The kernel shows layer paths as they were given at mount time, so a
      // relative one can't be found again from here.
      if (p.empty() || p[0] != '/' || !statDevice(p, device)) {
        known = false;
        break;
      }
      layers.push_back(device);
    }
    // One layer that can't be placed turns the whole list into kAnyDevice rather than leaving a
    // partial list.
    if (!known) layers.assign(1, MountFacts::kAnyDevice);
  }
  return facts;
}

MountFacts ReadMountFacts() {
  MountFacts facts = MountFactsFrom(ReadMountTable(), StatDevice);
  const std::string trash = HomeTrashPath();
  facts.HomeTrashPath = trash;
  if (trash.empty()) return facts;
  // The trash folder and its files/ and info/ subfolders are each recorded only when stat,
  // following links, finds a directory.
  for (const std::string& folder : {trash, trash + "/files", trash + "/info"}) {
    struct stat st;
    if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      facts.HomeTrashFolders.emplace_back(static_cast<std::uint64_t>(st.st_dev),
                                          static_cast<std::uint64_t>(st.st_ino));
    }
  }
  return facts;
}

std::string HomeTrashPath() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && xdg[0] == '/') return std::string(xdg) + "/Trash";
  std::string home;
  if (const char* h = std::getenv("HOME"); h && h[0] == '/') {
    home = h;
  } else if (const struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/') {
    home = pw->pw_dir;
  }
  if (home.empty()) return {};
  // One trailing slash is dropped and the root becomes empty, so "/home/u/" gives
  // "/home/u/.local/share/Trash" and "/" gives "/.local/share/Trash", never a doubled slash.
  if (home.size() > 1 && home.back() == '/') home.pop_back();
  return (home == "/" ? std::string() : home) + "/.local/share/Trash";
}

}  // namespace twinsift
