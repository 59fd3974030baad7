// The stress scene on the software Vulkan device: the "stress" pipeline's plan and its errors,
// the direct form's pixels, draws and camera, a large direct scene under a cap on memory
// allocations, and the indirect form's records and pixels in a GPU scene.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "render/frame_passes.hpp"
#include "render/scene/tests/scene_fixture.hpp"
#include "render/stress/layout.hpp"
#include "render/stress/scene.hpp"
#include "render/tests/log_capture.hpp"
#include "render/tests/render_gpu.hpp"
#include "render/tests/standin_shaders.hpp"
#include "render/tests/still.hpp"

namespace qm_render::stress {
namespace {

using namespace qm_gpu;
using qm_render::testing::Rgba;
using qm_render::testing::SettledGpuTest;

// ---------------------------------------------------------------------------------------------
// The pipeline's plan

struct PlanRow {
  std::uint32_t samples;
  bool motion;
};

// Across every sample count and motion setting, the program, layout and fixed state stay the same.
// Only the multisample count and the number of fragment targets change.
TEST(StressPipelinePlan, FixesTheWholeState) {
  const PlanRow rows[] = {{1, false}, {1, true}, {4, false}, {4, true}};
  for (const PlanRow& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.samples << " samples, motion " << row.motion);
    const pipelines::BuildPlan plan = pipelines::plan_stress({}, {}, row.samples, row.motion);
    EXPECT_EQ(plan.program, "stress");
    // There is one pipeline layout with two bind group layouts, the camera at group 0 and the box
    // at group 1.
    ASSERT_EQ(plan.layouts.size(), 1u);
    EXPECT_EQ(plan.layouts[0].label, "stress");
    EXPECT_EQ(plan.layouts[0].bind_group_layouts.size(), 2u);
    ASSERT_EQ(plan.pipelines.size(), 1u);
    EXPECT_EQ(plan.pipelines[0].layout, 0u);
    const auto& d = std::get<RenderPipelineDescriptor>(plan.pipelines[0].descriptor);
    EXPECT_EQ(d.label, "stress");
    EXPECT_EQ(d.vertex.entry_point, "vs_main");
    ASSERT_EQ(d.vertex.buffers.size(), 1u);
    const VertexBufferLayout& buffer = d.vertex.buffers[0];
    // The stride is 24 bytes: the position takes three floats at offset 0 and the normal three
    // floats at offset 12.
    EXPECT_EQ(buffer.array_stride, 24u);
    EXPECT_EQ(buffer.step_mode, VertexStepMode::Vertex);
    ASSERT_EQ(buffer.attributes.size(), 2u);
    EXPECT_EQ(buffer.attributes[0].format, VertexFormat::Float32x3);
    EXPECT_EQ(buffer.attributes[0].offset, 0u);
    EXPECT_EQ(buffer.attributes[0].shader_location, 0u);
    EXPECT_EQ(buffer.attributes[1].format, VertexFormat::Float32x3);
    EXPECT_EQ(buffer.attributes[1].offset, 12u);
    EXPECT_EQ(buffer.attributes[1].shader_location, 1u);
    EXPECT_EQ(d.primitive.topology, PrimitiveTopology::TriangleList);
    EXPECT_FALSE(d.primitive.strip_index_format);
    EXPECT_EQ(d.primitive.front_face, FrontFace::Ccw);
    // Faces are counter-clockwise at the front and back faces are culled, so only the box faces
    // turned toward the camera are drawn.
    EXPECT_EQ(d.primitive.cull_mode, CullMode::Back);
    ASSERT_TRUE(d.depth_stencil);
    EXPECT_EQ(d.depth_stencil->format, TextureFormat::Depth32Float);
    EXPECT_TRUE(d.depth_stencil->depth_write_enabled);
    // Greater, with depth writes on, works with depth cleared to 0: a nearer fragment has a larger
    // depth and replaces what is stored.
    EXPECT_EQ(d.depth_stencil->depth_compare, CompareFunction::Greater);
    EXPECT_EQ(d.depth_stencil->bias.constant, 0);
    EXPECT_EQ(d.multisample.count, row.samples);
    EXPECT_EQ(d.multisample.mask, ~0u);
    EXPECT_FALSE(d.multisample.alpha_to_coverage_enabled);
    ASSERT_TRUE(d.fragment);
    EXPECT_EQ(d.fragment->entry_point, "fs_main");
    // The second target exists only when the frame writes motion. Its empty write mask keeps that
    // target at its clear value.
    ASSERT_EQ(d.fragment->targets.size(), row.motion ? 2u : 1u);
    EXPECT_EQ(d.fragment->targets[0].format, TextureFormat::Rgba16Float);
    EXPECT_FALSE(d.fragment->targets[0].blend);
    EXPECT_EQ(d.fragment->targets[0].write_mask, ColorWrites(ColorWrite::All));
    if (row.motion) {
      EXPECT_EQ(d.fragment->targets[1].write_mask, ColorWrites{});
    }
  }
}

// A program that breaks a rule fails before the device is touched: the device here is null.
TEST(StressPipelinePlan, ProgramErrorsComeBackBeforeAnyDeviceCall) {
  // A default-constructed Device holds no device. Getting the Invalid error back without a crash
  // shows that the program is checked before any device call.
  Device none;
  // These tables carry the "uniformity_broken" case for the "stress" program.
  const auto broken = testing::standin_tables_with("stress", {"uniformity_broken"});
  const auto refused = pipelines::stress(none, {}, {}, 1, false, broken);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), shaders::ShaderError::Kind::Invalid);
  // The error text starts with the program's file name and then the validator's message.
  EXPECT_EQ(refused.error().fmt().rfind("stress.wgsl is invalid:\n", 0), 0u)
      << refused.error().fmt();
}

