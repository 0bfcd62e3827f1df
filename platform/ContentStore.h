// The store of what was read: what searches learnt of files' bytes, kept
// between runs in an SQLite database, so that a later search of files that
// have not changed need not read them again.
//
// An entry is keyed by the file system's lasting identity (see
// LastingFileSystemIdentity), the file's size and its inode number, and
// holds the modification and status-change times the file had when it was
// read; it is used only while all of those are still what a scan sees (an
// entry of a size the file no longer has is never used again, and goes
// with the entries not seen for kForgetAfterDays). Entries never
// decide alone that a file may go: the checked act compares the bytes of a
// file whose equality rests on an entry before it removes or links it.
//
// The database is the user's own: a file of mode 0600 in a folder of mode
// 0700, both owned by the user running the program (root's is root's own).
// A database another user can write, a symbolic link, one written by a
// newer version, a damaged one, one locked for more than a second, a full
// disk or an unwritable one: the store is not used, and says why once.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "FileSystem.h"

struct sqlite3;
struct sqlite3_stmt;

namespace twinsift {

enum class StoreMode {
  Off,        // neither read nor written
  ReadOnly,   // entries are used, none written, none dropped
  ReadWrite,  // the programs' default
};

// Which store a search uses, and how.
struct StoreUse {
  StoreMode Mode = StoreMode::Off;
  // The database file; empty for the default place (DefaultStoreFile).
  std::string File;
};

// $XDG_CACHE_HOME/twinsift/contents.db (XDG_CACHE_HOME only when it is an
// absolute path), else $HOME/.cache/twinsift/contents.db; empty when
// neither names a place.
std::string DefaultStoreFile();

// What a search learnt of one file's bytes. The head is the file's first
// block (ContentParts), the tail its last block, the whole all of it; each
// digest is SHA-256 (the whole file's made from its parts' digests, see
// ContentDigest.h), shortened: head and tail, which only tell files apart
// before more is read, to 64 bits; the whole, on which files are found
// alike, to 128 bits. Files of one block have a whole and no head or tail.
struct KnownContent {
  bool HasHead = false, HasTail = false, HasWhole = false;
  std::uint64_t Head = 0, Tail = 0;
  std::array<unsigned char, 16> Whole{};
  std::uint32_t Sum = 0;  // the byte sum of the whole file, with Whole
  bool operator==(const KnownContent&) const = default;
};

// An entry's key (file system, size and inode: a search looks files up
// size by size, so its lookups and writes walk the table in its order) and
// what must still hold for it to be used.
struct StoreKey {
  std::uint32_t FileSystem = 0;  // the store's number for the file system
  std::uint64_t Inode = 0;
  std::uint64_t Size = 0;
  std::int64_t MtimeNs = 0;   // nanoseconds since the epoch
  std::uint64_t CtimeNs = 0;  // as PackedCtime
};

// What a search learnt of one picture (the similar-pictures search): its
// size in pixels, upright, its perceptual hash and its edge crops' hashes.
struct KnownPicture {
  std::uint32_t Width = 0, Height = 0;
  std::array<std::uint64_t, 4> Hash{};
  std::array<std::uint64_t, 8> Crops{};
};

class ContentStore {
 public:
  // The schema this version writes; a database of a later one is refused.
  static constexpr int kSchemaVersion = 1;
  // SQLite's application id of every store ("TwSf"): a file without it is
  // never written, cleared or made private (one made before stores were
  // marked only when it holds the store's tables; it is marked then).
  static constexpr std::int32_t kApplicationId = 0x54775366;
  // Entries not seen by a search for this many days are dropped.
  static constexpr std::int64_t kForgetAfterDays = 90;

  // Opens the store `use` names for a search at `now` (seconds since the
  // epoch). Null when use.Mode is Off, and null with `warning` set (one
  // sentence, naming the file) when it can't be used; the search then runs
  // without it. Made and checked as the header says: the folder of the
  // default place is made (0700) when missing, a missing database created
  // (0600) unless read-only.
  static std::shared_ptr<ContentStore> Open(const StoreUse& use, std::int64_t now, std::string& warning);
  // Removes the database `use` names (and its journal files). True when it
  // is gone or never was; else `why`. A database that is not the user's
  // own, a symbolic link, or any file that is not a store of this
  // program's, is left alone.
  static bool Clear(const StoreUse& use, std::string& why);

  ~ContentStore();
  ContentStore(const ContentStore&) = delete;
  ContentStore& operator=(const ContentStore&) = delete;

