/*
 * Turns the grid model into light. build groups floored, covered cells into rooms bounded by room
 * walls, keeps the rooms that hold a fitting, and places fill lights in them on a spacing grid,
 * plus extra lights for any room cell the grid leaves out of reach. spread floods each light,
 * sources first and then the given fill lights, over the open cells of its storey with an 8-way
 * shortest-path search that respects light walls. It adds falloff-weighted colour into the night
 * or fill grid and squashes each sum with 1 - exp(-v). Both methods only read the field; one set
 * of storey-sized Flood arrays is reused for every light.
 */
#include "render/lights/field.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/numeric.hpp"

namespace qm_render::lights {

namespace {

// Cost of a diagonal step, √2, so path lengths over the 8-way grid stay close to straight-line
// length.
constexpr double kDiagonal = 1.4142135623730951;
// A path may wind round walls; its length counts a little less than a straight line so that
// light bends round a door frame instead of dying at it.
constexpr double kPathFactor = 0.92;

}  // namespace

// Width and depth are both side, and every grid starts at zero: until the caller sets open and
// cover there are no rooms, and spread carries a light no further than its own cell.
LightField LightField::create(std::uint64_t side, std::uint64_t storeys, const FillSettings& fill) {
  LightField f;
  f.fill = fill;
  f.width = side;
  f.depth = side;
  f.storeys = storeys;
  const std::uint64_t cells = side * side * storeys;
  f.open.assign(cells, 0);
  f.cover.assign(cells, 0);
  f.light_north.assign(cells, 0);
  f.light_west.assign(cells, 0);
  f.room_north.assign(cells, 0);
  f.room_west.assign(cells, 0);
  return f;
}

std::vector<FieldLight> LightField::build() const {
  const std::uint64_t per_storey = width * depth;
  std::vector<std::int32_t> rooms(per_storey * storeys, -1);
  std::vector<std::vector<std::uint64_t>> room_cells;  // by room id, ascending cell index
  std::vector<std::uint64_t> room_storey;
  std::vector<std::uint64_t> stack;
  // A cell joins only while unassigned, floored and covered, so a fitting on an uncovered or
  // floorless cell lights nothing.
  const auto joins = [&](std::uint64_t n) { return rooms[n] < 0 && open[n] != 0 && cover[n] != 0; };
  // Rooms are numbered in scan order, storey by storey, each grown by a depth-first search on an
  // explicit stack; only same-storey neighbours are visited, so no room spans storeys.
  for (std::uint64_t s = 0; s < storeys; ++s) {
    const std::uint64_t base = s * per_storey;
    for (std::uint64_t i = 0; i < per_storey; ++i) {
      const std::uint64_t start = base + i;
      if (!joins(start)) continue;
      const auto id = static_cast<std::int32_t>(room_cells.size());
      room_cells.emplace_back();
      room_storey.push_back(s);
      rooms[start] = id;
      stack.push_back(start);
      while (!stack.empty()) {
        const std::uint64_t c = stack.back();
        stack.pop_back();
        const std::uint64_t x = (c - base) % width, z = (c - base) / width;
        const auto visit = [&](std::uint64_t n) {
          if (joins(n)) {
            rooms[n] = id;
            stack.push_back(n);
          }
        };
        // A wall belongs to the north or west edge of its cell: stepping west or north reads c's
        // own flag, stepping east or south reads the neighbour's.
        if (x > 0 && room_west[c] == 0) visit(c - 1);
        if (x + 1 < width && room_west[c + 1] == 0) visit(c + 1);
        if (z > 0 && room_north[c] == 0) visit(c - width);
        if (z + 1 < depth && room_north[c + width] == 0) visit(c + width);
      }
    }
  }
  // A second scan of the rooms array lists each room's cells in ascending index order, which the
  // depth-first order does not give; the placement passes below visit cells row by row because of
  // it.
  for (std::uint64_t c = 0; c < rooms.size(); ++c) {
    if (rooms[c] >= 0) room_cells[static_cast<std::size_t>(rooms[c])].push_back(c);
  }

  std::vector<std::uint8_t> lit(room_cells.size(), 0);
  // Fittings outside the grid are skipped, and several fittings in one room light it just as one
  // does.
  for (const Fitting& f : fittings) {
    if (f.storey >= storeys || f.z < 0 || static_cast<std::uint64_t>(f.z) >= depth || f.x < 0 ||
        static_cast<std::uint64_t>(f.x) >= width) {
      continue;
    }
    const std::int32_t room =
        rooms[cell(f.storey, static_cast<std::uint64_t>(f.x), static_cast<std::uint64_t>(f.z))];
    if (room >= 0) lit[static_cast<std::size_t>(room)] = 1;
  }

  // Example: spacing 4 gives s = 4, radius max(4.8, 3) = 4.8, half = 2 and reach = 2, so grid
  // lights sit where x % 4 == 2 and z % 4 == 2 and each claims a 5 x 5 square. A spacing that
  // rounds below 2 becomes s = 1: half 0, reach 1, radius 3, and every room cell gets a light.
  std::int64_t s = qm::saturate_cast<std::int64_t>(std::round(fill.spacing));
  if (s < 2) s = 1;
  const double radius = std::max(1.2 * static_cast<double>(s), 3.0);
  const std::int64_t half = s / 2;
  const std::int64_t reach = s - half;

  // Storey-sized and shared by all rooms; each room's clearing pass returns it to all zeros before
  // the next room.
  std::vector<std::uint8_t> served(per_storey, 0);
  // Marks the square of side 2 * reach + 1 round (x, z), clipped to the grid; it ignores walls and
  // room bounds, so it can mark cells of other rooms until the clearing pass undoes it.
  const auto mark_square = [&](std::int64_t x, std::int64_t z, std::uint8_t value) {
    const auto w = static_cast<std::int64_t>(width), d = static_cast<std::int64_t>(depth);
    for (std::int64_t zz = std::max<std::int64_t>(z - reach, 0); zz <= std::min(z + reach, d - 1);
         ++zz) {
      for (std::int64_t xx = std::max<std::int64_t>(x - reach, 0); xx <= std::min(x + reach, w - 1);
           ++xx) {
        served[static_cast<std::uint64_t>(zz * w + xx)] = value;
      }
    }
  };

  std::vector<FieldLight> lights;
  for (std::size_t room = 0; room < room_cells.size(); ++room) {
    if (lit[room] == 0) continue;
    const std::uint64_t storey = room_storey[room];
    const std::uint64_t base = storey * per_storey;
    const auto place = [&](std::int64_t x, std::int64_t z) {
      lights.push_back({.x = x,
                        .z = z,
                        .storey = storey,
                        .colour = fill.colour,
                        .radius = radius,
                        .strength = 1.0,
                        .channel = Channel::Fill});
      mark_square(x, z, 1);
    };
    const auto coords = [&](std::uint64_t c) {
      return std::pair{static_cast<std::int64_t>((c - base) % width),
                       static_cast<std::int64_t>((c - base) / width)};
    };
    for (const std::uint64_t c : room_cells[room]) {
      const auto [x, z] = coords(c);
      if (x % s == half && z % s == half) place(x, z);
    }
    // Any room cell whose distance in x or z to every light placed so far exceeds reach gets its
    // own light, which then covers its neighbours; a lit room with no grid cell therefore still
    // gets at least one light.
    for (const std::uint64_t c : room_cells[room]) {
      if (served[c - base] == 0) {
        const auto [x, z] = coords(c);
        place(x, z);
      }
    }
    // Every light stands on a room cell, so clearing the square round each room cell wipes every
    // square this room set.
    for (const std::uint64_t c : room_cells[room]) {
      const auto [x, z] = coords(c);
      mark_square(x, z, 0);
    }
  }
  return lights;
}

// Working arrays of one storey, sized once and reset through the touched list.
struct LightField::Flood {
  // Infinity means not yet reached by the current light; relax adds a cell to touched when it
  // first leaves infinity.
  std::vector<float> distance;
  std::vector<std::uint8_t> queued;
  std::vector<std::uint64_t> ring;  // room for one storey's cells; each cell queued at most once
  // head and count make ring a circular queue; since a cell already waiting is never pushed again,
  // count stays within ring.size().
  std::size_t head = 0;
  std::size_t count = 0;
  std::vector<std::uint64_t> touched;

