// Temporal anti-aliasing, ambient occlusion and bloom on the software Vulkan device, against
// their double-precision CPU references and against what the geometry says they must give.

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "render/math.hpp"
#include "render/tests/post_fixture.hpp"
#include "render/tests/post_reference.hpp"

namespace qm_render {
namespace {

using namespace qm_gpu;
using testing::D4;
using testing::Image;
using testing::PostTest;
using testing::Rgba;

constexpr std::uint32_t kSize = 32;

// ---------------------------------------------------------------------------------------------
// Scene helpers

// A reversed-depth perspective: view distance `near` maps to depth 1, `far` to 0.
math::Mat4 reversed_perspective(float fov, float aspect, float near, float far) {
  const float t = std::tan(fov * 0.5f);
  math::Mat4 p{};
  p[0] = 1.0f / (aspect * t);
  p[5] = 1.0f / t;
  p[10] = near / (far - near);
  p[11] = -1.0f;
  p[14] = near * far / (far - near);
  return p;
}

float depth_at_distance(float z, float near, float far) {
  return near * (far - z) / (z * (far - near));
}

math::Mat4 translation(float x, float y) {
  math::Mat4 m = math::kIdentity;
  m[12] = x;
  m[13] = y;
  return m;
}

std::vector<Rgba> field(std::uint32_t w, std::uint32_t h,
                        const std::function<Rgba(std::uint32_t, std::uint32_t)>& f) {
  std::vector<Rgba> out;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) out.push_back(f(x, y));
  return out;
}

std::vector<Rgba> constant(std::uint32_t w, std::uint32_t h, Rgba c) {
  return std::vector<Rgba>(std::size_t{w} * h, c);
}

// One step of a 16-bit float at `v`.
double half_step(double v) {
  const double a = std::max(std::abs(v), 6.103515625e-5);
  return std::ldexp(1.0, static_cast<int>(std::floor(std::log2(a))) - 10);
}

// Relative closeness with a small absolute floor, for values stored as half floats; `steps`
// more half-float steps are allowed where a result passes through several stored targets.
void expect_close(const std::vector<Rgba>& got, const std::vector<D4>& want, double relative,
                  const char* what, bool alpha = false, int steps = 0) {
  ASSERT_EQ(got.size(), want.size()) << what;
  int bad = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    const double g[4] = {got[i].r, got[i].g, got[i].b, got[i].a};
    const double w[4] = {want[i].r, want[i].g, want[i].b, want[i].a};
    for (int k = 0; k < (alpha ? 4 : 3); ++k) {
      const double allowed = std::max(relative * std::abs(w[k]) + 1e-4, steps * half_step(w[k]));
      if (std::abs(g[k] - w[k]) > allowed && bad++ < 5) {
        ADD_FAILURE() << what << ": texel " << i << " channel " << k << " is " << g[k]
                      << ", the reference " << w[k];
      }
    }
  }
}

// Makes the next resize a re-creation, so history_index and history_valid start over.
void fresh_targets(PostStack& s, Device& device, Extent2 window) {
  s.resize(device, {window.width + 1, window.height});
  s.resize(device, window);
}

// ---------------------------------------------------------------------------------------------
// Temporal anti-aliasing

class TaaTest : public PostTest {
 protected:
  // Fills the frame's inputs, runs one TAA pass and returns the history it wrote beside the
  // CPU reference's result for the same inputs.
  struct Result {
    std::vector<Rgba> gpu;
    std::vector<D4> reference;
  };
  Result frame(PostStack& s, const std::vector<Rgba>& colour, const std::vector<Rgba>& depth,
               const std::vector<Rgba>& motion, const TaaView& view, std::array<float, 2> jitter) {
    const HdrTargets& t = *s.targets();
    const Extent2 r = t.render_size(), w = t.window_size();
    images().fill(t.resolved_view(), colour);
    images().fill(t.depth_view(), depth);
    images().fill(t.motion()->view, motion);
    const std::uint32_t read_index = t.history_index();
    testing::TaaInputs in{
        .colour = Image::as_half(r.width, r.height, colour),
        .depth = Image::of(r.width, r.height, depth),
        .motion = Image::as_half(r.width, r.height, motion),
        .history = Image::of(w.width, w.height, images().read(t.histories()->at(read_index).view)),
        .uniform = s.taa_uniform(view, jitter)};
    CommandEncoder encoder = device_.create_command_encoder();
    s.record_taa(queue_, encoder, view, jitter, std::nullopt);
    submit(encoder);
    EXPECT_EQ(t.history_index(), 1 - read_index);
    return {images().read(t.histories()->at(t.history_index()).view), testing::taa(in)};
  }
};

