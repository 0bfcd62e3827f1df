#include "Fonts.h"

#include <QCoreApplication>
#include <QFile>
#include <QFont>
#include <QFontDatabase>
#include <QStringList>
#include <QtEndian>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "ProgramFiles.h"

namespace twinsift {

namespace {

// Byte offsets inside one BitmapSize record of an EBLC table.
constexpr int kBitmapSizeBytes = 48;
constexpr int kHoriAscender = 16;
constexpr int kHoriWidthMax = 18;
constexpr int kPpemX = 44;
constexpr int kPpemY = 45;

// A read-only view of big-endian font data that answers false instead of
// reading past its end.
struct Reader {
  const QByteArray& data;
  bool has(qsizetype at, qsizetype n) const { return at >= 0 && n >= 0 && at + n <= data.size(); }
  const uchar* at(qsizetype offset) const { return reinterpret_cast<const uchar*>(data.constData()) + offset; }
  quint16 u16(qsizetype o) const { return qFromBigEndian<quint16>(at(o)); }
  quint32 u32(qsizetype o) const { return qFromBigEndian<quint32>(at(o)); }
};

void Put16(QByteArray& data, qsizetype o, quint16 v) { qToBigEndian(v, data.data() + o); }
void Put32(QByteArray& data, qsizetype o, quint32 v) { qToBigEndian(v, data.data() + o); }

// The table directory entry of `tag`: its offset into the font; -1 when
// missing. `offset` and `length` receive the table's place.
qsizetype FindTable(const Reader& r, const char* tag, quint32& offset, quint32& length) {
  if (!r.has(0, 12)) return -1;
  const int tables = r.u16(4);
  for (int i = 0; i < tables; ++i) {
    const qsizetype entry = 12 + 16 * qsizetype(i);
    if (!r.has(entry, 16)) return -1;
    if (std::memcmp(r.at(entry), tag, 4) != 0) continue;
    offset = r.u32(entry + 8);
    length = r.u32(entry + 12);
    if (!r.has(offset, length)) return -1;
    return entry;
  }
  return -1;
}

// Puts `table` at the end of `font` (4-byte aligned) and points the table
// directory entry at `entry` to it; the old copy stays unused.
void ReplaceTable(QByteArray& font, qsizetype entry, const QByteArray& table) {
  while (font.size() % 4) font += '\0';
  Put32(font, entry + 8, quint32(font.size()));
  Put32(font, entry + 12, quint32(table.size()));
  font += table;
}

// The name table of `font` with the style (name IDs 2 and 17) renamed to
// `style` (ASCII); empty when the table is not one this knows.
QByteArray RenamedStyle(const Reader& r, quint32 name, quint32 length, const char* style) {
  if (length < 6 || r.u16(name) != 0) return {};
  const int count = r.u16(name + 2);
  const quint32 storage = r.u16(name + 4);
  if (6 + 12 * quint32(count) > length || storage > length) return {};
  QByteArray table(reinterpret_cast<const char*>(r.at(name)), length);
  const QByteArray ascii(style);
  QByteArray wide;
  for (char c : ascii) wide += QByteArray("\0", 1) + c;
  for (int i = 0; i < count; ++i) {
    const qsizetype record = 6 + 12 * i;
    const int platform = r.u16(name + record), id = r.u16(name + record + 6);
    if (id != 2 && id != 17) continue;
    const QByteArray& text = platform == 1 ? ascii : wide;
    if (platform != 0 && platform != 1 && platform != 3) continue;
    const qsizetype offset = table.size() - storage;
    if (offset > 0xffff) return {};
    Put16(table, record + 8, quint16(text.size()));
    Put16(table, record + 10, quint16(offset));
    table += text;
  }
  return table;
}

// One glyph image as rows of pixels.
struct Glyph {
  int width = 0, height = 0;
  std::vector<bool> pixels;  // row-major
};

bool ReadGlyph(const Reader& r, qsizetype at, qsizetype end, bool byteAligned, Glyph& g) {
  const qsizetype rowBytes = (g.width + 7) / 8;
  const qsizetype bytes = byteAligned ? rowBytes * g.height : (qsizetype(g.width) * g.height + 7) / 8;
  if (at + bytes > end || !r.has(at, bytes)) return false;
  g.pixels.assign(std::size_t(g.width) * g.height, false);
  for (int y = 0; y < g.height; ++y)
    for (int x = 0; x < g.width; ++x) {
      const qsizetype bit = byteAligned ? y * rowBytes * 8 + x : qsizetype(y) * g.width + x;
      g.pixels[std::size_t(y) * g.width + x] = (*r.at(at + bit / 8) >> (7 - bit % 8)) & 1;
    }
  return true;
}

void WriteGlyph(const Glyph& g, bool byteAligned, QByteArray& out) {
  const qsizetype rowBytes = (g.width + 7) / 8;
  const qsizetype bytes = byteAligned ? rowBytes * g.height : (qsizetype(g.width) * g.height + 7) / 8;
  QByteArray image(bytes, '\0');
  for (int y = 0; y < g.height; ++y)
    for (int x = 0; x < g.width; ++x) {
      if (!g.pixels[std::size_t(y) * g.width + x]) continue;
      const qsizetype bit = byteAligned ? y * rowBytes * 8 + x : qsizetype(y) * g.width + x;
      image[bit / 8] = char(uchar(image[bit / 8]) | (0x80 >> (bit % 8)));
    }
  out += image;
}

// The bold of a raster face, made as the classic display engines made it:
// every set pixel also sets its right-hand neighbour, so each glyph grows by
// one column and advances one pixel further.
Glyph Embolden(const Glyph& g) {
  if (g.width == 0 || g.height == 0) return g;
  Glyph b;
  b.width = g.width + 1;
  b.height = g.height;
  b.pixels.assign(std::size_t(b.width) * b.height, false);
  for (int y = 0; y < g.height; ++y)
    for (int x = 0; x < b.width; ++x) {
      const bool self = x < g.width && g.pixels[std::size_t(y) * g.width + x];
      const bool left = x > 0 && g.pixels[std::size_t(y) * g.width + x - 1];
      b.pixels[std::size_t(y) * b.width + x] = self || left;
    }
  return b;
}

// Copies one glyph of image format 1 (small metrics, byte-aligned), 2 (small
// metrics, bit-aligned) or 5 (bit-aligned, metrics in the index) from `at`
// into `out`, emboldened. `width`/`height` give format 5's size.
bool CopyBoldGlyph(const Reader& r, qsizetype at, qsizetype end, int format, int width, int height,
                   QByteArray& out) {
  Glyph g;
  if (format == 1 || format == 2) {
    if (at + 5 > end || !r.has(at, 5)) return false;
    g.height = *r.at(at);
    g.width = *r.at(at + 1);
    QByteArray metrics(reinterpret_cast<const char*>(r.at(at)), 5);
    if (!ReadGlyph(r, at + 5, end, format == 1, g)) return false;
    const Glyph b = Embolden(g);
    metrics[1] = char(b.width);
    metrics[4] = char(uchar(metrics[4]) + 1);  // advance
    out += metrics;
    WriteGlyph(b, format == 1, out);
    return true;
  }
  if (format == 5) {
    g.width = width;
    g.height = height;
    if (!ReadGlyph(r, at, end, false, g)) return false;
    WriteGlyph(Embolden(g), false, out);
    return true;
  }
  return false;
}

// The bold face of a bitmap-only TrueType font: its EBDT glyphs emboldened
// into a new EBDT appended to the font, the EBLC index rewritten in place to
// match, and the face marked bold. Empty when the font uses an index or
// image format this does not know.
QByteArray BoldFace(const QByteArray& font) {
  const Reader r{font};
  quint32 eblc = 0, eblcLength = 0, ebdt = 0, ebdtLength = 0, os2 = 0, os2Length = 0, head = 0, headLength = 0;
  quint32 name = 0, nameLength = 0;
  const qsizetype ebdtEntry = FindTable(r, "EBDT", ebdt, ebdtLength);
  const qsizetype nameEntry = FindTable(r, "name", name, nameLength);
  if (ebdtEntry < 0 || nameEntry < 0 || FindTable(r, "EBLC", eblc, eblcLength) < 0 ||
      FindTable(r, "OS/2", os2, os2Length) < 0 || FindTable(r, "head", head, headLength) < 0 || eblcLength < 8 ||
      os2Length < 64 || headLength < 46)
    return {};
  // Qt files faces of one family by their style name before their weight,
  // so the bold face needs a style name of its own.
  const QByteArray names = RenamedStyle(r, name, nameLength, "Bold");
  if (names.isEmpty()) return {};
  const qsizetype ebdtEnd = qsizetype(ebdt) + ebdtLength;
  QByteArray out = font;
  QByteArray data("\x00\x02\x00\x00", 4);  // the new EBDT, version 2.0
  const quint32 strikes = r.u32(eblc + 4);
  if (strikes > 64 || 8 + qsizetype(strikes) * kBitmapSizeBytes > eblcLength) return {};
  for (quint32 k = 0; k < strikes; ++k) {
    const qsizetype size = eblc + 8 + k * kBitmapSizeBytes;
    const qsizetype array = eblc + r.u32(size);
    const quint32 subtables = r.u32(size + 8);
    if (subtables > 4096 || !r.has(array, 8 * qsizetype(subtables))) return {};
    out[size + kHoriWidthMax] = char(uchar(out[size + kHoriWidthMax]) + 1);
    for (quint32 j = 0; j < subtables; ++j) {
      const int first = r.u16(array + 8 * j), last = r.u16(array + 8 * j + 2);
      const qsizetype sub = array + r.u32(array + 8 * j + 4);
      if (last < first || !r.has(sub, 8)) return {};
      const int indexFormat = r.u16(sub), imageFormat = r.u16(sub + 2);
      const qsizetype images = ebdt + r.u32(sub + 4);
      const int glyphs = last - first + 1;
      const quint32 newBase = quint32(data.size());
      Put32(out, sub + 4, newBase);
      if ((indexFormat == 1 || indexFormat == 3) && imageFormat != 5) {
        const int entry = indexFormat == 1 ? 4 : 2;
        if (!r.has(sub + 8, qsizetype(glyphs + 1) * entry)) return {};
        auto offsetAt = [&](int i) -> qsizetype {
          return entry == 4 ? r.u32(sub + 8 + 4 * i) : r.u16(sub + 8 + 2 * i);
        };
        for (int i = 0; i <= glyphs; ++i) {
          const quint32 now = quint32(data.size()) - newBase;
          if (entry == 2 && now > 0xffff) return {};
          entry == 4 ? Put32(out, sub + 8 + 4 * i, now) : Put16(out, sub + 8 + 2 * i, quint16(now));
          if (i == glyphs) break;
          const qsizetype from = images + offsetAt(i), to = images + offsetAt(i + 1);
          if (to < from || to > ebdtEnd) return {};
          if (to == from) continue;  // no image for this glyph
          if (!CopyBoldGlyph(r, from, to, imageFormat, 0, 0, data)) return {};
        }
      } else if (indexFormat == 2) {
        if (!r.has(sub + 8, 12) || imageFormat != 5) return {};
        const quint32 imageSize = r.u32(sub + 8);
        const int height = *r.at(sub + 12), width = *r.at(sub + 13);
        for (int i = 0; i < glyphs; ++i) {
          const qsizetype from = images + qsizetype(i) * imageSize;
          if (!CopyBoldGlyph(r, from, from + imageSize, 5, width, height, data)) return {};
        }
        const int boldWidth = width ? width + 1 : 0;
        Put32(out, sub + 8, quint32((qsizetype(boldWidth) * height + 7) / 8));
        out[sub + 13] = char(boldWidth);
        out[sub + 16] = char(uchar(out[sub + 16]) + 1);  // horiAdvance
      } else {
        return {};
      }
    }
  }
  ReplaceTable(out, ebdtEntry, data);
  ReplaceTable(out, nameEntry, names);
  Put16(out, os2 + 4, 700);                                         // usWeightClass
  Put16(out, os2 + 62, quint16((r.u16(os2 + 62) & ~0x40u) | 0x20u));  // fsSelection: BOLD
  Put16(out, head + 44, quint16(r.u16(head + 44) | 0x01u));           // macStyle: bold
  return out;
}

void RegisterBitmapSans() {
  // Application fonts need the GUI application; a console-only one has no
  // use for them.
  QCoreApplication* app = QCoreApplication::instance();
  if (!app || !app->inherits("QGuiApplication")) return;
  QFile file(QString::fromLatin1(kBitmapSansFile));
  if (!file.open(QIODevice::ReadOnly)) return;
  for (const QByteArray& face : BitmapStrikeFaces(file.readAll())) {
    QFontDatabase::addApplicationFontFromData(face);
    const QByteArray bold = BoldFace(face);
    if (!bold.isEmpty()) QFontDatabase::addApplicationFontFromData(bold);
  }
}

}  // namespace

std::vector<QByteArray> BitmapStrikeFaces(const QByteArray& font) {
  const auto* d = reinterpret_cast<const uchar*>(font.constData());
  const qsizetype size = font.size();
  if (size < 12) return {};
  const int tables = qFromBigEndian<quint16>(d + 4);
  if (12 + 16 * qsizetype(tables) > size) return {};
  for (int i = 0; i < tables; ++i) {
    const uchar* record = d + 12 + 16 * i;
    if (std::memcmp(record, "EBLC", 4) != 0) continue;
    const quint32 eblc = qFromBigEndian<quint32>(record + 8);
    if (qsizetype(eblc) + 8 > size) return {};
    const quint32 strikes = qFromBigEndian<quint32>(d + eblc + 4);
    if (strikes == 0 || strikes > 64 || qsizetype(eblc) + 8 + qsizetype(strikes) * kBitmapSizeBytes > size)
      return {};
    std::vector<QByteArray> faces;
    for (quint32 first = 0; first < strikes; ++first) {
      QByteArray face = font;
      char* out = face.data() + eblc + 8;
      const char* in = font.constData() + eblc + 8;
      for (quint32 k = 0; k < strikes; ++k) {
        char* rec = out + k * kBitmapSizeBytes;
        std::memcpy(rec, in + ((k + first) % strikes) * kBitmapSizeBytes, kBitmapSizeBytes);
        const int ascender = static_cast<signed char>(rec[kHoriAscender]);
        if (ascender > 0) rec[kPpemX] = rec[kPpemY] = static_cast<char>(ascender);
      }
      faces.push_back(face);
    }
    return faces;
  }
  return {};
}

bool InstallProgramFonts(const std::string& programDir) {
  // Used only when no face of the family is found at all.
  QFont::insertSubstitutions(QStringLiteral("MS Sans Serif"),
                             {QStringLiteral("Liberation Sans"), QStringLiteral("DejaVu Sans")});
  QFont::insertSubstitutions(QStringLiteral("Courier New"),
                             {QStringLiteral("Liberation Mono"), QStringLiteral("DejaVu Sans Mono")});
  QFont::insertSubstitutions(QStringLiteral("Times New Roman"),
                             {QStringLiteral("Liberation Serif"), QStringLiteral("DejaVu Serif")});
  // Runs inside the application object's constructor, once the font
  // database can take application fonts (at once if one already exists).
  static bool routineAdded = false;
  if (!routineAdded) {
    routineAdded = true;
    qAddPreRoutine(RegisterBitmapSans);
  }

  const std::string conf = ProgramDataFile(kFontConfigFileName, programDir);
  if (conf.empty() || ::access(conf.c_str(), R_OK) != 0) return false;
  return ::setenv("FONTCONFIG_FILE", conf.c_str(), 1) == 0;
}

}  // namespace twinsift
