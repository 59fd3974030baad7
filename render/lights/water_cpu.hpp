#pragma once
// The water's pure parts: the sea chart a streamed space carries, the two uniforms the water
// writes every frame (`WaterUniform`, WGSL `Water`; `CopyUniform`, WGSL `Copy`), the registry
// of region sheets and their index split, the resident map, and the scene copy's size. The GPU
// side (`Water`, render/lights/water.hpp) calls these; tests check them without a device.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "assets/chunk.hpp"
#include "render/lights/lighting.hpp"
#include "render/math.hpp"
#include "render/records.hpp"
#include "render/scene/tables.hpp"
#include "render/space.hpp"

namespace qm_render::lights {

// A space's chart of the sea: one byte a sample, `width` bytes a row, `height` rows. A sample
// above the shore value 128 is sea. Shared read-only between the space and the water.
struct SeaChart {
  std::vector<std::uint8_t> bytes;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float sea_level = 0;                 // the sea surface's height in the scene frame
  std::uint32_t tiles_per_sample = 0;  // the side, in tiles, of the square one sample covers

  bool operator==(const SeaChart&) const = default;
};

// One registered region sheet: its cell and its two runs of element numbers in the
// `WaterIndices` store. The sea run ends where the authored run starts.
struct RegionSheet {
  std::uint32_t column = 0;
  std::uint32_t row = 0;
  std::uint32_t sea_first = 0;
  std::uint32_t sea_end = 0;
  std::uint32_t authored_first = 0;
  std::uint32_t authored_end = 0;

  bool operator==(const RegionSheet&) const = default;
};

// The scene's registry of region water. Every index in the index table is an absolute record
// number in the `WaterVertices` store. Sheets are walked in ascending id.
struct WaterSheets {
  scene::StoreTable<GpuWaterVertex> vertices{scene::StoreKind::WaterVertices};
  scene::StoreTable<std::uint32_t> indices{scene::StoreKind::WaterIndices};
  std::map<std::uint64_t, RegionSheet> sheets;
  std::uint64_t next_id = 0;
  // The set of sheets changed since the resident map was last written.
  bool changed = true;

  // Takes a sheet out of the registry; its two runs are the caller's to free.
  void remove(std::uint64_t id) {
    sheets.erase(id);
    changed = true;
  }
};

// What registering a sheet gives the region that owns it.
struct WaterSheet {
  std::uint64_t id = 0;
  std::optional<scene::Allocation> vertex_run;
  std::optional<scene::Allocation> index_run;
  std::uint64_t bytes_written = 0;  // 48 a vertex, 4 an index
};

// The camera of one frame as the water reads it. Positions are in the scene frame.
struct WaterView {
  math::Mat4 view_proj = math::kIdentity;  // as drawn (jittered under TAA)
  math::Mat4 previous = math::kIdentity;   // last frame's, unjittered
  math::Vec4 jitter{};                     // clip-space jitter x, y; 2 / width, 2 / height
  std::array<std::uint32_t, 2> size{};     // the frame, pixels
  math::DVec3 origin{};                    // the scene frame's origin in the space's tiles
  double clock = 0;                        // world seconds
  math::Vec3 eye{};
  math::Vec3 focus{};
  float fov_y = 0.6981317F;  // radians
  float near = 0.1F;
  float far = 0;
};

// The "water" uniform (WGSL `Water`), 560 bytes, rewritten whole every frame. Colours are
// linear; matrices column-major.
struct WaterUniform {
  math::Mat4 view_proj{};
  math::Vec4 eye{};            // w 1
  math::Vec4 forward{};        // unit, w 0
  math::Vec4 sun_direction{};  // the key light's direction
  math::Vec4 sun{};            // the key light's colour
  math::Vec4 sky{};            // the hemisphere's sky colour
  math::Vec4 fog_colour{};
  math::Vec4 fog{};      // near + d, far + d, 1; without fog 0, 1, 0
  math::Vec4 ring{};     // eye x, eye z, half side, sea level; all 0 without a sea
  math::Vec4 chart{};    // origin x, origin z, tiles per sample, 1; all 0 without a sea
  math::Vec4 regions{};  // columns, rows, cell, the shore value; all 0 without a sea
  math::Vec4 horizon{};  // the look's horizon; w the horizon's share in the reflection
  math::Vec4 zenith{};   // the look's zenith; w 1 when reflections are traced
  math::Vec4 night{};    // what night keeps of the base, reflection, output and glints
  math::Vec4 clock{};    // seconds in [0, 3600), sun strength, 1 / width, 1 / height
  math::Vec4 origin{};   // origin x, origin z, 0, 0
  std::array<math::Vec4, 4> shallow{};  // by kind, w 0
  std::array<math::Vec4, 4> deep{};     // by kind, w 0
  math::Vec4 foam{};
  math::Vec4 halo{};  // toward the sun; w the sun disc's strength
  math::Vec4 glow{};  // the glow's colour; w its strength
  math::Mat4 previous{};
  math::Vec4 jitter{};

