#pragma once
// The renderer's side of the characters: the live, crowd and lineup characters with their
// per-frame update and skinning, the crowd of a crowd scene, the vehicles, and redressing the
// cast from the live-entity source. Built elsewhere and reached only through these
// interfaces; tests use recording doubles.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/gpu/gpu.hpp"
#include "render/overlay/hud.hpp"
#include "render/seams/entities.hpp"
#include "render/seams/scene.hpp"
#include "render/views.hpp"

namespace qm_render {

class Vehicles;
class World;

// The characters' update counters of a frame, for the capture trace.
struct CharacterCounters {
  Duration animation_cpu{0};
  Duration animation_busy{0};
  std::uint32_t merges_landed = 0;
  std::uint32_t swapped = 0;
  std::uint32_t skinned = 0;
  std::uint32_t skinned_vertices = 0;

  bool operator==(const CharacterCounters&) const = default;
};

// The characters' statistics for the end-of-run report.
struct CharactersReport {
  std::uint32_t characters = 0;
  std::uint32_t drawn = 0;
  std::uint32_t skinned = 0;
  std::uint32_t looks = 0;
  std::uint32_t merges_pending = 0;
  std::array<std::uint32_t, 3> rings{};
  std::array<std::uint32_t, 3> levels{};
  std::uint64_t look_bytes = 0;  // printed as look_mb, bytes / 1,000,000
  std::uint64_t view_bytes = 0;

  bool operator==(const CharactersReport&) const = default;
};

class Characters {
 public:
  virtual ~Characters() = default;

  // The per-frame update; drains finished merges without blocking.
  virtual void update(Scene& scene, double step_seconds, const CameraView& view,
                      float render_height, float fov_y) = 0;
  // This frame's palettes and the skinning dispatch (the "skin" pass); `frustum_eye` is the
  // first 112 bytes of the main view's cull parameters when the scene holds them.
  virtual void update_palettes(qm_gpu::CommandEncoder& encoder, Scene& scene,
                               const FrustumEye* frustum_eye,
                               const qm_gpu::PassTimestampWrites* writes) = 0;
  // Dresses and places the cast from the live-entity source's two entity lists (the cast
  // state is the characters'); riders are seated through `vehicles` (none without vehicles),
  // after the vehicles' update of the same frame.
  virtual void redress(Scene& scene, const std::vector<EntityRecord>& entities,
                       const std::vector<EntityRecord>& cast, const Vehicles* vehicles,
                       World& world) = 0;
  virtual CharacterCounters counters() const = 0;
  virtual CharactersReport report() const = 0;
  // The animation figures of the last frame.
  virtual HudAnimation animation() const = 0;
};

// A crowd scene's crowd: kept beside its scene for the scene's life.
class Crowd {
 public:
  virtual ~Crowd() = default;
};

class Vehicles {
 public:
  virtual ~Vehicles() = default;

  // Places the source's vehicles in the scene on the world's ground in the space `space_key`
  // (the litter's key); gives their lights.
  virtual std::shared_ptr<const VehicleLights> update(Scene& scene,
                                                      std::optional<std::uint64_t> space_key,
                                                      const std::vector<VehicleRecord>& vehicles,
                                                      World& world, double step_seconds,
                                                      Instant now) = 0;
  // The render-space point of a seat offset (right, forward, up) on the named vehicle, from
  // the last update; none when that update placed no seat frame for it.
  virtual std::optional<Vec3f> seat(std::string_view vehicle,
                                    const std::array<double, 3>& offset) const = 0;
};

}  // namespace qm_render
