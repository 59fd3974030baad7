// The camera rig's per-frame cost: Camera::update with a held key, steering and a world
// answering the ground sample, then Camera::view. Goal: under 1 µs a frame.
#include <benchmark/benchmark.h>

#include "render/camera.hpp"
#include "render/seams/world.hpp"

namespace {

using namespace qm_render;

// Answers every ground sample; nothing else is asked by the rig.
class FlatWorld final : public World {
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
  GroundSample ground_sample(std::int64_t x, std::int64_t, std::int64_t) const override {
    return {.found = true, .height = static_cast<float>(x % 7) * 0.25F};
  }
  std::optional<CellRecord> probe(std::int64_t, std::int64_t, std::int64_t) const override {
    return {};
  }
  std::vector<NearSource> cells_near(double, double, double) const override { return {}; }
  std::optional<std::uint32_t> is_blocked(std::int64_t, std::int64_t) const override { return {}; }
  EnteredSpace enter(Scene&, const Space&, const SpaceStart&) override { return {}; }

 private:
  ResidencyReport report_{};
};

void camera_update_and_view(benchmark::State& state) {
  FlatWorld world;
  Camera rig = Camera::start({.columns = 512, .rows = 512, .wraps = true}, 100, 100, 0, 0, 900);
  rig.apply_input(qm_engine::CameraInput::Key{.direction = 3, .pressed = true});
  rig.apply_input(qm_engine::CameraInput::Key{.direction = 7, .pressed = true});
  for (auto _ : state) {
    rig.update(1.0 / 60, true, &world);
    CameraView view = rig.view();
    benchmark::DoNotOptimize(view);
  }
}
BENCHMARK(camera_update_and_view);

}  // namespace
