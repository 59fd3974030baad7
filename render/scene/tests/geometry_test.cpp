#include "render/scene/geometry.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "render/scene/tests/fake_textures.hpp"
#include "render/scene/tests/memory_stores.hpp"
#include "render/scene/tests/parsed_mesh.hpp"
#include "tools/cooked/fixtures.hpp"

namespace {

using namespace qm_render;
using namespace qm_render::scene;
using qm_render::testing::MemoryStores;
using qm_render::testing::parsed_mesh;

// A mesh of one triangle's worth of vertices and the given ranges, levels and submeshes: the
// indices all name vertex 0.
qm_assets::MeshData ranged_mesh(std::uint32_t submeshes, std::vector<std::uint32_t> counts,
                                std::uint32_t levels) {
  qm_assets::MeshData m = qm_cooked::box_mesh({.submeshes = submeshes});
  std::uint32_t total = 0;
  m.draw_ranges.clear();
  for (std::uint32_t c : counts) {
    m.draw_ranges.push_back({total, c});
    total += c;
  }
  m.indices = std::vector<std::uint32_t>(total, 0);
  m.levels.assign(levels, 0.0f);
  return m;
}

struct Allocators {
  std::uint32_t vertices, indices, ranges;
  std::size_t vertex_runs, index_runs, range_runs;
  bool operator==(const Allocators&) const = default;
};
Allocators allocators(const Geometry& g) {
  return {g.vertex_allocator().capacity(),      g.index_allocator().capacity(),
          g.range_allocator().capacity(),       g.vertex_allocator().free_run_count(),
          g.index_allocator().free_run_count(), g.range_allocator().free_run_count()};
}

TEST(GeometryPlan, EightLevelsAreKeptNineRefused) {
  MemoryStores stores;
  Geometry geometry(false);
  const auto eight = parsed_mesh(qm_cooked::box_mesh({.levels = 8}));
  const auto nine = parsed_mesh(qm_cooked::box_mesh({.levels = 9}));
  ASSERT_TRUE(geometry.insert(eight.mesh, 0, stores));
  const Allocators before = allocators(geometry);
  const auto refused = geometry.insert(nine.mesh, 0, stores);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "a mesh with 9 levels; at most 8 are kept");
  EXPECT_EQ(std::get<GeometryError::TooManyLevels>(refused.error().value).levels, 9u);
  EXPECT_EQ(allocators(geometry), before);
  EXPECT_EQ(geometry.row_count(), 1u);
}

TEST(GeometryPlan, BoxRowAndRangesAreTheHandComputedRecords) {
  MemoryStores stores;
  Geometry geometry(false);
  // A first mesh moves the box off every store's start.
  const auto first = parsed_mesh(qm_cooked::box_mesh({}));
  const auto box = parsed_mesh(qm_cooked::box_mesh({.half_size = 2, .submeshes = 2, .levels = 2}));
  ASSERT_TRUE(geometry.insert(first.mesh, 0, stores));
  const auto id = geometry.insert(box.mesh, 7, stores);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, 1u);
  GpuMesh expected{.sphere = {0, 0, 0, 2 * std::sqrt(3.0f)},
                   .base_vertex = 256,  // one vertex granule after the first box
                   .first_range = 1,
                   .lod_count = 2,
                   .submesh_count = 2,
                   .flags = 0,
                   .vertex_count = 24,
                   .material_base = 7,
                   .shadow_from = 0,
                   .lod_errors = {0.0f, 0.01f}};
  EXPECT_EQ(stores.read<GpuMesh>(StoreKind::Meshes, 1, 1)[0], expected);
  // Faces 0-2 and 3-5 of the box, at both levels; indices start one index granule in.
  const std::vector<GpuRange> ranges = {
      {1024, 18, 0, 0}, {1042, 18, 1, 0}, {1024, 18, 0, 0}, {1042, 18, 1, 0}};
  EXPECT_EQ(stores.read<GpuRange>(StoreKind::DrawRanges, 1, 4), ranges);
  EXPECT_EQ(geometry.row(1)->ranges, ranges);
  EXPECT_EQ(geometry.triangles(), 12u + 12u);
}

