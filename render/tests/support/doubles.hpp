#pragma once
// Recording doubles of the loaded-content seams, for tests only: each call is written to a
// shared journal (so a test can check the order of calls across seams) and answered from
// fields the test sets. Nothing here draws.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "render/seams/loaded.hpp"
#include "render/seams/scene.hpp"
#include "render/seams/world.hpp"

namespace qm_render::testing {

// The calls of every double that shares it, in order, as short texts ("world.update").
struct Journal {
  std::vector<std::string> calls;

  void add(std::string call) { calls.push_back(std::move(call)); }
  // How many calls start with `prefix`.
  std::size_t count(std::string_view prefix) const;
  // The calls that start with one of `prefixes`, in order.
  std::vector<std::string> only(std::initializer_list<std::string_view> prefixes) const;
};

class RecordingWorld : public World {
 public:
  explicit RecordingWorld(std::shared_ptr<Journal> journal = std::make_shared<Journal>())
      : journal(std::move(journal)) {}

  std::shared_ptr<Journal> journal;

  // ---- Answers ----
  bool sky_open = true;
  ResidencyReport report{};
  std::uint64_t streamed = 0;
  std::uint8_t roof = 255;
  WorldUpdate update_result{};
  CollectedFrame collected{};
  // Ground under a point; none by default.
  std::function<std::optional<GroundPoint>(double, double)> ground{};
  // Ground samples by (x, y, level); not found when absent.
  std::map<std::tuple<std::int64_t, std::int64_t, std::int64_t>, GroundSample> samples{};
  std::function<std::optional<CellRecord>(std::int64_t, std::int64_t, std::int64_t)> cells{};
  std::vector<NearSource> near{};
  std::optional<std::uint32_t> blocked{};
  EnteredSpace entered{};

  // ---- What it was given ----
  std::vector<std::pair<std::string, SpaceStart>> entries{};  // (space name, start) per enter
  std::vector<CameraView> update_views{};
  std::vector<RoofProbe> roof_probes{};
  std::vector<double> collect_steps{};
  mutable std::vector<std::array<double, 3>> near_queries{};  // (x, z, reach)
  mutable std::size_t ground_sample_calls = 0;

  bool open_sky() const override { return sky_open; }
  ResidencyReport& residency() override { return report; }
  std::uint64_t streamed_bytes() const override { return streamed; }
  std::uint8_t roof_byte() const override { return roof; }
  void clear_entity_marks() override;
  WorldUpdate update(Scene& scene, const CameraView& view) override;
  void update_roofs(Scene& scene, const RoofProbe& probe, const std::array<double, 3>& eye,
                    bool scene_draw_flag, const capture::RoofMode& mode) override;
  void roofs_with_residency(std::vector<RoofRecord>& records) override;
  CollectedFrame collect_frame(Scene& scene, const std::vector<EntityRecord>* entities,
                               const DoorTable* doors, double step_seconds) override;
  void notify(qm_gpu::Queue& queue) override;
  std::optional<GroundPoint> ground_height(double x, double z) const override;
  GroundSample ground_sample(std::int64_t cell_x, std::int64_t cell_y,
                             std::int64_t level) const override;
  std::optional<CellRecord> probe(std::int64_t cell_x, std::int64_t cell_y,
                                  std::int64_t level) const override;
  std::vector<NearSource> cells_near(double x, double z, double reach) const override;
  std::optional<std::uint32_t> is_blocked(std::int64_t x, std::int64_t z) const override;
  EnteredSpace enter(Scene& scene, const Space& space, const SpaceStart& start) override;
};

class RecordingScene : public Scene {
 public:
  explicit RecordingScene(std::shared_ptr<Journal> journal = std::make_shared<Journal>())
      : journal(std::move(journal)) {}

  std::shared_ptr<Journal> journal;

  ShadowMode shadow_mode = ShadowMode::On;
  float pcf = 1.0F;
  LightMode lights = LightMode::Tile;

  void cycle_shadow_mode() override;
  void nudge_pcf(std::int8_t step) override;
  LightMode light_mode() const override { return lights; }
  void set_lights(LightMode mode) override;
};

}  // namespace qm_render::testing
