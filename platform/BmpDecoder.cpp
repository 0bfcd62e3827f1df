/*
 * Decodes an uncompressed Windows bitmap from a byte buffer into a shrunk RGB or grey picture.
 * DecodeBmp reads the file and info headers, picks channel masks and a palette, and checks that
 * every row lies inside the buffer. It then walks the pixels once, adding each to the sums of the
 * output cell it falls in, and averages the cells at the end.
 */
#include "BmpDecoder.h"

#include <algorithm>
#include <bit>
#include <string>

namespace twinsift {
namespace {

std::uint32_t U16(const std::uint8_t* p) { return p[0] | p[1] << 8; }
std::uint32_t U32(const std::uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

DecodeOutcome Refused(const char* reason) {
  DecodeOutcome outcome;
  outcome.Reason = reason;
  return outcome;
}

// One channel of a bit-field pixel, scaled to 8 bits; 0 for an empty mask.
std::uint32_t Field(std::uint32_t pixel, std::uint32_t mask) {
  if (mask == 0) return 0;
  const int shift = std::countr_zero(mask);
  const int bits = std::popcount(mask);
  const std::uint32_t v = (pixel & mask) >> shift;
  const std::uint32_t max = bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
  // The mask's lowest set bit gives the shift and its count of set bits the width. For a 5-bit
  // field, raw 31 scales to (31*255+15)/31 = 255 and raw 16 to 4095/31 = 132.
  return static_cast<std::uint32_t>((static_cast<std::uint64_t>(v) * 255 + max / 2) / max);
}

}  // namespace

DecodeOutcome DecodeBmp(const std::uint8_t* data, std::size_t size, unsigned maxSide, bool grey) {
  // 26 bytes hold the 14-byte file header and a 12-byte core header, the smallest header read.
  if (size < 26) return Refused("truncated");
  const std::uint32_t pixelsAt = U32(data + 10);
  const std::uint32_t infoSize = U32(data + 14);
  std::int64_t width, height;
  std::uint32_t bpp, compression = 0, colours = 0;
  // A 12-byte core header stores width, height and bits a pixel as 16-bit values, with no
  // compression or palette count. Its height is unsigned, so such a picture is always bottom-up.
  const bool core = infoSize == 12;
  if (core) {
    width = U16(data + 18);
    height = U16(data + 20);
    bpp = U16(data + 24);
  } else {
    if (size < 14 + 40) return Refused("truncated");
    width = static_cast<std::int32_t>(U32(data + 18));
    height = static_cast<std::int32_t>(U32(data + 22));
    bpp = U16(data + 28);
    compression = U32(data + 30);
    colours = U32(data + 46);
  }
  const bool topDown = height < 0;
  if (topDown) height = -height;
  if (width <= 0 || height <= 0) return Refused("corrupt header: no pixels");
  // Both sides are below 2^31 here, so their product fits 64 bits.
  if (static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > kMaxPicturePixels) {
    return Refused("too many pixels");
  }
  // Channel masks: the usual ones, or those the header gives.
  std::uint32_t masks[4] = {0x00FF0000, 0x0000FF00, 0x000000FF, 0};
  if (bpp == 16) {
    masks[0] = 0x7C00, masks[1] = 0x03E0, masks[2] = 0x001F;
  }
  if (compression == 3 || compression == 6) {
    if (bpp != 16 && bpp != 32) return Refused("corrupt header: bit fields on a palette picture");
    // In the header from version 52 on, else just after the 40 bytes.
    if (size < 14 + 40 + 12) return Refused("truncated");
    // Only the red, green and blue masks are read, from offset 54; alpha never enters the output.
    for (int c = 0; c < 3; ++c) masks[c] = U32(data + 54 + 4 * c);
  } else if (compression != 0) {
    return Refused("unsupported BMP compression");
  }
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) {
    return Refused("corrupt header: unknown bits a pixel");
  }
  // The palette, for up to 8 bits a pixel.
  std::uint8_t palette[256][3] = {};
  if (bpp <= 8) {
    // A count of 0, or one above what the bits can index, means the full table: at 8 bits a pixel,
    // colours 0 gives 256 entries of 4 bytes each (3 in a core header).
    const std::uint32_t entries = colours == 0 || colours > (1u << bpp) ? 1u << bpp : colours;
    const std::size_t entrySize = core ? 3 : 4;
    const std::size_t at = 14 + static_cast<std::size_t>(infoSize);
    if (infoSize > size || at + entries * entrySize > size) return Refused("truncated");
    for (std::uint32_t i = 0; i < entries; ++i) {
      const std::uint8_t* e = data + at + i * entrySize;
      palette[i][0] = e[2], palette[i][1] = e[1], palette[i][2] = e[0];
    }
  }
  // Rows are padded to 4 bytes: 3 pixels at 24 bits take 72 bits, and (72+31)/32*4 gives 12 bytes.
  const std::uint64_t stride = (static_cast<std::uint64_t>(width) * bpp + 31) / 32 * 4;
  // pixelsAt is checked first so that size - pixelsAt cannot wrap.
  if (pixelsAt > size || stride * static_cast<std::uint64_t>(height) > size - pixelsAt) return Refused("truncated");

