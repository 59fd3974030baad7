/*
 * Drives GpuTimer on a real device in the same steps the frame driver uses. Each frame begins
 * timing and records passes with the timestamp pair the timer hands out. It then resolves into the
 * same encoder, submits, and passes the frame's timing back through read_back. After a poll,
 * collect returns the frames whose results have arrived. The fixture holds the timer and one 64x64
 * target, and the tests check slot states across the ring, when results arrive, the query index
 * layout and the case without the timestamp feature.
 */
#include "render/gpu_timer.hpp"

#include <gtest/gtest.h>

#include "platform/gpu/tests/gpu_fixture.hpp"

#include <map>
#include <set>

namespace qm_render {
namespace {

using namespace qm_gpu;

class GpuTimerTest : public qm_gpu::testing::GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    ASSERT_TRUE(device_) << "no Vulkan device";
    ASSERT_TRUE(device_.features().contains(Feature::TimestampQuery));
    auto timer = GpuTimer::create(device_, queue_);
    ASSERT_TRUE(timer);
    // The timer sits in an optional because create returns nothing when timestamp queries are
    // missing.
    timer_.emplace(std::move(*timer));
    target_ = device_.create_texture({.label = "target",
                                      .size = {64, 64, 1},
                                      .format = TextureFormat::Rgba8Unorm,
                                      .usage = TextureUsage::RenderAttachment});
  }
  void TearDown() override {
    // Waits for submitted work and pending maps before the base fixture's teardown.
    device_.poll(PollType::Wait);
    GpuTest::TearDown();
  }

  // One frame: the render pass times Scene and the compute pass Cull when the frame is timed.
  void record_frame(CommandEncoder& encoder, std::optional<FrameTiming>& timing,
                    std::initializer_list<Pass> passes) {
    for (const Pass pass : passes) {
      // Writes are set only when the frame is timed and pass_writes returns a pair. Untimed
      // frames, and passes that get no pair, are recorded without timestamps.
      std::optional<PassTimestampWrites> writes;
      if (timing) {
        if (auto pair = timer_->pass_writes(*timing, pass)) {
          writes = PassTimestampWrites{.query_set = timer_->query_set(),
                                       .beginning_of_pass_write_index = pair->first,
                                       .end_of_pass_write_index = pair->second};
        }
      }
      if (pass == Pass::Cull) {
        encoder.begin_compute_pass({.label = "cull", .timestamp_writes = writes}).end();
      } else {
        RenderPassColorAttachment colour{.view = target_.create_view(),
                                         .clear_value = {0.2, 0.4, 0.6, 1.0}};
        encoder
            .begin_render_pass(
                {.label = "scene", .color_attachments = {colour}, .timestamp_writes = writes})
            .end();
      }
    }
  }

  // The frame driver's calls for frame `frame`, after the frame's poll and collect.
  std::optional<FrameTiming> frame(std::uint64_t frame, std::initializer_list<Pass> passes) {
    // Returns nothing when the slot at next is still busy, as the full-ring test shows.
    std::optional<FrameTiming> timing = timer_->begin_frame(frame);
    CommandEncoder encoder = device_.create_command_encoder({.label = "frame"});
    record_frame(encoder, timing, passes);
    timer_->resolve(encoder);
    queue_.submit(encoder.finish());
    // The copy is kept because timing is moved into read_back, and callers still inspect its slot
    // and passes.
    const std::optional<FrameTiming> taken = timing;
    timer_->read_back(queue_, std::move(timing));
    return taken;
  }

  // What the end-of-run report does: wait, resolve what is done, map, wait, collect.
  std::vector<FrameGpuTimes> drain() {
    device_.poll(PollType::Wait);
    CommandEncoder encoder = device_.create_command_encoder({.label = "timestamp readback"});
    timer_->resolve(encoder);
    queue_.submit(encoder.finish());
    // No new frame is handed over; this maps only what the resolve above covered.
    timer_->read_back(queue_, std::nullopt);
    device_.poll(PollType::Wait);
    return timer_->collect();
  }

  std::optional<GpuTimer> timer_;
  Texture target_;
};

