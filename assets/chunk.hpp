#pragma once
// Region containers (kind "region"): one per world cell. The chunk part (placed pieces,
// instances, tints, sounds, water, lights, ambient sources, door leaves, terrain slots) is
// always there; the region part (height grid with a border, tiles, blocked bits, shore) only
// when the cell carries ground. The two parts are read independently.

#include <array>
#include <bit>
#include <cstdint>
#include <span>

#include "assets/container.hpp"
#include "assets/light.hpp"
#include "assets/records.hpp"
#include "assets/strings.hpp"

namespace qm_assets {

inline constexpr std::uint32_t kRegionRecordVersion = 3;
inline constexpr std::uint32_t kChunkVersion = 8;
inline constexpr std::size_t kTerrainSlots = 12;
inline constexpr std::uint32_t kNoIndex = 0xFFFFFFFF;

struct RegionHeader {
  std::array<std::uint8_t, 16> carried_0{};
  std::uint32_t cells = 0;    // cells per side C
  std::uint32_t border = 0;   // height samples beyond the cells on every side h
  std::uint32_t samples = 0;  // samples per side S = C + 2h + 1
  std::array<std::uint8_t, 16> carried_28{};
  std::uint32_t version = kRegionRecordVersion;
  static constexpr std::size_t kSize = 48, kAlign = 4;
  template <class S, class V>
  static constexpr void fields(S& s, V&& v) {
    v(s.carried_0), v(s.cells), v(s.border), v(s.samples), v(s.carried_28), v(s.version);
  }
};

// The ground of a region cell; views borrow the container.
struct RegionAsset {
  RegionHeader header{};
  Records<float> heights{};            // S x S, element S * z + x
  std::span<const std::byte> tiles{};  // C x C tile values
  Records<std::uint32_t> blocked{};    // one bit per cell
  Records<std::uint32_t> shore{};      // S x S
  StringTable strings{};

