#include "render/scene/stores.hpp"
#include "render/scene/tables.hpp"

#include <array>
#include <cstdint>
#include <numeric>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "render/records.hpp"
#include "render/scene/tests/records_probe.hpp"
#include "render/shaders.hpp"
#include "render/tests/render_gpu.hpp"
#include "render/tests/renderer_harness.hpp"

namespace {

using namespace qm_render::scene;
using qm_render::GpuMaterial;
using qm_render::GpuPalette;
using qm_render::GpuTerrainSet;
using qm_render::testing::LogLines;

// Limits small enough to reach with a few thousand bytes.
constexpr StoreLimits kSmall{.max_buffer_size = 4096, .max_storage_buffer_binding_size = 4096};

class StoresTest : public qm_render::testing::RenderGpuTest {
 protected:
  void SetUp() override {
    qm_render::testing::RenderGpuTest::SetUp();
    ASSERT_TRUE(device_) << "no Vulkan device";
  }
  void TearDown() override {
    device_.poll(qm_gpu::PollType::Wait);
    qm_render::testing::RenderGpuTest::TearDown();
  }

  std::vector<std::uint32_t> words(const qm_gpu::Buffer& buffer, std::uint64_t count) {
    return read_as<std::uint32_t>(buffer, count);
  }
  template <class T>
  std::vector<T> records(Stores& stores, StoreKind kind, std::uint64_t count) {
    stores.flush();
    return read_as<T>(stores.buffer(kind), count);
  }
  void submit_nothing() { queue_.submit(device_.create_command_encoder().finish()); }
  static std::vector<std::uint32_t> sequence(std::size_t n, std::uint32_t from) {
    std::vector<std::uint32_t> v(n);
    std::iota(v.begin(), v.end(), from);
    return v;
  }
};

TEST_F(StoresTest, NewStoresAre256BytesEachLabelledByKind) {
  Stores stores(device_, queue_);
  EXPECT_EQ(stores.growths(), 0u);
  EXPECT_EQ(stores.total_bytes(), 28u * 256);
  for (std::size_t i = 0; i < STORE_COUNT; ++i) {
    const auto kind = static_cast<StoreKind>(i);
    EXPECT_EQ(stores.size(kind), 256u);
    EXPECT_EQ(stores.buffer(kind).size(), 256u);
    EXPECT_EQ(stores.buffer(kind).usage().bits(), store_info(kind).usage);
  }
  // The device's own limits: llvmpipe binds at most 128 MiB of storage.
  EXPECT_EQ(
      stores.max_bytes(StoreKind::Positions),
      std::min(device_.limits().max_buffer_size, device_.limits().max_storage_buffer_binding_size));
  EXPECT_EQ(stores.max_bytes(StoreKind::Indices), device_.limits().max_buffer_size);
}

TEST_F(StoresTest, EnsureGrowsByTheRuleAndLogsEachGrowth) {
  struct Case {
    std::uint64_t bytes;
    std::uint64_t size;
  };
  for (const Case c : {Case{257, 512}, Case{1000, 1000}, Case{1001, 1004}}) {
    Stores stores(device_, queue_);
    LogLines log("qm_render::stores=debug");
    ASSERT_TRUE(stores.ensure(StoreKind::Normals, c.bytes));
    EXPECT_EQ(stores.size(StoreKind::Normals), c.size) << c.bytes;
    EXPECT_EQ(stores.buffer(StoreKind::Normals).size(), c.size);
    EXPECT_EQ(stores.buffer(StoreKind::Normals).usage().bits(), 140u);
    EXPECT_EQ(stores.growths(), 1u);
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{fmt::format(
                  "DEBUG qm_render::stores: store grew store=normals size={}", c.size)});
  }
}

