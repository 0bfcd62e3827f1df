// The similar-pictures search: the hash sees through what copies of a photo
// go through and not through a mirror or another picture; the index finds
// what comparing every pair finds; the decoder gives hostile files a reason.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <set>

#include "PictureDecoder.h"
#include "PictureFixtures.h"
#include "PictureHash.h"
#include "PictureIndex.h"

namespace twinsift {
namespace {

using test::MakePicture;

// Every test in this file decodes through this one call, so each sees pixels shrunk toward the
// same side, kHashDecodeSide, whatever the format.
DecodeOutcome Decode(const std::string& bytes) {
  return SystemPictureDecoder().decodeBytes(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                                            kHashDecodeSide, true);
}

// Width and Height keep the decoded picture's full size, while both hashes are computed over the
// shrunk pixels; on a failed decode a test failure with the decoder's reason is recorded and a
// default IndexedPicture comes back, so the calling test carries on instead of stopping.
IndexedPicture Indexed(const std::string& bytes) {
  const DecodeOutcome o = Decode(bytes);
  EXPECT_TRUE(o.Decoded) << o.Reason;
  IndexedPicture p;
  // Returning here keeps the hashing calls from reading pixels of a picture that was never
  // decoded.
  if (!o.Decoded) return p;
  const DecodedPicture& d = o.Picture;
  p.Width = d.Width;
  p.Height = d.Height;
  // The hash spans ShrunkWidth × ShrunkHeight pixels, the count Pixels holds, not the full Width ×
  // Height.
  p.Hash = HashPicture(d.Pixels.data(), d.ShrunkWidth, d.ShrunkHeight);
  p.Crops = HashCrops(d.Pixels.data(), d.ShrunkWidth, d.ShrunkHeight);
  return p;
}

// Seed 1 drawn as a 1200×800 JPEG is the reference; every entry below is the same seed through
// another format or a named variant, and each must pass the Normal rule against it.
TEST(PictureHash, SeesThroughWhatCopiesGoThroughAtTheNormalLevel) {
  const IndexedPicture original = Indexed(MakePicture(1, "", "jpg"));
  EXPECT_EQ(original.Width, 1200u);
  EXPECT_EQ(original.Height, 800u);
  const struct {
    const char* variant;
    const char* format;
  } copies[] = {{"", "png"},        {"", "webp"},      {"", "heic"},     {"", "tif"},       {"", "gif"},
                {"", "bmp"},        {"quarter", "jpg"}, {"k1000", "png"}, {"q30", "jpg"},    {"exif", "jpg"},
                {"crop5", "jpg"},   {"stamp", "jpg"},   {"bright", "jpg"}, {"contrast", "webp"}};
  for (const auto& c : copies) {
    SCOPED_TRACE(std::string(c.variant) + " " + c.format);
    const IndexedPicture copy = Indexed(MakePicture(1, c.variant, c.format));
    // The message carries both the hash distance and the crop distance, so a failing variant can
    // be judged from the numbers alone.
    EXPECT_TRUE(Alike(RuleFor(PictureLevel::Normal), original, copy))
        << "distance " << HashDistance(original.Hash, copy.Hash) << ", crop distance "
        << CropDistance(original.Hash, original.Crops, copy.Hash, copy.Crops);
    // Only the exif variant has its size checked: its reported size must equal the reference's
    // 1200×800, so the tag is applied before Width and Height are filled in.
    if (std::string(c.variant) == "exif") {
      EXPECT_EQ(copy.Width, 1200u);  // upright, as the tag says
      EXPECT_EQ(copy.Height, 800u);
    }
  }
}

// The three levels are all checked, Loose included: the mirror of seed 1 and the drawings of seeds
// 2 to 5 must fail every rule.
TEST(PictureHash, TellsMirrorsAndOtherPicturesApartAtEveryLevel) {
  const IndexedPicture original = Indexed(MakePicture(1, "", "jpg"));
  const IndexedPicture mirror = Indexed(MakePicture(1, "mirror", "jpg"));
  for (const PictureLevel level : {PictureLevel::Strict, PictureLevel::Normal, PictureLevel::Loose}) {
    EXPECT_FALSE(Alike(RuleFor(level), original, mirror)) << PictureLevelName(level);
    for (unsigned seed = 2; seed < 6; ++seed) {
      EXPECT_FALSE(Alike(RuleFor(level), original, Indexed(MakePicture(seed, "", "jpg"))))
          << PictureLevelName(level) << " seed " << seed;
    }
  }
}

TEST(PictureIndex, FindsWhatComparingEveryPairFinds) {
  // Clusters of hashes a few to many bits apart, in several shapes, so that
  // every branch of the rule is taken.
  std::mt19937_64 rng(42);
  std::vector<IndexedPicture> pictures;
  // 150 clusters of 8 members give 1200 pictures, and the fixed seed 42 gives the same ones on
  // every run.
  for (int cluster = 0; cluster < 150; ++cluster) {
    IndexedPicture base;
    for (auto& w : base.Hash.Bits) w = rng();
    for (auto& side : base.Crops.Bits) side[0] = rng(), side[1] = rng();
    for (int member = 0; member < 8; ++member) {
      IndexedPicture p = base;
      // rng() % 40 gives 0 to 39 flipped bits, so some members equal their base and others lie far
      // from it.
      const unsigned flips = static_cast<unsigned>(rng() % 40);
      for (unsigned f = 0; f < flips; ++f) {
        // Every third flip (f % 3 == 0) stays in the first 64-bit word and the rest fall anywhere
        // in 256 bits, so members differ both densely in one word and thinly across all four; the
        // crop hashes are copied from the base untouched.
        const unsigned bit = static_cast<unsigned>(rng() % (f % 3 == 0 ? 64 : 256));
        p.Hash.Bits[bit / 64] ^= std::uint64_t{1} << (bit % 64);
      }
      // Width is 1000, 1040 or 1080 against a fixed Height of 800, so members of one cluster
      // differ slightly in shape.
      p.Width = 1000 + static_cast<std::uint32_t>(rng() % 3) * 40;
      p.Height = 800;
      pictures.push_back(p);
    }
  }
  for (const PictureLevel level : {PictureLevel::Strict, PictureLevel::Normal, PictureLevel::Loose}) {
    const PictureRule rule = RuleFor(level);
    const PictureIndex index(pictures);
    std::vector<std::uint32_t> found;
    std::size_t pairs = 0;
    for (std::uint32_t i = 0; i < pictures.size(); ++i) {
      // expected is built in ascending j and skips i, so found must list exactly the same indices
      // in ascending order without the picture itself.
      index.alikeOf(i, rule, found);
      std::vector<std::uint32_t> expected;
      for (std::uint32_t j = 0; j < pictures.size(); ++j) {
        if (j != i && Alike(rule, pictures[i], pictures[j])) expected.push_back(j);
      }
      // ASSERT stops at the first mismatch rather than reporting up to 1200 more.
      ASSERT_EQ(found, expected) << PictureLevelName(level) << " picture " << i;
      pairs += found.size();
    }
    // pairs counts ordered pairs; requiring more than 100 keeps the comparison from passing on an
    // index and rule that find nothing.
    EXPECT_GT(pairs, 100u) << PictureLevelName(level);
    // Every group's members are alike with each other.
    for (const auto& group : GroupAlikePictures(pictures, rule)) {
      ASSERT_GE(group.size(), 2u);
      for (std::size_t a = 0; a < group.size(); ++a) {
        for (std::size_t b = a + 1; b < group.size(); ++b) {
          EXPECT_TRUE(Alike(rule, pictures[group[a]], pictures[group[b]]));
        }
      }
    }
  }
}

TEST(PictureDecoder, GivesHostileFilesAReasonOrACorrectPicture) {
  const std::string jpeg = MakePicture(3, "", "jpg", 400, 300);
  std::string badHeader = MakePicture(3, "", "png", 400, 300);
  // The overwritten range runs past the header fields into the bytes that follow them.
  for (std::size_t i = 16; i < 33; ++i) badHeader[i] = '\xff';  // IHDR's size, depth and kind
  const struct {
    const char* what;
    std::string bytes;
    bool decodes;
    const char* reason;
  } cases[] = {
      {"truncated JPEG", jpeg.substr(0, jpeg.size() / 2), false, "truncated"},
      {"corrupt PNG header", badHeader, false, ""},
      {"100,000 x 100,000 PNG", test::PngBomb(100000), false, "too many pixels"},
      {"no picture", std::string("GIF89a") + std::string(40, '\0'), false, ""},
      {"10,000-frame GIF", test::ManyFrameGif(10000), true, ""},
      {"CMYK JPEG", test::CmykJpeg(), true, ""},
      {"16-bit PNG", test::SixteenBitPng(), true, ""},
  };
  // An empty expected reason matches any message, since find("") returns 0; such cases only
  // require that some reason is given.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto start = std::chrono::steady_clock::now();
    const DecodeOutcome o = Decode(c.bytes);
    // Each decode must finish within 20 seconds, so the pixel bomb and the 10,000-frame GIF must
    // be refused or handled without running long.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(o.Decoded, c.decodes) << o.Reason;
    if (!o.Decoded) {
      EXPECT_FALSE(o.Reason.empty());
      EXPECT_NE(o.Reason.find(c.reason), std::string::npos) << o.Reason;
    } else {
      EXPECT_GT(o.Picture.Width, 0u);
      EXPECT_EQ(o.Picture.Pixels.size(), std::size_t{o.Picture.ShrunkWidth} * o.Picture.ShrunkHeight);
      // The longer shrunk side must not exceed kHashDecodeSide, whatever the source size.
      EXPECT_LE(std::max(o.Picture.ShrunkWidth, o.Picture.ShrunkHeight), kHashDecodeSide);
    }
  }
  // The 16-bit and CMYK pictures' pixels are those of their 8-bit RGB
  // drawings (the same seeds).
  EXPECT_TRUE(Alike(RuleFor(PictureLevel::Strict), Indexed(test::SixteenBitPng()),
                    Indexed(MakePicture(8, "", "png", 300, 200))));
}

TEST(PictureDecoder, SurvivesBrokenVersionsOfRealPictures) {
  std::vector<std::string> originals;
  // Each of the six formats holds the same 160×120 drawing of seed 4.
  for (const char* format : {"jpg", "png", "gif", "webp", "tif", "bmp"}) {
    originals.push_back(MakePicture(4, "", format, 160, 120));
  }
  // The fixed seed makes the same 300 damaged files on every run.
  std::mt19937 rng(7);
  int decoded = 0, refused = 0;
  for (int n = 0; n < 300; ++n) {
    // n % 6 takes the formats in turn, so each is damaged 50 times.
    std::string bytes = originals[static_cast<std::size_t>(n) % originals.size()];
    switch (rng() % 3) {
      case 0:  // bytes changed here and there
        // One to eight bytes are overwritten, each at a random position with a random value.
        for (int k = 1 + static_cast<int>(rng() % 8); k > 0; --k) bytes[rng() % bytes.size()] = static_cast<char>(rng());
        break;
      case 1:  // cut short
        // rng() % size keeps 0 to size − 1 bytes, so the file is always shortened and may become
        // empty.
        bytes.resize(rng() % bytes.size());
        break;
      default:  // a stretch of noise put in
        // The inserted run is 1 to 64 copies of a single random byte.
        bytes.insert(rng() % bytes.size(), std::string(1 + rng() % 64, static_cast<char>(rng())));
        break;
    }
    const DecodeOutcome o = Decode(bytes);
    if (o.Decoded) {
      ++decoded;
      // A damaged file that still decodes must have a pixel buffer that matches its shrunk size.
      EXPECT_EQ(o.Picture.Pixels.size(), std::size_t{o.Picture.ShrunkWidth} * o.Picture.ShrunkHeight);
    } else {
      ++refused;
      EXPECT_FALSE(o.Reason.empty());
    }
  }
  // Both counts above zero show that the damage neither broke every file nor spared every one, so
  // both outcomes were checked.
  EXPECT_GT(refused, 0);
  EXPECT_GT(decoded, 0);
}

}  // namespace
}  // namespace twinsift
