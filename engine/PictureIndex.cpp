/*
 * Decides whether two hashed pictures are alike under a level's rule, and groups alike pictures
 * without testing every pair. The index buckets pictures by each 16-bit chunk of their first hash
 * word. alikeOf visits the buckets near each of a picture's chunks and runs Alike once on each
 * candidate. GroupAlikePictures asks the index for every picture's list, then grows groups around
 * the pictures with the longest lists, admitting a candidate only when it is alike with every
 * member already in.
 */
#include "PictureIndex.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>

namespace twinsift {

PictureRule RuleFor(PictureLevel level) {
  switch (level) {
    // Each level's MaxCoarse is 4 * ChunkRadius + 3 (7, 15, 19), the largest coarse distance the
    // index is sure to find at that radius.
    case PictureLevel::Strict: return {1, 7, 32, 12, 0.06};
    case PictureLevel::Normal: return {3, 15, 58, 16, 0.12};
    case PictureLevel::Loose: return {4, 19, 66, 24, 0.2};
  }
  // A level outside the three gets the default rule.
  return {};
}

unsigned CoarseDistance(const PictureHash& a, const PictureHash& b) {
  return static_cast<unsigned>(std::popcount(a.Bits[0] ^ b.Bits[0]));
}

bool Alike(const PictureRule& rule, const IndexedPicture& a, const IndexedPicture& b) {
  if (CoarseDistance(a.Hash, b.Hash) > rule.MaxCoarse) return false;
  // Zero sizes are refused before the ratio, which would divide by zero or take log(0).
  if (a.Width == 0 || a.Height == 0 || b.Width == 0 || b.Height == 0) return false;
  // The ratio of the two aspect ratios: 4000 x 3000 against 3800 x 3000 gives 1.053, whose |ln| is
  // 0.051. That is above kSameShape, so the pair is judged by its crops.
  const double ratio = (static_cast<double>(a.Width) * b.Height) / (static_cast<double>(a.Height) * b.Width);
  const double change = std::fabs(std::log(ratio));
  if (change > rule.MaxAspectChange) return false;
  if (change <= kSameShape) return HashDistance(a.Hash, b.Hash) <= rule.MaxDistance;
  return CropDistance(a.Hash, a.Crops, b.Hash, b.Crops) <= rule.MaxCropDistance;
}

namespace {
// Chunk c is bits 16c to 16c + 15 of the coarse word.
std::uint32_t Chunk(const PictureHash& h, unsigned c) { return static_cast<std::uint32_t>((h.Bits[0] >> (16 * c)) & 0xFFFF); }
}  // namespace

// Keeps a reference to `pictures`, so the vector must outlive the index.
PictureIndex::PictureIndex(const std::vector<IndexedPicture>& pictures)
    : pictures_(pictures), seen_(pictures.size(), 0) {
  const auto n = static_cast<std::uint32_t>(pictures.size());
  for (unsigned c = 0; c < 4; ++c) {
    std::vector<std::uint32_t>& starts = starts_[c];
    // A counting sort per chunk. Counts go one slot up, so after the prefix sum starts[v] is the
    // number of pictures with a smaller value and starts[65536] is n. Filling in ascending i
    // leaves each bucket in index order.
    starts.assign(65537, 0);
    for (std::uint32_t i = 0; i < n; ++i) ++starts[Chunk(pictures[i].Hash, c) + 1];
    std::partial_sum(starts.begin(), starts.end(), starts.begin());
    std::vector<std::uint32_t> fill(starts.begin(), starts.end() - 1);
    members_[c].resize(n);
    for (std::uint32_t i = 0; i < n; ++i) members_[c][fill[Chunk(pictures[i].Hash, c)]++] = i;
  }
}

void PictureIndex::alikeOf(std::uint32_t i, const PictureRule& rule, std::vector<std::uint32_t>& out) const {
  out.clear();
  // A fresh stamp marks this lookup's pictures without clearing seen_; seen_ is cleared only when
  // the counter wraps to 0.
  if (++stamp_ == 0) {
    std::fill(seen_.begin(), seen_.end(), 0);
    stamp_ = 1;
  }
  // Marking i first keeps it out of its own list.
  seen_[i] = stamp_;
  const IndexedPicture& me = pictures_[i];
  // A radius above 16 adds nothing, since a chunk has only 16 bits.
  const unsigned radius = std::min(rule.ChunkRadius, 16u);
  auto visit = [&](unsigned c, std::uint32_t value) {
    for (std::uint32_t k = starts_[c][value]; k < starts_[c][value + 1]; ++k) {
      const std::uint32_t j = members_[c][k];
      // A picture found in several visited buckets is tested only once.
      if (seen_[j] == stamp_) continue;
      seen_[j] = stamp_;
      if (Alike(rule, me, pictures_[j])) out.push_back(j);
    }
  };
  for (unsigned c = 0; c < 4; ++c) {
    const std::uint32_t mine = Chunk(me.Hash, c);
    // Every value within `radius` bits of mine: flips of up to `radius` of
    // the 16 bit places, each set of places in ascending order once.
    auto flips = [&](auto& self, unsigned depth, unsigned from, std::uint32_t value) -> void {
      visit(c, value);
      if (depth == radius) return;
      for (unsigned p = from; p < 16; ++p) {
        self(self, depth + 1, p + 1, value ^ (1u << p));
      }
    };
    // At radius 3 this is 1 + 16 + 120 + 560 = 697 bucket lookups per chunk.
    flips(flips, 0, 0, mine);
  }
  std::sort(out.begin(), out.end());
}

std::vector<std::vector<std::uint32_t>> GroupAlikePictures(const std::vector<IndexedPicture>& pictures,
                                                          const PictureRule& rule) {
  const auto n = static_cast<std::uint32_t>(pictures.size());
  const PictureIndex index(pictures);
  std::vector<std::vector<std::uint32_t>> alike(n);
  std::vector<std::uint32_t> found;
  for (std::uint32_t i = 0; i < n; ++i) {
    index.alikeOf(i, rule, found);
    if (!found.empty()) alike[i] = found;
  }
  std::vector<std::uint32_t> order;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (!alike[i].empty()) order.push_back(i);
  }
  // The sort is stable, so pictures with equally long lists are taken in index order.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return alike[a].size() > alike[b].size(); });
  std::vector<std::uint8_t> taken(n, 0);
  std::vector<std::vector<std::uint32_t>> groups;
  for (const std::uint32_t first : order) {
    if (taken[first]) continue;
    // The nearest first; each joins only when alike with every member
    // already in (so two shots of one scene never meet through a third
    // that is alike with both).
    std::vector<std::uint32_t> near;
    for (const std::uint32_t j : alike[first]) {
      if (!taken[j]) near.push_back(j);
    }
    // Ties keep alike's ascending order.
    std::stable_sort(near.begin(), near.end(), [&](std::uint32_t a, std::uint32_t b) {
      return HashDistance(pictures[first].Hash, pictures[a].Hash) < HashDistance(pictures[first].Hash, pictures[b].Hash);
    });
    std::vector<std::uint32_t> group{first};
    for (const std::uint32_t j : near) {
      // The check skips the first, since each j came from the first's own list.
      if (std::all_of(group.begin() + 1, group.end(), [&](std::uint32_t m) { return Alike(rule, pictures[j], pictures[m]); })) {
        group.push_back(j);
      }
    }
    std::sort(group.begin() + 1, group.end());
    // A lone first is not marked taken, so it can still join a later group.
    if (group.size() < 2) continue;
    for (const std::uint32_t j : group) taken[j] = 1;
    groups.push_back(std::move(group));
  }
  return groups;
}

}  // namespace twinsift
