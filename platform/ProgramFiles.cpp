/*
 * Finds the running program's folder through /proc/self/exe, then picks the data file beside it or
 * under share/twinsift/ of its parent folder, whichever the program can read first.
 */
#include "ProgramFiles.h"

#include <climits>
#include <unistd.h>

#include "PathOps.h"

namespace twinsift {

namespace {

std::string Join(std::string dir, const std::string& rest) {
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir + rest;
}

}  // namespace

std::string ProgramFileDirectory() {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  // readlink adds no terminating null, and a result that fills the whole buffer may have been cut
  // short, so it counts as unreadable.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return std::string();
  return ParentDirectory(std::string(buffer, static_cast<std::size_t>(n)));
}

std::string ProgramDataFile(const std::string& name, const std::string& programDir) {
  std::string dir = programDir.empty() ? ProgramFileDirectory() : programDir;
  if (dir.empty()) return std::string();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  const std::string beside = Join(dir, name);
  if (::access(beside.c_str(), R_OK) == 0) return beside;
  // With "/usr/bin" as the folder, this checks "/usr/share/twinsift/" followed by the name.
  const std::string shared = Join(ParentDirectory(dir), "share/twinsift/" + name);
  if (::access(shared.c_str(), R_OK) == 0) return shared;
  return beside;
}

}  // namespace twinsift
