#include "ContentStore.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/ioctl.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <tuple>
#include <unistd.h>

#include "Descriptor.h"
#include "PathOps.h"

// The file system's UUID, from kernels 6.5 on.
#ifndef FS_IOC_GETFSUUID
struct fsuuid2 {
  __u8 len;
  __u8 uuid[16];
};
#define FS_IOC_GETFSUUID _IOR(0x15, 0, struct fsuuid2)
#endif

namespace twinsift {
namespace {

constexpr const char* kFileName = "contents.db";
constexpr const char* kFolderName = "twinsift";
// Entries are written in batches of this many, each in one transaction
// short enough not to hold the other program back.
constexpr std::size_t kBatch = 4096;
// A remembered entry's day of last sight is written again once it is this
// many days old, so an unchanged tree costs no writes on most runs.
constexpr std::int64_t kTouchAfterDays = 7;

constexpr unsigned long kExtMagic = 0xEF53;
constexpr unsigned long kBtrfsMagic = 0x9123683E;
constexpr unsigned long kXfsMagic = 0x58465342;

// XFS's geometry, first version: stable since the ioctl was made, and
// enough for the UUID on kernels without FS_IOC_GETFSUUID.
struct XfsGeometryV1 {
  std::uint32_t blocksize, rtextsize, agblocks, agcount, logblocks, sectsize, inodesize, imaxpct;
  std::uint64_t datablocks, rtblocks, rtextents, logstart;
  unsigned char uuid[16];
  std::uint32_t sunit, swidth;
  std::int32_t version;
  std::uint32_t flags, logsectsize, rtsectsize, dirblocksize;
};
#define TWINSIFT_XFS_IOC_FSGEOMETRY_V1 _IOR('X', 100, XfsGeometryV1)

std::string Hex(const unsigned char* bytes, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

std::string Sentence(const std::string& file, const std::string& why) {
  return "not using the store of what was read (" + file + "): " + why;
}


// Why the file `name` of the folder `dir` may not hold the store, or hold
// one of its journals: empty when it may (or is missing, `missing` then
// set). Changes nothing: a file is made private (MakePrivate) only once it
// is known to be a store of this program's.
std::string Refusal(int dir, const char* name, bool& missing) {
  missing = false;
  struct stat st;
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) {
      missing = true;
      return {};
    }
    return std::strerror(errno);
  }
  if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
  if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  if (st.st_uid != ::geteuid()) return "it belongs to another user";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "another user can write it";
  return {};
}

// The store `name` in `dir` and its journals, the user's own and readable
// by others: made private again.
void MakePrivate(int dir, const std::string& name) {
  for (const std::string& part : {name, name + "-wal", name + "-shm"}) {
    struct stat seen;
    if (::fstatat(dir, part.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(seen.st_mode) ||
        (seen.st_mode & 077) == 0) {
      continue;
    }
    const Descriptor fd(::openat(dir, part.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat st;
    if (fd.get() >= 0 && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        st.st_dev == seen.st_dev && st.st_ino == seen.st_ino) {
      (void)::fchmod(fd.get(), 0600);
    }
  }
}

const char* const kNotOurs = "it is no store of Twinsift's, or one damaged past knowing; left as it is";

// Whose database a file is.
enum class Kinship {
  Ours,      // marked with this program's application id
  Unmarked,  // a store made before stores were marked: it holds the
             // store's tables; marked when next written
  NotOurs,   // anything else: never written, cleared or made private
  Locked,    // another connection held it for more than a second
};

// Reads the one integer a query answers; false when it can't be read
// (`code` then SQLite's answer).
bool PragmaInt(sqlite3* db, const char* sql, int& value, int* code = nullptr) {
  sqlite3_stmt* query = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &query, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_step(query);
  if (rc == SQLITE_ROW) value = sqlite3_column_int(query, 0);
  sqlite3_finalize(query);
  if (code) *code = rc;
  return rc == SQLITE_ROW;
}

// True when the open database `db` holds every table this program makes.
// Reads only the schema.
bool HoldsOurTables(sqlite3* db) {
  int tables = 0;
  return PragmaInt(db,
                   "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND "
                   "name IN ('contents', 'file_systems', 'facts')",
                   tables) &&
         tables == 3;
}

// Whose database `file` is, asked through a read-only connection of its
// own, which writes nothing and (SQLite's files being shared within the
// process) takes no lock from another connection to it. An empty database
// is a store only where `emptyIsOurs` (the program's own folder, or made
// by this run).
Kinship KinshipOf(const std::string& file, bool emptyIsOurs) {
  sqlite3* db = nullptr;
  Kinship kin = Kinship::NotOurs;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 1000);
    int application = 0, objects = 0, code = SQLITE_OK;
    if (PragmaInt(db, "PRAGMA application_id", application, &code)) {
      if (application == ContentStore::kApplicationId) {
        kin = Kinship::Ours;
      } else if (application == 0 && HoldsOurTables(db)) {
        kin = Kinship::Unmarked;
      } else if (application == 0 && emptyIsOurs && PragmaInt(db, "SELECT count(*) FROM sqlite_master", objects) &&
                 objects == 0) {
        kin = Kinship::Ours;
      }
    } else if ((code & 0xff) == SQLITE_BUSY || (code & 0xff) == SQLITE_LOCKED) {
      kin = Kinship::Locked;
    }
  }
  sqlite3_close_v2(db);
  return kin;
}

// The folder that holds the store `file`, opened: the default place's
// folder is made (0700) when missing and must be the user's own and
// private; a folder named with --cache-file must be one no other user can
// change (the user's or root's, and writable by others only when sticky).
// -1 with `why`, or with `absent` when a read-only search finds no folder.
int StoreFolder(const std::string& file, bool defaultPlace, bool write, std::string& why, bool& absent) {
  absent = false;
  const std::string folder = ParentDirectory(file);
  const uid_t me = ::geteuid();
  if (!defaultPlace) {
    const int fd = OpenAnyLength(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      why = "its folder can't be opened: " + std::string(std::strerror(errno));
      if (fd >= 0) ::close(fd);
      return -1;
    }
    if ((st.st_uid != me && st.st_uid != 0) || ((st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0)) {
      ::close(fd);
      why = "another user can change its folder";
      return -1;
    }
    return fd;
  }
  // The cache home (~/.cache) may be a link the user made; it must be the
  // user's own, so that no one else can swap the folder inside.
  const std::string home = ParentDirectory(folder);
  if (write && !MakePrivateDirectories(home)) {
    why = "its folder can't be made: " + std::string(std::strerror(errno));
    return -1;
  }
  const Descriptor base(OpenAnyLength(home, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st;
  if (base.get() < 0 || ::fstat(base.get(), &st) != 0) {
    if (!write && errno == ENOENT) {
      absent = true;
      return -1;
    }
    why = "its folder can't be opened: " + std::string(std::strerror(errno));
    return -1;
  }
  if (st.st_uid != me) {
    why = home + " belongs to another user";
    return -1;
  }
  int fd = ::openat(base.get(), kFolderName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && write) {
    if (::mkdirat(base.get(), kFolderName, 0700) != 0 && errno != EEXIST) {
      why = "its folder can't be made: " + std::string(std::strerror(errno));
      return -1;
    }
    fd = ::openat(base.get(), kFolderName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) {
    if (errno == ENOENT) {
      absent = true;
      return -1;
    }
    why = errno == ELOOP || errno == ENOTDIR ? "its folder is a symbolic link or no folder"
                                               : "its folder can't be opened: " + std::string(std::strerror(errno));
    return -1;
  }
  if (::fstat(fd, &st) != 0 || st.st_uid != me) {
    ::close(fd);
    why = "its folder belongs to another user";
    return -1;
  }
  // Only the user may enter it.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
    ::close(fd);
    why = "its folder can't be made private";
    return -1;
  }
  return fd;
}

// The reason a failed SQLite call gives for not using the store.
std::string ReasonOf(int code) {
  switch (code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return "it stayed locked for more than a second";
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return "it is damaged (twinsift-cli --cache-clear starts it anew)";
    case SQLITE_FULL:
      return "the disk is full";
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_CANTOPEN:
    case SQLITE_AUTH:
      return "it can't be written";
    case SQLITE_IOERR:
      return "it could not be read or written";
    default:
      return sqlite3_errstr(code);
  }
}

// Marks a database as a store of this program's.
constexpr const char* kMarkStore = "PRAGMA application_id = 1417106278";
static_assert(ContentStore::kApplicationId == 1417106278);

// Runs one statement without results; the SQLite answer.
int Exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

}  // namespace

std::string DefaultStoreFile() {
  std::string base;
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && xdg[0] == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    base = std::string(home) + "/.cache";
  } else {
    return {};
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + "/" + kFolderName + "/" + kFileName;
}

std::string LastingFileSystemIdentity(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return {};
  unsigned char fsid[sizeof fs.f_fsid];
  std::memcpy(fsid, &fs.f_fsid, sizeof fsid);
  const bool fsidKnown = std::any_of(fsid, fsid + sizeof fsid, [](unsigned char c) { return c != 0; });
  switch (static_cast<unsigned long>(fs.f_type)) {
    case kExtMagic:
      return fsidKnown ? "ext:" + Hex(fsid, sizeof fsid) : std::string();
    case kBtrfsMagic:
      return fsidKnown ? "btrfs:" + Hex(fsid, sizeof fsid) : std::string();
    case kXfsMagic: {
      // Its f_fsid is made from the device number, which changes between
      // boots; the UUID is asked through a descriptor that can take ioctls.
      const Descriptor dir(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (dir.get() < 0) return {};
      fsuuid2 uuid{};
      uuid.len = sizeof uuid.uuid;
      if (::ioctl(dir.get(), FS_IOC_GETFSUUID, &uuid) == 0 && uuid.len == sizeof uuid.uuid) {
        return "xfs:" + Hex(uuid.uuid, sizeof uuid.uuid);
      }
      XfsGeometryV1 geometry{};
      if (::ioctl(dir.get(), TWINSIFT_XFS_IOC_FSGEOMETRY_V1, &geometry) == 0) {
        return "xfs:" + Hex(geometry.uuid, sizeof geometry.uuid);
      }
      return {};
    }
    default:
      return {};
  }
}

std::shared_ptr<ContentStore> ContentStore::Open(const StoreUse& use, std::int64_t now, std::string& warning) {
  if (use.Mode == StoreMode::Off) return nullptr;
  const bool write = use.Mode == StoreMode::ReadWrite;
  const bool defaultPlace = use.File.empty();
  const std::string file = defaultPlace ? DefaultStoreFile() : use.File;
  if (file.empty()) {
    warning = "not using the store of what was read: neither HOME nor XDG_CACHE_HOME names a place for it";
    return nullptr;
  }
  std::string why;
  bool absent = false;
  const Descriptor folder(StoreFolder(file, defaultPlace, write, why, absent));
  if (folder.get() < 0) {
    if (!absent) warning = Sentence(file, why);
    return nullptr;
  }
  const std::string name = BaseName(file);
  bool missing = false;
  why = Refusal(folder.get(), name.c_str(), missing);
  for (const char* journal : {"-wal", "-shm"}) {
    bool none = false;
    if (why.empty()) why = Refusal(folder.get(), (name + journal).c_str(), none);
  }
  if (!why.empty()) {
    warning = Sentence(file, why);
    return nullptr;
  }
  bool madeNow = false;
  if (missing) {
    // Nothing remembered yet: a read-only search has nothing to read.
    if (!write) return nullptr;
    const Descriptor made(::openat(folder.get(), name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (made.get() < 0 && errno != EEXIST) {
      warning = Sentence(file, std::string("it can't be made: ") + std::strerror(errno));
      return nullptr;
    }
    madeNow = made.get() >= 0;
    why = Refusal(folder.get(), name.c_str(), missing);
    if (!why.empty() || missing) {
      warning = Sentence(file, why.empty() ? "it went as it was made" : why);
      return nullptr;
    }
  }
  struct stat checked;
  if (::fstatat(folder.get(), name.c_str(), &checked, AT_SYMLINK_NOFOLLOW) != 0) {
    warning = Sentence(file, std::strerror(errno));
    return nullptr;
  }
  // Only a store of this program's is ever written or made private: a file
  // --cache-file names by mistake stays as it is.
  const Kinship kin = KinshipOf(file, defaultPlace || madeNow);
  if (kin == Kinship::NotOurs || kin == Kinship::Locked) {
    warning = Sentence(file, kin == Kinship::Locked ? ReasonOf(SQLITE_BUSY) : kNotOurs);
    return nullptr;
  }
  // Before the store's own connection: a descriptor closed while it is open
  // would drop its locks.
  MakePrivate(folder.get(), name);

  std::shared_ptr<ContentStore> store(new ContentStore());
  store->file_ = file;
  store->writable_ = write;
  store->today_ = now / 86400;
  const int flags = (write ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX;
  const int opened = sqlite3_open_v2(file.c_str(), &store->db_, flags, nullptr);
  if (opened != SQLITE_OK) {
    warning = Sentence(file, ReasonOf(opened));
    return nullptr;
  }
  // The name must still lead to the file checked above.
  struct stat st;
  if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_dev != checked.st_dev ||
      st.st_ino != checked.st_ino) {
    warning = Sentence(file, "it was replaced while it was opened");
    return nullptr;
  }
  sqlite3_extended_result_codes(store->db_, 1);
  sqlite3_busy_timeout(store->db_, 1000);
  store->unmarked_ = kin == Kinship::Unmarked;
  if (write && sqlite3_db_readonly(store->db_, "main") == 1) {
    warning = Sentence(file, "it can't be written");
    return nullptr;
  }
  if (!store->prepare(why)) {
    warning = Sentence(file, why);
    return nullptr;
  }
  return store;
}

bool ContentStore::prepare(std::string& why) {
  int schema = 0, rc = SQLITE_OK;
  if (!PragmaInt(db_, "PRAGMA user_version", schema, &rc)) {
    why = ReasonOf(rc);
    return false;
  }
  if (schema > kSchemaVersion) {
    why = "it was written by a newer version of Twinsift";
    return false;
  }
  // A database not marked as a store is one only when it holds the store's
  // tables; checked before anything is written to it.
  if (unmarked_ && !HoldsOurTables(db_)) {
    why = kNotOurs;
    return false;
  }
  if (writable_) {
    // Write-ahead logging lets the window and twinsift-cli use it at once;
    // a crash may lose the last transactions, never the database. The log
    // is folded into the database when it has grown (each time syncing
    // both), not at every close: a search that wrote a little costs no
    // wait for the disk.
    sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    if ((rc = Exec(db_, "PRAGMA journal_mode=WAL")) != SQLITE_OK ||
        (rc = Exec(db_, "PRAGMA synchronous=NORMAL")) != SQLITE_OK ||
        (rc = Exec(db_, "PRAGMA journal_size_limit=8388608")) != SQLITE_OK) {
      why = ReasonOf(rc);
      return false;
    }
    if (schema == 0 && !createSchema(why)) return false;
    // A store made before stores were marked is marked now.
    if (unmarked_ && (rc = Exec(db_, kMarkStore)) != SQLITE_OK) {
      why = ReasonOf(rc);
      return false;
    }
  } else if (schema == 0) {
    // Never written: nothing to find. Kept open but unused.
    failure_.clear();
    return true;
  }
  const struct {
    sqlite3_stmt** stmt;
    const char* sql;
  } statements[] = {
      {&find_, "SELECT mtime, ctime, head, tail, whole, sum, seen FROM contents WHERE fs = ?1 AND size = ?2 AND inode = ?3"},
      {&put_,
       "INSERT OR REPLACE INTO contents (fs, size, inode, mtime, ctime, head, tail, whole, sum, seen) "
       "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)"},
      {&touch_, "UPDATE contents SET seen = ?4 WHERE fs = ?1 AND size = ?2 AND inode = ?3"},
      {&drop_, "DELETE FROM contents WHERE fs = ?1 AND size = ?2 AND inode = ?3"},
      {&findFs_, "SELECT id FROM file_systems WHERE name = ?1"},
      {&addFs_, "INSERT INTO file_systems (name) VALUES (?1)"},
  };
  for (const auto& s : statements) {
    // A read-only store of an older schema would lack nothing this
    // version reads; the writing statements are prepared only to write.
    if (!writable_ && (s.stmt == &put_ || s.stmt == &touch_ || s.stmt == &drop_ || s.stmt == &addFs_)) continue;
    rc = sqlite3_prepare_v3(db_, s.sql, -1, SQLITE_PREPARE_PERSISTENT, s.stmt, nullptr);
    if (rc != SQLITE_OK) {
      why = ReasonOf(rc);
      return false;
    }
  }
  return true;
}

bool ContentStore::createSchema(std::string& why) {
  // Another process may be making it too: the check is repeated inside
  // the transaction, which only one of them holds.
  const char* sql =
      "BEGIN IMMEDIATE;"
      "CREATE TABLE IF NOT EXISTS file_systems (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE);"
      "CREATE TABLE IF NOT EXISTS contents ("
      " fs INTEGER NOT NULL, size INTEGER NOT NULL, inode INTEGER NOT NULL,"
      " mtime INTEGER NOT NULL, ctime INTEGER NOT NULL,"
      " head INTEGER, tail INTEGER, whole BLOB, sum INTEGER,"
      " seen INTEGER NOT NULL,"
      " PRIMARY KEY (fs, size, inode)) WITHOUT ROWID;"
      "CREATE TABLE IF NOT EXISTS facts (name TEXT PRIMARY KEY, value INTEGER) WITHOUT ROWID;"
      "PRAGMA user_version = 1;"
      "PRAGMA application_id = 1417106278;"
      "COMMIT;";
  static_assert(kApplicationId == 1417106278);
  static_assert(kSchemaVersion == 1);
  const int rc = Exec(db_, sql);
  if (rc != SQLITE_OK) {
    Exec(db_, "ROLLBACK");
    why = ReasonOf(rc);
    return false;
  }
  return true;
}

bool ContentStore::beginReading() {
  if (reading_) return true;
  const int rc = Exec(db_, "BEGIN");
  if (rc != SQLITE_OK) {
    fail(rc);
    return false;
  }
  reading_ = true;
  return true;
}

void ContentStore::endReading() {
  if (!reading_) return;
  reading_ = false;
  Exec(db_, "COMMIT");
}

ContentStore::~ContentStore() {
  endReading();
  for (sqlite3_stmt* s : {find_, put_, touch_, drop_, findFs_, addFs_, findPicture_, putPicture_}) sqlite3_finalize(s);
  if (db_) sqlite3_close_v2(db_);
}

bool ContentStore::failed() const {
  std::lock_guard lock(mutex_);
  return !failure_.empty();
}

std::string ContentStore::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

void ContentStore::fail(int code) {
  if (failure_.empty()) failure_ = Sentence(file_, ReasonOf(code));
  pending_.clear();
}

std::uint32_t ContentStore::fileSystem(const std::string& identity) {
  std::lock_guard lock(mutex_);
  if (!ok() || !findFs_) return 0;
  if (const auto it = fileSystems_.find(identity); it != fileSystems_.end()) return it->second;
  std::uint32_t id = 0;
  if (!beginReading()) return 0;
  sqlite3_bind_text(findFs_, 1, identity.data(), static_cast<int>(identity.size()), SQLITE_TRANSIENT);
  int rc = sqlite3_step(findFs_);
  if (rc == SQLITE_ROW) id = static_cast<std::uint32_t>(sqlite3_column_int64(findFs_, 0));
  sqlite3_reset(findFs_);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    fail(rc);
    return 0;
  }
  if (id == 0 && writable_) {
    endReading();
    sqlite3_bind_text(addFs_, 1, identity.data(), static_cast<int>(identity.size()), SQLITE_TRANSIENT);
    rc = sqlite3_step(addFs_);
    sqlite3_reset(addFs_);
    if (rc != SQLITE_DONE) {
      fail(rc);
      return 0;
    }
    id = static_cast<std::uint32_t>(sqlite3_last_insert_rowid(db_));
  }
  fileSystems_.emplace(identity, id);
  return id;
}

bool ContentStore::find(const StoreKey& key, KnownContent& out) {
  std::lock_guard lock(mutex_);
  if (!ok() || !find_ || key.FileSystem == 0 || !beginReading()) return false;
  sqlite3_bind_int64(find_, 1, key.FileSystem);
  sqlite3_bind_int64(find_, 2, static_cast<sqlite3_int64>(key.Size));
  sqlite3_bind_int64(find_, 3, static_cast<sqlite3_int64>(key.Inode));
  const int rc = sqlite3_step(find_);
  bool found = false;
  if (rc == SQLITE_ROW) {
    found = sqlite3_column_int64(find_, 0) == key.MtimeNs &&
            static_cast<std::uint64_t>(sqlite3_column_int64(find_, 1)) == key.CtimeNs;
    if (found) {
      KnownContent k;
      k.HasHead = sqlite3_column_type(find_, 2) == SQLITE_INTEGER;
      k.HasTail = sqlite3_column_type(find_, 3) == SQLITE_INTEGER;
      k.HasWhole = sqlite3_column_type(find_, 4) == SQLITE_BLOB && sqlite3_column_bytes(find_, 4) == 16 &&
                   sqlite3_column_type(find_, 5) == SQLITE_INTEGER;
      if (k.HasHead) k.Head = static_cast<std::uint64_t>(sqlite3_column_int64(find_, 2));
      if (k.HasTail) k.Tail = static_cast<std::uint64_t>(sqlite3_column_int64(find_, 3));
      if (k.HasWhole) {
        std::memcpy(k.Whole.data(), sqlite3_column_blob(find_, 4), k.Whole.size());
        k.Sum = static_cast<std::uint32_t>(sqlite3_column_int64(find_, 5));
      }
      if (writable_ && sqlite3_column_int64(find_, 6) + kTouchAfterDays <= today_) {
        pending_.push_back({key, {}, true});
      }
      out = k;
    }
  }
  sqlite3_reset(find_);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    fail(rc);
    return false;
  }
  if (pending_.size() >= kBatch) flushLocked();
  return found && failure_.empty();
}

void ContentStore::learn(const StoreKey& key, const KnownContent& known) {
  std::lock_guard lock(mutex_);
  if (!ok() || !writable_ || key.FileSystem == 0) return;
  pending_.push_back({key, known, false});
  if (pending_.size() >= kBatch) flushLocked();
}

void ContentStore::flushLocked() {
  if (pending_.empty() || !ok()) return;
  // In key order, so the batch fills the table's pages one after another.
  std::sort(pending_.begin(), pending_.end(), [](const Pending& a, const Pending& b) {
    return std::tie(a.Key.FileSystem, a.Key.Size, a.Key.Inode) < std::tie(b.Key.FileSystem, b.Key.Size, b.Key.Inode);
  });
  endReading();
  int rc = Exec(db_, "BEGIN IMMEDIATE");
  if (rc != SQLITE_OK) {
    fail(rc);
    return;
  }
  for (const Pending& p : pending_) {
    sqlite3_stmt* s = p.TouchOnly ? touch_ : put_;
    sqlite3_bind_int64(s, 1, p.Key.FileSystem);
    sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(p.Key.Size));
    sqlite3_bind_int64(s, 3, static_cast<sqlite3_int64>(p.Key.Inode));
    if (p.TouchOnly) {
      sqlite3_bind_int64(s, 4, today_);
    } else {
      const KnownContent& k = p.Known;
      sqlite3_bind_int64(s, 4, p.Key.MtimeNs);
      sqlite3_bind_int64(s, 5, static_cast<sqlite3_int64>(p.Key.CtimeNs));
      if (k.HasHead) {
        sqlite3_bind_int64(s, 6, static_cast<sqlite3_int64>(k.Head));
      } else {
        sqlite3_bind_null(s, 6);
      }
      if (k.HasTail) {
        sqlite3_bind_int64(s, 7, static_cast<sqlite3_int64>(k.Tail));
      } else {
        sqlite3_bind_null(s, 7);
      }
      if (k.HasWhole) {
        sqlite3_bind_blob(s, 8, k.Whole.data(), static_cast<int>(k.Whole.size()), SQLITE_STATIC);
        sqlite3_bind_int64(s, 9, k.Sum);
      } else {
        sqlite3_bind_null(s, 8);
        sqlite3_bind_null(s, 9);
      }
      sqlite3_bind_int64(s, 10, today_);
    }
    rc = sqlite3_step(s);
    sqlite3_reset(s);
    if (rc != SQLITE_DONE) break;
  }
  if (rc == SQLITE_DONE) rc = Exec(db_, "COMMIT");
  if (rc != SQLITE_OK && rc != SQLITE_DONE) {
    Exec(db_, "ROLLBACK");
    fail(rc);
    return;
  }
  pending_.clear();
}

void ContentStore::drop(const StoreKey& key) {
  std::lock_guard lock(mutex_);
  if (!ok() || !writable_ || key.FileSystem == 0) return;
  // A pending entry of the file would bring it back.
  std::erase_if(pending_, [&](const Pending& p) {
    return p.Key.FileSystem == key.FileSystem && p.Key.Size == key.Size && p.Key.Inode == key.Inode;
  });
  endReading();
  sqlite3_bind_int64(drop_, 1, key.FileSystem);
  sqlite3_bind_int64(drop_, 2, static_cast<sqlite3_int64>(key.Size));
  sqlite3_bind_int64(drop_, 3, static_cast<sqlite3_int64>(key.Inode));
  const int rc = sqlite3_step(drop_);
  sqlite3_reset(drop_);
  if (rc != SQLITE_DONE) fail(rc);
}

void ContentStore::finish() {
  std::lock_guard lock(mutex_);
  endReading();
  if (!ok() || !writable_) return;
  flushLocked();
  flushPicturesLocked();
  if (!ok()) return;
  sqlite3_stmt* last = nullptr;
  std::int64_t pruned = -1;
  int rc = sqlite3_prepare_v2(db_, "SELECT value FROM facts WHERE name = 'pruned'", -1, &last, nullptr);
  if (rc == SQLITE_OK && (rc = sqlite3_step(last)) == SQLITE_ROW) pruned = sqlite3_column_int64(last, 0);
  sqlite3_finalize(last);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE && rc != SQLITE_OK) return fail(rc);
  if (pruned >= today_) return;
  char sql[256];
  std::snprintf(sql, sizeof sql,
                "BEGIN IMMEDIATE; DELETE FROM contents WHERE seen < %lld;"
                "INSERT OR REPLACE INTO facts (name, value) VALUES ('pruned', %lld); COMMIT;",
                static_cast<long long>(today_ - kForgetAfterDays), static_cast<long long>(today_));
  rc = Exec(db_, sql);
  if (rc != SQLITE_OK) {
    Exec(db_, "ROLLBACK");
    fail(rc);
    return;
  }
  if (picturesState_ == 1) {
    std::snprintf(sql, sizeof sql, "DELETE FROM pictures WHERE seen < %lld",
                  static_cast<long long>(today_ - kForgetAfterDays));
    Exec(db_, sql);
  }
}

bool ContentStore::Clear(const StoreUse& use, std::string& why) {
  const bool defaultPlace = use.File.empty();
  const std::string file = defaultPlace ? DefaultStoreFile() : use.File;
  if (file.empty()) return true;
  bool absent = false;
  const Descriptor folder(StoreFolder(file, defaultPlace, false, why, absent));
  if (folder.get() < 0) return absent;
  const std::string name = BaseName(file);
  bool missing = false;
  // Another user's file, or a link, is not the user's store to clear; one
  // only others can't write is.
  const std::string refused = Refusal(folder.get(), name.c_str(), missing);
  if (!refused.empty() && refused != "another user can write it") {
    why = Sentence(file, refused);
    return false;
  }
  if (!missing) {
    // Only a store of this program's is cleared: a file --cache-file names
    // by mistake stays. A damaged store is known by its header.
    const Kinship kin = KinshipOf(file, defaultPlace);
    if (kin == Kinship::NotOurs || kin == Kinship::Locked) {
      why = Sentence(file, kin == Kinship::Locked ? ReasonOf(SQLITE_BUSY) : kNotOurs);
      return false;
    }
  } else if (!defaultPlace) {
    // No store: journals beside a name the user gave are not known to be
    // a store's.
    return true;
  }
  for (const std::string& part : {name, name + "-wal", name + "-shm"}) {
    bool gone = false;
    const std::string partRefused = Refusal(folder.get(), part.c_str(), gone);
    if (gone) continue;
    if (!partRefused.empty() && partRefused != "another user can write it") {
      why = Sentence(ParentDirectory(file) + "/" + part, partRefused);
      return false;
    }
    if (::unlinkat(folder.get(), part.c_str(), 0) != 0 && errno != ENOENT) {
      why = file + ": " + std::strerror(errno);
      return false;
    }
  }
  return true;
}

void RecalledContents::add(const FileIdentity& id, const StoreKey* key) {
  files_.push_back({id.device, id.inode, key ? key->Size : 0, key ? key->FileSystem : 0});
  sorted_ = false;
}

void RecalledContents::seal() {
  std::sort(files_.begin(), files_.end(), [](const File& a, const File& b) {
    return std::tie(a.Device, a.Inode) < std::tie(b.Device, b.Inode);
  });
  files_.shrink_to_fit();
  sorted_ = true;
}

const RecalledContents::File* RecalledContents::find(const FileIdentity& id) const {
  if (!sorted_) return nullptr;
  const auto it = std::lower_bound(files_.begin(), files_.end(), id, [](const File& f, const FileIdentity& k) {
    return std::tie(f.Device, f.Inode) < std::tie(k.device, k.inode);
  });
  return it != files_.end() && it->Device == id.device && it->Inode == id.inode ? &*it : nullptr;
}

bool RecalledContents::has(const FileIdentity& id) const { return find(id) != nullptr; }

void RecalledContents::forget(const FileIdentity& id) {
  const File* f = find(id);
  if (!f || f->FileSystem == 0 || !store_) return;
  StoreKey key;
  key.FileSystem = f->FileSystem;
  key.Size = f->Size;
  key.Inode = f->Inode;
  store_->drop(key);
}

}  // namespace twinsift
