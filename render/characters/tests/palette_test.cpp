#include "render/characters/palette.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace qm_render::characters {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// A row that tells slots and frames apart.
PaletteRow marked(float tag) { return PaletteRow{1, 0, 0, tag, 0, 1, 0, -tag, 0, 0, 1, 0}; }

std::vector<PaletteRow> bind_of(std::size_t rows, float tag) {
  std::vector<PaletteRow> out;
  for (std::size_t i = 0; i < rows; ++i) out.push_back(marked(tag + static_cast<float>(i)));
  return out;
}

// ---- The ring ----

TEST(PaletteRing, StartsWithThirtyTwoFreeSlotsAndNoRows) {
  Palette palette(6);
  EXPECT_EQ(palette.capacity(), 32u);
  EXPECT_EQ(palette.slots.free_runs(), (std::vector<scene::FreeRun>{{0, 32}}));
  EXPECT_TRUE(palette.ring[0].empty());
  EXPECT_TRUE(palette.live.empty());
}

TEST(PaletteRing, ATakenSlotHoldsItsBindPoseInEveryBufferThenIdentity) {
  Palette palette(6);
  const auto bind = bind_of(4, 10);
  const auto slot = palette::bind_poses(palette, bind);
  EXPECT_EQ(slot.first, 0u);
  ASSERT_EQ(palette.live.size(), 32u);
  EXPECT_EQ(palette.live[0], 1);
  for (const auto& buffer : palette.ring) {
    ASSERT_EQ(buffer.size(), 32u * 6);
    for (std::size_t r = 0; r < 4; ++r) EXPECT_EQ(buffer[r], bind[r]) << r;
    EXPECT_EQ(buffer[4], kIdentityRow);
    EXPECT_EQ(buffer[5], kIdentityRow);
  }
  // Another model set: the slot takes its pose in both buffers.
  palette::set_bind_pose(palette, 0, bind_of(2, 50));
  for (const auto& buffer : palette.ring) {
    EXPECT_EQ(buffer[1], marked(51));
    EXPECT_EQ(buffer[2], kIdentityRow);
  }
}

TEST(PaletteRing, TheThirtyThirdSlotGrowsTheRingAndTheFlags) {
  Palette palette(3);
  std::vector<scene::Allocation> slots;
  for (int i = 0; i < 32; ++i) {
    slots.push_back(palette::bind_poses(palette, bind_of(3, static_cast<float>(i) * 10)));
  }
  EXPECT_EQ(palette.capacity(), 32u);
  palette.written[31] = 1;
  palette.posed[31] = 1;
  const auto last = palette::bind_poses(palette, bind_of(3, 1000));
  EXPECT_EQ(last.first, 32u);
  EXPECT_EQ(palette.capacity(), 64u);
  for (const auto& buffer : palette.ring) {
    ASSERT_EQ(buffer.size(), 64u * 3);
    EXPECT_EQ(buffer[31 * 3 + 2], marked(312)) << "earlier slots are kept";
    EXPECT_EQ(buffer[32 * 3], marked(1000));
    for (std::size_t r = 33 * 3; r < buffer.size(); ++r) ASSERT_EQ(buffer[r], kIdentityRow) << r;
  }
  ASSERT_EQ(palette.live.size(), 64u);
  ASSERT_EQ(palette.written.size(), 64u);
  ASSERT_EQ(palette.posed.size(), 64u);
  EXPECT_EQ(palette.written[31], 1);
  EXPECT_EQ(palette.posed[31], 1);
  for (std::size_t s = 33; s < 64; ++s) {
    EXPECT_EQ(palette.live[s] + palette.written[s] + palette.posed[s], 0) << s;
  }
}

