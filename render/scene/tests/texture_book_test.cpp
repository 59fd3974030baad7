#include "render/scene/texture_book.hpp"

#include <cstdint>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

using namespace qm_render;
using namespace qm_render::scene;
using qm_assets::TextureFormat;

TextureShape shape(std::uint32_t width, std::uint32_t height, std::uint32_t levels,
                   TextureFormat format = TextureFormat::Bc7Srgb) {
  return TextureShape{.format = format, .width = width, .height = height, .levels = levels};
}

// Places and commits; gives the placement.
TexturePlacement add(TextureBook& book, const std::string& name, const TextureShape& s,
                     std::uint64_t bytes = 16) {
  const auto placed = book.place(name, s);
  EXPECT_TRUE(placed) << name << ": " << placed.error().to_string();
  if (!placed) return {};
  book.commit(name, s, *placed, bytes);
  return *placed;
}

TEST(TextureBook, ArrayGroupsGrowByDoublingAndNewShapesGetNewGroups) {
  TextureBook book(TextureTableMode::ArrayTextures, {});
  struct Step {
    std::uint32_t index, capacity, grow_from;
    bool new_group;
  };
  const Step steps[] = {
      {0, 1, 0, true}, {1, 2, 1, false}, {2, 4, 2, false}, {3, 4, 0, false}, {4, 8, 4, false}};
  for (std::uint32_t i = 0; i < 5; ++i) {
    const TexturePlacement p = add(book, fmt::format("t{}", i), shape(16, 16, 5));
    EXPECT_EQ(p.index, steps[i].index) << i;
    EXPECT_EQ(p.capacity, steps[i].capacity) << i;
    EXPECT_EQ(p.grow_from, steps[i].grow_from) << i;
    EXPECT_EQ(p.new_group, steps[i].new_group) << i;
  }
  EXPECT_EQ(book.groups()[0].capacity, 8u);
  EXPECT_EQ(book.groups()[0].used, 5u);
  EXPECT_EQ(add(book, "other", shape(32, 16, 5)).index, 0x10000u);
  // Another level count or another format is another group.
  EXPECT_EQ(add(book, "fewer levels", shape(16, 16, 4)).index, 0x20000u);
  EXPECT_EQ(add(book, "bc4", shape(16, 16, 5, TextureFormat::Bc4)).index, 0x30000u);
  EXPECT_EQ(add(book, "bc7 linear", shape(16, 16, 5, TextureFormat::Bc7Linear)).index, 0x40000u);
  EXPECT_EQ(add(book, "t5", shape(16, 16, 5)).index, 5u);
  EXPECT_EQ(book.find("t3"), 3u);
  EXPECT_EQ(book.find("other"), 0x10000u);
  EXPECT_EQ(book.find("never"), std::nullopt);
  EXPECT_EQ(book.names(), 10u);
}

TEST(TextureBook, NinthShapeIsFull) {
  TextureBook book(TextureTableMode::ArrayTextures, {});
  for (std::uint32_t g = 0; g < 8; ++g)
    EXPECT_EQ(add(book, fmt::format("g{}", g), shape(4 * (g + 1), 4, 1)).index, g << 16);
  const auto ninth = book.place("ninth", shape(64, 4, 1));
  ASSERT_FALSE(ninth);
  EXPECT_EQ(ninth.error().to_string(), "the texture table is full (array textures)");
  // A shape already held still fits.
  EXPECT_EQ(add(book, "again", shape(4, 4, 1)).index, 1u);
}

TEST(TextureBook, GroupsStopAtTheDeviceLayerLimit) {
  TextureBook book(TextureTableMode::ArrayTextures, {.max_texture_array_layers = 3});
  EXPECT_EQ(add(book, "a", shape(8, 8, 1)).capacity, 1u);
  EXPECT_EQ(add(book, "b", shape(8, 8, 1)).capacity, 2u);
  const TexturePlacement c = add(book, "c", shape(8, 8, 1));
  EXPECT_EQ(c.capacity, 3u);  // doubling would give 4
  EXPECT_EQ(c.index, 2u);
  const auto d = book.place("d", shape(8, 8, 1));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().to_string(), "the texture table is full (array textures)");
  EXPECT_EQ(add(book, "e", shape(4, 8, 1)).index, 0x10000u);
}

TEST(TextureBook, SizesThatCannotBeMadeAreRefused) {
  TextureBook book(TextureTableMode::ArrayTextures, {.max_texture_dimension_2d = 4096});
  const auto odd = book.place("tex", shape(6, 8, 1));
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().to_string(), "tex is 6\u00D78, not whole BC blocks");
  const auto large = book.place("tex", shape(8192, 16, 1));
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().to_string(),
            "tex is 8192\u00D716, larger than this device's 4096 texels");
  EXPECT_TRUE(book.place("tex", shape(4096, 16, 1)));
  EXPECT_EQ(book.names(), 0u);
}

TEST(TextureBook, BindingArrayHoldsTenTwentyFourTextures) {
  TextureBook book(TextureTableMode::BindingArray, {});
  for (std::uint32_t i = 0; i < 1024; ++i) {
    // Shapes do not matter in this mode.
    const TexturePlacement p = add(book, fmt::format("t{}", i), shape(4 * (i % 3 + 1), 4, 1));
    ASSERT_EQ(p.index, i);
  }
  const auto full = book.place("t1024", shape(4, 4, 1));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().to_string(), "the texture table is full (binding array)");
  EXPECT_EQ(book.views(), 1024u);
  EXPECT_TRUE(book.groups().empty());
}

TEST(TextureBook, TotalBytesCountsLevelBytesOnly) {
  TextureBook book(TextureTableMode::ArrayTextures, {});
  add(book, "a", shape(16, 16, 5), 512);
  add(book, "b", shape(16, 16, 5), 512);  // grows the group: the copy is not counted
  add(book, "c", shape(8, 4, 1), 32);
  EXPECT_EQ(book.total_bytes(), 1056u);
}

}  // namespace
