// The scene's passes on the software Vulkan device: every submission road draws the fixture's
// picture, the prepass and blend passes, the shadow-list placing and the cascade entries.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "render/lights/night_lights_cpu.hpp"
#include "render/lights/shadows.hpp"
#include "render/scene/gpu_scene.hpp"
#include "render/scene/pass_plan.hpp"
#include "render/scene/tests/scene_fixture.hpp"
#include "render/tests/gpu_images.hpp"
#include "render/tests/render_gpu.hpp"
#include "render/tests/still.hpp"
#include "tools/cooked/fixtures.hpp"

namespace {

using namespace qm_render;
using namespace qm_render::testing;
using scene::StoreKind;

constexpr std::uint32_t kPassSide = 128;
const FixtureView kPassView{.width = kPassSide, .height = kPassSide};

struct RoadFrame {
  std::vector<Rgba> texels;
  std::vector<Rgba> depth;  // after both passes: the prepass's, which the lit passes keep
  std::uint32_t prepass_draws = 0;
  std::uint32_t scene_draws = 0;      // both ranges
  std::uint32_t character_draws = 0;  // the range from the first character batch
};

class ScenePassesTest : public SettledGpuTest {
 protected:
  // One frame of the fixture through the scene's own passes: the GPU cull when the scene has
  // it, the prepass, then the world and character ranges as the frame asks for them.
  RoadFrame draw_road(GpuScene& s, const FixtureView& view = kPassView) {
    const FixtureFrame frame = prepare_frame(s, view);
    const FixtureTargets targets = make_targets(device_, kPassSide, kPassSide, 1, s.motion());
    qm_gpu::CommandEncoder encoder = device_.create_command_encoder({});
    Scene& seam = s;
    if (seam.cpu_submission()) {
      // The CPU cull's counters go where the GPU cull would leave them (the draw preparation's
      // part; the fixture places the args and draws).
      const auto& counts = s.cpu_culls()[kCpuCullCamera]->counts;
      queue_.write_buffer(s.stores().buffer(StoreKind::CullCounts),
                          std::uint64_t{frame.params.counts_base} * 4,
                          std::as_bytes(std::span(counts)));
    } else {
      const std::span<CullView> views = seam.cull_views();
      queue_.write_buffer(views[0].uniform, 0, std::as_bytes(std::span(&frame.params, 1)));
      views[0].last = frame.params;
      seam.record_cull(device_, encoder, 0, nullptr);
    }
    RoadFrame out;
    {
      qm_gpu::RenderPassEncoder pass = encoder.begin_render_pass(
          {.label = "passes prepass",
           .depth_stencil_attachment = qm_gpu::RenderPassDepthStencilAttachment{
               .view = targets.depth.view, .depth_clear_value = 0.0f}});
      out.prepass_draws = seam.draw_prepass(pass);
      pass.end();
    }
    const std::array<float, 3> clear = s.clear_colour();
    std::vector<std::optional<qm_gpu::RenderPassColorAttachment>> colours{
        qm_gpu::RenderPassColorAttachment{.view = targets.colour.view,
                                          .clear_value = {clear[0], clear[1], clear[2], 1.0}}};
    if (s.motion()) {
      colours.push_back(qm_gpu::RenderPassColorAttachment{.view = targets.motion.view,
                                                          .clear_value = {0, 0, 0, 0}});
    }
    {
      qm_gpu::RenderPassEncoder pass = encoder.begin_render_pass(
          {.label = "passes scene",
           .color_attachments = colours,
           .depth_stencil_attachment = qm_gpu::RenderPassDepthStencilAttachment{
               .view = targets.depth.view,
               .depth_load_op = seam.prepass() ? qm_gpu::LoadOp::Load : qm_gpu::LoadOp::Clear,
               .depth_clear_value = 0.0f}});
      // The world's batches, then the characters', as the frame draws them.
      out.scene_draws =
          seam.draw_range(pass, seam.scene_bind_group(), 0, seam.batches_before_characters());
      out.character_draws = seam.draw_range(pass, seam.characters_bind_group(),
                                            seam.batches_before_characters(), seam.batch_total());
      out.scene_draws += out.character_draws;
      pass.end();
    }
    submit(encoder);
    Images images(device_);
    out.texels = images.read(targets.colour.view);
    out.depth = images.read(targets.depth.view);
    return out;
  }

