// The file services that removal needs: examining a name with one lstat,
// the read-only bit, deleting for good, and the system directory.
// Names are byte strings; nothing here decodes them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "FileSystem.h"

namespace twinsift {

// What one lstat of a full name saw.
struct FileStatus {
  FileIdentity identity;
  bool regularFile = false;  // false for links, directories, devices...
  bool readOnly = false;     // the owner has no write permission
  std::uint32_t mode = 0;    // the permission bits as lstat gave them
  std::uint64_t linkCount = 1;  // names the file has; removing one of several frees nothing
};

// True when `seen` shows that the name still names the file a search
// recorded as `recorded`: a regular file with the same device, inode, size
// and modification time. Anything else (gone, replaced, rewritten, turned
// into a link) must not be removed on the strength of the old record.
bool StillTheRecordedFile(const std::optional<FileStatus>& seen, const FileIdentity& recorded);

// Why a member was not replaced by a link to its group's kept file.
inline constexpr const char* kReasonChanged = "changed since the search";
inline constexpr const char* kReasonKeeperChanged = "the kept file changed since the search";
inline constexpr const char* kReasonOtherFileSystem = "on another file system than the kept file";
inline constexpr const char* kReasonNoExtentSharing = "the file system does not share extents";
inline constexpr const char* kReasonBytesDiffer = "its bytes differ from the kept file's";

// What became of one replacement by a link.
struct LinkOutcome {
  bool Replaced = false;
  // Why not (one of the kReason texts, or the system's word for the
  // failure); empty when replaced.
  std::string Reason;
  // Hard links: the member's size when the member's name was its only one
  // (its data is given back), else 0.
  std::uint64_t BytesFreed = 0;
  // Reflinks: the bytes the kernel now shares between the two files, also
  // when it stopped part of the way.
  std::uint64_t BytesShared = 0;
};

class FileOps {
 public:
  virtual ~FileOps() = default;

  // One lstat of `fullName` (of any length); nothing when it can't be
  // examined.
  virtual std::optional<FileStatus> examine(const std::string& fullName) = 0;
  // Clears the read-only bit: `modeRead` (as examine gave it) with the
  // owner's write permission added, no other bit changed. Never follows a
  // link. True on success.
  virtual bool clearReadOnly(const std::string& fullName, std::uint32_t modeRead) = 0;
  // Deletes the name for good. True when it is gone.
  virtual bool deleteFile(const std::string& fullName) = 0;
  // The directory where the system keeps its own files: a copy found there
  // is the one to keep. No trailing "/" unless it is the root.
  virtual std::string systemDirectory() = 0;
  // Where the directory `path` really lies: symbolic links resolved, no "."
  // or "..", no trailing "/" unless it is the root. `path` itself when that
  // can't be found out (gone, unreadable, too long).
  virtual std::string realPlace(const std::string& path) { return path; }

  // Replaces `member` by a hard link to `keeper`, when both names still
  // hold the files a search recorded (`memberSeen`, `keeperSeen`): the link
  // is made under a free temporary name in the member's directory and then
  // put in the member's place in one rename. On any failure the member
  // stays exactly as it was and the temporary name is gone again.
  virtual LinkOutcome replaceByHardLink(const std::string& member, const FileIdentity& memberSeen,
                                        const std::string& keeper, const FileIdentity& keeperSeen) = 0;
  // Has the kernel share `member`'s data with `keeper`'s (FIDEDUPERANGE),
  // after the same check of both. The kernel compares the bytes itself and
  // shares only equal ones, so a file changed meanwhile is never damaged;
  // the member keeps its name, owner, mode and times.
  virtual LinkOutcome shareExtents(const std::string& member, const FileIdentity& memberSeen,
                                   const std::string& keeper, const FileIdentity& keeperSeen) = 0;
};

// The real file system through POSIX calls.
class PosixFileOps : public FileOps {
 public:
  explicit PosixFileOps(std::string systemDirectory = kDefaultSystemDirectory)
      : systemDirectory_(std::move(systemDirectory)) {}

  static constexpr const char* kDefaultSystemDirectory = "/usr";

  std::optional<FileStatus> examine(const std::string& fullName) override;
  bool clearReadOnly(const std::string& fullName, std::uint32_t modeRead) override;
  bool deleteFile(const std::string& fullName) override;
  std::string systemDirectory() override { return systemDirectory_; }
  std::string realPlace(const std::string& path) override;
  LinkOutcome replaceByHardLink(const std::string& member, const FileIdentity& memberSeen,
                                const std::string& keeper, const FileIdentity& keeperSeen) override;
  LinkOutcome shareExtents(const std::string& member, const FileIdentity& memberSeen, const std::string& keeper,
                           const FileIdentity& keeperSeen) override;

 private:
  std::string systemDirectory_;
};

}  // namespace twinsift
