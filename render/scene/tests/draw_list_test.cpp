#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "render/scene/draws.hpp"
#include "render/scene/geometry.hpp"
#include "render/scene/tests/memory_stores.hpp"
#include "render/scene/tests/parsed_mesh.hpp"
#include "tools/cooked/fixtures.hpp"

namespace {

using namespace qm_render;
using namespace qm_render::scene;
using qm_render::testing::MemoryStores;

// A mesh of `submeshes` submeshes whose range of level l, submesh s draws counts[l][s] indices
// (all naming vertex 0), with material numbers 0, 1, ... per submesh.
qm_render::testing::ParsedMesh mesh_with(std::uint32_t submeshes,
                                         const std::vector<std::vector<std::uint32_t>>& counts) {
  qm_assets::MeshData m = qm_cooked::box_mesh({.submeshes = submeshes});
  m.draw_ranges.clear();
  std::uint32_t total = 0;
  for (const auto& level : counts)
    for (std::uint32_t c : level) {
      m.draw_ranges.push_back({total, c});
      total += c;
    }
  m.indices = std::vector<std::uint32_t>(total, 0);
  m.levels.assign(counts.size(), 0.0f);
  return qm_render::testing::parsed_mesh(m);
}

GpuMaterial material(std::uint32_t flags = 0, std::uint32_t alpha_mode = 0,
                     std::uint32_t tint_key = 0) {
  GpuMaterial m;
  m.flags = flags;
  m.alpha_mode = alpha_mode;
  m.tint_key = tint_key;
  return m;
}

GpuInstance instance(std::uint32_t mesh, std::uint32_t material_base, std::uint32_t flags = 0) {
  GpuInstance r;
  r.mesh = mesh;
  r.material_base = material_base;
  r.flags = flags;
  return r;
}

// A scene of meshes: their ids in insertion order.
struct Scene {
  MemoryStores stores;
  Geometry geometry{false};
  std::vector<std::uint32_t> ids;
  std::vector<GpuMaterial> materials;

