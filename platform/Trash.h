// The desktop trash, in the freedesktop.org trash format: a file put there
// can be restored by the desktop's file manager.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "FileSystem.h"

namespace twinsift {

// What became of one request. Reason is empty when Moved; else short
// lower-case words for why not ("no trash on this file system", "the home
// trash is not the user's own", "changed since the search", ...) or the
// system's own text for an error number.
struct TrashOutcome {
  TrashOutcome() = default;
  TrashOutcome(bool moved, std::string reason, std::optional<std::uint64_t> ctimeAfter = std::nullopt)
      : Moved(moved), Reason(std::move(reason)), CtimeAfter(ctimeAfter) {}
  bool Moved = false;
  std::string Reason;
  // When moved: the file's status-change time right after the move (a
  // rename moves it, for every name the file has), so that a later check
  // of another name of the same file expects this change; empty when
  // unknown.
  std::optional<std::uint64_t> CtimeAfter;
};

// A folder's entry in the trash, filled one checked file at a time: the
// folder is never moved as a whole, so nothing that appears in it, and
// nothing mounted in it, goes into the trash unchecked. Its folders are
// made anew inside the entry; the information file names the folder's
// place, so restoring the entry puts back what was moved.
class TrashedFolder {
 public:
  virtual ~TrashedFolder() = default;
  // Declares the folder `name` inside the declared folder `parent` (0:
  // the entry itself), standing for the original folder `originalFd`
  // (its checked handle; O_PATH will do), whose owner, group, mode, ACLs,
  // user attributes and times are read now and carried by the folder
  // made; it is made when a file goes into it, or by complete(). Its
  // number (the same again for a name declared before), or -1 when `name`
  // is no name or the original can't be examined.
  virtual int declareFolder(int parent, const std::string& name, int originalFd) = 0;
  // Moves the entry `name` of the open directory `dirFd` into the
  // declared folder `folder` (made now if need be), under the same name.
  // As Trash::moveToTrash: the entry is examined afresh just before, and
  // moves only when `stillRecorded` answers true; never over another
  // entry; and what moved is checked again in the entry.
  virtual TrashOutcome moveIn(int dirFd, const std::string& name, int folder,
                              const std::function<bool(const struct stat&)>& stillRecorded) = 0;
  // The whole folder went: makes the declared folders no file went into
  // (empty ones), so that the entry restores the whole tree, and gives
  // every folder its final mode and times. False, with `why`, when one
  // can't be made.
  virtual bool complete(std::string& why) = 0;
  // The original folder is gone from its place (its emptied folders
  // taken away): the entry is whole, and no later run goes on filling it.
  // Until then the entry is recorded as unfinished, and a later run's
  // beginFolder for the same place takes it up again.
  virtual void markWhole() {}
  // After a file went into the declared folder `folder`: gives that folder
  // back its original's times, so that a run killed at any moment leaves
  // every folder's times as they were.
  virtual void settle(int folder) { (void)folder; }
};

class Trash {
 public:
  virtual ~Trash() = default;
  // Moves the file at `fullName` into a trash folder with its .trashinfo,
  // which records the file's real place byte for byte.
  // True only when the file now lies inside a trash folder; on false it
  // stays where it was. Never deletes for good, never copies.
  virtual bool moveToTrash(const std::string& fullName) = 0;

  // Moves the entry `name` (one name, no "/") of the open directory `dirFd`
  // (O_PATH will do) into a trash folder, the trash being chosen from the
  // handle alone. `fullName`, when absolute, is used for nothing but Path=,
  // byte for byte (in a mount's top directory trash, the part below the
  // mount point when it lies there); a relative one is replaced by the
  // handle's real place and `name`. Once the information file is written,
  // the entry is examined afresh (without following a link) and
  // `stillRecorded` (required) must answer true for it to move; the move is
  // a rename relative to `dirFd`, never over another entry. What moved is
  // examined in the trash: another file that took the name in between (a
  // save over it) goes back, and the file counts as changed. When not
  // Moved, the entry stays where it was and no information file is left
  // behind; but where the name was taken once more before that other file
  // could go back, it stays in the trash with its information file, and
  // the reason says so.
  virtual TrashOutcome moveToTrash(int dirFd, const std::string& name, const std::string& fullName,
                                   const std::function<bool(const struct stat&)>& stillRecorded) = 0;