TEST_F(StoresTest, SizeNotAboveTheCurrentOneChangesNothing) {
  Stores stores(device_, queue_);
  ASSERT_TRUE(stores.ensure(StoreKind::Meshes, 300));
  const qm_gpu::Buffer before = stores.buffer(StoreKind::Meshes);
  LogLines log("qm_render::stores=debug");
  for (std::uint64_t bytes : {0u, 1u, 300u, 512u}) {
    ASSERT_TRUE(stores.ensure(StoreKind::Meshes, bytes));
    EXPECT_EQ(stores.size(StoreKind::Meshes), 512u);
  }
  EXPECT_EQ(stores.buffer(StoreKind::Meshes), before);
  EXPECT_EQ(stores.growths(), 1u);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(StoresTest, GrowthKeepsWrittenQueuedAndCombinedData) {
  Stores stores(device_, queue_);
  const std::vector<std::uint32_t> done = sequence(16, 100);      // words 0 to 16
  const std::vector<std::uint32_t> queued = sequence(16, 300);    // words 16 to 32
  const std::vector<std::uint32_t> combined = sequence(16, 500);  // words 40 to 56
  stores.write_records(StoreKind::Uvs, 0, std::span<const std::uint32_t>(done));
  stores.flush();
  submit_nothing();
  device_.poll(qm_gpu::PollType::Wait);
  // On the queue but not yet submitted when the store grows.
  stores.write_records(StoreKind::Uvs, 16, std::span<const std::uint32_t>(queued));
  stores.flush();
  // Still waiting in the stores when the store grows: it goes to the new buffer.
  stores.write_records(StoreKind::Uvs, 40, std::span<const std::uint32_t>(combined));
  ASSERT_TRUE(stores.ensure(StoreKind::Uvs, 2000));
  const std::vector<std::uint32_t> late = sequence(8, 900);
  stores.write_records(StoreKind::Uvs, 400, std::span<const std::uint32_t>(late));
  stores.flush();
  const std::vector<std::uint32_t> got = words(stores.buffer(StoreKind::Uvs), 500);
  EXPECT_EQ(std::vector(got.begin(), got.begin() + 16), done);
  EXPECT_EQ(std::vector(got.begin() + 16, got.begin() + 32), queued);
  EXPECT_EQ(std::vector(got.begin() + 32, got.begin() + 40), std::vector<std::uint32_t>(8, 0));
  EXPECT_EQ(std::vector(got.begin() + 40, got.begin() + 56), combined);
  EXPECT_EQ(std::vector(got.begin() + 56, got.begin() + 400), std::vector<std::uint32_t>(344, 0));
  EXPECT_EQ(std::vector(got.begin() + 400, got.begin() + 408), late);
}

// A run of combined writes goes on through growths, and past the upload memory its first
// writes were given; the growths copy over what lies around it.
TEST_F(StoresTest, CombinedWritesRunOnThroughGrowths) {
  Stores stores(device_, queue_);
  const std::vector<std::uint32_t> before = sequence(8, 100);
  stores.write_records(StoreKind::Uvs, 0, std::span<const std::uint32_t>(before));
  stores.flush();
  constexpr std::uint32_t kWords = 6000;  // past several pieces of upload memory
  const std::vector<std::uint32_t> run = sequence(kWords, 1000);
  for (std::uint32_t i = 0; i < kWords; i += 10) {
    ASSERT_TRUE(stores.ensure(StoreKind::Uvs, (16 + i + 10) * 4));
    stores.write_records(StoreKind::Uvs, 16 + i,
                         std::span<const std::uint32_t>(run).subspan(i, 10));
  }
  EXPECT_GE(stores.growths(), 6u);
  stores.flush();
  const std::vector<std::uint32_t> got = words(stores.buffer(StoreKind::Uvs), 16 + kWords);
  EXPECT_EQ(std::vector(got.begin(), got.begin() + 8), before);
  EXPECT_EQ(std::vector(got.begin() + 8, got.begin() + 16), std::vector<std::uint32_t>(8, 0));
  EXPECT_EQ(std::vector(got.begin() + 16, got.end()), run);
}

TEST_F(StoresTest, CombinedWritesLandInTheOrderMade) {
  Stores stores(device_, queue_);
  const auto put = [&](std::uint64_t first, std::uint32_t count, std::uint32_t from) {
    const std::vector<std::uint32_t> v = sequence(count, from);
    stores.write_records(StoreKind::Colours, first, std::span<const std::uint32_t>(v));
  };
  put(0, 16, 100);   // words 0 to 16
  put(16, 16, 200);  // continues it: combined
  put(8, 16, 300);   // overlaps both: must land after them
  put(40, 4, 400);
  put(40, 2, 500);  // rewrites the start of the write before it
  stores.flush();
  std::vector<std::uint32_t> expected(44, 0);
  for (std::uint32_t i = 0; i < 8; ++i) expected[i] = 100 + i;
  for (std::uint32_t i = 0; i < 16; ++i) expected[8 + i] = 300 + i;
  for (std::uint32_t i = 0; i < 8; ++i) expected[24 + i] = 208 + i;
  expected[40] = 500, expected[41] = 501, expected[42] = 402, expected[43] = 403;
  EXPECT_EQ(words(stores.buffer(StoreKind::Colours), 44), expected);
}

// A run of combined writes that grows its store leaves the new tail uncleared until the run is
// flushed; then every byte the run and earlier writes did not write reads as zero, on memory
// that held other bytes before, and the bytes written before and in the run are kept.
TEST_F(StoresTest, GrowthsWhileARunWaitsClearOnlyWhatTheRunDoesNotWrite) {
  struct Case {
    const char* name;
    std::uint64_t run_at;  // bytes
    std::uint64_t piece;   // bytes written at a time, each after an ensure to its end
    std::uint64_t run_bytes;
    std::uint64_t last_ensure;  // after the run
  };
  const Case cases[] = {
      {"from the start, whole records", 0, 32, 3008, 0},
      {"mid-store, pieces of three words", 100, 12, 1500, 0},
      {"then grows far past it", 20, 8, 1000, 7000},
      {"inside the first store only", 40, 8, 64, 3000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Leaves ones in memory that the growths below may be given.
      std::vector<qm_gpu::Buffer> used;
      for (std::uint64_t size = 256; size <= 16384; size *= 2) {
        used.push_back(device_.create_buffer(
            {.size = size, .usage = qm_gpu::BufferUsage::Storage | qm_gpu::BufferUsage::CopyDst}));
        const std::vector<std::byte> ones(size, std::byte{0xff});
        queue_.write_buffer(used.back(), 0, ones);
      }
      submit_nothing();
      device_.poll(qm_gpu::PollType::Wait);
    }
    Stores stores(device_, queue_);
    std::vector<std::byte> want(256, std::byte{0});
    const auto put = [&](std::uint64_t at, std::span<const std::byte> bytes) {
      if (want.size() < at + bytes.size()) want.resize(at + bytes.size(), std::byte{0});
      std::copy(bytes.begin(), bytes.end(), want.begin() + static_cast<std::ptrdiff_t>(at));
    };
    // Written and flushed before the run: the growths copy it over.
    const std::vector<std::byte> head(16, std::byte{0x5a});
    stores.write(StoreKind::Colours, 0, head);
    put(0, head);
    stores.flush();
    std::vector<std::byte> run(c.run_bytes);
    for (std::size_t i = 0; i < run.size(); ++i) run[i] = std::byte(1 + i % 251);
    for (std::uint64_t done = 0; done < c.run_bytes; done += c.piece) {
      const std::uint64_t n = std::min(c.piece, c.run_bytes - done);
      ASSERT_TRUE(stores.ensure(StoreKind::Colours, c.run_at + done + n));
      stores.write(StoreKind::Colours, c.run_at + done,
                   std::span<const std::byte>(run).subspan(done, n));
    }
    put(c.run_at, run);
    ASSERT_TRUE(stores.ensure(StoreKind::Colours, c.last_ensure));
    stores.flush();
    const std::uint64_t size = stores.size(StoreKind::Colours);
    want.resize(size, std::byte{0});
    EXPECT_EQ(read_as<std::byte>(stores.buffer(StoreKind::Colours), size), want);
  }
}

TEST_F(StoresTest, PickGivesTheStoresInTheOrderAsked) {
  Stores stores(device_, queue_);
  ASSERT_TRUE(stores.ensure(StoreKind::Instances, 1000));  // the current buffer, not the first
  const auto picked =
      stores.pick({StoreKind::CullCandidates, StoreKind::Instances, StoreKind::Meshes,
                   StoreKind::DrawRanges, StoreKind::Origins, StoreKind::Instances});
  EXPECT_EQ(picked[0], stores.buffer(StoreKind::CullCandidates));
  EXPECT_EQ(picked[1], stores.buffer(StoreKind::Instances));
  EXPECT_EQ(picked[2], stores.buffer(StoreKind::Meshes));
  EXPECT_EQ(picked[3], stores.buffer(StoreKind::DrawRanges));
  EXPECT_EQ(picked[4], stores.buffer(StoreKind::Origins));
  EXPECT_EQ(picked[5], stores.buffer(StoreKind::Instances));
  EXPECT_EQ(picked[1].size(), 1000u);
}

TEST_F(StoresTest, TotalBytesIsTheSumOfTheSizesAfterGrowths) {
  Stores stores(device_, queue_);
  ASSERT_TRUE(stores.ensure(StoreKind::Positions, 257));          // 512
  ASSERT_TRUE(stores.ensure(StoreKind::ShadowCullCounts, 1408));  // eight counts blocks
  ASSERT_TRUE(stores.ensure(StoreKind::WaterIndices, 1001));      // 1004
  EXPECT_EQ(stores.total_bytes(), 25u * 256 + 512 + 1408 + 1004);
  EXPECT_EQ(stores.growths(), 3u);
}

TEST_F(StoresTest, GrowthStopsAtTheDeviceLimitAndRefusesPastIt) {
  Stores stores(device_, queue_, kSmall);
  ASSERT_TRUE(stores.ensure(StoreKind::Positions, 2100));
  const std::vector<std::uint32_t> data = sequence(525, 7);
  stores.write_records(StoreKind::Positions, 0, std::span<const std::uint32_t>(data));
  stores.flush();
  // Doubling would give 4200; the store stops at the device's 4096.
  ASSERT_TRUE(stores.ensure(StoreKind::Positions, 2200));
  EXPECT_EQ(stores.size(StoreKind::Positions), 4096u);
  const qm_gpu::Buffer full = stores.buffer(StoreKind::Positions);

  LogLines log("qm_render::stores=debug");
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto refused = stores.ensure(StoreKind::Positions, 5000);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "the positions store would need 5000 bytes; this device allows 4096");
  }
  EXPECT_EQ(stores.buffer(StoreKind::Positions), full);
  EXPECT_EQ(stores.size(StoreKind::Positions), 4096u);
  EXPECT_EQ(stores.growths(), 2u);
  EXPECT_EQ(words(full, 525), data);
  // One ERROR for the store, however often it is refused.
  EXPECT_EQ(log.at("ERROR"), std::vector<std::string>{"ERROR qm_render::stores: store cannot "
                                                      "grow store=positions size=5000 limit=4096"});
  // Another store is refused with its own ERROR.
  EXPECT_FALSE(stores.ensure(StoreKind::Normals, 4097));
  EXPECT_EQ(log.at("ERROR").size(), 2u);
}