TaaView identity_view(bool lines_up = true) {
  return {.inverse = math::kIdentity, .previous = math::kIdentity, .lines_up = lines_up};
}

std::vector<Rgba> smooth_colour(std::uint32_t w, std::uint32_t h) {
  return field(w, h, [&](std::uint32_t x, std::uint32_t y) {
    return Rgba{0.2f + 0.6f * x / w, 0.3f + 0.4f * y / h,
                0.5f + 0.3f * std::sin(x * 0.7f) * std::cos(y * 0.5f), 1.0f};
  });
}

TEST_F(TaaTest, FirstFrameIsTheFilteredCurrentFrameWithViewDepthInAlpha) {
  PostStack& s = stack({});
  fresh_targets(s, device_, {kSize, kSize});
  ASSERT_FALSE(s.targets()->history_valid());
  const float near = 0.1f, far = 100.0f;
  const math::Mat4 projection = reversed_perspective(1.0f, 1.0f, near, far);
  const TaaView view{
      .inverse = math::mat4_inverse(projection), .previous = projection, .lines_up = true};
  // A slanted floor-like surface: distance grows with the row.
  const auto depth = field(kSize, kSize, [&](std::uint32_t, std::uint32_t y) {
    return Rgba{depth_at_distance(2.0f + 0.25f * y, near, far), 0, 0, 0};
  });
  const auto jitter = s.frame_jitter(3);
  EXPECT_EQ(jitter, taa::jitter(3, false));
  const auto [gpu, reference] =
      frame(s, smooth_colour(kSize, kSize), depth, constant(kSize, kSize, {}), view, jitter);
  testing::write_still("taa_first_frame", kSize, kSize, gpu);
  expect_close(gpu, reference, 2e-3, "first frame", true);
  // The reference blends nothing in on the first frame: it is the 3 x 3 filter alone.
  EXPECT_NEAR(gpu[5 * kSize + 7].a, 2.0f + 0.25f * 5, 2.0f * 2e-3) << "view depth in alpha";
  EXPECT_TRUE(s.targets()->history_valid());
}

TEST_F(TaaTest, AConstantFieldStaysConstant) {
  PostStack& s = stack({});
  fresh_targets(s, device_, {kSize, kSize});
  const Rgba c{0.4f, 0.5f, 0.6f, 1.0f};
  for (int f = 0; f < 4; ++f) {
    const auto [gpu, reference] =
        frame(s, constant(kSize, kSize, c), constant(kSize, kSize, {0.5f}),
              constant(kSize, kSize, {}), identity_view(), taa::jitter(f, false));
    for (const Rgba& p : gpu) {
      ASSERT_NEAR(p.r, c.r, c.r * 2e-3) << "frame " << f;
      ASSERT_NEAR(p.g, c.g, c.g * 2e-3) << "frame " << f;
      ASSERT_NEAR(p.b, c.b, c.b * 2e-3) << "frame " << f;
    }
    expect_close(gpu, reference, 2e-3, "constant field");
  }
}

// A checkerboard makes the clip box wide, so the history (0.5) is blended in, not clipped away.
std::vector<Rgba> checker(std::uint32_t w, std::uint32_t h) {
  return field(w, h, [](std::uint32_t x, std::uint32_t y) {
    const float v = (x + y) % 2 ? 0.8f : 0.2f;
    return Rgba{v, v, v, 1.0f};
  });
}

