#include "ui/icons.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include "ui/atlas.hpp"
#include "ui/id.hpp"
#include "ui/path_raster.hpp"
#include "ui/svg_path.hpp"

namespace qm_ui {

namespace {

constexpr std::string_view kGearOutline =
    "M12.22 2h-.44a2 2 0 0 0-2 2v.18a2 2 0 0 1-1 1.73l-.43.25a2 2 0 0 1-2 0l-.15-.08a2 2 0 0 "
    "0-2.73.73l-.22.38"
    "a2 2 0 0 0 .73 2.73l.15.1a2 2 0 0 1 1 1.72v.51a2 2 0 0 1-1 1.74l-.15.09a2 2 0 0 0-.73 "
    "2.73l.22.38"
    "a2 2 0 0 0 2.73.73l.15-.08a2 2 0 0 1 2 0l.43.25a2 2 0 0 1 1 1.73V20a2 2 0 0 0 2 2h.44a2 2 0 0 "
    "0 2-2v-.18"
    "a2 2 0 0 1 1-1.73l.43-.25a2 2 0 0 1 2 0l.15.08a2 2 0 0 0 2.73-.73l.22-.39a2 2 0 0 "
    "0-.73-2.73l-.15-.08"
    "a2 2 0 0 1-1-1.74v-.5a2 2 0 0 1 1-1.74l.15-.09a2 2 0 0 0 .73-2.73l-.22-.38a2 2 0 0 "
    "0-2.73-.73l-.15.08"
    "a2 2 0 0 1-2 0l-.43-.25a2 2 0 0 1-1-1.73V4a2 2 0 0 0-2-2z";

constexpr IconPart S(std::string_view p) { return {p, true}; }
constexpr IconPart F(std::string_view p) { return {p, false}; }

constexpr IconPart kRocket[] = {S("M12 2c2.5 2.2 4 5.2 4 9l-1.8 2H9.8L8 11c0-3.8 1.5-6.8 4-9z"),
                                S("M9.8 13l-2.8 4 3-1.1M14.2 13l2.8 4-3-1.1"),
                                S("M10.7 8.3A1.3 1.3 0 1 0 13.3 8.3A1.3 1.3 0 1 0 10.7 8.3Z")};
constexpr IconPart kPlanet[] = {
    S("M8.8 12A3.2 3.2 0 1 0 15.2 12A3.2 3.2 0 1 0 8.8 12Z"),
    S("M3.39 16.015A9.5 4.4 -25 1 0 20.61 7.985A9.5 4.4 -25 1 0 3.39 16.015Z"),
    F("M19.2 8.6A1 1 0 1 0 21.2 8.6A1 1 0 1 0 19.2 8.6Z")};
constexpr IconPart kCube[] = {S("M12 3l8 4.5v9L12 21l-8-4.5v-9z"), S("M12 3v18M4 7.5l8 4.5 8-4.5")};
constexpr IconPart kFuel[] = {
    S("M14 22V4a2 2 0 0 0-2-2H6a2 2 0 0 0-2 2v18"),
    S("M14 13h2a2 2 0 0 1 2 2v2a2 2 0 0 0 2 2 2 2 0 0 0 2-2V9.83a2 2 0 0 0-.59-1.42L18 5")};
constexpr IconPart kBolt[] = {S("M13 2L4 13.5h6l-1 8.5L20 10.5h-6z")};
constexpr IconPart kSignal[] = {
    S("M3 9.2a13 13 0 0 1 18 0M6 12.6a8 8 0 0 1 12 0M9 16a3.5 3.5 0 0 1 6 0"),
    F("M11 19.3A1 1 0 1 0 13 19.3A1 1 0 1 0 11 19.3Z")};
constexpr IconPart kLink[] = {S("M3.7 8.5H7.3A1.2 1.2 0 0 1 8.5 9.7V14.3A1.2 1.2 0 0 1 7.3 "
                                "15.5H3.7A1.2 1.2 0 0 1 2.5 14.3V9.7A1.2 1.2 0 0 1 3.7 8.5Z"),
                              S("M16.7 8.5H20.3A1.2 1.2 0 0 1 21.5 9.7V14.3A1.2 1.2 0 0 1 20.3 "
                                "15.5H16.7A1.2 1.2 0 0 1 15.5 14.3V9.7A1.2 1.2 0 0 1 16.7 8.5Z"),
                              S("M10 12A2 2 0 1 0 14 12A2 2 0 1 0 10 12Z"),
                              S("M8.5 12H10M14 12h1.5")};
constexpr IconPart kWarning[] = {S("M12 3.5L2.5 20h19z"), S("M12 10v4.2"),
                                 F("M11.3 17A0.7 0.7 0 1 0 12.7 17A0.7 0.7 0 1 0 11.3 17Z")};
constexpr IconPart kTick[] = {S("M4 12.5l5 5 11-11")};
constexpr IconPart kCross[] = {S("M6 6l12 12M18 6L6 18")};
constexpr IconPart kGear[] = {S(kGearOutline), S("M9 12A3 3 0 1 0 15 12A3 3 0 1 0 9 12Z")};
constexpr IconPart kSearch[] = {S("M5 11A6 6 0 1 0 17 11A6 6 0 1 0 5 11Z"), S("M20 20l-4.3-4.3")};
constexpr IconPart kInfo[] = {S("M3 12A9 9 0 1 0 21 12A9 9 0 1 0 3 12Z"), S("M12 11v5"),
                              F("M11 7.8A1 1 0 1 0 13 7.8A1 1 0 1 0 11 7.8Z")};
constexpr IconPart kPlus[] = {S("M12 5v14M5 12h14")};
constexpr IconPart kMinus[] = {S("M5 12h14")};

constexpr std::span<const IconPart> kIcons[kBuiltinIconCount] = {
    kRocket, kPlanet, kCube, kFuel,   kBolt, kSignal, kLink, kWarning,
    kTick,   kCross,  kGear, kSearch, kInfo, kPlus,   kMinus};

// The largest mask the atlas can place, one-texel border included.
constexpr std::uint32_t kMaxMaskSide = UiAtlas::kSide - 2;

std::optional<RasterMask> finish(std::vector<std::uint8_t> coverage, std::uint32_t width,
                                 std::uint32_t height) {
  if (std::all_of(coverage.begin(), coverage.end(), [](std::uint8_t c) { return c == 0; }))
    return std::nullopt;
  RasterMask m;
  m.coverage = std::move(coverage);
  m.width = width;
  m.height = height;
  return m;
}

template <class T>
void put_le(std::vector<std::uint8_t>& out, T value) {
  std::uint8_t bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  if constexpr (std::endian::native == std::endian::big)
    std::reverse(std::begin(bytes), std::end(bytes));
  out.insert(out.end(), std::begin(bytes), std::end(bytes));
}

}  // namespace

std::span<const IconPart> icon_parts(std::uint8_t index) {
  return index < kBuiltinIconCount ? kIcons[index] : std::span<const IconPart>{};
}

std::optional<RasterMask> icon_mask(std::uint8_t index, std::uint32_t side) {
  const auto parts = icon_parts(index);
  if (parts.empty() || side == 0 || side > kMaxMaskSide) return std::nullopt;
  const double k = side / double{kIconViewBox};
  std::vector<std::uint8_t> coverage(std::size_t{side} * side, 0);
  for (const IconPart& part : parts) {
    const auto ops = parse_svg_path(part.path);
    if (!ops) continue;
    PathRaster how{k, k, std::nullopt};
    if (part.stroked) how.stroke_width = kIconStroke * k;
    rasterise_path(*ops, how, side, side, coverage);  // parts combine by the larger coverage
  }
  return finish(std::move(coverage), side, side);
}

std::uint64_t path_hash(const PathIcon& icon, float s) {
  std::vector<std::uint8_t> bytes(icon.path.begin(), icon.path.end());
  bytes.push_back(0xFF);
  if (icon.stroke) {
    put_le<std::uint64_t>(bytes, 1);
    put_le<float>(bytes, *icon.stroke);
  } else {
    put_le<std::uint64_t>(bytes, 0);
  }
  put_le<std::uint64_t>(bytes, 2);
  put_le<float>(bytes, icon.view_box[0]);
  put_le<float>(bytes, icon.view_box[1]);
  put_le<float>(bytes, s);
  return siphash13(bytes);
}

std::optional<RasterMask> path_mask(const PathIcon& icon, std::uint32_t width, std::uint32_t height,
                                    float s) {
  if (width == 0 || height == 0 || width > kMaxMaskSide || height > kMaxMaskSide)
    return std::nullopt;
  if (!(icon.view_box[0] > 0) || !(icon.view_box[1] > 0)) return std::nullopt;
  const auto ops = parse_svg_path(icon.path);
  if (!ops) return std::nullopt;
  PathRaster how{width / double{icon.view_box[0]}, height / double{icon.view_box[1]}, std::nullopt};
  if (icon.stroke) how.stroke_width = double{*icon.stroke} * s;
  std::vector<std::uint8_t> coverage(std::size_t{width} * height, 0);
  if (!rasterise_path(*ops, how, width, height, coverage)) return std::nullopt;
  return finish(std::move(coverage), width, height);
}

}  // namespace qm_ui
