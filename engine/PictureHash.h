// The perceptual hash of the similar-pictures search: the picture in grey,
// averaged down to a square of kHashSide x kHashSide (its aspect ratio let
// go, so a crop of a few percent moves little), its four corners (where
// stamps go: a fifth of the width, an eighth of the height) evened out, its
// 2-D DCT, and one bit for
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

// `grey`: `width` x `height` bytes, rows `stride` bytes apart (`width` when
// 0); both at least 1.
PictureHash HashPicture(const std::uint8_t* grey, unsigned width, unsigned height, unsigned stride = 0);

// The first 128 bits of the hashes of the picture cut by kCropShare of its
// width at its left and right edge, and of its height at its top and
// bottom (in that order). A copy cropped at one edge is far closer to one
// of these than to the whole picture's hash, while another shot of the
// same scene (a moment later, or the other view of a stereo pair) is not.
inline constexpr double kCropShare = 0.05;
struct CropHashes {
  std::uint64_t Bits[4][2] = {};
};
CropHashes HashCrops(const std::uint8_t* grey, unsigned width, unsigned height);
// The least distance over the first 128 bits between a crop of one and
// the other whole (either way round).
unsigned CropDistance(const PictureHash& a, const CropHashes& aCrops, const PictureHash& b, const CropHashes& bCrops);

}  // namespace twinsift
