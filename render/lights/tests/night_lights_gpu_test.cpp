// The night lights' GPU side on llvmpipe: what construction makes (and its clamp and memory
// fallback), what `prepare` writes, the lamps' and window's halos, the halo quads' pixels, the
// tile light map lookup, and the binning through LightsGpu.
#include "render/lights/night_lights.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "platform/wgsl/wgsl.hpp"
#include "render/frame_math.hpp"
#include "render/half.hpp"
#include "render/lights/tests/lights_gpu_support.hpp"
#include "render/scene/tests/layout_check.hpp"
#include "render/tests/render_gpu.hpp"
#include "render/tests/still.hpp"

namespace qm_render::lights {
namespace {

using namespace qm_gpu;
using namespace point;
using namespace test_support;

// Faces of 16 texels keep the cases short.
const PointShadowSettings kSmall{.shadowed = 16, .moving = 4, .face_texels = 16, .reach = 48};

class NightLightsGpu : public qm_render::testing::RenderGpuTest {
 protected:
  void SetUp() override {
    qm_render::testing::RenderGpuTest::SetUp();
    qm::log::install(
        {.filter = *qm::log::Filter::parse("warn,qm_gpu=off"), .colour = false, .out = &log_});
  }
  void TearDown() override {
    qm::log::install({});
    qm_render::testing::RenderGpuTest::TearDown();
  }
  std::size_t warnings_with(std::string_view text) const {
    std::size_t n = 0;
    std::istringstream lines(log_.str());
    for (std::string line; std::getline(lines, line);)
      if (line.find(" WARN ") != std::string::npos && line.find(text) != std::string::npos) ++n;
    return n;
  }

  NightLights make(LightMode mode, const PointShadowSettings& settings = kSmall) {
    auto made = NightLights::create(device_, mode, settings);
    EXPECT_TRUE(made) << made.error().fmt();
    return std::move(*made);
  }

  // Storage-only and uniform buffers come back through a compute copy into a buffer the test
  // may read; the resources keep their own usages.
  std::vector<std::byte> read_back(const Buffer& source, bool uniform) {
    const std::uint64_t size = source.size();
    std::string wgsl;
    if (uniform) {
      wgsl = fmt::format(
          "@group(0) @binding(0) var<uniform> src: array<vec4u, {}>;\n"
          "@group(0) @binding(1) var<storage, read_write> dst: array<vec4u>;\n"
          "@compute @workgroup_size(64) fn copy(@builtin(global_invocation_id) id: vec3u) {{\n"
          "  if (id.x < {}u) {{ dst[id.x] = src[id.x]; }}\n}}\n",
          size / 16, size / 16);
    } else {
      wgsl =
          "@group(0) @binding(0) var<storage, read> src: array<u32>;\n"
          "@group(0) @binding(1) var<storage, read_write> dst: array<u32>;\n"
          "@compute @workgroup_size(64) fn copy(@builtin(global_invocation_id) id: vec3u) {\n"
          "  if (id.x < arrayLength(&src)) { dst[id.x] = src[id.x]; }\n}\n";
    }
    const BindGroupLayout layout = device_.create_bind_group_layout(
        {.entries = {
             {0, ShaderStage::Compute,
              BufferBindingLayout{.type = uniform ? BufferBindingType::Uniform
                                                  : BufferBindingType::ReadOnlyStorage}},
             {1, ShaderStage::Compute, BufferBindingLayout{.type = BufferBindingType::Storage}}}});
    const ComputePipeline pipeline = device_.create_compute_pipeline(
        {.label = "read back",
         .layout = device_.create_pipeline_layout({.bind_group_layouts = {layout}}),
         .module = device_.create_shader_module({.source = WgslSource{wgsl}}),
         .entry_point = "copy"});
    const Buffer copy = device_.create_buffer(
        {.label = "read back", .size = size, .usage = BufferUsage::Storage | BufferUsage::CopySrc});
    const BindGroup group = device_.create_bind_group(
        {.layout = layout, .entries = {{0, BufferBinding{source}}, {1, BufferBinding{copy}}}});
    CommandEncoder encoder = device_.create_command_encoder();
    ComputePassEncoder pass = encoder.begin_compute_pass();
    pass.set_pipeline(pipeline);
    pass.set_bind_group(0, group);
    const std::uint64_t invocations = uniform ? size / 16 : size / 4;
    pass.dispatch_workgroups(static_cast<std::uint32_t>((invocations + 63) / 64));
    pass.end();
    submit(encoder);
    return read_buffer(copy, 0, size);
  }
  template <class T>
  std::vector<T> read_records(const Buffer& source, bool uniform, std::size_t count) {
    const std::vector<std::byte> bytes = read_back(source, uniform);
    std::vector<T> out(count);
    std::memcpy(out.data(), bytes.data(), std::min(bytes.size(), count * sizeof(T)));
    return out;
  }
  LightsUniform read_uniform(const NightLights& n) {
    return read_records<LightsUniform>(n.gpu().lights_uniform(), true, 1)[0];
  }

