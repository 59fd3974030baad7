// The scene's draw preparation and sun-shadow passes on the software Vulkan device: the
// fixture with a 2-cascade tier of 128 texels, driven frame by frame as the renderer drives it.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "platform/gpu/tests/gpu_fixture.hpp"
#include "render/frame_math.hpp"
#include "render/frame_passes.hpp"
#include "render/scene/gpu_scene.hpp"
#include "render/scene/tests/scene_fixture.hpp"
#include "render/shaders.hpp"
#include "render/tests/gpu_images.hpp"
#include "render/tests/render_gpu.hpp"
#include "render/tests/still.hpp"
#include "tools/cooked/fixtures.hpp"

namespace {

using namespace qm_render;
using namespace qm_render::testing;

// Starts from the fixture's settings and turns the sun shadow on with two cascades of 128 texels
// and the static cache. The tests below depend on this: they assert two flags per frame and 128 ×
// 128 layers, and they read the cached layer through static_layer.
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
  // Both statics outlive the call, so every test that asks for this fixture gets the same scene.
  // That is why tests that add instances or change the mode drop or restore them and run one more
  // frame before they return.
  static std::optional<FixtureScene> fixture;
  static bool tried = false;
  return shared_fixture_in(fixture, tried, shadow_settings());
}

// The same with four cascades.
FixtureScene* four_cascade_fixture() {
  // Separate statics give this four-cascade scene its own slot, apart from the two-cascade one.
  static std::optional<FixtureScene> fixture;
  static bool tried = false;
  SceneSettings settings = shadow_settings();
  settings.shadow.cascades = 4;
  return shared_fixture_in(fixture, tried, settings);
}

// The same under CPU submission.
FixtureScene* cpu_submission_fixture() {
  // With cpu_submission set, frame() skips the camera's GPU cull, because its condition checks
  // seam.cpu_submission().
  static std::optional<FixtureScene> fixture;
  static bool tried = false;
  SceneSettings settings = shadow_settings();
  settings.cpu_submission = true;
  return shared_fixture_in(fixture, tried, settings);
}

// What one frame() call saw. rebuilt is what record_scene_draws returned. flags is a copy of the
// scene's per-cascade flags. The two *_ran booleans say whether each shadow recorder was called,
// and the *_draws counts are what those recorders returned. texels is filled only when a picture
// was drawn.
struct DrawnFrame {
  DrawRebuild rebuilt;
  std::vector<CascadeFlags> flags;
  bool shadow_ran = false;
  bool casters_ran = false;
  std::uint32_t shadow_draws = 0;
  std::uint32_t caster_draws = 0;
  std::vector<Rgba> texels;
  // With a query set of four: "shadow" begin and end, then "casters" begin and end.
  std::array<std::uint64_t, 4> times{};
};

// A copy of the fixture's box with `rows` and `flags`.
std::uint32_t add_box(GpuScene& s, const FixtureContent& c, const scene::Rows& rows,
                      std::uint32_t flags) {
  // Copies the fixture's static box record, found through the dense index of its handle, so the
  // new instance shares the box's mesh and material; only the rows and flags are replaced. The
  // dereference relies on the static box still being in the scene.
  GpuInstance record = s.instances().records()[*s.instances().dense_index(c.static_box)];
  record.rows = rows;
  record.flags = flags;
  // insert takes a span of one record and returns one handle per record, so front() is the new
  // instance's handle.
  return s.instances().insert(std::span(&record, 1)).front();
}

// A character-flagged box centred at `at`: a moving shadow caster (other `flags` make other
// kinds of instance).
std::uint32_t add_walker(GpuScene& s, const FixtureContent& c, const std::array<float, 3>& at,
                         std::uint32_t flags = instance_flags::CASTS_SHADOW |
                                               instance_flags::CHARACTER) {
  // With the default flags this is a moving caster; with flags 0 the box is counted by culls but
  // casts nothing, as CascadeReadbacksReplaceOnlyTheViewsWhoseCountsArrived uses it.
  return add_box(s, c, box_rows(at), flags);
}

// A static shadow-casting box of half extents `half` centred at `at`.
std::uint32_t add_slab(GpuScene& s, const FixtureContent& c, const std::array<float, 3>& at,
                       const std::array<float, 3>& half) {
  // The rows are zeroed, then each diagonal entry scales the fixture's unit box, whose half extent
  // is 0.5, to `half`. Column 3 carries the centre. For example, half {1.5, 0.125, 1.5} gives
  // scales 3, 0.25 and 3.
  scene::Rows rows{};
  for (std::size_t r = 0; r < 3; ++r) {
    rows[r][r] = half[r] / 0.5f;
    rows[r][3] = at[r];
  }
  return add_box(s, c, rows, instance_flags::CASTS_SHADOW);
}

// Moves an existing instance by rewriting only its rows; its flags stay as they were inserted.
void place(GpuScene& s, std::uint32_t handle, const std::array<float, 3>& at) {
  const scene::RowsUpdate update{.handle = handle, .rows = box_rows(at)};
  s.instances().update(std::span(&update, 1));
}

void drop(GpuScene& s, std::uint32_t handle) { s.instances().remove(std::span(&handle, 1)); }

