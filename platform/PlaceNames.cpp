#include "PlaceNames.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <unordered_set>

namespace twinsift {
namespace {

// File system magic numbers (linux/magic.h and the drivers).
constexpr long kMsdos = 0x4d44;
constexpr long kExfat = 0x2011BAB0;
constexpr long kExt4 = 0xEF53;
constexpr long kF2fs = static_cast<long>(0xF2F52010);
constexpr long kFuse = 0x65735546;
constexpr long kNfs = 0x6969;
constexpr long kSmb = 0x517B;
constexpr long kCifs = static_cast<long>(0xFF534D42);
constexpr long kSmb2 = static_cast<long>(0xFE534D42);
constexpr long kV9fs = 0x01021997;
constexpr long kCeph = 0x00C36400;
constexpr long kAfs = 0x5346414F;
constexpr long kKafs = 0x6B414653;
constexpr long kCoda = 0x73757245;
#ifndef FS_CASEFOLD_FL
#define FS_CASEFOLD_FL 0x40000000
#endif

std::vector<std::string_view> Components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  while (at < path.size()) {
    const std::size_t slash = path.find('/', at);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    if (end > at) parts.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  return parts;
}

// The next code point of valid UTF-8 at `s[i]`, advancing `i`; a byte
// that starts no valid sequence stands for itself, offset past every code
// point so it never equals one.
std::uint32_t NextCodePoint(std::string_view s, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b = byte(i);
  auto invalid = [&] {
    ++i;
    return 0x110000u + b;
  };
  if (b < 0x80) {
    ++i;
    return b;
  }
  std::size_t length = b >= 0xF0 && b < 0xF5 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
  if (length == 0 || i + length > s.size()) return invalid();
  std::uint32_t cp = b & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return invalid();
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  if ((length == 3 && cp < 0x800) || (length == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return invalid();
  }
  i += length;
  return cp;
}

// The upper-case letter of `cp`, as the case-ignoring file systems'
// upcase tables have it for these ranges; other code points stay.
std::uint32_t Upcase(std::uint32_t cp) {
  if (cp >= 'a' && cp <= 'z') return cp - 0x20;
  if (cp < 0xE0) return cp;
  if (cp <= 0xFE) return cp == 0xF7 ? cp : cp - 0x20;
  if (cp == 0xFF) return 0x178;
  if ((cp >= 0x100 && cp <= 0x137) || (cp >= 0x14A && cp <= 0x177)) return cp & ~1u;
  if ((cp >= 0x139 && cp <= 0x148) || (cp >= 0x179 && cp <= 0x17E)) return (cp & 1u) ? cp : cp - 1;
  if (cp >= 0x3B1 && cp <= 0x3C9 && cp != 0x3C2) return cp - 0x20;
  if (cp == 0x3C2) return 0x3A3;
  if (cp >= 0x430 && cp <= 0x44F) return cp - 0x20;
  if (cp >= 0x450 && cp <= 0x45F) return cp - 0x50;
  return cp;
}

// True when the directory's listing is looked up ignoring case, found by
// asking for one of its names in the other ASCII letter case: a name that
// the listing does not hold and yet is found. No name with a letter whose
// other spelling is unlisted: taken as keeping case.
bool LookupIgnoresCase(int dirFd) {
  const int listFd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return false;
  DIR* listing = ::fdopendir(listFd);
  if (!listing) {
    ::close(listFd);
    return false;
  }
  std::unordered_set<std::string> names;
  while (const dirent* e = ::readdir(listing)) names.emplace(e->d_name);
  ::closedir(listing);
  for (const std::string& name : names) {
    std::string other = name;
    bool letter = false;
    for (char& c : other) {
      if (c >= 'a' && c <= 'z') {
        c = static_cast<char>(c - 0x20);
        letter = true;
      } else if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c + 0x20);
        letter = true;
      }
    }
    if (!letter || names.count(other)) continue;
    struct stat st {};
    return ::fstatat(dirFd, other.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  }
  return false;
}

bool DirectoryIgnoresCase(int dirFd) {
  struct statfs fs {};
  if (::fstatfs(dirFd, &fs) != 0) return false;
  const long type = static_cast<long>(fs.f_type);
  if (type == kMsdos || type == kExfat) return true;
  if (type == kExt4 || type == kF2fs) {
    // The attribute is read through a descriptor opened for reading; a
    // directory that can't be read counts as keeping case.
    const int readFd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (readFd < 0) return false;
    int flags = 0;
    const bool folds = ::ioctl(readFd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_CASEFOLD_FL) != 0;
    ::close(readFd);
    return folds;
  }
  return InodesMayChange(dirFd) && LookupIgnoresCase(dirFd);
}

}  // namespace

std::string LexicallyAbsolute(const std::string& path) {
  std::string base;
  if (path.empty() || path[0] != '/') {
    std::vector<char> buf(PATH_MAX);
    for (;;) {
      if (::getcwd(buf.data(), buf.size())) {
        base = buf.data();
        break;
      }
      if (errno != ERANGE || buf.size() > (1u << 20)) return path;
      buf.resize(buf.size() * 2);
    }
  }
  std::vector<std::string_view> parts;
  auto take = [&parts](std::string_view whole) {
    for (const std::string_view part : Components(whole)) {
      if (part == ".") continue;
      if (part == "..") {
        if (!parts.empty()) parts.pop_back();
        continue;
      }
      parts.push_back(part);
    }
  };
  take(base);
  take(path);
  std::string out;
  for (const std::string_view part : parts) out.append("/").append(part);
  return out.empty() ? "/" : out;
}

bool InodesMayChange(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<long>(fs.f_type)) {
    case kFuse:
    case kNfs:
    case kSmb:
    case kCifs:
    case kSmb2:
    case kV9fs:
    case kCeph:
    case kAfs:
    case kKafs:
    case kCoda:
      return true;
    default:
      return false;
  }
}

std::vector<bool> CaseFoldingAlong(const std::string& absolutePath) {
  const std::vector<std::string_view> parts = Components(absolutePath);
  std::vector<bool> folds(parts.size(), false);
  // Walked with O_PATH handles, so a directory that may be passed through
  // but not read does not end the walk.
  int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  for (std::size_t k = 0; k < parts.size() && fd >= 0; ++k) {
    folds[k] = DirectoryIgnoresCase(fd);
    if (k + 1 == parts.size()) break;
    const int next = ::openat(fd, std::string(parts[k]).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  if (fd >= 0) ::close(fd);
  return folds;
}

bool SameNameIgnoringCase(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (Upcase(NextCodePoint(a, i)) != Upcase(NextCodePoint(b, j))) return false;
  }
  return i == a.size() && j == b.size();
}

NamedPlace NamedPlace::Along(const std::string& absolutePath, std::vector<bool> foldingAlong) {
  NamedPlace place;
  place.Path = absolutePath;
  place.FoldsCase = std::move(foldingAlong);
  place.FoldsCase.resize(Components(absolutePath).size(), false);
  return place;
}

bool NamedPlace::Holds(std::string_view path) const {
  // The next component of `s` from `at` (leading "/" skipped), or empty.
  auto next = [](std::string_view s, std::size_t& at) {
    while (at < s.size() && s[at] == '/') ++at;
    const std::size_t slash = s.find('/', at);
    const std::size_t end = slash == std::string_view::npos ? s.size() : slash;
    const std::string_view part = s.substr(at, end - at);
    at = end;
    return part;
  };
  std::size_t atPlace = 0, atPath = 0;
  for (std::size_t k = 0;; ++k) {
    const std::string_view part = next(Path, atPlace);
    if (part.empty()) return true;
    const std::string_view name = next(path, atPath);
    if (name.empty()) return false;
    const bool folds = k < FoldsCase.size() && FoldsCase[k];
    if (!(folds ? SameNameIgnoringCase(part, name) : part == name)) return false;
  }
}

bool NamedPlace::Names(std::string_view path) const {
  if (!Holds(path)) return false;
  std::size_t count = 0;
  for (std::size_t at = 0; at < path.size();) {
    while (at < path.size() && path[at] == '/') ++at;
    if (at >= path.size()) break;
    ++count;
    while (at < path.size() && path[at] != '/') ++at;
  }
  return count == FoldsCase.size();
}

}  // namespace twinsift
