/*
 * Sets up real mounts for tests and undoes them in the destructor. Each factory fills a fresh
 * object with the mount point and any image file or loop device it made, then sets mounted_ or
 * leaves a reason in why_. Image-backed mounts make a sparse file with truncate, format it through
 * the shell and loop-mount it. ExfatFuse attaches its own loop device and mounts through FUSE.
 * Each field is set as soon as its resource exists, so the destructor also removes what a failed
 * factory left halfway.
 */
#include "ScratchMount.h"

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace twinsift::test {
namespace {

// Wraps `s` in single quotes for /bin/sh and writes each quote inside as '\'' (close, escaped
// quote, reopen). For example, it's becomes 'it'\''s', so a path with blanks or quotes reaches the
// command as one word.
std::string Quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') {
      q += "'\\''";
    } else {
      q += c;
    }
  }
  return q + "'";
}

}  // namespace

// The moved-from object loses mounted_, image_ and loop_, so only the new object unmounts,
// detaches and deletes.
ScratchMount::ScratchMount(ScratchMount&& other) noexcept
    : where_(std::move(other.where_)), why_(std::move(other.why_)), image_(std::move(other.image_)),
      loop_(std::move(other.loop_)), mounted_(other.mounted_) {
  other.mounted_ = false;
  other.image_.clear();
  other.loop_.clear();
}

ScratchMount::~ScratchMount() {
  // A mount that the plain unmount refuses is detached lazily instead, so the loop device and the
  // image under it can still be released.
  if (mounted_ && ::umount2(where_.c_str(), 0) != 0) ::umount2(where_.c_str(), MNT_DETACH);
  // A loop device still held by a FUSE server that is on its way out is
  // freed by the kernel when the server lets go (losetup -d sets it to
  // clear itself).
  if (!loop_.empty()) {
    // The sbin directories are added to PATH because the shell that system() runs may lack them
    // for an ordinary user.
    const std::string detach = "PATH=$PATH:/sbin:/usr/sbin; losetup -d " + Quoted(loop_) + " >/dev/null 2>&1";
    if (std::system(detach.c_str()) != 0) std::fprintf(stderr, "ScratchMount: cannot detach %s\n", loop_.c_str());
  }
  if (!image_.empty()) ::unlink(image_.c_str());
}

ScratchMount ScratchMount::ExfatFuse(const std::string& imageDir, const std::string& where, int megabytes) {
  ScratchMount m;
  m.where_ = where;
  ::mkdir(where.c_str(), 0755);
  // Each tool must be executable in one of the four directories. The first missing tool ends the
  // setup with a reason, before anything is made.
  for (const char* tool : {"mkfs.exfat", "mount.exfat-fuse", "losetup"}) {
    if (::access((std::string("/sbin/") + tool).c_str(), X_OK) != 0 &&
        ::access((std::string("/usr/sbin/") + tool).c_str(), X_OK) != 0 &&
        ::access((std::string("/usr/bin/") + tool).c_str(), X_OK) != 0 &&
        ::access((std::string("/bin/") + tool).c_str(), X_OK) != 0) {
      m.why_ = std::string(tool) + " is not installed (packages exfatprogs, exfat-fuse, mount)";
      return m;
    }
  }
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    m.why_ = std::string("no FUSE here (/dev/fuse: ") + std::strerror(errno) + ")";
    return m;
  }
  // image_ is set before the file exists, so a failing mkfs still leaves the partial file for the
  // destructor to delete.
  m.image_ = imageDir + "/exfat.img";
  const std::string make = "PATH=$PATH:/sbin:/usr/sbin; truncate -s " + std::to_string(megabytes) + "M " +
                           Quoted(m.image_) + " && mkfs.exfat " + Quoted(m.image_) + " >/dev/null 2>&1";
  if (std::system(make.c_str()) != 0) {
    m.why_ = "cannot make an image with mkfs.exfat";
    return m;
  }
  const std::string attach = "PATH=$PATH:/sbin:/usr/sbin; losetup -f --show " + Quoted(m.image_) + " 2>/dev/null";
  // losetup -f --show takes a free loop device and prints its name. The trailing newline and
  // blanks are trimmed off.
  if (FILE* p = ::popen(attach.c_str(), "r")) {
    char line[256] = {};
    if (std::fgets(line, sizeof line, p)) m.loop_ = line;
    ::pclose(p);
    while (!m.loop_.empty() && (m.loop_.back() == '\n' || m.loop_.back() == ' ')) m.loop_.pop_back();
  }
  // Output that does not start with /dev/loop, including no output at all, counts as failure.
  // loop_ is cleared so the destructor detaches nothing.
  if (m.loop_.rfind("/dev/loop", 0) != 0) {
    m.loop_.clear();
    m.why_ = "cannot set up a loop device here (none free, or not allowed)";
    return m;
  }
  const std::string mount =
      "PATH=$PATH:/sbin:/usr/sbin; mount.exfat-fuse " + Quoted(m.loop_) + " " + Quoted(where) + " >/dev/null 2>&1";
  if (std::system(mount.c_str()) == 0) {
    m.mounted_ = true;
  } else {
    m.why_ = "cannot mount through FUSE here (mounting is not allowed)";
  }
  return m;
}