// Drives a GpuScene the way a frame does, then reads back what it drew: shadow-map layers, a
// rendered picture, or sunlight values from a probe shader. Every test below shares the fixture
// scenes above.
class SceneDrawsTest : public SettledGpuTest {
 protected:
  // One frame as the renderer records it: the preparation, the camera's cull, rows 4 and 5
  // on their conditions, then (with `picture`) the prepass and the lit pass; submitted, then
  // the readbacks collected after the device is idle.
  // With `times`, both passes write their times into it and they are resolved and read.
  DrawnFrame frame(GpuScene& s, const CameraView& view, bool picture = false,
                   const qm_gpu::QuerySet* times = nullptr) {
    DrawnFrame out;
    // Every call goes through the Scene base, the same interface frame() uses for the preparation,
    // culls and passes.
    Scene& seam = s;
    out.rebuilt =
        seam.record_scene_draws(device_, queue_, {kFixtureSide, kFixtureSide}, view, std::nullopt);
    // The flags are read after the preparation has decided them. They are copied because the span
    // belongs to the scene and later frames change it.
    const std::span<const CascadeFlags> flags = seam.cascades();
    out.flags.assign(flags.begin(), flags.end());
    // One encoder holds the cull, both shadow passes, the resolves and the picture passes, so a
    // single submit runs them in this order.
    qm_gpu::CommandEncoder encoder = device_.create_command_encoder({});
    // The camera's GPU cull runs only when the preparation produced parameters and the scene is
    // not under CPU submission. View 0's uniform is written and `last` is set to the same
    // parameters before record_cull records view 0.
    if (const auto& params = seam.main_cull_params(); params && !seam.cpu_submission()) {
      const std::span<CullView> views = seam.cull_views();
      queue_.write_buffer(views[0].uniform, 0, std::as_bytes(std::span(&*params, 1)));
      views[0].last = *params;
      seam.record_cull(device_, encoder, 0, nullptr);
    }
    // The shadow pass writes query indices 0 and 1, and the casters pass writes 2 and 3, matching
    // the order of DrawnFrame::times.
    std::optional<qm_gpu::PassTimestampWrites> shadow_times, caster_times;
    if (times != nullptr) {
      shadow_times = qm_gpu::PassTimestampWrites{
          .query_set = *times, .beginning_of_pass_write_index = 0, .end_of_pass_write_index = 1};
      caster_times = qm_gpu::PassTimestampWrites{
          .query_set = *times, .beginning_of_pass_write_index = 2, .end_of_pass_write_index = 3};
    }
    // The cascades pass is recorded only when some cascade is flagged for redraw; a steady frame
    // records nothing here.
    out.shadow_ran = std::ranges::any_of(flags, [](const CascadeFlags& c) { return c.redraw; });
    if (out.shadow_ran)
      out.shadow_draws = seam.record_shadow_cascades(device_, queue_, encoder,
                                                     shadow_times ? &*shadow_times : nullptr);
    // The casters pass is decided separately by casters_needed. On the first frame it runs with
    // zero caster draws, because the redrawn layers still have to be copied into the sampled
    // array.
    out.casters_ran = casters_needed(flags);
    if (out.casters_ran)
      out.caster_draws = seam.record_shadow_casters(device_, queue_, encoder,
                                                    caster_times ? &*caster_times : nullptr);
    // Each pass's two times, resolved where it ran; 256 bytes apart.
    std::optional<qm_gpu::Buffer> resolved;
    if (times != nullptr) {
      // The buffer has 512 bytes so each pair of 8-byte timestamps has its own 256-byte-aligned
      // slot, the alignment WebGPU requires for query resolve offsets.
      resolved = device_.create_buffer(
          {.label = "shadow times",
           .size = 512,
           .usage = qm_gpu::BufferUsage::QueryResolve | qm_gpu::BufferUsage::CopySrc});
      // A pair is resolved only if its pass ran. A pass that did not run leaves its 16 bytes as
      // the buffer was created, and the second timestamp test reads only the casters' pair.
      if (out.shadow_ran) encoder.resolve_query_set(*times, 0, 2, *resolved, 0);
      if (out.casters_ran) encoder.resolve_query_set(*times, 2, 2, *resolved, 256);
    }
    std::optional<FixtureTargets> targets;
    if (picture) {
      // The motion target is made only when the scene has motion output; the lit pass below
      // attaches it as a second colour target.
      targets = make_targets(device_, kFixtureSide, kFixtureSide, 1, s.motion());
      {
        // The prepass clears depth to 0.0 and lets the scene draw its depth-only geometry.
        qm_gpu::RenderPassEncoder pass = encoder.begin_render_pass(
            {.label = "draws prepass",
             .depth_stencil_attachment = qm_gpu::RenderPassDepthStencilAttachment{
                 .view = targets->depth.view, .depth_clear_value = 0.0f}});
        (void)seam.draw_prepass(pass);
        pass.end();
      }
      const std::array<float, 3> clear = s.clear_colour();
      // Colour is cleared to the scene's own clear colour with alpha 1. Motion, when present, is
      // cleared to zero as attachment 1.
      std::vector<std::optional<qm_gpu::RenderPassColorAttachment>> colours{
          qm_gpu::RenderPassColorAttachment{.view = targets->colour.view,
                                            .clear_value = {clear[0], clear[1], clear[2], 1.0}}};
      if (s.motion())
        colours.push_back(qm_gpu::RenderPassColorAttachment{.view = targets->motion.view,
                                                            .clear_value = {0, 0, 0, 0}});
      // Depth is loaded when the scene has a prepass, so the lit pass keeps the prepass's depths,
      // and cleared to 0.0 when it has none.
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
    // The cull maps are requested after the submit that writes the counts. The wait then lets them
    // finish, so take_cascade_readbacks can collect them before the tests read last_cull,
    // cascade_stats and caster_stats.
    seam.request_cull_maps();
    device_.poll(qm_gpu::PollType::Wait);
    seam.take_cascade_readbacks();
    if (targets) {
      Images images(device_);
      out.texels = images.read(targets->colour.view);
    }
    if (resolved) {
      // Each resolved pair is two uint64 values, 16 bytes: the shadow pass's pair at offset 0 and
      // the casters pass's pair at offset 256.
      std::memcpy(out.times.data(), read_buffer(*resolved, 0, 16).data(), 16);
      std::memcpy(out.times.data() + 2, read_buffer(*resolved, 256, 16).data(), 16);
    }
    return out;
  }

  // One layer of the static (cached) shadow array and of the sampled one, as depths.
  std::vector<float> static_layer(const GpuScene& s, std::uint32_t layer) {
    // Mip 0 of one layer of the cached array, read as 32-bit floats, one value per texel: 128 ×
    // 128 here.
    return from_f32(read_texture(s.shadow_maps().cached(), 0, layer));
  }
  std::vector<float> sampled_layer(const GpuScene& s, std::uint32_t layer) {
    Images images(device_);
    std::vector<float> out;
    // Only the red channel of each sampled texel is kept; it holds the depth.
    for (const Rgba& t : images.read(s.shadow_maps().sampled_layers()[layer])) out.push_back(t.r);
    return out;
  }

  // The scene's own `sunlight` (the cooked program's function with the scene's frame, shadow
  // uniform, layers and sampler) at each of `points` (xyz a point, w its view depth), normal
  // up: a probe entry point appended to the scene's program, one pixel per point.
  std::vector<float> sunlight_at(GpuScene& s, std::span<const std::array<float, 4>> points) {
    // The scene's own program source is extended with a probe vertex and fragment entry point. The
    // probe then runs with the scene's four bind groups, so sunlight sees exactly the frame,
    // shadow uniform and layers the lit pass sees.
    auto text = shaders::program_source(s.program(), fixture_tables());
    EXPECT_TRUE(text.has_value());
    // If there is no source, an empty result makes the caller's size assertion fail.
    if (!text) return {};
    std::string source(text->view());
    // Three vertices make one triangle covering the whole target. Vertex index i gives p = (0,0),
    // (2,0) and (0,2) for i = 0, 1 and 2, which map to clip positions (-1,-1), (3,-1) and (-1,3).
    source +=
        "\n@vertex fn vs_sunlight_probe(@builtin(vertex_index) i: u32) -> @builtin(position) "
        "vec4f {\n"
        "  let p = vec2f(f32((i << 1u) & 2u), f32(i & 2u));\n"
        "  return vec4f(p * 2.0 - 1.0, 0.0, 1.0);\n}\n"
        "@fragment fn fs_sunlight_probe(@builtin(position) at: vec4f) -> @location(0) vec4f {\n"
        "  let x = u32(at.x);\n  var q = vec4f(0.0);\n";
    for (std::size_t i = 0; i < points.size(); ++i) {
      const auto& p = points[i];
      // Each point is baked in as a constant picked by pixel column, so column i evaluates point
      // i. std::to_string writes six decimal places, so coordinates carry that precision.
      source += "  if (x == " + std::to_string(i) + "u) { q = vec4f(" + std::to_string(p[0]) +
                ", " + std::to_string(p[1]) + ", " + std::to_string(p[2]) + ", " +
                std::to_string(p[3]) + "); }\n";
    }
    // The normal is fixed straight up, and the fourth component is passed as the view depth that
    // picks the cascade, independent of the point's position.
    source += "  return vec4f(sunlight(q.xyz, vec3f(0.0, 1.0, 0.0), q.w), 0.0, 0.0, 1.0);\n}\n";
    using namespace qm_gpu;
    const ShaderModule module =
        device_.create_shader_module({.label = "sunlight probe", .source = WgslSource{source}});
    // The bind-group layouts are listed in the same order, 0 to 3, as the bind groups set on the
    // pass below.
    const PipelineLayout layout = device_.create_pipeline_layout(
        {.label = "sunlight probe",
         .bind_group_layouts = {s.layout(), s.textures().layout(), s.shadow_maps().layout(),
                                s.lights_layout()}});
    const RenderPipeline pipeline = device_.create_render_pipeline(
        {.label = "sunlight probe",
         .layout = layout,
         .vertex = {.module = module, .entry_point = "vs_sunlight_probe"},
         .fragment = FragmentState{.module = module,
                                   .entry_point = "fs_sunlight_probe",
                                   .targets = {{.format = TextureFormat::Rgba32Float}}}});
    // The target is one pixel high and one pixel per point wide, so the fragment's x coordinate
    // runs from 0 to points.size() - 1.
    const auto width = static_cast<std::uint32_t>(points.size());
    const Texture target =
        device_.create_texture({.label = "sunlight probe",
                                .size = {width, 1, 1},
                                .format = TextureFormat::Rgba32Float,
                                .usage = TextureUsage::RenderAttachment | TextureUsage::CopySrc});
    CommandEncoder encoder = device_.create_command_encoder({});
    {
      RenderPassEncoder pass = encoder.begin_render_pass(
          {.label = "sunlight probe",
           .color_attachments = {RenderPassColorAttachment{.view = target.create_view()}}});
      pass.set_pipeline(pipeline);
      pass.set_bind_group(0, s.scene_bind_group());
      pass.set_bind_group(1, s.textures_bind_group());
      pass.set_bind_group(2, s.shadow_maps().bind_group());
      pass.set_bind_group(3, s.lights_bind_group());
      pass.draw(3);
      pass.end();
    }
    submit(encoder);
    const std::vector<float> texels = from_f32(read_texture(target));
    std::vector<float> out;
    // Each texel is four floats in Rgba32Float, so point i's sunlight is element i * 4, the red
    // channel.
    for (std::size_t i = 0; i < points.size(); ++i) out.push_back(texels[i * 4]);
    return out;
  }

  static CameraView fixture_view() {
    // The eye sits 4 m up and 8 m back, looking at (0, 0.5, 0). Ground points near the boxes lie
    // about 6 to 7 m deep along this view, which keeps them inside cascade 0's 12 m.
    return CameraView{.eye = {0.0f, 4.0f, 8.0f}, .target = {0.0f, 0.5f, 0.0f}, .far = 200.0f};
  }
};

TEST_F(SceneDrawsTest, FirstFrameRedrawsBothCascadesAndASteadyFrameRecordsNoShadowWork) {
  FixtureScene* f = shadow_fixture();
  ASSERT_TRUE(f != nullptr && f->scene);
  GpuScene& s = *f->scene;
  // Forgetting the views makes the first frame's change set All, so both layers are redrawn
  // regardless of what earlier tests left behind.
  s.forget_views();
  const std::uint64_t copies = s.sun_shadow_report().copies;

  const DrawnFrame first = frame(s, fixture_view());
  ASSERT_EQ(first.flags.size(), 2u);
  EXPECT_TRUE(first.flags[0].redraw && first.flags[1].redraw);
  EXPECT_TRUE(first.shadow_ran);
  EXPECT_GT(first.shadow_draws, 0u) << "the static casters are drawn into both layers";
  EXPECT_TRUE(first.casters_ran) << "the redrawn layers are copied into the sampled array";
  EXPECT_EQ(first.caster_draws, 0u) << "no moving caster";
  // One copy per redrawn layer goes into the sampled array: two cascades give two copies.
  EXPECT_EQ(s.sun_shadow_report().copies, copies + 2);

  // Steady camera, steady sun, nothing moved: no pass, no copy, no draw.
  for (int i = 0; i < 2; ++i) {
    const DrawnFrame steady = frame(s, fixture_view());
    EXPECT_FALSE(steady.rebuilt.list);
    EXPECT_FALSE(steady.shadow_ran) << i;
    EXPECT_FALSE(steady.casters_ran) << i;
    Scene& seam = s;
    qm_gpu::CommandEncoder encoder = device_.create_command_encoder({});
    // Called directly on a steady frame, both recorders return zero draws.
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
  // The first frame after forget_views has no previous view to line up with; the second, with the
  // same camera, does.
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
  // A far of 0.05 is requested; the assertion below expects the scene to report 0.2 instead.
  near.far = 0.05f;
  (void)seam.record_scene_draws(device_, queue_, {kFixtureSide * 2, kFixtureSide}, near,
                                std::nullopt);
  EXPECT_FALSE(seam.taa_view().lines_up) << "after forget_views";
  EXPECT_FLOAT_EQ(seam.far_distance(), 0.2f);
  // These record_scene_draws calls were made without frame(), so the test waits for the device
  // before it ends.
  device_.poll(qm_gpu::PollType::Wait);
}

// Whether the ray from `p` toward the sun `d` passes through the box of half extents `half`
// (the unit box by default) centred at `c`.
bool ray_hits_box(const std::array<float, 3>& p, const std::array<float, 3>& d,
                  const std::array<float, 3>& c,
                  const std::array<float, 3>& half = {0.5f, 0.5f, 0.5f}) {
  // A slab test along the ray p + t·d for t from 0 to 1e9, so boxes behind p are not hit. Each
  // axis narrows [t0, t1]; an axis with d near 0 needs p inside that slab. For example, p =
  // (0,0,0), d = (0,1,0) and c = (0,2,0) give a y range of [1.5, 2.5], a hit.
  float t0 = 0, t1 = 1e9f;
  for (std::size_t i = 0; i < 3; ++i) {
    const float lo = c[i] - half[i] - p[i], hi = c[i] + half[i] - p[i];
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
  // The matrix is column-major, with its translation at 12, 13 and 15. The lambda projects p, maps
  // NDC to pixel coordinates with y flipped, and returns nullopt for points off the image.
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
  // Going from the box's centre column down along -d to the ground: the ray from this point toward
  // the sun reaches height h = 0.9 at that column. For example, with d = (0.5, 0.5, 0), shadowed x
  // = box x − 0.9, which is more than 0.6 to the side.
  const std::array<float, 3> shadowed{kStaticBoxAt[0] - d[0] * h / d[1], 0.0f,
                                      kStaticBoxAt[2] - d[2] * h / d[1]};
  // The point must be off the box's own footprint, so the camera sees ground there rather than the
  // box.
  ASSERT_TRUE(std::abs(shadowed[0] - kStaticBoxAt[0]) > 0.6f ||
              std::abs(shadowed[2] - kStaticBoxAt[2]) > 0.6f)
      << "the shadow point lies beside the box";
  ASSERT_TRUE(ray_hits_box(shadowed, d, kStaticBoxAt));
  // A ground point nothing shades.
  std::optional<std::array<float, 3>> lit;
  // The first candidate whose sun ray misses both fixture boxes becomes the lit reference.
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
  // The shadowed ground must be at least 20 % darker, by the summed r + g + b, than the lit point.
  EXPECT_LT(luma(*dark), 0.8f * luma(*bright))
      << "shadowed " << luma(*dark) << " against lit " << luma(*bright);
  s.lighting().cached = std::array<double, 2>{0.5, 0.7};
  s.lighting().day = lighting::sample(s.lighting().input, 0.5, 0.7);
}

TEST_F(SceneDrawsTest, ModeOffRecordsNoCullCopyOrPass) {
  FixtureScene* f = shadow_fixture();
  ASSERT_TRUE(f != nullptr && f->scene);
  GpuScene& s = *f->scene;
  Scene& seam = s;
  s.forget_views();
  (void)frame(s, fixture_view());
  // These are the stats from the frame with shadows on, kept to show that no shadow cull replaces
  // them while shadows are off.
  const LastCull cascade = s.cascade_stats()[0];
  const LastCull casters = s.caster_stats()[0];
  const std::uint64_t copies = s.sun_shadow_report().copies;
  ASSERT_EQ(cascade.instances, s.instances().count());

  while (s.shadow_maps().mode() != ShadowMode::Off) seam.cycle_shadow_mode();
  // A walker beside the camera and a forgotten view: with the shadows on, both layers would be
  // redrawn and a casters pass drawn; and any cull that ran would count one more instance.
  const std::uint32_t walker = add_walker(s, f->content, {0.5f, 0.5f, 2.0f});
  s.forget_views();
  const DrawnFrame off = frame(s, fixture_view());
  // With the mode Off, the preparation gives no cascade flags at all, so frame() runs neither
  // shadow pass.
  EXPECT_TRUE(off.flags.empty());
  EXPECT_FALSE(off.shadow_ran);
  EXPECT_FALSE(off.casters_ran);
  {
    // Called regardless, the recorders record nothing.
    qm_gpu::CommandEncoder encoder = device_.create_command_encoder({});
    EXPECT_EQ(seam.record_shadow_cascades(device_, queue_, encoder, nullptr), 0u);
    EXPECT_EQ(seam.record_shadow_casters(device_, queue_, encoder, nullptr), 0u);
    submit(encoder);
    seam.request_cull_maps();
    device_.poll(qm_gpu::PollType::Wait);
    seam.take_cascade_readbacks();
  }
  EXPECT_EQ(s.sun_shadow_report().copies, copies);
  EXPECT_EQ(s.cascade_stats()[0], cascade) << "no cascade cull ran";
  EXPECT_EQ(s.caster_stats()[0], casters) << "no casters cull ran";
  // The walker raises the instance count by one, so this equality shows that the camera's cull ran
  // with the walker in it.
  EXPECT_EQ(s.last_cull().instances, s.instances().count()) << "the camera's cull ran";

  drop(s, walker);
  while (s.shadow_maps().mode() != ShadowMode::On) seam.cycle_shadow_mode();
  s.forget_views();
  const DrawnFrame on = frame(s, fixture_view());
  // The walker is dropped and the mode cycled back to On, restoring the shared scene; two flags
  // show the cascades are back.
  EXPECT_EQ(on.flags.size(), 2u);
}

TEST_F(SceneDrawsTest, AnOriginMoveAloneRedrawsNothing) {
  FixtureScene* f = shadow_fixture();
  ASSERT_TRUE(f != nullptr && f->scene);
  GpuScene& s = *f->scene;
  s.forget_views();
  (void)frame(s, fixture_view());
  (void)frame(s, fixture_view());
  const std::uint64_t copies = s.sun_shadow_report().copies;

  // The streamed world moves its home corner; the camera stands where it stood, so its view
  // relative to the new corner moves the other way. No record changed.
  const std::array<double, 3> corner{32.0, 0.0, 48.0};
  CameraView moved = fixture_view();
  for (std::size_t i = 0; i < 3; ++i) {
    // Moving the eye and target by −corner, while packing the corner into the view, describes the
    // same world position relative to a new home corner.
    moved.eye[i] -= static_cast<float>(corner[i]);
    moved.target[i] -= static_cast<float>(corner[i]);
  }
  world_frame::pack({.home_corner = corner}, moved);
  ASSERT_EQ(world_frame::read(moved).home_corner, corner);
  const DrawnFrame after = frame(s, moved);
  ASSERT_EQ(after.flags.size(), 2u);
  // Nothing moved in world space, so neither cascade is redrawn and no copy is made.
  EXPECT_FALSE(after.flags[0].redraw || after.flags[1].redraw);
  EXPECT_FALSE(after.shadow_ran);
  EXPECT_FALSE(after.casters_ran);
  EXPECT_EQ(s.sun_shadow_report().copies, copies);
  ASSERT_TRUE(s.origin_memory().has_value());
  EXPECT_EQ(*s.origin_memory(), (math::DVec3{32.0, 0.0, 48.0}));

  // And back again.
  const DrawnFrame back = frame(s, fixture_view());
  EXPECT_FALSE(back.shadow_ran || back.casters_ran);
  EXPECT_EQ(*s.origin_memory(), (math::DVec3{0.0, 0.0, 0.0}));
}

TEST_F(SceneDrawsTest, CascadeReadbacksReplaceOnlyTheViewsWhoseCountsArrived) {
  FixtureScene* f = shadow_fixture();
  ASSERT_TRUE(f != nullptr && f->scene);
  GpuScene& s = *f->scene;
  s.forget_views();
  (void)frame(s, fixture_view());
  // After a redraw, both cascades' static culls counted every instance; n is the baseline for the
  // steps below.
  const auto n = static_cast<std::uint32_t>(s.instances().count());
  ASSERT_EQ(s.cascade_stats()[0].instances, n);
  ASSERT_EQ(s.cascade_stats()[1].instances, n);
  const LastCull cascade0 = s.cascade_stats()[0];

  // A box that casts no shadow: the camera's cull counts it, no cascade redraws.
  const std::uint32_t plain = add_walker(s, f->content, {2.0f, 0.5f, 2.0f}, 0);
  const DrawnFrame quiet = frame(s, fixture_view());
  ASSERT_FALSE(quiet.shadow_ran || quiet.casters_ran);
  EXPECT_EQ(s.last_cull().instances, n + 1) << "the camera's counts arrived";
  EXPECT_EQ(s.cascade_stats()[0], cascade0) << "the cascades' counts did not";
  EXPECT_EQ(s.cascade_stats()[1].instances, n);

  // A walker beside the camera: the casters' culls of both cascades come back, the static
  // views' do not.
  const std::uint32_t walker = add_walker(s, f->content, {-0.5f, 0.5f, 2.0f});
  const DrawnFrame walking = frame(s, fixture_view());
  ASSERT_TRUE(walking.casters_ran);
  ASSERT_FALSE(walking.shadow_ran);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(s.caster_stats()[i].instances, n + 2);
    EXPECT_EQ(s.cascade_stats()[i].instances, n);
  }
  // In cascade 0, only the walker passes the casters cull.
  EXPECT_EQ(s.caster_stats()[0].visible, 1u) << "the walker stands in cascade 0";
  EXPECT_EQ(s.last_cull().instances, n + 2);

  // A redraw brings the static views' counts.
  s.forget_views();
  (void)frame(s, fixture_view());
  EXPECT_EQ(s.cascade_stats()[0].instances, n + 2);
  EXPECT_EQ(s.cascade_stats()[1].instances, n + 2);
  drop(s, walker);
  drop(s, plain);
  (void)frame(s, fixture_view());
}

TEST_F(SceneDrawsTest, ShadowAndCastersTimestampsResolveInOrder) {
  ASSERT_TRUE(device_.features().contains(qm_gpu::Feature::TimestampQuery));
  FixtureScene* f = shadow_fixture();
  ASSERT_TRUE(f != nullptr && f->scene);
  GpuScene& s = *f->scene;
  const qm_gpu::QuerySet queries = device_.create_query_set(
      {.label = "shadow passes", .type = qm_gpu::QueryType::Timestamp, .count = 4});
  // The walker and forgotten views make this frame run both passes, so all four query slots are
  // written.
  const std::uint32_t walker = add_walker(s, f->content, {-0.5f, 0.5f, 2.0f});
  s.forget_views();
  const DrawnFrame timed = frame(s, fixture_view(), false, &queries);
  ASSERT_TRUE(timed.shadow_ran && timed.casters_ran);
  EXPECT_GT(timed.caster_draws, 0u);
  const auto& t = timed.times;
  EXPECT_GT(t[0], 0u);
  EXPECT_LE(t[0], t[1]) << "shadow";
  EXPECT_LE(t[1], t[2]) << "casters after shadow";
  EXPECT_LE(t[2], t[3]) << "casters";
  // The casters pass is recorded after the shadow pass in the same encoder, so the four times must
  // not decrease; t[3] > t[0] asks for some time to have passed.
  EXPECT_GT(t[3], t[0]);

  // The casters alone (the walker moves, the layers stay): their pass is timed by itself.
  place(s, walker, {-0.5f, 0.5f, 2.5f});
  const DrawnFrame casters = frame(s, fixture_view(), false, &queries);
  ASSERT_FALSE(casters.shadow_ran);
  ASSERT_TRUE(casters.casters_ran);
  EXPECT_GT(casters.times[2], 0u);
  EXPECT_LE(casters.times[2], casters.times[3]);
  drop(s, walker);
  (void)frame(s, fixture_view());
}

// Frames with a walker (a moving caster) at `at`: which cascades draw casters, and the copies
// and caster draws of each frame.
struct WalkerFrame {
  // One bool per cascade: its dynamic_casters flag for that frame.
  std::vector<bool> dynamic;
  // The change in sun_shadow_report().copies across the frame, not the running total.
  std::uint64_t copies = 0;
  bool casters_ran = false;
  std::uint32_t caster_draws = 0;
  // True if any cascade was flagged for redraw in that frame.
  bool redrawn = false;
};

TEST_F(SceneDrawsTest, AMovingCasterFortyMetresAwayGetsACopyAndACastersPassEveryFrame) {
  FixtureScene* f = shadow_fixture();
  ASSERT_TRUE(f != nullptr && f->scene);
  GpuScene& s = *f->scene;
  const CameraView view = fixture_view();
  // Moves the walker, if given, and runs one frame. It returns that frame's per-cascade dynamic
  // flags, its copy count and its caster draws.
  const auto walk = [&](const std::array<float, 3>& at, std::optional<std::uint32_t> walker) {
    if (walker) place(s, *walker, at);
    const std::uint64_t copies = s.sun_shadow_report().copies;
    const DrawnFrame d = frame(s, view);
    WalkerFrame w{.copies = s.sun_shadow_report().copies - copies,
                  .casters_ran = d.casters_ran,
                  .caster_draws = d.caster_draws};
    for (const CascadeFlags& c : d.flags) {
      w.dynamic.push_back(c.dynamic_casters);
      w.redrawn = w.redrawn || c.redraw;
    }
    return w;
  };
  s.forget_views();
  (void)frame(s, view);
  // 40 m from the eye at (0, 4, 8), on the ground.
  const std::uint32_t walker = add_walker(s, f->content, {40.0f, 0.5f, 8.0f});
  // Each frame moves the walker 0.25 m. Each frame copies both static layers afresh (two copies)
  // and then draws the walker over them.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const WalkerFrame w = walk({40.0f, 0.5f, 8.0f + 0.25f * static_cast<float>(i)}, walker);
    EXPECT_EQ(w.dynamic, (std::vector<bool>{true, true}));
    EXPECT_FALSE(w.redrawn) << "a moving caster leaves the static layers alone";
    EXPECT_TRUE(w.casters_ran);
    EXPECT_GT(w.caster_draws, 0u);
    EXPECT_EQ(w.copies, 2u);
  }
  // It walks beyond the cap: one more copy restores the static layers, and no casters pass.
  const WalkerFrame left = walk({120.0f, 0.5f, 8.0f}, walker);
  EXPECT_EQ(left.dynamic, (std::vector<bool>{false, false}));
  EXPECT_TRUE(left.casters_ran);
  EXPECT_EQ(left.caster_draws, 0u);
  EXPECT_EQ(left.copies, 2u);
  // Once the static layers are restored, a frame with the walker still far away copies nothing and
  // runs no casters pass.
  const WalkerFrame gone = walk({120.0f, 0.5f, 8.0f}, walker);
  EXPECT_FALSE(gone.casters_ran);
  EXPECT_EQ(gone.copies, 0u);
  drop(s, walker);
  (void)frame(s, view);

  // Four cascades: the far pair draws moving casters only within 30 m.
  FixtureScene* four = four_cascade_fixture();
  ASSERT_TRUE(four != nullptr && four->scene);
  GpuScene& t = *four->scene;
  t.forget_views();
  (void)frame(t, view);
  const std::uint32_t runner = add_walker(t, four->content, {40.0f, 0.5f, 8.0f});
  struct Row {
    std::array<float, 3> at;
    std::vector<bool> dynamic;
    std::uint64_t copies;
  };
  // Copies per row: at 40 m only cascades 0 and 1 are dynamic (2 copies). At 20 m all four are
  // (4). Back at 40 m, 0 and 1 copy again while 2 and 3 are restored (4). Another move at 40 m
  // gives 2 again.
  const Row rows[] = {
      {{40.0f, 0.5f, 8.0f}, {true, true, false, false}, 2},
      {{20.0f, 0.5f, 8.0f}, {true, true, true, true}, 4},
      {{40.0f, 0.5f, 8.0f}, {true, true, false, false}, 4},  // 2 and 3 restored once
      {{40.0f, 0.5f, 8.5f}, {true, true, false, false}, 2},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    SCOPED_TRACE(i);
    const std::uint64_t copies = t.sun_shadow_report().copies;
    place(t, runner, r.at);
    const DrawnFrame d = frame(t, view);
    std::vector<bool> dynamic;
    for (const CascadeFlags& c : d.flags) dynamic.push_back(c.dynamic_casters);
    EXPECT_EQ(dynamic, r.dynamic);
    EXPECT_EQ(t.sun_shadow_report().copies - copies, r.copies);
    EXPECT_GT(d.caster_draws, 0u);
  }
  drop(t, runner);
  (void)frame(t, view);
}

// Where cascade `c`'s matrix puts the scene point `p`: its texel and depth; none outside.
struct LayerPoint {
  std::size_t texel = 0;
  float depth = 0;
};
std::optional<LayerPoint> in_layer(const GpuScene& s, std::uint32_t c,
                                   const std::array<float, 3>& p) {
  // The matrix of cascade c as of its last fit. The projection is applied without a divide by w,
  // so its w is taken as 1.
  const math::Mat4& m = (*s.shadow_maps().last_fit())[c].view_proj;
  const float x = m[0] * p[0] + m[4] * p[1] + m[8] * p[2] + m[12];
  const float y = m[1] * p[0] + m[5] * p[1] + m[9] * p[2] + m[13];
  const float z = m[2] * p[0] + m[6] * p[1] + m[10] * p[2] + m[14];
  const auto side = static_cast<float>(s.shadow_maps().map_size());
  // NDC x and y in [-1, 1] map to texel coordinates on a side-texel square with v flipped; points
  // outside give nullopt. The texel index is row-major, v * side + u.
  const float u = (x * 0.5f + 0.5f) * side, v = (0.5f - y * 0.5f) * side;
  if (!(u >= 0 && v >= 0 && u < side && v < side)) return std::nullopt;
  return LayerPoint{.texel = static_cast<std::size_t>(v) * static_cast<std::size_t>(side) +
                             static_cast<std::size_t>(u),
                    .depth = z};
}

// The point where the line through the centre of the box (half extents `half`) at `c` along
// the sun `d` leaves it on the side away from the sun: where the casters' depth lies.
std::array<float, 3> far_side(const std::array<float, 3>& c, const std::array<float, 3>& d,
                              const std::array<float, 3>& half = {0.5f, 0.5f, 0.5f}) {
  // t is the shortest distance along d from the centre to a face: the smallest half[i] / |d[i]|
  // over the axes with nonzero d. For example, d = (0, 1, 0) and half 0.5 give t = 0.5, the bottom
  // face centre.
  float t = 1e9f;
  for (std::size_t i = 0; i < 3; ++i)
    if (std::abs(d[i]) > 1e-6f) t = std::min(t, half[i] / std::abs(d[i]));
  return {c[0] - d[0] * t, c[1] - d[1] * t, c[2] - d[2] * t};
}

float view_depth(const CameraView& v, const std::array<float, 3>& p) {
  // The depth is the distance along the normalised eye-to-target direction. For the fixture view
  // and p = (0, 0, 2.5): (0·0 + −4·−3.5 + −5.5·−8) / 8.73 ≈ 6.64 m.
  std::array<float, 3> f{v.target[0] - v.eye[0], v.target[1] - v.eye[1], v.target[2] - v.eye[2]};
  const float l = std::sqrt(f[0] * f[0] + f[1] * f[1] + f[2] * f[2]);
  return ((p[0] - v.eye[0]) * f[0] + (p[1] - v.eye[1]) * f[1] + (p[2] - v.eye[2]) * f[2]) / l;
}

// The fixture's own shadow casters: centre and half extents.
std::vector<std::pair<std::array<float, 3>, std::array<float, 3>>> fixture_casters() {
  // Two unit boxes and the lamp, with half extent 0.25, used to keep probe points clear of every
  // caster the fixture already has.
  return {{kStaticBoxAt, {0.5f, 0.5f, 0.5f}},
          {kMovingBoxAt, {0.5f, 0.5f, 0.5f}},
          {kLampAt, {0.25f, 0.25f, 0.25f}}};
}

TEST_F(SceneDrawsTest, StaticLayerHoldsTheBoxAndSunlightReadsItThroughTheCascades) {
  FixtureScene* f = shadow_fixture();
  ASSERT_TRUE(f != nullptr && f->scene);
  GpuScene& s = *f->scene;
  const CameraView view = fixture_view();
  const std::array<float, 3> d = s.lighting().day.key_direction;
  ASSERT_GT(d[1], 0.1f) << "the sun stands above the horizon";
  s.forget_views();
  (void)frame(s, view);

  // The static box's far side from the sun, where cascade 0's matrix puts the box's centre;
  // the sampled layer is its copy.
  const std::vector<float> layer = static_layer(s, 0);
  ASSERT_EQ(layer.size(), std::size_t{128} * 128);
  const auto centre = in_layer(s, 0, kStaticBoxAt);
  const auto back = in_layer(s, 0, far_side(kStaticBoxAt, d));
  ASSERT_TRUE(centre && back);
  // Points along the sun's direction land on one texel, so the box's centre and its far side share
  // a texel.
  EXPECT_EQ(centre->texel, back->texel);
  EXPECT_NEAR(layer[centre->texel], back->depth, 0.002f)
      << "the box's centre lies at " << centre->depth;
  EXPECT_LT(layer[centre->texel], centre->depth) << "single-sided casters draw their far side";
  const auto free = in_layer(s, 0, {0.0f, 0.0f, 3.0f});
  ASSERT_TRUE(free);
  // A free ground point's texel holds 0, the value of an empty texel.
  EXPECT_EQ(layer[free->texel], 0.0f) << "the ground casts nothing; nothing above it";
  // No moving caster is in the scene, so the sampled layer is exactly the copy of the static one.
  EXPECT_EQ(sampled_layer(s, 0), layer);

  if (!real_cooked_program()) GTEST_SKIP() << "the stand-in program has no sunlight";
  // A slab 3 m above a free ground point g, along the sun: g lies deep in its shadow in both
  // cascades.
  const std::array<float, 3> g{2.5f, 0.0f, 2.5f};
  // At t = 3 / d[1] along d from g, the height is 3 m, so the slab centred there covers g's sun
  // ray. Its 3 m × 3 m footprint keeps g deep in the shadow.
  const std::array<float, 3> slab_at{g[0] + d[0] * 3.0f / d[1], 3.0f, g[2] + d[2] * 3.0f / d[1]};
  const std::uint32_t slab = add_slab(s, f->content, slab_at, {1.5f, 0.125f, 1.5f});
  const DrawnFrame slabbed = frame(s, view);
  ASSERT_TRUE(slabbed.shadow_ran);
  const float g_depth = view_depth(view, g);
  // The 12 m bound is cascade 0's split, as the probe comment below states.
  ASSERT_LT(g_depth, 12.0f) << "g lies in cascade 0";
  std::optional<std::array<float, 3>> lit;
  for (const std::array<float, 3> p : {std::array<float, 3>{-3.0f, 0.0f, 3.0f},
                                       {-3.0f, 0.0f, 1.0f},
                                       {0.0f, 0.0f, 3.0f},
                                       {3.0f, 0.0f, -3.0f}}) {
    bool shaded = ray_hits_box(p, d, slab_at, {1.5f, 0.125f, 1.5f});
    for (const auto& [c, half] : fixture_casters()) shaded = shaded || ray_hits_box(p, d, c, half);
    // The lit reference must be clear of the slab and of all fixture casters, and also inside
    // cascade 0.
    if (!shaded && view_depth(view, p) < 12.0f) {
      lit = p;
      break;
    }
  }
  ASSERT_TRUE(lit);
  const std::array<std::array<float, 4>, 4> points{{
      {g[0], g[1], g[2], g_depth},
      {(*lit)[0], (*lit)[1], (*lit)[2], view_depth(view, *lit)},
      // A receiver 30 m deep in cascade 1 (of 12 and 32 m): the fade from 28.8 m is 37.5 %
      // of the way on; at 40 m, past the last cascade, lit.
      {g[0], g[1], g[2], 30.0f},
      {g[0], g[1], g[2], 40.0f},
  }};
  const std::vector<float> sun = sunlight_at(s, points);
  ASSERT_EQ(sun.size(), points.size());
  EXPECT_NEAR(sun[0], 0.0f, 1e-5f) << "in the slab's shadow";
  EXPECT_NEAR(sun[1], 1.0f, 1e-5f) << "in the open";
  EXPECT_NEAR(sun[2], 0.375f, 1e-3f) << "30 m deep";
  EXPECT_NEAR(sun[3], 1.0f, 1e-5f) << "40 m deep";
  drop(s, slab);
  (void)frame(s, view);
}

TEST_F(SceneDrawsTest, CascadesModeTintsCascadeZero) {
  if (!real_cooked_program()) GTEST_SKIP() << "the stand-in program draws constant colours";
  FixtureScene* f = shadow_fixture();
  ASSERT_TRUE(f != nullptr && f->scene);
  GpuScene& s = *f->scene;
  const CameraView view = fixture_view();
  s.forget_views();
  (void)frame(s, view);
  const DrawnFrame on = frame(s, view, true);
  // One cycle from On gives Cascades, the debug tint mode; the loop after the picture cycles back
  // to On for later tests.
  s.cycle_shadow_mode();
  ASSERT_EQ(s.shadow_maps().mode(), ShadowMode::Cascades);
  const DrawnFrame tinted = frame(s, view, true);
  write_still("scene_draws_cascades", kFixtureSide, kFixtureSide, tinted.texels);
  while (s.shadow_maps().mode() != ShadowMode::On) s.cycle_shadow_mode();
  (void)frame(s, view);
  ASSERT_EQ(on.texels.size(), tinted.texels.size());

  // A ground pixel in front of the boxes, 6 m deep: cascade 0.
  const std::array<float, 3> p{0.0f, 0.0f, 2.5f};
  ASSERT_LT(view_depth(view, p), 12.0f);
  const math::Mat4 vp = frame::view_projection(view, kFixtureSide, kFixtureSide);
  const float x = vp[0] * p[0] + vp[4] * p[1] + vp[8] * p[2] + vp[12];
  const float y = vp[1] * p[0] + vp[5] * p[1] + vp[9] * p[2] + vp[13];
  const float w = vp[3] * p[0] + vp[7] * p[1] + vp[11] * p[2] + vp[15];
  // The same projection as in TheBoxCastsItsShadowOnTheLitGround: NDC to pixels with y flipped.
  // The earlier check that the depth is about 6.64 m keeps the point in cascade 0.
  const auto px = static_cast<std::size_t>((x / w * 0.5f + 0.5f) * kFixtureSide);
  const auto py = static_cast<std::size_t>((0.5f - y / w * 0.5f) * kFixtureSide);
  ASSERT_TRUE(px < kFixtureSide && py < kFixtureSide);
  const Rgba a = on.texels[py * kFixtureSide + px];
  const Rgba b = tinted.texels[py * kFixtureSide + px];
  // Each channel must be non-zero for the ratios below to mean anything.
  ASSERT_GT(a.r, 0.01f);
  ASSERT_GT(a.g, 0.01f);
  ASSERT_GT(a.b, 0.01f);
  EXPECT_NEAR(b.r / a.r, 1.0f, 0.01f);
  // Cascade 0's tint keeps red and quarters green and blue.
  EXPECT_NEAR(b.g / a.g, 0.25f, 0.01f);
  EXPECT_NEAR(b.b / a.b, 0.25f, 0.01f);
}

TEST_F(SceneDrawsTest, HalfFadedCastersAndCutAwayCutoutsCastNothing) {
  FixtureScene* f = shadow_fixture();
  ASSERT_TRUE(f != nullptr && f->scene);
  GpuScene& s = *f->scene;
  const CameraView view = fixture_view();
  const std::array<float, 3> d = s.lighting().day.key_direction;
  s.forget_views();
  (void)frame(s, view);

  // Ground spots whose line to the sun is clear of the fixture's casters and of each other.
  const std::array<std::array<float, 3>, 3> spots{
      {{-2.5f, 0.5f, 2.5f}, {2.5f, 0.5f, 2.5f}, {-2.5f, 0.5f, -2.5f}}};
  for (const auto& spot : spots) {
    for (const auto& [c, half] : fixture_casters())
      ASSERT_FALSE(ray_hits_box(spot, d, c, half)) << spot[0] << " " << spot[2];
    ASSERT_TRUE(in_layer(s, 0, spot));
  }
  const auto texel = [&](const std::array<float, 3>& at) { return in_layer(s, 0, at)->texel; };

  // Characters: a fade of 128 / 255 casts nothing, 127 / 255 casts its box.
  const std::uint32_t moving = instance_flags::CASTS_SHADOW | instance_flags::CHARACTER;
  // A fade of 128 / 255 in the instance flags removes the character from the casters pass: the
  // sampled texel still equals the static one.
  const std::uint32_t gone =
      add_walker(s, f->content, spots[0], moving | 128u << instance_flags::FADE_SHIFT);
  const DrawnFrame faded = frame(s, view);
  ASSERT_TRUE(faded.casters_ran && !faded.shadow_ran);
  EXPECT_EQ(sampled_layer(s, 0)[texel(spots[0])], static_layer(s, 0)[texel(spots[0])]);
  drop(s, gone);
  const std::uint32_t there =
      add_walker(s, f->content, spots[0], moving | 127u << instance_flags::FADE_SHIFT);
  ASSERT_TRUE(frame(s, view).casters_ran);
  // At 127 / 255 the walker is drawn, and its far-side depth appears in the sampled layer over the
  // static copy.
  EXPECT_NEAR(sampled_layer(s, 0)[texel(spots[0])], in_layer(s, 0, far_side(spots[0], d))->depth,
              0.002f);
  drop(s, there);

  // Static cutout casters: base alpha 0.4 under a cutoff of 0.5 is cut away, 0.6 is not.
  const std::vector<float> before = static_layer(s, 0);
  std::vector<std::uint32_t> cutouts;
  // Two static alpha-mask boxes with a cutoff of 0.5 and base alphas 0.4 and 0.6; each needs its
  // own mesh name to be added as a separate mesh.
  for (const auto& [alpha, name, at] : {std::tuple{0.4f, "mesh:draws-faint-cutout", spots[1]},
                                        std::tuple{0.6f, "mesh:draws-solid-cutout", spots[2]}}) {
    qm_assets::MeshData data = qm_cooked::box_mesh({.half_size = 0.5f});
    data.materials.front().base_colour = {0.8f, 0.8f, 0.8f, alpha};
    data.materials.front().alpha_mode = qm_assets::kAlphaMask;
    data.materials.front().alpha_cutoff = 0.5f;
    const scene::Rows rows = box_rows(at);
    cutouts.push_back(
        add_mesh_instances(s, data, name, std::span(&rows, 1), instance_flags::CASTS_SHADOW)
            .front());
  }
  // Adding static casters redraws the cached layers, so the cutoff is tested in the static layer
  // itself.
  ASSERT_TRUE(frame(s, view).shadow_ran);
  const std::vector<float> after = static_layer(s, 0);
  EXPECT_EQ(after[texel(spots[1])], before[texel(spots[1])]) << "cut away";
  EXPECT_NEAR(after[texel(spots[2])], in_layer(s, 0, far_side(spots[2], d))->depth, 0.002f);
  for (const std::uint32_t h : cutouts) drop(s, h);
  (void)frame(s, view);
}

TEST_F(SceneDrawsTest, CpuSubmissionDrawsTheSameLayersAsTheGpuCull) {
  FixtureScene* gpu = shadow_fixture();
  FixtureScene* cpu = cpu_submission_fixture();
  ASSERT_TRUE(gpu != nullptr && gpu->scene && cpu != nullptr && cpu->scene);
  ASSERT_FALSE(gpu->scene->cpu_submission());
  ASSERT_TRUE(cpu->scene->cpu_submission());
  struct Layers {
    std::vector<float> cached, sampled;
  };
  // Each scene gets a forgotten view and the same walker, so one frame redraws both static layers
  // and draws the walker over the copies. The layers are read before the walker is dropped.
  const auto draw = [&](FixtureScene& f) {
    GpuScene& s = *f.scene;
    s.forget_views();
    const std::uint32_t walker = add_walker(s, f.content, {-0.5f, 0.5f, 2.0f});
    const DrawnFrame d = frame(s, fixture_view());
    EXPECT_TRUE(d.flags.size() == 2 && d.flags[0].redraw && d.flags[0].dynamic_casters);
    EXPECT_GT(d.shadow_draws, 0u);
    EXPECT_GT(d.caster_draws, 0u);
    std::array<Layers, 2> out;
    for (std::uint32_t layer = 0; layer < 2; ++layer)
      out[layer] = {static_layer(s, layer), sampled_layer(s, layer)};
    drop(s, walker);
    (void)frame(s, fixture_view());
    return out;
  };
  const std::array<Layers, 2> a = draw(*gpu);
  const std::array<Layers, 2> b = draw(*cpu);
  for (std::size_t layer = 0; layer < 2; ++layer) {
    SCOPED_TRACE(layer);
    ASSERT_EQ(a[layer].cached.size(), b[layer].cached.size());
    EXPECT_GT(std::ranges::count_if(a[layer].cached, [](float v) { return v > 0; }), 0);
    EXPECT_NE(a[layer].sampled, a[layer].cached) << "the walker is drawn over the copy";
    // The comparisons are exact: CPU submission and the GPU cull must leave bit-identical static
    // and sampled layers.
    EXPECT_TRUE(a[layer].cached == b[layer].cached) << "static layers differ";
    EXPECT_TRUE(a[layer].sampled == b[layer].sampled) << "sampled layers differ";
  }
}

}  // namespace
