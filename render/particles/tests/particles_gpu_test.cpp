// The particle pass on the shared llvmpipe device: the real particle programs drawn through
// the post chain's "particles" pass over 64 × 64 frame targets, with the night lights' group 3
// made in tile mode over an empty tile map (and, where a case says so, one binned point
// light). Expected pixels come from the sprite formulas evaluated here on the CPU.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "render/frame_math.hpp"
#include "render/lights/lighting.hpp"
#include "render/lights/night_lights.hpp"
#include "render/particles/particles.hpp"
#include "render/tests/gpu_images.hpp"
#include "render/tests/render_gpu.hpp"
#include "render/tests/still.hpp"
#include "render/tests/support/doubles.hpp"

namespace qm_render::particles {
namespace {

using namespace qm_gpu;
using testing::Rgba;

constexpr std::uint32_t kSide = 64;
constexpr Color kClear{0.05, 0.08, 0.14, 1.0};
constexpr std::array<float, 3> kTint{0.9F, 0.7F, 0.45F};
constexpr math::Vec3 kCentre{1.0F, 2.0F, 3.0F};
constexpr float kFar = 500.0F;
constexpr float kNear = 0.1F;
// Pixels a metre spans at a metre in a 64-pixel-high frame.
constexpr float kPixelsPerMetre = 0.5F * kSide * frame::kFocal;
constexpr float kDotPixels = 24.0F;  // the drift dot's width on screen

using V3 = std::array<float, 3>;
V3 add(V3 a, V3 b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
V3 sub(V3 a, V3 b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
V3 mul(V3 a, V3 b) { return {a[0] * b[0], a[1] * b[1], a[2] * b[2]}; }
V3 scale(V3 a, float s) { return {a[0] * s, a[1] * s, a[2] * s}; }
float dot(V3 a, V3 b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
V3 rgb(const Rgba& p) { return {p.r, p.g, p.b}; }
V3 clear_rgb() {
  return {static_cast<float>(kClear.r), static_cast<float>(kClear.g), static_cast<float>(kClear.b)};
}

const ParticleInstance& record(std::uint32_t i) {
  static const std::vector<ParticleInstance> all = instances();
  return all[i];
}

// Where drift record `i` stands in its volume at clock 0 with no wind: its home, stirred.
std::array<double, 3> drift_home(std::uint32_t i) {
  const ParticleInstance& p = record(i);
  const float tau = 6.2831853F;
  const float x = p.offset[0] * 40.0F, y = p.offset[1] * 14.0F, z = p.offset[2] * 40.0F;
  return {x + 0.25F * std::sin(tau * p.look[1] + 0.3F * z), y + 0.125F * std::sin(tau * p.look[0]),
          z + 0.25F * std::cos(tau * p.look[2] + 0.3F * x)};
}

float drift_diameter(std::uint32_t i) { return 0.07F + (0.16F - 0.07F) * record(i).look[0]; }

// The camera `distance` metres in front of `at`, looking at it down −z.
CameraView camera_on(V3 at, float distance) {
  return CameraView{.eye = add(at, {0, 0, distance}), .target = at, .far = kFar};
}

// A uniform for `view` at noon over `frame`; the dust centred on `centre`.
ParticleUniform uniform_for(const CameraView& view, const AmbientFrame& f,
                            std::array<double, 3> viewer_world, V3 centre) {
  ParticleUniform u = pack_uniform({.view = view,
                                    .width = kSide,
                                    .height = kSide,
                                    .viewer_world = viewer_world,
                                    .key_light = lighting::key_light_colour({}, 0.5, 0.5),
                                    .frame = f});
  u.centre = {centre[0], centre[1], centre[2], kDriftOpacity};
  return u;
}

// The first drift record alone, tinted, standing on `at` (seen from `distance` metres).
ParticleUniform drift_dot(V3 at, float distance) {
  AmbientFrame f;
  f.drawn = {1, 0, 0, 0};
  f.dust_tint = kTint;
  return uniform_for(camera_on(at, distance), f, drift_home(0), at);
}

// The distance at which the first drift record is kDotPixels wide.
float dot_distance() { return drift_diameter(0) * kPixelsPerMetre / kDotPixels; }

// The depth-buffer value of a scene surface `behind` metres in front of the eye.
float depth_of(float behind) { return (kNear * kFar / behind - kNear) / (kFar - kNear); }

float smoothstep(float a, float b, float x) {
  const float t = std::clamp((x - a) / (b - a), 0.0F, 1.0F);
  return t * t * (3.0F - 2.0F * t);
}

// How far a pixel has gone from the clear colour toward `sprite`: its alpha under the veil
// blend.
float alpha_toward(const Rgba& pixel, V3 sprite) {
  const V3 d = sub(sprite, clear_rgb());
  return dot(sub(rgb(pixel), clear_rgb()), d) / dot(d, d);
}

bool is_clear(const Rgba& p) {
  const V3 c = clear_rgb();
  return std::abs(p.r - c[0]) < 1e-3F && std::abs(p.g - c[1]) < 1e-3F &&
         std::abs(p.b - c[2]) < 1e-3F;
}

float largest_difference(V3 a, V3 b) {
  return std::max({std::abs(a[0] - b[0]), std::abs(a[1] - b[1]), std::abs(a[2] - b[2])});
}

// Everything a case draws with, made once for each sample pair (pipelines take a while to
// compile on llvmpipe).
struct Rig {
  PostStack post;
  Particles particles;
};

// One frame to draw: the uniform, what the scene's depth holds, the lights uniform.
struct Shot {
  ParticleUniform uniform;
  std::optional<float> depth{};                      // every sample; cleared (far) when absent
  std::optional<std::array<float, 2>> sample_depth;  // MSAA: the first sample, the others
  lights::LightsUniform lights{};                    // tile mode, no map, no point lights
};

struct Drawn {
  std::vector<Rgba> colour;  // "hdr resolved"
  std::vector<Rgba> motion;  // "hdr motion" with TAA, else empty
  std::uint32_t draws = 0;
};

class ParticlesGpuTest : public testing::RenderGpuTest {
 protected:
  static lights::LightsGpu& night_lights(Device& device) {
    static std::optional<lights::LightsGpu> made;
    if (!made) {
      auto created = lights::LightsGpu::create(
          device, lights::point::PointShadowSettings{.shadowed = 1, .face_texels = 8});
      if (!created) throw std::runtime_error(created.error().fmt());
      made.emplace(std::move(*created));
      qm_gpu::testing::on_shared_gpu_release([] { made.reset(); });
    }
    return *made;
  }

  Rig& rig(SamplePair pair) {
    static std::map<std::pair<std::uint32_t, bool>, std::unique_ptr<Rig>> made;
    std::unique_ptr<Rig>& slot = made[{pair.samples, pair.taa}];
    if (!slot) {
      if (made.size() == 1) qm_gpu::testing::on_shared_gpu_release([] { made.clear(); });
      auto post = PostStack::create(
          device_, TextureFormat::Rgba8UnormSrgb,
          {.samples = pair.samples, .ao_scale = 0.0F, .bloom_levels = 0, .taa = pair.taa});
      if (!post) throw std::runtime_error(post.error().fmt());
      auto particles = Particles::create(device_, pair, 2, night_lights(device_).lights_layout());
      if (!particles) throw std::runtime_error(particles.error().fmt());
      slot = std::make_unique<Rig>(Rig{std::move(*post), std::move(*particles)});
    }
    slot->post.resize(device_, {kSide, kSide});
    return *slot;
  }

  // Writes the first sample's depth and the other samples' depth of a multisampled target.
  void write_sample_depths(const TextureView& depth, std::uint32_t samples, float first,
                           float others) {
    const PipelineLayout layout = device_.create_pipeline_layout({.label = "sample depth"});
    CommandEncoder encoder = device_.create_command_encoder();
    RenderPassEncoder pass =
        encoder.begin_render_pass({.label = "sample depth",
                                   .depth_stencil_attachment = RenderPassDepthStencilAttachment{
                                       .view = depth, .depth_load_op = LoadOp::Load}});
    for (const auto& [value, mask] : {std::pair{first, 1U}, std::pair{others, ~1U}}) {
      const ShaderModule module =
          device_.create_shader_module({.label = "sample depth",
                                        .source = WgslSource{fmt::format(R"(
@vertex fn vs_main(@builtin(vertex_index) i: u32) -> @builtin(position) vec4f {{
  let corner = vec2f(f32((i << 1u) & 2u), f32(i & 2u));
  return vec4f(corner * 2.0 - 1.0, {:.9f}, 1.0);
}}
)",
                                                                         value)}});
      pass.set_pipeline(device_.create_render_pipeline(
          {.label = "sample depth",
           .layout = layout,
           .vertex = {.module = module, .entry_point = "vs_main"},
           .depth_stencil = DepthStencilState{.depth_write_enabled = true,
                                              .depth_compare = CompareFunction::Always},
           .multisample = {.count = samples, .mask = mask}}));
      pass.draw(3);
    }
    pass.end();
    submit(encoder);
  }

  // Clears the frame as the scene pass does, sets the scene's depth, writes the uniforms and
  // records the particle pass as the frame's row does; gives what it drew.
  Drawn draw(Rig& r, const Shot& shot, const std::vector<lights::point::GpuPointLight>& points = {},
             const std::optional<lights::point::PassView>& binned = std::nullopt) {
    lights::LightsGpu& lights = night_lights(device_);
    const HdrTargets& targets = *r.post.targets();
    CommandEncoder encoder = device_.create_command_encoder();
    r.post.begin_pass(encoder, "scene", kClear, true, false, std::nullopt).end();
    submit(encoder);
    if (shot.depth) {
      images().fill(targets.depth_view(),
                    std::vector<Rgba>(std::size_t{kSide} * kSide, Rgba{*shot.depth, 0, 0, 0}));
    }
    if (shot.sample_depth) {
      write_sample_depths(targets.depth_view(), r.particles.samples(), (*shot.sample_depth)[0],
                          (*shot.sample_depth)[1]);
    }
    lights.write_uniform(queue_, shot.lights);
    CommandEncoder frame = device_.create_command_encoder();
    if (binned) {
      lights.upload_point_lights(
          queue_, points,
          lights::point::cluster_uniform(*binned, static_cast<std::uint32_t>(points.size())), {});
      lights.bin_lights(frame, nullptr);
    }
    r.particles.bind_targets(device_, targets);
    r.particles.write_uniform(queue_, shot.uniform);
    RenderPassEncoder pass = r.post.begin_particles_pass(frame, false, std::nullopt);
    Drawn out;
    out.draws = r.particles.record(pass, lights.lights_group());
    pass.end();
    submit(frame);
    out.colour = images().read(targets.resolved_view());
    if (targets.motion()) out.motion = images().read(targets.motion()->view);
    return out;
  }

  // The lit colour of drift record 0 under `light`.
  static V3 drift_colour(V3 light) {
    return scale(mul(kTint, light), 0.85F + 0.15F * record(0).look[2]);
  }
  static V3 noon_light() { return lighting::key_light_colour({}, 0.5, 0.5); }

  // The case's device exists from SetUp on.
  testing::Images& images() {
    if (!images_) images_.emplace(device_);
    return *images_;
  }

  std::optional<testing::Images> images_;
};

constexpr SamplePair kSingle{.samples = 1, .taa = false};
constexpr SamplePair kTaa{.samples = 1, .taa = true};
constexpr SamplePair kMsaa{.samples = 4, .taa = false};

// ---- Programs and layouts ----

TEST_F(ParticlesGpuTest, TheSampleCountPicksTheProgramAndTheDepthBinding) {
  for (const SamplePair pair : {kSingle, kMsaa}) {
    Rig& r = rig(pair);
    const bool msaa = pair.samples > 1;
    EXPECT_EQ(r.particles.program(), msaa ? "particles_msaa" : "particles_single");
    EXPECT_EQ(r.particles.samples(), pair.samples);
    EXPECT_EQ(r.particles.motion(), pair.taa);
    const BindGroupLayoutDescriptor d = Particles::layout_descriptor(pair.samples);
    EXPECT_EQ(d.label, "particles");
    ASSERT_EQ(d.entries.size(), 2U);
    EXPECT_TRUE(std::holds_alternative<BufferBindingLayout>(d.entries[0].type));
    const auto& depth = std::get<TextureBindingLayout>(d.entries[1].type);
    EXPECT_EQ(depth.sample_type, TextureSampleType::Depth);
    EXPECT_EQ(depth.multisampled, msaa);
  }
  EXPECT_EQ(rig(kSingle).particles.instance_buffer().size(), std::uint64_t{kInstanceCount} * 32);
  EXPECT_EQ(rig(kSingle).particles.uniform_buffer().size(), 1616U);
}

TEST_F(ParticlesGpuTest, NothingIsRecordedBeforeTheFirstPrepare) {
  auto fresh = Particles::create(device_, kSingle, 1, night_lights(device_).lights_layout());
  ASSERT_TRUE(fresh) << fresh.error().fmt();
  EXPECT_FALSE(fresh->bound_generation());
  Rig& r = rig(kSingle);
  CommandEncoder encoder = device_.create_command_encoder();
  RenderPassEncoder pass = r.post.begin_particles_pass(encoder, false, std::nullopt);
  EXPECT_EQ(fresh->record(pass, night_lights(device_).lights_group()), 0U);
  pass.end();
  submit(encoder);
}

// ---- The drift sprite ----

TEST_F(ParticlesGpuTest, ADriftSpriteIsASoftRoundDotOnItsProjectedPoint) {
  Rig& r = rig(kSingle);
  const Drawn d = draw(r, {.uniform = drift_dot(kCentre, dot_distance())});
  EXPECT_EQ(d.draws, 4U);
  testing::write_still("particles_drift", kSide, kSide, d.colour);

  const V3 sprite = drift_colour(noon_light());
  // Every pixel: the veil blend of the sprite's colour over the clear colour by the dot's
  // alpha at the pixel's distance from the projected point (the frame's centre).
  float worst = 0;
  double weight = 0, sum_x = 0, sum_y = 0;
  for (std::uint32_t y = 0; y < kSide; ++y) {
    for (std::uint32_t x = 0; x < kSide; ++x) {
      const float dx = static_cast<float>(x) + 0.5F - kSide / 2.0F;
      const float dy = static_cast<float>(y) + 0.5F - kSide / 2.0F;
      const float r_corner = std::hypot(dx, dy) / kDotPixels;
      const float alpha = kDriftOpacity * (1.0F - smoothstep(0.1F, 0.5F, r_corner));
      const V3 want = add(clear_rgb(), scale(sub(sprite, clear_rgb()), alpha));
      const Rgba& got = d.colour[std::size_t{y} * kSide + x];
      worst = std::max(worst, largest_difference(rgb(got), want));
      const float a = alpha_toward(got, sprite);
      weight += a;
      sum_x += a * (x + 0.5);
      sum_y += a * (y + 0.5);
    }
  }
  EXPECT_LE(worst, 2.0F / 255.0F);
  EXPECT_NEAR(sum_x / weight, kSide / 2.0, 0.05);
  EXPECT_NEAR(sum_y / weight, kSide / 2.0, 0.05);
  // The centre: the lit tint at the dust's opacity.
  const Rgba& centre = d.colour[std::size_t{kSide / 2} * kSide + kSide / 2];
  EXPECT_NEAR(alpha_toward(centre, sprite), kDriftOpacity, 2.0F / 255.0F);
  EXPECT_TRUE(d.motion.empty());
}

TEST_F(ParticlesGpuTest, WithTaaTheReactiveMaskHoldsPartOfTheAlpha) {
  Rig& r = rig(kTaa);
  const Drawn d = draw(r, {.uniform = drift_dot(kCentre, dot_distance())});
  ASSERT_EQ(d.motion.size(), std::size_t{kSide} * kSide);
  const V3 sprite = drift_colour(noon_light());
  for (std::uint32_t y = 0; y < kSide; ++y) {
    for (std::uint32_t x = 0; x < kSide; ++x) {
      const std::size_t i = std::size_t{y} * kSide + x;
      const float alpha = alpha_toward(d.colour[i], sprite);
      EXPECT_NEAR(d.motion[i].b, 0.6F * alpha, 2e-3F) << x << ", " << y;
      ASSERT_EQ(d.motion[i].r, 0.0F);
      ASSERT_EQ(d.motion[i].g, 0.0F);
      ASSERT_EQ(d.motion[i].a, 0.0F);
    }
  }
  EXPECT_NEAR(d.motion[std::size_t{kSide / 2} * kSide + kSide / 2].b, 0.6F * kDriftOpacity, 2e-3F);
}

TEST_F(ParticlesGpuTest, ASpriteFadesOutOverHalfAMetreInFrontOfTheScene) {
  Rig& r = rig(kSingle);
  const float distance = dot_distance();
  const V3 sprite = drift_colour(noon_light());
  struct Case {
    float behind;  // metres from the sprite to the scene behind it
    float alpha;
  };
  for (const Case c :
       {Case{2.0F, kDriftOpacity}, Case{0.5F, kDriftOpacity}, Case{0.25F, 0.5F * kDriftOpacity},
        Case{0.1F, 0.2F * kDriftOpacity}, Case{0.02F, 0.04F * kDriftOpacity}, Case{-0.05F, 0.0F}}) {
    const Drawn d =
        draw(r, {.uniform = drift_dot(kCentre, distance), .depth = depth_of(distance + c.behind)});
    const Rgba& centre = d.colour[std::size_t{kSide / 2} * kSide + kSide / 2];
    EXPECT_NEAR(alpha_toward(centre, sprite), c.alpha, 3e-3F) << c.behind;
  }
}

TEST_F(ParticlesGpuTest, WithFourSamplesTheFirstSamplesDepthSetsTheEdge) {
  Rig& r = rig(kMsaa);
  const float distance = dot_distance();
  const V3 sprite = drift_colour(noon_light());
  const float quarter = depth_of(distance + 0.125F);  // a quarter of the way into the edge
  struct Case {
    std::array<float, 2> depths;  // the first sample, the others
    float alpha;
  };
  for (const Case c :
       {Case{{quarter, 0.0F}, 0.25F * kDriftOpacity}, Case{{0.0F, quarter}, kDriftOpacity}}) {
    const Drawn d = draw(r, {.uniform = drift_dot(kCentre, distance), .sample_depth = c.depths});
    const Rgba& centre = d.colour[std::size_t{kSide / 2} * kSide + kSide / 2];
    EXPECT_NEAR(alpha_toward(centre, sprite), c.alpha, 3e-3F) << c.depths[0];
  }
}

// ---- What draws nothing ----

// A frame of the four volumes whose sources sit 2 m beyond the frame's centre.
ParticleUniform sources_ahead(bool on) {
  const CameraView view = camera_on(kCentre, dot_distance());
  const std::array<float, 4> a{kCentre[0], kCentre[1] - 0.4F, kCentre[2] - 2.0F, on ? 1.0F : 0.0F};
  AmbientFrame f;
  f.drawn = {0, 384, 192, 96};
  f.moth_opacity = 0.8F;
  f.plume[0] = {.a = a, .b = {1.0F, 1.0F, 1.0F, 0.3F}};
  f.sparks[0] = {.a = a, .b = {0.0F, 1.0F, 1.0F, 0.3F}};
  f.moths[0] = {.a = a, .b = {}};
  return uniform_for(view, f, drift_home(0), kCentre);
}

TEST_F(ParticlesGpuTest, HiddenSpritesDrawNothing) {
  Rig& r = rig(kSingle);
  const float distance = dot_distance();
  struct Case {
    const char* name;
    ParticleUniform uniform;
    bool draws;
  };
  std::vector<Case> cases;
  cases.push_back({"the drift dot", drift_dot(kCentre, distance), true});
  {
    ParticleUniform u = drift_dot(kCentre, distance);
    u.drawn[0] = 0;
    cases.push_back({"a drawn count of 0", u, false});
  }
  {
    // The second record stands on the centre; only the first is drawn.
    ParticleUniform u = drift_dot(kCentre, distance);
    const std::array<double, 3> home = drift_home(1);
    u.wrapped = {static_cast<float>(home[0]), static_cast<float>(home[1]),
                 static_cast<float>(home[2]), 0};
    u.drawn[0] = 1;
    ParticleUniform both = u;
    both.drawn[0] = 2;
    cases.push_back({"an index at the drawn count", u, false});
    cases.push_back({"the same index below it", both, true});
  }
  {
    // 5 cm in front of the eye: inside the near plane.
    ParticleUniform u = drift_dot(kCentre, distance);
    u.view_proj = frame::view_projection(camera_on(kCentre, 0.05F), kSide, kSide);
    cases.push_back({"in front of the near plane", u, false});
    u.view_proj = frame::view_projection(
        CameraView{.eye = sub(kCentre, {0, 0, 1}), .target = sub(kCentre, {0, 0, 2}), .far = kFar},
        kSide, kSide);
    cases.push_back({"behind the eye", u, false});
  }
  cases.push_back({"sources with their slots on", sources_ahead(true), true});
  cases.push_back({"sources with their slots off", sources_ahead(false), false});
  for (const auto& [kind, drawn] :
       {std::pair{"plume", 1}, std::pair{"sparks", 2}, std::pair{"moths", 3}}) {
    ParticleUniform alone = sources_ahead(true);
    for (int k = 1; k < 4; ++k) {
      if (k != drawn) alone.drawn[static_cast<std::size_t>(k)] = 0;
    }
    cases.push_back({kind, alone, true});
    ParticleUniform none = alone;
    none.drawn[static_cast<std::size_t>(drawn)] = 0;
    cases.push_back({"no drawn count", none, false});
  }
  {
    // Every plume particle's lag is above a share of 0.
    ParticleUniform u = sources_ahead(true);
    u.drawn = {0, 384, 0, 0};
    u.plume[0].b[1] = -1.0F;
    cases.push_back({"a plume with no share", u, false});
  }
  for (const Case& c : cases) {
    const Drawn d = draw(r, {.uniform = c.uniform});
    const auto touched =
        std::count_if(d.colour.begin(), d.colour.end(), [](const Rgba& p) { return !is_clear(p); });
    if (c.draws) {
      EXPECT_GT(touched, 0) << c.name;
    } else {
      EXPECT_EQ(touched, 0) << c.name;
    }
  }
}

TEST_F(ParticlesGpuTest, SourceVolumesGatherRoundTheirSlot) {
  Rig& r = rig(kSingle);
  ParticleUniform u = sources_ahead(true);
  u.camera[3] = 1.7F;  // a moment after the clock's start, so every volume is under way
  const Drawn d = draw(r, {.uniform = u});
  testing::write_still("particles_sources", kSide, kSide, d.colour);
  // The source stands 2.37 m ahead, 0.4 m below the view's axis: plumes rise at most a metre
  // with their spread, sparks stay within it, moths circle within 0.76 m. Everything drawn
  // lies in that box's projection, with a sprite's half width to spare.
  const math::Mat4 vp = frame::view_projection(camera_on(kCentre, dot_distance()), kSide, kSide);
  const auto pixel = [&vp](V3 p) {
    return *math::project_to_window(vp, p, {static_cast<float>(kSide), static_cast<float>(kSide)});
  };
  const V3 source{kCentre[0], kCentre[1] - 0.4F, kCentre[2] - 2.0F};
  // The box's nearest face spans the widest.
  const auto low = pixel(add(source, {-1.5F, -0.6F, 1.0F}));
  const auto high = pixel(add(source, {1.5F, 2.0F, 1.0F}));
  std::size_t touched = 0;
  for (std::uint32_t y = 0; y < kSide; ++y) {
    for (std::uint32_t x = 0; x < kSide; ++x) {
      if (is_clear(d.colour[std::size_t{y} * kSide + x])) continue;
      ++touched;
      EXPECT_GE(x + 0.5F, low[0]) << x << ", " << y;
      EXPECT_LE(x + 0.5F, high[0]) << x << ", " << y;
      EXPECT_GE(y + 0.5F, high[1]) << x << ", " << y;
      EXPECT_LE(y + 0.5F, low[1]) << x << ", " << y;
    }
  }
  EXPECT_GT(touched, 20U);
}

// ---- Lighting ----

TEST_F(ParticlesGpuTest, LitSpritesTakeThePointLightsOfTheirFroxel) {
  Rig& r = rig(kSingle);
  const float distance = dot_distance();
  const CameraView view = camera_on(kCentre, distance);
  const lights::point::PassView binned{.eye = view.eye,
                                       .tan_half_width = 1.0F / frame::kFocal,
                                       .tan_half_height = 1.0F / frame::kFocal,
                                       .near = kNear};
  lights::point::GpuPointLight lamp{.position = add(kCentre, {0.3F, 0.0F, 0.0F}),
                                    .range = 2.0F,
                                    .colour = {1.0F, 0.5F, 0.25F},
                                    .channel = lights::point::kChannelNone};
  const float d2 = 0.09F;
  const float ratio = d2 / 4.0F;
  const float window = 1.0F - ratio * ratio;
  const float strength = window * window / d2 / 3.14159265F;
  lights::LightsUniform on{};
  on.point = {1, 1, 0, 0};
  on.weights = {0.5F, 0.25F, 0, 0};

  struct Case {
    const char* name;
    lights::LightsUniform lights;
    lights::point::GpuPointLight lamp;
    float weight;  // of the lamp's light
  };
  lights::point::GpuPointLight night = lamp;
  night.channel = lights::point::kChannelNight;
  lights::point::GpuPointLight facing = lamp;  // a spot aimed at the sprite
  facing.direction = {-1, 0, 0};
  facing.cone = {0.9F, 0.95F};
  lights::point::GpuPointLight away = facing;
  away.direction = {1, 0, 0};
  lights::point::GpuPointLight short_range = lamp;
  short_range.range = 0.25F;
  const Case cases[] = {
      {"no point lights written", {}, lamp, 0.0F}, {"a point light", on, lamp, 1.0F},
      {"on the night channel", on, night, 0.5F},   {"a spot aimed at it", on, facing, 1.0F},
      {"a spot aimed away", on, away, 0.0F},       {"out of range", on, short_range, 0.0F},
  };
  for (const Case& c : cases) {
    const Drawn d =
        draw(r, {.uniform = drift_dot(kCentre, distance), .lights = c.lights}, {c.lamp}, binned);
    const V3 light = add(noon_light(), scale(c.lamp.colour, strength * c.weight));
    const V3 sprite = drift_colour(light);
    const V3 want = add(clear_rgb(), scale(sub(sprite, clear_rgb()), kDriftOpacity));
    const Rgba& centre = d.colour[std::size_t{kSide / 2} * kSide + kSide / 2];
    EXPECT_LE(largest_difference(rgb(centre), want), 0.01F * std::max(1.0F, want[0])) << c.name;
  }
}

// ---- Prepare ----

AmbientSource roof(std::uint32_t kind, std::uint32_t index, V3 at) {
  AmbientSource s;
  s.set_kind(kind);
  s.set_strength(6.0F);
  s.set_rise(1.0F);
  s.set_spread(0.3F);
  s.set_phase_mask(15);
  s.region_x = 2;
  s.region_y = 5;
  s.index = index;
  s.position = at;
  return s;
}

TEST_F(ParticlesGpuTest, PrepareFollowsTheTargetsAndFillsTheUniformFromTheWorld) {
  Rig& r = rig(kSingle);
  auto fresh = Particles::create(device_, kSingle, 2, night_lights(device_).lights_layout());
  ASSERT_TRUE(fresh) << fresh.error().fmt();
  Particles& p = *fresh;
  qm_render::testing::RecordingWorld world;
  // Out of order: the far smoke first, the near steam second.
  world.roofs = {roof(1, 7, add(kCentre, {10, 0, 0})), roof(5, 3, add(kCentre, {2, 0, 0}))};
  world.blocked = 0xFF406080U;
  world.roof = 255;
  SceneLighting lighting;
  lighting.clock = 30.0;
  const CameraView view = camera_on(kCentre, 6.0F);
  const ParticleFrame frame{.view = view,
                            .render_size = {kSide, kSide},
                            .jitter = {0.25F, -0.5F},
                            .lighting = lighting,
                            .hour = 0.5,
                            .daylight = 0.5};
  p.prepare(device_, queue_, r.post, frame, world);
  const std::uint64_t generation = r.post.targets()->generation();
  EXPECT_EQ(p.bound_generation(), generation);
  // The viewer's unit: its rounded world position (the scene's origin is the world's here).
  ASSERT_EQ(world.blocked_queries.size(), 1U);
  EXPECT_EQ(world.blocked_queries[0], (std::array<std::int64_t, 2>{1, 3}));
  ASSERT_EQ(p.sources().size(), 2U);
  EXPECT_EQ(p.sources()[0].index, 3U);
  EXPECT_EQ(p.sources()[1].index, 7U);

  ASSERT_TRUE(p.last_uniform());
  const ParticleUniform& u = *p.last_uniform();
  EXPECT_EQ(u.view_proj, jittered_view_projection(view, kSide, kSide, {0.25F, -0.5F}));
  EXPECT_EQ(u.camera[3], 30.0F);
  EXPECT_EQ(u.centre, (std::array<float, 4>{kCentre[0], kCentre[1], kCentre[2], 0.7F}));
  EXPECT_EQ(u.wrapped, (std::array<float, 4>{1, 2, 3, 0}));
  const V3 key = lighting::key_light_colour({}, 0.5, 0.5);
  EXPECT_EQ(u.light, (std::array<float, 4>{key[0], key[1], key[2], 0}));
  // Noon, no roof, a full dust alpha: every drift particle; both sources hold plume slots,
  // the nearer first.
  EXPECT_EQ(u.drawn, (std::array<float, 4>{600, 384, 192, 96}));
  EXPECT_EQ(u.plume[0].a, (std::array<float, 4>{kCentre[0] + 2, kCentre[1], kCentre[2], 1.0F}));
  EXPECT_EQ(u.plume[0].b[0], 0.0F);  // steam
  EXPECT_EQ(u.plume[1].a, (std::array<float, 4>{kCentre[0] + 10, kCentre[1], kCentre[2], 1.0F}));
  EXPECT_EQ(u.plume[1].b[0], 1.0F);  // smoke
  EXPECT_NEAR(u.drift_tint[0], lighting::linear(0x80), 1e-6);
  EXPECT_NEAR(u.drift_tint[2], lighting::linear(0x40), 1e-6);

  // A roof overhead takes the dust away (at once, after a pause of the clock); the bind
  // group stays while the targets do.
  world.roof = 3;
  lighting.clock = 32.0;
  p.prepare(device_, queue_, r.post, frame, world);
  EXPECT_EQ(p.last_uniform()->drawn[0], 0.0F);
  EXPECT_EQ(p.bound_generation(), generation);

  // New targets: the bind group is made for them.
  r.post.resize(device_, {48, 40});
  p.prepare(device_, queue_, r.post, frame, world);
  EXPECT_EQ(p.bound_generation(), r.post.targets()->generation());
  EXPECT_NE(p.bound_generation(), generation);

  // A streamed world's view counts from its home corner: the viewer's unit is found there.
  CameraView streamed = view;
  world_frame::pack({.home_corner = {32, 0, 48}}, streamed);
  world.blocked_queries.clear();
  p.prepare(device_, queue_, r.post,
            {.view = streamed, .render_size = {kSide, kSide}, .lighting = lighting, .hour = 0.5},
            world);
  ASSERT_EQ(world.blocked_queries.size(), 1U);
  EXPECT_EQ(world.blocked_queries[0], (std::array<std::int64_t, 2>{33, 51}));
}

// Prepare writes only the rows that changed: after each frame the buffer holds every byte of
// the uniform it packed, whether the clock alone moved, a source moved, the camera moved, or
// a caller wrote a uniform of its own in between.
TEST_F(ParticlesGpuTest, PreparedFramesLeaveTheWholeUniformInTheBuffer) {
  Rig& r = rig(kSingle);
  auto fresh = Particles::create(device_, kSingle, 2, night_lights(device_).lights_layout());
  ASSERT_TRUE(fresh) << fresh.error().fmt();
  Particles& p = *fresh;
  qm_render::testing::RecordingWorld world;
  world.roofs = {roof(1, 7, add(kCentre, {10, 0, 0})), roof(5, 3, add(kCentre, {2, 0, 0}))};
  world.blocked = 0xFF406080U;
  world.roof = 255;
  SceneLighting lighting;
  lighting.clock = 30.0;
  CameraView view = camera_on(kCentre, 6.0F);
  const auto prepare = [&] {
    p.prepare(device_, queue_, r.post,
              {.view = view,
               .render_size = {kSide, kSide},
               .lighting = lighting,
               .hour = 0.5,
               .daylight = 0.5},
              world);
  };
  const auto held_uniform = [&] {
    const std::vector<std::byte> held = read_buffer(p.uniform_buffer(), 0, sizeof(ParticleUniform));
    ParticleUniform u;
    std::memcpy(&u, held.data(), sizeof(u));
    return u;
  };
  // The buffer holds the uniform last written, and its frame rows are this frame's
  // simulation: the wind, the dust's tint and the drift count.
  const auto check_held = [&](const char* step) {
    ASSERT_TRUE(p.last_uniform()) << step;
    const ParticleUniform u = held_uniform();
    EXPECT_EQ(changed_rows(u, *p.last_uniform()), (std::pair<std::size_t, std::size_t>{0, 0}))
        << step;
    const AmbientParticles& a = p.ambient();
    EXPECT_EQ(u.wind[0], static_cast<float>(a.displacement()[0])) << step;
    EXPECT_EQ(u.wind[1], static_cast<float>(a.displacement()[1])) << step;
    EXPECT_EQ(u.drift_tint,
              (std::array<float, 4>{a.dust_tint()[1], a.dust_tint()[2], a.dust_tint()[3], 0.0F}))
        << step;
    EXPECT_EQ(u.drawn[0],
              std::floor(std::clamp(a.dust_opacity() * a.dust_tint()[0], 0.0F, 1.0F) * 600.0F))
        << step;
  };
  const auto prepare_and_check = [&](const char* step) {
    prepare();
    check_held(step);
    const ParticleUniform u = held_uniform();
    // And what it holds is this frame's.
    EXPECT_EQ(u.view_proj, jittered_view_projection(view, kSide, kSide, {})) << step;
    EXPECT_EQ(u.camera[3], static_cast<float>(lighting.clock)) << step;
    EXPECT_EQ(u.centre[2], view.target[2]) << step;
    EXPECT_EQ(u.plume[0].a,
              (std::array<float, 4>{world.roofs[1].position[0], kCentre[1], kCentre[2], 1.0F}))
        << step;
    EXPECT_EQ(u.drawn, (std::array<float, 4>{600, 384, 192, 96})) << step;
  };
  prepare_and_check("first");
  lighting.clock = 30.5;
  prepare_and_check("the clock moved");
  world.roofs[1].position[0] += 1.0F;
  lighting.clock = 31.0;
  prepare_and_check("a source moved");
  view = camera_on(add(kCentre, {0, 0, 1}), 6.0F);
  prepare_and_check("the camera moved");
  p.write_uniform(queue_, ParticleUniform{});
  prepare_and_check("after a caller's own uniform");
  // Frames between two picks of the sources (a quarter of a second apart).
  lighting.clock = 31.05;
  prepare_and_check("the clock alone, between picks");
  world.roofs[1].position[0] += 1.0F;
  lighting.clock = 31.1;
  prepare_and_check("a source moved, between picks");
  p.write_uniform(queue_, ParticleUniform{});
  lighting.clock = 31.15;
  prepare_and_check("after a caller's own uniform, between picks");
  // Between picks with the camera standing, the dust's look and a roof overhead move the
  // tint and then the drift count alone.
  world.blocked = 0xFF204060U;
  lighting.clock = 31.18;
  prepare();
  check_held("a new dust look, between picks");
  EXPECT_LT(held_uniform().drift_tint[0], lighting::linear(0x80));
  EXPECT_GT(held_uniform().drift_tint[0], lighting::linear(0x60));
  world.roof = 3;
  lighting.clock = 31.21;
  prepare();
  check_held("a roof overhead, between picks");
  EXPECT_LT(held_uniform().drawn[0], 600.0F);
  world.blocked = 0xFF406080U;
  world.roof = 255;

  // The picks change while the sources stand: the viewer comes to a source that was too far
  // to be picked.
  const float far_x = kCentre[0] + 60.0F;
  world.roofs.push_back(roof(1, 9, {far_x, kCentre[1], kCentre[2]}));
  const auto has_far_slot = [&] {
    return std::ranges::any_of(held_uniform().plume,
                               [&](const AmbientSlot& s) { return s.a[0] == far_x; });
  };
  const auto prepare_at = [&](double clock) {
    lighting.clock = clock;
    prepare();
  };
  prepare_at(31.5);
  EXPECT_FALSE(has_far_slot());
  view = camera_on({far_x, kCentre[1], kCentre[2]}, 6.0F);
  prepare_at(31.55);
  EXPECT_FALSE(has_far_slot()) << "picked only a quarter of a second on";
  prepare_at(31.8);
  EXPECT_TRUE(has_far_slot());
}

// Whatever the world hands over from one frame to the next, the sources are its records in
// identity order.
TEST_F(ParticlesGpuTest, EachFramesSourcesAreWhatTheWorldHandedOverSorted) {
  Rig& r = rig(kSingle);
  auto fresh = Particles::create(device_, kSingle, 2, night_lights(device_).lights_layout());
  ASSERT_TRUE(fresh) << fresh.error().fmt();
  Particles& p = *fresh;
  qm_render::testing::RecordingWorld world;
  world.roof = 255;
  SceneLighting lighting;
  const CameraView view = camera_on(kCentre, 6.0F);
  const auto bytes = [](const std::vector<AmbientSource>& v) {
    std::vector<std::byte> out(v.size() * sizeof(AmbientSource));
    if (!v.empty()) std::memcpy(out.data(), v.data(), out.size());
    return out;
  };
  using Roofs = std::vector<AmbientSource>;
  const Roofs three = {roof(1, 7, add(kCentre, {10, 0, 0})), roof(5, 3, add(kCentre, {2, 0, 0})),
                       roof(2, 5, add(kCentre, {-4, 0, 0}))};
  struct Step {
    const char* name;
    void (*change)(Roofs&);
  };
  const Step steps[] = {
      {"the first", [](Roofs&) {}},
      {"the same again", [](Roofs&) {}},
      {"handed in another order", [](Roofs& v) { std::swap(v[0], v[2]); }},
      {"an identity changed", [](Roofs& v) { v[1].index = 9; }},
      {"a source moved", [](Roofs& v) { v[0].position[1] += 1.0F; }},
      {"a kind changed", [](Roofs& v) { v[2].set_kind(3); }},
      {"one gone", [](Roofs& v) { v.pop_back(); }},
      {"one more",
       [](Roofs& v) {
         v.push_back(roof(1, 1, add(kCentre, {0, 0, 2})));
       }},
      {"none", [](Roofs& v) { v.clear(); }},
      {"three again",
       [](Roofs& v) {
         v = {roof(1, 7, {}), roof(5, 3, {}), roof(2, 5, {})};
       }},
  };
  world.roofs = three;
  for (const Step& step : steps) {
    step.change(world.roofs);
    lighting.clock += 0.5;
    p.prepare(device_, queue_, r.post,
              {.view = view, .render_size = {kSide, kSide}, .lighting = lighting, .hour = 0.5},
              world);
    Roofs want = world.roofs;
    sort_sources(want);
    EXPECT_EQ(bytes(p.sources()), bytes(want)) << step.name;
  }
}

TEST_F(ParticlesGpuTest, AfterAResizeTheSpritesReadTheNewDepth) {
  Rig& r = rig(kSingle);
  const float distance = dot_distance();
  const ParticleUniform u = drift_dot(kCentre, distance);
  draw(r, {.uniform = u});
  // The old depth now hides the dot entirely; the new targets are cleared to the far plane.
  images().fill(r.post.targets()->depth_view(),
                std::vector<Rgba>(std::size_t{kSide} * kSide, Rgba{depth_of(distance * 0.5F)}));
  r.post.resize(device_, {kSide, kSide + 2});
  r.post.resize(device_, {kSide, kSide});
  const Drawn d = draw(r, {.uniform = u});
  const Rgba& centre = d.colour[std::size_t{kSide / 2} * kSide + kSide / 2];
  EXPECT_NEAR(alpha_toward(centre, drift_colour(noon_light())), kDriftOpacity, 3e-3F);
  EXPECT_EQ(r.particles.bound_generation(), r.post.targets()->generation());
}

}  // namespace
}  // namespace qm_render::particles
