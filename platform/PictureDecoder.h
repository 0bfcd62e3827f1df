// Decoding pictures for the similar-pictures search and for the review's
// thumbnails. Decoders are the most exposed code the program runs: every
// call is bounded in pixels, memory and time, and a hostile file gives a
// reason, never a crash or a hang.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace twinsift {

// A small grey or colour image, upright (the EXIF orientation applied).
struct DecodedPicture {
  std::uint32_t Width = 0;    // of the picture as stored, upright, in pixels
  std::uint32_t Height = 0;
  // The shrunk pixels the caller asked for: ShrunkWidth x ShrunkHeight,
  // Channels bytes a pixel (1 grey, 3 RGB), rows without padding.
  std::uint32_t ShrunkWidth = 0;
  std::uint32_t ShrunkHeight = 0;
  std::uint32_t Channels = 0;
  std::vector<std::uint8_t> Pixels;
};

struct DecodeOutcome {
  bool Decoded = false;
  std::string Reason;  // why not, one short phrase ("truncated", "too many pixels", ...)
  DecodedPicture Picture;
};

class PictureDecoder {
 public:
  virtual ~PictureDecoder() = default;
  // Decodes the picture read from `fd` (an open regular file the caller
  // checked; read from its start, never by a path), shrunk so that it is
  // at most `maxSide` pixels on its longer side, in grey (`grey`) or RGB.
  // Safe to call from several threads at once.
  virtual DecodeOutcome decode(int fd, unsigned maxSide, bool grey) = 0;
  // The same for a whole file already read into memory (`data`, `size`
  // bytes), for callers that read through a FileSystem whose handles are
  // not descriptors. The default writes the bytes to an anonymous memory
  // file and decodes that.
  virtual DecodeOutcome decodeBytes(const std::uint8_t* data, std::size_t size, unsigned maxSide, bool grey);
};

// Refused without decoding: files larger than this are not read into
// memory, and pictures with more pixels than this (by their header) are
// not decoded.
inline constexpr std::uint64_t kMaxPictureFileBytes = 512ull << 20;
inline constexpr std::uint64_t kMaxPicturePixels = 200'000'000;

// The decoder the programs use (libvips, with a decoder of our own for
// BMP, which libvips reads only through loaders we keep blocked). Set up
// on first use.
PictureDecoder& SystemPictureDecoder();

}  // namespace twinsift
