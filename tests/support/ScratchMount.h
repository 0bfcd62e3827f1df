// Real mounts for tests that need another file system, a bind or an
// overlay. Each is unmounted when the object goes, also when the test
// failed; a loop device is given back with it. Where mounting is not
// allowed, ok() is false and why() says why, for GTEST_SKIP.
#pragma once

#include <string>

namespace twinsift::test {

class ScratchMount {
 public:
  // A memory file system (tmpfs) of `size` (as tmpfs's option takes it)
  // at `where`.
  static ScratchMount Tmpfs(const std::string& where, const std::string& size = "16m");
  // A fresh ext4 image of `megabytes` with at most `inodes` inodes (0: the
  // default), loop-mounted at `where`; the image lies in `imageDir`.
  static ScratchMount Ext4(const std::string& imageDir, const std::string& where, int megabytes, int inodes = 0);
  // A fresh btrfs or XFS image of `megabytes` (file systems that share
  // extents between files), loop-mounted at `where`; the image lies in
  // `imageDir`.
  static ScratchMount Btrfs(const std::string& imageDir, const std::string& where, int megabytes = 128);
  static ScratchMount Xfs(const std::string& imageDir, const std::string& where, int megabytes = 320);
  // A fresh exFAT image of `megabytes` (packages exfatprogs and
  // exfat-fuse) on a loop device of its own, mounted at `where` through
  // FUSE (mount.exfat-fuse): a file system that ignores letter case and
  // whose inode numbers are not stable. The loop device is detached when
  // the object goes.
  static ScratchMount ExfatFuse(const std::string& imageDir, const std::string& where, int megabytes = 64);
  // A copy of the image `source` was made of (made read-only for the copy,
  // then writable again), loop-mounted at `where`: the same file system
  // (UUID, inode numbers, times) on another device. The copy lies beside
  // the image.
  static ScratchMount CopyOf(const ScratchMount& source, const std::string& where);
  // `source` (a directory or a file) bind-mounted over `where`.
  static ScratchMount Bind(const std::string& source, const std::string& where);
  // An overlay of `lower` and `upper` (with `work` beside it) at `where`.
  static ScratchMount Overlay(const std::string& lower, const std::string& upper, const std::string& work,
                              const std::string& where);
  // A file system of the kernel's own (proc, sysfs...) at `where`.
  static ScratchMount Pseudo(const std::string& type, const std::string& where);

  ScratchMount(ScratchMount&& other) noexcept;
  ScratchMount& operator=(ScratchMount&&) = delete;
  ScratchMount(const ScratchMount&) = delete;
  ~ScratchMount();

  bool ok() const { return mounted_; }
  const std::string& why() const { return why_; }
  const std::string& where() const { return where_; }

 private:
  ScratchMount() = default;
  // Makes an image with `mkfs` (a command taking the image's name last) and
  // loop-mounts it.
  static ScratchMount Image(const std::string& mkfs, const std::string& package, const std::string& imageDir,
                            const std::string& where, int megabytes);
  std::string where_, why_, image_;
  std::string loop_;  // a loop device set up by the test itself
  bool mounted_ = false;
};

}  // namespace twinsift::test
