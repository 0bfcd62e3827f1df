// The desktop trash, in the freedesktop.org trash format: a file put there
// can be restored by the desktop's file manager.
#pragma once

#include <cstdint>
#include <random>
#include <string>

#include "FileSystem.h"

namespace twinsift {

// What became of one move into the trash.
struct TrashOutcome {
  bool Moved = false;
  std::string Reason;  // why not, in a few lower-case words
};

class Trash {
 public:
  virtual ~Trash() = default;
  // Moves the file at `fullName` into a trash folder with its .trashinfo,
  // which records the file's original place byte for byte.
  // True only when the file now lies inside a trash folder; on false it
  // stays where it was. Never deletes for good, never copies.
  virtual bool moveToTrash(const std::string& fullName) = 0;

  // Moves the recorded file into the trash through its checked directory
  // handle, when it is still the file recorded just before it goes.
  TrashOutcome moveRecorded(const FileRef& file);
  // Whether a file in the directory `dirFd` would have a trash to go to
  // (Moved true), else why not; creates nothing.
  virtual TrashOutcome canTrash(int /*dirFd*/) { return {true, {}}; }
  // The same for a directory of a search, through its checked handle.
  TrashOutcome canTrashIn(const StoredDirectory& dir);
};

// The trash through plain system calls on byte names.
//
// The file's real place decides the trash, never the name as typed: its
// directory is opened and the mount that directory lies on is asked of the
// kernel. A file on the mount of the home trash ($XDG_DATA_HOME/Trash, else
// ~/.local/share/Trash) goes there; a file on another mount goes to that
// mount's top directory: $top/.Trash/$uid when $top/.Trash is a real
// directory with the sticky bit, else $top/.Trash-$uid (made 0700 when
// missing, refused when it is a link or not the user's own directory).
// Mounts held in memory (tmpfs, ramfs) and pseudo file systems get no trash
// of their own: a file there is not trashed.
//
// The information file is made first, with O_EXCL, under a free name of at
// most 255 bytes; then the file is renamed into files/ under the same name,
// never over another file. Any failure takes the information file away
// again. A bounded number of names is tried, so no name, full disk or
// refused folder makes it loop.
class DesktopTrash : public Trash {
 public:
  DesktopTrash();
  bool moveToTrash(const std::string& fullName) override;

 private:
  std::mt19937_64 random_;
};

// The Path= value of an information file: every byte but letters, digits,
// "/", "-", ".", "_" and "~" as %XX.
std::string TrashInfoEscape(const std::string& path);
// The reverse; false when `escaped` holds a malformed escape.
bool TrashInfoUnescape(const std::string& escaped, std::string& path);

}  // namespace twinsift
