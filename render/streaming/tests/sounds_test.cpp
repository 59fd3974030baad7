// The sound tables a region load builds from its chunk.
#include <bit>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "render/streaming/load.hpp"
#include "tools/cooked/fixtures.hpp"
#include "tools/cooked/grid.hpp"

namespace qm_render::streaming {
namespace {

using qm_assets::EmitterRecord;
using qm_assets::kNoString;
using qm_assets::SurfaceSoundRecord;
using qm_assets::TileSoundRecord;

std::uint32_t bits(float value) { return std::bit_cast<std::uint32_t>(value); }
std::uint32_t bits(std::int32_t value) { return std::bit_cast<std::uint32_t>(value); }

// A chunk assembled from its tables alone: the sound tables need no container, and records the
// chunk reader would refuse (an emitter without a name) can be handed in.
struct SoundChunk {
  qm_cooked::Bytes strings, tiles, surfaces, emitters;
  qm_assets::ChunkAsset chunk;

  SoundChunk(std::uint32_t width, const std::vector<std::string>& names,
             const std::vector<TileSoundRecord>& tile_records,
             const std::vector<SurfaceSoundRecord>& surface_records,
             const std::vector<EmitterRecord>& emitter_records)
      : strings(qm_cooked::strings(names)),
        tiles(qm_cooked::records(tile_records)),
        surfaces(qm_cooked::records(surface_records)),
        emitters(qm_cooked::records(emitter_records)) {
    chunk.header.tiles_x = width;
    chunk.strings = *qm_assets::StringTable::parse(strings);
    chunk.tile_sounds = qm_assets::Records<TileSoundRecord>(tiles);
    chunk.surface_sounds = qm_assets::Records<SurfaceSoundRecord>(surfaces);
    chunk.emitters = qm_assets::Records<EmitterRecord>(emitters);
  }
};

TEST(ChunkSounds, TileSoundsKeepTheirNamesAndAValueUnlessMarkedNone) {
  constexpr float kLargest = std::numeric_limits<float>::max();
  const SoundChunk c(2, {"sound:steps", "sound:surf"},
                     {{{0, 1}, bits(0.5f)},
                      {{0, kNoString}, bits(kLargest)},
                      {{kNoString, kNoString}, bits(-kLargest)},
                      {{1, 0}, bits(std::numeric_limits<float>::infinity())}},
                     {}, {});
  const ChunkSounds sounds = chunk_sounds(c.chunk);
  EXPECT_EQ(sounds.width, 2u);
  ASSERT_EQ(sounds.tiles.size(), 4u);
  EXPECT_EQ(*sounds.tiles[0].first, "sound:steps");
  EXPECT_EQ(*sounds.tiles[0].second, "sound:surf");
  EXPECT_EQ(sounds.tiles[0].value, 0.5f);
  EXPECT_EQ(sounds.tiles[1].second, nullptr);
  EXPECT_EQ(sounds.tiles[1].value, std::nullopt);  // the largest finite f32 marks none
  EXPECT_EQ(sounds.tiles[2].first, nullptr);
  EXPECT_EQ(sounds.tiles[2].value, -kLargest);
  EXPECT_EQ(sounds.tiles[3].value, std::numeric_limits<float>::infinity());
  // One string index is one shared string for the whole chunk.
  EXPECT_EQ(sounds.tiles[0].first.get(), sounds.tiles[1].first.get());
  EXPECT_EQ(sounds.tiles[0].first.get(), sounds.tiles[3].second.get());
}

TEST(ChunkSounds, EmittersWithoutANameAreLeftOut) {
  EmitterRecord hum{.words_0 = {bits(2.5f), bits(-3.0f), bits(6.0f)}, .sound = 0};
  hum.words_16 = {0x04030201, bits(1.25f), 7, 0xFFFFFFFF};
  EmitterRecord unnamed = hum;
  unnamed.sound = kNoString;
  EmitterRecord quiet = hum;
  quiet.words_16[2] = 0;
  const SoundChunk c(1, {"sound:hum"}, {}, {}, {hum, unnamed, quiet});
  const ChunkSounds sounds = chunk_sounds(c.chunk);
  ASSERT_EQ(sounds.emitters.size(), 2u);
  const SoundEmitter& e = sounds.emitters[0];
  EXPECT_EQ(*e.name, "sound:hum");
  EXPECT_EQ(e.x, 2.5);
  EXPECT_EQ(e.z, -3.0);
  EXPECT_EQ(e.radius, 6.0f);
  const std::array<std::uint8_t, 8> passed = {1, 2, 3, 4, 0, 0, 0xA0, 0x3F};  // then 1.25f
  EXPECT_EQ(e.bytes_16, passed);
  EXPECT_TRUE(e.flag);
  EXPECT_FALSE(sounds.emitters[1].flag);
  // The hearing's record is made here once, sharing the name.
  ASSERT_NE(e.source, nullptr);
  EXPECT_EQ(*e.source, (SoundSource{.sound = e.name, .radius = 6.0f, .second = 1.25f, .flag = 1}));
  EXPECT_EQ(e.source->sound.get(), sounds.emitters[1].name.get());
}

TEST(ChunkSounds, SurfaceSoundsKeepTheLaterRecordOfARepeatedKey) {
  const SoundChunk c(4, {"sound:wood", "sound:stone"}, {},
                     {{{bits(-1), 2, 1}, 0},
                      {{3, 2, 1}, 0},
                      {{bits(-1), 2, 1}, 1},
                      {{3, 2, 0}, kNoString},
                      {{3, 2, 1}, kNoString}},
                     {});
  const ChunkSounds sounds = chunk_sounds(c.chunk);
  ASSERT_EQ(sounds.surfaces.size(), 3u);
  EXPECT_EQ(*sounds.surfaces.at({-1, 2, 1}), "sound:stone");
  EXPECT_EQ(sounds.surfaces.at({3, 2, 1}), nullptr);  // an override to silence
  EXPECT_EQ(sounds.surfaces.at({3, 2, 0}), nullptr);
}

TEST(ChunkSounds, AGridRegionsSoundsReadThroughTheChunkReader) {
  const qm_cooked::GridSpec spec;
  const auto container = qm_cooked::parse(qm_cooked::region_file(
      qm_cooked::grid_region(spec, 2, 1), qm_cooked::grid_chunk(spec, 2, 1)));
  const auto chunk = qm_assets::ChunkAsset::parse(container);
  ASSERT_TRUE(chunk) << chunk.error().to_string();
  const ChunkSounds sounds = chunk_sounds(*chunk);
  ASSERT_EQ(sounds.tiles.size(), 256u);
  EXPECT_EQ(*sounds.tiles[17].first, "sound:isle-steps");
  EXPECT_EQ(*sounds.tiles[17].second, "sound:isle-surf");  // the pond's unit (1, 1)
  EXPECT_EQ(sounds.tiles[17].value, 17.0f);
  EXPECT_EQ(sounds.tiles[40].second, nullptr);
  ASSERT_EQ(sounds.emitters.size(), 1u);
  EXPECT_EQ(*sounds.emitters[0].name, "sound:isle-hum");
  EXPECT_EQ(sounds.emitters[0].source->second, 1.0f);
  const std::uint32_t centre = qm_cooked::grid_building_centre(spec);
  EXPECT_EQ(*sounds.surfaces.at({centre, centre, 1}), "sound:isle-wood");
  EXPECT_EQ(sounds.surfaces.at({0, 0, 1}), nullptr);
}

}  // namespace
}  // namespace qm_render::streaming
