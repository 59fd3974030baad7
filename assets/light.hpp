#pragma once
// A chunk's night-lighting tables: light planes, per-tile elevation and cover grids for every
// plane (plane-major, rows of W tiles), light edges, sources, fittings and halos.

#include <array>
#include <bit>
#include <cstdint>
#include <vector>

#include "assets/container.hpp"
#include "assets/records.hpp"

namespace qm_assets {

struct LightEdgeRecord {
  std::array<std::uint32_t, 4> words{};

  std::int32_t x() const { return std::bit_cast<std::int32_t>(words[0]); }      // +0
  std::int32_t z() const { return std::bit_cast<std::int32_t>(words[1]); }      // +4
  std::int32_t plane() const { return std::bit_cast<std::int32_t>(words[2]); }  // +8
  // Bit 0: the tile's west edge (else its north edge); bit 1: stops light; bit 2: parts rooms.
  std::uint32_t flags() const { return words[3]; }  // +12

  static constexpr std::size_t kSize = 16, kAlign = 4;
  template <class S, class V>
  static constexpr void fields(S& s, V&& v) {
    v(s.words);
  }
};

struct LightSourceRecord {
  std::int32_t tile_x = 0;
  std::int32_t tile_z = 0;
  std::int32_t plane = 0;  // plane key
  std::uint32_t flag = 0;  // nonzero for true
  std::array<float, 2> values_16{};
  float value_24 = 0;
  float value_28 = 0;  // scaled by the renderer's tuning
  float value_32 = 0;
  std::array<std::uint32_t, 3> unused_36{};

  // Linear colour, bytes 16 to 27.
  std::array<float, 3> colour() const { return {values_16[0], values_16[1], value_24}; }
  float radius() const { return value_28; }    // +28, tiles
  float strength() const { return value_32; }  // +32
  bool fill() const { return flag != 0; }      // lights the fill channel

  static constexpr std::size_t kSize = 48, kAlign = 4;
  template <class S, class V>
  static constexpr void fields(S& s, V&& v) {
    v(s.tile_x), v(s.tile_z), v(s.plane), v(s.flag), v(s.values_16), v(s.value_24), v(s.value_28);
    v(s.value_32), v(s.unused_36);
  }
};

struct LightFittingRecord {
  std::int32_t tile_x = 0;
  std::int32_t tile_z = 0;
  std::int32_t plane = 0;
  std::uint32_t word_12 = 0;
  static constexpr std::size_t kSize = 16, kAlign = 4;
  template <class S, class V>
  static constexpr void fields(S& s, V&& v) {
    v(s.tile_x), v(s.tile_z), v(s.plane), v(s.word_12);
  }
};

struct HaloRecord {
  std::array<float, 3> position{};  // x and z from the region's corner
  std::array<std::uint32_t, 5> words_12{};
  std::int32_t plane = 0;
  std::int32_t tile_x = 0;
  std::int32_t tile_z = 0;
  std::uint32_t word_44 = 0;

  float size() const { return std::bit_cast<float>(words_12[0]); }  // +12, metres
  // Linear colour times intensity, bytes 16 to 27.
  std::array<float, 3> colour() const {
    return {std::bit_cast<float>(words_12[1]), std::bit_cast<float>(words_12[2]),
            std::bit_cast<float>(words_12[3])};
  }
  std::uint32_t mask() const { return words_12[4]; }  // +28, day phases; the low 4 bits count
  std::uint32_t indoors() const { return word_44; }   // +44, nonzero: always at full weight

  static constexpr std::size_t kSize = 48, kAlign = 4;
  template <class S, class V>
  static constexpr void fields(S& s, V&& v) {
    v(s.position), v(s.words_12), v(s.plane), v(s.tile_x), v(s.tile_z), v(s.word_44);
  }
};

// The light tables copied out of their container, for keeping after it is gone.
struct OwnedChunkLights {
  std::vector<std::int32_t> planes{};
  std::vector<float> elevations{};
  std::vector<std::uint8_t> cover{};  // exactly T x P bytes
  std::vector<LightEdgeRecord> edges{};
  std::vector<LightSourceRecord> sources{};
  std::vector<LightFittingRecord> fittings{};
  std::vector<HaloRecord> halos{};
};

// Views of a chunk's light tables, valid while the container lives.
struct ChunkLights {
  Records<std::int32_t> planes{};      // plane keys
  Records<float> elevations{};         // T x P; -500 or less means no surface
  std::span<const std::byte> cover{};  // at least T x P bytes; the rest is ignored
  Records<LightEdgeRecord> edges{};
  Records<LightSourceRecord> sources{};
  Records<LightFittingRecord> fittings{};
  Records<HaloRecord> halos{};

  // Reads and checks the tables of a chunk with `tiles` tiles.
  static AssetResult<ChunkLights> parse(const CookedContainer& container, std::uint64_t tiles);
  OwnedChunkLights to_owned(std::uint64_t tiles) const;
};

}  // namespace qm_assets