  // The fixture's plain recording of the same frame: the picture every road must give.
  std::vector<Rgba> reference(GpuScene& s) {
    (void)prepare_frame(s, kPassView);
    const FixtureTargets targets = make_targets(device_, kPassSide, kPassSide, 1, s.motion());
    return render_fixture(device_, s, targets);
  }

  // Batches of the draw list whose key has a pipeline in `map`.
  static std::uint32_t drawn_batches(
      const GpuScene& s, const std::map<pipelines::ClassKey, qm_gpu::RenderPipeline>& map) {
    std::uint32_t n = 0;
    for (const scene::DrawBatch& b : s.draw_list().batches()) {
      n += map.contains(scene::batch_key(b)) ? 1 : 0;
    }
    return n;
  }

  void expect_same_picture(const std::vector<Rgba>& got, const std::vector<Rgba>& expected,
                           const std::string& road) {
    ASSERT_EQ(got.size(), expected.size()) << road;
    std::size_t differ = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (std::memcmp(&got[i], &expected[i], sizeof(Rgba)) != 0) ++differ;
    }
    EXPECT_EQ(differ, 0u) << road << ": texels that differ from the plain recording";
  }

  // Draws the road with `s` and checks its picture against the plain recording of `s`.
  RoadFrame draw_road_as_reference(GpuScene& s, const std::string& road) {
    const std::vector<Rgba> expected = reference(s);
    RoadFrame frame = draw_road(s);
    expect_same_picture(frame.texels, expected, road);
    return frame;
  }

  std::unique_ptr<GpuScene> own_scene(const SceneSettings& settings) {
    auto made = make_fixture(device_, queue_, settings, adapter_.info().backend);
    if (!made) return nullptr;
    return std::move(made->scene);
  }
};

TEST_F(ScenePassesTest, IndirectCountWithTheGpuCullDrawsTheFixture) {
  FixtureScene* f = shared_fixture();
  ASSERT_TRUE(f != nullptr && f->scene);
  GpuScene& s = *f->scene;
  ASSERT_EQ(s.submission(), scene::SubmissionMode::IndirectCount);
  ASSERT_FALSE(s.cpu_submission());
  const std::vector<Rgba> expected = reference(s);
  const RoadFrame road = draw_road(s);
  write_still("scene_passes_fixture", kPassSide, kPassSide, road.texels);
  expect_same_picture(road.texels, expected, "indirect count, gpu cull");
  // One call per batch with a pipeline, whatever the number of instances.
  EXPECT_EQ(road.scene_draws, drawn_batches(s, s.pipelines().world));
  EXPECT_EQ(road.prepass_draws, drawn_batches(s, s.pipelines().prepass));
  EXPECT_GT(road.scene_draws, 0u);
  EXPECT_TRUE(static_cast<Scene&>(s).has_prepass_list());
}

TEST_F(ScenePassesTest, IndirectCountWithTheCpuCullSetting) {
  SceneSettings settings = fixture_settings();
  settings.cpu_submission = true;
  auto s = own_scene(settings);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->submission(), scene::SubmissionMode::IndirectCount);
  ASSERT_TRUE(s->cpu_submission());
  const RoadFrame road = draw_road_as_reference(*s, "indirect count, cpu cull");
  EXPECT_EQ(road.scene_draws, drawn_batches(*s, s->pipelines().world));
}

TEST_F(ScenePassesTest, IndirectWithTheClearedArgs) {
  recreate(qm_gpu::Features{qm_gpu::Feature::IndirectCount});
  auto s = own_scene(fixture_settings());
  ASSERT_TRUE(s);
  ASSERT_EQ(s->submission(), scene::SubmissionMode::Indirect);
  ASSERT_TRUE(s->clear_args());
  const RoadFrame road = draw_road_as_reference(*s, "indirect, gpu cull");
  EXPECT_EQ(road.scene_draws, drawn_batches(*s, s->pipelines().world));
}