// ---------------------------------------------------------------------------------------------
// The direct form

using StressSceneTest = SettledGpuTest;

TEST_F(StressSceneTest, CreateReturnsTheProgramsErrors) {
  const auto broken = testing::standin_tables_with("stress", {"uniformity_broken"});
  // A broken program fails the whole create, with kind Invalid, and the error is named after the
  // program.
  const auto invalid = StressScene::create(device_, 3, 1, false, broken);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind(), shaders::ShaderError::Kind::Invalid);
  EXPECT_EQ(invalid.error().name(), "stress");

  // The software device has one and four samples; two is refused when the pipeline is made.
  const auto refused = StressScene::create(device_, 3, 2, false);
  // A sample count the device refuses gives kind Device, which is different from an invalid
  // program.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), shaders::ShaderError::Kind::Device);
  EXPECT_EQ(refused.error().fmt().rfind("stress.wgsl was rejected by the device: ", 0), 0u)
      << refused.error().fmt();
}

// The HDR colour (resolved under MSAA), motion and depth targets of one frame.
struct StressTargets {
  // `colour` is always single-sampled and readable. `multisampled` exists only above one sample
  // and resolves into `colour`.
  Texture colour, multisampled, motion, depth;
};

StressTargets make_stress_targets(Device& device, std::uint32_t side, std::uint32_t samples,
                                  bool motion) {
  // RenderAttachment plus CopySrc lets a target be both drawn to and read back by `read_texture`.
  const TextureUsages read = TextureUsage::RenderAttachment | TextureUsage::CopySrc;
  StressTargets t;
  t.colour = device.create_texture({.label = "colour",
                                    .size = {side, side, 1},
                                    .format = TextureFormat::Rgba16Float,
                                    .usage = read});
  if (samples > 1) {
    t.multisampled = device.create_texture({.label = "colour msaa",
                                            .size = {side, side, 1},
                                            .sample_count = samples,
                                            .format = TextureFormat::Rgba16Float,
                                            .usage = TextureUsage::RenderAttachment});
  }
  if (motion) {
    // The motion target shares the frame's sample count. It is readable (CopySrc) only when
    // single-sampled, and the tests read it only in the single-sample motion row.
    t.motion = device.create_texture(
        {.label = "motion",
         .size = {side, side, 1},
         .sample_count = samples,
         .format = TextureFormat::Rgba16Float,
         .usage = samples > 1 ? TextureUsages(TextureUsage::RenderAttachment) : read});
  }
  // Depth takes the same sample count as the colour attachments, as one pass requires.
  t.depth = device.create_texture({.label = "depth",
                                   .size = {side, side, 1},
                                   .sample_count = samples,
                                   .format = TextureFormat::Depth32Float,
                                   .usage = TextureUsage::RenderAttachment});
  return t;
}

