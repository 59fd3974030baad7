/*
 * Connects the CPU vehicle tables to the live world and scene. Each update wraps the World in a
 * GroundQuery, and wraps the placed set together with the scene's GPU data in an InstanceSink.
 * VehicleTables then computes fits, lamps and placed items and pushes the items through the sink.
 * The lamps come back wrapped in a shared, immutable VehicleLights. Both adapters hold only
 * references and live for that one call. With no GPU data the sink's sync does nothing, but its
 * manifest queries still answer from the placed set.
 */
#include "render/characters/vehicles.hpp"

#include <utility>

#include "render/scene/gpu_scene.hpp"
#include "render/seams/world.hpp"

namespace qm_render::vehicles {
namespace {

class WorldGround final : public GroundQuery {
 public:
  explicit WorldGround(const World& world) : world_(world) {}
  // The query's x and z pass straight to the world's ground height lookup.
  std::optional<std::array<float, 3>> ground(double x, double z) const override {
    return world_.ground_height(x, z);
  }

 private:
  const World& world_;
};

// The placed set over the scene's parts; with no GPU data (a recording scene) nothing is
// placed, though the manifest still says what is cooked.
class PlacedSink final : public InstanceSink {
 public:
  PlacedSink(litter::PlacedLitter& placed, GpuScene* gpu, const World& world)
      : placed_(placed), gpu_(gpu), world_(world) {}

  bool has_manifest() const override { return placed_.manifest().has_value(); }
  bool cooked(std::string_view mesh) const override {
    const auto& manifest = placed_.manifest();
    // A mesh counts as cooked only when a manifest exists and lists it among its assets; with no
    // manifest, every mesh is uncooked.
    return manifest && manifest->assets.find(mesh) != manifest->assets.end();
  }
  void sync(std::optional<std::uint64_t> space_key,
            std::span<const scene::PlacedItem> items) override {
    if (gpu_ == nullptr) return;
    // The placed set syncs into the GPU scene's geometry, material, store, texture and instance
    // tables, keyed by space_key, with the world passed along for placement.
    placed_.sync(litter::SyncTarget{.meshes = {.geometry = gpu_->geometry(),
                                               .materials = gpu_->materials(),
                                               .stores = gpu_->stores(),
                                               .textures = gpu_->textures()},
                                    .instances = gpu_->instances()},
                 space_key, items, world_);
  }

 private:
  litter::PlacedLitter& placed_;
  GpuScene* gpu_;
  const World& world_;
};

}  // namespace

std::unique_ptr<VehicleSystem> VehicleSystem::create(const std::filesystem::path& cooked_dir) {
  return std::make_unique<VehicleSystem>(litter::load(cooked_dir, scene::ItemPlacement::OwnHeight));
}

std::shared_ptr<const VehicleLights> VehicleSystem::update(
    Scene& scene, std::optional<std::uint64_t> space_key,
    const std::vector<VehicleRecord>& vehicles, World& world, double, Instant now) {
  const WorldGround ground(world);
  PlacedSink sink(placed_, scene.gpu_scene(), world);
  // The tables push this frame's items through the sink before they return the lamps; the
  // step-seconds argument plays no part.
  auto lamps = tables_.update(space_key, vehicles, ground, sink, now);
  return std::make_shared<const VehicleLights>(VehicleLights{.lamps = std::move(lamps)});
}

std::optional<Vec3f> VehicleSystem::seat(std::string_view vehicle,
                                         const std::array<double, 3>& offset) const {
  return tables_.seat(vehicle, offset);
}

}  // namespace qm_render::vehicles