TEST_F(TaaTest, HistoryFromOffScreenIsNotUsed) {
  PostStack& s = stack({});
  fresh_targets(s, device_, {kSize, kSize});
  const auto depth = constant(kSize, kSize, {0.5f});
  frame(s, constant(kSize, kSize, {0.5f, 0.5f, 0.5f, 1}), depth, constant(kSize, kSize, {}),
        identity_view(), {0, 0});
  // Everything moved half the screen: the left half was off screen last frame.
  const auto motion = constant(kSize, kSize, {0.5f, 0.0f, 0.0f, 1.0f});
  const auto [gpu, reference] =
      frame(s, checker(kSize, kSize), depth, motion, identity_view(), {0, 0});
  expect_close(gpu, reference, 2e-3, "second frame");
  // The left half is the current frame alone; the right half blends the history in.
  const std::size_t left = 9 * kSize + 4, right = 9 * kSize + 24;
  const Image current = Image::as_half(kSize, kSize, checker(kSize, kSize));
  testing::TaaInputs alone{.colour = current,
                           .depth = Image::of(kSize, kSize, depth),
                           .motion = Image::of(kSize, kSize, constant(kSize, kSize, {})),
                           .history = Image::of(kSize, kSize, constant(kSize, kSize, {})),
                           .uniform = s.taa_uniform(identity_view(false), {0, 0})};
  const auto current_only = testing::taa(alone);
  EXPECT_NEAR(gpu[left].r, current_only[left].r, 2e-3 * current_only[left].r);
  EXPECT_GT(std::abs(gpu[right].r - current_only[right].r), 0.01)
      << "on screen, the history is blended in";
}

TEST_F(TaaTest, NaNInTheHistoryIsReplaced) {
  PostStack& s = stack({});
  fresh_targets(s, device_, {kSize, kSize});
  const auto depth = constant(kSize, kSize, {0.5f});
  const auto motion = constant(kSize, kSize, {});
  frame(s, checker(kSize, kSize), depth, motion, identity_view(), {0, 0});
  // Plant a NaN in the history the next pass reads.
  const TextureView history = s.targets()->histories()->at(s.targets()->history_index()).view;
  auto planted = images().read(history);
  planted[10 * kSize + 10].r = std::numeric_limits<float>::quiet_NaN();
  images().fill(history, planted);
  const auto [gpu, reference] =
      frame(s, checker(kSize, kSize), depth, motion, identity_view(), {0, 0});
  // WGSL's max(NaN, 0) is 0: the NaN tap leaves the filtered history finite, and what is
  // left is clipped to the neighbourhood like any other history.
  for (const Rgba& p : gpu) {
    ASSERT_TRUE(std::isfinite(p.r) && std::isfinite(p.g) && std::isfinite(p.b));
  }
  expect_close(gpu, reference, 2e-3, "around the NaN");
}

// The camera moves by exactly one texel between two frames of a horizontal ramp.
class TaaMovedCamera : public TaaTest, public ::testing::WithParamInterface<int> {};