  const std::uint64_t longer = static_cast<std::uint64_t>(std::max(width, height));
  // The shrink factor is the longer side over maxSide, rounded up, and at least 1: a 1000x600
  // picture with maxSide 256 gives 4 and an output of 250x150.
  const std::uint64_t shrink = std::max<std::uint64_t>(1, (longer + maxSide - 1) / maxSide);
  const std::uint32_t outW = static_cast<std::uint32_t>((static_cast<std::uint64_t>(width) + shrink - 1) / shrink);
  const std::uint32_t outH = static_cast<std::uint32_t>((static_cast<std::uint64_t>(height) + shrink - 1) / shrink);
  std::vector<std::uint64_t> sums(static_cast<std::size_t>(outW) * outH * 3, 0);
  std::vector<std::uint32_t> counts(static_cast<std::size_t>(outW) * outH, 0);
  for (std::int64_t row = 0; row < height; ++row) {
    const std::uint8_t* line = data + pixelsAt + stride * static_cast<std::uint64_t>(row);
    // A bottom-up file stores the last picture row first, so its rows are flipped.
    const std::int64_t y = topDown ? row : height - 1 - row;
    const std::size_t outRow = static_cast<std::size_t>(y / static_cast<std::int64_t>(shrink)) * outW;
    for (std::int64_t x = 0; x < width; ++x) {
      std::uint32_t rgb[3];
      if (bpp <= 8) {
        const std::uint64_t bit = static_cast<std::uint64_t>(x) * bpp;
        // Palette indices are packed from the high bits of each byte: at 4 bits a pixel, x=0
        // shifts by 4 and x=1 by 0.
        const std::uint32_t index = (line[bit / 8] >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
        rgb[0] = palette[index][0], rgb[1] = palette[index][1], rgb[2] = palette[index][2];
      } else if (bpp == 24) {
        const std::uint8_t* p = line + x * 3;
        rgb[0] = p[2], rgb[1] = p[1], rgb[2] = p[0];
      } else {
        const std::uint32_t pixel = bpp == 16 ? U16(line + x * 2) : U32(line + x * 4);
        for (int c = 0; c < 3; ++c) rgb[c] = Field(pixel, masks[c]);
      }
      // Each source pixel adds to the cell at (x/shrink, y/shrink), and counts records how many
      // pixels landed there for the average.
      const std::size_t at = outRow + static_cast<std::size_t>(x / static_cast<std::int64_t>(shrink));
      for (int c = 0; c < 3; ++c) sums[at * 3 + c] += rgb[c];
      ++counts[at];
    }
  }
  DecodeOutcome outcome;
  outcome.Decoded = true;
  DecodedPicture& picture = outcome.Picture;
  picture.Width = static_cast<std::uint32_t>(width);
  picture.Height = static_cast<std::uint32_t>(height);
  picture.ShrunkWidth = outW;
  picture.ShrunkHeight = outH;
  picture.Channels = grey ? 1 : 3;
  picture.Pixels.resize(static_cast<std::size_t>(outW) * outH * picture.Channels);
  for (std::size_t i = 0; i < counts.size(); ++i) {
    // The floor of 1 keeps the division defined.
    const std::uint32_t n = std::max<std::uint32_t>(1, counts[i]);
    const auto r = static_cast<std::uint32_t>(sums[i * 3] / n), g = static_cast<std::uint32_t>(sums[i * 3 + 1] / n),
                        b = static_cast<std::uint32_t>(sums[i * 3 + 2] / n);
    if (grey) {
      // Grey uses the Rec. 709 luma weights in ten-thousandths, with 5000 added so the result
      // rounds to nearest.
      picture.Pixels[i] = static_cast<std::uint8_t>((r * 2126 + g * 7152 + b * 722 + 5000) / 10000);
    } else {
      picture.Pixels[i * 3] = static_cast<std::uint8_t>(r);
      picture.Pixels[i * 3 + 1] = static_cast<std::uint8_t>(g);
      picture.Pixels[i * 3 + 2] = static_cast<std::uint8_t>(b);
    }
  }
  return outcome;
}

}  // namespace twinsift