TEST_F(StoresTest, IndexStoresAreNotBoundAsStorageAndMayGrowToTheBufferLimit) {
  Stores stores(device_, queue_,
                StoreLimits{.max_buffer_size = 8192, .max_storage_buffer_binding_size = 4096});
  LogLines log;
  EXPECT_TRUE(stores.ensure(StoreKind::Indices, 8000));
  EXPECT_EQ(stores.size(StoreKind::Indices), 8000u);
  EXPECT_FALSE(stores.ensure(StoreKind::Colours, 8000));
  EXPECT_FALSE(stores.ensure(StoreKind::IndirectArgs, 4100));
  EXPECT_EQ(log.at("ERROR").size(), 2u);
}

TEST_F(StoresTest, GrowBufferReservesOnceAndCopiesOnlyWithKeep) {
  const auto usage =
      qm_gpu::BufferUsage::Storage | qm_gpu::BufferUsage::CopyDst | qm_gpu::BufferUsage::CopySrc;
  for (const bool keep : {true, false}) {
    GrowBuffer buffer(device_, "skinning sources", 256, usage);
    const std::vector<std::uint32_t> data = sequence(64, 1);
    queue_.write_buffer(buffer.buffer(), 0, std::as_bytes(std::span(data)));
    const auto grew = buffer.reserve(device_, queue_, 600, keep);
    ASSERT_TRUE(grew);
    EXPECT_TRUE(*grew);
    EXPECT_EQ(buffer.size(), 600u);
    EXPECT_EQ(buffer.buffer().size(), 600u);
    EXPECT_EQ(buffer.usage(), usage);
    const auto again = buffer.reserve(device_, queue_, 600, keep);
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
    // New buffers read as zero: what reads back is the copy, or nothing.
    EXPECT_EQ(words(buffer.buffer(), 64), keep ? data : std::vector<std::uint32_t>(64, 0))
        << "keep " << keep;
  }
}