// One frame of `scene` into `t`, cleared to the stress scene's clear colour and depth 0;
// gives the draw count.
std::uint32_t draw_frame(Device& device, Queue& queue, StressScene& scene, const StressTargets& t,
                         std::uint32_t side, const std::optional<ViewPose>& pose) {
  // The camera uniform is written first, so the submit below draws with this frame's view.
  scene.orbit_camera(queue, {side, side}, pose);
  const Color clear{kTestSceneClear[0], kTestSceneClear[1], kTestSceneClear[2], kTestSceneClear[3]};
  RenderPassDescriptor pass{.label = "scene"};
  // Under MSAA, the pass draws into the multisampled texture, resolves into `colour`, and discards
  // the multisampled contents, since only the resolved image is read.
  if (t.multisampled) {
    pass.color_attachments.push_back(
        RenderPassColorAttachment{.view = t.multisampled.create_view(),
                                  .resolve_target = t.colour.create_view(),
                                  .load_op = LoadOp::Clear,
                                  .store_op = StoreOp::Discard,
                                  .clear_value = clear});
  } else {
    pass.color_attachments.push_back(RenderPassColorAttachment{
        .view = t.colour.create_view(), .load_op = LoadOp::Clear, .clear_value = clear});
  }
  // Motion is cleared to zero so a test can show that the pipeline never writes it.
  if (t.motion) {
    pass.color_attachments.push_back(RenderPassColorAttachment{
        .view = t.motion.create_view(), .load_op = LoadOp::Clear, .clear_value = {0, 0, 0, 0}});
  }
  // Depth is cleared to 0, the far value under the pipeline's reversed Greater compare.
  pass.depth_stencil_attachment =
      RenderPassDepthStencilAttachment{.view = t.depth.create_view(), .depth_clear_value = 0.0f};
  CommandEncoder encoder = device.create_command_encoder();
  RenderPassEncoder rp = encoder.begin_render_pass(pass);
  const std::uint32_t draws = scene.draw(rp);
  rp.end();
  // One submit per frame; read_texture reads the results afterwards.
  queue.submit(encoder.finish());
  return draws;
}

TEST_F(StressSceneTest, OneBoxShowsItsLitFrontFaceOverTheClearColour) {
  constexpr std::uint32_t kSide = 64;
  const ViewPose pose{.eye = {0, 5, 5}, .target = {0, 0, 0}};
  // Box 0's +z face, its normal (0, 0, 1) lit by the light's z.
  const auto c = box_colour(0);
  // The +z face gets 0.25 ambient plus 0.75 × the light's z, which is 0.25 + 0.2385 = 0.4885.
  // Times box 0's red of 0.6266, that gives 0.3061.
  const float lit = 0.25f + 0.75f * 0.31799936f;
  const std::array<float, 3> want{c[0] * lit, c[1] * lit, c[2] * lit};
  EXPECT_NEAR(want[0], 0.3061f, 1e-4f);
  EXPECT_NEAR(want[1], 0.4189f, 1e-4f);
  EXPECT_NEAR(want[2], 0.1898f, 1e-4f);

  // These are three of the plan test's four configurations: plain, four samples, and
  // single-sampled motion.
  for (const PlanRow row : {PlanRow{1, false}, PlanRow{4, false}, PlanRow{1, true}}) {
    SCOPED_TRACE(::testing::Message() << row.samples << " samples, motion " << row.motion);
    auto scene = StressScene::create(device_, 1, row.samples, row.motion);
    ASSERT_TRUE(scene) << scene.error().fmt();
    EXPECT_EQ((*scene)->objects().size(), 1u);
    EXPECT_EQ((*scene)->sample_count(), row.samples);
    EXPECT_EQ((*scene)->motion(), row.motion);
    const StressTargets t = make_stress_targets(device_, kSide, row.samples, row.motion);
    EXPECT_EQ(draw_frame(device_, queue_, **scene, t, kSide, pose), 1u);
    const std::vector<Rgba> pixels = testing::from_half4(read_texture(t.colour));
    // A still image is written only for the plain configuration.
    if (row.samples == 1 && !row.motion)
      testing::write_still("stress_one_box", kSide, kSide, pixels);
    // Pixel (32, 32) is the middle of the frame, where the target at the origin lands, and box 0
    // stands there.
    const Rgba centre = pixels[(kSide / 2) * kSide + kSide / 2];
    EXPECT_NEAR(centre.r, want[0], 2e-3f);
    EXPECT_NEAR(centre.g, want[1], 2e-3f);
    EXPECT_NEAR(centre.b, want[2], 2e-3f);
    EXPECT_EQ(centre.a, 1.0f);
    // The top-left, top-right and bottom-right corners must show only the clear colour.
    for (const Rgba& corner : {pixels[0], pixels[kSide - 1], pixels[kSide * kSide - 1]}) {
      EXPECT_NEAR(corner.r, kTestSceneClear[0], 1e-3);
      EXPECT_NEAR(corner.g, kTestSceneClear[1], 1e-3);
      EXPECT_NEAR(corner.b, kTestSceneClear[2], 1e-3);
    }
    if (row.motion) {
      // Declared, never written.
      for (const Rgba& m : testing::from_half4(read_texture(t.motion))) {
        // ASSERT stops at the first motion pixel that is not zero, rather than reporting all 4096.
        ASSERT_EQ(m.r, 0.0f);
        ASSERT_EQ(m.a, 0.0f);
      }
    }
  }
}