TEST_F(ScenePassesTest, DirectDrawsEveryRecordAndNothingWithoutACpuResult) {
  recreate(qm_gpu::Features{qm_gpu::Feature::IndirectFirstInstance});
  auto s = own_scene(fixture_settings());
  ASSERT_TRUE(s);
  ASSERT_EQ(s->submission(), scene::SubmissionMode::Direct);
  const RoadFrame road = draw_road_as_reference(*s, "direct, cpu cull");
  // One call per written args record of each drawn batch.
  const scene::cull::CpuCull& cpu = *s->cpu_culls()[kCpuCullCamera];
  std::uint32_t records = 0;
  for (std::uint32_t b = 0; b < s->draw_list().batches().size(); ++b) {
    if (s->pipelines().world.contains(scene::batch_key(s->draw_list().batches()[b])))
      records += cpu.counts[b];
  }
  EXPECT_EQ(road.scene_draws, records);
  EXPECT_GT(records, drawn_batches(*s, s->pipelines().world));

  // Without the camera's CPU result, nothing is drawn.
  s->cpu_culls()[kCpuCullCamera].reset();
  const FixtureTargets targets = make_targets(device_, kPassSide, kPassSide, 1, false);
  qm_gpu::CommandEncoder encoder = device_.create_command_encoder({});
  qm_gpu::RenderPassEncoder pass = encoder.begin_render_pass(
      {.label = "passes prepass",
       .depth_stencil_attachment = qm_gpu::RenderPassDepthStencilAttachment{
           .view = targets.depth.view, .depth_clear_value = 0.0f}});
  EXPECT_EQ(s->draw_prepass(pass), 0u);
  pass.end();
  submit(encoder);
}

TEST_F(ScenePassesTest, PointShadowsWithoutFaceBindGroupsDrawNothing) {
  // No shadowed point lights: no atlases, so no face bind groups, even with a planned face.
  SceneSettings settings = fixture_settings();
  settings.lights = {0, 0};
  std::unique_ptr<GpuScene> s = own_scene(settings);
  ASSERT_TRUE(s);
  (void)prepare_frame(*s, kPassView);
  ASSERT_TRUE(s->point_faces().bind_groups().empty());
  PointShadowRedraw redraw;
  redraw.faces[0].emplace();
  s->point_shadow_plan().static_redraws = {redraw};
  qm_gpu::CommandEncoder encoder = device_.create_command_encoder({});
  EXPECT_EQ(static_cast<Scene&>(*s).draw_point_shadows(encoder, nullptr), 0u);
  submit(encoder);
}

TEST_F(ScenePassesTest, ShadowListsLandAtTheirOffsets) {
  FixtureScene* f = shared_fixture();
  ASSERT_TRUE(f != nullptr && f->scene);
  GpuScene& s = *f->scene;
  scene::cull::CpuCull cpu;
  for (std::uint32_t i = 0; i < 6; ++i) {
    cpu.args.push_back(IndexedArgs{.index_count = 10 + i,
                                   .instance_count = 1,
                                   .first_index = i,
                                   .base_vertex = 0,
                                   .first_instance = i});
    cpu.draws.push_back(GpuDraw{.instance = 0x40 + i, .material = 0x50 + i});
  }
  for (std::uint32_t i = 0; i < COUNT_WORDS; ++i) cpu.counts[i] = 1000 + i;
  CullParams params{};
  params.output_base = 7;
  params.visible_base = 3;
  params.counts_base = 88;  // the third counts block
  for (StoreKind kind : {StoreKind::ShadowIndirectArgs, StoreKind::ShadowDraws}) {
    ASSERT_TRUE(s.stores().ensure(kind, 4096));
  }
  s.write_shadow_lists(params, cpu, 2, 5, 4);
  s.stores().flush();

  const auto args =
      read_buffer(s.stores().buffer(StoreKind::ShadowIndirectArgs), (2 + 7) * 20, 3 * 20);
  EXPECT_EQ(std::memcmp(args.data(), cpu.args.data() + 2, args.size()), 0);
  const auto draws = read_buffer(s.stores().buffer(StoreKind::ShadowDraws), 3 * sizeof(GpuDraw),
                                 5 * sizeof(GpuDraw));
  EXPECT_EQ(std::memcmp(draws.data(), cpu.draws.data(), 4 * sizeof(GpuDraw)), 0);
  // Only the caller's count: the fifth draw was not written over what stood there.
  EXPECT_NE(std::memcmp(draws.data() + 4 * sizeof(GpuDraw), cpu.draws.data() + 4, sizeof(GpuDraw)),
            0);
  const auto counts = read_buffer(s.stores().buffer(StoreKind::ShadowCullCounts), 88 * 4, 176);
  EXPECT_EQ(std::memcmp(counts.data(), cpu.counts.data(), 176), 0);
}

