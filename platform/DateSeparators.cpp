/*
 * Finds the punctuation the user's LC_TIME locale puts between date fields and between time
 * fields. SeparatorInPattern expands composite conversions, skips the first conversion and accepts
 * only a single punctuation character before the next. UserDateTimeSeparators reads both patterns
 * from a separate locale object and keeps '/' and ':' where none is found.
 */
#include "DateSeparators.h"

#include <cctype>
#include <clocale>
#include <cstring>
#include <langinfo.h>
#include <locale.h>

namespace twinsift {

char SeparatorInPattern(const std::string& pattern, char fallback) {
  // Composite conversions stand for fixed patterns.
  std::string p;
  // For example "%D" becomes "%m/%d/%y", which gives '/'.
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '%' && i + 1 < pattern.size()) {
      const char c = pattern[i + 1];
      if (c == 'D') { p += "%m/%d/%y"; ++i; continue; }
      if (c == 'T') { p += "%H:%M:%S"; ++i; continue; }
      if (c == 'R') { p += "%H:%M"; ++i; continue; }
      if (c == 'F') { p += "%Y-%m-%d"; ++i; continue; }
    }
    p += pattern[i];
  }
  // Skip the first conversion (with its flags, width and E/O modifier),
  // then take the literal text up to the next one.
  std::size_t i = p.find('%');
  if (i == std::string::npos) return fallback;
  ++i;
  while (i < p.size() && (std::strchr("_-0^#EO", p[i]) || std::isdigit(static_cast<unsigned char>(p[i])))) ++i;
  if (i >= p.size()) return fallback;
  ++i;
  const std::size_t next = p.find('%', i);
  if (next == std::string::npos) return fallback;
  const std::string literal = p.substr(i, next - i);
  // "%d. %m" has the literal ". ", two characters long, so the fallback is returned.
  if (literal.size() != 1) return fallback;
  const unsigned char c = static_cast<unsigned char>(literal[0]);
  if (c >= 0x80 || !std::isprint(c) || std::isalnum(c) || c == ' ') return fallback;
  return literal[0];
}

DateTimeSeparators UserDateTimeSeparators() {
  DateTimeSeparators s;
  locale_t loc = newlocale(LC_TIME_MASK, "", static_cast<locale_t>(0));
  if (loc == static_cast<locale_t>(0)) return s;
  s.date = SeparatorInPattern(nl_langinfo_l(D_FMT, loc), s.date);
  s.time = SeparatorInPattern(nl_langinfo_l(T_FMT, loc), s.time);
  // Freed only after both patterns are read, since the strings nl_langinfo_l returns belong to
  // loc.
  freelocale(loc);
  return s;
}

}  // namespace twinsift
