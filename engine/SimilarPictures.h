// Similar pictures: files whose decoded pixels show the same image, in
// another size, format, quality, orientation or with a small crop or
// overlay. Unlike the other groups, members hold different bytes, so
// nothing is ever removed from such a group unless the user asks for it by
// name (see the disposal layer).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "FileEntry.h"

namespace twinsift {

// How alike two pictures must be to share a group. Each level admits the
// ones before it.
enum class PictureLevel { Strict, Normal, Loose };

// "strict", "normal", "loose"; false for any other text.
bool ParsePictureLevel(std::string_view text, PictureLevel& out);
const char* PictureLevelName(PictureLevel level);

// A perceptual hash of a picture's upright pixels: pictures that look alike
// have hashes a few bits apart (Hamming distance).
struct PictureHash {
  std::uint64_t Bits[4] = {0, 0, 0, 0};
  bool operator==(const PictureHash&) const = default;
};
unsigned HashDistance(const PictureHash& a, const PictureHash& b);

// What the search learnt of one picture.
struct PictureFacts {
  std::uint32_t Width = 0;   // in pixels, after the EXIF orientation is applied
  std::uint32_t Height = 0;
  PictureHash Hash;
  // Members of one similar-pictures group with the same non-zero class have
  // byte-identical contents (they are also a content group); 0: no other
  // member has its bytes.
  std::uint32_t ContentClass = 0;
};

// The facts of every picture in a similar-pictures group, by the file's
// device and inode (members of a group are reordered by keeper choice, so
// facts are looked up, not kept in parallel).
class PictureFactsTable {
 public:
  void add(const TFileEntry& file, const PictureFacts& facts) { facts_[KeyOf(file)] = facts; }
  // Null when the file is not a grouped picture.
  const PictureFacts* find(const TFileEntry& file) const {
    const auto it = facts_.find(KeyOf(file));
    return it == facts_.end() ? nullptr : &it->second;
  }
  bool empty() const { return facts_.empty(); }

 private:
  std::unordered_map<FileKey, PictureFacts, FileKeyHash> facts_;
};

// A picture file the search could not decode: reported once, never grouped.
struct UndecodedPicture {
  std::string FullName;
  std::string Reason;
};

}  // namespace twinsift
