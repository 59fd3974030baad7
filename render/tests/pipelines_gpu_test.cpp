// The pipeline builders on the software Vulkan device: every family built once from the
// stand-in programs against layouts made as their callers make them, device refusals, and the
// test triangle's pixels.

#include <cmath>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "render/pipelines.hpp"
#include "render/tests/render_gpu.hpp"
#include "render/tests/standin_shaders.hpp"
#include "render/tests/still.hpp"

namespace qm_render::pipelines {
namespace {

using namespace qm_gpu;
using testing::RenderGpuTest;
using testing::standin_tables;

// Stage sets used as binding visibilities below; kBoth means visible to the vertex and fragment
// stages.
constexpr ShaderStages kVertex = ShaderStage::Vertex;
constexpr ShaderStages kFragment = ShaderStage::Fragment;
constexpr ShaderStages kBoth = ShaderStage::Vertex | ShaderStage::Fragment;
constexpr ShaderStages kCompute = ShaderStage::Compute;

// A uniform-buffer entry at the given binding.
BindGroupLayoutEntry uniform(std::uint32_t binding, ShaderStages visibility) {
  return {binding, visibility, BufferBindingLayout{.type = BufferBindingType::Uniform}};
}
// A storage-buffer entry. It is read-only unless read_only is false, in which case the shader may
// write it.
BindGroupLayoutEntry storage(std::uint32_t binding, ShaderStages visibility,
                             bool read_only = true) {
  return {binding, visibility,
          BufferBindingLayout{.type = read_only ? BufferBindingType::ReadOnlyStorage
                                                : BufferBindingType::Storage}};
}
// A texture entry that defaults to a filterable float, single-sampled 2D view, the form most
// layouts below use.
BindGroupLayoutEntry texture(std::uint32_t binding, ShaderStages visibility,
                             TextureSampleType type = TextureSampleType::Float,
                             TextureViewDimension dimension = TextureViewDimension::D2,
                             bool multisampled = false) {
  return {binding, visibility, TextureBindingLayout{type, dimension, multisampled}};
}
// A sampler entry that defaults to filtering; the shadow layouts pass Comparison instead.
BindGroupLayoutEntry sampler(std::uint32_t binding, ShaderStages visibility,
                             SamplerBindingType type = SamplerBindingType::Filtering) {
  return {binding, visibility, SamplerBindingLayout{type}};
}

// The layouts the scene, texture table, sun shadows and night lights make for the cooked
// programs (array-texture mode).
struct CookedLayouts {
  BindGroupLayout scene, textures, shadows, lights;
};

// The scene layout has a uniform at 0 and storage buffers at 1–13. Binding 8 is visible to both
// stages, bindings 10 and 11 to the fragment stage only, and the rest to the vertex stage only.
CookedLayouts cooked_layouts(Device& device) {
  std::vector<BindGroupLayoutEntry> scene{uniform(0, kBoth)};
  for (std::uint32_t b = 1; b <= 13; ++b) {
    const ShaderStages v = b == 8 ? kBoth : (b == 10 || b == 11) ? kFragment : kVertex;
    scene.push_back(storage(b, v));
  }
  // Two samplers first, then eight float 2D-array textures at bindings 2–9, matching array-texture
  // mode.
  std::vector<BindGroupLayoutEntry> textures{sampler(0, kFragment), sampler(1, kFragment)};
  for (std::uint32_t b = 2; b <= 9; ++b)
    textures.push_back(
        texture(b, kFragment, TextureSampleType::Float, TextureViewDimension::D2Array));
  return {
      .scene = device.create_bind_group_layout({.label = "scene", .entries = scene}),
      .textures = device.create_bind_group_layout({.label = "textures", .entries = textures}),
      .shadows = device.create_bind_group_layout(
          {.label = "sun shadows",
           .entries = {uniform(0, kBoth),
                       texture(1, kFragment, TextureSampleType::Depth,
                               TextureViewDimension::D2Array),
                       sampler(2, kFragment, SamplerBindingType::Comparison)}}),
      .lights = device.create_bind_group_layout(
          {.label = "night lights",
           .entries =
               {uniform(0, kBoth),
                texture(1, kFragment, TextureSampleType::Float, TextureViewDimension::D2Array),
                texture(2, kFragment, TextureSampleType::Float, TextureViewDimension::D2Array),
                sampler(3, kFragment), storage(4, kBoth), storage(5, kBoth), storage(6, kBoth),
                uniform(7, kBoth), uniform(8, kBoth),
                texture(9, kFragment, TextureSampleType::Depth, TextureViewDimension::D2Array),
                sampler(10, kFragment, SamplerBindingType::Comparison)}}),
  };
}

// A pipeline counts as made only when its handle converts to true and it holds a non-null
// implementation.
bool valid(const RenderPipeline& p) { return static_cast<bool>(p) && p.impl() != nullptr; }

// Every pipeline of a builder's record is made and none carries an error: the error scopes of
// the builder caught nothing and nothing reached the uncaptured handler (checked on tear-down).
TEST_F(RenderGpuTest, SceneFamilyBuildsFromTheStandInProgram) {
  const CookedLayouts l = cooked_layouts(device_);
  const auto built = scene(device_, "cooked_arrays",
                           {.label = "cooked_arrays",
                            .scene = l.scene,
                            .textures = l.textures,
                            .shadows = l.shadows,
                            .lights = l.lights,
                            .prepass = true,
                            .frame = {.sample_count = 1, .motion = true}},
                           standin_tables());
  ASSERT_TRUE(built) << built.error().fmt();
  const ScenePipelines& s = *built;
  // These maps hold 44 keyed entries, and with the halos that makes 45. The next check finds only
  // 34 distinct implementations, so some keys share one pipeline.
  EXPECT_EQ(s.world.size(), 11u);
  EXPECT_EQ(s.characters.size(), 9u);
  EXPECT_EQ(s.prepass.size(), 8u);
  EXPECT_EQ(s.character_prepass.size(), 4u);
  EXPECT_EQ(s.blend.size(), 2u);
  EXPECT_EQ(s.shadow_casters.size(), 10u);
  EXPECT_TRUE(valid(s.halos));
  // Distinctness is judged by the address of each implementation, not by handle equality.
  std::set<const void*> distinct;
  for (const auto* map :
       {&s.world, &s.characters, &s.prepass, &s.character_prepass, &s.blend, &s.shadow_casters})
    for (const auto& [key, p] : *map) {
      EXPECT_TRUE(valid(p));
      distinct.insert(p.impl().get());
    }
  distinct.insert(s.halos.impl().get());
  EXPECT_EQ(distinct.size(), 34u) << "each pipeline made once";
  // Opaque characters reuse the world's dithered pipeline, and the character terrain prepass
  // reuses the scene's terrain prepass, for both values of the second key field.
  for (bool ds : {false, true}) {
    EXPECT_EQ(s.characters.at({PipelineClass::Opaque, ds}),
              s.world.at({PipelineClass::Dithered, ds}));
    EXPECT_EQ(s.character_prepass.at({PipelineClass::Terrain, ds}),
              s.prepass.at({PipelineClass::Terrain, ds}));
  }

  // Without motion the programs still write location 1, which then has no target; with four
  // samples and no prepass the family is the other shape the renderer may ask for.
  const auto other = scene(device_, "cooked_arrays",
                           {.label = "cooked_arrays",
                            .scene = l.scene,
                            .textures = l.textures,
                            .shadows = l.shadows,
                            .lights = l.lights,
                            .prepass = false,
                            .frame = {.sample_count = 4, .motion = false}},
                           standin_tables());
  ASSERT_TRUE(other) << other.error().fmt();
  // With prepass false the prepass map stays empty, while the world family keeps all 11 entries.
  EXPECT_TRUE(other->prepass.empty());
  EXPECT_EQ(other->world.size(), 11u);
}

TEST_F(RenderGpuTest, EveryOtherBuilderBuildsFromItsStandIn) {
  const auto& tables = standin_tables();
  const FrameFormat single{.sample_count = 1, .motion = true};
  const FrameFormat msaa{.sample_count = 4, .motion = false};
  const CookedLayouts cooked = cooked_layouts(device_);

  std::vector<BindGroupLayoutEntry> cull_entries{uniform(0, kCompute)};
  // The cull layout has a uniform at 0, read-only storage at 1–6, and writable storage at 7–11.
  for (std::uint32_t b = 1; b <= 11; ++b) cull_entries.push_back(storage(b, kCompute, b <= 6));
  const auto c =
      cull(device_, "cull", device_.create_bind_group_layout({.entries = cull_entries}), tables);
  ASSERT_TRUE(c) << c.error().fmt();
  // The three compute pipelines, count, offsets and scatter, must all be present.
  EXPECT_TRUE(c->count && c->offsets && c->scatter);

  // The skinning layout has three read-only inputs followed by two writable outputs.
  const auto skin =
      skinning(device_, "skinning",
               device_.create_bind_group_layout(
                   {.entries = {storage(0, kCompute), storage(1, kCompute), storage(2, kCompute),
                                storage(3, kCompute, false), storage(4, kCompute, false)}}),
               tables);
  ASSERT_TRUE(skin) << skin.error().fmt();

  const auto bins = clusters(
      device_, "clusters",
      device_.create_bind_group_layout(
          {.entries = {uniform(0, kCompute), storage(1, kCompute), storage(2, kCompute, false)}}),
      tables);
  ASSERT_TRUE(bins) << bins.error().fmt();

  const BindGroupLayout water_layout = device_.create_bind_group_layout(
      {.entries = {uniform(0, kBoth), storage(1, kVertex), storage(2, kVertex),
                   texture(3, kFragment), sampler(4, kFragment),
                   texture(5, kFragment, TextureSampleType::Uint), texture(6, kFragment),
                   texture(7, kFragment), texture(8, kFragment), sampler(9, kFragment),
                   sampler(10, kFragment)}});
  // Water is built once per frame format, single-sampled with motion and four-sampled without it,
  // and each build must yield all three variants.
  for (const FrameFormat& frame : {single, msaa}) {
    const auto w = water(device_, "water", water_layout, frame, tables);
    ASSERT_TRUE(w) << w.error().fmt();
    EXPECT_TRUE(w->open_sea && w->sea && w->authored);
  }

  for (std::uint32_t samples : {1u, 4u}) {
    const bool ms = samples > 1;
    // A multisampled source must be bound as unfilterable float, and both textures carry the
    // multisampled flag that matches the program's sample count.
    const BindGroupLayout copy_layout = device_.create_bind_group_layout(
        {.entries = {
             uniform(0, kFragment),
             texture(1, kFragment,
                     ms ? TextureSampleType::UnfilterableFloat : TextureSampleType::Float,
                     TextureViewDimension::D2, ms),
             texture(2, kFragment, TextureSampleType::Depth, TextureViewDimension::D2, ms)}});
    // Without a block (the uniform's) and made for one.
    for (std::uint32_t block : {0u, 4u}) {
      const auto p = copy(device_, copy_program(samples), copy_layout, tables, block);
      ASSERT_TRUE(p) << p.error().fmt();
    }
  }

  const BindGroupLayout sky_layout =
      device_.create_bind_group_layout({.entries = {uniform(0, kBoth)}});
  for (const FrameFormat& frame : {single, msaa}) {
    const auto s = sky(device_, "sky", sky_layout, frame, tables);
    ASSERT_TRUE(s) << s.error().fmt();
  }

  for (const FrameFormat& frame : {single, msaa}) {
    const bool ms = frame.sample_count > 1;
    // The depth texture's multisampled flag follows the frame, so the one-sample and four-sample
    // programs each get a matching layout.
    const BindGroupLayout particle_layout = device_.create_bind_group_layout(
        {.entries = {uniform(0, kBoth), texture(1, kFragment, TextureSampleType::Depth,
                                                TextureViewDimension::D2, ms)}});
    // Particles also take the cooked night-lights layout, next to their own layout.
    const auto p = particles(device_, particles_program(frame.sample_count), particle_layout,
                             cooked.lights, frame, tables);
    ASSERT_TRUE(p) << p.error().fmt();
    EXPECT_TRUE(p->drift && p->plume && p->sparks && p->moths);
  }

  // GTAO takes two layouts, a depth-and-uniform one and one with two float textures.
  const auto g = gtao(
      device_, "gtao",
      device_.create_bind_group_layout(
          {.entries = {texture(0, kFragment, TextureSampleType::Depth), uniform(1, kFragment)}}),
      device_.create_bind_group_layout({.entries = {texture(0, kFragment), texture(1, kFragment)}}),
      tables);
  ASSERT_TRUE(g) << g.error().fmt();

  const auto b = bloom(
      device_, "bloom",
      device_.create_bind_group_layout({.entries = {texture(0, kFragment), sampler(1, kFragment)}}),
      tables);
  ASSERT_TRUE(b) << b.error().fmt();

  const auto t =
      taa(device_, "taa",
          device_.create_bind_group_layout(
              {.entries = {texture(0, kFragment), texture(1, kFragment, TextureSampleType::Depth),
                           texture(2, kFragment), texture(3, kFragment), uniform(4, kFragment),
                           sampler(5, kFragment)}}),
          tables);
  ASSERT_TRUE(t) << t.error().fmt();

  // Tonemap is built for a Bgra8UnormSrgb target.
  const auto tm = tonemap(
      device_, "tonemap",
      device_.create_bind_group_layout({.entries = {texture(0, kFragment), uniform(1, kFragment),
                                                    sampler(2, kFragment), texture(3, kFragment)}}),
      TextureFormat::Bgra8UnormSrgb, tables);
  ASSERT_TRUE(tm) << tm.error().fmt();

  const auto p = portrait(
      device_, "portrait",
      device_.create_bind_group_layout({.entries = {uniform(0, kBoth), storage(1, kVertex)}}),
      tables);
  ASSERT_TRUE(p) << p.error().fmt();

  // The resolve reads a multisampled unfilterable float texture.
  const auto r =
      portrait_resolve(device_, "portrait_resolve",
                       device_.create_bind_group_layout(
                           {.entries = {texture(0, kFragment, TextureSampleType::UnfilterableFloat,
                                                TextureViewDimension::D2, true)}}),
                       tables);
  ASSERT_TRUE(r) << r.error().fmt();
}

TEST_F(RenderGpuTest, DeviceRefusalNamesTheProgramAndLeavesNothing) {
  // The software device has one and four samples; two is refused when the pipeline is made.
  const auto refused = triangle(device_, "triangle", {.sample_count = 2, .motion = false});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ShaderError::Kind::Device);
  // rfind with position 0 returning 0 is a prefix test, so the formatted error must begin with the
  // program name and the device's refusal.
  EXPECT_EQ(refused.error().fmt().rfind("triangle.wgsl was rejected by the device: ", 0), 0u)
      << refused.error().fmt();
  EXPECT_NE(refused.error().message().find("sample count 2"), std::string::npos)
      << refused.error().message();
  // The same program at a supported count builds: the refusal left no scope open.
  EXPECT_TRUE(triangle(device_, "triangle", {.sample_count = 4, .motion = true}));
}

// A layout slot left empty takes no bind group when drawing; the particles rely on it.
TEST_F(RenderGpuTest, EmptyLayoutSlotTakesNoGroup) {
  const BindGroupLayout tint_layout =
      device_.create_bind_group_layout({.label = "tint", .entries = {uniform(0, kFragment)}});
  // Layout 0 leaves slot 0 as an empty handle and puts the tint layout in slot 1. The pipeline
  // refers to that layout by its index, 0, in plan.layouts.
  BuildPlan plan{.program = "empty_slot"};
  plan.layouts.push_back({.label = "empty slot", .bind_group_layouts = {{}, tint_layout}});
  RenderPipelineDescriptor d{.label = "empty slot"};
  d.vertex.entry_point = "vs_main";
  d.fragment =
      FragmentState{.entry_point = "fs_main", .targets = {{.format = TextureFormat::Rgba16Float}}};
  plan.pipelines.push_back({.descriptor = d, .layout = 0});
  // Tables that hold only the empty_slot program.
  const auto tables = testing::standin_tables_with("empty_slot", {"empty_slot"});
  auto built = build(device_, plan, tables);
  ASSERT_TRUE(built) << built.error().fmt();

  const std::array<float, 4> tint{0.25f, 0.5f, 0.75f, 1.0f};
  // 16 bytes hold the four floats of the tint.
  Buffer uniform_buffer =
      device_.create_buffer({.size = 16, .usage = BufferUsage::Uniform | BufferUsage::CopyDst});
  queue_.write_buffer(uniform_buffer, 0, std::as_bytes(std::span(tint)));
  BindGroup group = device_.create_bind_group(
      {.layout = tint_layout, .entries = {{0, BufferBinding{uniform_buffer}}}});
  Texture target =
      device_.create_texture({.size = {8, 8, 1},
                              .format = TextureFormat::Rgba16Float,
                              .usage = TextureUsage::RenderAttachment | TextureUsage::CopySrc});
  CommandEncoder encoder = device_.create_command_encoder();
  RenderPassEncoder pass = encoder.begin_render_pass(
      {.color_attachments = {RenderPassColorAttachment{.view = target.create_view()}}});
  // Only group 1 is ever set and nothing is bound at slot 0; the draw must still work.
  pass.set_pipeline(std::get<RenderPipeline>(built->at(0)));
  pass.set_bind_group(1, group);
  pass.draw(3);
  pass.end();
  submit(encoder);
  // The red, green and blue channels of every pixel of the 8 × 8 target must equal the tint.
  for (const auto& p : testing::from_half4(read_texture(target))) {
    ASSERT_EQ(p.r, 0.25f);
    ASSERT_EQ(p.g, 0.5f);
    ASSERT_EQ(p.b, 0.75f);
  }
}

// The triangle's colour at the centre of pixel (x, y) of a w x h target: the barycentric mix
// of the corner colours, or none outside.
std::optional<testing::Rgba> triangle_at(int x, int y, int w, int h) {
  // Maps a pixel centre to normalised device coordinates with y pointing up. For example, x = 0
  // with w = 64 gives (0.5 / 64) · 2 − 1 ≈ −0.984.
  const double px = (x + 0.5) / w * 2.0 - 1.0;
  const double py = 1.0 - (y + 0.5) / h * 2.0;
  const double ax = 0.0, ay = 0.6, bx = -0.55, by = -0.45, cx = 0.55, cy = -0.45;
  // Twice the signed area of the triangle: (−0.55)(−1.05) − (0.55)(−1.05) = 1.155.
  const double area = (bx - ax) * (cy - ay) - (cx - ax) * (by - ay);
  // The weights are sub-triangle areas over the whole area; wc comes from the other two, so the
  // three sum to 1.
  const double wa = ((bx - px) * (cy - py) - (cx - px) * (by - py)) / area;
  const double wb = ((cx - px) * (ay - py) - (ax - px) * (cy - py)) / area;
  const double wc = 1.0 - wa - wb;
  // Stay clear of the edges, where the rasteriser's tie rule decides.
  constexpr double kMargin = 0.02;
  // Beyond the margin outside an edge, the pixel is outside and keeps the clear colour.
  if (wa < -kMargin || wb < -kMargin || wc < -kMargin) return std::nullopt;
  // Within the margin of an edge, a colour of all −1 marks the pixel for the caller to skip.
  if (wa < kMargin || wb < kMargin || wc < kMargin) return testing::Rgba{-1, -1, -1, -1};
  // Mixes the corner colours by the weights: a = (0.95, 0.45, 0.2), b = (0.2, 0.75, 0.9), c =
  // (0.55, 0.9, 0.4).
  return testing::Rgba{static_cast<float>(wa * 0.95 + wb * 0.2 + wc * 0.55),
                       static_cast<float>(wa * 0.45 + wb * 0.75 + wc * 0.9),
                       static_cast<float>(wa * 0.2 + wb * 0.9 + wc * 0.4), 1.0f};
}

TEST_F(RenderGpuTest, TrianglePixelsMatchTheBarycentricMix) {
  constexpr std::uint32_t kSize = 64;
  for (bool motion : {false, true}) {
    SCOPED_TRACE(motion ? "motion target declared" : "no motion target");
    const auto pipeline = triangle(device_, "triangle", {.sample_count = 1, .motion = motion});
    ASSERT_TRUE(pipeline) << pipeline.error().fmt();
    const TextureUsages usage = TextureUsage::RenderAttachment | TextureUsage::CopySrc;
    Texture colour = device_.create_texture({.label = "colour",
                                             .size = {kSize, kSize, 1},
                                             .format = TextureFormat::Rgba16Float,
                                             .usage = usage});
    // The motion texture is always made but is attached only when motion is on.
    Texture motion_target = device_.create_texture({.label = "motion",
                                                    .size = {kSize, kSize, 1},
                                                    .format = TextureFormat::Rgba16Float,
                                                    .usage = usage});
    Texture depth_target = device_.create_texture({.label = "depth",
                                                   .size = {kSize, kSize, 1},
                                                   .format = TextureFormat::Depth32Float,
                                                   .usage = usage});
    const Color clear{0.05, 0.1, 0.15, 1.0};
    CommandEncoder encoder = device_.create_command_encoder();
    RenderPassDescriptor pass{.label = "triangle"};
    pass.color_attachments.push_back(RenderPassColorAttachment{
        .view = colour.create_view(), .load_op = LoadOp::Clear, .clear_value = clear});
    if (motion)
      pass.color_attachments.push_back(
          RenderPassColorAttachment{.view = motion_target.create_view(),
                                    .load_op = LoadOp::Clear,
                                    .clear_value = {0.25, 0.5, 0.75, 1.0}});
    // Depth is cleared to 0.25 and checked later to be unchanged at every pixel.
    pass.depth_stencil_attachment = RenderPassDepthStencilAttachment{
        .view = depth_target.create_view(), .depth_clear_value = 0.25f};
    RenderPassEncoder rp = encoder.begin_render_pass(pass);
    rp.set_pipeline(*pipeline);
    rp.draw(3);
    rp.end();
    submit(encoder);

    const auto pixels = testing::from_half4(read_texture(colour));
    const auto depth = testing::from_f32(read_texture(depth_target));
    // The still is written only on the pass without motion, so the two passes do not both write
    // it.
    if (!motion) testing::write_still("triangle", kSize, kSize, pixels);
    int inside = 0, outside = 0;
    for (int y = 0; y < static_cast<int>(kSize); ++y) {
      for (int x = 0; x < static_cast<int>(kSize); ++x) {
        const auto& p = pixels[y * kSize + x];
        EXPECT_EQ(depth[y * kSize + x], 0.25f) << "depth is never written";
        const auto want = triangle_at(x, y, kSize, kSize);
        if (!want) {
          ++outside;
          EXPECT_NEAR(p.r, clear.r, 1e-3) << x << "," << y;
          EXPECT_NEAR(p.g, clear.g, 1e-3) << x << "," << y;
          EXPECT_NEAR(p.b, clear.b, 1e-3) << x << "," << y;
          continue;
        }
        if (want->r < 0) continue;  // on an edge
        ++inside;
        EXPECT_NEAR(p.r, want->r, 0.002) << x << "," << y;
        EXPECT_NEAR(p.g, want->g, 0.002) << x << "," << y;
        EXPECT_NEAR(p.b, want->b, 0.002) << x << "," << y;
        EXPECT_EQ(p.a, 1.0f);
      }
    }
    // The triangle covers 0.5775 of the 4-unit square of device coordinates, about 591 of 4096
    // pixels. After the edge band is skipped, more than 450 should remain inside, and well over
    // 2000 lie outside.
    EXPECT_GT(inside, 450);
    EXPECT_GT(outside, 2000);
    if (motion) {
      // Declared with an empty write mask: the program's draw leaves it as cleared.
      for (const auto& m : testing::from_half4(read_texture(motion_target))) {
        ASSERT_EQ(m.r, 0.25f);
        ASSERT_EQ(m.g, 0.5f);
        ASSERT_EQ(m.b, 0.75f);
        ASSERT_EQ(m.a, 1.0f);
      }
    }
  }
}

}  // namespace
}  // namespace qm_render::pipelines
