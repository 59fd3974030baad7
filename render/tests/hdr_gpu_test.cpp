// The HDR targets and the post chain on the software Vulkan device: sizing and generations,
// which targets each feature set makes, the settings uniform's cache, the scene pass begins
// (clears, loads, resolves, the motion target, the particles' read-only depth) and the tone
// map's pixels against its CPU reference.

#include <cmath>
#include <limits>
#include <map>
#include <memory>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "render/hdr.hpp"
#include "render/pipelines.hpp"
#include "render/tests/gpu_images.hpp"
#include "render/tests/post_fixture.hpp"
#include "render/tests/post_reference.hpp"
#include "render/tests/render_gpu.hpp"

namespace qm_render {
namespace {

using namespace qm_gpu;
using testing::PostTest;
using testing::Rgba;

// ---------------------------------------------------------------------------------------------
// Sizing, generations and features

TEST_F(PostTest, SameSizeKeepsTheTargetsAndAnyChangeMakesNewOnes) {
  PostStack& s = stack({.render_scale = 0.5f});
  EXPECT_EQ(s.resize(device_, {64, 64}), (Extent2{32, 32}));
  const std::uint64_t g = s.targets()->generation();
  const TextureView resolved = s.targets()->resolved_view();
  const lighting::GradeUniform grade{};
  s.update_settings(queue_, grade, 1.0f, 0.0f);
  ASSERT_TRUE(s.settings_cache());

  EXPECT_EQ(s.resize(device_, {64, 64}), (Extent2{32, 32}));
  EXPECT_EQ(s.targets()->generation(), g);
  EXPECT_EQ(s.targets()->resolved_view(), resolved) << "nothing re-created";
  EXPECT_TRUE(s.settings_cache());

  // The window changes, the render size (round(31.5) = 32) does not.
  EXPECT_EQ(s.resize(device_, {63, 64}), (Extent2{32, 32}));
  EXPECT_EQ(s.targets()->generation(), g + 1);
  EXPECT_NE(s.targets()->resolved_view(), resolved);
  EXPECT_FALSE(s.settings_cache()) << "the next update writes";
  EXPECT_EQ(s.targets()->history_index(), 0u);
  EXPECT_FALSE(s.targets()->history_valid());
  EXPECT_EQ(s.targets()->histories()->at(0).texture.size().width, 63u);

  EXPECT_EQ(s.resize(device_, {80, 40}), (Extent2{40, 20}));
  EXPECT_EQ(s.targets()->generation(), g + 2);
  const std::uint64_t writes = s.settings_writes();
  s.update_settings(queue_, grade, 1.0f, 0.0f);
  EXPECT_EQ(s.settings_writes(), writes + 1);
}

TEST_F(PostTest, FeaturesFollowTheSettings) {
  struct Row {
    const char* what;
    PostSettings settings;
    bool msaa, taa, gtao, bloom;
    Extent2 ao;
  };
  const Row rows[] = {
      {"defaults", {}, false, true, true, true, {64, 48}},
      {"four samples with taa", {.samples = 4, .taa = true}, true, false, false, true, {}},
      {"no ambient occlusion", {.ao_scale = 0.0f}, false, true, false, true, {}},
      {"half-size ambient occlusion", {.ao_scale = 0.5f}, false, true, true, true, {32, 24}},
      {"no taa", {.taa = false}, false, false, false, true, {}},
      {"no bloom", {.bloom_levels = 0, .taa = false}, false, false, false, false, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    PostStack& s = stack(r.settings);
    EXPECT_EQ(s.msaa(), r.msaa);
    EXPECT_EQ(s.has_taa(), r.taa);
    EXPECT_EQ(s.has_gtao(), r.gtao);
    EXPECT_EQ(s.has_bloom(), r.bloom);
    s.resize(device_, {64, 48});
    const HdrTargets& t = *s.targets();
    EXPECT_EQ(t.colour_view().texture().sample_count(), r.msaa ? 4u : 1u);
    EXPECT_EQ(t.depth_view().texture().sample_count(), r.msaa ? 4u : 1u);
    EXPECT_EQ(t.depth_view().texture().format(), TextureFormat::Depth32Float);
    EXPECT_EQ(t.resolved_view().texture().sample_count(), 1u);
    EXPECT_EQ(r.msaa, t.colour_view() != t.resolved_view());
    EXPECT_EQ(t.motion().has_value(), r.taa);
    EXPECT_EQ(t.histories().has_value(), r.taa);
    EXPECT_EQ(t.gtao_traced().has_value(), r.gtao);
    if (r.gtao) {
      EXPECT_EQ(t.gtao_traced()->texture.size().width, r.ao.width);
      EXPECT_EQ(t.gtao_traced()->texture.size().height, r.ao.height);
      EXPECT_EQ(t.gtao_traced()->texture.format(), TextureFormat::Rg16Float);
    }
    ASSERT_EQ(t.tone_map_sources().size(), r.taa ? 2u : 1u);
    if (r.taa) {
      EXPECT_EQ(t.tone_map_sources()[0], t.histories()->at(0).view);
      EXPECT_EQ(t.tone_map_sources()[1], t.histories()->at(1).view);
    } else {
      EXPECT_EQ(t.tone_map_sources()[0], t.resolved_view());
    }
    if (!r.bloom) {
      EXPECT_EQ(t.tone_map_bloom(), s.no_bloom_view());
      s.update_settings(queue_, {}, 1.0f, 0.5f);
      EXPECT_EQ(s.settings_cache()->bloom[0], 0.0f) << "no chain, no weight";
      EXPECT_EQ(s.settings_cache()->bloom[1], 1.0f);
    }
  }
}

// The tone map is one pipeline whatever the settings: the stack asks the device for that one,
// bloom's three, the anti-aliasing's one and the ambient occlusion's two, and nothing more.
TEST_F(PostTest, TheToneMapIsOnePipelineWhateverTheSettings) {
  struct Row {
    const char* what;
    PostSettings settings;
    std::uint64_t pipelines;
  };
  const Row rows[] = {
      {"tone map alone", {.bloom_levels = 0, .taa = false}, 1},
      {"upscaled, no grade",
       {.render_scale = 0.5f, .bloom_levels = 0, .taa = false, .grade = false},
       1},
      {"bloom", {.taa = false}, 4},
      {"every feature", {}, 7},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::uint64_t before = device_.statistics().pipeline_builds;
    auto made = PostStack::create(device_, TextureFormat::Rgba8UnormSrgb, r.settings);
    ASSERT_TRUE(made) << made.error().fmt();
    EXPECT_EQ(device_.statistics().pipeline_builds - before, r.pipelines);
  }
}

TEST_F(PostTest, NoBloomImageHoldsZeros) {
  PostStack& s = stack({.bloom_levels = 0, .taa = false});
  const auto texels = images().read(s.no_bloom_view());
  ASSERT_EQ(texels.size(), 1u);
  EXPECT_EQ(texels[0].r, 0.0f);
  EXPECT_EQ(texels[0].g, 0.0f);
  EXPECT_EQ(texels[0].b, 0.0f);
  EXPECT_EQ(texels[0].a, 0.0f);
}

// ---------------------------------------------------------------------------------------------
// The settings uniform

TEST_F(PostTest, SettingsAreWrittenOnlyWhenAValueChanges) {
  PostStack& s = stack({.render_scale = 0.5f});
  s.resize(device_, {64, 32});
  lighting::GradeUniform grade{.curve = {1.1f, 1.05f, 0.02f, 0.3f},
                               .shadow = {0.2f, 0.3f, 0.8f, 0.4f},
                               .highlight = {1.0f, 0.8f, 0.5f, 0.3f},
                               .haze = {1.0f, 0.9f, 0.7f, 0.5f},
                               .sun = {0.5f, 0.5f, 2.0f, 1.0f}};
  const std::uint64_t before = s.settings_writes();
  s.update_settings(queue_, grade, 1.5f, 0.25f);
  s.update_settings(queue_, grade, 1.5f, 0.25f);
  EXPECT_EQ(s.settings_writes(), before + 1) << "two frames with identical values write once";
  const ToneMapSettings& c = *s.settings_cache();
  EXPECT_EQ(c.frame, (std::array<float, 4>{1.5f, 0.2f, 1.0f / 64, 1.0f / 32}));
  // Render 32 x 16: levels 16 x 8 and 8 x 4 (4 x 2 is too small).
  EXPECT_EQ(s.bloom_level_count(), 2u);
  EXPECT_EQ(c.bloom, (std::array<float, 4>{0.25f, 0.5f, 0.0f, 0.0f}));
  EXPECT_EQ(c.grade.sun, grade.sun);
  EXPECT_EQ(c.grade.haze, grade.haze);
  EXPECT_EQ(s.exposure(), 1.5f);

  s.update_settings(queue_, grade, 1.6f, 0.25f);
  EXPECT_EQ(s.settings_writes(), before + 2) << "a changed exposure writes";

  grade.curve[2] = std::numeric_limits<float>::quiet_NaN();
  s.update_settings(queue_, grade, 1.6f, 0.25f);
  s.update_settings(queue_, grade, 1.6f, 0.25f);
  s.update_settings(queue_, grade, 1.6f, 0.25f);
  EXPECT_EQ(s.settings_writes(), before + 5) << "a NaN never equals itself: a write each frame";
}

TEST_F(PostTest, GradeOffWritesZeroGradeVectors) {
  PostStack& s = stack({.taa = false, .grade = false});
  s.resize(device_, {16, 16});
  const lighting::GradeUniform grade{.curve = {1.1f, 1.05f, 0.02f, 0.3f},
                                     .sun = {0.5f, 0.5f, 1.0f, 1.0f}};
  s.update_settings(queue_, grade, 1.0f, 0.0f);
  const ToneMapSettings& c = *s.settings_cache();
  EXPECT_EQ(c.frame[1], -1.0f) << "same sizes: no sharpening";
  for (const auto* v :
       {&c.grade.curve, &c.grade.shadow, &c.grade.highlight, &c.grade.haze, &c.grade.sun})
    EXPECT_EQ(*v, (std::array<float, 4>{0, 0, 0, 0}));
}

TEST_F(PostTest, WithoutTargetsOnlyTheExposureIsStored) {
  auto fresh = PostStack::create(device_, TextureFormat::Rgba8UnormSrgb, {.taa = false});
  ASSERT_TRUE(fresh) << fresh.error().fmt();
  fresh->update_settings(queue_, {}, 3.0f, 0.5f);
  EXPECT_EQ(fresh->exposure(), 3.0f);
  EXPECT_EQ(fresh->settings_writes(), 0u);
  EXPECT_FALSE(fresh->settings_cache());
}

TEST_F(PostTest, DrawingBeforeSizingIsAProgrammingError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto fresh = PostStack::create(device_, TextureFormat::Rgba8UnormSrgb, {.taa = false});
  ASSERT_TRUE(fresh) << fresh.error().fmt();
  CommandEncoder encoder = device_.create_command_encoder();
  // Every pass begin and the tone map check through one guard; each death re-runs the test
  // in a new process, so one is checked.
  EXPECT_DEATH(fresh->begin_pass(encoder, "scene", Color{}, true, false, std::nullopt),
               "the frame is sized before it is drawn");
}

// ---------------------------------------------------------------------------------------------
// Pass descriptors

TEST_F(PostTest, PassAttachmentsTable) {
  struct Row {
    const char* what;
    PostSettings settings;
    bool clear, clear_depth, last;
    // expected
    bool resolves;
    StoreOp colour_store;
    StoreOp depth_store;
  };
  const PostSettings plain{.taa = false};
  const PostSettings msaa{.samples = 4};
  const PostSettings taa{};
  const Row rows[] = {
      {"plain first", plain, true, true, false, false, StoreOp::Store, StoreOp::Store},
      {"plain last", plain, false, false, true, false, StoreOp::Store, StoreOp::Discard},
      {"msaa middle", msaa, false, false, false, false, StoreOp::Store, StoreOp::Store},
      {"msaa last", msaa, false, false, true, true, StoreOp::Discard, StoreOp::Discard},
      {"msaa first and last", msaa, true, true, true, true, StoreOp::Discard, StoreOp::Discard},
      {"taa last keeps depth", taa, false, false, true, false, StoreOp::Store, StoreOp::Store},
      {"taa first", taa, true, true, false, false, StoreOp::Store, StoreOp::Store},
  };
  const PassTimestampWrites writes{.beginning_of_pass_write_index = 3,
                                   .end_of_pass_write_index = 4};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    PostStack& s = stack(r.settings);
    s.resize(device_, {32, 32});
    const HdrTargets& t = *s.targets();
    const auto clear = r.clear ? std::optional<Color>(Color{0.1, 0.2, 0.3, 1.0}) : std::nullopt;
    const RenderPassDescriptor d = s.pass_descriptor("scene", clear, r.clear_depth, r.last, writes);
    EXPECT_EQ(d.label, "scene");
    ASSERT_EQ(d.color_attachments.size(), s.has_taa() ? 2u : 1u);
    const auto& c = *d.color_attachments[0];
    EXPECT_EQ(c.view, t.colour_view());
    EXPECT_EQ(c.load_op, r.clear ? LoadOp::Clear : LoadOp::Load);
    if (r.clear) {
      EXPECT_EQ(c.clear_value.g, 0.2);
    }
    EXPECT_EQ(c.store_op, r.colour_store);
    EXPECT_EQ(static_cast<bool>(c.resolve_target), r.resolves);
    if (r.resolves) {
      EXPECT_EQ(c.resolve_target, t.resolved_view());
    }
    if (s.has_taa()) {
      const auto& m = *d.color_attachments[1];
      EXPECT_EQ(m.view, t.motion()->view);
      EXPECT_EQ(m.load_op, r.clear ? LoadOp::Clear : LoadOp::Load);
      EXPECT_EQ(m.clear_value.r, 0.0);
      EXPECT_EQ(m.clear_value.a, 0.0);
      EXPECT_EQ(m.store_op, StoreOp::Store);
    }
    ASSERT_TRUE(d.depth_stencil_attachment);
    EXPECT_EQ(d.depth_stencil_attachment->view, t.depth_view());
    EXPECT_EQ(d.depth_stencil_attachment->depth_load_op,
              r.clear_depth ? LoadOp::Clear : LoadOp::Load);
    EXPECT_EQ(d.depth_stencil_attachment->depth_clear_value, 0.0f);
    EXPECT_EQ(d.depth_stencil_attachment->depth_store_op, r.depth_store);
    EXPECT_FALSE(d.depth_stencil_attachment->depth_read_only);
    ASSERT_TRUE(d.timestamp_writes);
    EXPECT_EQ(d.timestamp_writes->beginning_of_pass_write_index, 3u);
    EXPECT_EQ(d.timestamp_writes->end_of_pass_write_index, 4u);

    const RenderPassDescriptor pre = s.prepass_descriptor(std::nullopt);
    EXPECT_EQ(pre.label, "prepass");
    EXPECT_TRUE(pre.color_attachments.empty());
    EXPECT_EQ(pre.depth_stencil_attachment->depth_load_op, LoadOp::Clear);
    EXPECT_EQ(pre.depth_stencil_attachment->depth_store_op, StoreOp::Store);
    EXPECT_FALSE(pre.timestamp_writes);

    for (bool keep : {false, true}) {
      const RenderPassDescriptor p = s.particles_pass_descriptor(keep, writes);
      EXPECT_EQ(p.label, "particles");
      const auto& pc = *p.color_attachments[0];
      EXPECT_EQ(pc.load_op, LoadOp::Load);
      const bool resolves = s.msaa() && !keep;
      EXPECT_EQ(static_cast<bool>(pc.resolve_target), resolves);
      EXPECT_EQ(pc.store_op, resolves ? StoreOp::Discard : StoreOp::Store);
      EXPECT_EQ(p.color_attachments.size(), s.has_taa() ? 2u : 1u);
      EXPECT_TRUE(p.depth_stencil_attachment->depth_read_only);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Pass begins on the device

// A rectangle in clip space at a depth, with a colour and a motion value; the particle entry
// writes the scene depth it loads (sample 0) where it passes the depth test.
constexpr std::string_view kRects = R"(
struct Rect { corners: vec4f, colour: vec4f, motion: vec4f, depth: vec4f }
@group(0) @binding(0) var<uniform> rect: Rect;
@group(0) @binding(1) var scene_depth: texture_depth_multisampled_2d;

struct Shaded { @location(0) colour: vec4f, @location(1) motion: vec4f }

@vertex fn vs_main(@builtin(vertex_index) i: u32) -> @builtin(position) vec4f {
  var xs = array<f32, 6>(0.0, 1.0, 0.0, 0.0, 1.0, 1.0);
  var ys = array<f32, 6>(0.0, 0.0, 1.0, 1.0, 0.0, 1.0);
  let x = mix(rect.corners.x, rect.corners.z, xs[i % 6u]);
  let y = mix(rect.corners.y, rect.corners.w, ys[i % 6u]);
  return vec4f(x, y, rect.depth.x, 1.0);
}
@fragment fn fs_main() -> Shaded { return Shaded(rect.colour, rect.motion); }
@fragment fn fs_colour() -> @location(0) vec4f { return rect.colour; }
@fragment fn fs_particle(@builtin(position) p: vec4f) -> @location(0) vec4f {
  let d = textureLoad(scene_depth, vec2i(p.xy), 0);
  return vec4f(d, 1.0 - d, rect.colour.b, 1.0);
}
)";

struct RectParams {
  std::array<float, 4> corners, colour, motion, depth;
};

class PassTest : public PostTest {
 protected:
  // Pipelines drawing rectangles into the frame of `stack`.
  struct Rects {
    BindGroupLayout layout, particle_layout;
    RenderPipeline draw;
    std::optional<RenderPipeline> particles;
  };
  Rects rects(const PostStack& s, bool particles) {
    static const std::array<shaders::ShaderFile, 1> files = {{{"rects", kRects}}};
    static const std::array<std::string_view, 1> names = {"rects"};
    static const std::array<shaders::ShaderProgram, 1> programs = {{{"rects", names}}};
    const shaders::ShaderTables tables{.files = files, .programs = programs};
    Rects r;
    std::vector<BindGroupLayoutEntry> entries{
        {0, ShaderStage::Vertex | ShaderStage::Fragment,
         BufferBindingLayout{.type = BufferBindingType::Uniform}}};
    r.layout = device_.create_bind_group_layout({.label = "rects", .entries = entries});
    entries.push_back(
        {1, ShaderStage::Fragment,
         TextureBindingLayout{TextureSampleType::Depth, TextureViewDimension::D2, true}});
    r.particle_layout =
        device_.create_bind_group_layout({.label = "particles", .entries = entries});
    const pipelines::FrameFormat frame{.sample_count = s.settings().samples, .motion = s.has_taa()};
    pipelines::BuildPlan plan{.program = "rects"};
    plan.layouts.push_back({.label = "rects", .bind_group_layouts = {r.layout}});
    RenderPipelineDescriptor d{.label = "rect"};
    d.vertex.entry_point = "vs_main";
    d.multisample.count = frame.sample_count;
    d.fragment = FragmentState{
        .entry_point = frame.motion ? "fs_main" : "fs_colour",
        .targets = pipelines::colour_targets(frame.motion, {.format = TextureFormat::Rgba16Float},
                                             pipelines::MotionMode::Full)};
    d.depth_stencil = DepthStencilState{.format = TextureFormat::Depth32Float,
                                        .depth_write_enabled = true,
                                        .depth_compare = CompareFunction::Greater};
    plan.pipelines.push_back({.descriptor = d, .layout = 0});
    if (particles) {
      RenderPipelineDescriptor p = d;
      p.label = "particle";
      p.fragment = FragmentState{
          .entry_point = "fs_particle",
          .targets = pipelines::colour_targets(frame.motion, {.format = TextureFormat::Rgba16Float},
                                               pipelines::MotionMode::Off)};
      p.depth_stencil->depth_write_enabled = false;
      plan.layouts.push_back({.label = "particles", .bind_group_layouts = {r.particle_layout}});
      plan.pipelines.push_back({.descriptor = p, .layout = 1});
    }
    auto built = pipelines::build(device_, plan, tables);
    EXPECT_TRUE(built) << built.error().fmt();
    r.draw = std::get<RenderPipeline>(built->at(0));
    if (particles) r.particles = std::get<RenderPipeline>(built->at(1));
    return r;
  }
  BindGroup rect_group(const Rects& r, const RectParams& params,
                       std::optional<TextureView> depth = std::nullopt) {
    Buffer b = device_.create_buffer({.label = "rect",
                                      .size = sizeof params,
                                      .usage = BufferUsage::Uniform | BufferUsage::CopyDst});
    queue_.write_buffer(b, 0, std::as_bytes(std::span(&params, 1)));
    std::vector<BindGroupEntry> entries{{0, BufferBinding{b}}};
    if (depth) entries.push_back({1, *depth});
    return device_.create_bind_group(
        {.layout = depth ? r.particle_layout : r.layout, .entries = entries});
  }
};

constexpr std::array<float, 4> kLeft{-1.0f, -1.0f, 0.0f, 1.0f};
constexpr std::array<float, 4> kRight{0.0f, -1.0f, 1.0f, 1.0f};
constexpr std::array<float, 4> kAll{-1.0f, -1.0f, 1.0f, 1.0f};

void expect_colour(const Rgba& p, const std::array<float, 4>& c, const char* where) {
  EXPECT_NEAR(p.r, c[0], 2e-3) << where;
  EXPECT_NEAR(p.g, c[1], 2e-3) << where;
  EXPECT_NEAR(p.b, c[2], 2e-3) << where;
}

TEST_F(PassTest, SceneThenCharactersKeepBothDrawsAndTheMotionTarget) {
  PostStack& s = stack({});  // one sample, TAA: the motion target exists
  s.resize(device_, {32, 32});
  const Rects r = rects(s, false);
  const std::array<float, 4> red{0.8f, 0.1f, 0.1f, 1.0f}, blue{0.1f, 0.2f, 0.9f, 1.0f};
  const BindGroup left = rect_group(r, {kLeft, red, {0.25f, 0.5f, 0.0f, 1.0f}, {0.5f}});
  const BindGroup right = rect_group(r, {kRight, blue, {0.0f, 0.0f, 0.75f, 1.5f}, {0.5f}});
  const Color clear{0.02, 0.03, 0.04, 1.0};

  // The motion target starts with something in it, which the clearing pass must remove.
  images().fill(s.targets()->motion()->view,
                std::vector<Rgba>(32 * 32, Rgba{9.0f, 9.0f, 9.0f, 9.0f}));
  CommandEncoder encoder = device_.create_command_encoder();
  RenderPassEncoder scene = s.begin_pass(encoder, "scene", clear, true, false, std::nullopt);
  scene.set_pipeline(r.draw);
  scene.set_bind_group(0, left);
  scene.draw(6);
  scene.end();
  RenderPassEncoder characters =
      s.begin_pass(encoder, "characters", std::nullopt, false, true, std::nullopt);
  characters.set_pipeline(r.draw);
  characters.set_bind_group(0, right);
  characters.draw(6);
  characters.end();
  submit(encoder);

  const auto colour = images().read(s.targets()->resolved_view());
  const auto motion = images().read(s.targets()->motion()->view);
  testing::write_still("scene_and_characters", 32, 32, colour);
  expect_colour(colour[8 * 32 + 4], red, "left");
  expect_colour(colour[8 * 32 + 28], blue, "right");
  EXPECT_EQ(motion[8 * 32 + 4].r, 0.25f);
  EXPECT_EQ(motion[8 * 32 + 4].a, 1.0f);
  EXPECT_EQ(motion[8 * 32 + 28].b, 0.75f);
  EXPECT_EQ(motion[8 * 32 + 28].a, 1.5f);

  // A pass with a clear colour clears the motion target to zero; one without loads it.
  CommandEncoder again = device_.create_command_encoder();
  s.begin_pass(again, "scene", clear, true, false, std::nullopt).end();
  submit(again);
  for (const Rgba& m : images().read(s.targets()->motion()->view)) {
    ASSERT_EQ(m.r, 0.0f);
    ASSERT_EQ(m.a, 0.0f);
  }
  for (const Rgba& c : images().read(s.targets()->resolved_view())) {
    ASSERT_NEAR(c.r, clear.r, 1e-3);
    ASSERT_NEAR(c.b, clear.b, 1e-3);
  }
}

TEST_F(PassTest, MultisampledPassesResolveOnlyWhenLast) {
  PostStack& s = stack({.samples = 4});
  s.resize(device_, {32, 32});
  const Rects r = rects(s, false);
  const std::array<float, 4> green{0.1f, 0.7f, 0.2f, 1.0f};
  const std::vector<Rgba> marker(32 * 32, Rgba{0.5f, 0.25f, 0.125f, 1.0f});
  for (bool last : {false, true}) {
    SCOPED_TRACE(last ? "last" : "not last");
    images().fill(s.targets()->resolved_view(), marker);
    CommandEncoder encoder = device_.create_command_encoder();
    RenderPassEncoder pass =
        s.begin_pass(encoder, "scene", Color{0, 0, 0, 1}, true, last, std::nullopt);
    pass.set_pipeline(r.draw);
    pass.set_bind_group(0, rect_group(r, {kLeft, green, {}, {0.5f}}));
    pass.draw(6);
    pass.end();
    submit(encoder);
    const auto resolved = images().read(s.targets()->resolved_view());
    if (last) {
      expect_colour(resolved[16 * 32 + 4], green, "drawn half");
      expect_colour(resolved[16 * 32 + 28], {0, 0, 0, 1}, "cleared half");
    } else {
      expect_colour(resolved[16 * 32 + 4], {0.5f, 0.25f, 0.125f, 1}, "untouched");
      expect_colour(resolved[16 * 32 + 28], {0.5f, 0.25f, 0.125f, 1}, "untouched");
      // The samples themselves hold the draw.
      expect_colour(images().read(s.targets()->colour_view(), 2)[16 * 32 + 4], green, "sample 2");
    }
  }
}

TEST_F(PassTest, ParticlesTestAgainstTheDepthTheySample) {
  PostStack& s = stack({.samples = 4});
  s.resize(device_, {32, 32});
  const Rects r = rects(s, true);
  const std::array<float, 4> wall{0.6f, 0.6f, 0.6f, 1.0f};
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "keep samples" : "resolve");
    const std::vector<Rgba> marker(32 * 32, Rgba{0.5f, 0.25f, 0.125f, 1.0f});
    images().fill(s.targets()->resolved_view(), marker);
    CommandEncoder encoder = device_.create_command_encoder();
    // A near wall on the left (depth 0.75); the right keeps the far plane (0).
    RenderPassEncoder scene =
        s.begin_pass(encoder, "scene", Color{0, 0, 0, 1}, true, false, std::nullopt);
    scene.set_pipeline(r.draw);
    scene.set_bind_group(0, rect_group(r, {kLeft, wall, {}, {0.75f}}));
    scene.draw(6);
    scene.end();
    // Particles everywhere at depth 0.5: behind the wall on the left, in front on the right.
    RenderPassEncoder particles = s.begin_particles_pass(encoder, keep, std::nullopt);
    particles.set_pipeline(*r.particles);
    particles.set_bind_group(
        0, rect_group(r, {kAll, {0, 0, 0.3f, 1}, {}, {0.5f}}, s.targets()->depth_view()));
    particles.draw(6);
    particles.end();
    submit(encoder);
    const auto resolved = images().read(s.targets()->resolved_view());
    const auto samples = images().read(s.targets()->colour_view(), 0);
    const auto& shown = keep ? samples : resolved;
    if (!keep) testing::write_still("particles_resolved", 32, 32, resolved);
    expect_colour(shown[16 * 32 + 4], wall, "hidden behind the wall");
    expect_colour(shown[16 * 32 + 28], {0.0f, 1.0f, 0.3f, 1}, "drawn, loading depth 0");
    if (keep) {
      expect_colour(resolved[16 * 32 + 28], {0.5f, 0.25f, 0.125f, 1}, "no resolve");
    }
    // The depth the particles tested against is still there.
    EXPECT_EQ(images().read(s.targets()->depth_view(), 1)[16 * 32 + 4].r, 0.75f);
  }
}

// ---------------------------------------------------------------------------------------------
// Tone map pixels

struct ToneCase {
  const char* name;
  PostSettings settings;
  Extent2 window;
  float exposure;
  lighting::GradeUniform grade;
  double tolerance;  // in 8-bit steps
};
void PrintTo(const ToneCase& c, std::ostream* os) { *os << c.name; }

// Colours that cover the curve: under the knee with and without the toe, above it, very
// bright, negative, black, and a saturated one.
const std::vector<Rgba> kPalette = {
    {0.5f, 0.3f, 0.1f, 1},   {0.5f, 0.3f, 0.05f, 1}, {0.2f, 0.7f, 0.02f, 1},
    {2.0f, 1.0f, 0.5f, 1},   {10.0f, 8.0f, 6.0f, 1}, {-1.0f, 0.5f, -0.2f, 1},
    {0.0f, 0.0f, 0.0f, 1},   {0.9f, 0.1f, 0.6f, 1},  {0.75f, 0.7f, 0.72f, 1},
    {0.01f, 0.02f, 0.4f, 1}, {4.0f, 0.1f, 0.1f, 1},  {0.3f, 0.3f, 0.3f, 1}};

std::vector<Rgba> pattern(Extent2 size) {
  std::vector<Rgba> out;
  for (std::uint32_t y = 0; y < size.height; ++y)
    for (std::uint32_t x = 0; x < size.width; ++x) {
      const std::size_t block = (x / 4 + y / 4 * 3) % kPalette.size();
      Rgba c = kPalette[block];
      // A smooth ramp on top, so the grade's position-dependent terms see every value.
      const float ramp = static_cast<float>(x + y) / static_cast<float>(size.width + size.height);
      c.r += 0.3f * ramp;
      c.g += 0.2f * ramp;
      out.push_back(c);
    }
  return out;
}

class ToneMapTest : public PostTest, public ::testing::WithParamInterface<ToneCase> {};

TEST_P(ToneMapTest, PixelsMatchTheCpuReference) {
  const ToneCase& tc = GetParam();
  PostStack& s = stack(tc.settings);
  const Extent2 render = s.resize(device_, tc.window);
  const std::vector<Rgba> input = pattern(render);
  images().fill(s.targets()->resolved_view(), input);
  s.update_settings(queue_, tc.grade, tc.exposure, 0.0f);
  Texture target =
      device_.create_texture({.label = "surface",
                              .size = {tc.window.width, tc.window.height, 1},
                              .format = TextureFormat::Rgba8UnormSrgb,
                              .usage = TextureUsage::RenderAttachment | TextureUsage::CopySrc});
  CommandEncoder encoder = device_.create_command_encoder();
  s.record_tone_map(encoder, target.create_view(), std::nullopt);
  submit(encoder);
  const auto bytes = read_texture(target);
  testing::write_still_bytes(fmt::format("tonemap_{}", tc.name), tc.window.width, tc.window.height,
                             bytes);

  const auto want = testing::tone_map(testing::Image::as_half(render.width, render.height, input),
                                      nullptr, *s.settings_cache(), tc.window);
  int worst = 0;
  double worst_diff = 0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    const double w[3] = {want[i].r, want[i].g, want[i].b};
    for (int k = 0; k < 3; ++k) {
      const double expected = testing::encode_srgb(w[k]) * 255.0;
      const double got = static_cast<double>(bytes[i * 4 + k]);
      const double diff = std::abs(got - expected);
      if (diff > worst_diff) worst_diff = diff, worst = static_cast<int>(i);
    }
    ASSERT_EQ(bytes[i * 4 + 3], std::byte{255});
  }
  RecordProperty("worst_steps", std::to_string(worst_diff));
  EXPECT_LE(worst_diff, tc.tolerance)
      << "worst at pixel " << worst % tc.window.width << "," << worst / tc.window.width;
}

const lighting::GradeUniform kGrade{.curve = {1.3f, 1.1f, 0.05f, 0.4f},
                                    .shadow = {0.2f, 0.3f, 0.8f, 0.4f},
                                    .highlight = {1.0f, 0.8f, 0.5f, 0.3f},
                                    .haze = {1.0f, 0.9f, 0.7f, 0.5f},
                                    .sun = {0.5f, 0.5f, 1.0f, 1.0f}};
lighting::GradeUniform grade_off() {
  lighting::GradeUniform g = kGrade;
  g.sun[3] = 0.0f;
  return g;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ToneMapTest,
    ::testing::Values(
        ToneCase{"curve", {.bloom_levels = 0, .taa = false}, {64, 64}, 1.0f, {}, 1.0},
        ToneCase{"exposure", {.bloom_levels = 0, .taa = false}, {64, 64}, 2.5f, {}, 1.0},
        ToneCase{"sun_below_zero_skips_grade",
                 {.bloom_levels = 0, .taa = false},
                 {64, 64},
                 1.0f,
                 grade_off(),
                 1.0},
        ToneCase{"grade", {.bloom_levels = 0, .taa = false}, {64, 64}, 1.2f, kGrade, 1.0},
        ToneCase{"upscale_sharpen",
                 {.render_scale = 0.5f, .sharpen = 0.2f, .bloom_levels = 0, .taa = false},
                 {64, 64},
                 1.0f,
                 {},
                 2.0}),
    [](const ::testing::TestParamInfo<ToneCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace qm_render
