#include "render/frame_passes.hpp"

#include <algorithm>

#include "render/seams/scene.hpp"

namespace qm_render {

ResolveFlags resolve_flags(const HdrRuns& r) {
  ResolveFlags f;
  f.blend = true;
  f.water = !r.particles && !r.blend;
  f.sky = !r.water && f.water;
  f.characters = !r.sky && f.sky;
  f.scene = !r.characters && f.characters;
  f.particles_keep_samples = r.blend;
  return f;
}

bool casters_needed(std::span<const CascadeFlags> cascades) {
  // A scene has at most four cascades; anything past them is not a cascade.
  const auto n = std::min<std::size_t>(cascades.size(), 4);
  return std::any_of(
      cascades.begin(), cascades.begin() + static_cast<std::ptrdiff_t>(n),
      [](const CascadeFlags& c) { return c.redraw || c.dynamic_casters || c.casters_marked; });
}

}  // namespace qm_render