TEST_F(ScenePassesTest, CascadeEntriesTakeAnyOfTheirThreeConditions) {
  FixtureScene* f = shared_fixture();
  ASSERT_TRUE(f != nullptr && f->scene);
  GpuScene& s = *f->scene;
  const auto saved_entries = s.cascade_entries();
  const auto saved_drawn = s.shadow_maps().dynamic_drawn();
  s.cascade_entries() = {};
  s.shadow_maps().dynamic_drawn() = {};
  EXPECT_EQ(s.cascade_entries(0, 4), std::vector<std::uint32_t>{});
  s.cascade_entries()[1].flag = 1;
  s.shadow_maps().dynamic_drawn()[3] = 1;
  EXPECT_EQ(s.cascade_entries(0, 4), (std::vector<std::uint32_t>{1, 3}));
  EXPECT_EQ(s.cascade_entries(2, 4), (std::vector<std::uint32_t>{3}));
  EXPECT_EQ(s.cascade_entries(0, 1), std::vector<std::uint32_t>{});
  // The redraw flags come from the shadow maps' last update; the fixture's shadows are off, so
  // none is set.
  EXPECT_EQ(s.shadow_maps().redraw(), (std::array<std::uint8_t, 4>{}));
  s.cascade_entries() = saved_entries;
  s.shadow_maps().dynamic_drawn() = saved_drawn;
}

}  // namespace

namespace {

TEST_F(ScenePassesTest, AnEmptyBlendListDrawsOnlyTheHalosWhileTheLightsAreOn) {
  FixtureScene* f = shared_fixture();
  ASSERT_TRUE(f != nullptr && f->scene);
  GpuScene& s = *f->scene;
  (void)prepare_frame(s, kPassView);
  s.blend_list().clear();
  s.night_lights().halos() = {
      lights::GpuHalo{.position = {0, 1, 0}, .colour = {1, 1, 1}, .size = 1},
      lights::GpuHalo{.position = {1, 1, 0}, .colour = {1, 1, 1}, .size = 1}};
  s.night_lights().upload_halos(device_, queue_);
  ASSERT_EQ(s.night_lights().halo_count(), 2u);
  const FixtureTargets targets = make_targets(device_, kPassSide, kPassSide, 1, s.motion());
  const auto blend_draws = [&] {
    qm_gpu::CommandEncoder encoder = device_.create_command_encoder({});
    std::vector<std::optional<qm_gpu::RenderPassColorAttachment>> colours{
        qm_gpu::RenderPassColorAttachment{.view = targets.colour.view}};
    if (s.motion())
      colours.push_back(qm_gpu::RenderPassColorAttachment{.view = targets.motion.view});
    qm_gpu::RenderPassEncoder pass = encoder.begin_render_pass(
        {.label = "passes blend",
         .color_attachments = colours,
         .depth_stencil_attachment = qm_gpu::RenderPassDepthStencilAttachment{
             .view = targets.depth.view, .depth_clear_value = 0.0f}});
    const std::uint32_t n = static_cast<Scene&>(s).draw_blend(pass);
    pass.end();
    submit(encoder);
    return n;
  };
  // The fixture's lights are off: nothing at all.
  EXPECT_EQ(blend_draws(), 0u);
  s.set_lights(LightMode::Tile);
  EXPECT_EQ(blend_draws(), 1u) << "one draw of six vertices per halo";
  s.set_lights(LightMode::Off);
  s.night_lights().halos().clear();
  s.night_lights().upload_halos(device_, queue_);
}

}  // namespace

