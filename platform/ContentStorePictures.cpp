// The store's table of pictures: what the similar-pictures search learnt of
// each (size in pixels and perceptual hash), under the same key and the
// same rule as the contents, so a second search decodes only pictures that
// changed.
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <tuple>

#include "ContentStore.h"

namespace twinsift {
namespace {
// learnPicture writes the waiting pictures once this many have gathered, so one transaction holds
// at most this many rows.
constexpr std::size_t kPictureBatch = 4096;
}

// picturesState_ is 0 until the first call, then 1 when ready and -1 when failed. The result is
// kept, so a failure is not tried again. A writable store also creates the table and the insert
// statement; a read-only one only looks up.
bool ContentStore::preparePicturesLocked() {
  if (picturesState_ != 0) return picturesState_ == 1;
  // Marked failed first, so that every early return below leaves it failed.
  picturesState_ = -1;
  if (!ok()) return false;
  if (writable_) {
    // Reading ends before the table is created.
    endReading();
    const char* sql =
        "CREATE TABLE IF NOT EXISTS pictures ("
        " fs INTEGER NOT NULL, size INTEGER NOT NULL, inode INTEGER NOT NULL,"
        " mtime INTEGER NOT NULL, ctime INTEGER NOT NULL,"
        " width INTEGER NOT NULL, height INTEGER NOT NULL, hash BLOB NOT NULL,"
        " seen INTEGER NOT NULL,"
        " PRIMARY KEY (fs, size, inode)) WITHOUT ROWID";
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return false;
    if (sqlite3_prepare_v3(db_,
                           "INSERT OR REPLACE INTO pictures (fs, size, inode, mtime, ctime, width, height, hash, seen)"
                           " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                           -1, SQLITE_PREPARE_PERSISTENT, &putPicture_, nullptr) != SQLITE_OK) {
      return false;
    }
  }
  // A read-only store written before pictures were kept has no table:
  // nothing to find.
  if (sqlite3_prepare_v3(db_, "SELECT mtime, ctime, width, height, hash FROM pictures WHERE fs = ?1 AND size = ?2 AND inode = ?3",
                         -1, SQLITE_PREPARE_PERSISTENT, &findPicture_, nullptr) != SQLITE_OK) {
    return false;
  }
  picturesState_ = 1;
  return true;
}

bool ContentStore::findPicture(const StoreKey& key, KnownPicture& out) {
  std::lock_guard lock(mutex_);
  // A key with no file system is neither stored nor looked up; learnPicture drops it too.
  if (key.FileSystem == 0 || !preparePicturesLocked() || !ok() || !beginReading()) return false;
  sqlite3_bind_int64(findPicture_, 1, key.FileSystem);
  sqlite3_bind_int64(findPicture_, 2, static_cast<sqlite3_int64>(key.Size));
  sqlite3_bind_int64(findPicture_, 3, static_cast<sqlite3_int64>(key.Inode));
  const int rc = sqlite3_step(findPicture_);
  bool found = false;
  // A row counts only when its mtime and ctime equal the key's and its blob is exactly Hash and
  // Crops in length. Anything else is not found, so the picture is decoded again.
  if (rc == SQLITE_ROW && sqlite3_column_int64(findPicture_, 0) == key.MtimeNs &&
      static_cast<std::uint64_t>(sqlite3_column_int64(findPicture_, 1)) == key.CtimeNs &&
      sqlite3_column_bytes(findPicture_, 4) == static_cast<int>(sizeof out.Hash + sizeof out.Crops)) {
    out.Width = static_cast<std::uint32_t>(sqlite3_column_int64(findPicture_, 2));
    out.Height = static_cast<std::uint32_t>(sqlite3_column_int64(findPicture_, 3));
    const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(findPicture_, 4));
    std::memcpy(out.Hash.data(), blob, sizeof out.Hash);
    std::memcpy(out.Crops.data(), blob + sizeof out.Hash, sizeof out.Crops);
    found = true;
  }
  // Reset on every path, so the persistent statement can be bound again next time.
  sqlite3_reset(findPicture_);
  // SQLITE_DONE means no row: not found, but not an error.
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    fail(rc);
    return false;
  }
  return found;
}

void ContentStore::learnPicture(const StoreKey& key, const KnownPicture& known) {
  std::lock_guard lock(mutex_);
  if (!ok() || !writable_ || key.FileSystem == 0) return;
  pendingPictures_.emplace_back(key, known);
  if (pendingPictures_.size() >= kPictureBatch) flushPicturesLocked();
}

void ContentStore::flushPicturesLocked() {
  // Waiting pictures are dropped when nothing can be written.
  if (pendingPictures_.empty() || !ok() || !preparePicturesLocked()) {
    pendingPictures_.clear();
    return;
  }
  // Sorted in primary-key order (fs, size, inode), so rows go into the table in its own order.
  std::sort(pendingPictures_.begin(), pendingPictures_.end(), [](const auto& a, const auto& b) {
    return std::tie(a.first.FileSystem, a.first.Size, a.first.Inode) <
           std::tie(b.first.FileSystem, b.first.Size, b.first.Inode);
  });
  endReading();
  // BEGIN IMMEDIATE takes the write lock at once, and every waiting row goes in within this one
  // transaction.
  int rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    fail(rc);
    return;
  }
  for (const auto& [key, known] : pendingPictures_) {
    sqlite3_stmt* s = putPicture_;
    sqlite3_bind_int64(s, 1, key.FileSystem);
    sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(key.Size));
    sqlite3_bind_int64(s, 3, static_cast<sqlite3_int64>(key.Inode));
    sqlite3_bind_int64(s, 4, key.MtimeNs);
    sqlite3_bind_int64(s, 5, static_cast<sqlite3_int64>(key.CtimeNs));
    sqlite3_bind_int64(s, 6, known.Width);
    sqlite3_bind_int64(s, 7, known.Height);
    // Hash followed by Crops, the layout findPicture reads back.
    unsigned char blob[sizeof known.Hash + sizeof known.Crops];
    std::memcpy(blob, known.Hash.data(), sizeof known.Hash);
    std::memcpy(blob + sizeof known.Hash, known.Crops.data(), sizeof known.Crops);
    // SQLITE_TRANSIENT makes SQLite copy the bytes, since the array goes at the end of each pass.
    sqlite3_bind_blob(s, 8, blob, static_cast<int>(sizeof blob), SQLITE_TRANSIENT);
    // The seen column records today_.
    sqlite3_bind_int64(s, 9, today_);
    rc = sqlite3_step(s);
    sqlite3_reset(s);
    // Stops at the first row that fails; rc keeps its error.
    if (rc != SQLITE_DONE) break;
  }
  // rc is SQLITE_DONE only when every row went in, and COMMIT then gives SQLITE_OK.
  if (rc == SQLITE_DONE) rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  // On failure the transaction is rolled back and the waiting rows are kept.
  if (rc != SQLITE_OK && rc != SQLITE_DONE) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    fail(rc);
    return;
  }
  pendingPictures_.clear();
}

}  // namespace twinsift
