#include "render/scene/cull_cpu.hpp"

#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "render/math.hpp"
#include "render/scene/tests/cull_world.hpp"
#include "render/scene/tests/layout_check.hpp"
#include "render/scene/tests/memory_stores.hpp"

namespace {

using namespace qm_render;
using namespace qm_render::scene;
using qm_render::testing::camera_at;
using qm_render::testing::CullWorld;
using qm_render::testing::MemoryStores;
using qm_render::testing::placed;

GpuMaterial opaque() { return GpuMaterial{}; }
GpuMaterial blended() {
  GpuMaterial m;
  m.alpha_mode = 2;
  return m;
}

// ---------------------------------------------------------------------------------------------
// Parameters

TEST(CullParams, PlanesAreNormalisedAndZeroLengthPlanesKept) {
  const Planes in = {
      {{3, 4, 0, 10}, {0, 0, 0, 5}, {0, 0, 2, -2}, {1, 0, 0, 0}, {0, 0, 0, 0}, {0, 1e-30f, 0, 1}}};
  const Planes out = cull::planes(in);
  EXPECT_EQ(out[0], (Plane{0.6f, 0.8f, 0, 2}));
  EXPECT_EQ(out[1], (Plane{0, 0, 0, 5}));
  EXPECT_EQ(out[2], (Plane{0, 0, 1, -1}));
  EXPECT_EQ(out[3], (Plane{1, 0, 0, 0}));
  EXPECT_EQ(out[4], (Plane{0, 0, 0, 0}));
  // The square of 1e-30 underflows to zero: the plane is left as it is.
  EXPECT_EQ(out[5], in[5]);
}

TEST(CullParams, ConstructorsFillTheirFields) {
  MemoryStores stores;
  CullWorld w;
  const std::uint32_t mesh = w.add_mesh(stores, 1, {0.0f}, {{3}});
  const std::uint32_t base =
      w.add_materials(stores, {opaque(), blended(), GpuMaterial{.flags = MATERIAL_UNLIT}});
  w.instances.insert(std::vector{placed(mesh, base, {0, 0, 0}), placed(mesh, base + 1, {1, 0, 0}),
                                 placed(mesh, base + 2, {2, 0, 0}),
                                 placed(mesh, base, {3, 0, 0}, instance_flags::CHARACTER),
                                 placed(mesh, base + 2, {4, 0, 0}, instance_flags::CHARACTER)});
  w.refresh();
  // Batches: opaque, unlit, blend; then the characters' opaque and unlit.
  ASSERT_EQ(w.list.batches().size(), 5u);
  ASSERT_EQ(w.list.first_character_batch(), 3u);

  CullCamera camera = camera_at({0, 2, 10}, {0, 0, 0}, 300);
  camera.focus = {1, 2, 3, 0.5f};
  const CullParams c = CullParams::for_camera(camera, 2.5f, w.list);
  EXPECT_EQ(c.planes, Frustum::from_view_proj(camera.view_proj).planes);
  EXPECT_FLOAT_EQ(c.eye[3], 150.0f / std::tan(camera.fov_y / 2));
  EXPECT_EQ((std::array<float, 3>{c.eye[0], c.eye[1], c.eye[2]}), camera.eye);
  EXPECT_EQ(c.lod_pixels, 2.5f);
  EXPECT_EQ(c.near, 0.1f);
  EXPECT_EQ(c.focus, camera.focus);
  EXPECT_EQ(c.batch_mask, 0b11011u);  // all but the blend batch
  EXPECT_EQ(c.candidate_count, 5u);
  EXPECT_EQ(c.key_count, w.list.keys().size());
  EXPECT_EQ(c.batch_count, 5u);
  EXPECT_EQ(c.draw_slots, 5u);
  EXPECT_EQ(c.batch_start, DrawList::batch_starts(w.list.args_ranges()));
  EXPECT_EQ(c.key_start, DrawList::batch_starts(w.list.key_ranges()));
  EXPECT_EQ(c.output_base + c.counts_base + c.visible_base + c.candidate_base + c.instance_flags +
                c.orthographic,
            0u);
  EXPECT_EQ(c.range, (std::array<float, 4>{}));

  const std::array<float, 16> ortho =
      qm_render::testing::ortho_view_proj({0, 50, 0}, {0, 0, 0}, 20, 100);
  const std::array<float, 4> focus{5, 0, 5, 1};
  const CullParams s = CullParams::for_cascade(ortho, 8.0f, 3.0f, w.list, 2, focus);
  EXPECT_EQ(s.planes, Frustum::from_view_proj(ortho).planes);
  EXPECT_EQ(s.eye, (std::array<float, 4>{0, 0, 0, 8}));
  EXPECT_EQ(s.near, 0.0f);
  EXPECT_EQ(s.orthographic, 1u);
  EXPECT_EQ(s.instance_flags, instance_flags::CASTS_SHADOW);
  EXPECT_EQ(s.focus, focus);
  EXPECT_EQ(s.batch_mask, 0b101u);  // static batches, not unlit
  EXPECT_EQ(s.output_base, 2u * 5);
  EXPECT_EQ(s.counts_base, 88u);
  EXPECT_EQ(s.visible_base, 10u);
  EXPECT_EQ(s.candidate_base, 0u);

  const std::array<float, 4> range{1, 2, 3, 40};
  const CullParams k = CullParams::for_casters(ortho, 8.0f, 3.0f, w.list, 2, range);
  EXPECT_EQ(k.focus, (std::array<float, 4>{}));
  EXPECT_EQ(k.range, range);
  EXPECT_EQ(k.batch_mask, 0b01000u);  // the characters' opaque batch
  EXPECT_EQ(k.candidate_base, 3u);
  EXPECT_EQ(k.visible_base, 3u + 2 * 5);
  EXPECT_EQ(k.counts_base, 176u + 88);
  EXPECT_EQ(k.output_base, 10u);
  EXPECT_EQ(k.orthographic, 1u);
}

TEST(CullParams, RecordsMatchTheCullProgram) {
  using qm_render::testing::record_layout;
  const auto params = record_layout<CullParams>(
      "Params",
      {QM_LAYOUT_MEMBER(CullParams, planes), QM_LAYOUT_MEMBER(CullParams, eye),
       QM_LAYOUT_MEMBER(CullParams, lod_pixels), QM_LAYOUT_MEMBER(CullParams, candidate_count),
       QM_LAYOUT_MEMBER(CullParams, near), QM_LAYOUT_MEMBER(CullParams, batch_mask),
       QM_LAYOUT_MEMBER(CullParams, batch_start), QM_LAYOUT_MEMBER(CullParams, output_base),
       QM_LAYOUT_MEMBER(CullParams, counts_base), QM_LAYOUT_MEMBER(CullParams, instance_flags),
       QM_LAYOUT_MEMBER(CullParams, orthographic), QM_LAYOUT_MEMBER(CullParams, focus),
       QM_LAYOUT_MEMBER(CullParams, key_start), QM_LAYOUT_MEMBER(CullParams, key_count),
       QM_LAYOUT_MEMBER(CullParams, batch_count), QM_LAYOUT_MEMBER(CullParams, visible_base),
       QM_LAYOUT_MEMBER(CullParams, draw_slots), QM_LAYOUT_MEMBER(CullParams, range),
       QM_LAYOUT_MEMBER(CullParams, candidate_base)});  // then padding to 464
  const auto candidate = record_layout<Candidate>(
      "Candidate", {QM_LAYOUT_MEMBER(Candidate, instance), QM_LAYOUT_MEMBER(Candidate, submesh),
                    QM_LAYOUT_MEMBER(Candidate, material), QM_LAYOUT_MEMBER(Candidate, batch),
                    QM_LAYOUT_MEMBER(Candidate, key)});
  const auto key = record_layout<DrawKey>(
      "DrawKey", {QM_LAYOUT_MEMBER(DrawKey, mesh), QM_LAYOUT_MEMBER(DrawKey, submesh),
                  QM_LAYOUT_MEMBER(DrawKey, lod), QM_LAYOUT_MEMBER(DrawKey, batch)});
  const auto args = record_layout<IndexedArgs>(
      "IndexedArgs",
      {QM_LAYOUT_MEMBER(IndexedArgs, index_count), QM_LAYOUT_MEMBER(IndexedArgs, instance_count),
       QM_LAYOUT_MEMBER(IndexedArgs, first_index), QM_LAYOUT_MEMBER(IndexedArgs, base_vertex),
       QM_LAYOUT_MEMBER(IndexedArgs, first_instance)});
  const auto placement = record_layout<Placement>(
      "Placement", {QM_LAYOUT_MEMBER(Placement, key), QM_LAYOUT_MEMBER(Placement, place)});
  const auto counts = record_layout<CountsBlock>(
      "Counts", {QM_LAYOUT_MEMBER(CountsBlock, batch_draws), QM_LAYOUT_MEMBER(CountsBlock, visible),
                 QM_LAYOUT_MEMBER(CountsBlock, draws), QM_LAYOUT_MEMBER(CountsBlock, triangles),
                 QM_LAYOUT_MEMBER(CountsBlock, unused), QM_LAYOUT_MEMBER(CountsBlock, lods)});
  EXPECT_TRUE(
      qm_render::testing::layouts_match(qm_render::testing::builtin_text({"records", "cull"}),
                                        {params, candidate, key, args, placement, counts}));
  EXPECT_EQ(sizeof(CullParams), 464u);
  EXPECT_EQ(offsetof(CountsBlock, visible) / 4, COUNT_VISIBLE);
  EXPECT_EQ(offsetof(CountsBlock, draws) / 4, COUNT_DRAWS);
  EXPECT_EQ(offsetof(CountsBlock, triangles) / 4, COUNT_TRIANGLES);
  EXPECT_EQ(offsetof(CountsBlock, lods) / 4, COUNT_LODS);
}

// ---------------------------------------------------------------------------------------------
// The level pick and the readback slots

TEST(CpuCull, ReferencePickFollowsTheViewKind) {
  GpuMesh mesh;
  mesh.sphere = {0, 0, 0, 1};
  mesh.lod_count = 4;
  mesh.shadow_from = 2;
  mesh.lod_errors = {0, 0.01f, 0.02f, 0.04f};
  CullParams perspective;
  perspective.eye = {0, 0, 0, 100};  // a metre's error is 100 pixels at a metre
  perspective.near = 0.1f;
  perspective.lod_pixels = 1000;  // every level passes: stops at the last allowed
  CullParams orthographic = perspective;
  orthographic.orthographic = 1;
  const GpuInstance at_ten = qm_render::testing::placed(0, 0, {0, 0, -10});
  struct Case {
    const char* name;
    CullParams params;
    std::uint32_t shadow_from, lod_count;
    float lod_pixels;
    std::optional<std::uint32_t> level;
  };
  const Case cases[] = {
      {"perspective stays below shadow_from", perspective, 2, 4, 1000, 1},
      {"perspective, strict", perspective, 2, 4, 0.01f, 0},
      {"cascades pick from shadow_from on", orthographic, 2, 4, 1000, 3},
      {"cascades, strict", orthographic, 2, 4, 0.01f, 2},
      {"no depth-only levels", perspective, 0, 4, 1000, 3},
      {"one level", perspective, 0, 1, 1000, 0},
      // 0.02 x 100 / (10 - 1) = 0.22 <= 0.3 passes, 0.04 x 100 / 9 = 0.44 does not.
      {"the projected error decides", perspective, 0, 4, 0.3f, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CullParams p = c.params;
    p.lod_pixels = c.lod_pixels;
    GpuMesh m = mesh;
    m.shadow_from = c.shadow_from;
    m.lod_count = c.lod_count;
    EXPECT_EQ(cull::reference_pick(p, at_ten, {}, m), c.level);
  }
  // A plane the sphere lies behind: outside.
  CullParams behind = perspective;
  behind.planes[0] = {0, 0, -1, -12};  // inside when z <= -12
  EXPECT_EQ(cull::reference_pick(behind, at_ten, {}, mesh), std::nullopt);
  // The sphere touching the plane is inside; the origin offset moves it.
  EXPECT_TRUE(cull::reference_pick(behind, at_ten, {0, 0, -1, 0}, mesh));
}

TEST(CpuCull, ReadbackSlotsAfterMapsAndReads) {
  EXPECT_EQ(after_map(true), ReadbackState::Mapped);
  EXPECT_EQ(after_map(false), ReadbackState::Failed);
  EXPECT_EQ(read_action(ReadbackState::Mapped), SlotRead::Take);
  EXPECT_EQ(read_action(ReadbackState::Failed), SlotRead::Free);  // a failed map frees it
  for (ReadbackState s : {ReadbackState::Free, ReadbackState::Copied, ReadbackState::Mapping})
    EXPECT_EQ(read_action(s), SlotRead::Leave);
}

// ---------------------------------------------------------------------------------------------
// Views

// One unit box per instance, in a row along x, seen from z = 20.
struct RowScene {
  MemoryStores stores;
  CullWorld w;
  std::uint32_t box = 0, base = 0;
  RowScene() {
    box = w.add_mesh(stores, 1, {0.0f}, {{36}});
    base = w.add_materials(stores, {opaque(), blended()});
  }
  CullParams camera() const {
    CullCamera c = camera_at({0, 0, 20}, {0, 0, 0});
    return CullParams::for_camera(c, 1.0f, w.list);
  }
};

TEST(CpuCull, HiddenInstancesReachNoList) {
  RowScene s;
  s.w.instances.insert(std::vector{
      placed(s.box, s.base, {0, 0, 0}, instance_flags::CASTS_SHADOW | instance_flags::HIDDEN),
      placed(s.box, s.base + 1, {1, 0, 0}, instance_flags::HIDDEN)});
  s.w.refresh();
  const CullParams p = s.camera();
  const cull::CpuCull view =
      cull::cpu_args(p, s.w.list, s.w.instances.records(), s.w.origins, s.w.geometry);
  EXPECT_EQ(view.counts, (std::array<std::uint32_t, COUNT_WORDS>{}));
  EXPECT_TRUE(cull::reference_view(p, s.w.list, s.w.instances.records(), s.w.origins, s.w.geometry)
                  .entries.empty());
  cull::PointLightFaces light;
  light.position = {0, 0, 3};
  light.radius = 10;
  for (CullParams& face : light.faces) face = p;
  std::vector<GpuDraw> shared;
  const auto lists = cull::cpu_lists(std::span(&light, 1), 0, 2, 0, s.w.list,
                                     s.w.instances.records(), s.w.origins, s.w.geometry, shared);
  ASSERT_EQ(lists.size(), 1u);
  for (const auto& face : lists[0]) EXPECT_TRUE(face.empty());
  EXPECT_TRUE(shared.empty());
}

TEST(CpuCull, BlendListIsBackToFrontAndKeepsOrderAtEqualDistances) {
  RowScene s;
  s.w.instances.insert(
      std::vector{placed(s.box, s.base + 1, {3, 0, 0}), placed(s.box, s.base + 1, {0, 0, -5}),
                  placed(s.box, s.base + 1, {-3, 0, 0}), placed(s.box, s.base, {0, 0, 0})});
  s.w.refresh();
  const auto blend = cull::reference_view(s.camera(), s.w.list, s.w.instances.records(),
                                          s.w.origins, s.w.geometry);
  ASSERT_EQ(blend.entries.size(), 3u);
  // The farthest first; the two at equal distance in their classification order.
  std::vector<std::uint32_t> order;
  for (const GpuDraw& d : blend.draws) order.push_back(d.instance);
  EXPECT_EQ(order, (std::vector<std::uint32_t>{1, 0, 2}));
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(blend.entries[i].args.first_instance, i);
    EXPECT_EQ(blend.entries[i].args.instance_count, 1u);
    EXPECT_EQ(blend.entries[i].args.index_count, 36u);
    EXPECT_EQ(blend.draws[i].material, s.base + 1);
  }
  // Without blend batches, nothing.
  RowScene none;
  none.w.instances.insert(std::vector{placed(none.box, none.base, {0, 0, 0})});
  none.w.refresh();
  const auto empty = cull::reference_view(none.camera(), none.w.list, none.w.instances.records(),
                                          none.w.origins, none.w.geometry);
  EXPECT_TRUE(empty.entries.empty());
  EXPECT_TRUE(empty.draws.empty());
}

TEST(CpuCull, BandsAndRanges) {
  RowScene s;
  GpuInstance near = placed(s.box, s.base, {2, 0, 0});
  near.reach = 3;
  GpuInstance far = placed(s.box, s.base, {8, 0, 0});
  far.reach = 3;
  GpuInstance unbounded = placed(s.box, s.base, {-8, 0, 0});
  s.w.instances.insert(std::vector{near, far, unbounded});
  s.w.refresh();
  CullParams p = s.camera();
  const auto visible = [&](const CullParams& params) {
    return cull::cpu_args(params, s.w.list, s.w.instances.records(), s.w.origins, s.w.geometry)
        .counts[COUNT_VISIBLE];
  };
  EXPECT_EQ(visible(p), 3u);  // focus.w 0: no bands
  p.focus = {0, 0, 0, 1};     // reach 3 around the origin
  EXPECT_EQ(visible(p), 2u);  // the far one is thinned, the unbounded one never
  p.focus = {0, 0, 0, 3};
  EXPECT_EQ(visible(p), 3u);
  p.focus = {};
  p.range = {0, 0, 0, 5};  // within 5 of the origin
  EXPECT_EQ(visible(p), 1u);
}

TEST(CpuCull, PointLightFacesAndSmallCasters) {
  MemoryStores stores;
  CullWorld w;
  const std::uint32_t small = w.add_mesh(stores, 1, {0.0f}, {{36}}, 0.5f);  // radius 0.87
  const std::uint32_t big = w.add_mesh(stores, 1, {0.0f}, {{36}}, 2.0f);    // radius 3.46
  const std::uint32_t base = w.add_materials(stores, {opaque()});
  const std::uint32_t shadow = instance_flags::CASTS_SHADOW;
  w.instances.insert(
      std::vector{placed(small, base, {0, 0, 0}, shadow),  // holds the light at the origin
                  placed(big, base, {0, 0, 0}, shadow),    // holds it too, but is large
                  placed(small, base, {0, 0, 0}, shadow | instance_flags::CHARACTER),
                  placed(small, base, {20, 0, 0}, shadow),  // beyond the light's radius
                  placed(small, base, {0, 0, 4}, 0)});      // casts no shadow
  w.refresh();
  // Faces that see everything: one face sees the whole sphere, the other five too.
  CullParams all;
  all.eye = {0, 0, 0, 100};
  all.near = 0.1f;
  all.lod_pixels = 1;
  cull::PointLightFaces light;
  light.radius = 10;
  for (CullParams& face : light.faces) face = all;
  // Face 3 sees only what reaches z = 5: the instance at z = 4, which casts no shadow.
  light.faces[3].planes[0] = {0, 0, 1, -5};
  std::vector<GpuDraw> shared;
  const std::uint32_t f = w.list.first_character_batch();
  const auto statics = cull::cpu_lists(std::span(&light, 1), 0, f, 1.5f, w.list,
                                       w.instances.records(), w.origins, w.geometry, shared);
  ASSERT_EQ(statics.size(), 1u);
  // Only the big box: the small one encloses the light, the far one is out of reach.
  for (std::size_t k = 0; k < 6; ++k) {
    SCOPED_TRACE(k);
    if (k == 3) {
      EXPECT_TRUE(statics[0][k].empty());
      continue;
    }
    ASSERT_EQ(statics[0][k].size(), 1u);
    EXPECT_EQ(statics[0][k][0].args.instance_count, 1u);
    EXPECT_EQ(statics[0][k][0].args.first_instance, k < 3 ? k : k - 1);
  }
  ASSERT_EQ(shared.size(), 5u);  // the big box once per face that sees it
  for (const GpuDraw& d : shared) EXPECT_EQ(d.instance, 1u);
  // The character in the same place casts in the character pass (no small-caster rule).
  const auto characters =
      cull::cpu_lists(std::span(&light, 1), f, w.list.batches().size(), 0, w.list,
                      w.instances.records(), w.origins, w.geometry, shared);
  ASSERT_EQ(characters[0][0].size(), 1u);
  EXPECT_EQ(shared[characters[0][0][0].args.first_instance].instance, 2u);
  // No lights: nothing returned or appended.
  const std::size_t before = shared.size();
  EXPECT_TRUE(
      cull::cpu_lists({}, 0, f, 1.5f, w.list, w.instances.records(), w.origins, w.geometry, shared)
          .empty());
  EXPECT_EQ(shared.size(), before);
}

TEST(CpuCull, FaceDrawsGroupRunsOfOneKey) {
  MemoryStores stores;
  CullWorld w;
  const std::uint32_t a = w.add_mesh(stores, 1, {0.0f}, {{6}});
  const std::uint32_t b = w.add_mesh(stores, 1, {0.0f}, {{12}});
  const std::uint32_t base = w.add_materials(stores, {opaque()});
  w.instances.insert(std::vector{placed(a, base, {0, 0, 0}), placed(b, base, {0, 0, 0}),
                                 placed(a, base, {0, 0, 0})});
  w.refresh();
  std::vector<GpuDraw> shared = {GpuDraw{99, 99}};
  const std::vector<cull::FaceEntry> entries = {
      {0, 1, 1, base}, {0, 0, 0, base}, {0, 0, 2, base}};  // keys: a is 0, b is 1
  const auto draws = cull::face_draws(entries, w.list, w.geometry, shared);
  ASSERT_EQ(draws.size(), 2u);
  EXPECT_EQ(draws[0].args.instance_count, 2u);
  EXPECT_EQ(draws[0].args.index_count, 6u);
  EXPECT_EQ(draws[0].args.first_instance, 1u);
  EXPECT_EQ(draws[1].args.index_count, 12u);
  EXPECT_EQ(draws[1].args.first_instance, 3u);
  EXPECT_EQ(shared, (std::vector<GpuDraw>{{99, 99}, {0, base}, {2, base}, {1, base}}));
}

TEST(CpuCull, ArgsFromACandidateBaseLeaveTheSkippedCandidatesUncounted) {
  RowScene s;
  s.w.instances.insert(std::vector{
      placed(s.box, s.base, {0, 0, 0}, instance_flags::CASTS_SHADOW),
      placed(s.box, s.base, {1, 0, 0}, instance_flags::CASTS_SHADOW | instance_flags::CHARACTER),
      placed(s.box, s.base, {2, 0, 0}, instance_flags::CASTS_SHADOW | instance_flags::CHARACTER)});
  s.w.refresh();
  const auto ortho = qm_render::testing::ortho_view_proj({0, 0, 20}, {0, 0, 0}, 10, 40);
  const CullParams k = CullParams::for_casters(ortho, 10.0f, 1.0f, s.w.list, 1, {});
  EXPECT_EQ(k.candidate_base, 1u);
  const auto view = cull::cpu_args(k, s.w.list, s.w.instances.records(), s.w.origins, s.w.geometry);
  EXPECT_EQ(view.counts[COUNT_VISIBLE], 2u);  // the static candidate is not counted
  EXPECT_EQ(view.counts[0], 0u);              // nor its batch
  EXPECT_EQ(view.counts[1], 1u);
  ASSERT_EQ(view.args.size(), 2u);
  EXPECT_EQ(view.args[k.batch_start[1]].instance_count, 2u);
  EXPECT_EQ(view.args[k.batch_start[1]].first_instance, k.visible_base);
  EXPECT_EQ(view.draws[0], (GpuDraw{1, s.base}));
  EXPECT_EQ(view.draws[1], (GpuDraw{2, s.base}));
}

}  // namespace