  // Opens an entry in the trash for the folder `name`, whose own handle is
  // `folderFd` (its metadata is carried by the entry's top folder): the
  // trash is chosen from that handle, and its information file records
  // `fullName` (when absolute; else the handle's real place). An
  // unfinished entry of the user's own (see unfinishedFolders) that
  // records that same place is taken up again instead of a new one. Null,
  // with `why`, when no trash takes the folder. A new entry that nothing
  // was moved into is taken away again, with its information file, when
  // it is let go.
  virtual std::unique_ptr<TrashedFolder> beginFolder(int folderFd, const std::string& name,
                                                     const std::string& fullName, std::string& why) {
    (void)folderFd, (void)name, (void)fullName;
    why = "this trash takes no folders";
    return nullptr;
  }

  // The places (absolute full names) recorded by the unfinished folder
  // entries of the user's own in the trash that would take the files of
  // the directory `dirFd`: entries a run began and did not finish. Creates
  // nothing.
  virtual std::vector<std::string> unfinishedFolders(int dirFd) {
    (void)dirFd;
    return {};
  }

  // Whether a file of the directory `dirFd` would have a trash to go to
  // (Moved true means yes), else why not; creates nothing. A trash that
  // does not say otherwise takes any file.
  virtual TrashOutcome canTrash(int dirFd) {
    (void)dirFd;
    return {true, {}};
  }

  // Moves the recorded file into the trash through its checked directory
  // handle, when it is still the file recorded just before it goes.
  TrashOutcome moveRecorded(const FileRef& file);
  // canTrash for a directory of a search, through its checked handle.
  TrashOutcome canTrashIn(const StoredDirectory& dir);
};

// The trash through plain system calls on byte names.
//
// The file's directory handle decides the trash, never a name: the mount
// that directory lies on is asked of the kernel. A file on the mount of
// the home trash ($XDG_DATA_HOME/Trash, else $HOME/.local/share/Trash)
// goes there, and only there; a file on another mount goes to that
// mount's top directory: $top/.Trash/$uid when $top/.Trash is a real
// directory with the sticky bit, else $top/.Trash-$uid (made 0700 when
// missing, refused when it is a link or not the user's own directory).
// Mounts held in memory (tmpfs, ramfs) and pseudo file systems get no trash
// of their own: a file there is not trashed.
//
// The home trash is used only when it is the own of the user the program
// runs as (the effective uid), so that root, given another user's HOME,
// never hands a file to that user. It is walked to one folder at a time,
// each opened from the one before without following a link, and each must
// be a directory of the user's own:
//  - without XDG_DATA_HOME: $HOME (opened as named) must be the user's
//    own, then .local, share, Trash and, inside, files and info;
//  - with XDG_DATA_HOME: its folders are walked from "/"; those before the
//    first folder the user owns must belong to root (a link among them is
//    followed, and what it leads to checked by the same rule), and from
//    that first one on every folder must be the user's own. For root that
//    first folder is "/" itself, so nothing of another user's and no link
//    is ever on the way.
// Missing folders are made (0700) only inside folders that passed, then
// opened without following a link and checked like the rest; nothing is
// ever made in a folder that is not the user's. When the checks fail the
// file stays, with the reason; no other trash is used in its place.
//
// The information file is made first, with O_EXCL, under a free name of at
// most 255 bytes; then the file is renamed into files/ under the same name,
// never over another file. Any failure takes the information file away
// again. A bounded number of names is tried, so no name, full disk or
// refused folder makes it loop.
class DesktopTrash : public Trash {
 public:
  DesktopTrash();
  // Opens the parent of `fullName` and trashes any file that is not a
  // directory; the real place of that parent goes into Path=, whatever
  // links or ".." the name went through.
  bool moveToTrash(const std::string& fullName) override;
  TrashOutcome moveToTrash(int dirFd, const std::string& name, const std::string& fullName,
                           const std::function<bool(const struct stat&)>& stillRecorded) override;
  std::unique_ptr<TrashedFolder> beginFolder(int folderFd, const std::string& name, const std::string& fullName,
                                             std::string& why) override;
  std::vector<std::string> unfinishedFolders(int dirFd) override;
  TrashOutcome canTrash(int dirFd) override;

 private:
  // `fullName` null: the real place of `dirFd` joined with `name`.
  TrashOutcome move(int dirFd, const std::string& name, const std::string* fullName,
                    const std::function<bool(const struct stat&)>& stillRecorded);
  std::mt19937_64 random_;
};

// The Path= value of an information file: every byte but letters, digits,
// "/", "-", ".", "_" and "~" as %XX.
std::string TrashInfoEscape(const std::string& path);
// The reverse; false when `escaped` holds a malformed escape.
bool TrashInfoUnescape(const std::string& escaped, std::string& path);

}  // namespace twinsift