TEST_P(TaaMovedCamera, TheHistoryLinesUp) {
  const int way = GetParam();  // 0: written motion, 1: depth reprojection, 2: neither
  PostStack& s = stack({});
  fresh_targets(s, device_, {kSize, kSize});
  auto ramp = [](int shift) {
    return field(kSize, kSize, [shift](std::uint32_t x, std::uint32_t) {
      const float v = 0.2f + 0.02f * (static_cast<float>(x) - shift);
      return Rgba{v, 0.5f, 0.3f, 1.0f};
    });
  };
  const auto depth = constant(kSize, kSize, {0.5f});
  frame(s, ramp(0), depth, constant(kSize, kSize, {}), identity_view(), {0, 0});
  TaaView view = identity_view();
  auto motion = constant(kSize, kSize, {});
  if (way == 0) motion = constant(kSize, kSize, {1.0f / kSize, 0.0f, 0.0f, 1.0f});
  if (way == 1) view.previous = translation(-2.0f / kSize, 0.0f);
  const auto [gpu, reference] = frame(s, ramp(1), depth, motion, view, {0, 0});
  expect_close(gpu, reference, 2e-3, "moved camera");
  // Lined up, the result is the current frame (what a fully blended frame would give).
  testing::TaaInputs alone{.colour = Image::as_half(kSize, kSize, ramp(1)),
                           .depth = Image::of(kSize, kSize, depth),
                           .motion = Image::of(kSize, kSize, constant(kSize, kSize, {})),
                           .history = Image::of(kSize, kSize, constant(kSize, kSize, {})),
                           .uniform = s.taa_uniform(identity_view(false), {0, 0})};
  const auto current = testing::taa(alone);
  double worst = 0;
  for (std::uint32_t y = 2; y < kSize - 2; ++y)
    for (std::uint32_t x = 3; x < kSize - 3; ++x) {
      const std::size_t i = y * kSize + x;
      worst = std::max(worst, std::abs(gpu[i].r - current[i].r) / current[i].r);
    }
  if (way < 2) {
    EXPECT_LT(worst, 2e-3);
  } else {
    EXPECT_GT(worst, 5e-3) << "without motion or reprojection the history is a texel off";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ways, TaaMovedCamera, ::testing::Values(0, 1, 2), [](const ::testing::TestParamInfo<int>& p) {
      return std::string(std::array{"written_motion", "depth_reprojection", "neither"}[p.param]);
    });

TEST_F(TaaTest, HistoryIndexFlipsEveryPass) {
  PostStack& s = stack({});
  fresh_targets(s, device_, {kSize, kSize});
  EXPECT_EQ(s.targets()->history_index(), 0u);
  EXPECT_EQ(s.bloom_source_index(), 0u);
  for (std::uint32_t f = 1; f <= 3; ++f) {
    CommandEncoder encoder = device_.create_command_encoder();
    s.record_taa(queue_, encoder, identity_view(), {0, 0}, std::nullopt);
    submit(encoder);
    EXPECT_EQ(s.targets()->history_index(), f % 2);
    EXPECT_EQ(s.bloom_source_index(), f % 2) << "bloom reads what TAA just wrote";
    EXPECT_TRUE(s.targets()->history_valid());
  }
  EXPECT_EQ(s.taa_uniform(identity_view(), {0, 0}).output[3], 1.0f);
  EXPECT_EQ(s.taa_uniform(identity_view(false), {0, 0}).output[3], 0.0f);
  fresh_targets(s, device_, {kSize, kSize});
  EXPECT_EQ(s.targets()->history_index(), 0u);
  EXPECT_EQ(s.taa_uniform(identity_view(), {0, 0}).output[3], 0.0f) << "first frame after resize";
}

TEST_F(TaaTest, RenderingBelowTheWindowSizeUpsamples) {
  PostStack& s = stack({.render_scale = 0.5f});
  fresh_targets(s, device_, {kSize, kSize});
  ASSERT_EQ(s.targets()->render_size(), (Extent2{16, 16}));
  const auto jitter = s.frame_jitter(11);
  EXPECT_EQ(jitter, taa::jitter(11, true));
  const auto [gpu, reference] = frame(s, smooth_colour(16, 16), constant(16, 16, {0.5f}),
                                      constant(16, 16, {}), identity_view(), jitter);
  ASSERT_EQ(gpu.size(), std::size_t{kSize} * kSize);
  testing::write_still("taa_upsampled", kSize, kSize, gpu);
  expect_close(gpu, reference, 2e-3, "upsampled");
}

TEST_F(TaaTest, ExposureZeroGivesFiniteOutput) {
  PostStack& s = stack({});
  fresh_targets(s, device_, {kSize, kSize});
  const auto depth = constant(kSize, kSize, {0.5f});
  const auto motion = constant(kSize, kSize, {});
  s.update_settings(queue_, {}, 0.0f, 0.0f);
  EXPECT_EQ(s.exposure(), 0.0f);
  EXPECT_EQ(s.taa_uniform(identity_view(), {0, 0}).output[2], 1.0f);
  for (int f = 0; f < 2; ++f) {
    const auto [gpu, reference] =
        frame(s, smooth_colour(kSize, kSize), depth, motion, identity_view(), {0, 0});
    for (const Rgba& p : gpu) ASSERT_TRUE(std::isfinite(p.r) && std::isfinite(p.g));
    expect_close(gpu, reference, 2e-3, "exposure 0");
  }
  s.update_settings(queue_, {}, 1.0f, 0.0f);
}

TEST_F(TaaTest, NoJitterWithoutTaa) {
  PostStack& s = stack({.taa = false});
  s.resize(device_, {kSize, kSize});
  EXPECT_EQ(s.frame_jitter(3), (std::array<float, 2>{0.0f, 0.0f}));
  PostStack& msaa = stack({.samples = 4});
  msaa.resize(device_, {kSize, kSize});
  EXPECT_EQ(msaa.frame_jitter(3), (std::array<float, 2>{0.0f, 0.0f}));
}

// ---------------------------------------------------------------------------------------------
// Ground-truth ambient occlusion

constexpr float kFov = 1.0f, kNear = 0.1f, kFar = 100.0f;

// View distances of a scene, ray-cast through each pixel's centre (no jitter).
using Scene = std::function<float(float x, float y)>;  // view-space ray direction at z = 1

std::vector<Rgba> depths(std::uint32_t w, std::uint32_t h, const Scene& scene) {
  const float t = std::tan(kFov * 0.5f);
  const float aspect = static_cast<float>(w) / static_cast<float>(h);
  return field(w, h, [&](std::uint32_t x, std::uint32_t y) {
    const float nx = 2.0f * (x + 0.5f) / w - 1.0f, ny = 1.0f - 2.0f * (y + 0.5f) / h;
    const float z = scene(nx * t * aspect, ny * t);
    return Rgba{z <= 0.0f ? 0.0f : depth_at_distance(z, kNear, kFar), 0, 0, 0};
  });
}

// A wall at 3 m on the left meeting, at x = 0.5, a side wall that comes toward the camera: an
// inside corner.
float corner(float dx, float) {
  const float back = 3.0f;
  if (dx <= 0.0f) return back;
  return std::min(back, 0.5f / dx);
}

class GtaoTest : public PostTest {
 protected:
  std::vector<Rgba> trace(PostStack& s, const std::vector<Rgba>& depth,
                          const std::vector<Rgba>& motion) {
    images().fill(s.targets()->depth_view(), depth);
    images().fill(s.targets()->motion()->view, motion);
    CommandEncoder encoder = device_.create_command_encoder();
    s.record_gtao(queue_, encoder, kFov, kNear, kFar, {0, 0}, 7, std::nullopt);
    submit(encoder);
    auto traced = images().read(s.targets()->gtao_traced()->view);
    // No cosine rounded past ±1 may reach acos: every visibility is a number.
    for (const Rgba& t : traced) EXPECT_TRUE(std::isfinite(t.r) && std::isfinite(t.g));
    return traced;
  }
};

TEST_F(GtaoTest, TraceOfSkyDistanceWallAndCorner) {
  PostStack& s = stack({});
  s.resize(device_, {kSize, kSize});
  const auto no_motion = constant(kSize, kSize, {});

  for (const Rgba& t : trace(s, constant(kSize, kSize, {0.0f}), no_motion)) {
    ASSERT_EQ(t.r, 1.0f);
    ASSERT_EQ(t.g, 60000.0f) << "sky";
  }
  // At 50 m one metre spans less than an AO pixel.
  for (const Rgba& t :
       trace(s, depths(kSize, kSize, [](float, float) { return 50.0f; }), no_motion)) {
    ASSERT_EQ(t.r, 1.0f);
    ASSERT_NEAR(t.g, 50.0f, 50.0f * 2e-3) << "distant";
  }
  // A wall facing the camera. Samples sit at texel centres, a little off their slice, which
  // reads as slight occlusion where the view meets the wall obliquely; around the view axis
  // (within about 12 degrees here) the wall is unoccluded.
  const auto wall = trace(s, depths(kSize, kSize, [](float, float) { return 2.0f; }), no_motion);
  for (std::uint32_t y = 0; y < kSize; ++y)
    for (std::uint32_t x = 0; x < kSize; ++x) {
      const bool central = x >= 10 && x < 22 && y >= 10 && y < 22;
      ASSERT_GE(wall[y * kSize + x].r, central ? 0.99f : 0.85f) << x << "," << y;
      ASSERT_NEAR(wall[y * kSize + x].g, 2.0f, 4e-3f);
    }

  const auto traced = trace(s, depths(kSize, kSize, corner), no_motion);
  std::vector<Rgba> shown;
  for (const Rgba& t : traced) shown.push_back({t.r, t.r, t.r, 1});
  testing::write_still("gtao_corner", kSize, kSize, shown);
  // The crease sits where the side wall reaches 3 m: column 20 or 21.
  const float t = std::tan(kFov * 0.5f);
  const float crease = ((0.5f / 3.0f) / t + 1.0f) * 0.5f * kSize;
  ASSERT_GT(crease, 19.0f);
  ASSERT_LT(crease, 22.0f);
  float darkest = 1.0f;
  for (std::uint32_t y = 8; y < 24; ++y)
    for (int x = static_cast<int>(crease) - 1; x <= static_cast<int>(crease) + 1; ++x)
      darkest = std::min(darkest, traced[y * kSize + x].r);
  EXPECT_LT(darkest, 0.9f) << "the crease is occluded";
  // More than the one-metre radius (10 pixels here) from the crease, and near the view axis.
  for (std::uint32_t y = 8; y < 24; ++y)
    for (std::uint32_t x = 6; x < 14; ++x)
      EXPECT_GT(traced[y * kSize + x].r, 0.97f) << "far from the crease " << x << "," << y;
}

TEST_F(GtaoTest, ApplyDarkensOnlyTheAmbientShareAndRespectsDepthEdges) {
  PostStack& s = stack({.ao_scale = 0.5f});
  s.resize(device_, {kSize, kSize});
  ASSERT_EQ(s.targets()->gtao_traced()->texture.size().width, 16u);
  // The corner, with a box floating at 1.5 m in the upper left: depth edges.
  const auto depth = depths(kSize, kSize, [](float x, float y) {
    if (x < -0.1f && y > 0.05f) return 1.5f;
    return corner(x, y);
  });
  // Bands of motion w: not written, written with no ambient share, half, all.
  const auto motion = field(kSize, kSize, [](std::uint32_t x, std::uint32_t) {
    const float w[4] = {0.0f, 1.0f, 1.5f, 2.0f};
    return Rgba{0, 0, 0, w[(x / 2) % 4]};
  });
  const auto colour = smooth_colour(kSize, kSize);
  images().fill(s.targets()->resolved_view(), colour);
  const auto traced = trace(s, depth, motion);
  const auto after = images().read(s.targets()->resolved_view());
  testing::write_still("gtao_applied", kSize, kSize, after);

  const auto factor =
      testing::gtao_apply({.traced = Image::of(16, 16, traced),
                           .depth = Image::of(kSize, kSize, depth),
                           .motion = Image::of(kSize, kSize, motion),
                           .uniform = s.gtao_uniform(kFov, kNear, kFar, {0, 0}, 7)});
  const Image before = Image::as_half(kSize, kSize, colour);
  std::vector<D4> want;
  int darkened = 0;
  for (std::size_t i = 0; i < factor.size(); ++i) {
    const D4& b = before.texels[i];
    want.push_back({b.r * factor[i].r, b.g * factor[i].g, b.b * factor[i].b, 1});
    if (factor[i].r < 0.95) ++darkened;
    const float w = motion[i].a;
    if (w < 1.01f) {
      ASSERT_EQ(after[i].r, static_cast<float>(b.r)) << "unchanged with motion w " << w;
      ASSERT_EQ(after[i].g, static_cast<float>(b.g));
    }
  }
  EXPECT_GT(darkened, 10) << "the scene has occlusion to apply";
  expect_close(after, want, 2e-3, "applied");

  // Across the box's edge the filter drops the taps of the other surface: a plain 3 x 3 mean
  // of the traced visibility would differ there.
  int edge_pixels = 0;
  for (std::uint32_t y = 1; y < kSize - 1; ++y)
    for (std::uint32_t x = 1; x < kSize - 1; ++x) {
      const std::size_t i = y * kSize + x;
      if (motion[i].a < 1.9f) continue;
      const int cx = std::min((x * 16 + 8) / kSize, 15u), cy = std::min((y * 16 + 8) / kSize, 15u);
      double plain = 0;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx)
          plain += traced[std::clamp(cy + dy, 0, 15) * 16 + std::clamp(cx + dx, 0, 15)].r;
      plain /= 9.0;
      if (std::abs(plain - factor[i].r) > 0.02) ++edge_pixels;
    }
  EXPECT_GT(edge_pixels, 0) << "some pixel's filter drops taps across an edge";
}