  // True when the container has a region part (a REGN section).
  static bool present(const CookedContainer& container);
  static AssetResult<RegionAsset> parse(const CookedContainer& container);
};

struct ChunkHeader {
  std::array<std::uint8_t, 8> carried_0{};
  std::uint32_t tiles_x = 0;  // W
  std::uint32_t tiles_z = 0;  // D
  std::uint32_t version = kChunkVersion;
  std::uint32_t min_water_indices = 0;
  std::array<std::uint8_t, 8> carried_24{};
  static constexpr std::size_t kSize = 32, kAlign = 4;
  template <class S, class V>
  static constexpr void fields(S& s, V&& v) {
    v(s.carried_0), v(s.tiles_x), v(s.tiles_z), v(s.version), v(s.min_water_indices),
        v(s.carried_24);
  }
  std::uint64_t tile_count() const { return std::uint64_t{tiles_x} * tiles_z; }
};

struct TerrainSlotRecord {
  std::uint32_t texture = kNoString;  // chunk string index
  float scale = 1;                    // texture repeats per unit
  float tint = 0;
  float contrast = 0;
  float roughness = 1;
  std::array<float, 3> mean_colour{};
  static constexpr std::size_t kSize = 32, kAlign = 4;
  template <class S, class V>
  static constexpr void fields(S& s, V&& v) {
    v(s.texture), v(s.scale), v(s.tint), v(s.contrast), v(s.roughness), v(s.mean_colour);
  }
};

// Where a piece (a nested mesh container) lies inside PIEC.
struct PieceEntry {
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
  static constexpr std::size_t kSize = 8, kAlign = 4;
  template <class S, class V>
  static constexpr void fields(S& s, V&& v) {
    v(s.offset), v(s.length);
  }
};

struct InstanceRecord {
  std::array<float, 12> transform{1, 0, 0, 0, 0, 1,
                                  0, 0, 0, 0, 1, 0};  // rows of (x, y, z, translation)
  std::uint32_t piece = kNoIndex;                     // or none: place the mesh named by `name`
  std::uint32_t name = kNoString;
  std::uint32_t tint = 0;  // sRGB RGBA8, alpha on top; used from 0x01000000 without a palette
  std::uint32_t palette = kNoIndex;  // index into the tint palette
  float reach = 0;                   // in tiles
  std::uint32_t excluded = 0;        // nonzero when the chunk's height range leaves it out
  std::uint32_t flags = 0;           // bits 0-3 for the renderer, 8-15 sway in 255ths
  std::uint32_t name_2 = kNoString;
  std::int32_t group = 0;  // 0 or less for none
  std::int32_t anchor_x = 0;
  std::int32_t anchor_z = 0;
  static constexpr std::size_t kSize = 92, kAlign = 4;
  template <class S, class V>
  static constexpr void fields(S& s, V&& v) {
    v(s.transform), v(s.piece), v(s.name), v(s.tint), v(s.palette), v(s.reach), v(s.excluded),
        v(s.flags);
    v(s.name_2), v(s.group), v(s.anchor_x), v(s.anchor_z);
  }
};

struct TintRecord {
  std::array<std::uint32_t, 5> tints{};  // sRGB RGBA8, alpha 0 where unset
  static constexpr std::size_t kSize = 20, kAlign = 4;
  template <class S, class V>
  static constexpr void fields(S& s, V&& v) {
    v(s.tints);
  }
};

struct CoverRecord {
  std::array<std::uint32_t, 4> words{};
  static constexpr std::size_t kSize = 16, kAlign = 4;
  template <class S, class V>
  static constexpr void fields(S& s, V&& v) {
    v(s.words);
  }
};

struct TileSoundRecord {
  std::array<std::uint32_t, 2> sounds{kNoString, kNoString};  // sound name string indices
  std::uint32_t word_2 = 0;
  static constexpr std::size_t kSize = 12, kAlign = 4;
  template <class S, class V>
  static constexpr void fields(S& s, V&& v) {
    v(s.sounds), v(s.word_2);
  }
  float value() const { return std::bit_cast<float>(word_2); }  // +8
};

struct SurfaceSoundRecord {
  std::array<std::uint32_t, 3> words{};
  std::uint32_t sound = kNoString;  // optional name
  static constexpr std::size_t kSize = 16, kAlign = 4;
  template <class S, class V>
  static constexpr void fields(S& s, V&& v) {
    v(s.words), v(s.sound);
  }
  // The unit, relative to the region's corner, and the storey it is heard on.
  std::int32_t unit_x() const { return std::bit_cast<std::int32_t>(words[0]); }  // +0
  std::int32_t unit_z() const { return std::bit_cast<std::int32_t>(words[1]); }  // +4
  std::int32_t level() const { return std::bit_cast<std::int32_t>(words[2]); }   // +8
};

struct EmitterRecord {
  std::array<std::uint32_t, 3> words_0{};
  std::uint32_t sound = 0;  // required name
  std::array<std::uint32_t, 4> words_16{};
  static constexpr std::size_t kSize = 32, kAlign = 4;
  template <class S, class V>
  static constexpr void fields(S& s, V&& v) {
    v(s.words_0), v(s.sound), v(s.words_16);
  }
  // Its position relative to the region's corner, and how far it is heard.
  float x() const { return std::bit_cast<float>(words_0[0]); }       // +0
  float z() const { return std::bit_cast<float>(words_0[1]); }       // +4
  float radius() const { return std::bit_cast<float>(words_0[2]); }  // +8
  // Bytes 16 to 23 as they stand in the file; the hearing interprets them.
  std::array<std::uint8_t, 8> bytes_16() const {
    std::array<std::uint8_t, 8> out{};
    for (std::size_t i = 0; i < 8; ++i) {
      out[i] = static_cast<std::uint8_t>(words_16[i / 4] >> (8 * (i % 4)));
    }
    return out;
  }
  float second() const { return std::bit_cast<float>(words_16[1]); }  // +20
  bool flag() const { return words_16[2] != 0; }                      // +24
};

struct WaterVertexRecord {
  std::array<float, 3> position{};
  float depth = 0;
  std::array<float, 4> colour{};
  float cover = 0;
  std::uint32_t kind = 0;
  static constexpr std::size_t kSize = 40, kAlign = 4;
  template <class S, class V>
  static constexpr void fields(S& s, V&& v) {
    v(s.position), v(s.depth), v(s.colour), v(s.cover), v(s.kind);
  }
};

struct AmbientSourceRecord {
  std::array<std::uint32_t, 12> words{};
  static constexpr std::size_t kSize = 48, kAlign = 4;
  template <class S, class V>
  static constexpr void fields(S& s, V&& v) {
    v(s.words);
  }
};

struct DriftLookRecord {
  std::array<std::uint8_t, 4> look{};
  static constexpr std::size_t kSize = 4, kAlign = 1;
  template <class S, class V>
  static constexpr void fields(S& s, V&& v) {
    v(s.look);
  }
};

inline constexpr std::uint32_t kMaxDoorLeafKind = 2;

struct DoorLeafRecord {
  std::uint32_t instance = 0;  // the instance it moves
  std::uint32_t name = 0;      // required
  std::uint32_t kind = 0;      // 0 to 2
  std::array<std::uint32_t, 13> words_12{};
  static constexpr std::size_t kSize = 64, kAlign = 4;
  template <class S, class V>
  static constexpr void fields(S& s, V&& v) {
    v(s.instance), v(s.name), v(s.kind), v(s.words_12);
  }
};

// The placed content of a region cell; views borrow the container.
struct ChunkAsset {
  ChunkHeader header{};
  Records<TerrainSlotRecord> terrain_slots{};
  Records<PieceEntry> pieces{};
  std::span<const std::byte> piece_bytes{};  // PIEC
  // The container's buffer, which pieces share where they can; none for a chunk put together
  // by hand, whose pieces are all copied.
  std::shared_ptr<const AlignedBytes> buffer{};
  Records<InstanceRecord> instances{};
  Records<TintRecord> tints{};
  StringTable strings{};  // every chunk string index names a string here
  Records<CoverRecord> cover{};
  Records<TileSoundRecord> tile_sounds{};  // 0 or T
  Records<SurfaceSoundRecord> surface_sounds{};
  Records<EmitterRecord> emitters{};
  Records<WaterVertexRecord> water_vertices{};
  Records<std::uint32_t> water_indices{};
  ChunkLights lights{};
  Records<AmbientSourceRecord> ambient_sources{};
  Records<DriftLookRecord> drift_looks{};  // 0 or T
  Records<DoorLeafRecord> door_leaves{};

  static AssetResult<ChunkAsset> parse(const CookedContainer& container);
  // Piece `index` as a container of its own, sharing the chunk's buffer where it starts on a
  // 16-byte boundary and copied into an aligned buffer otherwise: "no piece {}" past the
  // table; a nested parse failure unchanged. Read it with MeshAsset::parse.
  AssetResult<CookedContainer> piece(std::uint32_t index) const;
};

}  // namespace qm_assets