  bool operator==(const WaterUniform&) const = default;
};
static_assert(std::is_trivially_copyable_v<WaterUniform> &&
              std::is_standard_layout_v<WaterUniform>);
static_assert(sizeof(WaterUniform) == 560);
static_assert(offsetof(WaterUniform, eye) == 64);
static_assert(offsetof(WaterUniform, ring) == 176);
static_assert(offsetof(WaterUniform, origin) == 288);
static_assert(offsetof(WaterUniform, shallow) == 304);
static_assert(offsetof(WaterUniform, deep) == 368);
static_assert(offsetof(WaterUniform, foam) == 432);
static_assert(offsetof(WaterUniform, previous) == 480);
static_assert(offsetof(WaterUniform, jitter) == 544);

// The "water scene copy" uniform (WGSL `Copy`), 80 bytes: the camera's frustum edges, to turn
// a frame texel's depth back into the height of what it sees.
struct CopyUniform {
  math::Vec4 forward{};  // unit, w 0
  math::Vec4 right{};    // to the frustum's right edge, w 0
  math::Vec4 up{};       // to its top edge, w 0
  math::Vec4 eye{};      // w 0
  math::Vec4 depth{};    // near, far, the copy block, 0

  bool operator==(const CopyUniform&) const = default;
};
static_assert(std::is_trivially_copyable_v<CopyUniform> && std::is_standard_layout_v<CopyUniform>);
static_assert(sizeof(CopyUniform) == 80);

// The applied sea as the uniform reads it.
struct SeaFields {
  float sea_level = 0;
  std::uint32_t tiles_per_sample = 0;
  RegionGrid grid{};
};

namespace water {

// The scene copy's height where a texel sees nothing.
inline constexpr float SKY = -1000.0F;
// A chart sample is sea above this (128 / 255), by half a step.
inline constexpr float SHORE = 128.0F / 255.0F;

// The water colours by kind (display-encoded); kind 3 is the sea, which the open sea uses.
inline constexpr std::array<lighting::Colour, 4> SHALLOW{
    {{0x66, 0xb3, 0xa2}, {0x5a, 0xa9, 0xb5}, {0x6f, 0xbf, 0xb0}, {0x5f, 0xb9, 0xb0}}};
inline constexpr std::array<lighting::Colour, 4> DEEP{
    {{0x1a, 0x4f, 0x5e}, {0x15, 0x3f, 0x55}, {0x1f, 0x52, 0x5e}, {0x16, 0x45, 0x58}}};
// #e9f3f0 in linear light.
inline constexpr math::Vec4 FOAM{0.8148467F, 0.8962694F, 0.8713672F, 0};

// Each colour in linear light, w 0.
std::array<math::Vec4, 4> look_colour(const std::array<lighting::Colour, 4>& colours);

// World seconds reduced to [0, 3600) (a negative time counts back from the hour; a result that
// rounds to 3600 is 0).
float clock_seconds(double seconds);

// Half the side of the open-sea ring: 0.7 far, or with fog at most 1.3 × (fog far + d), where
// d is the distance from the eye to the focus.
float ring_half_side(const lighting::DaySample& day, float far, float focus_distance);

WaterUniform pack_water(const WaterView& view, const lighting::DaySample& day,
                        const std::optional<SeaFields>& sea, bool trace);
CopyUniform pack_copy(const WaterView& view, std::uint32_t copy_block);

// The scene copy's size for a frame: each side ceil(side / block), at least 1; a block of 0
// counts as 1.
std::array<std::uint32_t, 2> copy_size(std::uint32_t width, std::uint32_t height,
                                       std::uint32_t block);

// The two runs of a sheet's index run [first, end): the first `sea_count` indices are sea
// (all of them when there are fewer), the rest authored water.
RegionSheet split_sheet(std::uint32_t column, std::uint32_t row, std::uint32_t first,
                        std::uint32_t end, std::uint32_t sea_count);

// A cooked water vertex in the store's form: its ten words, then the origin slot and 0.
GpuWaterVertex gpu_vertex(const qm_assets::WaterVertexRecord& record, std::uint32_t origin);

// Registers a region's sheet (`Water::add_region_sheet`): its vertices, relative to origin slot
// `origin`, and its indices, local to the sheet (checked by the chunk reader); the first
// `sea_count` indices are sea. A sheet without vertices writes nothing but still keeps the open
// sea out of its cell. When a store cannot grow, nothing is registered or kept.
std::expected<WaterSheet, scene::StoreError> register_sheet(
    WaterSheets& sheets, scene::StoreSink& stores, std::uint32_t column, std::uint32_t row,
    std::span<const qm_assets::WaterVertexRecord> vertices, std::span<const std::uint32_t> indices,
    std::uint32_t sea_count, std::uint32_t origin);

// columns × rows bytes, row by row: 1 where a registered sheet's cell lies, else 0. Sheets
// outside the grid are left out.
std::vector<std::uint8_t> resident_map(const std::map<std::uint64_t, RegionSheet>& sheets,
                                       std::uint32_t columns, std::uint32_t rows);

// Why this chart and grid cannot become the open sea on a device whose textures reach
// `max_side` texels a side, as a one-line message; none when they can.
std::optional<std::string> unusable_sea(const SeaChart& chart, const RegionGrid& grid,
                                        std::uint32_t max_side);

}  // namespace water
}  // namespace qm_render::lights