TEST_F(StressSceneTest, TheFramesViewIsThePoseOrTheOrbit) {
  auto scene = StressScene::create(device_, 16, 1, false);
  ASSERT_TRUE(scene) << scene.error().fmt();
  // 16 boxes make 4 columns, and 4 × 0.75 = 3.
  EXPECT_FLOAT_EQ((*scene)->size(), 3.0f);
  const ViewPose pose{.eye = {8, 5, 8}, .target = {0, 0, 0}};
  const CameraView posed = (*scene)->orbit_camera(queue_, {128, 64}, pose);
  EXPECT_EQ(posed.eye, pose.eye);
  // A posed view's far is ten sizes, 10 × 3 = 30.
  EXPECT_FLOAT_EQ(posed.far, 30.0f);
  // 80 bytes is a 4 × 4 float matrix (64) plus the four-float light (16).
  EXPECT_EQ((*scene)->camera_buffer().size(), 80u);

  const CameraView orbit = (*scene)->orbit_camera(queue_, {64, 64}, std::nullopt);
  // The orbit angle depends on the live clock, so only the horizontal radius of 8.2 and the height
  // of 5.4 are checked.
  EXPECT_NEAR(std::hypot(orbit.eye[0], orbit.eye[2]), 1.4f * 3 + 4, 1e-3f);
  EXPECT_FLOAT_EQ(orbit.eye[1], 0.8f * 3 + 3);
  // The unposed far is four radii, 4 × 8.2 = 32.8.
  EXPECT_FLOAT_EQ(orbit.far, 4 * (1.4f * 3 + 4));
}

TEST_F(StressSceneTest, EveryBoxHasItsOwnBuffersAndADrawOfItsOwn) {
  testing::LogCapture log("info");
  auto scene = StressScene::create(device_, 5, 1, false);
  ASSERT_TRUE(scene) << scene.error().fmt();
  const auto& objects = (*scene)->objects();
  ASSERT_EQ(objects.size(), 5u);
  for (std::uint32_t i = 0; i < objects.size(); ++i) {
    SCOPED_TRACE(i);
    // The vertex buffer is 576 bytes, 24 vertices × 24 bytes. The index buffer is 72 bytes, 36
    // indices × 2 bytes.
    EXPECT_EQ(objects[i].vertices.size(), 576u);
    EXPECT_EQ(objects[i].indices.size(), 72u);
    EXPECT_EQ(objects[i].index_count, 36u);
    if (i > 0) {
      // Neighbouring boxes hold distinct vertex buffers, not a shared one.
      EXPECT_FALSE(objects[i].vertices == objects[i - 1].vertices);
    }
  }
  const auto lines = log.lines();
  // The build logs exactly one info line, carrying the draw count.
  EXPECT_EQ(
      std::count(lines.begin(), lines.end(), "INFO qm_render::stress: stress scene built draws=5"),
      1)
      << fmt::format("{}", fmt::join(lines, "\n"));
  const StressTargets t = make_stress_targets(device_, 64, 1, false);
  EXPECT_EQ(draw_frame(device_, queue_, **scene, t, 64, std::nullopt), 5u);
}

