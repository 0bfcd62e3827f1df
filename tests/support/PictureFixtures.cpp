/*
 * Builds the test pictures: a seeded, photograph-like RGB picture is drawn into memory, changed by
 * a named variant through libvips and encoded in a named format, with BMP written by hand.
 * Alongside are files built byte by byte: a PNG whose header declares a large grey picture but
 * whose data inflates to 4 MiB of zeros, and a GIF with many tiny frames. CMYK JPEG and 16-bit PNG
 * pictures are also built. Each entry point that uses libvips calls Ready first. Img owns each
 * intermediate image, and Check turns a failed libvips call into an exception that carries
 * libvips's error text.
 */
#include "PictureFixtures.h"

#include <vips/vips.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

namespace twinsift::test {
namespace {

// The static initialiser runs once per process, however many pictures are made. Setting the cache
// size to zero keeps libvips from holding earlier operations between calls.
void Ready() {
  static const bool ready = [] {
    if (VIPS_INIT("twinsift-tests") != 0) throw std::runtime_error("libvips did not start");
    vips_cache_set_max(0);
    return true;
  }();
  (void)ready;
}

// Owns one image; throws when an operation failed.
struct Img {
  // Declaring the move constructor deletes copying, so each image has a single owner. Move
  // assignment swaps, so the image this held is released when the moved-from Img is destroyed.
  VipsImage* p = nullptr;
  Img() = default;
  explicit Img(VipsImage* i) : p(i) {}
  Img(Img&& o) noexcept : p(o.p) { o.p = nullptr; }
  Img& operator=(Img&& o) noexcept {
    std::swap(p, o.p);
    return *this;
  }
  ~Img() {
    if (p) g_object_unref(p);
  }
};
void Check(int rc) {
  if (rc != 0) {
    // The message is copied before the buffer is cleared, because clearing would lose it.
    const std::string why = vips_error_buffer();
    vips_error_clear();
    throw std::runtime_error("libvips: " + why);
  }
}

// The same seed always gives the same pixels. A gradient background is tinted by two factors drawn
// from rng, each 1, 2 or 3 thirds. Forty solid boxes or ellipses are painted over it, then noise
// of ±4 is added to every byte. Integer arithmetic runs left to right: with y = h/2 and gx = 0 the
// green byte is 40 + 75*1/3 = 65.
Img Draw(unsigned seed, unsigned w, unsigned h) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 3);
  const int gx = static_cast<int>(rng() % 3), gy = static_cast<int>(rng() % 3);
  for (unsigned y = 0; y < h; ++y) {
    for (unsigned x = 0; x < w; ++x) {
      std::uint8_t* p = &px[(static_cast<std::size_t>(y) * w + x) * 3];
      p[0] = static_cast<std::uint8_t>(40 + 150 * x / w);
      p[1] = static_cast<std::uint8_t>(40 + 150 * y / h * (gx + 1) / 3);
      p[2] = static_cast<std::uint8_t>(60 + 100 * (x + y) / (w + h) * (gy + 1) / 3);
    }
  }
  // Shapes of every size, as a photograph has objects.
  for (int s = 0; s < 40; ++s) {
    const unsigned rw = w / 30 + rng() % (w / 4), rh = h / 30 + rng() % (h / 4);
    const unsigned x0 = rng() % (w - rw), y0 = rng() % (h - rh);
    const std::uint8_t c[3] = {static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng()),
                               static_cast<std::uint8_t>(rng())};
    const bool round = rng() % 2;
    for (unsigned y = y0; y < y0 + rh; ++y) {
      for (unsigned x = x0; x < x0 + rw; ++x) {
        const double dx = (x - x0 - rw / 2.0) / (rw / 2.0), dy = (y - y0 - rh / 2.0) / (rh / 2.0);
        if (round && dx * dx + dy * dy > 1) continue;
        std::memcpy(&px[(static_cast<std::size_t>(y) * w + x) * 3], c, 3);
      }
    }
  }
  // The clamp keeps noise near 0 or 255 from wrapping around.
  for (std::uint8_t& v : px) v = static_cast<std::uint8_t>(std::clamp<int>(v + static_cast<int>(rng() % 9) - 4, 0, 255));
  return Img(vips_image_new_from_memory_copy(px.data(), px.size(), static_cast<int>(w), static_cast<int>(h), 3,
                                             VIPS_FORMAT_UCHAR));
}

