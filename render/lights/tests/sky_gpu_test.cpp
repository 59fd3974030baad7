// The sky's dome and stars on the shared llvmpipe device: the real "sky" program drawn into a
// 64 × 64 rgba16float target over a depth target cleared to the far plane (0), compared with
// the dome's formulas evaluated here on the CPU from the same uniform.

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "render/lights/sky.hpp"
#include "render/tests/gpu_images.hpp"
#include "render/tests/render_gpu.hpp"
#include "render/tests/still.hpp"

namespace qm_render::lights {
namespace {

using namespace qm_gpu;
using testing::Rgba;

constexpr std::uint32_t kSize = 64;
constexpr float kDegree = std::numbers::pi_v<float> / 180.0F;

using V3 = std::array<float, 3>;
V3 add(V3 a, V3 b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
V3 scale(V3 a, float s) { return {a[0] * s, a[1] * s, a[2] * s}; }
V3 xyz(const std::array<float, 4>& v) { return {v[0], v[1], v[2]}; }
V3 mix(V3 a, V3 b, float t) { return add(scale(a, 1 - t), scale(b, t)); }
V3 normalise(V3 a) { return scale(a, 1.0F / std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2])); }

// A day with a clear, moonless, glowless sky and no stars; cases turn on what they look at.
lighting::DaySample quiet_day() {
  lighting::DaySample d;
  d.sun_direction = {0.0F, 0.6F, -0.8F};
  d.sun_light = {0.0F, -0.6F, 0.8F};
  d.look.sky = {.horizon = {70, 90, 120},
                .zenith = {20, 60, 150},
                .sun = 0,
                .moon = 0,
                .glow = {{255, 150, 60}, 0},
                .cloud = {{220, 220, 230}, 0}};
  d.look.stars = 0;
  return d;
}

ViewFrame level_view() {
  return view_frame({.eye = {0, 1, 0}, .target = {0, 1, -10}, .far = 500}, {}, {kSize, kSize});
}

// The direction the dome shades at the centre of pixel (x, y), as fs_dome finds it.
V3 pixel_direction(const SkyUniform& u, std::uint32_t x, std::uint32_t y) {
  const float nx = (static_cast<float>(x) + 0.5F) / kSize * 2.0F - 1.0F;
  const float ny = 1.0F - (static_cast<float>(y) + 0.5F) / kSize * 2.0F;
  return normalise(add(xyz(u.forward), add(scale(xyz(u.right), nx), scale(xyz(u.up), ny))));
}

class SkyGpuTest : public testing::RenderGpuTest {
 protected:
  // One sky for the whole program: its pipelines take a while to compile on llvmpipe.
  Sky& sky() {
    static std::optional<Sky> made;
    if (!made) {
      auto created = Sky::create(device_, {.sample_count = 1, .motion = false});
      if (!created) throw std::runtime_error(created.error().fmt());
      made.emplace(std::move(*created));
      qm_gpu::testing::on_shared_gpu_release([] { made.reset(); });
    }
    return *made;
  }

  struct Draw {
    bool dome = true;
    bool stars = true;
    Color clear{0.25, 0.5, 0.125, 1.0};
    std::vector<Rgba> depth{};  // the depth target's texels (r); cleared to 0 when empty
  };

