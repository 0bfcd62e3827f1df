// Small operations on byte-string paths, and opening names of any length.
#pragma once

#include <string>

namespace twinsift {

// The directory part of `path`: "." when it has no "/", "/" for a file in
// the root.
std::string ParentDirectory(const std::string& path);

// The last part of `path` (everything after the last "/").
std::string BaseName(const std::string& path);

// Where `path` really lies: symbolic links resolved, no "." or "..", no
// trailing "/" unless it is the root; `path` itself when that can't be
// found out (gone, unreadable, too long).
std::string RealPlace(const std::string& path);

// Creates `dir` and its missing parents with mode 0700, as the user's own
// data and configuration folders are made. True when `dir` is a directory
// afterwards.
bool MakePrivateDirectories(const std::string& dir);

// What SaveFile did.
enum class SaveOutcome {
  Saved,
  Exists,  // `path` names something and `replace` was false: nothing written
  Failed,  // errno-like code in *error
};

// Writes `bytes` to the file `path` (mode 0644 less the umask). A name
// that exists is replaced only with `replace`, and then whole: the bytes go
// to a new file beside it that is renamed over the name, so a failure
// leaves the old file as it was, and a symbolic link at the name is
// replaced, never written through.
SaveOutcome SaveFile(const std::string& path, const std::string& bytes, bool replace, int* error = nullptr);

// Opens `path` as open(2) would with `flags`, also when it is longer than
// the system takes in one call (PATH_MAX): then it is opened a stretch at a
// time, each stretch relative to the directory the one before it opened.
// Symbolic links along the way are followed as open(2) follows them.
// Returns the descriptor, or -1 with errno set.
int OpenAnyLength(const std::string& path, int flags, unsigned mode = 0);

// A handle on the directory that holds `fullName`, for the *at() calls
// with `Name()`. For names that fit in one system call no directory is
// opened (Dir() is AT_FDCWD and Name() the whole name). Valid() is false
// when the directory could not be opened (errno tells why).
class ParentHandle {
 public:
  explicit ParentHandle(const std::string& fullName);
  ~ParentHandle();
  ParentHandle(const ParentHandle&) = delete;
  ParentHandle& operator=(const ParentHandle&) = delete;

  bool Valid() const { return valid_; }
  int Dir() const { return dir_; }
  const char* Name() const { return name_.c_str(); }

 private:
  int dir_;
  bool valid_ = true;
  bool owned_ = false;
  std::string name_;
};

}  // namespace twinsift
