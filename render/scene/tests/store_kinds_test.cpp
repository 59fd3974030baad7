#include "render/scene/store_kinds.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "render/records.hpp"
#include "render/scene/tables.hpp"
#include "render/scene/tests/memory_stores.hpp"

namespace {

using namespace qm_render::scene;

TEST(StoreKinds, TableHoldsTheTwentyEightStoresInKindOrder) {
  struct Row {
    StoreKind kind;
    std::string_view label;
    std::uint32_t usage;
    std::uint32_t element;
  };
  const Row rows[] = {
      {StoreKind::Positions, "positions", 140, 12},
      {StoreKind::Indices, "indices", 28, 4},
      {StoreKind::Meshes, "meshes", 140, 80},
      {StoreKind::IndirectArgs, "indirect args", 396, 20},
      {StoreKind::CullCounts, "cull counts", 396, 176},
      {StoreKind::ShadowIndirectArgs, "shadow indirect args", 396, 20},
      {StoreKind::ShadowCullCounts, "shadow cull counts", 396, 176},
      {StoreKind::TerrainSets, "terrain sets", 140, 400},
      {StoreKind::Origins, "origins", 140, 16},
      {StoreKind::WaterIndices, "water indices", 28, 4},
      {StoreKind::InstanceMotions, "instance motions", 140, 48},
  };
  for (const Row& row : rows) {
    const StoreInfo& info = store_info(row.kind);
    EXPECT_EQ(info.label, row.label);
    EXPECT_EQ(info.usage, row.usage) << row.label;
    EXPECT_EQ(info.element, row.element) << row.label;
  }
  EXPECT_EQ(static_cast<int>(StoreKind::InstanceMotions), 27);
  // Only the two index stores lack STORAGE; only the four argument and count stores are read
  // by indirect draws; every label is its own.
  std::set<std::string_view> labels;
  int index_stores = 0, indirect_stores = 0;
  for (std::size_t i = 0; i < STORE_COUNT; ++i) {
    const StoreInfo& info = store_info(static_cast<StoreKind>(i));
    EXPECT_TRUE(labels.insert(info.label).second) << info.label;
    index_stores += (info.usage & USAGE_STORAGE) == 0;
    indirect_stores += (info.usage & USAGE_INDIRECT) != 0;
  }
  EXPECT_EQ(index_stores, 2);
  EXPECT_EQ(indirect_stores, 4);
}

TEST(StoreKinds, GrowthDoublesRoundsToFourAndStopsAtTheLimit) {
  constexpr std::uint64_t MiB = 1 << 20;
  struct Case {
    std::uint64_t old, bytes, limit;
    std::optional<std::uint64_t> grown;
  };
  const Case cases[] = {
      {256, 257, 4096, 512},
      {256, 1000, 4096, 1000},
      {256, 1001, 4096, 1004},
      {2100, 2200, 4096, 4096},  // doubling capped
      {2100, 4096, 4096, 4096},
      {2100, 4097, 4096, std::nullopt},
      {4096, 5000, 4096, std::nullopt},
      {80 * MiB, 81 * MiB, 128 * MiB, 128 * MiB},  // not 160 MiB
      {80 * MiB, 140000000, 128 * MiB, std::nullopt},
      {256, 4095, 4095, std::nullopt},  // would round past a limit that is no multiple of 4
      {256, 4090, 4095, 4092},
  };
  for (const Case& c : cases)
    EXPECT_EQ(grown_size(c.old, c.bytes, c.limit), c.grown)
        << c.old << " asked for " << c.bytes << " under " << c.limit;
}

TEST(StoreKinds, StorageStoresAlsoStayWithinTheBindingSize) {
  const StoreLimits limits{.max_buffer_size = 8192, .max_storage_buffer_binding_size = 4096};
  EXPECT_EQ(limits.max_bytes(store_info(StoreKind::Positions).usage), 4096u);
  EXPECT_EQ(limits.max_bytes(store_info(StoreKind::IndirectArgs).usage), 4096u);
  EXPECT_EQ(limits.max_bytes(store_info(StoreKind::Indices).usage), 8192u);
}

TEST(StoreKinds, ErrorTexts) {
  EXPECT_EQ(
      (StoreError{StoreError::TooLarge{"the positions store", 140000000, 134217728}}).to_string(),
      "the positions store would need 140000000 bytes; this device allows 134217728");
  // An allocation past the 32-bit element range keeps the allocator's text.
  EXPECT_EQ((StoreError{AllocationError{
                 .count = 1, .granule = 256, .needed = (1u << 24) + 1, .max_capacity = 1u << 24}})
                .to_string(),
            "a run of 1 elements would end past element 4294967295");
}

TEST(StoreKindsDeathTest, KindPastTheTableIsAProgrammingError) {
  EXPECT_DEATH((void)store_info(static_cast<StoreKind>(30)), "store kind 30 is past the 28 stores");
  EXPECT_DEATH((void)store_index(static_cast<StoreKind>(28)),
               "store kind 28 is past the 28 stores");
}

}  // namespace

