/*
 * Gives tests a scratch tree and ways to fill it with awkward contents. TempTree makes a unique
 * directory with mkdtemp and, when destroyed, removes it through RemoveAt, which works by
 * descriptors and stops at other devices. Deep and nested directories are built one openat step at
 * a time. ScopedEnv swaps an environment variable for a scope. FaultyFileSystem forwards to
 * PosixFileSystem but fails chosen listings, opens and reads, and keeps per-handle state under one
 * mutex from open to close.
 */
#include "TempTree.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace twinsift::test {
namespace {

// Removes `name` in `dir` and everything below it through descriptors, so
// trees deeper than one path can name are removed too. Nothing on another
// device than `device` is touched (a mount a test left behind).
void RemoveAt(int dir, const char* name, dev_t device) {
  struct stat st;
  // A different st_dev marks a mount point, and that directory and everything in it are left
  // alone.
  if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_dev != device) return;
  if (!S_ISDIR(st.st_mode)) {
    unlinkat(dir, name, 0);
    return;
  }
  // Best effort: where the permissions can't be given back, the opening
  // below fails and the rest of the tree still goes.
  [[maybe_unused]] const int restored = fchmodat(dir, name, 0700, 0);
  const int fd = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    if (DIR* d = fdopendir(fd)) {
      std::vector<std::string> names;
      while (const dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        // Names are gathered before anything is removed, so unlinking does not disturb readdir.
        // Recursing through dirfd keeps each name one component long.
        if (n != "." && n != "..") names.push_back(n);
      }
      for (const std::string& n : names) RemoveAt(dirfd(d), n.c_str(), device);
      closedir(d);
    } else {
      close(fd);
    }
  }
  // This runs even when the directory could not be opened, and then succeeds only if the directory
  // is empty.
  unlinkat(dir, name, AT_REMOVEDIR);
}

}  // namespace

TempTree::TempTree() {
  std::string tmpl = (fs::temp_directory_path() / "twinsift-test-XXXXXX").string();
  // mkdtemp fills in the X's in place, which is why it gets the string's writable buffer.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
}

TempTree::~TempTree() {
  // Permissions a test took away are restored on the way, so everything
  // can go.
  struct stat st;
  // The root's device is the one RemoveAt keeps to, so mounts a test left below the root are
  // skipped. A root that is already gone is left alone.
  if (lstat(root_.c_str(), &st) == 0) RemoveAt(AT_FDCWD, root_.c_str(), st.st_dev);
}

std::string TempTree::path(const std::string& rel) const { return root_ + "/" + rel; }

std::string TempTree::write(const std::string& rel, const std::string& bytes) {
  const std::string p = path(rel);
  fs::create_directories(fs::path(p).parent_path());
  // The state is checked only after the write, so a file that failed to open is caught here too.
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + p);
  return p;
}

std::string TempTree::mkdir(const std::string& rel) {
  const std::string p = path(rel);
  fs::create_directories(p);
  return p;
}

void TempTree::symlink(const std::string& target, const std::string& rel) {
  fs::create_directories(fs::path(path(rel)).parent_path());
  if (::symlink(target.c_str(), path(rel).c_str()) != 0) throw std::runtime_error("symlink failed");
}

void TempTree::hardlink(const std::string& existingRel, const std::string& rel) {
  if (::link(path(existingRel).c_str(), path(rel).c_str()) != 0) throw std::runtime_error("link failed");
}