TEST_F(StressSceneTest, NoDrawsRecordNothingAndStillWriteTheCamera) {
  // With zero draws, the object list is empty, no draw call is recorded, and the frame keeps its
  // clear colour.
  auto scene = StressScene::create(device_, 0, 1, false);
  ASSERT_TRUE(scene) << scene.error().fmt();
  EXPECT_TRUE((*scene)->objects().empty());
  const StressTargets t = make_stress_targets(device_, 64, 1, false);
  EXPECT_EQ(draw_frame(device_, queue_, **scene, t, 64, std::nullopt), 0u);
  for (const Rgba& p : testing::from_half4(read_texture(t.colour))) {
    // Only the green channel is compared across the frame.
    ASSERT_NEAR(p.g, kTestSceneClear[1], 1e-3);
  }
}

// 3,000 buffers under a cap of 64 memory allocations: the GPU layer shares its blocks.
TEST_F(StressSceneTest, AThousandBoxesFitUnderTheAllocationCap) {
  // The device is rebuilt with a cap of 64 memory allocations. 1000 boxes × 3 buffers each give
  // 3000 buffers, plus the camera buffer.
  recreate(OwnDevice{.max_memory_allocations = 64});
  ASSERT_TRUE(device_);
  auto scene = StressScene::create(device_, 1000, 1, false);
  ASSERT_TRUE(scene) << scene.error().fmt();
  const StressTargets t = make_stress_targets(device_, 64, 1, false);
  EXPECT_EQ(draw_frame(device_, queue_, **scene, t, 64, std::nullopt), 1000u);
  // Waits until the submitted frame finishes on the device, so the 1000 draws run within the test.
  device_.poll(PollType::Wait);
}

// ---------------------------------------------------------------------------------------------
// The indirect form

class StressIndirectTest : public SettledGpuTest {
 protected:
  // Builds the indirect form with the fixture's settings and shader tables, on the adapter's own
  // backend.
  std::expected<scene::PreviewScene, CookedError> build(std::uint32_t draws) {
    return StressScene::new_indirect(device_, queue_, testing::fixture_settings(), draws,
                                     adapter_.info().backend, testing::fixture_tables());
  }
};

TEST_F(StressIndirectTest, ThreeHundredBoxesShareTwoHundredAndFiftySixMeshes) {
  testing::LogCapture log("info");
  auto made = build(300);
  ASSERT_TRUE(made) << made.error().to_string();
  GpuScene& scene = *made->scene;
  EXPECT_EQ(scene.materials().mirror().size(), 1u);
  EXPECT_EQ(scene.materials().mirror()[0], box_material());
  // There are 256 geometry rows, one per distinct box mesh: min(300, 256).
  EXPECT_EQ(scene.geometry().row_count(), 256u);
  const scene::Instances& instances = scene.instances();
  ASSERT_EQ(instances.count(), 300u);
  ASSERT_TRUE(instances.changed());
  // All 300 new instances are marked changed, as the range [0, 300).
  EXPECT_EQ(*instances.changed(), (scene::DenseRange{0, 300}));
  const std::uint64_t cols = grid_columns(300);
  for (std::uint32_t i = 0; i < 300; ++i) {
    const GpuInstance& g = instances.records()[i];
    // Each record equals box_instance built with the mesh of box i % 256 and its own material
    // base, which ties the records to the layout arithmetic.
    EXPECT_EQ(g, box_instance(i, cols, instances.records()[i % 256].mesh, g.material_base)) << i;
  }
  // Boxes 256 apart share a mesh (its size) but not their places and colours.
  EXPECT_EQ(instances.records()[256].mesh, instances.records()[0].mesh);
  EXPECT_NE(instances.records()[256].rows, instances.records()[0].rows);
  EXPECT_NE(instances.records()[256].tint, instances.records()[0].tint);
  EXPECT_NE(instances.records()[1].mesh, instances.records()[0].mesh);
  // This is the same tint that the layout test works out for box 0.
  EXPECT_EQ(instances.records()[0].tint, 0xFFA7EECFu);
  // The indirect scene clears the fog, so fog_scale is left unset.
  EXPECT_FALSE(scene.lighting().input.fog_scale);

  const float s = scene_size(cols);
  // With s = 13.5, the distance is 22.9 and far is max(135, 91.6) = 135.
  EXPECT_FLOAT_EQ(made->view.distance, 1.4f * s + 4);
  EXPECT_FLOAT_EQ(made->view.far, std::max(10 * s, 4 * made->view.distance));
  const auto lines = log.lines();
  // Exactly one "loaded" line appears, under the scene's log target rather than the stress one.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.starts_with(
                                "INFO qm_render::scene: stress scene (indirect) "
                                "loaded ");
                          }),
            1)
      << fmt::format("{}", fmt::join(lines, "\n"));
}

