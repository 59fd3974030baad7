// The point lights' CPU side: gathering, reach spheres, cube-face matrices, the froxel rule,
// the light statistics and the shadow-slot planning.
#include "render/lights/point.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "render/lights/mulberry32.hpp"
#include "render/scene/tests/layout_check.hpp"

namespace qm_render::lights::point {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A night source at window coordinates (x, z) with its scene position `scene`.
PointSource source_at(float x, float z, Vec3 scene, std::int64_t tile = 0) {
  PointSource s;
  s.light.tile_x = tile;
  s.light.tile_z = tile * 3;
  s.light.plane = 1;
  s.light.kind = WindowLightKind::Night;
  s.light.position = {x, 1.5F, z};
  s.light.range = 6;
  s.light.colour = {2, 4, 6};
  s.light.channel = 0;
  s.scene = scene;
  return s;
}

// Sources in the window's middle (full fade), at distance `distances[i]` along +x.
std::vector<PointSource> sources_along_x(const std::vector<float>& distances) {
  std::vector<PointSource> out;
  for (std::size_t i = 0; i < distances.size(); ++i)
    out.push_back(source_at(64, 64, {distances[i], 0, 0}, static_cast<std::int64_t>(i)));
  for (std::size_t i = 0; i < out.size(); ++i) out[i].light.colour[0] = static_cast<float>(i);
  return out;
}

LampLight lamp(float x) {
  return {.cone = {0.8F, 0.9F},
          .position = {x, 2, 0},
          .direction = {0, 0, 1},
          .range = 12,
          .colour = {3, 2, 1},
          .halo_colour = {1, 1, 1},
          .halo_size = 0.5F};
}

Gathered gather(LightMode mode, std::span<const PointSource> sources,
                std::span<const ShadowSlot> slots = {}, std::span<const LampLight> lamps = {}) {
  Gathered out;
  gather_lights(mode, sources, slots, lamps, {0, 0, 0}, out);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Gathering

TEST(PointLights, EdgeFadeTable) {
  struct Case {
    float x, z;
    float share;  // of the source's colour; 0: not a light
  };
  constexpr Case cases[] = {
      {64, 64, 1},
      {3, 64, 0.5F},
      {64, 125, 0.5F},
      {0, 64, 0},
      {64, 128, 0},
      {-2, 64, 0},
      {6, 6, 1},
      {1.5F, 3, 0.25F},
      {kNaN, 3, 0.5F},
      {kNaN, kNaN, 0},
      {std::numeric_limits<float>::infinity(), 64, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "x " << c.x << " z " << c.z);
    const std::vector<PointSource> sources{source_at(c.x, c.z, {1, 0, 0})};
    const Gathered g = gather(LightMode::Point, sources);
    if (c.share == 0) {
      EXPECT_TRUE(g.lights.empty());
      continue;
    }
    ASSERT_EQ(g.lights.size(), 1U);
    const GpuPointLight& l = g.lights[0];
    EXPECT_FLOAT_EQ(l.colour[0], 2 * c.share);
    EXPECT_FLOAT_EQ(l.colour[1], 4 * c.share);
    EXPECT_FLOAT_EQ(l.colour[2], 6 * c.share);
    EXPECT_EQ(l.position, (Vec3{1, 0, 0}));
    EXPECT_EQ(l.range, 6);
    EXPECT_EQ(l.shadow, kNoShadow);
    EXPECT_EQ(l.direction, (Vec3{0, -1, 0}));
    EXPECT_EQ(l.channel, 0U);
    EXPECT_EQ(l.cone, (std::array<float, 2>{-2, -1}));
    EXPECT_EQ(l.reserved, (std::array<float, 2>{0, 0}));
  }
}

TEST(PointLights, NearestWindowLightsThenLampsWhenOverTheLimit) {
  // 1,500 sources whose distances repeat, so equal keys must keep their order.
  std::vector<float> distances;
  std::uint32_t seed = 7;
  for (int i = 0; i < 1500; ++i) distances.push_back(std::floor(mulberry32(seed) * 200.0) * 0.5F);
  const std::vector<PointSource> sources = sources_along_x(distances);
  std::vector<LampLight> lamps;
  for (int i = 0; i < 10; ++i) lamps.push_back(lamp(static_cast<float>(i)));

  const Gathered g = gather(LightMode::Point, sources, {}, lamps);
  ASSERT_EQ(g.lights.size(), 1024U);

  std::vector<std::size_t> order(1500);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return distances[a] < distances[b]; });
  for (std::size_t i = 0; i < 1014; ++i) {
    ASSERT_EQ(g.lights[i].position[0], distances[order[i]]) << i;
    // Equal keys keep the source order: the red of each source is its index.
    ASSERT_EQ(g.lights[i].colour[0], static_cast<float>(order[i])) << i;
  }
  for (std::size_t i = 0; i < 10; ++i) {
    const GpuPointLight& l = g.lights[1014 + i];
    EXPECT_EQ(l.position, lamps[i].position);
    EXPECT_EQ(l.channel, kChannelNone);
    EXPECT_EQ(l.shadow, kNoShadow);
    EXPECT_EQ(l.cone, lamps[i].cone);
    EXPECT_EQ(l.direction, lamps[i].direction);
    EXPECT_EQ(l.range, lamps[i].range);
    EXPECT_EQ(l.colour, lamps[i].colour);
  }
}

