// Memory blocks, descriptor pools and command pools: placements checked against the rules,
// thousands of resources under a low allocation cap, and pool counts that stay bounded when
// bind groups and encoders come and go by the hundred thousand.

#include <algorithm>
#include <cstring>
#include <functional>
#include <iostream>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/gpu/tests/gpu_fixture.hpp"
#include "platform/gpu/vk/internal.hpp"

namespace qm_gpu::testing {
namespace {

using detail::BlockSpace;
using detail::Tiling;
using ::testing::HasSubstr;

// Fails unless the resources lie inside the block, do not overlap, and no page of
// `granularity` bytes holds resources of both tilings.
void expect_sound(const std::vector<BlockSpace::Placement>& placed, std::uint64_t block_size,
                  std::uint64_t granularity) {
  for (std::size_t i = 0; i < placed.size(); ++i) {
    const BlockSpace::Placement& a = placed[i];
    EXPECT_LE(a.offset + a.size, block_size) << "resource at " << a.offset;
    const std::uint64_t last_page = (a.offset + a.size - 1) / granularity;
    for (std::size_t j = i + 1; j < placed.size() && placed[j].offset / granularity <= last_page;
         ++j) {
      const BlockSpace::Placement& b = placed[j];
      EXPECT_LE(a.offset + a.size, b.offset)
          << "resources at " << a.offset << " and " << b.offset << " overlap";
      EXPECT_EQ(a.tiling, b.tiling)
          << "a linear and an optimal resource share a page: " << a.offset << "+" << a.size
          << " and " << b.offset << "+" << b.size << " with granularity " << granularity;
    }
  }
}

// ---- placements in one block, by rule

struct Step {
  std::uint64_t size = 0;  // 0 releases the resource placed at step `release`
  std::uint64_t alignment = 1;
  Tiling tiling = Tiling::Linear;
  int release = -1;
  std::optional<std::uint64_t> expected;  // where it goes; none when it fits nowhere
};

struct PlacementCase {
  const char* name;
  std::vector<Step> steps;
};

constexpr std::uint64_t kPage = 4096;
constexpr std::uint64_t kBlock = 1 << 20;

const PlacementCase kPlacementCases[] = {
    {"SameTilingPacksTight",
     {{.size = 100, .alignment = 16, .expected = 0},
      {.size = 100, .alignment = 16, .expected = 112},
      {.size = 10, .alignment = 256, .expected = 256}}},
    {"OptimalAfterLinearStartsOnTheNextPage",
     {{.size = 100, .alignment = 16, .expected = 0},
      {.size = 256, .alignment = 256, .tiling = Tiling::Optimal, .expected = kPage}}},
    {"LinearAfterOptimalStartsOnTheNextPage",
     {{.size = 100, .alignment = 16, .tiling = Tiling::Optimal, .expected = 0},
      {.size = 64, .alignment = 16, .expected = kPage},
      {.size = 64, .alignment = 16, .expected = kPage + 64}}},
    {"AFreedRangeIsReused",
     {{.size = 1000, .alignment = 16, .expected = 0},
      {.size = 1000, .alignment = 16, .expected = 1008},
      {.size = 1000, .alignment = 16, .expected = 2016},
      {.release = 1},
      {.size = 1000, .alignment = 16, .expected = 1008}}},
    {"TheSmallestRangeThatHoldsItIsTaken",
     {{.size = 3000, .alignment = 1, .expected = 0},
      {.size = 100, .alignment = 1, .expected = 3000},
      {.size = 1000, .alignment = 1, .expected = 3100},
      {.size = 100, .alignment = 1, .expected = 4100},
      {.release = 0},
      {.release = 2},
      {.size = 900, .alignment = 1, .expected = 3100}}},
    // Freed, the linear range between two optimal resources is too short once both of its
    // ends keep off their pages.
    {"AGapBetweenOptimalResourcesHoldsNoLinearOneOnTheirPages",
     {{.size = 100, .alignment = 16, .tiling = Tiling::Optimal, .expected = 0},
      {.size = 5000, .alignment = 16, .expected = kPage},
      {.size = 100, .alignment = 16, .tiling = Tiling::Optimal, .expected = 3 * kPage},
      {.release = 1},
      {.size = 8000, .alignment = 16, .expected = 4 * kPage},
      {.size = 500, .alignment = 16, .tiling = Tiling::Optimal, .expected = 112}}},
    {"AResourceLargerThanTheBlockFitsNowhere",
     {{.size = kBlock + 1, .alignment = 1, .expected = std::nullopt},
      {.size = kBlock, .alignment = 1, .expected = 0},
      {.size = 1, .alignment = 1, .expected = std::nullopt}}},
};

class PlacementTest : public ::testing::TestWithParam<PlacementCase> {};

TEST_P(PlacementTest, ResourcesGoWhereTheRulesPutThem) {
  BlockSpace space(kBlock, kPage);
  std::vector<std::optional<std::uint64_t>> offsets;
  for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
    const Step& step = GetParam().steps[i];
    if (step.release >= 0) {
      space.release(*offsets[step.release]);
      offsets.push_back(std::nullopt);
      continue;
    }
    offsets.push_back(space.place(step.size, step.alignment, step.tiling));
    EXPECT_EQ(offsets.back(), step.expected) << "step " << i;
  }
  expect_sound(space.placements(), kBlock, kPage);
}

INSTANTIATE_TEST_SUITE_P(Rules, PlacementTest, ::testing::ValuesIn(kPlacementCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Random placements and releases keep the block sound and its count of used bytes right; once
// everything is released, the free ranges have merged back into one.
TEST(BlockSpace, RandomPlacementsStaySoundAndMergeBackWhenReleased) {
  for (const std::uint64_t granularity : {std::uint64_t{1}, std::uint64_t{64}, kPage}) {
    BlockSpace space(kBlock, granularity);
    std::mt19937 random(7);
    struct Live {
      std::uint64_t offset, size, alignment;
    };
    std::vector<Live> live;
    std::uint64_t used = 0;
    for (int op = 0; op < 4000; ++op) {
      if (!live.empty() && random() % 3 == 0) {
        const std::size_t i = random() % live.size();
        space.release(live[i].offset);
        used -= live[i].size;
        live.erase(live.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
      const std::uint64_t size = 1 + random() % (random() % 4 == 0 ? 40000 : 600);
      const std::uint64_t alignment = std::uint64_t{1} << (random() % 13);
      const Tiling tiling = random() % 2 ? Tiling::Linear : Tiling::Optimal;
      if (const auto offset = space.place(size, alignment, tiling)) {
        EXPECT_EQ(*offset % alignment, 0u);
        live.push_back({*offset, size, alignment});
        used += size;
      }
    }
    EXPECT_EQ(space.used(), used);
    expect_sound(space.placements(), kBlock, granularity);
    for (const Live& l : live) space.release(l.offset);
    EXPECT_TRUE(space.empty());
    EXPECT_EQ(space.place(kBlock, 1, Tiling::Linear), std::optional<std::uint64_t>(0))
        << "granularity " << granularity;
  }
}

// What a recording reads of each buffer and bind group it binds lies in one cache line, with
// the object's reference counts at its start.
TEST(ObjectLines, WhatBindingReadsSharesTheLineOfTheCounts) {
  const auto line = [](const void* p) { return reinterpret_cast<std::uintptr_t>(p) / 64; };
  struct Field {
    const char* name;
    const void* at;
    std::size_t size;
  };
  const auto expect_in_first_line = [&](const void* object, std::initializer_list<Field> fields) {
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(object) % detail::kCacheLine, detail::kCountBytes);
    for (const Field& f : fields) {
      EXPECT_EQ(line(f.at), line(object)) << f.name;
      EXPECT_EQ(line(static_cast<const std::byte*>(f.at) + f.size - 1), line(object)) << f.name;
    }
  };
  const auto b = detail::make_lined<detail::BufferImpl>();
  expect_in_first_line(b.get(), {{"buffer", &b->buffer, sizeof b->buffer},
                                 {"size", &b->size, sizeof b->size},
                                 {"last_serial", &b->last_serial, sizeof b->last_serial},
                                 {"usage", &b->usage, sizeof b->usage},
                                 {"destroyed", &b->destroyed, sizeof b->destroyed},
                                 {"valid", &b->valid, sizeof b->valid},
                                 {"kept_by", &b->kept_by, sizeof b->kept_by}});
  const auto g = detail::make_lined<detail::BindGroupImpl>();
  expect_in_first_line(g.get(), {{"descriptors", &g->descriptors, sizeof g->descriptors},
                                 {"dynamic_count", &g->dynamic_count, sizeof g->dynamic_count},
                                 {"valid", &g->valid, sizeof g->valid},
                                 {"kept_by", &g->kept_by, sizeof g->kept_by}});
}

// Lines are taken whole and aligned, blocks do not overlap, and a block given back serves the
// next one of its size; sizes past the pooled ones come aligned all the same.
TEST(ObjectLines, BlocksAreWholeLinesApartAndComeBack) {
  for (const std::size_t bytes : {std::size_t{1}, std::size_t{64}, std::size_t{65},
                                  std::size_t{264}, std::size_t{1024}, std::size_t{4000}}) {
    SCOPED_TRACE(bytes);
    const std::size_t span = (bytes + 63) / 64 * 64;
    auto* a = static_cast<std::byte*>(detail::take_lines(bytes));
    auto* b = static_cast<std::byte*>(detail::take_lines(bytes));
    for (std::byte* p : {a, b}) EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 64, 0u);
    EXPECT_TRUE(a + span <= b || b + span <= a);
    std::memset(a, 0x11, span);
    std::memset(b, 0x22, span);
    EXPECT_EQ(std::count(a, a + span, std::byte{0x11}), static_cast<std::ptrdiff_t>(span));
    detail::give_lines(b, bytes);
    auto* again = static_cast<std::byte*>(detail::take_lines(bytes));
    if (span <= detail::kPooledLines * 64) {
      EXPECT_EQ(again, b);
    }
    detail::give_lines(again, bytes);
    detail::give_lines(a, bytes);
  }
}

// ---- the device's allocator

TEST_F(GpuTest, BufferAndTextureShareABlockWithoutSharingAPage) {
  const std::uint64_t granularity =
      device_.impl()->adapter->properties.limits.bufferImageGranularity;
  RecordProperty("buffer_image_granularity", std::to_string(granularity));
  // Small ones go into slabs, larger ones take ranges of the block itself.
  Buffer small_buffer = device_.create_buffer({.size = 256, .usage = BufferUsage::Uniform});
  Texture small_texture = device_.create_texture(
      {.size = {4, 4, 1}, .format = TextureFormat::Rgba8Unorm, .usage = TextureUsage::CopyDst});
  Buffer buffer = device_.create_buffer({.size = 100'000, .usage = BufferUsage::Storage});
  Texture texture = device_.create_texture(
      {.size = {128, 128, 1}, .format = TextureFormat::Rgba8Unorm, .usage = TextureUsage::CopyDst});
  Buffer after = device_.create_buffer({.size = 50'000, .usage = BufferUsage::Vertex});
  const detail::Allocation& a = buffer.impl()->memory;
  const std::vector<const detail::Allocation*> all = {
      &a, &small_buffer.impl()->memory, &small_texture.impl()->memory, &texture.impl()->memory,
      &after.impl()->memory};
  for (const detail::Allocation* other : all) {
    EXPECT_EQ(other->memory, a.memory) << "not in one block";
  }
  const auto& allocator = *device_.impl()->core->allocator;
  const auto placed = allocator.placements(a);
  const std::uint64_t block = allocator.block_size(0);
  expect_sound(placed, block, std::max<std::uint64_t>(granularity, 1));
  // Each resource is among the placements, where its allocation says.
  for (const detail::Allocation* r : all) {
    EXPECT_TRUE(std::any_of(
        placed.begin(), placed.end(),
        [&](const BlockSpace::Placement& p) { return p.offset == r->offset && p.size == r->size; }))
        << "resource at " << r->offset << " missing from the placements";
  }
}

std::vector<std::byte> pattern(std::size_t n, std::uint32_t seed) {
  std::vector<std::byte> out(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    out[i] = std::byte(x >> 24);
  }
  return out;
}

// 10,000 buffers and 1,000 textures, written and released in random order, fit in 64 device
// memory allocations; a sample is read back byte for byte, and once all is released and the
// blocks have stayed empty for a while, the statistics are back where they started.
TEST_F(GpuTest, ManyBuffersAndTexturesFitUnderAnAllocationCap) {
  constexpr std::uint32_t kCap = 64;
  recreate({.max_memory_allocations = kCap});
  const DeviceStatistics baseline = device_.statistics();

  std::mt19937 random(11);
  // Mostly small, one in a hundred large enough for a range of a block of its own.
  constexpr std::uint64_t kSizes[] = {4, 16, 48, 256, 1000, 4096, 20'000};
  constexpr std::uint64_t kLargeSizes[] = {65'536, 300'000};
  constexpr BufferUsage kUsages[] = {BufferUsage::Uniform, BufferUsage::Storage,
                                     BufferUsage::Vertex, BufferUsage::Index};
  std::vector<Buffer> buffers;
  std::vector<std::uint32_t> buffer_seeds;
  std::uint64_t buffer_bytes = 0;
  for (std::uint32_t i = 0; i < 10'000; ++i) {
    const std::uint64_t size = (i % 100 == 99 ? kLargeSizes[random() % std::size(kLargeSizes)]
                                              : kSizes[random() % std::size(kSizes)]) +
                               4 * (random() % 8);
    buffer_bytes += size;
    buffers.push_back(device_.create_buffer(
        {.size = size,
         .usage = kUsages[i % 4] | BufferUsage::CopyDst | BufferUsage::CopySrc,
         .mapped_at_creation = i % 50 == 0}));
    if (i % 50 == 0) {
      const auto bytes = pattern(size, i);
      std::memcpy(buffers.back().mapped_range(0, size).data(), bytes.data(), size);
      buffers.back().unmap();
    } else {
      queue_.write_buffer(buffers.back(), 0, pattern(size, i));
    }
    buffer_seeds.push_back(i);
  }
  struct TextureKind {
    TextureFormat format;
    std::uint32_t size;
  };
  constexpr TextureKind kTextures[] = {
      {TextureFormat::Rgba8Unorm, 16},   {TextureFormat::R8Unorm, 64},
      {TextureFormat::Rgba16Float, 8},   {TextureFormat::R32Float, 32},
      {TextureFormat::Bc7RgbaUnorm, 16}, {TextureFormat::Rgba8Unorm, 128}};
  std::vector<Texture> textures;
  for (std::uint32_t i = 0; i < 1'000; ++i) {
    const TextureKind kind = kTextures[random() % std::size(kTextures)];
    const FormatInfo fi = format_info(kind.format);
    textures.push_back(device_.create_texture(
        {.size = {kind.size, kind.size, 1 + i % 2},
         .format = kind.format,
         .usage = TextureUsage::CopyDst | TextureUsage::CopySrc | TextureUsage::TextureBinding}));
    const std::uint32_t row = kind.size / fi.block_width * fi.block_bytes;
    const std::uint32_t rows = kind.size / fi.block_height;
    queue_.write_texture(
        {.texture = textures.back()}, pattern(std::size_t{row} * rows * (1 + i % 2), 100'000 + i),
        {.bytes_per_row = row, .rows_per_image = rows}, {kind.size, kind.size, 1 + i % 2});
  }
  queue_.submit(std::span<const CommandBuffer>{});
  const DeviceStatistics peak = device_.statistics();
  std::cout << "under a cap of " << kCap << ": " << describe(peak) << "\n";
  RecordProperty("peak", describe(peak));
  EXPECT_LE(peak.memory_blocks, kCap);
  EXPECT_GE(peak.memory_used_bytes, buffer_bytes);

  // A sample, every byte.
  for (std::size_t i = 0; i < buffers.size(); i += 97) {
    const std::uint64_t size = buffers[i].size();
    const std::uint64_t copy = (size + 3) / 4 * 4;
    auto got = read_buffer(buffers[i], 0, copy);
    got.resize(size);
    ASSERT_EQ(got, pattern(size, buffer_seeds[i])) << "buffer " << i;
  }
  for (std::size_t i = 0; i < textures.size(); i += 37) {
    const Texture& t = textures[i];
    const FormatInfo fi = format_info(t.format());
    const std::size_t layer_bytes = std::size_t{t.size().width} / fi.block_width * fi.block_bytes *
                                    (t.size().height / fi.block_height);
    const auto all = pattern(layer_bytes * t.size().depth_or_array_layers, 100'000 + i);
    for (std::uint32_t layer = 0; layer < t.size().depth_or_array_layers; ++layer) {
      const std::vector<std::byte> want(all.begin() + layer * layer_bytes,
                                        all.begin() + (layer + 1) * layer_bytes);
      ASSERT_EQ(read_texture(t, 0, layer), want) << "texture " << i << " layer " << layer;
    }
  }

  std::vector<std::size_t> order(buffers.size() + textures.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), random);
  for (std::size_t k = 0; k < order.size(); ++k) {
    const std::size_t i = order[k];
    if (i < buffers.size()) {
      buffers[i] = {};
    } else {
      textures[i - buffers.size()] = {};
    }
    if (k % 2000 == 0) device_.poll();
  }
  for (std::uint64_t i = 0; i <= detail::MemoryAllocator::kEmptyBlockSubmissions; ++i) {
    queue_.submit(std::span<const CommandBuffer>{});
    device_.poll(PollType::Wait);
  }
  const DeviceStatistics after = device_.statistics();
  EXPECT_EQ(after.memory_blocks, baseline.memory_blocks);
  EXPECT_EQ(after.memory_block_bytes, baseline.memory_block_bytes);
  EXPECT_EQ(after.memory_used_bytes, baseline.memory_used_bytes);
}

TEST_F(GpuTest, TheAllocationCapIsReportedAsOutOfMemory) {
  recreate({.max_memory_allocations = 1});
  Buffer small = device_.create_buffer({.size = 64, .usage = BufferUsage::Uniform});
  const std::uint64_t big = device_.impl()->core->allocator->block_size(0);
  device_.push_error_scope(ErrorFilter::OutOfMemory);
  Buffer large =
      device_.create_buffer({.label = "large", .size = big, .usage = BufferUsage::Storage});
  const auto error = device_.pop_error_scope();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->to_string(), "out of memory: create_buffer: buffer \"large\": no memory for " +
                                    std::to_string(big) +
                                    " bytes: the device's memory allocations are all in use");
  EXPECT_EQ(device_.statistics().memory_blocks, 1u);
  // Once the first block is released and has stayed empty for a while it makes room.
  small = {};
  for (std::uint64_t i = 0; i <= detail::MemoryAllocator::kEmptyBlockSubmissions; ++i) {
    queue_.submit(std::span<const CommandBuffer>{});
    device_.poll(PollType::Wait);
  }
  EXPECT_EQ(device_.statistics().memory_blocks, 0u);
  device_.push_error_scope(ErrorFilter::OutOfMemory);
  large = device_.create_buffer({.label = "large", .size = big, .usage = BufferUsage::Storage});
  EXPECT_FALSE(device_.pop_error_scope());
  EXPECT_EQ(device_.statistics().memory_blocks, 1u);
}

TEST_F(GpuTest, AnEmptiedBlockGoesBackAfterEightSubmissions) {
  recreate(OwnDevice{});
  Buffer b = device_.create_buffer({.size = 64, .usage = BufferUsage::Uniform});
  EXPECT_EQ(device_.statistics().memory_blocks, 1u);
  b = {};
  std::vector<std::uint64_t> blocks;
  for (int i = 0; i < 10; ++i) {
    queue_.submit(std::span<const CommandBuffer>{});
    device_.poll(PollType::Wait);
    blocks.push_back(device_.statistics().memory_blocks);
  }
  // Emptied before the first submission (the host cleared the buffer, nothing on the device
  // used it), so the eighth submission's poll returns the block.
  EXPECT_EQ(blocks, (std::vector<std::uint64_t>{1, 1, 1, 1, 1, 1, 1, 0, 0, 0}));
}

// A resource made where a released one lay reads as zero, whatever kind it is: none of the
// bytes its predecessor left may show through. Each case runs on a device of its own, so the
// new resource takes the released one's place (checked, or the case proves nothing).
struct ReuseCase {
  const char* name;
  // Makes a resource, written with non-zero bytes unless `fresh`; gives its memory.
  std::function<detail::Allocation(bool fresh, std::shared_ptr<void>& keep)> make;
  // Everything the fresh resource holds, read back.
  std::function<std::vector<std::byte>(const std::shared_ptr<void>&)> read;
};

TEST_F(GpuTest, AResourceInAReleasedOnesPlaceReadsAsZero) {
  // The old one is a 16 x 16 RGBA texture filled through the queue, the fresh one `width`
  // x 16 texels of the format under test.
  auto texture = [this](TextureFormat format, std::uint32_t fresh_width, std::uint32_t mips) {
    return [=, this](bool fresh, std::shared_ptr<void>& keep) {
      const TextureFormat f = fresh ? format : TextureFormat::Rgba8Unorm;
      const std::uint32_t width = fresh ? fresh_width : 16;
      auto tex = std::make_shared<Texture>(device_.create_texture(
          {.size = {width, 16, 1},
           .mip_level_count = fresh ? mips : 1,
           .format = f,
           .usage = TextureUsage::CopyDst | TextureUsage::CopySrc | TextureUsage::TextureBinding}));
      if (!fresh) {
        const std::vector<std::byte> bytes(std::size_t{width} * 16 * 4, std::byte{0xab});
        queue_.write_texture({.texture = *tex}, bytes, {.bytes_per_row = width * 4},
                             {width, 16, 1});
      }
      keep = tex;
      return tex->impl()->memory;
    };
  };
  auto read_levels = [this](const std::shared_ptr<void>& keep) {
    const Texture& tex = *static_cast<const Texture*>(keep.get());
    std::vector<std::byte> all;
    for (std::uint32_t mip = 0; mip < tex.mip_level_count(); ++mip) {
      const auto level = read_texture(tex, mip);
      all.insert(all.end(), level.begin(), level.end());
    }
    return all;
  };
  const ReuseCase cases[] = {
      {"buffer",
       [this](bool fresh, std::shared_ptr<void>& keep) {
         auto b = std::make_shared<Buffer>(device_.create_buffer(
             {.size = 1024,
              .usage = BufferUsage::Storage | BufferUsage::CopyDst | BufferUsage::CopySrc}));
         if (!fresh) queue_.write_buffer(*b, 0, std::vector<std::byte>(1024, std::byte{0xab}));
         keep = b;
         return b->impl()->memory;
       },
       [this](const std::shared_ptr<void>& keep) {
         return read_buffer(*static_cast<const Buffer*>(keep.get()), 0, 1024);
       }},
      {"rgba8 texture", texture(TextureFormat::Rgba8Unorm, 16, 1), read_levels},
      {"bc7 texture with two levels", texture(TextureFormat::Bc7RgbaUnorm, 32, 2), read_levels},
  };
  for (const ReuseCase& c : cases) {
    SCOPED_TRACE(c.name);
    recreate(OwnDevice{});
    std::shared_ptr<void> old;
    const detail::Allocation was = c.make(false, old);
    queue_.submit(std::span<const CommandBuffer>{});
    device_.poll(PollType::Wait);
    old.reset();
    queue_.submit(std::span<const CommandBuffer>{});
    device_.poll(PollType::Wait);
    std::shared_ptr<void> fresh;
    const detail::Allocation is = c.make(true, fresh);
    ASSERT_EQ(is.memory, was.memory);
    ASSERT_EQ(is.offset, was.offset);
    const std::vector<std::byte> got = c.read(fresh);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(std::count(got.begin(), got.end(), std::byte{0}), std::ssize(got));
  }
}

// ---- descriptor and command pools

TEST_F(GpuTest, BindGroupChurnKeepsTheDescriptorPoolsBounded) {
  BindGroupLayout layout = device_.create_bind_group_layout(
      {.entries = {
           {.binding = 0, .visibility = ShaderStage::Fragment, .type = BufferBindingLayout{}},
           {.binding = 1, .visibility = ShaderStage::Fragment, .type = TextureBindingLayout{}},
           {.binding = 2, .visibility = ShaderStage::Fragment, .type = SamplerBindingLayout{}}}});
  Buffer uniforms = device_.create_buffer({.size = 256, .usage = BufferUsage::Uniform});
  TextureView view = device_
                         .create_texture({.size = {4, 4, 1},
                                          .format = TextureFormat::Rgba8Unorm,
                                          .usage = TextureUsage::TextureBinding})
                         .create_view();
  Sampler sampler = device_.create_sampler();
  const std::uint64_t before = device_.statistics().descriptor_pools;
  std::vector<BindGroup> live;
  std::uint64_t most = 0;
  for (int i = 0; i < 100'000; ++i) {
    live.push_back(device_.create_bind_group(
        {.layout = layout,
         .entries = {{0, BufferBinding{.buffer = uniforms}}, {1, view}, {2, sampler}}}));
    // Up to 500 alive at once, released in batches.
    if (live.size() == 500) {
      live.erase(live.begin(), live.begin() + 250);
      most = std::max(most, device_.statistics().descriptor_pools);
    }
  }
  live.clear();
  device_.poll(PollType::Wait);
  // 500 sets need pools of 64, 128 and 512 sets at most, made once.
  EXPECT_LE(most - before, 4u);
  EXPECT_EQ(device_.statistics().descriptor_pools, most);
}

TEST_F(GpuTest, EncoderChurnKeepsTheCommandPoolsBounded) {
  Buffer buffer = device_.create_buffer({.size = 256, .usage = BufferUsage::CopyDst});
  std::uint64_t most = 0;
  for (int i = 0; i < 100'000; ++i) {
    CommandEncoder encoder = device_.create_command_encoder();
    encoder.clear_buffer(buffer);
    CommandBuffer commands = encoder.finish();
    // One in a hundred is submitted; the rest are dropped unsubmitted. A submitted pool comes
    // back only when its work is done, so waiting for that every ten submissions bounds what
    // is in flight however far the device lags (a non-blocking poll on a loaded machine may
    // find none of them done).
    if (i % 100 == 0) queue_.submit(commands);
    if (i % 1000 == 999) device_.poll(PollType::Wait);
    most = std::max(most, device_.statistics().command_pools);
  }
  device_.poll(PollType::Wait);
  EXPECT_LE(most, detail::CommandPools::kKept + 12);
  EXPECT_LE(device_.statistics().command_pools, detail::CommandPools::kKept);
}

// ---- lifetime by submission

// However often a recording uses an object, it keeps one reference to it; the references go
// when the queue's completed serial passes the submission's.
TEST_F(GpuTest, ARecordingKeepsEachObjectItUsesOnce) {
  BindGroupLayout layout = device_.create_bind_group_layout(
      {.entries = {{.binding = 0,
                    .visibility = ShaderStage::Compute,
                    .type = BufferBindingLayout{.type = BufferBindingType::Storage}}}});
  ComputePipeline pipeline = device_.create_compute_pipeline(
      {.layout = device_.create_pipeline_layout({.bind_group_layouts = {layout}}),
       .module = glsl_module(device_, R"(#version 450
         layout(local_size_x = 1) in;
         layout(std430, set = 0, binding = 0) buffer B { uint v[]; };
         void main() { v[0] += 1u; })",
                             Stage::Compute)});
  Buffer a = device_.create_buffer(
      {.size = 4, .usage = BufferUsage::Storage | BufferUsage::CopySrc | BufferUsage::CopyDst});
  Buffer b = device_.create_buffer(
      {.size = 4, .usage = BufferUsage::Storage | BufferUsage::CopySrc | BufferUsage::CopyDst});
  BindGroup group_a =
      device_.create_bind_group({.layout = layout, .entries = {{0, BufferBinding{.buffer = a}}}});
  BindGroup group_b =
      device_.create_bind_group({.layout = layout, .entries = {{0, BufferBinding{.buffer = b}}}});
  CommandEncoder encoder = device_.create_command_encoder();
  ComputePassEncoder pass = encoder.begin_compute_pass();
  pass.set_pipeline(pipeline);
  for (int i = 0; i < 1000; ++i) {
    pass.set_pipeline(pipeline);
    pass.set_bind_group(0, i % 2 ? group_b : group_a);
    pass.dispatch_workgroups(1);
  }
  pass.end();
  const detail::Recording& rec = encoder.impl()->rec;
  EXPECT_EQ(rec.keep.size(), 1u);    // the pipeline
  EXPECT_EQ(rec.groups.size(), 2u);  // the two groups, each once
  // The groups keep their buffers alive, and the submission reaches them through the groups.
  EXPECT_TRUE(rec.buffers.empty());
  queue_.submit(encoder.finish());
  std::weak_ptr<void> kept_group = group_a.impl();
  std::weak_ptr<void> kept_buffer = a.impl();
  group_a = {};
  a = {};
  EXPECT_FALSE(kept_group.expired());
  EXPECT_FALSE(kept_buffer.expired());
  EXPECT_EQ(read_as<std::uint32_t>(b, 1), std::vector<std::uint32_t>{500});
  device_.poll(PollType::Wait);
  EXPECT_TRUE(kept_group.expired());
  EXPECT_TRUE(kept_buffer.expired());
}

// A recording starts with the emptied lists of one that finished, dropped or submitted, so
// that a frame of thousands of objects does not grow them anew; the lists keep nothing alive.
TEST_F(GpuTest, ARecordingReusesTheEmptiedListsOfFinishedOnes) {
  constexpr std::size_t kBuffers = 3000;
  const auto record = [&](std::vector<Buffer>& buffers) {
    CommandEncoder encoder = device_.create_command_encoder();
    for (const Buffer& b : buffers) encoder.clear_buffer(b);
    EXPECT_EQ(encoder.impl()->rec.buffers.size(), kBuffers);
    return encoder;
  };
  const auto make = [&] {
    std::vector<Buffer> buffers;
    for (std::size_t i = 0; i < kBuffers; ++i) {
      buffers.push_back(device_.create_buffer({.size = 16, .usage = BufferUsage::CopyDst}));
    }
    return buffers;
  };
  for (const bool submitted : {false, true}) {
    SCOPED_TRACE(submitted ? "submitted" : "dropped");
    std::vector<Buffer> buffers = make();
    std::weak_ptr<void> first = buffers.front().impl();
    {
      CommandEncoder encoder = record(buffers);
      if (submitted) queue_.submit(encoder.finish());
    }
    buffers.clear();
    device_.poll(PollType::Wait);
    EXPECT_TRUE(first.expired());
    CommandEncoder next = device_.create_command_encoder();
    EXPECT_TRUE(next.impl()->rec.buffers.empty());
    EXPECT_GE(next.impl()->rec.buffers.capacity(), kBuffers);
  }
}

}  // namespace
}  // namespace qm_gpu::testing
