// The program's icon, drawn here so that nothing is shipped as a picture:
// two sheets of paper, one a copy of the other, under a sieve.
#pragma once

#include <QIcon>
#include <QImage>

namespace twinsift {

// The icon at `size` x `size` pixels, with a transparent background. Needs
// no application object (the install step runs it in a small tool).
QImage DrawProgramIcon(int size);

// The icon at the sizes the window system asks for.
QIcon ProgramIcon();

}  // namespace twinsift