TEST(GeometryPlan, NarrowAndWideIndicesUploadTheSameWords) {
  MemoryStores narrow_stores, wide_stores;
  Geometry narrow(false), wide(false);
  const auto u16 = parsed_mesh(qm_cooked::box_mesh({.wide_indices = false}));
  const auto u32 = parsed_mesh(qm_cooked::box_mesh({.wide_indices = true}));
  ASSERT_EQ(u16.mesh.indices.width(), 2u);
  ASSERT_EQ(u32.mesh.indices.width(), 4u);
  ASSERT_TRUE(narrow.insert(u16.mesh, 0, narrow_stores));
  ASSERT_TRUE(wide.insert(u32.mesh, 0, wide_stores));
  const auto words = narrow_stores.read<std::uint32_t>(StoreKind::Indices, 0, 36);
  EXPECT_EQ(words, wide_stores.read<std::uint32_t>(StoreKind::Indices, 0, 36));
  EXPECT_EQ(words[35], 22u);
  EXPECT_EQ(narrow_stores.size(StoreKind::Indices), 4096u);  // one granule of 1024 indices
}

TEST(GeometryPlan, NarrowIndicesWidenWholeAtEveryLengthAroundARow) {
  // Lengths on either side of the widening's row of 16, values that use the high byte.
  for (const std::size_t count : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u, 50u}) {
    std::vector<std::byte> bytes;
    std::vector<std::uint32_t> expected;
    for (std::size_t i = 0; i < count; ++i) {
      const auto value = static_cast<std::uint16_t>(0xFFFFu - 257u * i);
      bytes.push_back(static_cast<std::byte>(value & 0xFF));
      bytes.push_back(static_cast<std::byte>(value >> 8));
      expected.push_back(value);
    }
    EXPECT_EQ(widen_indices(qm_assets::IndexView(2, bytes)), expected) << count << " indices";
  }
}