// Frame by frame: a slot written this frame keeps its rows, a live slot that was not takes
// last frame's, a free slot is left alone.
TEST(PaletteRing, BuildCarriesUnsampledSlotsForward) {
  Palette palette(2);
  palette::bind_poses(palette, bind_of(2, 0));    // slot 0, sampled every frame below
  palette::bind_poses(palette, bind_of(2, 100));  // slot 1, sampled on frame 1 only

  // Frame 1.
  palette::advance(palette);
  EXPECT_EQ(palette.ring_index, 1u);
  auto rows0 = palette::slot_rows(palette, 0);
  rows0[0] = marked(1);
  palette.written[0] = 1;
  palette::slot_rows(palette, 1)[1] = marked(201);
  palette.written[1] = 1;
  auto built = palette::build(palette);
  EXPECT_EQ(built.data(), palette.ring[1].data());
  EXPECT_EQ(palette.posed[0] + palette.posed[1], 2);

  // Frame 2: only slot 0 is sampled.
  palette::advance(palette);
  EXPECT_EQ(palette.ring_index, 0u);
  EXPECT_FALSE(palette.built);
  EXPECT_EQ(palette.written[1], 0);
  palette::slot_rows(palette, 0)[0] = marked(2);
  palette.written[0] = 1;
  built = palette::build(palette);
  EXPECT_EQ(built[0], marked(2));
  EXPECT_EQ(built[2], marked(100)) << "slot 1 takes frame 1's rows";
  EXPECT_EQ(built[3], marked(201));
  EXPECT_EQ(palette.posed[0], 1);
  EXPECT_EQ(palette.posed[1], 0);
  EXPECT_EQ(palette.written[1], 1);
  for (std::size_t r = 4; r < built.size(); ++r) ASSERT_EQ(built[r], kIdentityRow);

  // A second build in the frame changes nothing, and keeps the frame's sampled set.
  built = palette::build(palette);
  EXPECT_EQ(palette.posed[1], 0);
  EXPECT_EQ(built[3], marked(201));
}

// Many slots in every pattern of live, sampled and free: each carried slot, and only those,
// takes last frame's rows.
TEST(PaletteRing, BuildCarriesExactlyTheLiveUnsampledSlots) {
  std::mt19937 random(7);
  for (int round = 0; round < 50; ++round) {
    Palette palette(2);
    const std::uint32_t taken = 1 + random() % 70;
    for (std::uint32_t i = 0; i < taken; ++i) palette::bind_poses(palette, {});
    palette::advance(palette);
    auto& previous = palette.ring[palette.previous_index()];
    auto& current = palette.ring[palette.ring_index];
    for (std::size_t r = 0; r < previous.size(); ++r) {
      previous[r] = marked(static_cast<float>(r));
      current[r] = marked(-1.0f - static_cast<float>(r));
    }
    for (std::size_t s = 0; s < palette.live.size(); ++s) {
      if (random() % 5 == 0) palette.live[s] = 0;
      if (random() % 3 == 0) palette.written[s] = 1;
    }
    const auto live = palette.live;
    const auto written = palette.written;
    palette::build(palette);
    for (std::size_t s = 0; s < live.size(); ++s) {
      const bool carried = live[s] && !written[s];
      for (std::size_t r = s * 2; r < s * 2 + 2; ++r) {
        ASSERT_EQ(current[r],
                  carried ? marked(static_cast<float>(r)) : marked(-1.0f - static_cast<float>(r)))
            << "round " << round << " slot " << s;
      }
      ASSERT_EQ(palette.written[s], written[s] || carried) << s;
      ASSERT_EQ(palette.posed[s], written[s]) << s;
    }
  }
}

TEST(PaletteRingDeathTest, ABindPoseLongerThanTheStrideStops) {
  Palette palette(2);
  EXPECT_DEATH(palette::bind_poses(palette, bind_of(3, 0)),
               "internal error: a bind pose longer than the stride");
}

// ---- Palette records ----

