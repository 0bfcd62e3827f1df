// Makes the font names that the windows ask for ("MS Sans Serif",
// "Courier New", "Times New Roman") resolve to close free fonts.
#pragma once

#include <string>

namespace twinsift {

// The name of the font configuration that lies beside the program file.
inline constexpr char kFontConfigFileName[] = "twinsift-fonts.conf";

// Call before the application object is created (fontconfig reads its
// configuration once). When the font configuration lies in `programDir`,
// points FONTCONFIG_FILE at it (it includes the system's configuration);
// also registers substitutes for when a family is missing altogether.
// True when the configuration was found. With no argument, the directory of
// the running program file.
bool InstallProgramFonts(const std::string& programDir = std::string());

// The directory of the running program file (from /proc/self/exe); empty
// when it can't be read.
std::string ProgramFileDirectory();

}  // namespace twinsift