TEST(PointLights, AtMostTheLimitKeepsSourceOrder) {
  for (const std::size_t count : {1U, 1000U, 1024U}) {
    SCOPED_TRACE(count);
    std::vector<float> distances;
    for (std::size_t i = 0; i < count; ++i) distances.push_back(static_cast<float>(count - i));
    const Gathered g = gather(LightMode::Point, sources_along_x(distances));
    ASSERT_EQ(g.lights.size(), count);
    for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(g.lights[i].position[0], distances[i]);
  }
  // With lamps the window lights are cut from the end of the source order.
  std::vector<float> distances(1020);
  std::iota(distances.rbegin(), distances.rend(), 1.0F);
  const std::vector<LampLight> lamps(10, lamp(1));
  const Gathered g = gather(LightMode::Point, sources_along_x(distances), {}, lamps);
  ASSERT_EQ(g.lights.size(), 1024U);
  EXPECT_EQ(g.lights[1013].position[0], distances[1013]);
  EXPECT_EQ(g.lights[1014].channel, kChannelNone);
}

TEST(PointLights, NaNKeysSortLast) {
  std::vector<float> distances(1025, 5.0F);
  distances[3] = kNaN;
  distances[700] = std::numeric_limits<float>::infinity();
  const std::vector<PointSource> sources = sources_along_x(distances);
  const Gathered g = gather(LightMode::Point, sources);
  ASSERT_EQ(g.lights.size(), 1024U);
  for (const GpuPointLight& l : g.lights) EXPECT_FALSE(std::isnan(l.position[0]));
  EXPECT_TRUE(std::isinf(g.lights.back().position[0]));
}

TEST(PointLights, ShadowNamesOnlyAHeldReadySlotWithTheSameIdentity) {
  std::vector<PointSource> sources = sources_along_x({1, 2, 3, 4});
  std::vector<ShadowSlot> slots(4);
  slots[1] = {
      .identity = identity_of(sources[0].light), .static_ready = true, .state = SlotState::Still};
  slots[2] = {
      .identity = identity_of(sources[1].light), .static_ready = false, .state = SlotState::Still};
  // Empty slots name no light even with a matching identity and the flag.
  slots[0] = {
      .identity = identity_of(sources[2].light), .static_ready = true, .state = SlotState::Empty};
  slots[3] = {
      .identity = identity_of(sources[3].light), .static_ready = true, .state = SlotState::Moving};
  // Same tile and plane, another kind: another light.
  sources[3].light.kind = WindowLightKind::PlacedFill;

  const Gathered g = gather(LightMode::Point, sources, slots);
  ASSERT_EQ(g.lights.size(), 4U);
  EXPECT_EQ(g.lights[0].shadow, 1U);
  EXPECT_EQ(g.lights[1].shadow, kNoShadow);
  EXPECT_EQ(g.lights[2].shadow, kNoShadow);
  EXPECT_EQ(g.lights[3].shadow, kNoShadow);
  ASSERT_EQ(g.faces.size(), 1U);
  EXPECT_EQ(g.faces[0].slot, 1U);
  EXPECT_EQ(g.faces[0].matrices,
            face_matrices(kFaceTable, sources[0].scene, face_projection(sources[0].light.range)));
}

