// Point-shadow faces on the fixture scene: the frame's face lists and their draws in the
// point-shadow draws store, the face bind groups, and face passes drawn into atlases of two
// slots of 64 × 64 texels.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "render/lights/night_lights.hpp"
#include "render/lights/point_faces.hpp"
#include "render/scene/gpu_scene.hpp"
#include "render/scene/tests/scene_fixture.hpp"
#include "render/tests/render_gpu.hpp"
#include "render/tests/still.hpp"

namespace {

using namespace qm_render;
using namespace qm_render::testing;
using lights::point::ShadowPlan;
using lights::point::SlotRedraw;
using scene::StoreKind;
using scene::cull::FaceDraw;

constexpr std::uint32_t kFaceSide = 64;
constexpr std::uint32_t kDown = 3;  // face -y
// A light 2 m above the static box's centre, 1.5 m above its top.
constexpr math::Vec3 kAboveBox{kStaticBoxAt[0], kStaticBoxAt[1] + 2.0F, kStaticBoxAt[2]};
constexpr float kRange = 6;

// Atlases of two slots of 64 × 64 texels, made once per program.
lights::LightsGpu* face_atlases(qm_gpu::Device& device) {
  static std::optional<lights::LightsGpu> atlases;
  if (!atlases) {
    auto made = lights::LightsGpu::create(
        device, lights::point::PointShadowSettings{.shadowed = 2, .face_texels = kFaceSide});
    if (!made) {
      ADD_FAILURE() << made.error().fmt();
      return nullptr;
    }
    atlases = std::move(*made);
    qm_gpu::testing::on_shared_gpu_release([] { atlases.reset(); });
  }
  return &*atlases;
}

class PointShadowFaces : public RenderGpuTest {
 protected:
  void SetUp() override {
    RenderGpuTest::SetUp();
    ASSERT_TRUE(device_) << "no Vulkan device";
    FixtureScene* f = shared_fixture();
    ASSERT_TRUE(f != nullptr && f->scene);
    scene_ = f->scene.get();
    content_ = f->content;
    (void)prepare_frame(*scene_);
    atlases_ = face_atlases(device_);
    ASSERT_NE(atlases_, nullptr);
  }
  void TearDown() override {
    device_.poll(qm_gpu::PollType::Wait);
    RenderGpuTest::TearDown();
  }

  // The faces of `atlases_` with this light's matrices in slot `slot`'s frames.
  lights::PointFaces faces_for(std::uint32_t slot, const math::Vec3& at, float range) {
    const lights::point::ShadowFaces matrices{
        .slot = slot,
        .matrices = lights::point::face_matrices(lights::point::kFaceTable, at,
                                                 lights::point::face_projection(range))};
    atlases_->upload_point_lights(queue_, {}, {}, std::span(&matrices, 1));
    lights::PointFaces faces;
    faces.ensure_bind_groups(*atlases_, scene_->stores().growths(), bind_group_maker());
    return faces;
  }
  lights::PointFaces::MakeBindGroup bind_group_maker() {
    return [this](const qm_gpu::Buffer& frame, std::uint64_t offset, std::uint64_t size,
                  StoreKind draws) {
      return GpuScene::bind_group(device_, scene_->layout(),
                                  UniformWindow{.buffer = frame, .offset = offset, .size = size},
                                  draws, scene_->stores());
    };
  }

