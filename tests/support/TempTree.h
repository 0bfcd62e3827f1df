// A temporary directory tree for tests, removed when the object goes.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "FileSystem.h"

namespace twinsift::test {

class TempTree {
 public:
  TempTree();
  ~TempTree();
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  // The tree's root, without a trailing "/".
  const std::string& root() const { return root_; }
  // root() + "/" + rel
  std::string path(const std::string& rel) const;

  // Creates the file (and missing parent directories) holding `bytes`.
  std::string write(const std::string& rel, const std::string& bytes);
  std::string mkdir(const std::string& rel);
  void symlink(const std::string& target, const std::string& rel);
  void hardlink(const std::string& existingRel, const std::string& rel);
  void fifo(const std::string& rel);
  // Sets the file's modification time (seconds since the epoch).
  void setMtime(const std::string& rel, std::int64_t seconds);
  // Makes directories below `rel` until the directory's full name is longer
  // than PATH_MAX, and returns that name (too long for one system call;
  // made through openat).
  std::string deepDirectory(const std::string& rel);
  // Makes `levels` directories named `name`, each inside the one before,
  // below `rel` (made too), and returns the deepest one's full name (of any
  // length; made through openat).
  std::string nest(const std::string& rel, std::size_t levels, const std::string& name);
  // Writes `bytes` into `name` inside the directory `dir` of any length.
  static void writeAt(const std::string& dir, const std::string& name, const std::string& bytes);

 private:
  std::string root_;
};

// The whole contents of a file; empty when it can't be read.
std::string ReadFile(const std::string& path);
// True when `path` names anything (a broken link too).
bool Exists(const std::string& path);
// The bytes of every regular file below `dir` (links not followed), as a
// set: the contents a clean-up must never lose.
std::set<std::string> ContentsBelow(const std::string& dir);

// Sets (or, with null, unsets) an environment variable for a scope; the
// time zone is read again both ways.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The real file system, but opening or reading the named full names fails.
class FaultyFileSystem : public PosixFileSystem {
 public:
  std::set<std::string> unopenable;
  std::set<std::string> failingReads;  // every read fails
  // A read that would deliver any byte at or beyond the given offset fails,
  // as on a bad sector.
  std::map<std::string, std::uint64_t> failingFrom;
  // Every read fails once the file has been opened more than this many
  // times, as when a file goes bad while the search reads it.
  std::map<std::string, int> failingAfterOpens;
  std::set<std::string> unlistable;    // listing fails
  int opens = 0;
  // Lets the content check read from two threads; the calls then take turns
  // on this object's own state.
  bool concurrent = false;
  // When not 0, every read delivers at most this many bytes, as reads may
  // before the end of a file.
  std::size_t maxChunk = 0;

  ListResult listDirectory(const StoredDirectory& dir, const std::function<bool(const FileIdentity&)>& admit,
                           const std::function<void(const DirEntry&)>& onEntry) override;
  int openForReading(const StoredDirectory& dir, std::string_view name, const FileIdentity& recorded) override;
  long readBlock(int handle, void* buffer, std::size_t size) override;
  long readAt(int handle, void* buffer, std::size_t size, std::uint64_t offset) override;
  void closeFile(int handle) override;
  bool concurrentReads() const override { return concurrent; }
  // How often the file has been opened so far.
  int openCount(const std::string& fullName);

 private:
  std::mutex mutex_;
  std::set<int> failing_;
  std::map<int, std::uint64_t> failFrom_;  // handle -> first failing offset
  std::map<int, std::uint64_t> position_;  // handle -> readBlock position
  std::map<std::string, int> openCount_;
};

}  // namespace twinsift::test
