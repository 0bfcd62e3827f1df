#include "PictureFormats.h"

#include <cstring>

namespace twinsift {

PictureFormat PictureFormatOf(const std::uint8_t* h, std::size_t n) {
  auto starts = [&](std::size_t at, const char* magic) {
    const std::size_t len = std::strlen(magic);
    return n >= at + len && std::memcmp(h + at, magic, len) == 0;
  };
  if (n >= 3 && h[0] == 0xFF && h[1] == 0xD8 && h[2] == 0xFF) return PictureFormat::Jpeg;
  if (starts(0, "\x89PNG\r\n\x1a\n")) return PictureFormat::Png;
  if (starts(0, "GIF87a") || starts(0, "GIF89a")) return PictureFormat::Gif;
  if (starts(0, "RIFF") && starts(8, "WEBP")) return PictureFormat::WebP;
  if (starts(4, "ftyp")) {
    // The ISO base media brands of HEIF and AVIF stills and sequences.
    static const char* const kBrands[] = {"heic", "heix", "heim", "heis", "hevc", "hevx",
                                          "mif1", "msf1", "avif", "avis"};
    for (const char* brand : kBrands) {
      if (starts(8, brand)) return PictureFormat::Heif;
    }
    return PictureFormat::None;
  }
  if (starts(0, "II*\0") || starts(0, "MM\0*")) return PictureFormat::Tiff;
  if (starts(0, "BM") && n >= 18) {
    // The size of the info header after the file header: one of the known
    // versions, so that text that happens to begin with "BM" is not taken.
    const std::uint32_t info = h[14] | h[15] << 8 | h[16] << 16 | static_cast<std::uint32_t>(h[17]) << 24;
    if (info == 12 || info == 40 || info == 52 || info == 56 || info == 64 || info == 108 || info == 124) {
      return PictureFormat::Bmp;
    }
  }
  return PictureFormat::None;
}

bool EndsComplete(PictureFormat format, const std::uint8_t* data, std::size_t size) {
  // Writers pad some files with zeros or a line end after the end mark.
  while (size > 0 && (data[size - 1] == 0 || data[size - 1] == '\n' || data[size - 1] == '\r')) --size;
  switch (format) {
    case PictureFormat::Jpeg: return size >= 2 && data[size - 2] == 0xFF && data[size - 1] == 0xD9;
    case PictureFormat::Png:
      // IEND, then its CRC of four bytes.
      return size >= 8 && std::memcmp(data + size - 8, "IEND", 4) == 0;
    case PictureFormat::Gif: return size >= 1 && data[size - 1] == 0x3B;
    default: return true;
  }
}

}  // namespace twinsift
