#include "Trash.h"

#include <QFile>
#include <QStandardPaths>
#include <QString>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "PathOps.h"

namespace twinsift {
namespace {

std::string BaseName(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string RealPath(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (!resolved) return {};
  std::string out(resolved);
  free(resolved);
  return out;
}

// The absolute form of `path` with ".", ".." and repeated "/" taken out
// lexically, as the library spells the original path.
std::string LexicallyAbsolute(const std::string& path) {
  std::string abs = path;
  if (abs.empty() || abs[0] != '/') {
    char buf[PATH_MAX];
    if (!getcwd(buf, sizeof buf)) return {};
    abs = std::string(buf) + "/" + abs;
  }
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i <= abs.size()) {
    std::size_t j = abs.find('/', i);
    if (j == std::string::npos) j = abs.size();
    const std::string part = abs.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (const std::string& part : parts) out += "/" + part;
  return out.empty() ? "/" : out;
}

std::string PercentEscaped(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string escaped;
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      escaped += static_cast<char>(c);
    } else {
      escaped += '%';
      escaped += hex[c >> 4];
      escaped += hex[c & 15];
    }
  }
  return escaped;
}

// Qt 6.4 writes the original path into the information file unescaped,
// where the freedesktop.org trash format wants it escaped as in a URL: a name
// holding "%" (or a blank, or a line break) would be restored under another
// name, or not at all. When the line holds the original path (or, in a top
// directory's trash, its tail) unescaped, it is rewritten escaped; a line
// already escaped is left alone. False when the file can't be read or
// rewritten. When the file was handed over under a stand-in name, the
// line's last part becomes `originalBase` again; then a line that is not
// recognised is a failure too, as restoring would use the stand-in name.
bool FixInfoPath(const std::string& infoFile, const std::string& originalName, const std::string& realParent,
                 const std::string& originalBase) {
  std::string text;
  {
    FILE* in = fopen(infoFile.c_str(), "rb");
    if (!in) return false;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, in)) > 0) text.append(buf, n);
    fclose(in);
  }
  const std::string head = "[Trash Info]\nPath=";
  const std::string dateKey = "\nDeletionDate=";
  if (text.rfind(head, 0) != 0) return true;
  const std::size_t date = text.rfind(dateKey);
  if (date == std::string::npos || date < head.size()) return true;
  const std::string path = text.substr(head.size(), date - head.size());
  auto spells = [&path](const std::string& abs) {
    if (abs.size() < path.size() || abs.compare(abs.size() - path.size(), path.size(), path) != 0) return false;
    return abs.size() == path.size() || abs[abs.size() - path.size() - 1] == '/';
  };
  const std::string base = BaseName(originalName);
  const bool renamed = base != originalBase;
  if (!spells(LexicallyAbsolute(originalName)) && !spells(realParent + "/" + base)) return !renamed;
  const std::string restored = renamed ? path.substr(0, path.size() - base.size()) + originalBase : path;
  const std::string escaped = PercentEscaped(restored);
  if (escaped == path) return true;

  const std::string fixed = head + escaped + text.substr(date);
  const std::string temp = infoFile + ".new";
  FILE* out = fopen(temp.c_str(), "wbx");
  if (!out) return false;
  const bool written = fwrite(fixed.data(), 1, fixed.size(), out) == fixed.size();
  if (fclose(out) != 0 || !written || rename(temp.c_str(), infoFile.c_str()) != 0) {
    unlink(temp.c_str());
    return false;
  }
  return true;
}

bool QtMover(const std::string& fullName, std::string& pathInTrash) {
  QString where;
  if (!QFile::moveToTrash(QFile::decodeName(QByteArray::fromStdString(fullName)), &where)) return false;
  pathInTrash = QFile::encodeName(where).toStdString();
  return true;
}

}  // namespace