namespace {

TEST_F(ScenePassesTest, WithThePrepassOffThePrepassDrawsNothing) {
  SceneSettings settings = fixture_settings();
  settings.prepass = false;
  settings.prepass_flag = false;
  auto s = own_scene(settings);
  ASSERT_TRUE(s);
  (void)prepare_frame(*s, kPassView);
  EXPECT_FALSE(static_cast<Scene&>(*s).has_prepass_list());
  const FixtureTargets targets = make_targets(device_, kPassSide, kPassSide, 1, false);
  qm_gpu::CommandEncoder encoder = device_.create_command_encoder({});
  qm_gpu::RenderPassEncoder pass = encoder.begin_render_pass(
      {.label = "passes prepass",
       .depth_stencil_attachment = qm_gpu::RenderPassDepthStencilAttachment{
           .view = targets.depth.view, .depth_clear_value = 0.0f}});
  EXPECT_EQ(static_cast<Scene&>(*s).draw_prepass(pass), 0u);
  pass.end();
  submit(encoder);
}

}  // namespace

namespace {

// The blend pass alone over a target cleared to `clear`, with the scene's blend list as given.
std::vector<Rgba> blend_over(qm_gpu::Device& device, qm_gpu::Queue& queue, GpuScene& s,
                             const std::array<double, 3>& clear, std::uint32_t* draws) {
  const FixtureTargets targets = make_targets(device, kPassSide, kPassSide, 1, s.motion());
  qm_gpu::CommandEncoder encoder = device.create_command_encoder({});
  std::vector<std::optional<qm_gpu::RenderPassColorAttachment>> colours{
      qm_gpu::RenderPassColorAttachment{.view = targets.colour.view,
                                        .clear_value = {clear[0], clear[1], clear[2], 1.0}}};
  if (s.motion()) colours.push_back(qm_gpu::RenderPassColorAttachment{.view = targets.motion.view});
  {
    qm_gpu::RenderPassEncoder pass = encoder.begin_render_pass(
        {.label = "passes blend",
         .color_attachments = colours,
         .depth_stencil_attachment = qm_gpu::RenderPassDepthStencilAttachment{
             .view = targets.depth.view, .depth_clear_value = 0.0f}});
    *draws = static_cast<Scene&>(s).draw_blend(pass);
    pass.end();
  }
  queue.submit(encoder.finish());
  Images images(device);
  return images.read(targets.colour.view);
}

TEST_F(ScenePassesTest, OverlappingTranslucentSquaresBlendBackToFront) {
  if (!real_cooked_program()) GTEST_SKIP() << "the stand-in cooked program draws no geometry";
  std::unique_ptr<GpuScene> s = own_scene(fixture_settings());
  ASSERT_TRUE(s);
  // Two level squares under the camera, the red one a metre above the blue one and nearer the
  // camera, so that on screen it covers part of the blue one.
  const std::uint32_t low = add_translucent_square(*s, "mesh:blend-low", {0.1f, 0.2f, 0.9f, 0.5f},
                                                   {-1.5f, 1.0f, -1.0f}, 2.0f);
  const std::uint32_t high = add_translucent_square(*s, "mesh:blend-high", {0.9f, 0.1f, 0.1f, 0.5f},
                                                    {-0.5f, 2.0f, 0.8f}, 2.0f);
  const FixtureFrame frame = prepare_frame(*s, kPassView);
  const std::vector<scene::cull::BlendEntry> both = s->blend_list();
  ASSERT_EQ(both.size(), 2u);
  ASSERT_EQ(frame.blend.draws.size(), 2u);
  // Back to front: the lower (farther) square first.
  EXPECT_EQ(frame.blend.draws[0].instance, s->instances().dense_index(low).value());
  EXPECT_EQ(frame.blend.draws[1].instance, s->instances().dense_index(high).value());

  std::uint32_t draws = 0;
  const std::array<double, 3> black{0, 0, 0}, white{1, 1, 1}, grey{0.25, 0.3, 0.35};
  // The far square alone over the grey, and the near one alone over black and white: the
  // blend is linear in what lies under it, out = A + (B - A) × under.
  s->blend_list() = {both[0]};
  const std::vector<Rgba> far = blend_over(device_, queue_, *s, grey, &draws);
  EXPECT_EQ(draws, 1u);
  s->blend_list() = {both[1]};
  const std::vector<Rgba> near_black = blend_over(device_, queue_, *s, black, &draws);
  const std::vector<Rgba> near_white = blend_over(device_, queue_, *s, white, &draws);
  s->blend_list() = both;
  const std::vector<Rgba> got = blend_over(device_, queue_, *s, grey, &draws);
  EXPECT_EQ(draws, 2u);
  write_still("scene_passes_blend", kPassSide, kPassSide, got);

  std::size_t overlap = 0, wrong = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    const auto channel = [&](float Rgba::*c) {
      const float a = near_black[i].*c, b = near_white[i].*c;
      return a + (b - a) * far[i].*c;
    };
    const bool under_far = std::abs(far[i].r - 0.25f) > 0.02f || std::abs(far[i].b - 0.35f) > 0.02f;
    const bool under_near = std::abs(near_white[i].r - near_black[i].r) < 0.98f;
    if (under_far && under_near) ++overlap;
    const float dr = std::abs(got[i].r - channel(&Rgba::r));
    const float dg = std::abs(got[i].g - channel(&Rgba::g));
    const float db = std::abs(got[i].b - channel(&Rgba::b));
    if (std::max({dr, dg, db}) > 4e-3f) ++wrong;
  }
  EXPECT_GT(overlap, 100u) << "the squares overlap on screen";
  EXPECT_EQ(wrong, 0u) << "texels that differ from the far square under the near one";
}

}  // namespace

