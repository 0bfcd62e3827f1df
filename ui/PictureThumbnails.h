// The review's picture previews: each similar picture's thumbnail, decoded
// once through a PictureDecoder from a checked handle and kept as the
// <img> a tooltip shows.
#pragma once

#include <QHash>
#include <QString>
#include <cstdint>
#include <utility>

#include "FileEntry.h"
#include "PictureDecoder.h"

namespace twinsift {

// The longest side of a thumbnail, in pixels.
inline constexpr unsigned kThumbnailSide = 160;

class PictureThumbnails {
 public:
  // `decoder` (may be null: no previews) must outlive this object.
  explicit PictureThumbnails(PictureDecoder* decoder) : decoder_(decoder) {}

  // Rich text for the head of a tooltip: the picture as an <img> with a
  // PNG data URL, or, when it can't be shown, a line saying why. Decoded on
  // the first call for the file (by device and inode), then remembered.
  QString Html(const TFileEntry& record);

 private:
  PictureDecoder* decoder_;
  QHash<QPair<quint64, quint64>, QString> cache_;
};

// The PNG data URL of `picture`'s shrunk pixels; empty when they are not a
// whole grey or RGB image.
QString PictureDataUrl(const DecodedPicture& picture);

}  // namespace twinsift
