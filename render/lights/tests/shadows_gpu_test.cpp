// The sun shadows' GPU side on llvmpipe with 64- and 128-texel tiers: what `create` makes (and
// from clamped settings), the layer views and the comparison sampler as a shader sees them
// through the "shadows" group, what `update` writes, and a shadow cast on the ground: two
// squares drawn into the cascades with the fitted matrices from "shadow frames", copied into
// the sampled array and looked up as the lit shaders do.

#include "render/lights/shadows.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "render/tests/render_gpu.hpp"
#include "render/tests/still.hpp"

namespace qm_render::lights {
namespace {

using namespace qm_gpu;
using cascades::ShadowDirty;

const ShadowSettings kTier{.shadow_size = 128};

math::Vec3 normalised(const math::Vec3& v) {
  const float l = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  return {v[0] / l, v[1] / l, v[2] / l};
}

// The probes' programs. Group 0 is the probe's own; group 2 is the real "shadows" layout, as
// the cooked programs bind it.
constexpr const char* kProbe = R"(
struct Shadows {
  matrices: array<mat4x4f, 4>,
  splits: vec4f,
  texels: vec4f,
  settings: vec4f,
}
struct Slot {
  view_proj: mat4x4f,
  rest: array<vec4f, 28>,
}
struct Probe {
  eye: vec4f,      // the camera, relative to the scene origin
  forward: vec4f,
  sun: vec4f,      // toward the sun
  area: vec4f,     // the ground the target spans: x0, z0, x1, z1
  extent: vec4f,   // the target's width and height
}
@group(0) @binding(0) var<uniform> slots: array<Slot, 4>;
@group(0) @binding(1) var<uniform> probe: Probe;
@group(2) @binding(0) var<uniform> shadows: Shadows;
@group(2) @binding(1) var shadow_maps: texture_depth_2d_array;
@group(2) @binding(2) var shadow_sampler: sampler_comparison;

@vertex fn vs_full(@builtin(vertex_index) i: u32) -> @builtin(position) vec4f {
  let p = vec2f(f32((i << 1u) & 2u), f32(i & 2u));
  return vec4f(p * 2.0 - 1.0, 0.0, 1.0);
}

// Row 0: the uniform's 19 vectors, then the four frame slots' matrix columns. Row 1: pixel x
// compares layer x / 2 at its clear value 0.2 (layer + 1), and (odd x) 0.05 below it.
@fragment fn fs_words(@builtin(position) at: vec4f) -> @location(0) vec4f {
  let x = u32(at.x);
  if (u32(at.y) == 0u) {
    if (x < 16u) { return shadows.matrices[x / 4u][x % 4u]; }
    if (x == 16u) { return shadows.splits; }
    if (x == 17u) { return shadows.texels; }
    if (x == 18u) { return shadows.settings; }
    let s = x - 19u;
    return slots[s / 4u].view_proj[s % 4u];
  }
  let layer = x / 2u;
  let stored = 0.2 * f32(layer + 1u);
  let reference = select(stored, stored - 0.05, (x & 1u) == 1u);
  let lit = textureSampleCompareLevel(shadow_maps, shadow_sampler, vec2f(0.5), i32(layer),
                                      reference);
  return vec4f(lit, 0.0, 0.0, 1.0);
}

// The lit shaders' lookup: cascade, offsets, nine comparison taps, fade. Gives the share of
// sunlight and the cascade (4 for none).
fn sunlight(world: vec3f, n: vec3f, depth: f32) -> vec2f {
  var c = 4u;
  for (var i = 0u; i < 4u; i++) {
    if (depth <= shadows.splits[i]) {
      c = i;
      break;
    }
  }
  if (c == 4u || shadows.settings.y >= 2.0) { return vec2f(1.0, 4.0); }
  let p = world + (n * 1.5 + probe.sun.xyz * 1.0) * shadows.texels[c];
  let clip = shadows.matrices[c] * vec4f(p, 1.0);
  let uv = clip.xy * vec2f(0.5, -0.5) + 0.5;
  var lit = 0.0;
  for (var y = -1; y <= 1; y++) {
    for (var x = -1; x <= 1; x++) {
      let tap = uv + vec2f(f32(x), f32(y)) * shadows.settings.x * shadows.settings.w;
      lit += textureSampleCompareLevel(shadow_maps, shadow_sampler, tap, i32(c), clip.z);
    }
  }
  lit = lit / 9.0;
  let reach = max(max(shadows.splits.x, shadows.splits.y), max(shadows.splits.z, shadows.splits.w));
  var fade = 0.0;
  if (reach > shadows.settings.z) {
    fade = saturate((depth - shadows.settings.z) / (reach - shadows.settings.z));
  }
  return vec2f(mix(lit, 1.0, fade), f32(c));
}

// The ground plane y = 0 seen from above: pixel (x, y) is the ground point at its centre.
@fragment fn fs_ground(@builtin(position) at: vec4f) -> @location(0) vec4f {
  let t = at.xy / probe.extent.xy;
  let world = vec3f(mix(probe.area.x, probe.area.z, t.x), 0.0, mix(probe.area.y, probe.area.w, t.y));
  let depth = dot(world - probe.eye.xyz, probe.forward.xyz);
  let s = sunlight(world, vec3f(0.0, 1.0, 0.0), depth);
  return vec4f(s.x, s.y, depth, 1.0);
}
)";

// Casters drawn as the shadow passes draw them: the cascade's frame slot's view-projection.
constexpr const char* kCaster = R"(
struct Frame {
  view_proj: mat4x4f,
  rest: array<vec4f, 17>,
}
@group(0) @binding(0) var<uniform> frame: Frame;
@vertex fn vs_caster(@location(0) p: vec4f) -> @builtin(position) vec4f {
  return frame.view_proj * vec4f(p.xyz, 1.0);
}
)";