  std::ostringstream log_;
};

lighting::DaySample night_sample(float night) {
  lighting::DaySample d;
  d.night = night;
  return d;
}

void prepare(NightLights& n, Queue& queue, float night = 1, const Vec3& viewer = {0, 0, 0}) {
  n.prepare(queue, night_sample(night), 0.0, 0.5, lighting::SkyKind::Atmospheric, 24.0, test_view(),
            viewer);
}

// ---------------------------------------------------------------------------------------------
// Construction

struct Made {
  std::uint32_t slots;
  std::uint32_t side;
  std::uint32_t layers;
};

void expect_made(const LightsGpu& g, const Made& m) {
  EXPECT_EQ(g.slots(), m.slots);
  EXPECT_EQ(g.face_texels(), m.side);
  for (const Texture* atlas : {&g.point_atlas(), &g.static_atlas()}) {
    EXPECT_EQ(atlas->size().width, m.side);
    EXPECT_EQ(atlas->size().height, m.side);
    EXPECT_EQ(atlas->size().depth_or_array_layers, m.layers);
    EXPECT_EQ(atlas->format(), TextureFormat::Depth32Float);
    EXPECT_EQ(atlas->mip_level_count(), 1U);
    EXPECT_EQ(atlas->sample_count(), 1U);
  }
  EXPECT_EQ(g.point_atlas().usage(),
            TextureUsage::CopyDst | TextureUsage::TextureBinding | TextureUsage::RenderAttachment);
  EXPECT_EQ(g.static_atlas().usage(), TextureUsage::CopySrc | TextureUsage::RenderAttachment);
  EXPECT_EQ(g.point_layers().size(), m.layers);
  EXPECT_EQ(g.static_layers().size(), m.layers);
  EXPECT_EQ(g.face_frames().size(), 512U * m.layers);
}

TEST_F(NightLightsGpu, ConstructionMakesEveryResource) {
  auto made = LightsGpu::create(device_, PointShadowSettings{});
  ASSERT_TRUE(made) << made.error().fmt();
  const LightsGpu& g = *made;
  expect_made(g, {16, 256, 96});
  const BufferUsages storage = BufferUsage::Storage | BufferUsage::CopyDst;
  const BufferUsages uniform = BufferUsage::Uniform | BufferUsage::CopyDst;
  struct BufferRow {
    const char* name;
    const Buffer& buffer;
    std::uint64_t size;
    BufferUsages usage;
  };
  const BufferRow rows[] = {
      {"point lights", g.point_lights(), 65536, storage},
      {"light clusters", g.clusters(), 884736, storage},
      {"cluster uniform", g.cluster_uniform(), 96, uniform},
      {"lights", g.lights_uniform(), 144, uniform},
      {"halos", g.halos(), 48, storage},
      {"point shadow matrices", g.face_matrices(), 6144, uniform},
      {"point shadow frames", g.face_frames(), 512 * 96, uniform},
  };
  for (const BufferRow& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.buffer.size(), r.size);
    EXPECT_EQ(r.buffer.usage(), r.usage);
  }
  for (const Texture* map : {&g.night_map(), &g.fill_map()}) {
    EXPECT_EQ(map->size().width, 128U);
    EXPECT_EQ(map->size().height, 128U);
    EXPECT_EQ(map->size().depth_or_array_layers, 4U);
    EXPECT_EQ(map->format(), TextureFormat::Rgba16Float);
    EXPECT_EQ(map->usage(), TextureUsage::CopyDst | TextureUsage::TextureBinding);
  }
  EXPECT_EQ(g.halo_count(), 0U);
  EXPECT_EQ(g.point_count(), 0U);
  EXPECT_TRUE(g.lights_group());
  EXPECT_TRUE(g.cluster_group());
  EXPECT_EQ(warnings_with("point-shadow"), 0U);
}

TEST_F(NightLightsGpu, ShadowSettingsTable) {
  struct Row {
    const char* name;
    PointShadowSettings settings;
    Made made;
  };
  const Row rows[] = {
      {"no slots", {.shadowed = 0, .face_texels = 16}, {0, 16, 6}},
      {"a side of 0", {.shadowed = 2, .face_texels = 0}, {2, 1, 12}},
      {"20 shadowed", {.shadowed = 20, .face_texels = 16}, {16, 16, 96}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    NightLights n = make(LightMode::Point, r.settings);
    expect_made(n.gpu(), r.made);
    EXPECT_EQ(n.shadow_slots().size(), r.made.slots);
    prepare(n, queue_);
    EXPECT_EQ(read_uniform(n).point[1], static_cast<float>(r.made.side));
  }
}

TEST_F(NightLightsGpu, ASideAboveTheDevicesLargestTextureIsClamped) {
  Limits limits = device_.limits();
  limits.max_texture_dimension_2d = 32;
  auto made = LightsGpu::create(device_, {.shadowed = 2, .face_texels = 100}, limits);
  ASSERT_TRUE(made);
  expect_made(*made, {2, 32, 12});
  EXPECT_EQ(warnings_with("point-shadow face side"), 1U) << log_.str();
}

TEST_F(NightLightsGpu, AtlasesThatDoNotFitFallBackToNoShadows) {
  // One memory block: the first atlas, too big to share it, needs an allocation of its own.
  recreate({.max_memory_allocations = 1});
  auto made = NightLights::create(device_, LightMode::Point,
                                  {.shadowed = 16, .moving = 4, .face_texels = 2048, .reach = 48});
  ASSERT_TRUE(made) << made.error().fmt();
  expect_made(made->gpu(), {0, 1, 6});
  EXPECT_TRUE(made->shadow_slots().empty());
  EXPECT_EQ(warnings_with("the point-shadow atlases (3221225472 bytes) do not fit in this "
                          "device's memory; point lights are drawn unshadowed"),
            1U)
      << log_.str();
  // The scene keeps working: a pass draws its lights unshadowed.
  made->point_sources() = {
      PointSource{.light = {.position = {64, 0, 64}, .range = 5}, .scene = {3, 2, 0}}};
  made->collect_lights({0, 0, 0}, {0, 0, 0}, std::nullopt, {});
  prepare(*made, queue_);
  EXPECT_EQ(made->point_lights_to_bin(), 1U);
  EXPECT_EQ(read_uniform(*made).point[1], 1.0F);
}

// The layouts' bindings, as the shaders reflect them.
TEST_F(NightLightsGpu, LayoutsMatchTheShadersBindings) {
  auto clusters = qm_wgsl::check(qm_render::testing::builtin_text({"clusters"}));
  ASSERT_TRUE(clusters) << clusters.error().text;
  // Every group-3 binding read by one entry point or another.
  const std::string field = qm_render::testing::builtin_text({"light_field"}, R"(
@fragment fn touch_all() -> @location(0) vec4f {
  let uv = vec2f(0.5);
  let v = lights.window.x + f32(cluster_lights[0]) + clusters.eye.x +
          point_lights[0].range + point_shadows.matrices[0][0].x +
          textureSampleLevel(light_night, light_sampler, uv, 0, 0.0).x +
          textureSampleLevel(light_fill, light_sampler, uv, 0, 0.0).x +
          textureSampleCompareLevel(point_atlas, point_sampler, uv, 0, 0.5);
  return vec4f(v);
}
@vertex fn touch_halos() -> @builtin(position) vec4f {
  return vec4f(halos[0].position, 1.0);
}
)");
  auto group3 = qm_wgsl::check(field);
  ASSERT_TRUE(group3) << group3.error().text;

  std::map<std::uint32_t, std::pair<qm_wgsl::BindingInfo, ShaderStages>> reflected;
  for (const auto& entry : group3->reflection.entry_points) {
    const ShaderStages stage =
        entry.stage == qm_wgsl::ShaderStage::Vertex ? ShaderStage::Vertex : ShaderStage::Fragment;
    for (const auto& b : entry.bindings) {
      auto [it, fresh] = reflected.try_emplace(b.binding, b, ShaderStages{});
      (void)fresh;
      it->second.second = it->second.second | stage;
    }
  }
  const auto kind_of = [](const BindGroupLayoutEntry& e) {
    using K = qm_wgsl::BindingKind;
    if (const auto* b = std::get_if<BufferBindingLayout>(&e.type)) {
      return b->type == BufferBindingType::Uniform   ? K::UniformBuffer
             : b->type == BufferBindingType::Storage ? K::StorageBuffer
                                                     : K::ReadOnlyStorageBuffer;
    }
    if (const auto* s = std::get_if<SamplerBindingLayout>(&e.type))
      return s->type == SamplerBindingType::Comparison ? K::ComparisonSampler : K::Sampler;
    return K::Texture;
  };
  const BindGroupLayoutDescriptor lights = LightsGpu::lights_layout_descriptor();
  ASSERT_EQ(lights.entries.size(), 11U);
  ASSERT_EQ(reflected.size(), 11U);
  for (const BindGroupLayoutEntry& e : lights.entries) {
    SCOPED_TRACE(e.binding);
    ASSERT_TRUE(reflected.contains(e.binding));
    const auto& [info, used_in] = reflected.at(e.binding);
    EXPECT_EQ(info.group, 3U);
    EXPECT_EQ(kind_of(e), info.kind);
    // The layout may show a binding to more stages than this probe reads it in, never fewer.
    EXPECT_TRUE(e.visibility.contains(used_in));
    if (const auto* t = std::get_if<TextureBindingLayout>(&e.type)) {
      EXPECT_EQ(t->view_dimension, TextureViewDimension::D2Array);
      EXPECT_EQ(info.sample_type, t->sample_type == TextureSampleType::Depth
                                      ? qm_wgsl::SampleType::Depth
                                      : qm_wgsl::SampleType::Float);
    }
  }
  // The halos are the vertex stage's alone; the shadow lookups the fragment stage's.
  EXPECT_EQ(lights.entries[4].visibility, ShaderStages(ShaderStage::Vertex));
  for (std::size_t b = 8; b <= 10; ++b)
    EXPECT_EQ(lights.entries[b].visibility, ShaderStages(ShaderStage::Fragment));

  const BindGroupLayoutDescriptor cluster = LightsGpu::cluster_layout_descriptor();
  const auto& bin = clusters->reflection.entry_points.at(0);
  ASSERT_EQ(bin.bindings.size(), cluster.entries.size());
  for (std::size_t i = 0; i < bin.bindings.size(); ++i) {
    EXPECT_EQ(bin.bindings[i].group, 0U);
    EXPECT_EQ(bin.bindings[i].binding, cluster.entries[i].binding);
    EXPECT_EQ(kind_of(cluster.entries[i]), bin.bindings[i].kind);
    EXPECT_EQ(cluster.entries[i].visibility, ShaderStages(ShaderStage::Compute));
  }
}

// ---------------------------------------------------------------------------------------------
// prepare

PointSource source_at(float x, float z, const Vec3& scene, std::int64_t tile) {
  PointSource s;
  s.light.tile_x = tile;
  s.light.position = {x, 1, z};
  s.light.range = 4;
  s.light.colour = {1, 0.5F, 0.25F};
  s.scene = scene;
  return s;
}

TEST_F(NightLightsGpu, ModesWriteTheUniformAndLights) {
  const NightTuning& tuning = NIGHT_TUNINGS[lighting::SkyKind::Atmospheric];
  struct Row {
    LightMode mode;
    bool uploaded;
    float storeys;
    std::uint32_t lights;
  };
  const Row rows[] = {
      {LightMode::Off, true, 0, 0},
      {LightMode::Tile, true, 3, 1},  // the lamp
      {LightMode::Tile, false, 0, 1},
      {LightMode::Point, true, 0, 3},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << text(r.mode) << (r.uploaded ? " uploaded" : ""));
    NightLights n = make(r.mode);
    if (r.uploaded) n.set_uploaded(UploadedMap{.window_x = 5, .window_z = 6, .storeys = 3});
    n.set_window_corner({-60, 12});
    n.point_sources() = {source_at(64, 64, {3, 2, 0}, 1), source_at(64, 64, {5, 2, 0}, 2)};
    n.update_point_lights(device_, queue_, {LampLight{.position = {0, 1, 0}, .range = 9}});
    prepare(n, queue_, 0.75F);
    const LightsUniform u = read_uniform(n);
    EXPECT_EQ(u.point[0], static_cast<float>(r.lights));
    EXPECT_EQ(u.weights[2], r.storeys);
    EXPECT_FLOAT_EQ(u.weights[0], 0.75F * tuning.light.strength);
    EXPECT_FLOAT_EQ(u.weights[1], tuning.fill.strength);
    EXPECT_FLOAT_EQ(u.glow[2], 0.9F * tuning.bloom.threshold);
    EXPECT_EQ(u.window, (std::array<float, 4>{-60, 12, 128, 128}));
    EXPECT_EQ(n.point_lights_to_bin(), r.lights);
  }
}

TEST_F(NightLightsGpu, ManySourcesUploadTheLimit) {
  NightLights n = make(LightMode::Point);
  std::uint32_t seed = 3;
  for (std::int64_t i = 0; i < 1500; ++i)
    n.point_sources().push_back(
        source_at(64, 64, {draw(seed, -50, 50), draw(seed, 0, 5), draw(seed, -50, 50)}, i));
  prepare(n, queue_);
  EXPECT_EQ(n.point_lights_to_bin(), 1024U);
  EXPECT_EQ(read_uniform(n).point[0], 1024.0F);
  // What the buffer holds is the gathering's output.
  Gathered want;
  gather_lights(LightMode::Point, n.point_sources(), n.shadow_slots(), {}, {0, 0, 0}, want);
  EXPECT_EQ(read_records<GpuPointLight>(n.gpu().point_lights(), false, 1024), want.lights);
  const auto c = read_records<ClusterUniform>(n.gpu().cluster_uniform(), true, 1)[0];
  EXPECT_EQ(c, cluster_uniform(test_view(), 1024));
}

TEST_F(NightLightsGpu, StatisticsOnlyWhileMeasuring) {
  NightLights n = make(LightMode::Point);
  std::uint32_t seed = 5;
  const PassView view = test_view();
  for (std::int64_t i = 0; i < 300; ++i) {
    const float d = draw(seed, 1, 40);
    Vec3 p{};
    for (int a = 0; a < 3; ++a) p[a] = view.eye[a] + view.forward[a] * d;
    p[0] += draw(seed, -5, 5);
    n.point_sources().push_back(source_at(64, 64, p, i));
  }
  prepare(n, queue_);
  EXPECT_EQ(n.stats(), LightStats{});
  n.set_measure(true);
  prepare(n, queue_);
  Gathered g;
  gather_lights(LightMode::Point, n.point_sources(), n.shadow_slots(), {}, {0, 0, 0}, g);
  EXPECT_EQ(n.stats(), light_stats(view, g.lights));
  EXPECT_EQ(n.stats().point_lights, 300U);
  EXPECT_GT(n.stats().froxel_lights_max, 0U);
  n.set_measure(false);
  prepare(n, queue_);
  EXPECT_EQ(n.stats(), LightStats{});
}

TEST_F(NightLightsGpu, ShadowedSlotsUploadTheirFaces) {
  NightLights n = make(LightMode::Point);
  for (std::int64_t i = 0; i < 3; ++i)
    n.point_sources().push_back(source_at(64, 64, {static_cast<float>(i + 1), 2, 0}, i));
  const std::vector<ChangeSphere> none;
  n.collect_lights({0, 0, 0}, {0, 0, 0}, std::span<const ChangeSphere>(none), {});
  prepare(n, queue_);
  ASSERT_EQ(n.shadow_redraws(), 3U);
  const auto matrices = read_records<Mat4>(n.gpu().face_matrices(), true, 96);
  const auto frames = read_back(n.gpu().face_frames(), true);
  for (std::uint32_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    const auto want =
        face_matrices(kFaceTable, {static_cast<float>(k + 1), 2, 0}, face_projection(4));
    for (std::uint32_t f = 0; f < 6; ++f) {
      EXPECT_EQ(matrices[k * 6 + f], want[f]);  // at k × 384 + f × 64
      Mat4 frame{};
      std::memcpy(frame.data(), frames.data() + k * 3072 + f * 512, 64);
      EXPECT_EQ(frame, want[f]);
    }
  }
  EXPECT_EQ(n.point_shadow_report(), (PointShadowReport{LightMode::Point, 3}));

  // Unchanged faces are not written again: the lights, their clusters' view and the uniform.
  const std::uint64_t writes = n.gpu().queue_writes();
  prepare(n, queue_);
  EXPECT_EQ(n.gpu().queue_writes(), writes + 3);
  // A moved light's faces are.
  n.point_sources()[1].scene = {2, 2.5F, 0};
  prepare(n, queue_);
  EXPECT_EQ(n.gpu().queue_writes(), writes + 3 + 5);
  const auto moved = face_matrices(kFaceTable, {2, 2.5F, 0}, face_projection(4));
  const auto after = read_back(n.gpu().face_frames(), true);
  for (std::uint32_t f = 0; f < 6; ++f) {
    Mat4 frame{};
    std::memcpy(frame.data(), after.data() + 3072 + f * 512, 64);
    EXPECT_EQ(frame, moved[f]);
  }
  EXPECT_EQ(read_records<Mat4>(n.gpu().face_matrices(), true, 96)[6], moved[0]);
}

TEST_F(NightLightsGpu, SetModeAndResetSpaceEmptyEverySlot) {
  NightLights n = make(LightMode::Point);
  for (std::int64_t i = 0; i < 5; ++i)
    n.point_sources().push_back(source_at(64, 64, {static_cast<float>(i + 1), 2, 0}, i));
  const auto held = [&] {
    return std::count_if(n.shadow_slots().begin(), n.shadow_slots().end(),
                         [](const ShadowSlot& s) { return s.held(); });
  };
  n.collect_lights({0, 0, 0}, {0, 0, 0}, std::nullopt, {});
  ASSERT_EQ(held(), 5);
  n.set_mode(LightMode::Tile);
  EXPECT_EQ(n.mode(), LightMode::Tile);
  EXPECT_EQ(held(), 0);
  n.set_mode(LightMode::Point);
  n.collect_lights({0, 0, 0}, {0, 0, 0}, std::nullopt, {});
  ASSERT_EQ(held(), 5);
  n.reset_space();
  EXPECT_EQ(n.mode(), LightMode::Point);
  EXPECT_EQ(held(), 0);
  EXPECT_EQ(n.shadow_slots().size(), 16U);
}

// ---------------------------------------------------------------------------------------------
// Lamps and halos

LampLight lamp(float x) {
  return {.cone = {0.8F, 0.9F},
          .position = {x, 2, 3},
          .direction = {0, -1, 0},
          .range = 12,
          .colour = {3, 2, 1},
          .halo_colour = {0.5F, 0.4F, 0.3F},
          .halo_size = 0.75F};
}

GpuHalo window_halo(float x) {
  return {.position = {x, 1, 0}, .origin = 2, .colour = {1, 1, 1}, .size = 1, .mask = 8};
}

TEST_F(NightLightsGpu, UnchangedLampsWriteNothing) {
  NightLights n = make(LightMode::Tile);
  n.update_point_lights(device_, queue_, {lamp(1), lamp(2)});
  ASSERT_EQ(n.halo_count(), 2U);
  const std::uint64_t writes = n.gpu().queue_writes();
  n.update_point_lights(device_, queue_, {lamp(1), lamp(2)});
  EXPECT_EQ(n.gpu().queue_writes(), writes);
  // One changed value rewrites every lamp halo.
  std::vector<LampLight> changed{lamp(1), lamp(2)};
  changed[1].halo_size = 0.8F;
  n.update_point_lights(device_, queue_, changed);
  EXPECT_EQ(n.gpu().queue_writes(), writes + 1);
  EXPECT_EQ(read_records<GpuHalo>(n.gpu().halos(), false, 2),
            (std::vector<GpuHalo>{lamp_halo(changed[0]), lamp_halo(changed[1])}));
  // A NaN is a change every frame.
  changed[0].range = std::numeric_limits<float>::quiet_NaN();
  for (int frame = 0; frame < 3; ++frame) {
    n.update_point_lights(device_, queue_, changed);
    EXPECT_EQ(n.gpu().queue_writes(), writes + 2 + frame);
  }
}

TEST_F(NightLightsGpu, LampHalosFollowTheWindowsHalos) {
  NightLights n = make(LightMode::Tile);
  n.halos() = {window_halo(0), window_halo(1), window_halo(2), window_halo(3),
               window_halo(4), window_halo(5), window_halo(6), window_halo(7)};
  n.upload_halos(device_, queue_);  // room for 8
  ASSERT_EQ(n.gpu().halo_capacity(), 8U);
  n.halos().resize(5);
  n.upload_halos(device_, queue_);
  ASSERT_EQ(n.halo_count(), 5U);
  const BindGroup group = n.lights_bind_group();

  // Three lamps go in behind the window's five, at byte 240.
  const std::uint64_t writes = n.gpu().queue_writes();
  n.update_point_lights(device_, queue_, {lamp(1), lamp(2), lamp(3)});
  EXPECT_EQ(n.gpu().queue_writes(), writes + 1);
  EXPECT_EQ(n.halo_count(), 8U);
  EXPECT_EQ(n.lights_bind_group(), group);
  auto halos = read_records<GpuHalo>(n.gpu().halos(), false, 8);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(halos[i], window_halo(static_cast<float>(i)));
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_EQ(halos[5 + i], lamp_halo(lamp(static_cast<float>(i + 1))));

  // A fourth does not fit: 16 records, everything written again, a new bind group.
  n.update_point_lights(device_, queue_, {lamp(1), lamp(2), lamp(3), lamp(4)});
  EXPECT_EQ(n.gpu().halo_capacity(), 16U);
  EXPECT_EQ(n.halo_count(), 9U);
  EXPECT_NE(n.lights_bind_group(), group);
  halos = read_records<GpuHalo>(n.gpu().halos(), false, 9);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(halos[i], window_halo(static_cast<float>(i)));
  EXPECT_EQ(halos[8], lamp_halo(lamp(4)));
  // Fewer halos keep the buffer and the group.
  const BindGroup grown = n.lights_bind_group();
  n.update_point_lights(device_, queue_, {});
  EXPECT_EQ(n.halo_count(), 5U);
  EXPECT_EQ(n.gpu().halo_capacity(), 16U);
  EXPECT_EQ(n.lights_bind_group(), grown);
}

TEST_F(NightLightsGpu, HalosPastTheLargestBindingAreDropped) {
  Limits limits = device_.limits();
  limits.max_storage_buffer_binding_size = 48 * 10 + 20;  // room for 10 records
  auto made = NightLights::create(device_, LightMode::Tile, kSmall, limits);
  ASSERT_TRUE(made);
  NightLights& n = *made;
  for (int i = 0; i < 9; ++i) n.halos().push_back(window_halo(static_cast<float>(i)));
  n.upload_halos(device_, queue_);
  EXPECT_EQ(n.gpu().halo_capacity(), 10U);  // the power of two, 16, capped
  n.update_point_lights(device_, queue_, {lamp(1), lamp(2), lamp(3)});
  EXPECT_EQ(n.halo_count(), 10U);
  EXPECT_EQ(n.gpu().halo_capacity(), 10U);
  EXPECT_EQ(warnings_with("halos past the largest storage binding are dropped dropped=2"), 1U)
      << log_.str();
  // The same drop again warns no more; the group stays valid.
  n.update_point_lights(device_, queue_, {lamp(1), lamp(2), lamp(4)});
  EXPECT_EQ(warnings_with("halos past the largest storage binding"), 1U);
  const auto halos = read_records<GpuHalo>(n.gpu().halos(), false, 10);
  EXPECT_EQ(halos[9], lamp_halo(lamp(1)));
}

// ---------------------------------------------------------------------------------------------
// Halo pixels

// A camera over a 64 × 64 target: by default 1.5 m up looking along -z.
struct HaloView {
  Vec3 eye{0, 1.5F, 0};
  Vec3 forward{0, 0, -1};
  Mat4 view_proj = math::mat4_mul(frame::projection(kSide, kSide, 500),
                                  math::look_at({0, 1.5F, 0}, {0, 1.5F, -1}, {0, 1, 0}));
};
// 20 m up, looking straight down (north at the top of the image).
HaloView looking_down() {
  return {.eye = {0, 20, 0},
          .forward = {0, -1, 0},
          .view_proj = math::mat4_mul(frame::projection(kSide, kSide, 500),
                                      math::look_at({0, 20, 0}, {0, 0, 0}, {0, 0, -1}))};
}

class HaloPixels : public NightLightsGpu {
 protected:
  struct Drawn {
    std::vector<qm_render::testing::Rgba> colour, reactive;
  };