TEST(PointLights, ModesTable) {
  const std::vector<PointSource> sources = sources_along_x({1, 2});
  const std::vector<LampLight> lamps{lamp(5)};
  struct Case {
    LightMode mode;
    std::size_t lights;
    std::size_t lamps;
  };
  for (const Case& c :
       {Case{LightMode::Point, 3, 1}, Case{LightMode::Tile, 1, 1}, Case{LightMode::Off, 0, 0}}) {
    SCOPED_TRACE(text(c.mode));
    const Gathered g = gather(c.mode, sources, {}, lamps);
    ASSERT_EQ(g.lights.size(), c.lights);
    if (c.lamps > 0) {
      EXPECT_EQ(g.lights.back().channel, kChannelNone);
    }
  }
}

TEST(PointLights, MoreLampsThanTheLimitKeepTheFirst) {
  std::vector<LampLight> lamps;
  for (int i = 0; i < 1100; ++i) lamps.push_back(lamp(static_cast<float>(i)));
  const Gathered g = gather(LightMode::Point, sources_along_x({1, 2}), {}, lamps);
  ASSERT_EQ(g.lights.size(), 1024U);
  EXPECT_EQ(g.lights.front().position[0], 0.0F);
  EXPECT_EQ(g.lights.back().position[0], 1023.0F);
}

TEST(PointLights, LampComparisonIsValueByValue) {
  const LampLight a = lamp(1);
  LampLight b = a;
  EXPECT_TRUE(same_values(a, b));
  b.halo_size = 0.75F;
  EXPECT_FALSE(same_values(a, b));
  LampLight n = a;
  n.range = kNaN;
  EXPECT_FALSE(same_values(n, n));
}

// ---------------------------------------------------------------------------------------------
// Reach spheres, faces, froxels

TEST(PointLights, ReachSpheres) {
  struct Case {
    float cone_outer;
    std::array<float, 4> sphere;  // centre, radius
  };
  const Case cases[] = {
      {0.8F, {1, 2, 3 + 6.25F, 6.25F}},
      {0.5F, {1, 2, 3 + 5, 8.660254F}},
      {-2, {1, 2, 3, 10}},
      {0, {1, 2, 3, 10}},  // a hemisphere
      {-0.3F, {1, 2, 3, 10}},
      {1.5F, {1, 2, 3 + 5, 5}},  // cos above 1 counts as 1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cone_outer);
    GpuPointLight light{.position = {1, 2, 3}, .range = 10, .direction = {0, 0, 1}};
    light.cone = {c.cone_outer, 1};
    const auto s = reach_sphere(light);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(s[i], c.sphere[i], 1e-4) << i;
  }
}

// The clip-space point of p under m.
std::array<float, 4> clip(const Mat4& m, const Vec3& p) {
  std::array<float, 4> c{};
  for (std::size_t r = 0; r < 4; ++r)
    c[r] = math::at(m, r, 0) * p[0] + math::at(m, r, 1) * p[1] + math::at(m, r, 2) * p[2] +
           math::at(m, r, 3);
  return c;
}

TEST(PointLights, FaceProjectionFarPlane) {
  struct Case {
    float range, far;
  };
  for (const Case& c :
       {Case{10, 10}, Case{0.3F, 0.5F}, Case{0.5F, 0.5F}, Case{kNaN, 0.5F}, Case{-4, 0.5F}}) {
    SCOPED_TRACE(c.range);
    const Mat4 m = face_projection(c.range);
    for (const float v : m) EXPECT_FALSE(std::isnan(v));
    const auto at_near = clip(m, {0, 0, -0.25F});
    const auto at_far = clip(m, {0, 0, -c.far});
    EXPECT_NEAR(at_near[2] / at_near[3], 1.0F, 1e-6);
    EXPECT_NEAR(at_far[2] / at_far[3], 0.0F, 1e-6);
  }
}