struct ProbeUniform {
  std::array<float, 4> eye{}, forward{}, sun{}, area{}, extent{};
};

std::vector<std::array<float, 4>> as_vec4(const std::vector<std::byte>& bytes) {
  std::vector<std::array<float, 4>> out(bytes.size() / 16);
  std::memcpy(out.data(), bytes.data(), out.size() * 16);
  return out;
}

class ShadowMapsGpu : public qm_render::testing::RenderGpuTest {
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
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    std::istringstream lines(log_.str());
    for (std::string line; std::getline(lines, line);) {
      const auto at = line.find(" qm_render::shadows: ");
      if (line.find(" WARN ") != std::string::npos && at != std::string::npos)
        out.push_back(line.substr(at + 21));
    }
    return out;
  }

  ShadowMaps make(const ShadowSettings& settings = kTier) {
    auto made = ShadowMaps::create(device_, settings);
    EXPECT_TRUE(made) << made.error().fmt();
    return std::move(*made);
  }

  void clear_layer(CommandEncoder& e, const TextureView& layer, float to) {
    e.begin_render_pass(
         {.label = "clear layer",
          .depth_stencil_attachment =
              RenderPassDepthStencilAttachment{.view = layer, .depth_clear_value = to}})
        .end();
  }

  struct Probe {
    BindGroupLayout layout;
    RenderPipeline words, ground;
  };
  Probe probe(const ShadowMaps& maps) {
    ShaderModule module;
    const auto error = caught([&] {
      module = device_.create_shader_module({.label = "probe", .source = WgslSource{kProbe}});
    });
    EXPECT_FALSE(error) << error->to_string();
    Probe p;
    p.layout = device_.create_bind_group_layout(
        {.label = "probe",
         .entries = {{0, ShaderStage::Fragment, BufferBindingLayout{}},
                     {1, ShaderStage::Fragment, BufferBindingLayout{}}}});
    const PipelineLayout layout = device_.create_pipeline_layout(
        {.label = "probe", .bind_group_layouts = {p.layout, {}, maps.layout()}});
    const auto pipeline = [&](const char* fragment) {
      return device_.create_render_pipeline(
          {.label = fragment,
           .layout = layout,
           .vertex = {.module = module, .entry_point = "vs_full"},
           .fragment = FragmentState{.module = module,
                                     .entry_point = fragment,
                                     .targets = {{.format = TextureFormat::Rgba32Float}}}});
    };
    p.words = pipeline("fs_words");
    p.ground = pipeline("fs_ground");
    return p;
  }

  // Draws `pipeline` over a width × height rgba32float target and reads it back.
  std::vector<std::array<float, 4>> run(const Probe& p, const RenderPipeline& pipeline,
                                        const ShadowMaps& maps, const ProbeUniform& u,
                                        std::uint32_t width, std::uint32_t height) {
    const Buffer uniform = buffer_with(std::as_bytes(std::span(&u, 1)), BufferUsage::Uniform);
    const BindGroup group = device_.create_bind_group(
        {.label = "probe",
         .layout = p.layout,
         .entries = {{0, BufferBinding{maps.frames()}}, {1, BufferBinding{uniform}}}});
    const Texture target =
        device_.create_texture({.label = "probe target",
                                .size = {width, height, 1},
                                .format = TextureFormat::Rgba32Float,
                                .usage = TextureUsage::RenderAttachment | TextureUsage::CopySrc});
    CommandEncoder e = device_.create_command_encoder();
    RenderPassEncoder pass = e.begin_render_pass(
        {.label = "probe",
         .color_attachments = {RenderPassColorAttachment{.view = target.create_view()}}});
    pass.set_pipeline(pipeline);
    pass.set_bind_group(0, group);
    pass.set_bind_group(2, maps.bind_group());
    pass.draw(3);
    pass.end();
    submit(e);
    return as_vec4(read_texture(target));
  }

  std::ostringstream log_;
};

