// Point-shadow faces on the CPU: each face's cull parameters, the far-plane guard, lights
// without a number for a place or range, and a frame's face lists with their shared draws.
#include "render/lights/point_faces_cpu.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "render/scene/tests/cull_world.hpp"
#include "render/scene/tests/memory_stores.hpp"

namespace qm_render::lights::point {
namespace {

using qm_render::testing::CullWorld;
using qm_render::testing::MemoryStores;
using qm_render::testing::placed;

constexpr float kNotANumber = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr std::uint32_t kShadow = instance_flags::CASTS_SHADOW;

float plane_distance(const Plane& p, const Vec3& v) {
  return p[0] * v[0] + p[1] * v[1] + p[2] * v[2] + p[3];
}
bool inside(const CullParams& face, const Vec3& v) {
  for (const Plane& p : face.planes)
    if (!(plane_distance(p, v) >= 0)) return false;
  return true;
}
Vec3 along(const Vec3& from, std::size_t face, float metres) {
  const Vec3& d = kFaceTable[face].direction;
  return {from[0] + d[0] * metres, from[1] + d[1] * metres, from[2] + d[2] * metres};
}

// A small world: an opaque box, a translucent one and an unlit one, each once as scenery and
// once as a character, so the list has static and character batches of several classes.
struct FaceWorld {
  MemoryStores stores;
  CullWorld w;
  std::uint32_t box = 0, small = 0, base = 0;