  std::uint32_t add(const qm_render::testing::ParsedMesh& m) {
    const auto id = geometry.insert(m.mesh, 0, stores);
    EXPECT_TRUE(id);
    ids.push_back(id.value_or(0));
    return ids.back();
  }
};

// The list's own rules: runs follow batch order without gaps, every candidate and key names
// its batch, keys of a pair are levels 0..n-1 in (mesh, submesh, level) order, a candidate's
// key is its pair's level-0 key in its own batch, character batches come last.
void expect_consistent(const DrawList& list, const std::vector<GpuInstance>& instances) {
  std::uint32_t candidate = 0, key = 0, args = 0;
  for (std::uint32_t b = 0; b < list.batches().size(); ++b) {
    const DrawBatch& batch = list.batches()[b];
    EXPECT_EQ(batch.first_candidate, candidate) << b;
    EXPECT_EQ(list.key_ranges()[b].start, key) << b;
    EXPECT_EQ(list.args_ranges()[b].start, args) << b;
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> level0;
    for (std::uint32_t k = list.key_ranges()[b].start; k < list.key_ranges()[b].end; ++k) {
      const DrawKey& dk = list.keys()[k];
      EXPECT_EQ(dk.batch, b);
      if (dk.lod == 0) {
        level0[{dk.mesh, dk.submesh}] = k;
        if (k > list.key_ranges()[b].start) {
          const DrawKey& prev = list.keys()[k - 1];
          EXPECT_LT(std::pair(prev.mesh, prev.submesh), std::pair(dk.mesh, dk.submesh));
        }
      } else {
        EXPECT_EQ(list.keys()[k - 1].lod + 1, dk.lod);
        EXPECT_EQ(list.keys()[k - 1].mesh, dk.mesh);
      }
    }
    for (std::uint32_t c = batch.first_candidate; c < batch.end_candidate; ++c) {
      const Candidate& cd = list.candidates()[c];
      EXPECT_EQ(cd.batch, b);
      EXPECT_EQ(cd.key, (level0[{instances[cd.instance].mesh, cd.submesh}])) << c;
      const bool character = (instances[cd.instance].flags & instance_flags::CHARACTER) != 0;
      EXPECT_EQ(character, b >= list.first_character_batch()) << c;
    }
    candidate = batch.end_candidate;
    key = list.key_ranges()[b].end;
    args = list.args_ranges()[b].end;
  }
  EXPECT_EQ(candidate, list.candidates().size());
  EXPECT_EQ(key, list.keys().size());
}

TEST(DrawList, NoInstancesGiveNoBatchesAndNothingUploaded) {
  Scene s;
  const DrawList list = DrawList::refresh({}, s.geometry, s.materials);
  EXPECT_TRUE(list.batches().empty());
  EXPECT_TRUE(list.candidates().empty());
  EXPECT_TRUE(list.keys().empty());
  EXPECT_EQ(list.first_character_batch(), 0u);
  s.stores.log.clear();
  ASSERT_TRUE(list.upload(s.stores, 0, 0));
  EXPECT_TRUE(s.stores.log.empty());
}

TEST(DrawList, LevelSpansGiveTheirKeys) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::uint32_t>> counts;  // per level, per submesh
    std::vector<std::uint32_t> keys;                 // per submesh
  };
  const Case cases[] = {
      {"one level", {{3, 6}}, {1, 1}},
      {"levels above 0 empty", {{3, 6}, {0, 0}, {0, 0}}, {1, 1}},
      {"an empty level 1 under level 2", {{3, 6}, {0, 3}, {3, 0}}, {3, 2}},
      {"four levels", {{3, 3}, {3, 3}, {3, 3}, {3, 0}}, {4, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene s;
    const auto m = mesh_with(2, c.counts);
    const std::uint32_t id = s.add(m);
    s.materials = {material(), material()};
    const std::vector<GpuInstance> instances = {instance(id, 0)};
    const DrawList list = DrawList::refresh(instances, s.geometry, s.materials);
    ASSERT_EQ(list.batches().size(), 1u);
    ASSERT_EQ(list.keys().size(), c.keys[0] + c.keys[1]);
    EXPECT_EQ(list.candidates()[0].key, 0u);
    EXPECT_EQ(list.candidates()[1].key, c.keys[0]);
    // One candidate a pair: one args slot each.
    EXPECT_EQ(list.args_slots(), 2u);
    expect_consistent(list, instances);
  }
}

TEST(DrawList, InstancesOfOneMeshShareKeysAndAddArgsSlots) {
  Scene s;
  const auto m = mesh_with(1, {{3}, {3}, {3}});  // span 3
  const auto one = mesh_with(1, {{3}});          // span 1
  const std::uint32_t a = s.add(m), b = s.add(one);
  s.materials = {material()};
  const std::vector<GpuInstance> instances = {instance(a, 0), instance(b, 0), instance(a, 0),
                                              instance(a, 0), instance(b, 0)};
  const DrawList list = DrawList::refresh(instances, s.geometry, s.materials);
  ASSERT_EQ(list.batches().size(), 1u);
  EXPECT_EQ(list.keys().size(), 4u);  // three levels of a, one of b
  // min(3 candidates, span 3) + min(2, span 1)
  EXPECT_EQ(list.args_slots(), 4u);
  std::vector<std::uint32_t> candidate_keys;
  for (const Candidate& c : list.candidates()) candidate_keys.push_back(c.key);
  // In classification order: instance 0 (a), 1 (b), 2 (a), 3 (a), 4 (b).
  EXPECT_EQ(candidate_keys, (std::vector<std::uint32_t>{0, 3, 0, 0, 3}));
  expect_consistent(list, instances);
}

TEST(DrawList, ClassesFromInstanceFlagsAndMaterials) {
  struct Case {
    const char* name;
    GpuMaterial material;
    std::uint32_t flags;
    PipelineClass expected;
    bool double_sided;
  };
  const Case cases[] = {
      {"opaque", material(), 0, PipelineClass::Opaque, false},
      {"double-sided opaque", material(MATERIAL_DOUBLE_SIDED), 0, PipelineClass::Opaque, true},
      {"void blend double-sided", material(MATERIAL_DOUBLE_SIDED, 2), instance_flags::VOID,
       PipelineClass::Void, false},
      {"void terrain", material(MATERIAL_TERRAIN), instance_flags::VOID, PipelineClass::Void,
       false},
      {"leaf on an opaque lit material", material(0, 0, draws::KEY_LEAF), 0,
       PipelineClass::Dithered, false},
      {"wood", material(0, 0, draws::KEY_WOOD), 0, PipelineClass::Dithered, false},
      {"stone stays opaque", material(0, 0, draws::KEY_STONE), 0, PipelineClass::Opaque, false},
      {"leaf on a character", material(0, 0, draws::KEY_LEAF), instance_flags::CHARACTER,
       PipelineClass::Opaque, false},
      {"leaf on an unlit material", material(MATERIAL_UNLIT, 0, draws::KEY_LEAF), 0,
       PipelineClass::Unlit, false},
      {"unlit instance, masked material", material(0, 1), instance_flags::UNLIT,
       PipelineClass::Cutout, false},
      {"unlit instance, opaque material", material(), instance_flags::UNLIT, PipelineClass::Unlit,
       false},
      {"dithered instance", material(), instance_flags::DITHERED, PipelineClass::Dithered, false},
      {"dithered instance, blend material", material(0, 2), instance_flags::DITHERED,
       PipelineClass::Blend, false},
      {"terrain before blend", material(MATERIAL_TERRAIN, 2), 0, PipelineClass::Terrain, false},
      {"blend before cutout", material(MATERIAL_UNLIT, 2), 0, PipelineClass::Blend, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene s;
    const std::uint32_t id = s.add(mesh_with(1, {{3}}));
    s.materials = {c.material};
    const std::vector<GpuInstance> instances = {instance(id, 0, c.flags)};
    const DrawList list = DrawList::refresh(instances, s.geometry, s.materials);
    ASSERT_EQ(list.batches().size(), 1u);
    EXPECT_EQ(list.batches()[0].pipeline_class, c.expected);
    EXPECT_EQ(list.batches()[0].double_sided != 0, c.double_sided);
  }
}

TEST(DrawList, MissingRowsAndMaterialsAreLeftOut) {
  Scene s;
  const std::uint32_t id = s.add(mesh_with(2, {{3, 3}}));
  const std::uint32_t gone = s.add(mesh_with(1, {{3}}));
  s.geometry.remove(gone);
  s.materials = {material(), material()};
  // Mesh 7 was never given; material base 1 puts submesh 1 past the materials.
  const std::vector<GpuInstance> instances = {instance(7, 0), instance(gone, 0), instance(id, 1)};
  const DrawList list = DrawList::refresh(instances, s.geometry, s.materials);
  ASSERT_EQ(list.candidates().size(), 1u);
  EXPECT_EQ(list.candidates()[0].instance, 2u);
  EXPECT_EQ(list.candidates()[0].submesh, 0u);
  EXPECT_EQ(list.candidates()[0].material, 1u);
}

TEST(DrawList, BatchesAreInKeyOrderWithCharactersLast) {
  Scene s;
  const std::uint32_t id = s.add(mesh_with(3, {{3, 3, 3}}));
  s.materials = {material(),     material(MATERIAL_DOUBLE_SIDED), material(0, 2),
                 material(0, 1), material(MATERIAL_TERRAIN),      material()};
  const std::vector<GpuInstance> instances = {
      instance(id, 0, instance_flags::CHARACTER), instance(id, 1), instance(id, 3),
      instance(id, 0, instance_flags::CHARACTER | instance_flags::HIDDEN)};
  const DrawList list = DrawList::refresh(instances, s.geometry, s.materials);
  std::vector<std::pair<PipelineClass, bool>> keys;
  for (const DrawBatch& b : list.batches()) keys.emplace_back(b.pipeline_class, b.double_sided);
  const std::vector<std::pair<PipelineClass, bool>> expected = {
      // The world: instance 1 (materials 1, 2, 3) and 2 (3, 4, 5).
      {PipelineClass::Opaque, false},
      {PipelineClass::Opaque, true},
      {PipelineClass::Cutout, false},
      {PipelineClass::Terrain, false},
      {PipelineClass::Blend, false},
      // The characters (hidden ones too): materials 0, 1, 2.
      {PipelineClass::Opaque, false},
      {PipelineClass::Opaque, true},
      {PipelineClass::Blend, false},
  };
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(list.first_character_batch(), 5u);
  expect_consistent(list, instances);

  // Only characters: the first character batch is 0.
  const std::vector<GpuInstance> only = {instance(id, 0, instance_flags::CHARACTER)};
  const DrawList characters = DrawList::refresh(only, s.geometry, s.materials);
  EXPECT_EQ(characters.first_character_batch(), 0u);
  DrawList again = characters;
  again.prepare(only, {0}, s.geometry, s.materials);
  EXPECT_EQ(again.candidates(), characters.candidates());
  EXPECT_EQ(again.keys(), characters.keys());
  EXPECT_EQ(again.batches(), characters.batches());
}

TEST(DrawList, PrepareRebuildsOnlyTheCharacterTail) {
  Scene s;
  const std::uint32_t tree = s.add(mesh_with(2, {{3, 3}, {3, 3}}));
  const std::uint32_t body = s.add(mesh_with(1, {{6}, {3}}));
  s.materials = {material(), material(0, 1), material(), material(MATERIAL_DOUBLE_SIDED)};
  std::vector<GpuInstance> instances = {
      instance(tree, 0), instance(body, 2, instance_flags::CHARACTER), instance(tree, 0),
      instance(body, 3, instance_flags::CHARACTER)};
  DrawList list = DrawList::refresh(instances, s.geometry, s.materials);
  ASSERT_TRUE(list.upload(s.stores, 0, 0));
  const std::uint32_t f = list.first_character_batch();
  const auto [candidate_start, key_start] = list.character_start();
  const std::vector<Candidate> head(list.candidates().begin(),
                                    list.candidates().begin() + candidate_start);
  const std::vector<DrawKey> head_keys(list.keys().begin(), list.keys().begin() + key_start);

  // A character changes class (its material base moves to a double-sided material); a third
  // character appears at dense index 4.
  instances[1].material_base = 3;
  instances.push_back(instance(body, 2, instance_flags::CHARACTER));
  list.prepare(instances, {1, 3, 4}, s.geometry, s.materials);
  EXPECT_EQ(list.first_character_batch(), f);
  EXPECT_EQ(std::vector(list.candidates().begin(), list.candidates().begin() + candidate_start),
            head);
  EXPECT_EQ(std::vector(list.keys().begin(), list.keys().begin() + key_start), head_keys);
  EXPECT_EQ(list.character_start(), (std::pair{candidate_start, key_start}));
  expect_consistent(list, instances);
  // The same as a full rebuild.
  const DrawList full = DrawList::refresh(instances, s.geometry, s.materials);
  EXPECT_EQ(list.candidates(), full.candidates());
  EXPECT_EQ(list.keys(), full.keys());
  EXPECT_EQ(list.batches(), full.batches());
  EXPECT_EQ(list.args_ranges(), full.args_ranges());

  // The upload writes only the new tails, then sizes the cull's stores.
  s.stores.log.clear();
  ASSERT_TRUE(list.upload(s.stores, candidate_start, key_start));
  const std::vector<MemoryStores::Write> expected = {
      {StoreKind::CullCandidates, candidate_start * 20ull,
       (list.candidates().size() - candidate_start) * 20},
      {StoreKind::DrawKeys, key_start * 16ull, (list.keys().size() - key_start) * 16},
  };
  EXPECT_EQ(s.stores.log, expected);
  EXPECT_EQ(s.stores.read<Candidate>(StoreKind::CullCandidates, 0, list.candidates().size()),
            list.candidates());
  EXPECT_EQ(s.stores.read<DrawKey>(StoreKind::DrawKeys, 0, list.keys().size()), list.keys());
  const std::uint64_t candidates = list.candidates().size(), keys = list.keys().size();
  EXPECT_GE(s.stores.size(StoreKind::CullKeyTally), keys * 4);
  EXPECT_GE(s.stores.size(StoreKind::IndirectArgs), list.args_slots() * 20ull);
  EXPECT_GE(s.stores.size(StoreKind::Draws), candidates * 8);
  EXPECT_GE(s.stores.size(StoreKind::CullPlacements), candidates * 8);
}

TEST(DrawList, UploadThatCannotSizeAStoreIsRefused) {
  Scene s;
  const std::uint32_t id = s.add(mesh_with(1, {{3}}));
  s.materials = {material()};
  const std::vector<GpuInstance> instances(300, instance(id, 0));
  const DrawList list = DrawList::refresh(instances, s.geometry, s.materials);
  MemoryStores small({.max_buffer_size = 4096, .max_storage_buffer_binding_size = 4096});
  const auto refused = list.upload(small, 0, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "the cull candidates store would need 6000 bytes; this device allows 4096");
}

TEST(DrawList, BatchStartsOfRanges) {
  const std::vector<IndexRange> ranges = {{0, 3}, {3, 3}, {3, 10}};
  std::array<std::uint32_t, MAX_BATCHES> expected{};
  expected[1] = 3;
  expected[2] = 3;
  EXPECT_EQ(DrawList::batch_starts(ranges), expected);
  EXPECT_EQ(DrawList::batch_starts({}), (std::array<std::uint32_t, MAX_BATCHES>{}));
}

TEST(DrawListDeathTest, MoreThanThirtyTwoRangesIsAProgrammingError) {
  const std::vector<IndexRange> ranges(33);
  EXPECT_DEATH((void)DrawList::batch_starts(ranges), "33 batches, past MAX_BATCHES");
}

}  // namespace
