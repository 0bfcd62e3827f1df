/*
 * Turns search counts into one line of progress text and keeps that line redrawn in place on a
 * stream. ListingLine and ComparingLine only format, from their arguments alone; TerminalProgress
 * stores the current stage, which kind of counts came last, and when it last drew. setStage and
 * close make the next refresh draw at once; otherwise refresh waits for kInterval to pass since
 * the last draw. draw picks the formatter by the kind of counts, then writes a carriage return,
 * the line, and an erase to the end of the line.
 */
#include "ProgressLine.h"

#include <algorithm>
#include <cstdio>

namespace twinsift {
namespace {

// "1,234,567"
std::string Grouped(std::uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes wherever the digits still to come are a multiple of three: 1234567 gets commas
    // before index 1 and index 4, giving "1,234,567".
    if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string Cut(std::string line, std::size_t width) {
  // Width is counted in bytes.
  if (line.size() > width) line.resize(width);
  return line;
}

}  // namespace

std::string ListingLine(const std::string& stage, std::uint64_t folders, std::uint64_t files, std::size_t width) {
  return Cut(stage + ": " + Grouped(folders) + (folders == 1 ? " folder, " : " folders, ") + Grouped(files) +
                 (files == 1 ? " file" : " files"),
             width);
}

std::string ComparingLine(const std::string& stage, std::uint64_t compared, std::uint64_t inQuestion,
                          double bytesPerSecond, double secondsLeft, std::size_t width) {
  constexpr int kBar = 10;
  // Raising the total to at least the compared count keeps the fraction at most 1 and "X of Y"
  // with X never above Y.
  inQuestion = std::max(inQuestion, compared);
  // Nothing in question counts as finished: a full bar at 100%.
  const double fraction = inQuestion == 0 ? 1.0 : static_cast<double>(compared) / static_cast<double>(inQuestion);
  // For example, 41 of 100 gives fraction 0.41, so 4 filled marks and 41%.
  const int filled = std::clamp(static_cast<int>(fraction * kBar), 0, kBar);
  const std::string bar = " [" + std::string(static_cast<std::size_t>(filled), '#') +
                          std::string(static_cast<std::size_t>(kBar - filled), '.') + "]";
  char percent[8];
  std::snprintf(percent, sizeof percent, "%3d%%", std::clamp(static_cast<int>(fraction * 100), 0, 100));
  std::string rest = std::string(" ") + percent + "  " + ShortBytes(static_cast<double>(compared)) + " of " +
                     ShortBytes(static_cast<double>(inQuestion));
  if (bytesPerSecond >= 0) rest += ", " + ShortBytes(bytesPerSecond) + "/s";
  if (bytesPerSecond >= 0 || secondsLeft >= 0) rest += ", " + TimeLeftText(secondsLeft);
  // A narrow terminal loses the bar before the numbers.
  if (stage.size() + bar.size() + rest.size() <= width) return stage + bar + rest;
  return Cut(stage + rest, width);
}

TerminalProgress::TerminalProgress(std::ostream& err, Clock now, std::size_t width)
    : err_(err), now_(std::move(now)), width_(width) {}

void TerminalProgress::setStage(const std::string& text) {
  // Repeating the current stage keeps its counts and its pacing.
  if (text == stage_) return;
  stage_ = text;
  // Counts from the previous stage must not be shown under the new one.
  counts_ = Counts::None;
  due_ = true;
}

bool TerminalProgress::wantsCounts() { return due_ || now_() - last_ >= kInterval; }

void TerminalProgress::setListed(std::uint64_t folders, std::uint64_t files) {
  counts_ = Counts::Listed;
  folders_ = folders;
  files_ = files;
}

void TerminalProgress::setCompared(std::uint64_t compared, std::uint64_t inQuestion) {
  estimate_.note(compared, inQuestion, now_());
  counts_ = Counts::Compared;
}

void TerminalProgress::refresh() {
  const auto now = now_();
  if (!due_ && now - last_ < kInterval) return;
  draw(now);
}

void TerminalProgress::draw(std::chrono::steady_clock::time_point now) {
  due_ = false;
  last_ = now;
  std::string line;
  switch (counts_) {
    case Counts::None:
      line = Cut(stage_, width_);
      break;
    case Counts::Listed:
      line = ListingLine(stage_, folders_, files_, width_);
      break;
    case Counts::Compared:
      line = ComparingLine(stage_, estimate_.compared(), estimate_.inQuestion(), estimate_.bytesPerSecond(now),
                           estimate_.secondsLeft(), width_);
      break;
  }
  // An empty line writes nothing and leaves shown_ and the count of drawn lines as they were.
  if (line.empty()) return;
  err_ << "\r" << line << "\x1b[K" << std::flush;
  shown_ = true;
  ++drawn_;
}

void TerminalProgress::close() {
  // due_ is set below so that a stage after closing draws at once.
  if (shown_) err_ << "\r\x1b[K" << std::flush;
  shown_ = false;
  due_ = true;
}

}  // namespace twinsift
