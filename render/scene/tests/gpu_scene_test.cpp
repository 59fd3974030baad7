/*
 * Runs GpuScene on a real device through a settled GPU test base. Most cases use one shared
 * fixture scene, so a case that changes it must restore it. drain_readbacks frees the counts slots
 * the camera, cascade and caster culls hold, so that a later case starts from free rings. Other
 * cases build their own scene with GpuScene::create, changing settings, shader tables or device
 * features. Together they cover construction, the scene bind group layout against the cooked WGSL,
 * the Scene seam, the readback states of the three culls, and a rendered fixture frame.
 */
#include "render/scene/gpu_scene.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/threads.hpp"
#include "platform/wgsl/wgsl.hpp"
#include "render/frame_math.hpp"
#include "render/scene/tests/layout_check.hpp"
#include "render/scene/tests/scene_fixture.hpp"
#include "render/tests/log_capture.hpp"
#include "render/tests/render_gpu.hpp"
#include "render/tests/standin_shaders.hpp"
#include "render/tests/still.hpp"

namespace {

using namespace qm_render;
using namespace qm_render::testing;
using scene::StoreKind;

// Test base that gives each case the shared fixture scene plus helpers for reading stores and
// freeing cull readbacks.
class GpuSceneTest : public SettledGpuTest {
 protected:
  // Throws instead of returning null, so a case fails at once when the shared fixture could not be
  // built.
  GpuScene& fixture() {
    FixtureScene* f = shared_fixture();
    if (f == nullptr || !f->scene) throw std::runtime_error("no fixture scene");
    return *f->scene;
  }
  const FixtureContent& content() { return shared_fixture()->content; }

  // Flushes pending store writes first, so the buffer read sees what the scene wrote and not an
  // older upload.
  std::vector<std::byte> store_bytes(GpuScene& s, StoreKind kind, std::uint64_t offset,
                                     std::uint64_t size) {
    s.stores().flush();
    return read_buffer(s.stores().buffer(kind), offset, size);
  }