TEST(GeometryPlan, OptionalStreamsSetTheirFlagsAndGrowOnlyTheirStores) {
  struct Case {
    const char* name;
    qm_cooked::BoxOptions options;
    std::uint32_t flags;
    std::vector<StoreKind> grown;  // of Uvs, Colours, TerrainWeights
  };
  const Case cases[] = {
      {"no streams", {}, 0, {}},
      {"unorm16 uvs", {.uvs = true}, MESH_UVS, {StoreKind::Uvs}},
      {"f16 uvs", {.uvs = true, .uvs_half_float = true}, MESH_UVS | MESH_UV_F16, {StoreKind::Uvs}},
      {"colours", {.colours = true}, MESH_COLOURS, {StoreKind::Colours}},
      {"weights", {.weights = true}, MESH_WEIGHTS, {StoreKind::TerrainWeights}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStores stores;
    Geometry geometry(false);
    const auto box = parsed_mesh(qm_cooked::box_mesh(c.options));
    ASSERT_TRUE(geometry.insert(box.mesh, 0, stores));
    EXPECT_EQ(geometry.row(0)->mesh.flags, c.flags);
    for (StoreKind kind : {StoreKind::Uvs, StoreKind::Colours, StoreKind::TerrainWeights}) {
      const bool grown = std::find(c.grown.begin(), c.grown.end(), kind) != c.grown.end();
      // One vertex granule of 256.
      EXPECT_EQ(stores.size(kind), grown ? 256u * store_info(kind).element : 256u)
          << store_label(kind);
      EXPECT_EQ(stores.writes(kind), grown ? 1 : 0) << store_label(kind);
    }
    EXPECT_EQ(stores.size(StoreKind::Positions), 256u * 12);
    using Xyz = std::array<float, 3>;
    EXPECT_EQ(stores.read<Xyz>(StoreKind::Positions, 23, 1)[0], box.mesh.positions[23].xyz);
  }
}

TEST(GeometryPlan, IdsAreReusedLastFreedFirstAndRemovingTwiceDoesNothing) {
  MemoryStores stores;
  Geometry geometry(false);
  const auto box = parsed_mesh(qm_cooked::box_mesh({}));
  for (std::uint32_t i = 0; i < 4; ++i) EXPECT_EQ(geometry.insert(box.mesh, 0, stores), i);
  EXPECT_EQ(geometry.triangles(), 48u);
  geometry.remove(1);
  geometry.remove(2);
  EXPECT_EQ(geometry.triangles(), 24u);
  const Allocators after_removal = allocators(geometry);
  geometry.remove(2);  // again
  geometry.remove(9);  // never given
  EXPECT_EQ(allocators(geometry), after_removal);
  EXPECT_EQ(geometry.triangles(), 24u);
  EXPECT_EQ(geometry.row(2), nullptr);
  EXPECT_EQ(geometry.insert(box.mesh, 0, stores), 2u);  // removed last
  EXPECT_EQ(geometry.insert(box.mesh, 0, stores), 1u);
  EXPECT_EQ(geometry.insert(box.mesh, 0, stores), 4u);
  EXPECT_EQ(geometry.row_count(), 5u);
  EXPECT_EQ(stores.size(StoreKind::Meshes), 512u);  // five rows of 80 bytes
}

TEST(GeometryPlan, TrianglesCountLevelZeroOnly) {
  struct Case {
    std::uint32_t submeshes;
    std::vector<std::uint32_t> counts;  // index counts, level by level
    std::uint32_t levels;
    std::uint64_t triangles;
  };
  const Case cases[] = {
      {1, {900, 360}, 2, 300},
      {2, {900, 900, 360, 360}, 2, 600},
      {2, {901, 5, 360, 360}, 2, 301},  // per range, integer division
      {1, {0}, 1, 0},
  };
  for (const Case& c : cases) {
    MemoryStores stores;
    Geometry geometry(false);
    const auto mesh = parsed_mesh(ranged_mesh(c.submeshes, c.counts, c.levels));
    const auto id = geometry.insert(mesh.mesh, 0, stores);
    ASSERT_TRUE(id);
    EXPECT_EQ(geometry.triangles(), c.triangles);
    geometry.remove(*id);
    EXPECT_EQ(geometry.triangles(), 0u);
  }
}

TEST(GeometryPlan, MergedLevelsAndCharacterRuns) {
  struct Case {
    std::uint32_t further;
    std::uint32_t lod_count, shadow_from, ranges;
  };
  // Two level-0 ranges; each further level has two ranges too.
  for (const Case c : {Case{0, 1, 0, 2}, Case{3, 4, 1, 8}, Case{10, 8, 1, 16}}) {
    SCOPED_TRACE(c.further);
    MemoryStores stores;
    Geometry geometry(true);
    const std::vector<std::uint32_t> indices(60, 1);
    const std::vector<CookedSourceRange> level0 = {{0, 30, 0}, {30, 30, 1}};
    std::vector<MergedLevel> further;
    for (std::uint32_t l = 0; l < c.further; ++l)
      further.push_back({0.5f * static_cast<float>(l + 1), {{0, 12, 0}, {12, 12, 1}}});
    const auto run = geometry.insert_merged(indices, level0, further, stores);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->levels, c.lod_count);
    EXPECT_EQ(run->shadow_from, c.shadow_from);
    EXPECT_EQ(run->ranges.size(), c.ranges);
    EXPECT_EQ(run->lod_errors[0], 0.0f);
    if (c.further > 0) {
      EXPECT_EQ(run->lod_errors[1], 0.5f);
    }

    // Under motion a character of n vertices takes 2n.
    const std::vector<std::array<std::uint16_t, 4>> colours(100, {1, 2, 3, 4});
    const std::vector<std::uint32_t> slots(100, 1);
    const auto id = geometry.reserve_run(*run, colours, slots, 100, {0, 1, 0, 2}, 5, stores);
    ASSERT_TRUE(id);
    const MeshRow& row = *geometry.row(*id);
    EXPECT_EQ(row.vertices.count, 200u);
    EXPECT_EQ(row.mesh.vertex_count, 100u);
    EXPECT_EQ(row.mesh.flags, MESH_COLOURS | MESH_MATERIALS | MESH_PREVIOUS);
    EXPECT_EQ(row.mesh.lod_count, c.lod_count);
    EXPECT_EQ(row.mesh.submesh_count, 2u);
    EXPECT_EQ(row.mesh.shadow_from, c.shadow_from);
    EXPECT_EQ(row.mesh.first_range, run->range_run.first);
    EXPECT_FALSE(row.owns_runs);
    EXPECT_EQ(stores.read<std::uint32_t>(StoreKind::Uvs, row.vertices.first, 100), slots);
    EXPECT_EQ(
        (stores.read<std::array<std::uint16_t, 4>>(StoreKind::Colours, row.vertices.first, 100)),
        colours);
    EXPECT_EQ(geometry.triangles(), 20u);

    // Removing the character frees its vertex run only.
    const auto second = geometry.reserve_run(*run, colours, slots, 100, {}, 5, stores);
    ASSERT_TRUE(second);
    const Allocators before = allocators(geometry);
    geometry.remove(*id);
    EXPECT_EQ(geometry.index_allocator().free_run_count(), before.index_runs);
    EXPECT_EQ(geometry.range_allocator().free_run_count(), before.range_runs);
    EXPECT_EQ(geometry.vertex_allocator().free_run_count(), before.vertex_runs + 1);

    // Once no character draws the look, its runs go back and the next look takes their place.
    geometry.remove(*second);
    geometry.remove_merged(*run);
    EXPECT_EQ(geometry.index_allocator().free_runs(),
              (std::vector<FreeRun>{{0, geometry.index_allocator().capacity()}}));
    EXPECT_EQ(geometry.range_allocator().free_runs(),
              (std::vector<FreeRun>{{0, geometry.range_allocator().capacity()}}));
    const auto next = geometry.insert_merged(indices, level0, further, stores);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->indices.first, run->indices.first);
    EXPECT_EQ(next->range_run.first, run->range_run.first);
  }
}

