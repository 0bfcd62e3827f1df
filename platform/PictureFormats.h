// Telling a picture by its first bytes (never by its name alone), for the
// formats the similar-pictures search decodes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace twinsift {

enum class PictureFormat { None, Jpeg, Png, Gif, WebP, Heif, Tiff, Bmp };

// How many first bytes PictureFormatOf needs to tell every format.
inline constexpr std::size_t kPictureMagicBytes = 16;

// The format the first `size` bytes of a file announce; None when they
// announce none of ours (or there are too few of them).
PictureFormat PictureFormatOf(const std::uint8_t* head, std::size_t size);

// True when the whole file `data` ends the way a complete file of `format`
// ends (JPEG's end marker, PNG's IEND chunk, GIF's trailer); true for the
// formats that have no such end. A decoder that failed on a file that
// lacks it says "truncated".
bool EndsComplete(PictureFormat format, const std::uint8_t* data, std::size_t size);

}  // namespace twinsift
