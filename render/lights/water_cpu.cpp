#include "render/lights/water_cpu.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <cmath>

#include "render/math.hpp"

namespace qm_render::lights::water {
namespace {

using math::with_w;

float length(const math::Vec3& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

using math::cross;
using math::scaled;

float focus_distance(const WaterView& view) {
  return length(
      {view.focus[0] - view.eye[0], view.focus[1] - view.eye[1], view.focus[2] - view.eye[2]});
}

}  // namespace

std::array<math::Vec4, 4> look_colour(const std::array<lighting::Colour, 4>& colours) {
  std::array<math::Vec4, 4> out{};
  for (std::size_t i = 0; i < colours.size(); ++i) out[i] = with_w(lighting::linear(colours[i]), 0);
  return out;
}

float clock_seconds(double seconds) {
  double wrapped = std::fmod(seconds, 3600.0);
  if (wrapped < 0) wrapped += 3600.0;
  // A tiny negative time comes back as exactly 3600 (and a time just below the hour rounds to
  // it in f32): the hour has wrapped.
  const auto narrowed = static_cast<float>(wrapped);
  return narrowed >= 3600.0F ? 0.0F : narrowed;
}

float ring_half_side(const lighting::DaySample& day, float far, float focus_distance) {
  const float reach = 0.7F * far;
  if (!day.fog) return reach;
  return std::min(reach, 1.3F * (day.fog->second + focus_distance));
}

WaterUniform pack_water(const WaterView& view, const lighting::DaySample& day,
                        const std::optional<SeaFields>& sea, bool trace) {
  WaterUniform u;
  const float d = focus_distance(view);
  u.view_proj = view.view_proj;
  u.eye = with_w(view.eye, 1);
  u.forward = with_w(math::look_forward(view.eye, view.focus), 0);
  u.sun_direction = with_w(day.key_direction, 0);
  u.sun = with_w(day.key_colour, 0);
  u.sky = with_w(day.hemisphere_sky, 0);
  u.fog_colour = with_w(day.horizon, 0);
  u.fog =
      day.fog ? math::Vec4{day.fog->first + d, day.fog->second + d, 1, 0} : math::Vec4{0, 1, 0, 0};
  const auto origin_x = static_cast<float>(view.origin[0]);
  const auto origin_z = static_cast<float>(view.origin[2]);
  if (sea) {
    u.ring = {view.eye[0], view.eye[2], ring_half_side(day, view.far, d), sea->sea_level};
    u.chart = {origin_x, origin_z, static_cast<float>(sea->tiles_per_sample), 1};
    u.regions = {static_cast<float>(sea->grid.columns), static_cast<float>(sea->grid.rows),
                 static_cast<float>(sea->grid.cell), SHORE};
  }
  const float n = std::clamp(day.night, 0.0F, 1.0F);
  const lighting::SkyLook& look = day.look.sky;
  u.horizon = with_w(lighting::linear(look.horizon), 3.4F * n * (1.0F - n));
  u.zenith = with_w(lighting::linear(look.zenith), trace ? 1.0F : 0.0F);
  u.night = {1.0F - 0.75F * n, 1.0F - 0.6F * n, 1.0F - 0.45F * n, 1.0F - 0.7F * n};
  u.clock = {clock_seconds(view.clock), day.sun_strength,
             1.0F / static_cast<float>(std::max(view.size[0], 1U)),
             1.0F / static_cast<float>(std::max(view.size[1], 1U))};
  u.origin = {origin_x, origin_z, 0, 0};
  // The kinds' colours never change: decoded once.
  static const std::array<math::Vec4, 4> shallow = look_colour(SHALLOW);
  static const std::array<math::Vec4, 4> deep = look_colour(DEEP);
  u.shallow = shallow;
  u.deep = deep;
  u.foam = FOAM;
  u.halo = with_w(day.sun_direction, static_cast<float>(look.sun));
  u.glow = with_w(lighting::linear(look.glow.colour), static_cast<float>(look.glow.strength));
  u.previous = view.previous;
  u.jitter = view.jitter;
  return u;
}

CopyUniform pack_copy(const WaterView& view, std::uint32_t copy_block) {
  const math::Vec3 f = math::look_forward(view.eye, view.focus);
  const float across = std::hypot(f[0], f[2]);
  // Looking straight up or down leaves no horizontal direction to turn right from.
  const math::Vec3 r =
      across < 1e-6F ? math::Vec3{1, 0, 0} : math::Vec3{-f[2] / across, 0, f[0] / across};
  const float t = std::tan(view.fov_y / 2.0F);
  const float a = static_cast<float>(std::max(view.size[0], 1U)) /
                  static_cast<float>(std::max(view.size[1], 1U));
  CopyUniform c;
  c.forward = with_w(f, 0);
  c.right = with_w(scaled(r, t * a), 0);
  c.up = with_w(scaled(cross(r, f), t), 0);
  c.eye = with_w(view.eye, 0);
  c.depth = {view.near, view.far, static_cast<float>(std::max(copy_block, 1U)), 0};
  return c;
}

std::array<std::uint32_t, 2> copy_size(std::uint32_t width, std::uint32_t height,
                                       std::uint32_t block) {
  const std::uint64_t b = std::max(block, 1U);
  auto side = [&](std::uint32_t n) {
    return static_cast<std::uint32_t>(std::max<std::uint64_t>((n + b - 1) / b, 1));
  };
  return {side(width), side(height)};
}

RegionSheet split_sheet(std::uint32_t column, std::uint32_t row, std::uint32_t first,
                        std::uint32_t end, std::uint32_t sea_count) {
  const auto split =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{first} + sea_count, end));
  return {.column = column,
          .row = row,
          .sea_first = first,
          .sea_end = split,
          .authored_first = split,
          .authored_end = end};
}

