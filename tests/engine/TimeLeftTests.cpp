// The time left the content check tells: the costs it learns from its own
// progress, and the forecast of the runs still to match from a sample of
// them matched first.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "TimeLeft.h"

namespace twinsift {
namespace {

TEST(TimeLeft, LearnsWhatAFileAndAByteCostAsTheirMixChanges) {
  // Costs far from where the fit starts: 50 µs a file, 3 ns a byte. First
  // small files (their opening is nearly all their cost), then large ones.
  constexpr double kFile = 50e-6, kByte = 3e-9;
  TimeLeftEstimate estimate;
  double t = 0, files = 0, bytes = 0;
  auto work = [&](double moreFiles, double fileSize) {
    files += moreFiles;
    bytes += moreFiles * fileSize;
    t += moreFiles * (kFile + fileSize * kByte);
    estimate.sample(t, files, bytes);
  };
  for (int i = 0; i < 50; ++i) work(2000, 100);
  // The small files alone tell what a file costs.
  EXPECT_NEAR(estimate.secondsFor(1000, 0), 1000 * kFile, 0.1 * 1000 * kFile);
  for (int i = 0; i < 50; ++i) work(20, 1 << 20);
  const double expected = 1000 * kFile + 1e9 * kByte;
  EXPECT_NEAR(estimate.secondsFor(1000, 1e9), expected, 0.05 * expected);
  // Samples that add nothing change nothing; neither does a stalled clock.
  const double before = estimate.secondsFor(1000, 1e9);
  estimate.sample(t, files, bytes);
  estimate.sample(t, files + 10, bytes);
  EXPECT_DOUBLE_EQ(estimate.secondsFor(1000, 1e9), before);
}

// A made-up check over runs of growing sizes whose files cost more than
// their bytes and opening alone tell (a run's cost per file jumps past
// the head block, as where a file's place on disk is asked for), matched
// as AppendContentGroups matches them: the samples first, then the others
// by size.
struct SizeRun {
  std::uint64_t size, count;
};

double CostOf(const SizeRun& r) {
  const double perFile = (r.size <= 4096 ? 50e-6 : 600e-6) + static_cast<double>(r.size) * 5e-9;
  return perFile * static_cast<double>(r.count);
}

TEST(TimeLeft, ASampleOfRunsForetellsTheRestWithinAFifth) {
  std::vector<SizeRun> runs;
  for (std::uint64_t k = 0; k < 400; ++k) runs.push_back({16 + k * k, 2 + (400 - k) * 3 % 37});
  double total = 0;
  for (const SizeRun& r : runs) total += CostOf(r);

  ContentForecast forecast;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    forecast.plan(runs[i].size, runs[i].count, ContentForecast::IsSample(i, runs.size()));
  }
  double t = 0, files = 0, bytes = 0;
  std::vector<std::pair<double, double>> told;  // (time, time left told)
  auto match = [&](std::size_t i) {
    const SizeRun& r = runs[i];
    forecast.begin(i, r.size, r.count, t);
    t += CostOf(r);
    files += static_cast<double>(r.count);
    bytes += static_cast<double>(r.count * r.size);
    forecast.end(i, t);
    told.emplace_back(t, forecast.now(t, files, bytes, 0, 0).secondsLeft);
  };
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (ContentForecast::IsSample(i, runs.size())) match(i);
  }
  const std::size_t samples = told.size();
  ASSERT_EQ(samples, runs.size() / ContentForecast::kBlock);
  EXPECT_LT(t, 0.15 * total);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (!ContentForecast::IsSample(i, runs.size())) match(i);
  }
  ASSERT_NEAR(t, total, 1e-9);
  // Told from the last sample on, all the way to the end, within a fifth
  // of the truth (while a tenth of a second or more is left).
  for (std::size_t k = samples - 1; k < told.size(); ++k) {
    const double truth = total - told[k].first;
    if (truth < 0.1) break;
    EXPECT_GE(told[k].second, 0.8 * truth) << k;
    EXPECT_LE(told[k].second, 1.2 * truth) << k;
  }
}

TEST(TimeLeft, NothingToldInTheFirstTenthOfASecondNorBeforeHalfTheSamplesAreMatchedForUnderASecond) {
  ContentForecast forecast;
  for (std::size_t i = 0; i < 64; ++i) forecast.plan(100 + i, 10, ContentForecast::IsSample(i, 64));
  EXPECT_LT(forecast.now(0.05, 10, 1000, 0, 0).secondsLeft, 0);
  forecast.begin(8, 108, 10, 0.1);
  forecast.end(8, 0.3);
  // One of the four samples matched.
  EXPECT_LT(forecast.now(0.3, 20, 2000, 0, 0).secondsLeft, 0);
  EXPECT_LT(forecast.now(0.9, 20, 2000, 0, 0).secondsLeft, 0);
  EXPECT_GE(forecast.now(1.1, 20, 2000, 0, 0).secondsLeft, 0);
  ContentForecast again;
  for (std::size_t i = 0; i < 64; ++i) again.plan(100 + i, 10, ContentForecast::IsSample(i, 64));
  again.begin(8, 108, 10, 0.1);
  again.end(8, 0.2);
  again.begin(24, 124, 10, 0.2);
  again.end(24, 0.3);
  // Two of four.
  EXPECT_GE(again.now(0.3, 30, 3000, 0, 0).secondsLeft, 0);
}

TEST(TimeLeft, BytesLeftCountHeadsWholeAndTheRestAtTheShareFilesDoneRead) {
  // Two runs of 10 files of 1 MiB: heads of 4 KiB, the rest 1 MiB - 4 KiB.
  ContentForecast forecast;
  constexpr std::uint64_t kSize = 1 << 20, kHead = 4096;
  forecast.plan(kSize, 10, false);
  forecast.plan(kSize + 1, 10, false);
  // Before any file is done, half the rest; once many files read a tenth
  // of theirs, near a tenth.
  EXPECT_DOUBLE_EQ(forecast.now(0, 0, 0, 0, 0).bytesLeft, 2 * 10 * (kHead + 0.5 * (kSize - kHead)) + 10 * 0.5);
  for (int i = 0; i < 1000; ++i) forecast.fileDone(kSize - kHead, (kSize - kHead) / 10);
  EXPECT_NEAR(forecast.share(), 0.1, 0.01);
  // The run in hand counts as it tells; the other as forecast.
  forecast.begin(0, kSize, 10, 0);
  const double left = forecast.now(0.5, 10, 5000, 3, 777).bytesLeft;
  EXPECT_NEAR(left, 777 + 10 * (kHead + forecast.share() * (kSize + 1 - kHead)), 1);
}

}  // namespace
}  // namespace twinsift
