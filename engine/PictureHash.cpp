#include "PictureHash.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <vector>

namespace twinsift {
namespace {

constexpr unsigned N = kHashSide;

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

PictureHash HashPicture(const std::uint8_t* grey, unsigned width, unsigned height) {
  // Area-average to N x N: across each row first, then down each column.
  const std::vector<Tap> across = AreaTaps(width), down = AreaTaps(height);
  std::vector<float> rows(static_cast<std::size_t>(height) * N);
  for (unsigned y = 0; y < height; ++y) {
    const std::uint8_t* line = grey + static_cast<std::size_t>(y) * width;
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

}  // namespace twinsift