namespace {

// Four boxes in a row, each half faded: a world box, then three characters whose materials
// fall in the Opaque, Terrain and Cutout classes. The camera looks down the row's middle, so
// each box keeps to its own strip of 26 columns.
TEST_F(ScenePassesTest, CharacterBatchesTakeTheCharacterPipelines) {
  if (!real_cooked_program()) GTEST_SKIP() << "the stand-in cooked program draws no geometry";
  auto made = GpuScene::create(device_, queue_, fixture_settings(), adapter_.info().backend,
                               fixture_tables());
  ASSERT_TRUE(made) << made.error().to_string();
  GpuScene& s = **made;
  constexpr std::uint32_t kHalfGone = 128u << instance_flags::FADE_SHIFT;
  qm_assets::MeshData opaque = qm_cooked::box_mesh({});
  opaque.materials.front().base_colour = {0.7f, 0.35f, 0.2f, 1.0f};
  qm_assets::MeshData terrain = opaque;
  terrain.materials.front().flags |= MATERIAL_TERRAIN;
  qm_assets::MeshData cutout = opaque;
  cutout.materials.front().alpha_mode = qm_assets::kAlphaMask;
  cutout.materials.front().alpha_cutoff = 0.5f;
  struct Box {
    const char* what;
    const qm_assets::MeshData* data;
    std::uint32_t flags;
    float x;
  };
  const std::array<Box, 4> boxes{{
      {"world opaque", &opaque, kHalfGone, -3.0f},
      {"character opaque", &opaque, kHalfGone | instance_flags::CHARACTER, -1.0f},
      {"character terrain", &terrain, kHalfGone | instance_flags::CHARACTER, 1.0f},
      {"character cutout", &cutout, kHalfGone | instance_flags::CHARACTER, 3.0f},
  }};
  for (const Box& b : boxes) {
    const scene::Rows rows = box_rows({b.x, 0.5f, 0.0f});
    add_mesh_instances(s, *b.data, fmt::format("mesh:{}", b.what), std::span(&rows, 1), b.flags);
  }

  const FixtureView view{.eye = {0.0f, 6.0f, 12.0f},
                         .target = {0.0f, 0.5f, 0.0f},
                         .width = kPassSide,
                         .height = kPassSide};
  const RoadFrame road = draw_road(s, view);
  write_still("scene_passes_characters", kPassSide, kPassSide, road.texels);
  const auto& batches = s.draw_list().batches();
  ASSERT_EQ(batches.size(), 4u);
  ASSERT_EQ(s.draw_list().first_character_batch(), 1u);

  // Texels of each box's strip (13.3 columns a metre at the row's distance) covered in the
  // prepass's depth and in the lit colour.
  const std::array<float, 3> clear = s.clear_colour();
  std::array<std::uint32_t, 4> depth{}, colour{};
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    const auto first = static_cast<std::uint32_t>(std::lround(64.0f + 13.3f * (boxes[i].x - 1.0f)));
    for (std::uint32_t y = 0; y < kPassSide; ++y)
      for (std::uint32_t x = first; x < first + 26; ++x) {
        const std::size_t t = std::size_t{y} * kPassSide + x;
        depth[i] += road.depth[t].r > 0.0f ? 1 : 0;
        const Rgba& c = road.texels[t];
        colour[i] += std::max({std::abs(c.r - clear[0]), std::abs(c.g - clear[1]),
                               std::abs(c.b - clear[2])}) > 0.01f
                         ? 1
                         : 0;
      }
  }
  const std::uint32_t whole = depth[0];
  ASSERT_GT(whole, 100u) << "the world box covers its strip";
  const auto about = [&](std::uint32_t n, double share) {
    return std::abs(static_cast<double>(n) - share * whole) < 0.15 * whole;
  };

