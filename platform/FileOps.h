// The file services that removal needs: examining a name with one lstat,
// the read-only bit, deleting for good, and the system directory.
// Names are byte strings; nothing here decodes them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "FileSystem.h"
#include "PlaceNames.h"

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
// recorded as `recorded`: a regular file with the same device, inode, size,
// modification and status-change time. Anything else (gone, replaced,
// rewritten even with its modification time put back, turned into a link)
// must not be acted on on the strength of the old record.
bool StillTheRecordedFile(const std::optional<FileStatus>& seen, const FileIdentity& recorded);

// Why a member was not removed or replaced.
inline constexpr const char* kReasonChanged = "changed since the search";
inline constexpr const char* kReasonFolderChanged = "its folder changed since the search";
inline constexpr const char* kReasonFolderMountedOver = "something is mounted on its folder";
inline constexpr const char* kReasonKeeperChanged = "the kept file changed since the search";
inline constexpr const char* kReasonOtherFileSystem = "on another file system than the kept file";
inline constexpr const char* kReasonOtherMount = "on another mount than the kept file";
inline constexpr const char* kReasonNoExtentSharing = "the file system does not share extents";
inline constexpr const char* kReasonBytesDiffer = "its bytes differ from the kept file's";
inline constexpr const char* kReasonMetadataDiffers = "metadata differs";
inline constexpr const char* kReasonInUse = "in use";

// What became of one removal for good.
struct RemoveOutcome {
  bool Removed = false;
  std::string Reason;            // why not; empty when removed
  std::uint64_t LinkCount = 0;   // the file's names just before its removal
  // When the file keeps other names: its status-change time right after
  // this removal (which moved it), read from the handle held on the very
  // file, so that a later check of another name expects the change this
  // run made and no other. Empty when unknown.
  std::optional<std::uint64_t> CtimeAfter;
};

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
  // Hard links: the kept file's status-change time after the link (a new
  // name changes it), so the next check of the kept file expects it.
  std::optional<std::uint64_t> KeeperCtimeNs;
  // A temporary name that could not be taken away again (an append-only
  // folder): its full name, for the report.
  std::string LeftOver;
};

// What comparing the bytes of a file with its copy's found.
struct ByteComparison {
  enum class Answer {
    Same,    // both read to their recorded ends, every byte equal
    Differ,  // some byte, or the length, differs
    Failed,  // one could not be opened as recorded or read: Reason says why
  };
  Answer What = Answer::Failed;
  std::string Reason;
};

// One entry of a folder as a fresh listing shows it.
struct ListedEntry {
  std::string Name;
  EntryKind Kind = EntryKind::Other;
  FileIdentity Identity;
};

// Why nothing may be done inside a folder that PlaceOf does not find in
// place; empty when it is.
std::string PlacementReason(Placement placement);

// A folder's own name and a checked handle on the folder holding it: for
// a folder found by the scan, its parent's checked handle; for a search
// directory, its parent opened by the path the search was given. Null
// (with `why`) when that can't be had.
SharedDirHandle FolderParent(const StoredDirectory& dir, std::string& name, std::string& why);

// Every operation reaches the file through its directory's checked handle
// (see TreeAccess.h) and checks the file on that same handle just before it
// acts; none resolves a path again.
class FileOps {
 public:
  virtual ~FileOps() = default;

  // One fstatat of the file in its checked directory, never following a
  // link; nothing when it can't be examined.
  virtual std::optional<FileStatus> examine(const FileRef& file) = 0;
  // Clears the read-only bit of the file, when it is still the one
  // recorded: `modeRead` (as examine gave it) with the owner's write
  // permission added, no other bit changed. The file's identity afterwards
  // (its status-change time moves), or nothing on failure.
  virtual std::optional<FileIdentity> clearReadOnly(const FileRef& file, std::uint32_t modeRead) = 0;
  // Removes the file for good when it is still the one recorded and no
  // other process holds it open (a write lease, where the file system
  // grants leases). The file is first moved aside in its folder under an
  // unguessable name of the program's own and unlinked only when what
  // moved is the recorded file: a version saved over the name after the
  // last check goes back to its name (kReasonChanged), or, when the name
  // was taken again meanwhile, stays aside, named in the reason.
  virtual RemoveOutcome deleteFile(const FileRef& file) = 0;
  // The directory where the system keeps its own files: a copy found there
  // is the one to keep. No trailing "/" unless it is the root.
  virtual std::string systemDirectory() = 0;
  // Where the directory `path` really lies: symbolic links resolved, no "."
  // or "..", no trailing "/" unless it is the root. `path` itself when that
  // can't be found out (gone, unreadable, too long).
  virtual std::string realPlace(const std::string& path) { return path; }
  // The identity of the directory `path` (links followed); false when it
  // is no directory.
  virtual bool directoryIdentity(const std::string& path, DirIdentity& out) { return DirectoryIdentityAt(path, out); }
  // For each directory on the way to `absolutePath`: whether names in it
  // are looked up ignoring letter case (see CaseFoldingAlong).
  virtual std::vector<bool> caseFoldingAlong(const std::string& absolutePath) {
    return CaseFoldingAlong(absolutePath);
  }
  // The directories above a search directory, as the kernel walks up from
  // it: protection by a folder above the search directory follows it.
  virtual std::vector<DirIdentity> ancestorsOf(const StoredDirectory& root);