TEST(PaletteRecords, FiveTintsARecordAndOneForAnEmptyTable) {
  EXPECT_EQ(palette_records({}), (std::vector<GpuPalette>{GpuPalette{}}));

  std::vector<std::uint32_t> table;
  for (std::uint32_t i = 1; i <= 7; ++i) table.push_back(0xFF000000u | i);
  const auto records = palette_records(table);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].tints, (std::array<std::uint32_t, 5>{0xFF000001, 0xFF000002, 0xFF000003,
                                                            0xFF000004, 0xFF000005}));
  EXPECT_EQ(records[1].tints, (std::array<std::uint32_t, 5>{0xFF000006, 0xFF000007, 0, 0, 0}));
  EXPECT_EQ(records[1].reserved, (std::array<std::uint32_t, 3>{}));
  // Tint key k reads tint (k - 1) % 5 of record (k - 1) / 5: key 7 is record 1, tint 1.
  for (std::uint32_t key = 1; key <= 7; ++key) {
    EXPECT_EQ(records[(key - 1) / 5].tints[(key - 1) % 5], table[key - 1]) << key;
  }
  EXPECT_EQ(palette_records(std::span(table).first(5)).size(), 1u);
  EXPECT_EQ(palette_records(std::span(table).first(6)).size(), 2u);
}

// ---- The fade byte ----

TEST(FadeByte, OpacityToTheInstancesFadeByte) {
  struct Case {
    float opacity;
    std::uint8_t byte;
  };
  const Case cases[] = {{1.0f, 0}, {0.5f, 128}, {-1.0f, 255}, {kNaN, 0},   {0.0f, 255},
                        {2.0f, 0}, {kInf, 0},   {-kInf, 255}, {0.25f, 191}};
  for (const Case& c : cases) EXPECT_EQ(fade_byte(c.opacity), c.byte) << c.opacity;
}

// ---- Frustum test ----

TEST(SkinStep, TransformPointAndTheFrustumTest) {
  const Transform t{{{0, 0, 2, 10}, {0, 2, 0, 0}, {-2, 0, 0, 5}}};  // a turn, scale 2, a move
  EXPECT_EQ(transform_point(t, {1, 2, 3}), (std::array<float, 3>{16, 4, 3}));
  // One plane that matters: x >= 0 (the others face everything in).
  Planes planes{};
  planes[0] = {1, 0, 0, 0};
  for (std::size_t i = 1; i < 6; ++i) planes[i] = {0, 0, 0, 1};
  const Transform at = [](float x) {
    return Transform{{{1, 0, 0, x}, {0, 1, 0, 0}, {0, 0, 1, 0}}};
  }(-1.5f);
  EXPECT_TRUE(outside(at, {0, 0, 0, 1.0f}, planes));
  EXPECT_FALSE(outside(at, {0, 0, 0, 1.5f}, planes)) << "touching counts as inside";
  Transform scaled = at;
  scaled[0][0] = 2;  // the longest column scales the radius
  EXPECT_FALSE(outside(scaled, {0, 0, 0, 1.0f}, planes));
  EXPECT_TRUE(outside(at, {kNaN, 0, 0, 1.0f}, planes)) << "a NaN distance is outside";
  EXPECT_TRUE(outside(at, {0, 0, 0, kNaN}, planes)) << "a NaN radius is no radius";

  std::array<std::byte, 96> bytes{};
  std::memcpy(bytes.data(), planes.data(), 96);
  EXPECT_EQ(planes_from_bytes(bytes), planes);
}

// ---- The skinning step ----

SkinSubject subject() {
  return SkinSubject{.slot = 3,
                     .source_base = 100,
                     .target_base = 1000,
                     .vertices = 50,
                     .sphere = {0, 1, 0, 1},
                     .transform = kIdentityTransform};
}

SkinFrame frame(bool motion) {
  return SkinFrame{
      .ring_index = 1, .capacity = 32, .stride = 6, .motion = motion, .last_ring_matches = true};
}

