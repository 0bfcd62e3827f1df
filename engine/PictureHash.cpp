#include "PictureHash.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <numbers>
#include <vector>

namespace twinsift {
namespace {

constexpr unsigned N = kHashSide;
constexpr unsigned kCornerWidth = 6, kCornerHeight = 4;

// Each output sample of a line of `from` samples shrunk or stretched to N:
// the average over the stretch of input it covers (whole samples and the
// parts of the two at its ends).
struct Tap {
  unsigned first = 0;
  std::vector<float> weights;
};
std::vector<Tap> AreaTaps(unsigned from) {
  std::vector<Tap> taps(N);
  const double scale = static_cast<double>(from) / N;
  for (unsigned i = 0; i < N; ++i) {
    const double lo = i * scale, hi = (i + 1) * scale;
    Tap& t = taps[i];
    t.first = static_cast<unsigned>(std::floor(lo));
    const unsigned last = std::min(from - 1, static_cast<unsigned>(std::ceil(hi)) - 1);
    for (unsigned k = t.first; k <= last; ++k) {
      const double w = std::min<double>(hi, k + 1) - std::max<double>(lo, k);
      t.weights.push_back(static_cast<float>(w / scale));
    }
  }
  return taps;
}

// cos((2x + 1) u pi / 2N), by [u][x].
const std::array<std::array<float, N>, N>& CosineTable() {
  static const auto table = [] {
    std::array<std::array<float, N>, N> t{};
    for (unsigned u = 0; u < N; ++u) {
      for (unsigned x = 0; x < N; ++x) {
        t[u][x] = static_cast<float>(std::cos((2.0 * x + 1.0) * u * std::numbers::pi / (2.0 * N)));
      }
    }
    return t;
  }();
  return table;
}

// The (row frequency, column frequency) pairs the bits stand for: the
// lowest kHashBits after (0, 0), by the sum of the two, then by the first.
const std::array<std::pair<std::uint8_t, std::uint8_t>, kHashBits>& Frequencies() {
  static const auto order = [] {
    std::array<std::pair<std::uint8_t, std::uint8_t>, kHashBits> f{};
    unsigned n = 0;
    for (unsigned sum = 1; n < kHashBits; ++sum) {
      for (unsigned v = 0; v <= sum && n < kHashBits; ++v) {
        const unsigned u = sum - v;
        if (u < N && v < N) f[n++] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(u)};
      }
    }
    return f;
  }();
  return order;
}

}  // namespace

PictureHash HashPicture(const std::uint8_t* grey, unsigned width, unsigned height, unsigned stride) {
  if (stride == 0) stride = width;
  // Area-average to N x N: across each row first, then down each column.
  const std::vector<Tap> across = AreaTaps(width), down = AreaTaps(height);
  std::vector<float> rows(static_cast<std::size_t>(height) * N);
  for (unsigned y = 0; y < height; ++y) {
    const std::uint8_t* line = grey + static_cast<std::size_t>(y) * stride;
    for (unsigned i = 0; i < N; ++i) {
      float s = 0;
      for (std::size_t k = 0; k < across[i].weights.size(); ++k) s += across[i].weights[k] * line[across[i].first + k];
      rows[static_cast<std::size_t>(y) * N + i] = s;
    }
  }
  std::array<std::array<float, N>, N> square{};
  for (unsigned j = 0; j < N; ++j) {
    for (unsigned x = 0; x < N; ++x) {
      float s = 0;
      for (std::size_t k = 0; k < down[j].weights.size(); ++k) {
        s += down[j].weights[k] * rows[(down[j].first + k) * N + x];
      }
      square[j][x] = s;
    }
  }
  // The corners are where stamps go (a date, a watermark, a logo): each
  // corner's block of kCornerWidth x kCornerHeight is set to the mean of
  // the whole, in every picture alike, so that a stamp leaves the hash
  // nearly as it was.
  float mean = 0;
  for (const auto& row : square) {
    for (const float v : row) mean += v;
  }
  mean /= N * N;
  for (unsigned y = 0; y < kCornerHeight; ++y) {
    for (unsigned x = 0; x < kCornerWidth; ++x) {
      square[y][x] = square[y][N - 1 - x] = square[N - 1 - y][x] = square[N - 1 - y][N - 1 - x] = mean;
    }
  }
  // The 2-D DCT-II (unscaled: only the order of coefficients counts), rows
  // then columns, of the frequencies the bits need.
  const auto& cosine = CosineTable();
  std::array<std::array<float, N>, N> half{};  // [y][u]: each row's DCT
  for (unsigned y = 0; y < N; ++y) {
    for (unsigned u = 0; u < N; ++u) {
      float s = 0;
      for (unsigned x = 0; x < N; ++x) s += square[y][x] * cosine[u][x];
      half[y][u] = s;
    }
  }
  const auto& freq = Frequencies();
  std::array<float, kHashBits> coef{};
  for (unsigned b = 0; b < kHashBits; ++b) {
    const auto [v, u] = freq[b];
    float s = 0;
    for (unsigned y = 0; y < N; ++y) s += half[y][u] * cosine[v][y];
    coef[b] = s;
  }
  std::array<float, kHashBits> sorted = coef;
  std::nth_element(sorted.begin(), sorted.begin() + kHashBits / 2, sorted.end());
  const float median = sorted[kHashBits / 2];
  PictureHash hash;
  for (unsigned b = 0; b < kHashBits; ++b) {
    if (coef[b] > median) hash.Bits[b / 64] |= std::uint64_t{1} << (b % 64);
  }
  return hash;
}

CropHashes HashCrops(const std::uint8_t* grey, unsigned width, unsigned height) {
  CropHashes crops;
  const auto cutW = static_cast<unsigned>(width * kCropShare + 0.5);
  const auto cutH = static_cast<unsigned>(height * kCropShare + 0.5);
  auto put = [&](int side, const std::uint8_t* from, unsigned w, unsigned h) {
    const PictureHash hash = HashPicture(from, w, h, width);
    crops.Bits[side][0] = hash.Bits[0];
    crops.Bits[side][1] = hash.Bits[1];
  };
  if (cutW > 0 && cutW < width) {
    put(0, grey + cutW, width - cutW, height);
    put(1, grey, width - cutW, height);
  }
  if (cutH > 0 && cutH < height) {
    put(2, grey + static_cast<std::size_t>(cutH) * width, width, height - cutH);
    put(3, grey, width, height - cutH);
  }
  return crops;
}

unsigned CropDistance(const PictureHash& a, const CropHashes& aCrops, const PictureHash& b, const CropHashes& bCrops) {
  unsigned least = 128;
  for (int side = 0; side < 4; ++side) {
    const unsigned ab = static_cast<unsigned>(std::popcount(aCrops.Bits[side][0] ^ b.Bits[0]) +
                                              std::popcount(aCrops.Bits[side][1] ^ b.Bits[1]));
    const unsigned ba = static_cast<unsigned>(std::popcount(bCrops.Bits[side][0] ^ a.Bits[0]) +
                                              std::popcount(bCrops.Bits[side][1] ^ a.Bits[1]));
    least = std::min({least, ab, ba});
  }
  return least;
}

}  // namespace twinsift