  // Draws `halos` with the scene's "halos" pipeline into cleared targets.
  Drawn draw_halos(NightLights& n, std::vector<GpuHalo> halos, const HaloView& v = {}) {
    n.halos() = std::move(halos);
    n.upload_halos(device_, queue_);
    prepare(n, queue_);  // hour 0: night; the tuning's halo strength 0.5 and bloom threshold 1

    const BindGroupLayout prelude = device_.create_bind_group_layout(prelude_layout());
    pipelines::BuildPlan plan{.program = "halo probe"};
    plan.layouts.push_back(
        {.label = "halo probe", .bind_group_layouts = {prelude, {}, {}, n.lights_layout()}});
    plan.pipelines.push_back({.descriptor = pipelines::halo_pipeline(1, true), .layout = 0});
    auto built = pipelines::build(device_, plan, probe_tables("halo probe", ""));
    EXPECT_TRUE(built) << built.error().fmt();
    if (!built) return {};

    std::array<float, 84> frame{};
    std::copy(v.view_proj.begin(), v.view_proj.end(), frame.begin());
    frame[16] = v.eye[0], frame[17] = v.eye[1], frame[18] = v.eye[2], frame[19] = 1;
    frame[20] = v.forward[0], frame[21] = v.forward[1], frame[22] = v.forward[2];
    const Buffer frame_buffer =
        buffer_of(std::vector<float>(frame.begin(), frame.end()), BufferUsage::Uniform);
    // Origin slot 1 stands 10 m to the east.
    const Buffer origins =
        buffer_of(std::vector<float>{0, 0, 0, 0, 10, 0, 0, 0}, BufferUsage::Storage);
    const Buffer probes = buffer_of(std::vector<float>(24, 0), BufferUsage::Storage);
    const BindGroup group0 =
        device_.create_bind_group({.layout = prelude,
                                   .entries = {{0, BufferBinding{frame_buffer}},
                                               {1, BufferBinding{origins}},
                                               {2, BufferBinding{probes}}}});
    const auto target = [&](TextureFormat format, TextureUsages extra) {
      return device_.create_texture({.size = {kSide, kSide, 1},
                                     .format = format,
                                     .usage = extra | TextureUsage::RenderAttachment});
    };
    const Texture colour = target(TextureFormat::Rgba16Float, TextureUsage::CopySrc);
    const Texture motion = target(TextureFormat::Rgba16Float, TextureUsage::CopySrc);
    const Texture depth = target(TextureFormat::Depth32Float, {});
    CommandEncoder encoder = device_.create_command_encoder();
    RenderPassEncoder pass = encoder.begin_render_pass(
        {.label = "halos",
         .color_attachments = {RenderPassColorAttachment{.view = colour.create_view()},
                               RenderPassColorAttachment{.view = motion.create_view()}},
         .depth_stencil_attachment = RenderPassDepthStencilAttachment{.view = depth.create_view(),
                                                                      .depth_clear_value = 0}});
    pass.set_pipeline(std::get<RenderPipeline>(built->at(0)));
    pass.set_bind_group(0, group0);
    pass.set_bind_group(3, n.lights_bind_group());
    pass.draw(6, n.halo_count());
    pass.end();
    submit(encoder);
    return {qm_render::testing::from_half4(read_texture(colour)),
            qm_render::testing::from_half4(read_texture(motion))};
  }