// ---------------------------------------------------------------------------------------------
// create

TEST_F(ShadowMapsGpu, CreateMakesEveryObject) {
  ShadowMaps m = make();
  EXPECT_EQ(m.count(), 4U);
  EXPECT_EQ(m.map_size(), 128U);
  const ShadowDescriptors d = ShadowMaps::descriptors(128, 4);
  struct TextureRow {
    const TextureDescriptor& descriptor;
    const Texture& texture;
    const char* label;
    TextureUsages usage;
  };
  const TextureRow textures[] = {
      {d.sampled, m.sampled(), "shadow cascades",
       TextureUsage::RenderAttachment | TextureUsage::TextureBinding | TextureUsage::CopyDst},
      {d.cached, m.cached(), "static shadow cascades",
       TextureUsage::RenderAttachment | TextureUsage::CopySrc},
  };
  for (const TextureRow& r : textures) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(r.descriptor.label, r.label);
    EXPECT_EQ(r.descriptor.usage, r.usage);
    EXPECT_EQ(r.descriptor.format, TextureFormat::Depth32Float);
    EXPECT_EQ(r.texture.size().width, 128U);
    EXPECT_EQ(r.texture.size().height, 128U);
    EXPECT_EQ(r.texture.size().depth_or_array_layers, 4U);
    EXPECT_EQ(r.texture.format(), TextureFormat::Depth32Float);
    EXPECT_EQ(r.texture.usage(), r.usage);
    EXPECT_EQ(r.texture.mip_level_count(), 1U);
    EXPECT_EQ(r.texture.sample_count(), 1U);
  }
  EXPECT_EQ(d.array_view.label, "shadow cascades");
  EXPECT_EQ(d.array_view.dimension, TextureViewDimension::D2Array);
  EXPECT_EQ(m.array_view().texture(), m.sampled());

  struct BufferRow {
    const BufferDescriptor& descriptor;
    const Buffer& buffer;
    const char* label;
    std::uint64_t size;
  };
  const BufferRow buffers[] = {{d.uniform, m.uniform(), "shadows", 304},
                               {d.frames, m.frames(), "shadow frames", 2048}};
  for (const BufferRow& r : buffers) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(r.descriptor.label, r.label);
    EXPECT_EQ(r.buffer.size(), r.size);
    EXPECT_EQ(r.buffer.usage(), BufferUsage::Uniform | BufferUsage::CopyDst);
  }

  EXPECT_EQ(d.sampler.label, "shadow");
  for (const AddressMode mode :
       {d.sampler.address_mode_u, d.sampler.address_mode_v, d.sampler.address_mode_w})
    EXPECT_EQ(mode, AddressMode::ClampToEdge);
  EXPECT_EQ(d.sampler.mag_filter, FilterMode::Linear);
  EXPECT_EQ(d.sampler.min_filter, FilterMode::Linear);
  EXPECT_EQ(d.sampler.mipmap_filter, FilterMode::Nearest);
  EXPECT_EQ(d.sampler.lod_min_clamp, 0.0F);
  EXPECT_EQ(d.sampler.lod_max_clamp, 32.0F);
  EXPECT_EQ(d.sampler.compare, CompareFunction::GreaterEqual);

  EXPECT_EQ(d.layout.label, "shadows");
  ASSERT_EQ(d.layout.entries.size(), 3U);
  for (std::uint32_t b = 0; b < 3; ++b) {
    EXPECT_EQ(d.layout.entries[b].binding, b);
    EXPECT_EQ(d.layout.entries[b].visibility, ShaderStages(ShaderStage::Fragment));
  }
  const auto* uniform = std::get_if<BufferBindingLayout>(&d.layout.entries[0].type);
  ASSERT_TRUE(uniform);
  EXPECT_EQ(uniform->type, BufferBindingType::Uniform);
  const auto* maps = std::get_if<TextureBindingLayout>(&d.layout.entries[1].type);
  ASSERT_TRUE(maps);
  EXPECT_EQ(maps->sample_type, TextureSampleType::Depth);
  EXPECT_EQ(maps->view_dimension, TextureViewDimension::D2Array);
  EXPECT_FALSE(maps->multisampled);
  const auto* sampler = std::get_if<SamplerBindingLayout>(&d.layout.entries[2].type);
  ASSERT_TRUE(sampler);
  EXPECT_EQ(sampler->type, SamplerBindingType::Comparison);

  ASSERT_EQ(m.sampled_layers().size(), 4U);
  ASSERT_EQ(m.cached_layers().size(), 4U);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(m.sampled_layers()[i].texture(), m.sampled());
    EXPECT_EQ(m.cached_layers()[i].texture(), m.cached());
  }
  EXPECT_TRUE(m.bind_group());
  // Two shadow culls of four views, one per cascade, whatever the count.
  for (scene::Cull* cull : {&m.cascade_cull(), &m.casters_cull()}) {
    EXPECT_TRUE(cull->shadow());
    EXPECT_EQ(cull->views().size(), 4U);
  }
  EXPECT_FALSE(m.last_fit());
  EXPECT_EQ(m.redraw_word(), 0U);
  EXPECT_TRUE(warnings().empty());
}

