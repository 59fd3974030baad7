#pragma once
// The renderer's side of a loaded GPU scene (a cooked area, a region, a crowd, a lineup or a
// streamed world's scene), with the lighting parts the scene owns. The scene itself is built
// elsewhere and reached only through this interface; tests use recording doubles.

#include <cstdint>

#include "render/modes.hpp"

namespace qm_render {

class Scene {
 public:
  virtual ~Scene() = default;

  // ---- Sun shadows and night lights ----
  // ShadowMode on -> cascades -> off -> on; logs the new mode.
  virtual void cycle_shadow_mode() = 0;
  // The filter tap spacing moves by 0.25 × step texels, within 0 to 4; logs it.
  virtual void nudge_pcf(std::int8_t step) = 0;
  virtual LightMode light_mode() const = 0;
  // Sets the lights mode and updates the light records; logs the new mode.
  virtual void set_lights(LightMode mode) = 0;
};

}  // namespace qm_render
