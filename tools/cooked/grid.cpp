/*
 * Builds cooked folders for a grid of regions laid on one sloped plane, each region holding a
 * small test town. grid_placement turns a grid column and row into a world corner and a region
 * name. region_at samples the shared ramp for heights, and chunk_at fills a ChunkSpec with a
 * building, roof tiles, doors, lamps, a ground mesh, a pond, sounds, an ambient plume and lights,
 * all placed relative to the region's side. grid_cooked_folder encodes every region together with
 * the lamp mesh and textures that the chunks name by string. recook_asset swaps one asset's bytes
 * on disk, then bumps the revision and rewrites the manifest.
 */
#include "tools/cooked/grid.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "base/bytes.hpp"

namespace qm_cooked {

using namespace qm_assets;

namespace {

// The chunk's string table, by index.
enum GridString : std::uint32_t {
  // The enumerators are indices into c.strings and also the string ids stored in records (terrain
  // textures, lamp name, sounds, door names), so their order must match how chunk_at fills the
  // table; kStringCount sizes it.
  kGrass,
  kRock,
  kModel,
  kSteps,
  kSurf,
  kWood,
  kHum,
  kSwing,
  kSlide,
  kVanish,
  kStringCount,
};

// Every region carries one ring of samples outside its cells: with side 16 a row has 16 + 2 + 1 =
// 19 samples.
constexpr std::uint32_t kBorder = 1;
// Kinds of ambient source (word 3 of the record).
constexpr std::uint32_t kSteam = 0;
constexpr std::uint32_t kSmoke = 1;
constexpr float kStoreyHeight = 3.0f;

// Records keep floats in integer words, so the float's raw bits are stored, not a converted value.
std::uint32_t bits(float value) { return std::bit_cast<std::uint32_t>(value); }

// Rows of (x, y, z, translation) moving a piece to (x, y, z).
std::array<float, 12> placed_at(float x, float y, float z) {
  // Row-major 3 x 4: an identity rotation with the translation in the fourth column of each row.
  return {1, 0, 0, x, 0, 1, 0, y, 0, 0, 1, z};
}

// A region's content; its corner is (corner_x, corner_z) and it spans `side` units.
struct Placement {
  std::int32_t corner_x = 0;
  std::int32_t corner_z = 0;
  std::uint32_t side = 0;
  std::string name;
};

// Samples the shared ramp, so neighbouring regions agree along their edges: sample (x, z) lies at
// world (corner_x + x - 1, corner_z + z - 1), so for corner (16, 0) sample 0 sits at x = 15,
// inside the left neighbour.
RegionSpec region_at(const GridSpec& layout, const Placement& at) {
  RegionSpec region{.cells = at.side, .border = kBorder, .height = 0.0f, .strings = {"ground"}};
  const std::uint32_t samples = at.side + 2 * kBorder + 1;
  region.heights.reserve(std::size_t{samples} * samples);
  for (std::uint32_t z = 0; z < samples; ++z) {
    for (std::uint32_t x = 0; x < samples; ++x) {
      region.heights.push_back(grid_height(layout, static_cast<double>(at.corner_x) + x - kBorder,
                                           static_cast<double>(at.corner_z) + z - kBorder));
    }
  }
  return region;
}

ChunkSpec chunk_at(const GridSpec& layout, const Placement& at) {
  // The positions below need room inside the region: with side 8 the centre is 4, the building
  // covers units 3 to 5, the doors stand on row 6, the lamps on row 5 and the plume at unit (4,
  // 4). The check reads layout.cell, not at.side.
  if (layout.cell < 8) throw std::runtime_error("a grid region needs a side of at least 8 units");
  const GridNames names = grid_names(layout);
  const std::uint32_t side = at.side;
  const auto ground = [&](std::uint32_t x, std::uint32_t z) {
    return grid_height(layout, static_cast<double>(at.corner_x) + x,
                       static_cast<double>(at.corner_z) + z);
  };

  ChunkSpec c;
  c.header.tiles_x = side;
  c.header.tiles_z = side;
  // The region's world corner goes into the header's carried bytes as two little-endian 32-bit
  // integers, x at byte 0 and z at byte 4.
  qm::store_le<std::int32_t>(reinterpret_cast<std::byte*>(c.header.carried_0.data()), at.corner_x);
  qm::store_le<std::int32_t>(reinterpret_cast<std::byte*>(c.header.carried_0.data()) + 4,
                             at.corner_z);
  const std::uint64_t tiles = c.header.tile_count();

  c.strings.resize(kStringCount);
  c.strings[kGrass] = names.grass;
  c.strings[kRock] = names.rock;
  c.strings[kModel] = names.model;
  c.strings[kSteps] = fmt::format("sound:{}-steps", layout.key);
  c.strings[kSurf] = fmt::format("sound:{}-surf", layout.key);
  c.strings[kWood] = fmt::format("sound:{}-wood", layout.key);
  c.strings[kHum] = fmt::format("sound:{}-hum", layout.key);
  c.strings[kSwing] = at.name + ":swing";
  c.strings[kSlide] = at.name + ":slide";
  c.strings[kVanish] = at.name + ":vanish";

  // Only slots 0 and 1 are set; the other ten of the twelve slots keep their default values.
  c.terrain_slots[0] = {.texture = kGrass, .scale = 0.25f, .mean_colour = {0.3f, 0.5f, 0.2f}};
  c.terrain_slots[1] = {.texture = kRock, .scale = 0.5f, .mean_colour = {0.5f, 0.5f, 0.5f}};

  // Piece indices are positions in this list: 0 a 3-unit rock box for the building, 1 a 1-unit
  // two-submesh rock box for roof tiles, 2 an untextured 1-unit box for doors, and the ground
  // becomes piece 3 below, so the order must not change.
  c.pieces.push_back(mesh_file(box_mesh({.half_size = 1.5f, .texture = names.rock})));
  c.pieces.push_back(
      mesh_file(box_mesh({.half_size = 0.5f, .submeshes = 2, .texture = names.rock})));
  c.pieces.push_back(mesh_file(box_mesh({.half_size = 0.5f})));

  // The building stands on the 3 x 3 units around the centre; its roof is storey 1.
  const std::uint32_t centre = side / 2;
  const float floor = ground(centre, centre);
  InstanceRecord house;
  house.piece = 0;
  // Lifted by its half size of 1.5 so the 3-unit box rests on the ground at the centre.
  house.transform = placed_at(static_cast<float>(centre), floor + 1.5f, static_cast<float>(centre));
  house.flags = 1;  // casts shadows
  house.reach = 64.0f;
  c.instances.push_back(house);
  // Nine roof tiles over units centre - 1 to centre + 1: each 1-unit box is centred half a unit
  // above storey height, so it spans floor + 3 to floor + 4, and its cover record gives that top,
  // floor + 4, for the unit.
  for (std::uint32_t dz = 0; dz < 3; ++dz) {
    for (std::uint32_t dx = 0; dx < 3; ++dx) {
      const std::uint32_t ux = centre - 1 + dx, uz = centre - 1 + dz;
      InstanceRecord roof;
      roof.piece = 1;
      roof.transform =
          placed_at(static_cast<float>(ux), floor + kStoreyHeight + 0.5f, static_cast<float>(uz));
      roof.excluded = 1;  // above the ground: not counted for its height range
      roof.group = 1;
      roof.anchor_x = static_cast<std::int32_t>(ux);
      roof.anchor_z = static_cast<std::int32_t>(uz);
      c.instances.push_back(roof);
      c.cover.push_back(CoverRecord{{ux, uz, 1, bits(floor + kStoreyHeight + 1.0f)}});
    }
  }
  // The instances so far are the house and nine roof tiles, so the doors become instances 10, 11
  // and 12; the door leaves below refer to them through this index.
  const auto first_door = static_cast<std::uint32_t>(c.instances.size());
  for (std::uint32_t d = 0; d < 3; ++d) {
    InstanceRecord door;
    door.piece = 2;
    door.transform =
        placed_at(static_cast<float>(centre - 1 + d), floor + 0.5f, static_cast<float>(centre + 2));
    door.palette = 0;
    c.instances.push_back(door);
  }
  // With side 16 the two lamps stand at units (2, 13) and (13, 13); they name the lamp mesh by
  // string index kModel instead of using a piece.
  for (const std::uint32_t lamp_x : {2u, side - 3}) {
    InstanceRecord lamp;
    lamp.name = kModel;
    lamp.transform = placed_at(static_cast<float>(lamp_x), ground(lamp_x, side - 3) + 0.25f,
                               static_cast<float>(side - 3));
    lamp.tint = 0xFF40C0FF;
    lamp.flags = 1 | (64u << 8);  // casts shadows, sways a little
    c.instances.push_back(lamp);
  }
  // The ground the renderer draws: piece 3, a flat 4 x 4 grid stretched over the region's side
  // and sheared onto the ramp (y = base + slope_x x + slope_z z in world units), always within
  // reach. Coarse, to keep the region small: the ramp is a plane, so four quads a side match it.
  {
    constexpr std::uint32_t kQuads = 4;
    MeshData ground_mesh = grid_mesh(kQuads, false);
    ground_mesh.levels = {0.0f};
    // One level and one draw range covering all 4 x 4 x 6 = 96 indices.
    ground_mesh.draw_ranges = {{0, kQuads * kQuads * 6}};
    ground_mesh.materials[0].base_colour = {0.35f, 0.55f, 0.25f, 1.0f};
    c.pieces.push_back(mesh_file(ground_mesh));
    // stretch = side / 4, so 4 for side 16. The middle transform row adds stretch * slope to y per
    // grid unit in x and z, which gives the slope per world unit, plus the height at the region's
    // corner.
    const float stretch = static_cast<float>(side) / kQuads;
    InstanceRecord land;
    land.piece = 3;
    land.transform = {
        stretch, 0, 0,       0, stretch * layout.slope_x, 1, stretch * layout.slope_z, ground(0, 0),
        0,       0, stretch, 0};
    land.reach = std::numeric_limits<float>::max();
    c.instances.push_back(land);
  }
  // A single palette; the doors' palette = 0 selects it.
  c.tints = {TintRecord{{0xFF2050A0, 0xFF80C040, 0, 0, 0}}};

  // Door leaves of the three motions: swing 90 degrees, slide 1 unit, vanish.
  const std::array<std::pair<GridString, float>, 3> leaves = {
      {{kSwing, 90.0f}, {kSlide, 1.0f}, {kVanish, 0.0f}}};
  // Kind d pairs with leaves[d]: kind 0 swings 90, kind 1 slides 1 unit and kind 2 vanishes. Word
  // 0 holds that amount, and words 1 to 12 copy the door instance's own transform as the hinge.
  for (std::uint32_t d = 0; d < 3; ++d) {
    DoorLeafRecord leaf{.instance = first_door + d, .name = leaves[d].first, .kind = d};
    leaf.words_12[0] = bits(leaves[d].second);
    const std::array<float, 12> hinge = c.instances[first_door + d].transform;
    for (std::size_t w = 0; w < 12; ++w) leaf.words_12[1 + w] = bits(hinge[w]);
    c.door_leaves.push_back(leaf);
  }

  // A pond over units (1..2, 1..2): a sea quad, then an authored quad above it.
  const float pond = ground(1, 1) - 0.25f;
  // Eight vertices: the sea quad (0 to 3, kind 1) a quarter unit below the ground at (1, 1), then
  // the authored quad (4 to 7, kind 2) a tenth higher; both span x and z from 1 to 3.
  for (const auto& [y, kind] : {std::pair{pond, 1u}, std::pair{pond + 0.1f, 2u}}) {
    for (const auto& [x, z] : {std::pair{1.0f, 1.0f}, {3.0f, 1.0f}, {3.0f, 3.0f}, {1.0f, 3.0f}}) {
      c.water_vertices.push_back({{x, y, z}, 0.5f, {0.1f, 0.3f, 0.5f, 0.8f}, 0.0f, kind});
    }
  }
  // The first six indices draw the sea quad and the last six the authored one.
  c.water_indices = {0, 1, 2, 0, 2, 3, 4, 5, 6, 4, 6, 7};
  c.header.min_water_indices = 6;  // the sea's share

  const auto in_pond = [](std::uint32_t x, std::uint32_t z) {
    return x >= 1 && x <= 2 && z >= 1 && z <= 2;
  };
  const auto in_building = [&](std::uint32_t x, std::uint32_t z) {
    // Written as x + 1 >= centre rather than x >= centre - 1 so that no unsigned subtraction is
    // needed; it accepts units centre - 1 to centre + 1 on both axes.
    return x + 1 >= centre && x <= centre + 1 && z + 1 >= centre && z <= centre + 1;
  };
  c.tile_sounds.reserve(tiles);
  c.drift_looks.reserve(tiles);
  for (std::uint32_t z = 0; z < side; ++z) {
    for (std::uint32_t x = 0; x < side; ++x) {
      // Every tile gets the step sound, and pond tiles also get the surf sound; the last word is
      // the tile's row-major index as a float, e.g. 17 for (1, 1) with side 16.
      c.tile_sounds.push_back(TileSoundRecord{{kSteps, in_pond(x, z) ? kSurf : kNoString},
                                              bits(static_cast<float>(z * side + x))});
      // A colour ramp across the region: with side 16, unit x = 15 gives 15 * 255 / 16 = 239.
      c.drift_looks.push_back(
          DriftLookRecord{{static_cast<std::uint8_t>(x * 255 / side),
                           static_cast<std::uint8_t>(z * 255 / side), 96, 255}});
    }
  }
  for (const CoverRecord& roof : c.cover) {
    // Each roof unit, taken from the cover record's x and z words, gets the wood sound; a final
    // record at (0, 0) carries no sound.
    c.surface_sounds.push_back(SurfaceSoundRecord{{roof.words[0], roof.words[1], 1}, kWood});
  }
  c.surface_sounds.push_back(SurfaceSoundRecord{{0, 0, 1}, kNoString});
  EmitterRecord hum{.words_0 = {bits(2.0f), bits(2.0f), bits(6.0f)}, .sound = kHum};
  hum.words_16 = {bits(0.8f), bits(1.0f), 1, 0};
  c.emitters = {hum};
  // A plume the ambient particles draw whole, at any hour: full strength (every sprite of its
  // slot), 3 m high and half a metre wide, on the ground storey. Smoke where the region's
  // column and row add up to an odd number, steam elsewhere.
  AmbientSourceRecord ambient;
  ambient.words[0] = bits(static_cast<float>(side - 4));
  ambient.words[1] = bits(ground(side - 4, 4) + 1.0f);
  ambient.words[2] = bits(4.0f);
  const std::int32_t cell = static_cast<std::int32_t>(layout.cell);
  // The region's grid column plus row picks the kind: corner (16, 0) with cell 16 gives 1 + 0,
  // which is odd, so smoke; the whole-area region at corner (0, 0) gets steam.
  ambient.words[3] = (at.corner_x / cell + at.corner_z / cell) % 2 != 0 ? kSmoke : kSteam;
  ambient.words[4] = bits(6.0f);  // strength: a share of min(6 / 6, 1)
  ambient.words[5] = bits(3.0f);  // rise height
  ambient.words[6] = bits(0.5f);  // spread
  ambient.words[7] = 15;          // dawn, day, dusk and night
  ambient.words[9] = side - 4;    // its unit, for the roofs' test
  ambient.words[10] = 4;
  c.ambient_sources = {ambient};

  // Light planes 0 (the ground) and 1 (storey 1, only over the building).
  c.light_planes = {0, 1};
  // Two planes of one value per tile: indices 0 to tiles - 1 for plane 0, then tiles onward for
  // plane 1, where -500 marks tiles with no storey 1. light_cover is also two planes long, but
  // only its first half is set, marking building tiles, and the second half stays zero.
  c.light_elevations.resize(tiles * 2);
  c.light_cover.resize(tiles * 2);
  for (std::uint32_t z = 0; z < side; ++z) {
    for (std::uint32_t x = 0; x < side; ++x) {
      const std::size_t t = std::size_t{z} * side + x;
      const bool indoors = in_building(x, z);
      c.light_elevations[t] = ground(x, z);
      c.light_elevations[tiles + t] = indoors ? floor + kStoreyHeight : -500.0f;
      c.light_cover[t] = std::byte{indoors ? std::uint8_t{1} : std::uint8_t{0}};
    }
  }
  // The light, its fitting and the halo all sit on the centre tile; the halo hangs at floor + 2.5,
  // half a unit under the roof tiles.
  LightSourceRecord source;
  source.tile_x = static_cast<std::int32_t>(centre);
  source.tile_z = static_cast<std::int32_t>(centre);
  source.values_16 = {1.0f, 0.8f};
  source.value_24 = 0.5f;  // a warm colour
  source.value_28 = 6.0f;  // radius
  source.value_32 = 1.0f;  // strength
  c.light_sources = {source};
  c.light_fittings = {LightFittingRecord{.tile_x = source.tile_x, .tile_z = source.tile_z}};
  HaloRecord halo;
  halo.position = {static_cast<float>(centre), floor + 2.5f, static_cast<float>(centre)};
  halo.words_12 = {bits(0.5f), bits(1.0f), bits(0.8f), bits(0.5f), 1};
  halo.tile_x = source.tile_x;
  halo.tile_z = source.tile_z;
  halo.word_44 = 1;  // indoors
  c.halos = {halo};
  return c;
}

// Grid column x and row y map to world corner (x * cell, y * cell): with cell 16, (2, 1) gives
// corner (32, 16).
Placement grid_placement(const GridSpec& layout, std::uint32_t x, std::uint32_t y) {
  return {.corner_x = static_cast<std::int32_t>(x * layout.cell),
          .corner_z = static_cast<std::int32_t>(y * layout.cell),
          .side = layout.cell,
          .name = grid_region_name(layout, x, y)};
}

// Adds one to the trailing number, so "r1" becomes "r2" and "r09" becomes "r10". With no trailing
// digits, or more than nine of them, "-2" is appended instead ("rev" becomes "rev-2"). At most
// nine digits keeps the number well within unsigned long.
std::string bumped(std::string_view revision) {
  std::size_t digits = revision.size();
  while (digits > 0 && std::isdigit(static_cast<unsigned char>(revision[digits - 1]))) --digits;
  if (digits == revision.size() || revision.size() - digits > 9) {
    return std::string(revision) + "-2";
  }
  const auto number = std::stoul(std::string(revision.substr(digits)));
  return fmt::format("{}{}", revision.substr(0, digits), number + 1);
}

}  // namespace

GridNames grid_names(const GridSpec& layout) {
  return {.model = fmt::format("mesh:{}-lamp", layout.key),
          .grass = fmt::format("texture:{}-grass", layout.key),
          .rock = fmt::format("texture:{}-rock", layout.key),
          .metal = fmt::format("texture:{}-metal", layout.key)};
}

std::string grid_region_name(const GridSpec& layout, std::uint32_t x, std::uint32_t y) {
  // Zero-padded to two digits: key "town", x 3 and y 12 give "region:town-0312"; indices above 99
  // print all their digits.
  return fmt::format("region:{}-{:02}{:02}", layout.key, x, y);
}

float grid_height(const GridSpec& layout, double x, double z) {
  // Computed in double and narrowed once, so every caller sampling the same world point gets the
  // same float.
  return static_cast<float>(layout.base + layout.slope_x * x + layout.slope_z * z);
}

// Matches chunk_at's centre for grid regions, whose side is cell; the whole-area region centres
// its building at its own side / 2 instead.
std::uint32_t grid_building_centre(const GridSpec& layout) { return layout.cell / 2; }

RegionSpec grid_region(const GridSpec& layout, std::uint32_t x, std::uint32_t y) {
  return region_at(layout, grid_placement(layout, x, y));
}

ChunkSpec grid_chunk(const GridSpec& layout, std::uint32_t x, std::uint32_t y) {
  return chunk_at(layout, grid_placement(layout, x, y));
}

// Regions are added column by column (x outer, y inner). Then come the lamp mesh, the grass, rock
// and metal textures (32, 16 and 8 texels square, two levels each), and last the optional
// whole-area region.
CookedFolder grid_cooked_folder(const GridSpec& layout) {
  CookedFolder folder;
  folder.revision = layout.revision;
  for (std::uint32_t x = 0; x < layout.columns; ++x) {
    for (std::uint32_t y = 0; y < layout.rows; ++y) {
      const Placement at = grid_placement(layout, x, y);
      folder.assets.push_back({.name = at.name,
                               .kind = "region",
                               .bytes = region_file(region_at(layout, at), chunk_at(layout, at))});
    }
  }
  const GridNames names = grid_names(layout);
  folder.assets.push_back(
      {.name = names.model,
       .kind = "mesh",
       .bytes = mesh_file(box_mesh({.half_size = 0.25f, .texture = names.metal}))});
  const std::array<std::pair<const std::string*, std::uint32_t>, 3> textures = {
      {{&names.grass, 32}, {&names.rock, 16}, {&names.metal, 8}}};
  for (const auto& [name, side] : textures) {
    folder.assets.push_back({.name = *name,
                             .kind = "texture",
                             .bytes = texture_file({.width = side, .height = side, .levels = 2})});
  }
  if (layout.whole_asset) {
    // One region from (0, 0) whose side follows the longer grid dimension: cell 16 with 3 columns
    // and 2 rows gives 48. Its heights come from the same ramp.
    const Placement at{.side = layout.cell * std::max(layout.columns, layout.rows),
                       .name = *layout.whole_asset};
    folder.assets.push_back({.name = at.name,
                             .kind = "region",
                             .bytes = region_file(region_at(layout, at), chunk_at(layout, at))});
  }
  return folder;
}

std::string recook_asset(const std::filesystem::path& dir, CookedFolder& folder,
                         std::string_view name, Bytes bytes) {
  // Only the first asset with that name is replaced.
  const auto asset = std::find_if(folder.assets.begin(), folder.assets.end(),
                                  [&](const CookedAsset& a) { return a.name == name; });
  if (asset == folder.assets.end()) {
    throw std::runtime_error(fmt::format("no asset {} to recook", name));
  }
  asset->bytes = std::move(bytes);
  write_cooked_file(dir / cooked_file_of(*asset), asset->bytes);
  // A folder with no revision counts as "r1", so its first recook gives "r2". The asset's file is
  // already written before the manifest carrying the new revision.
  folder.revision = bumped(folder.revision.value_or("r1"));
  const std::string manifest = manifest_json(folder);
  write_cooked_file(
      dir / "manifest.json",
      std::span(reinterpret_cast<const std::byte*>(manifest.data()), manifest.size()));
  // folder now holds the new bytes and revision, so a later recook bumps from here.
  return *folder.revision;
}

}  // namespace qm_cooked