TEST_F(GpuTimerTest, CreatesItsQuerySetAndStartsEmpty) {
  EXPECT_EQ(timer_->query_set().count(), 640U);
  EXPECT_EQ(timer_->period_ns(), static_cast<double>(queue_.timestamp_period_ns()));
  EXPECT_EQ(timer_->period_ns(), 1.0);  // llvmpipe counts nanoseconds
  EXPECT_EQ(timer_->next(), 0U);
  EXPECT_EQ(timer_->read(), 0U);
  EXPECT_EQ(timer_->rejected(), 0U);
  for (std::uint32_t s = 0; s < GpuTimer::kSlots; ++s) {
    EXPECT_EQ(timer_->slot_state(s), TimerSlotState::Free);
  }
}

TEST_F(GpuTimerTest, ResultsArriveTwoFramesLater) {
  constexpr std::uint64_t kFrames = 12;
  std::map<std::uint64_t, FrameGpuTimes> results;
  std::map<std::uint64_t, std::uint64_t> arrived_at;
  std::set<std::uint64_t> timed;
  // arrived_at records the loop frame at which collect first returned each result, and a second
  // arrival of the same frame fails the test.
  auto take = [&](std::vector<FrameGpuTimes> collected, std::uint64_t now) {
    for (FrameGpuTimes& r : collected) {
      EXPECT_FALSE(results.contains(r.frame)) << "frame " << r.frame << " came twice";
      arrived_at[r.frame] = now;
      results[r.frame] = r;
    }
  };
  // Waiting polls make the arrival exact: the frame records, the next one resolves and maps,
  // and the poll of the one after that sees the map completed.
  for (std::uint64_t f = 0; f < kFrames; ++f) {
    device_.poll(PollType::Wait);
    take(timer_->collect(), f);
    if (frame(f, {Pass::Scene, Pass::Cull})) timed.insert(f);
  }
  take(drain(), kFrames);
  EXPECT_EQ(timed.size(), kFrames);  // 16 slots cover a few frames in flight
  ASSERT_EQ(results.size(), timed.size());
  for (const auto& [f, r] : results) {
    SCOPED_TRACE(f);
    EXPECT_TRUE(timed.contains(f));
    // The last two frames come with the end-of-run drain.
    EXPECT_EQ(arrived_at[f], std::min(f + 2, kFrames));
    EXPECT_EQ(r.frame, f);
    for (const Pass pass : kPasses) {
      EXPECT_EQ(r.passes[index(pass)].has_value(), pass == Pass::Scene || pass == Pass::Cull)
          << pass_name(pass);
    }
    // The total is at least as long as each timed pass, and it is positive.
    EXPECT_GE(r.total, *r.passes[index(Pass::Scene)]);
    EXPECT_GE(r.total, *r.passes[index(Pass::Cull)]);
    EXPECT_GT(r.total, Duration{0});
  }
  EXPECT_EQ(timer_->read(), kFrames);
  EXPECT_EQ(timer_->rejected(), 0U);
  for (std::uint32_t s = 0; s < GpuTimer::kSlots; ++s) {
    EXPECT_EQ(timer_->slot_state(s), TimerSlotState::Free);
  }
}

TEST_F(GpuTimerTest, AFrameThatTimesNothingFreesItsSlotAtOnce) {
  // No passes: slot 0 is taken and next advances, but the slot is free again at once, so the drain
  // returns nothing and read stays 0.
  const auto timing = frame(7, {});
  ASSERT_TRUE(timing);
  EXPECT_EQ(timing->slot, 0U);
  EXPECT_EQ(timer_->slot_state(0), TimerSlotState::Free);
  EXPECT_EQ(timer_->next(), 1U);
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(timer_->read(), 0U);
  EXPECT_EQ(timer_->rejected(), 0U);
}

