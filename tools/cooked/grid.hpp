#pragma once
// The cooked folder of a streamed grid space: columns x rows regions named
// "region:{key}-{x:02}{y:02}" (column, then row), a few KiB each, sharing one named model and
// three textures, over a ground that is one known ramp so that interpolated heights can be
// checked anywhere. Every region holds the same small scene, placed at its own corner:
//
// - terrain slot 0 names the grass texture, slot 1 the rock texture;
// - pieces: 0 a house (a 3 x 3 x 3 box textured with rock), 1 a roof tile (a unit box of two
//   submeshes textured with rock), 2 a door leaf (a unit box without texture), 3 the ground
//   (an untextured green grid over the region's side);
// - instances, in order: the house on the ground at the building's centre unit; nine roof tiles
//   on storey 1 over the building's 3 x 3 units (group 1, anchored at their unit); three door
//   leaves on storey 0 (tinted through palette 0); two instances of the shared model by name;
//   the ground, sheared onto the ramp and drawn at any distance;
// - nine cover records on storey 1, one per roof unit, with the roof's height;
// - door leaves of the three motions (swing, slide, vanish), one on each door instance, named
//   "{region name}:swing", ":slide" and ":vanish";
// - a water sheet of a sea quad and an authored quad (the chunk header's sixth word is the six
//   sea indices);
// - tile sounds (steps everywhere, surf over the pond, the value the tile's index), surface
//   sounds over the roof units on storey 1 (and one override without a name at unit (0, 0)),
//   one emitter at the pond, one ambient source (a plume 3 m high and at full strength at
//   every hour: smoke where column + row is odd, steam elsewhere), a drift look per tile;
// - light tables: planes 0 and 1 (storey 1 only over the building), a night source, a fitting
//   and a halo at the building's centre.
//
// The chunk header carries the region's corner (column x cell, row x cell) as its origin.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tools/cooked/fixtures.hpp"

namespace qm_cooked {

struct GridSpec {
  std::string key = "isle";
  std::uint32_t columns = 4;
  std::uint32_t rows = 4;
  std::uint32_t cell = 16;  // region side in units: its ground cells and chunk tiles; at least 8
  // The ramp: world sample (x, z) stands at base + slope_x x + slope_z z.
  float base = 2.0f;
  float slope_x = 0.25f;
  float slope_z = 0.125f;
  // When set, also one region container spanning the whole grid under this asset name.
  std::optional<std::string> whole_asset{};
  std::string revision = "r1";
};

// The names the grid's regions share.
struct GridNames {
  std::string model;  // "mesh:{key}-lamp": a small box textured with metal
  std::string grass;  // "texture:{key}-grass": terrain slot 0
  std::string rock;   // "texture:{key}-rock": terrain slot 1 and every material of pieces 0 and 1
  std::string metal;  // "texture:{key}-metal": the model's material
};
GridNames grid_names(const GridSpec& layout);

// "region:{key}-{x:02}{y:02}"
std::string grid_region_name(const GridSpec& layout, std::uint32_t x, std::uint32_t y);
// The ramp's height at world sample (x, z).
float grid_height(const GridSpec& layout, double x, double z);
// The building's centre unit, relative to a region's corner (on both axes).
std::uint32_t grid_building_centre(const GridSpec& layout);

// One region of the grid: its ground part (cells per side = cell, border 1) and its chunk.
RegionSpec grid_region(const GridSpec& layout, std::uint32_t x, std::uint32_t y);
ChunkSpec grid_chunk(const GridSpec& layout, std::uint32_t x, std::uint32_t y);

// The regions in column-major order (x, then y), then the model and the three textures, then
// the whole-space asset when asked for; with the layout's revision.
CookedFolder grid_cooked_folder(const GridSpec& layout = {});

// A recook of one asset: replaces its bytes in `folder` and writes its container into `dir`,
// then the manifest with the revision bumped (a trailing number goes up by one, else "-2" is
// appended). Gives the new revision. Throws when the folder has no such asset.
std::string recook_asset(const std::filesystem::path& dir, CookedFolder& folder,
                         std::string_view name, Bytes bytes);

}  // namespace qm_cooked