// Where a point lands in a `side` x `side` frame under `view_proj`.
std::array<int, 2> pixel_of(const math::Mat4& m, const std::array<float, 3>& p,
                            std::uint32_t side) {
  // Transforms the point with w = 1, divides by w, and maps NDC x from [−1, 1] to [0, side]. y is
  // flipped because rows run downward.
  std::array<float, 4> c{};
  for (std::size_t r = 0; r < 4; ++r) {
    c[r] = math::at(m, r, 0) * p[0] + math::at(m, r, 1) * p[1] + math::at(m, r, 2) * p[2] +
           math::at(m, r, 3);
  }
  const float x = (c[0] / c[3] + 1) * 0.5f * static_cast<float>(side);
  const float y = (1 - c[1] / c[3]) * 0.5f * static_cast<float>(side);
  // Truncating to int picks the pixel that contains the point.
  return {static_cast<int>(x), static_cast<int>(y)};
}

TEST_F(StressIndirectTest, TheScenesPassesDrawAFourBoxGrid) {
  constexpr std::uint32_t kSide = 128;
  // Four boxes make two columns, with centres at (±0.75, 0, ±0.75).
  auto made = build(4);
  ASSERT_TRUE(made) << made.error().to_string();
  GpuScene& scene = *made->scene;
  // The eye is above and in front of the grid, looking at the origin with a far distance of 50.
  const testing::FixtureView view{
      .eye = {0, 4, 4}, .target = {0, 0, 0}, .width = kSide, .height = kSide, .far = 50};
  const testing::FixtureFrame frame = testing::prepare_frame(scene, view);
  const testing::FixtureTargets targets =
      testing::make_targets(device_, kSide, kSide, scene.samples(), scene.motion());
  const std::vector<Rgba> pixels = testing::render_fixture(device_, scene, targets);
  testing::write_still("stress_indirect_grid", kSide, kSide, pixels);

  const auto clear = scene.clear_colour();
  // A pixel counts as background when each of its RGB channels is within 2e-3 of the scene's clear
  // colour.
  auto background = [&](const Rgba& p) {
    return std::abs(p.r - clear[0]) < 2e-3f && std::abs(p.g - clear[1]) < 2e-3f &&
           std::abs(p.b - clear[2]) < 2e-3f;
  };
  const std::uint64_t cols = grid_columns(4);
  for (std::uint32_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    // Each box centre must project inside the frame and land on a pixel that is not background.
    const auto at = pixel_of(frame.frame.view_proj, box_centre(i, cols), kSide);
    ASSERT_GE(at[0], 0);
    ASSERT_LT(at[0], static_cast<int>(kSide));
    ASSERT_GE(at[1], 0);
    ASSERT_LT(at[1], static_cast<int>(kSide));
    EXPECT_FALSE(background(pixels[at[1] * kSide + at[0]])) << at[0] << "," << at[1];
  }
  // Nothing but the boxes is in the scene: the corners keep the clear colour.
  EXPECT_TRUE(background(pixels[0])) << "the top-left corner";
}

}  // namespace
}  // namespace qm_render::stress
