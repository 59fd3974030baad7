#include "render/characters/animate.hpp"

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/cooked/characters.hpp"

namespace qm_render::characters {
namespace {

constexpr float kNaNDistance = std::numeric_limits<float>::quiet_NaN();
constexpr std::array<float, 2> kRings{30.0f, 60.0f};

// The sample character (four joints, clips "idle" and "walk") with its motion, at a stable
// address for the motion's pointer.
struct Rig {
  qm_assets::CookedContainer container;
  qm_assets::CharacterAsset set;
  anim::MotionSet motion;
};

std::unique_ptr<Rig> rig() {
  auto container = qm_cooked::parse(qm_cooked::character_file(qm_cooked::sample_character()));
  auto set = qm_assets::CharacterAsset::parse(container);
  if (!set) throw std::runtime_error(set.error().to_string());
  auto r = std::make_unique<Rig>(Rig{std::move(container), *set, {}});
  const std::string_view attach[] = {"hand_R", "head"};
  auto motion = anim::MotionSet::create(r->set, attach);
  if (!motion) throw std::runtime_error(motion.error());
  r->motion = *motion;
  return r;
}

std::shared_ptr<qm_engine::JobPool> pool(std::size_t threads) {
  auto built = qm_engine::JobPool::build(threads);
  if (!built) throw std::runtime_error(built.error());
  return *built;
}

// A palette whose first `slots` slots are taken, with the stride of the rig's six rows.
Palette palette_of(std::size_t slots) {
  Palette palette(6);
  for (std::size_t i = 0; i < slots; ++i) palette::bind_poses(palette, {});
  return palette;
}

// What the locomotion's pose is after advancing it by each of `steps` in turn.
std::vector<PaletteRow> posed(const anim::MotionSet& motion, anim::Locomotion locomotion,
                              const anim::LocomotionInput& input, std::vector<float> steps) {
  for (float dt : steps) locomotion.update(motion, input, dt);
  std::vector<PaletteRow> rows(6, kIdentityRow);
  anim::PoseScratch scratch;
  locomotion.pose(motion, scratch, std::span(rows).first(4), std::span(rows).subspan(4, 2));
  return rows;
}

std::vector<PaletteRow> rows_of(Palette& palette, std::uint32_t slot) {
  const auto rows = palette::slot_rows(palette, slot);
  return {rows.begin(), rows.end()};
}

TEST(AnimateSample, RingsByDistance) {
  struct Case {
    float distance;
    std::uint32_t ring;
  };
  const Case cases[] = {
      {0, 0},     {30.0f, 0},        {30.01f, 1}, {60.0f, 1},
      {61.0f, 2}, {kNaNDistance, 2}, {-5.0f, 0},  {std::numeric_limits<float>::infinity(), 2}};
  for (const Case& c : cases) EXPECT_EQ(animate::ring_of(c.distance, kRings), c.ring) << c.distance;
  EXPECT_EQ(animate::ring_of(15.0f, {10.0f, 20.0f}), 1u) << "the settings' distances";
  EXPECT_EQ(animate::interval(0), 1u);
  EXPECT_EQ(animate::interval(1), 2u);
  EXPECT_EQ(animate::interval(2), 4u);
}

// Exactly 30 m is sampled every frame, 30.01 m every second frame, 61 m (and NaN) when
// (frame + slot) mod 4 = 0; every character on its first frame.
TEST(AnimateSample, SamplingIntervalsStaggerBySlot) {
  const auto r = rig();
  auto jobs = pool(2);
  Palette palette = palette_of(4);
  std::vector<Animation> animations(4);
  const float distances[] = {30.0f, 30.01f, 61.0f, kNaNDistance};
  std::vector<AnimEntry> entries;
  for (std::uint32_t slot = 0; slot < 4; ++slot) {
    entries.push_back({&animations[slot], &r->motion, slot, distances[slot]});
  }
  std::vector<std::string> frames(4);
  for (std::uint64_t frame = 1; frame <= 8; ++frame) {
    palette::advance(palette);
    const AnimStats stats =
        animate::sample(*jobs, palette.ring[palette.ring_index], palette.written, palette.stride,
                        entries, kRings, frame, 0.1f);
    EXPECT_EQ(stats.rings, (std::array<std::uint32_t, 3>{1, 1, 2}));
    std::uint32_t written = 0;
    for (std::uint32_t slot = 0; slot < 4; ++slot) {
      if (palette.written[slot]) frames[slot] += std::to_string(frame);
      written += palette.written[slot];
    }
    EXPECT_EQ(stats.sampled, written);
    EXPECT_EQ(palette.written[4], 0) << "a free slot is never written";
  }
  EXPECT_EQ(frames, (std::vector<std::string>{"12345678", "1357", "126", "15"}));
}

// A sampled slot holds the pose of its locomotion advanced by the time since its last sample;
// a slot not sampled keeps last frame's rows through `palette::build`.
TEST(AnimateSample, SampledSlotsHoldTheLocomotionsPose) {
  const auto r = rig();
  auto jobs = pool(2);
  Palette palette = palette_of(2);
  std::vector<Animation> animations(2);
  animations[1].input = {.speed = 0, .heading = 0.5f, .motion = anim::Motion::Idle};
  const anim::Locomotion start0 = animations[0].locomotion;
  const anim::Locomotion start1 = animations[1].locomotion;
  // Slot 0 near; slot 1 mid, sampled on frames 1 and 3 only. The clips' samples are 1/30 s
  // apart: the steps stay within the first.
  const std::vector<AnimEntry> entries{{&animations[0], &r->motion, 0, 5.0f},
                                       {&animations[1], &r->motion, 1, 45.0f}};
  auto run = [&](std::uint64_t frame, float dt) {
    palette::advance(palette);
    const AnimStats stats =
        animate::sample(*jobs, palette.ring[palette.ring_index], palette.written, palette.stride,
                        entries, kRings, frame, dt);
    palette::build(palette);
    return stats;
  };

  run(1, 0.005f);
  EXPECT_EQ(rows_of(palette, 0), posed(r->motion, start0, {}, {0.005f}));
  EXPECT_EQ(rows_of(palette, 1), posed(r->motion, start1, animations[1].input, {0.005f}));
  const auto frame1 = rows_of(palette, 1);

  const AnimStats second = run(2, 0.01f);
  EXPECT_EQ(second.sampled, 1u);
  EXPECT_EQ(palette.posed[1], 0);
  EXPECT_EQ(rows_of(palette, 1), frame1) << "carried forward";
  EXPECT_EQ(animations[1].elapsed, 0.01f);

  run(3, 0.0025f);
  EXPECT_EQ(rows_of(palette, 0), posed(r->motion, start0, {}, {0.005f, 0.01f, 0.0025f}));
  EXPECT_EQ(rows_of(palette, 1), posed(r->motion, start1, animations[1].input, {0.005f, 0.0125f}))
      << "one step over both frames' time";
  EXPECT_NE(rows_of(palette, 1), frame1);
  EXPECT_EQ(animations[1].elapsed, 0.0f);
}

// Many characters on a busy pool give what sampling them one by one gives.
TEST(AnimateSample, ThePoolGivesTheSameRowsAsInline) {
  const auto r = rig();
  auto jobs = pool(2);
  constexpr std::uint32_t kCharacters = 70;
  Palette palette = palette_of(kCharacters);
  std::vector<Animation> animations(kCharacters);
  std::vector<AnimEntry> entries;
  for (std::uint32_t i = 0; i < kCharacters; ++i) {
    animations[i].input.motion = i % 2 ? anim::Motion::Walk : anim::Motion::Idle;
    animations[i].input.speed = 0.1f * static_cast<float>(i);
    entries.push_back({&animations[i], &r->motion, i, 1.0f});
  }
  std::vector<Animation> reference = animations;
  palette::advance(palette);
  const AnimStats stats = animate::sample(*jobs, palette.ring[palette.ring_index], palette.written,
                                          palette.stride, entries, kRings, 1, 0.3f);
  EXPECT_EQ(stats.sampled, kCharacters);
  EXPECT_EQ(stats.rings, (std::array<std::uint32_t, 3>{kCharacters, 0, 0}));
  EXPECT_GT(stats.busy.count(), 0);
  EXPECT_GT(stats.wall.count(), 0);
  for (std::uint32_t i = 0; i < kCharacters; ++i) {
    ASSERT_EQ(rows_of(palette, i),
              posed(r->motion, reference[i].locomotion, reference[i].input, {0.3f}))
        << i;
  }
}

// The jobs' storage is kept between calls on a thread: a call after one that left jobs unrun
// poses only its own due slots, none from the earlier call's jobs.
TEST(AnimateSample, ACallKeepsNoJobOfTheCallBefore) {
  const auto r = rig();
  auto jobs = pool(1);
  Palette large = palette_of(40);
  std::vector<Animation> animations(40);
  std::vector<AnimEntry> entries;
  for (std::uint32_t i = 0; i < 40; ++i) entries.push_back({&animations[i], &r->motion, i, 1.0f});
  palette::advance(large);
  // Flags for the first two slots only: the other 38 jobs are made and never run.
  EXPECT_EQ(animate::sample(*jobs, large.ring[large.ring_index], std::span(large.written).first(2),
                            large.stride, entries, kRings, 1, 0.1f)
                .sampled,
            40u);
  EXPECT_EQ(large.written[2], 0);
  // Four of them again, now far, on a palette of four taken slots: on frame 2 only slot 2 is
  // due ((2 + 2) mod 4 = 0).
  Palette small = palette_of(4);
  palette::advance(small);
  const auto before = small.ring[small.ring_index];
  std::vector<AnimEntry> far;
  for (std::uint32_t i = 0; i < 4; ++i) far.push_back({&animations[i], &r->motion, i, 100.0f});
  const AnimStats stats = animate::sample(*jobs, small.ring[small.ring_index], small.written,
                                          small.stride, far, kRings, 2, 0.1f);
  EXPECT_EQ(stats.sampled, 1u);
  std::vector<std::uint8_t> written(small.written.size(), 0);
  written[2] = 1;
  EXPECT_EQ(small.written, written);
  for (std::uint32_t slot : {0u, 1u, 3u}) {
    EXPECT_EQ(rows_of(small, slot),
              std::vector<PaletteRow>(before.begin() + slot * small.stride,
                                      before.begin() + (slot + 1) * small.stride))
        << slot;
  }
}

// The same holds when the next call is over as many slots, so that the kept jobs are reused
// as they stand: only the slots due on the second call are posed and flagged.
TEST(AnimateSample, ACallOverAsManySlotsPosesNoJobLeftUnrunBefore) {
  const auto r = rig();
  auto jobs = pool(2);
  constexpr std::uint32_t kSlots = 40;
  Palette palette = palette_of(kSlots);
  std::vector<Animation> animations(kSlots);
  std::vector<AnimEntry> near, far;
  for (std::uint32_t i = 0; i < kSlots; ++i) {
    near.push_back({&animations[i], &r->motion, i, 1.0f});
    far.push_back({&animations[i], &r->motion, i, 100.0f});
  }
  palette::advance(palette);
  // Flags for the first two slots only: the other 38 jobs are made and never run.
  EXPECT_EQ(
      animate::sample(*jobs, palette.ring[palette.ring_index], std::span(palette.written).first(2),
                      palette.stride, near, kRings, 1, 0.1f)
          .sampled,
      kSlots);
  palette::advance(palette);
  const std::vector<PaletteRow> before = palette.ring[palette.ring_index];
  // Far on frame 2: slot s is due when (2 + s) mod 4 = 0.
  const AnimStats stats = animate::sample(*jobs, palette.ring[palette.ring_index], palette.written,
                                          palette.stride, far, kRings, 2, 0.1f);
  EXPECT_EQ(stats.sampled, kSlots / 4);
  for (std::uint32_t slot = 0; slot < kSlots; ++slot) {
    const bool due = (2 + slot) % 4 == 0;
    EXPECT_EQ(palette.written[slot], due ? 1 : 0) << slot;
    if (!due) {
      EXPECT_EQ(rows_of(palette, slot),
                std::vector<PaletteRow>(before.begin() + slot * palette.stride,
                                        before.begin() + (slot + 1) * palette.stride))
          << slot;
    }
  }
}

TEST(AnimateSampleDeathTest, ASlotTooSmallForTheRigStops) {
  const auto r = rig();
  auto jobs = pool(1);
  Palette palette(5);  // four joints and two attach rows need six
  palette::bind_poses(palette, {});
  Animation animation;
  const std::vector<AnimEntry> entries{{&animation, &r->motion, 0, 1.0f}};
  EXPECT_DEATH(animate::sample(*jobs, palette.ring[0], palette.written, palette.stride, entries,
                               kRings, 1, 0.1f),
               "internal error: a palette slot of 5 rows for 4 joints");
}

}  // namespace
}  // namespace qm_render::characters