TEST(PointLights, FaceMatricesMapEachDirectionToTheClipCentre) {
  const Vec3 light{10, -3, 250};
  const float range = 8;
  const auto faces = face_matrices(kFaceTable, light, face_projection(range));
  for (std::size_t f = 0; f < 6; ++f) {
    SCOPED_TRACE(f);
    const Vec3& d = kFaceTable[f].direction;
    for (const auto& [distance, depth] : {std::pair{0.25F, 1.0F}, std::pair{range, 0.0F}}) {
      const Vec3 p{light[0] + d[0] * distance, light[1] + d[1] * distance,
                   light[2] + d[2] * distance};
      const auto c = clip(faces[f], p);
      EXPECT_NEAR(c[0] / c[3], 0, 1e-5);
      EXPECT_NEAR(c[1] / c[3], 0, 1e-5);
      EXPECT_NEAR(c[2] / c[3], depth, 1e-4);
    }
    // The face's up is up on its image.
    const Vec3& u = kFaceTable[f].up;
    const auto c = clip(faces[f], {light[0] + d[0] + u[0] * 0.5F, light[1] + d[1] + u[1] * 0.5F,
                                   light[2] + d[2] + u[2] * 0.5F});
    EXPECT_NEAR(c[1] / c[3], 0.5, 1e-5);
  }
}

PassView level_view() {
  return {.eye = {0, 0, 0},
          .right = {1, 0, 0},
          .up = {0, 1, 0},
          .forward = {0, 0, -1},
          .tan_half_width = 1,
          .tan_half_height = 0.5F,
          .near = 0.5F};
}

TEST(PointLights, ClusterUniformFromTheView) {
  const ClusterUniform c = cluster_uniform(level_view(), 17);
  EXPECT_EQ(c.forward, (std::array<float, 4>{0, 0, -1, 0}));
  EXPECT_EQ(c.frustum[0], 1);
  EXPECT_EQ(c.frustum[1], 0.5F);
  EXPECT_EQ(c.frustum[2], 0.5F);
  EXPECT_FLOAT_EQ(c.frustum[3], std::log(320.0F));
  EXPECT_EQ(c.grid, (std::array<std::uint32_t, 4>{16, 9, 24, 17}));
}

TEST(PointLights, ClusterOfTable) {
  const ClusterUniform c = cluster_uniform(level_view(), 0);
  const auto index = [](std::uint32_t i, std::uint32_t j, std::uint32_t k) {
    return (k * 9 + j) * 16 + i;
  };
  struct Case {
    Vec3 world;
    std::uint32_t froxel;
  };
  const float mid = 0.5F * std::sqrt(320.0F);  // the depth halfway through the slices
  const Case cases[] = {
      {{0, 0, -1}, index(8, 4, 2)},  // ln(2) / ln(320) × 24 = 2.88
      {{0, 0, -mid * 1.001F}, index(8, 4, 12)},
      {{0, 0, 2}, index(8, 4, 0)},       // behind the eye: the near plane
      {{0, 0, -1000}, index(8, 4, 23)},  // past 160 m: the last slice
      {{-0.99F, -0.49F, -1}, index(0, 0, 2)},
      {{0.99F, 0.49F, -1}, index(15, 8, 2)},
      {{50, 50, -1}, index(15, 8, 2)},  // outside the view: the edge cells
      {{kNaN, 0, -1}, index(0, 0, 0)},  // NaN reaches the depth too
      {{0, 0, kNaN}, index(0, 0, 0)},   // a NaN depth lands in slice 0
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(::testing::Message() << t.world[0] << " " << t.world[1] << " " << t.world[2]);
    EXPECT_EQ(cluster_of(c, t.world), t.froxel);
  }
}

