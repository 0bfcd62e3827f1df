#include "Fonts.h"

#include <QCoreApplication>
#include <QFile>
#include <QFont>
#include <QFontDatabase>
#include <QStringList>
#include <QtEndian>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace twinsift {

namespace {

// Byte offsets inside one BitmapSize record of an EBLC table.
constexpr int kBitmapSizeBytes = 48;
constexpr int kHoriAscender = 16;
constexpr int kPpemX = 44;
constexpr int kPpemY = 45;

void RegisterBitmapSans() {
  // Application fonts need the GUI application; a console-only one has no
  // use for them.
  QCoreApplication* app = QCoreApplication::instance();
  if (!app || !app->inherits("QGuiApplication")) return;
  QFile file(QString::fromLatin1(kBitmapSansFile));
  if (!file.open(QIODevice::ReadOnly)) return;
  for (const QByteArray& face : BitmapStrikeFaces(file.readAll()))
    QFontDatabase::addApplicationFontFromData(face);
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

std::string ProgramFileDirectory() {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return std::string();
  std::string path(buffer, static_cast<std::size_t>(n));
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::string();
  return slash == 0 ? std::string("/") : path.substr(0, slash);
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

  std::string dir = programDir.empty() ? ProgramFileDirectory() : programDir;
  if (dir.empty()) return false;
  if (dir.back() != '/') dir += '/';
  const std::string conf = dir + kFontConfigFileName;
  if (::access(conf.c_str(), R_OK) != 0) return false;
  return ::setenv("FONTCONFIG_FILE", conf.c_str(), 1) == 0;
}

}  // namespace twinsift