TEST_F(GtaoTest, NothingWithoutItsTargets) {
  const auto marker = constant(kSize, kSize, {0.5f, 0.25f, 0.125f, 1});
  for (const PostSettings& settings : {PostSettings{.samples = 4}, PostSettings{.ao_scale = 0}}) {
    PostStack& s = stack(settings);
    s.resize(device_, {kSize, kSize});
    EXPECT_FALSE(s.has_gtao());
    images().fill(s.targets()->resolved_view(), marker);
    CommandEncoder encoder = device_.create_command_encoder();
    s.record_gtao(queue_, encoder, kFov, kNear, kFar, {0, 0}, 0, std::nullopt);
    submit(encoder);
    for (const Rgba& p : images().read(s.targets()->resolved_view())) ASSERT_EQ(p.g, 0.25f);
  }
  // Before the first resize the passes are silent too (unlike the scene passes).
  auto fresh = PostStack::create(device_, TextureFormat::Rgba8UnormSrgb, {});
  ASSERT_TRUE(fresh);
  CommandEncoder encoder = device_.create_command_encoder();
  fresh->record_gtao(queue_, encoder, kFov, kNear, kFar, {0, 0}, 0, std::nullopt);
  fresh->record_taa(queue_, encoder, identity_view(), {0, 0}, std::nullopt);
  fresh->record_bloom(encoder, std::nullopt);
  submit(encoder);
  EXPECT_FALSE(fresh->targets());
}

