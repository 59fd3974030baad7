#include "render/cascades.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace qm_render::cascades {
namespace {

constexpr std::array<float, 4> kSplits{12, 32, 80, 200};
constexpr float kFov = 0.6981317f;

SliceSpheres default_slices() { return slice_spheres(kFov, 16.0f / 9.0f, 0.1f, kSplits, 2048); }

TEST(CascadeSlices, DefaultTierTable) {
  const SliceSpheres s = default_slices();
  struct Row {
    float centre, radius, extent;
  };
  const Row rows[4] = {{9.385f, 9.285f, 20.62f},
                       {32.0f, 23.76f, 52.77f},
                       {80.0f, 59.39f, 131.93f},
                       {200.0f, 148.48f, 329.81f}};
  const math::Mat4 view = light_view({0.3f, 0.8f, 0.2f});
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_NEAR(s.centre_distance[i], rows[i].centre, 0.005) << "slice " << i;
    EXPECT_NEAR(s.radius[i], rows[i].radius, 0.005) << "slice " << i;
    const CascadeRecord r = fit_one(i, view, s, {0, 0, 0}, {0, 0, -1}, {0, 0, 0});
    EXPECT_NEAR(r.extent, rows[i].extent, 0.01) << "slice " << i;
    EXPECT_FLOAT_EQ(r.texel, r.extent / 2048.0f);
  }
  const CascadeRecord r0 = fit_one(0, view, s, {0, 0, 0}, {0, 0, -1}, {0, 0, 0});
  EXPECT_NEAR(r0.texel * 100.0f, 1.007f, 0.001);
}

TEST(CascadeSlices, SplitBelowPreviousGivesEmptySlice) {
  const SliceSpheres s = slice_spheres(kFov, 1.0f, 0.1f, {12, 8, 80, 200}, 1024);
  // Slice 1 runs from 12 to max(8, 12): the sphere round the far plane's centre.
  const float k = 2.0f * std::tan(kFov / 2) * std::tan(kFov / 2);
  EXPECT_FLOAT_EQ(s.centre_distance[1], 12.0f);
  EXPECT_FLOAT_EQ(s.radius[1], 12.0f * std::sqrt(k));
  // Slice 2 starts at the split itself (8), not at the widened far end.
  EXPECT_LT(s.centre_distance[2], 80.0f + 1e-3f);
}

TEST(CascadeFitting, UpVectorChoice) {
  // Straight down: (0, 0, 1) is up, so the view's row 1 (its up axis) is +z.
  const math::Mat4 down = light_view({0, 1, 0});
  EXPECT_NEAR(math::at(down, 1, 2), 1.0f, 1e-6);
  // |y| = 0.999 exactly keeps (0, 1, 0): row 1 has a positive y component.
  const math::Vec3 sun{0.0f, 0.999f, std::sqrt(1.0f - 0.999f * 0.999f)};
  const math::Mat4 steep = light_view(sun);
  EXPECT_GT(math::at(steep, 1, 1), 0.0f);
  EXPECT_NEAR(math::at(steep, 1, 0), 0.0f, 1e-6);
}

TEST(CascadeFitting, BoxMapsSphereIntoClipSpace) {
  const SliceSpheres s = default_slices();
  const math::Vec3 sun{0.0f, 1.0f, 0.0f};
  const math::Mat4 view = light_view(sun);
  const math::Vec3 pos{3, 2, 1};
  const math::Vec3 fwd{0, 0, -1};
  const CascadeRecord r = fit_one(0, view, s, pos, fwd, {1000.5, 0, -250.25});
  // The slice centre lands inside the box, within the snapping slack of its middle.
  const math::Vec3 centre{pos[0], pos[1], pos[2] - s.centre_distance[0]};
  const math::Vec3 clip = math::axis_map(r.view_proj, {0, 1, 2}, centre);
  EXPECT_LT(std::abs(clip[0]), 0.11f);
  EXPECT_LT(std::abs(clip[1]), 0.11f);
  EXPECT_GT(clip[2], 0.0f);
  EXPECT_LT(clip[2], 1.0f);
  // A point 100 m sunward of the box's far side still maps to depth <= 1.
  const math::Vec3 above{centre[0], centre[1] + r.extent / 2 + 99.0f, centre[2]};
  EXPECT_LE(math::axis_map(r.view_proj, {0, 1, 2}, above)[2], 1.0f + 1e-4f);
}

