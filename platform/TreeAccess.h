// Reaching the directories and files of one search through handles, never
// through a path that the kernel resolves again later.
//
// Another user may own a folder of the tree and change it while the
// program works: turn a directory into a symbolic link, swap two
// directories, put another file in a file's place. So every directory is
// reached from its search directory's handle (opened once, when the search
// starts) without following any link, and checked against what the scan
// recorded of it (device and inode) before anything is done inside it; a
// file is checked on that same handle just before it is read, removed,
// renamed or linked.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace twinsift {

// One directory's place on disk.
struct DirIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool known() const { return device != 0 || inode != 0; }
  bool operator==(const DirIdentity&) const = default;
};

class SearchTree;
class RecalledContents;

// A directory of one search. A directory found by the scan holds only its
// own name and its parent, so a tree thousands of levels deep costs memory
// in proportion to its folders, not to the lengths of their paths; its
// full path is put together when asked for, by a walk up to its search
// directory (as many steps as it lies deep).
struct StoredDirectory {
  // With a Parent: its name there (no "/"). Without one (a search
  // directory, a directory made without a scan): its whole path as given,
  // always ending in "/".
  std::string Part;
  std::uint64_t Device = 0;   // the device of the files recorded in it
  // The directory itself as the scan saw it (for a search directory, as it
  // opened at the start); unknown for directories made without a scan.
  DirIdentity Self;
  // The directory the scan found this one in; null for a search directory
  // and for directories made without a scan.
  const StoredDirectory* Parent = nullptr;
  // The search directory's handle and its cache of directory handles;
  // null for directories made without a scan (reached by their path).
  SearchTree* Tree = nullptr;
  // The search directory's place in the list the search was given.
  std::uint32_t RootIndex = 0;
  // Its place in its store's list of directories (a parent's is smaller).
  std::uint32_t Number = 0;
  // The mount it lies on, as its parent's listing saw it; 0 when unknown
  // (a search directory), and then asked when it is listed.
  std::uint64_t MountId = 0;

  // Its name inside its Parent (which it must have).
  std::string_view NameInParent() const { return Part; }

  // The directory without a Parent that this one lies at or below.
  const StoredDirectory& Top() const;

  // Its whole path, always ending in "/": the top's Part, then each name
  // below it followed by "/". Bytes as the system gave them.
  std::string Path() const;
  // Appends Path() to `out`.
  void AppendPath(std::string& out) const;
  // Appends the path below Top() (each name followed by "/"; nothing for
  // the top itself) to `out`.
  void AppendBelowTop(std::string& out) const;

  // Path without its trailing "/" ("/" for the root), as the system takes it.
  std::string PathToOpen() const {
    std::string path = Path();
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path.empty() ? "/" : path;
  }
};

// A counted handle on a directory; the descriptor closes when the last
// holder lets go, so a handle evicted from a cache stays valid for whoever
// still uses it.
class DirHandle {
 public:
  explicit DirHandle(int fd) : fd_(fd) {}
  ~DirHandle();
  DirHandle(const DirHandle&) = delete;
  DirHandle& operator=(const DirHandle&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};
using SharedDirHandle = std::shared_ptr<const DirHandle>;

// One search directory: the handle it was opened by when the search started
// (the only time its path, as the user typed it, is resolved) and a bounded
// cache of checked handles on directories below it. Safe to use from
// several threads.
class SearchTree {
 public:
  // Directory handles kept; beyond this the least recently used go, and a
  // directory is reached again from its nearest held ancestor.
  static constexpr std::size_t kCachedHandles = 128;

  SearchTree() = default;
  ~SearchTree();
  SearchTree(const SearchTree&) = delete;
  SearchTree& operator=(const SearchTree&) = delete;

  // Takes `fd` (an open directory, the search directory) as the tree's
  // root.
  void adoptRoot(int fd);
  // -1 until the root was adopted.
  int rootFd() const { return root_ ? root_->fd() : -1; }
  // The mount the root lay on when it was adopted; -1 when unknown.
  int rootMount() const { return rootMount_; }

