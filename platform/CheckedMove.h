// Moving a checked file by its name, and checking afterwards what moved.
//
// A name can be given to another file at any moment: an editor saves by
// writing a new file and renaming it over the old one's name. Whatever
// check comes before a rename, such a save can land between that check and
// the rename, and the rename then takes the new version. So every act that
// takes a file away by its name moves it first, looks at what it moved
// (through the handle of the folder it moved into), and puts back anything
// that is not the file it checked.
#pragma once

#include <functional>
#include <string>
#include <sys/stat.h>

namespace twinsift {

// Renames `name` in `fromDir` to `to` in `toDir`, never over an existing
// entry: 0, else -1 with errno (EEXIST: `to` is taken). Where the file
// system can't promise "no replace" in the call itself, `to` is looked at
// just before a plain rename; the names this is used with are ones the
// program reserved or made up unguessably, so only a program racing for
// that very name could slip in.
int RenameNoReplace(int fromDir, const char* name, int toDir, const char* to);

// What became of a checked move.
struct CheckedMove {
  enum class Result {
    Moved,      // the checked file lies under its new name
    NotMoved,   // the rename failed (Error); nothing changed
    PutBack,    // another file had taken the name: it went and is back under its name
    LeftThere,  // as PutBack, but its name was taken again meanwhile: it lies under the new name
  };
  Result What = Result::NotMoved;
  int Error = 0;     // NotMoved: the rename's error
  struct stat Now {};  // Moved: the file as it is after the move
};

// True when `now` (seen right after a rename of the file seen at the last
// check as `checked`) is that same object (device and inode) and
// `stillRecorded` answers true for it with the status-change time of
// `checked`: the rename itself moves that time, every other field must be
// as recorded.
bool MovedTheCheckedFile(const struct stat& now, const struct stat& checked,
                         const std::function<bool(const struct stat&)>& stillRecorded);

// Moves `name` of `fromDir` to `to` in `toDir` (never over an entry), then
// examines `to` on `toDir` without following a link: it must be the file
// seen at the last check (MovedTheCheckedFile). Anything else is renamed back to `name`,
// again never over an entry: a name taken once more in the meantime keeps
// what took it, and what moved stays under `to` (LeftThere), so no
// version of the file is ever replaced or lost.
CheckedMove MoveChecked(int fromDir, const std::string& name, int toDir, const std::string& to,
                        const struct stat& checked, const std::function<bool(const struct stat&)>& stillRecorded);

// A name for a file of the program's own, `prefix` followed by 128
// random bits from the kernel in hexadecimal: no other program can guess
// it beforehand.
std::string UnguessableName(const char* prefix);

}  // namespace twinsift