TEST(PointLights, BinningHoldsAtMost63LightsInLightOrder) {
  // 80 lights round one point 20 m ahead, all reaching its froxel.
  const PassView view = level_view();
  std::vector<GpuPointLight> lights;
  for (int i = 0; i < 80; ++i) {
    lights.push_back({.position = {0.01F * static_cast<float>(i), 0, -20}, .range = 0.5F});
  }
  const ClusterUniform c = cluster_uniform(view, 80);
  const std::vector<std::uint32_t> words = bin_lights(c, lights);
  const std::uint32_t froxel = cluster_of(c, {0, 0, -20});
  const std::uint32_t* at = words.data() + std::size_t{froxel} * kFroxelWords;
  ASSERT_EQ(at[0], 63U);
  for (std::uint32_t e = 0; e < 63; ++e) EXPECT_EQ(at[1 + e], e);

  const LightStats stats = light_stats(view, lights);
  EXPECT_EQ(stats.point_lights, 80U);
  EXPECT_EQ(stats.shadowed_lights, 0U);
  EXPECT_EQ(stats.froxel_lights_max, 63U);
  std::uint64_t total = 0, lit = 0;
  for (std::uint32_t f = 0; f < kFroxels; ++f) {
    total += words[std::size_t{f} * kFroxelWords];
    lit += words[std::size_t{f} * kFroxelWords] > 0 ? 1 : 0;
  }
  EXPECT_FLOAT_EQ(stats.froxel_lights_mean, static_cast<float>(total) / 3456.0F);
  EXPECT_FLOAT_EQ(stats.froxel_lights_lit_mean,
                  static_cast<float>(static_cast<double>(total) / static_cast<double>(lit)));
}

TEST(PointLights, StatisticsCountShadowsAndEmptyFroxels) {
  const PassView view = level_view();
  EXPECT_EQ(light_stats(view, {}), LightStats{});
  // Behind the eye and out of reach of every froxel.
  std::vector<GpuPointLight> lights{{.position = {0, 0, 50}, .range = 1, .shadow = 3},
                                    {.position = {0, 0, 60}, .range = 1}};
  const LightStats stats = light_stats(view, lights);
  EXPECT_EQ(stats.point_lights, 2U);
  EXPECT_EQ(stats.shadowed_lights, 1U);
  EXPECT_EQ(stats.froxel_lights_mean, 0);
  EXPECT_EQ(stats.froxel_lights_lit_mean, 0);
  EXPECT_EQ(stats.froxel_lights_max, 0U);
}

TEST(PointLights, DegenerateViewsGiveBoundedStatistics) {
  std::vector<GpuPointLight> lights(100, GpuPointLight{.position = {0, 0, -5}, .range = 100});
  for (const PassView& view :
       {PassView{.forward = {kNaN, kNaN, kNaN}}, PassView{.near = 0},
        PassView{.tan_half_width = std::numeric_limits<float>::infinity()}, PassView{.near = -1}}) {
    const LightStats stats = light_stats(view, lights);
    EXPECT_LE(stats.froxel_lights_max, 63U);
    EXPECT_EQ(stats.point_lights, 100U);
  }
}

// ---------------------------------------------------------------------------------------------
// Shadow planning

class PointShadowSlots : public ::testing::Test {
 protected:
  PointShadowSettings settings{};
  std::vector<ShadowSlot> slots = empty_slots(settings);
  std::uint64_t redraws = 0;
  std::vector<PointSource> sources;
  const std::vector<ChangeSphere> no_changes{};

  ShadowPlan collect(
      const Vec3& viewer = {0, 0, 0}, const DVec3& origin = {0, 0, 0},
      std::optional<std::span<const ChangeSphere>> changes = std::span<const ChangeSphere>{},
      std::span<const Vec3> moving = {}, LightMode mode = LightMode::Point) {
    return collect_lights({.mode = mode,
                           .settings = settings,
                           .sources = sources,
                           .slots = slots,
                           .shadow_redraws = redraws},
                          viewer, origin, changes, moving);
  }
  // The source held by each held slot (by its tile x, which is its index).
  std::vector<std::int64_t> held() const {
    std::vector<std::int64_t> out;
    for (const ShadowSlot& s : slots) out.push_back(s.held() ? s.identity.tile_x : -1);
    return out;
  }
  std::size_t ready() const {
    return static_cast<std::size_t>(std::count_if(
        slots.begin(), slots.end(), [](const ShadowSlot& s) { return s.static_ready; }));
  }
};

TEST_F(PointShadowSlots, SlotsFollowTheSettings) {
  EXPECT_EQ(slots.size(), 16U);
  EXPECT_TRUE(
      std::none_of(slots.begin(), slots.end(), [](const ShadowSlot& s) { return s.held(); }));
  EXPECT_EQ(empty_slots({.shadowed = 0}).size(), 0U);
  EXPECT_EQ(empty_slots({.shadowed = 20}).size(), 16U);
  EXPECT_EQ(empty_slots({.shadowed = 5}).size(), 5U);
}