  // Writes the uniform, draws as the frame's sky row does, and reads the colour back.
  std::vector<Rgba> draw(const ViewFrame& view, const lighting::DaySample& day, bool airless,
                         const Draw& how) {
    Sky& s = sky();
    s.write_uniform(queue_, view, day, airless, 0.0);
    const Texture colour =
        device_.create_texture({.label = "sky colour",
                                .size = {kSize, kSize, 1},
                                .format = TextureFormat::Rgba16Float,
                                .usage = TextureUsage::RenderAttachment | TextureUsage::CopySrc});
    const Texture depth = device_.create_texture(
        {.label = "sky depth",
         .size = {kSize, kSize, 1},
         .format = TextureFormat::Depth32Float,
         .usage = TextureUsage::RenderAttachment | TextureUsage::TextureBinding});
    const TextureView depth_view = depth.create_view();
    if (!how.depth.empty()) testing::Images(device_).fill(depth_view, how.depth);
    CommandEncoder encoder = device_.create_command_encoder();
    RenderPassEncoder pass = encoder.begin_render_pass(
        {.label = "sky",
         .color_attachments = {RenderPassColorAttachment{.view = colour.create_view(),
                                                         .clear_value = how.clear}},
         .depth_stencil_attachment = RenderPassDepthStencilAttachment{
             .view = depth_view,
             .depth_load_op = how.depth.empty() ? LoadOp::Clear : LoadOp::Load,
             .depth_clear_value = 0.0F}});
    const SkyPass p = s.pass();
    pass.set_bind_group(0, p.group);
    if (how.dome) {
      pass.set_pipeline(p.dome);
      pass.draw(3, 1, 0, 0);
    }
    if (how.stars) {
      pass.set_pipeline(p.stars);
      pass.set_vertex_buffer(0, p.star_vertices);
      pass.draw(4, kStarCount, 0, 0);
    }
    pass.end();
    submit(encoder);
    return testing::from_half4(read_texture(colour));
  }
};

float largest_difference(const Rgba& a, const Rgba& b) {
  return std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)});
}

TEST_F(SkyGpuTest, TheDomeBlendsFromHorizonToZenith) {
  const lighting::DaySample day = quiet_day();
  const ViewFrame view = level_view();
  const SkyUniform u = pack_sky(view, day, false, 0.0);
  const std::vector<Rgba> pixels = draw(view, day, false, {});
  testing::write_still("sky_dome_gradient", kSize, kSize, pixels);
  float worst = 0;
  for (std::uint32_t y = 0; y < kSize; ++y) {
    for (std::uint32_t x = 0; x < kSize; ++x) {
      const V3 dir = pixel_direction(u, x, y);
      const float t = std::pow(std::clamp(dir[1], 0.0F, 1.0F), 0.85F);
      const V3 want = mix(xyz(u.horizon), xyz(u.zenith), t);
      const Rgba& got = pixels[y * kSize + x];
      worst = std::max(worst, largest_difference(got, {want[0], want[1], want[2], 1}));
      ASSERT_EQ(got.a, 1.0F);
    }
  }
  EXPECT_LE(worst, 1e-3F);
  // The frame's top is nearer the zenith than its bottom, which is horizon colour.
  EXPECT_LT(pixels[0].r, pixels[(kSize - 1) * kSize].r);
  EXPECT_GT(pixels[0].b - pixels[0].r,
            pixels[(kSize - 1) * kSize].b - pixels[(kSize - 1) * kSize].r);
}

TEST_F(SkyGpuTest, TheSunDiscAtTheViewCentreIsItsTintTimesOnePointSix) {
  lighting::DaySample day = quiet_day();
  const V3 forward{0, std::sin(30 * kDegree), -std::cos(30 * kDegree)};
  day.sun_direction = forward;
  day.sun_light = scale(forward, -1);
  day.look.sky.sun = 1;
  const ViewFrame view =
      view_frame({.eye = {0, 0, 0}, .target = forward, .far = 500}, {}, {kSize, kSize});
  const SkyUniform u = pack_sky(view, day, false, 0.0);
  const std::vector<Rgba> pixels = draw(view, day, false, {});
  testing::write_still("sky_sun_disc", kSize, kSize, pixels);
  // The atmospheric tint: warmed by the glow colour as the sun sinks.
  const V3 glow = xyz(u.glow);
  const V3 warm = mix({1.0F, 0.96F, 0.84F}, add(scale(glow, 1.4F), {0.3F, 0.3F, 0.3F}),
                      0.3F * std::exp(-6.0F * std::max(forward[1], 0.0F)));
  const V3 want = scale(warm, 1.6F);
  for (std::uint32_t y : {31U, 32U}) {
    for (std::uint32_t x : {31U, 32U}) {
      const Rgba& got = pixels[y * kSize + x];
      EXPECT_NEAR(got.r, want[0], 1e-2F) << x << ", " << y;
      EXPECT_NEAR(got.g, want[1], 1e-2F) << x << ", " << y;
      EXPECT_NEAR(got.b, want[2], 1e-2F) << x << ", " << y;
    }
  }
  // Away from the disc the sky is far darker.
  EXPECT_LT(pixels[2].r, 0.5F * want[0]);
}