TEST(CascadeFitting, SnappingKeepsCellWithinHalfStep) {
  const SliceSpheres s = default_slices();
  const math::Vec3 sun{0.0f, 1.0f, 0.0f};  // light x = world x
  const math::Mat4 view = light_view(sun);
  const math::Vec3 fwd{0, 0, -1};
  const CascadeRecord base = fit_one(0, view, s, {0, 0, 0}, fwd, {0, 0, 0});
  const double step = static_cast<double>(204.0f * base.texel);
  EXPECT_NEAR(step, 2.05, 0.01);
  // Start in the middle of a cell along light x and move less than half a step.
  const float start = static_cast<float>(step * 10);
  const CascadeRecord a = fit_one(0, view, s, {start, 0, 0}, fwd, {0, 0, 0});
  const CascadeRecord b =
      fit_one(0, view, s, {start + static_cast<float>(step * 0.45), 0, 0}, fwd, {0, 0, 0});
  EXPECT_EQ(a.cell, b.cell);
  EXPECT_EQ(a.view_proj, b.view_proj);
  const CascadeRecord c =
      fit_one(0, view, s, {start + static_cast<float>(step * 0.55), 0, 0}, fwd, {0, 0, 0});
  EXPECT_EQ(std::abs(c.cell[0] - a.cell[0]) + std::abs(c.cell[1] - a.cell[1]), 1);

  CascadeCache cache;
  const std::array<math::Vec3, 4> suns{sun, sun, sun, sun};
  const std::array<math::Mat4, 4> views{view, view, view, view};
  std::array<CascadeRecord, 4> recs{a, a, a, a};
  EXPECT_EQ(cache.update(recs, 1, suns, views, {}, true),
            (std::array<std::uint8_t, 4>{1, 0, 0, 0}));
  recs[0] = b;
  EXPECT_EQ(cache.update(recs, 1, suns, views, {}, true),
            (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
  recs[0] = c;
  EXPECT_EQ(cache.update(recs, 1, suns, views, {}, true),
            (std::array<std::uint8_t, 4>{1, 0, 0, 0}));
  EXPECT_EQ(cache.redraws[0], 2u);
  EXPECT_EQ(cache.reuses[0], 1u);
  EXPECT_EQ(cache.counter, 3u);
  EXPECT_EQ(cache.last_redraw[0], 3u);
}

TEST(CascadeFitting, ChangedSphereRedrawTable) {
  const SliceSpheres s = default_slices();
  const math::Vec3 sun{0.0f, 1.0f, 0.0f};  // sunward = +y
  const math::Mat4 view = light_view(sun);
  const CascadeRecord r = fit_one(0, view, s, {0, 0, 0}, {0, 0, -1}, {0, 0, 0});
  CascadeCache cache;
  cache.entries[0] = {.valid = 1, .cell = r.cell, .extent = r.extent, .sun = sun};
  // Light z grows toward the sun: world y = light z here.
  const math::DVec3 lc = r.snapped_centre;
  const double half = r.extent * 0.5;
  // This view's rows are (-1, 0, 0), (0, 0, 1), (0, 1, 0): world = (-lx, lz, ly).
  const auto sphere = [&](double dz) {
    return ShadowDirty{ShadowDirty::Kind::Spheres, {{-lc[0], lc[2] + dz, lc[1], 0.5}}};
  };
  struct Row {
    const char* name;
    ShadowDirty changes;
    bool redraw;
  };
  const Row rows[] = {
      {"none", {}, false},
      {"all", {ShadowDirty::Kind::All, {}}, true},
      {"empty list", {ShadowDirty::Kind::Spheres, {}}, false},
      {"inside", sphere(0), true},
      {"50 m sunward of the face", sphere(half + 50), true},
      {"150 m sunward of the face", sphere(half + 150), false},
      {"50 m beyond the far face", sphere(-half - 50), false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(need_redraw(cache, 0, r, sun, view, row.changes, true), row.redraw) << row.name;
  }
  EXPECT_TRUE(need_redraw(cache, 0, r, sun, view, {}, false)) << "cache off";
  EXPECT_TRUE(need_redraw(cache, 1, r, sun, view, {}, true)) << "invalid entry";
  EXPECT_TRUE(need_redraw(cache, 0, r, {0.0f, 0.99f, 0.1f}, view, {}, true)) << "other sun";
}

TEST(CascadeFitting, OneCascadeAdoptsTurnedSunPerFrame) {
  const SliceSpheres s = default_slices();
  const math::Vec3 old_sun{0.0f, 1.0f, 0.0f};
  const math::Vec3 new_sun{0.0f, 0.99995f, 0.0099998f};
  const math::Vec3 pos{0, 0, 0}, fwd{0, 0, -1};
  const math::DVec3 origin{0, 0, 0};
  CascadeCache cache;
  // Frame 1: everything drawn for the old sun.
  CascadeFit f = fit(cache, old_sun, 3, s, pos, fwd, origin, {}, true);
  EXPECT_EQ(cache.update(f.records, 3, f.suns, f.views, {}, true),
            (std::array<std::uint8_t, 4>{1, 1, 1, 0}));
  // Make cascade 1 the one redrawn longest ago.
  cache.last_redraw = {5, 2, 7, 0};
  f = fit(cache, new_sun, 3, s, pos, fwd, origin, {}, true);
  EXPECT_EQ(f.suns[0], old_sun);
  EXPECT_EQ(f.suns[1], new_sun);
  EXPECT_EQ(f.suns[2], old_sun);
  EXPECT_EQ(f.suns[3], new_sun);  // beyond the count, never drawn: takes the static sun
  EXPECT_EQ(cache.update(f.records, 3, f.suns, f.views, {}, true),
            (std::array<std::uint8_t, 4>{0, 1, 0, 0}));
  // A cascade redrawn for another reason takes the new sun as well.
  f = fit(cache, new_sun, 3, s, pos, fwd, origin, {ShadowDirty::Kind::All, {}}, true);
  EXPECT_EQ(f.suns[0], new_sun);
  EXPECT_EQ(f.suns[2], new_sun);
  // With the cache off every cascade uses the static sun and is redrawn each frame.
  f = fit(cache, old_sun, 2, s, pos, fwd, origin, {}, false);
  EXPECT_EQ(f.suns[1], old_sun);
  EXPECT_EQ(cache.update(f.records, 2, f.suns, f.views, {}, false),
            (std::array<std::uint8_t, 4>{1, 1, 0, 0}));
}

}  // namespace
}  // namespace qm_render::cascades
