#pragma once
// The post-processing block of the renderer's settings: a plain record shared by the settings
// (CPU library) and the post chain that reads it.

#include <cstdint>

namespace qm_render {

// Fixed for the renderer's life.
struct PostSettings {
  std::uint32_t samples = 1;       // multisample count of the scene passes; 1 = no MSAA
  float render_scale = 1.0f;       // render size as a fraction of the window size
  float sharpen = 0.2f;            // tone map sharpening when the render size differs
  float ao_scale = 1.0f;           // ambient-occlusion size over the render size; <= 0: off
  std::uint32_t bloom_levels = 6;  // most bloom levels; 0: no bloom
  bool taa = true;                 // temporal anti-aliasing wanted
  bool grade = true;               // colour grade in the tone map

  bool operator==(const PostSettings&) const = default;
};

}  // namespace qm_render
