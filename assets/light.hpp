#pragma once
// A chunk's night-lighting tables: light planes, per-tile elevation and cover grids for every
// plane (plane-major, rows of W tiles), light edges, sources, fittings and halos.

#include <array>
#include <cstdint>
#include <vector>

#include "assets/container.hpp"
#include "assets/records.hpp"

namespace qm_assets {

struct LightEdgeRecord {
  std::array<std::uint32_t, 4> words{};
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
