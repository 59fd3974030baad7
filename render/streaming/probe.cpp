#include "render/streaming/probe.hpp"

#include <bit>
#include <cmath>
#include <limits>

#include "base/numeric.hpp"

namespace qm_render::streaming {

std::optional<NearbyEntity> probe_at(const World& world, const EntityRecord& entity) {
  const std::optional<GroundPoint> ground = world.ground_height(entity.x, entity.z);
  if (!ground) return std::nullopt;
  const auto level = static_cast<std::int64_t>(
      std::min<std::uint64_t>(entity.level, std::numeric_limits<std::int64_t>::max()));
  const std::optional<CellRecord> cell =
      world.probe(qm::saturate_cast<std::int64_t>(std::round(entity.x)),
                  qm::saturate_cast<std::int64_t>(std::round(entity.z)), level);
  NearbyEntity nearby{.id = entity.id, .ground = *ground, .presence = entity.weights[0]};
  if (cell) nearby.cell = {cell->kind, std::bit_cast<std::uint32_t>(cell->value)};
  return nearby;
}

}  // namespace qm_render::streaming
