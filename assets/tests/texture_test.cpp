/*
 * Tests the cooked texture and font readers against containers built by the cooked fixtures. Valid
 * textures of each allowed format and role are encoded and parsed, and their level bytes are
 * compared with what the fixture wrote. A table of broken textures edits the container sections,
 * the texture header, the KTX2 description or the raw KTX2 bytes, and pins the exact error text
 * for each. read_ktx2 is also tested on its own, the hand-made compressed blocks are checked for
 * their layout, and fonts are checked for kind, sections and licence encoding. An empty message
 * means success throughout.
 */
#include "assets/texture.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bytes.hpp"
#include "tools/cooked/fixtures.hpp"

namespace {

using namespace qm_assets;
using qm_cooked::Bytes;
using qm_cooked::Ktx2Spec;
using qm_cooked::TextureSpec;

// Round-trips the parts through encode and the container parser, so the texture reader sees the
// same bytes a cooked file would hold. Returns "" on success, otherwise the error text.
std::string texture_message(const ContainerParts& parts) {
  const CookedContainer c = qm_cooked::parse(qm_cooked::encode(parts));
  auto t = TextureAsset::parse(c);
  return t ? std::string() : t.error().to_string();
}

// A texture container whose KTX2 section is built from `ktx` rather than from the header.
ContainerParts with_ktx2(const TextureSpec& recipe, const Bytes& ktx) {
  ContainerParts parts = qm_cooked::texture_parts(recipe);
  qm_cooked::set_section(parts, "KTX2", ktx);
  return parts;
}

TEST(TextureAsset, ReadsEveryFormatAndRole) {
  const struct {
    std::uint32_t format, role, width, height, levels;
  } cases[] = {{1, 1, 256, 64, 9}, {3, 2, 16, 16, 5}, {3, 3, 8, 4, 1},
               {4, 4, 10, 6, 2},   {1, 1, 1, 1, 1},   {4, 4, 5, 300, 9}};
  // Each case pairs a format with a role that format_for_role accepts for it. 5 x 300 may have 9
  // levels because bit_width(300) is 9, and 1 x 1 may have only 1.
  for (const auto& c : cases) {
    const TextureSpec recipe{.format = c.format,
                             .role = c.role,
                             .width = c.width,
                             .height = c.height,
                             .levels = c.levels,
                             .carried = {1, 2, 3}};
    const CookedContainer container = qm_cooked::parse(qm_cooked::texture_file(recipe));
    auto t = TextureAsset::parse(container);
    ASSERT_TRUE(t) << c.width << "x" << c.height << ": " << t.error().to_string();
    EXPECT_EQ(t->header.width, c.width);
    // The three carried words are copied through from the header without any check.
    EXPECT_EQ(t->header.carried, (std::array<std::uint32_t, 3>{1, 2, 3}));
    ASSERT_EQ(t->levels.size(), c.levels);
    // Every level is the blocks the fixture wrote, in level order.
    const Ktx2Spec ktx = qm_cooked::texture_ktx2(recipe);
    for (std::size_t i = 0; i < c.levels; ++i) {
      const auto bytes = t->level_bytes(i);
      EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), ktx.levels[i]) << i;
    }
  }
}

TEST(TextureAsset, Bc4LevelSizesFollowTheBlockCount) {
  // 10 x 6 BC4 with two levels: 3 x 2 blocks x 8 bytes, then 2 x 1 blocks x 8 bytes.
  const CookedContainer c = qm_cooked::parse(
      qm_cooked::texture_file({.format = 4, .role = 4, .width = 10, .height = 6, .levels = 2}));
  auto t = TextureAsset::parse(c);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->levels[0].length, 48u);
  EXPECT_EQ(t->levels[1].length, 16u);
}

struct TextureCase {
  const char* name;
  std::function<ContainerParts()> make;
  std::string message;
};

