// A decoder of our own for Windows bitmaps, which libvips reads only
// through ImageMagick (blocked: far too much code for a format this plain).
// Uncompressed bitmaps of 1, 4, 8, 16, 24 and 32 bits a pixel, bottom-up or
// top-down; RLE and embedded JPEG/PNG are refused with a reason. Every
// offset is checked against the file's size before it is read, and the
// picture is shrunk while it is read, so memory stays that of the output.
#pragma once

#include <cstddef>
#include <cstdint>

#include "PictureDecoder.h"

namespace twinsift {

DecodeOutcome DecodeBmp(const std::uint8_t* data, std::size_t size, unsigned maxSide, bool grey);

}  // namespace twinsift
