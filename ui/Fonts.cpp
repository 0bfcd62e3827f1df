#include "Fonts.h"

#include <QFont>
#include <QStringList>
#include <climits>
#include <cstdlib>
#include <unistd.h>

namespace twinsift {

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
  // Used only when fontconfig finds no face of the family at all.
  QFont::insertSubstitutions(QStringLiteral("MS Sans Serif"),
                             {QStringLiteral("Liberation Sans"), QStringLiteral("DejaVu Sans")});
  QFont::insertSubstitutions(QStringLiteral("Courier New"),
                             {QStringLiteral("Liberation Mono"), QStringLiteral("DejaVu Sans Mono")});
  QFont::insertSubstitutions(QStringLiteral("Times New Roman"),
                             {QStringLiteral("Liberation Serif"), QStringLiteral("DejaVu Serif")});

  std::string dir = programDir.empty() ? ProgramFileDirectory() : programDir;
  if (dir.empty()) return false;
  if (dir.back() != '/') dir += '/';
  const std::string conf = dir + kFontConfigFileName;
  if (::access(conf.c_str(), R_OK) != 0) return false;
  return ::setenv("FONTCONFIG_FILE", conf.c_str(), 1) == 0;
}

}  // namespace twinsift