// ---------------------------------------------------------------------------------------------
// Bloom

TEST_F(PostTest, BloomChainFollowsTheSizeAndGeneration) {
  PostStack& s = stack({.render_scale = 0.5f});
  s.resize(device_, {64, 64});
  const Bloom* bloom = s.bloom();
  ASSERT_TRUE(bloom);
  ASSERT_EQ(bloom->level_count(), 3u);  // 16, 8, 4
  const TextureView top = bloom->level_view(0);
  EXPECT_EQ(s.targets()->tone_map_bloom(), top);
  EXPECT_EQ(top.texture().size().width, 16u);
  s.resize(device_, {64, 64});
  EXPECT_EQ(bloom->level_view(0), top) << "same size and generation: kept";
  s.resize(device_, {63, 64});  // the render size stays 32 x 32; the generation moves
  EXPECT_NE(bloom->level_view(0), top);
  EXPECT_EQ(s.targets()->tone_map_bloom(), bloom->level_view(0));

  auto forty = Bloom::create(device_, 40);
  ASSERT_TRUE(forty) << forty.error().fmt();
  EXPECT_EQ(forty->level_limit(), 40u);
  const std::array sources{s.targets()->resolved_view()};
  EXPECT_TRUE(forty->resize(device_, {64, 64}, sources, 0));
  EXPECT_EQ(forty->level_count(), 4u);  // 32, 16, 8, 4

  // A 7 x 7 frame has no level: "no bloom" is bound and the weight is 0.
  PostStack& tiny = stack({.taa = false});
  tiny.resize(device_, {7, 7});
  EXPECT_EQ(tiny.bloom_level_count(), 0u);
  EXPECT_EQ(tiny.targets()->tone_map_bloom(), tiny.no_bloom_view());
  tiny.update_settings(queue_, {}, 1.0f, 0.5f);
  EXPECT_EQ(tiny.settings_cache()->bloom[0], 0.0f);
  EXPECT_EQ(tiny.settings_cache()->bloom[1], 1.0f);
  tiny.resize(device_, {kSize, kSize});
  EXPECT_EQ(tiny.bloom_level_count(), 3u);
}

