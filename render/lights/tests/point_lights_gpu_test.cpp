// Point lights on the shared llvmpipe device: the froxel binning of the built-in `clusters`
// program against the CPU binning, the shading of `point_light_at` against its formula, and
// the cube-shadow tap of `point_shadow`.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "render/lights/mulberry32.hpp"
#include "render/lights/night_lights.hpp"
#include "render/lights/point.hpp"
#include "render/lights/tests/lights_gpu_support.hpp"
#include "render/pipelines.hpp"
#include "render/tests/render_gpu.hpp"

namespace qm_render::lights {
namespace {

using namespace qm_gpu;
using namespace point;
using namespace test_support;

constexpr std::uint32_t kFaceTexels = 16;
constexpr std::uint32_t kSlots = 2;

class PointLightsGpu : public qm_render::testing::RenderGpuTest {
 protected:
  void SetUp() override {
    qm_render::testing::RenderGpuTest::SetUp();
    if (HasFatalFailure()) return;
    make_group();
  }

  // ---- Group 3 with the night lights' layout, over buffers the tests can read back ----
  BindGroupLayout lights_layout_;
  Buffer lights_uniform_, halos_, point_lights_, clusters_, cluster_uniform_, face_matrices_;
  Texture night_, fill_, atlas_;
  Sampler map_sampler_, shadow_sampler_;
  BindGroup lights_group_;

  void make_group() {
    lights_layout_ = device_.create_bind_group_layout(LightsGpu::lights_layout_descriptor());
    const auto make = [&](const char* label, std::uint64_t size, BufferUsages usage) {
      return device_.create_buffer({.label = label, .size = size, .usage = usage});
    };
    const BufferUsages storage = BufferUsage::Storage | BufferUsage::CopyDst | BufferUsage::CopySrc;
    const BufferUsages uniform = BufferUsage::Uniform | BufferUsage::CopyDst;
    lights_uniform_ = make("lights", 144, uniform);
    halos_ = make("halos", 48, storage);
    point_lights_ = make("point lights", 65536, storage);
    clusters_ = make("light clusters", 884736, storage);
    cluster_uniform_ = make("light clusters", 96, uniform);
    face_matrices_ = make("point shadow matrices", 6144, uniform);
    const auto map_texture = [&](const char* label) {
      return device_.create_texture(
          {.label = label,
           .size = {128, 128, 4},
           .format = TextureFormat::Rgba16Float,
           .usage = TextureUsage::CopyDst | TextureUsage::TextureBinding});
    };
    night_ = map_texture("tile light night");
    fill_ = map_texture("tile light fill");
    atlas_ = device_.create_texture(
        {.label = "point shadows",
         .size = {kFaceTexels, kFaceTexels, 6 * kSlots},
         .format = TextureFormat::Depth32Float,
         .usage = TextureUsage::TextureBinding | TextureUsage::RenderAttachment});
    map_sampler_ = device_.create_sampler({.label = "tile light",
                                           .mag_filter = FilterMode::Linear,
                                           .min_filter = FilterMode::Linear});
    shadow_sampler_ = device_.create_sampler({.label = "point shadow",
                                              .mag_filter = FilterMode::Linear,
                                              .min_filter = FilterMode::Linear,
                                              .compare = CompareFunction::GreaterEqual});
    const auto array_view = [](const Texture& t) {
      return t.create_view({.dimension = TextureViewDimension::D2Array});
    };
    lights_group_ = device_.create_bind_group({.label = "lights",
                                               .layout = lights_layout_,
                                               .entries = {{0, BufferBinding{lights_uniform_}},
                                                           {1, array_view(night_)},
                                                           {2, array_view(fill_)},
                                                           {3, map_sampler_},
                                                           {4, BufferBinding{halos_}},
                                                           {5, BufferBinding{point_lights_}},
                                                           {6, BufferBinding{clusters_}},
                                                           {7, BufferBinding{cluster_uniform_}},
                                                           {8, BufferBinding{face_matrices_}},
                                                           {9, array_view(atlas_)},
                                                           {10, shadow_sampler_}}});
  }

  BindGroupLayout prelude_layout() {
    if (!prelude_) prelude_ = device_.create_bind_group_layout(test_support::prelude_layout());
    return prelude_;
  }
  BindGroupLayout prelude_;
  std::map<std::string, RenderPipeline> probe_pipelines_;