  // Frees every counts slot the three culls hold, so that later cases start from free rings.
  void drain_readbacks(GpuScene& s) {
    // Waits on the device before reading, so work already submitted has finished when each
    // read_all takes its slots.
    device_.poll(qm_gpu::PollType::Wait);
    (void)s.cull().read_all();
    (void)s.shadow_maps().cascade_cull().read_all();
    (void)s.shadow_maps().casters_cull().read_all();
  }
};

// Compares the underlying handles, so two bind groups count as the same only if they are the same
// object, not equal copies.
bool same(const qm_gpu::BindGroup& a, const qm_gpu::BindGroup& b) { return a.impl() == b.impl(); }

// ---------------------------------------------------------------------------------------------
// Construction

TEST_F(GpuSceneTest, ConstructionSizesTheShadowCountsAndZeroesOriginSlotZero) {
  GpuScene& s = fixture();
  EXPECT_EQ(s.stores().size(StoreKind::ShadowCullCounts), 1408u);
  ASSERT_FALSE(s.origins().mirror().empty());
  // Origin slot zero must be zero both in the CPU mirror and in the first 16 bytes of the GPU
  // buffer.
  EXPECT_EQ(s.origins().mirror()[0], (OriginRecord{0, 0, 0, 0}));
  const auto bytes = store_bytes(s, StoreKind::Origins, 0, 16);
  EXPECT_TRUE(std::ranges::all_of(bytes, [](std::byte b) { return b == std::byte{0}; }));
  EXPECT_GE(s.stores().size(StoreKind::Origins), 16u);

  EXPECT_EQ(s.samples(), 1u);
  EXPECT_TRUE(s.motion());
  EXPECT_TRUE(s.prepass());
  EXPECT_EQ(s.program(), "cooked_arrays");
  EXPECT_FALSE(s.pipelines().world.empty());
  EXPECT_FALSE(s.pipelines().prepass.empty());
  EXPECT_EQ(s.submission(), scene::SubmissionMode::IndirectCount);
  EXPECT_FALSE(s.cpu_submission());
  EXPECT_TRUE(s.geometry().doubled()) << "character runs are doubled under motion";
}

// Four samples, no motion, no prepass; a lighting input with fog scale 1.75 and an edge reach
// of 112 m; and the members the frame reads before the first draw preparation.
TEST_F(GpuSceneTest, FourSamplesWithoutMotionOrPrepassAndTheFirstDaySample) {
  // A fresh scene from changed fixture settings; the shared fixture is left untouched.
  SceneSettings settings = fixture_settings();
  settings.samples = {.samples = 4, .taa = false};
  settings.prepass = false;
  settings.area_size = 200.0f;
  settings.scale = 1.75f;
  settings.second = 112.0f;
  auto made = GpuScene::create(device_, queue_, settings, "vulkan", fixture_tables());
  ASSERT_TRUE(made) << made.error().to_string();
  GpuScene& s = **made;
  EXPECT_EQ(s.samples(), 4u);
  EXPECT_FALSE(s.motion());
  EXPECT_FALSE(s.prepass());
  EXPECT_TRUE(s.pipelines().prepass.empty());
  EXPECT_FALSE(s.pipelines().world.empty());
  EXPECT_FALSE(s.geometry().doubled());

  const SceneLighting& l = s.lighting();
  ASSERT_TRUE(l.cached);
  EXPECT_EQ(*l.cached, (std::array<double, 2>{0.5, 0.7}));
  ASSERT_TRUE(l.day.edge_fog);
  EXPECT_FLOAT_EQ(l.day.edge_fog->first, 78.4f);
  EXPECT_FLOAT_EQ(l.day.edge_fog->second, 106.4f);
  const lighting::DaySample plain = lighting::sample_day_cycle(l.input, 0.5, 0.7);
  ASSERT_TRUE(plain.fog && l.day.fog);
  // The fog pair is the plain day sample scaled by the 1.75 fog scale.
  EXPECT_FLOAT_EQ(l.day.fog->first, plain.fog->first * 1.75f);
  EXPECT_FLOAT_EQ(l.day.fog->second, plain.fog->second * 1.75f);

  // Before any draw preparation.
  Scene& seam = s;
  EXPECT_FALSE(seam.main_cull_params());
  EXPECT_EQ(seam.cull_views().size(), 1u);
  EXPECT_EQ(seam.far_distance(), frame::usable_far(60.0f));
  EXPECT_EQ(seam.taa_view().inverse, math::kIdentity);
  EXPECT_EQ(seam.taa_view().previous, math::kIdentity);
  EXPECT_FALSE(seam.taa_view().lines_up);
  EXPECT_EQ(seam.last_cull(), LastCull{});
  EXPECT_EQ(seam.batch_total(), 0u);
  EXPECT_FALSE(s.main_group());
  EXPECT_FALSE(seam.scene_bind_group()) << "no bind group before the first preparation";
  EXPECT_EQ(seam.gpu_scene(), &s);
}

// A cooked program that does not check ends construction with the Shader error, before the
// "gpu scene" event.
TEST_F(GpuSceneTest, ACookedProgramThatFailsIsTheShaderErrorAndLogsNothing) {
  // Shader tables in which cooked_arrays is text that does not parse, so creation fails at the
  // shader check.
  const shaders::ShaderTables broken = standin_tables_with("cooked_arrays", {"not_wgsl"});
  // The filter turns everything off except scene info lines, so an empty capture shows that no
  // "gpu scene" event was logged.
  LogCapture log("off,qm_render::scene=info");
  auto made = GpuScene::create(device_, queue_, fixture_settings(), "vulkan", broken);
  ASSERT_FALSE(made);
  ASSERT_TRUE(std::holds_alternative<CookedError::Shader>(made.error().value));
  EXPECT_EQ(std::get<CookedError::Shader>(made.error().value).error.kind(),
            shaders::ShaderError::Kind::Parse);
  EXPECT_EQ(log.lines(), std::vector<std::string>{});
}

TEST_F(GpuSceneTest, ALightingInputWithoutAFogScaleStartsWithoutFog) {
  GpuScene& s = fixture();  // its settings have no fog scale
  EXPECT_FALSE(s.lighting().input.fog_scale);
  EXPECT_FALSE(s.lighting().day.fog);
  EXPECT_FALSE(s.lighting().day.edge_fog);
}

// Gathers every group-0 binding from each entry point of the cooked program, with the stages that
// use it, and compares them with the layout GpuScene builds.
TEST_F(GpuSceneTest, TheSceneLayoutIsTheCookedProgramsGroupZero) {
  GpuScene& s = fixture();
  const auto text = shaders::program_source(s.program(), fixture_tables());
  ASSERT_TRUE(text) << text.error().fmt();
  const auto checked = qm_wgsl::check(text->view());
  ASSERT_TRUE(checked) << checked.error().to_string();

  // Every binding of group 0 with the stages whose entry points use it.
  struct Use {
    qm_wgsl::BindingKind kind;
    bool vertex = false, fragment = false;
  };
  std::map<std::uint32_t, Use> uses;
  for (const qm_wgsl::EntryPointInfo& entry : checked->reflection.entry_points) {
    for (const qm_wgsl::BindingInfo& b : entry.bindings) {
      if (b.group != 0) continue;
      // emplace keeps the kind first seen for a binding; each later entry point that uses it must
      // agree.
      Use& u = uses.emplace(b.binding, Use{b.kind}).first->second;
      EXPECT_EQ(u.kind, b.kind) << "binding " << b.binding;
      if (entry.stage == qm_wgsl::ShaderStage::Vertex) u.vertex = true;
      if (entry.stage == qm_wgsl::ShaderStage::Fragment) u.fragment = true;
    }
  }
  const qm_gpu::BindGroupLayoutDescriptor layout = GpuScene::layout_descriptor();
  EXPECT_EQ(layout.label, "scene");
  ASSERT_EQ(layout.entries.size(), 14u);
  ASSERT_EQ(uses.size(), 14u);
  for (const qm_gpu::BindGroupLayoutEntry& e : layout.entries) {
    SCOPED_TRACE(fmt::format("binding {}", e.binding));
    ASSERT_TRUE(uses.contains(e.binding));
    const Use& u = uses.at(e.binding);
    const auto* buffer = std::get_if<qm_gpu::BufferBindingLayout>(&e.type);
    ASSERT_NE(buffer, nullptr);
    // Binding 0 is the one uniform buffer; every other binding is a read-only storage buffer.
    EXPECT_EQ(buffer->type, e.binding == 0 ? qm_gpu::BufferBindingType::Uniform
                                           : qm_gpu::BufferBindingType::ReadOnlyStorage);
    EXPECT_EQ(u.kind, e.binding == 0 ? qm_wgsl::BindingKind::UniformBuffer
                                     : qm_wgsl::BindingKind::ReadOnlyStorageBuffer);
    EXPECT_FALSE(buffer->has_dynamic_offset);
    EXPECT_EQ(buffer->min_binding_size, 0u);
    EXPECT_EQ(e.count, 0u);
    // Every stage that reads the binding sees it; the layout may show `Materials` to a stage
    // whose entry points do not read it yet (the one layout serves every cooked program).
    EXPECT_TRUE(u.vertex || u.fragment);
    if (u.vertex) {
      EXPECT_TRUE(e.visibility.contains(qm_gpu::ShaderStage::Vertex));
    }
    if (u.fragment) {
      EXPECT_TRUE(e.visibility.contains(qm_gpu::ShaderStage::Fragment));
    }
    // Outside binding 8, visibility must match the stages exactly, not just include them.
    if (e.binding != 8) {
      EXPECT_EQ(e.visibility.contains(qm_gpu::ShaderStage::Vertex), u.vertex);
      EXPECT_EQ(e.visibility.contains(qm_gpu::ShaderStage::Fragment), u.fragment);
    }
  }
}

TEST_F(GpuSceneTest, TheSharedRecordsPassTheLayoutCheck) {
  if (!real_cooked_program()) GTEST_SKIP() << "the cooked program is not built in yet";
  // Each record lists its members with offsets from the C++ struct; layouts_match compares them
  // with the WGSL declarations of the same names.
  const RecordLayout frame = record_layout<Frame>(
      "Frame",
      {QM_LAYOUT_MEMBER(Frame, view_proj), QM_LAYOUT_MEMBER(Frame, eye),
       QM_LAYOUT_MEMBER(Frame, forward), QM_LAYOUT_MEMBER(Frame, sun_direction),
       QM_LAYOUT_MEMBER(Frame, sun), QM_LAYOUT_MEMBER(Frame, sky), QM_LAYOUT_MEMBER(Frame, ground),
       QM_LAYOUT_MEMBER(Frame, fog_colour), QM_LAYOUT_MEMBER(Frame, fog),
       QM_LAYOUT_MEMBER(Frame, wind), QM_LAYOUT_MEMBER(Frame, canopy),
       QM_LAYOUT_MEMBER(Frame, edge), QM_LAYOUT_MEMBER(Frame, previous),
       QM_LAYOUT_MEMBER(Frame, jitter), QM_LAYOUT_MEMBER(Frame, motion)});
  const RecordLayout material = record_layout<GpuMaterial>(
      "Material",
      {QM_LAYOUT_MEMBER(GpuMaterial, base_colour), QM_LAYOUT_MEMBER(GpuMaterial, reference_colour),
       QM_LAYOUT_MEMBER(GpuMaterial, map_mean), QM_LAYOUT_MEMBER(GpuMaterial, emissive),
       QM_LAYOUT_MEMBER(GpuMaterial, alpha_cutoff), QM_LAYOUT_MEMBER(GpuMaterial, flags),
       QM_LAYOUT_MEMBER(GpuMaterial, alpha_mode), QM_LAYOUT_MEMBER(GpuMaterial, base_texture),
       QM_LAYOUT_MEMBER(GpuMaterial, sampler_bits), QM_LAYOUT_MEMBER(GpuMaterial, metallic),
       QM_LAYOUT_MEMBER(GpuMaterial, roughness), QM_LAYOUT_MEMBER(GpuMaterial, terrain_set),
       QM_LAYOUT_MEMBER(GpuMaterial, tint_key)});
  const RecordLayout terrain = record_layout<GpuTerrainSet>(
      "TerrainSet",
      {QM_LAYOUT_MEMBER(GpuTerrainSet, origin), QM_LAYOUT_MEMBER(GpuTerrainSet, slots)});
  const RecordLayout palette = record_layout<GpuPalette>(
      "Palette", {QM_LAYOUT_MEMBER(GpuPalette, tints), QM_LAYOUT_MEMBER(GpuPalette, reserved)});
  const RecordLayout shadows = record_layout<ShadowUniform>(
      "Shadows",
      {QM_LAYOUT_MEMBER(ShadowUniform, matrices), QM_LAYOUT_MEMBER(ShadowUniform, splits),
       QM_LAYOUT_MEMBER(ShadowUniform, texels), QM_LAYOUT_MEMBER(ShadowUniform, settings)});
  const auto text = shaders::program_source("cooked_arrays");
  ASSERT_TRUE(text) << text.error().fmt();
  EXPECT_TRUE(layouts_match(text->view(), {frame, material, terrain, palette, shadows}));
}

// A device without a first instance in indirect arguments: direct submission, the CPU cull,
// and the event that says so; the readbacks ask for nothing under the CPU cull.
TEST_F(GpuSceneTest, HiddenFirstInstanceGivesDirectSubmissionAndTheCpuCull) {
  // Rebuilds the device with IndirectFirstInstance hidden, which the submission table maps to
  // direct submission and the CPU cull.
  recreate(qm_gpu::Features{qm_gpu::Feature::IndirectFirstInstance});
  std::unique_ptr<GpuScene> made;
  std::vector<std::string> lines;
  {
    LogCapture log("qm_render::scene=info,warn");
    auto built = GpuScene::create(device_, queue_, fixture_settings(), adapter_.info().backend,
                                  fixture_tables());
    ASSERT_TRUE(built) << built.error().to_string();
    made = std::move(*built);
    lines = log.lines();
  }
  // The creation event must report direct submission and the CPU cull.
  const std::string expected =
      "INFO qm_render::scene: gpu scene submission=direct cull=cpu lod_pixels=1 shadows=off "
      "shadow_cache=false prepass=true";
  EXPECT_NE(std::ranges::find(lines, expected), lines.end())
      << "log:\n"
      << fmt::format("{}", fmt::join(lines, "\n"));
  GpuScene& s = *made;
  EXPECT_EQ(s.submission(), scene::SubmissionMode::Direct);
  EXPECT_TRUE(s.cpu_submission());
  ASSERT_TRUE(s.hud_instances());
  EXPECT_EQ(s.hud_instances()->cull, CullSide::Cpu);

  // A copied slot of a shadow cull stays copied: nothing is mapped under the CPU cull.
  FixtureContent content = fill_fixture(s);
  (void)content;
  (void)prepare_frame(s);
  // Gives the cascade cull one recorded, copied slot to see whether request_cull_maps maps it.
  const CullParams cascade =
      CullParams::for_cascade(math::kIdentity, 1.0f, 1.0f, s.draw_list(), 0, {0, 0, 0, 1});
  s.shadow_maps().cascade_cull().write_params(queue_, 0, cascade);
  qm_gpu::CommandEncoder encoder = device_.create_command_encoder({});
  s.shadow_maps().cascade_cull().record(device_, encoder, s.stores(), 0, false, nullptr);
  s.record_cull(device_, encoder, 0, nullptr);  // records nothing under the CPU cull
  submit(encoder);
  // The camera cull recorded nothing, so its slot stays Free.
  EXPECT_EQ(s.cull().slot_state(0, 0), scene::ReadbackState::Free);
  s.request_cull_maps();
  EXPECT_EQ(s.shadow_maps().cascade_cull().slot_state(0, 0), scene::ReadbackState::Copied);
  device_.poll(qm_gpu::PollType::Wait);
  // Even after the device wait the slot is still Copied; nothing was mapped.
  EXPECT_EQ(s.shadow_maps().cascade_cull().slot_state(0, 0), scene::ReadbackState::Copied);
}

// ---------------------------------------------------------------------------------------------
// The seam

TEST_F(GpuSceneTest, SetLightsLogsAndEmptiesEverySlot) {
  // Each light mode change logs one event; the case ends on Off, which leaves every point shadow
  // slot empty.
  GpuScene& s = fixture();
  Scene& seam = s;
  {
    LogCapture log("qm_render::scene=info,warn");
    seam.set_lights(LightMode::Point);
    EXPECT_EQ(seam.light_mode(), LightMode::Point);
    seam.set_lights(LightMode::Off);
    const std::vector<std::string> lines = log.lines();
    EXPECT_EQ(lines, (std::vector<std::string>{"INFO qm_render::scene: lights lights=point",
                                               "INFO qm_render::scene: lights lights=off"}));
  }
  EXPECT_EQ(seam.light_mode(), LightMode::Off);
  ASSERT_FALSE(s.night_lights().shadow_slots().empty());
  for (const auto& slot : s.night_lights().shadow_slots())
    EXPECT_EQ(slot.state, lights::point::SlotState::Empty);
}

// The scene owns the pool handle it is given; a weak_ptr shows when the last owner lets go.
TEST_F(GpuSceneTest, ReplaceSharedDropsTheOldHandle) {
  GpuScene& s = fixture();
  auto first = qm_engine::JobPool::build(1);
  auto second = qm_engine::JobPool::build(1);
  ASSERT_TRUE(first && second);
  std::weak_ptr<qm_engine::JobPool> old = *first;
  Scene& seam = s;
  seam.replace_shared(std::move(*first));
  first->reset();
  EXPECT_FALSE(old.expired()) << "the scene holds the handle it was given";
  EXPECT_EQ(s.shared_pool().get(), old.lock().get());
  seam.replace_shared(*second);
  EXPECT_TRUE(old.expired()) << "the previous handle is dropped";
  EXPECT_EQ(s.shared_pool(), *second);
  // Leaves the shared fixture without a pool from this case.
  seam.replace_shared(nullptr);
}

TEST_F(GpuSceneTest, LogLoadedReportsTheScenesFigures) {
  GpuScene& s = fixture();
  LogCapture log("qm_render::scene=info,warn");
  s.log_loaded("fixture", 0.25);
  // Computed the same way the log line formats it, so the formatted numbers must match exactly.
  const double buffer_mb = static_cast<double>(s.stores().total_bytes()) / (1024.0 * 1024.0);
  // Meshes: ground, box, lamp; triangles: 2 + 12 + 12.
  const std::string expected = fmt::format(
      "INFO qm_render::scene: fixture loaded meshes=3 instances=4 triangles=26 textures=0 "
      "texture_mb=0 buffer_mb={} texture_path=\"array textures\" seconds=0.25",
      buffer_mb);
  EXPECT_EQ(log.lines(), std::vector<std::string>{expected});
}

// After a frame preparation the seam's members reflect the scene's lighting, stores, draw list and
// bind groups.
TEST_F(GpuSceneTest, FrameMembersFollowTheSceneState) {
  GpuScene& s = fixture();
  Scene& seam = s;
  const FixtureFrame frame = prepare_frame(s);
  ASSERT_TRUE(frame.lists_usable);

  EXPECT_EQ(seam.clear_colour(), s.lighting().day.horizon);
  EXPECT_TRUE(seam.ambient_occlusion());
  // GPU memory is every store's bytes plus one Frame record.
  EXPECT_EQ(seam.gpu_bytes(), s.stores().total_bytes() + sizeof(Frame));
  ASSERT_TRUE(seam.main_cull_params());
  // A byte-for-byte compare, so padding and every field must equal what the preparation computed.
  EXPECT_EQ(std::memcmp(&*seam.main_cull_params(), &frame.params, sizeof(CullParams)), 0);

  // Every fixture instance is opaque and single-sided: one batch, no characters, no blend.
  EXPECT_EQ(seam.batch_total(), 1u);
  EXPECT_EQ(seam.batches_before_characters(), 1u);
  EXPECT_EQ(seam.blended_batches(), 0u);

  // After preparation the far distance is 200; NaN goes through usable_far, while infinity is kept
  // unchanged.
  EXPECT_EQ(seam.far_distance(), 200.0f);
  s.set_far_distance(std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(seam.far_distance(), frame::usable_far(std::numeric_limits<float>::quiet_NaN()));
  s.set_far_distance(std::numeric_limits<float>::infinity());
  EXPECT_EQ(seam.far_distance(), std::numeric_limits<float>::infinity());

  ASSERT_TRUE(s.main_group());
  EXPECT_TRUE(same(seam.scene_bind_group(), *s.main_group()));
  EXPECT_TRUE(same(seam.characters_bind_group(), *s.main_group()));
  // Blended draws get their own group, distinct from the main one.
  EXPECT_FALSE(same(*s.blend_group(), *s.main_group()));
  // Rebuilt only after a store growth.
  const qm_gpu::BindGroup before = *s.main_group();
  s.refresh_bind_groups();
  EXPECT_TRUE(same(*s.main_group(), before));
  // Doubling the Colours store replaces its buffer, so the next refresh must rebuild the main
  // group.
  ASSERT_TRUE(s.stores().ensure(StoreKind::Colours, s.stores().size(StoreKind::Colours) * 2));
  s.refresh_bind_groups();
  EXPECT_FALSE(same(*s.main_group(), before));

  // A list that could not be uploaded counts as empty.
  s.set_lists_usable(false);
  EXPECT_FALSE(seam.main_cull_params());
  EXPECT_EQ(seam.batch_total(), 0u);
  EXPECT_EQ(seam.batches_before_characters(), 0u);
  // Restored because later cases share this fixture.
  s.set_lists_usable(true);
}

TEST_F(GpuSceneTest, SkyGivesTheSkysFourObjects) {
  GpuScene& s = fixture();
  // The seam must hand out references to the sky object's own members, so addresses are compared,
  // not values.
  const SkyPass seam = static_cast<Scene&>(s).sky();
  const SkyPass own = s.sky_object().pass();
  EXPECT_EQ(&seam.group, &own.group);
  EXPECT_EQ(&seam.dome, &own.dome);
  EXPECT_EQ(&seam.stars, &own.stars);
  EXPECT_EQ(&seam.star_vertices, &own.star_vertices);
  EXPECT_TRUE(seam.group && seam.dome && seam.stars && seam.star_vertices);
}

TEST_F(GpuSceneTest, SunShadowFiguresAreTheShadowMaps) {
  GpuScene& s = fixture();
  Scene& seam = s;
  ASSERT_TRUE(seam.hud_shadows());
  EXPECT_EQ(*seam.hud_shadows(), s.shadow_maps().hud_shadows());
  EXPECT_EQ(seam.sun_shadow_report(), s.shadow_maps().sun_shadow_report());
  const ShadowMode mode = s.shadow_maps().mode();
  seam.cycle_shadow_mode();
  EXPECT_EQ(s.shadow_maps().mode(), next(mode));
  EXPECT_EQ(seam.hud_shadows()->mode, next(mode));
  // Three cycles in all come back to the starting mode.
  seam.cycle_shadow_mode();
  seam.cycle_shadow_mode();
  EXPECT_EQ(s.shadow_maps().mode(), mode);
  const float pcf = s.shadow_maps().hud_shadows().pcf;
  seam.nudge_pcf(1);
  // One nudge step is 0.25, capped at 4.
  EXPECT_FLOAT_EQ(seam.hud_shadows()->pcf, std::min(pcf + 0.25f, 4.0f));
  seam.nudge_pcf(-1);
  EXPECT_FLOAT_EQ(seam.hud_shadows()->pcf, pcf);
  // No cascade takes part in mode off.
  EXPECT_EQ(seam.cascades().size(),
            s.shadow_maps().mode() == ShadowMode::Off ? 0 : s.shadow_maps().count());
  EXPECT_EQ(seam.point_shadow_report(), s.night_lights().point_shadow_report());
  EXPECT_EQ(seam.light_stats(), s.night_lights().stats());
}

// Work that belongs to other passes answers zeros and empty results here, even after a
// preparation.
TEST_F(GpuSceneTest, MembersOfLaterWorkAnswerNothing) {
  GpuScene& s = fixture();
  Scene& seam = s;
  (void)prepare_frame(s);
  EXPECT_EQ(seam.point_shadow_lists(), (std::array<std::size_t, 3>{0, 0, 0}));
  for (const CascadeFlags& c : seam.cascades()) {
    EXPECT_FALSE(c.dynamic_casters);
    EXPECT_FALSE(c.casters_marked);
  }

  // The passes themselves are the scene passes' (scene_passes_gpu_test.cpp).
  qm_gpu::CommandEncoder encoder = device_.create_command_encoder({});
  EXPECT_EQ(seam.draw_point_shadows(encoder, nullptr), 0u);
  EXPECT_EQ(seam.record_shadow_cascades(device_, queue_, encoder, nullptr), 0u);
  EXPECT_EQ(seam.record_shadow_casters(device_, queue_, encoder, nullptr), 0u);
  submit(encoder);
  const DrawRebuild rebuilt =
      seam.record_scene_draws(device_, queue_, {8, 8}, CameraView{}, std::nullopt);
  EXPECT_EQ(rebuilt, DrawRebuild{});
  seam.take_cascade_readbacks();
}

// The camera's GPU cull counts what the CPU cull counts; after submission every copied slot of
// the three culls is mapped, and the counts come back as the last cull.
TEST_F(GpuSceneTest, RecordCullAndRequestMapsBringBackTheCounts) {
  GpuScene& s = fixture();
  Scene& seam = s;
  // Frees the rings first, so slot 0 of each cull is available for this case.
  drain_readbacks(s);
  const FixtureFrame frame = prepare_frame(s);
  // The CPU camera cull of the same frame gives the counts the GPU cull must match.
  const scene::cull::CpuCull expected = *s.cpu_culls()[kCpuCullCamera];

  // Row 2 of the frame: view 0's parameters, then the cull.
  const std::span<CullView> views = seam.cull_views();
  ASSERT_EQ(views.size(), 1u);
  queue_.write_buffer(views[0].uniform, 0, std::as_bytes(std::span(&frame.params, 1)));
  // last must match the uniform just written, as the frame itself would leave it.
  views[0].last = frame.params;
  // A cascade view and a caster view too, so that all three culls hold a copied slot.
  const CullParams cascade =
      CullParams::for_cascade(math::kIdentity, 1.0f, 1.0f, s.draw_list(), 0, {0, 0, 0, 1});
  const CullParams casters =
      CullParams::for_casters(math::kIdentity, 1.0f, 1.0f, s.draw_list(), 0, {0, 0, 0, 0});
  s.shadow_maps().cascade_cull().write_params(queue_, 0, cascade);
  s.shadow_maps().casters_cull().write_params(queue_, 0, casters);

  qm_gpu::CommandEncoder encoder = device_.create_command_encoder({});
  seam.record_cull(device_, encoder, 0, nullptr);
  s.shadow_maps().cascade_cull().record(device_, encoder, s.stores(), 0, false, nullptr);
  s.shadow_maps().casters_cull().record(device_, encoder, s.stores(), 0, false, nullptr);
  submit(encoder);
  // Submission alone leaves the camera slot Copied; mapping waits for request_cull_maps.
  EXPECT_EQ(s.cull().slot_state(0, 0), scene::ReadbackState::Copied);
  seam.request_cull_maps();
  for (const scene::Cull* cull :
       {&s.cull(), &s.shadow_maps().cascade_cull(), &s.shadow_maps().casters_cull()}) {
    const scene::ReadbackState state = cull->slot_state(0, 0);
    // Right after the request a map may still be pending or already done.
    EXPECT_TRUE(state == scene::ReadbackState::Mapping || state == scene::ReadbackState::Mapped)
        << static_cast<int>(state);
  }
  device_.poll(qm_gpu::PollType::Wait);
  for (const scene::Cull* cull :
       {&s.cull(), &s.shadow_maps().cascade_cull(), &s.shadow_maps().casters_cull()})
    EXPECT_EQ(cull->slot_state(0, 0), scene::ReadbackState::Mapped);

  // Takes the mapped camera counts into the last cull, which the HUD figures then mirror.
  s.take_last_cull();
  const LastCull& last = seam.last_cull();
  EXPECT_EQ(last.instances, 4u);
  EXPECT_EQ(last.visible, expected.counts[COUNT_VISIBLE]);
  EXPECT_EQ(last.draws, expected.counts[COUNT_DRAWS]);
  EXPECT_EQ(last.triangles, expected.counts[COUNT_TRIANGLES]);
  EXPECT_EQ(last.visible, 4u) << "the camera sees the whole fixture";
  const std::optional<HudInstances> hud = seam.hud_instances();
  ASSERT_TRUE(hud);
  EXPECT_EQ(hud->visible, last.visible);
  EXPECT_EQ(hud->draws, last.draws);
  EXPECT_EQ(hud->tris, last.triangles);
  EXPECT_EQ(hud->lods, last.lods);
  EXPECT_EQ(hud->cull, CullSide::Gpu);
  // Frees the mapped slots again for later cases.
  drain_readbacks(s);
}

// ---------------------------------------------------------------------------------------------
// The fixture's frame

TEST_F(GpuSceneTest, FixtureFrameShowsTheGroundTheBoxesAndTheLamp) {
  // Renders the fixture and checks one pixel at each object's projected centre.
  GpuScene& s = fixture();
  const FixtureView view{};
  const FixtureFrame frame = prepare_frame(s, view);
  const FixtureTargets targets = make_targets(device_, view.width, view.height, 1, true);
  const std::vector<Rgba> texels = render_fixture(device_, s, targets);
  ASSERT_EQ(texels.size(), std::size_t{view.width} * view.height);
  write_still("gpu_scene_fixture", view.width, view.height, texels);
  if (!real_cooked_program()) GTEST_SKIP() << "the stand-in cooked program draws constants";

  // At each object's projected centre the frame is not the clear colour, and the sunlit
  // objects are lit: brighter than the hemisphere alone would leave a dark surface.
  const std::array<float, 3> clear = s.clear_colour();
  const std::array<std::array<float, 3>, 4> centres{
      {{1.0f, 0.0f, 2.5f}, kStaticBoxAt, kMovingBoxAt, kLampAt}};
  for (const auto& c : centres) {
    const auto at =
        math::project_to_window(frame.frame.view_proj, c,
                                {static_cast<float>(view.width), static_cast<float>(view.height)});
    ASSERT_TRUE(at);
    // Clamped to 0..63 so a centre that projects just outside the frame still picks an edge pixel.
    const auto x = static_cast<std::size_t>(std::clamp((*at)[0], 0.0f, 63.0f));
    const auto y = static_cast<std::size_t>(std::clamp((*at)[1], 0.0f, 63.0f));
    const Rgba& t = texels[y * view.width + x];
    SCOPED_TRACE(fmt::format("({}, {}, {}) at pixel ({}, {}): {} {} {}", c[0], c[1], c[2], x, y,
                             t.r, t.g, t.b));
    // Sum of absolute channel differences from the clear colour; over 0.02 means something was
    // drawn there, and a channel sum over 0.05 means it is not dark.
    const float difference =
        std::abs(t.r - clear[0]) + std::abs(t.g - clear[1]) + std::abs(t.b - clear[2]);
    EXPECT_GT(difference, 0.02f);
    EXPECT_GT(t.r + t.g + t.b, 0.05f);
  }
}

}  // namespace