  // A halo whose centre projects onto the middle of pixel (32, 32) from `distance` metres.
  static GpuHalo centred(float distance, const Vec3& colour, std::uint32_t mask,
                         std::uint32_t indoors, float size = 2) {
    // Half a pixel at that depth, so the quad's centre is a pixel's centre.
    const float half_pixel = distance * 0.36397023F / static_cast<float>(kSide);
    return {.position = {half_pixel, 1.5F - half_pixel, -distance},
            .origin = 0,
            .colour = colour,
            .size = size,
            .mask = mask,
            .indoors = indoors};
  }
};

constexpr std::size_t kCentre = 32 * kSide + 32;

float brightest(const std::vector<qm_render::testing::Rgba>& pixels) {
  float m = 0;
  for (const auto& p : pixels) m = std::max({m, p.r, p.g, p.b});
  return m;
}

TEST_F(HaloPixels, NearHalosVanishFarOnesShineFully) {
  NightLights n = make(LightMode::Tile);
  const Vec3 warm{1.6F, 1.0F, 0.5F};
  const Drawn near = draw_halos(n, {centred(1, warm, 15, 0)});
  ASSERT_FALSE(near.colour.empty());
  EXPECT_EQ(brightest(near.colour), 0.0F);
  EXPECT_EQ(brightest(near.reactive), 0.0F);

  const Drawn far = draw_halos(n, {centred(5, warm, 15, 0)});
  ASSERT_FALSE(far.colour.empty());
  qm_render::testing::write_still("halos", kSide, kSide, far.colour);
  // Strength 0.5 of the halo's colour at its centre, fading to nothing at its rim.
  EXPECT_NEAR(far.colour[kCentre].r, 0.8F, 2e-3);
  EXPECT_NEAR(far.colour[kCentre].g, 0.5F, 2e-3);
  EXPECT_NEAR(far.colour[kCentre].b, 0.25F, 2e-3);
  EXPECT_EQ(far.colour[0].r, 0.0F);
  EXPECT_EQ(far.colour[kSide - 1].r, 0.0F);
  // Round: equally bright at equal distances from the centre along both axes.
  EXPECT_NEAR(far.colour[kCentre + 8].r, far.colour[kCentre + 8 * kSide].r, 2e-3);
  EXPECT_LT(far.colour[kCentre + 8].r, far.colour[kCentre].r);
  EXPECT_GT(far.colour[kCentre + 8].r, 0.0F);
}

TEST_F(HaloPixels, ColoursStayUnderTheBloomThreshold) {
  NightLights n = make(LightMode::Tile);
  // (8, 4, 2) at strength 0.5 weighs (4, 2, 1); under a threshold of 1 it draws at 0.9.
  const Drawn d = draw_halos(n, {centred(6, {8, 4, 2}, 0, 1)});
  ASSERT_FALSE(d.colour.empty());
  EXPECT_NEAR(d.colour[kCentre].r, 0.9F, 2e-3);
  EXPECT_NEAR(d.colour[kCentre].g, 0.45F, 2e-3);
  EXPECT_NEAR(d.colour[kCentre].b, 0.225F, 2e-3);
  EXPECT_NEAR(d.reactive[kCentre].b, 0.3F, 2e-3);
  EXPECT_EQ(d.reactive[kCentre].r, 0.0F);
}

TEST_F(HaloPixels, IndoorHalosIgnoreTheSchedule) {
  NightLights n = make(LightMode::Tile);
  // Hour 0 is night: a day halo (mask 2) is dark outdoors and lit indoors.
  EXPECT_EQ(brightest(draw_halos(n, {centred(6, {1, 1, 1}, 2, 0)}).colour), 0.0F);
  EXPECT_NEAR(draw_halos(n, {centred(6, {1, 1, 1}, 2, 1)}).colour[kCentre].r, 0.5F, 2e-3);
  EXPECT_NEAR(draw_halos(n, {centred(6, {1, 1, 1}, 8, 0)}).colour[kCentre].r, 0.5F, 2e-3);
  // The origin slot moves the halo: 10 m east is out of this view.
  GpuHalo east = centred(6, {1, 1, 1}, 8, 0);
  east.origin = 1;
  EXPECT_EQ(brightest(draw_halos(n, {east}).colour), 0.0F);
}

// The world's up gives no right to a camera looking straight down: the halo still faces it.
TEST_F(HaloPixels, ACameraLookingStraightDownSeesItsHalos) {
  NightLights n = make(LightMode::Tile);
  const Drawn d =
      draw_halos(n, {GpuHalo{.position = {0, 0, 0}, .colour = {1, 1, 1}, .size = 4, .mask = 15}},
                 looking_down());
  ASSERT_FALSE(d.colour.empty());
  EXPECT_GT(d.colour[kCentre].r, 0.4F);
  EXPECT_EQ(d.colour[0].r, 0.0F);
  for (const auto& p : d.colour) ASSERT_FALSE(std::isnan(p.r));
}

// ---------------------------------------------------------------------------------------------
// The tile light map

constexpr const char* kTileProbe = R"(
@fragment
fn fs_tile(@builtin(position) pixel: vec4f) -> @location(0) vec4f {
  let p = probe_at(pixel);
  return vec4f(tile_light_at(p.world, p.normal), 1.0);
}
)";