TEST(TextureAsset, RefusesBrokenTextures) {
  const TextureSpec base{.format = 1, .role = 1, .width = 16, .height = 8, .levels = 2};
  // Each builder returns a factory rather than parts, so every case starts from fresh fixture
  // output and one case's edit can't leak into another.
  const auto edited = [base](std::function<void(ContainerParts&)> edit) {
    return [base, edit] {
      ContainerParts p = qm_cooked::texture_parts(base);
      edit(p);
      return p;
    };
  };
  const auto recipe = [](TextureSpec s) { return [s] { return qm_cooked::texture_parts(s); }; };
  // KTX2 framing edits on the valid description of `base`.
  const auto ktx = [base](std::function<void(Ktx2Spec&)> edit) {
    return [base, edit] {
      Ktx2Spec k = qm_cooked::texture_ktx2(base);
      edit(k);
      return with_ktx2(base, qm_cooked::ktx2_file(k));
    };
  };
  // Edits the finished KTX2 bytes directly, for faults a Ktx2Spec can't express, such as
  // out-of-range offsets or changed identifier bytes.
  const auto raw_ktx = [base](std::function<void(Bytes&)> edit) {
    return [base, edit] {
      Bytes k = qm_cooked::ktx2_file(qm_cooked::texture_ktx2(base));
      edit(k);
      return with_ktx2(base, k);
    };
  };
  const std::string mismatch = "the KTX2 doesn't match the texture header";
  // The cases follow the reader's order of checks. First come kind, sections, header size, format,
  // role, dimensions and level count; then the KTX2 framing, its agreement with the header, and
  // finally the level sizes.
  const std::vector<TextureCase> cases = {
      {"valid", recipe(base), ""},
      {"wrong kind", edited([](ContainerParts& p) { p.kind = AssetKind::Region; }),
       "a region file, not a texture"},
      {"no header",
       edited([](ContainerParts& p) { qm_cooked::set_section(p, "TEX ", std::nullopt); }),
       "no TEX section"},
      {"long header",
       edited([](ContainerParts& p) { qm_cooked::set_section(p, "TEX ", Bytes(36)); }),
       "texture header: 36 bytes"},
      {"no KTX2",
       edited([](ContainerParts& p) { qm_cooked::set_section(p, "KTX2", std::nullopt); }),
       "no KTX2 section"},
      {"format 0", recipe({.format = 0, .role = 1}), "texture format 0"},
      {"format 5", recipe({.format = 5, .role = 1}), "texture format 5"},
      {"format 2 role 1", recipe({.format = 2, .role = 1}), "texture role 1"},
      {"format 2 role 4", recipe({.format = 2, .role = 4}), "texture role 4"},
      {"role 5", recipe({.format = 1, .role = 5}), "texture role 5"},
      {"BC5 as colour", recipe({.format = 3, .role = 1}), "texture role 1"},
      {"BC7 as role 2", recipe({.format = 1, .role = 2}), "texture role 2"},
      {"width 0 before the KTX2", edited([](ContainerParts& p) {
         // Zeroing the width (the header's third word, at byte 8) while leaving only 3 KTX2 bytes
         // shows the dimension check runs before the KTX2 is read. Otherwise the short KTX2 would
         // be reported first.
         Bytes h = qm_cooked::section_of(p, "TEX ");
         qm::store_le<std::uint32_t>(h.data() + 8, 0);
         qm_cooked::set_section(p, "TEX ", h);
         qm_cooked::set_section(p, "KTX2", Bytes(3));
       }),
       "2 levels for a 0\u00D78 texture"},
      {"10 levels for 256 x 64", recipe({.width = 256, .height = 64, .levels = 10}),
       "10 levels for a 256\u00D764 texture"},
      {"2 levels for 1 x 1", recipe({.width = 1, .height = 1, .levels = 2}),
       "2 levels for a 1\u00D71 texture"},
      {"0 levels", recipe({.levels = 0}), "0 levels for a 16\u00D716 texture"},
      {"short KTX2", raw_ktx([](Bytes& k) { k.resize(79); }), "KTX2: unexpected end of buffer"},
      {"bad identifier", raw_ktx([](Bytes& k) { k[1] = std::byte{'k'}; }),
       "KTX2: unexpected magic numbers"},
      {"zero width", ktx([](Ktx2Spec& k) { k.width = 0; }), "KTX2: zero pixel width"},
      {"zero faces", ktx([](Ktx2Spec& k) { k.face_count = 0; }), "KTX2: zero face count"},
      {"sample bit length", raw_ktx([](Bytes& k) {
         // The word at byte 48 is the descriptor's offset. The first sample's bit-length byte sits
         // 4 bytes of total size, plus 24 bytes of block header, plus 2 further in, which
         // check_dfd refuses when it holds 0xFF.
         const std::uint32_t dfd = qm::load_le<std::uint32_t>(k.data() + 48);
         k[dfd + 28 + 2] = std::byte{0xFF};
       }),
       "KTX2: invalid sample bit length"},
      {"level index past the end", ktx([](Ktx2Spec& k) { k.level_count = 200; }),
       "KTX2: unexpected end of buffer"},
      {"level data past the end",
       raw_ktx([](Bytes& k) { qm::store_le<std::uint64_t>(k.data() + 80, k.size() - 8); }),
       "KTX2: unexpected end of buffer"},
      {"level offset wraps",
       raw_ktx([](Bytes& k) { qm::store_le<std::uint64_t>(k.data() + 80, UINT64_MAX - 4); }),
       "KTX2: unexpected end of buffer"},
      {"DFD past the end",
       raw_ktx([](Bytes& k) { qm::store_le<std::uint32_t>(k.data() + 52, 0xFFFF); }),
       "KTX2: unexpected end of buffer"},
      {"supercompression index past the end", raw_ktx([](Bytes& k) {
         // Sets the supercompression data to 1 byte (length at 72) starting at the file's end
         // (offset at 64), so its range ends one byte past the buffer.
         qm::store_le<std::uint64_t>(k.data() + 72, 1);
         qm::store_le<std::uint64_t>(k.data() + 64, k.size());
       }),
       "KTX2: unexpected end of buffer"},
      {"vkFormat", ktx([](Ktx2Spec& k) { k.vk_format = 145; }), mismatch},
      {"pixel height", ktx([](Ktx2Spec& k) { k.height = 16; }), mismatch},
      {"level count 0", ktx([](Ktx2Spec& k) {
         // With a level count of 0 the reader still reads one level entry, so the framing parses;
         // the count then disagrees with the header's 2 levels.
         k.level_count = 0;
         k.levels.resize(1);
       }),
       mismatch},
      {"supercompressed", ktx([](Ktx2Spec& k) { k.supercompression = 2; }), mismatch},
      {"level 1 short", ktx([](Ktx2Spec& k) { k.levels[1].resize(15); }),
       "level 1 is the wrong size"},
      {"level 0 long", ktx([](Ktx2Spec& k) { k.levels[0].resize(k.levels[0].size() + 16); }),
       "level 0 is the wrong size"},
      {"no DFD is fine", ktx([](Ktx2Spec& k) { k.data_format_descriptor = false; }), ""},
  };
  for (const TextureCase& c : cases) {
    EXPECT_EQ(texture_message(c.make()), c.message) << c.name;
  }
}