TEST_F(StoresTest, GrowBufferStopsAtTheDeviceLimit) {
  const auto usage =
      qm_gpu::BufferUsage::Storage | qm_gpu::BufferUsage::CopyDst | qm_gpu::BufferUsage::CopySrc;
  GrowBuffer buffer(device_, "palette ring", 2100, usage, kSmall);
  LogLines log("qm_render::stores=debug");
  ASSERT_TRUE(buffer.reserve(device_, queue_, 2200, false));
  EXPECT_EQ(buffer.size(), 4096u);
  const qm_gpu::Buffer full = buffer.buffer();
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto refused = buffer.reserve(device_, queue_, 4100, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "the palette ring buffer would need 4100 bytes; this device allows 4096");
  }
  EXPECT_EQ(buffer.buffer(), full);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"ERROR qm_render::stores: buffer cannot grow "
                                                  "buffer=\"palette ring\" size=4100 limit=4096"});
}

// ---------------------------------------------------------------------------------------------
// Tables

GpuPalette palette(std::uint32_t seed) {
  GpuPalette p;
  for (std::uint32_t i = 0; i < 5; ++i) p.tints[i] = seed * 16 + i;
  return p;
}

std::vector<GpuPalette> palettes(std::uint32_t count, std::uint32_t seed) {
  std::vector<GpuPalette> out;
  for (std::uint32_t i = 0; i < count; ++i) out.push_back(palette(seed + i));
  return out;
}