TEST_F(PointShadowSlots, TheSixteenNearestInReachHoldSlots) {
  // 20 in reach in shuffled order, two out of reach nearer in index order.
  std::vector<float> d;
  for (int i = 0; i < 20; ++i) d.push_back(static_cast<float>((i * 7) % 20) + 1);
  d.push_back(49);
  d.push_back(kNaN);
  sources = sources_along_x(d);
  collect();
  std::vector<std::int64_t> holders = held();
  std::sort(holders.begin(), holders.end());
  std::vector<std::int64_t> expected;
  for (int i = 0; i < 20; ++i)
    if (d[static_cast<std::size_t>(i)] <= 16) expected.push_back(i);
  EXPECT_EQ(holders, expected);

  // Nearest first into the first empty slots.
  EXPECT_EQ(slots[0].identity.tile_x, 0);  // distance 1
  EXPECT_EQ(slots[0].world, (DVec3{1, 0, 0}));
  EXPECT_EQ(slots[0].range, 6);
  EXPECT_EQ(slots[0].state, SlotState::Still);
}

TEST_F(PointShadowSlots, ANearerNewcomerTakesTheFarthestHoldersSlot) {
  std::vector<float> d;
  for (int i = 0; i < 20; ++i) d.push_back(static_cast<float>(i) + 1);
  sources = sources_along_x(d);
  collect();
  const std::vector<std::int64_t> before = held();
  ASSERT_EQ(before[15], 15);
  // Source 17 comes nearer than the farthest holder (source 15 at 16 m).
  sources[17].scene = {15.5F, 0, 0};
  collect();
  std::vector<std::int64_t> after = held();
  EXPECT_EQ(after[15], 17);
  for (std::size_t k = 0; k < 15; ++k) EXPECT_EQ(after[k], before[k]);
  EXPECT_FALSE(slots[15].static_ready);
}

