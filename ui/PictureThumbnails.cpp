/*
 * Turns decoded pictures into tooltip HTML. PictureDataUrl encodes shrunk pixels as a base64 PNG
 * data URL, and Html decodes a file once, wraps that URL in an img tag or a reason line, and
 * caches the text by device and inode.
 */
#include "PictureThumbnails.h"

#include <QBuffer>
#include <QImage>

#include "PictureReview.h"

namespace twinsift {

QString PictureDataUrl(const DecodedPicture& picture) {
  const std::uint64_t w = picture.ShrunkWidth, h = picture.ShrunkHeight, c = picture.Channels;
  // The buffer must hold exactly width x height x channels bytes: 160x120 RGB needs 57600.
  // Anything else, or a channel count other than 1 or 3, yields an empty string.
  if (w == 0 || h == 0 || (c != 1 && c != 3) || picture.Pixels.size() != w * h * c) return {};
  // The image borrows the pixel buffer without copying it, with a row stride of width x channels
  // bytes.
  const QImage view(picture.Pixels.data(), int(w), int(h), int(w * c),
                    c == 1 ? QImage::Format_Grayscale8 : QImage::Format_RGB888);
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  if (!view.save(&buffer, "PNG")) return {};
  return QStringLiteral("data:image/png;base64,") + QString::fromLatin1(png.toBase64());
}

QString PictureThumbnails::Html(const TFileEntry& record) {
  const QPair<quint64, quint64> key(record.Device, record.Inode);
  if (const auto known = cache_.constFind(key); known != cache_.constEnd()) return *known;
  QString html;
  if (decoder_ == nullptr) {
    html = QStringLiteral("<p>(no preview)</p>");
  } else {
    const DecodeOutcome done = DecodeRecordedPicture(record, *decoder_, kThumbnailSide);
    const QString url = done.Decoded ? PictureDataUrl(done.Picture) : QString();
    html = !url.isEmpty() ? QStringLiteral("<img src=\"%1\" width=\"%2\" height=\"%3\">")
                                .arg(url)
                                .arg(done.Picture.ShrunkWidth)
                                .arg(done.Picture.ShrunkHeight)
                          : QStringLiteral("<p>(no preview: %1)</p>")
                                .arg(QString::fromUtf8(done.Reason.empty() ? "cannot be decoded" : done.Reason)
                                         .toHtmlEscaped());
  }
  // A failed decode is cached as well, so the file is not decoded again.
  cache_.insert(key, html);
  return html;
}

}  // namespace twinsift
