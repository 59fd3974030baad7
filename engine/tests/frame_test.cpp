/*
 * Checks FrameHistory, a fixed-capacity ring of per-frame timing records, and the summary and text
 * it produces. Frames are driven by hand through begin_frame, add_wait and end_frame against a
 * fake clock, so each cpu time (span less waits) and present interval (this end less the previous
 * end) is exact. The tests cover nearest-rank percentiles, the missed-frame rule, millisecond
 * formatting with half-away-from-zero rounding, and the ring's wrap, forgetting, late GPU times
 * and recent means.
 */
#include "engine/frame.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <vector>

namespace qm_engine {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// A fixed start instant; every expected time below is an exact offset from it.
const Instant kT0 = Instant(std::chrono::seconds(500));

// Builds a record that sets only the present interval and cpu time, leaving the other fields at
// FrameTimes' defaults.
FrameTimes with_present(std::optional<Duration> present, Duration cpu = Duration(0)) {
  FrameTimes r;
  r.cpu = cpu;
  r.present_interval = present;
  return r;
}

// With nearest rank, the p-th percentile of n sorted samples is the ceil(p·n/100)-th. Two samples
// give ranks 1 and 2 for p50 and p99, and a hundred give ranks 50 and 99.
TEST(FrameStats, NearestRankPercentiles) {
  // One sample: everything is that sample.
  auto one = FrameHistory::summary(std::vector{with_present(milliseconds(7))});
  ASSERT_TRUE(one.present);
  EXPECT_EQ(*one.present, (FrameStats{milliseconds(7), milliseconds(7), milliseconds(7)}));

  // Two samples a <= b, given out of order: p50 = a, p99 = b.
  auto two = FrameHistory::summary(
      std::vector{with_present(milliseconds(9)), with_present(milliseconds(3))});
  EXPECT_EQ(*two.present, (FrameStats{milliseconds(3), milliseconds(9), milliseconds(9)}));

  // One hundred samples 1..100 ms, reversed: p50 the 50th smallest, p99 the 99th.
  std::vector<FrameTimes> hundred;
  for (int i = 100; i >= 1; --i) hundred.push_back(with_present(milliseconds(i)));
  auto h = FrameHistory::summary(hundred);
  EXPECT_EQ(*h.present, (FrameStats{milliseconds(50), milliseconds(99), milliseconds(100)}));
}

struct MissedRow {
  std::vector<std::int64_t> present_ns;
  std::size_t missed;
};

// Missed frames are present intervals above 1.5 × the median, in integer nanoseconds. In {10, 10,
// 10, 40, 31} the median is 10 and the threshold 15, so 40 and 31 count. An empty list counts
// none.
TEST(FrameStats, MissedFramesLieStrictlyAboveOneAndAHalfMedians) {
  const MissedRow rows[] = {
      {{10, 10, 15}, 0},  // exactly 1.5 × the median is not missed
      {{10, 10, 16}, 1}, {{10, 10, 10, 40, 31}, 2},
      {{1, 1, 2}, 1},  // median 1 ns: threshold 1 × 3 / 2 = 1 ns
      {{}, 0},
  };
  for (const MissedRow& row : rows) {
    std::vector<FrameTimes> records;
    for (auto ns : row.present_ns) records.push_back(with_present(nanoseconds(ns)));
    records.push_back(with_present(std::nullopt));  // never counted
    EXPECT_EQ(FrameHistory::summary(records).missed, row.missed);
  }
}

// An empty list gives the default summary, which prints zero counts and n/a for each absent
// statistic.
TEST(FrameStats, SummaryOfNothing) {
  const FrameSummary empty = FrameHistory::summary({});
  EXPECT_EQ(empty, FrameSummary{});
  EXPECT_EQ(empty.to_string(), "0 frames, 0 draws; cpu n/a; present n/a, 0 missed; gpu n/a");
}

// Durations print as milliseconds with three decimals: 16'666'667 ns is 16.6666667 ms and shows as
// 16.667.
TEST(FrameStats, SummaryText) {
  FrameSummary summary;
  summary.frames = 240;
  summary.draws = 812;
  summary.missed = 3;
  summary.cpu = FrameStats{microseconds(4120), microseconds(9870), microseconds(12004)};
  summary.present = FrameStats{nanoseconds(16'666'667), microseconds(17250), microseconds(33401)};
  EXPECT_EQ(summary.to_string(),
            "240 frames, 812 draws; cpu p50 4.120 p99 9.870 max 12.004 ms; present p50 16.667 "
            "p99 17.250 max 33.401 ms, 3 missed; gpu n/a");
  // Halves round away from zero from the integer nanoseconds.
  summary.gpu = FrameStats{nanoseconds(4'500), nanoseconds(1'234'500), nanoseconds(33'401'500)};
  EXPECT_EQ(qm_engine::to_string(summary.gpu), "p50 0.005 p99 1.235 max 33.402 ms");
}

// draws is the largest per-frame count, 9, not the total of 21. The cpu p50 of {1, 2, 3} ms is
// rank ceil(1.5) = 2. The gpu and present stats cover only records that carry them, so there is
// one gpu sample and no present samples.
TEST(FrameStats, SummaryCountsCpuGpuAndLargestDrawCount) {
  std::vector<FrameTimes> records(3);
  records[0].cpu = milliseconds(2);
  records[0].draws = 5;
  records[1].cpu = milliseconds(1);
  records[1].draws = 9;
  records[1].gpu = milliseconds(4);
  records[2].cpu = milliseconds(3);
  records[2].draws = 7;
  const FrameSummary s = FrameHistory::summary(records);
  EXPECT_EQ(s.frames, 3u);
  EXPECT_EQ(s.draws, 9u);
  EXPECT_EQ(*s.cpu, (FrameStats{milliseconds(2), milliseconds(3), milliseconds(3)}));
  EXPECT_EQ(*s.gpu, (FrameStats{milliseconds(4), milliseconds(4), milliseconds(4)}));
  EXPECT_EQ(s.present, std::nullopt);
}

struct CsvRow {
  FrameTimes times;
  const char* row;
};

// Fields go in header order, and an absent optional leaves its cell empty. 999'600 ns rounds up to
// 1.000, and Duration::max, which is 9'223'372'036'854'775'807 ns, prints rounded as
// 9223372036854.776.
TEST(FrameTimes, CsvRows) {
  const CsvRow rows[] = {
      {{0, microseconds(4120), microseconds(1003), std::nullopt, std::nullopt, 37, 12},
       "0,4.120,1.003,,,37,12"},
      {{17, nanoseconds(1), Duration(0), milliseconds(16), microseconds(2500), 0, 0},
       "17,0.000,0.000,16.000,2.500,0,0"},
      {{3, nanoseconds(999'600), Duration(0), nanoseconds(1'234'567), std::nullopt, 1, 2},
       "3,1.000,0.000,1.235,,1,2"},
      // exact halves round away from zero, from the integer nanoseconds
      {{4, nanoseconds(4'500), nanoseconds(1'234'500), nanoseconds(16'666'500), nanoseconds(499), 1,
        2},
       "4,0.005,1.235,16.667,0.000,1,2"},
      {{5, nanoseconds(999'500), nanoseconds(7'500), nanoseconds(2'500), nanoseconds(1'499), 0, 0},
       "5,1.000,0.008,0.003,0.001,0,0"},
      {{6, std::chrono::seconds(3) + nanoseconds(33'401'500), Duration(0), std::nullopt,
        Duration::max(), 0, 0},
       "6,3033.402,0.000,,9223372036854.776,0,0"},
  };
  for (const CsvRow& row : rows) {
    EXPECT_EQ(row.times.csv_row(), row.row);
  }
  EXPECT_STREQ(kFrameTimesCsvHeader,
               "frame,cpu_ms,wait_ms,present_interval_ms,gpu_ms,draws,prepass_draws");
}

// Draws one frame of `span` with `wait` blocked, `gap` after the previous frame's start.
void draw(FrameHistory& history, Instant& clock, milliseconds span,
          milliseconds wait = milliseconds(0)) {
  // Only the frame's own span moves the clock; a caller that wants idle time between frames
  // advances it first.
  history.begin_frame(clock);
  history.add_wait(wait);
  clock += span;
  history.end_frame(clock, 10, 4);
}

// The first frame spans 10 ms with 3 ms waited, so its cpu time is 7 ms. The second starts 6 ms
// after that and ends at 18 ms, so its present interval is 18 − 10 = 8 ms.
TEST(FrameHistory, RecordsCpuWaitAndPresentIntervals) {
  FrameHistory history(8);
  Instant clock = kT0;
  EXPECT_EQ(history.begin_frame(clock), 0u);
  history.add_wait(milliseconds(1));
  history.add_wait(milliseconds(2));
  clock += milliseconds(10);
  history.end_frame(clock, 3, 1);
  clock += milliseconds(6);
  draw(history, clock, milliseconds(2), milliseconds(5));  // waits exceed the span: cpu 0

  const auto records = history.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0],
            (FrameTimes{0, milliseconds(7), milliseconds(3), std::nullopt, std::nullopt, 3, 1}));
  EXPECT_EQ(records[1].frame, 1u);
  EXPECT_EQ(records[1].cpu, Duration(0));
  EXPECT_EQ(records[1].present_interval, milliseconds(8));
}

// Frame 0 ends at 5 ms. Frame 1 is abandoned, so frame 2, the next one drawn, gets no present
// interval. Frame 3 ends 5 ms after frame 2. forget_previous_end then leaves frame 4 without an
// interval, while its 4 ms span less 1 ms of wait gives 3 ms of cpu.
TEST(FrameHistory, AbandonAndForgetClearThePresentInterval) {
  FrameHistory history(8);
  Instant clock = kT0;
  draw(history, clock, milliseconds(5));
  history.begin_frame(clock);
  history.abandon_frame();
  history.end_frame(clock + milliseconds(1), 1, 1);  // nothing in progress: no record
  EXPECT_EQ(history.size(), 1u);
  draw(history, clock, milliseconds(5));
  draw(history, clock, milliseconds(5));
  history.forget_previous_end();
  draw(history, clock, milliseconds(4), milliseconds(1));
  const auto records = history.records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[1].frame, 2u);  // the abandoned frame used number 1
  EXPECT_EQ(records[1].present_interval, std::nullopt);
  EXPECT_EQ(records[2].present_interval, milliseconds(5));
  EXPECT_EQ(records[3].present_interval, std::nullopt);
  EXPECT_EQ(records[3].cpu, milliseconds(3));
  EXPECT_EQ(records[3].wait, milliseconds(1));
}

TEST(FrameHistory, EndWithoutBeginAppendsNothing) {
  FrameHistory history(4);
  history.end_frame(kT0, 1, 1);
  EXPECT_EQ(history.size(), 0u);
}

// Frames 0 to 2 share one slot, each overwriting the last, which leaves frame 2.
TEST(FrameHistory, CapacityOneKeepsOnlyTheLatest) {
  FrameHistory history(1);
  Instant clock = kT0;
  for (int i = 0; i < 3; ++i) draw(history, clock, milliseconds(1));
  const auto records = history.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].frame, 2u);
}

// EXPECT_DEATH matches the message as a regular expression, hence the escaped parenthesis.
TEST(FrameHistory, CapacityZeroIsRefused) {
  EXPECT_DEATH(FrameHistory history(0),
               "internal error: frame history needs room for at least one frame \\(failed");
}

// The first wait fills the duration to its maximum; one more nanosecond must abort rather than
// wrap.
TEST(FrameHistory, WaitOverflowIsRefused) {
  FrameHistory history(2);
  history.begin_frame(kT0);
  history.add_wait(Duration::max());
  EXPECT_DEATH(history.add_wait(nanoseconds(1)),
               "internal error: overflow when adding durations \\(failed");
}

// GPU times arrive by frame number after the frame has ended; with capacity 3 after five frames,
// frame 3 is the middle record.
TEST(FrameHistory, GpuTimeReachesOnlyRecordsStillInTheRing) {
  FrameHistory history(3);
  Instant clock = kT0;
  for (int i = 0; i < 5; ++i) draw(history, clock, milliseconds(1));  // frames 2, 3, 4 remain
  history.set_gpu_time(3, milliseconds(7));
  history.set_gpu_time(1, milliseconds(9));  // dropped from the ring: ignored
  history.set_gpu_time(9, milliseconds(9));  // not drawn yet: ignored
  const auto records = history.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].gpu, std::nullopt);
  EXPECT_EQ(records[1].gpu, milliseconds(7));
  EXPECT_EQ(records[2].gpu, std::nullopt);
}