class TileLightGpu : public NightLightsGpu {
 protected:
  // Layer l's texels: night (l + 1) / 8 in red, fill (l + 1) / 4 in green, floor `floors[l]`.
  void write_maps(const LightsGpu& g, const std::array<float, 4>& floors) {
    std::vector<std::uint16_t> night(std::size_t{kMapSide} * kMapSide * kMapLayers * 4);
    std::vector<std::uint16_t> fill(night.size());
    for (std::uint32_t l = 0; l < kMapLayers; ++l) {
      for (std::uint32_t t = 0; t < kMapSide * kMapSide; ++t) {
        const std::size_t at = (std::size_t{l} * kMapSide * kMapSide + t) * 4;
        const float n = static_cast<float>(l + 1) / 8;
        const float f = static_cast<float>(l + 1) / 4;
        night[at + 0] = half::from_f32_truncating(n);
        night[at + 1] = half::from_f32_truncating(n / 2);
        night[at + 2] = half::from_f32_truncating(n / 4);
        night[at + 3] = half::from_f32_truncating(floors[l]);
        fill[at + 1] = half::from_f32_truncating(f);
      }
    }
    const auto upload = [&](const Texture& t, const std::vector<std::uint16_t>& texels) {
      queue_.write_texture({.texture = t}, std::as_bytes(std::span(texels)),
                           {.bytes_per_row = kMapSide * 8, .rows_per_image = kMapSide},
                           {kMapSide, kMapSide, kMapLayers});
    };
    upload(g.night_map(), night);
    upload(g.fill_map(), fill);
  }

