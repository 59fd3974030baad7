#pragma once
// The cooked programs' frame uniform as the lights' test programs declare it (336 bytes); the
// layout test checks it against the Frame record.

#include <string_view>

namespace qm_render::lights::test_support {

inline constexpr std::string_view kFrameStruct = R"(
struct Frame {
  view_proj: mat4x4f,
  eye: vec4f,
  forward: vec4f,
  sun_direction: vec4f,
  sun: vec4f,
  sky: vec4f,
  ground: vec4f,
  fog_colour: vec4f,
  fog: vec4f,
  wind: vec4f,
  canopy: vec4f,
  edge: vec4f,
  previous: mat4x4f,
  jitter: vec4f,
  motion: vec4f,
}
)";

}  // namespace qm_render::lights::test_support
