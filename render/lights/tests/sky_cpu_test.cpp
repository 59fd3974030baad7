#include "render/lights/sky_cpu.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "render/frame_math.hpp"

namespace qm_render::lights {
namespace {

using Vec4 = std::array<float, 4>;

const float kTan20 = std::tan(20.0F * std::numbers::pi_v<float> / 180.0F);

// The standard sRGB decoding, written out here as the reference.
float srgb(std::uint8_t byte) {
  const double c = byte / 255.0;
  return static_cast<float>(c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4));
}
Vec4 srgb(lighting::Colour c, float w) { return {srgb(c.r), srgb(c.g), srgb(c.b), w}; }

// A day sample whose every field the uniforms read holds a distinct value.
lighting::DaySample test_day() {
  lighting::DaySample d;
  d.key_direction = {0.1F, 0.9F, 0.2F};
  d.key_colour = {1.5F, 1.4F, 1.2F};
  d.hemisphere_sky = {0.3F, 0.4F, 0.6F};
  d.hemisphere_ground = {0.2F, 0.15F, 0.1F};
  d.horizon = {0.7F, 0.6F, 0.5F};
  d.emissive = 2.2F;
  d.sun_direction = {0.6F, 0.8F, 0.0F};
  d.sun_light = {-0.6F, -0.8F, 0.0F};
  d.fog = std::pair{20.0F, 58.0F};
  d.edge_fog = std::pair{70.0F, 95.0F};
  d.look.sky = {.horizon = {200, 180, 160},
                .zenith = {40, 80, 160},
                .sun = 0.9,
                .moon = 0.3,
                .glow = {{255, 128, 0}, 0.6},
                .cloud = {{230, 230, 240}, 0.45}};
  d.look.stars = 0.75;
  return d;
}

const SceneCamera kCamera{.origin = {1000.25, 0.0, -2000.5},
                          .eye = {0, 5, 10},
                          .target = {2, 1, -3},
                          .far = 500,
                          .canopy = math::Vec3{1, 2, 3},
                          .wind_clock = 12.5F,
                          .wind_tile = {7, -3}};

// A record's bytes read back at an offset, as the shader reads them.
template <class Record>
Vec4 vec_at(const Record& record, std::size_t offset) {
  Vec4 v{};
  std::memcpy(v.data(), reinterpret_cast<const std::byte*>(&record) + offset, sizeof v);
  return v;
}
template <class Record>
math::Mat4 mat_at(const Record& record, std::size_t offset) {
  math::Mat4 m{};
  std::memcpy(m.data(), reinterpret_cast<const std::byte*>(&record) + offset, sizeof m);
  return m;
}

void expect_vec(const Vec4& got, const Vec4& want, float tolerance = 1e-6F) {
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(got[i], want[i], tolerance) << "component " << i;
}

math::Mat4 unjittered(const SceneCamera& c, std::uint32_t width, std::uint32_t height) {
  return frame::view_projection(CameraView{.eye = c.eye, .target = c.target, .far = c.far}, width,
                                height);
}

struct Row {
  const char* field;
  std::size_t offset;
  Vec4 want;
};

// ---- The scene frame ----

TEST(FrameUniform, EveryFieldAtItsOffset) {
  const lighting::DaySample day = test_day();
  const FramePack p = pack_frame(kCamera, {0.5F, -0.25F}, {640, 480}, day, {}, true);
  const float d = std::sqrt(2.0F * 2.0F + 4.0F * 4.0F + 13.0F * 13.0F);
  const std::vector<Row> rows = {
      {"eye", 64, {0, 5, 10, 1}},
      {"forward", 80, {2 / d, -4 / d, -13 / d, 0}},
      {"sun_direction", 96, {0.1F, 0.9F, 0.2F, 2.2F}},
      {"sun", 112, {1.5F, 1.4F, 1.2F, 0}},
      {"sky", 128, {0.3F, 0.4F, 0.6F, 0}},
      {"ground", 144, {0.2F, 0.15F, 0.1F, 0}},
      {"fog_colour", 160, {0.7F, 0.6F, 0.5F, 0}},
      {"fog", 176, {20 + d, 58 + d, 1, 1}},
      {"wind", 192, {12.5F, 1, 7, -3}},
      {"canopy", 208, {1, 2, 3, 1}},
      {"edge", 224, {2, -3, 70, 95}},
      {"jitter", 304, {1.0F / 640, 0.5F / 480, 2.0F / 640, 2.0F / 480}},
      // The first frame: last frame's wind clock is this frame's.
      {"motion", 320, {12.5F, 1, 0, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.field);
    expect_vec(vec_at(p.frame, row.offset), row.want);
  }
  const math::Mat4 plain = unjittered(kCamera, 640, 480);
  EXPECT_EQ(mat_at(p.frame, 0), p.view.view_proj);
  EXPECT_EQ(p.view.unjittered, plain);
  // The first frame: last frame's matrix is this frame's without jitter, not lined up.
  EXPECT_EQ(mat_at(p.frame, 240), plain);
  EXPECT_FALSE(p.taa.lines_up);
  EXPECT_EQ(p.taa.previous, plain);
  EXPECT_EQ(p.taa.inverse, math::mat4_inverse(plain));
  // Motion vectors off.
  expect_vec(vec_at(pack_frame(kCamera, {}, {640, 480}, day, {}, false).frame, 320),
             {12.5F, 0, 0, 0});
}

TEST(FrameUniform, AHeightOfZeroCountsAsOne) {
  const FramePack p = pack_frame(kCamera, {0.5F, 0.25F}, {64, 0}, test_day(), {}, false);
  EXPECT_EQ(p.view.unjittered, unjittered(kCamera, 64, 1));
  EXPECT_EQ(mat_at(p.frame, 240), p.view.unjittered);
  expect_vec(vec_at(p.frame, 304), {1.0F / 64, -0.5F, 2.0F / 64, 2.0F});
  // And a width of 0.
  const FramePack q = pack_frame(kCamera, {0.5F, 0.25F}, {0, 0}, test_day(), {}, false);
  expect_vec(vec_at(q.frame, 304), {1.0F, -0.5F, 2.0F, 2.0F});
  EXPECT_EQ(q.view.aspect, 1.0F);
}

struct FogCase {
  const char* name;
  bool fog;
  bool edge;
  Vec4 want;
};

TEST(FrameUniform, FogCountsFromTheTarget) {
  // The eye 10 m from its target, the day's fog at 20 m and 58 m.
  SceneCamera camera = kCamera;
  camera.eye = {0, 6, 8};
  camera.target = {0, 0, 0};
  const std::vector<FogCase> cases = {
      {"fog and edge fog", true, true, {30, 68, 1, 1}},
      {"fog alone", true, false, {30, 68, 1, 0}},
      {"no fog", false, false, {0, 1, 0, 0}},
  };
  for (const FogCase& c : cases) {
    SCOPED_TRACE(c.name);
    lighting::DaySample day = test_day();
    if (!c.fog) day.fog.reset();
    if (!c.edge) day.edge_fog.reset();
    const Frame f = pack_frame(camera, {}, {64, 64}, day, {}, false).frame;
    expect_vec(vec_at(f, 176), c.want, 1e-5F);
    expect_vec(vec_at(f, 224), c.edge ? Vec4{0, 0, 70, 95} : Vec4{});
  }
}

TEST(FrameUniform, CanopyOnlyWithItsFlag) {
  SceneCamera camera = kCamera;
  expect_vec(vec_at(pack_frame(camera, {}, {64, 64}, test_day(), {}, false).frame, 208),
             {1, 2, 3, 1});
  camera.canopy.reset();
  expect_vec(vec_at(pack_frame(camera, {}, {64, 64}, test_day(), {}, false).frame, 208), {});
}

TEST(FrameUniform, JitterMovesEveryColumnByItsW) {
  const FramePack p = pack_frame(kCamera, {0.5F, 0.25F}, {64, 64}, test_day(), {}, false);
  const math::Mat4& plain = p.view.unjittered;
  const math::Mat4 jittered = mat_at(p.frame, 0);
  for (std::size_t c = 0; c < 4; ++c) {
    SCOPED_TRACE(c);
    const float w = plain[4 * c + 3];
    EXPECT_FLOAT_EQ(jittered[4 * c + 0], plain[4 * c + 0] + w / 64.0F);
    EXPECT_FLOAT_EQ(jittered[4 * c + 1], plain[4 * c + 1] - w / 128.0F);
    EXPECT_EQ(jittered[4 * c + 2], plain[4 * c + 2]);
    EXPECT_EQ(jittered[4 * c + 3], w);
  }
  const Vec4 jitter = vec_at(p.frame, 304);
  EXPECT_FLOAT_EQ(jitter[0], 1.0F / 64);
  EXPECT_FLOAT_EQ(jitter[1], -1.0F / 128);
}

TEST(FrameUniform, PreviousMatrixAcrossAnOriginMove) {
  // The camera stands still in the world while the origin moves by 100 m along x.
  const math::DVec3 first_origin{1000.25, 0.0, -2000.5};
  const SceneCamera first{.origin = first_origin,
                          .eye = {5, 5, 10},
                          .target = {0, 1, 0},
                          .far = 400,
                          .wind_clock = 3.0F};
  SceneCamera second = first;
  second.origin = {first_origin[0] + 100, first_origin[1], first_origin[2]};
  second.eye = {-95, 5, 10};
  second.target = {-100, 1, 0};
  second.wind_clock = 3.5F;
  const FramePack a = pack_frame(first, {0.3F, -0.2F}, {128, 64}, test_day(), {}, true);
  EXPECT_EQ(a.previous, (PreviousCamera{.known = true,
                                        .eye = {1005.25, 5.0, -1990.5},
                                        .target = {1000.25, 1.0, -2000.5},
                                        .far = 400,
                                        .aspect = 2,
                                        .wind_clock = 3.0F}));
  const FramePack b = pack_frame(second, {-0.4F, 0.1F}, {128, 64}, test_day(), a.previous, true);
  EXPECT_TRUE(b.taa.lines_up);
  const math::Mat4 previous = mat_at(b.frame, 240);
  for (std::size_t i = 0; i < 16; ++i) {
    EXPECT_NEAR(previous[i], b.view.unjittered[i], 1e-5F) << "element " << i;
  }
  EXPECT_EQ(b.taa.previous, previous);
  expect_vec(vec_at(b.frame, 320), {3.0F, 1, 0, 0});

  // A new aspect is a cut: this frame's own matrix, not lined up; the wind clock still
  // comes from the known camera.
  const FramePack c = pack_frame(second, {}, {128, 96}, test_day(), b.previous, true);
  EXPECT_FALSE(c.taa.lines_up);
  EXPECT_EQ(mat_at(c.frame, 240), c.view.unjittered);
  expect_vec(vec_at(c.frame, 320), {3.5F, 1, 0, 0});
}

TEST(FrameUniform, PreviousMatrixFollowsAMovingCamera) {
  // The matrix of last frame's camera, with last frame's far.
  const SceneCamera first{.eye = {0, 2, 10}, .target = {0, 0, 0}, .far = 300};
  const SceneCamera second{.eye = {1, 2, 9}, .target = {0, 0, 0}, .far = 500};
  const FramePack a = pack_frame(first, {}, {64, 64}, test_day(), {}, false);
  const FramePack b = pack_frame(second, {}, {64, 64}, test_day(), a.previous, false);
  EXPECT_EQ(mat_at(b.frame, 240), unjittered(first, 64, 64));
  EXPECT_NE(mat_at(b.frame, 240), b.view.unjittered);
}

// ---- The sky ----

TEST(SkyUniform, EveryFieldAtItsOffset) {
  const SceneCamera camera{.eye = {0, 0, 0}, .target = {0, 0, -5}, .far = 800};
  const lighting::DaySample day = test_day();
  const FramePack p = pack_frame(camera, {0.5F, 0.5F}, {640, 480}, day, {}, false);
  const SkyUniform s = pack_sky(p.view, day, false, 50000.0);
  const lighting::SkyLook& look = day.look.sky;
  const std::vector<Row> rows = {
      {"forward", 64, {0, 0, -1, 0}},
      {"right", 80, {kTan20 * 640.0F / 480.0F, 0, 0, 2.0F / 640}},
      {"up", 96, {0, kTan20, 0, 2.0F / 480}},
      {"sun", 112, {0.6F, 0.8F, 0, 0.9F}},
      {"moon", 128, {-0.6F, -0.8F, 0, 0.3F}},
      {"horizon", 144, srgb(look.horizon, 0)},
      {"zenith", 160, srgb(look.zenith, 44.0F)},
      {"glow", 176, srgb(look.glow.colour, 0.6F)},
      {"cloud", 192, srgb(look.cloud.colour, 0.45F)},
      {"stars", 208, {0.75F, 1, 0, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.field);
    expect_vec(vec_at(s, row.offset), row.want, 2e-6F);
  }
  EXPECT_EQ(mat_at(s, 0), p.frame.view_proj);
  // Only an airless sky sets horizon.w.
  EXPECT_EQ(vec_at(pack_sky(p.view, day, true, 0), 144)[3], 1.0F);
}

TEST(SkyUniform, StarPixelsGrowPast900Rows) {
  const std::vector<std::pair<std::uint32_t, float>> rows = {
      {0, 1}, {450, 1}, {900, 1}, {1800, 2}, {2700, 3}};
  for (const auto& [height, pixels] : rows) {
    const ViewFrame view = view_frame(kCamera, {}, {1280, height});
    EXPECT_FLOAT_EQ(vec_at(pack_sky(view, test_day(), false, 0), 208)[1], pixels) << height;
  }
}

TEST(SkyUniform, CloudDrift) {
  const std::vector<std::pair<double, float>> rows = {
      {0, 0}, {50000, 44.0F}, {-10, 255.94F}, {1000, 6.0F}};
  for (const auto& [clock, drift] : rows) EXPECT_NEAR(cloud_drift(clock), drift, 1e-4) << clock;
}

struct DegenerateCamera {
  const char* name;
  SceneCamera camera;
  std::array<std::uint32_t, 2> viewport;
  std::optional<float> right_x;  // a vertical camera's right: ±1 times its scale
};

TEST(SkyUniform, DegenerateCamerasGiveFiniteUniforms) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const float scale = kTan20 * 2.0F;  // the aspect of 128 × 64
  const std::vector<DegenerateCamera> cases = {
      {"target on the eye", {.eye = {1, 2, 3}, .target = {1, 2, 3}, .far = 500}, {128, 64}, {}},
      {"straight down", {.eye = {0, 50, 0}, .target = {0, 0, 0}, .far = 500}, {128, 64}, scale},
      {"straight up", {.eye = {0, 0, 0}, .target = {0, 9, 0}, .far = 500}, {128, 64}, -scale},
      {"far at the near plane",
       {.eye = {0, 1, 5}, .target = {0, 1, 0}, .far = 0.1F},
       {128, 64},
       {}},
      {"far NaN", {.eye = {0, 1, 5}, .target = {0, 1, 0}, .far = NAN}, {128, 64}, {}},
      {"far infinite", {.eye = {0, 1, 5}, .target = {0, 1, 0}, .far = kInf}, {128, 64}, {}},
      {"no pixels", {.eye = {0, 1, 5}, .target = {0, 1, 0}, .far = 500}, {0, 0}, {}},
  };
  const auto all_finite = [](std::span<const float> values) {
    return std::ranges::all_of(values, [](float v) { return std::isfinite(v); });
  };
  for (const DegenerateCamera& c : cases) {
    SCOPED_TRACE(c.name);
    // Twice, so that last frame's matrix comes from a known camera too.
    const FramePack first = pack_frame(c.camera, {0.25F, 0.25F}, c.viewport, test_day(), {}, true);
    const FramePack p =
        pack_frame(c.camera, {0.25F, 0.25F}, c.viewport, test_day(), first.previous, true);
    EXPECT_TRUE(p.taa.lines_up);
    const SkyUniform s = pack_sky(p.view, test_day(), false, 10.0);
    EXPECT_TRUE(all_finite({reinterpret_cast<const float*>(&p.frame), sizeof(Frame) / 4}));
    EXPECT_TRUE(all_finite({reinterpret_cast<const float*>(&s), sizeof(SkyUniform) / 4}));
    EXPECT_TRUE(all_finite(p.taa.inverse));
    if (c.right_x) {
      expect_vec(vec_at(s, 80), {*c.right_x, 0, 0, 2.0F / 128});
      EXPECT_NEAR(std::abs(vec_at(s, 96)[2]), kTan20, 1e-6F);  // up lies along z
    }
  }
}

// ---- The star field ----

TEST(StarField, FixedBytesFromTheSeed) {
  const auto a = star_field();
  const auto b = star_field();
  EXPECT_EQ(sizeof a, 30800U);
  EXPECT_EQ(std::memcmp(a.data(), b.data(), sizeof a), 0);

  const Star& first = a[0];
  const std::array<float, 3> direction{0.856710F, 0.296062F, -0.422369F};
  const std::array<float, 3> tint{0.615105F, 0.658020F, 0.715239F};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_NEAR(first.direction[i], direction[i], 1e-5F) << i;
    EXPECT_NEAR(first.tint[i], tint[i], 1e-5F) << i;
  }
  EXPECT_EQ(first.size, 2.0F);
}

TEST(StarField, EveryStarAboveTheHorizonWithAKnownSize) {
  std::set<float> sizes;
  std::size_t warm = 0;
  for (const Star& s : star_field()) {
    EXPECT_GE(s.direction[1], 0.03F);
    const float length = std::hypot(s.direction[0], s.direction[1], s.direction[2]);
    EXPECT_NEAR(length, 1.0F, 1e-6F);
    sizes.insert(s.size);
    // Warm stars run red to blue (1, 0.88, 0.7), cool ones (0.86, 0.92, 1).
    warm += s.tint[0] > s.tint[2] ? 1 : 0;
    const float h = std::max(s.tint[0], s.tint[2]);
    EXPECT_GE(h, 0.62F);
    EXPECT_LT(h, 1.0F);
  }
  EXPECT_EQ(sizes, (std::set<float>{2.0F, 3.0F, 4.2F}));
  // About 15 % are warm.
  EXPECT_GT(warm, 100U);
  EXPECT_LT(warm, 230U);
}

}  // namespace
}  // namespace qm_render::lights
