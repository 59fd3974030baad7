#pragma once
// The night lights' tuning, read from the `night` block of the same built-in day-cycle
// documents that the day-cycle sampler reads.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "render/lights/lighting.hpp"

namespace qm_render::lights {

struct BloomTuning {
  float threshold = 0;
};
struct EmissiveTuning {
  float night = 0;
};
struct Strength {
  float strength = 0;
};
struct LightTuning {
  float strength = 0;
  double radius = 0;  // multiple of each light's own radius
};
struct FillTuning {
  std::string colour;  // "#rrggbb" as written; parsed leniently by its user
  double spacing = 0;
  float strength = 0;
};

struct NightTuning {
  BloomTuning bloom;
  EmissiveTuning emissive;
  Strength halo;
  LightTuning light;
  FillTuning fill;
};

// Reads a document's `night` block; no keyframe is examined. The error is
// "a day cycle file has its night tuning: {the reader's message}".
std::expected<NightTuning, std::string> parse_night_tuning(std::string_view text);

// The built-in tunings, one per sky kind, each read on first use. A built-in document that
// does not read throws (a fatal error of the calling thread); a later access tries again.
struct BuiltInNightTunings {
  const NightTuning& operator[](lighting::SkyKind sky) const;
};
inline constexpr BuiltInNightTunings NIGHT_TUNINGS{};

}  // namespace qm_render::lights