  template <class T>
  void write(const Buffer& b, std::span<const T> values, std::uint64_t offset = 0) {
    queue_.write_buffer(b, offset, std::as_bytes(values));
  }

  // The lights uniform: weights (x night, y fill) and point = (lights, face side, 1.5, 1).
  void write_lights_uniform(float point_lights, float night, float fill) {
    std::array<float, 36> u{};
    u[2] = u[3] = 128;
    u[4] = night;
    u[5] = fill;
    u[7] = 0.35F;
    u[32] = point_lights;
    u[33] = static_cast<float>(kFaceTexels);
    u[34] = 1.5F;
    u[35] = 1.0F;
    write(lights_uniform_, std::span<const float>(u));
  }

  // Clears each atlas layer to its depth.
  void clear_atlas(std::span<const float> depths) {
    CommandEncoder encoder = device_.create_command_encoder();
    for (std::uint32_t layer = 0; layer < depths.size(); ++layer) {
      const TextureView view = atlas_.create_view({.dimension = TextureViewDimension::D2,
                                                   .base_array_layer = layer,
                                                   .array_layer_count = 1});
      RenderPassEncoder pass =
          encoder.begin_render_pass({.label = "clear face",
                                     .depth_stencil_attachment = RenderPassDepthStencilAttachment{
                                         .view = view, .depth_clear_value = depths[layer]}});
      pass.end();
    }
    submit(encoder);
  }