TEST_F(StoresTest, TableInsertWritesTheStoreAndTheMirrorAndReusesFreedRunsFirstFit) {
  Stores stores(device_, queue_);
  StoreTable<GpuPalette> table(StoreKind::TintPalettes);
  const auto a = table.insert(palettes(3, 10), stores);
  const auto b = table.insert(palettes(4, 20), stores);
  const auto c = table.insert(palettes(2, 30), stores);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->first, 0u);
  EXPECT_EQ(b->first, 3u);
  EXPECT_EQ(c->first, 7u);
  // Sized to the allocator's whole capacity: 3, then 7 (3 + 4 > 6), then 14 records, 448
  // bytes, which doubles the store's 256.
  EXPECT_EQ(table.allocator().capacity(), 14u);
  EXPECT_EQ(stores.size(StoreKind::TintPalettes), 512u);
  table.free(*b);
  const auto d = table.insert(palettes(2, 40), stores);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->first, 3u);  // the freed run, not the tail
  std::vector<GpuPalette> expected = palettes(3, 10);
  for (const auto& p : palettes(2, 40)) expected.push_back(p);
  for (const auto& p : palettes(2, 22)) expected.push_back(p);  // b's old tail, kept
  for (const auto& p : palettes(2, 30)) expected.push_back(p);
  EXPECT_EQ(table.mirror(), expected);
  EXPECT_EQ(records<GpuPalette>(stores, StoreKind::TintPalettes, 9), expected);
}

TEST_F(StoresTest, TableInsertOfNothingSizesTheStoreToOneRecord) {
  Stores stores(device_, queue_);
  StoreTable<GpuTerrainSet> sets(StoreKind::TerrainSets);
  const auto none = sets.insert({}, stores);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, Allocation{});
  EXPECT_EQ(stores.size(StoreKind::TerrainSets), 512u);  // 400 asked, 256 doubled
  EXPECT_TRUE(sets.mirror().empty());
  EXPECT_EQ(words(stores.buffer(StoreKind::TerrainSets), 100), std::vector<std::uint32_t>(100, 0));
  // The materials have no such minimum.
  Materials materials;
  ASSERT_TRUE(materials.insert({}, stores));
  EXPECT_EQ(stores.size(StoreKind::Materials), 256u);
  EXPECT_EQ(stores.growths(), 1u);
}

