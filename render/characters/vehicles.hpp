#pragma once
// The renderer's vehicles: the vehicle tables over the streamed world's ground, with their
// body, wheel and hub instances kept in the scene by a placed-instance set of their own (the
// kind the litter uses, placing each instance at its own height).
//
// Render thread only.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "render/characters/vehicles_cpu.hpp"
#include "render/seams/characters.hpp"
#include "render/streaming/litter.hpp"

namespace qm_render::vehicles {

class VehicleSystem final : public Vehicles {
 public:
  // Reads the cooked folder's manifest for the placed set; without one (logged by the set)
  // no model mesh counts as cooked.
  static std::unique_ptr<VehicleSystem> create(const std::filesystem::path& cooked_dir);

  explicit VehicleSystem(litter::PlacedLitter placed) : placed_(std::move(placed)) {}

  // The seam's update through the scene's GPU data; without any the tables still update and
  // nothing is placed. The step time is not used: the time step comes from `now`.
  std::shared_ptr<const VehicleLights> update(Scene& scene, std::optional<std::uint64_t> space_key,
                                              const std::vector<VehicleRecord>& vehicles,
                                              World& world, double step_seconds,
                                              Instant now) override;
  std::optional<Vec3f> seat(std::string_view vehicle,
                            const std::array<double, 3>& offset) const override;

  const VehicleTables& tables() const { return tables_; }
  const litter::PlacedLitter& placed() const { return placed_; }

 private:
  litter::PlacedLitter placed_;
  VehicleTables tables_{};
};

}  // namespace qm_render::vehicles