  std::vector<std::array<float, 4>> run(NightLights& n, std::span<const Probe> probes) {
    const BindGroupLayout prelude = device_.create_bind_group_layout(prelude_layout());
    if (!pipeline_) {
      pipelines::BuildPlan plan{.program = "tile probe"};
      plan.layouts.push_back(
          {.label = "tile probe", .bind_group_layouts = {prelude, {}, {}, n.lights_layout()}});
      plan.pipelines.push_back({.descriptor = probe_pipeline("fs_tile"), .layout = 0});
      auto built = pipelines::build(device_, plan, probe_tables("tile probe", kTileProbe));
      EXPECT_TRUE(built) << built.error().fmt();
      if (!built) return {};
      pipeline_ = std::get<RenderPipeline>(built->at(0));
    }
    std::vector<Probe> all(kSide * kSide);
    std::copy(probes.begin(), probes.end(), all.begin());
    const BindGroup group0 = device_.create_bind_group(
        {.layout = prelude,
         .entries = {{0, BufferBinding{buffer_of(std::vector<float>(84, 0), BufferUsage::Uniform)}},
                     {1, BufferBinding{buffer_of(std::vector<float>(4, 0), BufferUsage::Storage)}},
                     {2, BufferBinding{
                             buffer_with(std::as_bytes(std::span(all)), BufferUsage::Storage)}}}});
    const Texture target =
        device_.create_texture({.size = {kSide, kSide, 1},
                                .format = TextureFormat::Rgba32Float,
                                .usage = TextureUsage::RenderAttachment | TextureUsage::CopySrc});
    CommandEncoder encoder = device_.create_command_encoder();
    RenderPassEncoder pass = encoder.begin_render_pass(
        {.color_attachments = {RenderPassColorAttachment{.view = target.create_view()}}});
    pass.set_pipeline(pipeline_);
    pass.set_bind_group(0, group0);
    pass.set_bind_group(3, n.lights_bind_group());
    pass.draw(3);
    pass.end();
    submit(encoder);
    return as_rgba32f(read_texture(target));
  }