Img Apply(Img in, const std::string& variant) {
  Img out;
  const int w = vips_image_get_width(in.p), h = vips_image_get_height(in.p);
  // "q30" leaves the pixels alone, because MakePicture reads it only to lower the JPEG quality.
  if (variant.empty() || variant == "q30") return in;
  if (variant == "quarter") Check(vips_resize(in.p, &out.p, 0.25, nullptr));
  else if (variant == "k1000") Check(vips_resize(in.p, &out.p, 1000.0 / std::max(w, h), nullptr));
  else if (variant == "mirror") Check(vips_flip(in.p, &out.p, VIPS_DIRECTION_HORIZONTAL, nullptr));
  else if (variant == "crop5") Check(vips_crop(in.p, &out.p, w / 20, 0, w - w / 20, h, nullptr));
  else if (variant == "bright") Check(vips_linear1(in.p, &out.p, 1.1, 0.0, "uchar", TRUE, nullptr));
  else if (variant == "contrast") Check(vips_linear1(in.p, &out.p, 0.9, 12.8, "uchar", TRUE, nullptr));
  else if (variant == "exif") {
    Img turned;
    // The pixels are stored turned by 270 degrees, and orientation tag 6 tells a reader that
    // honours it to turn them back to the drawn picture.
    Check(vips_rot(in.p, &turned.p, VIPS_ANGLE_D270, nullptr));
    Check(vips_copy(turned.p, &out.p, nullptr));
    vips_image_set_int(out.p, VIPS_META_ORIENTATION, 6);
  } else if (variant == "stamp") {
    Check(vips_copy(in.p, &out.p, nullptr));
    double ink[3] = {255, 200, 0};
    // The stamp is a sixth of the width and a fourteenth of the height, inset by a fiftieth from
    // the bottom-right corner. For w = 600 it spans x from 488 to 587.
    Check(vips_draw_rect(out.p, ink, 3, w - w / 6 - w / 50, h - h / 14 - h / 50, w / 6, h / 14, "fill", TRUE, nullptr));
  } else {
    throw std::runtime_error("unknown variant " + variant);
  }
  return out;
}

// Writes an uncompressed 24-bit BMP: a 14-byte file header and a 40-byte info header, then rows
// stored bottom-up in BGR order. Each row is padded to a multiple of 4 bytes, so w = 301 gives a
// stride of (903 + 3) / 4 * 4 = 904. The input is read as 3 bytes per pixel.
std::string Bmp(VipsImage* image) {
  void* mem;
  std::size_t size;
  mem = vips_image_write_to_memory(image, &size);
  const std::uint32_t w = static_cast<std::uint32_t>(vips_image_get_width(image));
  const std::uint32_t h = static_cast<std::uint32_t>(vips_image_get_height(image));
  const std::uint32_t stride = (w * 3 + 3) / 4 * 4;
  std::string out(54 + static_cast<std::size_t>(stride) * h, '\0');
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>(v >> (8 * i));
  };
  out[0] = 'B', out[1] = 'M';
  put32(2, static_cast<std::uint32_t>(out.size()));
  put32(10, 54);
  put32(14, 40);
  put32(18, w);
  put32(22, h);
  out[26] = 1, out[28] = 24;
  const auto* px = static_cast<const std::uint8_t*>(mem);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint8_t* p = px + (static_cast<std::size_t>(h - 1 - y) * w + x) * 3;
      char* q = &out[54 + static_cast<std::size_t>(y) * stride + x * 3];
      q[0] = static_cast<char>(p[2]), q[1] = static_cast<char>(p[1]), q[2] = static_cast<char>(p[0]);
    }
  }
  g_free(mem);
  return out;
}

// The quality argument reaches only the JPEG saver; WebP and HEIC use fixed qualities.
std::string Save(VipsImage* image, const std::string& format, int quality) {
  if (format == "bmp") return Bmp(image);
  void* buf = nullptr;
  std::size_t len = 0;
  if (format == "jpg") Check(vips_jpegsave_buffer(image, &buf, &len, "Q", quality, nullptr));
  else if (format == "png") Check(vips_pngsave_buffer(image, &buf, &len, nullptr));
  else if (format == "webp") Check(vips_webpsave_buffer(image, &buf, &len, "Q", 80, nullptr));
  else if (format == "heic") Check(vips_heifsave_buffer(image, &buf, &len, "Q", 60, nullptr));
  else if (format == "tif") Check(vips_tiffsave_buffer(image, &buf, &len, nullptr));
  else if (format == "gif") Check(vips_gifsave_buffer(image, &buf, &len, nullptr));
  else throw std::runtime_error("unknown format " + format);
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

// Appends one PNG chunk: the big-endian data length, then the type and data, then a CRC-32 over
// type and data only.
void Chunk(std::string& png, const char* type, const std::string& data) {
  const std::uint32_t n = static_cast<std::uint32_t>(data.size());
  for (int i = 3; i >= 0; --i) png += static_cast<char>(n >> (8 * i));
  const std::string body = std::string(type, 4) + data;
  png += body;
  const auto crc = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
  for (int i = 3; i >= 0; --i) png += static_cast<char>(crc >> (8 * i));
}

}  // namespace