TEST_F(PointShadowSlots, FourStaticRedrawsACallNearestFirst) {
  std::vector<float> d;
  for (int i = 0; i < 10; ++i) d.push_back(static_cast<float>(10 - i));
  sources = sources_along_x(d);
  std::vector<std::size_t> per_call;
  std::vector<std::uint32_t> first_redrawn;
  for (int call = 0; call < 4; ++call) {
    const ShadowPlan plan = collect();
    per_call.push_back(plan.static_redraws.size());
    for (const SlotRedraw& r : plan.static_redraws) first_redrawn.push_back(r.slot);
    // Only the ready slots lend a shadow to the gathered lights.
    const Gathered g = gather(LightMode::Point, sources, slots);
    const auto shadowed =
        std::count_if(g.lights.begin(), g.lights.end(),
                      [](const GpuPointLight& l) { return l.shadow != kNoShadow; });
    EXPECT_EQ(static_cast<std::size_t>(shadowed), std::min<std::size_t>(4 * (call + 1), 10));
  }
  EXPECT_EQ(per_call, (std::vector<std::size_t>{4, 4, 2, 0}));
  EXPECT_EQ(redraws, 10U);
  // The nearest source took the first slot, and is redrawn first.
  EXPECT_EQ(first_redrawn, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(slots[0].identity.tile_x, 9);
}

TEST_F(PointShadowSlots, StaticRedrawsGoNearestToTheViewerFirst) {
  sources = sources_along_x({1, 2, 3, 4, 5, 6});
  collect();
  collect();
  ASSERT_EQ(ready(), 6U);
  // From the far side, with every static image void, the far slots come first.
  const ShadowPlan plan = collect({7, 0, 0}, {0, 0, 0}, std::nullopt);
  std::vector<std::uint32_t> order;
  for (const SlotRedraw& r : plan.static_redraws) order.push_back(r.slot);
  EXPECT_EQ(order, (std::vector<std::uint32_t>{5, 4, 3, 2}));
}

TEST_F(PointShadowSlots, StaticRedrawsCarryTheRelativePositionAndRange) {
  sources = sources_along_x({3});
  const DVec3 origin{1000, 0, -500};
  const ShadowPlan plan = collect({0, 0, 0}, origin);
  ASSERT_EQ(plan.static_redraws.size(), 1U);
  EXPECT_EQ(plan.static_redraws[0], (SlotRedraw{0, {3, 0, 0}, 6}));
  EXPECT_EQ(slots[0].world, (DVec3{1003, 0, -500}));
  // Redrawn: refreshed from the static faces, without moving casters.
  EXPECT_EQ(plan.refreshes, (std::vector<SlotRefresh>{{0, false}}));
  EXPECT_TRUE(plan.moving_redraws.empty());
}

TEST_F(PointShadowSlots, MovingCastersNearTheNearestLights) {
  settings.moving = 2;
  sources = sources_along_x({1, 20, 30});
  collect();  // every slot ready
  ASSERT_EQ(ready(), 3U);
  // A caster within range + 1 m of every light; only the two nearest draw it.
  std::vector<Vec3> casters{{1, 0, 0}, {20, 0, 6.5F}, {30, 0, 0}};
  ShadowPlan plan = collect({0, 0, 0}, {0, 0, 0}, no_changes, casters);
  EXPECT_EQ(plan.refreshes, (std::vector<SlotRefresh>{{0, true}, {1, true}}));
  ASSERT_EQ(plan.moving_redraws.size(), 2U);
  EXPECT_EQ(plan.moving_redraws[1], (SlotRedraw{1, {20, 0, 0}, 6}));
  EXPECT_EQ(slots[1].state, SlotState::Moving);

  // Source 1's caster leaves its range + 1 m: one refresh back to the static image, then none.
  casters[1] = {20, 0, 7.5F};
  plan = collect({0, 0, 0}, {0, 0, 0}, no_changes, casters);
  EXPECT_EQ(plan.refreshes, (std::vector<SlotRefresh>{{0, true}, {1, false}}));
  EXPECT_EQ(plan.moving_redraws.size(), 1U);
  EXPECT_EQ(slots[1].state, SlotState::Still);
  plan = collect({0, 0, 0}, {0, 0, 0}, no_changes, casters);
  EXPECT_EQ(plan.refreshes, (std::vector<SlotRefresh>{{0, true}}));
  EXPECT_EQ(redraws, 3U);
}

TEST_F(PointShadowSlots, AbsentChangeInformationClearsEveryStaticImage) {
  sources = sources_along_x({1, 2, 3});
  collect();
  ASSERT_EQ(ready(), 3U);
  const ShadowPlan plan = collect({0, 0, 0}, {0, 0, 0}, std::nullopt);
  // Cleared, then redrawn in the same call.
  EXPECT_EQ(plan.static_redraws.size(), 3U);
  EXPECT_EQ(redraws, 6U);
}

TEST_F(PointShadowSlots, AChangedSphereWithinReachClearsTheSlot) {
  sources = sources_along_x({1, 20});
  const DVec3 origin{500, 0, 0};
  collect({0, 0, 0}, origin);
  // Slot 1's light is at world (520, 0, 0) with range 6: a sphere of radius 1 centred 6.5 m
  // away touches it, one 7.5 m away does not.
  std::vector<ChangeSphere> changes{{{520, 0, 7.5}, 1}};
  ShadowPlan plan = collect({0, 0, 0}, origin, changes);
  EXPECT_TRUE(plan.static_redraws.empty());
  changes[0].centre = {520, 0, 6.5};
  plan = collect({0, 0, 0}, origin, changes);
  EXPECT_EQ(plan.static_redraws, (std::vector<SlotRedraw>{{1, {20, 0, 0}, 6}}));
}

TEST_F(PointShadowSlots, TileAndOffModesChangeNothing) {
  sources = sources_along_x({1, 2});
  collect();
  const std::vector<std::int64_t> before = held();
  for (const LightMode mode : {LightMode::Tile, LightMode::Off}) {
    SCOPED_TRACE(text(mode));
    sources = sources_along_x({5});
    const ShadowPlan plan = collect({0, 0, 0}, {0, 0, 0}, std::nullopt, {}, mode);
    EXPECT_TRUE(plan.empty());
    EXPECT_EQ(held(), before);
    EXPECT_EQ(ready(), 2U);
    EXPECT_EQ(redraws, 2U);
  }
}

// The held slot's refresh: a moved light or a changed range loses its static image; the
// rounding of a floating-origin move does not.
TEST_F(PointShadowSlots, MovedOrReRangedLightsAreRedrawnOriginMovesAreNot) {
  struct Case {
    const char* name;
    Vec3 scene;
    DVec3 origin;
    float range;
    bool redrawn;
  };
  const DVec3 origin{12345.678, 3, -9876.5};
  const Case cases[] = {
      {"unchanged", {2, 1, 0}, origin, 6, false},
      {"origin moved",
       {2 - 100.25F, 1, 7},
       {origin[0] + 100.25, origin[1], origin[2] - 7},
       6,
       false},
      {"moved 2 cm", {2.02F, 1, 0}, origin, 6, true},
      {"moved 5 mm", {2.005F, 1, 0}, origin, 6, false},
      {"range changed", {2, 1, 0}, origin, 6.5F, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    slots = empty_slots(settings);
    sources = sources_along_x({2});
    sources[0].scene = {2, 1, 0};
    collect({0, 0, 0}, origin);
    ASSERT_TRUE(slots[0].static_ready);
    sources[0].scene = c.scene;
    sources[0].light.range = c.range;
    // The viewer moves with the scene frame.
    const ShadowPlan plan = collect({c.scene[0] - 2, 0, c.scene[2]}, c.origin);
    EXPECT_EQ(plan.static_redraws.size(), c.redrawn ? 1U : 0U);
    ASSERT_TRUE(slots[0].held());
    EXPECT_EQ(slots[0].range, c.range);
    EXPECT_NEAR(slots[0].world[0], static_cast<double>(c.scene[0]) + c.origin[0], 1e-9);
    EXPECT_TRUE(slots[0].static_ready);
  }
}

TEST_F(PointShadowSlots, ASourceWithoutANumberForAPositionLetsItsSlotGo) {
  sources = sources_along_x({2});
  collect();
  sources[0].scene = {kNaN, 0, 0};
  EXPECT_TRUE(collect().empty());
  EXPECT_FALSE(slots[0].held());
}

TEST_F(PointShadowSlots, NoSlotsNoShadows) {
  settings.shadowed = 0;
  slots = empty_slots(settings);
  sources = sources_along_x({1, 2});
  const ShadowPlan plan = collect();
  EXPECT_TRUE(plan.empty());
  EXPECT_EQ(redraws, 0U);
}

}  // namespace
}  // namespace qm_render::lights::point