namespace {

// The mirror grows by reallocation; through appends, copies over records inside it and past
// its end (zero records between) and growths, it holds what a std::vector would, and so do
// its copies.
TEST(StoreTableMirror, HoldsWhatAVectorWouldThroughAppendsPutsAndGrowths) {
  using qm_render::GpuPalette;
  struct Step {
    bool append;
    std::size_t first;  // for a put
    std::uint32_t count;
  };
  const Step steps[] = {
      {true, 0, 1},  {true, 0, 3},     {false, 2, 2},   {false, 3, 4},   {false, 10, 1},
      {true, 0, 50}, {false, 0, 1},    {false, 64, 0},  {false, 200, 3}, {true, 0, 1000},
      {true, 0, 0},  {false, 1203, 2}, {false, 500, 1},
  };
  qm_render::scene::Mirror<GpuPalette> mirror;
  std::vector<GpuPalette> want;
  std::uint32_t seed = 1;
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    const Step& step = steps[i];
    std::vector<GpuPalette> records(step.count);
    for (GpuPalette& p : records) p.tints = {seed, seed + 1, seed + 2, seed + 3, seed++};
    if (step.append) {
      mirror.append(records);
      want.insert(want.end(), records.begin(), records.end());
    } else {
      mirror.put(step.first, records);
      if (want.size() < step.first + records.size()) want.resize(step.first + records.size());
      std::copy(records.begin(), records.end(), want.begin() + step.first);
    }
    ASSERT_EQ(mirror, want);
    ASSERT_GE(mirror.capacity(), mirror.size());
  }
  const qm_render::scene::Mirror<GpuPalette> copy = mirror;
  EXPECT_EQ(copy, want);
  EXPECT_NE(copy.data(), mirror.data());
  qm_render::scene::Mirror<GpuPalette> assigned;
  assigned.append(want);
  assigned = copy;
  EXPECT_EQ(assigned, want);
  qm_render::scene::Mirror<GpuPalette> moved = std::move(assigned);
  EXPECT_EQ(moved, want);
  EXPECT_EQ(moved.back(), want.back());
}

// The copy into upload memory streams whole blocks to a 16-byte boundary and copies plainly
// otherwise: either way exactly the bytes asked for land, and none beside them.
TEST(StreamCopy, CopiesExactlyTheBytesAskedForAtAnyAlignment) {
  struct Case {
    std::size_t at;       // from a 16-byte boundary
    std::size_t from_at;  // the source's, likewise
    std::size_t n;
  };
  const Case cases[] = {
      {0, 0, 16}, {0, 0, 32}, {0, 4, 80}, {16, 1, 48}, {0, 0, 400},  // streamed
      {0, 0, 12}, {0, 0, 20}, {4, 0, 32}, {8, 8, 16},  {12, 0, 4},  {0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "at " << c.at << ", " << c.n << " bytes");
    alignas(16) std::array<std::byte, 512> to;
    to.fill(std::byte{0xee});
    alignas(16) std::array<std::byte, 512> from;
    for (std::size_t i = 0; i < from.size(); ++i) from[i] = std::byte(1 + i % 253);
    stream_copy(to.data() + c.at, from.data() + c.from_at, c.n);
    stream_fence();
    std::array<std::byte, 512> want;
    want.fill(std::byte{0xee});
    std::copy_n(from.begin() + static_cast<std::ptrdiff_t>(c.from_at), c.n,
                want.begin() + static_cast<std::ptrdiff_t>(c.at));
    EXPECT_EQ(to, want);
  }
}

// A one-record append whose run is free but whose store is not known to hold it (a table
// moved to other stores) grows the store first; refused, it gives the run back and changes
// nothing, and the next append that fits takes the same index.
TEST(StoreTable, OneRecordAppendIntoStoresThatMustGrowFirst) {
  using qm_render::GpuPalette;
  using qm_render::testing::MemoryStores;
  const auto palette = [](std::uint32_t i) {
    GpuPalette p;
    p.tints = {i, i + 1, i + 2, i + 3, i + 4};
    return p;
  };
  MemoryStores roomy;
  // 32-byte records: the first growth (to 512 bytes) is refused.
  MemoryStores cramped({.max_buffer_size = 256, .max_storage_buffer_binding_size = 256});
  StoreTable<GpuPalette> table(StoreKind::TintPalettes);
  std::vector<GpuPalette> want;
  for (std::uint32_t i = 0; i < 9; ++i) {
    want.push_back(palette(i));
    ASSERT_TRUE(table.insert(std::span(&want.back(), 1), roomy));
  }
  // Nine records in a capacity of 16: the tenth needs 512 bytes.
  ASSERT_EQ(table.allocator().capacity(), 16u);
  ASSERT_EQ(table.allocator().free_runs(), (std::vector<FreeRun>{{9, 7}}));

  const GpuPalette tenth = palette(100);
  const auto refused = table.insert(std::span(&tenth, 1), cramped);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "the tint palettes store would need 512 bytes; this device allows 256");
  EXPECT_EQ(cramped.refusals(), 1);
  EXPECT_EQ(cramped.writes(StoreKind::TintPalettes), 0);
  EXPECT_EQ(table.allocator().free_runs(), (std::vector<FreeRun>{{9, 7}}));
  EXPECT_EQ(table.mirror(), want);

  MemoryStores other;
  const auto taken = table.insert(std::span(&tenth, 1), other);
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, (Allocation{.first_granule = 9, .granules = 1, .first = 9, .count = 1}));
  EXPECT_EQ(other.size(StoreKind::TintPalettes), 512u);
  EXPECT_EQ(other.read<GpuPalette>(StoreKind::TintPalettes, 9, 1),
            (std::vector<GpuPalette>{tenth}));
  want.push_back(tenth);
  EXPECT_EQ(table.mirror(), want);
  EXPECT_EQ(roomy.read<GpuPalette>(StoreKind::TintPalettes, 0, 9),
            std::vector<GpuPalette>(want.begin(), want.begin() + 9));
}

TEST(StoreTableDeathTest, IndexPastTheMirrorIsAProgrammingError) {
  const qm_render::scene::StoreTable<qm_render::GpuPalette> table(
      qm_render::scene::StoreKind::TintPalettes);
  EXPECT_DEATH((void)table.record(0), "record 0 is past the tint palettes table's 0 records");
}

}  // namespace