  FaceWorld() {
    box = w.add_mesh(stores, 1, {0.0F}, {{36}}, 0.5F);     // radius 0.87
    small = w.add_mesh(stores, 1, {0.0F}, {{12}}, 0.25F);  // radius 0.43
    base = w.add_materials(stores, {GpuMaterial{}, GpuMaterial{.flags = MATERIAL_UNLIT}});
  }
  FaceCasters casters() const {
    return {.list = w.list,
            .instances = w.instances.records(),
            .origins = w.origins,
            .geometry = w.geometry};
  }
};

// ---------------------------------------------------------------------------------------------
// Face sets

TEST(PointFaceSets, EachFaceLooksDownItsAxisFromTheLight) {
  FaceWorld fw;
  fw.w.instances.insert(std::vector{placed(fw.box, fw.base, {0, 0, 0}, kShadow)});
  fw.w.refresh();
  const Vec3 light{2, 3, 4};
  struct Case {
    std::uint32_t face_texels;
    float pixels_per_metre;  // at a metre: half the face, tan 45° being 1
  };
  constexpr Case cases[] = {{64, 32}, {256, 128}, {1, 0.5F}, {0, 0.5F}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.face_texels);
    const std::vector<FaceSet> sets =
        face_sets(std::vector{SlotRedraw{.slot = 3, .position = light, .range = 10}}, c.face_texels,
                  1.5F, fw.w.list);
    ASSERT_EQ(sets.size(), 1U);
    EXPECT_EQ(sets[0].position, light);
    EXPECT_EQ(sets[0].radius, 10.0F);
    const auto matrices = face_matrices(kFaceTable, light, face_projection(10));
    const CullParams camera = CullParams::for_camera(
        CullCamera{.view_proj = matrices[0], .eye = light, .height = 64}, 1.5F, fw.w.list);
    for (std::size_t f = 0; f < 6; ++f) {
      SCOPED_TRACE(f);
      const CullParams& p = sets[0].faces[f];
      EXPECT_EQ(p.planes, Frustum::from_view_proj(matrices[f]).planes);
      EXPECT_EQ((std::array<float, 3>{p.eye[0], p.eye[1], p.eye[2]}), light);
      EXPECT_FLOAT_EQ(p.eye[3], c.pixels_per_metre);
      EXPECT_EQ(p.near, 0.25F);
      EXPECT_EQ(p.lod_pixels, 1.5F);
      EXPECT_EQ(p.focus, (std::array<float, 4>{}));
      // The list's part is what a camera's cull takes from it.
      EXPECT_EQ(p.batch_mask, camera.batch_mask);
      EXPECT_EQ(p.batch_start, camera.batch_start);
      EXPECT_EQ(p.candidate_count, camera.candidate_count);
      // Two metres down the face's axis lies in that face and in no other.
      for (std::size_t g = 0; g < 6; ++g)
        EXPECT_EQ(inside(sets[0].faces[g], along(light, f, 2)), g == f) << "face " << g;
      // The far plane is the range.
      EXPECT_TRUE(inside(p, along(light, f, 9.9F)));
      EXPECT_FALSE(inside(p, along(light, f, 10.1F)));
    }
  }
}

TEST(PointFaceSets, FarPlaneIsAtLeastHalfAMetre) {
  FaceWorld fw;
  fw.w.refresh();
  const Vec3 light{2, 3, 4};
  for (const float range : {0.3F, 0.0F, -4.0F, kNotANumber, kInf}) {
    SCOPED_TRACE(range);
    const auto sets = face_sets(
        std::vector{SlotRedraw{.slot = 0, .position = light, .range = range}}, 64, 1, fw.w.list);
    ASSERT_EQ(sets.size(), 1U);
    for (std::size_t f = 0; f < 6; ++f) {
      SCOPED_TRACE(f);
      for (const Plane& p : sets[0].faces[f].planes)
        for (const float v : p) EXPECT_TRUE(std::isfinite(v));
      EXPECT_TRUE(inside(sets[0].faces[f], along(light, f, 0.49F)));
      EXPECT_FALSE(inside(sets[0].faces[f], along(light, f, 0.51F)));
      // The near plane: 0.25 m.
      EXPECT_FALSE(inside(sets[0].faces[f], along(light, f, 0.24F)));
    }
  }
}

TEST(PointFaceSets, LightsWithoutANumberCastNothing) {
  FaceWorld fw;
  fw.w.instances.insert(
      std::vector{placed(fw.box, fw.base, {0, 0, 0}, kShadow),
                  placed(fw.box, fw.base, {0, 0, 0}, kShadow | instance_flags::CHARACTER)});
  fw.w.refresh();
  const SlotRedraw good{.slot = 1, .position = {0, 3, 0}, .range = 8};
  const SlotRedraw bad[] = {
      {.slot = 0, .position = {kNotANumber, 3, 0}, .range = 8},
      {.slot = 0, .position = {0, kInf, 0}, .range = 8},
      {.slot = 0, .position = {0, 3, -kInf}, .range = 8},
      {.slot = 0, .position = {0, 3, 0}, .range = kNotANumber},
      {.slot = 0, .position = {0, 3, 0}, .range = kInf},
  };
  for (const SlotRedraw& light : bad) {
    SCOPED_TRACE(::testing::Message() << light.position[0] << " " << light.position[1] << " "
                                      << light.position[2] << " range " << light.range);
    ShadowPlan plan;
    plan.static_redraws = {light, good};
    plan.moving_redraws = {light};
    const FaceLists lists = face_lists(plan, 64, 1, fw.casters());
    ASSERT_EQ(lists.statics.size(), 2U);
    ASSERT_EQ(lists.moving.size(), 1U);
    for (const auto& face : lists.statics[0].faces) EXPECT_TRUE(face.empty());
    for (const auto& face : lists.moving[0].faces) EXPECT_TRUE(face.empty());
    // The good light beside it still sees the box below it, in face -y only.
    for (std::size_t f = 0; f < 6; ++f)
      EXPECT_EQ(lists.statics[1].faces[f].size(), f == 3 ? 1U : 0U);
    EXPECT_EQ(lists.draws.size(), 1U);
  }
}

// ---------------------------------------------------------------------------------------------
// A frame's face lists

TEST(PointFaceSets, StaticAndMovingListsTakeTheirOwnBatches) {
  FaceWorld fw;
  const std::uint32_t character = kShadow | instance_flags::CHARACTER;
  fw.w.instances.insert(std::vector{
      placed(fw.box, fw.base, {0, 0, 0}, kShadow),       // 0: below the light
      placed(fw.small, fw.base, {0, 3, 0}, kShadow),     // 1: a fitting round the light
      placed(fw.box, fw.base + 1, {0, 0, 1}, kShadow),   // 2: unlit, casts nothing
      placed(fw.box, fw.base, {0, 0, -1}, 0),            // 3: casts no shadow
      placed(fw.box, fw.base, {3, 3, 0}, kShadow),       // 4: beside the light, face +x
      placed(fw.box, fw.base, {0, 0, 30}, kShadow),      // 5: out of reach
      placed(fw.box, fw.base, {0, 0, 0.5F}, character),  // 6: a character below
      placed(fw.small, fw.base, {0, 3, 0}, character),   // 7: a small character at the light
  });
  fw.w.refresh();
  ShadowPlan plan;
  plan.static_redraws = {{.slot = 2, .position = {0, 3, 0}, .range = 8},
                         {.slot = 5, .position = {0, 50, 0}, .range = 4}};
  plan.refreshes = {{.slot = 2, .moving = true}, {.slot = 7, .moving = false}};
  plan.moving_redraws = {{.slot = 2, .position = {0, 3, 0}, .range = 8}};
  const FaceLists lists = face_lists(plan, 64, 1, fw.casters());
  EXPECT_EQ(lists.lengths(), (std::array<std::size_t, 3>{2, 2, 1}));
  EXPECT_EQ(lists.refreshes, plan.refreshes);
  ASSERT_EQ(lists.statics.size(), 2U);
  EXPECT_EQ(lists.statics[0].slot, 2U);
  EXPECT_EQ(lists.statics[1].slot, 5U);
  ASSERT_EQ(lists.moving.size(), 1U);
  EXPECT_EQ(lists.moving[0].slot, 2U);

  // Which instances each face draws, through the shared draws.
  const auto drawn = [&](const std::vector<scene::cull::FaceDraw>& face) {
    std::vector<std::uint32_t> out;
    for (const auto& d : face)
      for (std::uint32_t i = 0; i < d.args.instance_count; ++i)
        out.push_back(lists.draws.at(d.args.first_instance + i).instance);
    std::sort(out.begin(), out.end());
    return out;
  };
  using Ids = std::vector<std::uint32_t>;
  const auto& near = lists.statics[0].faces;
  EXPECT_EQ(drawn(near[0]), (Ids{4}));
  EXPECT_EQ(drawn(near[1]), Ids{});
  EXPECT_EQ(drawn(near[2]), Ids{});
  EXPECT_EQ(drawn(near[3]), (Ids{0}));
  EXPECT_EQ(drawn(near[4]), Ids{});
  EXPECT_EQ(drawn(near[5]), Ids{});
  for (const auto& face : lists.statics[1].faces) EXPECT_TRUE(face.empty());
  // Moving redraws take only the character batches, the small one at the light included.
  const auto& moving = lists.moving[0].faces;
  EXPECT_EQ(drawn(moving[3]), (Ids{6, 7}));
  for (std::size_t f : {0, 1, 2, 4, 5}) EXPECT_EQ(drawn(moving[f]), (Ids{7})) << f;

  // Every draw's instances are its own run of the shared list, in list order.
  std::uint32_t next = 0;
  for (const auto* group : {&lists.statics, &lists.moving})
    for (const SlotFaces& light : *group)
      for (const auto& face : light.faces)
        for (const auto& d : face) {
          EXPECT_EQ(d.args.first_instance, next);
          next += d.args.instance_count;
        }
  EXPECT_EQ(next, lists.draws.size());
}

TEST(PointFaceSets, NoRedrawsNoDraws) {
  FaceWorld fw;
  fw.w.instances.insert(std::vector{placed(fw.box, fw.base, {0, 0, 0}, kShadow)});
  fw.w.refresh();
  ShadowPlan plan;
  plan.refreshes = {{.slot = 1, .moving = false}};
  const FaceLists lists = face_lists(plan, 64, 1, fw.casters());
  EXPECT_EQ(lists.lengths(), (std::array<std::size_t, 3>{0, 1, 0}));
  EXPECT_TRUE(lists.draws.empty());
}

// Forty shadow-casting boxes on a 5 x 8 grid around the origin: enough draws that the
// point shadow draw store has to grow past 256 bytes.
void place_box_grid(FaceWorld& fw) {
  std::vector<GpuInstance> boxes;
  for (int i = 0; i < 40; ++i)
    boxes.push_back(placed(fw.box, fw.base,
                           {static_cast<float>(i % 5) - 2, 0, static_cast<float>(i / 5) - 4},
                           kShadow));
  fw.w.instances.insert(boxes);
  fw.w.refresh();
}

TEST(PointFaceSets, SharedDrawsLandInTheStoreAtTheirPlaces) {
  FaceWorld fw;
  place_box_grid(fw);
  ShadowPlan plan;
  plan.static_redraws = {{.slot = 0, .position = {0, 3, 0}, .range = 20},
                         {.slot = 1, .position = {0, 1, 0}, .range = 20}};
  FaceLists lists = face_lists(plan, 64, 1, fw.casters());
  ASSERT_GT(lists.draws.size() * sizeof(GpuDraw), 256U);  // the store must grow
  ASSERT_TRUE(write_face_draws(fw.stores, lists).has_value());
  const auto kind = scene::StoreKind::PointShadowDraws;
  ASSERT_GE(fw.stores.size(kind), lists.draws.size() * sizeof(GpuDraw));
  const std::vector<GpuDraw> stored = fw.stores.read<GpuDraw>(kind, 0, lists.draws.size());
  EXPECT_EQ(stored, lists.draws);
  EXPECT_EQ(fw.stores.writes(kind), 1);
}

TEST(PointFaceSets, AStoreThatCannotGrowEmptiesTheFaces) {
  FaceWorld fw;
  place_box_grid(fw);
  ShadowPlan plan;
  plan.static_redraws = {{.slot = 4, .position = {0, 3, 0}, .range = 20}};
  FaceLists lists = face_lists(plan, 64, 1, fw.casters());
  ASSERT_GT(lists.draws.size() * sizeof(GpuDraw), 256U);
  MemoryStores tiny({.max_buffer_size = 256, .max_storage_buffer_binding_size = 256});
  EXPECT_FALSE(write_face_draws(tiny, lists).has_value());
  EXPECT_TRUE(tiny.log.empty());
  // The slot stays, so its static faces are still cleared; nothing is drawn.
  ASSERT_EQ(lists.statics.size(), 1U);
  EXPECT_EQ(lists.statics[0].slot, 4U);
  for (const auto& face : lists.statics[0].faces) EXPECT_TRUE(face.empty());
  EXPECT_TRUE(lists.draws.empty());
}

}  // namespace
}  // namespace qm_render::lights::point
