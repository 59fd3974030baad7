#pragma once
// A resident region of the streamed world, and the slot that holds it in the world's map of
// resident cells. Plain data only: GPU rows are named by their mesh ids, store runs and
// instance handles, whose owners (the scene's stores and tables) free them when the world
// retires the region.
//
// Positions called "unit" are world units; "local" ones count from the region's corner
// (column x cell, row x cell).

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "assets/chunk.hpp"
#include "assets/light.hpp"
#include "render/scene/alloc.hpp"
#include "render/seams/entities.hpp"
#include "render/streaming/load.hpp"

namespace qm_render::lights {
// What the water gives a region that registers its sheet (render/lights/water.hpp). The GPU
// side defines it; the region only keeps it.
struct WaterSheet;
}  // namespace qm_render::lights

namespace qm_render::streaming {

// An affine transform as three rows of (x, y, z, translation), the instance record's layout.
using TransformRows = std::array<float, 12>;

// A storey level and unit, the key under which roofs are hidden.
struct RoofKey {
  std::int64_t level = 0;
  std::int64_t unit_x = 0;
  std::int64_t unit_z = 0;

  bool operator==(const RoofKey&) const = default;
};

// A door leaf whose instance exists; the door pass animates it.
struct DoorLeaf {
  std::optional<RoofKey> roof_key{};  // from its instance when that stands on storey 1 or above
  SharedText name{};
  TransformRows transform{};  // the frame of its hinge or slide axis
  TransformRows inverse{};
  std::int32_t motion = 0;  // 0 swing, 1 slide, 2 vanish; anything else stays put
  float amount = 0;         // degrees for a swing, world units for a slide
  TransformRows source{};   // its instance's own rows, closed
  std::uint32_t handle = 0;
};

// An instance on a storey above the ground, which roofs can hide.
struct RoofPiece {
  std::int64_t unit_x = 0;
  std::int64_t unit_z = 0;
  std::int64_t level = 0;
  std::uint32_t handle = 0;

  bool operator==(const RoofPiece&) const = default;
};

// A roofed unit of the chunk's cover, moved to world units.
struct RoofTile {
  std::int64_t unit_x = 0;
  std::int64_t unit_z = 0;
  std::int64_t level = 0;
  double roof_height = 0;

  bool operator==(const RoofTile&) const = default;
};

// The chunk's light tables (ChunkLights::to_owned), with its light grid's size in tiles.
struct RegionLights {
  qm_assets::OwnedChunkLights tables{};
  std::uint32_t width = 0;
  std::uint32_t depth = 0;
};

struct Region {
  std::vector<std::uint32_t> meshes{};         // its piece meshes, freed with it
  std::vector<std::uint32_t> shared_meshes{};  // named meshes of the world's cache it uses
  // Named models it lists whose instances it left out, their mesh not loaded: no mesh id
  // finds it when such a model is recooked.
  std::vector<std::string> missing_models{};
  std::vector<scene::Allocation> material_runs{};
  std::vector<std::uint32_t> instances{};  // handles
  // The ground: one sample per unit, side x side row by row, or `base_height` everywhere.
  std::vector<float> height_samples{};
  std::uint32_t samples_per_side = 0;
  float base_height = 0;
  std::vector<TileSound> tile_sounds{};  // one per unit, row by row
  std::vector<SoundEmitter> emitters{};
  SurfaceSounds surface_sounds{};
  std::uint64_t tile_sound_stride = 0;  // the row length of the tile sounds
  std::vector<RoofPiece> roof_pieces{};
  std::vector<DoorLeaf> door_leaves{};
  std::vector<RoofTile> roof_tiles{};
  std::vector<qm_assets::AmbientSourceRecord> ambient_sources{};
  std::vector<qm_assets::DriftLookRecord> drift_looks{};    // one per unit
  std::shared_ptr<const lights::WaterSheet> water_sheet{};  // none without water
  std::shared_ptr<const RegionLights> lights{};
  std::optional<scene::Allocation> palette_run{};
  std::optional<scene::Allocation> terrain_set_run{};
  std::optional<scene::Allocation> origin_slot{};  // its offset's slot: the run's first element

  // The tile sound of the unit at (local x, local z) on storey `level`: the unit's record of
  // the tile sound grid (an empty one outside it), its first name replaced by the surface sound
  // override of that unit and storey, and absent on a storey above or below the ground that has
  // no override.
  TileSound tile_sound_at(std::int64_t x, std::int64_t z, std::int64_t level) const;
};

// A piece mesh uploaded by an install so far.
struct PieceMesh {
  std::uint32_t mesh = 0;
  std::uint32_t material_base = 0;

  bool operator==(const PieceMesh&) const = default;
};

// A region on its way to the GPU, a few steps a frame; the region it replaces stays drawn
// until the last step.
struct RegionInstall {
  RegionLoadBody load;
  std::vector<PieceMesh> piece_meshes{};
  Region region{};                   // under construction, never drawn
  std::optional<Region> previous{};  // the cell's former region
  std::uint64_t step = 0;            // the next step
};

// The world's entry for a cell that has received a result.
struct RegionSlot {
  struct Installing {
    std::unique_ptr<RegionInstall> install;
  };
  struct Ready {
    Region region;
  };
  struct Failed {
    std::string key;  // nothing of the cell is drawn
  };
  std::variant<Installing, Ready, Failed> state;

  // The region when the slot is Ready; readers test this before touching region fields.
  const Region* ready() const {
    const auto* slot = std::get_if<Ready>(&state);
    return slot ? &slot->region : nullptr;
  }
  Region* ready() {
    auto* slot = std::get_if<Ready>(&state);
    return slot ? &slot->region : nullptr;
  }
};

}  // namespace qm_render::streaming