  // Runs fragment entry `fragment` of `probe_wgsl` over `probes` (kSide × kSide) and reads the
  // target back.
  std::vector<std::array<float, 4>> run_probes(const char* fragment, const std::string& probe_wgsl,
                                               std::span<const Probe> probes) {
    const BindGroupLayout prelude = prelude_layout();
    RenderPipeline& pipeline = probe_pipelines_[fragment];
    if (!pipeline) {
      pipelines::BuildPlan plan{.program = "point probe"};
      plan.layouts.push_back(
          {.label = "point probe", .bind_group_layouts = {prelude, {}, {}, lights_layout_}});
      plan.pipelines.push_back({.descriptor = test_support::probe_pipeline(fragment), .layout = 0});
      auto built =
          pipelines::build(device_, plan, test_support::probe_tables("point probe", probe_wgsl));
      EXPECT_TRUE(built) << built.error().fmt();
      if (!built) return {};
      pipeline = std::get<RenderPipeline>(built->at(0));
    }

    Buffer frame = device_.create_buffer(
        {.label = "frame", .size = 336, .usage = BufferUsage::Uniform | BufferUsage::CopyDst});
    Buffer origins = buffer_of(std::vector<float>{0, 0, 0, 0}, BufferUsage::Storage);
    Buffer probe_buffer = buffer_with(std::as_bytes(probes), BufferUsage::Storage);
    BindGroup group0 = device_.create_bind_group({.layout = prelude,
                                                  .entries = {{0, BufferBinding{frame}},
                                                              {1, BufferBinding{origins}},
                                                              {2, BufferBinding{probe_buffer}}}});
    Texture target =
        device_.create_texture({.label = "probe target",
                                .size = {kSide, kSide, 1},
                                .format = TextureFormat::Rgba32Float,
                                .usage = TextureUsage::RenderAttachment | TextureUsage::CopySrc});
    CommandEncoder encoder = device_.create_command_encoder();
    RenderPassEncoder pass = encoder.begin_render_pass(
        {.label = "probes",
         .color_attachments = {RenderPassColorAttachment{.view = target.create_view()}}});
    pass.set_pipeline(pipeline);
    pass.set_bind_group(0, group0);
    pass.set_bind_group(3, lights_group_);
    pass.draw(3);
    pass.end();
    submit(encoder);
    return test_support::as_rgba32f(read_texture(target));
  }
};

// ---------------------------------------------------------------------------------------------
// Binning

class BinLightsGpu : public PointLightsGpu {
 protected:
  std::vector<std::uint32_t> bin_on_gpu(const ClusterUniform& uniform,
                                        std::span<const GpuPointLight> lights) {
    const BufferBindingLayout uniform_binding{.type = BufferBindingType::Uniform};
    const BindGroupLayout layout = device_.create_bind_group_layout(
        {.label = "light clusters",
         .entries = {
             {0, ShaderStage::Compute, uniform_binding},
             {1, ShaderStage::Compute,
              BufferBindingLayout{.type = BufferBindingType::ReadOnlyStorage}},
             {2, ShaderStage::Compute, BufferBindingLayout{.type = BufferBindingType::Storage}}}});
    auto pipeline = pipelines::clusters(device_, "clusters", layout);
    EXPECT_TRUE(pipeline) << pipeline.error().fmt();
    if (!pipeline) return {};
    write(cluster_uniform_, std::span(&uniform, 1));
    if (!lights.empty()) write(point_lights_, lights);
    // Stale words must not survive: the binning writes every froxel's count.
    std::vector<std::uint32_t> junk(std::size_t{kFroxels} * kFroxelWords, 0xDEADBEEF);
    write(clusters_, std::span<const std::uint32_t>(junk));
    const BindGroup group =
        device_.create_bind_group({.label = "light clusters",
                                   .layout = layout,
                                   .entries = {{0, BufferBinding{cluster_uniform_}},
                                               {1, BufferBinding{point_lights_}},
                                               {2, BufferBinding{clusters_}}}});
    CommandEncoder encoder = device_.create_command_encoder();
    ComputePassEncoder pass = encoder.begin_compute_pass({.label = "light clusters"});
    pass.set_pipeline(*pipeline);
    pass.set_bind_group(0, group);
    pass.dispatch_workgroups(54);
    pass.end();
    submit(encoder);
    return read_as<std::uint32_t>(clusters_, std::size_t{kFroxels} * kFroxelWords);
  }
};

// Every froxel's count and list, as "count: i j k ...", for readable failures.
std::vector<std::uint32_t> froxel_entries(std::span<const std::uint32_t> words, std::uint32_t f) {
  const std::uint32_t* at = words.data() + std::size_t{f} * kFroxelWords;
  std::vector<std::uint32_t> out{at[0]};
  for (std::uint32_t e = 0; e < std::min(at[0], kMaxFroxelLights); ++e) out.push_back(at[1 + e]);
  return out;
}

TEST_F(BinLightsGpu, SeededLightsBinAsOnTheCpu) {
  const PassView view = test_view();
  const std::vector<GpuPointLight> lights = seeded_lights(view, 2024);
  const ClusterUniform uniform = cluster_uniform(view, 200);
  const std::vector<std::uint32_t> gpu = bin_on_gpu(uniform, lights);
  ASSERT_EQ(gpu.size(), std::size_t{kFroxels} * kFroxelWords);
  const std::vector<std::uint32_t> cpu = bin_lights(uniform, lights);
  std::uint32_t lit = 0, mismatched = 0;
  for (std::uint32_t f = 0; f < kFroxels; ++f) {
    const auto g = froxel_entries(gpu, f);
    const auto c = froxel_entries(cpu, f);
    if (g != c && ++mismatched <= 5) ADD_FAILURE() << "froxel " << f;
    lit += c[0] > 0 ? 1 : 0;
  }
  EXPECT_EQ(mismatched, 0U);
  // The set exercises the binning: most froxels hold some light, some hold many.
  EXPECT_GT(lit, kFroxels / 3);
  EXPECT_GT(light_stats(view, lights).froxel_lights_max, 10U);
}

TEST_F(BinLightsGpu, AFroxelHoldsItsFirst63LightsInOrder) {
  const PassView view = test_view();
  std::vector<GpuPointLight> lights;
  Vec3 centre{};
  for (int a = 0; a < 3; ++a) centre[a] = view.eye[a] + view.forward[a] * 20;
  for (int i = 0; i < 80; ++i) {
    GpuPointLight l{.range = 0.4F};
    l.position = {centre[0] + 0.001F * static_cast<float>(i), centre[1], centre[2]};
    lights.push_back(l);
  }
  const ClusterUniform uniform = cluster_uniform(view, 80);
  const std::vector<std::uint32_t> gpu = bin_on_gpu(uniform, lights);
  ASSERT_FALSE(gpu.empty());
  const auto entries = froxel_entries(gpu, cluster_of(uniform, centre));
  ASSERT_EQ(entries.size(), 64U);
  EXPECT_EQ(entries[0], 63U);
  for (std::uint32_t e = 0; e < 63; ++e) EXPECT_EQ(entries[1 + e], e);
  const std::vector<std::uint32_t> cpu = bin_lights(uniform, lights);
  for (std::uint32_t f = 0; f < kFroxels; ++f)
    ASSERT_EQ(froxel_entries(gpu, f), froxel_entries(cpu, f)) << "froxel " << f;
}

TEST_F(BinLightsGpu, NoLightsEmptyEveryFroxel) {
  const std::vector<std::uint32_t> gpu = bin_on_gpu(cluster_uniform(test_view(), 0), {});
  ASSERT_FALSE(gpu.empty());
  for (std::uint32_t f = 0; f < kFroxels; ++f) ASSERT_EQ(gpu[std::size_t{f} * kFroxelWords], 0U);
}

// ---------------------------------------------------------------------------------------------
// Shading

constexpr const char* kShadeProbe = R"(
@fragment
fn fs_shade(@builtin(position) pixel: vec4f) -> @location(0) vec4f {
  let p = probe_at(pixel);
  return vec4f(point_light_at(p.world, p.normal, p.view, p.diffuse, p.f0, p.roughness), 1.0);
}
)";

float smoothstep(float e0, float e1, float x) {
  const float t = std::clamp((x - e0) / (e1 - e0), 0.0F, 1.0F);
  return t * t * (3 - 2 * t);
}

Vec3 ggx(const Vec3& n, const Vec3& v, const Vec3& l, const Vec3& f0, float roughness) {
  const Vec3 h = normalised({l[0] + v[0], l[1] + v[1], l[2] + v[2]});
  const auto sat = [](float x) { return std::clamp(x, 0.0F, 1.0F); };
  const float nl = sat(dot(n, l)), nv = sat(dot(n, v)), nh = sat(dot(n, h)), vh = sat(dot(v, h));
  const float a2 = roughness * roughness * roughness * roughness;
  const float gv = nl * std::sqrt(a2 + (1 - a2) * nv * nv);
  const float gl = nv * std::sqrt(a2 + (1 - a2) * nl * nl);
  const float visibility = 0.5F / std::max(gv + gl, 1e-6F);
  const float d = nh * nh * (a2 - 1) + 1;
  const float dist = a2 / (3.14159265F * d * d);
  Vec3 out{};
  for (int c = 0; c < 3; ++c)
    out[c] = (f0[c] + (1 - f0[c]) * std::pow(1 - vh, 5.0F)) * visibility * dist;
  return out;
}

// The shading formula on the CPU, unshadowed lights only.
Vec3 shade(const Probe& p, std::span<const GpuPointLight> lights,
           std::span<const std::uint32_t> words, const ClusterUniform& c, float night, float fill) {
  Vec3 sum{};
  const std::uint32_t* at = words.data() + std::size_t{cluster_of(c, p.world)} * kFroxelWords;
  for (std::uint32_t e = 0; e < at[0]; ++e) {
    const GpuPointLight& light = lights[at[1 + e]];
    const Vec3 to{light.position[0] - p.world[0], light.position[1] - p.world[1],
                  light.position[2] - p.world[2]};
    const float d2 = dot(to, to);
    const float r2 = light.range * light.range;
    if (d2 >= r2) continue;
    const float inv = 1.0F / std::sqrt(std::max(d2, 1e-6F));
    const Vec3 l{to[0] * inv, to[1] * inv, to[2] * inv};
    const float nl = dot(p.normal, l);
    if (nl <= 0) continue;
    const float ratio = d2 / r2;
    const float window = std::clamp(1 - ratio * ratio, 0.0F, 1.0F);
    const float weight = light.channel == 0 ? night : light.channel == 1 ? fill : 1.0F;
    float strength = window * window / std::max(d2, 0.01F) * weight;
    if (light.cone[0] >= -1.5F)
      strength *= smoothstep(light.cone[0], light.cone[1], -dot(l, light.direction));
    const Vec3 spec = ggx(p.normal, p.view, l, p.f0, p.roughness);
    for (int ch = 0; ch < 3; ++ch)
      sum[ch] += light.colour[ch] * strength * nl * (p.diffuse[ch] + spec[ch]);
  }
  return sum;
}

struct ShadingScene {
  PassView view = test_view();
  std::vector<GpuPointLight> lights;
  std::vector<Probe> probes;
};

// 40 lights and 4,096 surface points among them; row 0 holds the hand-made cases.
ShadingScene shading_scene() {
  ShadingScene s;
  std::uint32_t seed = 99;
  Vec3 centre{};
  for (int a = 0; a < 3; ++a) centre[a] = s.view.eye[a] + s.view.forward[a] * 8;
  for (int i = 0; i < 40; ++i) {
    GpuPointLight l;
    l.position = {centre[0] + draw(seed, -4, 4), centre[1] + draw(seed, -2, 2),
                  centre[2] + draw(seed, -4, 4)};
    l.range = draw(seed, 2, 7);
    l.colour = {draw(seed, 0.2F, 3), draw(seed, 0.2F, 3), draw(seed, 0.2F, 3)};
    l.channel = static_cast<std::uint32_t>(i % 3);
    if (i % 4 == 1) {
      l.direction = normalised({draw(seed, -1, 1), -1, draw(seed, -1, 1)});
      l.cone = {0.4F, 0.8F};
    }
    s.lights.push_back(l);
  }
  for (std::uint32_t i = 0; i < kSide * kSide; ++i) {
    Probe p;
    p.world = {centre[0] + draw(seed, -5, 5), centre[1] + draw(seed, -2.5F, 2.5F),
               centre[2] + draw(seed, -5, 5)};
    p.normal = normalised({draw(seed, -1, 1), draw(seed, -1, 1), draw(seed, -1, 1)});
    const Vec3 to_eye{s.view.eye[0] - p.world[0], s.view.eye[1] - p.world[1],
                      s.view.eye[2] - p.world[2]};
    p.view = normalised(to_eye);
    p.diffuse = {draw(seed, 0, 1), draw(seed, 0, 1), draw(seed, 0, 1)};
    p.f0 = {0.04F, 0.04F, draw(seed, 0.04F, 0.9F)};
    p.roughness = draw(seed, 0.2F, 1);
    s.probes.push_back(p);
  }
  return s;
}

TEST_F(PointLightsGpu, ShadingMatchesTheFormula) {
  const ShadingScene s = shading_scene();
  const ClusterUniform c = cluster_uniform(s.view, static_cast<std::uint32_t>(s.lights.size()));
  const std::vector<std::uint32_t> words = bin_lights(c, s.lights);
  write(point_lights_, std::span<const GpuPointLight>(s.lights));
  write(clusters_, std::span<const std::uint32_t>(words));
  write(cluster_uniform_, std::span(&c, 1));
  const float night = 0.7F, fill = 1.3F;
  write_lights_uniform(static_cast<float>(s.lights.size()), night, fill);

  const auto pixels = run_probes("fs_shade", kShadeProbe, s.probes);
  ASSERT_EQ(pixels.size(), s.probes.size());
  std::uint32_t lit = 0, bad = 0;
  for (std::size_t i = 0; i < s.probes.size(); ++i) {
    const Vec3 want = shade(s.probes[i], s.lights, words, c, night, fill);
    for (int ch = 0; ch < 3; ++ch) {
      const float got = pixels[i][static_cast<std::size_t>(ch)];
      if (!(std::abs(got - want[ch]) <= 1e-4F * std::abs(want[ch]) + 1e-9F) && ++bad <= 8)
        ADD_FAILURE() << "pixel " << i << " channel " << ch << ": " << got << " != " << want[ch];
    }
    lit += want[0] > 0 ? 1 : 0;
  }
  EXPECT_EQ(bad, 0U);
  EXPECT_GT(lit, s.probes.size() / 2);
}

TEST_F(PointLightsGpu, ShadingIsOffWhileNoLightIsWritten) {
  const ShadingScene s = shading_scene();
  const ClusterUniform c = cluster_uniform(s.view, static_cast<std::uint32_t>(s.lights.size()));
  write(point_lights_, std::span<const GpuPointLight>(s.lights));
  write(clusters_, std::span<const std::uint32_t>(bin_lights(c, s.lights)));
  write(cluster_uniform_, std::span(&c, 1));
  write_lights_uniform(0.4F, 1, 1);  // point.x below 0.5
  const auto pixels = run_probes("fs_shade", kShadeProbe, s.probes);
  ASSERT_EQ(pixels.size(), s.probes.size());
  for (const auto& p : pixels) ASSERT_EQ((std::array<float, 3>{p[0], p[1], p[2]}), (Vec3{0, 0, 0}));
}

// One light alone over a surface 2 m below it (or beside that point): the channel weights,
// the spot's smoothstep, a back face and the range's end.
TEST_F(PointLightsGpu, OneLightCases) {
  const PassView view = test_view();
  Vec3 centre{};
  for (int a = 0; a < 3; ++a) centre[a] = view.eye[a] + view.forward[a] * 6;
  const float night = 0.25F, fill = 2.0F;
  // The spot's cosine to a point 2 m below and `x` to the side.
  const auto cosine = [](float x) { return 2.0F / std::sqrt(4.0F + x * x); };
  struct Case {
    const char* name;
    std::uint32_t channel;
    std::array<float, 2> cone;
    float x;       // the surface's offset to the side
    float below;   // metres below the light
    float normal;  // y of the surface normal
    float share;   // of a plain white light's result at the same point
  };
  const Case cases[] = {
      {"night channel", 0, {-2, -1}, 0, 2, 1, night},
      {"fill channel", 1, {-2, -1}, 0, 2, 1, fill},
      {"no channel", 2, {-2, -1}, 0, 2, 1, 1},
      {"spot inside", 2, {0.8F, 0.95F}, 0, 2, 1, 1},
      {"spot penumbra", 2, {0.8F, 0.95F}, 0.75F, 2, 1, smoothstep(0.8F, 0.95F, cosine(0.75F))},
      {"spot outside", 2, {0.8F, 0.95F}, 2, 2, 1, 0},
      {"back face", 2, {-2, -1}, 0, 2, -1, 0},
      {"inside the range", 2, {-2, -1}, 0, 4.9F, 1, 1},
      {"past the range", 2, {-2, -1}, 0, 5.01F, 1, 0},
  };
  std::vector<Probe> probes(kSide * kSide);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GpuPointLight light{.position = centre,
                              .range = 5,
                              .colour = {1, 1, 1},
                              .direction = {0, -1, 0},
                              .channel = c.channel,
                              .cone = c.cone};
    const ClusterUniform cu = cluster_uniform(view, 1);
    const std::vector<std::uint32_t> words = bin_lights(cu, std::span(&light, 1));
    write(point_lights_, std::span(&light, 1));
    write(clusters_, std::span<const std::uint32_t>(words));
    write(cluster_uniform_, std::span(&cu, 1));
    write_lights_uniform(1, night, fill);
    Probe p;
    p.world = {centre[0] + c.x, centre[1] - c.below, centre[2]};
    p.normal = {0, c.normal, 0};
    p.view = normalised({0.2F, 1, 0.1F});
    p.diffuse = {0.5F, 0.5F, 0.5F};
    p.f0 = {0.04F, 0.04F, 0.04F};
    p.roughness = 0.6F;
    std::fill(probes.begin(), probes.end(), p);
    const auto pixels = run_probes("fs_shade", kShadeProbe, probes);
    ASSERT_FALSE(pixels.empty());

    GpuPointLight plain = light;
    plain.channel = 2;
    plain.cone = {-2, -1};
    Probe up = p;
    up.normal = {0, 1, 0};
    const float white = shade(up, std::span(&plain, 1), words, cu, night, fill)[0];
    if (c.share > 0) {
      EXPECT_GT(white, 1e-5F);
    }
    EXPECT_NEAR(pixels[0][0], white * c.share, 1e-4F * white);
    EXPECT_NEAR(pixels[0][0], shade(p, std::span(&light, 1), words, cu, night, fill)[0],
                1e-4F * white);
  }
}