class BloomLevels : public PostTest,
                    public ::testing::WithParamInterface<std::pair<const char*, int>> {};

TEST_P(BloomLevels, EveryLevelMatchesTheCpuReference) {
  PostStack& s = stack({.taa = false});
  s.resize(device_, {kSize, kSize});
  const int kind = GetParam().second;
  const auto source = field(kSize, kSize, [kind](std::uint32_t x, std::uint32_t y) {
    if (kind == 0) return x == 13 && y == 9 ? Rgba{100, 80, 60, 1} : Rgba{0, 0, 0, 1};
    return Rgba{0.05f * x, 0.03f * y, 0.5f + 0.01f * (x + y), 1};
  });
  images().fill(s.targets()->resolved_view(), source);
  CommandEncoder encoder = device_.create_command_encoder();
  s.record_bloom(encoder, std::nullopt);
  submit(encoder);
  const std::vector<Extent2> sizes = Bloom::level_sizes({kSize, kSize}, 6);
  const auto want = testing::bloom_chain(Image::as_half(kSize, kSize, source), sizes);
  ASSERT_EQ(s.bloom_level_count(), want.size());
  for (std::uint32_t i = 0; i < want.size(); ++i) {
    const auto got = images().read(s.bloom()->level_view(i));
    if (i == 0) testing::write_still(fmt::format("bloom_{}", GetParam().first), 16, 16, got);
    // Each level is stored between passes: where float and double arithmetic land on either
    // side of a half-float step, two steps apart after the up passes.
    expect_close(got, want[i].texels, 1e-3, fmt::format("level {}", i + 1).c_str(), false, 2);
  }
}