SkinJob job(std::uint32_t ring, std::uint32_t positions, std::uint32_t normals) {
  return SkinJob{.source_base = 100,
                 .target_base = 1000,
                 .count = 50,
                 .palette_base = (ring * 32 + 3) * 6,
                 .positions_base = positions,
                 .normals = normals};
}

TEST(SkinStep, AFirstSkinningAfterAValidPoseMakesTwoJobsUnderMotion) {
  SkinFlags flags{.posed_before = true};
  const SkinStep step = skin_step(frame(true), subject(), true, flags);
  // Last frame's pose into the second half, this frame's into the first.
  EXPECT_EQ(step.jobs, (std::vector<SkinJob>{job(0, 1050, 0), job(1, 1000, 1)}));
  EXPECT_EQ(step.motion_flags, 0u) << "STILL cleared";
  EXPECT_TRUE(flags.skinned_once && flags.pose_current);
  EXPECT_FALSE(flags.posed_before || flags.still || flags.second_half);

  // A first binding, a ring of another capacity, or no motion: one job.
  for (const auto& [motion, matches, posed_before] :
       {std::tuple{true, true, false}, {true, false, true}, {false, true, true}}) {
    SkinFlags first{.posed_before = posed_before};
    SkinFrame f = frame(motion);
    f.last_ring_matches = matches;
    const SkinStep one = skin_step(f, subject(), true, first);
    EXPECT_EQ(one.jobs, (std::vector<SkinJob>{job(1, 1000, 1)}));
    EXPECT_TRUE(first.still);
    EXPECT_FALSE(one.motion_flags);
  }
}

TEST(SkinStep, LaterSkinningsAlternateHalves) {
  SkinFlags flags{.skinned_once = true, .still = true};
  SkinStep step = skin_step(frame(true), subject(), true, flags);
  EXPECT_EQ(step.jobs, (std::vector<SkinJob>{job(1, 1050, 1)}));
  EXPECT_EQ(step.motion_flags, instance_flags::SECOND_HALF);
  step = skin_step(frame(true), subject(), true, flags);
  EXPECT_EQ(step.jobs, (std::vector<SkinJob>{job(1, 1000, 1)}));
  EXPECT_EQ(step.motion_flags, 0u);
}

TEST(SkinStep, HiddenUnchangedOrOutsideIsNotSkinnedAndStill) {
  Planes away{};
  for (auto& plane : away) plane = {0, 0, 0, 1};
  away[2] = {0, 1, 0, -10};  // y >= 10: the subject's sphere is below it
  struct Case {
    const char* name;
    SkinFlags flags;
    bool posed;
    std::optional<Planes> planes;
  };
  const Case cases[] = {
      {"hidden", {.skinned_once = true, .still = false, .hidden_applied = true}, true, {}},
      {"pose unchanged", {.skinned_once = true, .pose_current = true, .still = false}, false, {}},
      {"outside", {.skinned_once = true, .still = false}, true, away},
  };
  for (const Case& c : cases) {
    SkinFlags flags = c.flags;
    SkinFrame f = frame(true);
    f.planes = c.planes;
    const SkinStep step = skin_step(f, subject(), c.posed, flags);
    EXPECT_TRUE(step.jobs.empty()) << c.name;
    EXPECT_TRUE(flags.still) << c.name;
    EXPECT_EQ(step.motion_flags, instance_flags::STILL) << c.name;
  }
  // Never skinned: the planes do not keep the first pose out.
  SkinFlags fresh{};
  SkinFrame f = frame(false);
  f.planes = away;
  EXPECT_EQ(skin_step(f, subject(), true, fresh).jobs.size(), 1u);
  // A freshly sampled slot is skinned again although its last pose was current.
  SkinFlags current{.skinned_once = true, .pose_current = true};
  EXPECT_EQ(skin_step(frame(false), subject(), true, current).jobs.size(), 1u);
}

}  // namespace
}  // namespace qm_render::characters
