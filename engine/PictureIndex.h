// Finding the pictures alike under a level's rule among many, without
// comparing every pair, and forming groups of them that do not chain.
#pragma once

#include <cstdint>
#include <vector>

#include "PictureHash.h"
#include "SimilarPictures.h"

namespace twinsift {

// What two pictures must share to be alike at one level. The first 64 bits
// of a hash (its lowest frequencies, PictureHash.h) are its coarse part:
// they move least under resizing, recompression and crops, and the index
// looks pictures up by them. Both parts must be close, and the shapes too
// (a crop of a few percent changes the aspect ratio a little, a half of a
// photograph a lot).
//
// Pictures of the same shape (aspect ratios within kSameShape) are taken as
// uncropped: their whole hashes must be within MaxDistance. Pictures of
// different shapes may be crops of one another: the closest of the one's
// edge crops to the other (CropDistance, over 128 bits) must be within
// MaxCropDistance.
struct PictureRule {
  unsigned ChunkRadius = 3;   // the index finds every coarse distance <= 4 * ChunkRadius + 3
  unsigned MaxCoarse = 15;    // at most 4 * ChunkRadius + 3
  unsigned MaxDistance = 64;  // over all 256 bits
  unsigned MaxCropDistance = 20;  // over 128 bits
  double MaxAspectChange = 0.12;  // |ln(aspect a / aspect b)|
};
inline constexpr double kSameShape = 0.015;
PictureRule RuleFor(PictureLevel level);

struct IndexedPicture {
  PictureHash Hash;
  CropHashes Crops;
  std::uint32_t Width = 0;  // upright, in pixels
  std::uint32_t Height = 0;
};

unsigned CoarseDistance(const PictureHash& a, const PictureHash& b);
bool Alike(const PictureRule& rule, const IndexedPicture& a, const IndexedPicture& b);

// Multi-index hashing over the coarse part: its 64 bits cut into four
// chunks of 16, each chunk's values a table of the pictures that have them.
// Two hashes whose coarse parts differ in at most 4r + 3 bits agree to
// within r bits in some chunk (pigeonhole), so a lookup of every value
// within r of each of the four chunks finds them all. Four bytes a picture
// a chunk, and a table of 65,536 offsets for each chunk.
class PictureIndex {
 public:
  explicit PictureIndex(const std::vector<IndexedPicture>& pictures);
  // Every j != i alike with i under `rule`, ascending.
  void alikeOf(std::uint32_t i, const PictureRule& rule, std::vector<std::uint32_t>& out) const;

 private:
  const std::vector<IndexedPicture>& pictures_;
  std::vector<std::uint32_t> starts_[4];   // 65,537 offsets into members_
  std::vector<std::uint32_t> members_[4];  // pictures by chunk value
  mutable std::vector<std::uint32_t> seen_;  // stamp of the last lookup that met each picture
  mutable std::uint32_t stamp_ = 0;
};

// Groups of alike pictures, each at least two, the picture the group is
// formed around first, the rest in ascending order. Every member is alike
// with every other (not merely with some other member, so a chain of small
// steps never joins two pictures far apart); pictures that are alike with
// most others are taken as firsts before the rest, and the members nearest
// to a first join it before those farther.
std::vector<std::vector<std::uint32_t>> GroupAlikePictures(const std::vector<IndexedPicture>& pictures,
                                                          const PictureRule& rule);

}  // namespace twinsift
