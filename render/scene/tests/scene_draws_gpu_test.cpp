// The scene's draw preparation and sun-shadow passes on the software Vulkan device: the
// fixture with a 2-cascade tier of 128 texels, driven frame by frame as the renderer drives it.
#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "platform/gpu/tests/gpu_fixture.hpp"
#include "render/frame_math.hpp"
#include "render/frame_passes.hpp"
#include "render/scene/gpu_scene.hpp"
#include "render/scene/tests/scene_fixture.hpp"
#include "render/tests/gpu_images.hpp"
#include "render/tests/render_gpu.hpp"
#include "render/tests/still.hpp"

namespace {

using namespace qm_render;
using namespace qm_render::testing;

SceneSettings shadow_settings() {
  SceneSettings s = fixture_settings();
  s.shadow.shadows = ShadowMode::On;
  s.shadow.cascades = 2;
  s.shadow.shadow_size = 128;
  s.shadow.shadow_cache = true;
  return s;
}

// The program's shadowed fixture, built once on the shared device.
FixtureScene* shadow_fixture() {
  static std::optional<FixtureScene> fixture;
  static bool tried = false;
  return shared_fixture_in(fixture, tried, shadow_settings());
}

struct DrawnFrame {
  DrawRebuild rebuilt;
  std::vector<CascadeFlags> flags;
  bool shadow_ran = false;
  bool casters_ran = false;
  std::uint32_t shadow_draws = 0;
  std::uint32_t caster_draws = 0;
  std::vector<Rgba> texels;
};

class SceneDrawsTest : public SettledGpuTest {
 protected:
  // One frame as the renderer records it: the preparation, the camera's cull, rows 4 and 5
  // on their conditions, then (with `picture`) the prepass and the lit pass; submitted, then
  // the readbacks collected after the device is idle.
  DrawnFrame frame(GpuScene& s, const CameraView& view, bool picture = false) {
    DrawnFrame out;
    Scene& seam = s;
    out.rebuilt =
        seam.record_scene_draws(device_, queue_, {kFixtureSide, kFixtureSide}, view, std::nullopt);
    const std::span<const CascadeFlags> flags = seam.cascades();
    out.flags.assign(flags.begin(), flags.end());
    qm_gpu::CommandEncoder encoder = device_.create_command_encoder({});
    if (const auto& params = seam.main_cull_params(); params && !seam.cpu_submission()) {
      const std::span<CullView> views = seam.cull_views();
      queue_.write_buffer(views[0].uniform, 0, std::as_bytes(std::span(&*params, 1)));
      views[0].last = *params;
      seam.record_cull(device_, encoder, 0, nullptr);
    }
    out.shadow_ran = std::ranges::any_of(flags, [](const CascadeFlags& c) { return c.redraw; });
    if (out.shadow_ran)
      out.shadow_draws = seam.record_shadow_cascades(device_, queue_, encoder, nullptr);
    out.casters_ran = casters_needed(flags);
    if (out.casters_ran)
      out.caster_draws = seam.record_shadow_casters(device_, queue_, encoder, nullptr);
    std::optional<FixtureTargets> targets;
    if (picture) {
      targets = make_targets(device_, kFixtureSide, kFixtureSide, 1, s.motion());
      {
        qm_gpu::RenderPassEncoder pass = encoder.begin_render_pass(
            {.label = "draws prepass",
             .depth_stencil_attachment = qm_gpu::RenderPassDepthStencilAttachment{
                 .view = targets->depth.view, .depth_clear_value = 0.0f}});
        (void)seam.draw_prepass(pass);
        pass.end();
      }
      const std::array<float, 3> clear = s.clear_colour();
      std::vector<std::optional<qm_gpu::RenderPassColorAttachment>> colours{
          qm_gpu::RenderPassColorAttachment{.view = targets->colour.view,
                                            .clear_value = {clear[0], clear[1], clear[2], 1.0}}};
      if (s.motion())
        colours.push_back(qm_gpu::RenderPassColorAttachment{.view = targets->motion.view,
                                                            .clear_value = {0, 0, 0, 0}});
      qm_gpu::RenderPassEncoder pass = encoder.begin_render_pass(
          {.label = "draws scene",
           .color_attachments = colours,
           .depth_stencil_attachment = qm_gpu::RenderPassDepthStencilAttachment{
               .view = targets->depth.view,
               .depth_load_op = seam.prepass() ? qm_gpu::LoadOp::Load : qm_gpu::LoadOp::Clear,
               .depth_clear_value = 0.0f}});
      (void)seam.draw_range(pass, seam.scene_bind_group(), 0, seam.batch_total());
      pass.end();
    }
    submit(encoder);
    seam.request_cull_maps();
    device_.poll(qm_gpu::PollType::Wait);
    seam.take_cascade_readbacks();
    if (targets) {
      Images images(device_);
      out.texels = images.read(targets->colour.view);
    }
    return out;
  }