  // One face into a layer of `atlases_`, submitted.
  lights::FaceRecording draw_face(const lights::PointFaces& faces, lights::FaceAtlas atlas,
                                  std::uint32_t slot, std::uint32_t face, qm_gpu::LoadOp load,
                                  std::span<const FaceDraw> draws) {
    scene_->stores().flush();
    qm_gpu::CommandEncoder encoder = device_.create_command_encoder({.label = "face"});
    const lights::FaceRecording out = scene_->record_point_shadow_face(
        encoder, *faces.face_group(slot, face),
        lights::face_attachment(*atlases_, atlas, slot, face, load), draws);
    submit(encoder);
    return out;
  }
  // Fills a layer with `depth` by clearing it.
  void fill_layer(lights::FaceAtlas atlas, std::uint32_t layer, float depth) {
    qm_gpu::CommandEncoder encoder = device_.create_command_encoder({.label = "fill"});
    auto attachment =
        lights::face_attachment(*atlases_, atlas, layer / 6, layer % 6, qm_gpu::LoadOp::Clear);
    attachment.depth_clear_value = depth;
    encoder.begin_render_pass({.label = "fill", .depth_stencil_attachment = attachment}).end();
    submit(encoder);
  }
  std::vector<float> layer_depths(lights::FaceAtlas atlas, std::uint32_t layer) {
    const auto& texture =
        atlas == lights::FaceAtlas::Static ? atlases_->static_atlas() : atlases_->point_atlas();
    return from_f32(read_texture(texture, 0, layer));
  }
  // The dense index of a fixture instance.
  std::uint32_t dense(std::uint32_t handle) const {
    return scene_->instances().dense_index(handle).value();
  }
  // The instances a face draws.
  std::vector<std::uint32_t> drawn(const lights::point::FaceLists& lists,
                                   const std::vector<FaceDraw>& face) const {
    std::vector<std::uint32_t> out;
    for (const FaceDraw& d : face)
      for (std::uint32_t i = 0; i < d.args.instance_count; ++i)
        out.push_back(lists.draws.at(d.args.first_instance + i).instance);
    std::sort(out.begin(), out.end());
    return out;
  }

