/*
 * Turns picture levels to and from their text names, and measures how far apart two perceptual
 * hashes are.
 */
#include "SimilarPictures.h"

#include <bit>

namespace twinsift {

bool ParsePictureLevel(std::string_view text, PictureLevel& out) {
  if (text == "strict") out = PictureLevel::Strict;
  else if (text == "normal") out = PictureLevel::Normal;
  else if (text == "loose") out = PictureLevel::Loose;
  else return false;
  return true;
}

const char* PictureLevelName(PictureLevel level) {
  switch (level) {
    case PictureLevel::Strict: return "strict";
    case PictureLevel::Normal: return "normal";
    case PictureLevel::Loose: return "loose";
  }
  // Reached only when `level` holds a value outside the three named levels.
  return "normal";
}

unsigned HashDistance(const PictureHash& a, const PictureHash& b) {
  unsigned d = 0;
  // Counts differing bits over all 256, so the result runs from 0 to 256; hashes differing in
  // three bits give 3.
  for (int i = 0; i < 4; ++i) d += static_cast<unsigned>(std::popcount(a.Bits[i] ^ b.Bits[i]));
  return d;
}

}  // namespace twinsift
