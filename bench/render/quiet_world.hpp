#pragma once
// A world with open sky and nothing in it: no roofs, no ground, no cells, nothing blocked. A
// benchmark derives from it and answers only what its subject asks.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "render/seams/world.hpp"

namespace qm_render::bench {

class QuietWorld : public World {
 public:
  bool open_sky() const override { return true; }
  ResidencyReport& residency() override { return report_; }
  std::uint64_t streamed_bytes() const override { return 0; }
  std::uint8_t roof_byte() const override { return 255; }
  void clear_entity_marks() override {}
  WorldUpdate update(Scene&, const CameraView& view) override { return {view, 0}; }
  void update_roofs(Scene&, const RoofProbe&, const std::array<double, 3>&, bool,
                    const capture::RoofMode&) override {}
  void roofs_with_residency(std::vector<RoofRecord>&) override {}
  CollectedFrame collect_frame(Scene&, const std::vector<EntityRecord>*, const DoorTable*,
                               double) override {
    return {};
  }
  void sync_instances(Scene&, LiveSource&, const LiveResult&) override {}
  void notify(qm_gpu::Queue&) override {}
  std::optional<GroundPoint> ground_height(double, double) const override { return {}; }
  GroundSample ground_sample(std::int64_t, std::int64_t, std::int64_t) const override { return {}; }
  std::optional<CellRecord> probe(std::int64_t, std::int64_t, std::int64_t) const override {
    return {};
  }
  std::vector<NearSource> cells_near(double, double, double) const override { return {}; }
  std::optional<std::uint32_t> is_blocked(std::int64_t, std::int64_t) const override { return {}; }
  EnteredSpace enter(Scene&, const Space&, const SpaceStart&) override { return {}; }

 private:
  ResidencyReport report_{};
};

}  // namespace qm_render::bench