  RenderPipeline pipeline_;
};

TEST_F(TileLightGpu, LightOfTheStoreyAPointStandsIn) {
  NightLights n = make(LightMode::Tile);
  write_maps(n.gpu(), {0, 3, 6, 9});
  n.set_window_corner({-64, -32});
  n.set_uploaded(UploadedMap{.storeys = 4});
  const float night = 0.5F;
  prepare(n, queue_, night);
  const NightTuning& tuning = NIGHT_TUNINGS[lighting::SkyKind::Atmospheric];
  const float wx = night * tuning.light.strength, wy = tuning.fill.strength;
  // Red: night (l + 1) / 8 × wx and no fill; green: (l + 1) / 16 × wx + (l + 1) / 4 × wy.
  const auto red = [&](std::uint32_t layer) { return static_cast<float>(layer + 1) / 8 * wx; };
  const auto green = [&](std::uint32_t layer) {
    return static_cast<float>(layer + 1) / 16 * wx + wy * static_cast<float>(layer + 1) / 4;
  };
  struct Case {
    const char* name;
    Vec3 world;  // tile (10, 20) of the window is scene (-54, y, -12)
    std::uint32_t layer;
    float fade, rise;
  };
  const Case cases[] = {
      {"ground floor", {-54, 0, -12}, 0, 1, 0},
      {"high above the ground floor", {-54, 2.9F, -12}, 0, 1, 0.9F},
      {"just under the first floor", {-54, 2.93F, -12}, 1, 1, 0},
      {"on the first floor", {-54, 3.05F, -12}, 1, 1, 0},
      {"top floor, 3 m up", {-54, 14, -12}, 3, 1, 3},
      {"3 tiles inside the edge", {-64 + 2.5F, 0, -12}, 0, 0.5F, 0},
      {"on the edge", {-64 - 0.5F, 0, -12}, 0, 0, 0},
  };
  std::vector<Probe> probes;
  for (const Case& c : cases) probes.push_back({.world = c.world, .normal = {0, 1, 0}});
  // A normal nudges the tile read: 0.35 tiles toward x.
  probes.push_back({.world = {-64 + 2.15F, 0, -12}, .normal = {1, 0, 0}});
  const auto pixels = run(n, probes);
  ASSERT_GE(pixels.size(), probes.size());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const float scale = c.fade / (1 + c.rise * 0.22F);
    EXPECT_NEAR(pixels[i][0], red(c.layer) * scale, 1e-3 * red(c.layer));
    EXPECT_NEAR(pixels[i][1], green(c.layer) * scale, 1e-3 * green(c.layer));
  }
  EXPECT_NEAR(pixels[std::size(cases)][0], red(0) * 0.5F, 1e-3 * red(0));

  // Fewer storeys held: the upper layers are not read.
  n.set_uploaded(UploadedMap{.storeys = 2});
  prepare(n, queue_, night);
  const auto two = run(n, std::vector<Probe>{{.world = {-54, 14, -12}, .normal = {0, 1, 0}}});
  EXPECT_NEAR(two[0][0], red(1) / (1 + 9 * 0.22F), 1e-3 * red(1));
  // No storeys (point mode, or nothing uploaded): no light.
  n.set_uploaded(std::nullopt);
  prepare(n, queue_, night);
  EXPECT_EQ(run(n, probes)[0][0], 0.0F);
}

TEST_F(TileLightGpu, NoFloorMeansNoRise) {
  NightLights n = make(LightMode::Tile);
  write_maps(n.gpu(), {TileLightMap::kNoFloor, TileLightMap::kNoFloor, TileLightMap::kNoFloor,
                       TileLightMap::kNoFloor});
  n.set_window_corner({0, 0});
  n.set_uploaded(UploadedMap{.storeys = 4});
  prepare(n, queue_, 1);
  const float wx = NIGHT_TUNINGS[lighting::SkyKind::Atmospheric].light.strength;
  const auto pixels = run(n, std::vector<Probe>{{.world = {40, 25, 40}, .normal = {0, 1, 0}}});
  ASSERT_FALSE(pixels.empty());
  EXPECT_NEAR(pixels[0][0], wx / 8, 1e-3 * wx);
}

