/*
 * Projects entities to screen positions for overhead tags and labels. place finds the ground under
 * the entity's (x, z) and lifts it by kAnchorHeight. It rejects points beyond kReach, behind the
 * eye or outside the viewport. project_tag and project_label build on that result. collect_labels
 * orders labels farthest first, so drawing them in order leaves the nearest on top. collect_tags
 * skips entities without a tag.
 */
#include "render/overhead_projection.hpp"

#include <algorithm>
#include <cmath>

namespace qm_render::overheads {

namespace {

struct Placed {
  float distance = 0;
  float x = 0;
  float y = 0;
};

// The entity's anchor on the screen, with its distance from the eye.
std::optional<Placed> place(const ProjectionContext& context, const EntityRecord& entity) {
  // An entity with no ground under its (x, z) is not shown at all.
  const std::optional<GroundPoint> ground = context.world.ground_height(entity.x, entity.z);
  if (!ground) return std::nullopt;
  const math::Vec3 anchor{(*ground)[0], (*ground)[1] + kAnchorHeight, (*ground)[2]};
  const float dx = anchor[0] - context.eye[0];
  const float dy = anchor[1] - context.eye[1];
  const float dz = anchor[2] - context.eye[2];
  const float distance = std::sqrt(dx * dx + dy * dy + dz * dz);
  // A NaN distance fails this test too.
  if (!(distance <= kReach)) return std::nullopt;
  const auto pixel = math::project_to_window(context.view_proj, anchor, context.viewport);
  if (!pixel) return std::nullopt;
  const auto [x, y] = *pixel;
  // The viewport edges count as inside. A NaN pixel coordinate fails the test and is dropped.
  if (!(x >= 0.0f && x <= context.viewport[0] && y >= 0.0f && y <= context.viewport[1])) {
    return std::nullopt;
  }
  return Placed{distance, x, y};
}

}  // namespace

std::optional<ProjectedTag> project_tag(const ProjectionContext& context,
                                        const EntityRecord& entity) {
  const auto placed = place(context, entity);
  if (!placed) return std::nullopt;
  return ProjectedTag{.tag = entity.tag, .x = placed->x, .y = placed->y};
}

std::optional<ProjectedLabel> project_label(const ProjectionContext& context,
                                            const EntityRecord& entity) {
  // An entity without a label is skipped before any ground lookup or projection.
  if (!entity.label) return std::nullopt;
  const auto placed = place(context, entity);
  if (!placed) return std::nullopt;
  // The fade is doubled, so fade 0.25 gives opacity 0.5 and any fade of 0.5 or more clamps to 1. A
  // NaN fade gives 0.
  const float fade = 2.0f * entity.label->fade;
  return ProjectedLabel{.distance = placed->distance,
                        .label = entity.label->text,
                        .value = entity.label->value,
                        .x = placed->x,
                        .y = placed->y,
                        .opacity = std::isnan(fade) ? 0.0f : std::clamp(fade, 0.0f, 1.0f)};
}

std::vector<OverheadLabel> collect_labels(const ProjectionContext& context,
                                          std::span<const EntityRecord> entities) {
  std::vector<ProjectedLabel> projected;
  for (const EntityRecord& entity : entities) {
    if (auto label = project_label(context, entity)) projected.push_back(std::move(*label));
  }
  std::ranges::stable_sort(projected, [](const ProjectedLabel& a, const ProjectedLabel& b) {
    // Sorts by descending distance. The sort is stable, so distances 3, 10, 3 become 10 followed
    // by the two 3s in entity order.
    return std::strong_order(b.distance, a.distance) < 0;
  });
  std::vector<OverheadLabel> out;
  out.reserve(projected.size());
  for (ProjectedLabel& p : projected) {
    out.push_back(
        OverheadLabel{.text = std::move(p.label), .x = p.x, .y = p.y, .opacity = p.opacity});
  }
  return out;
}

std::vector<TagAnchor> collect_tags(const ProjectionContext& context,
                                    std::span<const EntityRecord> entities) {
  std::vector<TagAnchor> out;
  for (const EntityRecord& entity : entities) {
    // project_tag does not check the tag, so entities without one are filtered out here.
    if (entity.tag == nullptr) continue;
    if (auto tag = project_tag(context, entity)) {
      out.push_back(TagAnchor{.id = entity.id, .x = tag->x, .y = tag->y});
    }
  }
  return out;
}

}  // namespace qm_render::overheads
