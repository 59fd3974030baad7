#pragma once
// Where the overhead tags and labels of the live entities fall on the screen: each stands
// 2.15 above the world's ground under its entity, within 48 of the eye, inside the viewport.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "render/math.hpp"
#include "render/overheads.hpp"
#include "render/seams/entities.hpp"
#include "render/seams/world.hpp"

namespace qm_render::overheads {

inline constexpr float kAnchorHeight = 2.15f;
inline constexpr float kReach = 48.0f;

struct ProjectionContext {
  const World& world;
  math::Vec3 eye{};
  math::Mat4 view_proj = math::kIdentity;
  std::array<float, 2> viewport{};  // logical pixels (points)
};

struct ProjectedTag {
  SharedText tag{};
  float x = 0;
  float y = 0;
};

struct ProjectedLabel {
  float distance = 0;  // from the eye
  SharedText label{};
  float value = 0;
  float x = 0;
  float y = 0;
  float opacity = 0;  // clamp(2 × fade, 0, 1)
};

// A tag's anchor on the screen, keyed by its entity.
struct TagAnchor {
  std::uint64_t id = 0;
  float x = 0;
  float y = 0;

  bool operator==(const TagAnchor&) const = default;
};

std::optional<ProjectedTag> project_tag(const ProjectionContext& context,
                                        const EntityRecord& entity);
// Only for an entity that carries a label.
std::optional<ProjectedLabel> project_label(const ProjectionContext& context,
                                            const EntityRecord& entity);

// The labels placed on the screen, farthest first (a total order of the distances, so the
// painter's overlap never depends on the entities' order).
std::vector<OverheadLabel> collect_labels(const ProjectionContext& context,
                                          std::span<const EntityRecord> entities);
// The tags placed on the screen, in entity order.
std::vector<TagAnchor> collect_tags(const ProjectionContext& context,
                                    std::span<const EntityRecord> entities);

}  // namespace qm_render::overheads