  // Lists the folder `dir` through its checked handle, never following a
  // link. False, with `why`, when it can't be listed or is no longer the
  // folder the search recorded.
  virtual bool listFolder(const StoredDirectory& dir, std::vector<ListedEntry>& out, std::string& why);
  // Compares the bytes of `file` with those of `copy`, each opened through
  // its checked directory without following a link and checked against its
  // record (as the acts open them), and read to its recorded end.
  virtual ByteComparison compareBytes(const FileRef& file, const FileRef& copy);
  // Removes the folder `dir` when it is empty and still the folder the
  // search recorded (device and inode, checked on its parent's handle). A
  // folder that gained an entry stays: the kernel removes only empty ones.
  virtual RemoveOutcome removeEmptyFolder(const StoredDirectory& dir);

  // Why `member` could not be replaced by a hard link to `keeper` as
  // things stand (another file system or mount, different owner, group,
  // mode, ACL or extended attributes); empty when it could.
  virtual std::string hardLinkObstacle(const FileRef& member, const FileRef& keeper) = 0;
  // Why the kernel could not share `member`'s data with `keeper`'s; empty
  // when it may.
  virtual std::string reflinkObstacle(const FileRef& member, const FileRef& keeper) = 0;

  // Replaces `member` by a hard link to `keeper`, when both still hold the
  // files recorded and nothing of the member's but its name would change:
  // the link is made from the checked kept file itself under a free
  // temporary name in the member's directory and exchanged with the member
  // in one rename; what the exchange took from the member's name must be
  // the checked member, else it is exchanged back (kReasonChanged). On any
  // failure the member stays exactly as it was and the temporary name is
  // gone again (else named in LeftOver: also a version saved over the name
  // that could not go back because yet another took the name).
  virtual LinkOutcome replaceByHardLink(const FileRef& member, const FileRef& keeper) = 0;
  // Has the kernel share `member`'s data with `keeper`'s (FIDEDUPERANGE),
  // after the same check of both. The kernel compares the bytes itself and
  // shares only equal ones, so a file changed meanwhile is never damaged;
  // the member keeps its name, owner, mode and times. Where the name no
  // longer holds the file shared (a save over it meanwhile), nothing counts
  // and the member is kept (kReasonChanged).
  virtual LinkOutcome shareExtents(const FileRef& member, const FileRef& keeper) = 0;
};

// The real file system through POSIX calls.
class PosixFileOps : public FileOps {
 public:
  explicit PosixFileOps(std::string systemDirectory = kDefaultSystemDirectory)
      : systemDirectory_(std::move(systemDirectory)) {}

  static constexpr const char* kDefaultSystemDirectory = "/usr";

  std::optional<FileStatus> examine(const FileRef& file) override;
  std::optional<FileIdentity> clearReadOnly(const FileRef& file, std::uint32_t modeRead) override;
  RemoveOutcome deleteFile(const FileRef& file) override;
  std::string systemDirectory() override { return systemDirectory_; }
  std::string realPlace(const std::string& path) override;
  std::string hardLinkObstacle(const FileRef& member, const FileRef& keeper) override;
  std::string reflinkObstacle(const FileRef& member, const FileRef& keeper) override;
  LinkOutcome replaceByHardLink(const FileRef& member, const FileRef& keeper) override;
  LinkOutcome shareExtents(const FileRef& member, const FileRef& keeper) override;

 private:
  std::string systemDirectory_;
};

// The status of a file by its full name (one lstat, any length), for tests
// and tools that hold no record.
std::optional<FileStatus> ExamineByName(const std::string& fullName);

}  // namespace twinsift