TEST_F(ShadowMapsGpu, SettingsOutsideTheirRangesMakeTheClampedObjects) {
  struct Row {
    ShadowSettings settings;
    std::uint32_t side, layers;
    const char* warning;
  };
  const Row rows[] = {
      {{.cascades = 0, .shadow_size = 64},
       64,
       1,
       "the shadow cascade count 0 is not 1 to 4; using 1"},
      {{.cascades = 5, .shadow_size = 64},
       64,
       4,
       "the shadow cascade count 5 is not 1 to 4; using 4"},
      {{.cascades = 2, .shadow_size = 0}, 1, 2, "the shadow map size 0 is not 1 to 16384; using 1"},
  };
  ASSERT_EQ(device_.limits().max_texture_dimension_2d, 16384U);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.warning);
    log_.str("");
    ShadowMaps m = make(r.settings);
    EXPECT_EQ(m.count(), r.layers);
    EXPECT_EQ(m.map_size(), r.side);
    for (const Texture* t : {&m.sampled(), &m.cached()}) {
      EXPECT_EQ(t->size().width, r.side);
      EXPECT_EQ(t->size().depth_or_array_layers, r.layers);
    }
    EXPECT_EQ(m.sampled_layers().size(), r.layers);
    EXPECT_EQ(m.cached_layers().size(), r.layers);
    EXPECT_EQ(m.cascade_cull().views().size(), 4U);
    EXPECT_EQ(m.casters_cull().views().size(), 4U);
    EXPECT_EQ(warnings(), std::vector<std::string>{r.warning});
    // The state works on what was made: the first update redraws every layer there is.
    m.update(queue_, {.viewport = {64, 64}}, normalised({0.2F, 0.9F, 0.1F}), {}, {});
    std::uint32_t word = 0;
    for (std::uint32_t i = 0; i < r.layers; ++i) word |= 1U << (8 * i);
    EXPECT_EQ(m.redraw_word(), word);
  }
  // A device limit below the size.
  log_.str("");
  Limits limits = device_.limits();
  limits.max_texture_dimension_2d = 32;
  auto made = ShadowMaps::create(device_, kTier, limits);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->sampled().size().width, 32U);
  EXPECT_EQ(warnings(),
            std::vector<std::string>{"the shadow map size 128 is not 1 to 32; using 32"});
}

