// Pictures made at test time with libvips from a synthetic photograph-like
// image (gradients, shapes and noise from a fixed seed), in every format and
// variant the similar-pictures search must see through; and hostile files.
#pragma once

#include <cstdint>
#include <string>

namespace twinsift::test {

// A synthetic picture `width` x `height`, RGB, drawn from `seed`, encoded as
// `format` ("jpg", "png", "webp", "heic", "tif", "gif", "bmp") after
// `variant`: "" as drawn, "quarter" (a quarter of the side), "k1000" (1,000
// pixels long side), "q30" (JPEG quality 30), "exif" (pixels turned a
// quarter, orientation tag 6), "crop5" (5 % cut at the left), "stamp" (a
// box in a corner), "bright" (+10 %), "contrast" (-10 %), "mirror".
std::string MakePicture(unsigned seed, const std::string& variant, const std::string& format,
                        unsigned width = 1200, unsigned height = 800);

// A PNG of a few KiB whose header claims `side` x `side` grey pixels.
std::string PngBomb(std::uint32_t side);
// A GIF of `frames` frames of 2 x 2 pixels.
std::string ManyFrameGif(unsigned frames);
// A CMYK JPEG and a 16-bit RGB PNG.
std::string CmykJpeg();
std::string SixteenBitPng();

}  // namespace twinsift::test
