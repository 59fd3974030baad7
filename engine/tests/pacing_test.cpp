#include "engine/pacing.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

namespace qm_engine {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

struct MakeRow {
  bool enabled;
  std::uint32_t fps;
  FrameRateSlot focused;
  FrameRateSlot unfocused;
};

TEST(FramePacing, MakeCapsTheUnfocusedRate) {
  const MakeRow rows[] = {
      {true, 5, {1, 5}, {1, 5}}, {true, 30, {1, 30}, {1, 10}},   {false, 30, {0, 30}, {1, 10}},
      {true, 0, {1, 0}, {1, 0}}, {false, 0, {0, 0}, {1, 10}},    {true, 10, {1, 10}, {1, 10}},
      {true, 9, {1, 9}, {1, 9}}, {true, 144, {1, 144}, {1, 10}},
  };
  for (const MakeRow& row : rows) {
    const FramePacing pacing = FramePacing::make(row.enabled, row.fps);
    EXPECT_EQ(pacing.focused, row.focused) << row.enabled << " " << row.fps;
    EXPECT_EQ(pacing.unfocused, row.unfocused) << row.enabled << " " << row.fps;
  }
}

TEST(FramePacing, DefaultIsUnpacedFocusedAndTenUnfocused) {
  const FramePacing pacing;
  EXPECT_EQ(slot_interval(pacing.focused), std::nullopt);
  EXPECT_EQ(slot_interval(pacing.unfocused), nanoseconds(100'000'000));
}

struct IntervalRow {
  FrameRateSlot slot;
  std::optional<nanoseconds> interval;
};

TEST(FramePacing, IntervalsDropTheRemainder) {
  const IntervalRow rows[] = {
      {{1, 60}, nanoseconds(16'666'666)},
      {{1, 10}, nanoseconds(100'000'000)},
      {{1, 144}, nanoseconds(6'944'444)},
      {{1, 1}, nanoseconds(1'000'000'000)},
      {{1, 3}, nanoseconds(333'333'333)},
      {{1, 0}, std::nullopt},
      {{0, 60}, std::nullopt},
      {{1, 1'000'000'001}, nanoseconds(0)},
  };
  for (const IntervalRow& row : rows) {
    EXPECT_EQ(slot_interval(row.slot), row.interval) << row.slot.enabled << " " << row.slot.fps;
  }
}

// A pacer at 10 fps focused and unfocused, on a made-up time line.
const Instant kT0 = Instant(std::chrono::seconds(1000));

FramePacer ten_fps() { return FramePacer(FramePacing{{1, 10}, {1, 10}}); }

struct GridRow {
  int previous_ms;  // where the last frame was marked
  int now_ms;       // when the next frame starts
  int marked_ms;    // where it is marked
};

TEST(FramePacer, MarksOnTheGridUnlessAWholeIntervalWasMissed) {
  const GridRow rows[] = {
      {0, 130, 100},                 // a little late: counted at its slot
      {100, 320, 320},               // at or past two intervals: the grid restarts
      {0, 100, 100},                 // exactly one interval: on the grid
      {0, 200, 200},                 // exactly two intervals: at now
      {0, 199, 100},   {0, 50, 50},  // early (the loop never draws early, but the rule marks now)
  };
  for (const GridRow& row : rows) {
    FramePacer pacer = ten_fps();
    pacer.mark_frame(kT0 + milliseconds(row.previous_ms));
    pacer.mark_frame(kT0 + milliseconds(row.now_ms));
    EXPECT_EQ(pacer.last_frame(), kT0 + milliseconds(row.marked_ms))
        << row.previous_ms << " -> " << row.now_ms;
    EXPECT_EQ(pacer.next_deadline(), kT0 + milliseconds(row.marked_ms + 100));
  }
}

TEST(FramePacer, FirstMarkIsAlwaysNowAndUnpacedHasNoDeadline) {
  FramePacer pacer(FramePacing{{0, 0}, {1, 10}});
  EXPECT_EQ(pacer.next_deadline(), std::nullopt);
  pacer.mark_frame(kT0 + milliseconds(7));
  EXPECT_EQ(pacer.last_frame(), kT0 + milliseconds(7));
  EXPECT_EQ(pacer.next_deadline(), std::nullopt);  // focused and unpaced
  pacer.mark_frame(kT0 + milliseconds(8));
  EXPECT_EQ(pacer.last_frame(), kT0 + milliseconds(8));
}

TEST(FramePacer, RefreshIntervalsAssumeSixtyHertzWhereTheDisplayDoesNotTell) {
  const std::pair<std::optional<std::uint32_t>, nanoseconds> rows[] = {
      {60'000, nanoseconds(16'666'666)},       {144'000, nanoseconds(6'944'444)},
      {59'940, nanoseconds(16'683'350)},       {1'000, nanoseconds(1'000'000'000)},
      {std::nullopt, nanoseconds(16'666'666)}, {0, nanoseconds(16'666'666)},
      {999, nanoseconds(16'666'666)},  // below 1 Hz is no rate a display has
  };
  for (const auto& [millihertz, interval] : rows) {
    EXPECT_EQ(refresh_interval(millihertz), interval) << millihertz.value_or(0);
  }
}

// The floor holds only the focus states that no slot paces, and it moves the grid the same way.
TEST(FramePacer, TheUnpacedFloorHoldsOnlyUnpacedStates) {
  FramePacer pacer(FramePacing{{0, 0}, {1, 10}});
  pacer.set_unpaced_floor(milliseconds(16));
  pacer.mark_frame(kT0);
  EXPECT_EQ(pacer.interval(true), std::nullopt);  // the slot itself still does not pace
  EXPECT_EQ(pacer.frame_interval(), milliseconds(16));
  EXPECT_EQ(pacer.next_deadline(), kT0 + milliseconds(16));
  pacer.mark_frame(kT0 + milliseconds(20));  // a little late: on the grid
  EXPECT_EQ(pacer.last_frame(), kT0 + milliseconds(16));
  pacer.mark_frame(kT0 + milliseconds(60));  // a whole interval missed: the grid restarts
  EXPECT_EQ(pacer.last_frame(), kT0 + milliseconds(60));
  // Unfocused, the slot's 10 fps wins over the floor; the interval change is still reported
  // as the slots see it.
  EXPECT_TRUE(pacer.set_focused(false));
  EXPECT_EQ(pacer.next_deadline(), kT0 + milliseconds(160));
  // A slot faster than the floor keeps its own rate.
  FramePacer fast(FramePacing{{1, 100}, {1, 10}});
  fast.set_unpaced_floor(milliseconds(16));
  fast.mark_frame(kT0);
  EXPECT_EQ(fast.next_deadline(), kT0 + milliseconds(10));
  // Lifting the floor makes the unpaced state unpaced again.
  pacer.set_focused(true);
  pacer.set_unpaced_floor(std::nullopt);
  EXPECT_EQ(pacer.next_deadline(), std::nullopt);
}

struct FocusRow {
  FramePacing pacing;
  bool to;
  bool changed;
};

TEST(FramePacer, FocusChangeReportsIntervalChanges) {
  const FocusRow rows[] = {
      {FramePacing{{1, 60}, {1, 10}}, true, false},   // same state
      {FramePacing{{1, 60}, {1, 10}}, false, true},   // 60 -> 10
      {FramePacing{{1, 10}, {1, 10}}, false, false},  // equal rates
      {FramePacing{{0, 0}, {0, 0}}, false, false},    // both unpaced
      {FramePacing{{0, 0}, {1, 10}}, false, true},    // unpaced -> paced
      {FramePacing{{1, 0}, {1, 0}}, false, false},    // fps 0 on both: unpaced
  };
  for (const FocusRow& row : rows) {
    FramePacer pacer(row.pacing);
    EXPECT_EQ(pacer.set_focused(row.to), row.changed);
    EXPECT_EQ(pacer.focused(), row.to);
  }
}

TEST(FramePacer, GridSurvivesAFocusChange) {
  FramePacer pacer(FramePacing{{1, 100}, {1, 10}});
  pacer.mark_frame(kT0);
  EXPECT_EQ(pacer.next_deadline(), kT0 + milliseconds(10));
  EXPECT_TRUE(pacer.set_focused(false));
  EXPECT_EQ(pacer.next_deadline(), kT0 + milliseconds(100));
  EXPECT_TRUE(pacer.set_focused(true));
  EXPECT_EQ(pacer.next_deadline(), kT0 + milliseconds(10));
}

struct OverflowRow {
  nanoseconds mark_before_end;  // the last mark, this long before the clock's last instant
  std::optional<nanoseconds> now_before_end;  // a second mark_frame, when set
  bool overflows;
};

// A sum past the clock's range stops with the engine's overflow message, never wraps.
TEST(FramePacer, AddingPastTheClocksRangeStops) {
  const Instant end = Instant::max();
  const OverflowRow rows[] = {
      {milliseconds(50), std::nullopt, true},         // the deadline itself does not fit
      {milliseconds(100), std::nullopt, false},       // the deadline is the last instant
      {milliseconds(150), milliseconds(40), true},    // late: deadline + interval does not fit
      {milliseconds(250), milliseconds(140), false},  // late, and the next slot still fits
  };
  for (const OverflowRow& row : rows) {
    FramePacer pacer = ten_fps();
    std::string message;
    try {
      pacer.mark_frame(end - row.mark_before_end);
      const auto deadline = pacer.next_deadline();
      EXPECT_EQ(deadline, end - row.mark_before_end + milliseconds(100));
      if (row.now_before_end) {
        pacer.mark_frame(end - *row.now_before_end);
        EXPECT_EQ(pacer.last_frame(), deadline);
      }
    } catch (const std::overflow_error& e) {
      message = e.what();
    }
    EXPECT_EQ(message, row.overflows ? "overflow when adding duration to instant" : "")
        << row.mark_before_end.count();
  }
}

TEST(SaturatingAdd, HoldsAtTheLastInstant) {
  EXPECT_EQ(saturating_add(kT0, std::chrono::seconds(5)), kT0 + std::chrono::seconds(5));
  EXPECT_EQ(saturating_add(kT0, nanoseconds::max()), Instant::max());
  EXPECT_EQ(saturating_add(Instant::max() - nanoseconds(1), nanoseconds(2)), Instant::max());
  EXPECT_EQ(saturating_add(kT0, nanoseconds(-5)), kT0);
}

}  // namespace
}  // namespace qm_engine