INSTANTIATE_TEST_SUITE_P(Sources, BloomLevels,
                         ::testing::Values(std::pair{"bright_texel", 0}, std::pair{"gradient", 1}),
                         [](const auto& p) { return std::string(p.param.first); });

TEST_F(PostTest, BloomReadsTheHistoryTaaJustWrote) {
  PostStack& s = stack({});
  fresh_targets(s, device_, {kSize, kSize});
  const std::vector<Extent2> sizes = Bloom::level_sizes({kSize, kSize}, 6);
  const std::array<float, 2> values{1.0f, 2.0f};
  for (int round = 0; round < 2; ++round) {
    const auto& histories = *s.targets()->histories();
    for (int h = 0; h < 2; ++h)
      images().fill(histories[h].view,
                    constant(kSize, kSize, {values[h], values[h], values[h], 1}));
    const std::uint32_t index = s.bloom_source_index();
    EXPECT_EQ(index, s.targets()->history_index());
    CommandEncoder encoder = device_.create_command_encoder();
    s.record_bloom(encoder, std::nullopt);
    submit(encoder);
    const float v = values[index];
    const auto want =
        testing::bloom_chain(Image::of(kSize, kSize, constant(kSize, kSize, {v, v, v, 1})), sizes);
    expect_close(images().read(s.bloom()->level_view(0)), want[0].texels, 1e-3, "top level");
    // Flip the index with a TAA pass.
    CommandEncoder taa = device_.create_command_encoder();
    s.record_taa(queue_, taa, identity_view(), {0, 0}, std::nullopt);
    submit(taa);
  }
  PostStack& plain = stack({.taa = false});
  plain.resize(device_, {kSize, kSize});
  EXPECT_EQ(plain.bloom_source_index(), 0u);
}

TEST_F(PostTest, ToneMapMixesTheBloomTopLevel) {
  PostStack& s = stack({.taa = false});
  s.resize(device_, {kSize, kSize});
  const auto source = field(kSize, kSize, [](std::uint32_t x, std::uint32_t y) {
    const bool bright = x > 12 && x < 18 && y > 12 && y < 18;
    return bright ? Rgba{20, 16, 12, 1} : Rgba{0.1f + 0.01f * x, 0.2f, 0.15f + 0.01f * y, 1};
  });
  images().fill(s.targets()->resolved_view(), source);
  s.update_settings(queue_, {}, 1.0f, 0.3f);
  ASSERT_EQ(s.settings_cache()->bloom[0], 0.3f);
  ASSERT_EQ(s.settings_cache()->bloom[1], 1.0f / 3.0f);
  Texture target =
      device_.create_texture({.size = {kSize, kSize, 1},
                              .format = TextureFormat::Rgba8UnormSrgb,
                              .usage = TextureUsage::RenderAttachment | TextureUsage::CopySrc});
  CommandEncoder encoder = device_.create_command_encoder();
  s.record_bloom(encoder, std::nullopt);
  s.record_tone_map(encoder, target.create_view(), std::nullopt);
  submit(encoder);
  const auto bytes = read_texture(target);
  testing::write_still_bytes("tonemap_bloom", kSize, kSize, bytes);
  const Image bloom = Image::of(16, 16, images().read(s.bloom()->level_view(0)));
  const auto want = testing::tone_map(Image::as_half(kSize, kSize, source), &bloom,
                                      *s.settings_cache(), {kSize, kSize});
  double worst = 0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    const double w[3] = {want[i].r, want[i].g, want[i].b};
    for (int k = 0; k < 3; ++k)
      worst = std::max(worst, std::abs(static_cast<double>(bytes[i * 4 + k]) -
                                       testing::encode_srgb(w[k]) * 255.0));
  }
  EXPECT_LE(worst, 1.0);
  // The glow reaches past the bright square: a pixel beside it is brighter than without bloom.
  const auto without =
      testing::tone_map(Image::as_half(kSize, kSize, source), nullptr,
                        ToneMapSettings{.frame = s.settings_cache()->frame}, {kSize, kSize});
  const std::size_t beside = 15 * kSize + 20;
  EXPECT_GT(want[beside].r, without[beside].r + 0.01);
}

}  // namespace
}  // namespace qm_render