  GpuScene* scene_ = nullptr;
  FixtureContent content_{};
  lights::LightsGpu* atlases_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Lists

TEST_F(PointShadowFaces, ListsOfTheFixture) {
  ShadowPlan plan;
  plan.static_redraws = {
      {.slot = 0, .position = kAboveBox, .range = kRange},
      {.slot = 1, .position = kLampAt, .range = kRange},  // inside the lamp's fitting
      {.slot = 2, .position = {40, 40, 40}, .range = 3},  // nothing within reach
  };
  plan.refreshes = {{.slot = 0, .moving = false}};
  plan.moving_redraws = {{.slot = 0, .position = kAboveBox, .range = kRange}};
  scene_->prepare_point_shadows(plan);
  const lights::point::FaceLists& lists = scene_->point_faces().lists();
  EXPECT_EQ(scene_->point_shadow_lists(), (std::array<std::size_t, 3>{3, 1, 1}));
  ASSERT_EQ(lists.statics.size(), 3U);

  // Face -y of the light above the box holds the box; no face of the lamp's light holds the
  // lamp; the far light sees nothing.
  const auto box = dense(content_.static_box), lamp = dense(content_.lamp);
  const auto down = drawn(lists, lists.statics[0].faces[kDown]);
  EXPECT_TRUE(std::binary_search(down.begin(), down.end(), box));
  for (std::size_t f = 0; f < 6; ++f) {
    const auto seen = drawn(lists, lists.statics[1].faces[f]);
    EXPECT_FALSE(std::binary_search(seen.begin(), seen.end(), lamp)) << f;
    EXPECT_TRUE(lists.statics[2].faces[f].empty()) << f;
  }
  // Every fixture instance is scenery: a moving redraw has nothing to draw.
  ASSERT_EQ(lists.moving.size(), 1U);
  for (const auto& face : lists.moving[0].faces) EXPECT_TRUE(face.empty());

  // The shared draws are in the point-shadow draws store where the lists point.
  scene_->stores().flush();
  const auto bytes = read_buffer(scene_->stores().buffer(StoreKind::PointShadowDraws), 0,
                                 lists.draws.size() * sizeof(GpuDraw));
  std::vector<GpuDraw> stored(lists.draws.size());
  std::memcpy(stored.data(), bytes.data(), bytes.size());
  EXPECT_EQ(stored, lists.draws);
}

TEST_F(PointShadowFaces, BindGroupsFollowTheStores) {
  lights::PointFaces faces;
  const auto make = bind_group_maker();
  EXPECT_TRUE(faces.ensure_bind_groups(*atlases_, scene_->stores().growths(), make));
  EXPECT_EQ(faces.bind_groups().size(), 12U);  // 6 × 2 slots
  EXPECT_NE(faces.face_group(1, 5), nullptr);
  EXPECT_EQ(faces.face_group(2, 0), nullptr);
  EXPECT_FALSE(faces.ensure_bind_groups(*atlases_, scene_->stores().growths(), make));
  EXPECT_EQ(faces.builds(), 1U);
  // A store replaced by a growth: built anew.
  const auto kind = StoreKind::PointShadowDraws;
  ASSERT_TRUE(scene_->stores().ensure(kind, scene_->stores().size(kind) * 2).has_value());
  EXPECT_TRUE(faces.ensure_bind_groups(*atlases_, scene_->stores().growths(), make));
  EXPECT_EQ(faces.builds(), 2U);
  EXPECT_EQ(faces.bind_groups().size(), 12U);
}

// ---------------------------------------------------------------------------------------------
// Face passes

TEST_F(PointShadowFaces, AStaticFaceHoldsTheBoxsBackFaces) {
  if (!real_cooked_program()) GTEST_SKIP() << "the stand-in cooked program draws no geometry";
  ShadowPlan plan;
  plan.static_redraws = {{.slot = 0, .position = kAboveBox, .range = kRange}};
  scene_->prepare_point_shadows(plan);
  const lights::point::FaceLists& lists = scene_->point_faces().lists();
  ASSERT_EQ(lists.statics.size(), 1U);
  const lights::PointFaces faces = faces_for(0, kAboveBox, kRange);
  for (std::uint32_t f = 0; f < 6; ++f) fill_layer(lights::FaceAtlas::Static, f, 0.75F);
  for (std::uint32_t f = 0; f < 6; ++f)
    draw_face(faces, lights::FaceAtlas::Static, 0, f, qm_gpu::LoadOp::Clear,
              lists.statics[0].faces[f]);

  const std::vector<float> depth = layer_depths(lights::FaceAtlas::Static, kDown);
  ASSERT_EQ(depth.size(), std::size_t{kFaceSide} * kFaceSide);
  // Single-sided casters draw their back faces: the texel under the light holds the box's
  // bottom, 2.5 m below it (the top faces the light and is culled).
  const auto matrices = lights::point::face_matrices(lights::point::kFaceTable, kAboveBox,
                                                     lights::point::face_projection(kRange));
  const math::Mat4& m = matrices[kDown];
  const math::Vec3 bottom{kAboveBox[0], kStaticBoxAt[1] - 0.5F, kAboveBox[2]};
  const float z = m[2] * bottom[0] + m[6] * bottom[1] + m[10] * bottom[2] + m[14];
  const float w = m[3] * bottom[0] + m[7] * bottom[1] + m[11] * bottom[2] + m[15];
  const std::size_t centre = std::size_t{kFaceSide / 2} * kFaceSide + kFaceSide / 2;
  EXPECT_NEAR(depth[centre], z / w, 1e-6);
  // Its sides, nearer, ring it; the ground faces the light and casts nothing into this face,
  // so the corners stay cleared and no texel keeps the fill.
  const std::size_t side = centre + 8;  // 8 texels off the axis: 0.25 of the face's half
  EXPECT_GT(depth[side], depth[centre]);
  EXPECT_EQ(depth[0], 0.0F);
  EXPECT_EQ(std::count(depth.begin(), depth.end(), 0.75F), 0);

  // For a person: the face as grey, nearer brighter.
  const float nearest = *std::max_element(depth.begin(), depth.end());
  std::vector<Rgba> grey(depth.size());
  for (std::size_t i = 0; i < depth.size(); ++i) {
    const float v = depth[i] / nearest;
    grey[i] = {v, v, v, 1};
  }
  write_still("point_shadow_face", kFaceSide, kFaceSide, grey);
}

TEST_F(PointShadowFaces, ALightWithNothingInReachStillClearsItsStaticFaces) {
  ShadowPlan plan;
  plan.static_redraws = {{.slot = 1, .position = {40, 40, 40}, .range = 3}};
  scene_->prepare_point_shadows(plan);
  const lights::point::FaceLists& lists = scene_->point_faces().lists();
  ASSERT_EQ(lists.statics.size(), 1U);
  const lights::PointFaces faces = faces_for(1, {40, 40, 40}, 3);
  for (std::uint32_t f = 0; f < 6; ++f) {
    SCOPED_TRACE(f);
    EXPECT_TRUE(lists.statics[0].faces[f].empty());
    fill_layer(lights::FaceAtlas::Static, 6 + f, 0.5F);
    EXPECT_EQ(draw_face(faces, lights::FaceAtlas::Static, 1, f, qm_gpu::LoadOp::Clear,
                        lists.statics[0].faces[f]),
              (lights::FaceRecording{}));
    const std::vector<float> depth = layer_depths(lights::FaceAtlas::Static, 6 + f);
    EXPECT_EQ(std::count(depth.begin(), depth.end(), 0.0F),
              static_cast<std::ptrdiff_t>(depth.size()));
  }
}

TEST_F(PointShadowFaces, PipelinesAreSetOncePerBatchAndMissingOnesSkipped) {
  ShadowPlan plan;
  plan.static_redraws = {{.slot = 0, .position = kAboveBox, .range = kRange}};
  scene_->prepare_point_shadows(plan);
  const auto& face = scene_->point_faces().lists().statics[0].faces[kDown];
  ASSERT_FALSE(face.empty());
  const FaceDraw first = face.front();
  const lights::PointFaces faces = faces_for(0, kAboveBox, kRange);
  // The same draw twice: one pipeline.
  const std::vector<FaceDraw> twice{first, first};
  EXPECT_EQ(draw_face(faces, lights::FaceAtlas::Live, 0, kDown, qm_gpu::LoadOp::Clear, twice),
            (lights::FaceRecording{.draws = 2, .pipeline_changes = 1}));

  // A batch without a caster pipeline is skipped and not counted, and one past the list too.
  pipelines::ScenePipelines without = scene_->pipelines();
  const scene::DrawBatch& batch = scene_->draw_list().batches().at(first.batch);
  without.shadow_casters.erase({batch.pipeline_class, batch.double_sided != 0});
  FaceDraw stray = first;
  stray.batch = static_cast<std::uint32_t>(scene_->draw_list().batches().size());
  const std::vector<FaceDraw> skipped{first, stray, first};
  scene_->stores().flush();
  qm_gpu::CommandEncoder encoder = device_.create_command_encoder({.label = "face"});
  const lights::FaceScene parts{.list = scene_->draw_list(),
                                .pipelines = without,
                                .textures = scene_->textures_bind_group(),
                                .indices = scene_->stores().buffer(StoreKind::Indices)};
  EXPECT_EQ(
      lights::record_point_shadow_face(encoder, parts, *faces.face_group(0, kDown),
                                       lights::face_attachment(*atlases_, lights::FaceAtlas::Live,
                                                               0, kDown, qm_gpu::LoadOp::Clear),
                                       skipped),
      (lights::FaceRecording{}));
  submit(encoder);
}

TEST_F(PointShadowFaces, ALoadedFaceKeepsTheImageWhereNoCasterDrew) {
  if (!real_cooked_program()) GTEST_SKIP() << "the stand-in cooked program draws no geometry";
  // Face -y of a light between the boxes sees both; the static box makes the image, the other
  // box is drawn over it with the face loaded.
  constexpr math::Vec3 kBetween{0, 2.5F, 0};
  ShadowPlan plan;
  plan.static_redraws = {{.slot = 0, .position = kBetween, .range = kRange}};
  scene_->prepare_point_shadows(plan);
  const auto& lists = scene_->point_faces().lists();
  std::vector<FaceDraw> still, moving;
  for (const FaceDraw& d : lists.statics[0].faces[kDown])
    for (std::uint32_t i = 0; i < d.args.instance_count; ++i) {
      FaceDraw one = d;
      one.args.instance_count = 1;
      one.args.first_instance = d.args.first_instance + i;
      const std::uint32_t instance = lists.draws.at(one.args.first_instance).instance;
      if (instance == dense(content_.static_box)) still.push_back(one);
      if (instance == dense(content_.moving_box)) moving.push_back(one);
    }
  ASSERT_EQ(still.size(), 1U);
  ASSERT_EQ(moving.size(), 1U);
  const lights::PointFaces faces = faces_for(0, kBetween, kRange);
  draw_face(faces, lights::FaceAtlas::Static, 0, kDown, qm_gpu::LoadOp::Clear, still);
  const std::vector<float> before = layer_depths(lights::FaceAtlas::Static, kDown);
  EXPECT_EQ(draw_face(faces, lights::FaceAtlas::Static, 0, kDown, qm_gpu::LoadOp::Load, moving),
            (lights::FaceRecording{.draws = 1, .pipeline_changes = 1}));
  const std::vector<float> after = layer_depths(lights::FaceAtlas::Static, kDown);
  ASSERT_EQ(before.size(), after.size());
  std::size_t kept = 0, covered = 0;
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (before[i] > 0) {
      EXPECT_EQ(after[i], before[i]) << i;  // the boxes do not overlap in this face
      ++kept;
    } else if (after[i] > 0) {
      ++covered;
    }
  }
  EXPECT_GT(kept, 100U);
  // The same box at the same distance, mirrored.
  EXPECT_GT(covered, kept * 9 / 10);
  EXPECT_LT(covered, kept * 11 / 10);
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------------------------
// The "light shadow" pass through the scene

TEST_F(PointShadowFaces, TheScenesPassDrawsEveryPlannedFace) {
  if (!real_cooked_program()) GTEST_SKIP() << "the stand-in cooked program draws no geometry";
  lights::LightsGpu& own = scene_->night_lights().gpu();
  ASSERT_GE(own.slots(), 1U);
  ASSERT_TRUE(scene_->refresh_point_face_groups() || !scene_->point_faces().bind_groups().empty());
  const lights::point::ShadowFaces matrices{
      .slot = 0,
      .matrices = lights::point::face_matrices(lights::point::kFaceTable, kAboveBox,
                                               lights::point::face_projection(kRange))};
  own.upload_point_lights(queue_, {}, {}, std::span(&matrices, 1));

  ShadowPlan plan;
  plan.static_redraws = {{.slot = 0, .position = kAboveBox, .range = kRange}};
  plan.refreshes = {{.slot = 0, .moving = false}};
  plan.moving_redraws = {{.slot = 0, .position = kAboveBox, .range = kRange}};
  scene_->prepare_point_shadows(plan);
  EXPECT_EQ(scene_->point_shadow_lists(), (std::array<std::size_t, 3>{1, 1, 1}));
  const lights::point::FaceLists& lists = scene_->point_faces().lists();
  ASSERT_EQ(lists.statics.size(), 1U);
  std::uint32_t listed = 0;
  for (const auto& face : lists.statics[0].faces) listed += static_cast<std::uint32_t>(face.size());
  ASSERT_GT(listed, 0U);

  // Every static face's draws (the fixture has no moving casters), then the copy into the
  // live atlas; the static face under the light holds the box.
  scene_->stores().flush();
  qm_gpu::CommandEncoder encoder = device_.create_command_encoder({.label = "light shadow"});
  EXPECT_EQ(scene_->draw_point_shadows(encoder, nullptr), listed);
  submit(encoder);
  const std::vector<float> depth = from_f32(read_texture(own.static_atlas(), 0, kDown));
  const std::uint32_t side = own.face_texels();
  ASSERT_EQ(depth.size(), std::size_t{side} * side);
  const std::size_t centre = std::size_t{side / 2} * side + side / 2;
  EXPECT_GT(depth[centre], 0.0F);
  // A face with nothing in it is cleared: face +y looks at the empty sky.
  const std::vector<float> up = from_f32(read_texture(own.static_atlas(), 0, 2));
  EXPECT_EQ(std::count(up.begin(), up.end(), 0.0F), static_cast<std::ptrdiff_t>(up.size()));

  // With timestamps: two "timestamp" passes, increasing times, and the same draws.
  if (device_.features().contains(qm_gpu::Feature::TimestampQuery)) {
    qm_gpu::QuerySet queries = device_.create_query_set(
        {.label = "light shadow", .type = qm_gpu::QueryType::Timestamp, .count = 2});
    const qm_gpu::PassTimestampWrites writes{
        .query_set = queries, .beginning_of_pass_write_index = 0, .end_of_pass_write_index = 1};
    qm_gpu::CommandEncoder timed = device_.create_command_encoder({.label = "timed"});
    EXPECT_EQ(scene_->draw_point_shadows(timed, &writes), listed);
    submit(timed);
  }
  scene_->point_shadow_plan() = {};
}

}  // namespace
