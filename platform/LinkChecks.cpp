#include "LinkChecks.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <optional>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace twinsift {
namespace {

// Where a descriptor's extended attributes are read. flistxattr and
// fgetxattr refuse O_PATH descriptors (EBADF, seen on Linux 6.18), but
// listxattr and getxattr of /proc/self/fd/N follow that magic link to the
// file itself, whatever the descriptor's open mode; so the descriptor is
// tried first and the /proc name only after EBADF. Without /proc mounted
// an O_PATH descriptor's attributes are unreadable, which counts as a
// difference.
class AttributeSource {
 public:
  explicit AttributeSource(int fd) : fd_(fd), proc_("/proc/self/fd/" + std::to_string(fd)) {}

  ssize_t list(char* buf, std::size_t size) const {
    if (!viaProc_) {
      const ssize_t n = ::flistxattr(fd_, buf, size);
      if (n >= 0 || errno != EBADF) return n;
      viaProc_ = true;
    }
    return ::listxattr(proc_.c_str(), buf, size);
  }

  ssize_t get(const char* name, void* buf, std::size_t size) const {
    if (!viaProc_) {
      const ssize_t n = ::fgetxattr(fd_, name, buf, size);
      if (n >= 0 || errno != EBADF) return n;
      viaProc_ = true;
    }
    return ::getxattr(proc_.c_str(), name, buf, size);
  }

 private:
  int fd_;
  std::string proc_;
  mutable bool viaProc_ = false;
};

// Reads something whose size the kernel tells first (size 0) and which may
// grow before the second call (ERANGE): then it asks again. Nothing on
// failure, errno set.
template <class Call>
std::optional<std::string> ReadSized(const Call& call) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const ssize_t need = call(nullptr, 0);
    if (need < 0) return std::nullopt;
    std::string buf(static_cast<std::size_t>(need), '\0');
    if (need == 0) return buf;
    const ssize_t got = call(buf.data(), buf.size());
    if (got >= 0) {
      buf.resize(static_cast<std::size_t>(got));
      return buf;
    }
    if (errno != ERANGE) return std::nullopt;
  }
  errno = ERANGE;
  return std::nullopt;
}

// Every attribute name -> value; nothing when they can't all be read. A
// file system without extended attributes (ENOTSUP) gives an empty map.
std::optional<std::map<std::string, std::string>> Attributes(int fd) {
  const AttributeSource source(fd);
  const auto names = ReadSized([&](char* buf, std::size_t size) { return source.list(buf, size); });
  std::map<std::string, std::string> out;
  if (!names) {
    if (errno == ENOTSUP) return out;
    return std::nullopt;
  }
  for (std::size_t at = 0; at < names->size();) {
    const std::size_t end = names->find('\0', at);
    if (end == std::string::npos) return std::nullopt;
    const std::string name = names->substr(at, end - at);
    at = end + 1;
    if (name.empty()) continue;
    // A name listed but gone by now (ENODATA) is a change under way:
    // unreadable, so the files are not taken as alike.
    auto value = ReadSized([&](char* buf, std::size_t size) { return source.get(name.c_str(), buf, size); });
    if (!value) return std::nullopt;
    out.emplace(name, std::move(*value));
  }
  return out;
}

std::string AttributeReason(const std::string& name) {
  if (name == "system.posix_acl_access" || name == "system.posix_acl_default") return "ACL differs";
  if (name == "security.capability") return "capabilities differ";
  return "extended attributes differ";
}

}  // namespace

std::string MetadataDifference(int a, int b) {
  struct stat sa, sb;
  if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0) return "cannot examine";
  if (!S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode)) return "not a regular file";
  if (sa.st_uid != sb.st_uid) return "owner differs";
  if (sa.st_gid != sb.st_gid) return "group differs";
  if ((sa.st_mode & 07777) != (sb.st_mode & 07777)) return "mode differs";

  const auto xa = Attributes(a);
  const auto xb = Attributes(b);
  if (!xa || !xb) return "extended attributes unreadable";
  // Both maps are sorted by name: the first name where they part is the
  // first difference.
  auto ia = xa->begin();
  auto ib = xb->begin();
  while (ia != xa->end() || ib != xb->end()) {
    if (ib == xb->end() || (ia != xa->end() && ia->first < ib->first)) return AttributeReason(ia->first);
    if (ia == xa->end() || ib->first < ia->first) return AttributeReason(ib->first);
    if (ia->second != ib->second) return AttributeReason(ia->first);
    ++ia;
    ++ib;
  }
  return {};
}

LeaseResult TakeWriteLease(int fd) {
  // Until the owner is cleared below, a lease break signals this process;
  // SIGURG instead of SIGIO, so the signal is ignored rather than fatal.
  ::fcntl(fd, F_SETSIG, SIGURG);
  if (::fcntl(fd, F_SETLEASE, F_WRLCK) == 0) {
    ::fcntl(fd, F_SETOWN, 0);
    return LeaseResult::Taken;
  }
  switch (errno) {
    case EAGAIN:  // another descriptor has the file open
    case EBUSY:
      return LeaseResult::InUse;
    case EINVAL:  // the file system has no leases, or leases are turned off
    case ENOLCK:
    case ENOTSUP:
#if EOPNOTSUPP != ENOTSUP
    case EOPNOTSUPP:
#endif
    case ENOSYS:
    case EACCES:  // neither the file's owner nor CAP_LEASE
    case EPERM:
      return LeaseResult::Unsupported;
    default:
      return LeaseResult::InUse;
  }
}

void ReleaseLease(int fd) { ::fcntl(fd, F_SETLEASE, F_UNLCK); }

}  // namespace twinsift