void TempTree::fifo(const std::string& rel) {
  if (::mkfifo(path(rel).c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
}

void TempTree::setMtime(const std::string& rel, std::int64_t seconds) {
  struct timespec times[2];
  // Access and modification times both get `seconds`. AT_SYMLINK_NOFOLLOW changes a link's own
  // times, not its target's.
  times[0].tv_sec = static_cast<time_t>(seconds);
  times[0].tv_nsec = 0;
  times[1] = times[0];
  if (utimensat(AT_FDCWD, path(rel).c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    throw std::runtime_error("utimensat failed");
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text;
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::set<std::string> ContentsBelow(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    // is_regular_file follows links, so the second test drops links to files. Two files with equal
    // bytes count once in the set.
    if (e.is_regular_file() && !e.is_symlink()) out.insert(ReadFile(e.path()));
  }
  return out;
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  // The old value is copied because setenv may invalidate getenv's pointer. name_ keeps only the
  // pointer, so the caller's name must outlive the object.
  if (const char* old = getenv(name)) old_ = old;
  if (value) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
  // tzset makes a change of TZ take effect for later local-time conversions.
  tzset();
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    setenv(name_, old_->c_str(), 1);
  } else {
    unsetenv(name_);
  }
  tzset();
}

std::string TempTree::deepDirectory(const std::string& rel) {
  std::string full = mkdir(rel);
  int dir = open(full.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Each step adds 201 characters. With a PATH_MAX of 4096 and a 40-character start, 21 steps
  // reach 4261.
  const std::string step(200, 'd');
  while (dir >= 0 && full.size() <= PATH_MAX) {
    // An existing step is reused, so a repeated call on the same `rel` passes through it.
    if (mkdirat(dir, step.c_str(), 0755) != 0 && errno != EEXIST) break;
    const int next = openat(dir, step.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(dir);
    dir = next;
    full += "/" + step;
  }
  // The call throws if the loop stopped while the name was still within PATH_MAX, or if the last
  // open failed.
  if (dir < 0 || full.size() <= PATH_MAX) throw std::runtime_error("cannot make a deep directory");
  close(dir);
  return full;
}

std::string TempTree::nest(const std::string& rel, std::size_t levels, const std::string& name) {
  std::string full = mkdir(rel);
  int dir = open(full.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (std::size_t i = 0; dir >= 0 && i < levels; ++i) {
    if (mkdirat(dir, name.c_str(), 0755) != 0) break;
    const int next = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(dir);
    dir = next;
    full += "/" + name;
  }
  // The length shows whether every level was made. rel "n" with 3 levels of "x" must end in
  // "/n/x/x/x", 6 characters past path(rel).
  if (dir < 0 || full.size() != path(rel).size() + levels * (name.size() + 1)) {
    throw std::runtime_error("cannot make nested directories");
  }
  close(dir);
  return full;
}

void TempTree::writeAt(const std::string& dir, const std::string& name, const std::string& bytes) {
  // Walks down from the root a stretch at a time, as the program does.
  int at = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // `dir` must be absolute. The walk starts after the leading slash and opens one component per
  // step.
  std::size_t start = 1;
  while (at >= 0 && start < dir.size()) {
    std::size_t end = dir.find('/', start);
    if (end == std::string::npos) end = dir.size();
    const int next = openat(at, dir.substr(start, end - start).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(at);
    at = next;
    start = end + 1;
  }
  if (at < 0) throw std::runtime_error("cannot open a deep directory");
  const int fd = openat(at, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  close(at);
  // A write that stores fewer bytes than given counts as a failure.
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    if (fd >= 0) close(fd);
    throw std::runtime_error("cannot write in a deep directory");
  }
  close(fd);
}

ListResult FaultyFileSystem::listDirectory(const StoredDirectory& dir,
                                           const std::function<bool(const FileIdentity&)>& admit,
                                           const std::function<void(const DirEntry&)>& onEntry) {
  const std::string path = dir.Path();
  // Path() is compared without its last character, so entries in unlistable are written without
  // it.
  if (unlistable.count(path.substr(0, path.size() - 1))) return ListResult::Failed;
  return PosixFileSystem::listDirectory(dir, admit, onEntry);
}

int FaultyFileSystem::openForReading(const StoredDirectory& dir, std::string_view name,
                                     const FileIdentity& recorded) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string fullName = dir.Path() + std::string(name);
  // The open is refused before the real one, with errno EACCES. It does not count toward opens or
  // openCount.
  if (unopenable.count(fullName)) {
    errno = EACCES;
    return -1;
  }
  const int h = PosixFileSystem::openForReading(dir, name, recorded);
  if (h >= 0) {
    ++opens;
    // Only successful opens count. With failingAfterOpens at 2, the third and later handles fail
    // every read.
    const int opened = ++openCount_[fullName];
    const auto after = failingAfterOpens.find(fullName);
    if (failingReads.count(fullName) || (after != failingAfterOpens.end() && opened > after->second)) {
      failing_.insert(h);
    }
    // Each handle gets its own failing offset and starts at position 0, so every open of a file
    // starts afresh.
    if (auto it = failingFrom.find(fullName); it != failingFrom.end()) failFrom_[h] = it->second;
    position_[h] = 0;
  }
  return h;
}

long FaultyFileSystem::readBlock(int handle, void* buffer, std::size_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (failing_.count(handle)) return -1;
  if (maxChunk != 0) size = std::min(size, maxChunk);
  const long n = PosixFileSystem::readBlock(handle, buffer, size);
  // End of file or a real error passes through, and the position does not move.
  if (n <= 0) return n;
  const std::uint64_t from = position_[handle];
  position_[handle] += static_cast<std::uint64_t>(n);
  // The bytes were still read and the position advances. With failingFrom 100 and 64-byte reads,
  // bytes 0 to 63 arrive and the read of 64 to 127 fails.
  if (auto it = failFrom_.find(handle); it != failFrom_.end() && from + static_cast<std::uint64_t>(n) > it->second) {
    return -1;
  }
  return n;
}

long FaultyFileSystem::readAt(int handle, void* buffer, std::size_t size, std::uint64_t offset) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (failing_.count(handle)) return -1;
  if (maxChunk != 0) size = std::min(size, maxChunk);
  const long n = PosixFileSystem::readAt(handle, buffer, size, offset);
  // The rule is the same as in readBlock, but it is measured from the read's own offset and leaves
  // position_ untouched.
  if (auto it = failFrom_.find(handle); it != failFrom_.end() && n > 0 && offset + static_cast<std::uint64_t>(n) > it->second) {
    return -1;
  }
  return n;
}

int FaultyFileSystem::openCount(const std::string& fullName) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = openCount_.find(fullName);
  return it == openCount_.end() ? 0 : it->second;
}

void FaultyFileSystem::closeFile(int handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Per-handle state is dropped before the real close, so a later open that gets the same number
  // inherits no failures.
  failing_.erase(handle);
  failFrom_.erase(handle);
  position_.erase(handle);
  PosixFileSystem::closeFile(handle);
}

}  // namespace twinsift::test