// A window the night lights place and build themselves (inline, no pool) over one region of two
// storeys, read back through `tile_light_at` at three tile centres on their floors.
TEST_F(TileLightGpu, AnUploadedWindowReadsAsItsTexels) {
  NightLights n = make(LightMode::Tile);
  // An 8 x 8 region: plane 0 at height 0.5 everywhere, plane 1 at 3.5 over a covered 4 x 4 room
  // with a fitting, and a night source on the ground.
  auto t = std::make_shared<qm_assets::OwnedChunkLights>();
  t->planes = {0, 1};
  t->elevations.assign(128, 0.5F);
  t->cover.assign(128, 0);
  for (std::uint32_t z = 2; z < 6; ++z) {
    for (std::uint32_t x = 2; x < 6; ++x) {
      t->elevations[64 + z * 8 + x] = 3.5F;
      t->cover[64 + z * 8 + x] = 1;
    }
  }
  for (std::uint32_t i = 0; i < 64; ++i) {
    if (t->cover[64 + i] == 0) t->elevations[64 + i] = -500.0F;
  }
  t->sources.push_back({.tile_x = 1,
                        .tile_z = 6,
                        .values_16 = {1.0F, 0.7F},
                        .value_24 = 0.4F,
                        .value_28 = 5.0F,
                        .value_32 = 1.0F});
  t->fittings.push_back({.tile_x = 3, .tile_z = 3, .plane = 1});
  const FrameLists lists{.columns = 4,
                         .cell = 16,
                         .home = {0, 0},
                         .regions = std::make_shared<const std::vector<FrameRegion>>(
                             std::vector<FrameRegion>{{.cell = {1, 1},
                                                       .loaded = true,
                                                       .lights = t,
                                                       .light_width = 8,
                                                       .light_depth = 8,
                                                       .origin_slot = 0}}),
                         .resident_revision = 1};
  // The window's north-west tile is (10, 5): the region's corner (16, 16) is window tile (6, 11).
  const std::array<double, 2> viewer{74, 69};
  n.update(device_, queue_, lists, viewer, lighting::SkyKind::Atmospheric);
  n.update(device_, queue_, lists, viewer, lighting::SkyKind::Atmospheric);
  ASSERT_TRUE(n.uploaded());
  EXPECT_EQ(*n.uploaded(), (UploadedMap{.window_x = 10, .window_z = 5, .storeys = 2}));
  const float night = 0.75F;
  prepare(n, queue_, night);

  // The same build on the CPU gives the texels to expect.
  const auto regions = window_regions(lists);
  const TileLightMap map = TileLightMap::build(window_sources(lists, regions, {10, 5}),
                                               {.fill_colour = linear_fill_colour("#ffd9a8"),
                                                .fill_spacing = 4,
                                                .side = 128,
                                                .light_radius = 1},
                                               {10, 5}, true);
  const NightTuning& tuning = NIGHT_TUNINGS[lighting::SkyKind::Atmospheric];
  const float wx = night * tuning.light.strength, wy = tuning.fill.strength;
  struct Spot {
    const char* name;
    std::uint32_t rx, rz, layer;
    float floor;
  };
  const Spot spots[] = {{"beside the source", 2, 6, 0, 0.5F},
                        {"in the room upstairs", 3, 4, 1, 3.5F},
                        {"three tiles east of it", 4, 6, 0, 0.5F}};
  std::vector<Probe> probes;
  for (const Spot& s : spots) {
    probes.push_back(
        {.world = {16.0F + static_cast<float>(s.rx), s.floor, 16.0F + static_cast<float>(s.rz)},
         .normal = {0, 1, 0}});
  }
  const auto pixels = run(n, probes);
  ASSERT_GE(pixels.size(), probes.size());
  for (std::size_t i = 0; i < std::size(spots); ++i) {
    const Spot& s = spots[i];
    SCOPED_TRACE(s.name);
    const std::size_t at = ((std::size_t{s.layer} * 128 + 11 + s.rz) * 128 + 6 + s.rx) * 4;
    std::array<float, 3> want{};
    for (std::size_t k = 0; k < 3; ++k) {
      want[k] = half::to_f32(map.night[at + k]) * wx + half::to_f32(map.fill[at + k]) * wy;
    }
    EXPECT_EQ(half::to_f32(map.night[at + 3]), s.floor);
    EXPECT_GT(want[0], 0.01F);
    for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(pixels[i][k], want[k], 2e-3F * want[k] + 1e-5F);
  }
}

// ---------------------------------------------------------------------------------------------
// The binning through LightsGpu

TEST_F(NightLightsGpu, BinningMatchesTheStatistics) {
  auto made = LightsGpu::create(device_, kSmall);
  ASSERT_TRUE(made);
  LightsGpu& g = *made;
  const PassView view = test_view();
  const std::vector<GpuPointLight> lights = seeded_lights(view, 77);
  const ClusterUniform uniform = cluster_uniform(view, static_cast<std::uint32_t>(lights.size()));
  g.upload_point_lights(queue_, lights, uniform, {});
  EXPECT_EQ(g.point_count(), 200U);
  CommandEncoder encoder = device_.create_command_encoder();
  g.bin_lights(encoder, nullptr);
  submit(encoder);
  const auto words =
      read_records<std::uint32_t>(g.clusters(), false, std::size_t{kFroxels} * kFroxelWords);
  const std::vector<std::uint32_t> cpu = bin_lights(uniform, lights);
  std::uint64_t total = 0, lit = 0;
  std::uint32_t most = 0;
  for (std::uint32_t f = 0; f < kFroxels; ++f) {
    const std::uint32_t* at = words.data() + std::size_t{f} * kFroxelWords;
    const std::uint32_t* want = cpu.data() + std::size_t{f} * kFroxelWords;
    ASSERT_EQ(at[0], want[0]) << "froxel " << f;
    ASSERT_TRUE(std::equal(at + 1, at + 1 + at[0], want + 1)) << "froxel " << f;
    total += at[0];
    lit += at[0] > 0 ? 1 : 0;
    most = std::max(most, at[0]);
  }
  const LightStats stats = light_stats(view, lights);
  EXPECT_EQ(stats.froxel_lights_max, most);
  EXPECT_FLOAT_EQ(stats.froxel_lights_mean, static_cast<float>(static_cast<double>(total) / 3456));
  EXPECT_FLOAT_EQ(stats.froxel_lights_lit_mean,
                  static_cast<float>(static_cast<double>(total) / static_cast<double>(lit)));
}

}  // namespace
}  // namespace qm_render::lights