// A "q30" variant saves a JPEG at quality 30; every other variant uses 90.
std::string MakePicture(unsigned seed, const std::string& variant, const std::string& format, unsigned width,
                        unsigned height) {
  Ready();
  Img image = Apply(Draw(seed, width, height), variant);
  return Save(image.p, format, variant == "q30" ? 30 : 90);
}

std::string PngBomb(std::uint32_t side) {
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr(13, '\0');
  // Width and height are both set to side, each written big-endian. Byte 9, the colour type, stays
  // 0.
  for (int i = 0; i < 4; ++i) ihdr[i] = ihdr[4 + i] = static_cast<char>(side >> (8 * (3 - i)));
  ihdr[8] = 8;  // 8 bits, grey
  Chunk(png, "IHDR", ihdr);
  // Rows of zeros, deflated: a few KiB stand for many megabytes.
  std::vector<Bytef> raw(4u << 20, 0);
  uLongf packed = compressBound(static_cast<uLong>(raw.size()));
  std::string idat(packed, '\0');
  // Level 9 compression gives the smallest IDAT for the 4 MiB of zeros, whatever side says.
  compress2(reinterpret_cast<Bytef*>(idat.data()), &packed, raw.data(), static_cast<uLong>(raw.size()), 9);
  idat.resize(packed);
  Chunk(png, "IDAT", idat);
  Chunk(png, "IEND", "");
  return png;
}

// Every frame is 2 × 2, and the two fixed frame encodings alternate by parity. The trailing ';'
// ends the file.
std::string ManyFrameGif(unsigned frames) {
  std::string gif = "GIF89a";
  gif += std::string("\x02\x00\x02\x00\x80\x00\x00", 7);  // 2 x 2, a table of 2 colours
  gif += std::string("\x00\x00\x00\xff\xff\xff", 6);
  gif += std::string("\x21\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00", 19);
  for (unsigned f = 0; f < frames; ++f) {
    gif += std::string("\x21\xf9\x04\x00\x01\x00\x00\x00", 8);   // 1/100 s a frame
    gif += std::string("\x2c\x00\x00\x00\x00\x02\x00\x02\x00\x00", 10);
    // LZW, minimum code size 2: clear, four pixels of colour f % 2, end.
    gif += f % 2 ? std::string("\x02\x03\x4c\x12\x05\x00", 6) : std::string("\x02\x03\x04\x00\x05\x00", 6);
  }
  gif += ';';
  return gif;
}

std::string CmykJpeg() {
  Ready();
  Img rgb = Draw(7, 300, 200);
  Img four, cmyk;
  // A constant fourth band of 30 turns the three-band picture into four bands, and the retag makes
  // libvips treat them as CMYK when saving.
  Check(vips_bandjoin_const1(rgb.p, &four.p, 30.0, nullptr));
  Check(vips_copy(four.p, &cmyk.p, "interpretation", VIPS_INTERPRETATION_CMYK, nullptr));
  return Save(cmyk.p, "jpg", 90);
}

std::string SixteenBitPng() {
  Ready();
  Img rgb = Draw(8, 300, 200);
  Img wide, tagged;
  // Multiplying by 257 maps 0..255 exactly onto 0..65535 (255 × 257 = 65535). The result is not
  // yet an unsigned short image, so the cast follows, and the RGB16 tag lets the PNG be saved at
  // 16 bits per channel.
  Check(vips_linear1(rgb.p, &wide.p, 257.0, 0.0, nullptr));
  Img cast;
  Check(vips_cast(wide.p, &cast.p, VIPS_FORMAT_USHORT, nullptr));
  Check(vips_copy(cast.p, &tagged.p, "interpretation", VIPS_INTERPRETATION_RGB16, nullptr));
  return Save(tagged.p, "png", 0);
}

}  // namespace twinsift::test

// The HEVC encoder libheif saves HEIC fixtures with keeps one block for the
// life of the process; LeakSanitizer would blame the tests for it.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }
