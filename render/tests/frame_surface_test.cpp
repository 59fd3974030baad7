// The frame's edge at the surface as tables: pending sizes, every acquisition outcome, the
// failure policy and its reports, and the one re-configuration per suboptimal streak.

#include "render/frame_surface.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qm_render {
namespace {

using namespace std::chrono_literals;
using qm_gpu::SurfaceStatus;
using Acquired = SurfaceEdge::Acquired;
using Result = SurfaceEdge::Acquired::Result;

const SurfaceEdge::Clock::time_point kT0{};

TEST(SurfaceEdge, EachOutcomesActionAndStatus) {
  struct Row {
    SurfaceStatus status;
    Result result;
    bool configure_again;
    bool forget_end;
    std::optional<std::uint32_t> report;
  };
  const Row rows[] = {
      {SurfaceStatus::Acquired, Result::Go, false, false, std::nullopt},
      {SurfaceStatus::Suboptimal, Result::Go, false, false, std::nullopt},
      {SurfaceStatus::Timeout, Result::Skip, false, true, std::nullopt},
      {SurfaceStatus::Occluded, Result::Skip, false, true, std::nullopt},
      {SurfaceStatus::Outdated, Result::Skip, true, true, std::nullopt},
      {SurfaceStatus::Lost, Result::Skip, true, true, std::nullopt},
      {SurfaceStatus::Validation, Result::Skip, false, true, 1},
  };
  for (const Row& row : rows) {
    SurfaceEdge edge(true);
    const Acquired a = edge.acquired(row.status, kT0);
    SCOPED_TRACE(static_cast<int>(row.status));
    EXPECT_EQ(a.result, row.result);
    EXPECT_EQ(a.configure_again, row.configure_again);
    EXPECT_EQ(a.forget_end, row.forget_end);
    EXPECT_EQ(a.report, row.report);
    EXPECT_EQ(a.failure, "");
    EXPECT_TRUE(edge.configured());
  }
}

TEST(SurfaceEdge, TheFifthValidationFailureInARowEndsTheRun) {
  SurfaceEdge edge(true);
  auto t = kT0;
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(edge.acquired(SurfaceStatus::Validation, t += 10ms).result, Result::Skip);
  // A success in between starts the count again.
  EXPECT_EQ(edge.acquired(SurfaceStatus::Acquired, t += 10ms).result, Result::Go);
  EXPECT_EQ(edge.consecutive_failures(), 0U);
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(edge.acquired(SurfaceStatus::Validation, t += 10ms).result, Result::Skip);
  // Timeouts neither count nor reset.
  EXPECT_EQ(edge.acquired(SurfaceStatus::Timeout, t += 10ms).result, Result::Skip);
  const Acquired fifth = edge.acquired(SurfaceStatus::Validation, t += 10ms);
  EXPECT_EQ(fifth.result, Result::Fail);
  EXPECT_EQ(fifth.failure,
            "acquiring a surface texture failed validation 5 times in a row; see the qm_gpu error "
            "logged above");
}

TEST(SurfaceEdge, ValidationFailuresAreReportedAtMostOnceASecond) {
  SurfaceEdge edge(true);
  // Failures 1 to 4 within a second: a report at the first only.
  EXPECT_EQ(edge.acquired(SurfaceStatus::Validation, kT0).report, 1U);
  EXPECT_EQ(edge.acquired(SurfaceStatus::Validation, kT0 + 300ms).report, std::nullopt);
  EXPECT_EQ(edge.acquired(SurfaceStatus::Validation, kT0 + 600ms).report, std::nullopt);
  EXPECT_EQ(edge.acquired(SurfaceStatus::Validation, kT0 + 999ms).report, std::nullopt);
  EXPECT_EQ(edge.acquired(SurfaceStatus::Acquired, kT0 + 999ms).result, Result::Go);
  // A whole second after the last report: the failures since it, this one included.
  EXPECT_EQ(edge.acquired(SurfaceStatus::Validation, kT0 + 1000ms).report, 4U);
  EXPECT_EQ(edge.failures_since_report(), 0U);
  EXPECT_EQ(edge.acquired(SurfaceStatus::Validation, kT0 + 1900ms).report, std::nullopt);
  // A clock that went back counts as no time at all.
  EXPECT_EQ(edge.acquired(SurfaceStatus::Validation, kT0).report, std::nullopt);
  EXPECT_EQ(edge.acquired(SurfaceStatus::Acquired, kT0 + 2s).result, Result::Go);
  EXPECT_EQ(edge.acquired(SurfaceStatus::Validation, kT0 + 2s).report, 3U);
}

TEST(SurfaceEdge, ASuboptimalStreakIsConfiguredOnce) {
  SurfaceEdge edge(true);
  EXPECT_FALSE(edge.after_present());
  edge.acquired(SurfaceStatus::Suboptimal, kT0);
  EXPECT_TRUE(edge.after_present());
  edge.acquired(SurfaceStatus::Suboptimal, kT0);
  EXPECT_FALSE(edge.after_present());
  edge.acquired(SurfaceStatus::Acquired, kT0);
  edge.acquired(SurfaceStatus::Suboptimal, kT0);
  EXPECT_FALSE(edge.after_present());
  // Another configuration clears the handled mark: the next streak is configured again.
  edge.set_pending({96, 64});
  EXPECT_TRUE(edge.prepare({64, 64}).configure);
  edge.acquired(SurfaceStatus::Suboptimal, kT0);
  EXPECT_TRUE(edge.after_present());
  // So does an outdated surface.
  edge.acquired(SurfaceStatus::Outdated, kT0);
  edge.acquired(SurfaceStatus::Suboptimal, kT0);
  EXPECT_TRUE(edge.after_present());
}

TEST(SurfaceEdge, PendingSizes) {
  using Prepared = SurfaceEdge::Prepared;
  struct Row {
    bool configured;
    std::optional<SurfaceSize> pending;
    SurfaceSize current;
    Prepared prepared;
    bool configured_after;
  };
  const Row rows[] = {
      // A new size is configured; the same size is not.
      {true, SurfaceSize{96, 64}, {64, 64}, {SurfaceSize{96, 64}, false}, true},
      {true, SurfaceSize{64, 64}, {64, 64}, {std::nullopt, false}, true},
      {true, std::nullopt, {64, 64}, {std::nullopt, false}, true},
      // A size without an area is dropped; a configured surface keeps its size.
      {true, SurfaceSize{0, 0}, {64, 64}, {std::nullopt, false}, true},
      {true, SurfaceSize{0, 64}, {64, 64}, {std::nullopt, false}, true},
      // Unconfigured: the first size with an area configures, whatever the old size.
      {false, SurfaceSize{1, 64}, {1, 64}, {SurfaceSize{1, 64}, false}, true},
      {false, std::nullopt, {1, 64}, {std::nullopt, true}, false},
      {false, SurfaceSize{64, 0}, {1, 64}, {std::nullopt, true}, false},
  };
  for (const Row& row : rows) {
    SurfaceEdge edge(row.configured);
    if (row.pending) edge.set_pending(*row.pending);
    EXPECT_EQ(edge.prepare(row.current), row.prepared);
    EXPECT_EQ(edge.configured(), row.configured_after);
    // The pending size is taken: a second frame configures nothing.
    EXPECT_FALSE(edge.prepare(row.current).configure);
  }
  // The last size sent wins.
  SurfaceEdge edge(true);
  edge.set_pending({96, 64});
  edge.set_pending({0, 0});
  EXPECT_EQ(edge.prepare({64, 64}), (Prepared{std::nullopt, false}));
}

}  // namespace
}  // namespace qm_render
