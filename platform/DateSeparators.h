// The separators the user's locale puts between the parts of a date and of
// a time of day.
#pragma once

#include <string>

namespace twinsift {

struct DateTimeSeparators {
  char date = '/';
  char time = ':';
};

// From the locale the environment names for LC_TIME (LC_ALL, LC_TIME,
// LANG), without changing the process's own locale. "/" and ":" when the
// locale is unknown or uses no single-character separator.
DateTimeSeparators UserDateTimeSeparators();

// The separator a strftime pattern puts between its first two fields
// ("%d.%m.%Y" gives '.'), or `fallback`.
char SeparatorInPattern(const std::string& pattern, char fallback);

}  // namespace twinsift
