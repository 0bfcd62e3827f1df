// The progress line twinsift-cli draws on a terminal's standard error while
// it searches: one line, overwritten in place, cleared when the search ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#include "Progress.h"
#include "ProgressEstimate.h"

namespace twinsift {

// What the line says, worked out from the counts alone (no terminal, no
// clock), so its wording can be checked exactly.
//   listing:   "Building Files List: 1,204 folders, 53,312 files"
//   comparing: "Comparing Files [#####.....]  41%  1.2 GB of 2.9 GB, 310.5 MB/s, 0:06 left"
// `bytesPerSecond` and `secondsLeft` are negative while unknown (too early
// to tell); the line then leaves out the rate, and shows "–" for the time
// left once the rate is known. At most `width` characters.
std::string ListingLine(const std::string& stage, std::uint64_t folders, std::uint64_t files, std::size_t width);
std::string ComparingLine(const std::string& stage, std::uint64_t compared, std::uint64_t inQuestion,
                          double bytesPerSecond, double secondsLeft, std::size_t width);

// Draws the stage and its counts on one overwritten line of `err`, at most
// ten times a second (the first line of each stage at once), and clears it
// when the search closes the sink. The rate and the time left are
// CompareEstimate's (the time left the search's own forecast). `now` is the
// clock (tests pass their own); lines are cut to `width` characters.
class TerminalProgress : public ProgressSink {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::milliseconds kInterval{100};

  explicit TerminalProgress(std::ostream& err, Clock now = std::chrono::steady_clock::now, std::size_t width = 79);

  void open() override {}
  void setStage(const std::string& text) override;
  void setDetail(const std::string&) override {}
  void refresh() override;
  void close() override;
  // The line names no files: the path of the moment tells little and
  // costs a string per file.
  bool wantsDetail() override { return false; }
  bool wantsCounts() override;
  void setListed(std::uint64_t folders, std::uint64_t files) override;
  void setCompared(std::uint64_t compared, std::uint64_t inQuestion) override;
  void setTimeLeft(double seconds) override { estimate_.noteTimeLeft(seconds); }

  // Lines drawn so far (each a "\r", the line and an erase to its end).
  std::size_t linesDrawn() const { return drawn_; }

 private:
  void draw(std::chrono::steady_clock::time_point now);

  std::ostream& err_;
  Clock now_;
  std::size_t width_;
  std::string stage_;
  enum class Counts { None, Listed, Compared } counts_ = Counts::None;
  std::uint64_t folders_ = 0, files_ = 0;
  CompareEstimate estimate_;
  std::chrono::steady_clock::time_point last_{};
  bool due_ = true;     // the next refresh draws, whatever the time
  bool shown_ = false;  // a line stands on the terminal
  std::size_t drawn_ = 0;
};

}  // namespace twinsift
