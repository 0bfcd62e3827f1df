// How far the comparing of a search has come and how long it has left, from
// the counts the search hands its progress sink (ProgressSink::setCompared).
// One estimate for every sink that shows it: the command line's progress
// line and the status window.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace twinsift {

// The rate is the bytes compared since the first count over the time since;
// it is known from half a second after the first count on (earlier it
// would swing with every file opened). The time left is the search's own
// forecast (ProgressSink::setTimeLeft), unknown until the search tells one
// it trusts.
class CompareEstimate {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::milliseconds kSettle{500};

  // A count at `now`; the first one starts the clock.
  void note(std::uint64_t compared, std::uint64_t inQuestion, TimePoint now);
  // The search's forecast of the seconds left; negative while it has none.
  void noteTimeLeft(double seconds) { timeLeft_ = seconds; }
  std::uint64_t compared() const { return compared_; }
  // Never below compared().
  std::uint64_t inQuestion() const { return inQuestion_ < compared_ ? compared_ : inQuestion_; }
  // The share of the bytes in question compared, 0 to 1 (1 while none are).
  double fraction() const;
  // Bytes a second as of `now`, and the seconds left; negative while
  // unknown.
  double bytesPerSecond(TimePoint now) const;
  double secondsLeft() const { return timeLeft_; }

 private:
  bool started_ = false;
  TimePoint start_{};
  std::uint64_t startBytes_ = 0, compared_ = 0, inQuestion_ = 0;
  double timeLeft_ = -1;
};

// The time left as a line shows it, rounded up to whole seconds: "0:06 left",
// or "– left" while unknown.
std::string TimeLeftText(double seconds);

// A byte count for people: "512 B", "12.3 kB", "1.2 GB" (powers of 1000, as
// the benchmark tables count bytes).
std::string ShortBytes(double bytes);

// A time left as a clock shows it: "0:07", "12:03", "1:02:03".
std::string ClockDuration(double seconds);

}  // namespace twinsift