namespace qm_render::lights::point {
namespace {

TEST(PointLights, RecordsMatchTheShaders) {
  using qm_render::testing::record_layout;
  const auto point_light = record_layout<GpuPointLight>(
      "PointLight",
      {QM_LAYOUT_MEMBER(GpuPointLight, position), QM_LAYOUT_MEMBER(GpuPointLight, range),
       QM_LAYOUT_MEMBER(GpuPointLight, colour), QM_LAYOUT_MEMBER(GpuPointLight, shadow),
       QM_LAYOUT_MEMBER(GpuPointLight, direction), QM_LAYOUT_MEMBER(GpuPointLight, channel),
       QM_LAYOUT_MEMBER(GpuPointLight, cone), QM_LAYOUT_MEMBER(GpuPointLight, reserved)});
  const auto clusters = record_layout<ClusterUniform>(
      "Clusters",
      {QM_LAYOUT_MEMBER(ClusterUniform, eye), QM_LAYOUT_MEMBER(ClusterUniform, right),
       QM_LAYOUT_MEMBER(ClusterUniform, up), QM_LAYOUT_MEMBER(ClusterUniform, forward),
       QM_LAYOUT_MEMBER(ClusterUniform, frustum), QM_LAYOUT_MEMBER(ClusterUniform, grid)});
  // The binning's own declarations and group 3's.
  EXPECT_TRUE(qm_render::testing::layouts_match(qm_render::testing::builtin_text({"clusters"}),
                                                {point_light, clusters}));
  EXPECT_TRUE(qm_render::testing::layouts_match(qm_render::testing::builtin_text({"light_field"}),
                                                {point_light, clusters}));
}

}  // namespace
}  // namespace qm_render::lights::point