TEST_F(GpuTimerTest, AFullRingLeavesFramesUntimedUntilTheSlotAtNextIsFree) {
  // Frames 0..15 take slots 0..15 in order, after which next wraps to 0.
  for (std::uint64_t f = 0; f < GpuTimer::kSlots; ++f) {
    const auto timing = frame(f, {Pass::Cull});
    ASSERT_TRUE(timing) << f;
    EXPECT_EQ(timing->slot, f);
  }
  EXPECT_EQ(timer_->next(), 0U);
  // Frame 16: every slot is busy, so it is not timed and `next` stays.
  EXPECT_FALSE(frame(16, {Pass::Cull}));
  EXPECT_EQ(timer_->next(), 0U);
  // The poll marks the slots done, frame 17 resolves and maps them; still not timed.
  device_.poll(PollType::Wait);
  EXPECT_TRUE(timer_->collect().empty());
  EXPECT_EQ(timer_->slot_state(0), TimerSlotState::Done);
  EXPECT_FALSE(frame(17, {Pass::Cull}));
  EXPECT_EQ(timer_->slot_state(0), TimerSlotState::Resolved);
  EXPECT_EQ(timer_->next(), 0U);
  // The next poll completes the maps; the collect frees every slot and frame 18 takes slot 0.
  device_.poll(PollType::Wait);
  const auto results = timer_->collect();
  ASSERT_EQ(results.size(), GpuTimer::kSlots);
  for (std::size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i].frame, i);
  const auto timing = frame(18, {Pass::Cull});
  ASSERT_TRUE(timing);
  EXPECT_EQ(timing->slot, 0U);
  EXPECT_EQ(timer_->next(), 1U);
  EXPECT_EQ(drain().size(), 1U);
  EXPECT_EQ(timer_->read(), GpuTimer::kSlots + 1);
}

TEST_F(GpuTimerTest, PassWritesFollowTheSlotLayoutUpToTwentyPasses) {
  // Take slots 0..2 so that the layout is checked away from slot 0.
  for (std::uint64_t f = 0; f < 3; ++f) ASSERT_TRUE(frame(f, {}));
  std::optional<FrameTiming> timing = timer_->begin_frame(3);
  ASSERT_TRUE(timing);
  ASSERT_EQ(timing->slot, 3U);
  for (std::uint32_t n = 0; n < 20; ++n) {
    const auto pair = timer_->pass_writes(*timing, kPassFrameOrder[n]);
    ASSERT_TRUE(pair) << n;
    // Slot 3 starting at 120 fits 40 query indices per slot, which is 20 passes times a begin and
    // an end, and 16 slots give the 640 checked above.
    EXPECT_EQ(pair->first, 120 + 2 * n);
    EXPECT_EQ(pair->second, 121 + 2 * n);
  }
  EXPECT_FALSE(timer_->pass_writes(*timing, Pass::Ui));
  EXPECT_EQ(timing->passes.size(), 20U);
  EXPECT_EQ(timing->passes[0], Pass::Skin);
  // Clearing the passes hands read_back a frame that times nothing, which frees its slot at once,
  // as the empty-frame test shows.
  timing->passes.clear();
  timer_->read_back(queue_, std::move(timing));
}

TEST_F(GpuTimerTest, ATwentyFirstPassIsRecordedWithoutTimestamps) {
  std::optional<FrameTiming> timing = timer_->begin_frame(0);
  ASSERT_TRUE(timing);
  CommandEncoder encoder = device_.create_command_encoder({.label = "frame"});
  // Records passes 0..19 in frame order, then pass 0 again. The one result still has a time for
  // every pass in kPasses.
  for (int i = 0; i < 21; ++i) record_frame(encoder, timing, {kPassFrameOrder[i % 20]});
  timer_->resolve(encoder);
  queue_.submit(encoder.finish());
  timer_->read_back(queue_, std::move(timing));
  const auto results = drain();
  ASSERT_EQ(results.size(), 1U);
  for (const Pass pass : kPasses) EXPECT_TRUE(results[0].passes[index(pass)]) << pass_name(pass);
}

TEST_F(GpuTimerTest, NoTimerWithoutTimestampQueries) {
  // The device is recreated so that it lacks timestamp queries, and create then returns nothing.
  recreate(Features{Feature::TimestampQuery});
  ASSERT_TRUE(device_);
  EXPECT_FALSE(device_.features().contains(Feature::TimestampQuery));
  EXPECT_FALSE(GpuTimer::create(device_, queue_));
}

}  // namespace
}  // namespace qm_render