  // A handle (O_PATH) on `dir`, a directory of this tree, checked to be the
  // directory the scan recorded; null (errno set: ESTALE for a directory
  // that is no longer the one recorded) when it can't be had.
  SharedDirHandle directory(const StoredDirectory& dir);
  // Lets go of every cached handle, so that the next directory() walks
  // down from the search directory again and checks each step afresh: a
  // handle kept from earlier still names the directory it was opened on,
  // wherever that has been moved since.
  void forget();

  // The files whose equality with their copies the search took from the
  // store of what was read instead of comparing their bytes (see
  // ContentStore.h), shared by all trees of one search; null when none.
  // Set once the search has compared, before anything is removed.
  void setRecalled(std::shared_ptr<RecalledContents> recalled) { recalled_ = std::move(recalled); }
  RecalledContents* recalled() const { return recalled_.get(); }

 private:
  SharedDirHandle cached(const StoredDirectory* dir);
  void remember(const StoredDirectory* dir, const SharedDirHandle& handle);

  SharedDirHandle root_;
  int rootMount_ = -1;
  std::shared_ptr<RecalledContents> recalled_;
  std::mutex mutex_;
  std::list<std::pair<const StoredDirectory*, SharedDirHandle>> lru_;
  std::unordered_map<const StoredDirectory*, decltype(lru_)::iterator> index_;
};

// A handle on `dir` checked against its record: through its tree, or, for a
// directory made without a scan, its path opened as given (links followed,
// as for a search directory). Null with errno set when it can't be had.
SharedDirHandle CheckedDirectory(const StoredDirectory& dir);

// Lets go of the cached handles of `dir`'s tree (see SearchTree::forget).
void ForgetCachedHandles(const StoredDirectory& dir);

// Where a directory of a search stands at this moment.
enum class Placement {
  InPlace,      // reached from its search directory by its recorded names, on its recorded mounts
  Moved,        // a name on the way leads elsewhere or nowhere (renamed, removed, replaced, a link)
  MountedOver,  // something is mounted over it or over a folder on the way
  Unknown,      // could not be examined (errno set)
};

// Checks, just before an act inside `dir`, that `dir` still lies where the
// search found it: the search directory's path (as the search was given
// it) still leads to the directory the search opened, on the same mount,
// and from there each recorded name leads, without a link, to the
// recorded directory on its recorded mount. A handle held from earlier
// can't tell this: it still names its directory wherever that has been
// moved, and one opened before a mount still reaches what the mount
// hides. Costs a few system calls, whatever the depth below a few
// thousand bytes of path. A directory made without a scan (reached by its
// path every time) is always in place.
Placement PlaceOf(const StoredDirectory& dir);

// Opens `name` in `dir` (the directory itself when `name` is empty) with
// `flags` (O_NOFOLLOW is added for a name), resolving no symbolic link on
// the way from the search directory; the result is not checked against any
// record, which is the caller's part. -1 with errno set on failure.
int OpenInDirectory(const StoredDirectory& dir, std::string_view name, int flags);

// For a caller that opens many files at once (through io_uring) as
// OpenInDirectory opens them: the search directory's handle and the path of
// `name` in `dir` relative to it, to be opened with openat2 resolving no
// link (RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS, and O_NOFOLLOW). False
// where OpenInDirectory must open it instead: no tree, a path too long for
// one call, or openat2 refused by the kernel.
bool RootRelative(const StoredDirectory& dir, std::string_view name, int& rootFd, std::string& path);

// True for the errors that mean a name no longer leads where the scan saw
// it lead: gone, another file or folder in its place, a link put there.
bool MeansChangedSinceTheScan(int error);

// The identity of the directory at `path` (links followed, any length);
// false when it is no directory or can't be opened.
bool DirectoryIdentityAt(const std::string& path, DirIdentity& out);

// The identities of the directories above the directory `fd` up to the
// root ("..", as the kernel walks it: a bind mount's parent is the folder it
// is mounted on).
std::vector<DirIdentity> AncestorIdentities(int fd);

// For tests: called after each check of a file on a directory handle and
// before the step that relies on it, with the handle and the file's name,
// so a test can change the tree in that window. Null by default.
using CheckHook = void (*)(int dirFd, const char* name);
void SetCheckHookForTesting(CheckHook hook);
void RunCheckHook(int dirFd, const char* name);

}  // namespace twinsift