bool LiesInTrashFolder(const std::string& path, const std::string& homeTrash) {
  const std::string files = ParentDirectory(path);
  if (BaseName(files) != "files") return false;
  const std::string trashDir = RealPath(ParentDirectory(files));
  if (trashDir.empty()) return false;
  const std::string home = RealPath(homeTrash);
  if (!home.empty() && trashDir == home) return true;
  const std::string uid = std::to_string(getuid());
  if (BaseName(trashDir) == ".Trash-" + uid) return true;
  return BaseName(trashDir) == uid && BaseName(ParentDirectory(trashDir)) == ".Trash";
}

DesktopTrash::DesktopTrash() : mover_(QtMover) {}

DesktopTrash::DesktopTrash(Mover mover) : mover_(std::move(mover)) {}

namespace {

bool SurvivesAsText(const std::string& bytes) {
  return QFile::encodeName(QFile::decodeName(QByteArray::fromStdString(bytes))).toStdString() == bytes;
}

}  // namespace

bool DesktopTrash::moveToTrash(const std::string& fullName) {
  if (fullName.empty()) return false;
  if (SurvivesAsText(fullName)) return trashUnder(fullName, BaseName(fullName));

  // The library takes names as text, and a name whose bytes are not valid in
  // the locale's encoding would reach another name, perhaps another file.
  // Such a file goes under a stand-in name made from the text form, in its
  // own directory (a rename, nothing copied); the information file gets the
  // original name back, so restoring puts it where it was.
  const std::string dir = ParentDirectory(fullName);
  const std::string base = BaseName(fullName);
  if (base.empty() || !SurvivesAsText(dir)) return false;
  const std::string textForm =
      QFile::encodeName(QFile::decodeName(QByteArray::fromStdString(base))).toStdString();
  std::string standIn;
  for (int k = 0;; ++k) {
    if (k == 100) return false;
    standIn = dir + "/" + textForm + (k == 0 ? std::string() : "~" + std::to_string(k));
    if (renameat2(AT_FDCWD, fullName.c_str(), AT_FDCWD, standIn.c_str(), RENAME_NOREPLACE) == 0) break;
    if (errno != EEXIST) return false;
  }
  if (trashUnder(standIn, base)) return true;
  renameat2(AT_FDCWD, standIn.c_str(), AT_FDCWD, fullName.c_str(), RENAME_NOREPLACE);
  return false;
}

bool DesktopTrash::trashUnder(const std::string& name, const std::string& originalBase) {
  struct stat before;
  if (lstat(name.c_str(), &before) != 0) return false;

  const std::string dataFolder =
      QFile::encodeName(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)).toStdString();
  if (dataFolder.empty() || dataFolder[0] != '/' || !MakePrivateDirectories(dataFolder)) return false;
  const std::string homeTrash = dataFolder + "/Trash";

  const std::string realParent = RealPath(ParentDirectory(name));
  std::string pathInTrash;
  if (!mover_(name, pathInTrash)) return false;

  // Success means: the file that was at `name` is now inside a trash
  // folder, with the information file that lets it be restored.
  struct stat after;
  const bool moved = !pathInTrash.empty() && lstat(pathInTrash.c_str(), &after) == 0 &&
                     after.st_dev == before.st_dev && after.st_ino == before.st_ino;
  if (!moved) return false;
  const std::string infoFile = ParentDirectory(ParentDirectory(pathInTrash)) + "/info/" + BaseName(pathInTrash) + ".trashinfo";
  struct stat info;
  const bool hasInfo = lstat(infoFile.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0;
  if (hasInfo && LiesInTrashFolder(pathInTrash, homeTrash) &&
      FixInfoPath(infoFile, name, realParent, originalBase)) {
    return true;
  }

  // It went somewhere that is no trash (or can't be restored from there):
  // put it back, never over a file that took its name meanwhile.
  if (renameat2(AT_FDCWD, pathInTrash.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0 &&
      lstat(infoFile.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
    unlink(infoFile.c_str());
  }
  return false;
}

}  // namespace twinsift
