#include "PictureThumbnails.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <unistd.h>

#include "PictureReview.h"

namespace twinsift {

namespace {

// The most a preview's decoding may take, in MiB: a picture that claims
// more (a decompression bomb) is refused before its pixels are read.
constexpr int kAllocationLimitMiB = 256;

}  // namespace

QString PictureDataUrl(const DecodedPicture& picture) {
  const std::uint64_t w = picture.ShrunkWidth, h = picture.ShrunkHeight, c = picture.Channels;
  if (w == 0 || h == 0 || (c != 1 && c != 3) || picture.Pixels.size() != w * h * c) return {};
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
  cache_.insert(key, html);
  return html;
}

DecodeOutcome QtPictureDecoder::decode(int fd, unsigned maxSide, bool grey) {
  DecodeOutcome out;
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    out.Reason = "cannot be read";
    return out;
  }
  QFile file;
  if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::DontCloseHandle)) {
    out.Reason = "cannot be read";
    return out;
  }
  QImageReader reader(&file);
  reader.setAutoTransform(true);
  reader.setAllocationLimit(kAllocationLimitMiB);
  QSize size = reader.size();
  if (!size.isValid()) {
    out.Reason = reader.errorString().toStdString();
    return out;
  }
  // The stored size, upright: a quarter turn exchanges the sides.
  if (reader.transformation() & QImageIOHandler::TransformationRotate90) size.transpose();
  const QSize shrunk = size.scaled(QSize(int(maxSide), int(maxSide)), Qt::KeepAspectRatio).boundedTo(size);
  // Shrunk on load (JPEG decodes at the scale asked); the size asked is
  // before the orientation is applied.
  reader.setScaledSize(reader.transformation() & QImageIOHandler::TransformationRotate90 ? shrunk.transposed()
                                                                                          : shrunk);
  QImage image = reader.read();
  if (image.isNull()) {
    out.Reason = reader.errorString().toStdString();
    return out;
  }
  image = image.convertToFormat(grey ? QImage::Format_Grayscale8 : QImage::Format_RGB888);
  DecodedPicture& p = out.Picture;
  p.Width = std::uint32_t(size.width());
  p.Height = std::uint32_t(size.height());
  p.ShrunkWidth = std::uint32_t(image.width());
  p.ShrunkHeight = std::uint32_t(image.height());
  p.Channels = grey ? 1 : 3;
  const std::size_t row = std::size_t(p.ShrunkWidth) * p.Channels;
  p.Pixels.resize(row * p.ShrunkHeight);
  for (int y = 0; y < image.height(); ++y) {
    std::copy_n(image.constScanLine(y), row, p.Pixels.data() + row * std::size_t(y));
  }
  out.Decoded = true;
  return out;
}

}  // namespace twinsift
