#include "TimeLeft.h"

#include <algorithm>

namespace twinsift {

void TimeLeftEstimate::sample(double seconds, double opened, double bytes) {
  const double dt = seconds - last_.seconds;
  const double df = (opened - last_.files) * kFileCost;
  const double db = (bytes - last_.bytes) * kByteCost;
  last_ = {seconds, opened, bytes};
  if (dt <= 0 || (df <= 0 && db <= 0)) return;
  ff_ += df * df;
  fb_ += df * db;
  bb_ += db * db;
  ft_ += df * dt;
  bt_ += db * dt;
  fit();
}

void TimeLeftEstimate::fit() {
  // Scaled costs x (files) and y (bytes), 1 at the starting costs, each
  // pulled towards 1 as strongly as kPriorSeconds of work of that kind
  // alone would pull it.
  const double p = kPriorSeconds * kPriorSeconds;
  const double a11 = ff_ + p, a12 = fb_, a22 = bb_ + p;
  const double r1 = ft_ + p, r2 = bt_ + p;
  const double det = a11 * a22 - a12 * a12;
  double x = (r1 * a22 - r2 * a12) / det;
  double y = (a11 * r2 - a12 * r1) / det;
  // Neither cost is below nothing: where the fit says so, the other alone
  // explains the time.
  if (x < 0) {
    x = 0;
    y = r2 / a22;
  } else if (y < 0) {
    y = 0;
    x = r1 / a11;
  }
  fileCost_ = x * kFileCost;
  byteCost_ = y * kByteCost;
}

double TimeLeftEstimate::secondsFor(double files, double bytes) const {
  return std::max(0.0, files) * fileCost_ + std::max(0.0, bytes) * byteCost_;
}

namespace {

constexpr std::uint64_t kHead = 4096;

std::uint64_t HeadOf(std::uint64_t size) { return size < kHead ? size : kHead; }

}  // namespace

void ContentForecast::plan(std::uint64_t size, std::uint64_t count, bool sample) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::size_t b = runs_++ / kBlock;
  if (blocks_.size() <= b) blocks_.resize(b + 1);
  Block& block = blocks_[b];
  const std::uint64_t heads = HeadOf(size) * count, rest = (size - HeadOf(size)) * count;
  if (sample) {
    block.sampled = true;
    block.sampleFiles = count;
    block.sampleHeads = heads;
    block.sampleRest = rest;
    ++samples_;
  } else {
    block.files += count;
    block.heads += heads;
    block.rest += rest;
  }
}

void ContentForecast::begin(std::size_t index, std::uint64_t size, std::uint64_t count, double seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  Block& block = blocks_[index / kBlock];
  if (IsSample(index, runs_)) {
    block.sampleBegun = true;
  } else {
    block.files -= count;
    block.heads -= HeadOf(size) * count;
    block.rest -= (size - HeadOf(size)) * count;
  }
  inHand_.push_back({index, count, seconds});
  if (firstBegun_ < 0) firstBegun_ = seconds;
}

void ContentForecast::end(std::size_t index, double seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  InHand run{index, 0, seconds};
  for (auto it = inHand_.begin(); it != inHand_.end(); ++it) {
    if (it->index != index) continue;
    run = *it;
    inHand_.erase(it);
    break;
  }
  const double took = seconds - run.begun;
  handSeconds_ += took;
  lastEnded_ = std::max(lastEnded_, seconds);
  if (!IsSample(index, runs_)) {
    const double rate = perFile(index / kBlock);
    if (rate >= 0) {
      otherSeconds_ += took;
      otherForetold_ += rate * static_cast<double>(run.files);
    }
    return;
  }
  Block& block = blocks_[index / kBlock];
  block.sampleDone = true;
  block.sampleSeconds = took;
  ++samplesDone_;
}

double ContentForecast::perFile(std::size_t b) const {
  for (std::size_t k = b + 1; k-- > 0;) {
    const Block& block = blocks_[k];
    if (block.sampleDone && block.sampleFiles > 0) {
      return block.sampleSeconds / static_cast<double>(block.sampleFiles);
    }
    // Only a block without a sample of its own borrows one.
    if (block.sampled) return -1;
  }
  return -1;
}

void ContentForecast::fileDone(std::uint64_t restPlanned, std::uint64_t restRead) {
  std::lock_guard<std::mutex> lock(mutex_);
  restPlannedDone_ += restPlanned;
  restReadDone_ += restRead;
}

double ContentForecast::share() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return shareLocked();
}

double ContentForecast::shareLocked() const {
  // Half until files done tell otherwise, weighed as 16 MiB of them.
  constexpr double kGuessWeight = 16u << 20;
  return (static_cast<double>(restReadDone_) + 0.5 * kGuessWeight) /
         (static_cast<double>(restPlannedDone_) + kGuessWeight);
}

ContentForecast::Now ContentForecast::now(double seconds, double opened, double read, double runFiles,
                                          double runBytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  costs_.sample(seconds, opened, read);
  const double part = shareLocked();
  double bytes = runBytes;
  // The runs in hand, at the costs learned (in the time of the whole
  // check, so however many go at once).
  const double inHand = costs_.secondsFor(runFiles, runBytes);
  // The others by their blocks' samples, in seconds a run was in hand;
  // how many runs went at once turns those into the check's time.
  double left = 0;
  // How the runs matched after the samples took against their samples,
  // drawn towards 1 while they are few (as if a quarter second of them
  // had gone as foretold).
  constexpr double kEvenSeconds = 0.25;
  const double drift = (otherSeconds_ + kEvenSeconds) / (otherForetold_ + kEvenSeconds);
  const double span = lastEnded_ - firstBegun_;
  const double atOnce = span > 0 && handSeconds_ > 0 ? std::max(1.0, handSeconds_ / span) : 1.0;
  // The last matched sample's seconds a file, for a block that has none
  // of its own (the last one, when its middle run is missing).
  double rate = -1;
  double learned = 0;  // forecast at the costs learned, in the check's time
  for (const Block& block : blocks_) {
    const double blockBytes = static_cast<double>(block.heads) + part * static_cast<double>(block.rest);
    bytes += blockBytes;
    if (block.sampleDone && block.sampleFiles > 0) {
      rate = block.sampleSeconds / static_cast<double>(block.sampleFiles);
    }
    const bool ownRate = block.sampleDone || !block.sampled;
    if (rate >= 0 && ownRate) {
      left += drift * rate * static_cast<double>(block.files);
    } else {
      learned += costs_.secondsFor(static_cast<double>(block.files), blockBytes);
    }
    if (block.sampled && !block.sampleBegun) {
      const double sampleBytes = static_cast<double>(block.sampleHeads) + part * static_cast<double>(block.sampleRest);
      bytes += sampleBytes;
      learned += costs_.secondsFor(static_cast<double>(block.sampleFiles), sampleBytes);
    }
  }
  left = left / atOnce + learned + inHand;
  // Trusted once half the samples are matched (or after a second, however
  // far the samples got), and not in the first tenth of a second.
  const bool trusted = seconds >= 0.1 && (2 * samplesDone_ >= samples_ || seconds >= 1.0);
  return {bytes, trusted ? left : -1};
}

}  // namespace twinsift
