// How long the content check still takes, from what it did so far.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace twinsift {

// Learns what one opened file and one byte read cost from samples of the
// check's own progress, and tells the time that more of both will take.
//
// The two costs are told apart by how their mix changes: the check takes
// sizes from the smallest up, so its first seconds open many small files
// and its last read a few large ones. Each sample adds the stretch since
// the one before (its seconds, files and bytes) to a least-squares fit of
// seconds = a * files + b * bytes, which starts from what a local disk
// with a warm cache costs (weighed as 20 ms of each alone),
// so that a cost the samples can't tell yet stays near that until they
// can.
class TimeLeftEstimate {
 public:
  // `seconds` since the check began, files opened and bytes read by then;
  // each sample's counts are at least the last one's.
  void sample(double seconds, double opened, double bytes);
  // The seconds `files` more opens and `bytes` more bytes take, at the
  // costs learned so far.
  double secondsFor(double files, double bytes) const;
  // Seconds since the check began at the last sample.
  double elapsed() const { return last_.seconds; }

  // Where the fit starts: a file opened, checked and closed, and a byte
  // read and summed, each on a local disk with a warm cache.
  static constexpr double kFileCost = 20e-6;
  static constexpr double kByteCost = 1e-9;
  static constexpr double kPriorSeconds = 0.02;

 private:
  struct Point {
    double seconds = 0, files = 0, bytes = 0;
  };
  void fit();

  Point last_;
  // The normal equations' sums, in units of the starting costs (a file
  // counts kFileCost seconds, a byte kByteCost), so both stay near 1.
  double ff_ = 0, fb_ = 0, bb_ = 0, ft_ = 0, bt_ = 0;
  double fileCost_ = kFileCost, byteCost_ = kByteCost;
};

// The forecast of what the content check still reads and how long that
// takes, for the progress counts.
//
// The check matches runs of equal sizes from the smallest up, and what a
// file costs changes with its size (small files cost their opening, large
// ones their bytes, and the reads between differ again), so the first
// runs alone tell little of the last. So a sample is matched first: in
// every block of kBlock consecutive runs (by size), the one in its middle.
// Each sample stands for its block: the other runs of the block take as
// long per file as it took, times how the other runs matched so far took
// against what their samples said (which follows the machine's load and
// evens out a sample that happened to be slow). A block whose sample is
// not matched yet (and the samples themselves) are forecast from the costs
// TimeLeftEstimate learns. The runs being matched are forecast by what
// they still have to open and read, at those costs. Runs may be matched
// several at once, on threads of their own: a run's seconds are then the
// seconds it was in hand, and their sum over the time they took tells how
// many went at once. Safe to call from several threads.
class ContentForecast {
 public:
  static constexpr std::size_t kBlock = 16;

  // Whether the `index`th run (counted from 0, by size) is a sample, of
  // `runs` runs in all. With fewer runs than half a block, none is.
  static bool IsSample(std::size_t index, std::size_t runs) {
    return index % kBlock == kBlock / 2 && runs > kBlock / 2;
  }

  // Before the first run is matched: each run in turn, by size.
  void plan(std::uint64_t size, std::uint64_t count, bool sample);
  // A run (by its index in the plan) is matched from `seconds` since the
  // check began, and has been matched at `seconds`.
  void begin(std::size_t index, std::uint64_t size, std::uint64_t count, double seconds);
  void end(std::size_t index, double seconds);
  // Of files done, the bytes past their heads that they were planned to
  // read (their sizes less the heads) and that they read: the share of
  // such bytes that files still to come will read.
  void fileDone(std::uint64_t restPlanned, std::uint64_t restRead);
  double share() const;

  struct Now {
    double bytesLeft;    // the bytes still to read
    double secondsLeft;  // negative while too early to tell
  };
  // At `seconds` since the check began, with `opened` files opened and
  // `read` bytes read so far, and the runs being matched still to open
  // `runFiles` files and read some `runBytes` bytes.
  Now now(double seconds, double opened, double read, double runFiles, double runBytes);

 private:
  struct Block {
    // The runs of the block not yet begun, but its sample: files, and
    // bytes of their heads and past them.
    std::uint64_t files = 0, heads = 0, rest = 0;
    // Its sample: files, bytes as above, and once matched its seconds.
    bool sampled = false, sampleBegun = false, sampleDone = false;
    std::uint64_t sampleFiles = 0, sampleHeads = 0, sampleRest = 0;
    double sampleSeconds = 0;
  };
  // The seconds a file of block `b` takes by its sample (or the last
  // sample before it, for a block without one); negative when there is
  // none yet.
  double perFile(std::size_t b) const;
  double shareLocked() const;

  mutable std::mutex mutex_;
  std::vector<Block> blocks_;
  std::size_t runs_ = 0;
  // Runs matched after the samples: the seconds they took, and the seconds
  // their samples said they would.
  double otherSeconds_ = 0, otherForetold_ = 0;
  std::size_t samples_ = 0, samplesDone_ = 0;
  // The runs in hand: index, files, and when each began; the seconds runs
  // were in hand in all, and when the first began and the last ended.
  struct InHand {
    std::size_t index;
    std::uint64_t files;
    double begun;
  };
  std::vector<InHand> inHand_;
  double handSeconds_ = 0, firstBegun_ = -1, lastEnded_ = 0;
  std::uint64_t restPlannedDone_ = 0, restReadDone_ = 0;
  TimeLeftEstimate costs_;
};

}  // namespace twinsift