  static CameraView fixture_view() {
    return CameraView{.eye = {0.0f, 4.0f, 8.0f}, .target = {0.0f, 0.5f, 0.0f}, .far = 200.0f};
  }
};

TEST_F(SceneDrawsTest, FirstFrameRedrawsBothCascadesAndASteadyFrameRecordsNoShadowWork) {
  FixtureScene* f = shadow_fixture();
  ASSERT_TRUE(f != nullptr && f->scene);
  GpuScene& s = *f->scene;
  s.forget_views();
  const std::uint64_t copies = s.sun_shadow_report().copies;

  const DrawnFrame first = frame(s, fixture_view());
  ASSERT_EQ(first.flags.size(), 2u);
  EXPECT_TRUE(first.flags[0].redraw && first.flags[1].redraw);
  EXPECT_TRUE(first.shadow_ran);
  EXPECT_GT(first.shadow_draws, 0u) << "the static casters are drawn into both layers";
  EXPECT_TRUE(first.casters_ran) << "the redrawn layers are copied into the sampled array";
  EXPECT_EQ(first.caster_draws, 0u) << "no moving caster";
  EXPECT_EQ(s.sun_shadow_report().copies, copies + 2);

  // Steady camera, steady sun, nothing moved: no pass, no copy, no draw.
  for (int i = 0; i < 2; ++i) {
    const DrawnFrame steady = frame(s, fixture_view());
    EXPECT_FALSE(steady.rebuilt.list);
    EXPECT_FALSE(steady.shadow_ran) << i;
    EXPECT_FALSE(steady.casters_ran) << i;
    Scene& seam = s;
    qm_gpu::CommandEncoder encoder = device_.create_command_encoder({});
    EXPECT_EQ(seam.record_shadow_cascades(device_, queue_, encoder, nullptr), 0u);
    EXPECT_EQ(seam.record_shadow_casters(device_, queue_, encoder, nullptr), 0u);
    submit(encoder);
  }
  EXPECT_EQ(s.sun_shadow_report().copies, copies + 2);

  // The cascades' readbacks arrived: the static casters were counted with the instance count.
  EXPECT_EQ(s.cascade_stats()[0].instances, s.instances().count());
  EXPECT_GT(s.sun_shadow_report().cascades[0].caster_draws, 0u);
  EXPECT_EQ(s.last_cull().instances, s.instances().count());
  EXPECT_EQ(s.hud_instances()->instances, s.last_cull().instances);

  // Forgetting the views makes the next change set All.
  s.forget_views();
  const DrawnFrame after = frame(s, fixture_view());
  EXPECT_TRUE(after.flags[0].redraw && after.flags[1].redraw);
}

TEST_F(SceneDrawsTest, TaaViewLinesUpFromTheSecondFrameAndFarDistanceIsUsable) {
  FixtureScene* f = shadow_fixture();
  ASSERT_TRUE(f != nullptr && f->scene);
  GpuScene& s = *f->scene;
  Scene& seam = s;
  s.forget_views();
  (void)frame(s, fixture_view());
  EXPECT_FALSE(seam.taa_view().lines_up) << "the first frame has no history";
  (void)frame(s, fixture_view());
  EXPECT_TRUE(seam.taa_view().lines_up);
  EXPECT_FLOAT_EQ(seam.far_distance(), 200.0f);

  // Another aspect does not line up.
  (void)seam.record_scene_draws(device_, queue_, {kFixtureSide * 2, kFixtureSide}, fixture_view(),
                                std::nullopt);
  EXPECT_FALSE(seam.taa_view().lines_up);
  (void)seam.record_scene_draws(device_, queue_, {kFixtureSide * 2, kFixtureSide}, fixture_view(),
                                std::nullopt);
  EXPECT_TRUE(seam.taa_view().lines_up);
  s.forget_views();
  CameraView near = fixture_view();
  near.far = 0.05f;
  (void)seam.record_scene_draws(device_, queue_, {kFixtureSide * 2, kFixtureSide}, near,
                                std::nullopt);
  EXPECT_FALSE(seam.taa_view().lines_up) << "after forget_views";
  EXPECT_FLOAT_EQ(seam.far_distance(), 0.2f);
  device_.poll(qm_gpu::PollType::Wait);
}

// Whether the ray from `p` toward the sun `d` passes through the unit box centred at `c`.
bool ray_hits_box(const std::array<float, 3>& p, const std::array<float, 3>& d,
                  const std::array<float, 3>& c) {
  float t0 = 0, t1 = 1e9f;
  for (std::size_t i = 0; i < 3; ++i) {
    const float lo = c[i] - 0.5f - p[i], hi = c[i] + 0.5f - p[i];
    if (std::abs(d[i]) < 1e-9f) {
      if (lo > 0 || hi < 0) return false;
      continue;
    }
    float a = lo / d[i], b = hi / d[i];
    if (a > b) std::swap(a, b);
    t0 = std::max(t0, a);
    t1 = std::min(t1, b);
  }
  return t0 <= t1;
}

TEST_F(SceneDrawsTest, TheBoxCastsItsShadowOnTheLitGround) {
  if (!real_cooked_program()) GTEST_SKIP() << "the stand-in program draws constant colours";
  FixtureScene* f = shadow_fixture();
  ASSERT_TRUE(f != nullptr && f->scene);
  GpuScene& s = *f->scene;
  // A low afternoon sun: the shadow falls well beside the box.
  s.lighting().cached = std::array<double, 2>{0.68, 0.5};
  s.lighting().day = lighting::sample(s.lighting().input, 0.68, 0.5);
  s.forget_views();
  (void)frame(s, fixture_view());
  const DrawnFrame shot = frame(s, fixture_view(), true);
  ASSERT_EQ(shot.texels.size(), std::size_t{kFixtureSide} * kFixtureSide);
  write_still("scene_draws_shadow", kFixtureSide, kFixtureSide, shot.texels);

  const std::array<float, 3> d = s.lighting().day.key_direction;
  ASSERT_GT(d[1], 0.1f) << "the sun stands above the horizon";
  const math::Mat4 vp = frame::view_projection(fixture_view(), kFixtureSide, kFixtureSide);
  const auto texel = [&](const std::array<float, 3>& p) -> std::optional<Rgba> {
    const float x = vp[0] * p[0] + vp[4] * p[1] + vp[8] * p[2] + vp[12];
    const float y = vp[1] * p[0] + vp[5] * p[1] + vp[9] * p[2] + vp[13];
    const float w = vp[3] * p[0] + vp[7] * p[1] + vp[11] * p[2] + vp[15];
    const int px = static_cast<int>((x / w * 0.5f + 0.5f) * kFixtureSide);
    const int py = static_cast<int>((0.5f - y / w * 0.5f) * kFixtureSide);
    if (px < 0 || py < 0 || px >= static_cast<int>(kFixtureSide) ||
        py >= static_cast<int>(kFixtureSide))
      return std::nullopt;
    return shot.texels[static_cast<std::size_t>(py) * kFixtureSide + static_cast<std::size_t>(px)];
  };
  // The ground point behind the static box's upper part, seen from the sun.
  const float h = 0.9f;
  const std::array<float, 3> shadowed{kStaticBoxAt[0] - d[0] * h / d[1], 0.0f,
                                      kStaticBoxAt[2] - d[2] * h / d[1]};
  ASSERT_TRUE(std::abs(shadowed[0] - kStaticBoxAt[0]) > 0.6f ||
              std::abs(shadowed[2] - kStaticBoxAt[2]) > 0.6f)
      << "the shadow point lies beside the box";
  ASSERT_TRUE(ray_hits_box(shadowed, d, kStaticBoxAt));
  // A ground point nothing shades.
  std::optional<std::array<float, 3>> lit;
  for (const std::array<float, 3> p : {std::array<float, 3>{0.0f, 0.0f, 2.0f},
                                       {-1.0f, 0.0f, 2.0f},
                                       {1.0f, 0.0f, 2.0f},
                                       {0.0f, 0.0f, -1.5f}}) {
    if (!ray_hits_box(p, d, kStaticBoxAt) && !ray_hits_box(p, d, kMovingBoxAt)) {
      lit = p;
      break;
    }
  }
  ASSERT_TRUE(lit);
  const auto dark = texel(shadowed);
  const auto bright = texel(*lit);
  ASSERT_TRUE(dark && bright) << "sun " << d[0] << " " << d[1] << " " << d[2] << "; shadow at "
                              << shadowed[0] << " " << shadowed[2] << "; lit at " << (*lit)[0]
                              << " " << (*lit)[2];
  const auto luma = [](const Rgba& c) { return c.r + c.g + c.b; };
  EXPECT_LT(luma(*dark), 0.8f * luma(*bright))
      << "shadowed " << luma(*dark) << " against lit " << luma(*bright);
  s.lighting().cached = std::array<double, 2>{0.5, 0.7};
  s.lighting().day = lighting::sample(s.lighting().input, 0.5, 0.7);
}

}  // namespace
