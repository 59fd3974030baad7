#include "render/lights/point.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "base/numeric.hpp"
#include "render/math.hpp"

namespace qm_render::lights::point {

namespace {

constexpr float kWindowSide = 128.0F;  // tiles
constexpr float kEdgeFade = 6.0F;      // tiles over which window lights die out
// A cone whose half-angle is 45° or less reaches a sphere centred halfway along the axis.
constexpr float kNarrowCone = 0.70710678F;

using math::dot;
using math::sub;
double distance(const DVec3& a, const DVec3& b) {
  const double x = a[0] - b[0], y = a[1] - b[1], z = a[2] - b[2];
  return std::sqrt(x * x + y * y + z * z);
}

// Ascending, NaN after every number; equal keys keep their order under a stable sort.
bool key_less(float a, float b) { return !std::isnan(a) && (std::isnan(b) || a < b); }
bool key_less(double a, double b) { return !std::isnan(a) && (std::isnan(b) || a < b); }

// min(x, z, 128 - x, 128 - z) / 6 clamped to [0, 1], passing over NaN operands; a source with
// no number to measure gets 0 and is dropped.
float edge_fade(const WindowLight& light) {
  const float x = light.position[0], z = light.position[2];
  float nearest = std::numeric_limits<float>::quiet_NaN();
  for (const float inside : {x, z, kWindowSide - x, kWindowSide - z}) {
    if (!std::isnan(inside) && !(nearest <= inside)) nearest = inside;
  }
  if (std::isnan(nearest)) return 0;
  return std::clamp(nearest / kEdgeFade, 0.0F, 1.0F);
}

GpuPointLight lamp_light(const LampLight& lamp) {
  return {.position = lamp.position,
          .range = lamp.range,
          .colour = lamp.colour,
          .shadow = kNoShadow,
          .direction = lamp.direction,
          .channel = kChannelNone,
          .cone = lamp.cone,
          .reserved = {0, 0}};
}

// One of 64 bits for an identity.
std::uint64_t filter_bit(const LightIdentity& id) {
  const auto h = static_cast<std::uint64_t>(id.tile_x) * 0x9E3779B97F4A7C15ULL ^
                 static_cast<std::uint64_t>(id.tile_z) * 0xC2B2AE3D27D4EB4FULL ^
                 static_cast<std::uint64_t>(id.plane) * 0x165667B19E3779F9ULL ^
                 static_cast<std::uint64_t>(id.kind);
  return std::uint64_t{1} << (h >> 58);
}

DVec3 world_of(const Vec3& scene, const DVec3& origin) {
  return {static_cast<double>(scene[0]) + origin[0], static_cast<double>(scene[1]) + origin[1],
          static_cast<double>(scene[2]) + origin[2]};
}

// Slice k's near depth: near × (160 / near)^(k / 24).
float slice_depth(const ClusterUniform& c, std::uint32_t k) {
  return c.frustum[2] * std::exp(c.frustum[3] * (static_cast<float>(k) * (1.0F / 24.0F)));
}

// The shader's clamp(x, lo, hi) = min(max(x, lo), hi).
float clamp_to(float x, float lo, float hi) { return std::min(std::max(x, lo), hi); }

// Bins the first min(count, 1,024) lights; `visit(froxel, indices, count)` per froxel.
template <class Visit>
void bin_each(const ClusterUniform& c, std::span<const GpuPointLight> lights, Visit&& visit) {
  const std::size_t n = std::min<std::size_t>(lights.size(), kMaxLights);
  std::vector<std::array<float, 4>> spheres(n);
  for (std::size_t l = 0; l < n; ++l) spheres[l] = view_sphere(c, lights[l]);
  std::array<std::uint32_t, kMaxFroxelLights> held{};
  for (std::uint32_t froxel = 0; froxel < kFroxels; ++froxel) {
    const FroxelBox box = froxel_box(c, froxel);
    std::uint32_t count = 0;
    for (std::size_t l = 0; l < n && count < kMaxFroxelLights; ++l) {
      const float radius = spheres[l][3];
      if (box_distance_squared(box, spheres[l]) <= radius * radius)
        held[count++] = static_cast<std::uint32_t>(l);
    }
    visit(froxel, std::span<const std::uint32_t>(held.data(), count));
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Records

LightIdentity identity_of(const WindowLight& light) {
  return {.tile_x = light.tile_x, .tile_z = light.tile_z, .plane = light.plane, .kind = light.kind};
}

bool same_values(const LampLight& a, const LampLight& b) {
  const auto fa = std::bit_cast<std::array<float, 16>>(a);
  const auto fb = std::bit_cast<std::array<float, 16>>(b);
  for (std::size_t i = 0; i < fa.size(); ++i) {
    if (!(fa[i] == fb[i])) return false;
  }
  return true;
}

std::vector<ShadowSlot> empty_slots(const PointShadowSettings& settings) {
  return std::vector<ShadowSlot>(std::min<std::uint64_t>(settings.shadowed, kMaxSlots));
}

// ---------------------------------------------------------------------------------------------
// Cube faces

Mat4 face_projection(float range) {
  const float n = kFaceNear;
  const float f = range > kFaceMinFar && std::isfinite(range) ? range : kFaceMinFar;
  return {1, 0, 0,           0,  //
          0, 1, 0,           0,  //
          0, 0, n / (f - n), -1, 0, 0, n * f / (f - n), 0};
}

std::array<Mat4, 6> face_matrices(std::span<const CubeFace, 6> table, const Vec3& position,
                                  const Mat4& projection) {
  std::array<Mat4, 6> out{};
  for (std::size_t f = 0; f < 6; ++f) {
    const Vec3& d = table[f].direction;
    const Vec3 target{position[0] + d[0], position[1] + d[1], position[2] + d[2]};
    out[f] = math::mat4_mul(projection, math::look_at(position, target, table[f].up));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Gathering

void gather_lights(LightMode mode, std::span<const PointSource> sources,
                   std::span<const ShadowSlot> slots, std::span<const LampLight> lamps,
                   const Vec3& viewer, Gathered& out) {
  out.lights.clear();
  out.faces.clear();
  if (mode == LightMode::Off) return;

  if (mode == LightMode::Point) {
    // Only ready slots lend their shadow: at most 16 identities, behind a 64-bit filter so
    // that most sources skip the comparisons.
    std::array<LightIdentity, kMaxSlots> ready_ids{};
    std::array<std::uint32_t, kMaxSlots> ready{};
    std::size_t ready_count = 0;
    std::uint64_t ready_filter = 0;
    for (std::size_t k = 0; k < slots.size() && k < kMaxSlots; ++k) {
      if (!slots[k].held() || !slots[k].static_ready) continue;
      ready_ids[ready_count] = slots[k].identity;
      ready[ready_count++] = static_cast<std::uint32_t>(k);
      ready_filter |= filter_bit(slots[k].identity);
    }

    auto& keys = out.keys;
    auto& lights = out.candidates;
    keys.clear();
    lights.clear();
    for (const PointSource& s : sources) {
      const float fade = edge_fade(s.light);
      if (fade == 0) continue;
      const Vec3 d = sub(s.scene, viewer);
      std::uint32_t shadow = kNoShadow;
      const LightIdentity id = identity_of(s.light);
      if (ready_filter & filter_bit(id)) {
        for (std::size_t r = 0; r < ready_count; ++r) {
          if (ready_ids[r] == id) {
            shadow = ready[r];
            break;
          }
        }
      }
      keys.emplace_back(dot(d, d), static_cast<std::uint32_t>(keys.size()));
      lights.push_back(
          {.position = s.scene,
           .range = s.light.range,
           .colour = {fade * s.light.colour[0], fade * s.light.colour[1], fade * s.light.colour[2]},
           .shadow = shadow,
           .direction = {0, -1, 0},
           .channel = s.light.channel,
           .cone = {-2, -1},
           .reserved = {0, 0}});
    }
    if (lights.size() > kMaxLights) {
      std::stable_sort(keys.begin(), keys.end(),
                       [](const auto& a, const auto& b) { return key_less(a.first, b.first); });
      out.lights.resize(kMaxLights);
      for (std::size_t i = 0; i < kMaxLights; ++i) out.lights[i] = lights[keys[i].second];
    } else {
      out.lights.assign(lights.begin(), lights.end());
    }
  }

  // Lamps come after the window lights, which are cut first to keep the total within 1,024.
  const std::size_t lamp_count = std::min<std::size_t>(lamps.size(), kMaxLights);
  if (out.lights.size() > kMaxLights - lamp_count) out.lights.resize(kMaxLights - lamp_count);
  for (const GpuPointLight& light : out.lights) {
    if (light.shadow >= kMaxSlots) continue;
    out.faces.push_back(
        {.slot = light.shadow,
         .matrices = face_matrices(kFaceTable, light.position, face_projection(light.range))});
  }
  for (std::size_t i = 0; i < lamp_count; ++i) out.lights.push_back(lamp_light(lamps[i]));
}

// ---------------------------------------------------------------------------------------------
// Shadow planning

ShadowPlan collect_lights(const SlotPlanning& lights, const Vec3& viewer, const DVec3& origin,
                          std::optional<std::span<const ChangeSphere>> changes,
                          std::span<const Vec3> moving_casters) {
  ShadowPlan plan;
  if (lights.mode != LightMode::Point) return plan;
  const std::span<ShadowSlot> slots =
      lights.slots.first(std::min<std::size_t>(lights.slots.size(), kMaxSlots));
  const std::size_t capacity = slots.size();

  // 1. The nearest sources within reach, as many as there are slots, kept in stable order.
  struct Near {
    float distance;
    std::uint32_t source;
  };
  std::array<Near, kMaxSlots> kept{};
  std::size_t kept_count = 0;
  const auto reach = static_cast<float>(lights.settings.reach);
  for (std::size_t i = 0; i < lights.sources.size() && capacity > 0; ++i) {
    const Vec3 d = sub(lights.sources[i].scene, viewer);
    const float distance = std::sqrt(dot(d, d));
    if (!(distance <= reach)) continue;
    if (kept_count == capacity && !(distance < kept[kept_count - 1].distance)) continue;
    // After every equal distance, so earlier sources stay ahead.
    std::size_t at = kept_count;
    while (at > 0 && distance < kept[at - 1].distance) --at;
    if (kept_count < capacity) ++kept_count;
    for (std::size_t m = kept_count - 1; m > at; --m) kept[m] = kept[m - 1];
    kept[at] = {distance, static_cast<std::uint32_t>(i)};
  }
  std::array<LightIdentity, kMaxSlots> kept_ids{};
  for (std::size_t n = 0; n < kept_count; ++n)
    kept_ids[n] = identity_of(lights.sources[kept[n].source].light);

  // 2. A slot whose source is no longer among the nearest is let go.
  for (ShadowSlot& slot : slots) {
    if (!slot.held()) continue;
    const bool still = std::any_of(kept_ids.begin(), kept_ids.begin() + kept_count,
                                   [&](const LightIdentity& id) { return id == slot.identity; });
    if (!still) slot = ShadowSlot{};
  }

  // 3. Kept sources keep their slot or take the first empty one.
  for (std::size_t n = 0; n < kept_count; ++n) {
    const PointSource& source = lights.sources[kept[n].source];
    const DVec3 world = world_of(source.scene, origin);
    const auto held = std::find_if(slots.begin(), slots.end(), [&](const ShadowSlot& s) {
      return s.held() && s.identity == kept_ids[n];
    });
    if (held != slots.end()) {
      // A light that moved or changed range needs its faces drawn again; an origin move
      // alone only rounds its position by far less than the tolerance.
      if (!(distance(held->world, world) <= kSlotMoveTolerance) ||
          held->range != source.light.range) {
        held->static_ready = false;
      }
      held->world = world;
      held->range = source.light.range;
      continue;
    }
    const auto empty =
        std::find_if(slots.begin(), slots.end(), [](const ShadowSlot& s) { return !s.held(); });
    if (empty == slots.end()) continue;
    *empty = ShadowSlot{.identity = kept_ids[n],
                        .world = world,
                        .range = source.light.range,
                        .static_ready = false,
                        .state = SlotState::Still};
  }

  // 4. Static changes near a slot (or no change information at all) void its static image.
  for (ShadowSlot& slot : slots) {
    if (!slot.held()) continue;
    if (!changes) {
      slot.static_ready = false;
      continue;
    }
    for (const ChangeSphere& sphere : *changes) {
      if (sphere.radius + static_cast<double>(slot.range) > distance(sphere.centre, slot.world)) {
        slot.static_ready = false;
        break;
      }
    }
  }

  // 5. Held slots, nearest first.
  struct Held {
    double key;
    std::uint32_t slot;
    DVec3 relative;
  };
  std::array<Held, kMaxSlots> order{};
  std::size_t held_count = 0;
  for (std::size_t k = 0; k < capacity; ++k) {
    if (!slots[k].held()) continue;
    const DVec3 rel{slots[k].world[0] - origin[0], slots[k].world[1] - origin[1],
                    slots[k].world[2] - origin[2]};
    const DVec3 d{rel[0] - viewer[0], rel[1] - viewer[1], rel[2] - viewer[2]};
    order[held_count++] = {d[0] * d[0] + d[1] * d[1] + d[2] * d[2], static_cast<std::uint32_t>(k),
                           rel};
  }
  std::stable_sort(order.begin(), order.begin() + held_count,
                   [](const Held& a, const Held& b) { return key_less(a.key, b.key); });

  std::uint64_t rank = 1;
  std::size_t static_redraws = 0;
  for (std::size_t n = 0; n < held_count; ++n) {
    ShadowSlot& slot = slots[order[n].slot];
    const DVec3& rel = order[n].relative;
    const Vec3 position{static_cast<float>(rel[0]), static_cast<float>(rel[1]),
                        static_cast<float>(rel[2])};
    bool redrawn = false;
    if (!slot.static_ready && static_redraws < kStaticRedrawsPerCall) {
      slot.static_ready = true;
      ++lights.shadow_redraws;
      ++static_redraws;
      plan.static_redraws.push_back({order[n].slot, position, slot.range});
      redrawn = true;
    }
    // Not ready: unshadowed this frame, and no rank among the shadowed lights.
    if (!slot.static_ready) continue;

    bool moving = false;
    if (rank <= lights.settings.moving) {
      const double reach_moving = static_cast<double>(slot.range) + 1.0;
      moving = std::any_of(moving_casters.begin(), moving_casters.end(), [&](const Vec3& c) {
        const DVec3 caster{c[0], c[1], c[2]};
        return distance(caster, rel) <= reach_moving;
      });
    }
    ++rank;

    if (redrawn || moving) {
      plan.refreshes.push_back({order[n].slot, moving});
      slot.state = moving ? SlotState::Moving : SlotState::Still;
      if (moving) plan.moving_redraws.push_back({order[n].slot, position, slot.range});
    } else if (slot.state == SlotState::Moving) {
      // Back to the static image once.
      plan.refreshes.push_back({order[n].slot, false});
      slot.state = SlotState::Still;
    }
  }
  return plan;
}

// ---------------------------------------------------------------------------------------------
// Froxels and statistics

FroxelBox froxel_box(const ClusterUniform& c, std::uint32_t froxel) {
  const std::uint32_t i = froxel % kColumns;
  const std::uint32_t j = (froxel / kColumns) % kRows;
  const std::uint32_t k = froxel / (kColumns * kRows);
  const float z0 = slice_depth(c, k);
  const float z1 = slice_depth(c, k + 1);
  const float x0 = (static_cast<float>(i) * (2.0F / 16.0F) - 1.0F) * c.frustum[0];
  const float x1 = (static_cast<float>(i + 1) * (2.0F / 16.0F) - 1.0F) * c.frustum[0];
  const float y0 = (static_cast<float>(j) * (2.0F / 9.0F) - 1.0F) * c.frustum[1];
  const float y1 = (static_cast<float>(j + 1) * (2.0F / 9.0F) - 1.0F) * c.frustum[1];
  FroxelBox b;
  b.low[0] = std::min(std::min(x0 * z0, x0 * z1), std::min(x1 * z0, x1 * z1));
  b.high[0] = std::max(std::max(x0 * z0, x0 * z1), std::max(x1 * z0, x1 * z1));
  b.low[1] = std::min(std::min(y0 * z0, y0 * z1), std::min(y1 * z0, y1 * z1));
  b.high[1] = std::max(std::max(y0 * z0, y0 * z1), std::max(y1 * z0, y1 * z1));
  b.low[2] = z0;
  b.high[2] = z1;
  return b;
}

std::array<float, 4> view_sphere(const ClusterUniform& c, const GpuPointLight& light) {
  const std::array<float, 4> s = reach_sphere(light);
  const Vec3 d{s[0] - c.eye[0], s[1] - c.eye[1], s[2] - c.eye[2]};
  return {dot(d, {c.right[0], c.right[1], c.right[2]}), dot(d, {c.up[0], c.up[1], c.up[2]}),
          dot(d, {c.forward[0], c.forward[1], c.forward[2]}), s[3]};
}

float box_distance_squared(const FroxelBox& b, const std::array<float, 4>& s) {
  const float qx = s[0] - clamp_to(s[0], b.low[0], b.high[0]);
  const float qy = s[1] - clamp_to(s[1], b.low[1], b.high[1]);
  const float qz = s[2] - clamp_to(s[2], b.low[2], b.high[2]);
  return qx * qx + qy * qy + qz * qz;
}

ClusterUniform cluster_uniform(const PassView& view, std::uint32_t lights) {
  return {.eye = {view.eye[0], view.eye[1], view.eye[2], 0},
          .right = {view.right[0], view.right[1], view.right[2], 0},
          .up = {view.up[0], view.up[1], view.up[2], 0},
          .forward = {view.forward[0], view.forward[1], view.forward[2], 0},
          .frustum = {view.tan_half_width, view.tan_half_height, view.near,
                      std::log(kClusterFar / view.near)},
          .grid = {kColumns, kRows, kSlices, lights}};
}

std::array<float, 4> reach_sphere(const GpuPointLight& light) {
  const float c = std::min(light.cone[0], 1.0F);
  const auto& p = light.position;
  if (c <= 0) return {p[0], p[1], p[2], light.range};
  float along = 0, radius = 0;
  if (c >= kNarrowCone) {
    along = radius = light.range / (2.0F * c);
  } else {
    along = light.range * c;
    radius = light.range * std::sqrt(1.0F - c * c);
  }
  const auto& d = light.direction;
  return {p[0] + d[0] * along, p[1] + d[1] * along, p[2] + d[2] * along, radius};
}

std::uint32_t cluster_of(const ClusterUniform& c, const Vec3& world) {
  const Vec3 d{world[0] - c.eye[0], world[1] - c.eye[1], world[2] - c.eye[2]};
  const float near = c.frustum[2];
  const float depth = std::max(dot(d, {c.forward[0], c.forward[1], c.forward[2]}), near);
  const float slice = std::floor(std::log(depth / near) / c.frustum[3] * 24.0F);
  const float u =
      dot(d, {c.right[0], c.right[1], c.right[2]}) / (depth * c.frustum[0]) * 0.5F + 0.5F;
  const float v = dot(d, {c.up[0], c.up[1], c.up[2]}) / (depth * c.frustum[1]) * 0.5F + 0.5F;
  const auto cell = [](float value, int last) {
    return static_cast<std::uint32_t>(std::clamp(qm::saturate_cast<int>(value), 0, last));
  };
  const std::uint32_t k = cell(slice, static_cast<int>(kSlices) - 1);
  const std::uint32_t i = cell(std::floor(u * static_cast<float>(kColumns)), kColumns - 1);
  const std::uint32_t j = cell(std::floor(v * static_cast<float>(kRows)), kRows - 1);
  return (k * kRows + j) * kColumns + i;
}

std::vector<std::uint32_t> bin_lights(const ClusterUniform& clusters,
                                      std::span<const GpuPointLight> lights) {
  std::vector<std::uint32_t> words(std::size_t{kFroxels} * kFroxelWords, 0);
  const std::size_t n = std::min<std::size_t>(lights.size(), clusters.grid[3]);
  bin_each(clusters, lights.first(n),
           [&](std::uint32_t froxel, std::span<const std::uint32_t> held) {
             std::uint32_t* at = words.data() + std::size_t{froxel} * kFroxelWords;
             at[0] = static_cast<std::uint32_t>(held.size());
             std::copy(held.begin(), held.end(), at + 1);
           });
  return words;
}

LightStats light_stats(const PassView& view, std::span<const GpuPointLight> lights) {
  const std::size_t n = std::min<std::size_t>(lights.size(), kMaxLights);
  LightStats stats;
  stats.point_lights = static_cast<std::uint32_t>(n);
  stats.shadowed_lights = static_cast<std::uint32_t>(
      std::count_if(lights.begin(), lights.begin() + static_cast<std::ptrdiff_t>(n),
                    [](const GpuPointLight& l) { return l.shadow != kNoShadow; }));
  const ClusterUniform clusters = cluster_uniform(view, static_cast<std::uint32_t>(n));
  std::uint64_t total = 0, lit = 0;
  std::uint32_t most = 0;
  bin_each(clusters, lights.first(n), [&](std::uint32_t, std::span<const std::uint32_t> held) {
    const auto count = static_cast<std::uint32_t>(held.size());
    total += count;
    lit += count > 0 ? 1 : 0;
    most = std::max(most, count);
  });
  stats.froxel_lights_mean = static_cast<float>(static_cast<double>(total) / kFroxels);
  stats.froxel_lights_lit_mean =
      lit == 0 ? 0.0F : static_cast<float>(static_cast<double>(total) / static_cast<double>(lit));
  stats.froxel_lights_max = most;
  return stats;
}

}  // namespace qm_render::lights::point