  // The store's number for the file system called `identity` (as
  // LastingFileSystemIdentity names it), numbered when first met; 0 when it
  // has none (read-only and never met, or the store failed).
  std::uint32_t fileSystem(const std::string& identity);
  // What is known of the file `key` names, when its entry holds every one
  // of key's fields.
  bool find(const StoreKey& key, KnownContent& out);
  // Records (or replaces) the entry of `key`. Written in batches; finish()
  // writes what is left.
  void learn(const StoreKey& key, const KnownContent& known);
  // Drops the entry `key` names, at once.
  void drop(const StoreKey& key);
  // Writes what is pending and, once a day, drops entries not seen for
  // kForgetAfterDays.
  void finish();
  // Pictures, in a table of their own by the same keys and the same rule
  // (ContentStorePictures.cpp); written with finish().
  bool findPicture(const StoreKey& key, KnownPicture& out);
  void learnPicture(const StoreKey& key, const KnownPicture& known);

  bool writable() const { return writable_; }
  // True once the store failed; it is then neither read nor written, and
  // failure() says why (one sentence, naming the file).
  bool failed() const;
  std::string failure() const;
  const std::string& file() const { return file_; }

 private:
  ContentStore() = default;
  bool prepare(std::string& why);
  bool createSchema(std::string& why);
  // Stops using the store after SQLite answered `code`.
  void fail(int code);
  void flushLocked();
  // Lookups run in one read transaction, not one each: begun by the first
  // lookup, ended before any write and at the end.
  bool beginReading();
  void endReading();
  bool ok() const { return db_ != nullptr && failure_.empty(); }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* find_ = nullptr;
  sqlite3_stmt* put_ = nullptr;
  sqlite3_stmt* touch_ = nullptr;
  sqlite3_stmt* drop_ = nullptr;
  sqlite3_stmt* findFs_ = nullptr;
  sqlite3_stmt* addFs_ = nullptr;
  std::string file_;
  bool writable_ = false;
  // The database has no application id: it must hold the store's tables.
  bool unmarked_ = false;
  std::int64_t today_ = 0;  // days since the epoch
  mutable std::mutex mutex_;
  std::string failure_;
  bool reading_ = false;
  struct Pending {
    StoreKey Key;
    KnownContent Known;
    bool TouchOnly = false;
  };
  std::vector<Pending> pending_;
  std::unordered_map<std::string, std::uint32_t> fileSystems_;
  // The pictures' table, made and its statements prepared on first use.
  bool preparePicturesLocked();
  void flushPicturesLocked();
  int picturesState_ = 0;  // 0 not yet prepared, 1 ready, -1 unusable
  sqlite3_stmt* findPicture_ = nullptr;
  sqlite3_stmt* putPicture_ = nullptr;
  std::vector<std::pair<StoreKey, KnownPicture>> pendingPictures_;
};

// The files whose place in their groups one search took from the store
// instead of comparing their bytes: the checked act compares the bytes of
// such a file with its copy before it acts, and drops the entries of a
// pair found to differ. Held by the search's trees (SearchTree::recalled),
// so every record of that search leads to it.
class RecalledContents {
 public:
  explicit RecalledContents(std::shared_ptr<ContentStore> store) : store_(std::move(store)) {}

  // The file recorded as `id`; its entry (when it has one) is `key`. Only
  // before seal().
  void add(const FileIdentity& id, const StoreKey* key);
  // Ends the adding; has() and forget() answer from then on.
  void seal();
  bool has(const FileIdentity& id) const;
  // Drops the file's entry from the store (when it has one and the store
  // is writable).
  void forget(const FileIdentity& id);
  bool empty() const { return files_.empty(); }

 private:
  struct File {
    std::uint64_t Device, Inode, Size;
    std::uint32_t FileSystem;  // 0: no entry
  };
  const File* find(const FileIdentity& id) const;

  std::shared_ptr<ContentStore> store_;
  // By device and inode once sealed: 32 bytes a file, kept for the
  // search's life.
  std::vector<File> files_;
  bool sorted_ = false;
};

// The identity of the file system that holds the open file or directory
// `fd`, one that survives reboots and remounts and under which inode
// numbers keep naming the same files; empty where there is none, and
// nothing is remembered there:
//   ext2/3/4: statfs's f_fsid, which the kernel folds from the UUID;
//   btrfs: f_fsid, folded from the UUID and the subvolume (each subvolume
//     numbers its inodes on its own);
//   XFS: the UUID (FS_IOC_GETFSUUID, else XFS_IOC_FSGEOMETRY).
// Every other type is refused: FUSE (a daemon hands out inode numbers as it
// likes, most in the order files are looked up, and nothing tells from
// outside which keep them), network file systems (NFS, SMB/CIFS, 9p, Ceph,
// AFS: the server's numbers, which some generate per mount), overlays (a
// file's number depends on its layer), memory file systems (tmpfs, ramfs:
// their device numbers and contents go at unmount), FAT, exFAT and the
// like (numbers made up at each mount), and anything unknown.
std::string LastingFileSystemIdentity(int fd);

}  // namespace twinsift
