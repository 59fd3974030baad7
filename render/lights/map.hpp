#pragma once
// The tile light map build: turns the light tables of the regions that overlap the light
// window into per-storey night and fill light of the window's tiles (half-float texels) and
// the window's lights. Runs on a job-pool worker (or inline); touches no renderer state.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace qm_render::lights {

// One region's chunk light tables, owned and read-only once shared. Tile coordinates count
// from the region's origin; per-tile tables hold plane by plane, each width x depth row by row.
struct ChunkLightTables {
  struct Edge {
    std::int32_t x = 0, z = 0, plane = 0;
    std::uint32_t flags = 0;  // bit 0: west edge (else north); bit 1: stops light; bit 2: rooms
  };
  struct Source {
    std::int32_t x = 0, z = 0, plane = 0;
    std::uint32_t fill = 0;         // nonzero: lights the fill channel
    std::array<float, 3> colour{};  // linear
    float radius = 0;               // tiles
    float strength = 0;
  };
  struct Fitting {
    std::int32_t x = 0, z = 0, plane = 0;
  };
  struct Halo {
    std::array<float, 3> position{};  // x, z relative to the region's origin; y absolute
    float size = 0;
    std::array<float, 3> colour{};
    std::uint32_t mask = 0;
    std::int32_t plane = 0;
    std::int32_t tile_x = 0, tile_z = 0;
    std::uint32_t indoors = 0;
  };
  std::vector<std::int32_t> planes;
  std::vector<float> elevation;  // metres; -500 or below: no floor
  std::vector<std::uint8_t> cover;
  std::vector<Edge> edges;
  std::vector<Source> sources;
  std::vector<Fitting> fittings;
  std::vector<Halo> halos;
};

// One resident region's tables and where its origin lies from the window's north-west tile.
struct WindowSource {
  std::shared_ptr<const ChunkLightTables> tables;
  std::uint64_t width = 0;  // light grid, tiles
  std::uint64_t depth = 0;
  std::int64_t ox = 0;
  std::int64_t oz = 0;
};

struct MapSettings {
  std::array<double, 3> fill_colour{};  // linear
  double fill_spacing = 4;
  std::uint64_t side = 128;  // window side, tiles
  double light_radius = 1;   // multiple of each source's radius
};

enum class WindowLightKind : std::uint8_t { Night = 0, FillSource = 1, PlacedFill = 2 };

// Tile x, tile z, plane and kind identify a light from one build to the next.
struct WindowLight {
  std::int64_t tile_x = 0;  // world tiles
  std::int64_t tile_z = 0;
  std::int64_t plane = 0;
  WindowLightKind kind = WindowLightKind::Night;
  std::array<float, 3> position{};  // x, z window coordinates; y metres
  float range = 0;
  std::array<float, 3> colour{};  // linear, times intensity
  std::uint8_t channel = 0;       // 0 night, 1 fill
};

struct TileLightMap {
  // 4 layers x side rows x side texels x 4 channels, half floats; empty without the tile flag.
  std::vector<std::uint16_t> night;
  std::vector<std::uint16_t> fill;
  std::vector<WindowLight> lights;
  std::uint64_t duration_seconds = 0;
  std::uint32_t duration_nanos = 0;
  std::int64_t window_x = 0;
  std::int64_t window_z = 0;
  std::uint64_t storeys = 0;  // distinct plane ids, not capped at the 4 layers
  std::uint64_t sources = 0;  // field lights made from light sources

  static constexpr std::uint64_t kLayers = 4;
  static constexpr float kNoFloor = -1000.0f;

  static TileLightMap build(std::span<const WindowSource> sources, const MapSettings& settings,
                            std::array<std::int64_t, 2> window_tile, bool tile_mode);
};

}  // namespace qm_render::lights
