#include "render/lights/scene_draws_cpu.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "render/frame_math.hpp"
#include "render/scene/instances.hpp"

namespace qm_render::lights {
namespace {

using Kind = cascades::ShadowDirty::Kind;

constexpr std::uint32_t kMeshId = 3;

GpuMesh test_mesh() {
  GpuMesh m;
  m.sphere = {1, 2, 3, 2};
  return m;
}

// Scales 2, 1, 3 and a translation; origin slot 1.
GpuInstance caster(std::uint32_t flags = instance_flags::CASTS_SHADOW, std::uint32_t mesh = kMeshId,
                   std::uint32_t origin = 1) {
  GpuInstance r;
  r.rows = {{{2, 0, 0, 10}, {0, 1, 0, 20}, {0, 0, 3, 30}}};
  r.mesh = mesh;
  r.flags = flags;
  r.origin = origin;
  return r;
}

TEST(ShadowChangeSet, Table) {
  const GpuMesh mesh = test_mesh();
  const MeshLookup lookup = [&](std::uint32_t id) -> const GpuMesh* {
    return id == kMeshId ? &mesh : nullptr;
  };
  const std::vector<std::array<float, 4>> origins{{0, 0, 0, 0}, {0.5f, 0, -1, 0}};
  const math::DVec3 here{100, 0, 0};
  const math::DVec3 moved{164, 0, 0};
  struct Case {
    std::string name;
    std::optional<math::DVec3> last;
    math::DVec3 origin;
    std::vector<GpuInstance> touched;
    Kind kind;
  };
  const std::vector<Case> cases{
      {"first frame", std::nullopt, here, {}, Kind::All},
      {"first frame with records", std::nullopt, here, {caster()}, Kind::All},
      {"views forgotten", std::nullopt, moved, {}, Kind::All},
      {"unchanged, no records", here, here, {}, Kind::None},
      {"unchanged, one record", here, here, {caster()}, Kind::Spheres},
      {"missing mesh", here, here, {caster(), caster(instance_flags::CASTS_SHADOW, 9)}, Kind::All},
      {"missing origin", here, here, {caster(instance_flags::CASTS_SHADOW, kMeshId, 2)}, Kind::All},
      {"moved, no records", here, moved, {}, Kind::None},
      {"moved, with records", here, moved, {caster()}, Kind::All},
      {"characters and non-casters only",
       here,
       here,
       {caster(instance_flags::CASTS_SHADOW | instance_flags::CHARACTER), caster(0)},
       Kind::None},
      {"moved, characters only",
       here,
       moved,
       {caster(instance_flags::CASTS_SHADOW | instance_flags::CHARACTER)},
       Kind::None},
      {"unchanged, casters from two origins among others",
       here,
       here,
       {caster(0), caster(), caster(instance_flags::CASTS_SHADOW | instance_flags::CHARACTER),
        caster(instance_flags::CASTS_SHADOW, kMeshId, 0)},
       Kind::Spheres},
  };
  for (const Case& c : cases) {
    const cascades::ShadowDirty set =
        shadow_change_set(c.last, c.origin, c.touched, lookup, origins);
    EXPECT_EQ(set.kind, c.kind) << c.name;
    if (set.kind != Kind::Spheres) {
      EXPECT_TRUE(set.spheres.empty()) << c.name;
    }
    // The records split in two spans at every point give the same set, spheres in order.
    for (std::size_t split = 0; split <= c.touched.size(); ++split) {
      const std::span<const GpuInstance> all(c.touched);
      const std::array parts{all.first(split), all.subspan(split)};
      const cascades::ShadowDirty in_parts = shadow_change_set(
          c.last, c.origin, std::span<const std::span<const GpuInstance>>(parts), lookup, origins);
      EXPECT_EQ(in_parts.kind, set.kind) << c.name << " split at " << split;
      ASSERT_EQ(in_parts.spheres.size(), set.spheres.size()) << c.name << " split at " << split;
      for (std::size_t i = 0; i < set.spheres.size(); ++i) {
        const cascades::ChangedSphere &got = in_parts.spheres[i], &want = set.spheres[i];
        EXPECT_EQ((std::array{got.x, got.y, got.z, got.radius}),
                  (std::array{want.x, want.y, want.z, want.radius}))
            << c.name << " split at " << split << " sphere " << i;
      }
    }
  }

  // The sphere: rows applied to the mesh centre, plus the origin offset, plus the scene
  // origin; the radius times the largest row length (3). A character beside it is left out.
  const std::vector<GpuInstance> touched{
      caster(), caster(instance_flags::CASTS_SHADOW | instance_flags::CHARACTER)};
  const cascades::ShadowDirty set = shadow_change_set(here, here, touched, lookup, origins);
  ASSERT_EQ(set.kind, Kind::Spheres);
  ASSERT_EQ(set.spheres.size(), 1u);
  const cascades::ChangedSphere& s = set.spheres[0];
  EXPECT_DOUBLE_EQ(s.x, 2 * 1 + 10 + 0.5 + 100);
  EXPECT_DOUBLE_EQ(s.y, 2 + 20 + 0 + 0);
  EXPECT_DOUBLE_EQ(s.z, 3 * 3 + 30 - 1 + 0);
  EXPECT_DOUBLE_EQ(s.radius, 2 * 3);

  // The point lights take the spheres, or nothing when everything changed.
  const auto spheres = point_changes(set);
  ASSERT_TRUE(spheres);
  ASSERT_EQ(spheres->size(), 1u);
  EXPECT_DOUBLE_EQ((*spheres)[0].radius, 6);
  EXPECT_EQ(point_changes({.kind = Kind::All, .spheres = {}}), std::nullopt);
}

TEST(CasterRanges, Table) {
  // The scene's thresholds (30, 60, 60): reach 60 for cascades 0 and 1, 30 for 2 and 3, cap 60.
  const CasterReach reach = caster_reach({30, 60, 60});
  EXPECT_FLOAT_EQ(reach.near_pair, 60);
  EXPECT_FLOAT_EQ(reach.far_pair, 30);
  EXPECT_FLOAT_EQ(reach.cap, 60);
  const math::Vec3 camera{1, 2, 3};
  const float none = std::numeric_limits<float>::infinity();
  struct Case {
    std::string name;
    float nearest;
    ShadowMode mode;
    std::uint64_t count;
    std::array<std::uint32_t, 4> drawn;
  };
  const std::vector<Case> cases{
      {"at 50 m", 50, ShadowMode::On, 4, {1, 1, 0, 0}},
      {"at 20 m", 20, ShadowMode::On, 4, {1, 1, 1, 1}},
      {"at 30 m", 30, ShadowMode::On, 4, {1, 1, 1, 1}},
      {"at 60 m", 60, ShadowMode::On, 4, {1, 1, 0, 0}},
      {"beyond 60 m", 60.5f, ShadowMode::On, 4, {0, 0, 0, 0}},
      {"no caster", none, ShadowMode::On, 4, {0, 0, 0, 0}},
      {"count 2", 20, ShadowMode::On, 2, {1, 1, 0, 0}},
      {"count 1", 20, ShadowMode::On, 1, {1, 0, 0, 0}},
      {"count 3", 20, ShadowMode::Cascades, 3, {1, 1, 1, 0}},
      {"mode off", 20, ShadowMode::Off, 4, {0, 0, 0, 0}},
      {"count 0", 20, ShadowMode::On, 0, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    const auto ranges = caster_ranges(c.nearest, camera, reach, c.mode, c.count);
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(ranges[i].flag, c.drawn[i]) << c.name << " cascade " << i;
      // Drawn or not, every record is centred on the camera with its pair's radius.
      EXPECT_EQ(ranges[i].values,
                (std::array<float, 4>{camera[0], camera[1], camera[2], i < 2 ? 60.0f : 30.0f}))
          << c.name << " cascade " << i;
    }
  }

  // The cap bounds both reaches; a reach of 0 draws nothing.
  const auto capped =
      caster_ranges(40, camera, {.near_pair = 80, .far_pair = 50, .cap = 35}, ShadowMode::On, 4);
  EXPECT_EQ(capped[0].values[3], 35);
  EXPECT_EQ(capped[0].flag, 0u);
  const auto zero =
      caster_ranges(0, camera, {.near_pair = 0, .far_pair = 0, .cap = 60}, ShadowMode::On, 4);
  for (const auto& r : zero) EXPECT_EQ(r.flag, 0u);
}

TEST(CasterRanges, CascadeFlagsMapRedrawsCastersAndLastFramesCasters) {
  std::array<CascadeFlags, 4> out{};
  const std::array<std::uint8_t, 4> redraw{1, 0, 0, 1};
  std::array<CascadeCasterEntry, 4> ranges{};
  ranges[1].flag = 1;
  const std::array<std::uint8_t, 4> last{0, 0, 1, 0};

  const auto four = cascade_flags(out, ShadowMode::On, 4, redraw, ranges, last);
  ASSERT_EQ(four.size(), 4u);
  EXPECT_EQ(four[0],
            (CascadeFlags{.redraw = true, .dynamic_casters = false, .casters_marked = false}));
  EXPECT_EQ(four[1],
            (CascadeFlags{.redraw = false, .dynamic_casters = true, .casters_marked = false}));
  EXPECT_EQ(four[2],
            (CascadeFlags{.redraw = false, .dynamic_casters = false, .casters_marked = true}));
  EXPECT_EQ(four[3],
            (CascadeFlags{.redraw = true, .dynamic_casters = false, .casters_marked = false}));
  EXPECT_EQ(cascade_flags(out, ShadowMode::Cascades, 2, redraw, ranges, last).size(), 2u);
  EXPECT_TRUE(cascade_flags(out, ShadowMode::Off, 4, redraw, ranges, last).empty());
  EXPECT_EQ(nearest_caster({0, 0, 0}, std::vector<math::Vec3>{{3, 4, 0}, {0, 0, 10}}), 5.0f);
  EXPECT_TRUE(std::isinf(nearest_caster({0, 0, 0}, {})));
}

TEST(SceneDrawsCpu, CameraRecordStatisticsAndChangeLevel) {
  // The far through usable_far: 0.05 lies within the near plane.
  const SceneCamera camera =
      scene_camera(CameraView{.eye = {1, 2, 3}, .target = {4, 5, 6}, .far = 0.05f}, {7, 8, 9});
  EXPECT_FLOAT_EQ(camera.far, frame::usable_far(0.05f));
  EXPECT_FLOAT_EQ(camera.far, 0.2f);
  EXPECT_EQ(camera.eye, (math::Vec3{1, 2, 3}));
  EXPECT_EQ(camera.origin, (math::DVec3{7, 8, 9}));

  std::array<std::uint32_t, COUNT_WORDS> counts{};
  counts[COUNT_VISIBLE] = 5;
  counts[COUNT_DRAWS] = 3;
  counts[COUNT_TRIANGLES] = 120;
  counts[COUNT_LODS + 0] = 4;
  counts[COUNT_LODS + 2] = 1;
  const LastCull stats = cull_stats(counts, 9);
  EXPECT_EQ(stats, (LastCull{.instances = 9,
                             .visible = 5,
                             .draws = 3,
                             .triangles = 120,
                             .lods = {4, 0, 1, 0, 0, 0, 0, 0}}));

  EXPECT_EQ(draw_rebuild(scene::CHANGED_NOTHING), (DrawRebuild{false, false}));
  EXPECT_EQ(draw_rebuild(scene::CHANGED_CHARACTERS), (DrawRebuild{false, true}));
  EXPECT_EQ(draw_rebuild(scene::CHANGED_ANY), (DrawRebuild{true, true}));

  // The lights' view: unit axes, tan 20° × aspect and tan 20°.
  const point::PassView v = pass_view({0, 0, 0}, {0, 0, -5}, 2.0f);
  EXPECT_NEAR(v.forward[2], -1.0f, 1e-6f);
  EXPECT_NEAR(v.right[0], 1.0f, 1e-6f);
  EXPECT_NEAR(v.up[1], 1.0f, 1e-6f);
  EXPECT_NEAR(v.tan_half_height, std::tan(0.3490658f), 1e-6f);
  EXPECT_NEAR(v.tan_half_width, 2 * std::tan(0.3490658f), 1e-6f);
  EXPECT_FLOAT_EQ(v.near, 0.1f);
}

}  // namespace
}  // namespace qm_render::lights
