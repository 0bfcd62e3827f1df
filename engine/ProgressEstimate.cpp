/*
 * Tracks the comparing stage's counts and turns rates and durations into short texts for the
 * progress lines.
 */
#include "ProgressEstimate.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>

namespace twinsift {

void CompareEstimate::note(std::uint64_t compared, std::uint64_t inQuestion, TimePoint now) {
  // Only the first count sets the start, and the bytes it reports don't count toward the rate.
  if (!started_) {
    started_ = true;
    start_ = now;
    startBytes_ = compared;
  }
  compared_ = compared;
  inQuestion_ = inQuestion;
}

double CompareEstimate::fraction() const {
  const std::uint64_t total = inQuestion();
  // inQuestion() is never below compared_, so the fraction stays within 0 to 1.
  return total == 0 ? 1.0 : static_cast<double>(compared_) / static_cast<double>(total);
}

double CompareEstimate::bytesPerSecond(TimePoint now) const {
  if (!started_ || now - start_ < kSettle) return -1;
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  // Going from 10 MB at the first count to 30 MB two seconds later gives 10 MB/s.
  return static_cast<double>(compared_ - std::min(compared_, startBytes_)) / elapsed;
}

// Rounded up: a time left never reads 0:00 while any work is left, and is
// never short by the half second a rounding to the nearest would lose.
std::string TimeLeftText(double seconds) {
  // 5.2 seconds shows as "0:06 left".
  return (seconds >= 0 ? ClockDuration(std::ceil(seconds)) : "\u2013") + " left";
}

std::string ShortBytes(double bytes) {
  static const char* const kUnits[] = {"B", "kB", "MB", "GB", "TB", "PB"};
  std::size_t unit = 0;
  // Switching at 999.95 keeps 999,960 bytes from printing as "1000.0 kB"; it shows as "1.0 MB"
  // instead.
  while (bytes >= 999.95 && unit + 1 < std::size(kUnits)) {
    bytes /= 1000;
    ++unit;
  }
  char text[32];
  if (unit == 0) {
    std::snprintf(text, sizeof text, "%.0f B", bytes);
  } else {
    std::snprintf(text, sizeof text, "%.1f %s", bytes, kUnits[unit]);
  }
  return text;
}

std::string ClockDuration(double seconds) {
  // Negative seconds read "0:00", and 59.6 rounds to "1:00".
  const auto s = static_cast<std::uint64_t>(std::llround(std::max(0.0, seconds)));
  char text[32];
  if (s >= 3600) {
    std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", static_cast<unsigned long long>(s / 3600),
                  static_cast<unsigned long long>(s / 60 % 60), static_cast<unsigned long long>(s % 60));
  } else {
    std::snprintf(text, sizeof text, "%llu:%02llu", static_cast<unsigned long long>(s / 60),
                  static_cast<unsigned long long>(s % 60));
  }
  return text;
}

}  // namespace twinsift