struct DiscCount {
  std::size_t above = 0;
  std::size_t below = 0;
};

TEST_F(SkyGpuTest, ASunBelowTheHorizonShowsNoDiscUnderAnAirlessHorizon) {
  // The disc's centre 0.2° below the horizon, straight ahead of a level camera: rows 0 to 31
  // look above the horizon, rows 32 to 63 below it.
  lighting::DaySample day = quiet_day();
  day.sun_direction = {0, -std::sin(0.2F * kDegree), -std::cos(0.2F * kDegree)};
  day.sun_light = scale(day.sun_direction, -1);
  lighting::DaySample sunless = day;
  day.look.sky.sun = 1;
  const ViewFrame view = level_view();
  const auto count = [&](bool airless) {
    const std::vector<Rgba> lit = draw(view, day, airless, {.stars = false});
    const std::vector<Rgba> base = draw(view, sunless, airless, {.stars = false});
    DiscCount c;
    for (std::uint32_t y = 0; y < kSize; ++y) {
      for (std::uint32_t x = 0; x < kSize; ++x) {
        if (largest_difference(lit[y * kSize + x], base[y * kSize + x]) <= 0.01F) continue;
        (y < kSize / 2 ? c.above : c.below) += 1;
      }
    }
    return c;
  };
  const DiscCount airless = count(true);
  EXPECT_GT(airless.above, 0U);
  EXPECT_EQ(airless.below, 0U);  // the step lift cuts the disc at the horizon
  const DiscCount atmospheric = count(false);
  EXPECT_GT(atmospheric.above, 0U);
  EXPECT_GT(atmospheric.below, 0U);  // the smoothstep lift lets its edge show through the haze
}

TEST_F(SkyGpuTest, StarsShowAboveTheirBrightnessThreshold) {
  // Look straight at a star high enough to be clear of the horizon.
  const auto stars = star_field();
  const auto star = std::ranges::find_if(
      stars, [](const Star& s) { return s.direction[1] > 0.3F && s.direction[1] < 0.6F; });
  ASSERT_NE(star, stars.end());
  const V3 direction = star->direction;
  const ViewFrame view =
      view_frame({.eye = {0, 0, 0}, .target = direction, .far = 500}, {}, {kSize, kSize});
  // Where the star projects.
  const math::Mat4& m = view.view_proj;
  std::array<float, 4> clip{};
  for (std::size_t r = 0; r < 4; ++r) {
    clip[r] = m[r] * direction[0] + m[4 + r] * direction[1] + m[8 + r] * direction[2];
  }
  const auto px = static_cast<std::uint32_t>((clip[0] / clip[3] + 1) / 2 * kSize);
  const auto py = static_cast<std::uint32_t>((1 - clip[1] / clip[3]) / 2 * kSize);
  ASSERT_LT(px, kSize);
  ASSERT_LT(py, kSize);

  lighting::DaySample day = quiet_day();
  // Cleared to black, so that even a star too faint for the tone map would show.
  const Draw stars_only{.dome = false, .clear = {0, 0, 0, 1}};
  const Rgba clear{0, 0, 0, 1};
  day.look.stars = 1;
  const std::vector<Rgba> bright = draw(view, day, false, stars_only);
  EXPECT_GT(largest_difference(bright[py * kSize + px], clear), 0.05F) << px << ", " << py;
  day.look.stars = 0.003;
  const std::vector<Rgba> faint = draw(view, day, false, stars_only);
  for (const Rgba& p : faint) {
    ASSERT_EQ(largest_difference(p, clear), 0.0F);
    ASSERT_EQ(p.a, 1.0F);
  }
}