// Each layer view reaches its own layer: the cached layers read back, and the sampled layers
// compared through the "shadows" group as the lit shaders bind it, at their clear value
// (greater-or-equal: lit) and below it (shadowed).
TEST_F(ShadowMapsGpu, EachLayerViewIsItsLayerAndTheSamplerComparesGreaterOrEqual) {
  const ShadowMaps m = make({.cascades = 3, .shadow_size = 64});
  CommandEncoder e = device_.create_command_encoder();
  for (std::uint32_t i = 0; i < 3; ++i) {
    clear_layer(e, m.sampled_layers()[i], 0.2F * static_cast<float>(i + 1));
    clear_layer(e, m.cached_layers()[i], 0.1F * static_cast<float>(i + 1));
  }
  submit(e);
  for (std::uint32_t i = 0; i < 3; ++i) {
    const std::vector<float> depths = testing::from_f32(read_texture(m.cached(), 0, i));
    ASSERT_EQ(depths.size(), 64U * 64U);
    EXPECT_TRUE(
        std::ranges::all_of(depths, [&](float v) { return v == 0.1F * static_cast<float>(i + 1); }))
        << "cached layer " << i;
  }
  const Probe p = probe(m);
  const auto pixels = run(p, p.words, m, {}, 6, 2);
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(pixels[6 + 2 * i][0], 1.0F) << "layer " << i << " at its own depth";
    EXPECT_EQ(pixels[6 + 2 * i + 1][0], 0.0F) << "layer " << i << " below it";
  }
}

// ---------------------------------------------------------------------------------------------
// update

