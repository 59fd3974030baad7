#pragma once
// What the world knows of the ground and cell under an entity.

#include <optional>

#include "render/seams/entities.hpp"
#include "render/seams/sound.hpp"
#include "render/seams/world.hpp"

namespace qm_render::streaming {

// The ground under the entity's (x, z) and the world's data for its rounded cell at its
// level; none without ground there.
std::optional<NearbyEntity> probe_at(const World& world, const EntityRecord& entity);

}  // namespace qm_render::streaming