TEST_F(StoresTest, MaterialsInsertGivesTheFirstRecordsIndex) {
  Stores stores(device_, queue_);
  Materials materials;
  std::vector<GpuMaterial> first(2), second(3);
  for (std::size_t i = 0; i < first.size(); ++i) first[i].flags = 1 + i;
  for (std::size_t i = 0; i < second.size(); ++i) second[i].tint_key = 10 + i;
  const auto a = materials.insert(first, stores);
  const auto b = materials.insert(second, stores);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->first, 0u);
  EXPECT_EQ(b->first, 2u);
  // 80 bytes a record, sized to the capacity of 5 (2, then 5): 400 bytes, 256 doubled.
  EXPECT_EQ(stores.size(StoreKind::Materials), 512u);
  std::vector<GpuMaterial> all = first;
  all.insert(all.end(), second.begin(), second.end());
  EXPECT_EQ(materials.mirror(), all);
  EXPECT_EQ(records<GpuMaterial>(stores, StoreKind::Materials, 5), all);
}

// Records inserted one at a time keep their order through the mirror's growths; a rewrite
// past the mirror's end lengthens it with zero records, in the mirror as in the store.
TEST_F(StoresTest, TableMirrorFollowsOneByOneInsertsAndRewrites) {
  Stores stores(device_, queue_);
  StoreTable<GpuPalette> table(StoreKind::TintPalettes);
  std::vector<GpuPalette> expected = palettes(300, 1);
  for (const GpuPalette& p : expected) ASSERT_TRUE(table.insert(std::span(&p, 1), stores));
  ASSERT_GT(table.allocator().capacity(), 304u);  // it at least doubles
  ASSERT_TRUE(table.rewrite(3, palette(900), stores));
  expected[3] = palette(900);
  ASSERT_TRUE(table.rewrite(304, palette(901), stores));
  expected.resize(304);
  expected.push_back(palette(901));
  EXPECT_EQ(table.mirror(), expected);
  EXPECT_EQ(table.record(304), palette(901));
  EXPECT_EQ(records<GpuPalette>(stores, StoreKind::TintPalettes, 305), expected);
}

