#include "TempTree.h"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace twinsift::test {

TempTree::TempTree() {
  std::string tmpl = (fs::temp_directory_path() / "twinsift-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
}

TempTree::~TempTree() {
  // Restore permissions that a test took away, so everything can go.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0700);
  }
  chmod(root_.c_str(), 0700);
  fs::remove_all(root_, ec);
}

std::string TempTree::path(const std::string& rel) const { return root_ + "/" + rel; }

std::string TempTree::write(const std::string& rel, const std::string& bytes) {
  const std::string p = path(rel);
  fs::create_directories(fs::path(p).parent_path());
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
  times[0].tv_sec = static_cast<time_t>(seconds);
  times[0].tv_nsec = 0;
  times[1] = times[0];
  if (utimensat(AT_FDCWD, path(rel).c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    throw std::runtime_error("utimensat failed");
  }
}

ListResult FaultyFileSystem::listDirectory(const std::string& dir, bool followLink,
                                           const std::function<bool(const FileIdentity&)>& admit,
                                           const std::function<void(const DirEntry&)>& onEntry) {
  if (unlistable.count(dir)) return ListResult::Failed;
  return PosixFileSystem::listDirectory(dir, followLink, admit, onEntry);
}

int FaultyFileSystem::openForReading(const std::string& fullName) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (unopenable.count(fullName)) return -1;
  const int h = PosixFileSystem::openForReading(fullName);
  if (h >= 0) {
    ++opens;
    if (failingReads.count(fullName)) failing_.insert(h);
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
  if (n <= 0) return n;
  const std::uint64_t from = position_[handle];
  position_[handle] += static_cast<std::uint64_t>(n);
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
  if (auto it = failFrom_.find(handle); it != failFrom_.end() && n > 0 && offset + static_cast<std::uint64_t>(n) > it->second) {
    return -1;
  }
  return n;
}

void FaultyFileSystem::closeFile(int handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  failing_.erase(handle);
  failFrom_.erase(handle);
  position_.erase(handle);
  PosixFileSystem::closeFile(handle);
}

}  // namespace twinsift::test
