// Makes the font names that the windows ask for ("MS Sans Serif",
// "Courier New", "Times New Roman") resolve to close free fonts.
#pragma once

#include <QByteArray>
#include <string>
#include <vector>

namespace twinsift {

// The name of the font configuration, one of the program's data files
// (ProgramDataFile).
inline constexpr char kFontConfigFileName[] = "twinsift-fonts.conf";
// Debian's fonts-wine: "MS Sans Serif" as bitmap strikes in a TrueType file.
inline constexpr char kBitmapSansFile[] = "/usr/share/wine/fonts/ms_sans_serif.ttf";

// Call before the application object is created (fontconfig reads its
// configuration once):
// - when the font configuration is found for the program file in
//   `programDir` (with no argument, the running program's; see
//   ProgramDataFile), points FONTCONFIG_FILE at it;
//   it includes the system's configuration and maps the three names to
//   Liberation Sans, Mono and Serif when no face of that name exists;
// - arranges for the application object, once created, to add the bitmap
//   "MS Sans Serif" of kBitmapSansFile with each of its strikes as its own
//   size (see BitmapStrikeFaces).
// True when the configuration was found.
bool InstallProgramFonts(const std::string& programDir = std::string());

// The pixel heights the windows ask for are character heights, as the
// classic dialogs measured them: "MS Sans Serif" 11 pixels high is the face
// whose cells are 13 pixels tall. The bitmap font labels each strike by its
// cell height, and Qt's font database takes only a face's first strike. So
// this returns one copy of the TrueType `font` per bitmap strike, with that
// strike first and every strike labelled by its ascent, the character
// height. Empty when the data has no bitmap strikes.
std::vector<QByteArray> BitmapStrikeFaces(const QByteArray& font);

}  // namespace twinsift