ScratchMount ScratchMount::Tmpfs(const std::string& where, const std::string& size) {
  ScratchMount m;
  m.where_ = where;
  ::mkdir(where.c_str(), 0755);
  // The source name is only a label. `size` goes into the option string as given, so the default
  // gives "size=16m".
  if (::mount("twinsift-test", where.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0) {
    m.mounted_ = true;
  } else {
    m.why_ = std::string("cannot mount tmpfs here: ") + std::strerror(errno);
  }
  return m;
}

ScratchMount ScratchMount::Pseudo(const std::string& type, const std::string& where) {
  ScratchMount m;
  m.where_ = where;
  ::mkdir(where.c_str(), 0755);
  // A kernel file system needs no device, so the type serves as both the source and the file
  // system type, as in proc on proc.
  if (::mount(type.c_str(), where.c_str(), type.c_str(), 0, nullptr) == 0) {
    m.mounted_ = true;
  } else {
    m.why_ = "cannot mount " + type + " here: " + std::strerror(errno);
  }
  return m;
}

ScratchMount ScratchMount::Bind(const std::string& source, const std::string& where) {
  ScratchMount m;
  m.where_ = where;
  // No directory is made here: `where` must already exist, and must be a file when `source` is
  // one.
  if (::mount(source.c_str(), where.c_str(), nullptr, MS_BIND, nullptr) == 0) {
    m.mounted_ = true;
  } else {
    m.why_ = std::string("cannot bind-mount here: ") + std::strerror(errno);
  }
  return m;
}

ScratchMount ScratchMount::Overlay(const std::string& lower, const std::string& upper, const std::string& work,
                                   const std::string& where) {
  ScratchMount m;
  m.where_ = where;
  const std::string options = "lowerdir=" + lower + ",upperdir=" + upper + ",workdir=" + work;
  if (::mount("overlay", where.c_str(), "overlay", 0, options.c_str()) == 0) {
    m.mounted_ = true;
  } else {
    m.why_ = std::string("cannot mount an overlay here: ") + std::strerror(errno);
  }
  return m;
}

ScratchMount ScratchMount::Ext4(const std::string& imageDir, const std::string& where, int megabytes, int inodes) {
  // With inodes 5000 the command becomes "mkfs.ext4 -q -F -N 5000". With 0, -N is left out and
  // mkfs picks the count.
  return Image("mkfs.ext4 -q -F" + (inodes > 0 ? " -N " + std::to_string(inodes) : std::string()), "e2fsprogs", imageDir,
               where, megabytes);
}

ScratchMount ScratchMount::Image(const std::string& mkfs, const std::string& package, const std::string& imageDir,
                                 const std::string& where, int megabytes) {
  ScratchMount m;
  m.where_ = where;
  ::mkdir(where.c_str(), 0755);
  // The tool is the first word of the command, such as mkfs.ext4. It names the image
  // (imageDir/mkfs.ext4.img) and the reason given when it is missing. It is looked for only in
  // /sbin and /usr/sbin.
  const std::string tool = mkfs.substr(0, mkfs.find(' '));
  if (::access(("/sbin/" + tool).c_str(), X_OK) != 0 && ::access(("/usr/sbin/" + tool).c_str(), X_OK) != 0) {
    m.why_ = tool + " is not installed (package " + package + ")";
    return m;
  }
  m.image_ = imageDir + "/" + tool + ".img";
  const std::string make = "PATH=$PATH:/sbin:/usr/sbin; truncate -s " + std::to_string(megabytes) + "M " +
                           Quoted(m.image_) + " && " + mkfs + " " + Quoted(m.image_) + " >/dev/null 2>&1";
  if (std::system(make.c_str()) != 0) {
    m.why_ = "cannot make an image with " + tool;
    return m;
  }
  // mount(8) sets the loop device to free itself at the unmount.
  const std::string mount = "mount -o loop " + Quoted(m.image_) + " " + Quoted(where) + " >/dev/null 2>&1";
  if (std::system(mount.c_str()) == 0) {
    m.mounted_ = true;
  } else {
    m.why_ = "cannot loop-mount an image here (no loop device, or mounting is not allowed)";
  }
  return m;
}

ScratchMount ScratchMount::CopyOf(const ScratchMount& source, const std::string& where) {
  ScratchMount m;
  m.where_ = where;
  ::mkdir(where.c_str(), 0755);
  // Only a mounted, image-backed source can be copied. A tmpfs, bind or failed source gets a
  // reason instead.
  if (!source.mounted_ || source.image_.empty()) {
    m.why_ = "no image to copy";
    return m;
  }
  m.image_ = source.image_ + ".copy";
  const std::string at = Quoted(source.where_);
  // Syncing and remounting read-only leave the image complete on disk while cp reads it. cp's
  // status is kept so the read-write remount runs even after a failed copy. The command succeeds
  // only when both the copy and the remount succeed.
  const std::string copy = "sync && mount -o remount,ro " + at + " && cp --sparse=always " + Quoted(source.image_) +
                           " " + Quoted(m.image_) + "; status=$?; mount -o remount,rw " + at + " && exit $status";
  if (std::system((copy + " >/dev/null 2>&1").c_str()) != 0) {
    m.why_ = "cannot copy the image";
    return m;
  }
  const std::string mount = "mount -o loop " + Quoted(m.image_) + " " + Quoted(where) + " >/dev/null 2>&1";
  if (std::system(mount.c_str()) == 0) {
    m.mounted_ = true;
  } else {
    m.why_ = "cannot loop-mount the copy here";
  }
  return m;
}

ScratchMount ScratchMount::Btrfs(const std::string& imageDir, const std::string& where, int megabytes) {
  return Image("mkfs.btrfs -q -f", "btrfs-progs", imageDir, where, megabytes);
}

ScratchMount ScratchMount::Xfs(const std::string& imageDir, const std::string& where, int megabytes) {
  return Image("mkfs.xfs -q -f -m reflink=1", "xfsprogs", imageDir, where, megabytes);
}

}  // namespace twinsift::test
