// The decoder behind PictureDecoder, on libvips: shrink-on-load through
// vips_thumbnail (JPEG's DCT scaling, WebP's and HEIF's own), the EXIF
// orientation applied, the first frame of an animation. BMP goes to a
// decoder of our own (BmpDecoder.h): libvips reads it only through
// ImageMagick, which stays blocked with every loader but ours.
#include <glib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "BmpDecoder.h"
#include "PictureDecoder.h"
#include "PictureFormats.h"

namespace twinsift {
namespace {

void Quiet(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

// libvips set up once for the whole process: no operation cache (every
// picture is decoded once, and a cache would hold their pixels), one
// worker thread an image (the search decodes one picture a core), and
// only the loaders of the formats we sniff for; the rest, ImageMagick,
// PDF, SVG and the like, can't be reached whatever a file's bytes say.
bool VipsReady() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] {
    if (VIPS_INIT("twinsift") != 0) return;
    vips_cache_set_max(0);
    vips_cache_set_max_mem(0);
    vips_cache_set_max_files(0);
    vips_concurrency_set(1);
    vips_block_untrusted_set(TRUE);
    vips_operation_block_set("VipsForeignLoad", TRUE);
    for (const char* loader : {"VipsForeignLoadJpeg", "VipsForeignLoadPng", "VipsForeignLoadNsgif",
                               "VipsForeignLoadWebp", "VipsForeignLoadHeif", "VipsForeignLoadTiff"}) {
      vips_operation_block_set(loader, FALSE);
    }
    // A damaged file is said in the file's reason; libvips's own warnings
    // on the terminal would repeat it in another voice.
    g_log_set_handler("VIPS", static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO),
                      Quiet, nullptr);
    ready = true;
  });
  return ready;
}

// Owns one image reference.
class Image {
 public:
  Image() = default;
  ~Image() { reset(); }
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;
  VipsImage** out() {
    reset();
    return &image_;
  }
  VipsImage* get() const { return image_; }
  void reset() {
    if (image_) g_object_unref(image_);
    image_ = nullptr;
  }
  // Takes the image `next` made from this one.
  void replace(Image& next) {
    reset();
    image_ = next.image_;
    next.image_ = nullptr;
  }

 private:
  VipsImage* image_ = nullptr;
};

DecodeOutcome Failure(std::string reason) {
  vips_error_clear();
  DecodeOutcome outcome;
  outcome.Reason = std::move(reason);
  return outcome;
}

// Brings a shrunk picture to 8-bit grey or RGB without alpha (flattened
// on white), whatever its colour space (CMYK, 16-bit, float).
bool ToEightBit(Image& image, bool grey) {
  Image next;
  if (vips_image_hasalpha(image.get())) {
    VipsArrayDouble* white = vips_array_double_newv(1, 255.0);
    const int failed = vips_flatten(image.get(), next.out(), "background", white, nullptr);
    vips_area_unref(VIPS_AREA(white));
    if (failed) return false;
    image.replace(next);
  }
  if (vips_colourspace(image.get(), next.out(), grey ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB, nullptr)) {
    return false;
  }
  image.replace(next);
  if (vips_image_get_format(image.get()) != VIPS_FORMAT_UCHAR) {
    const bool wide = vips_image_get_format(image.get()) == VIPS_FORMAT_USHORT;
    if (vips_cast_uchar(image.get(), next.out(), "shift", wide ? TRUE : FALSE, nullptr)) return false;
    image.replace(next);
  }
  const int want = grey ? 1 : 3;
  const int bands = vips_image_get_bands(image.get());
  if (bands > want) {
    if (vips_extract_band(image.get(), next.out(), 0, "n", want, nullptr)) return false;
    image.replace(next);
  } else if (bands < want) {
    VipsImage* parts[3] = {image.get(), image.get(), image.get()};
    if (vips_bandjoin(parts, next.out(), 3, nullptr)) return false;
    image.replace(next);
  }
  return true;
}

// libvips's own thumbnail: shrink-on-load where the format has one
// (WebP's, HEIF's embedded thumbnail), a full decode in one pass otherwise.
bool ThumbnailOf(const std::uint8_t* data, std::size_t size, Image& image, unsigned maxSide) {
  return vips_thumbnail_buffer(const_cast<std::uint8_t*>(data), size, image.out(), static_cast<int>(maxSide), "height",
                               static_cast<int>(maxSide), "size", VIPS_SIZE_DOWN, "option_string", "fail_on=error",
                               nullptr) == 0;
}

