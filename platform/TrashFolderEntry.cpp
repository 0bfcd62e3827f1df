#include "TrashFolderEntry.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "Descriptor.h"
#include "Trash.h"

namespace twinsift {

const char* const kUnfinishedLine = "X-Twinsift-Unfinished=true\n";

namespace {

constexpr const char* kAccessAcl = "system.posix_acl_access";
constexpr const char* kDefaultAcl = "system.posix_acl_default";
// An information file is a few lines; anything far larger is no entry of
// ours.
constexpr off_t kMaxInfoSize = 64 * 1024;

// This program's own attribute on the folders of an entry being filled.
constexpr const char* kStashedTimes = "user.twinsift.times";

bool Travels(const std::string& name) {
  return (name.rfind("user.", 0) == 0 && name != kStashedTimes) || name == kAccessAcl || name == kDefaultAcl;
}

// The handle's own name in /proc, through which the attributes of a
// handle opened only as a place (O_PATH) can be read.
std::string ProcName(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The attribute names of `path`, each ending in NUL; empty when none or
// unreadable.
std::string AttributeNames(const std::string& path) {
  for (int tries = 0; tries < 4; ++tries) {
    const ssize_t size = ::listxattr(path.c_str(), nullptr, 0);
    if (size <= 0) return {};
    std::string names(static_cast<std::size_t>(size), '\0');
    const ssize_t got = ::listxattr(path.c_str(), names.data(), names.size());
    if (got >= 0) {
      names.resize(static_cast<std::size_t>(got));
      return names;
    }
    if (errno != ERANGE) return {};
  }
  return {};
}

bool AttributeValue(const std::string& path, const std::string& name, std::string& value) {
  for (int tries = 0; tries < 4; ++tries) {
    const ssize_t size = ::getxattr(path.c_str(), name.c_str(), nullptr, 0);
    if (size < 0) return false;
    value.assign(static_cast<std::size_t>(size), '\0');
    const ssize_t got = ::getxattr(path.c_str(), name.c_str(), value.data(), value.size());
    if (got >= 0) {
      value.resize(static_cast<std::size_t>(got));
      return true;
    }
    if (errno != ERANGE) return false;
  }
  return false;
}

bool CanFillIn(int fd) { return ::faccessat(fd, ".", W_OK | X_OK, AT_EACCESS) == 0; }

// The information file `name` in `infoDir` when it is a regular file of
// the effective user's own of a plausible size: its text, else false.
bool ReadOwnInfoFile(int infoDir, const char* name, int flags, Descriptor& fd, std::string& text) {
  fd.reset(::openat(infoDir, name, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!fd.ok() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      st.st_nlink != 1 || st.st_size > kMaxInfoSize) {
    return false;
  }
  text.assign(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::pread(fd.get(), text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool EndsWithUnfinished(const std::string& text) {
  const std::size_t n = std::strlen(kUnfinishedLine);
  return text.size() > n && text.compare(text.size() - n, n, kUnfinishedLine) == 0 && text[text.size() - n - 1] == '\n';
}

// The unescaped Path= of an information file's text; false when it has
// none or a malformed one.
bool RecordedPath(const std::string& text, std::string& path) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (text.compare(at, 5, "Path=") == 0) return TrashInfoUnescape(text.substr(at + 5, end - at - 5), path);
    at = end + 1;
  }
  return false;
}

}  // namespace

bool ReadFolderLook(int fd, FolderLook& look) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  look.Owner = st.st_uid;
  look.Group = st.st_gid;
  look.Mode = st.st_mode & 07777;
  look.Accessed = st.st_atim;
  look.Modified = st.st_mtim;
  look.Attributes.clear();
  const std::string path = ProcName(fd);
  const std::string names = AttributeNames(path);
  for (std::size_t at = 0; at < names.size();) {
    const std::size_t end = names.find('\0', at);
    const std::string name = names.substr(at, (end == std::string::npos ? names.size() : end) - at);
    at = end == std::string::npos ? names.size() : end + 1;
    std::string value;
    if (Travels(name) && AttributeValue(path, name, value)) look.Attributes.emplace_back(name, std::move(value));
  }
  return true;
}

bool GiveFolderLook(int fd, const FolderLook& look) {
  // Owner and group first: handing the folder over may clear the
  // set-group bit, which the mode then puts back.
  if (::fchown(fd, look.Owner, look.Group) != 0 && ::fchown(fd, static_cast<uid_t>(-1), look.Group) != 0) {
    // Another's owner or group is the system's to refuse: the folder
    // stays the user's own.
  }
  bool hasAccess = false, hasDefault = false;
  for (const auto& [name, value] : look.Attributes) {
    hasAccess = hasAccess || name == kAccessAcl;
    hasDefault = hasDefault || name == kDefaultAcl;
    (void)::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0);
  }
  if (!hasAccess) (void)::fremovexattr(fd, kAccessAcl);
  if (!hasDefault) (void)::fremovexattr(fd, kDefaultAcl);
  // The mode last: with an access ACL its group bits are the ACL's mask,
  // as they were on the original.
  (void)::fchmod(fd, look.Mode);
  if (CanFillIn(fd)) return false;
  (void)::fchmod(fd, look.Mode | S_IRWXU);
  return true;
}

void GiveFinalMode(int fd, const FolderLook& look) { (void)::fchmod(fd, look.Mode); }

void GiveFolderTimes(int fd, const FolderLook& look) {
  const struct timespec times[2] = {look.Accessed, look.Modified};
  (void)::futimens(fd, times);
}

void StashTimes(int fd, const FolderLook& look) {
  const std::int64_t times[4] = {look.Accessed.tv_sec, look.Accessed.tv_nsec, look.Modified.tv_sec,
                                 look.Modified.tv_nsec};
  (void)::fsetxattr(fd, kStashedTimes, times, sizeof times, 0);
}

void DropStashedTimes(int fd) { (void)::fremovexattr(fd, kStashedTimes); }

void RecallTimes(int fd, FolderLook& look) {
  std::int64_t times[4];
  if (::fgetxattr(fd, kStashedTimes, times, sizeof times) == static_cast<ssize_t>(sizeof times)) {
    look.Accessed = {static_cast<time_t>(times[0]), static_cast<long>(times[1])};
    look.Modified = {static_cast<time_t>(times[2]), static_cast<long>(times[3])};
    return;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) return;
  const auto earlier = [](const struct timespec& a, const struct timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
  };
  if (earlier(st.st_mtim, look.Modified)) look.Modified = st.st_mtim;
  if (earlier(st.st_atim, look.Accessed)) look.Accessed = st.st_atim;
}

bool MarkEntryWhole(int infoDir, const std::string& infoName) {
  Descriptor fd;
  std::string text;
  if (!ReadOwnInfoFile(infoDir, infoName.c_str(), O_RDWR, fd, text) || !EndsWithUnfinished(text)) return false;
  const off_t whole = static_cast<off_t>(text.size() - std::strlen(kUnfinishedLine));
  return ::ftruncate(fd.get(), whole) == 0;
}

std::vector<UnfinishedEntry> UnfinishedEntries(int infoDir, const std::string& namePrefix) {
  std::vector<UnfinishedEntry> found;
  const int listFd = ::openat(infoDir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return found;
  DIR* dir = ::fdopendir(listFd);
  if (!dir) {
    ::close(listFd);
    return found;
  }
  constexpr std::string_view kSuffix = ".trashinfo";
  while (const struct dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name.size() <= kSuffix.size() || name.substr(name.size() - kSuffix.size()) != kSuffix ||
        name.substr(0, namePrefix.size()) != namePrefix) {
      continue;
    }
    if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;
    Descriptor fd;
    std::string text, path;
    if (!ReadOwnInfoFile(infoDir, e->d_name, O_RDONLY, fd, text) || !EndsWithUnfinished(text) ||
        !RecordedPath(text, path)) {
      continue;
    }
    found.push_back({std::string(name.substr(0, name.size() - kSuffix.size())), std::move(path)});
  }
  ::closedir(dir);
  return found;
}

bool OpenUnfinishedEntry(int filesDir, int infoDir, const std::string& name, const std::string& original,
                         std::string& entry, int& root) {
  // Every name an entry of `name` is given begins with these bytes (a
  // long name is cut to leave room for a suffix of at most 17 bytes), so
  // only a few information files are read.
  constexpr std::size_t kSurePrefix = 200;
  struct stat filesSt;
  if (::fstat(filesDir, &filesSt) != 0) return false;
  for (UnfinishedEntry& found : UnfinishedEntries(infoDir, name.substr(0, kSurePrefix))) {
    if (found.Path != original) continue;
    Descriptor top(::openat(filesDir, found.Entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!top.ok() || ::fstat(top.get(), &st) != 0 || st.st_dev != filesSt.st_dev) continue;
    entry = std::move(found.Entry);
    root = top.release();
    return true;
  }
  return false;
}

}  // namespace twinsift
