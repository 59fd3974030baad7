#pragma once
// The pipeline classes of cooked draws and the key the scene's passes look their pipelines up
// by: shared by the pipeline builders and the draw list.

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

namespace qm_render::pipelines {

// The material class of a cooked draw.
enum class PipelineClass : std::uint8_t {
  Opaque = 0,
  Dithered = 1,
  Cutout = 2,
  Unlit = 3,
  Terrain = 4,
  Void = 5,
  Blend = 6,
};
inline constexpr std::array<PipelineClass, 7> kPipelineClasses = {
    PipelineClass::Opaque,  PipelineClass::Dithered, PipelineClass::Cutout, PipelineClass::Unlit,
    PipelineClass::Terrain, PipelineClass::Void,     PipelineClass::Blend};
// "Opaque", "Dithered", ...: the class's name in pipeline labels.
std::string_view debug_name(PipelineClass c);

// Map key: the class and whether the pipeline draws double-sided.
using ClassKey = std::pair<PipelineClass, bool>;

}  // namespace qm_render::pipelines