TEST_F(SkyGpuTest, TheDomeStaysBehindWhatTheSceneDrew) {
  // A square of geometry at depth 0.5 in the middle of the frame keeps the cleared colour.
  std::vector<Rgba> depth(kSize * kSize);
  const auto inside = [](std::uint32_t x, std::uint32_t y) {
    return x >= 16 && x < 48 && y >= 16 && y < 48;
  };
  for (std::uint32_t y = 0; y < kSize; ++y) {
    for (std::uint32_t x = 0; x < kSize; ++x) depth[y * kSize + x].r = inside(x, y) ? 0.5F : 0.0F;
  }
  lighting::DaySample day = quiet_day();
  day.look.stars = 1;
  const ViewFrame view = level_view();
  const std::vector<Rgba> pixels = draw(view, day, false, {.depth = depth});
  const Rgba clear{0.25F, 0.5F, 0.125F, 1.0F};
  for (std::uint32_t y = 0; y < kSize; ++y) {
    for (std::uint32_t x = 0; x < kSize; ++x) {
      const float difference = largest_difference(pixels[y * kSize + x], clear);
      if (inside(x, y)) {
        ASSERT_EQ(difference, 0.0F) << x << ", " << y;
      } else {
        ASSERT_GT(difference, 0.01F) << x << ", " << y;
      }
    }
  }
}

struct DayCase {
  const char* still;
  lighting::SkyKind kind;
  double hour;
  bool at_moon = false;  // the camera looks straight at the moon
};

// The built-in day cycles through the day, as the scene will sample them, seen by a camera
// looking 20° up toward the sun's side (or at the moon): every pixel finite, and the stills to
// look at.
TEST_F(SkyGpuTest, TheBuiltInDaysDrawFiniteSkies) {
  const std::vector<DayCase> cases = {
      {"sky_day_midnight", lighting::SkyKind::Atmospheric, 0.0},
      {"sky_day_sunrise", lighting::SkyKind::Atmospheric, 0.26},
      {"sky_day_noon", lighting::SkyKind::Atmospheric, 0.5},
      {"sky_day_dusk", lighting::SkyKind::Atmospheric, 0.74},
      {"sky_airless_noon", lighting::SkyKind::Airless, 0.5},
      {"sky_airless_night", lighting::SkyKind::Airless, 0.9},
      {"sky_day_moon", lighting::SkyKind::Atmospheric, 0.1, true},
  };
  for (const DayCase& c : cases) {
    SCOPED_TRACE(c.still);
    const lighting::DaySample day = lighting::sample({.sky = c.kind}, c.hour, 0.5);
    const V3 sun = day.sun_direction;
    const V3 ahead = normalise({sun[0], 0.0F, sun[2]});
    const V3 target = c.at_moon ? day.sun_light : V3{ahead[0], std::tan(20 * kDegree), ahead[2]};
    const ViewFrame view =
        view_frame({.eye = {0, 0, 0}, .target = target, .far = 500}, {}, {kSize, kSize});
    const std::vector<Rgba> pixels =
        draw(view, day, c.kind == lighting::SkyKind::Airless, {.clear = {1, 0, 1, 1}});
    testing::write_still(c.still, kSize, kSize, pixels);
    for (const Rgba& p : pixels) {
      ASSERT_TRUE(std::isfinite(p.r) && std::isfinite(p.g) && std::isfinite(p.b));
      ASSERT_GE(std::min({p.r, p.g, p.b}), 0.0F);
      ASSERT_EQ(p.a, 1.0F);
    }
  }
}

}  // namespace
}  // namespace qm_render::lights