TEST(Ktx2, ReadsTheHeaderAndLevelRanges) {
  const Ktx2Spec recipe =
      qm_cooked::texture_ktx2({.format = 3, .role = 2, .width = 8, .height = 8, .levels = 4});
  const Bytes file = qm_cooked::ktx2_file(recipe);
  auto info = read_ktx2(file);
  ASSERT_TRUE(info) << info.error();
  // 141 is the vkFormat vk_format_of gives for BC5, format 3.
  EXPECT_EQ(info->vk_format, 141u);
  EXPECT_EQ(info->pixel_width, 8u);
  EXPECT_EQ(info->level_count, 4u);
  ASSERT_EQ(info->levels.size(), 4u);
  // Smallest level stored first; level 0 last.
  EXPECT_GT(info->levels[0].offset, info->levels[3].offset);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(info->levels[i].length, recipe.levels[i].size());
}

TEST(BlockFixtures, HandMadeBlocksHaveTheFormatsLayout) {
  const Bytes bc7 = qm_cooked::bc7_block({255, 128, 0, 255});
  ASSERT_EQ(bc7.size(), 16u);
  EXPECT_EQ(std::to_integer<int>(bc7[0]) & 0x7F, 0x40);  // mode 6: bit 6 set, bits 0-5 clear
  // Red endpoints (7 bits each, after the mode) hold 255 >> 1 = 127.
  EXPECT_EQ(std::to_integer<int>(bc7[0]) >> 7 | (std::to_integer<int>(bc7[1]) & 0x3F) << 1, 127);
  // The two arguments read back at bytes 0 and 8, the start of each 8-byte half of the block.
  const Bytes bc5 = qm_cooked::bc5_block(10, 20);
  ASSERT_EQ(bc5.size(), 16u);
  EXPECT_EQ(std::to_integer<int>(bc5[0]), 10);
  EXPECT_EQ(std::to_integer<int>(bc5[8]), 20);
  // BC4 blocks are half the 16 bytes of BC7 and BC5, which matches block_bytes_of.
  EXPECT_EQ(qm_cooked::bc4_block(7).size(), 8u);
}

TEST(FontAsset, ReadsLicenceAndFont) {
  // Any bytes serve as the font, because FontAsset::parse keeps that section without inspecting
  // it. An empty licence passes, since check finds no fault in an empty span.
  const Bytes ttf = {std::byte{0}, std::byte{1}, std::byte{0}, std::byte{0}, std::byte{0xFF}};
  const struct {
    const char* name;
    ContainerParts parts;
    std::string message;
  } cases[] = {
      {"valid", qm_cooked::font_parts("SIL Open Font License \xE2\x80\x94 1.1", ttf), ""},
      {"empty licence", qm_cooked::font_parts("", ttf), ""},
      {"lone 0xFF", qm_cooked::font_parts("\xFF", ttf), "a font's licence isn't UTF-8"},
      {"wrong kind",
       [&] {
         auto p = qm_cooked::font_parts("x", ttf);
         p.kind = AssetKind::Mesh;
         return p;
       }(),
       "a mesh file, not a font"},
      {"no licence",
       [&] {
         auto p = qm_cooked::font_parts("x", ttf);
         qm_cooked::set_section(p, "LICE", std::nullopt);
         return p;
       }(),
       "no LICE section"},
      {"no font",
       [&] {
         auto p = qm_cooked::font_parts("x", ttf);
         qm_cooked::set_section(p, "TTF ", std::nullopt);
         return p;
       }(),
       "no TTF section"},
  };
  for (const auto& c : cases) {
    const CookedContainer container = qm_cooked::parse(qm_cooked::encode(c.parts));
    auto font = FontAsset::parse(container);
    EXPECT_EQ(font ? std::string() : font.error().to_string(), c.message) << c.name;
    if (font) {
      // The font view must hold exactly the TTF section's bytes.
      EXPECT_EQ(Bytes(font->font.begin(), font->font.end()), ttf);
    }
  }
  // font_file encodes a whole file in one step; the licence view compares equal to the text given.
  const CookedContainer c = qm_cooked::parse(qm_cooked::font_file("OFL", ttf));
  EXPECT_EQ(FontAsset::parse(c)->licence, "OFL");
}

}  // namespace