// Records appended one at a time go straight into the upload memory of the store's waiting
// run. Mixed with everything else that touches the store (runs of records, rewrites, frees
// and the reuse of freed runs, growths asked from outside, writes of bytes, flushes), what
// reaches the GPU is what was written, in the order made, and the mirror follows the table.
TEST_F(StoresTest, TableAppendsMixedWithEverythingElseReachTheStoreInOrder) {
  enum class Op {
    Append,     // `n` inserts of one record each
    Run,        // one insert of `n` records
    Rewrite,    // record `n`
    Free,       // the allocation made `n`-th (from 0), once
    Flush,      //
    Ensure,     // the store grown to `n` bytes from outside the table
    WriteNext,  // `n` records' bytes written where the last table write ended
    WriteAt,    // a record's bytes written at record `n`
  };
  struct Step {
    Op op;
    std::uint32_t n = 0;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"appends through many growths", {{Op::Append, 700}}},
      {"flushes between appends",
       {{Op::Append, 100}, {Op::Flush}, {Op::Append, 1}, {Op::Flush}, {Op::Append, 157}}},
      {"rewrites amid appends",
       {{Op::Append, 50},
        {Op::Rewrite, 10},
        {Op::Append, 30},
        {Op::Rewrite, 79},
        {Op::Rewrite, 49},
        {Op::Append, 20}}},
      {"a freed run reused by appends",
       {{Op::Run, 5}, {Op::Append, 40}, {Op::Free, 0}, {Op::Append, 3}, {Op::Append, 60}}},
      {"freed records at the tail appended again",
       {{Op::Append, 20}, {Op::Free, 19}, {Op::Free, 18}, {Op::Append, 5}}},
      {"a run of records between appends", {{Op::Append, 7}, {Op::Run, 9}, {Op::Append, 40}}},
      {"growth from outside in a run of appends",
       {{Op::Append, 30}, {Op::Ensure, 20000}, {Op::Append, 200}, {Op::Flush}, {Op::Append, 3}}},
      {"bytes written where the appends go",
       {{Op::Append, 30},
        {Op::WriteNext, 2},
        {Op::Append, 1},
        {Op::WriteAt, 3},
        {Op::Append, 10},
        {Op::WriteNext, 1},
        {Op::Flush},
        {Op::Append, 2}}},
      {"everything",
       {{Op::Append, 64},
        {Op::Flush},
        {Op::Run, 3},
        {Op::Append, 10},
        {Op::Rewrite, 0},
        {Op::Free, 0},
        {Op::Append, 2},
        {Op::WriteNext, 1},
        {Op::Ensure, 9000},
        {Op::Append, 300},
        {Op::Rewrite, 370},
        {Op::Flush},
        {Op::Append, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stores stores(device_, queue_);
    StoreTable<GpuPalette> table(StoreKind::TintPalettes);
    std::vector<GpuPalette> mirror, store;  // what each should hold
    const auto put = [](std::vector<GpuPalette>& v, std::uint64_t i, const GpuPalette& p) {
      if (v.size() <= i) v.resize(i + 1);
      v[i] = p;
    };
    std::vector<Allocation> made;
    std::uint64_t next = 0;  // the record after the last the table wrote
    std::uint32_t seed = 1;
    const auto insert = [&](const std::vector<GpuPalette>& records) {
      const auto a = table.insert(records, stores);
      ASSERT_TRUE(a);
      for (std::uint32_t i = 0; i < records.size(); ++i) {
        put(mirror, a->first + i, records[i]);
        put(store, a->first + i, records[i]);
      }
      made.push_back(*a);
      next = a->first + records.size();
    };
    const auto write_bytes = [&](std::uint64_t at, std::uint32_t count) {
      const std::vector<GpuPalette> records = palettes(count, 5000 + seed);
      seed += count;
      ASSERT_TRUE(stores.ensure(StoreKind::TintPalettes, (at + count) * sizeof(GpuPalette)));
      stores.write(StoreKind::TintPalettes, at * sizeof(GpuPalette),
                   std::as_bytes(std::span(records)));
      for (std::uint32_t i = 0; i < count; ++i) put(store, at + i, records[i]);
    };
    for (const Step& step : c.steps) {
      switch (step.op) {
        case Op::Append:
          for (std::uint32_t i = 0; i < step.n; ++i) insert({palette(seed++)});
          break;
        case Op::Run:
          insert(palettes(step.n, seed));
          seed += step.n;
          break;
        case Op::Rewrite:
          ASSERT_TRUE(table.rewrite(step.n, palette(seed), stores));
          put(mirror, step.n, palette(seed));
          put(store, step.n, palette(seed));
          next = step.n + 1;
          ++seed;
          break;
        case Op::Free: table.free(made.at(step.n)); break;
        case Op::Flush: stores.flush(); break;
        case Op::Ensure: ASSERT_TRUE(stores.ensure(StoreKind::TintPalettes, step.n)); break;
        case Op::WriteNext: write_bytes(next, step.n); break;
        case Op::WriteAt: write_bytes(step.n, 1); break;
      }
    }
    EXPECT_EQ(table.mirror(), mirror);
    const std::uint64_t held = stores.size(StoreKind::TintPalettes) / sizeof(GpuPalette);
    ASSERT_GE(held, store.size());
    store.resize(held);  // never written: zero
    EXPECT_EQ(records<GpuPalette>(stores, StoreKind::TintPalettes, held), store);
  }
}

// A record of `Words` 32-bit words.
template <std::size_t Words>
struct WordRecord {
  std::array<std::uint32_t, Words> words{};
  bool operator==(const WordRecord&) const = default;
};

// One-record appends are streamed into upload memory when the record is whole 16-byte blocks
// on a 16-byte boundary, and copied plainly otherwise (a record of 12 bytes leaves every other
// one off the boundary). Either way, through a flush and a growth from outside in the middle
// of the appends, the store reads back every record appended, and so does the mirror.
TEST_F(StoresTest, OneByOneAppendsOfEverySizeReachTheStore) {
  const auto check = [&]<std::size_t Words>(std::integral_constant<std::size_t, Words>) {
    using Record = WordRecord<Words>;
    SCOPED_TRACE(::testing::Message() << sizeof(Record) << "-byte records");
    Stores stores(device_, queue_);
    StoreTable<Record> table(StoreKind::Origins);
    std::vector<Record> want;
    for (std::uint32_t i = 0; i < 300; ++i) {
      if (i == 100) stores.flush();
      if (i == 200) {
        ASSERT_TRUE(stores.ensure(StoreKind::Origins, 64 * 1024));
      }
      Record r;
      for (std::size_t w = 0; w < Words; ++w) r.words[w] = i * 100 + static_cast<std::uint32_t>(w);
      const auto a = table.insert(std::span<const Record>(&r, 1), stores);
      ASSERT_TRUE(a);
      ASSERT_EQ(a->first, i);
      want.push_back(r);
    }
    EXPECT_EQ(table.mirror(), want);
    EXPECT_EQ(records<Record>(stores, StoreKind::Origins, want.size()), want);
  };
  check(std::integral_constant<std::size_t, 3>{});
  check(std::integral_constant<std::size_t, 4>{});
  check(std::integral_constant<std::size_t, 5>{});
  check(std::integral_constant<std::size_t, 8>{});
  check(std::integral_constant<std::size_t, 20>{});
}

TEST_F(StoresTest, TableRefusedByTheDeviceLimitKeepsEverything) {
  Stores stores(device_, queue_, kSmall);
  StoreTable<GpuPalette> table(StoreKind::TintPalettes);  // at most 128 records in 4096 bytes
  ASSERT_TRUE(table.insert(palettes(100, 0), stores));
  // Needs 120 records; doubling would give 200, the store holds 128.
  const auto second = table.insert(palettes(20, 100), stores);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->first, 100u);
  EXPECT_EQ(table.allocator().capacity(), 128u);
  EXPECT_EQ(stores.size(StoreKind::TintPalettes), 4096u);

  LogLines log("qm_render::stores=debug");
  const auto refused = table.insert(palettes(10, 200), stores);
  ASSERT_FALSE(refused);
  // 120 taken, 8 free at the tail: 130 records would be needed.
  EXPECT_EQ(refused.error().to_string(),
            "the tint palettes store would need 4160 bytes; this device allows 4096");
  EXPECT_EQ(log.at("ERROR").size(), 1u);
  EXPECT_EQ(table.allocator().capacity(), 128u);
  EXPECT_EQ(table.allocator().free_runs(), (std::vector<FreeRun>{{120, 8}}));
  EXPECT_EQ(table.mirror().size(), 120u);
  // What fits still goes in, after the refusal.
  const auto fits = table.insert(palettes(8, 300), stores);
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->first, 120u);
  std::vector<GpuPalette> expected = palettes(120, 0);
  for (const auto& p : palettes(8, 300)) expected.push_back(p);
  EXPECT_EQ(records<GpuPalette>(stores, StoreKind::TintPalettes, 128), expected);

  Materials materials;  // 51 materials fit in 4096 bytes
  ASSERT_TRUE(materials.insert(std::vector<GpuMaterial>(50), stores));
  const auto too_many = materials.insert(std::vector<GpuMaterial>(2), stores);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().to_string(),
            "the materials store would need 4160 bytes; this device allows 4096");
  EXPECT_EQ(materials.mirror().size(), 50u);
}

// ---------------------------------------------------------------------------------------------
// The records shader file on the device

TEST_F(StoresTest, RecordsFileBecomesAShaderModule) {
  const auto file = qm_render::shaders::file_source(std::nullopt, "records");
  ASSERT_TRUE(file) << file.error().fmt();
  const std::string text =
      std::string(file->view()) + "\n" + std::string(qm_render::testing::kRecordsProbe);
  const auto compiled = qm_render::shaders::compile("records", text);
  ASSERT_TRUE(compiled) << compiled.error().fmt();
  const auto error = caught([&] {
    const qm_gpu::ShaderModule module =
        device_.create_shader_module({.label = "records", .source = qm_gpu::WgslSource{text}});
    EXPECT_TRUE(module);
  });
  EXPECT_FALSE(error) << error->to_string();
}

}  // namespace
