#pragma once
// The tile light map build: turns the light tables of the regions that overlap the light
// window into per-storey night and fill light of the window's tiles (half-float texels) and
// the window's lights. Runs on a job-pool worker (or inline); touches no renderer state.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "assets/light.hpp"

namespace qm_render::lights {

// One resident region's tables and where its origin lies from the window's north-west tile.
// The tables are the region's own (shared, never written once shared): tile coordinates count
// from the region's origin, and the per-tile tables hold plane by plane, each width x depth
// row by row.
struct WindowSource {
  std::shared_ptr<const qm_assets::OwnedChunkLights> tables;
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
