#pragma once
// The grid model of the light window: per storey, which cells have a floor, which are
// covered, where walls stand, and which lights and fittings are there. `build` finds the lit
// rooms and places fill lights in them; `spread` floods every light through the open cells of
// its storey, round walls, into a night and a fill grid.

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <tuple>
#include <vector>

namespace qm_render::lights {

enum class Channel : std::uint8_t { Night = 0, Fill = 1 };

struct FieldLight {
  std::int64_t x = 0;
  std::int64_t z = 0;
  std::uint64_t storey = 0;
  std::array<double, 3> colour{};  // linear
  double radius = 0;               // tiles
  double strength = 0;
  Channel channel = Channel::Night;
};

struct FillSettings {
  std::array<double, 3> colour{};  // linear
  double spacing = 0;              // tiles between placed fill lights
};

struct Fitting {
  std::int64_t x = 0;
  std::int64_t z = 0;
  std::uint64_t storey = 0;
};

// Three f32 (r, g, b) per cell, in cell order, for both channels.
struct SpreadGrids {
  std::vector<float> night;
  std::vector<float> fill;
  std::uint64_t width = 0;
  std::uint64_t depth = 0;
  std::uint64_t storeys = 0;
};

// Key of a halo spot: (x, z, storey).
using HaloKey = std::tuple<std::int64_t, std::int64_t, std::uint64_t>;

// A cell is storey * width * depth + z * width + x. The north edge of (x, z) is the one it
// shares with (x, z - 1), its west edge the one shared with (x - 1, z).
struct LightField {
  FillSettings fill;
  std::vector<std::uint8_t> open;  // a floor exists
  std::vector<std::uint8_t> cover;
  std::vector<std::uint8_t> light_north;  // a wall on the north edge stops light
  std::vector<std::uint8_t> light_west;
  std::vector<std::uint8_t> room_north;  // a wall on the north edge separates rooms
  std::vector<std::uint8_t> room_west;
  std::vector<FieldLight> sources;
  std::vector<Fitting> fittings;
  std::uint64_t width = 0;
  std::uint64_t depth = 0;
  std::uint64_t storeys = 0;
  std::vector<std::int64_t> planes;                     // plane id of each storey, ascending
  std::vector<float> floors;                            // metres; -1000 where none
  std::map<HaloKey, std::array<double, 3>> halo_spots;  // window coordinates

  // Zeroed grids of side x side x storeys cells and empty lists.
  static LightField create(std::uint64_t side, std::uint64_t storeys, const FillSettings& fill);

  // The fill lights of the lit rooms (rooms with a fitting), storey by storey.
  std::vector<FieldLight> build() const;

  // Floods `sources`, then `fill_lights`, and maps every value v to 1 - exp(-v).
  SpreadGrids spread(std::span<const FieldLight> fill_lights) const;

  std::uint64_t cell(std::uint64_t storey, std::uint64_t x, std::uint64_t z) const {
    return storey * width * depth + z * width + x;
  }

 private:
  struct Flood;
  // One step of the flood: offers neighbour (cx + dx, cz + dz) of cell c a path of d + step.
  void relax(Flood& flood, const FieldLight& light, std::uint64_t storey_base, std::uint64_t c,
             std::int64_t dx, std::int64_t dz, double d, double step) const;
};

}  // namespace qm_render::lights