TEST(GeometryPlan, WithoutMotionACharacterTakesItsOwnVertexCount) {
  MemoryStores stores;
  Geometry geometry(false);
  const std::vector<std::uint32_t> indices(3, 0);
  const auto run =
      geometry.insert_merged(indices, std::vector<CookedSourceRange>{{0, 3, 0}}, {}, stores);
  ASSERT_TRUE(run);
  const auto id = geometry.reserve_run(*run, {}, {}, 10, {}, 0, stores);
  ASSERT_TRUE(id);
  EXPECT_EQ(geometry.row(*id)->vertices.count, 10u);
  EXPECT_EQ(geometry.row(*id)->mesh.flags, MESH_COLOURS | MESH_MATERIALS);
  EXPECT_EQ(stores.writes(StoreKind::Colours), 0);
}

TEST(GeometryPlan, MeshTooLargeForTheStoresIsRefusedWithEverythingGivenBack) {
  // Positions hold 8192 bytes: 682 vertices, so two granules of 256.
  MemoryStores stores({.max_buffer_size = 8192, .max_storage_buffer_binding_size = 8192});
  Geometry geometry(false);
  const auto box = parsed_mesh(qm_cooked::box_mesh({}));
  ASSERT_TRUE(geometry.insert(box.mesh, 0, stores));
  ASSERT_TRUE(geometry.insert(box.mesh, 0, stores));
  const Allocators before = allocators(geometry);
  const auto refused = geometry.insert(box.mesh, 0, stores);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "the positions store would need 9216 bytes; this device allows 8192");
  EXPECT_EQ(allocators(geometry), before);
  EXPECT_EQ(geometry.row_count(), 2u);

  // Through the cooked path the error names the mesh, and its materials are given back.
  qm_render::testing::FakeTextures textures;
  FindTextures find(textures);
  Materials materials;
  const auto cooked =
      geometry::add_cooked_mesh(geometry, materials, stores, box.mesh, "mesh:crate", 0, find);
  ASSERT_FALSE(cooked);
  EXPECT_EQ(cooked.error().to_string(),
            "mesh:crate: the positions store would need 9216 bytes; this device allows 8192");
  EXPECT_EQ(materials.allocator().free_runs(), (std::vector<FreeRun>{{0, 1}}));
  // A mesh with more levels than kept is the same error kind, through the same path.
  const auto nine = parsed_mesh(qm_cooked::box_mesh({.levels = 9}));
  const auto deep =
      geometry::add_cooked_mesh(geometry, materials, stores, nine.mesh, "mesh:deep", 0, find);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().to_string(), "mesh:deep: a mesh with 9 levels; at most 8 are kept");
}

// Every store's bytes, for comparing two fillings whose stores may differ in length.
std::vector<std::byte> store_bytes(const MemoryStores& stores, StoreKind kind) {
  return stores.read<std::byte>(kind, 0, stores.size(kind));
}