TEST_F(ShadowMapsGpu, UpdateWritesTheUniformAndOnlyTheRedrawnSlots) {
  ShadowMaps m = make({.cascades = 2, .shadow_size = 64});
  const Probe p = probe(m);
  // A pattern in every slot shows which ones an update writes.
  std::vector<float> pattern(2048 / 4);
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = 1000.0F + static_cast<float>(i);
  queue_.write_buffer(m.frames(), 0, std::as_bytes(std::span(pattern)));
  const auto pattern_column = [&](std::size_t slot, std::size_t column) {
    const std::size_t at = slot * 128 + column * 4;
    return std::array<float, 4>{pattern[at], pattern[at + 1], pattern[at + 2], pattern[at + 3]};
  };
  const ShadowCamera camera{
      .position = {1, 2, 3}, .forward = normalised({0.3F, -0.2F, -1}), .viewport = {160, 90}};
  const math::Vec3 sun = normalised({0.3F, 0.8F, 0.2F});
  const math::DVec3 origin{512.0, 0.0, -256.0};

  const auto check = [&](const char* when, std::array<bool, 4> written) {
    SCOPED_TRACE(when);
    ASSERT_TRUE(m.last_fit());
    const auto& fit = *m.last_fit();
    const auto words = run(p, p.words, m, {}, 35, 1);
    const ShadowUniform want =
        pack_shadow_uniform(fit, {12, 32, 80, 200}, 2, 64, m.state().pcf_texels(), m.mode());
    for (std::size_t x = 0; x < 16; ++x) {
      const std::size_t c = x % 4;
      EXPECT_EQ(words[x], (std::array<float, 4>{
                              want.matrices[x / 4][4 * c], want.matrices[x / 4][4 * c + 1],
                              want.matrices[x / 4][4 * c + 2], want.matrices[x / 4][4 * c + 3]}))
          << "matrix column " << x;
    }
    EXPECT_EQ(words[16], want.splits);
    EXPECT_EQ(words[17], want.texels);
    EXPECT_EQ(words[18], want.settings);
    for (std::size_t slot = 0; slot < 4; ++slot) {
      for (std::size_t c = 0; c < 4; ++c) {
        const auto& got = words[19 + 4 * slot + c];
        if (written[slot]) {
          const auto& vp = fit[slot].view_proj;
          EXPECT_EQ(got,
                    (std::array<float, 4>{vp[4 * c], vp[4 * c + 1], vp[4 * c + 2], vp[4 * c + 3]}))
              << "slot " << slot;
        } else {
          EXPECT_EQ(got, pattern_column(slot, c)) << "slot " << slot;
        }
      }
    }
  };

  m.update(queue_, camera, sun, origin, {});
  EXPECT_EQ(m.redraw(), (std::array<std::uint8_t, 4>{1, 1, 0, 0}));
  check("the first update", {true, true, false, false});

  // Nothing redrawn: the slots keep what they hold, the uniform is written again.
  queue_.write_buffer(m.frames(), 0, std::as_bytes(std::span(pattern)));
  m.nudge_pcf(3);
  m.update(queue_, camera, sun, origin, {});
  EXPECT_EQ(m.redraw_word(), 0U);
  check("a steady frame", {false, false, false, false});

  // Off writes the uniform with the mode and no slot.
  m.cycle_mode();
  m.cycle_mode();
  ShadowDirty all;
  all.kind = ShadowDirty::Kind::All;
  m.update(queue_, camera, sun, origin, all);
  EXPECT_EQ(m.mode(), ShadowMode::Off);
  EXPECT_EQ(m.redraw_word(), 0U);
  check("mode off", {false, false, false, false});

  // Back on: both cascades in use are redrawn once.
  m.cycle_mode();
  m.update(queue_, camera, sun, origin, {});
  EXPECT_EQ(m.redraw_word(), 0x0101U);
  check("on again", {true, true, false, false});

  // The seam's figures are the state's.
  EXPECT_EQ(m.hud_shadows(), m.state().hud_shadows());
  EXPECT_EQ(m.hud_shadows().redrawn, (std::array<std::uint64_t, 4>{2, 2, 0, 0}));
  EXPECT_EQ(m.hud_shadows().hits, (std::array<std::uint64_t, 4>{1, 1, 0, 0}));
  m.count_copies(2);
  EXPECT_EQ(m.sun_shadow_report(), m.state().sun_shadow_report());
  EXPECT_EQ(m.sun_shadow_report().copies, 2U);
}

