// The desktop trash (the freedesktop.org trash format): a file put
// there can be restored by the desktop's file manager.
#pragma once

#include <functional>
#include <string>

namespace twinsift {

class Trash {
 public:
  virtual ~Trash() = default;
  // Moves the file at `fullName` into a trash folder with its .trashinfo,
  // which records `fullName` exactly.
  // True only when the file now lies inside a trash folder; on false it
  // stays where it was. Never deletes for good, never copies.
  virtual bool moveToTrash(const std::string& fullName) = 0;
};

// The trash through QtCore's QFile::moveToTrash, guarded against what that
// call gets wrong in Qt 6.4: without an existing data folder
// ($XDG_DATA_HOME, else ~/.local/share) it answers true after moving the
// file into "files" under the current directory. So the data folder is made
// first, and the answer is checked against where the file really went.
class DesktopTrash : public Trash {
 public:
  // Hands one file to the library: true with `pathInTrash` set to where it
  // says the file went. Tests substitute it to play a misbehaving library.
  using Mover = std::function<bool(const std::string& fullName, std::string& pathInTrash)>;

  DesktopTrash();
  explicit DesktopTrash(Mover mover);

  bool moveToTrash(const std::string& fullName) override;

 private:
  // Hands over the file at `name`; the information file records the name
  // with its last part as `originalBase`.
  bool trashUnder(const std::string& name, const std::string& originalBase);
  Mover mover_;
};

// True when `path` names an entry directly inside the "files" folder of a
// trash folder: the home trash "<data folder>/Trash", or a top directory's
// ".Trash-<uid>" or ".Trash/<uid>" for the current user.
bool LiesInTrashFolder(const std::string& path, const std::string& homeTrash);

}  // namespace twinsift
