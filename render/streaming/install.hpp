#pragma once
// The parts of a region's install that touch no GPU: which step an install is at, the order
// the installing regions go in, and the records a parsed chunk becomes (terrain set, palettes,
// instances with their flags and roof bits, door leaves, roof pieces and tiles, layers, lights,
// origin offsets). The world's install pass uploads what these give.
//
// Everything here takes the chunk as the reader gave it: indices that point past a table
// leave their record out rather than fail, so that every record built stays within its chunk's
// counts. Pure functions; any thread.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "assets/chunk.hpp"
#include "render/records.hpp"
#include "render/space.hpp"
#include "render/streaming/load.hpp"
#include "render/streaming/region.hpp"
#include "render/streaming/space.hpp"

namespace qm_render::streaming::install {

// Bytes a terrain set and an instance count against the upload budget.
inline constexpr std::uint64_t kTerrainSetBytes = 400;
inline constexpr std::uint64_t kInstanceBytes = 80;

// ---------------------------------------------------------------------------------------------
// Steps and order

enum class StepKind : std::uint8_t { Texture, TerrainSet, Model, Piece, Final };

struct Step {
  StepKind kind = StepKind::Final;
  std::uint64_t index = 0;  // the texture, model or piece

  bool operator==(const Step&) const = default;
};

// Step `s` of an install of `textures` textures, `models` models and `pieces` pieces: the
// textures, the terrain set, the models, the pieces, then the final step (also for any `s`
// past it).
Step step_of(std::uint64_t s, std::uint64_t textures, std::uint64_t models, std::uint64_t pieces);

// The installing cells in the order the pass takes them: nearest first, then by column, then
// by row (a stable sort under the total order of the distances).
std::vector<RegionCell> install_order(std::vector<std::pair<RegionCell, double>> cells);

// ---------------------------------------------------------------------------------------------
// Records

// The offset (x, 0, z, 0) of a region's corner from the home cell's corner; on a wrapping grid
// the column difference is taken the short way round the planet.
std::array<float, 4> origin_offset(const RegionGrid& grid, RegionCell cell, RegionCell home);

// The chunk's tint records as palettes, in order.
std::vector<GpuPalette> palettes(const qm_assets::ChunkAsset& chunk);

// The mesh a named model is drawn with; none when it is not loaded.
using ModelLookup = std::function<std::optional<PieceMesh>(std::string_view name)>;
// Whether the applied roof cut hides storey `level` at world unit (x, z).
using RoofTest = std::function<bool(std::int64_t level, std::int64_t x, std::int64_t z)>;

struct InstanceInputs {
  std::span<const PieceMesh> pieces{};  // the install's piece meshes
  ModelLookup model{};
  RoofTest hides{};
  std::uint32_t palette_base = 0;
  std::uint32_t origin = 0;              // the region's origin slot
  std::array<std::int64_t, 2> corner{};  // world units of the region's corner (x, z)
};

// An instance on storey 1 or above, by its position among the built records.
struct PendingRoofPiece {
  std::int64_t unit_x = 0;
  std::int64_t unit_z = 0;
  std::int64_t level = 0;
  std::uint32_t built = 0;

  bool operator==(const PendingRoofPiece&) const = default;
};

struct BuiltInstances {
  std::vector<GpuInstance> records{};
  // For each instance record of the chunk: its position among `records`, none when left out.
  std::vector<std::optional<std::uint32_t>> built{};
  std::vector<std::uint32_t> shared_meshes{};  // named meshes used, each once, in first use
  std::vector<PendingRoofPiece> roof_pieces{};
  // Named models whose instances were left out for want of a loaded mesh, each once, in first
  // use: a recook of one of them must find the region again.
  std::vector<std::string> missing_models{};
};

// The chunk's instances that have a mesh: a piece past `pieces`, a missing or unloaded model
// name leave a record out.
BuiltInstances instances(const qm_assets::ChunkAsset& chunk, const InstanceInputs& inputs);

// The inverse of an affine transform given as three rows of (x, y, z, translation); the
// identity rows when the 3 x 3 part is singular (|determinant| below 1e-12).
TransformRows affine_inverse(const TransformRows& rows);

// The chunk's door leaves whose instance was built and whose name exists; `handles` are the
// built instances' handles, in order.
std::vector<DoorLeaf> door_leaves(const qm_assets::ChunkAsset& chunk, const BuiltInstances& built,
                                  std::span<const std::uint32_t> handles);

std::vector<RoofPiece> roof_pieces(const BuiltInstances& built,
                                   std::span<const std::uint32_t> handles);

// The chunk's cover records moved to world units.
std::vector<RoofTile> roof_tiles(const qm_assets::ChunkAsset& chunk,
                                 std::array<std::int64_t, 2> corner);

// The chunk's light tables with its light grid's size (the header's tile counts).
RegionLights region_lights(const qm_assets::ChunkAsset& chunk);

// Copies the load's ground and sound tables and the chunk's ambient sources and drift looks
// into the region.
void copy_layers(const RegionLoadBody& load, const qm_assets::ChunkAsset& chunk, Region& region);

}  // namespace qm_render::streaming::install