TEST_F(ShadowMapsGpu, UpdateWritesAnUnchangedUniformOnce) {
  ShadowMaps m = make({.cascades = 2, .shadow_size = 64});
  const Probe p = probe(m);
  const ShadowCamera camera{
      .position = {1, 2, 3}, .forward = normalised({0.3F, -0.2F, -1}), .viewport = {160, 90}};
  const math::Vec3 sun = normalised({0.3F, 0.8F, 0.2F});
  const math::DVec3 origin{512.0, 0.0, -256.0};
  m.update(queue_, camera, sun, origin, {});

  // A pattern over the uniform shows whether an update writes it.
  std::vector<float> pattern(sizeof(ShadowUniform) / 4);
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = 2000.0F + static_cast<float>(i);
  queue_.write_buffer(m.uniform(), 0, std::as_bytes(std::span(pattern)));
  m.update(queue_, camera, sun, origin, {});
  auto words = run(p, p.words, m, {}, 35, 1);
  EXPECT_EQ(words[16], (std::array<float, 4>{2064, 2065, 2066, 2067})) << "same bytes: kept";

  // A changed uniform is written whole.
  m.nudge_pcf(1);
  m.update(queue_, camera, sun, origin, {});
  words = run(p, p.words, m, {}, 35, 1);
  const ShadowUniform want = pack_shadow_uniform(*m.last_fit(), {12, 32, 80, 200}, 2, 64,
                                                 m.state().pcf_texels(), m.mode());
  EXPECT_EQ(words[16], want.splits);
  EXPECT_EQ(words[18], want.settings);
}

// ---------------------------------------------------------------------------------------------
// A shadow on the ground

// An axis-aligned horizontal square: centre x, height, centre z, half side.
struct Square {
  float x, y, z, half;
};

// Whether the ray from ground point (x, 0, z) toward the sun meets a square.
bool in_shadow(float x, float z, const math::Vec3& sun, std::span<const Square> squares) {
  for (const Square& s : squares) {
    const float t = s.y / sun[1];
    if (std::abs(x + t * sun[0] - s.x) <= s.half && std::abs(z + t * sun[2] - s.z) <= s.half)
      return true;
  }
  return false;
}