TEST(GeometryPlan, ReservedSetIsWrittenAsWithoutAndNoStoreGrowsWhileItIsInserted) {
  struct Case {
    const char* name;
    std::vector<qm_assets::MeshData> before;  // inserted first; the second is removed again
    std::vector<qm_assets::MeshData> set;
  };
  std::vector<qm_assets::MeshData> grids;
  for (int i = 0; i < 20; ++i) grids.push_back(qm_cooked::grid_mesh(16, i % 2 == 0));
  const Case cases[] = {
      {"twenty grid pieces into empty stores", {}, grids},
      {"every optional stream",
       {},
       {qm_cooked::box_mesh({.uvs = true}), qm_cooked::grid_mesh(16),
        qm_cooked::box_mesh({.colours = true, .submeshes = 3, .levels = 2}),
        qm_cooked::box_mesh({.weights = true})}},
      {"after meshes with a hole between them",
       {qm_cooked::grid_mesh(20), qm_cooked::box_mesh({}), qm_cooked::grid_mesh(4)},
       grids},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<qm_render::testing::ParsedMesh> before, set;
    for (const auto& m : c.before) before.push_back(parsed_mesh(m));
    for (const auto& m : c.set) set.push_back(parsed_mesh(m));
    std::vector<qm_assets::MeshAsset> meshes;
    for (const auto& p : set) meshes.push_back(p.mesh);

    const auto fill = [&](MemoryStores& stores, Geometry& geometry, bool reserve) {
      for (const auto& p : before) ASSERT_TRUE(geometry.insert(p.mesh, 3, stores));
      if (before.size() > 1) geometry.remove(1);
      if (reserve) geometry.reserve(meshes, stores);
      std::array<int, STORE_COUNT> growths{};
      for (std::size_t k = 0; k < STORE_COUNT; ++k) {
        growths[k] = stores.growths(static_cast<StoreKind>(k));
      }
      for (const auto& mesh : meshes) ASSERT_TRUE(geometry.insert(mesh, 5, stores));
      if (!reserve) return;
      for (std::size_t k = 0; k < STORE_COUNT; ++k) {
        const auto kind = static_cast<StoreKind>(k);
        EXPECT_EQ(stores.growths(kind), growths[k]) << store_label(kind);
      }
    };
    MemoryStores plain_stores, reserved_stores;
    Geometry plain(false), reserved(false);
    fill(plain_stores, plain, false);
    fill(reserved_stores, reserved, true);

    ASSERT_EQ(reserved.row_count(), plain.row_count());
    for (std::uint32_t id = 0; id < plain.row_count(); ++id) {
      ASSERT_EQ(reserved.row(id) != nullptr, plain.row(id) != nullptr) << id;
      if (plain.row(id) != nullptr) {
        EXPECT_EQ(reserved.row(id)->mesh, plain.row(id)->mesh) << id;
      }
    }
    for (std::size_t k = 0; k < STORE_COUNT; ++k) {
      const auto kind = static_cast<StoreKind>(k);
      SCOPED_TRACE(store_label(kind));
      // Never more than the doublings would have taken, but for an optional stream: it is
      // sized to the whole vertex capacity, where the doublings size it only as far as the last
      // mesh that has it. The same bytes where both reach, and zeros past the shorter.
      if (kind != StoreKind::Uvs && kind != StoreKind::Colours &&
          kind != StoreKind::TerrainWeights) {
        EXPECT_LE(reserved_stores.size(kind), plain_stores.size(kind));
      }
      std::vector<std::byte> a = store_bytes(plain_stores, kind);
      std::vector<std::byte> b = store_bytes(reserved_stores, kind);
      const std::size_t n = std::min(a.size(), b.size());
      EXPECT_TRUE(std::equal(a.begin(), a.begin() + n, b.begin()));
      const auto& longer = a.size() > n ? a : b;
      EXPECT_TRUE(std::all_of(longer.begin() + n, longer.end(),
                              [](std::byte x) { return x == std::byte{0}; }));
    }
  }
}

TEST(GeometryPlan, SetPastTheStoresReservesNothingAndItsInsertsRefuseAsBefore) {
  // Positions hold 8192 bytes: two vertex granules, three boxes need three.
  const StoreLimits limits{.max_buffer_size = 8192, .max_storage_buffer_binding_size = 8192};
  MemoryStores stores(limits);
  Geometry geometry(false);
  const auto box = parsed_mesh(qm_cooked::box_mesh({}));
  const std::vector<qm_assets::MeshAsset> three(3, box.mesh);
  geometry.reserve(three, stores);
  EXPECT_EQ(allocators(geometry), (Allocators{0, 0, 0, 0, 0, 0}));
  for (std::size_t k = 0; k < STORE_COUNT; ++k) {
    EXPECT_EQ(stores.size(static_cast<StoreKind>(k)), 256u) << k;
  }
  ASSERT_TRUE(geometry.insert(box.mesh, 0, stores));
  ASSERT_TRUE(geometry.insert(box.mesh, 0, stores));
  const auto refused = geometry.insert(box.mesh, 0, stores);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "the positions store would need 9216 bytes; this device allows 8192");
}

}  // namespace