  // The prepass: the world box whole (its fade does not dither the world's opaque depth), the
  // character Opaque box through the dithered depth pipeline (half its texels at a fade of
  // one half), the Terrain one whole, the Cutout one not at all.
  EXPECT_TRUE(about(depth[1], 0.5)) << boxes[1].what << ": " << depth[1] << " of " << whole;
  EXPECT_TRUE(about(depth[2], 1.0)) << boxes[2].what << ": " << depth[2] << " of " << whole;
  EXPECT_EQ(depth[3], 0u) << boxes[3].what;
  EXPECT_EQ(road.prepass_draws, 3u) << "the world batch and two of the three character batches";

  // The lit range from the first character batch takes the characters' pipelines: Opaque
  // dithers as in the prepass, and the Cutout box fades in over what lies behind it (the
  // world's cutout pipeline would test its depth for equality with a prepass that skipped it).
  EXPECT_EQ(colour[0], whole);
  EXPECT_TRUE(about(colour[1], 0.5)) << boxes[1].what << ": " << colour[1] << " of " << whole;
  EXPECT_TRUE(about(colour[2], 1.0)) << boxes[2].what << ": " << colour[2] << " of " << whole;
  EXPECT_TRUE(about(colour[3], 1.0)) << boxes[3].what << ": " << colour[3] << " of " << whole;
  EXPECT_EQ(road.character_draws, 3u);
  EXPECT_EQ(road.scene_draws, 4u);
}

// The third condition of the table: a cascade whose static layer the last shadow update
// redraws, with no caster flag and nothing drawn last frame.
TEST_F(ScenePassesTest, CascadeEntriesTakeTheShadowUpdatesRedrawFlags) {
  FixtureScene* f = shared_fixture();
  ASSERT_TRUE(f != nullptr && f->scene);
  GpuScene& s = *f->scene;
  const auto saved_entries = s.cascade_entries();
  const auto saved_drawn = s.shadow_maps().dynamic_drawn();
  s.cascade_entries() = {};
  s.shadow_maps().dynamic_drawn() = {};
  lights::ShadowMaps& shadows = s.shadow_maps();
  ASSERT_EQ(shadows.mode(), ShadowMode::Off);
  const lights::ShadowCamera camera{.position = {0.0f, 4.0f, 8.0f},
                                    .forward = {0.0f, -0.4472136f, -0.8944272f},
                                    .viewport = {kPassSide, kPassSide}};
  const math::Vec3 sun{0.3f, 0.9f, 0.3162278f};
  const auto update = [&] { shadows.update(queue_, camera, sun, {0.0, 0.0, 0.0}, {}); };

  shadows.cycle_mode();  // off -> on
  update();              // the first fit redraws every cascade in use
  ASSERT_EQ(shadows.count(), 1u);
  EXPECT_EQ(shadows.redraw()[0], 1u);
  EXPECT_EQ(s.cascade_entries(0, 4), std::vector<std::uint32_t>{0});
  EXPECT_EQ(s.cascade_entries(1, 4), std::vector<std::uint32_t>{});

  // Back to off: no redraws, no entries.
  shadows.cycle_mode();  // on -> cascades
  shadows.cycle_mode();  // cascades -> off
  update();
  EXPECT_EQ(shadows.redraw(), (std::array<std::uint8_t, 4>{}));
  EXPECT_EQ(s.cascade_entries(0, 4), std::vector<std::uint32_t>{});
  s.cascade_entries() = saved_entries;
  s.shadow_maps().dynamic_drawn() = saved_drawn;
}

}  // namespace