TEST_F(ShadowMapsGpu, ASquareAboveTheGroundCastsItsShadowWhereTheSunPutsIt) {
  constexpr std::uint32_t kSide = 128;
  ShadowMaps m = make(kTier);
  const ShadowCamera camera{
      .position = {0, 6, 4}, .forward = normalised({0, -0.35F, -1}), .viewport = {256, 144}};
  const math::Vec3 sun = normalised({0.4F, 0.8F, 0.3F});
  m.update(queue_, camera, sun, {1000.0, 0.0, -2000.0}, {});
  ASSERT_EQ(m.redraw_word(), 0x01010101U);

  // The first square's shadow falls in cascade 0, the second's in cascade 1.
  const Square squares[] = {{0, 1.5F, -3, 1.5F}, {4, 3, -22, 3}};
  std::vector<float> corners;
  for (const Square& s : squares) {
    const float x0 = s.x - s.half, x1 = s.x + s.half, z0 = s.z - s.half, z1 = s.z + s.half;
    for (const auto& [x, z] : {std::pair{x0, z0}, {x1, z0}, {x1, z1}, {x0, z0}, {x1, z1}, {x0, z1}})
      corners.insert(corners.end(), {x, s.y, z, 1.0F});
  }
  const Buffer vertices = buffer_of(corners, BufferUsage::Vertex);
  ShaderModule caster;
  const auto error = caught([&] {
    caster = device_.create_shader_module({.label = "caster", .source = WgslSource{kCaster}});
  });
  ASSERT_FALSE(error) << error->to_string();
  const BindGroupLayout frame_layout = device_.create_bind_group_layout(
      {.label = "caster frame", .entries = {{0, ShaderStage::Vertex, BufferBindingLayout{}}}});
  const RenderPipeline draw = device_.create_render_pipeline(
      {.label = "caster",
       .layout = device_.create_pipeline_layout({.bind_group_layouts = {frame_layout}}),
       .vertex = {.module = caster,
                  .entry_point = "vs_caster",
                  .buffers = {{.array_stride = 16,
                               .attributes = {{.format = VertexFormat::Float32x4}}}}},
       .depth_stencil = DepthStencilState{.format = TextureFormat::Depth32Float,
                                          .depth_write_enabled = true,
                                          .depth_compare = CompareFunction::Greater}});
  // The static layers of the flagged cascades, then their copies into the sampled array.
  CommandEncoder e = device_.create_command_encoder();
  for (std::uint32_t i = 0; i < 4; ++i) {
    const BindGroup frame = device_.create_bind_group(
        {.label = "caster frame",
         .layout = frame_layout,
         .entries = {{0, BufferBinding{m.frames(), kShadowFrameSlotBytes * i, sizeof(Frame)}}}});
    RenderPassEncoder pass =
        e.begin_render_pass({.label = "shadow cascade",
                             .depth_stencil_attachment = RenderPassDepthStencilAttachment{
                                 .view = m.cached_layers()[i], .depth_clear_value = 0.0F}});
    pass.set_pipeline(draw);
    pass.set_bind_group(0, frame);
    pass.set_vertex_buffer(0, vertices);
    pass.draw(12);
    pass.end();
    e.copy_texture_to_texture({.texture = m.cached(), .origin = {0, 0, i}},
                              {.texture = m.sampled(), .origin = {0, 0, i}}, {128, 128, 1});
  }
  submit(e);

  const std::array<float, 4> area{-6, -36, 6, 0};  // x0, z0, x1, z1
  const Probe p = probe(m);
  const ProbeUniform u{.eye = {0, 6, 4, 1},
                       .forward = {camera.forward[0], camera.forward[1], camera.forward[2], 0},
                       .sun = {sun[0], sun[1], sun[2], 0},
                       .area = area,
                       .extent = {kSide, kSide, 0, 0}};
  const auto pixels = run(p, p.ground, m, u, kSide, kSide);

  const ShadowUniform uniform =
      pack_shadow_uniform(*m.last_fit(), kTier.cascade_splits, 4, 128, 1.0F, ShadowMode::On);
  const std::array<std::array<float, 3>, 5> tints{{{1.0F, 0.25F, 0.25F},
                                                   {0.25F, 1.0F, 0.25F},
                                                   {0.3F, 0.45F, 1.0F},
                                                   {1.0F, 0.9F, 0.2F},
                                                   {1, 1, 1}}};
  std::vector<testing::Rgba> still;
  std::size_t checked = 0, shadowed = 0;
  for (std::uint32_t y = 0; y < kSide; ++y) {
    for (std::uint32_t x = 0; x < kSide; ++x) {
      const auto& got = pixels[y * kSide + x];
      const float gx = area[0] + (area[2] - area[0]) * (static_cast<float>(x) + 0.5F) / kSide;
      const float gz = area[1] + (area[3] - area[1]) * (static_cast<float>(y) + 0.5F) / kSide;
      const auto c = static_cast<std::size_t>(got[1]);
      const auto& tint = tints[std::min<std::size_t>(c, 4)];
      const float light = 0.25F + 0.75F * got[0];
      still.push_back({tint[0] * light, tint[1] * light, tint[2] * light, 1});
      // Away from the cascades' ends and the shadows' edges (the lookup's offsets and taps
      // reach about three texels), the share is 0 or 1 exactly.
      const float depth = got[2];
      const auto want_cascade = shadow_cascade(uniform, depth);
      if (std::ranges::any_of(uniform.splits, [&](float s) { return std::abs(depth - s) < 0.1F; }))
        continue;
      ASSERT_TRUE(want_cascade);
      EXPECT_EQ(c, *want_cascade) << x << ", " << y;
      const float margin = 3.5F * uniform.texels[c];
      const bool centre = in_shadow(gx, gz, sun, squares);
      bool edge = false;
      for (int i = -2; i <= 2; ++i)
        for (int k = -2; k <= 2; ++k)
          edge = edge || in_shadow(gx + margin * static_cast<float>(i) / 2,
                                   gz + margin * static_cast<float>(k) / 2, sun, squares) != centre;
      if (edge) continue;
      ++checked;
      shadowed += centre ? 1 : 0;
      EXPECT_EQ(got[0], centre ? 0.0F : 1.0F) << "ground at " << gx << ", " << gz;
    }
  }
  testing::write_still("shadows_two_squares", kSide, kSide, still);
  EXPECT_GT(checked, kSide * kSide / 2);
  EXPECT_GT(shadowed, 250U);
}

}  // namespace
}  // namespace qm_render::lights