std::vector<std::uint64_t> numbers(
    const std::pair<std::span<const FrameTimes>, std::span<const FrameTimes>>& pieces) {
  std::vector<std::uint64_t> out;
  for (const auto& r : pieces.first) out.push_back(r.frame);
  for (const auto& r : pieces.second) out.push_back(r.frame);
  return out;
}

// since(n) yields the held records numbered n or later. After six frames in four slots, frames 4
// and 5 have overwritten the slots of frames 0 and 1, so since(2) gives frames 2 and 3 as the
// first span and frames 4 and 5 as the second.
TEST(FrameHistory, SinceGivesNewRowsAcrossTheWrap) {
  FrameHistory history(4);
  Instant clock = kT0;
  for (int i = 0; i < 3; ++i) draw(history, clock, milliseconds(1));
  EXPECT_EQ(numbers(history.since(0)), (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_EQ(numbers(history.since(2)), (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(numbers(history.since(3)), (std::vector<std::uint64_t>{}));
  for (int i = 0; i < 3; ++i) draw(history, clock, milliseconds(1));  // ring holds 2..5
  EXPECT_EQ(numbers(history.since(0)), (std::vector<std::uint64_t>{2, 3, 4, 5}));
  EXPECT_EQ(numbers(history.since(3)), (std::vector<std::uint64_t>{3, 4, 5}));
  EXPECT_EQ(numbers(history.since(5)), (std::vector<std::uint64_t>{5}));
  const auto pieces = history.since(2);
  EXPECT_EQ(pieces.first.size() + pieces.second.size(), 4u);
  EXPECT_FALSE(pieces.second.empty());  // really two pieces after the wrap
  EXPECT_EQ(numbers(history.since(6)), (std::vector<std::uint64_t>{}));
}

TEST(FrameHistory, RecentStatsOverTheNewestRecords) {
  FrameHistory history(8);
  EXPECT_EQ(history.recent_stats(120), RecentStats{});

  Instant clock = kT0;
  draw(history, clock, milliseconds(4));
  clock += milliseconds(6);
  draw(history, clock, milliseconds(2));
  clock += milliseconds(1);
  draw(history, clock, milliseconds(3));
  history.set_gpu_time(1, milliseconds(5));
  history.set_gpu_time(2, milliseconds(2));

  const RecentStats all = history.recent_stats(120);
  EXPECT_EQ(all.frames, 3u);
  EXPECT_EQ(all.cpu_mean, milliseconds(3));
  EXPECT_EQ(all.cpu_max, milliseconds(4));
  EXPECT_EQ(all.present_mean, microseconds(6000));  // (8 + 4) / 2
  EXPECT_EQ(all.present_max, milliseconds(8));
  EXPECT_EQ(all.gpu_mean, microseconds(3500));
  EXPECT_EQ(all.gpu_max, milliseconds(5));

  const RecentStats last = history.recent_stats(1);
  EXPECT_EQ(last.frames, 1u);
  EXPECT_EQ(last.cpu_mean, milliseconds(3));
  EXPECT_EQ(last.present_mean, milliseconds(4));
  EXPECT_EQ(last.gpu_mean, milliseconds(2));
}

// cpu times of 1 and 2 ns average 1.5 ns, which truncates to 1; no frame has a GPU time, so that
// mean is absent.
TEST(FrameHistory, RecentMeansTruncateToWholeNanoseconds) {
  FrameHistory history(4);
  Instant clock = kT0;
  history.begin_frame(clock);
  history.end_frame(clock + nanoseconds(1), 0, 0);
  history.begin_frame(clock);
  history.end_frame(clock + nanoseconds(2), 0, 0);
  EXPECT_EQ(history.recent_stats(2).cpu_mean, nanoseconds(1));  // 3 / 2
  EXPECT_EQ(history.recent_stats(2).gpu_mean, std::nullopt);
}

}  // namespace
}  // namespace qm_engine
