// Where the program's own data files lie. The desktop program reads two:
// its help file and its font configuration. They lie either beside the
// program file (the build folder, or an installation that keeps them
// together) or in share/twinsift/ of the installation that holds the
// program file's folder: /usr/share/twinsift/ for /usr/bin/twinsift,
// ~/.local/share/twinsift/ for ~/.local/bin/twinsift.
#pragma once

#include <string>

namespace twinsift {

// The folder that holds the running program file (bytes, from
// /proc/self/exe, so symbolic links to the program are resolved); empty
// when it can't be read.
std::string ProgramFileDirectory();

// The path of the program's data file `name`: the first of
//   `programDir`/`name`
//   `programDir`/../share/twinsift/`name`
// that the program can read; when neither can be read, the first, which is
// the path a message about the missing file names. `programDir` is
// absolute; an empty one means ProgramFileDirectory(), and the result is
// empty when that is unknown too. The current directory never counts.
std::string ProgramDataFile(const std::string& name, const std::string& programDir = std::string());

}  // namespace twinsift
