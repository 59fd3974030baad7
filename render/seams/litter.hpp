#pragma once
// The renderer's side of the litter: the loose items a live-entity source reports, placed on
// the ground as scene instances. Built elsewhere; tests use recording doubles.

#include <cstdint>
#include <memory>
#include <optional>

namespace qm_render {

class Scene;
class World;

// The items of one frame, as the source reports them (the litter's own type).
struct LitterItems;

class Litter {
 public:
  virtual ~Litter() = default;

  // Brings the scene's litter instances in line with `items` in the space `space_key`.
  virtual void sync(Scene& scene, std::optional<std::uint64_t> space_key, const LitterItems& items,
                    World& world) = 0;
};

}  // namespace qm_render
