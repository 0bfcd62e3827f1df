// The perceptual hash of the similar-pictures search: the picture in grey,
// averaged down to a square of kHashSide x kHashSide (its aspect ratio let
// go, so a crop of a few percent moves little), its 2-D DCT, and one bit for
// each of the lowest kHashBits frequencies after the mean (in order of
// frequency, across then down): set when that coefficient is above their
// median. Brightness and contrast scale the coefficients and leave their
// order to the median alone; a mirror image turns the sign of every
// coefficient of odd horizontal frequency, so about a third of the bits.
#pragma once

#include <cstdint>

#include "SimilarPictures.h"

namespace twinsift {

inline constexpr unsigned kHashSide = 32;
inline constexpr unsigned kHashBits = 256;
// The longer side pictures are decoded at for hashing: large enough that
// averaging down to kHashSide smooths what a recompression or resizing
// changes, small enough that JPEG's DCT scaling does most of the work.
inline constexpr unsigned kHashDecodeSide = 128;

// `grey`: `width` x `height` bytes, rows without padding; both at least 1.
PictureHash HashPicture(const std::uint8_t* grey, unsigned width, unsigned height);

}  // namespace twinsift