// A JPEG decoded once, at 1/2, 1/4 or 1/8 of its size by the DCT itself
// (what vips_thumbnail does too, but after opening the file twice more
// and with a pipeline of its own that takes longer than the shrunk decode
// itself), then turned upright and resized to fit `maxSide`.
// `longer` is the longer side its header gives.
bool ShrinkJpeg(const std::uint8_t* data, std::size_t size, int longer, Image& image, unsigned maxSide) {
  int shrink = 1;
  while (shrink < 8 && longer / (shrink * 2) >= static_cast<int>(maxSide)) shrink *= 2;
  Image next;
  if (vips_jpegload_buffer(const_cast<std::uint8_t*>(data), size, image.out(), "shrink", shrink, "fail_on",
                           VIPS_FAIL_ON_ERROR, "access", VIPS_ACCESS_SEQUENTIAL, nullptr) != 0) {
    return false;
  }
  if (vips_autorot(image.get(), next.out(), nullptr) != 0) return false;
  image.replace(next);
  const int side = std::max(vips_image_get_width(image.get()), vips_image_get_height(image.get()));
  if (side > static_cast<int>(maxSide)) {
    if (vips_resize(image.get(), next.out(), static_cast<double>(maxSide) / side, nullptr) != 0) return false;
    image.replace(next);
  }
  // Its own colour profile into sRGB, as vips_thumbnail does: the window
  // shows these pixels. A profile libvips can't use leaves them as they are.
  if (vips_image_get_typeof(image.get(), VIPS_META_ICC_NAME) != 0) {
    if (vips_icc_transform(image.get(), next.out(), "srgb", "embedded", TRUE, nullptr) == 0) {
      image.replace(next);
    } else {
      vips_error_clear();
    }
  }
  return true;
}

class VipsPictureDecoder final : public PictureDecoder {
 public:
  DecodeOutcome decode(int fd, unsigned maxSide, bool grey) override {
    struct ::stat st;
    if (::fstat(fd, &st) != 0) return Failure(std::string("can't be read: ") + std::strerror(errno));
    if (static_cast<std::uint64_t>(st.st_size) > kMaxPictureFileBytes) return Failure("file too large to decode");
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Failure(std::string("can't be read: ") + std::strerror(errno));
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    return decodeBytes(bytes.data(), got, maxSide, grey);
  }

  DecodeOutcome decodeBytes(const std::uint8_t* data, std::size_t size, unsigned maxSide, bool grey) override {
    const PictureFormat format = PictureFormatOf(data, size);
    if (format == PictureFormat::None) return Failure("not a picture of a known format");
    if (maxSide == 0) maxSide = 1;
    if (format == PictureFormat::Bmp) return DecodeBmp(data, size, maxSide, grey);
    if (!VipsReady()) return Failure("the picture decoder could not be started");
    // The header first: a picture of more pixels than any photograph is
    // refused before a line of it is decoded (a few KiB of PNG can claim
    // 100,000 x 100,000).
    Image header;
    *header.out() = vips_image_new_from_buffer(data, size, "", "fail_on", VIPS_FAIL_ON_ERROR, nullptr);
    if (!header.get()) return Failure(EndsComplete(format, data, size) ? "corrupt or unsupported header" : "truncated");
    const std::uint64_t width = static_cast<std::uint64_t>(vips_image_get_width(header.get()));
    const std::uint64_t height = static_cast<std::uint64_t>(vips_image_get_height(header.get()));
    if (width == 0 || height == 0) return Failure("corrupt header: no pixels");
    if (width * height > kMaxPicturePixels) {
      return Failure("too many pixels (" + std::to_string(width) + " x " + std::to_string(height) + ")");
    }
    int orientation = 1;
    if (vips_image_get_typeof(header.get(), VIPS_META_ORIENTATION) != 0) {
      vips_image_get_int(header.get(), VIPS_META_ORIENTATION, &orientation);
    }
    header.reset();

    Image image;
    const bool shrunk = format == PictureFormat::Jpeg
                            ? ShrinkJpeg(data, size, static_cast<int>(std::max(width, height)), image, maxSide)
                            : ThumbnailOf(data, size, image, maxSide);
    if (!shrunk) return Failure(EndsComplete(format, data, size) ? "corrupt picture data" : "truncated");
    if (!ToEightBit(image, grey)) return Failure("unsupported colour format");
    std::size_t bytes = 0;
    void* pixels = vips_image_write_to_memory(image.get(), &bytes);
    if (!pixels) return Failure(EndsComplete(format, data, size) ? "corrupt picture data" : "truncated");
    DecodeOutcome outcome;
    outcome.Decoded = true;
    DecodedPicture& picture = outcome.Picture;
    const bool turned = orientation >= 5 && orientation <= 8;
    picture.Width = static_cast<std::uint32_t>(turned ? height : width);
    picture.Height = static_cast<std::uint32_t>(turned ? width : height);
    picture.ShrunkWidth = static_cast<std::uint32_t>(vips_image_get_width(image.get()));
    picture.ShrunkHeight = static_cast<std::uint32_t>(vips_image_get_height(image.get()));
    picture.Channels = grey ? 1 : 3;
    const auto* p = static_cast<const std::uint8_t*>(pixels);
    picture.Pixels.assign(p, p + bytes);
    g_free(pixels);
    return outcome;
  }
};

}  // namespace

DecodeOutcome PictureDecoder::decodeBytes(const std::uint8_t* data, std::size_t size, unsigned maxSide, bool grey) {
  const int fd = ::memfd_create("twinsift-picture", MFD_CLOEXEC);
  if (fd < 0) return Failure(std::string("can't be decoded: ") + std::strerror(errno));
  std::size_t put = 0;
  while (put < size) {
    const ssize_t n = ::write(fd, data + put, size - put);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return Failure("can't be decoded: no memory for its bytes");
    }
    put += static_cast<std::size_t>(n);
  }
  DecodeOutcome outcome = decode(fd, maxSide, grey);
  ::close(fd);
  return outcome;
}

PictureDecoder& SystemPictureDecoder() {
  static VipsPictureDecoder decoder;
  return decoder;
}

}  // namespace twinsift