  void push(std::uint64_t c) {
    ring[(head + count) % ring.size()] = c;
    ++count;
    queued[c] = 1;
  }
  // Clearing the flag lets relax queue the cell again if a shorter path to it turns up later.
  std::uint64_t pop() {
    const std::uint64_t c = ring[head];
    head = (head + 1) % ring.size();
    --count;
    queued[c] = 0;
    return c;
  }
};

// With a first-in first-out queue and dearer diagonal steps, a cell can be improved after it was
// popped; relax keeps the best length so far and requeues on improvement, so the flood ends with
// the shortest lengths inside its cut-offs.
void LightField::relax(Flood& flood, const FieldLight& light, std::uint64_t base, std::uint64_t c,
                       std::int64_t dx, std::int64_t dz, double d, double step) const {
  const auto xc = static_cast<std::int64_t>(c % width), zc = static_cast<std::int64_t>(c / width);
  const std::uint64_t n =
      static_cast<std::uint64_t>((zc + dz) * static_cast<std::int64_t>(width) + xc + dx);
  // Floorless cells stop the flood; walls were checked by the caller.
  if (open[base + n] == 0) return;
  const double p = d + step;
  // Both the shortened path length and the straight-line distance must stay under the radius, so
  // light neither travels far round walls nor leaves its circle.
  if (kPathFactor * p >= light.radius) return;
  const auto ex = static_cast<double>(xc + dx - light.x),
             ez = static_cast<double>(zc + dz - light.z);
  if (ex * ex + ez * ez >= light.radius * light.radius) return;
  if (p >= static_cast<double>(flood.distance[n])) return;
  if (std::isinf(flood.distance[n])) flood.touched.push_back(n);
  flood.distance[n] = static_cast<float>(p);
  // A cell already waiting keeps its place and reads the new distance when popped.
  if (flood.queued[n] == 0) flood.push(n);
}

SpreadGrids LightField::spread(std::span<const FieldLight> fill_lights) const {
  const std::uint64_t per_storey = width * depth;
  SpreadGrids out;
  out.width = width;
  out.depth = depth;
  out.storeys = storeys;
  out.night.assign(per_storey * storeys * 3, 0.0f);
  out.fill.assign(per_storey * storeys * 3, 0.0f);
  // An empty storey would leave ring empty, and push and pop index modulo ring.size().
  if (per_storey == 0) return out;

  Flood flood;
  flood.distance.assign(per_storey, std::numeric_limits<float>::infinity());
  flood.queued.assign(per_storey, 0);
  flood.ring.assign(per_storey, 0);

  const auto flood_light = [&](const FieldLight& light) {
    if (light.x < 0 || static_cast<std::uint64_t>(light.x) >= width || light.z < 0 ||
        static_cast<std::uint64_t>(light.z) >= depth || light.storey >= storeys) {
      return;
    }
    std::vector<float>& target = light.channel == Channel::Fill ? out.fill : out.night;
    const std::uint64_t base = light.storey * per_storey;
    const auto seed =
        static_cast<std::uint64_t>(light.z) * width + static_cast<std::uint64_t>(light.x);
    // The seed is touched even without a floor, so a light always reaches its own cell.
    flood.distance[seed] = 0.0f;
    flood.touched.push_back(seed);
    flood.push(seed);
    const auto lw = [&](std::uint64_t c) { return light_west[base + c] != 0; };
    const auto ln = [&](std::uint64_t c) { return light_north[base + c] != 0; };
    while (flood.count > 0) {
      const std::uint64_t c = flood.pop();
      const double d = flood.distance[c];
      const std::uint64_t x = c % width, z = c / width;
      const bool east = x + 1 < width && !lw(c + 1);
      const bool west = x > 0 && !lw(c);
      const bool south = z + 1 < depth && !ln(c + width);
      const bool north = z > 0 && !ln(c);
      if (east) relax(flood, light, base, c, 1, 0, d, 1.0);
      if (west) relax(flood, light, base, c, -1, 0, d, 1.0);
      if (south) relax(flood, light, base, c, 0, 1, d, 1.0);
      if (north) relax(flood, light, base, c, 0, -1, d, 1.0);
      // A diagonal needs both straight moves open and both far edges of the corner wall-free, so
      // light never slips between walls meeting at a corner; for south-east these are the north
      // and west edges of cell c + width + 1.
      if (east && south && !ln(c + width + 1) && !lw(c + width + 1)) {
        relax(flood, light, base, c, 1, 1, d, kDiagonal);
      }
      if (west && south && !ln(c + width - 1) && !lw(c + width)) {
        relax(flood, light, base, c, -1, 1, d, kDiagonal);
      }
      if (east && north && !ln(c + 1) && !lw(c - width + 1)) {
        relax(flood, light, base, c, 1, -1, d, kDiagonal);
      }
      if (west && north && !ln(c - 1) && !lw(c - width)) {
        relax(flood, light, base, c, -1, -1, d, kDiagonal);
      }
    }
    // Resetting each touched cell to infinity here readies the shared arrays for the next light;
    // queued is already clear because the queue drained.
    for (const std::uint64_t c : flood.touched) {
      const auto dx = static_cast<double>(static_cast<std::int64_t>(c % width) - light.x);
      const auto dz = static_cast<double>(static_cast<std::int64_t>(c / width) - light.z);
      // The larger of straight-line and shortened path length: open floor falls off by true
      // distance, light round a wall by its route. Example at radius 4.8: a cell 2 away reached by
      // a 4-long path gets e = max(2, 3.68) = 3.68.
      const double e = std::max(std::hypot(dx, dz), kPathFactor * flood.distance[c]);
      flood.distance[c] = std::numeric_limits<float>::infinity();
      if (e < light.radius) {
        // Quadratic falloff from strength at the light to zero at the radius; continuing the
        // example, k = (1 - 3.68 / 4.8)^2 ≈ 0.054 times strength, against 0.340 for a straight
        // path with e = 2.
        const double k = (1.0 - e / light.radius) * (1.0 - e / light.radius) * light.strength;
        float* rgb = &target[(base + c) * 3];
        for (std::size_t i = 0; i < 3; ++i) {
          rgb[i] = static_cast<float>(static_cast<double>(rgb[i]) + light.colour[i] * k);
        }
      }
    }
    flood.touched.clear();
  };
  for (const FieldLight& light : sources) flood_light(light);
  for (const FieldLight& light : fill_lights) flood_light(light);

  // Maps a sum v ≥ 0 into [0, 1): v = 1 gives 0.632 and v = 3 gives 0.950, so overlapping lights
  // approach but never pass full brightness.
  for (float& v : out.night) v = static_cast<float>(1.0 - std::exp(-static_cast<double>(v)));
  for (float& v : out.fill) v = static_cast<float>(1.0 - std::exp(-static_cast<double>(v)));
  return out;
}

}  // namespace qm_render::lights
