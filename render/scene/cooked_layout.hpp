#pragma once
// The arithmetic of the two preview scenes, kept apart from the GPU so that it can be checked
// on its own: the cooked selection's grid of meshes (largest first, in rows, centred on the
// origin, over a ground box), the records a region's chunk becomes (terrain set, palettes,
// instances), and the camera orbit that frames each scene. All sizes are in metres.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "assets/chunk.hpp"
#include "assets/mesh.hpp"
#include "render/records.hpp"
#include "render/views.hpp"

namespace qm_render::scene {

// One laid-out mesh of the cooked selection.
struct CookedPlacement {
  bool tinted = false;
  std::array<std::uint8_t, 3> tint{};  // red, green, blue
  std::uint32_t mesh = 0;              // the geometry's mesh id
  std::uint32_t material_base = 0;
  std::array<float, 3> bounds_min{};
  std::array<float, 3> bounds_max{};

  bool operator==(const CookedPlacement&) const = default;
};

// The side of the square cell a mesh of these bounds takes: its wider horizontal side (at
// least 0.1) plus 0.5 of room. Bounds that are not finite (the reader takes any float) count
// as the smallest cell, so one broken mesh cannot stretch the layout to infinity.
float cooked_footprint(const std::array<float, 3>& bounds_min,
                       const std::array<float, 3>& bounds_max);

struct CookedLayout {
  std::vector<std::uint32_t> order{};         // indices of the footprints, largest first
  std::vector<std::array<float, 2>> cells{};  // cell centre (x, z) of each in `order`
  float width = 0;                            // W
  float depth = 0;                            // D
  float extent() const;                       // max(W, D) / 2
};

// Lays square cells of these sides out in rows no longer than the root of the summed areas,
// largest first (a stable order: equal sides keep theirs); a cell wider than a row still gets
// a row of its own.
CookedLayout lay_out_cooked(std::span<const float> footprints);

// The tint a cooked mesh is shown with beside its plain copy: map-mean materials take the
// grass colour, "Rock.vertex-colour" materials the rock colour; none otherwise.
std::optional<std::array<std::uint8_t, 3>> cooked_tint(const qm_assets::MeshAsset& mesh);

// One instance per placement, in the layout's order, centred on the origin with each mesh's
// lowest point on y = 0; with the layout's W and D.
struct CookedInstances {
  std::vector<GpuInstance> instances{};
  CookedLayout layout{};
};
CookedInstances cooked_instances(std::span<const CookedPlacement> placements);

// The dark ground under the layout, and its instance (its top face at y = 0).
GpuMaterial cooked_ground_material();
GpuInstance cooked_ground_instance(std::uint32_t mesh, std::uint32_t material_base);
// The half extents of the ground box for a layout of this extent: 4 m past it on every side.
std::array<float, 3> cooked_ground_half_extents(float extent);

// The orbit framing a cooked selection of this extent.
ViewSpec cooked_view(float extent, Instant started);

// ---------------------------------------------------------------------------------------------
// Regions

// The chunk's origin: the two signed words at the start of its header.
std::array<std::int32_t, 2> chunk_origin(const qm_assets::ChunkHeader& header);

// The chunk's terrain set; `texture` gives the table index of a texture name.
GpuTerrainSet region_terrain_set(const qm_assets::ChunkAsset& chunk,
                                 const std::function<std::uint32_t(std::string_view)>& texture);

GpuPalette region_palette(const qm_assets::TintRecord& record);

// A placed instance of the chunk with the mesh found for it; `palette_base` is the first of
// the chunk's palettes in the scene.
GpuInstance region_instance(const qm_assets::InstanceRecord& record, std::uint32_t mesh,
                            std::uint32_t material_base, std::uint32_t palette_base);

// The heights the placed pieces span, widened one mesh at a time.
struct HeightRange {
  std::optional<std::array<float, 2>> range{};  // lowest, highest
  void widen(const std::array<float, 3>& bounds_min, const std::array<float, 3>& bounds_max);
};

// The orbit framing a region of W by D metres. Its radius never falls under 4 m, so that an
// empty region does not put the eye straight above the centre (a look-at with no direction).
ViewSpec region_view(float width, float depth, const HeightRange& heights, Instant started);

}  // namespace qm_render::scene
