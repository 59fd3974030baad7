/*
 * Tests the pass tables and the pass-timing arithmetic. The name, id and trace-key tables and the
 * frame order are checked row by row against the Pass values. PassTimings is fed CPU and GPU
 * samples to check its smoothing, totals, saturation, restart and reset, per-frame take and text
 * form. The GPU-timer helpers ticks_to_duration, read_slot and read_slots are checked on tick
 * lists that are valid, out of order, empty and overflowing, with normal and degenerate periods.
 */
#include "render/timings.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <vector>

namespace qm_render {
namespace {

using namespace std::chrono_literals;

// Each row ties a Pass to its numeric id, its display name and its trace key. A key differs from
// its name only where the name contains a space, which the key replaces with an underscore.
TEST(Pass, NameTables) {
  struct Row {
    Pass pass;
    std::uint8_t id;
    std::string_view name;
    std::string_view key;
  };
  constexpr Row kRows[] = {
      {Pass::Cull, 0, "cull", "cull"},
      {Pass::Shadow, 1, "shadow", "shadow"},
      {Pass::Prepass, 2, "prepass", "prepass"},
      {Pass::Scene, 3, "scene", "scene"},
      {Pass::Blend, 4, "blend", "blend"},
      {Pass::ToneMap, 5, "tone map", "tone_map"},
      {Pass::Overlay, 6, "overlay", "overlay"},
      {Pass::Skin, 7, "skin", "skin"},
      {Pass::Characters, 8, "characters", "characters"},
      {Pass::Casters, 9, "casters", "casters"},
      {Pass::Sky, 10, "sky", "sky"},
      {Pass::Water, 11, "water", "water"},
      {Pass::LightCull, 12, "light cull", "light_cull"},
      {Pass::LightShadow, 13, "light shadow", "light_shadow"},
      {Pass::Taa, 14, "taa", "taa"},
      {Pass::Bloom, 15, "bloom", "bloom"},
      {Pass::Ao, 16, "ao", "ao"},
      {Pass::Particles, 17, "particles", "particles"},
      {Pass::Overheads, 18, "overheads", "overheads"},
      {Pass::Ui, 19, "ui", "ui"},
  };
  // Fails to compile if a pass is added to kPassCount without a row here.
  static_assert(std::size(kRows) == kPassCount);
  for (std::size_t i = 0; i < kPassCount; ++i) {
    const Row& row = kRows[i];
    SCOPED_TRACE(row.name);
    EXPECT_EQ(static_cast<std::uint8_t>(row.pass), row.id);
    // Row i must also be kPasses[i], so kPasses lists the passes in id order.
    EXPECT_EQ(kPasses[i], row.pass);
    EXPECT_EQ(pass_name(row.pass), row.name);
    EXPECT_EQ(pass_trace_key(row.pass), row.key);
  }
}

// kPosition is indexed by id. Skin (id 7) has position 1 and Overlay (id 6) has position 20, which
// the test name refers to.
TEST(Pass, FrameOrderIsAPermutationStartingWithSkinAndEndingWithOverlay) {
  // Positions 1 to 20 of the frame, by id.
  constexpr int kPosition[kPassCount] = {2,  4,  7, 8, 14, 17, 20, 1,  9,  5,
                                         11, 12, 3, 6, 15, 16, 10, 13, 18, 19};
  std::set<Pass> seen;
  for (std::size_t i = 0; i < kPassCount; ++i) {
    const Pass pass = kPassFrameOrder[i];
    EXPECT_EQ(kPosition[index(pass)], static_cast<int>(i) + 1) << pass_name(pass);
    seen.insert(pass);
  }
  // With each of the 20 positions matched, a set of 20 distinct passes shows that no pass is
  // repeated or left out.
  EXPECT_EQ(seen.size(), kPassCount);
}

TEST(PassTimings, SmoothingTakesTheFirstSampleThenMovesFivePercent) {
  struct Row {
    std::vector<Duration> samples;
    double smoothed;
    Duration total;
  };
  // Each later sample moves the smoothed value 5% of the way towards it. 2 then 4 gives 2 + 0.05 ×
  // (4 − 2) = 2.1, and a further 0 gives 2.1 − 0.05 × 2.1 = 1.995. Totals add the raw samples; 3 s
  // gives a smoothed 3000, so smoothed values are in milliseconds.
  const Row rows[] = {
      {{2ms}, 2.0, 2ms},       {{2ms, 4ms}, 2.1, 6ms}, {{2ms, 4ms, 0ms}, 2.1 - 0.05 * 2.1, 6ms},
      {{1500us}, 1.5, 1500us}, {{3s}, 3000.0, 3s},
  };
  for (const Row& row : rows) {
    PassTimings cpu_side;
    PassTimings gpu_side;
    for (Duration d : row.samples) {
      cpu_side.record_cpu(Pass::Scene, d);
      gpu_side.record_gpu(Pass::Scene, d);
    }
    // The CPU and GPU sides must smooth and total identically, so each row is checked on both.
    for (const PassStat& stat : {cpu_side.cpu(Pass::Scene), gpu_side.gpu(Pass::Scene)}) {
      EXPECT_TRUE(stat.sampled);
      EXPECT_DOUBLE_EQ(stat.smoothed, row.smoothed);
      EXPECT_EQ(stat.total, row.total);
      EXPECT_EQ(stat.count, row.samples.size());
    }
    // Each side leaves the other untouched.
    EXPECT_EQ(cpu_side.gpu(Pass::Scene), PassStat{});
    EXPECT_EQ(gpu_side.cpu(Pass::Scene), PassStat{});
    // A GPU sample adds nothing to the frame's CPU table.
    EXPECT_EQ(gpu_side.frame_cpu()[index(Pass::Scene)], 0ns);
  }
}

TEST(PassTimings, RestartKeepsSmoothingAndClearsTotals) {
  PassTimings t;
  for (const Pass pass : kPasses) {
    t.record_cpu(pass, 2ms);
    t.record_gpu(pass, 4ms);
  }
  // Restart keeps each pass sampled with its smoothed value but zeroes its totals and counts.
  t.restart();
  for (const Pass pass : kPasses) {
    EXPECT_EQ(t.cpu(pass), (PassStat{.sampled = true, .smoothed = 2.0}));
    EXPECT_EQ(t.gpu(pass), (PassStat{.sampled = true, .smoothed = 4.0}));
  }
  // With no samples since restart, the text form is empty even though smoothed values remain.
  EXPECT_EQ(t.to_string(), "");
  // The next sample is smoothed, not taken as is.
  t.record_cpu(Pass::Ui, 12ms);
  // Because the pass still counts as sampled, 12 ms is blended rather than taken: 2 + 0.05 × (12 −
  // 2) = 2.5.
  EXPECT_DOUBLE_EQ(t.cpu(Pass::Ui).smoothed, 2.5);
  EXPECT_EQ(t.cpu(Pass::Ui).total, 12ms);
  EXPECT_EQ(t.cpu(Pass::Ui).count, 1U);
}

TEST(PassTimings, ResetClearsEverything) {
  PassTimings t;
  for (const Pass pass : kPasses) {
    t.record_cpu(pass, 2ms);
    t.record_gpu(pass, 4ms);
  }
  // Unlike restart, reset also drops the sampled flag and the smoothed values.
  t.reset();
  for (const Pass pass : kPasses) {
    EXPECT_EQ(t.cpu(pass), PassStat{});
    EXPECT_EQ(t.gpu(pass), PassStat{});
    EXPECT_EQ(t.frame_cpu()[index(pass)], 0ns);
  }
  t.record_cpu(Pass::Ui, 12ms);
  // After reset, the first sample is taken as is: 12.0, not 2.5.
  EXPECT_DOUBLE_EQ(t.cpu(Pass::Ui).smoothed, 12.0);
}

TEST(PassTimings, TakeFrameGivesTheFramesCpuDurationsAndZeroesThem) {
  PassTimings t;
  PassDurations expected{};
  for (std::size_t i = 0; i < kPassCount; ++i) {
    const Pass pass = kPasses[i];
    // Pass i gets 100 × (i + 1) ns, so each pass's entry has a distinct value and a mix-up between
    // passes would show.
    t.record_cpu(pass, Duration(100 * (i + 1)));
    expected[i] = Duration(100 * (i + 1));
  }
  // A pass recorded twice in one frame (the shadow cascades) sums.
  t.record_cpu(Pass::Shadow, 50ns);
  // Shadow (index 1) first got 200 ns; adding 50 ns gives 250 ns in the frame table.
  expected[index(Pass::Shadow)] += 50ns;
  t.record_gpu(Pass::Scene, 1s);  // GPU samples are no part of the frame's CPU table
  EXPECT_EQ(t.take_frame(), expected);
  // Taking the frame zeroes the table, so a second take right after gives all zeros.
  EXPECT_EQ(t.take_frame(), PassDurations{});
  // Only the frame table is cleared; the Shadow pass still holds both of its samples.
  EXPECT_EQ(t.cpu(Pass::Shadow).count, 2U);  // the tables keep their samples
}

TEST(PassTimings, TotalsSaturate) {
  PassTimings t;
  t.record_cpu(Pass::Sky, Duration::max());
  t.record_cpu(Pass::Sky, 1s);
  // Duration::max() plus 1 s stays at max in the total instead of overflowing.
  EXPECT_EQ(t.cpu(Pass::Sky).total, Duration::max());
  // The frame table saturates in the same way.
  EXPECT_EQ(t.take_frame()[index(Pass::Sky)], Duration::max());
  // Steady-clock differences are never negative; if one were, it counts as zero.
  t.record_cpu(Pass::Sky, -5ms);
  // A negative sample adds nothing to the frame table.
  EXPECT_EQ(t.frame_cpu()[index(Pass::Sky)], 0ns);
}

TEST(PassTimings, TextForm) {
  struct Sample {
    Pass pass;
    bool gpu;
    Duration d;
  };
  struct Row {
    std::vector<Sample> samples;
    std::string_view text;
  };
  // The expected texts show the mean of the samples, total over count, with three decimals: ui's 1
  // ms and 2 ms give 1.500, not the smoothed 1.05. A side with no samples prints n/a, and passes
  // are joined with "; " in id order.
  const Row rows[] = {
      {{}, ""},
      {{{Pass::Scene, false, 1500us}}, "scene cpu 1.500 gpu n/a ms"},
      {{{Pass::Scene, true, 1500us}}, "scene cpu n/a gpu 1.500 ms"},
      {{{Pass::Ui, false, 1ms}, {Pass::Ui, false, 2ms}, {Pass::Ui, true, 250us}},
       "ui cpu 1.500 gpu 0.250 ms"},
      // Id order, not the order of recording.
      {{{Pass::Ui, false, 1ms}, {Pass::ToneMap, true, 2ms}, {Pass::Cull, false, 3ms}},
       "cull cpu 3.000 gpu n/a ms; tone map cpu n/a gpu 2.000 ms; ui cpu 1.000 gpu n/a ms"},
      // Three decimals, rounded.
      {{{Pass::LightShadow, false, 16'666'667ns}}, "light shadow cpu 16.667 gpu n/a ms"},
      {{{Pass::Ao, false, 1ns}, {Pass::Ao, false, 0ns}}, "ao cpu 0.000 gpu n/a ms"},
      {{{Pass::Bloom, false, 10s}}, "bloom cpu 10000.000 gpu n/a ms"},
  };
  for (const Row& row : rows) {
    PassTimings t;
    for (const Sample& s : row.samples) {
      if (s.gpu) {
        t.record_gpu(s.pass, s.d);
      } else {
        t.record_cpu(s.pass, s.d);
      }
    }
    // An empty sample list must give the empty string, not a placeholder.
    EXPECT_EQ(t.to_string(), row.text);
  }
}

// ---- GPU timer slot arithmetic ----

TEST(GpuTicks, ConversionSaturates) {
  // The ticks are multiplied by the period, in nanoseconds, and truncated. A non-positive or NaN
  // product gives zero, and anything beyond the Duration range gives Duration::max().
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
  struct Row {
    std::uint64_t ticks;
    double period;
    Duration expected;
  };
  // Examples: 3 × 0.4 = 1.2 truncates to 1 ns. 2^62 × 2 = 2^63, which is one past the largest
  // int64, so it saturates. 2^53 is exact in a double and comes back unchanged.
  const Row rows[] = {
      {0, 1.0, 0ns},
      {1000, 1.0, 1000ns},
      {1000, 2.5, 2500ns},
      {3, 0.4, 1ns},  // truncates
      {1000, 0.0, 0ns},
      {1000, -1.0, 0ns},
      {1000, nan, 0ns},
      {1000, inf, Duration::max()},
      {0, inf, 0ns},  // 0 × infinity is NaN
      {huge, 1.0, Duration::max()},
      {std::uint64_t{1} << 62, 2.0, Duration::max()},
      {std::uint64_t{1} << 53, 1.0, Duration(std::int64_t{1} << 53)},
  };
  // The stream text after << is shown only on failure, naming the row's ticks and period.
  for (const Row& row : rows) {
    EXPECT_EQ(ticks_to_duration(row.ticks, row.period), row.expected)
        << row.ticks << " × " << row.period;
  }
}

// Ticks come in begin/end pairs, one pair per pass in `passes` order. Each pass lasts end − begin,
// and the total runs from the first tick to the last. For {100, 150, 160, 300} that gives Scene
// 50, Ui 140 and a total of 300 − 100 = 200, gaps included.
TEST(GpuTicks, SlotArithmetic) {
  using P = Pass;
  struct Row {
    std::string_view name;
    std::vector<std::uint64_t> ticks;
    std::vector<Pass> passes;
    double period;
    bool rejected;
    std::vector<std::pair<Pass, Duration>> durations;  // the present passes
    Duration total;
  };
  // Rejected rows have a pair or overall span that is not increasing, or no ticks at all. An odd
  // tick left over, as in {10, 20, 30}, only leaves the later pass absent: Scene 10 ns, Ui absent,
  // total 20 ns.
  const Row rows[] = {
      {"two passes",
       {100, 150, 160, 300},
       {P::Scene, P::Ui},
       1.0,
       false,
       {{P::Scene, 50ns}, {P::Ui, 140ns}},
       200ns},
      {"period scales",
       {100, 150, 160, 300},
       {P::Scene, P::Ui},
       2.0,
       false,
       {{P::Scene, 100ns}, {P::Ui, 280ns}},
       400ns},
      {"equal ticks give zero",
       {10, 10, 12, 15},
       {P::Cull, P::Sky},
       1.0,
       false,
       {{P::Cull, 0ns}, {P::Sky, 3ns}},
       5ns},
      {"end below begin", {100, 99, 120, 130}, {P::Scene, P::Ui}, 1.0, true, {}, 0ns},
      {"second pair out of order", {100, 110, 130, 120}, {P::Scene, P::Ui}, 1.0, true, {}, 0ns},
      {"no ticks", {}, {P::Scene}, 1.0, true, {}, 0ns},
      {"last not above first", {100, 100}, {P::Scene}, 1.0, true, {}, 0ns},
      {"gaps between passes are in the total",
       {0, 5, 100, 105},
       {P::Skin, P::Overlay},
       1.0,
       false,
       {{P::Skin, 5ns}, {P::Overlay, 5ns}},
       105ns},
      {"huge ticks saturate",
       {0, std::numeric_limits<std::uint64_t>::max()},
       {P::Water},
       1.0,
       false,
       {{P::Water, Duration::max()}},
       Duration::max()},
      {"passes beyond the copied pairs stay absent",
       {10, 20, 30},
       {P::Scene, P::Ui},
       1.0,
       false,
       {{P::Scene, 10ns}},
       20ns},
      {"NaN period gives zero durations",
       {10, 20},
       {P::Bloom},
       std::numeric_limits<double>::quiet_NaN(),
       false,
       {{P::Bloom, 0ns}},
       0ns},
      {"negative period gives zero durations",
       {10, 20},
       {P::Bloom},
       -1.0,
       false,
       {{P::Bloom, 0ns}},
       0ns},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // 42 is passed as the frame number and must come back as the result's frame.
    const SlotReading reading = read_slot(row.ticks, row.passes, 42, row.period);
    EXPECT_EQ(reading.rejected, row.rejected);
    // A reading carries a result exactly when it is not rejected; ASSERT stops the row before the
    // result is dereferenced.
    ASSERT_EQ(reading.result.has_value(), !row.rejected);
    if (!reading.result) continue;
    FrameGpuTimes expected{.frame = 42, .total = row.total};
    // Passes not listed keep the value-initialised duration in `expected`.
    for (const auto& [pass, d] : row.durations) expected.passes[index(pass)] = d;
    EXPECT_EQ(*reading.result, expected);
  }
}

// Slots are read in the order given, not sorted by frame number, and only the readable ones
// produce results.
TEST(GpuTicks, SlotsComeInTheOrderGivenAndAreCounted) {
  const std::vector<Pass> scene = {Pass::Scene};
  const std::vector<std::uint64_t> good = {5, 9};
  const std::vector<std::uint64_t> bad = {9, 5};
  // Slot-index order: the ring wrapped, so frame 16 (slot 0) comes before frame 15 (slot 15).
  const CopiedSlot slots[] = {
      {.frame = 16, .passes = scene, .ticks = good},
      {.frame = 3, .passes = scene, .ticks = bad},
      {.frame = 4, .passes = scene, .ticks = {}},
      {.frame = 15, .passes = scene, .ticks = good},
  };
  // The counters start nonzero to show that read_slots adds to them rather than overwriting them.
  std::uint64_t read = 7;
  std::uint64_t rejected = 1;
  // The bad ticks {9, 5} and the empty tick list are rejected. That leaves frames 16 and 15, each
  // with Scene 9 − 5 = 4 ns.
  const auto results = read_slots(slots, 1.0, read, rejected);
  ASSERT_EQ(results.size(), 2U);
  EXPECT_EQ(results[0].frame, 16U);
  EXPECT_EQ(results[1].frame, 15U);
  EXPECT_EQ(results[1].passes[index(Pass::Scene)], 4ns);
  // Every slot is counted as read, rejected or not: 7 + 4 = 11.
  EXPECT_EQ(read, 11U);
  // The two rejected slots add to the earlier count: 1 + 2 = 3.
  EXPECT_EQ(rejected, 3U);
}

}  // namespace
}  // namespace qm_render