// A mirror-smooth surface seen along its reflection, and a view from behind the surface
// straight away from the light, make the GGX term 0 / 0: it gives a finite value instead.
TEST_F(PointLightsGpu, SpecularStaysFinite) {
  const PassView view = test_view();
  Vec3 centre{};
  for (int a = 0; a < 3; ++a) centre[a] = view.eye[a] + view.forward[a] * 6;
  const GpuPointLight light{.position = centre, .range = 5, .colour = {1, 1, 1}, .channel = 2};
  const ClusterUniform cu = cluster_uniform(view, 1);
  const std::vector<std::uint32_t> words = bin_lights(cu, std::span(&light, 1));
  write(point_lights_, std::span(&light, 1));
  write(clusters_, std::span<const std::uint32_t>(words));
  write(cluster_uniform_, std::span(&cu, 1));
  write_lights_uniform(1, 1, 1);
  std::vector<Probe> probes(kSide * kSide);
  for (std::size_t i = 0; i < probes.size(); ++i) {
    Probe& p = probes[i];
    p.world = {centre[0], centre[1] - 2, centre[2]};
    p.normal = {0, 1, 0};
    p.view = i % 2 == 0 ? Vec3{0, 1, 0} : Vec3{0, -1, 0};
    p.diffuse = {0.5F, 0.5F, 0.5F};
    p.f0 = {0.04F, 0.04F, 0.04F};
    p.roughness = 0;
  }
  const auto pixels = run_probes("fs_shade", kShadeProbe, probes);
  ASSERT_EQ(pixels.size(), probes.size());
  // The light's diffuse share alone: window² / d² × n·l × diffuse.
  const float window = 1 - (4.0F / 25) * (4.0F / 25);
  const float diffuse = window * window / 4 * 0.5F;
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(std::isfinite(pixels[i][0]));
    EXPECT_NEAR(pixels[i][0], diffuse, 1e-4F * diffuse);
  }
}

