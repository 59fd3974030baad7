#include "render/streaming/space.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace qm_render::streaming::space {

namespace {

bool empty(const RegionGrid& grid) { return grid.columns == 0 || grid.rows == 0 || grid.cell == 0; }

// floor(v) clamped to [0, n − 1]; NaN gives 0.
std::uint32_t clamped_index(double v, std::uint32_t n) {
  const double last = static_cast<double>(n - 1);
  if (!(v > 0)) return 0;
  if (v >= last) return n - 1;
  return static_cast<std::uint32_t>(v);
}

// x reduced into [0, width); a negative remainder gets the width added.
double wrap_around(double x, double width) {
  const double r = std::fmod(x, width);
  return r < 0 ? r + width : r;
}

// Two decimal digits, or "+" and one digit; anything else is none.
std::optional<std::uint32_t> two_digits(std::string_view field) {
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (field[0] == '+' && digit(field[1])) return static_cast<std::uint32_t>(field[1] - '0');
  if (digit(field[0]) && digit(field[1])) {
    return static_cast<std::uint32_t>((field[0] - '0') * 10 + (field[1] - '0'));
  }
  return std::nullopt;
}

}  // namespace

RegionCell cell_of(const RegionGrid& grid, double x, double z) {
  if (empty(grid)) return {};
  const double cell = grid.cell;
  double shifted = x + 0.5;
  if (grid.wraps) shifted = wrap_around(shifted, static_cast<double>(grid.columns) * cell);
  return {clamped_index(std::floor(shifted / cell), grid.columns),
          clamped_index(std::floor((z + 0.5) / cell), grid.rows)};
}

double gap(const RegionGrid& grid, double x, double z, RegionCell cell) {
  return GapsFrom(grid, x, z).cell(cell);
}

GapsFrom::GapsFrom(const RegionGrid& grid, double x, double z) : x_(x), z_(z) {
  if (empty(grid)) return;
  size_ = grid.cell;
  if (grid.wraps) {
    width_ = static_cast<double>(grid.columns) * size_;
    x_ = wrap_around(x, width_);
  }
}

double GapsFrom::cell(RegionCell cell) const { return std::hypot(column(cell.x), row(cell.y)); }

std::string region_key(std::string_view name, bool whole, RegionCell cell) {
  if (whole) return std::string(name);
  return fmt::format("region:{}-{:02}{:02}", name, cell.x, cell.y);
}

std::optional<RegionCell> parse_region_name(std::string_view name, bool whole,
                                            std::string_view key) {
  if (whole) {
    if (key == name) return RegionCell{};
    return std::nullopt;
  }
  constexpr std::string_view kPrefix = "region:";
  if (!key.starts_with(kPrefix)) return std::nullopt;
  key.remove_prefix(kPrefix.size());
  if (!key.starts_with(name)) return std::nullopt;
  key.remove_prefix(name.size());
  if (key.size() != 5 || key[0] != '-') return std::nullopt;
  const auto column = two_digits(key.substr(1, 2));
  const auto row = two_digits(key.substr(3, 2));
  if (!column || !row) return std::nullopt;
  return RegionCell{*column, *row};
}

}  // namespace qm_render::streaming::space