GpuWaterVertex gpu_vertex(const qm_assets::WaterVertexRecord& record, std::uint32_t origin) {
  return {.position = record.position,
          .depth = record.depth,
          .colour = {std::bit_cast<std::uint32_t>(record.colour[0]),
                     std::bit_cast<std::uint32_t>(record.colour[1]),
                     std::bit_cast<std::uint32_t>(record.colour[2]),
                     std::bit_cast<std::uint32_t>(record.colour[3])},
          .cover = record.cover,
          .kind = record.kind,
          .origin = origin,
          .padding = 0};
}

std::expected<WaterSheet, scene::StoreError> register_sheet(
    WaterSheets& sheets, scene::StoreSink& stores, std::uint32_t column, std::uint32_t row,
    std::span<const qm_assets::WaterVertexRecord> vertices, std::span<const std::uint32_t> indices,
    std::uint32_t sea_count, std::uint32_t origin) {
  WaterSheet out;
  out.id = sheets.next_id++;
  RegionSheet sheet = split_sheet(column, row, 0, 0, 0);
  if (!vertices.empty()) {
    std::vector<GpuWaterVertex> records;
    records.reserve(vertices.size());
    for (const qm_assets::WaterVertexRecord& v : vertices) records.push_back(gpu_vertex(v, origin));
    auto vertex_run = sheets.vertices.insert(std::span<const GpuWaterVertex>(records), stores);
    if (!vertex_run) return std::unexpected(std::move(vertex_run.error()));
    out.vertex_run = *vertex_run;
    out.bytes_written = std::uint64_t{sizeof(GpuWaterVertex)} * records.size();

    if (!indices.empty()) {
      const std::uint32_t base = vertex_run->first;
      std::vector<std::uint32_t> absolute(indices.begin(), indices.end());
      for (std::uint32_t& index : absolute) index += base;
      auto index_run = sheets.indices.insert(std::span<const std::uint32_t>(absolute), stores);
      if (!index_run) {
        sheets.vertices.free(*vertex_run);
        return std::unexpected(std::move(index_run.error()));
      }
      out.index_run = *index_run;
      out.bytes_written += std::uint64_t{sizeof(std::uint32_t)} * absolute.size();
      sheet = split_sheet(column, row, index_run->first, index_run->first + index_run->count,
                          sea_count);
    }
  }
  sheets.sheets.emplace(out.id, sheet);
  sheets.changed = true;
  return out;
}

std::vector<std::uint8_t> resident_map(const std::map<std::uint64_t, RegionSheet>& sheets,
                                       std::uint32_t columns, std::uint32_t rows) {
  std::vector<std::uint8_t> map(std::size_t{columns} * rows, 0);
  for (const auto& [id, sheet] : sheets) {
    if (sheet.column < columns && sheet.row < rows)
      map[std::size_t{sheet.row} * columns + sheet.column] = 1;
  }
  return map;
}

std::optional<std::string> unusable_sea(const SeaChart& chart, const RegionGrid& grid,
                                        std::uint32_t max_side) {
  if (chart.width == 0 || chart.height == 0)
    return fmt::format("the sea chart is {}×{}; the open sea won't draw", chart.width,
                       chart.height);
  if (chart.width > max_side || chart.height > max_side)
    return fmt::format(
        "the sea chart is {}×{}, larger than this device's {} texels; the open sea won't draw",
        chart.width, chart.height, max_side);
  if (chart.tiles_per_sample == 0)
    return std::string("the sea chart has 0 tiles per sample; the open sea won't draw");
  if (chart.bytes.size() < std::uint64_t{chart.width} * chart.height)
    return fmt::format("the sea chart holds {} bytes for {}×{} samples; the open sea won't draw",
                       chart.bytes.size(), chart.width, chart.height);
  if (grid.columns > max_side || grid.rows > max_side)
    return fmt::format(
        "the region grid is {}×{}, larger than this device's {} texels; the open sea won't draw",
        grid.columns, grid.rows, max_side);
  return std::nullopt;
}

}  // namespace qm_render::lights::water