// ---------------------------------------------------------------------------------------------
// Shadow tap

constexpr const char* kShadowProbe = R"(
@fragment
fn fs_shadow(@builtin(position) pixel: vec4f) -> @location(0) vec4f {
  let p = probe_at(pixel);
  return vec4f(point_shadow(p.world, p.normal, p.light, p.slot), f32(cube_face(p.world - p.light)),
               0.0, 1.0);
}
)";

TEST_F(PointLightsGpu, ShadowTapComparesInTheNearestFacesLayer) {
  // At the origin, so that points on a diagonal stay exactly on it after the tap's offset.
  const Vec3 light{0, 0, 0};
  const float range = 10;
  const std::uint32_t slot = 1;
  const auto matrices = face_matrices(kFaceTable, light, face_projection(range));
  write(face_matrices_, std::span<const Mat4>(matrices), std::uint64_t{slot} * 6 * 64);
  write_lights_uniform(1, 1, 1);

  // Points along each face's direction at 0.35 m (p, moved an eighth toward the light, lies
  // at depth 0.7) and 2 m (depth 0.12), and on the diagonals where faces tie.
  struct Point {
    Vec3 offset;
    std::uint32_t face;
    bool near;
  };
  std::vector<Point> points;
  for (std::uint32_t f = 0; f < 6; ++f) {
    const Vec3& d = kFaceTable[f].direction;
    points.push_back({{d[0] * 0.35F, d[1] * 0.35F, d[2] * 0.35F}, f, true});
    points.push_back({{d[0] * 2, d[1] * 2, d[2] * 2}, f, false});
  }
  const float a = 0.375F;
  points.push_back({{a, a, 0}, 0, true});
  points.push_back({{-a, a, 0}, 1, true});
  points.push_back({{a, -a, a}, 0, true});
  points.push_back({{0, a, a}, 2, true});
  points.push_back({{0, -a, -a}, 3, true});
  points.push_back({{a, a, a}, 0, true});

  std::vector<Probe> probes(kSide * kSide);
  for (std::size_t i = 0; i < probes.size(); ++i) {
    const Point& pt = points[i % points.size()];
    Probe& p = probes[i];
    p.world = {light[0] + pt.offset[0], light[1] + pt.offset[1], light[2] + pt.offset[2]};
    p.normal = {0, 0, 0};  // no lift along a normal: p stays on the line to the light
    p.light = light;
    p.slot = slot;
  }
  for (std::uint32_t f = 0; f < 6; ++f) {
    SCOPED_TRACE(::testing::Message() << "face " << f);
    // The face's layer at depth 0.5; every other layer at 1, where nothing passes.
    std::vector<float> depths(6 * kSlots, 1.0F);
    depths[slot * 6 + f] = 0.5F;
    clear_atlas(depths);
    const auto pixels = run_probes("fs_shadow", kShadowProbe, probes);
    ASSERT_EQ(pixels.size(), probes.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
      const Point& pt = points[i];
      SCOPED_TRACE(::testing::Message() << "point " << i);
      EXPECT_EQ(pixels[i][1], static_cast<float>(pt.face));
      EXPECT_EQ(pixels[i][0], pt.face == f && pt.near ? 1.0F : 0.0F);
    }
  }
}

}  // namespace
}  // namespace qm_render::lights
